// A scripted cloud agent and task generator behind the cloud connector's
// interfaces, for tests and benchmarks of its service, schedulers and
// runner without a cloud. The agent answers read requests with replies
// that name the method and the cloud, records its refreshes, and takes its
// state from the test. The generator records every batch and makes tasks by
// a replaceable script; the default script gives:
//   attach/detach: one step task per request, then one VipNotifyTask for
//     the batch's attaches and detaches, depending on every step task;
//   update VIP: one allocation task that puts a reply on the request's slot
//     (without waiting) and closes it;
//   others (delete, sync, reconcile): one step task per request.
// Step tasks record when they start and end in one process-wide journal,
// may wait on a gate the test opens, and fail when the script says so.
//
// Thread-safe: tasks run on the runner's workers while a test reads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "controller/cloudconnector/cloud_agent.h"
#include "controller/cloudconnector/cloudconnector.h"
#include "controller/cloudconnector/tasks.h"

namespace kuv::testing {

namespace cc = kuv::controller::cloudconnector;

// A latch that tasks wait on (bounded, so a test that forgets it ends).
class Gate {
 public:
  void Open();
  void Close();
  // True when open before the limit.
  bool Wait(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// What the step tasks did, in order, process-wide: "start:<label>" and
// "end:<label>" entries.
class Journal {
 public:
  static Journal& Get();
  void Add(std::string entry);
  std::vector<std::string> Entries();
  void Clear();
  // Waits until some entry equals `entry`.
  bool WaitFor(const std::string& entry, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Index of the entry, or -1.
  int IndexOf(const std::string& entry);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> entries_;
};

// One step of work: journals "start:<label>", waits for its gate if any,
// then ends done, or failed with `fail_text` when that is set.
class StepTask : public cc::TaskBase {
 public:
  StepTask(std::string label, std::shared_ptr<Gate> gate = nullptr, std::string fail_text = "",
           bool fail = false);
  bool Execute() override;
  const std::string& label() const { return label_; }
  int executions() const { return executions_.load(); }

 private:
  const std::string label_;
  const std::shared_ptr<Gate> gate_;
  const std::string fail_text_;
  const bool fail_;
  std::atomic<int> executions_{0};
};

// A label for a request: its kind and, for VIP requests, "<kind>:<vip>";
// for update-VIP requests "updatevip:<subnet>"; for reconciles
// "reconcile:<cloud>".
std::string RequestLabel(const cc::Request& r);

class ScriptedAgent;

class ScriptedGenerator : public cc::TaskGenerator {
 public:
  using Script = std::function<cc::TaskList(const std::vector<cc::RequestPtr>&, ScriptedAgent&)>;
  explicit ScriptedGenerator(ScriptedAgent& agent) : agent_(agent) {}

  cc::TaskList GenerateTasks(const std::vector<cc::RequestPtr>& requests) override;

  void SetScript(Script script);
  // Every batch received, in order.
  std::vector<std::vector<cc::RequestPtr>> Batches();
  // Waits until `n` batches were received.
  bool WaitForBatches(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Gate the step tasks of the default script wait on (none: no wait).
  void SetGate(std::shared_ptr<Gate> gate);
  std::shared_ptr<Gate> gate();

  // The default script.
  cc::TaskList DefaultTasks(const std::vector<cc::RequestPtr>& requests);

 private:
  ScriptedAgent& agent_;
  std::mutex mu_;
  std::condition_variable cv_;
  Script script_;
  std::shared_ptr<Gate> gate_;
  std::vector<std::vector<cc::RequestPtr>> batches_;
};

class ScriptedAgent : public cc::CloudAgentBase {
 public:
  // The state the agent takes when initialised (with its reason).
  ScriptedAgent(::CloudState state = ::CLOUD_STATE_PLACEMENT_READY, std::string reason = "");

  absl::StatusOr<::cc_check_se_status_rsp> CcCheckSeStatus(const ::cc_check_se_status_req& req) override;
  absl::StatusOr<::cc_flavor_rsp> CcGetFlavors(const ::cc_flavor_req& req) override;
  absl::StatusOr<::cc_securitygroup_rsp> CcGetSecuritygroups(const ::cc_securitygroup_req& req) override;
  absl::StatusOr<::cc_zone_rsp> CcGetZones(const ::cc_zone_req& req) override;
  absl::StatusOr<::cc_lookup_nw_rsp> CcLookupNw(const ::cc_lookup_nw_req& req) override;
  absl::StatusOr<::cc_nw_runtime_rsp> CcNwRuntime(const ::cc_nw_runtime_req& req) override;
  absl::StatusOr<::cc_rsp> CcSeAction(const ::cc_se_action_req& req) override;
  absl::StatusOr<::cc_vm_runtime_rsp> CcVmRuntime(const ::cc_vm_runtime_req& req) override;
  void Deconfigure() override {}
  void GetInternals() override;
  std::shared_ptr<cc::TaskGenerator> GetTaskGenerator() override { return generator_; }
  bool Initialize(const ::Cloud& cloud, std::shared_ptr<cc::DatastoreClient> ds,
                  std::shared_ptr<cc::CCRpcCaller> rpc) override;
  void Refresh(bool force, std::stop_token stop = {}, std::stop_token yield = {}) override;

  ScriptedGenerator& generator() { return *generator_; }
  // The refreshes so far, in order (true: forced).
  std::vector<bool> Refreshes();
  bool WaitForRefreshes(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60));
  int internals_calls() const { return internals_.load(); }

 private:
  const ::CloudState initial_state_;
  const std::string initial_reason_;
  std::shared_ptr<ScriptedGenerator> generator_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<bool> refreshes_;
  std::atomic<int> internals_{0};
};

// The agents made by the factory below, by cloud uuid (the latest one).
class ScriptedAgents {
 public:
  static ScriptedAgents& Get();
  // The factory for the service: a ScriptedAgent initialised with the
  // cloud, in the state the test set for the cloud's uuid (ready by
  // default).
  cc::AgentFactory Factory();
  void SetInitialState(const std::string& cloud_uuid, ::CloudState state, std::string reason = "");
  std::shared_ptr<ScriptedAgent> Latest(const std::string& cloud_uuid);
  // Number of agents made for the cloud so far.
  int Made(const std::string& cloud_uuid);
  // Applied to every agent made from now on, as part of its making (its
  // initialisation): with the stop the service gave the factory.
  using MadeHook = std::function<void(ScriptedAgent&, std::stop_token)>;
  void OnMade(MadeHook fn);

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<::CloudState, std::string>> states_;
  std::map<std::string, std::shared_ptr<ScriptedAgent>> latest_;
  std::map<std::string, int> made_;
  MadeHook on_made_;
};

}  // namespace kuv::testing
