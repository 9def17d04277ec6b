/*
 * Cuts before escaping, so a 600-byte value prints its first 512 bytes, escaped and possibly
 * longer, then "...(600 bytes)".
 */
#include "utils/log_safe.h"

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"

namespace kuv::utils {

std::string LogSafe(std::string_view text) {
  const std::string_view shown = text.substr(0, kLogSafeLimit);
  std::string out = absl::CHexEscape(absl::string_view(shown.data(), shown.size()));
  if (shown.size() < text.size()) absl::StrAppend(&out, "...(", text.size(), " bytes)");
  return out;
}

}  // namespace kuv::utils
