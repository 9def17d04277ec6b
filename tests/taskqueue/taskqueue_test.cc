// The task-queue RPC bus against real redis servers loaded with the
// project's own queue scripts: a serving task queue (the test role's
// service) and a calling one in this process, and real worker processes.

#include "infra/taskqueue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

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
#include "tests/support/shell.h"

namespace {

using kuv::testing::FixedDiscovery;
using kuv::testing::Sh;

using kuv::infra::Taskqueue;
using kuv::testing::RedisServer;
using namespace std::chrono_literals;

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
    std::string err;
    shard_ = RedisServer::Start(&err).release();
    ASSERT_NE(shard_, nullptr) << err;
    store_ = RedisServer::Start(&err).release();
    ASSERT_NE(store_, nullptr) << err;
    LoadScripts();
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
    ASSERT_EQ(Sh(std::string(KUV_SOURCE_DIR) + "/platform/redis/load-scripts --quiet --store " +
                 store_->address() + " --instance " + shard_->address()),
              0);
  }

  static std::unique_ptr<Taskqueue> MakeQueue(const std::string& node, std::chrono::milliseconds poll) {
    kuv::infra::TaskqueueOptions o;
    o.node_uuid = node;
    o.module_uuid = "test";
    o.pool_size = 32;
    o.script_store_port = store_->port();
    o.tries = 1;
    o.loop_poll = poll;
    static FixedDiscovery* discovery = new FixedDiscovery({std::to_string(shard_->port())});
    auto tq = Taskqueue::Create(o, *discovery);
    EXPECT_TRUE(tq.ok()) << tq.status();
    return tq.ok() ? std::move(*tq) : nullptr;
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

TEST_F(Bus, OrderedCallsFinishInTheOrderOfTheirSleeps) {
  const size_t before = kuv::controller::test::OrderedRequests().size();
  kuv::controller::test::ArmOrderWait(2);
  VoidResponse none;
  ASSERT_TRUE(client_->Invoke({}, "/TestRpcService/TestOrder", Ping("slow", 30, 0), &none).ok());
  ASSERT_TRUE(client_->Invoke({}, "/TestRpcService/TestOrder", Ping("fast", 10, 0), &none).ok());
  ASSERT_TRUE(kuv::controller::test::WaitOrder(5s));
  auto got = kuv::controller::test::OrderedRequests();
  ASSERT_EQ(got.size(), before + 2);
  // Both ran on the pool; the shorter sleep ended first.
  EXPECT_EQ(got[before].uuid(), "fast");
  EXPECT_EQ(got[before + 1].uuid(), "slow");
}

TEST_F(Bus, MalformedTasksAreLoggedAndTheLoopGoesOn) {
  kuv::testing::LogCapture log;
  // A payload that is no TaskBase, and a header of an unknown type, pushed
  // the way the enqueue script stores them.
  auto& shard = *server_->ShardOf("test_rpc").client;
  ASSERT_TRUE(shard.Do({"RPUSH", "q:test_rpc", "t-bad", "{\"type\":1}", "\xFF\xFF garbage"}).ok());
  ASSERT_TRUE(shard.Do({"RPUSH", "q:test_rpc", "t-odd", "{\"type\":7}", "x"}).ok());
  ASSERT_TRUE(shard.Do({"LPUSH", "q_of_q:default-test", "q:test_rpc"}).ok());
  for (int i = 0; i < 100 && !log.Contains(google::GLOG_ERROR, "[ERROR] Received Unknown task type 7"); ++i) {
    std::this_thread::sleep_for(20ms);
  }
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

// The process's virtual size in KiB.
long VmSizeKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
  }
  return -1;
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
  cycle();  // warm up the allocator's stack cache
  const long before = VmSizeKib();
  for (int i = 0; i < 30; ++i) cycle();
  EXPECT_LT(VmSizeKib() - before, 64 * 1024);  // 30 leaked stacks would be 240 MiB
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
