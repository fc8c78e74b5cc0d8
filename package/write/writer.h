// Writing setup files: a launcher image with a package of files behind it.
//
// A setup file is the launcher up to its image end offset (PointerToRawData
// + SizeOfRawData of the last section header; anything the linker left
// behind that, such as a COFF string table, is dropped), with that offset
// (the package offset) written into its TimeDateStamp; then the magic
// "zzd.", the PackageHeader and the body of entry records; then the further
// data if any. Records are laid out by format.h's offsets and carry the
// values current setup files carry (kWrittenVersionNeeded, kWrittenFlags,
// kWrittenMethod; ModTime, ModDate and ExtraLength 0). The same input always
// gives the same bytes.
//
// Each entry's Data is a raw deflate stream of its content when that is
// strictly shorter than the content, and the content itself otherwise:
// readers tell the two apart by the sizes alone, so a deflated stream as
// long as its content is never written.
//
// Refused: a launcher that CheckLauncherImage (package/pe_layout.h) refuses;
// an empty name or one longer than kMaxNameBytes; an entry above
// kMaxEntryBytes; no entry at all (EntryCount must be above 0); a setup file
// that would be larger than kMaxSetupFileBytes. Failures describe
// themselves in an Error: what they are about (the launcher, one entry by
// its index, or the setup file as a whole) and why. Nothing here owns the
// bytes it is given.
#ifndef KZ_PACKAGE_WRITE_WRITER_H
#define KZ_PACKAGE_WRITE_WRITER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "package/pe_layout.h"

namespace package::writer {

// Bytes owned elsewhere.
struct ByteView {
  const std::uint8_t* data = nullptr;
  std::size_t size_bytes = 0;
};

inline ByteView ViewOf(const std::vector<std::uint8_t>& bytes) {
  return ByteView{bytes.data(), bytes.size()};
}

enum class ErrorSubject { kLauncher, kEntry, kSetupFile };

// The reason given for a setup file above kMaxSetupFileBytes.
inline constexpr char kSetupFileTooLarge[] = "the setup file would be 2 GiB or larger";

struct Error {
  ErrorSubject subject = ErrorSubject::kSetupFile;
  std::size_t entry_index = 0;  // meaningful for kEntry only
  std::string reason;
};

// The reason given for a launcher that CheckLauncherImage refuses.
const char* LauncherImageReason(LauncherImageVerdict verdict);

// Clears the security directory entry of a signed launcher in place (the
// certificate table lies behind the image, where the package goes, and a
// signature over the bare launcher would not hold for the setup file). True
// when there was an entry to clear.
bool ClearCertificateTable(std::vector<std::uint8_t>* launcher);

// One entry's Data as it goes into its record.
struct EncodedEntry {
  std::vector<std::uint8_t> data;        // raw deflate, or the content itself
  bool deflated = false;                 // true exactly when data.size() < content size
  std::uint32_t crc32 = 0;               // CRC-32 of the content
  std::uint32_t content_size_bytes = 0;  // the UncompressedSize
};

// "" when content can be an entry, else the reason.
std::string EntrySizeProblem(ByteView content);

// Fills *out for content from a raw deflate stream of it (empty for none):
// the stream when it is strictly shorter, else the content. content must
// fit an entry.
void KeepShorter(ByteView content, std::vector<std::uint8_t> deflated, EncodedEntry* out);
// The same for content that is given up: stored, it becomes the Data.
void KeepShorter(std::vector<std::uint8_t>&& content, std::vector<std::uint8_t> deflated,
                 EncodedEntry* out);

// Deflates by DeflateRaw (package/write/raw_deflate.h) at the given level and
// keeps the shorter form. False with *reason when zlib fails, the level is
// out of range or the content does not fit an entry.
bool EncodeEntry(ByteView content, int deflate_level, EncodedEntry* out, std::string* reason);

// The bytes of one record with a name of name_bytes and Data of data_bytes.
std::uint64_t RecordBytes(std::uint64_t name_bytes, std::uint64_t data_bytes);

// The CRC-32 that entries and the PackageHeader carry: Crc32 continues crc
// over the bytes (0 to start); Crc32Combine gives the CRC-32 of two pieces
// in a row from the CRC-32 of each and the second one's length.
std::uint32_t Crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t size_bytes);
std::uint32_t Crc32Combine(std::uint32_t first, std::uint32_t second, std::uint64_t second_bytes);

// A package body written while its Data is made, for a writer that streams
// each entry's Data to the output before the entry's EntryHeader is known
// (its CompressedSize and Crc32 come with the end of the Data): it keeps
// the place of the EntryHeader and Name, writes the Data behind it and fills
// the head in at EndRecord. BodyStream follows the Data as written (and
// written over, when an entry is stored after its deflated form turned out
// not shorter) and keeps the body's length, CRC-32 and record count for the
// PackageHeader, which goes in front of the body once it is complete.
class BodyStream {
 public:
  // The bytes of EntryHeader and Name in front of a record's Data.
  static std::uint64_t HeadBytes(std::size_t name_bytes);
  // Bytes of the current record's Data, in order.
  void AddData(const std::uint8_t* data, std::size_t size_bytes);
  // Forgets the current record's Data, which is written again.
  void DropData();
  std::uint64_t data_bytes() const { return data_bytes_; }
  // Ends the current record: its EntryHeader and Name, for an entry whose
  // content has content_crc32 and content_size_bytes. name must be a valid
  // entry name and the body must stay below kMaxSetupFileBytes.
  std::vector<std::uint8_t> EndRecord(const std::string& name, std::uint32_t content_crc32,
                                      std::uint32_t content_size_bytes);
  // The magic and PackageHeader in front of the records ended so far.
  std::vector<std::uint8_t> PackageHeader() const;
  std::uint64_t body_bytes() const { return body_bytes_; }

 private:
  std::uint32_t data_crc32_ = 0;
  std::uint64_t data_bytes_ = 0;
  std::uint32_t body_crc32_ = 0;
  std::uint64_t body_bytes_ = 0;
  std::uint32_t records_ = 0;
};

// One record: its Name (UTF-8, directory levels separated by forward
// slashes, relative to the extraction directory) and its Data.
struct Record {
  std::string name;
  EncodedEntry encoded;
};

// A setup file put together: SetLauncher reads the launcher's layout, Lay
// checks the records and forms the PackageHeader and the record heads, and
// Write hands out every byte up to the further data, in order, so that the
// caller may stream them to a file. The further data (of the size given to
// Lay) is the caller's to add behind them.
class SetupFileAssembly {
 public:
  using Sink = std::function<void(const std::uint8_t* data, std::size_t size_bytes)>;

  // False with *error (kLauncher) when CheckLauncherImage refuses it.
  bool SetLauncher(ByteView launcher, Error* error);
  // What the setup file holds besides the body: the launcher up to its
  // image end, the magic, the PackageHeader and the further data.
  std::uint64_t OutsideBodyBytes(std::uint64_t further_data_bytes) const;

  // False with *error: no record, a name refused (kEntry) or a setup file
  // too large (kSetupFile).
  bool Lay(std::vector<Record> records, std::uint64_t further_data_bytes, Error* error);
  // The whole setup file's size, further data included, once laid.
  std::uint64_t size_bytes() const { return size_bytes_; }
  // Where the package begins in the setup file: the launcher's image end.
  std::uint32_t package_offset() const { return image_.image_end_offset; }
  // The records in the package's order, once laid.
  const std::vector<Record>& records() const { return records_; }

  void Write(const Sink& sink) const;
  // Hands out the launcher up to its image end, the package offset in its
  // TimeDateStamp: what comes before the magic. Needs only SetLauncher.
  void WriteLauncher(const Sink& sink) const;

 private:
  ByteView launcher_;
  LauncherImage image_;
  std::vector<Record> records_;
  std::vector<std::vector<std::uint8_t>> heads_;  // EntryHeader and Name of each record
  BodyStream body_;  // the body's length, CRC-32 and records, as pack streams them
  std::uint64_t size_bytes_ = 0;
};

// One file of the package and its content, for WriteSetupFile.
struct EntrySource {
  std::string name;
  ByteView content;
};

struct Options {
  int deflate_level = 9;  // zlib compression level, 0 to 9
  ByteView further_data;  // written right after the package body
};

// Encodes the entries one after another and builds the setup file into
// *out (replacing its contents).
bool WriteSetupFile(ByteView launcher, const std::vector<EntrySource>& entries,
                    const Options& options, std::vector<std::uint8_t>* out, Error* error);

}  // namespace package::writer

#endif
