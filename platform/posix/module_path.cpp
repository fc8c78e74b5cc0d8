#include "platform/module_path.h"

#include <dlfcn.h>
#include <unistd.h>

#include <string>

#include "platform/posix/native_path.h"

namespace platform {

namespace {

std::uint32_t CopyOut(const std::string& native, char16_t* buffer, std::uint32_t capacity_units) {
  const std::u16string wide = posix::FromNativeName(native);
  if (wide.empty() || wide.size() + 1 > capacity_units) return 0;
  for (std::size_t i = 0; i < wide.size(); ++i) buffer[i] = wide[i];
  buffer[wide.size()] = u'\0';
  return static_cast<std::uint32_t>(wide.size());
}

}  // namespace

// There are no module instances here: a null instance names the running
// executable, any other the shared object or program that holds that
// address.
std::uint32_t GetModuleFilePath(ModuleInstance instance, char16_t* buffer,
                                std::uint32_t capacity_units) {
  if (buffer == nullptr || capacity_units == 0) return 0;
  if (instance != nullptr) {
    Dl_info info{};
    if (::dladdr(instance, &info) == 0 || info.dli_fname == nullptr) return 0;
    return CopyOut(info.dli_fname, buffer, capacity_units);
  }
  std::string target(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return 0;
  target.resize(static_cast<std::size_t>(n));
  return CopyOut(target, buffer, capacity_units);
}

}  // namespace platform
