// The verification itself, with OpenSSL's PKCS#7, X.509 and timestamp
// code; kzsetup parses no signature and computes no digest of its own.
#include <openssl/asn1t.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <map>

#include "package/write/image_match.h"
#include "tools/kzsetup/authenticode.h"
#include "tools/kzsetup/input_files.h"
#include "tools/kzsetup/report.h"

// Authenticode's own ASN.1 types, as OpenSSL's templates describe them:
//   SpcIndirectDataContent ::= SEQUENCE {
//     data SpcAttributeTypeAndOptionalValue, messageDigest DigestInfo }
//   SpcAttributeTypeAndOptionalValue ::= SEQUENCE {
//     type OBJECT IDENTIFIER, value ANY OPTIONAL }
//   DigestInfo ::= SEQUENCE { digestAlgorithm AlgorithmIdentifier, digest OCTET STRING }
extern "C" {

typedef struct {
  ASN1_OBJECT* type;
  ASN1_TYPE* value;
} KZ_SPC_ATTRIBUTE;

typedef struct {
  X509_ALGOR* algorithm;
  ASN1_OCTET_STRING* digest;
} KZ_DIGEST_INFO;

typedef struct {
  KZ_SPC_ATTRIBUTE* data;
  KZ_DIGEST_INFO* message_digest;
} KZ_SPC_INDIRECT_DATA;

ASN1_SEQUENCE(KZ_SPC_ATTRIBUTE) = {
  ASN1_SIMPLE(KZ_SPC_ATTRIBUTE, type, ASN1_OBJECT),
  ASN1_OPT(KZ_SPC_ATTRIBUTE, value, ASN1_ANY)
} ASN1_SEQUENCE_END(KZ_SPC_ATTRIBUTE)

ASN1_SEQUENCE(KZ_DIGEST_INFO) = {
  ASN1_SIMPLE(KZ_DIGEST_INFO, algorithm, X509_ALGOR),
  ASN1_SIMPLE(KZ_DIGEST_INFO, digest, ASN1_OCTET_STRING)
} ASN1_SEQUENCE_END(KZ_DIGEST_INFO)

ASN1_SEQUENCE(KZ_SPC_INDIRECT_DATA) = {
  ASN1_SIMPLE(KZ_SPC_INDIRECT_DATA, data, KZ_SPC_ATTRIBUTE),
  ASN1_SIMPLE(KZ_SPC_INDIRECT_DATA, message_digest, KZ_DIGEST_INFO)
} ASN1_SEQUENCE_END(KZ_SPC_INDIRECT_DATA)

}  // extern "C"

namespace kzsetup {

namespace {

// The object identifiers Authenticode adds.
constexpr const char* kSpcIndirectData = "1.3.6.1.4.1.311.2.1.4";
constexpr const char* kSpcPeImageData = "1.3.6.1.4.1.311.2.1.15";
constexpr const char* kNestedSignature = "1.3.6.1.4.1.311.2.4.1";
constexpr const char* kRfc3161Timestamp = "1.3.6.1.4.1.311.3.3.1";

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

using OwnedBio = Owned<BIO, BIO_free_all>;
using OwnedPkcs7 = Owned<PKCS7, PKCS7_free>;
using OwnedStore = Owned<X509_STORE, X509_STORE_free>;
using OwnedStoreContext = Owned<X509_STORE_CTX, X509_STORE_CTX_free>;
using OwnedObject = Owned<ASN1_OBJECT, ASN1_OBJECT_free>;
using OwnedTstInfo = Owned<TS_TST_INFO, TS_TST_INFO_free>;
using OwnedSignerInfo = Owned<PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free>;
using OwnedDigestContext = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;

void FreeIndirectData(KZ_SPC_INDIRECT_DATA* p) {
  ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(p), ASN1_ITEM_rptr(KZ_SPC_INDIRECT_DATA));
}
using OwnedIndirectData = Owned<KZ_SPC_INDIRECT_DATA, FreeIndirectData>;

void FreeSigners(STACK_OF(X509)* p) { sk_X509_free(p); }
using OwnedSigners = Owned<STACK_OF(X509), FreeSigners>;

OwnedObject Oid(const char* text) { return OwnedObject(OBJ_txt2obj(text, 1)); }

bool IsOid(const ASN1_OBJECT* object, const char* text) {
  const OwnedObject wanted = Oid(text);
  return object != nullptr && wanted && OBJ_cmp(object, wanted.get()) == 0;
}

// OpenSSL's reason for the last failure, emptying its queue.
std::string OpenSslReason() {
  unsigned long last = 0;
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) last = e;
  if (last == 0) return "no reason given";
  const char* reason = ERR_reason_error_string(last);
  return reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(last));
}

std::string Hex(const unsigned char* bytes, std::size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

std::string NameText(const X509_NAME* name) {
  if (name == nullptr) return "";
  OwnedBio out(BIO_new(BIO_s_mem()));
  if (!out || X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253) < 0) return "";
  char* data = nullptr;
  const long length = BIO_get_mem_data(out.get(), &data);
  return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : "";
}

std::string DigestName(const EVP_MD* md) {
  std::string name = OBJ_nid2sn(EVP_MD_get_type(md));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
  return name;
}

bool Digest(const EVP_MD* md, const unsigned char* data, std::size_t length, std::vector<unsigned char>* out) {
  out->resize(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  if (EVP_Digest(data, length, out->data(), &size, md, nullptr) != 1) return false;
  out->resize(size);
  return true;
}

std::string TimeText(const ASN1_TIME* time) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return "at an unreadable time";
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

bool TimeOf(const ASN1_TIME* time, std::time_t* out) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return false;
  *out = timegm(&tm);
  return true;
}

// The single ASN1_TYPE values of an unauthenticated attribute of si.
std::vector<ASN1_TYPE*> UnauthenticatedValues(PKCS7_SIGNER_INFO* si, const char* oid) {
  std::vector<ASN1_TYPE*> values;
  const OwnedObject object = Oid(oid);
  STACK_OF(X509_ATTRIBUTE)* attributes = PKCS7_get_attributes(si);
  if (!object || attributes == nullptr) return values;
  for (int at = X509at_get_attr_by_OBJ(attributes, object.get(), -1); at >= 0;
       at = X509at_get_attr_by_OBJ(attributes, object.get(), at)) {
    X509_ATTRIBUTE* attribute = X509at_get_attr(attributes, at);
    for (int i = 0; i < X509_ATTRIBUTE_count(attribute); ++i) {
      values.push_back(X509_ATTRIBUTE_get0_type(attribute, i));
    }
  }
  return values;
}

// A SignedData held in an attribute value (a SEQUENCE).
OwnedPkcs7 Pkcs7In(const ASN1_TYPE* value) {
  if (value == nullptr || value->type != V_ASN1_SEQUENCE) return OwnedPkcs7();
  const unsigned char* p = value->value.sequence->data;
  return OwnedPkcs7(d2i_PKCS7(nullptr, &p, value->value.sequence->length));
}

}  // namespace

struct AuthenticodeVerifier::Roots {
  OwnedStore store;
};

namespace {

class ImageVerification {
 public:
  ImageVerification(package::ByteSpan file, const package::SignedImage& image, X509_STORE* roots,
                    const std::function<void(std::uint64_t)>& hashed_to)
      : file_(file), image_(image), roots_(roots), hashed_to_(hashed_to) {}

  // Verifies p7 as the next signature of out, then the signatures nested
  // in it, depth first. Signers nest one or two signatures; a file that
  // nests them deeper than kMaxDepth is refused rather than followed down
  // (each level is parsed on its own, so only this bounds the recursion).
  void VerifyTree(PKCS7* p7, const std::string& parent, int depth, ImageSignatures* out) {
    static constexpr int kMaxDepth = 16;
    const std::string name = "signature " + std::to_string(out->signatures.size() + 1);
    SignatureCheck check;
    check.label = parent.empty() ? name : name + " (nested in " + parent + ")";
    std::vector<OwnedPkcs7> nested;
    VerifyOne(p7, &check, &nested);
    if (!nested.empty() && depth == kMaxDepth) {
      check.problems.push_back("holds signatures nested more than " + std::to_string(kMaxDepth) +
                               " deep, which kzsetup does not follow");
      nested.clear();
    }
    out->signatures.push_back(std::move(check));
    for (OwnedPkcs7& inner : nested) VerifyTree(inner.get(), name, depth + 1, out);
  }

 private:
  // The image's digest with md, computed once per algorithm.
  const std::vector<unsigned char>* ImageDigest(const EVP_MD* md) {
    const int type = EVP_MD_get_type(md);
    auto found = digests_.find(type);
    if (found != digests_.end()) return &found->second;
    OwnedDigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), md, nullptr) != 1) return nullptr;
    constexpr std::uint32_t kPieceBytes = 4u << 20;
    for (const package::ByteRange& range : package::DigestRanges(file_, image_)) {
      for (std::uint32_t done = 0; done < range.size_bytes;) {
        const std::uint32_t piece = std::min(kPieceBytes, range.size_bytes - done);
        if (EVP_DigestUpdate(context.get(), file_.data + range.offset + done, piece) != 1) return nullptr;
        done += piece;
        if (hashed_to_) hashed_to_(std::uint64_t{range.offset} + done);
      }
    }
    std::vector<unsigned char> digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1) return nullptr;
    digest.resize(size);
    return &digests_.emplace(type, std::move(digest)).first->second;
  }

  void VerifyOne(PKCS7* p7, SignatureCheck* check, std::vector<OwnedPkcs7>* nested) {
    PKCS7_SIGNER_INFO* si = SoleSignerInfo(p7, check);
    if (si == nullptr) return;
    CollectNested(si, check, nested);
    OwnedSigners signers(PKCS7_get0_signers(p7, nullptr, 0));
    X509* signer = signers && sk_X509_num(signers.get()) == 1 ? sk_X509_value(signers.get(), 0) : nullptr;
    ERR_clear_error();
    if (signer != nullptr) {
      check->signer = NameText(X509_get_subject_name(signer));
      check->issuer = NameText(X509_get_issuer_name(signer));
    }
    // The signed content: an SpcIndirectDataContent for a PE image.
    const PKCS7* contents = p7->d.sign->contents;
    if (!IsOid(contents->type, kSpcIndirectData) || contents->d.other == nullptr ||
        contents->d.other->type != V_ASN1_SEQUENCE) {
      check->problems.push_back("does not sign an SpcIndirectDataContent");
      return;
    }
    const ASN1_STRING* sequence = contents->d.other->value.sequence;
    if (!CheckImageDigest(sequence, check)) return;
    CheckSignerSignature(p7, signer, sequence, check);
    ERR_clear_error();
    std::time_t timestamp_time = 0;
    const bool timestamped = Timestamp(p7, si, check, &timestamp_time);
    if (signer != nullptr && roots_ != nullptr) Chain(p7, signer, timestamped ? &timestamp_time : nullptr, check);
  }

  // The one signer's information of a SignedData, or null with the problem
  // told.
  static PKCS7_SIGNER_INFO* SoleSignerInfo(PKCS7* p7, SignatureCheck* check) {
    if (!PKCS7_type_is_signed(p7) || p7->d.sign == nullptr || p7->d.sign->contents == nullptr) {
      check->problems.push_back("not a PKCS#7 SignedData");
      return nullptr;
    }
    STACK_OF(PKCS7_SIGNER_INFO)* signer_infos = PKCS7_get_signer_info(p7);
    if (signer_infos == nullptr || sk_PKCS7_SIGNER_INFO_num(signer_infos) != 1) {
      check->problems.push_back(
          "has " + std::to_string(signer_infos == nullptr ? 0 : sk_PKCS7_SIGNER_INFO_num(signer_infos)) +
          " signers where Authenticode has one");
      return nullptr;
    }
    return sk_PKCS7_SIGNER_INFO_value(signer_infos, 0);
  }

  // The signatures nested in the signer's unauthenticated attributes.
  static void CollectNested(PKCS7_SIGNER_INFO* si, SignatureCheck* check,
                            std::vector<OwnedPkcs7>* nested) {
    for (ASN1_TYPE* value : UnauthenticatedValues(si, kNestedSignature)) {
      OwnedPkcs7 inner = Pkcs7In(value);
      if (inner) {
        nested->push_back(std::move(inner));
      } else {
        check->problems.push_back("holds a nested signature that is not a PKCS#7 SignedData");
      }
    }
  }

  // The digest that the SpcIndirectDataContent holds against the image's;
  // false when it cannot be compared (the content unreadable, an unknown
  // algorithm), which ends the signature's check.
  bool CheckImageDigest(const ASN1_STRING* sequence, SignatureCheck* check) {
    auto problem = [&](const std::string& text) { check->problems.push_back(text); };
    const unsigned char* p = sequence->data;
    OwnedIndirectData indirect(reinterpret_cast<KZ_SPC_INDIRECT_DATA*>(
        ASN1_item_d2i(nullptr, &p, sequence->length, ASN1_ITEM_rptr(KZ_SPC_INDIRECT_DATA))));
    if (!indirect) {
      problem("its SpcIndirectDataContent cannot be read: " + OpenSslReason());
      return false;
    }
    if (!IsOid(indirect->data->type, kSpcPeImageData)) problem("signs something else than a PE image");
    const EVP_MD* md = EVP_get_digestbyobj(indirect->message_digest->algorithm->algorithm);
    if (md == nullptr) {
      problem("names a digest algorithm kzsetup does not know");
      return false;
    }
    check->digest_algorithm = DigestName(md);
    const std::vector<unsigned char>* digest = ImageDigest(md);
    const ASN1_OCTET_STRING* signed_digest = indirect->message_digest->digest;
    if (digest == nullptr) {
      problem("the image's digest cannot be computed: " + OpenSslReason());
    } else if (static_cast<std::size_t>(signed_digest->length) != digest->size() ||
               std::memcmp(signed_digest->data, digest->data(), digest->size()) != 0) {
      problem("the image's " + check->digest_algorithm + " digest is " + Hex(digest->data(), digest->size()) +
              ", the signature holds " +
              Hex(signed_digest->data, static_cast<std::size_t>(signed_digest->length)) +
              ": the file was changed after it was signed");
    }
    return true;
  }

  // The signer: messageDigest over the content (the SEQUENCE's value,
  // without its tag and length), and the signature over the authenticated
  // attributes, with the certificate the signature carries.
  static void CheckSignerSignature(PKCS7* p7, X509* signer, const ASN1_STRING* sequence,
                                   SignatureCheck* check) {
    if (signer == nullptr) {
      check->problems.push_back("the signer's certificate is not in the signature");
      return;
    }
    const unsigned char* content = sequence->data;
    long content_length = 0;
    int tag = 0;
    int tag_class = 0;
    const int header = ASN1_get_object(&content, &content_length, &tag, &tag_class, sequence->length);
    OwnedStore no_roots(X509_STORE_new());
    OwnedBio bio(header & 0x80 ? nullptr : BIO_new_mem_buf(content, static_cast<int>(content_length)));
    if (!bio || !no_roots ||
        PKCS7_verify(p7, nullptr, no_roots.get(), bio.get(), nullptr, PKCS7_NOVERIFY | PKCS7_BINARY) != 1) {
      check->problems.push_back(SignerReason());
    }
  }

  // The first PKCS#7 error says what failed (PKCS7_verify adds a general
  // one behind it); another library's when there is none.
  static std::string SignerReason() {
    unsigned long last = 0;
    for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
      if (last == 0 || (ERR_GET_LIB(e) == ERR_LIB_PKCS7 && ERR_GET_LIB(last) != ERR_LIB_PKCS7)) last = e;
    }
    if (ERR_GET_LIB(last) == ERR_LIB_PKCS7) {
      switch (ERR_GET_REASON(last)) {
        case PKCS7_R_DIGEST_FAILURE:
          return "its messageDigest attribute does not match the signed content";
        case PKCS7_R_SIGNATURE_FAILURE:
          return "the signature over its authenticated attributes does not verify with the signer's key";
        case PKCS7_R_SIGNER_CERTIFICATE_NOT_FOUND:
          return "the signer's certificate is not in the signature";
        default:
          break;
      }
    }
    const char* reason = last == 0 ? nullptr : ERR_reason_error_string(last);
    return std::string("the signer's signature does not verify: ") + (reason != nullptr ? reason : "no reason given");
  }

  // The signer's chain to the roots, with the signature's certificates as
  // intermediates, at the timestamp's time or now.
  void Chain(PKCS7* p7, X509* signer, const std::time_t* at, SignatureCheck* check) {
    const std::string failed = ChainProblem(signer, p7->d.sign->cert, X509_PURPOSE_ANY, at);
    if (!failed.empty()) {
      check->chain = SignatureCheck::Chain::kFailed;
      check->problems.push_back("its certificate chain " + failed);
      return;
    }
    if ((X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) != 0 &&
        (X509_get_extended_key_usage(signer) & XKU_CODE_SIGN) == 0) {
      check->chain = SignatureCheck::Chain::kFailed;
      check->problems.push_back("the signer's certificate is not for code signing (its extended key usage)");
      return;
    }
    check->chain = SignatureCheck::Chain::kVerified;
  }

  // Why certificate's chain, with untrusted as intermediates, does not lead
  // to a root for purpose at the time at (now when null): "" when it does.
  std::string ChainProblem(X509* certificate, STACK_OF(X509)* untrusted, int purpose, const std::time_t* at) {
    OwnedStoreContext context(X509_STORE_CTX_new());
    if (!context || X509_STORE_CTX_init(context.get(), roots_, certificate, untrusted) != 1) {
      return "cannot be checked: " + OpenSslReason();
    }
    X509_STORE_CTX_set_purpose(context.get(), purpose);
    if (at != nullptr) X509_STORE_CTX_set_time(context.get(), 0, *at);
    if (X509_verify_cert(context.get()) != 1) {
      ERR_clear_error();
      return std::string("does not lead to a --trust root: ") +
             X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));
    }
    return "";
  }

  // A timestamp that verifies gives the time the signer's chain is verified
  // at only when the time stamping authority's own chain leads to a --trust
  // root (for time stamping, at that time): anyone can make a key that
  // stamps any time. Otherwise the timestamp says so and the chain is
  // verified now. True with *at when the time is to be used.
  bool TrustedTime(X509* tsa, STACK_OF(X509)* untrusted, const ASN1_TIME* time, SignatureCheck* check,
                   std::time_t* at) {
    if (roots_ == nullptr || !TimeOf(time, at)) return false;
    const std::string failed =
        tsa == nullptr ? "is not in the timestamp" : ChainProblem(tsa, untrusted, X509_PURPOSE_TIMESTAMP_SIGN, at);
    if (failed.empty()) return true;
    check->timestamp += " (not used: its certificate chain " + failed + ")";
    return false;
  }

  // Reports the timestamp, if any: true with *at when it verifies and its
  // time is to be used (TrustedTime).
  bool Timestamp(PKCS7* p7, PKCS7_SIGNER_INFO* si, SignatureCheck* check, std::time_t* at) {
    const ASN1_OCTET_STRING* signature = si->enc_digest;
    for (ASN1_TYPE* value : UnauthenticatedValues(si, kRfc3161Timestamp)) {
      OwnedPkcs7 token = Pkcs7In(value);
      TS_TST_INFO* info_raw = token ? PKCS7_to_TS_TST_INFO(token.get()) : nullptr;
      OwnedTstInfo info(info_raw);
      if (!info) {
        check->problems.push_back("its RFC 3161 timestamp cannot be read");
        ERR_clear_error();
        return false;
      }
      const ASN1_GENERALIZEDTIME* time = TS_TST_INFO_get_time(info.get());
      OwnedSigners signers(PKCS7_get0_signers(token.get(), nullptr, 0));
      X509* tsa = signers && sk_X509_num(signers.get()) == 1 ? sk_X509_value(signers.get(), 0) : nullptr;
      check->timestamp = TimeText(time) + " by " + (tsa ? NameText(X509_get_subject_name(tsa)) : "an unknown signer");
      TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(info.get());
      const EVP_MD* md = EVP_get_digestbyobj(TS_MSG_IMPRINT_get_algo(imprint)->algorithm);
      const ASN1_OCTET_STRING* imprinted = TS_MSG_IMPRINT_get_msg(imprint);
      std::vector<unsigned char> expected;
      if (md == nullptr || !Digest(md, signature->data, static_cast<std::size_t>(signature->length), &expected) ||
          static_cast<std::size_t>(imprinted->length) != expected.size() ||
          std::memcmp(imprinted->data, expected.data(), expected.size()) != 0) {
        check->problems.push_back("its timestamp is not of this signature (the imprint differs)");
        return false;
      }
      OwnedStore no_roots(X509_STORE_new());
      if (!no_roots || PKCS7_verify(token.get(), nullptr, no_roots.get(), nullptr, nullptr, PKCS7_NOVERIFY) != 1) {
        check->problems.push_back("its timestamp's signature does not verify: " + OpenSslReason());
        return false;
      }
      return TrustedTime(tsa, token->d.sign->cert, time, check, at);
    }
    for (ASN1_TYPE* value : UnauthenticatedValues(si, "1.2.840.113549.1.9.6")) {
      return Countersignature(p7, si, value, check, at);
    }
    return false;
  }

  // A PKCS #9 countersignature: a SignerInfo whose messageDigest is the
  // digest of the signature, signed by a certificate of p7's.
  bool Countersignature(PKCS7* p7, PKCS7_SIGNER_INFO* si, ASN1_TYPE* value, SignatureCheck* check,
                               std::time_t* at) {
    if (value->type != V_ASN1_SEQUENCE) {
      check->problems.push_back("its countersignature cannot be read");
      return false;
    }
    const unsigned char* p = value->value.sequence->data;
    OwnedSignerInfo counter(d2i_PKCS7_SIGNER_INFO(nullptr, &p, value->value.sequence->length));
    if (!counter) {
      check->problems.push_back("its countersignature cannot be read");
      ERR_clear_error();
      return false;
    }
    X509* tsa = X509_find_by_issuer_and_serial(p7->d.sign->cert, counter->issuer_and_serial->issuer,
                                               counter->issuer_and_serial->serial);
    ASN1_TYPE* signing_time = PKCS7_get_signed_attribute(counter.get(), NID_pkcs9_signingTime);
    // UTCTime until 2049, GeneralizedTime after.
    const ASN1_TIME* time = nullptr;
    if (signing_time != nullptr && signing_time->type == V_ASN1_UTCTIME) time = signing_time->value.utctime;
    if (signing_time != nullptr && signing_time->type == V_ASN1_GENERALIZEDTIME) {
      time = signing_time->value.generalizedtime;
    }
    check->timestamp = TimeText(time) + " by " + (tsa ? NameText(X509_get_subject_name(tsa)) : "an unknown signer");
    const EVP_MD* md = EVP_get_digestbyobj(counter->digest_alg->algorithm);
    ASN1_OCTET_STRING* message_digest = PKCS7_digest_from_attributes(counter->auth_attr);
    std::vector<unsigned char> expected;
    if (md == nullptr || message_digest == nullptr ||
        !Digest(md, si->enc_digest->data, static_cast<std::size_t>(si->enc_digest->length), &expected) ||
        static_cast<std::size_t>(message_digest->length) != expected.size() ||
        std::memcmp(message_digest->data, expected.data(), expected.size()) != 0) {
      check->problems.push_back("its countersignature is not of this signature (the digest differs)");
      return false;
    }
    // The countersignature's own signature, over its authenticated
    // attributes as a SET, with the countersigner's key.
    unsigned char* attributes = nullptr;
    const int attributes_length = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(counter->auth_attr), &attributes,
                                                ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
    OwnedDigestContext context(EVP_MD_CTX_new());
    const bool verified = tsa != nullptr && attributes_length > 0 && context &&
                          EVP_DigestVerifyInit(context.get(), nullptr, md, nullptr, X509_get0_pubkey(tsa)) == 1 &&
                          EVP_DigestVerify(context.get(), counter->enc_digest->data,
                                           static_cast<std::size_t>(counter->enc_digest->length), attributes,
                                           static_cast<std::size_t>(attributes_length)) == 1;
    OPENSSL_free(attributes);
    ERR_clear_error();
    if (!verified) {
      check->problems.push_back("its countersignature does not verify with the countersigner's key");
      return false;
    }
    return TrustedTime(tsa, p7->d.sign->cert, time, check, at);
  }

  package::ByteSpan file_;
  const package::SignedImage& image_;
  X509_STORE* roots_;
  const std::function<void(std::uint64_t)>& hashed_to_;
  std::map<int, std::vector<unsigned char>> digests_;
};

}  // namespace

AuthenticodeVerifier::AuthenticodeVerifier(const std::string& trust_path) : trust_path_(trust_path) {
  if (trust_path.empty()) return;
  const std::vector<std::uint8_t> pem =
      ReadInputFile(trust_path, OpenInputFile(trust_path, true, ""));
  if (pem.size() > 0x7FFFFFFF) Fail(trust_path, "is 2 GiB or larger: no file of root certificates");
  roots_ = std::make_unique<Roots>();
  roots_->store.reset(X509_STORE_new());
  OwnedBio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!roots_->store || !bio) Fail(trust_path, "cannot read the certificates: no memory");
  int count = 0;
  while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(roots_->store.get(), certificate);
    X509_free(certificate);
    ++count;
  }
  ERR_clear_error();
  if (count == 0) Fail(trust_path, "holds no PEM certificate (-----BEGIN CERTIFICATE-----)");
}

AuthenticodeVerifier::~AuthenticodeVerifier() = default;

bool AuthenticodeVerifier::Available() { return true; }

ImageSignatures AuthenticodeVerifier::Verify(package::ByteSpan file,
                                             const std::function<void(std::uint64_t)>& hashed_to) const {
  ImageSignatures result;
  package::SignedImage image;
  const package::SignedImageVerdict verdict = package::ReadSignedImage(file, &image);
  if (!Signed(verdict, image, file, &result)) return result;
  result.verdict = ImageSignatures::Verdict::kBad;
  ImageVerification verification(file, image, roots_ ? roots_->store.get() : nullptr, hashed_to);
  std::uint32_t cursor = 0;
  package::WinCertificate certificate;
  while (package::NextWinCertificate(file, image, &cursor, &certificate)) {
    const unsigned char* p = file.data + certificate.content_offset;
    OwnedPkcs7 p7(d2i_PKCS7(nullptr, &p, static_cast<long>(certificate.content_size)));
    if (!p7) {
      ERR_clear_error();
      result.table_problem = "the certificate entry at offset " + std::to_string(certificate.entry_offset) +
                             " holds no readable PKCS#7 SignedData";
      return result;
    }
    verification.VerifyTree(p7.get(), "", 1, &result);
  }
  bool good = !result.signatures.empty();
  for (const SignatureCheck& s : result.signatures) good = good && s.problems.empty();
  if (good) result.verdict = ImageSignatures::Verdict::kVerified;
  return result;
}

}  // namespace kzsetup
