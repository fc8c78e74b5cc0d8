#include "tools/kzsetup/pack.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "package/format.h"
#include "package/write/writer.h"
#include "tools/kzsetup/files.h"
#include "tools/kzsetup/json.h"
#include "tools/kzsetup/names.h"
#include "tools/kzsetup/progress.h"
#include "tools/kzsetup/report.h"
#include "tools/kzsetup/sign.h"
#include "platform/posix/host_files.h"

namespace kzsetup {

namespace fs = std::filesystem;
namespace writer = package::writer;

namespace {

// One file to pack: its path for messages, the name it gets, and the file
// itself, open from the moment it was listed until it is read.
struct Source {
  fs::path file;
  std::string name;
  std::uint64_t size_bytes = 0;
  platform::posix::Input input;
};

// The entry name for a PATH as given: slashes only, "." levels and empty
// levels dropped. Absolute paths and ".." would lead out of the extraction
// directory and are refused.
std::string NameOf(const std::string& given) {
  if (!given.empty() && given.front() == '/') Fail(given, "absolute paths cannot be packed");
  std::string name;
  std::size_t start = 0;
  while (start <= given.size()) {
    std::size_t end = given.find('/', start);
    if (end == std::string::npos) end = given.size();
    const std::string level = given.substr(start, end - start);
    if (level == "..") Fail(given, "\"..\" cannot be packed");
    if (!level.empty() && level != ".") {
      if (!name.empty()) name += '/';
      name += level;
    }
    start = end + 1;
  }
  return name;
}

constexpr char kLinkHint[] = "(--dereference packs what it names)";

// What a walk needs to know: whether links are followed, and the directories
// it is inside of, so that a followed link back into one of them is refused
// instead of walked for ever.
struct Walk {
  bool dereference = false;
  std::vector<platform::posix::FileIdentity> open_directories;
};

void CheckEntry(const fs::path& file, const std::string& name, std::uint64_t size_bytes) {
  if (name.empty()) Fail(file.string(), "a file needs a name in the package");
  // A backslash separates directory levels in the package, as a slash does.
  if (name.find('\\') != std::string::npos) {
    Fail(file.string(), "a backslash in a name would be taken for a directory separator");
  }
  if (name.size() > package::kMaxNameBytes) {
    Fail(file.string(), "the name is longer than 65535 bytes");
  }
  const std::string problem = NameProblem(name, kAssumedPrefixUnits);
  if (!problem.empty()) Fail(file.string(), problem);
  if (size_bytes > package::kMaxEntryBytes) Fail(file.string(), "entry of 2^31 bytes or more");
  if (size_bytes > package::kMaxStagedEntrySize) {
    Fail(file.string(), "entry of " + std::to_string(size_bytes) +
                            " bytes: the launcher stages entries of at most " +
                            std::to_string(package::kMaxStagedEntrySize) +
                            " bytes; --further-data carries larger payloads, which are mapped with "
                            "the setup file but never staged");
  }
}

// Adds what input is: a regular file as one source, a directory as its
// entries in sorted order of their names, each opened relative to it.
void Collect(platform::posix::Input input, const fs::path& file, const std::string& name,
             Walk* walk, std::vector<Source>* sources) {
  if (input.kind == platform::posix::InputKind::kOther) {
    Fail(file.string(), "not a regular file or directory (a FIFO, device or socket)");
  }
  if (input.kind != platform::posix::InputKind::kRegular &&
      input.kind != platform::posix::InputKind::kDirectory) {
    Fail(file.string(), InputRefusal(input, kLinkHint));
  }
  if (input.kind == platform::posix::InputKind::kRegular) {
    CheckEntry(file, name, input.identity.size_bytes);
    const std::uint64_t size_bytes = input.identity.size_bytes;
    sources->push_back(Source{file, name, size_bytes, std::move(input)});
    return;
  }
  for (const platform::posix::FileIdentity& open : walk->open_directories) {
    if (open.device == input.identity.device && open.inode == input.identity.inode) {
      Fail(file.string(), "a link that leads back into a directory that contains it");
    }
  }
  std::vector<std::string> children;
  int error = 0;
  if (!platform::posix::ListDirectory(input.handle.Get(), &children, &error)) {
    Fail(file.string(), CannotRead(error));
  }
  std::sort(children.begin(), children.end());
  walk->open_directories.push_back(input.identity);
  for (const std::string& child : children) {
    Collect(platform::posix::OpenInputAt(input.handle.Get(), child, walk->dereference),
            file / child, name.empty() ? child : name + "/" + child, walk, sources);
  }
  walk->open_directories.pop_back();
}

// Opens a PATH as given, level by level from the -C directory, so that no
// level is a link unless links are followed.
platform::posix::Input OpenGiven(const platform::posix::Input& base, const fs::path& base_path,
                                 const std::string& name, bool dereference) {
  platform::posix::Input current =
      platform::posix::OpenInputAt(base.handle.Get(), ".", dereference);
  fs::path at = base_path;
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string level = name.substr(start, end - start);
    at /= level;
    if (current.kind != platform::posix::InputKind::kDirectory) {
      Fail(at.string(), current.kind == platform::posix::InputKind::kRegular
                            ? CannotOpen(ENOTDIR)
                            : InputRefusal(current, kLinkHint));
    }
    platform::posix::Input next =
        platform::posix::OpenInputAt(current.handle.Get(), level, dereference);
    if (end < name.size() && next.kind == platform::posix::InputKind::kLink) {
      Fail(at.string(), InputRefusal(next, kLinkHint));
    }
    current = std::move(next);
    start = end + 1;
  }
  return current;
}

// Two names that Windows takes for one file, and a file that another entry
// needs as a directory, are refused: the launcher would lose one of them.
void CheckCollisions(const std::vector<Source>& sources) {
  WindowsFileNames files;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const std::size_t earlier = files.Add(i, sources[i].name);
    if (earlier != WindowsFileNames::kNone) {
      const std::string& other = sources[earlier].name;
      Fail(sources[i].file.string(),
           other == sources[i].name
               ? "packed more than once as \"" + Printable(other) + "\""
               : "\"" + Printable(sources[i].name) + "\" and \"" + Printable(other) +
                     "\" are the same file on Windows");
    }
  }
  for (const WindowsFileNames::DirectoryClash& clash : files.DirectoryClashes()) {
    Fail(sources[clash.entry].file.string(),
         "needs \"" + Printable(sources[clash.file].name) +
             "\" as a directory, but it is a file of the package");
  }
}

void CheckModule(const std::vector<Source>& sources, const fs::path& base) {
  for (const Source& source : sources) {
    if (IsInstallerModule(reinterpret_cast<const std::uint8_t*>(source.name.data()),
                          source.name.size())) {
      return;
    }
  }
  Fail((base / ToUtf8(package::kInstallerModuleName)).string(),
       "not among the files packed: the package needs the installer module at its top level "
       "(--allow-no-module packs without it)");
}

// Runs task(0) to task(count - 1) on the given number of threads, in the
// order given, while the calling thread draws the progress line. A task
// reports its failure by returning its reason ("" for none; "-" when it has
// reported it already); the failures are returned by index.
template <typename Task>
std::vector<std::string> RunParallel(std::size_t count, unsigned jobs, Progress* progress,
                                     const Task& task) {
  std::vector<std::string> failures(count);
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::condition_variable finished;
  unsigned finished_workers = 0;
  auto work = [&]() {
    for (std::size_t k = next++; k < count; k = next++) {
      try {
        failures[k] = task(k);
      } catch (const Failure&) {
        failures[k] = "-";
      } catch (const std::bad_alloc&) {
        failures[k] = "out of memory";
      } catch (const std::exception& e) {
        failures[k] = e.what();
      }
    }
    std::lock_guard<std::mutex> lock(mutex);
    ++finished_workers;
    finished.notify_one();
  };
  if (jobs > count) jobs = static_cast<unsigned>(count);
  if (jobs == 0) jobs = 1;
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < jobs; ++t) threads.emplace_back(work);
  {
    std::unique_lock<std::mutex> lock(mutex);
    while (finished_workers < jobs) {
      lock.unlock();
      progress->Show();
      lock.lock();
      finished.wait_for(lock, std::chrono::milliseconds(100),
                        [&] { return finished_workers == jobs; });
    }
  }
  for (std::thread& thread : threads) thread.join();
  return failures;
}

// One piece of deflating work: a whole entry, or one part of a large one.
struct Piece {
  std::size_t entry = 0;
  std::size_t part = 0;   // index of the part, for a split entry
  bool split = false;
  std::size_t size_bytes = 0;
};

// Reads and deflates every entry, one thread per core, large pieces first.
// Each result lands at its entry's index and each part at its place, so the
// bytes do not depend on the threads. Failures are reported afterwards, the
// first entry's first.
std::vector<writer::EncodedEntry> EncodeAll(std::vector<Source>& sources,
                                            const PackArguments& arguments, Progress* progress) {
  unsigned jobs = arguments.jobs != 0 ? arguments.jobs : std::thread::hardware_concurrency();
  const std::size_t n = sources.size();

  std::vector<std::vector<std::uint8_t>> contents(n);
  std::vector<std::string> failures =
      RunParallel(n, jobs, progress, [&](std::size_t i) -> std::string {
        contents[i] = ReadInputFile(sources[i].file.string(), sources[i].input);
        sources[i].input.handle.Reset();
        return "";
      });
  for (std::size_t i = 0; i < n; ++i) {
    if (failures[i] == "-") throw Failure{};
    if (!failures[i].empty()) Fail(sources[i].file.string(), failures[i]);
  }

  const Compression& compression = arguments.compression;
  const bool may_split = !compression.best && compression.level != 0;
  std::vector<Piece> pieces;
  std::vector<std::vector<std::vector<std::uint8_t>>> parts(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t size = contents[i].size();
    if (may_split && size > kSplitAboveBytes) {
      parts[i].resize((size + kPartBytes - 1) / kPartBytes);
      for (std::size_t k = 0; k < parts[i].size(); ++k) {
        pieces.push_back(Piece{i, k, true, std::min(kPartBytes, size - k * kPartBytes)});
      }
    } else {
      pieces.push_back(Piece{i, 0, false, size});
    }
  }
  std::stable_sort(pieces.begin(), pieces.end(),
                   [](const Piece& a, const Piece& b) { return a.size_bytes > b.size_bytes; });

  std::vector<writer::EncodedEntry> encoded(n);
  failures = RunParallel(pieces.size(), jobs, progress, [&](std::size_t k) -> std::string {
    const Piece& piece = pieces[k];
    const writer::ByteView content = writer::ViewOf(contents[piece.entry]);
    std::string reason;
    bool done = false;
    if (piece.split) {
      const std::size_t begin = piece.part * kPartBytes;
      done = DeflatePart(content, begin, begin + piece.size_bytes, compression.level,
                         &parts[piece.entry][piece.part], &reason);
    } else {
      // One encoder per piece: libdeflate's state is large but cheap to make
      // next to deflating a whole entry at its strongest level.
      EntryEncoder encoder(compression);
      done = encoder.Encode(content, &encoded[piece.entry], &reason);
    }
    progress->Add(piece.size_bytes);
    if (!done && reason.empty()) reason = "could not be deflated";
    return done ? "" : reason;
  });
  // The failure of the first entry in the package's order is the one told.
  std::size_t first = pieces.size();
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    if (!failures[k].empty() && (first == pieces.size() || pieces[k].entry < pieces[first].entry)) {
      first = k;
    }
  }
  if (first != pieces.size()) {
    if (failures[first] == "-") throw Failure{};
    Fail(sources[pieces[first].entry].file.string(), failures[first]);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!parts[i].empty()) JoinParts(writer::ViewOf(contents[i]), parts[i], &encoded[i]);
  }
  return encoded;
}


// What a pack wrote, for --json: the setup file, the launcher it began
// with, where the package lies, each entry as laid, and the further data.
void DescribeWritten(json::Value* document, const PackArguments& arguments,
                     std::uint64_t launcher_bytes, const writer::SetupFileAssembly& assembly,
                     std::uint64_t further_bytes) {
  document->Set("size", assembly.size_bytes());
  document->Set("launcher", arguments.launcher);
  document->Set("launcher_bytes", launcher_bytes);
  document->Set("package_offset", assembly.package_offset());
  json::Value& entries = document->Set("entries", json::Value::Array());
  for (std::size_t i = 0; i < assembly.records().size(); ++i) {
    const writer::Record& record = assembly.records()[i];
    json::Value& entry = entries.Push(json::Value::Object());
    entry.Set("index", std::uint64_t{i + 1});
    json::SetName(&entry, reinterpret_cast<const std::uint8_t*>(record.name.data()),
                  record.name.size());
    entry.Set("size", record.encoded.content_size_bytes);
    entry.Set("compressed_size", std::uint64_t{record.encoded.data.size()});
    entry.Set("method", record.encoded.deflated ? "deflated" : "stored");
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(record.encoded.crc32));
    entry.Set("crc32", crc);
  }
  document->Set("further_data_length", further_bytes);
}

int Pack(const PackArguments& arguments, json::Value* document) {
  SignCommand sign_command;
  if (!arguments.sign_command.empty()) {
    std::string reason;
    if (!ParseSignCommand(arguments.sign_command, &sign_command, &reason)) {
      Report("--sign-command", reason);
      return kExitUsage;
    }
  }
  try {
    platform::posix::RaiseOpenFileLimit();
    const bool dereference = arguments.dereference;
    // The launcher and the further data are named on the command line by
    // the user, and followed if they are links, as tar follows the archive
    // it is given; what they lead to must still be regular files. Only the
    // tree's members are refused as links unless dereference.
    std::vector<std::uint8_t> launcher =
        ReadInputFile(arguments.launcher, OpenInputFile(arguments.launcher, true, kLinkHint));
    // The certificate table lies behind the image, where the package goes,
    // and a signature over the bare launcher would not hold for the setup
    // file anyway: the entry that points to it is cleared.
    const bool unsigned_now = writer::ClearCertificateTable(&launcher);
    writer::SetupFileAssembly assembly;
    writer::Error error;
    if (!assembly.SetLauncher(writer::ViewOf(launcher), &error)) {
      Fail(arguments.launcher, error.reason);
    }

    const fs::path base = arguments.directory.empty() ? fs::path() : fs::path(arguments.directory);
    // The -C directory itself is the caller's choice and is followed if it
    // is a link, as tar -C does; nothing below it is unless dereference.
    const platform::posix::Input base_input =
        platform::posix::OpenInput(arguments.directory.empty() ? "." : arguments.directory, true);
    if (base_input.kind != platform::posix::InputKind::kDirectory) {
      const std::string refusal = InputRefusal(base_input, "");
      Fail(arguments.directory, refusal.empty() ? "not a directory" : refusal);
    }
    std::vector<Source> sources;
    Walk walk;
    walk.dereference = dereference;
    for (const std::string& given : arguments.paths) {
      const std::string name = NameOf(given);
      fs::path file = base / name;
      if (name.empty()) file = base.empty() ? fs::path(".") : base;
      Collect(OpenGiven(base_input, base, name, dereference), file, name, &walk, &sources);
    }
    CheckCollisions(sources);
    if (!arguments.allow_no_module) CheckModule(sources, base);

    std::uint64_t further_bytes = 0;
    platform::posix::Input further;
    if (!arguments.further_data.empty()) {
      further = OpenInputFile(arguments.further_data, true, kLinkHint);
      further_bytes = further.identity.size_bytes;
    }
    if (sources.empty()) Fail(arguments.output, "no files to pack");
    // What the setup file holds besides the entries' data; with stored
    // entries (level 0) the data is known before anything is read.
    const bool all_stored = !arguments.compression.best && arguments.compression.level == 0;
    std::uint64_t known_bytes = assembly.OutsideBodyBytes(further_bytes);
    std::uint64_t content_bytes = 0;
    for (const Source& source : sources) {
      known_bytes += writer::RecordBytes(source.name.size(), all_stored ? source.size_bytes : 0);
      content_bytes += source.size_bytes;
    }
    if (known_bytes > package::kMaxSetupFileBytes) {
      Fail(arguments.output, writer::kSetupFileTooLarge);
    }
    if (unsigned_now && !arguments.quiet && sign_command.empty()) {
      Report(arguments.launcher, "note: its signature is left out; sign " + arguments.output +
                                     " after packing");
    }

    // Each PE entry is packed as its signed staging copy (sign.h).
    if (!sign_command.empty()) {
      std::vector<EntryToSign> to_sign;
      for (Source& source : sources) {
        to_sign.push_back(EntryToSign{source.file.string(), source.name, &source.input});
      }
      SignPeEntries(sign_command, to_sign, arguments.output);
      content_bytes = 0;
      for (Source& source : sources) {
        source.size_bytes = source.input.identity.size_bytes;
        CheckEntry(source.file, source.name, source.size_bytes);
        content_bytes += source.size_bytes;
      }
    }

    Progress progress("packing", content_bytes, !arguments.quiet && StderrIsTerminal());
    std::vector<writer::EncodedEntry> encoded = EncodeAll(sources, arguments, &progress);
    progress.Finish();

    std::uint64_t largest_entry = 0;
    for (const Source& source : sources) largest_entry = std::max(largest_entry, source.size_bytes);
    std::vector<writer::Record> records(sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i) {
      records[i].name = sources[i].name;
      records[i].encoded = std::move(encoded[i]);
    }
    if (!assembly.Lay(std::move(records), further_bytes, &error)) {
      Fail(error.subject == writer::ErrorSubject::kEntry ? sources[error.entry_index].file.string()
                                                         : arguments.output,
           error.reason);
    }
    const std::uint64_t setup_bytes = assembly.size_bytes();
    if (!package::FitsLauncherAddressSpace(setup_bytes, largest_entry)) {
      Fail(arguments.output, "the setup file (" + std::to_string(setup_bytes) + " bytes) and its largest entry (" +
                                 std::to_string(largest_entry) + " bytes) together pass " +
                                 std::to_string(package::kMaxMappedAndStagedBytes) +
                                 " bytes, more than the launcher maps and stages at once on most systems");
    }
    if (!sign_command.empty()) {
      // The finished file is signed as a named staging copy, then copied to
      // OUT's name as any setup file is written.
      const platform::posix::Input signed_setup =
          SignSetupFile(sign_command, arguments.output, [&](const ByteWriter& write) {
            assembly.Write(write);
            if (further.handle.IsValid()) CopyInput(arguments.further_data, further, write);
          });
      const std::uint64_t signed_bytes = signed_setup.identity.size_bytes;
      if (signed_bytes > package::kMaxSetupFileBytes) {
        Fail(arguments.output, std::string("signed: ") + writer::kSetupFileTooLarge);
      }
      if (!package::FitsLauncherAddressSpace(signed_bytes, largest_entry)) {
        Fail(arguments.output, "signed, the setup file has " + std::to_string(signed_bytes) +
                                   " bytes, more than the launcher maps and stages beside its "
                                   "largest entry");
      }
      ReplacingFile out(arguments.output);
      out.CopyFrom(arguments.output, signed_setup);
      out.Commit();
      return kExitOk;
    }
    ReplacingFile out(arguments.output);
    assembly.Write([&out](const std::uint8_t* data, std::size_t size_bytes) {
      out.Write(data, size_bytes);
    });
    if (further.handle.IsValid()) out.CopyFrom(arguments.further_data, further);
    out.Commit();
    if (document != nullptr) {
      DescribeWritten(document, arguments, launcher.size(), assembly, further_bytes);
    }
    return kExitOk;
  } catch (const Failure&) {
    return kExitBadData;
  } catch (const std::bad_alloc&) {
    Report(arguments.output, "out of memory");
    return kExitBadData;
  }
}

}  // namespace

int RunPack(const PackArguments& arguments) {
  return json::RunCommand(arguments.json, "pack", arguments.output,
                          [&](json::Value* document) { return Pack(arguments, document); });
}

}  // namespace kzsetup
