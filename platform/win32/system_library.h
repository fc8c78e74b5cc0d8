// Functions of a system DLL that only a rare path of the launcher needs
// (user32 for the notice), loaded on that path rather than imported: every
// imported DLL is loaded at start, and user32 brings gdi32, win32u and imm32
// with it. The DLL is loaded by its full path in the system directory, so
// the DLL search order plays no part; its own imports are
// looked for as the module search allows (module.h).
#ifndef KZ_PLATFORM_WIN32_SYSTEM_LIBRARY_H
#define KZ_PLATFORM_WIN32_SYSTEM_LIBRARY_H

#include <windows.h>

namespace platform {
namespace win32 {

// The LoadLibraryExW flags for a system DLL loaded by full path, as the
// process's module search (RestrictModuleSearch, module.h) has it.
DWORD SystemLibraryLoadFlags();

// The address of name in user32.dll, loaded from the system directory on
// the first call and kept loaded for the rest of the process; null when the
// DLL or the function cannot be had.
FARPROC User32Function(const char* name);

// As User32Function, as a pointer to the function's type.
template <typename Function>
Function User32(const char* name) {
  // Through the generic function pointer type, which may be cast to any
  // other function pointer type.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(User32Function(name)));
}

}  // namespace win32
}  // namespace platform

#endif
