#include "platform/environment.h"

#include <time.h>

#include <cstdlib>
#include <string>

#include "platform/posix/native_path.h"

namespace platform {

// $TMPDIR when set and absolute, else /tmp; always ending in a slash.
std::uint32_t GetTempPath(char16_t* buffer, std::uint32_t capacity_units) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
  if (dir.back() != '/') dir.push_back('/');
  std::u16string wide = posix::FromNativeName(dir);
  if (wide.empty()) return 0;
  auto length = static_cast<std::uint32_t>(wide.size());
  if (length + 1 > capacity_units) return length + 1;
  for (std::uint32_t i = 0; i < length; ++i) buffer[i] = wide[i];
  buffer[length] = u'\0';
  return length;
}

std::uint32_t GetTickCount() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  auto ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms);
}

}  // namespace platform
