// The SE resource manager's RPC schema (se_res_mgr_rpc): the file frame, the
// three services with their request and reply types and queue options, the
// generic service and stub behaviour, the declared defaults and custom
// options, the two enums, worked encodings, undeclared enum numbers kept as
// unknown data, and the required-field rules down the message trees.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/service.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common.pb.h"
#include "options.pb.h"
#include "schema_test_support.h"
#include "se_res_mgr_rpc.pb.h"
#include "service_doubles.h"

namespace {

using namespace kuv::testing::schema;
using google::protobuf::Service;

// The lookup runs on each call, and the tests below that use the result first assert that it is
// not null, since they go on to dereference it.
const FileDescriptor* ResMgrFile() { return File("se_res_mgr_rpc.proto"); }

// --------------------------------------------------------------------------
// Servers for the generic-service tests

class BareResMgr : public ::SeResMgrService {};
// Generated service classes have a protected constructor and a default body for each method. An
// empty subclass is therefore enough to get an object whose calls all reach those default bodies.
class BareConsumer : public ::SeResConsumerService {};
class BareRead : public ::ResMgrReadService {};

// --------------------------------------------------------------------------
// File frame

TEST(SeResMgrRpcFile, ImportsDeclarationOrderAndFileOptions) {
  const FileDescriptor* f = ResMgrFile();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->package(), "");
  // Several later tests depend on proto2 rules: required fields, declared defaults, unpacked
  // repeated numbers and undeclared enum numbers kept as unknown data. A change of syntax would
  // break them in many places, so it is pinned here first.
  EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO2);
  EXPECT_THAT(Imports(f), ElementsAre("common.proto", "options.proto", "se_runtime.proto", "se_res_mgr.proto",
                                      "se_mgr_rpc.proto", "se.proto", "vs.proto", "rpc_common.proto",
                                      "syserr.proto", "dns.proto", "vi_mgr_common.proto", "vi_mgr_runtime.proto",
                                      "cloud_connector_message.proto"));
  EXPECT_THAT(EnumNames(f), ElementsAre("SeReleaseReason", "UpdateDNSEntryTrigger"));
  const std::vector<std::string> messages = {
      "SeInfo",                  "SeMgrSvcId",              "SeResourceFindReq",       "SeAllocInfo",
      "SeResourceFindResp",      "SeAssignReq",             "SeAssignResp",            "SeConsumerResyncReq",
      "SeConsumerResyncResp",    "SeResVerifyBindingReq",   "SeResVerifyBindingResp",  "SeResourcePreReleaseReq",
      "SeResourceReleaseReq",    "SeResourceReleaseResp",   "SeResourceAddReq",        "SeDisconnectReq",
      "SeResourceDelReq",        "SeResourceDelResp",       "SeResReachabilityAddReq", "SeResReachabilityDelReq",
      "SeVniReachUpdReq",        "SeSubnetReachUpdReq",     "SeDisabledUpdReq",        "SeVmCreateStatus",
      "SeVmDeleteStatus",        "SeVmVnicOpStatus",        "SeVmAttachIpStatus",      "SeVmDetachIpStatus",
      "SweepReq",                "SweepVnicReq",            "UpdateDNSEntryReq",       "ModifyCreateReq",
      "RefreshProgressReq",      "WriteAccessRoleReq",      "SeCreateResp",            "SeMgmtIpFailReq",
      "SeResourceFindReqBatch",  "SeAssignReqBatch",        "PingStatusResp",          "SePreReleaseFailResp",
      "SeAssignFailResp",        "ClearAdminDownReq",
  };
  // This checks the list above rather than the schema, so a name lost while editing the table is
  // reported as such before the long comparison. ElementsAreArray then compares names and order.
  ASSERT_EQ(messages.size(), 42u);
  EXPECT_THAT(MessageNames(f), ElementsAreArray(messages));
  ASSERT_EQ(f->service_count(), 3);
  EXPECT_EQ(f->service(0)->name(), "SeResConsumerService");
  EXPECT_EQ(f->service(1)->name(), "SeResMgrService");
  EXPECT_EQ(f->service(2)->name(), "ResMgrReadService");
  // A pool holds one descriptor object per service, so comparing pointers proves that the
  // generated class and the file entry are the same service. Equal names alone would not.
  EXPECT_EQ(f->service(0), ::SeResConsumerService::descriptor());
  EXPECT_EQ(f->service(1), ::SeResMgrService::descriptor());
  EXPECT_EQ(f->service(2), ::ResMgrReadService::descriptor());
  EXPECT_EQ(f->extension_count(), 0);

  // Both generic-service flags, nothing else.
  google::protobuf::FileOptions want;
  // The expected options are built with just the two flags and compared as serialized bytes. Any
  // further option on the file would add bytes and fail, without the test having to name it.
  want.set_cc_generic_services(true);
  want.set_py_generic_services(true);
  EXPECT_EQ(f->options().SerializeAsString(), want.SerializeAsString());

  for (int i = 0; i < f->message_type_count(); ++i) {
    const google::protobuf::Descriptor* d = f->message_type(i);
    // The messages stay flat: a nested type, a local enum or a oneof fails here. A map field would
    // fail as well, because protobuf represents it by a synthesized nested entry type. The zero
    // option size covers custom message options too.
    EXPECT_EQ(d->nested_type_count(), 0) << d->name();
    EXPECT_EQ(d->enum_type_count(), 0) << d->name();
    EXPECT_EQ(d->oneof_decl_count(), 0) << d->name();
    EXPECT_EQ(d->options().ByteSizeLong(), 0u) << d->name();
    // The generated factory returns null for a type without compiled code. The pointer comparison
    // then confirms that the prototype uses this very descriptor and not an equal one from another
    // pool.
    const Message* proto = google::protobuf::MessageFactory::generated_factory()->GetPrototype(d);
    ASSERT_NE(proto, nullptr) << d->name();
    EXPECT_EQ(proto->GetDescriptor(), d);
  }
  // The upkeep requests carry no field at all.
  for (const char* empty : {"SweepReq", "SweepVnicReq", "ModifyCreateReq", "RefreshProgressReq"}) {
    EXPECT_EQ(Type(empty)->field_count(), 0) << empty;
  }
}

TEST(SeResMgrRpcFile, ReachabilityRequestsShareOneLayout) {
  // The add and delete requests have the same numbers, names, labels and
  // types, so either's bytes parse as the other's.
  const google::protobuf::Descriptor* add = Type("SeResReachabilityAddReq");
  const google::protobuf::Descriptor* del = Type("SeResReachabilityDelReq");
  // Equal counts have to be asserted first, since the loop uses one index for both messages and
  // would read past the end of the shorter one.
  ASSERT_EQ(add->field_count(), del->field_count());
  for (int i = 0; i < add->field_count(); ++i) {
    EXPECT_EQ(add->field(i)->name(), del->field(i)->name());
    EXPECT_EQ(add->field(i)->number(), del->field(i)->number());
    EXPECT_EQ(add->field(i)->label(), del->field(i)->label());
    EXPECT_EQ(add->field(i)->type(), del->field(i)->type());
  }
  // The address carries both addr and type because each is required in the nested message. Leaving
  // one out would make the full parse into the delete request fail below.
  auto a = Make("SeResReachabilityAddReq",
                R"(se_uuid: "se-1" subnet_ip { addr: "10.0.0.0" type: V4 } subnet_mask: 24
                   virtual_network_ids: "vn-1" ip_mac_addr: "00:11:22:33:44:55")");
  ASSERT_TRUE(a->IsInitialized());
  ::SeResReachabilityDelReq d;
  ASSERT_TRUE(d.ParseFromString(Partial(*a)));
  EXPECT_EQ(d.se_uuid(), "se-1");
  EXPECT_EQ(d.subnet_ip(0).addr(), "10.0.0.0");
  EXPECT_THAT(d.subnet_mask(), ElementsAre(24));
  EXPECT_THAT(d.virtual_network_ids(), ElementsAre("vn-1"));
  EXPECT_THAT(d.ip_mac_addr(), ElementsAre("00:11:22:33:44:55"));
  // Equal bytes alone would not prove the shared layout, because unknown fields are written back
  // as well. The accessor checks above show that the values really landed in declared fields of
  // the delete request.
  EXPECT_EQ(Partial(d), Partial(*a));
}

// --------------------------------------------------------------------------
// Services

TEST(SeResMgrServiceSchema, MethodsInSlotOrderWithTheirTypesAndQueues) {
  const ServiceDescriptor* s = ::SeResMgrService::descriptor();
  ASSERT_NE(s, nullptr);
  // AllOptions gives the set options as name=value text and an empty string when there are none.
  // In the table below an empty last column therefore asserts that the method has no option of its
  // own, not that the column is ignored.
  EXPECT_EQ(AllOptions(s->options()), "service_q_name=se_res_mgr");
  // Each row holds method name, request type, reply type and options, and the row's position is
  // the method index. Later checks address methods by that index, for example 10, 25, 41 and 47,
  // so inserting a row in the middle shifts them all.
  ExpectMethods(s, {
                       {"FindSeResource", "SeResourceFindReq", "SeResourceFindResp", ""},
                       {"AssignSeResource", "SeAssignReq", "VoidResponse", ""},
                       {"SeConsumerResync", "SeConsumerResyncReq", "VoidResponse", ""},
                       {"PreReleaseSeResource", "SeResourcePreReleaseReq", "VoidResponse", ""},
                       {"ReleaseSeResource", "SeResourceReleaseReq", "SeResourceReleaseResp", ""},
                       {"VerifySeResBinding", "SeResVerifyBindingReq", "SeResVerifyBindingResp", ""},
                       {"AddSeResource", "SeResourceAddReq", "VoidResponse", ""},
                       {"NotifySeDisconnect", "SeDisconnectReq", "VoidResponse", ""},
                       {"DelSeResource", "SeResourceDelReq", "SeResourceDelResp", ""},
                       {"AddSeResReachability", "SeResReachabilityAddReq", "VoidResponse", ""},
                       {"DelSeResRechability", "SeResReachabilityDelReq", "VoidResponse", ""},
                       {"UpdSeVniReach", "SeVniReachUpdReq", "VoidResponse", ""},
                       {"UpdSeSubnetReach", "SeSubnetReachUpdReq", "VoidResponse", ""},
                       {"UpdSeDisabled", "SeDisabledUpdReq", "VoidResponse", ""},
                       {"VrfUpdate", "RPCRequest", "VoidResponse", ""},
                       {"VrfDelete", "RPCRequest", "VoidResponse", ""},
                       {"NotifySeVmCreateStatus", "SeVmCreateStatus", "VoidResponse", ""},
                       {"NotifySeVmVnicOpStatus", "SeVmVnicOpStatus", "VoidResponse", ""},
                       {"SweepUnusedSe", "SweepReq", "VoidResponse", ""},
                       {"SweepUnusedVnic", "SweepVnicReq", "VoidResponse", ""},
                       {"UpdateDNSEntry", "UpdateDNSEntryReq", "VoidResponse", ""},
                       {"ModifyCreateServiceEngines", "ModifyCreateReq", "VoidResponse", ""},
                       {"RefreshSeProgress", "RefreshProgressReq", "VoidResponse", ""},
                       {"ToggleWriteAccessRole", "WriteAccessRoleReq", "VoidResponse", ""},
                       {"Create", "RPCRequest", "RPCResponse", ""},
                       {"Read", "RPCRequest", "RPCResponse", "method_q_name=resmgr_main_read_q"},
                       {"Update", "RPCRequest", "RPCResponse", ""},
                       {"Delete", "RPCRequest", "RPCResponse", ""},
                       {"Clear", "RPCRequest", "RPCResponse", ""},
                       {"Tick", "NullObj", "VoidResponse", ""},
                       {"ColdStartBegin", "RPCRequest", "RPCResponse", ""},
                       {"ColdStartDone", "RPCRequest", "RPCResponse", ""},
                       {"DoNothing", "NullObj", "NullObj", ""},
                       {"ClearPlacementDisabledFlags", "RPCRequest", "VoidResponse", ""},
                       {"NotifySeVmDeleteStatus", "SeVmDeleteStatus", "VoidResponse", ""},
                       {"SeMgmtIpFail", "SeMgmtIpFailReq", "VoidResponse", ""},
                       {"UpgradeBegin", "NullObj", "RPCResponse", ""},
                       {"UpgradeDone", "NullObj", "RPCResponse", ""},
                       {"NotifyQueryHostStatus", "QueryHostsCapabilityRsp", "VoidResponse", ""},
                       {"FindSeResourceBatch", "SeResourceFindReqBatch", "SeResourceFindResp", ""},
                       {"AssignSeResourceBatch", "SeAssignReqBatch", "SeResourceFindResp", ""},
                       {"Retryplacement", "RetryPlacementParams", "RPCResponse", ""},
                       {"NotifySeVmAttachIpStatus", "SeVmAttachIpStatus", "VoidResponse", ""},
                       {"NotifySeVmDetachIpStatus", "SeVmDetachIpStatus", "VoidResponse", ""},
                       {"Switchover", "RPCRequest", "RPCResponse", ""},
                       {"SeGatewayMonitorStatus", "SeGatewayMonitorReq", "VoidResponse", ""},
                       {"Redistribute", "RPCRequest", "RPCResponse", ""},
                       {"PingStatus", "PingStatusResp", "VoidResponse", "method_q_name=res_mgr_ping"},
                       {"ClearAdminDown", "ClearAdminDownReq", "VoidResponse", ""},
                       {"SeMemoryMonitorStatus", "SeMemoryMonitorReq", "VoidResponse", ""},
                   });
  // The monitor reports are the SE manager's own messages.
  EXPECT_EQ(s->method(45)->input_type()->file()->name(), "se_mgr_rpc.proto");
  EXPECT_EQ(s->method(49)->input_type()->file()->name(), "se_mgr_rpc.proto");

  // This derives from the descriptors which methods answer with VoidResponse: 31 of the 50.
  // DoNothing at index 32 is not among them, because it returns NullObj, and neither is Tick's
  // neighbour ColdStartBegin, which returns an RPCResponse.
  std::vector<int> one_way;
  for (int i = 0; i < s->method_count(); ++i) {
    if (s->method(i)->output_type() == ::VoidResponse::descriptor()) one_way.push_back(i);
  }
  EXPECT_THAT(one_way, ElementsAre(1, 2, 3, 6, 7, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 29,
                                   33, 34, 35, 38, 42, 43, 45, 47, 48, 49));
}

TEST(SeResConsumerServiceSchema, EveryCallbackNamesTheConsumerQueue) {
  const ServiceDescriptor* s = ::SeResConsumerService::descriptor();
  ASSERT_NE(s, nullptr);
  // No service option at all: each method carries the queue itself.
  EXPECT_EQ(s->options().ByteSizeLong(), 0u);
  // One string serves all seven rows, so the callbacks must agree on the queue. Since the service
  // sets no queue, a new callback without this option would have none, and its row would show the
  // difference.
  const char* q = "method_q_name=vsmgr_resmgr_q";
  ExpectMethods(s, {
                       {"NotifySeAssignment", "SeResourceFindResp", "VoidResponse", q},
                       {"NotifySeDown", "SeInfo", "VoidResponse", q},
                       {"NotifySeDisconnect", "SeInfo", "VoidResponse", q},
                       {"NotifySeReconnect", "SeInfo", "VoidResponse", q},
                       {"CreateSeDone", "SeCreateResp", "VoidResponse", q},
                       {"NotifyPreReleaseFail", "SePreReleaseFailResp", "VoidResponse", q},
                       {"NotifySeAssignFail", "SeAssignFailResp", "VoidResponse", q},
                   });
}

TEST(ResMgrReadServiceSchema, ReadHasItsOwnQueueAndThirtySeconds) {
  const ServiceDescriptor* s = ::ResMgrReadService::descriptor();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(AllOptions(s->options()), "service_q_name=resmgr_read_q");
  // Both services have a Read, but on different queues: this one names resmgr_read_q, the one in
  // SeResMgrService names resmgr_main_read_q. Only this one also sets a timeout. Several options
  // are rendered in one string, separated by a comma and a blank.
  ExpectMethods(s, {{"Read", "RPCRequest", "RPCResponse", "method_q_name=resmgr_read_q, method_rpc_timeout=30"}});
}

TEST(SeResMgrRpcServices, DefaultBodiesFailTheCallAndRunTheClosureOnce) {
  BareResMgr mgr;
  BareConsumer consumer;
  BareRead read;
  // A generated default body marks the controller as failed with a fixed text and then runs the
  // closure. Because the Bare classes override nothing, each index of the three services should
  // behave this way.
  ExpectDefaultBodies(mgr);
  ExpectDefaultBodies(consumer);
  ExpectDefaultBodies(read);

  // The texts the callers see, spelled out; the two services share the name
  // NotifySeDisconnect and both have a Read.
  const struct {
    Service* service;
    // The index is the method's position in its own service's descriptor. NotifySeDisconnect is 7
    // in the manager and 2 in the consumer, and Read is 25 in the manager and 0 in the read
    // service, so an index means nothing without its service.
    int index;
    const char* text;
  } cases[] = {
      {&mgr, 0, "Method FindSeResource() not implemented."},
      {&mgr, 7, "Method NotifySeDisconnect() not implemented."},
      {&mgr, 10, "Method DelSeResRechability() not implemented."},
      {&mgr, 25, "Method Read() not implemented."},
      {&mgr, 41, "Method Retryplacement() not implemented."},
      {&consumer, 0, "Method NotifySeAssignment() not implemented."},
      {&consumer, 2, "Method NotifySeDisconnect() not implemented."},
      {&read, 0, "Method Read() not implemented."},
  };
  for (const auto& c : cases) ExpectNotImplemented(*c.service, c.index, c.text);

  // The operation itself, without CallMethod.
  FakeController ctrl;
  CountingClosure done;
  ::RetryPlacementParams req;
  ::RPCResponse rsp;
  // Calling the virtual method directly skips the dispatch by method descriptor, so this checks
  // the default body by itself. The closure must run exactly once even on failure: with no run the
  // caller would wait forever, and a self-deleting closure must not run twice.
  mgr.Retryplacement(&ctrl, &req, &rsp, &done);
  EXPECT_EQ(ctrl.ErrorText(), "Method Retryplacement() not implemented.");
  EXPECT_EQ(done.runs, 1);
}

TEST(SeResMgrRpcServices, PrototypesAreTheDefaultInstancesOfTheMethodTypes) {
  BareResMgr mgr;
  BareConsumer consumer;
  const ServiceDescriptor* s = ::SeResMgrService::descriptor();
  // Addresses are compared, not contents. A generic server gets the prototype for a method and
  // creates its messages from it, so an equal-looking instance of another empty type would be
  // wrong, and only identity tells them apart.
  EXPECT_EQ(&mgr.GetResponsePrototype(s->FindMethodByName("Tick")), &::VoidResponse::default_instance());
  EXPECT_EQ(&mgr.GetResponsePrototype(s->FindMethodByName("DoNothing")), &::NullObj::default_instance());
  // The batch assignment answers with the find response, unlike the single AssignSeResource, whose
  // reply is VoidResponse. Copying the pattern of the single call would pick the wrong reply type.
  EXPECT_EQ(&mgr.GetResponsePrototype(s->FindMethodByName("AssignSeResourceBatch")),
            &::SeResourceFindResp::default_instance());
  EXPECT_EQ(&mgr.GetRequestPrototype(s->FindMethodByName("NotifyQueryHostStatus")),
            &::QueryHostsCapabilityRsp::default_instance());
  EXPECT_EQ(&mgr.GetRequestPrototype(s->FindMethodByName("PingStatus")), &::PingStatusResp::default_instance());

  const ServiceDescriptor* c = ::SeResConsumerService::descriptor();
  for (int i = 0; i < c->method_count(); ++i) {
    EXPECT_EQ(&consumer.GetResponsePrototype(c->method(i)), &::VoidResponse::default_instance()) << i;
  }
  // Indexes 1 to 3 are NotifySeDown, NotifySeDisconnect and NotifySeReconnect, the three callbacks
  // that share SeInfo as their request. The remaining four each have a request type of their own.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(&consumer.GetRequestPrototype(c->method(i)), &::SeInfo::default_instance()) << i;
  }
}

TEST(SeResMgrRpcServices, StubForwardsWithTheMethodOfTheSameIndex) {
  RecordingChannel channel;
  ::SeResMgrService_Stub stub(&channel);
  FakeController ctrl;
  ::SeResReachabilityDelReq req;
  ::VoidResponse rsp;
  // The closure is null because the test looks only at what reached the channel. A stub adds no
  // logic: it passes its arguments on together with the method descriptor for its own position.
  stub.DelSeResRechability(&ctrl, &req, &rsp, nullptr);
  ::PingStatusResp ping;
  stub.PingStatus(&ctrl, &ping, &rsp, nullptr);
  // The count is asserted because the entries are then indexed. Two stub calls must give two
  // recorded calls, in the order they were made.
  ASSERT_EQ(channel.calls.size(), 2u);
  EXPECT_EQ(channel.calls[0].method, ::SeResMgrService::descriptor()->method(10));
  // The name is joined from the service and method descriptors, so the expected path uses the
  // schema's exact spelling of the method. Code that looks the method up by name has to use the
  // same spelling.
  EXPECT_EQ("/" + channel.calls[0].method->service()->name() + "/" + channel.calls[0].method->name(),
            "/SeResMgrService/DelSeResRechability");
  // The pointers are the caller's own objects, so the stub hands them on without copying. The
  // request and response must therefore outlive an asynchronous call.
  EXPECT_EQ(channel.calls[0].request, &req);
  EXPECT_EQ(channel.calls[0].response, &rsp);
  EXPECT_EQ(channel.calls[1].method, ::SeResMgrService::descriptor()->method(47));

  // The consumer's stub carries the consumer service's descriptor, not the
  // resource manager's method of the same name.
  RecordingChannel consumer_channel;
  ::SeResConsumerService_Stub consumer(&consumer_channel);
  ::SeInfo info;
  consumer.NotifySeDisconnect(&ctrl, &info, &rsp, nullptr);
  ASSERT_EQ(consumer_channel.calls.size(), 1u);
  // The position separates the two services here: NotifySeDisconnect is method 2 of the consumer
  // but method 7 of the manager.
  EXPECT_EQ(consumer_channel.calls[0].method, ::SeResConsumerService::descriptor()->method(2));

  // Only an owning stub deletes its channel.
  int destroyed = 0;
  // The counter follows the channel's destruction. The first stub leaves its scope without
  // deleting the borrowed channel, so the count stays 0 until the explicit delete makes it 1. The
  // second stub was told that it owns its channel and raises the count to 2 when its scope ends.
  auto* borrowed = new RecordingChannel(&destroyed);
  { ::ResMgrReadService_Stub s(borrowed); }
  EXPECT_EQ(destroyed, 0);
  delete borrowed;
  EXPECT_EQ(destroyed, 1);
  { ::ResMgrReadService_Stub s(new RecordingChannel(&destroyed), Service::STUB_OWNS_CHANNEL); }
  EXPECT_EQ(destroyed, 2);
}

// --------------------------------------------------------------------------
// Declared defaults and custom options

TEST(SeResMgrRpcSchema, DeclaredDefaultsAreExactlyTheListedOnes) {
  // The outer key is the message and the inner map goes from field to default. Numbers and
  // booleans are bare, enum defaults appear by name, and string defaults carry their quotes. An
  // empty inner map states that the message has fields but none with a declared default.
  const std::map<std::string, std::map<std::string, std::string>> want = {
      {"SeInfo", {}},
      {"SeMgrSvcId", {}},
      {"SeResourceFindReq",
       {{"use_res_profile", "false"},
        {"notify_on_avail", "true"},
        {"num_standby_se", "0"},
        {"apic_mode", "false"},
        {"num_vnics", "0"},
        {"clear_placement_disabled_flags", "false"},
        {"disabled", "false"},
        {"east_west_placement", "false"},
        {"ign_pool_net_reach", "false"},
        {"enable_rhi", "false"},
        {"active_standby_se_tag", "ACTIVE_STANDBY_SE_1"},
        {"enable_rhi_snat", "false"},
        {"scaleout_ecmp", "false"}}},
      {"SeAllocInfo",
       {{"scaling_in", "false"},
        {"sec_idx", "1"},
        {"at_curr_ver", "true"},
        {"version", "\"0.0.0\""},
        {"admin_down", "false"},
        {"attach_ip_success", "false"},
        {"attach_ip_status", "\"Programming Network reachability to the Virtual Service IP in the Cloud\""}}},
      {"SeResourceFindResp", {}},
      {"SeAssignReq", {{"new_se", "false"}, {"host_uuid", "\"\""}}},
      {"SeAssignResp", {}},
      {"SeConsumerResyncReq", {}},
      {"SeConsumerResyncResp", {}},
      {"SeResVerifyBindingReq", {{"update_consumer", "false"}}},
      {"SeResVerifyBindingResp", {}},
      {"SeResourcePreReleaseReq",
       {{"admin_down", "false"}, {"notify_failure", "true"}, {"use_res_profile", "false"}, {"num_stby_se", "0"}}},
      {"SeResourceReleaseReq",
       {{"use_res_profile", "false"},
        {"rel_reason", "SE_REL_NOT_IN_USE"},
        {"consumer_inactive", "false"},
        {"num_stby_se", "0"},
        {"release_all_se", "false"},
        {"disabled", "false"}}},
      {"SeResourceReleaseResp", {}},
      {"SeResourceAddReq",
       {{"online", "true"},
        {"gateway_up", "true"},
        {"at_curr_ver", "true"},
        {"version", "\"0.0.0\""},
        {"container_mode", "false"},
        {"container_type", "CONTAINER_TYPE_HOST"},
        {"sufficient_memory", "true"}}},
      {"SeDisconnectReq", {{"upgrading", "false"}}},
      {"SeResourceDelReq", {{"se_deleted", "false"}, {"reason_code", "SE_DEREG_POWERED_OFF"}}},
      {"SeResourceDelResp", {}},
      {"SeResReachabilityAddReq", {}},
      {"SeResReachabilityDelReq", {}},
      {"SeVniReachUpdReq", {}},
      {"SeSubnetReachUpdReq", {}},
      {"SeDisabledUpdReq", {}},
      {"SeVmCreateStatus", {{"syserr", "SYSERR_FAILURE"}}},
      {"SeVmDeleteStatus", {{"syserr", "SYSERR_SUCCESS"}}},
      {"SeVmVnicOpStatus", {{"status_string", "\"\""}, {"syserr", "SYSERR_FAILURE"}}},
      {"SeVmAttachIpStatus", {{"cookie", "\"\""}, {"status_string", "\"\""}, {"syserr", "SYSERR_SUCCESS"}}},
      {"SeVmDetachIpStatus", {{"cookie", "\"\""}, {"status_string", "\"\""}, {"syserr", "SYSERR_SUCCESS"}}},
      {"UpdateDNSEntryReq", {}},
      {"WriteAccessRoleReq", {{"enable", "false"}}},
      {"SeCreateResp", {{"status", "SYSERR_SUCCESS"}}},
      {"SeMgmtIpFailReq", {{"reason_code", "SYSERR_FAILURE"}, {"cookie", "\"\""}}},
      {"SeResourceFindReqBatch", {}},
      {"SeAssignReqBatch", {}},
      {"PingStatusResp", {{"status", "SYSERR_SUCCESS"}, {"failover", "false"}}},
      {"SePreReleaseFailResp",
       {{"syserr", "SYSERR_FAILURE"},
        {"reason", "\"Failed to release SE\""},
        {"se_uuid", "\"\""},
        {"migrate_primary", "false"},
        {"vs_uuid", "\"\""}}},
      {"SeAssignFailResp",
       {{"syserr", "SYSERR_FAILURE"}, {"reason", "\"Failed to release SE\""}, {"se_uuid", "\"\""}, {"vs_uuid", "\"\""}}},
      {"ClearAdminDownReq", {}},
  };
  const FileDescriptor* f = ResMgrFile();
  ASSERT_NE(f, nullptr);
  // The number of messages with fields has to equal the number of table rows, 42 less the four
  // empty requests, which is 38. Without this count a newly added message would go unchecked,
  // because the loop below visits only the types in the table.
  int with_fields = 0;
  for (int i = 0; i < f->message_type_count(); ++i) {
    if (f->message_type(i)->field_count() > 0) ++with_fields;
  }
  EXPECT_EQ(static_cast<int>(want.size()), with_fields);
  for (const auto& [type, defaults] : want) ExpectDeclaredDefaults(Type(type), defaults);
}

TEST(SeResMgrRpcSchema, CustomFieldOptionsAreExactlyTheListedOnes) {
  // The map lists every field that carries an option, keyed as message and field name. Fields not
  // named here are expected to have no options whatsoever, built-in ones included.
  const std::map<std::string, std::string> want = {
      {"SeResourceFindReq.east_west_placement",
       "f_description=Force placement on all SE's in service group (Mesos mode only)"},
      {"SeResourceFindReq.service_subnet", "f_description=Subnet for choosing vnic that vip is placed on"},
      {"SeResourceFindReq.service_subnet6", "f_description=Subnet for choosing vnic that vip6 is placed on"},
      {"SeResourceFindReq.type", "introduced_in=18.1.4"},
      {"SeResourceAddReq.azure_info", "f_description=Azure cloud info for this SE instance"},
      {"SeResourceDelReq.remove_selective_vs",
       "f_description=If this option is set only remove the VS provided here from the SE, the SE itself is not "
       "going down"},
      {"SeCreateResp.vs_uuid", "hyperlink_to=VirtualService"},
      {"SeCreateResp.se_uuid", "hyperlink_to=ServiceEngine"},
  };
  std::map<std::string, std::string> got;
  const FileDescriptor* f = ResMgrFile();
  ASSERT_NE(f, nullptr);
  for (int i = 0; i < f->message_type_count(); ++i) {
    const google::protobuf::Descriptor* d = f->message_type(i);
    for (int j = 0; j < d->field_count(); ++j) {
      std::string opts = AllOptions(d->field(j)->options());
      // Only fields with a non-empty rendering are collected. Comparing the whole maps then works
      // in both directions: an option missing from the schema and one missing from the table both
      // fail. Map ordering makes the result independent of declaration order.
      if (!opts.empty()) got[d->name() + "." + d->field(j)->name()] = opts;
    }
  }
  EXPECT_EQ(got, want);
}

TEST(SeResMgrRpcSchema, UnsetFieldsReadTheirDefaultsAndClearRestoresThem) {
  ::SeResourceFindReq find;
  EXPECT_TRUE(find.notify_on_avail());
  EXPECT_EQ(find.active_standby_se_tag(), ::ACTIVE_STANDBY_SE_1);
  // This field has no entry in the table of declared defaults, so an unset type reads the first
  // value of its enum. The tag field in the line above has a declared default instead.
  EXPECT_EQ(find.type(), ::VS_TYPE_NORMAL);
  EXPECT_EQ(find.num_standby_se(), 0);
  EXPECT_FALSE(find.has_notify_on_avail());
  // Both values are set to something other than their defaults, since setting the defaults
  // themselves would leave nothing for Clear to change. Here Clear has to turn false back into
  // true, which zeroing the memory would not do.
  find.set_notify_on_avail(false);
  find.set_active_standby_se_tag(::ACTIVE_STANDBY_SE_2);
  find.Clear();
  EXPECT_TRUE(find.notify_on_avail());
  EXPECT_EQ(find.active_standby_se_tag(), ::ACTIVE_STANDBY_SE_1);

  ::SeAllocInfo alloc;
  EXPECT_EQ(alloc.sec_idx(), 1);
  EXPECT_TRUE(alloc.at_curr_ver());
  EXPECT_EQ(alloc.version(), "0.0.0");
  EXPECT_EQ(alloc.attach_ip_status(), "Programming Network reachability to the Virtual Service IP in the Cloud");
  // A string with a non-empty default needs its text restored on Clear, not merely emptied. That
  // makes it a different path from the numbers and enums above.
  alloc.set_attach_ip_status("done");
  alloc.Clear();
  EXPECT_EQ(alloc.attach_ip_status(), "Programming Network reachability to the Virtual Service IP in the Cloud");

  // Unset enum fields without a declared default read their enum's first value.
  EXPECT_EQ(::SeResourceAddReq().hypervisor(), ::DEFAULT);
  EXPECT_EQ(::SeResourceAddReq().enable_state(), ::SE_STATE_ENABLED);
  EXPECT_EQ(::SeResourceAddReq().container_type(), ::CONTAINER_TYPE_HOST);
  EXPECT_EQ(::SeResourceDelReq().reason_code(), ::SE_DEREG_POWERED_OFF);
  EXPECT_EQ(::UpdateDNSEntryReq().trigger(), ::DNS_TRIGGER_CHANGE_FQDN);
  EXPECT_EQ(::SeResourceReleaseReq().rel_reason(), ::SE_REL_NOT_IN_USE);
  // The syserr default is not uniform across messages: an unset value reads as failure in the
  // create and vNIC reports but as success in the delete and attach reports. Code handling these
  // messages cannot assume one meaning for an absent result.
  EXPECT_EQ(::SeVmCreateStatus().syserr(), ::SYSERR_FAILURE);
  EXPECT_EQ(::SeVmVnicOpStatus().syserr(), ::SYSERR_FAILURE);
  EXPECT_EQ(::SeVmDeleteStatus().syserr(), ::SYSERR_SUCCESS);
  EXPECT_EQ(::SeVmAttachIpStatus().syserr(), ::SYSERR_SUCCESS);
  EXPECT_EQ(::SeCreateResp().status(), ::SYSERR_SUCCESS);
  EXPECT_EQ(::PingStatusResp().status(), ::SYSERR_SUCCESS);
  EXPECT_EQ(::SeMgmtIpFailReq().reason_code(), ::SYSERR_FAILURE);
  EXPECT_EQ(::SeAssignFailResp().reason(), "Failed to release SE");
  EXPECT_EQ(::SePreReleaseFailResp().reason(), "Failed to release SE");
}

TEST(SeResMgrRpcSchema, EnumsAcceptExactlyTheirDeclaredNumbers) {
  EXPECT_EQ(EnumListing(::SeReleaseReason_descriptor()),
            "SE_REL_NOT_IN_USE=1 SE_REL_CANCEL_ASSIGN_REQ=2 SE_REL_APIC_TXN_RESOLVED=3 SE_REL_SE_GROUP_DELETED=4");
  // The probed range extends past both ends of the enum, so acceptance of 0 or 5 would be noticed.
  // Since 0 is not declared, a zero on the wire does not become a SeReleaseReason but is kept as
  // an unknown field.
  EXPECT_THAT(ValidIn(::SeReleaseReason_IsValid, -2, 10), ElementsAre(1, 2, 3, 4));
  // The generated MIN and MAX constants follow the declared values. Code that sizes an array or
  // loops with them changes its behaviour when a value is added, so the bounds are pinned too.
  EXPECT_EQ(::SeReleaseReason_MIN, 1);
  EXPECT_EQ(::SeReleaseReason_MAX, 4);

  EXPECT_EQ(EnumListing(::UpdateDNSEntryTrigger_descriptor()),
            "DNS_TRIGGER_CHANGE_FQDN=1 DNS_TRIGGER_CHANGE_OPER_STATE=2 DNS_TRIGGER_DELETE_CONSUMER=3 "
            "DNS_TRIGGER_UPGRADE=4 DNS_TRIGGER_ADD_CONSUMER=5 DNS_TRIGGER_COLD_START_DONE=6");
  EXPECT_THAT(ValidIn(::UpdateDNSEntryTrigger_IsValid, -2, 10), ElementsAre(1, 2, 3, 4, 5, 6));
  for (const auto* e : {::SeReleaseReason_descriptor(), ::UpdateDNSEntryTrigger_descriptor()}) {
    for (int i = 0; i < e->value_count(); ++i) {
      // A serialized size of 0 means that no option is set on the value, whether built-in or
      // custom, so the listings above tell all there is to say about these two enums.
      EXPECT_EQ(e->value(i)->options().ByteSizeLong(), 0u) << e->value(i)->name();
    }
  }
}

// --------------------------------------------------------------------------
// Encodings

TEST(SeResMgrRpcWire, WorkedEncodings) {
  // Each case gives a message type, its text form and the expected bytes. Most leave required
  // fields out on purpose to isolate one field. Tags split as number * 8 + wire type: E0 02 is
  // 352, or 44 * 8, and C2 01 is 194, or 24 * 8 + 2.
  const std::vector<EncodingCase> cases = {
      // A set field is written even when it equals its default.
      {"PingStatusResp", "failover: true", "30 01"},
      {"PingStatusResp", "failover: false", "30 00"},
      {"PingStatusResp", "", ""},
      {"SeVmDeleteStatus", "syserr: SYSERR_SUCCESS", "20 00"},
      {"WriteAccessRoleReq", "enable: false", "08 00"},
      {"WriteAccessRoleReq", "", ""},
      {"SeResourceFindReq", "notify_on_avail: true", "20 01"},
      {"SeDisabledUpdReq", R"(se_uuid: "s" enable_state: SE_STATE_ENABLED)", "0A 01 73 10 00"},
      {"ClearAdminDownReq", R"(se_uuid: "s" consumer_uuid: "c")", "0A 01 63 12 01 73"},
      {"SeResReachabilityAddReq", R"(se_uuid: "s")", "0A 01 73"},
      // Repeated int32 is written one tag per value, not packed.
      {"SeResReachabilityAddReq", "subnet_mask: 24 subnet_mask: 16", "18 18 18 10"},
      {"SeResourceAddReq", "subnet_mask: 24 subnet_mask: 16 subnet_mask: 8", "28 18 28 10 28 08"},
      // Negative int32 takes ten bytes.
      {"SeResourceAddReq", "vcpus: -1", "10 FF FF FF FF FF FF FF FF FF 01"},
      // Known fields in number order, whatever order they were set in.
      {"SeResourceAddReq", R"(disk_gb: 20 memory: 4096 vcpus: 2 se_uuid: "s")",
       "0A 01 73 10 02 18 80 20 80 01 14"},
      {"SeResourceAddReq", "azure_info {}", "C2 01 00"},
      {"SeResourceDelReq", R"(remove_selective_vs: "")", "2A 00"},
      {"UpdateDNSEntryReq", "oper_status {}", "22 00"},
      {"SweepReq", "", ""},
      // Field 44 takes a two-byte tag.
      {"SeResourceFindReq", "type: VS_TYPE_VH_CHILD", "E0 02 03"},
  };
  // Order in the text does not matter. ClearAdminDownReq names se_uuid first, yet the bytes start
  // with consumer_uuid, because that is field 1 and se_uuid is field 2. Likewise disk_gb comes
  // last as field 16, whose tag 80 01 is 128.
  ExpectEncodings(cases);

  // The worker's create-status report for a vanished AWS instance.
  ::SeVmCreateStatus report;
  report.set_cookie("");
  // 8033 is 62 * 128 + 97, so the varint is 97 with the high bit set, E1, followed by 62, 3E.
  // Together with tag 10 for field 2 this gives the bytes 10 E1 3E.
  report.set_status(8033);
  report.set_status_string("SE Instance not found in AWS");
  std::string text = "SE Instance not found in AWS";
  // The length is written by hand in the expected bytes as 1C, which is 28. This assertion ties
  // the two together, so a changed text fails here and not in a byte comparison that is hard to
  // read.
  ASSERT_EQ(text.size(), 28u);
  EXPECT_TRUE(report.IsInitialized());
  // syserr was not set, so it reads as failure from its declared default and adds nothing to the
  // bytes below. A receiver sees the failure only because it uses the same default.
  EXPECT_EQ(report.syserr(), ::SYSERR_FAILURE);
  EXPECT_EQ(report.SerializeAsString(), Unhex("0A 00 10 E1 3E 22 1C") + text);
}

TEST(SeResMgrRpcWire, PackedAndMixedRepeatedMasksAreAccepted) {
  // The three inputs carry the masks 24 and 16 as single values, as one packed block, and as one
  // value followed by a block. Tag 18 is field 3 as a varint and 1A is the same field with a
  // length. A parser must accept both forms and append in arrival order.
  for (const char* hex : {"18 18 18 10", "1A 02 18 10", "18 18 1A 01 10"}) {
    auto m = Parse("SeResReachabilityAddReq", hex);
    // Parse hands back a generic Message. The cast succeeds only if it was created as the
    // generated class, which the typed accessor below needs; a dynamic message with the same
    // descriptor would give null.
    auto* r = dynamic_cast<::SeResReachabilityAddReq*>(m.get());
    ASSERT_NE(r, nullptr);
    EXPECT_THAT(r->subnet_mask(), ElementsAre(24, 16)) << hex;
    // Written back unpacked.
    EXPECT_EQ(Wire(*r), "18 18 18 10") << hex;
  }
  ::SeResourceAddReq add;
  // The block 2A 03 holds three masks, and the single 28 20 after it appends a fourth, 32. The
  // partial parse is needed because the required fields of the add request are not in these bytes.
  ASSERT_TRUE(add.ParsePartialFromString(Unhex("2A 03 18 10 08 28 20")));
  EXPECT_THAT(add.subnet_mask(), ElementsAre(24, 16, 8, 32));

  ::SeSubnetReachUpdReq upd;
  upd.set_se_uuid("se-1");
  upd.add_subnet_ip()->set_addr("10.1.0.0");
  upd.mutable_subnet_ip(0)->set_type(::V4);
  upd.add_subnet_ip()->set_addr("fd00::");
  upd.mutable_subnet_ip(1)->set_type(::V6);
  // Two subnets go with only one mask. The schema does not tie the two repeated fields together,
  // so the message is initialized and survives the round trip. Code that pairs them by index has
  // to check the lengths itself.
  upd.add_subnet_mask(16);
  EXPECT_TRUE(upd.IsInitialized());
  ::SeSubnetReachUpdReq back;
  ASSERT_TRUE(back.ParseFromString(upd.SerializeAsString()));
  ASSERT_EQ(back.subnet_ip_size(), 2);
  EXPECT_EQ(back.subnet_ip(0).addr(), "10.1.0.0");
  EXPECT_EQ(back.subnet_ip(1).type(), ::V6);
  EXPECT_THAT(back.subnet_mask(), ElementsAre(16));
  EXPECT_EQ(back.ip_mac_addr_size(), 0);
}

TEST(SeResMgrRpcWire, UndeclaredEnumNumbersAreKeptAsUnknownAndWrittenBack) {
  // In each row hex is both the input and the expected output. That works only because the
  // undeclared number stands last: unknown fields are written after known ones, so a row with it
  // in the middle would come back reordered.
  const struct {
    const char* type;
    const char* hex;       // known fields, then the undeclared number
    const char* field;     // enum field left unset
    int number;            // field number of the kept varint
    uint64_t value;
    const char* reads;     // what the unset field reads
  } cases[] = {
      {"SeDisabledUpdReq", "0A 01 73 10 09", "enable_state", 2, 9, "SE_STATE_ENABLED"},
      {"SeResourceReleaseReq", "30 05", "rel_reason", 6, 5, "SE_REL_NOT_IN_USE"},
      {"SeResourceDelReq", "0A 01 73 18 63", "reason_code", 3, 99, "SE_DEREG_POWERED_OFF"},
      {"UpdateDNSEntryReq", "18 00", "trigger", 3, 0, "DNS_TRIGGER_CHANGE_FQDN"},
      {"SeResourceFindReq", "E0 02 07", "type", 44, 7, "VS_TYPE_NORMAL"},
      {"SeResourceFindReq", "98 02 00", "active_standby_se_tag", 35, 0, "ACTIVE_STANDBY_SE_1"},
      // 18 lies in a gap of Syserr.
      {"SeAssignFailResp", "08 12", "syserr", 1, 18, "SYSERR_FAILURE"},
      {"SeVmAttachIpStatus", "28 12", "syserr", 5, 18, "SYSERR_SUCCESS"},
      {"PingStatusResp", "08 12", "status", 1, 18, "SYSERR_SUCCESS"},
      {"SeMgmtIpFailReq", "10 12", "reason_code", 2, 18, "SYSERR_FAILURE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.hex);
    // Several rows lack required fields besides the enum, so this parse has to accept incomplete
    // messages. For example E0 02 07 fills nothing in the placement request but still yields a
    // message with field 44 kept as unknown.
    auto m = Parse(c.type, c.hex);
    const google::protobuf::FieldDescriptor* f = m->GetDescriptor()->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(m->GetReflection()->HasField(*m, f));
    // Reflection returns the default for an unset enum, so the undeclared number cannot be seen in
    // the field. Number 9 for enable_state reads as SE_STATE_ENABLED; only the missing presence
    // and the unknown field show that something else was sent.
    EXPECT_EQ(m->GetReflection()->GetEnum(*m, f)->name(), c.reads);
    EXPECT_THAT(UnknownVarints(*m, c.number), ElementsAre(c.value));
    EXPECT_EQ(Wire(*m), c.hex);
  }
  // The enable state is required, so the message with the kept 9 is not
  // initialized.
  ::SeDisabledUpdReq d;
  // The full parse reports failure because of the missing required field, although the bytes
  // themselves are well formed. Each parse clears the message first, so the second one starts
  // afresh and does not add to the first.
  EXPECT_FALSE(d.ParseFromString(Unhex("0A 01 73 10 09")));
  EXPECT_TRUE(d.ParsePartialFromString(Unhex("0A 01 73 10 09")));
  EXPECT_EQ(d.InitializationErrorString(), "enable_state");

  // Undeclared field numbers of the upkeep requests and the gaps of the
  // placement request stay with the message.
  EXPECT_EQ(Wire(*Parse("SweepVnicReq", "08 01 12 01 61")), "08 01 12 01 61");
  // 50 is 10 * 8 and 70 is 14 * 8, so these are varints for fields 10 and 14, which the two
  // requests do not declare. Reusing such a number later would give meaning to data that is now
  // just carried along.
  EXPECT_EQ(Wire(*Parse("SeResourceFindReq", "50 05")), "50 05");
  EXPECT_EQ(Wire(*Parse("SeResourceAddReq", "70 01")), "70 01");
}

// --------------------------------------------------------------------------
// Required fields

TEST(SeResMgrRpcRequired, InitializationFollowsTheRequiredFieldsOfTheTree) {
  // A complete placement request to embed where one is needed.
  const std::string find = R"(svc_id { svc_q_name: "q" svc_uuid: "u" } num_se: 1)";
  // The two text fragments are complete on their own, so a row that appends to one of them can be
  // missing only what the appended part introduces. A new required field in either message has to
  // be added here, or unrelated rows will fail.
  const std::string alloc = R"(se_uuid: "s" total_se_vcpus: 1 total_se_memory: 1 is_primary: true)";
  const struct {
    // The missing column is matched exactly, including the order and the separator. A message's
    // own missing fields are named plainly, while nested ones carry their path and, for repeated
    // fields, a zero-based index.
    const char* type;
    std::string text;
    const char* missing;  // "" when the message is initialized
  } cases[] = {
      {"SeMgrSvcId", "", "svc_q_name, svc_uuid"},
      {"SeResourceFindReq", "", "svc_id, num_se"},
      {"SeResourceFindReq", R"(svc_id { svc_uuid: "u" } num_se: 1)", "svc_id.svc_q_name"},
      {"SeResourceFindReq", find, ""},
      {"SeResourceFindReq", find + R"( snat_ip { addr: "1.1.1.1" } dns_info { cname {} })",
       "snat_ip[0].type, dns_info[0].cname.cname"},
      {"SeResourceFindReq", find + " res_profile {} services { service_port: 80 }",
       "res_profile.res, services[0].type"},
      {"SeAllocInfo", "", "se_uuid, total_se_vcpus, total_se_memory, is_primary"},
      {"SeAllocInfo", std::string(alloc) + " vnics { mac_addr: \"m\" } vip_intf_list {}",
       "vnics[0].is_kuv_internal_network, vip_intf_list[0].vip_intf_mac"},
      {"SeResourceFindResp", R"(status: 0 svc_uuid: "u")", ""},
      {"SeResourceFindResp",
       R"(status: 0 svc_uuid: "u" se_alloc_info {)" + std::string(alloc) +
           R"(} se_alloc_info { se_uuid: "t" total_se_vcpus: 1 is_primary: false })",
       "se_alloc_info[1].total_se_memory"},
      {"SeInfo", R"(se_uuid: "s" vs_uuid: "v" status {})", ""},
      {"SeInfo", R"(se_uuid: "s" vs_uuid: "v")", "status"},
      {"SeInfo", R"(se_uuid: "s" vs_uuid: "v" status { last_changed_time { secs: 1 } })",
       "status.last_changed_time.usecs"},
      {"SeResourceFindReqBatch", "", ""},
      {"SeResourceFindReqBatch", "child_reqs { num_se: 1 }", "child_reqs[0].svc_id"},
      {"SeAssignReq", "", "con_info"},
      {"SeAssignReq", R"(con_info { svc_id { svc_q_name: "q" svc_uuid: "u" } })", "con_info.num_se"},
      {"SeAssignReq",
       "con_info {" + find + R"(} curr_se_info { se_uuid: "a" is_primary: true } curr_se_info { se_uuid: "b" })",
       "curr_se_info[1].is_primary"},
      {"SeAssignReqBatch", "", ""},
      {"SeAssignReqBatch", "parent_req {}", "parent_req.con_info"},
      {"SeAssignFailResp", "", ""},
      {"SeConsumerResyncReq", "", "consumer_info"},
      {"SeConsumerResyncResp", "status: 1 res_rsp {}", "res_rsp.status, res_rsp.svc_uuid"},
      {"SeResVerifyBindingResp", "rpc_status: 0 binding_status: 0", ""},
      {"SeResVerifyBindingResp", "rpc_status: 0", "binding_status"},
      {"SeResourcePreReleaseReq", R"(svc_id { svc_q_name: "q" svc_uuid: "u" } num_se: 1)", "migrate_primary"},
      {"SeResourcePreReleaseReq", R"(svc_id { svc_q_name: "q" svc_uuid: "u" } num_se: 1 migrate_primary: false)",
       ""},
      {"SeResourceReleaseReq", R"(svc_id { svc_q_name: "q" svc_uuid: "u" } num_se: 1 res_profile {})",
       "res_profile.res"},
      {"SeResourceReleaseResp", "", "status"},
      {"SePreReleaseFailResp", "", ""},
      {"SeResourceAddReq", "", "se_uuid, vcpus, memory, disk_gb"},
      {"SeResourceAddReq",
       R"(se_uuid: "s" vcpus: 1 memory: 1 disk_gb: 1 subnet_ip { addr: "a" type: V4 } subnet_ip { addr: "b" })",
       "subnet_ip[1].type"},
      {"SeDisconnectReq", "", "se_uuid"},
      {"SeResourceDelReq", "", "se_uuid"},
      {"SeResourceDelResp", R"(se_uuid: "s" status: 0 svc_ids { svc_q_name: "q" })", "svc_ids[0].svc_uuid"},
      {"SeResReachabilityAddReq", R"(se_uuid: "s" subnet_ip { type: V4 })", "subnet_ip[0].addr"},
      {"SeResReachabilityDelReq", "", "se_uuid"},
      {"SeVniReachUpdReq", R"(se_uuid: "s" vnics { is_kuv_internal_network: false })", "vnics[0].mac_addr"},
      {"SeSubnetReachUpdReq", "", "se_uuid"},
      {"SeDisabledUpdReq", R"(se_uuid: "s")", "enable_state"},
      {"ClearAdminDownReq", R"(se_uuid: "s")", "consumer_uuid"},
      {"ClearAdminDownReq", R"(se_uuid: "s" consumer_uuid: "c")", ""},
      {"SeVmCreateStatus", R"(cookie: "")", "status"},
      {"SeVmCreateStatus", R"(cookie: "" status: 8033 vnics { mac_address: "m" } vnics {})",
       "vnics[1].mac_address"},
      {"SeVmDeleteStatus", "", ""},
      {"SeVmVnicOpStatus", "", "uuid, status"},
      {"SeVmVnicOpStatus", R"(uuid: "u" status: 0 cc_vnics {})", "cc_vnics[0].network_uuid"},
      {"SeVmAttachIpStatus", R"(se_uuid: "s")", "vs_uuid"},
      {"SeVmDetachIpStatus", R"(vs_uuid: "v")", "se_uuid"},
      {"SeCreateResp", "", ""},
      {"SeMgmtIpFailReq", "", ""},
      {"SeMgmtIpFailReq", R"(subnet { ip_addr { addr: "a" type: V4 } })", "subnet.mask"},
      {"PingStatusResp", "", ""},
      {"UpdateDNSEntryReq", "oper_status {}", ""},
      {"UpdateDNSEntryReq", "oper_status { last_changed_time { usecs: 0 } }", "oper_status.last_changed_time.secs"},
      {"UpdateDNSEntryReq", "dns_info {} dns_info { cname {} }", "dns_info[1].cname.cname"},
      {"WriteAccessRoleReq", "", ""},
      {"ModifyCreateReq", "", ""},
  };
  // What counts is whether a field is set, not its value: migrate_primary: false completes the
  // pre-release request, while leaving it out does not. An absent optional group hides its
  // requirements, as the change from an empty SeAssignReqBatch to one with an empty parent_req
  // shows.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " { " + c.text + " }");
    // The message is built even when required fields are missing, since most rows need exactly
    // that state. The trace above puts type and text into each failure message, because the loop
    // itself gives no hint which row failed.
    auto m = Make(c.type, c.text);
    EXPECT_EQ(m->IsInitialized(), std::string(c.missing).empty());
    EXPECT_EQ(m->InitializationErrorString(), c.missing);
    // The full parse refuses the same bytes that the partial parse accepts.
    std::unique_ptr<Message> full = New(c.type);
    // Partial yields bytes for an incomplete message too, so both parsers get identical input. The
    // full parse must succeed exactly when nothing is missing, which ties its result to the error
    // string checked above.
    EXPECT_EQ(full->ParseFromString(Partial(*m)), std::string(c.missing).empty());
    std::unique_ptr<Message> partial = New(c.type);
    // A fresh message is used so that nothing left by the refused full parse can influence the
    // result. Success here shows that a refusal above came from missing fields and not from
    // malformed bytes.
    EXPECT_TRUE(partial->ParsePartialFromString(Partial(*m)));
  }
}

}  // namespace
