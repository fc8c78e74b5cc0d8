// The unit fold of platform/host/text.h by glibc's C.UTF-8 locale, which
// every glibc system holds (/usr/lib/locale/C.utf8, from libc-bin).
#include <locale.h>
#include <wctype.h>

#include "platform/host/text.h"

namespace platform::host {

namespace {

// Made once and kept for the life of the process; null when the system has
// no C.UTF-8 locale, and then only ASCII letters fold.
locale_t Utf8Locale() {
  static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

}  // namespace

char16_t FoldedAsWindows(char16_t unit) {
  if (unit >= 0xD800 && unit <= 0xDFFF) return unit;
  const locale_t locale = Utf8Locale();
  if (locale == static_cast<locale_t>(nullptr)) {
    return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - 32) : unit;
  }
  const wint_t upper = ::towupper_l(static_cast<wint_t>(unit), locale);
  // Unicode's capital of a letter that shares it with another small letter
  // is not Windows' (text.h): only a mapping that leads back is taken.
  if (upper > 0xFFFF || ::towlower_l(upper, locale) != static_cast<wint_t>(unit)) return unit;
  return static_cast<char16_t>(upper);
}

}  // namespace platform::host
