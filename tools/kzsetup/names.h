// Entry names as the launcher will treat them, for the checks of pack and
// test and the messages of every command.
//
// NameProblem applies the launcher's own name check (package/entry_name.h)
// to the Name bytes of a record, after converting them as the launcher does,
// and adds what the launcher would not refuse but would get wrong: bytes
// that are not UTF-8 (they become U+FFFD, another name), a NUL byte (the
// path ends there), the characters < > " | ? * (Windows creates no file
// by such a name) and a file named by "." levels alone (the extraction
// directory itself). It returns "" for a good name, else the reason.
// prefix_units is the length of the extraction directory and its separator;
// pack and test do not know the user's temporary directory and assume
// kAssumedPrefixUnits, a long but ordinary one.
//
// FoldedName is the name as Windows compares paths: cut at a NUL, "." and
// empty levels dropped, separators as '/', each unit folded by
// platform::host::FoldedAsWindows. Two entries with the same folded name
// are one file on Windows.
//
// Printable gives text for messages: valid UTF-8 as it is, every other byte
// and every control character as \xNN.
#ifndef KZ_TOOLS_KZSETUP_NAMES_H
#define KZ_TOOLS_KZSETUP_NAMES_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kzsetup {

// "C:\Users\" + a user name of 20 characters + "\AppData\Local\Temp\" +
// "12vo" + 8 hexadecimal digits + "\".
inline constexpr std::uint32_t kAssumedPrefixUnits = 62;

bool IsValidUtf8(const std::uint8_t* bytes, std::size_t length);

// Length of the UTF-8 sequence at bytes[i], 0 when it is malformed
// (overlong forms, surrogates and values above U+10FFFF included).
std::size_t Utf8SequenceLength(const std::uint8_t* bytes, std::size_t length, std::size_t i);

std::string NameProblem(const std::uint8_t* name, std::size_t length, std::uint32_t prefix_units);

// True when the name (before a NUL byte) holds one of < > " | ? *: the
// launcher lets it through, but Windows creates no file by it, so nothing
// is written.
bool HoldsCharacterWindowsRefuses(const std::uint8_t* name, std::size_t length);

// True when, of the levels of the name (before a NUL byte), only the last
// holds one of < > " | ? *: the launcher makes the levels before it, and
// then Windows creates no file by the last. With one in a directory's
// level, the system makes none of the levels.
bool RefusedInLastLevelOnly(const std::uint8_t* name, std::size_t length);

inline std::string NameProblem(const std::string& name, std::uint32_t prefix_units) {
  return NameProblem(reinterpret_cast<const std::uint8_t*>(name.data()), name.size(),
                     prefix_units);
}

std::string FoldedName(const std::uint8_t* name, std::size_t length);

std::string Printable(const std::uint8_t* bytes, std::size_t length);

inline std::string Printable(const std::string& text) {
  return Printable(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// True when the name (UTF-8, as a record holds it) is the file that the
// launcher loads as its installer module, compared as FoldedName compares.
bool IsInstallerModule(const std::uint8_t* name, std::size_t length);

// UTF-8 to UTF-16 as the launcher converts names (package::Utf8ToWide), and
// back (platform::host::Utf16ToUtf8). Malformed input becomes U+FFFD.
std::u16string ToUtf16(const std::string& text);
std::string ToUtf8(const std::u16string& text);

// The files that entries make on Windows, by FoldedName, for pack's and
// test's checks that two entries are not one file and that no entry needs
// another's file as its directory. It holds a few bytes per file, not the
// names: name_of gives back the name of an entry added before, as it was
// added, when two names must be compared.
class WindowsFileNames {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  using NameOf = std::function<std::string(std::size_t index)>;

  explicit WindowsFileNames(NameOf name_of);

  // Adds the name of entry index (below 2^32 - 1). Returns the entry that
  // had the same file before it (the later takes the file over), or kNone.
  std::size_t Add(std::size_t index, const std::uint8_t* name, std::size_t length);
  std::size_t Add(std::size_t index, const std::string& name) {
    return Add(index, reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
  }

  // An entry whose path needs a directory where another entry is a file.
  struct DirectoryClash {
    std::size_t entry;
    std::size_t file;  // the entry that holds the file last
  };
  // In the order the files were first added; for each, from the top level
  // down.
  std::vector<DirectoryClash> DirectoryClashes() const;
  // The same for one name: the entries holding a file (last) where the name
  // needs a directory, from the top level down.
  std::vector<std::size_t> FilesInPath(const std::uint8_t* name, std::size_t length) const;

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFF;
  // A table of the files by the hash of their folded names: the entry that
  // holds each last, and the hash's low 32 bits, which also place it.
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t entry = kEmpty;
  };
  // The slot that holds folded, or the empty one where it would go.
  std::size_t Find(const std::string& folded, std::uint32_t hash) const;
  void Grow();

  NameOf name_of_;
  std::vector<Slot> slots_;
  std::size_t used_ = 0;
  std::vector<std::uint32_t> first_added_;  // the entry that added each file first
};

}  // namespace kzsetup

#endif
