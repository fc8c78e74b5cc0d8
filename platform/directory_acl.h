// The access rules of the extraction directory, as plain data.
//
// The launcher runs elevated and loads code from the extraction directory,
// so the directory gets a protected DACL (nothing inherited from the
// temporary directory) that lets no unelevated process of the same user
// write into it:
//   - Administrators: full control;
//   - SYSTEM: full control;
//   - the process token's user: read and execute when the process is
//     elevated; full control when it is not (such a run has no boundary to
//     guard and must be able to clean up after itself).
// Every entry is inherited by files and subdirectories. This header is pure
// description; the win32 backend turns it into a SECURITY_DESCRIPTOR with the
// token's user SID, and the native tests check it.
#ifndef KZ_PLATFORM_DIRECTORY_ACL_H
#define KZ_PLATFORM_DIRECTORY_ACL_H

#include <cstdint>

namespace platform {

// Win32 values (checked against the system headers by the win32 backend).
inline constexpr std::uint32_t kFileAllAccess = 0x001F01FF;        // FILE_ALL_ACCESS
inline constexpr std::uint32_t kFileGenericReadExecute = 0x001200A9; // FILE_GENERIC_READ | FILE_GENERIC_EXECUTE
inline constexpr std::uint8_t kObjectInheritAce = 0x01;            // OBJECT_INHERIT_ACE
inline constexpr std::uint8_t kContainerInheritAce = 0x02;         // CONTAINER_INHERIT_ACE

enum class AclTrustee { kAdministrators, kLocalSystem, kTokenUser };

struct AclEntry {
  AclTrustee trustee = AclTrustee::kAdministrators;
  std::uint32_t access_mask = 0;  // allowed rights
  std::uint8_t ace_flags = 0;     // inheritance flags
};

inline constexpr std::uint32_t kMaxDirectoryAclEntries = 3;

struct DirectoryAcl {
  AclEntry entries[kMaxDirectoryAclEntries];
  std::uint32_t entry_count = 0;
  bool protected_dacl = false;  // SE_DACL_PROTECTED: nothing inherited from the parent
};

// The DACL for a process whose token is elevated or not.
DirectoryAcl DescribeDirectoryAcl(bool token_elevated);

}  // namespace platform

#endif
