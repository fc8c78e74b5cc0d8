// The resource writer over small crafted images: a PE32 image with a code
// section and a resource section written here byte by byte, so that the
// reader is held to a layout it did not make.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "package/pe_layout.h"
#include "package/resource_ids.h"
#include "package/write/identity.h"
#include "package/write/resource_section.h"
#include "tests/support/setup_file_builder.h"

namespace {

namespace resources = package::resources;
namespace identity = package::identity;
using testing_setup::Bytes;
using testing_setup::Get16;
using testing_setup::Get32;
using testing_setup::Put16;
using testing_setup::Put32;

constexpr std::uint32_t kPe = 64;
constexpr std::uint32_t kOptional = kPe + 24;
constexpr std::uint32_t kSections = kPe + 248;
constexpr std::uint32_t kResourceRva = 0x2000;
constexpr std::uint32_t kResourceRaw = 0x400;
const std::string kManifest = "<assembly><requestedExecutionLevel level=\"asInvoker\"/></assembly>";

resources::ByteView View(const Bytes& b) { return resources::ByteView{b.data(), b.size()}; }

// A resource section holding one resource (type 24, id 1, language 1033)
// laid out by hand: root, type and name directories, the data entry, the
// data.
Bytes CraftedResourceSection(const std::string& data) {
  Bytes s(88, 0);
  Put16(&s, 14, 1);                     // root: one numbered entry
  Put32(&s, 16, 24);                    // type 24
  Put32(&s, 20, 0x80000000u | 24);      // its directory at 24
  Put16(&s, 24 + 14, 1);
  Put32(&s, 24 + 16, 1);                // name 1
  Put32(&s, 24 + 20, 0x80000000u | 48);
  Put16(&s, 48 + 14, 1);
  Put32(&s, 48 + 16, 1033);             // language
  Put32(&s, 48 + 20, 72);               // data entry at 72
  Put32(&s, 72, kResourceRva + 88);     // the data's RVA
  Put32(&s, 76, static_cast<std::uint32_t>(data.size()));
  s.insert(s.end(), data.begin(), data.end());
  return s;
}

// Headers, a code section of 0x200 bytes at RVA 0x1000 and the resource
// section at RVA 0x2000, each padded to the file alignment of 0x200.
Bytes CraftedImage(const Bytes& resource_section) {
  const std::uint32_t rsrc_raw = (static_cast<std::uint32_t>(resource_section.size()) + 0x1FF) & ~0x1FFu;
  Bytes b(kResourceRaw + rsrc_raw, 0);
  b[0] = 'M';
  b[1] = 'Z';
  Put32(&b, 60, kPe);
  Put32(&b, kPe, package::kPeSignature);
  Put16(&b, kPe + 4, 0x14C);
  Put16(&b, kPe + 6, 2);
  Put32(&b, kPe + 8, kResourceRaw + rsrc_raw);  // TimeDateStamp: the image end
  Put16(&b, kPe + 20, 224);
  Put16(&b, kOptional, 0x10B);
  Put32(&b, kOptional + 8, 0x200 + rsrc_raw);  // SizeOfInitializedData
  Put32(&b, kOptional + 32, 0x1000);
  Put32(&b, kOptional + 36, 0x200);
  Put32(&b, kOptional + 56, 0x3000);  // SizeOfImage
  Put32(&b, kOptional + 60, 0x200);
  Put32(&b, kOptional + 92, 16);
  Put32(&b, kOptional + 112, kResourceRva);
  Put32(&b, kOptional + 116, static_cast<std::uint32_t>(resource_section.size()));
  const char* names[] = {".text", ".rsrc"};
  const std::uint32_t sizes[] = {0x200, static_cast<std::uint32_t>(resource_section.size())};
  const std::uint32_t raw_sizes[] = {0x200, rsrc_raw};
  for (std::uint32_t i = 0; i < 2; ++i) {
    const std::uint32_t h = kSections + 40 * i;
    for (int k = 0; names[i][k] != '\0'; ++k) b[h + k] = static_cast<std::uint8_t>(names[i][k]);
    Put32(&b, h + 8, sizes[i]);
    Put32(&b, h + 12, 0x1000 * (i + 1));
    Put32(&b, h + 16, raw_sizes[i]);
    Put32(&b, h + 20, 0x200 * (i + 1));
  }
  for (std::uint32_t i = 0x200; i < 0x400; ++i) b[i] = static_cast<std::uint8_t>(i * 7);
  std::copy(resource_section.begin(), resource_section.end(), b.begin() + kResourceRaw);
  return b;
}

Bytes StandardImage() { return CraftedImage(CraftedResourceSection(kManifest)); }

resources::Resource Made(std::uint16_t type, std::uint16_t name, std::uint16_t language, Bytes data) {
  return resources::Resource{resources::Id(type), resources::Id(name), language, 0, std::move(data)};
}

TEST(ResourceSection, ReadsAHandMadeTree) {
  resources::ResourceTable table;
  std::string reason;
  ASSERT_TRUE(resources::ReadResources(View(StandardImage()), &table, &reason)) << reason;
  ASSERT_EQ(table.resources.size(), 1u);
  const resources::Resource& r = table.resources[0];
  EXPECT_EQ(r.type, resources::Id(24));
  EXPECT_EQ(r.name, resources::Id(1));
  EXPECT_EQ(r.language, 1033);
  EXPECT_EQ(std::string(r.data.begin(), r.data.end()), kManifest);
}

// The section written back, grown or shrunk, and every header field that
// depends on it.
TEST(ResourceSection, ReplacesTheSectionAndTheFieldsThatDependOnIt) {
  const struct Case {
    const char* description;
    std::function<void(resources::ResourceTable*)> change;
  } cases[] = {
      {"unchanged", [](resources::ResourceTable*) {}},
      {"grown past a page by an image of 9000 bytes",
       [](resources::ResourceTable* t) { t->Put(Made(3, 1, 2052, Bytes(9000, 0xAB))); }},
      {"named type and name beside numbered ones",
       [](resources::ResourceTable* t) {
         t->Put(resources::Resource{resources::ResourceName{0, u"TYPE"}, resources::ResourceName{0, u"NAME"},
                                    0, 1252, Bytes{1, 2, 3}});
         t->Put(Made(16, 1, 0x0407, Bytes(5, 5)));
         t->Put(Made(16, 1, 0x0409, Bytes(6, 6)));
       }},
      {"emptied", [](resources::ResourceTable* t) { t->resources.clear(); }},
  };
  const Bytes launcher = StandardImage();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    resources::ResourceTable table;
    std::string reason;
    ASSERT_TRUE(resources::ReadResources(View(launcher), &table, &reason)) << reason;
    c.change(&table);
    Bytes out;
    ASSERT_TRUE(resources::ReplaceResources(View(launcher), table, &out, &reason)) << reason;

    const std::uint32_t header = kSections + 40;
    const std::uint32_t virtual_size = Get32(out, header + 8);
    const std::uint32_t raw_size = Get32(out, header + 16);
    EXPECT_EQ(raw_size % 0x200, 0u);
    EXPECT_GE(raw_size, virtual_size);
    EXPECT_LT(raw_size - virtual_size, 0x200u);
    EXPECT_EQ(out.size(), kResourceRaw + raw_size) << "the file ends with the resource section";
    EXPECT_EQ(Get32(out, kPe + 8), out.size()) << "TimeDateStamp names the new image end";
    EXPECT_EQ(Get32(out, kOptional + 56), (kResourceRva + virtual_size + 0xFFF) & ~0xFFFu)
        << "SizeOfImage";
    EXPECT_EQ(Get32(out, kOptional + 8), 0x200 + raw_size) << "SizeOfInitializedData";
    EXPECT_EQ(Get32(out, kOptional + 112), kResourceRva);
    EXPECT_EQ(Get32(out, kOptional + 116), virtual_size);
    const package::ByteSpan span{out.data(), static_cast<std::uint32_t>(out.size())};
    EXPECT_EQ(Get32(out, kOptional + 64), package::PeChecksum(span, kOptional + 64));
    EXPECT_TRUE(std::equal(launcher.begin() + 0x200, launcher.begin() + kResourceRaw, out.begin() + 0x200))
        << "the code section is untouched";
    package::LauncherImage image;
    EXPECT_EQ(package::CheckLauncherImage(span, &image), package::LauncherImageVerdict::kOk);

    resources::ResourceTable back;
    ASSERT_TRUE(resources::ReadResources(View(out), &back, &reason)) << reason;
    ASSERT_EQ(back.resources.size(), table.resources.size());
    for (const resources::Resource& r : table.resources) {
      const resources::Resource* found = back.Find(r.type, r.name, r.language);
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->data, r.data);
      EXPECT_EQ(found->code_page, r.code_page);
    }
    Bytes again;
    ASSERT_TRUE(resources::ReplaceResources(View(launcher), table, &again, &reason));
    EXPECT_EQ(again, out) << "the same table gives the same bytes";
  }
}

TEST(ResourceSection, RefusesWhatItCannotRewrite) {
  const struct Case {
    const char* description;
    std::function<void(Bytes*)> damage;
    const char* reason_part;
  } cases[] = {
      {"a certificate table",
       [](Bytes* b) {
         Put32(b, kOptional + 128, static_cast<std::uint32_t>(b->size()));
         Put32(b, kOptional + 132, 8);
       },
       "sign the setup file after packing"},
      {"no resource directory", [](Bytes* b) { Put32(b, kOptional + 112, 0), Put32(b, kOptional + 116, 0); },
       "has no resource section"},
      {"resources in the code section, not the last one",
       [](Bytes* b) { Put32(b, kOptional + 112, 0x1000); }, "not its last section"},
      {"resource directory inside the last section, not at its start",
       [](Bytes* b) { Put32(b, kOptional + 112, kResourceRva + 8); }, "not at its start"},
      {"not a PE image", [](Bytes* b) { (*b)[0] = 'X'; }, "no MZ header"},
      {"the resource section's raw data starting inside the section table",
       [](Bytes* b) {
         // From 0x180 to the end of the file, the table ending at 0x188.
         Put32(b, kSections + 40 + 20, 0x180);
         Put32(b, kSections + 40 + 16, static_cast<std::uint32_t>(b->size()) - 0x180);
       },
       "inside its headers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    Bytes launcher = StandardImage();
    c.damage(&launcher);
    resources::ResourceTable table;
    table.Put(Made(24, 1, 1033, Bytes(4, 'x')));
    Bytes out{9};
    std::string reason;
    EXPECT_FALSE(resources::ReplaceResources(View(launcher), table, &out, &reason));
    EXPECT_NE(reason.find(c.reason_part), std::string::npos) << reason;
    EXPECT_EQ(out, Bytes{9}) << "the output is left as it was";
  }
}

TEST(ResourceSection, RefusesMalformedTrees) {
  const struct Case {
    const char* description;
    std::function<void(Bytes*)> damage;  // on the section as crafted
    const char* reason_part;
  } cases[] = {
      {"the type's directory points back at the root",
       [](Bytes* s) { Put32(s, 44, 0x80000000u); }, "deeper than"},
      {"data above the language level", [](Bytes* s) { Put32(s, 20, 72); }, "above the language level"},
      {"data RVA before the section", [](Bytes* s) { Put32(s, 72, kResourceRva - 4); }, "outside"},
      {"data running past the section", [](Bytes* s) { Put32(s, 76, 0x10000); }, "outside"},
      {"a directory claiming 65535 entries", [](Bytes* s) { Put16(s, 14, 0xFFFF); }, "outside"},
      {"a name whose text lies outside", [](Bytes* s) { Put32(s, 16, 0x80000000u | 0x7000); },
       "outside"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    Bytes section = CraftedResourceSection(kManifest);
    c.damage(&section);
    resources::ResourceTable table;
    std::string reason;
    EXPECT_FALSE(resources::ReadResources(View(CraftedImage(section)), &table, &reason));
    EXPECT_NE(reason.find(c.reason_part), std::string::npos) << reason;
  }
}

TEST(ResourceSection, RefusesDataSharedToClaimMoreThanTheSection) {
  // 16 languages, each leading to the same data entry of 200 bytes, in a
  // section of under 900 bytes.
  Bytes s(48 + 16 * 8, 0);
  Put16(&s, 14, 1);
  Put32(&s, 16, 24);
  Put32(&s, 20, 0x80000000u | 24);
  Put16(&s, 24 + 14, 1);
  Put32(&s, 24 + 16, 1);
  Put32(&s, 24 + 20, 0x80000000u | 48);
  Put16(&s, 48 + 14, 16);
  const std::uint32_t data_entry = static_cast<std::uint32_t>(s.size()) + 16 * 8;
  for (std::uint32_t i = 0; i < 16; ++i) {
    Put32(&s, 48 + 16 + 8 * i, i + 1);
    Put32(&s, 48 + 20 + 8 * i, data_entry);
  }
  s.resize(data_entry + 16, 0);
  Put32(&s, data_entry, kResourceRva + data_entry + 16);
  Put32(&s, data_entry + 4, 200);
  s.resize(s.size() + 200, 'd');
  resources::ResourceTable table;
  std::string reason;
  EXPECT_FALSE(resources::ReadResources(View(CraftedImage(s)), &table, &reason));
  EXPECT_NE(reason.find("share"), std::string::npos) << reason;
}

TEST(ResourceSection, RefusesAResourceNamedTwice) {
  // The type's directory lists name 1 twice, both leading to the same
  // language directory: (24, 1, 1033) twice.
  Bytes s(96, 0);
  Put16(&s, 14, 1);
  Put32(&s, 16, 24);
  Put32(&s, 20, 0x80000000u | 24);
  Put16(&s, 24 + 14, 2);
  for (std::uint32_t i = 0; i < 2; ++i) {
    Put32(&s, 24 + 16 + 8 * i, 1);
    Put32(&s, 24 + 20 + 8 * i, 0x80000000u | 56);
  }
  Put16(&s, 56 + 14, 1);
  Put32(&s, 56 + 16, 1033);
  Put32(&s, 56 + 20, 80);
  Put32(&s, 80, kResourceRva + 96);
  Put32(&s, 84, static_cast<std::uint32_t>(kManifest.size()));
  s.insert(s.end(), kManifest.begin(), kManifest.end());
  resources::ResourceTable table;
  std::string reason;
  EXPECT_FALSE(resources::ReadResources(View(CraftedImage(s)), &table, &reason));
  EXPECT_NE(reason.find("appears twice"), std::string::npos) << reason;
}

TEST(ResourceSection, RefusesDirectoriesSharedToCallForEndlessVisits) {
  // 300 types, each leading to the same directory of 300 names, each to the
  // same directory of 300 languages, each to one data entry of 0 bytes: 27
  // million resources from a section of some 7 KB.
  const std::uint32_t n = 300;
  const std::uint32_t level = 16 + 8 * n;
  Bytes s(3 * level + 16, 0);
  for (std::uint32_t d = 0; d < 3; ++d) {
    Put16(&s, d * level + 14, static_cast<std::uint16_t>(n));
    for (std::uint32_t i = 0; i < n; ++i) {
      Put32(&s, d * level + 16 + 8 * i, i + 1);
      Put32(&s, d * level + 20 + 8 * i, d < 2 ? (0x80000000u | ((d + 1) * level)) : 3 * level);
    }
  }
  Put32(&s, 3 * level, kResourceRva + 3 * level);
  resources::ResourceTable table;
  std::string reason;
  EXPECT_FALSE(resources::ReadResources(View(CraftedImage(s)), &table, &reason));
  EXPECT_NE(reason.find("shared"), std::string::npos) << reason;
  EXPECT_TRUE(table.resources.empty());
}

TEST(PeChecksum, SumsWordsWithCarryLeavingTheFieldOutAndAddsTheLength) {
  const struct Case {
    Bytes file;
    std::uint32_t checksum_offset;
    std::uint32_t expected;
  } cases[] = {
      {{0x01, 0x00, 0x02, 0x00}, 100, 3 + 4},
      {{0xFF, 0xFF, 0x02, 0x00}, 100, 0x0002 + 4},  // 0xFFFF + 2 folds to 2
      {{0x01, 0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x05}, 2, 1 + 5 + 7},  // the field skipped, an odd last byte
  };
  for (const Case& c : cases) {
    const package::ByteSpan span{c.file.data(), static_cast<std::uint32_t>(c.file.size())};
    EXPECT_EQ(package::PeChecksum(span, c.checksum_offset), c.expected);
  }
}

// ---- the identity's pieces ----

TEST(Identity, ParsesVersionNumbersOfFourSixteenBitParts) {
  const struct Case {
    const char* text;
    bool ok;
    identity::VersionNumber number;
  } cases[] = {
      {"1.2.3.4", true, {1, 2, 3, 4}},
      {"65535.0.0.65535", true, {65535, 0, 0, 65535}},
      {"1.2.3", false, {}},
      {"1.2.3.4.5", false, {}},
      {"1.2.3.65536", false, {}},
      {"1..3.4", false, {}},
      {"1.2.3.-4", false, {}},
      {"1.2.3.4 ", false, {}},
      {"0x1.2.3.4", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    identity::VersionNumber number{};
    EXPECT_EQ(identity::ParseVersionNumber(c.text, &number), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(number, c.number) << c.text;
    }
  }
}

TEST(Identity, ParsesLanguageTagsAndLcids) {
  const struct Case {
    const char* text;
    bool ok;
    std::uint16_t lcid;
  } cases[] = {
      {"en-US", true, 0x0409}, {"de", true, 0x0407},     {"DE-at", true, 0x0C07},
      {"zh_CN", true, 0x0804}, {"1031", true, 0x0407},   {"0x0411", true, 0x0411},
      {"0", false, 0},         {"0x10000", false, 0},    {"xx-YY", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    std::uint16_t lcid = 0;
    EXPECT_EQ(identity::ParseLanguage(c.text, &lcid), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(lcid, c.lcid) << c.text;
    }
  }
  EXPECT_EQ(identity::LanguageTag(0x0407), "de-DE");
  EXPECT_EQ(identity::LanguageTag(0x0437), "0x0437");
}

TEST(Identity, VersionBlockHoldsTheGivenKeysAndReadsBack) {
  identity::VersionBlock block;
  block.language = 0x0407;
  block.file_version = {1, 2, 3, 4};
  block.product_version = {5, 6, 7, 8};
  block.strings = {{u"ProductName", u"Beispiel \u00fc"}, {u"CompanyName", u"Firma"}, {u"Odd", u""}};
  const Bytes data = identity::BuildVersionBlock(block);
  EXPECT_EQ(Get16(data, 0), data.size()) << "the root's wLength covers the block";
  identity::VersionBlock back;
  std::string reason;
  ASSERT_TRUE(identity::ParseVersionBlock(View(data), &back, &reason)) << reason;
  EXPECT_EQ(back.language, 0x0407);
  EXPECT_EQ(back.file_version, block.file_version);
  EXPECT_EQ(back.product_version, block.product_version);
  EXPECT_EQ(back.strings, block.strings);
}

// A 16x16 bitmap image with 4 bits per pixel: header, 16 colours, the
// colour rows (8 bytes each) and the mask rows (4 bytes each).
Bytes BitmapImage(std::uint32_t height_field = 32) {
  Bytes b(40 + 16 * 4 + (8 + 4) * 16, 0);
  Put32(&b, 0, 40);
  Put32(&b, 4, 16);
  Put32(&b, 8, height_field);
  Put16(&b, 12, 1);
  Put16(&b, 14, 4);
  return b;
}

// A PNG's signature and chunks (their CRCs are not checked here).
Bytes PngImage(std::uint32_t side, bool with_end = true) {
  Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  auto chunk = [&b](const char* type, const Bytes& data) {
    const std::uint32_t n = static_cast<std::uint32_t>(data.size());
    b.push_back(static_cast<std::uint8_t>(n >> 24));
    b.push_back(static_cast<std::uint8_t>(n >> 16));
    b.push_back(static_cast<std::uint8_t>(n >> 8));
    b.push_back(static_cast<std::uint8_t>(n));
    b.insert(b.end(), type, type + 4);
    b.insert(b.end(), data.begin(), data.end());
    b.insert(b.end(), 4, 0);
  };
  Bytes header(13, 0);
  header[2] = static_cast<std::uint8_t>(side >> 8);
  header[3] = static_cast<std::uint8_t>(side);
  header[6] = static_cast<std::uint8_t>(side >> 8);
  header[7] = static_cast<std::uint8_t>(side);
  header[8] = 8;
  header[9] = 6;
  chunk("IHDR", header);
  chunk("IDAT", Bytes(20, 1));
  if (with_end) chunk("IEND", {});
  return b;
}

struct IcoImage {
  Bytes data;
  std::uint8_t side;
  std::uint16_t bits;
  std::int64_t size_delta = 0;  // added to the stored size
};

Bytes IcoFile(const std::vector<IcoImage>& images, std::uint16_t type = 1) {
  Bytes b(6 + 16 * images.size(), 0);
  Put16(&b, 2, type);
  Put16(&b, 4, static_cast<std::uint16_t>(images.size()));
  for (std::size_t i = 0; i < images.size(); ++i) {
    const std::size_t e = 6 + 16 * i;
    b[e] = images[i].side;
    b[e + 1] = images[i].side;
    Put16(&b, e + 4, 1);
    Put16(&b, e + 6, images[i].bits);
    Put32(&b, e + 8, static_cast<std::uint32_t>(images[i].data.size() + images[i].size_delta));
    Put32(&b, e + 12, static_cast<std::uint32_t>(b.size()));
    b.insert(b.end(), images[i].data.begin(), images[i].data.end());
  }
  return b;
}

TEST(Identity, ReadsIconFilesAndRefusesBadOnes) {
  const struct Case {
    const char* description;
    Bytes file;
    std::size_t images;  // 0: refused
    const char* reason_part;
  } cases[] = {
      {"a bitmap and a 256x256 PNG", IcoFile({{BitmapImage(), 16, 4}, {PngImage(256), 0, 32}}), 2, ""},
      {"not an icon (a cursor's type)", IcoFile({{BitmapImage(), 16, 4}}, 2), 0, "not an icon"},
      {"not an icon (text)", Bytes{'h', 'e', 'l', 'l', 'o', '!', '!'}, 0, "not an icon"},
      {"no images", IcoFile({}), 0, "no images"},
      {"a bitmap's stored size 4 bytes short", IcoFile({{BitmapImage(), 16, 4, -4}}), 0,
       "disagrees with its data"},
      {"a PNG's stored size 4 bytes long, into the next image",
       IcoFile({{PngImage(32), 32, 32, 4}, {BitmapImage(), 16, 4}}), 0, "disagrees with its data"},
      {"a PNG without its end chunk", IcoFile({{PngImage(32, false), 32, 32}}), 0, "end chunk"},
      {"an image past the end of the file", IcoFile({{BitmapImage(), 16, 4, 100}}), 0, "outside the file"},
      {"neither PNG nor bitmap", IcoFile({{Bytes(60, 7), 16, 4}}), 0, "neither a PNG nor a bitmap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    std::vector<identity::IconImage> images;
    std::string reason;
    const bool ok = identity::ReadIconFile(View(c.file), &images, &reason);
    EXPECT_EQ(ok, c.images != 0) << reason;
    if (ok) {
      EXPECT_EQ(images.size(), c.images);
    } else {
      EXPECT_NE(reason.find(c.reason_part), std::string::npos) << reason;
    }
  }
}

TEST(Identity, ChecksManifestsForWellFormedXmlWithAnAssemblyRoot) {
  const struct Case {
    const char* text;
    const char* reason_part;  // "": accepted
  } cases[] = {
      {"<?xml version=\"1.0\"?>\n<assembly xmlns=\"urn:x\" manifestVersion='1.0'><!-- c -->"
       "<a b=\"&amp;&#x41;&#65;\"/><![CDATA[<x>]]>t</assembly>\n", ""},
      {"<asmv1:assembly xmlns:asmv1=\"urn:x\"></asmv1:assembly>", ""},
      {"<assembly><a></assembly>", "does not close"},
      {"<assembly>", "not closed"},
      {"<other/>", "not <assembly>"},
      {"<assembly/><assembly/>", "more than one root"},
      {"<assembly a=1/>", "not quoted"},
      {"<assembly a=\"1\" a=\"2\"/>", "repeated"},
      {"<assembly>&nbsp;</assembly>", "not defined"},
      {"<!DOCTYPE assembly><assembly/>", "document type"},
      {"text<assembly/>", "outside the root"},
      {"", "no root element"},
  };
  for (const Case& c : cases) {
    const std::string text = c.text;
    std::string reason;
    const bool ok = identity::CheckManifest(
        resources::ByteView{reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, &reason);
    EXPECT_EQ(ok, *c.reason_part == '\0') << text << ": " << reason;
    if (!ok) {
      EXPECT_NE(reason.find(c.reason_part), std::string::npos) << text << ": " << reason;
    }
  }
}

TEST(Identity, AppliesEveryPartAndLeavesTheRestAsItWas) {
  resources::ResourceTable table;
  std::string reason;
  ASSERT_TRUE(resources::ReadResources(View(StandardImage()), &table, &reason)) << reason;
  // The launcher's own icon group 101 (language 2052) with images 1 and 2,
  // an unrelated image 3, and a notice block in Chinese.
  Bytes group = {0, 0, 1, 0, 2, 0};
  for (std::uint16_t id = 1; id <= 2; ++id) {
    Bytes entry(14, 0);
    Put16(&entry, 12, id);
    group.insert(group.end(), entry.begin(), entry.end());
  }
  table.Put(Made(14, 101, 2052, group));
  table.Put(Made(3, 1, 2052, Bytes(10, 1)));
  table.Put(Made(3, 2, 2052, Bytes(10, 2)));
  table.Put(Made(3, 3, 2052, Bytes(10, 3)));
  table.Put(Made(6, 1, 2052, identity::BuildNoticeBlock({u"old caption", u"old text"})));

  identity::Identity given;
  given.has_icon = true;
  std::vector<identity::IconImage> images;
  ASSERT_TRUE(identity::ReadIconFile(View(IcoFile({{BitmapImage(), 16, 4}, {PngImage(48), 48, 32},
                                                  {PngImage(256), 0, 32}})),
                                     &images, &reason))
      << reason;
  given.icon = images;
  given.has_version = true;
  given.version.language = 0x0407;
  given.version.strings = {{u"ProductName", u"Beispiel"}};
  given.execution_level = "highestAvailable";
  given.notices[0x0409] = {u"Setup", u"The package is incomplete."};
  given.notices[0x0407] = {u"Einrichtung", u"Das Paket ist unvollst\u00e4ndig."};
  ASSERT_TRUE(identity::ApplyIdentity(given, &table, &reason)) << reason;

  std::vector<identity::IconImage> icon;
  ASSERT_TRUE(identity::ReadIconGroup(table, &icon, &reason)) << reason;
  ASSERT_EQ(icon.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(icon[i].data, images[i].data);
  EXPECT_EQ(table.FindAll(resources::Id(14), resources::Id(101)).size(), 1u);
  EXPECT_NE(table.Find(resources::Id(3), resources::Id(3), 2052), nullptr) << "an image of no group stays";
  EXPECT_EQ(table.FindAll(resources::Id(3), resources::Id(1)).size(), 1u) << "no old image 1 is left";
  EXPECT_EQ(table.FindAll(resources::Id(3), resources::Id(1))[0]->language, 0x0407);

  const resources::Resource* version = table.Find(resources::Id(16), resources::Id(1), 0x0407);
  ASSERT_NE(version, nullptr);
  identity::VersionBlock block;
  ASSERT_TRUE(identity::ParseVersionBlock(View(version->data), &block, &reason));
  EXPECT_EQ(block.strings, given.version.strings);

  const resources::Resource* manifest = table.Find(resources::Id(24), resources::Id(1), 1033);
  ASSERT_NE(manifest, nullptr);
  std::string level;
  ASSERT_TRUE(identity::ReadExecutionLevel(std::string(manifest->data.begin(), manifest->data.end()), &level));
  EXPECT_EQ(level, "highestAvailable");

  const std::vector<const resources::Resource*> notices = table.FindAll(resources::Id(6), resources::Id(1));
  ASSERT_EQ(notices.size(), 2u) << "the Chinese block is gone";
  for (const resources::Resource* block_resource : notices) {
    identity::NoticeTexts texts;
    ASSERT_TRUE(identity::ParseNoticeBlock(View(block_resource->data), &texts, &reason));
    EXPECT_EQ(texts.caption, given.notices[block_resource->language].caption);
    EXPECT_EQ(texts.text, given.notices[block_resource->language].text);
  }
}

TEST(Identity, SetsTheExecutionLevelOnlyWhereTheManifestHasOne) {
  const struct Case {
    const char* manifest;
    bool ok;
    const char* result;
  } cases[] = {
      {"<r><requestedExecutionLevel level=\"requireAdministrator\" uiAccess=\"false\"/></r>", true,
       "<r><requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/></r>"},
      {"<r><requestedExecutionLevel uiAccess='false' level = 'x'/></r>", true,
       "<r><requestedExecutionLevel uiAccess='false' level = 'asInvoker'/></r>"},
      {"<r><requestedExecutionLevel uilevel=\"x\"/></r>", false, ""},
      {"<r/>", false, ""},
  };
  for (const Case& c : cases) {
    std::string manifest = c.manifest;
    std::string reason;
    EXPECT_EQ(identity::SetExecutionLevel(&manifest, "asInvoker", &reason), c.ok) << c.manifest;
    if (c.ok) {
      EXPECT_EQ(manifest, c.result);
    }
  }
}

}  // namespace
