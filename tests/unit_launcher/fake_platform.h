// A recording double of the platform layer for the run-sequence tests: an
// in-memory file system, a setup file served from memory through the
// mapped-file functions, a fake installer module, and a log of every call
// in order (heap memory is not logged). It lives in the tests only; the
// product links a real backend.
//
// Paths are kept with backslashes, no doubled and no trailing separator.
// Like Windows, RemoveDirectory fails on a directory that still has entries
// or that a hold handle keeps open, and a hold handle keeps its directory
// from being replaced.
#ifndef KZ_TESTS_UNIT_LAUNCHER_FAKE_PLATFORM_H
#define KZ_TESTS_UNIT_LAUNCHER_FAKE_PLATFORM_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fake {

// Contents of a file that LoadModule accepts: with or without the export,
// or with the result export as well (returning World::module_result).
inline constexpr char kModuleWithEntry[] = "MZ module exporting InstallerModuleEntry";
inline constexpr char kModuleWithoutEntry[] = "MZ module without exports";
inline constexpr char kModuleWithResult[] = "MZ module exporting InstallerModuleEntry and InstallerModuleResult";

inline constexpr char16_t kSetupFilePath[] = u"C:\\Downloads\\setup.exe";

struct Node {
  bool directory = false;
  std::string content;
  int identity = 0;  // changes when the entry is replaced
};

struct World {
  // What the system answers.
  std::u16string temp_path = u"C:\\T\\";
  bool temp_path_fails = false;
  std::uint32_t tick = 0x1a;
  // CreateHeldDirectory fails with something other than "exists" for
  // these paths.
  std::set<std::u16string> create_fails;
  // CreateHeldDirectory makes the directory but cannot hold it (the win32
  // fallback's two steps): it takes it back and reports a failure.
  bool hold_fails = false;
  // Before the IsSameDirectory call of this index (0-based), the held
  // directory is replaced by another one of the same name and content.
  int replace_before_same_check = -1;
  // WriteFile to this path writes one byte less than asked.
  std::u16string short_write_path;
  // What IsWindowStationVisible answers.
  bool window_station_visible = true;
  // What a kModuleWithResult module's InstallerModuleResult returns.
  std::uint32_t module_result = 0;
  // The launcher's own strings, as LoadOwnString finds them.
  std::map<std::uint16_t, std::u16string> own_strings;

  // State.
  std::map<std::u16string, Node> files;
  std::vector<std::string> log;
  int same_checks = 0;
  int next_identity = 1;

  void AddDirectory(const std::u16string& path);
  void AddFile(const std::u16string& path, const std::string& content);
  bool Exists(const std::u16string& path) const;
  // Every path at or below path, in order.
  std::vector<std::u16string> Below(const std::u16string& path) const;
};

// Resets the world: C:\T and C:\Downloads exist, the setup file holds
// setup_file, the log is empty, no handle or view is open.
World& Reset(const std::vector<std::uint8_t>& setup_file);
World& TheWorld();

// Handles and views still open (the hold included).
int OpenHandleCount();
int MappedViewCount();

std::string Utf8(const std::u16string& text);

}  // namespace fake

#endif
