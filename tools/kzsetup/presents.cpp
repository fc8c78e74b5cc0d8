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

}  // namespace

void DescribePresented(package::ByteSpan setup_file, json::Value* document) {
  resources::ResourceTable table;
  std::string reason;
  const bool readable =
      resources::ReadResources(resources::ByteView{setup_file.data, setup_file.size_bytes}, &table, &reason);
  json::Value presents = json::Value::Object();
  auto text = [document](const std::string& line) {
    if (document == nullptr) WriteOut(line + "\n");
  };
  if (!readable) {
    presents.Set("resources_error", reason);
    text("resources:           unreadable: " + reason);
    if (document != nullptr) document->Set("presents", std::move(presents));
    return;
  }

  // The version block.
  const std::vector<const resources::Resource*> versions =
      table.FindAll(resources::Id(package::kResourceTypeVersion), resources::Id(package::kVersionId));
  identity::VersionBlock block;
  if (versions.empty()) {
    presents.Set("version", json::Value());
    text("version block:       none");
  } else if (!identity::ParseVersionBlock(ViewOf(versions.front()->data), &block, &reason)) {
    presents.Set("version", json::Value());
    text("version block:       unreadable: " + reason);
  } else {
    json::Value& version = presents.Set("version", json::Value::Object());
    version.Set("language", identity::LanguageTag(block.language));
    version.Set("file_version", Dotted(block.file_version));
    version.Set("product_version", Dotted(block.product_version));
    json::Value& strings = version.Set("strings", json::Value::Object());
    text("version block:       " + identity::LanguageTag(block.language) + ", file " +
         Dotted(block.file_version) + ", product " + Dotted(block.product_version));
    for (const auto& key_value : block.strings) {
      const std::string key = ToUtf8(key_value.first), value = ToUtf8(key_value.second);
      strings.Set(key, value);
      text("  " + key + ": " + value);
    }
  }

  // The icon.
  std::vector<identity::IconImage> images;
  if (!identity::ReadIconGroup(table, &images, &reason)) {
    presents.Set("icon", json::Value());
    text("icon:                " + reason);
  } else {
    json::Value& icon = presents.Set("icon", json::Value::Array());
    text("icon:                " + std::to_string(images.size()) + " image(s)");
    for (const identity::IconImage& image : images) {
      const ImageLine line = LineOf(image);
      json::Value& entry = icon.Push(json::Value::Object());
      entry.Set("width", std::uint64_t{line.width});
      entry.Set("height", std::uint64_t{line.height});
      entry.Set("bit_count", std::uint64_t{line.bit_count});
      entry.Set("format", line.format);
      entry.Set("size", line.size_bytes);
      text("  " + std::to_string(line.width) + "x" + std::to_string(line.height) + ", " +
           std::to_string(line.bit_count) + " bits, " + line.format + ", " +
           std::to_string(line.size_bytes) + " bytes");
    }
  }

  // The execution level.
  const std::vector<const resources::Resource*> manifests =
      table.FindAll(resources::Id(package::kResourceTypeManifest), resources::Id(package::kManifestId));
  std::string level;
  if (!manifests.empty() &&
      identity::ReadExecutionLevel(std::string(manifests.front()->data.begin(), manifests.front()->data.end()),
                                   &level)) {
    presents.Set("execution_level", level);
    text("execution level:     " + level);
  } else {
    presents.Set("execution_level", json::Value());
    text(std::string("execution level:     ") + (manifests.empty() ? "no manifest" : "not set by the manifest"));
  }

  // The notice texts, by language; a missing one is the launcher's own.
  const std::uint16_t block_id = package::kNoticeCaptionStringId / package::kStringsPerBlock + 1;
  json::Value& notices = presents.Set("notice", json::Value::Array());
  const std::vector<const resources::Resource*> strings =
      table.FindAll(resources::Id(package::kResourceTypeString), resources::Id(block_id));
  if (strings.empty()) text("notice:              the launcher's built-in texts");
  for (const resources::Resource* entry : strings) {
    identity::NoticeTexts texts;
    json::Value& notice = notices.Push(json::Value::Object());
    notice.Set("language", identity::LanguageTag(entry->language));
    if (!identity::ParseNoticeBlock(ViewOf(entry->data), &texts, &reason)) {
      notice.Set("error", reason);
      text("notice (" + identity::LanguageTag(entry->language) + "): unreadable: " + reason);
      continue;
    }
    auto value = [](const std::u16string& s) { return s.empty() ? json::Value() : json::Value(ToUtf8(s)); };
    notice.Set("caption", value(texts.caption));
    notice.Set("text", value(texts.text));
    text("notice (" + identity::LanguageTag(entry->language) + "):");
    text("  caption: " + (texts.caption.empty() ? std::string("(built in)") : ToUtf8(texts.caption)));
    text("  text: " + (texts.text.empty() ? std::string("(built in)") : ToUtf8(texts.text)));
  }
  if (document != nullptr) document->Set("presents", std::move(presents));
}

}  // namespace kzsetup
