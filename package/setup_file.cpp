#include "package/setup_file.h"

#include "package/locate_span.h"

namespace package {

SetupFileStatus MapSetupFile(platform::NativeHandle file, MappedSetupFile* out,
                             BeforeReading before_reading, void* context) {
  if (!platform::GetFileSize(file, &out->size_bytes)) return SetupFileStatus::kNoSize;
  if (out->size_bytes == 0) return SetupFileStatus::kEmpty;
  if (out->size_bytes > kMaxSetupFileBytes) return SetupFileStatus::kTooLarge;
  {
    // The mapping handle is closed on every way out; the view outlives it.
    const platform::ScopedMapping mapping =
        platform::CreateFileMapping(file, platform::MapAccess::kReadOnly, &out->error);
    if (!mapping.IsValid()) return SetupFileStatus::kCannotMap;
    out->view = platform::MapView(mapping.Get(), static_cast<std::uint32_t>(out->size_bytes),
                                  platform::MapAccess::kReadOnly, &out->error);
  }
  if (!out->view.IsValid()) return SetupFileStatus::kCannotMap;
  if (before_reading != nullptr) before_reading(context, out->view.Get());
  if (!FindPackageOffset(out->bytes(), &out->package_offset)) return SetupFileStatus::kNoPackage;
  return SetupFileStatus::kPackageFound;
}

}  // namespace package
