#include "platform/win32/directory_security.h"

#include "platform/directory_acl.h"
#include "platform/handle.h"

namespace platform::win32 {

static_assert(kFileAllAccess == FILE_ALL_ACCESS, "FILE_ALL_ACCESS");
static_assert(kFileGenericReadExecute == (FILE_GENERIC_READ | FILE_GENERIC_EXECUTE), "read and execute");
static_assert(kObjectInheritAce == OBJECT_INHERIT_ACE, "OBJECT_INHERIT_ACE");
static_assert(kContainerInheritAce == CONTAINER_INHERIT_ACE, "CONTAINER_INHERIT_ACE");

namespace {

// The process token, open for queries; OpenProcessToken leaves NULL behind
// when it fails.
void CloseToken(NativeHandle token) { ::CloseHandle(reinterpret_cast<HANDLE>(token)); }
using ScopedToken = UniqueHandle<NativeHandleTraits<0, CloseToken>>;

bool MakeWellKnownSid(WELL_KNOWN_SID_TYPE type, BYTE* buffer) {
  DWORD size = SECURITY_MAX_SID_SIZE;
  return ::CreateWellKnownSid(type, nullptr, buffer, &size) != FALSE;
}

}  // namespace

bool BuildDirectorySecurity(bool elevated, PSID user_sid, DirectorySecurity* security) {
  if (user_sid == nullptr || !::IsValidSid(user_sid)) return false;
  if (!MakeWellKnownSid(WinBuiltinAdministratorsSid, security->administrators) ||
      !MakeWellKnownSid(WinLocalSystemSid, security->local_system)) {
    return false;
  }
  PACL acl = reinterpret_cast<PACL>(security->acl);
  if (!::InitializeAcl(acl, sizeof security->acl, ACL_REVISION)) return false;
  const DirectoryAcl description = DescribeDirectoryAcl(elevated);
  for (std::uint32_t i = 0; i < description.entry_count; ++i) {
    const AclEntry& entry = description.entries[i];
    PSID sid = user_sid;
    if (entry.trustee == AclTrustee::kAdministrators) sid = security->administrators;
    if (entry.trustee == AclTrustee::kLocalSystem) sid = security->local_system;
    if (!::AddAccessAllowedAceEx(acl, ACL_REVISION, entry.ace_flags, entry.access_mask, sid)) return false;
  }
  if (!::InitializeSecurityDescriptor(&security->descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&security->descriptor, TRUE, acl, FALSE)) {
    return false;
  }
  if (description.protected_dacl &&
      !::SetSecurityDescriptorControl(&security->descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return false;
  }
  return ::IsValidSecurityDescriptor(&security->descriptor) != FALSE;
}

bool ReadProcessTokenSecurity(DirectorySecurity* security, DWORD* error) {
  HANDLE opened = nullptr;
  const bool open = ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &opened) != FALSE;
  if (!open) {
    *error = ::GetLastError();
    return false;
  }
  const ScopedToken token(reinterpret_cast<NativeHandle>(opened));
  DWORD size = 0;
  if (!::GetTokenInformation(opened, TokenUser, security->token_user, sizeof security->token_user, &size)) {
    *error = ::GetLastError();
    return false;
  }
  // Without TokenElevation (systems before Vista) there is no elevation
  // boundary between this user's processes to guard; such a run is treated
  // as not elevated so that it can still write and remove its directory.
  TOKEN_ELEVATION elevation = {};
  DWORD elevation_size = 0;
  bool elevated = false;
  if (::GetTokenInformation(opened, TokenElevation, &elevation, sizeof elevation, &elevation_size)) {
    elevated = elevation.TokenIsElevated != 0;
  }
  PSID user_sid = reinterpret_cast<TOKEN_USER*>(security->token_user)->User.Sid;
  if (BuildDirectorySecurity(elevated, user_sid, security)) return true;
  // The call that failed was the last one made.
  *error = ::GetLastError();
  return false;
}

}  // namespace platform::win32
