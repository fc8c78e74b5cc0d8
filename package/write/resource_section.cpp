#include "package/write/resource_section.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "package/format.h"
#include "package/pe_layout.h"

namespace package::resources {

namespace {

constexpr std::uint32_t kDirectorySize = 16;      // IMAGE_RESOURCE_DIRECTORY
constexpr std::uint32_t kDirectoryEntrySize = 8;  // IMAGE_RESOURCE_DIRECTORY_ENTRY
constexpr std::uint32_t kDataEntrySize = 16;      // IMAGE_RESOURCE_DATA_ENTRY
constexpr std::uint32_t kHighBit = 0x80000000u;   // a name's text / a subdirectory
constexpr std::uint32_t kDataAlignment = 8;

void Store16(std::vector<std::uint8_t>* b, std::size_t at, std::uint16_t v) {
  (*b)[at] = static_cast<std::uint8_t>(v);
  (*b)[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void Store32(std::vector<std::uint8_t>* b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t AlignUp(std::uint64_t value, std::uint32_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

ByteSpan SpanOf(ByteView bytes) {
  return ByteSpan{bytes.data, static_cast<std::uint32_t>(
                                  std::min<std::size_t>(bytes.size_bytes, 0xFFFFFFFFu))};
}

bool Fail(std::string* reason, const char* text) {
  *reason = text;
  return false;
}

// Where the resource directory lies: its RVA and size from the data
// directory, and the section that holds it.
struct ResourcePlace {
  std::uint32_t rva = 0;
  std::uint32_t size_bytes = 0;
  std::uint32_t pe = 0;
  std::uint16_t section_count = 0;
  std::uint32_t section_index = 0;  // of the section holding rva
  std::uint32_t section_rva = 0;
  std::uint32_t raw_pointer = 0;
  std::uint32_t raw_size = 0;
  std::uint32_t virtual_size = 0;
};

std::uint32_t SectionHeaderAt(const ResourcePlace& place, std::uint32_t index) {
  return place.pe + kSectionTableOffset + kSectionHeaderSize * index;
}

// False when the image is not a PE32 image whose headers lie in the file;
// true with place->rva 0 when it has no resource directory.
bool FindResourcePlace(ByteSpan file, ResourcePlace* place, std::string* reason) {
  CertificateTable certificate;
  if (!ReadCertificateTable(file, &certificate)) {
    return Fail(reason, "not a PE32 image with a 224-byte optional header");
  }
  ReadU32(file, kLfanewOffset, &place->pe);
  const std::uint32_t optional = place->pe + kOptionalHeaderOffset;
  if (!ReadU16(file, place->pe + kNumberOfSectionsOffset, &place->section_count) ||
      !ReadU32(file, optional + kResourceDirectoryOffset, &place->rva) ||
      !ReadU32(file, optional + kResourceDirectoryOffset + 4, &place->size_bytes)) {
    return Fail(reason, "the PE headers lie outside the file");
  }
  if (place->rva == 0 && place->size_bytes == 0) return true;
  for (std::uint32_t i = 0; i < place->section_count; ++i) {
    const std::uint32_t header = SectionHeaderAt(*place, i);
    std::uint32_t virtual_size = 0, rva = 0, raw_size = 0, raw_pointer = 0;
    if (!ReadU32(file, header + kVirtualSizeOffset, &virtual_size) ||
        !ReadU32(file, header + kVirtualAddressOffset, &rva) ||
        !ReadU32(file, header + kSizeOfRawDataOffset, &raw_size) ||
        !ReadU32(file, header + kPointerToRawDataOffset, &raw_pointer)) {
      return Fail(reason, "the section table lies outside the file");
    }
    const std::uint64_t extent = std::max(virtual_size, raw_size);
    if (place->rva >= rva && place->rva < std::uint64_t{rva} + extent) {
      place->section_index = i;
      place->section_rva = rva;
      place->raw_pointer = raw_pointer;
      place->raw_size = raw_size;
      place->virtual_size = virtual_size;
      return true;
    }
  }
  return Fail(reason, "the resource directory lies in no section");
}

// Reads the tree below the resource directory: offsets are relative to the
// directory's start, which is span's start.
class TreeReader {
 public:
  TreeReader(ByteSpan span, std::uint32_t rva, ResourceTable* out) : span_(span), rva_(rva), out_(out) {}

  bool Read(std::string* reason) {
    Resource path;
    return Directory(0, 0, &path, reason);
  }

 private:
  bool Name(std::uint32_t field, ResourceName* name, std::string* reason) {
    if ((field & kHighBit) == 0) {
      if (field > 0xFFFF) return Fail(reason, "a resource number above 65535");
      *name = Id(static_cast<std::uint16_t>(field));
      return true;
    }
    const std::uint32_t at = field & ~kHighBit;
    std::uint16_t length = 0;
    if (!ReadU16(span_, at, &length) || !span_.Contains(at + 2, std::uint32_t{length} * 2)) {
      return Fail(reason, "a resource name lies outside the section");
    }
    if (length == 0) return Fail(reason, "an empty resource name");
    name->id = 0;
    name->text.resize(length);
    for (std::uint16_t i = 0; i < length; ++i) {
      std::uint16_t unit = 0;
      ReadU16(span_, at + 2 + 2u * i, &unit);
      name->text[i] = static_cast<char16_t>(unit);
    }
    return true;
  }

  bool Directory(std::uint32_t at, int level, Resource* path, std::string* reason) {
    std::uint16_t named = 0, numbered = 0;
    if (!ReadU16(span_, at + 12, &named) || !ReadU16(span_, at + 14, &numbered)) {
      return Fail(reason, "a resource directory lies outside the section");
    }
    const std::uint32_t count = std::uint32_t{named} + numbered;
    if (!span_.Contains(at + kDirectorySize, count * kDirectoryEntrySize)) {
      return Fail(reason, "a resource directory's entries lie outside the section");
    }
    // Each entry of a well-formed tree is read once, so all of them
    // together fit the section: a tree whose directories are shared, which
    // could call for billions of visits, is refused before that.
    visited_entries_ += count;
    if (visited_entries_ > span_.size_bytes / kDirectoryEntrySize) {
      return Fail(reason, "resource directories are shared");
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t entry = at + kDirectorySize + kDirectoryEntrySize * i;
      std::uint32_t name_field = 0, target = 0;
      ReadU32(span_, entry, &name_field);
      ReadU32(span_, entry + 4, &target);
      ResourceName name;
      if (!Name(name_field, &name, reason)) return false;
      if (level == 0) path->type = name;
      if (level == 1) path->name = name;
      const bool subdirectory = (target & kHighBit) != 0;
      if (level < 2) {
        if (!subdirectory) return Fail(reason, "a resource tree with data above the language level");
        if (!Directory(target & ~kHighBit, level + 1, path, reason)) return false;
        continue;
      }
      if (subdirectory || !name.text.empty()) {
        return Fail(reason, "a resource tree deeper than type, name and language");
      }
      path->language = name.id;
      if (!Data(target, path, reason)) return false;
    }
    return true;
  }

  bool Data(std::uint32_t at, const Resource* path, std::string* reason) {
    std::uint32_t data_rva = 0, size = 0, code_page = 0;
    if (!ReadU32(span_, at, &data_rva) || !ReadU32(span_, at + 4, &size) ||
        !ReadU32(span_, at + 8, &code_page)) {
      return Fail(reason, "a resource data entry lies outside the section");
    }
    const std::uint32_t offset = data_rva - rva_;
    if (data_rva < rva_ || !span_.Contains(offset, size)) {
      return Fail(reason, "a resource's data lies outside the resource section");
    }
    // Every resource's data is its own in a well-formed section, so all of
    // it together fits the section: a tree that shares data to claim more
    // is refused before it is copied.
    copied_bytes_ += size;
    if (copied_bytes_ > span_.size_bytes) return Fail(reason, "resources share their data");
    if (!seen_.insert(std::make_tuple(path->type.id, path->type.text, path->name.id, path->name.text,
                                      path->language))
             .second) {
      return Fail(reason, "a resource appears twice in the tree");
    }
    Resource resource;
    resource.type = path->type;
    resource.name = path->name;
    resource.language = path->language;
    resource.code_page = code_page;
    resource.data.assign(span_.data + offset, span_.data + offset + size);
    out_->resources.push_back(std::move(resource));
    return true;
  }

  ByteSpan span_;
  std::uint32_t rva_;
  ResourceTable* out_;
  std::uint64_t copied_bytes_ = 0;
  std::uint64_t visited_entries_ = 0;
  std::set<std::tuple<std::uint16_t, std::u16string, std::uint16_t, std::u16string, std::uint16_t>> seen_;
};

// Named entries first, by their text, then numbered ones by number.
bool NameBefore(const ResourceName& a, const ResourceName& b) {
  if (a.text.empty() != b.text.empty()) return !a.text.empty();
  if (!a.text.empty()) return a.text < b.text;
  return a.id < b.id;
}

struct NameOrder {
  bool operator()(const ResourceName& a, const ResourceName& b) const { return NameBefore(a, b); }
};

using LanguageLevel = std::map<std::uint16_t, const Resource*>;
using NameLevel = std::map<ResourceName, LanguageLevel, NameOrder>;
using TypeLevel = std::map<ResourceName, NameLevel, NameOrder>;

void WriteDirectoryHeader(std::vector<std::uint8_t>* out, std::size_t at, std::uint16_t named,
                          std::uint16_t numbered) {
  // Characteristics, TimeDateStamp and the version stay 0.
  Store16(out, at + 12, named);
  Store16(out, at + 14, numbered);
}

template <typename Level>
std::uint16_t NamedCount(const Level& level) {
  std::uint16_t named = 0;
  for (const auto& item : level) named += item.first.text.empty() ? 0 : 1;
  return named;
}

// The bytes a directory with this many entries takes.
std::uint32_t DirectoryBytes(std::size_t entries) {
  return kDirectorySize + kDirectoryEntrySize * static_cast<std::uint32_t>(entries);
}

// Where each part of the section lies: the directories, level by level,
// from 0; then the data entries; then the names' texts, each once; then the
// resources' data, each aligned.
struct SectionPlan {
  std::uint64_t data_entries_at = 0;
  std::map<std::u16string, std::uint32_t> text_at;
  std::uint64_t texts_end = 0;
  std::uint64_t size_bytes = 0;
};

SectionPlan PlanSection(const ResourceTable& table, const TypeLevel& tree) {
  SectionPlan plan;
  std::uint64_t directories = DirectoryBytes(tree.size());
  std::size_t leaves = 0;
  for (const auto& type : tree) {
    directories += DirectoryBytes(type.second.size());
    for (const auto& name : type.second) {
      directories += DirectoryBytes(name.second.size());
      leaves += name.second.size();
    }
  }
  plan.data_entries_at = directories;
  plan.texts_end = plan.data_entries_at + kDataEntrySize * leaves;
  auto add_text = [&plan](const ResourceName& n) {
    if (n.text.empty() || plan.text_at.count(n.text) != 0) return;
    plan.text_at[n.text] = static_cast<std::uint32_t>(plan.texts_end);
    plan.texts_end += 2 + 2 * n.text.size();
  };
  for (const auto& type : tree) {
    add_text(type.first);
    for (const auto& name : type.second) add_text(name.first);
  }
  plan.size_bytes = AlignUp(plan.texts_end, kDataAlignment);
  for (const Resource& r : table.resources) {
    plan.size_bytes = AlignUp(plan.size_bytes + r.data.size(), kDataAlignment);
  }
  return plan;
}

// Writes the section as planned: the names' texts, the directories of the
// types and of the names, each pointing to the next level's, and the
// language directories, each entry with its data entry and data.
class SectionWriter {
 public:
  SectionWriter(const SectionPlan& plan, std::uint32_t section_rva)
      : plan_(plan),
        section_rva_(section_rva),
        out_(static_cast<std::size_t>(plan.size_bytes), 0),
        next_leaf_(static_cast<std::uint32_t>(plan.data_entries_at)),
        next_data_(static_cast<std::uint32_t>(AlignUp(plan.texts_end, kDataAlignment))) {}

  std::vector<std::uint8_t> Write(const TypeLevel& tree) {
    WriteTexts();
    // The root, then the type directories, then the name directories.
    std::vector<std::pair<std::uint32_t, const NameLevel*>> types;
    next_directory_ = DirectoryBytes(tree.size());
    WriteLevel(tree, 0, &types);
    std::vector<std::pair<std::uint32_t, const LanguageLevel*>> names;
    for (const auto& type : types) WriteLevel(*type.second, type.first, &names);
    for (const auto& name : names) WriteLanguages(*name.second, name.first);
    return std::move(out_);
  }

 private:
  void WriteTexts() {
    for (const auto& item : plan_.text_at) {
      Store16(&out_, item.second, static_cast<std::uint16_t>(item.first.size()));
      for (std::size_t i = 0; i < item.first.size(); ++i) {
        Store16(&out_, item.second + 2 + 2 * i, static_cast<std::uint16_t>(item.first[i]));
      }
    }
  }

  std::uint32_t NameField(const ResourceName& n) const {
    return n.text.empty() ? std::uint32_t{n.id} : (plan_.text_at.at(n.text) | kHighBit);
  }

  // The directory at of a type or name level: an entry for each item,
  // pointing to the directory placed next for it, added to *children.
  template <typename Level, typename Child>
  void WriteLevel(const Level& level, std::uint32_t at,
                  std::vector<std::pair<std::uint32_t, const Child*>>* children) {
    WriteDirectoryHeader(&out_, at, NamedCount(level),
                         static_cast<std::uint16_t>(level.size() - NamedCount(level)));
    std::uint32_t entry = at + kDirectorySize;
    for (const auto& item : level) {
      children->emplace_back(next_directory_, &item.second);
      Store32(&out_, entry, NameField(item.first));
      Store32(&out_, entry + 4, next_directory_ | kHighBit);
      entry += kDirectoryEntrySize;
      next_directory_ += DirectoryBytes(item.second.size());
    }
  }

  void WriteLanguages(const LanguageLevel& languages, std::uint32_t at) {
    WriteDirectoryHeader(&out_, at, 0, static_cast<std::uint16_t>(languages.size()));
    std::uint32_t entry = at + kDirectorySize;
    for (const auto& language : languages) {
      const Resource& r = *language.second;
      Store32(&out_, entry, language.first);
      Store32(&out_, entry + 4, next_leaf_);
      entry += kDirectoryEntrySize;
      Store32(&out_, next_leaf_, section_rva_ + next_data_);
      Store32(&out_, next_leaf_ + 4, static_cast<std::uint32_t>(r.data.size()));
      Store32(&out_, next_leaf_ + 8, r.code_page);
      next_leaf_ += kDataEntrySize;
      std::copy(r.data.begin(), r.data.end(), out_.begin() + next_data_);
      next_data_ = static_cast<std::uint32_t>(AlignUp(next_data_ + r.data.size(), kDataAlignment));
    }
  }

  const SectionPlan& plan_;
  const std::uint32_t section_rva_;
  std::vector<std::uint8_t> out_;
  std::uint32_t next_directory_ = 0;
  std::uint32_t next_leaf_;
  std::uint32_t next_data_;
};

}  // namespace

const Resource* ResourceTable::Find(const ResourceName& type, const ResourceName& name,
                                    std::uint16_t language) const {
  for (const Resource& r : resources) {
    if (r.type == type && r.name == name && r.language == language) return &r;
  }
  return nullptr;
}

std::vector<const Resource*> ResourceTable::FindAll(const ResourceName& type,
                                                    const ResourceName& name) const {
  std::vector<const Resource*> found;
  for (const Resource& r : resources) {
    if (r.type == type && r.name == name) found.push_back(&r);
  }
  return found;
}

void ResourceTable::Remove(const ResourceName& type, const ResourceName& name) {
  resources.erase(std::remove_if(resources.begin(), resources.end(),
                                 [&](const Resource& r) { return r.type == type && r.name == name; }),
                  resources.end());
}

void ResourceTable::Put(Resource resource) {
  for (Resource& r : resources) {
    if (r.type == resource.type && r.name == resource.name && r.language == resource.language) {
      r = std::move(resource);
      return;
    }
  }
  resources.push_back(std::move(resource));
}

bool ReadResources(ByteView image, ResourceTable* out, std::string* reason) {
  const ByteSpan file = SpanOf(image);
  ResourcePlace place;
  if (!FindResourcePlace(file, &place, reason)) return false;
  ResourceTable table;
  if (place.rva == 0 && place.size_bytes == 0) {
    *out = std::move(table);
    return true;
  }
  // The directory's bytes as far as the section's raw data holds them.
  const std::uint32_t into = place.rva - place.section_rva;
  const std::uint32_t raw = place.raw_size;
  if (into >= raw || !file.Contains(place.raw_pointer, raw)) {
    return Fail(reason, "the resource section's data lies outside the file");
  }
  const ByteSpan span{file.data + place.raw_pointer + into, raw - into};
  TreeReader reader(span, place.rva, &table);
  if (!reader.Read(reason)) return false;
  *out = std::move(table);
  return true;
}

std::vector<std::uint8_t> LayResourceSection(const ResourceTable& table, std::uint32_t section_rva) {
  TypeLevel tree;
  for (const Resource& r : table.resources) tree[r.type][r.name][r.language] = &r;
  const SectionPlan plan = PlanSection(table, tree);
  return SectionWriter(plan, section_rva).Write(tree);
}

bool ReplaceResources(ByteView launcher, const ResourceTable& table, std::vector<std::uint8_t>* out,
                      std::string* reason) {
  const ByteSpan file = SpanOf(launcher);
  LauncherImage image;
  const LauncherImageVerdict verdict = CheckLauncherImage(file, &image);
  if (verdict == LauncherImageVerdict::kCertificateTable) {
    return Fail(reason, "the launcher carries a certificate table: sign the setup file after packing, "
                        "not the launcher before");
  }
  if (verdict != LauncherImageVerdict::kOk) {
    *reason = writer::LauncherImageReason(verdict);
    return false;
  }
  ResourcePlace place;
  if (!FindResourcePlace(file, &place, reason)) return false;
  if (place.rva == 0) return Fail(reason, "the launcher has no resource section");
  if (place.section_index + 1u != place.section_count || place.rva != place.section_rva) {
    return Fail(reason, "the launcher's resource section is not its last section, or the resource "
                        "directory is not at its start (the launcher is linked with .rsrc last)");
  }
  // Rewriting replaces everything from the section's raw data on, which
  // must therefore lie behind the headers and the section table.
  if (place.raw_pointer < SectionHeaderAt(place, place.section_count)) {
    return Fail(reason, "the launcher's resource section lies inside its headers");
  }
  const std::uint32_t optional = place.pe + kOptionalHeaderOffset;
  std::uint32_t section_alignment = 0, file_alignment = 0, initialized = 0;
  ReadU32(file, optional + kSectionAlignmentOffset, &section_alignment);
  ReadU32(file, optional + kFileAlignmentOffset, &file_alignment);
  ReadU32(file, optional + kSizeOfInitializedDataOffset, &initialized);
  auto power_of_two = [](std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; };
  if (!power_of_two(section_alignment) || !power_of_two(file_alignment)) {
    return Fail(reason, "the launcher's section or file alignment is not a power of two");
  }

  const std::vector<std::uint8_t> section = LayResourceSection(table, place.rva);
  const std::uint64_t raw_size = AlignUp(section.size(), file_alignment);
  const std::uint64_t image_end = std::uint64_t{place.raw_pointer} + raw_size;
  const std::uint64_t size_of_image = AlignUp(std::uint64_t{place.rva} + section.size(), section_alignment);
  if (image_end > kMaxSetupFileBytes || size_of_image > 0xFFFFFFFFu) {
    return Fail(reason, "the resources would make the launcher 2 GiB or larger");
  }
  std::vector<std::uint8_t> result(launcher.data, launcher.data + place.raw_pointer);
  result.insert(result.end(), section.begin(), section.end());
  result.resize(static_cast<std::size_t>(image_end), 0);

  const std::uint32_t header = SectionHeaderAt(place, place.section_index);
  Store32(&result, header + kVirtualSizeOffset, static_cast<std::uint32_t>(section.size()));
  Store32(&result, header + kSizeOfRawDataOffset, static_cast<std::uint32_t>(raw_size));
  Store32(&result, optional + kSizeOfImageOffset, static_cast<std::uint32_t>(size_of_image));
  Store32(&result, optional + kSizeOfInitializedDataOffset,
          static_cast<std::uint32_t>(initialized - place.raw_size + raw_size));
  Store32(&result, optional + kResourceDirectoryOffset + 4, static_cast<std::uint32_t>(section.size()));
  Store32(&result, image.time_date_stamp_offset, static_cast<std::uint32_t>(image_end));
  Store32(&result, optional + kCheckSumOffset, 0);
  const ByteSpan written{result.data(), static_cast<std::uint32_t>(result.size())};
  Store32(&result, optional + kCheckSumOffset, PeChecksum(written, optional + kCheckSumOffset));
  *out = std::move(result);
  return true;
}

}  // namespace package::resources
