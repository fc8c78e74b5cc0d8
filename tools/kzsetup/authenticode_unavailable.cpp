// The verifier of a build without OpenSSL (kzsetup.exe: Debian has no
// OpenSSL for mingw): it judges the certificate table's bounds and entries,
// and then says that it cannot verify the signatures. It never passes an
// image as verified.
#include "tools/kzsetup/authenticode.h"

#include "tools/kzsetup/input_files.h"

namespace kzsetup {

struct AuthenticodeVerifier::Roots {};

AuthenticodeVerifier::AuthenticodeVerifier(const std::string& trust_path) : trust_path_(trust_path) {
  // Read all the same, so that a missing or unreadable file is told.
  if (!trust_path.empty()) ReadInputFile(trust_path, OpenInputFile(trust_path, true, ""));
}

AuthenticodeVerifier::~AuthenticodeVerifier() = default;

bool AuthenticodeVerifier::Available() { return false; }

ImageSignatures AuthenticodeVerifier::Verify(package::ByteSpan file,
                                             const std::function<void(std::uint64_t)>&) const {
  ImageSignatures result;
  package::SignedImage image;
  if (!Signed(package::ReadSignedImage(file, &image), image, file, &result)) return result;
  result.verdict = ImageSignatures::Verdict::kCannotVerify;
  result.table_problem =
      "its signature cannot be verified: this kzsetup is built without OpenSSL";
  return result;
}

}  // namespace kzsetup
