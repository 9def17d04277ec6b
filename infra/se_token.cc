/*
 * Loads RSA keys from PEM text, and signs and verifies three-part tokens with them through
 * OpenSSL. Signing and verifying both work on the encoded text "header.claims", so the signature
 * covers the exact characters sent. VerifySeToken goes from form to algorithm to signature, and
 * reads the claims' values only after the signature holds; CheckSeClaimsTime then judges the times
 * against the caller's clock value. OpenSSL objects are held in smart pointers, so early error
 * returns release them.
 */
#include "infra/se_token.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <cmath>
#include <limits>

#include "absl/strings/str_cat.h"
#include "nlohmann/json.hpp"
#include "utils/base64.h"

namespace kuv::infra {
namespace {

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};

// Never prompt for a passphrase: an encrypted key simply fails to load.
int NoPassphrase(char*, int, int, void*) { return -1; }

// The BIO reads pem in place without copying it, so the text must outlive the BIO.
BioPtr MemBio(std::string_view pem) {
  return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// The base id of an RSA-PSS key differs from EVP_PKEY_RSA, so such a key is refused too.
absl::Status RequireRsa(const EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return absl::InvalidArgumentError("key is not an RSA key");
  return absl::OkStatus();
}

// Signing methods of other families that a token may name; they get their
// own log text.
constexpr std::array<std::string_view, 12> kOtherKnownMethods = {
    "HS256", "HS384", "HS512", "ES256", "ES384", "ES512", "PS256", "PS384", "PS512", "EdDSA", "RS384", "RS512"};

// A whole number of seconds from a JSON number; fractions are cut as a
// NumericDate allows.
std::optional<int64_t> Seconds(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(u);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    // Casting a double outside the int64_t range is undefined. The bound lies a little under 2^63
    // (about 9.223e18), so whatever passes both tests fits: 9.21e18 becomes the maximum, while
    // 1700000000.9 becomes 1700000000.
    if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  // Strings, booleans and null end here: "1700000000" in quotes is not taken as a number.
  return std::nullopt;
}

absl::Status Malformed(const char* what) { return absl::InvalidArgumentError(absl::StrCat("token is malformed: ", what)); }

}  // namespace

// Defined here because the header only forward-declares EVP_PKEY, which spares its users the
// OpenSSL headers.
void EvpPkeyDeleter::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

absl::StatusOr<EvpPkeyPtr> ParseRsaPrivateKeyPem(std::string_view pem) {
  BioPtr bio = MemBio(pem);
  if (!bio) return absl::InternalError("out of memory");
  EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
  if (!key) return absl::InvalidArgumentError("no PEM private key in PKCS #1 or PKCS #8 form");
  if (auto s = RequireRsa(key.get()); !s.ok()) return s;
  return key;
}

absl::StatusOr<EvpPkeyPtr> ParseRsaPublicKeyPem(std::string_view pem) {
  BioPtr bio = MemBio(pem);
  if (!bio) return absl::InternalError("out of memory");
  EvpPkeyPtr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, NoPassphrase, nullptr));
  if (!key) {
    // The failed read has consumed the first BIO, so the search for a certificate needs a new one
    // that starts at the beginning of the text.
    bio = MemBio(pem);
    std::unique_ptr<X509, X509Deleter> cert(PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr));
    // X509_get_pubkey gives a reference of its own, so the key stays valid after cert is freed.
    if (cert) key.reset(X509_get_pubkey(cert.get()));
  }
  if (!key) return absl::InvalidArgumentError("no PEM public key or certificate");
  if (auto s = RequireRsa(key.get()); !s.ok()) return s;
  return key;
}

absl::StatusOr<std::string> SignSeToken(EVP_PKEY& key, std::string_view se_uuid, int64_t exp) {
  std::string header;
  std::string claims;
  try {
    // nlohmann::json objects keep their members sorted by name.
    header = nlohmann::json{{"alg", "RS256"}, {"typ", "JWT"}}.dump();
    // dump() throws when se_uuid is not valid UTF-8; the catch turns that into a status, so no
    // JSON exception leaves the function.
    claims = nlohmann::json{{"exp", exp}, {"seUuid", std::string(se_uuid)}}.dump();
  } catch (const nlohmann::json::exception& e) {
    return absl::InvalidArgumentError(absl::StrCat("claims cannot be written: ", e.what()));
  }
  const std::string input = absl::StrCat(Base64UrlEncode(header), ".", Base64UrlEncode(claims));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  size_t len = 0;
  // With a null output buffer EVP_DigestSign only reports the room a signature needs, 256 bytes
  // for a 2048-bit key; nothing is signed yet.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, &key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1) {
    return absl::InternalError("RSA signing failed");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return absl::InternalError("RSA signing failed");
  }
  // The second call sets len to the bytes really written, which may be fewer than the room
  // reported; left-over zero bytes would be encoded into the token.
  sig.resize(len);
  return absl::StrCat(input, ".", Base64UrlEncode(sig));
}

// There is no leeway, and the limits themselves are accepted: with exp 100 a token passes at now
// 100 and fails at 101, and with nbf 100 it fails at 99 and passes at 100.
absl::Status CheckSeClaimsTime(const SeClaims& claims, int64_t now) {
  if (now > claims.exp) return absl::UnauthenticatedError("token is expired");
  if (claims.iat && now < *claims.iat) return absl::UnauthenticatedError("token used before issued");
  if (claims.nbf && now < *claims.nbf) return absl::UnauthenticatedError("token is not valid yet");
  return absl::OkStatus();
}

absl::StatusOr<SeClaims> VerifySeToken(EVP_PKEY& key, std::string_view token, int64_t now) {
  std::vector<std::string_view> parts;
  // Empty parts are kept, so the count of three is exact: "a.b" gives two parts, "a..c" three with
  // an empty middle, "a.b.c." four, and an empty token one.
  for (size_t start = 0;;) {
    const size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return Malformed("not three parts");
  auto header_text = Base64UrlDecode(parts[0]);
  auto claims_text = Base64UrlDecode(parts[1]);
  auto sig = Base64UrlDecode(parts[2]);
  if (!header_text.ok() || !claims_text.ok() || !sig.ok()) return Malformed("a part is not base64url");
  // With exceptions turned off, a text that does not parse yields a discarded value, which is not
  // an object and so fails the test below.
  const nlohmann::json header = nlohmann::json::parse(*header_text, nullptr, false);
  const nlohmann::json claims = nlohmann::json::parse(*claims_text, nullptr, false);
  if (!header.is_object() || !claims.is_object()) return Malformed("header or claims not a JSON object");

  auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string()) return absl::InvalidArgumentError("signing method (alg) is unavailable");
  const std::string method = alg->get<std::string>();
  // The method is fixed here and never chosen by the token. The list of known names affects the
  // error text only, and a name outside it is not repeated in the message.
  if (method != "RS256") {
    for (std::string_view known : kOtherKnownMethods) {
      if (method == known) return absl::InvalidArgumentError(absl::StrCat("unexpected signing method: ", method));
    }
    return absl::InvalidArgumentError("signing method (alg) is unavailable");
  }

  // Takes the signed text straight from the token instead of encoding the parts again: parts of 36
  // and 40 characters give the first 77, the dot between them included.
  const std::string_view input = token.substr(0, parts[0].size() + 1 + parts[1].size());
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, &key) != 1) {
    return absl::InternalError("RSA verification could not start");
  }
  // Only 1 means a match; OpenSSL may return 0 or a negative value for failure, so a plain truth
  // test would let an error count as success.
  if (EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return absl::InvalidArgumentError("token signature is invalid");
  }

  SeClaims out;
  auto exp = claims.find("exp");
  if (exp == claims.end()) return absl::InvalidArgumentError("token has no exp claim");
  std::optional<int64_t> exp_s = Seconds(*exp);
  if (!exp_s) return absl::InvalidArgumentError("token exp claim is not a number");
  out.exp = *exp_s;
  // An absent claim leaves its slot empty, and the time check skips it. One that is present but
  // not a number fails the token and is not treated as absent.
  for (auto [name, slot] : {std::pair{"iat", &out.iat}, std::pair{"nbf", &out.nbf}}) {
    auto it = claims.find(name);
    if (it == claims.end()) continue;
    *slot = Seconds(*it);
    if (!*slot) return absl::InvalidArgumentError(absl::StrCat("token ", name, " claim is not a number"));
  }
  // Runs before seUuid is looked at, so an expired token that also lacks a uuid is reported as
  // expired, with Unauthenticated.
  if (auto s = CheckSeClaimsTime(out, now); !s.ok()) return s;
  auto uuid = claims.find("seUuid");
  if (uuid == claims.end() || !uuid->is_string()) return absl::InvalidArgumentError("token has no string seUuid claim");
  out.se_uuid = uuid->get<std::string>();
  return out;
}

}  // namespace kuv::infra
