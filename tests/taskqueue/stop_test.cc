// The task queue's plain stop in the test process, where a test can hold a
// loop's thread in its callback: what the loops took and did not finish
// goes back on its queue.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "infra/taskqueue.h"
#include "rpc/kuvrpc.h"
#include "taskqueue.pb.h"
#include "tests/support/fixed_discovery.h"
#include "tests/support/servers.h"
#include "tests/support/taskqueue_stack.h"
#include "tests/support/wait.h"
#include "tests/support/in_flight.h"

namespace {

using namespace std::chrono_literals;

long long Integer(kuv::infra::RedisClient& c, std::initializer_list<std::string_view> cmd) {
  auto r = c.Do(cmd);
  return r.ok() ? r->integer : -100;
}

// A notification as the datastore announces it, in the task form.
std::unique_ptr<TaskBase> Notification(int i) {
  auto t = std::make_unique<TaskBase>();
  t->set_uuid("stop-note-" + std::to_string(i));
  t->set_sender_node_uuid("db_system");
  t->set_type(TASK_TYPE_DB_NOTIFICATION);
  auto* n = t->mutable_db_notification();
  n->set_method(0);
  n->set_method_name("");
  n->set_pb_name("Pool");
  n->set_uuid("pool-" + std::to_string(i));
  return t;
}

// Five notifications are taken in one batch; the callback holds the loop's
// thread on the first. At the stop's deadline the first (held) and the four
// not handed over yet all go back on the queue, and nothing stays in flight.
TEST(TaskqueueStop, WhatTheLoopsTookAndDidNotFinishGoesBackOnItsQueue) {
  kuv::testing::RedisServer* store = nullptr;
  kuv::testing::RedisServer* shard = nullptr;
  ASSERT_NO_FATAL_FAILURE(kuv::testing::StartScriptedRedis(&store, {&shard}));
  kuv::testing::FixedDiscovery discovery(shard->port());
  auto tq = kuv::testing::MakeTaskqueue({.node_uuid = "stop-node",
                                         .module_uuid = "stop",
                                         .script_store_port = store->port(),
                                         .shard_port = shard->port(),
                                         .loop_poll = 200ms},
                                        discovery);
  ASSERT_NE(tq, nullptr);
  const std::string queue = "notify-stop-test";
  kuv::infra::RedisClient& redis = *tq->ShardOf(queue).client;

  // Waiting before the queue exists: its creation announces all of them,
  // and one dequeue takes the five.
  constexpr int kNotes = 5;
  for (int i = 0; i < kNotes; ++i) {
    kuv::infra::ClientSideTaskHandler call(tq.get(), Notification(i), queue, false, 5);
    ASSERT_TRUE(call.EnqueueTask().ok());
  }
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> entered{0};
  tq->SetNotificationCallback([&](const std::string&, const TaskBase&, std::function<void()>) {
    ++entered;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  });
  kuv::rpc::RegisterNotification(queue);
  tq->Run();
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return entered >= 1 && kuv::testing::InFlightCount(redis, queue) == kNotes; },
                                    20s));
  EXPECT_EQ(Integer(redis, {"LLEN", "q:" + queue}), 0);

  tq->StopServing(std::chrono::steady_clock::now() + 300ms);
  EXPECT_EQ(kuv::testing::InFlightCount(redis, queue), 0);
  EXPECT_EQ(Integer(redis, {"LLEN", "q:" + queue}), 3 * kNotes);
  EXPECT_EQ(tq->HeldTasks(), 0u);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // A callback that ends after the stop changes nothing more.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Integer(redis, {"LLEN", "q:" + queue}), 3 * kNotes);
  EXPECT_EQ(entered.load(), 1);
}

}  // namespace
