// What the SE datastore tools place as the controller would: a virtual
// service, its placement on SEs, and the check of each step's outcome.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "vs.pb.h"
#include "vs_runtime.pb.h"

namespace kuv::tools {

// A service of the admin tenant with one VIP, referring to pool (none when
// empty).
inline VirtualService SdsVirtualService(const std::string& uuid, const std::string& pool) {
  VirtualService vs;
  vs.set_uuid(uuid);
  vs.set_name(uuid);
  vs.set_tenant_uuid("admin");
  if (!pool.empty()) vs.set_pool_uuid(pool);
  vs.add_vip()->set_vip_id("0");
  return vs;
}

// The runtime that places the service's VIP on the SEs.
inline VirtualServiceRuntime SdsPlacement(const std::string& uuid, const std::vector<std::string>& ses) {
  VirtualServiceRuntime rt;
  rt.set_uuid(uuid);
  VipRuntime* vr = rt.add_vip_runtime();
  vr->set_vip_id("0");
  for (const auto& se : ses) vr->add_se_list()->set_se_uuid(se);
  return rt;
}

// True when s is OK; otherwise says what failed, on behalf of program.
inline bool SdsCheck(const char* program, const absl::Status& s, const std::string& what) {
  if (s.ok()) return true;
  std::fprintf(stderr, "%s: %s: %s\n", program, what.c_str(), s.ToString().c_str());
  return false;
}

}  // namespace kuv::tools
