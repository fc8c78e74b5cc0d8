#include "platform/host/path_syntax.h"

namespace platform::host {

const char kNativeSeparator = '/';

bool IsPathSeparator(char c) { return c == '/'; }

bool IsRootedPath(const std::string& path) { return !path.empty() && path.front() == '/'; }

}  // namespace platform::host
