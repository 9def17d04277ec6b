// The object RPC services: the create, read, update and delete family, the
// small controller services (controller worker, controller debugging,
// filters, VI manager commands, SE supervisor, alert and metrics managers,
// SNMP agent, system configuration, transaction statistics, SE datastore
// debugging), the GSLB worker-update messages and services, and the GSLB local
// update service over gRPC.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/rpc_method.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "analytics_profile_rpc.pb.h"
#include "controller_worker_rpc.pb.h"
#include "debug_controller_rpc.pb.h"
#include "filters_rpc.pb.h"
#include "grpc_loopback.h"
#include "gslb_grpc.grpc.pb.h"
#include "gslb_msgs.pb.h"
#include "gslb_rpc.pb.h"
#include "metrics_mgr_rpc.pb.h"
#include "schema_test_support.h"
#include "service_doubles.h"
#include "snmp_mib_rpc.pb.h"
#include "ssl_rpc.pb.h"
#include "sysconf_rpc.pb.h"

namespace {

using namespace kuv::testing::schema;

// ---- The create, read, update and delete family ------------------------------

struct CrudMember {
  // Name under which the generated pool registers the file. The lookup succeeds only when that
  // file's generated code is linked into the test binary.
  const char* file;
  // Zero-based index of the service in declaration order within its file. The row with position 0
  // also triggers the checks of the file as a whole, so a file needs exactly one such row.
  int position;
  const char* service;
  // Expected value of service_q_name. It is spelled out in each row because it cannot be derived
  // from the service name: VrfService uses vrf_obj, and VSRaviZevizoSetService uses
  // vsdatascriptset.
  const char* queue;
  // True when Create, Update and Delete carry the method_transactional option, whose value is then
  // false. False means that the option is absent from the listing, as for VrfService; it does not
  // mean that the option is set to another value.
  bool transactional_marks;
};

// 26 services spread over 18 files. A new file adds a row with position 0 and raises the count
// expected at the end of the first test; a further service in a listed file takes the next
// position and leaves that count alone.
const CrudMember kCrudMembers[] = {
    {"analytics_profile_rpc.proto", 0, "AnalyticsProfileService", "analyticsprofile", true},
    {"application_persistence_profile_rpc.proto", 0, "ApplicationPersistenceProfileService",
     "applicationpersistenceprofile", true},
    {"application_policy_rpc.proto", 0, "ApplicationPolicyService", "applicationpolicy", true},
    {"application_policy_rpc.proto", 1, "HTTPPolicySetService", "httppolicyset", true},
    {"application_profile_rpc.proto", 0, "ApplicationProfileService", "applicationprofile", true},
    {"auth_rpc.proto", 0, "AuthProfileService", "authprofile", true},
    {"dns_policy_rpc.proto", 0, "DnsPolicyService", "dnspolicy", true},
    {"error_page_rpc.proto", 0, "ErrorPageProfileService", "errorpageprofile", true},
    {"error_page_rpc.proto", 1, "ErrorPageBodyService", "errorpagebody", true},
    {"health_monitor_rpc.proto", 0, "HealthMonitorService", "healthmonitor", true},
    {"l4_policy_rpc.proto", 0, "L4PolicyService", "l4policy", true},
    {"l4_policy_rpc.proto", 1, "L4PolicySetService", "l4policyset", true},
    {"match_rpc.proto", 0, "IpAddrGroupService", "ipaddrgroup", true},
    {"match_rpc.proto", 1, "StringGroupService", "stringgroup", true},
    {"match_rpc.proto", 2, "MicroServiceGroupService", "microservicegroup", true},
    {"micro_service_rpc.proto", 0, "MicroServiceService", "microservice", true},
    {"network_policy_rpc.proto", 0, "NetworkSecurityPolicyService", "networksecuritypolicy", true},
    {"network_profile_rpc.proto", 0, "NetworkProfileService", "networkprofile", true},
    {"ssl_rpc.proto", 0, "SSLProfileService", "sslprofile", true},
    {"ssl_rpc.proto", 1, "SSLKeyAndCertificateService", "sslkeyandcertificate", true},
    {"ssl_rpc.proto", 2, "PKIProfileService", "pkiprofile", true},
    {"traffic_clone_profile_rpc.proto", 0, "TrafficCloneProfileService", "trafficcloneprofile", true},
    {"vrf_rpc.proto", 0, "VrfService", "vrf_obj", false},
    {"vs_ravizevizo_rpc.proto", 0, "VSRaviZevizoSetService", "vsdatascriptset", true},
    {"waf_policy_rpc.proto", 0, "WafPolicyService", "wafpolicy", true},
    {"waf_policy_rpc.proto", 1, "WafProfileService", "wafprofile", true},
};

// Walks the table through descriptors alone, without creating a service. Each row is checked for
// name, queue and method list, while imports, file options and the absence of messages and enums
// are checked once per file.
TEST(CrudServices, EachMemberSitsInItsFileWithItsQueueAndFourMethods) {
  int files_with_services = 0;
  for (const CrudMember& c : kCrudMembers) {
    SCOPED_TRACE(c.service);
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(c.file);
    ASSERT_NE(file, nullptr);
    // Guards the index before service() is called with it. As an ASSERT it ends the whole test, so
    // rows after a failing one are not looked at.
    ASSERT_GT(file->service_count(), c.position);
    const ServiceDescriptor* s = file->service(c.position);
    EXPECT_EQ(s->full_name(), c.service);
    // Compares the complete option text, so a further option on the service fails here just as a
    // wrong queue name does.
    EXPECT_EQ(AllOptions(s->options()), std::string("service_q_name=") + c.queue);
    // Suffix that the method listing shows for a marked method. For VrfService it is empty, and
    // Create is then expected as plain "Create(RPCRequest) RPCResponse". Read is compared without
    // the suffix in each row.
    const std::string mark = c.transactional_marks ? " [method_transactional=false]" : "";
    EXPECT_THAT(MethodListing(s), ElementsAre("Create(RPCRequest) RPCResponse" + mark,
                                              "Read(RPCRequest) RPCResponse",
                                              "Update(RPCRequest) RPCResponse" + mark,
                                              "Delete(RPCRequest) RPCResponse" + mark));
    // ssl_rpc.proto has three rows but enters this block once, through SSLProfileService at
    // position 0.
    if (c.position == 0) {
      ++files_with_services;
      EXPECT_THAT(Imports(file), ElementsAre("options.proto", "rpc_common.proto"));
      EXPECT_THAT(FileOptionNames(file), ElementsAre("cc_generic_services", "py_generic_services"));
      // The file declares no messages of its own; the methods above take and return RPCRequest and
      // RPCResponse, which must therefore come from an import.
      EXPECT_EQ(file->message_type_count(), 0);
      EXPECT_EQ(file->enum_type_count(), 0);
    }
  }
  // Catches a file that lost its position 0 row or got a second one: either would change the count
  // while the checks of the single rows still passed.
  EXPECT_EQ(files_with_services, 18);
}

// Checks the generated C++ classes on two samples from the table: a stub for the message
// prototypes, and a service without overrides for the default answers.
TEST(CrudServices, GeneratedClassesFollowTheFamilyContract) {
  EXPECT_EQ(::PKIProfileService::descriptor(),
            DescriptorPool::generated_pool()->FindFileByName("ssl_rpc.proto")->service(2));

  ::PKIProfileService_Stub stub(nullptr);
  // Looking up prototypes sends nothing, so the stub can be built on a null channel. The bound of
  // 4 matches the four methods that the listing test requires of each family member.
  for (int i = 0; i < 4; ++i) {
    const MethodDescriptor* m = ::PKIProfileService::descriptor()->method(i);
    // Compares addresses, not contents: the stub has to hand out the one shared default instance
    // of the generated class, and an equal copy would fail.
    EXPECT_EQ(&stub.GetRequestPrototype(m), &::RPCRequest::default_instance());
    EXPECT_EQ(&stub.GetResponsePrototype(m), &::RPCResponse::default_instance());
  }

  // Overrides nothing, so a call ends in the generated base method, which marks the controller as
  // failed and runs the closure.
  class Plain : public ::AnalyticsProfileService {};
  Plain plain;
  const struct {
    int index;
    const char* text;
  } kTexts[] = {{0, "Method Create() not implemented."},
                {1, "Method Read() not implemented."},
                {2, "Method Update() not implemented."},
                {3, "Method Delete() not implemented."}};
  // The controller and the closure are new for each method, so an error text or a run count left
  // by the previous call cannot satisfy the checks.
  for (const auto& t : kTexts) {
    FakeController ctrl;
    CountingClosure done;
    ::RPCRequest req;
    ::RPCResponse rsp;
    // CallMethod picks the virtual method by the descriptor's index and casts both messages to
    // their concrete classes. The descriptor must therefore belong to this service, and req and
    // rsp must have the types it declares.
    plain.CallMethod(::AnalyticsProfileService::descriptor()->method(t.index), &ctrl, &req, &rsp, &done);
    EXPECT_EQ(ctrl.ErrorText(), t.text);
    // Exactly one run: a caller waiting on the closure would hang with none, and a closure that
    // deletes itself would not survive a second.
    EXPECT_EQ(done.runs, 1);
  }
}

// ---- The small controller services and the GSLB task-queue services -----------

struct ServiceCase {
  const char* file;
  int position;
  const char* service;
  // The complete option text of the service, joined with a comma and a space when there are
  // several, as in "service_q_name=vi_mgr_cli, service_rpc_timeout=60".
  const char* options;
  // One entry per method, written as name, request type in parentheses and response type, followed
  // by any method options in brackets.
  std::vector<std::string> methods;
};

// The lists are compared in order, so moving a method within its service fails like removing one.
// Generic services dispatch by method index, which is the declaration order.
TEST(ControllerServices, MethodsInDeclarationOrderWithTypesAndOptions) {
  // Signature shared by the methods that use the common messages: "Read" + rr gives
  // "Read(RPCRequest) RPCResponse". Methods with a request or response type of their own are
  // written out in full.
  const std::string rr = "(RPCRequest) RPCResponse";
  const ServiceCase kCases[] = {
      {"controller_worker_rpc.proto", 0, "ControllerWorkerService", "service_q_name=controllerworker",
       {"Create" + rr, "Update" + rr, "Delete" + rr, "Read" + rr,
        "SetFlags(ControllerWorkerFlags) ControllerWorkerFlagsRsp", "Echo" + rr,
        "PrepareForColdRestart(NullObj) VoidResponse [method_q_name=controllerserviceaction_exchange]"}},
      {"debug_controller_rpc.proto", 0, "DebugControllerService", "service_q_name=controller_debug",
       {"Create" + rr, "Read" + rr, "Update" + rr, "Delete" + rr}},
      {"filters_rpc.proto", 0, "FiltersService", "service_q_name=filters",
       {"RegisterVmFilter(PoolFilter) VoidResponse", "RemoveVmFilter(PoolFilter) VoidResponse",
        "PoolConfigUpdate(PoolUpdate) VoidResponse", "Genevent" + rr,
        "Vcenterdiag(VcenterInventoryDiagReq) RPCResponse"}},
      {"vi_mgr_cli_rpc.proto", 0, "VIMgrCliService", "service_q_name=vi_mgr_cli, service_rpc_timeout=60",
       {"Read" + rr, "Spawn(VICreateSEReq) RPCResponse", "Setmgmtip(VISetMgmtIpSEReq) RPCResponse",
        "Modifymgmtip(VISetMgmtIpSEReq) RPCResponse", "Remove(VIDeleteSEReq) RPCResponse",
        "Setvnic(VISetvNicNwReq) RPCResponse", "Rediscover" + rr, "Getsubfolders" + rr, "Getdatastores" + rr,
        "Verifylogin" + rr, "Gethostresources" + rr, "Faultinject(VIFaultInjection) RPCResponse",
        "Vcenterstatus(VcenterCloudStatusReq) RPCResponse", "Deletenetwork" + rr, "Retrievevcenterdcs" + rr,
        "Retrievevcenterdcnws" + rr, "Makeaccessible" + rr}},
      {"vi_mgr_cli_rpc.proto", 1, "VIMgrReadService", "service_q_name=vi_mgr_read, service_rpc_timeout=10",
       {"Read" + rr}},
      {"se_supervisor_rpc.proto", 0, "SeSupervisorService", "service_q_name=se_supervisor",
       {"Update" + rr, "Read" + rr, "SetHostname" + rr}},
      {"alert_mgr_rpc.proto", 0, "AlertMgrService", "service_q_name=alertmgr",
       {"Set(AlertMgrParams) RPCResponse", "Systestemail(SysTestEmailParams) RPCResponse",
        "Alerttestemail(AlertTestEmailParams) RPCResponse",
        "Alerttestsyslog(AlertTestSyslogSnmpParams) RPCResponse",
        "Alerttestsnmptrap(AlertTestSyslogSnmpParams) RPCResponse"}},
      {"metrics_mgr_rpc.proto", 0, "MetricsMgrService", "service_q_name=metrics_mgr",
       {"Read" + rr, "FreeMetricsTables(MetricsMgrFreeDiskReq) MetricsMgrFreeDiskRsp"}},
      {"snmp_mib_rpc.proto", 0, "SnmpAgentService", "service_q_name=snmpagent",
       {"GetController(SnmpReq) SnmpRsp", "GetServiceEngine(SnmpReq) SnmpRsp",
        "GetVirtualService(SnmpReq) SnmpRsp"}},
      {"sysconf_rpc.proto", 0, "SysConfService", "service_q_name=systemconfiguration",
       {"Read" + rr, "Update" + rr, "AllocSshPort(AllocSshPortReq) AllocSshPortRsp",
        "GenSecureAuthToken(GenSecureAuthTokenReq) VoidResponse", "RestartNginx(NullObj) RPCResponse"}},
      {"transaction_stats_rpc.proto", 0, "TransactionStatsService", "service_q_name=txn_stats_exchange",
       {"Read" + rr, "Clear" + rr}},
      {"se_datastore_debug_rpc.proto", 0, "SeDatastoreDebugService", "service_q_name=se_datastore_debug",
       {"Read" + rr}},
      {"gslb_rpc.proto", 0, "GslbRpcService", "service_q_name=gslb", {"Read" + rr, "GslbStateCheck" + rr}},
      {"gslb_rpc.proto", 1, "GslbServiceService", "service_q_name=gslbservice", {"Read" + rr, "BatchRead" + rr}},
      {"gslb_rpc.proto", 2, "GslbGeoDbProfileService", "service_q_name=gslbgeodbprofile",
       {"Create" + rr, "Update" + rr, "Delete" + rr}},
      {"gslb_rpc.proto", 3, "GslbGeoDbProfileRuntimeService", "service_q_name=gslbgeodbprofileruntimeservice",
       {"Read" + rr}},
      {"gslb_rpc.proto", 4, "GslbSiteOpsService", "service_q_name=gslbsiteops",
       {"SiteConfig" + rr + " [method_rpc_timeout=30]", "NotifyWarmStart(RPCRequest) VoidResponse",
        "Resync" + rr}},
      {"gslb_rpc.proto", 5, "GslbSiteHsService", "service_q_name=gslbsitehs",
       {"Site2Site" + rr + " [method_rpc_timeout=30]"}},
      {"gslb_rpc.proto", 6, "GslbHealthMonitorRuntimeService", "service_q_name=gslbhealthmonitorruntime",
       {"Read" + rr}},
      {"gslb_rpc.proto", 7, "GslbApplicationPersistenceProfileRuntimeService",
       "service_q_name=gslbapplicationpersistenceprofileruntime", {"Read" + rr}},
      {"gslb_rpc.proto", 8, "GslbPKIProfileRuntimeService", "service_q_name=gslbpkiprofileruntime",
       {"Read" + rr}},
      {"gslb_rpc.proto", 9, "GslbWorkerUpdateLocalService", "service_q_name=gslbworkerupdatelocal",
       {"CreateSite(GslbWorkerUpdate) RPCResponse", "UpdateSite(GslbWorkerUpdate) RPCResponse",
        "DeleteSite(GslbWorkerUpdate) RPCResponse", "LeaderToFollower(GslbWorkerUpdate) RPCResponse",
        "FollowerToLeader(GslbWorkerUpdate) RPCResponse", "LeaderChange(GslbWorkerUpdate) RPCResponse",
        "SiteConfig(GslbWorkerUpdate) RPCResponse"}},
      {"gslb_rpc.proto", 10, "GslbWorkerUpdateRemoteService", "service_q_name=gslbworkerupdateremote",
       {"CreateSite(GslbWorkerUpdate) RPCResponse", "UpdateSite(GslbWorkerUpdate) RPCResponse",
        "DeleteSite(GslbWorkerUpdate) RPCResponse", "CreateTPSite(GslbWorkerUpdate) RPCResponse",
        "UpdateTPSite(GslbWorkerUpdate) RPCResponse", "DeleteTPSite(GslbWorkerUpdate) RPCResponse",
        "LeaderToFollower(GslbWorkerUpdate) RPCResponse", "FollowerToLeader(GslbWorkerUpdate) RPCResponse",
        "LeaderChange(GslbWorkerUpdate) RPCResponse", "SiteConfig(GslbWorkerUpdate) RPCResponse",
        "StateChange(GslbStateChange) VoidResponse", "Timer(GslbWorkerUpdate) VoidResponse",
        "Resync(GslbWorkerUpdate) VoidResponse", "Restart(GslbWorkerUpdate) VoidResponse"}},
  };
  for (const ServiceCase& c : kCases) {
    SCOPED_TRACE(c.service);
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(c.file);
    ASSERT_NE(file, nullptr);
    ASSERT_GT(file->service_count(), c.position);
    const ServiceDescriptor* s = file->service(c.position);
    EXPECT_EQ(s->full_name(), c.service);
    EXPECT_EQ(AllOptions(s->options()), c.options);
    // Besides the order this also fixes the number of methods, so a method added to a service has
    // to be added to its row.
    EXPECT_THAT(MethodListing(s), ElementsAreArray(c.methods));
  }
  // The bound check in the loop accepts extra services at the end of a file. The rows for
  // gslb_rpc.proto cover positions 0 to 10, and this count of 11 makes a twelfth service fail.
  EXPECT_EQ(DescriptorPool::generated_pool()->FindFileByName("gslb_rpc.proto")->service_count(), 11);
}

// Compares each file's imports, messages and enums in declaration order. An empty list in a frame
// is a check too: it demands that the file declares nothing of that kind.
TEST(ControllerServices, FileFrames) {
  const struct {
    const char* file;
    // In the order of the import statements, which differs between files: vi_mgr_cli_rpc.proto
    // names vi_mgr_common.proto before rpc_common.proto, while filters_rpc.proto has them the
    // other way round.
    std::vector<std::string> imports;
    std::vector<std::string> messages;
    std::vector<std::string> enums;
  } kFrames[] = {
      {"controller_worker_rpc.proto",
       {"common.proto", "options.proto", "rpc_common.proto"},
       {"ControllerWorkerFlags", "ControllerWorkerFlagsRsp"},
       {}},
      {"debug_controller_rpc.proto",
       {"options.proto", "rpc_common.proto"},
       {"DebugControllerReq", "DebugControllerRsp"},
       {}},
      {"filters_rpc.proto",
       {"common.proto", "options.proto", "rpc_common.proto", "vi_mgr_common.proto"},
       {"NetworkServerFilter", "PoolFilter"},
       {}},
      {"vi_mgr_cli_rpc.proto", {"options.proto", "vi_mgr_common.proto", "rpc_common.proto"}, {}, {}},
      {"se_supervisor_rpc.proto", {"options.proto", "rpc_common.proto"}, {}, {}},
      {"alert_mgr_rpc.proto", {"alerts.proto", "options.proto", "rpc_common.proto"}, {}, {}},
      {"metrics_mgr_rpc.proto",
       {"options.proto", "rpc_common.proto", "syserr.proto"},
       {"MetricsMgrFreeDiskReq", "MetricsMgrFreeDiskRsp"},
       {}},
      {"snmp_mib_rpc.proto",
       {"options.proto"},
       {"ControllerMibEntry", "ServiceEngineMibEntry", "VirtualServiceMibEntry", "SnmpReq", "SnmpRsp"},
       {"SnmpMethod", "SnmpStatus"}},
      {"sysconf_rpc.proto",
       {"options.proto", "common.proto", "rpc_common.proto"},
       {"AllocSshPortReq", "AllocSshPortRsp", "GenSecureAuthTokenReq"},
       {}},
      {"transaction_stats_rpc.proto", {"options.proto", "rpc_common.proto"}, {}, {}},
      {"se_datastore_debug_rpc.proto", {"options.proto", "rpc_common.proto"}, {}, {}},
      {"gslb_msgs.proto",
       {"syserr.proto", "options.proto", "rpc_common.proto", "gslb_runtime.proto", "gslb_internal.proto"},
       {"GslbWorkerUpdate", "GslbStateInfo", "GslbStateChange"},
       {}},
      {"gslb_rpc.proto", {"options.proto", "common.proto", "rpc_common.proto", "gslb_msgs.proto"}, {}, {}},
  };
  for (const auto& f : kFrames) {
    SCOPED_TRACE(f.file);
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(f.file);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
    // Without a package a full name equals the bare name. The tables therefore compare full_name()
    // with plain service names, and the generated classes sit in the global namespace.
    EXPECT_EQ(file->package(), "");
    EXPECT_THAT(Imports(file), ElementsAreArray(f.imports));
    EXPECT_THAT(MessageNames(file), ElementsAreArray(f.messages));
    EXPECT_THAT(kuv::testing::schema::EnumNames(file), ElementsAreArray(f.enums));
    // gslb_msgs.proto sets both flags although it declares no service.
    EXPECT_THAT(FileOptionNames(file), ElementsAre("cc_generic_services", "py_generic_services"));
  }
}

// ---- Messages of the controller services --------------------------------------

TEST(ControllerServiceMessages, KnownEncodings) {
  ::ControllerWorkerFlags flags;
  EXPECT_EQ(Wire(flags), "");
  flags.set_uuid("abc");
  flags.set_debugmode(true);
  // Key 0A is field 1 with a length, here 3 bytes for "abc"; key 10 is field 2 as a varint.
  EXPECT_EQ(Wire(flags), "0A 03 61 62 63 10 01");
  flags.set_debugmode(false);
  // Setting false is not the same as clearing: a proto2 field that was set is written even when it
  // holds its default, hence the trailing 10 00.
  EXPECT_EQ(Wire(flags), "0A 03 61 62 63 10 00");
  EXPECT_TRUE(::ControllerWorkerFlags::descriptor()->options().GetExtension(db_notification));
  ::ControllerWorkerFlags any_nonzero;
  ASSERT_TRUE(any_nonzero.ParseFromString(kuv::testing::schema::Unhex("10 05")));
  // A bool arrives as a varint, and each nonzero value reads as true, so 5 gives true.
  EXPECT_TRUE(any_nonzero.debugmode());

  ::DebugControllerRsp rsp;
  EXPECT_FALSE(rsp.IsInitialized());
  EXPECT_EQ(Wire(rsp), "");
  // Zero counts as set. Presence, not the value, decides whether the required status is there and
  // whether it is written.
  rsp.set_status(0);
  EXPECT_TRUE(rsp.IsInitialized());
  EXPECT_EQ(Wire(rsp), "08 00");
  rsp.set_status(-1);
  // A negative number is sign-extended to 64 bits before it is written as a varint. At 7 bits per
  // byte that takes ten bytes: nine times FF and a final 01.
  EXPECT_EQ(Wire(rsp), "08 FF FF FF FF FF FF FF FF FF 01");
  ::DebugControllerRsp back;
  ASSERT_TRUE(back.ParseFromString(Partial(rsp)));
  EXPECT_EQ(back.status(), -1);

  ::DebugControllerReq req;
  req.set_uuid("abc");
  EXPECT_EQ(Wire(req), "0A 03 61 62 63");
  // An empty string that was set is present as well, and is written as its key with length 0.
  req.set_name("");
  EXPECT_EQ(Wire(req), "0A 03 61 62 63 12 00");

  ::PoolFilter filter;
  filter.set_pool_uuid("p");
  ::NetworkServerFilter* one = filter.add_filters();
  one->set_network_uuid("n");
  one->set_server_filter("s");
  // The inner filter follows key 12 with its length 06: three bytes for "n" (0A 01 6E) and three
  // for "s" (12 01 73).
  EXPECT_EQ(Wire(filter), "0A 01 70 12 06 0A 01 6E 12 01 73");
  EXPECT_TRUE(filter.IsInitialized());
  // Completeness is checked through nested messages, so one entry without its server_filter makes
  // the whole PoolFilter incomplete. Removing the entry below restores it, because an empty
  // repeated field satisfies the check.
  one->clear_server_filter();
  EXPECT_FALSE(filter.IsInitialized());
  filter.clear_filters();
  EXPECT_TRUE(filter.IsInitialized());
  EXPECT_EQ(Wire(filter), "0A 01 70");

  ::GenSecureAuthTokenReq token;
  EXPECT_TRUE(token.IsInitialized());
  EXPECT_EQ(Wire(token), "");
  ::AllocSshPortReq port_req;
  port_req.set_uuid("u");
  // The uuid alone does not complete the request; at least one other required field is still
  // unset.
  EXPECT_FALSE(port_req.IsInitialized());
  ::AllocSshPortRsp port_rsp;
  EXPECT_FALSE(port_rsp.IsInitialized());
  port_rsp.set_port(0);
  EXPECT_EQ(Wire(port_rsp), "08 00");
}

TEST(ControllerServiceMessages, FreeDiskRequestAndReply) {
  ::MetricsMgrFreeDiskReq req;
  EXPECT_FALSE(req.IsInitialized());
  EXPECT_EQ(Wire(req), "");
  req.set_size(1048576);
  // 1048576 is 2 to the power 20. The two low groups of 7 bits are zero and carry the continuation
  // bit (80 80); the third holds 1048576 / 16384 = 64, which is hex 40.
  EXPECT_EQ(Wire(req), "08 80 80 40");

  ::MetricsMgrFreeDiskRsp rsp;
  rsp.set_size_freed(524288);
  // A size without a status is not a complete reply. Setting the status to success, which is
  // number 0, completes it and puts 08 00 ahead of the size, although the size was set first.
  EXPECT_FALSE(rsp.IsInitialized());
  rsp.set_status(SYSERR_SUCCESS);
  EXPECT_EQ(Wire(rsp), "08 00 10 80 80 20");

  // 20000 is not a Syserr value: it stays behind the known field.
  std::unique_ptr<google::protobuf::Message> parsed = Parse("MetricsMgrFreeDiskRsp", "08 A0 9C 01 10 05");
  // The downcast relies on Parse creating the generated class for this name; a message built
  // dynamically from the descriptor could not be cast this way.
  const auto& typed = static_cast<const ::MetricsMgrFreeDiskRsp&>(*parsed);
  EXPECT_FALSE(typed.has_status());
  // Reading the unset field still gives success, so a reader has to ask has_status() before
  // trusting the value.
  EXPECT_EQ(typed.status(), SYSERR_SUCCESS);
  EXPECT_EQ(typed.size_freed(), 5u);
  EXPECT_FALSE(typed.IsInitialized());
  // A0 9C 01 decodes as 32 + 28 * 128 + 1 * 16384 = 20000. The rejected number came first in the
  // input, but unknown fields are written after the known ones, so it moves behind 10 05.
  EXPECT_EQ(Wire(typed), "10 05 08 A0 9C 01");
  ::MetricsMgrFreeDiskRsp strict;
  // The same bytes fail in ParseFromString, which also requires a complete message: the status
  // went to the unknown fields, so the required field counts as missing.
  EXPECT_FALSE(strict.ParseFromString(kuv::testing::schema::Unhex("08 A0 9C 01 10 05")));

  // The index is the position in the declaration, not the field number, so 0 is the first declared
  // field.
  const auto help = [](const google::protobuf::Descriptor* d, int i) {
    return d->field(i)->options().GetExtension(f_description);
  };
  EXPECT_EQ(help(::MetricsMgrFreeDiskReq::descriptor(), 0),
            "Amount of disk space to be freed from metrics tables. MetricsManager would first cleanup the "
            "tables that should have already been cleared. Additionally, it would pick up tables to free "
            "more space");
  EXPECT_EQ(help(::MetricsMgrFreeDiskRsp::descriptor(), 0), "status for the request");
  EXPECT_EQ(help(::MetricsMgrFreeDiskRsp::descriptor(), 1), "how much size was actually freed.");
}

TEST(ControllerServiceMessages, SnmpEnumsAndEntries) {
  // The range starts below zero and ends above the last value, so the check also shows that 0 and
  // 4 are not valid in either enum.
  EXPECT_THAT(ValidIn(::SnmpMethod_IsValid, -1, 10), ElementsAre(1, 2, 3));
  EXPECT_THAT(ValidIn(::SnmpStatus_IsValid, -1, 10), ElementsAre(1, 2, 3));
  EXPECT_EQ(kuv::testing::schema::EnumListing(::SnmpMethod_descriptor()),
            "SNMP_GET=1 SNMP_GETNEXT=2 SNMP_SET=3");
  EXPECT_EQ(kuv::testing::schema::EnumListing(::SnmpStatus_descriptor()), "SNMP_UP=1 SNMP_DOWN=2 SNMP_OTHER=3");

  ::SnmpReq req;
  // An unset enum field of proto2 reads the first declared value when no default is given. The
  // enum has no 0 to fall back on, so an unset method looks like a GET.
  EXPECT_EQ(req.method(), SNMP_GET);
  EXPECT_FALSE(req.IsInitialized());

  std::unique_ptr<google::protobuf::Message> parsed = Parse("SnmpReq", "08 04 10 01");
  // Method number 4 does not exist, so the value 4 is kept as an unknown varint under field 1 and
  // the request stays incomplete.
  EXPECT_FALSE(static_cast<const ::SnmpReq&>(*parsed).has_method());
  EXPECT_FALSE(parsed->IsInitialized());
  EXPECT_THAT(UnknownVarints(*parsed, 1), ElementsAre(4u));
  EXPECT_EQ(Wire(*parsed), "10 01 08 04");

  ::SnmpRsp rsp;
  rsp.set_rpc_status(0);
  // The status alone completes the reply; the entry for the controller is optional. Once that
  // entry is created below, its own required fields count as well.
  EXPECT_TRUE(rsp.IsInitialized());
  EXPECT_EQ(Wire(rsp), "08 00");
  ::ControllerMibEntry* entry = rsp.mutable_controller_mib_entry();
  entry->set_id(1);
  entry->set_uuid("u");
  entry->set_name("n");
  entry->mutable_mgmt_ip()->set_addr("10.0.0.1");
  entry->set_status(SNMP_DOWN);
  EXPECT_FALSE(rsp.IsInitialized());  // the address lacks its type
  entry->mutable_mgmt_ip()->set_type(V4);
  EXPECT_TRUE(rsp.IsInitialized());
  // Clearing the entry's status makes the reply incomplete again, although rpc_status and the
  // address are still set.
  entry->clear_status();
  EXPECT_FALSE(rsp.IsInitialized());

  // The third entry names its address `ip`, the other two `mgmt_ip`.
  EXPECT_EQ(::VirtualServiceMibEntry::descriptor()->FindFieldByNumber(4)->name(), "ip");
  EXPECT_EQ(::ServiceEngineMibEntry::descriptor()->FindFieldByNumber(4)->name(), "mgmt_ip");
}

// ---- GSLB worker-update messages -----------------------------------------------

TEST(GslbWorkerUpdateMessages, EncodingsAndCompleteness) {
  ::GslbStateInfo state;
  EXPECT_EQ(Wire(state), "");
  EXPECT_TRUE(state.IsInitialized());
  state.set_status(SYSERR_SUCCESS);
  EXPECT_EQ(Wire(state), "10 00");
  state.set_status(SYSERR_GSLB_PARTIAL_SUCCESS);
  // The varint 9C 75 decodes as 28 + 117 * 128 = 15004. This pins the number of the enum value on
  // the wire, which peers built separately depend on.
  EXPECT_EQ(Wire(state), "10 9C 75");

  // Field order on the wire, whatever the order of setting.
  ::GslbStateInfo ordered;
  // Calling mutable_hs() is enough to make the submessage present. Nothing is set in it, so it is
  // written as key 32 (field 6) with length 0.
  ordered.mutable_hs();
  ordered.set_status(SYSERR_SUCCESS);
  ordered.set_rrtoken("t");
  EXPECT_EQ(Wire(ordered), "0A 01 74 10 00 32 00");

  std::unique_ptr<google::protobuf::Message> parsed = Parse("GslbStateInfo", "10 9F 8D 06 0A 01 74");
  const auto& typed = static_cast<const ::GslbStateInfo&>(*parsed);
  EXPECT_FALSE(typed.has_status());
  EXPECT_EQ(typed.status(), SYSERR_SUCCESS);
  // 9F 8D 06 decodes as 31 + 13 * 128 + 6 * 16384 = 99999, which is outside Syserr. The number
  // survives as an unknown field and is written back after the token.
  EXPECT_THAT(UnknownVarints(typed, 2), ElementsAre(99999u));
  EXPECT_EQ(Wire(typed), "0A 01 74 10 9F 8D 06");

  ::GslbStateChange change;
  // Creating the response without filling it is enough to make the change incomplete, through two
  // levels of nesting. Clearing it removes the requirement together with the submessage.
  change.add_states()->mutable_rsp();
  EXPECT_FALSE(change.IsInitialized());
  change.mutable_states(0)->clear_rsp();
  EXPECT_TRUE(change.IsInitialized());

  ::GslbStateChange target;
  target.add_states()->set_rrtoken("t1");
  ::GslbStateChange source;
  source.add_states()->set_rrtoken("s1");
  source.add_states()->set_rrtoken("s2");
  // Merging appends repeated entries and does not pair them by position: one entry merged with two
  // gives three, with the target's own entry first.
  target.MergeFrom(source);
  ASSERT_EQ(target.states_size(), 3);
  EXPECT_EQ(target.states(0).rrtoken() + target.states(1).rrtoken() + target.states(2).rrtoken(), "t1s1s2");

  ::GslbWorkerUpdate update;
  update.set_uuid("any");
  EXPECT_TRUE(update.IsInitialized());
}

// ---- The GSLB local update service over gRPC ----------------------------------

grpc::Status CallByPath(grpc::ChannelInterface* channel, const char* path) {
  // A ClientContext serves a single call, so each call by path gets a new one.
  grpc::ClientContext ctx;
  // The path is given as text instead of coming from the generated stub, so the test pins the
  // exact name a peer has to send. NORMAL_RPC stands for one request and one response.
  const grpc::internal::RpcMethod method(path, grpc::internal::RpcMethod::NORMAL_RPC);
  ::GslbStateChange req;
  ::VoidResponse rsp;
  return grpc::internal::BlockingUnaryCall<::GslbStateChange, ::VoidResponse, google::protobuf::MessageLite,
                                           google::protobuf::MessageLite>(channel, method, &ctx, req, &rsp);
}

TEST(GslbLocalUpdateGrpc, SchemaHasNoGenericServiceButKeepsItsQueueName) {
  const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName("gslb_grpc.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_THAT(Imports(file), ElementsAre("options.proto", "common.proto", "gslb_msgs.proto"));
  // With the generic service flag unset, protoc generates no generic C++ service class for this
  // file. The descriptor still holds the service and its queue option, as checked below.
  EXPECT_TRUE(FileOptionNames(file).empty());
  EXPECT_EQ(file->message_type_count(), 0);
  ASSERT_EQ(file->service_count(), 1);
  const ServiceDescriptor* s = file->service(0);
  EXPECT_EQ(s->full_name(), "GslbWorkerUpdateLocalGrpcService");
  EXPECT_EQ(AllOptions(s->options()), "service_q_name=gslbworkerupdatelocalGrpc");
  EXPECT_THAT(MethodListing(s), ElementsAre("ReplUpdate(GslbStateChange) VoidResponse",
                                            "HsCleanup(GslbStateChange) VoidResponse",
                                            "HsResponse(GslbStateChange) VoidResponse"));
  // None of the methods streams in either direction, which is what allows the blocking unary calls
  // used in the tests below.
  for (int i = 0; i < s->method_count(); ++i) {
    EXPECT_FALSE(s->method(i)->client_streaming());
    EXPECT_FALSE(s->method(i)->server_streaming());
  }
}

// Overrides one of the three methods. The other two keep the generated base version, which answers
// UNIMPLEMENTED.
class HsResponseOnly : public ::GslbWorkerUpdateLocalGrpcService::Service {
 public:
  grpc::Status HsResponse(grpc::ServerContext*, const ::GslbStateChange* request, ::VoidResponse*) override {
    // Stored before the status is returned, so the test reads it after the call has come back.
    request_bytes = request->ByteSizeLong();
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "answered");
  }
  // Starts at a value that an empty request cannot produce. Reading 0 afterwards proves that the
  // handler ran and received an empty message.
  size_t request_bytes = 99;
};

TEST(GslbLocalUpdateGrpc, PathsAnswerUnimplementedUnlessOverridden) {
  // Declared before the server, so it is destroyed after it: the server holds a pointer to the
  // service and must not outlive it.
  HsResponseOnly service;
  LoopbackServer server(&service);
  ASSERT_TRUE(server.ok());
  std::shared_ptr<grpc::Channel> channel = server.Channel();

  for (const char* path : {"/GslbWorkerUpdateLocalGrpcService/ReplUpdate",
                           "/GslbWorkerUpdateLocalGrpcService/HsCleanup"}) {
    const grpc::Status status = CallByPath(channel.get(), path);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << path;
    // The generated answer carries no text, unlike the generic services, whose default names the
    // method in "Method Create() not implemented."
    EXPECT_EQ(status.error_message(), "") << path;
  }
  const grpc::Status answered = CallByPath(channel.get(), "/GslbWorkerUpdateLocalGrpcService/HsResponse");
  EXPECT_EQ(answered.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  // The handler's own code and text reach the client unchanged, which tells its answer apart from
  // a failure of the transport.
  EXPECT_EQ(answered.error_message(), "answered");
  EXPECT_EQ(service.request_bytes, 0u);

  // Through the generated stub, whatever its options.
  grpc::StubOptions options("ignored");
  // Goes through the same channel as the raw calls, so the UNIMPLEMENTED below shows that the stub
  // reaches the same method as the path written by hand.
  auto stub = ::GslbWorkerUpdateLocalGrpcService::NewStub(channel, options);
  grpc::ClientContext ctx;
  ::GslbStateChange req;
  ::VoidResponse rsp;
  EXPECT_EQ(stub->ReplUpdate(&ctx, req, &rsp).error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

}  // namespace
