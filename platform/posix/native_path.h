// Path text at the posix boundary: the core's UTF-16 paths, with backslashes
// or slashes, become UTF-8 paths with slashes.
#ifndef KZ_PLATFORM_POSIX_NATIVE_PATH_H
#define KZ_PLATFORM_POSIX_NATIVE_PATH_H

#include <cstddef>
#include <string>

namespace platform::posix {

// Converts a terminated UTF-16 path as host::Utf16ToUtf8 (platform/host/text.h) does; every backslash
// becomes a slash. Returns false for a null path.
bool ToNativePath(const char16_t* path, std::string* out);

// The reverse, for names the system hands back: UTF-8 to UTF-16, malformed
// bytes as U+FFFD. Slashes stay as they are.
std::u16string FromNativeName(const std::string& name);

}  // namespace platform::posix

#endif
