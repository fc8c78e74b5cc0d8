#include "platform/handle.h"

#include <unistd.h>

#include "platform/posix/extraction_root.h"

namespace platform {

void CloseNativeHandle(NativeHandle handle) {
  if (handle == kInvalidHandle) return;
  // A file written beneath an extraction root goes under its name now.
  if (posix::RootCloseFile(handle)) return;
  ::close(static_cast<int>(handle));
}

}  // namespace platform
