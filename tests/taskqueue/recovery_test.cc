// Tasks taken from a queue stay recoverable until they are acknowledged: a
// dequeue whose reply was lost with its connection, a worker that died
// holding tasks and started again under its uuid, an acknowledgement redis
// refused while its scripts were away. Real redis servers with the
// project's queue scripts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "infra/redis_scripts.h"
#include "infra/taskqueue.h"
#include "taskqueue.pb.h"
#include "tests/support/fixed_discovery.h"
#include "tests/support/log_capture.h"
#include "tests/support/reply_cutter.h"
#include "tests/support/servers.h"
#include "tests/support/taskqueue_stack.h"
#include "tests/support/wait.h"
#include "tests/support/in_flight.h"
#include "tests/support/frozen.h"
#include "utils/start_thread.h"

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
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(kuv::testing::StartScriptedRedis(&store_, {&shard_}));
    shard_client_ = new RedisClient("127.0.0.1", shard_->port());
  }
  static void TearDownTestSuite() {
    delete shard_client_;
    shard_client_ = nullptr;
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

  // A client of this suite's shard (started again for each repetition of
  // the suite).
  static RedisClient& Shard() { return *shard_client_; }

  static absl::StatusOr<RedisReply> Script(const Taskqueue& tq, const std::string& name,
                                           std::vector<std::string> keys) {
    return kuv::infra::RunScript(Shard(), tq.scripts(), name, keys);
  }

  // Tasks uuid-0 ... uuid-(n-1) put on the queue as a caller's enqueue does,
  // each with data_bytes of request data.
  static void Enqueue(const Taskqueue& tq, const std::string& queue, const std::string& prefix, int n,
                      size_t data_bytes = 0) {
    for (int i = 0; i < n; ++i) {
      TaskBase t;
      t.set_uuid(prefix + std::to_string(i));
      t.set_sender_node_uuid("caller");
      t.set_type(TASK_TYPE_NOTIFICATION);
      t.mutable_request()->set_method(0);
      t.mutable_request()->set_method_name("M");
      if (data_bytes > 0) t.mutable_request()->set_request_data(std::string(data_bytes, '\0'));
      auto r = Script(tq, "enqueue_task_v2", {queue, "0", "0", t.uuid(), t.SerializeAsString(), "", "0"});
      ASSERT_TRUE(r.ok() || kuv::infra::IsRedisNil(r.status())) << r.status();
    }
  }

  static long long Integer(std::initializer_list<std::string_view> cmd) {
    auto r = Shard().Do(cmd);
    return r.ok() ? r->integer : -100;
  }
  static std::string Text(std::initializer_list<std::string_view> cmd) {
    auto r = Shard().Do(cmd);
    return r.ok() ? r->str : std::string();
  }

  // A script's answer as a number; -100 when it failed or answered another kind.
  static long long Answer(const absl::StatusOr<RedisReply>& r) {
    return r.ok() && r->kind == RedisReply::Kind::kInteger ? r->integer : -100;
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
  static inline RedisClient* shard_client_ = nullptr;
};

// The scripts themselves: a dequeue sent again under the number of one that
// redis ran gives that batch again (what of it is still in flight) and
// nothing new; a put-back by a later run of the node returns, in their
// order, the tasks not begun, with their bytes, and leaves begun calls,
// other nodes' tasks and its own run's alone; a begin by the run that lost
// them then fails. Small tasks and large ones (kept in other forms).
TEST_F(Recovery, TheScriptsKeepEachBatchUntilItIsDroppedOrPutBack) {
  auto tq = MakeQueue("scripts-node", shard_->port());
  ASSERT_NE(tq, nullptr);
  for (const size_t data_bytes : {size_t{0}, size_t{2000}}) {
    SCOPED_TRACE(data_bytes);
    const std::string q = "recovery_scripts_" + std::to_string(data_bytes);
    ASSERT_NO_FATAL_FAILURE(Enqueue(*tq, q, "s-", 6, data_bytes));
    const kuv::testing::QueueContents queued = kuv::testing::ReadQueue(Shard(), q);
    ASSERT_EQ(queued.waiting.size(), 6u);
    auto dequeue = [&](const std::string& node, const std::string& run, const std::string& seq, int most) {
      return Script(*tq, "dequeue_task_v2", {q, node, std::to_string(most), "", "slot", run, seq});
    };
    EXPECT_THAT(Uuids(dequeue("node-a", "run-1", "1", 3)), ::testing::ElementsAre("s-0", "s-1", "s-2"));
    // Its reply lost: the same call again, after one of its tasks was dropped.
    const auto dropped = Script(*tq, "drop_task", {q, "s-1", "node-a"});
    ASSERT_TRUE(dropped.ok() || kuv::infra::IsRedisNil(dropped.status())) << dropped.status();
    const auto again = dequeue("node-a", "run-1", "1", 3);
    EXPECT_THAT(Uuids(again), ::testing::ElementsAre("s-0", "s-2"));
    ASSERT_TRUE(again.ok());
    for (size_t i = 0; i < again->elements.size() && i < 2; ++i) {
      const auto& entry = again->elements[i].elements;
      ASSERT_GE(entry.size(), 2u);
      EXPECT_EQ(entry[0].str, queued.waiting[2 * i].header);
      EXPECT_EQ(entry[1].str, queued.waiting[2 * i].payload);
    }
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
    EXPECT_EQ(left.waiting[1].header, queued.waiting[3].header);
    EXPECT_EQ(left.waiting[1].payload, queued.waiting[3].payload);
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
    for (const char* uuid : {"s-0", "s-3", "s-5"}) {
      const auto d = Script(*tq, "drop_task", {q, uuid, "node-a", "run-2"});
      ASSERT_TRUE(d.ok() || kuv::infra::IsRedisNil(d.status())) << d.status();
    }
    EXPECT_EQ(kuv::testing::InFlightCount(Shard(), q), 1);  // s-4 of node-b
  }
}

// A begin that names when its caller stops waiting, on the store's clock,
// is refused once the store's clock is past it (3) and records nothing: the
// call stays taken and not begun, and a later put-back returns it. A call
// begun already still answers 1, and a wait not over begins it. With and
// without the take in the name, alone and in a batch.
TEST_F(Recovery, ABeginPastItsCallersWaitOnTheStoresClockIsRefused) {
  auto tq = MakeQueue("until-node", shard_->port());
  ASSERT_NE(tq, nullptr);
  const std::string q = "recovery_until";
  ASSERT_NO_FATAL_FAILURE(Enqueue(*tq, q, "u-", 5));
  auto taken = Script(*tq, "dequeue_task_v2", {q, "until-node", "5", "", "slot", "run-1", "1"});
  ASSERT_THAT(Uuids(taken), ::testing::ElementsAre("u-0", "u-1", "u-2", "u-3", "u-4"));
  auto time = Shard().Do({"TIME"});
  ASSERT_TRUE(time.ok() && time->elements.size() == 2);
  const int64_t now_ms = std::stoll(time->elements[0].str) * 1000 + std::stoll(time->elements[1].str) / 1000;
  const std::string nul(1, '\0');
  const std::string take = "000000000001";
  const auto named = [&](const std::string& uuid, const std::string& of_take, int64_t until) {
    return uuid + nul + of_take + nul + std::to_string(until);
  };
  auto begin = [&](std::vector<std::string> names) {
    std::vector<std::string> keys = {q, names.front(), "until-node", "run-1"};
    keys.insert(keys.end(), names.begin() + 1, names.end());
    return Script(*tq, "begin_task", keys);
  };
  struct Case {
    const char* what;
    std::string name;
    int64_t answer;
  };
  const Case cases[] = {
      {"past, with the take", named("u-0", take, now_ms - 1), 3},
      {"past, no take", named("u-1", "", now_ms - 1000), 3},
      {"not over, with the take", named("u-2", take, now_ms + 600000), 1},
      {"not over, no take", named("u-3", "", now_ms + 600000), 1},
      {"another take's copy", named("u-4", "000000000009", now_ms + 600000), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = begin({c.name});
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_EQ(r->integer, c.answer);
  }
  // Begun already: past its caller's wait it still answers 1 (a begin whose
  // reply was lost, sent again). In a batch: one answer each.
  auto batch =
      begin({named("u-2", take, now_ms - 1), named("u-0", take, now_ms - 1), named("u-4", take, now_ms + 600000)});
  ASSERT_TRUE(batch.ok()) << batch.status();
  ASSERT_EQ(batch->elements.size(), 3u);
  EXPECT_EQ(batch->elements[0].integer, 1);
  EXPECT_EQ(batch->elements[1].integer, 3);
  EXPECT_EQ(batch->elements[2].integer, 1);
  // The refused ones were never begun: a later run of the node puts them
  // back, and leaves the three begun.
  auto back = Script(*tq, "restore_taken", {"until-node", "run-2"});
  ASSERT_TRUE(back.ok()) << back.status();
  ASSERT_EQ(back->elements.size(), 2u);
  EXPECT_EQ(back->elements[0].integer, 2);  // u-0, u-1
  EXPECT_EQ(back->elements[1].integer, 3);  // u-2, u-3, u-4
  const kuv::testing::QueueContents left = kuv::testing::ReadQueue(Shard(), q);
  ASSERT_EQ(left.waiting.size(), 2u);
  EXPECT_EQ(left.waiting[0].uuid, "u-0");
  EXPECT_EQ(left.waiting[1].uuid, "u-1");
  ASSERT_EQ(Shard().Do({"DEL", "q:" + q}).ok(), true);
}

// A run's taken hash expires, so that the tasks of a worker that never drops
// them do not stay for ever, but not under a run that keeps dequeuing: a
// dequeue gives a hash whose day has nearly run out its day again.
TEST_F(Recovery, ATakenHashLivesADayPastItsLastDequeue) {
  auto tq = MakeQueue("expiry-node", shard_->port());
  ASSERT_NE(tq, nullptr);
  const std::string q = "recovery_expiry";
  ASSERT_NO_FATAL_FAILURE(Enqueue(*tq, q, "e-", 3));
  auto dequeue = [&](const std::string& seq) {
    return Script(*tq, "dequeue_task_v2", {q, "expiry-node", "1", "", "slot", "run-1", seq});
  };
  const std::string hash = std::string("qtaken:") + q + '\0' + "expiry-node" + '\0' + "run-1";
  const auto ttl = [&] {
    auto r = Shard().Do({"TTL", hash});
    return r.ok() ? r->integer : -100;
  };
  ASSERT_THAT(Uuids(dequeue("1")), ::testing::ElementsAre("e-0"));
  EXPECT_GT(ttl(), 86000);
  EXPECT_LE(ttl(), 86400);
  // Nearly a day later (its other tasks still held).
  ASSERT_EQ(Integer({"EXPIRE", hash, "600"}), 1);
  ASSERT_THAT(Uuids(dequeue("2")), ::testing::ElementsAre("e-1"));
  EXPECT_GT(ttl(), 86000);
}

// A store upgraded in place still holds tasks in flight in the form of the
// scripts before (each task copied into "taken:<queue>" beside its record in
// "inflight:<queue>", the queue listed in "qtaker:<node>"), beside tasks
// the run's taken hash holds (those before the upgrade each in one field,
// record and payload together, as the scripts before kept every task): a
// later run puts all back, each once and in the order taken (the older
// form's first, being older), begun calls not (one begun after the
// upgrade), and leaves other nodes' records alone.
TEST_F(Recovery, APutBackTakesWhatAStoreUpgradedInPlaceHeld) {
  auto tq = MakeQueue("upgrade-scripts-node", shard_->port());
  ASSERT_NE(tq, nullptr);
  const std::string q = "recovery_upgraded";
  const std::string header = "{\"type\":1,\"sent_ms\":1}";
  const auto copy = [&](const std::string& payload) { return std::to_string(header.size()) + ":" + header + payload; };
  ASSERT_TRUE(Shard()
                  .Do({"HSET", "inflight:" + q, "old-1", "node-u\trun-0\t7", "old-2", "node-u\trun-0\t8\tb", "old-3",
                       "node-u\trun-0\t9", "other-1", "node-x\trun-5\t1"})
                  .ok());
  ASSERT_TRUE(Shard()
                  .Do({"HSET", "taken:" + q, "old-1", copy("p-old-1"), "old-2", copy("p-old-2"), "old-3", copy("p-old-3"),
                       "other-1", copy("p-other-1")})
                  .ok());
  ASSERT_TRUE(Shard().Do({"SADD", "qtaker:node-u", q}).ok());
  // Taken by run-1 before the upgrade: "<state><batch><place><header>\0<payload>".
  std::string hash = "qtaken:" + q;
  hash += '\0';
  hash += "node-u";
  hash += '\0';
  hash += "run-1";
  const auto one_field = [&](char state, const std::string& batch_and_place, const std::string& payload) {
    std::string v(1, state);
    v += batch_and_place + header;
    v += '\0';
    return v + payload;
  };
  ASSERT_TRUE(Shard()
                  .Do({"HSET", hash, "mid-1", one_field('t', "00000000000100", "p-mid-1"), "mid-2",
                       one_field('b', "00000000000101", "p-mid-2"), "mid-3", one_field('t', "00000000000102", "p-mid-3")})
                  .ok());
  ASSERT_TRUE(Shard().Do({"SADD", "qtakenby:node-u", hash}).ok());
  ASSERT_NO_FATAL_FAILURE(Enqueue(*tq, q, "new-", 2));
  auto taken = Script(*tq, "dequeue_task_v2", {q, "node-u", "5", "", "slot", "run-1", "run-1:2"});
  ASSERT_EQ(Uuids(taken), (std::vector<std::string>{"new-0", "new-1"}));
  ASSERT_EQ(kuv::testing::InFlightCount(Shard(), q), 5);
  auto begun = Script(*tq, "begin_task", {q, "mid-3", "node-u", "run-1"});
  ASSERT_TRUE(begun.ok()) << begun.status();
  EXPECT_EQ(begun->integer, 1);

  auto back = Script(*tq, "restore_taken", {"node-u", "run-2"});
  ASSERT_TRUE(back.ok()) << back.status();
  ASSERT_EQ(back->elements.size(), 2u);
  EXPECT_EQ(back->elements[0].integer, 5);  // old-1, old-3, mid-1, new-0, new-1
  EXPECT_EQ(back->elements[1].integer, 3);  // old-2, mid-2, mid-3 begun
  const kuv::testing::QueueContents left = kuv::testing::ReadQueue(Shard(), q);
  std::vector<std::string> order;
  for (const auto& e : left.waiting) order.push_back(e.uuid);
  EXPECT_EQ(order, (std::vector<std::string>{"old-1", "old-3", "mid-1", "new-0", "new-1"}));
  ASSERT_EQ(left.waiting.size(), 5u);
  EXPECT_EQ(left.waiting[2].header, header);
  EXPECT_EQ(left.waiting[2].payload, "p-mid-1");
  ASSERT_FALSE(left.waiting.empty());
  EXPECT_EQ(left.waiting[0].header, header);
  EXPECT_EQ(left.waiting[0].payload, "p-old-1");
  EXPECT_EQ(left.in_flight, 0);
  EXPECT_EQ(Integer({"HLEN", "inflight:" + q}), 1);  // node-x's
  EXPECT_EQ(Integer({"SISMEMBER", "qtaker:node-u", q}), 0);
  back = Script(*tq, "restore_taken", {"node-u", "run-2"});
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->elements[0].integer, 0);
}

// Queue names are outside text: names that hold ":" or a NUL, or that begin
// another's, keep their taken tasks apart, and each goes back to its own
// queue. A task no drop could name (no uuid), whose uuid holds a NUL (the
// taken hash's own fields begin with one), or whose header holds a NUL past
// a JSON object the decoder takes for the whole, is handed over and not
// kept in flight; a payload holds any bytes.
TEST_F(Recovery, TakenTasksKeepToTheirOwnQueueWhateverItsName) {
  auto tq = MakeQueue("names-node", shard_->port());
  ASSERT_NE(tq, nullptr);
  const std::string nul("names\0q", 7);
  const std::vector<std::string> queues = {"names", "names:q", nul, "names\x01"};
  for (const std::string& q : queues) {
    ASSERT_NO_FATAL_FAILURE(Enqueue(*tq, q, "t-", 2));
    EXPECT_EQ(Uuids(Script(*tq, "dequeue_task_v2", {q, "node-n", "1", "", "slot", "run-1", "run-1:1"})),
              (std::vector<std::string>{"t-0"}));
  }
  for (const std::string& q : queues) EXPECT_EQ(kuv::testing::InFlightCount(Shard(), q), 1) << q;
  auto back = Script(*tq, "restore_taken", {"node-n", "run-2"});
  ASSERT_TRUE(back.ok()) << back.status();
  EXPECT_EQ(back->elements[0].integer, static_cast<long long>(queues.size()));
  for (const std::string& q : queues) {
    const kuv::testing::QueueContents left = kuv::testing::ReadQueue(Shard(), q);
    ASSERT_EQ(left.waiting.size(), 2u) << q;
    EXPECT_EQ(left.waiting[0].uuid, "t-0");
    EXPECT_EQ(left.waiting[1].uuid, "t-1");
    EXPECT_EQ(left.in_flight, 0);
  }

  struct Case {
    std::string name, uuid, header, payload;
    bool kept;
  };
  const Case cases[] = {
      {"a whole task", "c-1", "{\"type\":1}", "p", true},
      {"no uuid", "", "{\"type\":1}", "p", false},
      {"no payload", "c-3", "{\"type\":1}", "", false},
      {"a NUL after the header's object", "c-4", std::string("{\"type\":1}\0x", 12), "p", false},
      {"a header the decoder reads", "c-5", "{ \"type\" : 1 }", "p", true},
      {"a NUL in the uuid", std::string("c-6\0x", 5), "{\"type\":1}", "p", false},
      {"a payload with NULs", "c-7", "{\"type\":1}", std::string("\0p\0", 3), true},
      {"a large payload with NULs", "c-8", "{\"type\":1}", std::string(4000, '\0') + "p", true},
  };
  int seq = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string q = "names_case";
    ++seq;
    ASSERT_TRUE(Shard().Do({"RPUSH", "q:" + q, c.uuid, c.header, c.payload}).ok());
    auto got = Script(*tq, "dequeue_task_v2", {q, "node-n", "5", "", "slot", "run-1", "run-1:" + std::to_string(seq)});
    ASSERT_TRUE(got.ok()) << got.status();
    ASSERT_EQ(got->elements.size(), 1u);
    ASSERT_EQ(got->elements[0].elements.size(), 4u);
    EXPECT_EQ(got->elements[0].elements[0].str, c.header);
    EXPECT_EQ(got->elements[0].elements[1].str, c.payload);
    EXPECT_EQ(kuv::testing::InFlightCount(Shard(), q), c.kept ? 1 : 0);
    auto dropped = Script(*tq, "drop_task", {q, c.uuid, "node-n", "run-1"});
    ASSERT_TRUE(dropped.ok() || kuv::infra::IsRedisNil(dropped.status())) << dropped.status();
    EXPECT_EQ(kuv::testing::InFlightCount(Shard(), q), 0);
  }
}

// A dequeue asked to record its first n tasks begun marks the first n it
// keeps in flight, passing over entries it does not keep, and the worker
// counts the same entries as kept (KeptInFlight), so that it starts
// unmarked exactly the tasks the dequeue marked: a later run puts back the
// others and not these. The same call sent again records nothing begun.
TEST_F(Recovery, ADequeueRecordsBegunTheFirstTasksItKeeps) {
  auto tq = MakeQueue("begin-node", shard_->port());
  ASSERT_NE(tq, nullptr);
  struct Entry {
    std::string uuid, header, payload;
    bool kept;
  };
  const Entry entries[] = {
      {"", "{\"type\":1}", "p", false},
      {"b-1", "{\"type\":1,\"sent_ms\":5}", "p", true},
      {std::string("b-2\0x", 5), "{\"type\":1}", "p", false},
      {"b-3", "{\"type\":1}", "", false},
      {"b-4", "{ \"type\" : 1 }", "p", true},
      {"b-5", std::string("{\"type\":1}\0x", 12), "p", false},
      {"b-6", "{\"type\":1}", std::string(4000, 'x'), true},
      {"b-7", "{\"type\":1}", std::string("\0p", 2), true},
      {"b-8", "{\"type\":1}", "p", true},
  };
  struct Case {
    std::string name;
    int begin_first;
    std::vector<std::string> put_back;  // by a later run, in order
    long long begun;
  };
  const Case cases[] = {
      {"none asked", 0, {"b-1", "b-4", "b-6", "b-7", "b-8"}, 0},
      {"the first three kept", 3, {"b-7", "b-8"}, 3},
      {"more than are kept", 40, {}, 5},
      {"not a count", -1, {"b-1", "b-4", "b-6", "b-7", "b-8"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string q = "begin_first_" + std::to_string(&c - cases);
    for (const Entry& e : entries) ASSERT_TRUE(Shard().Do({"RPUSH", "q:" + q, e.uuid, e.header, e.payload}).ok());
    const std::string first = c.begin_first >= 0 ? std::to_string(c.begin_first) : "x";
    auto got = Script(*tq, "dequeue_task_v2", {q, "begin-node", "20", "", "slot", "run-1", "run-1:1", "0", first});
    ASSERT_TRUE(got.ok()) << got.status();
    ASSERT_EQ(got->elements.size(), std::size(entries));
    for (size_t i = 0; i < std::size(entries); ++i) {
      EXPECT_EQ(kuv::infra::KeptInFlight(got->elements[i]), entries[i].kept) << i;
    }
    // Sent again (its reply lost) with a count: nothing more is begun.
    auto again = Script(*tq, "dequeue_task_v2", {q, "begin-node", "20", "", "slot", "run-1", "run-1:1", "0", "40"});
    ASSERT_TRUE(again.ok()) << again.status();
    auto back = Script(*tq, "restore_taken", {"begin-node", "run-2"});
    ASSERT_TRUE(back.ok()) << back.status();
    ASSERT_EQ(back->elements.size(), 2u);
    EXPECT_EQ(back->elements[0].integer, static_cast<long long>(c.put_back.size()));
    EXPECT_EQ(back->elements[1].integer, c.begun);
    std::vector<std::string> waiting;
    for (const auto& t : kuv::testing::ReadQueue(Shard(), q).waiting) waiting.push_back(t.uuid);
    EXPECT_EQ(waiting, c.put_back);
    Shard().Do({"DEL", "q:" + q}).IgnoreError();
  }
}

// The answer push drops the request it answers when given the drop's keys,
// as drop_task with them does, once the reply is on the caller's list
// (pushed now, or found there by a push sent again); a push redis refuses
// drops nothing, nor does one without those keys or one naming another
// run.
TEST_F(Recovery, AnAnswerPushDropsTheRequestItAnswers) {
  auto tq = MakeQueue("answer-node", shard_->port());
  ASSERT_NE(tq, nullptr);
  struct Case {
    std::string name;
    std::vector<std::string> drop;  // keys past the push's four
    bool already_there, served, ok;
    long long in_flight, replies;
  };
  const Case cases[] = {
      {"pushed", {"run-1"}, false, false, true, 0, 1},
      {"found there already", {"run-1"}, true, false, true, 0, 1},
      {"refused: a served queue", {"run-1"}, false, true, false, 1, 0},
      {"without the drop's keys", {}, false, false, true, 1, 1},
      {"another run's", {"run-2"}, false, false, true, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string q = "answer_drop_" + std::to_string(&c - cases);
    const std::string callback = "rsp-" + q;
    ASSERT_NO_FATAL_FAILURE(Enqueue(*tq, q, "a-", 1));
    ASSERT_THAT(Uuids(Script(*tq, "dequeue_task_v2", {q, "answer-node", "5", "", "slot", "run-1", "run-1:1"})),
                ::testing::ElementsAre("a-0"));
    if (c.already_there) ASSERT_TRUE(Shard().Do({"LPUSH", "q:" + callback, "reply-bytes"}).ok());
    if (c.served) ASSERT_TRUE(Shard().Do({"HSET", "qmeta:" + callback, "targets", ""}).ok());
    std::vector<std::string> keys = {callback, "reply-uuid", "reply-bytes", "10"};
    if (!c.drop.empty()) keys.insert(keys.end(), {q, "a-0", "answer-node", c.drop[0]});
    const auto r = Script(*tq, "enqueue_response", keys);
    EXPECT_EQ(r.ok() || kuv::infra::IsRedisNil(r.status()), c.ok) << r.status();
    EXPECT_EQ(kuv::testing::InFlightCount(Shard(), q), c.in_flight);
    EXPECT_EQ(Integer({"LLEN", "q:" + callback}), c.replies);
    Shard().Do({"DEL", "q:" + callback, "qmeta:" + callback}).IgnoreError();
  }
}

// Given the next call's queue and uuid too, the answer push marks that call
// begun as begin_task does and answers as begin_task would: 1 for a call the
// run holds (then never put back by a later run), 0 for one it does not
// hold; a push redis refuses begins nothing.
TEST_F(Recovery, AnAnswerPushBeginsTheCallThatRunsNextInItsSlot) {
  auto tq = MakeQueue("answer-begin-node", shard_->port());
  ASSERT_NE(tq, nullptr);
  struct Case {
    std::string name;
    std::string next_run;  // the run the push names for the next call
    bool already_there, served;
    std::optional<long long> answer;  // none: the push fails
    long long put_back, begun;       // by a later run's put-back
  };
  const Case cases[] = {
      {"held by the run", "run-1", false, false, 1, 0, 1},
      {"its answer found there already", "run-1", true, false, 1, 0, 1},
      {"held by another run", "run-2", false, false, 0, 2, 0},
      {"refused: a served queue", "run-1", false, true, std::nullopt, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string q = "answer_begin_" + std::to_string(&c - cases);
    const std::string callback = "rsp-" + q;
    ASSERT_NO_FATAL_FAILURE(Enqueue(*tq, q, "n-", 2));
    ASSERT_THAT(Uuids(Script(*tq, "dequeue_task_v2", {q, "answer-begin-node", "5", "", "slot", "run-1", "run-1:1"})),
                ::testing::ElementsAre("n-0", "n-1"));
    if (c.already_there) ASSERT_TRUE(Shard().Do({"LPUSH", "q:" + callback, "reply-bytes"}).ok());
    if (c.served) ASSERT_TRUE(Shard().Do({"HSET", "qmeta:" + callback, "targets", ""}).ok());
    // n-0 answered, n-1 next, both under the run named: a push naming
    // another run drops and begins nothing of run-1's.
    const auto r = Script(*tq, "enqueue_response", {callback, "reply-uuid", "reply-bytes", "10", q, "n-0",
                                                    "answer-begin-node", c.next_run, q, "n-1"});
    if (c.answer.has_value()) {
      ASSERT_TRUE(r.ok()) << r.status();
      EXPECT_EQ(r->integer, *c.answer);
    } else {
      EXPECT_FALSE(r.ok() || kuv::infra::IsRedisNil(r.status()));
    }
    auto back = Script(*tq, "restore_taken", {"answer-begin-node", "run-3"});
    ASSERT_TRUE(back.ok()) << back.status();
    ASSERT_EQ(back->elements.size(), 2u);
    EXPECT_EQ(back->elements[0].integer, c.put_back);
    EXPECT_EQ(back->elements[1].integer, c.begun);
    Shard().Do({"DEL", "q:" + q, "q:" + callback, "qmeta:" + callback}).IgnoreError();
  }
}

// Given the next call's queue and uuid too, a drop by a run marks that call
// begun as begin_task does and answers as begin_task would: 1 for a call the
// run holds (then never put back by a later run), 0 for one it does not
// hold; without a next uuid it begins nothing and answers nil.
TEST_F(Recovery, ADropBeginsTheCallThatRunsNextInItsSlot) {
  auto tq = MakeQueue("drop-begin-node", shard_->port());
  ASSERT_NE(tq, nullptr);
  struct Case {
    std::string name;
    std::string run, next_uuid;       // named by the drop
    std::optional<long long> answer;  // none: nil
    long long put_back, begun;        // by a later run's put-back
  };
  const Case cases[] = {
      {"held by the run", "run-1", "o-1", 1, 0, 1},
      {"held by another run", "run-2", "o-1", 0, 2, 0},
      {"no next call", "run-1", "", std::nullopt, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string q = "drop_begin_" + std::to_string(&c - cases);
    ASSERT_NO_FATAL_FAILURE(Enqueue(*tq, q, "o-", 2));
    ASSERT_THAT(Uuids(Script(*tq, "dequeue_task_v2", {q, "drop-begin-node", "5", "", "slot", "run-1", "run-1:1"})),
                ::testing::ElementsAre("o-0", "o-1"));
    const auto r = Script(*tq, "drop_task", {q, "o-0", "drop-begin-node", c.run, q, c.next_uuid});
    if (c.answer.has_value()) {
      ASSERT_TRUE(r.ok()) << r.status();
      EXPECT_EQ(r->integer, *c.answer);
    } else {
      EXPECT_TRUE(!r.ok() && kuv::infra::IsRedisNil(r.status())) << r.status();
    }
    auto back = Script(*tq, "restore_taken", {"drop-begin-node", "run-3"});
    ASSERT_TRUE(back.ok()) << back.status();
    ASSERT_EQ(back->elements.size(), 2u);
    EXPECT_EQ(back->elements[0].integer, c.put_back);
    EXPECT_EQ(back->elements[1].integer, c.begun);
    Shard().Do({"DEL", "q:" + q}).IgnoreError();
  }
}

// Each step that records a call begun (a begin, the begin that rides with
// an answer push or a drop, a dequeue that begins the first tasks it takes)
// records it only while the node's lease in the store is the run's own: a
// step that reaches a store where the run's lease lapsed (sent before the
// store stalled, and run once it resumed) or is another run's records
// nothing, so a later run puts the call back and runs it. A begin answers 2
// then (a dequeue fails with "LEASE"); a call already begun for the run and
// take is still the run's (1). A node with no lease in the store at all (a
// tool's queue) begins as before.
TEST_F(Recovery, NothingIsBegunForARunWhoseLeaseIsNotItsOwnInTheStore) {
  auto tq = MakeQueue("lease-begin-node", shard_->port());
  ASSERT_NE(tq, nullptr);
  const std::string node = "lease-begin-node";
  enum class Lease { kHeld, kLapsed, kOther, kNone };
  enum class Step { kBegin, kAnswerPush, kDrop, kDequeue };
  struct Case {
    std::string name;
    Step step;
    Lease lease;
    bool begun_before;  // the call was begun for the run while its lease held
    long long answer;   // the step's answer (a dequeue: 1 took and began, 2 refused)
    long long begun;    // calls a later run's put-back finds begun
  };
  const Case cases[] = {
      {"begin, lease held", Step::kBegin, Lease::kHeld, false, 1, 1},
      {"begin, lease lapsed", Step::kBegin, Lease::kLapsed, false, 2, 0},
      {"begin, another run's lease", Step::kBegin, Lease::kOther, false, 2, 0},
      {"begin, no lease at all", Step::kBegin, Lease::kNone, false, 1, 1},
      {"begin again, lease lapsed since the first", Step::kBegin, Lease::kLapsed, true, 1, 1},
      {"answer push, lease held", Step::kAnswerPush, Lease::kHeld, false, 1, 1},
      {"answer push, lease lapsed", Step::kAnswerPush, Lease::kLapsed, false, 2, 0},
      {"answer push, another run's lease", Step::kAnswerPush, Lease::kOther, false, 2, 0},
      {"drop, lease held", Step::kDrop, Lease::kHeld, false, 1, 1},
      {"drop, lease lapsed", Step::kDrop, Lease::kLapsed, false, 2, 0},
      {"drop, no lease at all", Step::kDrop, Lease::kNone, false, 1, 1},
      {"dequeue, lease held", Step::kDequeue, Lease::kHeld, false, 1, 1},
      {"dequeue, lease lapsed", Step::kDequeue, Lease::kLapsed, false, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string q = "lease_begin_" + std::to_string(&c - cases);
    ASSERT_NO_FATAL_FAILURE(Enqueue(*tq, q, "l-", 2));
    ASSERT_TRUE(Shard().Do({"DEL", "qlease:" + node, "qlease_gen:" + node}).ok());
    const auto hold = [&] {
      ASSERT_TRUE(Shard().Do({"SET", "qlease:" + node, "run-1", "PX", "60000"}).ok());
      ASSERT_TRUE(Shard().Do({"SET", "qlease_gen:" + node, "7\trun-1"}).ok());
    };
    if (c.lease != Lease::kNone) ASSERT_NO_FATAL_FAILURE(hold());
    // Taken by run-1 (the dequeue of the dequeue case is the step itself).
    if (c.step != Step::kDequeue) {
      ASSERT_THAT(Uuids(Script(*tq, "dequeue_task_v2", {q, node, "5", "", "slot", "run-1", "run-1:1"})),
                  ::testing::ElementsAre("l-0", "l-1"));
    }
    if (c.begun_before) {
      auto first = Script(*tq, "begin_task", {q, "l-1", node, "run-1"});
      ASSERT_TRUE(first.ok()) << first.status();
      ASSERT_EQ(first->integer, 1);
    }
    switch (c.lease) {
      case Lease::kHeld:
      case Lease::kNone:
        break;
      case Lease::kLapsed:
        ASSERT_TRUE(Shard().Do({"DEL", "qlease:" + node}).ok());
        break;
      case Lease::kOther:
        ASSERT_TRUE(Shard().Do({"SET", "qlease:" + node, "run-2", "PX", "60000"}).ok());
        ASSERT_TRUE(Shard().Do({"SET", "qlease_gen:" + node, "8\trun-2"}).ok());
        break;
    }
    // The step, for l-1 (the call to begin; l-0 the one answered or dropped).
    long long answer = -1;
    switch (c.step) {
      case Step::kBegin: {
        auto r = Script(*tq, "begin_task", {q, "l-1", node, "run-1"});
        ASSERT_TRUE(r.ok()) << r.status();
        answer = r->integer;
        break;
      }
      case Step::kAnswerPush: {
        auto r = Script(*tq, "enqueue_response",
                        {"rsp-" + q, "reply-uuid", "reply-bytes", "10", q, "l-0", node, "run-1", q, "l-1"});
        ASSERT_TRUE(r.ok()) << r.status();
        answer = r->integer;
        EXPECT_EQ(Integer({"LLEN", "q:rsp-" + q}), 1);  // the reply is there all the same
        break;
      }
      case Step::kDrop: {
        auto r = Script(*tq, "drop_task", {q, "l-0", node, "run-1", q, "l-1"});
        ASSERT_TRUE(r.ok()) << r.status();
        answer = r->integer;
        break;
      }
      case Step::kDequeue: {
        auto r = Script(*tq, "dequeue_task_v2", {q, node, "1", "", "slot", "run-1", "run-1:1", "0", "1"});
        if (r.ok()) {
          EXPECT_THAT(Uuids(r), ::testing::ElementsAre("l-0"));
          answer = 1;
        } else {
          EXPECT_THAT(std::string(r.status().message()), ::testing::StartsWith("LEASE "));
          EXPECT_EQ(kuv::testing::InFlightCount(Shard(), q), 0);  // took nothing
          answer = 2;
        }
        break;
      }
    }
    EXPECT_EQ(answer, c.answer);
    // A later run of the node puts back what run-1 did not begin.
    ASSERT_TRUE(Shard().Do({"DEL", "qlease:" + node}).ok());
    auto back = Script(*tq, "restore_taken", {node, "run-3"});
    ASSERT_TRUE(back.ok()) << back.status();
    ASSERT_EQ(back->elements.size(), 2u);
    EXPECT_EQ(back->elements[1].integer, c.begun);
    Shard().Do({"DEL", "q:" + q, "q:rsp-" + q, "qlease:" + node, "qlease_gen:" + node}).IgnoreError();
  }
}

// What a plain stop hands back goes back from the run's own record of the
// take that delivered it (put_back_task), in one step with the record's
// removal: a copy whose take was put back meanwhile and taken again is not
// queued a second time, a task dropped since stays gone, and a call begun
// here but not run goes back too; each goes back once, with the header and
// payload it came with, at the head of its queue. Small tasks and large ones.
TEST_F(Recovery, AHandBackPutsATaskBackOnlyFromTheTakeThatDeliveredIt) {
  auto tq = MakeQueue("hand-back-node", shard_->port());
  ASSERT_NE(tq, nullptr);
  const std::string node = "hand-back-node";
  for (const size_t data_bytes : {size_t{0}, size_t{2000}}) {
    SCOPED_TRACE(data_bytes);
    const std::string q = "hand_back_" + std::to_string(data_bytes);
    ASSERT_NO_FATAL_FAILURE(Enqueue(*tq, q, "h-", 4, data_bytes));
    const kuv::testing::QueueContents queued = kuv::testing::ReadQueue(Shard(), q);
    ASSERT_EQ(queued.waiting.size(), 4u);
    ASSERT_THAT(Uuids(Script(*tq, "dequeue_task_v2", {q, node, "3", "", "slot", "run-1", "run-1:1"})),
                ::testing::ElementsAre("h-0", "h-1", "h-2"));
    const std::string first = kuv::infra::TakeOfDequeue("run-1:1");
    const auto name = [](const std::string& uuid, const std::string& take) {
      return kuv::infra::TakenTaskName(uuid, take);
    };
    // h-1 begun (not run), h-2 dropped.
    ASSERT_EQ(Answer(Script(*tq, "begin_task", {q, name("h-1", first), node, "run-1"})), 1);
    const auto dropped = Script(*tq, "drop_task", {q, name("h-2", first), node, "run-1"});
    ASSERT_TRUE(dropped.ok() || kuv::infra::IsRedisNil(dropped.status())) << dropped.status();
    // h-0's take is put back (as take_back_pending does for a live worker)
    // and taken again by the run: a take of its own.
    ASSERT_EQ(Answer(Script(*tq, "put_back_task", {q, name("h-0", first), node, "run-1"})), 1);
    ASSERT_THAT(Uuids(Script(*tq, "dequeue_task_v2", {q, node, "1", "", "slot", "run-1", "run-1:2"})),
                ::testing::ElementsAre("h-0"));
    const std::string second = kuv::infra::TakeOfDequeue("run-1:2");

    // The stop hands back the first take's copies of h-0, h-1 and h-2: only
    // h-1 goes.
    auto r = Script(*tq, "put_back_task", {q, name("h-0", first), node, "run-1", name("h-1", first),
                                           name("h-2", first)});
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_EQ(r->integer, 1);
    kuv::testing::QueueContents now = kuv::testing::ReadQueue(Shard(), q);
    ASSERT_EQ(now.waiting.size(), 2u);
    EXPECT_EQ(now.waiting[0].uuid, "h-1");
    EXPECT_EQ(now.waiting[0].header, queued.waiting[1].header);
    EXPECT_EQ(now.waiting[0].payload, queued.waiting[1].payload);
    EXPECT_EQ(now.waiting[1].uuid, "h-3");
    EXPECT_EQ(now.in_flight, 1);  // h-0 of the second take
    // Its second take's copy goes back once.
    EXPECT_EQ(Answer(Script(*tq, "put_back_task", {q, name("h-0", second), node, "run-1"})), 1);
    EXPECT_EQ(Answer(Script(*tq, "put_back_task", {q, name("h-0", second), node, "run-1"})), 0);
    now = kuv::testing::ReadQueue(Shard(), q);
    ASSERT_EQ(now.waiting.size(), 3u);
    EXPECT_EQ(now.waiting[0].uuid, "h-0");
    EXPECT_EQ(now.waiting[0].payload, queued.waiting[0].payload);
    EXPECT_EQ(now.in_flight, 0);
    Shard().Do({"DEL", "q:" + q}).IgnoreError();
  }
}

// What one run hands back to a queue over several calls ends at the queue's
// head in the order the run took it, whatever the order of the calls: each
// task goes among the run's tasks still waiting there by its take (a task
// put back and taken again keeps the place of its first take). A live
// worker's dequeue between two calls takes what is at the head, and the
// rest still goes in order. What a call left in the run's taken hash (a
// store that did not answer it) goes back by a later run's restore among
// what the run put back itself. Small tasks and large ones.
TEST_F(Recovery, WhatARunPutsBackInSeveralCallsWaitsInTheOrderItTookIt) {
  auto tq = MakeQueue("order-node", shard_->port());
  ASSERT_NE(tq, nullptr);
  const std::string node = "order-node";
  const auto name = [](const std::string& uuid, const std::string& take) {
    return kuv::infra::TakenTaskName(uuid, take);
  };
  struct Case {
    const char* name;
    // Put back by the run in these calls, in this order (by place in the
    // take order, 0-5); -1 ends a call.
    std::vector<int> calls;
    // Put back by a live worker's dequeue of this many from the head after
    // the first call.
    int taken_between;
    // Left in the run's taken hash, for a later run's restore.
    bool rest_restored;
    std::vector<std::string> want;  // the queue afterwards, head first
  };
  const Case cases[] = {
      {"one task a call, last taken first", {5, -1, 4, -1, 3, -1, 2, -1, 1, -1, 0, -1}, 0, false,
       {"o-0", "o-1", "o-2", "o-3", "o-4", "o-5", "w-0"}},
      {"the second take's first, then the first take's", {3, 4, 5, -1, 0, 1, 2, -1}, 0, false,
       {"o-0", "o-1", "o-2", "o-3", "o-4", "o-5", "w-0"}},
      {"calls in no order", {4, -1, 1, 5, -1, 0, -1, 3, 2, -1}, 0, false,
       {"o-0", "o-1", "o-2", "o-3", "o-4", "o-5", "w-0"}},
      {"a live worker takes the head between two calls", {2, 3, 4, 5, -1, 0, 1, -1}, 1, false,
       {"o-0", "o-1", "o-3", "o-4", "o-5", "w-0"}},
      {"the rest restored by a later run", {5, -1, 3, -1}, 0, true, {"o-0", "o-1", "o-2", "o-3", "o-4", "o-5", "w-0"}},
  };
  int round = 0;
  for (const size_t data_bytes : {size_t{0}, size_t{2000}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(data_bytes) + " bytes");
      const std::string q = "put_back_order_" + std::to_string(round++);
      const std::string run = "run-" + std::to_string(round);
      ASSERT_NO_FATAL_FAILURE(Enqueue(*tq, q, "o-", 6, data_bytes));
      const kuv::testing::QueueContents queued = kuv::testing::ReadQueue(Shard(), q);
      // Two takes of three, then one more task waits behind them.
      ASSERT_THAT(Uuids(Script(*tq, "dequeue_task_v2", {q, node, "3", "", "slot", run, run + ":1"})),
                  ::testing::ElementsAre("o-0", "o-1", "o-2"));
      ASSERT_THAT(Uuids(Script(*tq, "dequeue_task_v2", {q, node, "3", "", "slot", run, run + ":2"})),
                  ::testing::ElementsAre("o-3", "o-4", "o-5"));
      ASSERT_NO_FATAL_FAILURE(Enqueue(*tq, q, "w-", 1, data_bytes));
      // o-1 put back (as a take-back does) and taken again: a take of its own.
      const std::string first = kuv::infra::TakeOfDequeue(run + ":1");
      const std::string second = kuv::infra::TakeOfDequeue(run + ":2");
      ASSERT_EQ(Answer(Script(*tq, "put_back_task", {q, name("o-1", first), node, run})), 1);
      ASSERT_THAT(Uuids(Script(*tq, "dequeue_task_v2", {q, node, "1", "", "slot", run, run + ":3"})),
                  ::testing::ElementsAre("o-1"));
      const std::string third = kuv::infra::TakeOfDequeue(run + ":3");
      const auto take_of = [&](int i) { return i == 1 ? third : i < 3 ? first : second; };
      std::vector<std::string> names;
      bool first_call = true;
      for (const int i : c.calls) {
        if (i >= 0) {
          names.push_back(name("o-" + std::to_string(i), take_of(i)));
          continue;
        }
        std::vector<std::string> keys = {q, names.front(), node, run};
        keys.insert(keys.end(), names.begin() + 1, names.end());
        ASSERT_EQ(Answer(Script(*tq, "put_back_task", keys)), static_cast<long long>(names.size()));
        names.clear();
        if (first_call && c.taken_between > 0) {
          ASSERT_EQ(Uuids(Script(*tq, "dequeue_task_v2",
                                 {q, "live-node", std::to_string(c.taken_between), "", "slot", "live-run", "live:1"}))
                        .size(),
                    static_cast<size_t>(c.taken_between));
        }
        first_call = false;
      }
      if (c.rest_restored) {
        auto back = Script(*tq, "restore_taken", {node, run + "-next"});
        ASSERT_TRUE(back.ok()) << back.status();
        EXPECT_EQ(back->elements[0].integer, 4);
      }
      const kuv::testing::QueueContents now = kuv::testing::ReadQueue(Shard(), q);
      std::vector<std::string> got;
      for (const auto& e : now.waiting) got.push_back(e.uuid);
      EXPECT_EQ(got, c.want);
      // Each with the bytes it was queued with.
      for (const auto& e : now.waiting) {
        const auto same = std::find_if(queued.waiting.begin(), queued.waiting.end(),
                                       [&](const auto& q_entry) { return q_entry.uuid == e.uuid; });
        if (same == queued.waiting.end()) continue;
        EXPECT_EQ(e.header, same->header) << e.uuid;
        EXPECT_EQ(e.payload, same->payload) << e.uuid;
      }
      EXPECT_EQ(now.in_flight, c.taken_between);
      Shard().Do({"DEL", "q:" + q}).IgnoreError();
    }
  }
}

// A queue deleted while a run holds some of its tasks: they go with it, so
// that the run does not begin them and no put-back brings them back; a run
// that stops cleanly leaves no trace of its emptied taken hashes.
TEST_F(Recovery, ADeletedQueueTakesItsTasksInFlightWithIt) {
  auto tq = MakeQueue("deleted-node", shard_->port());
  ASSERT_NE(tq, nullptr);
  const std::string q = "recovery_deleted", kept = "recovery_kept";
  ASSERT_NO_FATAL_FAILURE(Enqueue(*tq, q, "d-", 2));
  ASSERT_NO_FATAL_FAILURE(Enqueue(*tq, kept, "k-", 1));
  ASSERT_EQ(Uuids(Script(*tq, "dequeue_task_v2", {q, "node-d", "5", "", "slot", "run-1", "run-1:1"})).size(), 2u);
  ASSERT_EQ(Uuids(Script(*tq, "dequeue_task_v2", {kept, "node-d", "5", "", "slot", "run-1", "run-1:2"})).size(), 1u);
  auto deleted = Script(*tq, "delete_queue", {q});
  ASSERT_TRUE(deleted.ok() || kuv::infra::IsRedisNil(deleted.status())) << deleted.status();
  EXPECT_EQ(kuv::testing::InFlightCount(Shard(), q), 0);
  auto begun = Script(*tq, "begin_task", {q, "d-0", "node-d", "run-1"});
  ASSERT_TRUE(begun.ok()) << begun.status();
  EXPECT_EQ(begun->integer, 0);
  EXPECT_EQ(Integer({"SCARD", "qtakenby:node-d"}), 1);  // the kept queue's
  auto dropped = Script(*tq, "drop_task", {kept, "k-0", "node-d", "run-1"});
  ASSERT_TRUE(dropped.ok() || kuv::infra::IsRedisNil(dropped.status())) << dropped.status();
  auto given = Script(*tq, "give_lease", {"node-d", "run-1"});
  ASSERT_TRUE(given.ok() || kuv::infra::IsRedisNil(given.status())) << given.status();
  EXPECT_EQ(Integer({"EXISTS", "qtakenby:node-d", "qtakenof:" + q, "qtakenof:" + kept}), 0);
  auto back = Script(*tq, "restore_taken", {"node-d", "run-2"});
  ASSERT_TRUE(back.ok()) << back.status();
  EXPECT_EQ(back->elements[0].integer, 0);
  EXPECT_EQ(Integer({"LLEN", "q:" + q}), 0);
}

// A dequeue from a hand (the list a loop's pop moved the notice into, with
// the dequeue behind it in one write): it takes what the oldest notice there
// names and says which queue that was and how many notices are left; the
// same call again (its reply lost) gets that batch again; a pop that reaches
// redis only after its call was sent again takes nothing, and its notice
// waits in the hand for the next call.
TEST_F(Recovery, ADequeueFromAHandTakesWhatItsOldestNoticeNamesOnce) {
  auto tq = MakeQueue("hand-node", shard_->port());
  ASSERT_NE(tq, nullptr);
  const std::string q = "recovery_hand";
  ASSERT_TRUE(tq->CreateQueue(q, q + "-test", true).ok());
  ASSERT_NO_FATAL_FAILURE(Enqueue(*tq, q, "hand-", 3));
  std::string hand = "qhand:hand-node";
  hand += '\0';
  hand += "slot";
  struct FromHand {
    std::string queue;
    long long left = -1, more = -1;
    std::vector<std::string> uuids;
  };
  const auto take = [&](const std::string& seq, const std::string& most) {
    FromHand out;
    auto r = Script(*tq, "dequeue_task_v2", {"", "hand-node", most, "", "slot", "run-1", seq, "0", "0", hand});
    EXPECT_TRUE(r.ok()) << r.status();
    if (!r.ok() || r->elements.size() != 4) return out;
    out.queue = r->elements[0].str;
    out.left = r->elements[1].integer;
    out.more = r->elements[2].integer;
    out.uuids = Uuids(r->elements[3]);
    return out;
  };
  // Nothing in the hand: no queue, nothing taken.
  FromHand got = take("run-1:1", "5");
  EXPECT_EQ(got.queue, "");
  EXPECT_TRUE(got.uuids.empty());
  EXPECT_EQ(kuv::testing::InFlightCount(Shard(), q), 0);

  // Two notices there (pushed as the pop pushes, newest first): the oldest
  // goes first.
  ASSERT_EQ(Integer({"LPUSH", hand, "q:" + q}), 1);
  ASSERT_EQ(Integer({"LPUSH", hand, "q:recovery_hand_other"}), 2);
  got = take("run-1:2", "1");
  EXPECT_EQ(got.queue, q);
  EXPECT_EQ(got.left, 1);
  EXPECT_EQ(got.more, 1);
  EXPECT_EQ(got.uuids, (std::vector<std::string>{"hand-0"}));
  // Sent again: the same batch, and the other notice still waits.
  got = take("run-1:2", "1");
  EXPECT_EQ(got.queue, q);
  EXPECT_EQ(got.uuids, (std::vector<std::string>{"hand-0"}));
  EXPECT_EQ(Integer({"LLEN", hand}), 1);
  EXPECT_EQ(kuv::testing::InFlightCount(Shard(), q), 1);
  got = take("run-1:3", "5");
  EXPECT_EQ(got.queue, "recovery_hand_other");
  EXPECT_EQ(got.left, 0);
  EXPECT_TRUE(got.uuids.empty());

  // A call of another run of the node (two processes under one uuid) has
  // a record of its own: the first run's call sent again still finds its
  // batch.
  EXPECT_EQ(Uuids(Script(*tq, "dequeue_task_v2", {"", "hand-node", "5", "", "slot", "run-2", "run-2:1", "0", "0",
                                                  hand})
                      .value()
                      .elements[3]),
            std::vector<std::string>{});
  got = take("run-1:3", "5");
  EXPECT_EQ(got.queue, "recovery_hand_other");

  // A call that found the hand empty, sent again after its pop moved a
  // notice in at last: nothing taken, the notice left for the next call.
  got = take("run-1:4", "5");
  EXPECT_EQ(got.queue, "");
  ASSERT_EQ(Integer({"LPUSH", hand, "q:" + q}), 1);
  got = take("run-1:4", "5");
  EXPECT_EQ(got.queue, "");
  EXPECT_TRUE(got.uuids.empty());
  EXPECT_EQ(got.left, 1);
  EXPECT_EQ(kuv::testing::InFlightCount(Shard(), q), 1);
  got = take("run-1:5", "5");
  EXPECT_EQ(got.queue, q);
  EXPECT_EQ(got.left, 0);
  EXPECT_EQ(got.more, 0);
  EXPECT_EQ(got.uuids, (std::vector<std::string>{"hand-1", "hand-2"}));
  EXPECT_EQ(kuv::testing::InFlightCount(Shard(), q), 3);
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
  EXPECT_TRUE(WaitFor([&] { return got.Seen().size() >= 5 && kuv::testing::InFlightCount(Shard(), q) == 0; }, 20s))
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
  EXPECT_EQ(kuv::testing::InFlightCount(Shard(), q), 3);
  ASSERT_NO_FATAL_FAILURE(Enqueue(*tq, q, "later-", 2));
  Receiver next;
  ASSERT_NO_FATAL_FAILURE(Receive(*tq, q, &next, true));
  EXPECT_TRUE(WaitFor([&] { return next.Seen().size() >= 5 && kuv::testing::InFlightCount(Shard(), q) == 0; }, 20s))
      << ::testing::PrintToString(next.Seen());
  std::vector<std::string> want = Names("lost-", 3);
  for (const std::string& s : Names("later-", 2)) want.push_back(s);
  EXPECT_EQ(next.Seen(), want);
  EXPECT_TRUE(tq->KillBrpopTaskOnQueue(q, 10s));
}

// The put-back on the script store (a store of the task queue too) waits
// on a reply that does not come: meanwhile the shard's put-back goes ahead
// and is done, and asking whether either is done waits for neither.
TEST_F(Recovery, AStoreThatDoesNotAnswerHoldsUpNoOtherStoresPutBack) {
  auto cutter = kuv::testing::ReplyCutter::Start(store_->port());
  ASSERT_NE(cutter, nullptr);
  kuv::infra::TaskqueueOptions o;
  o.node_uuid = "hung-store-node";
  o.module_uuid = "test";
  o.script_store_port = cutter->port();
  o.tries = 1;
  // Longer than the wait below: a put-back held up by the store's waits
  // that long.
  o.client.read_timeout = 60s;
  auto* discovery = new kuv::testing::FixedDiscovery(shard_->port());  // lives as long as the test binary
  auto made = Taskqueue::Create(o, *discovery);
  ASSERT_TRUE(made.ok()) << made.status();
  std::unique_ptr<Taskqueue> tq = *std::move(made);
  const std::shared_ptr<RedisClient> store = tq->script_store();
  const std::shared_ptr<RedisClient> shard = tq->ShardOf("any").client;
  ASSERT_NE(store->address(), shard->address());

  cutter->HoldReplyAfter(tq->scripts().at("take_lease").sha1());
  auto on_store = std::async(std::launch::async, [&] { return tq->RestoreOn(store, store->address()); });
  ASSERT_TRUE(WaitFor([&] { return cutter->holding(); }, 20s));
  auto on_shard = std::async(std::launch::async, [&] {
    const bool asked_store = tq->RestoredOn(store.get());
    return std::make_pair(asked_store, tq->RestoreOn(shard, shard->address()));
  });
  ASSERT_EQ(on_shard.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(on_shard.get(), std::make_pair(false, true));
  EXPECT_TRUE(tq->RestoredOn(shard.get()));
  EXPECT_TRUE(cutter->holding());
  cutter->ReleaseHeld();
  EXPECT_TRUE(on_store.get());
  EXPECT_TRUE(tq->RestoredOn(store.get()));
}

// A lease store that stops answering (SIGSTOP), the script store or the
// shard, with no other run of the uuid about: once the last answer there is
// older than a task trusts, the lease is not known (never held) until the
// store answers again, also while an ask of it hangs for the store's
// time-out; each caller waits no longer than its own time for an answer;
// the other store still answers for itself. Once the store answers, the
// lease is held again, or lost when another run took it over meanwhile.
TEST_F(Recovery, TheLeaseIsNotKnownWhileAStoreDoesNotAnswer) {
  struct Case {
    const char* name;
    bool script_store;  // else the shard stalls
    bool taken_over;    // another run takes the lease there at the store's return
  };
  const Case cases[] = {{"script store", true, false},
                        {"shard", false, false},
                        {"shard, taken over meanwhile", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RedisServer *store = nullptr, *shard = nullptr;
    ASSERT_NO_FATAL_FAILURE(kuv::testing::StartScriptedRedis(&store, {&shard}));
    std::unique_ptr<RedisServer> own_store(store), own_shard(shard);
    kuv::infra::TaskqueueOptions o;
    o.node_uuid = std::string("stalled-store-node-") + (c.script_store ? "s" : "q") + (c.taken_over ? "t" : "");
    o.module_uuid = "test";
    o.script_store_port = store->port();
    o.tries = 1;
    o.lease = 3s;
    o.lease_renew = 500ms;
    // An ask of the stopped store hangs longer than the lease.
    o.client.read_timeout = 20s;
    auto* discovery = new kuv::testing::FixedDiscovery(shard->port());  // lives as long as the test binary
    auto made = Taskqueue::Create(o, *discovery);
    ASSERT_TRUE(made.ok()) << made.status();
    std::unique_ptr<Taskqueue> tq = *std::move(made);
    tq->RestoreTaken();
    ASSERT_TRUE(tq->LeaseHoldsEverywhere());
    RedisServer* stalled = c.script_store ? store : shard;
    RedisServer* other = c.script_store ? shard : store;
    const auto other_client = tq->clients().at("127.0.0.1:" + std::to_string(other->port()));
    ASSERT_EQ(::kill(stalled->pid(), SIGSTOP), 0);
    absl::Cleanup resume = [&] { kuv::testing::Resume(stalled->pid()); };
    // Never held from here on, while the store is stopped.
    EXPECT_TRUE(WaitFor([&] { return !tq->LeaseHoldsEverywhere(); }, 20s));
    for (int i = 0; i < 5; ++i) {
      auto asked = std::async(std::launch::async, [&] {
        return tq->LeaseStateEverywhere(std::chrono::steady_clock::now() + 200ms);
      });
      // Within its own wait, not the store's time-out.
      ASSERT_EQ(asked.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(asked.get(), kuv::infra::LeaseState::kNotKnown);
      EXPECT_FALSE(tq->LeaseHoldsEverywhere());
      EXPECT_TRUE(tq->LeaseHolds(other_client, other_client->address()));
    }
    EXPECT_FALSE(tq->LeaseLost());
    if (c.taken_over) {
      // Another run takes the lapsed lease there once the store is back.
      RedisClient raw("127.0.0.1", stalled->port());
      kuv::testing::Resume(stalled->pid());
      ASSERT_TRUE(raw.Do({"SET", "qlease:" + o.node_uuid, "another-run", "PX", "60000"}).ok());
      EXPECT_TRUE(WaitFor(
          [&] {
            return tq->LeaseStateEverywhere(std::chrono::steady_clock::now() + 500ms) ==
                   kuv::infra::LeaseState::kLost;
          },
          30s));
      EXPECT_TRUE(tq->LeaseLost());
    } else {
      kuv::testing::Resume(stalled->pid());
      EXPECT_TRUE(WaitFor(
          [&] {
            return tq->LeaseStateEverywhere(std::chrono::steady_clock::now() + 500ms) ==
                   kuv::infra::LeaseState::kHeld;
          },
          30s));
      EXPECT_FALSE(tq->LeaseLost());
    }
    std::move(resume).Cancel();
  }
}

// A lease given up at a clean stop is not known from then on, however
// lately a store confirmed it (an act asked after the give makes nothing),
// and whoever waits for an answer has it at once: a wait on a store that
// stalls ends at the give, not at its own deadline, and the give waits for
// such a store a moment at most (its lease lapses by itself).
TEST_F(Recovery, ALeaseGivenUpIsNotKnownAtOnceAndItsWaitersAreAnswered) {
  RedisServer *store = nullptr, *shard = nullptr;
  ASSERT_NO_FATAL_FAILURE(kuv::testing::StartScriptedRedis(&store, {&shard}));
  std::unique_ptr<RedisServer> own_store(store), own_shard(shard);
  const auto leased = [&](const std::string& node) {
    kuv::infra::TaskqueueOptions o;
    o.node_uuid = node;
    o.module_uuid = "test";
    o.script_store_port = store->port();
    o.tries = 1;
    // An ask of the stopped store hangs far longer than the waits below.
    o.client.read_timeout = 30s;
    auto* discovery = new kuv::testing::FixedDiscovery(shard->port());  // lives as long as the test binary
    auto made = Taskqueue::Create(o, *discovery);
    EXPECT_TRUE(made.ok()) << made.status();
    std::unique_ptr<Taskqueue> tq = made.ok() ? *std::move(made) : nullptr;
    if (tq != nullptr) tq->RestoreTaken();
    return tq;
  };
  RedisClient raw("127.0.0.1", shard->port());
  {
    SCOPED_TRACE("the stores answer");
    auto tq = leased("given-node-a");
    ASSERT_NE(tq, nullptr);
    const auto client = tq->ShardOf("q").client;
    ASSERT_TRUE(tq->LeaseHoldsEverywhere());
    tq->GiveLease();
    const auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(tq->LeaseStateOn(client, client->address(), now), kuv::infra::LeaseState::kNotKnown);
    EXPECT_EQ(tq->LeaseStateEverywhere(now), kuv::infra::LeaseState::kNotKnown);
    // Gone from the store too.
    const auto holder = raw.Do({"GET", "qlease:given-node-a"});
    EXPECT_TRUE(kuv::infra::IsRedisNil(holder.status()) || (holder.ok() && holder->kind != RedisReply::Kind::kString));
  }
  {
    SCOPED_TRACE("the shard stalls");
    auto tq = leased("given-node-b");
    ASSERT_NE(tq, nullptr);
    const auto client = tq->ShardOf("q").client;
    ASSERT_EQ(::kill(shard->pid(), SIGSTOP), 0);
    absl::Cleanup resume = [&] { kuv::testing::Resume(shard->pid()); };
    ASSERT_TRUE(WaitFor([&] { return !tq->LeaseHolds(client, client->address(), std::chrono::steady_clock::now()); },
                        20s));
    auto waiter = std::async(std::launch::async, [&] {
      return tq->LeaseStateOn(client, client->address(), std::chrono::steady_clock::now() + 60s);
    });
    const auto given = std::chrono::steady_clock::now();
    tq->GiveLease();
    // A moment, not the stalled ask's 30 s.
    EXPECT_LT(std::chrono::steady_clock::now() - given, 10s);
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), kuv::infra::LeaseState::kNotKnown);
  }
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
  ASSERT_EQ(kuv::testing::InFlightCount(Shard(), q), 4);
  ASSERT_EQ(Integer({"LLEN", "q:" + q}), 0);

  kuv::testing::LogCapture log;
  auto next = MakeQueue("held-node", shard_->port());
  ASSERT_NE(next, nullptr);
  next->RestoreTaken();
  EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "put back 4 tasks that an earlier run of this worker held"));
  Receiver got;
  ASSERT_NO_FATAL_FAILURE(Receive(*next, q, &got, true));
  EXPECT_TRUE(WaitFor([&] { return got.Seen().size() >= 4 && kuv::testing::InFlightCount(Shard(), q) == 0; }, 20s));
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
  EXPECT_EQ(kuv::testing::InFlightCount(Shard(), q), 1);
  std::string err;
  ASSERT_TRUE(kuv::testing::LoadScripts(*store_, {shard_}, &err)) << err;
  EXPECT_TRUE(WaitFor([&] { return kuv::testing::InFlightCount(Shard(), q) == 0 && tq->OwedDropsForTest() == 0; }, 20s))
      << kuv::testing::InFlightCount(Shard(), q);
  EXPECT_TRUE(tq->KillBrpopTaskOnQueue(q, 10s));
}


// The lease on one store, as take_lease answers it: a first take counts
// from the store's clock and keeps the count a day; a run that finds its
// lease lapsed takes it again only while the count is still the one it got
// (or the store restarted and lost it); a count that moved on, or that went
// while the store kept running, is a take-over; a peek takes nothing; a
// start that gives back what it took puts the count back as it was.
TEST_F(Recovery, TheLeaseCountsTakeOversAndNeverRepeats) {
  auto tq = MakeQueue("lease-verdict-node", shard_->port());
  ASSERT_NE(tq, nullptr);
  const auto store_run = [&] {
    auto info = Shard().Do({"INFO", "server"});
    const size_t at = info.ok() ? info->str.find("run_id:") : std::string::npos;
    return at == std::string::npos ? std::string() : info->str.substr(at + 7, 40);
  };
  const auto now_ms = [&] {
    auto t = Shard().Do({"TIME"});
    return t.ok() ? std::stoll(t->elements[0].str) * 1000 + std::stoll(t->elements[1].str) / 1000 : 0;
  };
  struct Verdict {
    long long kind = -100;
    std::string second, third, fourth;
  };
  int case_no = 0;
  std::string node;
  const auto take = [&](const std::string& run, const std::string& known = "", const std::string& store = "",
                        const std::string& how = "") {
    std::vector<std::string> keys = {node, run, "5000", known, store};
    if (!how.empty()) keys.push_back(how);
    Verdict v;
    auto r = Script(*tq, "take_lease", keys);
    EXPECT_TRUE(r.ok()) << r.status();
    if (!r.ok() || r->elements.size() < 2) return v;
    v.kind = r->elements[0].integer;
    v.second = r->elements[1].str;
    if (r->elements.size() > 2) v.third = r->elements[2].str;
    if (r->elements.size() > 3) v.fourth = r->elements[3].str;
    return v;
  };
  const auto give = [&](std::vector<std::string> keys) {
    keys.insert(keys.begin(), node);
    auto r = Script(*tq, "give_lease", keys);
    EXPECT_TRUE(r.ok() || kuv::infra::IsRedisNil(r.status())) << r.status();
  };
  const auto lapse = [&] { Shard().Do({"DEL", "qlease:" + node}).IgnoreError(); };
  const auto count_key = [&] { return "qlease_gen:" + node; };
  const auto fresh = [&](const char* name) {
    node = "lease-verdict-" + std::to_string(++case_no);
    return ::testing::ScopedTrace(__FILE__, __LINE__, name);
  };

  {
    auto trace = fresh("a first take counts from the store's clock and keeps the count a day");
    const long long before = now_ms();
    const Verdict v = take("run-1");
    EXPECT_EQ(v.kind, 1);
    EXPECT_GE(std::stoll(v.second), before);
    EXPECT_LE(std::stoll(v.second), now_ms());
    EXPECT_EQ(v.third, store_run());
    EXPECT_EQ(v.fourth, "");
    EXPECT_GT(Integer({"TTL", count_key()}), 86000);
    EXPECT_EQ(Text({"GET", count_key()}), v.second + "\trun-1");
    // Renewed: the same count.
    const Verdict again = take("run-1", v.second, v.third);
    EXPECT_EQ(again.kind, 1);
    EXPECT_EQ(again.second, v.second);
  }
  {
    auto trace = fresh("another run holds it; a peek takes nothing");
    const Verdict first = take("run-1");
    const Verdict other = take("run-2");
    EXPECT_EQ(other.kind, 0);
    EXPECT_GT(std::stoll(other.second), 0);
    EXPECT_EQ(other.third, "run-1");
    lapse();
    const Verdict peek = take("run-2", "", "", "peek");
    EXPECT_EQ(peek.kind, 3);
    EXPECT_EQ(Integer({"EXISTS", "qlease:" + node}), 0);
    EXPECT_EQ(Text({"GET", count_key()}), first.second + "\trun-1");
  }
  {
    auto trace = fresh("lapsed with nobody taking it: taken again under the same count");
    const Verdict first = take("run-1");
    lapse();
    const Verdict v = take("run-1", first.second, first.third);
    EXPECT_EQ(v.kind, 2);
    EXPECT_EQ(v.second, first.second);
  }
  {
    auto trace = fresh("taken by another run that then gave it up: taken over, the taker named");
    const Verdict first = take("run-1");
    lapse();
    const Verdict second = take("run-2");
    EXPECT_EQ(second.kind, 1);
    EXPECT_EQ(std::stoll(second.second), std::stoll(first.second) + 1);
    EXPECT_EQ(second.fourth, first.second + "\trun-1");
    give({"run-2"});
    const Verdict v = take("run-1", first.second, first.third);
    EXPECT_EQ(v.kind, -1);
    EXPECT_EQ(v.second, second.second);
    EXPECT_EQ(v.third, "run-2");
  }
  {
    auto trace = fresh("the count gone while the store kept running (expired, deleted): taken over");
    const Verdict first = take("run-1");
    lapse();
    Shard().Do({"DEL", count_key()}).IgnoreError();
    const Verdict v = take("run-1", first.second, first.third);
    EXPECT_EQ(v.kind, -1);
    EXPECT_EQ(v.third, "");
    EXPECT_EQ(Integer({"EXISTS", "qlease:" + node}), 0);
  }
  {
    auto trace = fresh("the count gone with a store that restarted since: taken again, with a new count");
    const Verdict first = take("run-1");
    lapse();
    Shard().Do({"DEL", count_key()}).IgnoreError();
    const Verdict v = take("run-1", first.second, "the-run-id-before-a-restart");
    EXPECT_EQ(v.kind, 2);
    EXPECT_GE(std::stoll(v.second), std::stoll(first.second));
    EXPECT_EQ(v.third, store_run());
  }
  {
    auto trace = fresh("counts of a store written before the run was kept, and counts that start again");
    ASSERT_TRUE(Shard().Do({"SET", count_key(), "7"}).ok());
    EXPECT_EQ(take("run-1", "7").kind, 2);
    lapse();
    const Verdict next = take("run-2");
    EXPECT_EQ(next.second, "8");
    lapse();
    Shard().Do({"DEL", count_key()}).IgnoreError();
    // Started again from the clock: above every count the uuid had.
    const long long before = now_ms();
    const Verdict restarted = take("run-3");
    EXPECT_GE(std::stoll(restarted.second), before);
  }
  {
    auto trace = fresh("a start that gives back what it took puts the count back");
    const Verdict first = take("run-1");
    lapse();
    const Verdict start = take("run-2");
    ASSERT_EQ(start.kind, 1);
    give({"run-2", start.second, start.fourth});
    EXPECT_EQ(Text({"GET", count_key()}), first.second + "\trun-1");
    EXPECT_EQ(Integer({"EXISTS", "qlease:" + node}), 0);
    EXPECT_EQ(take("run-1", first.second, first.third).kind, 2);
    // Not the count it took any more: left alone.
    lapse();
    const Verdict later = take("run-3");
    give({"run-2", start.second, start.fourth});
    EXPECT_EQ(Text({"GET", count_key()}), later.second + "\trun-3");
  }
}

// A store that went back in time (restarted empty, or from a snapshot of
// an earlier run's lease) with no other run taking the lease since: a run
// takes its lease again there keeping its own count, even while the
// snapshot still names the earlier run for the rest of its lease; a larger
// count there, or a change on a store that kept running, is still a
// take-over. A run that holds its lease raises its count past one asked
// for, exactly, whatever its size.
TEST_F(Recovery, AStoreThatWentBackGivesTheRunItsLeaseAgainWithItsCount) {
  auto tq = MakeQueue("lease-back-node", shard_->port());
  ASSERT_NE(tq, nullptr);
  const auto store_run = [&] {
    auto info = Shard().Do({"INFO", "server"});
    const size_t at = info.ok() ? info->str.find("run_id:") : std::string::npos;
    return at == std::string::npos ? std::string() : info->str.substr(at + 7, 40);
  };
  const std::string before_restart = "the-run-id-before-a-restart";
  struct Verdict {
    long long kind = -100;
    std::string second, third;
  };
  int case_no = 0;
  std::string node;
  const auto take = [&](const std::string& run, const std::string& known, const std::string& store,
                        std::vector<std::string> more = {}) {
    std::vector<std::string> keys = {node, run, "5000", known, store};
    keys.insert(keys.end(), more.begin(), more.end());
    Verdict v;
    auto r = Script(*tq, "take_lease", keys);
    EXPECT_TRUE(r.ok()) << r.status();
    if (!r.ok() || r->elements.size() < 2) return v;
    v.kind = r->elements[0].integer;
    v.second = r->elements[1].str;
    if (r->elements.size() > 2) v.third = r->elements[2].str;
    return v;
  };
  const auto count_key = [&] { return "qlease_gen:" + node; };
  const auto holder = [&] { return Text({"GET", "qlease:" + node}); };
  // The store as a snapshot left it: the count (and perhaps the holder) of
  // an earlier run.
  const auto snapshot = [&](const std::string& count, const std::string& run, bool held) {
    ASSERT_TRUE(Shard().Do({"SET", count_key(), count + "\t" + run}).ok());
    if (held) {
      ASSERT_TRUE(Shard().Do({"SET", "qlease:" + node, run, "PX", "3000"}).ok());
    } else {
      Shard().Do({"DEL", "qlease:" + node}).IgnoreError();
    }
  };
  const auto fresh = [&](const char* name) {
    node = "lease-back-" + std::to_string(++case_no);
    return ::testing::ScopedTrace(__FILE__, __LINE__, name);
  };

  {
    auto trace = fresh("an older count after a restart: taken again with this run's count");
    snapshot("1000", "run-0", false);
    const Verdict v = take("run-1", "1001", before_restart);
    EXPECT_EQ(v.kind, 2);
    EXPECT_EQ(v.second, "1001");
    EXPECT_EQ(v.third, store_run());
    EXPECT_EQ(Text({"GET", count_key()}), "1001\trun-1");
    EXPECT_EQ(holder(), "run-1");
  }
  {
    auto trace = fresh("an older count on a store that kept running: taken over");
    snapshot("1000", "run-0", false);
    const Verdict v = take("run-1", "1001", store_run());
    EXPECT_EQ(v.kind, -1);
    EXPECT_EQ(v.third, "run-0");
  }
  {
    auto trace = fresh("a larger count after a restart: a later run's, taken over");
    snapshot("1002", "run-2", false);
    const Verdict v = take("run-1", "1001", before_restart);
    EXPECT_EQ(v.kind, -1);
    EXPECT_EQ(v.second, "1002");
    EXPECT_EQ(v.third, "run-2");
  }
  {
    auto trace = fresh("the earlier run still named by a snapshot: taken again");
    snapshot("1000", "run-0", true);
    const Verdict v = take("run-1", "1001", before_restart);
    EXPECT_EQ(v.kind, 2);
    EXPECT_EQ(v.second, "1001");
    EXPECT_EQ(holder(), "run-1");
  }
  {
    auto trace = fresh("a later run named as the holder: another run holds it");
    snapshot("1002", "run-2", true);
    const Verdict v = take("run-1", "1001", before_restart);
    EXPECT_EQ(v.kind, 0);
    EXPECT_EQ(v.third, "run-2");
    EXPECT_EQ(holder(), "run-2");
  }
  {
    auto trace = fresh("this run's own lease from a snapshot before its count was raised: its count stands");
    snapshot("1001", "run-1", true);
    const Verdict v = take("run-1", "1007", before_restart);
    EXPECT_EQ(v.kind, 1);
    EXPECT_EQ(v.second, "1007");
    EXPECT_EQ(Text({"GET", count_key()}), "1007\trun-1");
  }
  {
    auto trace = fresh("a count raised past one asked for, exactly, while the run holds its lease");
    const Verdict first = take("run-1", "", "");
    ASSERT_EQ(first.kind, 1);
    const long long c = std::stoll(first.second);
    Verdict v = take("run-1", first.second, first.third, {"above", std::to_string(c + 5)});
    EXPECT_EQ(v.kind, 1);
    EXPECT_EQ(v.second, std::to_string(c + 6));
    EXPECT_EQ(Text({"GET", count_key()}), std::to_string(c + 6) + "\trun-1");
    // Not lowered by a smaller one.
    v = take("run-1", v.second, v.third, {"above", "7"});
    EXPECT_EQ(v.second, std::to_string(c + 6));
    // Past 2^53, where Lua's numbers are no longer exact.
    v = take("run-1", v.second, v.third, {"above", "9223372036854775806"});
    EXPECT_EQ(v.second, "9223372036854775807");
    // Another run holding it raises nothing.
    ASSERT_TRUE(Shard().Do({"SET", "qlease:" + node, "run-9", "PX", "3000"}).ok());
    v = take("run-1", v.second, v.third, {"above", "9223372036854775806"});
    EXPECT_EQ(v.kind, 0);
    EXPECT_EQ(Text({"GET", count_key()}), "9223372036854775807\trun-1");
  }
  {
    auto trace = fresh("no count past the largest a worker holds");
    const Verdict first = take("run-1", "", "");
    ASSERT_EQ(first.kind, 1);
    // None above the largest to take.
    auto r = Script(*tq, "take_lease", {node, "run-1", "5000", first.second, first.third, "above",
                                        "9223372036854775807"});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.status().message().find("take_lease: no count above the one to pass can be held"),
              std::string::npos)
        << r.status();
    EXPECT_EQ(Text({"GET", count_key()}), first.second + "\trun-1");
    // The largest held by a run that is gone: a new run is refused, nothing
    // stored, rather than given a count no worker can read.
    snapshot("9223372036854775807", "run-1", false);
    r = Script(*tq, "take_lease", {node, "run-2", "5000", "", ""});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.status().message().find("take_lease: the lease count is at its largest (9223372036854775807): "
                                        "delete the worker's qlease_gen key to start the counts again"),
              std::string::npos)
        << r.status();
    EXPECT_EQ(Text({"GET", count_key()}), "9223372036854775807\trun-1");
    EXPECT_EQ(holder(), "");
  }
}

// A count raised above a fence's while the run holds its lease; once the
// run gave its lease up at a stop, the raise takes nothing again (the
// lease would be held then with no renewer, and a successor would wait for
// it to lapse).
TEST_F(Recovery, ACountIsRaisedOnlyWhileTheRunHoldsItsLease) {
  kuv::infra::TaskqueueOptions o;
  o.node_uuid = "raise-node";
  o.module_uuid = "test";
  o.script_store_port = store_->port();
  o.tries = 1;
  auto* discovery = new kuv::testing::FixedDiscovery(shard_->port());  // lives as long as the test binary
  auto made = Taskqueue::Create(o, *discovery);
  ASSERT_TRUE(made.ok()) << made.status();
  std::unique_ptr<Taskqueue> tq = *std::move(made);
  const std::string label = "127.0.0.1:" + std::to_string(store_->port());
  ASSERT_TRUE(tq->TakeLease().ok());
  const std::optional<int64_t> count = tq->LeaseCount(label);
  ASSERT_TRUE(count.has_value());
  RedisClient store("127.0.0.1", store_->port());
  auto raised = tq->TakeCountAbove(label, *count + 5);
  ASSERT_TRUE(raised.ok()) << raised.status();
  EXPECT_EQ(*raised, *count + 6);
  EXPECT_EQ(tq->LeaseCount(label), *count + 6);
  EXPECT_EQ(tq->TakeCountAbove(label, std::numeric_limits<int64_t>::max()).status().message(),
            "no lease count above the one asked can be taken");

  tq->GiveLease();
  auto after = tq->TakeCountAbove(label, *count + 10);
  EXPECT_TRUE(absl::IsUnavailable(after.status())) << after.status();
  auto held = store.Do({"EXISTS", "qlease:raise-node"});
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(held->integer, 0) << "the lease taken again after it was given up";
  EXPECT_EQ(store.Do({"GET", "qlease_gen:raise-node"})->str, std::to_string(*count + 6) + "\t" + tq->RunId());
}

// A dequeue sent behind a pop records what it takes as taken from a hand,
// never begun, and notes when: the run begins such a call once it has read
// it, or holds it as taken while it waits for a run slot; one it has
// neither begun nor held a moment later goes back to the head of its queue,
// announced, for any worker, and the run that took it can no longer begin
// it; a later run of the node puts such calls back too.
TEST_F(Recovery, APendingPopsCallIsBegunOnceReadOrGoesBackToItsQueue) {
  auto tq = MakeQueue("pending-node", shard_->port());
  ASSERT_NE(tq, nullptr);
  const std::string q = "recovery_pending";
  ASSERT_TRUE(tq->CreateQueue(q, q + "-test", false).ok());
  ASSERT_NO_FATAL_FAILURE(Enqueue(*tq, q, "p-", 3));
  const std::string list = "q_of_q:" + q + "-test";
  std::string hand = "qhand:pending-node";
  hand += '\0';
  hand += "slot";
  const std::string taken = std::string("qtaken:") + q + '\0' + "pending-node" + '\0' + "run-1";
  const auto pending_take = [&](const std::string& seq) {
    EXPECT_EQ(Integer({"LPUSH", hand, "q:" + q}), 1);
    // begin_lone and begin_first ask for a begin: a pending take makes none.
    auto r = Script(*tq, "dequeue_task_v2", {"", "pending-node", "1", list, "slot", "run-1", seq, "1", "1", hand, "1"});
    EXPECT_TRUE(r.ok()) << r.status();
    return r.ok() && r->elements.size() == 4 ? Uuids(r->elements[3]) : std::vector<std::string>{};
  };
  const auto state_of = [&](const std::string& uuid) {
    const std::string v = Text({"HGET", taken, uuid});
    return v.empty() ? std::string("-") : v.substr(0, 1);
  };
  // {put back, in how many ms to look again (-1: nothing pending)}.
  const auto look = [&](int min_age_ms) {
    auto r = Script(*tq, "take_back_pending", {list, std::to_string(min_age_ms)});
    EXPECT_TRUE(r.ok() && r->elements.size() == 2) << r.status();
    return r.ok() && r->elements.size() == 2 ? std::pair(r->elements[0].integer, r->elements[1].integer)
                                             : std::pair(-1LL, -100LL);
  };
  const auto take_back = [&](int min_age_ms) { return look(min_age_ms).first; };
  const auto begin = [&](const std::string& uuid) {
    auto r = Script(*tq, "begin_task", {q, uuid, "pending-node", "run-1"});
    EXPECT_TRUE(r.ok()) << r.status();
    return r.ok() ? r->integer : -1;
  };
  const auto hold = [&](const std::string& uuid) {
    auto r = Script(*tq, "hold_task", {q, uuid, "pending-node", "run-1"});
    EXPECT_TRUE(r.ok()) << r.status();
    return r.ok() ? r->integer : -1;
  };

  EXPECT_THAT(pending_take("run-1:1"), ::testing::ElementsAre("p-0"));
  EXPECT_EQ(state_of("p-0"), "h");
  EXPECT_EQ(Integer({"HLEN", "qhands:" + list}), 1);
  // Taken a moment ago: its run is about to begin it; look again then.
  const auto fresh = look(60000);
  EXPECT_EQ(fresh.first, 0);
  EXPECT_GT(fresh.second, 50000);
  EXPECT_LE(fresh.second, 60000);
  EXPECT_EQ(state_of("p-0"), "h");
  // Not begun in time: back at the head of its queue, before p-1 (the
  // sweep's own call looks at the hands too).
  Shard().Do({"DEL", list}).IgnoreError();
  auto swept = Script(*tq, "announce_waiting", {"0\n" + list});
  ASSERT_TRUE(swept.ok()) << swept.status();
  ASSERT_EQ(swept->elements.size(), 4u);
  EXPECT_EQ(swept->elements[2].integer, 1);
  EXPECT_EQ(swept->elements[3].integer, -1);
  std::vector<std::string> waiting;
  for (const auto& t : kuv::testing::ReadQueue(Shard(), q).waiting) waiting.push_back(t.uuid);
  EXPECT_THAT(waiting, ::testing::ElementsAre("p-0", "p-1", "p-2"));
  EXPECT_EQ(Text({"LINDEX", list, "0"}), "q:" + q);
  EXPECT_EQ(kuv::testing::InFlightCount(Shard(), q), 0);
  EXPECT_EQ(Integer({"HLEN", "qhands:" + list}), 0);
  // Until that run begins a call again, its other pops take nothing: the
  // notice goes back to the list, for another worker.
  Shard().Do({"DEL", list}).IgnoreError();
  EXPECT_THAT(pending_take("run-1:1b"), ::testing::IsEmpty());
  EXPECT_EQ(Text({"LINDEX", list, "0"}), "q:" + q);
  EXPECT_EQ(Integer({"LLEN", hand}), 0);
  EXPECT_EQ(kuv::testing::InFlightCount(Shard(), q), 0);
  // The run that took it finds it gone (and is seen live again).
  EXPECT_EQ(hold("p-0"), 0);
  EXPECT_EQ(begin("p-0"), 0);

  // Begun once read: it stays with its run.
  EXPECT_THAT(pending_take("run-1:2"), ::testing::ElementsAre("p-0"));
  EXPECT_EQ(begin("p-0"), 1);
  EXPECT_EQ(state_of("p-0"), "b");
  EXPECT_EQ(take_back(0), 0);
  EXPECT_EQ(state_of("p-0"), "b");
  EXPECT_EQ(Integer({"HLEN", "qhands:" + list}), 0);

  // Read, and waiting in its worker's line for a run slot: held as taken,
  // it stays with its run however long it waits (a busy worker is no
  // stopped one), and is begun when its turn comes.
  EXPECT_THAT(pending_take("run-1:3"), ::testing::ElementsAre("p-1"));
  EXPECT_EQ(hold("p-1"), 1);
  EXPECT_EQ(state_of("p-1"), "t");
  EXPECT_EQ(take_back(0), 0);
  EXPECT_EQ(state_of("p-1"), "t");
  EXPECT_EQ(begin("p-1"), 1);
  EXPECT_EQ(hold("p-1"), 1);
  EXPECT_EQ(state_of("p-1"), "b");

  // A later run of the node puts back what a pop took and nobody began.
  EXPECT_THAT(pending_take("run-1:4"), ::testing::ElementsAre("p-2"));
  auto back = Script(*tq, "restore_taken", {"pending-node", "run-2"});
  ASSERT_TRUE(back.ok()) << back.status();
  EXPECT_EQ(back->elements[0].integer, 1);  // p-2
  EXPECT_EQ(back->elements[1].integer, 2);  // p-0 and p-1 begun
  waiting.clear();
  for (const auto& t : kuv::testing::ReadQueue(Shard(), q).waiting) waiting.push_back(t.uuid);
  EXPECT_THAT(waiting, ::testing::ElementsAre("p-2"));
  // What the note named is gone: nothing is put back twice.
  EXPECT_EQ(take_back(0), 0);
  EXPECT_EQ(kuv::testing::ReadQueue(Shard(), q).waiting.size(), 1u);
}


// A call that a take-back put back and the same run took again is a new
// take, with a record of its own: the copy the first take delivered begins
// nothing, holds nothing, drops nothing and answers nothing of it (named by
// its take, as the worker names it), while the later take's copy does all
// of that. A task named by its uuid alone is any take's, as before.
TEST_F(Recovery, OnlyTheTakeTheStoreRecordsStartsItsCall) {
  auto tq = MakeQueue("retake-node", shard_->port());
  ASSERT_NE(tq, nullptr);
  const std::string q = "recovery_retake";
  ASSERT_TRUE(tq->CreateQueue(q, q + "-test", false).ok());
  ASSERT_NO_FATAL_FAILURE(Enqueue(*tq, q, "r-", 2));
  const std::string list = "q_of_q:" + q + "-test";
  std::string hand = "qhand:retake-node";
  hand += '\0';
  hand += "slot";
  const std::string taken = std::string("qtaken:") + q + '\0' + "retake-node" + '\0' + "run-1";
  // A pending take from the hand under seq: the uuids it took.
  const auto pending_take = [&](const std::string& seq) {
    EXPECT_EQ(Integer({"LPUSH", hand, "q:" + q}), 1);
    auto r = Script(*tq, "dequeue_task_v2", {"", "retake-node", "1", list, "slot", "run-1", seq, "0", "0", hand, "1"});
    EXPECT_TRUE(r.ok()) << r.status();
    return r.ok() && r->elements.size() == 4 ? Uuids(r->elements[3]) : std::vector<std::string>{};
  };
  const auto named = [](const std::string& uuid, const std::string& take) {
    return take.empty() ? uuid : uuid + '\0' + take;
  };
  const auto run = [&](const std::string& script, const std::string& uuid, const std::string& take) {
    auto r = Script(*tq, script, {q, named(uuid, take), "retake-node", "run-1"});
    EXPECT_TRUE(r.ok()) << script << ": " << r.status();
    return r.ok() ? r->integer : -1;
  };
  const auto state_of = [&](const std::string& uuid) {
    const std::string v = Text({"HGET", taken, uuid});
    return v.empty() ? std::string("-") : v.substr(0, 13);
  };
  // A take is the number of the dequeue that made it, as each record of it
  // keeps it.
  const std::string first = "000000000007", second = "000000000008", third = "000000000009";

  EXPECT_THAT(pending_take("run-1:7"), ::testing::ElementsAre("r-0"));
  EXPECT_EQ(state_of("r-0"), "h" + first);
  Shard().Do({"DEL", list}).IgnoreError();
  ASSERT_EQ(Script(*tq, "take_back_pending", {list, "0"}).value().elements[0].integer, 1);
  EXPECT_EQ(state_of("r-0"), "-");
  // The run's pops take it again (its stall mark gone with a begin).
  EXPECT_EQ(run("begin_task", "r-0", first), 0);
  Shard().Do({"DEL", list}).IgnoreError();
  EXPECT_THAT(pending_take("run-1:8"), ::testing::ElementsAre("r-0"));
  EXPECT_EQ(state_of("r-0"), "h" + second);

  // The first take's copy: refused everywhere, and the record untouched.
  EXPECT_EQ(run("hold_task", "r-0", first), 0);
  EXPECT_EQ(run("begin_task", "r-0", first), 0);
  EXPECT_EQ(state_of("r-0"), "h" + second);
  auto dropped = Script(*tq, "drop_task", {q, named("r-0", first), "retake-node", "run-1"});
  ASSERT_TRUE(dropped.ok() || kuv::infra::IsRedisNil(dropped.status())) << dropped.status();
  EXPECT_EQ(state_of("r-0"), "h" + second);
  auto answered = Script(*tq, "enqueue_response", {"rsp-retake", "a-1", "reply", "10", q, named("r-0", first),
                                                   "retake-node", "run-1"});
  ASSERT_TRUE(answered.ok() || kuv::infra::IsRedisNil(answered.status())) << answered.status();
  EXPECT_EQ(state_of("r-0"), "h" + second);
  // A drop or answer of the first copy begins nothing of the second either.
  auto chained = Script(*tq, "drop_task", {q, named("r-1", first), "retake-node", "run-1", q, named("r-0", first)});
  ASSERT_TRUE(chained.ok()) << chained.status();
  EXPECT_EQ(chained->integer, 0);
  EXPECT_EQ(state_of("r-0"), "h" + second);

  // The second take's copy: held, begun, answered and dropped.
  EXPECT_EQ(run("hold_task", "r-0", second), 1);
  EXPECT_EQ(state_of("r-0"), "t" + second);
  EXPECT_EQ(run("begin_task", "r-0", second), 1);
  EXPECT_EQ(state_of("r-0"), "b" + second);
  // A begin sent again after a lost reply is still the same take's.
  EXPECT_EQ(run("begin_task", "r-0", second), 1);
  answered = Script(*tq, "enqueue_response", {"rsp-retake", "a-2", "reply", "10", q, named("r-0", second),
                                              "retake-node", "run-1"});
  ASSERT_TRUE(answered.ok() || kuv::infra::IsRedisNil(answered.status())) << answered.status();
  EXPECT_EQ(state_of("r-0"), "-");

  // Named by its uuid alone, a call is begun whatever take holds it; the
  // answer push of another call begins the next by its take only.
  Shard().Do({"DEL", list}).IgnoreError();
  EXPECT_THAT(pending_take("run-1:9"), ::testing::ElementsAre("r-1"));
  auto next = Script(*tq, "enqueue_response", {"rsp-retake", "a-3", "reply", "10", q, named("r-0", second),
                                               "retake-node", "run-1", q, named("r-1", second)});
  ASSERT_TRUE(next.ok()) << next.status();
  EXPECT_EQ(next->integer, 0);
  EXPECT_EQ(state_of("r-1"), "h" + third);
  next = Script(*tq, "enqueue_response", {"rsp-retake", "a-4", "reply", "10", q, named("r-0", second),
                                          "retake-node", "run-1", q, named("r-1", third)});
  ASSERT_TRUE(next.ok()) << next.status();
  EXPECT_EQ(next->integer, 1);
  EXPECT_EQ(state_of("r-1"), "b" + third);
  EXPECT_EQ(run("begin_task", "r-1", ""), 1);
  auto plain = Script(*tq, "drop_task", {q, "r-1", "retake-node", "run-1"});
  ASSERT_TRUE(plain.ok() || kuv::infra::IsRedisNil(plain.status())) << plain.status();
  EXPECT_EQ(kuv::testing::InFlightCount(Shard(), q), 0);
}

// A dequeue sent behind a blocking pop takes no task larger than its bound:
// it leaves the notice in the hand and says so (no queue, one notice left
// there), so that the worker, live once it reads that small reply, takes
// the task with a dequeue of its own, recorded begun at once (no take-back
// applies to it). When the notice is still in the hand a moment later (its
// worker stopped), the take-back puts it back on the list for a live
// worker.
TEST_F(Recovery, APendingTakeLeavesALargeTaskToItsWorkersOwnDequeue) {
  auto tq = MakeQueue("large-node", shard_->port());
  ASSERT_NE(tq, nullptr);
  const std::string q = "recovery_large";
  ASSERT_TRUE(tq->CreateQueue(q, q + "-test", false).ok());
  const std::string list = "q_of_q:" + q + "-test";
  std::string hand = "qhand:large-node";
  hand += '\0';
  hand += "slot";
  const std::string taken = std::string("qtaken:") + q + '\0' + "large-node" + '\0' + "run-1";
  struct FromHand {
    std::string queue;
    long long left = -1;
    std::vector<std::string> uuids;
  };
  const auto take = [&](const std::string& seq, bool pending) {
    std::vector<std::string> keys = {"", "large-node", "1", list, "slot", "run-1", seq, "0", "1", hand};
    if (pending) keys.insert(keys.end(), {"1", "1000"});
    FromHand out;
    auto r = Script(*tq, "dequeue_task_v2", keys);
    EXPECT_TRUE(r.ok()) << r.status();
    if (!r.ok() || r->elements.size() != 4) return out;
    out.queue = r->elements[0].str;
    out.left = r->elements[1].integer;
    out.uuids = Uuids(r->elements[3]);
    return out;
  };
  const auto state_of = [&](const std::string& uuid) {
    std::string v = Text({"HGET", taken, std::string(1, '\0') + uuid});
    if (v.empty()) v = Text({"HGET", taken, uuid});
    return v.empty() ? std::string("-") : v.substr(0, 1);
  };
  // Within the bound, and just over it.
  ASSERT_NO_FATAL_FAILURE(Enqueue(*tq, q, "small-", 1, 900));
  ASSERT_NO_FATAL_FAILURE(Enqueue(*tq, q, "large-", 1, 1100));
  Shard().Do({"DEL", list}).IgnoreError();
  ASSERT_EQ(Integer({"LPUSH", hand, "q:" + q}), 1);
  FromHand got = take("run-1:1", true);
  EXPECT_EQ(got.queue, q);
  EXPECT_THAT(got.uuids, ::testing::ElementsAre("small-0"));
  EXPECT_EQ(state_of("small-0"), "h");
  EXPECT_EQ(Text({"LINDEX", list, "0"}), "q:" + q);  // announced again: the large one waits
  auto begun = Script(*tq, "begin_task", {q, "small-0", "large-node", "run-1"});
  ASSERT_TRUE(begun.ok()) << begun.status();

  Shard().Do({"DEL", list}).IgnoreError();
  ASSERT_EQ(Integer({"LPUSH", hand, "q:" + q}), 1);
  got = take("run-1:2", true);
  EXPECT_EQ(got.queue, "");
  EXPECT_TRUE(got.uuids.empty());
  EXPECT_EQ(got.left, 1);
  EXPECT_EQ(Text({"LINDEX", hand, "0"}), "q:" + q);
  EXPECT_EQ(Integer({"LLEN", list}), 0);
  EXPECT_EQ(state_of("large-0"), "-");
  EXPECT_EQ(Integer({"EXISTS", "qann:" + q + "@" + list}), 1);  // its notice is out: no other one is sent
  // Sent again after a lost reply: nothing more is put in the hand.
  got = take("run-1:2", true);
  EXPECT_EQ(got.left, 1);
  // Taken a moment ago: left to its worker.
  EXPECT_EQ(Script(*tq, "take_back_pending", {list, "60000"}).value().elements[0].integer, 0);
  EXPECT_EQ(Integer({"LLEN", hand}), 1);

  // The worker's own dequeue from the hand takes it, begun at once.
  got = take("run-1:3", false);
  EXPECT_EQ(got.queue, q);
  EXPECT_THAT(got.uuids, ::testing::ElementsAre("large-0"));
  EXPECT_EQ(state_of("large-0"), "b");
  EXPECT_EQ(Integer({"LLEN", hand}), 0);
  // Nothing of it goes back, nor does a notice: the hand no longer holds it.
  EXPECT_EQ(Script(*tq, "take_back_pending", {list, "0"}).value().elements[0].integer, 0);
  EXPECT_EQ(state_of("large-0"), "b");
  EXPECT_EQ(Integer({"LLEN", list}), 0);

  // A worker stopped with the notice left in its hand: a moment later the
  // notice goes back on the list, once.
  ASSERT_NO_FATAL_FAILURE(Enqueue(*tq, q, "stuck-", 1, 1100));
  Shard().Do({"DEL", list}).IgnoreError();
  ASSERT_EQ(Integer({"LPUSH", hand, "q:" + q}), 1);
  got = take("run-1:4", true);
  EXPECT_EQ(got.left, 1);
  EXPECT_EQ(Script(*tq, "take_back_pending", {list, "0"}).value().elements[1].integer, -1);
  EXPECT_EQ(Integer({"LLEN", hand}), 0);
  EXPECT_EQ(Integer({"LLEN", list}), 1);
  EXPECT_EQ(Text({"LINDEX", list, "0"}), "q:" + q);
  EXPECT_EQ(Script(*tq, "take_back_pending", {list, "0"}).value().elements[0].integer, 0);
  EXPECT_EQ(Integer({"LLEN", list}), 1);
}

// A run finds its lease taken over (another run holds it on the shard):
// each hook added before is told once, with the store and the taker, also
// when no thread can be had for it (the renewer tells them then); a hook
// added afterwards is told at once; the run no longer has a count, and
// gives the lease up on the other store, so that the run that took it over
// there need not wait for it to lapse.
TEST_F(Recovery, ATakenOverRunTellsItsHooksOnceEvenWithoutAThreadToBeHad) {
  kuv::infra::TaskqueueOptions o;
  o.node_uuid = "told-node";
  o.module_uuid = "test";
  o.script_store_port = store_->port();
  o.tries = 1;
  o.lease_renew = 100ms;
  auto* discovery = new kuv::testing::FixedDiscovery(shard_->port());  // lives as long as the test binary
  auto made = Taskqueue::Create(o, *discovery);
  ASSERT_TRUE(made.ok()) << made.status();
  std::unique_ptr<Taskqueue> tq = *std::move(made);
  const std::string shard_label = "127.0.0.1:" + std::to_string(shard_->port());
  EXPECT_FALSE(tq->LeaseCount(shard_label).has_value());
  ASSERT_TRUE(tq->TakeLease().ok());
  const std::optional<int64_t> count = tq->LeaseCount(shard_label);
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(Text({"GET", "qlease_gen:told-node"}), std::to_string(*count) + "\t" + tq->RunId());

  std::mutex mu;
  std::vector<Taskqueue::LeaseLoss> told;
  for (int i = 0; i < 2; ++i) {
    tq->OnLeaseLost([&](const Taskqueue::LeaseLoss& loss) {
      std::lock_guard lock(mu);
      told.push_back(loss);
    });
  }
  kuv::testing::LogCapture log;
  kuv::utils::FailThreadStartsForTest(1);
  absl::Cleanup no_more = [] { kuv::utils::FailThreadStartsForTest(0); };
  ASSERT_TRUE(Shard().Do({"SET", "qlease:told-node", "run-that-took-it", "PX", "60000"}).ok());
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return told.size() == 2;
  }, 20s));
  EXPECT_EQ(kuv::utils::ThreadStartsToFailForTest(), 0);
  {
    std::lock_guard lock(mu);
    for (const auto& loss : told) {
      EXPECT_EQ(loss.store, shard_label);
      EXPECT_EQ(loss.taker, "run-that-took-it");
      EXPECT_GT(loss.end_by, std::chrono::steady_clock::now());
    }
  }
  EXPECT_TRUE(tq->LeaseLost());
  EXPECT_FALSE(tq->LeaseHoldsEverywhere());
  EXPECT_FALSE(tq->LeaseCount(shard_label).has_value());
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "of worker told-node was taken over on Redis Client " + shard_label +
                                                   " by run run-that-took-it: this run takes no more tasks"));
  // Given up on the script store, where it still held it.
  RedisClient store("127.0.0.1", store_->port());
  EXPECT_TRUE(WaitFor([&] {
    auto held = store.Do({"EXISTS", "qlease:told-node"});
    return held.ok() && held->integer == 0;
  }, 20s));
  bool at_once = false;
  tq->OnLeaseLost([&](const Taskqueue::LeaseLoss& loss) { at_once = loss.taker == "run-that-took-it"; });
  EXPECT_TRUE(at_once);
  std::lock_guard lock(mu);
  EXPECT_EQ(told.size(), 2u);
}

}  // namespace

namespace {

// The store's clock now (Unix ms), as redis reads it.
long long StoreNowMs(RedisClient& shard) {
  auto r = shard.Do({"TIME"});
  if (!r.ok() || r->elements.size() != 2) return 0;
  return std::stoll(r->elements[0].str) * 1000 + std::stoll(r->elements[1].str) / 1000;
}

std::string RunUntil(const std::string& run, long long not_after) {
  std::string out = run;
  out.push_back('\0');
  return out + std::to_string(not_after);
}

}  // namespace

// A write that begins a call, or renews or takes the lease again, carries
// the latest store time at which it may be applied; applied later (it
// waited in a stalled store's sockets for a run that may have ended), the
// store refuses it: the call stays taken and not begun, the lease is not
// taken again. Sent in time, each does its work as before.
TEST_F(Recovery, AWriteAppliedPastItsTimeBeginsNothingAndTakesNoLeaseAgain) {
  auto tq = MakeQueue("late-node", shard_->port());
  ASSERT_NE(tq, nullptr);
  const std::string node = "late-node", q = "late_q";
  const auto name = [](const std::string& uuid, const std::string& take) {
    return kuv::infra::TakenTaskName(uuid, take);
  };
  // The run's lease, taken at once.
  auto lease = Script(*tq, "take_lease", {node, "run-1", "3000"});
  ASSERT_TRUE(lease.ok() && lease->elements.size() >= 5) << lease.status();
  ASSERT_EQ(lease->elements[0].integer, 1);
  const std::string count = lease->elements[1].str, store_run = lease->elements[2].str;
  ASSERT_NO_FATAL_FAILURE(Enqueue(*tq, q, "late-", 4));
  ASSERT_EQ(Uuids(Script(*tq, "dequeue_task_v2", {q, node, "4", "", "slot", "run-1", "run-1:1"})).size(), 4u);
  const std::string take = kuv::infra::TakeOfDequeue("run-1:1");

  const long long now = StoreNowMs(Shard());
  ASSERT_GT(now, 0);
  const std::string past = RunUntil("run-1", now - 1000), future = RunUntil("run-1", now + 60000);
  // A begin past its time: 2, nothing recorded; in time: 1.
  EXPECT_EQ(Answer(Script(*tq, "begin_task", {q, name("late-0", take), node, past})), 2);
  EXPECT_EQ(Answer(Script(*tq, "begin_task", {q, name("late-0", take), node, future})), 1);
  // A drop that carries the next call's begin: the drop stands, the begin not.
  EXPECT_EQ(Answer(Script(*tq, "drop_task", {q, name("late-0", take), node, past, q, name("late-1", take)})), 2);
  EXPECT_EQ(Answer(Script(*tq, "drop_task", {q, name("late-1", take), node, future, q, name("late-2", take)})), 1);
  // A dequeue that would begin what it takes, past its time, takes nothing.
  ASSERT_NO_FATAL_FAILURE(Enqueue(*tq, q, "later-", 1));
  auto late_take = Script(*tq, "dequeue_task_v2", {q, node, "1", "", "slot", past, "run-1:2", "0", "1"});
  EXPECT_FALSE(late_take.ok());
  EXPECT_EQ(kuv::testing::ReadQueue(Shard(), q).waiting.size(), 1u);
  // What was begun and what not: late-0 dropped, late-1 dropped, late-2
  // begun, late-3 taken and not begun, later-0 waiting.
  EXPECT_EQ(kuv::testing::InFlightCount(Shard(), q), 2);

  // A renewal past its time does nothing: the lease stays as it was.
  const std::string late_ms = std::string("3000") + '\0' + std::to_string(now - 1000);
  auto renewed = Script(*tq, "take_lease", {node, "run-1", late_ms, count, store_run});
  ASSERT_TRUE(renewed.ok()) << renewed.status();
  EXPECT_EQ(renewed->elements[0].integer, 4);
  // Lapsed (deleted by hand, as its expiry would), then a renewal applied
  // past its time: the lease is not taken again. One in time takes it again.
  ASSERT_EQ(Integer({"DEL", "qlease:" + node}), 1);
  const long long at = StoreNowMs(Shard());
  const std::string stale_ms = std::string("3000") + '\0' + std::to_string(at - 1);
  auto stale = Script(*tq, "take_lease", {node, "run-1", stale_ms, count, store_run});
  ASSERT_TRUE(stale.ok()) << stale.status();
  EXPECT_EQ(stale->elements[0].integer, 4);
  EXPECT_EQ(Integer({"EXISTS", "qlease:" + node}), 0);
  const std::string fresh_ms = std::string("3000") + '\0' + std::to_string(at + 3000 + 500);
  auto fresh = Script(*tq, "take_lease", {node, "run-1", fresh_ms, count, store_run});
  ASSERT_TRUE(fresh.ok()) << fresh.status();
  EXPECT_EQ(fresh->elements[0].integer, 2);
  EXPECT_EQ(Text({"GET", "qlease:" + node}), "run-1");
}

// A live worker of another uuid puts back what a run left taken and not
// begun once nobody holds that run's lease, taking the lease over in the
// same step: the run, if it comes back, finds its lease taken over, and
// its begins of what went back find nothing. A begun call stays the run's.
// Looked at while the run's lease is held, it is offered with its count of
// renewals, and not taken once the run renewed it.
TEST_F(Recovery, ATakeOverOfALapsedRunPutsBackOnlyWhatItNeverBegan) {
  auto tq = MakeQueue("lapsed-node", shard_->port());
  ASSERT_NE(tq, nullptr);
  const std::string node = "lapsed-node", q = "lapsed_q";
  const auto name = [](const std::string& uuid, const std::string& take) {
    return kuv::infra::TakenTaskName(uuid, take);
  };
  auto lease = Script(*tq, "take_lease", {node, "run-1", "60000"});
  ASSERT_TRUE(lease.ok() && lease->elements.size() >= 3) << lease.status();
  const std::string count = lease->elements[1].str, store_run = lease->elements[2].str;
  ASSERT_NO_FATAL_FAILURE(Enqueue(*tq, q, "lapsed-", 3));
  ASSERT_EQ(Uuids(Script(*tq, "dequeue_task_v2", {q, node, "3", "", "slot", "run-1", "run-1:1"})).size(), 3u);
  const std::string take = kuv::infra::TakeOfDequeue("run-1:1");
  ASSERT_EQ(Answer(Script(*tq, "begin_task", {q, name("lapsed-0", take), node, "run-1"})), 1);

  // Held: offered with its count of renewals, and taken only while they
  // stay the ones seen: a run that renewed since keeps its lease.
  auto look = Script(*tq, "take_over_lapsed", {"live-node", "live-run", "0", q});
  ASSERT_TRUE(look.ok()) << look.status();
  ASSERT_EQ(look->elements.size(), 1u);
  ASSERT_EQ(look->elements[0].elements.size(), 5u);
  EXPECT_EQ(look->elements[0].elements[1].str, count);
  EXPECT_EQ(look->elements[0].elements[4].str, "run-1");
  const std::string renewals = look->elements[0].elements[3].str;
  ASSERT_FALSE(renewals.empty());
  ASSERT_TRUE(Script(*tq, "take_lease", {node, "run-1", "60000", count, store_run}).ok());
  auto renewed = Script(*tq, "take_over_lapsed", {"live-node", "live-run", "1", node, count + '\0' + renewals});
  ASSERT_TRUE(renewed.ok()) << renewed.status();
  EXPECT_EQ(renewed->elements[0].integer, 0);
  EXPECT_EQ(Text({"GET", "qlease:" + node}), "run-1");
  // Lapsed: offered with its count, not as given up.
  ASSERT_EQ(Integer({"DEL", "qlease:" + node}), 1);
  look = Script(*tq, "take_over_lapsed", {"live-node", "live-run", "0", q});
  ASSERT_TRUE(look.ok()) << look.status();
  ASSERT_EQ(look->elements.size(), 1u);
  EXPECT_EQ(look->elements[0].elements[0].str, node);
  EXPECT_EQ(look->elements[0].elements[1].str, count);
  EXPECT_EQ(look->elements[0].elements[2].integer, 0);
  // A take with a count other than the one seen does nothing.
  auto taken = Script(*tq, "take_over_lapsed", {"live-node", "live-run", "1", node, count + "0", q});
  ASSERT_TRUE(taken.ok()) << taken.status();
  EXPECT_EQ(taken->elements[0].integer, 0);
  // With the count seen: the two never begun go back, in the order taken.
  taken = Script(*tq, "take_over_lapsed", {"live-node", "live-run", "1", node, count, q});
  ASSERT_TRUE(taken.ok()) << taken.status();
  EXPECT_EQ(taken->elements[0].integer, 2);
  const kuv::testing::QueueContents now = kuv::testing::ReadQueue(Shard(), q);
  ASSERT_EQ(now.waiting.size(), 2u);
  EXPECT_EQ(now.waiting[0].uuid, "lapsed-1");
  EXPECT_EQ(now.waiting[1].uuid, "lapsed-2");
  EXPECT_EQ(now.in_flight, 1);  // lapsed-0, begun: the run's own
  // The run comes back: its begin of what went back finds nothing, and its
  // renewal finds the lease taken over by the live worker.
  EXPECT_EQ(Answer(Script(*tq, "begin_task", {q, name("lapsed-1", take), node, "run-1"})), 0);
  auto back = Script(*tq, "take_lease", {node, "run-1", "60000", count, store_run});
  ASSERT_TRUE(back.ok()) << back.status();
  EXPECT_EQ(back->elements[0].integer, -1);
  EXPECT_EQ(back->elements[2].str, "live-node/live-run");
  // Nothing more is offered: what is left is begun.
  look = Script(*tq, "take_over_lapsed", {"live-node", "live-run", "0", q});
  ASSERT_TRUE(look.ok()) << look.status();
  EXPECT_EQ(look->elements.size(), 0u);

  // A run that gave its lease up is offered as given up.
  auto other = Script(*tq, "take_lease", {"given-node", "run-g", "60000"});
  ASSERT_TRUE(other.ok()) << other.status();
  ASSERT_NO_FATAL_FAILURE(Enqueue(*tq, q, "given-", 1));
  ASSERT_EQ(Uuids(Script(*tq, "dequeue_task_v2", {q, "given-node", "1", "", "slot", "run-g", "run-g:1"})).size(), 1u);
  auto given = Script(*tq, "give_lease", {"given-node", "run-g"});
  ASSERT_TRUE(given.ok() || kuv::infra::IsRedisNil(given.status())) << given.status();
  look = Script(*tq, "take_over_lapsed", {"live-node", "live-run", "0", q});
  ASSERT_TRUE(look.ok()) << look.status();
  ASSERT_EQ(look->elements.size(), 1u);
  EXPECT_EQ(look->elements[0].elements[0].str, "given-node");
  EXPECT_EQ(look->elements[0].elements[2].integer, 1);
}

// A start finds its uuid's lease held on the shard by a run that is not
// marked stopping there, while the script store shows that run's lease
// lapsed: the start waits for it, past a lease's length, saying once what
// it found: that the run is stopping where the script store marks it so
// (the wait then lasts until the mark ends), that its lease lapsed there
// where nothing marks it (the run may be live, that store stalled); and it
// takes the lease once the run's lease on the shard goes.
TEST_F(Recovery, AStartWaitsForARunThatAnotherStoreShowsEndingAndSaysWhatItSaw) {
  const std::string lapsed_on = "but not on Redis Client 127.0.0.1:" + std::to_string(store_->port()) +
                                ", where it lapsed or was given up with no stop marked: this start takes the lease "
                                "on no store while it is held on one, and waits up to ";
  struct Case {
    const char* name;
    bool marked;
    std::string said;
    std::string not_said;
  };
  const Case cases[] = {
      {"marked stopping", true, "run run-ending of worker ending-node-0 is stopping", "with no stop marked"},
      {"lapsed, unmarked", false,
       "run run-ending of worker ending-node-1 holds its lease on Redis Client 127.0.0.1:" +
           std::to_string(shard_->port()) + " " + lapsed_on,
       "is stopping"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string node = "ending-node-" + std::to_string(round++), ending = "run-ending";
    ASSERT_TRUE(Shard().Do({"SET", "qlease:" + node, ending, "PX", "60000"}).ok());
    RedisClient store("127.0.0.1", store_->port());
    ASSERT_TRUE(store.Do({"SET", "qlease_gen:" + node, "123\t" + ending, "EX", "60"}).ok());
    if (c.marked) ASSERT_TRUE(store.Do({"SET", "qlease_stopping:" + node, ending, "PX", "5000"}).ok());
    kuv::infra::TaskqueueOptions o;
    o.node_uuid = node;
    o.module_uuid = "test";
    o.script_store_port = store_->port();
    o.tries = 1;
    o.lease = 1000ms;
    o.lease_renew = 200ms;
    auto* discovery = new kuv::testing::FixedDiscovery(shard_->port());  // lives as long as the test binary
    auto made = Taskqueue::Create(o, *discovery);
    ASSERT_TRUE(made.ok()) << made.status();
    std::unique_ptr<Taskqueue> tq = *std::move(made);
    kuv::testing::LogCapture log;
    std::atomic<bool> done{false};
    absl::Status taken;
    std::jthread start([&] {
      taken = tq->TakeLease();
      done = true;
    });
    EXPECT_TRUE(WaitFor([&] { return log.Contains(google::GLOG_WARNING, c.said); }, 5s));
    if (c.marked) {
      // Well past a lease and a renewal (the wait for a run that renews),
      // and within the mark: still waiting.
      ASSERT_TRUE(WaitFor(
          [&] {
            auto left = store.Do({"PTTL", "qlease_stopping:" + node});
            return left.ok() && left->integer >= 0 && left->integer <= 2500;
          },
          10s));
    } else {
      // Well past a lease and a renewal: still waiting (the end of that
      // wait is not what this looks for).
      const auto past = std::chrono::steady_clock::now() + 2500ms;
      WaitFor([&] { return done.load() || std::chrono::steady_clock::now() >= past; }, 10s);
    }
    EXPECT_FALSE(done.load()) << taken;
    ASSERT_TRUE(Shard().Do({"DEL", "qlease:" + node}).ok());
    start.join();
    EXPECT_TRUE(taken.ok()) << taken;
    int said = 0;
    for (const auto& line : log.Lines()) {
      said += line.text.find(c.said) != std::string::npos;
      EXPECT_EQ(line.text.find(c.not_said), std::string::npos) << line.text;
    }
    EXPECT_EQ(said, 1);
    tq->GiveLease();
  }
}

// A step of the store's clock, told by its readings against this host's
// steady clock, is counted neither as waiting nor as time not yet passed:
// not by the first dequeue after it only, but by every later one, for each
// task stamped before it; a task stamped after it is aged on the store's
// clock; the end of a caller's wait is given on the store's clock as it
// reads after the step. A stamp that a step back lets the store's clock
// read twice, and a run that started after the step, are judged on the
// store's clock. A reading whose ask is not timed (a dequeue's) that comes
// behind is taken for a late one, not for a step back.
TEST(StoreClock, AStepOfTheStoresClockCountsNeitherAsWaitingNorAsTimeNotPassed) {
  using std::chrono::milliseconds;
  const auto t0 = std::chrono::steady_clock::now();
  {
    SCOPED_TRACE("60 s forward, seen by a lease step");
    kuv::infra::StoreClock c;
    c.Read(1'000'000, t0, t0);
    c.Read(1'062'000, t0 + 2s, t0 + 2s);
    EXPECT_EQ(c.QueuedFor(1'000'500, 1'062'000, t0 + 2s), milliseconds(1500));
    c.Read(1'070'000, std::nullopt, t0 + 10s);
    EXPECT_EQ(c.QueuedFor(1'000'500, 1'070'000, t0 + 10s), milliseconds(9500));  // a later dequeue too
    EXPECT_EQ(c.QueuedFor(1'063'000, 1'070'000, t0 + 10s), milliseconds(7000));  // stamped after the step
    // A caller that waits 20 s from t0 + 0.5 s, on the store's clock now.
    EXPECT_EQ(c.StoreMsAt(t0 + 20500ms), 1'080'500);
  }
  {
    SCOPED_TRACE("60 s forward, seen first by a dequeue");
    kuv::infra::StoreClock c;
    c.Read(1'000'000, t0, t0);
    c.Read(1'060'000, std::nullopt, t0 + 1s);
    EXPECT_EQ(c.QueuedFor(1'000'500, 1'060'000, t0 + 1s), milliseconds(500));
    c.Read(1'061'000, std::nullopt, t0 + 2s);
    EXPECT_EQ(c.QueuedFor(1'000'500, 1'061'000, t0 + 2s), milliseconds(1500));
  }
  {
    SCOPED_TRACE("60 s back");
    kuv::infra::StoreClock c;
    c.Read(2'000'000, t0, t0);
    c.Read(1'941'000, t0 + 1s, t0 + 1s);
    c.Read(1'943'000, std::nullopt, t0 + 3s);
    EXPECT_EQ(c.QueuedFor(2'000'500, 1'943'000, t0 + 3s), milliseconds(2500));  // not 0
    EXPECT_EQ(c.QueuedFor(1'942'000, 1'943'000, t0 + 3s), milliseconds(1000));  // stamped after the step
    // Read both 58.5 s before the step and 0.5 s after it: the store's clock.
    EXPECT_EQ(c.QueuedFor(1'941'500, 1'943'000, t0 + 3s), milliseconds(1500));
    // A caller that waits 5 s from t0 + 0.5 s, on the store's clock now.
    EXPECT_EQ(c.StoreMsAt(t0 + 5500ms), 1'945'500);
    // A dequeue's reading of the time before the step, read late, is no
    // step forward again.
    c.Read(2'000'900, std::nullopt, t0 + 3500ms);
    EXPECT_EQ(c.StoreMsAt(t0 + 4s), 1'944'000);
  }
  {
    SCOPED_TRACE("a run started after the step");
    kuv::infra::StoreClock c;
    c.Read(1'062'000, t0, t0);
    EXPECT_EQ(c.QueuedFor(1'000'500, 1'062'000, t0), milliseconds(61'500));
  }
  {
    SCOPED_TRACE("a dequeue's reply read 3 s late: not a step back, and the wait unread counts");
    kuv::infra::StoreClock c;
    c.Read(3'000'000, t0, t0);
    c.Read(3'000'200, std::nullopt, t0 + 3200ms);
    EXPECT_EQ(c.QueuedFor(3'000'100, 3'000'200, t0 + 3200ms), milliseconds(3100));
    EXPECT_EQ(c.StoreMsAt(t0 + 4s), 3'004'000);
  }
  {
    SCOPED_TRACE("times not known");
    kuv::infra::StoreClock c;
    EXPECT_EQ(c.StoreMsAt(t0), 0);
    c.Read(0, t0, t0);
    EXPECT_EQ(c.StoreMsAt(t0), 0);
    c.Read(1'000'000, t0, t0);
    EXPECT_EQ(c.QueuedFor(0, 1'000'000, t0), std::nullopt);
    EXPECT_EQ(c.QueuedFor(1'000'000, 0, t0), std::nullopt);
  }
}
