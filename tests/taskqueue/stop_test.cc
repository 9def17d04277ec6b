// The task queue's plain stop in the test process, where a test can hold a
// loop's thread in its callback: what the loops took and did not finish
// goes back on its queue.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <future>
#include <string>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "infra/taskqueue.h"
#include "rpc/kuvrpc.h"
#include "taskqueue.pb.h"
#include "tests/support/fixed_discovery.h"
#include "tests/support/log_capture.h"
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
std::unique_ptr<TaskBase> Notification(int i, const std::string& prefix = "stop-note-") {
  auto t = std::make_unique<TaskBase>();
  t->set_uuid(prefix + std::to_string(i));
  t->set_sender_node_uuid("db_system");
  t->set_type(TASK_TYPE_DB_NOTIFICATION);
  auto* n = t->mutable_db_notification();
  n->set_method(0);
  n->set_method_name("");
  n->set_pb_name("Pool");
  n->set_uuid("pool-" + std::to_string(i));
  return t;
}

// Redis servers with the queue scripts (the script store and one shard),
// and task queues of a node on them.
struct Stores {
  kuv::testing::RedisServer* store = nullptr;
  kuv::testing::RedisServer* shard = nullptr;
  std::unique_ptr<kuv::testing::FixedDiscovery> discovery;
  void Start() {
    ASSERT_NO_FATAL_FAILURE(kuv::testing::StartScriptedRedis(&store, {&shard}));
    discovery = std::make_unique<kuv::testing::FixedDiscovery>(shard->port());
  }
  std::unique_ptr<kuv::infra::Taskqueue> Queue(const std::string& node) const {
    return kuv::testing::MakeTaskqueue({.node_uuid = node,
                                        .module_uuid = "stop",
                                        .script_store_port = store->port(),
                                        .shard_port = shard->port(),
                                        .loop_poll = 200ms},
                                       *discovery);
  }
};

// Five notifications are taken in one batch; the callback holds the loop's
// thread on the first. At the stop's deadline the first (held) and the four
// not handed over yet all go back on the queue, and nothing stays in flight.
TEST(TaskqueueStop, WhatTheLoopsTookAndDidNotFinishGoesBackOnItsQueue) {
  Stores stores;
  ASSERT_NO_FATAL_FAILURE(stores.Start());
  auto tq = stores.Queue("stop-node");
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

// The uuids waiting on the queue, head first.
std::vector<std::string> Waiting(kuv::infra::RedisClient& redis, const std::string& queue) {
  std::vector<std::string> out;
  for (const auto& e : kuv::testing::ReadQueue(redis, queue).waiting) out.push_back(e.uuid);
  return out;
}

// Notifications handed on to a listener that acknowledges them later (as
// the notification writer does once a change is written): at a plain stop
// every one still held goes back on its queue in the order it was taken,
// whether all of them were handed on when the grace ended, or the first
// ones were handed on and the others waited behind them. The line read and
// not begun of such a queue is not handed back at once, ahead of what was
// begun before it: it goes back once the begun ones are acknowledged, or
// with them when the grace ends.
TEST(TaskqueueStop, WhatGoesBackOnOneQueueWaitsThereInTheOrderTaken) {
  Stores stores;
  ASSERT_NO_FATAL_FAILURE(stores.Start());
  struct Case {
    const char* name;
    int handed_on;       // taken by the listener, which keeps them unacknowledged
    bool acknowledged;   // ... and acknowledges them during the grace
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"all handed on, none acknowledged", 5, false, {"o-0", "o-1", "o-2", "o-3", "o-4"}},
      {"three handed on, two behind them", 3, false, {"o-0", "o-1", "o-2", "o-3", "o-4"}},
      {"three handed on and acknowledged in the grace", 3, true, {"o-3", "o-4"}},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string node = "stop-order-" + std::to_string(round++);
    // Before the task queue, whose threads call the listener until it goes.
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::vector<std::function<void()>> dones;
    auto tq = stores.Queue(node);
    ASSERT_NE(tq, nullptr);
    const std::string queue = "notify-stop-order-" + node;
    kuv::infra::RedisClient& redis = *tq->ShardOf(queue).client;
    constexpr int kNotes = 5;
    for (int i = 0; i < kNotes; ++i) {
      kuv::infra::ClientSideTaskHandler call(tq.get(), Notification(i, "o-"), queue, false, 5);
      ASSERT_TRUE(call.EnqueueTask().ok());
    }
    absl::Cleanup let_go = [&] {
      {
        std::lock_guard lock(mu);
        release = true;
      }
      cv.notify_all();
    };
    tq->SetNotificationCallback([&](const std::string&, const TaskBase&, std::function<void()> done) {
      std::unique_lock lock(mu);
      dones.push_back(std::move(done));
      cv.notify_all();
      // The last one handed on holds its queue's turn: the rest wait behind it.
      if (static_cast<int>(dones.size()) == c.handed_on && c.handed_on < kNotes) {
        cv.wait(lock, [&] { return release; });
      }
    });
    kuv::rpc::RegisterNotification(queue);
    // The next round's task queue serves its own queue alone.
    absl::Cleanup unregister = [&] { kuv::rpc::UnregisterNotification(queue); };
    tq->Run();
    ASSERT_TRUE(kuv::testing::WaitFor(
        [&] {
          std::lock_guard lock(mu);
          return static_cast<int>(dones.size()) == c.handed_on && kuv::testing::InFlightCount(redis, queue) == kNotes;
        },
        20s))
        << dones.size() << " handed on, " << kuv::testing::InFlightCount(redis, queue) << " in flight, "
        << Integer(redis, {"LLEN", "q:" + queue}) << " waiting";

    kuv::testing::LogCapture log;
    const auto grace = c.acknowledged ? 30s : 500ms;
    const auto began = std::chrono::steady_clock::now();
    auto stop = std::async(std::launch::async, [&] { tq->StopServing(std::chrono::steady_clock::now() + grace); });
    if (c.handed_on < kNotes) {
      ASSERT_TRUE(kuv::testing::WaitFor(
          [&] {
            return log.Contains(google::GLOG_INFO, "task queue: stop: 2 tasks read and not begun on 1 queues go back "
                                                   "once the tasks begun before them there end");
          },
          20s));
      // Not ahead of the three begun before them.
      EXPECT_EQ(Integer(redis, {"LLEN", "q:" + queue}), 0);
    }
    if (c.acknowledged) {
      std::vector<std::function<void()>> to_ack;
      {
        std::lock_guard lock(mu);
        release = true;
        to_ack = dones;
      }
      cv.notify_all();
      for (auto& done : to_ack) done();
    }
    stop.get();
    if (c.acknowledged) EXPECT_LT(std::chrono::steady_clock::now() - began, grace);
    EXPECT_EQ(Waiting(redis, queue), c.want);
    EXPECT_EQ(kuv::testing::InFlightCount(redis, queue), 0);
  }
}

}  // namespace
