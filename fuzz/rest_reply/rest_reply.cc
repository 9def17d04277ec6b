// A reply of the REST API as the client reads it: the input's lines are
// taken as the reply's header lines (status line, cookies, location), and
// the whole input as a body, decoded as a collection reply (its count and
// its result list, parsed and as raw text), as the login reply and as the
// system user's token reply. The raw text of a result list must parse to
// the list the body's parse gave.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/common.h"
#include "sdk/session/kuv_error.h"
#include "sdk/session/reply_body.h"
#include "utils/system_user_token.h"

namespace si = kuv::sdk::session_internal;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kuv::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kuv::fuzz::AsText(data, size);

  si::ReplyHeaders headers;
  for (std::string_view rest = text; !rest.empty();) {
    const auto [line, after] = kuv::fuzz::SplitFirstLine(rest);
    (void)si::TakeHeaderLine(line, &headers);
    if (line.size() == rest.size()) break;
    rest = after;
  }

  const kuv::sdk::KuvError request{std::nullopt, "GET", "https://localhost/api/pool", 200, std::nullopt};
  int64_t count = 0;
  std::optional<nlohmann::json> results;
  std::string raw;
  if (si::DecodeCollection(text, request, &count, &results, &raw).ok() && results.has_value()) {
    const nlohmann::json again = nlohmann::json::parse(raw, nullptr, /*allow_exceptions=*/false);
    if (again.is_discarded() || again != *results) __builtin_trap();
  }

  nlohmann::json login;
  (void)si::DecodeJson(text, &login, request);
  (void)kuv::utils::TokenFromReply(text);
  return 0;
}
