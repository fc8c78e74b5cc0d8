#include <sys/mman.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "package/locate.h"
#include "package/write/raw_deflate.h"
#include "package/write/writer.h"
#include "tests/support/setup_file_builder.h"
#include "tests/support/temp_file.h"

namespace {

namespace writer = package::writer;

using testing_setup::Bytes;
using testing_setup::Get16;
using testing_setup::Get32;
using testing_setup::kImageEnd;
using testing_setup::PeImage;
using testing_setup::StandardImage;
using testing_setup::TempFile;

Bytes RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  Bytes b(n);
  for (auto& byte : b) byte = static_cast<std::uint8_t>(random());
  return b;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Repeated(const std::string& line, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += line + std::to_string(i) + "\n";
  return Text(s);
}

// zlib as the oracle: the content decoded from a record's Data.
bool InflateRaw(const Bytes& data, std::size_t size, Bytes* out) {
  out->assign(size, 0);
  z_stream s{};
  if (inflateInit2(&s, -15) != Z_OK) return false;
  s.next_in = const_cast<Bytef*>(data.data());
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = out->data();
  s.avail_out = static_cast<uInt>(out->size());
  const int r = inflate(&s, Z_FINISH);
  const bool ok = r == Z_STREAM_END && s.total_out == size && s.total_in == data.size();
  inflateEnd(&s);
  return ok;
}

std::size_t RawDeflatedSize(const Bytes& content) {
  int result = Z_OK;
  return testing_setup::RawDeflate(content, &result, 9, 9).size();
}

// A content whose raw deflated form is exactly `difference` bytes longer
// than itself (negative: shorter): a few random bytes followed by a run of
// 'a', found by trying.
Bytes ContentDeflatingTo(int difference) {
  for (std::size_t prefix = 1; prefix <= 32; ++prefix) {
    for (unsigned seed = 0; seed < 16; ++seed) {
      for (std::size_t run = 0; run < 64; ++run) {
        Bytes content = RandomBytes(prefix, seed);
        content.resize(prefix + run, 'a');
        if (static_cast<long>(RawDeflatedSize(content)) - static_cast<long>(content.size()) ==
            difference) {
          return content;
        }
      }
    }
  }
  ADD_FAILURE() << "no content found that deflates to " << difference << " bytes more";
  return {};
}

struct ReadRecord {
  std::uint32_t signature, crc32, compressed_size, uncompressed_size;
  std::uint16_t version_needed, flags, method, mod_time, mod_date, extra_length;
  std::string name;
  Bytes data;
};

// Walks the records of a body, as the format lays them out.
std::vector<ReadRecord> ReadRecords(const std::uint8_t* body, std::uint32_t length) {
  const Bytes b(body, body + length);
  std::vector<ReadRecord> records;
  std::size_t at = 0;
  while (at < b.size()) {
    ReadRecord r{};
    r.signature = Get32(b, at);
    r.version_needed = Get16(b, at + 4);
    r.flags = Get16(b, at + 6);
    r.method = Get16(b, at + 8);
    r.mod_time = Get16(b, at + 10);
    r.mod_date = Get16(b, at + 12);
    r.crc32 = Get32(b, at + 14);
    r.compressed_size = Get32(b, at + 18);
    r.uncompressed_size = Get32(b, at + 22);
    const std::uint16_t name_length = Get16(b, at + 26);
    r.extra_length = Get16(b, at + 28);
    at += 30;
    if (at + name_length + r.extra_length + r.compressed_size > b.size()) {
      ADD_FAILURE() << "record runs past the end of the body";
      break;
    }
    r.name.assign(b.begin() + static_cast<std::ptrdiff_t>(at),
                  b.begin() + static_cast<std::ptrdiff_t>(at + name_length));
    at += name_length + r.extra_length;
    r.data.assign(b.begin() + static_cast<std::ptrdiff_t>(at),
                  b.begin() + static_cast<std::ptrdiff_t>(at + r.compressed_size));
    at += r.compressed_size;
    records.push_back(std::move(r));
  }
  return records;
}

struct OwnedEntry {
  std::string name;
  Bytes content;
};

std::vector<writer::EntrySource> Sources(const std::vector<OwnedEntry>& entries) {
  std::vector<writer::EntrySource> sources;
  for (const OwnedEntry& e : entries) sources.push_back({e.name, writer::ViewOf(e.content)});
  return sources;
}

// Writes the setup file to disk, finds and tests it with the launcher's own
// functions and checks every record against its entry. Returns the records.
std::vector<ReadRecord> ExpectReadsBack(const Bytes& launcher, std::uint32_t image_end,
                                        const std::vector<OwnedEntry>& entries,
                                        const Bytes& further, const Bytes& setup) {
  std::vector<ReadRecord> records;
  TempFile temp("kz-writer");
  EXPECT_TRUE(temp.Write(setup));
  platform::ScopedView view;
  const std::uint8_t* header = package::LocatePackageInFile(temp.wide_path().c_str(), &view);
  EXPECT_NE(header, nullptr);
  if (header == nullptr) return records;
  EXPECT_EQ(header, view.Get().base + image_end + 4) << "package not at the image end offset";
  std::uint32_t length = 0;
  const std::uint8_t* body = package::VerifyPackage(header, view.Get(), &length);
  EXPECT_NE(body, nullptr);
  if (body == nullptr) return records;

  // The launcher's bytes up to its image end, TimeDateStamp now naming the
  // package; nothing of the launcher behind its image end.
  const std::uint32_t stamp_at = Get32(launcher, 60) + 8;
  for (std::uint32_t i = 0; i < image_end; ++i) {
    if (i >= stamp_at && i < stamp_at + 4) continue;
    if (setup[i] != launcher[i]) {
      ADD_FAILURE() << "launcher byte " << i << " changed";
      break;
    }
  }
  EXPECT_EQ(Get32(setup, stamp_at), image_end);
  EXPECT_EQ(static_cast<std::int32_t>(Get32(setup, image_end + 4)),
            static_cast<std::int32_t>(entries.size()));
  EXPECT_EQ(setup.size(), image_end + 16u + length + further.size());
  EXPECT_TRUE(std::equal(further.begin(), further.end(),
                         setup.end() - static_cast<std::ptrdiff_t>(further.size())));

  records = ReadRecords(body, length);
  EXPECT_EQ(records.size(), entries.size());
  for (std::size_t i = 0; i < std::min(records.size(), entries.size()); ++i) {
    SCOPED_TRACE(entries[i].name);
    const ReadRecord& r = records[i];
    const Bytes& content = entries[i].content;
    EXPECT_EQ(r.signature, 0x15145C61u);
    EXPECT_EQ(r.version_needed, 20);
    EXPECT_EQ(r.flags, 2);
    EXPECT_EQ(r.method, 9);
    EXPECT_EQ(r.mod_time, 0);
    EXPECT_EQ(r.mod_date, 0);
    EXPECT_EQ(r.extra_length, 0);
    EXPECT_EQ(r.name, entries[i].name);
    EXPECT_EQ(r.uncompressed_size, content.size());
    EXPECT_EQ(r.crc32, testing_setup::Crc(content));
    if (r.compressed_size == r.uncompressed_size) {
      EXPECT_EQ(r.data, content) << "equal sizes must mean stored data";
    } else {
      EXPECT_LT(r.compressed_size, r.uncompressed_size) << "deflated data longer than stored";
      Bytes decoded;
      EXPECT_TRUE(InflateRaw(r.data, content.size(), &decoded));
      EXPECT_EQ(decoded, content);
    }
  }
  return records;
}

std::vector<OwnedEntry> MixedEntries() {
  return {
      {"KZInstaller.dll", Repeated("module code ", 2000)},
      {"data/empty.bin", Bytes{}},
      {"data/one.bin", Bytes{0x42}},
      {"data/random.bin", RandomBytes(4096, 1)},
      {"deep/a/b/c/notes.txt", Text("short text, short text, short text, short text.")},
      {"\xC3\xBC" "ber/na\xC3\xAFve.txt", Repeated("utf-8 ", 50)},
  };
}

TEST(PackageWriter, OutputReadsBackThroughLocationAndVerification) {
  PeImage image_without_raw_tail = StandardImage(0x12345678);
  image_without_raw_tail.sections.push_back({kImageEnd, 0});
  Bytes with_string_table = StandardImage(0).Build();
  testing_setup::Append(&with_string_table, Bytes(14, 0x5A));  // behind the image end
  struct {
    const char* description;
    Bytes launcher;
    std::vector<OwnedEntry> entries;
    Bytes further;
  } const cases[] = {
      {"launcher ending at its image end", StandardImage(0x12345678).Build(), MixedEntries(), {}},
      {"launcher longer than its image end", with_string_table, MixedEntries(), RandomBytes(300, 2)},
      {"last section without raw data", image_without_raw_tail.Build(), MixedEntries(), {}},
      {"one empty entry", StandardImage().Build(), {{"KZInstaller.dll", Bytes{}}}, Bytes(10, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    Bytes setup;
    writer::Error error;
    writer::Options options;
    options.further_data = writer::ViewOf(c.further);
    const std::vector<writer::EntrySource> sources = Sources(c.entries);
    ASSERT_TRUE(writer::WriteSetupFile(writer::ViewOf(c.launcher), sources, options, &setup, &error))
        << error.reason;
    ExpectReadsBack(c.launcher, kImageEnd, c.entries, c.further, setup);
    Bytes again;
    ASSERT_TRUE(writer::WriteSetupFile(writer::ViewOf(c.launcher), sources, options, &again, &error));
    EXPECT_EQ(again, setup) << "the same input gave different bytes";
  }
}

// A setup file streamed through BodyStream as pack writes it (each head's
// place kept and filled in behind the Data, the Data handed over in pieces,
// a deflated attempt written over by the stored content, the PackageHeader
// filled in last) has the bytes of the one laid out whole.
TEST(BodyStream, StreamedRecordsAreTheBytesOfTheAssembledSetupFile) {
  const Bytes launcher = StandardImage(0x12345678).Build();
  std::vector<OwnedEntry> entries = MixedEntries();
  entries.push_back({"stored/after/attempt.bin", RandomBytes(5000, 3)});
  const Bytes further = RandomBytes(100, 4);
  Bytes whole;
  writer::Error error;
  writer::Options options;
  options.further_data = writer::ViewOf(further);
  ASSERT_TRUE(writer::WriteSetupFile(writer::ViewOf(launcher), Sources(entries), options, &whole,
                                     &error))
      << error.reason;

  writer::SetupFileAssembly assembly;
  ASSERT_TRUE(assembly.SetLauncher(writer::ViewOf(launcher), &error)) << error.reason;
  Bytes out;
  auto append = [&out](const std::uint8_t* data, std::size_t size_bytes) {
    out.insert(out.end(), data, data + size_bytes);
  };
  auto put_at = [&out](const Bytes& bytes, std::size_t at) {
    ASSERT_LE(at + bytes.size(), out.size());
    std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
  };
  assembly.WriteLauncher(append);
  writer::BodyStream body;
  const std::size_t header_at = out.size();
  out.resize(out.size() + body.PackageHeader().size());
  for (const OwnedEntry& entry : entries) {
    SCOPED_TRACE(entry.name);
    writer::EncodedEntry encoded;
    std::string reason;
    ASSERT_TRUE(writer::EncodeEntry(writer::ViewOf(entry.content), 9, &encoded, &reason)) << reason;
    const std::size_t head_at = out.size();
    out.resize(out.size() + writer::BodyStream::HeadBytes(entry.name.size()));
    const std::size_t data_at = out.size();
    if (!encoded.deflated && !entry.content.empty()) {
      // The deflated attempt, longer than the content, then written over.
      Bytes attempt;
      ASSERT_TRUE(writer::DeflateRaw(nullptr, 0, entry.content.data(), entry.content.size(), 9,
                                     true, &attempt, &reason));
      ASSERT_GE(attempt.size(), entry.content.size());
      append(attempt.data(), attempt.size());
      body.AddData(attempt.data(), attempt.size());
      out.resize(data_at);
      body.DropData();
    }
    const std::size_t half = encoded.data.size() / 2;
    for (const auto& [begin, end] : {std::pair<std::size_t, std::size_t>{0, half},
                                     std::pair<std::size_t, std::size_t>{half, encoded.data.size()}}) {
      append(encoded.data.data() + begin, end - begin);
      body.AddData(encoded.data.data() + begin, end - begin);
    }
    EXPECT_EQ(body.data_bytes(), encoded.data.size());
    put_at(body.EndRecord(entry.name, encoded.crc32, encoded.content_size_bytes), head_at);
  }
  put_at(body.PackageHeader(), header_at);
  EXPECT_EQ(body.body_bytes(), out.size() - header_at - body.PackageHeader().size());
  out.insert(out.end(), further.begin(), further.end());
  EXPECT_EQ(out, whole);
  ExpectReadsBack(launcher, kImageEnd, entries, further, out);
}

TEST(PackageWriter, StoresWhenDeflatingDoesNotShorten) {
  struct {
    const char* description;
    Bytes content;
    int level;
    bool deflated;
  } const cases[] = {
      {"deflated form one byte shorter", ContentDeflatingTo(-1), 9, true},
      {"deflated form exactly as long", ContentDeflatingTo(0), 9, false},
      {"deflated form one byte longer", ContentDeflatingTo(1), 9, false},
      {"empty content", Bytes{}, 9, false},
      {"incompressible content", RandomBytes(70000, 3), 9, false},
      {"compressible content", Repeated("line ", 5000), 9, true},
      {"compressible content at level 1", Repeated("line ", 5000), 1, true},
      // Level 0 only stores, in blocks longer than what they hold; a stored
      // block of a few bytes outgrows zlib's bound for the stream.
      {"one byte at level 0", Bytes{0x42}, 0, false},
      {"five bytes at level 0", Bytes(5, 0), 0, false},
      {"empty content at level 0", Bytes{}, 0, false},
      {"compressible content at level 0", Repeated("line ", 5000), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    const std::vector<OwnedEntry> entries = {{"entry.bin", c.content}};
    const Bytes launcher = StandardImage().Build();
    Bytes setup;
    writer::Error error;
    writer::Options options;
    options.deflate_level = c.level;
    ASSERT_TRUE(writer::WriteSetupFile(writer::ViewOf(launcher), Sources(entries), options, &setup,
                                       &error))
        << error.reason;
    const std::vector<ReadRecord> records = ExpectReadsBack(launcher, kImageEnd, entries, {}, setup);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].compressed_size < records[0].uncompressed_size, c.deflated);
    if (!c.deflated) {
      EXPECT_EQ(records[0].data, c.content);
    }
  }
}

// A stream deflated in parts, each primed with the content before it, reads
// back as the whole content; every part but the last ends on a byte with
// the empty stored block of a sync flush.
TEST(DeflateRaw, PartsJoinIntoOneStream) {
  const Bytes content = [] {
    Bytes b = Repeated("a line that repeats across the parts ", 3000);
    testing_setup::Append(&b, RandomBytes(20000, 4));
    return b;
  }();
  struct {
    const char* description;
    std::vector<std::size_t> cuts;  // where each part after the first begins
    int level;
  } const cases[] = {
      {"one part", {}, 9},
      {"three parts", {40000, 90000}, 9},
      {"parts shorter than the window", {1000, 2000, 3000}, 6},
      {"a part that is only history's copy", {50000, 50001}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    std::vector<std::size_t> starts = {0};
    starts.insert(starts.end(), c.cuts.begin(), c.cuts.end());
    starts.push_back(content.size());
    Bytes stream;
    for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
      const std::size_t begin = starts[k];
      const std::size_t history = std::min<std::size_t>(begin, 32768);
      const bool last = k + 2 == starts.size();
      Bytes part;
      std::string reason;
      ASSERT_TRUE(writer::DeflateRaw(content.data() + begin - history, history,
                                     content.data() + begin, starts[k + 1] - begin, c.level, last,
                                     &part, &reason))
          << reason;
      if (!last) {
        ASSERT_GE(part.size(), 4u);
        EXPECT_TRUE(std::equal(part.end() - 4, part.end(), Bytes{0, 0, 0xFF, 0xFF}.begin()))
            << "part " << k << " does not end with an empty stored block";
      }
      testing_setup::Append(&stream, part);
    }
    Bytes decoded;
    EXPECT_TRUE(InflateRaw(stream, content.size(), &decoded));
    EXPECT_EQ(decoded, content);
  }
}

TEST(ClearCertificateTable, ZeroesTheSecurityEntryOnlyWhenItNamesATable) {
  constexpr std::size_t kEntry = 64 + 24 + 128;
  struct {
    const char* description;
    std::uint32_t offset, size_bytes;
    bool cleared;
  } const cases[] = {
      {"signed", kImageEnd, 0x48, true},
      {"an offset without a size", kImageEnd, 0, true},
      {"unsigned", 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    Bytes launcher = StandardImage().Build();
    testing_setup::Put32(&launcher, kEntry, c.offset);
    testing_setup::Put32(&launcher, kEntry + 4, c.size_bytes);
    Bytes expected = launcher;
    testing_setup::Put32(&expected, kEntry, 0);
    testing_setup::Put32(&expected, kEntry + 4, 0);
    EXPECT_EQ(writer::ClearCertificateTable(&launcher), c.cleared);
    EXPECT_EQ(launcher, expected);
  }
  Bytes not_pe32 = StandardImage().Build();
  testing_setup::Put16(&not_pe32, 64 + 24, 0x20B);
  testing_setup::Put32(&not_pe32, kEntry + 4, 0x48);
  const Bytes before = not_pe32;
  EXPECT_FALSE(writer::ClearCertificateTable(&not_pe32));
  EXPECT_EQ(not_pe32, before) << "a PE32+ image was changed";
}

// Memory of the given size that reads as zeros and costs nothing until
// touched: for sizes at the format's limits.
class LargeZeros {
 public:
  explicit LargeZeros(std::size_t size_bytes) : size_(size_bytes) {
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<const std::uint8_t*>(p);
  }
  ~LargeZeros() {
    if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  }
  LargeZeros(const LargeZeros&) = delete;
  LargeZeros& operator=(const LargeZeros&) = delete;
  writer::ByteView view() const { return writer::ByteView{data_, size_}; }

 private:
  std::size_t size_;
  const std::uint8_t* data_ = nullptr;
};

TEST(PackageWriter, RefusesWhatTheFormatCannotCarry) {
  constexpr std::size_t k2GiB = 0x80000000u;
  const LargeZeros entry_of_2gib(k2GiB);
  const LargeZeros further_of_2gib(k2GiB);
  // Further data that brings the setup file to exactly 2 GiB together with
  // one record "a" of one stored byte (30 + 1 + 1 bytes).
  const LargeZeros further_to_2gib(k2GiB - kImageEnd - 16 - 32);
  ASSERT_NE(entry_of_2gib.view().data, nullptr);
  ASSERT_NE(further_of_2gib.view().data, nullptr);
  ASSERT_NE(further_to_2gib.view().data, nullptr);

  const Bytes one{'x'};
  const std::string name_65535(65535, 'n');
  const std::string name_65536(65536, 'n');
  auto patched = [](std::size_t at, std::uint32_t value, int width) {
    Bytes b = StandardImage().Build();
    if (width == 2) {
      testing_setup::Put16(&b, at, static_cast<std::uint16_t>(value));
    } else {
      testing_setup::Put32(&b, at, value);
    }
    return b;
  };
  PeImage no_sections = StandardImage();
  no_sections.override_section_count = true;
  PeImage too_many_sections = no_sections;
  too_many_sections.section_count = 0xFFFF;
  PeImage data_behind_last = StandardImage();
  data_behind_last.sections = {{0x400, 0x200}, {0x200, 0x200}};
  Bytes short_launcher = StandardImage().Build();
  short_launcher.resize(kImageEnd - 1);
  Bytes signed_launcher = patched(64 + 24 + 132, 8, 4);
  testing_setup::Put32(&signed_launcher, 64 + 24 + 128, kImageEnd);

  using writer::ErrorSubject;
  struct {
    const char* description;
    Bytes launcher;
    std::vector<writer::EntrySource> entries;
    writer::ByteView further;
    bool ok;
    ErrorSubject subject;
    std::size_t entry_index;
  } const cases[] = {
      {"launcher without MZ", Bytes(0x600, 0), {{"a", writer::ViewOf(one)}}, {}, false,
       ErrorSubject::kLauncher, 0},
      {"launcher without PE signature", patched(64, 0, 4), {{"a", writer::ViewOf(one)}}, {}, false,
       ErrorSubject::kLauncher, 0},
      {"optional header of 240 bytes", patched(64 + 20, 240, 2), {{"a", writer::ViewOf(one)}}, {},
       false, ErrorSubject::kLauncher, 0},
      {"PE32+ image", patched(64 + 24, 0x20B, 2), {{"a", writer::ViewOf(one)}}, {}, false,
       ErrorSubject::kLauncher, 0},
      {"launcher carrying a certificate table", signed_launcher, {{"a", writer::ViewOf(one)}}, {},
       false, ErrorSubject::kLauncher, 0},
      {"no sections", no_sections.Build(), {{"a", writer::ViewOf(one)}}, {}, false,
       ErrorSubject::kLauncher, 0},
      {"section table beyond the end of the launcher", too_many_sections.Build(),
       {{"a", writer::ViewOf(one)}}, {}, false, ErrorSubject::kLauncher, 0},
      {"launcher shorter than its image end", short_launcher, {{"a", writer::ViewOf(one)}}, {},
       false, ErrorSubject::kLauncher, 0},
      {"section data behind the last section's", data_behind_last.Build(),
       {{"a", writer::ViewOf(one)}}, {}, false, ErrorSubject::kLauncher, 0},
      {"no entries", StandardImage().Build(), {}, {}, false, ErrorSubject::kSetupFile, 0},
      {"empty name", StandardImage().Build(), {{"a", writer::ViewOf(one)}, {"", writer::ViewOf(one)}},
       {}, false, ErrorSubject::kEntry, 1},
      {"name of 65535 bytes", StandardImage().Build(), {{name_65535, writer::ViewOf(one)}}, {}, true,
       ErrorSubject::kSetupFile, 0},
      {"name of 65536 bytes", StandardImage().Build(), {{name_65536, writer::ViewOf(one)}}, {},
       false, ErrorSubject::kEntry, 0},
      {"entry of 2^31 bytes", StandardImage().Build(),
       {{"a", writer::ViewOf(one)}, {"b", writer::ViewOf(one)}, {"big", entry_of_2gib.view()}}, {},
       false, ErrorSubject::kEntry, 2},
      {"further data of 2 GiB", StandardImage().Build(), {{"a", writer::ViewOf(one)}},
       further_of_2gib.view(), false, ErrorSubject::kSetupFile, 0},
      {"setup file of exactly 2 GiB", StandardImage().Build(), {{"a", writer::ViewOf(one)}},
       further_to_2gib.view(), false, ErrorSubject::kSetupFile, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    Bytes setup;
    writer::Error error;
    writer::Options options;
    options.further_data = c.further;
    const bool ok =
        writer::WriteSetupFile(writer::ViewOf(c.launcher), c.entries, options, &setup, &error);
    ASSERT_EQ(ok, c.ok) << error.reason;
    if (ok) {
      std::vector<OwnedEntry> owned;
      for (const auto& e : c.entries) {
        owned.push_back({e.name, Bytes(e.content.data, e.content.data + e.content.size_bytes)});
      }
      ExpectReadsBack(c.launcher, kImageEnd, owned, {}, setup);
      continue;
    }
    EXPECT_EQ(error.subject, c.subject);
    if (c.subject == ErrorSubject::kEntry) {
      EXPECT_EQ(error.entry_index, c.entry_index);
    }
    EXPECT_FALSE(error.reason.empty());
  }
}

}  // namespace
