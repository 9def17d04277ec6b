// GSLB runtime schema (gslb_runtime): file frame and declaration order,
// enum numbers, declared and effective defaults, worked encodings with their
// two-byte keys, unknown enum numbers, required-field rules through nesting,
// and the message and field options that stand out.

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
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "application_profile.pb.h"
#include "gslb.pb.h"
#include "gslb_runtime.pb.h"
#include "options.pb.h"
#include "syserr.pb.h"
#include "tests/schemas/schema_test_support.h"

namespace {

using namespace kuv::testing::schema;

// Every custom option set on a descriptor, as sorted "name=value".
std::vector<std::string> CustomOptions(const Message& opts) {
  // The qualification is needed: this wrapper has the same name and hides the shared helper inside
  // the anonymous namespace, so an unqualified call would find only the one-argument version.
  // Turning with_help on adds the f_description texts to the list, which the field option table
  // and the census below rely on.
  return kuv::testing::schema::CustomOptions(opts, {.with_help = true});
}

// Looks the file up in the generated pool and may return null. EXPECT is used because ASSERT works
// only in functions returning void, so a failed lookup is recorded but the function still returns.
// Callers must therefore test the pointer themselves before using it, as the tests below do with
// ASSERT_NE.
const FileDescriptor* GslbRuntimeFile() {
  const FileDescriptor* f = DescriptorPool::generated_pool()->FindFileByName("gslb_runtime.proto");
  EXPECT_NE(f, nullptr);
  return f;
}

// --------------------------------------------------------------------------
// File frame

TEST(GslbRuntimeSchemaFile, ImportsAndDeclarationOrder) {
  // health_monitor.proto is imported although no type of it is used.
  ExpectFileFrame({"gslb_runtime.proto",
                   {"common.proto", "options.proto", "vs.proto", "gslb.proto", "pool_runtime.proto",
                    "health_monitor.proto", "health_monitor_runtime.proto", "metrics.proto", "syserr.proto",
                    "application_profile.proto"},
                   {"VersionInfo", "ConfigInfo", "EventCache", "CfgState", "GslbDownloadStatus",
                    "GslbDnsSeInfo", "GslbSubDomainPlacementRuntime", "GslbPerDnsState", "GslbDnsGsStatus",
                    "GslbDnsInfo", "GslbSiteRuntimeInfo", "GslbSiteRuntimeStats", "GslbServiceRuntimeBatch",
                    "GslbSiteCfgSyncInfo", "GslbSiteRuntimeCfg", "GslbSiteRuntime",
                    "GslbThirdPartySiteRuntime", "GslbRuntime", "GslbInfo", "GslbRuntimeSummary",
                    "GslbRuntimeDetail", "GslbRuntimeInternal", "GslbConsistencyChecker", "GslbDnsGeoUpdate",
                    "GslbServiceGroupStats", "GslbPoolMemberDetail", "GslbPoolDetail", "GslbServiceDetail",
                    "GsFilter", "GslbPoolHmon", "GslbServiceHmonStat", "GslbServiceSitePersistencePool",
                    "GslbPoolMemberDatapathStatus", "GslbPoolMemberRuntimeInfo", "GslbPoolRuntime",
                    "GslbServiceRuntime", "GslbHealthMonitorRuntime", "GslbGeoDbProfileRuntime",
                    "GslbApplicationPersistenceProfileRuntime", "GslbPKIProfileRuntime", "GslbGeoFile",
                    "GslbGeoFileRuntime", "GslbSiteHealthStatus", "GslbSiteOpsLeaderChange",
                    "GslbSiteOpsConsistencyChecker", "EventInfo", "GslbSiteOpsMaintenanceMode",
                    "GslbSiteOpsResync", "GslbSiteOpsStaleObjectStatus", "GslbSiteHttpTable"},
                   {"GslbOps", "ReplState", "GslbSiteType", "GslbMsgType", "GslbRole", "SiteState",
                    "GslbDownloadState", "GslbDnsGsStatusType", "GslbDnsGsStatusState",
                    "GslbSiteCfgSyncState", "VipType"}},
                  {.proto2 = true, .no_oneofs = true});

  const FileDescriptor* file = GslbRuntimeFile();
  ASSERT_NE(file, nullptr);
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    // Declaration order is number order everywhere but in GslbPoolMemberDetail.
    if (d->name() != "GslbPoolMemberDetail") {
      // is_sorted() accepts gaps, so this check alone would not notice a skipped or changed number
      // as long as the order held. Exact numbers for the messages with gaps worth pinning are in
      // the next test. GslbPoolMemberDetail is excluded because field 125 is declared before 111,
      // which would fail here.
      std::vector<int> numbers = DeclaredNumbers(d);
      EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end())) << d->name();
    }
  }
}

TEST(GslbRuntimeSchemaFile, FieldNumbersWithGapsAndOrder) {
  // The binary encoding carries field numbers and not names, so a renumbered field would be read
  // by an older peer as a different field or as an unknown one. The gaps are part of what is
  // checked: GslbRuntime jumps from 9 to 98, for instance, and a field added at 10 fails the
  // comparison until it is listed. Numbers from 16 upwards need a key of at least two bytes, which
  // shows in the encodings further down.
  const std::vector<std::pair<const char*, std::vector<int>>> cases = {
      {"GslbRuntime", {1, 2, 3, 4, 5, 6, 7, 8, 9, 98, 99}},
      {"GslbSiteRuntime", {1, 2, 3, 4, 95, 96, 97, 98, 99}},
      {"GslbServiceRuntime", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 98, 99}},
      {"GslbPoolMemberRuntimeInfo",
       {1, 2, 3, 4, 5, 6, 11, 12, 13, 14, 15, 16, 17, 18, 21, 22, 23, 31, 32}},
      {"GslbServiceGroupStats", {1, 3, 6, 7, 9, 10, 11, 12}},
      // errored_connections (125) is declared between 108 and 111.
      {"GslbPoolMemberDetail",
       {1, 2, 3, 100, 106, 107, 108, 125, 111, 112, 113, 114, 135, 136, 137, 138, 144}},
      {"GslbServiceDetail", {1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12}},
      {"GslbServiceHmonStat", {1, 2, 3, 4, 11}},
      {"GslbSiteOpsLeaderChange", {1, 2, 3, 4, 100}},
      {"GslbSiteOpsMaintenanceMode", {1, 2, 3, 100}},
      {"GslbSiteOpsResync", {1, 100}},
  };
  for (const auto& [type, numbers] : cases) {
    // The vectors are compared in declaration order, so moving a field in the .proto fails here
    // even when its number is unchanged.
    EXPECT_EQ(DeclaredNumbers(Type(type)), numbers) << type;
  }
  // This message is covered by its field count and two sample numbers in place of a full list. A
  // field added or removed changes the count; a shift in numbering is caught only if it reaches
  // one of the two samples or breaks the sorted order tested above.
  EXPECT_EQ(Type("GslbSiteRuntimeStats")->field_count(), 44);
  EXPECT_EQ(FieldOf("GslbSiteRuntimeStats", "num_gpki_upd_rxed")->number(), 44);
  EXPECT_EQ(FieldOf("GslbSiteRuntimeStats", "num_file_del_txed")->number(), 38);
  // A float travels as four fixed bytes with wire type 5. Changing either time stamp to double
  // would change the wire type to 1, and a reader built for the old schema would no longer
  // recognise the field.
  EXPECT_EQ(FieldOf("GslbSiteHealthStatus", "timestamp")->type(), FieldDescriptor::TYPE_FLOAT);
  EXPECT_EQ(FieldOf("GslbSiteOpsLeaderChange", "timestamp")->type(), FieldDescriptor::TYPE_FLOAT);
  // Two fields named num_servers have different types. The int64 here can hold -1, which the
  // encoding table writes as ten bytes, while the uint32 in GslbPoolDetail has no negative values.
  EXPECT_EQ(FieldOf("GslbServiceSitePersistencePool", "num_servers")->type(),
            FieldDescriptor::TYPE_INT64);
  EXPECT_EQ(FieldOf("GslbPoolDetail", "num_servers")->type(), FieldDescriptor::TYPE_UINT32);
}

// --------------------------------------------------------------------------
// Enums

TEST(GslbRuntimeSchemaEnums, ValuesInDeclarationOrder) {
  // Order matters as well as numbers. In proto2 an enum field without a declared default reads the
  // first value listed, so swapping two lines in the .proto would silently change what unset
  // fields return. Several enums start at 1, such as GslbSiteType, where an unset field reads
  // GSLB_KUV_SITE and the number 0 is not a value at all.
  const std::vector<std::pair<const char*, std::vector<std::pair<std::string, int>>>> enums = {
      {"GslbOps",
       {{"GSLB_NONE", 0},
        {"GSLB_CREATE", 1},
        {"GSLB_UPDATE", 2},
        {"GSLB_DELETE", 3},
        {"GSLB_PURGE", 4},
        {"GSLB_DECL", 5}}},
      {"ReplState", {{"REPL_NONE", 0}, {"REPL_ENABLED", 1}, {"REPL_DISABLED", 2}}},
      {"GslbSiteType", {{"GSLB_KUV_SITE", 1}, {"GSLB_THIRD_PARTY_SITE", 2}}},
      {"GslbMsgType",
       {{"GSLB_SITE_NONE", 0},
        {"GSLB_SITE_CONFIG", 1},
        {"GSLB_SITE_HS", 2},
        {"GSLB_SITE_MMODE", 3},
        {"GSLB_SITE_FILE_CONFIG", 4}}},
      {"GslbRole", {{"GSLB_LEADER", 0}, {"GSLB_MEMBER", 1}, {"GSLB_NOT_A_MEMBER", 2}}},
      {"SiteState",
       {{"SITE_STATE_NULL", 0},
        {"SITE_STATE_JOIN_IN_PROGRESS", 1},
        {"SITE_STATE_LEAVE_IN_PROGRESS", 2},
        {"SITE_STATE_INIT", 3},
        {"SITE_STATE_UNREACHABLE", 4},
        {"SITE_STATE_MMODE", 5},
        {"SITE_STATE_DISABLE_IN_PROGRESS", 6},
        {"SITE_STATE_DISABLED", 7}}},
      {"GslbDownloadState",
       {{"GSLB_DOWNLOAD_NONE", 0},
        {"GSLB_DOWNLOAD_DONE", 1},
        {"GSLB_DOWNLOAD_PENDING", 2},
        {"GSLB_DOWNLOAD_ERROR", 3}}},
      {"GslbDnsGsStatusType",
       {{"GSLB_NO_UPDATE", 1}, {"GSLB_FULL_UPDATE", 2}, {"GSLB_PARTIAL_UPDATE", 3}}},
      {"GslbDnsGsStatusState",
       {{"GSLB_FULL_UPDATE_PENDING", 1}, {"GSLB_PARTIAL_UPDATE_PENDING", 2}}},
      {"GslbSiteCfgSyncState",
       {{"GSLB_SITE_CFG_IN_SYNC", 1},
        {"GSLB_SITE_CFG_OUT_OF_SYNC", 2},
        {"GSLB_SITE_CFG_SYNC_DISABLED", 3},
        {"GSLB_SITE_CFG_SYNC_IN_PROGRESS", 4},
        {"GSLB_SITE_CFG_SYNC_NOT_APPLICABLE", 5}}},
      {"VipType", {{"NON_KUV_VIP", 0}, {"KUV_VIP", 1}}},
  };
  for (const auto& [name, values] : enums) {
    const EnumDescriptor* e = DescriptorPool::generated_pool()->FindEnumTypeByName(name);
    // ASSERT stops the whole test at the first enum that cannot be found, since the loop below
    // dereferences the descriptor.
    ASSERT_NE(e, nullptr) << name;
    std::vector<std::pair<std::string, int>> actual;
    for (int i = 0; i < e->value_count(); ++i) {
      actual.emplace_back(e->value(i)->name(), e->value(i)->number());
      // Only GslbSiteType carries value options.
      if (std::string(name) != "GslbSiteType") {
        // name is a const char*, so it is wrapped in std::string to compare the text; a bare !=
        // would compare pointers.
        EXPECT_TRUE(CustomOptions(e->value(i)->options()).empty()) << e->value(i)->name();
      }
    }
    // Comparing the full lists also catches a value that was added to the enum, not just one that
    // was changed or removed.
    EXPECT_EQ(actual, values) << name;
  }
  EXPECT_EQ(GslbSiteType_descriptor()
                ->FindValueByNumber(GSLB_KUV_SITE)
                ->options()
                .GetExtension(e_description),
            "This field indicates that the site is an KUV site.");
  EXPECT_EQ(GslbSiteType_descriptor()
                ->FindValueByNumber(GSLB_THIRD_PARTY_SITE)
                ->options()
                .GetExtension(e_description),
            "This field indicates that the site is a third-party site.");
}

TEST(GslbRuntimeSchemaEnums, ValidityRanges) {
  // One generated IsValid function with the numbers it must accept and reject. Its answer decides
  // what parsing does with a number: an accepted one is stored in the field, a rejected one goes
  // to the unknown fields.
  struct Range {
    bool (*is_valid)(int);
    const char* name;
    std::vector<int> valid;
    std::vector<int> invalid;
  };
  // The rows probe the lowest and highest valid number and numbers just outside. For GslbSiteType
  // that is 1 and 2 against 0 and 3. Adding a value at the end of an enum makes the upper invalid
  // probe valid, so the row has to move with it: a sixth GslbOps value numbered 6 would fail the
  // {-1, 6} entry.
  const std::vector<Range> ranges = {
      {GslbOps_IsValid, "GslbOps", {0, 5}, {-1, 6}},
      {ReplState_IsValid, "ReplState", {0, 2}, {3}},
      {GslbSiteType_IsValid, "GslbSiteType", {1, 2}, {0, 3}},
      {GslbMsgType_IsValid, "GslbMsgType", {0, 4}, {5}},
      {GslbRole_IsValid, "GslbRole", {0, 2}, {3}},
      {SiteState_IsValid, "SiteState", {0, 7}, {8}},
      {GslbDownloadState_IsValid, "GslbDownloadState", {0, 3}, {4}},
      {GslbDnsGsStatusType_IsValid, "GslbDnsGsStatusType", {1, 3}, {0, 4}},
      {GslbDnsGsStatusState_IsValid, "GslbDnsGsStatusState", {1, 2}, {0, 3}},
      {GslbSiteCfgSyncState_IsValid, "GslbSiteCfgSyncState", {1, 5}, {0, 6}},
      {VipType_IsValid, "VipType", {0, 1}, {2}},
  };
  for (const Range& r : ranges) {
    for (int n : r.valid) EXPECT_TRUE(r.is_valid(n)) << r.name << " " << n;
    for (int n : r.invalid) EXPECT_FALSE(r.is_valid(n)) << r.name << " " << n;
  }
}

// --------------------------------------------------------------------------
// Defaults

TEST(GslbRuntimeSchemaDefaults, DeclaredDefaults) {
  // One field and the text of its declared default, where "-" stands for a field that declares
  // none. String defaults keep their quotes, as in "\"Not-Initialized\"", so an empty string
  // default could not be confused with a missing one.
  struct Case {
    const char* type;
    const char* field;
    const char* declared;
  };
  // Every default the file declares, and the enum fields that read their
  // first value without declaring one.
  const std::vector<Case> declared = {
      {"CfgState", "status", "SYSERR_SUCCESS"},
      {"GslbDownloadStatus", "state", "GSLB_DOWNLOAD_NONE"},
      {"GslbSubDomainPlacementRuntime", "transition_ops", "GSLB_NONE"},
      {"GslbPerDnsState", "valid_dns_vs", "false"},
      {"GslbDnsGsStatus", "partial_update_threshold", "10"},
      {"GslbSiteRuntimeInfo", "role", "GSLB_NOT_A_MEMBER"},
      {"GslbSiteRuntimeInfo", "sw_version", "\"Not-Initialized\""},
      {"GslbSiteRuntimeInfo", "state", "SITE_STATE_NULL"},
      {"GslbSiteRuntimeInfo", "num_of_retries", "0"},
      {"GslbPoolMemberDetail", "ratio", "1"},
      {"GslbPoolMemberDetail", "health_check_failures", "0"},
      {"GslbPoolMemberDetail", "health_status", "0"},
      {"GslbPoolDetail", "algorithm", "GSLB_ALGORITHM_ROUND_ROBIN"},
      {"GslbSiteOpsMaintenanceMode", "enabled", "false"},
      {"GslbSiteOpsMaintenanceMode", "send_interval", "1800"},
  };
  const std::vector<Case> undeclared = {
      {"GslbSiteRuntimeInfo", "site_type", "-"},
      {"GslbSiteHealthStatus", "sw_version", "-"},
      {"GslbServiceRuntimeBatch", "status", "-"},
      {"VersionInfo", "ops", "-"},
      {"ConfigInfo", "state", "-"},
      {"GslbSiteCfgSyncInfo", "sync_state", "-"},
      {"GslbDnsGsStatus", "type", "-"},
      {"GslbDnsGsStatus", "state", "-"},
      {"GslbDnsGeoUpdate", "ops", "-"},
      {"GslbSiteHttpTable", "ops", "-"},
      {"GslbPoolMemberRuntimeInfo", "vip_type", "-"},
      {"GslbPoolMemberRuntimeInfo", "app_type", "-"},
      {"GslbSiteRuntime", "send_interval", "-"},
      {"GslbSiteRuntime", "clear_on_max_retries", "-"},
  };
  // Iterating over pointers runs both tables through the same check without copying either vector.
  for (const auto* list : {&declared, &undeclared}) {
    for (const Case& c : *list) {
      EXPECT_EQ(DeclaredDefault(FieldOf(c.type, c.field)), c.declared) << c.type << "." << c.field;
    }
  }
  // The rows above prove that each listed default exists; this count proves that no others do.
  // has_default_value() adds 1 for each field with an explicit default, and the total must equal
  // the 15 rows of the first table. A new default in the .proto therefore needs a row there, and a
  // duplicated row would upset the count.
  int count = 0;
  const FileDescriptor* file = GslbRuntimeFile();
  ASSERT_NE(file, nullptr);
  for (int m = 0; m < file->message_type_count(); ++m) {
    const Descriptor* d = file->message_type(m);
    for (int i = 0; i < d->field_count(); ++i) count += d->field(i)->has_default_value();
  }
  EXPECT_EQ(count, static_cast<int>(declared.size()));
}

TEST(GslbRuntimeSchemaDefaults, UnsetFieldsRead) {
  GslbSiteRuntimeInfo info;
  // The declared default matters here. GslbRole starts with GSLB_LEADER, so without it a site
  // whose role was never reported would read as leader. site_type below has no declared default
  // and falls back to its first value.
  EXPECT_EQ(info.role(), GSLB_NOT_A_MEMBER);
  EXPECT_EQ(info.sw_version(), "Not-Initialized");
  EXPECT_EQ(info.state(), SITE_STATE_NULL);
  EXPECT_EQ(info.num_of_retries(), 0);
  EXPECT_EQ(info.site_type(), GSLB_KUV_SITE);
  EXPECT_FALSE(info.has_role() || info.has_sw_version() || info.has_site_type());
  // Defaults are a matter of reading only: they take no bytes on the wire. A receiver therefore
  // applies the default from its own copy of the schema.
  EXPECT_EQ(info.ByteSizeLong(), 0u);
  info.set_sw_version("18.1.1");
  // Clear() restores "Not-Initialized" and not an empty string.
  info.Clear();
  EXPECT_EQ(info.sw_version(), "Not-Initialized");
  EXPECT_FALSE(info.has_sw_version());
  // An explicit empty string is a value of its own. It sets presence, hides the default and is
  // written as field 4 with length zero: 22 is 4 << 3 | 2, followed by 00.
  info.set_sw_version("");
  EXPECT_TRUE(info.has_sw_version());
  EXPECT_EQ(Wire(info), "22 00");

  // Reading through an absent site_info neither creates it nor inherits the
  // configuration's defaults for the shadowed fields.
  GslbSiteRuntime site;
  EXPECT_EQ(site.site_info().role(), GSLB_NOT_A_MEMBER);
  EXPECT_EQ(site.site_info().sw_version(), "Not-Initialized");
  EXPECT_FALSE(site.has_site_info());
  EXPECT_EQ(site.send_interval(), 0u);
  EXPECT_EQ(site.clear_on_max_retries(), 0u);
  EXPECT_EQ(site.view_id(), 0u);

  // The field of the same name in GslbSiteRuntimeInfo reads "Not-Initialized", but this one
  // declares no default and reads empty. Code that tests for an unknown version cannot use one
  // comparison for both messages; has_sw_version() works for either.
  EXPECT_EQ(GslbSiteHealthStatus().sw_version(), "");
  EXPECT_EQ(GslbServiceRuntimeBatch().status(), SYSERR_SUCCESS);
  EXPECT_EQ(CfgState().status(), SYSERR_SUCCESS);
  // ldr_state is absent, so the getter returns the default instance and the status reads as
  // success. An unset status cannot be told from a reported success by its value alone;
  // has_status() is needed.
  EXPECT_EQ(GslbRuntime().ldr_state().status(), SYSERR_SUCCESS);
  EXPECT_EQ(VersionInfo().ops(), GSLB_NONE);
  EXPECT_EQ(GslbSiteHttpTable().ops(), GSLB_NONE);
  EXPECT_EQ(ConfigInfo().state(), REPL_NONE);
  EXPECT_EQ(GslbSiteCfgSyncInfo().sync_state(), GSLB_SITE_CFG_IN_SYNC);
  EXPECT_EQ(GslbPoolMemberRuntimeInfo().vip_type(), NON_KUV_VIP);
  EXPECT_EQ(GslbPoolMemberRuntimeInfo().app_type(), APPLICATION_PROFILE_TYPE_L4);
  EXPECT_EQ(GslbPoolDetail().algorithm(), GSLB_ALGORITHM_ROUND_ROBIN);
  EXPECT_EQ(GslbPoolMemberDetail().ratio(), 1u);
  EXPECT_EQ(GslbSubDomainPlacementRuntime().transition_ops(), GSLB_NONE);

  GslbSiteOpsMaintenanceMode mmode;
  // Nothing is set, so tenant_uuid, which is required, is missing. The message reads its defaults
  // normally and is still not initialized: defaults do not satisfy a required field.
  EXPECT_FALSE(mmode.enabled());
  EXPECT_EQ(mmode.send_interval(), 1800u);
  EXPECT_FALSE(mmode.has_send_interval());
  EXPECT_FALSE(mmode.IsInitialized());
  EXPECT_EQ(Wire(mmode), "");
  mmode.set_send_interval(60);
  // After Clear() the interval reads 1800 again, not 0 and not the 60 set before.
  mmode.Clear();
  EXPECT_EQ(mmode.send_interval(), 1800u);

  GslbDnsInfo dns;
  // Both enums start at 1, so an absent gs_status reads as "no update" for its type and as "full
  // update pending" for its state. The state is meaningful only when has_state() is true.
  EXPECT_EQ(dns.gs_status().type(), GSLB_NO_UPDATE);
  EXPECT_EQ(dns.gs_status().state(), GSLB_FULL_UPDATE_PENDING);
  EXPECT_EQ(dns.gs_status().partial_update_threshold(), 10u);
  EXPECT_FALSE(dns.has_gs_status());
  // The mutable accessor creates the sub-message and marks it present, even if the caller only
  // reads from it. The result is visible on the wire as 22 00, an empty field 4; the threshold of
  // 10 is not written because it was never set. Use the const getter for a pure read.
  EXPECT_EQ(dns.mutable_gs_status()->partial_update_threshold(), 10u);
  EXPECT_TRUE(dns.has_gs_status());
  EXPECT_EQ(Wire(dns), "22 00");
}

// --------------------------------------------------------------------------
// Encodings

TEST(GslbRuntimeSchemaWire, WorkedEncodings) {
  // Each row gives a message in text format and its bytes. A key is number << 3 | wire type,
  // stored seven bits at a time, low bits first: 90 06 is 16 + 6 * 128 = 784, which is field 98 as
  // a varint. Values work the same way: 5000 is 88 27, or 8 + 39 * 128. A negative int32 or int64
  // is extended to 64 bits and takes ten bytes, as for num_of_retries -1. Zeros and empty strings
  // appear because explicitly set fields are always written in proto2.
  const std::vector<EncodingCase> cases = {
      {"GslbRuntime", "delete_in_progress: true", "90 06 01"},
      {"GslbRuntime", "tenant_name: \"t\"", "9A 06 01 74"},
      {"GslbRuntimeSummary", "info {}", "0A 00"},
      {"GslbRuntimeDetail", "info {}", "0A 00"},
      {"GslbRuntimeInternal", "", ""},
      {"GslbSiteRuntime",
       "glb_uuid: \"\" view_id: 0 send_interval: 0 clear_on_max_retries: 0 tenant_name: \"\"",
       "FA 05 00 80 06 00 88 06 00 90 06 00 9A 06 00"},
      {"GslbSiteRuntimeInfo", "num_of_retries: -1", "50 FF FF FF FF FF FF FF FF FF 01"},
      {"GslbSiteHealthStatus", "timestamp: 1.5", "0D 00 00 C0 3F"},
      {"GslbSiteRuntimeStats", "num_glb_cr_txed: 0 num_gpki_upd_rxed: 0", "08 00 E0 02 00"},
      {"GslbPoolMemberRuntimeInfo", "app_type: APPLICATION_PROFILE_TYPE_L4", "88 01 01"},
      {"GslbPoolMemberRuntimeInfo", "ip_value_to_se: 0 vserver_l7_metrics {}", "80 01 00 82 02 00"},
      {"GslbServiceRuntime", "send_event: false send_status: true", "90 06 01 98 06 00"},
      {"GslbServiceSitePersistencePool", "num_servers: -1", "18 FF FF FF FF FF FF FF FF FF 01"},
      {"GslbPoolMemberDetail", "open_conns: 1 errored_connections: 2 rx_pkts: 3",
       "E0 06 01 F8 06 03 E8 07 02"},
      {"GslbPoolMemberDetail", "conn_duration: 0 lb_fail_count: 0", "A0 06 00 80 09 00"},
      {"GslbPoolMemberDetail", "health_status: 0", "D0 08 00"},
      {"GslbPoolMemberDetail", "ratio: 21", "10 15"},
      {"GslbServiceGroupStats", "pool_load: -1", "38 FF FF FF FF FF FF FF FF FF 01"},
      {"GslbDnsGsStatus", "partial_update_threshold: 10", "28 0A"},
      {"GslbSiteRuntimeCfg",
       "glb_info {} ghm_info {} gs_info {} mm_info {} gap_info {} geo_info {} fd_info {} "
       "gpki_info {} repl_queue {} sync_info {}",
       "0A 00 12 00 1A 00 22 00 2A 00 32 00 3A 00 42 00 4A 00 52 00"},
      {"GslbHealthMonitorRuntime",
       "checksum: \"\" flr_state { uuid: \"a\" } flr_state { uuid: \"b\" } ldr_state {}",
       "1A 00 22 03 0A 01 61 22 03 0A 01 62 2A 00"},
      {"GslbSiteOpsMaintenanceMode", "tenant_uuid: \"\"", "A2 06 00"},
      {"GslbSiteOpsMaintenanceMode", "send_interval: 0", "10 00"},
      {"GslbSiteOpsMaintenanceMode", "send_interval: 5000", "10 88 27"},
      {"GslbSiteOpsLeaderChange", "view_id: 0", "10 00"},
      {"GslbSiteOpsLeaderChange", "timestamp: 1.5 tenant_uuid: \"t\"",
       "25 00 00 C0 3F A2 06 01 74"},
      {"GslbSiteOpsResync", "tenant_uuid: \"t\" cluster_uuid: \"c\"", "0A 01 63 A2 06 01 74"},
      {"GslbSiteOpsStaleObjectStatus", "details: \"a\" details: \"\"", "0A 01 61 0A 00"},
      {"GslbServiceDetail", "domain_names: \"b\" domain_names: \"\" domain_names: \"a\"",
       "2A 01 62 2A 00 2A 01 61"},
  };
  // Bytes follow field numbers, not the order in the text or the .proto. errored_connections (125,
  // key E8 07) comes after rx_pkts (111, key F8 06), although it is declared first; in
  // GslbSiteOpsResync the cluster (1) precedes the tenant (100). Repeated fields keep their
  // insertion order and their empty entries. Limits given as options play no part: ratio 21 and
  // send_interval 5000 lie outside their declared ranges and are encoded like other values.
  ExpectEncodings(cases);
}

// Input parsed partially, then written again: enum numbers the enum does
// not declare and undeclared field numbers come back after the known fields.
struct Reparse {
  // Full lookup name of the message; the test creates the object from it at run time and also uses
  // it to find the field.
  const char* type;
  const char* input;
  // The expected bytes after writing. They differ from the input where an unknown entry came first
  // or a bool was not written as 0 or 1.
  const char* rewritten;
  const char* field;  // the enum field left unset, or ""
};

TEST(GslbRuntimeSchemaWire, UnknownNumbersAreKept) {
  // In the first row 18 03 is role (field 3) with number 3, one past GSLB_NOT_A_MEMBER, and 0A 01
  // 61 is field 1 holding "a". The role pair cannot be stored in the enum field, so it is kept
  // aside and written after field 1. Zero is unknown too where an enum starts at 1, as for
  // site_type with 80 01 00. In the row for an undeclared number, 92 03 is 18 + 3 * 128 = 402,
  // field 50 with a length. This lets an older program pass on values from a newer one.
  const std::vector<Reparse> cases = {
      {"GslbSiteRuntimeInfo", "18 03 0A 01 61", "0A 01 61 18 03", "role"},
      {"GslbSiteRuntimeInfo", "30 08 0A 01 61", "0A 01 61 30 08", "state"},
      {"GslbSiteRuntimeInfo", "80 01 00 0A 01 61", "0A 01 61 80 01 00", "site_type"},
      {"GslbPoolMemberRuntimeInfo", "88 01 00 0A 01 61", "0A 01 61 88 01 00", "app_type"},
      {"GslbPoolMemberRuntimeInfo", "70 02 82 02 00", "82 02 00 70 02", "vip_type"},
      {"GslbServiceRuntimeBatch", "10 12 0A 01 61", "0A 01 61 10 12", "status"},
      {"CfgState", "20 12 2A 01 72", "2A 01 72 20 12", "status"},
      {"GslbPoolDetail", "20 00 0A 01 61", "0A 01 61 20 00", "algorithm"},
      {"GslbSiteCfgSyncInfo", "08 00", "08 00", "sync_state"},
      {"VersionInfo", "18 06 22 01 64", "22 01 64 18 06", "ops"},
      {"GslbSiteHttpTable", "10 06 1A 01 77", "1A 01 77 10 06", "ops"},
      {"ConfigInfo", "08 03 10 01", "10 01 08 03", "state"},
      {"GslbDnsGsStatus", "08 00 28 05", "28 05 08 00", "type"},
      {"GslbDnsGsStatus", "18 00 28 05", "28 05 18 00", "state"},
      {"GslbDownloadStatus", "08 04", "08 04", "state"},
      {"GslbSubDomainPlacementRuntime", "18 06 0A 01 73", "0A 01 73 18 06", "transition_ops"},
      {"GslbDnsGeoUpdate", "08 FF FF FF FF FF FF FF FF FF 01", "08 FF FF FF FF FF FF FF FF FF 01",
       "ops"},
      // Undeclared numbers.
      {"GslbRuntime", "92 03 00 9A 06 01 74", "9A 06 01 74 92 03 00", ""},
      {"GslbSiteRuntime", "28 01 0A 00", "0A 00 28 01", ""},
      {"GslbSiteOpsMaintenanceMode", "20 01 A2 06 00", "A2 06 00 20 01", ""},
      // A bool written as 2 reads true and is written back as 1.
      {"GslbSiteOpsMaintenanceMode", "08 02 A2 06 00", "08 01 A2 06 00", ""},
  };
  for (const Reparse& c : cases) {
    SCOPED_TRACE(std::string(c.type) + ": " + c.input);
    std::unique_ptr<Message> m = New(c.type);
    // The partial parse keeps required fields out of this test, so a row needs only the bytes it
    // is about.
    ASSERT_TRUE(m->ParsePartialFromString(Unhex(c.input)));
    EXPECT_EQ(Wire(*m), c.rewritten);
    // An empty name, tested by its first character, marks the rows that are about undeclared field
    // numbers or bools and have no enum field to look at.
    if (*c.field) {
      const FieldDescriptor* f = FieldOf(c.type, c.field);
      // Presence is what separates "sent, but not understood" from a known value. The getter alone
      // would report an ordinary default such as GSLB_NOT_A_MEMBER for a role the program does not
      // know.
      EXPECT_FALSE(m->GetReflection()->HasField(*m, f));
      // The field reads its declared default, or its enum's first value.
      EXPECT_EQ(m->GetReflection()->GetEnum(*m, f), f->default_value_enum());
    }
  }
}

// --------------------------------------------------------------------------
// Required fields

TEST(GslbRuntimeSchemaInit, RequiredFieldsThroughNesting) {
  // Each row is a message in text format and whether it counts as complete. The check descends
  // only into sub-messages that are present, even empty ones: "flr_state {}" passes since CfgState
  // requires nothing itself, but "last_changed_time { secs: 1 }" inside it fails because usecs is
  // missing. Presence decides, not value, so "usecs: 0" and an empty tenant_uuid both satisfy the
  // rule. One bad entry anywhere in a list or several levels down makes the outermost message
  // incomplete.
  const std::vector<InitCase> cases = {
      // The three tenant operations require tenant_uuid, even empty.
      {"GslbSiteOpsLeaderChange", "new_leader: \"c\" view_id: 0", false},
      {"GslbSiteOpsLeaderChange", "tenant_uuid: \"\"", true},
      {"GslbSiteOpsMaintenanceMode", "enabled: true", false},
      {"GslbSiteOpsMaintenanceMode", "tenant_uuid: \"admin\"", true},
      {"GslbSiteOpsResync", "cluster_uuid: \"c\"", false},
      {"GslbSiteOpsResync", "tenant_uuid: \"t\"", true},
      {"GslbSiteOpsConsistencyChecker", "", true},
      {"EventInfo", "", true},
      {"GslbSiteOpsStaleObjectStatus", "", true},
      // Sync state: only an incomplete time stamp makes it incomplete.
      {"CfgState", "", true},
      {"CfgState", "last_changed_time { secs: 1 }", false},
      {"GslbRuntime", "flr_state {} flr_state { last_changed_time { secs: 1 } }", false},
      {"GslbRuntime", "flr_state {} flr_state { last_changed_time { secs: 1 usecs: 0 } }", true},
      {"GslbRuntime", "event_cache { exceptions: \"x\" }", true},
      {"GslbRuntimeDetail", "info { ldr_state { last_changed_time { usecs: 1 } } }", false},
      {"GslbRuntimeInternal",
       "info { site { site_info { oper_status { last_changed_time {} } } } }", false},
      {"GslbRuntime", "third_party_sites { site_info { last_changed_time { secs: 1 } } }", false},
      {"GslbHealthMonitorRuntime", "flr_state {} flr_state { last_changed_time { secs: 1 } }",
       false},
      {"GslbGeoFileRuntime", "ldr_state {}", true},
      {"GslbSiteRuntimeCfg", "glb_info { queue {} } fd_info {}", true},
      {"GslbSiteRuntimeCfg", "sync_info { last_changed_time { secs: 1 } }", false},
      // DNS state.
      {"GslbDnsSeInfo", "fd_info {}", true},
      {"GslbDnsSeInfo", "ip { addr: \"a\" }", false},
      {"GslbDnsSeInfo", "fd_download { last_changed_time { secs: 1 } }", false},
      {"GslbDnsInfo", "se_table { fd_download { last_changed_time { secs: 1 } } }", false},
      {"GslbDnsInfo", "dns_vs_states { geo_download { last_changed_time { secs: 1 } } }", false},
      {"GslbDnsInfo", "gs_status { last_changed_time { secs: 1 } }", false},
      {"GslbDnsGeoUpdate", "obj_info {} se_list: \"se\"", true},
      // Site runtime and health status.
      {"GslbSiteRuntime", "site_stats {}", true},
      {"GslbSiteRuntime", "rxed_site_hs { datapath_gsinfo { ip { addr: \"a\" } } }", false},
      {"GslbSiteRuntime", "site_info { dns_info { gs_status { last_changed_time {} } } }", false},
      {"GslbSiteRuntimeInfo", "event_cache {}", true},
      {"GslbSiteHealthStatus", "controller_gsinfo {}", true},
      {"GslbSiteHealthStatus", "gap_table { last_changed_time { secs: 1 } }", false},
      {"GslbThirdPartySiteRuntime", "", true},
      // Service runtime.
      {"GslbServiceRuntime", "groups { members { ip { addr: \"a\" } } }", false},
      {"GslbServiceRuntimeBatch", "gs_summary { groups { members { ip { addr: \"a\" } } } }",
       false},
      {"GslbServiceRuntimeBatch",
       "gs_summary { groups { members { ip { addr: \"a\" type: V4 } } } }", true},
      {"GslbPoolMemberRuntimeInfo", "services {}", false},
      {"GslbPoolMemberRuntimeInfo", "sp_pools { servers { port: 1 is_enabled: true } }", false},
      {"GslbPoolMemberRuntimeInfo", "vserver_l4_metrics {}", false},
      {"GslbPoolMemberRuntimeInfo", "datapath_status { location {} }", true},
      // Service detail and health-monitor views.
      {"GslbServiceDetail", "groups_detail { members { ip { type: V4 } } }", false},
      {"GslbServiceDetail", "groups_detail { stats {} members { ratio: 0 } }", true},
      {"GslbPoolDetail", "hmon { server_hm_stat { shm_runtime {} } }", false},
      {"GslbPoolHmon", "hmon { last_transition_timestamp_1 { secs: 1 } }", false},
      {"GslbServiceHmonStat", "", true},
  };
  // GslbServiceHmonStat passes while empty although its groups field carries min_elements=1. Such
  // options are not part of this check; only the required label is.
  ExpectInitialized(cases);

  // A full parse names the missing tenant.
  GslbSiteOpsResync resync;
  // 0A 01 63 sets cluster_uuid to "c" and nothing else. A false result here does not mean that the
  // bytes were malformed, only that a required field is missing, and InitializationErrorString()
  // tells which.
  EXPECT_FALSE(resync.ParseFromString(Unhex("0A 01 63")));
  EXPECT_EQ(resync.InitializationErrorString(), "tenant_uuid");
  // Parsing clears the object first, so this result does not depend on what the failed call above
  // left behind.
  EXPECT_TRUE(resync.ParsePartialFromString(Unhex("0A 01 63")));
  EXPECT_EQ(resync.cluster_uuid(), "c");
}

TEST(GslbRuntimeSchemaInit, MergeAppendsAndOverwrites) {
  GslbServiceRuntimeBatch target;
  target.set_status(SYSERR_RPC_TIMED_OUT);
  GslbServiceRuntimeBatch unset;
  // An unset status in the source leaves the target's error in place, although the getter of that
  // source would read SYSERR_SUCCESS.
  target.MergeFrom(unset);
  EXPECT_EQ(target.status(), SYSERR_RPC_TIMED_OUT);
  GslbServiceRuntimeBatch success;
  success.set_status(SYSERR_SUCCESS);
  // This time the source holds SYSERR_SUCCESS explicitly. The merge goes by presence, so the value
  // replaces the earlier timeout even though it equals what an unset field reads. To clear an
  // error through a merge, the sender has to set success and not merely leave the field out.
  target.MergeFrom(success);
  EXPECT_EQ(target.status(), SYSERR_SUCCESS);
  EXPECT_TRUE(target.has_status());

  GslbDnsInfo a;
  a.add_dns_vs_states()->set_name("a");
  a.mutable_gs_status()->set_num_partial_updates(3);
  GslbDnsInfo b;
  b.add_dns_vs_states()->set_name("b");
  b.mutable_gs_status()->set_partial_update_threshold(20);
  // The two rules meet in one call. dns_vs_states is repeated and appended, with no matching by
  // name, so merging the same state twice would list it twice. gs_status is a single message and
  // merged field by field: the 3 from the target and the 20 from the source end up side by side.
  a.MergeFrom(b);
  ASSERT_EQ(a.dns_vs_states_size(), 2);
  EXPECT_EQ(a.dns_vs_states(0).name(), "a");
  EXPECT_EQ(a.dns_vs_states(1).name(), "b");
  EXPECT_EQ(a.gs_status().num_partial_updates(), 3u);
  EXPECT_EQ(a.gs_status().partial_update_threshold(), 20u);
}

// --------------------------------------------------------------------------
// Options

TEST(GslbRuntimeSchemaOptions, MessageOptions) {
  // Messages that are not in this map must carry no custom options at all. Setting one on another
  // message in the .proto thus fails until it is added here.
  const std::map<std::string, std::vector<std::string>> expected = {
      {"GslbSiteHttpTable", {"db_notification=true"}},
      {"GslbHealthMonitorRuntime", {"base_obj_db_notification=false"}},
      {"GslbApplicationPersistenceProfileRuntime", {"base_obj_db_notification=false"}},
      {"GslbPKIProfileRuntime", {"base_obj_db_notification=false"}},
  };
  const FileDescriptor* file = GslbRuntimeFile();
  ASSERT_NE(file, nullptr);
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    auto it = expected.find(d->name());
    // A message without an entry is compared with an empty list, so both the listed and the
    // unlisted ones go through the same line.
    EXPECT_EQ(CustomOptions(d->options()),
              it == expected.end() ? std::vector<std::string>{} : it->second)
        << d->name();
  }
  // false is stored, not merely read.
  EXPECT_TRUE(
      GslbPKIProfileRuntime::descriptor()->options().HasExtension(base_obj_db_notification));
  // HasExtension() reports whether the option was written in the .proto. It separates a stored
  // false from no option, which a look at the value might not.
  EXPECT_FALSE(
      GslbGeoDbProfileRuntime::descriptor()->options().HasExtension(base_obj_db_notification));
}

TEST(GslbRuntimeSchemaOptions, FieldOptions) {
  // One field and its complete set of options as "name=value" strings. An empty list states that
  // the field has none.
  struct Case {
    const char* type;
    const char* field;
    std::vector<std::string> options;
  };
  // The rows compare complete sets, so an extra option on one of these fields fails too. Texts
  // must match to the last blank, since several end in one. For send_interval the declared default
  // of 1800 lies within its range of 1-3600, and the two should be kept consistent when either is
  // changed.
  const std::vector<Case> cases = {
      {"GslbPoolMemberDetail",
       "ratio",
       {"f_description=Overrides the default ratio of 1.  Reduces the percentage the LB "
        "algorithm would pick the server in relation to its peers.",
        "range=1-20"}},
      {"GslbPoolMemberDetail", "server_uptime", {"diff_skip=true", "metric_type=ABSOLUTE"}},
      {"GslbPoolMemberDetail", "open_conns", {"agg_op=AGG_SUM_ANY", "metric_type=GAUGE"}},
      {"GslbPoolMemberDetail", "errored_connections", {"metric_type=ABSOLUTE"}},
      {"GslbPoolMemberDetail",
       "lb_fail_count",
       {"agg_op=AGG_SUM", "f_description=Number of times load balancing failed",
        "metric_type=GAUGE"}},
      {"GslbPoolMemberDetail", "new_established_conns", {}},
      {"GslbPoolDetail", "num_servers_up", {"agg_op=AGG_MIN"}},
      {"GslbServiceHmonStat",
       "groups",
       {"f_description=GSLB service group runtime information", "min_elements=1"}},
      {"GslbServiceDetail",
       "groups_detail",
       {"f_description=Select list of pools belonging to this GSLB service",
        "ordered_by=priority"}},
      {"GsFilter",
       "gs_uuid",
       {"disp_hyperlink_to=GslbService", "f_description=Filter by GSLB service"}},
      {"GslbSiteOpsMaintenanceMode",
       "send_interval",
       {"f_description=When maintenance mode is enabled, the controller health-status "
        "send_interval is set to 1800 seconds. When maintenance mode is disabled, the "
        "send_interval is set to the Gslb's default value.",
        "range=1-3600", "units=SEC"}},
      {"GslbSiteOpsLeaderChange", "tenant_uuid", {"belongs_to=Tenant"}},
      {"GslbSiteOpsMaintenanceMode", "tenant_uuid", {"belongs_to=Tenant"}},
      {"GslbSiteOpsResync", "tenant_uuid", {"belongs_to=Tenant"}},
      {"GslbDnsGeoUpdate",
       "obj_info",
       {"deprecated_in=18.1.5",
        "f_description=GslbGeoDbProfile object that is pushed on on a per Dns basis.",
        "introduced_in=17.1.1"}},
      {"GslbServiceRuntimeBatch",
       "status",
       {"f_description=Status for each gslb service uuid", "introduced_in=17.2.13, 18.1.4"}},
      {"GslbServiceSitePersistencePool",
       "servers",
       {"f_description=Detailed information of the servers in the pool. ", "introduced_in=17.2.8"}},
      // Trailing and doubled blanks belong to the texts.
      {"GslbSiteRuntime",
       "view_id",
       {"f_description=This field shadows the glb_cfg.view_id.  ", "introduced_in=17.2.5"}},
      {"GslbRuntime",
       "delete_in_progress",
       {"f_description=This field indicates delete is in progress for this Gslb instance. ",
        "introduced_in=17.2.5"}},
      {"GslbRuntime",
       "tenant_name",
       {"f_description=Remap the tenant_uuid to its tenant-name so that we can use the "
        "tenant_name directly in remote-site ops. ",
        "introduced_in=17.2.3"}},
      {"GslbSiteRuntimeInfo",
       "enabled",
       {"f_description=Enable/disable state retrieved from the cfg "}},
      {"GslbDnsGsStatus",
       "num_partial_updates",
       {"f_description=Counter to track the number of partial updates sent.  Once it reaches "
        "the partial updates threshold, a full update is sent.",
        "introduced_in=17.1.1"}},
      {"GslbSiteHttpTable",
       "uuid",
       {"f_description=This field identifes the site for which the Http session state is "
        "recorded."}},
      {"GslbSiteHealthStatus",
       "controller_gsinfo",
       {"f_description=Controller retrieved GSLB service operational info based of virtual "
        "service state. "}},
      {"GslbRuntime", "checksum", {"introduced_in=17.1.3"}},
      {"GslbInfo", "header", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> expected = c.options;
    // CustomOptions() returns its strings sorted, so a copy of the row is sorted as well and the
    // options may be listed in any order above. The copy is needed because the table is const.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(CustomOptions(FieldOf(c.type, c.field)->options()), expected)
        << c.type << "." << c.field;
  }

  // The placement help text opens with this sentence and goes on with an
  // example of a subdomain added to and removed from a DNS virtual service.
  const std::string help = FieldOf("GslbSubDomainPlacementRuntime", "transition_ops")
                               ->options()
                               .GetExtension(f_description);
  // rfind() with start position 0 can match only at the very beginning, so a result of 0 makes
  // this a prefix test. If the text does not start with the sentence, the result is npos and the
  // check fails.
  EXPECT_EQ(help.rfind("This field describes the transition operation to be initiated downstream "
                       "when subdomain placement rules change. ",
                       0),
            0u);
  // The rest of the help text is checked only for the two operation names its example uses, so its
  // wording can change without touching this test.
  EXPECT_NE(help.find("GSLB_CREATE"), std::string::npos);
  EXPECT_NE(help.find("GSLB_DELETE"), std::string::npos);
}

// How many fields carry each option: a dropped or doubled option shows here,
// since this file is not in the descriptor-size table.
TEST(GslbRuntimeSchemaOptions, OptionCensus) {
  // These are totals over the fields of the file's messages; options on messages and enum values
  // are not counted. A new field with a help text and an introduced_in raises both of those totals
  // by one, so this table changes with nearly any addition to the schema. The three belongs_to
  // entries are the tenant_uuid fields of the leader change, maintenance mode and resync
  // operations.
  const std::map<std::string, int> expected = {
      {"agg_op", 6},
      {"belongs_to", 3},
      {"deprecated_in", 3},
      {"diff_skip", 1},
      {"disp_hyperlink_to", 1},
      {"f_description", 129},
      {"introduced_in", 102},
      {"metric_type", 8},
      {"min_elements", 1},
      {"ordered_by", 1},
      {"range", 2},
      {"units", 1},
  };
  const FileDescriptor* file = GslbRuntimeFile();
  ASSERT_NE(file, nullptr);
  std::map<std::string, int> census;
  for (int m = 0; m < file->message_type_count(); ++m) {
    const Descriptor* d = file->message_type(m);
    for (int i = 0; i < d->field_count(); ++i) {
      // The wrapper at the top of the file is called here, which includes help texts; without them
      // f_description would be absent from the census.
      for (const std::string& opt : CustomOptions(d->field(i)->options())) {
        // The name is what stands before the first '=', so "range=1-20" counts under "range", and
        // a further '=' inside a help text does no harm. A name met for the first time starts at
        // zero in the map.
        ++census[opt.substr(0, opt.find('='))];
      }
    }
  }
  // Comparing the maps whole also reports an option name that is not expected at all, not just a
  // wrong total.
  EXPECT_EQ(census, expected);
}

}  // namespace
