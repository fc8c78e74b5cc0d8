// The length of a path as the launcher's fixed buffers hold it: MAX_PATH.
// Every other path limit of the launcher and the core is derived from it.
#ifndef KZ_PLATFORM_PATH_LIMITS_H
#define KZ_PLATFORM_PATH_LIMITS_H

#include <cstdint>

namespace platform {

// MAX_PATH: at most 259 characters and the terminator (the win32 backend
// checks it against the system headers).
inline constexpr std::uint32_t kMaxPathUnits = 260;

}  // namespace platform

#endif
