#include "tools/kzsetup/presents.h"

#include <cstdio>
#include <string>
#include <vector>

#include "package/resource_ids.h"
#include "package/write/identity.h"
#include "package/write/resource_section.h"
#include "tools/kzsetup/names.h"
#include "tools/kzsetup/output.h"

namespace kzsetup {

namespace identity = package::identity;
namespace resources = package::resources;

namespace {

std::string Dotted(const identity::VersionNumber& v) {
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
         std::to_string(v[3]);
}

resources::ByteView ViewOf(const std::vector<std::uint8_t>& b) { return resources::ByteView{b.data(), b.size()}; }

// One image as its own data tells it, and as the group lists it where the
// data cannot be read.
struct ImageLine {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bit_count = 0;
  const char* format = "unreadable";
  std::uint64_t size_bytes = 0;
};

ImageLine LineOf(const identity::IconImage& image) {
  ImageLine line;
  identity::IconImageFacts facts;
  line.size_bytes = image.data.size();
  if (identity::DescribeIconImage(ViewOf(image.data), &facts)) {
    line.width = facts.width;
    line.height = facts.height;
    line.bit_count = facts.bit_count;
    line.format = facts.png ? "png" : "bmp";
  } else {
    line.width = image.width == 0 ? 256 : image.width;
    line.height = image.height == 0 ? 256 : image.height;
    line.bit_count = image.bit_count;
  }
  return line;
}

// What the resources present, in the document's "presents" and, without a
// document, as the text's lines.
struct Presents {
  json::Value fields = json::Value::Object();
  bool text = false;
  void Line(const std::string& line) const {
    if (text) WriteOut(line + "\n");
  }
};

void DescribeVersion(const resources::ResourceTable& table, Presents* presents) {
  const std::vector<const resources::Resource*> versions =
      table.FindAll(resources::Id(package::kResourceTypeVersion), resources::Id(package::kVersionId));
  identity::VersionBlock block;
  std::string reason;
  if (versions.empty()) {
    presents->fields.Set("version", json::Value());
    presents->Line("version block:       none");
    return;
  }
  if (!identity::ParseVersionBlock(ViewOf(versions.front()->data), &block, &reason)) {
    presents->fields.Set("version", json::Value());
    presents->Line("version block:       unreadable: " + reason);
    return;
  }
  json::Value& version = presents->fields.Set("version", json::Value::Object());
  version.Set("language", identity::LanguageTag(block.language));
  version.Set("file_version", Dotted(block.file_version));
  version.Set("product_version", Dotted(block.product_version));
  json::Value& strings = version.Set("strings", json::Value::Object());
  presents->Line("version block:       " + identity::LanguageTag(block.language) + ", file " +
                 Dotted(block.file_version) + ", product " + Dotted(block.product_version));
  for (const auto& key_value : block.strings) {
    const std::string key = ToUtf8(key_value.first), value = ToUtf8(key_value.second);
    strings.Set(key, value);
    presents->Line("  " + key + ": " + value);
  }
}

void DescribeIcon(const resources::ResourceTable& table, Presents* presents) {
  std::vector<identity::IconImage> images;
  std::string reason;
  if (!identity::ReadIconGroup(table, &images, &reason)) {
    presents->fields.Set("icon", json::Value());
    presents->Line("icon:                " + reason);
    return;
  }
  json::Value& icon = presents->fields.Set("icon", json::Value::Array());
  presents->Line("icon:                " + std::to_string(images.size()) + " image(s)");
  for (const identity::IconImage& image : images) {
    const ImageLine line = LineOf(image);
    json::Value& entry = icon.Push(json::Value::Object());
    entry.Set("width", std::uint64_t{line.width});
    entry.Set("height", std::uint64_t{line.height});
    entry.Set("bit_count", std::uint64_t{line.bit_count});
    entry.Set("format", line.format);
    entry.Set("size", line.size_bytes);
    presents->Line("  " + std::to_string(line.width) + "x" + std::to_string(line.height) + ", " +
                   std::to_string(line.bit_count) + " bits, " + line.format + ", " +
                   std::to_string(line.size_bytes) + " bytes");
  }
}

void DescribeExecutionLevel(const resources::ResourceTable& table, Presents* presents) {
  const std::vector<const resources::Resource*> manifests =
      table.FindAll(resources::Id(package::kResourceTypeManifest), resources::Id(package::kManifestId));
  std::string level;
  if (!manifests.empty() &&
      identity::ReadExecutionLevel(std::string(manifests.front()->data.begin(), manifests.front()->data.end()),
                                   &level)) {
    presents->fields.Set("execution_level", level);
    presents->Line("execution level:     " + level);
  } else {
    presents->fields.Set("execution_level", json::Value());
    presents->Line(std::string("execution level:     ") +
                   (manifests.empty() ? "no manifest" : "not set by the manifest"));
  }
}

// The notice texts, by language; a missing one is the launcher's own.
void DescribeNotices(const resources::ResourceTable& table, Presents* presents) {
  const std::uint16_t block_id = package::kNoticeCaptionStringId / package::kStringsPerBlock + 1;
  json::Value& notices = presents->fields.Set("notice", json::Value::Array());
  const std::vector<const resources::Resource*> strings =
      table.FindAll(resources::Id(package::kResourceTypeString), resources::Id(block_id));
  if (strings.empty()) presents->Line("notice:              the launcher's built-in texts");
  for (const resources::Resource* entry : strings) {
    identity::NoticeTexts texts;
    std::string reason;
    json::Value& notice = notices.Push(json::Value::Object());
    notice.Set("language", identity::LanguageTag(entry->language));
    if (!identity::ParseNoticeBlock(ViewOf(entry->data), &texts, &reason)) {
      notice.Set("error", reason);
      presents->Line("notice (" + identity::LanguageTag(entry->language) + "): unreadable: " + reason);
      continue;
    }
    auto value = [](const std::u16string& s) { return s.empty() ? json::Value() : json::Value(ToUtf8(s)); };
    notice.Set("caption", value(texts.caption));
    notice.Set("text", value(texts.text));
    presents->Line("notice (" + identity::LanguageTag(entry->language) + "):");
    presents->Line("  caption: " + (texts.caption.empty() ? std::string("(built in)") : ToUtf8(texts.caption)));
    presents->Line("  text: " + (texts.text.empty() ? std::string("(built in)") : ToUtf8(texts.text)));
  }
}

}  // namespace

void DescribePresented(package::ByteSpan setup_file, json::Value* document) {
  resources::ResourceTable table;
  std::string reason;
  Presents presents;
  presents.text = document == nullptr;
  if (!resources::ReadResources(resources::ByteView{setup_file.data, setup_file.size_bytes}, &table,
                                &reason)) {
    presents.fields.Set("resources_error", reason);
    presents.Line("resources:           unreadable: " + reason);
  } else {
    DescribeVersion(table, &presents);
    DescribeIcon(table, &presents);
    DescribeExecutionLevel(table, &presents);
    DescribeNotices(table, &presents);
  }
  if (document != nullptr) document->Set("presents", std::move(presents.fields));
}

}  // namespace kzsetup
