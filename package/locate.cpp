#include "package/locate.h"

#include <cstdint>

#include "package/locate_span.h"
#include "package/setup_file.h"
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
  // Declared in this order so that every way out releases the view first
  // and the file second.
  const platform::ScopedFile file = platform::OpenFileForRead(path, nullptr);
  if (!file.IsValid()) return nullptr;
  MappedSetupFile setup;
  if (MapSetupFile(file.Get(), &setup) != SetupFileStatus::kPackageFound) return nullptr;
  // The view outlives the file handle: it is the caller's from here on.
  *view_out = static_cast<platform::ScopedView&&>(setup.view);
  return view_out->Get().base + setup.package_offset + kMagicSize;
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
