#include "controller/cloudconnector/rpc_caller.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/service.h>

#include <string>

#include "common.pb.h"
#include "rpc/kuvrpc.h"
#include "rpc/texts.h"

namespace kuv::controller::cloudconnector {

namespace {

// A channel over the process's task-queue client, like rpc::TaskqueueChannel,
// that keeps the client's Status whole (its code included) for the caller
// instead of only its text on the controller. Calls are synchronous and
// carry no metadata.
class StatusChannel : public google::protobuf::RpcChannel {
 public:
  void CallMethod(const google::protobuf::MethodDescriptor* method, google::protobuf::RpcController* controller,
                  const google::protobuf::Message* request, google::protobuf::Message* response,
                  google::protobuf::Closure* done) override {
    rpc::RpcClient* client = rpc::Client();
    status_ = client == nullptr
                  ? absl::FailedPreconditionError(rpc::kNoRpcClient)
                  : client->Invoke(rpc::CallContext{}, rpc::MethodKey(*method), *request, response);
    if (!status_.ok() && controller != nullptr) controller->SetFailed(std::string(status_.message()));
    if (done != nullptr) done->Run();
  }
  const absl::Status& status() const { return status_; }

 private:
  absl::Status status_;
};

// One call of a SeResMgrService one-way method through a new stub.
template <class Request>
absl::Status NotifySeResMgr(void (::SeResMgrService_Stub::*method)(google::protobuf::RpcController*,
                                                                    const Request*, ::VoidResponse*,
                                                                    google::protobuf::Closure*),
                            const Request& request) {
  StatusChannel channel;
  ::SeResMgrService_Stub stub(&channel);
  rpc::ClientController controller;
  ::VoidResponse reply;
  (stub.*method)(&controller, &request, &reply, nullptr);
  return channel.status();
}

}  // namespace

absl::StatusOr<::IpNexthopList> CCRpcCallerImpl::IpToNexthops(
    const google::protobuf::RepeatedPtrField<::cc_lookup_network_ip>& ips, const std::string& vrf_uuid) {
  ::IpList request;
  for (const ::cc_lookup_network_ip& ip : ips) *request.add_ips() = ip.ip();
  if (!vrf_uuid.empty()) request.set_vrf_uuid(vrf_uuid);
  StatusChannel channel;
  ::NetworkMgrService_Stub stub(&channel);
  rpc::ClientController controller;
  ::IpNexthopList reply;
  stub.IpToNexthops(&controller, &request, &reply, nullptr);
  if (!channel.status().ok()) return channel.status();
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
