// Two looks into JSON text that the JSON reader does not give: where a text
// stops being valid JSON, and the raw text of each member of an object.
// Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kuv::sdk::session_internal {

// The byte offset at which the JSON reader gave up on text: the start or end
// of the first token it could not take (text.size() when the text ends too
// early, and when it is valid).
size_t JsonErrorOffset(std::string_view text);

struct JsonMember {
  std::string name;      // decoded
  std::string_view raw;  // the value's text, as it stands in the input
};

// The members of the object that text holds, in the order of the text.
// REQUIRES: text is valid JSON. False when it is not an object.
bool ScanObjectMembers(std::string_view text, std::vector<JsonMember>* members);

}  // namespace kuv::sdk::session_internal
