#include "infra/profiling_server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/log_capture.h"

namespace {

std::string Get(int port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "";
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

}  // namespace
