// The SE-facing task-queue schemas: the SE agent's configuration task, its
// vNIC, heartbeat and control messages and its service; the SE log agent
// service; the SE manager's messages and service; and the bundle of agent
// requests for the data path.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "schema_test_support.h"
#include "se_agent_rpc.pb.h"
#include "se_dp_rpc.pb.h"
#include "se_log_agent_rpc.pb.h"
#include "se_mgr_rpc.pb.h"

namespace {

using namespace kuv::testing::schema;

// Every custom field option of a file as "Message.field: options".
std::map<std::string, std::string> FieldOptionsOf(const FileDescriptor* file) {
  std::map<std::string, std::string> out;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const google::protobuf::Descriptor* d = file->message_type(i);
    for (int j = 0; j < d->field_count(); ++j) {
      const std::string opts = AllOptions(d->field(j)->options());
      if (!opts.empty()) out[d->name() + "." + d->field(j)->name()] = opts;
    }
  }
  return out;
}

// ---- se_agent_rpc.proto ---------------------------------------------------------

TEST(SeAgentSchema, FileFrame) {
  const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName("se_agent_rpc.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_THAT(Imports(file),
              ElementsAre("common.proto", "se.proto", "rpc_common.proto", "metrics_stats.proto", "options.proto",
                          "vs.proto", "pool.proto", "health_monitor.proto", "network_profile.proto",
                          "application_profile.proto", "application_policy.proto", "match.proto", "ssl.proto",
                          "network_policy.proto", "debug_se.proto", "se_properties.proto",
                          "application_persistence_profile.proto", "analytics_profile.proto", "vrf.proto",
                          "auth.proto", "se_agent_runtime.proto", "cloud_objects.proto", "vs_ravizevizo.proto",
                          "server_autoscale.proto", "se_group.proto", "micro_service.proto", "hsm.proto",
                          "gslb.proto", "gslb_runtime.proto", "dns_policy.proto", "traffic_clone_profile.proto",
                          "waf.proto", "error_page.proto", "l4_policy.proto", "shard.proto"));
  EXPECT_THAT(MessageNames(file),
              ElementsAre("SeAgentTaskRequest", "SeAgentTaskResponse", "SeHeadlessOnlineReq", "SeAgentHbRequest",
                          "SeAgentHbResponse", "SeAgentVnicRequest", "SeAgentPing", "SeAgentVnicResponse",
                          "SeAgentGlobalRequest", "SeAgentGlobalResponse", "SeAgentVirtualServiceList",
                          "SeAgentRumMessage", "SeAgentConfigSyncRequest", "SetRolesRequest"));
  EXPECT_THAT(kuv::testing::schema::EnumNames(file), ElementsAre("SeAgentMethod", "SeAgentVnicMsgType"));
  EXPECT_THAT(FileOptionNames(file), ElementsAre("cc_generic_services", "py_generic_services"));

  // The only field options are the versions of five object lists; the only
  // declared defaults are four explicit falses.
  EXPECT_EQ(FieldOptionsOf(file), (std::map<std::string, std::string>{
                                      {"SeAgentTaskRequest.errorpagebody_object", "introduced_in=17.2.4"},
                                      {"SeAgentTaskRequest.errorpageprofile_object", "introduced_in=17.2.4"},
                                      {"SeAgentTaskRequest.gslb_object", "introduced_in=17.1.1"},
                                      {"SeAgentTaskRequest.gslbgeodbprofile_object", "introduced_in=17.1.1"},
                                      {"SeAgentTaskRequest.l4policyset_object", "introduced_in=17.2.7"},
                                      {"SeAgentTaskRequest.wafpolicy_object", "introduced_in=17.2.1"},
                                      {"SeAgentTaskRequest.wafprofile_object", "introduced_in=17.2.1"},
                                  }));
  EXPECT_EQ(DeclaredDefaults(file), (std::map<std::string, std::string>{
                                        {"SeAgentHbRequest.upgrade_in_progress", "false"},
                                        {"SeAgentPing.failover", "false"},
                                        {"SetRolesRequest.active_se_1", "false"},
                                        {"SetRolesRequest.active_se_2", "false"},
                                    }));
}

TEST(SeAgentSchema, TaskRequestDeclaresItsListsOutOfNumberOrder) {
  EXPECT_THAT(DeclaredNumbers(::SeAgentTaskRequest::descriptor()),
              ElementsAre(1, 2, 3, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1009, 1010, 1011, 1012, 1013, 1014,
                          1015, 1016, 1017, 1018, 1019, 1020, 1021, 1022, 1504, 1521, 1023, 1025, 1026, 1027, 1510,
                          1029, 1033, 1035, 1525, 1037, 1038, 1039, 1040, 1041, 1200, 1201, 1202, 1203, 1204, 2112,
                          2132, 1301));
  int required = 0;
  const google::protobuf::Descriptor* d = ::SeAgentTaskRequest::descriptor();
  for (int i = 0; i < d->field_count(); ++i) required += d->field(i)->is_required();
  EXPECT_EQ(required, 1);
  EXPECT_TRUE(d->FindFieldByName("method")->is_required());
}

TEST(SeAgentSchema, TaskRequestEncodings) {
  ::SeAgentTaskRequest req;
  EXPECT_EQ(req.method(), SEAGENT_METHOD_CREATE);
  EXPECT_FALSE(req.has_method());
  req.add_pool_object();
  EXPECT_FALSE(req.IsInitialized());
  req.Clear();

  req.set_method(SEAGENT_METHOD_CREATE);
  EXPECT_EQ(Wire(req), "08 01");
  req.set_obj_type(VIRTUALSERVICE);
  EXPECT_EQ(Wire(req), "08 01 10 E9 07");

  ::SeAgentTaskRequest tags;
  tags.add_setrolesrequest_object();
  EXPECT_EQ(Wire(tags), "A2 85 01 00");
  tags.Clear();
  tags.add_pool_object();
  EXPECT_EQ(Wire(tags), "D2 3E 00");

  // 25 is not an operation: it stays unknown, after the known fields.
  std::unique_ptr<google::protobuf::Message> parsed = Parse("SeAgentTaskRequest", "08 19 1A 01 75");
  EXPECT_FALSE(static_cast<const ::SeAgentTaskRequest&>(*parsed).has_method());
  EXPECT_THAT(UnknownVarints(*parsed, 1), ElementsAre(25u));
  EXPECT_EQ(Wire(*parsed), "1A 01 75 08 19");
  ::SeAgentTaskRequest strict;
  EXPECT_FALSE(strict.ParseFromString(Unhex("08 19")));

  ::SeAgentTaskResponse rsp;
  rsp.set_status(-1);
  EXPECT_EQ(Partial(rsp).size(), 11u);
  EXPECT_EQ(Wire(rsp), "08 FF FF FF FF FF FF FF FF FF 01");

  // Merging appends lists and lets a set method win.
  ::SeAgentTaskRequest x;
  x.add_pool_object()->set_uuid("a");
  ::SeAgentTaskRequest y;
  y.set_method(SEAGENT_METHOD_DELETE);
  y.add_pool_object()->set_uuid("b");
  x.MergeFrom(y);
  ASSERT_EQ(x.pool_object_size(), 2);
  EXPECT_EQ(x.pool_object(0).uuid() + x.pool_object(1).uuid(), "ab");
  EXPECT_EQ(x.method(), SEAGENT_METHOD_DELETE);
}

TEST(SeAgentSchema, Enums) {
  EXPECT_EQ(ValidIn(::SeAgentMethod_IsValid, -2, 40), (std::vector<int>{1,  2,  3,  4,  5,  6,  7,  8,
                                                                        9,  10, 11, 12, 13, 14, 15, 16,
                                                                        17, 18, 19, 20, 21, 22, 23, 24}));
  EXPECT_EQ(EnumListing(::SeAgentMethod_descriptor()),
            "SEAGENT_METHOD_CREATE=1 SEAGENT_METHOD_UPDATE=2 SEAGENT_METHOD_DELETE=3 SEAGENT_METHOD_READ=4 "
            "SEAGENT_METHOD_VNIC=5 SEAGENT_METHOD_SPL_PRE_UPDATE=6 SEAGENT_METHOD_SPL_POST_UPDATE=7 "
            "SEAGENT_METHOD_DEBUG=8 SEAGENT_METHOD_SE_PROPERTIES=9 SEAGENT_METHOD_ROUTEADD=10 "
            "SEAGENT_METHOD_ROUTEDEL=11 SEAGENT_METHOD_SERVER_UPDATE=12 SEAGENT_METHOD_SE_HEADLESS=13 "
            "SEAGENT_METHOD_SE_ONLINE=14 SEAGENT_METHOD_SERVER_STATE_UPDATE=15 SEAGENT_METHOD_VRFADD=16 "
            "SEAGENT_METHOD_VRFUPDATE=17 SEAGENT_METHOD_VRFDEL=18 SEAGENT_METHOD_CREATE_POST=19 "
            "SEAGENT_METHOD_UPDATE_POST=20 SEAGENT_METHOD_DELETE_POST=21 SEAGENT_METHOD_GS_STATUS=22 "
            "SEAGENT_METHOD_SETROLES=23 SEAGENT_METHOD_GEO_DB_OPS=24");
  EXPECT_EQ(EnumListing(::SeAgentVnicMsgType_descriptor()),
            "VNIC_ADD_MAC_PCI_SCAN=1 VNIC_ADD_MAC_OWNER_CREATE=2 VNIC_ADD_MAC_ATTACH=3 VNIC_ADD_MAC_START=4 "
            "VNIC_DEL_MAC_PRE=5 VNIC_DEL_MAC=6 VNIC_ADD_IP=7 VNIC_DEL_IP=8 VNIC_MTU_CHANGE=9 VNIC_QUIESCE=10 "
            "VNIC_UNQUIESCE=11 VNIC_UPDATE_VRF=12 VNIC_ADD_VLAN_IF=13 VNIC_DEL_VLAN_IF=14 VNIC_ADD_PC_IF=15 "
            "VNIC_DEL_PC_IF=16 VNIC_UPD_PC_IF=17 VNIC_DISABLE=18 VNIC_ENABLE=19 VNIC_UPDATE_MTU=20");
  EXPECT_FALSE(::SeAgentVnicMsgType_IsValid(0));
  EXPECT_FALSE(::SeAgentVnicMsgType_IsValid(21));
}

TEST(SeAgentSchema, VnicHeartbeatAndControlMessages) {
  ::SeAgentHbRequest hb;
  EXPECT_FALSE(hb.IsInitialized());
  hb.set_uuid("u");
  EXPECT_TRUE(hb.IsInitialized());
  EXPECT_EQ(Wire(hb), "0A 01 75");
  hb.set_upgrade_in_progress(false);
  EXPECT_EQ(Wire(hb), "0A 01 75 20 00");

  ::SeAgentPing ping;
  ping.set_se_uuid("s");
  ping.set_dummy(7);
  EXPECT_EQ(Wire(ping), "08 07 22 01 73");
  ping.set_failover(false);
  EXPECT_EQ(Wire(ping), "08 07 22 01 73 28 00");
  EXPECT_TRUE(::SeAgentPing().IsInitialized());

  std::unique_ptr<google::protobuf::Message> vnic = Parse("SeAgentVnicRequest", "10 15 30 01");
  const auto& typed = static_cast<const ::SeAgentVnicRequest&>(*vnic);
  EXPECT_FALSE(typed.has_msgtype());
  EXPECT_EQ(typed.msgtype(), VNIC_ADD_MAC_PCI_SCAN);
  EXPECT_EQ(Wire(typed), "30 01 10 15");

  ::SeAgentVnicRequest empty;
  EXPECT_TRUE(empty.IsInitialized());
  EXPECT_EQ(Wire(empty), "");
  empty.add_vnic();  // a vNIC without its MAC address
  EXPECT_FALSE(empty.IsInitialized());

  ::SeAgentVirtualServiceList list;
  list.add_uuid("a");
  EXPECT_FALSE(list.IsInitialized());
  list.set_rpc_status(0);
  EXPECT_EQ(Wire(list), "08 00 12 01 61");

  EXPECT_FALSE(::SeAgentRumMessage().IsInitialized());
  ::SetRolesRequest roles;
  roles.set_active_se_2(false);
  EXPECT_EQ(Wire(roles), "10 00");
  for (const char* reply : {"SeAgentTaskResponse", "SeAgentHbResponse", "SeAgentVnicResponse",
                            "SeAgentGlobalResponse"}) {
    EXPECT_FALSE(Parse(reply, "")->IsInitialized()) << reply;
    EXPECT_TRUE(Parse(reply, "08 00")->IsInitialized()) << reply;
  }
}

TEST(SeAgentSchema, ServiceMethodsQueuesAndTimeouts) {
  const ServiceDescriptor* s = ::SeAgentService::descriptor();
  EXPECT_EQ(DescriptorPool::generated_pool()->FindFileByName("se_agent_rpc.proto")->service(0), s);
  EXPECT_EQ(AllOptions(s->options()), "service_q_name=se_agent");
  const std::string task = "(SeAgentTaskRequest) SeAgentTaskResponse";
  const std::string vnic = "(SeAgentVnicRequest) SeAgentVnicResponse";
  const std::string rr = "(RPCRequest) RPCResponse";
  EXPECT_THAT(MethodListing(s),
              ElementsAre("Create" + task, "Update" + task, "Read" + rr + " [method_rpc_timeout=4]", "Clear" + rr,
                          "HeartBeat(SeAgentHbRequest) SeAgentHbResponse [method_q_name=se_agent_hb, "
                          "method_expirable=true]",
                          "VnicUpdate" + vnic, "VnicProbe" + vnic, "RouteUpdate" + vnic, "VrfUpdate" + vnic,
                          "VrfDelete" + vnic, "Debug" + task, "SetGlobalParams(SeAgentGlobalRequest) SeAgentGlobalResponse",
                          "SeReboot" + rr, "SeStop" + rr, "SeShutdown" + rr,
                          "SeVirtualServiceList(RPCRequest) SeAgentVirtualServiceList", "ServerUpdate" + task,
                          "Ping(SeAgentPing) SeAgentPing [method_q_name=se_agent_hb, method_rpc_timeout=30, "
                          "method_expirable=true]",
                          "ServerStateUpdate" + task, "GSStatus(SeAgentTaskRequest) VoidResponse",
                          "SetRoles" + task, "GeoDbCrud(SeAgentTaskRequest) VoidResponse",
                          "UpdateShard(Shard) VoidResponse"));
}

// ---- se_log_agent_rpc.proto -----------------------------------------------------

TEST(SeLogAgentSchema, FrameServiceAndMessages) {
  const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName("se_log_agent_rpc.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_THAT(Imports(file), ElementsAre("common.proto", "options.proto", "se_agent_rpc.proto", "shard.proto"));
  EXPECT_THAT(MessageNames(file), ElementsAre("SeLogAgentNotify", "SeLogAgentResponse"));
  EXPECT_THAT(FileOptionNames(file),
              ElementsAre("cc_generic_services", "java_generic_services", "py_generic_services"));
  ASSERT_EQ(file->service_count(), 1);
  EXPECT_EQ(AllOptions(file->service(0)->options()), "service_q_name=se_log_agent");
  const std::string task = "(SeAgentTaskRequest) SeAgentTaskResponse";
  EXPECT_THAT(MethodListing(file->service(0)),
              ElementsAre("Create" + task, "Delete" + task, "Update" + task, "ReceiveShard(Shard) VoidResponse",
                          "Notify(SeLogAgentNotify) SeLogAgentResponse", "Properties" + task));

  ::SeLogAgentNotify notify;
  EXPECT_EQ(Wire(notify), "");
  notify.set_debug_enabled(true);
  notify.set_se_name("se");
  notify.set_ready_to_connect(false);
  EXPECT_EQ(Wire(notify), "08 00 12 02 73 65 18 01");
  std::unique_ptr<google::protobuf::Message> rsp = Parse("SeLogAgentResponse", "");
  EXPECT_TRUE(rsp->IsInitialized());
  EXPECT_EQ(Wire(*rsp), "");
}

// ---- se_mgr_rpc.proto -----------------------------------------------------------

TEST(SeMgrSchema, FileFrameDefaultsAndOptions) {
  const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName("se_mgr_rpc.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_THAT(Imports(file), ElementsAre("common.proto", "options.proto", "se.proto", "se_properties.proto",
                                         "se_runtime.proto", "rpc_common.proto", "se_agent_runtime.proto",
                                         "vrf.proto", "se_group.proto", "cloud_objects.proto", "micro_service.proto",
                                         "hsm.proto", "debug_se.proto", "system.proto", "shard.proto"));
  EXPECT_THAT(MessageNames(file),
              ElementsAre("SeReq", "SeMgmtReq", "SeMgmtRsp", "SePowerMgmtReq", "SePowerMgmtRsp",
                          "SeClusterPowerMgmtReq", "VnicNetworkReq", "VnicNetworkRsp", "VnicReq", "VnicRsp",
                          "RouteReq", "ServiceEngineUpdateRsp", "SeHealthCheckStatus", "ConsumersUpdReq", "ResyncIp",
                          "ResyncStaticIpsReq", "SetNetworksReq", "UpdateVrfsReq", "SeMigrateReq", "SetTagsReq",
                          "SeGatewayMonitorReq", "SeMemoryMonitorReq", "SeHbMonitorJob", "SeLeaseTimerJob",
                          "SeHealthCheckJob"));
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_THAT(FileOptionNames(file), ElementsAre("cc_generic_services", "py_generic_services"));

  EXPECT_EQ(DeclaredDefaults(file), (std::map<std::string, std::string>{
                                        {"SeHbMonitorJob.hb_polling_delay", "5"},
                                        {"SeHbMonitorJob.hb_timeout", "5"},
                                        {"SeHbMonitorJob.num_hb_misses", "7"},
                                        {"SeHealthCheckJob.aggressive_hc", "false"},
                                        {"SeHealthCheckJob.hc_timeout", "2000"},
                                        {"SeHealthCheckJob.num_hc_misses", "4"},
                                        {"SeHealthCheckJob.reason_code", "SE_DEREG_DP_HB_FAIL"},
                                        {"SeHealthCheckStatus.reason_code", "SE_DEREG_DP_HB_FAIL"},
                                        {"SeLeaseTimerJob.lease_timer_delay", "90"},
                                        {"SeLeaseTimerJob.reason_code", "SE_DEREG_HB_FAILURE"},
                                        {"SeGatewayMonitorReq.gateway_up", "true"},
                                        {"SeMemoryMonitorReq.sufficient_memory", "true"},
                                        {"SeMigrateReq.migrate_state", "SE_MIGRATE_STATE_IDLE"},
                                        {"SeMgmtReq.container_mode", "false"},
                                        {"SeMgmtReq.container_type", "CONTAINER_TYPE_HOST"},
                                        {"SeMgmtReq.gateway_up", "true"},
                                        {"SeMgmtReq.health_checks", "false"},
                                        {"SeMgmtReq.inband_mgmt", "false"},
                                        {"SeMgmtReq.sufficient_memory", "true"},
                                        {"SeMgmtReq.vinfra_disc", "false"},
                                        {"SeMgmtRsp.upgrade_in_progress", "false"},
                                        {"VnicReq.replay", "false"},
                                    }));

  const kuv::testing::schema::OptionFormat with_help{.quote_strings = true, .with_help = true};
  std::map<std::string, std::vector<std::string>> options;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const google::protobuf::Descriptor* d = file->message_type(i);
    EXPECT_EQ(d->options().ByteSizeLong(), 0u) << d->name();
    for (int j = 0; j < d->field_count(); ++j) {
      std::vector<std::string> o = kuv::testing::schema::CustomOptions(d->field(j)->options(), with_help);
      if (!o.empty()) options[d->name() + "." + d->field(j)->name()] = o;
    }
  }
  EXPECT_EQ(options,
            (std::map<std::string, std::vector<std::string>>{
                {"SeGatewayMonitorReq.gateway_up",
                 {"f_description=\"Indicates if SE is able to connect to gateway\""}},
                {"SeMemoryMonitorReq.sufficient_memory",
                 {"f_description=\"Indicates if SE has sufficient config memory available to apply configuration. "
                  "Default is true. Set to false if SE runs out of memory\"",
                  "introduced_in=\"18.1.1\""}},
                {"SeMemoryMonitorReq.uuid", {"introduced_in=\"18.1.1\""}},
                {"SeMigrateReq.reason",
                 {"f_description=\"reason[i]: migrate failure reason for VS i with corresponding failure reason\""}},
            }));
}

TEST(SeMgrSchema, MessagesReadTheirDefaultsAndNeedTheirRequiredFields) {
  ::SeMgmtReq req;
  EXPECT_TRUE(req.gateway_up());
  EXPECT_TRUE(req.sufficient_memory());
  EXPECT_EQ(req.container_type(), CONTAINER_TYPE_HOST);
  EXPECT_EQ(req.dereg_reason_code(), SE_DEREG_HB_FAILURE);
  EXPECT_EQ(req.hypervisor(), DEFAULT);
  EXPECT_FALSE(req.IsInitialized());
  req.set_uuid("u");
  EXPECT_EQ(Wire(req), "0A 01 75");
  req.mutable_mgmt_vnic();
  EXPECT_FALSE(req.IsInitialized());

  ::SeMgmtRsp rsp;
  rsp.add_shards();
  EXPECT_FALSE(rsp.IsInitialized());
  rsp.set_status(0);
  EXPECT_TRUE(rsp.IsInitialized());
  rsp.add_all_tenant();
  EXPECT_FALSE(rsp.IsInitialized());
  EXPECT_EQ(::SeMgmtRsp::descriptor()->FindFieldByNumber(10), nullptr);

  std::unique_ptr<google::protobuf::Message> job = Parse("SeHbMonitorJob", "0A 01 73");
  const auto& hb = static_cast<const ::SeHbMonitorJob&>(*job);
  EXPECT_EQ(hb.num_hb_misses(), 7);
  EXPECT_EQ(hb.hb_timeout(), 5);
  EXPECT_EQ(hb.hb_polling_delay(), 5);
  EXPECT_EQ(Wire(hb), "0A 01 73");

  ::SeHealthCheckJob hc;
  hc.set_hc_timeout(1);
  hc.Clear();
  EXPECT_EQ(hc.hc_timeout(), 2000);
  EXPECT_EQ(hc.num_hc_misses(), 4);
  EXPECT_EQ(hc.reason_code(), SE_DEREG_DP_HB_FAIL);
  EXPECT_EQ(::SeLeaseTimerJob().lease_timer_delay(), 90);

  ::SeMigrateReq migrate;
  migrate.set_uuid("u");
  EXPECT_EQ(migrate.migrate_state(), SE_MIGRATE_STATE_IDLE);
  EXPECT_FALSE(migrate.IsInitialized());
  ::SeMigrateReq bad;
  EXPECT_FALSE(bad.ParseFromString(Unhex("0A 01 75 10 09")));

  ::SeHealthCheckStatus status;
  status.set_uuid("u");
  EXPECT_FALSE(status.IsInitialized());
  status.set_status(false);
  EXPECT_TRUE(status.IsInitialized());
  EXPECT_EQ(Wire(status), "0A 01 75 10 00");

  ::VnicReq vnic;
  vnic.set_uuid("u");
  EXPECT_EQ(Wire(vnic), "0A 01 75");
  vnic.set_replay(false);
  EXPECT_EQ(Wire(vnic), "0A 01 75 18 00");

  ::SeGatewayMonitorReq gw;
  gw.set_uuid("u");
  EXPECT_TRUE(gw.gateway_up());
  EXPECT_EQ(Wire(gw), "0A 01 75");

  EXPECT_TRUE(::ResyncStaticIpsReq().IsInitialized());
  EXPECT_EQ(Wire(::ResyncStaticIpsReq()), "");
}

TEST(SeMgrSchema, ActiveTagsAreWrittenUnpackedAndReadEitherWay) {
  std::unique_ptr<google::protobuf::Message> packed = Parse("SetTagsReq", "0A 01 75 12 03 01 02 05");
  const auto& tags = static_cast<const ::SetTagsReq&>(*packed);
  ASSERT_EQ(tags.active_tags_size(), 2);
  EXPECT_EQ(tags.active_tags(0), ACTIVE_STANDBY_SE_1);
  EXPECT_EQ(tags.active_tags(1), ACTIVE_STANDBY_SE_2);
  EXPECT_THAT(UnknownVarints(tags, 2), ElementsAre(5u));

  ::SetTagsReq fresh;
  fresh.set_uuid("u");
  fresh.add_active_tags(ACTIVE_STANDBY_SE_1);
  fresh.add_active_tags(ACTIVE_STANDBY_SE_2);
  EXPECT_EQ(Wire(fresh), "0A 01 75 10 01 10 02");
}

TEST(SeMgrSchema, ServiceMethods) {
  const ServiceDescriptor* s = ::SeMgrService::descriptor();
  EXPECT_EQ(AllOptions(s->options()), "service_q_name=se_mgr");
  const std::string mgmt = "(SeMgmtReq) SeMgmtRsp";
  const std::string rr = "(RPCRequest) RPCResponse";
  EXPECT_THAT(MethodListing(s),
              ElementsAre("SePluggedIn" + mgmt, "SeUnplugged" + mgmt, "SeRegister" + mgmt, "SeDeregister" + mgmt,
                          "SePartition" + mgmt, "SeReady" + rr, "PowerOn(SePowerMgmtReq) SePowerMgmtRsp",
                          "PowerOff(SePowerMgmtReq) SePowerMgmtRsp", "Reboot" + rr,
                          "RebootCluster(SeClusterPowerMgmtReq) SePowerMgmtRsp", "AddVnic(VnicReq) VnicRsp",
                          "DelVnic(VnicReq) VnicRsp", "MarkVnicDel(VnicReq) VnicRsp",
                          "UpdVnicNetwork(VnicNetworkReq) VnicNetworkRsp", "UpdRoutes(RouteReq) RPCResponse",
                          "Create" + rr, "Read" + rr, "Update" + rr, "Delete" + rr,
                          "RelRsrcUpdate(RelRsrcUpdRequest) VoidResponse",
                          "RelRsrcDelete(RelRsrcUpdRequest) VoidResponse", "SeCreated(RPCRequest) VoidResponse",
                          "DataplaneHbFail" + mgmt, "SeHealthCheckNotif(SeHealthCheckStatus) VoidResponse",
                          "UpdateConsumers(ConsumersUpdReq) VoidResponse",
                          "ResyncStaticIps(ResyncStaticIpsReq) VoidResponse", "ToggleDhcpMode(RPCRequest) VoidResponse",
                          "SetNetworks(SetNetworksReq) RPCResponse", "UpdateVrfs(UpdateVrfsReq) VoidResponse",
                          "ForceDelete" + rr, "UpdateMigrateStatus(SeMigrateReq) VoidResponse",
                          "SeGatewayMonitorStatus(SeGatewayMonitorReq) VoidResponse",
                          "SetTags(SetTagsReq) VoidResponse", "ToggleIp6AutocfgMode(RPCRequest) VoidResponse",
                          "DeleteInProgress(SeMgmtReq) VoidResponse",
                          "SeMemoryMonitorStatus(SeMemoryMonitorReq) VoidResponse", "GetSeStartupConfig" + mgmt,
                          "ColdRestart(SeReq) VoidResponse"));
}

// ---- se_dp_rpc.proto ------------------------------------------------------------

TEST(SeDataPathSchema, BundleKeepsEachListInArrivalOrder) {
  const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName("se_dp_rpc.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_THAT(Imports(file), ElementsAre("se_agent_rpc.proto"));
  EXPECT_TRUE(FileOptionNames(file).empty());
  EXPECT_THAT(MessageNames(file), ElementsAre("SeAgentDpMsg"));
  EXPECT_EQ(file->service_count(), 0);

  ::SeAgentDpMsg msg;
  EXPECT_TRUE(msg.IsInitialized());
  EXPECT_EQ(Wire(msg), "");

  // rpc (method 2), vnic (empty), rpc (method 3): the vnic comes out first.
  std::unique_ptr<google::protobuf::Message> parsed = Parse("SeAgentDpMsg", "12 02 08 02 0A 00 12 02 08 03");
  const auto& dp = static_cast<const ::SeAgentDpMsg&>(*parsed);
  ASSERT_EQ(dp.rpc_size(), 2);
  EXPECT_EQ(dp.rpc(0).method(), SEAGENT_METHOD_UPDATE);
  EXPECT_EQ(dp.rpc(1).method(), SEAGENT_METHOD_DELETE);
  EXPECT_EQ(dp.vnic_size(), 1);
  EXPECT_EQ(Wire(dp), "0A 00 12 02 08 02 12 02 08 03");

  // One task without its operation makes the whole bundle incomplete.
  std::unique_ptr<google::protobuf::Message> partial = Parse("SeAgentDpMsg", "12 02 08 02 12 00");
  EXPECT_EQ(partial->InitializationErrorString(), "rpc[1].method");
  ::SeAgentDpMsg strict;
  EXPECT_FALSE(strict.ParseFromString(Unhex("12 02 08 02 12 00")));
}

}  // namespace
