#include "infra/endpoint_overrides.h"

#include <algorithm>
#include <numeric>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/strings/str_format.h"
#include "infra/endpoints.h"
#include "infra/texts.h"
#include "utils/log_safe.h"

extern char** environ;

namespace kuv::infra {
namespace {

constexpr std::string_view kPortPrefix = "KUV_PORT_";
constexpr std::string_view kEndpointPrefix = "KUV_ENDPOINT_";

// Every override some part of the worker reads: the stores, the listeners,
// the fixed local peers and the AWS endpoints. A part that reads a new one
// adds it here, or every start with it set ends.
constexpr std::string_view kKnown[] = {
    "KUV_PORT_CLUSTER_STATE_REDIS", "KUV_PORT_SCRIPT_STORE",       "KUV_PORT_DATASTORE_OBJECTS",
    "KUV_PORT_DATASTORE_LOCKS",     "KUV_PORT_DB_CACHE",           "KUV_PORT_DB",
    "KUV_PORT_ZOOKEEPER",           "KUV_PORT_EVENT_LISTENER",     "KUV_PORT_SE_GRPC_AUTH",
    "KUV_PORT_SE_CONTROLLER_INTF",  "KUV_PORT_SE_PROXY",           "KUV_PORT_SE_PROXY_DEBUG",
    "KUV_PORT_SE_DATASTORE",        "KUV_PORT_SE_DATASTORE_SETUP", "KUV_PORT_REST_API",
    "KUV_PORT_SYSTEM_USER_TOKEN",   "KUV_ENDPOINT_AWS_EC2",        "KUV_ENDPOINT_AWS_STS",
    "KUV_ENDPOINT_AWS_METADATA",
};

// The edit distance of a and b (insertions, deletions, substitutions).
size_t Distance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  std::iota(row.begin(), row.end(), 0);
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The known name nearest to `name`; of equals, the first of the table.
std::string_view Nearest(std::string_view name) {
  std::string_view best = kKnown[0];
  size_t best_distance = Distance(name, best);
  for (std::string_view known : kKnown) {
    if (const size_t d = Distance(name, known); d < best_distance) {
      best = known;
      best_distance = d;
    }
  }
  return best;
}

}  // namespace

std::optional<std::string> BadEndpointOverride() {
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
    if (std::find(std::begin(kKnown), std::end(kKnown), name) == std::end(kKnown)) {
      return absl::StrFormat(kUnknownOverride, utils::LogSafe(name), Nearest(name));
    }
    if (name.starts_with(kPortPrefix)) {
      if (!ParsePort(value)) return absl::StrFormat(kBadPortOverride, utils::LogSafe(name), utils::LogSafe(value));
    } else if (!IsHostAndPort(value)) {
      return absl::StrFormat(kBadEndpointOverride, utils::LogSafe(name), utils::LogSafe(value));
    }
  }
  return std::nullopt;
}

}  // namespace kuv::infra
