// Text at the host tool's boundary with the system: the core's UTF-16 names
// and paths as UTF-8, for Linux paths, for messages and for the console.
#ifndef KZ_PLATFORM_HOST_TEXT_H
#define KZ_PLATFORM_HOST_TEXT_H

#include <cstddef>
#include <string>

namespace platform::host {

// UTF-16 text of the given length to UTF-8, NUL units included; an unpaired
// surrogate becomes U+FFFD.
std::string Utf16ToUtf8(const char16_t* text, std::size_t length_units);

// A unit as Windows compares file names, without regard to case: its upper
// case by the system's table, unit by unit (RtlUpcaseUnicodeChar on Windows,
// the C.UTF-8 locale's towupper_l on Linux). A letter is taken to its capital
// only where that capital's small letter is the unit itself: the small
// letters that share a capital with another (µ and μ, ς and σ, ı and i, ſ
// and s, the title-case ǅ beside Ǆ) keep their own unit, as in Windows' table.
// Surrogate units, and units no capital belongs to (ß among them), stay as
// they are. Two names whose units fold alike are one name there.
char16_t FoldedAsWindows(char16_t unit);

// UTF-8 text with each unit folded by FoldedAsWindows: the key under which
// Windows finds a name. False (and *folded empty) when text is not UTF-8,
// which no name on Windows is.
bool FoldedAsWindows(const std::string& text, std::string* folded);

}  // namespace platform::host

#endif
