#include "tools/kzsetup/identity.h"

#include <CLI/CLI.hpp>

#include <algorithm>

#include "package/resource_ids.h"
#include "package/write/resource_section.h"
#include "platform/host/path_syntax.h"
#include "tools/kzsetup/input_files.h"
#include "tools/kzsetup/names.h"
#include "tools/kzsetup/report.h"

namespace kzsetup {

namespace identity = package::identity;

namespace {

struct OptionInfo {
  const char* name;
  const char* help;
  bool repeats;
  const char* version_key;  // the version block's key it sets, or null
};

constexpr OptionInfo kOptions[] = {
    {"icon", "An .ico file whose images become the setup file's icon", false, nullptr},
    {"product-name", "The version block's ProductName", false, "ProductName"},
    {"company", "The version block's CompanyName", false, "CompanyName"},
    {"description", "The version block's FileDescription", false, "FileDescription"},
    {"copyright", "The version block's LegalCopyright", false, "LegalCopyright"},
    {"product-version", "ProductVersion: four dotted 16-bit numbers, also the fixed part's", false,
     "ProductVersion"},
    {"file-version", "FileVersion: four dotted 16-bit numbers, also the fixed part's", false,
     "FileVersion"},
    {"version-string", "KEY=VALUE: any other key of the version block (repeatable)", true, nullptr},
    {"version-language", "The version block's language: a tag (en-US, de) or an LCID; default en-US",
     false, nullptr},
    {"execution-level", "asInvoker, highestAvailable or requireAdministrator (the launcher's own: "
                        "requireAdministrator)", false, nullptr},
    {"manifest", "A whole manifest (XML with an assembly root) instead of the launcher's", false, nullptr},
    {"notice-caption", "[LANGUAGE=]TEXT: the incomplete-package notice's caption; without a language, "
                       "the one for every other language (repeatable)", true, nullptr},
    {"notice-text", "[LANGUAGE=]TEXT: the notice's text, the same way (repeatable)", true, nullptr},
};

const OptionInfo* FindOption(const std::string& name) {
  for (const OptionInfo& option : kOptions) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

// One value and where it came from.
struct Given {
  std::string value;
  std::string where;  // "the command line" or "FILE line N"
  std::string base;   // the directory its paths are relative to ("" for the current one)
};

std::string Trim(const std::string& text) {
  const std::size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  const std::size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

std::string DirectoryOf(const std::string& path) {
  std::size_t cut = path.size();
  while (cut > 0 && !platform::host::IsPathSeparator(path[cut - 1])) --cut;
  return path.substr(0, cut);
}

// Reads FILE's lines into *given.
void ReadIdentityFile(const std::string& path, std::map<std::string, std::vector<Given>>* given) {
  constexpr std::uint64_t kMaxBytes = 1 << 20;
  const platform::host::Input input = OpenInputFile(path, true, "");
  if (input.identity.size_bytes > kMaxBytes) Fail(path, "an identity file of more than 1 MiB");
  const std::vector<std::uint8_t> bytes = ReadInputFile(path, input);
  if (!IsValidUtf8(bytes.data(), bytes.size())) Fail(path, "not UTF-8 text");
  const std::string text(bytes.begin(), bytes.end());
  const std::string base = DirectoryOf(path);
  std::size_t start = 0;
  for (int line_number = 1; start < text.size(); ++line_number) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = Trim(text.substr(start, end - start));
    start = end + 1;
    const std::string where = path + " line " + std::to_string(line_number);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) Fail(where, "not a \"key = value\" line");
    const std::string key = Trim(line.substr(0, equals));
    std::string value = Trim(line.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (FindOption(key) == nullptr) Fail(where, "\"" + Printable(key) + "\" is not an identity option");
    (*given)[key].push_back(Given{value, where, base});
  }
}

// The UTF-16 form of a text given for option, which must be UTF-8, not
// empty and at most max_units long.
std::u16string Text(const std::string& option, const Given& given, std::size_t max_units) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(given.value.data());
  if (!IsValidUtf8(bytes, given.value.size())) Fail("--" + option, "the text is not valid UTF-8 (" + given.where + ")");
  if (given.value.empty()) Fail("--" + option, "the text is empty (" + given.where + ")");
  const std::u16string text = ToUtf16(given.value);
  if (text.size() > max_units) {
    Fail("--" + option, "the text is " + std::to_string(text.size()) + " UTF-16 units long, more than the " +
                            std::to_string(max_units) + " it may have (" + given.where + ")");
  }
  return text;
}

std::string PathOf(const Given& given) {
  if (given.base.empty() || platform::host::IsRootedPath(given.value)) return given.value;
  return JoinHostPath(given.base, given.value);
}

std::vector<std::uint8_t> ReadSmallFile(const std::string& path, std::uint64_t max_bytes) {
  const platform::host::Input input = OpenInputFile(path, true, "");
  if (input.identity.size_bytes > max_bytes) {
    Fail(path, "larger than " + std::to_string(max_bytes) + " bytes");
  }
  return ReadInputFile(path, input);
}

// Notice texts by language: "LANGUAGE=TEXT" when what stands before the
// first "=" is a language, the text for every other language otherwise.
void AddNotices(const std::string& option, const std::vector<Given>& values, std::size_t max_units,
                std::map<std::uint16_t, std::u16string>* by_language) {
  for (const Given& given : values) {
    std::uint16_t language = identity::kDefaultLanguage;
    Given text = given;
    const std::size_t equals = given.value.find('=');
    std::uint16_t named = 0;
    if (equals != std::string::npos && identity::ParseLanguage(given.value.substr(0, equals), &named)) {
      language = named;
      text.value = given.value.substr(equals + 1);
    }
    if (by_language->count(language) != 0) {
      Fail("--" + option, "given more than once for " + identity::LanguageTag(language) +
                              " (a text without a language is the one for " +
                              identity::LanguageTag(identity::kDefaultLanguage) + ", which every "
                              "language without its own falls back to)");
    }
    (*by_language)[language] = Text(option, text, max_units);
  }
}

// The values of each option, from the identity file and then the command
// line; an option that does not repeat may be given once only.
using GivenOptions = std::map<std::string, std::vector<Given>>;

GivenOptions GatherGiven(const IdentityArguments& arguments) {
  GivenOptions given;
  if (!arguments.identity_file.empty()) ReadIdentityFile(arguments.identity_file, &given);
  for (const auto& option : arguments.values) {
    for (const std::string& value : option.second) {
      given[option.first].push_back(Given{value, "the command line", ""});
    }
  }
  for (const auto& option : given) {
    if (option.second.size() > 1 && !FindOption(option.first)->repeats) {
      std::string places;
      for (const Given& g : option.second) places += (places.empty() ? "" : ", ") + g.where;
      Fail("--" + option.first, "given more than once (" + places + ")");
    }
  }
  return given;
}

// The first value of an option, or null when it is not given.
const Given* One(const GivenOptions& given, const char* name) {
  const auto found = given.find(name);
  return found == given.end() || found->second.empty() ? nullptr : &found->second.front();
}

void ReadIcon(const GivenOptions& given, identity::Identity* result) {
  const Given* icon = One(given, "icon");
  if (icon == nullptr) return;
  const std::string path = PathOf(*icon);
  const std::vector<std::uint8_t> bytes = ReadSmallFile(path, std::uint64_t{64} << 20);
  std::string reason;
  if (!identity::ReadIconFile(package::resources::ByteView{bytes.data(), bytes.size()}, &result->icon,
                              &reason)) {
    Fail(path, reason);
  }
  result->has_icon = true;
}

// The version block's language, and the strings and numbers of the options
// that set a key of it.
void ReadVersionKeys(const GivenOptions& given, identity::VersionBlock* version) {
  if (const Given* language = One(given, "version-language")) {
    if (!identity::ParseLanguage(language->value, &version->language)) {
      Fail("--version-language", "\"" + Printable(language->value) +
                                     "\" is neither a known language tag nor an LCID (" + language->where + ")");
    }
  }
  bool file_number = false, product_number = false;
  for (const OptionInfo& option : kOptions) {
    const Given* value = option.version_key != nullptr ? One(given, option.name) : nullptr;
    if (value == nullptr) continue;
    const std::u16string text = Text(option.name, *value, 0x7FFF);
    const std::string name = option.name;
    if (name == "file-version" || name == "product-version") {
      identity::VersionNumber number{};
      if (!identity::ParseVersionNumber(value->value, &number)) {
        Fail("--" + name, "\"" + Printable(value->value) +
                              "\" is not four 16-bit numbers separated by dots (" + value->where + ")");
      }
      (name == "file-version" ? version->file_version : version->product_version) = number;
      (name == "file-version" ? file_number : product_number) = true;
    }
    version->strings.emplace_back(ToUtf16(option.version_key), text);
  }
  // Each number stands for the other when only one is given.
  if (file_number && !product_number) version->product_version = version->file_version;
  if (product_number && !file_number) version->file_version = version->product_version;
}

// The --version-string KEY=VALUE pairs, each key once.
void ReadExtraVersionStrings(const GivenOptions& given, identity::VersionBlock* version) {
  const auto extra = given.find("version-string");
  if (extra == given.end()) return;
  for (const Given& pair : extra->second) {
    const std::size_t equals = pair.value.find('=');
    if (equals == std::string::npos || equals == 0) {
      Fail("--version-string", "\"" + Printable(pair.value) + "\" is not KEY=VALUE (" + pair.where + ")");
    }
    Given key{pair.value.substr(0, equals), pair.where, ""};
    Given value{pair.value.substr(equals + 1), pair.where, ""};
    const std::u16string key_text = Text("version-string", key, 256);
    for (const auto& existing : version->strings) {
      if (existing.first == key_text) {
        Fail("--version-string", "the key " + Printable(key.value) + " is given more than once (" +
                                     pair.where + ")");
      }
    }
    version->strings.emplace_back(key_text, Text("version-string", value, 0x7FFF));
  }
}

void ReadVersionBlock(const GivenOptions& given, identity::Identity* result) {
  ReadVersionKeys(given, &result->version);
  ReadExtraVersionStrings(given, &result->version);
  result->has_version = !result->version.strings.empty() || One(given, "version-language") != nullptr;
  if (result->has_version && identity::BuildVersionBlock(result->version).size() > 0xFFFF) {
    Fail("--version-string", "the version block would be larger than 65535 bytes");
  }
}

// The manifest's execution level, or a whole manifest of the publisher's:
// one or the other.
void ReadManifest(const GivenOptions& given, identity::Identity* result) {
  const Given* level = One(given, "execution-level");
  const Given* manifest = One(given, "manifest");
  if (level != nullptr && manifest != nullptr) {
    Fail("--execution-level", "cannot be given with --manifest: the manifest gives the level");
  }
  if (level != nullptr) {
    if (!identity::IsExecutionLevel(level->value)) {
      Fail("--execution-level", "\"" + Printable(level->value) +
                                    "\" is not asInvoker, highestAvailable or requireAdministrator (" +
                                    level->where + ")");
    }
    result->execution_level = level->value;
  }
  if (manifest == nullptr) return;
  const std::string path = PathOf(*manifest);
  const std::vector<std::uint8_t> bytes = ReadSmallFile(path, 1 << 20);
  if (!IsValidUtf8(bytes.data(), bytes.size())) Fail(path, "the manifest is not valid UTF-8");
  std::string reason;
  if (!identity::CheckManifest(package::resources::ByteView{bytes.data(), bytes.size()}, &reason)) {
    Fail(path, reason);
  }
  result->has_manifest = true;
  result->manifest.assign(bytes.begin(), bytes.end());
}

// The notice's caption and text by language; each language's entry holds
// both strings: its own, or the fallback's.
void ReadNotices(const GivenOptions& given, identity::Identity* result) {
  std::map<std::uint16_t, std::u16string> captions, texts;
  const auto caption_values = given.find("notice-caption");
  if (caption_values != given.end()) {
    AddNotices("notice-caption", caption_values->second, package::kNoticeCaptionMaxUnits, &captions);
  }
  const auto text_values = given.find("notice-text");
  if (text_values != given.end()) {
    AddNotices("notice-text", text_values->second, package::kNoticeTextMaxUnits, &texts);
  }
  auto text_for = [](const std::map<std::uint16_t, std::u16string>& by_language, std::uint16_t language) {
    auto found = by_language.find(language);
    if (found == by_language.end()) found = by_language.find(identity::kDefaultLanguage);
    return found == by_language.end() ? std::u16string() : found->second;
  };
  for (const auto* by_language : {&captions, &texts}) {
    for (const auto& entry : *by_language) {
      result->notices[entry.first] = identity::NoticeTexts{text_for(captions, entry.first),
                                                           text_for(texts, entry.first)};
    }
  }
}

}  // namespace

void AddIdentityOptions(CLI::App* pack, IdentityArguments* arguments) {
  for (const OptionInfo& option : kOptions) {
    std::vector<std::string>& values = arguments->values[option.name];
    pack->add_option(std::string("--") + option.name, values, option.help)
        ->group("Identity")
        ->take_all()
        ->expected(1)
        ->allow_extra_args(false);
  }
  pack->add_option("--identity", arguments->identity_file,
                   "A file of \"option = value\" lines giving these options (paths relative to it)")
      ->group("Identity");
}

identity::Identity ResolveIdentity(const IdentityArguments& arguments, bool* no_icon) {
  const GivenOptions given = GatherGiven(arguments);
  identity::Identity result;
  ReadIcon(given, &result);
  ReadVersionBlock(given, &result);
  ReadManifest(given, &result);
  ReadNotices(given, &result);
  *no_icon = !result.empty() && !result.has_icon;
  return result;
}

std::vector<std::uint8_t> BrandLauncher(const std::vector<std::uint8_t>& launcher,
                                        const std::string& launcher_path,
                                        const identity::Identity& given) {
  namespace resources = package::resources;
  const resources::ByteView view{launcher.data(), launcher.size()};
  resources::ResourceTable table;
  std::string reason;
  std::vector<std::uint8_t> branded;
  if (!resources::ReadResources(view, &table, &reason) || !identity::ApplyIdentity(given, &table, &reason) ||
      !resources::ReplaceResources(view, table, &branded, &reason)) {
    Fail(launcher_path, reason);
  }
  return branded;
}

}  // namespace kzsetup
