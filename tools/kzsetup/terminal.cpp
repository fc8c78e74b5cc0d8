#include "tools/kzsetup/terminal.h"

#include <unistd.h>

namespace kzsetup {

bool StreamIsTerminal(int descriptor) { return isatty(descriptor) == 1; }

}  // namespace kzsetup
