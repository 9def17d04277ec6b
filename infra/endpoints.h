// The fixed ports of the stores and listeners the worker talks to. Each is
// the system's default unless the environment variable KUV_PORT_<NAME> holds
// another (tests and the local stack run isolated copies on free ports).
// Peers whose hosts are not local take KUV_ENDPOINT_<NAME> ("host:port").
#pragma once

#include <optional>
#include <string_view>

namespace kuv::infra {

// Names of the overridable endpoints.
inline constexpr std::string_view kEventListener = "EVENT_LISTENER";  // 5011
inline constexpr std::string_view kClusterStateRedis = "CLUSTER_STATE_REDIS";  // 5057
inline constexpr std::string_view kZooKeeper = "ZOOKEEPER";  // 5002

// Default ports of the endpoints above.
inline constexpr int kClusterStateRedisPort = 5057;
inline constexpr int kZooKeeperPort = 5002;

// The port of `name`: KUV_PORT_<name> when it holds a port number (1-65535),
// else default_port. A process checks its overrides first
// (infra/endpoint_overrides.h), so that a value that is no port never gets
// here.
int PortFor(std::string_view name, int default_port);

// The port that `text` names: decimal digits only, 1 to 65535.
std::optional<int> ParsePort(std::string_view text);

// Whether `text` is "host:port": a host of letters, digits, dots and dashes
// or a bracketed IPv6 address ("[::1]"), the last ':', and a port as
// ParsePort takes it.
bool IsHostAndPort(std::string_view text);

}  // namespace kuv::infra
