// A token as the SE-facing services' guard takes it from a call's metadata,
// parsed and verified with a key made when the target starts, at a fixed
// clock. An input with a newline is read as a header JSON text and a claims
// JSON text: they are encoded and signed with the key, so that the claims
// reach the checks that follow a good signature. Tokens are guarded by
// their text, so the seeds in that form do not depend on the key.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "absl/strings/str_cat.h"
#include "fuzz/common.h"
#include "infra/se_token.h"
#include "infra/se_token_guard.h"
#include "utils/base64.h"

namespace {

// 2026-01-01T00:00:00Z: tokens in the seeds expire after it.
constexpr int64_t kNow = 1767225600;

EVP_PKEY* key = nullptr;
kuv::infra::SeTokenGuard* guard = nullptr;

std::string Signed(std::string_view header, std::string_view claims) {
  const std::string input =
      absl::StrCat(kuv::utils::Base64UrlEncode(header), ".", kuv::utils::Base64UrlEncode(claims));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1) {
    return input;
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return input;
  }
  sig.resize(len);
  return absl::StrCat(input, ".", kuv::utils::Base64UrlEncode(sig));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kuv::fuzz::QuietLogs();
  key = EVP_RSA_gen(2048);
  if (key == nullptr) __builtin_trap();
  EVP_PKEY_up_ref(key);  // one reference for signing, one for the guard
  kuv::infra::SeTokenGuard::Options options;
  options.clock = [] { return kNow; };
  options.max_cached_tokens = 64;  // small, so that eviction runs too
  guard = new kuv::infra::SeTokenGuard(kuv::infra::EvpPkeyPtr(key), options);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kuv::fuzz::AsText(data, size);
  std::string token(text);
  if (const size_t nl = text.find('\n'); nl != std::string_view::npos) {
    token = Signed(text.substr(0, nl), text.substr(nl + 1));
  }
  (void)guard->Authorize({{"seuuid", "se-1"}, {"grpctoken", token}});
  return 0;
}
