#include "controller/cloudconnector/events.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "alert/event_api.h"
#include "cloud_events.pb.h"
#include "infra/cluster_nodes.h"
#include "se_log.pb.h"

namespace kuv::controller::cloudconnector {

namespace {

// The event listener runs on every controller node.
constexpr char kEventHost[] = "localhost";

// One replaceable function: readers copy the pointer under the lock and
// call it unlocked, so a replacement never waits for a call in progress.
template <class Fn>
class Hook {
 public:
  explicit Hook(Fn fallback) : fallback_(std::make_shared<const Fn>(std::move(fallback))), current_(fallback_) {}
  std::shared_ptr<const Fn> Get() const {
    std::lock_guard lock(mu_);
    return current_;
  }
  void Set(Fn fn) {
    auto next = fn ? std::make_shared<const Fn>(std::move(fn)) : fallback_;
    std::lock_guard lock(mu_);
    current_ = std::move(next);
  }

 private:
  const std::shared_ptr<const Fn> fallback_;
  mutable std::mutex mu_;
  std::shared_ptr<const Fn> current_;
};

Hook<EventGeneratorFn>& EventHook() {
  static auto* hook = new Hook<EventGeneratorFn>(LogEvent);
  return *hook;
}

// The worker runtime's cluster uuid, read again at most every few seconds:
// it is read from the cluster file (or ZooKeeper) and every attach and
// detach status names it, so reading it each time cost each status a
// parse of the file.
std::string CachedClusterUuid() {
  static constexpr std::chrono::seconds kReadAgainAfter{5};
  static std::mutex mu;
  static std::string uuid;
  static std::chrono::steady_clock::time_point read_at;
  static bool read = false;
  std::lock_guard lock(mu);
  const auto now = std::chrono::steady_clock::now();
  if (!read || now - read_at >= kReadAgainAfter) {
    uuid = infra::ClusterUuid();
    read_at = now;
    read = true;
  }
  return uuid;
}

Hook<ClusterUuidFn>& ClusterUuidHook() {
  static auto* hook = new Hook<ClusterUuidFn>(CachedClusterUuid);
  return *hook;
}

}  // namespace

void LogEvent(::EventId event, const google::protobuf::Message* details, const std::string& obj_name,
              const std::string& obj_uuid, const std::string& tenant_uuid, ::KuvObjectType obj_type,
              const std::vector<std::string>& related_uuids) {
  alert::EventApi& api = alert::GetEventAPI(kEventHost);
  ::LogMessage message;
  ::EventLog* log = message.add_eventlogs();
  log->set_obj_uuid(obj_uuid);
  log->set_report_timestamp(alert::GetCurrTimestamp());
  log->set_event_id(event);
  log->set_obj_type(obj_type);
  log->set_obj_name(obj_name);
  log->set_module(::CLOUD_CONNECTOR);
  log->set_tenant(tenant_uuid);
  for (const std::string& uuid : related_uuids) log->add_related_uuids(uuid);
  ::EventDetails* out = log->mutable_event_details();
  if (const auto* ip = dynamic_cast<const ::CloudIpChange*>(details)) {
    *out->mutable_cc_ip_details() = *ip;
  } else if (const auto* aws = dynamic_cast<const ::AWSSetup*>(details)) {
    *out->mutable_aws_infra_details() = *aws;
  }
  api.GenerateEvent(message);
}

void EventGenerator(::EventId event, const google::protobuf::Message* details, const std::string& obj_name,
                    const std::string& obj_uuid, const std::string& tenant_uuid, ::KuvObjectType obj_type,
                    const std::vector<std::string>& related_uuids) {
  (*EventHook().Get())(event, details, obj_name, obj_uuid, tenant_uuid, obj_type, related_uuids);
}

void SetEventGenerator(EventGeneratorFn hook) { EventHook().Set(std::move(hook)); }

std::string ClusterUuid() { return (*ClusterUuidHook().Get())(); }

void SetClusterUuid(ClusterUuidFn hook) { ClusterUuidHook().Set(std::move(hook)); }

}  // namespace kuv::controller::cloudconnector
