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

bool ToNativePath(const char16_t* path, std::string* out) {
  out->clear();
  if (path == nullptr) return false;
  for (const char16_t* p = path; *p != u'\0'; ++p) {
    char32_t cp = *p;
    if (cp == u'\\') {
      cp = u'/';
    } else if (cp >= 0xD800 && cp <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (p[1] - 0xDC00);
      ++p;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    AppendUtf8(cp, out);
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
