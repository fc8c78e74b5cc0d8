// What a setup file presents to the user before it runs, for info: the
// version block's numbers and keys, icon group 101's images (size, depth,
// PNG or bitmap), the manifest's execution level and the notice's caption
// and text per language (package/write/identity.h reads them). Text goes to
// stdout; with a document, it is set under "presents" instead. Resources
// that cannot be read are told as such, not failed on: info describes
// whatever it is given.
#ifndef KZ_TOOLS_KZSETUP_PRESENTS_H
#define KZ_TOOLS_KZSETUP_PRESENTS_H

#include "package/format.h"
#include "tools/kzsetup/json.h"

namespace kzsetup {

void DescribePresented(package::ByteSpan setup_file, json::Value* document);

}  // namespace kzsetup

#endif
