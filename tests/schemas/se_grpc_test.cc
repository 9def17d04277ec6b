// The schemas of the SE-facing gRPC interfaces: the proxy stream, the token
// call and the SE controller interface. Their messages' wire form, and the
// generated services on a real loopback server (paths, call kinds and the
// answer of an operation that a server does not override).

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/rpc_method.h>
#include <grpcpp/impl/codegen/sync_stream.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "infra/logging.h"
#include "schema_test_support.h"
#include "se_controller_intf_rpc.grpc.pb.h"
#include "se_grpc_auth_rpc.grpc.pb.h"
#include "se_proxy_rpc.grpc.pb.h"
#include "taskqueue.pb.h"
#include "tests/schemas/grpc_loopback.h"
#include "tests/support/log_capture.h"

namespace {

using namespace kuv::testing::schema;

// A unary call on a literal path, without the generated stub, so that the
// path string itself is what reaches the server.
template <class Req, class Rsp>
grpc::Status CallByPath(grpc::ChannelInterface* channel, const char* path, const Req& req,
                        Rsp* rsp) {
  grpc::ClientContext ctx;
  const grpc::internal::RpcMethod method(path, grpc::internal::RpcMethod::NORMAL_RPC);
  return grpc::internal::BlockingUnaryCall<Req, Rsp, google::protobuf::MessageLite,
                                           google::protobuf::MessageLite>(channel, method, &ctx,
                                                                          req, rsp);
}

// ---- se_proxy_rpc.proto: messages ------------------------------------------------

TEST(SeProxyRpcSchema, FileLayout) {
  const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName("se_proxy_rpc.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
  EXPECT_EQ(file->package(), "");
  ASSERT_EQ(file->dependency_count(), 2);
  EXPECT_EQ(file->dependency(0)->name(), "taskqueue.proto");
  EXPECT_EQ(file->dependency(1)->name(), "options.proto");

  std::vector<std::string> messages;
  for (int i = 0; i < file->message_type_count(); ++i) messages.push_back(file->message_type(i)->name());
  EXPECT_THAT(messages, ::testing::ElementsAre("SeProxyMessage", "SeProxyInfoRequest",
                                               "SeProxyInfoResponse", "InMemoryMessage",
                                               "SeProxyStreamInfo"));
  ASSERT_EQ(file->enum_type_count(), 2);
  ASSERT_EQ(file->service_count(), 2);
  EXPECT_FALSE(file->options().cc_generic_services());

  // No explicit default and no custom option anywhere in the file.
  for (int i = 0; i < file->message_type_count(); ++i) {
    const auto* m = file->message_type(i);
    EXPECT_EQ(m->options().ByteSizeLong(), 0u) << m->name();
    for (int f = 0; f < m->field_count(); ++f) {
      EXPECT_FALSE(m->field(f)->has_default_value()) << m->field(f)->full_name();
      EXPECT_EQ(m->field(f)->options().ByteSizeLong(), 0u) << m->field(f)->full_name();
    }
  }
}

TEST(SeProxyRpcSchema, EnumNumbers) {
  EXPECT_EQ(SE_PROXY_MESSAGE_PROXY_TASK, 1);
  EXPECT_EQ(SE_PROXY_MESSAGE_DROP_TASK, 2);
  EXPECT_EQ(SE_PROXY_TEST_CONNECTION, 3);
  EXPECT_EQ(CONTROLLER_TO_SE_STREAM, 1);
  EXPECT_EQ(SE_TO_CONTROLLER_STREAM, 2);
  for (int n : {1, 2, 3}) EXPECT_TRUE(SeProxyMessageType_IsValid(n)) << n;
  for (int n : {0, 4, -1}) EXPECT_FALSE(SeProxyMessageType_IsValid(n)) << n;
  for (int n : {1, 2}) EXPECT_TRUE(SeProxyStreamType_IsValid(n)) << n;
  for (int n : {0, 3}) EXPECT_FALSE(SeProxyStreamType_IsValid(n)) << n;
  EXPECT_EQ(SeProxyMessageType_descriptor()->value_count(), 3);
  EXPECT_EQ(SeProxyStreamType_descriptor()->value_count(), 2);
}

TEST(SeProxyRpcSchema, MessageEncoding) {
  SeProxyMessage msg;
  msg.set_message_type(SE_PROXY_MESSAGE_PROXY_TASK);
  msg.set_se_uuid("a");
  msg.set_queue_name("q");
  const std::string head = Bytes({0x08, 0x01, 0x12, 0x01, 0x61, 0x1A, 0x01, 0x71});
  EXPECT_EQ(msg.SerializeAsString(), head);

  msg.set_message_id(300);
  msg.set_exclusive(true);
  msg.set_timeout(5);
  EXPECT_EQ(msg.SerializeAsString(), head + Bytes({0x20, 0xAC, 0x02, 0x30, 0x01, 0x38, 0x05}));

  // A negative message_id takes ten bytes of varint.
  msg.set_message_id(-1);
  msg.clear_exclusive();
  msg.clear_timeout();
  EXPECT_EQ(msg.SerializeAsString(),
            head + Bytes({0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
}

TEST(SeProxyRpcSchema, RequiredFieldsAndUnknownMessageType) {
  // message_type 4 is no SeProxyMessageType: the field stays unset, the number
  // is kept among the unknown fields, and the checking parse fails.
  const std::string wire = Bytes({0x08, 0x04, 0x12, 0x01, 0x61, 0x1A, 0x01, 0x71});
  EXPECT_FALSE(SeProxyMessage().ParseFromString(wire));
  SeProxyMessage partial;
  ASSERT_TRUE(partial.ParsePartialFromString(wire));
  EXPECT_FALSE(partial.has_message_type());
  EXPECT_EQ(partial.message_type(), SE_PROXY_MESSAGE_PROXY_TASK);
  EXPECT_FALSE(partial.IsInitialized());
  const UnknownFieldSet& unknown = partial.GetReflection()->GetUnknownFields(partial);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 1);
  EXPECT_EQ(unknown.field(0).varint(), 4u);

  SeProxyMessage msg;
  msg.set_message_type(SE_PROXY_MESSAGE_DROP_TASK);
  msg.set_se_uuid("se-1");
  EXPECT_FALSE(msg.IsInitialized());  // queue_name missing
  msg.set_queue_name("");
  EXPECT_TRUE(msg.IsInitialized());

  // A present task_base must itself be complete.
  TaskBase* task = msg.mutable_task_base();
  task->set_uuid("t-1");
  task->set_sender_node_uuid("node-1");
  EXPECT_FALSE(msg.IsInitialized());
  EXPECT_THAT(msg.InitializationErrorString(), ::testing::HasSubstr("task_base.type"));
  task->set_type(TASK_TYPE_REQUEST);
  EXPECT_TRUE(msg.IsInitialized());
  task->mutable_request()->set_method(1);
  EXPECT_FALSE(msg.IsInitialized());  // request.method_name missing
  task->mutable_request()->set_method_name("Ping");
  ASSERT_TRUE(msg.IsInitialized());

  SeProxyMessage back;
  ASSERT_TRUE(back.ParseFromString(msg.SerializeAsString()));
  EXPECT_EQ(back.task_base().request().method_name(), "Ping");

  // The default task_base is the default TaskBase.
  EXPECT_EQ(&SeProxyMessage::default_instance().task_base(), &TaskBase::default_instance());
}

TEST(SeProxyRpcSchema, StreamInfoReadsDefaultsAndKeepsUnknownStreamType) {
  SeProxyStreamInfo info;
  ASSERT_TRUE(info.ParseFromString(Bytes({0x08, 0x07, 0x30, 0x01})));
  EXPECT_FALSE(info.has_stream_type());
  EXPECT_EQ(info.stream_type(), CONTROLLER_TO_SE_STREAM);
  EXPECT_EQ(info.num_stream_reconnects(), 1);
  EXPECT_EQ(info.SerializeAsString(), Bytes({0x30, 0x01, 0x08, 0x07}));  // unknown last

  SeProxyInfoResponse rsp;
  rsp.set_se_proxy_uptime_seconds(2);
  SeProxyStreamInfo* s = rsp.add_streams();
  s->set_stream_type(SE_TO_CONTROLLER_STREAM);
  InMemoryMessage* held = s->add_in_memory_messages();
  held->set_method_name("m");
  held->set_task_uuid("t");
  held->set_message_id(3);
  EXPECT_EQ(rsp.SerializeAsString(),
            Bytes({0x0A, 0x0C, 0x08, 0x02, 0x3A, 0x08, 0x0A, 0x01, 'm', 0x12, 0x01, 't', 0x18,
                   0x03, 0x10, 0x02}));

  SeProxyInfoRequest req;
  EXPECT_EQ(req.SerializeAsString(), "");
  req.add_se_uuid("SE-1");
  req.add_se_uuid("se-2");
  EXPECT_EQ(req.SerializeAsString(), Bytes({0x0A, 0x04, 'S', 'E', '-', '1', 0x0A, 0x04, 's', 'e', '-', '2'}));
}

// ---- se_grpc_auth_rpc.proto: messages --------------------------------------------

TEST(SeGrpcAuthRpcSchema, FileLayout) {
  const FileDescriptor* file =
      DescriptorPool::generated_pool()->FindFileByName("se_grpc_auth_rpc.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->options().ByteSizeLong(), 0u);
  ASSERT_EQ(file->message_type_count(), 2);
  EXPECT_EQ(file->message_type(0)->name(), "AuthenticateRequest");
  EXPECT_EQ(file->message_type(1)->name(), "AuthenticateResponse");
  for (int i = 0; i < file->message_type_count(); ++i) {
    const auto* m = file->message_type(i);
    for (int f = 0; f < m->field_count(); ++f) {
      EXPECT_TRUE(m->field(f)->is_optional()) << m->field(f)->full_name();
      EXPECT_FALSE(m->field(f)->has_default_value()) << m->field(f)->full_name();
    }
  }
}

TEST(SeGrpcAuthRpcSchema, MessageEncoding) {
  AuthenticateRequest empty;
  EXPECT_EQ(empty.SerializeAsString(), "");
  ASSERT_TRUE(empty.ParseFromString(""));
  EXPECT_FALSE(empty.has_se_uuid());
  EXPECT_FALSE(empty.has_se_base64_sig());
  EXPECT_EQ(empty.se_uuid(), "");

  AuthenticateRequest req;
  req.set_se_base64_sig("c2ln");
  req.set_se_uuid("se-1");
  EXPECT_EQ(req.SerializeAsString(),
            Bytes({0x0A, 0x04, 's', 'e', '-', '1', 0x12, 0x04, 'c', '2', 'l', 'n'}));

  AuthenticateResponse rsp;
  EXPECT_EQ(rsp.SerializeAsString(), "");  // unset success is absent
  rsp.set_success(false);
  EXPECT_EQ(rsp.SerializeAsString(), Bytes({0x08, 0x00}));

  AuthenticateResponse ordered;  // token set first, success still written first
  ordered.set_token("x");
  ordered.set_success(true);
  EXPECT_EQ(ordered.SerializeAsString(), Bytes({0x08, 0x01, 0x12, 0x01, 'x'}));
}

TEST(SeGrpcAuthRpcSchema, InvalidUtf8IsLoggedUnderTheFieldNameAndKept) {
  kuv::infra::RouteProtobufLog();
  kuv::testing::LogCapture capture;
  const std::string wire = Bytes({0x0A, 0x02, 0xC3, 0x28});
  AuthenticateRequest req;
  ASSERT_TRUE(req.ParseFromString(wire));
  EXPECT_EQ(req.se_uuid(), Bytes({0xC3, 0x28}));
  EXPECT_TRUE(capture.Contains(google::GLOG_ERROR, "AuthenticateRequest.se_uuid"));
}

// ---- se_controller_intf_rpc.proto: messages --------------------------------------

TEST(SeControllerIntfRpcSchema, FileLayoutAndEncoding) {
  const FileDescriptor* file =
      DescriptorPool::generated_pool()->FindFileByName("se_controller_intf_rpc.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);  // no syntax line: proto2
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->enum_type_count(), 0);
  ASSERT_EQ(file->message_type_count(), 3);
  EXPECT_EQ(file->message_type(0)->name(), "SeControllerIntfRequest");
  EXPECT_EQ(file->message_type(1)->name(), "SeControllerIntfResponse");
  EXPECT_EQ(file->message_type(2)->name(), "SeControllerIntfBoolResponse");
  EXPECT_EQ(SeControllerIntfRequest::descriptor()->field_count(), 0);

  SeControllerIntfRequest req;
  EXPECT_EQ(req.SerializeAsString(), "");
  const std::string foreign = Bytes({0x08, 0x05, 0x12, 0x01, 'z'});
  ASSERT_TRUE(req.ParseFromString(foreign));  // undeclared fields are kept
  EXPECT_EQ(req.SerializeAsString(), foreign);

  SeControllerIntfBoolResponse flag;
  flag.set_result(false);
  EXPECT_EQ(flag.SerializeAsString(), Bytes({0x08, 0x00}));
  SeControllerIntfResponse text;
  text.set_result("");
  EXPECT_EQ(text.SerializeAsString(), Bytes({0x0A, 0x00}));
  text.set_result("ab\n");
  EXPECT_EQ(text.SerializeAsString(), Bytes({0x0A, 0x03, 'a', 'b', '\n'}));
  EXPECT_EQ(SeControllerIntfResponse().SerializeAsString(), "");
}

// ---- gRPC services: descriptors and registration ----------------------------------

struct GrpcMethod {
  const char* service;
  const char* method;
  const char* input;
  const char* output;
  bool client_streaming;
  bool server_streaming;
};

TEST(SeGrpcServices, MethodsAsDeclared) {
  const GrpcMethod kMethods[] = {
      {"SeProxyService", "Connect", "SeProxyMessage", "SeProxyMessage", true, true},
      {"SeProxyDebugService", "GetStreamStats", "SeProxyInfoRequest", "SeProxyInfoResponse", false,
       false},
      {"SeGrpcAuthService", "Authenticate", "AuthenticateRequest", "AuthenticateResponse", false,
       false},
      {"SeControllerIntfService", "GetAdminPassword", "SeControllerIntfRequest",
       "SeControllerIntfResponse", false, false},
      {"SeControllerIntfService", "GetSePatch", "SeControllerIntfRequest",
       "SeControllerIntfResponse", false, false},
      {"SeControllerIntfService", "GetTag", "SeControllerIntfRequest", "SeControllerIntfResponse",
       false, false},
      {"SeControllerIntfService", "GetKuvSeUserPubKey", "SeControllerIntfRequest",
       "SeControllerIntfResponse", false, false},
      {"SeControllerIntfService", "UpgradeAbortInProgress", "SeControllerIntfRequest",
       "SeControllerIntfBoolResponse", false, false},
  };
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  for (const auto& m : kMethods) {
    SCOPED_TRACE(std::string(m.service) + "/" + m.method);
    const auto* svc = pool->FindServiceByName(m.service);
    ASSERT_NE(svc, nullptr);
    EXPECT_EQ(svc->options().ByteSizeLong(), 0u);  // no queue, no time-out
    const auto* method = svc->FindMethodByName(m.method);
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(method->input_type()->full_name(), m.input);
    EXPECT_EQ(method->output_type()->full_name(), m.output);
    EXPECT_EQ(method->client_streaming(), m.client_streaming);
    EXPECT_EQ(method->server_streaming(), m.server_streaming);
    EXPECT_EQ(method->options().ByteSizeLong(), 0u);
  }
  // Declaration order of the five SE controller interface methods.
  const auto* intf = SeControllerIntfRequest::descriptor()->file()->service(0);
  ASSERT_EQ(intf->method_count(), 5);
  const char* order[] = {"GetAdminPassword", "GetSePatch", "GetTag", "GetKuvSeUserPubKey",
                         "UpgradeAbortInProgress"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(intf->method(i)->name(), order[i]);
  EXPECT_EQ(pool->FindServiceByName("SeProxyService")->method_count(), 1);
  EXPECT_EQ(pool->FindServiceByName("SeProxyDebugService")->method_count(), 1);
  EXPECT_EQ(pool->FindServiceByName("SeGrpcAuthService")->method_count(), 1);
}

// Exposes the handler that the generated constructor registered per method.
template <class Base>
class HandlerProbe : public Base {
 public:
  grpc::internal::MethodHandler* Handler(int index) { return this->GetHandler(index); }
};

// The handler kind that a generated constructor registered for method i.
template <class Handler, class Service>
bool RegisteredAs(HandlerProbe<Service>& service, int index) {
  return dynamic_cast<Handler*>(service.Handler(index)) != nullptr;
}

template <class Service, class Req, class Rsp>
using UnaryHandler = grpc::internal::RpcMethodHandler<Service, Req, Rsp, grpc::protobuf::MessageLite,
                                                      grpc::protobuf::MessageLite>;

TEST(SeGrpcServices, GeneratedServicesRegisterTheirMethodKinds) {
  HandlerProbe<SeProxyService::Service> proxy;
  using ConnectHandler =
      grpc::internal::BidiStreamingHandler<SeProxyService::Service, SeProxyMessage, SeProxyMessage>;
  EXPECT_TRUE(RegisteredAs<ConnectHandler>(proxy, 0));
  EXPECT_TRUE(proxy.has_synchronous_methods());

  HandlerProbe<SeGrpcAuthService::Service> auth;
  using AuthHandler =
      UnaryHandler<SeGrpcAuthService::Service, AuthenticateRequest, AuthenticateResponse>;
  EXPECT_TRUE(RegisteredAs<AuthHandler>(auth, 0));

  HandlerProbe<SeProxyDebugService::Service> debug;
  using StatsHandler =
      UnaryHandler<SeProxyDebugService::Service, SeProxyInfoRequest, SeProxyInfoResponse>;
  EXPECT_TRUE(RegisteredAs<StatsHandler>(debug, 0));

  HandlerProbe<SeControllerIntfService::Service> intf;
  using TextHandler = UnaryHandler<SeControllerIntfService::Service, SeControllerIntfRequest,
                                   SeControllerIntfResponse>;
  using BoolHandler = UnaryHandler<SeControllerIntfService::Service, SeControllerIntfRequest,
                                   SeControllerIntfBoolResponse>;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(RegisteredAs<TextHandler>(intf, i)) << i;
  EXPECT_TRUE(RegisteredAs<BoolHandler>(intf, 4));
}

// ---- gRPC services on a loopback server --------------------------------------------

TEST(SeGrpcServices, OperationsNotOverriddenAnswerUnimplemented) {
  {
    SeControllerIntfService::Service base;
    LoopbackServer server(&base);
    ASSERT_TRUE(server.ok());
    // The options handed to NewStub change nothing.
    grpc::StubOptions options("unused-suffix");
    auto stub = SeControllerIntfService::NewStub(server.Channel(), options);
    const SeControllerIntfRequest req;
    using Call = std::function<grpc::Status(grpc::ClientContext*)>;
    SeControllerIntfResponse text;
    text.set_result("untouched");
    SeControllerIntfBoolResponse flag;
    const std::vector<std::pair<const char*, Call>> calls = {
        {"GetTag", [&](grpc::ClientContext* c) { return stub->GetTag(c, req, &text); }},
        {"GetAdminPassword",
         [&](grpc::ClientContext* c) { return stub->GetAdminPassword(c, req, &text); }},
        {"GetSePatch", [&](grpc::ClientContext* c) { return stub->GetSePatch(c, req, &text); }},
        {"GetKuvSeUserPubKey",
         [&](grpc::ClientContext* c) { return stub->GetKuvSeUserPubKey(c, req, &text); }},
        {"UpgradeAbortInProgress",
         [&](grpc::ClientContext* c) { return stub->UpgradeAbortInProgress(c, req, &flag); }},
    };
    for (const auto& [name, call] : calls) {
      SCOPED_TRACE(name);
      grpc::ClientContext ctx;
      const grpc::Status status = call(&ctx);
      EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
      EXPECT_EQ(static_cast<int>(status.error_code()), 12);
      EXPECT_EQ(status.error_message(), "");
    }
    EXPECT_EQ(text.result(), "untouched");
    EXPECT_FALSE(flag.has_result());
  }
  {
    SeGrpcAuthService::Service base;
    LoopbackServer server(&base);
    ASSERT_TRUE(server.ok());
    AuthenticateResponse rsp;
    grpc::ClientContext ctx;
    const grpc::Status status =
        SeGrpcAuthService::NewStub(server.Channel())->Authenticate(&ctx, AuthenticateRequest(), &rsp);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(status.error_message(), "");
  }
  {
    SeProxyDebugService::Service base;
    LoopbackServer server(&base);
    ASSERT_TRUE(server.ok());
    SeProxyInfoResponse rsp;
    grpc::ClientContext ctx;
    const grpc::Status status = SeProxyDebugService::NewStub(server.Channel())
                                    ->GetStreamStats(&ctx, SeProxyInfoRequest(), &rsp);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(status.error_message(), "");
  }
  {
    SeProxyService::Service base;
    LoopbackServer server(&base);
    ASSERT_TRUE(server.ok());
    grpc::ClientContext ctx;
    auto stream = SeProxyService::NewStub(server.Channel())->Connect(&ctx);
    SeProxyMessage in;
    EXPECT_FALSE(stream->Read(&in));
    const grpc::Status status = stream->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(status.error_message(), "");
  }
}

// Serves two of the five operations; the others keep the base body.
class PartialIntf final : public SeControllerIntfService::Service {
 public:
  grpc::Status GetTag(grpc::ServerContext*, const SeControllerIntfRequest*,
                      SeControllerIntfResponse* rsp) override {
    rsp->set_result("tag-1");
    return grpc::Status::OK;
  }
  grpc::Status UpgradeAbortInProgress(grpc::ServerContext*, const SeControllerIntfRequest*,
                                      SeControllerIntfBoolResponse* rsp) override {
    rsp->set_result(false);
    return grpc::Status::OK;
  }
};

TEST(SeGrpcServices, ControllerInterfacePathsReachTheOverriddenOperations) {
  PartialIntf service;
  LoopbackServer server(&service);
  ASSERT_TRUE(server.ok());
  auto channel = server.Channel();

  SeControllerIntfResponse text;
  grpc::Status status =
      CallByPath(channel.get(), "/SeControllerIntfService/GetTag", SeControllerIntfRequest(), &text);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(text.result(), "tag-1");

  SeControllerIntfBoolResponse flag;
  status = CallByPath(channel.get(), "/SeControllerIntfService/UpgradeAbortInProgress",
                      SeControllerIntfRequest(), &flag);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(flag.has_result());  // false, but present
  EXPECT_FALSE(flag.result());

  status = CallByPath(channel.get(), "/SeControllerIntfService/GetSePatch",
                      SeControllerIntfRequest(), &text);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "");
}

class FixedAuth final : public SeGrpcAuthService::Service {
 public:
  grpc::Status Authenticate(grpc::ServerContext*, const AuthenticateRequest* req,
                            AuthenticateResponse* rsp) override {
    rsp->set_success(true);
    rsp->set_token("token-for-" + req->se_uuid());
    return grpc::Status::OK;
  }
};

TEST(SeGrpcServices, AuthenticateIsAUnaryCallOnItsPath) {
  FixedAuth service;
  LoopbackServer server(&service);
  ASSERT_TRUE(server.ok());
  AuthenticateRequest req;
  req.set_se_uuid("se-1");
  AuthenticateResponse rsp;
  const grpc::Status status =
      CallByPath(server.Channel().get(), "/SeGrpcAuthService/Authenticate", req, &rsp);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(rsp.success());
  EXPECT_EQ(rsp.token(), "token-for-se-1");
}

// Answers every message on the stream with a copy whose message_id is one higher.
class EchoProxy final : public SeProxyService::Service {
 public:
  grpc::Status Connect(grpc::ServerContext*,
                       grpc::ServerReaderWriter<SeProxyMessage, SeProxyMessage>* stream) override {
    SeProxyMessage msg;
    while (stream->Read(&msg)) {
      msg.set_message_id(msg.message_id() + 1);
      if (!stream->Write(msg)) break;
    }
    return grpc::Status::OK;
  }
};

TEST(SeGrpcServices, ConnectIsABidirectionalStreamOnItsPath) {
  EchoProxy service;
  LoopbackServer server(&service);
  ASSERT_TRUE(server.ok());
  auto channel = server.Channel();

  grpc::ClientContext ctx;
  const grpc::internal::RpcMethod method("/SeProxyService/Connect",
                                         grpc::internal::RpcMethod::BIDI_STREAMING);
  std::unique_ptr<grpc::ClientReaderWriter<SeProxyMessage, SeProxyMessage>> stream(
      grpc::internal::ClientReaderWriterFactory<SeProxyMessage, SeProxyMessage>::Create(
          channel.get(), method, &ctx));
  for (int id : {1, 2, 3}) {
    SeProxyMessage out;
    out.set_message_type(SE_PROXY_MESSAGE_PROXY_TASK);
    out.set_se_uuid("se-1");
    out.set_queue_name("se-to-controller:se-1");
    out.set_message_id(id);
    ASSERT_TRUE(stream->Write(out));
    SeProxyMessage in;
    ASSERT_TRUE(stream->Read(&in));
    EXPECT_EQ(in.message_id(), id + 1);
    EXPECT_EQ(in.queue_name(), "se-to-controller:se-1");
  }
  ASSERT_TRUE(stream->WritesDone());
  SeProxyMessage none;
  EXPECT_FALSE(stream->Read(&none));
  const grpc::Status status = stream->Finish();
  EXPECT_TRUE(status.ok()) << status.error_message();
}

}  // namespace
