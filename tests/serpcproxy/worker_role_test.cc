// kuv-worker in the se_rpc_proxy role on a seeded stack of real redis
// servers: a stand-in SE with a token of the stack's signing key serves a
// controller call through the process, and the debug port answers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <thread>

#include "infra/envelope.h"
#include "infra/se_token.h"
#include "infra/taskqueue.h"
#include "rpc/kuvrpc.h"
#include "test.pb.h"
#include "tests/support/process.h"
#include "tests/support/se_standin.h"
#include "tests/support/servers.h"
#include "tests/support/wait.h"
#include "tests/support/worker_process.h"

namespace {

using kuv::testing::ReadText;
using kuv::testing::WaitForText;

namespace fs = std::filesystem;
using kuv::testing::RedisServer;
using namespace std::chrono_literals;

class ProxyRole : public kuv::testing::WorkerStackTest {
 protected:
  void StartWorker(const fs::path& log) {
    ASSERT_GT(WorkerStackTest::StartWorker("proxy-1", "se_rpc_proxy", log,
                                           {"KUV_PORT_SE_PROXY=" + std::to_string(port_),
                                            "KUV_PORT_SE_PROXY_DEBUG=" + std::to_string(debug_port_)}),
              0);
  }

  int port_ = kuv::testing::FreeLoopbackPort();
  int debug_port_ = kuv::testing::FreeLoopbackPort();
};

TEST_F(ProxyRole, RelaysAControllerCallToAStandInSe) {
  const fs::path log = root_ / "proxy.log";
  StartWorker(log);
  ASSERT_TRUE(WaitForText(log, "Entering Main Event Loop...", 30s)) << ReadText(log);
  const std::string out = ReadText(log);
  EXPECT_THAT(out, ::testing::HasSubstr("Starting worker as a SE RPC Proxy worker"));
  EXPECT_THAT(out, ::testing::HasSubstr(
                       "[ServiceInitialize] SE Proxy service entered. Listening for GRPC requests over TCP on: localhost:" +
                       std::to_string(port_)));
  EXPECT_THAT(out, ::testing::HasSubstr("Listening for debug GRPC requests over TCP on: localhost:" +
                                        std::to_string(debug_port_)));

  auto priv = kuv::infra::ParseRsaPrivateKeyPem(ReadText(root_ / "var/lib/kuv/ca/grpcauth/grpc_auth_priv.pem"));
  ASSERT_TRUE(priv.ok()) << priv.status();
  const std::string token = *kuv::infra::SignSeToken(**priv, "se-w", std::time(nullptr) + 3600);
  kuv::testing::SeStandin se("127.0.0.1:" + std::to_string(port_), "se-w", token);
  auto stream = se.Open("test_rpc:se-w");
  ASSERT_TRUE(WaitForText(log, "[Connect] [seUuid: se-w] [queue: test_rpc:se-w] Entering bi-directional stream loop", 20s))
      << ReadText(log);

  auto caller = Caller();
  ASSERT_NE(caller, nullptr);

  auto call = std::async(std::launch::async, [&] {
    kuv::rpc::CallContext ctx;
    ctx.metadata["uuid"] = "se-w";
    PingReq req;
    req.set_uuid("w");
    req.set_size_in_bytes(0);
    req.set_count(0);
    PingRsp rsp;
    absl::Status s = caller->Invoke(ctx, "/TestRpcService/Ping", req, &rsp);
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
