#include "package/locate.h"

#include <cstdint>

#include "package/locate_span.h"
#include "platform/file.h"
#include "platform/path_limits.h"

namespace package {

const std::uint8_t* LocatePackage(platform::ModuleInstance instance,
                                  platform::ScopedView* view_out) {
  view_out->Reset();
  char16_t path[platform::kMaxPathUnits] = {};
  if (platform::GetModuleFilePath(instance, path, platform::kMaxPathUnits) == 0) return nullptr;
  return LocatePackageInFile(path, view_out);
}

const std::uint8_t* LocatePackageInFile(const char16_t* path, platform::ScopedView* view_out) {
  view_out->Reset();

  // Declared in this order so that every way out releases the view first,
  // the mapping second and the file last.
  platform::ScopedFile file = platform::OpenFileForRead(path, nullptr);
  if (!file.IsValid()) return nullptr;
  std::uint64_t size_bytes = 0;
  if (!platform::GetFileSize(file.Get(), &size_bytes)) return nullptr;
  if (size_bytes == 0 || size_bytes > kMaxSetupFileBytes) return nullptr;
  const auto size32 = static_cast<std::uint32_t>(size_bytes);

  platform::ScopedMapping mapping =
      platform::CreateFileMapping(file.Get(), platform::MapAccess::kReadOnly, nullptr);
  if (!mapping.IsValid()) return nullptr;
  platform::ScopedView view = platform::MapView(mapping.Get(), size32, platform::MapAccess::kReadOnly, nullptr);
  if (!view.IsValid()) return nullptr;

  std::uint32_t offset = 0;
  if (!FindPackageOffset(ByteSpan{view.Get().base, view.Get().size_bytes}, &offset)) return nullptr;
  // The view outlives both handles: it is the caller's from here on.
  const std::uint8_t* header = view.Get().base + offset + kMagicSize;
  mapping.Reset();
  file.Reset();
  *view_out = static_cast<platform::ScopedView&&>(view);
  return header;
}

const std::uint8_t* VerifyPackage(const std::uint8_t* header, platform::MappedView view,
                                  std::uint32_t* length_out) {
  *length_out = 0;
  if (header == nullptr || view.base == nullptr) return nullptr;
  // The header's position in the view, found without comparing pointers
  // that might not point into the same object.
  const auto header_address = reinterpret_cast<std::uintptr_t>(header);
  const auto base_address = reinterpret_cast<std::uintptr_t>(view.base);
  if (header_address < base_address || header_address - base_address > view.size_bytes) {
    return nullptr;
  }
  const auto header_offset = static_cast<std::uint32_t>(header_address - base_address);
  std::uint32_t body_length = 0;
  if (!VerifyPackageAt(ByteSpan{view.base, view.size_bytes}, header_offset, &body_length)) {
    return nullptr;
  }
  *length_out = body_length;
  return view.base + header_offset + kPackageHeaderSize;
}

}  // namespace package
