// Interrupts of a command that writes many files and stops at a point of
// its own choosing (extract): SIGINT, SIGTERM and SIGHUP on Linux; Ctrl-C,
// Ctrl-Break and the console's closing on Windows.
//
// While an InterruptWatch is on, a caught interrupt is taken down instead
// of ending the process at once: Interrupted() turns true, and the command
// writes nothing more. Finish turns the watch off (an interrupt after it
// ends the process as it would unwatched) and says whether one came, none
// lost in between; the command then removes what it wrote and calls
// EndInterrupted. An
// interrupt that was ignored when the tool started stays ignored
// (platform/posix/interrupt_signals.h; on Windows the system keeps a
// Ctrl-C that the process was started to ignore from every handler).
//
// On Windows the console handler's thread waits for EndInterrupted, at most
// kInterruptGraceMs, then ends the process itself.
#ifndef KZ_PLATFORM_HOST_INTERRUPT_H
#define KZ_PLATFORM_HOST_INTERRUPT_H

#include <string>

namespace platform::host {

inline constexpr unsigned kInterruptGraceMs = 60000;

class InterruptWatch {
 public:
  InterruptWatch();
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // True once a caught interrupt has come while the watch is on.
  static bool Interrupted();

  // Turns the watch off (the destructor does too); true when an interrupt
  // came while it was on.
  bool Finish();

  // Writes message on stderr and ends the process as the interrupt ends it
  // unwatched: by the same signal on Linux, so that the caller's status
  // says so; with STATUS_CONTROL_C_EXIT on Windows.
  [[noreturn]] static void EndInterrupted(const std::string& message);
};

}  // namespace platform::host

#endif
