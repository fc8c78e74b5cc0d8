// The walk through a package body's entry records, for the launcher's
// ExtractPackage and for the host tool.
//
// The walk goes by the body's length alone. A record is read only while more
// than a bare header's 30 bytes of the body remain: a tail of 1 to 30 bytes
// is never read, not even its signature. A record with an unknown signature,
// or one longer than what remains (entry_record.h), ends the walk; nothing
// after it is read.
//
// RecordWalker yields the records in order, each pointing into the body
// (nothing is copied). Once Next returns false, end() says why the walk
// ended and end_offset() where, in the body.
#ifndef KZ_PACKAGE_RECORD_WALK_H
#define KZ_PACKAGE_RECORD_WALK_H

#include <cstdint>

#include "package/entry_record.h"
#include "package/format.h"

namespace package {

enum class WalkEnd {
  kAtBodyEnd,     // the last record ends exactly at the end of the body (or the body is empty)
  kShortTail,     // 1 to 30 bytes remain, never read
  kBadSignature,  // a record with an unknown signature (signature() holds it)
  kTooLong,       // a record longer than what remains of the body
};

class RecordWalker {
 public:
  explicit RecordWalker(ByteSpan body) : body_(body) {}

  // True when no further record can be read: the body has 30 bytes or fewer
  // left. Next then returns false at once.
  bool Exhausted() const { return body_.size_bytes - consumed_ <= kEntryHeaderSize; }

  // Reads the next record into *record; false when the walk has ended.
  bool Next(EntryRecord* record);

  // Of the record that Next gave last: its offset in the body and its index
  // (counted from 0).
  std::uint32_t record_offset() const { return record_offset_; }
  std::uint32_t record_index() const { return records_read_ - 1; }
  std::uint32_t records_read() const { return records_read_; }

  // Once Next has returned false.
  WalkEnd end() const { return end_; }
  std::uint32_t end_offset() const { return consumed_; }
  std::uint32_t signature() const { return signature_; }

 private:
  ByteSpan body_;
  std::uint32_t consumed_ = 0;
  std::uint32_t record_offset_ = 0;
  std::uint32_t records_read_ = 0;
  std::uint32_t signature_ = 0;
  WalkEnd end_ = WalkEnd::kAtBodyEnd;
};

}  // namespace package

#endif
