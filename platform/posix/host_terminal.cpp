#include "platform/host/terminal.h"

#include <unistd.h>

#include <cstdio>

namespace platform::host {

bool StreamIsTerminal(StandardStream stream) {
  int descriptor = stream == StandardStream::kInput ? 0 : stream == StandardStream::kOutput ? 1 : 2;
  return ::isatty(descriptor) == 1;
}

void PrepareStandardText() {}

void WriteText(StandardStream stream, const char* text, std::size_t size_bytes) {
  std::FILE* file = stream == StandardStream::kOutput ? stdout : stderr;
  std::fwrite(text, 1, size_bytes, file);
  std::fflush(file);
}

}  // namespace platform::host
