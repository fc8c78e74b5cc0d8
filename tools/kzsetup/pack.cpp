#include "tools/kzsetup/pack.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "tools/writer/package_writer.h"

namespace kzsetup {

namespace fs = std::filesystem;

namespace {

// A failure already reported on stderr.
struct Failure {};

[[noreturn]] void Fail(const std::string& file, const std::string& reason) {
  std::fprintf(stderr, "kzsetup: %s: %s\n", file.c_str(), reason.c_str());
  throw Failure{};
}

std::vector<std::uint8_t> ReadWholeFile(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) Fail(path.string(), std::strerror(errno));
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[1 << 16];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, f);
    bytes.insert(bytes.end(), buffer, buffer + n);
    if (n < sizeof buffer) break;
  }
  const bool failed = std::ferror(f) != 0;
  const int saved = errno;
  std::fclose(f);
  if (failed) Fail(path.string(), std::strerror(saved));
  return bytes;
}

// One file to pack: where it is read from and the name it gets.
struct Source {
  fs::path file;
  std::string name;
};

// The entry name for a PATH as given: slashes only, "." levels and empty
// levels dropped. Absolute paths and ".." would lead out of the extraction
// directory and are refused.
std::string NameOf(const std::string& given) {
  if (!given.empty() && given.front() == '/') Fail(given, "absolute paths cannot be packed");
  std::string name;
  std::size_t start = 0;
  while (start <= given.size()) {
    std::size_t end = given.find('/', start);
    if (end == std::string::npos) end = given.size();
    const std::string level = given.substr(start, end - start);
    if (level == "..") Fail(given, "\"..\" cannot be packed");
    if (!level.empty() && level != ".") {
      if (!name.empty()) name += '/';
      name += level;
    }
    start = end + 1;
  }
  return name;
}

void Collect(const fs::path& file, const std::string& name, bool top_level,
             std::vector<Source>* sources) {
  std::error_code ec;
  const fs::file_status link_status = fs::symlink_status(file, ec);
  if (ec) Fail(file.string(), ec.message());
  const fs::file_status status = fs::status(file, ec);
  if (ec) Fail(file.string(), ec.message());

  if (fs::is_directory(status)) {
    // A link to a directory inside a tree is not followed: it could lead
    // back up the tree.
    if (!top_level && fs::is_symlink(link_status)) {
      Fail(file.string(), "a link to a directory is not followed");
    }
    std::vector<std::string> children;
    for (fs::directory_iterator it(file, ec), end; !ec && it != end; it.increment(ec)) {
      children.push_back(it->path().filename().string());
    }
    if (ec) Fail(file.string(), ec.message());
    std::sort(children.begin(), children.end());
    for (const std::string& child : children) {
      Collect(file / child, name.empty() ? child : name + "/" + child, false, sources);
    }
    return;
  }
  if (!fs::is_regular_file(status)) Fail(file.string(), "not a regular file or directory");
  if (name.empty()) Fail(file.string(), "a file needs a name in the package");
  // A backslash separates directory levels in the package, as a slash does.
  if (name.find('\\') != std::string::npos) {
    Fail(file.string(), "a backslash in a name would be taken for a directory separator");
  }
  const std::uintmax_t size_bytes = fs::file_size(file, ec);
  if (ec) Fail(file.string(), ec.message());
  if (size_bytes > writer::kMaxEntryBytes) Fail(file.string(), "entry of 2^31 bytes or more");
  sources->push_back(Source{file, name});
}

std::string TemporaryName(const std::string& output) {
  std::random_device random;
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".tmp%08x", static_cast<unsigned>(random()));
  return output + suffix;
}

// Writes the bytes under a fresh temporary name beside output and renames
// it to output; the temporary file is removed on failure.
void WriteReplacing(const std::string& output, const std::vector<std::uint8_t>& bytes) {
  std::string temporary;
  std::FILE* f = nullptr;
  for (int attempt = 0; attempt < 16 && f == nullptr; ++attempt) {
    temporary = TemporaryName(output);
    f = std::fopen(temporary.c_str(), "wbx");
    if (f == nullptr && errno != EEXIST) break;
  }
  if (f == nullptr) Fail(output, std::strerror(errno));
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  const int write_error = errno;
  const bool closed = std::fclose(f) == 0;
  const int close_error = errno;
  if (!written || !closed) {
    std::remove(temporary.c_str());
    Fail(output, std::strerror(!written ? write_error : close_error));
  }
  std::error_code ec;
  fs::rename(temporary, output, ec);
  if (ec) {
    std::remove(temporary.c_str());
    Fail(output, ec.message());
  }
}

}  // namespace

int RunPack(const PackArguments& arguments) {
  try {
    const std::vector<std::uint8_t> launcher = ReadWholeFile(arguments.launcher);
    const fs::path base = arguments.directory.empty() ? fs::path() : fs::path(arguments.directory);

    std::vector<Source> sources;
    for (const std::string& given : arguments.paths) {
      const std::string name = NameOf(given);
      fs::path file = base / name;
      if (name.empty()) file = base.empty() ? fs::path(".") : base;
      Collect(file, name, true, &sources);
    }
    std::set<std::string> seen;
    for (const Source& source : sources) {
      if (!seen.insert(source.name).second) {
        Fail(source.file.string(), "packed more than once as \"" + source.name + "\"");
      }
    }

    std::vector<std::vector<std::uint8_t>> contents;
    contents.reserve(sources.size());
    std::vector<writer::EntrySource> entries;
    for (const Source& source : sources) {
      contents.push_back(ReadWholeFile(source.file));
      entries.push_back(writer::EntrySource{source.name, writer::ViewOf(contents.back())});
    }

    std::vector<std::uint8_t> setup_file;
    writer::Error error;
    if (!writer::WriteSetupFile(writer::ViewOf(launcher), entries, writer::Options{}, &setup_file,
                                &error)) {
      switch (error.subject) {
        case writer::ErrorSubject::kLauncher:
          Fail(arguments.launcher, error.reason);
        case writer::ErrorSubject::kEntry:
          Fail(sources[error.entry_index].file.string(), error.reason);
        case writer::ErrorSubject::kSetupFile:
          Fail(arguments.output, error.reason);
      }
      Fail(arguments.output, error.reason);
    }
    WriteReplacing(arguments.output, setup_file);
    return 0;
  } catch (const Failure&) {
    return 1;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "kzsetup: %s: out of memory\n", arguments.output.c_str());
    return 1;
  }
}

}  // namespace kzsetup
