#include "platform/directory_acl.h"

namespace platform {

DirectoryAcl DescribeDirectoryAcl(bool token_elevated) {
  constexpr std::uint8_t kInherit = kObjectInheritAce | kContainerInheritAce;
  DirectoryAcl acl;
  acl.entries[0] = {AclTrustee::kAdministrators, kFileAllAccess, kInherit};
  acl.entries[1] = {AclTrustee::kLocalSystem, kFileAllAccess, kInherit};
  acl.entries[2] = {AclTrustee::kTokenUser, token_elevated ? kFileGenericReadExecute : kFileAllAccess, kInherit};
  acl.entry_count = 3;
  acl.protected_dacl = true;
  return acl;
}

}  // namespace platform
