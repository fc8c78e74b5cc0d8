// The file a module was loaded from: how the launcher finds its own file.
#ifndef KZ_PLATFORM_MODULE_PATH_H
#define KZ_PLATFORM_MODULE_PATH_H

#include <cstdint>

namespace platform {

// The module instance handle that the entry point receives (HINSTANCE).
using ModuleInstance = void*;

// Writes the full path of the file that holds the given module into buffer
// (capacity_units UTF-16 units, terminated). Returns the number of units
// written without the terminator, 0 on failure (a path that does not fit
// included). The posix backend, which has no module instances, names the
// running executable for a null instance.
std::uint32_t GetModuleFilePath(ModuleInstance instance, char16_t* buffer,
                                std::uint32_t capacity_units);

}  // namespace platform

#endif
