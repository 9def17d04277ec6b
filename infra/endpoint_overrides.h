// The start-up check of the address overrides (KUV_PORT_<NAME>,
// KUV_ENDPOINT_<NAME>; see infra/endpoints.h): a value that cannot be used
// or a name the worker does not read is an operator's mistake, told before
// any store is dialled, never a silent fall-back to the system's own stores
// and ports.
#pragma once

#include <optional>
#include <string>

namespace kuv::infra {

// The line that tells the first override of the environment (by name) that
// cannot be used: a KUV_PORT_* or KUV_ENDPOINT_* whose name is none the
// worker reads (with the nearest of those), a KUV_PORT_* whose value is not
// a port, or a KUV_ENDPOINT_* whose value is not host:port. An empty value
// is refused too. nullopt when every override is usable.
std::optional<std::string> BadEndpointOverride();

}  // namespace kuv::infra
