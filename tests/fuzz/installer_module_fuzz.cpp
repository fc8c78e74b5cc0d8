// The installer module judgement over arbitrary bytes.
//
// Property: it reads nothing outside the bytes given (the sanitizers watch
// every access), and a module it finds runnable starts with "MZ", holds the
// PE signature where e_lfanew points and holds the export's name with its
// terminator somewhere in its bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "package/format.h"
#include "package/installer_module.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly the input's size, so that a read past it is caught.
  const std::vector<std::uint8_t> bytes(data, data + size);
  const package::ByteSpan span{bytes.data(), static_cast<std::uint32_t>(bytes.size())};
  if (package::JudgeInstallerModule(span) != package::ModuleVerdict::kRunnable) return 0;
  KZ_FUZZ_CHECK(size >= 64 && bytes[0] == 'M' && bytes[1] == 'Z');
  std::uint32_t lfanew = 0;
  KZ_FUZZ_CHECK(package::ReadU32(span, 0x3C, &lfanew));
  KZ_FUZZ_CHECK(span.Contains(lfanew, 4) && std::memcmp(&bytes[lfanew], "PE\0\0", 4) == 0);
  const char* name = package::kInstallerModuleExport;
  const std::size_t length = std::strlen(name) + 1;
  bool found = false;
  for (std::size_t at = 0; !found && at + length <= size; ++at) {
    found = std::memcmp(&bytes[at], name, length) == 0;
  }
  KZ_FUZZ_CHECK(found);
  return 0;
}
