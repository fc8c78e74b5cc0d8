// The resources a setup file presents, by type and id: what the launcher
// reads of its own resources (the notice texts) and what the resource
// writer (package/write/identity.h) replaces. resources/launcher.rc and
// resources/notice.rc give the bare launcher's resources under these ids.
#ifndef KZ_PACKAGE_RESOURCE_IDS_H
#define KZ_PACKAGE_RESOURCE_IDS_H

#include <cstdint>

namespace package {

// Resource types.
inline constexpr std::uint16_t kResourceTypeIcon = 3;
inline constexpr std::uint16_t kResourceTypeString = 6;
inline constexpr std::uint16_t kResourceTypeIconGroup = 14;
inline constexpr std::uint16_t kResourceTypeVersion = 16;
inline constexpr std::uint16_t kResourceTypeManifest = 24;

inline constexpr std::uint16_t kIconGroupId = 101;  // the file's icon
inline constexpr std::uint16_t kVersionId = 1;
inline constexpr std::uint16_t kManifestId = 1;

// The notice's texts: strings of a string table, found for the user's UI
// language. Strings 0 to 15 make up the string table's first block (id 1).
inline constexpr std::uint16_t kNoticeCaptionStringId = 1;
inline constexpr std::uint16_t kNoticeTextStringId = 2;
inline constexpr std::uint16_t kStringsPerBlock = 16;
// The longest caption and text, in UTF-16 units, that the launcher shows
// whole: it reads them into buffers one unit longer.
inline constexpr std::uint32_t kNoticeCaptionMaxUnits = 259;
inline constexpr std::uint32_t kNoticeTextMaxUnits = 1023;

}  // namespace package

#endif
