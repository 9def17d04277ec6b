// The event sender against a listener that accepts connections and never
// reads: a write that is not taken in must time out, so the sender goes on
// to reconnect and its owner can still destroy it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alert/event_api.h"
#include "test_rpc_proxy.pb.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"
#include "tests/support/watchdog.h"

namespace {

using kuv::alert::EventApi;
using kuv::alert::TcpClient;
using namespace std::chrono_literals;

// Accepts on 127.0.0.1 and keeps every connection open without reading
// from it. Its small receive buffer makes a sender's writes stall soon.
class StalledListener {
 public:
  StalledListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);  // inherited by accepted sockets
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) return;
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_ = std::jthread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;  // shut down
        std::lock_guard lock(mu_);
        conns_.push_back(c);
        cv_.notify_all();
      }
    });
  }
  ~StalledListener() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accept loop
    accept_.join();
    ::close(fd_);
    for (int c : conns_) ::close(c);
  }
  int port() const { return port_; }
  // Whether n connections were accepted within limit.
  bool WaitForConnections(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return conns_.size() >= n; });
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> conns_;
  std::jthread accept_;
};

TcpClient::Options Stalling(int port) {
  return {.host = "127.0.0.1", .port = port, .connect_tries = 3, .retry_delay = 20ms, .send_timeout = 200ms};
}

// Events big enough that a few fill every buffer between the two ends.
void QueueBigEvents(EventApi& api, int count) {
  TestMessage m;
  m.set_uuid(std::string(1 << 20, 'e'));
  for (int i = 0; i < count; ++i) api.GenerateEvent(m);
}

TEST(EventSenderStall, AWriteTheListenerDoesNotTakeTimesOutAndTheSenderReconnects) {
  kuv::testing::Watchdog watchdog("stalled-listener reconnection", 90s);
  StalledListener listener;
  ASSERT_NE(listener.port(), 0);
  kuv::testing::LogCapture log;
  auto api = std::make_unique<EventApi>(Stalling(listener.port()));
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return api->IsConnected(); }));
  ASSERT_TRUE(listener.WaitForConnections(1, 10s));
  QueueBigEvents(*api, 16);
  // A write blocked for good would keep the worker on the first connection.
  EXPECT_TRUE(listener.WaitForConnections(2, 30s)) << "the sender never got past the stalled write";
  // The listener sees the new connection before the sender logs it.
  EXPECT_TRUE(kuv::testing::WaitFor([&] {
    return log.Contains(google::GLOG_ERROR, "[ERROR]: GenerateEvent failed with error: write: the event "
                                            "listener took nothing in for 200 ms");
  }));
  EXPECT_TRUE(kuv::testing::WaitFor(
      [&] { return log.Contains(google::GLOG_INFO, "[EventAPI]: Re-connect succeeded"); }));
  auto destroyed = std::async(std::launch::async, [&] { api.reset(); });
  EXPECT_EQ(destroyed.wait_for(30s), std::future_status::ready);
}

TEST(EventSenderStall, TheOwnerCanDestroyTheSenderWhileAWriteIsStalled) {
  kuv::testing::Watchdog watchdog("sender destroyed during a stalled write", 90s);
  StalledListener listener;
  ASSERT_NE(listener.port(), 0);
  auto api = std::make_unique<EventApi>(Stalling(listener.port()));
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return api->IsConnected(); }));
  QueueBigEvents(*api, 16);
  // The worker is writing into a connection that takes nothing in, with
  // more sends queued behind it: the destructor must not wait on it for good.
  auto destroyed = std::async(std::launch::async, [&] { api.reset(); });
  EXPECT_EQ(destroyed.wait_for(30s), std::future_status::ready);
}

}  // namespace
