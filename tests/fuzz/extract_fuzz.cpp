// The record walk over an arbitrary package body, extracting into a real
// directory on the posix backend.
//
// Layout, made once per process under $TMPDIR (or /tmp):
//   R/            private root: holds only "c", "tmp" and "cwd"
//   R/c/c/.../c/  a chain of directories, each holding only the next
//   R/c/.../c/x   the extraction directory (made by the walk, if at all)
//   R/tmp/        TMPDIR for the walk's scratch files
//   R/cwd/        the current directory, for anything written relative
// The chain is deeper than the number of ".." components that any name can
// hold within the walk's 259-unit paths, so a name that climbed out of the
// extraction directory would leave something in a chain directory, and an
// absolute-looking or relative path would land in R or R/cwd.
//
// After each input: the chain, R, R/tmp and R/cwd hold nothing but what
// the layout gives them (no file outside the extraction directory, no
// scratch file left), nothing under the extraction directory is a link, the
// count is within what the body can hold; then the extraction directory is
// removed. The process's file size is limited, so an entry the fuzzer sizes
// near 2 GiB costs a failed scratch file, not 2 GiB of disk.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "package/extract.h"
#include "tests/fuzz/fuzz_check.h"

namespace fs = std::filesystem;

namespace {

fs::path g_root;
std::vector<fs::path> g_chain;  // g_chain[i] holds only g_chain[i + 1], the last only "x"
fs::path g_extraction;
std::u16string g_extraction_text;

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.insert(it->path().filename().string());
  }
  KZ_FUZZ_CHECK(!ec);
  return names;
}

void RemoveRoot() {
  std::error_code ec;
  fs::remove_all(g_root, ec);
}

void Fail(const char* what) {
  std::fprintf(stderr, "extract fuzz set-up: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
  std::string templ = base + "/kz-extract-fuzz.XXXXXX";
  std::vector<char> buffer(templ.begin(), templ.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) Fail("mkdtemp");
  g_root = buffer.data();
  std::atexit(RemoveRoot);

  // ".." components take 3 units each ("..\"), so a name of L units holds at
  // most (L + 1) / 3 of them; deepen the chain until it outnumbers that.
  std::size_t depth = 1;
  for (;; ++depth) {
    const std::size_t dir_units = g_root.string().size() + 2 * depth + 2;  // "/c" each, "/x"
    if (dir_units + 1 > 259) Fail("TMPDIR too long for the chain");
    const std::size_t room = 259 - (dir_units + 1);
    if (depth > (room + 1) / 3 + 1) break;
  }
  fs::path dir = g_root;
  for (std::size_t i = 0; i < depth; ++i) {
    dir /= "c";
    g_chain.push_back(dir);
  }
  g_extraction = dir / "x";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) Fail("chain");
  fs::create_directory(g_root / "tmp", ec);
  fs::create_directory(g_root / "cwd", ec);
  if (ec) Fail("tmp, cwd");
  if (setenv("TMPDIR", (g_root / "tmp").c_str(), 1) != 0) Fail("setenv");
  if (chdir((g_root / "cwd").c_str()) != 0) Fail("chdir");
  const std::string text = g_extraction.string();
  g_extraction_text.assign(text.begin(), text.end());  // ASCII by construction

  rlimit limit{64u << 20, 64u << 20};
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) Fail("setrlimit");
  std::fprintf(stderr, "extract fuzz: extracting into %s (chain of %zu)\n",
               g_extraction.c_str(), depth);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0xFFFFFFFFu) return 0;
  // libFuzzer installs its own SIGXFSZ handler after LLVMFuzzerInitialize;
  // a write or sizing past the limit must fail with EFBIG instead.
  static const bool xfsz_ignored = signal(SIGXFSZ, SIG_IGN) != SIG_ERR;
  KZ_FUZZ_CHECK(xfsz_ignored);
  std::unique_ptr<std::uint8_t[]> body(new std::uint8_t[size]);
  if (size != 0) std::memcpy(body.get(), data, size);

  const package::ExtractResult result = package::ExtractPackageDirectly(
      body.get(), static_cast<std::uint32_t>(size), g_extraction_text.c_str());

  // Each record takes at least 30 bytes, and one is read only while more
  // than 30 remain.
  const std::uint32_t most = size > 30 ? static_cast<std::uint32_t>((size - 1) / 30) : 0;
  KZ_FUZZ_CHECK(result.extracted_count <= most);

  KZ_FUZZ_CHECK((Names(g_root) == std::set<std::string>{"c", "cwd", "tmp"}));
  KZ_FUZZ_CHECK(Names(g_root / "tmp").empty());
  KZ_FUZZ_CHECK(Names(g_root / "cwd").empty());
  for (std::size_t i = 0; i + 1 < g_chain.size(); ++i) {
    KZ_FUZZ_CHECK((Names(g_chain[i]) == std::set<std::string>{"c"}));
  }
  const std::set<std::string> last = Names(g_chain.back());
  KZ_FUZZ_CHECK(last.empty() || last == std::set<std::string>{"x"});

  std::error_code ec;
  if (!last.empty()) {
    KZ_FUZZ_CHECK(fs::is_directory(fs::symlink_status(g_extraction)));
    for (fs::recursive_directory_iterator it(g_extraction, ec), end; !ec && it != end;
         it.increment(ec)) {
      KZ_FUZZ_CHECK(!it->is_symlink());
    }
    KZ_FUZZ_CHECK(!ec);
    fs::remove_all(g_extraction, ec);
    KZ_FUZZ_CHECK(!ec);
  }
  return 0;
}
