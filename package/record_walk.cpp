#include "package/record_walk.h"

namespace package {

bool RecordWalker::Next(EntryRecord* record) {
  if (Exhausted()) {
    end_ = consumed_ == body_.size_bytes ? WalkEnd::kAtBodyEnd : WalkEnd::kShortTail;
    return false;
  }
  const ByteSpan remaining{body_.data + consumed_, body_.size_bytes - consumed_};
  switch (ReadEntryRecord(remaining, record)) {
    case RecordStatus::kOk:
      break;
    case RecordStatus::kBadSignature:
      end_ = WalkEnd::kBadSignature;
      ReadU32(remaining, kSignatureOffset, &signature_);
      return false;
    case RecordStatus::kTooLong:
      end_ = WalkEnd::kTooLong;
      return false;
  }
  record_offset_ = consumed_;
  consumed_ += record->record_size;
  ++records_read_;
  return true;
}

}  // namespace package
