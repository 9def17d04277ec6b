// CCRpcCaller: the cloud connector's calls to other controller processes
// over the task queue: the outcomes of VIP attaches and detaches and of SE
// VM creation to the SE resource manager (one-way), and the next-hop lookup
// of the network manager. CCRpcCallerImpl makes them through the generated
// stubs over the process's task-queue client.
//
// Thread-safe: CCRpcCallerImpl has no state; calls may run on any number of
// threads at once.
#pragma once

#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "cloud_connector_rpc.pb.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "network_rpc.pb.h"
#include "se_res_mgr_rpc.pb.h"

namespace kuv::controller::cloudconnector {

class CCRpcCaller {
 public:
  virtual ~CCRpcCaller() = default;

  // The static next hops of the addresses (the `ip` of each entry, in
  // order), resolved in the VRF when one is given. Waits for the reply up
  // to the method's time-out.
  virtual absl::StatusOr<::IpNexthopList> IpToNexthops(
      const google::protobuf::RepeatedPtrField<::cc_lookup_network_ip>& ips, const std::string& vrf_uuid) = 0;
  // One-way: OK once the status is queued; no reply is awaited.
  virtual absl::Status NotifyAttachIpStatus(const ::SeVmAttachIpStatus& status) = 0;
  virtual absl::Status NotifyDetachIpStatus(const ::SeVmDetachIpStatus& status) = 0;
  virtual absl::Status NotifySeVmCreateStatus(const ::SeVmCreateStatus& status) = 0;
};

// Errors are the task queue's, unchanged (a time-out included).
class CCRpcCallerImpl : public CCRpcCaller {
 public:
  absl::StatusOr<::IpNexthopList> IpToNexthops(const google::protobuf::RepeatedPtrField<::cc_lookup_network_ip>& ips,
                                               const std::string& vrf_uuid) override;
  absl::Status NotifyAttachIpStatus(const ::SeVmAttachIpStatus& status) override;
  absl::Status NotifyDetachIpStatus(const ::SeVmDetachIpStatus& status) override;
  absl::Status NotifySeVmCreateStatus(const ::SeVmCreateStatus& status) override;
};

}  // namespace kuv::controller::cloudconnector
