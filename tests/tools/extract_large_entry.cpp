// Measures what extracting one large entry costs in heap memory: run it under
// heaptrack (or valgrind's massif) in two steps, so that making the body does
// not count:
//   extract_large_entry make BODY SIZE_BYTES   writes a body with one deflated entry
//   extract_large_entry extract BODY DIR       maps BODY read-only and extracts it
// The second step allocates nothing itself; what heaptrack reports for it is
// the walk's own use (staging, name text) plus zlib's state.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "package/extract.h"
#include "package/format.h"

namespace {

void PutU32(std::vector<unsigned char>* out, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) out->push_back(static_cast<unsigned char>(v >> (8 * k)));
}
void PutU16(std::vector<unsigned char>* out, std::uint32_t v) {
  out->push_back(static_cast<unsigned char>(v));
  out->push_back(static_cast<unsigned char>(v >> 8));
}

int Make(const char* path, std::uint32_t size) {
  std::vector<unsigned char> content(size);
  std::uint32_t x = 12345;
  for (std::uint32_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    content[i] = static_cast<unsigned char>((i % 64 < 48) ? 'a' + (i / 64) % 26 : (x >> 24));
  }
  z_stream s{};
  deflateInit2(&s, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::vector<unsigned char> data(deflateBound(&s, size));
  s.next_in = content.data();
  s.avail_in = size;
  s.next_out = data.data();
  s.avail_out = static_cast<uInt>(data.size());
  if (deflate(&s, Z_FINISH) != Z_STREAM_END) return 1;
  data.resize(s.total_out);
  deflateEnd(&s);
  const std::string name = "large.bin";
  std::vector<unsigned char> body;
  PutU32(&body, package::kEntrySignature);
  PutU16(&body, 20);
  PutU16(&body, 2);
  PutU16(&body, 9);
  PutU32(&body, 0);
  PutU32(&body, static_cast<std::uint32_t>(crc32(0, content.data(), size)));
  PutU32(&body, static_cast<std::uint32_t>(data.size()));
  PutU32(&body, size);
  PutU16(&body, static_cast<std::uint32_t>(name.size()));
  PutU16(&body, 0);
  body.insert(body.end(), name.begin(), name.end());
  body.insert(body.end(), data.begin(), data.end());
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr || std::fwrite(body.data(), 1, body.size(), f) != body.size()) return 1;
  std::fclose(f);
  std::printf("body of %zu bytes, one entry of %u bytes\n", body.size(), size);
  return 0;
}

int Extract(const char* body_path, const char* directory) {
  const int fd = ::open(body_path, O_RDONLY);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return 1;
  void* body = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (body == MAP_FAILED) return 1;
  std::u16string dir;
  for (const char* p = directory; *p != '\0'; ++p) dir.push_back(static_cast<char16_t>(*p));
  const package::ExtractResult result = package::ExtractPackage(
      static_cast<const std::uint8_t*>(body), static_cast<std::uint32_t>(st.st_size), dir.c_str());
  std::printf("extracted %u, local failure %s\n", result.extracted_count, result.local_failure ? "yes" : "no");
  ::munmap(body, static_cast<std::size_t>(st.st_size));
  return result.extracted_count == 1 && !result.local_failure ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "make") {
    return Make(argv[2], static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)));
  }
  if (argc == 4 && std::string(argv[1]) == "extract") return Extract(argv[2], argv[3]);
  std::fprintf(stderr, "usage: %s make BODY SIZE_BYTES | extract BODY DIR\n", argv[0]);
  return 2;
}
