/*
 * Builds one task-queue channel with six service stubs that send through it, and hands every
 * caller the same set.
 */
#include "controller/jobmanager/rpc_clients.h"

#include "application_persistence_profile_rpc.pb.h"
#include "gslb_rpc.pb.h"
#include "network_policy_rpc.pb.h"
#include "rpc/kuvrpc.h"
#include "se_res_mgr_rpc.pb.h"
#include "ssl_rpc.pb.h"
#include "vs_rpc.pb.h"

namespace kuv::controller::jobmanager {

// The stubs keep the channel's raw pointer. The channel is the first member, so it is built before
// them and destroyed after them.
RpcClients::RpcClients()
    : channel(std::make_unique<rpc::TaskqueueChannel>()),
      virtual_service(std::make_unique<VirtualServiceService_Stub>(channel.get())),
      network_security_policy(std::make_unique<NetworkSecurityPolicyService_Stub>(channel.get())),
      pki_profile(std::make_unique<PKIProfileService_Stub>(channel.get())),
      application_persistence_profile(std::make_unique<ApplicationPersistenceProfileService_Stub>(channel.get())),
      gslb_site_ops(std::make_unique<GslbSiteOpsService_Stub>(channel.get())),
      se_res_mgr(std::make_unique<SeResMgrService_Stub>(channel.get())) {}

// Defined here because deleting the stubs needs their complete types, which the header only
// declares.
RpcClients::~RpcClients() = default;

RpcClients& Clients() {
  // Initialisation of a local static is thread-safe, so concurrent first calls still make one set.
  static auto* clients = new RpcClients;  // lives for the process
  return *clients;
}

}  // namespace kuv::controller::jobmanager
