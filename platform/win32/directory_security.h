// The extraction directory's security descriptor, built from the process
// token after the description in platform/directory_acl.h (win32 only).
//
// BuildDirectorySecurity fills *security with an absolute SECURITY_DESCRIPTOR
// whose protected DACL grants what DescribeDirectoryAcl(elevated) lists, the
// token-user entry for user_sid. Everything lives inside *security (no heap);
// the descriptor stays valid as long as *security does and must not be moved.
// Returns false when the SIDs or the ACL cannot be built.
//
// ReadProcessTokenSecurity reads the process token's user SID into *security
// and whether the token is elevated, then builds the descriptor. False, with
// the error of the call that failed in *error, when the token cannot be read
// or the descriptor cannot be built: then no directory should be created.
#ifndef KZ_PLATFORM_WIN32_DIRECTORY_SECURITY_H
#define KZ_PLATFORM_WIN32_DIRECTORY_SECURITY_H

#include <windows.h>

namespace platform::win32 {

struct DirectorySecurity {
  SECURITY_DESCRIPTOR descriptor;
  // TOKEN_USER with room for the largest SID.
  alignas(8) BYTE token_user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  alignas(8) BYTE administrators[SECURITY_MAX_SID_SIZE];
  alignas(8) BYTE local_system[SECURITY_MAX_SID_SIZE];
  // ACL header and three ACCESS_ALLOWED_ACEs with the largest SIDs.
  alignas(8) BYTE acl[sizeof(ACL) + 3 * (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE)];
};

bool BuildDirectorySecurity(bool elevated, PSID user_sid, DirectorySecurity* security);

bool ReadProcessTokenSecurity(DirectorySecurity* security, DWORD* error);

}  // namespace platform::win32

#endif
