// Metric objects (metrics), anomaly records (anomalyzer) and the metrics
// manager runtime (metrics_mgr_runtime): the file frames, the catalogue of
// metric objects with their table definitions, the metric field options as a
// whole and where single values matter, declaration against wire order,
// declared defaults, required-field rules and undeclared enum numbers.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "anomalyzer.pb.h"
#include "metrics.pb.h"
#include "metrics_mgr_runtime.pb.h"
#include "options.pb.h"
#include "schema_test_support.h"

namespace {

using namespace kuv::testing::schema;

// --------------------------------------------------------------------------
// metrics.proto: file frame and catalogue

TEST(MetricsFile, FrameAndCatalogue) {
  // File(...) is asserted non-null before use because each check below dereferences the
  // descriptor. The dependency count is asserted for the same reason: dependency(0) may only be
  // read when there is exactly one import.
  const FileDescriptor* file = File("metrics.proto");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "options.proto");
  EXPECT_TRUE(file->options().java_generic_services());
  EXPECT_FALSE(file->options().cc_generic_services());
  ASSERT_EQ(file->enum_type_count(), 1);
  EXPECT_EQ(file->enum_type(0)->name(), "MetricsCISrcType");

  // One row holds what is expected of one message: its name, the object kind and table from its
  // metrics_options, and its field count. The count includes node_obj_id where the message
  // declares it, so a new statistic in the schema has to raise the number in its row.
  struct Entry {
    const char* message;
    MetricsObjType obj_type;
    MetricsTableId table;
    int fields;
  };
  // In declaration order.
  const Entry catalogue[] = {
      {"ServerL4MetricsObj", VSERVER_L4_SERVER, METRICS_TABLE_VSERVER_L4_SERVER, 58},
      {"VserverL4MetricsObj", VSERVER_L4_CLIENT, METRICS_TABLE_VSERVER_L4_CLIENT, 93},
      {"ServerL7MetricsObj", VSERVER_L7_SERVER, METRICS_TABLE_VSERVER_L7_SERVER, 49},
      {"VserverL7MetricsObj", VSERVER_L7_CLIENT, METRICS_TABLE_VSERVER_L7_CLIENT, 180},
      {"VmStatsObj", VM_METRICS_OBJ, METRICS_TABLE_VM_STATS, 36},
      {"MetricsSeIfStatsObj", METRICS_SE_IF_STATS_OBJ, METRICS_TABLE_SE_IF_STATS, 15},
      {"MetricsWafGroupMetricsObj", METRICS_WAF_GROUP_OBJ, METRICS_TABLE_WAF_GROUP, 13},
      {"MetricsWafTagMetricsObj", METRICS_WAF_TAG_OBJ, METRICS_TABLE_WAF_TAG, 10},
      {"MetricsWafRuleMetricsObj", METRICS_WAF_RULE_OBJ, METRICS_TABLE_WAF_RULE, 13},
      {"MetricsUserMetricsObj", METRICS_USER_METRICS_OBJ, METRICS_TABLE_USER_METRICS, 6},
      {"ProcessStatsObj", METRICS_PROCESS_STATS_OBJ, METRICS_TABLE_PROCESS_STATS, 14},
      {"SeStatsObj", SE_METRICS_OBJ, METRICS_TABLE_SE_STATS, 50},
      {"ControllerStatsObj", CONTROLLER_METRICS_OBJ, METRICS_TABLE_CONTROLLER_STATS, 22},
      {"MetricsTenantStatsObj", METRICS_TENANT_STATS_OBJ, METRICS_TABLE_TENANT_STATS, 17},
      {"MetricCollections", METRICS_COLLECTION, METRICS_TABLE_NONE, 19},
      {"MetricsAnomalyObj", METRICS_ANOMALY_OBJ, METRICS_TABLE_ANOMALY, 0},
      {"MetricsHealthScoreObj", METRICS_HEALTHSCORE_OBJ, METRICS_TABLE_HEALTH_SCORE, 5},
      {"MetricsRumSamplesDimensionObj", METRICS_RESOURCE_TIMING_DIMENSION_OBJ,
       METRICS_TABLE_RESOURCE_TIMING_DIM, 0},
      {"MetricsRumSamplesBlobObj", METRICS_RESOURCE_TIMING_BLOB_OBJ,
       METRICS_TABLE_RESOURCE_TIMING_BLOB, 0},
      {"MetricsRumAnalyticsObj", VSERVER_RUM, METRICS_TABLE_RUM_ANALYTICS, 15},
      {"MetricsRumPreaggBrowserObj", METRICS_RUM_PREAGG_BROWSER_OBJ,
       METRICS_TABLE_RUM_PREAGG_BROWSER, 16},
      {"MetricsRumPreaggUrlObj", METRICS_RUM_PREAGG_URL_OBJ, METRICS_TABLE_RUM_PREAGG_URL, 16},
      {"MetricsRumPreaggOsObj", METRICS_RUM_PREAGG_OS_OBJ, METRICS_TABLE_RUM_PREAGG_OS, 16},
      {"MetricsRumPreaggLangObj", METRICS_RUM_PREAGG_LANG_OBJ, METRICS_TABLE_RUM_PREAGG_LANG, 16},
      {"MetricsRumPreaggDevtypeObj", METRICS_RUM_PREAGG_DEVTYPE_OBJ,
       METRICS_TABLE_RUM_PREAGG_DEVTYPE, 16},
      {"MetricsRumPreaggCountryObj", METRICS_RUM_PREAGG_COUNTRY_OBJ,
       METRICS_TABLE_RUM_PREAGG_COUNTRY, 16},
      {"MetricsRumPreaggIPGroupObj", METRICS_RUM_PREAGG_IPGROUP_OBJ,
       METRICS_TABLE_RUM_PREAGG_IPGROUP, 16},
      {"MetricsDosAnalyticsObj", METRICS_DOS_OBJ, METRICS_TABLE_DOS_ANALYTICS, 3},
      {"MetricsAppInsightsObj", METRICS_APP_INSIGHTS_OBJ, METRICS_TABLE_APP_INSIGHTS, 12},
      {"MetricsServiceInsightsObj", METRICS_SERVICE_INSIGHTS_OBJ, METRICS_TABLE_SERVICE_INSIGHTS,
       12},
      {"MetricsSourceInsightsObj", METRICS_SOURCE_INSIGHTS_OBJ, METRICS_TABLE_SOURCE_INSIGHTS,
       15},
      {"MetricsVserverDNSObj", METRICS_VSERVER_DNS_OBJ, METRICS_TABLE_VSERVER_DNS, 32},
      {"MetricsServerDNSObj", METRICS_SERVER_DNS_OBJ, METRICS_TABLE_SERVER_DNS, 15},
  };
  // This has to stop the test, since the loop uses one index for both the catalogue rows and the
  // descriptors. Position is part of the check: inserting a message in the middle of the schema
  // shifts the rows after it, so the new row belongs at the same place here.
  ASSERT_EQ(file->message_type_count(), 33);
  int metrics = 0, required_keys = 0;
  for (int i = 0; i < 33; ++i) {
    const Entry& e = catalogue[i];
    const Descriptor* d = file->message_type(i);
    SCOPED_TRACE(e.message);
    EXPECT_EQ(d->name(), e.message);
    EXPECT_EQ(d->field_count(), e.fields);
    // GetExtension hands back a default instance when the option is absent, so the values alone
    // would not show that it was written. HasExtension and has_table_id settle that, which matters
    // most for METRICS_TABLE_NONE, where "no table" is a stated choice.
    const MetricsOptions& mo = d->options().GetExtension(metrics_options);
    EXPECT_TRUE(d->options().HasExtension(metrics_options));
    EXPECT_EQ(mo.metrics_obj_type(), e.obj_type);
    EXPECT_EQ(mo.table_id(), e.table);
    EXPECT_TRUE(mo.has_table_id());
    // The only message option of the file.
    std::vector<const FieldDescriptor*> set;
    // ListFields also reports extensions that are set, so a size of 1 together with HasExtension
    // above means metrics_options and nothing else.
    d->options().GetReflection()->ListFields(d->options(), &set);
    EXPECT_EQ(set.size(), 1u);
    for (int j = 0; j < d->field_count(); ++j) {
      const FieldDescriptor* f = d->field(j);
      if (f->name() == "node_obj_id") {
        EXPECT_EQ(f->number(), 1);
        EXPECT_EQ(f->type(), FieldDescriptor::TYPE_STRING);
        // is_required() adds 0 or 1 here. The continue keeps the key out of the metrics count and
        // away from the optional and no-default checks below, which MetricCollections would fail
        // because its key declares a default.
        required_keys += f->is_required();
        continue;
      }
      ++metrics;
      EXPECT_TRUE(f->is_optional()) << f->name();
      EXPECT_FALSE(f->has_default_value()) << f->name();
      // num_samples is the one name allowed to be an int32; any other statistic must be a double.
      // A new integer statistic would need its own exception here.
      const bool counter = f->name() == "num_samples";
      EXPECT_EQ(f->type(), counter ? FieldDescriptor::TYPE_INT32 : FieldDescriptor::TYPE_DOUBLE)
          << f->name();
    }
  }
  // The totals follow from the catalogue. The field counts add up to 816, and 29 of the 33
  // messages have a node_obj_id (the three field-less ones and the health score do not), which
  // leaves 816 - 29 = 787 statistics. Of the 29 keys, 28 are required and the one in
  // MetricCollections is optional.
  EXPECT_EQ(metrics, 787);
  EXPECT_EQ(required_keys, 28);
  EXPECT_FALSE(Type("MetricCollections")->field(0)->is_required());
  EXPECT_TRUE(Type("MetricCollections")->field(0)->has_default_value());
  EXPECT_EQ(Type("MetricsHealthScoreObj")->FindFieldByName("node_obj_id"), nullptr);
}

// Reads metrics_options from the generated descriptors for a sample of objects. The references
// point into option data owned by those descriptors, so they stay valid for the whole test.
// ElementsAre fixes order as well as content, so reordering the indexes of a table fails here even
// when the set of keys is the same.
TEST(MetricsFile, TableDefinitionsOfSelectedObjects) {
  const MetricsOptions& l7 =
      VserverL7MetricsObj::descriptor()->options().GetExtension(metrics_options);
  EXPECT_THAT(l7.indexes(), ElementsAre(METRIC_TIMESTAMP, METRIC_PERIOD, TENANT_KEY, ENTITY_KEY,
                                        NODE_KEY, OBJ_KEY));
  EXPECT_THAT(l7.metrics_aggregation(),
              ElementsAre(METRICS_AGG_NODE_SERVICE, METRICS_AGG_SERVICE));
  // Both checks are needed because ALL is also what an unset policy reads, as the collection below
  // shows. Only has_archive_policy tells a written ALL from an absent one.
  EXPECT_TRUE(l7.has_archive_policy());
  EXPECT_EQ(l7.archive_policy(), METRICS_DB_TABLE_ARCHIVE_ALL);
  EXPECT_TRUE(l7.metrics_object());
  // Repeated fields have no has_ accessor, so an empty list is how "not given" looks for
  // entity_types.
  EXPECT_THAT(l7.entity_types(), IsEmpty());

  const MetricsOptions& vm = VmStatsObj::descriptor()->options().GetExtension(metrics_options);
  EXPECT_TRUE(vm.has_metrics_z_score_threshold());
  EXPECT_DOUBLE_EQ(vm.metrics_z_score_threshold(), 4.0);
  EXPECT_THAT(vm.entity_types(),
              ElementsAre(METRICS_OBJ_ID_TYPE_SERVICEENGINE, METRICS_OBJ_ID_TYPE_POOL,
                          METRICS_OBJ_ID_TYPE_SERVER));

  const MetricsOptions& server_l4 =
      ServerL4MetricsObj::descriptor()->options().GetExtension(metrics_options);
  EXPECT_THAT(server_l4.metrics_aggregation(),
              ElementsAre(METRICS_AGG_NODE, METRICS_AGG_NODE_SERVER, METRICS_AGG_NODE_POOL_SERVER,
                          METRICS_AGG_POOL_SERVER));

  // The collection names only its kind and "no table"; the archive policy
  // stays unset and reads ALL.
  const MetricsOptions& coll =
      MetricCollections::descriptor()->options().GetExtension(metrics_options);
  // Two enum fields with one tag byte and one value byte each give 2 + 2 = 4 bytes. Setting a
  // further option on the collection would make this size grow, so the check also guards against
  // options it does not name.
  EXPECT_EQ(coll.ByteSizeLong(), 4u);
  EXPECT_FALSE(coll.has_archive_policy());
  EXPECT_EQ(coll.archive_policy(), METRICS_DB_TABLE_ARCHIVE_ALL);
  EXPECT_FALSE(coll.has_metrics_object());

  const MetricsOptions& blob =
      MetricsRumSamplesBlobObj::descriptor()->options().GetExtension(metrics_options);
  EXPECT_THAT(blob.indexes(), ElementsAre(BLOB_KEY));
  EXPECT_EQ(blob.archive_policy(), METRICS_DB_TABLE_ARCHIVE_DAY_WEEK);

  const MetricsOptions& dim =
      MetricsRumSamplesDimensionObj::descriptor()->options().GetExtension(metrics_options);
  EXPECT_THAT(dim.indexes(),
              ElementsAre(METRIC_TIMESTAMP, TENANT_KEY, ENTITY_KEY, BROWSER_KEY, IPGROUP_KEY,
                          DEVTYPE_KEY, COUNTRY_KEY, OS_KEY, URL_KEY, LANG_KEY, BLOB_KEY,
                          METRIC_RUM_SAMPLE_TYPE));

  const MetricsOptions& health =
      MetricsHealthScoreObj::descriptor()->options().GetExtension(metrics_options);
  // The health score table is indexed by entity type and pool and has no NODE_KEY, unlike the L7
  // client table above; the message itself has no node_obj_id either.
  EXPECT_THAT(health.indexes(), ElementsAre(METRIC_TIMESTAMP, METRIC_PERIOD, TENANT_KEY,
                                            ENTITY_TYPE, ENTITY_KEY, POOL_KEY, OBJ_KEY));

  const MetricsOptions& dos =
      MetricsDosAnalyticsObj::descriptor()->options().GetExtension(metrics_options);
  EXPECT_EQ(dos.archive_policy(), METRICS_DB_TABLE_ARCHIVE_DAY);
  EXPECT_THAT(dos.indexes(), ElementsAre(METRIC_TIMESTAMP, TENANT_KEY, ENTITY_KEY, IPGROUP_KEY,
                                         COUNTRY_KEY, URL_KEY, ATTACK_KEY, ASN_KEY));

  // metrics_object is true on 14 objects and unset on the others.
  int objects = 0;
  // Presence and value are checked apart. An object that leaves the option unset is skipped, while
  // one that writes false is counted and also fails the inner check, so 14 is the number of
  // objects that state true.
  const FileDescriptor* file = File("metrics.proto");
  for (int i = 0; i < file->message_type_count(); ++i) {
    const MetricsOptions& mo = file->message_type(i)->options().GetExtension(metrics_options);
    if (mo.has_metrics_object()) {
      EXPECT_TRUE(mo.metrics_object()) << file->message_type(i)->name();
      ++objects;
    }
  }
  EXPECT_EQ(objects, 14);
}

// --------------------------------------------------------------------------
// metrics.proto: field options over the whole file and where values matter

TEST(MetricsFieldOptions, CountsOverTheWholeFile) {
  // Four tallies over the fields of all 33 messages: how often each option is set, and how the
  // values of units, minimum scales and derivation functions are spread. Whole maps are compared,
  // so an option or unit used for the first time fails the test just as a changed count does.
  std::map<std::string, int> fields_with;
  std::map<std::string, int> unit_counts;
  std::map<double, int> scales;
  std::map<std::string, int> functions;
  const FileDescriptor* file = File("metrics.proto");
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    for (int j = 0; j < d->field_count(); ++j) {
      const FieldOptions& o = d->field(j)->options();
      std::vector<const FieldDescriptor*> set;
      o.GetReflection()->ListFields(o, &set);
      // Extensions are counted under their short name, without a package prefix, and only where
      // they are set. An option written with its default value still counts as set.
      for (const FieldDescriptor* x : set) ++fields_with[x->name()];
      // Without the HasExtension guards, GetExtension would return the declared default for fields
      // that lack the option, and those fields would be tallied under a unit, scale or function
      // they never named.
      if (o.HasExtension(metric_units)) ++unit_counts[MetricUnits_Name(o.GetExtension(metric_units))];
      if (o.HasExtension(metrics_min_scale)) ++scales[o.GetExtension(metrics_min_scale)];
      if (o.HasExtension(metrics_derivation))
        ++functions[MetricsDerivationFn_Name(o.GetExtension(metrics_derivation).derivation_fn())];
    }
  }
  EXPECT_EQ(fields_with, (std::map<std::string, int>{{"f_description", 780},
                                                     {"metric_units", 779},
                                                     {"magg_function", 644},
                                                     {"table_column", 541},
                                                     {"metrics_min_scale", 467},
                                                     {"m_anomalyzer_priority", 249},
                                                     {"metrics_derivation", 152},
                                                     {"metrics_sum_agg_invalid", 135},
                                                     {"introduced_in", 75},
                                                     {"metrics_skip_inactivity_agg", 22},
                                                     {"metrics_anomalyzer_opts", 18},
                                                     {"metrics_rule_options", 13},
                                                     {"metrics_resp_latency_bkt", 12},
                                                     {"pool_sharing_agg_sum_valid", 8},
                                                     {"magg_node_function", 2}}));
  // The tallies check each other: the units listed here add up to 779, the metric_units count
  // above. The same holds for the scales below, which add up to the 467 of metrics_min_scale.
  // Adding one statistic with a unit therefore means changing two numbers, or more if it carries
  // other options.
  EXPECT_EQ(unit_counts, (std::map<std::string, int>{{"PER_SECOND", 274},
                                               {"METRIC_COUNT", 191},
                                               {"MILLISECONDS", 170},
                                               {"PERCENT", 60},
                                               {"BYTES_PER_SECOND", 23},
                                               {"BYTES", 16},
                                               {"BITS_PER_SECOND", 14},
                                               {"MICROSECONDS", 8},
                                               {"KILO_BITS_PER_SECOND", 8},
                                               {"HEALTH", 5},
                                               {"SECONDS", 4},
                                               {"KILO_BYTES", 3},
                                               {"MEGA_BYTES", 3}}));
  // Using double as a map key is sound here because the scales are whole numbers that binary
  // floating point holds exactly; a scale such as 0.1 would need more care.
  EXPECT_EQ(scales, (std::map<double, int>{{20.0, 192},
                                           {10.0, 144},
                                           {100.0, 72},
                                           {1000000.0, 41},
                                           {5.0, 7},
                                           {1.0, 6},
                                           {100000.0, 5}}));
  // The six functions named here cover 28 + 24 + 23 + 18 + 7 + 1 = 101 of the 152 derivations, and
  // the other 25 functions share the remaining 51. Indexing inserts a missing name with count 0,
  // so if one of the six disappeared its own line would fail, and the size below would include the
  // inserted entry.
  EXPECT_EQ(functions["SUM_N_METRICS"], 28);
  EXPECT_EQ(functions["SUM_FIRST_N_DIVIDE_BY_LAST"], 24);
  EXPECT_EQ(functions["SUM_FIRST_N_DIVIDE_BY_LAST_PERCENTAGE"], 23);
  EXPECT_EQ(functions["AVG_N_OVER_TIME_PERIOD"], 18);
  EXPECT_EQ(functions["AVG_POOL_METRICS"], 7);
  EXPECT_EQ(functions["CHECK_FOR_TRANSITIONS"], 1);
  EXPECT_EQ(functions.size(), 31u);
}

TEST(MetricsFieldOptions, AnomalyModelsEventRulesAndBuckets) {
  // The Holt-Winters pair on the client L7 response rate.
  const MetricsAnomalyzerOptions& pair =
      Opts("VserverL7MetricsObj", "avg_complete_responses").GetExtension(metrics_anomalyzer_opts);
  // The size is asserted so that the indexed reads of models 0 and 1 stay in range. The order of
  // the two models is part of the expectation.
  ASSERT_EQ(pair.anomaly_model_opts_size(), 2);
  EXPECT_EQ(pair.anomaly_model_opts(0).anomaly_model(), HOLTWINTERS_AT_AS);
  EXPECT_EQ(pair.anomaly_model_opts(0).period(), METRIC_PERIOD_5MINUTE);
  EXPECT_EQ(pair.anomaly_model_opts(0).seasonality(), 2016);
  EXPECT_THAT(pair.anomaly_model_opts(0).allowed_entity_types(), IsEmpty());
  EXPECT_EQ(pair.anomaly_model_opts(1).anomaly_model(), EXPONENTIAL_WEIGHTED_MOVING_AVG);
  EXPECT_TRUE(pair.anomaly_model_opts(1).has_anomaly_model());  // set although it is the default
  // The second model leaves its period unset, whereas the first one states five minutes.
  EXPECT_FALSE(pair.anomaly_model_opts(1).has_period());
  // A written false is told apart from an absent flag: has_skip_eval_period is true while the
  // value is false. The anomaly rules further down set the same flag to true.
  EXPECT_TRUE(pair.has_skip_eval_period());
  EXPECT_FALSE(pair.skip_eval_period());
  EXPECT_TRUE(pair.has_anomaly_interpretation());

  const MetricsAnomalyzerOptions& waf =
      Opts("VserverL7MetricsObj", "avg_waf_attacks").GetExtension(metrics_anomalyzer_opts);
  EXPECT_EQ(waf.anomaly_model_opts(0).seasonality(), 2017);
  EXPECT_THAT(waf.anomaly_model_opts(0).allowed_entity_types(),
              ElementsAre(METRICS_OBJ_ID_TYPE_VIRTUALSERVICE));
  EXPECT_THAT(Opts("ServerL4MetricsObj", "avg_open_conns")
                  .GetExtension(metrics_anomalyzer_opts)
                  .anomaly_model_opts(0)
                  .allowed_entity_types(),
              ElementsAre(METRICS_OBJ_ID_TYPE_POOL));

  // The one high-watermark rule.
  const MetricsRuleOptions& uptime =
      Opts("ServerL4MetricsObj", "avg_uptime").GetExtension(metrics_rule_options);
  // This rule carries both a low mark (1.0) and a high mark (80.0) as one-element lists, plus the
  // period in which the event is valid. The anomaly rules in the table below carry no high mark.
  EXPECT_EQ(uptime.rule_type(), GENERATE_EVENT_WITH_HIGH_WM);
  EXPECT_THAT(uptime.low_wms(), ElementsAre(1.0));
  EXPECT_THAT(uptime.high_wms(), ElementsAre(80.0));
  EXPECT_EQ(uptime.event_id_name(), "AVG_UPTIME_CHANGE");
  EXPECT_EQ(uptime.valid_event_period(), METRIC_PERIOD_5MINUTE);

  // Anomaly rules name their event and skip the evaluation period.
  struct Rule {
    const char* message;
    const char* field;
    const char* event;
  };
  // These 12 rows and the uptime rule above make up the 13 fields that the tally test counts for
  // metrics_rule_options. A new rule in the schema needs a row here as well as a higher count
  // there. The same event may serve two objects, as CONN_DROP_POOL_LB_FAILURE does for the L4 and
  // L7 server objects.
  const Rule rules[] = {
      {"ServerL4MetricsObj", "sum_lb_fail_count", "CONN_DROP_POOL_LB_FAILURE"},
      {"ServerL7MetricsObj", "sum_lb_fail_count", "CONN_DROP_POOL_LB_FAILURE"},
      {"VserverL4MetricsObj", "sum_connection_dropped_user_limit", "VS_CONN_LIMIT"},
      {"VserverL4MetricsObj", "sum_packet_dropped_user_bandwidth_limit", "VS_THROUGHPUT_LIMIT"},
      {"MetricsSeIfStatsObj", "sum_connection_dropped_table_limit", "CONN_DROP_MAX_FLOW_TBL"},
      {"MetricsSeIfStatsObj", "sum_connection_dropped_syn_seen_limit", "CONN_DROP_MAX_SYN_TBL"},
      {"SeStatsObj", "sum_connection_dropped_persistence_table_limit", "CONN_DROP_MAX_PERSIST_TBL"},
      {"SeStatsObj", "sum_connection_dropped_packet_buffer_stressed", "CONN_DROP_NO_PKT_BUFF"},
      {"SeStatsObj", "sum_packet_dropped_packet_buffer_stressed", "PKT_DROP_NO_PKT_BUFF"},
      {"SeStatsObj", "sum_connection_dropped_memory_limit", "CONN_DROP_NO_CONN_MEM"},
      {"SeStatsObj", "sum_packet_buffer_allocation_failure", "PKT_BUFF_ALLOC_FAIL"},
      {"SeStatsObj", "sum_cache_object_allocation_failure", "CACHE_OBJ_ALLOC_FAIL"},
  };
  for (const Rule& r : rules) {
    SCOPED_TRACE(std::string(r.message) + "." + r.field);
    const FieldOptions& o = Opts(r.message, r.field);
    const MetricsRuleOptions& rule = o.GetExtension(metrics_rule_options);
    EXPECT_EQ(rule.rule_type(), GENERATE_EVENT_FOR_ANOMALY);
    EXPECT_EQ(rule.event_id_name(), r.event);
    EXPECT_THAT(rule.high_wms(), IsEmpty());
    // The anomaly rules use metrics_anomalyzer_opts only to skip the evaluation period and list no
    // model. Since the option is present on these fields too, its presence alone does not mean
    // that a model is configured.
    const MetricsAnomalyzerOptions& skip = o.GetExtension(metrics_anomalyzer_opts);
    EXPECT_TRUE(skip.skip_eval_period());
    EXPECT_EQ(skip.anomaly_model_opts_size(), 0);
  }

  struct Bucket {
    const char* message;
    const char* field;
    MetricRespLatencyTime start, end;
  };
  // Four of the 12 bucket fields are sampled, two per side. In each family bucket 2 starts where
  // bucket 1 ends: at 500 for client transactions and at 400 for server responses. A boundary
  // therefore appears in two options and has to be changed in both.
  const Bucket buckets[] = {
      {"VserverL7MetricsObj", "sum_get_client_txn_latency_bucket1", METRIC_RESP_TIME_0,
       METRIC_RESP_TIME_500},
      {"VserverL7MetricsObj", "sum_other_client_txn_latency_bucket2", METRIC_RESP_TIME_500,
       METRIC_RESP_TIME_2000},
      {"ServerL7MetricsObj", "sum_post_resp_latency_bucket1", METRIC_RESP_TIME_0,
       METRIC_RESP_TIME_400},
      {"ServerL7MetricsObj", "sum_get_resp_latency_bucket2", METRIC_RESP_TIME_400,
       METRIC_RESP_TIME_1600},
  };
  for (const Bucket& b : buckets) {
    const MetricRespLatencyTimeInterval& bkt =
        Opts(b.message, b.field).GetExtension(metrics_resp_latency_bkt);
    EXPECT_EQ(bkt.start(), b.start) << b.field;
    EXPECT_EQ(bkt.end(), b.end) << b.field;
    // IsInitialized confirms that no required part of the interval is missing. The two comparisons
    // alone could pass on a default value that was never written.
    EXPECT_TRUE(bkt.IsInitialized()) << b.field;
  }
}

TEST(MetricsFieldOptions, DerivationsAndSingledOutValues) {
  // Input lists are kept as written, blanks after commas or not.
  const MetricsDerivationData& sat =
      Opts("MetricCollections", "virtualservice_total_satisfactory_responses")
          .GetExtension(metrics_derivation);
  // The list is compared as one string. In this one a blank follows the first comma but not the
  // second, so code that splits it at commas gets one name with a leading blank and one without.
  EXPECT_EQ(sat.metric_ids(),
            "l7_client.sum_get_client_txn_latency_bucket1, "
            "l7_client.sum_post_client_txn_latency_bucket1,"
            "l7_client.sum_other_client_txn_latency_bucket1");
  EXPECT_EQ(sat.derivation_fn(), SUM_N_METRICS);
  // include_derivation_metrics occurs in three states in this test: unset here, written as false
  // on rum_navigation_timing, and written as true on sum_total_errors. Reading the value alone
  // would merge the first two.
  EXPECT_FALSE(sat.has_include_derivation_metrics());

  // Flags set to false are present.
  const MetricsDerivationData& nav =
      Opts("MetricCollections", "rum_navigation_timing").GetExtension(metrics_derivation);
  EXPECT_TRUE(nav.has_include_derivation_metrics());
  EXPECT_FALSE(nav.include_derivation_metrics());
  EXPECT_TRUE(nav.result_has_additional_fields());
  const MetricsDerivationData& excl =
      Opts("MetricCollections", "avg_resp_5xx_errors_excluded").GetExtension(metrics_derivation);
  EXPECT_TRUE(excl.has_result_has_additional_fields());
  EXPECT_FALSE(excl.result_has_additional_fields());
  EXPECT_EQ(excl.metric_ids(),
            "l7_client.avg_resp_5xx, l7_server.avg_resp_5xx_errors, "
            "l7_client.avg_resp_5xx_kuv_errors");
  EXPECT_TRUE(Opts("MetricCollections", "sum_total_errors")
                  .GetExtension(metrics_derivation)
                  .include_derivation_metrics());

  // Both pool rates join the same L4 server table, but only the complete-response rate is marked
  // as a second-order derivation. The error rate leaves that flag unset, which the has_ check
  // tells apart from a written false.
  const MetricsDerivationData& pool_resp =
      Opts("ServerL7MetricsObj", "avg_pool_complete_responses").GetExtension(metrics_derivation);
  EXPECT_EQ(pool_resp.join_tables(), METRICS_TABLE_VSERVER_L4_SERVER);
  EXPECT_TRUE(pool_resp.second_order_derivation());
  const MetricsDerivationData& pool_err =
      Opts("ServerL7MetricsObj", "avg_pool_error_responses").GetExtension(metrics_derivation);
  EXPECT_EQ(pool_err.join_tables(), METRICS_TABLE_VSERVER_L4_SERVER);
  EXPECT_FALSE(pool_err.has_second_order_derivation());

  // Inputs named although their object does not declare them.
  EXPECT_EQ(Opts("SeStatsObj", "pct_rx_bytes_dropped").GetExtension(metrics_derivation).metric_ids(),
            "avg_rx_bytes_dropped, avg_rx_bandwidth");
  EXPECT_EQ(Opts("ServerL7MetricsObj", "avg_server_count").GetExtension(metrics_derivation).metric_ids(),
            "avg_server_uptime");

  // The server count is summed by magg_function but averaged by magg_node_function. These two
  // fields account for both uses of magg_node_function in the tally test, so giving the option to
  // a third field changes that count.
  for (const char* m : {"ServerL4MetricsObj", "ServerL7MetricsObj"}) {
    const FieldOptions& o = Opts(m, "avg_server_count");
    EXPECT_EQ(o.GetExtension(magg_function), MAGG_SUM) << m;
    EXPECT_EQ(o.GetExtension(magg_node_function), MAGG_AVG) << m;
  }
  // Help texts are compared byte for byte, including case: the L4 text has a capital C in "Count"
  // and the L7 text does not.
  EXPECT_EQ(Opts("ServerL4MetricsObj", "avg_server_count").GetExtension(f_description),
            "Server Count");
  EXPECT_EQ(Opts("ServerL7MetricsObj", "avg_server_count").GetExtension(f_description),
            "Server count");

  // The pre-aggregation family differs in one option of one field.
  for (const char* m : {"MetricsRumPreaggBrowserObj", "MetricsRumPreaggIPGroupObj"})
    EXPECT_FALSE(Opts(m, "sum_dns_lookup_time").HasExtension(metrics_min_scale)) << m;
  for (const char* m : {"MetricsRumPreaggUrlObj", "MetricsRumPreaggOsObj", "MetricsRumPreaggLangObj",
                        "MetricsRumPreaggDevtypeObj", "MetricsRumPreaggCountryObj",
                        "MetricsRumAnalyticsObj"}) {
    // The analytics object names the field without the sum_ prefix. m is wrapped in a std::string
    // because comparing a const char* with a literal would compare addresses instead of text.
    const std::string field =
        std::string(m) == "MetricsRumAnalyticsObj" ? "dns_lookup_time" : "sum_dns_lookup_time";
    EXPECT_DOUBLE_EQ(Opts(m, field).GetExtension(metrics_min_scale), 10.0) << m;
  }

  // Help texts that differ between members of a family, and exact blanks.
  EXPECT_EQ(Opts("MetricsAppInsightsObj", "avg_complete_conns").GetExtension(f_description),
            "Average rate of connections per second");
  // Spelling and blanks are part of the expected text here, so editing a description in the schema
  // means editing the matching string in this test too.
  EXPECT_EQ(Opts("MetricsSourceInsightsObj", "avg_complete_conns").GetExtension(f_description),
            "Average rate of connetions per second");
  EXPECT_EQ(Opts("MetricsWafGroupMetricsObj", "max_matched").GetExtension(f_description),
            "Maximum value of connections per second matched  WAF Rule-Group.");
  EXPECT_EQ(Opts("MetricsWafRuleMetricsObj", "max_matched").GetExtension(f_description),
            "Max value of connections per second matched WAF Rule.");
  EXPECT_EQ(Opts("MetricsRumAnalyticsObj", "service_time").GetExtension(f_description),
            "Total time for Kuv response. It measures time spent from the first packet of client  "
            "request received by Kuv until the first packet of Kuv's response");
  EXPECT_EQ(Opts("MetricsRumPreaggOsObj", "sum_dom_content_load_time").GetExtension(f_description),
            "Total time browser waited for loading document cotent");
  // pct_errored_queries exists in both DNS objects but differs in this flag: the server object
  // does not set it, the virtual service object sets it to true. The two objects cannot be assumed
  // to share their field options.
  EXPECT_FALSE(Opts("MetricsServerDNSObj", "pct_errored_queries").HasExtension(metrics_sum_agg_invalid));
  EXPECT_TRUE(Opts("MetricsVserverDNSObj", "pct_errored_queries").GetExtension(metrics_sum_agg_invalid));

  // The common key has no help text; options shared by every statistic of an
  // object (health score, WAF tag, process statistics) are on each of them.
  EXPECT_FALSE(Opts("SeStatsObj", "node_obj_id").HasExtension(f_description));
  const FieldOptions& hs = Opts("MetricsHealthScoreObj", "anomaly_penalty");
  EXPECT_TRUE(hs.GetExtension(table_column));
  EXPECT_EQ(hs.GetExtension(metric_units), HEALTH);
  EXPECT_TRUE(hs.GetExtension(metrics_sum_agg_invalid));
  EXPECT_DOUBLE_EQ(hs.GetExtension(metrics_min_scale), 100.0);
  EXPECT_EQ(Opts("MetricsWafTagMetricsObj", "sum_flagged").GetExtension(magg_function), MAGG_SUM);
  EXPECT_TRUE(Opts("ProcessStatsObj", "avg_swap").GetExtension(table_column));
}

// --------------------------------------------------------------------------
// metrics.proto: messages

TEST(MetricsMessages, DeclarationOrderIsNotWireOrder) {
  // field(i) counts from 0 in the order of declaration, while number() is the tag used on the
  // wire. The two are independent: the field at index 7 has number 138.
  const Descriptor* l7 = VserverL7MetricsObj::descriptor();
  EXPECT_EQ(l7->field(6)->name(), "max_concurrent_sessions");
  EXPECT_EQ(l7->field(7)->name(), "avg_reqs_per_session");
  EXPECT_EQ(l7->field(7)->number(), 138);

  VserverL7MetricsObj m;
  m.set_avg_reqs_per_session(1.0);
  m.set_sum_errors(0.0);  // set to zero: present and written
  // The tag C9 08 is the varint 1097 = 137 * 8 + 1, so field 137 as a 64-bit value, and D1 08 is
  // 1105 = 138 * 8 + 1. sum_errors (137) therefore comes first although it was set last. Doubles
  // are little-endian, so 1.0 ends in F0 3F.
  EXPECT_EQ(Wire(m), "C9 08 00 00 00 00 00 00 00 00 D1 08 00 00 00 00 00 00 F0 3F");

  const Descriptor* se = SeStatsObj::descriptor();
  EXPECT_EQ(se->field(1)->name(), "avg_cpu_usage");
  EXPECT_EQ(se->FindFieldByNumber(97)->name(), "avg_dos_rx_bytes");
  EXPECT_EQ(se->FindFieldByNumber(1605)->name(), "avg_connections_dropped");
  EXPECT_EQ(se->FindFieldByNumber(103), nullptr);
  SeStatsObj stats;
  stats.set_avg_connections_dropped(0.5);
  stats.set_avg_dos_rx_bytes(2.0);
  // Again the lower number leads, whatever the order of the setters: 89 06 is 777 = 97 * 8 + 1 and
  // holds 2.0, then A9 64 is 12841 = 1605 * 8 + 1 and holds 0.5.
  EXPECT_EQ(Wire(stats), "89 06 00 00 00 00 00 00 00 40 A9 64 00 00 00 00 00 00 E0 3F");

  // The tenant family is the controller table less five statistics.
  for (int n : {100, 101, 105, 125, 126})
    EXPECT_EQ(MetricsTenantStatsObj::descriptor()->FindFieldByNumber(n), nullptr) << n;
  // The numbers that remain keep their values, so the gaps stay open. This agrees with the
  // catalogue, where the controller object has 22 fields and the tenant object 22 - 5 = 17.
  EXPECT_EQ(MetricsTenantStatsObj::descriptor()->FindFieldByNumber(122)->name(), "avg_num_sockets");
  // The WAF tag object numbers from 100 without the evaluated statistics.
  EXPECT_EQ(MetricsWafTagMetricsObj::descriptor()->FindFieldByName("avg_matched")->number(), 100);
  // The same statistic name has number 103 here and 100 in the tag object. Serialized bytes of one
  // WAF object therefore cannot be read as another, even where the field names match.
  EXPECT_EQ(MetricsWafRuleMetricsObj::descriptor()->FindFieldByName("avg_matched")->number(), 103);
}

// Presence decides whether a required key counts as given, not its content. The test also shows
// that the collection and the health score are complete when nothing is set.
TEST(MetricsMessages, RequiredKeyAndObjectsWithoutOne) {
  VserverL4MetricsObj l4;
  l4.set_avg_bandwidth(1.0);
  EXPECT_FALSE(l4.IsInitialized());
  EXPECT_EQ(l4.InitializationErrorString(), "node_obj_id");
  VserverL4MetricsObj strict;
  // SerializePartialAsString writes the message without checking required fields, so the gap first
  // shows on the reading side, where the strict ParseFromString returns false.
  EXPECT_FALSE(strict.ParseFromString(l4.SerializePartialAsString()));
  l4.set_node_obj_id("");
  EXPECT_TRUE(l4.IsInitialized());

  MetricCollections coll;
  ASSERT_TRUE(coll.ParseFromString(""));
  EXPECT_TRUE(coll.IsInitialized());
  EXPECT_EQ(coll.node_obj_id(), "");
  EXPECT_FALSE(coll.has_node_obj_id());
  coll.set_node_obj_id("");
  // Setting the key makes it present even with no characters, and it is then written: 0A is field
  // 1 with a length, and 00 is that length. Before the setter ran, the collection had nothing to
  // write.
  EXPECT_EQ(Wire(coll), "0A 00");

  EXPECT_TRUE(MetricsHealthScoreObj().IsInitialized());
  MetricsHealthScoreObj hs;
  hs.set_health_score_value(0.0);
  // A zero that was set explicitly is still written. The tag A1 06 is 801 = 100 * 8 + 1, so field
  // 100, followed by eight zero bytes.
  EXPECT_EQ(Wire(hs), "A1 06 00 00 00 00 00 00 00 00");

  // The field-less objects keep everything they receive as unknown data.
  MetricsAnomalyObj anomaly;
  // The input holds field 1 as a varint and field 100 as a double of 1.0. With no declared fields,
  // both go to the unknown set and are written back in the same order, so the bytes survive the
  // round trip.
  ASSERT_TRUE(anomaly.ParseFromString(Unhex("08 01 A1 06 00 00 00 00 00 00 F0 3F")));
  EXPECT_EQ(anomaly.GetReflection()->GetUnknownFields(anomaly).field_count(), 2);
  EXPECT_EQ(Wire(anomaly), "08 01 A1 06 00 00 00 00 00 00 F0 3F");

  MetricsRumPreaggCountryObj rum;
  rum.set_node_obj_id("vs");
  rum.set_num_samples(3);
  // The string "vs" takes 0A 02 76 73. The tag C8 0F is 1992 = 249 * 8 + 0, so num_samples is
  // field 249, a varint holding 3 in one byte, unlike the doubles, which take eight.
  EXPECT_EQ(Wire(rum), "0A 02 76 73 C8 0F 03");
}

TEST(MetricsMessages, SourceTypeEnum) {
  EXPECT_TRUE(MetricsCISrcType_IsValid(0));
  EXPECT_TRUE(MetricsCISrcType_IsValid(1));
  EXPECT_FALSE(MetricsCISrcType_IsValid(2));
  EXPECT_FALSE(MetricsCISrcType_IsValid(-1));
  EXPECT_EQ(MetricsCISrcType_Name(METRICS_CI_SRC_RUM), "METRICS_CI_SRC_RUM");
  MetricsCISrcType v;
  // v has no initial value and is only filled when the name is found, so this must be an ASSERT:
  // the next line would otherwise read an indeterminate value.
  ASSERT_TRUE(MetricsCISrcType_Parse("METRICS_CI_SRC_RUM", &v));
  EXPECT_EQ(v, 1);
  EXPECT_EQ(METRICS_CI_SRC_KUV, 0);
}

// --------------------------------------------------------------------------
// anomalyzer.proto

TEST(Anomalyzer, FrameDefaultsAndRequiredFields) {
  const FileDescriptor* file = File("anomalyzer.proto");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "options.proto");
  EXPECT_EQ(file->options().java_outer_classname(), "AnomalyzerPackage");
  EXPECT_TRUE(file->options().java_generic_services());
  ASSERT_EQ(file->message_type_count(), 2);
  EXPECT_EQ(file->message_type(0)->name(), "AnomalyzerEWMA");
  EXPECT_EQ(file->message_type(1)->name(), "AnomalyEventDetails");
  ASSERT_EQ(file->enum_type_count(), 1);
  EXPECT_EQ(file->enum_type(0)->name(), "AnomalyzerPriority");

  AnomalyEventDetails d;
  // The string names the missing required fields in order of declaration, separated by commas.
  // Making a field required or optional, or reordering the declarations, changes this text.
  EXPECT_EQ(d.InitializationErrorString(), "value, metric_timestamp, metric_id, priority");
  EXPECT_EQ(d.model(), EXPONENTIAL_WEIGHTED_MOVING_AVG);
  EXPECT_EQ(d.obj_type(), METRICS_OBJ_TYPE_UNKNOWN);
  EXPECT_EQ(d.priority(), ANZ_PRIORITY_HIGH);
  // has_default_value reports only a default written in the schema. obj_type has none and falls
  // back to the first value declared in its enum, while model states its default.
  EXPECT_TRUE(AnomalyEventDetails::descriptor()->FindFieldByName("deviation")->has_default_value());
  EXPECT_TRUE(AnomalyEventDetails::descriptor()->FindFieldByName("model")->has_default_value());
  EXPECT_FALSE(AnomalyEventDetails::descriptor()->FindFieldByName("obj_type")->has_default_value());
  EXPECT_EQ(Opts("AnomalyEventDetails", "model").GetExtension(f_description), "Deprecated");
  EXPECT_EQ(Opts("AnomalyzerEWMA", "anomalous_z_score").GetExtension(f_description),
            "Zscore threshold for anomaly");
  EXPECT_FALSE(Opts("AnomalyzerEWMA", "num_samples").HasExtension(f_description));

  d.set_model(HOLTWINTERS_AT_MS);
  d.set_obj_type(VSERVER_L7_CLIENT);
  // Clear puts back the default of each field, not zero: model reads the exponential moving
  // average again and its presence is gone.
  d.Clear();
  EXPECT_FALSE(d.has_model());
  EXPECT_EQ(d.model(), EXPONENTIAL_WEIGHTED_MOVING_AVG);
  EXPECT_EQ(d.obj_type(), METRICS_OBJ_TYPE_UNKNOWN);

  AnomalyzerEWMA ewma;
  EXPECT_TRUE(ewma.IsInitialized());
  ewma.set_alpha(0.5);
  EXPECT_EQ(Wire(ewma), "11 00 00 00 00 00 00 E0 3F");

  EXPECT_TRUE(AnomalyzerPriority_IsValid(2));
  EXPECT_FALSE(AnomalyzerPriority_IsValid(3));
  EXPECT_FALSE(AnomalyzerPriority_IsValid(-1));
}

TEST(Anomalyzer, UndeclaredEnumNumbersAndModelsList) {
  // value 1.0, metric_timestamp "t", metric_id "m", priority 3 (undeclared)
  const std::string bytes = Unhex("11 00 00 00 00 00 00 F0 3F 1A 01 74 2A 01 6D 30 03");
  AnomalyEventDetails d;
  // The strict parse fails even though bytes for each required field are there. Priority 3 is not
  // a declared value, so it goes to the unknown fields and priority counts as missing; the partial
  // parse accepts the same input and leaves the gap visible.
  EXPECT_FALSE(d.ParseFromString(bytes));
  ASSERT_TRUE(d.ParsePartialFromString(bytes));
  EXPECT_FALSE(d.has_priority());
  EXPECT_EQ(d.InitializationErrorString(), "priority");

  // models packed as {2, 3, 8}: 3 is kept among the unknown fields.
  AnomalyEventDetails m;
  // 62 is field 12 with a length (12 * 8 + 2) and 03 is the number of payload bytes. Only the
  // undeclared element moves to the unknown fields; its neighbours stay in the list. As unknown
  // data goes last, {2, 3, 8} is written back as 2, 8, 3, so neither the bytes nor the element
  // order survive the round trip.
  ASSERT_TRUE(m.ParsePartialFromString(Unhex("62 03 02 03 08")));
  EXPECT_THAT(m.models(), ElementsAre(EXPONENTIAL_WEIGHTED_MOVING_AVG, HOLTWINTERS_AT_MS));
  ASSERT_EQ(m.GetReflection()->GetUnknownFields(m).field_count(), 1);
  EXPECT_EQ(m.GetReflection()->GetUnknownFields(m).field(0).number(), 12);
  // Written unpacked, one tag per element, unknown data last.
  EXPECT_EQ(Wire(m), "60 02 60 08 60 03");

  // obj_type 0 is not a MetricsObjType.
  AnomalyEventDetails o;
  // 40 is field 8 as a varint (8 * 8 + 0) with value 0. The parse succeeds, but the value lands in
  // the unknown fields, so a sender that writes 0 for "unknown type" leaves obj_type absent.
  ASSERT_TRUE(o.ParsePartialFromString(Unhex("40 00")));
  EXPECT_FALSE(o.has_obj_type());
}

// --------------------------------------------------------------------------
// metrics_mgr_runtime.proto

TEST(MetricsMgrRuntime, FrameAndRequiredFields) {
  const FileDescriptor* file = File("metrics_mgr_runtime.proto");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "options.proto");
  // The names are collected in the loop and compared once at the end, which checks both the number
  // of messages and their order.
  std::vector<std::string> messages;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    messages.push_back(d->name());
    for (int j = 0; j < d->field_count(); ++j) {
      std::vector<const FieldDescriptor*> set;
      const FieldOptions& o = d->field(j)->options();
      o.GetReflection()->ListFields(o, &set);
      // Fields in this schema carry no options at all and no declared defaults. Giving one of them
      // a help text, as the metrics fields have, would fail here.
      EXPECT_THAT(set, IsEmpty()) << d->field(j)->full_name();
      EXPECT_FALSE(d->field(j)->has_default_value()) << d->field(j)->full_name();
    }
  }
  EXPECT_THAT(messages, ElementsAre("DbCacheStats", "RumInternalStats", "MetricsEntityRuntime",
                                    "MetricsMgrFilter"));
  const Descriptor* rt = MetricsEntityRuntime::descriptor();
  // tenant_uuid is declared third but numbered 10, and number 6 belongs to no field. Code that
  // relies on an index or on consecutive numbers would pick the wrong field.
  EXPECT_EQ(rt->field(2)->name(), "tenant_uuid");
  EXPECT_EQ(rt->field(2)->number(), 10);
  EXPECT_EQ(rt->FindFieldByNumber(6), nullptr);
  EXPECT_EQ(MetricsMgrFilter::descriptor()->field(0)->number(), 3);

  MetricsEntityRuntime r;
  r.set_uuid("u");
  r.set_type(POOL_METRICS_ENTITY);
  EXPECT_EQ(r.InitializationErrorString(), "tenant_uuid");
  r.set_tenant_uuid("admin");
  // The added element belongs to r, and c only points into it. It must not be deleted, and it is
  // valid only as long as r keeps the element.
  DbCacheStats* c = r.add_db_cache_stats();
  c->set_cache("c");
  // The loop calls five setters through member pointers, which works only while they share one
  // parameter type: the braced list could not be deduced otherwise. evictions is left out on
  // purpose for the next check, which expects the error to name the missing field with its path
  // and index.
  for (auto set : {&DbCacheStats::set_size, &DbCacheStats::set_hits, &DbCacheStats::set_misses,
                   &DbCacheStats::set_clears, &DbCacheStats::set_insertions})
    (c->*set)(1);
  EXPECT_EQ(r.InitializationErrorString(), "db_cache_stats[0].evictions");
  // Zero is enough to satisfy a required field, because what counts is that the setter was called.
  c->set_evictions(0);
  EXPECT_TRUE(r.IsInitialized());
  // These two counters have the numbers 9 and 11 and are set after tenant_uuid, so the order on
  // the wire cannot come from the order of the calls. The prefix checked below is 14 characters
  // long: five bytes as two hex digits each plus four blanks.
  r.set_agent_update_cnt(9);
  r.set_num_metrics(11);
  // tenant_uuid (10) goes between 9 and 11 on the wire.
  EXPECT_EQ(Wire(r).substr(0, 14), "0A 01 75 10 07");
  // 48 is field 9 as a varint, 52 05 is field 10 with the five letters of "admin", and 58 is field
  // 11 holding 0B, that is 11. Looking for a substring leaves the place of the cache statistics
  // open.
  EXPECT_THAT(Wire(r), ::testing::HasSubstr("48 09 52 05 61 64 6D 69 6E 58 0B"));

  MetricsEntityRuntime fresh;
  EXPECT_EQ(fresh.type(), VSERVER_METRICS_ENTITY);
  EXPECT_EQ(Wire(MetricsMgrFilter()), "");
}

TEST(MetricsMgrRuntime, EnumNumbersAndRollupCounts) {
  // uuid "u", type 9 (undeclared), tenant_uuid "t"
  MetricsEntityRuntime r;
  // The partial parse is needed because type 9 is not declared and so leaves a required field
  // absent. The number is not lost: it is written back as 10 09 at the end, after uuid and
  // tenant_uuid, although it came between them in the input.
  ASSERT_TRUE(r.ParsePartialFromString(Unhex("0A 01 75 10 09 52 01 74")));
  EXPECT_FALSE(r.has_type());
  EXPECT_EQ(r.InitializationErrorString(), "type");
  EXPECT_EQ(Wire(r), "0A 01 75 52 01 74 10 09");

  // rollup_cnt written one varint per entry; packed and unpacked input append.
  MetricsEntityRuntime cnt;
  // Field 14 appears three times: 70 01 is a single value, 72 02 02 03 is a packed block of two
  // bytes with 2 and 3, and 70 04 is a single value again. The parser accepts both forms for a
  // repeated number and appends in input order, giving 1, 2, 3, 4.
  ASSERT_TRUE(cnt.ParsePartialFromString(Unhex("70 01 72 02 02 03 70 04")));
  EXPECT_THAT(cnt.rollup_cnt(), ElementsAre(1u, 2u, 3u, 4u));
  EXPECT_EQ(Wire(cnt), "70 01 70 02 70 03 70 04");
}

}  // namespace
