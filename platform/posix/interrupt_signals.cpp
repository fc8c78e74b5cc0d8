#include "platform/posix/interrupt_signals.h"

namespace platform::posix {

namespace {

struct StartDispositions {
  bool ignored[kInterruptSignalCount] = {};
  struct sigaction file_size {};
  bool file_size_taken = false;
  StartDispositions() {
    for (std::size_t i = 0; i < kInterruptSignalCount; ++i) {
      struct sigaction action {};
      ignored[i] = ::sigaction(kInterruptSignals[i], nullptr, &action) == 0 &&
                   (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    file_size_taken = ::sigaction(SIGXFSZ, &ignore, &file_size) == 0;
  }
};

// Read during static initialisation, before main and before any handler of
// the tool's is installed.
const StartDispositions at_start;

}  // namespace

bool IgnoredAtStart(int signal_number) {
  for (std::size_t i = 0; i < kInterruptSignalCount; ++i) {
    if (kInterruptSignals[i] == signal_number) return at_start.ignored[i];
  }
  return false;
}

void RestoreFileSizeSignal() {
  if (at_start.file_size_taken) ::sigaction(SIGXFSZ, &at_start.file_size, nullptr);
}

void InstallInterruptHandler(void (*handler)(int), InterruptHandlers* saved) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  for (const int s : kInterruptSignals) sigaddset(&action.sa_mask, s);
  for (std::size_t i = 0; i < kInterruptSignalCount; ++i) {
    saved->installed[i] = !at_start.ignored[i] &&
                          ::sigaction(kInterruptSignals[i], &action, &saved->previous[i]) == 0;
  }
}

void RestoreInterruptHandlers(InterruptHandlers* saved) {
  for (std::size_t i = 0; i < kInterruptSignalCount; ++i) {
    if (saved->installed[i]) ::sigaction(kInterruptSignals[i], &saved->previous[i], nullptr);
    saved->installed[i] = false;
  }
}

void HandOnInterrupt(int signal_number, const InterruptHandlers& saved) {
  for (std::size_t i = 0; i < kInterruptSignalCount; ++i) {
    if (kInterruptSignals[i] != signal_number) continue;
    // Never back to ignoring it: a caught signal ends the process.
    const struct sigaction& previous = saved.previous[i];
    const bool ignoring = (previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler == SIG_IGN;
    if (saved.installed[i] && !ignoring) {
      ::sigaction(signal_number, &previous, nullptr);
    } else {
      ::signal(signal_number, SIG_DFL);
    }
  }
}

}  // namespace platform::posix
