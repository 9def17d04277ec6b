// The session's reading of reply bodies, which come from outside: the
// decoding of a body the caller asked for, and the text an error reply's
// body gives the caller and the log. Stateless; safe from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "sdk/session/kuv_error.h"

namespace kuv::sdk::session_internal {

// Decodes a reply body into *out. The reader's own messages quote the
// input, which may hold secrets: only the position of the fault is told. A
// body that nests deeper than the client walks is refused before it is
// decoded, as a failed request (the verb, url and status of request).
Error DecodeJson(std::string_view body, nlohmann::json* out, const KuvError& request);

// The text of an error reply's body: its JSON value in the text form with
// secrets masked, "<nil>" when the body is no JSON the client may walk.
std::string ErrorBodyText(std::string_view body);

}  // namespace kuv::sdk::session_internal
