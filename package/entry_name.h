// How an entry's Name becomes a destination path, and which names the walk
// refuses. Pure text operations over UTF-16; nothing here touches the disk.
//
// CheckEntryName judges the name as it will stand in the destination path
// (already cut at its first NUL unit). It refuses names that would let a
// package write outside the extraction directory, reach a device or a
// stream, or alias another name through the system's stripping of trailing
// dots and blanks, and names that make the path longer than 259 units.
// Empty components (a leading, doubled or trailing separator), "."
// components and the empty name are accepted: they resolve inside the
// directory.
//
// Utf8ToWide converts the Name bytes by their count, NUL bytes included, the
// way the system converts UTF-8 (malformed bytes become U+FFFD). It returns
// false only when memory for the text runs out (*wide is then empty).
//
// NormalizeEntryPath forms, from a name that CheckEntryName accepted, the
// path beneath the extraction directory that the walk hands its write target
// (write_target.h): the name's levels joined by one backslash, its empty and
// "." levels left out. Windows resolves the name appended to the directory
// to that same path.
//
// RemoveFileSpec cuts a backslash-separated path before its last component,
// in place, as the shell's PathRemoveFileSpecW does.
#ifndef KZ_PACKAGE_ENTRY_NAME_H
#define KZ_PACKAGE_ENTRY_NAME_H

#include <cstdint>

#include "fsutil/wide_string.h"
#include "platform/path_limits.h"

namespace package {

// Destination paths hold at most this many units before the terminator
// (MAX_PATH less the terminator).
inline constexpr std::uint32_t kMaxDestinationUnits = platform::kMaxPathUnits - 1;

enum class EntryNameVerdict {
  kAccepted,
  kParentComponent,    // a ".." component
  kColon,              // drive letters, alternate streams, "\\?\" forms
  kControlCharacter,   // a unit from 1 to 31
  kTrailingDotOrBlank, // a component other than "." ending in '.' or ' '
  kDeviceName,         // CON, PRN, AUX, NUL, COM0-9, LPT0-9 (and COM/LPT with a
                       // superscript 1 to 3), CONIN$, CONOUT$, CLOCK$, any case,
                       // with any extension
  kTooLong,            // prefix and name longer than kMaxDestinationUnits
};

// name: terminated UTF-16; prefix_units: length of the directory prefix the
// name is appended to (the directory and one separator).
EntryNameVerdict CheckEntryName(const char16_t* name, std::uint32_t prefix_units);

bool Utf8ToWide(const std::uint8_t* name, std::uint32_t name_length_bytes, fsutil::WideString* wide);

// name: terminated UTF-16; relative: room for capacity_units units, the
// terminator included. Returns false (relative then holds a cut text) when
// the path does not fit, which never happens for an accepted name and a
// capacity of kMaxPathUnits.
bool NormalizeEntryPath(const char16_t* name, char16_t* relative, std::uint32_t capacity_units);

void RemoveFileSpec(char16_t* path);

}  // namespace package

#endif
