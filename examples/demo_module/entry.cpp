// The demo installer module's entry point: reads its options, then installs
// with a progress window or, with /S or when no window can be made, on the
// launcher's thread without one. Without /S, a message box tells how it
// went. Everything it starts has ended, and every
// handle is closed, when it returns.
#define KZ_INSTALLER_MODULE_BUILD
#include "kz_installer_module.h"

#include <cwchar>

#include "install.h"
#include "options.h"
#include "progress_window.h"

namespace {

constexpr wchar_t kCaption[] = L"Nivra Demo Setup";

void Tell(const demo::Options& options, const wchar_t* text, UINT icon) {
  if (!options.silent) MessageBoxW(nullptr, text, kCaption, MB_OK | icon);
}

}  // namespace

void __cdecl InstallerModuleEntry(HINSTANCE instance, const wchar_t* extraction_directory,
                                  const wchar_t* command_tail) {
  demo::Options options;
  switch (demo::ParseOptions(command_tail, options)) {
    case demo::OptionsResult::kOk:
      break;
    case demo::OptionsResult::kTargetNotAbsolute:
      Tell(options, L"The folder given with /D= must be a full path, such as /D=C:\\Programs\\Nivra Demo.",
           MB_ICONERROR);
      return;
    case demo::OptionsResult::kTargetTooLong:
      Tell(options, L"The folder given with /D= is too long.", MB_ICONERROR);
      return;
    case demo::OptionsResult::kNoDefaultTarget:
      Tell(options, L"The local application data folder is unknown; give a folder with /D=.", MB_ICONERROR);
      return;
  }
  if (demo::TargetInsideSource(extraction_directory, options.target)) {
    Tell(options, L"The folder given with /D= lies inside the setup's temporary folder.", MB_ICONERROR);
    return;
  }

  wchar_t setup_file[MAX_PATH] = {};
  GetModuleFileNameW(instance, setup_file, MAX_PATH);

  demo::Progress progress;
  demo::InstallJob job;
  job.setup_file = setup_file;
  job.source = extraction_directory;
  job.target = options.target;
  job.progress = &progress;
  if (options.silent || !demo::RunWithProgressWindow(job)) demo::RunInstall(job);

  if (!job.target_created) {
    Tell(options, L"The target folder could not be created.", MB_ICONERROR);
  } else if (!job.log_written) {
    Tell(options, L"install.log could not be written in the target folder.", MB_ICONWARNING);
  } else if (job.files_failed > 0) {
    Tell(options, L"Some files could not be installed; install.log in the target folder lists them.",
         MB_ICONWARNING);
  } else {
    wchar_t done[MAX_PATH + 64];
    std::swprintf(done, sizeof(done) / sizeof(done[0]), L"Nivra Demo is installed in %ls.", options.target);
    Tell(options, done, MB_ICONINFORMATION);
  }
}
