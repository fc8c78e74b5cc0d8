// shell_module.dll: an installer module that, inside its call, runs the Unix
// shell command in KZ_MODULE_SHELL with the extraction directory's Unix path
// as $1 (wine's Z: drive), and waits for it. It stands for a process that
// does not go through Windows and so is not bound by the launcher's hold on
// the directory: the tests use it to swap the directory for a link or for
// another directory while the run is inside the hand-off. It writes
// "called" to the file named by KZ_REPORT_FILE first. wine gives no process
// handle for a Unix program that CreateProcessW starts, so the command must
// end by creating the file named by KZ_MODULE_SHELL_DONE (a Windows path),
// which the module waits for (at most 20 s).
#include <windows.h>

#include <string>
#include <vector>

#include "rig_text.h"

namespace {

}  // namespace

extern "C" __declspec(dllexport) int __cdecl InstallerModuleEntry(HINSTANCE, const wchar_t* dir, const wchar_t*) {
  std::wstring report = rig::Env(L"KZ_REPORT_FILE");
  if (!report.empty()) rig::WriteWholeFile(report, "called\n");
  std::wstring command = rig::Env(L"KZ_MODULE_SHELL");
  std::wstring text = dir != nullptr ? dir : L"";
  std::wstring unix_dir;
  if (command.empty() || !rig::UnixPathOnDriveZ(text, &unix_dir)) return 0;
  if (!rig::RunCommandLine(L"Z:\\bin\\sh -c \"" + command + L"\" sh \"" + unix_dir + L"\"", 0)) return 0;
  const std::wstring done = rig::Env(L"KZ_MODULE_SHELL_DONE");
  // The command runs as a Unix process: wait for the file it makes when done.
  if (!done.empty()) rig::WaitForPath(done);
  return 0;
}
