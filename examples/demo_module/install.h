// The installation itself: copies every file below the extraction directory
// (except the module's own file at its top) to the same relative path below
// the target directory, creating directories as needed and replacing files
// of the same name, then writes install.log in the target directory.
//
// RunInstall runs on whichever thread calls it and reports its progress to
// a kzmodule progress window (kzmodule/progress.h), or to none. Failures
// of single files are logged and counted and the copy goes on; a target
// that cannot be created stops the installation before anything is copied.
// Every handle is closed and every buffer freed before RunInstall returns.
#ifndef KZ_DEMO_INSTALL_H
#define KZ_DEMO_INSTALL_H

#include <windows.h>

#include "kzmodule/progress.h"

namespace demo {

struct InstallJob {
  // In: the setup file, the extraction directory and the target, all full
  // paths.
  const wchar_t* setup_file = nullptr;
  const wchar_t* source = nullptr;
  const wchar_t* target = nullptr;
  // The window that shows the bytes copied, the file being copied and a
  // file count; null for none.
  kzm_progress* progress = nullptr;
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

// RunInstall as the work of a progress window: context is the InstallJob,
// whose progress is set to the window's.
unsigned long RunInstallWork(kzm_progress* progress, void* context);

}  // namespace demo

#endif
