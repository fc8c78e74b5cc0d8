// The process entry point. mingw's start-up code hands wWinMain a tail that
// skips the program name by its own rule (a quote only at the very start),
// so the tail is derived here from the whole command line instead.
#include <windows.h>

#include "launcher/run_launcher.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR, int show) {
  const char16_t* tail =
      launcher::CommandLineTail(reinterpret_cast<const char16_t*>(::GetCommandLineW()));
  return launcher::RunLauncher(instance, previous, tail, show);
}
