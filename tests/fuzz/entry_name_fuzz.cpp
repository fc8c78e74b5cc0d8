// The entry-name check over arbitrary Name bytes.
//
// Input layout: byte 0 is the length of the directory prefix (the
// extraction directory and one separator) in units; the rest are the Name
// bytes, converted and cut at their first NUL as the walk does.
//
// Property: a name that the check accepts, appended to a directory prefix
// of that length and with its slashes turned into backslashes, gives a path
// of at most 259 units whose part after the prefix has no ".." component,
// no ':', no unit below 32, no component other than "." that ends in a dot
// or a space (the system strips those, so "..." or ".. " would climb out
// too), and no component whose base name (before its first dot, trailing
// blanks removed) is CON, PRN, AUX, NUL, COM1 to COM9 or LPT1 to LPT9 (also
// with the superscript digits, which the system counts as digits), in any
// case of ASCII letters.
// The other way round, a name that breaks none of these rules, and whose
// components begin with none of the device words at all, is accepted: the
// check refuses nothing else.
// For an accepted name, the parent directory that the walk creates (the
// destination path less its last component, by RemoveFileSpec) is a prefix
// of the destination path that still holds the whole extraction directory;
// and the relative path the walk hands its write target
// (NormalizeEntryPath) fits after the prefix and is the name's levels, less
// the empty and "." ones, each joined to the next by one backslash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fsutil/wide_string.h"
#include "package/entry_name.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

char16_t Upper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

std::u16string UpperAscii(const std::u16string& s) {
  std::u16string out;
  for (char16_t c : s) out.push_back(Upper(c));
  return out;
}

bool IsDeviceBase(const std::u16string& component) {
  std::u16string base = component.substr(0, component.find(u'.'));
  while (!base.empty() && base.back() == u' ') base.pop_back();
  base = UpperAscii(base);
  if (base == u"CON" || base == u"PRN" || base == u"AUX" || base == u"NUL") return true;
  if (base.size() == 4 && (base.compare(0, 3, u"COM") == 0 || base.compare(0, 3, u"LPT") == 0)) {
    const char16_t d = base[3];
    return (d >= u'1' && d <= u'9') || d == u'\u00B9' || d == u'\u00B2' || d == u'\u00B3';
  }
  return false;
}

bool BeginsWithDeviceWord(const std::u16string& component) {
  const std::u16string head = UpperAscii(component.substr(0, 3));
  return head == u"CON" || head == u"PRN" || head == u"AUX" || head == u"NUL" || head == u"COM" ||
         head == u"LPT";
}

std::vector<std::u16string> Components(const std::u16string& path) {
  std::vector<std::u16string> parts(1);
  for (char16_t c : path) {
    if (c == u'\\') {
      parts.emplace_back();
    } else {
      parts.back().push_back(c);
    }
  }
  return parts;
}

// True when the name, behind the prefix, is safe and fits by the rules above.
bool SafeByTheRules(const std::u16string& prefix, const std::u16string& name,
                    bool* device_word_seen) {
  std::u16string path = prefix + name;
  for (char16_t& c : path) {
    if (c == u'/') c = u'\\';
  }
  bool safe = path.size() <= 259;
  const std::u16string tail = path.substr(prefix.size());
  for (char16_t c : tail) {
    if (c == u':' || c < 32) safe = false;
  }
  *device_word_seen = false;
  for (const std::u16string& part : Components(tail)) {
    if (part == u"..") safe = false;
    if (part != u"." && !part.empty() && (part.back() == u'.' || part.back() == u' ')) safe = false;
    if (IsDeviceBase(part)) safe = false;
    if (BeginsWithDeviceWord(part)) *device_word_seen = true;
  }
  return safe;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 1 + 0xFFFF) return 0;
  const std::uint32_t prefix_units = data[0] < 4 ? 4 : data[0];

  fsutil::WideString wide;
  KZ_FUZZ_CHECK(package::Utf8ToWide(data + 1, static_cast<std::uint32_t>(size - 1), &wide));
  const std::u16string name(wide.c_str());  // cut at the first NUL unit, as the walk does

  // An extraction directory of the chosen length: "D:\" and letters, then
  // the separator of the prefix.
  std::u16string prefix = u"D:\\";
  while (prefix.size() < prefix_units - 1) prefix.push_back(u'x');
  prefix.push_back(u'\\');

  const bool accepted =
      package::CheckEntryName(name.c_str(), prefix_units) == package::EntryNameVerdict::kAccepted;
  bool device_word_seen = false;
  const bool safe = SafeByTheRules(prefix, name, &device_word_seen);
  if (accepted) KZ_FUZZ_CHECK(safe);
  if (safe && !device_word_seen) KZ_FUZZ_CHECK(accepted);

  if (accepted) {
    std::u16string destination = prefix + name;
    for (char16_t& c : destination) {
      if (c == u'/') c = u'\\';
    }
    std::u16string parent = destination;
    package::RemoveFileSpec(&parent[0]);
    parent.resize(std::u16string(parent.c_str()).size());
    const std::u16string directory = prefix.substr(0, prefix.size() - 1);
    KZ_FUZZ_CHECK(destination.compare(0, parent.size(), parent) == 0);
    KZ_FUZZ_CHECK(parent.compare(0, directory.size(), directory) == 0);

    char16_t relative[platform::kMaxPathUnits];
    KZ_FUZZ_CHECK(package::NormalizeEntryPath(name.c_str(), relative, platform::kMaxPathUnits));
    std::u16string levels;
    std::u16string level;
    for (std::size_t i = 0; i <= name.size(); ++i) {
      if (i < name.size() && name[i] != u'/' && name[i] != u'\\') {
        level.push_back(name[i]);
        continue;
      }
      if (!level.empty() && level != u".") levels += (levels.empty() ? u"" : u"\\") + level;
      level.clear();
    }
    KZ_FUZZ_CHECK(levels == relative);
    KZ_FUZZ_CHECK(prefix_units + levels.size() <= package::kMaxDestinationUnits);
  }
  return 0;
}
