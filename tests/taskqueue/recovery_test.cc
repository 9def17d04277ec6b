// Tasks taken from a queue stay recoverable until they are acknowledged: a
// dequeue whose reply was lost with its connection, a worker that died
// holding tasks and started again under its uuid, an acknowledgement redis
// refused while its scripts were away. Real redis servers with the
// project's queue scripts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "infra/redis_scripts.h"
#include "infra/taskqueue.h"
#include "taskqueue.pb.h"
#include "tests/support/fixed_discovery.h"
#include "tests/support/log_capture.h"
#include "tests/support/reply_cutter.h"
#include "tests/support/servers.h"
#include "tests/support/taskqueue_stack.h"
#include "tests/support/wait.h"

namespace {

using kuv::infra::RedisClient;
using kuv::infra::RedisReply;
using kuv::infra::ServerSideTaskHandler;
using kuv::infra::Taskqueue;
using kuv::testing::RedisServer;
using kuv::testing::WaitFor;
using namespace std::chrono_literals;

class Recovery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_NO_FATAL_FAILURE(kuv::testing::StartScriptedRedis(&store_, {&shard_})); }
  static void TearDownTestSuite() {
    delete store_;
    delete shard_;
  }

  // A task queue whose one shard is reached on shard_port.
  static std::unique_ptr<Taskqueue> MakeQueue(const std::string& node, int shard_port) {
    auto* discovery = new kuv::testing::FixedDiscovery(shard_port);  // lives as long as the test binary
    return kuv::testing::MakeTaskqueue(
        {.node_uuid = node, .module_uuid = "test", .pool_size = 8, .script_store_port = store_->port(),
         .loop_poll = 200ms},
        *discovery);
  }

  static RedisClient& Shard() {
    static RedisClient* c = new RedisClient("127.0.0.1", shard_->port());
    return *c;
  }

  static absl::StatusOr<RedisReply> Script(const Taskqueue& tq, const std::string& name,
                                           std::vector<std::string> keys) {
    return kuv::infra::RunScript(Shard(), tq.scripts(), name, keys);
  }

  // Tasks uuid-0 ... uuid-(n-1) put on the queue as a caller's enqueue does.
  static void Enqueue(const Taskqueue& tq, const std::string& queue, const std::string& prefix, int n) {
    for (int i = 0; i < n; ++i) {
      TaskBase t;
      t.set_uuid(prefix + std::to_string(i));
      t.set_sender_node_uuid("caller");
      t.set_type(TASK_TYPE_NOTIFICATION);
      t.mutable_request()->set_method(0);
      t.mutable_request()->set_method_name("M");
      auto r = Script(tq, "enqueue_task_v2", {queue, "0", "0", t.uuid(), t.SerializeAsString(), "", "0"});
      ASSERT_TRUE(r.ok() || kuv::infra::IsRedisNil(r.status())) << r.status();
    }
  }

  static long long Integer(std::initializer_list<std::string_view> cmd) {
    auto r = Shard().Do(cmd);
    return r.ok() ? r->integer : -100;
  }

  // The uuids of a dequeue reply's entries.
  static std::vector<std::string> Uuids(const absl::StatusOr<RedisReply>& r) {
    std::vector<std::string> out;
    if (!r.ok()) return out;
    for (const RedisReply& e : r->elements) out.push_back(e.elements.size() >= 3 ? e.elements[2].str : "?");
    return out;
  }

  // Receives on the queue's own loop and records the uuid of every task, in
  // order; acknowledges each when ack is set.
  struct Receiver {
    std::mutex mu;
    std::vector<std::string> seen;
    std::vector<std::string> Seen() {
      std::lock_guard lock(mu);
      return seen;
    }
  };
  static void Receive(Taskqueue& tq, const std::string& queue, Receiver* r, bool ack,
                      std::function<void()> before_ack = nullptr) {
    ASSERT_TRUE(tq.CreateQueue(queue, queue + "-test", true).ok());
    tq.BrpopTaskOnQueue(queue, [r, ack, before_ack](ServerSideTaskHandler h) {
      {
        std::lock_guard lock(r->mu);
        r->seen.push_back(h.GetTask() != nullptr ? h.GetTask()->uuid() : "<none>");
      }
      if (before_ack) before_ack();
      if (ack) h.DropTask();
    });
  }

  static std::vector<std::string> Names(const std::string& prefix, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
    return out;
  }

  static inline RedisServer* shard_ = nullptr;
  static inline RedisServer* store_ = nullptr;
};

// The scripts themselves: a dequeue sent again under the number of one that
// redis ran gives that batch again (what of it is still in flight) and
// nothing new; a put-back by a later run of the node returns, in their
// order, the tasks not begun, and leaves begun calls, other nodes' tasks and
// its own run's alone; a begin by the run that lost them then fails.
TEST_F(Recovery, TheScriptsKeepEachBatchUntilItIsDroppedOrPutBack) {
  auto tq = MakeQueue("scripts-node", shard_->port());
  ASSERT_NE(tq, nullptr);
  const std::string q = "recovery_scripts";
  ASSERT_NO_FATAL_FAILURE(Enqueue(*tq, q, "s-", 6));
  auto dequeue = [&](const std::string& node, const std::string& run, const std::string& seq, int most) {
    return Script(*tq, "dequeue_task_v2", {q, node, std::to_string(most), "", "slot", run, seq});
  };
  EXPECT_THAT(Uuids(dequeue("node-a", "run-1", "1", 3)), ::testing::ElementsAre("s-0", "s-1", "s-2"));
  // Its reply lost: the same call again, after one of its tasks was dropped.
  const auto dropped = Script(*tq, "drop_task", {q, "s-1", "node-a"});
  ASSERT_TRUE(dropped.ok() || kuv::infra::IsRedisNil(dropped.status())) << dropped.status();
  EXPECT_THAT(Uuids(dequeue("node-a", "run-1", "1", 3)), ::testing::ElementsAre("s-0", "s-2"));
  EXPECT_THAT(Uuids(dequeue("node-a", "run-1", "2", 1)), ::testing::ElementsAre("s-3"));
  EXPECT_THAT(Uuids(dequeue("node-b", "run-9", "1", 1)), ::testing::ElementsAre("s-4"));

  // s-2 runs: begun.
  auto begun = Script(*tq, "begin_task", {q, "s-2", "node-a", "run-1"});
  ASSERT_TRUE(begun.ok()) << begun.status();
  EXPECT_EQ(begun->integer, 1);
  // A second run of node-a takes s-5 before the put-back: its own.
  EXPECT_THAT(Uuids(dequeue("node-a", "run-2", "1", 1)), ::testing::ElementsAre("s-5"));

  auto back = Script(*tq, "restore_taken", {"node-a", "run-2"});
  ASSERT_TRUE(back.ok()) << back.status();
  ASSERT_EQ(back->elements.size(), 2u);
  EXPECT_EQ(back->elements[0].integer, 2);  // s-0, s-3
  EXPECT_EQ(back->elements[1].integer, 1);  // s-2 begun
  const kuv::testing::QueueContents left = kuv::testing::ReadQueue(Shard(), q);
  ASSERT_EQ(left.waiting.size(), 2u);
  EXPECT_EQ(left.waiting[0].uuid, "s-0");
  EXPECT_EQ(left.waiting[1].uuid, "s-3");
  EXPECT_EQ(left.in_flight, 2);  // s-4 of node-b, s-5 of run-2
  // The run that took s-3 no longer holds it: it must not run it.
  auto late = Script(*tq, "begin_task", {q, "s-3", "node-a", "run-1"});
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(late->integer, 0);
  // Put back once: a second put-back finds nothing.
  back = Script(*tq, "restore_taken", {"node-a", "run-2"});
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->elements[0].integer, 0);
  // Taken again after the put-back, as any task.
  EXPECT_THAT(Uuids(dequeue("node-a", "run-2", "2", 5)), ::testing::ElementsAre("s-0", "s-3"));
}

// The connection of a loop's dequeue breaks after redis ran it, before its
// reply came: the loop asks for that batch again before it dequeues
// anything new, and gets every task of it once, in queue order.
TEST_F(Recovery, ALoopWhoseDequeueReplyWasLostGetsThatBatchOnceInOrder) {
  auto cutter = kuv::testing::ReplyCutter::Start(shard_->port());
  ASSERT_NE(cutter, nullptr);
  auto tq = MakeQueue("cut-node", cutter->port());
  ASSERT_NE(tq, nullptr);
  const std::string q = "recovery_cut";
  kuv::testing::LogCapture log;
  Receiver got;
  ASSERT_TRUE(tq->CreateQueue(q, q + "-test", true).ok());
  ASSERT_NO_FATAL_FAILURE(Enqueue(*tq, q, "cut-", 5));
  cutter->CutReplyAfter(tq->scripts().at("dequeue_task_v2").sha1());
  ASSERT_NO_FATAL_FAILURE(Receive(*tq, q, &got, true));
  EXPECT_TRUE(WaitFor([&] { return got.Seen().size() >= 5 && Integer({"HLEN", "inflight:" + q}) == 0; }, 20s))
      << ::testing::PrintToString(got.Seen());
  // Later tasks come after the batch.
  ASSERT_NO_FATAL_FAILURE(Enqueue(*tq, q, "after-", 2));
  EXPECT_TRUE(WaitFor([&] { return got.Seen().size() >= 7; }, 20s)) << ::testing::PrintToString(got.Seen());
  std::vector<std::string> want = Names("cut-", 5);
  for (const std::string& s : Names("after-", 2)) want.push_back(s);
  EXPECT_EQ(got.Seen(), want);
  EXPECT_EQ(cutter->cuts(), 1);
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "the batch it took is asked for again"));
  EXPECT_TRUE(tq->KillBrpopTaskOnQueue(q, 10s));
}

// A queue's loop is killed while the replies of its dequeue keep being
// lost, and the queue is bound again: the new loop asks for that batch
// first, and gets every task of it once, in queue order, then the later
// ones.
TEST_F(Recovery, AKilledLoopsLostBatchGoesToTheQueuesNextLoop) {
  auto cutter = kuv::testing::ReplyCutter::Start(shard_->port());
  ASSERT_NE(cutter, nullptr);
  auto tq = MakeQueue("rebind-node", cutter->port());
  ASSERT_NE(tq, nullptr);
  const std::string q = "recovery_rebind";
  ASSERT_TRUE(tq->CreateQueue(q, q + "-test", true).ok());
  ASSERT_NO_FATAL_FAILURE(Enqueue(*tq, q, "lost-", 3));
  const std::string sha = tq->scripts().at("dequeue_task_v2").sha1();
  cutter->CutRepliesAfter(sha, 1000);
  Receiver first;
  ASSERT_NO_FATAL_FAILURE(Receive(*tq, q, &first, true));
  // Taken in redis, never received: asked for again and again.
  ASSERT_TRUE(WaitFor([&] { return cutter->cuts() >= 2; }, 20s));
  EXPECT_TRUE(tq->KillBrpopTaskOnQueue(q, 10s));
  cutter->CutRepliesAfter(sha, 0);
  EXPECT_TRUE(first.Seen().empty());
  EXPECT_EQ(Integer({"HLEN", "inflight:" + q}), 3);
  ASSERT_NO_FATAL_FAILURE(Enqueue(*tq, q, "later-", 2));
  Receiver next;
  ASSERT_NO_FATAL_FAILURE(Receive(*tq, q, &next, true));
  EXPECT_TRUE(WaitFor([&] { return next.Seen().size() >= 5 && Integer({"HLEN", "inflight:" + q}) == 0; }, 20s))
      << ::testing::PrintToString(next.Seen());
  std::vector<std::string> want = Names("lost-", 3);
  for (const std::string& s : Names("later-", 2)) want.push_back(s);
  EXPECT_EQ(next.Seen(), want);
  EXPECT_TRUE(tq->KillBrpopTaskOnQueue(q, 10s));
}

// A worker that died holding tasks (taken, never acknowledged) and one that
// starts under its uuid: the successor puts them back before it takes
// anything, says how many, and gets them in their order.
TEST_F(Recovery, ASuccessorUnderTheSameUuidPutsBackWhatItsPredecessorHeld) {
  const std::string q = "recovery_held";
  {
    auto first = MakeQueue("held-node", shard_->port());
    ASSERT_NE(first, nullptr);
    Receiver held;
    ASSERT_TRUE(first->CreateQueue(q, q + "-test", true).ok());
    ASSERT_NO_FATAL_FAILURE(Enqueue(*first, q, "held-", 4));
    ASSERT_NO_FATAL_FAILURE(Receive(*first, q, &held, /*ack=*/false));
    ASSERT_TRUE(WaitFor([&] { return held.Seen().size() == 4; }, 20s));
    // Gone without a stop: nothing handed back.
  }
  ASSERT_EQ(Integer({"HLEN", "inflight:" + q}), 4);
  ASSERT_EQ(Integer({"LLEN", "q:" + q}), 0);

  kuv::testing::LogCapture log;
  auto next = MakeQueue("held-node", shard_->port());
  ASSERT_NE(next, nullptr);
  next->RestoreTaken();
  EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "put back 4 tasks that an earlier run of this worker held"));
  Receiver got;
  ASSERT_NO_FATAL_FAILURE(Receive(*next, q, &got, true));
  EXPECT_TRUE(WaitFor([&] { return got.Seen().size() >= 4 && Integer({"HLEN", "inflight:" + q}) == 0; }, 20s));
  EXPECT_EQ(got.Seen(), Names("held-", 4));
  EXPECT_TRUE(next->KillBrpopTaskOnQueue(q, 10s));
}

// An acknowledgement redis refuses (its scripts flushed, as after a restart
// before they are loaded again) is sent again once they are back: the
// in-flight record goes.
TEST_F(Recovery, AFailedAcknowledgementIsSentAgain) {
  auto tq = MakeQueue("drop-node", shard_->port());
  ASSERT_NE(tq, nullptr);
  const std::string q = "recovery_drop";
  Receiver got;
  ASSERT_NO_FATAL_FAILURE(Receive(*tq, q, &got, true, [] { Shard().Do({"SCRIPT", "FLUSH"}).IgnoreError(); }));
  ASSERT_NO_FATAL_FAILURE(Enqueue(*tq, q, "drop-", 1));
  ASSERT_TRUE(WaitFor([&] { return got.Seen().size() == 1 && tq->OwedDropsForTest() == 1; }, 20s))
      << tq->OwedDropsForTest();
  EXPECT_EQ(Integer({"HLEN", "inflight:" + q}), 1);
  std::string err;
  ASSERT_TRUE(kuv::testing::LoadScripts(*store_, {shard_}, &err)) << err;
  EXPECT_TRUE(WaitFor([&] { return Integer({"HLEN", "inflight:" + q}) == 0 && tq->OwedDropsForTest() == 0; }, 20s))
      << Integer({"HLEN", "inflight:" + q});
  EXPECT_TRUE(tq->KillBrpopTaskOnQueue(q, 10s));
}

}  // namespace
