// The demo installer module's entry point: makes the process DPI aware,
// reads its options, then installs with kzmodule's progress window or, with
// /S or when no window can be made, on the launcher's thread without one.
// Without /S, a message box tells how it went. With /RUN=, the installed
// program is started as the desktop's user once everything went well.
// Everything it starts has ended, and every handle is closed, when it
// returns. How it went is also the setup file's exit code (kzm_set_result):
// 0 installed, 87 (ERROR_INVALID_PARAMETER) a command line it cannot use,
// 8 (ERROR_NOT_ENOUGH_MEMORY) a command line it cannot read, 1603
// (ERROR_INSTALL_FAILURE) a target folder, log or file that could not be
// written.
#define KZ_INSTALLER_MODULE_BUILD
#include "kz_installer_module.h"

#include <cwchar>

#include "install.h"
#include "kzmodule/dpi.h"
#include "kzmodule/launch.h"
#include "kzmodule/progress.h"
#include "kzmodule/result.h"
#include "options.h"

namespace {

constexpr wchar_t kCaption[] = L"Nivra Demo Setup";
constexpr wchar_t kWindowClass[] = L"NivraDemoSetupWindow";

void Tell(const demo::Options& options, const wchar_t* text, UINT icon) {
  if (!options.silent) MessageBoxW(nullptr, text, kCaption, MB_OK | icon);
}

// Tells, and sets the setup file's exit code.
void Fail(const demo::Options& options, const wchar_t* text, UINT icon, DWORD exit_code) {
  Tell(options, text, icon);
  kzm_set_result(exit_code);
}

void Install(const demo::Options& options, demo::InstallJob& job) {
  if (!options.silent) {
    wchar_t heading[MAX_PATH + 32];
    std::swprintf(heading, sizeof(heading) / sizeof(heading[0]), L"Installing into %ls", options.target);
    kzm_progress_options window = {};
    window.title = kCaption;
    window.heading = heading;
    window.class_name = kWindowClass;
    // The copy cannot be stopped half-way: no Cancel button.
    window.cancellable = 0;
    if (kzm_progress_run(&window, demo::RunInstallWork, &job, nullptr) == KZM_PROGRESS_DONE) return;
  }
  demo::RunInstall(job);
}

// Starts <target>\<options.run> by the desktop's shell, never elevated:
// a program that the setup's administrator token would start could write
// where the user's own could not. The text tells what happened.
void StartProgram(const demo::Options& options, wchar_t* text, size_t text_units) {
  wchar_t program[MAX_PATH + MAX_PATH];
  std::swprintf(program, sizeof(program) / sizeof(program[0]), L"%ls\\%ls", options.target, options.run);
  int route = kzm_launch_unelevated(program, nullptr, options.target, SW_SHOWNORMAL, KZM_LAUNCH_FALLBACK_NONE, nullptr);
  if (route == KZM_LAUNCH_BY_SHELL) {
    std::swprintf(text, text_units, L"Nivra Demo is installed in %ls, and %ls is starting.", options.target,
                  options.run);
  } else {
    std::swprintf(text, text_units,
                  L"Nivra Demo is installed in %ls. %ls could not be started for you; start it from there.",
                  options.target, options.run);
  }
}

}  // namespace

void __cdecl InstallerModuleEntry(HINSTANCE instance, const wchar_t* extraction_directory,
                                  const wchar_t* command_tail) {
  // Before any window, message boxes included: the level holds for the
  // whole process.
  kzm_dpi_enable();

  demo::Options options;
  switch (demo::ParseOptions(command_tail, options)) {
    case demo::OptionsResult::kOk:
      break;
    case demo::OptionsResult::kTargetNotAbsolute:
      Fail(options, L"The folder given with /D= must be a full path, such as /D=C:\\Programs\\Nivra Demo.",
           MB_ICONERROR, ERROR_INVALID_PARAMETER);
      return;
    case demo::OptionsResult::kTargetTooLong:
      Fail(options, L"The folder given with /D= is too long.", MB_ICONERROR, ERROR_INVALID_PARAMETER);
      return;
    case demo::OptionsResult::kNoDefaultTarget:
      Fail(options, L"The local application data folder is unknown; give a folder with /D=.", MB_ICONERROR, ERROR_INVALID_PARAMETER);
      return;
    case demo::OptionsResult::kRunNotBelowTarget:
      Fail(options, L"/RUN= must name a file in the installed folder, such as /RUN=NivraDemo.exe.", MB_ICONERROR, ERROR_INVALID_PARAMETER);
      return;
    case demo::OptionsResult::kNoMemory:
      Fail(options, L"The command line could not be read.", MB_ICONERROR, ERROR_NOT_ENOUGH_MEMORY);
      return;
  }
  if (demo::TargetInsideSource(extraction_directory, options.target)) {
    Fail(options, L"The folder given with /D= lies inside the setup's temporary folder.", MB_ICONERROR, ERROR_INVALID_PARAMETER);
    return;
  }

  wchar_t setup_file[MAX_PATH] = {};
  GetModuleFileNameW(instance, setup_file, MAX_PATH);

  demo::InstallJob job;
  job.setup_file = setup_file;
  job.source = extraction_directory;
  job.target = options.target;
  Install(options, job);

  if (!job.target_created) {
    Fail(options, L"The target folder could not be created.", MB_ICONERROR, ERROR_INSTALL_FAILURE);
  } else if (!job.log_written) {
    Fail(options, L"install.log could not be written in the target folder.", MB_ICONWARNING, ERROR_INSTALL_FAILURE);
  } else if (job.files_failed > 0) {
    Fail(options, L"Some files could not be installed; install.log in the target folder lists them.", MB_ICONWARNING, ERROR_INSTALL_FAILURE);
  } else {
    wchar_t done[3 * MAX_PATH + 128];
    if (options.run[0] != L'\0') {
      StartProgram(options, done, sizeof(done) / sizeof(done[0]));
    } else {
      std::swprintf(done, sizeof(done) / sizeof(done[0]), L"Nivra Demo is installed in %ls.", options.target);
    }
    Tell(options, done, MB_ICONINFORMATION);
  }
}
