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

// user32.dll, loaded from the system directory on the first call and kept
// loaded for the rest of the process; null when it cannot be had. Its
// functions are looked up with LookUpFunction (look_up_function.h).
HMODULE User32();

}  // namespace win32
}  // namespace platform

#endif
