// Encoding one entry's content for its record: raw deflate by zlib at a
// level from 0 to 9, or, with best, by libdeflate at its highest level
// (smaller streams, slower), which zlib's inflate decodes all the same.
// Either way the content is stored instead whenever the deflated form is
// not strictly shorter, since readers take equal sizes for stored data.
//
// An EntryEncoder holds the encoder's state and is used by one thread at a
// time; give each worker its own. Encode returns false with *reason when
// the encoder fails or the content is 2^31 bytes or more.
#ifndef KZ_TOOLS_KZSETUP_ENCODE_H
#define KZ_TOOLS_KZSETUP_ENCODE_H

#include <string>

#include "tools/writer/package_writer.h"

struct libdeflate_compressor;

namespace kzsetup {

struct Compression {
  int level = 9;      // zlib level, used unless best
  bool best = false;  // libdeflate at its highest level
};

class EntryEncoder {
 public:
  explicit EntryEncoder(const Compression& compression) : compression_(compression) {}
  ~EntryEncoder();
  EntryEncoder(const EntryEncoder&) = delete;
  EntryEncoder& operator=(const EntryEncoder&) = delete;

  bool Encode(writer::ByteView content, writer::EncodedEntry* out, std::string* reason);

 private:
  Compression compression_;
  libdeflate_compressor* compressor_ = nullptr;
};

}  // namespace kzsetup

#endif
