// InflateRaw of the Windows build (with the fast decoder when it is built
// in) against zlib driven as InflateRaw's result is defined, on the crafted
// streams and random streams of the native unit test. Prints one line per
// crafted row and per random stream that differs; exits with the number of
// differences.
#include <cstdio>

#include "package/fast_inflate.h"
#include "package/inflate.h"
#include "tests/unit/inflate_cases.h"

namespace {

// Empty when InflateRaw gives the reference's result, else what differs.
std::string Difference(const inflate_cases::Case& c) {
  const inflate_cases::Result want = inflate_cases::ZlibReference(c.input, c.output_size);
  std::string output(c.output_size + 8, '\x55');
  std::uint32_t checksum = 0xDEADBEEF;
  const bool ok = package::InflateRaw(reinterpret_cast<std::uint8_t*>(&output[0]), c.output_size,
                                      reinterpret_cast<const std::uint8_t*>(c.input.data()),
                                      static_cast<std::uint32_t>(c.input.size()), &checksum);
  if (ok != want.ok) return ok ? "true where zlib fails" : "false where zlib succeeds";
  if (output.compare(c.output_size, 8, std::string(8, '\x55')) != 0) return "wrote past the output";
  if (ok && output.compare(0, c.output_size, want.output) != 0) return "output differs";
  if (ok && checksum != want.crc) return "checksum differs";
  if (!ok && checksum != 0xDEADBEEF) return "checksum touched on failure";
  return "";
}

}  // namespace

int main() {
  int failures = 0;
  std::printf("fast decoder built: %s\n", package::kFastInflateBuilt ? "yes" : "no");
  const std::vector<inflate_cases::Case> cases = inflate_cases::CraftedCases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const inflate_cases::Case& c = cases[i];
    std::string why = Difference(c);
    if (why.empty() && inflate_cases::ZlibReference(c.input, c.output_size).ok != c.zlib_ok)
      why = "the case does not give zlib's expected result";
    if (why.empty() && package::kFastInflateBuilt) {
      std::string out(c.output_size, '\0');
      const bool took = package::InflateWhole(reinterpret_cast<std::uint8_t*>(&out[0]), c.output_size,
                                              reinterpret_cast<const std::uint8_t*>(c.input.data()),
                                              static_cast<std::uint32_t>(c.input.size()));
      if (took != c.fast_takes) why = took ? "the fast decoder took it" : "the fast decoder refused it";
    }
    if (!why.empty()) ++failures;
    std::printf("%s row %u (%s)%s%s\n", why.empty() ? "ok  " : "FAIL", static_cast<unsigned>(i),
                c.description.c_str(), why.empty() ? "" : ": ", why.c_str());
  }
  int random_failures = 0;
  for (std::uint32_t seed = 1; seed <= 600; ++seed) {
    const inflate_cases::Case c = inflate_cases::RandomCase(seed);
    const std::string why = Difference(c);
    if (why.empty()) continue;
    ++random_failures;
    std::printf("FAIL %s: %s\n", c.description.c_str(), why.c_str());
  }
  std::printf("random streams: %d of 600 differ\n", random_failures);
  failures += random_failures;
  return failures;
}
