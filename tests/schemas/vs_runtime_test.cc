// Runtime of virtual services and their VIPs (vs_runtime.proto): file header
// and declaration order, enum gaps and texts, declared defaults, the required
// fields that decide initialization, wire forms, unknown enum numbers, the
// twin records that decode each other, and the options that API layers read.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "analytics_policy.pb.h"
#include "common.pb.h"
#include "options.pb.h"
#include "tests/schemas/schema_test_support.h"
#include "vs.pb.h"
#include "vs_runtime.pb.h"

namespace {

using namespace kuv::testing::schema;

// "name=value" for every field that declares a default, in declaration order.
std::vector<std::string> DeclaredDefaults(const Descriptor* d) {
  // The descriptor is asked instead of a message object, since a getter cannot tell a declared
  // default from the implied zero, empty text or first enum value.
  std::vector<std::string> out;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (!f->has_default_value()) continue;
    std::string v;
    // The default_value accessors are tied to the field's C++ type, and calling one that does not
    // match is a fatal error in protobuf. The switch picks the matching one first.
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_BOOL: v = f->default_value_bool() ? "true" : "false"; break;
      case FieldDescriptor::CPPTYPE_INT32: v = std::to_string(f->default_value_int32()); break;
      case FieldDescriptor::CPPTYPE_UINT64: v = std::to_string(f->default_value_uint64()); break;
      case FieldDescriptor::CPPTYPE_ENUM: v = f->default_value_enum()->name(); break;
      // Quotes keep a text default apart from a number: fsm_state_id gives "0" in quotes,
      // progress_percent gives a plain 0.
      case FieldDescriptor::CPPTYPE_STRING: v = "\"" + f->default_value_string() + "\""; break;
      // A default of a type not handled above still gets an entry, so the comparison fails visibly
      // instead of the field dropping out of the list.
      default: v = "?"; break;
    }
    out.push_back(f->name() + "=" + v);
  }
  return out;
}

// Collects the names of the fields whose options satisfy pred. The result is a set, so
// expectations built on it do not depend on the declaration order, unlike those built on
// DeclaredDefaults.
std::set<std::string> FieldsWith(const Descriptor* d, const std::function<bool(const FieldOptions&)>& pred) {
  std::set<std::string> out;
  for (int i = 0; i < d->field_count(); ++i)
    if (pred(d->field(i)->options())) out.insert(d->field(i)->name());
  return out;
}

// ---- file header ----------------------------------------------------------------------

TEST(VsRuntimeSchema, FileHeaderAndDeclarationOrder) {
  const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName("vs_runtime.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
  EXPECT_EQ(file->package(), "");
  const std::vector<std::string> imports = {"common.proto",       "vs.proto",           "l7_runtime.proto",
                                            "options.proto",      "debug_se.proto",     "metrics_stats.proto",
                                            "analytics_policy.proto", "pool.proto",     "gslb_runtime.proto",
                                            "dns.proto",          "gslb.proto"};
  // The count is asserted, not merely expected, because the loop that follows indexes imports by
  // the file's own dependency count and would run past the end if the file had more.
  ASSERT_EQ(file->dependency_count(), static_cast<int>(imports.size()));
  for (int i = 0; i < file->dependency_count(); ++i) EXPECT_EQ(file->dependency(i)->name(), imports[i]) << i;
  EXPECT_TRUE(file->options().cc_generic_services());
  EXPECT_TRUE(file->options().py_generic_services());
  // For java the question is whether the option is written at all; for the other two languages it
  // is the value. An option explicitly set to false would therefore fail this line.
  EXPECT_FALSE(file->options().has_java_generic_services());
  EXPECT_EQ(file->service_count(), 0);

  // The three lookups by position need this count to hold first. The order matters to them:
  // swapping two enums in the schema fails even with the names unchanged.
  ASSERT_EQ(file->enum_type_count(), 3);
  EXPECT_EQ(file->enum_type(0)->name(), "VsReqType");
  EXPECT_EQ(file->enum_type(1)->name(), "ScaleState");
  EXPECT_EQ(file->enum_type(2)->name(), "DisableAggregatelevel");

  const std::vector<std::string> messages = {
      "ScaleStatus",          "VsEvStatus",              "VipRuntime",
      "VirtualServiceRuntime", "VipSeAssigned",          "VipRuntimeSummary",
      "VipRuntimeDetail",     "VsSeAssigned",            "VirtualServiceRuntimeSummary",
      "VirtualServiceRuntimeDetail", "SeParamsFilter",   "SeCpuStatFilter",
      "SeVsRuntimeSummary",   "VirtualServiceVipMetaData", "VirtualServiceStateDBCacheSummary",
      "VsScaleoutSe",         "VsScaleoutHost",          "VsScaleoutList",
      "VsCandidateHost",      "VsCandidateSeHostList",   "VipPlacementResolutionInfo",
      "VsPlacementResolutionInfo", "VsRedisMap"};
  ASSERT_EQ(file->message_type_count(), static_cast<int>(messages.size()));
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    EXPECT_EQ(d->name(), messages[i]) << i;
    EXPECT_EQ(d->nested_type_count(), 0) << d->name();
    EXPECT_EQ(d->oneof_decl_count(), 0) << d->name();
    // A size of zero means that no option is set on the message, custom extensions included, which
    // spares a separate check for each extension.
    EXPECT_EQ(d->options().ByteSizeLong(), 0u) << d->name();
  }
}

TEST(VsRuntimeSchema, EnumValidityFollowsTheDeclaredNumbers) {
  // The initializer belongs to scale alone. req starts empty and is filled by the loop below with
  // 0 to 60, leaving out 12 and 13, which makes 59 numbers.
  std::set<int> req, scale = {1,  2,  4,  6,  8,  10, 12, 14, 15, 16, 20, 22, 24, 25, 26, 28,
                              30, 31, 33, 34, 35, 37, 38, 39, 40, 41, 42, 44, 46, 48, 50, 51};
  for (int n = 0; n <= 60; ++n)
    if (n != 12 && n != 13) req.insert(n);
  const std::set<int> level = {1, 2, 3};
  // The function wrapper lets one table hold the validity checks of three different enums. valid
  // points at the local sets above, which outlive the table.
  struct Case {
    const char* name;
    std::function<bool(int)> is_valid;
    const EnumDescriptor* descriptor;
    const std::set<int>* valid;
  };
  const Case cases[] = {
      {"VsReqType", VsReqType_IsValid, VsReqType_descriptor(), &req},
      {"ScaleState", ScaleState_IsValid, ScaleState_descriptor(), &scale},
      {"DisableAggregatelevel", DisableAggregatelevel_IsValid, DisableAggregatelevel_descriptor(), &level},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the count catches a second name for an existing number, which the probe by number
    // on the next line would not notice.
    EXPECT_EQ(c.descriptor->value_count(), static_cast<int>(c.valid->size()));
    // The probe goes past 60, the highest number of the largest enum, so a value appended up to 70
    // is noticed as well.
    for (int n = -2; n <= 70; ++n) EXPECT_EQ(c.is_valid(n), c.valid->count(n) == 1) << n;
  }
  // The sets say which numbers exist but not which name owns them. These spot checks, mostly next
  // to gaps, catch names that were shifted or swapped while the set of numbers stayed the same.
  EXPECT_EQ(UPDATE_LOGMGR_MAP, 14);
  EXPECT_EQ(GLB_MGR_DNS_GEO_UPDATE, 40);
  EXPECT_EQ(SCALEOUT_READY_TIMEDOUT, 60);
  EXPECT_EQ(SCALEIN_AWAITING_SE_RELEASE, 25);
  EXPECT_EQ(MIGRATE_SCALEOUT_CREATING_SE, 31);
  EXPECT_EQ(VS, 3);
  // Unset enum fields read the first declared value, which is not 0 for two of them.
  EXPECT_EQ(ScaleStatus().state(), SCALEOUT_PROCESSING);
  EXPECT_EQ(ScaleStatus().action(), OTHER);
  EXPECT_EQ(SeParamsFilter().disable_aggregate(), SE);
}

TEST(VsRuntimeSchema, ScaleStateTextsKeepTheirWording) {
  // Every value carries a display text and a help text; no request kind does.
  for (int i = 0; i < ScaleState_descriptor()->value_count(); ++i) {
    const auto& o = ScaleState_descriptor()->value(i)->options();
    // The name of the value is printed on failure, since the condition joins two checks and the
    // message would otherwise not say which value lacks a text.
    EXPECT_TRUE(o.HasExtension(text) && o.HasExtension(e_description)) << ScaleState_descriptor()->value(i)->name();
  }
  for (int i = 0; i < VsReqType_descriptor()->value_count(); ++i)
    EXPECT_EQ(VsReqType_descriptor()->value(i)->options().ByteSizeLong(), 0u);
  for (int i = 0; i < DisableAggregatelevel_descriptor()->value_count(); ++i)
    EXPECT_EQ(DisableAggregatelevel_descriptor()->value(i)->options().ByteSizeLong(), 0u);

  struct Case {
    int number;
    const char* text;
    const char* description;
  };
  // Display texts are not unique: the plain and the migrate form of waiting for an SE in a
  // scaleout share one text and differ in their help text. A state therefore cannot be recovered
  // from its display text.
  const Case cases[] = {
      {SCALEOUT_PROCESSING, "ScaleOut Processing", "Evaluating placement for this scaleout request"},
      {SCALEOUT_AWAITING_SE_ASSIGNMENT, "ScaleOut Creating SE", "Creating SE for ScaleOut"},
      {SCALEOUT_WAIT_FOR_SE_READY, "ScaleOut wait for SE ready", "Waiting for SE to be ready to accept Connections"},
      {SCALEOUT_ERROR_DISABLED, "ScaleOut Error Disabled", "ScaleOut VS is Error Disabled"},
      {SCALEIN_AWAITING_SE_PRE_RELEASE, "ScaleIn PreRelease SE", "PreRelease SE, pick new primary if needed"},
      {SCALEIN_WAIT_FOR_SE_READY, "ScaleIn wait for SE ready",
       "Waiting for Service Engine to delete existing Connections"},
      {SCALEIN_AWAITING_SE_RELEASE, "Release SE", "Release SE that was ScaledIn"},
      {MIGRATE_SCALEOUT_WAIT_FOR_SE_READY, "ScaleOut wait for SE ready",
       "Waiting for Service Engine to be ready to accept Connections"},
      {MIGRATE_SCALEOUT_ROLLBACK, "ScaleOut Rollback", "Rollback Migrate ScaleOut Request"},
      {MIGRATE_SCALEIN_WAIT_FOR_SE_READY, "ScaleIn wait for SE ready",
       "Waiting for SE to be delete existing Connections"},
      {MIGRATE_SCALEIN_ERROR, "ScaleIn Error", "Runtime Error during ScaleIn"},
      {MIGRATE_SUCCESS, "Migrate Success", "Migrate VS success"},
      {MIGRATE_ERROR, "Migrate Error", "Migrate VS failed"},
  };
  for (const Case& c : cases) {
    const auto* v = ScaleState_descriptor()->FindValueByNumber(c.number);
    // The pointer is dereferenced right below, so a missing number has to end the test at this
    // point.
    ASSERT_NE(v, nullptr) << c.number;
    EXPECT_EQ(v->options().GetExtension(text), c.text) << v->name();
    EXPECT_EQ(v->options().GetExtension(e_description), c.description) << v->name();
  }
}

// ---- defaults and presence ------------------------------------------------------------

TEST(VsRuntimeDefaults, DeclaredDefaultsPerMessage) {
  // Generated descriptors exist once per message type, so their addresses serve as keys. An empty
  // list is a statement too: that message must declare no default. The order inside a list is the
  // declaration order and is compared as well.
  const std::map<const Descriptor*, std::vector<std::string>> expected = {
      {ScaleStatus::descriptor(), {}},
      {VipRuntime::descriptor(),
       {"fsm_state_name=\"VipFsmMap::Inactive\"", "fsm_state_id=\"0\"", "servers_configured=true",
        "marked_for_delete=false", "progress_percent=0", "scaleout_in_progress=false", "user_scaleout_pending=false",
        "scalein_in_progress=false", "migrate_in_progress=false", "migrate_scaleout_pending=false",
        "migrate_scalein_pending=false", "first_time_placement=false", "num_additional_se=0",
        "warmstart_resync_sent=false", "warmstart_resync_done=false"}},
      {VirtualServiceRuntime::descriptor(),
       {"servers_configured=true", "rules_configured=true", "one_plus_one_ha=false", "marked_for_delete=false",
        "manual_placement=false", "type=VS_TYPE_NORMAL", "east_west=false", "num_additional_se=0",
        "is_dns_vs=false", "version=0", "self_se_election=false"}},
      {VipSeAssigned::descriptor(), {"scalein_in_progress=false", "admin_down_requested=false"}},
      {VsSeAssigned::descriptor(), {"scalein_in_progress=false"}},
      {VipRuntimeSummary::descriptor(),
       {"migrate_in_progress=false", "scalein_in_progress=false", "scaleout_in_progress=false",
        "user_scaleout_pending=false", "progress_percent=0", "percent_ses_up=0", "migrate_scaleout_pending=false",
        "migrate_scalein_pending=false"}},
      {VipRuntimeDetail::descriptor(),
       {"migrate_in_progress=false", "scalein_in_progress=false", "scaleout_in_progress=false",
        "user_scaleout_pending=false", "progress_percent=0", "migrate_scaleout_pending=false",
        "migrate_scalein_pending=false"}},
      {VirtualServiceRuntimeSummary::descriptor(),
       {"one_plus_one_ha=false", "percent_ses_up=0", "type=VS_TYPE_NORMAL", "east_west=false"}},
      {VirtualServiceRuntimeDetail::descriptor(), {"one_plus_one_ha=false", "type=VS_TYPE_NORMAL", "east_west=false"}},
      {SeParamsFilter::descriptor(), {"all_se=false"}},
      {SeCpuStatFilter::descriptor(), {}},
      {VirtualServiceVipMetaData::descriptor(), {"last_state=OPER_DISABLED"}},
      {VirtualServiceStateDBCacheSummary::descriptor(),
       {"last_state=OPER_DISABLED", "is_invalid=false", "num_events=0", "num_old_events=0", "enabled=true",
        "ew=false"}},
      {VsScaleoutSe::descriptor(), {"recommended=false"}},
      {VsScaleoutHost::descriptor(), {"recommended=false"}},
      {VsScaleoutList::descriptor(), {}},
      {VsCandidateHost::descriptor(), {"recommended=false"}},
      {VsRedisMap::descriptor(), {}},
  };
  // The map is ordered by address, so the sequence of checks can differ between runs. The message
  // name in the output identifies the entry that failed.
  for (const auto& [d, defaults] : expected) EXPECT_EQ(DeclaredDefaults(d), defaults) << d->name();
}

TEST(VsRuntimeDefaults, FreshRecordsReadTheirDefaultsAndWriteNothing) {
  VipRuntime vip;
  EXPECT_EQ(vip.fsm_state_name(), "VipFsmMap::Inactive");
  EXPECT_EQ(vip.fsm_state_id(), "0");
  EXPECT_TRUE(vip.servers_configured());
  // This default does not appear in the list for VipRuntime above, because the field declares
  // none. An unset enum reads its first declared value, here 5009, not 0.
  EXPECT_EQ(vip.metrics_mgr_port(), METRICS_MGR_PORT_0);
  EXPECT_EQ(vip.prev_metrics_mgr_port(), 5009);
  EXPECT_FALSE(vip.has_metrics_mgr_port());
  EXPECT_EQ(vip.SerializeAsString(), "");
  // Both texts have non-empty defaults, so Clear must put those back and not merely empty the
  // strings. Values other than the defaults are set first to make that visible.
  vip.set_fsm_state_name("VipFsmMap::Active");
  vip.set_fsm_state_id("3");
  vip.Clear();
  EXPECT_EQ(vip.fsm_state_name(), "VipFsmMap::Inactive");
  EXPECT_EQ(vip.fsm_state_id(), "0");

  VirtualServiceRuntime rt;
  EXPECT_TRUE(rt.servers_configured());
  EXPECT_TRUE(rt.rules_configured());
  EXPECT_EQ(rt.metrics_mgr_port(), METRICS_MGR_PORT_0);
  EXPECT_EQ(rt.type(), VS_TYPE_NORMAL);
  // The uuid is missing. VipRuntime has no required field, which is why it could use the full
  // serializer above while this record needs the partial one.
  EXPECT_FALSE(rt.IsInitialized());
  EXPECT_EQ(rt.SerializePartialAsString(), "");

  EXPECT_EQ(VirtualServiceVipMetaData().last_state(), OPER_DISABLED);
  VirtualServiceStateDBCacheSummary cache;
  EXPECT_EQ(cache.last_state(), OPER_DISABLED);
  EXPECT_TRUE(cache.enabled());
  cache.set_enabled(false);
  cache.set_last_state(OPER_UP);
  // Both fields carry zero and are written all the same: 0x30 is field 6, last_state, with OPER_UP
  // being 0, and 0x50 is field 10, enabled, set to false.
  EXPECT_EQ(cache.SerializePartialAsString(), Bytes({0x30, 0x00, 0x50, 0x00}));
  cache.Clear();
  EXPECT_TRUE(cache.enabled());
  EXPECT_EQ(cache.last_state(), OPER_DISABLED);
  // 0x58 is the key of field 11, so this record says nothing about enabled. The getter must still
  // read true, and has_enabled tells that the value was not sent.
  ASSERT_TRUE(cache.ParsePartialFromString(Bytes({0x58, 0x01})));
  EXPECT_TRUE(cache.enabled());
  EXPECT_FALSE(cache.has_enabled());
}

// ---- wire forms and unknown enum numbers --------------------------------------------

TEST(VsRuntimeWire, SetDefaultsAreWritten) {
  // A row builds its message inside encode and returns the bytes, so nothing set in one case can
  // leak into another.
  struct Case {
    const char* what;
    std::function<std::string()> encode;
    std::string wire;
  };
  const Case cases[] = {
      {"VipRuntime.servers_configured false",
       [] {
         VipRuntime m;
         m.set_servers_configured(false);
         return m.SerializeAsString();
       },
       Bytes({0x30, 0x00})},
      {"VipRuntime.metrics_mgr_port METRICS_MGR_PORT_0",
       [] {
         // 0x60 is field 12. The port needs two varint bytes: 0x91 gives 17, 0x27 gives 39 * 128 =
         // 4992, together 5009. The value equals the one an unset field reads, yet it is written
         // because it was set.
         VipRuntime m;
         m.set_metrics_mgr_port(METRICS_MGR_PORT_0);
         return m.SerializeAsString();
       },
       Bytes({0x60, 0x91, 0x27})},
      {"ScaleStatus.state SCALEOUT_PROCESSING",
       [] {
         // The state is the same one that a fresh ScaleStatus reads. A receiver can therefore tell
         // a reported first state from no report by presence.
         ScaleStatus m;
         m.set_state(SCALEOUT_PROCESSING);
         return m.SerializeAsString();
       },
       Bytes({0x08, 0x01})},
      {"ScaleStatus.action_success false",
       [] {
         ScaleStatus m;
         m.set_action_success(false);
         return m.SerializeAsString();
       },
       Bytes({0x70, 0x00})},
      {"ScaleStatus.action SCALEOUT_READY_TIMEDOUT",
       [] {
         ScaleStatus m;
         m.set_action(SCALEOUT_READY_TIMEDOUT);
         return m.SerializeAsString();
       },
       Bytes({0x68, 0x3C})},
      {"VsSeAssigned.connected false",
       [] {
         // connected is the required field of this record, so a stored false completes it and the
         // full serializer can be used.
         VsSeAssigned m;
         m.set_connected(false);
         return m.SerializeAsString();
       },
       Bytes({0x28, 0x00})},
      {"SeParamsFilter.disable_aggregate SE",
       [] {
         SeParamsFilter m;
         m.set_disable_aggregate(SE);
         return m.SerializeAsString();
       },
       Bytes({0x10, 0x01})},
      {"VsRedisMap in number order",
       [] {
         // The calls go from field 4 back to field 1, while the bytes come out ascending. 6379 is
         // 0xEB 0x31: 107 + 49 * 128.
         VsRedisMap m;
         m.set_redis_db(2);
         m.set_redis_port(6379);
         m.set_redis_ip("r");
         m.set_vs_uuid("v");
         return m.SerializeAsString();
       },
       Bytes({0x0A, 0x01, 'v', 0x12, 0x01, 'r', 0x18, 0xEB, 0x31, 0x20, 0x02})},
      {"VsRedisMap negative port",
       [] {
         // The other three required fields are missing, hence the partial form. The port is
         // signed, and -1 therefore takes ten bytes after the key.
         VsRedisMap m;
         m.set_redis_port(-1);
         return m.SerializePartialAsString();
       },
       Bytes({0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
  };
  for (const Case& c : cases) EXPECT_EQ(c.encode(), c.wire) << c.what;
}

TEST(VsRuntimeWire, UndefinedEnumNumbersStayUnknown) {
  // msg points at one of the locals below and does not own it. read_back is the number the getter
  // falls back to once the one on the wire has been refused.
  struct Case {
    const char* what;
    Message* msg;
    std::string wire;
    const char* field;
    int read_back;
  };
  VipRuntime vip;
  VirtualServiceRuntime rt;
  VirtualServiceRuntimeSummary summary;
  VirtualServiceRuntimeDetail detail;
  VirtualServiceVipMetaData meta;
  ScaleStatus scale;
  ScaleStatus action;
  SeParamsFilter filter;
  VirtualServiceStateDBCacheSummary cache;
  // Some keys take two bytes: 0xB0 0x01 is 48 + 128 = 176 = 22 * 8, so field 22 as a varint; 0xD8
  // 0x01 is field 27 and 0xF8 0x01 is field 31.
  const Case cases[] = {
      {"VipRuntime.metrics_mgr_port 5010", &vip, Bytes({0x60, 0x92, 0x27}), "metrics_mgr_port", 5009},
      {"VirtualServiceRuntime.prev_metrics_mgr_port 0", &rt, Bytes({0x70, 0x00}), "prev_metrics_mgr_port", 5009},
      {"VirtualServiceRuntime.type 7", &rt, Bytes({0xB0, 0x01, 0x07}), "type", VS_TYPE_NORMAL},
      {"VirtualServiceRuntimeSummary.type 0", &summary, Bytes({0xD8, 0x01, 0x00}), "type", VS_TYPE_NORMAL},
      {"VirtualServiceRuntimeDetail.type 4", &detail, Bytes({0xF8, 0x01, 0x04}), "type", VS_TYPE_NORMAL},
      {"VirtualServiceVipMetaData.last_state 17", &meta, Bytes({0x10, 0x11}), "last_state", OPER_DISABLED},
      {"ScaleStatus.state 3", &scale, Bytes({0x08, 0x03}), "state", SCALEOUT_PROCESSING},
      {"ScaleStatus.action 12", &action, Bytes({0x68, 0x0C}), "action", OTHER},
      {"SeParamsFilter.disable_aggregate 4", &filter, Bytes({0x10, 0x04}), "disable_aggregate", SE},
      {"VirtualServiceStateDBCacheSummary.last_state 26", &cache, Bytes({0x30, 0x1A}), "last_state", OPER_DISABLED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Parsing clears the message first, which is why two rows can share rt. The partial form is
    // needed because some of these messages have required fields that the short wire text does not
    // supply.
    ASSERT_TRUE(c.msg->ParsePartialFromString(c.wire));
    const FieldDescriptor* f = Field(c.msg->GetDescriptor(), c.field);
    ASSERT_NE(f, nullptr);
    // Reflection lets one loop serve messages of different types. The field must count as absent
    // although its key was on the wire.
    EXPECT_FALSE(c.msg->GetReflection()->HasField(*c.msg, f));
    EXPECT_EQ(c.msg->GetReflection()->GetEnumValue(*c.msg, f), c.read_back);
    // Asserted because the next line reads the first unknown field, which must exist for that.
    ASSERT_EQ(Unknown(*c.msg).field_count(), 1);
    EXPECT_EQ(Unknown(*c.msg).field(0).number(), f->number());
    // The refused number goes out again byte for byte, so a program built with an older enum can
    // pass the record on without losing the newer value.
    EXPECT_EQ(c.msg->SerializePartialAsString(), c.wire);
  }
  // The unknown number is written after the known fields.
  ASSERT_TRUE(vip.ParsePartialFromString(Bytes({0x60, 0x92, 0x27, 0x0A, 0x01, 'v'})));
  // The name came second on the wire and is now first: the known field 1 is written before the
  // unknown entry for field 12.
  EXPECT_EQ(vip.SerializeAsString(), Bytes({0x0A, 0x01, 'v', 0x60, 0x92, 0x27}));
}

TEST(VsRuntimeWire, TwinRecordsDecodeEachOther) {
  VipSeAssigned vip_se;
  vip_se.set_uuid("se-1");
  vip_se.set_primary(true);
  // False is set on purpose. The twin VsSeAssigned requires connected to be present, whatever its
  // value, and leaving it out makes the parse fail, as the last step with this pair shows.
  vip_se.set_connected(false);
  vip_se.set_admin_down_requested(true);
  const std::string wire = vip_se.SerializeAsString();
  VsSeAssigned vs_se;
  ASSERT_TRUE(vs_se.ParseFromString(wire));
  EXPECT_EQ(vs_se.uuid(), "se-1");
  EXPECT_TRUE(vs_se.primary());
  EXPECT_TRUE(vs_se.has_connected());
  // Field 9 is admin_down_requested, which VsSeAssigned does not have. It is kept as unknown
  // instead of being refused.
  ASSERT_EQ(Unknown(vs_se).field_count(), 1);
  EXPECT_EQ(Unknown(vs_se).field(0).number(), 9);
  // The bytes match exactly because the unknown field also has the highest number of those set
  // here. Unknown fields go last, and 9 would come last in either record.
  EXPECT_EQ(vs_se.SerializeAsString(), wire);
  VipSeAssigned back;
  ASSERT_TRUE(back.ParseFromString(vs_se.SerializeAsString()));
  // The flag survives the detour through a type that does not know it, because it was carried
  // along among the unknown fields.
  EXPECT_TRUE(back.admin_down_requested());
  // Without connected the twin does not parse as a whole.
  vip_se.clear_connected();
  // VipSeAssigned requires nothing, so it writes the shorter record without complaint. The failure
  // arises on the reading side, where the twin insists on connected.
  EXPECT_FALSE(vs_se.ParseFromString(vip_se.SerializeAsString()));

  VipPlacementResolutionInfo vip_info;
  vip_info.mutable_ip()->set_addr("10.0.0.1");
  // An address needs its type as well as its text. Without it, both the serializer and the full
  // parse of the twin would meet an incomplete record.
  vip_info.mutable_ip()->set_type(V4);
  vip_info.set_pool_uuid("pool-1");
  vip_info.add_networks()->set_network_uuid("net-1");
  VsPlacementResolutionInfo vs_info;
  ASSERT_TRUE(vs_info.ParseFromString(vip_info.SerializeAsString()));
  EXPECT_EQ(vs_info.ip().addr(), "10.0.0.1");
  EXPECT_EQ(vs_info.networks(0).network_uuid(), "net-1");
  // No unknown fields remain, so the twin knows all the fields used here. This pair is
  // interchangeable for such a record, whereas the SE pair differs in field 9.
  EXPECT_EQ(Unknown(vs_info).field_count(), 0);
  EXPECT_EQ(vs_info.SerializeAsString(), vip_info.SerializeAsString());
}

// ---- initialization ---------------------------------------------------------------------

TEST(VsRuntimeInitialization, RequiredFieldsOfTheFile) {
  const std::map<const Descriptor*, std::vector<std::string>> required = {
      {VirtualServiceRuntime::descriptor(), {"uuid"}},
      {VipRuntimeSummary::descriptor(), {"vip_id"}},
      {VsSeAssigned::descriptor(), {"connected"}},
      {SeVsRuntimeSummary::descriptor(), {"se_uuid"}},
      {VirtualServiceStateDBCacheSummary::descriptor(), {"vs_uuid", "last_updated_time"}},
      {VsRedisMap::descriptor(), {"vs_uuid", "redis_ip", "redis_port", "redis_db"}},
  };
  // Any message of the schema leads to its file. Walking the file instead of the map makes sure
  // that messages without an entry are examined too.
  const FileDescriptor* file = VsRedisMap::descriptor()->file();
  for (int m = 0; m < file->message_type_count(); ++m) {
    const Descriptor* d = file->message_type(m);
    std::vector<std::string> names;
    for (int i = 0; i < d->field_count(); ++i)
      if (d->field(i)->is_required()) names.push_back(d->field(i)->name());
    auto it = required.find(d);
    // A message missing from the map is expected to have no required field. A new required field
    // thus fails here even in a message that nobody listed, which matters because older records
    // without it would stop parsing.
    EXPECT_EQ(names, it == required.end() ? std::vector<std::string>{} : it->second) << d->name();
  }
  // The same field is required in the summary and optional in the detail, so a detail record
  // without vip_id is complete but cannot be read as a complete summary.
  EXPECT_EQ(VipRuntimeDetail::descriptor()->FindFieldByName("vip_id")->label(), FieldDescriptor::LABEL_OPTIONAL);

  VsRedisMap redis;
  redis.set_vs_uuid("v");
  redis.set_redis_ip("r");
  redis.set_redis_port(1);
  EXPECT_FALSE(redis.IsInitialized());
  // Zero satisfies the requirement. Presence is what counts, so database 0 has to be set
  // explicitly and cannot be left to the default.
  redis.set_redis_db(0);
  EXPECT_TRUE(redis.IsInitialized());

  VirtualServiceStateDBCacheSummary cache;
  // An empty uuid counts as set. The record is still incomplete after this line only because the
  // update time is missing, and a time of 0 then completes it.
  cache.set_vs_uuid("");
  EXPECT_FALSE(cache.IsInitialized());
  cache.set_last_updated_time(0);
  EXPECT_TRUE(cache.IsInitialized());
}

TEST(VsRuntimeInitialization, NestedRequiredFieldsReachTheHolders) {
  // A VIP summary without vip_id makes the whole summary uninitialized.
  VirtualServiceRuntimeSummary summary;
  // The summary requires nothing itself, so it is complete while its list is empty. One bare entry
  // in vip_summary is enough to change that.
  EXPECT_TRUE(summary.IsInitialized());
  VipRuntimeSummary* vip = summary.add_vip_summary();
  EXPECT_FALSE(summary.IsInitialized());
  vip->set_vip_id("0");
  EXPECT_TRUE(summary.IsInitialized());

  // An SE of a VIP's placement without se_uuid spoils the virtual service runtime.
  VirtualServiceRuntime rt;
  rt.set_uuid("virtualservice-1");
  // One call chain creates a VIP runtime and an SE entry inside it. The virtual service has its
  // uuid, so the gap lies two levels further down.
  rt.add_vip_runtime()->add_se_list();
  EXPECT_FALSE(rt.IsInitialized());
  // The error text gives the path with list positions, which tells a reader which entry of which
  // VIP lacks its field.
  EXPECT_THAT(rt.InitializationErrorString(), testing::HasSubstr("vip_runtime[0].se_list[0].se_uuid"));
  rt.mutable_vip_runtime(0)->mutable_se_list(0)->set_se_uuid("se-1");
  EXPECT_TRUE(rt.IsInitialized());

  // A placement resolution whose address lacks its type spoils a scale status.
  ScaleStatus scale;
  // The mutable accessors create the resolution info and its address on the way, so setting the
  // text alone leaves an address without its type.
  scale.mutable_vip_placement_resolution_info()->mutable_ip()->set_addr("10.0.0.1");
  EXPECT_FALSE(scale.IsInitialized());
  VipRuntimeDetail detail;
  *detail.mutable_scale_status() = scale;
  // The detail holds its own copy of the status. Completing scale on the next line does not repair
  // this copy.
  EXPECT_FALSE(detail.IsInitialized());
  scale.mutable_vip_placement_resolution_info()->mutable_ip()->set_type(V4);
  EXPECT_TRUE(scale.IsInitialized());

  // A half-set timestamp in one SE entry spoils the state-cache entry.
  VirtualServiceStateDBCacheSummary cache;
  cache.set_vs_uuid("v");
  cache.set_last_updated_time(1);
  SeVsRuntimeSummary* se = cache.add_se();
  se->set_se_uuid("se-1");
  // A timestamp needs both parts. With seconds but no microseconds, the gap passes through the SE
  // entry to the cache entry, although the two required fields of the cache entry itself are set.
  se->mutable_last_ctrl_event_timestamp()->set_secs(1);
  EXPECT_FALSE(cache.IsInitialized());
  VirtualServiceStateDBCacheSummary parsed;
  EXPECT_FALSE(parsed.ParseFromString(cache.SerializePartialAsString()));
  // The same bytes that the full parse refused are accepted here, and the SE entry is there to be
  // inspected. A caller of the partial form has to check completeness itself.
  ASSERT_TRUE(parsed.ParsePartialFromString(cache.SerializePartialAsString()));
  EXPECT_EQ(parsed.se_size(), 1);
  // Zero microseconds is a set value and closes the gap.
  se->mutable_last_ctrl_event_timestamp()->set_usecs(0);
  EXPECT_TRUE(cache.IsInitialized());
  // An empty entry in this list requires nothing, so adding it leaves the record complete, in
  // contrast to an empty SE entry, which would need its se_uuid.
  cache.add_vip_last_states();
  EXPECT_TRUE(cache.IsInitialized());
}

TEST(VsRuntimeMerge, ListsAppendAndPresentScalarsOverwrite) {
  VipRuntime target, source;
  target.set_vip_id("a");
  target.add_ev("t");
  target.mutable_scale_status()->set_scale_se("se-t");
  target.mutable_scale_status()->set_num_se_requested(2);
  source.set_vip_id("b");
  source.add_ev("s");
  source.mutable_scale_status()->set_num_se_requested(3);
  source.set_servers_configured(false);
  // The four rules meet in this call: present scalars replace, lists append, submessages merge
  // inside, and fields absent from the source leave the target alone.
  target.MergeFrom(source);
  EXPECT_EQ(target.vip_id(), "b");
  EXPECT_THAT(target.ev(), testing::ElementsAre("t", "s"));
  // The source has a scale status without scale_se, so the target's value remains, while the
  // requested SE count changes from 2 to 3.
  EXPECT_EQ(target.scale_status().scale_se(), "se-t");
  EXPECT_EQ(target.scale_status().num_se_requested(), 3u);
  EXPECT_TRUE(target.has_servers_configured());
  // The source carries an explicit false. A field left unset there would have read true from its
  // default and would not have touched the target.
  EXPECT_FALSE(target.servers_configured());

  VsCandidateSeHostList list, more;
  list.add_se_uuids("se-1");
  more.add_se_uuids("se-2");
  more.add_se_uuids("se-1");
  list.MergeFrom(more);
  // Merging does not remove duplicates: se-1 appears twice, and the target's own entries stay in
  // front.
  EXPECT_THAT(list.se_uuids(), testing::ElementsAre("se-1", "se-2", "se-1"));

  VirtualServiceStateDBCacheSummary cache, update;
  cache.set_enabled(true);
  update.set_enabled(false);
  // An explicit false overwrites true. To leave the flag as it is, an update has to omit it and
  // not send the value it believes to be current.
  cache.MergeFrom(update);
  EXPECT_FALSE(cache.enabled());
}

// ---- options ----------------------------------------------------------------------------

TEST(VsRuntimeOptions, ReferencesAndDisplayLinks) {
  // A null hyperlink or display means that the option must be absent, not that it goes unchecked.
  struct Case {
    const Descriptor* d;
    const char* field;
    const char* hyperlink;
    const char* display;
  };
  // The same field name can carry different options: vh_child_vs_uuid has the display link in the
  // runtime record and the plain link in the summary and the detail. A table by field name alone
  // would not do.
  const Case cases[] = {
      {VirtualServiceRuntime::descriptor(), "vh_child_vs_uuid", nullptr, "VirtualService"},
      {VirtualServiceRuntimeSummary::descriptor(), "vh_child_vs_uuid", "VirtualService", nullptr},
      {VirtualServiceRuntimeDetail::descriptor(), "vh_child_vs_uuid", "VirtualService", nullptr},
      {VirtualServiceRuntimeDetail::descriptor(), "uuid", nullptr, "VirtualService"},
      {VipSeAssigned::descriptor(), "uuid", "ServiceEngine", nullptr},
      {VsSeAssigned::descriptor(), "uuid", "ServiceEngine", nullptr},
      {SeParamsFilter::descriptor(), "se_uuid", nullptr, "ServiceEngine"},
      {SeParamsFilter::descriptor(), "vs_uuid", nullptr, "VirtualService"},
      {VsCandidateHost::descriptor(), "host_uuid", "VIMgrHostRuntime", nullptr},
      {VsCandidateSeHostList::descriptor(), "se_uuids", "ServiceEngine", nullptr},
      {VsScaleoutHost::descriptor(), "host_uuid", nullptr, nullptr},
      {VsScaleoutSe::descriptor(), "se_uuid", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const FieldOptions& o = Opts(c.d, c.field);
    SCOPED_TRACE(c.d->name() + "." + c.field);
    // Both sides are booleans, so one line covers presence and absence. The text is compared
    // afterwards, and only where the row expects one, since a null pointer cannot be compared with
    // a string.
    EXPECT_EQ(o.HasExtension(hyperlink_to), c.hyperlink != nullptr);
    if (c.hyperlink) EXPECT_EQ(o.GetExtension(hyperlink_to), c.hyperlink);
    EXPECT_EQ(o.HasExtension(disp_hyperlink_to), c.display != nullptr);
    if (c.display) EXPECT_EQ(o.GetExtension(disp_hyperlink_to), c.display);
    // None of the listed fields may use refers_to. A uuid in these records is for display and
    // linking, in contrast to the profile messages, where refers_to names the target type.
    EXPECT_FALSE(o.HasExtension(refers_to));
  }
}

TEST(VsRuntimeOptions, DeprecationsReleasesAndAggregation) {
  // The match is on the exact text, so a field deprecated in another release, such as redis_ip in
  // 18.1.5, is not collected.
  auto deprecated_17_1_1 = [](const FieldOptions& o) { return o.GetExtension(deprecated_in) == "17.1.1"; };
  // AGGREGATE_TYPE_ALL is also what an absent option reads, so presence decides.
  auto all = [](const FieldOptions& o) {
    return o.HasExtension(aggregate) && o.GetExtension(aggregate) == AGGREGATE_TYPE_ALL;
  };
  const std::set<std::string> summary_deprecated = {
      "service_engine",        "migrate_in_progress",  "scalein_in_progress",        "scaleout_in_progress",
      "user_scaleout_pending", "scale_status",         "progress_percent",           "last_scale_status",
      "vs_placement_resolution_info", "num_se_requested", "num_se_assigned",        "se_create_in_progress",
      "upgrade_in_progress",   "migrate_scaleout_pending", "migrate_scalein_pending", "first_se_assigned_time"};
  EXPECT_EQ(FieldsWith(VirtualServiceRuntimeSummary::descriptor(), deprecated_17_1_1), summary_deprecated);
  // The detail repeats the 16 deprecated fields of the summary and adds three of its own. Copying
  // the set keeps the shared part in one place.
  std::set<std::string> detail_deprecated = summary_deprecated;
  detail_deprecated.insert({"l7_virtual_service_stats_runtime", "fel4stats", "fel7stats"});
  EXPECT_EQ(FieldsWith(VirtualServiceRuntimeDetail::descriptor(), deprecated_17_1_1), detail_deprecated);
  // The extra parentheses keep the commas inside the braces from being taken as separators of
  // macro arguments.
  EXPECT_EQ(FieldsWith(VsPlacementResolutionInfo::descriptor(), deprecated_17_1_1),
            (std::set<std::string>{"ip", "pool_uuid", "networks"}));
  // The per-VIP twin has the same fields without the deprecation, although the two records decode
  // each other on the wire.
  EXPECT_TRUE(FieldsWith(VipPlacementResolutionInfo::descriptor(), deprecated_17_1_1).empty());

  EXPECT_EQ(FieldsWith(VirtualServiceRuntimeSummary::descriptor(), all), (std::set<std::string>{"vip_summary"}));
  // Being deprecated and being aggregated are independent: fel4stats and fel7stats are in both
  // sets of this message, while l7_virtual_service_stats_runtime is deprecated here and aggregated
  // only in the per-VIP detail below.
  EXPECT_EQ(FieldsWith(VirtualServiceRuntimeDetail::descriptor(), all),
            (std::set<std::string>{"fel4stats", "fel7stats", "virtual_service_auth_stats", "vip_detail", "dns_stats"}));
  EXPECT_EQ(FieldsWith(VipRuntimeDetail::descriptor(), all),
            (std::set<std::string>{"l7_virtual_service_stats_runtime", "fel4stats", "fel7stats",
                                   "virtual_service_auth_stats"}));

  // Every field of the per-VIP views came with 17.1.1.
  for (const Descriptor* d : {VipRuntimeSummary::descriptor(), VipRuntimeDetail::descriptor()})
    for (int i = 0; i < d->field_count(); ++i)
      EXPECT_EQ(d->field(i)->options().GetExtension(introduced_in), "17.1.1") << d->field(i)->full_name();

  const Descriptor* rt = VirtualServiceRuntime::descriptor();
  EXPECT_EQ(Opts(rt, "redis_ip").GetExtension(deprecated_in), "18.1.5");
  EXPECT_EQ(Opts(rt, "gslb_dns_geo_update").GetExtension(introduced_in), "17.1.1");
  EXPECT_EQ(Opts(rt, "gslb_dns_geo_update").GetExtension(deprecated_in), "18.1.5");
  EXPECT_EQ(Opts(rt, "gslb_dns_geo_update").GetExtension(f_description), "Deprecated, handled by SE Datastore");
  EXPECT_EQ(Opts(rt, "version").GetExtension(f_description), "Version number of the SE List update");
  EXPECT_EQ(Opts(rt, "self_se_election").GetExtension(f_description),
            "Enable Service Engines to elect a primary amongst themselves in the absence of connectivity to "
            "controller.");
  EXPECT_EQ(Opts(rt, "self_se_election").GetExtension(introduced_in), "18.1.2");
  EXPECT_EQ(Opts(rt, "vs_update_pending").GetExtension(introduced_in), "18.1.4");
  // The full name has no package prefix because the schema declares no package. The pending update
  // is a complete VirtualService message, not a reference by uuid.
  EXPECT_EQ(Field(rt, "vs_update_pending")->message_type()->full_name(), "VirtualService");
  EXPECT_EQ(Field(rt, "gslb_dns_geo_update")->message_type()->full_name(), "GslbDnsGeoUpdate");

  const Descriptor* vip = VipRuntime::descriptor();
  EXPECT_EQ(Opts(vip, "warmstart_resync_sent").GetExtension(f_description),
            "RPC sent to resource manager for warmstart resync.");
  EXPECT_EQ(Opts(vip, "warmstart_resync_done").GetExtension(f_description),
            "VIP finished resyncing with resource manager.");
  EXPECT_EQ(Opts(VipRuntimeSummary::descriptor(), "scaleout_in_progress").GetExtension(f_description),
            "When true, it indicates vip is in process of scaleout.");
  EXPECT_EQ(Opts(VipRuntimeDetail::descriptor(), "microservice_uuid").GetExtension(f_description),
            "Microservice representing the virtual service");
  EXPECT_EQ(Opts(ScaleStatus::descriptor(), "action").GetExtension(introduced_in), "17.1.1");
  // The two fields of ScaleStatus arrived in different releases, so a record may carry an action
  // without saying whether it succeeded. has_action_success tells that apart from a reported
  // failure.
  EXPECT_EQ(Opts(ScaleStatus::descriptor(), "action_success").GetExtension(introduced_in), "18.1.1");
}

TEST(VsRuntimeOptions, RequestFilters) {
  const Descriptor* f = SeParamsFilter::descriptor();
  EXPECT_EQ(Opts(f, "primary_only").GetExtension(f_description), "Only from primary se");
  EXPECT_EQ(Opts(f, "disable_aggregate").GetExtension(f_description), "Do not aggregate at SE or CORE level");
  // The text is written in two literals that the compiler joins. The blank at the end of the first
  // one is part of the expected wording.
  EXPECT_EQ(Opts(f, "all_se").GetExtension(f_description),
            "Report from all SEs overriding disable_aggregate field. If there are more than max scale out SEs, then "
            "this filter pops an error message to use a specific SE");
  EXPECT_EQ(Opts(f, "vs_uuid").GetExtension(introduced_in), "17.1.6");

  const Descriptor* cpu = SeCpuStatFilter::descriptor();
  // The leading :: asks for the extension in the global scope, whatever other range an unqualified
  // lookup might find. The limits are a text, so protobuf itself does nothing with them.
  EXPECT_EQ(Opts(cpu, "start_index").GetExtension(::range), "0-15000");
  EXPECT_EQ(Opts(cpu, "count").GetExtension(::range), "1-1000");
  EXPECT_EQ(Opts(cpu, "count").GetExtension(introduced_in), "17.2.10, 18.1.2");
  // The range is for input validation: the record stores any value.
  SeCpuStatFilter window;
  // 0x10 is field 2, count, and 0x88 0x27 is 8 + 39 * 128 = 5000. That is five times the upper
  // limit of 1000, and it is still parsed and returned.
  ASSERT_TRUE(window.ParseFromString(Bytes({0x10, 0x88, 0x27})));
  EXPECT_EQ(window.count(), 5000u);

  // The position in this list has a meaning. Since merging appends, the first element of the
  // target remains the recommended one whatever is merged into it.
  EXPECT_EQ(Opts(VsCandidateSeHostList::descriptor(), "se_uuids").GetExtension(f_description),
            "List of scaleout candidate Service Engines. The first element is the recommended Service Engine.");
}

}  // namespace
