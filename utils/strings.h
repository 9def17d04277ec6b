// Small operations on lists of strings. Stateless; safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/string_view.h"

namespace kuv::utils {

// The same bytes as abseil's string view (a type of its own in this build).
inline absl::string_view AbslView(std::string_view s) { return absl::string_view(s.data(), s.size()); }

// Parses s as a decimal integer through abseil, in the strict form: digits
// with an optional leading '-' and nothing else (abseil alone also takes
// '+' and white space around). False for any other text or a value out of
// the range of T.
template <typename T>
bool ParseDecimal(std::string_view s, T* out) {
  const size_t digits = !s.empty() && s[0] == '-' ? 1 : 0;
  if (s.size() == digits || s.find_first_not_of("0123456789", digits) != std::string_view::npos) return false;
  return absl::SimpleAtoi(AbslView(s), out);
}

// True when some element equals s byte for byte.
bool Contains(std::span<const std::string> list, std::string_view s);

// True when some element equals s after both are mapped to lower case, one
// character at a time by the Unicode simple lower-case mapping (the C
// library's UTF-8 tables; ASCII only if no UTF-8 locale is installed).
// Bytes that are not valid UTF-8 are compared as they are.
bool ContainsCaseInsensitive(std::span<const std::string> list, std::string_view s);

// s mapped to lower case as ContainsCaseInsensitive does.
std::string ToLowerUnicode(std::string_view s);

// The elements without repetitions, each at the place of its first
// occurrence.
std::vector<std::string> Deduped(std::span<const std::string> list);

// True when both have the same length and equal elements at every position.
bool IsSame(std::span<const std::string> a, std::span<const std::string> b);

}  // namespace kuv::utils
