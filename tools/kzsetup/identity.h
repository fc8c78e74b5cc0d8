// pack's identity options: what the setup file presents (icon, version
// block, manifest level or a whole manifest, notice texts), given on the
// command line or in an identity file, checked and applied to the launcher
// by the resource writer (package/write/identity.h).
//
// The identity file is a plain "key = value" file, one option a line under
// its long name without the dashes ("product-name = Example"), "#" or ";"
// starting a comment line, the value taken as written after the "=" with
// the blanks around it removed (double quotes around it keep them). The
// options that may repeat (version-string, notice-caption, notice-text) may
// repeat there too. Paths in it (icon, manifest) are relative to the file's
// directory. An option given both there and on the command line, or twice
// in either, is refused, and so is an unknown key.
//
// Every problem fails (report.h) naming the option or file, before anything
// is written: an icon that is not one or holds a bad image, a version
// number that is not four 16-bit numbers, a language not known, a text that
// is not UTF-8 or is longer than the notice box takes, an unknown execution
// level, a manifest that is not well-formed XML with an assembly root.
#ifndef KZ_TOOLS_KZSETUP_IDENTITY_H
#define KZ_TOOLS_KZSETUP_IDENTITY_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "package/write/identity.h"

namespace CLI {
class App;
}

namespace kzsetup {

// The values of each identity option, by its long name without the dashes,
// in the order given, and the identity file.
struct IdentityArguments {
  std::map<std::string, std::vector<std::string>> values;
  std::string identity_file;
};

// Adds the options to pack's command line.
void AddIdentityOptions(CLI::App* pack, IdentityArguments* arguments);

// The identity the arguments and the identity file give; *no_icon is set
// when some of it is given but no icon. Fails on bad input.
package::identity::Identity ResolveIdentity(const IdentityArguments& arguments, bool* no_icon);

// The launcher with identity applied to its resources. Fails naming
// launcher_path when the launcher cannot take it.
std::vector<std::uint8_t> BrandLauncher(const std::vector<std::uint8_t>& launcher,
                                        const std::string& launcher_path,
                                        const package::identity::Identity& identity);

}  // namespace kzsetup

#endif
