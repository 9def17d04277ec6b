// kuv-worker processes on a seeded stack of real redis servers: start-up in
// a role, serving over the bus, and a worker killed between pop and reply.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "infra/taskqueue.h"
#include "test.pb.h"
#include "tests/support/servers.h"
#include "tests/support/shell.h"
#include "tests/support/wait.h"
#include "tests/support/worker_stack.h"

extern char** environ;

namespace {

using kuv::testing::Sh;

namespace fs = std::filesystem;
using kuv::testing::RedisServer;
using namespace std::chrono_literals;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A seeded stack: cluster state, one task-queue shard, the script store and
// the datastore's stores.
class Stack : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    stack_ = kuv::testing::WorkerStack::Start(
        ::testing::UnitTest::GetInstance()->current_test_info()->name(), &err);
    ASSERT_NE(stack_, nullptr) << err;
    state_ = &stack_->state();
    shard_ = &stack_->shard();
    store_ = &stack_->store();
    root_ = stack_->root();
  }
  void TearDown() override {
    for (pid_t p : workers_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
  }

  std::vector<std::string> Env() const { return stack_->Env(); }

  // Starts kuv-worker in `type`; its log (stderr) goes to log.
  pid_t StartWorker(const std::string& uuid, const std::string& type, const fs::path& log) {
    std::vector<std::string> args = {KUV_WORKER_BIN, "--logtostderr", "--worker_uuid=" + uuid,
                                     "--worker_type=" + type};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = Env();
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 2, 1);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, KUV_WORKER_BIN, &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    workers_.push_back(pid);
    return pid;
  }

  // Waits until the log holds text (or the limit passes).
  bool WaitForLog(const fs::path& log, const std::string& text, std::chrono::seconds limit) {
    return kuv::testing::WaitFor([&] { return ReadFile(log).find(text) != std::string::npos; }, limit);
  }

  std::unique_ptr<kuv::infra::Taskqueue> Caller() {
    class Fixed : public kuv::infra::TaskqueueDiscovery {
     public:
      explicit Fixed(int port) : port_(port) {}
      kuv::infra::ServiceNodes GetServiceNodes(std::string_view) override {
        return {{"node-1"}, {"127.0.0.1"}, {std::to_string(port_)}};
      }
      std::string GetIpOfServiceMaster(std::string_view) override { return "127.0.0.1"; }
      int port_;
    };
    static Fixed* discovery = nullptr;
    delete discovery;
    discovery = new Fixed(shard_->port());
    kuv::infra::TaskqueueOptions o;
    o.node_uuid = "caller";
    o.module_uuid = "client";
    o.script_store_port = store_->port();
    o.tries = 1;
    auto tq = kuv::infra::Taskqueue::Create(o, *discovery);
    EXPECT_TRUE(tq.ok()) << tq.status();
    return tq.ok() ? std::move(*tq) : nullptr;
  }

  // The worker's stores, the datastore's included.
  std::unique_ptr<kuv::testing::WorkerStack> stack_;
  RedisServer *state_ = nullptr, *shard_ = nullptr, *store_ = nullptr;
  fs::path root_;
  std::vector<pid_t> workers_;
};

TEST_F(Stack, UnknownWorkerTypeEndsTheProcessAfterTheSharedObjects) {
  const fs::path log = root_ / "w.log";
  const pid_t pid = StartWorker("w-1", "SE_RPC_PROXY", log);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  workers_.clear();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);
  const std::string out = ReadFile(log);
  EXPECT_THAT(out, ::testing::HasSubstr("Starting controller process worker uuid:w-1"));
  EXPECT_THAT(out, ::testing::HasSubstr("Controller process needs a valid worker type"));
}

TEST_F(Stack, TestWorkerServesAndAKilledWorkerLeavesTheCallerToItsTimeout) {
  const fs::path log = root_ / "test.log";
  const pid_t worker = StartWorker("test-1", "test", log);
  ASSERT_TRUE(WaitForLog(log, "Entering Main Event Loop...", 20s)) << ReadFile(log);
  EXPECT_THAT(ReadFile(log), ::testing::HasSubstr("Starting worker as a Test worker"));
  // A peer that closes its connection must not end the worker through SIGPIPE.
  const std::string status = ReadFile("/proc/" + std::to_string(worker) + "/status");
  const size_t ignored = status.find("SigIgn:");
  ASSERT_NE(ignored, std::string::npos) << status;
  EXPECT_NE(std::stoull(status.substr(ignored + 7), nullptr, 16) & (uint64_t{1} << (SIGPIPE - 1)), 0u);

  auto caller = Caller();
  ASSERT_NE(caller, nullptr);
  PingReq ping;
  ping.set_uuid("u");
  ping.set_size_in_bytes(1);
  ping.set_count(1);
  PingRsp rsp;
  ASSERT_TRUE(caller->Invoke({}, "/TestRpcService/Ping", ping, &rsp).ok());
  EXPECT_EQ(rsp.status(), 0);

  // The worker takes a 3 s call, then dies while the method runs, before it
  // replies: the caller gets no reply and runs into its 5 s time-out. The
  // kill waits for the method's own log line, so the task was taken and is
  // in hand when the worker dies.
  HangTestParameters hang;
  hang.set_timeout(3);
  auto pending = std::async(std::launch::async, [&] {
    HangTestResponse r;
    return caller->Invoke({}, "/TestRpcService/HangTestServiceTimeout", hang, &r);
  });
  ASSERT_TRUE(WaitForLog(log, "TestRpcService::HangTestServiceTimeout Called...", 5s)) << ReadFile(log);
  ::kill(worker, SIGKILL);
  const absl::Status st = pending.get();
  EXPECT_EQ(st.message(), "redis: nil");
}

}  // namespace
