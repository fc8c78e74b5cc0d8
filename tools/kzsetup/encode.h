// Encoding one entry's content for its record: raw deflate by zlib at a
// level from 0 to 9, or, with best, by libdeflate at its highest level
// (smaller streams, slower), which zlib's inflate decodes all the same.
// Either way the content is stored instead whenever the deflated form is
// not strictly shorter, since readers take equal sizes for stored data.
//
// A large entry can be deflated by zlib in parts, in parallel, into one raw
// deflate stream, as pigz does: each part is primed with the 32 KiB of
// content before it (kHistoryBytes) as its dictionary, and every part but
// the last ends with an empty stored block so that the next one starts on a
// byte. The stream is a little longer than one zlib pass over the whole
// content (the matches that would cross a part's start are lost) and
// decodes the same. DeflatePart writes one part from the content before it
// and the part itself; the parts joined in order are the entry's stream,
// whose caller stores the content instead when they are not shorter.
//
// An EntryEncoder holds the encoder's state and is used by one thread at a
// time; give each worker its own. Encode takes the content over (stored, it
// becomes the entry's Data without a copy) and returns false with *reason
// when the encoder fails or the content does not fit an entry.
#ifndef KZ_TOOLS_KZSETUP_ENCODE_H
#define KZ_TOOLS_KZSETUP_ENCODE_H

#include <cstddef>
#include <string>
#include <vector>

#include "package/write/writer.h"

struct libdeflate_compressor;

namespace kzsetup {

struct Compression {
  int level = 9;      // zlib level, used unless best
  bool best = false;  // libdeflate at its highest level
};

// Entries above kSplitAboveBytes are deflated by zlib in parts of
// kPartBytes.
inline constexpr std::size_t kSplitAboveBytes = std::size_t{4} << 20;
inline constexpr std::size_t kPartBytes = std::size_t{1} << 20;
inline constexpr std::size_t kHistoryBytes = 32768;

// history: up to kHistoryBytes of content right before the part; last: the
// part ends the entry.
bool DeflatePart(package::writer::ByteView history, package::writer::ByteView part, bool last,
                 int level, std::vector<std::uint8_t>* out, std::string* reason);

class EntryEncoder {
 public:
  explicit EntryEncoder(const Compression& compression) : compression_(compression) {}
  ~EntryEncoder();
  EntryEncoder(const EntryEncoder&) = delete;
  EntryEncoder& operator=(const EntryEncoder&) = delete;

  bool Encode(std::vector<std::uint8_t> content, package::writer::EncodedEntry* out,
              std::string* reason);

 private:
  Compression compression_;
  libdeflate_compressor* compressor_ = nullptr;
};

}  // namespace kzsetup

#endif
