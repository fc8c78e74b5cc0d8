// The texts and paths of the run sequence, and the incomplete-package notice.
//
// Every path here lives in a buffer of kPathUnits UTF-16 units (MAX_PATH):
// at most 259 characters and the terminator. The builders return false, and
// leave an empty text, when their result would not fit; they never write
// past the buffer. The caller owns every buffer.
#ifndef KZ_LAUNCHER_RUN_STAGES_H
#define KZ_LAUNCHER_RUN_STAGES_H

#include <cstdint>

#include "package/format.h"
#include "platform/path_limits.h"

namespace launcher {

// MAX_PATH, the one the platform layer names.
inline constexpr std::uint32_t kPathUnits = platform::kMaxPathUnits;

// "12vo" and up to 8 hexadecimal digits.
inline constexpr std::uint32_t kMaxDirectoryNameUnits = 12;

// The longest temporary path (its trailing separator included) for which the
// extraction directory with any directory name, one backslash and
// "KZInstaller.dll" still make a module path of at most 259 characters.
inline constexpr std::uint32_t kMaxTempPathUnits =
    (kPathUnits - 1) - kMaxDirectoryNameUnits - 1 -
    (sizeof package::kInstallerModuleName / sizeof package::kInstallerModuleName[0] - 1);

// How many directory names, from the tick count on, the run tries before it
// gives up because every one of them is taken.
inline constexpr std::uint32_t kDirectoryNameAttempts = 100;

// The built-in notice texts, shown where the launcher's string table has no
// caption or text (package/resource_ids.h) for the user's UI language. The
// bare launcher's string table carries the same texts (resources/notice.rc).
inline constexpr char16_t kNoticeText[] = u"您下载的安装包不完整，请重新下载。";
inline constexpr char16_t kNoticeCaptionFormat[] = u"%s%s %s";
inline constexpr char16_t kNoticeProductName[] = u"Nivra浏览器";
inline constexpr char16_t kNoticeVersion[] = u"8.0.2";
inline constexpr char16_t kNoticeInstall[] = u"安装";
// MB_OK | MB_ICONINFORMATION.
inline constexpr std::uint32_t kNoticeStyle = 0x40;

// "12vo%x" of tick: lower-case hexadecimal, no leading zeros.
bool FormatDirectoryName(std::uint32_t tick, char16_t* name, std::uint32_t capacity_units);

// True when temp_path can hold the extraction directory: at most
// kMaxTempPathUnits long, ending in a separator (without one, the name would
// land next to the temporary directory instead of inside it).
bool IsUsableTempPath(const char16_t* temp_path);

// The extraction directory for one name: the temporary path, which must be
// usable, with the directory name appended directly (the temporary path's
// separator separates them).
bool BuildExtractionDirectory(const char16_t* temp_path, std::uint32_t tick, char16_t* directory,
                              std::uint32_t capacity_units);

// The extraction directory, one backslash and "KZInstaller.dll".
bool BuildModulePath(const char16_t* directory, char16_t* module_path, std::uint32_t capacity_units);

// "%s%s %s" from the product name, the version and "安装".
bool BuildNoticeCaption(char16_t* caption, std::uint32_t capacity_units);

// Shows the incomplete-package notice (no owner window, style 0x40) and
// returns when the user has closed it: the caption and text are the
// launcher's own strings (platform::LoadOwnString), each one that is
// missing or empty replaced by the built-in one.
void ShowIncompleteNotice();

}  // namespace launcher

#endif
