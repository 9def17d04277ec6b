/*
 * Decides whether a call may proceed, from the token in its metadata. Check calls Authorize, which
 * picks out the token and gets its claims from Claims; that answers from the cache or verifies the
 * signature and hands the result to Remember. The token map and the expiry index describe the same
 * set of tokens and change together under one mutex, which is not held while a signature is
 * verified. A refusal's reason goes to the log, while the status from Check carries only a general
 * text.
 */
#include "infra/se_token_guard.h"

#include <glog/logging.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include <chrono>

#include "absl/strings/ascii.h"
#include "absl/strings/str_replace.h"
#include "infra/logging.h"
#include "infra/paths.h"
#include "utils/file.h"

namespace kuv::infra {
namespace {

// Substituted text is not scanned again, so a "%v" inside value stays as it is.
std::string Fill(const char* format, const std::string& value) {
  return absl::StrReplaceAll(format, {{"%v", value}});
}

}  // namespace

// Returns the first exact match in list order. Authorize puts the verified uuid at the front, so
// First("seuuid") gives that one even when the caller sent a "seuuid" of its own. A missing key
// and an empty value look the same.
std::string SeCaller::First(std::string_view key) const {
  for (const auto& [k, v] : metadata) {
    if (k == key) return v;
  }
  return "";
}

SeTokenGuard::SeTokenGuard(EvpPkeyPtr verify_key, Options options)
    : key_(std::move(verify_key)), options_(std::move(options)) {}

absl::StatusOr<std::unique_ptr<SeTokenGuard>> SeTokenGuard::FromFile(const std::string& path, Options options) {
  absl::StatusOr<std::string> pem = utils::ReadFile(path);
  // Keeps the code of the read error, whereas a key that does not parse is reported as an invalid
  // argument.
  if (!pem.ok()) return absl::Status(pem.status().code(), Fill(kReadPublicKeyFailed, std::string(pem.status().message())));
  auto key = ParseRsaPublicKeyPem(*pem);
  if (!key.ok()) return absl::InvalidArgumentError(Fill(kParsePublicKeyFailed, std::string(key.status().message())));
  return std::make_unique<SeTokenGuard>(std::move(*key), std::move(options));
}

int64_t SeTokenGuard::Now() const {
  if (options_.clock) return options_.clock();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

size_t SeTokenGuard::CachedTokensForTest() {
  std::lock_guard lock(mu_);
  return cache_.size();
}

void SeTokenGuard::Forget(Cache::iterator it) {
  // The index entry goes first, because the iterator to it is stored in the cache entry that the
  // next line destroys.
  by_exp_.erase(it->second.by_exp);
  cache_.erase(it);
}

void SeTokenGuard::ForgetExpired(int64_t now) {
  // A token has expired when now is past its "exp".
  while (!by_exp_.empty() && by_exp_.begin()->first < now) {
    Forget(cache_.find(*by_exp_.begin()->second));
  }
}

void SeTokenGuard::Remember(const std::string& token, const SeClaims& claims, int64_t now) {
  // A limit of 0 turns the cache off, and every call then verifies its token in full.
  if (options_.max_cached_tokens == 0) return;
  std::lock_guard lock(mu_);
  // Expired tokens go first, so that a live one is pushed out only when the cache is still full
  // without them.
  ForgetExpired(now);
  if (auto it = cache_.find(token); it != cache_.end()) {
    Forget(it);  // verified twice at once: the later claims replace the earlier
  } else if (cache_.size() >= options_.max_cached_tokens) {
    // Full of live tokens: forget the one that expires first; it is
    // verified again if it comes back.
    Forget(cache_.find(*by_exp_.begin()->second));
  }
  // Insertion comes in two steps because the index needs the address of the key as stored in the
  // map, which exists only once the entry does. The token cannot be present here, as an earlier
  // entry was forgotten above.
  auto [it, inserted] = cache_.try_emplace(token, Entry{claims, {}});
  it->second.by_exp = by_exp_.emplace(claims.exp, &it->first).first;
}

absl::StatusOr<SeClaims> SeTokenGuard::Claims(const std::string& token) {
  const int64_t now = Now();
  {
    std::unique_lock lock(mu_);
    auto it = cache_.find(token);
    if (it != cache_.end()) {
      absl::Status s = CheckSeClaimsTime(it->second.claims, now);
      if (s.ok()) {
        // Copied under the lock, since another thread may forget the entry once the lock is
        // released.
        SeClaims claims = it->second.claims;
        ForgetExpired(now);  // never this one: it has not expired
        return claims;
      }
      // A cached token that fails the time check is dropped and refused without another signature
      // check.
      Forget(it);
      lock.unlock();
      LOG(INFO) << s.message();
      return s;
    }
  }
  LOG(INFO) << kVerifyingToken;
  signature_checks_.fetch_add(1);
  // Runs without the lock, so two calls with the same new token may both verify it; Remember then
  // keeps a single entry. Failures are not remembered, so a bad token is verified again each time.
  absl::StatusOr<SeClaims> claims = VerifySeToken(*key_, token, now);
  if (!claims.ok()) {
    LOG(ERROR) << claims.status().message();
    return claims.status();
  }
  Remember(token, *claims, now);
  return claims;
}

absl::StatusOr<SeCaller> SeTokenGuard::Authorize(std::vector<std::pair<std::string, std::string>> metadata) {
  const std::string* token = nullptr;
  for (const auto& [k, v] : metadata) {
    if (k == kTokenMetadataKey) {
      // Points into metadata, so the token must be used before the pairs are moved out below.
      token = &v;
      break;
    }
  }
  // Stripping serves this test only; Claims receives the token exactly as sent.
  if (token == nullptr || absl::StripAsciiWhitespace(*token).empty()) {
    LOG(ERROR) << kNoGrpcToken;
    return absl::UnauthenticatedError(kNoGrpcToken);
  }
  absl::StatusOr<SeClaims> claims = Claims(*token);
  if (!claims.ok()) return claims.status();
  SeCaller caller;
  caller.se_uuid = claims->se_uuid;
  caller.metadata.reserve(metadata.size() + 1);
  caller.metadata.emplace_back(kSeUuidMetadataKey, caller.se_uuid);
  for (auto& pair : metadata) caller.metadata.push_back(std::move(pair));
  return caller;
}

std::vector<std::pair<std::string, std::string>> MetadataOf(const grpc::ServerContextBase& ctx) {
  std::vector<std::pair<std::string, std::string>> metadata;
  // Equal keys keep their wire order in the multimap.
  for (const auto& [k, v] : ctx.client_metadata()) {
    // The context hands out views that need not end in a null byte, so the text is copied by its
    // length.
    metadata.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  return metadata;
}

absl::StatusOr<SeCaller> SeTokenGuard::Authorize(const grpc::ServerContextBase& ctx) {
  return Authorize(MetadataOf(ctx));
}

grpc::Status SeTokenGuard::Check(const grpc::ServerContextBase& ctx, SeCaller* caller) {
  return Check(MetadataOf(ctx), caller);
}

grpc::Status SeTokenGuard::Check(std::vector<std::pair<std::string, std::string>> metadata, SeCaller* caller) {
  absl::StatusOr<SeCaller> c = Authorize(std::move(metadata));
  if (!c.ok()) {
    LOG(ERROR) << kFailedToAuthenticatePrefix << c.status().message();
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, kFailedToAuthenticate);
  }
  // A null caller is accepted when only the verdict matters. On refusal *caller is left untouched.
  if (caller != nullptr) *caller = std::move(*c);
  return grpc::Status::OK;
}

SeTokenGuard& GetSeGrpcInterceptor() {
  // The language runs this initializer once even when several threads arrive together. The guard
  // is never deleted, so the reference stays valid until the process ends.
  static SeTokenGuard* guard = [] {
    LOG(INFO) << kInitializingInterceptors;
    auto g = SeTokenGuard::FromFile(SystemPath(kGrpcAuthPublicKeyPath), {});
    if (!g.ok()) Fatal(std::string(g.status().message()));
    LOG(INFO) << kInitializedInterceptors;
    return g->release();
  }();
  return *guard;
}

}  // namespace kuv::infra
