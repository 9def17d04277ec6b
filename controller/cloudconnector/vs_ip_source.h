// VsIpSource: what the VIP allocation needs of the datastore, the VIP
// addresses of every virtual service. Implementations are called from many
// threads at once.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "absl/status/statusor.h"

namespace kuv::controller::cloudconnector {

// The addresses the virtual services hold, and the keys of those that could
// not be read (whose addresses are therefore missing from `ips`).
struct VsIps {
  std::set<std::string> ips;
  std::vector<std::string> unreadable;

  bool complete() const { return unreadable.empty(); }
};

class VsIpSource {
 public:
  virtual ~VsIpSource() = default;
  // The addresses, or the error of a listing that failed: callers must not
  // take a failed listing, nor an incomplete one, for "no virtual service
  // holds an address".
  virtual absl::StatusOr<VsIps> GetallVsIps() = 0;
};

}  // namespace kuv::controller::cloudconnector
