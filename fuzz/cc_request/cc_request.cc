// A request of the cloud connector's task-queue service as the service takes
// it: the first line of the input names the method ("cc_attach_ip"), the
// rest is the request bytes as a task carries them. The registry's binding
// parses them into the method's request type and runs the cloud connector's
// operation, with a ready agent for the cloud "cloud-0" (the cloud of a
// request without cloud id) and no scheduler, so that queueing requests are
// converted and then answered as not queued. The converted request is then
// rendered as the scheduler's log renders it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "controller/cloudconnector/cloud_agent.h"
#include "controller/cloudconnector/cloudconnector.h"
#include "controller/cloudconnector/datastore_client.h"
#include "controller/cloudconnector/requests.h"
#include "controller/cloudconnector/rpc_caller.h"
#include "controller/cloudconnector/texts.h"
#include "fuzz/common.h"
#include "infra/envelope.h"
#include "infra/paths.h"
#include "rpc/kuvrpc.h"

namespace cc = kuv::controller::cloudconnector;

namespace {

constexpr char kQueue[] = "cloud_connector_go";

// A datastore that holds nothing: the operations reached here read none.
class EmptyDatastore : public cc::DatastoreClient {
 public:
  absl::StatusOr<::Cloud> DsGetCloud(const std::string&) override { return absl::NotFoundError("none"); }
  std::optional<::NetworkProfile> DsGetNwProfile(const std::string&) override { return std::nullopt; }
  absl::StatusOr<cc::ReconcileVipInfoMap> DsGetReconcileVipInfo(const std::string&) override {
    return absl::NotFoundError("none");
  }
  absl::StatusOr<cc::SeObjects> DsGetSe(const std::string&) override { return absl::NotFoundError("none"); }
  absl::StatusOr<::ServiceEngineGroup> DsGetSeGroup(const std::string&) override {
    return absl::NotFoundError("none");
  }
  absl::StatusOr<::VIMgrSEVMRuntime> DsGetSeVM(const std::string&) override { return absl::NotFoundError("none"); }
  std::optional<::SystemConfiguration> DsGetSysConfig() override { return std::nullopt; }
  std::string DsGetTenantVrfContext(const std::string&, const std::string&) override { return ""; }
  void DsSevmUpdate(const std::string&, const std::string&) override {}
  absl::StatusOr<std::vector<std::string>> GetAllKeys(const std::string&) override {
    return std::vector<std::string>{};
  }
  absl::StatusOr<cc::VsIps> GetallVsIps() override { return cc::VsIps{}; }
};

// A ready agent whose answers carry nothing: the service's own handling of
// the request is what is tried, not a cloud's.
class ReadyAgent : public cc::CloudAgentBase {
 public:
  absl::StatusOr<::cc_check_se_status_rsp> CcCheckSeStatus(const ::cc_check_se_status_req&) override {
    return ::cc_check_se_status_rsp();
  }
  absl::StatusOr<::cc_flavor_rsp> CcGetFlavors(const ::cc_flavor_req&) override { return ::cc_flavor_rsp(); }
  absl::StatusOr<::cc_securitygroup_rsp> CcGetSecuritygroups(const ::cc_securitygroup_req&) override {
    return ::cc_securitygroup_rsp();
  }
  absl::StatusOr<::cc_zone_rsp> CcGetZones(const ::cc_zone_req&) override { return ::cc_zone_rsp(); }
  absl::StatusOr<::cc_lookup_nw_rsp> CcLookupNw(const ::cc_lookup_nw_req&) override {
    return ::cc_lookup_nw_rsp();
  }
  absl::StatusOr<::cc_nw_runtime_rsp> CcNwRuntime(const ::cc_nw_runtime_req&) override {
    return ::cc_nw_runtime_rsp();
  }
  absl::StatusOr<::cc_rsp> CcSeAction(const ::cc_se_action_req&) override { return ::cc_rsp(); }
  absl::StatusOr<::cc_vm_runtime_rsp> CcVmRuntime(const ::cc_vm_runtime_req&) override {
    return ::cc_vm_runtime_rsp();
  }
  void Deconfigure() override {}
  void GetInternals() override {}
  std::shared_ptr<cc::TaskGenerator> GetTaskGenerator() override { return nullptr; }
  bool Initialize(const ::Cloud& cloud, std::shared_ptr<cc::DatastoreClient> ds,
                  std::shared_ptr<cc::CCRpcCaller> rpc) override {
    BaseInitialize(cloud, std::move(ds), std::move(rpc));
    return SetCloudStatus(::CLOUD_STATE_PLACEMENT_READY, "");
  }
  void Refresh(bool, std::stop_token, std::stop_token) override {}
};

cc::CloudConnectorService* service = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kuv::fuzz::QuietLogs();
  kuv::fuzz::UsePrivateRoot("cc");  // the agent's own log goes there

  auto ds = std::make_shared<EmptyDatastore>();
  cc::CloudConnectorOptions options;
  options.ds = ds;
  options.rpc = std::make_shared<cc::CCRpcCallerImpl>();
  options.update_vip_attempts = 1;
  options.update_vip_poll = std::chrono::milliseconds(0);
  options.update_vip_sleep = std::chrono::milliseconds(0);
  auto impl = std::make_shared<cc::CloudConnectorService>(std::move(options));
  service = impl.get();
  cc::RegisterCloudConnectorGoServiceServer(cc::kServiceName, impl);

  ::Cloud cloud;
  cloud.set_uuid(cc::kDefaultCloudId);
  cloud.set_name("fuzz-cloud");
  cloud.set_vtype(::CLOUD_AWS);
  auto agent = std::make_shared<ReadyAgent>();
  agent->Initialize(cloud, ds, nullptr);
  cc::AddCloudAgent(agent);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [method, bytes] = kuv::fuzz::SplitFirstLine(kuv::fuzz::AsText(data, size));
  std::optional<kuv::rpc::Service> entry = kuv::rpc::LoadQueue(kQueue);
  if (!entry) std::abort();
  (void)entry->CallMethod(method, bytes);

  // The conversion the scheduler's log shows, of the request as parsed.
  const google::protobuf::MethodDescriptor* m = entry->FindMethodHandlerByName(method);
  if (m == nullptr) return 0;
  std::unique_ptr<google::protobuf::Message> req(entry->impl->GetRequestPrototype(m).New());
  if (!kuv::infra::ProtobufParse(bytes, req.get()).ok()) return 0;
  if (cc::RequestPtr r = cc::ConverttoRequest(*req, ::CLOUD_AWS)) (void)r->String();
  if (auto* update = dynamic_cast<::cc_update_vip_req*>(req.get())) {
    auto shared = std::make_shared<const ::cc_update_vip_req>(*update);
    cc::UpdateVipDecision d = cc::GetUpdateVipRequest(shared, ::CLOUD_AWS, cc::MakeUpdateVipReplySlot());
    if (d.request != nullptr) (void)d.request->String();
  }
  return 0;
}
