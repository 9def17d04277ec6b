// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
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

}  // namespace kuv::utils
