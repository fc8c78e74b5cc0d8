// What Windows itself reads of a setup file's identity, for the identity
// tests under wine:
//
//   identity_probe.exe FILE REPORT
//
// writes REPORT as lines "name value", texts as UTF-16LE hex:
//   translation LANG CODEPAGE        each of \VarFileInfo\Translation
//   file_version A.B.C.D             the fixed part's, and product_version
//   string KEY_HEX VALUE_HEX         each key of a fixed list found in the
//                                    first translation's string table
//                                    (GetFileVersionInfoW, VerQueryValueW)
//   icons N                          ExtractIconExW's count of icons
//   extracted W H                    the large and small icon of index 0
//   loaded ASKED W H BITS            LoadImageW of icon 101 at each size
//   chosen ASKED ID BYTES            the image LookupIconIdFromDirectoryEx
//                                    picks from group 101 for that size, and
//                                    its RT_ICON's size
//   manifest_level_hex HEX           the level in the RT_MANIFEST 1 text
// A call that fails writes "error CALL CODE".
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string Hex(const wchar_t* text, std::size_t length) {
  std::string out;
  char buffer[8];
  for (std::size_t i = 0; i < length; ++i) {
    const auto unit = static_cast<unsigned>(text[i]);
    std::snprintf(buffer, sizeof buffer, "%02x%02x", unit & 0xFF, unit >> 8);
    out += buffer;
  }
  return out;
}

std::string Hex(const std::wstring& text) { return Hex(text.c_str(), text.size()); }

// Width, height and bits per pixel of an icon's colour bitmap.
bool IconSize(HICON icon, LONG* width, LONG* height, WORD* bits) {
  ICONINFO info{};
  if (!GetIconInfo(icon, &info)) return false;
  BITMAP bitmap{};
  const bool ok = info.hbmColor != nullptr && GetObjectW(info.hbmColor, sizeof bitmap, &bitmap) != 0;
  if (ok) {
    *width = bitmap.bmWidth;
    *height = bitmap.bmHeight;
    *bits = bitmap.bmBitsPixel;
  }
  if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
  if (info.hbmMask != nullptr) DeleteObject(info.hbmMask);
  return ok;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  const wchar_t* file = argv[1];
  FILE* report = _wfopen(argv[2], L"w");
  if (report == nullptr) return 3;

  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(file, &ignored);
  std::vector<unsigned char> block(size);
  if (size == 0 || !GetFileVersionInfoW(file, 0, size, block.data())) {
    std::fprintf(report, "error GetFileVersionInfoW %lu\n", GetLastError());
  } else {
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) && fixed != nullptr) {
      std::fprintf(report, "file_version %lu.%lu.%lu.%lu\n", fixed->dwFileVersionMS >> 16,
                   fixed->dwFileVersionMS & 0xFFFF, fixed->dwFileVersionLS >> 16, fixed->dwFileVersionLS & 0xFFFF);
      std::fprintf(report, "product_version %lu.%lu.%lu.%lu\n", fixed->dwProductVersionMS >> 16,
                   fixed->dwProductVersionMS & 0xFFFF, fixed->dwProductVersionLS >> 16,
                   fixed->dwProductVersionLS & 0xFFFF);
    }
    WORD* translations = nullptr;
    if (VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations),
                       &length)) {
      for (UINT i = 0; i + 1 < length / 2; i += 2) {
        std::fprintf(report, "translation %04x %04x\n", translations[i], translations[i + 1]);
      }
      const wchar_t* keys[] = {L"Comments", L"CompanyName", L"FileDescription", L"FileVersion",
                               L"InternalName", L"LegalCopyright", L"LegalTrademarks", L"OriginalFilename",
                               L"PrivateBuild", L"ProductName", L"ProductVersion", L"SpecialBuild"};
      for (const wchar_t* key : keys) {
        if (length < 4) break;
        wchar_t path[128];
        swprintf(path, 128, L"\\StringFileInfo\\%04x%04x\\%ls", translations[0], translations[1], key);
        wchar_t* value = nullptr;
        UINT units = 0;
        if (VerQueryValueW(block.data(), path, reinterpret_cast<void**>(&value), &units) && value != nullptr) {
          std::fprintf(report, "string %s %s\n", Hex(key).c_str(), Hex(std::wstring(value)).c_str());
        }
      }
    }
  }

  std::fprintf(report, "icons %u\n", ExtractIconExW(file, -1, nullptr, nullptr, 0));
  HICON large = nullptr, small = nullptr;
  if (ExtractIconExW(file, 0, &large, &small, 1) > 0) {
    for (HICON icon : {large, small}) {
      LONG width = 0, height = 0;
      WORD bits = 0;
      if (icon != nullptr && IconSize(icon, &width, &height, &bits)) {
        std::fprintf(report, "extracted %ld %ld\n", width, height);
      }
      if (icon != nullptr) DestroyIcon(icon);
    }
  }

  HMODULE image = LoadLibraryExW(file, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (image == nullptr) {
    std::fprintf(report, "error LoadLibraryExW %lu\n", GetLastError());
  } else {
    HRSRC group = FindResourceW(image, MAKEINTRESOURCEW(101), MAKEINTRESOURCEW(14));
    HGLOBAL group_data = group != nullptr ? LoadResource(image, group) : nullptr;
    for (int asked : {16, 32, 48, 256}) {
      if (group_data != nullptr) {
        const int id = LookupIconIdFromDirectoryEx(static_cast<PBYTE>(LockResource(group_data)), TRUE, asked,
                                                   asked, 0);
        HRSRC icon = FindResourceW(image, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(3));
        std::fprintf(report, "chosen %d %d %lu\n", asked, id, icon != nullptr ? SizeofResource(image, icon) : 0);
      }
      HANDLE loaded = LoadImageW(image, MAKEINTRESOURCEW(101), IMAGE_ICON, asked, asked, 0);
      LONG width = 0, height = 0;
      WORD bits = 0;
      if (loaded != nullptr && IconSize(static_cast<HICON>(loaded), &width, &height, &bits)) {
        std::fprintf(report, "loaded %d %ld %ld %u\n", asked, width, height, bits);
      } else {
        std::fprintf(report, "error LoadImageW %lu\n", GetLastError());
      }
      if (loaded != nullptr) DestroyIcon(static_cast<HICON>(loaded));
    }
    HRSRC manifest = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    HGLOBAL data = manifest != nullptr ? LoadResource(image, manifest) : nullptr;
    if (data != nullptr) {
      const std::string text(static_cast<const char*>(LockResource(data)), SizeofResource(image, manifest));
      const std::size_t at = text.find("level=\"");
      if (at != std::string::npos) {
        const std::size_t end = text.find('"', at + 7);
        const std::string level = text.substr(at + 7, end - at - 7);
        const std::wstring wide(level.begin(), level.end());
        std::fprintf(report, "manifest_level_hex %s\n", Hex(wide).c_str());
      }
    }
    FreeLibrary(image);
  }
  std::fclose(report);
  return 0;
}
