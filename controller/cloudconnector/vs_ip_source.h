// VsIpSource: what the VIP allocation needs of the datastore, the VIP
// addresses of every virtual service. Implementations are called from many
// threads at once.
#pragma once

#include <set>
#include <string>

#include "absl/status/statusor.h"

namespace kuv::controller::cloudconnector {

class VsIpSource {
 public:
  virtual ~VsIpSource() = default;
  // The addresses, or the error of a listing that failed: callers must not
  // take a failed listing for "no virtual service holds an address".
  virtual absl::StatusOr<std::set<std::string>> GetallVsIps() = 0;
};

}  // namespace kuv::controller::cloudconnector
