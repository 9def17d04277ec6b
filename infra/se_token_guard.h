// SeTokenGuard: the token check of the gRPC services that service engines
// call with a token from the token server. Every guarded handler calls
// Check() first and returns its status when it is not OK; a handler that
// runs therefore knows the caller's SE uuid.
//
// The token is the first "grpctoken" value of the call's metadata. A token
// is verified once (RS256 signature, time claims) and then remembered in a
// bounded cache of verified tokens, so later calls with the same token cost
// a lookup and a time check. The cache keeps its entries ordered by expiry
// as well: a token is forgotten once it has expired, and a full cache makes
// room by forgetting the token that expires first, each in logarithmic
// time, so a full cache costs a call no more than an empty one.
//
// Thread-safe: one guard serves every call of the process; the key is only
// read, the cache has its own lock, and no lock is held while a handler runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "infra/se_token.h"

namespace grpc {
class ServerContext;
class ServerContextBase;
class Status;
}  // namespace grpc

namespace kuv::infra {

// Texts of the guard.
inline constexpr char kInitializingInterceptors[] = "Initializing se gRPC interceptors";
inline constexpr char kInitializedInterceptors[] = "Successfully initialized se gRPC interceptors";
inline constexpr char kReadPublicKeyFailed[] = "failed to read public key: %v";
inline constexpr char kParsePublicKeyFailed[] = "failed to parse public key: %v";
inline constexpr char kFailedToAuthenticate[] = "failed to authenticate";
inline constexpr char kFailedToAuthenticatePrefix[] = "failed to authenticate: ";
inline constexpr char kNoGrpcToken[] = "error no grpctoken provided";
inline constexpr char kVerifyingToken[] = "Verifying token..";
inline constexpr char kTokenMetadataKey[] = "grpctoken";
inline constexpr char kSeUuidMetadataKey[] = "seuuid";
inline constexpr char kGrpcAuthPublicKeyPath[] = "/var/lib/kuv/ca/grpcauth/grpc_auth_pub.pem";

// Who called: the uuid of the verified token, and the call's metadata as the
// handler should see it: ("seuuid", uuid) first, then the caller's own pairs
// in their order (a "seuuid" the caller sent itself comes after ours).
struct SeCaller {
  std::string se_uuid;
  std::vector<std::pair<std::string, std::string>> metadata;
  // The first value of key in metadata, or "".
  std::string First(std::string_view key) const;
};

// A call's metadata pairs in wire order.
std::vector<std::pair<std::string, std::string>> MetadataOf(const grpc::ServerContextBase& ctx);

class SeTokenGuard {
 public:
  struct Options {
    // Seconds since the epoch; the system clock when empty.
    std::function<int64_t()> clock;
    size_t max_cached_tokens = 65536;
  };

  SeTokenGuard(EvpPkeyPtr verify_key, Options options);
  explicit SeTokenGuard(EvpPkeyPtr verify_key) : SeTokenGuard(std::move(verify_key), Options{}) {}

  // Reads the public key file at path (taken as given).
  static absl::StatusOr<std::unique_ptr<SeTokenGuard>> FromFile(const std::string& path, Options options);

  // The caller of a guarded call, or the reason for refusing it (logged
  // here; never quoting the token).
  absl::StatusOr<SeCaller> Authorize(const grpc::ServerContextBase& ctx);
  // The same for a call's metadata pairs in wire order (tests, stand-ins).
  absl::StatusOr<SeCaller> Authorize(std::vector<std::pair<std::string, std::string>> metadata);

  // For the top of a guarded handler: OK with *caller set, or code 16
  // "failed to authenticate" after logging the reason.
  grpc::Status Check(const grpc::ServerContextBase& ctx, SeCaller* caller);
  grpc::Status Check(std::vector<std::pair<std::string, std::string>> metadata, SeCaller* caller);

  // How many signatures were verified, and how many tokens are cached.
  int64_t SignatureChecksForTest() const { return signature_checks_.load(); }
  size_t CachedTokensForTest();

 private:
  int64_t Now() const;
  // (exp, the token text as held by its cache entry): the cache in the
  // order of expiry. Ties are kept apart by the text's address.
  using ExpiryIndex = std::set<std::pair<int64_t, const std::string*>>;
  struct Entry {
    SeClaims claims;
    ExpiryIndex::iterator by_exp;
  };
  using Cache = std::unordered_map<std::string, Entry>;

  absl::StatusOr<SeClaims> Claims(const std::string& token);
  void Remember(const std::string& token, const SeClaims& claims, int64_t now);
  void Forget(Cache::iterator it) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Forgets every token that has expired at now.
  void ForgetExpired(int64_t now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  // Constant after construction.
  const EvpPkeyPtr key_;
  const Options options_;

  std::mutex mu_;
  // The keys of cache_ stay in place while their entries live (node-based
  // map), so by_exp_ may point at them.
  Cache cache_ ABSL_GUARDED_BY(mu_);
  ExpiryIndex by_exp_ ABSL_GUARDED_BY(mu_);
  std::atomic<int64_t> signature_checks_{0};
};

// The process's guard, made once from the public key file under the root
// prefix. The first call logs the start-up lines; when the key cannot be
// read or parsed the process ends with "failed to read public key: %v" or
// "failed to parse public key: %v".
SeTokenGuard& GetSeGrpcInterceptor();

}  // namespace kuv::infra
