// Tree removal on the posix backend, against real directories in a fresh
// temporary directory. The order of deletions is observed from outside with
// inotify; the product has no hook for it.
#include "fsutil/tree_removal.h"

#include <grp.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/unit/scratch_directory.h"

namespace fs = std::filesystem;

namespace {

// Test paths are ASCII, so widening is unit by unit.
using kz_test::AsciiToU16;

fsutil::WideString Wide(const std::string& text) {
  fsutil::WideString s;
  std::u16string wide = AsciiToU16(text);
  EXPECT_TRUE(s.Assign(wide.data(), wide.size()));
  return s;
}

std::string Narrow(const fsutil::WideString& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) out.push_back(static_cast<char>(s[i]));
  return out;
}

std::vector<std::string> Names(const fsutil::WideStringList& list) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < list.size(); ++i) out.push_back(Narrow(list[i]));
  return out;
}

void MakeFile(const fs::path& path, const std::string& content = "x") {
  std::ofstream(path) << content;
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << path;
}

void MakeDirectory(const fs::path& path) { ASSERT_TRUE(fs::create_directories(path)) << path; }

// Every path below root (not following links), relative to root.
std::set<std::string> TreeOf(const fs::path& root) {
  std::set<std::string> out;
  std::error_code error;
  if (!fs::exists(fs::symlink_status(root, error))) return out;
  for (auto it = fs::recursive_directory_iterator(root, error); it != fs::recursive_directory_iterator();
       it.increment(error)) {
    out.insert(fs::relative(it->path(), root).string());
  }
  return out;
}

// Entry names of one directory in the order the system enumerates them.
std::vector<std::string> ReadDirectoryOrder(const fs::path& directory) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(directory)) out.push_back(entry.path().filename().string());
  return out;
}

// A fresh directory under the system's temporary directory, removed again
// when the test ends (std::filesystem::remove_all does not follow links).
class TreeRemoval : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.Create("kz-tree"));
    base_ = scratch_.path();
  }

  kz_test::ScratchDirectory scratch_;
  fs::path base_;
};

// Records, in order, what happens in the watched directories: "open D" and
// "close D" when directory D itself is opened for reading and closed, and
// "delete D/name" when an entry of D is deleted.
class Watcher {
 public:
  Watcher() : fd_(::inotify_init1(IN_NONBLOCK)) {}
  ~Watcher() {
    if (fd_ >= 0) ::close(fd_);
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  bool ok() const { return fd_ >= 0; }

  // Watches directory and every directory below it (links not followed).
  void WatchTree(const fs::path& directory) {
    Watch(directory);
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
      if (entry.is_directory() && !entry.is_symlink()) Watch(entry.path());
    }
  }
  void Watch(const fs::path& directory) {
    int wd = ::inotify_add_watch(fd_, directory.c_str(), IN_DELETE | IN_OPEN | IN_CLOSE_NOWRITE | IN_ONLYDIR);
    ASSERT_GE(wd, 0) << directory;
    paths_[wd] = directory.string();
  }

  std::vector<std::string> Events() {
    std::vector<std::string> events;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      ssize_t got = ::read(fd_, buffer, sizeof(buffer));
      if (got <= 0) break;
      for (char* p = buffer; p < buffer + got;) {
        const inotify_event* event = reinterpret_cast<const inotify_event*>(p);
        const std::string& where = paths_[event->wd];
        const bool self = event->len == 0 || event->name[0] == '\0';
        if ((event->mask & IN_Q_OVERFLOW) != 0) ADD_FAILURE() << "inotify lost events";
        if ((event->mask & IN_DELETE) != 0) events.push_back("delete " + where + "/" + event->name);
        if (self && (event->mask & IN_OPEN) != 0) events.push_back("open " + where);
        if (self && (event->mask & IN_CLOSE_NOWRITE) != 0) events.push_back("close " + where);
        p += sizeof(inotify_event) + event->len;
      }
    }
    return events;
  }

  static std::vector<std::string> Deletions(const std::vector<std::string>& events) {
    std::vector<std::string> out;
    for (const std::string& e : events) {
      if (e.rfind("delete ", 0) == 0) out.push_back(e.substr(7));
    }
    return out;
  }

 private:
  int fd_;
  std::map<int, std::string> paths_;
};

// The order in which a directory is taken apart: its files in enumeration
// order, then each subdirectory in enumeration order, emptied the same way
// and then removed.
void ExpectedDeletions(const fs::path& directory, std::vector<std::string>* out) {
  std::vector<std::string> subdirectories;
  for (const std::string& name : ReadDirectoryOrder(directory)) {
    if (fs::is_directory(fs::symlink_status(directory / name))) {
      subdirectories.push_back(name);
    } else {
      out->push_back((directory / name).string());
    }
  }
  for (const std::string& name : subdirectories) {
    ExpectedDeletions(directory / name, out);
    out->push_back((directory / name).string());
  }
}

TEST_F(TreeRemoval, NestedEmptyDirectoriesGoInnermostFirst) {
  const fs::path top = base_ / "top";
  MakeDirectory(top / "a" / "b" / "c" / "d");
  Watcher watcher;
  ASSERT_TRUE(watcher.ok());
  watcher.Watch(base_);
  watcher.WatchTree(top);

  EXPECT_TRUE(fsutil::RemoveDirectoryTree(Wide(top.string())));

  const std::vector<std::string> expected = {
      (top / "a" / "b" / "c" / "d").string(), (top / "a" / "b" / "c").string(),
      (top / "a" / "b").string(), (top / "a").string(), top.string()};
  EXPECT_EQ(Watcher::Deletions(watcher.Events()), expected);
  EXPECT_FALSE(fs::exists(fs::symlink_status(top)));
}

TEST_F(TreeRemoval, FilesGoInEnumerationOrderBeforeEachSubdirectoryInTurn) {
  const fs::path top = base_ / "top";
  MakeDirectory(top);
  for (const char* name : {"f1", "f2.txt", "f3.dll", ".hidden", "f5", "f6", "f7", "f8"}) MakeFile(top / name);
  for (const char* sub : {"s1", "s2", "s3"}) {
    MakeDirectory(top / sub / "inner");
    for (const char* name : {"g1", "g2", "g3", "g4"}) MakeFile(top / sub / name);
    MakeFile(top / sub / "inner" / "h");
  }
  std::vector<std::string> expected;
  ExpectedDeletions(top, &expected);
  expected.push_back(top.string());

  Watcher watcher;
  ASSERT_TRUE(watcher.ok());
  watcher.Watch(base_);
  watcher.WatchTree(top);
  EXPECT_TRUE(fsutil::RemoveDirectoryTree(Wide(top.string())));
  const std::vector<std::string> events = watcher.Events();

  EXPECT_EQ(Watcher::Deletions(events), expected);
  // Each directory is listed completely first: no entry of a directory is
  // deleted while, or before, that directory is enumerated.
  std::map<std::string, std::size_t> last_enumeration;
  std::map<std::string, std::size_t> first_deletion;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const std::string& e = events[i];
    if (e.rfind("open ", 0) == 0 || e.rfind("close ", 0) == 0) {
      last_enumeration[e.substr(e.find(' ') + 1)] = i;
    } else {
      std::string parent = fs::path(e.substr(7)).parent_path().string();
      if (parent != base_.string()) first_deletion.emplace(parent, i);
    }
  }
  for (const auto& [directory, index] : first_deletion) {
    ASSERT_EQ(last_enumeration.count(directory), 1u) << directory << " was never enumerated";
    EXPECT_LT(last_enumeration[directory], index) << directory << " was enumerated after a deletion in it";
  }
}

struct FormCase {
  const char* description;
  std::string (*write)(const fs::path& top);
};

TEST_F(TreeRemoval, SeparatorFormsAreRemovedLikeThePlainForm) {
  const FormCase cases[] = {
      {"plain", [](const fs::path& top) { return top.string(); }},
      {"trailing backslash", [](const fs::path& top) { return top.string() + "\\"; }},
      {"trailing slash", [](const fs::path& top) { return top.string() + "/"; }},
      {"backslashes throughout",
       [](const fs::path& top) {
         std::string text = top.string();
         std::replace(text.begin(), text.end(), '/', '\\');
         return text;
       }},
      {"backslashes and a trailing slash",
       [](const fs::path& top) {
         std::string text = top.string();
         std::replace(text.begin(), text.end(), '/', '\\');
         return text + "/";
       }},
      {"doubled separator inside", [](const fs::path& top) { return top.parent_path().string() + "//top"; }},
  };
  for (std::size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i << ": " << cases[i].description);
    const fs::path top = base_ / "top";
    MakeDirectory(top / "sub" / "deeper");
    MakeFile(top / "a.txt");
    MakeFile(top / "sub" / "b.txt");
    MakeFile(top / "sub" / "deeper" / "c.txt");
    MakeFile(base_ / "neighbour.txt");

    EXPECT_TRUE(fsutil::RemoveDirectoryTree(Wide(cases[i].write(top))));
    EXPECT_EQ(TreeOf(base_), std::set<std::string>{"neighbour.txt"});
    fs::remove_all(top);
  }
}

TEST_F(TreeRemoval, HiddenEntriesAreDeletedLikeAnyOther) {
  const fs::path top = base_ / "top";
  MakeDirectory(top / ".config" / "..deep");
  for (const char* name : {".hidden", "...", "..x", ".a.b"}) MakeFile(top / name);
  MakeFile(top / ".config" / ".rc");
  MakeFile(top / ".config" / "..deep" / "...");

  EXPECT_TRUE(fsutil::RemoveDirectoryTree(Wide(top.string())));
  EXPECT_TRUE(TreeOf(base_).empty());
}

TEST_F(TreeRemoval, EmptyingKeepsTheDirectoryItself) {
  const fs::path top = base_ / "top";
  MakeDirectory(top / "sub");
  MakeFile(top / "a");
  MakeFile(top / "sub" / "b");

  EXPECT_TRUE(fsutil::EmptyDirectoryTree(Wide(top.string())));
  EXPECT_EQ(TreeOf(base_), std::set<std::string>{"top"});
}

struct AbsentCase {
  const char* description;
  const char* relative;  // below base
};

TEST_F(TreeRemoval, AnAbsentDirectoryOrAFileChangesNothing) {
  MakeDirectory(base_ / "other");
  MakeFile(base_ / "other" / "kept");
  MakeFile(base_ / "plain-file");
  const std::set<std::string> before = TreeOf(base_);
  const AbsentCase cases[] = {
      {"absent directory", "missing"},
      {"absent parent", "missing/deeper"},
      {"a file, not a directory", "plain-file"},
  };
  for (std::size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i << ": " << cases[i].description);
    EXPECT_FALSE(fsutil::RemoveDirectoryTree(Wide((base_ / cases[i].relative).string())));
    EXPECT_EQ(TreeOf(base_), before);
  }
}

// A file the removal cannot delete. Unlinking on posix needs write access to
// the directory, not to the file, and root passes every permission check. So
// the removal runs in a child that has dropped to the unprivileged user
// "nobody", and the file lives in a sticky directory (like /tmp) where it
// belongs to root: nobody cannot delete it there, while nobody's own files
// beside it can be deleted. This gives what a read-only file gives on
// Windows: that one file stays, and everything else is deletable.
TEST_F(TreeRemoval, AnUndeletableFileStaysWithEveryDirectoryOnItsPath) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the removal as another user";
  const uid_t nobody = 65534;
  const gid_t nogroup = 65534;
  const fs::path top = base_ / "top";
  MakeDirectory(top / "mid" / "locked" / "sub");
  MakeDirectory(top / "gone" / "deeper");
  MakeFile(top / "a.txt");
  MakeFile(top / "gone" / "b.txt");
  MakeFile(top / "gone" / "deeper" / "c.txt");
  MakeFile(top / "mid" / "m.txt");
  MakeFile(top / "mid" / "locked" / "readonly.txt");
  MakeFile(top / "mid" / "locked" / "beside.txt");
  MakeFile(top / "mid" / "locked" / "sub" / "d.txt");
  MakeDirectory(top / "z-after");
  MakeFile(top / "z-after" / "e.txt");
  for (const auto& entry : fs::recursive_directory_iterator(base_)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), nobody, nogroup), 0) << entry.path();
  }
  ASSERT_EQ(::chown(base_.c_str(), nobody, nogroup), 0);
  ASSERT_EQ(::chown((top / "mid" / "locked").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod((top / "mid" / "locked").c_str(), 01777), 0);
  ASSERT_EQ(::chown((top / "mid" / "locked" / "readonly.txt").c_str(), 0, 0), 0);
  
  // The temporary directory itself must let nobody reach base.
  ASSERT_EQ(::access(base_.parent_path().c_str(), X_OK), 0);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(nogroup) != 0 || ::setuid(nobody) != 0) ::_exit(3);
    ::_exit(fsutil::RemoveDirectoryTree(Wide(top.string())) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "0: the top directory stays; 1: it was removed; 3: no drop to nobody";

  const std::set<std::string> expected = {"top", "top/mid", "top/mid/locked", "top/mid/locked/readonly.txt"};
  EXPECT_EQ(TreeOf(base_), expected);
}

// Links are removed as themselves and never listed into.
struct LinkCase {
  const char* description;
  std::string target;  // relative to base; "" for a link that points nowhere
};

TEST_F(TreeRemoval, LinksAreRemovedWithoutTouchingTheirTargets) {
  const LinkCase cases[] = {
      {"link to a directory outside", "outside"},
      {"link to a file outside", "outside/file.txt"},
      {"link to an empty directory outside", "outside/empty"},
      {"link to the directory holding the tree", "."},
      {"link to the tree's own top", "top"},
      {"link to a directory inside the tree", "top/real"},
      {"link that points nowhere", ""},
  };
  for (std::size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const LinkCase& c = cases[i];
    SCOPED_TRACE(testing::Message() << "case " << i << ": " << c.description);
    const fs::path top = base_ / "top";
    MakeDirectory(base_ / "outside" / "sub");
    MakeDirectory(base_ / "outside" / "empty");
    MakeFile(base_ / "outside" / "file.txt");
    MakeFile(base_ / "outside" / "sub" / "inner.txt");
    MakeDirectory(top / "real");
    MakeFile(top / "real" / "r.txt");
    MakeFile(top / "own.txt");
    fs::create_symlink(c.target.empty() ? base_ / "missing" : base_ / c.target, top / "link");
    const std::set<std::string> outside = TreeOf(base_ / "outside");

    EXPECT_TRUE(fsutil::RemoveDirectoryTree(Wide(top.string())));
    EXPECT_FALSE(fs::exists(fs::symlink_status(top)));
    EXPECT_EQ(TreeOf(base_ / "outside"), outside);
    EXPECT_EQ(TreeOf(base_), (std::set<std::string>{"outside", "outside/sub", "outside/sub/inner.txt",
                                                    "outside/empty", "outside/file.txt"}));
    fs::remove_all(base_ / "outside");
    fs::remove_all(top);
  }
}

TEST_F(TreeRemoval, ListingsSortEntriesByKindInEnumerationOrder) {
  const fs::path top = base_ / "top";
  MakeDirectory(top / "dir1");
  MakeDirectory(top / "dir2");
  MakeDirectory(base_ / "elsewhere");
  for (const char* name : {"file1", ".hidden", "file3"}) MakeFile(top / name);
  fs::create_symlink(base_ / "elsewhere", top / "dirlink");
  fs::create_symlink(top / "file1", top / "filelink");
  fs::create_symlink(base_ / "missing", top / "dangling");

  std::vector<std::string> files, subdirectories, links;
  for (const std::string& name : ReadDirectoryOrder(top)) {
    if (name == "dirlink") {
      links.push_back(name);
    } else if (name.rfind("dir", 0) == 0) {
      subdirectories.push_back(name);
    } else {
      files.push_back(name);
    }
  }
  for (const std::string& text : {top.string(), top.string() + "/", top.string() + "\\"}) {
    SCOPED_TRACE(text);
    fsutil::WideString directory = Wide(text);
    fsutil::WideStringList listed_files, listed_subdirectories, listed_links;
    EXPECT_TRUE(fsutil::ListFiles(directory, &listed_files));
    EXPECT_TRUE(fsutil::ListSubdirectories(directory, &listed_subdirectories));
    EXPECT_TRUE(fsutil::ListDirectoryLinks(directory, &listed_links));
    EXPECT_EQ(Names(listed_files), files);
    EXPECT_EQ(Names(listed_subdirectories), subdirectories);
    EXPECT_EQ(Names(listed_links), links);
    EXPECT_EQ(Narrow(directory), text);
  }
}

TEST_F(TreeRemoval, ListingAppendsToWhatTheListHolds) {
  const fs::path top = base_ / "top";
  MakeDirectory(top);
  MakeFile(top / "only");
  fsutil::WideStringList names;
  ASSERT_TRUE(names.Append(u"earlier"));
  EXPECT_TRUE(fsutil::ListFiles(Wide(top.string()), &names));
  EXPECT_TRUE(fsutil::ListFiles(Wide((base_ / "missing").string()), &names));
  EXPECT_EQ(Names(names), (std::vector<std::string>{"earlier", "only"}));
}

// Texts that would act on the current directory are refused. The current
// directory is set to a directory full of entries that must survive,
// including directories named like the blank texts (entry paths keep the
// text as passed) and like a drive.
struct RefusedCase {
  const char* description;
  std::string text;
};

TEST_F(TreeRemoval, EmptyBlankAndRelativeTextsAreRefused) {
  const fs::path cwd = base_ / "cwd";
  auto build = [&] {
    fs::remove_all(cwd);
    fs::remove_all(base_ / "top");
    MakeDirectory(cwd / "relative" / "sub");
    MakeFile(cwd / "relative" / "sub" / "file");
    MakeFile(cwd / "file");
    for (const char* blank : {" ", "    "}) {
      MakeDirectory(cwd / blank);
      MakeFile(cwd / blank / "file");
    }
    MakeDirectory(cwd / "C:" / "relative");
    MakeFile(cwd / "C:" / "relative" / "file");
    MakeDirectory(base_ / "top");
    MakeFile(base_ / "top" / "file");
  };
  build();
  const std::set<std::string> before = TreeOf(base_);
  const fs::path saved = fs::current_path();

  const RefusedCase cases[] = {
      {"empty", ""},
      {"one space", " "},
      {"spaces", "    "},
      {"relative name", "relative"},
      {"relative with backslash", "relative\\sub"},
      {"dot", "."},
      {"dot and separator", ".\\"},
      {"parent", "../top"},
      {"drive letter form, relative here", "C:\\relative"},
      {"absolute after a leading space", " " + (base_ / "top").string()},
  };
  for (std::size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i << ": " << cases[i].description);
    build();
    fs::current_path(cwd);
    EXPECT_FALSE(fsutil::EmptyDirectoryTree(Wide(cases[i].text)));
    EXPECT_FALSE(fsutil::RemoveDirectoryTree(Wide(cases[i].text)));
    fs::current_path(saved);
    EXPECT_EQ(TreeOf(base_), before);
  }
}

// Directory texts are read through NormalizePath's buffer of 260 units; a
// longer one is never cut (that would name another directory): that
// directory stays with everything in it, and so does every directory above.
struct LengthCase {
  const char* description;
  std::size_t deep_units;  // length of the deepest directory's path
  bool deep_empty;         // the deepest directory holds nothing
  bool removed;
};

TEST_F(TreeRemoval, DirectoriesTooLongForTheBufferStayWithTheirSubtree) {
  const LengthCase cases[] = {
      {"259 units fit", 259, false, true},
      {"259 units fit, empty", 259, true, true},
      {"260 units do not", 260, false, false},
      {"260 units do not, even when empty", 260, true, false},
      {"far beyond", 370, false, false},
  };
  for (std::size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const LengthCase& c = cases[i];
    SCOPED_TRACE(testing::Message() << "case " << i << ": " << c.description);
    const fs::path top = base_ / "top";
    const fs::path middle = top / std::string(100, 'm');
    const std::size_t rest = c.deep_units - middle.string().size() - 1;
    ASSERT_LT(rest, 255u);
    const fs::path deep = middle / std::string(rest, 'd');
    ASSERT_EQ(deep.string().size(), c.deep_units);
    MakeDirectory(deep);
    if (!c.deep_empty) MakeFile(deep / "in-deep");
    MakeFile(middle / "in-middle");
    MakeFile(top / "in-top");
    MakeDirectory(top / "short");
    MakeFile(top / "short" / "in-short");

    EXPECT_EQ(fsutil::RemoveDirectoryTree(Wide(top.string())), c.removed);
    if (c.removed) {
      EXPECT_TRUE(TreeOf(base_).empty());
    } else {
      const fs::path deep_relative = fs::relative(deep, base_);
      std::set<std::string> expected = {"top", fs::relative(middle, base_).string(), deep_relative.string()};
      if (!c.deep_empty) expected.insert((deep_relative / "in-deep").string());
      EXPECT_EQ(TreeOf(base_), expected);
    }
    fs::remove_all(top);
  }
}

TEST_F(TreeRemoval, ATopDirectoryTooLongForTheBufferIsRefused) {
  fs::path top = base_;
  while (top.string().size() < 300) top /= std::string(50, 't');
  MakeDirectory(top / "sub");
  MakeFile(top / "file");
  MakeFile(top / "sub" / "file");
  const std::set<std::string> before = TreeOf(base_);

  EXPECT_FALSE(fsutil::EmptyDirectoryTree(Wide(top.string())));
  EXPECT_FALSE(fsutil::RemoveDirectoryTree(Wide(top.string())));
  EXPECT_EQ(TreeOf(base_), before);
}

}  // namespace
