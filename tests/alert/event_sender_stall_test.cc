// The event sender against listeners that misbehave: one that accepts
// connections and never reads (off this host's socket table a write that is
// not taken in must time out, so the sender goes on to reconnect; on it the
// connection is kept; either way its owner can still destroy it, and events
// its end merely acknowledges are not taken), one that closes every
// connection at once (tried as a refused one is, a round at a time), one
// that refuses a large frame, one that ends its connection after an event,
// one that stops reading for a while, one killed mid-burst, ones that write
// back or shut their sending side, and one reached through a relay: every
// event the listener can take reaches it once, and what it cannot is
// counted or, where it cannot be told, said.
#include <arpa/inet.h>
#include <sys/ioctl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "alert/event_api.h"
#include "infra/envelope.h"
#include "test_rpc_proxy.pb.h"
#include "tests/support/event_listener.h"
#include "tests/support/event_relay.h"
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

// Listens on 127.0.0.1:port (0: a free one); -1 on failure.
int ListenOn(int port, int* bound) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *bound = ntohs(addr.sin_port);
  return fd;
}

// Accepts on 127.0.0.1 and closes every connection at once, before reading
// anything.
class ClosingListener {
 public:
  ClosingListener() {
    fd_ = ListenOn(0, &port_);
    accept_ = std::jthread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;  // shut down
        ::close(c);
        ++accepted_;
      }
    });
  }
  ~ClosingListener() {
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::jthread accept_;
};

// Accepts on 127.0.0.1:port and holds every connection without reading from
// it, until StartReading: from then on it reads everything.
class HoldingListener {
 public:
  explicit HoldingListener(int port) {
    fd_ = ListenOn(port, &port_);
    accept_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        conns_.push_back(c);
      }
    });
  }
  ~HoldingListener() {
    reader_ = {};
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    ::close(fd_);
    for (int c : conns_) ::close(c);
  }
  bool listening() const { return fd_ >= 0; }
  // Bytes that arrived on its connections and wait there unread.
  size_t Unread() {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (int c : conns_) {
      int waiting = 0;
      if (::ioctl(c, FIONREAD, &waiting) == 0) n += static_cast<size_t>(waiting);
    }
    return n;
  }
  void StartReading() {
    reader_ = std::jthread([this](std::stop_token stop) {
      char buf[65536];
      while (!stop.stop_requested()) {
        std::vector<int> conns;
        {
          std::lock_guard lock(mu_);
          conns = conns_;
        }
        for (int c : conns) {
          while (::recv(c, buf, sizeof buf, MSG_DONTWAIT) > 0) {
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<int> conns_;  // under mu_
  std::jthread accept_;
  std::jthread reader_;
};

TestMessage Event(const std::string& text) {
  TestMessage m;
  m.set_uuid(text);
  return m;
}

// A listener off this host's socket table (as one in another network
// namespace is): only what its end acknowledged is known.
TcpClient::Options Stalling(int port) {
  return {.host = "127.0.0.1",
          .port = port,
          .connect_tries = 3,
          .retry_delay = 20ms,
          .send_timeout = 200ms,
          .ask_socket_table = false};
}

// Events big enough that a few fill every buffer between the two ends.
void QueueBigEvents(EventApi& api, int count) {
  TestMessage m;
  m.set_uuid(std::string(1 << 20, 'e'));
  for (int i = 0; i < count; ++i) api.GenerateEvent(m);
}

TEST(EventSenderStall, OffTheSocketTableAWriteTheListenerDoesNotTakeTimesOutAndTheSenderReconnects) {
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
  // A connection that took nothing in is a failed try: the round of three
  // ends with one line that says how the last one failed.
  EXPECT_TRUE(kuv::testing::WaitFor(
      [&] {
        return log.Contains(google::GLOG_ERROR, "(3 tries, the last: write: the event listener took nothing in "
                                                "for 200 ms)");
      },
      30s));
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

// A listener that accepts and closes at once is tried as a refused one is:
// a round of tries retry_delay apart, then a pause that doubles, with one
// line a round; and the events it never took all reach the listener that
// replaces it, in order.
TEST(EventSenderListeners, AListenerThatAcceptsAndClosesCostsARoundOfTriesAndALine) {
  auto closing = std::make_unique<ClosingListener>();
  const int port = closing->port();
  ASSERT_NE(port, 0);
  kuv::testing::LogCapture log;
  auto api = std::make_unique<EventApi>(
      TcpClient::Options{.host = "127.0.0.1", .port = port, .connect_tries = 3, .retry_delay = 50ms});
  // An event every 10 ms for 3 s, as a busy role sends them. Rounds of
  // three tries with pauses of 1 s, then 2 s: in 3 s at most three rounds
  // begin.
  const auto start = std::chrono::steady_clock::now();
  int sent = 0;
  while (std::chrono::steady_clock::now() < start + 3s) {
    api->GenerateEvent(Event("e" + std::to_string(sent++)));
    std::this_thread::sleep_for(10ms);
  }
  const int tries = closing->accepted();
  const size_t lines = log.Lines().size();
  EXPECT_GE(tries, 3);
  EXPECT_LE(tries, 12) << "tries in 3 s";
  EXPECT_LE(lines, 4u) << "log lines in 3 s";
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR,
                           "[ERROR]: Failed to establish TCP Client connection with error: Unable to establish "
                           "connection to address: 127.0.0.1:" +
                               std::to_string(port) +
                               " (3 tries, the last: the event listener ended the connection before it took an "
                               "event)"));
  EXPECT_FALSE(log.Contains(google::GLOG_WARNING, "[ERROR]: GenerateEvent failed"));

  closing.reset();
  kuv::testing::EventListenerStub listener;
  listener.Start(port);
  auto frames = listener.WaitForFrames(sent, 30s);
  ASSERT_EQ(frames.size(), static_cast<size_t>(sent));
  for (int i = 0; i < sent; ++i) {
    TestMessage m;
    ASSERT_TRUE(kuv::infra::ProtobufParse(frames[i], &m).ok());
    EXPECT_EQ(m.uuid(), "e" + std::to_string(i));
  }
  EXPECT_EQ(api->Dropped(), 0u);
}

// Events dropped while the listener was away are reported once a listener
// has read an event sent after the drops: not when its end merely
// acknowledged events into a buffer it never reads.
TEST(EventSenderListeners, DropsAreReportedOnlyOnceTheListenerReads) {
  kuv::testing::EventListenerStub probe;
  const int port = probe.Start();
  probe.Stop();  // nothing listens on the port
  kuv::testing::LogCapture log;
  auto api = std::make_unique<EventApi>(
      TcpClient::Options{.host = "127.0.0.1", .port = port, .connect_tries = 1000, .retry_delay = 20ms},
      20 * EventApi::ChargeOf(Event("n-000")));
  for (int i = 0; i < 100; ++i) api->GenerateEvent(Event("n-" + std::to_string(100 + i)));
  const uint64_t dropped = api->Dropped();
  ASSERT_GT(dropped, 0u);

  HoldingListener holder(port);
  ASSERT_TRUE(holder.listening());
  // Every event kept reaches the listener's socket, acknowledged there.
  const TestMessage sample = Event("n-100");
  const size_t frame = 4 + kuv::infra::ProtobufSerialize(&sample).value().size();
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return holder.Unread() >= (100 - dropped) * frame; }, 20s))
      << holder.Unread();
  EXPECT_FALSE(kuv::testing::WaitFor([&] { return log.Contains(google::GLOG_WARNING, "dropped meanwhile"); }, 2s))
      << "reported back while the listener had read nothing";

  holder.StartReading();
  EXPECT_TRUE(kuv::testing::WaitFor([&] {
    return log.Contains(google::GLOG_WARNING, "[EventAPI]: Event listener back: " + std::to_string(dropped) +
                                                  " events were dropped meanwhile");
  }));
  EXPECT_EQ(api->Dropped(), dropped);
}

// The text of an event sent by Send, without its padding.
std::string TextOf(const std::string& payload) {
  TestMessage m;
  EXPECT_TRUE(kuv::infra::ProtobufParse(payload, &m).ok());
  std::string text = m.uuid();
  text.erase(text.find_last_not_of('.') + 1);
  return text;
}

// How many times each text arrived, over all the listeners given.
std::map<std::string, int> Arrivals(const std::vector<const kuv::testing::EventListenerStub*>& listeners) {
  std::map<std::string, int> seen;
  for (const auto* l : listeners) {
    for (const std::string& f : const_cast<kuv::testing::EventListenerStub*>(l)->Frames()) ++seen[TextOf(f)];
  }
  return seen;
}

size_t Count(const kuv::testing::LogCapture& log, const std::string& text) {
  size_t n = 0;
  for (const auto& line : log.Lines()) n += line.text.find(text) != std::string::npos;
  return n;
}

TcpClient::Options Local(int port) {
  return {.host = "127.0.0.1", .port = port, .connect_tries = 5, .retry_delay = 20ms};
}

// A listener that closes the connection when it meets a frame over 4,096
// bytes: that event is dropped once two connections ended on it, counted
// and named in one line, and every event behind it arrives, once, in order.
TEST(EventSenderListeners, AnEventTheListenerRefusesIsDroppedAndTheEventsBehindItGoOn) {
  kuv::testing::Watchdog watchdog("a refused event", 120s);
  kuv::testing::EventListenerStub listener;
  listener.CloseOnFramesOver(4096);
  const int port = listener.Start();
  kuv::testing::LogCapture log;
  EventApi api(Local(port));
  constexpr int kEvents = 400;
  const TestMessage big = Event("e100" + std::string(8300, '.'));
  const size_t big_payload = kuv::infra::ProtobufSerialize(&big).value().size();
  for (int i = 0; i < kEvents; ++i) api.GenerateEvent(i == 100 ? big : Event("e" + std::to_string(i)));
  auto frames = listener.WaitForFrames(kEvents - 1, 60s);
  ASSERT_EQ(frames.size(), size_t{kEvents - 1});
  for (int i = 0, f = 0; i < kEvents; ++i) {
    if (i == 100) continue;
    EXPECT_EQ(TextOf(frames[f++]), "e" + std::to_string(i));
  }
  EXPECT_EQ(api.Dropped(), 1u);
  EXPECT_EQ(Count(log, "[ERROR]: Second attempt to send event failed. Exiting: the event listener at 127.0.0.1:" +
                           std::to_string(port) + " ended two connections while reading this event of " +
                           std::to_string(big_payload) + " bytes; it is dropped and the events behind it go on"),
            1u);
  EXPECT_LE(listener.connections(), 3);
  EXPECT_EQ(api.Dropped(), 1u);
}

// A listener that ends its connection right after it read a given event:
// the next connection carries what it had not read, and nothing it had.
TEST(EventSenderListeners, AListenerThatEndsItsConnectionAfterAnEventGetsEveryEventOnce) {
  struct Case {
    const char* name;
    std::function<bool(int)> ends_after;
    int connections;
  };
  constexpr int kEvents = 2000;
  for (const Case& c : {Case{"one particular event", [](int i) { return i == 700; }, 2},
                        Case{"every 150th event", [](int i) { return i % 150 == 149; }, 1 + kEvents / 150}}) {
    SCOPED_TRACE(c.name);
    kuv::testing::Watchdog watchdog(c.name, 120s);
    kuv::testing::EventListenerStub listener;
    listener.EndAfter([&](const std::string& payload) { return c.ends_after(std::stoi(TextOf(payload).substr(1))); });
    EventApi api(Local(listener.Start()));
    for (int i = 0; i < kEvents; ++i) api.GenerateEvent(Event("e" + std::to_string(i) + std::string(200, '.')));
    auto frames = listener.WaitForFrames(kEvents, 60s);
    ASSERT_EQ(frames.size(), size_t{kEvents});
    for (int i = 0; i < kEvents; ++i) EXPECT_EQ(TextOf(frames[i]), "e" + std::to_string(i));
    // Nothing more follows: no event is sent twice.
    EXPECT_FALSE(kuv::testing::WaitFor([&] { return listener.Frames().size() > size_t{kEvents}; }, 1s));
    EXPECT_EQ(listener.connections(), c.connections);
    EXPECT_EQ(api.Dropped(), 0u);
  }
}

// A listener on this host that stops reading for many write time-outs keeps
// its connection: what its kernel holds waits for it, so once it reads again
// each event arrives once, in order, and none is dropped.
TEST(EventSenderListeners, AListenerThatStopsReadingForAWhileGetsEachEventOnce) {
  kuv::testing::Watchdog watchdog("a listener that stops reading", 120s);
  kuv::testing::EventListenerStub listener;
  const int port = listener.Start();
  kuv::testing::LogCapture log;
  TcpClient::Options options = Local(port);
  options.send_timeout = 300ms;
  EventApi api(options);
  api.GenerateEvent(Event("e0"));
  ASSERT_EQ(listener.WaitForFrames(1, 10s).size(), 1u);
  listener.Pause();
  // More than the kernel's buffers between the two ends hold.
  constexpr int kEvents = 4000;
  std::jthread calls([&] {
    for (int i = 1; i < kEvents; ++i) api.GenerateEvent(Event("e" + std::to_string(i) + std::string(8192, '.')));
  });
  ASSERT_TRUE(kuv::testing::WaitFor(
      [&] { return log.Contains(google::GLOG_WARNING, "[EventAPI]: The event listener at 127.0.0.1:" +
                                                          std::to_string(port) + " has read nothing for "); },
      30s));
  std::this_thread::sleep_for(2s);  // the stall itself: several write time-outs long
  listener.Resume();
  calls.join();
  auto frames = listener.WaitForFrames(kEvents, 60s);
  ASSERT_EQ(frames.size(), size_t{kEvents});
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(TextOf(frames[i]), "e" + std::to_string(i));
  EXPECT_FALSE(kuv::testing::WaitFor([&] { return listener.Frames().size() > size_t{kEvents}; }, 1s));
  EXPECT_EQ(listener.connections(), 1);
  EXPECT_EQ(api.Dropped(), 0u);
  EXPECT_EQ(Count(log, "has read nothing for"), 1u);
}

// A listener killed three times in a burst of small events from several
// callers: the listener that follows gets what the killed one had not read,
// so over all of them every event arrives exactly once.
TEST(EventSenderListeners, AListenerKilledMidBurstLosesNothingAndGetsNoEventTwice) {
  kuv::testing::Watchdog watchdog("a listener killed mid-burst", 180s);
  std::vector<std::unique_ptr<kuv::testing::EventListenerStub>> listeners;
  listeners.push_back(std::make_unique<kuv::testing::EventListenerStub>());
  const int port = listeners.back()->Start();
  TcpClient::Options options = Local(port);
  options.connect_tries = 1000;
  EventApi api(options);
  constexpr int kCallers = 4, kEach = 25000;
  std::vector<std::jthread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&api, c] {
      for (int i = 0; i < kEach; ++i) api.GenerateEvent(Event("c" + std::to_string(c) + "-" + std::to_string(i)));
    });
  }
  for (const size_t kill_at : {size_t{5000}, size_t{10000}, size_t{15000}}) {
    ASSERT_EQ(listeners.back()->WaitForFrames(kill_at, 60s).size() >= kill_at, true);
    listeners.back()->Stop();  // as a kill: what its sockets hold unread is gone
    listeners.push_back(std::make_unique<kuv::testing::EventListenerStub>());
    listeners.back()->Start(port);
  }
  callers.clear();
  std::vector<const kuv::testing::EventListenerStub*> all;
  for (const auto& l : listeners) all.push_back(l.get());
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return Arrivals(all).size() == size_t{kCallers * kEach}; }, 60s))
      << Arrivals(all).size() << [&] {
           auto seen = Arrivals(all);
           std::string out;
           for (int c = 0; c < kCallers; ++c) {
             int first = -1;
             for (int i = 0; i <= kEach; ++i) {
               const bool missing = i < kEach && !seen.count("c" + std::to_string(c) + "-" + std::to_string(i));
               if (missing && first < 0) first = i;
               if (!missing && first >= 0) {
                 out += " c" + std::to_string(c) + ":" + std::to_string(first) + "-" + std::to_string(i - 1);
                 first = -1;
               }
             }
           }
           return out;
         }();
  EXPECT_FALSE(kuv::testing::WaitFor(
      [&] {
        size_t n = 0;
        for (const auto* l : all) n += const_cast<kuv::testing::EventListenerStub*>(l)->Frames().size();
        return n > size_t{kCallers * kEach};
      },
      1s));
  int twice = 0;
  for (const auto& [text, n] : Arrivals(all)) twice += n > 1;
  EXPECT_EQ(twice, 0);
  EXPECT_EQ(api.Dropped(), 0u);
}

// Listeners that write to the sender, or shut their own sending side, and
// read everything: neither is the end of the connection. Every event
// arrives once, in order, on the one connection, both in a burst and paced,
// and nothing is logged as an error.
TEST(EventSenderListeners, AListenerThatWritesBackOrHalfClosesKeepsItsConnectionAndGetsEachEventOnce) {
  struct Case {
    const char* name;
    std::string on_accept;
    std::string after_frame;
    bool half_close;
    bool off_table = false;  // only what its end acknowledges is known
  };
  const Case cases[] = {
      {"writes a byte when it accepts", "!", "", false},
      {"writes back after every frame it reads", "", std::string(64, 'a'), false},
      {"shuts its sending side when it accepts", "", "", true},
      {"writes a byte, then shuts its sending side", "!", "", true},
      {"off the socket table, writes back and shuts its sending side", "!", std::string(64, 'a'), true, true},
  };
  constexpr int kBurst = 2000, kPaced = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kuv::testing::Watchdog watchdog(c.name, 120s);
    kuv::testing::EventListenerStub listener;
    listener.WriteOnAccept(c.on_accept);
    listener.WriteAfterEachFrame(c.after_frame);
    if (c.half_close) listener.HalfCloseOnAccept();
    kuv::testing::LogCapture log;
    TcpClient::Options options = Local(listener.Start());
    options.ask_socket_table = !c.off_table;
    EventApi api(options);
    for (int i = 0; i < kBurst; ++i) api.GenerateEvent(Event("e" + std::to_string(i) + std::string(200, '.')));
    ASSERT_GE(listener.WaitForFrames(kBurst, 60s).size(), size_t{kBurst});
    // Paced, as a role raises them: each event alone on the connection.
    for (int i = kBurst; i < kBurst + kPaced; ++i) {
      api.GenerateEvent(Event("e" + std::to_string(i)));
      std::this_thread::sleep_for(5ms);
    }
    constexpr size_t kAll = kBurst + kPaced;
    if (!kuv::testing::WaitFor([&] { return Arrivals({&listener}).size() == kAll; }, 60s)) {
      ADD_FAILURE() << Arrivals({&listener}).size() << " of " << kAll << " arrived (" << api.Dropped()
                    << " dropped, " << listener.connections() << " connections)";
      continue;
    }
    EXPECT_FALSE(kuv::testing::WaitFor([&] { return listener.Frames().size() > kAll; }, 500ms))
        << listener.Frames().size() - kAll << " events arrived twice";
    const std::vector<std::string> frames = listener.Frames();
    size_t out_of_place = 0;
    for (size_t i = 0; i < std::min(frames.size(), kAll); ++i) out_of_place += TextOf(frames[i]) != "e" + std::to_string(i);
    EXPECT_EQ(out_of_place, 0u) << "events out of order, or twice";
    EXPECT_EQ(listener.connections(), 1);
    EXPECT_EQ(api.Dropped(), 0u);
    EXPECT_TRUE(api.IsConnected());
    const auto lines = log.Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto& line) { return line.severity >= google::GLOG_ERROR; }),
              0)
        << "error lines";
  }
}

// A listener reached through a relay on this host: the socket table shows
// the relay's socket, which reads everything at once, so what the relay and
// the listener hold passes for read. Where the relay shows (a process that
// does not listen on the port the sender reached serves the connection, or
// the relay is itself connected on to that port), one warning says so, over
// a reconnection; a relay that shows neither passes for the listener, and
// nothing is said.
TEST(EventSenderListeners, AListenerReachedThroughARelayIsNamedOnceWhereTheRelayShows) {
  using kuv::testing::EventRelay;
  struct Case {
    const char* name;
    EventRelay::Mode mode;
    bool onward_to_its_port;  // listens on 127.0.0.2 at the listener's port
    const char* evidence;     // a pattern; "" when nothing shows
  };
  const Case cases[] = {
      {"a process of its own serves each connection", EventRelay::Mode::kFork, false,
       R"(its end is held by process [0-9]+ \(kuv-event-relay\), which does not listen on port RELAY)"},
      {"it is connected on to the port it serves", EventRelay::Mode::kThreads, true,
       R"(process PID \(kuv-event-relay\), which holds its end, is itself connected to 127\.0\.0\.1:LISTENER)"},
      {"it serves every connection itself and passes on to another port", EventRelay::Mode::kThreads, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kuv::testing::Watchdog watchdog(c.name, 120s);
    kuv::testing::EventListenerStub listener;
    const int listener_port = listener.Start();
    const std::string relay_host = c.onward_to_its_port ? "127.0.0.2" : "127.0.0.1";
    EventRelay relay;
    std::string error;
    const int relay_port = relay.Start(KUV_EVENT_RELAY_BIN, relay_host, c.onward_to_its_port ? listener_port : 0,
                                       "127.0.0.1", listener_port, c.mode, &error);
    ASSERT_NE(relay_port, 0) << error;
    kuv::testing::LogCapture log;
    TcpClient::Options options = Local(relay_port);
    options.host = relay_host;
    EventApi api(options);
    for (int i = 0; i < 100; ++i) api.GenerateEvent(Event("e" + std::to_string(i)));
    ASSERT_EQ(listener.WaitForFrames(100, 30s).size(), 100u);
    // Said while the relay serves the connection (it looks once the relay
    // has read from it).
    if (*c.evidence != '\0') {
      EXPECT_TRUE(kuv::testing::WaitFor(
          [&] { return log.Contains(google::GLOG_WARNING, "is reached through a relay on this host"); }, 20s));
    }
    // The listener restarts: the relay's connection on ends, and with it the
    // sender's; the sender connects through the relay again.
    listener.Stop();
    listener.Start(listener_port);
    ASSERT_TRUE(kuv::testing::WaitFor(
        [&] {
          api.GenerateEvent(Event("after"));
          return listener.Frames().size() > 100;
        },
        30s));
    EXPECT_EQ(listener.connections(), 2);
    std::vector<std::string> said;
    for (const auto& line : log.Lines()) {
      if (line.text.find("is reached through a relay") != std::string::npos) said.push_back(line.text);
    }
    if (*c.evidence == '\0') {
      EXPECT_TRUE(said.empty()) << said.front();
      continue;
    }
    ASSERT_EQ(said.size(), 1u);
    std::string evidence = std::regex_replace(c.evidence, std::regex("RELAY"), std::to_string(relay_port));
    evidence = std::regex_replace(evidence, std::regex("LISTENER"), std::to_string(listener_port));
    evidence = std::regex_replace(evidence, std::regex("PID"), std::to_string(relay.pid()));
    const std::string line = R"(\[EventAPI\]: The event listener at )" + std::regex_replace(relay_host, std::regex("\\."), "\\.") +
                             ":" + std::to_string(relay_port) + R"( is reached through a relay on this host \()" +
                             evidence +
                             R"(\): an event counts as taken once the relay has read it, so what the relay and the )"
                             R"(listener hold unread when the listener stops is lost uncounted)";
    EXPECT_TRUE(std::regex_search(said.front(), std::regex(line))) << said.front();
  }
}

// Off this host's socket table (a listener in another network namespace)
// frames count as taken once its kernel acknowledges them: said once, when
// the sender first connects, and not at all for a listener on it.
TEST(EventSenderListeners, AListenerOffTheSocketTableIsNamedOnceAtStart) {
  kuv::testing::EventListenerStub listener;
  const int port = listener.Start();
  kuv::testing::LogCapture log;
  const std::string line = "[EventAPI]: The event listener at 127.0.0.1:" + std::to_string(port) +
                           " is not in this host's socket table (it runs in another network namespace): an event "
                           "counts as taken once its kernel acknowledges it, so what it has not read when it "
                           "stops is lost uncounted";
  {
    EventApi local(Local(port));
    local.GenerateEvent(Event("local"));
    ASSERT_EQ(listener.WaitForFrames(1, 10s).size(), 1u);
  }
  EXPECT_EQ(Count(log, "is not in this host's socket table"), 0u);
  TcpClient::Options off = Local(port);
  off.ask_socket_table = false;
  EventApi api(off);
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return log.Contains(google::GLOG_WARNING, line); }));
  api.GenerateEvent(Event("first"));
  ASSERT_EQ(listener.WaitForFrames(2, 10s).size(), 2u);
  listener.Stop();
  listener.Start(port);
  api.GenerateEvent(Event("after a restart"));
  ASSERT_EQ(listener.WaitForFrames(3, 20s).size(), 3u);
  EXPECT_EQ(Count(log, "is not in this host's socket table"), 1u);
}

}  // namespace
