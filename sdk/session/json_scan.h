// Looks into JSON text that the JSON reader does not give: how deep its
// values nest, where a text stops being valid JSON, and the raw text of each
// member of an object. Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kuv::sdk::session_internal {

// How deep the JSON that the client reads from outside may nest (objects and
// lists inside each other). Every walk over a decoded value (copies, the
// text form, masking, the object reader) recurses once per level, so
// nothing deeper is decoded: objects of the REST API nest a few tens of
// levels at most.
inline constexpr size_t kMaxJsonDepth = 512;

// Whether the objects and lists of text nest deeper than limit. Linear, no
// recursion; brackets inside strings do not count. Text that is not JSON is
// scanned the same way (the reader refuses it afterwards).
bool JsonNestsDeeperThan(std::string_view text, size_t limit);

// The byte offset at which the JSON reader gave up on text: the start or end
// of the first token it could not take (text.size() when the text ends too
// early, and when it is valid).
size_t JsonErrorOffset(std::string_view text);

struct JsonMember {
  std::string name;      // decoded
  std::string_view raw;  // the value's text, as it stands in the input
};

// The members of the object that text holds, in the order of the text; a
// UTF-8 byte-order mark before it is passed over, as the JSON reader does.
// REQUIRES: text is valid JSON. False when it is not an object.
bool ScanObjectMembers(std::string_view text, std::vector<JsonMember>* members);

}  // namespace kuv::sdk::session_internal
