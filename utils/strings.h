// Small operations on lists of strings. Stateless; safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kuv::utils {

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
