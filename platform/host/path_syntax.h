// How the system spells the paths the host tool is given on its command
// line: which characters separate levels, and which paths start from a
// root rather than from the current directory. Paths are UTF-8 text.
#ifndef KZ_PLATFORM_HOST_PATH_SYNTAX_H
#define KZ_PLATFORM_HOST_PATH_SYNTAX_H

#include <string>

namespace platform::host {

// '/' on Linux; '/' and '\' on Windows.
bool IsPathSeparator(char c);

// The separator the system's own paths are written with: '/' on Linux,
// '\' on Windows (paths the tool makes for other programs use it).
extern const char kNativeSeparator;

// True for a path that does not start from the current directory: one that
// starts with a separator; on Windows also one that starts with a drive
// letter and a colon ("C:\dir", and "C:dir", which starts from that
// drive's own current directory).
bool IsRootedPath(const std::string& path);

}  // namespace platform::host

#endif
