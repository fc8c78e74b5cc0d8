// Measures what the walk costs. Heap memory on one large entry: run it under
// heaptrack (or valgrind's massif) in two steps, so that making the body does
// not count:
//   extract_probe make BODY SIZE_BYTES   writes a body with one deflated entry
//   extract_probe extract BODY DIR       maps BODY read-only and extracts it
// The second step allocates nothing itself; what heaptrack reports for it is
// the walk's own use (staging, name text) plus zlib's state.
// Time against a bare loop over the same records:
//   extract_probe make-typical BODY      five entries, about 60 MB of content
//   extract_probe time BODY DIR RUNS     medians of RUNS runs of each, in turn
// Both sides compute the body's CRC-32 first and stage as the walk does (heap
// memory up to 1 MiB, an unlinked mapped scratch file above), then inflate,
// check the CRC-32 and write each file with one write(). A measurement, not a
// test: nothing is asserted.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <cstdlib>
#include <string>
#include <vector>

#include "package/extract.h"
#include "package/format.h"
#include "tests/support/setup_file_builder.h"

namespace {

void PutRecord(std::vector<unsigned char>* body, const std::string& name,
               const std::vector<unsigned char>& content, int level) {
  std::vector<unsigned char> data;
  if (level > 0) {
    int result = Z_OK;
    data = testing_setup::RawDeflate(content, &result, level, 8);
  }
  // Stored whenever deflate does not make the entry shorter.
  if (level == 0 || data.size() >= content.size()) data = content;
  testing_setup::AppendRecord(body, name, data, static_cast<std::uint32_t>(content.size()),
                              testing_setup::Crc32(content));
}

int MakeTypical(const char* path) {
  std::uint32_t x = 987654321;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  std::vector<unsigned char> body;
  std::vector<unsigned char> binary(26u << 20);
  for (std::size_t i = 0; i < binary.size(); ++i) {
    // Runs of repeated small values with noise: deflates a few times over.
    binary[i] = static_cast<unsigned char>((i / 16) % 7 == 0 ? next() : (i / 256) % 13);
  }
  std::vector<unsigned char> noise(21u << 20);
  for (auto& b : noise) b = static_cast<unsigned char>(next() >> 7);
  std::vector<unsigned char> json;
  for (int i = 0; json.size() < (10u << 20); ++i) {
    const std::string item = "{\"id\": " + std::to_string(i) + ", \"name\": \"item" + std::to_string(next() % 100000) +
                             "\", \"tags\": [\"a\", \"b\"]},\n";
    json.insert(json.end(), item.begin(), item.end());
  }
  std::vector<unsigned char> module(900u << 10);
  for (std::size_t i = 0; i < module.size(); ++i) module[i] = static_cast<unsigned char>(i % 97 < 40 ? next() : i % 31);
  const std::string config_text = "[setup]\nproduct=Example\nversion=1.2.3\n";
  const std::vector<unsigned char> config(config_text.begin(), config_text.end());
  PutRecord(&body, "data/payload.bin", binary, 9);
  PutRecord(&body, "data/noise.bin", noise, 9);
  PutRecord(&body, "data/catalog.json", json, 9);
  PutRecord(&body, "KZInstaller.dll", module, 9);
  PutRecord(&body, "setup.ini", config, 9);
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr || std::fwrite(body.data(), 1, body.size(), f) != body.size()) return 1;
  std::fclose(f);
  std::printf("body of %zu bytes\n", body.size());
  return 0;
}

int Make(const char* path, std::uint32_t size) {
  std::vector<unsigned char> content(size);
  std::uint32_t x = 12345;
  for (std::uint32_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    content[i] = static_cast<unsigned char>((i % 64 < 48) ? 'a' + (i / 64) % 26 : (x >> 24));
  }
  int result = Z_OK;
  const std::vector<unsigned char> data = testing_setup::RawDeflate(content, &result, 1, 8);
  if (result != Z_STREAM_END) return 1;
  const std::string name = "large.bin";
  std::vector<unsigned char> body;
  testing_setup::AppendRecord(&body, name, data, size, testing_setup::Crc32(content));
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr || std::fwrite(body.data(), 1, body.size(), f) != body.size()) return 1;
  std::fclose(f);
  std::printf("body of %zu bytes, one entry of %u bytes\n", body.size(), size);
  return 0;
}

const std::uint8_t* MapBody(const char* body_path, std::uint32_t* size) {
  const int fd = ::open(body_path, O_RDONLY);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return nullptr;
  void* body = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (body == MAP_FAILED) return nullptr;
  *size = static_cast<std::uint32_t>(st.st_size);
  return static_cast<const std::uint8_t*>(body);
}

std::uint32_t Le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The same data path without the walk: staging, inflate, CRC-32, one write.
bool BareLoop(const std::uint8_t* body, std::uint32_t size, const std::string& dir) {
  std::filesystem::create_directories(dir);
  std::uint32_t at = 0;
  while (size - at > 30) {
    const std::uint8_t* r = body + at;
    const std::uint32_t crc = Le32(r + 14), csize = Le32(r + 18), usize = Le32(r + 22);
    const std::uint32_t nlen = r[26] | (r[27] << 8), xlen = r[28] | (r[29] << 8);
    const std::uint8_t* data = r + 30 + nlen + xlen;
    std::string name(reinterpret_cast<const char*>(r + 30), nlen);
    std::replace(name.begin(), name.end(), '\\', '/');
    const std::string path = dir + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::uint8_t* out = nullptr;
    int scratch = -1;
    if (usize <= package::kScratchFileThreshold) {
      out = static_cast<std::uint8_t*>(std::malloc(usize + 1));
    } else {
      const std::string s = "/tmp/kz_bare_scratch";
      scratch = ::open(s.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
      ::unlink(s.c_str());
      if (scratch < 0 || ::ftruncate(scratch, usize) != 0) return false;
      out = static_cast<std::uint8_t*>(::mmap(nullptr, usize, PROT_READ | PROT_WRITE, MAP_SHARED, scratch, 0));
    }
    bool ok = true;
    if (csize == usize) {
      std::memcpy(out, data, usize);
    } else {
      z_stream z{};
      inflateInit2(&z, -15);
      z.next_in = const_cast<std::uint8_t*>(data);
      z.avail_in = csize;
      z.next_out = out;
      z.avail_out = usize;
      const int st = inflate(&z, Z_NO_FLUSH);
      ok = (st == Z_OK || st == Z_STREAM_END) && z.total_out == usize;
      inflateEnd(&z);
      ok = ok && crc32(0, out, usize) == crc;
    }
    if (ok) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ok = fd >= 0 && ::write(fd, out, usize) == static_cast<ssize_t>(usize);
      if (fd >= 0) ::close(fd);
    }
    if (scratch >= 0) {
      ::munmap(out, usize);
      ::close(scratch);
    } else {
      std::free(out);
    }
    if (!ok) return false;
    at += 30 + nlen + xlen + csize;
  }
  return true;
}

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

int Time(const char* body_path, const std::string& dir, int runs) {
  std::uint32_t size = 0;
  const std::uint8_t* body = MapBody(body_path, &size);
  if (body == nullptr) return 1;
  std::vector<double> walk_ms, bare_ms;
  for (int i = 0; i < runs; ++i) {
    for (int side = 0; side < 2; ++side) {
      std::filesystem::remove_all(dir);
      const auto start = std::chrono::steady_clock::now();
      volatile std::uint32_t body_crc = static_cast<std::uint32_t>(crc32(0, body, size));
      (void)body_crc;
      bool ok = false;
      if (side == 0) {
        std::filesystem::create_directories(dir);
        const package::ExtractResult r = package::ExtractPackageDirectly(body, size, Wide(dir).c_str());
        ok = r.extracted_count == 5 && !r.local_failure;
      } else {
        ok = BareLoop(body, size, dir);
      }
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      if (!ok) return 1;
      (side == 0 ? walk_ms : bare_ms).push_back(ms);
    }
  }
  std::sort(walk_ms.begin(), walk_ms.end());
  std::sort(bare_ms.begin(), bare_ms.end());
  const double walk = walk_ms[walk_ms.size() / 2], bare = bare_ms[bare_ms.size() / 2];
  std::printf("medians of %d runs: walk %.1f ms, bare loop %.1f ms, ratio %.3f\n", runs, walk, bare, walk / bare);
  std::filesystem::remove_all(dir);
  return 0;
}

int Extract(const char* body_path, const char* directory) {
  std::uint32_t size = 0;
  const std::uint8_t* body = MapBody(body_path, &size);
  if (body == nullptr) return 1;
  std::u16string dir;
  for (const char* p = directory; *p != '\0'; ++p) dir.push_back(static_cast<char16_t>(*p));
  const package::ExtractResult result = package::ExtractPackageDirectly(
      body, size, dir.c_str());
  std::printf("extracted %u, local failure %s\n", result.extracted_count, result.local_failure ? "yes" : "no");
  ::munmap(const_cast<std::uint8_t*>(body), size);
  return result.extracted_count == 1 && !result.local_failure ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "make") {
    return Make(argv[2], static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)));
  }
  if (argc == 4 && std::string(argv[1]) == "extract") return Extract(argv[2], argv[3]);
  if (argc == 3 && std::string(argv[1]) == "make-typical") return MakeTypical(argv[2]);
  if (argc == 5 && std::string(argv[1]) == "time") return Time(argv[2], argv[3], std::atoi(argv[4]));
  std::fprintf(stderr,
               "usage: %s make BODY SIZE_BYTES | extract BODY DIR | make-typical BODY | time BODY DIR RUNS\n",
               argv[0]);
  return 2;
}
