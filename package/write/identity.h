// The publisher's identity in a launcher's resources: icon group 101 and
// its images, the version block, the manifest's execution level (or a whole
// manifest) and the notice texts, built, checked and read back.
//
// Texts are UTF-16 here; the caller has checked and converted what it was
// given. Every parser below reads only inside the bytes it is handed and
// fails with a reason in plain words, leaving its output as it was.
#ifndef KZ_PACKAGE_WRITE_IDENTITY_H
#define KZ_PACKAGE_WRITE_IDENTITY_H

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "package/write/resource_section.h"

namespace package::identity {

using resources::ByteView;
using resources::ResourceTable;

// ---- languages and numbers -------------------------------------------------

// The language a version block or notice text is written for: a tag from a
// fixed list ("en-US", "de", "zh-CN", ...; a bare language means its main
// country) or an LCID in decimal or 0x-hexadecimal, from 1 to 0xFFFF.
bool ParseLanguage(const std::string& text, std::uint16_t* lcid);
// The tag of lcid from that list, or "0x" and four hexadecimal digits.
std::string LanguageTag(std::uint16_t lcid);

// The version block's language when none is given: English (United States).
inline constexpr std::uint16_t kDefaultLanguage = 0x0409;

// A version number: four 16-bit numbers, "1.2.3.4" (decimal, no sign).
using VersionNumber = std::array<std::uint16_t, 4>;
bool ParseVersionNumber(const std::string& text, VersionNumber* out);

// ---- the version block ----------------------------------------------------

// A VS_VERSIONINFO: the fixed part (FileFlagsMask 0x3F, FileFlags 0,
// FileOS 4, FileType 1, no date) with the two numbers, one string table for
// language with code page 1200 (UTF-16) holding the keys in order, and a
// Translation of the same language and code page. Numbers not given are 0.
struct VersionBlock {
  std::uint16_t language = kDefaultLanguage;
  VersionNumber file_version{};
  VersionNumber product_version{};
  std::vector<std::pair<std::u16string, std::u16string>> strings;
};

std::vector<std::uint8_t> BuildVersionBlock(const VersionBlock& block);
// Reads the fixed part's numbers and the first string table (its language
// from its key) of a version block.
bool ParseVersionBlock(ByteView data, VersionBlock* out, std::string* reason);

// ---- the icon ---------------------------------------------------------------

// One image of an .ico file, as an icon group lists it and RT_ICON holds it.
struct IconImage {
  std::uint8_t width = 0;   // 0 means 256
  std::uint8_t height = 0;  // 0 means 256
  std::uint8_t colour_count = 0;
  std::uint16_t planes = 0;
  std::uint16_t bit_count = 0;
  std::vector<std::uint8_t> data;  // a PNG file, or a DIB without its file header
};

// The images of an .ico file. Refused: a file that is not an icon, one with
// no images, an image outside the file, and an image whose stored size is
// not the size of its data (a PNG that does not end in IEND exactly there, a
// bitmap whose header calls for another size).
bool ReadIconFile(ByteView file, std::vector<IconImage>* images, std::string* reason);

// What an image's own data says of it.
struct IconImageFacts {
  bool png = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bit_count = 0;
};
bool DescribeIconImage(ByteView data, IconImageFacts* facts);

// The images of icon group 101 in the table, in the group's order; false
// when the table has no such group or it names an image it lacks.
bool ReadIconGroup(const ResourceTable& table, std::vector<IconImage>* images, std::string* reason);

// ---- the manifest -----------------------------------------------------------

// The three levels a manifest may ask for.
bool IsExecutionLevel(const std::string& level);

// Checks that manifest, UTF-8 text as the caller has checked, is
// well-formed XML whose root element is an assembly ("assembly", or with a
// namespace prefix).
bool CheckManifest(ByteView manifest, std::string* reason);

// The level attribute of the manifest's requestedExecutionLevel; false when
// there is none.
bool ReadExecutionLevel(const std::string& manifest, std::string* level);
// The manifest with that attribute set to level.
bool SetExecutionLevel(std::string* manifest, const std::string& level, std::string* reason);

// ---- the notice texts -------------------------------------------------------

struct NoticeTexts {
  std::u16string caption;  // empty: not given
  std::u16string text;
};

// The first string block (strings 0 to 15) with the notice's two strings.
std::vector<std::uint8_t> BuildNoticeBlock(const NoticeTexts& texts);
// The notice's strings of a first string block.
bool ParseNoticeBlock(ByteView data, NoticeTexts* texts, std::string* reason);

// ---- all of it --------------------------------------------------------------

// What pack sets. Whatever is not given stays as the launcher has it; a
// version block, once given, holds the keys given and nothing else.
struct Identity {
  bool has_icon = false;
  std::vector<IconImage> icon;
  bool has_version = false;
  VersionBlock version;
  std::string execution_level;  // empty: as the launcher's manifest says
  bool has_manifest = false;
  std::string manifest;  // a whole manifest, checked by CheckManifest
  // The notice texts by language; the fallback, shown for every UI
  // language that has no entry of its own, is kDefaultLanguage's entry,
  // where the system's search for a resource ends.
  std::map<std::uint16_t, NoticeTexts> notices;

  bool empty() const {
    return !has_icon && !has_version && execution_level.empty() && !has_manifest && notices.empty();
  }
};

// The launcher's resources with identity applied. The icon's images and
// the version block take the version block's language (kDefaultLanguage
// without one); the manifest keeps its language; given notice texts replace
// every language's notice strings.
bool ApplyIdentity(const Identity& identity, ResourceTable* table, std::string* reason);

}  // namespace package::identity

#endif
