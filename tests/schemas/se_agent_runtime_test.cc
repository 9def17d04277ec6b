// se_agent_runtime.proto: the SE agent's runtime views. File frame, the two
// origin enums, every declared default and field option of the file, the
// records whose declaration order or numbering is irregular, multi-byte keys,
// unknown enum numbers and the required fields that reach into imported
// records.

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common.pb.h"
#include "config_fault.pb.h"
#include "options.pb.h"
#include "schema_test_support.h"
#include "se_agent_runtime.pb.h"
#include "syserr.pb.h"
#include "vs_runtime.pb.h"

namespace {

using namespace kuv::testing::schema;

TEST(SeAgentRuntimeFile, Frame) {
  ExpectFileFrame(
      {"se_agent_runtime.proto",
       {"common.proto", "options.proto", "vs.proto", "pool.proto", "health_monitor.proto",
        "network_profile.proto", "application_profile.proto", "application_policy.proto",
        "analytics_profile.proto", "ssl.proto", "network_policy.proto", "match.proto",
        "vrf.proto", "vs_runtime.proto", "application_persistence_profile.proto",
        "vs_ravizevizo.proto", "se_group.proto", "cloud_objects.proto", "micro_service.proto",
        "syserr.proto", "gslb.proto", "config_fault.proto", "l4_policy.proto"},
       {"SeAgentVnicNwRuntime", "SeAgentVnicRuntime", "SeAgentRoute", "SeAgentVrfRuntime",
        "SeAgentVnicDBRuntime", "SeAgentGraphDBNodeConfig", "SeAgentGraphDBNodeTxnDetail",
        "SeAgentGraphDBNodeTxnStats", "SeAgentGraphDBNodeStats", "SeAgentGraphDBNodeObject",
        "SeAgentGraphDBNodeInfo", "SeAgentGraphDBRuntime", "SeAgentSharedDBStats",
        "SeAgentStateRuntime", "InterfaceLacpEntry", "InterfaceLacpRuntime",
        "NamespaceLldpEntry", "InterfaceLldpEntry", "LldpRuntime", "SeAgentFilter",
        "SeAgentAssertStatRuntime"},
       {"SeAgentVnicNwRuntimeOrigin", "SeAgentRouteOrigin"}},
      {.proto2 = true, .no_file_options = true, .no_nested_enums = true, .no_oneofs = true});

  // Field order is number order everywhere except in the assertion statistics.
  const FileDescriptor* file = File("se_agent_runtime.proto");
  // ASSERT rather than EXPECT, because the loop below dereferences file; a failed lookup has to
  // end the test here.
  ASSERT_NE(file, nullptr);
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    // AllOptions must come back empty for each message, so a message-level option added anywhere
    // in the file fails here under the message's name.
    EXPECT_EQ(AllOptions(d->options()), "") << d->name();
    // The skipped message still gets the option check above. Its order is pinned exactly after the
    // loop, so a change there is caught too.
    if (d->name() == "SeAgentAssertStatRuntime") continue;
    std::vector<int> numbers = DeclaredNumbers(d);
    // Field numbers are unique within a message, so sorted here means strictly rising. Appending a
    // field with a lower number than its predecessor fails, even though it would be wire
    // compatible.
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end())) << d->name();
  }
  EXPECT_EQ(DeclaredNumbers(SeAgentAssertStatRuntime::descriptor()), std::vector<int>({2, 1}));
}

// The two enums number the same pair of sources differently: the vNIC origin starts at 0 and the
// route origin at 1. Code that casts one to the other would turn CONTROLLER=1 into RT_NETLINK=1.
TEST(SeAgentRuntimeFile, OriginEnums) {
  EXPECT_EQ(EnumListing(SeAgentVnicNwRuntimeOrigin_descriptor()), "NETLINK=0 CONTROLLER=1");
  EXPECT_EQ(EnumListing(SeAgentRouteOrigin_descriptor()), "RT_NETLINK=1 RT_CONTROLLER=2");
  // The probe starts below zero and runs past the last declared value, so a number added next to
  // the existing ones shows up as an extra element.
  EXPECT_EQ(ValidIn(SeAgentVnicNwRuntimeOrigin_IsValid, -1, 4), std::vector<int>({0, 1}));
  EXPECT_EQ(ValidIn(SeAgentRouteOrigin_IsValid, -1, 4), std::vector<int>({1, 2}));
}

// Builds the full table of declared defaults in two steps, literal entries first and the
// shared-database counters by loop, then compares it with what the file declares. Equality works
// both ways: a new default that is missing from the table fails as well as a lost one.
TEST(SeAgentRuntimeFile, DeclaredDefaults) {
  std::map<std::string, std::string> want = {
      {"SeAgentGraphDBNodeInfo.num_obj", "0"},
      {"SeAgentGraphDBNodeInfo.num_obj_active", "0"},
      {"SeAgentGraphDBNodeInfo.num_obj_awaiting_dp", "0"},
      {"SeAgentGraphDBNodeInfo.num_obj_error", "0"},
      {"SeAgentGraphDBNodeInfo.num_obj_ew_subnet_error", "0"},
      {"SeAgentGraphDBRuntime.total_obj", "0"},
      {"SeAgentGraphDBRuntime.total_obj_active", "0"},
      {"SeAgentGraphDBRuntime.total_obj_awaiting_dp", "0"},
      {"SeAgentGraphDBRuntime.total_obj_error", "0"},
      {"SeAgentGraphDBRuntime.total_obj_ew_subnet_error", "0"},
      {"SeAgentGraphDBRuntime.graph_version", "0"},
      {"SeAgentGraphDBRuntime.se_datastore_version", "0"},
  };
  // Every shared-database field from number 3 on declares its default: 0 for
  // the counters, the two settings 100 and 1000.
  const Descriptor* sdb = SeAgentSharedDBStats::descriptor();
  for (int i = 0; i < sdb->field_count(); ++i) {
    const FieldDescriptor* f = sdb->field(i);
    // Fields 1 and 2 declare no default, so they must stay out of the table; adding them would
    // create keys that DeclaredDefaults does not return.
    if (f->number() < 3) continue;
    // The two settings are chosen by number, not by name. Default values are compared as text,
    // hence the quoted numbers.
    want["SeAgentSharedDBStats." + f->name()] =
        f->number() == 86 ? "100" : f->number() == 87 ? "1000" : "0";
  }
  // 12 literal entries plus 65 from the loop, which are the 67 fields of SeAgentSharedDBStats less
  // numbers 1 and 2. Adding a counter with a default changes this total and the field count in the
  // gap test further down.
  EXPECT_EQ(want.size(), 77u);
  EXPECT_EQ(DeclaredDefaults("se_agent_runtime.proto"), want);
  // The loop above trusts 86 and 87 to be the two settings. Pinning their names keeps a
  // renumbering from moving the special values to other fields unnoticed.
  EXPECT_EQ(SeAgentSharedDBStats::descriptor()->FindFieldByNumber(86)->name(),
            "to_redis_pipeline_size");
  EXPECT_EQ(SeAgentSharedDBStats::descriptor()->FindFieldByNumber(87)->name(),
            "to_redis_scan_batch_size");
}

TEST(SeAgentRuntimeFile, FieldOptions) {
  // Keys are message.field and values are the whole option text of the field. Several options are
  // joined by a comma and a space, while a comma without a space, as in 18.1.5,18.2.1, belongs to
  // a single value.
  const std::map<std::string, std::string> want = {
      {"SeAgentVnicRuntime.vrf_uuid", "hyperlink_to=VrfContext"},
      {"SeAgentVnicRuntime.ip6_autocfg_enabled", "introduced_in=18.1.1"},
      {"SeAgentRoute.vrf_uuid", "hyperlink_to=VrfContext"},
      {"SeAgentRoute.gwmon_disable", "introduced_in=17.1.1"},
      {"SeAgentGraphDBNodeConfig.gslbgeodbprofile", "introduced_in=17.1.1"},
      {"SeAgentGraphDBNodeConfig.gslb", "introduced_in=17.1.1"},
      {"SeAgentGraphDBNodeConfig.l4_connection_policy", "introduced_in=17.2.7"},
      {"SeAgentGraphDBRuntime.se_uuid", "hyperlink_to=ServiceEngine"},
      {"SeAgentGraphDBRuntime.gslbhealthmonitor", "deprecated_in=17.1.3"},
      {"SeAgentGraphDBRuntime.gslbgeodbprofile", "introduced_in=17.1.1"},
      {"SeAgentGraphDBRuntime.gslb", "introduced_in=17.1.1"},
      {"SeAgentGraphDBRuntime.l4connectionpolicy", "introduced_in=17.2.7"},
      {"SeAgentGraphDBRuntime.se_datastore_version",
       "f_description=Current SE Datastore Version to which the se is synchronized., "
       "introduced_in=18.1.5,18.2.1"},
      {"SeAgentGraphDBRuntime.se_datastore_sync_subscribe_thread_running",
       "f_description=If the SE Datastore Sync/Sub thread is running., "
       "introduced_in=18.1.5,18.2.1"},
      {"SeAgentGraphDBRuntime.se_datastore_synced",
       "f_description=If the SE has fully sync'd a config tree from SE Datastore., "
       "introduced_in=18.1.5,18.2.1"},
      {"SeAgentGraphDBRuntime.se_datastore_processing_notification",
       "f_description=If the SE is actively processing an SE Datastore notification., "
       "introduced_in=18.1.5,18.2.1"},
      {"SeAgentSharedDBStats.vs_uuid", "hyperlink_to=VirtualService"},
      {"SeAgentStateRuntime.num_dispatcher_cpu", "introduced_in=17.2.8"},
      {"SeAgentStateRuntime.num_flow_cpu", "introduced_in=17.2.8"},
      {"SeAgentStateRuntime.num_queues", "introduced_in=17.2.8"},
      {"LldpRuntime.namespace_lldp_summary", "introduced_in=17.2.2"},
      {"LldpRuntime.interface_lldp_entry", "introduced_in=17.2.2"},
      {"SeAgentFilter.obj_uuid",
       "f_description=show graphdb node matching the given uuid, introduced_in=18.1.1"},
      {"SeAgentFilter.fault_state",
       "f_description=show graphdb nodes which are in fault state, introduced_in=18.1.1"},
      {"SeAgentFilter.parent_nodes",
       "f_description=show the parent nodes of object matching given uuid, introduced_in=18.1.1"},
      {"SeAgentAssertStatRuntime.se_uuid", "f_description=SE UUID, introduced_in=18.1.5"},
      {"SeAgentAssertStatRuntime.seassertstat_entries",
       "f_description=Show the assert statistics, introduced_in=18.1.5, "
       "aggregate=AGGREGATE_TYPE_ALL"},
  };
  std::map<std::string, std::string> got;
  const FileDescriptor* file = File("se_agent_runtime.proto");
  ASSERT_NE(file, nullptr);
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    for (int j = 0; j < d->field_count(); ++j) {
      const std::string options = AllOptions(d->field(j)->options());
      // Fields without options are left out, so the table lists just the annotated ones. A field
      // that gains its first option appears as an extra key, and one that loses its last option as
      // a missing key.
      if (!options.empty()) got[d->name() + "." + d->field(j)->name()] = options;
    }
  }
  EXPECT_EQ(got, want);
}

// Scans the number space of the statistics message for holes. A new counter placed in a hole, a
// removed counter and a counter beyond the end each break one of the checks.
TEST(SeAgentRuntimeFile, SharedDbStatsLeavesTheGapsBetweenFamilies) {
  std::set<int> declared;
  // A set gives quick membership tests and keeps the numbers sorted, which the check of the
  // highest number relies on.
  for (int n : DeclaredNumbers(SeAgentSharedDBStats::descriptor())) declared.insert(n);
  std::vector<int> free;
  for (int n = 1; n <= 96; ++n)
    if (declared.count(n) == 0) free.push_back(n);
  EXPECT_EQ(free, std::vector<int>({7, 8, 13, 14, 19, 20, 25, 26, 31, 32, 37, 38, 43, 44, 49,
                                     50, 55, 56, 61, 62, 67, 68, 73, 74, 79, 84, 85, 88, 92}));
  // 96 scanned numbers less the 29 free ones leave 67. A field numbered above 96 would escape the
  // scan but still raise this count.
  EXPECT_EQ(declared.size(), 67u);
  EXPECT_EQ(*declared.rbegin(), 96);
  // The pipeline flush family has no _err_not_conn counter.
  EXPECT_EQ(SeAgentSharedDBStats::descriptor()->FindFieldByName("to_redis_pipeline_flush_err_not_conn"),
            nullptr);
}

// ---- vNICs, VRFs and routes ------------------------------------------------------------------

TEST(SeAgentRoute, OriginReadsRtNetlinkUnsetAndZeroIsUnknown) {
  SeAgentRoute route;
  // The enum field declares no default, so proto2 reads its first declared value, here RT_NETLINK
  // with number 1. The reading alone can't tell an unset origin from one set to RT_NETLINK;
  // has_origin can.
  EXPECT_EQ(route.origin(), RT_NETLINK);
  EXPECT_FALSE(route.has_origin());
  route.set_origin(RT_CONTROLLER);
  route.Clear();
  EXPECT_EQ(route.origin(), RT_NETLINK);
  // Reading origin and clearing the message leave nothing to serialize. The partial form is needed
  // because the required fields of the route are unset.
  EXPECT_EQ(Partial(route), "");

  // 30 00 is field 6 (origin) with value 0, and 38 01 is field 7 (default_gw) set to true. Zero is
  // not a member of the route origin enum.
  auto parsed = Parse("SeAgentRoute", "30 00 38 01");
  const auto& r = static_cast<const SeAgentRoute&>(*parsed);
  EXPECT_FALSE(r.has_origin());
  EXPECT_TRUE(r.default_gw());
  // A proto2 parser moves an enum number it does not know to the unknown fields instead of failing
  // or storing it, so the value survives while the field stays unset.
  EXPECT_EQ(UnknownVarints(r, 6), std::vector<uint64_t>({0}));
  // Known fields are written first and unknown ones after them, so the two pairs change places
  // compared with the input.
  EXPECT_EQ(Wire(r), "38 01 30 00");

  // mode has no default and reads DHCP; an undeclared mode is kept unknown.
  SeAgentVnicNwRuntime nw;
  EXPECT_EQ(nw.mode(), DHCP);
  // 10 is the key of field 2 as a varint, and 9 is the undeclared mode.
  auto bad_mode = Parse("SeAgentVnicNwRuntime", "10 09");
  EXPECT_EQ(UnknownVarints(*bad_mode, 2), std::vector<uint64_t>({9}));
}

TEST(SeAgentVnic, WireForms) {
  SeAgentVnicRuntime vnic;
  vnic.set_pushed_to_dataplane(true);
  vnic.set_vrf_uuid("v");
  vnic.set_ip6_autocfg_enabled(false);
  // Keys from field 16 on need two bytes: 80 01 is field 16, A2 01 field 20 as a length-delimited
  // string and B0 01 field 22. The last field is written although it is false, because proto2
  // writes whatever has been set.
  EXPECT_EQ(Wire(vnic), "80 01 01 A2 01 01 76 B0 01 00");

  SeAgentVrfRuntime vrf;
  vrf.set_vrf_id(-1);
  // A negative int32 is sign-extended to 64 bits before encoding, so -1 costs ten bytes after the
  // key.
  EXPECT_EQ(Wire(vrf), "10 FF FF FF FF FF FF FF FF FF 01");
  SeAgentRoute route;
  route.set_vrf_id(4294967295u);
  route.set_default_gw(true);
  // The largest uint32 is not sign-extended and fits in five bytes. default_gw (field 7) precedes
  // vrf_id (field 9) although it was set second.
  EXPECT_EQ(Wire(route), "38 01 48 FF FF FF FF 0F");
  // Without Clear, the vrf_id of -1 set above would be written in front of the gateway.
  vrf.Clear();
  // The gateway is a string here but a bool in SeAgentRoute. Both are field 7, with key 3A for the
  // string and 38 for the bool.
  vrf.set_default_gw("10.0.0.1");
  EXPECT_EQ(Wire(vrf), "3A 08 31 30 2E 30 2E 30 2E 31");
}

// Checks which required fields are reported missing, both directly in a record and inside embedded
// ones. A submessage that is present has to be complete itself, even where the field that holds it
// is optional.
TEST(SeAgentVnic, RequiredFieldsReachIntoAddressesContextsAndRoutes) {
  struct Case {
    const char* type;
    const char* text;
    // The exact text of InitializationErrorString: paths joined by a comma and a space, with an
    // index for repeated fields. An empty string means that the message is complete.
    const char* missing;
  };
  // The second case sets ip and mode but leaves out the mask inside ip, so the path reads ip.mask.
  // In the vNIC database case the gap lies two levels down and both indexes appear:
  // vnic[0].nw[0].ip.
  const Case cases[] = {
      {"SeAgentVnicNwRuntime", "ref_cnt: 1", "ip, mode"},
      {"SeAgentVnicNwRuntime", "ip { ip_addr { addr: '10.0.0.1' type: V4 } } mode: STATIC",
       "ip.mask"},
      {"SeAgentVnicRuntime",
       "if_name: 'a' linux_name: 'b' mac_address: 'c' pci_id: 'd' dhcp_enabled: false "
       "enabled: true",
       "connected"},
      {"SeAgentRoute", "dst_ip { addr: '0.0.0.0' type: V4 } mask: 0", "gateway"},
      {"SeAgentVrfRuntime", "vrf_context { name: 'global' } vrf_id: 0 ns_created: true ns: 'n'",
       "vrf_context.uuid"},
      {"SeAgentVrfRuntime",
       "vrf_context { uuid: 'vrf-1' name: 'global' } vrf_id: 0 ns_created: true ns: 'n' "
       "route { dst_ip { addr: '0.0.0.0' type: V4 } mask: 0 }",
       "route[0].gateway"},
      {"SeAgentVnicDBRuntime", "vnic { if_name: 'a' linux_name: 'b' mac_address: 'c' pci_id: 'd' "
       "dhcp_enabled: false enabled: true connected: true nw { mode: VIP } }",
       "vnic[0].nw[0].ip"},
      {"SeAgentVnicDBRuntime", "se_uuid: 's' num_vnics: 0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " { " + c.text + " }");
    auto m = Make(c.type, c.text);
    // The expected completeness is derived from the missing text, so a case can't contradict
    // itself.
    EXPECT_EQ(m->IsInitialized(), std::string(c.missing).empty());
    EXPECT_EQ(m->InitializationErrorString(), c.missing);
  }
}

// ---- Graph database --------------------------------------------------------------------------

TEST(SeAgentGraphDB, ConfigKindsTakeTwoByteKeysInNumberOrder) {
  SeAgentGraphDBNodeConfig config;
  // No kind of configuration is required, so an empty node config is complete and takes no bytes.
  // Presence of a submessage is what tells the kinds apart.
  EXPECT_TRUE(config.IsInitialized());
  EXPECT_EQ(Partial(config), "");
  // Each mutable_ call makes its submessage present though empty. The calls run against the
  // expected output order, which shows that serialization does not follow the order of setting.
  config.mutable_l4_connection_policy();
  config.mutable_gslb();
  config.mutable_gslbgeodbprofile();
  config.mutable_gslbservice();
  config.mutable_virtual_service_se();
  // The keys decode to fields 1001, 1023, 1025, 1026 and 1027, each followed by length 0. For
  // example, CA 3E is 0x4A + 62 * 128 = 8010, which is 1001 * 8 + 2.
  EXPECT_EQ(Wire(config), "CA 3E 00 FA 3F 00 8A 40 00 92 40 00 9A 40 00");
  EXPECT_EQ(SeAgentGraphDBNodeConfig::descriptor()->FindFieldByNumber(1024), nullptr);
  EXPECT_EQ(SeAgentGraphDBNodeConfig::descriptor()->field_count(), 26);

  // An unknown 1024 comes back after l4_connection_policy.
  auto parsed = Parse("SeAgentGraphDBNodeConfig", "80 40 05 9A 40 00");
  // 80 40 is 8192, or 1024 * 8 with wire type 0. Its value 5 is kept and moves behind the declared
  // field 1027.
  EXPECT_EQ(Wire(*parsed), "9A 40 00 80 40 05");
}

TEST(SeAgentGraphDB, NodeObjectStatusIsRequiredAndUnknownCodesStayUnknown) {
  SeAgentGraphDBNodeObject obj;
  // An unset status reads as success, so a reader has to check has_status or IsInitialized before
  // trusting it.
  EXPECT_EQ(obj.status(), SYSERR_SUCCESS);
  EXPECT_FALSE(obj.IsInitialized());
  obj.set_status(SYSERR_SEAGENT_OBJ_ACTIVE);
  obj.add_fault();  // no required fields: never makes the object incomplete
  // The history entry sits two submessages deep and is empty, yet the object stays complete, so
  // nothing on this path has a required field left unset.
  obj.mutable_stats()->mutable_update_stats()->add_history();
  EXPECT_TRUE(obj.IsInitialized());
  // An empty pool lacks its own required fields, and that makes the whole node object incomplete
  // although its status is still set.
  obj.mutable_config()->mutable_pool();
  EXPECT_FALSE(obj.IsInitialized());

  // 14014 is not a system error code.
  auto parsed = Parse("SeAgentGraphDBNodeObject", "08 BE 6D 12 01 72");
  // BE 6D decodes to 62 + 109 * 128 = 14014 in field 1. The string r in field 2 is known and is
  // written first on the way back.
  const auto& o = static_cast<const SeAgentGraphDBNodeObject&>(*parsed);
  EXPECT_FALSE(o.has_status());
  EXPECT_EQ(o.status(), SYSERR_SUCCESS);
  // The number on the wire does not satisfy the required status, because it went to the unknown
  // fields.
  EXPECT_FALSE(o.IsInitialized());
  EXPECT_EQ(UnknownVarints(o, 1), std::vector<uint64_t>({14014}));
  EXPECT_EQ(Wire(o), "12 01 72 08 BE 6D");
  EXPECT_EQ(static_cast<int>(SYSERR_SEAGENT_VS_CHILD_PARENT_UUID_MISSING), 14012);
}

TEST(SeAgentGraphDB, RuntimeRequiresTotalObjAndReportsPaths) {
  SeAgentGraphDBRuntime rt;
  // The declared default of a required field can be read while unset but does not count as a
  // value, so the message is still incomplete.
  EXPECT_EQ(rt.total_obj(), 0);
  EXPECT_FALSE(rt.IsInitialized());
  rt.mutable_virtualservice()->add_obj();
  // The record's own missing field comes first, then the path through the submessage. The empty
  // obj element added above is what causes the second entry.
  EXPECT_EQ(rt.InitializationErrorString(), "total_obj, virtualservice.obj[0].status");
  rt.Clear();
  // Setting the default value explicitly is enough to meet the requirement, and the zero is then
  // written as 10 00.
  rt.set_total_obj(0);
  EXPECT_TRUE(rt.IsInitialized());
  EXPECT_EQ(Wire(rt), "10 00");

  auto info = Make("SeAgentGraphDBNodeInfo", "obj { reason: 'r' }");
  EXPECT_EQ(info->InitializationErrorString(), "obj[0].status");
}

TEST(SeAgentGraphDB, RuntimeKeys) {
  struct Case {
    const char* text;
    const char* wire;
  };
  // 7A 00 is field 15, the last with a one-byte key, and 82 01 is field 16. 4294967296 is 2 to the
  // power 32 and takes five bytes, so the datastore version has to be a 64-bit field.
  const Case cases[] = {
      {"se_uuid: 's'", "0A 01 73"},
      {"virtualservice {}", "3A 00"},
      {"ipaddrgroup {}", "7A 00"},
      {"stringgroup {}", "82 01 00"},
      {"gslbhealthmonitor {}", "E2 01 00"},
      {"gslb {} graph_version: 3 l4connectionpolicy {}", "F2 01 00 F8 01 03 82 02 00"},
      {"se_datastore_version: 4294967296", "88 02 80 80 80 80 10"},
      {"se_datastore_sync_subscribe_thread_running: true se_datastore_synced: false "
       "se_datastore_processing_notification: true",
       "90 02 01 98 02 00 A0 02 01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Wire(*Make("SeAgentGraphDBRuntime", c.text)), c.wire);
  }
}

// ---- Shared database, state, LACP/LLDP and assertions -------------------------------------------

TEST(SeAgentSharedDBStats, SettingsReadTheirDefaultsUntilSet) {
  SeAgentSharedDBStats stats;
  EXPECT_EQ(stats.to_redis_pipeline_size(), 100);
  EXPECT_EQ(stats.to_redis_scan_batch_size(), 1000);
  EXPECT_EQ(Partial(stats), "");
  stats.set_to_redis_pipeline_size(100);
  // A value equal to the default is written once it has been set. B0 05 is 688, which is 86 * 8,
  // and 64 is 100 in hex.
  EXPECT_EQ(Wire(stats), "B0 05 64");
  stats.set_to_redis_scan_batch_size(5);
  stats.Clear();
  EXPECT_EQ(stats.to_redis_scan_batch_size(), 1000);
  EXPECT_FALSE(stats.has_to_redis_scan_batch_size());

  stats.set_dp_to_redis_sync_err(-1);
  // 80 06 is the key of field 96, the highest number in the message; the negative count takes ten
  // bytes.
  EXPECT_EQ(Wire(stats), "80 06 FF FF FF FF FF FF FF FF FF 01");

  // Numbers in the gaps are kept and written back.
  auto parsed = Parse("SeAgentSharedDBStats", "38 01 C0 05 02 E0 05 03 18 04");
  // The input holds the undeclared fields 7, 88 and 92 before the declared field 3. Field 3 moves
  // to the front, and the others follow in the order in which they arrived.
  EXPECT_EQ(Wire(*parsed), "18 04 38 01 C0 05 02 E0 05 03");
}

TEST(SeAgentStateRuntime, EmbeddedRequiredFieldsDecideInitialization) {
  struct Case {
    const char* text;
    const char* missing;
  };
  // The first two cases differ just in redis_db: 0. An explicit zero completes the entry; an
  // absent field does not.
  const Case cases[] = {
      {"vs_redis_map { vs_uuid: 'v' redis_ip: '1.1.1.1' redis_port: 6379 }",
       "vs_redis_map[0].redis_db"},
      {"vs_redis_map { vs_uuid: 'v' redis_ip: '1.1.1.1' redis_port: 6379 redis_db: 0 }", ""},
      {"last_heartbeat_recv_time { secs: 5 }", "last_heartbeat_recv_time.usecs"},
      {"sdb_stats {}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = Make("SeAgentStateRuntime", c.text);
    EXPECT_EQ(m->InitializationErrorString(), c.missing);
  }

  auto with_sdb = Make("SeAgentStateRuntime", "sdb_stats {}");
  // The entry is present with length 0, under key EA 01 for field 29. None of its 65 defaults is
  // put on the wire.
  EXPECT_EQ(Wire(*with_sdb), "EA 01 00");
  SeAgentStateRuntime back;
  // The assertion guards sdb_stats(0) below, which may be read only if the parse produced an
  // entry.
  ASSERT_TRUE(back.ParseFromString(Partial(*with_sdb)));
  // The bytes carried no settings, so 100 and 1000 come from the schema of the reader. A reader
  // with different defaults would see different values for the same data.
  EXPECT_EQ(back.sdb_stats(0).to_redis_pipeline_size(), 100);
  EXPECT_EQ(back.sdb_stats(0).to_redis_scan_batch_size(), 1000);

  // 23 is not declared; it survives a round trip.
  auto parsed = Parse("SeAgentStateRuntime", "B8 01 07 0A 01 73");
  // B8 01 is 184, or 23 * 8, so the 7 belongs to field 23.
  EXPECT_EQ(UnknownVarints(*parsed, 23), std::vector<uint64_t>({7}));
  EXPECT_EQ(Wire(*parsed), "0A 01 73 B8 01 07");
}

TEST(SeAgentStateRuntime, ClearingATimeStampMakesItAbsent) {
  SeAgentStateRuntime state;
  state.mutable_last_se_online_time()->set_secs(9);
  state.mutable_last_se_online_time()->set_usecs(1);
  state.set_num_cpu(-1);
  state.set_num_queues(4294967295u);
  // Field 3 holds the sign-extended -1, field 40 the four-byte time stamp and field 49 the largest
  // uint32 in five bytes. The order is by number, not by the calls above.
  EXPECT_EQ(Wire(state), "18 FF FF FF FF FF FF FF FF FF 01 C2 02 04 08 09 10 01 88 03 FF FF FF FF 0F");
  state.clear_last_se_online_time();
  EXPECT_FALSE(state.has_last_se_online_time());
  // Reading a cleared submessage returns the default instance, so no null check is needed. A
  // mutable_ call would make the field present again.
  EXPECT_EQ(state.last_se_online_time().secs(), 0);
  EXPECT_EQ(state.last_se_online_time().usecs(), 0);
}

TEST(SeAgentLldp, EntriesAndViews) {
  EXPECT_TRUE(InterfaceLacpRuntime().IsInitialized());
  EXPECT_TRUE(LldpRuntime().IsInitialized());

  auto lldp = Make("LldpRuntime", "namespace_lldp_summary { ns_name: 'ns' } "
                                  "interface_lldp_entry { status: 'up' }");
  // The namespace entry is complete with ns_name alone, so the sole gap is intf_name; a status
  // without an interface name is not enough.
  EXPECT_EQ(lldp->InitializationErrorString(), "interface_lldp_entry.intf_name");

  // The entry messages share one shape.
  InterfaceLacpEntry lacp;
  lacp.set_intf_name("eth1");
  lacp.set_status("up");
  InterfaceLldpEntry as_lldp;
  // The wire holds field numbers and types but no message names, so LACP bytes parse as an LLDP
  // entry while both number their fields alike. Renumbering one of them breaks this.
  ASSERT_TRUE(as_lldp.ParseFromString(Partial(lacp)));
  EXPECT_EQ(as_lldp.intf_name(), "eth1");
  EXPECT_EQ(as_lldp.status(), "up");

  // A second interface entry merges into the first.
  auto merged = Parse("LldpRuntime", "12 08 0A 01 61 12 03 6F 6E 65 12 03 0A 01 62");
  // The first entry carries a and one, the second just b. The field is singular, so the parser
  // merges them: the later name wins and the status of the first entry remains.
  const auto& rt = static_cast<const LldpRuntime&>(*merged);
  EXPECT_EQ(rt.interface_lldp_entry().intf_name(), "b");
  EXPECT_EQ(rt.interface_lldp_entry().status(), "one");
}

TEST(SeAgentAssertStats, DeclaredBeforeButWrittenAfter) {
  SeAgentAssertStatRuntime stats;
  stats.set_se_uuid("s");
  stats.add_seassertstat_entries();
  // The entry is field 1 and is empty, hence 0A 00; se_uuid is field 2 and follows, although it is
  // declared and set first.
  EXPECT_EQ(Wire(stats), "0A 00 12 01 73");
  SeAgentFilter filter;
  filter.set_fault_state(false);
  // An explicit false is written, so a filter that asks for no fault state differs from one that
  // leaves the field out.
  EXPECT_EQ(Wire(filter), "10 00");
}

}  // namespace
