// The system user's access token, asked of the local REST API. Stateless
// but for an optional failure log; builds its own HTTPS client on every
// call; safe from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kuv::utils {

// What a caller that asks again and again (every poll cycle) was told of
// its failures: the same failure again is told once a minute, the calls
// between at verbose level only. Thread-safe.
class TokenFailureLog {
 public:
  explicit TokenFailureLog(std::chrono::steady_clock::duration repeat = std::chrono::minutes(1)) : repeat_(repeat) {}
  // Whether a failure of `kind` is to be told now (and noted as told): the
  // same kind is told again only after the repeat interval.
  bool ShouldTell(std::string_view kind);
  // A token was had: the next failure is told whatever it is.
  void Clear();

 private:
  const std::chrono::steady_clock::duration repeat_;
  std::mutex mu_;
  std::string last_;  // under mu_
  std::chrono::steady_clock::time_point told_;  // under mu_
};

struct SystemUserTokenOptions {
  std::string url = "https://localhost:8443/api/system-user-token";
  // Authority certificates (PEM file) the server's certificate must chain
  // to; empty means the system's trust store.
  std::string ca_file;
  // A stuck server must not hold the caller forever.
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds total_timeout{60'000};
  // Null: every failure is logged.
  std::shared_ptr<TokenFailureLog> failures;
};

// POSTs an empty JSON request to the token URL and returns the "token" member
// of the JSON object it answers with status 200. Every failure is one log
// line "ERROR: Failed to get token: ..." (at error level, as it says; with a
// failure log, a repeat is verbose) and the empty text. The token is never
// logged.
std::string GetSystemuserAuthToken(const SystemUserTokenOptions& options = {});

// The "token" member of a status-200 token reply's body; a body that gives
// none is logged as GetSystemuserAuthToken logs it and gives "".
std::string TokenFromReply(std::string_view body);

}  // namespace kuv::utils
