// SIGINT, SIGTERM and SIGHUP, on which the host tool's writing commands
// remove what they have not finished and end (files.h, staging.h,
// interrupt.h): the one place where their handlers are installed.
//
// A signal that was ignored when the process started stays ignored, as
// POSIX tools leave it: a command started in the background of a script
// (`cmd &`) or under nohup is meant to outlive that signal, so no handler
// is installed for it, and the commands the tool runs (exec keeps an
// ignored signal ignored) ignore it too. The dispositions are read once,
// before main.
#ifndef KZ_PLATFORM_POSIX_INTERRUPT_SIGNALS_H
#define KZ_PLATFORM_POSIX_INTERRUPT_SIGNALS_H

#include <signal.h>

#include <cstddef>

namespace platform::posix {

inline constexpr std::size_t kInterruptSignalCount = 3;
inline constexpr int kInterruptSignals[kInterruptSignalCount] = {SIGINT, SIGTERM, SIGHUP};

// True when the signal was ignored (SIG_IGN) when the process started.
bool IgnoredAtStart(int signal_number);

// SIGXFSZ is ignored from before main: a write past the file size limit
// (ulimit -f) then fails with EFBIG, which the tool reports, and what it
// was writing is removed, where the signal's default action would end the
// process and leave the file. RestoreFileSizeSignal puts back the
// disposition the process started with, for a command the tool runs (in
// its child, before exec; async-signal-safe).
void RestoreFileSizeSignal();

// What InstallInterruptHandler replaced, for RestoreInterruptHandlers.
struct InterruptHandlers {
  struct sigaction previous[kInterruptSignalCount];
  bool installed[kInterruptSignalCount] = {};
};

// Installs handler (sa_handler) for each of the three signals that was not
// ignored at start, with all three blocked while it runs; *saved takes what
// it replaced. Restore puts that back, for the signals it was installed for.
void InstallInterruptHandler(void (*handler)(int), InterruptHandlers* saved);
void RestoreInterruptHandlers(InterruptHandlers* saved);

// For a handler: puts back what saved replaced for signal_number, so that
// raising the signal again hands it on (to the default action, which ends
// the process by it, or to the handler installed before; never to ignoring
// it). Async-signal-safe.
void HandOnInterrupt(int signal_number, const InterruptHandlers& saved);

}  // namespace platform::posix

#endif
