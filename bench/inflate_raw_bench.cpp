// InflateRaw against its zlib path alone, over the deflated entries of a
// payload directory: each file is deflated raw with zlib -9 at start-up (a
// file that deflate does not make shorter is left out, as the package
// stores it), then decoded into a buffer of its size, with the CRC-32,
// once per iteration.
//
//   kz_inflate_bench --payload=DIR [Google Benchmark flags]
//
// "zlib" is InflateRaw's zlib path (one inflate call, crc32), "InflateRaw"
// is the function as built (with the fast decoder when KZ_FAST_INFLATE is
// on). Every decode is checked against the file; a mismatch exits 1.
#include <benchmark/benchmark.h>
#define ZLIB_CONST
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "package/fast_inflate.h"
#include "package/inflate.h"
#include "tests/support/crc.h"
#include "tests/support/raw_deflate.h"

namespace {

struct Entry {
  std::string name;
  std::string content;
  std::string stream;
  std::uint32_t crc;
};

std::vector<Entry> g_entries;

std::string RawDeflate9(const std::string& content) {
  int result = Z_OK;
  return testing_setup::RawDeflate(content, &result);
}

bool ZlibPath(std::uint8_t* output, std::uint32_t output_size, const std::uint8_t* input,
              std::uint32_t input_size, std::uint32_t* checksum) {
  z_stream stream{};
  inflateInit2(&stream, -15);
  stream.next_in = input;
  stream.avail_in = input_size;
  stream.next_out = output;
  stream.avail_out = output_size;
  const int status = inflate(&stream, Z_NO_FLUSH);
  const bool decoded = (status == Z_OK || status == Z_STREAM_END) && stream.total_out == output_size;
  inflateEnd(&stream);
  if (decoded) *checksum = static_cast<std::uint32_t>(crc32(0, output, output_size));
  return decoded;
}

using Decoder = bool (*)(std::uint8_t*, std::uint32_t, const std::uint8_t*, std::uint32_t, std::uint32_t*);

void Decode(benchmark::State& state, Decoder decoder, std::vector<const Entry*> entries) {
  std::size_t largest = 0, total = 0;
  for (const Entry* e : entries) {
    largest = std::max(largest, e->content.size());
    total += e->content.size();
  }
  std::vector<std::uint8_t> buffer(largest + 1);
  for (auto _ : state) {
    for (const Entry* e : entries) {
      std::uint32_t crc = 0;
      const bool ok = decoder(buffer.data(), static_cast<std::uint32_t>(e->content.size()),
                              reinterpret_cast<const std::uint8_t*>(e->stream.data()),
                              static_cast<std::uint32_t>(e->stream.size()), &crc);
      if (!ok || crc != e->crc) {
        std::fprintf(stderr, "%s: decoded wrong\n", e->name.c_str());
        std::exit(1);
      }
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

}  // namespace

int main(int argc, char** argv) {
  std::string payload;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--payload=", 10) == 0)
      payload = argv[i] + 10;
    else
      rest.push_back(argv[i]);
  }
  if (payload.empty()) {
    std::fprintf(stderr, "usage: kz_inflate_bench --payload=DIR [benchmark flags]\n");
    return 2;
  }
  for (const auto& f : std::filesystem::recursive_directory_iterator(payload)) {
    if (!f.is_regular_file()) continue;
    std::ifstream in(f.path(), std::ios::binary);
    Entry e{f.path().lexically_relative(payload).string(),
            std::string(std::istreambuf_iterator<char>(in), {}), "", 0};
    e.stream = RawDeflate9(e.content);
    if (e.stream.size() >= e.content.size()) continue;  // stored in a package
    e.crc = testing_setup::Crc32(e.content);
    g_entries.push_back(std::move(e));
  }
  std::vector<const Entry*> all;
  for (const Entry& e : g_entries) all.push_back(&e);
  const char* built = package::kFastInflateBuilt ? "InflateRaw (fast decoder)" : "InflateRaw (zlib only)";
  for (const Entry& e : g_entries) {
    benchmark::RegisterBenchmark(("zlib/" + e.name).c_str(), Decode, ZlibPath, std::vector<const Entry*>{&e});
    benchmark::RegisterBenchmark((std::string(built) + "/" + e.name).c_str(), Decode, package::InflateRaw,
                                 std::vector<const Entry*>{&e});
  }
  benchmark::RegisterBenchmark("zlib/all deflated entries", Decode, ZlibPath, all);
  benchmark::RegisterBenchmark((std::string(built) + "/all deflated entries").c_str(), Decode,
                               package::InflateRaw, all);
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
