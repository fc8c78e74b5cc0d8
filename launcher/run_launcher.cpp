#include "launcher/run_launcher.h"

#include <cstdint>

#include "fsutil/tree_removal.h"
#include "fsutil/wide_string.h"
#include "launcher/command_tail.h"
#include "launcher/run_stages.h"
#include "package/extract.h"
#include "package/format.h"
#include "package/locate.h"
#include "platform/directory.h"
#include "platform/environment.h"
#include "platform/files_tree.h"
#include "platform/mapped_file.h"
#include "platform/message_box.h"
#include "platform/module.h"

namespace launcher {
namespace {

// Names, creates and holds the extraction directory. The run uses only a
// directory that it made itself, held from the moment it exists: a name
// that is taken (by an earlier run, or planted by someone else) is passed
// over for the next tick value, up to kDirectoryNameAttempts names. False,
// with an empty directory text and nothing held, when no temporary path can
// be had, when it is too long for the module path to stay within 259
// characters, when every name is taken, or when creation fails for any
// other reason.
bool CreateExtractionDirectory(char16_t* directory, platform::ScopedDirectoryHold* hold) {
  directory[0] = u'\0';
  char16_t temp_path[kPathUnits] = {};
  const std::uint32_t length = platform::GetTempPath(temp_path, kPathUnits);
  if (length == 0 || length >= kPathUnits || !IsUsableTempPath(temp_path) ||
      !platform::IsAbsolutePath(temp_path)) {
    return false;
  }
  const std::uint32_t tick = platform::GetTickCount();
  for (std::uint32_t attempt = 0; attempt < kDirectoryNameAttempts; ++attempt) {
    // The tick count wraps, and so do its successors.
    if (!BuildExtractionDirectory(temp_path, tick + attempt, directory, kPathUnits)) return false;
    switch (platform::CreateHeldDirectory(directory, hold, nullptr)) {
      case platform::CreateDirectoryResult::kCreated:
        return true;
      case platform::CreateDirectoryResult::kAlreadyExists:
        break;
      case platform::CreateDirectoryResult::kFailed:
        directory[0] = u'\0';
        return false;
    }
  }
  directory[0] = u'\0';
  return false;
}

// The incomplete-package path: the notice, unless nobody could answer it
// (a silent run, or a window station that no user sees), in which case the
// exit code alone reports. Returns that exit code.
std::uint32_t ReportIncompletePackage(const char16_t* command_tail) {
  if (!command_tail::HasSilentSwitch(command_tail) && platform::IsWindowStationVisible()) {
    ShowIncompleteNotice();
  }
  return kIncompletePackageExitCode;
}

// Finds, tests and extracts the package, releases the setup file, and hands
// off to the installer module; reports an incomplete package where one is
// found. Returns the run's exit code: the module's result after its call.
std::uint32_t ExtractAndHandOff(platform::ModuleInstance instance, const char16_t* directory,
                                const char16_t* command_tail) {
  platform::ScopedView view;
  const std::uint8_t* header = package::LocatePackage(instance, &view);
  if (header == nullptr) return ReportIncompletePackage(command_tail);
  // A body that fails its test is not extracted and gets no notice of its
  // own: the module is not there to load, and the failed load shows it.
  bool entry_lost = false;
  std::uint32_t body_length = 0;
  const std::uint8_t* body = package::VerifyPackage(header, view.Get(), &body_length);
  if (body != nullptr) {
    entry_lost = package::ExtractPackageDirectly(body, body_length, directory).local_failure;
  }
  // From here on the launcher holds nothing of the setup file; header and
  // body point nowhere.
  view.Reset();

  // An entry of a good package lost to a local failure (memory, disk) must
  // not be taken for a complete installation.
  if (entry_lost) return ReportIncompletePackage(command_tail);
  char16_t module_path[kPathUnits];
  platform::ScopedModule module;
  if (BuildModulePath(directory, module_path, kPathUnits)) module = platform::LoadModule(module_path, nullptr);
  if (!module.IsValid()) return ReportIncompletePackage(command_tail);
  auto entry = reinterpret_cast<platform::InstallerEntryPoint>(
      platform::GetModuleExport(module.Get(), package::kInstallerModuleExport));
  // The notice goes up while the module is still loaded.
  if (entry == nullptr) return ReportIncompletePackage(command_tail);
  entry(instance, directory, command_tail);
  // The result export, where the module has one, is asked while the module
  // is still loaded; without it the run ends with 0.
  auto result = reinterpret_cast<platform::InstallerResultFunction>(
      platform::GetModuleExport(module.Get(), package::kInstallerModuleResultExport));
  return result != nullptr ? result() : 0;
}

// Empties the extraction directory and removes it, only through a path that
// still names the directory this run made and holds (no link, not a
// replacement). The held handle forbids delete sharing, so it is released
// just before the directory itself is removed.
void RemoveExtractionDirectory(const char16_t* directory, platform::ScopedDirectoryHold* hold) {
  if (platform::IsSameDirectory(*hold, directory)) {
    fsutil::WideString text;
    if (text.Assign(directory)) fsutil::EmptyDirectoryTree(text);
    if (platform::IsSameDirectory(*hold, directory)) {
      hold->Reset();
      platform::RemoveDirectory(directory);
      return;
    }
  }
  hold->Reset();
}

}  // namespace

const char16_t* CommandLineTail(const char16_t* command_line) {
  if (command_line == nullptr) return u"";
  const char16_t* p = command_line;
  bool quoted = false;
  // The program's name: a blank ends it only outside a quoted stretch.
  for (; *p != u'\0'; ++p) {
    if (*p == u'"') {
      quoted = !quoted;
    } else if (*p <= u' ' && !quoted) {
      break;
    }
  }
  while (*p != u'\0' && *p <= u' ') ++p;
  return p;
}

std::uint32_t RunLauncher(platform::ModuleInstance instance, const char16_t* command_tail) {
  const char16_t* tail = command_tail != nullptr ? command_tail : u"";
  // Before anything can be loaded: DLLs never come from the setup file's
  // folder or the current directory.
  platform::RestrictModuleSearch();

  char16_t directory[kPathUnits];
  platform::ScopedDirectoryHold hold;
  if (!CreateExtractionDirectory(directory, &hold)) {
    // Nowhere to extract to: nothing is extracted, loaded or removed.
    return ReportIncompletePackage(tail);
  }
  platform::AddModuleDirectory(directory);

  const std::uint32_t exit_code = ExtractAndHandOff(instance, directory, tail);

  // The removal at the end of the run, after a notice too.
  RemoveExtractionDirectory(directory, &hold);
  return exit_code;
}

}  // namespace launcher
