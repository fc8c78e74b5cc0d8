// Prints the host tool's fold of file names by letter case on this system
// (platform::host::FoldedAsWindows): "xxxx yyyy" for every BMP unit xxxx it
// takes to another unit yyyy. tests/tool/letter_case_agreement.py holds it to
// wine's.
#include <cstdio>

#include "platform/host/text.h"

int main() {
  for (unsigned unit = 0; unit <= 0xFFFF; ++unit) {
    const char16_t folded = platform::host::FoldedAsWindows(static_cast<char16_t>(unit));
    if (folded != unit) std::printf("%04x %04x\n", unit, static_cast<unsigned>(folded));
  }
  return 0;
}
