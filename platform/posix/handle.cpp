#include "platform/handle.h"

#include <unistd.h>

namespace platform {

void CloseNativeHandle(NativeHandle handle) {
  if (handle != kInvalidHandle) ::close(static_cast<int>(handle));
}

}  // namespace platform
