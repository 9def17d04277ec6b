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
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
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
  // Initialises the agent again when it needs it (forced: whatever its
  // state). A stop request ends it early, publishing nothing; a yield
  // request too, once the call waiting for its answer got it or its grace
  // passed (see AgentFactory).
  virtual void Refresh(bool force, std::stop_token stop = {}, std::stop_token yield = {}) = 0;
  virtual bool SetCloudStatus(::CloudState state, const std::string& reason) = 0;
  virtual void SetInfra(std::shared_ptr<CcNotificationInfra> infra) = 0;
  // Whether its last initialisation (also one cut short) had an answer of
  // the cloud's account to any of its calls, an error included, a call
  // whose answer came within the grace of a yield too; an agent that
  // cannot tell answers true. What a cut-short one spent counts more when
  // it had none.
  virtual bool HeardFromCloud() const { return true; }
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

// The refreshes of the agents: the discovery loop (every registered AWS
// agent refreshed, unforced, at once and then every `period`) and the
// refreshes a system configuration change asks for. An agent has at most
// one refresh in hand (the loop passes over an agent whose refresh is still
// in hand); a refresh asked for while one runs is run once after it, forced
// when any of the asks was, and one asked for while one waits for a thread
// joins it. One asked for because the configuration changed (supersede)
// also stops the one running, which ends early and publishes nothing: a
// correction made while a refresh waits on a bad configuration is taken
// within one refresh. The refreshes run side by side on at most
// kRefreshThreads threads, more waiting for one; while every thread is
// taken and refreshes wait, refreshes give way (give_way.h: cut short,
// publishing nothing, and run again later), so that no number of clouds
// whose refresh hangs holds back another cloud's.
//
// Thread-safe. Start and Stop may be called from any thread but the loop's
// own and the refreshes'.
class Discovery {
 public:
  explicit Discovery(std::chrono::milliseconds period = std::chrono::minutes(5),
                     std::chrono::milliseconds patience = std::chrono::seconds(1))
      : period_(period), patience_(patience) {}
  // Stop.
  ~Discovery();
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

  // Starts the loop; later calls, and calls after Stop, do nothing. A loop
  // whose thread could not be started (logged) is tried again by the next
  // call; meanwhile refreshes asked for still run, and none gives way.
  void Start();
  // Ends the loop, stops the refreshes in progress (they end early; those
  // not yet begun do not run) and joins every thread. Idempotent.
  void Stop();

  // A refresh of the agent (forced or not), now or after the one running;
  // with supersede, the one running is stopped. Never waits for a refresh.
  // After Stop nothing is refreshed.
  void RequestRefresh(const CloudAgentPtr& agent, bool force, bool supersede);
  // Stops the agent's refresh in progress, and one asked for after it (the
  // agent was replaced or removed).
  void Cancel(const CloudAgent* agent);
  // The agents with a refresh in hand now (running or waiting for a
  // thread).
  int RunningForTest();

  // The refreshes that run at once: more wait for one of them to end or to
  // give way.
  static constexpr size_t kRefreshThreads = 64;

 private:
  // One agent's refreshes: the one in hand (running, or waiting for a
  // thread: new or after it gave way), with its stop, and one asked for
  // after it.
  struct Slot {
    CloudAgentPtr agent;  // holds the address the slot is keyed by
    bool in_hand = false;
    bool force = false;
    std::shared_ptr<std::stop_source> stop;
    // On a thread since; what its runs that gave way took; its way to give
    // way (asked once a run).
    bool on_thread = false;
    std::chrono::steady_clock::time_point since;
    std::chrono::steady_clock::duration spent{};
    std::shared_ptr<std::stop_source> yield;
    bool yield_asked = false;
    uint64_t queued_as = 0;  // its place among the waiting ones
    bool again = false;
    bool again_force = false;
  };
  // The refreshes waiting for a thread: least spent first, then in the
  // order they came.
  using WaitKey = std::tuple<std::chrono::steady_clock::duration, uint64_t, const CloudAgent*>;

  void Loop(std::stop_token stop);
  void Round(std::stop_token stop);
  // Asks refreshes to give way while every thread is taken and some wait.
  void GiveWayLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Puts the agent's refresh in hand, waiting for a thread. REQUIRES: the
  // slot not in hand, not stopped.
  void LaunchLocked(Slot& slot, bool force) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void WaitLocked(Slot& slot) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Starts waiting refreshes while threads are free.
  void AdmitLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Ends the slot's refresh in hand: the one asked for after it is put in
  // hand, or the slot goes.
  void FinishLocked(std::map<const CloudAgent*, Slot>::iterator it) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Run(const CloudAgentPtr& agent, bool force, std::stop_token stop, std::stop_token yield);

  const std::chrono::milliseconds period_;
  const std::chrono::milliseconds patience_;
  std::mutex mu_;
  std::condition_variable_any cv_;  // under mu_: the refreshes in hand changed
  bool started_ ABSL_GUARDED_BY(mu_) = false;
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
  std::map<const CloudAgent*, Slot> slots_ ABSL_GUARDED_BY(mu_);
  std::set<WaitKey> waiting_ ABSL_GUARDED_BY(mu_);
  uint64_t next_place_ ABSL_GUARDED_BY(mu_) = 0;
  size_t on_threads_ ABSL_GUARDED_BY(mu_) = 0;
  // Made by the first Start or refresh asked for; destroyed (its threads
  // joined) by Stop once nothing can hand it more.
  std::unique_ptr<utils::ElasticPool> pool_;
  std::jthread loop_;  // last
};

// For every agent: its proxy updated from the system configuration (null:
// none given), then a refresh asked of `discovery`, forced (and stopping
// the one in progress, which waits on the old configuration) when its proxy
// changed. Returns without waiting for the refreshes.
void SysConfigUpdate(const ::SystemConfiguration* sys, Discovery& discovery);

// Every registered agent logs its internals.
void GetInternals();

}  // namespace kuv::controller::cloudconnector
