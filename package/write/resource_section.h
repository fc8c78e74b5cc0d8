// The launcher's resource section, read into a table and written back.
//
// A resource section is a three-level tree (type, name, language) of
// directories, each with its named entries first, sorted by name, then its
// numbered ones in ascending order, leading to data entries (the data's
// RVA, size and code page). ReadResources reads the tree of the section the
// resource data directory points at into a flat table; LayResourceSection
// writes a table as a section laid out at a given RVA: the directories
// level by level, the data entries, the names (a 16-bit length and UTF-16
// units), then each resource's data 8-byte aligned. The same table gives
// the same bytes.
//
// ReplaceResources rewrites a launcher image with a new resource section in
// place of its own and every header field that depends on it: the section's
// VirtualSize and SizeOfRawData (its data padded to FileAlignment),
// SizeOfImage, SizeOfInitializedData, the resource data directory's size,
// TimeDateStamp (the new image end, which the package goes behind) and the
// CheckSum. It demands what CheckLauncherImage (package/pe_layout.h) does,
// so a launcher with a certificate table is refused (the setup file is
// signed after packing), and a resource section that is the image's last
// section, with the resource directory at its start, so that it can grow
// without moving another section. Anything behind the image end is
// dropped, as packing drops it.
//
// Failures return false with a reason in plain words; the outputs are left
// as they were. Nothing is allocated before the bytes that call for it have
// been read: counts and sizes are bounded by the section they lie in, and a
// tree that reads a directory entry or copies a byte of data more often than
// the section could hold them (shared directories or data) is refused, and
// so is one that names a resource (type, name and language) twice.
#ifndef KZ_PACKAGE_WRITE_RESOURCE_SECTION_H
#define KZ_PACKAGE_WRITE_RESOURCE_SECTION_H

#include <cstdint>
#include <string>
#include <vector>

#include "package/write/writer.h"

namespace package::resources {

using writer::ByteView;

// A resource type or name: a number, or a text (when text is not empty).
struct ResourceName {
  std::uint16_t id = 0;
  std::u16string text;

  bool operator==(const ResourceName& other) const { return id == other.id && text == other.text; }
};

inline ResourceName Id(std::uint16_t id) { return ResourceName{id, {}}; }

struct Resource {
  ResourceName type;
  ResourceName name;
  std::uint16_t language = 0;
  std::uint32_t code_page = 0;
  std::vector<std::uint8_t> data;
};

struct ResourceTable {
  std::vector<Resource> resources;

  // The resource of that type, name and language, or null.
  const Resource* Find(const ResourceName& type, const ResourceName& name,
                       std::uint16_t language) const;
  // Every resource of that type and name, in the table's order.
  std::vector<const Resource*> FindAll(const ResourceName& type, const ResourceName& name) const;
  // Removes every resource of that type and name (all languages).
  void Remove(const ResourceName& type, const ResourceName& name);
  // Puts resource in place of the one with its type, name and language, or
  // adds it.
  void Put(Resource resource);
};

// The resource section of image, as the resource data directory gives it.
// An image without one reads as an empty table.
bool ReadResources(ByteView image, ResourceTable* out, std::string* reason);

// The section's bytes for table, for a section that begins at section_rva.
std::vector<std::uint8_t> LayResourceSection(const ResourceTable& table, std::uint32_t section_rva);

// launcher with table as its resources, into *out.
bool ReplaceResources(ByteView launcher, const ResourceTable& table, std::vector<std::uint8_t>* out,
                      std::string* reason);

}  // namespace package::resources

#endif
