// A file in the test's temporary directory ($TMPDIR, else /tmp), removed
// when the object goes away. Native tests only.
#ifndef KZ_TESTS_SUPPORT_TEMP_FILE_H
#define KZ_TESTS_SUPPORT_TEMP_FILE_H

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace testing_setup {

class TempFile {
 public:
  explicit TempFile(const std::string& stem) {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir != nullptr && dir[0] == '/' ? dir : "/tmp") + "/" + stem + "-XXXXXX";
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

  bool Write(const std::vector<std::uint8_t>& bytes, std::size_t length) const {
    std::FILE* f = std::fopen(path_.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = length == 0 || std::fwrite(bytes.data(), 1, length, f) == length;
    return std::fclose(f) == 0 && ok;
  }
  bool Write(const std::vector<std::uint8_t>& bytes) const { return Write(bytes, bytes.size()); }

 private:
  std::string path_;
};

}  // namespace testing_setup

#endif
