// The event sender against a stand-in event listener on loopback.

#include "alert/event_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "events.pb.h"
#include "infra/envelope.h"
#include "se_log.pb.h"
#include "test_rpc_proxy.pb.h"
#include "taskqueue.pb.h"
#include "tests/support/event_listener.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace {

using kuv::alert::EventApi;
using kuv::alert::TcpClient;
using kuv::testing::EventListenerStub;
using namespace std::chrono_literals;

TcpClient::Options Fast(int port, int tries = 3) {
  return {.host = "127.0.0.1", .port = port, .connect_tries = tries, .retry_delay = 20ms};
}

TestMessage Event(const std::string& text) {
  TestMessage m;
  m.set_uuid(text);
  return m;
}

std::string Text(const std::string& envelope) {
  TestMessage m;
  EXPECT_TRUE(kuv::infra::ProtobufParse(envelope, &m).ok());
  return m.uuid();
}

TEST(EventFrame, LengthPrefixIsFourBytesBigEndian) {
  EventListenerStub listener;
  TcpClient client(Fast(listener.Start()));
  ASSERT_TRUE(client.Connect().ok());
  ASSERT_TRUE(client.SendString(std::string(300, 'x')).ok());
  auto frames = listener.WaitForFrames(1, 5s);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], std::string(300, 'x'));  // the stub read 00 00 01 2C first
  ASSERT_TRUE(client.SendString("").ok());      // an empty payload is a bare length
  EXPECT_EQ(listener.WaitForFrames(2, 5s).size(), 2u);
}

// A listener that writes to the connection and shuts its sending side, and
// reads on, has not ended the connection: what it wrote is read away and
// frames go on. Once it closes its socket the connection has ended: on
// this host's socket table that shows before anything more is written;
// off it, the next write goes out and is answered with a reset.
TEST(EventConnection, AListenerThatWritesAndShutsItsSendingSideEndsTheConnectionOnlyWhenItCloses) {
  for (const bool on_table : {true, false}) {
    SCOPED_TRACE(on_table ? "on the socket table" : "off the socket table");
    EventListenerStub listener;
    listener.WriteOnAccept(std::string(100000, '!'));
    listener.HalfCloseOnAccept();
    TcpClient::Options options = Fast(listener.Start());
    options.ask_socket_table = on_table;
    TcpClient client(options);
    ASSERT_TRUE(client.Connect().ok());
    ASSERT_TRUE(client.SendString("first").ok());
    ASSERT_EQ(listener.WaitForFrames(1, 5s).size(), 1u);
    // It wrote its bytes and shut its side before it read the frame: both
    // have arrived, and are read away.
    absl::StatusOr<TcpClient::SendState> state = client.GetSendState();
    ASSERT_TRUE(state.ok());
    EXPECT_FALSE(state->ended);
    ASSERT_TRUE(client.SendString("second").ok());
    ASSERT_EQ(listener.WaitForFrames(2, 5s).size(), 2u);

    listener.Stop();  // closes with nothing unread: no reset comes of it
    if (on_table) {
      EXPECT_TRUE(kuv::testing::WaitFor([&] {
        absl::StatusOr<TcpClient::SendState> now = client.GetSendState();
        return now.ok() && now->ended;
      }));
      const absl::Status third = client.SendString("third");
      EXPECT_EQ(third.message(), "connection closed by the event listener");
    } else {
      EXPECT_TRUE(client.SendString("third").ok());
      EXPECT_TRUE(kuv::testing::WaitFor([&] {
        absl::StatusOr<TcpClient::SendState> now = client.GetSendState();
        return now.ok() && now->ended && now->unacknowledged > 0;
      }));
    }
  }
}

TEST(EventApi, SendsEnvelopesInQueueOrder) {
  EventListenerStub listener;
  EventApi api(Fast(listener.Start()));
  EXPECT_TRUE(kuv::testing::WaitFor([&] { return api.IsConnected(); }));
  for (int i = 0; i < 50; ++i) api.GenerateEvent(Event("e" + std::to_string(i)));
  auto frames = listener.WaitForFrames(50, 10s);
  ASSERT_EQ(frames.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(Text(frames[i]), "e" + std::to_string(i));
  EXPECT_THAT(frames[0], ::testing::EndsWith("test_rpc_proxy.proto\x8A\xA6\x1D\x0BTestMessage"));
}

TEST(EventApi, ConnectsLaterWhenTheListenerWasAbsent) {
  kuv::testing::LogCapture log;
  EventListenerStub probe;
  const int port = probe.Start();
  probe.Stop();  // a port nothing listens on now
  EventApi api(Fast(port, 2));
  const std::string address = "127.0.0.1:" + std::to_string(port);
  EXPECT_TRUE(kuv::testing::WaitFor([&] {
    return log.Contains(google::GLOG_ERROR, "[ERROR]: Failed to establish TCP Client connection with error: "
                                            "Unable to establish connection to address: " +
                                                address + " (2 tries, the last: Error on DialTCP for address " +
                                                address + ": Connection refused)");
  }));
  // One line for the round, none for each try.
  EXPECT_FALSE(log.Contains(google::GLOG_INFO, "[ERROR]: Error on DialTCP"));
  EXPECT_FALSE(log.Contains(google::GLOG_INFO, "[EventAPI]: Attempting to establish connection"));
  EXPECT_FALSE(api.IsConnected());

  EventListenerStub listener;
  listener.Start(port);
  api.GenerateEvent(Event("late"));
  auto frames = listener.WaitForFrames(1, 10s);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(Text(frames[0]), "late");
  EXPECT_TRUE(api.IsConnected());
  EXPECT_EQ(api.Dropped(), 0u);
}

TEST(EventApi, ListenerRestartLosesNothing) {
  EventListenerStub first;
  const int port = first.Start();
  EventApi api(Fast(port, 50));
  api.GenerateEvent(Event("before"));
  ASSERT_EQ(first.WaitForFrames(1, 10s).size(), 1u);
  first.Stop();

  EventListenerStub second;
  second.Start(port);
  for (int i = 0; i < 5; ++i) api.GenerateEvent(Event("after" + std::to_string(i)));
  auto frames = second.WaitForFrames(5, 10s);
  ASSERT_EQ(frames.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Text(frames[i]), "after" + std::to_string(i));
  EXPECT_EQ(second.connections(), 1);
}

TEST(EventApi, UnserializableMessageIsDroppedAndTheNextOneSent) {
  kuv::testing::LogCapture log;
  EventListenerStub listener;
  EventApi api(Fast(listener.Start()));
  api.GenerateEvent(TaskBase());  // required fields unset
  api.GenerateEvent(Event("ok"));
  auto frames = listener.WaitForFrames(1, 10s);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(Text(frames[0]), "ok");
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "ERROR: missing required fields"));
}

// Sends `each` events from each of `callers` threads, named "c<caller>-<i>"
// and padded with "." to `pad` bytes; returns once every call has returned.
void Burst(EventApi& api, int callers, int each, size_t pad = 0) {
  std::vector<std::jthread> threads;
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&api, c, each, pad] {
      for (int i = 0; i < each; ++i) {
        std::string text = "c" + std::to_string(c) + "-" + std::to_string(i);
        if (text.size() < pad) text.append(pad - text.size(), '.');
        api.GenerateEvent(Event(text));
      }
    });
  }
}

// Every caller's events arrived, each caller's in its order.
void ExpectEveryEventInCallerOrder(const std::vector<std::string>& frames, int callers, int each) {
  std::vector<int> next(callers, 0);
  for (const std::string& f : frames) {
    std::string text = Text(f);
    text.erase(text.find_last_not_of('.') + 1);
    const size_t dash = text.find('-');
    ASSERT_NE(dash, std::string::npos) << text;
    const int c = std::stoi(text.substr(1, dash - 1));
    ASSERT_EQ(text, "c" + std::to_string(c) + "-" + std::to_string(next[c])) << "out of order";
    ++next[c];
  }
  for (int c = 0; c < callers; ++c) EXPECT_EQ(next[c], each) << "caller " << c;
}

// 20,000 events from 8 callers at once, small ones and ones of 2 KB (the
// size the roles' larger events reach): the sender's bound holds the whole
// burst, so a listener that reads everything gets every one.
TEST(EventApi, ABurstFromManyCallersReachesAListenerThatReadsEverything) {
  for (const size_t pad : {size_t{0}, size_t{2048}}) {
    SCOPED_TRACE(pad);
    kuv::testing::LogCapture log;
    EventListenerStub listener;
    EventApi api(Fast(listener.Start()));
    constexpr int kCallers = 8, kEach = 2500;
    Burst(api, kCallers, kEach, pad);
    auto frames = listener.WaitForFrames(kCallers * kEach, 60s);
    ASSERT_EQ(frames.size(), size_t{kCallers * kEach});
    ExpectEveryEventInCallerOrder(frames, kCallers, kEach);
    EXPECT_EQ(api.Dropped(), 0u);
    EXPECT_FALSE(log.Contains(google::GLOG_ERROR, "Event queue full"));
  }
}

TEST(EventApi, NeitherTheSenderNorItsCallersWaitOnAnAbsentListener) {
  EventListenerStub probe;
  const int port = probe.Start();
  probe.Stop();
  // The real connection rounds: 15 tries, 1 s apart.
  const auto start = std::chrono::steady_clock::now();
  auto api = std::make_unique<EventApi>(TcpClient::Options{.host = "127.0.0.1", .port = port});
  constexpr int kCallers = 8, kEach = 2500;
  Burst(*api, kCallers, kEach);
  // A caller that waited for one connection round would take 15 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "a caller waited on the absent listener";
  EXPECT_FALSE(api->IsConnected());
  EXPECT_EQ(api->Dropped(), 0u);  // all of them fit in the queue
  api.reset();  // stops the connection round at once
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(EventApi, TheProcessWideSenderReturnsAtOnceWithTheListenerAbsent) {
  EventListenerStub probe;
  const int port = probe.Start();
  probe.Stop();
  ::setenv("KUV_PORT_EVENT_LISTENER", std::to_string(port).c_str(), 1);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::jthread> callers;
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([] { kuv::alert::GetEventAPI("127.0.0.1").GenerateEvent(Event("first")); });
  }
  callers.clear();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the first callers waited for a connection";
  EXPECT_EQ(&kuv::alert::GetEventAPI("elsewhere"), &kuv::alert::GetEventAPI("127.0.0.1"));
}

// A connect to a loopback port where nothing listens can be given that
// port as its own end and then talks to itself: its writes would look taken
// by a listener that is not there.
TEST(EventApi, ASocketConnectedToItselfIsToldFromAListenersConnection) {
  auto loopback = [](int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
  };
  // Forced here by binding the socket's own end to the port it connects to.
  const int self = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(self, 0);
  sockaddr_in own = loopback(0);
  ASSERT_EQ(::bind(self, reinterpret_cast<sockaddr*>(&own), sizeof own), 0);
  socklen_t len = sizeof own;
  ASSERT_EQ(::getsockname(self, reinterpret_cast<sockaddr*>(&own), &len), 0);
  ASSERT_EQ(::connect(self, reinterpret_cast<sockaddr*>(&own), sizeof own), 0) << std::strerror(errno);
  EXPECT_TRUE(kuv::alert::ConnectedToItself(self));
  ::close(self);

  EventListenerStub listener;
  const int port = listener.Start();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to = loopback(port);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  EXPECT_FALSE(kuv::alert::ConnectedToItself(fd));
  ::close(fd);
}

// A loopback port kept bound but not listening: a connect to it is refused
// as where nothing is there, and yet no other socket takes the port
// meanwhile (another process's server, or a connect that would get it as
// its own end and talk to itself). A listener that sets SO_REUSEADDR, as
// the stub does, can listen on it while it is held.
class HeldPort {
 public:
  explicit HeldPort(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int one = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ok_ = fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
          ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

TEST(EventApi, DropsOnlyWhileTheListenerIsAwayAndSaysSoOnceItTakesEventsAgain) {
  EventListenerStub listener;
  const int port = listener.Start();
  // Room for 100 small events.
  auto api = std::make_unique<EventApi>(
      TcpClient::Options{.host = "127.0.0.1", .port = port, .connect_tries = 1000, .retry_delay = 20ms},
      100 * EventApi::ChargeOf(Event("c0-000")));
  api->GenerateEvent(Event("before"));
  ASSERT_EQ(listener.WaitForFrames(1, 10s).size(), 1u);
  // The sender holds a frame it sent, inside the bound, until it has seen
  // that the listener read it (it may have to send it again): the listener
  // goes once the sender has seen that, or the 100 below would not all fit.
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return api->HeldBytes() == 0; })) << api->HeldBytes();
  listener.Stop();  // nothing accepts connections on the port now
  // Held until the listener comes back on it: on a busy machine a port let
  // go is soon another's.
  auto away = std::make_optional<HeldPort>(port);
  ASSERT_TRUE(away->ok()) << std::strerror(errno);

  kuv::testing::LogCapture log;
  constexpr int kCallers = 4, kEach = 250;
  auto calls = std::async(std::launch::async, [&] { Burst(*api, kCallers, kEach); });
  ASSERT_EQ(calls.wait_for(30s), std::future_status::ready) << "a caller waited on the absent listener";
  // The newest are kept, in their order.
  for (int i = 0; i < 100; ++i) api->GenerateEvent(Event("q0-" + std::to_string(100 + i)));  // as big as c0-000
  EXPECT_TRUE(kuv::testing::WaitFor([&] { return api->Dropped() >= uint64_t{kCallers * kEach}; }))
      << api->Dropped();
  const uint64_t dropped = api->Dropped();
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "[ERROR]: Event queue full ("));
  int full_lines = 0;
  for (const auto& line : log.Lines()) full_lines += line.text.find("Event queue full") != std::string::npos;
  EXPECT_EQ(full_lines, 1);
  EXPECT_FALSE(log.Contains(google::GLOG_WARNING, "events were dropped meanwhile"));

  // The listener comes back: the worker reconnects, sends what the queue
  // kept and says how many were dropped.
  EventListenerStub back;
  back.Start(port);
  away.reset();
  auto frames = back.WaitForFrames(100, 20s);
  ASSERT_EQ(frames.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(Text(frames[i]), "q0-" + std::to_string(100 + i));
  EXPECT_TRUE(kuv::testing::WaitFor([&] {
    return log.Contains(google::GLOG_WARNING, "[EventAPI]: Event listener back: " + std::to_string(dropped) +
                                                  " events were dropped meanwhile");
  }));
  // Reported once: later sends say nothing more, and nothing more drops.
  api->GenerateEvent(Event("later"));
  ASSERT_EQ(back.WaitForFrames(101, 10s).size(), 101u);
  EXPECT_EQ(api->Dropped(), dropped);
  api.reset();
  int reports = 0;
  for (const auto& line : log.Lines()) reports += line.text.find("events were dropped meanwhile") != std::string::npos;
  EXPECT_EQ(reports, 1);
}

// The resident memory of this process, in bytes.
size_t ResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long pages = 0, resident = 0;
  const int n = std::fscanf(f, "%lu %lu", &pages, &resident);
  std::fclose(f);
  return n == 2 ? resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

// With the listener away the queue fills up to its bound and drops the
// oldest; what it holds then takes about its bound in memory, whatever the
// events hold: a small event record, or 1,000 empty texts (a few bytes on
// the wire each, a whole string each as a message).
TEST(EventApi, AFullQueueTakesTheMemoryOfItsBound) {
  LogMessage small;
  EventLog* e = small.add_eventlogs();
  e->set_report_timestamp(kuv::alert::GetCurrTimestamp());
  e->set_event_id(static_cast<EventId>(EventId_descriptor()->value(0)->number()));
  e->set_module(static_cast<EventModule>(EventModule_descriptor()->value(0)->number()));
  e->set_obj_uuid("pool-1");
  LogMessage empties;
  for (int i = 0; i < 1000; ++i) empties.add_vs_id("");
  struct Case {
    const char* name;
    const LogMessage& event;
  };
  constexpr size_t kBound = size_t{16} << 20;
  for (const Case& c : {Case{"small", small}, Case{"1,000 empty texts", empties}}) {
    SCOPED_TRACE(c.name);
    EventListenerStub probe;
    const int port = probe.Start();
    probe.Stop();  // nothing listens on the port
    kuv::testing::LogCapture log;
    auto api = std::make_unique<EventApi>(
        TcpClient::Options{.host = "127.0.0.1", .port = port, .connect_tries = 1000, .retry_delay = 20ms}, kBound);
    // Three times what the bound holds (the first serialization also
    // builds the process's type tables, before the memory is measured).
    const size_t events = 3 * kBound / EventApi::ChargeOf(c.event);
    const size_t before = ResidentBytes();
    for (size_t i = 0; i < events; ++i) api->GenerateEvent(c.event);
    const size_t after = ResidentBytes();
    EXPECT_GT(api->Dropped(), events / 2);
    EXPECT_LE(api->HeldBytes(), kBound);
    EXPECT_GT(api->HeldBytes(), kBound - EventApi::ChargeOf(c.event));
    // The bound and a generous margin for the allocator.
    EXPECT_LT(after - std::min(after, before), 2 * kBound + (size_t{8} << 20))
        << "resident memory grew by " << (after - before) / (1 << 20) << " MiB for a bound of "
        << kBound / (1 << 20) << " MiB";
    api.reset();
  }
}

TEST(EventTime, SecondsInTheUpperHalf) {
  using std::chrono::system_clock;
  EXPECT_EQ(kuv::alert::EventTimestamp(system_clock::time_point(1s)), uint64_t{1} << 32);
  EXPECT_EQ(kuv::alert::EventTimestamp(system_clock::time_point(2s)), uint64_t{2} << 32);
  EXPECT_EQ(kuv::alert::GetCurrTimestamp() & 0xFFFFFFFFu, 0u);
}

}  // namespace
