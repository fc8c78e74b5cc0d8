#include "platform/handle.h"

#include <windows.h>

namespace platform {

void CloseNativeHandle(NativeHandle handle) {
  if (handle != kInvalidHandle) ::CloseHandle(reinterpret_cast<HANDLE>(handle));
}

}  // namespace platform
