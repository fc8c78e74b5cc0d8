// The host layer releases what it holds on every way out.
//
// RunCommand ends each run the same way, however it ends: a command that
// cannot be found or that exec refuses, one that runs past its time, one
// that ends while a process it started still runs. No descriptor that the
// run opened is left open in the tool, and no process of the command's
// stays running.
//
// OutputFile, whether it cannot open, cannot commit, is committed or is
// dropped, leaves no descriptor open and no name in the directory but the
// target's.
//
// An ExtractionRoot holds one descriptor, on its directory, for as long as
// it lives: each operation, whether a level is refused (a link, a file, a
// missing one, a "..") or it succeeds, leaves no other open, but for a file
// open for writing, which the close or the root's end releases.
#include "platform/host/extraction_root.h"
#include "platform/host/files.h"
#include "platform/host/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/files_write.h"
#include "scratch_directory.h"

namespace {

namespace host = platform::host;

// The descriptors open in this process, the listing's own left out.
std::set<int> OpenDescriptors() {
  std::set<int> open;
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return open;
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    const int descriptor = std::stoi(entry->d_name);
    if (descriptor != ::dirfd(listing)) open.insert(descriptor);
  }
  ::closedir(listing);
  return open;
}

// What a file holds, as far as it can be read; what was read before a
// failure (a process's /proc files fail with ESRCH once it is gone).
std::string ReadWholeFile(const std::string& path) {
  std::string text;
  const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(file, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  ::close(file);
  return text;
}

// The pids of running processes (zombies count as ended) whose command line
// holds text.
std::vector<int> ProcessesNaming(const std::string& text) {
  std::vector<int> found;
  DIR* listing = ::opendir("/proc");
  if (listing == nullptr) return found;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadWholeFile("/proc/" + name + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    if (ReadWholeFile("/proc/" + name + "/cmdline").find(text) != std::string::npos) found.push_back(std::stoi(name));
  }
  ::closedir(listing);
  return found;
}

// SIGKILL takes a process down when it next runs: waits up to ten seconds
// for every process that names text to end.
bool AllEnd(const std::string& text) {
  for (int turn = 0; turn < 1000; ++turn) {
    if (ProcessesNaming(text).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// True when this process has no child, not even an ended one unreaped.
bool NoChildren() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

TEST(RunCommand, LeavesNoDescriptorAndNoProcessOnAnyWayOut) {
  kz_test::ScratchDirectory scratch;
  ASSERT_TRUE(scratch.Create("kz-run-command"));
  const std::string dir = scratch.path().string();
  const std::string sleeper = dir + "/sleeper";
  const std::string plain = dir + "/plain";
  const std::string garbage = dir + "/garbage";
  std::filesystem::copy_file("/bin/sleep", sleeper);
  std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
  std::ofstream(garbage) << "neither a program nor a script\n";
  ::chmod(sleeper.c_str(), 0755);
  ::chmod(plain.c_str(), 0644);
  ::chmod(garbage.c_str(), 0755);

  struct Row {
    const char* what;
    std::vector<std::string> words;
    std::uint64_t timeout_ms;
    bool started;
    platform::OsError error;
    bool timed_out;
    bool exited;
    int exit_status;
  };
  const Row rows[] = {
      {"no words at all", {}, 10000, false, EINVAL, false, false, 0},
      {"a name found on no PATH directory", {"kz-no-such-program-anywhere"}, 10000, false, ENOENT, false, false, 0},
      {"a file without the right to run it", {plain}, 10000, false, EACCES, false, false, 0},
      {"a file that exec cannot run", {garbage}, 10000, false, ENOEXEC, false, false, 0},
      {"a command past its timeout", {sleeper, "30"}, 100, true, 0, true, false, 0},
      {"a command that ends with its child still running",
       {"/bin/sh", "-c", sleeper + " 30 & exit 3"}, 10000, true, 0, false, true, 3},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << r.what);
    const std::set<int> before = OpenDescriptors();
    const host::CommandResult result = host::RunCommand(r.words, r.timeout_ms);
    EXPECT_EQ(result.started, r.started);
    EXPECT_EQ(result.error, r.error);
    EXPECT_EQ(result.timed_out, r.timed_out);
    EXPECT_EQ(result.exited, r.exited);
    EXPECT_EQ(result.exit_status, r.exit_status);
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_TRUE(NoChildren());
    EXPECT_TRUE(AllEnd(sleeper));
  }
}

// The names in a directory, sorted.
std::set<std::string> NamesIn(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) names.insert(entry.path().filename());
  return names;
}

TEST(OutputFile, LeavesNoDescriptorAndNoStrayNameOnAnyWayOut) {
  kz_test::ScratchDirectory scratch;
  ASSERT_TRUE(scratch.Create("kz-output-file"));
  const std::string dir = scratch.path().string();
  std::filesystem::create_directory(dir + "/full");
  std::ofstream(dir + "/full/inside") << "kept";
  std::ofstream(dir + "/existing") << "old content";
  std::ofstream(dir + "/a-file") << "not a directory";

  enum class End { kCommit, kDrop };
  struct Row {
    const char* what;
    std::string target;
    bool opens;
    platform::OsError open_error;
    End end;
    bool commits;
    std::string content;  // the target's afterwards; empty when it is no file
  };
  const Row rows[] = {
      {"a target in a missing directory", dir + "/absent/out", false, ENOENT, End::kDrop, false, ""},
      {"a target beneath a file", dir + "/a-file/out", false, ENOTDIR, End::kDrop, false, ""},
      {"dropped without Commit", dir + "/dropped", true, 0, End::kDrop, false, ""},
      {"committed over a directory that holds a file", dir + "/full", true, 0, End::kCommit, false, ""},
      {"committed over an existing file", dir + "/existing", true, 0, End::kCommit, true, "new"},
      {"committed where nothing was", dir + "/made", true, 0, End::kCommit, true, "new"},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << r.what);
    const std::set<int> descriptors = OpenDescriptors();
    std::set<std::string> names = NamesIn(dir);
    if (r.commits) names.insert(std::filesystem::path(r.target).filename());
    {
      host::OutputFile output;
      platform::OsError error = 0;
      ASSERT_EQ(output.Open(r.target, "interrupted\n", &error), r.opens);
      EXPECT_EQ(error, r.open_error);
      if (r.opens) {
        EXPECT_TRUE(output.Write("new", 3, &error));
        if (r.end == End::kCommit) {
          EXPECT_EQ(output.Commit(&error), r.commits);
        }
        EXPECT_EQ(error != 0, r.end == End::kCommit && !r.commits);
      }
    }
    EXPECT_EQ(OpenDescriptors(), descriptors);
    EXPECT_EQ(NamesIn(dir), names);
    if (!r.content.empty()) {
      EXPECT_EQ(ReadWholeFile(r.target), r.content);
    }
  }
  EXPECT_EQ(ReadWholeFile(dir + "/full/inside"), "kept");
}

// Writes "new" at relative through root as the walk does and closes it,
// keeping it when keep: whether it stands under its name afterwards.
bool WriteThrough(host::ExtractionRoot* root, const char16_t* relative, bool keep) {
  const platform::NativeHandle file = root->CreateFileForWrite(relative, nullptr);
  if (file == platform::kInvalidFile) return false;
  const bool written = platform::WriteFile(file, "new", 3) == 3;
  return root->CloseWrittenFile(file, keep) && written;
}

TEST(ExtractionRoot, LeavesNoDescriptorBeyondItsOwnOnAnyWayOut) {
  kz_test::ScratchDirectory scratch;
  ASSERT_TRUE(scratch.Create("kz-extraction-root"));
  const std::string dir = scratch.path().string();
  std::filesystem::create_directory(dir + "/dir");
  std::filesystem::create_directory_symlink("dir", dir + "/dirlink");
  std::ofstream(dir + "/a-file") << "not a directory";
  std::ofstream(dir + "/dir/user.txt") << "the user's";

  const std::set<int> without_root = OpenDescriptors();
  {
    host::ExtractionRoot root(dir, host::ExistingNames::kKeep);
    ASSERT_EQ(root.error(), 0u);
    struct Row {
      const char* what;
      std::function<bool(host::ExtractionRoot*)> act;
      bool result;
    };
    const Row rows[] = {
        {"a file through a level that is a link", [](auto* r) { return WriteThrough(r, u"dirlink/x.txt", true); },
         false},
        {"a file beneath a file", [](auto* r) { return WriteThrough(r, u"a-file/x.txt", true); }, false},
        {"a file in a missing directory", [](auto* r) { return WriteThrough(r, u"absent/x.txt", true); }, false},
        {"a file at a \"..\" level", [](auto* r) { return WriteThrough(r, u"dir/../x.txt", true); }, false},
        {"a file written and kept", [](auto* r) { return WriteThrough(r, u"dir/mine.txt", true); }, true},
        {"a file kept at a name the user holds", [](auto* r) { return WriteThrough(r, u"dir/user.txt", true); },
         false},
        {"a file not kept", [](auto* r) { return WriteThrough(r, u"dir/dropped.txt", false); }, false},
        {"levels made through a link", [](auto* r) { return r->MakeDirectories(u"dirlink/sub"); }, false},
        {"levels made beneath a file", [](auto* r) { return r->MakeDirectories(u"a-file/sub"); }, false},
        {"levels made", [](auto* r) { return r->MakeDirectories(u"made/deeper"); }, true},
        {"a file in made levels", [](auto* r) { return WriteThrough(r, u"made/deeper/f.txt", true); }, true},
        {"a path inspected up to a link",
         [](auto* r) {
           host::RootPathState state;
           return r->Inspect("dirlink/x/y", &state) && state.blocked_kind == host::NodeKind::kLink;
         },
         true},
        {"a path spelled through a link and a missing level",
         [](auto* r) { return r->Spelled("DIRLINK/absent/x") == "dirlink/absent/x"; }, true},
        {"a removal of a file the user holds", [](auto* r) { return r->RemoveWrittenFile("dir/user.txt"); }, false},
        {"a removal of a file the root wrote", [](auto* r) { return r->RemoveWrittenFile("made/deeper/f.txt"); },
         true},
        {"the removal of the levels the root made",
         [&dir](auto* r) {
           r->RemoveMadeDirectories();
           return !std::filesystem::exists(dir + "/made");
         },
         true},
    };
    EXPECT_EQ(OpenDescriptors().size(), without_root.size() + 1);
    for (std::size_t i = 0; i < std::size(rows); ++i) {
      const Row& r = rows[i];
      SCOPED_TRACE(testing::Message() << "row " << i << ": " << r.what);
      const std::set<int> before = OpenDescriptors();
      EXPECT_EQ(r.act(&root), r.result);
      EXPECT_EQ(OpenDescriptors(), before);
    }
    // A file still open when the root goes: the root's end releases it.
    EXPECT_NE(root.CreateFileForWrite(u"dir/left-open.txt", nullptr), platform::kInvalidFile);
  }
  EXPECT_EQ(OpenDescriptors(), without_root);
  EXPECT_FALSE(std::filesystem::exists(dir + "/dir/left-open.txt"));
  EXPECT_NE(host::ExtractionRoot(dir + "/absent", host::ExistingNames::kKeep).error(), 0u);
  EXPECT_EQ(OpenDescriptors(), without_root);
}

}  // namespace
