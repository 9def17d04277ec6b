// The role's endpoints: the guarded service, the set-up service and the
// debug service's queue.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <future>
#include <stop_token>

#include "infra/se_token.h"
#include "infra/se_token_guard.h"
#include "rpc/kuvrpc.h"
#include "se_datastore_rpc.grpc.pb.h"
#include "tests/sedatastore/db/sds_fixture.h"
#include "tests/support/fake_se.h"
#include "tests/support/log_capture.h"

namespace kuv::controller::sedatastore {
namespace {

std::string Mint(const testing::RsaKeyPair& key, const std::string& se_uuid) {
  auto sign = infra::ParseRsaPrivateKeyPem(key.PrivatePem());
  return *infra::SignSeToken(**sign, se_uuid, std::time(nullptr) + 3600);
}

class SeDatastoreEndpoints : public SdsTest {
 protected:
  void SetUp() override {
    SdsTest::SetUp();
    if (HasFatalFailure()) return;
    auto pub = infra::ParseRsaPublicKeyPem(key_.PublicPem());
    ASSERT_TRUE(pub.ok());
    guard_ = std::make_unique<infra::SeTokenGuard>(std::move(*pub));
    port_ = testing::FreeLoopbackPort();
    setup_port_ = testing::FreeLoopbackPort();
    setenv("KUV_PORT_SE_DATASTORE", std::to_string(port_).c_str(), 1);
    setenv("KUV_PORT_SE_DATASTORE_SETUP", std::to_string(setup_port_).c_str(), 1);
  }
  void TearDown() override {
    unsetenv("KUV_PORT_SE_DATASTORE");
    unsetenv("KUV_PORT_SE_DATASTORE_SETUP");
    // The debug service's registration holds the store; let it go.
    rpc::ResetRegistryForTest();
    SdsTest::TearDown();
  }

  testing::RsaKeyPair key_;
  std::unique_ptr<infra::SeTokenGuard> guard_;
  int port_ = 0, setup_port_ = 0;
};

TEST_F(SeDatastoreEndpoints, GuardFirstThenSetupState) {
  SeDatastoreServers servers = ServiceInitialize(*guard_, Options());
  EXPECT_EQ(servers.guarded.port, port_);
  EXPECT_EQ(servers.setup.port, setup_port_);
  ASSERT_TRUE(rpc::LoadQueue("se_datastore_debug").has_value());
  EXPECT_EQ(rpc::LoadQueue("se_datastore_debug")->svc_name, "SeDatastoreDebugService");

  auto stub = SeDatastoreRpc::NewStub(
      grpc::CreateChannel("localhost:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
  auto call_sync = [&](const std::string& token) {
    grpc::ClientContext ctx;
    if (!token.empty()) ctx.AddMetadata("grpctoken", token);
    SeDatastoreSyncReq req;
    req.set_uuid("se-1");
    SeDatastoreSyncRsp rsp;
    return stub->Sync(&ctx, req, &rsp);
  };
  // Without a token: refused before anything else, set up or not.
  grpc::Status refused = call_sync("");
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(refused.error_message(), "failed to authenticate");
  // A token signed by another key is refused the same way.
  testing::RsaKeyPair other;
  auto wrong = Mint(other, "se-1");
  EXPECT_EQ(call_sync(wrong).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  // A valid token before Setup: still setting up.
  auto token = Mint(key_, "se-1");
  grpc::Status early = call_sync(token);
  EXPECT_EQ(early.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(early.error_message(), "still setting up se datastore");

  // Setup needs no token; a second call is refused.
  ASSERT_TRUE(testing::ControllerStandin::CallSetup(setup_port_).ok());
  grpc::Status again = testing::ControllerStandin::CallSetup(setup_port_);
  EXPECT_EQ(again.error_code(), grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(again.error_message(), "already setup");
  EXPECT_EQ(call_sync("").error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_NE(call_sync(token).error_code(), grpc::StatusCode::UNAVAILABLE);
}

// A plain socket listening on 127.0.0.1:port, as another process holds
// it (the caller closes it), or -1.
int HoldPort(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A port another process holds (the guarded one, or the set-up one) is
// said once and waited for; both servers start once it is given back. A
// Setup that comes before Open waits for it, and is taken then.
TEST_F(SeDatastoreEndpoints, ATakenPortIsWaitedForAndSetupWaitsForOpen) {
  for (const int* held : {&port_, &setup_port_}) {
    SCOPED_TRACE(*held);
    testing::LogCapture log;
    const int fd = HoldPort(*held);
    ASSERT_GE(fd, 0);
    infra::ListenWait wait;
    wait.retry = std::chrono::milliseconds(50);
    auto listening = std::async(std::launch::async, [&] { return ServiceListen(*guard_, Options(), wait); });
    const std::string line = "failed to listen: cannot listen on localhost:" + std::to_string(*held);
    EXPECT_TRUE(testing::WaitFor([&] { return log.Contains(google::GLOG_ERROR, line); })) << line;
    EXPECT_EQ(listening.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    ::close(fd);
    SeDatastoreServers servers = listening.get();
    EXPECT_EQ(servers.guarded.port, port_);
    EXPECT_EQ(servers.setup.port, setup_port_);
    int said = 0;
    for (const auto& l : log.Lines()) said += l.text.find("failed to listen: ") != std::string::npos;
    EXPECT_EQ(said, 1);

    auto setup = std::async(std::launch::async, [this] { return testing::ControllerStandin::CallSetup(setup_port_); });
    EXPECT_EQ(setup.wait_for(std::chrono::seconds(1)), std::future_status::timeout);
    EXPECT_FALSE(servers.store->CheckSetup().ok());
    servers.Open();
    EXPECT_TRUE(setup.get().ok());
    rpc::ResetRegistryForTest();
  }
}

// A wait that the process's stop ends leaves the role without the server
// it waited for, and registers nothing on the task queue.
TEST_F(SeDatastoreEndpoints, AWaitForATakenPortEndsWithTheStop) {
  testing::LogCapture log;
  const int fd = HoldPort(port_);
  ASSERT_GE(fd, 0);
  std::stop_source stop;
  infra::ListenWait wait;
  wait.retry = std::chrono::milliseconds(50);
  wait.stop = stop.get_token();
  auto listening = std::async(std::launch::async, [&] { return ServiceListen(*guard_, Options(), wait); });
  ASSERT_TRUE(testing::WaitFor([&] { return log.Contains(google::GLOG_ERROR, "failed to listen: "); }));
  stop.request_stop();
  SeDatastoreServers servers = listening.get();
  EXPECT_EQ(servers.guarded.server, nullptr);
  EXPECT_FALSE(rpc::LoadQueue("se_datastore_debug").has_value());
  ::close(fd);
}

}  // namespace
}  // namespace kuv::controller::sedatastore
