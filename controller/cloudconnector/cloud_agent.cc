#include "controller/cloudconnector/cloud_agent.h"

#include <glog/logging.h>

#include <map>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "controller/cloudconnector/datastore_client.h"
#include "controller/cloudconnector/loop_step.h"
#include "controller/cloudconnector/texts.h"
#include "utils/sleep.h"

namespace kuv::controller::cloudconnector {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, CloudAgentPtr> agents;
};

Registry& Agents() {
  static auto* r = new Registry;
  return *r;
}

bool SameProxy(const ::ProxyConfiguration& a, const ::ProxyConfiguration& b) {
  return a.host() == b.host() && a.port() == b.port() && a.username() == b.username() &&
         a.password() == b.password();
}

}  // namespace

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
  started_ = true;
  pool_ = std::make_unique<utils::ElasticPool>();
  loop_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

void Discovery::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  // No Start runs from here on: loop_ and pool_ are this thread's.
  loop_.request_stop();
  if (loop_.joinable()) loop_.join();
  pool_.reset();
}

void Discovery::Loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    LoopStep(kDiscoveryLoopName, [&] { Round(stop); });
    utils::SleepFor(period_, stop);
  }
}

void Discovery::Round(std::stop_token stop) {
  for (const CloudAgentPtr& agent : CloudAgents()) {
    if (stop.stop_requested()) return;
    if (agent->GetCloudType() != ::CLOUD_AWS) continue;
    {
      std::lock_guard lock(mu_);
      if (!refreshing_.insert(agent.get()).second) continue;
    }
    // The task holds the agent, so that its address names no other agent
    // while it is listed as refreshing.
    const bool queued = pool_->Submit([this, agent, stop] {
      if (!stop.stop_requested()) LoopStep(kDiscoveryLoopName, [&] { agent->Refresh(false); });
      std::lock_guard lock(mu_);
      refreshing_.erase(agent.get());
    });
    if (!queued) {
      std::lock_guard lock(mu_);
      refreshing_.erase(agent.get());
    }
  }
}

void SysConfigUpdate(const ::SystemConfiguration* sys) {
  for (const CloudAgentPtr& agent : CloudAgents()) {
    const bool changed = agent->ProxyUpdate(sys);
    agent->Refresh(changed);
  }
}

void GetInternals() {
  for (const CloudAgentPtr& agent : CloudAgents()) agent->GetInternals();
}

}  // namespace kuv::controller::cloudconnector
