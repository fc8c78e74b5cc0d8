#include "platform/host/path_syntax.h"

#include "platform/win32/host_nt.h"

namespace platform::host {

const char kNativeSeparator = '\\';

bool IsPathSeparator(char c) { return win32::IsSeparator(static_cast<wchar_t>(static_cast<unsigned char>(c))); }

bool IsRootedPath(const std::string& path) {
  if (!path.empty() && IsPathSeparator(path.front())) return true;
  const bool letter = path.size() >= 2 && ((path[0] >= 'A' && path[0] <= 'Z') ||
                                           (path[0] >= 'a' && path[0] <= 'z'));
  return letter && path[1] == ':';
}

}  // namespace platform::host
