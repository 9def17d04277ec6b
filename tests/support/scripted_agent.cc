/*
 * Stands in for a cloud: a factory makes agents that answer reads at once with canned replies, and
 * each agent's generator turns request batches into tasks that journal their start and end. A
 * batch or agent uses the script, gate, state or hook in force when it is made, so a test sets
 * these first, then waits on journal entries, batch counts or refresh counts. Agents are kept by
 * cloud uuid so that the test can reach the one the factory handed out. The journal and the agent
 * registry are process-wide, so their contents carry over between tests in one process.
 */
#include "tests/support/scripted_agent.h"

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "controller/cloudconnector/requests.h"

namespace kuv::testing {

void Gate::Open() {
  std::lock_guard lock(mu_);
  open_ = true;
  cv_.notify_all();
}

// Wakes nobody. A waiter that Open notified but that has not yet retaken the lock finds the flag
// false and goes on waiting, so Open followed at once by Close may let no one through.
void Gate::Close() {
  std::lock_guard lock(mu_);
  open_ = false;
}

bool Gate::Wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return open_; });
}

Journal& Journal::Get() {
  // Never deleted, so worker threads still running at process exit can journal without touching a
  // destroyed object.
  static auto* j = new Journal;
  return *j;
}

void Journal::Add(std::string entry) {
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(entry));
  // Waiters may want different entries, so all are woken; notify_one could pick one that this
  // entry does not satisfy.
  cv_.notify_all();
}

std::vector<std::string> Journal::Entries() {
  std::lock_guard lock(mu_);
  return entries_;
}

void Journal::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

// Searches from the first entry, so one already recorded returns at once. A label that runs twice
// is satisfied by its first run; Clear in between to wait for the second.
bool Journal::WaitFor(const std::string& entry, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit,
                      [&] { return std::find(entries_.begin(), entries_.end(), entry) != entries_.end(); });
}

int Journal::IndexOf(const std::string& entry) {
  std::lock_guard lock(mu_);
  auto it = std::find(entries_.begin(), entries_.end(), entry);
  // The first match counts. With entries start:a, start:b, end:a, "end:a" gives 2 and "start:b"
  // gives 1, which shows that b started before a ended.
  return it == entries_.end() ? -1 : static_cast<int>(it - entries_.begin());
}

StepTask::StepTask(std::string label, std::shared_ptr<Gate> gate, std::string fail_text, bool fail)
    : label_(std::move(label)), gate_(std::move(gate)), fail_text_(std::move(fail_text)), fail_(fail) {}

bool StepTask::Execute() {
  ++executions_;
  SetStatus(cc::kTaskRunning);
  Journal::Get().Add("start:" + label_);
  // The result is ignored: once the gate's default limit runs out, the step goes on as if it had
  // been opened.
  if (gate_ != nullptr) gate_->Wait();
  // Journaled before the final status is set, so a test that saw this entry may still read the
  // running status.
  Journal::Get().Add("end:" + label_);
  if (fail_) {
    Fail(fail_text_);
  } else {
    SetStatus(cc::kTaskDone);
  }
  return true;
}

std::string RequestLabel(const cc::Request& r) {
  // Indexed by the request type's number, so the order must follow those numbers. A type outside 0
  // to 5 becomes "unknown".
  static const char* kinds[] = {"attach", "detach", "delete", "sync", "updatevip", "reconcile"};
  const int t = r.GetType();
  std::string label = t >= 0 && t < 6 ? kinds[t] : "unknown";
  // A request with an empty VIP keeps the bare kind: "attach", not "attach:".
  if (const auto* v = dynamic_cast<const cc::VipFipRequest*>(&r); v != nullptr && !v->Vip.empty()) {
    absl::StrAppend(&label, ":", v->Vip);
  }
  if (const auto* u = dynamic_cast<const cc::UpdateVipRequest*>(&r)) absl::StrAppend(&label, ":", u->GetObjectID());
  if (t == cc::kReconcile) absl::StrAppend(&label, ":", r.GetCloudUUID());
  return label;
}

namespace {

// The allocation of an update-VIP request: its one reply on the slot.
class AllocationTask : public cc::TaskBase {
 public:
  AllocationTask(std::shared_ptr<const cc::UpdateVipRequest> request, std::shared_ptr<Gate> gate)
      : request_(std::move(request)), gate_(std::move(gate)) {}
  bool Execute() override {
    const std::string label = RequestLabel(*request_);
    Journal::Get().Add("start:" + label);
    if (gate_ != nullptr) gate_->Wait();
    ::cc_update_vip_rsp reply;
    reply.set_ret_status(::SYSERR_SUCCESS);
    reply.set_ret_string(absl::StrCat("allocated in ", request_->GetObjectID()));
    reply.mutable_alloced_vip()->set_addr("10.9.9.9");
    reply.mutable_alloced_vip()->set_type(::V4);
    // Comes before the end entry and the done status, so whoever sees either knows the reply was
    // already put. A request without a slot skips this and still ends done.
    if (request_->Resp != nullptr) cc::PutUpdateVipReply(*request_->Resp, std::move(reply));
    Journal::Get().Add("end:" + label);
    SetStatus(cc::kTaskDone);
    return true;
  }

 private:
  const std::shared_ptr<const cc::UpdateVipRequest> request_;
  const std::shared_ptr<Gate> gate_;
};

}  // namespace

cc::TaskList ScriptedGenerator::GenerateTasks(const std::vector<cc::RequestPtr>& requests) {
  Script script;
  {
    // The script is copied here and run after the lock is released, because DefaultTasks calls
    // gate(), which takes the same non-recursive mutex. The batch is announced before its tasks
    // exist, so a return from WaitForBatches does not mean they were made.
    std::lock_guard lock(mu_);
    batches_.push_back(requests);
    script = script_;
    cv_.notify_all();
  }
  return script ? script(requests, agent_) : DefaultTasks(requests);
}

// An empty script brings back DefaultTasks. A batch already being made keeps the copy it took.
void ScriptedGenerator::SetScript(Script script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

std::vector<std::vector<cc::RequestPtr>> ScriptedGenerator::Batches() {
  std::lock_guard lock(mu_);
  return batches_;
}

bool ScriptedGenerator::WaitForBatches(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return batches_.size() >= n; });
}

// Affects batches made afterwards. Tasks already made hold their old gate, which must itself be
// opened to release them.
void ScriptedGenerator::SetGate(std::shared_ptr<Gate> gate) {
  std::lock_guard lock(mu_);
  gate_ = std::move(gate);
}

std::shared_ptr<Gate> ScriptedGenerator::gate() {
  std::lock_guard lock(mu_);
  return gate_;
}

// Keeps two lists: tasks is the result, steps is what the notify task depends on. For a batch of
// attach, update VIP and delete, the result is step, allocation, step, notify; the notify task
// waits for both steps, the delete's included, but not for the allocation.
cc::TaskList ScriptedGenerator::DefaultTasks(const std::vector<cc::RequestPtr>& requests) {
  cc::TaskList tasks;
  cc::TaskList steps;
  std::vector<std::shared_ptr<const cc::VipFipRequest>> notify;
  const std::string cloud = agent_.GetCloudID();
  const std::shared_ptr<Gate> g = gate();
  for (const cc::RequestPtr& r : requests) {
    if (r->GetType() == cc::kUpdateVip) {
      auto u = std::dynamic_pointer_cast<const cc::UpdateVipRequest>(r);
      auto t = std::make_shared<AllocationTask>(u, g);
      t->Init(cloud, r->GetObjectID(), r->GetObjectID(), cc::kAllocateVipFipTask, agent_.GetAgentLogger());
      tasks.push_back(t);
      continue;
    }
    auto t = std::make_shared<StepTask>(RequestLabel(*r), g);
    t->Init(cloud, r->GetObjectID(), r->GetObjectID(), cc::kAssignIpTask, agent_.GetAgentLogger());
    steps.push_back(t);
    tasks.push_back(t);
    if (r->GetType() == cc::kAttachIp || r->GetType() == cc::kDetachIp) {
      notify.push_back(std::dynamic_pointer_cast<const cc::VipFipRequest>(r));
    }
  }
  // A non-empty notify list implies a non-empty batch, so front() is valid; it is the batch's
  // first request of whatever kind.
  if (!notify.empty()) {
    auto n = std::make_shared<cc::VipNotifyTask>();
    n->InitNotify(notify, cloud, requests.front()->GetObjectID(), agent_.GetRpcClient(), agent_.GetAgentLogger());
    n->SetDependencies(steps);
    tasks.push_back(n);
  }
  return tasks;
}

// The generator only stores the reference, so it can take *this before construction ends. It must
// not make tasks once the agent is gone.
ScriptedAgent::ScriptedAgent(::CloudState state, std::string reason)
    : initial_state_(state), initial_reason_(std::move(reason)), generator_(std::make_shared<ScriptedGenerator>(*this)) {}

bool ScriptedAgent::Initialize(const ::Cloud& cloud, std::shared_ptr<cc::DatastoreClient> ds,
                               std::shared_ptr<cc::CCRpcCaller> rpc) {
  BaseInitialize(cloud, std::move(ds), std::move(rpc));
  // Set after the base initialisation, so the scripted state is the last one set here. A state
  // that stands for failure still returns true.
  SetCloudStatus(initial_state_, initial_reason_);
  return true;
}

namespace {

template <class Reply>
Reply Named(const char* method, const std::string& cloud) {
  Reply r;
  r.set_ret_status(::SYSERR_SUCCESS);
  r.set_ret_string(absl::StrCat(method, " of ", cloud));
  return r;
}

}  // namespace

absl::StatusOr<::cc_check_se_status_rsp> ScriptedAgent::CcCheckSeStatus(const ::cc_check_se_status_req&) {
  return Named<::cc_check_se_status_rsp>("CcCheckSeStatus", GetCloudID());
}
absl::StatusOr<::cc_flavor_rsp> ScriptedAgent::CcGetFlavors(const ::cc_flavor_req&) {
  return Named<::cc_flavor_rsp>("CcGetFlavors", GetCloudID());
}
absl::StatusOr<::cc_securitygroup_rsp> ScriptedAgent::CcGetSecuritygroups(const ::cc_securitygroup_req&) {
  return Named<::cc_securitygroup_rsp>("CcGetSecuritygroups", GetCloudID());
}
absl::StatusOr<::cc_zone_rsp> ScriptedAgent::CcGetZones(const ::cc_zone_req&) {
  return Named<::cc_zone_rsp>("CcGetZones", GetCloudID());
}
absl::StatusOr<::cc_lookup_nw_rsp> ScriptedAgent::CcLookupNw(const ::cc_lookup_nw_req&) {
  return Named<::cc_lookup_nw_rsp>("CcLookupNw", GetCloudID());
}
absl::StatusOr<::cc_nw_runtime_rsp> ScriptedAgent::CcNwRuntime(const ::cc_nw_runtime_req&) {
  return Named<::cc_nw_runtime_rsp>("CcNwRuntime", GetCloudID());
}
absl::StatusOr<::cc_rsp> ScriptedAgent::CcSeAction(const ::cc_se_action_req&) {
  return Named<::cc_rsp>("CcSeAction", GetCloudID());
}
absl::StatusOr<::cc_vm_runtime_rsp> ScriptedAgent::CcVmRuntime(const ::cc_vm_runtime_req&) {
  return Named<::cc_vm_runtime_rsp>("CcVmRuntime", GetCloudID());
}

void ScriptedAgent::GetInternals() { ++internals_; }

// Ends at once and ignores both stop tokens; only the force flag is kept.
void ScriptedAgent::Refresh(bool force, std::stop_token, std::stop_token) {
  std::lock_guard lock(mu_);
  refreshes_.push_back(force);
  cv_.notify_all();
}

std::vector<bool> ScriptedAgent::Refreshes() {
  std::lock_guard lock(mu_);
  return refreshes_;
}

bool ScriptedAgent::WaitForRefreshes(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return refreshes_.size() >= n; });
}

ScriptedAgents& ScriptedAgents::Get() {
  static auto* a = new ScriptedAgents;
  return *a;
}

cc::AgentFactory ScriptedAgents::Factory() {
  return [this](const ::Cloud& cloud, std::shared_ptr<cc::DatastoreClient> ds, std::shared_ptr<cc::CCRpcCaller> rpc,
                std::stop_token hard, std::stop_token yield) -> cc::CloudAgentPtr {
    // A scripted agent's hooks end alike however its making is cut.
    std::stop_source cut;
    // Either token trips cut. If one is already stopped, its callback runs right here, so the hook
    // sees the stop from its start. The callbacks refer to cut, which is declared first so that it
    // outlives them.
    const std::stop_callback on_stop(hard, [&cut] { cut.request_stop(); });
    const std::stop_callback on_yield(yield, [&cut] { cut.request_stop(); });
    const std::stop_token stop = cut.get_token();
    ::CloudState state = ::CLOUD_STATE_PLACEMENT_READY;
    std::string reason;
    MadeHook on_made;
    {
      std::lock_guard lock(mu_);
      if (auto it = states_.find(cloud.uuid()); it != states_.end()) std::tie(state, reason) = it->second;
      on_made = on_made_;
    }
    auto agent = std::make_shared<ScriptedAgent>(state, reason);
    agent->Initialize(cloud, std::move(ds), std::move(rpc));
    // Runs without the lock, so a hook may block or call the registry's methods. The agent is
    // recorded only afterwards: during the hook, Latest does not yet give this agent and Made does
    // not count it.
    if (on_made) on_made(*agent, stop);
    std::lock_guard lock(mu_);
    latest_[cloud.uuid()] = agent;
    ++made_[cloud.uuid()];
    return agent;
  };
}

void ScriptedAgents::SetInitialState(const std::string& cloud_uuid, ::CloudState state, std::string reason) {
  std::lock_guard lock(mu_);
  states_[cloud_uuid] = {state, std::move(reason)};
}

// The map shares ownership, so the latest agent stays alive here until another is made for the
// same cloud.
std::shared_ptr<ScriptedAgent> ScriptedAgents::Latest(const std::string& cloud_uuid) {
  std::lock_guard lock(mu_);
  auto it = latest_.find(cloud_uuid);
  return it == latest_.end() ? nullptr : it->second;
}

int ScriptedAgents::Made(const std::string& cloud_uuid) {
  std::lock_guard lock(mu_);
  // Inserts a zero for an unknown cloud, so this read can change the map and needs the lock.
  return made_[cloud_uuid];
}

void ScriptedAgents::OnMade(MadeHook fn) {
  std::lock_guard lock(mu_);
  on_made_ = std::move(fn);
}

}  // namespace kuv::testing
