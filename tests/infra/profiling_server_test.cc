#include "infra/profiling_server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/wait.h"
#include "utils/start_thread.h"

namespace {

// A connection to the server, or -1; reads on it give up after `wait`.
int Connect(int port, std::chrono::seconds wait = std::chrono::seconds(10)) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  timeval tv{static_cast<time_t>(wait.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string Get(int port, const std::string& path) {
  const int fd = Connect(port);
  if (fd < 0) return "";
  const std::string req = "GET " + path + " HTTP/1.0\r\n\r\n";
  ::send(fd, req.data(), req.size(), 0);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

TEST(ProfilingServer, ServesItsPagesOnTheLocalHost) {
  kuv::testing::LogCapture log;
  auto server = kuv::infra::ProfilingServer::Start(0, [] { return std::string("pool: 3 free\n"); });
  ASSERT_NE(server->port(), 0);
  // The line follows the bind: it names the port bound.
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, "Profiling HTTP server started at port " + std::to_string(server->port())));
  EXPECT_THAT(Get(server->port(), "/debug/pprof/"), ::testing::HasSubstr("/debug/pprof/cmdline"));
  EXPECT_THAT(Get(server->port(), "/debug/pprof/threads"), ::testing::HasSubstr("threads: "));
  EXPECT_THAT(Get(server->port(), "/debug/pprof/memory"), ::testing::HasSubstr("VmRSS"));
  EXPECT_THAT(Get(server->port(), "/debug/pprof/stats"), ::testing::HasSubstr("pool: 3 free"));
  EXPECT_THAT(Get(server->port(), "/debug/pprof/profile"), ::testing::HasSubstr("200 OK"));
  EXPECT_THAT(Get(server->port(), "/nothing"), ::testing::HasSubstr("404"));
}

TEST(ProfilingServer, APortInUseLeavesTheWorkerWithoutPagesAndSaysSoInTheLog) {
  auto first = kuv::infra::ProfilingServer::Start(0);
  kuv::testing::LogCapture log;
  auto second = kuv::infra::ProfilingServer::Start(first->port());
  EXPECT_EQ(second->port(), 0);
  const std::string port = std::to_string(first->port());
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "Profiling HTTP server cannot listen on localhost:" + port));
  // No line claims a start that did not happen.
  EXPECT_FALSE(log.Contains(google::GLOG_INFO, "Profiling HTTP server started at port " + port));
}

// Peers that connect and send nothing, more of them than the server keeps
// open, and one that sends its request a byte at a time: another caller
// still gets its page at once, and the silent ones are let go.
TEST(ProfilingServer, SlowOrSilentPeersHoldNoOneElsesPage) {
  auto server = kuv::infra::ProfilingServer::Start(0);
  ASSERT_NE(server->port(), 0);
  std::vector<int> silent;
  for (int i = 0; i < 100; ++i) {
    const int fd = Connect(server->port());
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  // The trickle goes on until the server ends its connection.
  std::atomic<bool> done{false}, trickle_ended{false};
  std::thread trickle([&] {
    const int fd = Connect(server->port());
    while (!done && fd >= 0 && ::send(fd, "G", 1, MSG_NOSIGNAL) == 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    trickle_ended = !done;
    if (fd >= 0) ::close(fd);
  });
  // Each silent peer held the page for a second before, one after another,
  // and the trickle for as long as it went on.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_THAT(Get(server->port(), "/debug/pprof/cmdline"), ::testing::HasSubstr("200 OK"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  // The trickling peer's connection ends at its deadline, though it sends.
  EXPECT_TRUE(kuv::testing::WaitFor([&] { return trickle_ended.load(); }, std::chrono::seconds(10)));
  done = true;
  trickle.join();
  // The last silent peer's connection ends: it is closed by the server, not
  // kept for good.
  char byte = 0;
  EXPECT_EQ(::recv(silent.back(), &byte, 1, 0), 0);
  for (int fd : silent) ::close(fd);
}

// No thread to serve: the port is given back, and the log says so.
TEST(ProfilingServer, AServerWhoseThreadCannotStartGivesItsPortBack) {
  kuv::testing::LogCapture log;
  kuv::utils::FailThreadStartsForTest(1);
  auto failed = kuv::infra::ProfilingServer::Start(0);
  EXPECT_EQ(failed->port(), 0);
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "Profiling HTTP server cannot listen on localhost:"));
  EXPECT_FALSE(log.Contains(google::GLOG_INFO, "Profiling HTTP server started at port"));
  auto server = kuv::infra::ProfilingServer::Start(0);
  ASSERT_NE(server->port(), 0);
  EXPECT_THAT(Get(server->port(), "/debug/pprof/"), ::testing::HasSubstr("200 OK"));
}

}  // namespace
