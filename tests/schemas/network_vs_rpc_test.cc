// Network, virtual service, autoscale manager, pool and agent RPC schemas
// (network_rpc, vs_rpc, autoscale_mgr_rpc, pool_rpc, server_autoscale_rpc,
// nsx_agent_rpc, apic_agent_rpc): file frames, declared defaults, the
// services with their methods, types and options, worked encodings, unknown
// enum numbers and the oneof of the autoscale notification.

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

#include "apic_agent_rpc.pb.h"
#include "autoscale_mgr_rpc.pb.h"
#include "common.pb.h"
#include "network_rpc.pb.h"
#include "nsx_agent_rpc.pb.h"
#include "options.pb.h"
#include "pool_rpc.pb.h"
#include "rpc_common.pb.h"
#include "schema_test_support.h"
#include "server_autoscale_rpc.pb.h"
#include "service_doubles.h"
#include "vs_rpc.pb.h"

namespace {

using namespace kuv::testing::schema;

using google::protobuf::Closure;
using google::protobuf::RpcController;

// "Method Request Response[ option=value, ...]" per method, in declaration order.
std::vector<std::string> Methods(const ServiceDescriptor* s) {
  // The row compares types by full_name, so a type that moved into a package would show up as a
  // dotted name and fail the expected lists.
  std::vector<std::string> out;
  for (int i = 0; i < s->method_count(); ++i) {
    const MethodDescriptor* m = s->method(i);
    std::string row = m->name() + " " + m->input_type()->full_name() + " " + m->output_type()->full_name();
    const std::string opts = AllOptions(m->options());
    // A method without options adds nothing, not even a trailing space, so "Read RPCRequest
    // RPCResponse" is the exact text for a plain method.
    if (!opts.empty()) row += " " + opts;
    out.push_back(row);
  }
  return out;
}

const ServiceDescriptor* Service(const char* name) {
  // The generated pool holds the descriptors of the schemas linked into this binary, so services
  // are looked up by bare name without naming their file. A miss is recorded under the requested
  // name and the null pointer is passed back to the caller.
  const ServiceDescriptor* s = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(name);
  EXPECT_NE(s, nullptr) << name;
  return s;
}

// Names come out in declaration order, which is what lets the frame check compare whole vectors
// instead of sets.
std::vector<std::string> ServiceNames(const FileDescriptor* f) {
  std::vector<std::string> out;
  for (int i = 0; i < f->service_count(); ++i) out.push_back(f->service(i)->name());
  return out;
}

// Create, Read, Update and Delete on the generic envelopes, the three writes
// marked not transactional.
std::vector<std::string> CrudMethods() {
  // The rows use the exact format that Methods() produces. Read has no option and therefore ends
  // after its response type. Services that carry extra methods or leave the option off, such as
  // PoolService and NetworkService, spell out their own lists.
  return {"Create RPCRequest RPCResponse method_transactional=false", "Read RPCRequest RPCResponse",
          "Update RPCRequest RPCResponse method_transactional=false",
          "Delete RPCRequest RPCResponse method_transactional=false"};
}

// --------------------------------------------------------------------------
// File frames

struct Frame {
  // One expected file layout. Each list is compared as a whole vector in declaration order, so an
  // added, removed or moved entry fails, and an empty list states that the file declares none of
  // that kind.
  const char* file;
  std::vector<std::string> imports;
  std::vector<std::string> messages;
  std::vector<std::string> enums;
  std::vector<std::string> services;
};

// Pins the outline of the seven files. When a message, enum, import or service is added to one of
// them, its row in this table has to change in the same place in the order.
TEST(NetworkVsRpcFiles, FramesAndGenericServicesFlags) {
  const Frame frames[] = {
      {"network_rpc.proto",
       {"common.proto", "options.proto", "rpc_common.proto", "dns.proto", "vi_mgr_common.proto"},
       {"VsUpdate", "IpList", "IpNetwork", "IpNetworkList", "IpNexthop", "IpNexthopList", "StaticIPRspStatus",
        "IpDNSRecord", "StaticIPInfo", "IpamStaticIPReq", "StaticIPReq", "StaticIPRsp", "StaticIPResyncReq",
        "StaticIPResyncRsp", "PoolVmRefReq", "PoolVmRefInfo", "PoolVmRefRsp", "StaticIPAvailInfo",
        "StaticIPAvailReq", "StaticIPAvailRsp", "NetworkInfo", "DuplicateIpSubnets", "DNSUpdateReq",
        "DNSEntryReq", "DNSVSRequest"},
       {"VsAction", "StaticIPStatus"},
       {"NetworkService", "NetworkMgrService"}},
      {"vs_rpc.proto",
       {"common.proto", "options.proto", "vs.proto", "pool.proto", "health_monitor.proto",
        "network_profile.proto", "network_policy.proto", "application_profile.proto",
        "application_policy.proto", "ssl.proto", "rpc_common.proto", "match.proto",
        "application_persistence_profile.proto", "analytics_profile.proto", "debug_se.proto",
        "gslb_runtime.proto", "l4_policy.proto", "gslb.proto"},
       {"VirtualServiceConfig", "VirtualServiceSeConfig", "ResourceUpdate", "VsSeScaleInReady",
        "VsSeScaleOutReady", "VhAppRequest", "VsParentVipAddDeleteReq", "VsRuntimeStatus", "VsScaleInTimerJob",
        "VsScaleOutTimerJob"},
       {},
       {"VirtualServiceService"}},
      {"autoscale_mgr_rpc.proto",
       {"common.proto", "options.proto", "rpc_common.proto", "alerts.proto", "syserr.proto",
        "server_autoscale.proto"},
       {"ServerAutoScaleIntelligentTimer", "ServerIPPort", "ServerAutoScaleNotifn", "AutoScaleRuntime",
        "ServerAutoScaleStatus", "ServerDisableStatus"},
       {},
       {"AutoScaleService"}},
      {"pool_rpc.proto",
       {"common.proto", "options.proto", "rpc_common.proto"},
       {},
       {},
       {"PoolService", "PoolGroupService", "PoolGroupDeploymentPolicyService", "PriorityLabelsService"}},
      {"server_autoscale_rpc.proto",
       {"options.proto", "rpc_common.proto"},
       {},
       {},
       {"ServerAutoScalePolicyService", "AutoScaleLaunchConfigService"}},
      {"nsx_agent_rpc.proto",
       {"common.proto", "options.proto", "nsx.proto", "rpc_common.proto"},
       {},
       {},
       {"NSXAgentService"}},
      {"apic_agent_rpc.proto",
       {"common.proto", "options.proto", "rpc_common.proto", "apic.proto", "se_res_mgr_rpc.proto"},
       {},
       {},
       {"APICAgentService"}},
  };
  // Building the expected options as a message and comparing serialized bytes also proves that no
  // other file option is set. The two flags are fields 16 and 18, so each file must give exactly
  // 80 01 01 90 01 01. The C++ flag is what makes protoc emit service classes such as the
  // NetworkMgrService that NexthopsOnly derives from.
  google::protobuf::FileOptions generic;
  generic.set_cc_generic_services(true);
  generic.set_py_generic_services(true);
  for (const Frame& want : frames) {
    SCOPED_TRACE(want.file);
    const FileDescriptor* f = File(want.file);
    // A missing file ends the whole test here, so the files after it in the table go unchecked in
    // that run. The EXPECT lines below let the loop carry on.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->package(), "");
    // The encoding tests further down rest on proto2 rules: required fields, has_ accessors on
    // scalars, declared defaults, and enum numbers outside the declared set being kept as unknown
    // fields.
    EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO2);
    EXPECT_EQ(f->extension_count(), 0);
    EXPECT_EQ(f->options().SerializeAsString(), generic.SerializeAsString());
    EXPECT_EQ(Imports(f), want.imports);
    EXPECT_EQ(MessageNames(f), want.messages);
    EXPECT_EQ(EnumNames(f), want.enums);
    EXPECT_EQ(ServiceNames(f), want.services);
    for (int i = 0; i < f->message_type_count(); ++i) {
      const google::protobuf::Descriptor* d = f->message_type(i);
      // Map fields and groups would also count here, because protoc creates a nested type for each
      // of them. Zero therefore rules them out as well as plain nested messages.
      EXPECT_EQ(d->nested_type_count(), 0) << d->name();
      EXPECT_EQ(d->enum_type_count(), 0) << d->name();
      EXPECT_EQ(d->options().ByteSizeLong(), 0u) << d->name();
      // The expected count depends on the message name: one for ServerAutoScaleNotifn, zero for
      // the rest. A new oneof anywhere else fails with the name of its message.
      EXPECT_EQ(d->oneof_decl_count(), d->name() == "ServerAutoScaleNotifn" ? 1 : 0) << d->name();
    }
  }
}

// Declaration order differs from number order in three messages only.
TEST(NetworkVsRpcFiles, DeclarationOrderWhereItDiffersFromNumbers) {
  // The position in this list is the place in the .proto text, the value is the field number.
  // Serialization goes by number, so StaticIPAvailInfo, declared 1, 4, 2, 3, 5, is still written 1
  // to 5, as StaticAddressMessages shows.
  EXPECT_THAT(DeclaredNumbers(Type("StaticIPAvailInfo")), ElementsAre(1, 4, 2, 3, 5));
  EXPECT_THAT(DeclaredNumbers(Type("ResourceUpdate")), ElementsAre(1, 3, 2));
  EXPECT_THAT(DeclaredNumbers(Type("ServerAutoScaleStatus")), ElementsAre(1, 2, 4, 6, 8, 5, 10, 11));
  // This message and the next one are declared in rising order but with gaps: 4 to 10 here, 1006
  // to 1009 and 1015 in VirtualServiceConfig. The gap at 1015 matters below, where the SE bundle
  // uses that number.
  EXPECT_THAT(DeclaredNumbers(Type("IpamStaticIPReq")), ElementsAre(1, 2, 3, 11));
  EXPECT_THAT(DeclaredNumbers(Type("VirtualServiceConfig")),
              ElementsAre(1001, 1002, 1003, 1004, 1005, 1010, 1011, 1012, 1013, 1014, 1016, 1017, 1018, 1019,
                          1020, 1021, 1022));
  // The SE bundle has no gaps, so its expected list is generated as the 18 numbers from 1001 to
  // 1018.
  std::vector<int> se;
  for (int n = 1001; n <= 1018; ++n) se.push_back(n);
  EXPECT_THAT(DeclaredNumbers(Type("VirtualServiceSeConfig")), ElementsAreArray(se));
  // The same member name stands under different numbers in the two bundles.
  EXPECT_EQ(Type("VirtualServiceConfig")->FindFieldByNumber(1010)->name(), "httpsecuritypolicy_object");
  // Because of this, bytes written as one bundle and read as the other land in a different member
  // without a parse error. BundleTagsAndMemberTypes works this through for number 1010.
  EXPECT_EQ(Type("VirtualServiceSeConfig")->FindFieldByNumber(1010)->name(), "stringgroup_object");
  EXPECT_EQ(Type("VirtualServiceConfig")->FindFieldByNumber(1013)->name(), "sslkeyandcertificate_object");
  EXPECT_EQ(Type("VirtualServiceSeConfig")->FindFieldByNumber(1013)->name(), "networksecuritypolicy_object");
}

// Each map is compared whole, so a new default fails just as a changed one does. String defaults
// keep their quotes, which tells the text "" from no default at all.
TEST(NetworkVsRpcFiles, DeclaredDefaultsPerFile) {
  EXPECT_EQ(DeclaredDefaults("network_rpc.proto"),
            (std::map<std::string, std::string>{{"IpList.obj_uuid", "\"Unknown\""},
                                                {"IpList.obj_name", "\"Unknown\""},
                                                {"IpamStaticIPReq.ip_allocate_type", "V4_ONLY"},
                                                {"StaticIPAvailInfo.count", "1"}}));
  EXPECT_EQ(DeclaredDefaults("vs_rpc.proto"),
            (std::map<std::string, std::string>{{"VsSeScaleInReady.deleting", "false"},
                                                {"VsParentVipAddDeleteReq.all_vips", "false"},
                                                {"VsScaleInTimerJob.timer", "30"},
                                                {"VsScaleOutTimerJob.timer", "30"}}));
  // Defaults equal to the zero of their type, such as 0, false and "", are listed too, since they
  // are written in the schema. AutoScaleRuntime.last_action is absent because it declares none; it
  // still reads as the first value of its enum.
  EXPECT_EQ(DeclaredDefaults("autoscale_mgr_rpc.proto"),
            (std::map<std::string, std::string>{{"AutoScaleRuntime.last_error", "SYSERR_SUCCESS"},
                                                {"AutoScaleRuntime.last_scaleout_reason", "SYSERR_SUCCESS"},
                                                {"AutoScaleRuntime.last_scaleout_ts", "\"\""},
                                                {"AutoScaleRuntime.last_num_scaleout", "0"},
                                                {"AutoScaleRuntime.last_scalein_reason", "SYSERR_SUCCESS"},
                                                {"AutoScaleRuntime.last_scalein_ts", "\"\""},
                                                {"AutoScaleRuntime.last_num_scalein", "0"},
                                                {"AutoScaleRuntime.autoscale_in_progress", "false"},
                                                {"AutoScaleRuntime.server_count_in_progress", "0"},
                                                {"ServerAutoScaleStatus.status", "SYSERR_SUCCESS"},
                                                {"ServerAutoScaleStatus.nscaleout", "0"},
                                                {"ServerAutoScaleStatus.nscalein", "0"},
                                                {"ServerDisableStatus.status", "SYSERR_SUCCESS"}}));
}

// The field options these files carry, every one of them.
TEST(NetworkVsRpcFiles, FieldOptions) {
  struct Case {
    const char* message;
    const char* field;
    const char* options;  // AllOptions, number order
  };
  // Where a description ends in a full stop, the separator follows it directly, which gives the
  // "operation., introduced_in" in the text below. Options of one field are joined in one string,
  // so their order counts.
  const Case cases[] = {
      {"StaticIPInfo", "subnet6", "introduced_in=18.1.1"},
      {"StaticIPInfo", "ip6", "introduced_in=18.1.1"},
      {"IpamStaticIPReq", "ip_allocate_type", "introduced_in=18.1.1"},
      {"DNSEntryReq", "vs_ids", "f_description=VS names used for DNS VS display purposes."},
      {"AutoScaleRuntime", "server_count_in_progress",
       "f_description=The current number of servers, which are yet to be terminated / spawned for last "
       "scalein / out operation., introduced_in=17.2.2"},
      {"ServerAutoScaleStatus", "ip", "f_description=IP address of the servers"},
      {"ServerAutoScaleStatus", "action", "f_description=AutoScale Action for which the status is sent"},
      {"ServerAutoScaleStatus", "new_servers", "f_description=List of servers that were scaled out"},
      {"ServerAutoScaleStatus", "reason",
       "f_description=Reason for Autoscale action success or failure, introduced_in=17.2.3"},
  };
  // Counts the fields that carry any option at all. Together with the per-row check below this
  // makes the table complete: a tenth field with options fails the count even though no row
  // mentions it.
  size_t with_options = 0;
  // These are the three files of the seven that declare messages; the frame table lists none for
  // the other four, so they have no fields to visit.
  for (const char* file : {"network_rpc.proto", "vs_rpc.proto", "autoscale_mgr_rpc.proto"}) {
    const FileDescriptor* f = File(file);
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < f->message_type_count(); ++i) {
      for (int j = 0; j < f->message_type(i)->field_count(); ++j) {
        // The comparison adds 0 or 1. A non-zero size covers built-in options and custom ones
        // alike.
        with_options += f->message_type(i)->field(j)->options().ByteSizeLong() > 0;
      }
    }
  }
  EXPECT_EQ(with_options, std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.message) + "." + c.field);
    // The count above would miss an option that moved from one field to another. Checking each row
    // by message and field name catches that.
    EXPECT_EQ(AllOptions(Type(c.message)->FindFieldByName(c.field)->options()), c.options);
  }
}

// --------------------------------------------------------------------------
// Services

TEST(NetworkVsRpcServices, NetworkServices) {
  // The four methods look like the CRUD set of the pool services but carry no method_transactional
  // option, so CrudMethods() would not match here.
  EXPECT_EQ(AllOptions(Service("NetworkService")->options()), "service_q_name=network_obj");
  EXPECT_THAT(Methods(Service("NetworkService")),
              ElementsAre("Create RPCRequest RPCResponse", "Read RPCRequest RPCResponse",
                          "Update RPCRequest RPCResponse", "Delete RPCRequest RPCResponse"));
  // The order of this list is also the method index. DispatchByIndex relies on IpToNetwork at 1,
  // FreeIPs at 4 and IpToNexthops at 9, so a method inserted in the middle breaks both tests.
  EXPECT_EQ(AllOptions(Service("NetworkMgrService")->options()), "service_q_name=network_mgr");
  EXPECT_THAT(Methods(Service("NetworkMgrService")),
              ElementsAre("Read RPCRequest RPCResponse", "IpToNetwork IpList IpNetworkList method_rpc_timeout=30",
                          "ResyncIPs StaticIPResyncReq StaticIPResyncRsp",
                          "AllocIPs StaticIPReq StaticIPRsp method_rpc_timeout=20", "FreeIPs StaticIPReq VoidResponse",
                          "RegisterIPs StaticIPReq StaticIPRsp", "IPsAvail StaticIPAvailReq StaticIPAvailRsp",
                          "PoolConfigUpdate PoolUpdate VoidResponse", "VsConfigUpdate VsUpdate VoidResponse",
                          "IpToNexthops IpList IpNexthopList method_rpc_timeout=20",
                          "VcenterDiscoveryComplete RPCRequest VoidResponse", "FreeAllSeIps RPCRequest VoidResponse",
                          "NetworkDiag NetworkManagerDiagReq NetworkManagerDiagRsp",
                          "Controlleripsubnets RPCRequest RPCResponse",
                          "IpamAllocIPs IpamStaticIPReq StaticIPRsp method_rpc_timeout=20",
                          "IpamFreeIPs IpamStaticIPReq VoidResponse", "UpdateDNSEntries DNSEntryReq VoidResponse",
                          "DeleteDNSEntries DNSEntryReq VoidResponse", "FlushDNSRecords DNSVSRequest VoidResponse",
                          "ApplyDNSRecords DNSVSRequest VoidResponse", "SyncDNSRecords DNSVSRequest VoidResponse"));
}

TEST(NetworkVsRpcServices, VirtualServiceService) {
  // Create, Update and Delete take the VirtualService message itself, while Read takes the generic
  // request. Read also has two options, printed on one row with a comma between them, and its
  // method_q_name names a different queue from the one set on the service.
  EXPECT_EQ(AllOptions(Service("VirtualServiceService")->options()), "service_q_name=virtualservice");
  EXPECT_THAT(
      Methods(Service("VirtualServiceService")),
      ElementsAre("Create VirtualService RPCResponse method_rpc_timeout=30",
                  "Read RPCRequest RPCResponse method_q_name=vsmgr_read_q, method_rpc_timeout=5",
                  "Update VirtualService RPCResponse method_rpc_timeout=30", "Delete VirtualService RPCResponse",
                  "CreateDebugVS DebugVirtualService RPCResponse", "UpdateDebugVS DebugVirtualService RPCResponse",
                  "DeleteDebugVS DebugVirtualService RPCResponse", "Clear RPCRequest RPCResponse",
                  "ScaleOut VsScaleoutParams RPCResponse", "ScaleIn VsScaleinParams RPCResponse",
                  "Migrate VsMigrateParams RPCResponse", "Switchover VsSwitchoverParams RPCResponse",
                  "SetRuntimeStatus VsRuntimeStatus RPCResponse", "Resync VsResyncParams RPCResponse",
                  "RsrcCheck RPCRequest RPCResponse", "Apicplacement VsApicExtension RPCResponse",
                  "RotateKeys VirtualService RPCResponse", "SeScaleInReady VsSeScaleInReady RPCResponse",
                  "SeScaleOutReady VsSeScaleOutReady RPCResponse", "NotifyResourceUpdate ResourceUpdate VoidResponse",
                  "WarmRestart RPCRequest VoidResponse", "SetLogmgrMap VirtualServiceLogmgrMap RPCResponse",
                  "InitialPlacement RPCRequest RPCResponse", "VhAddChildToParent VhAppRequest VoidResponse",
                  "VhDelChildFromParent VhAppRequest VoidResponse", "GslbDnsUpdateRpc GslbDnsUpdate VoidResponse",
                  "GslbUpdateGsStatus RPCRequest VoidResponse", "GslbDnsCleanupRpc RPCRequest VoidResponse",
                  "UpdateDNSRecords RPCRequest RPCResponse",
                  "NotifyParentVipAddition VsParentVipAddDeleteReq VoidResponse",
                  "NotifyParentVipDeletion VsParentVipAddDeleteReq VoidResponse"));
}

TEST(NetworkVsRpcServices, AutoScaleAndObjectServices) {
  // An explicit method_transactional=true is printed, and a method that leaves the option out
  // prints nothing. The three notices are therefore distinct from Read, Scaleout and Scalein here,
  // and from the writes marked false in the pool services.
  EXPECT_EQ(AllOptions(Service("AutoScaleService")->options()), "service_q_name=autoscale_mgr");
  EXPECT_THAT(Methods(Service("AutoScaleService")),
              ElementsAre("NotifyServerAutoScale ServerAutoScaleNotifn VoidResponse method_transactional=true",
                          "NotifyAutoScaleStatus ServerAutoScaleStatus VoidResponse method_transactional=true",
                          "NotifyServerDisableStatus ServerDisableStatus VoidResponse method_transactional=true",
                          "Read RPCRequest RPCResponse", "Scaleout ServerScaleOutParams RPCResponse",
                          "Scalein ServerScaleInParams RPCResponse"));

  // PoolService has the same three marked writes as CrudMethods(), but Clear stands between Read
  // and Update and ServerUpdate comes last, so the list is written out in full.
  EXPECT_EQ(AllOptions(Service("PoolService")->options()), "service_q_name=pool");
  EXPECT_THAT(Methods(Service("PoolService")),
              ElementsAre("Create RPCRequest RPCResponse method_transactional=false", "Read RPCRequest RPCResponse",
                          "Clear RPCRequest RPCResponse", "Update RPCRequest RPCResponse method_transactional=false",
                          "Delete RPCRequest RPCResponse method_transactional=false",
                          "ServerUpdate RPCRequest VoidResponse"));
  // Pairs a service with its queue name. These five share one method list, so a new service of the
  // same shape needs just a row here and its entry in the frame table.
  const std::pair<const char*, const char*> crud[] = {
      {"PoolGroupService", "poolgroup"},
      {"PoolGroupDeploymentPolicyService", "poolgroupdeploymentpolicy"},
      {"PriorityLabelsService", "prioritylabels"},
      {"ServerAutoScalePolicyService", "serverautoscalepolicy"},
      {"AutoScaleLaunchConfigService", "autoscalelaunchconfig"},
  };
  for (const auto& [service, queue] : crud) {
    SCOPED_TRACE(service);
    // The left operand has to be a std::string, since two C strings cannot be joined with +.
    EXPECT_EQ(AllOptions(Service(service)->options()), std::string("service_q_name=") + queue);
    EXPECT_THAT(Methods(Service(service)), ElementsAreArray(CrudMethods()));
  }
}

TEST(NetworkVsRpcServices, AgentServices) {
  // HandleWarmColdReboot is the eighth method here, index 7, and takes NullObj instead of the
  // generic request. The APIC service has the same method at index 19.
  EXPECT_EQ(AllOptions(Service("NSXAgentService")->options()), "service_q_name=nsxagent");
  EXPECT_THAT(Methods(Service("NSXAgentService")),
              ElementsAre("Create RPCRequest RPCResponse", "Read RPCRequest RPCResponse",
                          "Update RPCRequest RPCResponse", "Delete RPCRequest RPCResponse",
                          "Verifynsxlogin NsxLogin RPCResponse", "Nsxsecuritygroups NsxSgParams RPCResponse",
                          "Reprogramkuvnsxobjects NsxSgParams RPCResponse", "HandleWarmColdReboot NullObj VoidResponse",
                          "Nsxsgips RPCRequest RPCResponse", "Nsxagentinternalcli RPCRequest RPCResponse",
                          "Nsxfaultinject NsxFaultParams RPCResponse"));
  // The four Notify methods stand at indexes 15 to 18 and name their own queue, so they are not
  // tied to the apicagent queue set on the service. The comparison below depends on those
  // positions.
  EXPECT_EQ(AllOptions(Service("APICAgentService")->options()), "service_q_name=apicagent");
  EXPECT_THAT(Methods(Service("APICAgentService")),
              ElementsAre("Create RPCRequest RPCResponse", "Read RPCRequest RPCResponse",
                          "Update RPCRequest RPCResponse", "Delete RPCRequest RPCResponse",
                          "Verifyapiclogin ApicLogin RPCResponse", "Apicgraphinstances RPCRequest RPCResponse",
                          "Apictenants RPCRequest RPCResponse", "Apicvmmdomains RPCRequest RPCResponse",
                          "Apicepgs RPCRequest RPCResponse", "Apicepgeps RPCRequest RPCResponse",
                          "Clear APICClearReq RPCResponse", "Apicplacement ApicVSPlacementReq RPCResponse",
                          "Flap RPCRequest RPCResponse", "DisableEnableVs RPCRequest RPCResponse",
                          "ApicDevPkgVer RPCRequest RPCResponse",
                          "NotifySeAssignment SeResourceFindResp VoidResponse method_q_name=vsmgr_resmgr_q",
                          "NotifySeDown SeInfo VoidResponse method_q_name=vsmgr_resmgr_q",
                          "NotifySeDisconnect SeInfo VoidResponse method_q_name=vsmgr_resmgr_q",
                          "NotifySeReconnect SeInfo VoidResponse method_q_name=vsmgr_resmgr_q",
                          "HandleWarmColdReboot NullObj VoidResponse"));
  // The four notices match the first four methods of the SE resource
  // consumer service in name, types and queue.
  const ServiceDescriptor* consumer = Service("SeResConsumerService");
  // Both asserts guard the loop: the first prevents a call through a null descriptor, the second
  // keeps method(i) within range for i from 0 to 3.
  ASSERT_NE(consumer, nullptr);
  ASSERT_GE(consumer->method_count(), 4);
  const std::vector<std::string> apic = Methods(Service("APICAgentService"));
  for (int i = 0; i < 4; ++i) {
    const MethodDescriptor* m = consumer->method(i);
    // Index 15 + i lines the consumer's methods up with the notices: method 0 against row 15,
    // NotifySeAssignment, and method 3 against row 18, NotifySeReconnect. The queue text is
    // appended by hand because the consumer may declare it on the service instead of on the
    // method.
    EXPECT_EQ(apic[15 + i], m->name() + " " + m->input_type()->name() + " " + m->output_type()->name() +
                                " method_q_name=vsmgr_resmgr_q");
    // Resolves the effective queue: an unset string extension reads as empty, and then the
    // service-wide service_q_name applies. Either way of declaring it passes as long as the result
    // is vsmgr_resmgr_q.
    EXPECT_EQ(m->options().GetExtension(method_q_name).empty()
                  ? consumer->options().GetExtension(service_q_name)
                  : m->options().GetExtension(method_q_name),
              "vsmgr_resmgr_q");
  }
}

// Overrides a single method and inherits the generated bodies for the others. Those mark the
// controller as failed and run the closure, which gives the test one working and one unimplemented
// path on the same object.
class NexthopsOnly : public ::NetworkMgrService {
 public:
  void IpToNexthops(RpcController*, const ::IpList* request, ::IpNexthopList* response, Closure* done) override {
    // Answers with a copy of the first address, so the request must hold at least one. The echo
    // lets the test see that request and response reached the override.
    response->add_ip_nexthops()->mutable_ip()->CopyFrom(request->ips(0));
    // The closure runs after the response is filled, because it tells the caller that the response
    // may be read. Each call has to run it exactly once for the final count to come out.
    done->Run();
  }
};

// Dispatch by index: the overridden method answers, its neighbour fails with
// the not-implemented text that names it.
TEST(NetworkVsRpcServices, DispatchByIndex) {
  NexthopsOnly service;
  const ServiceDescriptor* d = service.GetDescriptor();
  // Ties the number to the name before it is used, so a moved method fails here with a clear
  // message and not as an odd dispatch result.
  EXPECT_EQ(d->method(9)->name(), "IpToNexthops");
  // Compares addresses, not contents. The generated service hands out the default instance of the
  // exact message class, so equal pointers prove the type bound to that index.
  EXPECT_EQ(&service.GetRequestPrototype(d->method(9)), &::IpList::default_instance());
  EXPECT_EQ(&service.GetResponsePrototype(d->method(1)), &::IpNetworkList::default_instance());
  EXPECT_EQ(&service.GetResponsePrototype(d->method(4)), &::VoidResponse::default_instance());

  ::IpList request;
  // The address has no type and would fail an IsInitialized check. That does not matter here,
  // since CallMethod passes the objects straight to the method and nothing is serialized.
  request.add_ips()->set_addr("10.0.0.1");
  ::IpNexthopList reply;
  FakeController controller;
  CountingClosure done;
  // The generated CallMethod picks the method by its index and casts request and response to that
  // method's types. The objects passed in must therefore be of those types, which is why the
  // second call below uses an IpNetworkList.
  service.CallMethod(d->method(9), &controller, &request, &reply, &done);
  EXPECT_FALSE(controller.Failed());
  ASSERT_EQ(reply.ip_nexthops_size(), 1);
  EXPECT_EQ(reply.ip_nexthops(0).ip().addr(), "10.0.0.1");

  ::IpNetworkList networks;
  // Reuses the controller, which has been shown not to have failed, so the error text checked next
  // can come from this call alone.
  service.CallMethod(d->method(1), &controller, &request, &networks, &done);
  EXPECT_EQ(controller.ErrorText(), "Method IpToNetwork() not implemented.");
  // One run comes from the override and one from the inherited IpToNetwork. An unimplemented
  // method still completes its closure, so a caller is not left waiting.
  EXPECT_EQ(done.runs, 2);

  // Read and HandleWarmColdReboot sit at different indexes in the two
  // services of a pair.
  EXPECT_EQ(Service("NetworkService")->FindMethodByName("Read")->index(), 1);
  // Code that dispatches by index cannot share a number between the two services: index 1 is Read
  // on NetworkService but IpToNetwork on NetworkMgrService.
  EXPECT_EQ(Service("NetworkMgrService")->FindMethodByName("Read")->index(), 0);
  EXPECT_EQ(Service("NSXAgentService")->FindMethodByName("HandleWarmColdReboot")->index(), 7);
  EXPECT_EQ(Service("APICAgentService")->FindMethodByName("HandleWarmColdReboot")->index(), 19);
}

// --------------------------------------------------------------------------
// network_rpc encodings

TEST(NetworkRpcMessages, VsUpdateEncodingAndUnknownAction) {
  // Scans a range that reaches past both ends of the enum. VsAction has no member 0, so its
  // default is its first value, 1, while StaticIPStatus starts at 0.
  EXPECT_EQ(ValidIn(::VsAction_IsValid, -1, 4), (std::vector<int>{1, 2}));
  EXPECT_EQ(ValidIn(::StaticIPStatus_IsValid, -1, 3), (std::vector<int>{0, 1}));

  ::VsUpdate update;
  // Reading an unset action gives the default and not a sign of absence. has_action() is what
  // tells the two apart.
  EXPECT_EQ(update.action(), ::VS_ACTION_UPDATED);
  update.set_action(::VS_ACTION_DELETED);
  update.set_obj_uuid("u");
  update.set_vrf_uuid("v");
  EXPECT_TRUE(update.IsInitialized());
  // 08 02 is field 1 with the value 2, 12 01 75 is field 2 with one byte "u", and 22 01 76 is
  // field 4 with "v". The lower three bits of each tag hold the wire type, the rest the field
  // number.
  EXPECT_EQ(Wire(update), "08 02 12 01 75 22 01 76");

  // Tries a number above the declared values and one below them; zero gets no special treatment in
  // a proto2 enum.
  for (const char* action : {"03", "00"}) {
    SCOPED_TRACE(action);
    // The number is stored among the unknown fields and the action stays unset. Since action is
    // required, the message is then incomplete, although the sender did supply the field.
    auto parsed = Parse("VsUpdate", std::string("08 ") + action + " 12 01 75 22 01 76");
    const auto& vs = dynamic_cast<const ::VsUpdate&>(*parsed);
    EXPECT_FALSE(vs.has_action());
    EXPECT_EQ(vs.action(), ::VS_ACTION_UPDATED);
    EXPECT_FALSE(vs.IsInitialized());
    // Nothing is lost when the message is written again, but unknown fields follow the known ones:
    // 08 03 moves from the front to the end. Byte comparison with the input would fail.
    EXPECT_EQ(Wire(vs), std::string("12 01 75 22 01 76 08 ") + action);
  }
  ::VsUpdate partial;
  // Field 4, vrf_uuid, is missing. The strict parse reports that as a failure, the partial one
  // accepts the same bytes and leaves the check to the caller.
  EXPECT_FALSE(partial.ParseFromString(Unhex("08 01 12 01 75")));
  EXPECT_TRUE(partial.ParsePartialFromString(Unhex("08 01 12 01 75")));
}

TEST(NetworkRpcMessages, IpListDefaultsPresenceAndUnpackedBools) {
  // Declared defaults are visible on an empty message without being present, so they take no bytes
  // and a reader with other defaults would see other values.
  auto empty = Parse("IpList", "");
  const auto& list = dynamic_cast<const ::IpList&>(*empty);
  EXPECT_EQ(list.obj_uuid(), "Unknown");
  EXPECT_EQ(list.obj_name(), "Unknown");
  EXPECT_FALSE(list.has_obj_uuid());
  EXPECT_TRUE(list.IsInitialized());
  EXPECT_EQ(Wire(list), "");

  ::IpList set;
  set.set_obj_uuid("Unknown");
  // Setting a field to its default text still marks it present, and all seven letters of "Unknown"
  // are written.
  EXPECT_EQ(Wire(set), "12 07 55 6E 6B 6E 6F 77 6E");
  set.add_only_conn_subnets(true);
  set.add_only_conn_subnets(false);
  // Drops the string so that the bytes compared next belong to the repeated field alone.
  set.clear_obj_uuid();
  EXPECT_EQ(Wire(set), "20 01 20 00");
  // 22 is field 4 as a length-delimited block holding 01 and 00. The parser takes the packed form
  // even though the field is declared unpacked, and writing it back gives one tag per element.
  auto packed = Parse("IpList", "22 02 01 00");
  EXPECT_EQ(Wire(*packed), "20 01 20 00");
  set.set_obj_uuid("x");
  // Clear puts back the declared default, "Unknown", not an empty string.
  set.Clear();
  EXPECT_EQ(set.obj_uuid(), "Unknown");
  EXPECT_EQ(set.only_conn_subnets_size(), 0);

  // Required fields inside the carried messages decide initialization.
  EXPECT_FALSE(Make("IpList", "vs_update { action: VS_ACTION_UPDATED obj_uuid: 'u' }")->IsInitialized());
  EXPECT_FALSE(Make("IpList", "pool_update { action: POOL_ACTION_UPDATED }")->IsInitialized());
  EXPECT_FALSE(Make("IpList", "ips { addr: '1.1.1.1' }")->IsInitialized());
  // The type is what completes the address. An IpList without any address passes as well, because
  // a required field counts only inside a message that is present.
  EXPECT_TRUE(Make("IpList", "ips { addr: '1.1.1.1' type: V4 }")->IsInitialized());
  EXPECT_TRUE(Make("IpNexthopList", "ip_nexthops { ip { addr: 'a' type: V4 } }")->IsInitialized());
  EXPECT_FALSE(Make("IpNetworkList", "ip_networks { ip { addr: 'a' type: V4 } subnet { ip_addr { addr: 'b' type: V4 } } }")
                   ->IsInitialized());
  // An empty networks list is complete, while a single incomplete element on the next line makes
  // the whole message incomplete.
  EXPECT_TRUE(Make("DuplicateIpSubnets", "ip_nw: 'n'")->IsInitialized());
  EXPECT_FALSE(Make("DuplicateIpSubnets", "ip_nw: 'n' networks { uuid: 'u' }")->IsInitialized());
}

TEST(NetworkRpcMessages, StaticAddressMessages) {
  ::StaticIPAvailInfo info;
  info.set_network_uuid("n");
  EXPECT_EQ(info.count(), 1);
  EXPECT_EQ(Wire(info), "0A 01 6E");
  // Sets the value that the getter already returned. The two added bytes 18 01 come from presence,
  // not from a changed value.
  info.set_count(1);
  EXPECT_EQ(Wire(info), "0A 01 6E 18 01");
  info.Clear();
  EXPECT_EQ(info.count(), 1);
  EXPECT_FALSE(info.has_count());

  // The text lists the fields in a different order from their numbers, so the bytes below show
  // that the number decides.
  auto all = Make("StaticIPAvailInfo",
                  "network_uuid: 'n' subnet { ip_addr { addr: 'a' type: V4 } mask: 8 } avail: true count: 5 "
                  "reason_code: 7");
  // The subnet block has length 9: 0A 05 plus the five address bytes 0A 01 61 10 00, then 10 08
  // for the mask. V4 is number 0 and is still written, because it was set.
  EXPECT_EQ(Wire(*all), "0A 01 6E 10 01 18 05 22 09 0A 05 0A 01 61 10 00 10 08 28 07");

  ::IpamStaticIPReq ipam;
  ipam.set_obj_uuid("u");
  ipam.set_obj_name("n");
  EXPECT_EQ(ipam.ip_allocate_type(), ::V4_ONLY);
  ipam.set_ip_allocate_type(::V6_ONLY);
  // Field 11 has the tag 11 * 8 = 88, which is 58 in hex, followed by 01 for V6_ONLY.
  EXPECT_EQ(Wire(ipam), "12 01 75 1A 01 6E 58 01");
  // The number 3 is not a declared allocation type, so the getter falls back to V4_ONLY. A reader
  // that skips has_ip_allocate_type() cannot tell this from a request that asked for V4_ONLY.
  auto unknown = Parse("IpamStaticIPReq", "12 01 75 1A 01 6E 58 03");
  const auto& parsed = dynamic_cast<const ::IpamStaticIPReq&>(*unknown);
  EXPECT_FALSE(parsed.has_ip_allocate_type());
  EXPECT_EQ(parsed.ip_allocate_type(), ::V4_ONLY);
  EXPECT_THAT(UnknownVarints(parsed, 11), ElementsAre(3u));
  // The bytes match the input here, unlike in the VsUpdate case, because the unknown field already
  // stood last.
  EXPECT_EQ(Wire(parsed), "12 01 75 1A 01 6E 58 03");

  ::StaticIPRspStatus status;
  EXPECT_FALSE(status.ParseFromString(Unhex("12 01 72")));
  EXPECT_TRUE(status.ParsePartialFromString(Unhex("12 01 72")));
  // No status arrived, yet the getter says STATUS_OK. After a partial parse the value means
  // success only if has_status() is true.
  EXPECT_EQ(status.status(), ::STATUS_OK);
  EXPECT_FALSE(Make("StaticIPRsp", "rsp_status { reason: 'r' }")->IsInitialized());
  EXPECT_FALSE(Make("StaticIPReq", "obj_uuid: 'u' obj_name: 'n' ip_info { network_uuid: 'w' }")->IsInitialized());
  EXPECT_FALSE(Make("StaticIPInfo", "network_uuid: 'w' mac: 'm' subnet { ip_addr { addr: 'a' type: V4 } }")
                   ->IsInitialized());
}

TEST(NetworkRpcMessages, DnsRecordsAndEntries) {
  auto empty = Parse("IpDNSRecord", "");
  const auto& record = dynamic_cast<const ::IpDNSRecord&>(*empty);
  EXPECT_EQ(record.ttl(), 0);
  EXPECT_EQ(record.num_rrs(), 0u);
  // The enum's first value has the number 1, so an absent algo reads as round robin and not as a
  // zero value. Setting it explicitly writes 38 01, as checked below.
  EXPECT_EQ(record.algo(), ::DNS_RECORD_RESPONSE_ROUND_ROBIN);
  EXPECT_FALSE(record.has_algo());

  ::IpDNSRecord algo;
  algo.set_algo(::DNS_RECORD_RESPONSE_CONSISTENT_HASH);
  EXPECT_EQ(Wire(algo), "38 02");
  algo.set_algo(::DNS_RECORD_RESPONSE_ROUND_ROBIN);
  EXPECT_EQ(Wire(algo), "38 01");

  // The packed block holds two varints: 50 is 80, and BB 03 is 0x3B + 3 * 128 = 443. They are
  // written back as two separate entries with the tag 20.
  auto ports = Parse("IpDNSRecord", "22 03 50 BB 03");
  EXPECT_EQ(Wire(*ports), "20 50 20 BB 03");
  ::IpDNSRecord ttl;
  ttl.set_ttl(-1);
  // A negative int32 is sign-extended to 64 bits before encoding, so -1 takes ten bytes after the
  // tag instead of one.
  EXPECT_EQ(Wire(ttl), "28 FF FF FF FF FF FF FF FF FF 01");
  auto bad = Parse("IpDNSRecord", "38 03 0A 01 61");
  EXPECT_FALSE(dynamic_cast<const ::IpDNSRecord&>(*bad).has_algo());
  EXPECT_EQ(Wire(*bad), "0A 01 61 38 03");

  EXPECT_FALSE(Make("PoolVmRefRsp", "obj_uuid: 'o' vm_refs {}")->IsInitialized());
  // Differs from the line above by vrf_uuid, which is therefore the missing required field. Empty
  // vm_refs elements are complete, and each one still costs its tag and a zero length.
  auto refs = Make("PoolVmRefRsp", "obj_uuid: 'o' vrf_uuid: 'v' vm_refs {} vm_refs {}");
  EXPECT_TRUE(refs->IsInitialized());
  EXPECT_EQ(Wire(*refs), "0A 01 6F 12 01 76 1A 00 1A 00");

  EXPECT_FALSE(Make("DNSEntryReq", "vip { addr: 'a' }")->IsInitialized());
  EXPECT_TRUE(Make("DNSEntryReq", "dns_info { fqdn: 'f' }")->IsInitialized());
  // An empty cname lacks something required, and that passes up through dns_info to the request,
  // two levels above.
  EXPECT_FALSE(Make("DNSEntryReq", "dns_info { cname {} }")->IsInitialized());
}

// --------------------------------------------------------------------------
// vs_rpc encodings

TEST(VsRpcMessages, BundleTagsAndMemberTypes) {
  ::VirtualServiceConfig config;
  ::VirtualServiceSeConfig se_config;
  EXPECT_EQ(Wire(config), "");
  EXPECT_TRUE(config.IsInitialized());
  config.add_pool_object();
  se_config.add_pool_object();
  // Field 1002 with wire type 2 gives 1002 * 8 + 2 = 8018, which splits into the varint bytes D2
  // 3E; 00 is the length of the empty pool. Both bundles give pool_object the same number. The
  // bytes are produced even though the config is incomplete, as the next checks show.
  EXPECT_EQ(Wire(config), "D2 3E 00");
  EXPECT_EQ(Wire(se_config), "D2 3E 00");
  EXPECT_FALSE(config.IsInitialized());
  EXPECT_FALSE(::VirtualServiceConfig().ParseFromString(Unhex("D2 3E 00")));

  ::VirtualServiceConfig policy;
  policy.add_httpsecuritypolicy_object();
  // 92 3F is field 1010. The SE bundle writes the member of the same name as F2 3E, field 1006.
  EXPECT_EQ(Wire(policy), "92 3F 00");
  EXPECT_TRUE(policy.IsInitialized());
  ::VirtualServiceSeConfig se_policy;
  se_policy.add_httpsecuritypolicy_object();
  EXPECT_EQ(Wire(se_policy), "F2 3E 00");

  // Reads the bytes of a security policy from the config bundle as an SE bundle. Field 1010 is
  // stringgroup_object there, so the parse succeeds with one string group and no policy, and the
  // empty group lacks required fields.
  auto as_se = Parse("VirtualServiceSeConfig", "92 3F 00");
  const auto& se = dynamic_cast<const ::VirtualServiceSeConfig&>(*as_se);
  EXPECT_EQ(se.stringgroup_object_size(), 1);
  EXPECT_EQ(se.httpsecuritypolicy_object_size(), 0);
  EXPECT_FALSE(se.IsInitialized());

  // BA 3F is field 1015, which the SE bundle declares as analyticsprofile_object.
  auto analytics_se = Parse("VirtualServiceSeConfig", "BA 3F 00");
  EXPECT_EQ(dynamic_cast<const ::VirtualServiceSeConfig&>(*analytics_se).analyticsprofile_object_size(), 1);
  EXPECT_FALSE(analytics_se->IsInitialized());
  // The config bundle has no field 1015, so the same bytes stay unknown. Unknown content is not
  // checked for required fields, so the message counts as complete and returns the bytes
  // unchanged.
  auto analytics = Parse("VirtualServiceConfig", "BA 3F 00");
  EXPECT_TRUE(analytics->IsInitialized());
  EXPECT_EQ(Wire(*analytics), "BA 3F 00");

  // D0 3E is field 1002 again but with wire type 0. A varint cannot be read as a pool message, so
  // it is kept as an unknown field and no element is added.
  auto varint = Parse("VirtualServiceConfig", "D0 3E 05");
  EXPECT_EQ(dynamic_cast<const ::VirtualServiceConfig&>(*varint).pool_object_size(), 0);
  EXPECT_EQ(Wire(*varint), "D0 3E 05");

  ::VirtualServiceConfig order;
  // The policy is added first, yet the virtual service, field 1001, is written before it, field
  // 1022. The order of the calls does not affect the order between different fields.
  order.add_l4connectionpolicy_object();
  order.add_virtualservice_object();
  EXPECT_EQ(Wire(order), "CA 3E 00 F2 3F 00");
}

TEST(VsRpcMessages, RecordsDefaultsAndOrder) {
  ::ResourceUpdate update;
  update.set_rsrc_new_version("n");
  update.set_rsrc_old_version("o");
  EXPECT_FALSE(update.IsInitialized());
  update.set_vs_uuid("u");
  // The version fields were set before vs_uuid and are declared 1, 3, 2, but the output is in
  // number order: u, o, n.
  EXPECT_EQ(Wire(update), "0A 01 75 12 01 6F 1A 01 6E");
  // The explicit length of 2 keeps the leading zero byte; built from the literal alone, the string
  // would be empty. The round trip shows that neither that byte nor FF is altered.
  update.set_rsrc_old_version(std::string("\0\xFF", 2));
  ::ResourceUpdate back;
  ASSERT_TRUE(back.ParseFromString(Partial(update)));
  EXPECT_EQ(back.rsrc_old_version(), std::string("\0\xFF", 2));
  EXPECT_FALSE(::ResourceUpdate().ParseFromString(Unhex("0A 01 75 12 01 6F")));

  ::VsScaleOutTimerJob out;
  out.set_uuid("u");
  EXPECT_EQ(out.timer(), 30);
  EXPECT_EQ(Wire(out), "0A 01 75");
  // 30 is the declared default, and setting it adds 10 1E to the bytes. A scheduler reading
  // timer() sees no difference, a reader of has_timer() does.
  out.set_timer(30);
  EXPECT_EQ(Wire(out), "0A 01 75 10 1E");
  out.Clear();
  EXPECT_EQ(out.timer(), 30);
  EXPECT_FALSE(out.has_timer());

  ::VsScaleInTimerJob in;
  in.set_timer(-1);
  // The timer is signed, so -1 is accepted as it stands and takes the ten-byte form. The schema
  // itself puts no lower limit on it.
  EXPECT_EQ(Wire(in), "10 FF FF FF FF FF FF FF FF FF 01");

  // 18 02 carries a bool as the varint 2. Any non-zero value reads as true, and it is written back
  // as 01, so this input does not survive byte for byte.
  auto deleting = Parse("VsSeScaleInReady", "0A 01 75 18 02");
  EXPECT_TRUE(dynamic_cast<const ::VsSeScaleInReady&>(*deleting).deleting());
  EXPECT_EQ(Wire(*deleting), "0A 01 75 18 01");

  ::VsParentVipAddDeleteReq a, b;
  a.set_child_vs_uuid("c");
  a.add_vip_id("a");
  b.add_vip_id("b");
  // Merging appends repeated values after those already there, so b keeps its own id first;
  // duplicates would not be removed.
  b.MergeFrom(a);
  EXPECT_THAT(b.vip_id(), ElementsAre("b", "a"));
  a.set_all_vips(false);
  // An explicit false is sent as 18 00. The default is false too, but a receiver can see that the
  // sender chose it.
  EXPECT_EQ(Wire(a), "0A 01 63 12 01 61 18 00");

  EXPECT_FALSE(Make("VhAppRequest", "parent_vs_uuid: 'p'")->IsInitialized());
  // An oper_status that is present needs its state. The next check fails because it gives a time
  // stamp without one.
  EXPECT_TRUE(Make("VsRuntimeStatus", "vs_uuid: 'v' oper_status { state: OPER_UP }")->IsInitialized());
  EXPECT_FALSE(
      Make("VsRuntimeStatus", "vs_uuid: 'v' oper_status { last_changed_time { secs: 1 } }")->IsInitialized());
  // The empty oper_status appears as 12 00: a message field that is present but empty is different
  // from one that is absent.
  EXPECT_EQ(Wire(*Make("VsRuntimeStatus", "vip_id: 'i' oper_status {} vs_uuid: 'v'")), "0A 01 76 12 00 1A 01 69");
}

// --------------------------------------------------------------------------
// autoscale_mgr_rpc

TEST(AutoScaleMessages, TriggersOneof) {
  const google::protobuf::Descriptor* d = Type("ServerAutoScaleNotifn");
  ASSERT_EQ(d->oneof_decl_count(), 1);
  const google::protobuf::OneofDescriptor* triggers = d->oneof_decl(0);
  EXPECT_EQ(triggers->name(), "triggers");
  std::vector<std::string> members;
  for (int i = 0; i < triggers->field_count(); ++i) members.push_back(triggers->field(i)->name());
  EXPECT_THAT(members, ElementsAre("alert", "timer_data", "config_update", "scaleout", "scalein"));
  // Five members and five fields in total mean that the message has nothing outside the oneof.
  EXPECT_EQ(d->field_count(), 5);

  // 0A 00 sets alert, then 18 01 sets config_update and discards it. The last member on the wire
  // wins whatever its number, and the reversed bytes below leave alert active.
  auto later = Parse("ServerAutoScaleNotifn", "0A 00 18 01");
  const auto& config = dynamic_cast<const ::ServerAutoScaleNotifn&>(*later);
  EXPECT_EQ(config.triggers_case(), ::ServerAutoScaleNotifn::kConfigUpdate);
  EXPECT_TRUE(config.config_update());
  auto earlier = Parse("ServerAutoScaleNotifn", "18 01 0A 00");
  EXPECT_EQ(dynamic_cast<const ::ServerAutoScaleNotifn&>(*earlier).triggers_case(), ::ServerAutoScaleNotifn::kAlert);
  // An alert without its required fields fails the check; the timer never does.
  EXPECT_FALSE(earlier->IsInitialized());
  EXPECT_TRUE(Parse("ServerAutoScaleNotifn", "12 00")->IsInitialized());

  // The same message member arrives twice, 2A being field 5. Protobuf merges the second into the
  // first, and since pool_uuid is a single string, "b" replaces "a".
  auto twice = Parse("ServerAutoScaleNotifn", "2A 03 1A 01 61 2A 03 1A 01 62");
  const auto& scalein = dynamic_cast<const ::ServerAutoScaleNotifn&>(*twice);
  EXPECT_EQ(scalein.triggers_case(), ::ServerAutoScaleNotifn::kScalein);
  EXPECT_EQ(scalein.scalein().pool_uuid(), "b");

  ::ServerAutoScaleNotifn off;
  // A oneof member has presence even for a bool, so false still selects config_update and writes
  // 18 00. Receivers have to look at triggers_case() and not at the value.
  off.set_config_update(false);
  EXPECT_EQ(Wire(off), "18 00");
  // Clearing a member that is not active does nothing, so config_update stays selected.
  off.clear_alert();
  EXPECT_EQ(off.triggers_case(), ::ServerAutoScaleNotifn::kConfigUpdate);
  EXPECT_EQ(Wire(::ServerAutoScaleNotifn()), "");
}

TEST(AutoScaleMessages, RuntimeAndStatus) {
  auto runtime = Parse("AutoScaleRuntime", "0A 01 75");
  const auto& r = dynamic_cast<const ::AutoScaleRuntime&>(*runtime);
  EXPECT_EQ(r.last_error(), ::SYSERR_SUCCESS);
  // No default is declared for last_action, so a runtime that has not scaled yet reads as
  // SCALEOUT. has_last_action() is needed to tell the difference.
  EXPECT_EQ(r.last_action(), ::SCALEOUT);
  EXPECT_FALSE(r.has_notifn());
  // The getter of an absent message returns its default instance, so the nested oneof can be asked
  // without a check and reports that nothing is set.
  EXPECT_EQ(r.notifn().triggers_case(), ::ServerAutoScaleNotifn::TRIGGERS_NOT_SET);
  EXPECT_EQ(r.server_count_in_progress(), 0u);

  auto status = Make("ServerAutoScaleStatus",
                     "reason: 'r' new_servers { addr: 's' port: 80 } action: SCALEIN nscalein: 2 nscaleout: 1 "
                     "ip { addr: 'a' type: V4 } pool_uuid: 'p' status: SYSERR_SUCCESS");
  EXPECT_TRUE(status->IsInitialized());
  // In number order: status 0, pool "p", ip, action 1, nscaleout 1 as 30 01, nscalein 2 as 40 02,
  // the new server with port 80 as 10 50, and the reason as field 11. The declaration order, with
  // 5 after 8, plays no part.
  EXPECT_EQ(Wire(*status), "08 00 12 01 70 22 05 0A 01 61 10 00 28 01 30 01 40 02 52 05 0A 01 73 10 50 5A 01 72");

  // Action 2 is not declared, so it follows the same path as in VsUpdate: has_action() is false,
  // and the field moves behind the known ones when written.
  auto bad_action = Parse("ServerAutoScaleStatus", "28 02 12 01 70");
  EXPECT_FALSE(dynamic_cast<const ::ServerAutoScaleStatus&>(*bad_action).has_action());
  EXPECT_FALSE(bad_action->IsInitialized());
  EXPECT_EQ(Wire(*bad_action), "12 01 70 28 02");
  // The strict parse refuses the same bytes, so a sender with a newer action value would have its
  // whole status rejected, not just that field.
  EXPECT_FALSE(::ServerAutoScaleStatus().ParseFromString(Unhex("28 02 12 01 70")));

  // The pool alone is enough, because status is optional and reads as SYSERR_SUCCESS when it is
  // left out.
  EXPECT_TRUE(Make("ServerDisableStatus", "pool_uuid: 'p'")->IsInitialized());
  EXPECT_FALSE(Make("AutoScaleRuntime", "uuid: 'u' scalein_servers { addr: 'a' }")->IsInitialized());
}

}  // namespace
