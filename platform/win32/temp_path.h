// Where the win32 backend's temporary path comes from (environment.cpp).
#ifndef KZ_PLATFORM_WIN32_TEMP_PATH_H
#define KZ_PLATFORM_WIN32_TEMP_PATH_H

#include <cstdint>

namespace platform {
namespace win32 {

// GetTempPath2W when kernel_module exports it, else GetTempPathW, with the
// results that platform::GetTempPath documents. For SYSTEM, GetTempPath2W
// gives the system's private temporary directory (C:\Windows\SystemTemp)
// instead of C:\Windows\Temp, in which every user may create directories;
// for every other account it gives what GetTempPathW gives. It is looked
// up at run time since only Windows 11 and the updated Windows 10 and
// Server 2022 have it. platform::GetTempPath passes kernel32; the checks
// under wine pass modules of their own.
std::uint32_t GetTempPathFrom(void* kernel_module, char16_t* buffer, std::uint32_t capacity_units);

}  // namespace win32
}  // namespace platform

#endif
