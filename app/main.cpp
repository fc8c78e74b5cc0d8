// The launcher's process entry point: the application on top of the
// platform layer, and with platform/ the one place that includes
// <windows.h>.
//
// The image is linked without the C runtime's start-up code
// (cmake/launcher-exe.cmake): the system calls LauncherStart, which calls
// wWinMain and ends the process with its result. Nothing of the launcher
// needs what that code does: it has no static constructors or destructors
// and registers nothing with atexit (the image has no constructor list and
// imports no atexit or _onexit: tests/pe), it has no thread-local data and
// no TLS callbacks (the image has no TLS directory), it takes its memory
// from the process heap (HeapAlloc) and the few C library functions it
// calls from msvcrt.dll, which initialises itself when it is loaded, and it
// reads neither argv nor the C runtime's command line.
//
// The command-line tail is derived from the whole command line by the
// launcher's own rule (launcher::CommandLineTail), the rule that mingw-w64's
// start-up code was seen under wine to follow for wWinMain's tail as well;
// the e2e tests check the tail the module receives, quoted program names
// included. The previous instance and the show command are not used.
#include <windows.h>

#include "launcher/run_launcher.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR command_tail, int) {
  // The exit code is a DWORD; ExitProcess takes the int back unchanged.
  return static_cast<int>(launcher::RunLauncher(instance, reinterpret_cast<const char16_t*>(command_tail)));
}

// The image's entry point. The system does not promise the 16-byte stack
// alignment that the compiler assumes, so it is made here.
extern "C" __attribute__((force_align_arg_pointer, noreturn)) void LauncherStart() {
  const char16_t* tail =
      launcher::CommandLineTail(reinterpret_cast<const char16_t*>(::GetCommandLineW()));
  const int result = wWinMain(::GetModuleHandleW(nullptr), nullptr,
                              const_cast<PWSTR>(reinterpret_cast<const wchar_t*>(tail)), SW_SHOWDEFAULT);
  ::ExitProcess(static_cast<UINT>(result));
}
