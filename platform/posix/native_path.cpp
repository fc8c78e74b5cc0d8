#include "platform/posix/native_path.h"

#include "platform/environment.h"
#include "platform/host/text.h"

namespace platform::posix {

bool ToNativePath(const char16_t* path, std::string* out) {
  out->clear();
  if (path == nullptr) return false;
  std::size_t length = 0;
  while (path[length] != u'\0') ++length;
  *out = host::Utf16ToUtf8(path, length);
  // A backslash is one byte in UTF-8, never part of a longer sequence.
  for (char& c : *out) {
    if (c == '\\') c = '/';
  }
  return true;
}

std::u16string FromNativeName(const std::string& name) {
  std::u16string out;
  std::uint32_t units = platform::Utf8ToUtf16(name.data(), static_cast<std::uint32_t>(name.size()),
                                              nullptr, 0);
  out.resize(units);
  if (units != 0) {
    platform::Utf8ToUtf16(name.data(), static_cast<std::uint32_t>(name.size()), out.data(), units);
  }
  return out;
}

}  // namespace platform::posix
