// Crafted setup files for the package tests and probes: a minimal PE32
// image (DOS header with e_lfanew, PE signature, file header, 224-byte
// optional header, section table, section data), a package built record by
// record, raw deflate streams from zlib, and helpers to put bytes in files
// and read fields back. RawDeflate and AppendRecordHeader take any byte
// buffer (std::string or a vector of 8-bit values); RawDeflate reports
// zlib's result through *result and returns an empty buffer when zlib
// cannot start. Everything returns its buffers by value.
#ifndef KZ_TESTS_UNIT_SETUP_FILE_BUILDER_H
#define KZ_TESTS_UNIT_SETUP_FILE_BUILDER_H

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace testing_setup {

using Bytes = std::vector<std::uint8_t>;

inline void Put16(Bytes* b, std::size_t at, std::uint16_t v) {
  if (b->size() < at + 2) b->resize(at + 2);
  (*b)[at] = static_cast<std::uint8_t>(v);
  (*b)[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

inline void Put32(Bytes* b, std::size_t at, std::uint32_t v) {
  if (b->size() < at + 4) b->resize(at + 4);
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline void Append16(Bytes* b, std::uint16_t v) { Put16(b, b->size(), v); }
inline void Append32(Bytes* b, std::uint32_t v) { Put32(b, b->size(), v); }
inline void Append(Bytes* b, const Bytes& more) { b->insert(b->end(), more.begin(), more.end()); }

inline std::uint16_t Get16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b.at(at) | (b.at(at + 1) << 8));
}

inline std::uint32_t Get32(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b.at(at)) | (static_cast<std::uint32_t>(b.at(at + 1)) << 8) |
         (static_cast<std::uint32_t>(b.at(at + 2)) << 16) |
         (static_cast<std::uint32_t>(b.at(at + 3)) << 24);
}

inline std::uint32_t Crc(const Bytes& b) {
  return static_cast<std::uint32_t>(::crc32(0L, b.data(), static_cast<uInt>(b.size())));
}

// content as a raw deflate stream (no zlib header) at the given level,
// memory level and strategy, ended by flush. *result is deflate()'s result:
// Z_STREAM_END when a Z_FINISH stream is complete; deflateInit2's error
// when zlib could not start.
template <typename Buffer>
Buffer RawDeflate(const Buffer& content, int* result, int level = 9, int mem_level = 8,
                  int strategy = Z_DEFAULT_STRATEGY, int flush = Z_FINISH) {
  z_stream s{};
  *result = deflateInit2(&s, level, Z_DEFLATED, -15, mem_level, strategy);
  if (*result != Z_OK) return Buffer();
  // Room for the markers a flush other than Z_FINISH leaves.
  Buffer out(deflateBound(&s, static_cast<uLong>(content.size())) + 16, 0);
  s.next_in = reinterpret_cast<Bytef*>(const_cast<typename Buffer::value_type*>(content.data()));
  s.avail_in = static_cast<uInt>(content.size());
  s.next_out = reinterpret_cast<Bytef*>(&out[0]);
  s.avail_out = static_cast<uInt>(out.size());
  *result = deflate(&s, flush);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// The 30 fixed bytes of an entry record appended to out: signature,
// VersionNeeded 20, Flags 2, method, zero time and date, CRC-32, the two
// sizes, and the lengths of the name and the extra field.
template <typename Buffer>
void AppendRecordHeader(Buffer* out, std::uint32_t signature, std::uint16_t method,
                        std::uint32_t crc32, std::uint32_t compressed_size,
                        std::uint32_t uncompressed_size, std::uint16_t name_length,
                        std::uint16_t extra_length) {
  using Byte = typename Buffer::value_type;
  const auto put16 = [out](std::uint32_t v) {
    out->push_back(static_cast<Byte>(v & 0xFF));
    out->push_back(static_cast<Byte>((v >> 8) & 0xFF));
  };
  const auto put32 = [&put16](std::uint32_t v) {
    put16(v & 0xFFFF);
    put16(v >> 16);
  };
  put32(signature);
  put16(20);
  put16(2);
  put16(method);
  put16(0);
  put16(0);
  put32(crc32);
  put32(compressed_size);
  put32(uncompressed_size);
  put16(name_length);
  put16(extra_length);
}

struct Section {
  std::uint32_t pointer_to_raw_data = 0;
  std::uint32_t size_of_raw_data = 0;
};

// A PE32 image. Build() lays out the headers and fills every section's raw
// data with a byte pattern that never forms the magic; the result is as
// long as the furthest of headers and section data that lies below 1 MiB.
struct PeImage {
  std::uint32_t lfanew = 64;
  std::uint32_t time_date_stamp = 0;
  std::vector<Section> sections;
  // When set, NumberOfSections holds this instead of sections.size().
  bool override_section_count = false;
  std::uint16_t section_count = 0;

  Bytes Build() const {
    Bytes b(64, 0);
    b[0] = 'M';
    b[1] = 'Z';
    Put32(&b, 60, lfanew);
    const std::size_t pe = lfanew;
    Put32(&b, pe, 0x00004550);  // "PE\0\0"
    Put16(&b, pe + 4, 0x014C);  // i386
    Put16(&b, pe + 6,
          override_section_count ? section_count : static_cast<std::uint16_t>(sections.size()));
    Put32(&b, pe + 8, time_date_stamp);
    Put16(&b, pe + 20, 224);     // SizeOfOptionalHeader
    Put16(&b, pe + 22, 0x0102);  // executable, 32-bit machine
    Put16(&b, pe + 24, 0x010B);  // PE32
    Put32(&b, pe + 24 + 92, 16); // NumberOfRvaAndSizes
    for (std::size_t i = 0; i < sections.size(); ++i) {
      const std::size_t header = pe + 248 + 40 * i;
      b.resize(std::max(b.size(), header + 40));
      b[header] = '.';
      b[header + 1] = 's';
      b[header + 2] = static_cast<std::uint8_t>('0' + i % 10);
      Put32(&b, header + 8, sections[i].size_of_raw_data);
      Put32(&b, header + 12, 0x1000u * static_cast<std::uint32_t>(i + 1));
      Put32(&b, header + 16, sections[i].size_of_raw_data);
      Put32(&b, header + 20, sections[i].pointer_to_raw_data);
    }
    b.resize(std::max(b.size(), pe + 248 + 40 * sections.size()));
    for (const Section& s : sections) {
      const std::uint64_t end = std::uint64_t{s.pointer_to_raw_data} + s.size_of_raw_data;
      if (s.size_of_raw_data == 0 || end > (1u << 20)) continue;
      if (b.size() < end) b.resize(end);
      for (std::uint32_t j = 0; j < s.size_of_raw_data; ++j) {
        b[s.pointer_to_raw_data + j] = static_cast<std::uint8_t>(0x90 + j % 7);
      }
    }
    return b;
  }
};

// The usual image of these tests: two sections, raw data from 0x200 to the
// image end offset 0x600.
inline constexpr std::uint32_t kImageEnd = 0x600;

inline PeImage StandardImage(std::uint32_t time_date_stamp = kImageEnd) {
  PeImage image;
  image.time_date_stamp = time_date_stamp;
  image.sections = {{0x200, 0x200}, {0x400, 0x200}};
  return image;
}

// One entry record, written as it stands (sizes and CRC as given).
struct Record {
  std::uint32_t signature = 0x15145C61;
  std::string name;
  Bytes data;
  std::uint32_t uncompressed_size = 0;
  std::uint32_t crc32 = 0;
};

// A stored record of the given content.
inline Record StoredRecord(const std::string& name, const Bytes& content) {
  return Record{0x15145C61, name, content, static_cast<std::uint32_t>(content.size()), Crc(content)};
}

inline Bytes RecordsBody(const std::vector<Record>& records) {
  Bytes body;
  for (const Record& r : records) {
    AppendRecordHeader(&body, r.signature, 9, r.crc32, static_cast<std::uint32_t>(r.data.size()),
                       r.uncompressed_size, static_cast<std::uint16_t>(r.name.size()), 0);
    body.insert(body.end(), r.name.begin(), r.name.end());
    Append(&body, r.data);
  }
  return body;
}

// Magic, PackageHeader and body, with the body's true length and CRC-32.
inline Bytes PackageBytes(std::int32_t entry_count, const Bytes& body) {
  Bytes p = {'z', 'z', 'd', '.'};
  Append32(&p, static_cast<std::uint32_t>(entry_count));
  Append32(&p, static_cast<std::uint32_t>(body.size()));
  Append32(&p, Crc(body));
  Append(&p, body);
  return p;
}

// A body of five small stored records.
inline Bytes FiveRecordBody() {
  std::vector<Record> records;
  for (int i = 0; i < 5; ++i) {
    const Bytes content(static_cast<std::size_t>(10 + i), static_cast<std::uint8_t>('a' + i));
    records.push_back(StoredRecord("file" + std::to_string(i) + ".txt", content));
  }
  return RecordsBody(records);
}

// A file in the test's temporary directory, removed when this goes away.
class TempFile {
 public:
  explicit TempFile(const std::string& stem) {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir != nullptr && dir[0] == '/' ? dir : "/tmp") + "/" + stem +
                          "-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd >= 0) ::close(fd);
    path_ = name.data();
  }
  ~TempFile() { std::remove(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }
  std::u16string wide_path() const { return std::u16string(path_.begin(), path_.end()); }

  bool Write(const Bytes& bytes, std::size_t length) const {
    std::FILE* f = std::fopen(path_.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = length == 0 || std::fwrite(bytes.data(), 1, length, f) == length;
    return std::fclose(f) == 0 && ok;
  }
  bool Write(const Bytes& bytes) const { return Write(bytes, bytes.size()); }

 private:
  std::string path_;
};

}  // namespace testing_setup

#endif
