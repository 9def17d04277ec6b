// UTF-8: reading one sequence and writing one code point. Stateless; safe
// from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kuv::utils {

// Decodes the well-formed UTF-8 sequence that starts at s[i] into *cp and
// returns its length (1 to 4); returns 0 when the bytes there are not one:
// stray continuation bytes, overlong forms, surrogates, code points above
// U+10FFFF, cut sequences. REQUIRES: i < s.size().
size_t DecodeUtf8(std::string_view s, size_t i, char32_t* cp);

// Appends the UTF-8 form of cp. REQUIRES: cp <= U+10FFFF and no surrogate.
void AppendUtf8(char32_t cp, std::string* out);

}  // namespace kuv::utils
