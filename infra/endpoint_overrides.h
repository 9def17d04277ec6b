// The start-up check of the address overrides (KUV_PORT_<NAME>,
// KUV_ENDPOINT_<NAME>; see infra/endpoints.h): a value that cannot be used
// or a name the worker does not read is an operator's mistake, told before
// any store is dialled, never a silent fall-back to the system's own stores
// and ports.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kuv::infra {

// The names of the overrides the worker reads, full variable names
// (KUV_PORT_DB, ..., KUV_ENDPOINT_AWS_EC2, ...).
std::span<const std::string_view> KnownOverrides();

// The line that tells the first override of the environment (by name) that
// cannot be used: a KUV_PORT_* or KUV_ENDPOINT_* whose name is none of
// KnownOverrides (with the nearest of them), a KUV_PORT_* whose value is not
// a port, or a KUV_ENDPOINT_* whose value is not host:port. An empty value
// is refused too. nullopt when every override is usable.
std::optional<std::string> BadEndpointOverride();

}  // namespace kuv::infra
