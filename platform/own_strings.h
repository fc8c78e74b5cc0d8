// The launcher's own string resources (win32 backend only).
#ifndef KZ_PLATFORM_OWN_STRINGS_H
#define KZ_PLATFORM_OWN_STRINGS_H

#include <cstdint>

namespace platform {

// LoadStringW of string id from the launcher's own image: the system finds
// the string table entry for the user's UI language, falling back as it
// does for every resource (the language-neutral entry, the user's and the
// system's languages, English, then the first entry). Copies at most
// capacity_units - 1 units and the terminator into buffer. False, with
// buffer empty, when there is no such string or it is empty.
bool LoadOwnString(std::uint16_t id, char16_t* buffer, std::uint32_t capacity_units);

}  // namespace platform

#endif
