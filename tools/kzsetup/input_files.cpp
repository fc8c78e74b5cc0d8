#include "tools/kzsetup/input_files.h"

#include <cstring>

#include "platform/host/path_syntax.h"
#include "tools/kzsetup/report.h"

namespace kzsetup {

std::string JoinHostPath(const std::string& base, const std::string& name) {
  if (base.empty()) return name;
  if (platform::host::IsPathSeparator(base.back())) return base + name;
  return base + "/" + name;
}

namespace host = platform::host;

std::string InputRefusal(const host::Input& input, const std::string& link_hint) {
  switch (input.kind) {
    case host::InputKind::kRegular:
      return "";
    case host::InputKind::kDirectory:
      return "is a directory";
    case host::InputKind::kLink:
      return link_hint.empty() ? "is a symbolic link" : "is a symbolic link " + link_hint;
    case host::InputKind::kOther:
      return "is not a regular file (a FIFO, device or socket)";
    case host::InputKind::kError:
      break;
  }
  return CannotOpen(input.error);
}

std::string CannotOpen(platform::OsError error) {
  return std::string("cannot open: ") + platform::host::ErrorText(error);
}
std::string CannotRead(platform::OsError error) {
  return std::string("cannot read: ") + platform::host::ErrorText(error);
}
std::string CannotCreate(platform::OsError error) {
  return std::string("cannot create: ") + platform::host::ErrorText(error);
}
std::string CannotWrite(platform::OsError error) {
  return std::string("cannot write: ") + platform::host::ErrorText(error);
}

host::Input OpenInputFile(const std::string& path, bool follow_links,
                           const std::string& link_hint) {
  host::Input input = host::OpenInput(path, follow_links);
  const std::string refusal = InputRefusal(input, link_hint);
  if (!refusal.empty()) Fail(path, refusal);
  return input;
}

void CheckUnchanged(const std::string& path, const host::Input& input) {
  host::FileIdentity now;
  if (!host::IdentityOf(input.handle.Get(), &now) || now != input.identity) {
    Fail(path, "changed while being read");
  }
}

void CheckReadToEnd(const std::string& path, const host::Input& input) {
  std::uint8_t probe = 0;
  std::size_t more = 0;
  platform::OsError error = 0;
  if (!host::ReadAt(input.handle.Get(), &probe, 1, input.identity.size_bytes, &more, &error) ||
      more != 0) {
    Fail(path, "changed while being read");
  }
  CheckUnchanged(path, input);
}

void ReadInputAt(const std::string& path, const host::Input& input, std::uint8_t* buffer,
                 std::size_t size_bytes, std::uint64_t offset) {
  std::size_t got = 0;
  platform::OsError error = 0;
  if (!host::ReadAt(input.handle.Get(), buffer, size_bytes, offset, &got, &error)) {
    Fail(path, CannotRead(error));
  }
  if (got != size_bytes) Fail(path, "changed while being read");
}

std::vector<std::uint8_t> ReadInputFile(const std::string& path, const host::Input& input) {
  // The size fstat gave is what is allocated and read; one byte more is
  // asked for only to see that the file has not grown.
  const std::uint64_t size_bytes = input.identity.size_bytes;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size_bytes));
  std::size_t got = 0;
  platform::OsError error = 0;
  if (!host::ReadAt(input.handle.Get(), bytes.data(), bytes.size(), 0, &got, &error)) {
    Fail(path, CannotRead(error));
  }
  if (got != bytes.size()) Fail(path, "changed while being read");
  CheckReadToEnd(path, input);
  return bytes;
}

ReplacingFile::ReplacingFile(std::string target) : target_(std::move(target)) {
  platform::OsError error = 0;
  if (!file_.Open(target_, "kzsetup: " + target_ + ": interrupted: nothing written\n", &error)) {
    Fail(target_, CannotCreate(error));
  }
}

void ReplacingFile::Write(const std::uint8_t* data, std::size_t size_bytes) {
  platform::OsError error = 0;
  if (size_bytes != 0 && !file_.WriteAt(data, size_bytes, position_, &error)) {
    Fail(target_, CannotWrite(error));
  }
  position_ += size_bytes;
  if (position_ > written_end_) written_end_ = position_;
}

void ReplacingFile::WriteAt(const std::vector<std::uint8_t>& bytes, std::uint64_t offset) {
  platform::OsError error = 0;
  if (!bytes.empty() && !file_.WriteAt(bytes.data(), bytes.size(), offset, &error)) {
    Fail(target_, CannotWrite(error));
  }
  if (offset + bytes.size() > written_end_) written_end_ = offset + bytes.size();
}

void ReplacingFile::Rewind(std::uint64_t position) { position_ = position; }

void ReplacingFile::CopyFrom(const std::string& path, const host::Input& input) {
  std::vector<std::uint8_t> buffer(1 << 20);
  const std::uint64_t size_bytes = input.identity.size_bytes;
  std::uint64_t done = 0;
  while (done < size_bytes) {
    const std::uint64_t left = size_bytes - done;
    const std::size_t want = left < buffer.size() ? static_cast<std::size_t>(left) : buffer.size();
    std::size_t got = 0;
    platform::OsError error = 0;
    if (!host::ReadAt(input.handle.Get(), buffer.data(), want, done, &got, &error)) {
      Fail(path, CannotRead(error));
    }
    if (got != want) Fail(path, "changed while being read");
    Write(buffer.data(), got);
    done += got;
  }
  CheckReadToEnd(path, input);
}

void ReplacingFile::Commit() {
  platform::OsError error = 0;
  if (written_end_ > position_ && !file_.Truncate(position_, &error)) {
    Fail(target_, CannotWrite(error));
  }
  if (!file_.Commit(&error)) Fail(target_, CannotCreate(error));
}

}  // namespace kzsetup
