// The process entry point. The command-line tail is derived here from the
// whole command line by the launcher's own rule rather than taken from the
// start-up code's argument: mingw-w64 10's start-up code was seen under wine
// to hand wWinMain the same tail, but the rule then stays the same whatever
// C runtime the launcher is linked with.
#include <windows.h>

#include "launcher/run_launcher.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR, int show) {
  const char16_t* tail =
      launcher::CommandLineTail(reinterpret_cast<const char16_t*>(::GetCommandLineW()));
  return launcher::RunLauncher(instance, previous, tail, show);
}
