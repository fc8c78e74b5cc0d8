#include "platform/terminal.h"

#include <unistd.h>

namespace platform {

bool StreamIsTerminal(StandardStream stream) {
  int descriptor = stream == StandardStream::kInput ? 0 : stream == StandardStream::kOutput ? 1 : 2;
  return ::isatty(descriptor) == 1;
}

}  // namespace platform
