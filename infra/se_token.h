// SE tokens: compact JSON Web Tokens signed RS256 that carry a service
// engine's uuid ("seUuid") and an expiry ("exp", seconds since the epoch).
// The token server issues them; the token guard verifies them. RSA keys come
// from PEM text. Stateless functions; a loaded key may be shared by any
// number of threads (it is only read).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "utils/base64.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace kuv::infra {

struct EvpPkeyDeleter {
  void operator()(EVP_PKEY* k) const;
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;

// The first PEM private key of pem, in PKCS #1 or PKCS #8 form; an
// encrypted key is refused (no passphrase is ever asked for), and so is a
// key of another algorithm than RSA. Errors never quote the key.
absl::StatusOr<EvpPkeyPtr> ParseRsaPrivateKeyPem(std::string_view pem);
// The first PEM public key (PKIX form) of pem or, failing that, the key of
// its first X.509 certificate; it must be an RSA key.
absl::StatusOr<EvpPkeyPtr> ParseRsaPublicKeyPem(std::string_view pem);

// The claims of a verified token.
struct SeClaims {
  std::string se_uuid;
  int64_t exp = 0;
  std::optional<int64_t> iat;
  std::optional<int64_t> nbf;
};

// Base64url without padding; the decoder is strict, so a token has exactly
// one accepted text (utils/base64.h).
using utils::Base64UrlDecode;
using utils::Base64UrlEncode;

// A token for se_uuid that expires at exp: header {"alg":"RS256","typ":"JWT"},
// claims {"exp":exp,"seUuid":se_uuid}, members in name order, no white space.
// REQUIRES: se_uuid is valid UTF-8 (a JSON string).
absl::StatusOr<std::string> SignSeToken(EVP_PKEY& key, std::string_view se_uuid, int64_t exp);

// Checks form, algorithm (RS256 only: "none", HMAC and every other method
// are refused), signature with key, and the time claims at now (seconds
// since the epoch). A token without "exp", or without a string "seUuid", is
// refused. Every failure is InvalidArgument (Unauthenticated for the time
// checks); no error text quotes the token.
absl::StatusOr<SeClaims> VerifySeToken(EVP_PKEY& key, std::string_view token, int64_t now);

// The time claims at now: "exp" not passed, "iat" and "nbf" (when present)
// reached.
absl::Status CheckSeClaimsTime(const SeClaims& claims, int64_t now);

}  // namespace kuv::infra
