// The six task-queue clients of the job handlers: stubs of the controller
// services over the process's task queue (no connection of their own). Made
// once at start-up; the stubs hold no state of their own, so any thread may
// call through them.
#pragma once

#include <memory>

class VirtualServiceService_Stub;
class NetworkSecurityPolicyService_Stub;
class PKIProfileService_Stub;
class ApplicationPersistenceProfileService_Stub;
class GslbSiteOpsService_Stub;
class SeResMgrService_Stub;

namespace kuv::rpc {
class TaskqueueChannel;
}  // namespace kuv::rpc

namespace kuv::controller::jobmanager {

struct RpcClients {
  RpcClients();
  ~RpcClients();
  std::unique_ptr<rpc::TaskqueueChannel> channel;
  std::unique_ptr<VirtualServiceService_Stub> virtual_service;
  std::unique_ptr<NetworkSecurityPolicyService_Stub> network_security_policy;
  std::unique_ptr<PKIProfileService_Stub> pki_profile;
  std::unique_ptr<ApplicationPersistenceProfileService_Stub> application_persistence_profile;
  std::unique_ptr<GslbSiteOpsService_Stub> gslb_site_ops;
  std::unique_ptr<SeResMgrService_Stub> se_res_mgr;
};

// The process's clients, made on the first call.
RpcClients& Clients();

}  // namespace kuv::controller::jobmanager
