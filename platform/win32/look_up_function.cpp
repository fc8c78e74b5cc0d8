#include "platform/win32/look_up_function.h"

namespace platform {
namespace win32 {

FARPROC LookUpAddress(HMODULE module, const char* name) {
  return module != nullptr ? ::GetProcAddress(module, name) : nullptr;
}

}  // namespace win32
}  // namespace platform
