// Text at the host tool's boundary with the system: the core's UTF-16 names
// and paths as UTF-8, for Linux paths, for messages and for the console.
#ifndef KZ_PLATFORM_HOST_TEXT_H
#define KZ_PLATFORM_HOST_TEXT_H

#include <cstddef>
#include <string>

namespace platform::host {

// UTF-16 text of the given length to UTF-8, NUL units included; an unpaired
// surrogate becomes U+FFFD.
std::string Utf16ToUtf8(const char16_t* text, std::size_t length_units);

}  // namespace platform::host

#endif
