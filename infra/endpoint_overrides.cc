#include "infra/endpoint_overrides.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <string>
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

// The part of an override's name after KUV_PORT_ or KUV_ENDPOINT_.
std::string_view Suffix(std::string_view name) {
  if (name.starts_with(kPortPrefix)) return name.substr(kPortPrefix.size());
  if (name.starts_with(kEndpointPrefix)) return name.substr(kEndpointPrefix.size());
  return name;
}

// The known name nearest to `name`, when one is near enough to be a slip
// for it: the same words after the other kind's prefix (KUV_ENDPOINT_DB for
// KUV_PORT_DB); else a few letters apart (a quarter of the shorter, at
// least one), the fewest first (of equals, the first of the table); else
// the first words of one known name alone (CLUSTER_STATE for
// CLUSTER_STATE_REDIS), or a known name with words after it (the longest).
// The nearest name of all can be far (POSTGRES is nearest to REST_API):
// offered, it would mislead.
std::optional<std::string_view> Nearest(std::string_view name) {
  const std::string_view suffix = Suffix(name);
  if (suffix.empty()) return std::nullopt;
  for (std::string_view known : kKnown) {
    if (Suffix(known) == suffix) return known;
  }
  std::optional<std::string_view> best;
  size_t best_distance = 0;
  for (std::string_view known : kKnown) {
    const std::string_view other = Suffix(known);
    const size_t d = Distance(suffix, other);
    if (d > std::max<size_t>(1, std::min(suffix.size(), other.size()) / 4)) continue;
    if (!best || d < best_distance) {
      best = known;
      best_distance = d;
    }
  }
  if (best) return best;
  std::optional<std::string_view> longer, shorter;
  int longer_count = 0;
  for (std::string_view known : kKnown) {
    const std::string_view other = Suffix(known);
    if (other.size() > suffix.size() && other.starts_with(suffix) && other[suffix.size()] == '_') {
      longer = known;
      ++longer_count;
    } else if (suffix.size() > other.size() && suffix.starts_with(other) && suffix[other.size()] == '_' &&
               (!shorter || other.size() > Suffix(*shorter).size())) {
      shorter = known;
    }
  }
  if (longer_count == 1) return longer;
  return shorter;
}

// The local stack's servers whose names (as platform/local-stack calls
// them) are not those of their overrides: where an operator would look for
// an override by the server's name.
struct ServerName {
  std::string_view server;  // its name in the local stack
  std::string_view suffix;  // upper case, as an override would be spelt
  std::string_view override_name;  // "": it has none (the task-queue shards)
};
constexpr ServerName kServerNames[] = {
    {"postgres", "POSTGRES", "KUV_PORT_DB"},
    {"postgres", "POSTGRESQL", "KUV_PORT_DB"},
    {"refcache", "REFCACHE", "KUV_PORT_DB_CACHE"},
    {"taskqueue", "TASKQUEUE", ""},
    {"taskqueue", "TASK_QUEUE", ""},
};

// The line for an override named `name` that the worker does not read.
std::string UnknownOverride(std::string_view name) {
  const std::string safe = utils::LogSafe(name);
  for (const ServerName& s : kServerNames) {
    if (Suffix(name) != s.suffix) continue;
    if (s.override_name.empty()) return absl::StrFormat(kUnknownOverrideOfShards, safe);
    return absl::StrFormat(kUnknownOverrideOfServer, safe, s.server, s.override_name);
  }
  if (const std::optional<std::string_view> nearest = Nearest(name)) {
    return absl::StrFormat(kUnknownOverride, safe, *nearest);
  }
  return absl::StrFormat(kUnknownOverrideNoneNear, safe);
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
      return UnknownOverride(name);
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
