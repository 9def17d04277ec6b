#include "infra/endpoint_overrides.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/strings/str_format.h"
#include "infra/endpoints.h"
#include "infra/texts.h"
#include "utils/log_safe.h"

extern char** environ;

namespace kuv::infra {

std::optional<std::string> BadEndpointOverride() {
  constexpr std::string_view kPortPrefix = "KUV_PORT_";
  constexpr std::string_view kEndpointPrefix = "KUV_ENDPOINT_";
  std::vector<std::pair<std::string, std::string>> overrides;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (!entry.starts_with(kPortPrefix) && !entry.starts_with(kEndpointPrefix)) continue;
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    overrides.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  std::sort(overrides.begin(), overrides.end());
  for (const auto& [name, value] : overrides) {
    if (name.starts_with(kPortPrefix)) {
      if (!ParsePort(value)) return absl::StrFormat(kBadPortOverride, utils::LogSafe(name), utils::LogSafe(value));
    } else if (!IsHostAndPort(value)) {
      return absl::StrFormat(kBadEndpointOverride, utils::LogSafe(name), utils::LogSafe(value));
    }
  }
  return std::nullopt;
}

}  // namespace kuv::infra
