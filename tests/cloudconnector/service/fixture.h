// The test stack of the cloud connector's role: the stores of a worker (real
// redis servers with the project's scripts), a Datastore over them, one task
// queue that serves the role's service and the recording stand-in of
// "SeResMgrService" on "se_res_mgr" and calls them, the notification
// infrastructure, a stand-in event listener, and the role started once per
// process with scripted cloud agents. At start the datastore holds the AWS
// cloud "cloud-0" and the vCenter cloud "cloud-vc".
#pragma once

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "cloud_objects.pb.h"
#include "se_log.pb.h"
#include "se_res_mgr_rpc.pb.h"
#include "controller/cloudconnector/cloudconnector.h"
#include "controller/cloudconnector/datastore_client.h"
#include "controller/cloudconnector/notification.h"
#include "controller/cloudconnector/rpc_caller.h"
#include "infra/datastore.h"
#include "infra/transaction.h"
#include "infra/notification_infra.h"
#include "infra/paths.h"
#include "infra/service_state_info.h"
#include "infra/taskqueue.h"
#include "rpc/kuvrpc.h"
#include "tests/support/event_listener.h"
#include "tests/support/fixed_discovery.h"
#include "tests/support/log_capture.h"
#include "tests/support/scripted_agent.h"
#include "tests/support/service_standin.h"
#include "tests/support/text_proto.h"
#include "tests/support/wait.h"
#include "tests/support/worker_stack.h"
#include "tests/cloudconnector/role_stack.h"

namespace kuv::cc_service_test {

namespace cc = controller::cloudconnector;
using namespace std::chrono_literals;

inline constexpr char kClusterUuid[] = "cluster-6f1e2a3b-0000-4000-8000-000000000001";  // the stack's file

using testing::Text;

// The worker's own view of notifications and upgrades, counting how often
// the upgrade state was asked (once per pass of the reconcile loop).
class CountingInfra : public cc::CcNotificationInfra {
 public:
  CountingInfra(infra::NotificationInfra& notif, upgrade::UpgradeStateSource* state) : impl_(notif, state) {}
  infra::NotificationInfra& GetInfra() override { return impl_.GetInfra(); }
  bool GetUpgradeMode() override {
    const bool mode = impl_.GetUpgradeMode();
    std::lock_guard lock(mu_);
    ++asked_;
    cv_.notify_all();
    return mode;
  }
  long asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  bool WaitAsked(long n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return asked_ >= n; });
  }

 private:
  cc::CcNotificationInfraImpl impl_;
  std::mutex mu_;
  std::condition_variable cv_;
  long asked_ = 0;
};

class Stack : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (tq_ != nullptr) return;
    testing::CcRoleStack role;
    ASSERT_NO_FATAL_FAILURE(testing::StartCcRoleStack(
        "cc-service", {{"SeResMgrService", {"se_res_mgr"}}},
        [](infra::Datastore& ds) {
          for (const char* text : {R"(uuid: "cloud-0" name: "aws-zero" vtype: CLOUD_AWS tenant_uuid: "admin")",
                                   R"(uuid: "cloud-vc" name: "vc" vtype: CLOUD_VCENTER tenant_uuid: "admin")"}) {
            const auto cloud = Text<::Cloud>(text);
            ASSERT_TRUE(ds.Save("cloud", cloud.uuid(), &cloud, nullptr).ok());
            ASSERT_TRUE(ds.DbNotify("Cloud", "", cloud.uuid(), false, false, false).ok());
          }
        },
        &role));
    listener_ = role.listener;
    stack_ = role.stack;
    common_ = new std::shared_ptr<const infra::DatastoreCommon>(role.common);
    ds_ = new std::shared_ptr<infra::Datastore>(role.ds);
    standin_ = role.standin;
    tq_ = role.tq;
    notif_ = role.notif;
    infra_ = new std::shared_ptr<CountingInfra>(std::make_shared<CountingInfra>(*notif_, role.state));

    start_log_ = new testing::LogCapture();
    cc::CloudConnectorOptions options;
    options.new_agent = testing::ScriptedAgents::Get().Factory();
    options.ds = std::make_shared<cc::DatastoreClientImpl>(*ds_);
    options.rpc = std::make_shared<cc::CCRpcCallerImpl>();
    options.notif_infra = *infra_;
    options.reconcile_period = 100ms;
    options.discovery_period = 1h;
    options.update_vip_attempts = 3;
    options.update_vip_poll = 20ms;
    options.update_vip_sleep = 30ms;
    options.max_waiting_requests = kMaxWaiting;
    options.cloud_yield_patience = 500ms;
    service_ = &cc::Initialize(*notif_, std::move(options));
    testing::StopCcRoleAtEnd::Set(service_);
    tq_->Run();
    // The stored clouds are made beside the start, as notifications are.
    ASSERT_TRUE(testing::WaitFor([] { return start_log_->Contains(google::INFO, "Initialized 1 clouds"); }))
        << "the start's clouds were not made";
  }

  void SetUp() override {
    ASSERT_NE(tq_, nullptr) << "the stack did not start";
    standin_->Clear();
    // Each test waits for its own tasks' entries, also in a repeated run.
    testing::Journal::Get().Clear();
  }

  // Stores (deletes) the object and tells its table's watchers.
  static void SaveObject(const std::string& table, const google::protobuf::Message& object, const std::string& uuid) {
    ASSERT_TRUE((*ds_)->Save(table, uuid, &object, nullptr).ok()) << uuid;
    ASSERT_TRUE((*ds_)->DbNotify(object.GetDescriptor()->name(), "", uuid, false, false, false).ok()) << uuid;
  }
  static void SaveCloud(const ::Cloud& cloud) { SaveObject("cloud", cloud, cloud.uuid()); }
  static void DeleteCloud(const std::string& uuid) {
    ASSERT_TRUE((*ds_)->Delete("cloud", uuid).ok()) << uuid;
    ASSERT_TRUE((*ds_)->DbNotify("Cloud", "", uuid, true, false, false).ok()) << uuid;
  }

  // One call of the service through the task-queue client.
  template <class Reply>
  static Reply Call(const std::string& method, const google::protobuf::Message& req) {
    return testing::CcCall<Reply>(tq_, method, req);
  }

  // The event records about the cloud (their object name) that the
  // listener got after its first `seen` frames, once at least `n` arrived
  // (fewer at the limit).
  static std::vector<::EventLog> EventsAfter(size_t seen, size_t n, const std::string& cloud) {
    return testing::CcEventsAfter(*listener_, seen, n, cloud);
  }

  // The attach (detach) statuses the stand-in got for the cookie.
  template <class Status>
  static std::vector<Status> Statuses(const char* method, const std::string& cookie) {
    return testing::CcStatuses<Status>(*standin_, method, cookie);
  }

  // The requests of one cloud that may wait at its scheduler.
  static constexpr int kMaxWaiting = 20;

  static inline testing::WorkerStack* stack_ = nullptr;
  static inline std::shared_ptr<const infra::DatastoreCommon>* common_ = nullptr;
  static inline std::shared_ptr<infra::Datastore>* ds_ = nullptr;
  static inline infra::Taskqueue* tq_ = nullptr;
  static inline infra::NotificationInfra* notif_ = nullptr;
  static inline std::shared_ptr<CountingInfra>* infra_ = nullptr;
  static inline testing::RecordingServices* standin_ = nullptr;
  static inline testing::EventListenerStub* listener_ = nullptr;
  static inline testing::LogCapture* start_log_ = nullptr;
  static inline cc::CloudConnectorService* service_ = nullptr;
};

}  // namespace kuv::cc_service_test
