// The event sender against a stand-in event listener on loopback.

#include "alert/event_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "infra/envelope.h"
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

TEST(EventApi, SendsEnvelopesInQueueOrder) {
  EventListenerStub listener;
  EventApi api(Fast(listener.Start()));
  EXPECT_TRUE(api.IsConnected());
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
  EXPECT_FALSE(api.IsConnected());
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "[ERROR]: Error on DialTCP for address 127.0.0.1:"));
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR,
                           "[ERROR]: Failed to establish TCP Client connection with error: "
                           "Unable to establish connection to address: 127.0.0.1:"));

  EventListenerStub listener;
  listener.Start(port);
  api.GenerateEvent(Event("late"));
  auto frames = listener.WaitForFrames(1, 10s);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(Text(frames[0]), "late");
  EXPECT_TRUE(api.IsConnected());
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "[ERROR]: GenerateEvent failed with error: ERROR: conn is nil"));
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, "[EventAPI]: Re-connect succeeded"));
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

TEST(EventApi, CallersNeverWaitOnAnAbsentListenerAndTheDropsAreCounted) {
  EventListenerStub listener;
  const int port = listener.Start();
  auto api = std::make_unique<EventApi>(
      TcpClient::Options{.host = "127.0.0.1", .port = port, .connect_tries = 1000, .retry_delay = 20ms});
  ASSERT_TRUE(api->IsConnected());
  listener.Stop();  // nothing accepts connections on the port now
  // The next send finds the connection closed and keeps the worker busy
  // reconnecting to the absent listener.
  kuv::testing::LogCapture log;
  api->GenerateEvent(Event("stuck"));
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return log.Contains(google::GLOG_ERROR, "[ERROR]: Error on DialTCP"); }));
  // Ten times what the queue holds, from several callers: none of them waits
  // for the listener (the worker would stay on its 1000 tries for good).
  constexpr int kCallers = 4, kEach = 250;
  auto calls = std::async(std::launch::async, [&] {
    std::vector<std::jthread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&, c] {
        for (int i = 0; i < kEach; ++i) api->GenerateEvent(Event("c" + std::to_string(c) + "-" + std::to_string(i)));
      });
    }
  });
  ASSERT_EQ(calls.wait_for(30s), std::future_status::ready) << "a caller waited on the absent listener";
  // The newest kQueueCapacity are kept, in their order.
  for (size_t i = 0; i < EventApi::kQueueCapacity; ++i) api->GenerateEvent(Event("q" + std::to_string(i)));
  constexpr uint64_t kDropped = kCallers * kEach;
  EXPECT_EQ(api->Dropped(), kDropped);
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR,
                           "[ERROR]: Event queue full (100 events): dropping the oldest until the event listener "
                           "takes events again"));
  EXPECT_FALSE(log.Contains(google::GLOG_WARNING, "events were dropped meanwhile"));

  // The listener comes back: the worker reconnects, sends what it held and
  // the queue, and says how many were dropped.
  EventListenerStub back;
  back.Start(port);
  auto frames = back.WaitForFrames(EventApi::kQueueCapacity + 1, 20s);
  ASSERT_EQ(frames.size(), EventApi::kQueueCapacity + 1);
  EXPECT_EQ(Text(frames[0]), "stuck");
  for (size_t i = 0; i < EventApi::kQueueCapacity; ++i) EXPECT_EQ(Text(frames[i + 1]), "q" + std::to_string(i));
  EXPECT_TRUE(kuv::testing::WaitFor([&] {
    return log.Contains(google::GLOG_WARNING, "[EventAPI]: Event listener back: 1000 events were dropped meanwhile");
  }));
  // Reported once: later sends say nothing more.
  api->GenerateEvent(Event("later"));
  ASSERT_EQ(back.WaitForFrames(EventApi::kQueueCapacity + 2, 10s).size(), EventApi::kQueueCapacity + 2);
  api.reset();
  int reports = 0;
  for (const auto& line : log.Lines()) reports += line.text.find("events were dropped meanwhile") != std::string::npos;
  EXPECT_EQ(reports, 1);
}

TEST(EventTime, SecondsInTheUpperHalf) {
  using std::chrono::system_clock;
  EXPECT_EQ(kuv::alert::EventTimestamp(system_clock::time_point(1s)), uint64_t{1} << 32);
  EXPECT_EQ(kuv::alert::EventTimestamp(system_clock::time_point(2s)), uint64_t{2} << 32);
  EXPECT_EQ(kuv::alert::GetCurrTimestamp() & 0xFFFFFFFFu, 0u);
}

}  // namespace
