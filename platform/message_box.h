// The one piece of user interface the launcher has (win32 backend only).
#ifndef KZ_PLATFORM_MESSAGE_BOX_H
#define KZ_PLATFORM_MESSAGE_BOX_H

#include <cstdint>

namespace platform {

// MessageBoxW with no owner window; returns when the user closes the box.
void ShowMessageBox(const char16_t* text, const char16_t* caption, std::uint32_t style);

// True when the process's window station is visible (WSF_VISIBLE), the one
// that the interactive user sees, so that a box shown there can be
// answered. False on the window station of a service, of session 0 or of a
// task run without a desktop, and when the flags cannot be read.
bool IsWindowStationVisible();

}  // namespace platform

#endif
