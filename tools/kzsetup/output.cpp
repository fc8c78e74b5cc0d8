#include "tools/kzsetup/output.h"

#include "platform/host/terminal.h"

namespace kzsetup {

void WriteOut(const std::string& text) {
  platform::host::WriteText(platform::host::StandardStream::kOutput, text.data(), text.size());
}

void WriteError(const std::string& text) {
  platform::host::WriteText(platform::host::StandardStream::kError, text.data(), text.size());
}

void WriteOut(const char* text, std::size_t size_bytes) {
  platform::host::WriteText(platform::host::StandardStream::kOutput, text, size_bytes);
}

void WriteError(const char* text, std::size_t size_bytes) {
  platform::host::WriteText(platform::host::StandardStream::kError, text, size_bytes);
}

std::string Formatted(const std::function<int(char*, std::size_t)>& print) {
  const int length = print(nullptr, 0);
  if (length <= 0) return std::string();
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  print(text.data(), text.size());
  text.resize(static_cast<std::size_t>(length));
  return text;
}

}  // namespace kzsetup
