#include "platform/host/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include "platform/posix/interrupt_signals.h"

namespace platform::host {

namespace {

volatile sig_atomic_t caught_signal = 0;  // the first one caught, 0 for none
posix::InterruptHandlers watch_previous;
bool watching = false;

void OnWatchedInterrupt(int signal_number) {
  if (caught_signal == 0) caught_signal = signal_number;
}

}  // namespace

InterruptWatch::InterruptWatch() {
  caught_signal = 0;
  posix::InstallInterruptHandler(OnWatchedInterrupt, &watch_previous);
  watching = true;
}

InterruptWatch::~InterruptWatch() { Finish(); }

bool InterruptWatch::Finish() {
  if (watching) {
    // Restored first: one that comes after the look below meets the
    // handler that was there before.
    posix::RestoreInterruptHandlers(&watch_previous);
    watching = false;
  }
  return caught_signal != 0;
}

bool InterruptWatch::Interrupted() { return caught_signal != 0; }

void InterruptWatch::EndInterrupted(const std::string& message) {
  const int signal_number = caught_signal != 0 ? caught_signal : SIGINT;
  if (!message.empty()) {
    const ssize_t ignored = ::write(2, message.data(), message.size());
    (void)ignored;
  }
  posix::HandOnInterrupt(signal_number, watch_previous);
  sigset_t unblocked;
  sigemptyset(&unblocked);
  sigaddset(&unblocked, signal_number);
  ::pthread_sigmask(SIG_UNBLOCK, &unblocked, nullptr);
  ::raise(signal_number);
  // Handed on to a handler that returned: the status still says why.
  ::_exit(128 + signal_number);
}

}  // namespace platform::host
