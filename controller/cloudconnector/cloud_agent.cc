/*
 * Keeps the state all cloud agents share, a process-wide map of agents by cloud id, and a
 * scheduler that refreshes those agents on a bounded pool. A refresh enters through the loop's
 * rounds or RequestRefresh, waits in an ordered set, is admitted to a thread and runs. When it
 * returns, it is either queued again because it gave way or finished, and the freed thread goes to
 * the next one waiting. The scheduler's slots, queue and counts change under one mutex, while
 * agents are refreshed and threads joined outside it. A system configuration change updates each
 * agent's proxy first and then asks for its refresh.
 */
#include "controller/cloudconnector/cloud_agent.h"

#include <glog/logging.h>
#include <pthread.h>

#include <map>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "controller/cloudconnector/datastore_client.h"
#include "controller/cloudconnector/give_way.h"
#include "controller/cloudconnector/loop_step.h"
#include "controller/cloudconnector/texts.h"
#include "utils/freed_memory.h"
#include "utils/log_safe.h"
#include "utils/sleep.h"
#include "utils/start_thread.h"

namespace kuv::controller::cloudconnector {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, CloudAgentPtr> agents;
};

// Allocated once and never freed, so threads still running at process exit can go on using it.
Registry& Agents() {
  static auto* r = new Registry;
  return *r;
}

// The password is compared although ProxyText leaves it out, so a change of password alone counts
// as a change and logs the same text as old and new.
bool SameProxy(const ::ProxyConfiguration& a, const ::ProxyConfiguration& b) {
  return a.host() == b.host() && a.port() == b.port() && a.username() == b.username() &&
         a.password() == b.password();
}

}  // namespace

// An agent whose status was never set has a null one and is not ready.
bool AgentReady(const CloudAgent& agent) {
  const auto status = agent.GetCloudStatus();
  return status != nullptr && status->state() == ::CLOUD_STATE_PLACEMENT_READY;
}

std::string ProxyText(const ::ProxyConfiguration* proxy) {
  if (proxy == nullptr) return "<nil>";
  return absl::StrCat("{host:", proxy->host(), " port:", proxy->port(), " username:", proxy->username(), "}");
}

std::shared_ptr<const ::CloudStatus> CloudAgentBase::GetCloudStatus() const {
  std::lock_guard lock(mu_);
  return status_;
}

// Builds a new object instead of editing the current one, since readers may still hold that from
// GetCloudStatus. A reason given earlier does not carry over: with an empty one the field stays
// unset.
bool CloudAgentBase::SetCloudStatus(::CloudState state, const std::string& reason) {
  auto next = std::make_shared<::CloudStatus>();
  next->set_state(state);
  if (!reason.empty()) next->set_reason(reason);
  next->set_cc_id(cc_id_);
  std::lock_guard lock(mu_);
  status_ = std::move(next);
  return true;
}

std::shared_ptr<CcNotificationInfra> CloudAgentBase::GetInfra() const {
  std::lock_guard lock(mu_);
  return infra_;
}

void CloudAgentBase::SetInfra(std::shared_ptr<CcNotificationInfra> infra) {
  std::lock_guard lock(mu_);
  infra_ = std::move(infra);
}

CloudAgentBase::ProxyState CloudAgentBase::GetProxy() const {
  std::lock_guard lock(mu_);
  return proxy_;
}

void CloudAgentBase::CloseLog() {
  if (log_) log_->Close();
}

// Writes the identity, configuration and adapters without mu_, and their getters read them without
// it, so this has to finish before other threads use the agent. ProxyInitialize comes last because
// it reads cloud_cfg_ and ds_.
bool CloudAgentBase::BaseInitialize(const ::Cloud& cloud, std::shared_ptr<DatastoreClient> ds,
                                    std::shared_ptr<CCRpcCaller> rpc) {
  cc_id_ = cloud.uuid();
  cc_name_ = cloud.name();
  cc_type_ = cloud.has_vtype() ? cloud.vtype() : ::CLOUD_NONE;
  cloud_cfg_ = cloud;
  log_ = std::make_shared<AgentLogger>(cc_name_);
  ds_ = std::move(ds);
  rpc_ = std::move(rpc);
  ProxyInitialize();
  return true;
}

// The cloud's own proxy wins over the system's. With neither, the provider stays empty, which lets
// ProxyUpdate take up a system proxy later. The datastore is asked before mu_ is taken, so status
// readers do not wait for it.
void CloudAgentBase::ProxyInitialize() {
  ProxyState next;
  if (cloud_cfg_.has_proxy_configuration()) {
    next.proxy = cloud_cfg_.proxy_configuration();
    next.provider = kProxyFromCloud;
  } else if (ds_ != nullptr) {
    const std::optional<::SystemConfiguration> sys = ds_->DsGetSysConfig();
    if (sys.has_value() && sys->has_proxy_configuration()) {
      next.proxy = sys->proxy_configuration();
      next.provider = kProxyFromSysConfig;
    }
  }
  std::lock_guard lock(mu_);
  proxy_ = std::move(next);
}

// Returns true only when the proxy in use changed. A proxy from the cloud is never replaced, a
// null sys changes nothing, and a sys without a proxy clears only one that came from the system
// configuration.
bool CloudAgentBase::ProxyUpdate(const ::SystemConfiguration* sys) {
  std::unique_lock lock(mu_);
  if (proxy_.provider == kProxyFromCloud || sys == nullptr) return false;
  if (!sys->has_proxy_configuration()) {
    if (proxy_.provider != kProxyFromSysConfig || !proxy_.proxy.has_value()) return false;
    const std::string old = ProxyText(&*proxy_.proxy);
    proxy_ = {};
    lock.unlock();
    if (log_) log_->Info(absl::StrFormat(kProxyDeleted, old));
    return true;
  }
  const ::ProxyConfiguration& next = sys->proxy_configuration();
  if (proxy_.proxy.has_value() && SameProxy(*proxy_.proxy, next)) return false;
  const std::string old = ProxyText(proxy_.proxy.has_value() ? &*proxy_.proxy : nullptr);
  proxy_.proxy = next;
  proxy_.provider = kProxyFromSysConfig;
  // Logging happens outside mu_. That is possible because old is a copy and next refers to sys,
  // not to proxy_.
  lock.unlock();
  if (log_) log_->Info(absl::StrFormat(kProxyChanged, old, ProxyText(&next)));
  return true;
}

CloudAgentPtr GetCloudAgent(const std::string& cloud_id) {
  Registry& r = Agents();
  std::lock_guard lock(r.mu);
  auto it = r.agents.find(cloud_id);
  return it == r.agents.end() ? nullptr : it->second;
}

// The id is read before the agent is moved from. An agent already registered under it is replaced,
// but lives on while others hold it.
void AddCloudAgent(CloudAgentPtr agent) {
  if (agent == nullptr) return;
  const std::string id = agent->GetCloudID();
  Registry& r = Agents();
  std::lock_guard lock(r.mu);
  r.agents[id] = std::move(agent);
}

void DeleteCloudAgent(const std::string& cloud_id) {
  Registry& r = Agents();
  std::lock_guard lock(r.mu);
  r.agents.erase(cloud_id);
}

// Callers work on the copy without the registry's lock, so an agent may use the registry while it
// is being called. An agent removed meanwhile can still be visited.
std::vector<CloudAgentPtr> CloudAgents() {
  Registry& r = Agents();
  std::lock_guard lock(r.mu);
  std::vector<CloudAgentPtr> out;
  out.reserve(r.agents.size());
  for (const auto& [id, agent] : r.agents) out.push_back(agent);
  return out;
}

Discovery::~Discovery() { Stop(); }

void Discovery::Start() {
  std::lock_guard lock(mu_);
  if (started_ || stopped_) return;
  if (pool_ == nullptr) {
    pool_ = std::make_unique<utils::ElasticPool>(std::chrono::seconds(30), kRefreshThreads, kRefreshThread,
                                                 &utils::ReturnFreedMemorySoon);
  }
  // The new thread stops at its first lock of mu_ until Start returns, so loop_ and started_ are
  // set before it does any work.
  absl::StatusOr<std::jthread> loop = utils::StartThread([this](std::stop_token stop) { Loop(stop); });
  if (!loop.ok()) {
    // Tried again by the next cloud's agent.
    LOG_EVERY_T(ERROR, 10) << absl::StrFormat(kDiscoveryNotStarted, loop.status().message());
    return;
  }
  started_ = true;
  loop_ = *std::move(loop);
}

// The flag is set and the stops are requested under mu_, but the joins come after it is released:
// Loop and Run both need mu_ to finish.
void Discovery::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    // The refreshes in progress end early; those asked for after them, and
    // those waiting for a thread, do not run.
    for (auto& [key, slot] : slots_) {
      slot.again = false;
      // Callbacks registered on a stop token run on the thread that requests the stop, here with
      // mu_ held, so a refresh must not call back into Discovery from one.
      if (slot.stop != nullptr) slot.stop->request_stop();
    }
    // A waiting refresh has no thread that would later remove its slot, so it goes here. Running
    // ones are removed by their own Run.
    for (const WaitKey& w : waiting_) slots_.erase(std::get<2>(w));
    waiting_.clear();
    cv_.notify_all();
  }
  // Nothing hands the pool work from here on: loop_ and pool_ are this
  // thread's.
  loop_.request_stop();
  if (loop_.joinable()) loop_.join();
  pool_.reset();
}

void Discovery::Loop(std::stop_token stop) {
  // Named for itself: it starts on whichever thread made the first agent.
  pthread_setname_np(pthread_self(), kDiscoveryThread);
  // How often the refreshes are looked at while some wait for a thread.
  constexpr std::chrono::milliseconds kLook{100};
  auto next_round = std::chrono::steady_clock::now();
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (std::chrono::steady_clock::now() >= next_round) {
      // Round takes mu_ itself, and the mutex is not recursive.
      lock.unlock();
      LoopStep(kDiscoveryLoopName, [&] { Round(stop); });
      lock.lock();
      // The period counts from the end of a round: with 5 minutes and a round of 10 seconds,
      // rounds start 5 minutes 10 seconds apart.
      next_round = std::chrono::steady_clock::now() + period_;
    }
    GiveWayLocked();
    auto until = next_round;
    // Whether a refresh should give way depends on time passing, which nobody notifies, so the
    // wait is cut to kLook while the threads are full.
    if (!waiting_.empty() && on_threads_ >= kRefreshThreads) {
      until = std::min(until, std::chrono::steady_clock::now() + kLook);
    }
    // The wait ends when either count differs from these. A run that gives way and is replaced at
    // once leaves both as they were, say 64 running and 3 waiting; the kLook deadline covers that.
    const size_t waiting = waiting_.size(), on_threads = on_threads_;
    cv_.wait_until(lock, stop, until,
                   [&] { return waiting_.size() != waiting || on_threads_ != on_threads; });
  }
}

void Discovery::Round(std::stop_token stop) {
  for (const CloudAgentPtr& agent : CloudAgents()) {
    if (stop.stop_requested()) return;
    if (agent->GetCloudType() != ::CLOUD_AWS) continue;
    std::lock_guard lock(mu_);
    if (stopped_) return;
    Slot& slot = slots_[agent.get()];
    if (slot.in_hand) continue;  // still the refresh of an earlier round
    slot.agent = agent;
    LaunchLocked(slot, false);
  }
}

// Refreshes already asked are only counted, so ChooseGiveWay knows how many threads are due to
// come free. runs and run_slots are filled in step, so an index it returns fits both.
void Discovery::GiveWayLocked() {
  if (waiting_.empty() || on_threads_ < kRefreshThreads) return;
  const auto now = std::chrono::steady_clock::now();
  std::vector<GiveWayRun> runs;
  std::vector<Slot*> run_slots;
  size_t asked = 0;
  for (auto& [key, slot] : slots_) {
    if (!slot.on_thread) continue;
    if (slot.yield_asked) {
      ++asked;
      continue;
    }
    runs.push_back({slot.spent, slot.since});
    run_slots.push_back(&slot);
  }
  std::vector<GiveWayClock::duration> waiting;
  waiting.reserve(waiting_.size());
  for (const WaitKey& w : waiting_) waiting.push_back(std::get<0>(w));
  for (const size_t i : ChooseGiveWay(runs, waiting, asked, now, patience_)) {
    Slot& slot = *run_slots[i];
    slot.yield_asked = true;
    slot.yield->request_stop();
    LOG(INFO) << absl::StrFormat(
        kRefreshGivesWay, utils::LogSafe(slot.agent->GetCloudID()),
        std::chrono::duration_cast<std::chrono::milliseconds>(now - slot.since).count(), kRefreshThreads);
  }
}

void Discovery::RequestRefresh(const CloudAgentPtr& agent, bool force, bool supersede) {
  if (agent == nullptr) return;
  std::lock_guard lock(mu_);
  if (stopped_) return;
  Slot& slot = slots_[agent.get()];
  if (!slot.in_hand) {
    slot.agent = agent;
    LaunchLocked(slot, force);
    return;
  }
  if (!slot.on_thread) {
    // Not begun (or given way): it runs as this one asks too. After a
    // change of configuration it is a refresh of its own, whatever the
    // one before spent.
    slot.force = slot.force || force;
    // The key in waiting_ is built from spent, so it is erased before spent changes. With its 40
    // seconds forgotten, the refresh passes one that spent 10 but queues behind those that spent
    // nothing. No admission is needed: while something waits, every thread is taken.
    if (supersede && slot.spent != GiveWayClock::duration::zero()) {
      waiting_.erase({slot.spent, slot.queued_as, agent.get()});
      slot.spent = {};
      WaitLocked(slot);
    }
    return;
  }
  slot.again = true;
  slot.again_force = slot.again_force || force;
  if (supersede && slot.stop != nullptr) slot.stop->request_stop();
}

// A running refresh keeps its slot until its Run ends and, with again cleared, removes it. A
// waiting one never reaches Run, so its key and slot are removed here.
void Discovery::Cancel(const CloudAgent* agent) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(agent);
  if (it == slots_.end()) return;
  Slot& slot = it->second;
  slot.again = false;
  if (slot.stop != nullptr) slot.stop->request_stop();
  if (slot.in_hand && !slot.on_thread) {
    waiting_.erase({slot.spent, slot.queued_as, agent});
    slots_.erase(it);
  }
}

int Discovery::RunningForTest() {
  std::lock_guard lock(mu_);
  int running = 0;
  for (const auto& [key, slot] : slots_) running += slot.in_hand ? 1 : 0;
  return running;
}

// The stop source is new each time because a requested stop cannot be taken back. AdmitLocked may
// erase the slot when the pool refuses the task, so callers must not touch it afterwards.
void Discovery::LaunchLocked(Slot& slot, bool force) {
  if (pool_ == nullptr) {
    pool_ = std::make_unique<utils::ElasticPool>(std::chrono::seconds(30), kRefreshThreads, kRefreshThread,
                                                 &utils::ReturnFreedMemorySoon);
  }
  slot.in_hand = true;
  slot.force = force;
  slot.stop = std::make_shared<std::stop_source>();
  slot.spent = {};
  WaitLocked(slot);
  AdmitLocked();
}

// The growing place number keeps keys unique and equal spent times in order of arrival. While the
// slot waits, spent and queued_as must stay as they are, since erasing rebuilds the key from them.
void Discovery::WaitLocked(Slot& slot) {
  slot.queued_as = next_place_++;
  waiting_.insert({slot.spent, slot.queued_as, slot.agent.get()});
  cv_.notify_all();
}

void Discovery::AdmitLocked() {
  while (!stopped_ && on_threads_ < kRefreshThreads && !waiting_.empty()) {
    // The first key has the least spent: one with 0 seconds and place 9 goes before one with 40
    // seconds and place 2.
    const CloudAgent* key = std::get<2>(*waiting_.begin());
    waiting_.erase(waiting_.begin());
    auto it = slots_.find(key);
    if (it == slots_.end()) continue;
    Slot& slot = it->second;
    slot.on_thread = true;
    slot.since = std::chrono::steady_clock::now();
    // Each run gets its own yield source, or a refresh that gave way once would be told to do so
    // again at once. The stop source stays the same across such runs.
    slot.yield = std::make_shared<std::stop_source>();
    slot.yield_asked = false;
    ++on_threads_;
    cv_.notify_all();
    // The task holds the agent, so that its address names no other agent
    // while it is listed as refreshing.
    if (!pool_->Submit([this, agent = slot.agent, force = slot.force, stop = slot.stop->get_token(),
                        yield = slot.yield->get_token()] { Run(agent, force, stop, yield); })) {
      // A refused task gives its thread count back and its slot goes, so a later round or request
      // can launch the agent afresh.
      --on_threads_;
      slots_.erase(it);
    }
  }
}

void Discovery::FinishLocked(std::map<const CloudAgent*, Slot>::iterator it) {
  Slot& slot = it->second;
  slot.in_hand = false;
  slot.stop = nullptr;
  slot.yield = nullptr;
  // The flags are cleared before the launch, so one request leads to one further run.
  if (slot.again && !stopped_) {
    const bool again_force = slot.again_force;
    slot.again = false;
    slot.again_force = false;
    LaunchLocked(slot, again_force);
    return;
  }
  slots_.erase(it);
}

void Discovery::Run(const CloudAgentPtr& agent, bool force, std::stop_token stop, std::stop_token yield) {
  {
    // Superseded, stopped or giving way, the refresh ends early and
    // publishes nothing.
    if (!stop.stop_requested()) LoopStep(kDiscoveryLoopName, [&] { agent->Refresh(force, stop, yield); });
  }
  std::lock_guard lock(mu_);
  --on_threads_;
  cv_.notify_all();
  auto it = slots_.find(agent.get());
  if (it != slots_.end()) {
    Slot& slot = it->second;
    slot.on_thread = false;
    // A stop outranks a yield. Queued again, a superseded refresh would keep its stopped source
    // and be skipped on its next turn; FinishLocked instead launches the request behind it with a
    // new source and nothing spent.
    if (yield.stop_requested() && !stop.stop_requested() && !stopped_) {
      // Run again from its start once its turn comes, after what has spent
      // less.
      slot.spent += SpentBy(std::chrono::steady_clock::now() - slot.since, agent->HeardFromCloud());
      WaitLocked(slot);
    } else {
      FinishLocked(it);
    }
  }
  // Needed on both paths, as this run's thread is free even when its slot is gone.
  AdmitLocked();
}

// An agent whose proxy did not change, for instance one with its cloud's own, still gets an
// unforced refresh that leaves a running one alone.
void SysConfigUpdate(const ::SystemConfiguration* sys, Discovery& discovery) {
  for (const CloudAgentPtr& agent : CloudAgents()) {
    const bool changed = agent->ProxyUpdate(sys);
    discovery.RequestRefresh(agent, changed, /*supersede=*/changed);
  }
}

void GetInternals() {
  for (const CloudAgentPtr& agent : CloudAgents()) agent->GetInternals();
}

}  // namespace kuv::controller::cloudconnector
