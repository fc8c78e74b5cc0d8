// The resource reader and the identity's parsers over arbitrary bytes, as
// kzsetup info meets them in any setup file and pack in a publisher's
// files. The input is copied into a heap buffer of exactly its size, so any
// read past its end is an AddressSanitizer report.
//
// Properties checked on every input:
// - taken as a PE image, its resources either read or are refused with a
//   reason; every resource read is parsed as a version block, a notice
//   block and an icon image without reading outside it;
// - resources that read are written back by ReplaceResources when the
//   image takes it, and the rewritten image reads back to the same table;
// - taken as an .ico file, every image read lies inside it with the size
//   its entry stores; taken as a manifest, the check ends with a verdict.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "package/write/identity.h"
#include "package/write/resource_section.h"

namespace {

namespace identity = package::identity;
namespace resources = package::resources;

// A broken property names itself and ends the run.
#define Require(condition)                                          \
  do {                                                              \
    if (!(condition)) {                                             \
      std::fprintf(stderr, "property broken: %s\n", #condition);    \
      std::abort();                                                 \
    }                                                               \
  } while (false)

bool SameTable(const resources::ResourceTable& a, const resources::ResourceTable& b) {
  if (a.resources.size() != b.resources.size()) return false;
  for (const resources::Resource& r : a.resources) {
    const resources::Resource* found = b.Find(r.type, r.name, r.language);
    if (found == nullptr || found->data != r.data || found->code_page != r.code_page) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> bytes(data, data + size);
  const resources::ByteView view{bytes.data(), bytes.size()};

  resources::ResourceTable table;
  std::string reason;
  if (resources::ReadResources(view, &table, &reason)) {
    std::uint64_t total = 0;
    for (const resources::Resource& r : table.resources) {
      total += r.data.size();
      const resources::ByteView resource{r.data.data(), r.data.size()};
      identity::VersionBlock block;
      identity::ParseVersionBlock(resource, &block, &reason);
      identity::NoticeTexts texts;
      identity::ParseNoticeBlock(resource, &texts, &reason);
      identity::IconImageFacts facts;
      identity::DescribeIconImage(resource, &facts);
    }
    Require(total <= size);
    std::vector<identity::IconImage> images;
    identity::ReadIconGroup(table, &images, &reason);
    std::vector<std::uint8_t> rewritten;
    if (resources::ReplaceResources(view, table, &rewritten, &reason)) {
      resources::ResourceTable again;
      const bool read_back =
          resources::ReadResources(resources::ByteView{rewritten.data(), rewritten.size()}, &again, &reason);
      if (!read_back) std::fprintf(stderr, "the rewritten image: %s\n", reason.c_str());
      Require(read_back);
      Require(SameTable(table, again));
    }
  } else {
    Require(!reason.empty());
  }

  std::vector<identity::IconImage> icon;
  if (identity::ReadIconFile(view, &icon, &reason)) {
    Require(!icon.empty());
    for (const identity::IconImage& image : icon) Require(!image.data.empty() && image.data.size() <= size);
  }
  identity::CheckManifest(view, &reason);
  return 0;
}
