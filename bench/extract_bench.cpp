// In-process extraction benchmarks over one payload held in memory.
//
// The payload directory (made by bench/make_payload.py) is read once; each
// file is deflated raw with zlib -9 (window bits -15) and laid out as a
// package body, storing an entry whose deflated form is not shorter, as
// setup files do. The same streams then feed every data path:
//
//   Inflate          decoding alone, into buffers allocated and touched
//                    beforehand; stored entries copied.
//   InflateCrcWrite  per entry a fresh heap buffer, decode, CRC-32 of a
//                    decoded entry, one write() into a new file.
//   StagedDataPath   the launcher's whole data path as a bare loop: CRC-32
//                    of the body first, then per entry heap staging up to
//                    1 MiB and above it an unlinked scratch file, sized
//                    (posix_fallocate) and mmap'd, decode into it, CRC-32,
//                    one write().
//   Memcpy           copying the decoded bytes: the floor of any path.
//   InflateLibdeflate  like Inflate, with the system's libdeflate
//                    whole-buffer decoder (built only when libdeflate-dev is
//                    installed): the decoder on its own, outside the core.
//   Walk             the launcher's data path through the core: the package
//                    header and body CRC-32 tested by VerifyPackageAt, then
//                    package::ExtractPackage over the same body, with the
//                    core's decoders (kz_extract_bench_zlib: zlib alone).
//
// Every path writing files writes into a new directory per iteration; its
// removal is left out of the timing. Before any timing each path runs once
// and its output is compared with the payload byte for byte: a path that
// writes wrong bytes ends the program with status 1.
//
// Options before the benchmark library's own:
//   --payload=DIR   payload to load (required)
//   --workdir=DIR   where output and scratch files go (default: a new
//                   directory in $TMPDIR or /tmp, removed at the end). TMPDIR
//                   is set to it, so the walk's scratch files go there too.
//   --deflate-cache=DIR  keep each entry's zlib -9 stream in DIR, named by
//                   the content's CRC-32 and size, and take it from there on
//                   the next start: zlib -9 over a large payload takes longer
//                   than the runs themselves. A stream that does not decode
//                   to its content fails the byte-for-byte checks.
//   --run-once=PATH[,PATH...]  run writing paths (InflateCrcWrite,
//                   StagedDataPath, Walk) once each, check nothing, and exit:
//                   for counting system calls with strace. When the counting
//                   allocator (bench/heap_counter.c) is preloaded, prints for
//                   each path "heap NAME BYTES": the peak of heap bytes in use
//                   during the path above what was in use before it.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "package/extract.h"
#include "package/locate_span.h"
#include "tests/support/setup_file_builder.h"
#ifdef KZ_BENCH_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kScratchThreshold = 1048576;

struct Entry {
  std::string name;                    // relative, forward slashes
  std::vector<std::uint8_t> content;   // the file's bytes
  std::vector<std::uint8_t> deflated;  // raw deflate, zlib -9
  std::uint32_t crc = 0;
  bool stored = false;                 // deflated form not shorter
  const std::uint8_t* data = nullptr;  // what the package body holds
  std::uint32_t data_size = 0;
};

struct Payload {
  std::vector<Entry> entries;
  // The PackageHeader (12 bytes: EntryCount, BodyLength, BodyCrc32) and the
  // package body behind it, the entry records.
  std::vector<std::uint8_t> package;
  std::uint32_t body_crc = 0;
  const std::uint8_t* Body() const { return package.data() + 12; }
  std::uint32_t BodyLength() const { return static_cast<std::uint32_t>(package.size() - 12); }
  std::uint64_t total_bytes = 0;   // decoded bytes of all entries
  std::string workdir;
};

Payload g_payload;
std::string g_deflate_cache;  // empty: deflate at every start
unsigned g_run_counter = 0;
std::string g_own_workdir;  // made by us; removed at exit

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "extract_bench: %s\n", what.c_str());
  std::exit(1);
}

std::vector<std::uint8_t> ReadWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot read " + path.string());
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::uint8_t> DeflateRaw9(const std::vector<std::uint8_t>& in) {
  int result = Z_OK;
  std::vector<std::uint8_t> out = testing_setup::RawDeflate(in, &result);
  if (result != Z_STREAM_END) Fail("deflate");
  return out;
}

void LoadPayload(const std::string& dir) {
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  if (files.empty()) Fail("no files in " + dir);
  std::sort(files.begin(), files.end());

  auto& entries = g_payload.entries;
  entries.resize(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    entries[i].name = fs::relative(files[i], dir).generic_string();
    entries[i].content = ReadWholeFile(files[i]);
    if (entries[i].content.size() >= (1u << 31)) Fail("entry too large: " + entries[i].name);
  }
  // Deflating dominates start-up: one thread per entry.
  if (!g_deflate_cache.empty()) fs::create_directories(g_deflate_cache);
  std::vector<std::thread> workers;
  for (auto& e : entries)
    workers.emplace_back([&e] {
      e.crc = testing_setup::Crc32(e.content);
      if (g_deflate_cache.empty()) {
        e.deflated = DeflateRaw9(e.content);
        return;
      }
      char key[32];
      std::snprintf(key, sizeof key, "%08x-%zu", e.crc, e.content.size());
      const fs::path cached = fs::path(g_deflate_cache) / key;
      if (fs::is_regular_file(cached)) {
        e.deflated = ReadWholeFile(cached);
        return;
      }
      e.deflated = DeflateRaw9(e.content);
      // Written under another name and renamed when whole, so that a
      // failed write (a full disk) leaves nothing to be taken next time.
      const fs::path part = cached.string() + ".part";
      std::ofstream out(part, std::ios::binary);
      out.write(reinterpret_cast<const char*>(e.deflated.data()),
                static_cast<std::streamsize>(e.deflated.size()));
      out.close();
      std::error_code ec;
      if (out) {
        fs::rename(part, cached, ec);
      } else {
        fs::remove(part, ec);
      }
    });
  for (auto& w : workers) w.join();

  // The package body, records laid out back to back.
  auto& body = g_payload.package;
  body.assign(package::kPackageHeaderSize, 0);  // the PackageHeader, filled in below
  std::vector<std::size_t> data_offsets;
  for (auto& e : entries) {
    e.stored = e.deflated.size() >= e.content.size();
    const auto& data = e.stored ? e.content : e.deflated;
    testing_setup::AppendRecord(&body, e.name, data, static_cast<std::uint32_t>(e.content.size()), e.crc);
    data_offsets.push_back(body.size() - data.size());
    g_payload.total_bytes += e.content.size();
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entries[i].data = body.data() + data_offsets[i];
    entries[i].data_size = static_cast<std::uint32_t>(
        entries[i].stored ? entries[i].content.size() : entries[i].deflated.size());
  }
  g_payload.body_crc = testing_setup::Crc32(g_payload.Body(), g_payload.BodyLength());
  testing_setup::Bytes header(package::kPackageHeaderSize, 0);
  testing_setup::Put32(&header, package::kEntryCountOffset, static_cast<std::uint32_t>(entries.size()));
  testing_setup::Put32(&header, package::kBodyLengthOffset, g_payload.BodyLength());
  testing_setup::Put32(&header, package::kBodyCrc32Offset, g_payload.body_crc);
  std::copy(header.begin(), header.end(), body.begin());
}

// One decode as the launcher drives zlib: the whole input and output in one
// inflate call.
bool InflateWhole(const std::uint8_t* in, std::uint32_t in_size, std::uint8_t* out,
                  std::uint32_t out_size) {
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return false;
  zs.next_in = const_cast<Bytef*>(in);
  zs.avail_in = in_size;
  zs.next_out = out;
  zs.avail_out = out_size;
  const int rc = inflate(&zs, Z_NO_FLUSH);
  const bool ok = (rc == Z_OK || rc == Z_STREAM_END) && zs.total_out == out_size;
  inflateEnd(&zs);
  return ok;
}

// Produces one entry into out (exactly its size): copy or decode, CRC-32 of
// a decoded entry compared as the launcher does.
bool Produce(const Entry& e, std::uint8_t* out) {
  const auto size = static_cast<std::uint32_t>(e.content.size());
  if (e.stored) {
    if (size != 0) std::memcpy(out, e.data, size);
    return true;
  }
  if (!InflateWhole(e.data, e.data_size, out, size)) return false;
  return static_cast<std::uint32_t>(crc32(0, out, size)) == e.crc;
}

std::string NewRunDir() {
  return g_payload.workdir + "/run-" + std::to_string(getpid()) + "-" +
         std::to_string(++g_run_counter);
}

void MakeParents(const std::string& path) {
  for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    const std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) Fail("mkdir " + part);
  }
}

bool WriteOnce(const std::string& path, const std::uint8_t* data, std::size_t size) {
  MakeParents(path);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const ssize_t n = size == 0 ? 0 : write(fd, data, size);
  close(fd);
  return n == static_cast<ssize_t>(size);
}

void RemoveRunDir(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// --- the data paths -------------------------------------------------------

std::vector<std::vector<std::uint8_t>> g_out_buffers;  // Inflate and Memcpy

void PrepareOutBuffers() {
  if (!g_out_buffers.empty()) return;
  for (const auto& e : g_payload.entries) {
    g_out_buffers.emplace_back(e.content.size());
    std::memset(g_out_buffers.back().data(), 1, e.content.size());  // touch every page
  }
}

void RunInflateOnly() {
  const auto& entries = g_payload.entries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (e.stored) {
      if (!e.content.empty()) std::memcpy(g_out_buffers[i].data(), e.data, e.content.size());
    } else if (!InflateWhole(e.data, e.data_size, g_out_buffers[i].data(),
                             static_cast<std::uint32_t>(e.content.size()))) {
      Fail("inflate failed: " + e.name);
    }
  }
  benchmark::ClobberMemory();
}

#ifdef KZ_BENCH_HAVE_LIBDEFLATE
void RunLibdeflate() {
  // One decompressor for the whole run: its state is allocated once, as a
  // launcher using it would.
  static libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  if (d == nullptr) Fail("libdeflate_alloc_decompressor");
  const auto& entries = g_payload.entries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (e.stored) {
      if (!e.content.empty()) std::memcpy(g_out_buffers[i].data(), e.data, e.content.size());
    } else if (libdeflate_deflate_decompress(d, e.data, e.data_size, g_out_buffers[i].data(),
                                             e.content.size(), nullptr) != LIBDEFLATE_SUCCESS) {
      Fail("libdeflate failed: " + e.name);
    }
  }
  benchmark::ClobberMemory();
}
#endif

void RunMemcpy() {
  const auto& entries = g_payload.entries;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (!entries[i].content.empty())
      std::memcpy(g_out_buffers[i].data(), entries[i].content.data(), entries[i].content.size());
  benchmark::ClobberMemory();
}

void RunInflateCrcWrite(const std::string& dir) {
  for (const Entry& e : g_payload.entries) {
    auto* buf = static_cast<std::uint8_t*>(std::malloc(std::max<std::size_t>(e.content.size(), 1)));
    if (buf == nullptr) Fail("out of memory");
    if (!Produce(e, buf)) Fail("decode failed: " + e.name);
    if (!WriteOnce(dir + "/" + e.name, buf, e.content.size())) Fail("write failed: " + e.name);
    std::free(buf);
  }
}

// Scratch staging as the posix backend does it: an unlinked file in the
// temporary directory, sized with its blocks reserved, mapped shared
// read-write.
struct Scratch {
  int fd = -1;
  void* view = MAP_FAILED;
  std::size_t size = 0;
};

Scratch OpenScratch(std::size_t size) {
  Scratch s;
  s.size = size;
  s.fd = open(g_payload.workdir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (s.fd < 0) {
    std::string templ = g_payload.workdir + "/scratch-XXXXXX";
    s.fd = mkostemp(templ.data(), O_CLOEXEC);
    if (s.fd < 0) Fail("scratch file");
    unlink(templ.c_str());
  }
  // Sized with its blocks reserved, as the posix backend sizes a scratch
  // file: writing through the mapping then allocates nothing.
  if (posix_fallocate(s.fd, 0, static_cast<off_t>(size)) != 0 &&
      ftruncate(s.fd, static_cast<off_t>(size)) != 0)
    Fail("sizing the scratch file");
  s.view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, s.fd, 0);
  if (s.view == MAP_FAILED) Fail("mmap scratch");
  return s;
}

void CloseScratch(Scratch* s) {
  munmap(s->view, s->size);
  close(s->fd);
}

std::uint32_t ReadLe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Walks the body's records itself (no help from the entry table above) so
// that it does what the launcher does from the body alone.
void RunStagedDataPath(const std::string& dir) {
  const std::uint8_t* body = g_payload.Body();
  const std::uint32_t length = g_payload.BodyLength();
  if (static_cast<std::uint32_t>(crc32(0, body, length)) != g_payload.body_crc) Fail("body CRC");
  std::uint32_t at = 0;
  std::string path;
  while (length - at > 30) {
    const std::uint8_t* h = body + at;
    if (ReadLe32(h) != package::kEntrySignature) break;
    const std::uint32_t crc = ReadLe32(h + 14);
    const std::uint32_t csize = ReadLe32(h + 18);
    const std::uint32_t usize = ReadLe32(h + 22);
    const std::uint32_t name_len = h[26] | (h[27] << 8);
    const std::uint32_t extra_len = h[28] | (h[29] << 8);
    const std::uint64_t record = 30ull + name_len + extra_len + csize;
    if (record > length - at) break;
    const std::uint8_t* data = h + 30 + name_len + extra_len;
    path.assign(dir).append("/").append(reinterpret_cast<const char*>(h + 30), name_len);

    Scratch scratch;
    std::uint8_t* stage = nullptr;
    if (usize > kScratchThreshold) {
      scratch = OpenScratch(usize);
      stage = static_cast<std::uint8_t*>(scratch.view);
    } else {
      stage = static_cast<std::uint8_t*>(std::malloc(std::max<std::uint32_t>(usize, 1)));
      if (stage == nullptr) Fail("out of memory");
    }
    bool ok = true;
    if (csize == usize) {
      if (usize != 0) std::memcpy(stage, data, usize);
    } else {
      ok = InflateWhole(data, csize, stage, usize) &&
           static_cast<std::uint32_t>(crc32(0, stage, usize)) == crc;
    }
    if (!ok) Fail("decode failed: " + path);
    if (!WriteOnce(path, stage, usize)) Fail("write failed: " + path);
    if (usize > kScratchThreshold) {
      CloseScratch(&scratch);
    } else {
      std::free(stage);
    }
    at += static_cast<std::uint32_t>(record);
  }
}

std::u16string ToUtf16Ascii(const std::string& s) {
  std::u16string out;
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) Fail("the work directory must be an ASCII path: " + s);
    out.push_back(static_cast<char16_t>(c));
  }
  return out;
}

// What the launcher does once it has found the package: test the header and
// the body's CRC-32, then walk the body.
void RunWalk(const std::string& dir) {
  const std::u16string wide = ToUtf16Ascii(dir);
  const package::ByteSpan span{g_payload.package.data(),
                               static_cast<std::uint32_t>(g_payload.package.size())};
  std::uint32_t body_length = 0;
  if (!package::VerifyPackageAt(span, 0, &body_length)) Fail("the package does not verify");
  const package::ExtractResult r = package::ExtractPackageDirectly(
      g_payload.package.data() + package::kPackageHeaderSize, body_length, wide.c_str());
  if (r.local_failure || r.extracted_count != g_payload.entries.size())
    Fail("the walk extracted " + std::to_string(r.extracted_count) + " of " +
         std::to_string(g_payload.entries.size()) + " entries");
}

// --- checks and registration ----------------------------------------------

void CheckTree(const std::string& dir, const char* path_name) {
  for (const Entry& e : g_payload.entries) {
    const fs::path p = fs::path(dir) / e.name;
    if (!fs::is_regular_file(p) || ReadWholeFile(p) != e.content)
      Fail(std::string(path_name) + " wrote wrong bytes for " + e.name);
  }
  std::size_t files = 0;
  for (const auto& x : fs::recursive_directory_iterator(dir)) files += x.is_regular_file();
  if (files != g_payload.entries.size())
    Fail(std::string(path_name) + " left " + std::to_string(files) + " files, expected " +
         std::to_string(g_payload.entries.size()));
}

void CheckBuffers(const char* path_name) {
  for (std::size_t i = 0; i < g_payload.entries.size(); ++i)
    if (g_out_buffers[i] != g_payload.entries[i].content)
      Fail(std::string(path_name) + " produced wrong bytes for " + g_payload.entries[i].name);
}

std::vector<std::string> ListWorkdir() {
  std::vector<std::string> names;
  for (const auto& x : fs::directory_iterator(g_payload.workdir)) names.push_back(x.path().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs a writing path once into a new directory, compares what it wrote with
// the payload and checks that nothing else (a scratch file) is left in the
// work directory, which is also the temporary directory when TMPDIR names it.
template <typename Fn>
void CheckWritingPath(Fn fn, const char* name) {
  const std::vector<std::string> before = ListWorkdir();
  const std::string dir = NewRunDir();
  fn(dir);
  CheckTree(dir, name);
  RemoveRunDir(dir);
  for (const std::string& left : ListWorkdir())
    if (!std::binary_search(before.begin(), before.end(), left))
      Fail(std::string(name) + " left " + left + " behind");
}

void CheckAllPaths() {
  PrepareOutBuffers();
  RunInflateOnly();
  CheckBuffers("Inflate");
  for (auto& b : g_out_buffers) std::fill(b.begin(), b.end(), 0);
  RunMemcpy();
  CheckBuffers("Memcpy");
#ifdef KZ_BENCH_HAVE_LIBDEFLATE
  for (auto& b : g_out_buffers) std::fill(b.begin(), b.end(), 0);
  RunLibdeflate();
  CheckBuffers("InflateLibdeflate");
#endif
  CheckWritingPath(RunInflateCrcWrite, "InflateCrcWrite");
  CheckWritingPath(RunStagedDataPath, "StagedDataPath");
  CheckWritingPath(RunWalk, "Walk");
}

void SetCounters(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_payload.total_bytes));
}

void BM_Inflate(benchmark::State& state) {
  for (auto _ : state) RunInflateOnly();
  SetCounters(state);
}

#ifdef KZ_BENCH_HAVE_LIBDEFLATE
void BM_Libdeflate(benchmark::State& state) {
  for (auto _ : state) RunLibdeflate();
  SetCounters(state);
}
#endif

void BM_Memcpy(benchmark::State& state) {
  for (auto _ : state) RunMemcpy();
  SetCounters(state);
}

template <void (*Path)(const std::string&)>
void BM_Writing(benchmark::State& state) {
  for (auto _ : state) {
    const std::string dir = NewRunDir();
    Path(dir);
    state.PauseTiming();
    RemoveRunDir(dir);
    state.ResumeTiming();
  }
  SetCounters(state);
}

void RegisterAll() {
  auto tune = [](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseRealTime();
  };
  tune(benchmark::RegisterBenchmark("Inflate", BM_Inflate));
  tune(benchmark::RegisterBenchmark("InflateCrcWrite", BM_Writing<RunInflateCrcWrite>));
  tune(benchmark::RegisterBenchmark("StagedDataPath", BM_Writing<RunStagedDataPath>));
  tune(benchmark::RegisterBenchmark("Walk", BM_Writing<RunWalk>));
  tune(benchmark::RegisterBenchmark("Memcpy", BM_Memcpy));
#ifdef KZ_BENCH_HAVE_LIBDEFLATE
  tune(benchmark::RegisterBenchmark("InflateLibdeflate", BM_Libdeflate));
#endif
}

}  // namespace

int main(int argc, char** argv) {
  std::string payload_dir;
  std::string run_once;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--payload=", 0) == 0) {
      payload_dir = a.substr(10);
    } else if (a.rfind("--run-once=", 0) == 0) {
      run_once = a.substr(11);
    } else if (a.rfind("--workdir=", 0) == 0) {
      g_payload.workdir = a.substr(10);
    } else if (a.rfind("--deflate-cache=", 0) == 0) {
      g_deflate_cache = a.substr(16);
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (payload_dir.empty()) Fail("usage: extract_bench --payload=DIR [--workdir=DIR] [benchmark options]");
  if (!fs::is_directory(payload_dir)) Fail("no payload directory " + payload_dir);
  // A work directory of our own, so that whatever appears in it is ours.
  std::error_code ec;
  std::string own_workdir;
  if (g_payload.workdir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/kzbench-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) Fail("cannot make a work directory in " + templ);
    own_workdir = g_payload.workdir = templ;
  }
  fs::create_directories(g_payload.workdir, ec);
  g_payload.workdir = fs::absolute(g_payload.workdir, ec).string();
  setenv("TMPDIR", g_payload.workdir.c_str(), 1);
  if (!own_workdir.empty()) {
    g_own_workdir = own_workdir;
    std::atexit([] {  // also after Fail()
      std::error_code ignored;
      fs::remove_all(g_own_workdir, ignored);
    });
  }

  const auto t0 = std::chrono::steady_clock::now();
  LoadPayload(payload_dir);
  if (!run_once.empty()) {
    using HeapFn = long long (*)();
    auto heap_mark = reinterpret_cast<HeapFn>(dlsym(RTLD_DEFAULT, "kz_heap_mark"));
    auto heap_peak = reinterpret_cast<HeapFn>(dlsym(RTLD_DEFAULT, "kz_heap_peak"));
    std::size_t from = 0;
    while (from <= run_once.size()) {
      std::size_t to = run_once.find(',', from);
      if (to == std::string::npos) to = run_once.size();
      const std::string name = run_once.substr(from, to - from);
      from = to + 1;
      void (*path)(const std::string&) = nullptr;
      if (name == "InflateCrcWrite") path = RunInflateCrcWrite;
      if (name == "StagedDataPath") path = RunStagedDataPath;
      if (name == "Walk") path = RunWalk;
      if (path == nullptr) Fail("--run-once: no writing path named " + name);
      std::string dir = NewRunDir();  // made before the mark: not the path's
      dir.reserve(dir.size() + 512);
      const long long base = heap_mark != nullptr ? heap_mark() : 0;
      path(dir);
      if (heap_peak != nullptr) std::printf("heap %s %lld\n", name.c_str(), heap_peak() - base);
      RemoveRunDir(dir);
    }
    return 0;
  }
  const double load_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  CheckAllPaths();
  std::fprintf(stderr, "payload: %zu entries, %llu bytes, body %zu bytes; loaded and deflated in %.1f s; "
               "every path checked byte for byte\n",
               g_payload.entries.size(), static_cast<unsigned long long>(g_payload.total_bytes),
               static_cast<std::size_t>(g_payload.BodyLength()), load_s);

  RegisterAll();
  int bench_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&bench_argc, rest.data());
  if (benchmark::ReportUnrecognizedArguments(bench_argc, rest.data())) return 2;
  benchmark::AddCustomContext("payload", payload_dir);
  benchmark::AddCustomContext("zlib", zlibVersion());
#ifdef KZ_BENCH_HAVE_LIBDEFLATE
  benchmark::AddCustomContext("libdeflate", LIBDEFLATE_VERSION_STRING);
#endif
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
