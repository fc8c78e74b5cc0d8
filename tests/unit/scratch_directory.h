// Helpers that the native tests share for working on real directories.
//
// ScratchDirectory makes a fresh directory "<stem>-XXXXXX" in the system's
// temporary directory (std::filesystem::temp_directory_path, so TMPDIR when
// it is set) and removes it with everything in it when it goes away;
// std::filesystem::remove_all removes links as links and never follows them.
// Create returns false, with path() empty, when no directory can be made.
//
// AsciiToU16 widens a text unit by unit: right for the ASCII paths the
// tests build, wrong for any other text.
#ifndef KZ_TESTS_UNIT_SCRATCH_DIRECTORY_H
#define KZ_TESTS_UNIT_SCRATCH_DIRECTORY_H

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace kz_test {

class ScratchDirectory {
 public:
  ScratchDirectory() = default;
  ~ScratchDirectory() { Remove(); }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  bool Create(const std::string& stem) {
    Remove();
    std::error_code error;
    const std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) return false;
    std::string pattern = (base / (stem + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return false;
    path_ = pattern;
    return true;
  }

  // Removes the directory now; path() is empty afterwards.
  void Remove() {
    if (path_.empty()) return;
    std::error_code error;
    std::filesystem::remove_all(path_, error);
    path_.clear();
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::u16string AsciiToU16(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

}  // namespace kz_test

#endif
