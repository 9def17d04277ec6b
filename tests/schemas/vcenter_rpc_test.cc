// vCenter RPC schemas (vi_mgr_rpc, vcenter_mgr_rpc) and the vCenter emulator
// records (vcenter_emulator): file frames, the two services with their
// methods, queues and time-outs, the generic service and stub behaviour,
// worked encodings, undeclared enum numbers and other unknown data, and the
// required-field rules down the message trees.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/service.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common.pb.h"
#include "options.pb.h"
#include "schema_test_support.h"
#include "service_doubles.h"
#include "vcenter_emulator.pb.h"
#include "vcenter_mgr_rpc.pb.h"
#include "vi_mgr_common.pb.h"
#include "vi_mgr_rpc.pb.h"

namespace {

using namespace kuv::testing::schema;
using google::protobuf::Service;

// --------------------------------------------------------------------------
// Servers for the generic-service tests

class BareViMgr : public ::VIMgrService {};
class BareVcenterMgr : public ::vCenterMgrService {};

// --------------------------------------------------------------------------
// File frames

TEST(VcenterRpcFiles, ImportsMessageOrderAndFileOptions) {
  const FileDescriptor* vi = File("vi_mgr_rpc.proto");
  const FileDescriptor* vc = File("vcenter_mgr_rpc.proto");
  ASSERT_NE(vi, nullptr);
  ASSERT_NE(vc, nullptr);
  for (const FileDescriptor* f : {vi, vc}) {
    SCOPED_TRACE(f->name());
    EXPECT_EQ(f->package(), "");
    EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO2);
    EXPECT_THAT(Imports(f),
                ElementsAre("common.proto", "options.proto", "vi_mgr_common.proto", "vi_mgr_runtime.proto"));
    EXPECT_EQ(f->enum_type_count(), 0);
    EXPECT_EQ(f->extension_count(), 0);
    EXPECT_EQ(f->service_count(), 1);
    // Generic services on, and no other file option.
    google::protobuf::FileOptions want;
    want.set_cc_generic_services(true);
    EXPECT_EQ(f->options().SerializeAsString(), want.SerializeAsString());
    for (int i = 0; i < f->message_type_count(); ++i) {
      const google::protobuf::Descriptor* d = f->message_type(i);
      EXPECT_EQ(d->nested_type_count(), 0) << d->name();
      EXPECT_EQ(d->enum_type_count(), 0) << d->name();
      EXPECT_EQ(d->oneof_decl_count(), 0) << d->name();
      EXPECT_EQ(d->options().ByteSizeLong(), 0u) << d->name();
      for (int j = 0; j < d->field_count(); ++j) {
        EXPECT_FALSE(d->field(j)->has_default_value()) << d->field(j)->full_name();
        EXPECT_EQ(d->field(j)->options().ByteSizeLong(), 0u) << d->field(j)->full_name();
      }
    }
  }
  EXPECT_THAT(MessageNames(vi),
              ElementsAre("VIVMNotif", "VIHostNotif", "VIClusterNotif", "VIPGNotif", "VIDCNotif",
                          "VIGlobalVMNotif", "VIGlobalResourceNotif", "VIRediscNotif", "VIInterestedNWs",
                          "VIInterestedVMs", "VICreateSERsp", "VIDeleteSERsp", "VIVMPowerStateChangeRsp",
                          "VIVMPowerStateChangeReq", "VIVcenterInventoryProgressReq",
                          "VIVcenterInventoryProgressRsp", "VIVcenterRediscoverReq", "VITestEventGen",
                          "VIVcenterStatus"));
  const std::vector<std::string> vc_messages = {
      "VIGetDCReq",          "VIGetDCRsp",                 "VIGetDCDetailsReq",
      "VIGetDCDetailsRsp",   "VIGetHostReq",               "VIGetHostRsp",
      "VIGetClusterReq",     "VIGetClusterRsp",            "VIGetVMReq",
      "VIGetVMRsp",          "VIGetPGReq",                 "VIGetPGRsp",
      "VIVcenterMonitorReq", "VIVcenterMonitorRsp",        "VICreateSEVMReq",
      "VICreateSEVMRsp",     "VIDeleteSEVMReq",            "VIDeleteSEVMRsp",
      "VISetMgmtIpSEVMReq",  "VISetMgmtIpSEVMRsp",         "VIAddSEVMvNicReq",
      "VIAddSEVMvNicRsp",    "VIVMPowerChangeRsp",         "VIVMPowerChangeReq",
      "InterestedVM",        "VIPerformanceMonitorVM",     "VIRetrieveEntityCounterReq",
      "VcenterHostCapabilityInfo", "VcenterHostsCapabilityRsp", "VcenterMonitorVersionReq",
      "VcenterDcMonitorVersion",   "VcenterMonitorVersionRsp",  "HostAccess",
      "HostReachabilityReq", "HostReachabilityRsp",
  };
  ASSERT_EQ(vc_messages.size(), 35u);
  EXPECT_THAT(MessageNames(vc), ElementsAreArray(vc_messages));

  // Every message of the files has a prototype in the generated factory.
  for (const FileDescriptor* f : {vi, vc}) {
    for (int i = 0; i < f->message_type_count(); ++i) {
      const Message* proto =
          google::protobuf::MessageFactory::generated_factory()->GetPrototype(f->message_type(i));
      ASSERT_NE(proto, nullptr) << f->message_type(i)->name();
      EXPECT_EQ(proto->GetDescriptor(), f->message_type(i));
    }
  }
}

TEST(VcenterEmulatorFile, FrameAndMixedCaseFieldName) {
  ExpectFileFrame(
      FileFrame{"vcenter_emulator.proto",
                {},
                {"VCEmDCRuntime", "VCEmClusterRuntime", "VCEmVMRuntime", "VCEmPGRuntime", "VCEmIPAddrRuntime",
                 "VCEmVirtualNicRuntime", "VCenterConfig"},
                {}},
      FrameRules{.proto2 = true,
                 .no_file_options = true,
                 .no_nested_enums = true,
                 .no_oneofs = true,
                 .fields_in_number_order = true});
  EXPECT_THAT(kuv::testing::schema::DeclaredNumbers(Type("VCenterConfig")),
              ElementsAre(1001, 1002, 1003, 1004, 1005, 1006));

  // The field keeps its two capitals in the descriptor; accessors are lower case.
  for (const char* type : {"VCEmClusterRuntime", "VCEmVMRuntime"}) {
    const google::protobuf::Descriptor* d = Type(type);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(d->FindFieldByName("HostName"), nullptr) << type;
    EXPECT_EQ(d->FindFieldByName("hostname"), nullptr) << type;
  }
  static_assert(::VCEmVMRuntime::kHostNameFieldNumber == 5);
  static_assert(::VCEmClusterRuntime::kHostNameFieldNumber == 2);
  ::VCEmClusterRuntime c;
  c.set_name("c1");
  c.set_hostname("h1");
  EXPECT_EQ(Hex(c.SerializeAsString()), "0A 02 63 31 12 02 68 31");
}

// --------------------------------------------------------------------------
// Services

TEST(VIMgrServiceSchema, MethodsQueueAndTimeouts) {
  const ServiceDescriptor* s = ::VIMgrService::descriptor();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->file()->name(), "vi_mgr_rpc.proto");
  EXPECT_EQ(s->full_name(), "VIMgrService");
  ExpectMethods(s, {
                       {"VIGlobalVMNotification", "VIGlobalVMNotif", "VoidResponse"},
                       {"VIGlobalResourceNotification", "VIGlobalResourceNotif", "VoidResponse"},
                       {"VIVcenterConnectStatus", "VIVcenterStatus", "VoidResponse"},
                       {"VIValidateVcenter", "VIValidateVcenterReq", "VIValidateVcenterRsp"},
                       {"VIConfigureAPICMode", "APICMode", "VoidResponse"},
                       {"VIRediscoverVcenter", "VIVcenterRediscoverReq", "VoidResponse"},
                       {"VIAddInterestedVMs", "VIInterestedVMs", "VoidResponse"},
                       {"VIDelInterestedVMs", "VIInterestedVMs", "VoidResponse"},
                       {"VIQueryVcenterInventoryProgress", "VIVcenterInventoryProgressReq",
                        "VIVcenterInventoryProgressRsp"},
                       {"VICreateSE", "VICreateSEReq", "VICreateSERsp"},
                       {"VIDeleteSE", "VIDeleteSEReq", "VIDeleteSERsp"},
                       {"VISetMgmtIpSE", "VISetMgmtIpSEReq", "VISetMgmtIpSERsp"},
                       {"VIModifyMgmtIpSE", "VISetMgmtIpSEReq", "VISetMgmtIpSERsp"},
                       {"VISetvNicNw", "VISetvNicNwReq", "VISetvNicNwRsp"},
                       {"VIQueryHostsCapability", "QueryHostsCapabilityReq", "QueryHostsCapabilityRsp"},
                       {"VIGenEvent", "VITestEventGen", "VoidResponse"},
                       {"VIVmPowerStateChange", "VIVMPowerStateChangeReq", "VIVMPowerStateChangeRsp"},
                       {"VIModifyNetworkTenant", "VITenantNetworkMap", "VoidResponse"},
                   });
  // Exactly the two service options, in this order.
  EXPECT_EQ(s->options().GetExtension(service_q_name), "vi_mgr");
  EXPECT_EQ(s->options().GetExtension(service_rpc_timeout), 10u);
  EXPECT_EQ(kuv::testing::schema::AllOptions(s->options()), "service_q_name=vi_mgr, service_rpc_timeout=10");
  // Only VIValidateVcenter carries a method option: its 20 s time-out.
  for (int i = 0; i < s->method_count(); ++i) {
    const MethodDescriptor* m = s->method(i);
    if (m->name() == "VIValidateVcenter") {
      EXPECT_EQ(i, 3);
      EXPECT_EQ(kuv::testing::schema::AllOptions(m->options()), "method_rpc_timeout=20");
    } else {
      EXPECT_EQ(m->options().ByteSizeLong(), 0u) << m->name();
    }
  }
}

TEST(vCenterMgrServiceSchema, MethodsAndQueue) {
  const ServiceDescriptor* s = ::vCenterMgrService::descriptor();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->file()->name(), "vcenter_mgr_rpc.proto");
  EXPECT_EQ(s->full_name(), "vCenterMgrService");
  ExpectMethods(
      s, {
             {"VIGetDCDetails", "VIGetDCDetailsReq", "VIGetDCDetailsRsp"},
             {"VIGetHost", "VIGetHostReq", "VIGetHostRsp"},
             {"VIGetCluster", "VIGetClusterReq", "VIGetClusterRsp"},
             {"VIGetVMDatacenter", "VIGetVMReq", "VIGetVMRsp"},
             {"VIGetPGNames", "VIGetPGReq", "VIGetPGRsp"},
             {"VIGetPGDatacenter", "VIGetPGReq", "VIGetPGRsp"},
             {"VICreateSeOvaForCloud", "VIGetDCDetailsReq", "VIGetDCDetailsRsp"},
             {"VIGetSubfolders", "RetrieveVcenterSubfoldersReq", "RetrieveVcenterSubfoldersRsp"},
             {"VIGetDatastores", "RetrieveVcenterDatastoreReq", "RetrieveVcenterDatastoreRsp"},
             {"VICheckHostReachability", "HostReachabilityReq", "HostReachabilityRsp"},
             {"VIStartVMMonitor", "VIVcenterMonitorReq", "VoidResponse"},
             {"VIStopVMMonitor", "VIVcenterMonitorReq", "VoidResponse"},
             {"VIStartResourceMonitor", "VIVcenterMonitorReq", "VoidResponse"},
             {"VIStopResourceMonitor", "VIVcenterMonitorReq", "VoidResponse"},
             {"VIValidateVcenter", "VIValidateVcenterReq", "VIValidateVcenterRsp"},
             {"VerifyLogin", "VcenterLogin", "VcenterLoginRsp"},
             {"VICreateSEVM", "VICreateSEVMReq", "VICreateSEVMRsp"},
             {"VIDeleteSEVM", "VIDeleteSEVMReq", "VIDeleteSEVMRsp"},
             {"VISetMgmtIpSEVM", "VISetMgmtIpSEVMReq", "VISetMgmtIpSEVMRsp"},
             {"VIModifyMgmtIpSEVM", "VISetMgmtIpSEVMReq", "VISetMgmtIpSEVMRsp"},
             {"VISetvNicNw", "VISetvNicNwReq", "VISetvNicNwRsp"},
             {"VIStartPerformanceMonitor", "VIPerformanceMonitorInfo", "VoidResponse"},
             {"VIStopPerformanceMonitor", "VIPerformanceMonitorInfo", "VoidResponse"},
             {"VIAddPerformanceMonitorVMReq", "VIPerformanceMonitorVM", "VoidResponse"},
             {"VIRemovePerformanceMonitorVMReq", "VIPerformanceMonitorVM", "VoidResponse"},
             {"VIVMPowerChange", "VIVMPowerChangeReq", "VIVMPowerChangeRsp"},
             {"KillVcenter", "NullObj", "VoidResponse"},
             {"VIUpdateControllerIps", "VIControllerIps", "VoidResponse"},
             {"VcenterMgrRetrieveInterestedVMs", "VIAdminCredentials", "InterestedVMs"},
             {"VcenterMgrRetrieveInterestedHosts", "VIAdminCredentials", "InterestedHosts"},
             {"VcenterMgrRetrieveVcenterSupportedCounters", "VIAdminCredentials", "VcenterSupportedCounters"},
             {"VcenterMgrRetrieveEntityCounter", "VIRetrieveEntityCounterReq", "EntityCounters"},
             {"VcenterMgrRetrieveSEVMCreateProgress", "VIAdminCredentials", "SEVMCreateProgress"},
             {"VcenterMgrRetrieveMonitorVersion", "VcenterMonitorVersionReq", "VcenterMonitorVersionRsp"},
             {"VcenterMgrQueryHostsCapability", "QueryHostsCapabilityReq", "VcenterHostsCapabilityRsp"},
             {"VcenterMgrFault", "VIFaultInjection", "VoidResponse"},
             {"VcenterMgrDeleteNetwork", "VIDeleteNetworkFilter", "VoidResponse"},
         });
  // The queue is the only option: no service time-out, no method option at all.
  EXPECT_EQ(kuv::testing::schema::AllOptions(s->options()), "service_q_name=vcenter_mgr");
  EXPECT_FALSE(s->options().HasExtension(service_rpc_timeout));
  std::vector<int> one_way;
  for (int i = 0; i < s->method_count(); ++i) {
    EXPECT_EQ(s->method(i)->options().ByteSizeLong(), 0u) << s->method(i)->name();
    if (s->method(i)->output_type() == ::VoidResponse::descriptor()) one_way.push_back(i);
  }
  EXPECT_THAT(one_way, ElementsAre(10, 11, 12, 13, 21, 22, 23, 24, 26, 27, 35, 36));
}

TEST(VcenterRpcGenericServices, DefaultBodiesFailTheCallAndRunTheClosureOnce) {
  BareViMgr vi;
  BareVcenterMgr vc;
  ExpectDefaultBodies(vi, /*reply_untouched=*/true);
  ExpectDefaultBodies(vc, /*reply_untouched=*/true);

  // The texts the callers see, spelled out.
  const struct {
    Service* service;
    int index;
    const char* text;
  } cases[] = {
      {&vi, 6, "Method VIAddInterestedVMs() not implemented."},
      {&vi, 7, "Method VIDelInterestedVMs() not implemented."},
      {&vc, 4, "Method VIGetPGNames() not implemented."},
      {&vc, 5, "Method VIGetPGDatacenter() not implemented."},
      {&vc, 9, "Method VICheckHostReachability() not implemented."},
      {&vc, 18, "Method VISetMgmtIpSEVM() not implemented."},
      {&vc, 19, "Method VIModifyMgmtIpSEVM() not implemented."},
      {&vc, 30, "Method VcenterMgrRetrieveVcenterSupportedCounters() not implemented."},
  };
  for (const auto& c : cases) ExpectNotImplemented(*c.service, c.index, c.text);

  // Direct call of the operation, bypassing CallMethod.
  FakeController ctrl;
  CountingClosure done;
  ::VIInterestedVMs req;
  ::VoidResponse rsp;
  vi.VIAddInterestedVMs(&ctrl, &req, &rsp, &done);
  EXPECT_EQ(ctrl.ErrorText(), "Method VIAddInterestedVMs() not implemented.");
  EXPECT_EQ(done.runs, 1);
}

TEST(VcenterRpcGenericServices, Prototypes) {
  BareViMgr vi;
  BareVcenterMgr vc;
  const ServiceDescriptor* vis = ::VIMgrService::descriptor();
  const ServiceDescriptor* vcs = ::vCenterMgrService::descriptor();
  EXPECT_EQ(vi.GetDescriptor(), vis);
  EXPECT_EQ(vc.GetDescriptor(), vcs);

  std::vector<int> void_replies;
  for (int i = 0; i < vis->method_count(); ++i) {
    if (&vi.GetResponsePrototype(vis->method(i)) == &::VoidResponse::default_instance()) {
      void_replies.push_back(i);
    }
  }
  EXPECT_THAT(void_replies, ElementsAre(0, 1, 2, 4, 5, 6, 7, 15, 17));
  EXPECT_EQ(&vi.GetRequestPrototype(vis->method(11)), &::VISetMgmtIpSEReq::default_instance());
  EXPECT_EQ(&vi.GetRequestPrototype(vis->method(12)), &::VISetMgmtIpSEReq::default_instance());
  EXPECT_EQ(&vi.GetResponsePrototype(vis->method(14)), &::QueryHostsCapabilityRsp::default_instance());

  for (int i : {28, 29, 30, 32}) {
    EXPECT_EQ(&vc.GetRequestPrototype(vcs->method(i)), &::VIAdminCredentials::default_instance()) << i;
  }
  EXPECT_EQ(&vc.GetRequestPrototype(vcs->method(26)), &::NullObj::default_instance());
  EXPECT_EQ(&vc.GetRequestPrototype(vcs->method(34)), &::QueryHostsCapabilityReq::default_instance());
  EXPECT_EQ(&vc.GetResponsePrototype(vcs->method(34)), &::VcenterHostsCapabilityRsp::default_instance());
  EXPECT_EQ(&vc.GetRequestPrototype(vcs->method(6)), &::VIGetDCDetailsReq::default_instance());
  EXPECT_EQ(&vc.GetResponsePrototype(vcs->method(6)), &::VIGetDCDetailsRsp::default_instance());
}

TEST(VcenterRpcGenericServices, StubsForwardToTheChannelAndHonourOwnership) {
  {
    RecordingChannel channel;
    ::VIMgrService_Stub stub(&channel);
    FakeController ctrl;
    CountingClosure done;
    ::VIValidateVcenterReq req;
    ::VIValidateVcenterRsp rsp;
    stub.VIValidateVcenter(&ctrl, &req, &rsp, &done);
    ::VITestEventGen ev;
    ::VoidResponse void_rsp;
    stub.VIGenEvent(&ctrl, &ev, &void_rsp, &done);
    ASSERT_EQ(channel.calls.size(), 2u);
    EXPECT_EQ(channel.calls[0].method, ::VIMgrService::descriptor()->method(3));
    EXPECT_EQ(channel.calls[0].method->options().GetExtension(method_rpc_timeout), 20u);
    EXPECT_EQ(channel.calls[0].controller, &ctrl);
    EXPECT_EQ(channel.calls[0].request, &req);
    EXPECT_EQ(channel.calls[0].response, &rsp);
    EXPECT_EQ(channel.calls[0].done, &done);
    EXPECT_EQ(channel.calls[1].method, ::VIMgrService::descriptor()->method(15));
    EXPECT_EQ(channel.calls[1].method->output_type(), ::VoidResponse::descriptor());
    EXPECT_EQ(done.runs, 0);  // the stub itself completes nothing
  }
  {
    RecordingChannel channel;
    ::vCenterMgrService_Stub stub(&channel);
    FakeController ctrl;
    ::VIDeleteNetworkFilter del;
    ::VoidResponse void_rsp;
    stub.VcenterMgrDeleteNetwork(&ctrl, &del, &void_rsp, nullptr);
    ::VIGetDCDetailsReq get;
    ::VIGetDCDetailsRsp get_rsp;
    stub.VIGetDCDetails(&ctrl, &get, &get_rsp, nullptr);
    ASSERT_EQ(channel.calls.size(), 2u);
    EXPECT_EQ(channel.calls[0].method, ::vCenterMgrService::descriptor()->method(36));
    EXPECT_EQ(channel.calls[1].method, ::vCenterMgrService::descriptor()->method(0));
  }

  // Ownership: a stub deletes its channel only when it owns it.
  int destroyed = 0;
  RecordingChannel kept(&destroyed);
  { ::VIMgrService_Stub stub(&kept); }
  { ::vCenterMgrService_Stub stub(&kept, Service::STUB_DOESNT_OWN_CHANNEL); }
  EXPECT_EQ(destroyed, 0);
  { ::vCenterMgrService_Stub stub(new RecordingChannel(&destroyed), Service::STUB_OWNS_CHANNEL); }
  EXPECT_EQ(destroyed, 1);
  { ::VIMgrService_Stub stub(new RecordingChannel(&destroyed), Service::STUB_OWNS_CHANNEL); }
  EXPECT_EQ(destroyed, 2);
}

// --------------------------------------------------------------------------
// Worked encodings

TEST(VcenterRpcWire, WorkedEncodings) {
  const struct {
    const char* type;
    const char* text;
    const char* hex;
  } cases[] = {
      // The worker's interest list: one entry per pool server, duplicates kept.
      {"VIInterestedVMs", R"(dc_uuid: "<ignore>" vm_uuids: "vm-1" vm_uuids: "vm-2" vm_uuids: "vm-1")",
       "0A 08 3C 69 67 6E 6F 72 65 3E 12 04 76 6D 2D 31 12 04 76 6D 2D 32 12 04 76 6D 2D 31"},
      {"VIGlobalVMNotif", R"(vcenter_url: "v" dc_uuid: "d" resync: true more: false)",
       "0A 01 76 12 01 64 20 01 28 00"},
      // Lists one after another by field number, then the two flags.
      {"VIGlobalResourceNotif",
       R"(more: false resync: true dc_notify_list { operation: "x" } pg_notify_list { operation: "p" }
          cluster_notify_list { operation: "c" } host_notify_list { operation: "h" }
          dc_uuid: "d" vcenter_url: "v")",
       "0A 01 76 12 01 64 1A 03 12 01 68 22 03 12 01 63 2A 03 12 01 70 32 03 12 01 78 38 01 40 00"},
      {"VIVcenterStatus", R"(vcenter_url: "u" dc_uuid: "d" connect_status: false)", "0A 01 75 12 01 64 18 00"},
      {"VIRediscNotif", "status: -1", "08 FF FF FF FF FF FF FF FF FF 01"},
      {"VICreateSERsp", R"(status: -1 sevm_name: "s")", "08 FF FF FF FF FF FF FF FF FF 01 12 01 73"},
      {"VIVcenterInventoryProgressReq", "", ""},
      {"VIVcenterInventoryProgressRsp", "progress: 0", "08 00"},
      {"VIVMPowerStateChangeReq", R"(vm_uuid: "a" power_state_action: "b" cloud_uuid: "c" vcenter_admin {} dc_uuid: "d")",
       "0A 01 61 12 01 62 1A 01 63 22 00 2A 01 64"},
      {"VITestEventGen", R"(event_id: 300 obj_uuid: "o")", "08 AC 02 12 01 6F"},
      // vcenter_mgr_rpc
      {"VIGetDCReq", R"(admin { vcenter_url: "u" } controller_ips: "b" controller_ips: "a" controller_cluster_uuid: "")",
       "0A 03 0A 01 75 2A 01 62 2A 01 61 32 00"},
      {"VIGetHostRsp", R"(status: -2 datacenter: "")", "08 FE FF FF FF FF FF FF FF FF 01 12 00"},
      {"VICreateSEVMRsp",
       R"(status: VIMGR_FAILURE details: SEVM_VINFRA_FAILURE status_string: "" sevm_name: "" vcenter_url: "")",
       "08 01 10 22 1A 00 22 00 2A 00"},
      {"VICreateSEVMReq", R"(poweron_sevm: false)", "18 00"},
      {"VcenterHostsCapabilityRsp", "status: 0", "08 00"},
      {"VcenterHostCapabilityInfo", R"(name: "n" disk_ok: false se_mgmt_ok: false)", "0A 01 6E 28 00 38 00"},
      {"VcenterHostCapabilityInfo", R"(name: "n" cpu_used: -1 mem_used: 4294967296)",
       "0A 01 6E 18 FF FF FF FF FF FF FF FF FF 01 20 80 80 80 80 10"},
      {"HostReachabilityRsp", R"(vcenter_url: "v" hosts { host_uuid: "a" hostname: "b" reachable: true })",
       "0A 01 76 12 08 0A 01 61 12 01 62 18 01"},
      {"VcenterDcMonitorVersion", R"(perf_monitor_list_ver: -1)", "08 FF FF FF FF FF FF FF FF FF 01"},
      {"VcenterMonitorVersionReq", "", ""},
      {"VcenterMonitorVersionRsp", "", ""},
      // vcenter_emulator: two-byte keys of VCenterConfig.
      {"VCenterConfig",
       R"(vnic { mac_addr: "f" } ip { ipaddr: "e" } pg { name: "d" } vm { name: "c" } cluster { name: "b" }
          dc { name: "a" })",
       "CA 3E 03 0A 01 61 D2 3E 03 0A 01 62 DA 3E 03 0A 01 63 E2 3E 03 0A 01 64 EA 3E 03 12 01 65 F2 3E 03 0A 01 66"},
      {"VCEmIPAddrRuntime", R"(ipaddrtype: -1 ipaddr: "" netmask: 0)", "08 FF FF FF FF FF FF FF FF FF 01 12 00 18 00"},
      {"VCEmVirtualNicRuntime", R"(mac_addr: "m" port_group: "p" mgmt_vnic: false vnic_ip { netmask: 24 })",
       "0A 01 6D 12 01 70 18 00 22 02 18 18"},
      {"VCEmVMRuntime", R"(name: "n" type: 0 powerstate: "" notification: "x" HostName: "h")",
       "0A 01 6E 10 00 1A 00 22 01 78 2A 01 68"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " { " + c.text + " }");
    std::unique_ptr<Message> m = Make(c.type, c.text);
    EXPECT_EQ(Wire(*m), c.hex);
    // And back: the parse reads the same message.
    std::unique_ptr<Message> back = Parse(c.type, c.hex);
    EXPECT_EQ(back->SerializePartialAsString(), m->SerializePartialAsString());
  }
}

TEST(VcenterRpcWire, ParsingEdgeCases) {
  // A flag sent as any non-zero varint reads true and is written back as 01.
  std::unique_ptr<Message> status = Parse("VIVcenterStatus", "0A 01 75 12 01 64 18 05");
  EXPECT_TRUE(static_cast<::VIVcenterStatus&>(*status).connect_status());
  EXPECT_EQ(Wire(*status), "0A 01 75 12 01 64 18 01");
  std::unique_ptr<Message> vnic = Parse("VCEmVirtualNicRuntime", "18 80 02");
  EXPECT_TRUE(static_cast<::VCEmVirtualNicRuntime&>(*vnic).mgmt_vnic());

  // The last string wins; a record sent twice is merged.
  std::unique_ptr<Message> req =
      Parse("VIVMPowerStateChangeReq", "0A 01 61 0A 01 62 22 03 0A 01 75 22 03 12 01 6E");
  const auto& r = static_cast<::VIVMPowerStateChangeReq&>(*req);
  EXPECT_EQ(r.vm_uuid(), "b");
  EXPECT_EQ(r.vcenter_admin().vcenter_url(), "u");
  EXPECT_EQ(r.vcenter_admin().name(), "n");

  // Absent optional records and values read as defaults without becoming present.
  ::VIVMPowerStateChangeReq fresh;
  EXPECT_EQ(fresh.vcenter_admin().vcenter_url(), "");
  EXPECT_FALSE(fresh.has_vcenter_admin());
  ::VIVcenterInventoryProgressRsp progress;
  progress.set_progress(5);
  EXPECT_EQ(progress.num_vms(), 0);
  EXPECT_FALSE(progress.has_num_vms());
  EXPECT_EQ(Hex(progress.SerializeAsString()), "08 05");

  // Merging concatenates lists in order and takes the source's result.
  std::unique_ptr<Message> a = Make("VCenterConfig", R"(dc { name: "1" } vm { name: "a" })");
  std::unique_ptr<Message> b = Make("VCenterConfig", R"(dc { name: "2" } vm { name: "b" } vm { name: "c" })");
  a->MergeFrom(*b);
  EXPECT_EQ(Wire(*a), Wire(*Make("VCenterConfig", R"(dc { name: "1" } dc { name: "2" } vm { name: "a" }
                                                  vm { name: "b" } vm { name: "c" })")));
}

// --------------------------------------------------------------------------
// Enum fields and unknown data

TEST(VcenterRpcUnknown, EnumFieldsReadTheirFirstValueAndKeepUndeclaredNumbers) {
  ::VIDeleteSEVMRsp del;
  EXPECT_EQ(del.status(), ::SEVM_SUCCESS);
  EXPECT_EQ(static_cast<int>(del.status()), 1);
  EXPECT_FALSE(del.has_status());
  EXPECT_FALSE(del.IsInitialized());
  EXPECT_EQ(::VISetMgmtIpSEVMRsp().status(), ::SEVM_SUCCESS);
  EXPECT_EQ(::VICreateSEVMRsp().details(), ::SEVM_SUCCESS);
  EXPECT_EQ(::VICreateSEVMRsp().status(), ::VIMGR_SUCCESS);
  EXPECT_EQ(::VIAddSEVMvNicRsp().status(), ::VIMGR_SUCCESS);
  EXPECT_EQ(::VIVMPowerChangeRsp().status(), ::VIMGR_SUCCESS);

  // 0 and 27 are not VCENTER_MGR_STATUS values: kept as unknown field 1.
  for (const char* number : {"00", "1B"}) {
    SCOPED_TRACE(number);
    const std::string hex = std::string("08 ") + number + " 12 00 1A 00 22 00";
    std::unique_ptr<Message> m = Parse("VIDeleteSEVMRsp", hex);
    const auto& rsp = static_cast<::VIDeleteSEVMRsp&>(*m);
    EXPECT_FALSE(rsp.has_status());
    EXPECT_EQ(rsp.status(), ::SEVM_SUCCESS);
    EXPECT_THAT(UnknownVarints(rsp, 1), ElementsAre(std::stoul(number, nullptr, 16)));
    EXPECT_FALSE(rsp.IsInitialized());
    EXPECT_EQ(Wire(rsp), std::string("12 00 1A 00 22 00 08 ") + number);
    ::VIDeleteSEVMRsp checked;
    EXPECT_FALSE(checked.ParseFromString(Unhex(hex)));
  }

  // Unassigned and foreign numbers, and known numbers with another wire type.
  const struct {
    const char* type;
    const char* in;
    const char* out;
  } cases[] = {
      {"VICreateSEVMReq", "22 01 78 42 01 63", "42 01 63 22 01 78"},
      {"VIGetDCReq", "10 01 1A 00 22 00 32 01 63", "32 01 63 10 01 1A 00 22 00"},
      {"VIVMNotif", "20 07 12 01 6F", "12 01 6F 20 07"},
      {"VITestEventGen", "49 01 00 00 00 00 00 00 00 08 01", "08 01 49 01 00 00 00 00 00 00 00"},
      {"VIVcenterRediscoverReq", "08 05", "08 05"},
      {"VIVMNotif", "10 05", "10 05"},
      {"VcenterHostsCapabilityRsp", "0A 00", "0A 00"},
      {"HostAccess", "4A 00 0A 01 61", "0A 01 61 4A 00"},
      {"VCenterConfig", "0A 01 61", "0A 01 61"},
      {"VCEmDCRuntime", "CA 3E 00 0A 01 61", "0A 01 61 CA 3E 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + ": " + c.in);
    std::unique_ptr<Message> m = Parse(c.type, c.in);
    EXPECT_GT(m->GetReflection()->GetUnknownFields(*m).field_count(), 0);
    EXPECT_EQ(Wire(*m), c.out);
  }
  // A varint where a string belongs does not set the string.
  std::unique_ptr<Message> redisc = Parse("VIVcenterRediscoverReq", "08 05");
  EXPECT_FALSE(static_cast<::VIVcenterRediscoverReq&>(*redisc).has_cloud());
  // A status with another wire type does not count as status.
  std::unique_ptr<Message> cap = Parse("VcenterHostsCapabilityRsp", "0A 00");
  EXPECT_FALSE(cap->IsInitialized());
}

// --------------------------------------------------------------------------
// Required fields, down the message trees

TEST(VcenterRpcRequired, InitializationCases) {
  const char* const kVm = R"(type: CLOUD_VCENTER uuid: "u" name: "n" managed_object_id: "m")";
  const std::string admin = R"(admin { vcenter_url: "u" })";
  const struct {
    std::string type;
    std::string text;
    bool initialized;
  } cases[] = {
      // vi_mgr_rpc
      {"VIVMNotif", std::string("vm_info {") + kVm + R"(} operation: "o" datacenter: "d")", true},
      {"VIVMNotif", std::string("vm_info {") + kVm + R"(} operation: "o")", false},
      {"VIVMNotif", R"(vm_info { uuid: "u" name: "n" managed_object_id: "m" } operation: "o" datacenter: "d")",
       false},
      {"VIDCNotif", R"(dc_info { managed_object_id: "m" name: "n" } operation: "o")", true},
      {"VIGlobalVMNotif", R"(vcenter_url: "v" dc_uuid: "d" resync: false more: false)", true},
      {"VIGlobalVMNotif", R"(vcenter_url: "v" dc_uuid: "d" resync: false)", false},
      {"VIGlobalVMNotif",
       R"(vcenter_url: "v" dc_uuid: "d" resync: false more: false vm_notify_list { operation: "o" datacenter: "d" })",
       false},
      {"VIGlobalResourceNotif", R"(vcenter_url: "v" dc_uuid: "d" resync: true more: true)", true},
      {"VIGlobalResourceNotif",
       R"(vcenter_url: "v" dc_uuid: "d" resync: true more: true
          dc_notify_list { dc_info { managed_object_id: "m" } operation: "o" })",
       false},
      {"VIInterestedVMs", "", false},
      {"VIInterestedVMs", R"(dc_uuid: "<ignore>")", true},
      {"VIInterestedNWs", R"(nw_uuids: "n")", false},
      {"VIRediscNotif", "status: 0", true},
      {"VIVMPowerStateChangeRsp", R"(status: 0 vm_uuid: "v")", true},
      {"VIVMPowerStateChangeReq", R"(vm_uuid: "v" power_state_action: "p" cloud_uuid: "c")", true},
      {"VIVMPowerStateChangeReq",
       R"(vm_uuid: "v" power_state_action: "p" cloud_uuid: "c" vcenter_admin { name: "x" })", false},
      {"VIVcenterInventoryProgressReq", "", true},
      {"VIVcenterInventoryProgressRsp", "num_vms: 3", false},
      {"VIVcenterStatus", R"(vcenter_url: "u" dc_uuid: "d")", false},
      // vcenter_mgr_rpc: inventory queries
      {"VIGetDCReq", admin, true},
      {"VIGetHostReq", admin, true},
      {"VIGetPGReq", admin, true},
      {"VIGetDCDetailsReq", admin, false},
      {"VIGetClusterReq", admin, false},
      {"VIGetVMReq", admin, false},
      {"VIGetVMReq", R"(admin { name: "x" } datacenter: "d")", false},
      {"VIGetPGRsp", "status: 0", true},
      {"VIGetDCRsp", "status: 0", true},
      {"VIGetHostRsp", "status: 0", false},
      {"VIGetClusterRsp", R"(status: 0 datacenter: "d")", true},
      {"VIGetClusterRsp", R"(status: 0 datacenter: "d" cluster_list { uuid: "u" })", false},
      {"VIGetDCDetailsRsp", "status: 0", true},
      {"VIGetDCDetailsRsp", R"(status: 0 dc_info { name: "n" })", false},
      {"VIGetDCRsp", R"(status: 0 dc_list { name: "n" })", false},
      // SE VM lifecycle
      {"VICreateSEVMReq",
       admin + R"( sevm_params { sevm_name: "s" controller_ip_addr: "c" } datacenter: "d")", true},
      {"VICreateSEVMReq",
       admin + R"( sevm_params { sevm_name: "s" controller_ip_addr: "c" vcenter_ds_info {} } datacenter: "d")",
       false},
      {"VICreateSEVMRsp", R"(status: VIMGR_SUCCESS details: SEVM_SUCCESS status_string: "" sevm_name: "")",
       false},
      {"VIDeleteSEVMReq", admin + R"( sevm_name: "n" sevm_mor: "m")", false},
      {"VISetMgmtIpSEVMReq",
       admin + R"( sevm_uuid: "u" sevm_mor: "m" host_uuid: "h" ip_params { mgmt_ip_type: VNIC_IP_TYPE_DHCP })",
       true},
      {"VISetMgmtIpSEVMReq", admin + R"( sevm_uuid: "u" sevm_mor: "m" host_uuid: "h" ip_params {})", false},
      {"VIAddSEVMvNicRsp", R"(status: VIMGR_SUCCESS status_string: "" sevm_name: "n" sevm_uuid: "u")", true},
      {"VIAddSEVMvNicRsp",
       R"(status: VIMGR_SUCCESS status_string: "" sevm_name: "n" sevm_uuid: "u" vnic_info {})", false},
      {"VIVMPowerChangeReq", admin + R"( vm_mor: "m")", true},
      {"VIVMPowerChangeRsp", R"(vm_mor: "m")", false},
      // Monitors
      {"VIVcenterMonitorReq", R"(admin {} dc_uuid: "d")", false},
      {"VIVcenterMonitorReq", admin + R"( dc_uuid: "d")", true},
      {"VIPerformanceMonitorVM", admin + R"( datacenter: "d")", true},
      {"VIPerformanceMonitorVM", admin + R"( datacenter: "d" interested_vms { vm_mor: "m" })", false},
      {"VIRetrieveEntityCounterReq", "", false},
      {"VcenterMonitorVersionRsp",
       R"(datacenter { perf_monitor_list_ver: 1 perf_monitor_ts: "a" vm_monitor_list_ver: 2 vm_monitor_ts: "b"
                       resource_monitor_list_ver: 3 resource_monitor_ts: "c" })",
       true},
      {"VcenterMonitorVersionRsp",
       R"(datacenter { perf_monitor_list_ver: 1 perf_monitor_ts: "a" vm_monitor_list_ver: 2 vm_monitor_ts: "b"
                       resource_monitor_list_ver: 3 resource_monitor_ts: "c" }
          datacenter { perf_monitor_list_ver: 1 perf_monitor_ts: "a" vm_monitor_list_ver: 2
                       resource_monitor_list_ver: 3 resource_monitor_ts: "c" })",
       false},
      // Host capability and reachability
      {"VcenterHostsCapabilityRsp", R"(status: 0 host_list { name: "n" })", true},
      {"VcenterHostsCapabilityRsp", R"(status: 0 host_list { uuid: "u" })", false},
      {"HostAccess", R"(host_uuid: "u")", false},
      {"HostReachabilityReq", admin, true},
      {"HostReachabilityReq", R"(hosts { host_uuid: "u" hostname: "h" })", false},
      {"HostReachabilityReq", R"(admin { name: "x" } hosts { host_uuid: "u" hostname: "h" })", false},
      {"HostReachabilityRsp", R"(vcenter_url: "v" hosts { host_uuid: "u" })", false},
      // vcenter_emulator
      {"VCenterConfig", "", true},
      {"VCEmDCRuntime", "", false},
      {"VCEmVirtualNicRuntime", R"(mac_addr: "m" port_group: "p")", false},
      {"VCEmVirtualNicRuntime", R"(mac_addr: "m" port_group: "p" mgmt_vnic: false)", true},
      {"VCEmClusterRuntime", R"(name: "c")", false},
      {"VCenterConfig",
       R"(dc { name: "d" vm { name: "v" type: 1 powerstate: "on" notification: "" HostName: "h"
                            vnic { mac_addr: "m" port_group: "p" mgmt_vnic: true
                                   vnic_ip { ipaddrtype: 1 ipaddr: "a" netmask: 24 } } } })",
       true},
      {"VCenterConfig",
       R"(dc { name: "d" vm { name: "v" type: 1 powerstate: "on" notification: "" HostName: "h"
                            vnic { mac_addr: "m" port_group: "p" mgmt_vnic: true
                                   vnic_ip { ipaddrtype: 1 ipaddr: "a" } } } })",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " { " + c.text + " }");
    std::unique_ptr<Message> m = Make(c.type, c.text);
    EXPECT_EQ(m->IsInitialized(), c.initialized);
    // The checking parse agrees; the partial parse always keeps what it read.
    std::unique_ptr<Message> checked = New(c.type);
    EXPECT_EQ(checked->ParseFromString(Partial(*m)), c.initialized);
    std::unique_ptr<Message> partial = New(c.type);
    EXPECT_TRUE(partial->ParsePartialFromString(Partial(*m)));
    EXPECT_EQ(partial->SerializePartialAsString(), Partial(*m));
  }
}

TEST(VcenterRpcRequired, ClearReturnsToTheNewState) {
  std::unique_ptr<Message> m =
      Make("VIDeleteSEVMRsp", R"(status: SEVM_DELETED status_string: "s" sevm_name: "n" sevm_mor: "m")");
  m->GetReflection()->MutableUnknownFields(m.get())->AddVarint(9, 1);
  m->Clear();
  const auto& rsp = static_cast<::VIDeleteSEVMRsp&>(*m);
  EXPECT_EQ(rsp.status(), ::SEVM_SUCCESS);
  EXPECT_FALSE(rsp.has_status());
  EXPECT_EQ(m->ByteSizeLong(), 0u);
  EXPECT_FALSE(m->IsInitialized());
}

}  // namespace
