// The walk's write side, seen through a fake write target: what the walk
// asks of the target for each entry (the paths it hands over, the writes,
// whether it keeps a file), and what it makes of each answer the target
// can give: a directory that cannot be made, a file that cannot be
// created, a failed or short write, a name that keeps what it held.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "package/extract.h"
#include "package/write_target.h"
#include "tests/support/setup_file_builder.h"

namespace {

using package::EntryOutcome;
using Bytes = testing_setup::Bytes;

std::string Narrow(const char16_t* text) {
  std::string out;
  for (; *text != u'\0'; ++text) out += static_cast<char>(*text);
  return out;
}

// Records every call as a line of text and answers as its faults say, by
// the relative path the call names. The fake's file handles count from 1.
struct FakeTarget : package::WriteTarget {
  std::set<std::string> directory_fails;
  std::map<std::string, platform::OsError> create_fails;
  std::map<std::string, std::uint32_t> writes_only;  // bytes a write to that file takes
  std::set<std::string> name_kept;                   // the close keeps what the name held
  std::vector<std::string> calls;
  std::map<platform::NativeHandle, std::string> open;

  FakeTarget() {
    context = this;
    make_directories = [](void* c, const char16_t* relative) {
      auto* t = static_cast<FakeTarget*>(c);
      t->calls.push_back("dirs \"" + Narrow(relative) + "\"");
      return t->directory_fails.count(Narrow(relative)) == 0;
    };
    create_file = [](void* c, const char16_t* relative, platform::OsError* error) {
      auto* t = static_cast<FakeTarget*>(c);
      const std::string path = Narrow(relative);
      t->calls.push_back("create " + path);
      const auto fails = t->create_fails.find(path);
      if (fails != t->create_fails.end()) {
        *error = fails->second;
        return platform::kInvalidFile;
      }
      const auto file = static_cast<platform::NativeHandle>(t->open.size() + 1);
      t->open[file] = path;
      return file;
    };
    write = [](void* c, platform::NativeHandle file, const std::uint8_t*, std::uint32_t size_bytes) {
      auto* t = static_cast<FakeTarget*>(c);
      t->calls.push_back("write " + std::to_string(size_bytes));
      const auto limit = t->writes_only.find(t->open.at(file));
      return limit != t->writes_only.end() && limit->second < size_bytes ? limit->second : size_bytes;
    };
    close = [](void* c, platform::NativeHandle file, bool keep) {
      auto* t = static_cast<FakeTarget*>(c);
      t->calls.push_back(keep ? "close, kept" : "close, deleted");
      return keep && t->name_kept.count(t->open.at(file)) == 0;
    };
  }
};

struct Heard {
  EntryOutcome outcome;
  platform::OsError error;
};

void Told(void* context, const package::EntryReport& report) {
  static_cast<std::vector<Heard>*>(context)->push_back(Heard{report.outcome, report.error});
}

Bytes Stored(const std::vector<std::pair<std::string, std::string>>& entries) {
  Bytes body;
  for (const auto& [name, content] : entries) {
    const Bytes data(content.begin(), content.end());
    testing_setup::AppendRecord(&body, name, data, static_cast<std::uint32_t>(data.size()),
                                testing_setup::Crc32(data));
  }
  return body;
}

TEST(WriteTarget, TheWalkHandsItNormalisedPathsAndActsOnEachOfItsAnswers) {
  // A deflated entry whose CRC-32 differs reaches no target call at all.
  Bytes bad_crc;
  const Bytes text(3000, 't');
  int deflated = 0;
  testing_setup::AppendRecord(&bad_crc, "crc.txt", testing_setup::RawDeflate(text, &deflated),
                              static_cast<std::uint32_t>(text.size()), testing_setup::Crc32(text) ^ 1);
  ASSERT_NE(deflated, 0);
  struct Row {
    const char* description;
    Bytes body;
    std::function<void(FakeTarget*)> faults;
    std::vector<std::string> calls;
    std::vector<EntryOutcome> outcomes;
    std::vector<platform::OsError> errors;
    std::uint32_t count;
    bool local_failure;
  };
  const auto none = [](FakeTarget*) {};
  const Row rows[] = {
      {"\".\", empty and leading levels, either separator, and directory names",
       Stored({{"a/./b.txt", "bb"}, {".\\c.txt", "c"}, {"", ""}, {"/d//e/", ""}}), none,
       {"dirs \"a\"", "create a\\b.txt", "write 2", "close, kept", "dirs \"\"", "create c.txt", "write 1",
        "close, kept", "dirs \"\"", "dirs \"d\\e\""},
       {EntryOutcome::kWritten, EntryOutcome::kWritten, EntryOutcome::kDirectoryOnly,
        EntryOutcome::kDirectoryOnly},
       {0, 0, 0, 0}, 4, false},
      {"a file that cannot be created counts, with the target's error, and the walk goes on",
       Stored({{"x.txt", "x"}, {"y.txt", "y"}}), [](FakeTarget* t) { t->create_fails["x.txt"] = 13; },
       {"dirs \"\"", "create x.txt", "dirs \"\"", "create y.txt", "write 1", "close, kept"},
       {EntryOutcome::kNotCreated, EntryOutcome::kWritten}, {13, 0}, 2, false},
      {"a directory that cannot be made: the file is still asked for",
       Stored({{"sub/f", "f"}}),
       [](FakeTarget* t) {
         t->directory_fails.insert("sub");
         t->create_fails["sub\\f"] = 2;
       },
       {"dirs \"sub\"", "create sub\\f"}, {EntryOutcome::kNotCreated}, {2}, 1, false},
      {"a short write deletes the file and is a local failure",
       Stored({{"short.bin", "0123456789"}, {"after", "a"}}),
       [](FakeTarget* t) { t->writes_only["short.bin"] = 4; },
       {"dirs \"\"", "create short.bin", "write 10", "close, deleted", "dirs \"\"", "create after", "write 1",
        "close, kept"},
       {EntryOutcome::kLocalFailure, EntryOutcome::kWritten}, {0, 0}, 1, true},
      {"a write that takes nothing is one too",
       Stored({{"none.bin", "abc"}}), [](FakeTarget* t) { t->writes_only["none.bin"] = 0; },
       {"dirs \"\"", "create none.bin", "write 3", "close, deleted"}, {EntryOutcome::kLocalFailure}, {0}, 0,
       true},
      {"a name that keeps what it held: not created, counted, no local failure",
       Stored({{"kept.txt", "new"}}), [](FakeTarget* t) { t->name_kept.insert("kept.txt"); },
       {"dirs \"\"", "create kept.txt", "write 3", "close, kept"}, {EntryOutcome::kNotCreated}, {0}, 1, false},
      {"an empty file is created and closed after a write of nothing",
       Stored({{"empty", ""}}), none, {"dirs \"\"", "create empty", "write 0", "close, kept"},
       {EntryOutcome::kWritten}, {0}, 1, false},
      {"a deflated entry whose CRC-32 differs asks nothing of the target",
       bad_crc, none, {}, {EntryOutcome::kSkipped}, {0}, 0, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.description);
    FakeTarget target;
    r.faults(&target);
    std::vector<Heard> heard;
    const package::ExtractObserver observer{nullptr, Told, &heard};
    const package::ExtractResult result = package::ExtractPackage(
        r.body.data(), static_cast<std::uint32_t>(r.body.size()), u"/extraction", target, &observer);
    EXPECT_EQ(target.calls, r.calls);
    ASSERT_EQ(heard.size(), r.outcomes.size());
    for (std::size_t i = 0; i < heard.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "entry " << i);
      EXPECT_EQ(heard[i].outcome, r.outcomes[i]);
      EXPECT_EQ(heard[i].error, r.errors[i]);
    }
    EXPECT_EQ(result.extracted_count, r.count);
    EXPECT_EQ(result.local_failure, r.local_failure);
  }
}

}  // namespace
