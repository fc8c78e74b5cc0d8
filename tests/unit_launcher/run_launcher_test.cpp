// The run sequence against the recording double: for each way a run can go,
// the platform calls that make up its stages, in order, and what is left in
// the temporary directory afterwards.
#include "launcher/run_launcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "crafted_setup_file.h"

namespace {

using fake::Entry;

// The calls that make up the stages. The rest of what the double records
// (reading headers, enumerating directories, writing bytes) belongs to the
// operations that the stages call and is tested with them.
const std::set<std::string> kStageCalls = {
    "RestrictModuleSearch", "GetTempPath",        "GetTickCount",     "CreateHeldDirectory",
    "AddModuleDirectory",   "MapView",            "UnmapView",        "CreateFileForWrite",
    "LoadModule",           "GetModuleExport",    "InstallerModuleEntry", "ShowMessageBox",
    "FreeModule",           "IsSameDirectory",    "CloseHold",        "RemoveFile",
    "RemoveDirectory",      "InstallerModuleResult"};

std::vector<std::string> StageCalls(const std::vector<std::string>& log) {
  std::vector<std::string> out;
  for (const std::string& line : log) {
    if (kStageCalls.count(line.substr(0, line.find(' '))) != 0) out.push_back(line);
  }
  return out;
}

std::string Lines(const std::vector<std::string>& lines) {
  std::ostringstream out;
  for (const std::string& line : lines) out << "  " << line << "\n";
  return out.str();
}

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

void* const kInstance = reinterpret_cast<void*>(0x400000);

const std::string kNotice =
    "ShowMessageBox 您下载的安装包不完整，请重新下载。 | Nivra浏览器8.0.2 安装 | 0x40 modules=0";
const std::string kNoticeWhileLoaded =
    "ShowMessageBox 您下载的安装包不完整，请重新下载。 | Nivra浏览器8.0.2 安装 | 0x40 modules=1";
const std::string kSetup = "C:\\Downloads\\setup.exe";
const std::string D = "C:\\T\\12vo1a";  // the directory for tick 0x1a
const std::string M = D + "\\KZInstaller.dll";

const std::vector<std::string> kStart = {"RestrictModuleSearch", "GetTempPath", "GetTickCount"};

// Creation, with its hold, of directory d, when it was free.
std::vector<std::string> Made(const std::string& d) {
  return {"CreateHeldDirectory " + d + " created", "AddModuleDirectory " + d};
}

// The removal at the end of a run: checked, emptied, checked again, released,
// removed.
std::vector<std::string> Removal(const std::string& d, std::vector<std::string> emptying = {}) {
  return Join({{"IsSameDirectory " + d + " yes"}, emptying,
               {"IsSameDirectory " + d + " yes", "CloseHold " + d, "RemoveDirectory " + d}});
}

// The module's call, by a module without the result export.
std::vector<std::string> Called(const std::string& d, const std::string& tail) {
  return {"LoadModule " + d + "\\KZInstaller.dll", "GetModuleExport InstallerModuleEntry",
          "InstallerModuleEntry 0x400000 " + d + " [" + tail + "] views=0",
          "GetModuleExport InstallerModuleResult (absent)", "FreeModule " + d + "\\KZInstaller.dll"};
}

struct RunCase {
  const char* description;
  std::vector<std::uint8_t> setup_file;
  std::function<void(fake::World&)> arrange;
  const char16_t* command_tail;
  std::vector<std::string> calls;
  // Everything in the file system afterwards that the run did not start
  // with (the drive's folders, the setup file, the temporary directory).
  std::vector<std::u16string> left;
};

std::vector<std::uint8_t> Bare() { return fake::SetupFile({}, {false, false, {}}); }
std::vector<std::uint8_t> WithModule() { return fake::SetupFile({{"KZInstaller.dll", fake::kModuleWithEntry}}); }

const std::u16string kLongTemp = u"C:\\" + std::u16string(227, u'a') + u"\\";  // 231 units
const std::string kLongTempUtf8 = "C:\\" + std::string(227, 'a') + "\\";

void Nothing(fake::World&) {}

TEST(RunLauncher, RunsItsStagesInOrderForEveryOutcome) {
  const std::vector<RunCase> cases = {
      {"no package: notice, nothing loaded, directory removed after the notice", Bare(), Nothing, u"",
       Join({kStart, Made(D), {"MapView " + kSetup, "UnmapView " + kSetup, kNotice}, Removal(D)}),
       {}},
      {"body fails its test: nothing extracted, the failed load shows the notice",
       fake::SetupFile({{"KZInstaller.dll", fake::kModuleWithEntry}}, {true, true, {}}), Nothing, u"",
       Join({kStart, Made(D), {"MapView " + kSetup, "UnmapView " + kSetup, "LoadModule " + M + " (failed)", kNotice},
             Removal(D)}),
       {}},
      {"module missing: the other files stay on disk while the notice is up",
       fake::SetupFile({{"readme.txt", "hello"}}), Nothing, u"",
       Join({kStart, Made(D),
             {"MapView " + kSetup, "CreateFileForWrite " + D + "\\readme.txt", "UnmapView " + kSetup,
              "LoadModule " + M + " (failed)", kNotice},
             Removal(D, {"RemoveFile " + D + "\\readme.txt"})}),
       {}},
      {"module not loadable", fake::SetupFile({{"KZInstaller.dll", "not a DLL"}}), Nothing, u"",
       Join({kStart, Made(D),
             {"MapView " + kSetup, "CreateFileForWrite " + M, "UnmapView " + kSetup, "LoadModule " + M + " (failed)",
              kNotice},
             Removal(D, {"RemoveFile " + M})}),
       {}},
      {"export missing: notice while the module is loaded, unloaded after it",
       fake::SetupFile({{"KZInstaller.dll", fake::kModuleWithoutEntry}}), Nothing, u"",
       Join({kStart, Made(D),
             {"MapView " + kSetup, "CreateFileForWrite " + M, "UnmapView " + kSetup, "LoadModule " + M,
              "GetModuleExport InstallerModuleEntry (absent)", kNoticeWhileLoaded, "FreeModule " + M},
             Removal(D, {"RemoveFile " + M})}),
       {}},
      {"entry point called with the view released, then unloaded and the tree removed bottom-up",
       fake::SetupFile({{"KZInstaller.dll", fake::kModuleWithEntry}, {"sub/data.bin", "1234"}}), Nothing,
       u"/S \"C:\\Program Files\\x\"  -v",
       Join({kStart, Made(D),
             {"MapView " + kSetup, "CreateFileForWrite " + M, "CreateFileForWrite " + D + "\\sub\\data.bin",
              "UnmapView " + kSetup},
             Called(D, "/S \"C:\\Program Files\\x\"  -v"),
             Removal(D, {"RemoveFile " + M, "RemoveFile " + D + "\\sub\\data.bin", "RemoveDirectory " + D + "\\sub"})}),
       {}},
      {"no command tail: the module receives empty text", WithModule(), Nothing, nullptr,
       Join({kStart, Made(D), {"MapView " + kSetup, "CreateFileForWrite " + M, "UnmapView " + kSetup}, Called(D, ""),
             Removal(D, {"RemoveFile " + M})}),
       {}},

      // The directory is the run's own, or none.
      {"taken names passed over: a planted directory and a squatting file stay as they are", WithModule(),
       [](fake::World& w) {
         w.AddDirectory(u"C:\\T\\12vo1a");
         w.AddFile(u"C:\\T\\12vo1a\\KZInstaller.dll", fake::kModuleWithEntry);
         w.AddFile(u"C:\\T\\12vo1b", "squatter");
       },
       u"",
       Join({kStart,
             {"CreateHeldDirectory " + D + " exists", "CreateHeldDirectory C:\\T\\12vo1b exists"},
             Made("C:\\T\\12vo1c"),
             {"MapView " + kSetup, "CreateFileForWrite C:\\T\\12vo1c\\KZInstaller.dll", "UnmapView " + kSetup},
             Called("C:\\T\\12vo1c", ""), Removal("C:\\T\\12vo1c", {"RemoveFile C:\\T\\12vo1c\\KZInstaller.dll"})}),
       {u"C:\\T\\12vo1a", u"C:\\T\\12vo1a\\KZInstaller.dll", u"C:\\T\\12vo1b"}},
      {"tick count wrapping: the next name after ffffffff is 0", Bare(),
       [](fake::World& w) {
         w.tick = 0xFFFFFFFF;
         w.AddDirectory(u"C:\\T\\12voffffffff");
       },
       u"",
       Join({kStart, {"CreateHeldDirectory C:\\T\\12voffffffff exists"}, Made("C:\\T\\12vo0"),
             {"MapView " + kSetup, "UnmapView " + kSetup, kNotice}, Removal("C:\\T\\12vo0")}),
       {u"C:\\T\\12voffffffff"}},
      {"every one of 100 names taken: notice, nothing else", Bare(),
       [](fake::World& w) {
         for (std::uint32_t t = 0x1a; t < 0x1a + 100; ++t) {
           char name[32];
           std::snprintf(name, sizeof name, "C:\\T\\12vo%x", t);
           w.AddDirectory(std::u16string(name, name + std::char_traits<char>::length(name)));
         }
       },
       u"",
       [] {
         std::vector<std::string> calls = kStart;
         for (std::uint32_t t = 0x1a; t < 0x1a + 100; ++t) {
           char line[64];
           std::snprintf(line, sizeof line, "CreateHeldDirectory C:\\T\\12vo%x exists", t);
           calls.push_back(line);
         }
         calls.push_back(kNotice);
         return calls;
       }(),
       [] {
         std::vector<std::u16string> left;
         for (std::uint32_t t = 0x1a; t < 0x1a + 100; ++t) {
           char name[32];
           std::snprintf(name, sizeof name, "C:\\T\\12vo%x", t);
           left.emplace_back(name, name + std::char_traits<char>::length(name));
         }
         std::sort(left.begin(), left.end());
         return left;
       }()},
      {"directory cannot be created: notice, nothing extracted, loaded or removed", WithModule(),
       [](fake::World& w) { w.create_fails.insert(u"C:\\T\\12vo1a"); }, u"",
       Join({kStart, {"CreateHeldDirectory " + D + " failed", kNotice}}), {}},
      {"directory made but not held: not used, the notice, nothing extracted, loaded or removed", WithModule(),
       [](fake::World& w) { w.hold_fails = true; }, u"",
       Join({kStart, {"CreateHeldDirectory " + D + " not held", kNotice}}), {}},

      // The temporary path.
      {"no temporary path", WithModule(), [](fake::World& w) { w.temp_path_fails = true; }, u"",
       {"RestrictModuleSearch", "GetTempPath", kNotice}, {}},
      {"temporary path larger than the buffer", WithModule(),
       [](fake::World& w) { w.temp_path = u"C:\\" + std::u16string(300, u'a') + u"\\"; }, u"",
       {"RestrictModuleSearch", "GetTempPath", kNotice}, {}},
      {"temporary path of 232 units: the module path could pass 259", WithModule(),
       [](fake::World& w) {
         w.temp_path = u"C:\\" + std::u16string(228, u'a') + u"\\";
         w.AddDirectory(w.temp_path);
       },
       u"", {"RestrictModuleSearch", "GetTempPath", kNotice}, {}},
      {"temporary path of 231 units with an 8-digit name: module path of exactly 259", WithModule(),
       [](fake::World& w) {
         w.temp_path = kLongTemp;
         w.tick = 0x89abcdef;
         w.AddDirectory(kLongTemp);
       },
       u"",
       Join({kStart, Made(kLongTempUtf8 + "12vo89abcdef"),
             {"MapView " + kSetup, "CreateFileForWrite " + kLongTempUtf8 + "12vo89abcdef\\KZInstaller.dll",
              "UnmapView " + kSetup},
             Called(kLongTempUtf8 + "12vo89abcdef", ""),
             Removal(kLongTempUtf8 + "12vo89abcdef", {"RemoveFile " + kLongTempUtf8 + "12vo89abcdef\\KZInstaller.dll"})}),
       {}},
      {"temporary path without its trailing separator", WithModule(), [](fake::World& w) { w.temp_path = u"C:\\T"; },
       u"", {"RestrictModuleSearch", "GetTempPath", kNotice}, {}},
      {"relative temporary path", WithModule(), [](fake::World& w) { w.temp_path = u"T\\"; }, u"",
       {"RestrictModuleSearch", "GetTempPath", kNotice}, {}},

      // Extraction that loses an entry to a local failure.
      {"an entry lost to a short write: no module call, notice, directory removed", WithModule(),
       [](fake::World& w) { w.short_write_path = u"C:\\T\\12vo1a\\KZInstaller.dll"; }, u"",
       Join({kStart, Made(D),
             {"MapView " + kSetup, "CreateFileForWrite " + M, "RemoveFile " + M, "UnmapView " + kSetup, kNotice},
             Removal(D)}),
       {}},

      // The removal goes only through a path that still names the held
      // directory.
      {"directory replaced before the removal: nothing removed through the path",
       fake::SetupFile({{"readme.txt", "hello"}}), [](fake::World& w) { w.replace_before_same_check = 0; }, u"",
       Join({kStart, Made(D),
             {"MapView " + kSetup, "CreateFileForWrite " + D + "\\readme.txt", "UnmapView " + kSetup,
              "LoadModule " + M + " (failed)", kNotice, "IsSameDirectory " + D + " no", "CloseHold " + D}}),
       {u"C:\\T\\12vo1a", u"C:\\T\\12vo1a\\readme.txt"}},
      {"directory replaced after it was emptied: the final removal is not made",
       fake::SetupFile({{"readme.txt", "hello"}}), [](fake::World& w) { w.replace_before_same_check = 1; }, u"",
       Join({kStart, Made(D),
             {"MapView " + kSetup, "CreateFileForWrite " + D + "\\readme.txt", "UnmapView " + kSetup,
              "LoadModule " + M + " (failed)", kNotice, "IsSameDirectory " + D + " yes",
              "RemoveFile " + D + "\\readme.txt", "IsSameDirectory " + D + " no", "CloseHold " + D}}),
       {u"C:\\T\\12vo1a"}},
  };

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const RunCase& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i) + ": " + c.description);
    fake::World& world = fake::Reset(c.setup_file);
    c.arrange(world);
    const std::u16string temp = world.temp_path;
    std::vector<std::string> files_before;
    for (const auto& [path, node] : world.files) files_before.push_back(fake::Utf8(path) + "=" + node.content);

    const std::uint32_t exit_code = launcher::RunLauncher(kInstance, c.command_tail);

    const std::vector<std::string> calls = StageCalls(world.log);
    // No module here has the result export: a run that shows the notice
    // exits with ERROR_FILE_CORRUPT, every other one with 0.
    const bool notice = std::count(calls.begin(), calls.end(), kNotice) + std::count(calls.begin(), calls.end(), kNoticeWhileLoaded) != 0;
    EXPECT_EQ(exit_code, notice ? 1392u : 0u);
    EXPECT_EQ(calls, c.calls) << "got:\n" << Lines(calls) << "expected:\n" << Lines(c.calls);
    std::u16string temp_directory = temp;
    while (!temp_directory.empty() && (temp_directory.back() == u'\\' || temp_directory.back() == u'/')) {
      temp_directory.pop_back();
    }
    const std::set<std::u16string> base = {u"C:\\T", u"C:\\Downloads", fake::kSetupFilePath, temp_directory};
    std::vector<std::u16string> left;
    for (const auto& [path, node] : world.files) {
      if (base.count(path) == 0) left.push_back(path);
    }
    EXPECT_EQ(left, c.left);
    // What was there before the run and is still there is unchanged.
    for (const std::string& before : files_before) {
      const std::string path = before.substr(0, before.find('='));
      auto it = world.files.find(std::u16string(path.begin(), path.end()));
      if (it != world.files.end()) {
        EXPECT_EQ(path + "=" + it->second.content, before);
      }
    }
    EXPECT_EQ(fake::OpenHandleCount(), 0) << "handles left open";
    EXPECT_EQ(fake::MappedViewCount(), 0) << "views left mapped";
  }
}

// Whether the notice goes up, and the exit code, for each way a setup file
// is run: by a user, with /S, on a window station nobody sees, and with a
// module that reports a result. The tail reaches the module as given.
struct DeployCase {
  const char* description;
  std::vector<std::uint8_t> setup_file;
  const char16_t* command_tail;
  bool window_station_visible;
  std::uint32_t module_result;
  bool notice;
  std::uint32_t exit_code;
};

std::vector<std::uint8_t> WithResultModule() {
  return fake::SetupFile({{"KZInstaller.dll", fake::kModuleWithResult}});
}
std::vector<std::uint8_t> WithoutEntry() {
  return fake::SetupFile({{"KZInstaller.dll", fake::kModuleWithoutEntry}});
}

TEST(RunLauncher, ShowsTheNoticeOnlyWhereSomeoneCanAnswerItAndExitsWithTheResult) {
  const std::vector<DeployCase> cases = {
      {"no package, run by a user", Bare(), u"", true, 0, true, 1392},
      {"no package, /S", Bare(), u"/S", true, 0, false, 1392},
      {"no package, /s after other words", Bare(), u"/LANG=de  /s", true, 0, false, 1392},
      {"no package, /S inside the install directory", Bare(), u"/D=C:\\S /S", true, 0, true, 1392},
      {"no package, a quoted word starting with /S", Bare(), u"\"/Stuff\"", true, 0, true, 1392},
      {"no package, window station not visible", Bare(), u"", false, 0, false, 1392},
      {"no package, /S on a window station not visible", Bare(), u"/S", false, 0, false, 1392},
      {"export missing, /S", WithoutEntry(), u"/S", true, 0, false, 1392},
      {"export missing, window station not visible", WithoutEntry(), u"", false, 0, false, 1392},
      {"module without the result export", WithModule(), u"/S", true, 0, false, 0},
      {"module result 0", WithResultModule(), u"", true, 0, false, 0},
      {"module result 1", WithResultModule(), u"/S", true, 1, false, 1},
      {"module result 3010", WithResultModule(), u"", false, 3010, false, 3010},
      {"module result 0xC0000005", WithResultModule(), u"/s /D=C:\\x", true, 0xC0000005, false, 0xC0000005},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const DeployCase& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i) + ": " + c.description);
    fake::World& world = fake::Reset(c.setup_file);
    world.window_station_visible = c.window_station_visible;
    world.module_result = c.module_result;

    EXPECT_EQ(launcher::RunLauncher(kInstance, c.command_tail), c.exit_code);

    const std::vector<std::string> calls = StageCalls(world.log);
    const bool notice = std::any_of(calls.begin(), calls.end(),
                                    [](const std::string& line) { return line.rfind("ShowMessageBox", 0) == 0; });
    EXPECT_EQ(notice, c.notice) << Lines(calls);
    // The module, where it was called, received the tail as given, and its
    // result was asked after the call, while it was still loaded.
    const auto entry = std::find_if(calls.begin(), calls.end(), [](const std::string& line) {
      return line.rfind("InstallerModuleEntry", 0) == 0;
    });
    if (entry != calls.end()) {
      EXPECT_NE(entry->find(" [" + fake::Utf8(c.command_tail) + "] "), std::string::npos) << *entry;
      const auto freed = std::find_if(entry, calls.end(), [](const std::string& line) {
        return line.rfind("FreeModule", 0) == 0;
      });
      const std::string asked = std::string(c.setup_file == WithResultModule() ? "InstallerModuleResult " +
                                                                                     std::to_string(c.module_result) +
                                                                                     " modules=1"
                                                                               : "GetModuleExport InstallerModuleResult (absent)");
      EXPECT_NE(std::find(entry, freed, asked), freed) << Lines(calls);
    }
    // Every path removes what it made.
    EXPECT_EQ(world.Below(u"C:\\T"), std::vector<std::u16string>{u"C:\\T"});
    EXPECT_EQ(fake::OpenHandleCount(), 0) << "handles left open";
  }
}

}  // namespace
