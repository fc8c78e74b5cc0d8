#include "launcher/run_launcher.h"

namespace launcher {

const char16_t* CommandLineTail(const char16_t* command_line) {
  if (command_line == nullptr) return u"";
  const char16_t* p = command_line;
  bool quoted = false;
  // The program's name: a blank ends it only outside a quoted stretch.
  for (; *p != u'\0'; ++p) {
    if (*p == u'"') {
      quoted = !quoted;
    } else if (*p <= u' ' && !quoted) {
      break;
    }
  }
  while (*p != u'\0' && *p <= u' ') ++p;
  return p;
}

// The stage sequence arrives with the run-sequence work; until then the
// launcher only returns.
int RunLauncher(platform::ModuleInstance, void*, const char16_t*, int) { return 0; }

}  // namespace launcher
