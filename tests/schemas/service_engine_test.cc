// The service engine schemas (se, se_group, se_group_runtime, se_runtime):
// file frames and declaration order, declared defaults, required-field rules,
// worked encodings, unknown enum numbers and packed input, merging, enum
// numbers and texts, and the option values that the configuration layer
// reads from the descriptors.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "options.pb.h"
#include "schema_test_support.h"
#include "se.pb.h"
#include "se_group.pb.h"
#include "se_group_runtime.pb.h"
#include "se_runtime.pb.h"

namespace {

using namespace kuv::testing::schema;

namespace schema = kuv::testing::schema;

// Option texts in this file show strings in quotes.
std::vector<std::string> CustomOptions(const Message& opts) {
  // The qualified name is needed because this one-argument function hides the helper of the same
  // name brought in by the using directive. An unqualified call with two arguments would look only
  // at this overload and fail to compile.
  return schema::CustomOptions(opts, {.quote_strings = true});
}

// Walks the values by index, which is declaration order and not number order, so a comparison with
// the result also fails when two values trade places. Two names that share a number would give two
// entries.
std::vector<std::pair<std::string, int>> EnumValues(const EnumDescriptor* e) {
  std::vector<std::pair<std::string, int>> out;
  for (int i = 0; i < e->value_count(); ++i)
    out.emplace_back(e->value(i)->name(), e->value(i)->number());
  return out;
}

// GetExtension yields the extension's default when the option isn't set, so this can't tell a
// missing help text from an empty one. The test that cares about presence asks HasExtension
// instead.
std::string Help(const FieldDescriptor* f) { return f->options().GetExtension(f_description); }

// --------------------------------------------------------------------------
// File frames

struct FileFrame {
  // Name as the descriptor pool knows it, which is the path given to protoc and not a path on
  // disk.
  const char* file;
  // In the order of the import statements, as the comparison is by position.
  std::vector<std::string> imports;
  // Expected for the C++ and the Python generic services option alike, so a file that sets just
  // one of the two fails.
  bool cc_generic_services;
  // Top-level messages only, in declaration order. A nested message would not show up here.
  std::vector<std::string> messages;
  std::vector<std::string> enums;
};

// Pins the outer shape of the four schema files. Adding, removing or moving an import, a top-level
// message or a top-level enum in them must be matched by a change in this table.
TEST(ServiceEngineFiles, ImportsAndDeclarationOrder) {
  const std::vector<FileFrame> frames = {
      {"se.proto",
       {"common.proto", "options.proto", "vi_mgr_runtime.proto", "pool.proto"},
       false,
       {"vNICNetwork", "VlanInterface", "MemberInterface", "vNIC", "PortGroup", "SeResources",
        "DefaultGateway", "ConVip", "ConServer", "ConInfo", "ServiceEngine",
        "ServiceEngineInternal", "ServiceEngineDbExtension", "SeSwitchoverParams"},
       {"ServiceEngineEnableState", "ServiceEngineMigrateState"}},
      {"se_group.proto",
       {"common.proto", "options.proto", "vi_mgr_common.proto", "dos.proto",
        "analytics_policy.proto", "vip_autoscale.proto"},
       false,
       {"SeVnicOpProto", "Host", "VcenterClusters", "VcenterHosts", "ServiceEngineAutoScalePolicy",
        "IptableRule", "IptableRuleSet", "VssPlacement", "ServiceEngineGroup"},
       {"SeVnicOpType", "VnicOpInfra", "HaMode", "PlacementAlgorithm", "PlacementMode",
        "IptableRuleAction", "IptableRuleProtocol", "SecurityGroupIngressAccess",
        "AutoRebalanceCriterion"}},
      {"se_group_runtime.proto",
       {"options.proto"},
       true,
       {"SeCreateStats", "SeVnicStats", "ServiceEngineGroupRuntime"},
       {}},
      {"se_runtime.proto",
       {"common.proto", "options.proto", "se.proto", "vi_mgr_runtime.proto"},
       false,
       {"SeHbStatus", "VnicRuntime", "ServiceEngineCounters", "ServiceEngineRuntime",
        "ServiceEngineRuntimeSummary", "ServiceEngineRuntimeDetail", "ServiceEngineCookie",
        "VsMetrics", "PoolMetricsFilter", "SeMetricsFilter", "VsMetricsFilter",
        "ServiceEngineStateDBCacheSummary"},
       {"SeDeregReasonCode", "SePowerState", "VnicState"}},
  };
  for (const FileFrame& frame : frames) {
    SCOPED_TRACE(frame.file);
    // The generated pool knows the files whose generated code is linked into this binary, so the
    // lookup needs no .proto file at run time. A null result would be dereferenced just below,
    // hence ASSERT, which leaves the whole test and skips the remaining frames.
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(frame.file);
    ASSERT_NE(file, nullptr);
    std::vector<std::string> imports, messages, enums;
    // dependency() lists direct imports only. A file reached through another import, such as
    // pool.proto through se.proto, does not appear for se_runtime.proto.
    for (int i = 0; i < file->dependency_count(); ++i)
      imports.push_back(file->dependency(i)->name());
    for (int i = 0; i < file->message_type_count(); ++i)
      messages.push_back(file->message_type(i)->name());
    for (int i = 0; i < file->enum_type_count(); ++i) enums.push_back(file->enum_type(i)->name());
    EXPECT_EQ(imports, frame.imports);
    EXPECT_EQ(messages, frame.messages);
    EXPECT_EQ(enums, frame.enums);
    EXPECT_EQ(file->options().cc_generic_services(), frame.cc_generic_services);
    EXPECT_EQ(file->options().py_generic_services(), frame.cc_generic_services);
    // This holds for se_group_runtime.proto too: it turns the generic services options on but
    // declares no service.
    EXPECT_EQ(file->service_count(), 0);
    // With no package, the generated classes and enum values sit in the global C++ namespace. That
    // is why the tests can write names such as ACCEPT or DROP bare, and why a new top-level name
    // in these files can clash with one from another header.
    EXPECT_EQ(file->package(), "");
  }
  // The message exists but has no fields, so whatever is parsed into it ends up as unknown data.
  // The wire test below shows this with the input 08 01 12 01 61, which comes back unchanged.
  EXPECT_EQ(VsMetrics::descriptor()->field_count(), 0);
}

// Where declaration order differs from number order, the descriptor keeps the
// declaration order.
TEST(ServiceEngineFiles, FieldDeclarationOrder) {
  // 100 and 101 stand between 2 and 3 here. Tools that walk the descriptor by index see this
  // order, while the serialized bytes follow the numbers, as the worked encodings show for uuid,
  // tenant_uuid and cloud_uuid.
  EXPECT_THAT(DeclaredNumbers(ServiceEngine::descriptor()),
              ElementsAre(1, 2, 100, 101, 3, 4, 5, 6, 7, 9, 13, 14, 15, 16, 17, 18, 19));
  // Only 100 is out of line in this message, because its cloud_uuid has number 14 and not 101 as
  // in ServiceEngine.
  EXPECT_THAT(DeclaredNumbers(ServiceEngineInternal::descriptor()),
              ElementsAre(1, 2, 100, 3, 4, 5, 6, 7, 8, 9, 13, 14, 15, 16, 17, 18, 19));
  EXPECT_THAT(DeclaredNumbers(ServiceEngineAutoScalePolicy::descriptor()),
              ElementsAre(1, 2, 6, 7, 10, 15, 16, 20, 21, 24, 25, 40, 41, 38, 99, 100));

  // The group: description and tenant_uuid right after name, cloud_uuid after
  // auto_rebalance_criteria, the ephemeral port range between
  // bgp_state_update_interval and max_memory_per_mempool.
  const std::vector<int> group = DeclaredNumbers(ServiceEngineGroup::descriptor());
  // The size is asserted before the slices below, which take iterators five from the front and
  // four from the back and would run outside a shorter vector. The count itself changes with each
  // field added to or removed from the group.
  ASSERT_EQ(group.size(), 143u);
  EXPECT_THAT(std::vector<int>(group.begin(), group.begin() + 5), ElementsAre(1, 2, 99, 100, 5));
  // Looks up number 80, auto_rebalance_criteria, by value, so that the check on its two followers
  // doesn't depend on how many fields come before it.
  auto at = std::find(group.begin(), group.end(), 80);
  ASSERT_NE(at, group.end());
  EXPECT_THAT(std::vector<int>(at, at + 3), ElementsAre(80, 101, 102));
  EXPECT_THAT(std::vector<int>(group.end() - 4, group.end()), ElementsAre(180, 166, 167, 181));
  // Apart from those, declaration follows number order.
  std::vector<int> rest;
  // Takes out the five numbers placed by hand above, which leaves 138. If a new field is declared
  // out of number order, it has to join this exception list or the sort check fails.
  for (int n : group) {
    if (n != 99 && n != 100 && n != 101 && n != 166 && n != 167) rest.push_back(n);
  }
  // is_sorted would accept equal neighbours, but field numbers are unique within a message, so
  // passing means strictly rising.
  EXPECT_TRUE(std::is_sorted(rest.begin(), rest.end()));
}

// --------------------------------------------------------------------------
// Defaults

TEST(ServiceEngineDefaults, DeclaredDefaults) {
  // One row per message type, with its declared defaults in declaration order. An empty text means
  // that no field declares a default. A field without one is left out, such as hypervisor in
  // ServiceEngine, whereas flavor="" shows a default that is declared and happens to be empty.
  // Changing a default alters what readers see for data already stored without that field, which
  // is why the whole list is spelled out.
  const std::pair<const char*, const char*> cases[] = {
      {"ServiceEngine",
       "name=\"VM name unknown\", cloud_uuid=\"Default-Cloud\", controller_created=false, "
       "container_mode=false, flavor=\"\", enable_state=SE_STATE_ENABLED, "
       "container_type=CONTAINER_TYPE_HOST"},
      {"SeResources", ""},
      {"SeSwitchoverParams", "force=false"},
      {"vNIC",
       "is_mgmt=false, dhcp_enabled=true, is_kuv_internal_network=false, enabled=true, vlan_id=0, "
       "linux_name=\"\", del_pending=false, mtu=1500, can_se_dp_takeover=true, vrf_id=0, "
       "is_portchannel=false, is_hsm=false, is_asm=false, ip6_autocfg_enabled=true, "
       "aggregator_chgd=false"},
      {"vNICNetwork", "ctlr_alloc=false, mode=DHCP"},
      {"VlanInterface",
       "vlan_id=0, dhcp_enabled=true, vrf_uuid=\"\", is_mgmt=false, ip6_autocfg_enabled=true"},
      {"MemberInterface", "active=false"},
      {"PortGroup", ""},
      {"ServiceEngineInternal", "version=\"0.0.0\", sufficient_memory=true"},
      {"ServiceEngineDbExtension",
       "vinfra_discovered=false, se_connected=false, migrate_state=SE_MIGRATE_STATE_IDLE, "
       "version=\"0.0.0\", inband_mgmt=false"},
      {"DefaultGateway", ""},
      {"ConInfo", ""},
      {"ConVip", ""},
      {"ConServer", ""},
      {"ServiceEngineGroup",
       "max_vs_per_se=10, min_scaleout_per_vs=1, max_scaleout_per_vs=4, max_se=10, vcpus_per_se=1, "
       "memory_per_se=2048, disk_per_se=10, max_cpu_usage=80, min_cpu_usage=30, "
       "se_deprovision_delay=120, auto_rebalance=false, se_name_prefix=\"Kuv\", "
       "vs_host_redundancy=true, vcenter_folder=\"KuvSeFolder\", vcenter_datastores_include=false, "
       "vcenter_datastore_mode=VCENTER_DATASTORE_ANY, cpu_reserve=false, mem_reserve=true, "
       "ha_mode=HA_MODE_SHARED, algo=PLACEMENT_ALGO_PACKED, buffer_se=1, active_standby=false, "
       "placement_mode=PLACEMENT_MODE_AUTO, auto_rebalance_interval=300, "
       "aggressive_failure_detection=false, vs_scaleout_timeout=30, vs_scalein_timeout=30, "
       "connection_memory_percentage=50, extra_config_multiplier=0, "
       "vs_scalein_timeout_for_upgrade=30, log_disksz=10000, os_reserved_memory=0, "
       "hm_on_standby=true, per_app=false, enable_vmac=false, "
       "distribute_load_active_standby=false, "
       "auto_redistribute_active_standby_load=false, dedicated_dispatcher_core=false, "
       "cpu_socket_affinity=false, num_flow_cores_sum_changes_to_ignore=8, "
       "least_load_core_selection=true, extra_shared_config_memory=0, se_tunnel_mode=0, "
       "se_vs_hb_max_vs_in_pkt=256, se_vs_hb_max_pkts_in_batch=64, cloud_uuid=\"Default-Cloud\", "
       "enable_routing=false, advertise_backend_networks=false, enable_vip_on_all_interfaces=true, "
       "se_thread_multiplier=1, async_ssl=false, async_ssl_threads=1, se_udp_encap_ipc=0, "
       "se_ipc_udp_port=1500, se_remote_punt_udp_port=1501, se_tunnel_udp_port=1550, "
       "archive_shm_limit=8, significant_log_throttle=100, udf_log_throttle=100, "
       "non_significant_log_throttle=100, ingress_access_mgmt=SG_INGRESS_ACCESS_ALL, "
       "ingress_access_data=SG_INGRESS_ACCESS_ALL, se_sb_dedicated_core=false, se_probe_port=7, "
       "se_sb_threads=1, ignore_rtt_threshold=5000, waf_mempool=true, waf_mempool_size=64, "
       "host_gateway_monitor=false, flow_table_new_syn_max_entries=0, disable_csum_offloads=false, "
       "disable_gro=true, disable_tso=true, enable_hsm_priming=false, distribute_queues=false, "
       "vss_placement_enabled=false, enable_multi_lb=false, n_log_streaming_threads=1, "
       "free_list_size=1024, max_rules_per_lb=150, max_public_ips_per_lb=30, "
       "waf_learning_memory=0, waf_learning_interval=10, self_se_election=false, "
       "minimum_connection_memory=20, shm_minimum_config_memory=4, heap_minimum_config_memory=8, "
       "disable_se_memory_check=false, memory_for_config_update=15, num_dispatcher_cores=0, "
       "ssl_preprocess_sni_hostname=true, se_dpdk_pmd=0, se_use_dpdk=0, min_se=1, "
       "se_pcap_reinit_frequency=0, se_pcap_reinit_threshold=0, disable_kuv_securitygroups=false, "
       "se_flow_probe_retries=2, se_flow_probe_timer=100, vs_switchover_timeout=300, "
       "config_debugs_on_all_cores=false, vs_se_scaleout_ready_timeout=25, "
       "vs_se_scaleout_additional_wait_time=0, bgp_state_update_interval=10, "
       "max_memory_per_mempool=64"},
      {"Host", ""},
      {"VcenterClusters", "include=false"},
      {"VcenterHosts", "include=false"},
      {"VssPlacement", "num_subcores=4, core_nonaffinity=2"},
      {"ServiceEngineAutoScalePolicy",
       "min_scaleout_per_vs=1, max_scaleout_per_vs=4, intelligent_autoscale=false, "
       "max_cpu_usage=80, "
       "min_cpu_usage=30, scaleout_cooldown=300, scalein_cooldown=300, buffer_se=1"},
      {"IptableRuleSet", ""},
      {"IptableRule", ""},
      {"SeVnicOpProto", ""},
      {"SeCreateStats",
       "num_se_create=0, num_se_create_success=0, num_se_create_fail=0, num_se_create_timeout=0"},
      {"SeVnicStats",
       "num_vnic_op=0, num_vnic_op_success=0, num_vnic_op_fail=0, num_vnic_op_timeout=0"},
      {"ServiceEngineGroupRuntime", "query_host_in_progress=false"},
      {"SeHbStatus", ""},
      {"VnicRuntime",
       "mtu=1500, is_mgmt=false, is_kuv_internal_network=false, state=VNIC_STATE_UNKNOWN, "
       "present_in_vinfra=false, present_in_se=false, is_portchannel=false, is_hsm=false"},
      {"ServiceEngineCounters",
       "reg_fail_cnt=0, se_up_cnt=0, se_down_cnt=0, reg_cnt=0, hb_sent_cnt=0, hb_recv_cnt=0, "
       "hb_miss_cnt=0, last_hb_miss=\"\", dp_hb_miss_cnt=0, last_dp_hb_miss=\"\", last_up=\"\", "
       "last_down=\"\", last_partitioned=\"\""},
      {"ServiceEngineRuntime",
       "state_name=\"SeMgrFsmMap::Inactive\", power_state=SE_POWER_ON, vinfra_discovered=false, "
       "se_connected=false, creation_in_progress=false, vcenter_rm_cookie=\"\", "
       "migrate_state=SE_MIGRATE_STATE_IDLE, gateway_up=true, version=\"0.0.0\", "
       "prev_se_connected=true, inband_mgmt=false, at_curr_ver=true, delete_in_progress=false, "
       "sufficient_memory=true, warm_starting=false"},
      {"ServiceEngineRuntimeSummary",
       "version=\"0.0.0\", migrate_state=SE_MIGRATE_STATE_IDLE, sufficient_memory=true"},
      {"ServiceEngineRuntimeDetail",
       "version=\"0.0.0\", migrate_state=SE_MIGRATE_STATE_IDLE, sufficient_memory=true"},
      {"ServiceEngineCookie", ""},
      {"VsMetrics", ""},
      {"PoolMetricsFilter", ""},
      {"SeMetricsFilter", ""},
      {"VsMetricsFilter", ""},
      {"ServiceEngineStateDBCacheSummary", ""},
  };
  for (const auto& [type, defaults] : cases) {
    // EXPECT lets the loop go on, so one run reports each type that differs, and the streamed type
    // name tells which row it was.
    EXPECT_EQ(DeclaredDefaults(Type(type)), defaults) << type;
  }
}

// Checks the generated accessors, where the test above checks the descriptors. The pattern for
// most messages here is the same: read the unset fields, confirm that nothing would be written,
// then change some fields, clear, and read the defaults again.
TEST(ServiceEngineDefaults, UnsetFieldsReadDefaultsAndWriteNothing) {
  ServiceEngine se;
  EXPECT_EQ(se.name(), "VM name unknown");
  EXPECT_EQ(se.cloud_uuid(), "Default-Cloud");
  EXPECT_EQ(se.enable_state(), SE_STATE_ENABLED);
  EXPECT_EQ(se.container_type(), CONTAINER_TYPE_HOST);  // not the first value
  // hypervisor declares no default, so an unset field reads the first value declared in its enum.
  // container_type above has the declared default CONTAINER_TYPE_HOST, which takes the place of
  // that rule.
  EXPECT_EQ(se.hypervisor(), DEFAULT);
  EXPECT_EQ(se.tenant_uuid(), "");
  EXPECT_FALSE(se.controller_created() || se.container_mode());
  // Reading a default doesn't set the field, and unset fields take no bytes. A receiver therefore
  // applies the defaults of its own schema, not those of the sender.
  EXPECT_EQ(se.ByteSizeLong(), 0u);
  // uuid is required and missing. A default on other fields does not help, since a required field
  // must be set explicitly.
  EXPECT_FALSE(se.IsInitialized());
  se.set_name("x");
  se.set_container_type(CONTAINER_TYPE_BRIDGE);
  se.set_cloud_uuid("c");
  // Clear brings back the declared defaults and not empty strings or zeros, and it drops the
  // presence bits too, which the has_ checks below confirm.
  se.Clear();
  EXPECT_EQ(se.name(), "VM name unknown");
  EXPECT_EQ(se.cloud_uuid(), "Default-Cloud");
  EXPECT_EQ(se.container_type(), CONTAINER_TYPE_HOST);
  EXPECT_FALSE(se.has_name() || se.has_cloud_uuid() || se.has_container_type());

  vNIC vnic;
  EXPECT_EQ(vnic.mtu(), 1500);
  EXPECT_TRUE(vnic.dhcp_enabled() && vnic.enabled() && vnic.can_se_dp_takeover() &&
              vnic.ip6_autocfg_enabled());
  // connected has no declared default and reads false by the general rule for bool, while is_mgmt
  // reads false because its default says so. The caller sees no difference.
  EXPECT_FALSE(vnic.connected() || vnic.is_mgmt());
  EXPECT_EQ(vnic.ByteSizeLong(), 0u);
  vnic.set_mtu(9000);
  // false is the value that differs from the declared default here, so the check after Clear shows
  // that enabled goes back to true and isn't merely zeroed.
  vnic.set_enabled(false);
  vnic.Clear();
  EXPECT_EQ(vnic.mtu(), 1500);
  EXPECT_TRUE(vnic.enabled());

  ServiceEngineInternal internal;
  EXPECT_EQ(internal.version(), "0.0.0");
  EXPECT_TRUE(internal.sufficient_memory());
  // The same field names read differently by message: gateway_up and at_curr_ver have no default
  // here and read false, but ServiceEngineRuntime declares both as true. Code that copies values
  // between the two should test has_ first, or an unset field turns into an explicit false.
  EXPECT_FALSE(internal.gateway_up() || internal.at_curr_ver() || internal.inband_mgmt());
  // Unlike ServiceEngine, this message has no required field of its own, so an empty one is
  // complete.
  EXPECT_TRUE(internal.IsInitialized());
  EXPECT_EQ(internal.ByteSizeLong(), 0u);

  ServiceEngineGroup group;
  EXPECT_EQ(group.max_vs_per_se(), 10);
  EXPECT_EQ(group.memory_per_se(), 2048);
  EXPECT_EQ(group.ha_mode(), HA_MODE_SHARED);
  EXPECT_EQ(group.se_name_prefix(), "Kuv");
  EXPECT_EQ(group.vcenter_folder(), "KuvSeFolder");
  EXPECT_EQ(group.cloud_uuid(), "Default-Cloud");
  EXPECT_EQ(group.ingress_access_data(), SG_INGRESS_ACCESS_ALL);
  EXPECT_EQ(group.max_memory_per_mempool(), 64u);
  EXPECT_EQ(group.hypervisor(), DEFAULT);
  EXPECT_FALSE(group.accelerated_networking());
  // Reading an unset submessage returns its default instance, so the 4 comes from VssPlacement's
  // own default. The next line confirms that the read left the field unset, which
  // mutable_vss_placement would not.
  EXPECT_EQ(group.vss_placement().num_subcores(), 4u);
  EXPECT_FALSE(group.has_vss_placement());
  EXPECT_EQ(group.ByteSizeLong(), 0u);
  group.set_max_vs_per_se(3);
  group.mutable_vss_placement()->set_num_subcores(8);
  // Adds an empty element, which already counts as content: a repeated message field writes a tag
  // and a length for it even with nothing inside. The size of 0 after Clear shows that it is gone.
  group.add_floating_intf_ip();
  group.Clear();
  EXPECT_EQ(group.max_vs_per_se(), 10);
  EXPECT_EQ(group.floating_intf_ip_size(), 0);
  EXPECT_EQ(group.ByteSizeLong(), 0u);

  ServiceEngineRuntime runtime;
  EXPECT_EQ(runtime.state_name(), "SeMgrFsmMap::Inactive");
  EXPECT_EQ(runtime.power_state(), SE_POWER_ON);
  EXPECT_EQ(runtime.migrate_state(), SE_MIGRATE_STATE_IDLE);
  EXPECT_EQ(runtime.version(), "0.0.0");
  EXPECT_TRUE(runtime.gateway_up() && runtime.prev_se_connected() && runtime.at_curr_ver() &&
              runtime.sufficient_memory());
  EXPECT_FALSE(runtime.warm_starting() || runtime.delete_in_progress() || runtime.inband_mgmt());
  EXPECT_EQ(runtime.ByteSizeLong(), 0u);
  runtime.set_state_name("SeMgrFsmMap::Active");
  runtime.set_version("18.1.5");
  // Sets the fields away from their defaults first, as otherwise the checks after Clear would pass
  // even if Clear did nothing.
  runtime.set_power_state(SE_POWER_OFF);
  runtime.set_gateway_up(false);
  runtime.Clear();
  EXPECT_EQ(runtime.state_name(), "SeMgrFsmMap::Inactive");
  EXPECT_EQ(runtime.version(), "0.0.0");
  EXPECT_EQ(runtime.power_state(), SE_POWER_ON);
  EXPECT_TRUE(runtime.gateway_up());
  // The values above could also come from fields that were set to their defaults, so presence is
  // checked separately.
  EXPECT_FALSE(runtime.has_state_name() || runtime.has_power_state() || runtime.has_gateway_up());

  // The views declare no default for power_state, gateway_up or at_curr_ver.
  for (const Message* view :
       std::initializer_list<const Message*>{&ServiceEngineRuntimeSummary::default_instance(),
                                             &ServiceEngineRuntimeDetail::default_instance()}) {
    // The two views share no typed base class with these accessors, so the loop goes through
    // descriptor and reflection. FindFieldByName gives null for an unknown name, so both views
    // must keep the fields named below.
    SCOPED_TRACE(view->GetTypeName());
    const Descriptor* d = view->GetDescriptor();
    const auto* r = view->GetReflection();
    // Without a declared default, the enum falls back to its first value, SE_POWER_OFF, number 1.
    // The runtime message reads SE_POWER_ON for the same unset field. An empty view thus looks
    // powered off while an empty runtime looks powered on, so code that fills a view has to copy
    // the effective value and not rely on the defaults to agree.
    EXPECT_EQ(r->GetEnumValue(*view, d->FindFieldByName("power_state")), SE_POWER_OFF);
    EXPECT_FALSE(r->GetBool(*view, d->FindFieldByName("gateway_up")));
    EXPECT_FALSE(r->GetBool(*view, d->FindFieldByName("at_curr_ver")));
    EXPECT_TRUE(r->GetBool(*view, d->FindFieldByName("sufficient_memory")));
    EXPECT_EQ(r->GetString(*view, d->FindFieldByName("version")), "0.0.0");
    EXPECT_EQ(r->GetEnumValue(*view, d->FindFieldByName("migrate_state")), SE_MIGRATE_STATE_IDLE);
    EXPECT_TRUE(view->IsInitialized());
    EXPECT_EQ(view->ByteSizeLong(), 0u);
  }

  VnicRuntime vnic_runtime;
  EXPECT_EQ(vnic_runtime.mtu(), 1500);
  // VNIC_STATE_UNKNOWN has number 1, not 0, so an unset state must not be tested by comparing with
  // zero.
  EXPECT_EQ(vnic_runtime.state(), VNIC_STATE_UNKNOWN);

  ServiceEngineGroupRuntime group_runtime;
  EXPECT_FALSE(group_runtime.query_host_in_progress());
  EXPECT_EQ(group_runtime.query_host_ticks(), 0);
  // Reads through the unset create_stats into its default instance. The has_ check on the next
  // line shows that the counters, though they read 0, are not present.
  EXPECT_EQ(group_runtime.create_stats().num_se_create(), 0);
  EXPECT_FALSE(group_runtime.has_create_stats());
  EXPECT_FALSE(group_runtime.IsInitialized());
  EXPECT_EQ(group_runtime.ByteSizeLong(), 0u);

  // Neither field declares a default, so both read the first value of their enum, which has number
  // 1. For action this is only what the accessor returns: the field is required, and a rule that
  // leaves it out is still incomplete.
  EXPECT_EQ(IptableRule().proto(), PROTO_TCP);
  EXPECT_EQ(IptableRule().action(), ACCEPT);
  EXPECT_EQ(SeVnicOpProto().vnic_op_infra(), VNIC_OP_VCENTER);
  EXPECT_EQ(ServiceEngineAutoScalePolicy().scalein_cooldown(), 300u);
}

// --------------------------------------------------------------------------
// Required fields

TEST(ServiceEngineInit, RequiredFieldRules) {
  // Columns are the message type, its content in text format, and whether IsInitialized should
  // hold. The rule is recursive: a submessage that is present must have its own required fields,
  // an absent optional one asks for nothing. So uuid alone completes a ServiceEngine, adding
  // mgmt_vnic { } breaks it again because a vNIC needs mac_address, and of two data_vnics a single
  // empty one is enough to fail. Presence counts and not content, so hb_status passes with
  // num_hb_misses 0 and two empty strings.
  const std::vector<InitCase> cases = {
      {"ServiceEngine", "", false},
      {"ServiceEngine", "uuid: 'u'", true},
      {"ServiceEngine", "uuid: 'u' resources { num_vcpus: 1 memory: 2 }", false},
      {"ServiceEngine", "uuid: 'u' resources { num_vcpus: 1 memory: 2 disk: 3 }", true},
      {"ServiceEngine", "uuid: 'u' mgmt_vnic { }", false},
      {"ServiceEngine", "uuid: 'u' data_vnics { mac_address: 'm' } data_vnics { }", false},
      {"SeSwitchoverParams", "", true},
      {"vNIC", "", false},
      {"vNIC", "mac_address: 'm'", true},
      {"vNIC", "mac_address: 'm' vlan_interfaces { vlan_id: 5 }", false},
      {"vNIC", "mac_address: 'm' members { }", false},
      {"vNIC", "mac_address: 'm' vnic_networks { ip { ip_addr { addr: 'a' type: V4 } mask: 8 } }",
       false},
      {"vNICNetwork", "ip { ip_addr { addr: 'a' type: V4 } mask: 8 } mode: DHCP", true},
      {"PortGroup", "mac_addr: 'm' port_group: 'p'", false},
      {"PortGroup", "mac_addr: 'm' port_group: 'p' ip { addr: 'a' type: V4 }", true},
      {"ServiceEngineInternal", "default_gws { ip { addr: 'a' type: V4 } }", false},
      {"ServiceEngineInternal", "default_gws { ip { addr: 'a' type: V4 } discovered: false }",
       true},
      {"ServiceEngineInternal", "default_gws { ip { addr: 'a' } discovered: false }", false},
      {"ServiceEngineDbExtension", "gcp_info { project: 'p' zone: 'z' }", false},
      {"ServiceEngineDbExtension", "azure_info { }", true},
      {"ServiceEngineDbExtension", "consumers { con_uuid: 'c' }", false},
      {"ConInfo", "", false},
      {"ConInfo", "con_uuid: 'c' vip { }", true},
      {"ConInfo", "con_uuid: 'c' vip { } servers { server_ip { type: V4 } }", false},
      {"ConVip", "networks { }", false},
      {"ConServer", "", true},
      {"ServiceEngineGroup", "uuid: 'u'", false},
      {"ServiceEngineGroup", "uuid: 'u' name: 'n'", true},
      {"ServiceEngineGroup",
       "uuid: 'u' name: 'n' vcenter_clusters { } vss_placement { } vip_asg { }", true},
      {"ServiceEngineGroup", "uuid: 'u' name: 'n' se_tracert_port_range { start: 1 }", false},
      {"ServiceEngineGroup", "uuid: 'u' name: 'n' realtime_se_metrics { duration: 5 }", false},
      {"ServiceEngineGroup", "uuid: 'u' name: 'n' vcenter_datastores { }", false},
      {"ServiceEngineGroup", "uuid: 'u' name: 'n' iptables { table: 't' chain: 'c' rules { } }",
       false},
      {"ServiceEngineGroup", "uuid: 'u' name: 'n' custom_tag { tag_val: 'v' }", false},
      {"Host", "", false},
      {"Host", "host_uuid: 'h'", true},
      {"ServiceEngineAutoScalePolicy", "uuid: 'u' name: 'n'", false},
      {"ServiceEngineAutoScalePolicy", "uuid: 'u' name: 'n' tenant_uuid: 't'", true},
      {"IptableRule", "action: DROP", true},
      {"IptableRule", "action: DROP src_port { start: 1 }", false},
      {"IptableRule", "action: DNAT dnat_ip { addr: 'a' }", false},
      {"IptableRuleSet", "table: 't' chain: 'c'", true},
      {"SeVnicOpProto", "se_uuid: 's'", false},
      {"SeVnicOpProto", "se_uuid: 's' vnic_op_type: SE_VNIC_OP_ADD", true},
      {"ServiceEngineGroupRuntime", "uuid: 'u' create_stats { }", true},
      {"ServiceEngineRuntime", "uuid: 'u'", true},
      {"ServiceEngineRuntime", "uuid: 'u' counters { }", true},
      {"ServiceEngineRuntime", "uuid: 'u' hb_status { num_hb_misses: 0 last_hb_req_sent: '' }",
       false},
      {"ServiceEngineRuntime",
       "uuid: 'u' hb_status { num_hb_misses: 0 last_hb_req_sent: '' last_hb_resp_recv: '' }", true},
      {"ServiceEngineRuntime", "uuid: 'u' migrate_timestamp { secs: 1 }", false},
      {"ServiceEngineRuntime", "uuid: 'u' vnic { mac_addr: 'm' vnic_networks { mode: STATIC } }",
       false},
      {"VnicRuntime", "if_name: 'eth0'", false},
      {"ServiceEngineRuntimeSummary", "oper_status { last_changed_time { secs: 1 } }", false},
      {"ServiceEngineRuntimeDetail", "resources { num_vcpus: 1 memory: 1 }", false},
      {"ServiceEngineRuntimeDetail", "counters { }", true},
      {"ServiceEngineStateDBCacheSummary", "se_uuid: 's' last_updated_time: 1", true},
      {"ServiceEngineStateDBCacheSummary",
       "se_uuid: 's' last_updated_time: 1 summary { hb_status { num_hb_misses: 0 "
       "last_hb_resp_recv: '' } }",
       false},
      {"VsMetricsFilter", "vs_uuid: 'v'", true},
      {"VsMetricsFilter", "obj_id: 'o'", false},
      {"PoolMetricsFilter", "", false},
      {"SeMetricsFilter", "", false},
      {"ServiceEngineCookie", "se_group_uuid: 'g'", false},
      {"VsMetrics", "", true},
  };
  // Most false rows lack just one thing, and several have a partner row that supplies it, such as
  // resources without and with disk. Making a field required later rejects stored data that lacks
  // it, and such a change would turn a true row here into a failure.
  ExpectInitialized(cases);
}

// --------------------------------------------------------------------------
// Wire

TEST(ServiceEngineWire, WorkedEncodings) {
  // Each row is type, text input and expected bytes. A tag is the field number times 8 plus the
  // wire type, so uuid, number 1 and length-delimited, gives 0A, then length 01 and 75 for 'u'.
  // From number 16 on the tag takes two bytes: tenant_uuid is 100 * 8 + 2 = 802, written as A2 06.
  // The order in the text doesn't matter, as fields are written by number. The value 2048 becomes
  // 80 10, since 16 * 128 is 2048, and the double 1.5 is eight bytes, lowest first.
  const std::vector<EncodingCase> cases = {
      {"ServiceEngine", "uuid: 'u'", "0A 01 75"},
      {"ServiceEngine", "cloud_uuid: 'c' tenant_uuid: 't' uuid: 'u'",
       "0A 01 75 A2 06 01 74 AA 06 01 63"},
      {"SeSwitchoverParams", "force: false", "08 00"},
      {"vNIC", "mac_address: 'm'", "12 01 6D"},
      // Declared 1, 2, 100: written by number.
      {"ServiceEngineInternal", "tenant_uuid: 't' cloud_uuid: 'c' uuid: 'u'",
       "0A 01 75 72 01 63 A2 06 01 74"},
      {"ConInfo", "con_uuid: 'c' vip { }", "0A 01 63 12 00"},
      {"ConVip",
       "vip6 { addr: 'b' type: V6 } subnet { mask: 8 } virtual_network_id: 'n' vip { addr: 'a' "
       "type: V4 }",
       "0A 05 0A 01 61 10 00 12 01 6E 1A 02 10 08 22 05 0A 01 62 10 02"},
      {"ServiceEngineDbExtension",
       "active_tags: ACTIVE_STANDBY_SE_2 active_tags: ACTIVE_STANDBY_SE_1", "38 02 38 01"},
      // A field set to its default value is present and written.
      {"ServiceEngineGroup", "memory_per_se: 2048", "60 80 10"},
      {"ServiceEngineGroup", "max_vs_per_se: -1", "28 FF FF FF FF FF FF FF FF FF 01"},
      {"ServiceEngineGroup", "extra_config_multiplier: 1.5", "B1 03 00 00 00 00 00 00 F8 3F"},
      {"ServiceEngineGroup",
       "iptables { } cloud_uuid: 'c' tenant_uuid: 't' description: 'd' auto_rebalance_criteria: "
       "SE_AUTO_REBALANCE_CPU auto_rebalance_criteria: SE_AUTO_REBALANCE_CPS",
       "80 05 01 80 05 05 9A 06 01 64 A2 06 01 74 AA 06 01 63 B2 06 00"},
      {"ServiceEngineGroup",
       "disable_kuv_securitygroups: true ephemeral_portrange_end: 3 ephemeral_portrange_start: 2 "
       "se_pcap_reinit_threshold: 1",
       "A8 0A 01 B0 0A 02 B8 0A 03 C0 0A 01"},
      {"ServiceEngineGroup", "auto_rebalance_capacity_per_se: 5 auto_rebalance_capacity_per_se: 6",
       "98 08 05 98 08 06"},
      {"ServiceEngineAutoScalePolicy",
       "scalein_alertconfig_uuids: 'b' scaleout_alertconfig_uuids: 'a' buffer_se: 2",
       "B0 02 02 C2 02 01 61 CA 02 01 62"},
      {"VssPlacement", "num_subcores: 4", "08 04"},
      {"VcenterClusters", "include: false cluster_uuids: 'x' cluster_uuids: 'x'",
       "0A 01 78 0A 01 78 10 00"},
      {"Host", "host_uuid: 'h'", "0A 01 68"},
      {"IptableRule", "action: DROP", "40 02"},
      {"ServiceEngineGroupRuntime", "create_stats { }", "12 00"},
      {"ServiceEngineGroupRuntime",
       "at_curr_ver_se: 'a' query_host_ticks: 1 up_se: 'u' uuid: 'x' down_se: 'd' disconnected_se: "
       "'c'",
       "0A 01 78 42 01 75 4A 01 64 50 01 5A 01 63 62 01 61"},
      {"ServiceEngineGroupRuntime", "create_stats { num_se_create: -1 }",
       "12 0B 08 FF FF FF FF FF FF FF FF FF 01"},
      {"ServiceEngineRuntime", "uuid: 'u'", "0A 01 75"},
      {"ServiceEngineRuntime",
       "vinfra_discovered: true vnic { mac_addr: 'm' } power_state: SE_POWER_OFF",
       "20 01 2A 03 0A 01 6D 30 01"},
      {"ServiceEngineRuntime", "counters { } consumers { } vcenter_rm_cookie: ''",
       "6A 00 72 00 82 01 00"},
      {"ServiceEngineRuntime", "version: 'v' active_tags: ACTIVE_STANDBY_SE_1 gateway_up: false",
       "98 01 00 A0 01 01 AA 01 01 76"},
      {"ServiceEngineCounters", "reg_fail_cnt: -1", "08 FF FF FF FF FF FF FF FF FF 01"},
      {"ServiceEngineRuntimeSummary",
       "online_since: 'o' hb_status { num_hb_misses: 0 last_hb_req_sent: '' last_hb_resp_recv: '' "
       "} "
       "oper_status { }",
       "2A 00 4A 06 08 00 12 00 1A 00 52 01 6F"},
      {"ServiceEngineRuntimeDetail",
       "vinfra_discovered: true hb_status { num_hb_misses: 0 last_hb_req_sent: '' "
       "last_hb_resp_recv: '' }",
       "32 06 08 00 12 00 1A 00 38 01"},
      {"VsMetricsFilter", "vs_uuid: 'v'", "0A 01 76"},
  };
  // Three cases are easy to get wrong. A negative int32 is sign-extended to 64 bits and takes ten
  // bytes, so create_stats with num_se_create -1 has length 0B, one tag byte plus ten. An empty
  // submessage is still written, as in 12 00. Repeated numbers are not packed: each element has
  // its own tag and the list keeps its order, so ACTIVE_STANDBY_SE_2 before ACTIVE_STANDBY_SE_1
  // gives 38 02 38 01.
  ExpectEncodings(cases);
}

// Input that the schema reads but does not store in its fields: enum numbers
// outside the enum, packed runs, undeclared numbers. The second column is what
// the parsed message writes again: known fields by number, then the kept data.
TEST(ServiceEngineWire, UnknownEnumNumbersAndPackedInput) {
  struct Case {
    const char* type;
    // Hex bytes as received. They may lack required fields, since the round trip is about what is
    // kept and not about completeness.
    const char* in;
    // Hex bytes after parsing and writing again. Equal to the input only when the input already
    // had known fields by number and the kept data at the end.
    const char* out;
  };
  // In 90 01 04 the tag is 144, field 18, enable_state, with the value 4. The enum ends at 3, so
  // the number is set aside and written after uuid. In 3A 03 01 03 02 field 7 comes as a packed
  // run of 1, 3 and 2: the parser accepts it although the field is declared unpacked, stores 1 and
  // 2, and keeps 3 apart, giving 38 01 38 02 38 03. The element order is thus lost once an unknown
  // number is involved. Kept data goes last even if its field number is lower, as in 52 01 74 40
  // 06.
  const std::vector<Case> cases = {
      {"ServiceEngine", "90 01 04 0A 01 75", "0A 01 75 90 01 04"},
      {"ServiceEngine", "98 01 00 80 01 03", "80 01 03 98 01 00"},
      {"vNICNetwork", "18 04", "18 04"},
      {"ServiceEngineDbExtension", "3A 03 01 03 02", "38 01 38 02 38 03"},
      {"ServiceEngineDbExtension", "30 04", "30 04"},
      {"ServiceEngineGroup", "A0 02 00 A0 02 04", "A0 02 00 A0 02 04"},
      {"ServiceEngineGroup", "B8 07 03", "B8 07 03"},
      {"ServiceEngineGroup", "82 05 03 01 06 05", "80 05 01 80 05 05 80 05 06"},
      {"ServiceEngineGroup", "9A 08 02 05 06", "98 08 05 98 08 06"},
      {"IptableRule", "52 01 74 40 06", "52 01 74 40 06"},
      {"IptableRule", "28 00 40 01", "40 01 28 00"},
      {"SeVnicOpProto", "40 02 0A 01 73 18 00", "0A 01 73 18 00 40 02"},
      {"ServiceEngineRuntime", "20 00 0A 01 75", "0A 01 75 20 00"},
      {"ServiceEngineRuntime", "A2 01 03 01 05 02", "A0 01 01 A0 01 02 A0 01 05"},
      {"VnicRuntime", "28 01 0A 01 6D", "0A 01 6D 28 01"},
      {"VnicRuntime", "48 00 0A 01 6D", "0A 01 6D 48 00"},
      {"ServiceEngineRuntimeSummary", "08 04", "08 04"},
      {"ServiceEngineRuntimeSummary", "6A 03 01 02 03", "68 01 68 02 68 03"},
      {"ServiceEngineRuntimeDetail", "10 00", "10 00"},
      {"VsMetrics", "08 01 12 01 61", "08 01 12 01 61"},
      {"ServiceEngineGroupRuntime", "32 01 61 0A 01 78", "0A 01 78 32 01 61"},
  };
  for (const Case& c : cases) {
    // Names the row by type and input, since several rows use the same type.
    SCOPED_TRACE(std::string(c.type) + ": " + c.in);
    EXPECT_EQ(Wire(*Parse(c.type, c.in)), c.out);
  }

  // What the fields read after such input.
  ServiceEngine se;
  // The Partial variant doesn't fail on missing required fields. This input has its uuid, but the
  // group, rule and runtime inputs further down are incomplete and would make the plain parse
  // return false.
  ASSERT_TRUE(se.ParsePartialFromString(Unhex("90 01 04 0A 01 75")));
  // The number 4 is in the unknown data, so the field counts as unset and reads its default. A
  // reader with an older enum sees SE_STATE_ENABLED for a state it doesn't know, and
  // has_enable_state gives no hint that something was sent.
  EXPECT_FALSE(se.has_enable_state());
  EXPECT_EQ(se.enable_state(), SE_STATE_ENABLED);
  EXPECT_TRUE(se.IsInitialized());

  ServiceEngineDbExtension extension;
  ASSERT_TRUE(extension.ParsePartialFromString(Unhex("3A 03 01 03 02")));
  // The 3 in the middle of the run is missing from the list without a gap, so positions in the
  // list may not match those of the sender.
  EXPECT_THAT(extension.active_tags(), ElementsAre(ACTIVE_STANDBY_SE_1, ACTIVE_STANDBY_SE_2));

  ServiceEngineGroup group;
  ASSERT_TRUE(group.ParsePartialFromString(Unhex("A0 02 04 B8 07 00")));
  // Number 4 lies outside HaMode, so the default HA_MODE_SHARED shows through. The same input also
  // carries field 119 with 0, which its enum does declare, and that one is stored.
  EXPECT_FALSE(group.has_ha_mode());
  EXPECT_EQ(group.ha_mode(), HA_MODE_SHARED);
  EXPECT_TRUE(group.has_ingress_access_mgmt());  // 0 is a declared value
  EXPECT_EQ(group.ingress_access_mgmt(), SG_INGRESS_ACCESS_NONE);
  // Parsing from a string clears the message first, so nothing of the previous input is left when
  // this packed run 1, 6, 5 is read. The 6 has no name in the enum and is left out of the list
  // below.
  ASSERT_TRUE(group.ParsePartialFromString(Unhex("82 05 03 01 06 05")));
  EXPECT_THAT(group.auto_rebalance_criteria(),
              ElementsAre(SE_AUTO_REBALANCE_CPU, SE_AUTO_REBALANCE_CPS));

  IptableRule rule;
  ASSERT_TRUE(rule.ParsePartialFromString(Unhex("40 06")));
  // action is required, and a number the enum doesn't know leaves it unset. So a rule sent with a
  // newer action is rejected by a parse that checks required fields, although the accessor would
  // read ACCEPT.
  EXPECT_FALSE(rule.has_action());
  EXPECT_EQ(rule.action(), ACCEPT);
  EXPECT_FALSE(rule.IsInitialized());

  SeVnicOpProto op;
  ASSERT_TRUE(op.ParsePartialFromString(Unhex("0A 01 73 18 00 40 02")));
  EXPECT_FALSE(op.has_vnic_op_infra());
  EXPECT_EQ(op.vnic_op_infra(), VNIC_OP_VCENTER);
  // Here the unknown number hits vnic_op_infra, which is optional. The two required fields,
  // se_uuid and vnic_op_type, arrived, so the message is complete and the infra silently reads
  // VNIC_OP_VCENTER.
  EXPECT_TRUE(op.IsInitialized());

  ServiceEngineRuntime runtime;
  ASSERT_TRUE(runtime.ParsePartialFromString(Unhex("20 00 0A 01 75")));
  // SePowerState starts at 1, so a sender that writes 0 for power_state doesn't turn it off: the
  // field stays unset and reads SE_POWER_ON.
  EXPECT_FALSE(runtime.has_power_state());
  EXPECT_EQ(runtime.power_state(), SE_POWER_ON);
  ASSERT_TRUE(runtime.ParsePartialFromString(Unhex("A2 01 03 01 05 02")));
  EXPECT_THAT(runtime.active_tags(), ElementsAre(ACTIVE_STANDBY_SE_1, ACTIVE_STANDBY_SE_2));

  ServiceEngineRuntimeSummary summary;
  ASSERT_TRUE(summary.ParsePartialFromString(Unhex("08 04")));
  // The number 4 is unknown here as well, but the view has no declared default and falls back to
  // SE_POWER_OFF. The same kind of input therefore reads as on in the runtime message and as off
  // in the summary.
  EXPECT_FALSE(summary.has_power_state());
  EXPECT_EQ(summary.power_state(), SE_POWER_OFF);
}

// The views keep some runtime fields under numbers of their own.
TEST(ServiceEngineWire, ViewFieldNumbers) {
  struct Row {
    // Looked up by name in all three messages, as the names are what they have in common.
    const char* field;
    // Number in ServiceEngineRuntime, where each listed field exists.
    int runtime;
    int summary;  // 0: the view lacks the field
    // Number in ServiceEngineRuntimeDetail. It differs from the summary's for some fields, such as
    // vinfra_discovered with 3 there and 7 here, so the views can't be swapped for each other
    // either.
    int detail;
  };
  // Because the numbers differ, serialized bytes of one message must not be parsed as another. The
  // bytes 20 01 mean field 4 with value 1: SE_POWER_OFF in the runtime, but se_connected true in
  // the summary. Such a parse need not fail, it just gives wrong values, so conversion has to go
  // field by field.
  const Row rows[] = {
      {"power_state", 4, 1, 2},    {"vnic", 5, 0, 4},           {"vinfra_discovered", 6, 3, 7},
      {"se_connected", 7, 4, 8},   {"oper_status", 8, 5, 5},    {"hb_status", 9, 9, 6},
      {"online_since", 11, 10, 9}, {"counters", 16, 0, 10},     {"migrate_state", 17, 17, 17},
      {"gateway_up", 19, 12, 12},  {"active_tags", 20, 13, 13}, {"version", 21, 15, 15},
      {"inband_mgmt", 24, 14, 14}, {"at_curr_ver", 26, 16, 16}, {"sufficient_memory", 32, 18, 18},
  };
  // Returns 0 for a field that isn't there, which can't be mistaken for a real one since field
  // numbers start at 1.
  auto number = [](const Descriptor* d, const char* field) {
    const FieldDescriptor* f = d->FindFieldByName(field);
    return f == nullptr ? 0 : f->number();
  };
  for (const Row& row : rows) {
    EXPECT_EQ(number(ServiceEngineRuntime::descriptor(), row.field), row.runtime) << row.field;
    EXPECT_EQ(number(ServiceEngineRuntimeSummary::descriptor(), row.field), row.summary)
        << row.field;
    EXPECT_EQ(number(ServiceEngineRuntimeDetail::descriptor(), row.field), row.detail) << row.field;
  }
  // Together with the rows above, the counts show that the views have no further fields. Of the 15
  // rows, vnic and counters are absent from the summary, which leaves 13. The detail has all 15
  // plus name and resources, which makes 17.
  EXPECT_EQ(ServiceEngineRuntimeSummary::descriptor()->field_count(), 13);
  EXPECT_EQ(ServiceEngineRuntimeDetail::descriptor()->field_count(), 17);
  EXPECT_EQ(number(ServiceEngineRuntimeDetail::descriptor(), "name"), 1);
  EXPECT_EQ(number(ServiceEngineRuntimeDetail::descriptor(), "resources"), 3);
}

// --------------------------------------------------------------------------
// Merging

TEST(ServiceEngineMerge, ListsAppendScalarsAndCountersReplace) {
  // Both messages hold create_stats, so MergeFrom goes into the submessage and merges it field by
  // field instead of replacing it as a whole. num_se_create is set on both sides and becomes 2,
  // num_se_create_fail is unset in the source and stays 1.
  ServiceEngineGroupRuntime target, source;
  target.mutable_create_stats()->set_num_se_create(5);
  target.mutable_create_stats()->set_num_se_create_fail(1);
  target.add_up_se("se-1");
  source.mutable_create_stats()->set_num_se_create(2);
  source.add_up_se("se-1");
  source.set_query_host_cookie("c");
  target.MergeFrom(source);
  EXPECT_EQ(target.create_stats().num_se_create(), 2);  // replaced, not added
  EXPECT_EQ(target.create_stats().num_se_create_fail(), 1);
  // Merging appends to a repeated field without removing duplicates, so merging the same status
  // twice doubles the list. Code that wants a set of engines has to clear or deduplicate.
  EXPECT_THAT(target.up_se(), ElementsAre("se-1", "se-1"));
  EXPECT_EQ(target.query_host_cookie(), "c");

  ConInfo a, b;
  a.set_con_uuid("c");
  a.add_servers()->set_pool_uuid("p1");
  b.set_con_uuid("c");
  b.add_servers()->set_pool_uuid("p2");
  // Both sides have the same con_uuid, which has no effect on the servers: a repeated message
  // field has no key, so elements are appended and not matched up.
  a.MergeFrom(b);
  // ASSERT because the next line reads element 1, which must exist.
  ASSERT_EQ(a.servers_size(), 2);
  EXPECT_EQ(a.servers(1).pool_uuid(), "p2");

  ServiceEngine se;
  se.set_uuid("u");
  se.add_data_vnics()->set_mac_address("m1");
  // A partial update with no uuid. MergeFrom doesn't check required fields, and an unset field in
  // the source leaves the target alone, so se keeps "u".
  ServiceEngine update;
  update.add_data_vnics()->set_mac_address("m2");
  // Sets one of the three required numbers of resources. The merge takes it over as it is, which
  // makes has_resources true without making the resources complete.
  update.mutable_resources()->set_disk(10);
  update.set_enable_state(SE_STATE_DISABLED);
  se.MergeFrom(update);
  EXPECT_EQ(se.uuid(), "u");
  ASSERT_EQ(se.data_vnics_size(), 2);
  EXPECT_EQ(se.data_vnics(1).mac_address(), "m2");
  EXPECT_TRUE(se.has_resources());
  // The value is replaced because the update set it explicitly. Had it been left unset, the target
  // would have kept its own value, and the update's default would not have been copied.
  EXPECT_EQ(se.enable_state(), SE_STATE_DISABLED);
}

// --------------------------------------------------------------------------
// Enums

TEST(ServiceEngineEnums, ValuesInDeclarationOrder) {
  using Values = std::vector<std::pair<std::string, int>>;
  // Each enum with its names and numbers in declaration order. The order matters as well as the
  // numbers, because the first value is what a field without a declared default reads. The numbers
  // are what is stored, so renumbering changes the meaning of old data. Enums that start at 1,
  // such as HaMode or SePowerState, have no name for 0, so a 0 on the wire is treated as unknown.
  const std::vector<std::pair<const EnumDescriptor*, Values>> enums = {
      {ServiceEngineEnableState_descriptor(),
       {{"SE_STATE_ENABLED", 0},
        {"SE_STATE_DISABLED_FOR_PLACEMENT", 1},
        {"SE_STATE_DISABLED", 2},
        {"SE_STATE_DISABLED_FORCE", 3}}},
      {ServiceEngineMigrateState_descriptor(),
       {{"SE_MIGRATE_STATE_IDLE", 0},
        {"SE_MIGRATE_STATE_STARTED", 1},
        {"SE_MIGRATE_STATE_FINISHED_WITH_FAILURE", 2},
        {"SE_MIGRATE_STATE_FINISHED", 3}}},
      {SeVnicOpType_descriptor(), {{"SE_VNIC_OP_ADD", 0}, {"SE_VNIC_OP_DEL", 1}}},
      {VnicOpInfra_descriptor(), {{"VNIC_OP_VCENTER", 0}, {"VNIC_OP_OPENSTACK", 1}}},
      {HaMode_descriptor(),
       {{"HA_MODE_SHARED_PAIR", 1}, {"HA_MODE_SHARED", 2}, {"HA_MODE_LEGACY_ACTIVE_STANDBY", 3}}},
      {PlacementAlgorithm_descriptor(),
       {{"PLACEMENT_ALGO_PACKED", 1}, {"PLACEMENT_ALGO_DISTRIBUTED", 2}}},
      {PlacementMode_descriptor(), {{"PLACEMENT_MODE_AUTO", 1}}},
      {IptableRuleAction_descriptor(),
       {{"ACCEPT", 1}, {"DROP", 2}, {"REJECT", 3}, {"DNAT", 4}, {"MASQUERADE", 5}}},
      {IptableRuleProtocol_descriptor(),
       {{"PROTO_TCP", 1}, {"PROTO_UDP", 2}, {"PROTO_ICMP", 3}, {"PROTO_ALL", 4}}},
      {SecurityGroupIngressAccess_descriptor(),
       {{"SG_INGRESS_ACCESS_NONE", 0}, {"SG_INGRESS_ACCESS_ALL", 1}, {"SG_INGRESS_ACCESS_VPC", 2}}},
      {AutoRebalanceCriterion_descriptor(),
       {{"SE_AUTO_REBALANCE_CPU", 1},
        {"SE_AUTO_REBALANCE_PPS", 2},
        {"SE_AUTO_REBALANCE_MBPS", 3},
        {"SE_AUTO_REBALANCE_OPEN_CONNS", 4},
        {"SE_AUTO_REBALANCE_CPS", 5}}},
      {SePowerState_descriptor(), {{"SE_POWER_OFF", 1}, {"SE_POWER_ON", 2}, {"SE_SUSPENDED", 3}}},
      {VnicState_descriptor(),
       {{"VNIC_STATE_UNKNOWN", 1}, {"VNIC_STATE_UP", 2}, {"VNIC_STATE_DOWN", 3}}},
  };
  // Compares whole lists, so an added value fails too and has to be entered here.
  for (const auto& [e, values] : enums) EXPECT_EQ(EnumValues(e), values) << e->name();

  const EnumDescriptor* reasons = SeDeregReasonCode_descriptor();
  // Asserted first, since value(i) below requires an index smaller than the count.
  ASSERT_EQ(reasons->value_count(), 14);
  // For this long enum the test checks that number and position agree, and then a few names at the
  // start, middle and end. A new reason has to go last with the next number. If one is put in the
  // middle, either the numbers stop matching the index or the names at 9 and 13 shift.
  for (int i = 0; i < 14; ++i) EXPECT_EQ(reasons->value(i)->number(), i);
  EXPECT_EQ(reasons->value(0)->name(), "SE_DEREG_HB_FAILURE");
  EXPECT_EQ(reasons->value(9)->name(), "SE_DEREG_VINFRA_POWERED_OFF");
  EXPECT_EQ(reasons->value(13)->name(), "SE_DEREG_SWITCHOVER_FORCE");
}

// The IsValid functions give the same answer that decides during parsing whether a number is
// stored in a field or set aside, so the limits here explain the kept numbers in the wire test.
TEST(ServiceEngineEnums, Validity) {
  EXPECT_TRUE(SeDeregReasonCode_IsValid(13));
  // With values 0 to 13, the numbers 14 and -1 are the nearest ones outside on either side.
  EXPECT_FALSE(SeDeregReasonCode_IsValid(14));
  EXPECT_FALSE(SeDeregReasonCode_IsValid(-1));
  // All three enums run from 1 to 3, so 0 and 4 are just outside at both ends.
  for (int n : {0, 4}) {
    EXPECT_FALSE(SePowerState_IsValid(n)) << n;
    EXPECT_FALSE(VnicState_IsValid(n)) << n;
    EXPECT_FALSE(HaMode_IsValid(n)) << n;
  }
  // Zero is valid here and for SecurityGroupIngressAccess below, unlike in the enums of the loop
  // above. Whether 0 can be stored must be looked up per enum.
  EXPECT_TRUE(ServiceEngineEnableState_IsValid(0));
  EXPECT_FALSE(ServiceEngineEnableState_IsValid(4));
  EXPECT_FALSE(ServiceEngineMigrateState_IsValid(4));
  EXPECT_TRUE(SecurityGroupIngressAccess_IsValid(0));
  EXPECT_FALSE(SecurityGroupIngressAccess_IsValid(3));
  EXPECT_FALSE(IptableRuleAction_IsValid(0));
  EXPECT_FALSE(IptableRuleAction_IsValid(6));
  EXPECT_FALSE(AutoRebalanceCriterion_IsValid(6));
  // PlacementMode has the single value 1, so 2 is already unknown.
  EXPECT_FALSE(PlacementMode_IsValid(2));
}

TEST(ServiceEngineEnums, ValueTexts) {
  struct Case {
    const EnumDescriptor* e;
    // Must be a declared number of the enum, because the lookup in the loop returns null for
    // others.
    int number;
    const char* text;  // nullptr: not set
    // nullptr means that the description must be absent, not that it is ignored.
    const char* description;
  };
  // The two texts are independent options: HaMode has a short text and no description,
  // ServiceEngineEnableState the reverse, and SecurityGroupIngressAccess has both, differing in
  // the final full stop. Two rows with neither pin values that carry no texts.
  const Case cases[] = {
      {HaMode_descriptor(), 1, "Shared Pair", nullptr},
      {HaMode_descriptor(), 3, "Legacy Active Standby", nullptr},
      {SecurityGroupIngressAccess_descriptor(), 0, "No ingress access", "No ingress access."},
      {SecurityGroupIngressAccess_descriptor(), 1, "Ingress access from 0/0",
       "Ingress access from 0/0."},
      {SecurityGroupIngressAccess_descriptor(), 2,
       "Ingress access from VPC CIDR (only on Clouds that support VPC construct)",
       "Ingress access from VPC CIDR (only on Clouds that support VPC construct)."},
      {ServiceEngineEnableState_descriptor(), 0, nullptr, "New Virtual services can be placed"},
      {ServiceEngineEnableState_descriptor(), 3, nullptr,
       "New Virtual services cannot be placed and existing ones would be migrated or scaled in. "
       "Any left over Virtual Services would be forcefully removed from the SE."},
      {ServiceEngineMigrateState_descriptor(), 2, nullptr, nullptr},
      {PlacementAlgorithm_descriptor(), 1, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const auto& options = c.e->FindValueByNumber(c.number)->options();
    SCOPED_TRACE(c.e->FindValueByNumber(c.number)->name());
    // Presence is compared in both directions before the value is read, since GetExtension on an
    // unset option returns its default and would hide a missing one. The value check is then
    // skipped for nullptr, which can't be compared with a string.
    EXPECT_EQ(options.HasExtension(text), c.text != nullptr);
    if (c.text != nullptr) EXPECT_EQ(options.GetExtension(text), c.text);
    EXPECT_EQ(options.HasExtension(e_description), c.description != nullptr);
    if (c.description != nullptr) EXPECT_EQ(options.GetExtension(e_description), c.description);
  }
}

// --------------------------------------------------------------------------
// Options

TEST(ServiceEngineOptions, ImmutableFields) {
  // Collects names into a set, so the expected lists don't depend on field order. An option that
  // is written out as false and one that is not set count the same here.
  auto immutable = [](const Descriptor* d) {
    std::set<std::string> out;
    for (int i = 0; i < d->field_count(); ++i) {
      if (d->field(i)->options().GetExtension(f_immutable)) out.insert(d->field(i)->name());
    }
    return out;
  };
  EXPECT_EQ(immutable(ServiceEngine::descriptor()),
            (std::set<std::string>{"cloud_uuid", "mgmt_vnic", "resources", "controller_ip",
                                   "host_uuid", "controller_created", "container_mode", "flavor",
                                   "hypervisor", "availability_zone", "container_type"}));
  // vNIC is checked the other way round, by listing the fields that may change. A new vNIC field
  // without f_immutable fails this check until it is listed, while a new immutable one passes
  // unnoticed.
  std::set<std::string> vnic_mutable;
  for (int i = 0; i < vNIC::descriptor()->field_count(); ++i) {
    const FieldDescriptor* f = vNIC::descriptor()->field(i);
    if (!f->options().GetExtension(f_immutable)) vnic_mutable.insert(f->name());
  }
  EXPECT_EQ(vnic_mutable,
            (std::set<std::string>{"dhcp_enabled", "enabled", "del_pending", "vnic_networks",
                                   "vrf_uuid", "vlan_interfaces", "ip6_autocfg_enabled"}));
  EXPECT_EQ(immutable(VlanInterface::descriptor()), std::set<std::string>{"is_mgmt"});
  EXPECT_EQ(immutable(MemberInterface::descriptor()), std::set<std::string>{"mac_address"});
  // The flag belongs to the field of one message. cloud_uuid is immutable in ServiceEngine, but
  // the field of the same name in ServiceEngineInternal is not marked.
  EXPECT_TRUE(immutable(ServiceEngineInternal::descriptor()).empty());
  EXPECT_EQ(immutable(ServiceEngineGroup::descriptor()), std::set<std::string>{"cloud_uuid"});
}

// The numbers in the group's defaults can only be read with these units. se_deprovision_delay is
// 120 minutes, two hours, while auto_rebalance_interval is 300 seconds, five minutes. Likewise
// waf_mempool_size is 64 KB and max_memory_per_mempool 64 MB, a factor of 1024 or so for the same
// number.
TEST(ServiceEngineOptions, GroupUnitsAndBounds) {
  std::map<std::string, std::string> found;
  const Descriptor* d = ServiceEngineGroup::descriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const auto& options = d->field(i)->options();
    // Tests presence and not the value, as METRIC_COUNT is 0 and would otherwise look like no unit
    // at all. Fields without a unit, such as memory_per_se, stay out of the map.
    if (options.HasExtension(units)) {
      found[d->field(i)->name()] = MetricUnits_Name(options.GetExtension(units));
    }
  }
  const std::map<std::string, std::string> expected = {
      {"se_deprovision_delay", "MIN"},
      {"waf_learning_interval", "MIN"},
      {"auto_rebalance_interval", "SEC"},
      {"vs_scaleout_timeout", "SEC"},
      {"vs_scalein_timeout", "SEC"},
      {"vs_scalein_timeout_for_upgrade", "SEC"},
      {"se_pcap_reinit_frequency", "SEC"},
      {"vs_switchover_timeout", "SEC"},
      {"vs_se_scaleout_ready_timeout", "SEC"},
      {"vs_se_scaleout_additional_wait_time", "SEC"},
      {"bgp_state_update_interval", "SEC"},
      {"ignore_rtt_threshold", "MILLISECONDS"},
      {"se_flow_probe_timer", "MILLISECONDS"},
      {"log_disksz", "MB"},
      {"os_reserved_memory", "MB"},
      {"extra_shared_config_memory", "MB"},
      {"waf_learning_memory", "MB"},
      {"shm_minimum_config_memory", "MB"},
      {"heap_minimum_config_memory", "MB"},
      {"max_memory_per_mempool", "MB"},
      {"disk_per_se", "GB"},
      {"archive_shm_limit", "GB"},
      {"waf_mempool_size", "KB"},
      {"max_cpu_usage", "PERCENT"},
      {"min_cpu_usage", "PERCENT"},
      {"connection_memory_percentage", "PERCENT"},
      {"minimum_required_config_memory", "PERCENT"},
      {"additional_config_memory", "PERCENT"},
      {"minimum_connection_memory", "PERCENT"},
      {"memory_for_config_update", "PERCENT"},
      {"significant_log_throttle", "PER_SECOND"},
      {"udf_log_throttle", "PER_SECOND"},
      {"non_significant_log_throttle", "PER_SECOND"},
      {"se_pcap_reinit_threshold", "METRIC_COUNT"},  // set although it is the enum's 0
  };
  // Comparing whole maps catches a missing unit, a wrong one, and a unit on a field that isn't
  // listed.
  EXPECT_EQ(found, expected);

  struct Bounds {
    const char* field;
    // An explicit 0 and an unset minimum both accept an empty list, but the descriptors differ,
    // hence a separate marker for unset.
    int min;  // -1: not set
    int max;
  };
  // The names must be fields of the group, because the loop dereferences the lookup result. The
  // options only record these bounds: the generated setters and the parser of protobuf do not
  // enforce them.
  const Bounds bounds[] = {
      {"floating_intf_ip", 0, 32},    {"floating_intf_ip_se_2", 0, 32},
      {"service_ip_subnets", 0, 128}, {"service_ip6_subnets", 0, 128},
      {"iptables", 0, 128},           {"openstack_availability_zones", -1, 5},
  };
  for (const Bounds& b : bounds) {
    const auto& options = d->FindFieldByName(b.field)->options();
    SCOPED_TRACE(b.field);
    // b.min >= 0 turns the marker into the expected presence. For openstack_availability_zones the
    // -1 demands that no minimum is set, and the value check below is skipped.
    EXPECT_EQ(options.HasExtension(min_elements), b.min >= 0);
    if (b.min >= 0) EXPECT_EQ(options.GetExtension(min_elements), b.min);
    // The maximum is checked by value alone, as each row expects one and none of them is 0.
    EXPECT_EQ(options.GetExtension(max_elements), b.max);
  }
}

TEST(ServiceEngineOptions, FieldOptions) {
  struct Case {
    const char* type;
    const char* field;
    // Listed in alphabetical order of the option name, as the comparison is by position. An empty
    // list means that the field carries no custom option besides a possible help text.
    std::vector<std::string> options;  // without the help text
  };
  // Same-named fields differ by message, and the rows show it in pairs: tenant_uuid belongs to a
  // Tenant in ServiceEngine but has no options in ServiceEngineInternal, and subnet is deprecated
  // in ConVip but not in ConServer. Version lists are plain strings that are compared exactly,
  // with a blank after the comma in "17.2.12, 18.1.3" and none in "17.2.10,18.1.2", so code that
  // splits them has to accept both.
  const std::vector<Case> cases = {
      {"ServiceEngine", "tenant_uuid", {"belongs_to=\"Tenant\""}},
      {"ServiceEngine",
       "cloud_uuid",
       {"belongs_to=\"Cloud\"", "f_aci_skip=true", "f_immutable=true"}},
      {"ServiceEngine", "se_group_uuid", {"weak_refers_to=\"ServiceEngineGroup\""}},
      {"ServiceEngine", "host_uuid", {"f_immutable=true", "hyperlink_to=\"VIMgrHostRuntime\""}},
      {"ServiceEngineInternal", "tenant_uuid", {}},
      {"ServiceEngineInternal", "host_uuid", {"hyperlink_to=\"VIMgrHostRuntime\""}},
      {"ServiceEngineDbExtension",
       "vs_uuids",
       {"disp_hyperlink_to=\"auto\"", "introduced_in=\"17.2.4\""}},
      {"ServiceEngineDbExtension", "consumers", {"deprecated_in=\"17.2.4\""}},
      {"vNIC", "network_uuid", {"f_immutable=true", "hyperlink_to=\"Network\""}},
      {"vNIC", "vrf_uuid", {"weak_refers_to=\"VrfContext\""}},
      {"VlanInterface", "vrf_uuid", {"weak_refers_to=\"VrfContext\""}},
      {"ConVip", "subnet", {"deprecated_in=\"18.1.1\""}},
      {"ConServer", "subnet", {}},
      {"ServiceEngineGroup", "uuid", {"f_aci_skip=true"}},
      {"ServiceEngineGroup", "tenant_uuid", {"belongs_to=\"Tenant\"", "f_aci_skip=true"}},
      {"ServiceEngineGroup",
       "hardwaresecuritymodulegroup_uuid",
       {"refers_to=\"HardwareSecurityModuleGroup\""}},
      {"ServiceEngineGroup", "mgmt_network_uuid", {"hyperlink_to=\"Network\""}},
      {"ServiceEngineGroup", "se_name_prefix", {"pattern=\"^[a-zA-Z0-9_]+$\""}},
      {"ServiceEngineGroup",
       "num_dispatcher_cores",
       {"introduced_in=\"17.2.12, 18.1.3\"", "range=\"0,1,2,4,8,16\""}},
      {"ServiceEngineGroup",
       "se_pcap_reinit_frequency",
       {"introduced_in=\"17.2.13, 18.1.3\"", "range=\"900-43200\"",
        "special_values=\"{ 0: 'disable' }\"", "units=SEC"}},
      {"ServiceEngineGroup",
       "minimum_required_config_memory",
       {"deprecated_in=\"18.1.2\"", "introduced_in=\"18.1.1\"", "range=\"0-90\"", "units=PERCENT"}},
      {"ServiceEngineGroup", "openstack_availability_zone", {"deprecated_in=\"17.1.1\""}},
      {"ServiceEngineGroup", "se_sb_dedicated_core", {"introduced_in=\"16.5.2, 17.1.9, 17.2.3\""}},
      {"ServiceEngineAutoScalePolicy", "tenant_uuid", {"belongs_to=\"Tenant\"", "f_aci_skip=true"}},
      {"ServiceEngineAutoScalePolicy",
       "scaleout_alertconfig_uuids",
       {"disp_hyperlink_to=\"AlertConfig\""}},
      {"Host", "host_uuid", {"hyperlink_to=\"VIMgrHostRuntime\""}},
      {"VcenterClusters", "cluster_uuids", {"hyperlink_to=\"VIMgrClusterRuntime\""}},
      {"ServiceEngineGroupRuntime", "at_curr_ver_se", {"disp_hyperlink_to=\"ServiceEngine\""}},
      {"ServiceEngineRuntime", "consumers", {"f_blob_message=true"}},
      {"SeHbStatus", "num_outstanding_hb", {"introduced_in=\"17.2.10,18.1.2\""}},
      {"ServiceEngineRuntimeSummary", "migrate_state", {"introduced_in=\"17.1.2\""}},
      {"PoolMetricsFilter", "pool_uuid", {"introduced_in=\"18.1.5\""}},
  };
  for (const Case& c : cases) {
    // Calls the wrapper at the top of the file, so string options come with quotes and enum
    // options such as units=SEC without. That keeps a string apart from an enum value of the same
    // spelling.
    EXPECT_EQ(CustomOptions(FieldOf(c.type, c.field)->options()), c.options)
        << c.type << "." << c.field;
  }
}

// Help texts whose blanks are easy to lose, and the few fields that carry one.
TEST(ServiceEngineOptions, HelpTexts) {
  // The texts are compared to the last character. The blank at the end of the enable_routing text
  // and the doubled blanks in others are part of the stored option. The literals are split across
  // lines and joined by the compiler, so a blank at a break must stay inside one of the quoted
  // pieces.
  const std::pair<const FieldDescriptor*, const char*> cases[] = {
      {FieldOf("ServiceEngineGroup", "enable_routing"),
       "Enable routing for this ServiceEngineGroup "},
      {FieldOf("ServiceEngineGroup", "max_rules_per_lb"),
       "Applicable to Azure platform only. Maximum number of rules per Azure LB. "},
      {FieldOf("ServiceEngineGroup", "cpu_socket_affinity"),
       "Allocate all the CPU cores for the Service Engine Virtual Machines  on the same CPU "
       "socket. "
       "Applicable only for vCenter Cloud."},
      {FieldOf("ServiceEngineGroup", "disable_tso"),
       "Disable TCP Segmentation Offload (TSO) in DPDK poll-mode driver packet transmit path.  TSO "
       "is "
       "on by default on NICs that support it."},
      {FieldOf("ServiceEngineGroup", "placement_mode"),
       "If placement mode is 'Auto', Virtual Services are automatically placed on Service "
       "Engines."},
      {FieldOf("ServiceEngine", "enable_state"),
       "inorder to disable SE set this field appropriately"},
      {FieldOf("ServiceEngineRuntime", "gateway_up"),
       "Indicates if SE is able to connect to gateway"},
      {FieldOf("VsMetricsFilter", "obj_id"), "Filter based on VIP:port or pool_uuid:ip:port"},
  };
  for (const auto& [field, help] : cases) EXPECT_EQ(Help(field), help) << field->full_name();
  // Only the end of this text is compared, because the point of interest is its trailing blank.
  EXPECT_TRUE(
      Help(FieldOf("ServiceEngineGroup", "min_cpu_usage")).ends_with("eligible for deletion. "));
  // Looks for the doubled blank in the middle of the text. find returns npos when the piece isn't
  // there, so NE means found.
  EXPECT_NE(Help(FieldOf("ServiceEngineAutoScalePolicy", "min_cpu_usage"))
                .find("Service Engines.  After consolidation"),
            std::string::npos);

  // enable_state is the only field of ServiceEngine with a help text; the views
  // drop the runtime's help texts but for migrate_state.
  const std::pair<const Descriptor*, std::set<std::string>> with_help[] = {
      {ServiceEngine::descriptor(), {"enable_state"}},
      {ServiceEngineRuntimeSummary::descriptor(), {"migrate_state"}},
      {ServiceEngineRuntimeDetail::descriptor(), {"migrate_state"}},
      {ServiceEngineInternal::descriptor(), {}},
      {ServiceEngineGroupRuntime::descriptor(), {}},
  };
  // Compares the full set of fields with a help text per message, so a text added to or dropped
  // from one of them fails. An empty set states that the message has none.
  for (const auto& [d, fields] : with_help) {
    std::set<std::string> found;
    for (int i = 0; i < d->field_count(); ++i) {
      // Uses HasExtension and not Help, as a field with an empty help text would otherwise look
      // like one without.
      if (d->field(i)->options().HasExtension(f_description)) found.insert(d->field(i)->name());
    }
    EXPECT_EQ(found, fields) << d->name();
  }
}

}  // namespace
