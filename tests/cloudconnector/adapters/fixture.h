// The test stack of the cloud connector's adapters: the stores of a worker
// (real redis servers with the project's scripts), a Datastore over them, a
// task queue that calls and serves in this process with the recording
// stand-in serving "SeResMgrService" on "se_res_mgr" and "NetworkMgrService"
// on "network_mgr", the notification infrastructure following "vimgrsevm"
// into an inbox, and a stand-in event listener that the process's event
// sender reaches.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "google/protobuf/text_format.h"
#include "infra/datastore.h"
#include "infra/notification_infra.h"
#include "infra/paths.h"
#include "infra/redis_client.h"
#include "infra/taskqueue.h"
#include "rpc/kuvrpc.h"
#include "tests/support/event_listener.h"
#include "tests/support/taskqueue_stack.h"
#include "tests/support/service_standin.h"
#include "tests/support/worker_stack.h"

namespace kuv::cc_adapters_test {

// A message from its text form; a text that does not parse fails the test.
template <class M>
M Text(const std::string& text) {
  M m;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &m)) << text;
  return m;
}

// The table the notification infrastructure follows in these tests.
inline constexpr char kWatchedTable[] = "vimgrsevm";

// Collects the notifications the handler receives.
class Inbox {
 public:
  void Put(infra::Notification n) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(n));
    cv_.notify_all();
  }
  std::optional<infra::Notification> Take(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return !items_.empty(); })) return std::nullopt;
    infra::Notification n = std::move(items_.front());
    items_.pop_front();
    return n;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    items_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<infra::Notification> items_;
};

class Stack : public ::testing::Test {
 protected:
  // Made once per process and kept until it exits: the task queue's loops
  // start once per process.
  static void SetUpTestSuite() {
    if (tq_ != nullptr) return;
    listener_ = new testing::EventListenerStub();
    const int listener_port = listener_->Start();
    ASSERT_GT(listener_port, 0);
    // Read when the process's event sender is made, on the first event.
    ::setenv("KUV_PORT_EVENT_LISTENER", std::to_string(listener_port).c_str(), 1);

    std::string err;
    stack_ = testing::WorkerStack::Start("cc-adapters", &err).release();
    ASSERT_NE(stack_, nullptr) << err;
    infra::SetRootPrefixForTest(stack_->root().string());

    std::shared_ptr<const infra::DatastoreCommon> common;
    ASSERT_NO_FATAL_FAILURE(testing::MakeDatastoreCommon(stack_->objects().port(), stack_->locks().port(),
                                                         stack_->store().port(), &common));
    common_ = new std::shared_ptr<const infra::DatastoreCommon>(common);
    ds_ = new std::shared_ptr<infra::Datastore>(std::make_shared<infra::Datastore>(common));

    standin_ = new testing::RecordingServices();
    ASSERT_TRUE(standin_->Serve("SeResMgrService", {"se_res_mgr"}).ok());
    ASSERT_TRUE(standin_->Serve("NetworkMgrService", {"network_mgr"}).ok());

    ASSERT_NO_FATAL_FAILURE(testing::StartProcessTaskqueue({.node_uuid = "cc-adapters-node",
                                                            .module_uuid = "standin",
                                                            .script_store_port = stack_->store().port(),
                                                            .shard_port = stack_->shard().port()},
                                                           &tq_));

    watcher_ds_ = new infra::Datastore(common);
    notif_ = new infra::NotificationInfra(tq_, watcher_ds_);
    inbox_ = new Inbox();
    notif_->SetCallbackFunction([](infra::Notification n, std::function<void()> done) {
      inbox_->Put(std::move(n));
      done();
    });
    notif_->Register({kWatchedTable});
    tq_->Run();
  }

  void SetUp() override {
    ASSERT_NE(tq_, nullptr) << "the stack did not start";
    ASSERT_TRUE(Raw(stack_->objects()).Do({"FLUSHDB"}).ok());
    ASSERT_TRUE(Raw(stack_->locks()).Do({"FLUSHDB"}).ok());
    standin_->Clear();
    inbox_->Clear();
  }

  static infra::RedisClient& Raw(testing::RedisServer& s) {
    static auto* clients = new std::map<int, std::unique_ptr<infra::RedisClient>>();
    auto& c = (*clients)[s.port()];
    if (!c) c = std::make_unique<infra::RedisClient>(s.host(), s.port());
    return *c;
  }

  // Stores a configuration and runtime pair; either may be null.
  static void Put(const std::string& table, const std::string& uuid, const google::protobuf::Message* config,
                  const google::protobuf::Message* runtime) {
    ASSERT_TRUE((*ds_)->Save(table, uuid, config, runtime).ok()) << table << ":" << uuid;
  }

  // Makes the stored configuration of (table, uuid) undecodable.
  static void Corrupt(const std::string& table, const std::string& uuid) {
    ASSERT_TRUE(Raw(stack_->objects())
                    .Do({"HSET", "dsobj:" + table + ":" + uuid, "config", std::string("\xff\xff\xff", 3), "ver", "1"})
                    .ok());
    ASSERT_TRUE(Raw(stack_->objects()).Do({"SADD", "dsidx:" + table, uuid}).ok());
  }

  // Every script call on the objects store fails until the scripts are
  // loaded again (the listing of a table included).
  static void BreakObjectStore() { ASSERT_TRUE(Raw(stack_->objects()).Do({"SCRIPT", "FLUSH"}).ok()); }
  static void MendObjectStore() {
    std::string err;
    ASSERT_TRUE(stack_->LoadScripts(&err)) << err;
  }

  static inline testing::WorkerStack* stack_ = nullptr;
  static inline std::shared_ptr<const infra::DatastoreCommon>* common_ = nullptr;
  static inline std::shared_ptr<infra::Datastore>* ds_ = nullptr;
  static inline infra::Datastore* watcher_ds_ = nullptr;
  static inline infra::Taskqueue* tq_ = nullptr;
  static inline infra::NotificationInfra* notif_ = nullptr;
  static inline Inbox* inbox_ = nullptr;
  static inline testing::RecordingServices* standin_ = nullptr;
  static inline testing::EventListenerStub* listener_ = nullptr;
};

}  // namespace kuv::cc_adapters_test
