// kzsetup.exe's entry point (linked with -municode): the arguments arrive as
// UTF-16 and go on as UTF-8, the text every path and name inside the tool
// is; the backend turns paths back into UTF-16 where it calls the system.
// An unpaired surrogate, which no file name the package can hold contains,
// becomes U+FFFD.
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/text.h"
#include "tools/kzsetup/command_line.h"

int wmain(int argc, wchar_t** argv) {
  static_assert(sizeof(wchar_t) == sizeof(char16_t), "wmain's arguments are UTF-16");
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    const std::wstring_view word(argv[i]);
    arguments.push_back(platform::host::Utf16ToUtf8(
        reinterpret_cast<const char16_t*>(word.data()), word.size()));
  }
  std::vector<const char*> words;
  for (const std::string& argument : arguments) words.push_back(argument.c_str());
  words.push_back(nullptr);
  return kzsetup::RunCommandLine(argc, words.data());
}
