#include "platform/host/interrupt.h"

#include <windows.h>

#include "platform/win32/host_nt.h"

namespace platform::host {

namespace {

// What the watch is in, moved on by one compare-and-swap each way, so that
// the console handler and the main thread agree whether the interrupt came
// first or the watch ended first.
constexpr LONG kWatching = 0;
constexpr LONG kInterrupted = 1;
constexpr LONG kFinished = 2;
volatile LONG state = kFinished;
// Set by EndInterrupted. Kept for the life of the process: the console
// handler's thread may be waiting on it while the process ends.
HANDLE ended = nullptr;
bool added = false;

// On the console handler's thread, which holds the console's lock while it
// runs (so the main thread must not set or remove a handler meanwhile):
// takes the interrupt down and waits for the main thread to remove what it
// wrote and end the process. After Finish the process ends as unwatched.
void OnWatchedInterrupt() {
  if (::InterlockedCompareExchange(&state, kInterrupted, kWatching) == kWatching && ended != nullptr) {
    ::WaitForSingleObject(ended, kInterruptGraceMs);
  }
}

}  // namespace

InterruptWatch::InterruptWatch() {
  if (ended == nullptr) ended = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ::InterlockedExchange(&state, kWatching);
  if (!added) win32::AddInterruptCleanup(OnWatchedInterrupt);
  added = true;
}

InterruptWatch::~InterruptWatch() {
  // Removed only when no interrupt is waiting in the handler, which would
  // hold the lock that the removal takes.
  if (!Finish() && added) {
    win32::RemoveInterruptCleanup(OnWatchedInterrupt);
    added = false;
  }
}

bool InterruptWatch::Interrupted() { return ::InterlockedCompareExchange(&state, kWatching, kWatching) == kInterrupted; }

bool InterruptWatch::Finish() {
  ::InterlockedCompareExchange(&state, kFinished, kWatching);
  return Interrupted();
}

void InterruptWatch::EndInterrupted(const std::string& message) {
  win32::WriteStandardError(message.data(), message.size());
  if (ended != nullptr) ::SetEvent(ended);
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
  for (;;) ::Sleep(INFINITE);
}

}  // namespace platform::host
