// The metrics agent schema (metrics_agent_rpc): the file frame, the SE
// statistics record with its per-interface block, the VM, controller, tenant,
// insight, interface and user-metric records, the agent report, its bag and
// packed forms, the run-time views, and the listener service with its stub.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/service.h>
#include <google/protobuf/unknown_field_set.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common.pb.h"
#include "dos.pb.h"
#include "metrics_agent_rpc.pb.h"
#include "metrics_query.pb.h"
#include "metrics_stats.pb.h"
#include "options.pb.h"
#include "schema_test_support.h"
#include "service_doubles.h"

namespace {

using namespace kuv::testing::schema;

using google::protobuf::Closure;
using google::protobuf::RpcController;
using google::protobuf::Service;

// Counts the unknown entries held directly by m, with repeated occurrences counted separately.
// Unknown data inside nested records is not included. Reflection makes it work for each record
// type used here.
int UnknownCount(const Message& m) {
  return m.GetReflection()->GetUnknownFields(m).field_count();
}

// ---- The file ------------------------------------------------------------------

TEST(MetricsAgentRpcFile, FrameAndDeclarationOrder) {
  const FileDescriptor* file =
      DescriptorPool::generated_pool()->FindFileByName("metrics_agent_rpc.proto");
  // Everything below dereferences file, so a missing registration has to stop the test here.
  ASSERT_NE(file, nullptr);
  std::vector<std::string> deps;
  for (int i = 0; i < file->dependency_count(); ++i) deps.push_back(file->dependency(i)->name());
  // ElementsAre compares order as well as content, so reordering the imports fails just as adding
  // one does. The message list below is pinned in the same way.
  EXPECT_THAT(deps, ElementsAre("common.proto", "options.proto", "metrics_stats.proto",
                                "dos.proto", "metrics_query.proto"));
  EXPECT_EQ(file->package(), "");
  EXPECT_TRUE(file->options().cc_generic_services());
  EXPECT_TRUE(file->options().java_generic_services());
  EXPECT_TRUE(file->options().py_generic_services());
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);

  std::vector<std::string> messages;
  for (int i = 0; i < file->message_type_count(); ++i) {
    messages.push_back(file->message_type(i)->name());
    EXPECT_EQ(file->message_type(i)->nested_type_count(), 0);
    EXPECT_EQ(file->message_type(i)->oneof_decl_count(), 0);
  }
  EXPECT_THAT(messages,
              ElementsAre("VmStats", "SeStats", "MetricsSeIfStats", "MetricsUserMetrics",
                          "ControllerStats", "MetricsAppInsights", "MetricsServiceInsights",
                          "MetricsSourceInsights", "MetricsTenantStats", "MetricsAgentMessage",
                          "MetricsAgentMessageBag", "MetricsAgentFilter", "MetricsPackedData",
                          "MetricsObj", "MetricsRuntimeSummary", "VsStats",
                          "MetricsRuntimeDetail"));
  ASSERT_EQ(file->service_count(), 1);
  // Descriptors are unique within the pool, so comparing pointers is enough to prove that the
  // service belongs to this file.
  EXPECT_EQ(file->service(0), ::MetricsListenerService::descriptor());

  // The report's sequence number is the one declared default of the file.
  std::vector<std::string> with_default;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    for (int j = 0; j < d->field_count(); ++j) {
      // has_default_value() tells a declared default from the implicit one. The value alone would
      // not: the declared 0 of seq_no equals what an undeclared uint32 default reads as.
      if (d->field(j)->has_default_value()) with_default.push_back(d->field(j)->full_name());
    }
  }
  EXPECT_THAT(with_default, ElementsAre("MetricsAgentMessage.seq_no"));
  EXPECT_EQ(::MetricsAgentMessage::descriptor()->FindFieldByName("seq_no")->default_value_uint32(),
            0u);
}

TEST(MetricsAgentRpcFile, StatisticsRecordsNameTheirMetricsObjectType) {
  const struct {
    const Descriptor* record;
    MetricsObjType type;
  } rows[] = {
      {::VmStats::descriptor(), VM_METRICS_OBJ},
      {::SeStats::descriptor(), SE_METRICS_OBJ},
      {::MetricsSeIfStats::descriptor(), METRICS_SE_IF_STATS_OBJ},
      {::MetricsUserMetrics::descriptor(), METRICS_USER_METRICS_OBJ},
      {::ControllerStats::descriptor(), CONTROLLER_METRICS_OBJ},
      {::MetricsAppInsights::descriptor(), METRICS_APP_INSIGHTS_OBJ},
      {::MetricsServiceInsights::descriptor(), METRICS_SERVICE_INSIGHTS_OBJ},
      {::MetricsSourceInsights::descriptor(), METRICS_SOURCE_INSIGHTS_OBJ},
      {::MetricsTenantStats::descriptor(), METRICS_TENANT_STATS_OBJ},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.record->name());
    const auto& options = row.record->options();
    // Presence is asserted first because GetExtension() on an absent extension quietly returns its
    // default.
    ASSERT_TRUE(options.HasExtension(metrics_options));
    const MetricsOptions& mo = options.GetExtension(metrics_options);
    EXPECT_EQ(mo.metrics_obj_type(), row.type);
    EXPECT_EQ(SetFieldCount(mo), 1);  // nothing but the object type
    // The equality works in both directions: VmStats must carry the roll-up option and the other
    // eight records must not. This checks presence; the value true is checked after the loop.
    EXPECT_EQ(options.HasExtension(metrics_rolled_up), row.type == VM_METRICS_OBJ);
  }
  EXPECT_TRUE(::VmStats::descriptor()->options().GetExtension(metrics_rolled_up));
  // The report, the bag forms and the run-time views carry no message option.
  for (const Descriptor* d :
       {::MetricsAgentMessage::descriptor(), ::MetricsAgentMessageBag::descriptor(),
        ::MetricsAgentFilter::descriptor(), ::MetricsPackedData::descriptor(),
        ::MetricsObj::descriptor(), ::MetricsRuntimeSummary::descriptor(),
        ::VsStats::descriptor(), ::MetricsRuntimeDetail::descriptor()}) {
    EXPECT_EQ(SetFieldCount(d->options()), 0) << d->name();
  }
}

// ---- SeStats: shape and options -----------------------------------------------------

TEST(SeStatsSchema, ShapeAndDeclarationOrder) {
  const Descriptor* d = ::SeStats::descriptor();
  // 25 SE-wide fields, then 24 interfaces with 13 counters each (312), then 20 more SE-wide
  // fields: 25 + 312 + 20 = 357. The interface block therefore covers indexes 25 to 336.
  ASSERT_EQ(d->field_count(), 357);
  EXPECT_EQ(d->field(0)->name(), "node_obj_id");
  // field(i) counts in declaration order, not by number. Code that walks the fields must not take
  // index order for wire order.
  EXPECT_EQ(d->field(3)->name(), "total_memory");  // 129, declared before 102
  EXPECT_EQ(d->field(4)->name(), "packet_buffer_usage");
  EXPECT_EQ(d->field(13)->name(), "connection_dropped_persistence_table_limit");
  EXPECT_EQ(d->field(23)->name(), "dos_rx_bytes");
  EXPECT_EQ(d->field(24)->name(), "dos_tx_bytes");
  EXPECT_EQ(d->field(25)->name(), "eth0_rx_pkts_dropped_non_vs");
  EXPECT_EQ(d->field(336)->name(), "eth23_max_bw");
  EXPECT_EQ(d->field(337)->name(), "disk1_usage");
  EXPECT_EQ(d->field(356)->name(), "shared_memory_usage");
  // Starts at 1 because field 0 is node_obj_id, the one required field and the one string; the
  // rest share a single shape.
  for (int i = 1; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    EXPECT_TRUE(f->is_optional()) << f->name();
    EXPECT_EQ(f->type(), FieldDescriptor::TYPE_UINT64) << f->name();
    EXPECT_FALSE(f->has_default_value()) << f->name();
    EXPECT_FALSE(f->options().deprecated()) << f->name();
  }
  EXPECT_TRUE(d->field(0)->is_required());
  EXPECT_EQ(d->field(0)->type(), FieldDescriptor::TYPE_STRING);
  // These numbers are gaps in the record. Data that arrives under them must end up in the unknown
  // fields, which the wire test shows for 103, 160 and 300.
  for (int unused : {103, 104, 127, 128, 139, 160, 208, 209, 300, 1160, 2160}) {
    EXPECT_EQ(d->FindFieldByNumber(unused), nullptr) << unused;
  }
  // The generated constants are spot-checked from number 1 up to 2223, since callers may use them
  // instead of looking a field up by name.
  EXPECT_EQ(::SeStats::kNodeObjIdFieldNumber, 1);
  EXPECT_EQ(::SeStats::kCpuUsageFieldNumber, 100);
  EXPECT_EQ(::SeStats::kSharedMemoryUsageFieldNumber, 312);
  EXPECT_EQ(::SeStats::kEth23ConnectionDroppedSynSeenLimitFieldNumber, 2223);
}

TEST(SeStatsSchema, PerInterfaceBlock) {
  // The order of the names fixes the column meaning of the number table below, and the loop refers
  // to counters by column index. Inserting or moving a name means changing the table, the order
  // vectors and the column conditions together.
  const char* const counters[13] = {
      "rx_pkts_dropped_non_vs", "rx_bytes_dropped_non_vs", "rx_pkts",
      "tx_pkts", "rx_bytes", "tx_bytes",
      "rx_bytes_absolute", "tx_bytes_absolute", "connection_table_usage",
      "syn_seen_entries_usage", "connection_dropped_table_limit",
      "connection_dropped_syn_seen_limit", "max_bw"};
  // Field numbers by interface (row) and counter (column).
  const int numbers[24][13] = {
      {1500, 1501, 1502, 1503, 107, 108, 161, 162, 140, 190, 150, 220, 210},
      {1504, 1505, 1506, 1507, 109, 110, 163, 164, 141, 191, 151, 221, 211},
      {1508, 1509, 1510, 1511, 111, 112, 165, 166, 142, 192, 152, 222, 212},
      {1512, 1513, 1514, 1515, 113, 114, 167, 168, 143, 193, 153, 223, 213},
      {1516, 1517, 1518, 1519, 115, 116, 169, 170, 144, 194, 154, 224, 214},
      {1520, 1521, 1522, 1523, 118, 117, 171, 172, 145, 195, 155, 225, 215},
      {1524, 1525, 1526, 1527, 120, 119, 173, 174, 146, 196, 156, 226, 216},
      {1528, 1529, 1530, 1531, 121, 122, 175, 176, 147, 197, 157, 227, 217},
      {1532, 1533, 1534, 1535, 123, 124, 177, 178, 148, 198, 158, 228, 218},
      {1536, 1537, 1538, 1539, 125, 126, 179, 180, 149, 199, 159, 229, 219},
      {1540, 1541, 1542, 1543, 1107, 1108, 1161, 1162, 1140, 1190, 1150, 1220, 1210},
      {1544, 1545, 1546, 1547, 1109, 1110, 1163, 1164, 1141, 1191, 1151, 1221, 1211},
      {1548, 1549, 1550, 1551, 1111, 1112, 1165, 1166, 1142, 1192, 1152, 1222, 1212},
      {1552, 1553, 1554, 1555, 1113, 1114, 1167, 1168, 1143, 1193, 1153, 1223, 1213},
      {1556, 1557, 1558, 1559, 1115, 1116, 1169, 1170, 1144, 1194, 1154, 1224, 1214},
      {1560, 1561, 1562, 1563, 1118, 1117, 1171, 1172, 1145, 1195, 1155, 1225, 1215},
      {1564, 1565, 1566, 1567, 1120, 1119, 1173, 1174, 1146, 1196, 1156, 1226, 1216},
      {1568, 1569, 1570, 1571, 1121, 1122, 1175, 1176, 1147, 1197, 1157, 1227, 1217},
      {1572, 1573, 1574, 1575, 1123, 1124, 1177, 1178, 1148, 1198, 1158, 1228, 1218},
      {1576, 1577, 1578, 1579, 1125, 1126, 1179, 1180, 1149, 1199, 1159, 1229, 1219},
      {1580, 1581, 1582, 1583, 2107, 2108, 2161, 2162, 2140, 2190, 2150, 2220, 2210},
      {1584, 1585, 1586, 1587, 2109, 2110, 2163, 2164, 2141, 2191, 2151, 2221, 2211},
      {1588, 1589, 1590, 1591, 2111, 2112, 2165, 2166, 2142, 2192, 2152, 2222, 2212},
      {1592, 1593, 1594, 1595, 2113, 2114, 2167, 2168, 2143, 2193, 2153, 2223, 2213},
  };
  // Help texts that end in the interface's last digit.
  const std::set<std::string> digit_texts = {"rx_bytes", "tx_bytes", "rx_bytes_absolute",
                                             "tx_bytes_absolute", "max_bw"};
  // Two views are checked at once: the declaration position, through the computed index, and the
  // field number, through the table.
  const Descriptor* d = ::SeStats::descriptor();
  for (int i = 0; i < 24; ++i) {
    // Declaration order inside the interface: eth5/eth15 swap rx_bytes and
    // tx_bytes, eth6/eth16 declare rx_bytes_absolute before tx_bytes.
    std::vector<int> order = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // order maps a position to a column. For eth5, position 4 yields column 5, so tx_bytes (117)
    // is expected before rx_bytes (118). The number lookup goes by column and needs no adjustment.
    if (i == 5 || i == 15) order = {0, 1, 2, 3, 5, 4, 6, 7, 8, 9, 10, 11, 12};
    if (i == 6 || i == 16) order = {0, 1, 2, 3, 4, 6, 5, 7, 8, 9, 10, 11, 12};
    for (int pos = 0; pos < 13; ++pos) {
      const int c = order[pos];
      const std::string name = "eth" + std::to_string(i) + "_" + counters[c];
      SCOPED_TRACE(name);
      // 25 is the index of the first eth0 counter. For eth5 at position 4 this gives 25 + 65 + 4 =
      // 94, which must be eth5_tx_bytes.
      const FieldDescriptor* f = d->field(25 + 13 * i + pos);
      // ASSERT, because with a wrong field at this index each option check below would report on
      // the wrong counter.
      ASSERT_EQ(f->name(), name);
      EXPECT_EQ(f->number(), numbers[i][c]);
      const FieldOptions& o = f->options();
      EXPECT_EQ(o.GetExtension(deprecated_in), "17.1.1");
      EXPECT_FALSE(o.HasExtension(metric_units));
      EXPECT_FALSE(o.HasExtension(introduced_in));
      // This is the schema's own extension named deprecated. The standard deprecated flag of
      // FieldOptions is a different thing and is checked in the shape test.
      EXPECT_FALSE(o.HasExtension(deprecated));
      // tx_bytes of eth1, eth11 and eth21 alone lack agg_op.
      EXPECT_EQ(o.HasExtension(agg_op), !(c == 5 && i % 10 == 1));
      const std::string& text = o.GetExtension(f_description);
      if (digit_texts.count(counters[c]) != 0) {
        // The text carries the last digit and not the full interface number, so eth14 ends in '4'
        // and eth20 in '0'.
        EXPECT_EQ(text.back(), static_cast<char>('0' + i % 10));
      }
      // Columns 8 and 9 are the two table usage counters; no other interface counter has a
      // threshold rule.
      const bool rule = c == 8 || c == 9;
      EXPECT_EQ(o.HasExtension(metrics_rule_options), rule);
      // The first six columns, the packet and byte counts, have no metric type; the absolute byte
      // counts and everything after them do. Columns 6 and 7 also skip the maximum check.
      EXPECT_EQ(o.HasExtension(metric_type), c >= 6);
      EXPECT_EQ(o.HasExtension(metric_max_check_skip), c == 6 || c == 7);
    }
  }
  // The samples from here on pin full texts and values, which the loop checks by presence or last
  // character.
  EXPECT_EQ(Opts(d, "eth14_max_bw").GetExtension(f_description),
            "Maximum bandwidth seen on service engine interface 4");
  EXPECT_EQ(Opts(d, "eth10_rx_bytes").GetExtension(f_description),
            "Received bytes from service engine interface 0");
  EXPECT_EQ(Opts(d, "eth23_tx_bytes_absolute").GetExtension(f_description),
            "Transmitted bytes(absolute) to service engine interface 3");
  EXPECT_EQ(Opts(d, "eth2_tx_bytes").GetExtension(agg_op), AGG_SUM);
  EXPECT_EQ(Opts(d, "eth7_rx_bytes_absolute").GetExtension(agg_op), AGG_SUM_ANY);
  EXPECT_TRUE(Opts(d, "eth7_rx_bytes_absolute").GetExtension(metric_max_check_skip));
  const MetricsRuleOptions& flow =
      Opts(d, "eth9_connection_table_usage").GetExtension(metrics_rule_options);
  EXPECT_EQ(flow.event_id_name(), "SE_FLOW_TBL_HIGH");
  EXPECT_THAT(flow.high_wms(), ElementsAre(75.0, 90.0));
  EXPECT_EQ(Opts(d, "eth20_syn_seen_entries_usage")
                .GetExtension(metrics_rule_options)
                .event_id_name(),
            "SE_SYN_TBL_HIGH");
  EXPECT_EQ(Opts(d, "eth0_connection_dropped_syn_seen_limit").GetExtension(f_description),
            "Number of times flowtable syn seen entry limit is reached");
}

TEST(SeStatsSchema, ThresholdRulesAndOptionQuirks) {
  const Descriptor* d = ::SeStats::descriptor();
  // One row per SE-wide field with a rule. high is a list because some rules have one upper mark
  // and others two, and the order of the marks is part of the check.
  const struct {
    const char* field;
    double low;
    std::vector<double> high;
    const char* event;
  } rules[] = {
      {"cpu_usage", 50, {65}, "SE_CPU_HIGH"},
      {"mem_usage", 70, {80}, "SE_MEM_HIGH"},
      {"packet_buffer_usage", 50, {75, 90}, "SE_PKT_BUFF_HIGH"},
      {"packet_buffer_large_usage", 50, {75, 90}, "SE_PKT_BUFF_HIGH"},
      {"packet_buffer_small_usage", 50, {75, 90}, "SE_PKT_BUFF_HIGH"},
      {"packet_buffer_header_usage", 50, {75, 90}, "SE_PKT_BUFF_HIGH"},
      {"persistent_table_usage", 50, {75, 90}, "SE_PERSIST_TBL_HIGH"},
      {"syn_cache_usage", 50, {75, 90}, "SE_SYN_CACHE_USAGE_HIGH"},
      {"disk1_usage", 75, {90}, "SE_DISK_HIGH"},
      {"connection_mem_usage", 50, {75, 90}, "SE_CONN_MEM_HIGH"},
      {"shared_memory_usage", 50, {80}, "SE_SHM_MEM_HIGH"},
  };
  // Collects the names in the table so that the scan below can also prove the reverse: no other
  // SE-wide field carries a rule.
  std::set<std::string> ruled;
  for (const auto& r : rules) {
    SCOPED_TRACE(r.field);
    ruled.insert(r.field);
    const FieldOptions& o = Opts(d, r.field);
    ASSERT_TRUE(o.HasExtension(metrics_rule_options));
    const MetricsRuleOptions& rule = o.GetExtension(metrics_rule_options);
    // GENERATE_EVENT_WITH_LOW_WM is also what an unset rule_type reads as, so presence has to be
    // checked apart from the value.
    EXPECT_TRUE(rule.has_rule_type());
    EXPECT_EQ(rule.rule_type(), GENERATE_EVENT_WITH_LOW_WM);
    EXPECT_THAT(rule.low_wms(), ElementsAre(r.low));
    EXPECT_THAT(rule.high_wms(), ElementsAreArray(r.high));
    EXPECT_EQ(rule.event_id_name(), r.event);
    // The four set fields are the rule type, the low marks, the high marks and the event name. A
    // fifth option added to a rule would show up here.
    EXPECT_EQ(SetFieldCount(rule), 4);
    EXPECT_EQ(o.GetExtension(metric_units), PERCENT);
  }
  // Among the SE-wide fields: which carry a rule, which AGG_MAX, which no
  // metric type.
  std::set<std::string> with_rule, agg_max, no_metric_type, percent;
  for (int i = 1; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // rfind with position 0 is a prefix test; it skips the interface counters, which have a test
    // of their own.
    if (f->name().rfind("eth", 0) == 0) continue;
    const FieldOptions& o = f->options();
    if (o.HasExtension(metrics_rule_options)) with_rule.insert(f->name());
    if (o.GetExtension(agg_op) == AGG_MAX) agg_max.insert(f->name());
    if (!o.HasExtension(metric_type)) no_metric_type.insert(f->name());
    // HasExtension() is needed beside the comparison, so that a field without units cannot get
    // into the set through the extension's default.
    if (o.GetExtension(metric_units) == PERCENT && o.HasExtension(metric_units)) {
      percent.insert(f->name());
    }
    EXPECT_TRUE(o.HasExtension(agg_op)) << f->name();
    EXPECT_FALSE(o.GetExtension(f_description).empty()) << f->name();
  }
  // Whole sets are compared, so both a missing and an extra field fail, and the message shows the
  // names.
  EXPECT_EQ(with_rule, ruled);
  EXPECT_EQ(agg_max, (std::set<std::string>{"packet_buffer_size", "connection_table_size",
                                            "synseen_entries_size", "num_vs"}));
  EXPECT_EQ(no_metric_type, (std::set<std::string>{"dos_rx_bytes", "dos_tx_bytes"}));
  // ssl_session_cache_usage is the one percentage without a rule.
  std::set<std::string> expected_percent = ruled;
  // The eleven ruled fields plus this one give the twelve percentages expected.
  expected_percent.insert("ssl_session_cache_usage");
  EXPECT_EQ(percent, expected_percent);
  EXPECT_EQ(Opts(d, "syn_cache_usage").GetExtension(agg_op), AGG_SUM);
  EXPECT_EQ(Opts(d, "rx_bytes_dropped").GetExtension(metric_type), ABSOLUTE);
  // Several releases share one string, separated by a comma and a blank; the option is not a list.
  EXPECT_EQ(Opts(d, "shared_memory_usage").GetExtension(introduced_in), "17.2.12, 18.1.3");
  EXPECT_FALSE(Opts(d, "disk1_usage").HasExtension(introduced_in));
  // Doubled blanks are part of the texts.
  EXPECT_EQ(Opts(d, "connection_policy_drops").GetExtension(f_description),
            "Total number of rx_pkts dropped at SE due to  policies configured in VS eg. "
            "security policy, rate limits connection limit, bandwidth limit etc.");
  EXPECT_EQ(Opts(d, "num_vs").GetExtension(f_description), "number of vs-s");
}

// ---- SeStats: the wire ----------------------------------------------------------------

TEST(SeStatsWire, SingleCountersBothWays) {
  // Each row is used both ways, written and read. cpu_usage is field 100: 100<<3 = 800, which as a
  // varint is A0 06, followed by 32 for 50. Numbers from 2048 up, such as those of eth20 and
  // eth23, need a three-byte key.
  const struct {
    const char* field;
    uint64_t value;
    const char* wire;
  } rows[] = {
      {"cpu_usage", 50, "A0 06 32"},
      {"dos_rx_bytes", 5, "90 06 05"},
      {"shared_memory_usage", 1, "C0 13 01"},
      {"connections_dropped", 7, "A8 64 07"},
      {"eth5_rx_bytes", 1, "B0 07 01"},
      {"eth5_tx_bytes", 1, "A8 07 01"},
      {"eth20_rx_bytes", 1, "D8 83 01 01"},
      {"eth0_rx_pkts_dropped_non_vs", 0, "E0 5D 00"},
      {"eth23_connection_dropped_syn_seen_limit", std::numeric_limits<uint64_t>::max(),
       "F8 8A 01 FF FF FF FF FF FF FF FF FF 01"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.field);
    const FieldDescriptor* f = Field(::SeStats::descriptor(), row.field);
    ASSERT_NE(f, nullptr);
    ::SeStats written;
    // Setting through reflection lets the table name its fields as text. SetUInt64() demands a
    // uint64 field, which holds for each row.
    written.GetReflection()->SetUInt64(&written, f, row.value);
    EXPECT_EQ(Wire(written), row.wire);

    ::SeStats read;
    // The partial parse is needed because the required node_obj_id is missing from these
    // single-counter inputs.
    ASSERT_TRUE(read.ParsePartialFromString(Unhex(row.wire)));
    EXPECT_TRUE(read.GetReflection()->HasField(read, f));
    EXPECT_EQ(read.GetReflection()->GetUInt64(read, f), row.value);
    // Exactly one field and no unknown data: the bytes reached the intended counter and nothing
    // else.
    EXPECT_EQ(SetFieldCount(read), 1);
    EXPECT_EQ(UnknownCount(read), 0);
  }
  ::SeStats s;
  s.set_eth0_rx_pkts_dropped_non_vs(0);
  // Clearing removes presence, so nothing is written, whereas the same counter set to 0 produces
  // E0 5D 00 in the table above.
  s.clear_eth0_rx_pkts_dropped_non_vs();
  EXPECT_EQ(Wire(s), "");
}

TEST(SeStatsWire, NumberOrderUnknownsAndMalformedInput) {
  ::SeStats s;
  s.set_eth0_connection_table_usage(1);
  s.set_total_memory(1);
  s.set_eth9_tx_bytes(1);
  // The fields were set in the order 140, 129, 126 but come out in ascending number order,
  // whatever the order of calls or declaration.
  EXPECT_EQ(Wire(s), "F0 07 01 88 08 01 E0 08 01");  // 126, 129, 140

  // The last occurrence wins.
  ASSERT_TRUE(s.ParseFromString(Unhex("0A 00 A0 06 0A A0 06 14")));
  EXPECT_EQ(s.cpu_usage(), 20u);
  EXPECT_TRUE(s.IsInitialized());  // an empty node_obj_id is present

  // A counter number arriving length-delimited, and numbers the record does
  // not declare (160, 103, 300), are kept and written after the known fields.
  ::SeStats u;
  // A2 06 is field 100 with the length-delimited type instead of varint. 80 0A, B8 06 and E0 12
  // are the varint keys of fields 160, 103 and 300. node_obj_id comes last in the input.
  ASSERT_TRUE(u.ParsePartialFromString(Unhex("A2 06 01 00 80 0A 01 B8 06 01 E0 12 01 0A 01 61")));
  EXPECT_FALSE(u.has_cpu_usage());
  EXPECT_EQ(UnknownCount(u), 4);
  // node_obj_id moves to the front and the unknown entries follow in arrival order, so re-encoding
  // may change the byte order of a message while keeping its content.
  EXPECT_EQ(Wire(u), "0A 01 61 A2 06 01 00 80 0A 01 B8 06 01 E0 12 01");

  // node_obj_id as a varint is not node_obj_id.
  ::SeStats v;
  ASSERT_TRUE(v.ParsePartialFromString(Unhex("08 01")));
  EXPECT_FALSE(v.has_node_obj_id());
  EXPECT_FALSE(v.IsInitialized());

  // Cut inside the value of mem_usage: the parse fails; cpu_usage stays and
  // mem_usage, marked before its value was read, is left present with 0.
  ::SeStats cut;
  // 80 has its continuation bit set but no byte follows. A failed parse does not roll back, so the
  // caller must not take the message for either empty or complete.
  EXPECT_FALSE(cut.ParsePartialFromString(Unhex("A0 06 05 A8 06 80")));
  EXPECT_TRUE(cut.has_cpu_usage());
  EXPECT_EQ(cut.cpu_usage(), 5u);
  EXPECT_TRUE(cut.has_mem_usage());
  EXPECT_EQ(cut.mem_usage(), 0u);
}

TEST(SeStatsWire, MergeOverwritesAndClearForgets) {
  ::SeStats src, dst;
  src.set_eth3_rx_bytes(5);
  dst.set_eth3_rx_bytes(7);
  dst.set_eth4_rx_bytes(9);
  // A set scalar in the source replaces the target's, and fields that the source lacks stay: eth3
  // goes from 7 to 5, while eth4 keeps 9. Code that wants totals has to add them itself.
  dst.MergeFrom(src);
  EXPECT_EQ(dst.eth3_rx_bytes(), 5u);  // not summed
  EXPECT_EQ(dst.eth4_rx_bytes(), 9u);

  ::SeStats s;
  ASSERT_TRUE(s.ParsePartialFromString(Unhex("0A 03 73 65 31 A0 06 05 E0 12 01")));
  ASSERT_TRUE(s.IsInitialized());
  // The copy takes the unknown field 300 along, so handing a record on by copy loses nothing
  // received from a newer sender.
  const ::SeStats copy(s);
  EXPECT_EQ(Wire(copy), Wire(s));
  EXPECT_EQ(UnknownCount(copy), 1);
  // Clear() drops unknown data as well as known fields, and with node_obj_id gone the record is
  // uninitialized again.
  s.Clear();
  EXPECT_FALSE(s.has_node_obj_id());
  EXPECT_EQ(s.node_obj_id(), "");
  EXPECT_FALSE(s.has_cpu_usage());
  EXPECT_EQ(UnknownCount(s), 0);
  EXPECT_FALSE(s.IsInitialized());

  ::SeStats a, b;
  ASSERT_TRUE(a.ParsePartialFromString(Unhex("A0 06 05 E0 12 01")));
  // Swap() exchanges unknown fields too: b receives both the counter and field 300, and a is left
  // with b's empty state.
  a.Swap(&b);
  EXPECT_EQ(Wire(a), "");
  EXPECT_EQ(Wire(b), "A0 06 05 E0 12 01");
}

// ---- VM, controller and tenant records ------------------------------------------------------

TEST(InfrastructureStats, VmStatsSchema) {
  const Descriptor* d = ::VmStats::descriptor();
  ASSERT_EQ(d->field_count(), 35);
  EXPECT_EQ(d->field(3)->name(), "cpu_ready");
  EXPECT_EQ(d->field(4)->name(), "cpu_maxlimited");  // 132, declared second
  const FieldDescriptor* received = Field(d, "net_received");
  // The position is looked up by name, so this checks just that net_transmitted is declared
  // directly after net_received.
  EXPECT_EQ(d->field(received->index() + 1)->name(), "net_transmitted");
  for (const char* name : {"node_obj_id", "metric_period", "hypervisor"}) {
    EXPECT_TRUE(Field(d, name)->is_required()) << name;
  }
  EXPECT_EQ(Field(d, "metric_period")->enum_type(), MetricPeriod_descriptor());
  EXPECT_EQ(Field(d, "hypervisor")->enum_type(), Hypervisor_descriptor());

  int hypervisor_names = 0;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldOptions& o = d->field(i)->options();
    // Fields without a hypervisor name are skipped but not ignored: the exact count of 24 below
    // fails if a field gains or loses the option.
    if (!o.HasExtension(metrics_hypervisor)) continue;
    ++hypervisor_names;
    EXPECT_FALSE(o.GetExtension(metrics_hypervisor).has_kvm()) << d->field(i)->name();
  }
  EXPECT_EQ(hypervisor_names, 24);
  // The hypervisor's counter names follow no single pattern derived from the field names
  // (net_transmitted even maps to itself), so samples are written out in full.
  const struct {
    const char* field;
    const char* vmware;
  } names[] = {{"cpu_ready", "cpu_ready_summation"},
               {"mem_swap_in", "mem_swapIn_average"},
               {"net_transmitted", "net_transmitted"},
               {"disk_max_total_latency", "disk_maxTotalLatency_latest"},
               {"virtual_disk_throughput_usage", "virtualDisk_throughput_usage_average"}};
  for (const auto& n : names) {
    EXPECT_EQ(Opts(d, n.field).GetExtension(metrics_hypervisor).vmware(), n.vmware) << n.field;
  }
  EXPECT_EQ(Opts(d, "uptime").GetExtension(metric_type), COUNTER);
  EXPECT_EQ(Opts(d, "disk3_usage").GetExtension(metric_units), PERCENT);
  EXPECT_FALSE(Opts(d, "disk3_usage").HasExtension(metrics_hypervisor));
}

TEST(InfrastructureStats, VmStatsWire) {
  ::VmStats vm;
  EXPECT_FALSE(vm.IsInitialized());
  EXPECT_EQ(vm.metric_period(), METRIC_PERIOD_UNDEF);
  EXPECT_EQ(vm.hypervisor(), DEFAULT);
  EXPECT_EQ(Wire(vm), "");
  vm.set_node_obj_id("vm");
  vm.set_metric_period(METRIC_PERIOD_5MINUTE);
  EXPECT_FALSE(vm.IsInitialized());
  // DEFAULT is also what the unset field reads as, but setting it is still necessary: the required
  // check asks for presence.
  vm.set_hypervisor(DEFAULT);
  EXPECT_TRUE(vm.IsInitialized());
  // AC 02 is 300 as a varint (44 + 2 * 128), the number of METRIC_PERIOD_5MINUTE. The explicitly
  // set hypervisor value 0 appears as 18 00.
  EXPECT_EQ(Wire(vm), "0A 02 76 6D 10 AC 02 18 00");

  ::VmStats counters;
  counters.set_uptime(1);
  counters.set_cpu_maxlimited(1);
  counters.set_disk4_usage(1);
  // The keys are fields 131, 132 and 133: uptime, cpu_maxlimited and disk4_usage. cpu_maxlimited
  // keeps its place by number although it is declared near the top.
  EXPECT_EQ(Wire(counters), "98 08 01 A0 08 01 A8 08 01");

  // 2 is no MetricPeriod number: kept as field 2, metric_period stays absent.
  ::VmStats odd;
  ASSERT_TRUE(odd.ParsePartialFromString(Unhex("10 02 0A 01 76 18 01")));
  EXPECT_FALSE(odd.has_metric_period());
  // metric_period is required, so an undeclared period number makes the whole record
  // uninitialized, and a checking parse of the same bytes would fail.
  EXPECT_FALSE(odd.IsInitialized());
  EXPECT_EQ(Wire(odd), "0A 01 76 18 01 10 02");

  ::VmStats wrong_type;
  // A2 06 00 is field 100 as an empty length-delimited value. The parser does not convert it to a
  // counter but stores it as unknown.
  ASSERT_TRUE(wrong_type.ParsePartialFromString(Unhex("A2 06 00")));
  EXPECT_FALSE(wrong_type.has_cpu_ready());
  EXPECT_EQ(UnknownCount(wrong_type), 1);
}

TEST(InfrastructureStats, ControllerAndTenantStats) {
  const Descriptor* c = ::ControllerStats::descriptor();
  const Descriptor* t = ::MetricsTenantStats::descriptor();
  ASSERT_EQ(c->field_count(), 16);
  ASSERT_EQ(t->field_count(), 11);
  // Every tenant field is the controller field of the same number.
  for (int i = 0; i < t->field_count(); ++i) {
    const FieldDescriptor* tf = t->field(i);
    // The lookup goes by number because the wire knows nothing else. Equal numbers with equal
    // names are what makes a controller record readable as a tenant record.
    const FieldDescriptor* cf = c->FindFieldByNumber(tf->number());
    ASSERT_NE(cf, nullptr) << tf->name();
    EXPECT_EQ(cf->name(), tf->name());
    // Comparing the serialized options covers every option at once, custom ones included, with no
    // need to list them.
    EXPECT_EQ(cf->options().SerializeAsString(), tf->options().SerializeAsString()) << tf->name();
  }
  EXPECT_EQ(Opts(c, "cpu_usage").GetExtension(metrics_min_scale), 5.0);
  EXPECT_EQ(Opts(c, "total_se_throughput").GetExtension(metrics_min_scale), 1000000.0);
  EXPECT_EQ(Opts(c, "total_se_throughput").GetExtension(metric_units), BITS_PER_SECOND);
  EXPECT_EQ(Opts(c, "disk_read_bytes").GetExtension(metric_units), BYTES);
  EXPECT_EQ(Opts(c, "disk_read_bytes").GetExtension(metric_type), ABSOLUTE);
  EXPECT_EQ(Opts(c, "num_ses").GetExtension(f_description),
            "Total number of active VS across the tenant");  // the text of num_active_vs
  // Presence is checked on its own, since an absent unit would read as the extension's default and
  // could hide a missing option.
  EXPECT_TRUE(Opts(c, "num_se_cores").HasExtension(metric_units));
  EXPECT_EQ(Opts(c, "num_se_cores").GetExtension(metric_units), METRIC_COUNT);

  ::ControllerStats cs;
  cs.set_node_obj_id("c");
  EXPECT_TRUE(cs.IsInitialized());
  EXPECT_EQ(Wire(cs), "0A 01 63");
  cs.set_num_se_cores(0);
  // A counter of 0 that was set is sent (field 103, value 0), so a reader can tell "no cores" from
  // "not reported".
  EXPECT_EQ(Wire(cs), "0A 01 63 B8 06 00");

  // A controller record read as a tenant record keeps the five extra
  // counters as unknown fields.
  cs.set_cpu_usage(1);
  cs.set_mem_usage(2);
  cs.set_disk_usage(3);
  cs.set_disk_read_bytes(4);
  cs.set_disk_write_bytes(5);
  cs.set_num_sockets(6);
  ::MetricsTenantStats ts;
  // The five are the CPU, memory and disk counters, the difference between 16 and 11 fields.
  // Parsing the narrower type neither fails nor loses them.
  ASSERT_TRUE(ts.ParseFromString(cs.SerializeAsString()));
  EXPECT_EQ(ts.num_sockets(), 6u);
  EXPECT_TRUE(ts.has_num_se_cores());
  EXPECT_EQ(UnknownCount(ts), 5);
  // The tenant's own fields 103 and 118 come first, then the unknown ones 100, 101, 105, 121 and
  // 122. The bytes are thus not in number order overall.
  EXPECT_EQ(Wire(ts), "0A 01 63 B8 06 00 B0 07 06 A0 06 01 A8 06 02 C8 06 03 C8 07 04 D0 07 05");
}

// ---- Insight, interface and user metric records -------------------------------------------

TEST(InsightRecords, RequiredCountersAndWire) {
  for (const Descriptor* d : {::MetricsAppInsights::descriptor(),
                              ::MetricsServiceInsights::descriptor(),
                              ::MetricsSourceInsights::descriptor()}) {
    SCOPED_TRACE(d->name());
    std::vector<std::string> required;
    for (int i = 0; i < d->field_count(); ++i) {
      if (d->field(i)->is_required()) required.push_back(d->field(i)->name());
    }
    // The list is the same for all three insight records, so the bytes of one, with the required
    // counters set, satisfy the required check of the others. The conversions below depend on it.
    EXPECT_THAT(required, ElementsAre("node_obj_id", "bandwidth", "complete_conns", "open_conns",
                                      "dropped_conns", "policy_drops"));
    EXPECT_EQ(Field(d, "dimension")->enum_type(), MetricsDimension_descriptor());
    EXPECT_EQ(Opts(d, "client_end2end_latency").GetExtension(f_description),
              "sum of end to end latency as seen from client excluding the falied responses");
    EXPECT_EQ(Opts(d, "open_conns").GetExtension(metric_type), GAUGE);
    EXPECT_EQ(Opts(d, "http_timeout").GetExtension(metric_type), ABSOLUTE);
  }
  EXPECT_EQ(::MetricsAppInsights::descriptor()->field_count(), 12);
  EXPECT_EQ(::MetricsSourceInsights::descriptor()->field_count(), 14);
  EXPECT_EQ(Opts(::MetricsSourceInsights::descriptor(), "waf_rejected").GetExtension(introduced_in),
            "17.2.8");

  ::MetricsAppInsights app;
  EXPECT_EQ(app.dimension(), METRICS_DIMENSION_METRIC_TIMESTAMP);
  EXPECT_FALSE(app.IsInitialized());
  app.set_node_obj_id("a");
  app.set_bandwidth(0);
  app.set_complete_conns(0);
  app.set_open_conns(0);
  app.set_dropped_conns(0);
  app.set_total_requests(3);
  // An optional total_requests does not make up for a missing required counter.
  EXPECT_FALSE(app.IsInitialized());  // policy_drops missing
  app.clear_total_requests();
  app.set_policy_drops(0);
  EXPECT_TRUE(app.IsInitialized());
  // Fields 120 to 124 all appear with the value 0. A sender has to set required counters even when
  // there is nothing to count.
  EXPECT_EQ(Wire(app), "0A 01 61 C0 07 00 C8 07 00 D0 07 00 D8 07 00 E0 07 00");

  // 12 is no MetricsDimension value: kept as field 2; the record stays
  // initialized.
  ::MetricsServiceInsights svc;
  // The unknown dimension is put in front of valid bytes, and the result shows it moved to the
  // end. dimension is optional, so the checking parse succeeds, unlike the required metric_period
  // of VmStats.
  ASSERT_TRUE(svc.ParseFromString(Unhex("10 0C") + app.SerializeAsString()));
  EXPECT_FALSE(svc.has_dimension());
  EXPECT_TRUE(svc.IsInitialized());
  EXPECT_EQ(Wire(svc), "0A 01 61 C0 07 00 C8 07 00 D0 07 00 D8 07 00 E0 07 00 10 0C");

  // Source insights read as application insights keep waf_flagged unknown.
  ::MetricsSourceInsights src;
  ASSERT_TRUE(src.ParseFromString(app.SerializeAsString()));
  EXPECT_EQ(UnknownCount(src), 0);
  src.set_waf_flagged(4);
  ::MetricsAppInsights narrowed;
  ASSERT_TRUE(narrowed.ParseFromString(src.SerializeAsString()));
  EXPECT_EQ(UnknownCount(narrowed), 1);
  // E8 07 is field 125, waf_flagged. MetricsAppInsights does not declare it, so the value 4
  // travels on as unknown data.
  EXPECT_EQ(Wire(narrowed), "0A 01 61 C0 07 00 C8 07 00 D0 07 00 D8 07 00 E0 07 00 E8 07 04");

  ::MetricsAppInsights older;
  older.set_total_requests(7);
  ::MetricsAppInsights newer;
  newer.set_total_requests(5);
  // Merging overwrites 7 with 5; insight counters are not added up or compared by size.
  older.MergeFrom(newer);
  EXPECT_EQ(older.total_requests(), 5u);
}

TEST(InsightRecords, InterfaceAndUserMetrics) {
  const Descriptor* d = ::MetricsSeIfStats::descriptor();
  ASSERT_EQ(d->field_count(), 14);
  // Number 112 is a gap just before peak_bandwidth (113). The parse further down feeds this very
  // number and expects it among the unknown fields.
  EXPECT_EQ(d->FindFieldByNumber(112), nullptr);
  EXPECT_EQ(Field(d, "peak_bandwidth")->number(), 113);
  for (const char* name : {"connection_table_usage", "syn_seen_entries_usage"}) {
    const FieldOptions& o = Opts(d, name);
    EXPECT_EQ(o.GetExtension(metric_units), PERCENT) << name;
    EXPECT_THAT(o.GetExtension(metrics_rule_options).high_wms(), ElementsAre(75.0, 90.0));
    EXPECT_FALSE(o.HasExtension(deprecated_in));
  }
  // Fields 100 to 105 have no metric type, so code that reads the option has to check for its
  // presence first.
  for (int number = 100; number <= 105; ++number) {
    EXPECT_FALSE(d->FindFieldByNumber(number)->options().HasExtension(metric_type)) << number;
  }
  ::MetricsSeIfStats se_if;
  se_if.set_node_obj_id("i");
  EXPECT_TRUE(se_if.IsInitialized());
  // The parse clears the record first, so the input has to bring node_obj_id again to pass the
  // required check.
  ASSERT_TRUE(se_if.ParseFromString(Unhex("0A 01 69 80 07 01")));  // varint field 112
  EXPECT_EQ(UnknownCount(se_if), 1);

  ::MetricsUserMetrics user;
  user.set_node_obj_id("u");
  user.set_counter(0);
  user.set_gauge(0);
  // Both counters were set to 0 and are sent as fields 100 and 101.
  EXPECT_EQ(Wire(user), "0A 01 75 A0 06 00 A8 06 00");
  EXPECT_EQ(Opts(::MetricsUserMetrics::descriptor(), "counter").GetExtension(metric_type),
            ABSOLUTE);
}

// ---- The agent report ------------------------------------------------------------------

::MetricsAgentMessage Header() {
  ::MetricsAgentMessage m;
  // Fills exactly the four required header fields and no statistics, so each case that starts from
  // this report changes one thing against an initialized message.
  m.set_timestamp(1);
  // seq_no has a declared default of 0 but is required all the same; without this call the report
  // would be uninitialized.
  m.set_seq_no(0);
  m.set_entity(SE_METRICS_ENTITY);
  m.set_entity_id("se-1");
  return m;
}

TEST(MetricsAgentMessageSchema, HeaderAndStatisticsFields) {
  const Descriptor* d = ::MetricsAgentMessage::descriptor();
  ASSERT_EQ(d->field_count(), 28);
  std::vector<std::string> required;
  int lists = 0, records = 0;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // Compares each field with the one before it and therefore skips index 0. Here, unlike in
    // SeStats, declaration order and number order agree.
    if (i > 0) EXPECT_LT(d->field(i - 1)->number(), f->number());  // declared in number order
    if (f->is_required()) required.push_back(f->name());
    // Counts message fields by kind: 15 lists and 7 single records make 22 of the 28 fields,
    // leaving six that are not messages, the four header fields among them.
    if (f->type() == FieldDescriptor::TYPE_MESSAGE) (f->is_repeated() ? lists : records)++;
    if (f->name() == "vserver_rum") {
      EXPECT_EQ(f->options().GetExtension(metrics_msg_handler), METRICS_HANDLER_RUM);
    } else if (f->name() == "dos_metrics") {
      EXPECT_EQ(f->options().GetExtension(metrics_msg_handler), METRICS_HANDLER_DDOS);
    } else {
      // For the remaining fields METRICS_HANDLER_LOCAL comes from the extension's default and not
      // from the schema text. A new statistics field without the option is therefore treated as
      // local.
      EXPECT_FALSE(f->options().HasExtension(metrics_msg_handler)) << f->name();
      EXPECT_EQ(f->options().GetExtension(metrics_msg_handler), METRICS_HANDLER_LOCAL);
    }
  }
  EXPECT_THAT(required, ElementsAre("timestamp", "seq_no", "entity", "entity_id"));
  EXPECT_EQ(lists, 15);
  EXPECT_EQ(records, 7);
  EXPECT_EQ(Field(d, "queue_stats")->message_type(), ::QueueStats::descriptor());
  EXPECT_EQ(Opts(d, "queue_stats").GetExtension(introduced_in), "18.1.4, 18.2.1");
  EXPECT_EQ(Field(d, "dos_metrics")->message_type(), ::DosMetrics::descriptor());
  EXPECT_EQ(Field(d, "fe_dns_stats")->message_type(), ::VserverDNSStats::descriptor());
  EXPECT_EQ(Field(d, "waf_group_stats")->message_type(), ::WafGroupMetrics::descriptor());
}

TEST(MetricsAgentMessageSchema, WireAndUnknownEntity) {
  ::MetricsAgentMessage fresh;
  EXPECT_FALSE(fresh.IsInitialized());
  EXPECT_EQ(Wire(fresh), "");
  EXPECT_EQ(fresh.entity(), VSERVER_METRICS_ENTITY);
  EXPECT_EQ(fresh.seq_no(), 0u);

  ::MetricsAgentMessage seq;
  seq.set_seq_no(0);
  EXPECT_TRUE(seq.has_seq_no());
  // The value equals the declared default and is still written, because it was set.
  EXPECT_EQ(Wire(seq), "10 00");

  ::MetricsAgentMessage m;
  // The input holds timestamp 1, seq_no 0, entity 9 and the id "x". 9 is no declared entity, so a
  // required field is missing and its bytes move behind the known ones on output.
  ASSERT_TRUE(m.ParsePartialFromString(Unhex("08 01 10 00 18 09 22 01 78")));
  EXPECT_FALSE(m.has_entity());
  EXPECT_FALSE(m.IsInitialized());
  EXPECT_EQ(Wire(m), "08 01 10 00 22 01 78 18 09");

  // Statistics keys: bel4stats is A2 06, queue_stats CA 07.
  ::MetricsAgentMessage keys;
  // Adding a list element or calling the mutable accessor already creates a present but empty
  // record, written with length 0. The keys are fields 100 and 121.
  keys.add_bel4stats();
  keys.mutable_queue_stats();
  EXPECT_EQ(Wire(keys), "A2 06 00 CA 07 00");

  // A statistics list arriving as a varint is no list element.
  ::MetricsAgentMessage wrong;
  // A0 06 is field 100 as a varint, where the schema has a list of records.
  ASSERT_TRUE(wrong.ParsePartialFromString(Unhex("A0 06 01")));
  EXPECT_EQ(wrong.bel4stats_size(), 0);
  EXPECT_EQ(UnknownCount(wrong), 1);

  // Two occurrences of se_stats make one record; the later value wins.
  ::MetricsAgentMessage twice;
  // CA 06 is field 105 with a length of 6, given twice. The second occurrence is merged into the
  // first: node_obj_id stays, cpu_usage goes from 1 to 2 and mem_usage is added.
  ASSERT_TRUE(twice.ParsePartialFromString(
      Unhex("CA 06 06 0A 01 61 A0 06 01 CA 06 06 A0 06 02 A8 06 03")));
  EXPECT_EQ(twice.se_stats().node_obj_id(), "a");
  EXPECT_EQ(twice.se_stats().cpu_usage(), 2u);
  EXPECT_EQ(twice.se_stats().mem_usage(), 3u);
}

TEST(MetricsAgentMessageSchema, InitializationReachesEveryRecord) {
  EXPECT_TRUE(Header().IsInitialized());
  // change edits a complete header, and initialized is the expected outcome. The check is
  // recursive, so one incomplete record at any depth makes the whole report unsendable through the
  // checking calls.
  const struct {
    const char* name;
    std::function<void(::MetricsAgentMessage*)> change;
    bool initialized;
  } cases[] = {
      {"queue without size",
       [](::MetricsAgentMessage* m) { m->mutable_queue_stats()->add_queues()->set_name("q"); },
       false},
      {"queue complete",
       [](::MetricsAgentMessage* m) {
         auto* q = m->mutable_queue_stats()->add_queues();
         q->set_name("q");
         // 0 is enough; the field has to be set, not to be positive.
         q->set_size(0);
       },
       true},
      {"fel4stats without node_obj_id", [](::MetricsAgentMessage* m) { m->add_fel4stats(); },
       false},
      {"vserver_rum without nav_timing",
       [](::MetricsAgentMessage* m) {
         // Two fields of the record are set, so the failure comes from what is still missing
         // inside it and not from an empty record.
         m->mutable_vserver_rum()->set_node_obj_id("v");
         m->mutable_vserver_rum()->set_ph1_message(true);
       },
       false},
      {"insight lacking a required counter",
       [](::MetricsAgentMessage* m) { m->add_source_insights()->set_node_obj_id("s"); }, false},
      {"vm_stats lacking hypervisor",
       [](::MetricsAgentMessage* m) {
         m->mutable_vm_stats()->set_node_obj_id("v");
         m->mutable_vm_stats()->set_metric_period(METRIC_PERIOD_1MINUTE);
       },
       false},
      {"dos attacker lacking dst_ip",
       [](::MetricsAgentMessage* m) {
         // The gap lies two levels down: the report holds dos_metrics, which holds the attacker
         // entry without its dst_ip.
         auto* dos = m->mutable_dos_metrics();
         dos->set_node_obj_id("d");
         auto* who = dos->add_attacker_info();
         who->set_src_ip(1);
         who->set_count(1);
         // The smallest declared number is valid by construction, so the case does not depend on a
         // particular attack name.
         who->set_type(static_cast<AttackType>(AttackType_MIN));
       },
       false},
      {"any record kind for any entity",
       [](::MetricsAgentMessage* m) {
         // The header names an SE as its entity, yet front-end and tenant records are accepted.
         // The message does not tie entity to the kind of record; a receiver that cares has to
         // check it.
         m->add_fel7stats()->set_node_obj_id("f");
         m->mutable_tenant_stats()->set_node_obj_id("t");
       },
       true},
      {"timestamp missing", [](::MetricsAgentMessage* m) { m->clear_timestamp(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::MetricsAgentMessage m = Header();
    c.change(&m);
    EXPECT_EQ(m.IsInitialized(), c.initialized);
    // Whatever it holds, the report reads back to the same bytes.
    ::MetricsAgentMessage back;
    // Partial calls on both sides, since most of these reports lack a required field and the
    // checking calls would refuse them.
    ASSERT_TRUE(back.ParsePartialFromString(m.SerializePartialAsString()));
    EXPECT_EQ(Wire(back), Wire(m));
  }
}

// ---- Bags, filters and packed reports ----------------------------------------------------

TEST(MetricsAgentBags, BagFilterAndPackedData) {
  ::MetricsAgentMessageBag bag;
  EXPECT_TRUE(bag.IsInitialized());
  EXPECT_EQ(Wire(bag), "");
  // A packed entry has no required fields, so setting str_len without any buffer keeps the bag
  // initialized.
  bag.add_entity_packed_msg()->set_str_len(1);
  EXPECT_TRUE(bag.IsInitialized());
  ::MetricsAgentMessage* report = bag.add_entity_msg();
  *report = Header();
  // report points into the bag, so this edit acts on the bag at once: one incomplete report makes
  // the whole bag uninitialized, and restoring the timestamp repairs it.
  report->clear_timestamp();
  EXPECT_FALSE(bag.IsInitialized());
  report->set_timestamp(2);
  EXPECT_TRUE(bag.IsInitialized());

  // Alternating input lands in the two lists in arrival order; the writer
  // puts every whole report before every packed one.
  ::MetricsAgentMessageBag mixed;
  // 12 opens a packed entry with str_len 1 or 2, and 0A opens a report with timestamp 7 or 8. The
  // reports lack their other header fields, hence the partial parse.
  ASSERT_TRUE(mixed.ParsePartialFromString(Unhex("12 02 10 01 0A 02 08 07 12 02 10 02 0A 02 08 08")));
  ASSERT_EQ(mixed.entity_msg_size(), 2);
  ASSERT_EQ(mixed.entity_packed_msg_size(), 2);
  EXPECT_EQ(mixed.entity_msg(0).timestamp(), 7u);
  EXPECT_EQ(mixed.entity_packed_msg(1).str_len(), 2u);
  // The interleaving of the two kinds is not preserved. A receiver that needs the overall order
  // must take it from the data and not from the position in the bag.
  EXPECT_EQ(Wire(mixed), "0A 02 08 07 0A 02 08 08 12 02 10 01 12 02 10 02");
  ::MetricsAgentMessageBag merged;
  merged.add_entity_packed_msg()->set_str_len(9);
  // Repeated fields are appended on merge: the entry 9 stays in front and 1 and 2 follow.
  merged.MergeFrom(mixed);
  ASSERT_EQ(merged.entity_packed_msg_size(), 3);
  EXPECT_EQ(merged.entity_packed_msg(0).str_len(), 9u);
  EXPECT_EQ(merged.entity_packed_msg(2).str_len(), 2u);

  ::MetricsAgentFilter filter;
  EXPECT_FALSE(filter.IsInitialized());
  EXPECT_EQ(filter.entity(), VSERVER_METRICS_ENTITY);
  // 9 is no declared entity. The filter stays without its required field while the getter still
  // answers VSERVER_METRICS_ENTITY, so has_entity() must be asked before the value is relied on.
  ASSERT_TRUE(filter.ParsePartialFromString(Unhex("08 09")));
  EXPECT_FALSE(filter.has_entity());
  EXPECT_FALSE(filter.IsInitialized());
  EXPECT_EQ(Wire(filter), "08 09");
  ASSERT_TRUE(filter.ParseFromString(Unhex("08 03")));
  EXPECT_EQ(filter.entity(), SE_METRICS_ENTITY);
  filter.Clear();
  EXPECT_FALSE(filter.has_entity());
  EXPECT_EQ(filter.entity(), VSERVER_METRICS_ENTITY);

  // str_buf and str_len travel as set, never derived from each other.
  ::MetricsPackedData packed;
  // The explicit length is needed: built from the bare literal, the string would end at the zero
  // byte and hold one byte instead of three.
  packed.set_str_buf(std::string("\xFF\x00\x01", 3));
  packed.set_str_len(100);
  // The length byte of the field says 3, while str_len says 100 (0x64). The message does not
  // compare the two, so agreement is up to sender and receiver.
  EXPECT_EQ(Wire(packed), "0A 03 FF 00 01 10 64");
  ::MetricsPackedData back;
  ASSERT_TRUE(back.ParseFromString(packed.SerializeAsString()));
  EXPECT_EQ(back.str_len(), 100u);
  EXPECT_EQ(back.str_buf().size(), 3u);
  ::MetricsPackedData zero;
  zero.set_str_len(0);
  // back still held the three-byte buffer; the parse clears it first, so nothing is left over from
  // the earlier message.
  ASSERT_TRUE(back.ParseFromString(zero.SerializeAsString()));
  EXPECT_TRUE(back.has_str_len());
  EXPECT_FALSE(back.has_str_buf());
  // The bytes type matters: a string field would put the FF in this buffer through the UTF-8
  // check.
  EXPECT_EQ(Field(::MetricsPackedData::descriptor(), "str_buf")->type(), FieldDescriptor::TYPE_BYTES);
}

// ---- Run-time views ----------------------------------------------------------------------

TEST(MetricsRuntimeViews, ObjectSummaryAndDetail) {
  ::MetricsObj obj;
  EXPECT_TRUE(obj.IsInitialized());
  EXPECT_EQ(Wire(obj), "");
  EXPECT_EQ(obj.type(), VSERVER_METRICS_ENTITY);
  obj.set_type(SE_METRICS_ENTITY);
  EXPECT_EQ(Wire(obj), "28 03");
  obj.set_type(VSERVER_METRICS_ENTITY);
  // Going back to the default value by setting it is not the same as clearing: the field stays
  // present and is written as 28 01.
  EXPECT_EQ(Wire(obj), "28 01");
  EXPECT_EQ(Opts(::MetricsObj::descriptor(), "timer_interval").GetExtension(f_description),
            "in seconds");
  EXPECT_EQ(Opts(::MetricsObj::descriptor(), "disable_server_analytics").GetExtension(introduced_in),
            "18.1.2");
  // The port is text, so a reader has to convert it before using it as a number.
  EXPECT_EQ(Field(::MetricsObj::descriptor(), "metrics_mgr_port")->type(),
            FieldDescriptor::TYPE_STRING);

  // The count is carried as written, not corrected.
  ::MetricsRuntimeSummary summary;
  // The total says 5 although two objects are attached; a reader must use the list size, not the
  // total, to bound its loop.
  summary.set_total_entities(5);
  summary.add_metrics_objs()->set_uuid("a");
  summary.add_metrics_objs()->set_connected(true);
  ::MetricsRuntimeSummary again;
  ASSERT_TRUE(again.ParseFromString(summary.SerializeAsString()));
  EXPECT_EQ(again.total_entities(), 5u);
  EXPECT_EQ(again.metrics_objs_size(), 2);
  EXPECT_EQ(Wire(again), "08 05 12 03 0A 01 61 12 02 40 01");
  // Neither entry fits: field 2 is a list of records and field 3 is not declared. The two objects
  // from the earlier parse are gone because parsing starts by clearing.
  ASSERT_TRUE(again.ParseFromString(Unhex("10 01 18 01")));  // field 2 as varint, field 3
  EXPECT_EQ(again.metrics_objs_size(), 0);
  EXPECT_EQ(UnknownCount(again), 2);

  ::MetricsRuntimeDetail detail;
  EXPECT_TRUE(detail.IsInitialized());
  EXPECT_EQ(detail.type(), VSERVER_METRICS_ENTITY);
  ASSERT_TRUE(detail.ParseFromString(Unhex("10 09 0A 01 64")));
  EXPECT_FALSE(detail.has_type());
  // The undeclared type 9 is kept and moves behind the known field 1. type is optional here, so
  // the checking parse succeeds.
  EXPECT_EQ(Wire(detail), "0A 01 64 10 09");
  EXPECT_EQ(Opts(::MetricsRuntimeDetail::descriptor(), "se_if_stats").GetExtension(introduced_in),
            "17.1.1");
}

TEST(MetricsRuntimeViews, InitializationMergeAndClear) {
  ::VsStats set;
  auto* dns = set.add_dns_stats();
  dns->set_node_obj_id("d");
  dns->set_req_type_a(1);
  // The DNS record needs both request counters beside its id. dns points into the set, so the next
  // setter completes the record in place.
  EXPECT_FALSE(set.IsInitialized());
  dns->set_req_type_aaaa(1);
  EXPECT_TRUE(set.IsInitialized());
  EXPECT_EQ(Wire(::VsStats()), "");

  ::MetricsRuntimeDetail detail;
  detail.mutable_curr_vs_stats()->add_dns_stats()->set_node_obj_id("d");
  EXPECT_FALSE(detail.IsInitialized());
  // Clearing the incomplete record is enough to make the detail initialized again. An empty
  // base_vs_stats is harmless, because VsStats itself requires nothing.
  detail.clear_curr_vs_stats();
  detail.mutable_base_vs_stats();
  EXPECT_TRUE(detail.IsInitialized());
  // The new element has no node_obj_id, and that single gap in a list reaches the top-level check.
  detail.add_user_metrics();
  EXPECT_FALSE(detail.IsInitialized());

  ::MetricsRuntimeDetail with_base;
  with_base.mutable_base_vs_stats()->add_fel4stats()->set_node_obj_id("a");
  with_base.mutable_base_vs_stats()->add_fel4stats()->set_node_obj_id("b");
  ::MetricsRuntimeDetail target;
  target.MergeFrom(with_base);
  EXPECT_EQ(target.base_vs_stats().fel4stats_size(), 2);
  // Merging the same source again appends its two entries once more: 2, then 4. Merging is not
  // idempotent for lists, even inside a single nested record, so a repeated update needs a Clear()
  // before it.
  target.MergeFrom(with_base);
  EXPECT_EQ(target.base_vs_stats().fel4stats_size(), 4);

  // Clearing keeps the record object; a following parse fills the same one.
  ::MetricsRuntimeDetail held;
  held.mutable_se_stats()->set_node_obj_id("s");
  // The address is taken before Clear() so that the comparison can show the reuse. A pointer kept
  // like this sees the new content after the parse; it says nothing about presence, which
  // has_se_stats() reports.
  const ::SeStats* record = &held.se_stats();
  held.Clear();
  EXPECT_FALSE(held.has_se_stats());
  ASSERT_TRUE(held.ParseFromString(Unhex("1A 03 0A 01 74")));
  EXPECT_EQ(&held.se_stats(), record);
  EXPECT_EQ(held.se_stats().node_obj_id(), "t");
}

// ---- MetricsListenerService --------------------------------------------------------------

class PlainListener : public ::MetricsListenerService {};

// Overrides a single method and inherits the failing bodies of the other four. It stores the
// pointers it receives, so the tests can prove that dispatch passes on the caller's own objects;
// it owns none of them.
class PredictingListener : public ::MetricsListenerService {
 public:
  void MetricsPrediction(RpcController* controller, const ::MetricsQuery* request,
                         ::MetricsQueryResponse* response, Closure* done) override {
    seen_controller = controller;
    seen_request = request;
    seen_response = response;
    response->set_id(request->id());
    // done runs last, after the response is filled, because the caller may use or release request
    // and response as soon as it has run.
    done->Run();
  }
  RpcController* seen_controller = nullptr;
  const ::MetricsQuery* seen_request = nullptr;
  ::MetricsQueryResponse* seen_response = nullptr;
};

TEST(MetricsListenerServiceContract, MethodsTypesAndOptions) {
  const auto* service = ::MetricsListenerService::descriptor();
  EXPECT_EQ(service->full_name(), "MetricsListenerService");
  EXPECT_EQ(service->file()->name(), "metrics_agent_rpc.proto");
  EXPECT_EQ(service->options().GetExtension(service_q_name), "MetricsListenerService");
  // The queue name checked above is the one option that is set, so its presence accounts for the
  // whole count.
  EXPECT_EQ(SetFieldCount(service->options()), 1);  // no time-out, nothing else
  PlainListener server;
  EXPECT_EQ(server.GetDescriptor(), service);
  // Default instances stand for the types: they yield the descriptors and also allow the prototype
  // getters to be compared by address. The row order is the method index order.
  const struct {
    const char* method;
    const Message* request;
    const Message* response;
  } rows[] = {
      {"MetricsUpdate", &::MetricsAgentMessage::default_instance(),
       &::VoidResponse::default_instance()},
      {"MetricsPackedMsgUpdate", &::MetricsPackedData::default_instance(),
       &::VoidResponse::default_instance()},
      {"MetricsBagUpdate", &::MetricsAgentMessageBag::default_instance(),
       &::VoidResponse::default_instance()},
      {"MetricsPrediction", &::MetricsQuery::default_instance(),
       &::MetricsQueryResponse::default_instance()},
      {"MetricsPredictionBatch", &::MetricsQueryCollection::default_instance(),
       &::MetricsQueryCollectionResponse::default_instance()},
  };
  // ASSERT keeps rows[i] within bounds if the service gains a method, and forces the table to grow
  // with it.
  ASSERT_EQ(service->method_count(), static_cast<int>(std::size(rows)));
  for (int i = 0; i < service->method_count(); ++i) {
    SCOPED_TRACE(rows[i].method);
    const MethodDescriptor* m = service->method(i);
    EXPECT_EQ(m->name(), rows[i].method);
    EXPECT_EQ(m->input_type(), rows[i].request->GetDescriptor());
    EXPECT_EQ(m->output_type(), rows[i].response->GetDescriptor());
    EXPECT_EQ(&server.GetRequestPrototype(m), rows[i].request);
    EXPECT_EQ(&server.GetResponsePrototype(m), rows[i].response);
    EXPECT_EQ(SetFieldCount(m->options()), 0);
  }
}

TEST(MetricsListenerServiceContract, DefaultBodiesFailAndCompleteOnce) {
  PlainListener server;
  const auto* service = ::MetricsListenerService::descriptor();
  // The texts are listed in method index order, because the loop pairs them with
  // service->method(i).
  const char* const texts[] = {
      "Method MetricsUpdate() not implemented.",
      "Method MetricsPackedMsgUpdate() not implemented.",
      "Method MetricsBagUpdate() not implemented.",
      "Method MetricsPrediction() not implemented.",
      "Method MetricsPredictionBatch() not implemented.",
  };
  for (int i = 0; i < service->method_count(); ++i) {
    const MethodDescriptor* m = service->method(i);
    SCOPED_TRACE(m->name());
    // New() on the prototype creates an object of the method's own type, so one loop serves all
    // five methods. The unique_ptr frees it after the call.
    std::unique_ptr<Message> req(server.GetRequestPrototype(m).New());
    std::unique_ptr<Message> rsp(server.GetResponsePrototype(m).New());
    FakeController ctrl;
    // The closure gets the controller so that it can note whether the call had already failed when
    // it ran.
    CountingClosure done(&ctrl);
    server.CallMethod(m, &ctrl, req.get(), rsp.get(), &done);
    // A default body marks the failure once, then runs done once, in that order. A caller waiting
    // on done is thus always released and finds the error already set.
    EXPECT_EQ(ctrl.failed_calls(), 1);
    EXPECT_EQ(ctrl.ErrorText(), texts[i]);
    EXPECT_EQ(done.runs, 1);
    EXPECT_TRUE(done.failed_before_run);
  }
  // The response is left as it was.
  ::MetricsQueryResponse rsp;
  rsp.set_id("kept");
  FakeController ctrl;
  CountingClosure done;
  // Called directly, not through CallMethod(), with an id already in the response. A failed call
  // leaves old content there, so the caller has to look at the controller before reading the
  // response.
  server.MetricsPrediction(&ctrl, &::MetricsQuery::default_instance(), &rsp, &done);
  EXPECT_EQ(rsp.id(), "kept");
}

TEST(MetricsListenerServiceContract, DispatchAndStubForwarding) {
  PredictingListener server;
  // Index 3 is MetricsPrediction, as the method table in the contract test fixes it.
  const MethodDescriptor* prediction = ::MetricsListenerService::descriptor()->method(3);
  ::MetricsQuery query;
  query.set_id("q1");
  ::MetricsQueryResponse answer;
  FakeController ctrl;
  CountingClosure done;
  // CallMethod() picks the override by method index and casts the generic messages to their real
  // types; the pointer checks below prove that nothing is copied on the way.
  server.CallMethod(prediction, &ctrl, &query, &answer, &done);
  EXPECT_EQ(server.seen_controller, &ctrl);
  EXPECT_EQ(server.seen_request, &query);
  EXPECT_EQ(server.seen_response, &answer);
  EXPECT_EQ(answer.id(), "q1");
  EXPECT_EQ(done.runs, 1);
  EXPECT_FALSE(ctrl.Failed());

  RecordingChannel channel;
  ::MetricsListenerService_Stub stub(&channel);
  EXPECT_EQ(stub.channel(), &channel);
  const ::MetricsAgentMessage report;
  ::VoidResponse none;
  const ::MetricsQueryCollection batch;
  ::MetricsQueryCollectionResponse answers;
  // Each stub call ends up in the channel with its method descriptor and the caller's own
  // pointers. report and batch can stay empty, since the recording channel does not encode them.
  stub.MetricsUpdate(&ctrl, &report, &none, &done);
  stub.MetricsPredictionBatch(&ctrl, &batch, &answers, &done);
  // The generic entry of the stub takes the same path as the typed methods: it reaches the channel
  // with the same descriptor.
  stub.CallMethod(prediction, &ctrl, &query, &answer, &done);
  ASSERT_EQ(channel.calls.size(), 3u);
  EXPECT_EQ(channel.calls[0].method->index(), 0);
  EXPECT_EQ(channel.calls[0].request, &report);
  EXPECT_EQ(channel.calls[0].response, &none);
  EXPECT_EQ(channel.calls[1].method->full_name(), "MetricsListenerService.MetricsPredictionBatch");
  EXPECT_EQ(channel.calls[1].response, &answers);
  EXPECT_EQ(channel.calls[2].method, prediction);
  EXPECT_EQ(channel.calls[2].controller, &ctrl);
  EXPECT_EQ(channel.calls[2].done, &done);
  // The count is still the 1 from the direct server call above; completion is left to the channel,
  // and this one merely records.
  EXPECT_EQ(done.runs, 1);  // the stub never runs done itself
}

TEST(MetricsListenerServiceContract, StubChannelOwnership) {
  int destroyed = 0;
  // A raw pointer on purpose: ownership passes to a stub at the end of the test, and the counter
  // shows when the channel is destroyed.
  auto* kept = new RecordingChannel(&destroyed);
  { ::MetricsListenerService_Stub stub(kept); }
  { ::MetricsListenerService_Stub stub(kept, Service::STUB_DOESNT_OWN_CHANNEL); }
  // Two stubs have come and gone and the channel still exists: without an ownership argument a
  // stub behaves as with STUB_DOESNT_OWN_CHANNEL, and the caller has to delete the channel.
  EXPECT_EQ(destroyed, 0);
  { ::MetricsListenerService_Stub stub(kept, Service::STUB_OWNS_CHANNEL); }
  // The owning stub deleted the channel in its destructor. It has to be the last user: kept is
  // dangling from here on, and a second owner would delete it twice.
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
