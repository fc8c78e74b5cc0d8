// The launcher's process entry point: the application on top of the
// platform layer, and with platform/ the one place that includes
// <windows.h>.
//
// The command-line tail is derived here from the whole command line by the
// launcher's own rule rather than taken from the start-up code's argument:
// mingw-w64 10's start-up code was seen under wine to hand wWinMain the same
// tail, but the rule then stays the same whatever C runtime the launcher is
// linked with. The previous instance and the show command are not used.
#include <windows.h>

#include "launcher/run_launcher.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  const char16_t* tail =
      launcher::CommandLineTail(reinterpret_cast<const char16_t*>(::GetCommandLineW()));
  // The exit code is a DWORD; ExitProcess takes the int back unchanged.
  return static_cast<int>(launcher::RunLauncher(instance, tail));
}
