// Naming the scratch file that stages a large entry.
//
// MakeScratchFilePath fills path (a caller's buffer of 260 UTF-16 units)
// with the temporary directory joined to a new GUID's text,
// "{XXXXXXXX-XXXX-xxxx-XXXX-XXXXXXXXXXXX}": upper-case hexadecimal digits
// except the third group, which is lower case, and no extension. With no
// temporary directory the path is the bare GUID text; when the two do not
// fit in 260 units the path is left empty. Returns false, with path
// untouched, when path is null or no GUID can be made; true otherwise.
//
// FormatGuid writes the 38-character text and a terminator into text
// (kGuidTextUnits units).
#ifndef KZ_PACKAGE_SCRATCH_H
#define KZ_PACKAGE_SCRATCH_H

#include <cstdint>

#include "platform/environment.h"

namespace package {

inline constexpr std::uint32_t kGuidTextUnits = 40;

void FormatGuid(const platform::Guid& guid, char16_t* text);

bool MakeScratchFilePath(char16_t* path);

}  // namespace package

#endif
