// Whole-file reading and replacing for the host tool.
//
// ReadWholeFile reads a file into memory or fails (report.h) naming it.
// ReplacingFile writes a new file under a fresh temporary name beside the
// target and renames it over the target in Commit; destroyed without a
// Commit, it removes the temporary file, so the target is never left half
// written. Write and Commit fail naming the target.
#ifndef KZ_TOOLS_KZSETUP_FILES_H
#define KZ_TOOLS_KZSETUP_FILES_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kzsetup {

std::vector<std::uint8_t> ReadWholeFile(const std::string& path);

class ReplacingFile {
 public:
  explicit ReplacingFile(std::string target);
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  void Write(const std::uint8_t* data, std::size_t size_bytes);
  void Write(const std::vector<std::uint8_t>& bytes) { Write(bytes.data(), bytes.size()); }
  // Appends the first size_bytes bytes of the file at path.
  void CopyFrom(const std::string& path, std::uint64_t size_bytes);
  void Commit();

 private:
  std::string target_;
  std::string temporary_;
  std::FILE* file_ = nullptr;
};

}  // namespace kzsetup

#endif
