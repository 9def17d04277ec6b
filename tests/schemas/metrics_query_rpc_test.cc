// The two ways of asking for metrics: the task-queue service MetricsQueryService
// (metrics_query_rpc) and the gRPC collection API metrics_api_server
// (metricsapi_rpc), with its collection messages.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/rpc_method.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "grpc_loopback.h"
#include "metrics_query.pb.h"
#include "metrics_query_rpc.pb.h"
#include "metricsapi_rpc.grpc.pb.h"
#include "metricsapi_rpc.pb.h"
#include "options.pb.h"
#include "schema_test_support.h"
#include "service_doubles.h"

namespace {

using namespace kuv::testing::schema;

using google::protobuf::Closure;
using google::protobuf::RpcController;
using google::protobuf::Service;

// ---- metrics_query_rpc.proto ----------------------------------------------------------

TEST(MetricsQueryServiceContract, FileAndService) {
  // Found by name without any class of the file having been used here first.
  const FileDescriptor* file =
      DescriptorPool::generated_pool()->FindFileByName("metrics_query_rpc.proto");
  // The assertion is fatal because the lines below dereference file; after a failed lookup,
  // EXPECT_NE would let the test run on into a null pointer.
  ASSERT_NE(file, nullptr);
  EXPECT_NE(DescriptorPool::generated_pool()->FindServiceByName("MetricsQueryService"), nullptr);
  EXPECT_THAT(Imports(file), ElementsAre("options.proto", "metrics_query.proto"));
  EXPECT_EQ(file->message_type_count(), 0);
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
  EXPECT_TRUE(file->options().cc_generic_services());
  EXPECT_TRUE(file->options().py_generic_services());
  // The has_ accessor tells an absent option from one set to false. Together with the count of 2
  // it pins the two generic-service options above as the complete set, so a further file option
  // breaks the test.
  EXPECT_FALSE(file->options().has_java_generic_services());
  EXPECT_EQ(SetFieldCount(file->options()), 2);

  ASSERT_EQ(file->service_count(), 1);
  const auto* service = ::MetricsQueryService::descriptor();
  EXPECT_EQ(file->service(0), service);
  EXPECT_EQ(service->full_name(), "MetricsQueryService");
  EXPECT_EQ(service->options().GetExtension(service_q_name), "metricsquery");
  EXPECT_FALSE(service->options().HasExtension(service_rpc_timeout));
  EXPECT_EQ(SetFieldCount(service->options()), 1);
  ASSERT_EQ(service->method_count(), 1);
  const MethodDescriptor* read = service->method(0);
  EXPECT_EQ(read->full_name(), "MetricsQueryService.Read");
  EXPECT_EQ(read->input_type(), ::MetricsQuery::descriptor());
  EXPECT_EQ(read->output_type(), ::MetricsQueryResponse::descriptor());
  EXPECT_EQ(SetFieldCount(read->options()), 0);
}

// The generated service class has a protected constructor, so an empty subclass is needed to get
// an object. It inherits the generated body of Read, which the first half of the dispatch test
// runs.
class PlainQueryService : public ::MetricsQueryService {};

// Keeps the four pointers that Read was called with, so that a test can compare them with what it
// passed to CallMethod. The pointers are borrowed and stay valid no longer than the caller's
// objects.
class AnsweringQueryService : public ::MetricsQueryService {
 public:
  void Read(RpcController* controller, const ::MetricsQuery* request,
            ::MetricsQueryResponse* response, Closure* done) override {
    seen_controller = controller;
    seen_request = request;
    seen_response = response;
    seen_done = done;
    response->set_id(request->id());
    // The reply is filled before done runs, because done tells the caller that the response is
    // complete, and a callback may release the messages.
    done->Run();
  }
  RpcController* seen_controller = nullptr;
  const ::MetricsQuery* seen_request = nullptr;
  ::MetricsQueryResponse* seen_response = nullptr;
  Closure* seen_done = nullptr;
};

TEST(MetricsQueryServiceContract, PrototypesDispatchAndDefaultBody) {
  PlainQueryService plain;
  const MethodDescriptor* read = ::MetricsQueryService::descriptor()->method(0);
  EXPECT_EQ(plain.GetDescriptor(), ::MetricsQueryService::descriptor());
  // Addresses are compared, not contents: the service hands out the shared default instances as
  // prototypes, from which a generic caller creates messages of the right type with New().
  EXPECT_EQ(&plain.GetRequestPrototype(read), &::MetricsQuery::default_instance());
  EXPECT_EQ(&plain.GetResponsePrototype(read), &::MetricsQueryResponse::default_instance());

  // The default body fails the call, runs done once and leaves the reply.
  ::MetricsQuery query;
  query.set_id("q7");
  ::MetricsQueryResponse reply;
  // Set before the call so that a body that cleared the reply would be noticed. metric_id is field
  // 1, so its tag is 1 << 3 | 2 = 0A, followed by the length 04 and the four letters.
  reply.set_metric_id("kept");
  FakeController ctrl;
  CountingClosure done;
  // CallMethod picks the virtual method from the descriptor and casts both messages down to that
  // method's types, so they must be of the types that the prototypes above show.
  plain.CallMethod(read, &ctrl, &query, &reply, &done);
  EXPECT_EQ(ctrl.ErrorText(), "Method Read() not implemented.");
  EXPECT_EQ(ctrl.ErrorText().size(), 30u);
  EXPECT_EQ(ctrl.failed_calls(), 1);
  EXPECT_EQ(done.runs, 1);
  EXPECT_EQ(Wire(reply), Hex(Unhex("0A 04") + "kept"));

  AnsweringQueryService answering;
  FakeController ok;
  CountingClosure finished;
  ::MetricsQueryResponse answer;
  answering.CallMethod(read, &ok, &query, &answer, &finished);
  // Pointer equality proves that dispatch passes the caller's own objects on, with no copy and no
  // wrapper round the controller or the closure.
  EXPECT_EQ(answering.seen_controller, &ok);
  EXPECT_EQ(answering.seen_request, &query);
  EXPECT_EQ(answering.seen_response, &answer);
  EXPECT_EQ(answering.seen_done, &finished);
  EXPECT_EQ(answer.id(), "q7");
  EXPECT_FALSE(ok.Failed());
  EXPECT_EQ(finished.runs, 1);
}

TEST(MetricsQueryServiceContract, StubForwardsAndOwnsAsTold) {
  RecordingChannel channel;
  ::MetricsQueryService_Stub stub(&channel);
  const ::MetricsQuery query;
  ::MetricsQueryResponse answer;
  FakeController ctrl;
  CountingClosure done;
  stub.Read(&ctrl, &query, &answer, &done);
  ASSERT_EQ(channel.calls.size(), 1u);
  EXPECT_EQ(channel.calls[0].method->full_name(), "MetricsQueryService.Read");
  EXPECT_EQ(channel.calls[0].controller, &ctrl);
  EXPECT_EQ(channel.calls[0].request, &query);
  EXPECT_EQ(channel.calls[0].response, &answer);
  EXPECT_EQ(channel.calls[0].done, &done);
  // The channel records the call without completing it, so a run counted here would have come from
  // the stub itself.
  EXPECT_EQ(done.runs, 0);
  EXPECT_FALSE(ctrl.Failed());

  // The counter lives outside the channel so that it can still be read after the channel has been
  // deleted.
  int destroyed = 0;
  // Allocated with new because the last stub below takes ownership and deletes it. The first two
  // stubs must leave it alive, and shared must not be used once the owning stub's scope has ended.
  auto* shared = new RecordingChannel(&destroyed);
  { ::MetricsQueryService_Stub one_arg(shared); }
  { ::MetricsQueryService_Stub not_owning(shared, Service::STUB_DOESNT_OWN_CHANNEL); }
  EXPECT_EQ(destroyed, 0);
  { ::MetricsQueryService_Stub owning(shared, Service::STUB_OWNS_CHANNEL); }
  EXPECT_EQ(destroyed, 1);
}

// ---- metricsapi_rpc.proto: the collection messages ---------------------------------------

TEST(MetricsCollectionApi, FileFrame) {
  const FileDescriptor* file =
      DescriptorPool::generated_pool()->FindFileByName("metricsapi_rpc.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_THAT(Imports(file), ElementsAre("options.proto", "metrics_query.proto"));
  EXPECT_EQ(SetFieldCount(file->options()), 0);  // gRPC only: no generic service
  ASSERT_EQ(file->enum_type_count(), 1);
  EXPECT_EQ(file->enum_type(0), RequestType_descriptor());
  ASSERT_EQ(file->message_type_count(), 2);
  EXPECT_EQ(file->message_type(0)->name(), "CollectionQuery");
  EXPECT_EQ(file->message_type(1)->name(), "CollectionResponse");
  ASSERT_EQ(file->service_count(), 1);
  const MethodDescriptor* get = file->service(0)->method(0);
  EXPECT_EQ(file->service(0)->name(), "metrics_api_server");
  EXPECT_EQ(get->name(), "GetMetrics");
  EXPECT_EQ(get->input_type(), ::CollectionQuery::descriptor());
  EXPECT_EQ(get->output_type(), ::CollectionResponse::descriptor());
  EXPECT_FALSE(get->client_streaming());
  EXPECT_FALSE(get->server_streaming());
  // The method's body is empty but present in the registered schema.
  google::protobuf::MethodDescriptorProto method_proto;
  // options() gives a default object when a method has no options, so it cannot tell an empty body
  // from a missing one. The copy into a MethodDescriptorProto keeps that presence.
  get->CopyTo(&method_proto);
  EXPECT_TRUE(method_proto.has_options());
  EXPECT_EQ(SetFieldCount(get->options()), 0);

  EXPECT_EQ(RequestType_descriptor()->value_count(), 2);
  // The enum travels as its number, so renumbering would change the meaning of encoded queries
  // while the code still compiled.
  EXPECT_EQ(MetricsCollection, 0);
  EXPECT_EQ(AnomalyzerCollection, 1);
  for (int n : {-1, 2, 5}) EXPECT_FALSE(RequestType_IsValid(n)) << n;
  EXPECT_TRUE(RequestType_IsValid(0));
  EXPECT_TRUE(RequestType_IsValid(1));
  for (const auto* d : {::CollectionQuery::descriptor(), ::CollectionResponse::descriptor()}) {
    EXPECT_FALSE(d->FindFieldByName("type")->has_default_value()) << d->name();
    EXPECT_EQ(d->FindFieldByName("metrics")->number(), 2) << d->name();
    EXPECT_EQ(d->FindFieldByName("anomaly")->number(), 3) << d->name();
  }
  EXPECT_EQ(::CollectionResponse::descriptor()->FindFieldByName("anomaly")->message_type(),
            ::AnomalyzerQueryResponse::descriptor());
}

TEST(MetricsCollectionApi, Wire) {
  ::CollectionQuery empty;
  EXPECT_EQ(Wire(empty), "");
  // Empty input parses because no field at this level is required. It leaves type absent, and an
  // absent enum without a declared default reads as its first value.
  ASSERT_TRUE(empty.ParseFromString(""));
  EXPECT_FALSE(empty.has_type());
  EXPECT_EQ(empty.type(), MetricsCollection);

  ::CollectionQuery typed;
  typed.set_type(AnomalyzerCollection);
  EXPECT_EQ(Wire(typed), "08 01");

  // 5 is no RequestType: kept as field 1 and written after the lists.
  ::CollectionQuery odd;
  ASSERT_TRUE(odd.ParseFromString(Unhex("08 05 12 00")));
  // In proto2 an undeclared enum number goes to the unknown fields, so type counts as absent.
  // Unknown fields are written after the known ones, which moves 08 05 behind 12 00.
  EXPECT_FALSE(odd.has_type());
  EXPECT_EQ(Wire(odd), "12 00 08 05");

  ::CollectionQuery one;
  one.add_metrics();
  EXPECT_EQ(Wire(one), "12 00");

  // An anomaly query without its two required fields makes the batch
  // uninitialized; the metrics query alone does not.
  ::CollectionQuery both;
  // ParsePartialFromString skips the check for required fields, so the incomplete elements can be
  // inspected. The tags 12 and 1A are fields 2 and 3 with wire type 2, and each 00 is an empty
  // element.
  ASSERT_TRUE(both.ParsePartialFromString(Unhex("12 00 1A 00")));
  ASSERT_EQ(both.metrics_size(), 1);
  ASSERT_EQ(both.anomaly_size(), 1);
  EXPECT_EQ(Wire(both.metrics(0)), "");
  EXPECT_FALSE(both.anomaly(0).has_metric_entity());
  EXPECT_FALSE(both.IsInitialized());
  EXPECT_FALSE(::CollectionQuery().ParseFromString(Unhex("12 00 1A 00")));
  both.clear_anomaly();
  EXPECT_TRUE(both.IsInitialized());

  // The pairing of type and lists is not enforced.
  ::CollectionQuery mismatched;
  mismatched.set_type(MetricsCollection);
  auto* anomaly = mismatched.add_anomaly();
  // Both required fields are filled in so that the round trip below can fail only over the
  // pairing, not over initialization.
  anomaly->set_metric_entity(VSERVER_METRICS_ENTITY);
  anomaly->set_entity_uuid("vs-1");
  ::CollectionQuery back;
  ASSERT_TRUE(back.ParseFromString(mismatched.SerializeAsString()));
  EXPECT_EQ(back.type(), MetricsCollection);
  EXPECT_EQ(back.anomaly_size(), 1);
  EXPECT_EQ(Wire(back), Wire(mismatched));

  // A filter without rel_param inside a metrics query reaches the batch.
  ::CollectionQuery filtered;
  // IsInitialized descends from the batch through the metrics query into its filter, so one
  // incomplete filter makes the whole batch unparsable with ParseFromString.
  filtered.add_metrics()->add_filters()->set_op(EQ);
  EXPECT_FALSE(filtered.IsInitialized());

  // Responses: a series without its header name is reached as well.
  ::CollectionResponse rsp;
  rsp.add_metrics()->add_series()->mutable_header();
  EXPECT_FALSE(rsp.IsInitialized());
  rsp.mutable_metrics(0)->mutable_series(0)->mutable_header()->set_name("m");
  EXPECT_TRUE(rsp.IsInitialized());
  rsp.add_anomaly()->set_start("s");
  EXPECT_FALSE(rsp.IsInitialized());  // stop and step missing

  // Merging appends the lists and copies a set type.
  ::CollectionQuery target;
  target.add_metrics()->set_id("a");
  ::CollectionQuery source;
  source.add_metrics()->set_id("b");
  source.set_type(AnomalyzerCollection);
  target.MergeFrom(source);
  ASSERT_EQ(target.metrics_size(), 2);
  EXPECT_EQ(target.metrics(1).id(), "b");
  EXPECT_EQ(target.type(), AnomalyzerCollection);
  target.Clear();
  EXPECT_FALSE(target.has_type());
  EXPECT_EQ(target.metrics_size(), 0);
}

// ---- metricsapi_rpc.proto: the gRPC service ----------------------------------------------

class EchoingMetricsServer : public ::metrics_api_server::Service {
 public:
  // Copies the type even when the request has none, in which case the reply carries the default as
  // a present value. Of the lists, only the ids of the metrics queries are echoed, in their order;
  // anomaly queries are ignored.
  grpc::Status GetMetrics(grpc::ServerContext*, const ::CollectionQuery* request,
                          ::CollectionResponse* response) override {
    response->set_type(request->type());
    for (const auto& q : request->metrics()) response->add_metrics()->set_id(q.id());
    return grpc::Status::OK;
  }
};

TEST(MetricsCollectionApi, UnimplementedServerAnswersCode12) {
  ::metrics_api_server::Service base;
  LoopbackServer server(&base);
  ASSERT_TRUE(server.ok());
  for (const char* suffix : {"", "unused-suffix"}) {
    SCOPED_TRACE(suffix);
    grpc::StubOptions options(suffix);
    auto stub = ::metrics_api_server::NewStub(server.Channel(), options);
    ::CollectionQuery query;
    query.add_metrics()->set_id("q");
    ::CollectionResponse response;
    // A ClientContext serves a single call, so the loop needs a new one for each suffix.
    grpc::ClientContext ctx;
    const grpc::Status status = stub->GetMetrics(&ctx, query, &response);
    // The cast to int pins the number sent on the wire, which gRPC names UNIMPLEMENTED. The
    // generated base class returns it with no message, and the suffix must not change that.
    EXPECT_EQ(static_cast<int>(status.error_code()), 12);
    EXPECT_EQ(status.error_message(), "");
    EXPECT_EQ(status.error_details(), "");
    EXPECT_EQ(Wire(response), "");
  }
}

TEST(MetricsCollectionApi, OverrideIsReachedOnTheLiteralPath) {
  EchoingMetricsServer echo;
  LoopbackServer server(&echo);
  ASSERT_TRUE(server.ok());
  auto channel = server.Channel();
  ::CollectionQuery query;
  query.set_type(MetricsCollection);
  query.add_metrics()->set_id("first");
  query.add_metrics()->set_id("second");
  ::CollectionResponse response;
  grpc::ClientContext ctx;
  // The path is spelled out by hand as /service/method, without a package prefix. If the service
  // were renamed, the generated stub would follow silently, but this call would fail.
  const grpc::internal::RpcMethod method("/metrics_api_server/GetMetrics",
                                         grpc::internal::RpcMethod::NORMAL_RPC);
  const grpc::Status status =
      grpc::internal::BlockingUnaryCall<::CollectionQuery, ::CollectionResponse,
                                        google::protobuf::MessageLite,
                                        google::protobuf::MessageLite>(channel.get(), method, &ctx,
                                                                       query, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(response.metrics_size(), 2);
  EXPECT_EQ(response.metrics(1).id(), "second");
  EXPECT_TRUE(response.has_type());

  // The generated stub reaches the same override.
  ::CollectionResponse again;
  grpc::ClientContext ctx2;
  ASSERT_TRUE(::metrics_api_server::NewStub(channel)->GetMetrics(&ctx2, query, &again).ok());
  // Comparing encoded bytes covers the type and both ids at once, so the stub and the literal path
  // must give identical replies.
  EXPECT_EQ(Wire(again), Wire(response));

  // A query that misses a required field inside an element does not decode
  // at the server: the call fails and no response is given.
  ::CollectionQuery broken;
  // The added element is empty and is sent as 1A 00, the same form that ParseFromString refuses in
  // the Wire test. Just the failure is checked, not a particular status code.
  broken.add_anomaly();
  ::CollectionResponse none;
  grpc::ClientContext ctx3;
  const grpc::Status refused =
      grpc::internal::BlockingUnaryCall<::CollectionQuery, ::CollectionResponse,
                                        google::protobuf::MessageLite,
                                        google::protobuf::MessageLite>(channel.get(), method, &ctx3,
                                                                       broken, &none);
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(Wire(none), "");
}

}  // namespace
