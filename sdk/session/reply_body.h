// The session's reading of reply bodies, which come from outside: the
// decoding of a body the caller asked for, and the text an error reply's
// body gives the caller and the log. Stateless; safe from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// A collection reply's body (status of the reply that brought it, for the
// error): its "count" (0 without one), its "results" list, parsed (none
// without such a member) and, when raw_results is given, as its text stands
// in the body. Both names match whatever their letter case; of several such
// members the last counts. A null body reads as an empty object.
Error DecodeCollection(std::string_view body, const KuvError& request, int64_t* count,
                       std::optional<nlohmann::json>* results, std::string* raw_results);

// The name and value of a "Set-Cookie" header's value ("name=value; Path=/"
// gives name and value; attributes are ignored, a quoted value loses its
// quotes); none without a name.
std::optional<std::pair<std::string, std::string>> ParseSetCookie(std::string_view header);

// What the session keeps of one reply's header lines, fed one line at a
// time as the transfer brings them: a status line starts a new reply (an
// earlier one was an interim reply).
struct ReplyHeaders {
  int status = 0;
  std::string status_text;  // "404 Not Found"
  bool headers_done = false;
  bool has_location = false;
  std::vector<std::pair<std::string, std::string>> cookies;  // name, value, in order
};
// Takes one header line (its line end included or not) into *headers; true
// when the line began a new reply, which clears what the earlier one left.
bool TakeHeaderLine(std::string_view line, ReplyHeaders* headers);

}  // namespace kuv::sdk::session_internal
