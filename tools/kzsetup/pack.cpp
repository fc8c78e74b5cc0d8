#include "tools/kzsetup/pack.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "package/format.h"
#include "package/write/writer.h"
#include "tools/kzsetup/input_files.h"
#include "tools/kzsetup/setup_file_checks.h"
#include "tools/kzsetup/json.h"
#include "tools/kzsetup/names.h"
#include "tools/kzsetup/progress.h"
#include "tools/kzsetup/report.h"
#include "tools/kzsetup/sign.h"
#include "platform/host/files.h"
#include "platform/host/path_syntax.h"
#include "platform/host/staging.h"

namespace kzsetup {

namespace writer = package::writer;

namespace {

// A directory as the walk listed it: one level below its parent, which was
// listed before it; the -C directory, kBase, is the top and has no entry of
// its own in the table. A directory that --entry names has kOwnPath for
// parent and is opened by its path, file, as the user gave it.
struct ListedDirectory {
  std::size_t parent = 0;
  std::string level;
  std::string file;  // its path for messages
  platform::host::FileIdentity identity;
};
constexpr std::size_t kBase = 0;
constexpr std::size_t kOwnPath = static_cast<std::size_t>(-1);

// One file to pack: its path for messages, the name it gets, the directory
// it was listed in (its last level is the last level of name; kOwnPath for
// a file that --entry names, opened by its path) and what fstat said of it
// then. Nothing of it stays open between listing and
// reading but a signed staging copy, which has no other name to open.
struct Source {
  std::string file;  // as the user named it, or below what they named
  std::string name;
  std::uint64_t size_bytes = 0;
  std::size_t directory = kBase;
  platform::host::FileIdentity identity;
  platform::host::Input signed_copy;
};

std::string LastLevel(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// The entry name for a PATH as given: its levels, split where the system
// separates them (a backslash too on Windows), joined by slashes, "."
// levels and empty levels dropped. Absolute paths and ".." would lead out
// of the extraction directory and are refused.
std::string NameOf(const std::string& given) {
  if (platform::host::IsRootedPath(given)) Fail(given, "absolute paths cannot be packed");
  std::string name;
  std::size_t start = 0;
  while (start <= given.size()) {
    std::size_t end = start;
    while (end < given.size() && !platform::host::IsPathSeparator(given[end])) ++end;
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
// instead of walked for ever. It fills in the table of the directories it
// listed (the -C directory's place first), by which the files are found
// again when they are read.
struct Walk {
  bool dereference = false;
  std::vector<platform::host::FileIdentity> open_directories;
  std::vector<ListedDirectory> directories = std::vector<ListedDirectory>(1);

  // Enters a directory met at level in the listed directory parent.
  std::size_t Add(std::size_t parent, const std::string& level, const std::string& file,
                  const platform::host::FileIdentity& identity) {
    directories.push_back(ListedDirectory{parent, level, file, identity});
    return directories.size() - 1;
  }
};

// Opens listed files again, each when it is read, where the walk found it:
// level by level from the -C directory, with links followed only when the
// walk followed them. Every directory on the way must be the one listed
// (its device and inode) and the file must still have the identity fstat
// gave when it was listed (device, inode, size, modification and change
// times); anything else, a file gone or replaced by a link or a FIFO
// included, fails as "changed while being read". One directory is held open
// between calls, the last one reached, so that the files of a directory,
// which the package's order keeps together, are opened from it: a reader
// holds at most two descriptors of the tree, whatever its size.
class Reopener {
 public:
  Reopener(const platform::host::Input& base, const Walk& walk) : base_(base), walk_(walk) {}

  platform::host::Input Open(const Source& source) {
    platform::host::Input input =
        source.directory == kOwnPath
            ? platform::host::OpenInput(source.file, walk_.dereference)
            : platform::host::OpenInputAt(DirectoryOf(source.directory), LastLevel(source.name),
                                          walk_.dereference);
    FailOnOpenError(input, source.file);
    if (input.kind != platform::host::InputKind::kRegular || input.identity != source.identity) {
      Fail(source.file, "changed while being read");
    }
    return input;
  }

 private:
  // A file or directory that is gone is a change; any other failed open is
  // told with the system's reason.
  static void FailOnOpenError(const platform::host::Input& input, const std::string& file) {
    if (input.kind == platform::host::InputKind::kError && !platform::host::IsMissing(input.error)) {
      Fail(file, CannotOpen(input.error));
    }
  }

  platform::NativeHandle DirectoryOf(std::size_t index) {
    if (index == kBase) return base_.handle.Get();
    if (held_.handle.IsValid() && held_index_ == index) return held_.handle.Get();
    // The levels from the held directory, when index lies below it, or
    // else from the -C directory or the directory that --entry named.
    std::vector<std::size_t> levels;
    std::size_t from = index;
    while (from != kBase && from != kOwnPath &&
           !(held_.handle.IsValid() && from == held_index_)) {
      levels.push_back(from);
      from = walk_.directories[from].parent;
    }
    platform::host::Input current;
    if (from != kBase && from != kOwnPath) current = std::move(held_);
    held_ = platform::host::Input{};
    for (auto at = levels.rbegin(); at != levels.rend(); ++at) {
      const ListedDirectory& listed = walk_.directories[*at];
      platform::host::Input next =
          listed.parent == kOwnPath
              ? platform::host::OpenInput(listed.file, walk_.dereference)
              : platform::host::OpenInputAt(
                    current.handle.IsValid() ? current.handle.Get() : base_.handle.Get(),
                    listed.level, walk_.dereference);
      FailOnOpenError(next, listed.file);
      if (next.kind != platform::host::InputKind::kDirectory ||
          next.identity.device != listed.identity.device ||
          next.identity.inode != listed.identity.inode) {
        Fail(listed.file, "changed while being read");
      }
      current = std::move(next);
    }
    held_ = std::move(current);
    held_index_ = index;
    return held_.handle.Get();
  }

  const platform::host::Input& base_;
  const Walk& walk_;
  platform::host::Input held_;
  std::size_t held_index_ = kBase;
};

void CheckEntry(const std::string& file, const std::string& name, std::uint64_t size_bytes) {
  if (name.empty()) Fail(file, "a file needs a name in the package");
  // A backslash separates directory levels in the package, as a slash does.
  if (name.find('\\') != std::string::npos) {
    Fail(file, "a backslash in a name would be taken for a directory separator");
  }
  if (name.size() > package::kMaxNameBytes) {
    Fail(file, "the name is longer than 65535 bytes");
  }
  const std::string problem = NameProblem(name, kAssumedPrefixUnits);
  if (!problem.empty()) Fail(file, problem);
  if (size_bytes > package::kMaxEntryBytes) Fail(file, "entry of 2^31 bytes or more");
  if (size_bytes > package::kMaxStagedEntrySize) {
    Fail(file, "entry of " + std::to_string(size_bytes) +
                   " bytes: the launcher stages entries of at most " +
                   std::to_string(package::kMaxStagedEntrySize) +
                   " bytes; --further-data carries larger payloads, which are mapped with "
                   "the setup file but never staged");
  }
}

// Adds what input is: a regular file as one source, a directory as its
// entries in sorted order of their names, each opened relative to it and,
// unless it is a directory, closed again once it has been judged; only the
// directories being walked stay open. directory is the listed directory a
// regular file is in, or the directory's own place in the table.
void Collect(platform::host::Input input, const std::string& file, const std::string& name,
             std::size_t directory, Walk* walk, std::vector<Source>* sources) {
  if (input.kind == platform::host::InputKind::kOther) {
    Fail(file, "not a regular file or directory (a FIFO, device or socket)");
  }
  if (input.kind != platform::host::InputKind::kRegular &&
      input.kind != platform::host::InputKind::kDirectory) {
    Fail(file, InputRefusal(input, kLinkHint));
  }
  if (input.kind == platform::host::InputKind::kRegular) {
    CheckEntry(file, name, input.identity.size_bytes);
    const std::uint64_t size_bytes = input.identity.size_bytes;
    sources->push_back(Source{file, name, size_bytes, directory, input.identity, {}});
    return;
  }
  for (const platform::host::FileIdentity& open : walk->open_directories) {
    if (open.device == input.identity.device && open.inode == input.identity.inode) {
      Fail(file, "a link that leads back into a directory that contains it");
    }
  }
  std::vector<std::string> children;
  platform::OsError error = 0;
  if (!platform::host::ListDirectory(input.handle.Get(), &children, &error)) {
    Fail(file, CannotRead(error));
  }
  std::sort(children.begin(), children.end());
  walk->open_directories.push_back(input.identity);
  for (const std::string& child : children) {
    platform::host::Input opened =
        platform::host::OpenInputAt(input.handle.Get(), child, walk->dereference);
    const std::string child_file = JoinHostPath(file, child);
    const std::size_t at = opened.kind == platform::host::InputKind::kDirectory
                               ? walk->Add(directory, child, child_file, opened.identity)
                               : directory;
    Collect(std::move(opened), child_file, name.empty() ? child : name + "/" + child, at, walk,
            sources);
  }
  walk->open_directories.pop_back();
}

// Opens a PATH as given, level by level from the -C directory, so that no
// level is a link unless links are followed. The directories on the way are
// entered in the walk's table; *directory is the place of the one the PATH
// ends in, or of the directory it names.
platform::host::Input OpenGiven(const platform::host::Input& base, const std::string& base_path,
                                const std::string& name, Walk* walk, std::size_t* directory) {
  const bool dereference = walk->dereference;
  platform::host::Input current =
      platform::host::OpenInputAt(base.handle.Get(), ".", dereference);
  *directory = kBase;
  std::string at = base_path;
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string level = name.substr(start, end - start);
    at = JoinHostPath(at, level);
    if (current.kind != platform::host::InputKind::kDirectory) {
      Fail(at, current.kind == platform::host::InputKind::kRegular
                   ? CannotOpen(platform::host::NotDirectoryError())
                   : InputRefusal(current, kLinkHint));
    }
    platform::host::Input next =
        platform::host::OpenInputAt(current.handle.Get(), level, dereference);
    if (end < name.size() && next.kind == platform::host::InputKind::kLink) {
      Fail(at, InputRefusal(next, kLinkHint));
    }
    if (next.kind == platform::host::InputKind::kDirectory) {
      *directory = walk->Add(*directory, level, at, next.identity);
    }
    current = std::move(next);
    start = end + 1;
  }
  return current;
}

// Two names that Windows takes for one file, and a file that another entry
// needs as a directory, are refused: the launcher would lose one of them.
void CheckCollisions(const std::vector<Source>& sources) {
  WindowsFileNames files([&sources](std::size_t i) { return sources[i].name; });
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const std::size_t earlier = files.Add(i, sources[i].name);
    if (earlier != WindowsFileNames::kNone) {
      const std::string& other = sources[earlier].name;
      Fail(sources[i].file, other == sources[i].name
                                ? "packed more than once as \"" + Printable(other) + "\""
                                : "\"" + Printable(sources[i].name) + "\" and \"" +
                                      Printable(other) + "\" are the same file on Windows");
    }
  }
  for (const WindowsFileNames::DirectoryClash& clash : files.DirectoryClashes()) {
    Fail(sources[clash.entry].file, "needs \"" + Printable(sources[clash.file].name) +
                                        "\" as a directory, but it is a file of the package");
  }
}

// The package needs the installer module at its top level, and one that the
// launcher can run, judged in test's words (setup_file_checks.h). allow_no_module
// packs without it, and packs one that the launcher cannot run with a
// warning instead of refusing it.
void CheckModule(const std::vector<Source>& sources, const std::string& base,
                 bool allow_no_module, Reopener* reopener) {
  for (const Source& source : sources) {
    if (!IsInstallerModule(reinterpret_cast<const std::uint8_t*>(source.name.data()),
                           source.name.size())) {
      continue;
    }
    // CheckEntry has held the module below what the launcher stages, so
    // its size fits a span.
    const std::vector<std::uint8_t> content = ReadInputFile(source.file, reopener->Open(source));
    const std::string problem = ModuleContentProblem(
        package::ByteSpan{content.data(), static_cast<std::uint32_t>(content.size())});
    if (problem.empty()) return;
    if (!allow_no_module) {
      Fail(source.file, problem + kModuleNotRunnable + " (--allow-no-module packs it anyway)");
    }
    Report(source.file, "warning: " + problem + kModuleNotRunnable);
    return;
  }
  if (allow_no_module) return;
  Fail(JoinHostPath(base, ToUtf8(package::kInstallerModuleName)),
       "not among the files packed: the package needs the installer module at its top level "
       "(--allow-no-module packs without it)");
}

// One piece of work, in the package's order: a whole entry, or one part of
// a large one. Pieces are read and encoded by the workers and written by
// the writer in this order.
struct Piece {
  std::size_t entry = 0;
  bool split = false;        // a part of an entry read and encoded in parts
  bool last = true;          // the entry's last piece
  std::uint64_t begin = 0;   // the part's offset in the content
  std::size_t size_bytes = 0;
};

// What a worker made of a piece: the entry (a whole one), or the part's
// output (deflated, or its content at level 0) and its content's CRC-32.
struct Made {
  bool ready = false;
  std::string failure;  // "" for none; "-" when it has been reported
  writer::EncodedEntry entry;
  std::vector<std::uint8_t> part;
  std::uint32_t part_crc32 = 0;
};

// The pieces in the package's order. With zlib at a level above 0 an entry
// above kSplitAboveBytes is deflated in parts; at level 0 it is read and
// copied in parts; with best it is one piece.
std::vector<Piece> PiecesOf(const std::vector<Source>& sources, const Compression& compression) {
  std::vector<Piece> pieces;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const std::uint64_t size = sources[i].size_bytes;
    if (!compression.best && size > kSplitAboveBytes) {
      for (std::uint64_t begin = 0; begin < size; begin += kPartBytes) {
        const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(kPartBytes, size - begin));
        pieces.push_back(Piece{i, true, begin + part == size, begin, part});
      }
    } else {
      pieces.push_back(Piece{i, false, true, 0, static_cast<std::size_t>(size)});
    }
  }
  return pieces;
}

// Bytes of content that the pieces taken and not yet written may hold: what
// a worker has read and made waits in memory for the writer, which takes
// the pieces in order. kHeldBytesPerThread for each thread, and at least
// kHeldBytesAtLeast, so that whole entries of some MiB (with best) still go
// side by side on few threads. A piece larger than all of it (an entry above
// it with best) is taken only when no other piece is held.
constexpr std::uint64_t kHeldBytesPerThread = std::uint64_t{4} << 20;
constexpr std::uint64_t kHeldBytesAtLeast = std::uint64_t{64} << 20;

// The input a source is read by: its signed copy, held open, or else the
// file opened again as it was listed, into *reopened.
const platform::host::Input& Readable(const Source& source, Reopener* reopener,
                                      platform::host::Input* reopened) {
  if (source.signed_copy.handle.IsValid()) return source.signed_copy;
  *reopened = reopener->Open(source);
  return *reopened;
}

// The workers: each takes the next piece in order while the pieces held
// stay within the budget, opens its file again (Reopener), reads the piece
// by offsets, and encodes it.
class Workers {
 public:
  Workers(std::vector<Source>& sources, const std::vector<Piece>& pieces,
          const Compression& compression, unsigned jobs, Progress* progress,
          const platform::host::Input& base, const Walk& walk)
      : sources_(sources), pieces_(pieces), compression_(compression), progress_(progress),
        base_(base), walk_(walk),
        budget_(std::max(kHeldBytesPerThread * jobs, kHeldBytesAtLeast)) {
    // When the system starts fewer threads than asked (no memory for their
    // stacks), those it started do the work.
    try {
      for (unsigned t = 0; t < jobs; ++t) threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      if (threads_.empty()) throw;
    }
  }
  ~Workers() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Waits for piece k, drawing the progress line meanwhile, and hands it
  // over; its bytes no longer count against the budget.
  Made Take(std::size_t k) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Pieces are taken in order, so k is the first of those held.
    const auto ready = [&] { return next_ > k && made_.front().ready; };
    while (!ready()) {
      lock.unlock();
      progress_->Show();
      lock.lock();
      changed_.wait_for(lock, std::chrono::milliseconds(100), ready);
    }
    Made made = std::move(made_.front());
    made_.pop_front();
    ++first_held_;
    held_bytes_ -= pieces_[k].size_bytes;
    lock.unlock();
    changed_.notify_all();
    return made;
  }

 private:
  void Work() {
    EntryEncoder encoder(compression_);
    Reopener reopener(base_, walk_);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] {
        return stopping_ || next_ == pieces_.size() || held_bytes_ == 0 ||
               held_bytes_ + pieces_[next_].size_bytes <= budget_;
      });
      if (stopping_ || next_ == pieces_.size()) return;
      const std::size_t k = next_++;
      made_.emplace_back();
      held_bytes_ += pieces_[k].size_bytes;
      lock.unlock();
      Made made;
      try {
        Make(pieces_[k], &encoder, &reopener, &made);
      } catch (const Failure&) {
        made.failure = "-";
      } catch (const std::bad_alloc&) {
        made.failure = kOutOfMemory;
      } catch (const std::exception& e) {
        made.failure = e.what();
      }
      progress_->Add(pieces_[k].size_bytes);
      lock.lock();
      made.ready = true;
      made_[k - first_held_] = std::move(made);
      changed_.notify_all();
    }
  }

  void Make(const Piece& piece, EntryEncoder* encoder, Reopener* reopener, Made* made) {
    const Source& source = sources_[piece.entry];
    const std::string path = source.file;
    platform::host::Input reopened;
    const platform::host::Input& input = Readable(source, reopener, &reopened);
    std::string reason;
    if (!piece.split) {
      if (!encoder->Encode(ReadInputFile(path, input), &made->entry, &reason)) {
        made->failure = reason.empty() ? "could not be deflated" : reason;
      }
      return;
    }
    // The part and, before it, the content its matches may reach back into.
    const std::size_t history =
        static_cast<std::size_t>(std::min<std::uint64_t>(piece.begin, kHistoryBytes));
    std::vector<std::uint8_t> read(history + piece.size_bytes);
    ReadInputAt(path, input, read.data(), read.size(), piece.begin - history);
    // Each part is read by an open of its own, so each is checked against
    // the identity listed, and the last one also that the file ends there.
    if (piece.last) {
      CheckReadToEnd(path, input);
    } else {
      CheckUnchanged(path, input);
    }
    const writer::ByteView part{read.data() + history, piece.size_bytes};
    made->part_crc32 = writer::Crc32(0, part.data, part.size_bytes);
    if (compression_.level == 0) {
      read.erase(read.begin(), read.begin() + static_cast<std::ptrdiff_t>(history));
      made->part = std::move(read);
      return;
    }
    if (!DeflatePart(writer::ByteView{read.data(), history}, part, piece.last, compression_.level,
                     &made->part, &reason)) {
      made->failure = reason.empty() ? "could not be deflated" : reason;
    }
  }

  std::vector<Source>& sources_;
  const std::vector<Piece>& pieces_;
  const Compression compression_;
  Progress* progress_;
  const platform::host::Input& base_;
  const Walk& walk_;
  // The pieces taken and not yet handed over, from first_held_ on: what
  // the workers made waits here, so it grows with the pieces in flight,
  // never with the package.
  std::deque<Made> made_;
  std::size_t first_held_ = 0;
  const std::uint64_t budget_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t next_ = 0;
  std::uint64_t held_bytes_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Fails naming the setup file once it would reach 2 GiB with the further
// data behind it.
void CheckSetupSize(const ReplacingFile& out, std::uint64_t further_bytes,
                    const std::string& output) {
  if (out.position() + further_bytes > package::kMaxSetupFileBytes) {
    Fail(output, writer::kSetupFileTooLarge);
  }
}

// One record as written: what --json tells of it.
struct WrittenEntry {
  std::string name;
  std::uint32_t size_bytes = 0;
  std::uint64_t data_bytes = 0;
  std::uint32_t crc32 = 0;
};

// An entry's content as it is, read again from its file, which must not
// have changed, as the data of its record.
void WriteStored(const Source& source, Reopener* reopener, ReplacingFile* out,
                 writer::BodyStream* body) {
  platform::host::Input reopened;
  const platform::host::Input& input = Readable(source, reopener, &reopened);
  std::vector<std::uint8_t> buffer(kPartBytes);
  for (std::uint64_t done = 0; done < source.size_bytes; done += buffer.size()) {
    buffer.resize(static_cast<std::size_t>(
        std::min<std::uint64_t>(kPartBytes, source.size_bytes - done)));
    ReadInputAt(source.file, input, buffer.data(), buffer.size(), done);
    out->Write(buffer);
    body->AddData(buffer.data(), buffer.size());
  }
  CheckReadToEnd(source.file, input);
}

// Reads, encodes and writes every entry's record behind the PackageHeader's
// place, in the package's order, while the workers encode the pieces ahead.
// An entry made of parts has its head's place kept and filled in after its
// Data; when the parts together are not shorter than the content, the
// content is written over them, read again from the file, which must not
// have changed. Each piece's bytes do not depend on the threads, so neither
// does the output. The first failure in the package's order is the one told.
void WriteEntries(std::vector<Source>& sources, const PackArguments& arguments,
                  std::uint64_t further_bytes, Progress* progress, ReplacingFile* out,
                  writer::BodyStream* body, std::vector<WrittenEntry>* written,
                  const platform::host::Input& base, const Walk& walk) {
  unsigned jobs = arguments.jobs != 0 ? arguments.jobs : std::thread::hardware_concurrency();
  if (jobs == 0) jobs = 1;
  const std::vector<Piece> pieces = PiecesOf(sources, arguments.compression);
  Workers workers(sources, pieces, arguments.compression, jobs, progress, base, walk);
  Reopener reopener(base, walk);
  std::uint64_t head_at = 0;
  std::uint64_t data_at = 0;
  std::uint32_t content_crc32 = 0;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const Piece& piece = pieces[k];
    Source& source = sources[piece.entry];
    const std::string path = source.file;
    Made made = workers.Take(k);
    if (made.failure == "-") throw Failure{};
    if (!made.failure.empty()) Fail(path, made.failure);
    const auto content_size = static_cast<std::uint32_t>(source.size_bytes);
    if (!piece.split) {
      const std::vector<std::uint8_t>& data = made.entry.data;
      body->AddData(data.data(), data.size());
      written->push_back(WrittenEntry{source.name, content_size, body->data_bytes(), made.entry.crc32});
      out->Write(body->EndRecord(source.name, made.entry.crc32, content_size));
      out->Write(data);
      CheckSetupSize(*out, further_bytes, arguments.output);
      source.signed_copy.handle.Reset();
      continue;
    }
    if (piece.begin == 0) {
      head_at = out->position();
      out->Write(std::vector<std::uint8_t>(writer::BodyStream::HeadBytes(source.name.size())));
      data_at = out->position();
      content_crc32 = 0;
    }
    out->Write(made.part);
    body->AddData(made.part.data(), made.part.size());
    content_crc32 = writer::Crc32Combine(content_crc32, made.part_crc32, piece.size_bytes);
    CheckSetupSize(*out, further_bytes, arguments.output);
    if (!piece.last) continue;
    if (body->data_bytes() >= source.size_bytes && arguments.compression.level != 0) {
      // Not shorter: the content itself, over the parts.
      out->Rewind(data_at);
      body->DropData();
      WriteStored(source, &reopener, out, body);
    }
    written->push_back(WrittenEntry{source.name, content_size, body->data_bytes(), content_crc32});
    out->WriteAt(body->EndRecord(source.name, content_crc32, content_size), head_at);
    source.signed_copy.handle.Reset();
  }
}


// What a pack wrote, for --json: the setup file, the launcher it began
// with, where the package lies, each entry as laid, and the further data.
void DescribeWritten(json::Document* document, const PackArguments& arguments,
                     std::uint64_t launcher_bytes, std::uint64_t setup_bytes,
                     std::uint32_t package_offset, const std::vector<WrittenEntry>& written,
                     std::uint64_t further_bytes) {
  document->Set("size", setup_bytes);
  document->SetBytes("launcher", arguments.launcher);
  document->Set("launcher_bytes", launcher_bytes);
  document->Set("package_offset", std::uint64_t{package_offset});
  document->BeginArray("entries");
  for (std::size_t i = 0; i < written.size(); ++i) {
    const WrittenEntry& record = written[i];
    json::Value entry = json::Value::Object();
    entry.Set("index", std::uint64_t{i + 1});
    json::SetName(&entry, reinterpret_cast<const std::uint8_t*>(record.name.data()),
                  record.name.size());
    entry.Set("size", std::uint64_t{record.size_bytes});
    entry.Set("compressed_size", record.data_bytes);
    // Equal sizes mean stored to every reader.
    entry.Set("method", record.data_bytes < record.size_bytes ? "deflated" : "stored");
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(record.crc32));
    entry.Set("crc32", crc);
    document->Push(entry);
  }
  document->EndArray();
  document->Set("further_data_length", further_bytes);
}

// The --sign-command's words, or false (with its reason told) when they do
// not parse.
bool ReadSignCommand(const PackArguments& arguments, SignCommand* sign_command) {
  sign_command->timeout_ms = arguments.sign_timeout_seconds * 1000;
  if (!arguments.sign) return true;
  std::string reason;
  if (ParseSignCommand(arguments.sign_command, platform::host::SystemCommandLineRules(),
                       sign_command, &reason)) {
    return true;
  }
  Report("--sign-command", reason);
  return false;
}

// The launcher as the setup file begins with it, and whether a signature of
// its own was left out.
struct PreparedLauncher {
  std::vector<std::uint8_t> bytes;
  bool unsigned_now = false;
  writer::SetupFileAssembly assembly;  // views bytes
};

void PrepareLauncher(const PackArguments& arguments, PreparedLauncher* launcher) {
  // The launcher and the further data are named on the command line by
  // the user, and followed if they are links, as tar follows the archive
  // it is given; what they lead to must still be regular files. Only the
  // tree's members are refused as links unless dereference.
  launcher->bytes =
      ReadInputFile(arguments.launcher, OpenInputFile(arguments.launcher, true, kLinkHint));
  // The publisher's identity goes into the launcher's resources; a signed
  // launcher is refused then, since its signature could not hold.
  bool no_icon = false;
  const package::identity::Identity identity = ResolveIdentity(arguments.identity, &no_icon);
  if (!identity.empty()) {
    launcher->bytes = BrandLauncher(launcher->bytes, arguments.launcher, identity);
  }
  if (no_icon && !arguments.quiet) {
    Report(arguments.output, "note: no --icon: the setup file still shows the launcher's own icon");
  }
  // The certificate table lies behind the image, where the package goes,
  // and a signature over the bare launcher would not hold for the setup
  // file anyway: the entry that points to it is cleared.
  launcher->unsigned_now = writer::ClearCertificateTable(&launcher->bytes);
  writer::Error error;
  if (!launcher->assembly.SetLauncher(writer::ViewOf(launcher->bytes), &error)) {
    Fail(arguments.launcher, error.reason);
  }
}

// What is packed: the -C directory, the tree listed below it, a Source for
// each file, and the further data.
struct PackInputs {
  platform::host::Input base;
  Walk walk;
  std::vector<Source> sources;
  platform::host::Input further;
  std::uint64_t further_bytes = 0;
};

// Every PATH below the -C directory and every --entry, listed as Sources.
void CollectSources(const PackArguments& arguments, PackInputs* inputs) {
  const std::string& base = arguments.directory;
  Walk& walk = inputs->walk;
  walk.dereference = arguments.dereference;
  for (const std::string& given : arguments.paths) {
    const std::string name = NameOf(given);
    std::string file = JoinHostPath(base, name);
    if (name.empty()) file = base.empty() ? std::string(".") : base;
    std::size_t directory = kBase;
    platform::host::Input opened = OpenGiven(inputs->base, base, name, &walk, &directory);
    Collect(std::move(opened), file, name, directory, &walk, &inputs->sources);
  }
  // An --entry's FILE is the user's own path, opened as a PATH is below
  // -C: not followed if it is a link unless dereference.
  for (const auto& [given_name, file] : arguments.entries) {
    const std::string name = NameOf(given_name);
    if (name.empty()) Fail(file, "--entry needs a NAME in the package");
    platform::host::Input opened = platform::host::OpenInput(file, arguments.dereference);
    const std::size_t directory = opened.kind == platform::host::InputKind::kDirectory
                                      ? walk.Add(kOwnPath, "", file, opened.identity)
                                      : kOwnPath;
    Collect(std::move(opened), file, name, directory, &walk, &inputs->sources);
  }
}

// The -C directory, the files listed and judged together, and the further
// data opened.
void GatherInputs(const PackArguments& arguments, PackInputs* inputs) {
  // The -C directory itself is the caller's choice and is followed if it
  // is a link, as tar -C does; nothing below it is unless dereference.
  inputs->base =
      platform::host::OpenInput(arguments.directory.empty() ? "." : arguments.directory, true);
  if (inputs->base.kind != platform::host::InputKind::kDirectory) {
    const std::string refusal = InputRefusal(inputs->base, "");
    Fail(arguments.directory, refusal.empty() ? "not a directory" : refusal);
  }
  CollectSources(arguments, inputs);
  CheckCollisions(inputs->sources);
  Reopener module_reader(inputs->base, inputs->walk);
  CheckModule(inputs->sources, arguments.directory, arguments.allow_no_module, &module_reader);
  if (!arguments.further_data.empty()) {
    inputs->further = OpenInputFile(arguments.further_data, true, kLinkHint);
    inputs->further_bytes = inputs->further.identity.size_bytes;
  }
  if (inputs->sources.empty()) Fail(arguments.output, "no files to pack");
}

// Fails when what the setup file holds besides the entries' data passes
// its limit already; with stored entries (level 0) the data is known before
// anything is read. Returns the bytes of content to pack.
std::uint64_t CheckKnownSize(const PackArguments& arguments,
                             const writer::SetupFileAssembly& assembly, const PackInputs& inputs) {
  const bool all_stored = !arguments.compression.best && arguments.compression.level == 0;
  std::uint64_t known_bytes = assembly.OutsideBodyBytes(inputs.further_bytes);
  std::uint64_t content_bytes = 0;
  for (const Source& source : inputs.sources) {
    known_bytes += writer::RecordBytes(source.name.size(), all_stored ? source.size_bytes : 0);
    content_bytes += source.size_bytes;
  }
  if (known_bytes > package::kMaxSetupFileBytes) {
    Fail(arguments.output, writer::kSetupFileTooLarge);
  }
  return content_bytes;
}

// Each PE entry is packed as its signed staging copy (sign.h). Returns the
// bytes of content to pack, signed.
std::uint64_t SignEntries(const SignCommand& sign_command, const PackArguments& arguments,
                          PackInputs* inputs) {
  std::vector<EntryToSign> to_sign;
  Reopener reopener(inputs->base, inputs->walk);
  for (Source& source : inputs->sources) {
    to_sign.push_back(EntryToSign{source.file, source.name,
                                  [&reopener, &source] { return reopener.Open(source); },
                                  &source.signed_copy});
  }
  SignPeEntries(sign_command, to_sign, arguments.output);
  std::uint64_t content_bytes = 0;
  for (Source& source : inputs->sources) {
    if (source.signed_copy.handle.IsValid()) {
      source.size_bytes = source.signed_copy.identity.size_bytes;
    }
    CheckEntry(source.file, source.name, source.size_bytes);
    content_bytes += source.size_bytes;
  }
  return content_bytes;
}

// Fails unless the launcher can map a setup file of setup_bytes beside its
// largest entry staged.
void CheckAddressSpace(const std::string& output, std::uint64_t setup_bytes,
                       std::uint64_t largest_entry) {
  if (package::FitsLauncherAddressSpace(setup_bytes, largest_entry)) return;
  Fail(output, "the setup file (" + std::to_string(setup_bytes) + " bytes) and its largest entry (" +
                   std::to_string(largest_entry) + " bytes) together pass " +
                   std::to_string(package::kMaxMappedAndStagedBytes) +
                   " bytes, more than the launcher maps and stages at once on most systems");
}

// The staged setup file signed, tested, and put at OUT's name.
void SignAndPlace(SetupFileSigner* signer, const std::string& output,
                  std::uint64_t largest_entry) {
  SetupFile signed_setup;
  signer->Sign(&signed_setup);
  const std::uint64_t signed_bytes = signed_setup.layout().file_size_bytes;
  if (signed_bytes > package::kMaxSetupFileBytes) {
    Fail(output, std::string("signed: ") + writer::kSetupFileTooLarge);
  }
  if (!package::FitsLauncherAddressSpace(signed_bytes, largest_entry)) {
    Fail(output, "signed, the setup file has " + std::to_string(signed_bytes) +
                     " bytes, more than the launcher maps and stages beside its largest entry");
  }
  // What was tested is what is put at OUT's name.
  ReplacingFile placed(output);
  placed.Write(signed_setup.bytes().data, signed_setup.bytes().size_bytes);
  RequireUnchanged(output, signed_setup);
  placed.Commit();
}

// The launcher, the PackageHeader's place, the records as they are made,
// and the PackageHeader filled in once the body is complete, then the
// further data. When signing, the finished file is first a named staging
// copy that the command signs, then copied to OUT's name as any setup file
// is put. Returns the size of the setup file before it is signed.
std::uint64_t WriteSetupFile(const PackArguments& arguments, const SignCommand& sign_command,
                             std::uint64_t content_bytes, const writer::SetupFileAssembly& assembly,
                             PackInputs* inputs, std::vector<WrittenEntry>* written) {
  Progress progress("packing", content_bytes, !arguments.quiet && StderrIsTerminal());
  std::uint64_t largest_entry = 0;
  for (const Source& source : inputs->sources) {
    largest_entry = std::max(largest_entry, source.size_bytes);
  }
  std::unique_ptr<SetupFileSigner> signer;
  if (!sign_command.empty()) {
    signer = std::make_unique<SetupFileSigner>(sign_command, arguments.output);
  }
  ReplacingFile out(signer ? signer->staged_path() : arguments.output);
  assembly.WriteLauncher([&out](const std::uint8_t* data, std::size_t size_bytes) {
    out.Write(data, size_bytes);
  });
  const std::uint64_t header_at = out.position();
  writer::BodyStream body;
  out.Write(std::vector<std::uint8_t>(body.PackageHeader().size()));
  WriteEntries(inputs->sources, arguments, inputs->further_bytes, &progress, &out, &body, written,
               inputs->base, inputs->walk);
  progress.Finish();
  out.WriteAt(body.PackageHeader(), header_at);
  const std::uint64_t setup_bytes = out.position() + inputs->further_bytes;
  CheckAddressSpace(arguments.output, setup_bytes, largest_entry);
  if (inputs->further.handle.IsValid()) out.CopyFrom(arguments.further_data, inputs->further);
  out.Commit();
  if (signer) SignAndPlace(signer.get(), arguments.output, largest_entry);
  return setup_bytes;
}

int Pack(const PackArguments& arguments, json::Document* document) {
  SignCommand sign_command;
  if (!ReadSignCommand(arguments, &sign_command)) return kExitUsage;
  try {
    PreparedLauncher launcher;
    PrepareLauncher(arguments, &launcher);
    PackInputs inputs;
    GatherInputs(arguments, &inputs);
    std::uint64_t content_bytes = CheckKnownSize(arguments, launcher.assembly, inputs);
    if (launcher.unsigned_now && !arguments.quiet && sign_command.empty()) {
      Report(arguments.launcher, "note: its signature is left out; sign " + arguments.output +
                                     " after packing");
    }
    if (!sign_command.empty()) content_bytes = SignEntries(sign_command, arguments, &inputs);
    std::vector<WrittenEntry> written;
    const std::uint64_t setup_bytes =
        WriteSetupFile(arguments, sign_command, content_bytes, launcher.assembly, &inputs, &written);
    if (document != nullptr) {
      DescribeWritten(document, arguments, launcher.bytes.size(), setup_bytes,
                      launcher.assembly.package_offset(), written, inputs.further_bytes);
    }
    return kExitOk;
  } catch (const Failure&) {
    return kExitBadData;
  } catch (const std::bad_alloc&) {
    ReportFailure(arguments.output, kOutOfMemory);
    return kExitBadData;
  }
}

}  // namespace

int RunPack(const PackArguments& arguments) {
  return json::RunStreamed(arguments.json, "pack", arguments.output,
                           [&](json::Document* document) { return Pack(arguments, document); });
}

}  // namespace kzsetup
