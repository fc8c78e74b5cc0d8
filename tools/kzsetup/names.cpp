#include "tools/kzsetup/names.h"

#include <cstdio>
#include <string>
#include <utility>

#include "fsutil/wide_string.h"
#include "platform/host/text.h"
#include "package/entry_name.h"
#include "package/format.h"

namespace kzsetup {

std::size_t Utf8SequenceLength(const std::uint8_t* bytes, std::size_t length, std::size_t i) {
  const std::uint8_t b = bytes[i];
  if (b < 0x80) return 1;
  std::size_t n = 0;
  std::uint32_t value = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    value = b & 0x1Fu;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    value = b & 0x0Fu;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    value = b & 0x07u;
  } else {
    return 0;
  }
  if (length - i < n) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((bytes[i + k] & 0xC0) != 0x80) return 0;
    value = (value << 6) | (bytes[i + k] & 0x3Fu);
  }
  if ((n == 3 && value < 0x800) || (n == 4 && value < 0x10000) || value > 0x10FFFF ||
      (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  return n;
}

namespace {

// The name converted as the launcher converts it, cut at its first NUL.
std::u16string LauncherText(const std::uint8_t* name, std::size_t length) {
  fsutil::WideString wide;
  if (length > 0xFFFFu || !package::Utf8ToWide(name, static_cast<std::uint32_t>(length), &wide)) {
    return std::u16string();
  }
  return std::u16string(wide.c_str());
}

}  // namespace

bool IsValidUtf8(const std::uint8_t* bytes, std::size_t length) {
  for (std::size_t i = 0; i < length;) {
    const std::size_t n = Utf8SequenceLength(bytes, length, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool HoldsCharacterWindowsRefuses(const std::uint8_t* name, std::size_t length) {
  for (std::size_t i = 0; i < length && name[i] != 0; ++i) {
    const char c = static_cast<char>(name[i]);
    if (c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*') return true;
  }
  return false;
}

bool RefusedInLastLevelOnly(const std::uint8_t* name, std::size_t length) {
  std::size_t end = 0;
  while (end < length && name[end] != 0) ++end;
  std::size_t last = end;  // where the last level begins
  while (last > 0 && name[last - 1] != '/' && name[last - 1] != '\\') --last;
  return last > 0 && HoldsCharacterWindowsRefuses(name + last, end - last) &&
         !HoldsCharacterWindowsRefuses(name, last);
}

std::string NameProblem(const std::uint8_t* name, std::size_t length, std::uint32_t prefix_units) {
  if (!IsValidUtf8(name, length)) {
    return "the name is not valid UTF-8: the launcher would write another name";
  }
  for (std::size_t i = 0; i < length; ++i) {
    if (name[i] == 0) return "the name holds a NUL byte: the launcher cuts it there";
  }
  const std::u16string text = LauncherText(name, length);
  switch (package::CheckEntryName(text.c_str(), prefix_units)) {
    case package::EntryNameVerdict::kAccepted:
      if (HoldsCharacterWindowsRefuses(name, length)) {
        return "Windows allows none of < > \" | ? * in a name: the file would not be created";
      }
      return "";
    case package::EntryNameVerdict::kParentComponent:
      return "a \"..\" level would lead out of the extraction directory";
    case package::EntryNameVerdict::kColon:
      return "a ':' would name a drive or a stream";
    case package::EntryNameVerdict::kControlCharacter:
      return "the name holds a control character";
    case package::EntryNameVerdict::kTrailingDotOrBlank:
      return "a level ends in a dot or a blank, which Windows strips";
    case package::EntryNameVerdict::kDeviceName:
      return "a level is a reserved device name";
    case package::EntryNameVerdict::kTooLong: {
      char reason[160];
      std::snprintf(reason, sizeof reason,
                    "the path would be longer than %u characters under an extraction "
                    "directory of %u",
                    static_cast<unsigned>(package::kMaxDestinationUnits),
                    static_cast<unsigned>(prefix_units - 1));
      return reason;
    }
  }
  return "the launcher refuses the name";
}

std::string FoldedName(const std::uint8_t* name, std::size_t length) {
  const std::u16string text = LauncherText(name, length);
  std::u16string folded;
  std::u16string level;
  auto end_level = [&]() {
    if (!level.empty() && level != u".") {
      if (!folded.empty()) folded += u'/';
      folded += level;
    }
    level.clear();
  };
  for (char16_t c : text) {
    if (c == u'/' || c == u'\\') {
      end_level();
    } else {
      level += platform::host::FoldedAsWindows(c);
    }
  }
  end_level();
  return ToUtf8(folded);
}

bool IsInstallerModule(const std::uint8_t* name, std::size_t length) {
  const std::string module = ToUtf8(package::kInstallerModuleName);
  return FoldedName(name, length) ==
         FoldedName(reinterpret_cast<const std::uint8_t*>(module.data()), module.size());
}

std::string Printable(const std::uint8_t* bytes, std::size_t length) {
  std::string out;
  for (std::size_t i = 0; i < length;) {
    const std::size_t n = Utf8SequenceLength(bytes, length, i);
    if (n == 0 || bytes[i] < 0x20 || bytes[i] == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", bytes[i]);
      out += escaped;
      ++i;
    } else {
      out.append(reinterpret_cast<const char*>(bytes + i), n);
      i += n;
    }
  }
  return out;
}

std::u16string ToUtf16(const std::string& text) {
  return LauncherText(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::string ToUtf8(const std::u16string& text) {
  return platform::host::Utf16ToUtf8(text.data(), text.size());
}

namespace {

std::uint32_t NameHash(const std::string& folded) {
  return static_cast<std::uint32_t>(std::hash<std::string>{}(folded));
}

}  // namespace

WindowsFileNames::WindowsFileNames(NameOf name_of)
    : name_of_(std::move(name_of)), slots_(1024) {}

std::size_t WindowsFileNames::Find(const std::string& folded, std::uint32_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.entry == kEmpty) return at;
    if (slot.hash == hash) {
      const std::string other = name_of_(slot.entry);
      if (FoldedName(reinterpret_cast<const std::uint8_t*>(other.data()), other.size()) == folded) {
        return at;
      }
    }
  }
}

void WindowsFileNames::Grow() {
  std::vector<Slot> old(slots_.size() * 2);
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.entry == kEmpty) continue;
    std::size_t at = slot.hash & mask;
    while (slots_[at].entry != kEmpty) at = (at + 1) & mask;
    slots_[at] = slot;
  }
}

std::size_t WindowsFileNames::Add(std::size_t index, const std::uint8_t* name,
                                  std::size_t length) {
  const std::string folded = FoldedName(name, length);
  const std::uint32_t hash = NameHash(folded);
  Slot& slot = slots_[Find(folded, hash)];
  if (slot.entry != kEmpty) {
    const std::size_t earlier = slot.entry;
    slot.entry = static_cast<std::uint32_t>(index);
    return earlier;
  }
  slot = Slot{hash, static_cast<std::uint32_t>(index)};
  first_added_.push_back(static_cast<std::uint32_t>(index));
  // At most three quarters full, so that a search meets an empty slot soon.
  if (++used_ * 4 >= slots_.size() * 3) Grow();
  return kNone;
}

std::vector<std::size_t> WindowsFileNames::FilesInPath(const std::uint8_t* name,
                                                       std::size_t length) const {
  std::vector<std::size_t> files;
  const std::string folded = FoldedName(name, length);
  for (std::size_t slash = folded.find('/'); slash != std::string::npos;
       slash = folded.find('/', slash + 1)) {
    const std::string level = folded.substr(0, slash);
    const Slot& slot = slots_[Find(level, NameHash(level))];
    if (slot.entry != kEmpty) files.push_back(slot.entry);
  }
  return files;
}

std::vector<WindowsFileNames::DirectoryClash> WindowsFileNames::DirectoryClashes() const {
  std::vector<DirectoryClash> clashes;
  for (const std::uint32_t index : first_added_) {
    const std::string name = name_of_(index);
    for (const std::size_t file :
         FilesInPath(reinterpret_cast<const std::uint8_t*>(name.data()), name.size())) {
      clashes.push_back(DirectoryClash{index, file});
    }
  }
  return clashes;
}

}  // namespace kzsetup
