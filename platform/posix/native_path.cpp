#include "platform/posix/native_path.h"

#include "platform/environment.h"

namespace platform::posix {

namespace {

void AppendUtf8(char32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string Utf16ToUtf8(const char16_t* text, std::size_t length_units) {
  std::string out;
  for (std::size_t i = 0; i < length_units; ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < length_units && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    AppendUtf8(cp, &out);
  }
  return out;
}

bool ToNativePath(const char16_t* path, std::string* out) {
  out->clear();
  if (path == nullptr) return false;
  std::size_t length = 0;
  while (path[length] != u'\0') ++length;
  *out = Utf16ToUtf8(path, length);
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
