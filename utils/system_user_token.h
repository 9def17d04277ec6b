// The system user's access token, asked of the local REST API. Stateless;
// builds its own HTTPS client on every call; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kuv::utils {

struct SystemUserTokenOptions {
  std::string url = "https://localhost:8443/api/system-user-token";
  // Authority certificates (PEM file) the server's certificate must chain
  // to; empty means the system's trust store.
  std::string ca_file;
  // A stuck server must not hold the caller forever.
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds total_timeout{60'000};
};

// POSTs an empty JSON request to the token URL and returns the "token" member
// of the JSON object it answers with status 200. Every failure is one
// info-level log line "ERROR: Failed to get token: ..." and the empty text.
// The token is never logged.
std::string GetSystemuserAuthToken(const SystemUserTokenOptions& options = {});

// The "token" member of a status-200 token reply's body; a body that gives
// none is logged as GetSystemuserAuthToken logs it and gives "".
std::string TokenFromReply(std::string_view body);

}  // namespace kuv::utils
