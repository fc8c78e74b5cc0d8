#include "fake_platform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/directory.h"
#include "platform/environment.h"
#include "platform/file.h"
#include "platform/files_tree.h"
#include "platform/files_write.h"
#include "platform/handle.h"
#include "platform/mapped_file.h"
#include "platform/module_path.h"
#include "platform/memory.h"
#include "platform/message_box.h"
#include "platform/own_strings.h"
#include "platform/module.h"

namespace fake {
namespace {

enum class Kind { kRead, kWrite, kMapping, kHold, kScratch };

struct OpenHandle {
  Kind kind;
  std::u16string path;
  int identity = 0;             // kHold: the directory it holds
  std::string scratch;          // kScratch: content
};

struct Find {
  std::vector<platform::FindData> entries;
  std::size_t next = 0;
};

struct Process {
  World world;
  std::map<platform::NativeHandle, OpenHandle> handles;
  platform::NativeHandle next_handle = 100;
  std::map<std::uint8_t*, std::pair<std::u16string, std::unique_ptr<std::uint8_t[]>>> views;
  std::map<platform::NativeHandle, Find> finds;
  platform::NativeHandle next_find = 1;
  std::set<std::u16string> loaded;  // module paths
};

Process& P() {
  static Process process;
  return process;
}

std::u16string Normal(const char16_t* path) {
  std::u16string out;
  if (path == nullptr) return out;
  for (const char16_t* p = path; *p != u'\0'; ++p) {
    char16_t c = *p == u'/' ? u'\\' : *p;
    if (c == u'\\' && !out.empty() && out.back() == u'\\') continue;
    out.push_back(c);
  }
  while (out.size() > 2 && out.back() == u'\\') out.pop_back();
  return out;
}

std::u16string Parent(const std::u16string& path) {
  std::size_t cut = path.rfind(u'\\');
  return cut == std::u16string::npos ? std::u16string() : path.substr(0, cut);
}

void Log(const std::string& line) { P().world.log.push_back(line); }

bool HeldOpen(const std::u16string& path) {
  for (const auto& [handle, open] : P().handles) {
    if (open.kind == Kind::kHold && open.path == path) return true;
  }
  return false;
}

bool HasChildren(const std::u16string& path) {
  const std::u16string prefix = path + u'\\';
  auto it = P().world.files.lower_bound(prefix);
  return it != P().world.files.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

platform::NativeHandle NewHandle(OpenHandle open) {
  platform::NativeHandle handle = P().next_handle++;
  P().handles.emplace(handle, std::move(open));
  return handle;
}

OpenHandle* Handle(platform::NativeHandle handle) {
  auto it = P().handles.find(handle);
  return it == P().handles.end() ? nullptr : &it->second;
}

// The installer module's entry point, as the fake module exports it.
void KZ_CDECL InstallerModuleEntry(void* instance, const char16_t* directory, const char16_t* tail) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%p", instance);
  Log("InstallerModuleEntry " + std::string(buffer) + " " + Utf8(directory) + " [" + Utf8(tail) + "] views=" +
      std::to_string(MappedViewCount()));
}

// The result export of a kModuleWithResult module.
std::uint32_t KZ_CDECL InstallerModuleResult() {
  Log("InstallerModuleResult " + std::to_string(P().world.module_result) + " modules=" +
      std::to_string(P().loaded.size()));
  return P().world.module_result;
}

}  // namespace

void World::AddDirectory(const std::u16string& path) {
  Node node;
  node.directory = true;
  node.identity = next_identity++;
  files[Normal(path.c_str())] = node;
}

void World::AddFile(const std::u16string& path, const std::string& content) {
  Node node;
  node.content = content;
  node.identity = next_identity++;
  files[Normal(path.c_str())] = node;
}

bool World::Exists(const std::u16string& path) const { return files.count(Normal(path.c_str())) != 0; }

std::vector<std::u16string> World::Below(const std::u16string& path) const {
  std::vector<std::u16string> out;
  const std::u16string top = Normal(path.c_str());
  for (const auto& [name, node] : files) {
    if (name == top || name.compare(0, top.size() + 1, top + u'\\') == 0) out.push_back(name);
  }
  return out;
}

World& Reset(const std::vector<std::uint8_t>& setup_file) {
  for (auto& [base, view] : P().views) view.second.reset();
  P().views.clear();
  P().handles.clear();
  P().finds.clear();
  P().loaded.clear();
  P().world = World();
  World& w = P().world;
  w.AddDirectory(u"C:\\T");
  w.AddDirectory(u"C:\\Downloads");
  w.AddFile(kSetupFilePath, std::string(setup_file.begin(), setup_file.end()));
  return w;
}

World& TheWorld() { return P().world; }

int OpenHandleCount() { return static_cast<int>(P().handles.size()); }
int MappedViewCount() { return static_cast<int>(P().views.size()); }

std::string Utf8(const std::u16string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace fake

namespace platform {

using fake::Kind;
using fake::Log;
using fake::Normal;
using fake::P;
using fake::Utf8;

namespace {

// Every kind of handle closes through here; what the log says tells the
// kinds apart, and a handle closed as a kind it is not is logged as such.
void Close(NativeHandle handle, Kind expected_kind, const char* call) {
  fake::OpenHandle* open = fake::Handle(handle);
  if (open == nullptr) {
    Log(std::string(call) + " unknown");
    return;
  }
  const bool right = open->kind == expected_kind || (expected_kind == Kind::kRead && open->kind != Kind::kHold &&
                                                     open->kind != Kind::kMapping);
  Log(std::string(call) + " " + Utf8(open->path) + (right ? "" : " (wrong kind)"));
  P().handles.erase(handle);
}

}  // namespace

void CloseFile(NativeHandle file) { Close(file, Kind::kRead, "CloseFile"); }
void CloseMapping(NativeHandle mapping) { Close(mapping, Kind::kMapping, "CloseMapping"); }
void CloseDirectoryHold(NativeHandle hold) { Close(hold, Kind::kHold, "CloseHold"); }

void* AllocateMemory(std::size_t size_bytes) { return std::malloc(size_bytes != 0 ? size_bytes : 1); }
void* ReallocateMemory(void* block, std::size_t size_bytes) { return std::realloc(block, size_bytes != 0 ? size_bytes : 1); }
void FreeMemory(void* block) { std::free(block); }

std::uint32_t GetTempPath(char16_t* buffer, std::uint32_t capacity_units) {
  Log("GetTempPath");
  const fake::World& w = P().world;
  if (w.temp_path_fails) return 0;
  const auto length = static_cast<std::uint32_t>(w.temp_path.size());
  if (length + 1 > capacity_units) return length + 1;
  std::memcpy(buffer, w.temp_path.c_str(), (length + 1) * sizeof(char16_t));
  return length;
}

std::uint32_t GetTickCount() {
  Log("GetTickCount");
  return P().world.tick;
}

bool CreateGuid(Guid* guid) {
  Log("CreateGuid");
  static std::uint32_t counter = 0;
  guid->data1 = ++counter;
  return true;
}

std::uint32_t Utf8ToUtf16(const char* utf8, std::uint32_t size_bytes, char16_t* output, std::uint32_t capacity_units) {
  // Enough for the names these tests use: ASCII and well-formed UTF-8 of the
  // basic plane; any other byte becomes U+FFFD.
  std::u16string out;
  for (std::uint32_t i = 0; i < size_bytes;) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      out.push_back(b);
      i += 1;
    } else if ((b & 0xE0) == 0xC0 && i + 1 < size_bytes) {
      out.push_back(static_cast<char16_t>(((b & 0x1F) << 6) | (utf8[i + 1] & 0x3F)));
      i += 2;
    } else if ((b & 0xF0) == 0xE0 && i + 2 < size_bytes) {
      out.push_back(static_cast<char16_t>(((b & 0x0F) << 12) | ((utf8[i + 1] & 0x3F) << 6) | (utf8[i + 2] & 0x3F)));
      i += 3;
    } else {
      out.push_back(0xFFFD);
      i += 1;
    }
  }
  if (output == nullptr) return static_cast<std::uint32_t>(out.size());
  if (out.size() > capacity_units) return 0;
  std::memcpy(output, out.data(), out.size() * sizeof(char16_t));
  return static_cast<std::uint32_t>(out.size());
}

ScopedFile CreateScratchFile(const char16_t* path, OsError*) {
  Log("CreateScratchFile " + Utf8(Normal(path)));
  return ScopedFile(fake::NewHandle({Kind::kScratch, Normal(path), 0, {}}));
}

bool SetFileLength(NativeHandle file, std::int32_t distance_bytes) {
  fake::OpenHandle* open = fake::Handle(file);
  if (open == nullptr || distance_bytes < 0) return false;
  open->scratch.assign(static_cast<std::size_t>(distance_bytes), '\0');
  return true;
}

ScopedFile CreateFileForWrite(const char16_t* path, OsError* error) {
  const std::u16string p = Normal(path);
  Log("CreateFileForWrite " + Utf8(p));
  fake::World& w = P().world;
  auto parent = w.files.find(fake::Parent(p));
  auto existing = w.files.find(p);
  if (parent == w.files.end() || !parent->second.directory ||
      (existing != w.files.end() && existing->second.directory)) {
    SetError(error, 3);  // ERROR_PATH_NOT_FOUND
    return ScopedFile();
  }
  w.AddFile(p, "");
  return ScopedFile(fake::NewHandle({Kind::kWrite, p, 0, {}}));
}

std::uint32_t WriteFile(NativeHandle file, const void* data, std::uint32_t size_bytes) {
  fake::OpenHandle* open = fake::Handle(file);
  if (open == nullptr || open->kind != Kind::kWrite) return 0;
  std::uint32_t written = size_bytes;
  if (open->path == P().world.short_write_path && written > 0) --written;
  Log("WriteFile " + Utf8(open->path) + " " + std::to_string(written) + " of " + std::to_string(size_bytes));
  auto it = P().world.files.find(open->path);
  if (it != P().world.files.end()) it->second.content.append(static_cast<const char*>(data), written);
  return written;
}

bool PathExists(const char16_t* path) {
  Log("PathExists " + Utf8(Normal(path)));
  return P().world.Exists(Normal(path));
}

bool CreateDirectoryTree(const char16_t* path) {
  const std::u16string p = Normal(path);
  Log("CreateDirectoryTree " + Utf8(p));
  fake::World& w = P().world;
  // Every level from the drive down.
  for (std::size_t at = p.find(u'\\'); ; at = p.find(u'\\', at + 1)) {
    const std::u16string level = at == std::u16string::npos ? p : p.substr(0, at);
    if (level.size() > 2) {
      auto it = w.files.find(level);
      if (it == w.files.end()) {
        w.AddDirectory(level);
      } else if (!it->second.directory) {
        return false;
      }
    }
    if (at == std::u16string::npos) break;
  }
  return true;
}

bool RemoveFile(const char16_t* path) {
  const std::u16string p = Normal(path);
  Log("RemoveFile " + Utf8(p));
  auto it = P().world.files.find(p);
  if (it == P().world.files.end() || it->second.directory) return false;
  P().world.files.erase(it);
  return true;
}

bool RemoveDirectory(const char16_t* path) {
  const std::u16string p = Normal(path);
  auto it = P().world.files.find(p);
  const bool removed = it != P().world.files.end() && it->second.directory && !fake::HasChildren(p) &&
                       !fake::HeldOpen(p);
  if (removed) P().world.files.erase(it);
  Log("RemoveDirectory " + Utf8(p) + (removed ? "" : " (failed)"));
  return removed;
}

bool IsAbsolutePath(const char16_t* path) {
  return path != nullptr && ((path[0] != u'\0' && path[1] == u':' && (path[2] == u'\\' || path[2] == u'/')) ||
                             (path[0] == u'\\' && path[1] == u'\\'));
}

ScopedFind FindFirstEntry(const char16_t* pattern, FindData* data, OsError* error) {
  std::u16string p = Normal(pattern);
  Log("FindFirstEntry " + Utf8(p));
  const std::u16string directory = p.size() < 2 ? std::u16string() : p.substr(0, p.size() - 2);
  auto top = P().world.files.find(directory);
  if (p.size() < 2 || p.compare(p.size() - 2, 2, u"\\*") != 0 || top == P().world.files.end() ||
      !top->second.directory) {
    SetError(error, 3);  // ERROR_PATH_NOT_FOUND
    return ScopedFind();
  }
  fake::Find find;
  for (const char16_t* dot : {u".", u".."}) {
    FindData entry;
    entry.attributes = kAttributeDirectory;
    std::u16string(dot).copy(entry.name, 2);
    find.entries.push_back(entry);
  }
  for (const auto& [name, node] : P().world.files) {
    if (fake::Parent(name) != directory) continue;
    FindData entry;
    entry.attributes = node.directory ? kAttributeDirectory : 0;
    name.substr(directory.size() + 1).copy(entry.name, 259);
    find.entries.push_back(entry);
  }
  *data = find.entries[0];
  find.next = 1;
  const NativeHandle handle = P().next_find++;
  P().finds.emplace(handle, std::move(find));
  return ScopedFind(handle);
}

bool FindNextEntry(NativeHandle find, FindData* data) {
  auto it = P().finds.find(find);
  if (it == P().finds.end() || it->second.next >= it->second.entries.size()) return false;
  *data = it->second.entries[it->second.next++];
  return true;
}

void FindCloseEntry(NativeHandle find) { P().finds.erase(find); }

std::uint32_t GetModuleFilePath(ModuleInstance, char16_t* buffer, std::uint32_t capacity_units) {
  Log("GetModuleFilePath");
  const std::u16string path = fake::kSetupFilePath;
  if (path.size() + 1 > capacity_units) return 0;
  std::memcpy(buffer, path.c_str(), (path.size() + 1) * sizeof(char16_t));
  return static_cast<std::uint32_t>(path.size());
}

ScopedFile OpenFileForRead(const char16_t* path, OsError* error) {
  const std::u16string p = Normal(path);
  Log("OpenFileForRead " + Utf8(p));
  auto it = P().world.files.find(p);
  if (it == P().world.files.end() || it->second.directory) {
    SetError(error, 2);  // ERROR_FILE_NOT_FOUND
    return ScopedFile();
  }
  return ScopedFile(fake::NewHandle({Kind::kRead, p, 0, {}}));
}

bool GetFileSize(NativeHandle file, std::uint64_t* size_bytes) {
  fake::OpenHandle* open = fake::Handle(file);
  if (open == nullptr) return false;
  if (open->kind == Kind::kScratch) {
    *size_bytes = open->scratch.size();
    return true;
  }
  auto it = P().world.files.find(open->path);
  if (it == P().world.files.end()) return false;
  *size_bytes = it->second.content.size();
  return true;
}

ScopedMapping CreateFileMapping(NativeHandle file, MapAccess, OsError* error) {
  fake::OpenHandle* open = fake::Handle(file);
  if (open == nullptr) {
    SetError(error, 6);  // ERROR_INVALID_HANDLE
    return ScopedMapping();
  }
  return ScopedMapping(fake::NewHandle({Kind::kMapping, open->path, 0, {}}));
}

ScopedView MapView(NativeHandle mapping, std::uint32_t size_bytes, MapAccess, OsError* error) {
  fake::OpenHandle* open = fake::Handle(mapping);
  if (open == nullptr || open->kind != Kind::kMapping) {
    SetError(error, 6);  // ERROR_INVALID_HANDLE
    return ScopedView();
  }
  Log("MapView " + Utf8(open->path));
  auto buffer = std::make_unique<std::uint8_t[]>(size_bytes != 0 ? size_bytes : 1);
  auto it = P().world.files.find(open->path);
  if (it != P().world.files.end()) {
    std::memcpy(buffer.get(), it->second.content.data(), std::min<std::size_t>(size_bytes, it->second.content.size()));
  }
  MappedView view{buffer.get(), size_bytes};
  P().views.emplace(view.base, std::make_pair(open->path, std::move(buffer)));
  return ScopedView(view);
}

void UnmapView(MappedView view) {
  if (view.base == nullptr) return;
  auto it = P().views.find(view.base);
  if (it == P().views.end()) {
    Log("UnmapView unknown");
    return;
  }
  Log("UnmapView " + Utf8(it->second.first));
  P().views.erase(it);
}

CreateDirectoryResult CreateHeldDirectory(const char16_t* path, ScopedDirectoryHold* hold, OsError* error) {
  const std::u16string p = Normal(path);
  fake::World& w = P().world;
  CreateDirectoryResult result = CreateDirectoryResult::kCreated;
  const char* outcome = "created";
  auto parent = w.files.find(fake::Parent(p));
  if (w.create_fails.count(p) != 0 || parent == w.files.end() || !parent->second.directory) {
    result = CreateDirectoryResult::kFailed;
    outcome = "failed";
    SetError(error, 5);  // ERROR_ACCESS_DENIED
  } else if (w.files.count(p) != 0) {
    result = CreateDirectoryResult::kAlreadyExists;
    outcome = "exists";
  } else if (w.hold_fails) {
    // As the backends do: made, not held, taken back, reported as failed.
    result = CreateDirectoryResult::kFailed;
    outcome = "not held";
    SetError(error, 5);  // ERROR_ACCESS_DENIED
  } else {
    w.AddDirectory(p);
    hold->Reset(fake::NewHandle({Kind::kHold, p, w.files[p].identity, {}}));
  }
  Log("CreateHeldDirectory " + Utf8(p) + " " + outcome);
  return result;
}

bool IsSameDirectory(const ScopedDirectoryHold& hold, const char16_t* path) {
  const std::u16string p = Normal(path);
  fake::World& w = P().world;
  if (w.same_checks++ == w.replace_before_same_check) {
    auto it = w.files.find(p);
    if (it != w.files.end()) it->second.identity = w.next_identity++;
  }
  fake::OpenHandle* open = hold.IsValid() ? fake::Handle(hold.Get()) : nullptr;
  auto it = w.files.find(p);
  const bool same = open != nullptr && open->kind == Kind::kHold && it != w.files.end() && it->second.directory &&
                    it->second.identity == open->identity;
  Log("IsSameDirectory " + Utf8(p) + (same ? " yes" : " no"));
  return same;
}

void RestrictModuleSearch() { Log("RestrictModuleSearch"); }

void AddModuleDirectory(const char16_t* directory) { Log("AddModuleDirectory " + Utf8(Normal(directory))); }

ScopedModule LoadModule(const char16_t* path, OsError* error) {
  const std::u16string p = Normal(path);
  auto it = P().world.files.find(p);
  const bool loads = it != P().world.files.end() && !it->second.directory &&
                     (it->second.content == fake::kModuleWithEntry || it->second.content == fake::kModuleWithoutEntry ||
                      it->second.content == fake::kModuleWithResult);
  Log("LoadModule " + Utf8(p) + (loads ? "" : " (failed)"));
  if (!loads) {
    SetError(error, 193);  // ERROR_BAD_EXE_FORMAT
    return ScopedModule();
  }
  auto [loaded, inserted] = P().loaded.insert(p);
  (void)inserted;
  return ScopedModule(const_cast<std::u16string*>(&*loaded));
}

void* GetModuleExport(ModuleHandle module, const char* name) {
  const auto* path = static_cast<const std::u16string*>(module);
  auto it = P().world.files.find(*path);
  const std::string content = it != P().world.files.end() ? it->second.content : std::string();
  const bool entry = (content == fake::kModuleWithEntry || content == fake::kModuleWithResult) &&
                     std::strcmp(name, "InstallerModuleEntry") == 0;
  const bool result = content == fake::kModuleWithResult && std::strcmp(name, "InstallerModuleResult") == 0;
  Log(std::string("GetModuleExport ") + name + (entry || result ? "" : " (absent)"));
  if (entry) return reinterpret_cast<void*>(&fake::InstallerModuleEntry);
  if (result) return reinterpret_cast<void*>(&fake::InstallerModuleResult);
  return nullptr;
}

void FreeModule(ModuleHandle module) {
  const auto* path = static_cast<const std::u16string*>(module);
  Log("FreeModule " + Utf8(*path));
  P().loaded.erase(*path);
}

bool LoadOwnString(std::uint16_t id, char16_t* buffer, std::uint32_t capacity_units) {
  buffer[0] = u'\0';
  const auto found = P().world.own_strings.find(id);
  if (found == P().world.own_strings.end() || found->second.empty()) return false;
  // LoadStringW's truncation: what fits, and the terminator.
  const std::size_t length = std::min<std::size_t>(found->second.size(), capacity_units - 1);
  std::copy(found->second.begin(), found->second.begin() + static_cast<std::ptrdiff_t>(length), buffer);
  buffer[length] = u'\0';
  return true;
}

void ShowMessageBox(const char16_t* text, const char16_t* caption, std::uint32_t style) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%x", style);
  Log("ShowMessageBox " + Utf8(text) + " | " + Utf8(caption) + " | " + buffer +
      " modules=" + std::to_string(P().loaded.size()));
}

bool IsWindowStationVisible() {
  const bool visible = P().world.window_station_visible;
  Log(std::string("IsWindowStationVisible ") + (visible ? "yes" : "no"));
  return visible;
}

}  // namespace platform
