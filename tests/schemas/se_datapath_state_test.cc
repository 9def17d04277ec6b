// The SE data-path state schemas (connpool, l7_internal, pool_internal,
// dp_hb, se_shared_db, se_state_cache): file frames, enum validity and value
// texts, declared defaults, worked encodings (two- and three-byte tags,
// zig-zag against plain varints, unpacked repeated scalars), required fields
// reached through nesting, unknown enum numbers and unassigned field numbers,
// and the option values that stand out.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "connpool.pb.h"
#include "dp_hb.pb.h"
#include "l7_internal.pb.h"
#include "options.pb.h"
#include "pool_internal.pb.h"
#include "schema_test_support.h"
#include "se_shared_db.pb.h"
#include "se_state_cache.pb.h"

namespace {

using namespace kuv::testing::schema;

// Shared by the tests that walk all six schemas, for enum value texts and message options. A
// schema left out of this list escapes both checks.
const char* const kFiles[] = {"connpool.proto",     "l7_internal.proto",  "pool_internal.proto",
                              "dp_hb.proto",        "se_shared_db.proto", "se_state_cache.proto"};

// How many fields of a file carry each field option.
std::map<std::string, int> FieldOptionCounts(const FileDescriptor* file) {
  // Keys are the short option names. A file without field options gives an empty map, which the
  // tables below write as {}.
  std::map<std::string, int> counts;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    for (int j = 0; j < d->field_count(); ++j) {
      std::vector<const FieldDescriptor*> set;
      // ListFields returns the options that are set, extensions included, so custom options are
      // counted without naming them here. An option counts once per field that carries it,
      // whatever its value.
      d->field(j)->options().GetReflection()->ListFields(d->field(j)->options(), &set);
      // The map creates a missing entry with 0 before the increment, so the first sighting of an
      // option counts as 1.
      for (const FieldDescriptor* o : set) ++counts[o->name()];
    }
  }
  return counts;
}

// --------------------------------------------------------------------------
// File frames

TEST(SeDatapathFiles, ImportsAndDeclarationOrder) {
  // These rules apply to the five schemas in the table. l7_internal gets its own call below,
  // without the rule on number order, since it declares fields 7 and 8 ahead of 1.
  const FrameRules rules = {.proto2 = true,
                            .no_file_options = true,
                            .no_nested_enums = true,
                            .no_oneofs = true,
                            .fields_in_number_order = true};
  // Each frame gives the file name, its imports, its messages and its enums, with an empty list
  // where a file declares no enum.
  const FileFrame frames[] = {
      {"connpool.proto",
       {"options.proto", "common.proto", "l4_internal.proto"},
       {"ConnpoolFilter", "ConnpoolStats", "ConnectionItem", "ConnpoolServerInternal",
        "ConnpoolConfig", "ConnpoolInternal"},
       {"ConnpoolType", "ConnpoolStrategy"}},
      {"pool_internal.proto",
       {"options.proto", "common.proto", "pool.proto", "metrics_stats.proto", "connpool.proto",
        "health_monitor_runtime.proto"},
       {"ServerSlowStart", "ServerStats", "ServerInternal", "PersistenceFilter",
        "PersistenceInternalEntry", "PersistenceInternal", "PersistenceHandleInternal",
        "PoolLbState", "ServerRefCnt", "HealthMonitorRefCnt", "PoolRefCnt", "PoolInternal",
        "PoolDebug", "VsDetails", "VsesSharingPool"},
       {}},
      {"dp_hb.proto",
       {"options.proto", "vs.proto"},
       {"KuvFlowHdr", "KuvFlowDelHdr", "KuvVsseUpdHdr", "KuvPoolSdbState", "KuvHmHdr",
        "KuvFlowMirrorHdr", "KuvIpcHdr"},
       {}},
      {"se_shared_db.proto",
       {"options.proto"},
       {"IpPersistentKey", "SslKey", "SdbKey", "IpPersistentValue", "SslValue", "SdbValue",
        "SdbEntry", "SharedDbStatsClear", "SharedDbStats"},
       {"SdbKeyType", "SdbMethod"}},
      {"se_state_cache.proto",
       {"options.proto", "pool_runtime.proto", "vs_runtime.proto", "common.proto"},
       {"SCKey", "SCValue", "SCInfo", "SCInfoRsp", "SCServerStateInfo", "SCVsStateInfo",
        "SCPoolServerStateInfo"},
       {"SCKeyType", "SCAction", "SCInfoType"}},
  };
  // The same rules go with each frame, so a schema that needs an exception has to leave this table
  // and be checked by itself.
  for (const FileFrame& frame : frames) ExpectFileFrame(frame, rules);

  // l7_internal declares L7GlobalStatsRuntime's identity strings first.
  ExpectFileFrame({"l7_internal.proto",
                   {},
                   {"ConnpoolGlobalStats", "CacheGlobalStats", "CacheLocalStats",
                    "L7GlobalStatsRuntime", "SeAuthStatsRuntime", "RequestQueueRuntime"},
                   {}},
                  {.proto2 = true, .no_file_options = true, .no_oneofs = true});
  // An exact list instead of a sorted check: 7 and 8 come first and the rest rise from 1.
  // Reordering the declarations fails here even though the encoded bytes would stay the same.
  EXPECT_THAT(DeclaredNumbers(L7GlobalStatsRuntime::descriptor()),
              ElementsAre(7, 8, 1, 2, 3, 4, 5, 6, 9, 10, 11));
}

// --------------------------------------------------------------------------
// Enums

TEST(SeDatapathEnums, ValidNumbers) {
  // The type uses even numbers only. The probe runs from -2 well past the highest value, so a
  // number added in a hole or shortly after the end changes the list.
  EXPECT_THAT(ValidIn(ConnpoolType_IsValid, -2, 20), ElementsAre(0, 2, 4, 6));
  EXPECT_THAT(ValidIn(ConnpoolStrategy_IsValid, -2, 20), ElementsAre(0, 1, 2, 3));
  // This enum and the four after it start at 1. Zero is no member of them, so a 0 on the wire ends
  // up among the unknown fields.
  EXPECT_THAT(ValidIn(SdbKeyType_IsValid, -2, 20), ElementsAre(1, 2, 3, 4, 5, 6));
  EXPECT_THAT(ValidIn(SdbMethod_IsValid, -2, 20), ElementsAre(1, 2, 3, 4, 5));
  EXPECT_THAT(ValidIn(SCKeyType_IsValid, -2, 20), ElementsAre(1, 2, 3, 4, 5));
  EXPECT_THAT(ValidIn(SCAction_IsValid, -2, 20), ElementsAre(1, 2));
  EXPECT_THAT(ValidIn(SCInfoType_IsValid, -2, 20), ElementsAre(1, 2, 3, 4, 5));
  // ValidIn sees numbers but no names. These three checks tie the highest number of their enums to
  // a name, so two swapped values would be noticed.
  EXPECT_EQ(CP_CACHED, 6);
  EXPECT_EQ(SDB_KEY_TYPE_SEAGENT, 6);
  EXPECT_EQ(SC_INTERNALS, 5);
}

// Only SdbKeyType and SCKeyType carry value options: a display text each.
TEST(SeDatapathEnums, ValueTexts) {
  // Keyed by the bare value name, with the whole option text as value. Enum values that are not
  // listed are expected to carry no options at all.
  const std::map<std::string, std::string> want = {
      {"SDB_KEY_TYPE_IP_PERSISTENCE", "text=IP Persistence"},
      {"SDB_KEY_TYPE_SSL", "text=SSL"},
      {"SDB_KEY_TYPE_APP_COOKIE_PERSISTENCE", "text=App Cookie Persistence"},
      {"SDB_KEY_TYPE_KEY_VAL", "text=Key Val store"},
      {"SDB_KEY_TYPE_KEY_VAL_CACHE_V1", "text=Key Val cache"},
      {"SDB_KEY_TYPE_SEAGENT", "text=SeAgent Internal"},
      {"SC_KEY_VIRTUALSERVICE", "text=VirtualService"},
      {"SC_KEY_POOL", "text=Pool"},
      {"SC_KEY_POOLSERVER", "text=PoolServer"},
      {"SC_KEY_SERVICEENGINE", "text=ServiceEngine"},
      {"SC_KEY_SEGROUP", "text=ServiceEngineGroup"},
  };
  for (const char* name : kFiles) {
    const FileDescriptor* file = File(name);
    ASSERT_NE(file, nullptr);
    for (int i = 0; i < file->enum_type_count(); ++i) {
      for (int j = 0; j < file->enum_type(i)->value_count(); ++j) {
        const EnumValueDescriptor* v = file->enum_type(i)->value(j);
        auto it = want.find(v->name());
        // A value missing from the table must yield an empty text. A new key type added with a
        // display text therefore fails until it is listed above.
        EXPECT_EQ(AllOptions(v->options()), it == want.end() ? "" : it->second) << v->name();
      }
    }
  }
}

// --------------------------------------------------------------------------
// Defaults

TEST(SeDatapathDefaults, OnlyTheStateCacheDeclaresDefaults) {
  for (const char* name : {"connpool.proto", "l7_internal.proto", "pool_internal.proto",
                           "dp_hb.proto", "se_shared_db.proto"}) {
    // The empty map also covers defaults equal to zero: declaring one explicitly would create an
    // entry, although readers would see no difference.
    EXPECT_THAT(DeclaredDefaults(std::string(name)), ::testing::IsEmpty()) << name;
  }
  // The exact map means that a fourth default in this file fails. Changing one of the three alters
  // what readers see for records that never stored the field.
  EXPECT_EQ(DeclaredDefaults(std::string("se_state_cache.proto")),
            (std::map<std::string, std::string>{{"SCInfo.db_update", "true"},
                                                {"SCKey.action", "SC_UPDATE"},
                                                {"SCPoolServerStateInfo.is_server", "false"}}));
}

TEST(SeDatapathDefaults, UnsetFieldsRead) {
  // Enum fields without a value 0 read their first value while unset.
  ServerInternal server;
  // The first declared value is read although nothing was received, so an unset failure code looks
  // like an unresolved ARP. Callers need has_gslb_failure_code to tell the two apart.
  EXPECT_EQ(server.gslb_failure_code(), ARP_UNRESOLVED);
  EXPECT_FALSE(server.has_gslb_failure_code());
  SdbKey key;
  EXPECT_EQ(key.key_type(), SDB_KEY_TYPE_IP_PERSISTENCE);
  EXPECT_EQ(SdbEntry().method(), SDB_METHOD_CREATE);
  EXPECT_EQ(SCKey().type(), SC_KEY_VIRTUALSERVICE);
  EXPECT_EQ(SCInfoRsp().type(), SC_OBJ_RUNTIME_UPDATE);

  // Pool settings held beside the configuration take none of its defaults.
  PoolInternal pool;
  // Zero here means not set. Whoever needs the effective setting can't take it from this record
  // without checking presence first.
  EXPECT_EQ(pool.graceful_disable_timeout(), 0);
  EXPECT_EQ(pool.connection_ramp_duration(), 0);
  EXPECT_EQ(pool.fewest_tasks_feedback_delay(), 0u);
  EXPECT_TRUE(pool.IsInitialized());
  // Being complete and zero bytes long shows that the message has no required field and that
  // reading the values above created nothing.
  EXPECT_EQ(pool.ByteSizeLong(), 0u);

  ConnpoolFilter filter;
  EXPECT_EQ(filter.type(), CP_ALL);
  EXPECT_EQ(filter.port(), 0);
  EXPECT_TRUE(filter.IsInitialized());
  EXPECT_EQ(filter.ByteSizeLong(), 0u);

  // Declared defaults are read while unset, never written, restored by Clear.
  SCInfo info;
  EXPECT_TRUE(info.db_update());
  EXPECT_FALSE(info.has_db_update());
  info.set_type(SC_HEARTBEAT);
  info.mutable_obj_info()->set_type(SC_KEY_POOL);
  info.mutable_obj_info()->set_obj_uuid("p");
  // 08 04 is the type. 12 05 opens obj_info with five bytes: 08 02 for the pool key type and 12 01
  // 70 for the uuid p. Neither the action nor db_update appears, because both are unset.
  EXPECT_EQ(Wire(info), "08 04 12 05 08 02 12 01 70");
  EXPECT_EQ(info.obj_info().action(), SC_UPDATE);
  // A false differs from the declared default of true, so it has to be sent; it appears as 28 00,
  // which is field 5.
  info.set_db_update(false);
  EXPECT_EQ(Wire(info), "08 04 12 05 08 02 12 01 70 28 00");
  // Sets a value other than the default first, so that the checks after Clear can show that the
  // nested action really goes back to SC_UPDATE.
  info.mutable_obj_info()->set_action(SC_DELETE);
  info.Clear();
  EXPECT_TRUE(info.db_update());
  EXPECT_EQ(info.obj_info().action(), SC_UPDATE);
  EXPECT_FALSE(SCPoolServerStateInfo().is_server());

  // Every dp_hb header starts empty.
  for (const char* type : {"KuvFlowHdr", "KuvFlowDelHdr", "KuvVsseUpdHdr", "KuvPoolSdbState",
                           "KuvHmHdr", "KuvFlowMirrorHdr", "KuvIpcHdr"}) {
    // Empty text builds a message with no field set. If a header gained a required field,
    // IsInitialized would fail here under the name of its type.
    std::unique_ptr<Message> m = Make(type, "");
    EXPECT_TRUE(m->IsInitialized()) << type;
    EXPECT_EQ(m->ByteSizeLong(), 0u) << type;
  }
}

// --------------------------------------------------------------------------
// Encodings

TEST(SeDatapathWire, WorkedEncodings) {
  // Each pair holds a message built from text and its exact bytes. A key is the field number times
  // 8 plus the wire type: 88 F1 04 is 80008, so timeout is field 10001 of SdbValue with a
  // three-byte key, and 1E is 30. F0 A2 04 is 112 + 34 * 128 + 4 * 16384 = 70000.
  const std::pair<std::unique_ptr<Message>, const char*> cases[] = {
      // Serialization follows numbers, not L7GlobalStatsRuntime's declaration order.
      {Make("L7GlobalStatsRuntime",
            "se_uuid: 's' connections_handled: 1 connections_active: 2 connections_reading: 3 "
            "connections_writing: 4 connections_waiting: 5 requests_handled: 6"),
       "08 01 10 02 18 03 20 04 28 05 30 06 3A 01 73"},
      // Repeated uint32 fields are not packed.
      {Make("KuvFlowHdr", "s_ip: 1 s_ip: 2"), "10 01 10 02"},
      {Make("KuvFlowHdr", "d_ip: 1 d_ip: 2"), "18 01 18 02"},
      {Make("KuvFlowDelHdr", "s_ip: 1 d_ip: 2 ipaddrtype: 6"), "10 01 18 02 38 06"},
      {Make("KuvFlowMirrorHdr", "server_s_ip: 1 server_d_ip: 2 client_mac: 3 client_mac: 4"),
       "10 01 18 02 30 03 30 04"},
      {Make("KuvIpcHdr", "reserved: 1 reserved: 2"), "10 01 10 02"},
      // sint64 is zig-zag encoded.
      {Make("KuvHmHdr", "vs_bps: -1"), "28 01"},
      {Make("KuvHmHdr", "se_load: 1"), "30 02"},
      // Two-byte tags from field 16.
      {Make("KuvHmHdr", "one_hop_ds_uuids_len: 1 vs_vip_type: 2 selist_version: 3"),
       "80 01 01 88 01 02 90 01 03"},
      {Make("KuvIpcHdr", "flow_mirror_hdr {} seqnum: 1"), "82 01 00 88 01 01"},
      {Make("PoolInternal", "use_service_port: true dpthread: 1"), "80 01 01 D0 01 01"},
      // Signed 32-bit fields take ten bytes when negative.
      {Make("HealthMonitorRefCnt", "refcnt: -1"), "18 FF FF FF FF FF FF FF FF FF 01"},
      {Make("KuvHmHdr", "checksum: -1"), "48 FF FF FF FF FF FF FF FF FF 01"},
      {Make("IpPersistentValue", "port: -1"), "10 FF FF FF FF FF FF FF FF FF 01"},
      {Make("ServerStats", "response_time: -1"), "38 FF FF FF FF FF FF FF FF FF 01"},
      // Shared-database records.
      {Make("SdbKey", "key_type: SDB_KEY_TYPE_SSL vs_uuid: 'v'"), "08 02 2A 01 76"},
      {Make("SdbValue", "timeout: 30"), "88 F1 04 1E"},
      {Make("SdbValue", "timeout: 30 string_val: 'ab'"), "88 F1 04 1E B2 F1 04 02 61 62"},
      {Make("SdbValue", "ip_persistent_value {} ssl_value {} prst_srv_id: 1"),
       "92 F1 04 00 9A F1 04 00 A8 F1 04 01"},
      {Make("SdbEntry", "method: SDB_METHOD_DELETE sdb_key_s: ''"), "08 03 12 00"},
      // The stored state records write tenant_uuid (100) last, with a two-byte tag.
      {Make("SCVsStateInfo", "tenant_uuid: 't' uuid: 'u' oper_status {}"),
       "0A 01 75 22 00 A2 06 01 74"},
      {Make("SCPoolServerStateInfo", "tenant_uuid: 't' uuid: 'u' is_server: false"),
       "0A 01 75 18 00 A2 06 01 74"},
      // The range option is not enforced.
      {Make("SCServerStateInfo", "server_port: 70000"), "10 F0 A2 04"},
  };
  // Bound by reference because the pair owns its message through a unique_ptr, which can't be
  // copied.
  for (const auto& [m, hex] : cases) {
    // The type and the text form go into the failure message, since the bytes alone would not tell
    // which case failed.
    EXPECT_EQ(Wire(*m), hex) << m->GetTypeName() << " { " << m->ShortDebugString() << " }";
  }

  // Every counter of SharedDbStats present, zeros included: 2 bytes for
  // se_uuid, 2 for each of fields 2 to 15, 3 for each of fields 16 to 25.
  SharedDbStats stats;
  const Descriptor* d = SharedDbStats::descriptor();
  // Starts at 1 to leave out se_uuid, the first field. SetUInt64 on a string field is a fatal
  // misuse of reflection, and the gap is needed for the next check.
  for (int i = 1; i < d->field_count(); ++i) {
    stats.GetReflection()->SetUInt64(&stats, d->field(i), 0);
  }
  // All counters are present, so the missing se_uuid alone keeps the message incomplete.
  EXPECT_FALSE(stats.IsInitialized());
  // An empty string counts as set. It completes the message and adds its key and a zero length.
  stats.set_se_uuid("");
  EXPECT_TRUE(stats.IsInitialized());
  // 2 for se_uuid, 14 * 2 = 28 and 10 * 3 = 30 add up to 60.
  EXPECT_EQ(stats.ByteSizeLong(), 60u);
  // Eleven characters are four bytes in hex with three spaces between them: the empty se_uuid and
  // the first counter.
  EXPECT_EQ(Wire(stats).substr(0, 11), "0A 00 10 00");
  // Taking away a single counter makes the message incomplete again, so a writer has to set this
  // one even when it is zero.
  stats.clear_deletes_from_redis_nokey_exist();
  EXPECT_FALSE(stats.IsInitialized());
}

TEST(SeDatapathWire, PackedInputParses) {
  // 12 is field 2 with wire type 2, followed by the length 2 and the values 1 and 2. Parsers
  // accept the packed form for a repeated number whichever way the field is declared.
  std::unique_ptr<Message> flow = Parse("KuvFlowHdr", "12 02 01 02");
  EXPECT_THAT(static_cast<KuvFlowHdr&>(*flow).s_ip(), ElementsAre(1u, 2u));
  // The form of the input is not remembered. Output follows the declaration, so each element gets
  // its own key again.
  EXPECT_EQ(Wire(*flow), "10 01 10 02");
  // Field 6 in packed form, with 0A and 0B read as 10 and 11.
  std::unique_ptr<Message> mirror = Parse("KuvFlowMirrorHdr", "32 02 0A 0B");
  EXPECT_THAT(static_cast<KuvFlowMirrorHdr&>(*mirror).client_mac(), ElementsAre(10u, 11u));
}

// Data under numbers a record does not declare is kept and written after the
// declared fields.
TEST(SeDatapathWire, UnassignedNumbersAreKept) {
  // Each input holds at least one undeclared number ahead of a declared one or, for KuvIpcHdr,
  // with a lower number. Output sorted by number, or left as it arrived, would therefore not match
  // the table below.
  const std::pair<const char*, const char*> cases[] = {
      {"KuvFlowHdr", "08 07 20 01"},                // field 1
      {"KuvFlowDelHdr", "08 07 20 01"},             // field 1
      {"KuvHmHdr", "08 07 18 01"},                  // field 1
      {"KuvIpcHdr", "28 07 88 01 01"},              // field 5, written after 17
      {"PersistenceInternalEntry", "08 07 20 01"},  // field 1
      {"PoolInternal", "30 07 48 08 28 01"},        // fields 6 and 9
      {"ServerInternal", "50 07 0A 00 10 01"},      // field 10
      {"SdbValue", "A0 F1 04 07 88 F1 04 01"},      // field 10004
  };
  // Matches the table above row by row, so both need the same length and order. For PoolInternal,
  // 30 07 and 48 08 are fields 6 and 9; they follow the declared field 5 and keep their own order.
  const std::pair<const char*, const char*> written[] = {
      {"KuvFlowHdr", "20 01 08 07"},
      {"KuvFlowDelHdr", "20 01 08 07"},
      {"KuvHmHdr", "18 01 08 07"},
      {"KuvIpcHdr", "88 01 01 28 07"},
      {"PersistenceInternalEntry", "20 01 08 07"},
      {"PoolInternal", "28 01 30 07 48 08"},
      {"ServerInternal", "0A 00 10 01 50 07"},
      {"SdbValue", "88 F1 04 01 A0 F1 04 07"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].first);
    std::unique_ptr<Message> m = Parse(cases[i].first, cases[i].second);
    // Shows that the number is really undeclared. If a field were later assigned to it, this check
    // would fail even where the bytes still matched.
    EXPECT_GT(m->GetReflection()->GetUnknownFields(*m).field_count(), 0);
    EXPECT_EQ(Wire(*m), written[i].second);
  }
}

TEST(SeDatapathWire, UnknownEnumNumbers) {
  // ConnpoolType has no 1, 3 and 5.
  for (const char* hex : {"08 01", "08 03", "08 05"}) {
    std::unique_ptr<Message> m = Parse("ConnpoolFilter", hex);
    auto& filter = static_cast<ConnpoolFilter&>(*m);
    // The parse succeeds, but the field stays unset and reads as CP_ALL. A filter for an unknown
    // type is thus the same as no type filter unless the unknown fields are looked at.
    EXPECT_FALSE(filter.has_type()) << hex;
    EXPECT_EQ(filter.type(), CP_ALL);
    // The unknown number is all the message holds, so the output equals the input byte for byte.
    EXPECT_EQ(Wire(filter), hex);
  }
  // A required enum field with only an unknown number fails a complete parse.
  const std::pair<const char*, const char*> required[] = {
      {"ConnpoolConfig", "08 04 10 01 18 01 20 01 28 01 30 01 38 01"},
      {"SdbKey", "08 07 2A 01 76"},
      {"SdbEntry", "08 06 12 00"},
      {"SCKey", "08 00 12 01 75"},
      {"SCInfoRsp", "08 06"},
  };
  // Each input gives the other required fields of its record, so the enum number is the sole
  // cause. In ConnpoolConfig the strategy is 4 while 0 to 3 are valid; in SCKey the type is 0
  // while 1 to 5 are valid.
  for (const auto& [type, hex] : required) {
    SCOPED_TRACE(type);
    std::unique_ptr<Message> complete = Make(type, "");
    // ParseFromString returns false when a required field is missing afterwards, even though the
    // bytes themselves are well formed.
    EXPECT_FALSE(complete->ParseFromString(Unhex(hex)));
    // Parsing again through the helper gives access to the incomplete message, so the test can
    // show where the number went.
    std::unique_ptr<Message> partial = Parse(type, hex);
    EXPECT_FALSE(partial->IsInitialized());
    // Exactly one value under field 1 proves that the number was kept and not dropped.
    EXPECT_EQ(UnknownVarints(*partial, 1).size(), 1u);
  }
  // 80 02 is 256, or 32 * 8, and 1C is 28. The failure code is optional, so here an unknown number
  // costs just that one field.
  std::unique_ptr<Message> server = Parse("ServerInternal", "0A 00 10 01 80 02 1C");
  EXPECT_FALSE(static_cast<ServerInternal&>(*server).has_gslb_failure_code());
  EXPECT_THAT(UnknownVarints(*server, 32), ElementsAre(28u));
}

// --------------------------------------------------------------------------
// Required fields

TEST(SeDatapathRequired, InitializationThroughNesting) {
  // Leaves out num_lifetimes on purpose. The complete case appends it, and the incomplete case
  // uses the text as it stands, so that one field decides between them.
  const std::string conn_stats =
      "free_size: 0 num_requested: 0 num_adds: 0 num_dels: 0 num_reused: 0 "
      "num_error_evicts: 0 num_reuse_evicts: 0 num_idle_evicts: 0 num_full_evicts: 0 "
      "bound_size: 0 num_close_evicts: 0 num_full_uncached: 0 busy_size: 0";
  // A full pool configuration with zeros. Explicit zeros meet the requirement, so the values don't
  // matter, just that each field is present.
  const std::string conn_config =
      "strategy: CP_STRATEGY_NONE max_cache: 0 idle_timeout: 0 max_reuse: 0 lo_thresh: 0 "
      "thresh_timeout: 0 life_timeout: 0";
  // The smallest complete server identity. An address needs its type as well as its text, which
  // the incomplete cases use by leaving out type: V4.
  const std::string server = "ip_addr { addr: 'a' type: V4 } port: 80";
  // The six counters required by L7GlobalStatsRuntime; se_uuid and proc_id alone do not complete
  // it.
  const std::string l7 =
      "connections_handled: 0 connections_active: 0 connections_reading: 0 "
      "connections_writing: 0 connections_waiting: 0 requests_handled: 0";
  // Complete messages. An empty submessage such as server_stats {} is harmless where its type
  // requires nothing, and an empty string such as vs_uuid: '' counts as present.
  const TextCases initialized = {
      {"ConnpoolStats", conn_stats + " num_lifetimes: 0"},
      {"ConnectionItem", "connection {}"},
      {"ConnpoolServerInternal", server + " conn_bind { connection {} }"},
      {"ConnpoolInternal", "config { " + conn_config + " } servers { " + server + " }"},
      {"L7GlobalStatsRuntime", l7},
      {"L7GlobalStatsRuntime", l7 + " hc_gstats { curr_size: 0 max_size: 0 } hc_lstats { num_evicts: 0 }"},
      {"SeAuthStatsRuntime", ""},
      {"RequestQueueRuntime", ""},
      {"ServerInternal", server + " server_stats {}"},
      {"PersistenceHandleInternal", "redis_sync: 0 aging_mode: 0 key_type: 0 vs_uuid: ''"},
      {"PersistenceInternal", ""},
      {"PoolInternal", "lb_state {}"},
      {"PoolRefCnt", "phm_refcnt {} phm_refcnt {}"},
      {"ServerRefCnt", ""},
      {"KuvIpcHdr", "vsse_upd_hdr {} vs_hb {} vs_hb { pool_state {} }"},
      {"SdbKey", "key_type: SDB_KEY_TYPE_SSL vs_uuid: ''"},
      {"SdbEntry", "method: SDB_METHOD_DELETE sdb_key_s: ''"},
      {"SCValue", ""},
      {"SCPoolServerStateInfo", "uuid: 'u' tenant_uuid: 't' server_states {}"},
  };
  // Incomplete messages, many of them through an optional submessage that is present but
  // unfinished. ServerInternal is complete without slow_start, yet slow_start {} makes it
  // incomplete. A writer should therefore create such a submessage only when it can fill it.
  const TextCases uninitialized = {
      {"ConnpoolStats", conn_stats},
      {"ConnectionItem", ""},
      {"ConnpoolServerInternal", server + " conn_bind {}"},
      {"ConnpoolServerInternal", "ip_addr { addr: 'a' } port: 80"},
      {"ConnpoolInternal", "servers { ip_addr { addr: 'a' type: V4 } }"},
      {"ConnpoolInternal", "config { strategy: CP_STRATEGY_NONE }"},
      {"L7GlobalStatsRuntime", "se_uuid: 's' proc_id: 'p'"},
      {"L7GlobalStatsRuntime", l7 + " hc_gstats { curr_size: 0 }"},
      {"L7GlobalStatsRuntime", l7 + " cp_gstats { num_no_server: 0 }"},
      {"ServerInternal", server + " slow_start {}"},
      {"ServerInternal", server + " l7cp_stats {}"},
      {"ServerInternal", server + " server_config {}"},
      {"ServerInternal", server + " oper_status { last_changed_time { secs: 1 } }"},
      {"PersistenceFilter", "server_end_ip { addr: 'a' }"},
      {"PersistenceInternal", "persistence_entry { client_ip {} }"},
      {"PoolInternal", "pool_config {}"},
      {"PoolInternal", "persistence_handle_internal { redis_sync: 1 }"},
      {"PoolInternal", "pool_refcnt { server_refcnt { ip { addr: 'a' } } }"},
      {"KuvVsseUpdHdr", "vsse_upd {}"},
      {"KuvIpcHdr", "vsse_upd_hdr { vsse_upd {} }"},
      {"SdbKey", "key_type: SDB_KEY_TYPE_SSL"},
      {"SdbKey", "key_type: SDB_KEY_TYPE_IP_PERSISTENCE vs_uuid: 'v' "
                 "ip_persistent_key { client_ip { addr: 'a' } }"},
      {"SdbValue", "timeout: 1 ssl_value {}"},
      {"SdbEntry", "method: SDB_METHOD_DELETE"},
      {"SCInfo", "type: SC_HEARTBEAT obj_info { obj_uuid: 'o' }"},
      {"SCValue", "pool_state { num_servers: 1 num_servers_enabled: 1 }"},
      {"SCVsStateInfo", "uuid: 'u'"},
      {"SCPoolServerStateInfo",
       "uuid: 'u' tenant_uuid: 't' server_states { oper_status { last_changed_time { secs: 1 } } }"},
  };
  // Both lists go into one call, complete cases first; swapping them would reverse what each case
  // claims.
  ExpectRequiredFields(initialized, uninitialized);
}

// --------------------------------------------------------------------------
// Options

TEST(SeDatapathOptions, MessageOptionsOfTheStoredRecords) {
  // Walks all six schemas so that the absence of message options is checked as well, not just the
  // two records that have them.
  for (const char* name : kFiles) {
    const FileDescriptor* file = File(name);
    ASSERT_NE(file, nullptr);
    for (int i = 0; i < file->message_type_count(); ++i) {
      const Descriptor* d = file->message_type(i);
      // Stays empty for the messages not named below, which means that no option is expected on
      // them.
      std::string want;
      if (d->name() == "SCVsStateInfo") {
        want = "db_notification=true, base_obj_db_notification=false, m_skip_cache=true";
      } else if (d->name() == "SCPoolServerStateInfo") {
        // The same three options as SCVsStateInfo plus m_skip_datastore. The order in the text
        // matters, because the whole string is compared.
        want =
            "db_notification=true, base_obj_db_notification=false, m_skip_cache=true, "
            "m_skip_datastore=true";
      }
      EXPECT_EQ(AllOptions(d->options()), want) << d->name();
    }
  }
}

// How many fields carry each option; a missing or extra option changes a count.
TEST(SeDatapathOptions, OptionCounts) {
  using Counts = std::map<std::string, int>;
  // Numbers of fields per option name. In dp_hb.proto, for example, 59 fields have a description
  // and 18 an introducing version. Adding an annotated field means raising each count that it
  // touches.
  const std::pair<const char*, Counts> cases[] = {
      {"connpool.proto", {{"f_description", 4}}},
      {"l7_internal.proto", {}},
      {"pool_internal.proto",
       {{"f_description", 2}, {"introduced_in", 20}, {"deprecated_in", 1}}},
      {"dp_hb.proto", {{"f_description", 59}, {"introduced_in", 18}, {"deprecated_in", 1}}},
      {"se_shared_db.proto", {}},
      {"se_state_cache.proto",
       {{"f_description", 1},
        {"introduced_in", 14},
        {"range", 1},
        {"belongs_to", 2},
        {"f_aci_skip", 2}}},
  };
  for (const auto& [name, want] : cases) {
    const FileDescriptor* file = File(name);
    ASSERT_NE(file, nullptr);
    // The whole map is compared, so an option name that is missing from the table fails too.
    // Moving an option from one field to another keeps the counts equal; the value checks in the
    // next test cover that for the fields they list.
    EXPECT_EQ(FieldOptionCounts(file), want) << name;
  }
}

TEST(SeDatapathOptions, FieldOptionValues) {
  struct Case {
    const char* message;
    const char* field;
    const char* options;
  };
  // Samples rather than a full list. An empty text, as for graceful_disable_timeout, states that
  // the field carries no option. A version pair such as 17.1.8,17.2.3 is one value, not two
  // options.
  const Case cases[] = {
      {"ConnpoolFilter", "type", "f_description=cache type"},
      {"ConnpoolFilter", "ip_mask", "f_description=Backend or SE IP address mask"},
      {"ServerInternal", "latitude", "introduced_in=17.1.1"},
      {"ServerInternal", "max_conn_se", "introduced_in=17.1.2"},
      {"ServerInternal", "negative_open_conns", "introduced_in=17.2.5"},
      {"PersistenceFilter", "persistence_cookie", "f_description=Persistence cookie"},
      {"PersistenceHandleInternal", "num_start_ageing_ignored", "introduced_in=17.1.8,17.2.3"},
      {"PoolInternal", "max_concurrent_connections_per_server", "deprecated_in=17.1.2"},
      {"PoolInternal", "graceful_disable_timeout", ""},
      {"PoolInternal", "dpthread",
       "f_description=Indicates whether VS is L4 or L7, introduced_in=18.1.5"},
      {"VsesSharingPool", "vses_details", "introduced_in=17.1.6,17.2.2"},
      {"KuvFlowDelHdr", "ipaddrtype", "f_description=V4 or V6"},
      {"KuvPoolSdbState", "pool_uuid", "f_description=Pool_UUID"},
      {"KuvHmHdr", "vs_bps", "f_description=vs_bps"},
      {"KuvHmHdr", "vip_id", "f_description=vip id, deprecated_in=18.1.2"},
      {"KuvHmHdr", "one_hop_ds_uuids_len",
       "f_description=Length of short vs or pool uuids within one-hop se-s (valid from primary "
       "to secondary only), introduced_in=17.2.1"},
      {"KuvHmHdr", "selist_version",
       "f_description=Version number of the SE List in the VS. (valid from primary to "
       "secondary only), introduced_in=18.1.2"},
      {"KuvFlowMirrorHdr", "client_mac",
       "f_description=Mac address of client, introduced_in=18.1.3"},
      {"KuvIpcHdr", "flags", "f_description=flags"},
      {"KuvIpcHdr", "vsse_upd_hdr", "f_description=Kuv VS SE Update Hdr"},
      {"KuvIpcHdr", "secondary_se_uuid", "f_description=se uuid, introduced_in=17.1.1"},
      {"KuvIpcHdr", "seqnum", "f_description=Sequence number for this msg, introduced_in=18.1.3"},
      {"SCKey", "type", "f_description=Object type"},
      {"SCServerStateInfo", "server_port", "range=1-65535, introduced_in=17.1.1"},
      {"SCVsStateInfo", "tenant_uuid",
       "belongs_to=Tenant, introduced_in=17.1.1, f_aci_skip=true"},
      {"SCPoolServerStateInfo", "tenant_uuid",
       "belongs_to=Tenant, introduced_in=17.1.1, f_aci_skip=true"},
  };
  for (const Case& c : cases) {
    const FieldDescriptor* f = FieldOf(c.message, c.field);
    // Ends the test at a name that can't be found, because the next line dereferences the field.
    ASSERT_NE(f, nullptr);
    // Compares the full option text, so an extra option on a listed field fails just like a
    // changed value.
    EXPECT_EQ(AllOptions(f->options()), c.options) << c.message << "." << c.field;
  }
}

}  // namespace
