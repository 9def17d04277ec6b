// The detail messages of the SE, SE manager, resource manager, resource
// monitor, VS manager and GSLB events: the six file frames, the one declared
// default, the summary templates and formatter names, the field options the
// event display reads, the required-field rules (also through imported
// runtime records) and the wire forms with their field-number quirks.

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "gslb_events.pb.h"
#include "options.pb.h"
#include "res_mgr_events.pb.h"
#include "res_monitor_events.pb.h"
#include "schema_test_support.h"
#include "se_events.pb.h"
#include "semgr_events.pb.h"
#include "vs_mgr_events.pb.h"

namespace {

using namespace kuv::testing::schema;

// The loops in the tests below walk this array, so their totals (62 messages, the per-file field
// counts) cover exactly these six files. A further event file needs an entry here as well as its
// own ExpectFileFrame call, because the frame test names its files itself and does not read the
// array.
const char* const kFiles[] = {"se_events.proto",          "semgr_events.proto",
                              "res_mgr_events.proto",     "vs_mgr_events.proto",
                              "res_monitor_events.proto", "gslb_events.proto"};

// ---------------------------------------------------------------------------
// Files

TEST(EventDetailFiles, FramesInDeclarationOrder) {
  // One set of rules serves the six calls, so loosening a flag here loosens it for every file.
  // Designated initializers must follow the order in which FrameRules declares its members; C++
  // rejects them otherwise.
  const kuv::testing::schema::FrameRules rules{.proto2 = true, .no_nested_enums = true,
                                               .no_oneofs = true};
  // The braces hold the file name, its imports, its message names and an empty last list. A
  // message added to one of these files touches more than this list: the total of 62 in
  // FreshInstanceOfEveryMessage changes, and so do the summary table if the message carries
  // options, the missing table if it has required fields, and the field counts if the file is
  // se_events.proto.
  ExpectFileFrame({"se_events.proto",
                   {"common.proto", "options.proto", "pool.proto",
                    "application_persistence_profile.proto", "health_monitor_runtime.proto",
                    "log_common.proto", "gslb.proto"},
                   {"SePoolLbEventDetails", "SeThreshEventDetails", "SeHmEventShmDetails",
                    "SeHmEventServerDetails", "SeHmEventPoolDetails", "SeHmEventVsDetails",
                    "SeHmEventGslbPoolMemberDetails", "SeHmEventGslbPoolDetails",
                    "SeHmEventGSDetails", "SePersistenceEventDetails", "SeExternalHMRestartDetails",
                    "SeHBEventDetails", "SeVsFaultEventDetails", "SeIpfailureEventDetails",
                    "SeIpAddedEventDetails", "SeIpRemovedEventDetails", "SeDupipEventDetails",
                    "SeGatewayHeartbeatFailedDetails", "SeGatewayHeartbeatSuccessDetails",
                    "SeBgpPeerStateChangeDetails", "SeVnicDownEventDetails", "SeVnicUpEventDetails",
                    "SeGeoDbDetails", "SeVnicTxQueueStallEventDetails",
                    "SeIP6DadFailedEventDetails"},
                   {}},
                  rules);
  ExpectFileFrame({"semgr_events.proto", {"options.proto", "common.proto"}, {"SeMgrEventDetails"}, {}},
                  rules);
  ExpectFileFrame({"res_mgr_events.proto",
                   {"options.proto"},
                   {"RmSpawnSeEventDetails", "RmDeleteSeEventDetails", "RmModifyVnic", "RmAddVnic",
                    "RmModifyNetworksEventDetails", "RmAddNetworksEventDetails",
                    "RmBindVsSeEventDetails", "RmUnbindVsSeEventDetails", "RmRebootSeEventDetails",
                    "RmSeBootupFailEventDetails", "RmSeIpFailEventDetails",
                    "HostUnavailEventDetails", "SwitchoverEventDetails",
                    "SwitchoverFailEventDetails"},
                   {}},
                  rules);
  ExpectFileFrame({"vs_mgr_events.proto",
                   {"options.proto", "vs_runtime.proto", "vs.proto"},
                   {"VsFsmEventDetails", "VsPoolNwFilterEventDetails", "VsScaleOutEventDetails",
                    "VsScaleInEventDetails", "VsMigrateEventDetails", "VsErrorEventDetails",
                    "VsAwaitingSeEventDetails", "VsInitialPlacementEventDetails"},
                   {}},
                  rules);
  ExpectFileFrame({"res_monitor_events.proto",
                   {"options.proto", "vs.proto", "upgrade.proto"},
                   {"AllSeUpgradeEventDetails", "SeUpgradeEventDetails",
                    "SeUpgradeScaleoutEventDetails", "SeUpgradeScaleinEventDetails",
                    "SeUpgradeMigrateEventDetails", "SeUpgradeVsDisruptedEventDetails",
                    "RebalanceScaleoutEventDetails", "RebalanceScaleinEventDetails",
                    "RebalanceMigrateEventDetails", "DisableSeMigrateEventDetails",
                    "SeMigrateEventDetails", "VipScaleDetails"},
                   {}},
                  rules);
  ExpectFileFrame({"gslb_events.proto",
                   {"options.proto", "gslb_runtime.proto"},
                   {"GslbStatus", "GslbServiceStatus"},
                   {}},
                  rules);
}

// The options are compared as one printed text instead of being read one by one, so a second file
// option, even one this test has never heard of, lengthens the string and fails the comparison.
TEST(EventDetailFiles, OnlyFileOptionIsCcGenericServices) {
  for (const char* name : kFiles) {
    SCOPED_TRACE(name);
    const FileDescriptor* file = File(name);
    // ASSERT leaves the test at once, which is needed because the next lines dereference the
    // pointer. A file missing from the pool thus fails with its name in the trace instead of
    // crashing the binary.
    ASSERT_NE(file, nullptr);
    google::protobuf::FileDescriptorProto proto;
    // CopyTo turns the descriptor back into its message form, where both the options and the
    // presence of the syntax field can be inspected.
    file->CopyTo(&proto);
    EXPECT_EQ(proto.options().ShortDebugString(), "cc_generic_services: true");
    EXPECT_FALSE(proto.has_syntax());  // proto2 writes no syntax field
  }
}

// Keys have the form Message.field and values are the default as text. The maps are compared
// whole, so the test fails when a default is added in one of the six files just as it does when
// the one on hb_type is lost or changed.
TEST(EventDetailFiles, HbTypeIsTheOnlyDeclaredDefault) {
  std::map<std::string, std::string> all;
  for (const char* name : kFiles) {
    // Merging the files into one map loses nothing, since no message name occurs in two of them
    // and the key begins with that name.
    for (const auto& [field, value] : DeclaredDefaults(name)) all[field] = value;
  }
  EXPECT_EQ(all, (std::map<std::string, std::string>{{"SeHBEventDetails.hb_type", "1"}}));
}

// Declaration order differs from number order in two messages only; the
// numbering gaps and high numbers are where transcriptions slip.
TEST(EventDetailFiles, DeclarationOrderAndNumberGaps) {
  // The vectors are compared element by element, so order counts as well as content:
  // SeGeoDbDetails declares 8 between 2 and 4, and a sorted list would fail. Its missing 3 and the
  // missing 1 of RmAddVnic are relied on again in UndeclaredNumbersAreKeptAndWrittenLast, which
  // feeds those numbers as unknown fields. An empty list stands for a message without fields.
  const std::map<std::string, std::vector<int>> want = {
      {"SeGeoDbDetails", {1, 2, 8, 4, 5, 6, 7}},
      {"SeIP6DadFailedEventDetails", {1, 7, 3}},
      {"SeVnicTxQueueStallEventDetails", {1, 2, 3, 4}},
      {"RmSpawnSeEventDetails", {1, 2, 3, 10, 11, 12, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26}},
      {"RmDeleteSeEventDetails", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"RmAddVnic", {2, 3, 4}},
      {"VsPoolNwFilterEventDetails", {101, 102, 103}},
      {"VsAwaitingSeEventDetails", {1, 2, 3, 4, 5}},
      {"SeExternalHMRestartDetails", {}},
  };
  // EXPECT with the type name appended lets the loop run on after a mismatch, so one run reports
  // every message whose numbers differ.
  for (const auto& [type, numbers] : want) {
    EXPECT_EQ(DeclaredNumbers(kuv::testing::schema::Type(type)), numbers) << type;
  }
  // SeVnicTxQueueStallEventDetails swaps the names of 2 and 3 against the
  // other vNIC messages.
  EXPECT_EQ(SeVnicTxQueueStallEventDetails::kLinuxNameFieldNumber, 2);
  // Field numbers, not names, decide how bytes are read. Code that copies the number of linux_name
  // from one vNIC message to the other would therefore address if_name instead.
  EXPECT_EQ(SeVnicUpEventDetails::kLinuxNameFieldNumber, 3);
}

// ---------------------------------------------------------------------------
// Options

TEST(EventDetailOptions, SummaryTemplatesAndFormatters) {
  // Every message of the six files: its message options, or "" for none.
  const std::map<std::string, std::string> want = {
      {"SePoolLbEventDetails",
       "m_format_str= 'Pool: %s, Virtual Service: %s, Failure reason : %s, Failure code : %d' % "
       "(pb.pool, pb.virtual_service, pb.reason, pb.failure_code)"},
      {"SeHmEventServerDetails",
       "m_format_str='Server IP Adress: %s Port : %d Hostname : %s' % (pb.ip, pb.port, pb.hostname)"},
      {"SeHmEventPoolDetails", "m_format_func=kuv.util.event_formatters.se_hm_event_format_func"},
      {"SeHmEventGslbPoolMemberDetails", "m_format_str='Member IP Adress: %s' % (pb.ip)"},
      {"SePersistenceEventDetails",
       "m_format_str='Pool: %s, Persistence Type: %d, number of entries: %d, reason: %s' % "
       "(pb.pool, pb.type, pb.entries, pb.reason)"},
      {"SeHBEventDetails",
       "m_format_str='Dataplane HB failed(%d) between SEs (%s, %s)' % "
       "(pb.hb_type, pb.se_uuid1, pb.se_uuid2)"},
      {"SeIpfailureEventDetails",
       "m_format_str='IP Address Allocation Failure, SE %s Vnic %s Network %s Mac %s' % "
       "(pb.se_uuid, pb.vnic_name, pb.network_uuid, pb.mac)"},
      {"SeIpAddedEventDetails",
       "m_format_str='IP Address Added, SE %s Vnic %s Ip %s Mask %d Mode %s Namespace %s Network "
       "%s Mac %s' % (pb.se_uuid, pb.if_name, pb.ip, pb.mask, pb.mode, pb.ns, pb.network_uuid, "
       "pb.mac)"},
      {"SeIpRemovedEventDetails",
       "m_format_str='IP Address Removed, SE %s Vnic %s Ip %s Mask %d Mode %s Namespace %s Network "
       "%s Mac %s' % (pb.se_uuid, pb.if_name, pb.ip, pb.mask, pb.mode, pb.ns, pb.network_uuid, "
       "pb.mac)"},
      {"SeDupipEventDetails",
       "m_format_str='Duplicate IP  Vnic %s  IP %s  Remote Mac %s  Local Mac %s' % "
       "(pb.vnic_name, pb.vnic_ip, pb.remote_mac, pb.local_mac)"},
      {"SeGatewayHeartbeatFailedDetails",
       "m_format_str='Ping heartbeat to gateway IP %s failed vrf %s' % (pb.gateway_ip, pb.vrf_name)"},
      {"SeGatewayHeartbeatSuccessDetails",
       "m_format_str='Ping heartbeat to gateway IP %s vrf %s successful ' % "
       "(pb.gateway_ip, pb.vrf_name)"},
      {"SeBgpPeerStateChangeDetails",
       "m_format_str='BGP peer %s state changed to %s in vrf %s' % "
       "(pb.peer_ip, pb.peer_state, pb.vrf_name)"},
      {"SeVnicDownEventDetails",
       "m_format_str='VNIC is down, SE %s Vnic %s/%s Mac %s' % "
       "(pb.se_uuid, pb.if_name, pb.linux_name, pb.mac)"},
      {"SeVnicUpEventDetails",
       "m_format_str='VNIC is up, SE %s Vnic %s/%s Mac %s' % "
       "(pb.se_uuid, pb.if_name, pb.linux_name, pb.mac)"},
      {"SeVnicTxQueueStallEventDetails",
       "m_format_str='VNIC queue stall detected, SE %s Linux_name %s If_name %s queue %d' % "
       "(pb.se_uuid, pb.linux_name, pb.if_name, pb.queue)"},
      {"SeIP6DadFailedEventDetails",
       "m_format_str='DAD failed on SE %s for %s on interface %s' % "
       "(pb.se_uuid, pb.dad_ip, pb.if_name)"},
      {"RmSpawnSeEventDetails",
       "m_format_func=kuv.util.event_formatters.rm_spawn_se_event_format_func"},
      {"RmModifyNetworksEventDetails",
       "m_format_func=kuv.util.event_formatters.rm_modify_networks_event_format_func"},
      {"RmAddNetworksEventDetails",
       "m_format_func=kuv.util.event_formatters.rm_add_networks_event_format_func"},
      {"RmBindVsSeEventDetails",
       "m_format_str='Binding virtualservice %s to SE %s' % (pb.vs_name, pb.se_name)"},
      {"RmUnbindVsSeEventDetails",
       "m_format_str='Unbinding virtualservice %s from SE %s' % (pb.vs_name, pb.se_name)"},
      {"RmRebootSeEventDetails", "m_format_str='Rebooting SE %s reason %s' % (pb.se_name, pb.reason)"},
      {"RmSeBootupFailEventDetails",
       "m_format_str='Service Engine %s failed to bootup and connect to controller' % (pb.se_name)"},
      {"RmSeIpFailEventDetails",
       "m_format_str='Service Engine %s failed to acquire IP addresses on network(s)' % "
       "(pb.se_name)"},
      {"HostUnavailEventDetails", "m_format_str='No Host available to spin up Service Engine VM'"},
      {"SwitchoverEventDetails",
       "m_format_str='VS %s primary switched from %s To %s' % "
       "(pb.vs_name, pb.from_se_name, pb.to_se_name)"},
      {"SwitchoverFailEventDetails",
       "m_format_str='VS %s primary switch from %s failed' % (pb.vs_name, pb.from_se_name)"},
      {"VsPoolNwFilterEventDetails",
       "m_format_str='Filter : %s VM : %s Network : %s' % (pb.filter, pb.name, pb.network)"},
  };
  // The loops below walk the messages, not the table, so a table key that matches no message would
  // go unnoticed. Counting the hits and comparing them with the table size closes that gap.
  int seen = 0;
  for (const char* name : kFiles) {
    const FileDescriptor* file = File(name);
    ASSERT_NE(file, nullptr);
    for (int i = 0; i < file->message_type_count(); ++i) {
      const Descriptor* d = file->message_type(i);
      auto it = want.find(d->name());
      // A message without a table entry must have no options at all. The 29 entries therefore also
      // state that the other 33 of the 62 messages, such as SeThreshEventDetails, carry neither a
      // template nor a formatter.
      EXPECT_EQ(AllOptions(d->options()), it == want.end() ? "" : it->second) << d->name();
      // The comparison yields a bool, which adds 1 for a message found in the table and 0
      // otherwise.
      seen += it != want.end();
    }
  }
  // The cast keeps both sides signed, since size() returns an unsigned type and seen is an int.
  EXPECT_EQ(seen, static_cast<int>(want.size()));
}

// The options on fields, counted per file and kind, and the texts whose
// blanks, spellings or near-duplicates a transcription would "fix".
TEST(EventDetailOptions, FieldOptions) {
  // Keys are the file name, a blank and the kind, for example "se_events.proto hyperlink_to".
  // Looking up a key that was never counted inserts it with 0, and the zero checks further down
  // depend on that.
  std::map<std::string, int> count;
  for (const char* name : kFiles) {
    const FileDescriptor* file = File(name);
    ASSERT_NE(file, nullptr);
    for (int i = 0; i < file->message_type_count(); ++i) {
      const Descriptor* d = file->message_type(i);
      for (int j = 0; j < d->field_count(); ++j) {
        const google::protobuf::FieldOptions& o = d->field(j)->options();
        // HasExtension asks whether the option is present, not what it says, so a description set
        // to an empty text would still be counted.
        if (o.HasExtension(f_description)) ++count[std::string(name) + " f_description"];
        if (o.HasExtension(hyperlink_to)) ++count[std::string(name) + " hyperlink_to"];
        if (o.HasExtension(introduced_in)) ++count[std::string(name) + " introduced_in"];
        // The field total is the base for the other counts: with 117 fields and 107 descriptions
        // in se_events.proto, exactly ten fields there have no description.
        ++count[std::string(name) + " fields"];
      }
    }
  }
  // The totals watch over the fields that the table below does not name. Dropping a description
  // anywhere in se_events.proto changes 107 even when no case mentions that field.
  EXPECT_EQ(count["se_events.proto fields"], 117);
  EXPECT_EQ(count["se_events.proto f_description"], 107);
  EXPECT_EQ(count["se_events.proto hyperlink_to"], 23);
  EXPECT_EQ(count["se_events.proto introduced_in"], 4);
  // The two are site and third_party_site of GslbStatus, both listed with their text in the cases
  // below.
  EXPECT_EQ(count["gslb_events.proto introduced_in"], 2);
  for (const char* name : kFiles) {
    // The name is turned into a std::string because comparing two const char pointers would
    // compare addresses, not characters.
    if (std::string(name) == "se_events.proto") continue;
    EXPECT_EQ(count[std::string(name) + " f_description"], 0) << name;
    EXPECT_EQ(count[std::string(name) + " hyperlink_to"], 0) << name;
  }

  // An empty options text is a claim of its own: the field must carry no options, not merely lack
  // a description.
  struct Case {
    const char* message;
    const char* field;
    const char* options;  // AllOptions, in extension-number order
  };
  // Several rows come in pairs that differ in one detail. The ip field is described in
  // SeIpAddedEventDetails but not in SeIpRemovedEventDetails, linux_name has "Linux" in one
  // message and "linux" in another, and src_uuid gains a "the" in SeHmEventPoolDetails. The blank
  // after "Mask" belongs to the expected text, so an editor or script that trims strings would
  // break the row.
  const Case cases[] = {
      {"SeIpAddedEventDetails", "mask", "f_description=Mask "},
      {"SeIpAddedEventDetails", "mode", "f_description=DCHP or Static"},
      {"SeIpAddedEventDetails", "ip", "f_description=IP added"},
      {"SeIpRemovedEventDetails", "ip", ""},
      {"SeVnicTxQueueStallEventDetails", "linux_name", "f_description=Vnic Linux name"},
      {"SeVnicDownEventDetails", "linux_name", "f_description=Vnic linux name"},
      {"SeHmEventServerDetails", "port",
       "f_description=Port override form the pool port. If server port is not specified, the "
       "pool port is used."},
      {"SeHmEventServerDetails", "app_info", ""},
      {"SeHmEventServerDetails", "ssl_error_code", ""},
      {"SeHmEventShmDetails", "health_monitor",
       "f_description=Health Monitor name, hyperlink_to=HealthMonitor"},
      {"SeHmEventShmDetails", "response_code",
       "f_description=Response code from server, introduced_in=17.2.4"},
      {"SeHmEventShmDetails", "resp_string", ""},
      {"SeHmEventVsDetails", "vip6_address", "f_description=VIP address"},
      {"SeBgpPeerStateChangeDetails", "vrf_name",
       "f_description=Name of Virtual Routing Context in which BGP is configured, "
       "introduced_in=17.2.1"},
      {"SeHBEventDetails", "se_uuid2",
       "f_description=UUID of a SE in the SE-Group which failed to respond, "
       "hyperlink_to=ServiceEngine"},
      {"SeGeoDbDetails", "geo_db_profile_uuid",
       "f_description=UUID of the Gslb Geo Db Profile, hyperlink_to=GslbGeoDbProfile"},
      {"SeVsFaultEventDetails", "service_engine", "f_description=SE uuid, hyperlink_to=ServiceEngine"},
      {"SePoolLbEventDetails", "src_uuid", "f_description=UUID of event generator"},
      {"SeHmEventPoolDetails", "src_uuid", "f_description=UUID of the event generator"},
      {"GslbStatus", "site", "introduced_in=17.2.5"},
      {"GslbStatus", "third_party_site", "introduced_in=17.2.5"},
      {"GslbStatus", "gslb_runtime", ""},
      {"SeMgrEventDetails", "gcp_info", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AllOptions(kuv::testing::schema::Opts(c.message, c.field)), c.options)
        << c.message << "." << c.field;
  }
}

// ---------------------------------------------------------------------------
// Required fields

// What a fresh instance of every message reports missing ("" when it is
// initialized): the required fields and their declaration order.
TEST(EventDetailRequired, FreshInstanceOfEveryMessage) {
  // Only messages with required fields are listed, 27 of the 62. Any other message must be
  // complete as soon as it is created, so making one of its fields required fails here until the
  // table says so. The texts join the field names with a comma and a blank, as
  // InitializationErrorString does.
  const std::map<std::string, std::string> missing = {
      {"SeThreshEventDetails", "thresh, curr_value"},
      {"SeHmEventShmDetails", "health_monitor"},
      {"SeHmEventServerDetails", "ip"},
      {"SeHmEventGslbPoolMemberDetails", "ip"},
      {"SeGatewayHeartbeatFailedDetails", "gateway_ip"},
      {"SeGatewayHeartbeatSuccessDetails", "gateway_ip"},
      {"SeBgpPeerStateChangeDetails", "peer_ip, peer_state"},
      {"SeMgrEventDetails", "name"},
      {"VsFsmEventDetails", "vs_uuid"},
      {"VsPoolNwFilterEventDetails", "name, filter, network"},
      {"VsScaleOutEventDetails", "vs_uuid"},
      {"VsScaleInEventDetails", "vs_uuid"},
      {"VsMigrateEventDetails", "vs_uuid"},
      {"VsErrorEventDetails", "vs_uuid"},
      {"VsAwaitingSeEventDetails", "vs_uuid, awaitingse_timeout"},
      {"VsInitialPlacementEventDetails", "vs_uuid"},
      {"AllSeUpgradeEventDetails", "num_se"},
      {"SeUpgradeEventDetails", "se_uuid"},
      {"SeUpgradeScaleoutEventDetails", "vs_uuid"},
      {"SeUpgradeScaleinEventDetails", "vs_uuid"},
      {"SeUpgradeMigrateEventDetails", "vs_uuid"},
      {"SeUpgradeVsDisruptedEventDetails", "vs_uuid"},
      {"RebalanceScaleoutEventDetails", "vs_uuid"},
      {"RebalanceScaleinEventDetails", "vs_uuid"},
      {"RebalanceMigrateEventDetails", "vs_uuid"},
      {"DisableSeMigrateEventDetails", "vs_uuid"},
      {"SeMigrateEventDetails", "se_uuid"},
  };
  int messages = 0;
  for (const char* name : kFiles) {
    const FileDescriptor* file = File(name);
    ASSERT_NE(file, nullptr);
    // The message counter advances in the loop header together with the index and is not reset
    // between files, so it ends as the total over all six.
    for (int i = 0; i < file->message_type_count(); ++i, ++messages) {
      const std::string type = file->message_type(i)->name();
      auto m = New(type);
      auto it = missing.find(type);
      const std::string want = it == missing.end() ? "" : it->second;
      // The yes-or-no answer and the list of names are checked separately but derive from the same
      // table entry, so the two library calls must agree for every type.
      EXPECT_EQ(m->IsInitialized(), want.empty()) << type;
      EXPECT_EQ(m->InitializationErrorString(), want) << type;
      // A fresh message serializes to no bytes, even when required fields are missing or a default
      // is declared. For SeHBEventDetails this shows that the default of hb_type is supplied on
      // reading and not sent.
      EXPECT_EQ(Partial(*m), "") << type;
    }
  }
  // This is the sum over the frame lists: 25 in se_events.proto, 1 in semgr_events.proto, 14 in
  // res_mgr_events.proto, 8 in vs_mgr_events.proto, 12 in res_monitor_events.proto and 2 in
  // gslb_events.proto.
  EXPECT_EQ(messages, 62);
}

// Embedded records that make a holder incomplete, and the ones that never
// do; each case is a message in text format and what it reports missing.
TEST(EventDetailRequired, ThroughEmbeddedRecords) {
  struct Case {
    const char* type;
    const char* text;
    const char* missing;  // "" when initialized
  };
  // The check descends only into sub-messages that are set. "server {}" reports server.ip, while
  // the same holder without a server is complete. Paths join levels with dots, and an element of a
  // repeated field shows its index, as in shm[0].health_monitor. Presence counts, not content: an
  // empty name or a timeout of 0 satisfies a required field.
  const Case cases[] = {
      {"SeHmEventServerDetails", "ip { addr: '10.0.0.1' }", "ip.type"},
      {"SeHmEventServerDetails", "ip { addr: '10.0.0.1' type: V4 }", ""},
      {"SeHmEventServerDetails", "ip { addr: 'a' type: V4 } shm { average_response_time: 1 }",
       "shm[0].health_monitor"},
      {"SeHmEventServerDetails", "ip { addr: 'a' type: V4 } app_info { app_hdr_name: 'n' }",
       "app_info[0].app_hdr_value"},
      {"SeHmEventPoolDetails", "pool: 'p' virtual_service: 'v' src_uuid: 's'", ""},
      {"SeHmEventPoolDetails", "server {}", "server.ip"},
      {"SeHmEventGslbPoolDetails", "gsmember {}", "gsmember.ip"},
      {"SeHmEventGslbPoolDetails", "gsmember { ip { addr: 'a' type: V6 } shm {} }",
       "gsmember.shm[0].health_monitor"},
      {"SeHmEventVsDetails", "vip6_address { addr: '::1' }", "vip6_address.type"},
      {"SeHmEventVsDetails", "vip_address { addr: 'a' type: V4 } vip6_address { addr: '::1' }",
       "vip6_address.type"},
      {"SeIP6DadFailedEventDetails", "dad_ip { addr: '::1' }", "dad_ip.type"},
      {"SeIP6DadFailedEventDetails", "se_uuid: 's' if_name: 'i'", ""},
      {"SeMgrEventDetails", "name: ''", ""},
      {"SeMgrEventDetails", "name: 'se' gcp_info {}", "gcp_info.project, gcp_info.zone, gcp_info.network"},
      {"SeMgrEventDetails", "gcp_info { project: 'p' zone: 'z' network: 'n' }", "name"},
      {"RmAddNetworksEventDetails", "networks {} networks {}", ""},
      {"VsFsmEventDetails", "vs_uuid: 'a' vs_rt {}", "vs_rt.uuid"},
      {"VsScaleOutEventDetails", "vs_uuid: 'a' se_requested {}", ""},
      {"VsScaleOutEventDetails", "vs_uuid: 'a' se_assigned { snat_ip { addr: 'x' } }",
       "se_assigned[0].snat_ip.type"},
      {"VsMigrateEventDetails",
       "vs_uuid: 'a' scale_status { vip_placement_resolution_info { ip { addr: 'x' } } }",
       "scale_status.vip_placement_resolution_info.ip.type"},
      {"VsAwaitingSeEventDetails", "vs_uuid: '' awaitingse_timeout: 0", ""},
      {"VsErrorEventDetails", "vs_uuid: 'a' se_assigned { oper_status { last_changed_time {} } }",
       "se_assigned[0].oper_status.last_changed_time.secs, "
       "se_assigned[0].oper_status.last_changed_time.usecs"},
      {"AllSeUpgradeEventDetails", "request {}", "num_se"},
      {"AllSeUpgradeEventDetails", "num_se: 0 request {}", ""},
      {"RebalanceMigrateEventDetails", "migrate_params {}", "vs_uuid"},
      {"GslbStatus", "details: 'x' site {}", ""},
      {"GslbStatus", "site { site_info { oper_status { last_changed_time { secs: 1 } } } }",
       "site.site_info.oper_status.last_changed_time.usecs"},
      {"GslbStatus", "third_party_site { site_info { oper_status { last_changed_time {} } } }",
       "third_party_site.site_info.oper_status.last_changed_time.secs, "
       "third_party_site.site_info.oper_status.last_changed_time.usecs"},
      {"GslbServiceStatus", "gs_runtime { oper_status { last_changed_time { usecs: 1 } } }",
       "gs_runtime.oper_status.last_changed_time.secs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " { " + c.text + " }");
    // Make has to accept text that leaves required fields out, since the point is to inspect the
    // incomplete message it returns.
    auto m = Make(c.type, c.text);
    EXPECT_EQ(m->InitializationErrorString(), c.missing);
    // The checking parse agrees with the check; the partial one keeps all.
    const std::string bytes = Partial(*m);
    // The target starts empty, so what it holds after parsing can only come from the bytes.
    auto back = New(c.type);
    // ParseFromString reads the whole input and then returns false if a required field is missing,
    // at whatever depth. Its result must therefore match the empty or non-empty text in the case.
    EXPECT_EQ(back->ParseFromString(bytes), std::string(c.missing).empty());
    // The object can be reused without a Clear because ParsePartialFromString clears it before
    // reading. Otherwise the repeated fields would be doubled and the byte comparison below would
    // fail.
    EXPECT_TRUE(back->ParsePartialFromString(bytes));
    EXPECT_EQ(Partial(*back), bytes);
  }
}

// ---------------------------------------------------------------------------
// Defaults and enums

TEST(SeEventDefaults, NonZeroImplicitAndDeclaredDefaults) {
  SeHmEventServerDetails server;
  // Without a declared default, a proto2 enum field reads as the first value its enum lists,
  // whatever its number. Here that gives 1 for failure_code and 100 for ssl_error_code, so code
  // that takes an unset field to be 0 would be wrong.
  EXPECT_EQ(server.failure_code(), ARP_UNRESOLVED);
  EXPECT_EQ(static_cast<int>(server.ssl_error_code()), 100);
  // The number must be one the enum declares, since generated setters assert this in debug builds.
  // The parse at the end of the next test shows that 27 is accepted.
  server.set_failure_code(static_cast<SHMFailure>(27));
  server.mutable_ip()->set_addr("a");
  server.add_shm()->set_health_monitor("h");
  server.add_app_info();
  server.set_hostname("h");
  // Clear has to put the enum back to 1 and not to 0, empty both lists and drop the sub-message.
  // The filling above touches each kind of field so that the checks below have something to catch.
  server.Clear();
  EXPECT_FALSE(server.has_failure_code());
  EXPECT_EQ(static_cast<int>(server.failure_code()), 1);
  EXPECT_EQ(server.shm_size(), 0);
  EXPECT_EQ(server.app_info_size(), 0);
  EXPECT_EQ(Partial(server), "");

  SeHBEventDetails hb;
  EXPECT_EQ(hb.hb_type(), 1);
  EXPECT_FALSE(hb.has_hb_type());
  // Nothing is written for an unset field, although the getter has just returned 1. The receiver
  // gets the same 1 only if its schema declares the same default.
  EXPECT_EQ(Wire(hb), "");
  hb.set_hb_type(1);
  // Setting a field to its default still marks it present, so it is written. The byte 18 is field
  // 3 with wire type 0 (3 * 8 + 0), followed by the value 1.
  EXPECT_EQ(Wire(hb), "18 01");
  hb.set_hb_type(-1);
  // A negative value is sign-extended to 64 bits before encoding and so takes ten varint bytes:
  // nine FF bytes carry 7 bits each, 63 in all, and the final 01 carries the top bit.
  EXPECT_EQ(Wire(hb), "18 FF FF FF FF FF FF FF FF FF 01");
  hb.set_hb_type(5);
  hb.Clear();
  // After 5 was stored, a Clear that merely zeroed the memory would leave 0 here; the declared
  // default has to come back.
  EXPECT_EQ(hb.hb_type(), 1);

  SePersistenceEventDetails persistence;
  EXPECT_EQ(persistence.type(), PERSISTENCE_TYPE_CLIENT_IP_ADDRESS);
  EXPECT_EQ(SePoolLbEventDetails().failure_code(), PERSISTENT_SERVER_INVALID);
  EXPECT_EQ(SeGeoDbDetails().reason(), NO_ERROR);
}

// Undeclared numbers stay unknown under the field's own number and are
// written back after every known field.
TEST(SeEventDefaults, UndeclaredEnumNumbersAreKeptAsUnknown) {
  struct Case {
    const char* type;
    const char* hex;       // parsed input
    int number;            // field that receives the undeclared value
    uint64_t value;
    const char* rewritten; // serialized again
  };
  // In the first row, 20 1C is field 4 with 28, one past the highest value the test accepts below,
  // and 1A 01 68 is field 3 with the text "h". The known field is written first, so the two swap
  // places. Zero is undeclared too for some enums, as the rows with 18 00 and 10 00 show, so a
  // sender that writes 0 for "unset" does not produce a readable value.
  const Case cases[] = {
      {"SeHmEventServerDetails", "20 1C 1A 01 68", 4, 28, "1A 01 68 20 1C"},
      {"SeHmEventServerDetails", "38 6D 10 50", 7, 109, "10 50 38 6D"},
      {"SeHmEventGslbPoolMemberDetails", "18 00 12 01 64", 3, 0, "12 01 64 18 00"},
      {"SePoolLbEventDetails", "18 0B 0A 01 70", 3, 11, "0A 01 70 18 0B"},
      {"SePersistenceEventDetails", "10 00 18 05", 2, 0, "18 05 10 00"},
      {"SeGeoDbDetails", "40 04 0A 01 73", 8, 4, "0A 01 73 40 04"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + ": " + c.hex);
    auto m = Parse(c.type, c.hex);
    const FieldDescriptor* f = m->GetDescriptor()->FindFieldByNumber(c.number);
    ASSERT_NE(f, nullptr);
    // The field counts as absent, so its getter would return the default. Only the unknown set
    // still shows what the sender wrote.
    EXPECT_FALSE(m->GetReflection()->HasField(*m, f));
    EXPECT_EQ(UnknownVarints(*m, c.number), std::vector<uint64_t>({c.value}));
    EXPECT_EQ(Wire(*m), c.rewritten);
  }
  // The declared ends of the ranges are taken.
  auto m = Parse("SeHmEventServerDetails", "20 1B 38 B7 27");
  // A static_cast performs no check at run time, so it relies on the type name passed to Parse and
  // the class named here being the same. Change them together.
  const auto& server = static_cast<const SeHmEventServerDetails&>(*m);
  EXPECT_EQ(static_cast<int>(server.failure_code()), 27);
  // B7 27 decodes low group first: 0x37 is 55, and 0x27 is 39, shifted by 7 bits to 4992, which
  // gives 5047.
  EXPECT_EQ(static_cast<int>(server.ssl_error_code()), 5047);
}

// ---------------------------------------------------------------------------
// Wire forms

TEST(EventDetailWire, WorkedEncodings) {
  struct Case {
    const char* type;
    const char* text;
    const char* hex;
  };
  // A tag is the field number times 8 plus the wire type. Field 101 gives 810, written AA 06;
  // field 16 gives 80 01, the first number whose tag takes two bytes. Varints put the low 7 bits
  // first, so AC 02 is 44 + 2 * 128 = 300. In the SeHmEventPoolDetails row, the server length 12
  // (hex) is 18 bytes: 7 for the ip with its own header and 11 for the port of -1. Zeros, false
  // and empty texts that were set are still written, as in 28 00.
  const Case cases[] = {
      // Written in number order, not declaration order.
      {"SeGeoDbDetails", "se_uuid: 's' reason: FILE_ERROR vip_id: 'v' file_name: 'f'",
       "0A 01 73 22 01 76 3A 01 66 40 01"},
      {"SeIP6DadFailedEventDetails", "se_uuid: 's' dad_ip { addr: 'a' type: V6 } if_name: 'i'",
       "0A 01 73 1A 01 69 3A 05 0A 01 61 10 02"},
      {"SeHmEventPoolDetails", "pool: 'p' server { ip { addr: 'a' type: V4 } port: -1 } src_uuid: 'u'",
       "0A 01 70 12 12 0A 05 0A 01 61 10 00 10 FF FF FF FF FF FF FF FF FF 01 3A 01 75"},
      {"SeThreshEventDetails", "thresh: 300", "08 AC 02"},
      {"SeVnicTxQueueStallEventDetails", "queue: 4294967295", "20 FF FF FF FF 0F"},
      {"SeIpAddedEventDetails", "mask: 0", "28 00"},
      {"SeMgrEventDetails", "name: 'n' vs_uuid: 'a' vs_uuid: 'b' vs_name: 'c' vcpus: -2",
       "0A 01 6E 2A 01 61 2A 01 62 32 01 63 38 FE FF FF FF FF FF FF FF FF 01"},
      {"RmSpawnSeEventDetails", "se_name: 's' host_uuid: 'h' networks: 'n' status_code: -1 cloud_name: 'c'",
       "0A 01 73 52 01 68 7A 01 6E 80 01 FF FF FF FF FF FF FF FF FF 01 D2 01 01 63"},
      {"RmDeleteSeEventDetails", "host_uuid: 'h' status_code: 5000000000 cloud_name: 'c'",
       "22 01 68 30 80 E4 97 D0 12 5A 01 63"},
      {"RmAddNetworksEventDetails", "networks {}", "1A 00"},
      {"RmSeIpFailEventDetails", "networks {}", "22 00"},
      {"RmModifyNetworksEventDetails", "networks {}", "1A 00"},
      {"RmModifyNetworksEventDetails", "reason: 'r' vs_uuid: '' vs_name: 'x' se_uuid: 's'",
       "0A 01 73 22 01 78 2A 00 32 01 72"},
      {"RmBindVsSeEventDetails", "primary: false", "20 00"},
      {"RmBindVsSeEventDetails", "standby: true", "28 01"},
      {"RmBindVsSeEventDetails", "ip: 'i' vip_vnics: '' type: 't' se_name: 's'",
       "1A 01 73 32 01 74 3A 00 42 01 69"},
      {"HostUnavailEventDetails", "reasons: 'a' reasons: 'a'", "0A 01 61 0A 01 61"},
      {"VsPoolNwFilterEventDetails", "name: 'a' filter: 'b' network: 'c'",
       "AA 06 01 61 B2 06 01 62 BA 06 01 63"},
      {"VsPoolNwFilterEventDetails", "name: '' filter: '' network: ''", "AA 06 00 B2 06 00 BA 06 00"},
      {"VsFsmEventDetails", "vs_uuid: 'a'", "0A 01 61"},
      {"VsScaleOutEventDetails", "vs_uuid: 'a' ip: 'b'", "0A 01 61 3A 01 62"},
      {"VsErrorEventDetails", "vs_uuid: 'a' ip: 'b'", "0A 01 61 32 01 62"},
      {"VsInitialPlacementEventDetails", "vs_uuid: 'a' ip: 'b'", "0A 01 61 32 01 62"},
      {"VsAwaitingSeEventDetails", "vs_uuid: 'a' awaitingse_timeout: 60 ip: 'b'",
       "0A 01 61 20 3C 2A 01 62"},
      {"VsMigrateEventDetails", "vs_uuid: 'a' rpc_status: 18446744073709551615 se_assigned {} se_assigned {}",
       "0A 01 61 1A 00 1A 00 20 FF FF FF FF FF FF FF FF FF 01"},
      {"AllSeUpgradeEventDetails", "num_se: 0", "08 00"},
      {"AllSeUpgradeEventDetails", "request {} notes: 'x' num_vs: 0 num_se: 1",
       "08 01 10 00 1A 01 78 22 00"},
      {"SeUpgradeEventDetails", "notes: '' num_vs: 0 se_grp_uuid: 'g' se_uuid: ''",
       "0A 00 12 01 67 18 00 22 00"},
      {"SeUpgradeVsDisruptedEventDetails", "vip_id: 'v' ip: 'i' notes: 'n' vs_uuid: 'u'",
       "0A 01 75 12 01 6E 1A 01 69 22 01 76"},
      {"SeUpgradeMigrateEventDetails", "vs_uuid: 'a' migrate_params {}", "0A 01 61 12 00"},
      {"DisableSeMigrateEventDetails", "vs_uuid: 'a' migrate_params {}", "0A 01 61 12 00"},
      {"SeMigrateEventDetails", "reason: 'r' num_vs: 0 se_uuid: 's'", "0A 01 73 28 00 32 01 72"},
      {"GslbStatus", "site {} details: 'd' uuid: 'u'", "0A 01 75 1A 01 64 2A 00"},
      {"GslbServiceStatus", "gs_runtime {} name: 'n'", "12 01 6E 22 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " { " + c.text + " }");
    auto m = Make(c.type, c.text);
    // The text in a case may name fields in an arbitrary order, while the bytes follow the field
    // numbers. The expected hex is thus independent of how the row is written.
    EXPECT_EQ(Wire(*m), c.hex);
    auto back = Parse(c.type, c.hex);
    // The reverse direction is compared as text. A number that had landed outside the declared
    // fields would be printed as a bare number and break the equality.
    EXPECT_EQ(back->ShortDebugString(), m->ShortDebugString());
  }
}

TEST(EventDetailWire, UndeclaredNumbersAreKeptAndWrittenLast) {
  struct Case {
    const char* type;
    const char* hex;
    const char* rewritten;
  };
  // Each row mixes a number or wire type the message does not declare with, where there is one, a
  // field it knows. In 0D 01 00 00 00, the tag is field 1 with wire type 5, a fixed 32-bit value,
  // whereas thresh is a varint, so the five bytes are kept apart and follow 10 02.
  // SeExternalHMRestartDetails has no fields, so its input comes back in the order received.
  const Case cases[] = {
      // RmAddVnic starts at 2: a field-1 text is not network_uuid.
      {"RmAddVnic", "0A 01 78 22 01 79", "22 01 79 0A 01 78"},
      {"SeGeoDbDetails", "1A 01 78 0A 01 73", "0A 01 73 1A 01 78"},
      {"SeIP6DadFailedEventDetails", "12 01 78 0A 01 73", "0A 01 73 12 01 78"},
      {"RmSpawnSeEventDetails", "20 07 D2 01 01 63", "D2 01 01 63 20 07"},
      {"SeMgrEventDetails", "80 01 01 0A 01 6E", "0A 01 6E 80 01 01"},
      {"VsErrorEventDetails", "42 01 78 0A 01 61", "0A 01 61 42 01 78"},
      {"VsPoolNwFilterEventDetails", "0A 01 61", "0A 01 61"},
      // A known number with another wire type is not read into the field.
      {"SeThreshEventDetails", "0D 01 00 00 00 10 02", "10 02 0D 01 00 00 00"},
      {"SeExternalHMRestartDetails", "08 01 12 01 61", "08 01 12 01 61"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + ": " + c.hex);
    auto m = Parse(c.type, c.hex);
    // The byte comparison alone is not enough: in the rows where input and output are equal, a
    // field that was simply known would pass as well. A non-empty unknown set proves the bytes
    // were not read into a declared field.
    EXPECT_GT(m->GetReflection()->GetUnknownFields(*m).field_count(), 0);
    EXPECT_EQ(Wire(*m), c.rewritten);
  }

  // A scale-out encoding read as an error record shifts its fields.
  auto out = Make("VsScaleOutEventDetails", "vs_uuid: 'a' ip: 'b' ip6: 'c'");
  // Scale-out has ip at 7 and ip6 at 8, while the error record has ip at 6 and ip6 at 7. So "b"
  // arrives as ip6, and "c" falls on the undeclared 8 and is printed by number. No parse error
  // gives the mix-up away, so the reader must know which type was written.
  auto err = Parse("VsErrorEventDetails", Wire(*out));
  EXPECT_EQ(err->ShortDebugString(), "vs_uuid: \"a\" ip6: \"b\" 8: \"c\"");
  // The spawn and delete records number their shared fields differently.
  auto spawn = Make("RmSpawnSeEventDetails", "host_uuid: 'h'");
  // The spawn record writes host_uuid as field 10, which is cloud_uuid in the delete record, where
  // host_uuid is 4. Bytes of one must not be handed to the other.
  EXPECT_EQ(Parse("RmDeleteSeEventDetails", Wire(*spawn))->ShortDebugString(),
            "cloud_uuid: \"h\"");
}

TEST(EventDetailWire, BoolsAndMergesFollowTheGeneratedContract) {
  // Any non-zero varint reads as true and is written back as 1.
  auto bind = Parse("RmBindVsSeEventDetails", "20 02");
  // The reader turns 2 into a bool, so the original number is gone after parsing. A bool field
  // cannot pass a wider value through unchanged.
  EXPECT_EQ(Wire(*bind), "20 01");

  // Two encodings parsed into one object: lists append, sub-messages merge,
  // the later singular value wins.
  VsScaleOutEventDetails first;
  // The two records overlap on purpose in vs_uuid and se_assigned, while se_requested is set only
  // in the first and scale_status only in the second. One merge thus shows replacing, appending
  // and keeping at once.
  first.set_vs_uuid("a");
  first.add_se_assigned()->set_uuid("se-1");
  first.mutable_se_requested()->set_num_se(1);
  VsScaleOutEventDetails second;
  second.set_vs_uuid("b");
  second.add_se_assigned()->set_uuid("se-2");
  second.mutable_scale_status()->set_num_se_requested(2);
  VsScaleOutEventDetails merged;
  // Protobuf defines parsing joined encodings as merging the messages in that order, so putting
  // second before first would leave vs_uuid as "a" and reverse the list.
  ASSERT_TRUE(merged.ParseFromString(Partial(first) + Partial(second)));
  EXPECT_EQ(merged.vs_uuid(), "b");
  // ASSERT is needed here because the next line reads element 1, and generated accessors must not
  // be given an index past the end.
  ASSERT_EQ(merged.se_assigned_size(), 2);
  EXPECT_EQ(merged.se_assigned(1).uuid(), "se-2");
  // The second record says nothing about se_requested. An absent field does not erase what the
  // earlier one set, so the 1 survives.
  EXPECT_EQ(merged.se_requested().num_se(), 1);
  EXPECT_EQ(merged.scale_status().num_se_requested(), 2u);
}

}  // namespace
