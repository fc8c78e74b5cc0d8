#include "package/scratch.h"

#include "platform/path_limits.h"

namespace package {

namespace {

char16_t* PutHex(char16_t* out, std::uint32_t value, int digits, bool upper_case) {
  const char* alphabet = upper_case ? "0123456789ABCDEF" : "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    *out++ = static_cast<char16_t>(alphabet[(value >> shift) & 0xF]);
  }
  return out;
}

}  // namespace

void FormatGuid(const platform::Guid& guid, char16_t* text) {
  char16_t* p = text;
  *p++ = u'{';
  p = PutHex(p, guid.data1, 8, true);
  *p++ = u'-';
  p = PutHex(p, guid.data2, 4, true);
  *p++ = u'-';
  p = PutHex(p, guid.data3, 4, false);
  *p++ = u'-';
  p = PutHex(p, guid.data4[0], 2, true);
  p = PutHex(p, guid.data4[1], 2, true);
  *p++ = u'-';
  for (int k = 2; k < 8; ++k) p = PutHex(p, guid.data4[k], 2, true);
  *p++ = u'}';
  *p = u'\0';
}

bool MakeScratchFilePath(char16_t* path) {
  if (path == nullptr) return false;
  platform::Guid guid;
  if (!platform::CreateGuid(&guid)) return false;
  char16_t name[kGuidTextUnits] = {};
  FormatGuid(guid, name);

  char16_t directory[platform::kMaxPathUnits] = {};
  std::uint32_t directory_units = platform::GetTempPath(directory, platform::kMaxPathUnits);
  if (directory_units >= platform::kMaxPathUnits) directory_units = 0;

  // Join as the shell does: one backslash between the two unless the
  // directory already ends in a separator.
  const bool needs_separator = directory_units != 0 && directory[directory_units - 1] != u'\\' &&
                               directory[directory_units - 1] != u'/';
  const std::uint32_t total = directory_units + (needs_separator ? 1 : 0) + 38;
  if (total >= platform::kMaxPathUnits) {
    path[0] = u'\0';
    return true;
  }
  std::uint32_t n = 0;
  for (std::uint32_t i = 0; i < directory_units; ++i) path[n++] = directory[i];
  if (needs_separator) path[n++] = u'\\';
  for (std::uint32_t i = 0; name[i] != u'\0'; ++i) path[n++] = name[i];
  path[n] = u'\0';
  return true;
}

}  // namespace package
