// Writing a text as a JSON string: the one string writer of the worker's JSON
// output. Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace kuv::utils {

enum class JsonEscapes {
  // ", \ and the short forms \b \f \n \r \t; other control characters as
  // \u00xx. Bytes that are not valid UTF-8 refuse the text, since a
  // replacement character would change it silently.
  kPlain,
  // The form stored in diff payloads and json_data columns, which browsers
  // may embed in pages: ", \, \n, \r, \t; <, > and & as \u003c, \u003e,
  // \u0026; U+2028 and U+2029 as \u2028 and \u2029; every other control
  // character (\b and \f too) as \u00xx. Other bytes are copied as they are.
  kHtmlSafe,
};

// Appends s, quoted and escaped, to out. Returns false, with out holding a
// cut text, only for kPlain and a text that is not valid UTF-8.
bool AppendJsonString(std::string_view s, JsonEscapes escapes, std::string* out);

}  // namespace kuv::utils
