// One process per port: a gRPC server of the worker never starts beside
// another one already serving its address, in-process or as a second
// kuv-worker.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "infra/local_grpc_server.h"
#include "se_grpc_auth_rpc.grpc.pb.h"
#include "tests/support/frozen.h"
#include "tests/support/process.h"
#include "tests/support/servers.h"
#include "tests/support/successor.h"
#include "tests/support/wait.h"
#include "tests/support/worker_process.h"

namespace {

namespace fs = std::filesystem;
using kuv::testing::ReadText;
using kuv::testing::WaitForText;
using namespace std::chrono_literals;

// Any service: the listener is what is tried here.
using AnyService = SeGrpcAuthService::Service;

TEST(OnePort, ASecondServerOnAServedPortFailsToListen) {
  int port = 0;
  {
    auto first = kuv::infra::StartLocalGrpcServer(std::make_unique<AnyService>(), 0);
    ASSERT_TRUE(first.ok()) << first.status();
    port = first->port;
    auto second = kuv::infra::StartLocalGrpcServer(std::make_unique<AnyService>(), port);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.status().message(), "cannot listen on localhost:" + std::to_string(port));
  }
  // Once the first has gone, the port can be served again.
  EXPECT_TRUE(kuv::infra::StartLocalGrpcServer(std::make_unique<AnyService>(), port).ok());
}

// `ip`:`port` of the family into *addr; its length.
socklen_t SocketAddress(int family, const char* ip, int port, sockaddr_storage* addr) {
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(addr);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip, &in->sin_addr);
    return sizeof *in;
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(addr);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET6, ip, &in6->sin6_addr);
  return sizeof *in6;
}

// A plain socket listening on `ip`:`port` (the caller closes it), or -1.
int ListenOn(int family, const char* ip, int port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage addr{};
  const socklen_t len = SocketAddress(family, ip, port, &addr);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether a TCP connection to `ip`:`port` is accepted.
bool Connects(int family, const char* ip, int port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage addr{};
  const socklen_t len = SocketAddress(family, ip, port, &addr);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0;
  ::close(fd);
  return ok;
}

// Another process on one of the loopback addresses of a port: the server
// does not start on the other alone, where the callers that resolve
// "localhost" to the held address would reach that process.
TEST(OnePort, APortHeldOnEitherLoopbackAddressFailsToListen) {
  struct Held {
    int family;
    const char* ip;
  };
  std::vector<Held> cases = {{AF_INET, "127.0.0.1"}};
  const int probe = ListenOn(AF_INET6, "::1", 0);
  if (probe >= 0) {
    ::close(probe);
    cases.push_back({AF_INET6, "::1"});
  }
  for (const Held& held : cases) {
    SCOPED_TRACE(held.ip);
    const int port = kuv::testing::FreeLoopbackPort();
    const int fd = ListenOn(held.family, held.ip, port);
    ASSERT_GE(fd, 0);
    auto server = kuv::infra::StartLocalGrpcServer(std::make_unique<AnyService>(), port);
    EXPECT_FALSE(server.ok());
    if (!server.ok()) {
      EXPECT_EQ(server.status().message(), "cannot listen on localhost:" + std::to_string(port));
    }
    ::close(fd);
    // With the address given back the server starts, on both addresses.
    auto again = kuv::infra::StartLocalGrpcServer(std::make_unique<AnyService>(), port);
    ASSERT_TRUE(again.ok()) << again.status();
    for (const Held& each : cases) EXPECT_TRUE(Connects(each.family, each.ip, port)) << each.ip;
  }
}

class OnePortRoles : public kuv::testing::WorkerStackTest {
 protected:
  // Whether the process ended within `limit`; its exit code in *code.
  static bool EndsWithin(pid_t pid, std::chrono::milliseconds limit, int* code) {
    int status = 0;
    const bool ended = kuv::testing::WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (ended) *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ended;
  }
  bool Alive(pid_t pid) const { return ::waitpid(pid, nullptr, WNOHANG) == 0; }
};

TEST_F(OnePortRoles, ASecondSeRpcProxyOnTheSamePortDoesNotServe) {
  const std::vector<std::string> ports = {
      "KUV_PORT_SE_PROXY=" + std::to_string(kuv::testing::FreeLoopbackPort()),
      "KUV_PORT_SE_PROXY_DEBUG=" + std::to_string(kuv::testing::FreeLoopbackPort())};
  const fs::path log1 = root_ / "proxy-1.log", log2 = root_ / "proxy-2.log";
  const pid_t first = StartWorker("proxy-1", "se_rpc_proxy", log1, ports);
  ASSERT_TRUE(WaitForText(log1, "Entering Main Event Loop...", 30s)) << ReadText(log1);
  const pid_t second = StartWorker("proxy-2", "se_rpc_proxy", log2, ports);
  ASSERT_GT(second, 0);
  // The role's start-up logs the failure and goes on without its listeners.
  EXPECT_TRUE(WaitForText(log2, "[ServiceInitialize] ERROR: Failed to listen: cannot listen on localhost:", 30s))
      << ReadText(log2);
  EXPECT_TRUE(WaitForText(log2, "[ServiceInitialize] ERROR: Failed to listen on debugProxy: ", 5s)) << ReadText(log2);
  EXPECT_THAT(ReadText(log2), ::testing::Not(::testing::HasSubstr("Listening for debug GRPC requests")));
  // One line for one taken port: the library's own is left out.
  EXPECT_THAT(ReadText(log2), ::testing::Not(::testing::HasSubstr("No address added")));
  EXPECT_TRUE(Alive(first));
  EXPECT_TRUE(Alive(second));
  EXPECT_THAT(ReadText(log2), ::testing::Not(::testing::HasSubstr("Entering Main Event Loop...")));
  // Once the address is free the second binds it, and only then says it is
  // ready.
  ASSERT_EQ(::kill(first, SIGTERM), 0);
  int code = -1;
  EXPECT_TRUE(EndsWithin(first, 60s, &code)) << ReadText(log1);
  std::erase(workers_, first);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(WaitForText(log2, "Entering Main Event Loop...", 60s)) << ReadText(log2);
  const std::string out = ReadText(log2);
  EXPECT_THAT(out, ::testing::HasSubstr("Listening for debug GRPC requests"));
  EXPECT_LT(out.find("serving SeProxyService on localhost:"), out.find("Entering Main Event Loop..."));
  size_t said = 0;
  for (size_t at = out.find("Failed to listen: "); at != std::string::npos;
       at = out.find("Failed to listen: ", at + 1)) {
    ++said;
  }
  EXPECT_EQ(said, 1u) << out;
}

// A run of a role that ends when its port is taken, frozen past its lease
// while a successor of its uuid starts on the same host and port: the
// successor ends before it takes the lease, so the first, resumed, takes
// its lapsed lease again and goes on, rather than finding it taken over by
// a run that ended without serving.
TEST_F(OnePortRoles, ARoleThatEndsOnATakenPortLeavesTheUuidToTheRunThatServes) {
  struct Case {
    const char* role;
    const char* port_name;
  };
  const Case cases[] = {{"se_controller_intf", "KUV_PORT_SE_CONTROLLER_INTF"},
                        {"se_grpc_auth_server", "KUV_PORT_SE_GRPC_AUTH"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    const std::string uuid = std::string(c.role) + "-u";
    const std::vector<std::string> port = {std::string(c.port_name) + "=" +
                                           std::to_string(kuv::testing::FreeLoopbackPort())};
    const fs::path log1 = root_ / (uuid + "-1.log"), log2 = root_ / (uuid + "-2.log");
    const pid_t first = StartWorker(uuid, c.role, log1, port);
    ASSERT_TRUE(WaitForText(log1, "Entering Main Event Loop...", 30s)) << ReadText(log1);
    const std::string first_run = kuv::testing::LeaseHolder(shard_->port(), uuid);
    ASSERT_FALSE(first_run.empty());
    ASSERT_TRUE(kuv::testing::Freeze(first));
    const auto frozen = std::chrono::steady_clock::now();
    const pid_t second = StartWorker(uuid, c.role, log2, port);
    int code = 0;
    ASSERT_TRUE(EndsWithin(second, 30s, &code)) << ReadText(log2);
    std::erase(workers_, second);
    EXPECT_NE(code, 0);
    EXPECT_THAT(ReadText(log2), ::testing::HasSubstr("failed to listen: cannot listen on localhost:"));
    int thawed = 0;
    ASSERT_TRUE(kuv::testing::WaitFrozen(
        first,
        [&] {
          return std::chrono::steady_clock::now() >= frozen + kuv::testing::kFrozenFor &&
                 kuv::testing::LeaseHolder(shard_->port(), uuid) != first_run;
        },
        30s, &thawed))
        << "thawed from elsewhere " << thawed << " times";
    ASSERT_EQ(::kill(first, SIGCONT), 0);
    EXPECT_TRUE(kuv::testing::WaitFor(
        [&] {
          return kuv::testing::LeaseHolder(shard_->port(), uuid) == first_run &&
                 kuv::testing::LeaseHolder(store_->port(), uuid) == first_run;
        },
        30s))
        << ReadText(log1);
    EXPECT_TRUE(Alive(first)) << ReadText(log1);
    EXPECT_THAT(ReadText(log1), ::testing::Not(::testing::HasSubstr("its lease was taken over")));
  }
}

TEST_F(OnePortRoles, ASecondSeControllerIntfOnTheSamePortEnds) {
  const std::vector<std::string> port = {"KUV_PORT_SE_CONTROLLER_INTF=" +
                                         std::to_string(kuv::testing::FreeLoopbackPort())};
  const fs::path log1 = root_ / "intf-1.log", log2 = root_ / "intf-2.log";
  const pid_t first = StartWorker("intf-1", "se_controller_intf", log1, port);
  ASSERT_TRUE(WaitForText(log1, "Entering Main Event Loop...", 30s)) << ReadText(log1);
  const pid_t second = StartWorker("intf-2", "se_controller_intf", log2, port);
  ASSERT_GT(second, 0);
  int code = 0;
  ASSERT_TRUE(EndsWithin(second, 30s, &code)) << ReadText(log2);
  EXPECT_NE(code, 0);
  EXPECT_THAT(ReadText(log2), ::testing::HasSubstr("failed to listen: cannot listen on localhost:"));
  EXPECT_TRUE(Alive(first));
}

}  // namespace
