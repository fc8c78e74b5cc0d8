#include "tools/kzsetup/files.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

#include "tools/kzsetup/report.h"

namespace kzsetup {

namespace fs = std::filesystem;

std::vector<std::uint8_t> ReadWholeFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) Fail(path, std::strerror(errno));
  std::vector<std::uint8_t> bytes;
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (!ec) bytes.reserve(size);
  std::uint8_t buffer[1 << 16];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, f);
    bytes.insert(bytes.end(), buffer, buffer + n);
    if (n < sizeof buffer) break;
  }
  const bool failed = std::ferror(f) != 0;
  const int saved = errno;
  std::fclose(f);
  if (failed) Fail(path, std::strerror(saved));
  return bytes;
}

ReplacingFile::ReplacingFile(std::string target) : target_(std::move(target)) {
  std::random_device random;
  for (int attempt = 0; attempt < 16 && file_ == nullptr; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".tmp%08x", static_cast<unsigned>(random()));
    temporary_ = target_ + suffix;
    file_ = std::fopen(temporary_.c_str(), "wbx");
    if (file_ == nullptr && errno != EEXIST) break;
  }
  if (file_ == nullptr) Fail(target_, std::strerror(errno));
}

ReplacingFile::~ReplacingFile() {
  if (file_ != nullptr) {
    std::fclose(file_);
    std::remove(temporary_.c_str());
  }
}

void ReplacingFile::Write(const std::uint8_t* data, std::size_t size_bytes) {
  if (size_bytes == 0) return;
  if (std::fwrite(data, 1, size_bytes, file_) != size_bytes) Fail(target_, std::strerror(errno));
}

void ReplacingFile::CopyFrom(const std::string& path, std::uint64_t size_bytes) {
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) Fail(path, std::strerror(errno));
  std::vector<std::uint8_t> buffer(1 << 20);
  std::uint64_t left = size_bytes;
  while (left > 0) {
    const std::size_t want = left < buffer.size() ? static_cast<std::size_t>(left) : buffer.size();
    const std::size_t n = std::fread(buffer.data(), 1, want, in);
    if (n != want) {
      const bool error = std::ferror(in) != 0;
      const int saved = errno;
      std::fclose(in);
      Fail(path, error ? std::strerror(saved) : "the file became shorter while it was packed");
    }
    try {
      Write(buffer.data(), n);
    } catch (...) {
      std::fclose(in);
      throw;
    }
    left -= n;
  }
  std::fclose(in);
}

void ReplacingFile::Commit() {
  const bool closed = std::fclose(file_) == 0;
  const int saved = errno;
  file_ = nullptr;
  if (!closed) {
    std::remove(temporary_.c_str());
    Fail(target_, std::strerror(saved));
  }
  std::error_code ec;
  fs::rename(temporary_, target_, ec);
  if (ec) {
    std::remove(temporary_.c_str());
    Fail(target_, ec.message());
  }
}

}  // namespace kzsetup
