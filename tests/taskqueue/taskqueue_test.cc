// The task-queue RPC bus against real redis servers loaded with the
// project's own queue scripts: a serving task queue (the test role's
// service) and a calling one in this process, and real worker processes.

#include "infra/taskqueue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <string>
#include <string_view>
#include <fstream>
#include <mutex>
#include <thread>
#include <condition_variable>
#include <optional>
#include <span>
#include <vector>

#include "absl/strings/match.h"
#include "infra/redis_scripts.h"

#include "absl/cleanup/cleanup.h"
#include "controller/test/test_service.h"
#include "crud_rpc.pb.h"
#include "infra/envelope.h"
#include "protobuf/pb_service_options.h"
#include "rpc/kuvrpc.h"
#include "taskqueue.pb.h"
#include "test.pb.h"
#include "tests/support/fixed_discovery.h"
#include "tests/support/log_capture.h"
#include "tests/support/servers.h"
#include "tests/support/taskqueue_stack.h"
#include "tests/support/in_flight.h"
#include "tests/support/wait.h"
#include "utils/start_thread.h"
#include "utils/uuid.h"

namespace {

using kuv::testing::FixedDiscovery;

using kuv::infra::Taskqueue;
using kuv::testing::RedisServer;
using namespace std::chrono_literals;

// Polls cond until it holds or the limit passes; the condition is what the
// test waits for, the pause between looks only spares the CPU.
template <typename Cond>
bool WaitUntil(Cond cond, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
}

PingReq Ping(const std::string& uuid, int size = 0, int count = 0) {
  PingReq r;
  r.set_uuid(uuid);
  r.set_size_in_bytes(size);
  r.set_count(count);
  return r;
}

// One shard and one script store, both loaded with the queue scripts; a
// serving task queue running the test role's service and a calling one.
class Bus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(kuv::testing::StartScriptedRedis(&store_, {&shard_}));
    kuv::controller::test::TestServiceInitialize();
    server_ = MakeQueue("server-node", 1s).release();
    kuv::rpc::RegisterClient(server_);
    server_->Run();
    client_ = MakeQueue("client-node", 1s).release();
  }
  static void TearDownTestSuite() {
    delete client_;
    delete server_;
    delete store_;
    delete shard_;
  }

  static void LoadScripts() {
    std::string err;
    ASSERT_TRUE(kuv::testing::LoadScripts(*store_, {shard_}, &err)) << err;
  }

  static std::unique_ptr<Taskqueue> MakeQueue(const std::string& node, std::chrono::milliseconds poll) {
    static FixedDiscovery* discovery = new FixedDiscovery({std::to_string(shard_->port())});
    return kuv::testing::MakeTaskqueue(
        {.node_uuid = node, .module_uuid = "test", .pool_size = 32, .script_store_port = store_->port(),
         .loop_poll = poll},
        *discovery);
  }

  static inline RedisServer* shard_ = nullptr;
  static inline RedisServer* store_ = nullptr;
  static inline Taskqueue* server_ = nullptr;
  static inline Taskqueue* client_ = nullptr;
};

TEST_F(Bus, RequestAndReply) {
  PingRsp rsp;
  ASSERT_TRUE(client_->Invoke({}, "/TestRpcService/Ping", Ping("p1"), &rsp).ok());
  EXPECT_EQ(rsp.status(), 0);
  EXPECT_FALSE(rsp.i_am_alive().empty());

  PongReq pong;
  pong.set_uuid("u");
  pong.set_name("n");
  PongRsp pong_rsp;
  ASSERT_TRUE(client_->Invoke({}, "/TestRpcService/Pong", pong, &pong_rsp).ok());
  EXPECT_EQ(pong_rsp.name(), "Pong Response");
}

// A task queue that cannot start its first store's sender of owed replies
// (the system out of threads: its pools' workers, which start later when
// they cannot now, do not start either) is not made: its creation fails
// with the line a worker ends with, naming that store, so that no reply
// owed there later waits for a thread. Made again with threads to be had,
// it serves.
TEST_F(Bus, ATaskQueueWhoseReplySenderCannotStartIsNotMade) {
  FixedDiscovery discovery({std::to_string(shard_->port())});
  kuv::infra::TaskqueueOptions o;
  o.node_uuid = "no-sender-node";
  o.module_uuid = "test";
  o.script_store_port = store_->port();
  o.tries = 1;
  kuv::utils::FailThreadStartsForTest(1000);
  absl::Cleanup no_more = [] { kuv::utils::FailThreadStartsForTest(0); };
  auto failed = Taskqueue::Create(o, discovery);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().code(), absl::StatusCode::kResourceExhausted);
  EXPECT_THAT(std::string(failed.status().message()),
              ::testing::MatchesRegex("ending: cannot start a thread this worker needs \\(the system is out of threads "
                                      "or memory\\): the sender of owed replies of Redis Client "
                                      "127\\.0\\.0\\.1:[0-9]+: thread not started: Resource temporarily "
                                      "unavailable \\(test\\)"));
  std::move(no_more).Invoke();
  auto made = Taskqueue::Create(o, discovery);
  ASSERT_TRUE(made.ok()) << made.status();
  PingRsp rsp;
  EXPECT_TRUE((*made)->Invoke({}, "/TestRpcService/Ping", Ping("after"), &rsp).ok());
}

// Ping that answers with the caller's own uuid, after a pause the request
// chooses, so concurrent replies finish out of order and each caller can
// tell its reply from another's.
class EchoService : public ::TestRpcService {
 public:
  void Ping(google::protobuf::RpcController*, const PingReq* req, PingRsp* rsp,
            google::protobuf::Closure* done) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(req->count()));
    rsp->set_status(0);
    rsp->set_i_am_alive(req->uuid());
    done->Run();
  }
};

TEST_F(Bus, ManyConcurrentCallsAllAnswered) {
  kuv::rpc::RegisterService("TestRpcService", kuv::schema::GetQueues("TestRpcService"),
                            std::make_shared<EchoService>());
  absl::Cleanup restore = [] { kuv::controller::test::TestServiceInitialize(); };
  constexpr int kCalls = 64;
  std::vector<std::string> answers(kCalls);
  std::vector<absl::Status> results(kCalls);
  {
    std::vector<std::jthread> calls;
    for (int i = 0; i < kCalls; ++i) {
      calls.emplace_back([&, i] {
        PingRsp rsp;
        results[i] = client_->Invoke({}, "/TestRpcService/Ping", Ping("c" + std::to_string(i), 0, (kCalls - i) % 7),
                                     &rsp);
        answers[i] = rsp.i_am_alive();
      });
    }
  }
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_TRUE(results[i].ok()) << i << ": " << results[i];
    EXPECT_EQ(answers[i], "c" + std::to_string(i)) << "caller " << i << " got another caller's reply";
  }
}

TEST_F(Bus, OneWayCallReturnsAtOnceAndRuns) {
  const auto before = kuv::controller::test::RpcCounts()["OneWay"];
  OneWayReq req;
  req.set_uuid(1);
  req.set_notification(1);
  VoidResponse none;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(client_->Invoke({}, "/TestRpcService/OneWay", req, &none).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  for (int i = 0; i < 100 && kuv::controller::test::RpcCounts()["OneWay"] == before; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(kuv::controller::test::RpcCounts()["OneWay"], before + 1);
}

TEST_F(Bus, NoReplyMeansTheCallerTimesOut) {
  // Update gives no reply message: the caller waits its 5 s and gets the
  // nil-reply error; a method the service lacks ends the same way.
  UpdateReq req;
  req.set_uuid("u");
  req.set_object("o");
  UpdateRsp rsp;
  const absl::Status st = client_->Invoke({}, "/TestRpcService/Update", req, &rsp);
  EXPECT_EQ(st.message(), "redis: nil");
}

TEST_F(Bus, MethodTimeoutFromTheServiceOptions) {
  kuv::testing::LogCapture log;
  HangTestParameters req;
  req.set_timeout(4);  // the method allows 3 s
  HangTestResponse rsp;
  const auto start = std::chrono::steady_clock::now();
  const absl::Status st = client_->Invoke({}, "/TestRpcService/HangTestMethodTimeout", req, &rsp);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(st.message(), "redis: nil");
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 4s);
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "[CLIENT SIDE] [ERROR]: BRPOP failed. Error:redis: nil"));
}

// HangTestMethodTimeout refused by its handler.
class RefusingService : public ::TestRpcService {
 public:
  void HangTestMethodTimeout(google::protobuf::RpcController* c, const HangTestParameters*, HangTestResponse*,
                             google::protobuf::Closure* done) override {
    c->SetFailed("refused");
    done->Run();
  }
};

// A caller through a generated stub gets the failure whole: its code as the
// task queue gave it and the same text as ErrorText. A reply task carries no
// error, so whatever goes wrong on the serving side reaches the caller as
// the time-out.
TEST_F(Bus, StubCallersGetTheCodeOfTheFailure) {
  std::string err;
  std::unique_ptr<RedisServer> gone = RedisServer::Start(&err);
  ASSERT_NE(gone, nullptr) << err;
  kuv::infra::TaskqueueOptions o;
  o.node_uuid = "stranded-node";
  o.module_uuid = "test";
  o.script_store_port = store_->port();
  o.tries = 1;
  FixedDiscovery gone_discovery(gone->port());
  auto stranded = Taskqueue::Create(o, gone_discovery);
  ASSERT_TRUE(stranded.ok()) << stranded.status();
  const std::string gone_address = gone->address();
  gone->Stop();

  absl::Cleanup restore = [] {
    kuv::rpc::RegisterClient(server_);
    kuv::controller::test::TestServiceInitialize();
  };
  struct Case {
    const char* what;
    kuv::rpc::RpcClient* client;
    std::optional<int> hang;  // the request's timeout; none: the request lacks it
    std::string se_uuid;      // names the SE's own queue, which nobody serves
    bool refuse;              // the handler fails the call
    absl::StatusCode code;
    std::string text;  // the whole text, or its start when it ends in ": "
  };
  const std::vector<Case> cases = {
      {"no reply within the method's time-out", server_, 4, "", false, absl::StatusCode::kNotFound, "redis: nil"},
      {"a queue nobody serves", server_, 0, "nobody", false, absl::StatusCode::kNotFound, "redis: nil"},
      {"the handler fails", server_, 0, "", true, absl::StatusCode::kNotFound, "redis: nil"},
      {"the request lacks a required field", server_, std::nullopt, "", false,
       absl::StatusCode::kFailedPrecondition, "missing required fields: timeout"},
      {"the shard is down", stranded->get(), 0, "", false, absl::StatusCode::kUnavailable,
       "redis " + gone_address + ": "},
      {"no RPC client", nullptr, 0, "", false, absl::StatusCode::kFailedPrecondition,
       "no RPC client is registered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kuv::rpc::RegisterClient(c.client);
    if (c.refuse) {
      kuv::rpc::RegisterService("TestRpcService", kuv::schema::GetQueues("TestRpcService"),
                                std::make_shared<RefusingService>());
    } else {
      kuv::controller::test::TestServiceInitialize();
    }
    kuv::rpc::TaskqueueChannel channel;
    TestRpcService_Stub stub(&channel);
    kuv::rpc::ClientController ctl;
    if (!c.se_uuid.empty()) ctl.context().metadata["uuid"] = c.se_uuid;
    HangTestParameters req;
    if (c.hang) req.set_timeout(*c.hang);
    HangTestResponse rsp;
    stub.HangTestMethodTimeout(&ctl, &req, &rsp, nullptr);
    ASSERT_TRUE(ctl.Failed());
    EXPECT_EQ(ctl.status().code(), c.code) << ctl.status();
    if (absl::EndsWith(c.text, ": ")) {
      EXPECT_THAT(ctl.ErrorText(), ::testing::StartsWith(c.text));
    } else {
      EXPECT_EQ(ctl.ErrorText(), c.text);
    }
    EXPECT_EQ(ctl.ErrorText(), ctl.status().message());
  }
}

TEST_F(Bus, OrderedCallsFinishInTheOrderOfTheirSleeps) {
  const size_t before = kuv::controller::test::OrderedRequests().size();
  // The slow call, once begun, goes on only after the fast one has ended:
  // on a loaded machine the fast one may begin later than the slow one's
  // lead in sleep. Run one after the other, the slow one would end first,
  // once its hold runs out.
  kuv::controller::test::BeforeOrderStepForTest([before](const PingReq& req) {
    if (req.uuid() != "slow") return;
    WaitUntil(
        [&] {
          const auto done = kuv::controller::test::OrderedRequests();
          return std::any_of(done.begin() + static_cast<std::ptrdiff_t>(before), done.end(),
                             [](const PingReq& r) { return r.uuid() == "fast"; });
        },
        20s);
  });
  absl::Cleanup unhook = [] { kuv::controller::test::BeforeOrderStepForTest(nullptr); };
  kuv::controller::test::ArmOrderWait(2);
  VoidResponse none;
  ASSERT_TRUE(client_->Invoke({}, "/TestRpcService/TestOrder", Ping("slow", 30, 0), &none).ok());
  ASSERT_TRUE(client_->Invoke({}, "/TestRpcService/TestOrder", Ping("fast", 10, 0), &none).ok());
  ASSERT_TRUE(kuv::controller::test::WaitOrder(30s));
  auto got = kuv::controller::test::OrderedRequests();
  ASSERT_EQ(got.size(), before + 2);
  // Both ran on the pool; the shorter sleep ended first.
  EXPECT_EQ(got[before].uuid(), "fast");
  EXPECT_EQ(got[before + 1].uuid(), "slow");
}

// A one-way call of a method with the async mark starts as every call
// does: it is recorded begun for this run and the take that delivered it
// before its method runs (so that no other copy of it can start, nor does
// a later run put it back), and it leaves the store once it has run.
TEST_F(Bus, AnAsyncOneWayCallIsBegunBeforeItRunsAndDroppedOnceItRan) {
  auto& shard = *server_->ShardOf("test_rpc").client;
  std::mutex mu;
  std::vector<long long> held_while_running;
  std::vector<std::string> states;
  kuv::controller::test::BeforeOrderStepForTest([&](const PingReq& req) {
    if (req.uuid() != "async-begun") return;
    // The one task in flight on the queue, and its record's state.
    const long long n = kuv::testing::InFlightCount(shard, "test_rpc");
    std::string state = "-";
    auto keys = shard.Do({"KEYS", "qtaken:test_rpc*"});
    for (const auto& k : keys.ok() ? keys->elements : std::vector<kuv::infra::RedisReply>{}) {
      auto fields = shard.Do({"HGETALL", k.str});
      if (!fields.ok()) continue;
      for (size_t i = 0; i + 1 < fields->elements.size(); i += 2) {
        const std::string& f = fields->elements[i].str;
        const std::string& v = fields->elements[i + 1].str;
        // A small task's record leads its field; a large one's has a field of its own.
        if (!f.empty() && f[0] != '\0' && !v.empty()) state = v.substr(0, 1);
      }
    }
    std::lock_guard lock(mu);
    held_while_running.push_back(n);
    states.push_back(state);
  });
  absl::Cleanup unhook = [] { kuv::controller::test::BeforeOrderStepForTest(nullptr); };
  kuv::controller::test::ArmOrderWait(1);
  VoidResponse none;
  ASSERT_TRUE(client_->Invoke({}, "/TestRpcService/TestOrderAsync", Ping("async-begun"), &none).ok());
  ASSERT_TRUE(kuv::controller::test::WaitOrder(30s));
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(held_while_running, ::testing::ElementsAre(1));
    EXPECT_THAT(states, ::testing::ElementsAre("b"));
  }
  EXPECT_TRUE(WaitUntil([&] { return kuv::testing::InFlightCount(shard, "test_rpc") == 0; }, 10s));
}

TEST_F(Bus, MalformedTasksAreLoggedAndTheLoopGoesOn) {
  kuv::testing::LogCapture log;
  // A payload that is no TaskBase, and a header of an unknown type, pushed
  // the way the enqueue script stores them.
  auto& shard = *server_->ShardOf("test_rpc").client;
  ASSERT_TRUE(shard.Do({"RPUSH", "q:test_rpc", "t-bad", "{\"type\":1}", "\xFF\xFF garbage"}).ok());
  ASSERT_TRUE(shard.Do({"RPUSH", "q:test_rpc", "t-odd", "{\"type\":7}", "x"}).ok());
  ASSERT_TRUE(shard.Do({"LPUSH", "q_of_q:default-test", "q:test_rpc"}).ok());
  // The two may be taken by two threads, each dequeue taking one: either
  // line may come first.
  kuv::testing::WaitFor([&] {
    return log.Contains(google::GLOG_ERROR, "[ERROR] Failed to deserialize Task from Queue test_rpc") &&
           log.Contains(google::GLOG_ERROR, "[ERROR] Received Unknown task type 7 from Queue test_rpc");
  });
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "[ERROR] Failed to deserialize Task from Queue test_rpc"));
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "[ERROR] Received Unknown task type 7 from Queue test_rpc"));
  PingRsp rsp;
  EXPECT_TRUE(client_->Invoke({}, "/TestRpcService/Ping", Ping("after"), &rsp).ok());
}

TEST_F(Bus, LoopsRecoverAfterARedisRestart) {
  std::string err;
  ASSERT_TRUE(shard_->Restart(&err)) << err;
  LoadScripts();  // a restarted redis holds no scripts
  // The queues were created before the restart: create them again as a
  // restarted worker would.
  server_->Run();
  PingRsp rsp;
  absl::Status st;
  for (int i = 0; i < 50; ++i) {  // the loops reconnect within a second or two
    st = client_->Invoke({}, "/TestRpcService/Ping", Ping("back"), &rsp);
    if (st.ok()) break;
  }
  EXPECT_TRUE(st.ok()) << st;
}

TEST_F(Bus, KillableLoopOnOneQueue) {
  std::atomic<int> seen{0};
  server_->CreateQueue("se_queue:se-1", "se_queue:se-1-test", true).IgnoreError();
  server_->BrpopTaskOnQueue("se_queue:se-1", [&](kuv::infra::ServerSideTaskHandler h) {
    ++seen;
    h.DropTask();
  });
  EXPECT_TRUE(server_->KillBrpopTaskOnQueue("se_queue:se-1", 10s));
  EXPECT_FALSE(server_->KillBrpopTaskOnQueue("se_queue:se-1", 1s));  // no record any more
}

// The thread stacks mapped in this process now: anonymous read-write
// mappings right behind a one-page guard. A thread that ended but was never
// joined keeps its stack mapped; joined ones go, or stay in the C library's
// small cache of stacks for the next thread. Malloc arenas, which new
// threads may open, have their inaccessible part above them, not below.
long ThreadStacks() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  unsigned long prev_end = 0;
  bool prev_guard = false;
  long n = 0;
  while (std::getline(maps, line)) {
    unsigned long lo = 0, hi = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) != 3) continue;
    const bool anonymous = line.find('/') == std::string::npos && line.find('[') == std::string::npos;
    if (prev_guard && lo == prev_end && std::string_view(perms) == "rw-p" && anonymous) ++n;
    prev_guard = std::string_view(perms) == "---p" && hi - lo == 4096 && anonymous;
    prev_end = hi;
  }
  return n;
}

TEST_F(Bus, KilledLoopsAreJoined) {
  // Each loop is a thread with its own stack; a killed loop that was never
  // joined keeps its stack mapped, so binding and unbinding a queue many
  // times would grow the process by a stack each time.
  server_->CreateQueue("se_queue:se-2", "se_queue:se-2-test", true).IgnoreError();
  auto cycle = [] {
    server_->BrpopTaskOnQueue("se_queue:se-2", [](kuv::infra::ServerSideTaskHandler h) { h.DropTask(); });
    ASSERT_TRUE(server_->KillBrpopTaskOnQueue("se_queue:se-2", 10s));
  };
  cycle();  // warm up the C library's stack cache
  const long before = ThreadStacks();
  ASSERT_GT(before, 0);
  for (int i = 0; i < 30; ++i) cycle();
  // 30 leaked stacks would be 30 more; the process's other threads come and
  // go meanwhile, a few at most.
  EXPECT_LT(ThreadStacks() - before, 15);
}

long long Integer(kuv::infra::RedisClient& c, std::initializer_list<std::string_view> cmd) {
  auto r = c.Do(cmd);
  return r.ok() ? r->integer : -100;
}

// A request task as a caller's enqueue writes it.
std::unique_ptr<TaskBase> RequestTask(const std::string& uuid, const std::string& method,
                                      const std::string& request_data, const std::string& callback) {
  auto t = std::make_unique<TaskBase>();
  t->set_uuid(uuid);
  t->set_sender_node_uuid("client-node");
  t->set_type(TASK_TYPE_REQUEST);
  t->mutable_request()->set_method(0);
  t->mutable_request()->set_method_name(method);
  t->mutable_request()->set_request_data(request_data);
  t->mutable_request()->set_callback_queue(callback);
  return t;
}

// A shard that stays away: its loops try again at growing intervals and
// say so once for the shard, not once a second each; once the shard is back
// they serve again and say that too.
TEST_F(Bus, AShardThatStaysAwayIsLoggedOnceAndServedAgainWhenBack) {
  std::string err;
  std::unique_ptr<RedisServer> shard = RedisServer::Start(&err);
  ASSERT_NE(shard, nullptr) << err;
  ASSERT_TRUE(kuv::testing::LoadScripts(*store_, {shard.get()}, &err)) << err;
  FixedDiscovery discovery({std::to_string(shard->port())});
  auto tq = kuv::testing::MakeTaskqueue(
      {.node_uuid = "away-node", .module_uuid = "test", .script_store_port = store_->port(), .loop_poll = 500ms},
      discovery);
  ASSERT_NE(tq, nullptr);
  ASSERT_TRUE(tq->CreateQueue("away_q", "away-test", false).ok());
  std::atomic<int> seen{0};
  tq->BrpopTask("away", [&](kuv::infra::ServerSideTaskHandler h) {
    ++seen;
    h.DropTask();
  });
  ASSERT_TRUE(tq->CreateQueue("away2_q", "away2-test", false).ok());
  tq->BrpopTask("away2", [](kuv::infra::ServerSideTaskHandler h) { h.DropTask(); });

  kuv::testing::LogCapture log;
  const std::string failed = "BRPOP failed on Redis Client 127.0.0.1:" + std::to_string(shard->port()) + " ";
  auto failures = [&] {
    int n = 0;
    for (const auto& line : log.Lines()) n += absl::StrContains(line.text, failed) ? 1 : 0;
    return n;
  };
  // Served first: the loops then wait in their pops when the shard goes (a
  // loop that has not put back an earlier run's tasks yet waits for that,
  // and says so in its own line).
  {
    kuv::infra::ClientSideTaskHandler first(tq.get(), RequestTask("away-0", "Ping", "", "rsp"), "away_q", false, 5);
    ASSERT_TRUE(first.EnqueueTask().ok());
    ASSERT_TRUE(WaitUntil([&] { return seen > 0; }, 30s));
  }
  shard->Stop();
  ASSERT_TRUE(WaitUntil([&] { return failures() > 0; }, 20s));
  // A window of the outage: a loop retrying every second logged a line for
  // each try in it.
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(failures(), 1);

  ASSERT_TRUE(shard->Restart(&err)) << err;
  ASSERT_TRUE(kuv::testing::LoadScripts(*store_, {shard.get()}, &err)) << err;
  EXPECT_TRUE(WaitUntil([&] { return log.Contains(google::GLOG_INFO, "works again after"); }, 30s));
  // The worker's queues come back with it; a task put on them is served.
  ASSERT_TRUE(WaitUntil([&] { return log.Contains(google::GLOG_WARNING, "queues of this worker created again"); }, 30s));
  const int before = seen;
  kuv::infra::ClientSideTaskHandler h(tq.get(), RequestTask("away-1", "Ping", "", "rsp"), "away_q", false, 5);
  ASSERT_TRUE(h.EnqueueTask().ok());
  EXPECT_TRUE(WaitUntil([&] { return seen > before; }, 30s));
  EXPECT_EQ(failures(), 1);
}

// Scripts of another build on the stores (their sweep answers in another
// form): the loops' sweep says so, naming the tool that loads this build's,
// not merely that a reply was malformed.
// A worker keeps what it takes of a queue by the task's uuid: a second task
// of a uuid that waits on the queue, or that a run holds from it, is
// refused at its enqueue, and its caller told. Another queue, or the same
// uuid once its task was dropped, is queued.
TEST_F(Bus, AnEnqueueIsRefusedWhileItsUuidIsQueuedOrHeldOnItsQueue) {
  auto& shard = *server_->ShardOf("dup_q").client;
  const std::string taken_hash = std::string("qtaken:dup_q") + '\0' + "dup-node" + '\0' + "dup-run";
  absl::Cleanup clean = [&] {
    shard.Do({"DEL", "q:dup_q", "q:dup_q2", "qtakenof:dup_q", "qtakenby:dup-node", taken_hash}).IgnoreError();
  };
  const auto enqueue = [&](const std::string& queue, const std::string& payload) {
    auto task = RequestTask("dup-1", "Ping", payload, "rsp");
    const std::vector<std::string> keys = {queue, "0", "0", "dup-1", task->SerializeAsString(), "", "0"};
    auto r = kuv::infra::RunScript(shard, server_->scripts(), "enqueue_task_v2", keys);
    return r.ok() || kuv::infra::IsRedisNil(r.status()) ? std::string() : std::string(r.status().message());
  };
  const std::string refused = "REFUSED a task with this uuid is queued or held on this queue already";
  ASSERT_EQ(enqueue("dup_q", "first"), "");
  EXPECT_THAT(enqueue("dup_q", "second"), ::testing::HasSubstr(refused)) << "queued";
  EXPECT_EQ(Integer(shard, {"LLEN", "q:dup_q"}), 3);
  EXPECT_EQ(enqueue("dup_q2", "other queue"), "");

  // A run takes it: held, not queued.
  const std::vector<std::string> take = {"dup_q", "dup-node", "10", "", "slot", "dup-run", "dup-run:1"};
  auto taken = kuv::infra::RunScript(shard, server_->scripts(), "dequeue_task_v2", take);
  ASSERT_TRUE(taken.ok()) << taken.status();
  ASSERT_EQ(taken->elements.size(), 1u);
  ASSERT_EQ(Integer(shard, {"LLEN", "q:dup_q"}), 0);
  EXPECT_THAT(enqueue("dup_q", "third"), ::testing::HasSubstr(refused)) << "held";

  // A caller's enqueue of it is told so.
  {
    kuv::infra::ClientSideTaskHandler h(client_, RequestTask("dup-1", "Ping", "fourth", "rsp"), "dup_q", false, 5);
    const absl::Status st = h.EnqueueTask();
    EXPECT_THAT(std::string(st.message()), ::testing::HasSubstr(refused));
  }
  EXPECT_EQ(Integer(shard, {"LLEN", "q:dup_q"}), 0);

  // Dropped: the uuid is free again.
  const std::vector<std::string> drop = {"dup_q", "dup-1", "dup-node", "dup-run"};
  auto dropped = kuv::infra::RunScript(shard, server_->scripts(), "drop_task", drop);
  ASSERT_TRUE(dropped.ok() || kuv::infra::IsRedisNil(dropped.status())) << dropped.status();
  EXPECT_EQ(enqueue("dup_q", "fifth"), "");
  EXPECT_EQ(Integer(shard, {"LLEN", "q:dup_q"}), 3);
}

// The members of a set, sorted.
std::vector<std::string> Members(kuv::infra::RedisClient& c, const std::string& key) {
  std::vector<std::string> out;
  auto r = c.Do({"SMEMBERS", key});
  if (r.ok()) {
    for (const auto& e : r->elements) out.push_back(e.str);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The queue's index of the uuids it holds follows every script that puts
// tasks on its list or takes them off: enqueues and notifications add
// theirs, a put-back adds its tasks again (and a second task of such a uuid
// is refused), a dequeue removes what it takes, a stray element it hands
// over alone included, a drained queue leaves no index behind, and the
// queue's deletion takes it too.
TEST_F(Bus, TheIndexOfAQueuesUuidsFollowsItsListAndDrainsWithIt) {
  auto& shard = *server_->ShardOf("idx_q").client;
  const std::string index = "quuids:idx_q";
  const std::string taken_hash = std::string("qtaken:idx_q") + '\0' + "idx-node" + '\0' + "idx-run";
  absl::Cleanup clean = [&] {
    shard.Do({"DEL", "q:idx_q", index, "qtakenof:idx_q", "qtakenby:idx-node", taken_hash, "dswatch:idxpool",
              "dspending:idx_q"})
        .IgnoreError();
  };
  const auto run = [&](const std::string& script, const std::vector<std::string>& keys) {
    auto r = kuv::infra::RunScript(shard, server_->scripts(), script, keys);
    return r.ok() || kuv::infra::IsRedisNil(r.status()) ? std::string() : std::string(r.status().message());
  };
  const auto enqueue = [&](const std::string& uuid) {
    auto task = RequestTask(uuid, "Ping", uuid, "rsp");
    return run("enqueue_task_v2", {"idx_q", "0", "0", uuid, task->SerializeAsString(), "", "0"});
  };
  int seq = 0;
  // The uuids of what a dequeue of up to n handed over ("" for a stray).
  const auto dequeue = [&](int n) {
    std::vector<std::string> uuids;
    const std::vector<std::string> keys = {"idx_q", "idx-node", std::to_string(n), "",
                                           "slot", "idx-run", "idx-run:" + std::to_string(++seq)};
    auto r = kuv::infra::RunScript(shard, server_->scripts(), "dequeue_task_v2", keys);
    EXPECT_TRUE(r.ok()) << r.status();
    if (r.ok()) {
      for (const auto& t : r->elements) uuids.push_back(t.elements.size() > 2 ? t.elements[2].str : "?");
    }
    return uuids;
  };
  const std::string refused = "REFUSED a task with this uuid is queued or held on this queue already";

  for (const char* u : {"i0", "i1", "i2", "i3"}) ASSERT_EQ(enqueue(u), "");
  ASSERT_EQ(Integer(shard, {"RPUSH", "q:idx_q", "stray"}), 13);
  ASSERT_EQ(enqueue("i4"), "");
  // A notification task of a watched table.
  ASSERT_EQ(Integer(shard, {"SADD", "dswatch:idxpool", "idx_q"}), 1);
  ASSERT_EQ(run("db_notify", {"IdxPool", "", "obj-1", "create"}), "");
  std::vector<std::string> in_index = Members(shard, index);
  ASSERT_EQ(in_index.size(), 6u);
  const std::string notice_uuid = in_index.front();
  EXPECT_TRUE(notice_uuid.starts_with("dsn-")) << notice_uuid;
  EXPECT_THAT(in_index, ::testing::ElementsAre(notice_uuid, "i0", "i1", "i2", "i3", "i4"));

  EXPECT_THAT(dequeue(2), ::testing::ElementsAre("i0", "i1"));
  EXPECT_THAT(Members(shard, index), ::testing::ElementsAre(notice_uuid, "i2", "i3", "i4"));
  EXPECT_THAT(enqueue("i1"), ::testing::HasSubstr(refused)) << "held";

  // Put back unrun: queued again, and covered again.
  ASSERT_EQ(Integer(shard, {"EVALSHA", server_->scripts().at("put_back_task").sha1(), "4", "idx_q", "i0",
                            "idx-node", "idx-run"}),
            1);
  EXPECT_THAT(Members(shard, index), ::testing::ElementsAre(notice_uuid, "i0", "i2", "i3", "i4"));
  EXPECT_THAT(enqueue("i0"), ::testing::HasSubstr(refused)) << "put back";

  // The stray element is handed over alone and leaves nothing behind.
  EXPECT_THAT(dequeue(4), ::testing::ElementsAre("i0", "i2", "i3", ""));
  EXPECT_THAT(Members(shard, index), ::testing::ElementsAre(notice_uuid, "i4"));
  EXPECT_THAT(enqueue("i4"), ::testing::HasSubstr(refused)) << "queued";

  // A stale entry (a store restored from a backup) refuses nothing, and
  // the queue's drain takes it with the rest.
  ASSERT_EQ(run("drop_task", {"idx_q", "i2", "idx-node", "idx-run"}), "");
  ASSERT_EQ(Integer(shard, {"SADD", index, "ghost", "i2"}), 2);
  EXPECT_EQ(enqueue("i2"), "") << "a uuid taken off the queue and dropped";
  EXPECT_THAT(Members(shard, index), ::testing::ElementsAre(notice_uuid, "ghost", "i2", "i4"));
  EXPECT_THAT(dequeue(48), ::testing::ElementsAre("i4", notice_uuid, "i2"));
  EXPECT_EQ(Integer(shard, {"EXISTS", "q:idx_q", index}), 0) << "drained";

  // Filled and drained a batch at a time.
  for (int k = 0; k < 200; ++k) ASSERT_EQ(enqueue("f" + std::to_string(k)), "");
  EXPECT_EQ(Integer(shard, {"SCARD", index}), 200);
  int got = 0;
  while (got < 200) {
    const size_t n = dequeue(48).size();
    ASSERT_GT(n, 0u);
    got += static_cast<int>(n);
    EXPECT_EQ(Integer(shard, {"SCARD", index}), 200 - got);
  }
  EXPECT_EQ(Integer(shard, {"EXISTS", "q:idx_q", index}), 0);

  // The queue's deletion.
  ASSERT_EQ(enqueue("d1"), "");
  ASSERT_EQ(run("delete_queue", {"idx_q"}), "");
  EXPECT_EQ(Integer(shard, {"EXISTS", "q:idx_q", index}), 0);
  EXPECT_EQ(enqueue("d1"), "") << "the queue's uuids went with it";
}

// A caller that names the end of its wait on the store's clock: a try that
// reaches the store before it is queued once, whatever the number of tries,
// with its time-out counted from when the wait began, and the record that
// keeps it once lives until the end and no longer; a try that reaches the
// store after it is refused and leaves nothing.
TEST_F(Bus, AnEnqueueWithAnEndIsQueuedOnceBeforeItAndNeverAfter) {
  auto& shard = *server_->ShardOf("end_q").client;
  absl::Cleanup clean = [&] { shard.Do({"DEL", "q:end_q", "qonce:end-a", "qonce:end-b"}).IgnoreError(); };
  auto time = shard.Do({"TIME"});
  ASSERT_TRUE(time.ok() && time->elements.size() == 2);
  const int64_t now_ms = std::stoll(time->elements[0].str) * 1000 + std::stoll(time->elements[1].str) / 1000;
  const auto enqueue = [&](const std::string& uuid, int64_t from_ms, int64_t end_ms) {
    auto task = RequestTask(uuid, "Ping", "", "rsp");
    const std::vector<std::string> keys = {"end_q", "0", "0", uuid, task->SerializeAsString(), uuid, "0",
                                           std::to_string(from_ms), std::to_string(end_ms)};
    auto r = kuv::infra::RunScript(shard, server_->scripts(), "enqueue_task_v2", keys);
    return r.ok() || kuv::infra::IsRedisNil(r.status()) ? std::string() : std::string(r.status().message());
  };
  ASSERT_EQ(enqueue("end-a", now_ms - 2000, now_ms + 8000), "");
  ASSERT_EQ(enqueue("end-a", now_ms - 2000, now_ms + 8000), "") << "a try sent again";
  EXPECT_EQ(Integer(shard, {"LLEN", "q:end_q"}), 3);
  auto header = shard.Do({"LINDEX", "q:end_q", "1"});
  ASSERT_TRUE(header.ok());
  EXPECT_EQ(header->str, "{\"type\":1,\"sent_ms\":" + std::to_string(now_ms - 2000) + "}");
  const long long life = Integer(shard, {"PTTL", "qonce:end-a"});
  EXPECT_GT(life, 0);
  EXPECT_LE(life, 8001);

  EXPECT_THAT(enqueue("end-b", now_ms - 12000, now_ms - 1),
              ::testing::HasSubstr("REFUSED the request reached the store after its end: it is not queued"));
  EXPECT_EQ(Integer(shard, {"LLEN", "q:end_q"}), 3);
  EXPECT_EQ(Integer(shard, {"EXISTS", "qonce:end-b"}), 0);
}

TEST_F(Bus, TheSweepNamesScriptsOfAnotherBuild) {
  std::string err;
  std::unique_ptr<RedisServer> shard = RedisServer::Start(&err);
  ASSERT_NE(shard, nullptr) << err;
  ASSERT_TRUE(kuv::testing::LoadScripts(*store_, {shard.get()}, &err)) << err;
  // Another build's announce_waiting, which answers a single count.
  const std::string other = "return {0}\n";
  kuv::infra::RedisClient store("127.0.0.1", store_->port());
  kuv::infra::RedisClient direct("127.0.0.1", shard->port());
  ASSERT_TRUE(direct.Do({"SCRIPT", "LOAD", other}).ok());
  const std::string kept = store.Do({"GET", "script:announce_waiting"})->str;
  ASSERT_TRUE(store.Do({"SET", "script:announce_waiting", other}).ok());
  absl::Cleanup restore = [&] { (void)store.Do({"SET", "script:announce_waiting", kept}); };
  kuv::testing::LogCapture log;
  FixedDiscovery discovery({std::to_string(shard->port())});
  auto tq = kuv::testing::MakeTaskqueue(
      {.node_uuid = "other-build-node", .module_uuid = "test", .script_store_port = store_->port(), .loop_poll = 500ms},
      discovery);
  ASSERT_NE(tq, nullptr);
  ASSERT_TRUE(tq->CreateQueue("other_build_q", "other-build-test", false).ok());
  tq->BrpopTask("other-build", [](kuv::infra::ServerSideTaskHandler h) { h.DropTask(); });
  EXPECT_TRUE(WaitUntil(
      [&] {
        return log.Contains(google::GLOG_ERROR,
                            "cannot look for queues left without a notice. Error: announce_waiting answered a list of "
                            "1, not the ") &&
               log.Contains(google::GLOG_ERROR,
                            " counts of this build's script: the scripts loaded are another build's (load this "
                            "build's with platform/redis/load-scripts)");
      },
      30s));
}

TEST_F(Bus, ShardRestartedEmptyUnderLoadServesAgainOnceItsScriptsAreBack) {
  kuv::testing::LogCapture log;
  // Callers keep calling throughout; each call's outcome is kept.
  std::atomic<int> answered{0}, noscript{0};
  // Stopped by their stop tokens, also when an assertion below returns
  // early.
  std::vector<std::jthread> load;
  for (int i = 0; i < 4; ++i) {
    load.emplace_back([&, i](std::stop_token stop) {
      while (!stop.stop_requested()) {
        PingRsp rsp;
        const absl::Status st = client_->Invoke({}, "/TestRpcService/Ping", Ping("load" + std::to_string(i)), &rsp);
        if (st.ok()) ++answered;
        if (absl::StrContains(st.message(), "NOSCRIPT")) ++noscript;
      }
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return answered > 10; }, 10s));
  std::string err;
  ASSERT_TRUE(shard_->Restart(&err)) << err;
  // Without its scripts the shard refuses every call at once, and says why.
  ASSERT_TRUE(WaitUntil([&] { return noscript > 10; }, 10s));
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "EnqueueTask failed with error: NOSCRIPT"));
  // The worker noticed that the shard lost its queues.
  EXPECT_TRUE(WaitUntil([&] { return log.Contains(google::GLOG_WARNING, "lost the queues of this worker"); }, 10s));
  LoadScripts();  // the operator's step; the worker is not restarted
  const int before = answered;
  EXPECT_TRUE(WaitUntil([&] { return answered > before + 10; }, 20s));
  // Told by the loop that made them, once its marker lets the others serve.
  EXPECT_TRUE(WaitUntil([&] { return log.Contains(google::GLOG_WARNING, "queues of this worker created again"); }, 10s));
  load.clear();
}

TEST_F(Bus, NoticesStayOnePerQueueAndDequeuesTakeOneBatch) {
  // A queue whose group no loop serves yet: its notices stay where they are.
  auto& shard = *server_->ShardOf("burst_q").client;
  ASSERT_TRUE(server_->CreateQueue("burst_q", "burst-test", false).ok());
  constexpr int kTasks = 500;
  for (int i = 0; i < kTasks; ++i) {
    kuv::infra::ClientSideTaskHandler h(client_, RequestTask("b" + std::to_string(i), "Ping", "", "rsp"),
                                        "burst_q", false, 5);
    ASSERT_TRUE(h.EnqueueTask().ok());
  }
  EXPECT_EQ(Integer(shard, {"LLEN", "q_of_q:burst-test"}), 1);

  // One dequeue takes the pool's worth and announces the rest again.
  const std::vector<std::string> keys = {"burst_q", "server-node", "48", "q_of_q:burst-test"};
  ASSERT_TRUE(shard.Do({"RPOP", "q_of_q:burst-test"}).ok());
  const auto store_ms = [&] {
    auto t = shard.Do({"TIME"});
    EXPECT_TRUE(t.ok() && t->elements.size() == 2);
    return t.ok() && t->elements.size() == 2
               ? std::stoll(t->elements[0].str) * 1000 + std::stoll(t->elements[1].str) / 1000
               : 0;
  };
  const long long before = store_ms();
  auto batch = kuv::infra::RunScript(shard, server_->scripts(), "dequeue_task_v2", keys);
  const long long after = store_ms();
  ASSERT_TRUE(batch.ok()) << batch.status();
  EXPECT_EQ(batch->elements.size(), 48u);
  // Each task with the store's time at the dequeue beside it: its age is
  // measured in that one clock, from its header's "sent_ms".
  for (const auto& entry : batch->elements) {
    ASSERT_EQ(entry.elements.size(), 4u);
    EXPECT_EQ(entry.elements[3].kind, kuv::infra::RedisReply::Kind::kInteger);
    EXPECT_GE(entry.elements[3].integer, before);
    EXPECT_LE(entry.elements[3].integer, after);
    EXPECT_EQ(kuv::infra::StoreTimeOf(entry), entry.elements[3].integer);
    const auto age = kuv::infra::QueuedFor(kuv::infra::DecodeTaskHeader(entry.elements[0].str).sent_ms,
                                           kuv::infra::StoreTimeOf(entry));
    ASSERT_TRUE(age.has_value());
    EXPECT_LE(age->count(), after - before + 60000);
  }
  EXPECT_EQ(Integer(shard, {"LLEN", "q:burst_q"}), 3 * (kTasks - 48));
  EXPECT_EQ(Integer(shard, {"LLEN", "q_of_q:burst-test"}), 1);

  // A loop takes the rest batch by batch; the notice list ends empty.
  std::atomic<int> seen{0};
  server_->BrpopTask("burst", [&](kuv::infra::ServerSideTaskHandler h) {
    ++seen;
    h.DropTask();
  });
  EXPECT_TRUE(WaitUntil([&] { return seen == kTasks - 48; }, 20s)) << seen;
  EXPECT_TRUE(WaitUntil([&] { return Integer(shard, {"LLEN", "q_of_q:burst-test"}) == 0; }, 5s));
  EXPECT_EQ(Integer(shard, {"LLEN", "q:burst_q"}), 0);
  server_->DeleteQueue("burst_q");
}

// What a worker leaves that popped a queue's notice and died before its
// dequeue: the task waits, the notice mark stands, and no notice is on the
// list.
void LeaveHeldNotice(kuv::infra::RedisClient& shard, const std::string& queue, const std::string& list,
                     const TaskBase& task) {
  ASSERT_TRUE(shard.Do({"RPUSH", "q:" + queue, task.uuid(), R"({"type":1})", task.SerializeAsString()}).ok());
  ASSERT_TRUE(shard.Do({"SET", "qann:" + queue + "@" + list, "1", "EX", "30"}).ok());
}

TEST_F(Bus, ANoticeLostWithTheWorkerThatPoppedItIsSentAgain) {
  auto& shard = *server_->ShardOf("held_q").client;
  const std::string list = "q_of_q:held-test";
  ASSERT_TRUE(server_->CreateQueue("held_q", "held-test", false).ok());
  absl::Cleanup drop_queue = [] { server_->DeleteQueue("held_q"); };

  // Creating the queue again announces the waiting task whatever the mark
  // says, and a second creation adds no second notice.
  ASSERT_NO_FATAL_FAILURE(LeaveHeldNotice(shard, "held_q", list, *RequestTask("h0", "Ping", "", "rsp")));
  ASSERT_EQ(Integer(shard, {"LLEN", list}), 0);
  ASSERT_TRUE(server_->CreateQueue("held_q", "held-test", false).ok());
  EXPECT_EQ(Integer(shard, {"LLEN", list}), 1);
  ASSERT_TRUE(server_->CreateQueue("held_q", "held-test", false).ok());
  EXPECT_EQ(Integer(shard, {"LLEN", list}), 1);
  ASSERT_TRUE(shard.Do({"DEL", list, "q:held_q"}).ok());

  // A serving loop finds such a queue by itself, with no other traffic,
  // and takes each of its tasks once.
  std::mutex mu;
  std::vector<std::string> seen;
  server_->BrpopTask("held", [&](kuv::infra::ServerSideTaskHandler h) {
    std::lock_guard lock(mu);
    seen.push_back(h.GetTask()->uuid());
    h.DropTask();
  });
  const auto count = [&] {
    std::lock_guard lock(mu);
    return seen.size();
  };
  for (const std::string uuid : {"h1", "h2"}) {
    const size_t before = count();
    ASSERT_NO_FATAL_FAILURE(LeaveHeldNotice(shard, "held_q", list, *RequestTask(uuid, "Ping", "", "rsp")));
    EXPECT_TRUE(WaitUntil([&] { return count() == before + 1; }, 5s)) << uuid << " was never announced again";
  }
  EXPECT_TRUE(WaitUntil([&] { return Integer(shard, {"LLEN", list}) == 0; }, 5s));
  std::lock_guard lock(mu);
  EXPECT_THAT(seen, ::testing::ElementsAre("h1", "h2"));
}

TEST_F(Bus, TheSweepTellsAWaitingAHeldAndALostNoticeApart) {
  auto& shard = *server_->ShardOf("sweep_q").client;
  const std::string list = "q_of_q:sweep-test";
  ASSERT_TRUE(server_->CreateQueue("sweep_q", "sweep-test", false).ok());
  absl::Cleanup drop_queue = [] { server_->DeleteQueue("sweep_q"); };
  auto task = RequestTask("s1", "Ping", "", "rsp");
  const std::vector<std::string> enqueue = {"sweep_q", "0", "0", "s1", task->SerializeAsString(), "", "0"};
  auto enqueued = kuv::infra::RunScript(shard, server_->scripts(), "enqueue_task_v2", enqueue);
  ASSERT_TRUE(enqueued.ok() || kuv::infra::IsRedisNil(enqueued.status())) << enqueued.status();
  ASSERT_EQ(Integer(shard, {"LLEN", list}), 1);
  // {lost, missing} of one sweep over the queue, notices younger than
  // min_age left alone.
  const auto sweep = [&](int min_age) {
    const std::vector<std::string> keys = {std::to_string(min_age), "sweep_q"};
    auto r = kuv::infra::RunScript(shard, server_->scripts(), "announce_waiting", keys);
    EXPECT_TRUE(r.ok()) << r.status();
    return r.ok() && r->elements.size() == 2 ? std::make_pair(r->elements[0].integer, r->elements[1].integer)
                                             : std::make_pair(-1LL, -1LL);
  };
  using Counts = std::pair<long long, long long>;
  EXPECT_EQ(sweep(0), Counts(0, 0)) << "the notice waits on the list";
  EXPECT_EQ(Integer(shard, {"LLEN", list}), 1);

  // A worker takes the notice and holds it while it waits for room.
  ASSERT_TRUE(shard.Do({"RPOP", list}).ok());
  ASSERT_TRUE(shard.Do({"SET", "qheld:sweep_q@" + list, "1", "PX", "5000"}).ok());
  EXPECT_EQ(sweep(0), Counts(0, 0)) << "a live worker holds the notice";
  EXPECT_EQ(Integer(shard, {"LLEN", list}), 0);

  // Its mark ends (the worker died): the notice is sent again, once.
  ASSERT_TRUE(shard.Do({"DEL", "qheld:sweep_q@" + list}).ok());
  EXPECT_EQ(sweep(0), Counts(1, 0));
  EXPECT_EQ(sweep(0), Counts(0, 0));
  EXPECT_EQ(Integer(shard, {"LLEN", list}), 1);

  // Taken a moment ago: left to its worker until min_age has passed.
  ASSERT_TRUE(shard.Do({"RPOP", list}).ok());
  EXPECT_EQ(sweep(60000), Counts(0, 0));
  EXPECT_EQ(sweep(60000), Counts(0, 0));
  EXPECT_EQ(Integer(shard, {"LLEN", list}), 0);

  // No record of the notice at all: the list itself is looked at.
  ASSERT_TRUE(shard.Do({"DEL", "qpos:sweep_q"}).ok());
  EXPECT_EQ(sweep(0), Counts(0, 1));
  EXPECT_EQ(Integer(shard, {"LLEN", list}), 1);
  EXPECT_EQ(sweep(0), Counts(0, 0));
}

// One sweep call over many queues (more than one read of their records),
// given in another order than their notices, and a queue of two groups
// (a record of two lines): each taken notice is told apart.
TEST_F(Bus, TheSweepReadsEveryQueueOfALongCallAndOfTwoGroups) {
  constexpr int kQueues = 600;
  const std::string list = "q_of_q:long-sweep";
  auto& shard = *server_->script_store();  // one redis holds them all
  std::vector<std::string> queues;
  for (int i = 0; i < kQueues; ++i) queues.push_back("long_q" + std::to_string(i));
  const auto enqueue = [&](const std::string& q, const std::string& uuid) {
    auto task = RequestTask(uuid, "Ping", "", "rsp");
    const std::vector<std::string> keys = {q, "0", "0", uuid, task->SerializeAsString(), "", "0"};
    auto r = kuv::infra::RunScript(shard, server_->scripts(), "enqueue_task_v2", keys);
    ASSERT_TRUE(r.ok() || kuv::infra::IsRedisNil(r.status())) << r.status();
  };
  for (const std::string& q : queues) {
    const std::vector<std::string> keys = {q, "long-sweep", "0", "node"};
    auto r = kuv::infra::RunScript(shard, server_->scripts(), "create_queue_v2", keys);
    ASSERT_TRUE(r.ok() || kuv::infra::IsRedisNil(r.status())) << r.status();
    ASSERT_NO_FATAL_FAILURE(enqueue(q, "t-" + q));
  }
  // long_q0 belongs to a second group too: its record has two lines.
  const std::string other = "q_of_q:long-sweep-2";
  {
    const std::vector<std::string> keys = {"long_q0", "long-sweep-2", "0", "node"};
    auto r = kuv::infra::RunScript(shard, server_->scripts(), "create_queue_v2", keys);
    ASSERT_TRUE(r.ok() || kuv::infra::IsRedisNil(r.status())) << r.status();
  }
  absl::Cleanup drop = [&] {
    for (const std::string& q : queues) {
      shard.Do({"DEL", "q:" + q, "qpos:" + q, "qmeta:" + q, "qgroups:" + q, "inflight:" + q}).IgnoreError();
    }
    shard.Do({"DEL", list, other, "qseq:" + list, "qseq:" + other, "qpops:" + list, "qpops:" + other}).IgnoreError();
  };
  ASSERT_EQ(Integer(shard, {"LLEN", list}), kQueues);
  ASSERT_EQ(Integer(shard, {"LLEN", other}), 1);
  std::vector<std::string> keys = {"0"};
  keys.insert(keys.end(), queues.rbegin(), queues.rend());
  const auto sweep = [&] {
    auto r = kuv::infra::RunScript(shard, server_->scripts(), "announce_waiting", keys);
    EXPECT_TRUE(r.ok()) << r.status();
    return r.ok() && r->elements.size() == 2 ? std::make_pair(r->elements[0].integer, r->elements[1].integer)
                                             : std::make_pair(-1LL, -1LL);
  };
  using Counts = std::pair<long long, long long>;
  EXPECT_EQ(sweep(), Counts(0, 0)) << "every notice waits";
  // The oldest notices are taken (a worker died with them): long_q0's on
  // the second list, and long_q0's and long_q1's on the first.
  ASSERT_TRUE(shard.Do({"RPOP", other}).ok());
  EXPECT_EQ(sweep(), Counts(1, 0));
  EXPECT_EQ(Integer(shard, {"LLEN", other}), 1);
  ASSERT_TRUE(shard.Do({"RPOP", list}).ok());
  ASSERT_TRUE(shard.Do({"RPOP", list}).ok());
  EXPECT_EQ(sweep(), Counts(2, 0));
  EXPECT_EQ(sweep(), Counts(0, 0));
  EXPECT_EQ(Integer(shard, {"LLEN", list}), kQueues);
}

// The number of clients blocked in a pop on the server.
long long BlockedClients(kuv::infra::RedisClient& c) {
  auto r = c.Do({"INFO", "clients"});
  if (!r.ok()) return -1;
  const size_t at = r->str.find("blocked_clients:");
  return at == std::string::npos ? -1 : std::stoll(r->str.substr(at + 16));
}

TEST_F(Bus, ExclusiveQueueNoticeReachesItsOwnerBesideAnotherWorkerOfTheModule) {
  auto& shard = *server_->ShardOf("excl_owned").client;
  // Another worker of the same module blocks on the group first, so that it
  // is the one redis hands a shared notice to.
  auto other = MakeQueue("other-node", 1s);
  ASSERT_NE(other, nullptr);
  std::atomic<int> owner_seen{0}, other_seen{0};
  const long long idle = BlockedClients(shard);
  other->BrpopTask("excl", [&](kuv::infra::ServerSideTaskHandler h) {
    ++other_seen;
    h.DropTask();
  });
  ASSERT_TRUE(WaitUntil([&] { return BlockedClients(shard) > idle; }, 5s));
  const long long others = BlockedClients(shard);
  ASSERT_TRUE(server_->CreateQueue("excl_owned", "excl-test", true).ok());
  server_->BrpopTask("excl", [&](kuv::infra::ServerSideTaskHandler h) {
    ++owner_seen;
    h.DropTask();
  });
  ASSERT_TRUE(WaitUntil([&] { return BlockedClients(shard) > others; }, 5s));
  for (int i = 1; i <= 10; ++i) {
    kuv::infra::ClientSideTaskHandler h(client_, RequestTask("x" + std::to_string(i), "Ping", "", "rsp"),
                                        "excl_owned", false, 5);
    ASSERT_TRUE(h.EnqueueTask().ok());
    ASSERT_TRUE(WaitUntil([&] { return owner_seen == i; }, 5s)) << "task " << i << " never reached its owner";
  }
  EXPECT_EQ(other_seen, 0);
  other.reset();
  server_->DeleteQueue("excl_owned");
}

TEST_F(Bus, BadTasksAreLoggedDroppedAndNeverTakeTheNextCall) {
  auto& shard = *server_->ShardOf("test_rpc").client;
  const std::string secret = "SECRET-BYTES-7f3a";
  auto serialized = [](const TaskBase& t) { return t.SerializeAsString(); };
  const PingReq ping = Ping("cb");
  struct Case {
    std::string name;
    // Elements appended to q:test_rpc ahead of a well-formed call.
    std::vector<std::string> elements;
    std::string log;  // an error line that must appear
  };
  std::vector<std::string> many;
  for (int i = 0; i < 300; ++i) {
    for (std::string e : {"u-many-" + std::to_string(i), std::string("{\"type\":1}"), "\xFF" + secret}) {
      many.push_back(e);
    }
  }
  const std::vector<Case> cases = {
      {"payload that is no task", {"u-bad", "{\"type\":1}", "\xFF\xFF" + secret},
       "[ERROR] Failed to deserialize Task from Queue test_rpc"},
      {"request that does not parse into the method's type",
       {"u-req", "{\"type\":1}",
        serialized(*RequestTask("u-req", "Ping", "\xFF\xFF" + secret, "rsp_kuv_worker:default-x-y"))},
       "Dropping request that does not parse: queue test_rpc, method Ping"},
      {"header of an unknown type", {"u-odd", "{\"type\":7}", secret},
       "[ERROR] Received Unknown task type 7 from Queue test_rpc"},
      {"triple cut short before its payload", {"u-short", "{\"type\":1}"},
       "[ERROR] Failed to decode task from Redis Client"},
      {"lone element", {secret}, "[ERROR] Failed to decode task from Redis Client"},
      {"header that is no JSON", {"u-nojson", "{oops", secret}, "[ERROR] Failed to decode task from Redis Client"},
      {"many undecodable tasks", many, "[ERROR] Failed to deserialize Task from Queue test_rpc"},
      // Run, it would be acknowledged under its payload's uuid and leave
      // its own record in flight, put back at every start.
      {"entry whose uuid is not its payload's",
       {"u-entry\x01", "{\"type\":1}",
        serialized(*RequestTask("u-payload\n", "Ping", *kuv::infra::ProtobufSerialize(&ping), "rsp-mismatch"))},
       "[ERROR] Dropping malformed task of queue test_rpc: its entry names task u-entry\\x01, its payload task "
       "u-payload\\n"},
      {"reply aimed at a served queue",
       {"u-cb", "{\"type\":1}", serialized(*RequestTask("u-cb", "Ping", *kuv::infra::ProtobufSerialize(&ping), "test_rpc"))},
       "[ERROR] EnqueueResponse failed on Redis Client"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kuv::testing::LogCapture log;
    std::vector<std::string_view> push = {"RPUSH", "q:test_rpc"};
    for (const std::string& e : c.elements) push.push_back(e);
    ASSERT_TRUE(shard.Do(std::span<const std::string_view>(push)).ok());
    // A well-formed call queued behind them is answered.
    PingRsp rsp;
    ASSERT_TRUE(client_->Invoke({}, "/TestRpcService/Ping", Ping("next"), &rsp).ok());
    EXPECT_TRUE(WaitUntil([&] { return log.Contains(google::GLOG_ERROR, c.log); }, 5s)) << c.log;
    // Nothing stays in flight, nothing waits, and the served queue has no
    // expiry.
    EXPECT_TRUE(WaitUntil([&] { return kuv::testing::InFlightCount(shard, "test_rpc") == 0; }, 5s))
        << kuv::testing::InFlightCount(shard, "test_rpc");
    EXPECT_EQ(Integer(shard, {"LLEN", "q:test_rpc"}), 0);
    EXPECT_EQ(Integer(shard, {"TTL", "q:test_rpc"}), -2);
    for (const auto& line : log.Lines()) EXPECT_EQ(line.text.find(secret), std::string::npos) << line.text;
  }
  // The malformed entry was dropped once and never run: no reply.
  EXPECT_EQ(Integer(shard, {"LLEN", "q:rsp-mismatch"}), 0);
}

// The keys of the shard that name the callback queue: what an answer leaves
// behind.
std::vector<std::string> KeysNaming(kuv::infra::RedisClient& c, const std::string& callback) {
  std::vector<std::string> out;
  std::string cursor = "0";
  do {
    auto r = c.Do({"SCAN", cursor, "MATCH", "*" + callback + "*", "COUNT", "1000"});
    if (!r.ok() || r->elements.size() != 2) {
      ADD_FAILURE() << "SCAN failed";
      break;
    }
    cursor = r->elements[0].str;
    for (const auto& k : r->elements[1].elements) out.push_back(k.str);
  } while (cursor != "0");
  return out;
}

// An answer is pushed once while its caller waits, however often its push
// is made again (a sender whose connection broke after redis ran the push
// makes it again), on a callback queue of one call and on one that many
// calls use; once its caller has popped it, nothing of it stays in redis.
TEST_F(Bus, AnAnswerIsPushedOnceWhileItsCallerWaitsAndLeavesNothingOnceTaken) {
  auto& shard = *server_->ShardOf("test_rpc").client;
  const auto answer_to = [](const std::string& request_uuid) {
    TaskBase a;
    a.set_uuid("answer-" + request_uuid);
    a.set_sender_node_uuid("server-node");
    a.set_type(TASK_TYPE_RESPONSE);
    a.mutable_response()->set_request_uuid(request_uuid);
    a.mutable_response()->set_method(0);
    a.mutable_response()->set_method_name("Ping");
    a.mutable_response()->set_response_data("data of " + request_uuid);
    return a;
  };
  const auto handler_for = [&](const std::string& request_uuid, const std::string& callback) {
    return kuv::infra::ServerSideTaskHandler(server_, RequestTask(request_uuid, "Ping", "", callback), "test_rpc",
                                             "shard", server_->ShardOf("test_rpc").client);
  };
  const auto pop = [&](const std::string& callback) -> std::string {
    auto r = shard.Do({"RPOP", "q:" + callback});
    return r.ok() ? r->str : "<none>";
  };
  struct Case {
    std::string name;
    int calls;        // calls that share the callback queue
    int pushes;       // pushes of each answer while its caller waits
    int waiting;      // answers pushed before their callers pop
  };
  const std::vector<Case> cases = {
      {"a callback queue of its own, pushed once", 1, 1, 1},
      {"a callback queue of its own, pushed three times", 1, 3, 1},
      {"one callback queue for 300 calls, each popped before the next", 300, 2, 1},
      {"one callback queue for 300 calls, 50 waiting at once", 300, 2, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string callback = "rsp_kuv_worker:default-client-node-" + kuv::utils::Uuid4();
    for (int first = 0; first < c.calls; first += c.waiting) {
      const int last = std::min(c.calls, first + c.waiting);
      for (int push = 0; push < c.pushes; ++push) {
        for (int i = first; i < last; ++i) {
          const std::string uuid = "r" + std::to_string(i);
          ASSERT_TRUE(handler_for(uuid, callback).EnqueueResponse(answer_to(uuid)).ok());
        }
      }
      EXPECT_EQ(Integer(shard, {"LLEN", "q:" + callback}), last - first);
      EXPECT_GT(Integer(shard, {"TTL", "q:" + callback}), 0);
      // Each caller pops its one answer, in the order they were pushed.
      for (int i = first; i < last; ++i) {
        TaskBase got;
        ASSERT_TRUE(got.ParseFromString(pop(callback))) << i;
        EXPECT_EQ(got.response().request_uuid(), "r" + std::to_string(i));
      }
      EXPECT_EQ(pop(callback), "<none>");
      ASSERT_THAT(KeysNaming(shard, callback), ::testing::IsEmpty());
    }
    // A push made again after its caller popped lands in a list nobody
    // reads any more, which expires after the answer's time-out.
    ASSERT_TRUE(handler_for("late", callback).EnqueueResponse(answer_to("late")).ok());
    ASSERT_TRUE(handler_for("late", callback).EnqueueResponse(answer_to("late")).ok());
    EXPECT_EQ(pop(callback), answer_to("late").SerializeAsString());
    ASSERT_TRUE(handler_for("late", callback).EnqueueResponse(answer_to("late")).ok());
    EXPECT_EQ(Integer(shard, {"LLEN", "q:" + callback}), 1);
    const long long ttl = Integer(shard, {"TTL", "q:" + callback});
    EXPECT_GT(ttl, 0);
    EXPECT_LE(ttl, 10);
    EXPECT_THAT(KeysNaming(shard, callback), ::testing::ElementsAre("q:" + callback));
    shard.Del("q:" + callback).IgnoreError();
  }
  // A served queue is no callback queue: refused, and its tasks keep no
  // expiry.
  ASSERT_TRUE(server_->CreateQueue("served_cb", "served-test", false).ok());
  absl::Cleanup drop_queue = [&] { server_->DeleteQueue("served_cb"); };
  const absl::Status refused = handler_for("to-served", "served_cb").EnqueueResponse(answer_to("to-served"));
  EXPECT_THAT(refused.message(), ::testing::HasSubstr("callback queue is a served queue"));
  EXPECT_EQ(Integer(shard, {"EXISTS", "q:served_cb"}), 0);
}

// The answer's time-out key, as a caller's request carries it, sets how
// long an answer waits for its caller: whole seconds, 10 when it gives
// none that counts.
TEST_F(Bus, AnAnswerWaitsForItsCallerAsLongAsTheRequestSays) {
  auto& shard = *server_->ShardOf("test_rpc").client;
  const std::shared_ptr<kuv::infra::RedisClient>& client = server_->ShardOf("test_rpc").client;
  struct Case {
    std::string timeout;
    long long low, high;  // the list's time to live, in seconds
  };
  const std::vector<Case> cases = {
      {"10", 9, 10}, {"90", 89, 90}, {"0", 9, 10}, {"-3", 9, 10}, {"", 9, 10}, {"abc", 9, 10},
      {"2.7", 1, 2}, {"1e3", 999, 1000}, {"99999999999", 999999998, 999999999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("time-out \"" + c.timeout + "\"");
    const std::string callback = "rsp-timeout-" + kuv::utils::Uuid4();
    const std::vector<std::string> keys = {callback, "answer-" + c.timeout, "bytes", c.timeout};
    auto r = kuv::infra::RunScript(*client, server_->scripts(), "enqueue_response", keys);
    ASSERT_TRUE(r.ok() || kuv::infra::IsRedisNil(r.status())) << r.status();
    const long long ttl = Integer(shard, {"TTL", "q:" + callback});
    EXPECT_GE(ttl, c.low);
    EXPECT_LE(ttl, c.high);
    shard.Del("q:" + callback).IgnoreError();
  }
}

TEST_F(Bus, EachKillEndsTheLoopItNames) {
  const std::string q = "se_queue:se-3";
  ASSERT_TRUE(server_->CreateQueue(q, q + "-test", true).ok());
  auto send = [&](const std::string& uuid) {
    kuv::infra::ClientSideTaskHandler h(client_, RequestTask(uuid, "Ping", "", "rsp"), q, true, 5);
    return h.EnqueueTask().ok();
  };
  // The first bind is held in its callback while its kill times out.
  std::atomic<int> first_seen{0}, second_seen{0};
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  server_->BrpopTaskOnQueue(q, [&](kuv::infra::ServerSideTaskHandler h) {
    ++first_seen;
    h.DropTask();
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  });
  ASSERT_TRUE(send("k1"));
  ASSERT_TRUE(WaitUntil([&] { return first_seen == 1; }, 5s));
  EXPECT_FALSE(server_->KillBrpopTaskOnQueue(q, 200ms));
  // A new bind of the queue; then the first callback returns.
  server_->BrpopTaskOnQueue(q, [&](kuv::infra::ServerSideTaskHandler h) {
    ++second_seen;
    h.DropTask();
  });
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The killed loop takes nothing more: every later task reaches the second.
  for (int i = 1; i <= 10; ++i) {
    ASSERT_TRUE(send("k2-" + std::to_string(i)));
    ASSERT_TRUE(WaitUntil([&] { return first_seen + second_seen == 1 + i; }, 5s));
  }
  EXPECT_EQ(first_seen, 1);
  EXPECT_EQ(second_seen, 10);
  // The next kill names the second loop and says that it ended.
  EXPECT_TRUE(server_->KillBrpopTaskOnQueue(q, 10s));
  EXPECT_FALSE(server_->KillBrpopTaskOnQueue(q, 1s));
  server_->DeleteQueue(q);
}

TEST(Djb2a, WorkedValues) {
  EXPECT_EQ(kuv::infra::Djb2a(""), 5381u);
  EXPECT_EQ(kuv::infra::Djb2a("a"), 177604u);
  EXPECT_EQ(kuv::infra::Djb2a("\xE9"), 4294789708u);
  EXPECT_EQ(kuv::infra::Djb2a(std::string("a\0b", 3)), 177604u);  // stops at a zero byte
}

TEST(TaskText, DebugForms) {
  EXPECT_EQ(kuv::infra::TaskBaseToString(nullptr), "\nTask\n\tNIL");
  TaskBase reply;
  reply.set_uuid("r");
  reply.set_sender_node_uuid("n");
  reply.set_type(TASK_TYPE_RESPONSE);
  reply.mutable_response()->set_response_data(std::string(120, 'x'));
  EXPECT_THAT(kuv::infra::TaskBaseToString(&reply), ::testing::EndsWith("\n\tresponse_data: 120 bytes"));
}

}  // namespace
