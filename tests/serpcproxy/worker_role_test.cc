// kuv-worker in the se_rpc_proxy role on a seeded stack of real redis
// servers: a stand-in SE with a token of the stack's signing key serves a
// controller call through the process, and the debug port answers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "infra/envelope.h"
#include "infra/se_token.h"
#include "infra/taskqueue.h"
#include "rpc/kuvrpc.h"
#include "test.pb.h"
#include "tests/support/se_standin.h"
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

class ProxyRole : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    stack_ = kuv::testing::WorkerStack::Start("proxy-role", &err);
    ASSERT_NE(stack_, nullptr) << err;
    state_ = &stack_->state();
    shard_ = &stack_->shard();
    store_ = &stack_->store();
    root_ = stack_->root();
  }
  void TearDown() override {
    if (worker_ > 0) {
      ::kill(worker_, SIGKILL);
      ::waitpid(worker_, nullptr, 0);
    }
  }

  void StartWorker(const fs::path& log) {
    std::vector<std::string> args = {KUV_WORKER_BIN, "--logtostderr", "--worker_uuid=proxy-1",
                                     "--worker_type=se_rpc_proxy"};
    std::vector<std::string> env = stack_->Env();
    env.push_back("KUV_PORT_SE_PROXY=" + std::to_string(port_));
    env.push_back("KUV_PORT_SE_PROXY_DEBUG=" + std::to_string(debug_port_));
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 2, 1);
    ASSERT_EQ(posix_spawn(&worker_, KUV_WORKER_BIN, &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }

  bool WaitForLog(const fs::path& log, const std::string& text, std::chrono::seconds limit) {
    return kuv::testing::WaitFor([&] { return ReadFile(log).find(text) != std::string::npos; }, limit);
  }

  // The worker's stores, the datastore's included.
  std::unique_ptr<kuv::testing::WorkerStack> stack_;
  RedisServer *state_ = nullptr, *shard_ = nullptr, *store_ = nullptr;
  fs::path root_;
  pid_t worker_ = -1;
  int port_ = kuv::testing::FreeLoopbackPort();
  int debug_port_ = kuv::testing::FreeLoopbackPort();
};

TEST_F(ProxyRole, RelaysAControllerCallToAStandInSe) {
  const fs::path log = root_ / "proxy.log";
  StartWorker(log);
  ASSERT_TRUE(WaitForLog(log, "Entering Main Event Loop...", 30s)) << ReadFile(log);
  const std::string out = ReadFile(log);
  EXPECT_THAT(out, ::testing::HasSubstr("Starting worker as a SE RPC Proxy worker"));
  EXPECT_THAT(out, ::testing::HasSubstr(
                       "[ServiceInitialize] SE Proxy service entered. Listening for GRPC requests over TCP on: localhost:" +
                       std::to_string(port_)));
  EXPECT_THAT(out, ::testing::HasSubstr("Listening for debug GRPC requests over TCP on: localhost:" +
                                        std::to_string(debug_port_)));

  auto priv = kuv::infra::ParseRsaPrivateKeyPem(ReadFile(root_ / "var/lib/kuv/ca/grpcauth/grpc_auth_priv.pem"));
  ASSERT_TRUE(priv.ok()) << priv.status();
  const std::string token = *kuv::infra::SignSeToken(**priv, "se-w", std::time(nullptr) + 3600);
  kuv::testing::SeStandin se("127.0.0.1:" + std::to_string(port_), "se-w", token);
  auto stream = se.Open("test_rpc:se-w");
  ASSERT_TRUE(WaitForLog(log, "[Connect] [seUuid: se-w] [queue: test_rpc:se-w] Entering bi-directional stream loop", 20s))
      << ReadFile(log);

  class Fixed : public kuv::infra::TaskqueueDiscovery {
   public:
    explicit Fixed(int port) : port_(port) {}
    kuv::infra::ServiceNodes GetServiceNodes(std::string_view) override {
      return {{"node-1"}, {"127.0.0.1"}, {std::to_string(port_)}};
    }
    std::string GetIpOfServiceMaster(std::string_view) override { return "127.0.0.1"; }
    int port_;
  } discovery(shard_->port());
  kuv::infra::TaskqueueOptions o;
  o.node_uuid = "caller";
  o.module_uuid = "client";
  o.script_store_port = store_->port();
  o.tries = 1;
  auto caller = kuv::infra::Taskqueue::Create(o, discovery);
  ASSERT_TRUE(caller.ok()) << caller.status();

  auto call = std::async(std::launch::async, [&] {
    kuv::rpc::CallContext ctx;
    ctx.metadata["uuid"] = "se-w";
    PingReq req;
    req.set_uuid("w");
    req.set_size_in_bytes(0);
    req.set_count(0);
    PingRsp rsp;
    absl::Status s = (*caller)->Invoke(ctx, "/TestRpcService/Ping", req, &rsp);
    return s.ok() ? rsp.i_am_alive() : std::string(s.message());
  });
  auto task = stream->Next(10s);
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(task->message_id(), 1);
  PingRsp rsp;
  rsp.set_status(0);
  rsp.set_i_am_alive("through-the-role");
  ASSERT_TRUE(stream->Send(se.Answer(*task, *kuv::infra::ProtobufSerialize(&rsp))));
  EXPECT_EQ(call.get(), "through-the-role");

  auto stub = SeProxyDebugService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(debug_port_), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  SeProxyInfoResponse stats;
  ASSERT_TRUE(stub->GetStreamStats(&ctx, SeProxyInfoRequest(), &stats).ok());
  ASSERT_EQ(stats.streams_size(), 1);
  EXPECT_EQ(stats.streams(0).queue_name(), "test_rpc:se-w");
  EXPECT_TRUE(stats.streams(0).is_connected());
  stream->Close();
}

}  // namespace
