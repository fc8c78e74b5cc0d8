#include "package/entry_name.h"

#include "platform/environment.h"

namespace package {

namespace {

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

char16_t ToUpperAscii(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

bool EqualsIgnoringAsciiCase(const char16_t* text, std::uint32_t length, const char* word) {
  std::uint32_t i = 0;
  for (; i < length && word[i] != '\0'; ++i) {
    if (ToUpperAscii(text[i]) != static_cast<char16_t>(word[i])) return false;
  }
  return i == length && word[i] == '\0';
}

// Device names, whatever extension follows and with blanks before the
// extension: CON, PRN, AUX, NUL; COM and LPT with a digit, the superscript
// digits one to three included, which the system counts as digits; the
// console's CONIN$ and CONOUT$, which CreateFile opens as the console; and
// the DOS clock device CLOCK$. Windows reserves COM0 and LPT0 too; wine
// writes COM0, LPT0 and CLOCK$ as files and takes CONIN$ and CONOUT$ for
// the console, so the walk refuses them all alike: no entry reaches a
// device, or becomes a file that another system takes for one.
bool IsDeviceName(const char16_t* component, std::uint32_t length) {
  std::uint32_t base = 0;
  while (base < length && component[base] != u'.') ++base;
  while (base > 0 && component[base - 1] == u' ') --base;
  if (base == 3) {
    return EqualsIgnoringAsciiCase(component, 3, "CON") || EqualsIgnoringAsciiCase(component, 3, "PRN") ||
           EqualsIgnoringAsciiCase(component, 3, "AUX") || EqualsIgnoringAsciiCase(component, 3, "NUL");
  }
  if (base == 4 &&
      (EqualsIgnoringAsciiCase(component, 3, "COM") || EqualsIgnoringAsciiCase(component, 3, "LPT"))) {
    const char16_t digit = component[3];
    return (digit >= u'0' && digit <= u'9') || digit == u'\u00B9' || digit == u'\u00B2' ||
           digit == u'\u00B3';
  }
  if (base == 6) {
    return EqualsIgnoringAsciiCase(component, 6, "CONIN$") || EqualsIgnoringAsciiCase(component, 6, "CLOCK$");
  }
  return base == 7 && EqualsIgnoringAsciiCase(component, 7, "CONOUT$");
}

EntryNameVerdict CheckComponent(const char16_t* component, std::uint32_t length) {
  if (length == 0) return EntryNameVerdict::kAccepted;
  if (length == 1 && component[0] == u'.') return EntryNameVerdict::kAccepted;
  if (length == 2 && component[0] == u'.' && component[1] == u'.') {
    return EntryNameVerdict::kParentComponent;
  }
  const char16_t last = component[length - 1];
  if (last == u'.' || last == u' ') return EntryNameVerdict::kTrailingDotOrBlank;
  if (IsDeviceName(component, length)) return EntryNameVerdict::kDeviceName;
  return EntryNameVerdict::kAccepted;
}

}  // namespace

EntryNameVerdict CheckEntryName(const char16_t* name, std::uint32_t prefix_units) {
  std::uint32_t length = 0;
  for (; name[length] != u'\0'; ++length) {
    if (name[length] == u':') return EntryNameVerdict::kColon;
    if (name[length] < 32) return EntryNameVerdict::kControlCharacter;
  }
  std::uint32_t start = 0;
  for (std::uint32_t i = 0; i <= length; ++i) {
    if (i == length || IsSeparator(name[i])) {
      const EntryNameVerdict verdict = CheckComponent(name + start, i - start);
      if (verdict != EntryNameVerdict::kAccepted) return verdict;
      start = i + 1;
    }
  }
  if (prefix_units > kMaxDestinationUnits || length > kMaxDestinationUnits - prefix_units) {
    return EntryNameVerdict::kTooLong;
  }
  return EntryNameVerdict::kAccepted;
}

bool Utf8ToWide(const std::uint8_t* name, std::uint32_t name_length_bytes, fsutil::WideString* wide) {
  wide->clear();
  const char* bytes = reinterpret_cast<const char*>(name);
  const std::uint32_t units = platform::Utf8ToUtf16(bytes, name_length_bytes, nullptr, 0);
  if (units == 0) return true;
  if (!wide->Resize(units)) return false;
  if (platform::Utf8ToUtf16(bytes, name_length_bytes, wide->data(), units) != units) wide->clear();
  return true;
}

bool NormalizeEntryPath(const char16_t* name, char16_t* relative, std::uint32_t capacity_units) {
  if (capacity_units == 0) return false;
  std::uint32_t n = 0;
  for (const char16_t* p = name; *p != u'\0';) {
    const char16_t* level = p;
    while (*p != u'\0' && !IsSeparator(*p)) ++p;
    const std::uint32_t length = static_cast<std::uint32_t>(p - level);
    if (*p != u'\0') ++p;
    if (length == 0 || (length == 1 && level[0] == u'.')) continue;
    if (n + (n > 0 ? 1 : 0) + length >= capacity_units) {
      relative[n] = u'\0';
      return false;
    }
    if (n > 0) relative[n++] = u'\\';
    for (std::uint32_t i = 0; i < length; ++i) relative[n++] = level[i];
  }
  relative[n] = u'\0';
  return true;
}

// Keeps one or two leading backslashes (a root or the start of a UNC path)
// and the backslash after a drive's colon, so that "C:\x" becomes "C:\",
// "\x" becomes "\" and a bare name becomes "".
void RemoveFileSpec(char16_t* path) {
  if (path == nullptr) return;
  char16_t* p = path;
  char16_t* cut = path;
  if (*p == u'\\') cut = ++p;
  if (*p == u'\\') cut = ++p;
  for (; *p != u'\0'; ++p) {
    if (*p == u'\\') {
      cut = p;
    } else if (*p == u':') {
      // The backslash right after a drive's colon is the root: skip it.
      if (p[1] == u'\\') ++p;
      cut = p + 1;
    }
  }
  *cut = u'\0';
}

}  // namespace package
