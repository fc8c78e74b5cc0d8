#include "package/installer_module.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using package::ModuleVerdict;

// Offsets of the module built below.
constexpr std::uint32_t kLfanew = 64;
constexpr std::uint32_t kCoff = kLfanew + 4;
constexpr std::uint32_t kOptional = kCoff + 20;
constexpr std::uint32_t kSection = kOptional + 224;
constexpr std::uint32_t kRaw = 0x200;
constexpr std::uint32_t kRva = 0x1000;
// In the section: the export directory, then its three tables, the names
// and a ret instruction for the export to point at.
constexpr std::uint32_t kFunctions = 40;
constexpr std::uint32_t kNames = 44;
constexpr std::uint32_t kOrdinals = 48;
constexpr std::uint32_t kDllName = 52;
constexpr char kDllNameText[] = "module.dll";
constexpr std::uint32_t kExportName = kDllName + sizeof kDllNameText;
constexpr char kExportNameText[] = "InstallerModuleEntry";
constexpr std::uint32_t kCode = kExportName + sizeof kExportNameText;

void Put16(std::vector<std::uint8_t>* b, std::uint32_t at, std::uint32_t v) {
  (*b)[at] = static_cast<std::uint8_t>(v);
  (*b)[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void Put32(std::vector<std::uint8_t>* b, std::uint32_t at, std::uint32_t v) {
  Put16(b, at, v & 0xFFFF);
  Put16(b, at + 2, v >> 16);
}

// A PE32 DLL for i386 with one section that holds its export directory,
// which names InstallerModuleEntry.
std::vector<std::uint8_t> RunnableModule() {
  std::vector<std::uint8_t> b(0x400, 0);
  b[0] = 'M';
  b[1] = 'Z';
  Put32(&b, 0x3C, kLfanew);
  Put32(&b, kLfanew, 0x00004550);
  Put16(&b, kCoff, 0x014C);
  Put16(&b, kCoff + 2, 1);
  Put16(&b, kCoff + 16, 224);
  Put16(&b, kCoff + 18, 0x2102);
  Put16(&b, kOptional, 0x010B);
  Put32(&b, kOptional + 56, 0x2000);  // SizeOfImage
  Put32(&b, kOptional + 60, 0x200);   // SizeOfHeaders
  Put32(&b, kOptional + 92, 16);
  Put32(&b, kOptional + 96, kRva);
  Put32(&b, kOptional + 100, kCode + 1);
  std::memcpy(&b[kSection], ".edata", 6);
  Put32(&b, kSection + 8, 0x200);
  Put32(&b, kSection + 12, kRva);
  Put32(&b, kSection + 16, 0x200);
  Put32(&b, kSection + 20, kRaw);
  Put32(&b, kSection + 36, 0x60000020);
  Put32(&b, kRaw + 12, kRva + kDllName);
  Put32(&b, kRaw + 16, 1);  // Base
  Put32(&b, kRaw + 20, 1);  // NumberOfFunctions
  Put32(&b, kRaw + 24, 1);  // NumberOfNames
  Put32(&b, kRaw + 28, kRva + kFunctions);
  Put32(&b, kRaw + 32, kRva + kNames);
  Put32(&b, kRaw + 36, kRva + kOrdinals);
  Put32(&b, kRaw + kFunctions, kRva + kCode);
  Put32(&b, kRaw + kNames, kRva + kExportName);
  Put16(&b, kRaw + kOrdinals, 0);
  std::memcpy(&b[kRaw + kDllName], kDllNameText, sizeof kDllNameText);
  std::memcpy(&b[kRaw + kExportName], kExportNameText, sizeof kExportNameText);
  b[kRaw + kCode] = 0xC3;
  return b;
}

ModuleVerdict Judge(const std::vector<std::uint8_t>& b) {
  return package::JudgeInstallerModule(
      package::ByteSpan{b.data(), static_cast<std::uint32_t>(b.size())});
}

TEST(JudgeInstallerModule, RunsOnlyAnI386DllThatExportsTheEntryPoint) {
  using Change = std::function<void(std::vector<std::uint8_t>*)>;
  struct Row {
    const char* description;
    Change change;
    ModuleVerdict verdict;
  };
  const Row rows[] = {
      {"as built", [](std::vector<std::uint8_t>*) {}, ModuleVerdict::kRunnable},
      {"bytes behind the image", [](std::vector<std::uint8_t>* b) { b->resize(b->size() + 99, 7); },
       ModuleVerdict::kRunnable},
      {"no MZ", [](std::vector<std::uint8_t>* b) { (*b)[0] = 'X'; }, ModuleVerdict::kNotPe},
      {"e_lfanew past the end", [](std::vector<std::uint8_t>* b) { Put32(b, 0x3C, 0xFFFFFFF0u); },
       ModuleVerdict::kNotPe},
      {"no PE signature", [](std::vector<std::uint8_t>* b) { (*b)[kLfanew] = 'Q'; },
       ModuleVerdict::kNotPe},
      {"an x64 machine", [](std::vector<std::uint8_t>* b) { Put16(b, kCoff, 0x8664); },
       ModuleVerdict::kNotPe32I386},
      {"a PE32+ optional header", [](std::vector<std::uint8_t>* b) { Put16(b, kOptional, 0x20B); },
       ModuleVerdict::kNotPe32I386},
      {"not marked as a DLL", [](std::vector<std::uint8_t>* b) { Put16(b, kCoff + 18, 0x0102); },
       ModuleVerdict::kNotDll},
      {"no export directory", [](std::vector<std::uint8_t>* b) { Put32(b, kOptional + 96, 0); },
       ModuleVerdict::kNoExports},
      {"no data directories", [](std::vector<std::uint8_t>* b) { Put32(b, kOptional + 92, 0); },
       ModuleVerdict::kNoExports},
      {"the export directory outside every section",
       [](std::vector<std::uint8_t>* b) { Put32(b, kOptional + 96, 0x7000); },
       ModuleVerdict::kNoExports},
      {"sections counted past the end",
       [](std::vector<std::uint8_t>* b) { Put16(b, kCoff + 2, 0xFFFF); }, ModuleVerdict::kNotPe},
      {"a section whose raw data lies past the end",
       [](std::vector<std::uint8_t>* b) { Put32(b, kSection + 20, 0xFFFFFF00u); },
       ModuleVerdict::kNotPe},
      {"another export name",
       [](std::vector<std::uint8_t>* b) { (*b)[kRaw + kExportName] = 'i'; },
       ModuleVerdict::kNoEntryExport},
      {"the export name without its terminator",
       [](std::vector<std::uint8_t>* b) { (*b)[kRaw + kCode - 1] = 's'; },
       ModuleVerdict::kNoEntryExport},
      {"a name count past the file",
       [](std::vector<std::uint8_t>* b) { Put32(b, kRaw + 24, 0x40000000u); },
       ModuleVerdict::kNoEntryExport},
      {"no names", [](std::vector<std::uint8_t>* b) { Put32(b, kRaw + 24, 0); },
       ModuleVerdict::kNoEntryExport},
      {"the names table outside the file",
       [](std::vector<std::uint8_t>* b) { Put32(b, kRaw + 32, 0xFFFFFFFEu); },
       ModuleVerdict::kNoEntryExport},
      {"a name address that wraps",
       [](std::vector<std::uint8_t>* b) { Put32(b, kRaw + kNames, 0xFFFFFFFFu); },
       ModuleVerdict::kNoEntryExport},
      {"an ordinal past the functions",
       [](std::vector<std::uint8_t>* b) { Put16(b, kRaw + kOrdinals, 1); },
       ModuleVerdict::kNoEntryExport},
      {"a function address of 0",
       [](std::vector<std::uint8_t>* b) { Put32(b, kRaw + kFunctions, 0); },
       ModuleVerdict::kNoEntryExport},
  };
  for (const Row& row : rows) {
    std::vector<std::uint8_t> b = RunnableModule();
    row.change(&b);
    EXPECT_EQ(Judge(b), row.verdict) << row.description;
  }
}

TEST(JudgeInstallerModule, NoCutOfTheModuleRunsAndNoneIsReadPastItsEnd) {
  const std::vector<std::uint8_t> whole = RunnableModule();
  // The loader refuses a section whose raw data is cut short.
  for (std::size_t length = 0; length < whole.size(); ++length) {
    const std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + length);
    EXPECT_NE(Judge(cut), ModuleVerdict::kRunnable) << length << " bytes";
  }
  EXPECT_EQ(package::JudgeInstallerModule(package::ByteSpan{}), ModuleVerdict::kNotPe);
}

}  // namespace
