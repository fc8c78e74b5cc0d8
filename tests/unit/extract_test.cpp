// The record walk over crafted bodies, on the posix backend: each body is
// built record by record here, with zlib as the oracle for deflate, and the
// tree it leaves in a fresh directory is compared with what it should be.
#include "package/extract.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "package/format.h"
#include "package/locate_span.h"
#include "package/record_walk.h"
#include "platform/posix/fault_injection.h"
#include "tests/unit/scratch_directory.h"
#include "tests/support/setup_file_builder.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::string;
using namespace std::string_literals;

constexpr std::uint32_t kThreshold = package::kScratchFileThreshold;

Bytes RawDeflate(const Bytes& content, int strategy = Z_DEFAULT_STRATEGY) {
  int result = Z_OK;
  Bytes out = testing_setup::RawDeflate(content, &result, 9, 8, strategy);
  EXPECT_EQ(result, Z_STREAM_END);
  return out;
}

std::uint32_t Crc(const Bytes& content) { return testing_setup::Crc32(content); }

// One entry record. By default the data is the content itself (stored) or
// its raw deflate stream, and sizes and Crc32 are the true ones; each field
// can be overridden to craft a bad record.
struct Entry {
  Bytes name{};
  Bytes content{};
  bool deflate = false;
  std::uint32_t signature = package::kEntrySignature;
  std::uint16_t method = 9;
  Bytes extra{};
  std::int64_t crc32 = -1;              // -1: the content's
  std::int64_t compressed_size = -1;    // -1: the data's length
  std::int64_t uncompressed_size = -1;  // -1: the content's length
  Bytes data_override{};                // used when use_data_override is set
  bool use_data_override = false;
};

Bytes Record(const Entry& e) {
  Bytes data = e.use_data_override ? e.data_override : (e.deflate ? RawDeflate(e.content) : e.content);
  if (e.deflate && !e.use_data_override) {
    // Equal sizes would make the record a stored one.
    EXPECT_NE(data.size(), e.content.size()) << "choose content whose deflate stream differs in size";
  }
  Bytes r;
  testing_setup::AppendRecordHeader(
      &r, e.signature, e.method, e.crc32 >= 0 ? static_cast<std::uint32_t>(e.crc32) : Crc(e.content),
      e.compressed_size >= 0 ? static_cast<std::uint32_t>(e.compressed_size)
                             : static_cast<std::uint32_t>(data.size()),
      e.uncompressed_size >= 0 ? static_cast<std::uint32_t>(e.uncompressed_size)
                               : static_cast<std::uint32_t>(e.content.size()),
      static_cast<std::uint16_t>(e.name.size()), static_cast<std::uint16_t>(e.extra.size()));
  return r + e.name + e.extra + data;
}

Bytes Body(const std::vector<Entry>& entries, const Bytes& trailing = Bytes()) {
  Bytes body;
  for (const Entry& e : entries) body += Record(e);
  return body + trailing;
}

// Compressible text of the given size, different for each seed.
Bytes Pattern(std::size_t size, std::uint32_t seed) {
  Bytes out;
  out.reserve(size + 64);
  for (std::uint32_t line = 0; out.size() < size; ++line) {
    out += "seed " + std::to_string(seed) + " line " + std::to_string(line * 7919u % 100003u) + "\n";
  }
  out.resize(size);
  return out;
}

// What a walk left on disk below the extraction directory: files with their
// content, and directories, by relative UTF-8 path.
struct Tree {
  std::map<std::string, Bytes> files;
  std::set<std::string> directories;
  bool operator==(const Tree& o) const { return files == o.files && directories == o.directories; }
};

std::ostream& operator<<(std::ostream& os, const Tree& t) {
  os << "{files:";
  for (const auto& [name, content] : t.files) os << " \"" << name << "\"(" << content.size() << ")";
  os << "; directories:";
  for (const auto& d : t.directories) os << " \"" << d << "\"";
  return os << "}";
}

Tree ReadTree(const fs::path& root) {
  Tree t;
  if (!fs::exists(root)) return t;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(item.path(), root).string();
    if (item.is_directory()) {
      t.directories.insert(rel);
    } else {
      std::ifstream in(item.path(), std::ios::binary);
      t.files[rel] = Bytes(std::istreambuf_iterator<char>(in), {});
    }
  }
  return t;
}

using kz_test::AsciiToU16;

// A fresh directory per test, with TMPDIR pointing at an empty directory of
// its own, so that scratch files land where the test can look for them.
class ExtractTest : public testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(scratch_.Create("kz_extract_test"));
    root_ = scratch_.path();
    temp_ = root_ / "temp";
    fs::create_directory(temp_);
    const char* old = getenv("TMPDIR");
    had_tmpdir_ = old != nullptr;
    if (had_tmpdir_) old_tmpdir_ = old;
    setenv("TMPDIR", temp_.c_str(), 1);
    platform::posix::ClearFaultPlan();
  }
  void TearDown() override {
    platform::posix::ClearFaultPlan();
    if (had_tmpdir_) setenv("TMPDIR", old_tmpdir_.c_str(), 1); else unsetenv("TMPDIR");
    scratch_.Remove();
  }

  fs::path Directory(const std::string& leaf = "12vo1f2e3d") const { return root_ / leaf; }

  package::ExtractResult Extract(const Bytes& body, const fs::path& directory) {
    const std::u16string dir = AsciiToU16(directory.string());
    return package::ExtractPackageDirectly(reinterpret_cast<const std::uint8_t*>(body.data()),
                                   static_cast<std::uint32_t>(body.size()), dir.c_str());
  }

  std::size_t TempEntries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(temp_), fs::directory_iterator()));
  }

  kz_test::ScratchDirectory scratch_;
  fs::path root_;
  fs::path temp_;
  bool had_tmpdir_ = false;
  std::string old_tmpdir_;
};

struct WalkCase {
  const char* description;
  std::function<Bytes()> body;
  std::uint32_t count;
  Tree tree;
  bool directory_made = true;  // whether the extraction directory exists afterwards
};

void RunWalkCases(ExtractTest* test, const std::vector<WalkCase>& cases) {
  int row = 0;
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "row " << row << ": " << c.description);
    const fs::path dir = test->Directory("12vo" + std::to_string(row));
    const Bytes body = c.body();
    const package::ExtractResult result =
        package::ExtractPackageDirectly(reinterpret_cast<const std::uint8_t*>(body.data()),
                                static_cast<std::uint32_t>(body.size()), AsciiToU16(dir.string()).c_str());
    EXPECT_EQ(result.extracted_count, c.count);
    EXPECT_FALSE(result.local_failure);
    EXPECT_EQ(ReadTree(dir), c.tree);
    EXPECT_EQ(fs::is_directory(dir), c.directory_made);
    ++row;
  }
}

TEST_F(ExtractTest, WalksRecordsUntilTheBodyOrTheSignaturesEnd) {
  const Entry a{"a.txt", "alpha"};
  const Entry b_zip{"b.txt", "bravo", false, package::kZipLocalSignature};
  const Entry empty_name_record{"", ""};  // exactly 30 bytes
  Entry unknown = Entry{"u.txt", "unknown"};
  unknown.signature = 0x02014B50;  // a ZIP central directory header
  Entry late{"late.txt", "never reached"};
  const Bytes garbage31(31, '\x5A');

  std::vector<WalkCase> cases = {
      {"empty body", [] { return Bytes(); }, 0, {}, false},
      {"body of 29 bytes", [] { return Bytes(29, '\0'); }, 0, {}, false},
      {"a lone 30-byte record is never read",
       [&] { return Record(empty_name_record); }, 0, {}, false},
      {"unaccepted first signature", [&] { return Body({unknown, a}); }, 0, {}, false},
      {"both signatures handled alike, an unknown one ends the walk",
       [&] { return Body({a, b_zip, unknown, late}); }, 2,
       {{{"a.txt", "alpha"}, {"b.txt", "bravo"}}, {}}},
      {"exactly 30 trailing bytes are not read (they would make a counted entry)",
       [&] { return Body({a}, Record(empty_name_record)); }, 1, {{{"a.txt", "alpha"}}, {}}},
      {"30 trailing bytes of garbage", [&] { return Body({a}, Bytes(30, '\x61')); }, 1,
       {{{"a.txt", "alpha"}}, {}}},
      {"31 trailing bytes end the walk at the signature", [&] { return Body({a}, garbage31); }, 1,
       {{{"a.txt", "alpha"}}, {}}},
      {"a record ending exactly at the end of the body is handled",
       [&] { return Body({a, b_zip}); }, 2, {{{"a.txt", "alpha"}, {"b.txt", "bravo"}}, {}}},
      {"a record reaching one byte past the end ends the walk",
       [&] {
         Bytes body = Body({a, b_zip});
         body.pop_back();
         return body;
       },
       1, {{{"a.txt", "alpha"}}, {}}},
      {"a record whose Extra reaches past the end ends the walk",
       [&] {
         Entry e{"e.txt", "echo"};
         e.extra = Bytes(40, 'x');
         Bytes body = Body({a, e});
         return body.substr(0, body.size() - 10);
       },
       1, {{{"a.txt", "alpha"}}, {}}},
      {"CompressedSize 0xFFFFFFFF is too long, not short",
       [&] {
         Entry huge{"h.txt", "hotel"};
         huge.compressed_size = 0xFFFFFFFFu;
         return Body({a, huge, late});
       },
       1, {{{"a.txt", "alpha"}}, {}}},
      {"CompressedSize whose 32-bit record size would wrap around to a small one",
       [&] {
         // Name "w" and a 100-byte Extra put Data at offset 131; with this
         // CompressedSize, 30 + 1 + 100 + CompressedSize is 31 modulo 2^32.
         // A walk that wrapped would find the record planted in the Extra
         // at offset 31 and write it.
         Entry wrap{"w", ""};
         wrap.extra = Record(Entry{"planted.txt", "planted"});
         wrap.extra.resize(100, '\0');
         wrap.compressed_size = 0x100000000ll - 100;
         return Body({a, wrap});
       },
       1, {{{"a.txt", "alpha"}}, {}}},
  };
  RunWalkCases(this, cases);
}

// Where the walk ends and why, with the records it yields before: the
// reasons the host tool reports, from the same walker ExtractPackage uses.
TEST(RecordWalker, YieldsRecordsAndSaysWhyAndWhereTheWalkEnded) {
  using package::WalkEnd;
  const Bytes a = Record(Entry{"a.txt", "alpha"});
  const Bytes b = Record(Entry{"b.txt", "bravo", false, package::kZipLocalSignature});
  Entry unknown{"u.txt", "unknown"};
  unknown.signature = 0x02014B50;
  Entry huge{"h.txt", "hotel"};
  huge.compressed_size = 0xFFFFFFFFu;
  const auto at = [](const Bytes& x) { return static_cast<std::uint32_t>(x.size()); };
  struct Case {
    const char* description;
    Bytes body;
    std::vector<std::uint32_t> offsets;  // of the records yielded
    WalkEnd end;
    std::uint32_t end_offset;
    std::uint32_t signature;
  };
  const Case cases[] = {
      {"empty body", Bytes(), {}, WalkEnd::kAtBodyEnd, 0, 0},
      {"records up to the end", a + b, {0, at(a)}, WalkEnd::kAtBodyEnd, at(a + b), 0},
      {"a tail of one byte", a + "x", {0}, WalkEnd::kShortTail, at(a), 0},
      {"a tail of 30 bytes, a record's header among them, is never read",
       a + Record(Entry{"", ""}), {0}, WalkEnd::kShortTail, at(a), 0},
      {"a body of 30 bytes", Bytes(30, '\0'), {}, WalkEnd::kShortTail, 0, 0},
      {"an unknown signature after one record", a + Record(unknown) + b, {0}, WalkEnd::kBadSignature,
       at(a), 0x02014B50},
      {"31 bytes of anything", Bytes(31, '\x5A'), {}, WalkEnd::kBadSignature, 0, 0x5A5A5A5A},
      {"a record one byte longer than the rest", a + b.substr(0, b.size() - 1), {0},
       WalkEnd::kTooLong, at(a), 0},
      {"CompressedSize 0xFFFFFFFF", a + Record(huge) + b, {0}, WalkEnd::kTooLong, at(a), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    package::RecordWalker walker(
        package::ByteSpan{reinterpret_cast<const std::uint8_t*>(c.body.data()),
                          static_cast<std::uint32_t>(c.body.size())});
    std::vector<std::uint32_t> offsets;
    package::EntryRecord record;
    while (walker.Next(&record)) {
      EXPECT_EQ(walker.record_index(), offsets.size());
      EXPECT_EQ(record.name, reinterpret_cast<const std::uint8_t*>(c.body.data()) +
                                 walker.record_offset() + package::kEntryHeaderSize);
      offsets.push_back(walker.record_offset());
    }
    EXPECT_EQ(offsets, c.offsets);
    EXPECT_EQ(walker.records_read(), c.offsets.size());
    EXPECT_EQ(walker.end(), c.end);
    EXPECT_EQ(walker.end_offset(), c.end_offset);
    if (c.end == WalkEnd::kBadSignature) {
      EXPECT_EQ(walker.signature(), c.signature);
    }
    EXPECT_TRUE(walker.Exhausted() || c.end == WalkEnd::kBadSignature || c.end == WalkEnd::kTooLong);
  }
}

TEST_F(ExtractTest, TellsStoredFromDeflatedBySizesAndChecksOnlyDeflatedCrcs) {
  const Bytes text = Pattern(5000, 1);
  const Entry next{"next.txt", "after"};
  auto stored = [](Bytes name, Bytes content) { return Entry{std::move(name), std::move(content)}; };
  auto deflated = [](Bytes name, Bytes content) {
    Entry e{std::move(name), std::move(content)};
    e.deflate = true;
    return e;
  };
  std::vector<WalkCase> cases = {
      {"deflated entry with its CRC written",
       [&] { return Body({deflated("d.bin", text), next}); }, 2,
       {{{"d.bin", text}, {"next.txt", "after"}}, {}}},
      {"stored entry with a wrong Crc32 is written all the same",
       [&] {
         Entry e = stored("s.bin", "stored content");
         e.crc32 = Crc("stored content") ^ 1;
         return Body({e, next});
       },
       2, {{{"s.bin", "stored content"}, {"next.txt", "after"}}, {}}},
      {"deflated entry with a wrong Crc32 is skipped and the walk goes on",
       [&] {
         Entry e = deflated("d.bin", text);
         e.crc32 = Crc(text) ^ 0x80000000u;
         return Body({e, next});
       },
       1, {{{"next.txt", "after"}}, {}}},
      {"damaged deflate stream is skipped and the walk goes on",
       [&] {
         Entry e = deflated("d.bin", text);
         e.data_override = "\x07\x00\x00\x00\x00\x00"s;  // block type 3
         e.use_data_override = true;
         return Body({e, next});
       },
       1, {{{"next.txt", "after"}}, {}}},
      {"deflated entry whose stream gives fewer bytes than UncompressedSize is skipped",
       [&] {
         Entry e = deflated("d.bin", text);
         e.uncompressed_size = static_cast<std::int64_t>(text.size()) + 1;
         return Body({e, next});
       },
       1, {{{"next.txt", "after"}}, {}}},
      {"Method 8 over equal sizes means stored data",
       [&] {
         Entry e = stored("m8.bin", "raw bytes, not deflate");
         e.method = 8;
         return Body({e});
       },
       1, {{{"m8.bin", "raw bytes, not deflate"}}, {}}},
      {"Method 0 over differing sizes means deflated data",
       [&] {
         Entry e = deflated("m0.bin", text);
         e.method = 0;
         return Body({e});
       },
       1, {{{"m0.bin", text}}, {}}},
      {"an Extra is skipped: Data begins right after it",
       [&] {
         Entry e = stored("x.bin", "extra follows name");
         e.extra = "\x01\x00\x04\x00" "abcd"s;
         Entry f = deflated("y.bin", text);
         f.extra = Bytes(300, '\xEE');
         return Body({e, f});
       },
       2, {{{"x.bin", "extra follows name"}, {"y.bin", text}}, {}}},
      {"stored entry of size 0 gives an empty file", [&] { return Body({stored("zero", "")}); }, 1,
       {{{"zero", ""}}, {}}},
      {"deflated entry of size 0 (the empty stream) gives an empty file",
       [&] {
         Entry e = deflated("zero", "");
         return Body({e});
       },
       1, {{{"zero", ""}}, {}}},
      {"UncompressedSize of 2^31 is skipped without staging",
       [&] {
         Entry e = deflated("big.bin", text);
         e.uncompressed_size = 0x80000000ll;
         return Body({e, next});
       },
       1, {{{"next.txt", "after"}}, {}}},
      {"UncompressedSize of 0xFFFFFFFF is skipped without staging",
       [&] {
         Entry e = deflated("big.bin", text);
         e.uncompressed_size = 0xFFFFFFFFll;
         return Body({e, next});
       },
       1, {{{"next.txt", "after"}}, {}}},
  };
  RunWalkCases(this, cases);
  EXPECT_EQ(platform::posix::GetFaultCounts().scratch_files, 0u)
      << "no entry of these bodies is large enough for a scratch file";
}


TEST_F(ExtractTest, StagesUpToTheThresholdInMemoryAndAboveItInAScratchFileThatDoesNotRemain) {
  struct Row {
    const char* description;
    std::uint32_t size;
    bool deflate;
    std::uint32_t scratch_files;
  };
  const Row rows[] = {
      {"stored, 0 bytes", 0, false, 0},
      {"stored, exactly the threshold", kThreshold, false, 0},
      {"stored, one byte above the threshold", kThreshold + 1, false, 1},
      {"deflated, exactly the threshold", kThreshold, true, 0},
      {"deflated, one byte above the threshold", kThreshold + 1, true, 1},
      {"deflated, 5 MiB", 5 * kThreshold, true, 1},
  };
  int row = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "row " << row << ": " << r.description);
    Entry e{"big.bin", Pattern(r.size, static_cast<std::uint32_t>(row))};
    e.deflate = r.deflate;
    const fs::path dir = Directory("12vo" + std::to_string(row));
    platform::posix::ClearFaultPlan();
    const package::ExtractResult result = Extract(Body({e, Entry{"after.txt", "x"}}), dir);
    EXPECT_EQ(result.extracted_count, 2u);
    EXPECT_FALSE(result.local_failure);
    EXPECT_EQ(platform::posix::GetFaultCounts().scratch_files, r.scratch_files);
    EXPECT_EQ(TempEntries(), 0u) << "scratch file left in the temporary directory";
    const Tree tree = ReadTree(dir);
    ASSERT_EQ(tree.files.count("big.bin"), 1u);
    EXPECT_TRUE(tree.files.at("big.bin") == e.content) << "content differs";
    ++row;
  }
}

TEST_F(ExtractTest, TurnsNamesIntoPathsUnderTheDirectory) {
  const std::string chinese = "\xE4\xB8\xAD\xE6\x96\x87";    // 中文
  const std::string cyrillic = "\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB";  // файл
  const std::string emoji = "\xF0\x9F\x98\x80";              // U+1F600
  std::vector<WalkCase> cases = {
      {"slashes and backslashes both make subdirectories",
       [] { return Body({{"a/b/c.txt", "one"}, {"d\\e\\f.txt", "two"}, {"a\\b/g.txt", "three"}}); }, 3,
       {{{"a/b/c.txt", "one"}, {"d/e/f.txt", "two"}, {"a/b/g.txt", "three"}}, {"a", "a/b", "d", "d/e"}}},
      {"a trailing separator creates the directory, writes nothing and counts",
       [] { return Body({{"dir/", ""}, {"deep\\er\\", ""}}); }, 2,
       {{}, {"dir", "deep", "deep/er"}}},
      {"an empty name creates the extraction directory, writes nothing and counts",
       [] { return Body({{"", "ignored content"}}); }, 1, {}},
      {"a NUL byte cuts the name",
       [] { return Body({{"cut\0tail.txt"s, "nul"}}); }, 1, {{{"cut", "nul"}}, {}}},
      {"the later of two entries with the same name wins",
       [] { return Body({{"same.txt", "first"}, {"sub/x", "1"}, {"same.txt", "second"}, {"sub\\x", "2"}}); },
       4, {{{"same.txt", "second"}, {"sub/x", "2"}}, {"sub"}}},
      {"UTF-8 beyond ASCII",
       [&] { return Body({{chinese + "/" + cyrillic + ".txt", "u"}, {emoji, "e"}}); }, 2,
       {{{chinese + "/" + cyrillic + ".txt", "u"}, {emoji, "e"}}, {chinese}}},
      {"malformed UTF-8 becomes U+FFFD",
       [] { return Body({{"bad\xC0\xAF.txt", "m"}}); }, 1,
       {{{"bad\xEF\xBF\xBD\xEF\xBF\xBD.txt", "m"}}, {}}},
      {"'.' components, a leading and a doubled separator stay inside",
       [] { return Body({{"./dot.txt", "d"}, {"/lead.txt", "l"}, {"x//y.txt", "y"}, {"x/./z.txt", "z"}}); }, 4,
       {{{"dot.txt", "d"}, {"lead.txt", "l"}, {"x/y.txt", "y"}, {"x/z.txt", "z"}}, {"x"}}},
      {"a name that collides with a directory made before counts, writing nothing",
       [] { return Body({{"d/f", "inside"}, {"d", "collides"}, {"after", "a"}}); }, 3,
       {{{"d/f", "inside"}, {"after", "a"}}, {"d"}}},
  };
  RunWalkCases(this, cases);
}

// The part of an ASCII path after prefix; "" for no path.
std::string Ascii(const char16_t* path) {
  std::string ascii;
  for (; path != nullptr && *path != u'\0'; ++path) ascii += static_cast<char>(*path);
  return ascii;
}

// What the observer hears of each entry: one report per record read, in
// order, with its index, offset, outcome, judgement and path; and an entry
// that its stage call leaves out is neither staged, written nor counted.
TEST_F(ExtractTest, TellsTheObserverWhatBecameOfEachEntry) {
  using package::EntryOutcome;
  using package::EntryVerdict;
  struct Heard {
    std::uint32_t index;
    std::uint32_t offset;
    EntryOutcome outcome;
    EntryVerdict verdict;
    std::string relative;  // beneath the directory, "" for none
  };
  const Bytes text = Pattern(5000, 2);
  const Bytes large = Pattern(kThreshold + 1, 3);
  auto deflated = [](Bytes name, Bytes content) {
    Entry e{std::move(name), std::move(content)};
    e.deflate = true;
    return e;
  };
  Entry bad_crc = deflated("crc.bin", text);
  bad_crc.crc32 = Crc(text) ^ 1;
  Entry cut_stream = deflated("cut.bin", text);
  cut_stream.data_override = RawDeflate(text).substr(0, 100);
  cut_stream.use_data_override = true;
  Entry too_large = deflated("big.bin", text);
  too_large.uncompressed_size = 0x80000000ll;
  struct Row {
    const char* description;
    std::vector<Entry> entries;
    std::set<std::string> leave_out;  // names the stage call refuses
    platform::posix::FaultPlan plan;
    std::vector<EntryOutcome> outcomes;
    std::vector<EntryVerdict> verdicts;
    std::vector<std::string> relatives;  // as the walk hands them to its target
    std::uint32_t count;
  };
  const Row rows[] = {
      {"written, directory only (a separator, an empty name with data, a last level \".\")",
       {{"a/b.txt", "b"}, {"dir/", ""}, {"", "dropped"}, {"e/.", "dropped"}, {".", ""}}, {}, {},
       {EntryOutcome::kWritten, EntryOutcome::kDirectoryOnly, EntryOutcome::kDirectoryOnly,
        EntryOutcome::kDirectoryOnly, EntryOutcome::kDirectoryOnly},
       {EntryVerdict::kWritten, EntryVerdict::kWritten, EntryVerdict::kWritten, EntryVerdict::kWritten,
        EntryVerdict::kWritten},
       {"a\\b.txt", "dir", "", "e", ""}, 5},
      {"a file that cannot be created where a directory was made",
       {{"d/f", "inside"}, {"d", "collides"}}, {}, {},
       {EntryOutcome::kWritten, EntryOutcome::kNotCreated},
       {EntryVerdict::kWritten, EntryVerdict::kWritten}, {"d\\f", "d"}, 2},
      {"skipped by name, size, decoding and CRC-32",
       {{"../up.txt", "x"}, too_large, cut_stream, bad_crc, {"ok", "ok"}}, {}, {},
       {EntryOutcome::kSkipped, EntryOutcome::kSkipped, EntryOutcome::kSkipped,
        EntryOutcome::kSkipped, EntryOutcome::kWritten},
       {EntryVerdict::kRefusedName, EntryVerdict::kTooLargeToStage, EntryVerdict::kDoesNotDecode,
        EntryVerdict::kCrcMismatch, EntryVerdict::kWritten},
       {"", "", "cut.bin", "crc.bin", "ok"}, 1},
      {"left out by the stage call, a scratch-sized one among them",
       {{"kept", "k"}, deflated("large.bin", large), {"out.txt", "o"}}, {"large.bin", "out.txt"}, {},
       {EntryOutcome::kWritten, EntryOutcome::kLeftOut, EntryOutcome::kLeftOut},
       {EntryVerdict::kWritten, EntryVerdict::kWritten, EntryVerdict::kWritten},
       {"kept", "large.bin", "out.txt"}, 1},
      {"lost to a failed write", {{"w.txt", "write"}, {"after", "a"}}, {}, {1, 0, 0, 0, 0},
       {EntryOutcome::kLocalFailure, EntryOutcome::kWritten},
       {EntryVerdict::kWritten, EntryVerdict::kWritten}, {"w.txt", "after"}, 1},
      {"lost to no memory for its name", {{"n.txt", "name"}, {"after", "a"}}, {}, {0, 0, 1, 0, 0},
       {EntryOutcome::kLocalFailure, EntryOutcome::kWritten},
       {EntryVerdict::kWritten, EntryVerdict::kWritten}, {"", "after"}, 1},
  };
  int row = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "row " << row << ": " << r.description);
    const fs::path dir = Directory("12vo" + std::to_string(row));
    const Bytes body = Body(r.entries);
    struct Context {
      const Row* row;
      std::vector<Heard> heard;
      std::vector<std::string> asked;
    } context{&r, {}, {}};
    package::ExtractObserver observer;
    observer.context = &context;
    observer.stage = [](void* p, const package::EntryReport& report) {
      auto* c = static_cast<Context*>(p);
      const std::string name(reinterpret_cast<const char*>(report.record->name),
                             report.record->name_length);
      c->asked.push_back(name);
      return c->row->leave_out.count(name) == 0;
    };
    observer.report = [](void* p, const package::EntryReport& report) {
      auto* c = static_cast<Context*>(p);
      c->heard.push_back(Heard{report.index, report.offset, report.outcome,
                               report.judgement.verdict, Ascii(report.relative)});
    };
    platform::posix::SetFaultPlan(r.plan);
    const std::u16string dir16 = AsciiToU16(dir.string());
    const package::ExtractResult result = package::ExtractPackageDirectly(
        reinterpret_cast<const std::uint8_t*>(body.data()), static_cast<std::uint32_t>(body.size()),
        dir16.c_str(), &observer);
    const platform::posix::FaultCounts counts = platform::posix::GetFaultCounts();
    platform::posix::ClearFaultPlan();

    ASSERT_EQ(context.heard.size(), r.entries.size());
    std::uint32_t offset = 0;
    for (std::size_t i = 0; i < r.entries.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "entry " << i);
      const Heard& h = context.heard[i];
      EXPECT_EQ(h.index, i);
      EXPECT_EQ(h.offset, offset);
      EXPECT_EQ(h.outcome, r.outcomes[i]);
      EXPECT_EQ(h.verdict, r.verdicts[i]);
      EXPECT_EQ(h.relative, r.relatives[i]);
      offset += static_cast<std::uint32_t>(Record(r.entries[i]).size());
    }
    EXPECT_EQ(result.extracted_count, r.count);
    const bool lost = std::count(r.outcomes.begin(), r.outcomes.end(), EntryOutcome::kLocalFailure) > 0;
    EXPECT_EQ(result.local_failure, lost);
    // Asked about exactly the entries that passed their name and size checks.
    std::vector<std::string> expect_asked;
    for (std::size_t i = 0; i < r.entries.size(); ++i) {
      const bool lost_before_a_path = r.outcomes[i] == EntryOutcome::kLocalFailure && r.relatives[i].empty();
      const bool refused = r.verdicts[i] == EntryVerdict::kRefusedName ||
                           r.verdicts[i] == EntryVerdict::kTooLargeToStage;
      if (!lost_before_a_path && !refused) expect_asked.push_back(r.entries[i].name);
    }
    EXPECT_EQ(context.asked, expect_asked);
    // What was left out is nowhere, and was never staged.
    const Tree tree = ReadTree(dir);
    for (const std::string& name : r.leave_out) EXPECT_EQ(tree.files.count(name), 0u) << name;
    if (!r.leave_out.empty()) {
      EXPECT_EQ(counts.scratch_files, 0u);
    }
    for (std::size_t i = 0; i < r.entries.size(); ++i) {
      EXPECT_EQ(tree.files.count(r.entries[i].name) == 1,
                r.outcomes[i] == EntryOutcome::kWritten && r.entries[i].name != "d")
          << r.entries[i].name;
    }
    ++row;
  }
}

TEST_F(ExtractTest, ReplacesAFileThatIsAlreadyThere) {
  const fs::path dir = Directory();
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "sub" / "old.txt") << "an older and longer content";
  const package::ExtractResult result = Extract(Body({{"sub/old.txt", "new"}}), dir);
  EXPECT_EQ(result.extracted_count, 1u);
  EXPECT_EQ(ReadTree(dir), (Tree{{{"sub/old.txt", "new"}}, {"sub"}}));
}

TEST_F(ExtractTest, DoesNotWriteThroughALinkAtTheDestination) {
  const fs::path dir = Directory();
  fs::create_directories(dir);
  std::ofstream(root_ / "outside.txt") << "outside";
  fs::create_symlink(root_ / "outside.txt", dir / "link.txt");
  const package::ExtractResult result = Extract(Body({{"link.txt", "through the link"}}), dir);
  EXPECT_EQ(result.extracted_count, 1u) << "a destination that cannot be created still counts";
  EXPECT_FALSE(result.local_failure);
  std::ifstream in(root_ / "outside.txt");
  EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), {}), "outside");
}

TEST_F(ExtractTest, SkipsRefusedNamesWithoutCountingThemAndGoesOn) {
  const char* refused[] = {
      "../evil.txt", "a/../../evil.txt", "..\\evil.txt", "sub\\..", "C:evil.txt", "a:stream",
      "\\\\?\\C:\\evil.txt", "tab\there", "nul", "CON.txt", "sub/Lpt9.log", "com1", "trailing.",
      "trailing ", "dir./x", "dir /x", "...",
  };
  int row = 0;
  for (const char* name : refused) {
    SCOPED_TRACE(testing::Message() << "row " << row << ": " << name);
    const fs::path dir = Directory("12vo" + std::to_string(row));
    const package::ExtractResult result = Extract(Body({{name, "refused"}, {"ok.txt", "ok"}}), dir);
    EXPECT_EQ(result.extracted_count, 1u);
    EXPECT_FALSE(result.local_failure);
    EXPECT_EQ(ReadTree(dir), (Tree{{{"ok.txt", "ok"}}, {}}));
    EXPECT_EQ(ReadTree(root_), (Tree{{{dir.filename().string() + "/ok.txt", "ok"}},
                                     {"temp", dir.filename().string()}}))
        << "something was written outside the extraction directory";
    fs::remove_all(dir);
    ++row;
  }
}

TEST_F(ExtractTest, RefusesNamesThatMakeThePathLongerThan259Units) {
  // Directory "<root>/12vo.."; the prefix is the directory and a separator.
  const fs::path dir = Directory();
  const std::size_t prefix = dir.string().size() + 1;
  ASSERT_LT(prefix, 200u);
  const std::string fits(259 - prefix, 'f');
  const std::string too_long(260 - prefix, 'g');
  // The last ASCII unit is replaced by one that takes two UTF-16 units.
  const std::string pair_too_long = std::string(258 - prefix, 'p') + "\xF0\x9F\x98\x80";
  const package::ExtractResult result =
      Extract(Body({{too_long, "long"}, {pair_too_long, "pair"}, {fits, "fits"}}), dir);
  EXPECT_EQ(result.extracted_count, 1u);
  EXPECT_FALSE(result.local_failure);
  EXPECT_EQ(ReadTree(dir), (Tree{{{fits, "fits"}}, {}}));
}

TEST_F(ExtractTest, ReportsAnExtractionDirectoryWithNoRoomAsALocalFailure) {
  const Bytes body = Body({{"a", "x"}});
  struct Row {
    const char* description;
    std::u16string directory;
  };
  const std::u16string base = AsciiToU16(Directory().string());
  const Row rows[] = {
      {"empty directory", u""},
      {"259 units", base + std::u16string(259 - base.size(), u'x')},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.description);
    const package::ExtractResult result = package::ExtractPackageDirectly(
        reinterpret_cast<const std::uint8_t*>(body.data()), static_cast<std::uint32_t>(body.size()),
        r.directory.c_str());
    EXPECT_EQ(result.extracted_count, 0u);
    EXPECT_TRUE(result.local_failure);
  }
  // 258 units leave room for the prefix, and for no name but the empty one.
  const std::u16string longest = base + std::u16string(258 - base.size(), u'y');
  const Bytes two = Body({{"", ""}, {"a", "x"}});
  const package::ExtractResult result = package::ExtractPackageDirectly(
      reinterpret_cast<const std::uint8_t*>(two.data()), static_cast<std::uint32_t>(two.size()),
      longest.c_str());
  EXPECT_EQ(result.extracted_count, 1u);
  EXPECT_FALSE(result.local_failure);
  EXPECT_TRUE(fs::is_directory(std::string(longest.begin(), longest.end())));
}

// A destination that is not absolute (the directory given relative, or a
// prefix lost) is never written: it would name a file beside the current
// directory.
TEST_F(ExtractTest, WritesNothingUnderARelativeDirectory) {
  const fs::path before = fs::current_path();
  fs::current_path(root_);
  const Bytes body = Body({{"a", "x"}, {"sub/b", "y"}});
  const package::ExtractResult result = package::ExtractPackageDirectly(
      reinterpret_cast<const std::uint8_t*>(body.data()), static_cast<std::uint32_t>(body.size()), u"12vo-relative");
  fs::current_path(before);
  EXPECT_FALSE(fs::exists(root_ / "12vo-relative" / "a"));
  EXPECT_FALSE(fs::exists(root_ / "12vo-relative" / "sub" / "b"));
  EXPECT_FALSE(result.local_failure);
}

// Local failures: the entry is lost, the result says so, no partial file is
// left, and the walk goes on with the next record.
TEST_F(ExtractTest, ReportsLocalFailuresAndLeavesNoPartialFile) {
  const Bytes small = Pattern(70000, 7);
  const Bytes large = Pattern(kThreshold + 1, 8);
  Entry small_deflated{"small.bin", small};
  small_deflated.deflate = true;
  Entry large_deflated{"large.bin", large};
  large_deflated.deflate = true;
  const Entry after{"after.txt", "after"};
  struct Row {
    const char* description;
    Entry entry;
    platform::posix::FaultPlan plan;
  };
  const Row rows[] = {
      {"no memory for the staging buffer", small_deflated, {0, 0, 1, small.size(), 0}},
      {"no memory for the name", Entry{"name.txt", "n"}, {0, 0, 1, 0, 0}},
      {"no scratch file", large_deflated, {0, 0, 0, 0, 1}},
      {"failed write of a heap-staged entry", small_deflated, {1, 0, 0, 0, 0}},
      {"short write of a heap-staged entry", small_deflated, {0, 1, 0, 0, 0}},
      {"short write of a one-byte entry", Entry{"one.txt", "1"}, {0, 1, 0, 0, 0}},
      {"short write of a scratch-staged entry", large_deflated, {0, 1, 0, 0, 0}},
      {"failed write of a scratch-staged entry", large_deflated, {1, 0, 0, 0, 0}},
  };
  int row = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "row " << row << ": " << r.description);
    const fs::path dir = Directory("12vo" + std::to_string(row));
    const Bytes body = Body({r.entry, after});
    platform::posix::SetFaultPlan(r.plan);
    const package::ExtractResult result = Extract(body, dir);
    const platform::posix::FaultCounts counts = platform::posix::GetFaultCounts();
    platform::posix::ClearFaultPlan();
    EXPECT_EQ(counts.faults_fired, 1u) << "the fault was not reached";
    EXPECT_TRUE(result.local_failure);
    EXPECT_EQ(result.extracted_count, 1u);
    const Tree tree = ReadTree(dir);
    EXPECT_EQ(tree.files.count(r.entry.name), 0u) << "partial file left behind";
    EXPECT_EQ(tree.files.count("after.txt"), 1u) << "the walk did not go on";
    EXPECT_EQ(TempEntries(), 0u) << "scratch file left in the temporary directory";
    ++row;
  }
}

// Every allocation the walk makes, failed in turn: each failure is either
// harmless or reported, and never leaves a partial or wrong file.
TEST_F(ExtractTest, EveryFailedAllocationIsReportedOrHarmless) {
  Entry deflated{"sub/d.bin", Pattern(20000, 3)};
  deflated.deflate = true;
  const Bytes body = Body({{"a.txt", "alpha"}, deflated, {"b/c.txt", "charlie"}});
  const Tree complete{{{"a.txt", "alpha"}, {"sub/d.bin", deflated.content}, {"b/c.txt", "charlie"}},
                      {"sub", "b"}};
  platform::posix::ClearFaultPlan();
  ASSERT_EQ(Extract(body, Directory("12voclean")).extracted_count, 3u);
  const std::uint32_t allocations = platform::posix::GetFaultCounts().allocations;
  ASSERT_GT(allocations, 0u);
  for (std::uint32_t n = 1; n <= allocations; ++n) {
    SCOPED_TRACE(testing::Message() << "allocation " << n << " of " << allocations << " fails");
    const fs::path dir = Directory("12vo" + std::to_string(n));
    platform::posix::SetFaultPlan({0, 0, n, 0, 0});
    const package::ExtractResult result = Extract(body, dir);
    platform::posix::ClearFaultPlan();
    const Tree tree = ReadTree(dir);
    EXPECT_TRUE(result.local_failure);
    EXPECT_EQ(result.extracted_count, 2u);
    EXPECT_EQ(tree.files.size(), 2u);
    for (const auto& [name, content] : tree.files) {
      EXPECT_TRUE(complete.files.count(name) == 1 && complete.files.at(name) == content) << name;
    }
  }
}

// EntryCount plays no part once the package is verified: the walk goes by
// the body alone, over more or fewer records than the header claims.
TEST_F(ExtractTest, WalksTheWholeBodyWhateverEntryCountSays) {
  const Bytes body = Body({{"a.txt", "alpha"}, {"b.txt", "bravo"}, {"c.txt", "charlie"}});
  const Tree all{{{"a.txt", "alpha"}, {"b.txt", "bravo"}, {"c.txt", "charlie"}}, {}};
  const std::int32_t counts[] = {1, 2, 3, 4, 1000};
  for (const std::int32_t entry_count : counts) {
    SCOPED_TRACE(testing::Message() << "EntryCount " << entry_count);
    const testing_setup::Bytes built =
        testing_setup::PackageBytes(entry_count, testing_setup::Bytes(body.begin(), body.end()));
    const Bytes package(built.begin(), built.end());
    std::uint32_t body_length = 0;
    const package::ByteSpan span{reinterpret_cast<const std::uint8_t*>(package.data()),
                                 static_cast<std::uint32_t>(package.size())};
    ASSERT_TRUE(package::VerifyPackageAt(span, package::kMagicSize, &body_length));
    ASSERT_EQ(body_length, body.size());
    const fs::path dir = Directory("12vo" + std::to_string(entry_count));
    const package::ExtractResult result = package::ExtractPackageDirectly(
        span.data + package::kMagicSize + package::kPackageHeaderSize, body_length, AsciiToU16(dir.string()).c_str());
    EXPECT_EQ(result.extracted_count, 3u);
    EXPECT_EQ(ReadTree(dir), all);
  }
}

// A full file system: the scratch file cannot get its blocks, or the
// system writes only part of a destination file. Writing into a view of a
// scratch file that was only made longer would end the process with SIGBUS;
// each must instead be a local failure that leaves no partial file. Needs
// the right to mount a small tmpfs (root); skipped otherwise.
TEST_F(ExtractTest, ReportsAFullFileSystemAsALocalFailure) {
  struct Row {
    const char* description;
    std::size_t size;
    bool temporary_on_small;  // else the extraction directory is on it
  };
  const Row rows[] = {
      {"scratch file in a full temporary directory", kThreshold + 1, true},
      {"destination file written short", 200000, false},
  };
  int row = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.description);
    const fs::path small = root_ / ("small" + std::to_string(row));
    fs::create_directory(small);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    setenv("TMPDIR", (r.temporary_on_small ? small : temp_).c_str(), 1);
    const fs::path dir = r.temporary_on_small ? Directory("12vo" + std::to_string(row)) : small / "12vo";
    Entry entry{"entry.bin", Pattern(r.size, 5)};
    entry.deflate = true;
    const Bytes body = Body({entry, {"after.txt", "after"}});
    // In a child, so that a crash is reported and the tmpfs still unmounted.
    const pid_t child = fork();
    if (child == 0) {
      const package::ExtractResult result = Extract(body, dir);
      _exit(result.local_failure && result.extracted_count == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "the walk was ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "not one entry counted with a local failure";
    EXPECT_EQ(ReadTree(dir), (Tree{{{"after.txt", "after"}}, {}}));
    if (r.temporary_on_small) {
      EXPECT_TRUE(fs::is_empty(small));
    }
    EXPECT_EQ(umount(small.c_str()), 0);
    ++row;
  }
}

}  // namespace
