// CloudAgent: what speaks for one cloud of the controller: its
// configuration and state, the answers to the service's read requests, the
// task generator for its requests and the refreshes of its connections.
// CloudAgentBase holds what every agent shares (identity, status,
// configuration, per-cloud log, adapters and the web proxy to use), and the
// functions below keep the process's registry of agents, the discovery loop
// and the fan-out of system configuration changes.
//
// Thread-safe: the status is replaced whole and read as a whole; the proxy
// and its provider change together; the registry may be used from any
// thread, and a walk works on a snapshot; Discovery as it says.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "cloud_connector_rpc.pb.h"
#include "cloud_objects.pb.h"
#include "controller/cloudconnector/agent_log.h"
#include "controller/cloudconnector/tasks.h"
#include "system.pb.h"
#include "utils/strand.h"

namespace kuv::controller::cloudconnector {

class CcNotificationInfra;
class CCRpcCaller;
class DatastoreClient;

class CloudAgent {
 public:
  virtual ~CloudAgent() = default;
  virtual absl::StatusOr<::cc_check_se_status_rsp> CcCheckSeStatus(const ::cc_check_se_status_req& req) = 0;
  virtual absl::StatusOr<::cc_flavor_rsp> CcGetFlavors(const ::cc_flavor_req& req) = 0;
  virtual absl::StatusOr<::cc_securitygroup_rsp> CcGetSecuritygroups(const ::cc_securitygroup_req& req) = 0;
  virtual absl::StatusOr<::cc_zone_rsp> CcGetZones(const ::cc_zone_req& req) = 0;
  virtual absl::StatusOr<::cc_lookup_nw_rsp> CcLookupNw(const ::cc_lookup_nw_req& req) = 0;
  virtual absl::StatusOr<::cc_nw_runtime_rsp> CcNwRuntime(const ::cc_nw_runtime_req& req) = 0;
  virtual absl::StatusOr<::cc_rsp> CcSeAction(const ::cc_se_action_req& req) = 0;
  virtual absl::StatusOr<::cc_vm_runtime_rsp> CcVmRuntime(const ::cc_vm_runtime_req& req) = 0;
  virtual void Deconfigure() = 0;
  virtual std::shared_ptr<AgentLogger> GetAgentLogger() const = 0;
  virtual ::Cloud GetCloudConfig() const = 0;
  virtual std::string GetCloudID() const = 0;
  virtual std::shared_ptr<const ::CloudStatus> GetCloudStatus() const = 0;
  virtual ::CloudType GetCloudType() const = 0;
  virtual std::shared_ptr<CcNotificationInfra> GetInfra() const = 0;
  virtual void GetInternals() = 0;
  virtual std::shared_ptr<TaskGenerator> GetTaskGenerator() = 0;
  virtual bool Initialize(const ::Cloud& cloud, std::shared_ptr<DatastoreClient> ds,
                          std::shared_ptr<CCRpcCaller> rpc) = 0;
  virtual bool ProxyUpdate(const ::SystemConfiguration* sys) = 0;
  virtual void Refresh(bool force) = 0;
  virtual bool SetCloudStatus(::CloudState state, const std::string& reason) = 0;
  virtual void SetInfra(std::shared_ptr<CcNotificationInfra> infra) = 0;
};

using CloudAgentPtr = std::shared_ptr<CloudAgent>;

// Whether the agent's status is CLOUD_STATE_PLACEMENT_READY.
bool AgentReady(const CloudAgent& agent);

// Where an agent's web proxy came from.
inline constexpr char kProxyFromCloud[] = "cloud";
inline constexpr char kProxyFromSysConfig[] = "syscfg";

// A proxy configuration for the log: host, port and user, never the
// password.
std::string ProxyText(const ::ProxyConfiguration* proxy);

class CloudAgentBase : public CloudAgent {
 public:
  std::shared_ptr<AgentLogger> GetAgentLogger() const override { return log_; }
  ::Cloud GetCloudConfig() const override { return cloud_cfg_; }
  std::string GetCloudID() const override { return cc_id_; }
  std::shared_ptr<const ::CloudStatus> GetCloudStatus() const override;
  ::CloudType GetCloudType() const override { return cc_type_; }
  std::shared_ptr<CcNotificationInfra> GetInfra() const override;
  bool ProxyUpdate(const ::SystemConfiguration* sys) override;
  bool SetCloudStatus(::CloudState state, const std::string& reason) override;
  void SetInfra(std::shared_ptr<CcNotificationInfra> infra) override;

  const std::shared_ptr<DatastoreClient>& GetDSClient() const { return ds_; }
  const std::shared_ptr<CCRpcCaller>& GetRpcClient() const { return rpc_; }
  const std::string& GetCloudName() const { return cc_name_; }

  struct ProxyState {
    std::optional<::ProxyConfiguration> proxy;
    std::string provider;
  };
  ProxyState GetProxy() const;

  // Closes the per-cloud log (the agent was replaced or removed).
  void CloseLog();

 protected:
  // Identity, configuration, a new per-cloud log and the adapters, then the
  // proxy of the cloud or of the system configuration.
  bool BaseInitialize(const ::Cloud& cloud, std::shared_ptr<DatastoreClient> ds, std::shared_ptr<CCRpcCaller> rpc);
  void ProxyInitialize();

 private:
  std::string cc_id_;
  std::string cc_name_;
  ::CloudType cc_type_ = ::CLOUD_NONE;
  ::Cloud cloud_cfg_;
  std::shared_ptr<AgentLogger> log_;
  std::shared_ptr<DatastoreClient> ds_;
  std::shared_ptr<CCRpcCaller> rpc_;

  mutable std::mutex mu_;
  std::shared_ptr<const ::CloudStatus> status_;
  std::shared_ptr<CcNotificationInfra> infra_;
  ProxyState proxy_;
};

// The registry of agents, by cloud id.
CloudAgentPtr GetCloudAgent(const std::string& cloud_id);
void AddCloudAgent(CloudAgentPtr agent);
void DeleteCloudAgent(const std::string& cloud_id);
// The registered agents at this moment.
std::vector<CloudAgentPtr> CloudAgents();

// The discovery loop: every registered AWS agent refreshed (unforced) on a
// task of its own, at once and then every `period`. The tasks run on a pool
// whose threads follow the refreshes in progress, and an agent whose
// refresh from an earlier round still runs is passed over, so that a stuck
// cloud holds one thread, not one more per round.
//
// Thread-safe. Start and Stop may be called from any thread but the loop's
// own.
class Discovery {
 public:
  explicit Discovery(std::chrono::milliseconds period = std::chrono::minutes(5)) : period_(period) {}
  // Stop.
  ~Discovery();
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

  // Starts the loop; later calls, and calls after Stop, do nothing.
  void Start();
  // Ends the loop, lets the refreshes in progress end (those not yet begun
  // do not run) and joins every thread. Idempotent.
  void Stop();

 private:
  void Loop(std::stop_token stop);
  void Round(std::stop_token stop);

  const std::chrono::milliseconds period_;
  std::mutex mu_;
  bool started_ ABSL_GUARDED_BY(mu_) = false;
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
  std::set<const CloudAgent*> refreshing_ ABSL_GUARDED_BY(mu_);
  // Made by Start; destroyed (its threads joined) by Stop once the loop
  // that feeds it has ended.
  std::unique_ptr<utils::ElasticPool> pool_;
  std::jthread loop_;  // last
};

// For every agent in turn: its proxy updated from the system configuration
// (null: none given), then refreshed, forced when its proxy changed.
void SysConfigUpdate(const ::SystemConfiguration* sys);

// Every registered agent logs its internals.
void GetInternals();

}  // namespace kuv::controller::cloudconnector
