#include "controller/cloudconnector/rpc_caller.h"

#include <google/protobuf/service.h>

#include <string>

#include "common.pb.h"
#include "rpc/kuvrpc.h"

namespace kuv::controller::cloudconnector {

namespace {

// One call of a SeResMgrService one-way method through a new stub.
template <class Request>
absl::Status NotifySeResMgr(void (::SeResMgrService_Stub::*method)(google::protobuf::RpcController*,
                                                                    const Request*, ::VoidResponse*,
                                                                    google::protobuf::Closure*),
                            const Request& request) {
  rpc::TaskqueueChannel channel;
  ::SeResMgrService_Stub stub(&channel);
  rpc::ClientController controller;
  ::VoidResponse reply;
  (stub.*method)(&controller, &request, &reply, nullptr);
  return controller.status();
}

}  // namespace

absl::StatusOr<::IpNexthopList> CCRpcCallerImpl::IpToNexthops(
    const google::protobuf::RepeatedPtrField<::cc_lookup_network_ip>& ips, const std::string& vrf_uuid) {
  ::IpList request;
  for (const ::cc_lookup_network_ip& ip : ips) *request.add_ips() = ip.ip();
  if (!vrf_uuid.empty()) request.set_vrf_uuid(vrf_uuid);
  rpc::TaskqueueChannel channel;
  ::NetworkMgrService_Stub stub(&channel);
  rpc::ClientController controller;
  ::IpNexthopList reply;
  stub.IpToNexthops(&controller, &request, &reply, nullptr);
  if (!controller.status().ok()) return controller.status();
  return reply;
}

absl::Status CCRpcCallerImpl::NotifyAttachIpStatus(const ::SeVmAttachIpStatus& status) {
  return NotifySeResMgr(&::SeResMgrService_Stub::NotifySeVmAttachIpStatus, status);
}

absl::Status CCRpcCallerImpl::NotifyDetachIpStatus(const ::SeVmDetachIpStatus& status) {
  return NotifySeResMgr(&::SeResMgrService_Stub::NotifySeVmDetachIpStatus, status);
}

absl::Status CCRpcCallerImpl::NotifySeVmCreateStatus(const ::SeVmCreateStatus& status) {
  return NotifySeResMgr(&::SeResMgrService_Stub::NotifySeVmCreateStatus, status);
}

}  // namespace kuv::controller::cloudconnector
