#include "package/installer_module.h"

#include "package/pe_layout.h"

namespace package {

namespace {

struct Image {
  ByteSpan file;
  std::uint32_t sections_offset = 0;
  std::uint16_t section_count = 0;
  std::uint32_t size_of_headers = 0;
};

// The file offset where length bytes at rva lie: in the headers, or in one
// section's raw data. False when they lie in neither (or only partly).
bool RvaToOffset(const Image& image, std::uint32_t rva, std::uint32_t length,
                 std::uint32_t* offset) {
  if (rva < image.size_of_headers && image.file.Contains(rva, length) &&
      length <= image.size_of_headers - rva) {
    *offset = rva;
    return true;
  }
  for (std::uint16_t i = 0; i < image.section_count; ++i) {
    const std::uint32_t header = image.sections_offset + i * kSectionHeaderSize;
    std::uint32_t address = 0, raw_size = 0, raw_pointer = 0;
    if (!ReadU32(image.file, header + kVirtualAddressOffset, &address) ||
        !ReadU32(image.file, header + kSizeOfRawDataOffset, &raw_size) ||
        !ReadU32(image.file, header + kPointerToRawDataOffset, &raw_pointer)) {
      return false;
    }
    if (rva < address) continue;
    const std::uint32_t into = rva - address;
    if (into >= raw_size || length > raw_size - into) continue;
    if (raw_pointer > 0xFFFFFFFFu - into) continue;
    if (!image.file.Contains(raw_pointer + into, length)) continue;
    *offset = raw_pointer + into;
    return true;
  }
  return false;
}

// True when the terminated name at rva is exactly wanted, its terminator
// included, within one region of the file.
bool NameAt(const Image& image, std::uint32_t rva, const char* wanted) {
  std::uint32_t length = 0;
  while (wanted[length] != '\0') ++length;
  std::uint32_t offset = 0;
  if (!RvaToOffset(image, rva, length + 1, &offset)) return false;
  for (std::uint32_t i = 0; i <= length; ++i) {
    if (image.file.data[offset + i] != static_cast<std::uint8_t>(wanted[i])) return false;
  }
  return true;
}

// Where the optional header lies, its size, and NumberOfRvaAndSizes.
struct OptionalHeader {
  std::uint32_t offset = 0;
  std::uint16_t size_bytes = 0;
  std::uint32_t rva_count = 0;
};

// The headers a loader reads first: the MZ and PE signatures, the COFF
// header and the optional header's magic. An i386 PE32 DLL gives kRunnable,
// with image's section count and place and the optional header filled in.
ModuleVerdict ReadModuleHeaders(ByteSpan file, Image* image, OptionalHeader* optional) {
  std::uint16_t mz = 0;
  std::uint32_t lfanew = 0, signature = 0;
  if (!ReadU16(file, 0, &mz) || mz != kMzSignature || !ReadU32(file, kLfanewOffset, &lfanew) ||
      !ReadU32(file, lfanew, &signature) || signature != kPeSignature) {
    return ModuleVerdict::kNotPe;
  }
  std::uint16_t machine = 0, section_count = 0, characteristics = 0;
  if (!ReadU16(file, lfanew + kMachineOffset, &machine) ||
      !ReadU16(file, lfanew + kNumberOfSectionsOffset, &section_count) ||
      !ReadU16(file, lfanew + kSizeOfOptionalHeaderOffset, &optional->size_bytes) ||
      !ReadU16(file, lfanew + kCharacteristicsOffset, &characteristics)) {
    return ModuleVerdict::kNotPe;
  }
  optional->offset = lfanew + kOptionalHeaderOffset;
  std::uint16_t magic = 0;
  if (!ReadU16(file, optional->offset, &magic)) return ModuleVerdict::kNotPe;
  if (machine != kMachineI386 || magic != kPe32Magic) return ModuleVerdict::kNotPe32I386;
  if ((characteristics & kImageFileDll) == 0) return ModuleVerdict::kNotDll;
  image->file = file;
  image->section_count = section_count;
  image->sections_offset = optional->offset + optional->size_bytes;
  return ModuleVerdict::kRunnable;
}

// SizeOfHeaders, NumberOfRvaAndSizes and the section table, whose sections'
// raw data must all lie in the file: the loader maps each section's raw
// data from the file, and refuses an image whose raw data is not all there
// (a module cut short).
bool ReadSections(Image* image, OptionalHeader* optional) {
  const ByteSpan file = image->file;
  if (!ReadU32(file, optional->offset + kSizeOfHeadersOffset, &image->size_of_headers) ||
      !ReadU32(file, optional->offset + kPe32NumberOfRvaAndSizesOffset, &optional->rva_count) ||
      !file.Contains(image->sections_offset, image->section_count * kSectionHeaderSize)) {
    return false;
  }
  for (std::uint16_t i = 0; i < image->section_count; ++i) {
    const std::uint32_t header = image->sections_offset + i * kSectionHeaderSize;
    std::uint32_t raw_size = 0, raw_pointer = 0;
    ReadU32(file, header + kSizeOfRawDataOffset, &raw_size);
    ReadU32(file, header + kPointerToRawDataOffset, &raw_pointer);
    if (raw_size != 0 && !file.Contains(raw_pointer, raw_size)) return false;
  }
  return true;
}

// The file offset of the export directory. The directories are those the
// optional header holds; the loader reads no more than
// NumberOfRvaAndSizes of them.
bool FindExportDirectory(const Image& image, const OptionalHeader& optional,
                         std::uint32_t* directory) {
  std::uint32_t export_rva = 0, export_size = 0;
  if (optional.rva_count == 0 || optional.size_bytes < kExportDirectoryOffset + kDataDirectoryEntrySize ||
      !ReadU32(image.file, optional.offset + kExportDirectoryOffset, &export_rva) ||
      !ReadU32(image.file, optional.offset + kExportDirectoryOffset + 4, &export_size) ||
      export_rva == 0 || export_size == 0) {
    return false;
  }
  return RvaToOffset(image, export_rva, kExportDirectorySize, directory);
}

// kRunnable when the export directory names the entry point and its
// ordinal leads to a function.
ModuleVerdict FindEntryExport(const Image& image, std::uint32_t directory) {
  const ByteSpan file = image.file;
  std::uint32_t function_count = 0, name_count = 0, functions_rva = 0, names_rva = 0,
                ordinals_rva = 0;
  ReadU32(file, directory + kExportFunctionCountOffset, &function_count);
  ReadU32(file, directory + kExportNameCountOffset, &name_count);
  ReadU32(file, directory + kExportFunctionsRvaOffset, &functions_rva);
  ReadU32(file, directory + kExportNamesRvaOffset, &names_rva);
  ReadU32(file, directory + kExportOrdinalsRvaOffset, &ordinals_rva);
  // Each table must lie whole in the file: that also bounds the loop below
  // by the file's size, whatever the counts claim.
  if (name_count == 0 || name_count > file.size_bytes / 4 || function_count > file.size_bytes / 4) {
    return ModuleVerdict::kNoEntryExport;
  }
  std::uint32_t names = 0, ordinals = 0, functions = 0;
  if (!RvaToOffset(image, names_rva, name_count * 4, &names) ||
      !RvaToOffset(image, ordinals_rva, name_count * 2, &ordinals) ||
      !RvaToOffset(image, functions_rva, function_count * 4, &functions)) {
    return ModuleVerdict::kNoEntryExport;
  }
  for (std::uint32_t i = 0; i < name_count; ++i) {
    std::uint32_t name_rva = 0;
    ReadU32(file, names + i * 4, &name_rva);
    if (!NameAt(image, name_rva, kInstallerModuleExport)) continue;
    std::uint16_t ordinal = 0;
    ReadU16(file, ordinals + i * 2, &ordinal);
    std::uint32_t function_rva = 0;
    const bool exported = ordinal < function_count &&
                          ReadU32(file, functions + ordinal * 4u, &function_rva) && function_rva != 0;
    return exported ? ModuleVerdict::kRunnable : ModuleVerdict::kNoEntryExport;
  }
  return ModuleVerdict::kNoEntryExport;
}

}  // namespace

ModuleVerdict JudgeInstallerModule(ByteSpan file) {
  Image image;
  OptionalHeader optional;
  const ModuleVerdict headers = ReadModuleHeaders(file, &image, &optional);
  if (headers != ModuleVerdict::kRunnable) return headers;
  if (!ReadSections(&image, &optional)) return ModuleVerdict::kNotPe;
  std::uint32_t directory = 0;
  if (!FindExportDirectory(image, optional, &directory)) return ModuleVerdict::kNoExports;
  return FindEntryExport(image, directory);
}

}  // namespace package
