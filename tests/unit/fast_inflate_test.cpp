// InflateRaw with the fast decoder against zlib driven as InflateRaw's
// result is defined: the same result, bytes and checksum on streams where a
// lenient decoder would differ, on the ordinary edge cases and on random,
// partly damaged streams. In a build without the fast decoder the same
// comparison holds InflateRaw's zlib path to the reference. CheckInflateRaw,
// which decodes through a fixed window and keeps no output, is held to the
// same reference on every case.
#include <gtest/gtest.h>

#include "package/fast_inflate.h"
#include "package/inflate.h"
#include "tests/unit/inflate_cases.h"

namespace {

using inflate_cases::Bytes;
using inflate_cases::Case;

// InflateRaw on one case, compared with the reference.
void ExpectSameAsZlib(const Case& c) {
  const inflate_cases::Result want = inflate_cases::ZlibReference(c.input, c.output_size);
  Bytes output(c.output_size + 8, '\x55');
  std::uint32_t checksum = 0xDEADBEEF;
  const bool ok = package::InflateRaw(reinterpret_cast<std::uint8_t*>(output.data()), c.output_size,
                                      reinterpret_cast<const std::uint8_t*>(c.input.data()),
                                      static_cast<std::uint32_t>(c.input.size()), &checksum);
  ASSERT_EQ(ok, want.ok);
  EXPECT_EQ(output.substr(c.output_size), Bytes(8, '\x55')) << "wrote past the output";
  if (want.ok) {
    EXPECT_TRUE(output.substr(0, c.output_size) == want.output) << "output differs from zlib's";
    EXPECT_EQ(checksum, want.crc);
  } else {
    EXPECT_EQ(checksum, 0xDEADBEEFu) << "checksum touched on failure";
  }
  std::uint32_t windowed = 0xDEADBEEF;
  EXPECT_EQ(package::CheckInflateRaw(c.output_size, reinterpret_cast<const std::uint8_t*>(c.input.data()),
                                     static_cast<std::uint32_t>(c.input.size()), &windowed),
            want.ok)
      << "the windowed check judges otherwise";
  EXPECT_EQ(windowed, want.ok ? want.crc : 0xDEADBEEFu) << "the windowed check's checksum";
}

TEST(FastInflate, GivesZlibsResultOnStreamsALenientDecoderTakes) {
  const std::vector<Case> cases = inflate_cases::CraftedCases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << c.description);
    // The case is what it says it is.
    ASSERT_EQ(inflate_cases::ZlibReference(c.input, c.output_size).ok, c.zlib_ok);
    ExpectSameAsZlib(c);
  }
}

TEST(FastInflate, DecodesByItselfOnlyWhatZlibDecodesTheSame) {
  if (!package::kFastInflateBuilt) GTEST_SKIP() << "built without the fast decoder";
  const std::vector<Case> cases = inflate_cases::CraftedCases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << c.description);
    Bytes output(c.output_size, '\0');
    const bool took = package::InflateWhole(reinterpret_cast<std::uint8_t*>(output.data()), c.output_size,
                                            reinterpret_cast<const std::uint8_t*>(c.input.data()),
                                            static_cast<std::uint32_t>(c.input.size()));
    EXPECT_EQ(took, c.fast_takes);
    if (took) {
      EXPECT_TRUE(output == inflate_cases::ZlibReference(c.input, c.output_size).output);
    }
  }
}

TEST(FastInflate, GivesZlibsResultOnRandomStreams) {
  int fast = 0;
  for (std::uint32_t seed = 1; seed <= 600; ++seed) {
    const Case c = inflate_cases::RandomCase(seed);
    SCOPED_TRACE(c.description);
    ExpectSameAsZlib(c);
    if (HasFatalFailure()) return;
    Bytes output(c.output_size, '\0');
    if (package::InflateWhole(reinterpret_cast<std::uint8_t*>(output.data()), c.output_size,
                              reinterpret_cast<const std::uint8_t*>(c.input.data()),
                              static_cast<std::uint32_t>(c.input.size()))) {
      ++fast;
      const inflate_cases::Result want = inflate_cases::ZlibReference(c.input, c.output_size);
      ASSERT_TRUE(want.ok);
      EXPECT_TRUE(output == want.output);
    }
  }
  // The random streams reach the fast decoder, not only its refusals.
  if (package::kFastInflateBuilt) {
    EXPECT_GT(fast, 0);
  }
}

}  // namespace
