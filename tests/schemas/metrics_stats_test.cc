// Statistics records (metrics_stats): the file frame, which records carry a
// metrics object kind, declaration against wire order, the metric options as
// a whole and where single values matter, declared defaults, required-field
// rules of the RUM records and what happens when one record's bytes are read
// as another's.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "infra/logging.h"
#include "metrics_stats.pb.h"
#include "options.pb.h"
#include "tests/schemas/schema_test_support.h"
#include "tests/support/log_capture.h"

namespace {

using namespace kuv::testing::schema;

// --------------------------------------------------------------------------
// File frame

TEST(MetricsStatsFile, FrameMessagesAndKinds) {
  // The pool only knows files whose generated code is linked into the binary, so a null result
  // here means the schema was not registered. The lookup is an assertion because every later line
  // dereferences the pointer.
  const FileDescriptor* file =
      DescriptorPool::generated_pool()->FindFileByName("metrics_stats.proto");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "options.proto");
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(file->package(), "");

  // One row per top-level message. The loop below matches rows to descriptors by index, so a
  // message added or moved in the schema needs its row at the same position here.
  struct Entry {
    const char* name;
    int fields;
    int kind;  // metrics_obj_type, 0 for a record without message options
  };
  // Declaration order of the file.
  const Entry entries[] = {
      {"ServerL4Stats", 43, VSERVER_L4_SERVER},
      {"WafGroupMetrics", 5, METRICS_WAF_GROUP_OBJ},
      {"WafRuleMetrics", 5, METRICS_WAF_RULE_OBJ},
      {"WafTagMetrics", 4, METRICS_WAF_TAG_OBJ},
      {"VserverL4Stats", 72, VSERVER_L4_CLIENT},
      {"ServerL7Stats", 31, VSERVER_L7_SERVER},
      {"VserverL7Stats", 112, VSERVER_L7_CLIENT},
      {"SeRumInsertionStats", 16, 0},
      {"RumStats", 18, VSERVER_RUM},
      {"NavigationTiming", 15, 0},
      {"ResourceTiming", 11, 0},
      {"VserverRum", 21, VSERVER_RUM},
      {"VserverDNSStats", 28, METRICS_VSERVER_DNS_OBJ},
      {"ServerDNSStats", 3, METRICS_SERVER_DNS_OBJ},
      {"QueueStats", 1, 0},
      {"ProcessStats", 14, METRICS_PROCESS_STATS_OBJ},
  };
  // The loop indexes both the table and the file with the literal 16. Asserting the count first
  // keeps message_type(i) in range and ends the test early when the two drift apart.
  ASSERT_EQ(file->message_type_count(), 16);
  for (int i = 0; i < 16; ++i) {
    const Entry& e = entries[i];
    const Descriptor* d = file->message_type(i);
    SCOPED_TRACE(e.name);
    EXPECT_EQ(d->name(), e.name);
    EXPECT_EQ(d->field_count(), e.fields);
    // ListFields returns only the options that are actually set, extensions included. An empty
    // list therefore proves that the message declares no option at all, not merely that
    // metrics_options is absent.
    std::vector<const FieldDescriptor*> set;
    d->options().GetReflection()->ListFields(d->options(), &set);
    if (e.kind == 0) {
      EXPECT_TRUE(set.empty());
      // A record without a kind must not carry node_obj_id either, so kind and identifier come as
      // a pair. The continue skips the checks below, which would fail on the empty option list.
      EXPECT_EQ(d->FindFieldByName("node_obj_id"), nullptr);
      continue;
    }
    // metrics_options with the kind alone, and node_obj_id as field 1.
    ASSERT_EQ(set.size(), 1u);
    // GetExtension returns a default instance when the extension is not set. If the single option
    // found above were a different one, the kind comparison and the member count would expose it.
    const MetricsOptions& mo = d->options().GetExtension(metrics_options);
    EXPECT_EQ(mo.metrics_obj_type(), e.kind);
    std::vector<const FieldDescriptor*> members;
    mo.GetReflection()->ListFields(mo, &members);
    EXPECT_EQ(members.size(), 1u);
    const FieldDescriptor* id = d->field(0);
    EXPECT_EQ(id->name(), "node_obj_id");
    EXPECT_EQ(id->number(), 1);
    EXPECT_TRUE(id->is_required());
    EXPECT_EQ(id->type(), FieldDescriptor::TYPE_STRING);
  }

  // The one nested message keeps its lower-case name.
  const Descriptor* queue = Type("QueueStats");
  // Asserted because nested_type(0) is read on each of the following lines and is only valid when
  // a nested message exists.
  ASSERT_EQ(queue->nested_type_count(), 1);
  EXPECT_EQ(queue->nested_type(0)->full_name(), "QueueStats.queue_info");
  // Comparing pointers is enough here: within one pool a message type has exactly one descriptor
  // object.
  EXPECT_EQ(queue->field(0)->message_type(), queue->nested_type(0));
  EXPECT_TRUE(queue->field(0)->is_repeated());
  // The C++ generator flattens the nested type QueueStats.queue_info to a class joined with an
  // underscore. This ties that class to the same descriptor that the pool returns.
  EXPECT_EQ(QueueStats_queue_info::descriptor(), queue->nested_type(0));
}

// --------------------------------------------------------------------------
// Declaration order: the records declared out of number order

TEST(MetricsStatsFile, DeclarationOrderOfOutOfOrderRecords) {
  // Numbers appear in the order the schema lists them, which differs from the order on the wire.
  // For example 124 is declared between 106 and 107 here, yet the encoding test below expects 107
  // to be written before 124.
  std::vector<int> l4_server = {1, 100, 101, 102, 103, 104, 105, 106, 124, 107, 108,
                                109, 110, 125, 111, 112, 113, 114, 115, 139, 140, 141,
                                142, 143, 116, 117, 118, 119, 120, 135, 136, 137, 138,
                                121, 122, 123, 144, 145, 146, 147, 148, 149, 150};
  EXPECT_THAT(DeclaredNumbers(Type("ServerL4Stats")), ElementsAreArray(l4_server));

  std::vector<int> l4_client = {1,   101, 102, 103, 104, 105, 106, 124, 107, 108, 109, 110,
                                125, 170, 111, 112, 113, 114, 140, 141, 142, 143, 115, 116,
                                117, 118, 119, 120, 121, 122, 123, 147, 148, 201, 202, 203,
                                204, 205, 206, 211, 212, 213, 214, 215, 216, 217, 218, 225,
                                226, 154, 234, 232, 233, 224, 219, 220, 223, 227, 228, 229,
                                230, 231, 221, 222, 235, 236, 146, 149, 150, 151, 152, 153};
  EXPECT_THAT(DeclaredNumbers(Type("VserverL4Stats")), ElementsAreArray(l4_client));

  // ServerL7Stats: ascending except the two error counters after their class.
  std::vector<int> l7_server = {1, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109,
                                150, 110, 151, 111, 112, 117, 118, 123, 124, 129, 130,
                                131, 132, 133, 134, 135, 136, 137, 148, 149};
  EXPECT_THAT(DeclaredNumbers(Type("ServerL7Stats")), ElementsAreArray(l7_server));

  // VserverL7Stats: ascending except 160, 161 and 132.
  const std::vector<int> l7_client = DeclaredNumbers(Type("VserverL7Stats"));
  // Asserted before the slice: building head from begin() + 30 would run past the end of a shorter
  // vector.
  ASSERT_EQ(l7_client.size(), 112u);
  std::vector<int> head(l7_client.begin(), l7_client.begin() + 30);
  EXPECT_THAT(head, ElementsAreArray({1,   100, 101, 102, 103, 104, 105, 106, 107, 108,
                                     109, 160, 110, 161, 111, 112, 115, 116, 119, 120,
                                     125, 126, 127, 132, 128, 129, 130, 131, 150, 151}));
  // The first 30 entries are pinned literally above. From here neighbours are compared, starting
  // with the pair at indexes 30 and 31. The strict comparison also rules out a repeated number.
  for (size_t i = 31; i < l7_client.size(); ++i) {
    EXPECT_LT(l7_client[i - 1], l7_client[i]) << "index " << i;
  }
  EXPECT_EQ(l7_client.back(), 385);

  EXPECT_THAT(DeclaredNumbers(Type("VserverRum")),
              ElementsAreArray({1, 2, 3, 4, 5, 6, 7, 100, 101, 102, 104, 105, 103, 106, 107,
                                109, 110, 200, 201, 300, 301}));

  // Every other record is declared in number order.
  for (const char* name : {"WafGroupMetrics", "WafRuleMetrics", "WafTagMetrics",
                           "SeRumInsertionStats", "RumStats", "NavigationTiming",
                           "ResourceTiming", "VserverDNSStats", "ServerDNSStats",
                           "ProcessStats"}) {
    const std::vector<int> n = DeclaredNumbers(Type(name));
    // Only the order is checked for these records, so a new field with a higher number at the end
    // of a message passes here and shows up in the field counts of the frame test instead.
    EXPECT_TRUE(std::is_sorted(n.begin(), n.end())) << name;
  }
}

// --------------------------------------------------------------------------
// Field options

TEST(MetricsStatsOptions, CountsOverTheWholeFile) {
  const FileDescriptor* file =
      DescriptorPool::generated_pool()->FindFileByName("metrics_stats.proto");
  ASSERT_NE(file, nullptr);
  // Keys combine the option name with the enum value name, such as "agg_op AGG_MAX". Reading an
  // absent key through operator[] yields 0, which is what lets the expectations of zero below work
  // without a prior entry.
  std::map<std::string, int> count;
  std::vector<std::string> declared_defaults;
  // Held in a std::function because the lambda calls itself by name. Nested messages are visited
  // before the fields of their parent, so the fields of QueueStats.queue_info are part of the
  // totals.
  std::function<void(const Descriptor*)> walk = [&](const Descriptor* d) {
    for (int i = 0; i < d->nested_type_count(); ++i) walk(d->nested_type(i));
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      const FieldOptions& o = f->options();
      // HasExtension is asked first because GetExtension would also hand back a default for a
      // field that sets nothing, and that would inflate the count of the default enum value.
      if (o.HasExtension(metric_type)) count["metric_type " + MetricType_Name(o.GetExtension(metric_type))]++;
      if (o.HasExtension(agg_op)) count["agg_op " + PbAggOp_Name(o.GetExtension(agg_op))]++;
      if (o.HasExtension(se_metric_type)) count["se_metric_type"]++;
      if (o.HasExtension(metric_max_check_skip)) {
        // The flag must be true wherever it is present. An explicit false would otherwise be
        // counted like a real skip.
        EXPECT_TRUE(o.GetExtension(metric_max_check_skip)) << f->full_name();
        count["metric_max_check_skip"]++;
      }
      if (o.HasExtension(diff_skip)) {
        EXPECT_TRUE(o.GetExtension(diff_skip)) << f->full_name();
        count["diff_skip"]++;
      }
      if (o.HasExtension(introduced_in)) count["introduced_in"]++;
      if (o.HasExtension(f_description)) count["f_description"]++;
      // Two separate markers are checked: the schema's own deprecated extension and the built-in
      // protobuf field option of the same name.
      EXPECT_FALSE(o.HasExtension(deprecated)) << f->full_name();
      EXPECT_FALSE(o.deprecated()) << f->full_name();
      // has_default_value is true only for a default written in the schema. The implicit zero of
      // an ordinary counter does not count, which is why so few names are collected.
      if (f->has_default_value()) declared_defaults.push_back(f->full_name());
    }
  };
  for (int i = 0; i < file->message_type_count(); ++i) walk(file->message_type(i));

  // These totals cover the whole file, so adding a single annotated field changes several of them.
  // The per-value test that follows relies on them: its lists are exhaustive only because the
  // totals here match their lengths.
  EXPECT_EQ(count["metric_type GAUGE"], 145);
  EXPECT_EQ(count["metric_type ABSOLUTE"], 137);
  EXPECT_EQ(count["metric_type COUNTER"], 0);
  EXPECT_EQ(count["metric_type DERIVED"], 0);
  EXPECT_EQ(count["agg_op AGG_SUM"], 58);
  EXPECT_EQ(count["agg_op AGG_SUM_ANY"], 13);
  // The four fields are named one by one in the next test. Together the two checks establish that
  // no other field uses AGG_MAX.
  EXPECT_EQ(count["agg_op AGG_MAX"], 4);
  EXPECT_EQ(count["agg_op AGG_MIN"] + count["agg_op AGG_ANY"], 0);
  EXPECT_EQ(count["se_metric_type"], 3);
  // Eight is two L4 records times the four absolute packet and byte fields that the next test
  // checks by name.
  EXPECT_EQ(count["metric_max_check_skip"], 8);
  EXPECT_EQ(count["diff_skip"], 2);
  EXPECT_EQ(count["introduced_in"], 49);
  EXPECT_EQ(count["f_description"], 107);
  // ElementsAre also fixes the order, which follows the walk: messages in file order, then fields
  // in declaration order.
  EXPECT_THAT(declared_defaults,
              ElementsAre("ServerL4Stats.health_check_failures", "ServerL4Stats.health_status",
                          "RumStats.rum_client_data_transfer_time",
                          "NavigationTiming.client_data_transfer_time"));
  for (const std::string& name : declared_defaults) {
    const FieldDescriptor* f = DescriptorPool::generated_pool()->FindFieldByName(name);
    ASSERT_NE(f, nullptr);
    // A declared default of 0 reads the same as an implicit one, so it changes has_default_value
    // but not what a getter returns for an unset field. default_value_uint64 may only be called on
    // a uint64 field, so the type is fixed here too.
    EXPECT_EQ(f->default_value_uint64(), 0u) << name;
  }
}

// Checks options by field name where the totals alone would miss a swap, for example two counters
// that exchange their aggregation while the sums stay equal. Expected texts are compared in full,
// so an edit to the wording of a help or release text in the schema must be repeated here.
TEST(MetricsStatsOptions, SingledOutValues) {
  // The capacity counters: the only se_metric_type of the system, each with
  // another aggregation.
  struct Capacity {
    const char* field;
    PbAggOp op;
  };
  // The elements name their type explicitly because a range-for over bare nested braces could not
  // deduce what the list contains.
  for (const Capacity& c : {Capacity{"capacity", AGG_MAX}, Capacity{"available_capacity", AGG_SUM_ANY},
                            Capacity{"est_capacity", AGG_SUM}}) {
    SCOPED_TRACE(c.field);
    const FieldOptions& o = Opts("ServerL4Stats", c.field);
    EXPECT_EQ(o.GetExtension(se_metric_type), SE_MTYPE_GAUGE);
    EXPECT_EQ(o.GetExtension(agg_op), c.op);
    EXPECT_EQ(o.GetExtension(metric_type), GAUGE);
  }
  EXPECT_EQ(Opts("ServerL4Stats", "available_capacity").GetExtension(f_description),
            "This reflects available capacity of the servers as measured from SE as C_i - L_i.");

  // AGG_MAX exactly on these four.
  EXPECT_EQ(Opts("ServerL4Stats", "capacity").GetExtension(agg_op), AGG_MAX);
  EXPECT_EQ(Opts("VserverL4Stats", "num_active_se").GetExtension(agg_op), AGG_MAX);
  EXPECT_EQ(Opts("ServerL7Stats", "concurrent_sessions").GetExtension(agg_op), AGG_MAX);
  EXPECT_EQ(Opts("VserverL7Stats", "concurrent_sessions").GetExtension(agg_op), AGG_MAX);

  for (const char* type : {"ServerL4Stats", "VserverL4Stats"}) {
    for (const char* f : {"rx_pkts_absolute", "rx_bytes_absolute", "tx_pkts_absolute",
                          "tx_bytes_absolute"}) {
      EXPECT_TRUE(Opts(type, f).GetExtension(metric_max_check_skip)) << type << "." << f;
    }
  }
  EXPECT_TRUE(Opts("ServerL4Stats", "server_uptime").HasExtension(diff_skip));
  EXPECT_TRUE(Opts("ServerL4Stats", "server_count").HasExtension(diff_skip));

  // Fields that differ between the two L4 records.
  EXPECT_EQ(Field("ServerL4Stats", "conn_duration")->number(), 100);
  EXPECT_EQ(Field("VserverL4Stats", "conn_duration")->number(), 118);
  // The same name also has different metric types: a gauge on the server record, an absolute value
  // on the virtual service record. Code that picks a treatment by field name alone would get one
  // of them wrong.
  EXPECT_EQ(Opts("ServerL4Stats", "lossy_req").GetExtension(metric_type), GAUGE);
  EXPECT_EQ(Opts("VserverL4Stats", "lossy_req").GetExtension(metric_type), ABSOLUTE);
  EXPECT_EQ(Field("ServerL4Stats", "syns_sent")->number(), 105);
  EXPECT_EQ(Field("VserverL4Stats", "syns")->number(), 105);

  // No option at all on timeouts and on the negotiated SSL parameters.
  std::vector<const FieldDescriptor*> set;
  Opts("ServerL7Stats", "timeouts").GetReflection()->ListFields(Opts("ServerL7Stats", "timeouts"),
                                                                 &set);
  EXPECT_TRUE(set.empty());
  // Both ends are included, so twelve consecutive numbers must all exist. The lookup goes by
  // number and the name is only used in the failure message.
  for (int n = 312; n <= 323; ++n) {
    const FieldDescriptor* f = Type("VserverL7Stats")->FindFieldByNumber(n);
    ASSERT_NE(f, nullptr) << n;
    set.clear();
    f->options().GetReflection()->ListFields(f->options(), &set);
    EXPECT_TRUE(set.empty()) << f->name();
  }

  // Release texts, with and without a blank after the comma.
  struct Release {
    const char* type;
    const char* field;
    const char* text;
  };
  // The text is compared as an opaque string. Anything that splits it at the comma has to cope
  // with a leading blank in the second part, as in "17.2.12, 18.1.2".
  const Release releases[] = {
      {"VserverL4Stats", "dos_req_custom_rl_drop", "17.2.13,18.1.3"},
      {"QueueStats", "queues", "18.1.4,18.2.1"},
      {"QueueStats.queue_info", "size", "18.1.4,18.2.1"},
      {"WafGroupMetrics", "node_obj_id", "17.2.2"},
      {"WafTagMetrics", "flagged", "17.2.3"},
      {"VserverL7Stats", "waf_flagged_request_body_phase", "17.2.3"},
      {"VserverL7Stats", "waf_flagged_request_header_phase", "17.2.1"},
      {"VserverL7Stats", "waf_rejected", "17.2.2"},
      {"VserverL7Stats", "waf_disabled", "17.2.12, 18.1.2"},
      {"VserverL7Stats", "post_bytes", "17.2.12, 18.1.2"},
      {"VserverL7Stats", "reqs_with_params", "17.2.12, 18.1.3"},
  };
  for (const Release& r : releases) {
    EXPECT_EQ(Opts(r.type, r.field).GetExtension(introduced_in), r.text) << r.type << "." << r.field;
  }

  // Help texts kept literally: misspellings and doubled blanks.
  struct Help {
    const char* type;
    const char* field;
    const char* text;
  };
  const Help helps[] = {
      {"VserverL4Stats", "dos_conn", "Connecitons considered as DoS"},
      {"VserverL4Stats", "dos_req_ip_uri_rl_drop", "Requeats dropped due to IP&URI rate limit"},
      {"VserverL4Stats", "pkts_policy_drops",
       "Number of pkts dropped by virtual service due to policy like l4 security  connection "
       "limits, rate limits"},
      {"VserverL4Stats", "lossy_req", "Total request used for l7 dos normalization"},
      {"WafGroupMetrics", "evaluated",
       "Number of transactions considered for rule matching  in this rule-group. Unless the "
       "rule-group is skipped using exclusion rules in the WAF Policy, all the transactions will "
       "be subjected to rules in a rule-group."},
      {"WafTagMetrics", "flagged",
       "Number of transactions flagged as attack by any rule  with this tag. This is applicable "
       "only for detection mode."},
      {"VserverL7Stats", "waf_latency_request_header_phase",
       "Sum of latency (in microseconds) seen by transactions (irrespective of hit on not) in WAF "
       "Request Header Phase"},
      {"VserverDNSStats", "local_responses",
       "Number of responses made by the Kuv Load balancer from it's DNS table"},
      {"QueueStats.queue_info", "name", "Queue name"},
  };
  for (const Help& h : helps) {
    EXPECT_EQ(Opts(h.type, h.field).GetExtension(f_description), h.text) << h.type << "." << h.field;
  }
}

// --------------------------------------------------------------------------
// Worked encodings

TEST(MetricsStatsWire, WorkedEncodings) {
  // Each case builds its message only when the loop calls build. Expected bytes are written as
  // upper-case hex pairs separated by single blanks, the form Wire returns.
  struct Case {
    const char* what;
    std::function<std::string()> build;
    const char* hex;
  };
  // A key is the field number times 8 plus the wire type, stored as a varint. Field 101 as a
  // varint gives 808, written A8 06; as a length-delimited field it gives 810, written AA 06.
  // Numbers from 16 to 2047 take two key bytes, so only node_obj_id, with number 1, gets by with
  // one.
  const Case cases[] = {
      {"ProcessStats",
       [] {
         ProcessStats m;
         m.set_node_obj_id("p1");
         m.set_rss(1);
         return Wire(m);
       },
       "0A 02 70 31 A8 06 01"},
      {"QueueStats with one queue",
       [] {
         // The outer length 07 covers the whole nested message: four bytes for the name (AA 06 01
         // 71) and three for the size (B0 06 05). Outer and inner field 101 share the key AA 06
         // and are told apart by nesting alone.
         QueueStats m;
         auto* q = m.add_queues();
         q->set_name("q");
         q->set_size(5);
         return Wire(m);
       },
       "AA 06 07 AA 06 01 71 B0 06 05"},
      {"ServerL4Stats writes 107 before 124",
       [] {
         ServerL4Stats m;
         m.set_node_obj_id("s");
         m.set_complete_conns(3);
         m.set_finished_conns(2);
         return Wire(m);
       },
       "0A 01 73 D8 06 02 E0 07 03"},
      {"VserverL4Stats writes 154 before 170",
       [] {
         VserverL4Stats m;
         m.set_node_obj_id("v");
         m.set_policy_drops(1);
         m.set_dos_non_syn_flood(1);
         return Wire(m);
       },
       "0A 01 76 D0 09 01 D0 0A 01"},
      {"highest counter keys",
       [] {
         // No identifier is set, so the expected bytes hold only the counter. E0 0E decodes to
         // 1888, which is field 236, and B0 09 to 1200, which is field 150: the largest numbers in
         // the two declaration lists above.
         VserverL4Stats v;
         v.set_dos_req_custom_rl_drop(0);
         ServerL4Stats s;
         s.set_est_capacity(0);
         return Wire(v) + " | " + Wire(s);
       },
       "E0 0E 00 | B0 09 00"},
      {"ServerL7Stats writes 150 after 110",
       [] {
         ServerL7Stats m;
         m.set_node_obj_id("s7");
         m.set_resp_4xx(2);
         m.set_resp_4xx_errors(1);
         m.set_resp_5xx(1);
         return Wire(m);
       },
       "0A 02 73 37 E8 06 02 F0 06 01 B0 09 01"},
      {"VserverL7Stats",
       [] {
         VserverL7Stats m;
         m.set_node_obj_id("c7");
         m.set_waf_flagged(1);
         // 300 does not fit in seven bits. Its low seven bits are 44, sent as AC with the
         // continuation bit, followed by 02 for 2 times 128.
         m.set_reqs_with_params(300);
         return Wire(m);
       },
       "0A 02 63 37 D0 17 01 88 18 AC 02"},
      {"WafRuleMetrics",
       [] {
         WafRuleMetrics m;
         m.set_node_obj_id("r1");
         m.set_evaluated(10);
         m.set_matched(1);
         return Wire(m);
       },
       "0A 02 72 31 A0 06 0A A8 06 01"},
      {"WafGroupMetrics, same numbers as the rule record",
       [] {
         WafGroupMetrics m;
         m.set_node_obj_id("r1");
         m.set_evaluated(10);
         m.set_matched(1);
         return Wire(m);
       },
       "0A 02 72 31 A0 06 0A A8 06 01"},
      {"WafTagMetrics",
       [] {
         WafTagMetrics m;
         m.set_node_obj_id("t1");
         m.set_matched(3);
         m.set_flagged(1);
         return Wire(m);
       },
       "0A 02 74 31 A0 06 03 B0 06 01"},
      {"ServerDNSStats, a counter set to 0 is written",
       [] {
         ServerDNSStats m;
         m.set_node_obj_id("s1");
         m.set_req_type_a(5);
         // Presence is tracked separately from the value, so setting 0 still emits the field. A
         // reader can thus distinguish a counter that was zero from one that was not reported.
         m.set_req_type_aaaa(0);
         return Wire(m);
       },
       "0A 02 73 31 A8 06 05 B0 06 00"},
      {"NavigationTiming",
       [] {
         NavigationTiming m;
         m.set_id(7);
         return Wire(m);
       },
       "A0 06 07"},
      {"VserverRum writes url before method and resp_code",
       [] {
         VserverRum m;
         // The setters run in the order method, resp_code, url, while the bytes follow the field
         // numbers: 103 for url, 104 for method, 105 for resp_code. Neither call order nor
         // declaration order influences the output.
         m.set_method("G");
         m.set_resp_code(1);
         m.set_url("u");
         return Wire(m);
       },
       "BA 06 01 75 C2 06 01 47 C8 06 01"},
      {"declared default 0 set explicitly is written",
       [] {
         ServerL4Stats m;
         m.set_health_status(0);
         return Wire(m);
       },
       "D0 08 00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.build(), c.hex) << c.what;
  }

  // 2^64 - 1 takes a ten-byte varint and reads back unchanged.
  ServerL7Stats big;
  big.set_node_obj_id("x");
  // Ten bytes are needed because each carries seven bits: nine FF bytes hold 63 of them and the
  // final 01 holds the last.
  big.set_timeouts(UINT64_MAX);
  EXPECT_EQ(Wire(big), "0A 01 78 A0 08 FF FF FF FF FF FF FF FF FF 01");
  ServerL7Stats back;
  ASSERT_TRUE(back.ParseFromString(big.SerializeAsString()));
  EXPECT_EQ(back.timeouts(), UINT64_MAX);

  // Fields that arrive out of order are written back in number order.
  ServerL7Stats reordered;
  // The input carries fields 110, 150 and 109 in that order. Parsing stores them by field, so the
  // original order is lost and serializing yields 109, 110, 150.
  ASSERT_TRUE(reordered.ParseFromString(Unhex("0A 02 73 37 F0 06 01 B0 09 01 E8 06 02")));
  EXPECT_EQ(Wire(reordered), "0A 02 73 37 E8 06 02 F0 06 01 B0 09 01");
}

// --------------------------------------------------------------------------
// One record's bytes read as another's

TEST(MetricsStatsWire, RecordsReadAsEachOther) {
  // A WAF group record read as a tag record: the numbers shift meaning.
  WafGroupMetrics group;
  // Each counter gets a distinct value so that a shift by one place is visible in the result.
  // Equal values would hide which field a number ended up in.
  group.set_node_obj_id("g");
  group.set_evaluated(10);
  group.set_matched(11);
  group.set_rejected(12);
  group.set_flagged(13);
  WafTagMetrics tag;
  // Strict parsing succeeds because both records use number 1 for the identifier and compatible
  // types for 100 to 102. Nothing in the bytes tells the record type, so the mix-up raises no
  // error: evaluated 10 simply becomes matched 10.
  ASSERT_TRUE(tag.ParseFromString(group.SerializeAsString()));
  EXPECT_EQ(tag.matched(), 10u);
  EXPECT_EQ(tag.rejected(), 11u);
  EXPECT_EQ(tag.flagged(), 12u);
  // The tag record has no field 103, so the group's flagged value 13 is kept as an unknown field
  // rather than dropped.
  ASSERT_EQ(tag.GetReflection()->GetUnknownFields(tag).field_count(), 1);
  EXPECT_EQ(tag.GetReflection()->GetUnknownFields(tag).field(0).number(), 103);
  EXPECT_EQ(tag.GetReflection()->GetUnknownFields(tag).field(0).varint(), 13u);

  // A client-side L7 record read as a server-side one.
  VserverL7Stats client;
  client.set_node_obj_id("c");
  client.set_get_reqs(1);
  client.set_get_client_txn_latency_bucket1(2);
  client.set_post_client_txn_latency(3);
  client.set_error_responses(4);
  client.set_cache_hits(5);
  client.set_cache_bytes(6);
  client.set_ssl_handshakes_new(7);
  ServerL7Stats server;
  ASSERT_TRUE(server.ParseFromString(client.SerializeAsString()));
  EXPECT_EQ(server.node_obj_id(), "c");
  EXPECT_EQ(server.get_reqs(), 1u);
  EXPECT_EQ(server.get_resp_latency_bucket1(), 2u);
  EXPECT_EQ(server.get_resp_latency(), 3u);
  // The meanings diverge without warning: error_responses arrives as timeouts because both use
  // 132, and the cache hits and bytes turn up as 4xx and 5xx error counts through 150 and 151.
  EXPECT_EQ(server.timeouts(), 4u);
  EXPECT_EQ(server.resp_4xx_errors(), 5u);
  EXPECT_EQ(server.resp_5xx_errors(), 6u);
  ASSERT_EQ(server.GetReflection()->GetUnknownFields(server).field_count(), 1);
  EXPECT_EQ(server.GetReflection()->GetUnknownFields(server).field(0).number(), 300);

  // The DNS record of a virtual service read as a server's: the rest stays
  // unknown and is written after the three known fields.
  VserverDNSStats vs;
  vs.set_node_obj_id("d");
  vs.set_req_type_a(1);
  vs.set_req_type_aaaa(2);
  vs.set_udp_queries(3);
  ServerDNSStats dns;
  ASSERT_TRUE(dns.ParseFromString(vs.SerializeAsString()));
  EXPECT_EQ(dns.req_type_aaaa(), 2u);
  // The last key, E8 08, is field 141 for udp_queries, a number the server record does not know.
  // Passing a message through the narrower type therefore keeps the extra counters in the bytes.
  EXPECT_EQ(Wire(dns), "0A 01 64 A8 06 01 B0 06 02 E8 08 03");
}

// --------------------------------------------------------------------------
// Required fields and merging

TEST(MetricsStatsRules, RequiredFields) {
  ProcessStats p;
  p.set_rss(1);
  EXPECT_FALSE(p.IsInitialized());
  // An empty string satisfies a required field, since the check looks at presence and not at
  // content. Code that needs a usable identifier has to test for emptiness itself.
  p.set_node_obj_id("");
  EXPECT_TRUE(p.IsInitialized());

  QueueStats q;
  // A message without required fields is complete when empty. As soon as a queue is added, its own
  // missing size makes the parent incomplete, because the check descends into submessages.
  EXPECT_TRUE(q.IsInitialized());
  EXPECT_EQ(Wire(q), "");
  q.add_queues()->set_name("q");
  EXPECT_FALSE(q.IsInitialized());
  q.mutable_queues(0)->set_size(0);
  EXPECT_TRUE(q.IsInitialized());

  // DNS: the two first counters are required as well.
  VserverDNSStats dns;
  dns.set_node_obj_id("d");
  dns.set_req_type_a(1);
  EXPECT_FALSE(dns.IsInitialized());
  VserverDNSStats parsed;
  // ParseFromString reports failure when a required field is missing, even though the bytes are
  // well formed. The partial variant on the next line accepts the same input, so a caller using it
  // must check completeness itself.
  EXPECT_FALSE(parsed.ParseFromString(dns.SerializePartialAsString()));
  EXPECT_TRUE(parsed.ParsePartialFromString(dns.SerializePartialAsString()));
  dns.set_req_type_aaaa(0);
  EXPECT_TRUE(dns.IsInitialized());

  // SeRumInsertionStats: all 16 counters are required.
  SeRumInsertionStats rum;
  const Descriptor* d = rum.GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    // Checked before each write, so on every pass at least field i is still missing. On the last
    // pass only one counter is left, which shows that fifteen out of sixteen are not enough.
    // SetUInt64 also requires each of them to be a uint64.
    EXPECT_FALSE(rum.IsInitialized()) << i;
    EXPECT_TRUE(d->field(i)->is_required()) << d->field(i)->name();
    rum.GetReflection()->SetUInt64(&rum, d->field(i), 0);
  }
  EXPECT_TRUE(rum.IsInitialized());
  // Sixteen fields at three bytes each: two for the key and one for the value 0.
  EXPECT_EQ(rum.ByteSizeLong(), 48u);

  ResourceTiming rt;
  rt.set_starttime(1);
  rt.set_entrytype("resource");
  EXPECT_FALSE(rt.IsInitialized());
  rt.set_initiatortype("img");
  EXPECT_TRUE(rt.IsInitialized());  // url is optional
  // The generated accessors are lower-cased to set_starttime, but the schema name keeps its
  // capital letter, which matters for lookups by name and for text formats.
  EXPECT_EQ(Field("ResourceTiming", "startTime")->number(), 101);

  // VserverRum: nav_timing is required and must itself be initialized, and
  // so must every resource timing and a present address.
  VserverRum v;
  v.set_node_obj_id("v");
  v.set_ph1_message(false);
  EXPECT_FALSE(v.IsInitialized());
  // Reading through the const getter returns the default instance and leaves the field absent.
  // Only mutable_nav_timing creates the submessage, and it does so even when nothing is written
  // into it.
  EXPECT_EQ(v.nav_timing().id(), 0u);
  EXPECT_FALSE(v.has_nav_timing());
  v.mutable_nav_timing();
  EXPECT_TRUE(v.has_nav_timing());
  EXPECT_FALSE(v.IsInitialized());
  v.mutable_nav_timing()->set_id(1);
  EXPECT_TRUE(v.IsInitialized());
  *v.add_resource_timing() = rt;
  // The entry at index 0 is a complete copy of rt, so this second, partly filled entry alone makes
  // the whole record incomplete until its initiatortype is set.
  v.add_resource_timing()->set_starttime(2);
  v.mutable_resource_timing(1)->set_entrytype("e");
  EXPECT_FALSE(v.IsInitialized());
  v.mutable_resource_timing(1)->set_initiatortype("i");
  EXPECT_TRUE(v.IsInitialized());
  // The address is optional, so the record was complete without it. Touching it brings its own
  // requirement into force, and the record stays incomplete until the type is set as well.
  v.mutable_ip_addr()->set_addr("10.0.0.1");
  EXPECT_FALSE(v.IsInitialized());
  v.mutable_ip_addr()->set_type(V4);
  EXPECT_TRUE(v.IsInitialized());
}

// Shows that merging is replacement for single values, field-by-field merging for submessages and
// concatenation for repeated fields. Anyone wanting totals over several records has to add the
// counters explicitly.
TEST(MetricsStatsRules, MergeAndRepeatedOccurrences) {
  // Counters are overwritten, never added up.
  ServerL4Stats a;
  a.set_open_conns(5);
  a.set_rtt(7);
  ServerL4Stats b;
  b.set_open_conns(1);
  // Only fields present in b are copied. open_conns goes from 5 to 1, while rtt keeps its 7
  // because b never set it.
  a.MergeFrom(b);
  EXPECT_EQ(a.open_conns(), 1u);
  EXPECT_EQ(a.rtt(), 7u);

  // Queues append.
  QueueStats qa, qb;
  qa.add_queues()->set_name("a");
  qb.add_queues()->set_name("b");
  qb.add_queues()->set_name("c");
  qa.MergeFrom(qb);
  ASSERT_EQ(qa.queues_size(), 3);
  EXPECT_EQ(qa.queues(2).name(), "c");

  // nav_timing twice merges; resource_timing twice appends.
  NavigationTiming first, second;
  first.set_id(1);
  first.set_blocking_time(10);
  second.set_id(2);
  second.set_dns_lookup_time(20);
  std::string wire;
  VserverRum r1;
  *r1.mutable_nav_timing() = first;
  r1.add_resource_timing()->set_url("x");
  VserverRum r2;
  *r2.mutable_nav_timing() = second;
  r2.add_resource_timing()->set_url("y");
  // Parsing two concatenated encodings has the effect of merging the second message into the
  // first. The partial calls are needed because neither record sets all its required fields.
  wire = r1.SerializePartialAsString() + r2.SerializePartialAsString();
  VserverRum merged;
  ASSERT_TRUE(merged.ParsePartialFromString(wire));
  // Both occurrences set id, so the later 2 wins. blocking_time and dns_lookup_time each occur
  // once and both survive in the merged submessage.
  EXPECT_EQ(merged.nav_timing().id(), 2u);
  EXPECT_EQ(merged.nav_timing().blocking_time(), 10u);
  EXPECT_EQ(merged.nav_timing().dns_lookup_time(), 20u);
  ASSERT_EQ(merged.resource_timing_size(), 2);
  EXPECT_EQ(merged.resource_timing(1).url(), "y");

  // A uint32 that arrives wider than 32 bits keeps its low 32 bits.
  VserverRum wide;
  // The key C8 06 is field 105. Of the value bytes, 81 contributes 1 and the closing 10
  // contributes 16 shifted left by 28 bits, which is 2^32. That part falls away on storing, and
  // the parse still reports success.
  ASSERT_TRUE(wide.ParsePartialFromString(Unhex("C8 06 81 80 80 80 10")));  // 2^32 + 1
  EXPECT_EQ(wide.resp_code(), 1u);

  // Clear drops everything, unknown fields included.
  VserverRum cleared;
  // E0 06 01 is field 108 with the value 1. Appending it to the earlier bytes gives a record with
  // known and unknown content at once, so the checks after Clear cover both kinds.
  ASSERT_TRUE(cleared.ParsePartialFromString(wire + Unhex("E0 06 01")));  // 108 is not declared
  EXPECT_EQ(cleared.GetReflection()->GetUnknownFields(cleared).field_count(), 1);
  cleared.Clear();
  EXPECT_EQ(cleared.ByteSizeLong(), 0u);
  EXPECT_EQ(cleared.resource_timing_size(), 0);
}

// Invalid UTF-8 in a string field does not fail the parse and the byte is kept as received, so the
// log entry is the visible sign. The test expects that entry to give the full path of the nested
// field, which is what makes the sender's mistake traceable.
TEST(MetricsStatsRules, InvalidTextIsLoggedUnderTheNestedName) {
  kuv::infra::RouteProtobufLog();
  // Has to exist before the parse below, since that call is what triggers the message being looked
  // for.
  kuv::testing::LogCapture capture;
  QueueStats q;
  // queues { name: "\xFF" size: 1 }
  ASSERT_TRUE(q.ParseFromString(Unhex("AA 06 07 AA 06 01 FF B0 06 01")));
  EXPECT_EQ(q.queues(0).name(), "\xFF");
  EXPECT_TRUE(capture.Contains(google::GLOG_ERROR, "QueueStats.queue_info.name"));
}

}  // namespace
