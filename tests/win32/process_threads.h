// The threads of the test program's own process, counted from a snapshot:
// the checks compare the count before and after a call that must end every
// thread it starts. -1 when no snapshot can be taken.
#ifndef KZ_TESTS_WIN32_PROCESS_THREADS_H
#define KZ_TESTS_WIN32_PROCESS_THREADS_H

#include <windows.h>
#include <tlhelp32.h>

inline int ThreadsOfThisProcess() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  int count = 0;
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  }
  CloseHandle(snapshot);
  return count;
}

#endif
