// One entry of an open directory opened as an input of the host tool
// (platform/host/files.h OpenInputAt), with the share mode the caller
// chooses: the staging directory's files also share deletion, so that the
// tree can be removed while the tool still reads what a command left there.
#ifndef KZ_PLATFORM_WIN32_HOST_INPUT_H
#define KZ_PLATFORM_WIN32_HOST_INPUT_H

#include <windows.h>

#include <string>

#include "platform/host/files.h"

namespace platform::win32 {

host::Input OpenEntryInput(HANDLE directory, const std::wstring& name, bool follow_links, ULONG share);

}  // namespace platform::win32

#endif
