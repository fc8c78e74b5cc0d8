// The installation itself: copies every file below the extraction directory
// (except the module's own file at its top) to the same relative path below
// the target directory, creating directories as needed and replacing files
// of the same name, then writes install.log in the target directory.
//
// RunInstall runs on whichever thread calls it and publishes its progress
// through Progress, which another thread may read under its lock. Failures
// of single files are logged and counted and the copy goes on; a target
// that cannot be created stops the installation before anything is copied.
// Every handle is closed and every buffer freed before RunInstall returns.
#ifndef KZ_DEMO_INSTALL_H
#define KZ_DEMO_INSTALL_H

#include <windows.h>

namespace demo {

struct Progress {
  CRITICAL_SECTION lock;
  unsigned long long done_bytes = 0;
  unsigned long long total_bytes = 0;
  unsigned files_done = 0;
  unsigned total_files = 0;
  // The relative name of the file being copied.
  wchar_t current[MAX_PATH] = {};

  Progress() { InitializeCriticalSection(&lock); }
  ~Progress() { DeleteCriticalSection(&lock); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
};

struct InstallJob {
  // In: the setup file, the extraction directory and the target, all full
  // paths.
  const wchar_t* setup_file = nullptr;
  const wchar_t* source = nullptr;
  const wchar_t* target = nullptr;
  // Required; RunInstall fills in the totals before it copies.
  Progress* progress = nullptr;
  // Out.
  bool target_created = false;
  bool log_written = false;
  unsigned files_copied = 0;
  unsigned files_failed = 0;
  unsigned long long bytes_copied = 0;
};

// True when target is source or lies below it: installing there would copy
// the tree into itself, and the launcher removes it afterwards anyway.
bool TargetInsideSource(const wchar_t* source, const wchar_t* target);

void RunInstall(InstallJob& job);

}  // namespace demo

#endif
