// What both builds share: the words for a bad certificate table, and the
// reports of the checks (authenticode_openssl.cpp or
// authenticode_unavailable.cpp does the verifying).
#include "tools/kzsetup/authenticode.h"

namespace kzsetup {

namespace {

std::string Heading(const SignatureCheck& s) {
  std::string heading = s.label;
  if (!s.digest_algorithm.empty() || !s.signer.empty()) {
    heading += " (";
    if (!s.digest_algorithm.empty()) heading += s.digest_algorithm;
    if (!s.digest_algorithm.empty() && !s.signer.empty()) heading += ", ";
    if (!s.signer.empty()) heading += "signed by " + s.signer;
    heading += ")";
  }
  return heading;
}

const char* ChainName(SignatureCheck::Chain chain) {
  switch (chain) {
    case SignatureCheck::Chain::kVerified:
      return "verified";
    case SignatureCheck::Chain::kFailed:
      return "failed";
    case SignatureCheck::Chain::kNotChecked:
      break;
  }
  return "not checked";
}

const char* VerdictName(ImageSignatures::Verdict verdict) {
  switch (verdict) {
    case ImageSignatures::Verdict::kVerified:
      return "verified";
    case ImageSignatures::Verdict::kBad:
      return "bad";
    case ImageSignatures::Verdict::kCannotVerify:
      return "cannot verify";
    case ImageSignatures::Verdict::kNotSigned:
      break;
  }
  return "not signed";
}

std::string Span(std::uint32_t offset, std::uint32_t size_bytes) {
  return std::to_string(size_bytes) + " bytes at offset " + std::to_string(offset);
}

}  // namespace

std::string SignedImageProblem(package::SignedImageVerdict verdict, const package::SignedImage& image,
                               std::uint32_t file_size_bytes) {
  using V = package::SignedImageVerdict;
  const std::string table = "the certificate table (" + Span(image.table_offset, image.table_size) + ")";
  const std::uint64_t table_end = std::uint64_t{image.table_offset} + image.table_size;
  const std::string entry = "the certificate entry at offset " + std::to_string(image.bad_entry_offset);
  switch (verdict) {
    case V::kSigned:
    case V::kNotSigned:
      return "";
    case V::kNoPeHeader:
      return "not a PE image: no \"MZ\" header or no \"PE\\0\\0\" signature at e_lfanew";
    case V::kUnknownOptionalHeader:
      return "neither a PE32 nor a PE32+ image, or its optional header is cut short";
    case V::kSectionTableOutside:
      return "the section table reaches past the end of the file";
    case V::kHeadersTooShort:
      return "SizeOfHeaders (" + std::to_string(image.headers.size_of_headers) +
             ") ends before the section table";
    case V::kHeadersOutside:
      return "SizeOfHeaders (" + std::to_string(image.headers.size_of_headers) +
             ") reaches past the end of the file";
    case V::kSectionInHeaders:
      return "a section's raw data starts inside the headers, which end at offset " +
             std::to_string(image.headers.size_of_headers);
    case V::kSectionOutside:
      return "a section's raw data reaches past the end of the file";
    case V::kTableWrapsAround:
      return table + " ends past 4 GiB";
    case V::kTablePastEnd:
      return table + " reaches " + std::to_string(table_end - file_size_bytes) +
             " bytes past the end of the file";
    case V::kTableInHeaders:
      return table + " starts inside the headers, which end at offset " +
             std::to_string(image.headers.size_of_headers);
    case V::kTableOverlapsSections:
      return table + " overlaps the sections' raw data, which ends at offset " +
             std::to_string(image.sections_end);
    case V::kTableMisaligned:
      return table + " does not start at a multiple of 8 bytes";
    case V::kTableNotLast:
      return table + " is followed by " + std::to_string(file_size_bytes - table_end) +
             " bytes that no signature covers";
    case V::kCertificateLengthWrong:
      return entry + " gives a length (dwLength) below 8 or past the table's end";
    case V::kCertificateRevisionWrong:
      return entry + " has a wRevision other than 0x0200";
    case V::kCertificateTypeWrong:
      return entry + " is not a PKCS#7 SignedData (wCertificateType 2)";
  }
  return "the certificate table cannot be read";
}

bool Signed(package::SignedImageVerdict verdict, const package::SignedImage& image,
            package::ByteSpan file, ImageSignatures* result) {
  if (verdict == package::SignedImageVerdict::kSigned) return true;
  if (verdict == package::SignedImageVerdict::kNotSigned || image.table_size == 0) {
    result->verdict = ImageSignatures::Verdict::kNotSigned;
  } else {
    result->verdict = ImageSignatures::Verdict::kBad;
    result->table_problem = SignedImageProblem(verdict, image, file.size_bytes);
  }
  return false;
}

std::vector<std::string> ImageSignatures::Problems() const {
  std::vector<std::string> lines;
  if (!table_problem.empty()) lines.push_back(table_problem);
  for (const SignatureCheck& s : signatures) {
    for (const std::string& problem : s.problems) lines.push_back(Heading(s) + ": " + problem);
  }
  return lines;
}

std::vector<std::string> ImageSignatures::Notes() const {
  std::vector<std::string> lines;
  for (const SignatureCheck& s : signatures) {
    std::string note = Heading(s) + ": verified";
    if (!s.timestamp.empty()) note += ", timestamped " + s.timestamp;
    note += s.chain == SignatureCheck::Chain::kVerified
                ? ", its certificate chain verified to the --trust roots"
                : ", its certificate chain not checked (no --trust)";
    lines.push_back(note);
  }
  return lines;
}

json::Value ImageSignatures::Document() const {
  json::Value document = json::Value::Object();
  document.Set("verdict", VerdictName(verdict));
  json::Value& problems = document.Set("problems", json::Value::Array());
  for (const std::string& line : Problems()) problems.Push(line);
  json::Value& list = document.Set("signatures", json::Value::Array());
  for (const SignatureCheck& s : signatures) {
    json::Value& item = list.Push(json::Value::Object());
    item.Set("label", s.label);
    item.Set("digest_algorithm", s.digest_algorithm.empty() ? json::Value() : json::Value(s.digest_algorithm));
    item.Set("signer", s.signer.empty() ? json::Value() : json::Value(s.signer));
    item.Set("issuer", s.issuer.empty() ? json::Value() : json::Value(s.issuer));
    item.Set("timestamp", s.timestamp.empty() ? json::Value() : json::Value(s.timestamp));
    item.Set("chain", ChainName(s.chain));
    json::Value& own = item.Set("problems", json::Value::Array());
    for (const std::string& problem : s.problems) own.Push(problem);
  }
  return document;
}

}  // namespace kzsetup
