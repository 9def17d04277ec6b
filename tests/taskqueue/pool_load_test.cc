// Receive loops under load, on real redis servers: serving task queues of
// this process whose RPC pools are full of slow calls of the test role's
// service, beside notifications from the datastore.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <iterator>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_split.h"
#include "controller/test/test_service.h"
#include "infra/datastore.h"
#include "infra/envelope.h"
#include "infra/notification_infra.h"
#include "infra/taskqueue.h"
#include "taskqueue.pb.h"
#include "test.pb.h"
#include "tests/support/fixed_discovery.h"
#include "tests/support/frozen.h"
#include "tests/support/log_capture.h"
#include "tests/support/redis_snapshot.h"
#include "tests/support/reply_cutter.h"
#include "tests/support/servers.h"
#include "tests/support/taskqueue_stack.h"
#include "tests/support/wait.h"
#include "tests/support/in_flight.h"
#include "utils/start_thread.h"

namespace {

using kuv::infra::ClientSideTaskHandler;
using kuv::infra::Taskqueue;
using kuv::testing::RedisServer;
using namespace std::chrono_literals;

long long Integer(kuv::infra::RedisClient& c, std::initializer_list<std::string_view> cmd) {
  auto r = c.Do(cmd);
  return r.ok() ? r->integer : -100;
}

// A slow call of the test role's service, as a caller's enqueue writes it.
std::unique_ptr<TaskBase> SlowCall(const std::string& uuid, int seconds) {
  HangTestParameters hang;
  hang.set_timeout(seconds);
  auto t = std::make_unique<TaskBase>();
  t->set_uuid(uuid);
  t->set_sender_node_uuid("caller");
  t->set_type(TASK_TYPE_REQUEST);
  t->mutable_request()->set_method(0);
  t->mutable_request()->set_method_name("HangTestServiceTimeout");
  t->mutable_request()->set_request_data(kuv::infra::ProtobufSerialize(&hang).value());
  t->mutable_request()->set_callback_queue("rsp-" + uuid);
  t->mutable_request()->set_timeout(60);
  return t;
}

std::unique_ptr<Level1> L1(const std::string& uuid) {
  auto m = std::make_unique<Level1>();
  m->set_uuid(uuid);
  m->set_data("d");
  return m;
}

// From now on every command the server runs is logged, with its keys.
void LogEveryCommand(kuv::infra::RedisClient& watcher) {
  ASSERT_TRUE(watcher.Do({"CONFIG", "SET", "slowlog-log-slower-than", "0"}).ok());
  ASSERT_TRUE(watcher.Do({"CONFIG", "SET", "slowlog-max-len", "100000"}).ok());
  ASSERT_TRUE(watcher.Do({"SLOWLOG", "RESET"}).ok());
}

// The arguments of each script run logged since LogEveryCommand (sha,
// number of keys, keys...), oldest last; the log is back to its usual
// threshold.
std::vector<std::vector<std::string>> LoggedScriptRuns(kuv::infra::RedisClient& watcher) {
  auto entries = watcher.Do({"SLOWLOG", "GET", "-1"});
  EXPECT_TRUE(watcher.Do({"CONFIG", "SET", "slowlog-log-slower-than", "10000"}).ok());
  EXPECT_TRUE(entries.ok()) << entries.status();
  std::vector<std::vector<std::string>> out;
  if (!entries.ok()) return out;
  for (const kuv::infra::RedisReply& e : entries->elements) {
    if (e.elements.size() < 4) continue;
    const std::vector<kuv::infra::RedisReply>& args = e.elements[3].elements;
    if (args.size() < 3 || args[0].str != "EVALSHA") continue;
    std::vector<std::string> run;
    for (size_t i = 1; i < args.size(); ++i) run.push_back(args[i].str);
    out.push_back(std::move(run));
  }
  return out;
}

// The uuid of a task as the scripts' keys name it ("<uuid>", or "<uuid>",
// a NUL and the take that delivered it).
std::string UuidOfName(const std::string& name) { return name.substr(0, name.find('\0')); }

// How many of the server's clients last ran `command` (blocked in it, for
// a blocking pop).
int ClientsIn(kuv::infra::RedisClient& watcher, const std::string& command) {
  auto list = watcher.Do({"CLIENT", "LIST"});
  if (!list.ok()) return -1;
  const std::string field = "cmd=" + command + " ";
  int n = 0;
  for (size_t at = list->str.find(field); at != std::string::npos; at = list->str.find(field, at + 1)) ++n;
  return n;
}

// How many of the server's clients wait in a BLMOVE: the loops' pops that
// take a lone call with their dequeue.
int PopsIntoAHand(kuv::infra::RedisClient& watcher) { return ClientsIn(watcher, "blmove"); }

// Waits until a serving worker that has taken nothing yet waits in its
// three plain pops (the two threads of its RPC loop, and its own notices'),
// so that the next notice goes to the thread that has waited longest.
void WaitForPlainPops(kuv::infra::RedisClient& watcher) {
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return ClientsIn(watcher, "brpop") == 3; }, 20s))
      << ClientsIn(watcher, "brpop") << " clients in BRPOP";
}

// How many lines logged so far hold text.
int LinesHolding(const kuv::testing::LogCapture& log, const std::string& text) {
  int n = 0;
  for (const auto& line : log.Lines()) n += line.text.find(text) != std::string::npos;
  return n;
}

// A call answered, by the server's one run slot.
void CallAndWait(Taskqueue& caller, const std::string& uuid) {
  ClientSideTaskHandler call(&caller, SlowCall(uuid, 0), "test_rpc", false, 15);
  ASSERT_TRUE(call.EnqueueTask().ok());
  auto reply = call.WaitForResponse();
  ASSERT_TRUE(reply.ok()) << uuid << ": " << reply.status();
  EXPECT_EQ((*reply)->response().request_uuid(), uuid);
}

// A lone call answered, after which `hands` pops wait in a hand (its
// thread went there).
void LoneCallThenHands(Taskqueue& caller, kuv::infra::RedisClient& watcher, const std::string& uuid, int hands) {
  ASSERT_NO_FATAL_FAILURE(CallAndWait(caller, uuid));
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return PopsIntoAHand(watcher) == hands; }, 20s)) << PopsIntoAHand(watcher);
}

class PoolLoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(kuv::testing::StartScriptedRedis(&store_, {&objects_, &locks_, &shard_}));
    kuv::infra::SetDsNodeUuid("ds-node");
    common_ = new std::shared_ptr<const kuv::infra::DatastoreCommon>();
    ASSERT_NO_FATAL_FAILURE(
        kuv::testing::MakeDatastoreCommon(objects_->port(), locks_->port(), store_->port(), common_));
    kuv::controller::test::TestServiceInitialize();
    discovery_ = new kuv::testing::FixedDiscovery(shard_->port());
  }
  static void TearDownTestSuite() {
    delete common_;
    for (RedisServer* s : {objects_, locks_, store_, shard_}) delete s;
  }
  // What the tests before left on the shared stores (tasks their task
  // queues held when they went, their leases, the test queue's waiting
  // tasks) is gone: a live worker puts back what a gone run held, and this
  // test's worker would run them.
  void SetUp() override {
    static constexpr std::string_view kClear = R"(
local n = 0
for _, pattern in ipairs({'qtaken*', 'qlease*', 'q:test_rpc'}) do
  local cursor = '0'
  repeat
    local r = redis.call('SCAN', cursor, 'MATCH', pattern, 'COUNT', 1000)
    cursor = r[1]
    for _, key in ipairs(r[2]) do
      n = n + redis.call('DEL', key)
    end
  until cursor == '0'
end
return n)";
    for (RedisServer* s : {store_, shard_}) {
      kuv::infra::RedisClient c("127.0.0.1", s->port());
      ASSERT_TRUE(c.Do({"EVAL", kClear, "0"}).ok());
    }
  }

  // A serving task queue of the module "test" with an RPC pool of `workers`
  // threads and `queued` places, `pool_size` connections to each store and
  // a run lease of `lease`; `tune` changes its other options.
  static std::unique_ptr<Taskqueue> Server(const std::string& node, int workers, size_t queued, int pool_size = 32,
                                           std::chrono::milliseconds lease = 5000ms,
                                           std::chrono::milliseconds poll = 500ms,
                                           kuv::infra::TaskqueueDiscovery* discovery = nullptr,
                                           const std::function<void(kuv::infra::TaskqueueOptions&)>& tune = nullptr,
                                           std::optional<bool> made = true) {
    kuv::infra::TaskqueueOptions o;
    o.node_uuid = node;
    o.module_uuid = "test";
    o.pool_size = pool_size;
    o.script_store_port = store_->port();
    o.tries = 1;
    o.loop_poll = poll;
    o.rpc_workers = workers;
    o.rpc_queue = queued;
    o.lease = lease;
    o.lease_renew = lease / 6;
    if (tune) tune(o);
    auto tq = Taskqueue::Create(o, discovery != nullptr ? *discovery : *discovery_);
    // Made, or not, as expected (none: either).
    if (made.has_value()) EXPECT_EQ(tq.ok(), *made) << tq.status();
    return tq.ok() ? std::move(*tq) : nullptr;
  }
  static std::unique_ptr<Taskqueue> Caller() {
    return kuv::testing::MakeTaskqueue(
        {.node_uuid = "caller", .module_uuid = "client", .pool_size = 32, .script_store_port = store_->port()},
        *discovery_);
  }

  // A worker "<name>-node" of the test queue reached through relays in
  // front of the shard and the script store, so that a test can cut its
  // paths, sweeping every 200 ms, with a run lease of `lease` and room for
  // `room` calls behind its one run slot: the slot runs "<name>-slot" for
  // `slot_secs` seconds, and its line holds `line` calls of no time,
  // "<name>-line-N", read behind it and not begun (none other in flight on
  // the queue before them).
  struct RelayedWorker {
    std::unique_ptr<kuv::testing::ReplyCutter> shard_relay, store_relay;
    std::unique_ptr<kuv::testing::FixedDiscovery> discovery;
    std::unique_ptr<Taskqueue> tq;                              // ends before its relays
    std::vector<std::unique_ptr<ClientSideTaskHandler>> calls;  // its slot's, then its line's
    void Cut(bool on) {
      shard_relay->Refuse(on);
      store_relay->Refuse(on);
    }
  };
  static void StartRelayedWorker(const std::string& name, std::chrono::milliseconds lease, size_t room, int slot_secs,
                                 int line, Taskqueue* caller, RelayedWorker* w) {
    w->shard_relay = kuv::testing::ReplyCutter::Start(shard_->port());
    w->store_relay = kuv::testing::ReplyCutter::Start(store_->port());
    ASSERT_NE(w->shard_relay, nullptr);
    ASSERT_NE(w->store_relay, nullptr);
    w->discovery = std::make_unique<kuv::testing::FixedDiscovery>(w->shard_relay->port());
    const int store_port = w->store_relay->port();
    w->tq = Server(name + "-node", 1, room, 32, lease, 200ms, w->discovery.get(),
                   [store_port](kuv::infra::TaskqueueOptions& o) {
                     o.sweep_interval = 200ms;
                     o.script_store_port = store_port;
                   });
    ASSERT_NE(w->tq, nullptr);
    w->tq->Run();
    kuv::infra::RedisClient& shard = *caller->ShardOf("test_rpc").client;
    w->calls.push_back(
        std::make_unique<ClientSideTaskHandler>(caller, SlowCall(name + "-slot", slot_secs), "test_rpc", false, 60));
    ASSERT_TRUE(w->calls.back()->EnqueueTask().ok());
    ASSERT_TRUE(
        kuv::testing::WaitFor([&] { return kuv::testing::InFlightCount(shard, "test_rpc") == 1; }, 20s));
    for (int i = 0; i < line; ++i) {
      w->calls.push_back(std::make_unique<ClientSideTaskHandler>(
          caller, SlowCall(name + "-line-" + std::to_string(i), 0), "test_rpc", false, 60));
      ASSERT_TRUE(w->calls.back()->EnqueueTask().ok());
    }
    ASSERT_TRUE(
        kuv::testing::WaitFor([&] { return kuv::testing::InFlightCount(shard, "test_rpc") == 1 + line; }, 20s));
  }

  static inline RedisServer *store_ = nullptr, *objects_ = nullptr, *locks_ = nullptr, *shard_ = nullptr;
  static inline std::shared_ptr<const kuv::infra::DatastoreCommon>* common_ = nullptr;
  static inline kuv::testing::FixedDiscovery* discovery_ = nullptr;
};

TEST_F(PoolLoad, NotificationsAreHandledWhileThePoolIsFullOfSlowCalls) {
  auto server = Server("server-node", 16, 32);
  ASSERT_NE(server, nullptr);
  kuv::infra::Datastore watcher(*common_);
  kuv::infra::NotificationInfra infra(server.get(), &watcher);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> handled;
  infra.SetCallbackFunction([&](kuv::infra::Notification n, std::function<void()> done) {
    {
      std::lock_guard lock(mu);
      handled.push_back(n.uuid);
    }
    cv.notify_all();
    done();
  });
  infra.Register({"level1"});
  server->Run();

  // The pool's worth of slow calls: every place taken, for 6 s.
  auto caller = Caller();
  ASSERT_NE(caller, nullptr);
  kuv::infra::RedisClient& shard = *caller->ShardOf("test_rpc").client;
  const int limit = kuv::infra::DequeueLimit(kuv::infra::TaskqueueOptions{});
  std::vector<std::unique_ptr<ClientSideTaskHandler>> calls;
  for (int i = 0; i < limit; ++i) {
    calls.push_back(std::make_unique<ClientSideTaskHandler>(caller.get(), SlowCall("slow-" + std::to_string(i), 6),
                                                            "test_rpc", false, 60));
    ASSERT_TRUE(calls.back()->EnqueueTask().ok());
  }
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return kuv::testing::InFlightCount(shard, "test_rpc") == limit; }, 20s));

  // Three changes, half a second apart: each is handled while every slow
  // call still runs (the pool gives nothing back for 6 s).
  kuv::infra::Datastore writer(*common_);
  for (int i = 0; i < 3; ++i) {
    const std::string uuid = "n" + std::to_string(i);
    ASSERT_TRUE(writer.Save("level1", uuid, L1(uuid).get(), nullptr).ok());
    ASSERT_TRUE(writer.DbNotify("Level1", "", uuid, false, false, true).ok());
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return handled.size() == static_cast<size_t>(i + 1); }))
        << uuid << " was not handled";
    lock.unlock();
    EXPECT_EQ(kuv::testing::InFlightCount(shard, "test_rpc"), limit)
        << uuid << " was handled only once a slow call had ended";
    std::this_thread::sleep_for(500ms);  // the spacing of the changes, not a wait for a result
  }
  for (auto& call : calls) EXPECT_TRUE(call->WaitForResponse().ok());
}

TEST_F(PoolLoad, ANoticeHeldByAWorkerWaitingForRoomIsNotTakenForLost) {
  kuv::testing::LogCapture log;
  // Three workers with small pools (3 running, 1 queued) and more slow
  // calls than they can hold: their loops pop notices and wait for room.
  std::vector<std::unique_ptr<Taskqueue>> workers;
  for (int w = 0; w < 3; ++w) {
    workers.push_back(Server("worker-" + std::to_string(w), 3, 1));
    ASSERT_NE(workers.back(), nullptr);
    workers.back()->Run();
  }
  auto caller = Caller();
  ASSERT_NE(caller, nullptr);
  constexpr int kCalls = 36;
  std::vector<std::unique_ptr<ClientSideTaskHandler>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(std::make_unique<ClientSideTaskHandler>(caller.get(), SlowCall("held-" + std::to_string(i), 2),
                                                            "test_rpc", false, 60));
    ASSERT_TRUE(calls.back()->EnqueueTask().ok());
  }
  // Every call is answered, once; no worker died, so no sweep may say a
  // notice was lost with one.
  for (auto& call : calls) {
    auto reply = call->WaitForResponse();
    ASSERT_TRUE(reply.ok()) << reply.status();
    EXPECT_EQ((*reply)->response().request_uuid(), call->GetTask().uuid());
  }
  EXPECT_FALSE(log.Contains(google::GLOG_WARNING, "whose notice was lost with a worker"));
  EXPECT_FALSE(log.Contains(google::GLOG_WARNING, "whose tasks waited with no notice"));
  kuv::infra::RedisClient& shard = *caller->ShardOf("test_rpc").client;
  EXPECT_EQ(Integer(shard, {"LLEN", "q:test_rpc"}), 0);
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(Integer(shard, {"LLEN", "q:rsp-held-" + std::to_string(i)}), 0) << "a second reply to call " << i;
  }
}

TEST_F(PoolLoad, TheLeaseIsRenewedWhileEveryPooledConnectionWaitsOnABlockingPop) {
  // Two connections to each store, both held by pops that wait longer than
  // the lease lasts: a renewal that needed one of them would let the lease
  // lapse, and another run of the node could then take it over.
  constexpr auto kLease = 1500ms;
  auto server = Server("lease-busy-node", 4, 4, /*pool_size=*/2, kLease);
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(server->TakeLease().ok());
  const std::shared_ptr<kuv::infra::RedisClient> shard = server->ShardOf("test_rpc").client;
  std::vector<std::jthread> pops;
  std::atomic<int> popping{0};
  for (int i = 0; i < 2; ++i) {
    pops.emplace_back([&shard, &popping] {
      const std::vector<std::string_view> pop = {"BRPOP", "lease-busy-nothing", "5"};
      ++popping;
      shard->DoBlocking(std::span<const std::string_view>(pop), 5s).IgnoreError();
    });
  }
  kuv::infra::RedisClient watcher("127.0.0.1", shard_->port());
  ASSERT_TRUE(kuv::testing::WaitFor([&] {
    auto clients = watcher.Do({"CLIENT", "LIST"});
    if (popping != 2 || !clients.ok()) return false;
    int waiting = 0;
    for (size_t at = clients->str.find("cmd=brpop"); at != std::string::npos;
         at = clients->str.find("cmd=brpop", at + 1)) {
      ++waiting;
    }
    return waiting == 2;
  }, 5s));
  // Three lease lengths with both pooled connections taken.
  const auto until = std::chrono::steady_clock::now() + 3 * kLease;
  while (std::chrono::steady_clock::now() < until) {
    auto holder = watcher.Do({"GET", "qlease:lease-busy-node"});
    ASSERT_TRUE(holder.ok()) << "the lease lapsed while the pool was busy: " << holder.status();
    ASSERT_EQ(holder->str, server->RunId());
    std::this_thread::sleep_for(50ms);
  }
  pops.clear();
  server->GiveLease();
}

// Calls that wait for the one run slot run in turn on the thread that
// served the call before them, each begun in the script run that pushes the
// answer of that call: no begin of its own. A waiting call that its run no
// longer holds when its turn comes (a later run took it back) is not run,
// and the call behind it still is. Each answer is pushed once.
TEST_F(PoolLoad, ACallThatWaitedForTheSlotIsBegunByTheAnswerBeforeIt) {
  kuv::testing::LogCapture log;
  auto server = Server("slot-turn-node", 1, 4);
  ASSERT_NE(server, nullptr);
  auto caller = Caller();
  ASSERT_NE(caller, nullptr);
  kuv::infra::RedisClient watcher("127.0.0.1", shard_->port());
  ASSERT_NO_FATAL_FAILURE(LogEveryCommand(watcher));
  // Queued before the worker starts, so that one dequeue takes them all:
  // the first runs, the other three wait for its slot.
  constexpr int kCalls = 4;
  std::vector<std::unique_ptr<ClientSideTaskHandler>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(std::make_unique<ClientSideTaskHandler>(caller.get(), SlowCall("turn-" + std::to_string(i), 1),
                                                            "test_rpc", false, 60));
    ASSERT_TRUE(calls.back()->EnqueueTask().ok());
  }
  server->Run();
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return kuv::testing::InFlightCount(watcher, "test_rpc") == kCalls; }, 20s));
  // turn-2 is taken back from under the run while turn-0 still runs.
  std::string taken = "qtaken:test_rpc";
  taken += '\0';
  taken += "slot-turn-node";
  taken += '\0';
  taken += server->RunId();
  ASSERT_EQ(Integer(watcher, {"HDEL", taken, "turn-2", std::string("\0turn-2", 7)}), 1);

  for (int i : {0, 1, 3}) {
    auto reply = calls[i]->WaitForResponse();
    ASSERT_TRUE(reply.ok()) << i << ": " << reply.status();
    EXPECT_EQ((*reply)->response().request_uuid(), "turn-" + std::to_string(i));
  }
  // turn-2's turn came before turn-3's, in the same slot: had it run, its
  // answer would be there.
  EXPECT_EQ(Integer(watcher, {"LLEN", "q:rsp-turn-2"}), 0);
  EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "call turn-2 of queue test_rpc is no longer held by this worker"));
  EXPECT_EQ(kuv::testing::InFlightCount(watcher, "test_rpc"), 0);

  const std::string begin_sha = server->scripts().at("begin_task").sha1();
  std::map<std::string, int> own_begins;
  int pushes_that_begin = 0;
  for (const std::vector<std::string>& run : LoggedScriptRuns(watcher)) {
    if (run[0] == begin_sha && run.size() >= 4) ++own_begins[UuidOfName(run[3])];
    // enqueue_response with the next call's queue and uuid: 10 keys.
    if (run[1] == "10") ++pushes_that_begin;
  }
  EXPECT_EQ(own_begins["turn-1"], 0);
  EXPECT_EQ(own_begins["turn-2"], 0);
  // turn-0's answer began turn-1, turn-1's tried turn-2; turn-3 came after
  // a turn that pushed nothing.
  EXPECT_EQ(pushes_that_begin, 2);
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_LE(Integer(watcher, {"LLEN", "q:rsp-turn-" + std::to_string(i)}), 1) << "a second reply to call " << i;
  }
}

// The same for one-way calls, which end with a drop and no answer: the drop
// of the call in the slot begins the call that waited first for it.
TEST_F(PoolLoad, AOneWayCallThatWaitedForTheSlotIsBegunByTheDropBeforeIt) {
  kuv::testing::LogCapture log;
  auto server = Server("slot-drop-node", 1, 4);
  ASSERT_NE(server, nullptr);
  auto caller = Caller();
  ASSERT_NE(caller, nullptr);
  kuv::infra::RedisClient watcher("127.0.0.1", shard_->port());
  ASSERT_NO_FATAL_FAILURE(LogEveryCommand(watcher));
  constexpr int kCalls = 4;
  std::vector<std::unique_ptr<ClientSideTaskHandler>> calls;
  for (int i = 0; i < kCalls; ++i) {
    std::unique_ptr<TaskBase> task = SlowCall("oneway-" + std::to_string(i), 1);
    task->set_type(TASK_TYPE_NOTIFICATION);
    calls.push_back(std::make_unique<ClientSideTaskHandler>(caller.get(), std::move(task), "test_rpc", false, 60));
    ASSERT_TRUE(calls.back()->EnqueueTask().ok());
  }
  server->Run();
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return kuv::testing::InFlightCount(watcher, "test_rpc") == kCalls; }, 20s));
  // oneway-2 is taken back from under the run while oneway-0 still runs.
  std::string taken = "qtaken:test_rpc";
  taken += '\0';
  taken += "slot-drop-node";
  taken += '\0';
  taken += server->RunId();
  ASSERT_EQ(Integer(watcher, {"HDEL", taken, "oneway-2", std::string("\0oneway-2", 9)}), 1);
  // Every call the run holds is dropped once it has run.
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return kuv::testing::InFlightCount(watcher, "test_rpc") == 0; }, 30s));
  ASSERT_TRUE(kuv::testing::WaitFor(
      [&] { return log.Contains(google::GLOG_WARNING, "call oneway-2 of queue test_rpc is no longer held by this worker"); },
      5s));

  const std::string begin_sha = server->scripts().at("begin_task").sha1();
  const std::string drop_sha = server->scripts().at("drop_task").sha1();
  std::map<std::string, int> own_begins, drops;
  int drops_that_begin = 0;
  for (const std::vector<std::string>& run : LoggedScriptRuns(watcher)) {
    if (run.size() < 4) continue;
    if (run[0] == begin_sha) ++own_begins[UuidOfName(run[3])];
    if (run[0] == drop_sha) {
      ++drops[UuidOfName(run[3])];
      // drop_task with the next call's queue and uuid: 6 keys.
      if (run[1] == "6") ++drops_that_begin;
    }
  }
  EXPECT_EQ(own_begins["oneway-1"], 0);
  EXPECT_EQ(own_begins["oneway-2"], 0);
  // oneway-0's drop began oneway-1, oneway-1's tried oneway-2; oneway-3
  // came after a turn that dropped nothing; each run call dropped once,
  // oneway-2 not at all (it did not run).
  EXPECT_EQ(drops_that_begin, 2);
  EXPECT_EQ(drops["oneway-0"], 1);
  EXPECT_EQ(drops["oneway-1"], 1);
  EXPECT_EQ(drops["oneway-2"], 0);
  EXPECT_EQ(drops["oneway-3"], 1);
}

// A plain stop hands a one-way call that waits for the run slot back only
// from the take that delivered it: a copy whose take was put back meanwhile
// and taken by another worker is not queued a second time (that worker runs
// it), and the stop's line does not count it as put back.
TEST_F(PoolLoad, APlainStopQueuesNoSecondCopyOfACallTakenElsewhereMeanwhile) {
  kuv::testing::LogCapture log;
  auto server = Server("hand-back-node", 1, 4);
  ASSERT_NE(server, nullptr);
  auto caller = Caller();
  ASSERT_NE(caller, nullptr);
  kuv::infra::RedisClient watcher("127.0.0.1", shard_->port());
  // The slot's call runs 3 s; the second waits for the slot.
  for (const auto& [uuid, secs] : {std::pair{"hand-back-slow", 3}, std::pair{"hand-back-waits", 0}}) {
    std::unique_ptr<TaskBase> task = SlowCall(uuid, secs);
    task->set_type(TASK_TYPE_NOTIFICATION);
    ClientSideTaskHandler send(caller.get(), std::move(task), "test_rpc", false, 60);
    ASSERT_TRUE(send.EnqueueTask().ok());
  }
  server->Run();
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return kuv::testing::InFlightCount(watcher, "test_rpc") == 2; }, 20s));
  ASSERT_TRUE(kuv::testing::WaitFor(
      [&] { return log.Contains(google::GLOG_INFO, "TestRpcService::HangTestServiceTimeout Called..."); }, 20s));
  // The waiting call's take is put back from under the run and taken by
  // another worker: its record moves to that worker's taken hash.
  const auto taken = [](const std::string& node, const std::string& run) {
    return "qtaken:test_rpc" + std::string(1, '\0') + node + std::string(1, '\0') + run;
  };
  const std::string mine = taken("hand-back-node", server->RunId());
  const std::string theirs = taken("other-node", "other-run");
  static constexpr std::string_view kMove = R"(
local fields = {}
for _, f in ipairs({ARGV[1], '\0' .. ARGV[1]}) do
  local v = redis.call('HGET', KEYS[1], f)
  if v then
    fields[#fields + 1] = f
    fields[#fields + 1] = v
  end
end
if #fields == 0 then return 0 end
redis.call('HDEL', KEYS[1], ARGV[1], '\0' .. ARGV[1])
redis.call('HSET', KEYS[2], unpack(fields))
return 1)";
  ASSERT_EQ(Integer(watcher, {"EVAL", kMove, "2", mine, theirs, "hand-back-waits"}), 1);

  server->StopServing(std::chrono::steady_clock::now() + 300ms);
  // Nothing queued again: the other worker holds the one copy.
  EXPECT_EQ(Integer(watcher, {"LLEN", "q:test_rpc"}), 0);
  EXPECT_EQ(Integer(watcher, {"HEXISTS", theirs, "hand-back-waits"}), 1);
  EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "0 tasks put back on their queues")) << [&] {
    std::string out;
    for (const auto& l : log.Lines()) out += l.text + "\n";
    return out;
  }();
}

// A one-way call (TestOrder) that runs tens_of_ms times 10 ms, as a caller's
// enqueue writes it.
std::unique_ptr<TaskBase> OrderCall(const std::string& uuid, int tens_of_ms) {
  PingReq req;
  req.set_uuid(uuid);
  req.set_size_in_bytes(tens_of_ms);
  req.set_count(0);
  auto t = std::make_unique<TaskBase>();
  t->set_uuid(uuid);
  t->set_sender_node_uuid("caller");
  t->set_type(TASK_TYPE_NOTIFICATION);
  t->mutable_request()->set_method(0);
  t->mutable_request()->set_method_name("TestOrder");
  t->mutable_request()->set_request_data(kuv::infra::ProtobufSerialize(&req).value());
  return t;
}

// One-way calls whose begin waits for a store that stalls (here the script
// store, whose loops the worker serves too) hold no run slot meanwhile: a
// call of the store that answers is served while the other one stalls, and
// the parked calls are begun and run once, each, when it is back.
TEST_F(PoolLoad, OneWayCallsWaitingForAStalledStoreHoldNoRunSlot) {
  kuv::testing::LogCapture log;
  auto server = Server("defer-node", 2, 8);
  ASSERT_NE(server, nullptr);
  server->Run();
  auto caller = Caller();
  ASSERT_NE(caller, nullptr);
  kuv::infra::RedisClient store("127.0.0.1", store_->port());
  // Two calls of 1 s take both run slots; four more wait for them.
  constexpr int kStalled = 6;
  for (int i = 0; i < kStalled; ++i) {
    std::unique_ptr<TaskBase> task = OrderCall("defer-a-" + std::to_string(i), i < 2 ? 100 : 0);
    const std::vector<std::string> keys = {"test_rpc", "0", "0", task->uuid(), task->SerializeAsString(), "", "0"};
    auto r = kuv::infra::RunScript(store, server->scripts(), "enqueue_task_v2", keys);
    ASSERT_TRUE(r.ok() || kuv::infra::IsRedisNil(r.status())) << r.status();
  }
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return kuv::testing::InFlightCount(store, "test_rpc") == kStalled; }, 20s));
  // Taken in the store is not yet here: the reply of a dequeue may still be
  // on its way when the store stops.
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return server->HeldTasks() == kStalled; }, 20s)) << server->HeldTasks();
  ::kill(store_->pid(), SIGSTOP);
  absl::Cleanup resume = [&] { kuv::testing::Resume(store_->pid()); };
  const auto stalled_at = std::chrono::steady_clock::now();
  // A call of the shard, whose caller waits 25 s: answered while the store
  // still stalls (the stall lasts 30 s).
  ClientSideTaskHandler other(caller.get(), SlowCall("defer-b", 0), "test_rpc", false, 25);
  ASSERT_TRUE(other.EnqueueTask().ok());
  auto reply = other.WaitForResponse();
  ASSERT_TRUE(reply.ok()) << reply.status();
  EXPECT_EQ((*reply)->response().request_uuid(), "defer-b");
  EXPECT_LT(std::chrono::steady_clock::now() - stalled_at, 30s);
  // The stall's length, not a wait for a result.
  std::this_thread::sleep_until(stalled_at + 30s);
  kuv::testing::Resume(store_->pid());
  const auto runs = [&](int i) {
    return LinesHolding(log, "TestRpcService::TestOrder Called... (request defer-a-" + std::to_string(i) + ")");
  };
  EXPECT_TRUE(kuv::testing::WaitFor(
      [&] {
        for (int i = 0; i < kStalled; ++i) {
          if (runs(i) != 1) return false;
        }
        return kuv::testing::InFlightCount(store, "test_rpc") == 0;
      },
      40s))
      << runs(0) << runs(1) << runs(2) << runs(3) << runs(4) << runs(5) << " in flight "
      << kuv::testing::InFlightCount(store, "test_rpc");
}

// A call whose header does not say when it was queued (a writer that leaves
// the time out) still has a caller that waits no longer than its time-out
// (the service's 5 s) from when it came here: waiting for the one run slot
// when its store stalls past that, it is dropped unrun once the store is
// back, not begun and run after its caller gave up.
TEST_F(PoolLoad, ACallThatDoesNotSayWhenItWasQueuedIsNotRunAfterItsCallerGaveUp) {
  kuv::testing::LogCapture log;
  auto server = Server("no-sent-node", 1, 4);
  ASSERT_NE(server, nullptr);
  server->Run();
  auto caller = Caller();
  ASSERT_NE(caller, nullptr);
  kuv::infra::RedisClient raw("127.0.0.1", shard_->port());
  // The run slot is busy for 2 s (its caller waits 60 s).
  ClientSideTaskHandler hold(caller.get(), SlowCall("no-sent-hold", 2), "test_rpc", false, 60);
  ASSERT_TRUE(hold.EnqueueTask().ok());
  ASSERT_TRUE(kuv::testing::WaitFor(
      [&] { return log.Contains(google::GLOG_INFO, "TestRpcService::HangTestServiceTimeout Called..."); }, 20s));
  // A Ping behind it, with the bare header and announced as an enqueue does.
  PingReq ping;
  ping.set_uuid("no-sent-ping");
  ping.set_size_in_bytes(0);
  ping.set_count(0);
  TaskBase task;
  task.set_uuid("no-sent-ping");
  task.set_sender_node_uuid("caller");
  task.set_type(TASK_TYPE_REQUEST);
  task.mutable_request()->set_method(0);
  task.mutable_request()->set_method_name("Ping");
  task.mutable_request()->set_request_data(kuv::infra::ProtobufSerialize(&ping).value());
  task.mutable_request()->set_callback_queue("rsp-no-sent-ping");
  ASSERT_TRUE(raw.Do({"RPUSH", "q:test_rpc", task.uuid(), R"({"type":1})", task.SerializeAsString()}).ok());
  auto targets = raw.Do({"HGET", "qmeta:test_rpc", "targets"});
  ASSERT_TRUE(targets.ok() && !targets->str.empty());
  for (absl::string_view list : absl::StrSplit(targets->str, '\n', absl::SkipEmpty())) {
    ASSERT_TRUE(raw.Do({"LPUSH", std::string(list), "q:test_rpc"}).ok());
  }
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return kuv::testing::InFlightCount(raw, "test_rpc") == 2; }, 20s));
  // Here, not only taken in the store (a dequeue's reply may be on its way).
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return server->HeldTasks() == 2; }, 20s)) << server->HeldTasks();
  // The shard stalls past the Ping's 5 s and the answer push's 10 s.
  ASSERT_EQ(::kill(shard_->pid(), SIGSTOP), 0);
  absl::Cleanup resume = [&] { kuv::testing::Resume(shard_->pid()); };
  // The stall's length, not a wait for a result.
  std::this_thread::sleep_for(13s);
  kuv::testing::Resume(shard_->pid());
  EXPECT_TRUE(kuv::testing::WaitFor([&] { return kuv::testing::InFlightCount(raw, "test_rpc") == 0; }, 40s))
      << kuv::testing::InFlightCount(raw, "test_rpc");
  EXPECT_EQ(LinesHolding(log, "TestRpcService::Ping Called..."), 0);
  EXPECT_EQ(Integer(raw, {"LLEN", "q:rsp-no-sent-ping"}), 0);
  EXPECT_TRUE(kuv::testing::WaitFor(
      [&] { return log.Contains(google::GLOG_WARNING, "1 calls not run: their callers had stopped waiting"); }, 20s));
}

// One-way calls put on the test queue of a store in one step, with the
// notice that announces them, so that one dequeue takes them all (the
// enqueue script announces the queue with its first task).
void QueueAtOnce(kuv::infra::RedisClient& raw, const std::vector<std::unique_ptr<TaskBase>>& tasks) {
  std::vector<std::string> push = {"RPUSH", "q:test_rpc"};
  for (const auto& t : tasks) {
    push.push_back(t->uuid());
    push.push_back(R"({"type":1})");
    push.push_back(t->SerializeAsString());
  }
  const std::vector<std::string_view> argv(push.begin(), push.end());
  ASSERT_TRUE(raw.Do(std::span<const std::string_view>(argv)).ok());
  auto targets = raw.Do({"HGET", "qmeta:test_rpc", "targets"});
  ASSERT_TRUE(targets.ok() && !targets->str.empty());
  for (absl::string_view list : absl::StrSplit(targets->str, '\n', absl::SkipEmpty())) {
    ASSERT_TRUE(raw.Do({"LPUSH", std::string(list), "q:test_rpc"}).ok());
  }
}

// How many times the test role's service ran the one-way call uuid.
int OrderRuns(const kuv::testing::LogCapture& log, const std::string& uuid) {
  return LinesHolding(log, "TestRpcService::TestOrder Called... (request " + uuid + ")");
}

// The shard stalls while a dequeue of the worker is on its way: redis ran
// it (the batch is taken, in the run's hash) and its reply never comes. The
// room that dequeue took (all of the pool's) does not stay with it while
// the shard does not answer: calls of the script store, which answers, are
// taken and run meanwhile. Once the shard answers, its batch is asked for
// again and each of its calls runs once; also when the script store's calls
// hold every place of the pool then (the batch comes with more calls than
// the room that is free).
TEST_F(PoolLoad, ADequeueLostWithAStalledStoreLeavesTheRoomToTheOtherStores) {
  struct Case {
    const char* name;
    int others;            // one-way calls of the script store
    int others_tens_of_ms;  // how long each runs
    int started_in_stall;  // how many of them start while the shard stalls
  };
  const Case cases[] = {
      {"idle", 3, 0, 3},
      // Two run for 6 s and two wait for the run slots: every place is
      // taken when the shard answers again.
      {"full", 4, 600, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kuv::testing::LogCapture log;
    auto cutter = kuv::testing::ReplyCutter::Start(shard_->port());
    ASSERT_NE(cutter, nullptr);
    kuv::testing::FixedDiscovery through_cutter(cutter->port());
    // Two run slots and two places: room for four tasks.
    const std::string node = std::string("lost-room-") + c.name;
    auto server = Server(node, 2, 2, 32, 5000ms, 500ms, &through_cutter);
    ASSERT_NE(server, nullptr);
    kuv::infra::RedisClient shard("127.0.0.1", shard_->port());
    kuv::infra::RedisClient store("127.0.0.1", store_->port());
    server->Run();
    ASSERT_NO_FATAL_FAILURE(WaitForPlainPops(shard));
    // The shard's batch: four one-way calls, taken by one dequeue whose
    // reply waits in the relay.
    cutter->HoldReplyAfter(server->scripts().at("dequeue_task_v2").sha1());
    std::vector<std::unique_ptr<TaskBase>> batch;
    for (int i = 0; i < 4; ++i) batch.push_back(OrderCall(node + "-shard-" + std::to_string(i), 0));
    ASSERT_NO_FATAL_FAILURE(QueueAtOnce(shard, batch));
    ASSERT_TRUE(kuv::testing::WaitFor([&] { return cutter->holding(); }, 20s));
    ASSERT_EQ(kuv::testing::InFlightCount(shard, "test_rpc"), 4);
    ASSERT_EQ(server->HeldTasks(), 0u);
    ASSERT_TRUE(kuv::testing::Freeze(shard_->pid()));
    absl::Cleanup resume = [&] { kuv::testing::Resume(shard_->pid()); };

    // The script store's calls, while the shard stalls.
    std::vector<std::string> others;
    for (int i = 0; i < c.others; ++i) {
      others.push_back(node + "-store-" + std::to_string(i));
      std::unique_ptr<TaskBase> task = OrderCall(others.back(), c.others_tens_of_ms);
      const std::vector<std::string> keys = {"test_rpc", "0", "0", task->uuid(), task->SerializeAsString(), "", "0"};
      auto r = kuv::infra::RunScript(store, server->scripts(), "enqueue_task_v2", keys);
      ASSERT_TRUE(r.ok() || kuv::infra::IsRedisNil(r.status())) << r.status();
    }
    const auto started = [&] {
      int n = 0;
      for (const std::string& uuid : others) n += OrderRuns(log, uuid) == 1;
      return n;
    };
    EXPECT_TRUE(kuv::testing::WaitFor([&] { return started() == c.started_in_stall; }, 25s))
        << started() << " of the script store's calls started while the shard stalled";
    EXPECT_TRUE(kuv::testing::AllThreadsStopped(shard_->pid()));
    kuv::testing::Resume(shard_->pid());

    // Every call of both stores runs once, and nothing stays taken.
    const auto all_once = [&] {
      for (const auto& t : batch) {
        if (OrderRuns(log, t->uuid()) != 1) return false;
      }
      for (const std::string& uuid : others) {
        if (OrderRuns(log, uuid) != 1) return false;
      }
      // The worker lets go of a call just after the store's record of it
      // goes: a room kept by mistake stays held past the wait.
      return kuv::testing::InFlightCount(shard, "test_rpc") == 0 &&
             kuv::testing::InFlightCount(store, "test_rpc") == 0 && server->HeldTasks() == 0;
    };
    EXPECT_TRUE(kuv::testing::WaitFor(all_once, 60s))
        << "held " << server->HeldTasks() << "; shard " << OrderRuns(log, batch[0]->uuid()) << OrderRuns(log, batch[1]->uuid())
        << OrderRuns(log, batch[2]->uuid()) << OrderRuns(log, batch[3]->uuid()) << " in flight "
        << kuv::testing::InFlightCount(shard, "test_rpc") << " / " << kuv::testing::InFlightCount(store, "test_rpc");
    EXPECT_EQ(server->HeldTasks(), 0u);
    EXPECT_EQ(Integer(shard, {"LLEN", "q:test_rpc"}), 0);
    EXPECT_EQ(Integer(store, {"LLEN", "q:test_rpc"}), 0);
  }
}

// One-way calls parked while their store (the script store) stalls keep
// no more than that store's share of the pool's room (half of it, with the
// shard beside it): calls of the shard take the rest meanwhile. The parked
// calls run once each when the store is back.
TEST_F(PoolLoad, CallsParkedForAStalledStoreKeepNoMoreThanItsShareOfTheRoom) {
  kuv::testing::LogCapture log;
  // Two run slots and four places: room for six tasks.
  auto server = Server("parked-room-node", 2, 4);
  ASSERT_NE(server, nullptr);
  kuv::infra::RedisClient shard("127.0.0.1", shard_->port());
  kuv::infra::RedisClient store("127.0.0.1", store_->port());
  server->Run();
  auto caller = Caller();
  ASSERT_NE(caller, nullptr);
  // One batch of the script store takes all the room: two calls of 3 s
  // take the run slots, and four wait behind them.
  std::vector<std::unique_ptr<TaskBase>> batch;
  for (int i = 0; i < 6; ++i) batch.push_back(OrderCall("parked-" + std::to_string(i), i < 2 ? 300 : 0));
  ASSERT_NO_FATAL_FAILURE(QueueAtOnce(store, batch));
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return server->HeldTasks() == batch.size(); }, 20s)) << server->HeldTasks();
  ASSERT_TRUE(kuv::testing::Freeze(store_->pid()));
  absl::Cleanup resume = [&] { kuv::testing::Resume(store_->pid()); };
  // Once the two have run (their drops wait for the store), the four are
  // parked; three calls of the shard come meanwhile: each is taken, none
  // waits on its queue.
  std::vector<std::unique_ptr<ClientSideTaskHandler>> calls;
  for (int i = 0; i < 3; ++i) {
    calls.push_back(std::make_unique<ClientSideTaskHandler>(
        caller.get(), SlowCall("parked-shard-" + std::to_string(i), 8), "test_rpc", false, 60));
    ASSERT_TRUE(calls.back()->EnqueueTask().ok());
  }
  EXPECT_TRUE(kuv::testing::WaitFor([&] { return kuv::testing::InFlightCount(shard, "test_rpc") == 3; }, 40s))
      << kuv::testing::InFlightCount(shard, "test_rpc") << " of the shard's calls taken while the store stalled";
  EXPECT_TRUE(kuv::testing::AllThreadsStopped(store_->pid()));
  kuv::testing::Resume(store_->pid());
  for (auto& call : calls) {
    auto reply = call->WaitForResponse();
    EXPECT_TRUE(reply.ok()) << call->GetTask().uuid() << ": " << reply.status();
  }
  const auto runs = [&](int i) { return OrderRuns(log, batch[i]->uuid()); };
  EXPECT_TRUE(kuv::testing::WaitFor(
      [&] {
        for (size_t i = 0; i < batch.size(); ++i) {
          if (runs(static_cast<int>(i)) != 1) return false;
        }
        return kuv::testing::InFlightCount(store, "test_rpc") == 0;
      },
      40s))
      << runs(0) << runs(1) << runs(2) << runs(3) << runs(4) << runs(5) << " in flight "
      << kuv::testing::InFlightCount(store, "test_rpc");
}

// A call whose caller waits, begun while the lease on its store is not
// known, on a worker whose lease renewers could not start (each ask is the
// begin's own) and with the store refusing every connection: the asks
// answer at once, and the begin pauses between them until its caller's
// deadline rather than asking without end. It is then dropped unrun, once
// the store is back.
TEST_F(PoolLoad, ABeginWhoseLeaseAsksFailAtOnceDoesNotAskWithoutPause) {
  kuv::testing::LogCapture log;
  auto cutter = kuv::testing::ReplyCutter::Start(shard_->port());
  ASSERT_NE(cutter, nullptr);
  kuv::testing::FixedDiscovery through_cutter(cutter->port());
  auto server = Server("no-renewer-node", 1, 4, 32, 5000ms, 500ms, &through_cutter);
  ASSERT_NE(server, nullptr);
  auto caller = Caller();
  ASSERT_NE(caller, nullptr);
  kuv::infra::RedisClient shard("127.0.0.1", shard_->port());
  // The renewers of the two stores are the first threads its run starts.
  kuv::utils::FailThreadStartsForTest(2);
  server->Run();
  kuv::utils::FailThreadStartsForTest(0);
  ASSERT_EQ(LinesHolding(log, "cannot start the thread that renews the lease"), 2);
  // The run slot is busy for 2 s; a Ping waits behind it, whose caller
  // waits 12 s (its request says so).
  ClientSideTaskHandler hold(caller.get(), SlowCall("no-renewer-hold", 2), "test_rpc", false, 60);
  ASSERT_TRUE(hold.EnqueueTask().ok());
  ASSERT_TRUE(kuv::testing::WaitFor(
      [&] { return log.Contains(google::GLOG_INFO, "TestRpcService::HangTestServiceTimeout Called..."); }, 20s));
  PingReq ping;
  ping.set_uuid("no-renewer-ping");
  ping.set_size_in_bytes(0);
  ping.set_count(0);
  auto task = std::make_unique<TaskBase>();
  task->set_uuid("no-renewer-ping");
  task->set_sender_node_uuid("caller");
  task->set_type(TASK_TYPE_REQUEST);
  task->mutable_request()->set_method(0);
  task->mutable_request()->set_method_name("Ping");
  task->mutable_request()->set_request_data(kuv::infra::ProtobufSerialize(&ping).value());
  task->mutable_request()->set_callback_queue("rsp-no-renewer-ping");
  task->mutable_request()->set_timeout(12);
  ClientSideTaskHandler call(caller.get(), std::move(task), "test_rpc", false, 12);
  ASSERT_TRUE(call.EnqueueTask().ok());
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return server->HeldTasks() == 2; }, 20s)) << server->HeldTasks();
  cutter->Refuse(true);
  // The Ping's begin gives up at its caller's deadline.
  ASSERT_TRUE(kuv::testing::WaitFor(
      [&] { return log.Contains(google::GLOG_WARNING, "1 calls not run: their callers had stopped waiting"); }, 30s));
  const int refused = cutter->refused();
  cutter->Refuse(false);
  // A pause between asks, doubling to a second: tens of connections over
  // those seconds, the loops' own tries among them; without it, each ask
  // follows the last at once, thousands a second.
  EXPECT_LT(refused, 300);
  EXPECT_TRUE(kuv::testing::WaitFor([&] { return kuv::testing::InFlightCount(shard, "test_rpc") == 0; }, 30s))
      << kuv::testing::InFlightCount(shard, "test_rpc");
  EXPECT_EQ(LinesHolding(log, "TestRpcService::Ping Called..."), 0);
}

// A worker whose pools could not start their workers (the system out of
// threads) serves its calls once threads can be had again: the call its
// dequeue began waits on a pool without a worker, holding the one run
// slot, and the calls that wait behind it have the pool's workers started.
// (Its senders of owed replies, started after the pools, did start: a task
// queue without them is not made.)
TEST_F(PoolLoad, CallsWaitingBehindAPoolThatCouldNotStartItsWorkersAreServedOnceThreadsCome) {
  // As many thread starts fail as the pools ask for: those a creation with
  // none to be had refuses before its first sender's, or fewer when that
  // is too many for the next creation (a step that is refused a thread
  // asks again only after a while): the most with which it is made.
  constexpr int kAll = 1000000;
  kuv::utils::FailThreadStartsForTest(kAll);
  absl::Cleanup reset = [] { kuv::utils::FailThreadStartsForTest(0); };
  ASSERT_EQ(Server("no-threads-node", 1, 4, 32, 5000ms, 500ms, nullptr, nullptr, /*made=*/false), nullptr);
  std::unique_ptr<Taskqueue> server;
  for (int n = kAll - kuv::utils::ThreadStartsToFailForTest() - 1; n > 0 && server == nullptr; --n) {
    kuv::utils::FailThreadStartsForTest(n);
    auto made = Server("no-threads-node", 1, 4, 32, 5000ms, 500ms, nullptr, nullptr, /*made=*/std::nullopt);
    if (made != nullptr && kuv::utils::ThreadStartsToFailForTest() == 0) server = std::move(made);
  }
  ASSERT_NE(server, nullptr);
  kuv::utils::FailThreadStartsForTest(0);
  server->Run();
  auto caller = Caller();
  ASSERT_NE(caller, nullptr);
  kuv::infra::RedisClient watcher("127.0.0.1", shard_->port());
  // The loops are up (the queue's group is popped), then the next thread
  // start fails: the begun call's pool still has no worker after it.
  ASSERT_TRUE(kuv::testing::WaitFor([&] {
    auto clients = watcher.Do({"CLIENT", "LIST"});
    return clients.ok() && clients->str.find("cmd=brpop") != std::string::npos;
  }, 10s));
  kuv::utils::FailThreadStartsForTest(1);
  std::vector<std::unique_ptr<ClientSideTaskHandler>> calls;
  for (int i = 0; i < 3; ++i) {
    calls.push_back(std::make_unique<ClientSideTaskHandler>(caller.get(), SlowCall("threads-" + std::to_string(i), 0),
                                                            "test_rpc", false, 20));
    ASSERT_TRUE(calls.back()->EnqueueTask().ok());
  }
  for (int i = 0; i < 3; ++i) {
    auto reply = calls[i]->WaitForResponse();
    ASSERT_TRUE(reply.ok()) << i << ": " << reply.status();
    EXPECT_EQ((*reply)->response().request_uuid(), "threads-" + std::to_string(i));
  }
}

}  // namespace

// A loop thread whose last call came alone waits for the next with that
// call's run slot in hand, and takes it in the round trip of its pop. A call
// that the other thread takes meanwhile and that finds no slot free gets
// that one at once: it does not wait for the holder's pop to end (a minute
// here).
TEST_F(PoolLoad, APopHoldingTheOnlyRunSlotGivesItToACallThatWaitsForOne) {
  auto server = Server("hand-slot-node", 1, 4, 32, 5000ms, /*poll=*/60s);
  ASSERT_NE(server, nullptr);
  auto caller = Caller();
  ASSERT_NE(caller, nullptr);
  kuv::infra::RedisClient watcher("127.0.0.1", shard_->port());
  server->Run();
  ASSERT_NO_FATAL_FAILURE(WaitForPlainPops(watcher));
  // Taken by one thread, which then waits holding the slot; the other
  // waits in a plain pop since it started, so the next notice is its.
  ASSERT_NO_FATAL_FAILURE(LoneCallThenHands(*caller, watcher, "hand-slot-0", 1));
  // Its caller waits 15 s at most.
  ASSERT_NO_FATAL_FAILURE(CallAndWait(*caller, "hand-slot-1"));
  EXPECT_EQ(kuv::testing::InFlightCount(watcher, "test_rpc"), 0);
}

// The reply of a lone call's pop and dequeue is lost with the connection
// after redis ran both: the thread asks for that batch again and the call
// is run once and answered.
TEST_F(PoolLoad, ALoneCallWhosePopAndDequeueReplyWasLostIsRunOnce) {
  auto cutter = kuv::testing::ReplyCutter::Start(shard_->port());
  ASSERT_NE(cutter, nullptr);
  kuv::testing::FixedDiscovery through_cutter(cutter->port());
  auto server = Server("hand-cut-node", 2, 4, 32, 5000ms, 60s, &through_cutter);
  ASSERT_NE(server, nullptr);
  auto caller = Caller();
  ASSERT_NE(caller, nullptr);
  kuv::infra::RedisClient watcher("127.0.0.1", shard_->port());
  server->Run();
  ASSERT_NO_FATAL_FAILURE(WaitForPlainPops(watcher));
  // Both threads take a lone call, then wait in pops into their hands.
  ASSERT_NO_FATAL_FAILURE(LoneCallThenHands(*caller, watcher, "hand-cut-0", 1));
  ASSERT_NO_FATAL_FAILURE(LoneCallThenHands(*caller, watcher, "hand-cut-1", 2));

  kuv::testing::LogCapture log;
  cutter->CutReplyHolding("hand-cut-2");
  ASSERT_NO_FATAL_FAILURE(CallAndWait(*caller, "hand-cut-2"));
  EXPECT_EQ(cutter->cuts(), 1);
  EXPECT_TRUE(kuv::testing::WaitFor([&] { return kuv::testing::InFlightCount(watcher, "test_rpc") == 0; }, 20s));
  EXPECT_EQ(LinesHolding(log, "HangTestServiceTimeout Called"), 1);
  // The thread takes lone calls from its hand again.
  ASSERT_NO_FATAL_FAILURE(CallAndWait(*caller, "hand-cut-3"));
}

// A call that ends with no call waiting for its run slot gives the slot
// back before its answer is on its way: a call that comes while redis's
// reply to that push is slow is begun by its own dequeue and served in the
// slot meanwhile, not after the push. The push waits for its reply for as
// long as the test lasts, on a connection of its own: no time-out of the
// worker's ends it (and gives the slot back) however slow the machine, and
// no other command of the worker waits behind it on a shared connection.
TEST_F(PoolLoad, ARunSlotIsFreeWhileTheAnswerOfItsLastCallIsOnItsWay) {
  auto cutter = kuv::testing::ReplyCutter::Start(shard_->port());
  ASSERT_NE(cutter, nullptr);
  kuv::testing::FixedDiscovery through_cutter(cutter->port());
  auto server = Server("slot-free-node", 1, 4, 32, 5000ms, 500ms, &through_cutter, [](kuv::infra::TaskqueueOptions& o) {
    o.client.read_timeout = 600s;
    o.shard_shared_connections = 0;
  });
  ASSERT_NE(server, nullptr);
  // Before the worker's stop, which waits for the push.
  absl::Cleanup release = [&] { cutter->ReleaseHeld(); };
  auto caller = Caller();
  ASSERT_NE(caller, nullptr);
  kuv::infra::RedisClient watcher("127.0.0.1", shard_->port());
  // Queued before the worker starts, so that one dequeue takes both: the
  // first runs in the one slot, the second runs after it in that slot, and
  // nothing waits behind the second.
  std::vector<std::unique_ptr<ClientSideTaskHandler>> calls;
  for (int i = 0; i < 2; ++i) {
    calls.push_back(std::make_unique<ClientSideTaskHandler>(caller.get(), SlowCall("slot-free-" + std::to_string(i), 0),
                                                            "test_rpc", false, 60));
    ASSERT_TRUE(calls.back()->EnqueueTask().ok());
  }
  // The second's answer reaches redis (its caller pops it), redis's reply
  // to that push does not reach the worker.
  cutter->HoldReplyAfter("rsp-slot-free-1");
  server->Run();
  for (int i = 0; i < 2; ++i) {
    auto reply = calls[i]->WaitForResponse();
    ASSERT_TRUE(reply.ok()) << i << ": " << reply.status();
    EXPECT_EQ((*reply)->response().request_uuid(), "slot-free-" + std::to_string(i));
  }
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return cutter->holding(); }, 20s));
  ASSERT_NO_FATAL_FAILURE(CallAndWait(*caller, "slot-free-2"));
  // Not the slot given back once the push failed (its connection ends).
  EXPECT_TRUE(cutter->holding());
  cutter->ReleaseHeld();
  EXPECT_TRUE(kuv::testing::WaitFor([&] { return kuv::testing::InFlightCount(watcher, "test_rpc") == 0; }, 20s));
}

// Calls of one batch that find run slots free as they are handed over
// (given back while their dequeue's reply was on its way, so that it began
// none) are begun together: one script run for the batch, not one each.
// When that run's reply is lost, each call begins on its own (the run had
// begun it) and still runs once.
TEST_F(PoolLoad, CallsOfABatchThatFindRunSlotsFreeAreBegunInOneScriptRun) {
  for (const bool lose_reply : {false, true}) {
    SCOPED_TRACE(lose_reply ? "the begin's reply lost" : "the begin answered");
    kuv::testing::LogCapture log;
    auto cutter = kuv::testing::ReplyCutter::Start(shard_->port());
    ASSERT_NE(cutter, nullptr);
    absl::Cleanup release = [&] { cutter->ReleaseHeld(); };
    kuv::testing::FixedDiscovery through_cutter(cutter->port());
    constexpr int kSlots = 3;
    auto server = Server(lose_reply ? "batch-begin-lost-node" : "batch-begin-node", kSlots, 8, 32, 5000ms, 500ms,
                         &through_cutter);
    ASSERT_NE(server, nullptr);
    auto caller = Caller();
    ASSERT_NE(caller, nullptr);
    kuv::infra::RedisClient watcher("127.0.0.1", shard_->port());
    const auto calls = [&](const std::string& prefix, int seconds) {
      std::vector<std::unique_ptr<ClientSideTaskHandler>> out;
      for (int i = 0; i < kSlots; ++i) {
        out.push_back(std::make_unique<ClientSideTaskHandler>(
            caller.get(), SlowCall(prefix + std::to_string(i), seconds), "test_rpc", false, 60));
        EXPECT_TRUE(out.back()->EnqueueTask().ok());
      }
      return out;
    };
    const auto answered = [](std::vector<std::unique_ptr<ClientSideTaskHandler>>& calls, const std::string& prefix) {
      for (size_t i = 0; i < calls.size(); ++i) {
        auto reply = calls[i]->WaitForResponse();
        ASSERT_TRUE(reply.ok()) << prefix << i << ": " << reply.status();
        EXPECT_EQ((*reply)->response().request_uuid(), prefix + std::to_string(i));
      }
    };
    // Slow calls hold every slot (one dequeue takes them all, begun).
    auto slow = calls("batch-slow-", 3);
    server->Run();
    ASSERT_TRUE(
        kuv::testing::WaitFor([&] { return LinesHolding(log, "HangTestServiceTimeout Called") == kSlots; }, 20s));
    // Quick calls wait behind one notice, sent once they are all queued, so
    // that one dequeue takes them all; its reply waits in the relay until
    // the slow calls are answered.
    const std::string list = [&] {
      auto r = watcher.Do({"HGET", "qmeta:test_rpc", "targets"});
      return r.ok() ? r->str : std::string();
    }();
    ASSERT_FALSE(list.empty());
    const std::string mark = "qann:test_rpc@" + list;
    ASSERT_TRUE(watcher.Do({"SET", mark, "1", "EX", "30"}).ok());
    auto quick = calls("batch-quick-", 0);
    ASSERT_TRUE(watcher.Do({"DEL", mark}).ok());
    cutter->HoldReplyAfter(server->scripts().at("dequeue_task_v2").sha1());
    ASSERT_TRUE(watcher.Do({"LPUSH", list, "q:test_rpc"}).ok());
    ASSERT_TRUE(kuv::testing::WaitFor([&] { return cutter->holding(); }, 20s));
    ASSERT_NO_FATAL_FAILURE(answered(slow, "batch-slow-"));
    ASSERT_NO_FATAL_FAILURE(LogEveryCommand(watcher));
    const std::string begin_sha = server->scripts().at("begin_task").sha1();
    if (lose_reply) cutter->CutReplyAfter(begin_sha);
    cutter->ReleaseHeld();
    ASSERT_NO_FATAL_FAILURE(answered(quick, "batch-quick-"));

    std::vector<std::vector<std::string>> begins;
    for (std::vector<std::string>& run : LoggedScriptRuns(watcher)) {
      if (run[0] == begin_sha) begins.push_back(std::move(run));
    }
    // One run for the batch (sha, number of keys, queue, uuid, node, run,
    // more uuids); with its reply lost, one begin of each call's own after.
    EXPECT_EQ(begins.size(), lose_reply ? 1u + kSlots : 1u);
    const auto batch = std::find_if(begins.begin(), begins.end(),
                                    [](const std::vector<std::string>& run) { return run.size() > 6; });
    ASSERT_NE(batch, begins.end());
    ASSERT_EQ(batch->size(), 2u + 4u + (kSlots - 1));
    std::vector<std::string> uuids = {UuidOfName((*batch)[3])};
    std::transform(batch->begin() + 6, batch->end(), std::back_inserter(uuids), UuidOfName);
    std::sort(uuids.begin(), uuids.end());
    EXPECT_EQ(uuids, (std::vector<std::string>{"batch-quick-0", "batch-quick-1", "batch-quick-2"}));
    EXPECT_EQ(cutter->cuts(), lose_reply ? 1 : 0);
    EXPECT_TRUE(kuv::testing::WaitFor([&] { return kuv::testing::InFlightCount(watcher, "test_rpc") == 0; }, 20s));
    EXPECT_EQ(LinesHolding(log, "HangTestServiceTimeout Called"), 2 * kSlots);
  }
}

namespace {

// A worker's line of calls read and not begun, while its path to one of its
// two lease stores (the shard, or both) is cut, a live worker of another
// uuid serving the same queue beside it. Cut from the shard alone it renews
// its lease on the script store all along: the live worker leaves its line
// to it however long the shard shows its lease lapsed, and once the path is
// back it runs the line itself and is not taken over. Cut from both, its
// lease lapsed on every store: the live worker puts the line back and runs
// it, and the worker, back, finds its lease taken over. Each call is
// answered once, by the worker its case names.
TEST_F(PoolLoad, ARunOfAnotherUuidIsTakenOverOnlyWhereItsLeaseLapsedOnEveryStore) {
  constexpr auto kLease = 1000ms;
  constexpr int kLine = 4;
  struct Case {
    const char* name;
    bool cut_store;  // the script store's path cut too
  };
  for (const Case c : {Case{"cut from the shard alone", false}, Case{"cut from both stores", true}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Sweeps well within a lease, as with the lease the role keeps.
    const auto sweeps = [](kuv::infra::TaskqueueOptions& o) { o.sweep_interval = 200ms; };
    auto caller = Caller();
    ASSERT_NE(caller, nullptr);
    kuv::infra::RedisClient& shard = *caller->ShardOf("test_rpc").client;
    // One call in its one run slot, for as long as the cut lasts and more;
    // the line read behind it.
    RelayedWorker cut;
    ASSERT_NO_FATAL_FAILURE(StartRelayedWorker("cut", kLease, 8, 8, kLine, caller.get(), &cut));
    std::vector<std::unique_ptr<ClientSideTaskHandler>>& calls = cut.calls;
    kuv::testing::LogCapture log;
    auto live = Server("live-node", 4, 8, 32, kLease, 200ms, nullptr, sweeps);
    ASSERT_NE(live, nullptr);
    live->Run();

    cut.shard_relay->Refuse(true);
    if (c.cut_store) cut.store_relay->Refuse(true);
    const std::string put_back = "put back " + std::to_string(kLine) + " tasks that worker cut-node left taken and "
                                 "not begun (its lease there lapsed";
    if (c.cut_store) {
      EXPECT_TRUE(kuv::testing::WaitFor([&] { return log.Contains(google::GLOG_WARNING, put_back); }, 30s));
    } else {
      // Its lease gone from the shard (the key's own expiry), then five
      // leases more: the live worker takes nothing over.
      kuv::infra::RedisClient direct("127.0.0.1", shard_->port());
      ASSERT_TRUE(kuv::testing::WaitFor([&] { return Integer(direct, {"EXISTS", "qlease:cut-node"}) == 0; }, 20s));
      EXPECT_FALSE(kuv::testing::WaitFor([&] { return log.Contains(google::GLOG_WARNING, "left taken and not begun"); },
                                         5 * kLease));
      EXPECT_FALSE(cut.tq->LeaseLost());
    }
    cut.Cut(false);
    for (auto& call : calls) {
      auto reply = call->WaitForResponse();
      ASSERT_TRUE(reply.ok()) << call->GetTask().uuid() << ": " << reply.status();
      EXPECT_EQ((*reply)->response().request_uuid(), call->GetTask().uuid());
    }
    // Taken over only where its lease lapsed on both stores.
    if (c.cut_store) EXPECT_TRUE(kuv::testing::WaitFor([&] { return cut.tq->LeaseLost(); }, 20s));
    EXPECT_EQ(cut.tq->LeaseLost(), c.cut_store);
    EXPECT_EQ(log.Contains(google::GLOG_WARNING, "left taken and not begun"), c.cut_store);
    // The line left to it is said once (the cut lasts less than a minute),
    // naming the store and the run; cut from both, at most while its lease
    // there outlived the shard's by a moment.
    const std::string kept = "task queue: Redis Client 127.0.0.1:" + std::to_string(shard_->port()) + ": run ";
    int told = 0;
    for (const auto& line : log.Lines()) {
      told += line.severity == google::GLOG_INFO && line.text.find(kept) != std::string::npos &&
              line.text.find(" of worker cut-node holds its lease on another store, though it lapsed here") !=
                  std::string::npos;
    }
    if (c.cut_store) {
      EXPECT_LE(told, 1);
    } else {
      EXPECT_EQ(told, 1);
    }
    for (int i = 0; i < kLine; ++i) {
      EXPECT_EQ(Integer(shard, {"LLEN", "q:rsp-cut-line-" + std::to_string(i)}), 0) << "a second reply to call " << i;
    }
    EXPECT_EQ(Integer(shard, {"LLEN", "q:test_rpc"}), 0);
    live.reset();
    cut.tq.reset();
  }
}

// A dead worker's line met by a live worker of another uuid while one of
// the dead worker's lease stores does not answer the live one (its path to
// the script store turned away): the live worker waits for every store, and
// says so at INFO once, naming the store and the run; once the store
// answers it puts the line back and runs it.
TEST_F(PoolLoad, AWaitForALeaseStoreThatDoesNotAnswerIsSaidOnce) {
  constexpr auto kLease = 1000ms;
  constexpr int kLine = 2;
  auto live_store_relay = kuv::testing::ReplyCutter::Start(store_->port());
  ASSERT_NE(live_store_relay, nullptr);
  const int live_store_port = live_store_relay->port();
  auto caller = Caller();
  ASSERT_NE(caller, nullptr);
  RelayedWorker dead;
  ASSERT_NO_FATAL_FAILURE(StartRelayedWorker("dead", kLease, 8, 8, kLine, caller.get(), &dead));
  kuv::testing::LogCapture log;
  auto live = Server("live-node", 4, 8, 32, kLease, 200ms, nullptr, [live_store_port](kuv::infra::TaskqueueOptions& o) {
    o.sweep_interval = 200ms;
    o.script_store_port = live_store_port;
  });
  ASSERT_NE(live, nullptr);
  live->Run();

  dead.Cut(true);
  live_store_relay->Refuse(true);
  const std::string waits = "task queue: Redis Client 127.0.0.1:" + std::to_string(shard_->port()) + ": run ";
  const auto told = [&] {
    int n = 0;
    for (const auto& l : log.Lines()) {
      n += l.severity == google::GLOG_INFO && l.text.find(waits) != std::string::npos &&
           l.text.find(" of worker dead-node left tasks taken and not begun here, and its lease lapsed here; they "
                       "are put back once every lease store of that worker answers") != std::string::npos;
    }
    return n;
  };
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return told() > 0; }, 30s));
  // The stimulus: a few leases and sweeps more of the same wait.
  std::this_thread::sleep_for(4 * kLease);
  EXPECT_EQ(told(), 1);
  EXPECT_FALSE(log.Contains(google::GLOG_WARNING, "left taken and not begun"));
  live_store_relay->Refuse(false);
  EXPECT_TRUE(kuv::testing::WaitFor(
      [&] { return log.Contains(google::GLOG_WARNING, "put back 2 tasks that worker dead-node left taken"); }, 30s));
  for (size_t i = 1; i < dead.calls.size(); ++i) {
    auto reply = dead.calls[i]->WaitForResponse();
    ASSERT_TRUE(reply.ok()) << dead.calls[i]->GetTask().uuid() << ": " << reply.status();
    EXPECT_EQ((*reply)->response().request_uuid(), dead.calls[i]->GetTask().uuid());
  }
  EXPECT_EQ(told(), 1);
  dead.Cut(false);
  live.reset();
  dead.tq.reset();
}

// A worker taken over by a live worker of another uuid (its paths to both
// lease stores cut past its lease, its line of calls read and not begun),
// whose stores then lose the take-over: the script store restarted empty,
// the shard restarted from a snapshot taken before the take-over (its line
// taken and not begun there again). Back on its paths, the worker takes its
// lease again, as a run on restarted stores does, and its line is its own:
// the live worker, which found the run gone before, looks at it again on
// every store, finds it at work, and leaves the line to it. The worker is
// not taken over, and answers each call of its line once.
TEST_F(PoolLoad, ARunFoundGoneWhoseStoresLostTheTakeOverIsJudgedAgain) {
  constexpr auto kLease = 1000ms;
  constexpr int kLine = 4;
  const auto sweeps = [](kuv::infra::TaskqueueOptions& o) { o.sweep_interval = 200ms; };
  auto caller = Caller();
  ASSERT_NE(caller, nullptr);
  kuv::infra::RedisClient& shard = *caller->ShardOf("test_rpc").client;
  // Room for its slot's call and its line, and no more.
  RelayedWorker back;
  ASSERT_NO_FATAL_FAILURE(StartRelayedWorker("back", kLease, kLine, 8, kLine, caller.get(), &back));
  // The live worker's one run slot busy for the whole test: what it puts
  // back stays queued, for nobody but the worker it names.
  kuv::testing::LogCapture log;
  auto live = Server("live-node", 1, 0, 32, kLease, 200ms, nullptr, sweeps);
  ASSERT_NE(live, nullptr);
  live->Run();
  ClientSideTaskHandler busy(caller.get(), SlowCall("live-slot", 25), "test_rpc", false, 60);
  ASSERT_TRUE(busy.EnqueueTask().ok());
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return kuv::testing::InFlightCount(shard, "test_rpc") == 2 + kLine; }, 20s));
  absl::StatusOr<kuv::testing::RedisSnapshot> before = kuv::testing::RedisSnapshot::Take(*shard_);
  ASSERT_TRUE(before.ok()) << before.status();

  back.Cut(true);
  const std::string put_back = "put back " + std::to_string(kLine) + " tasks that worker back-node left taken and "
                               "not begun (its lease there lapsed";
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return log.Contains(google::GLOG_WARNING, put_back); }, 30s));
  std::string err;
  ASSERT_TRUE(store_->Restart(&err)) << err;
  ASSERT_TRUE(shard_->Restart(&err)) << err;
  ASSERT_TRUE(kuv::testing::LoadScripts(*store_, {objects_, locks_, shard_}, &err)) << err;
  ASSERT_TRUE(before->RestoreInto(*shard_).ok());
  back.Cut(false);

  for (size_t i = 1; i < back.calls.size(); ++i) {
    auto reply = back.calls[i]->WaitForResponse();
    ASSERT_TRUE(reply.ok()) << back.calls[i]->GetTask().uuid() << ": " << reply.status();
    EXPECT_EQ((*reply)->response().request_uuid(), back.calls[i]->GetTask().uuid());
  }
  // Not taken over again, and its line put back only the once. (Which line
  // the live worker says of the run met again depends on whether its sweep
  // answers before the worker's first renewal on the restarted stores: not
  // checked.)
  EXPECT_FALSE(back.tq->LeaseLost());
  EXPECT_EQ(LinesHolding(log, "put back " + std::to_string(kLine) + " tasks that worker back-node"), 1);
  for (int i = 0; i < kLine; ++i) {
    EXPECT_EQ(Integer(shard, {"LLEN", "q:rsp-back-line-" + std::to_string(i)}), 0) << "a second reply to call " << i;
  }
  EXPECT_EQ(Integer(shard, {"LLEN", "q:test_rpc"}), 0);
  live.reset();
  back.tq.reset();
}

}  // namespace
