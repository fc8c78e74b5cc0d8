#include "tools/kzsetup/pe_image.h"

#include "package/locate_span.h"

namespace kzsetup {

namespace {

constexpr std::uint32_t kSizeOfOptionalHeaderOffset = 20;  // from e_lfanew
constexpr std::uint32_t kOptionalHeaderOffset = 24;        // from e_lfanew
constexpr std::uint16_t kPe32Magic = 0x10B;
constexpr std::uint16_t kOptionalHeaderSize = 224;
// The fifth data directory entry (security) in a PE32 optional header.
constexpr std::uint32_t kSecurityDirectoryOffset = 128;

// The file offset of the security directory entry, or false.
bool SecurityEntryAt(package::ByteSpan image, std::uint32_t* at) {
  std::uint32_t pe = 0;
  std::uint32_t signature = 0;
  std::uint16_t optional_size = 0;
  std::uint16_t magic = 0;
  if (!package::ReadU32(image, package::kLfanewOffset, &pe) ||
      !package::ReadU32(image, pe, &signature) || signature != 0x00004550 ||
      pe > 0xFFFFFFFFu - kOptionalHeaderOffset - kSecurityDirectoryOffset - 8 ||
      !package::ReadU16(image, pe + kSizeOfOptionalHeaderOffset, &optional_size) ||
      !package::ReadU16(image, pe + kOptionalHeaderOffset, &magic) ||
      optional_size != kOptionalHeaderSize || magic != kPe32Magic) {
    return false;
  }
  *at = pe + kOptionalHeaderOffset + kSecurityDirectoryOffset;
  return image.Contains(*at, 8);
}

}  // namespace

bool ReadCertificateTable(package::ByteSpan image, CertificateTable* table) {
  std::uint32_t at = 0;
  if (!SecurityEntryAt(image, &at)) return false;
  package::ReadU32(image, at, &table->offset);
  package::ReadU32(image, at + 4, &table->size_bytes);
  return true;
}

bool ClearCertificateTable(std::vector<std::uint8_t>* image) {
  if (image->size() > 0xFFFFFFFFu) return false;
  const package::ByteSpan span{image->data(), static_cast<std::uint32_t>(image->size())};
  std::uint32_t at = 0;
  CertificateTable table;
  if (!SecurityEntryAt(span, &at) || !ReadCertificateTable(span, &table) ||
      (table.offset == 0 && table.size_bytes == 0)) {
    return false;
  }
  for (std::uint32_t i = 0; i < 8; ++i) (*image)[at + i] = 0;
  return true;
}

}  // namespace kzsetup
