#include "platform/directory_acl.h"

#include <gtest/gtest.h>

namespace {

using platform::AclTrustee;

constexpr std::uint8_t kInherit = platform::kObjectInheritAce | platform::kContainerInheritAce;

struct AclCase {
  const char* description;
  bool elevated;
  std::uint32_t user_access;
};

// An elevated run must leave the user's unelevated processes no way to write
// into the directory it loads code from; an unelevated run must keep full
// control over its own directory.
TEST(DirectoryAcl, GrantsAdministratorsAndSystemFullControlAndTheUserByElevation) {
  const AclCase cases[] = {
      {"elevated token: the user reads and executes only", true, platform::kFileGenericReadExecute},
      {"unelevated token: the user has full control", false, platform::kFileAllAccess},
  };
  for (const AclCase& c : cases) {
    SCOPED_TRACE(c.description);
    const platform::DirectoryAcl acl = platform::DescribeDirectoryAcl(c.elevated);
    EXPECT_TRUE(acl.protected_dacl);
    ASSERT_EQ(acl.entry_count, 3u);
    const AclTrustee trustees[] = {AclTrustee::kAdministrators, AclTrustee::kLocalSystem, AclTrustee::kTokenUser};
    const std::uint32_t access[] = {platform::kFileAllAccess, platform::kFileAllAccess, c.user_access};
    for (std::uint32_t i = 0; i < acl.entry_count; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(acl.entries[i].trustee, trustees[i]);
      EXPECT_EQ(acl.entries[i].access_mask, access[i]);
      EXPECT_EQ(acl.entries[i].ace_flags, kInherit);
    }
  }
}

TEST(DirectoryAcl, ReadAndExecuteGrantsNoWriteOrDeleteRight) {
  // FILE_WRITE_DATA/ADD_FILE, FILE_APPEND_DATA/ADD_SUBDIRECTORY, FILE_WRITE_EA,
  // FILE_DELETE_CHILD, FILE_WRITE_ATTRIBUTES, DELETE, WRITE_DAC, WRITE_OWNER.
  constexpr std::uint32_t kWriteOrDelete = 0x0002 | 0x0004 | 0x0010 | 0x0040 | 0x0100 | 0x00010000 |
                                           0x00040000 | 0x00080000;
  EXPECT_EQ(platform::kFileGenericReadExecute & kWriteOrDelete, 0u);
  EXPECT_EQ(platform::kFileAllAccess & kWriteOrDelete, kWriteOrDelete);
}

}  // namespace
