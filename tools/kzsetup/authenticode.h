// Verifying the Authenticode signatures of a PE image: the setup file and
// every PE entry, for test and info.
//
// The certificate table is judged first (package/signed_image.h: its
// bounds and its WIN_CERTIFICATE entries). Each entry's PKCS#7 SignedData,
// and each signature nested in it (the unauthenticated attribute
// 1.3.6.1.4.1.311.2.4.1, at any depth), is then one signature, numbered from 1 in
// the order they are met, and checked with OpenSSL:
//   - it signs an SpcIndirectDataContent for a PE image, with one signer;
//   - the image's digest, recomputed over the ranges Authenticode covers
//     with the digest algorithm the content names, equals the signed one;
//   - the messageDigest attribute matches the content, and the signature
//     over the authenticated attributes verifies with the key of the signer's
//     certificate, found in the signature;
//   - a timestamp (an RFC 3161 token, 1.3.6.1.4.1.311.3.3.1, or a PKCS #9
//     countersignature) is reported with its time and signer, after its
//     imprint of the signature and its own signature are checked;
//   - with trust roots, the signer's certificate chain is verified to them
//     (the certificates in the signature serve as intermediates, and a
//     certificate with extended key usages must allow code signing), at the
//     timestamp's time when a timestamp verifies and its authority's chain
//     leads to the roots as well (for time stamping, at that time), else
//     now: a timestamp by an authority the roots do not vouch for says so
//     and its time is not used; without roots no chain is checked, and the
//     check says so.
// A signature with any problem fails, and so does the image.
//
// A build without OpenSSL (kzsetup.exe: Debian has no OpenSSL for mingw)
// cannot verify: Verify judges the table's bounds and entries all the same
// and then gives kCannotVerify, never kVerified.
#ifndef KZ_TOOLS_KZSETUP_AUTHENTICODE_H
#define KZ_TOOLS_KZSETUP_AUTHENTICODE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "package/format.h"
#include "package/signed_image.h"
#include "tools/kzsetup/json.h"

namespace kzsetup {

struct SignatureCheck {
  std::string label;             // "signature 1", "signature 2 (nested in signature 1)"
  std::string digest_algorithm;  // "sha256", as the signed content names it
  std::string signer;            // the signer's certificate's subject, "" when not found
  std::string issuer;
  std::string timestamp;         // "" or "2027-01-04 09:15:14 UTC by CN=..."
  enum class Chain { kNotChecked, kVerified, kFailed } chain = Chain::kNotChecked;
  std::vector<std::string> problems;  // each without the label
};

struct ImageSignatures {
  enum class Verdict {
    kVerified,      // signed, and every signature passes
    kNotSigned,     // no certificate table
    kBad,           // a bad table, or a signature with a problem
    kCannotVerify,  // this build has no OpenSSL
  } verdict = Verdict::kNotSigned;
  std::string table_problem;  // for kBad by the table's bounds or entries, and kCannotVerify
  std::vector<SignatureCheck> signatures;

  // Every problem, one line each: the table's, then "signature N (ALG,
  // signed by S): problem" for each signature's.
  std::vector<std::string> Problems() const;
  // What to note about a verified image: each signature's signer, digest
  // algorithm, timestamp and whether its chain was checked.
  std::vector<std::string> Notes() const;
  // {"verdict": "verified"|"not signed"|"bad"|"cannot verify", "problems",
  //  "signatures": [{"label", "digest_algorithm", "signer", "issuer",
  //  "timestamp", "chain": "verified"|"not checked"|"failed", "problems"}]}
  json::Value Document() const;
};

// Why the table's bounds or entries are bad, in words; "" for kSigned and
// kNotSigned.
std::string SignedImageProblem(package::SignedImageVerdict verdict, const package::SignedImage& image,
                               std::uint32_t file_size_bytes);

// Sets *result from the judgement of the table: false, with the verdict
// kNotSigned (no certificate table, whatever else is wrong with the image)
// or kBad (and why), unless the table is sound and its signatures are to
// be verified.
bool Signed(package::SignedImageVerdict verdict, const package::SignedImage& image,
            package::ByteSpan file, ImageSignatures* result);

class AuthenticodeVerifier {
 public:
  // trust_path: a PEM file of root certificates, or "" for none. Fails
  // (report.h) naming it when it cannot be read or holds no certificate.
  explicit AuthenticodeVerifier(const std::string& trust_path);
  ~AuthenticodeVerifier();
  AuthenticodeVerifier(const AuthenticodeVerifier&) = delete;
  AuthenticodeVerifier& operator=(const AuthenticodeVerifier&) = delete;

  // False in a build without OpenSSL.
  static bool Available();

  // hashed_to, when set, is told each offset up to which the image has
  // been read for a digest (in pieces of a few MiB, mostly in file order),
  // so that a mapped file's pages can be let go behind it.
  ImageSignatures Verify(package::ByteSpan image,
                         const std::function<void(std::uint64_t)>& hashed_to = nullptr) const;

 private:
  struct Roots;
  std::unique_ptr<Roots> roots_;
  std::string trust_path_;
};

}  // namespace kzsetup

#endif
