#include "utils/base64.h"

#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "utils/strings.h"

namespace kuv::utils {
namespace {

bool IsStandardLetter(char c) { return absl::ascii_isalnum(c) || c == '+' || c == '/'; }
bool IsUrlLetter(char c) { return absl::ascii_isalnum(c) || c == '-' || c == '_'; }

// The 6-bit value of a URL-alphabet letter. REQUIRES: IsUrlLetter(c).
int UrlLetterValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  return c == '-' ? 62 : 63;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) { return absl::Base64Escape(AbslView(bytes)); }

absl::StatusOr<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return absl::InvalidArgumentError("base64: length is not a multiple of 4");
  size_t letters = text.size();
  while (letters > 0 && text.size() - letters < 2 && text[letters - 1] == '=') --letters;
  for (size_t i = 0; i < letters; ++i) {
    if (!IsStandardLetter(text[i])) return absl::InvalidArgumentError("base64: illegal character");
  }
  std::string out;
  if (!absl::Base64Unescape(AbslView(text), &out)) return absl::InvalidArgumentError("base64: malformed");
  return out;
}

std::string Base64UrlEncode(std::string_view bytes) { return absl::WebSafeBase64Escape(AbslView(bytes)); }

absl::StatusOr<std::string> Base64UrlDecode(std::string_view text) {
  if (text.size() % 4 == 1) return absl::InvalidArgumentError("bad base64url length");
  for (char c : text) {
    if (!IsUrlLetter(c)) return absl::InvalidArgumentError("not base64url");
  }
  // A last group of 2 letters carries 8 bits of 12, one of 3 carries 16 of
  // 18: the rest must be zero, or several texts would give the same bytes.
  if (const size_t tail = text.size() % 4; tail != 0) {
    const int unused_mask = tail == 2 ? 0x0F : 0x03;
    if ((UrlLetterValue(text.back()) & unused_mask) != 0) {
      return absl::InvalidArgumentError("base64url: unused bits are not zero");
    }
  }
  std::string out;
  if (!absl::WebSafeBase64Unescape(AbslView(text), &out)) return absl::InvalidArgumentError("base64url: malformed");
  return out;
}

}  // namespace kuv::utils
