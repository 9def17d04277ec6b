// The SE RPC proxy's pop hub when its connections to the task-queue shard
// break: a dequeue whose reply was lost, an acknowledgement refused while
// the shard's scripts were away, and the shard's connections killed over
// and over while tasks flow to many queues. Every task reaches its taker
// once, in queue order, and nothing stays in flight. Real redis with the
// project's queue scripts.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "controller/serpcproxy/pop_hub.h"
#include "infra/redis_client.h"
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

using Hub = kuv::controller::serpcproxy::PopHub;
using kuv::infra::ServerSideTaskHandler;
using kuv::testing::WaitFor;
using namespace std::chrono_literals;

// What each queue's taker was given, by task uuid, in order.
struct Takes {
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> by_queue;
  std::function<void()> on_take;  // runs on the hub's loop

  std::vector<std::string> Of(const std::string& queue) {
    std::lock_guard lock(mu);
    return by_queue[queue];
  }
  size_t Total() {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& [q, v] : by_queue) n += v.size();
    return n;
  }
};

Hub::Taker TakerOf(const std::shared_ptr<Takes>& takes) {
  return [takes](const std::shared_ptr<ServerSideTaskHandler>& task) {
    if (task->GetTask() == nullptr) return Hub::Take::kGone;
    {
      std::lock_guard lock(takes->mu);
      takes->by_queue[task->GetQueue()].push_back(task->GetTask()->uuid());
    }
    if (takes->on_take) takes->on_take();
    return Hub::Take::kTaken;
  };
}

class PopHubRecovery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(kuv::testing::StartScriptedRedis(&store_, {&shard_}));
    cutter_ = kuv::testing::ReplyCutter::Start(shard_->port()).release();
    ASSERT_NE(cutter_, nullptr);
    // The hub reaches the shard through the cutter; the caller straight.
    hub_discovery_ = new kuv::testing::FixedDiscovery(cutter_->port());
    caller_discovery_ = new kuv::testing::FixedDiscovery(shard_->port());
    hub_tq_ = kuv::testing::MakeTaskqueue(
                  {.node_uuid = "recovery-hub", .module_uuid = "se_rpc_proxy", .script_store_port = store_->port()},
                  *hub_discovery_)
                  .release();
    caller_ = kuv::testing::MakeTaskqueue(
                  {.node_uuid = "recovery-caller", .module_uuid = "test", .script_store_port = store_->port()},
                  *caller_discovery_)
                  .release();
    ASSERT_NE(hub_tq_, nullptr);
    ASSERT_NE(caller_, nullptr);
    shard_client_ = new kuv::infra::RedisClient("127.0.0.1", shard_->port());
  }

  void SetUp() override { hub_ = std::make_unique<Hub>(*hub_tq_); }
  void TearDown() override { hub_.reset(); }

  static kuv::infra::RedisClient& Shard() { return *shard_client_; }

  // Makes a queue as the proxy does: exclusive to the hub's node.
  static std::string CreateQueue(const std::string& queue) {
    const std::string group = queue + "-se_rpc_proxy";
    const std::vector<std::string> keys = {queue, group, "1", hub_tq_->GetNodeUuid()};
    auto r = kuv::infra::RunScript(Shard(), hub_tq_->scripts(), "create_queue_v2", keys);
    EXPECT_TRUE(r.ok() || kuv::infra::IsRedisNil(r.status())) << r.status();
    return group;
  }

  static bool Enqueue(const std::string& queue, const std::string& uuid) {
    auto task = std::make_unique<TaskBase>();
    task->set_uuid(uuid);
    task->set_sender_node_uuid("recovery-caller");
    task->set_type(TASK_TYPE_REQUEST);
    task->mutable_request()->set_method(1);
    task->mutable_request()->set_method_name("Ping");
    kuv::infra::ClientSideTaskHandler call(caller_, std::move(task), queue, /*exclusive=*/true, 30);
    return call.EnqueueTask().ok();
  }

  static bool Settled(const std::string& queue) {
    const auto held = kuv::testing::ReadQueue(Shard(), queue);
    return held.in_flight == 0 && held.waiting.empty();
  }

  static std::vector<std::string> Names(const std::string& prefix, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
    return out;
  }

  static inline kuv::testing::RedisServer* store_ = nullptr;
  static inline kuv::testing::RedisServer* shard_ = nullptr;
  static inline kuv::testing::ReplyCutter* cutter_ = nullptr;
  static inline kuv::testing::FixedDiscovery* hub_discovery_ = nullptr;
  static inline kuv::testing::FixedDiscovery* caller_discovery_ = nullptr;
  static inline kuv::infra::Taskqueue* hub_tq_ = nullptr;
  static inline kuv::infra::Taskqueue* caller_ = nullptr;
  static inline kuv::infra::RedisClient* shard_client_ = nullptr;

  std::unique_ptr<Hub> hub_;
};

// The hub's connection breaks after redis ran its dequeue, before the
// reply came: the batch is asked for again and taken once, before the
// queue's later tasks, and the lost reply is logged above the verbose level.
TEST_F(PopHubRecovery, ADequeueWhoseReplyWasLostIsTakenOnceBeforeLaterTasks) {
  kuv::testing::LogCapture log;
  const std::string q = "pophub-recovery:cut";
  const std::string group = CreateQueue(q);
  for (const std::string& u : Names("cut-", 6)) ASSERT_TRUE(Enqueue(q, u));
  cutter_->CutReplyAfter(hub_tq_->scripts().at("dequeue_task_v2").sha1());
  const int cuts = cutter_->cuts();
  auto takes = std::make_shared<Takes>();
  auto binding = hub_->Bind(q, group, TakerOf(takes));
  ASSERT_TRUE(WaitFor([&] { return takes->Of(q).size() >= 6; }, 20s)) << takes->Of(q).size();
  for (const std::string& u : Names("after-", 3)) ASSERT_TRUE(Enqueue(q, u));
  EXPECT_TRUE(WaitFor([&] { return takes->Of(q).size() >= 9 && Settled(q); }, 20s));
  std::vector<std::string> want = Names("cut-", 6);
  for (const std::string& u : Names("after-", 3)) want.push_back(u);
  EXPECT_EQ(takes->Of(q), want);
  EXPECT_EQ(cutter_->cuts(), cuts + 1);
  EXPECT_TRUE(WaitFor([&] { return log.Contains(google::GLOG_WARNING, "dequeue(s) got no reply"); }, 10s));
  EXPECT_TRUE(hub_->Unbind(binding, 10s, nullptr));
}

// The binding whose dequeue reply was lost is unbound before it asked
// again (its SE's stream went, say), and the queue is bound anew: the new
// binding takes that batch first, then the later tasks.
TEST_F(PopHubRecovery, ALostBatchGoesToTheQueuesNextBinding) {
  const std::string q = "pophub-recovery:rebind";
  const std::string group = CreateQueue(q);
  for (const std::string& u : Names("lost-", 4)) ASSERT_TRUE(Enqueue(q, u));
  // Every reply lost, the batch's own asked for again too, until the
  // binding is gone.
  const std::string sha = hub_tq_->scripts().at("dequeue_task_v2").sha1();
  cutter_->CutRepliesAfter(sha, 1000);
  const int cuts = cutter_->cuts();
  auto first = std::make_shared<Takes>();
  auto binding = hub_->Bind(q, group, TakerOf(first));
  ASSERT_TRUE(WaitFor([&] { return cutter_->cuts() >= cuts + 2; }, 20s));
  std::vector<std::shared_ptr<ServerSideTaskHandler>> untaken;
  EXPECT_TRUE(hub_->Unbind(binding, 10s, &untaken));
  cutter_->CutRepliesAfter(sha, 0);
  EXPECT_TRUE(untaken.empty());
  EXPECT_TRUE(first->Of(q).empty());
  EXPECT_EQ(kuv::testing::ReadQueue(Shard(), q).in_flight, 4);
  for (const std::string& u : Names("later-", 2)) ASSERT_TRUE(Enqueue(q, u));
  auto next = std::make_shared<Takes>();
  binding = hub_->Bind(q, group, TakerOf(next));
  EXPECT_TRUE(WaitFor([&] { return next->Of(q).size() >= 6 && Settled(q); }, 20s)) << next->Of(q).size();
  std::vector<std::string> want = Names("lost-", 4);
  for (const std::string& u : Names("later-", 2)) want.push_back(u);
  EXPECT_EQ(next->Of(q), want);
  EXPECT_TRUE(hub_->Unbind(binding, 10s, nullptr));
}

// The acknowledgements of taken tasks fail while the shard's scripts are
// away: they go again in the retry rounds, and the in-flight records go
// once the scripts are back.
TEST_F(PopHubRecovery, AcknowledgementsRefusedWhileTheScriptsWereAwayAreSentAgain) {
  kuv::testing::LogCapture log;
  const std::string q = "pophub-recovery:drop";
  const std::string group = CreateQueue(q);
  auto takes = std::make_shared<Takes>();
  std::atomic<bool> flush{true};
  takes->on_take = [&flush] {
    if (flush.exchange(false)) Shard().Do({"SCRIPT", "FLUSH"}).IgnoreError();
  };
  auto binding = hub_->Bind(q, group, TakerOf(takes));
  ASSERT_TRUE(Enqueue(q, "drop-0"));
  ASSERT_TRUE(WaitFor([&] { return takes->Of(q).size() == 1; }, 20s));
  // Refused: still in flight after a retry round.
  ASSERT_TRUE(WaitFor([&] { return log.Contains(google::GLOG_ERROR, "[popHub] retrying the pops of"); }, 20s));
  EXPECT_EQ(kuv::testing::ReadQueue(Shard(), q).in_flight, 1);
  std::string err;
  ASSERT_TRUE(kuv::testing::LoadScripts(*store_, {shard_}, &err)) << err;
  EXPECT_TRUE(WaitFor([&] { return Settled(q); }, 30s)) << kuv::testing::ReadQueue(Shard(), q).in_flight;
  EXPECT_EQ(takes->Of(q), std::vector<std::string>{"drop-0"});
  EXPECT_TRUE(hub_->Unbind(binding, 10s, nullptr));
}

// How many lines of the capture hold text.
int LinesWith(const kuv::testing::LogCapture& log, const std::string& text) {
  int n = 0;
  for (const auto& line : log.Lines()) n += line.text.find(text) != std::string::npos ? 1 : 0;
  return n;
}

// An entry whose list uuid is not the one in its payload: run, it would be
// acknowledged under the payload's uuid and its record would stay in flight
// for good. Dropped as malformed once, with one line naming both (escaped);
// the next task of the queue is taken as usual.
TEST_F(PopHubRecovery, AnEntryWhoseUuidIsNotItsPayloadsIsDroppedOnce) {
  kuv::testing::LogCapture log;
  const std::string q = "pophub-recovery:mismatch";
  const std::string group = CreateQueue(q);
  TaskBase task;
  task.set_uuid("payload-uuid\n");
  task.set_sender_node_uuid("recovery-caller");
  task.set_type(TASK_TYPE_REQUEST);
  task.mutable_request()->set_method(1);
  task.mutable_request()->set_method_name("Ping");
  ASSERT_TRUE(Shard().Do({"RPUSH", "q:" + q, "entry-uuid\x01", R"({"type":1})", task.SerializeAsString()}).ok());
  ASSERT_TRUE(Enqueue(q, "fine-0"));
  auto takes = std::make_shared<Takes>();
  auto binding = hub_->Bind(q, group, TakerOf(takes));
  EXPECT_TRUE(WaitFor([&] { return takes->Of(q).size() >= 1 && Settled(q); }, 20s))
      << kuv::testing::ReadQueue(Shard(), q).in_flight;
  EXPECT_EQ(takes->Of(q), std::vector<std::string>{"fine-0"});
  const std::string line = "[ERROR] Dropping malformed task of queue pophub-recovery:mismatch: its entry names task "
                           "entry-uuid\\x01, its payload task payload-uuid\\n";
  EXPECT_TRUE(WaitFor([&] { return LinesWith(log, line) == 1; }, 5s)) << LinesWith(log, line);
  EXPECT_TRUE(hub_->Unbind(binding, 10s, nullptr));
  EXPECT_EQ(LinesWith(log, line), 1);
}

// The put-back of what an earlier run of the worker held fails at start (the
// shard's scripts are away): the hub's first dequeue on that shard waits for
// it, the hub says so once, and the earlier run's tasks reach the taker
// before the queue's later ones.
TEST_F(PopHubRecovery, APutBackThatFailedAtStartIsDoneBeforeTheFirstDequeue) {
  const std::string node = "restore-hub";
  auto tq = kuv::testing::MakeTaskqueue(
      {.node_uuid = node, .module_uuid = "se_rpc_proxy", .script_store_port = store_->port()}, *caller_discovery_);
  ASSERT_NE(tq, nullptr);
  const std::string q = "pophub-recovery:restore";
  const std::string q2 = "pophub-recovery:restore2";
  std::string groups[2];
  int i = 0;
  for (const std::string& queue : {q, q2}) {
    groups[i] = queue + "-se_rpc_proxy";
    const std::vector<std::string> keys = {queue, groups[i], "1", node};
    auto r = kuv::infra::RunScript(Shard(), tq->scripts(), "create_queue_v2", keys);
    ASSERT_TRUE(r.ok() || kuv::infra::IsRedisNil(r.status())) << r.status();
    ++i;
  }
  for (const std::string& u : Names("held-", 3)) ASSERT_TRUE(Enqueue(q, u));
  // An earlier run of the node took them and died.
  const std::vector<std::string> dequeue = {q, node, "48", "", "slot", "earlier-run", "1"};
  auto taken = kuv::infra::RunScript(Shard(), tq->scripts(), "dequeue_task_v2", dequeue);
  ASSERT_TRUE(taken.ok()) << taken.status();
  ASSERT_EQ(taken->elements.size(), 3u);

  for (const std::string& u : Names("later-", 2)) ASSERT_TRUE(Enqueue(q, u));

  kuv::testing::LogCapture log;
  ASSERT_TRUE(Shard().Do({"SCRIPT", "FLUSH"}).ok());
  tq->RestoreTaken();
  ASSERT_FALSE(tq->RestoredOn(tq->ShardOf(q).client.get()));

  Hub hub(*tq);
  auto takes = std::make_shared<Takes>();
  auto first = hub.Bind(q, groups[0], TakerOf(takes));
  auto second = hub.Bind(q2, groups[1], TakerOf(takes));
  // The scripts come back only once the hub waits for the put-back: the
  // task queue's lease renewer tries it too, at each renewal, and would
  // otherwise be done with it before the hub looks.
  ASSERT_TRUE(WaitFor([&] { return LinesWith(log, "was not put back at start") == 1; }, 20s));
  std::string err;
  ASSERT_TRUE(kuv::testing::LoadScripts(*store_, {shard_}, &err)) << err;
  EXPECT_TRUE(WaitFor([&] { return takes->Of(q).size() >= 5 && Settled(q); }, 20s)) << takes->Of(q).size();
  std::vector<std::string> want = Names("held-", 3);
  for (const std::string& u : Names("later-", 2)) want.push_back(u);
  EXPECT_EQ(takes->Of(q), want);
  EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "put back 3 tasks that an earlier run of this worker held"));
  ASSERT_TRUE(Enqueue(q2, "other-0"));
  EXPECT_TRUE(WaitFor([&] { return takes->Of(q2).size() == 1; }, 20s));
  EXPECT_EQ(LinesWith(log, "was not put back at start"), 1);
  EXPECT_TRUE(hub.Unbind(first, 10s, nullptr));
  EXPECT_TRUE(hub.Unbind(second, 10s, nullptr));
}

// Tasks flow to 40 queues while every connection of the hub to the shard
// is killed again and again: each queue's taker gets each of its tasks
// once, in queue order, and the shard ends with nothing waiting or in
// flight.
TEST_F(PopHubRecovery, ConnectionsKilledUnderLoadLoseNoTaskAndKeepEachQueuesOrder) {
  constexpr int kQueues = 40;
  constexpr int kPerQueue = 60;
  auto takes = std::make_shared<Takes>();
  std::vector<std::string> queues;
  std::vector<std::shared_ptr<Hub::Binding>> bindings;
  for (int i = 0; i < kQueues; ++i) {
    queues.push_back("pophub-recovery:load-" + std::to_string(i));
    const std::string group = CreateQueue(queues.back());
    bindings.push_back(hub_->Bind(queues.back(), group, TakerOf(takes)));
  }
  std::atomic<bool> done{false};
  std::atomic<int> kills{0};
  // Breaks every connection of the hub to the shard (its lanes and its
  // command connection: the callers reach the shard straight) about every
  // 50 ms, wherever their commands are.
  std::jthread killer([&] {
    while (!done) {
      cutter_->BreakAll();
      ++kills;
      std::this_thread::sleep_for(50ms);
    }
  });
  for (int n = 0; n < kPerQueue; ++n) {
    for (int i = 0; i < kQueues; ++i) ASSERT_TRUE(Enqueue(queues[i], queues[i] + "/" + std::to_string(n)));
    std::this_thread::sleep_for(20ms);
  }
  done = true;
  killer.join();
  const size_t total = static_cast<size_t>(kQueues) * kPerQueue;
  const bool all = WaitFor([&] { return takes->Total() >= total; }, 90s);
  EXPECT_TRUE(all) << takes->Total() << " of " << total << " taken";
  EXPECT_GT(kills.load(), 10);
  for (int i = 0; i < kQueues; ++i) {
    std::vector<std::string> want;
    for (int n = 0; n < kPerQueue; ++n) want.push_back(queues[i] + "/" + std::to_string(n));
    EXPECT_EQ(takes->Of(queues[i]), want) << queues[i];
    EXPECT_TRUE(WaitFor([&] { return Settled(queues[i]); }, 30s)) << queues[i];
  }
  for (const auto& b : bindings) hub_->Unbind(b, 10s, nullptr);
}

}  // namespace
