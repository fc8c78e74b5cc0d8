#include "platform/host/text.h"

#include <limits>

#include "platform/environment.h"

namespace platform::host {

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

bool FoldedAsWindows(const std::string& text, std::string* folded) {
  folded->clear();
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) return false;
  const auto bytes = static_cast<std::uint32_t>(text.size());
  std::u16string units(platform::Utf8ToUtf16(text.data(), bytes, nullptr, 0), u'\0');
  if (platform::Utf8ToUtf16(text.data(), bytes, units.data(), static_cast<std::uint32_t>(units.size())) !=
      units.size()) {
    return false;
  }
  // Malformed bytes came back as U+FFFD: the text is not the one given.
  if (Utf16ToUtf8(units.data(), units.size()) != text) return false;
  for (char16_t& unit : units) unit = FoldedAsWindows(unit);
  *folded = Utf16ToUtf8(units.data(), units.size());
  return true;
}

}  // namespace platform::host
