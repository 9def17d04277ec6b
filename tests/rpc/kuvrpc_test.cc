// The RPC service registry: queues to services, dispatch by method name, and
// generated stubs calling through the registered RPC client.

#include "rpc/kuvrpc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infra/envelope.h"
#include "test.pb.h"
#include "tests/support/log_capture.h"

namespace {

using kuv::rpc::LoadQueue;
using kuv::rpc::QueueType;

// Exercises the RPC layer from both ends inside one process. On the server side a service is
// registered under queue names, LoadQueue returns its entry, and CallMethod parses the request,
// runs the handler and returns a reply or an error status. On the client side a generated stub
// goes through TaskqueueChannel to the registered RpcClient, and the outcome lands in the
// controller. PingOnly gives the dispatch tests one handler that replies, one that declines to
// reply, and leaves Pong to the generated base class.
class PingOnly : public TestRpcService {
 public:
  void Ping(google::protobuf::RpcController*, const PingReq* req, PingRsp* rsp,
            google::protobuf::Closure* done) override {
    rsp->set_status(req->count());
    rsp->set_i_am_alive("yes");
    done->Run();
  }
  void Update(google::protobuf::RpcController* c, const UpdateReq*, UpdateRsp*,
              google::protobuf::Closure* done) override {
    static_cast<kuv::rpc::ServerController*>(c)->SetNoReply();
    done->Run();
  }
};

class Registry : public ::testing::Test {
 protected:
  // The registry is shared by the whole process, so it is cleared on both sides of a test: queue
  // names such as "q" must not carry over in either direction.
  void SetUp() override { kuv::rpc::ResetRegistryForTest(); }
  void TearDown() override { kuv::rpc::ResetRegistryForTest(); }
};

std::string Envelope(const google::protobuf::Message& m) {
  auto bytes = kuv::infra::ProtobufSerialize(&m);
  // EXPECT and not ASSERT, because a fatal gtest assertion can only be used in a function
  // returning void. After a failure the caller gets an empty string.
  EXPECT_TRUE(bytes.ok()) << bytes.status();
  return bytes.ok() ? *bytes : std::string();
}

// The count is the number the tests trace: PingOnly echoes it, so 7 comes back as status 7, while
// RecordingClient answers count plus one, so 1 comes back as 2.
PingReq Ping(int count) {
  PingReq req;
  req.set_uuid("u");
  req.set_size_in_bytes(0);
  req.set_count(count);
  return req;
}

TEST_F(Registry, ServiceOnTwoQueuesIsFoundUnderEither) {
  kuv::rpc::RegisterService("TestRpcService", {"q1", "q2"}, std::make_shared<PingOnly>());
  for (const char* q : {"q1", "q2"}) {
    auto entry = LoadQueue(q);
    ASSERT_TRUE(entry.has_value()) << q;
    EXPECT_EQ(entry->svc_name, "TestRpcService");
    EXPECT_EQ(entry->qtype, QueueType::kService);
  }
  EXPECT_FALSE(LoadQueue("q3").has_value());
}

TEST_F(Registry, LaterRegistrationsReplaceEarlierOnes) {
  kuv::rpc::RegisterService("TestRpcService", {"q"}, std::make_shared<PingOnly>());
  kuv::rpc::RegisterNotification("q");
  // A queue name holds one entry, and the notification takes the place of the service without an
  // error.
  EXPECT_EQ(LoadQueue("q")->qtype, QueueType::kNotification);

  kuv::rpc::RegisterNotificationGroup("g", {"a", "b"});
  kuv::rpc::RegisterNotificationGroup("g", {"c"});
  // Registering a group again replaces its whole set of queues and does not merge them: "a"
  // disappears although the second call never mentions it.
  EXPECT_FALSE(LoadQueue("a").has_value());
  EXPECT_TRUE(LoadQueue("c").has_value());

  kuv::rpc::UnregisterNotification("c");  // only the default group is touched
  EXPECT_TRUE(LoadQueue("c").has_value());
  kuv::rpc::UnregisterNotification("q");
  // Removing the notification does not bring back the service it displaced.
  EXPECT_FALSE(LoadQueue("q").has_value());
}

TEST_F(Registry, DispatchByExactMethodName) {
  kuv::testing::LogCapture log;
  kuv::rpc::RegisterService("TestRpcService", {"test_rpc"}, std::make_shared<PingOnly>());
  auto entry = *LoadQueue("test_rpc");
  const PingReq req = Ping(7);

  auto reply = entry.CallMethod("Ping", Envelope(req));
  ASSERT_TRUE(reply.ok()) << reply.status();
  ASSERT_NE(*reply, nullptr);
  // The reply arrives as a plain Message, so the cast is only valid because the method called was
  // Ping.
  EXPECT_EQ(static_cast<PingRsp&>(**reply).status(), 7);

  auto wrong_case = entry.CallMethod("ping", Envelope(req));
  EXPECT_EQ(wrong_case.status().message(), "Handler not found for Method ping in Service TestRpcService");
  // The line is logged at INFO severity; "[ERROR]" is merely part of its text, so a filter on
  // severity would miss it.
  EXPECT_TRUE(log.Contains(google::GLOG_INFO,
                           "[ERROR] Handler not found for Method ping in Service TestRpcService"));

  UpdateReq update;
  update.set_uuid("u");
  update.set_object("o");
  auto none = entry.CallMethod("Update", Envelope(update));
  ASSERT_TRUE(none.ok());
  // A handler that calls SetNoReply gives an OK status with a null pointer. Callers must test the
  // status first and then the pointer before they use the reply.
  EXPECT_EQ(*none, nullptr);  // no reply message

  PongReq pong;
  pong.set_uuid("u");
  pong.set_name("n");
  auto failed = entry.CallMethod("Pong", Envelope(pong));  // not overridden
  EXPECT_FALSE(failed.ok());
  // The text comes from the generated base class, which fails the controller for a method that is
  // not overridden; CallMethod turns that into an error status.
  EXPECT_EQ(failed.status().message(), "Method Pong() not implemented.");
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, "[ERROR] Failed invoking Method Pong in Service TestRpcService"));

  EXPECT_FALSE(entry.CallMethod("Ping", "\x0A\x05").ok());  // malformed request
}

// A client that records calls and answers Ping.
class RecordingClient : public kuv::rpc::RpcClient {
 public:
  // Keys pile up in call order, while metadata is overwritten by each call and so describes the
  // last one only.
  absl::Status Invoke(const kuv::rpc::CallContext& ctx, std::string_view key,
                      const google::protobuf::Message& request, google::protobuf::Message* reply) override {
    keys.emplace_back(key);
    metadata = ctx.metadata;
    if (key == "/TestRpcService/Ping") {
      static_cast<PingRsp*>(reply)->set_status(static_cast<const PingReq&>(request).count() + 1);
      return absl::OkStatus();
    }
    return absl::DeadlineExceededError("redis: nil");
  }
  void Run() override {}
  std::vector<std::string> keys;
  std::map<std::string, std::string> metadata;
};

TEST_F(Registry, GeneratedStubsCallThroughTheRegisteredClient) {
  RecordingClient client;
  kuv::rpc::RegisterClient(&client);
  kuv::rpc::TaskqueueChannel channel;
  TestRpcService_Stub stub(&channel);

  kuv::rpc::ClientController ctl;
  ctl.context().metadata["uuid"] = "se-1";
  const PingReq req = Ping(1);
  PingRsp rsp;
  // The results are read right after the call with no closure passed, so the channel has to finish
  // the call before it returns.
  stub.Ping(&ctl, &req, &rsp, nullptr);
  EXPECT_FALSE(ctl.Failed());
  EXPECT_EQ(rsp.status(), 2);
  // Checked before the next stub call, which would replace the recorded metadata with that of its
  // own controller.
  EXPECT_EQ(client.metadata["uuid"], "se-1");

  kuv::rpc::ClientController ctl2;
  PongRsp pong;
  stub.Pong(&ctl2, &PongReq::default_instance(), &pong, nullptr);
  EXPECT_TRUE(ctl2.Failed());
  EXPECT_EQ(ctl2.ErrorText(), "redis: nil");
  // ClientController keeps the whole status of the client, so a caller can tell a timeout from
  // other failures by its code and need not compare texts.
  EXPECT_EQ(ctl2.status().code(), absl::StatusCode::kDeadlineExceeded);

  // Another controller learns the text alone.
  kuv::rpc::ServerController other;
  stub.Pong(&other, &PongReq::default_instance(), &pong, nullptr);
  EXPECT_TRUE(other.Failed());
  EXPECT_EQ(other.ErrorText(), "redis: nil");
  // The channel builds each key as a slash, the service, a slash and the method. Failed calls are
  // listed too, hence Pong twice.
  EXPECT_THAT(client.keys, ::testing::ElementsAre("/TestRpcService/Ping", "/TestRpcService/Pong", "/TestRpcService/Pong"));

  // A failure set by its text has no code to keep; Reset clears it.
  kuv::rpc::ClientController by_text;
  by_text.SetFailed("broken");
  EXPECT_EQ(by_text.status(), absl::UnknownError("broken"));
  by_text.Reset();
  EXPECT_FALSE(by_text.Failed());
  EXPECT_EQ(by_text.ErrorText(), "");
}

}  // namespace
