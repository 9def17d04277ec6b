// log_internal.proto: the SE log counters (all required, all declaring 0) and
// the stored log controller mapping. File frame, declared defaults, the
// options the database models and lookup tables read, wire forms, unknown
// port numbers and the required-field rules.

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "analytics_policy.pb.h"
#include "log_internal.pb.h"
#include "options.pb.h"
#include "schema_test_support.h"

namespace {

using namespace kuv::testing::schema;

const char* const kCounters[] = {
    "count",          "conn_nf_hit",    "conn_nf_miss",   "conn_nf_limit",  "conn_udf_hit",
    "conn_udf_miss",  "conn_udf_limit", "conn_adf_hit",   "conn_adf_miss",  "conn_adf_limit",
    "appl_nf_hit",    "appl_nf_miss",   "appl_nf_limit",  "appl_udf_hit",   "appl_udf_miss",
    "appl_udf_limit", "appl_adf_hit",   "appl_adf_miss",  "appl_adf_limit", "event_hit",
    "event_miss",
};

TEST(LogInternalFile, FrameAndDeclaredDefaults) {
  ExpectFileFrame({"log_internal.proto",
                   {"options.proto", "analytics_policy.proto"},
                   {"SeLogStatsRuntime", "LogControllerMapping"},
                   {}},
                  {.proto2 = true, .no_file_options = true, .no_oneofs = true,
                   .fields_in_number_order = true});

  std::map<std::string, std::string> want = {
      {"LogControllerMapping.metrics_mgr_port", "METRICS_MGR_PORT_0"},
      {"LogControllerMapping.prev_metrics_mgr_port", "METRICS_MGR_PORT_0"},
      {"LogControllerMapping.static_mapping", "false"},
  };
  for (const char* c : kCounters) want[std::string("SeLogStatsRuntime.") + c] = "0";
  EXPECT_EQ(DeclaredDefaults("log_internal.proto"), want);
}

TEST(LogInternalFile, CountersAreTwentyOneRequiredUint32InNumberOrder) {
  const Descriptor* d = SeLogStatsRuntime::descriptor();
  ASSERT_EQ(d->field_count(), 21);
  for (int i = 0; i < d->field_count(); ++i) {
    SCOPED_TRACE(kCounters[i]);
    EXPECT_EQ(d->field(i)->name(), kCounters[i]);
    EXPECT_EQ(d->field(i)->number(), i + 1);
    EXPECT_TRUE(d->field(i)->is_required());
    EXPECT_EQ(d->field(i)->type(), google::protobuf::FieldDescriptor::TYPE_UINT32);
  }
}

TEST(LogInternalFile, MappingOptions) {
  const Descriptor* d = LogControllerMapping::descriptor();
  EXPECT_EQ(AllOptions(d->options()), "db_notification=true, base_obj_db_notification=false");
  EXPECT_TRUE(d->options().HasExtension(base_obj_db_notification));

  const std::map<std::string, std::string> want = {
      {"vs_uuid", "sec_idx=vs_uuid"},
      {"tenant_uuid", "belongs_to=Tenant, f_aci_skip=true"},
  };
  for (int i = 0; i < d->field_count(); ++i) {
    const std::string name = d->field(i)->name();
    auto it = want.find(name);
    EXPECT_EQ(AllOptions(d->field(i)->options()), it == want.end() ? "" : it->second) << name;
  }
  EXPECT_EQ(AllOptions(SeLogStatsRuntime::descriptor()->options()), "");
}

TEST(LogStats, InitializedOnlyWithAllCountersAndEncodesTwentyOneEntries) {
  SeLogStatsRuntime stats;
  const google::protobuf::Reflection* r = stats.GetReflection();
  const Descriptor* d = stats.GetDescriptor();
  for (int i = 0; i < 20; ++i) r->SetUInt32(&stats, d->field(i), 0);
  EXPECT_FALSE(stats.IsInitialized());
  EXPECT_EQ(stats.InitializationErrorString(), "event_miss");
  stats.set_event_miss(0);
  EXPECT_TRUE(stats.IsInitialized());
  EXPECT_EQ(Wire(stats),
            "08 00 10 00 18 00 20 00 28 00 30 00 38 00 40 00 48 00 50 00 58 00 60 00 68 00 70 00 "
            "78 00 80 01 00 88 01 00 90 01 00 98 01 00 A0 01 00 A8 01 00");

  // A counter missing from the bytes fails the complete parse only.
  SeLogStatsRuntime back;
  std::string bytes = Partial(stats);
  EXPECT_FALSE(back.ParseFromString(bytes.substr(0, bytes.size() - 3)));
  EXPECT_TRUE(back.ParsePartialFromString(bytes.substr(0, bytes.size() - 3)));
  EXPECT_FALSE(back.has_event_miss());
  EXPECT_TRUE(back.ParseFromString(bytes));
}

TEST(LogControllerMapping, PortsReadTheDeclaredDefault) {
  LogControllerMapping m;
  EXPECT_EQ(m.metrics_mgr_port(), METRICS_MGR_PORT_0);
  EXPECT_EQ(static_cast<int>(m.prev_metrics_mgr_port()), 5009);
  EXPECT_FALSE(m.has_metrics_mgr_port());
  EXPECT_FALSE(m.static_mapping());
  m.set_metrics_mgr_port(METRICS_MGR_PORT_2);
  m.set_prev_metrics_mgr_port(METRICS_MGR_PORT_3);
  m.Clear();
  EXPECT_EQ(static_cast<int>(m.metrics_mgr_port()), 5009);
  EXPECT_EQ(static_cast<int>(m.prev_metrics_mgr_port()), 5009);
  EXPECT_EQ(Partial(m), "");
}

TEST(LogControllerMapping, RequiredFieldsAndWireForm) {
  LogControllerMapping m;
  m.set_uuid("u");
  m.set_vs_uuid("v");
  EXPECT_FALSE(m.IsInitialized());
  EXPECT_EQ(m.InitializationErrorString(), "tenant_uuid");

  m.set_tenant_uuid("t");
  m.set_node_uuid("n");
  m.set_metrics_mgr_port(METRICS_MGR_PORT_1);
  m.set_static_mapping(false);
  EXPECT_TRUE(m.IsInitialized());
  // Field 100 takes the two-byte key A2 06 and comes last, after field 8.
  EXPECT_EQ(Wire(m), "0A 01 75 12 01 76 28 A8 27 38 00 42 01 6E A2 06 01 74");
}

TEST(LogControllerMapping, UnknownPortNumberIsKeptAndWrittenBack) {
  // metrics_mgr_port 5010 and prev_metrics_mgr_port 5033.
  auto m = Parse("LogControllerMapping", "28 92 27 30 A9 27");
  const auto& mapping = static_cast<const LogControllerMapping&>(*m);
  EXPECT_FALSE(mapping.has_metrics_mgr_port());
  EXPECT_EQ(mapping.metrics_mgr_port(), METRICS_MGR_PORT_0);
  EXPECT_EQ(mapping.prev_metrics_mgr_port(), METRICS_MGR_PORT_2);
  EXPECT_EQ(UnknownVarints(mapping, 5), std::vector<uint64_t>({5010}));
  EXPECT_EQ(Wire(mapping), "30 A9 27 28 92 27");
}

}  // namespace
