#include "platform/host/interrupt.h"

#include <windows.h>

#include "platform/win32/host_nt.h"

namespace platform::host {

namespace {

volatile LONG interrupted = 0;
HANDLE ended = nullptr;  // set by EndInterrupted
bool watching = false;

// On the console handler's thread: takes the interrupt down and waits for
// the main thread to remove what it wrote and end the process.
void OnWatchedInterrupt() {
  ::InterlockedExchange(&interrupted, 1);
  if (ended != nullptr) ::WaitForSingleObject(ended, kInterruptGraceMs);
}

}  // namespace

InterruptWatch::InterruptWatch() {
  ::InterlockedExchange(&interrupted, 0);
  if (ended == nullptr) ended = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  win32::AddInterruptCleanup(OnWatchedInterrupt);
  watching = true;
}

InterruptWatch::~InterruptWatch() { Finish(); }

bool InterruptWatch::Finish() {
  if (watching) {
    win32::RemoveInterruptCleanup(OnWatchedInterrupt);
    watching = false;
  }
  return Interrupted();
}

bool InterruptWatch::Interrupted() { return ::InterlockedCompareExchange(&interrupted, 0, 0) != 0; }

void InterruptWatch::EndInterrupted(const std::string& message) {
  win32::WriteStandardError(message.data(), message.size());
  if (ended != nullptr) ::SetEvent(ended);
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
  for (;;) ::Sleep(INFINITE);
}

}  // namespace platform::host
