#include "launcher/run_stages.h"

#include "launcher/text_format.h"
#include "package/format.h"
#include "package/resource_ids.h"
#include "platform/message_box.h"
#include "platform/own_strings.h"

namespace launcher {

bool FormatDirectoryName(std::uint32_t tick, char16_t* name, std::uint32_t capacity_units) {
  const FormatArgument arguments[] = {FormatArgument::Number(tick)};
  return FormatText(name, capacity_units, u"12vo%x", arguments, 1);
}

bool IsUsableTempPath(const char16_t* temp_path) {
  if (temp_path == nullptr) return false;
  std::uint32_t length = 0;
  while (temp_path[length] != u'\0') {
    if (++length > kMaxTempPathUnits) return false;
  }
  return length != 0 && (temp_path[length - 1] == u'\\' || temp_path[length - 1] == u'/');
}

bool BuildExtractionDirectory(const char16_t* temp_path, std::uint32_t tick, char16_t* directory,
                              std::uint32_t capacity_units) {
  if (directory == nullptr || capacity_units == 0) return false;
  directory[0] = u'\0';
  if (!IsUsableTempPath(temp_path)) return false;
  char16_t name[kPathUnits];
  if (!FormatDirectoryName(tick, name, kPathUnits)) return false;
  const FormatArgument arguments[] = {FormatArgument::Text(temp_path), FormatArgument::Text(name)};
  return FormatText(directory, capacity_units, u"%s%s", arguments, 2);
}

bool BuildModulePath(const char16_t* directory, char16_t* module_path, std::uint32_t capacity_units) {
  const FormatArgument arguments[] = {FormatArgument::Text(directory),
                                      FormatArgument::Text(package::kInstallerModuleName)};
  return FormatText(module_path, capacity_units, u"%s\\%s", arguments, 2);
}

bool BuildNoticeCaption(char16_t* caption, std::uint32_t capacity_units) {
  const FormatArgument arguments[] = {FormatArgument::Text(kNoticeProductName),
                                      FormatArgument::Text(kNoticeVersion),
                                      FormatArgument::Text(kNoticeInstall)};
  return FormatText(caption, capacity_units, kNoticeCaptionFormat, arguments, 3);
}

void ShowIncompleteNotice() {
  // The publisher's texts from the launcher's string table, for the user's
  // UI language; each one that is not there is the built-in one.
  char16_t caption[package::kNoticeCaptionMaxUnits + 1];
  char16_t text[package::kNoticeTextMaxUnits + 1];
  if (!platform::LoadOwnString(package::kNoticeCaptionStringId, caption, sizeof caption / sizeof caption[0])) {
    // The built-in caption's texts are fixed and short; should the
    // formatting ever fail, the notice still goes up, with an empty caption.
    BuildNoticeCaption(caption, sizeof caption / sizeof caption[0]);
  }
  const bool own_text = platform::LoadOwnString(package::kNoticeTextStringId, text, sizeof text / sizeof text[0]);
  platform::ShowMessageBox(own_text ? text : kNoticeText, caption, kNoticeStyle);
}

}  // namespace launcher
