// Writing setup files: a launcher image with a package of files behind it.
//
// WriteSetupFile takes the launcher's bytes and a list of entries and builds
// the whole setup file in memory: the launcher up to its image end offset
// (PointerToRawData + SizeOfRawData of the last section header; anything the
// linker left behind that, such as a COFF string table, is dropped), then
// the magic "zzd.", the PackageHeader and the body of entry records, then the
// further data if any. The package offset is written into the PE header's
// TimeDateStamp. Each entry is deflated raw and stored as it is whenever the
// deflated form is not shorter than the content: readers tell the two apart
// by the sizes alone, so a deflated stream as long as its content is never
// written. Records carry the values current setup files carry: Signature
// 0x15145C61, VersionNeeded 20, Flags 2, Method 9, ModTime and ModDate 0,
// ExtraLength 0. The same input always gives the same bytes.
//
// Failures return false and describe themselves in *error: what they are
// about (the launcher, one entry by its index, or the setup file as a whole)
// and why. Refused: a launcher that is not a PE32 image with a 224-byte
// optional header, is shorter than its image end offset, has section data
// behind the last section's, or carries a certificate table; an empty name
// or one longer than 65535 bytes; an entry of 2^31 bytes or more; no entry
// at all (EntryCount must be above 0); a setup file that would reach 2 GiB.
// Nothing here owns the bytes it is given.
#ifndef KZ_TOOLS_WRITER_PACKAGE_WRITER_H
#define KZ_TOOLS_WRITER_PACKAGE_WRITER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace writer {

// Bytes owned elsewhere.
struct ByteView {
  const std::uint8_t* data = nullptr;
  std::size_t size_bytes = 0;
};

inline ByteView ViewOf(const std::vector<std::uint8_t>& bytes) {
  return ByteView{bytes.data(), bytes.size()};
}

// One file of the package: its name (UTF-8, directory levels separated by
// forward slashes, relative to the extraction directory) and its content.
struct EntrySource {
  std::string name;
  ByteView content;
};

struct Options {
  int deflate_level = 9;  // zlib compression level, 0 to 9
  ByteView further_data;  // written right after the package body
};

enum class ErrorSubject { kLauncher, kEntry, kSetupFile };

struct Error {
  ErrorSubject subject = ErrorSubject::kSetupFile;
  std::size_t entry_index = 0;  // meaningful for kEntry only
  std::string reason;
};

// Where the package goes in a launcher image.
struct ImageLayout {
  std::uint32_t image_end_offset = 0;       // end of the last section's raw data
  std::uint32_t time_date_stamp_offset = 0; // file offset of TimeDateStamp
};

// Reads the layout of a launcher image; false with *reason on the grounds
// listed above for a launcher.
bool ReadImageLayout(ByteView launcher, ImageLayout* layout, std::string* reason);

// One entry's Data as it goes into its record.
struct EncodedEntry {
  std::vector<std::uint8_t> data;  // raw deflate, or the content itself
  bool deflated = false;           // true exactly when data.size() < content size
  std::uint32_t crc32 = 0;         // CRC-32 of the content
  std::uint32_t content_size_bytes = 0;  // the UncompressedSize
};

// Deflates raw (window bits -15, memLevel 9) at the given level and keeps
// the content instead when that is not shorter. False with *reason when
// zlib fails or the level is out of range.
bool EncodeEntry(ByteView content, int deflate_level, EncodedEntry* out, std::string* reason);

// The 30-byte EntryHeader and the Name of one record, as WriteSetupFile
// writes them; the record's Data (encoded.data) follows them. The name must
// be at most kMaxNameBytes long and the data below 2^31 bytes.
std::vector<std::uint8_t> EncodeRecordHead(const std::string& name, const EncodedEntry& encoded);

// The setup file up to the first byte of the body, as WriteSetupFile writes
// it: the launcher up to its image end offset with that offset (the package
// offset) in TimeDateStamp, the magic and the PackageHeader. layout must be
// the launcher's, as ReadImageLayout gave it.
std::vector<std::uint8_t> EncodeSetupFileHead(ByteView launcher, const ImageLayout& layout,
                                              std::uint32_t entry_count,
                                              std::uint32_t body_length,
                                              std::uint32_t body_crc32);

// Builds the setup file into *out (replacing its contents).
bool WriteSetupFile(ByteView launcher, const std::vector<EntrySource>& entries,
                    const Options& options, std::vector<std::uint8_t>* out, Error* error);

}  // namespace writer

#endif
