// se_datastore.proto and se_datastore_rpc.proto: the envelope in which service
// engines receive configuration objects, the datastore's debug views, and the
// gRPC interface. What the field tables alone do not pin down: the 28 imports
// in order, the oneof's membership, numbering and declaration order, the keys
// and help texts the worker reads, the worked encodings, initialization
// through the carried object, and the services on a real loopback server.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/rpc_method.h>
#include <grpcpp/impl/codegen/sync_stream.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common.pb.h"
#include "error_page.pb.h"
#include "pool.pb.h"
#include "schema_test_support.h"
#include "se_datastore.pb.h"
#include "se_datastore_rpc.grpc.pb.h"
#include "se_datastore_rpc.pb.h"
#include "tests/schemas/grpc_loopback.h"

namespace {

using namespace kuv::testing::schema;
using google::protobuf::OneofDescriptor;

// ---- File frames ----------------------------------------------------------------

TEST(SeDatastoreSchemas, FileFrames) {
  ExpectFileFrame(
      {"se_datastore.proto",
       {"common.proto", "options.proto", "vs.proto", "vs_runtime.proto", "pool.proto",
        "health_monitor.proto", "network_profile.proto", "application_profile.proto",
        "application_policy.proto", "match.proto", "ssl.proto", "network_policy.proto",
        "application_persistence_profile.proto", "analytics_profile.proto", "vrf.proto",
        "auth.proto", "cloud_objects.proto", "vs_ravizevizo.proto", "server_autoscale.proto",
        "se_group.proto", "micro_service.proto", "hsm.proto", "gslb.proto", "dns_policy.proto",
        "traffic_clone_profile.proto", "waf.proto", "error_page.proto", "l4_policy.proto"},
       {"SeDatastoreObject", "SeDatastoreStatus", "SeDatastoreSeStatus", "SeDatastoreDebugFilter",
        "SeDatastoreDiff", "DiffQueueStatus", "DiffQueueDebugFilter"},
       {}},
      FrameRules{.proto2 = true, .no_file_options = true, .fields_in_number_order = false});
  EXPECT_TRUE(DeclaredDefaults("se_datastore.proto").empty());

  // se_datastore_rpc carries services, so its frame is checked by hand.
  const FileDescriptor* rpc = File("se_datastore_rpc.proto");
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(rpc->syntax(), FileDescriptor::SYNTAX_PROTO2);
  EXPECT_EQ(rpc->package(), "");
  EXPECT_EQ(rpc->options().ByteSizeLong(), 0u);  // no generic services either
  EXPECT_EQ(kuv::testing::schema::Imports(rpc),
            (std::vector<std::string>{"se_datastore.proto", "common.proto"}));
  EXPECT_EQ(kuv::testing::schema::MessageNames(rpc),
            (std::vector<std::string>{"SeDatastoreSeVersion", "SeDatastoreNotification",
                                      "SeDatastoreGetReq", "SeDatastoreSyncReq",
                                      "SeDatastoreSyncRsp"}));
  EXPECT_EQ(rpc->enum_type_count(), 0);
  EXPECT_TRUE(DeclaredDefaults("se_datastore_rpc.proto").empty());
  for (int i = 0; i < rpc->message_type_count(); ++i) {
    const Descriptor* d = rpc->message_type(i);
    EXPECT_EQ(d->options().ByteSizeLong(), 0u) << d->name();
    for (int j = 0; j < d->field_count(); ++j) {
      EXPECT_EQ(d->field(j)->options().ByteSizeLong(), 0u) << d->field(j)->full_name();
      EXPECT_EQ(d->field(j)->is_repeated(), d->field(j)->full_name() == "SeDatastoreSyncRsp.vs_uuids")
          << d->field(j)->full_name();
    }
  }
}

// ---- The envelope's oneof ------------------------------------------------------

struct Member {
  const char* name;
  int number;
  const char* type;
};

// Declaration order: the members in the 1500s stand inside the list.
const Member kMembers[] = {
    {"virtualservicese_object", 1001, "VirtualServiceSe"},
    {"pool_object", 1002, "Pool"},
    {"healthmonitor_object", 1003, "HealthMonitor"},
    {"networkprofile_object", 1004, "NetworkProfile"},
    {"applicationprofile_object", 1005, "ApplicationProfile"},
    {"httppolicyset_object", 1006, "HTTPPolicySet"},
    {"dnspolicy_object", 1007, "DnsPolicy"},
    {"ipaddrgroup_object", 1009, "IpAddrGroup"},
    {"stringgroup_object", 1010, "StringGroup"},
    {"sslprofile_object", 1011, "SSLProfile"},
    {"sslkeyandcertificate_object", 1012, "SSLKeyAndCertificate"},
    {"networksecuritypolicy_object", 1013, "NetworkSecurityPolicy"},
    {"applicationpersistenceprofile_object", 1014, "ApplicationPersistenceProfile"},
    {"analyticsprofile_object", 1015, "AnalyticsProfile"},
    {"vsdatascriptset_object", 1016, "VSRaviZevizoSet"},
    {"tenant_object", 1017, "Tenant"},
    {"pkiprofile_object", 1018, "PKIProfile"},
    {"authprofile_object", 1019, "AuthProfile"},
    {"cloud_object", 1020, "Cloud"},
    {"serverautoscalepolicy_object", 1021, "ServerAutoScalePolicy"},
    {"autoscalelaunchconfig_object", 1022, "AutoScaleLaunchConfig"},
    {"serviceenginegroup_object", 1504, "ServiceEngineGroup"},
    {"microservice_object", 1521, "MicroService"},
    {"microservicegroup_object", 1023, "MicroServiceGroup"},
    {"hardwaresecuritymodulegroup_object", 1025, "HardwareSecurityModuleGroup"},
    {"poolgroup_object", 1026, "PoolGroup"},
    {"prioritylabels_object", 1027, "PriorityLabels"},
    {"vrfcontext_object", 1510, "VrfContext"},
    {"gslbservice_object", 1029, "GslbService"},
    {"gslbgeodbprofile_object", 1033, "GslbGeoDbProfile"},
    {"trafficcloneprofile_object", 1035, "TrafficCloneProfile"},
    {"gslb_object", 1525, "Gslb"},
    {"wafpolicy_object", 1037, "WafPolicy"},
    {"wafprofile_object", 1038, "WafProfile"},
    {"errorpageprofile_object", 1039, "ErrorPageProfile"},
    {"errorpagebody_object", 1040, "ErrorPageBody"},
    {"l4policyset_object", 1041, "L4PolicySet"},
};

TEST(SeDatastoreSchemas, EnvelopeOneofMembersInOrder) {
  const Descriptor* d = SeDatastoreObject::descriptor();
  ASSERT_EQ(d->oneof_decl_count(), 1);
  const OneofDescriptor* value = d->oneof_decl(0);
  EXPECT_EQ(value->name(), "value");
  ASSERT_EQ(value->field_count(), 37);
  ASSERT_EQ(d->field_count(), 38);

  const FieldDescriptor* index = d->field(0);
  EXPECT_EQ(index->name(), "index");
  EXPECT_EQ(index->number(), 1);
  EXPECT_EQ(index->type(), FieldDescriptor::TYPE_UINT32);
  EXPECT_EQ(index->containing_oneof(), nullptr);

  for (int i = 0; i < 37; ++i) {
    const Member& m = kMembers[i];
    SCOPED_TRACE(m.name);
    const FieldDescriptor* f = d->field(i + 1);
    EXPECT_EQ(value->field(i), f);
    EXPECT_EQ(f->name(), m.name);
    EXPECT_EQ(f->number(), m.number);
    EXPECT_EQ(f->label(), FieldDescriptor::LABEL_OPTIONAL);
    ASSERT_EQ(f->type(), FieldDescriptor::TYPE_MESSAGE);
    EXPECT_EQ(f->message_type()->full_name(), m.type);
    EXPECT_EQ(f->options().ByteSizeLong(), 0u);
    // Each member is numbered by the object type it carries.
    std::string expected = KuvObjectType_Name(static_cast<KuvObjectType>(m.number));
    for (char& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (m.number == 1001) expected = "virtualservicese";
    // The data-script set keeps its historical model name.
    if (m.number == 1016) expected = "vsdatascriptset";
    EXPECT_EQ(f->name(), expected + "_object");
    EXPECT_TRUE(KuvObjectType_IsValid(m.number));
  }
  // Object types that the envelope does not carry.
  for (int n : {1008, 1024, 1028, 1030, 1031, 1032, 1034, 1036}) {
    EXPECT_EQ(d->FindFieldByNumber(n), nullptr) << n;
  }
}

TEST(SeDatastoreSchemas, KeysAndHelpTexts) {
  EXPECT_EQ(AllOptions(Type("SeDatastoreObject")->options()), "key=index");
  EXPECT_EQ(AllOptions(Type("SeDatastoreSeStatus")->options()), "key=version,uuid");
  EXPECT_EQ(AllOptions(Type("SeDatastoreDiff")->options()), "key=version,uuid");
  for (const char* none : {"SeDatastoreStatus", "SeDatastoreDebugFilter", "DiffQueueStatus",
                           "DiffQueueDebugFilter"}) {
    EXPECT_EQ(Type(none)->options().ByteSizeLong(), 0u) << none;
  }

  struct Help {
    const char* message;
    const char* field;
    const char* text;
  };
  const Help helps[] = {
      {"SeDatastoreObject", "index", "For hacking around key requirement."},
      {"SeDatastoreStatus", "version", "Version of most recent diff processed by SE datastore."},
      {"SeDatastoreStatus", "min_version", "Version of earliest diff still in diff queue."},
      {"SeDatastoreStatus", "graph_size", "Number of objects in SE Datastore graph."},
      {"SeDatastoreStatus", "ses", "Information about each SE's relationship with SE Datastore."},
      {"SeDatastoreStatus", "objects",
       "Information about objects in SE Datastore (subject to filters)."},
      {"DiffQueueStatus", "version", "Version of most recent diff in diff queue."},
      {"DiffQueueStatus", "min_version", "Version of earliest diff still in diff queue."},
      {"DiffQueueStatus", "diffs", "The list of diffs."},
  };
  for (const Help& h : helps) {
    SCOPED_TRACE(std::string(h.message) + "." + h.field);
    const auto& o = Type(h.message)->FindFieldByName(h.field)->options();
    EXPECT_EQ(o.GetExtension(f_description), h.text);
    EXPECT_EQ(o.GetExtension(introduced_in), "18.1.5,18.2.1");
    EXPECT_EQ(AllOptions(o), std::string("f_description=") + h.text +
                                 ", introduced_in=18.1.5,18.2.1");
  }
  // The per-SE, filter and diff records carry no field option.
  for (const char* plain : {"SeDatastoreSeStatus", "SeDatastoreDebugFilter", "SeDatastoreDiff",
                            "DiffQueueDebugFilter"}) {
    const Descriptor* d = Type(plain);
    for (int i = 0; i < d->field_count(); ++i) {
      EXPECT_EQ(d->field(i)->options().ByteSizeLong(), 0u) << d->field(i)->full_name();
    }
  }
}

// ---- Envelope behaviour ---------------------------------------------------------

TEST(SeDatastoreSchemas, EnvelopeEncodings) {
  SeDatastoreObject none;
  EXPECT_EQ(Wire(none), "");
  EXPECT_EQ(none.value_case(), SeDatastoreObject::VALUE_NOT_SET);

  SeDatastoreObject index;
  index.set_index(0);
  EXPECT_EQ(Wire(index), "08 00");

  SeDatastoreObject body;
  body.mutable_errorpagebody_object();
  EXPECT_EQ(Wire(body), "82 41 00");
  EXPECT_TRUE(body.IsInitialized());
  EXPECT_EQ(body.value_case(), 1040);

  // An empty Pool is written by a partial serialization, but a checking parse
  // of the bytes fails: Pool has required fields.
  SeDatastoreObject pool;
  pool.mutable_pool_object();
  EXPECT_FALSE(pool.IsInitialized());
  EXPECT_EQ(Wire(pool), "D2 3E 00");
  EXPECT_FALSE(SeDatastoreObject().ParseFromString(Unhex("D2 3E 00")));
  EXPECT_TRUE(SeDatastoreObject().ParsePartialFromString(Unhex("D2 3E 00")));

  // Two-byte keys of the members around and in the 1500s.
  struct Key {
    const char* text;
    const char* hex;
  };
  const Key keys[] = {
      {"virtualservicese_object {}", "CA 3E 00"},
      {"tenant_object {}", "CA 3F 00"},
      {"serviceenginegroup_object {}", "82 5E 00"},
      {"vrfcontext_object {}", "B2 5E 00"},
      {"gslb_object {}", "AA 5F 00"},
      {"l4policyset_object {}", "8A 41 00"},
  };
  for (const Key& k : keys) EXPECT_EQ(Wire(*Make("SeDatastoreObject", k.text)), k.hex) << k.text;
}

TEST(SeDatastoreSchemas, EnvelopeHoldsOneMember) {
  // pool_object, then tenant_object: only the tenant remains.
  auto last = Parse("SeDatastoreObject", "D2 3E 04 0A 02 70 31 CA 3F 04 0A 02 74 31");
  const auto& env = static_cast<const SeDatastoreObject&>(*last);
  EXPECT_EQ(env.value_case(), SeDatastoreObject::kTenantObject);
  EXPECT_FALSE(env.has_pool_object());
  EXPECT_EQ(env.tenant_object().uuid(), "t1");

  // Two pool_object fields merge into one Pool.
  auto merged = Parse("SeDatastoreObject", "D2 3E 04 0A 02 70 31 D2 3E 04 12 02 6E 31");
  const auto& pool = static_cast<const SeDatastoreObject&>(*merged).pool_object();
  EXPECT_EQ(pool.uuid(), "p1");
  EXPECT_EQ(pool.name(), "n1");

  // Merging another member replaces; merging an empty envelope keeps the member.
  SeDatastoreObject target;
  target.mutable_pool_object()->set_uuid("p");
  SeDatastoreObject source;
  source.mutable_tenant_object()->set_uuid("t");
  target.MergeFrom(SeDatastoreObject());
  EXPECT_TRUE(target.has_pool_object());
  target.MergeFrom(source);
  EXPECT_EQ(target.value_case(), SeDatastoreObject::kTenantObject);
  EXPECT_EQ(target.tenant_object().uuid(), "t");

  // Clearing or handing over another member changes nothing; a null hand-over
  // of this member leaves none.
  target.clear_pool_object();
  EXPECT_TRUE(target.has_tenant_object());
  target.set_allocated_pool_object(nullptr);
  EXPECT_EQ(target.value_case(), SeDatastoreObject::VALUE_NOT_SET);

  // A tenant without its required fields fails the check.
  target.mutable_tenant_object();
  EXPECT_FALSE(target.IsInitialized());
  target.mutable_tenant_object()->set_uuid("t");
  target.mutable_tenant_object()->set_name("n");
  EXPECT_TRUE(target.IsInitialized());

  // A member this schema does not know (1024) is kept and written back.
  auto unknown = Parse("SeDatastoreObject", "82 40 00");
  EXPECT_EQ(static_cast<const SeDatastoreObject&>(*unknown).value_case(),
            SeDatastoreObject::VALUE_NOT_SET);
  EXPECT_EQ(Wire(*unknown), "82 40 00");
}

// ---- Status and diff-queue records ---------------------------------------------

TEST(SeDatastoreSchemas, StatusRecords) {
  const std::vector<EncodingCase> cases = {
      {"SeDatastoreStatus", "", ""},
      {"SeDatastoreStatus", "version: 0", "08 00"},
      {"SeDatastoreSeStatus", "is_connected: false", "20 00"},
      {"SeDatastoreSeStatus", "q_len: 0", "18 00"},
      {"DiffQueueDebugFilter", "start_version: -1", "18 FF FF FF FF FF FF FF FF FF 01"},
      {"DiffQueueStatus", "diffs { version: 3 }", "1A 02 08 03"},
  };
  ExpectEncodings(cases);

  // Merging appends the source's entries after the target's own.
  SeDatastoreStatus target;
  for (const char* u : {"a", "b", "c"}) target.add_ses()->set_uuid(u);
  SeDatastoreStatus source;
  for (const char* u : {"d", "e"}) source.add_ses()->set_uuid(u);
  target.MergeFrom(source);
  ASSERT_EQ(target.ses_size(), 5);
  EXPECT_EQ(target.ses(0).uuid(), "a");
  EXPECT_EQ(target.ses(3).uuid(), "d");

  // Only the carried objects can make a status uninitialized.
  target.add_ses();
  EXPECT_TRUE(target.IsInitialized());
  target.add_objects()->mutable_pool_object();
  EXPECT_FALSE(target.IsInitialized());
  EXPECT_EQ(target.InitializationErrorString(), "objects[0].pool_object.uuid, objects[0].pool_object.name");
}

// ---- se_datastore_rpc messages ----------------------------------------------------

TEST(SeDatastoreSchemas, StreamAndRequestMessages) {
  SeDatastoreNotification file_change;
  file_change.set_filename("/f");
  EXPECT_EQ(Wire(file_change), "2A 02 2F 66");

  SeDatastoreNotification catch_up;
  ASSERT_TRUE(catch_up.ParseFromString(Unhex("08 07 12 04 70 6F 6F 6C 1A 01 75")));
  EXPECT_EQ(catch_up.table(), "pool");
  EXPECT_FALSE(catch_up.has_object());
  EXPECT_EQ(&catch_up.object(), &SeDatastoreObject::default_instance());
  EXPECT_TRUE(catch_up.IsInitialized());

  // A live change whose object lacks required fields is not initialized.
  catch_up.mutable_object()->mutable_pool_object();
  EXPECT_FALSE(catch_up.IsInitialized());

  SeDatastoreSyncRsp sync;
  sync.set_version(0);
  EXPECT_EQ(Wire(sync), "08 00");
  sync.add_vs_uuids("a");
  sync.add_vs_uuids("");
  EXPECT_EQ(Wire(sync), "08 00 12 01 61 12 00");

  SeDatastoreSeVersion ack;
  ack.set_version(-1);
  EXPECT_EQ(Wire(ack), "10 FF FF FF FF FF FF FF FF FF 01");

  // Undeclared numbers survive, written after the declared fields.
  auto req = Parse("SeDatastoreGetReq", "28 01 0A 01 73");
  EXPECT_EQ(Wire(*req), "0A 01 73 28 01");
}

TEST(SeDatastoreSchemas, ServiceDescriptors) {
  const FileDescriptor* rpc = File("se_datastore_rpc.proto");
  ASSERT_NE(rpc, nullptr);
  ASSERT_EQ(rpc->service_count(), 2);
  struct Method {
    const char* service;
    const char* method;
    const char* input;
    const char* output;
    bool client_streaming;
    bool server_streaming;
  };
  const Method methods[] = {
      {"SeDatastoreRpc", "Subscribe", "SeDatastoreSeVersion", "SeDatastoreNotification", true, true},
      {"SeDatastoreRpc", "Get", "SeDatastoreGetReq", "SeDatastoreObject", false, false},
      {"SeDatastoreRpc", "Sync", "SeDatastoreSyncReq", "SeDatastoreSyncRsp", false, false},
      {"SeDatastoreSetupRpc", "Setup", "NullObj", "VoidResponse", false, false},
  };
  std::vector<std::string> seen;
  for (int s = 0; s < rpc->service_count(); ++s) {
    const ServiceDescriptor* service = rpc->service(s);
    EXPECT_EQ(service->options().ByteSizeLong(), 0u) << service->name();
    for (int m = 0; m < service->method_count(); ++m) {
      seen.push_back(service->name() + "/" + service->method(m)->name());
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"SeDatastoreRpc/Subscribe", "SeDatastoreRpc/Get",
                                            "SeDatastoreRpc/Sync", "SeDatastoreSetupRpc/Setup"}));
  for (const Method& m : methods) {
    SCOPED_TRACE(std::string(m.service) + "/" + m.method);
    const MethodDescriptor* d = rpc->FindServiceByName(m.service)->FindMethodByName(m.method);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->input_type()->full_name(), m.input);
    EXPECT_EQ(d->output_type()->full_name(), m.output);
    EXPECT_EQ(d->client_streaming(), m.client_streaming);
    EXPECT_EQ(d->server_streaming(), m.server_streaming);
    EXPECT_EQ(d->options().ByteSizeLong(), 0u);
  }
  EXPECT_STREQ(SeDatastoreRpc::service_full_name(), "SeDatastoreRpc");
  EXPECT_STREQ(SeDatastoreSetupRpc::service_full_name(), "SeDatastoreSetupRpc");
}

// ---- gRPC services on a loopback server --------------------------------------------

TEST(SeDatastoreServices, OperationsNotOverriddenAnswerUnimplemented) {
  SeDatastoreRpc::Service rpc;
  SeDatastoreSetupRpc::Service setup;
  LoopbackServer server({&rpc, &setup});
  ASSERT_TRUE(server.ok());
  auto channel = server.Channel();
  auto stub = SeDatastoreRpc::NewStub(channel);
  auto setup_stub = SeDatastoreSetupRpc::NewStub(channel);

  std::vector<grpc::Status> statuses;
  {
    grpc::ClientContext ctx;
    SeDatastoreObject rsp;
    statuses.push_back(stub->Get(&ctx, SeDatastoreGetReq(), &rsp));
  }
  {
    grpc::ClientContext ctx;
    SeDatastoreSyncRsp rsp;
    statuses.push_back(stub->Sync(&ctx, SeDatastoreSyncReq(), &rsp));
  }
  {
    grpc::ClientContext ctx;
    VoidResponse rsp;
    statuses.push_back(setup_stub->Setup(&ctx, NullObj(), &rsp));
  }
  {
    grpc::ClientContext ctx;
    auto stream = stub->Subscribe(&ctx);
    SeDatastoreNotification in;
    EXPECT_FALSE(stream->Read(&in));
    statuses.push_back(stream->Finish());
  }
  for (const grpc::Status& s : statuses) {
    EXPECT_EQ(static_cast<int>(s.error_code()), 12);
    EXPECT_EQ(s.error_message(), "");
  }
}

// Answers Get with a tenant named after the request, Sync with a fixed
// version, and each version on the stream with a notification of that version.
class FakeDatastore final : public SeDatastoreRpc::Service {
 public:
  grpc::Status Get(grpc::ServerContext*, const SeDatastoreGetReq* req,
                   SeDatastoreObject* rsp) override {
    rsp->mutable_tenant_object()->set_uuid(req->uuid());
    rsp->mutable_tenant_object()->set_name(req->table());
    return grpc::Status::OK;
  }
  grpc::Status Sync(grpc::ServerContext*, const SeDatastoreSyncReq* req,
                    SeDatastoreSyncRsp* rsp) override {
    rsp->set_version(42);
    rsp->add_vs_uuids("vs-for-" + req->uuid());
    return grpc::Status::OK;
  }
  grpc::Status Subscribe(
      grpc::ServerContext*,
      grpc::ServerReaderWriter<SeDatastoreNotification, SeDatastoreSeVersion>* stream) override {
    SeDatastoreSeVersion in;
    while (stream->Read(&in)) {
      SeDatastoreNotification out;
      out.set_version(in.version() + 1);
      out.set_uuid(in.uuid());
      if (!stream->Write(out)) break;
    }
    return grpc::Status::OK;
  }
};

// Calls on the literal paths, without the generated stubs, reach the handlers
// with the right call kinds.
TEST(SeDatastoreServices, PathsAndCallKinds) {
  FakeDatastore service;
  LoopbackServer server({&service});
  ASSERT_TRUE(server.ok());
  auto channel = server.Channel();

  {
    grpc::ClientContext ctx;
    const grpc::internal::RpcMethod method("/SeDatastoreRpc/Get",
                                           grpc::internal::RpcMethod::NORMAL_RPC);
    SeDatastoreGetReq req;
    req.set_table("tenant");
    req.set_uuid("tenant-1");
    SeDatastoreObject rsp;
    const grpc::Status status =
        grpc::internal::BlockingUnaryCall<SeDatastoreGetReq, SeDatastoreObject,
                                          google::protobuf::MessageLite,
                                          google::protobuf::MessageLite>(channel.get(), method,
                                                                         &ctx, req, &rsp);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(rsp.tenant_object().uuid(), "tenant-1");
  }
  {
    grpc::ClientContext ctx;
    const grpc::internal::RpcMethod method("/SeDatastoreRpc/Sync",
                                           grpc::internal::RpcMethod::NORMAL_RPC);
    SeDatastoreSyncReq req;
    req.set_uuid("se-1");
    SeDatastoreSyncRsp rsp;
    const grpc::Status status =
        grpc::internal::BlockingUnaryCall<SeDatastoreSyncReq, SeDatastoreSyncRsp,
                                          google::protobuf::MessageLite,
                                          google::protobuf::MessageLite>(channel.get(), method,
                                                                         &ctx, req, &rsp);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(rsp.version(), 42);
    EXPECT_THAT(rsp.vs_uuids(), ::testing::ElementsAre("vs-for-se-1"));
  }
  {
    // The SE keeps acknowledging while notifications arrive.
    grpc::ClientContext ctx;
    const grpc::internal::RpcMethod method("/SeDatastoreRpc/Subscribe",
                                           grpc::internal::RpcMethod::BIDI_STREAMING);
    std::unique_ptr<grpc::ClientReaderWriter<SeDatastoreSeVersion, SeDatastoreNotification>> stream(
        grpc::internal::ClientReaderWriterFactory<SeDatastoreSeVersion, SeDatastoreNotification>::
            Create(channel.get(), method, &ctx));
    for (int64_t v : {5, 6, 7}) {
      SeDatastoreSeVersion out;
      out.set_uuid("se-1");
      out.set_version(v);
      ASSERT_TRUE(stream->Write(out));
      SeDatastoreNotification in;
      ASSERT_TRUE(stream->Read(&in));
      EXPECT_EQ(in.version(), v + 1);
      EXPECT_EQ(in.uuid(), "se-1");
    }
    ASSERT_TRUE(stream->WritesDone());
    const grpc::Status status = stream->Finish();
    EXPECT_TRUE(status.ok()) << status.error_message();
  }
  {
    // The setup service is not registered on this server.
    grpc::ClientContext ctx;
    const grpc::internal::RpcMethod method("/SeDatastoreSetupRpc/Setup",
                                           grpc::internal::RpcMethod::NORMAL_RPC);
    VoidResponse rsp;
    const grpc::Status status =
        grpc::internal::BlockingUnaryCall<NullObj, VoidResponse, google::protobuf::MessageLite,
                                          google::protobuf::MessageLite>(channel.get(), method,
                                                                         &ctx, NullObj(), &rsp);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }
}

}  // namespace
