// Base64 (RFC 4648): the standard form with "=" padding and no line breaks,
// and the URL form (section 5) without padding. Encoding and decoding are
// abseil's; the decoders check the form first, since abseil's is lenient
// (white space, missing padding and "." padding pass there).
#pragma once

#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace kuv::utils {

std::string Base64Encode(std::string_view bytes);

// Strict about the form: the length is a multiple of 4, padding is present
// where due, and nothing but the 64 letters and the padding appears (no
// whitespace). Unused bits of the last group are ignored, as common decoders
// do. Errors never quote the input.
absl::StatusOr<std::string> Base64Decode(std::string_view text);

// The URL form without padding.
std::string Base64UrlEncode(std::string_view bytes);

// Strict, so that a byte string has exactly one accepted text: only the URL
// alphabet, no padding, no length of the form 4n+1, and the unused bits of
// the last letter are zero. Errors never quote the input.
absl::StatusOr<std::string> Base64UrlDecode(std::string_view text);

}  // namespace kuv::utils
