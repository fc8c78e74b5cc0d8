// The one piece of user interface the launcher has (win32 backend only).
#ifndef KZ_PLATFORM_MESSAGE_BOX_H
#define KZ_PLATFORM_MESSAGE_BOX_H

#include <cstdint>

namespace platform {

// MessageBoxW with no owner window; returns when the user closes the box.
void ShowMessageBox(const char16_t* text, const char16_t* caption, std::uint32_t style);

}  // namespace platform

#endif
