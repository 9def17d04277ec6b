// The stack of the runtime notification writer's tests: the stores of a
// worker (real redis servers with the project's scripts), PostgreSQL with
// the project's tables and the reference cache, a task queue serving this
// process's notification queues, the recording stand-in in place of the
// network manager ("network_mgr") and the vCenter manager ("vi_mgr"), and
// the writer itself, started on the notification infrastructure as the role
// starts it. Changes reach it as the controller's processes announce them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "analytics_profile.pb.h"
#include "application_profile.pb.h"
#include "cloud_objects.pb.h"
#include "controller/runnotifications/runnotifications.h"
#include "controller/runnotifications/texts.h"
#include "infra/datastore.h"
#include "infra/db.h"
#include "infra/db_cache.h"
#include "infra/ext_services.h"
#include "infra/notification_infra.h"
#include "infra/paths.h"
#include "infra/redis_client.h"
#include "infra/taskqueue.h"
#include "models/model.h"
#include "models/model_rows.h"
#include "models/startup.h"
#include "models/table_sql.h"
#include "protobuf-ext/registry.h"
#include "se.pb.h"
#include "vi_mgr_runtime.pb.h"
#include "rpc/kuvrpc.h"
#include "tests/support/log_capture.h"
#include "tests/support/notification_source.h"
#include "tests/support/process.h"
#include "tests/support/process_db.h"
#include "tests/support/refcache_server.h"
#include "tests/support/servers.h"
#include "tests/support/service_standin.h"
#include "tests/support/taskqueue_stack.h"
#include "tests/support/wait.h"
#include "tests/support/worker_stack.h"
#include "tests/support/test_paths.h"
#include "tests/support/in_flight.h"

namespace kuv::runnotif_test {

using controller::runnotifications::Writer;
using namespace std::chrono_literals;

using testing::ReadText;

// Holds the loop of one notification queue: while held, the stack's writer
// gets its notifications through a callback that stops at the blocker (a
// notification of `blocker_uuid`) until the gate opens, so that what is
// announced on that queue meanwhile waits unread. Restores the plain
// callback when it goes.
class LoopGate {
 public:
  LoopGate(infra::NotificationInfra& notif, Writer& writer) : notif_(notif), writer_(writer) {
    notif_.SetCallbackFunction([this](infra::Notification n, std::function<void()> done) {
      if (n.uuid == blocker_) {
        std::unique_lock l(mu_);
        held_ = true;
        cv_.notify_all();
        cv_.wait(l, [&] { return open_; });
      }
      writer_.Dispatch(std::move(n), std::move(done));
    });
  }
  ~LoopGate() {
    Open();
    notif_.SetCallbackFunction([w = &writer_](infra::Notification n, std::function<void()> done) {
      w->Dispatch(std::move(n), std::move(done));
    });
  }
  // Announces the blocker (announce(uuid) stores and announces it) and
  // waits until it holds its queue's loop.
  void Hold(const std::string& blocker_uuid, const std::function<absl::Status(const std::string&)>& announce) {
    {
      std::lock_guard l(mu_);
      blocker_ = blocker_uuid;
      open_ = false;
      held_ = false;
    }
    ASSERT_TRUE(announce(blocker_uuid).ok());
    std::unique_lock l(mu_);
    ASSERT_TRUE(cv_.wait_for(l, std::chrono::seconds(20), [&] { return held_; })) << "the blocker was never delivered";
  }
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  infra::NotificationInfra& notif_;
  Writer& writer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string blocker_;
  bool open_ = true;
  bool held_ = false;
};

class Stack : public ::testing::Test {
 protected:
  // Made once per process and kept until it exits: the task queue's loops
  // start once per process.
  static void SetUpTestSuite() {
    if (tq_ != nullptr) return;
    std::shared_ptr<const infra::DatastoreCommon> common;
    ASSERT_NO_FATAL_FAILURE(StartStores("runnotif", &common));

    standin_ = new testing::RecordingServices();
    ASSERT_TRUE(standin_->Serve("NetworkMgrService", {"network_mgr"}).ok());
    ASSERT_TRUE(standin_->Serve("VIMgrService", {"vi_mgr"}).ok());

    ASSERT_NO_FATAL_FAILURE(testing::StartProcessTaskqueue({.node_uuid = "runnotif-node",
                                                            .module_uuid = "runnotif",
                                                            .pool_size = 16,
                                                            .script_store_port = stack_->store().port(),
                                                            .shard_port = stack_->shard().port(),
                                                            .loop_poll = std::chrono::milliseconds(200)},
                                                           &tq_));

    writer_ds_ = new infra::Datastore(common);
    notif_ = new infra::NotificationInfra(tq_, writer_ds_);
    writer_ = new Writer(writer_ds_, Writer::Options{});
    writer_->Start(*notif_);
    tq_->Run();
  }

  void SetUp() override {
    ASSERT_NE(tq_, nullptr) << "the stack did not start";
    standin_->Clear();
  }

  // The stores, PostgreSQL with the project's tables, the default cloud
  // and the announcing side (the datastore's common part in *common).
  static void StartStores(const char* name, std::shared_ptr<const infra::DatastoreCommon>* common) {
    ext::Init();
    infra::InstallExtServices();
    models::Init();
    std::string err;
    stack_ = testing::WorkerStack::Start(name, &err).release();
    ASSERT_NE(stack_, nullptr) << err;
    testing::ModelDb db;
    ASSERT_NO_FATAL_FAILURE(testing::StartModelDb(stack_->root(), &db));
    pg_ = db.pg;
    refcache_ = db.refcache;
    // The cloud that objects without one belong to.
    Cloud cloud;
    cloud.set_uuid("Default-Cloud");
    cloud.set_name("Default-Cloud");
    cloud.set_vtype(CLOUD_NONE);
    cloud.set_tenant_uuid("admin");
    ASSERT_TRUE(Insert(cloud).ok());
    ASSERT_NO_FATAL_FAILURE(testing::MakeDatastoreCommon(stack_->objects().port(), stack_->locks().port(),
                                                         stack_->store().port(), common));
    source_ds_ = new infra::Datastore(*common);
    source_ = new testing::NotificationSource(*source_ds_);
  }

  // The default cloud and profiles that a virtual service refers to.
  static void VirtualServiceDefaults() {
    static bool done = false;
    if (done) return;
    ApplicationProfile http;
    http.set_uuid("applicationprofile-http-wt");
    http.set_name("System-HTTP");
    http.set_type(APPLICATION_PROFILE_TYPE_HTTP);
    http.set_tenant_uuid("admin");
    ASSERT_TRUE(Insert(http).ok());
    Sql("INSERT INTO api_networkprofile (uuid, name, tenant_ref_id) SELECT 'networkprofile-tcp-wt', "
        "'System-TCP-Proxy', id FROM api_tenant WHERE uuid = 'admin'");
    AnalyticsProfile analytics;
    analytics.set_uuid("analyticsprofile-wt");
    analytics.set_name("System-Analytics-Profile");
    analytics.set_tenant_uuid("admin");
    ASSERT_TRUE(Insert(analytics).ok());
    done = true;
  }

  // Runs SQL as the owner; fails the test on an error.
  static void Sql(const std::string& sql) {
    std::string e;
    ASSERT_TRUE(pg_->RunSql(sql, &e)) << e;
  }

  // The first column of the first row, nullopt for none or an error.
  static std::optional<std::string> Scalar(const std::string& sql, const std::vector<std::string>& params = {}) {
    auto db = infra::GetDb();
    if (db == nullptr) return std::nullopt;
    auto txn = db->Begin();
    if (!txn.ok()) return std::nullopt;
    auto rows = txn->Query(sql, params);
    txn->Rollback();
    if (!rows.ok() || rows->empty() || rows->front().empty()) return std::nullopt;
    return rows->front().begin()->second;
  }

  static std::string Table(const std::string& model) { return models::FindModelSpec(model)->Table(); }

  // The stored row of a model, or null.
  static std::unique_ptr<models::Model> Stored(const std::string& model, const std::string& uuid) {
    auto m = std::make_unique<models::Model>(*models::FindModelSpec(model));
    auto db = infra::GetDb();
    if (db == nullptr) return nullptr;
    auto txn = db->Begin();
    if (!txn.ok()) return nullptr;
    auto got = m->Load(*txn, uuid);
    txn->Rollback();
    return got.ok() ? std::move(m) : nullptr;
  }
  template <typename T>
  static std::optional<T> StoredMessage(const std::string& model, const std::string& uuid) {
    auto m = Stored(model, uuid);
    if (m == nullptr) return std::nullopt;
    auto pb = m->Protobuf();
    auto* typed = dynamic_cast<T*>(pb.get());
    if (typed == nullptr) return std::nullopt;
    return *typed;
  }

  // Stores a message through its model, as the controller's API would.
  static absl::Status Insert(google::protobuf::Message& config, google::protobuf::Message* runtime = nullptr) {
    models::Model m(*models::FindModelSpec(config.GetDescriptor()->name()));
    auto db = infra::GetDb();
    auto txn = db->Begin();
    if (!txn.ok()) return txn.status();
    infra::DbCache cache = infra::GetDbCache();
    auto saved = m.Save(*txn, cache, false, &config, runtime, false, false);
    if (!saved.ok()) return saved.status();
    return txn->Commit();
  }

  // Stores a vCenter cloud of this uuid.
  static absl::Status InsertVcenterCloud(const std::string& uuid) {
    Cloud c;
    c.set_uuid(uuid);
    c.set_name(uuid);
    c.set_vtype(CLOUD_VCENTER);
    c.set_tenant_uuid("admin");
    return Insert(c);
  }
  // A vCenter of that cloud as the vCenter manager reports it.
  static VIMgrVcenterRuntime Vcenter(const std::string& uuid, const std::string& cloud,
                                     VCENTER_DISCOVERY_STATE state) {
    VIMgrVcenterRuntime rt;
    rt.set_type(CLOUD_VCENTER);
    rt.set_uuid(uuid);
    rt.set_name("vc");
    rt.set_username("u");
    rt.set_vcenter_url("vcenter.example");
    rt.set_password("p");
    rt.set_cloud_uuid(cloud);
    rt.set_inventory_state(state);
    return rt;
  }

  // Starts kuv-worker as `uuid` in the runnotifications role on the stack
  // and its database, logging to `log`; waits for its main loop. The pid
  // (-1, with a test failure, when it does not get there).
  static pid_t StartRole(const std::string& uuid, const std::string& log) {
    std::vector<std::string> env = stack_->Env();
    env.push_back("KUV_PORT_DB=" + std::to_string(pg_->port()));
    env.push_back("KUV_PORT_DB_CACHE=" + std::to_string(refcache_->port()));
    const pid_t pid = testing::SpawnWorker(KUV_WORKER_BIN, uuid, "runnotifications", env, log);
    EXPECT_GT(pid, 0);
    if (pid > 0) {
      EXPECT_TRUE(testing::WaitForText(log, "Entering Main Event Loop", 30s)) << ReadText(log);
    }
    return pid;
  }

  static int64_t Redis(testing::RedisServer& s, const std::vector<std::string>& cmd) {
    infra::RedisClient c(s.host(), s.port());
    auto r = c.Do(cmd);
    return r.ok() ? r->integer : -1;
  }

  // Tasks of the queue in flight there (taken, not acknowledged yet).
  static int64_t InFlight(testing::RedisServer& s, const std::string& queue) {
    infra::RedisClient c(s.host(), s.port());
    auto r = testing::InFlight(c, queue);
    return r.ok() ? r->integer : -1;
  }

  // Every notification task of the writer's queues was taken and
  // acknowledged: nothing waits and nothing is in flight.
  static bool QueuesEmpty() {
    for (const char* part : {controller::runnotifications::kGroup, controller::runnotifications::kVimgrGroup}) {
      const std::string q = notif_->QueueName(part);
      for (testing::RedisServer* s : {&stack_->shard(), &stack_->store()}) {
        if (Redis(*s, {"LLEN", "q:" + q}) != 0 || InFlight(*s, q) != 0) return false;
      }
    }
    return true;
  }

  static inline testing::WorkerStack* stack_ = nullptr;
  static inline testing::PostgresServer* pg_ = nullptr;
  static inline testing::RefCacheServer* refcache_ = nullptr;
  static inline infra::Datastore* source_ds_ = nullptr;
  static inline infra::Datastore* writer_ds_ = nullptr;
  static inline testing::NotificationSource* source_ = nullptr;
  static inline testing::RecordingServices* standin_ = nullptr;
  static inline infra::Taskqueue* tq_ = nullptr;
  static inline infra::NotificationInfra* notif_ = nullptr;
  static inline Writer* writer_ = nullptr;
};

// A vCenter manager object of this type as the vCenter manager reports it.
template <typename T>
T VimgrObject(const std::string& uuid, const std::string& name) {
  T rt;
  rt.set_type(CLOUD_VCENTER);
  rt.set_uuid(uuid);
  rt.set_name(name);
  rt.set_managed_object_id("mo-" + uuid);
  return rt;
}

// The stack with a writer of the test's own (small pools, say) on the
// stack's notifications until the test ends, and names of each run's own.
class OwnWriter : public Stack {
 protected:
  void Use(Writer::Options options) {
    local_ = std::make_unique<Writer>(writer_ds_, options);
    local_->MarkDeliveryWith(notif_);
    Deliver();
  }
  // The stack's notifications go to the test's writer, counted (again,
  // after a LoopGate of the test's own went).
  void Deliver() {
    notif_->SetCallbackFunction([this](infra::Notification n, std::function<void()> done) {
      local_->Dispatch(std::move(n), std::move(done));
      ++delivered_;
    });
  }
  void SetUp() override {
    Stack::SetUp();
    ++run_;
  }
  void TearDown() override {
    // Back to the stack's writer once the test's has let go of everything.
    EXPECT_TRUE(testing::WaitFor([] { return QueuesEmpty(); }, 60s));
    notif_->SetCallbackFunction([w = writer_](infra::Notification n, std::function<void()> done) {
      w->Dispatch(std::move(n), std::move(done));
    });
    local_.reset();
    for (const auto& sql : cleanup_) Sql(sql);
  }

  // Announces one change and waits until the writer has taken it; false
  // when it is not taken within a few seconds (the delivery is held up).
  bool AnnounceTaken(const std::string& table, const std::string& uuid, const google::protobuf::Message* config,
                     const google::protobuf::Message* runtime) {
    const int before = delivered_.load();
    if (!source_->Announce(table, uuid, config, runtime).ok()) return false;
    return testing::WaitFor([&] { return delivered_.load() > before; }, 5s);
  }

  // Names of this run's objects, so that a repeated run starts afresh.
  static std::string Run() { return "r" + std::to_string(run_); }

  static ServiceEngine Se(const std::string& uuid, const std::string& name) {
    ServiceEngine m;
    m.set_uuid(uuid);
    m.set_name(name);
    return m;
  }
  // The stored service engine's name ("" when there is none).
  static std::string SeName(const std::string& uuid) {
    auto m = StoredMessage<ServiceEngine>("ServiceEngine", uuid);
    return m ? m->name() : "";
  }
  // Creates the service engines as the controller announces them, named
  // "initial", and waits until each is written and every change taken.
  static void CreateServiceEngines(const std::vector<std::string>& uuids) {
    for (const std::string& uuid : uuids) {
      ServiceEngine m = Se(uuid, "initial");
      ASSERT_TRUE(source_->Announce("serviceengine", uuid, &m, nullptr, true).ok());
    }
    ASSERT_TRUE(testing::WaitFor(
        [&] {
          for (const std::string& uuid : uuids) {
            if (SeName(uuid) != "initial") return false;
          }
          return true;
        },
        30s));
    ASSERT_TRUE(testing::WaitFor([] { return QueuesEmpty(); }));
  }

  static inline int run_ = 0;
  std::unique_ptr<Writer> local_;
  std::atomic<int> delivered_{0};
  std::vector<std::string> cleanup_;  // SQL run when the test ends
};

}  // namespace kuv::runnotif_test
