// The generic services and their stubs: dispatch, default bodies, forwarding
// to the channel, channel ownership and the checks on foreign methods.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/service.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common.pb.h"
#include "crud_rpc.pb.h"
#include "infra/logging.h"
#include "service_doubles.h"
#include "test.pb.h"
#include "tests/schemas/schema_test_support.h"

namespace {

using namespace kuv::testing::schema;

using google::protobuf::Closure;
using google::protobuf::RpcController;
using google::protobuf::Service;

// A server that implements Ping alone.
class PingServer : public ::TestRpcService {
 public:
  void Ping(RpcController*, const ::PingReq* request, ::PingRsp* response, Closure* done) override {
    ++pings;
    last_request = request;
    if (response != nullptr) {
      response->set_status(0);
      response->set_i_am_alive(request->uuid());
    }
    done->Run();
  }
  int pings = 0;
  const ::PingReq* last_request = nullptr;
};

class NoCrudServer : public ::CrudService {};

TEST(GenericService, UnimplementedMethodsFailTheControllerAndCompleteOnce) {
  PingServer server;
  const auto* service = ::TestRpcService::descriptor();
  ASSERT_EQ(service->method_count(), 11);
  // Every method but Ping (index 3) falls to the default body.
  const char* const texts[] = {
      "Method Create() not implemented.",
      "Method Update() not implemented.",
      "Method Delete() not implemented.",
      nullptr,
      "Method Pong() not implemented.",
      "Method OneWay() not implemented.",
      "Method Vcenter() not implemented.",
      "Method HangTestServiceTimeout() not implemented.",
      "Method HangTestMethodTimeout() not implemented.",
      "Method TestOrder() not implemented.",
      "Method TestOrderAsync() not implemented.",
  };
  for (int i = 0; i < service->method_count(); ++i) {
    if (texts[i] == nullptr) continue;
    const MethodDescriptor* m = service->method(i);
    SCOPED_TRACE(m->name());
    std::unique_ptr<Message> req(server.GetRequestPrototype(m).New());
    std::unique_ptr<Message> rsp(server.GetResponsePrototype(m).New());
    FakeController ctrl;
    CountingClosure done;
    server.CallMethod(m, &ctrl, req.get(), rsp.get(), &done);
    EXPECT_TRUE(ctrl.Failed());
    EXPECT_EQ(ctrl.failed_calls(), 1);
    EXPECT_EQ(ctrl.ErrorText(), texts[i]);
    EXPECT_EQ(done.runs, 1);
    EXPECT_EQ(rsp->SerializePartialAsString(), "");  // the reply is left untouched
  }
  EXPECT_EQ(server.pings, 0);

  NoCrudServer crud;
  FakeController ctrl;
  CountingClosure done;
  ::UpdateReq req;
  ::UpdateRsp rsp;
  crud.CallMethod(::CrudService::descriptor()->FindMethodByName("Update"), &ctrl, &req, &rsp, &done);
  EXPECT_EQ(ctrl.ErrorText(), "Method Update() not implemented.");
  EXPECT_EQ(done.runs, 1);
  EXPECT_FALSE(rsp.has_status());
}

TEST(GenericService, CallMethodReachesTheImplementedOperation) {
  PingServer server;
  const MethodDescriptor* ping = ::TestRpcService::descriptor()->FindMethodByName("Ping");
  ::PingReq req;
  req.set_uuid("a");
  ::PingRsp rsp;
  FakeController ctrl;
  CountingClosure done;
  server.CallMethod(ping, &ctrl, &req, &rsp, &done);
  EXPECT_EQ(server.pings, 1);
  EXPECT_EQ(server.last_request, &req);
  EXPECT_FALSE(ctrl.Failed());
  EXPECT_EQ(done.runs, 1);
  EXPECT_EQ(rsp.i_am_alive(), "a");

  // Null request and reply are passed on as null.
  CountingClosure done2;
  server.CallMethod(ping, &ctrl, nullptr, nullptr, &done2);
  EXPECT_EQ(server.pings, 2);
  EXPECT_EQ(server.last_request, nullptr);
  EXPECT_EQ(done2.runs, 1);
}

TEST(GenericService, PrototypesFollowTheMethodTypes) {
  PingServer server;
  const auto* service = ::TestRpcService::descriptor();
  EXPECT_EQ(server.GetDescriptor(), service);
  EXPECT_EQ(service->file()->name(), "test.proto");
  EXPECT_EQ(service->file()->service(0), service);
  const struct {
    const char* method;
    const Message* request;
    const Message* response;
  } rows[] = {
      {"Create", &::CreateReq::default_instance(), &::CreateRsp::default_instance()},
      {"Update", &::UpdateReq::default_instance(), &::UpdateRsp::default_instance()},
      {"Delete", &::DeleteReq::default_instance(), &::DeleteRsp::default_instance()},
      {"Ping", &::PingReq::default_instance(), &::PingRsp::default_instance()},
      {"Pong", &::PongReq::default_instance(), &::PongRsp::default_instance()},
      {"OneWay", &::OneWayReq::default_instance(), &::VoidResponse::default_instance()},
      {"Vcenter", &::VcenterConnectReq::default_instance(), &::VcenterConnectResp::default_instance()},
      {"HangTestServiceTimeout", &::HangTestParameters::default_instance(),
       &::HangTestResponse::default_instance()},
      {"HangTestMethodTimeout", &::HangTestParameters::default_instance(),
       &::HangTestResponse::default_instance()},
      {"TestOrder", &::PingReq::default_instance(), &::VoidResponse::default_instance()},
      {"TestOrderAsync", &::PingReq::default_instance(), &::VoidResponse::default_instance()},
  };
  ASSERT_EQ(service->method_count(), static_cast<int>(std::size(rows)));
  for (int i = 0; i < service->method_count(); ++i) {
    SCOPED_TRACE(rows[i].method);
    const MethodDescriptor* m = service->method(i);
    EXPECT_EQ(m->name(), rows[i].method);  // declaration order
    EXPECT_EQ(&server.GetRequestPrototype(m), rows[i].request);
    EXPECT_EQ(&server.GetResponsePrototype(m), rows[i].response);
    EXPECT_EQ(m->input_type(), rows[i].request->GetDescriptor());
    EXPECT_EQ(m->output_type(), rows[i].response->GetDescriptor());
    EXPECT_FALSE(m->client_streaming());
    EXPECT_FALSE(m->server_streaming());
  }

  NoCrudServer crud;
  const auto* crud_service = ::CrudService::descriptor();
  ASSERT_EQ(crud_service->method_count(), 3);
  EXPECT_EQ(crud_service->file()->name(), "crud_rpc.proto");
  const Message& delete_req = crud.GetRequestPrototype(crud_service->method(2));
  EXPECT_EQ(&delete_req, &::DeleteReq::default_instance());
  EXPECT_FALSE(delete_req.IsInitialized());  // its uuid is unset
  EXPECT_EQ(&crud.GetResponsePrototype(crud_service->method(0)), &::CreateRsp::default_instance());
  EXPECT_EQ(&crud.GetResponsePrototype(crud_service->method(1)), &::UpdateRsp::default_instance());
}

TEST(GenericService, StubForwardsEachCallToTheChannelOnce) {
  RecordingChannel channel;
  ::TestRpcService_Stub stub(&channel);
  EXPECT_EQ(stub.channel(), &channel);
  EXPECT_EQ(stub.GetDescriptor(), ::TestRpcService::descriptor());

  FakeController ctrl;
  CountingClosure done;
  ::OneWayReq req;
  req.set_uuid(7);
  ::VoidResponse rsp;
  stub.OneWay(&ctrl, &req, &rsp, &done);
  ASSERT_EQ(channel.calls.size(), 1u);
  const RecordingChannel::Call& call = channel.calls[0];
  EXPECT_EQ(call.method, ::TestRpcService::descriptor()->method(5));
  EXPECT_EQ(call.method->name(), "OneWay");
  EXPECT_EQ(call.controller, &ctrl);
  EXPECT_EQ(call.request, &req);
  EXPECT_EQ(call.response, &rsp);
  EXPECT_EQ(call.done, &done);
  EXPECT_EQ(done.runs, 0);  // completion is the channel's business
  EXPECT_FALSE(ctrl.Failed());

  // Through CallMethod every method reaches the stub operation of its own index.
  const auto* service = ::TestRpcService::descriptor();
  for (int i = 0; i < service->method_count(); ++i) {
    const MethodDescriptor* m = service->method(i);
    SCOPED_TRACE(m->name());
    std::unique_ptr<Message> r(stub.GetRequestPrototype(m).New());
    std::unique_ptr<Message> s(stub.GetResponsePrototype(m).New());
    channel.calls.clear();
    stub.CallMethod(m, &ctrl, r.get(), s.get(), &done);
    ASSERT_EQ(channel.calls.size(), 1u);
    EXPECT_EQ(channel.calls[0].method, m);
    EXPECT_EQ(channel.calls[0].request, r.get());
    EXPECT_EQ(channel.calls[0].response, s.get());
  }

  RecordingChannel crud_channel;
  ::CrudService_Stub crud(&crud_channel);
  ::DeleteReq del;
  ::DeleteRsp del_rsp;
  crud.Delete(&ctrl, &del, &del_rsp, &done);
  ASSERT_EQ(crud_channel.calls.size(), 1u);
  EXPECT_EQ(crud_channel.calls[0].method, ::CrudService::descriptor()->FindMethodByName("Delete"));
}

TEST(GenericService, StubDeletesOnlyAChannelItOwns) {
  EXPECT_EQ(static_cast<int>(Service::STUB_OWNS_CHANNEL), 0);

  bool destroyed = false;
  { ::TestRpcService_Stub stub(new RecordingChannel(&destroyed), Service::STUB_OWNS_CHANNEL); }
  EXPECT_TRUE(destroyed);

  destroyed = false;
  {
    RecordingChannel channel(&destroyed);
    { ::TestRpcService_Stub stub(&channel); }
    EXPECT_FALSE(destroyed);
    { ::CrudService_Stub stub(&channel, Service::STUB_DOESNT_OWN_CHANNEL); }
    EXPECT_FALSE(destroyed);
  }
  EXPECT_TRUE(destroyed);  // by the channel's own scope

  { ::TestRpcService_Stub stub(nullptr, Service::STUB_OWNS_CHANNEL); }  // deletes nothing
}

using GenericServiceDeathTest = ::testing::Test;

TEST_F(GenericServiceDeathTest, AMethodOfAnotherServiceEndsTheProcess) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  const MethodDescriptor* foreign = ::CrudService::descriptor()->method(0);
  EXPECT_EXIT(
      {
        kuv::infra::RouteProtobufLog();
        PingServer server;
        (void)server.GetRequestPrototype(foreign);
      },
      ::testing::ExitedWithCode(kuv::infra::kFatalExitStatus),
      "CHECK failed: \\(method->service\\(\\)\\) == \\(descriptor\\(\\)\\): ");
  EXPECT_EXIT(
      {
        kuv::infra::RouteProtobufLog();
        PingServer server;
        (void)server.GetResponsePrototype(foreign);
      },
      ::testing::ExitedWithCode(kuv::infra::kFatalExitStatus),
      "CHECK failed: \\(method->service\\(\\)\\) == \\(descriptor\\(\\)\\): ");
  EXPECT_EXIT(
      {
        kuv::infra::RouteProtobufLog();
        NoCrudServer crud;
        FakeController ctrl;
        CountingClosure done;
        crud.CallMethod(::TestRpcService::descriptor()->method(0), &ctrl, nullptr, nullptr, &done);
      },
      ::testing::ExitedWithCode(kuv::infra::kFatalExitStatus), "CHECK failed: \\(method->service\\(\\)\\) == ");
}

}  // namespace
