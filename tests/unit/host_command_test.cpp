// RunCommand ends each run the same way, however it ends: a command that
// cannot be found or that exec refuses, one that runs past its time, one
// that ends while a process it started still runs. No descriptor that the
// run opened is left open in the tool, and no process of the command's
// stays running.
#include "platform/host/staging.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The pids of running processes (zombies count as ended) whose command line
// holds text.
std::vector<int> ProcessesNaming(const std::string& text) {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadWholeFile("/proc/" + name + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    if (ReadWholeFile("/proc/" + name + "/cmdline").find(text) != std::string::npos) found.push_back(std::stoi(name));
  }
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

}  // namespace
