#include "package/write/identity.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "package/resource_ids.h"

namespace package::identity {

namespace {

using resources::Id;
using resources::Resource;

bool Fail(std::string* reason, std::string text) {
  *reason = std::move(text);
  return false;
}

std::uint16_t Get16(ByteView b, std::size_t at) {
  return static_cast<std::uint16_t>(b.data[at] | (b.data[at + 1] << 8));
}

std::uint32_t Get32(ByteView b, std::size_t at) {
  return static_cast<std::uint32_t>(Get16(b, at)) | (static_cast<std::uint32_t>(Get16(b, at + 2)) << 16);
}

std::uint32_t GetBig32(ByteView b, std::size_t at) {
  return (std::uint32_t{b.data[at]} << 24) | (std::uint32_t{b.data[at + 1]} << 16) |
         (std::uint32_t{b.data[at + 2]} << 8) | b.data[at + 3];
}

void Put16(std::vector<std::uint8_t>* out, std::uint16_t v) {
  out->push_back(static_cast<std::uint8_t>(v));
  out->push_back(static_cast<std::uint8_t>(v >> 8));
}

void Put32(std::vector<std::uint8_t>* out, std::uint32_t v) {
  Put16(out, static_cast<std::uint16_t>(v));
  Put16(out, static_cast<std::uint16_t>(v >> 16));
}

void Set16(std::vector<std::uint8_t>* out, std::size_t at, std::uint16_t v) {
  (*out)[at] = static_cast<std::uint8_t>(v);
  (*out)[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void PutText(std::vector<std::uint8_t>* out, const std::u16string& text) {
  for (char16_t unit : text) Put16(out, static_cast<std::uint16_t>(unit));
}

void PadTo4(std::vector<std::uint8_t>* out) {
  while (out->size() % 4 != 0) out->push_back(0);
}

ByteView ViewOf(const std::vector<std::uint8_t>& b) { return ByteView{b.data(), b.size()}; }

struct LanguageName {
  const char* tag;
  std::uint16_t lcid;
};

// Tags with a country first: LanguageTag gives the first tag of an LCID.
constexpr LanguageName kLanguages[] = {
    {"en-US", 0x0409}, {"en-GB", 0x0809}, {"de-DE", 0x0407}, {"de-AT", 0x0C07}, {"de-CH", 0x0807},
    {"fr-FR", 0x040C}, {"fr-CA", 0x0C0C}, {"es-ES", 0x0C0A}, {"es-MX", 0x080A}, {"it-IT", 0x0410},
    {"pt-BR", 0x0416}, {"pt-PT", 0x0816}, {"nl-NL", 0x0413}, {"sv-SE", 0x041D}, {"da-DK", 0x0406},
    {"nb-NO", 0x0414}, {"fi-FI", 0x040B}, {"pl-PL", 0x0415}, {"cs-CZ", 0x0405}, {"hu-HU", 0x040E},
    {"ru-RU", 0x0419}, {"uk-UA", 0x0422}, {"tr-TR", 0x041F}, {"el-GR", 0x0408}, {"ja-JP", 0x0411},
    {"ko-KR", 0x0412}, {"zh-CN", 0x0804}, {"zh-TW", 0x0404}, {"ar-SA", 0x0401}, {"he-IL", 0x040D},
    {"en", 0x0409},    {"de", 0x0407},    {"fr", 0x040C},    {"es", 0x0C0A},    {"it", 0x0410},
    {"pt", 0x0416},    {"nl", 0x0413},    {"sv", 0x041D},    {"da", 0x0406},    {"nb", 0x0414},
    {"fi", 0x040B},    {"pl", 0x0415},    {"cs", 0x0405},    {"hu", 0x040E},    {"ru", 0x0419},
    {"uk", 0x0422},    {"tr", 0x041F},    {"el", 0x0408},    {"ja", 0x0411},    {"ko", 0x0412},
    {"zh", 0x0804},    {"ar", 0x0401},    {"he", 0x040D},
};

bool SameTag(const char* a, const std::string& b) {
  if (std::strlen(a) != b.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    const char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y && !((x == '-' || x == '_') && (y == '-' || y == '_'))) return false;
  }
  return true;
}

// A decimal or 0x-hexadecimal number up to limit, all digits.
bool ParseNumber(const std::string& text, std::uint32_t limit, std::uint32_t* out) {
  std::size_t i = 0;
  std::uint32_t base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  }
  if (i == text.size()) return false;
  std::uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    value = value * base + digit;
    if (value > limit) return false;
  }
  *out = static_cast<std::uint32_t>(value);
  return true;
}

// ---- version block nodes ----

// One node: wLength, wValueLength, wType, the key and its terminator, the
// value, each part 4-byte aligned, then the children that add() writes.
template <typename Children>
void Node(std::vector<std::uint8_t>* out, const std::u16string& key, std::uint16_t type,
          const std::vector<std::uint8_t>& value, std::uint16_t value_length, Children add) {
  PadTo4(out);
  const std::size_t start = out->size();
  Put16(out, 0);
  Put16(out, value_length);
  Put16(out, type);
  PutText(out, key);
  Put16(out, 0);
  PadTo4(out);
  out->insert(out->end(), value.begin(), value.end());
  add();
  Set16(out, start, static_cast<std::uint16_t>(out->size() - start));
}

void NoChildren() {}

struct ParsedNode {
  std::u16string key;
  std::uint16_t type = 0;
  ByteView value;
  std::size_t children_at = 0;
  std::size_t end = 0;
};

bool ReadNode(ByteView data, std::size_t at, std::size_t limit, ParsedNode* node) {
  if (at + 6 > limit) return false;
  const std::uint16_t length = Get16(data, at);
  const std::uint16_t value_length = Get16(data, at + 2);
  node->type = Get16(data, at + 4);
  if (length < 6 || at + length > limit) return false;
  node->end = at + length;
  std::size_t p = at + 6;
  node->key.clear();
  for (;;) {
    if (p + 2 > node->end) return false;
    const std::uint16_t unit = Get16(data, p);
    p += 2;
    if (unit == 0) break;
    node->key.push_back(static_cast<char16_t>(unit));
  }
  p = (p + 3) & ~std::size_t{3};
  const std::size_t value_bytes = node->type == 1 ? std::size_t{value_length} * 2 : value_length;
  if (p > node->end || value_bytes > node->end - p) return false;
  node->value = ByteView{data.data + p, value_bytes};
  node->children_at = (p + value_bytes + 3) & ~std::size_t{3};
  return true;
}

// The children of node, in order.
bool ReadChildren(ByteView data, const ParsedNode& node, std::vector<ParsedNode>* children) {
  for (std::size_t at = node.children_at; at < node.end;) {
    ParsedNode child;
    if (!ReadNode(data, at, node.end, &child)) return false;
    children->push_back(child);
    at = (child.end + 3) & ~std::size_t{3};
  }
  return true;
}

std::u16string Ascii(const char* text) {
  std::u16string out;
  for (; *text != '\0'; ++text) out.push_back(static_cast<char16_t>(*text));
  return out;
}

std::u16string TableKey(std::uint16_t language) {
  char key[16];
  std::snprintf(key, sizeof key, "%04x04b0", static_cast<unsigned>(language));
  return Ascii(key);
}

// ---- icons ----

constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

bool IsPng(ByteView data) {
  return data.size_bytes >= 8 && std::memcmp(data.data, kPngSignature, 8) == 0;
}

// The bytes a PNG's chunks take, up to and including IEND; 0 when they do
// not end in IEND inside data.
std::size_t PngLength(ByteView data) {
  std::size_t at = 8;
  while (at + 12 <= data.size_bytes) {
    const std::uint64_t length = GetBig32(data, at);
    const bool end = std::memcmp(data.data + at + 4, "IEND", 4) == 0;
    const std::uint64_t next = at + 12 + length;
    if (next > data.size_bytes) return 0;
    at = static_cast<std::size_t>(next);
    if (end) return at;
  }
  return 0;
}

// A BITMAPINFOHEADER's facts and the bytes its bitmap, mask and palette
// take; false when it is no such header.
bool DibLayout(ByteView data, IconImageFacts* facts, std::uint64_t* bytes) {
  if (data.size_bytes < 40 || Get32(data, 0) != 40) return false;
  const auto width = static_cast<std::int32_t>(Get32(data, 4));
  const auto height = static_cast<std::int32_t>(Get32(data, 8));
  const std::uint16_t planes = Get16(data, 12);
  const std::uint16_t bits = Get16(data, 14);
  const std::uint32_t compression = Get32(data, 16);
  const std::uint32_t colours_used = Get32(data, 32);
  if (width <= 0 || width > 256 || height <= 0 || height > 512 || height % 2 != 0 || planes != 1 ||
      (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) ||
      compression != 0) {
    return false;
  }
  const std::uint64_t palette = colours_used != 0 ? colours_used : (bits <= 8 ? (1u << bits) : 0);
  if (palette > 256) return false;
  const std::uint64_t rows = static_cast<std::uint64_t>(height) / 2;
  const std::uint64_t colour_stride = (static_cast<std::uint64_t>(width) * bits + 31) / 32 * 4;
  const std::uint64_t mask_stride = (static_cast<std::uint64_t>(width) + 31) / 32 * 4;
  *bytes = 40 + palette * 4 + (colour_stride + mask_stride) * rows;
  facts->png = false;
  facts->width = static_cast<std::uint32_t>(width);
  facts->height = static_cast<std::uint32_t>(rows);
  facts->bit_count = bits;
  return true;
}

// The first 8 bytes of an .ico file's directory entry and of an icon
// group's entry, which share them: width, height, colours, a reserved byte,
// planes and bits per pixel.
IconImage EntryFields(ByteView data, std::size_t entry) {
  IconImage image;
  image.width = data.data[entry];
  image.height = data.data[entry + 1];
  image.colour_count = data.data[entry + 2];
  image.planes = Get16(data, entry + 4);
  image.bit_count = Get16(data, entry + 6);
  return image;
}

// ---- XML ----

// A well-formedness check of XML 1.0 in UTF-8 (checked by the caller): one
// root element, elements
// nested and closed by name, attributes quoted and not repeated, references
// to the five predefined entities and to characters only, comments,
// processing instructions and CDATA sections, no document type.
class XmlChecker {
 public:
  explicit XmlChecker(ByteView text) : text_(text) {}

  bool Check(std::string* root, std::string* reason) {
    std::size_t at = 0;
    if (text_.size_bytes >= 3 && std::memcmp(text_.data, "\xEF\xBB\xBF", 3) == 0) at = 3;
    while (at < text_.size_bytes) {
      if (!Step(&at, root, reason)) return false;
    }
    if (!open_.empty()) return Fail(reason, "the element <" + open_.back() + "> is not closed");
    if (!root_seen_) return Fail(reason, "it has no root element");
    return true;
  }

 private:
  // One piece of the text from *at: character data up to the next "<", or
  // one piece of markup.
  bool Step(std::size_t* at, std::string* root, std::string* reason) {
    if (text_.data[*at] != '<') {
      const std::size_t end = Find(*at, "<");
      if (!CheckText(*at, end, !open_.empty(), reason)) return false;
      *at = end;
      return true;
    }
    if (Starts(*at, "<?") || Starts(*at, "<!")) return SkipDeclaration(at, reason);
    if (Starts(*at, "</")) return ReadEndTag(at, reason);
    return ReadStartTag(at, root, reason);
  }

  // A processing instruction, a comment or a CDATA section; a document type
  // is refused.
  bool SkipDeclaration(std::size_t* at, std::string* reason) const {
    if (Starts(*at, "<?")) {
      const std::size_t end = Find(*at, "?>");
      if (end == text_.size_bytes) return Fail(reason, "a processing instruction is not closed");
      *at = end + 2;
    } else if (Starts(*at, "<!--")) {
      const std::size_t end = Find(*at + 4, "--");
      if (end == text_.size_bytes || !Starts(end, "-->")) {
        return Fail(reason, "a comment is not closed by \"-->\"");
      }
      *at = end + 3;
    } else if (Starts(*at, "<![CDATA[")) {
      if (open_.empty()) return Fail(reason, "a CDATA section outside the root element");
      const std::size_t end = Find(*at, "]]>");
      if (end == text_.size_bytes) return Fail(reason, "a CDATA section is not closed");
      *at = end + 3;
    } else {
      return Fail(reason, "a document type declaration is not allowed");
    }
    return true;
  }

  bool ReadEndTag(std::size_t* at, std::string* reason) {
    std::size_t p = *at + 2;
    const std::string name = Name(&p);
    SkipSpace(&p);
    if (name.empty() || p >= text_.size_bytes || text_.data[p] != '>') {
      return Fail(reason, "a malformed end tag");
    }
    if (open_.empty() || open_.back() != name) {
      return Fail(reason, "the end tag </" + name + "> does not close the open element");
    }
    open_.pop_back();
    *at = p + 1;
    return true;
  }

  bool ReadStartTag(std::size_t* at, std::string* root, std::string* reason) {
    if (open_.empty() && root_seen_) return Fail(reason, "more than one root element");
    std::size_t p = *at + 1;
    const std::string name = Name(&p);
    if (name.empty()) return Fail(reason, "a \"<\" that starts no tag");
    if (!ReadAttributes(&p, name, reason)) return false;
    if (open_.empty()) {
      root_seen_ = true;
      *root = name;
    }
    if (Starts(p, "/>")) {
      *at = p + 2;
    } else {
      open_.push_back(name);
      *at = p + 1;
    }
    return true;
  }

  // The attributes of the tag <name>, up to its ">" or "/>" at *p.
  bool ReadAttributes(std::size_t* p, const std::string& name, std::string* reason) const {
    std::vector<std::string> attributes;
    for (;;) {
      const std::size_t before = *p;
      SkipSpace(p);
      if (*p >= text_.size_bytes) return Fail(reason, "the tag <" + name + "> is not closed");
      if (text_.data[*p] == '>' || Starts(*p, "/>")) return true;
      if (*p == before) return Fail(reason, "attributes of <" + name + "> are not separated");
      const std::string attribute = Name(p);
      if (attribute.empty()) return Fail(reason, "a malformed attribute in <" + name + ">");
      if (std::find(attributes.begin(), attributes.end(), attribute) != attributes.end()) {
        return Fail(reason, "the attribute " + attribute + " is repeated in <" + name + ">");
      }
      attributes.push_back(attribute);
      if (!ReadAttributeValue(p, attribute, reason)) return false;
    }
  }

  // "= 'value'" or "= \"value\"" at *p.
  bool ReadAttributeValue(std::size_t* p, const std::string& attribute, std::string* reason) const {
    SkipSpace(p);
    if (*p >= text_.size_bytes || text_.data[*p] != '=') {
      return Fail(reason, "the attribute " + attribute + " has no value");
    }
    ++*p;
    SkipSpace(p);
    if (*p >= text_.size_bytes || (text_.data[*p] != '"' && text_.data[*p] != '\'')) {
      return Fail(reason, "the value of " + attribute + " is not quoted");
    }
    const char quote[2] = {static_cast<char>(text_.data[*p]), '\0'};
    const std::size_t end = Find(*p + 1, quote);
    if (end == text_.size_bytes) return Fail(reason, "the value of " + attribute + " is not closed");
    if (Find(*p + 1, "<") < end) return Fail(reason, "a \"<\" in the value of " + attribute);
    if (!CheckText(*p + 1, end, true, reason)) return false;
    *p = end + 1;
    return true;
  }

  bool Starts(std::size_t at, const char* s) const {
    const std::size_t n = std::strlen(s);
    return at + n <= text_.size_bytes && std::memcmp(text_.data + at, s, n) == 0;
  }

  // The offset of s at or after at; the text's size when it is not there.
  std::size_t Find(std::size_t at, const char* s) const {
    for (; at < text_.size_bytes; ++at) {
      if (Starts(at, s)) return at;
    }
    return text_.size_bytes;
  }

  static bool NameByte(std::uint8_t c, bool first) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80 ||
           (!first && ((c >= '0' && c <= '9') || c == '-' || c == '.'));
  }

  std::string Name(std::size_t* at) const {
    const std::size_t start = *at;
    while (*at < text_.size_bytes && NameByte(text_.data[*at], *at == start)) ++*at;
    return std::string(reinterpret_cast<const char*>(text_.data) + start, *at - start);
  }

  void SkipSpace(std::size_t* at) const {
    while (*at < text_.size_bytes && (text_.data[*at] == ' ' || text_.data[*at] == '\t' ||
                                      text_.data[*at] == '\r' || text_.data[*at] == '\n')) {
      ++*at;
    }
  }

  // Character data between begin and end: references well-formed, and
  // nothing but white space outside the root element.
  bool CheckText(std::size_t begin, std::size_t end, bool inside, std::string* reason) const {
    for (std::size_t p = begin; p < end; ++p) {
      const std::uint8_t c = text_.data[p];
      if (!inside && c != ' ' && c != '\t' && c != '\r' && c != '\n') {
        return Fail(reason, "text outside the root element");
      }
      if (c < 0x20 && c != '\t' && c != '\r' && c != '\n') return Fail(reason, "a control character");
      if (c != '&') continue;
      std::size_t semicolon = p + 1;
      while (semicolon < end && text_.data[semicolon] != ';') ++semicolon;
      if (semicolon == end) return Fail(reason, "an \"&\" that starts no reference");
      const std::string name(reinterpret_cast<const char*>(text_.data) + p + 1, semicolon - p - 1);
      std::uint32_t code = 0;
      const bool character =
          name.size() > 1 && name[0] == '#' &&
          (name[1] == 'x' ? ParseNumber("0x" + name.substr(2), 0x10FFFF, &code)
                          : ParseNumber(name.substr(1), 0x10FFFF, &code)) &&
          code != 0;
      if (!character && name != "amp" && name != "lt" && name != "gt" && name != "quot" &&
          name != "apos") {
        return Fail(reason, "the reference &" + name + "; is not defined");
      }
      p = semicolon;
    }
    return true;
  }

  ByteView text_;
  std::vector<std::string> open_;  // the elements open, outermost first
  bool root_seen_ = false;
};

}  // namespace

bool ParseLanguage(const std::string& text, std::uint16_t* lcid) {
  for (const LanguageName& language : kLanguages) {
    if (SameTag(language.tag, text)) {
      *lcid = language.lcid;
      return true;
    }
  }
  std::uint32_t value = 0;
  if (!text.empty() && text[0] >= '0' && text[0] <= '9' && ParseNumber(text, 0xFFFF, &value) &&
      value != 0) {
    *lcid = static_cast<std::uint16_t>(value);
    return true;
  }
  return false;
}

std::string LanguageTag(std::uint16_t lcid) {
  for (const LanguageName& language : kLanguages) {
    if (language.lcid == lcid) return language.tag;
  }
  char text[8];
  std::snprintf(text, sizeof text, "0x%04x", static_cast<unsigned>(lcid));
  return text;
}

bool ParseVersionNumber(const std::string& text, VersionNumber* out) {
  VersionNumber parts{};
  std::size_t part = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string piece = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    std::uint32_t value = 0;
    if (part == 4 || piece.empty() || piece.size() > 5 ||
        piece.find_first_not_of("0123456789") != std::string::npos ||
        !ParseNumber(piece, 0xFFFF, &value)) {
      return false;
    }
    parts[part++] = static_cast<std::uint16_t>(value);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (part != 4) return false;
  *out = parts;
  return true;
}

std::vector<std::uint8_t> BuildVersionBlock(const VersionBlock& block) {
  std::vector<std::uint8_t> fixed;
  auto high_low = [&fixed](const VersionNumber& v) {
    Put32(&fixed, (std::uint32_t{v[0]} << 16) | v[1]);
    Put32(&fixed, (std::uint32_t{v[2]} << 16) | v[3]);
  };
  Put32(&fixed, 0xFEEF04BD);  // signature
  Put32(&fixed, 0x00010000);  // structure version 1.0
  high_low(block.file_version);
  high_low(block.product_version);
  Put32(&fixed, 0x3F);  // FileFlagsMask
  Put32(&fixed, 0);     // FileFlags
  Put32(&fixed, 4);     // FileOS: 32-bit Windows
  Put32(&fixed, 1);     // FileType: an application
  Put32(&fixed, 0);     // FileSubtype
  Put32(&fixed, 0);     // no date
  Put32(&fixed, 0);

  std::vector<std::uint8_t> out;
  const std::vector<std::uint8_t> none;
  Node(&out, Ascii("VS_VERSION_INFO"), 0, fixed, static_cast<std::uint16_t>(fixed.size()), [&] {
    Node(&out, Ascii("StringFileInfo"), 1, none, 0, [&] {
      Node(&out, TableKey(block.language), 1, none, 0, [&] {
        for (const auto& key_value : block.strings) {
          std::vector<std::uint8_t> value;
          PutText(&value, key_value.second);
          Put16(&value, 0);
          Node(&out, key_value.first, 1, value,
               static_cast<std::uint16_t>(key_value.second.size() + 1), NoChildren);
        }
      });
    });
    Node(&out, Ascii("VarFileInfo"), 1, none, 0, [&] {
      std::vector<std::uint8_t> translation;
      Put16(&translation, block.language);
      Put16(&translation, 1200);
      Node(&out, Ascii("Translation"), 0, translation, 4, NoChildren);
    });
  });
  return out;
}

bool ParseVersionBlock(ByteView data, VersionBlock* out, std::string* reason) {
  ParsedNode root;
  if (!ReadNode(data, 0, data.size_bytes, &root) || root.key != Ascii("VS_VERSION_INFO")) {
    return Fail(reason, "the version block is malformed");
  }
  VersionBlock block;
  if (root.value.size_bytes >= 52 && Get32(root.value, 0) == 0xFEEF04BD) {
    auto number = [&](std::size_t at) {
      const std::uint32_t high = Get32(root.value, at), low = Get32(root.value, at + 4);
      return VersionNumber{static_cast<std::uint16_t>(high >> 16), static_cast<std::uint16_t>(high),
                           static_cast<std::uint16_t>(low >> 16), static_cast<std::uint16_t>(low)};
    };
    block.file_version = number(8);
    block.product_version = number(16);
  }
  std::vector<ParsedNode> children;
  if (!ReadChildren(data, root, &children)) return Fail(reason, "the version block is malformed");
  for (const ParsedNode& child : children) {
    if (child.key != Ascii("StringFileInfo")) continue;
    std::vector<ParsedNode> tables;
    if (!ReadChildren(data, child, &tables)) return Fail(reason, "the version block is malformed");
    if (tables.empty()) break;
    std::uint32_t language = 0;
    std::string key;
    for (char16_t unit : tables[0].key) key.push_back(static_cast<char>(unit));
    if (key.size() == 8 && ParseNumber("0x" + key.substr(0, 4), 0xFFFF, &language)) {
      block.language = static_cast<std::uint16_t>(language);
    }
    std::vector<ParsedNode> strings;
    if (!ReadChildren(data, tables[0], &strings)) return Fail(reason, "the version block is malformed");
    for (const ParsedNode& s : strings) {
      std::u16string value;
      for (std::size_t i = 0; i + 1 < s.value.size_bytes; i += 2) {
        const std::uint16_t unit = Get16(s.value, i);
        if (unit == 0) break;
        value.push_back(static_cast<char16_t>(unit));
      }
      block.strings.emplace_back(s.key, value);
    }
    break;
  }
  *out = std::move(block);
  return true;
}

bool ReadIconFile(ByteView file, std::vector<IconImage>* images, std::string* reason) {
  if (file.size_bytes < 6 || Get16(file, 0) != 0 || Get16(file, 2) != 1) {
    return Fail(reason, "not an icon file (.ico)");
  }
  const std::uint16_t count = Get16(file, 4);
  if (count == 0) return Fail(reason, "the icon holds no images");
  if (6 + std::size_t{count} * 16 > file.size_bytes) {
    return Fail(reason, "the icon's directory of images lies past the end of the file");
  }
  std::vector<IconImage> read;
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::size_t entry = 6 + std::size_t{i} * 16;
    const std::uint32_t size = Get32(file, entry + 8);
    const std::uint32_t offset = Get32(file, entry + 12);
    const std::string which = "image " + std::to_string(i + 1) + " of the icon";
    if (size == 0 || offset > file.size_bytes || size > file.size_bytes - offset) {
      return Fail(reason, which + " lies outside the file");
    }
    const ByteView data{file.data + offset, size};
    IconImageFacts facts;
    std::uint64_t actual = 0;
    if (IsPng(data)) {
      // The data ends where the PNG's IEND chunk does.
      actual = PngLength(ByteView{file.data + offset, file.size_bytes - offset});
      if (actual == 0) return Fail(reason, which + " is a PNG without its end chunk");
    } else if (!DibLayout(data, &facts, &actual)) {
      return Fail(reason, which + " is neither a PNG nor a bitmap");
    }
    if (actual != size) {
      return Fail(reason, which + ": its stored size (" + std::to_string(size) +
                              " bytes) disagrees with its data (" + std::to_string(actual) + " bytes)");
    }
    IconImage image = EntryFields(file, entry);
    image.data.assign(data.data, data.data + size);
    read.push_back(std::move(image));
  }
  *images = std::move(read);
  return true;
}

bool DescribeIconImage(ByteView data, IconImageFacts* facts) {
  if (IsPng(data)) {
    // IHDR comes first: width, height, bit depth, colour type.
    if (data.size_bytes < 8 + 8 + 13 || std::memcmp(data.data + 12, "IHDR", 4) != 0) return false;
    facts->png = true;
    facts->width = GetBig32(data, 16);
    facts->height = GetBig32(data, 20);
    const std::uint32_t depth = data.data[24];
    const std::uint32_t colour_type = data.data[25];
    const std::uint32_t channels = colour_type == 6 ? 4 : colour_type == 2 ? 3 : colour_type == 4 ? 2 : 1;
    facts->bit_count = depth * channels;
    return true;
  }
  std::uint64_t bytes = 0;
  return DibLayout(data, facts, &bytes);
}

bool ReadIconGroup(const ResourceTable& table, std::vector<IconImage>* images, std::string* reason) {
  const std::vector<const Resource*> groups =
      table.FindAll(Id(kResourceTypeIconGroup), Id(kIconGroupId));
  if (groups.empty()) return Fail(reason, "no icon group 101");
  const Resource& group = *groups.front();
  const ByteView data = ViewOf(group.data);
  if (data.size_bytes < 6 || Get16(data, 2) != 1) return Fail(reason, "icon group 101 is malformed");
  const std::uint16_t count = Get16(data, 4);
  if (6 + std::size_t{count} * 14 > data.size_bytes) return Fail(reason, "icon group 101 is malformed");
  std::vector<IconImage> read;
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::size_t entry = 6 + std::size_t{i} * 14;
    const std::uint16_t id = Get16(data, entry + 12);
    const Resource* icon = table.Find(Id(kResourceTypeIcon), Id(id), group.language);
    if (icon == nullptr) {
      const std::vector<const Resource*> any = table.FindAll(Id(kResourceTypeIcon), Id(id));
      if (any.empty()) return Fail(reason, "icon group 101 names image " + std::to_string(id) + ", which is missing");
      icon = any.front();
    }
    IconImage image = EntryFields(data, entry);
    image.data = icon->data;
    read.push_back(std::move(image));
  }
  *images = std::move(read);
  return true;
}

bool IsExecutionLevel(const std::string& level) {
  return level == "asInvoker" || level == "highestAvailable" || level == "requireAdministrator";
}

bool CheckManifest(ByteView manifest, std::string* reason) {
  std::string root;
  std::string why;
  if (!XmlChecker(manifest).Check(&root, &why)) {
    return Fail(reason, "the manifest is not well-formed XML: " + why);
  }
  const std::size_t colon = root.find(':');
  if ((colon == std::string::npos ? root : root.substr(colon + 1)) != "assembly") {
    return Fail(reason, "the manifest's root element is <" + root + ">, not <assembly>");
  }
  return true;
}

namespace {

// The position and length of the level attribute's value in the
// requestedExecutionLevel element; false when there is none.
bool FindLevel(const std::string& manifest, std::size_t* at, std::size_t* length) {
  const std::size_t element = manifest.find("requestedExecutionLevel");
  if (element == std::string::npos) return false;
  const std::size_t close = manifest.find('>', element);
  std::size_t p = element;
  for (;;) {
    p = manifest.find("level", p + 1);
    if (p == std::string::npos || p > close) return false;
    const char before = manifest[p - 1];
    if (before != ' ' && before != '\t' && before != '\r' && before != '\n') continue;
    std::size_t q = p + 5;
    while (q < close && (manifest[q] == ' ' || manifest[q] == '\t')) ++q;
    if (q >= close || manifest[q] != '=') continue;
    ++q;
    while (q < close && (manifest[q] == ' ' || manifest[q] == '\t')) ++q;
    if (q >= close || (manifest[q] != '"' && manifest[q] != '\'')) return false;
    const std::size_t end = manifest.find(manifest[q], q + 1);
    if (end == std::string::npos || end > close) return false;
    *at = q + 1;
    *length = end - q - 1;
    return true;
  }
}

}  // namespace

bool ReadExecutionLevel(const std::string& manifest, std::string* level) {
  std::size_t at = 0, length = 0;
  if (!FindLevel(manifest, &at, &length)) return false;
  *level = manifest.substr(at, length);
  return true;
}

bool SetExecutionLevel(std::string* manifest, const std::string& level, std::string* reason) {
  std::size_t at = 0, length = 0;
  if (!FindLevel(*manifest, &at, &length)) {
    return Fail(reason, "the launcher's manifest has no requestedExecutionLevel to set");
  }
  manifest->replace(at, length, level);
  return true;
}

std::vector<std::uint8_t> BuildNoticeBlock(const NoticeTexts& texts) {
  std::vector<std::uint8_t> out;
  for (std::uint16_t i = 0; i < kStringsPerBlock; ++i) {
    const std::u16string* text = i == kNoticeCaptionStringId ? &texts.caption
                                 : i == kNoticeTextStringId  ? &texts.text
                                                             : nullptr;
    Put16(&out, text != nullptr ? static_cast<std::uint16_t>(text->size()) : 0);
    if (text != nullptr) PutText(&out, *text);
  }
  return out;
}

bool ParseNoticeBlock(ByteView data, NoticeTexts* texts, std::string* reason) {
  NoticeTexts read;
  std::size_t at = 0;
  for (std::uint16_t i = 0; i < kStringsPerBlock; ++i) {
    if (at + 2 > data.size_bytes) return Fail(reason, "the string table is cut short");
    const std::uint16_t length = Get16(data, at);
    at += 2;
    if (std::size_t{length} * 2 > data.size_bytes - at) return Fail(reason, "the string table is cut short");
    std::u16string text;
    for (std::uint16_t k = 0; k < length; ++k) text.push_back(static_cast<char16_t>(Get16(data, at + 2u * k)));
    at += std::size_t{length} * 2;
    if (i == kNoticeCaptionStringId) read.caption = text;
    if (i == kNoticeTextStringId) read.text = text;
  }
  *texts = std::move(read);
  return true;
}

namespace {

// The icon group's images replaced by the identity's, each under the
// lowest id that no other icon image holds.
void PutIcon(const Identity& identity, std::uint16_t language, ResourceTable* result) {
  // The images the old group names go with it.
  std::vector<std::uint16_t> old_images;
  for (const Resource* group : result->FindAll(Id(kResourceTypeIconGroup), Id(kIconGroupId))) {
    const ByteView data = ViewOf(group->data);
    const std::size_t count = data.size_bytes >= 6 ? Get16(data, 4) : 0;
    for (std::size_t i = 0; i < count && 6 + (i + 1) * 14 <= data.size_bytes; ++i) {
      old_images.push_back(Get16(data, 6 + i * 14 + 12));
    }
  }
  for (std::uint16_t id : old_images) result->Remove(Id(kResourceTypeIcon), Id(id));
  result->Remove(Id(kResourceTypeIconGroup), Id(kIconGroupId));
  std::vector<std::uint8_t> group;
  Put16(&group, 0);
  Put16(&group, 1);
  Put16(&group, static_cast<std::uint16_t>(identity.icon.size()));
  std::uint16_t next_id = 1;
  for (const IconImage& image : identity.icon) {
    while (!result->FindAll(Id(kResourceTypeIcon), Id(next_id)).empty()) ++next_id;
    group.push_back(image.width);
    group.push_back(image.height);
    group.push_back(image.colour_count);
    group.push_back(0);
    Put16(&group, image.planes);
    Put16(&group, image.bit_count);
    Put32(&group, static_cast<std::uint32_t>(image.data.size()));
    Put16(&group, next_id);
    result->Put(Resource{Id(kResourceTypeIcon), Id(next_id), language, 0, image.data});
    ++next_id;
  }
  result->Put(Resource{Id(kResourceTypeIconGroup), Id(kIconGroupId), language, 0, group});
}

// The publisher's manifest, or the launcher's with the execution level set,
// in the language of the launcher's manifest.
bool PutManifest(const Identity& identity, ResourceTable* result, std::string* reason) {
  const std::vector<const Resource*> manifests =
      result->FindAll(Id(kResourceTypeManifest), Id(kManifestId));
  const std::uint16_t manifest_language = manifests.empty() ? kDefaultLanguage : manifests.front()->language;
  std::string text;
  if (identity.has_manifest) {
    text = identity.manifest;
  } else if (!manifests.empty()) {
    text.assign(manifests.front()->data.begin(), manifests.front()->data.end());
  } else {
    return Fail(reason, "the launcher has no manifest whose level could be set");
  }
  if (!identity.execution_level.empty() && !SetExecutionLevel(&text, identity.execution_level, reason)) {
    return false;
  }
  result->Remove(Id(kResourceTypeManifest), Id(kManifestId));
  result->Put(Resource{Id(kResourceTypeManifest), Id(kManifestId), manifest_language, 0,
                       std::vector<std::uint8_t>(text.begin(), text.end())});
  return true;
}

// The notices' string block, one for each language given.
void PutNotices(const Identity& identity, ResourceTable* result) {
  const std::uint16_t block = kNoticeCaptionStringId / kStringsPerBlock + 1;
  result->Remove(Id(kResourceTypeString), Id(block));
  for (const auto& notice : identity.notices) {
    result->Put(Resource{Id(kResourceTypeString), Id(block), notice.first, 0,
                         BuildNoticeBlock(notice.second)});
  }
}

}  // namespace

bool ApplyIdentity(const Identity& identity, ResourceTable* table, std::string* reason) {
  ResourceTable result = *table;
  const std::uint16_t language = identity.has_version ? identity.version.language : kDefaultLanguage;
  if (identity.has_icon) PutIcon(identity, language, &result);
  if (identity.has_version) {
    result.Remove(Id(kResourceTypeVersion), Id(kVersionId));
    result.Put(Resource{Id(kResourceTypeVersion), Id(kVersionId), language, 0,
                        BuildVersionBlock(identity.version)});
  }
  if ((identity.has_manifest || !identity.execution_level.empty()) &&
      !PutManifest(identity, &result, reason)) {
    return false;
  }
  if (!identity.notices.empty()) PutNotices(identity, &result);
  *table = std::move(result);
  return true;
}

}  // namespace package::identity
