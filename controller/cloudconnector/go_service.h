// The task-queue binding of CloudConnectorGoService: the twenty cloud
// connector methods this worker serves itself. The cloud connector gives an
// implementation of CloudConnectorGoServiceServer; the binding files it under
// the service's queues, so that each received task reaches the operation of
// its method and the reply goes back to the caller.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "cloud_connector_rpc.pb.h"
#include "rpc/kuvrpc.h"

namespace kuv::controller::cloudconnector {

// X(method, request type, reply type), in the service's declaration order.
#define KUV_CLOUD_CONNECTOR_GO_METHODS(X)                                              \
  X(cc_attach_ip, cc_attach_ip_req, cc_rsp)                                             \
  X(cc_detach_ip, cc_detach_ip_req, cc_rsp)                                             \
  X(cc_delete_vip, cc_delete_vip_req, cc_rsp)                                           \
  X(cc_sync_services, cc_sync_services_req, cc_rsp)                                     \
  X(cc_update_vip, cc_update_vip_req, cc_update_vip_rsp)                                \
  X(cc_get_internals, cc_internals_req, cc_internals_rsp)                               \
  X(cc_get_status, cc_req, cc_status_rsp)                                               \
  X(cc_check_se_status, cc_check_se_status_req, cc_check_se_status_rsp)                 \
  X(cc_se_action, cc_se_action_req, cc_rsp)                                             \
  X(cc_lookup_nw, cc_lookup_nw_req, cc_lookup_nw_rsp)                                   \
  X(cc_nw_runtime, cc_nw_runtime_req, cc_nw_runtime_rsp)                                \
  X(cc_vm_runtime, cc_vm_runtime_req, cc_vm_runtime_rsp)                                \
  X(cc_get_zones, cc_zone_req, cc_zone_rsp)                                             \
  X(cc_get_flavors, cc_flavor_req, cc_flavor_rsp)                                       \
  X(cc_get_securitygroups, cc_securitygroup_req, cc_securitygroup_rsp)                  \
  X(cc_health_check, cc_health_req, cc_rsp)                                             \
  X(cc_get_domains, cc_dns_domain_req, cc_dns_domain_rsp)                               \
  X(cc_get_autoscale_servers_info, cc_autoscale_servers_info_req,                       \
    cc_autoscale_servers_info_rsp)                                                      \
  X(cc_get_autoscale_group_info, cc_autoscale_group_info_req, cc_autoscale_group_info_rsp) \
  X(cc_get_availability_zones, cc_availability_zones_req, cc_availability_zones_rsp)

// What the cloud connector implements: one operation per method. Operations
// run on the task queue's worker pool, several at once (also of one method).
// An error, or an OK with a null reply, sends the caller nothing: it ends its
// call at the method's time-out.
class CloudConnectorGoServiceServer {
 public:
  virtual ~CloudConnectorGoServiceServer() = default;

#define KUV_CC_GO_OPERATION(method, request, reply)                 \
  virtual absl::StatusOr<std::unique_ptr<::reply>> method(          \
      const rpc::CallContext& ctx, const ::request& req) = 0;
  KUV_CLOUD_CONNECTOR_GO_METHODS(KUV_CC_GO_OPERATION)
#undef KUV_CC_GO_OPERATION

  using Outcome = absl::StatusOr<std::unique_ptr<google::protobuf::Message>>;
  using Operation = std::function<Outcome()>;
  using Answer = std::function<void(Outcome)>;
  // Serves one call of `method`: runs `operation` (the method's) and hands
  // its outcome to `answer`. True when it answered before returning; false
  // when `answer` runs later, on a thread of the server's, so that a call
  // that waits holds no thread of the task queue (the server bounds what
  // waits). By default the operation runs at once.
  virtual bool Serve(std::string_view /*method*/, const rpc::CallContext& /*ctx*/,
                     const google::protobuf::Message& /*req*/, Operation operation, Answer answer) {
    answer(operation());
    return true;
  }
};

// The names of the binding's method table, in its order.
std::vector<std::string_view> CloudConnectorGoMethodNames();

// Files `impl` under the service `name` (the schema's service name, under
// which the method options are looked up) on each of the service's queues,
// "cloud_connector_go" and "cloud_connector_go_read", in the queue group
// "default". Called once, before the task queue runs.
void RegisterCloudConnectorGoServiceServer(std::string_view name,
                                           std::shared_ptr<CloudConnectorGoServiceServer> impl);

}  // namespace kuv::controller::cloudconnector
