// Functions of a loaded DLL looked up at run time: those that only some of
// the systems the programs run on have (they are null elsewhere, and the
// caller takes another way), and those of DLLs that are loaded late or have
// no import library (ntdll's Nt functions).
#ifndef KZ_PLATFORM_WIN32_LOOK_UP_FUNCTION_H
#define KZ_PLATFORM_WIN32_LOOK_UP_FUNCTION_H

#include <windows.h>

namespace platform {
namespace win32 {

// The address of the export name of module; null when module is null or has
// no such export. A null module never reaches GetProcAddress, which would
// search the executable's own exports instead. One call for every look-up,
// so that each caller's code is a plain call.
FARPROC LookUpAddress(HMODULE module, const char* name);

// LookUpAddress as a pointer to the function type Function (for instance
// DWORD(WINAPI*)(DWORD, LPWSTR)). The caller names the type; nothing checks
// that the export has it.
template <typename Function>
Function LookUpFunction(HMODULE module, const char* name) {
  // Through the generic function pointer type, which may be cast to any
  // other function pointer type.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(LookUpAddress(module, name)));
}

}  // namespace win32
}  // namespace platform

#endif
