// Metrics queries (metrics_query): the file frame, enum numbers, the defaults
// that a new query reads, declaration against wire order, undeclared enum
// numbers, the catalogue of metrics objects, and the required-field rules of
// responses, anomaly and RUM sample records.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics_query.pb.h"
#include "options.pb.h"
#include "tests/schemas/schema_test_support.h"

namespace {

using namespace kuv::testing::schema;

// --------------------------------------------------------------------------
// File frame and enums

TEST(MetricsQueryFile, FrameAndDeclarationOrder) {
  const FileDescriptor* file =
      DescriptorPool::generated_pool()->FindFileByName("metrics_query.proto");
  // Everything below reads through file, so a failed lookup has to end the test here.
  ASSERT_NE(file, nullptr);
  std::vector<std::string> imports, messages, enums;
  for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    messages.push_back(d->name());
    EXPECT_EQ(d->nested_type_count(), 0);
    std::vector<const FieldDescriptor*> set;
    // ListFields reports just the fields that are set, extensions included, so an empty list
    // proves that the message carries no option of either kind.
    d->options().GetReflection()->ListFields(d->options(), &set);
    EXPECT_TRUE(set.empty()) << d->name();
  }
  for (int i = 0; i < file->enum_type_count(); ++i) enums.push_back(file->enum_type(i)->name());
  // ElementsAre and ElementsAreArray compare order as well as content. Moving a message or an enum
  // in the schema therefore fails here even if nothing was added or removed.
  EXPECT_THAT(imports, ElementsAre("options.proto", "metrics.proto", "anomalyzer.proto",
                                   "metrics_stats.proto", "analytics_policy.proto"));
  EXPECT_THAT(messages,
              ElementsAreArray({"MetricStatistics",
                                "RelationalOperatorsParams",
                                "MetricsFilters",
                                "MetricsDimensionData",
                                "MetricsQuery",
                                "MetricsQueryInfo",
                                "MetricsQueryCollection",
                                "MetricObjTypes",
                                "MetricsMissingDataInterval",
                                "MetricsDataHeader",
                                "MetricsData",
                                "MetricsDataSeries",
                                "MetricsQueryResponse",
                                "MetricsQueryCollectionResponse",
                                "AnomalyzerQuery",
                                "ExponentialMovingAverageCtx",
                                "HoltWintersCtx",
                                "AnomalyContext",
                                "AnomalyData",
                                "AnomalyDataSeries",
                                "AnomalyzerQueryResponse",
                                "MetricsEntityData",
                                "VirtualServiceRelatedEntities",
                                "RumSampleQuery",
                                "RumSampleDataHeader",
                                "HStoreData",
                                "RumSampleData",
                                "RumSampleDataSeries",
                                "RumSampleQueryResponse"}));
  EXPECT_THAT(enums, ElementsAre("FilterOperations", "MetricsFormat", "MetricsFilter",
                                 "MetricsDimensionAggregationFunction", "MetricsSamplingLevel",
                                 "MetricsAnomalyAggFunction", "MetricsRumSampleType"));
  EXPECT_EQ(file->service_count(), 0);
  // A serialized size of zero means that no file option is set, without naming the options one by
  // one.
  EXPECT_EQ(file->options().ByteSizeLong(), 0u);

  // Declaration order where it is not number order.
  EXPECT_THAT(DeclaredNumbers(MetricsQuery::descriptor()),
              ElementsAreArray({1,  10, 11, 9,  2,  3,  4,  5,  6,  8,  12, 13, 14, 15, 16,
                                17, 18, 50, 19, 20, 21, 22, 23, 38, 24, 25, 26, 28, 29, 30,
                                31, 32, 33, 34, 35, 36, 37, 40, 41, 42, 43, 46, 60}));
  // Descriptor::field(i) follows declaration order, while serialization follows field numbers.
  // Here field 7 is declared first but is written after 1 to 6, so code that walks by index sees
  // another order than a reader of the bytes.
  EXPECT_THAT(DeclaredNumbers(MetricsQueryResponse::descriptor()),
              ElementsAre(7, 8, 1, 2, 3, 4, 5, 6, 40));
  EXPECT_THAT(DeclaredNumbers(AnomalyData::descriptor()), ElementsAre(1, 2, 7, 3, 9, 6, 4, 5, 8));
  EXPECT_THAT(DeclaredNumbers(RumSampleQuery::descriptor()),
              ElementsAreArray({10, 11, 12, 13, 14, 15, 18, 50, 19, 20, 21, 22, 23, 24, 25, 26,
                                27, 30, 35, 36}));
  EXPECT_THAT(DeclaredNumbers(RumSampleData::descriptor()),
              ElementsAreArray({1, 2, 3, 103, 106, 107, 108, 109, 110, 100, 104, 105, 200, 201,
                                203}));
  EXPECT_THAT(DeclaredNumbers(RumSampleQueryResponse::descriptor()), ElementsAre(7, 8, 6));
}

TEST(MetricsQueryFile, EnumNumbersAndTexts) {
  // One enum with its complete list of numbers and some neighbouring numbers that must stay
  // undeclared. The first list catches removed, added or reordered values, and the second confirms
  // the gaps through lookup by number.
  struct Case {
    const EnumDescriptor* e;
    std::vector<int> declared;  // in declaration order
    // Chosen at the edges of the declared ranges: for the aggregation function, 6 and 99 lie on
    // both sides of the gap between 5 and 100, and 101 lies just above the last value.
    std::vector<int> not_values;
  };
  const Case cases[] = {
      {FilterOperations_descriptor(), {0, 1, 2, 3, 4, 5}, {-1, 6}},
      {MetricsFormat_descriptor(), {0, 1, 2, 3}, {4}},
      {MetricsFilter_descriptor(), {1, 2, 3, 4}, {0, 5}},
      {MetricsDimensionAggregationFunction_descriptor(), {0, 1, 2, 3, 4, 5, 100}, {6, 99, 101}},
      {MetricsSamplingLevel_descriptor(), {0, 1, 2}, {3}},
      {MetricsAnomalyAggFunction_descriptor(), {0, 1}, {2}},
      {MetricsRumSampleType_descriptor(), {1, 2}, {0, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.e->name());
    std::vector<int> numbers;
    for (int i = 0; i < c.e->value_count(); ++i) numbers.push_back(c.e->value(i)->number());
    EXPECT_EQ(numbers, c.declared);
    // FindValueByNumber gives null for an undeclared number, which is the same test that decides
    // whether a parsed value is kept as a field or as unknown data.
    for (int n : c.not_values) EXPECT_EQ(c.e->FindValueByNumber(n), nullptr) << n;
  }
  EXPECT_EQ(MetricsDimensionAggregationFunction_Name(METRICS_DIMENSION_AGG_ALL),
            "METRICS_DIMENSION_AGG_ALL");
  EXPECT_EQ(METRICS_DIMENSION_AGG_ALL, 100);

  // Only MetricsFilter's values carry a text.
  struct Text {
    // Pairs an enum value with the exact text of its option; the capitals differ between entries
    // (Equals, like), so the comparison must stay case-sensitive.
    MetricsFilter value;
    const char* text;
  };
  for (const Text& t : {Text{METRICS_FILTER_EQUALS, "Equals"}, Text{METRICS_FILTER_LIKE, "like"},
                        Text{METRICS_FILTER_CONTAINS, "Contains"},
                        Text{METRICS_FILTER_NOT_EQUALS, "Not Equals"}}) {
    // The argument text is the option extension, whereas t.text is the expected string from the
    // local struct. The member does not hide the extension outside the struct.
    EXPECT_EQ(MetricsFilter_descriptor()->FindValueByNumber(t.value)->options().GetExtension(text),
              t.text);
  }
  // Presence is tested instead of the value, because reading an absent extension would return its
  // default and not show that it is absent.
  EXPECT_FALSE(FilterOperations_descriptor()->value(0)->options().HasExtension(text));
}

// --------------------------------------------------------------------------
// MetricsQuery

TEST(MetricsQueryRequest, DefaultsOfANewQuery) {
  MetricsQuery q;
  // The size is checked before the defaults are read: the values below come from the getters, not
  // from stored fields, so a new query sends nothing and the receiver has to apply the same
  // defaults.
  EXPECT_EQ(q.ByteSizeLong(), 0u);
  EXPECT_TRUE(q.IsInitialized());
  EXPECT_EQ(q.metric_entity(), VSERVER_METRICS_ENTITY);
  EXPECT_EQ(q.start(), "1970-01-01T00:00:00");
  EXPECT_EQ(q.order_by(), "metric_timestamp");
  EXPECT_EQ(q.limit(), 60);
  EXPECT_EQ(q.step(), 5);
  EXPECT_TRUE(q.include_statistics());
  EXPECT_TRUE(q.pad_missing_data());
  EXPECT_TRUE(q.detailed_header());
  EXPECT_EQ(q.result_format(), METRICS_FORMAT_JSON);
  EXPECT_EQ(q.dimension_aggregation(), METRICS_DIMENSION_AGG_NONE);
  EXPECT_EQ(q.sampling_level(), METRICS_SAMPLING_FORCE);
  EXPECT_EQ(q.dimension_filter_op(), METRICS_FILTER_EQUALS);
  EXPECT_EQ(q.dimension_limit(), 10u);
  EXPECT_EQ(q.client_insights(), ACTIVE);
  EXPECT_EQ(q.microservice_levels(), 0u);
  EXPECT_FALSE(q.prediction());
  EXPECT_EQ(q.stop(), "");

  // Exactly these fields declare a default (explicit false and 0 included).
  std::vector<std::string> declared;
  const Descriptor* d = MetricsQuery::descriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    // has_default_value() is about the schema text, not the value read. prediction reads false
    // above without being in the list, while a field with a written-out default of false is
    // listed.
    if (d->field(i)->has_default_value()) declared.push_back(d->field(i)->name());
  }
  EXPECT_THAT(declared,
              ElementsAreArray({"metric_entity", "start", "limit", "step", "result_format",
                                "order_by", "include_statistics", "pad_missing_data",
                                "include_refs", "dimension_aggregation", "sampling_level",
                                "dimension_filter_op", "validate_data", "dimension_limit",
                                "client_insights", "detailed_header", "aggregate_entity",
                                "microservice_levels", "aggregate_obj_id"}));

  // A value equal to its default is present once set and is written.
  q.set_limit(60);
  // The tag 20 is field 4 with wire type 0 (4 << 3 = 32), and 3C is 60. Presence decides what is
  // written, not a comparison with the default.
  EXPECT_EQ(Wire(q), "20 3C");
  q.set_limit(-1);
  // A negative value is sign-extended to 64 bits before it is encoded as a varint, so -1 takes ten
  // bytes after the tag although the limit is a small number.
  EXPECT_EQ(Wire(q), "20 FF FF FF FF FF FF FF FF FF 01");

  // Clearing restores the default texts and absence.
  q.set_start("2020-01-01T00:00:00");
  q.set_order_by("-metric_timestamp");
  q.Clear();
  EXPECT_FALSE(q.has_start());
  EXPECT_FALSE(q.has_order_by());
  EXPECT_EQ(q.start(), "1970-01-01T00:00:00");
  EXPECT_EQ(q.order_by(), "metric_timestamp");
  EXPECT_EQ(q.limit(), 60);
}

TEST(MetricsQueryRequest, Options) {
  const Descriptor* d = MetricsQuery::descriptor();
  // filters: the system's own deprecation mark, not the standard one.
  EXPECT_TRUE(Opts(d, "filters").GetExtension(deprecated));
  // The built-in deprecated option must stay unset, because it is a separate field of the options
  // and tools that look at one do not see the other.
  EXPECT_FALSE(Opts(d, "filters").deprecated());
  EXPECT_EQ(Opts(d, "filters").GetExtension(f_description), "Filters on the metrics. Not supported");
  EXPECT_EQ(Opts(d, "aggregate_obj_id").GetExtension(introduced_in), "17.2.1");
  // Help texts that are easy to "fix" by mistake: missing blanks, a
  // trailing blank, a misspelling.
  EXPECT_EQ(Opts(d, "limit").GetExtension(f_description),
            "Max number of metric samples per metric requestedEg. limit=100 implies return only "
            "100 samples");
  EXPECT_EQ(Opts(d, "tenant_uuid").GetExtension(f_description), "UUID of the Tenant. ");
  EXPECT_EQ(Opts(d, "dimension_aggregation").GetExtension(f_description),
            "Aggregations for dimensions. Eg. use dimenstion_aggregation=avg for averaged metric "
            "values");
  EXPECT_EQ(Opts(d, "metric_entity").GetExtension(f_description),
            "Describes the entity type for which metrics is requested. Eg. "
            "&metric_entity=VSERVER_METRICS_ENTITY");
  // Every field of the query has a help text.
  for (int i = 0; i < d->field_count(); ++i) {
    EXPECT_TRUE(d->field(i)->options().HasExtension(f_description)) << d->field(i)->name();
  }
  EXPECT_EQ(Opts(RumSampleQuery::descriptor(), "tenant_uuid").GetExtension(f_description),
            "UUID of the Tenant. ");

  // hyperlink_to "auto" on the identifiers of results.
  struct Link {
    // The descriptor is held next to the field name because one option is checked across several
    // message types.
    const Descriptor* d;
    const char* field;
  };
  for (const Link& l : {Link{MetricsDimensionData::descriptor(), "dimension_id"},
                        Link{MetricsDataHeader::descriptor(), "pool_uuid"},
                        Link{MetricsDataHeader::descriptor(), "entity_uuid"},
                        Link{MetricsDataHeader::descriptor(), "tenant_uuid"},
                        Link{MetricsDataHeader::descriptor(), "serviceengine_uuid"},
                        Link{MetricsQueryResponse::descriptor(), "entity_uuid"},
                        Link{RumSampleQueryResponse::descriptor(), "entity_uuid"}}) {
    EXPECT_EQ(Opts(l.d, l.field).GetExtension(hyperlink_to), "auto") << l.d->name() << "." << l.field;
  }
  EXPECT_EQ(Opts(MetricsDataHeader::descriptor(), "serviceengine_uuid").GetExtension(introduced_in),
            "17.2.8");
  // d is the MetricsQuery descriptor again, since l.d belonged to the loop. The identifier of the
  // request carries no link, unlike the field of the same name in the response.
  EXPECT_FALSE(Opts(d, "entity_uuid").HasExtension(hyperlink_to));
}

TEST(MetricsQueryRequest, RepeatedDimensionsAndUndeclaredNumbers) {
  MetricsQuery q;
  q.add_dimensions(METRICS_DIMENSION_BROWSER);
  q.add_dimensions(METRICS_DIMENSION_OS);
  // The list is written unpacked, with the tag repeated before each element. Field 24 with wire
  // type 0 is 24 << 3 = 192, which as a varint is C0 01.
  EXPECT_EQ(Wire(q), "C0 01 06 C0 01 02");

  // A parser must accept packed and unpacked elements for the same field, even mixed. C2 01 is
  // field 24 with wire type 2: the first input packs 06 and 02 together, the second sends 06 alone
  // and then a packed run of one.
  for (const char* input : {"C2 01 02 06 02", "C0 01 06 C2 01 01 02"}) {
    MetricsQuery p;
    ASSERT_TRUE(p.ParseFromString(Unhex(input))) << input;
    EXPECT_THAT(p.dimensions(), ElementsAre(METRICS_DIMENSION_BROWSER, METRICS_DIMENSION_OS))
        << input;
  }
  MetricsQuery with_unknown;
  ASSERT_TRUE(with_unknown.ParseFromString(Unhex("C2 01 03 06 0C 02")));
  // The undeclared 0C is taken out of the packed run, so two elements remain. It is written back
  // behind them, which means that its original place between 06 and 02 is lost on a round trip.
  EXPECT_EQ(with_unknown.dimensions_size(), 2);
  EXPECT_EQ(Wire(with_unknown), "C0 01 06 C0 01 02 C0 01 0C");

  // An encoded enum field with an undeclared number, and a predicate saying that the field is
  // still absent and reads as its default. The loop then checks that the number was kept and comes
  // out byte for byte.
  struct Case {
    const char* input;
    std::function<bool(const MetricsQuery&)> unchanged;
  };
  const Case cases[] = {
      {"08 09",
       [](const MetricsQuery& m) {
         return !m.has_metric_entity() && m.metric_entity() == VSERVER_METRICS_ENTITY;
       }},
      {"88 02 01",
       [](const MetricsQuery& m) { return !m.has_client_insights() && m.client_insights() == ACTIVE; }},
      {"F0 01 00",
       [](const MetricsQuery& m) {
         // The numbers of MetricsFilter start at 1, so even 0 is undeclared here. F0 01 is field
         // 30 with wire type 0.
         return !m.has_dimension_filter_op() && m.dimension_filter_op() == METRICS_FILTER_EQUALS;
       }},
      {"C8 01 06",
       [](const MetricsQuery& m) {
         // 6 falls into the gap between the declared values 5 and 100, so it is treated like a
         // number beyond the end.
         return !m.has_dimension_aggregation() &&
                m.dimension_aggregation() == METRICS_DIMENSION_AGG_NONE;
       }},
  };
  for (const Case& c : cases) {
    MetricsQuery m;
    ASSERT_TRUE(m.ParseFromString(Unhex(c.input))) << c.input;
    EXPECT_TRUE(c.unchanged(m)) << c.input;
    // One unknown field shows that the number was set aside and not dropped; without this a sender
    // with a newer schema would lose data when its query passes through here.
    EXPECT_EQ(Unknown(m).field_count(), 1) << c.input;
    EXPECT_EQ(Wire(m), c.input);
  }
  MetricsQuery all;
  // 64 is hexadecimal for 100, the value after the gap, so this input is recognised, unlike 6 on
  // the same field above.
  ASSERT_TRUE(all.ParseFromString(Unhex("C8 01 64")));
  EXPECT_EQ(all.dimension_aggregation(), METRICS_DIMENSION_AGG_ALL);

  // Fields with large numbers come after the others, whatever the
  // declaration says.
  MetricsQuery order;
  order.set_aggregate_obj_id(true);
  order.set_ipgroup("g");
  order.set_browser("b");
  // The fields were set in the order 60, 50, 18 and come out as 18, 50, 60. For example, 18 << 3 |
  // 2 = 146 gives the tag bytes 92 01, and 60 << 3 = 480 gives E0 03.
  EXPECT_EQ(Wire(order), "92 01 01 62 92 03 01 67 E0 03 01");
}

TEST(MetricsQueryRequest, InitializationOfFiltersAndBatches) {
  MetricsQuery q;
  // The pointer belongs to q and is used to complete the same filter step by step. Setting op is
  // not enough, and rel_param in turn needs both its metric_id and its right_arg.
  auto* filter = q.add_filters();
  filter->set_op(GE);
  EXPECT_FALSE(q.IsInitialized());
  filter->mutable_rel_param()->set_metric_id("l4_client.avg_bandwidth");
  EXPECT_FALSE(q.IsInitialized());
  filter->mutable_rel_param()->set_right_arg("10");
  EXPECT_TRUE(q.IsInitialized());

  MetricsQueryInfo info;
  EXPECT_EQ(info.id(), "");
  EXPECT_TRUE(MetricsQueryInfo::descriptor()->field(0)->has_default_value());
  EXPECT_FALSE(info.IsInitialized());
  MetricsQueryCollection batch;
  *batch.add_queries() = info;
  EXPECT_FALSE(batch.IsInitialized());
  // Calling the mutable accessor is enough to make the required query present. MetricsQuery has no
  // required field of its own, so an empty one completes the entry.
  batch.mutable_queries(0)->mutable_metrics_query();
  EXPECT_TRUE(batch.IsInitialized());

  MetricsDimensionData dim;
  dim.set_dimension_id("Chrome");
  EXPECT_FALSE(dim.IsInitialized());
  dim.set_dimension(METRICS_DIMENSION_METRIC_TIMESTAMP);
  EXPECT_TRUE(dim.IsInitialized());
}

// --------------------------------------------------------------------------
// MetricObjTypes

TEST(MetricsQueryCatalogue, PrefixesTypesAndKinds) {
  // One row for each field of the catalogue, in field order: row i describes the field at index i,
  // whose number is i + 1. kind is the number stored in the options of the record type, and
  // has_help tells whether the field itself has a description.
  struct Entry {
    const char* prefix;
    const char* type;
    int kind;
    bool has_help;
  };
  const Entry entries[] = {
      {"l4_server", "ServerL4MetricsObj", VSERVER_L4_SERVER, true},
      {"l4_client", "VserverL4MetricsObj", VSERVER_L4_CLIENT, true},
      {"l7_server", "ServerL7MetricsObj", VSERVER_L7_SERVER, true},
      {"l7_client", "VserverL7MetricsObj", VSERVER_L7_CLIENT, true},
      {"vm_stats", "VmStatsObj", VM_METRICS_OBJ, true},
      {"se_stats", "SeStatsObj", SE_METRICS_OBJ, true},
      {"controller_stats", "ControllerStatsObj", CONTROLLER_METRICS_OBJ, true},
      {"collection", "MetricCollections", METRICS_COLLECTION, false},
      {"rum", "MetricsRumAnalyticsObj", VSERVER_RUM, true},
      {"anomaly", "MetricsAnomalyObj", METRICS_ANOMALY_OBJ, false},
      {"healthscore", "MetricsHealthScoreObj", METRICS_HEALTHSCORE_OBJ, false},
      {"rum_browser", "MetricsRumPreaggBrowserObj", METRICS_RUM_PREAGG_BROWSER_OBJ, true},
      {"rum_url", "MetricsRumPreaggUrlObj", METRICS_RUM_PREAGG_URL_OBJ, true},
      {"rum_os", "MetricsRumPreaggOsObj", METRICS_RUM_PREAGG_OS_OBJ, true},
      {"rum_lang", "MetricsRumPreaggLangObj", METRICS_RUM_PREAGG_LANG_OBJ, true},
      {"rum_devtype", "MetricsRumPreaggDevtypeObj", METRICS_RUM_PREAGG_DEVTYPE_OBJ, true},
      {"rum_country", "MetricsRumPreaggCountryObj", METRICS_RUM_PREAGG_COUNTRY_OBJ, true},
      {"samples_blob", "MetricsRumSamplesBlobObj", METRICS_RESOURCE_TIMING_BLOB_OBJ, false},
      {"samples_dimension", "MetricsRumSamplesDimensionObj", METRICS_RESOURCE_TIMING_DIMENSION_OBJ,
       false},
      {"rum_ipgroup", "MetricsRumPreaggIPGroupObj", METRICS_RUM_PREAGG_IPGROUP_OBJ, true},
      {"dos", "MetricsDosAnalyticsObj", METRICS_DOS_OBJ, true},
      {"app_insights", "MetricsAppInsightsObj", METRICS_APP_INSIGHTS_OBJ, false},
      {"dns_client", "MetricsVserverDNSObj", METRICS_VSERVER_DNS_OBJ, true},
      {"dns_server", "MetricsServerDNSObj", METRICS_SERVER_DNS_OBJ, true},
      {"service_insights", "MetricsServiceInsightsObj", METRICS_SERVICE_INSIGHTS_OBJ, true},
      {"source_insights", "MetricsSourceInsightsObj", METRICS_SOURCE_INSIGHTS_OBJ, true},
      {"tenant_stats", "MetricsTenantStatsObj", METRICS_TENANT_STATS_OBJ, true},
      {"se_if", "MetricsSeIfStatsObj", METRICS_SE_IF_STATS_OBJ, true},
      {"user_metrics", "MetricsUserMetricsObj", METRICS_USER_METRICS_OBJ, true},
      {"waf_group", "MetricsWafGroupMetricsObj", METRICS_WAF_GROUP_OBJ, true},
      {"waf_tag", "MetricsWafTagMetricsObj", METRICS_WAF_TAG_OBJ, true},
      {"waf_rule", "MetricsWafRuleMetricsObj", METRICS_WAF_RULE_OBJ, true},
      {"process_stats", "ProcessStatsObj", METRICS_PROCESS_STATS_OBJ, true},
  };
  const Descriptor* d = MetricObjTypes::descriptor();
  // This must be fatal: the loop indexes both the descriptor and the entries array up to 33
  // without another bounds check, so a new field needs a new row and both counts changed.
  ASSERT_EQ(d->field_count(), 33);
  std::vector<int> kinds;
  for (int i = 0; i < 33; ++i) {
    const Entry& e = entries[i];
    const FieldDescriptor* f = d->field(i);
    SCOPED_TRACE(e.prefix);
    EXPECT_EQ(f->name(), e.prefix);
    EXPECT_EQ(f->number(), i + 1);
    EXPECT_TRUE(f->is_optional());
    // message_type() is null for a field that is no message, so the lines after this one depend on
    // the check being fatal.
    ASSERT_EQ(f->type(), FieldDescriptor::TYPE_MESSAGE);
    EXPECT_EQ(f->message_type()->full_name(), e.type);
    EXPECT_EQ(f->message_type()->file()->name(), "metrics.proto");
    // The kind is read from the record type in metrics.proto, not from the catalogue field, so the
    // row ties the two files together.
    EXPECT_EQ(f->message_type()->options().GetExtension(metrics_options).metrics_obj_type(), e.kind);
    EXPECT_EQ(f->options().HasExtension(f_description), e.has_help);
    kinds.push_back(e.kind);
  }
  EXPECT_EQ(Opts(d, "process_stats").GetExtension(f_description),
            "stats for processes running on controller");
  // Each kind has one field, except UNKNOWN and the six per-dimension
  // resource timing kinds.
  std::sort(kinds.begin(), kinds.end());
  // adjacent_find sees duplicates only when equal values are neighbours, so it relies on the sort
  // before it, as does the binary_search below. Returning end() means that no kind occurs twice.
  EXPECT_EQ(std::adjacent_find(kinds.begin(), kinds.end()), kinds.end());
  for (int k : {100, 119, 120, 121, 122, 123, 124}) {
    EXPECT_FALSE(std::binary_search(kinds.begin(), kinds.end(), k)) << k;
  }
}

TEST(MetricsQueryCatalogue, PresenceEncodingAndInitialization) {
  MetricObjTypes cat;
  EXPECT_TRUE(cat.IsInitialized());
  EXPECT_EQ(cat.ByteSizeLong(), 0u);
  // Reading an absent record gives the shared default instance and does not create one, which the
  // presence check after it confirms. The mutable accessors below do create the record.
  EXPECT_EQ(cat.l4_client().node_obj_id(), "");
  EXPECT_FALSE(cat.has_l4_client());

  cat.mutable_collection();
  // Field 8 with wire type 2 gives the tag 42 (8 << 3 | 2 = 66), and the length 00 shows that an
  // empty record is still written once it is present.
  EXPECT_EQ(Wire(cat), "42 00");
  EXPECT_TRUE(cat.IsInitialized());
  // The five record types without a required field never spoil it.
  cat.mutable_anomaly();
  cat.mutable_healthscore();
  cat.mutable_samples_blob();
  cat.mutable_samples_dimension();
  EXPECT_TRUE(cat.IsInitialized());
  // Mere presence of a record with a required field is enough to make the catalogue incomplete.
  // Setting node_obj_id repairs it, and l4_client then breaks it again in the same way.
  cat.mutable_rum_devtype();
  EXPECT_FALSE(cat.IsInitialized());
  cat.mutable_rum_devtype()->set_node_obj_id("vs-1");
  EXPECT_TRUE(cat.IsInitialized());
  cat.mutable_l4_client();
  EXPECT_FALSE(cat.IsInitialized());

  // Field 16 takes a two-byte tag; fields come out in number order.
  MetricObjTypes order;
  order.mutable_process_stats();
  order.mutable_rum_devtype();
  order.mutable_l4_server();
  // The tags can be traced from the numbers: 1 gives 0A, 16 << 3 | 2 = 130 gives 82 01, and 33 <<
  // 3 | 2 = 266 gives 8A 02. The records were created in the opposite order.
  EXPECT_EQ(Wire(order), "0A 00 82 01 00 8A 02 00");

  // Two occurrences of one field merge into one record.
  MetricObjTypes twice;
  // The first occurrence holds the text a in field 1; the second holds a little-endian double of
  // 1.0 in field 101. Both values must be readable afterwards, so the later record does not
  // replace the earlier one.
  ASSERT_TRUE(twice.ParseFromString(Unhex("42 03 0A 01 61 42 0A A9 06 00 00 00 00 00 00 F0 3F")));
  EXPECT_EQ(twice.collection().node_obj_id(), "a");
  EXPECT_EQ(twice.collection().sum_total_errors(), 1.0);
}

// --------------------------------------------------------------------------
// Responses

TEST(MetricsQueryResponses, DefaultsAndUndeclaredUnits) {
  MetricsDataHeader h;
  EXPECT_EQ(h.units(), METRIC_COUNT);
  EXPECT_TRUE(h.priority());
  EXPECT_FALSE(h.metrics_sum_agg_invalid());
  EXPECT_EQ(h.obj_id_type(), METRICS_OBJ_ID_TYPE_VIRTUALSERVICE);
  EXPECT_EQ(h.ByteSizeLong(), 0u);
  EXPECT_FALSE(MetricsDataHeader::descriptor()->FindFieldByName("obj_id_type")->has_default_value());
  EXPECT_EQ(MetricsDataHeader::descriptor()->FindFieldByNumber(9), nullptr);

  MetricsDataHeader parsed;
  // The header lacks its required name, so the partial parse is needed. 10 63 is field 2 with the
  // number 99, which is no declared unit and is therefore kept aside.
  ASSERT_TRUE(parsed.ParsePartialFromString(Unhex("10 63")));
  EXPECT_FALSE(parsed.has_units());
  EXPECT_EQ(parsed.units(), METRIC_COUNT);
  parsed.set_name("n");
  EXPECT_EQ(Wire(parsed), "0A 01 6E 10 63");

  MetricsQueryResponse r;
  EXPECT_EQ(r.metric_entity(), VSERVER_METRICS_ENTITY);
  EXPECT_TRUE(r.IsInitialized());
  EXPECT_EQ(r.ByteSizeLong(), 0u);
  // step and limit swap numbers against the query; wire order follows numbers.
  r.set_id("q1");
  r.set_metric_entity(VM_METRICS_ENTITY);
  r.set_entity_uuid("e");
  r.set_limit(2);
  r.set_step(1);
  r.set_metric_id("m");
  // Read by field number: 1 is metric_id, 4 is step, 5 is limit, 7 is entity_uuid, 8 is
  // metric_entity and 40 is id. C2 02 is 40 << 3 | 2 = 322, so the id that was set first is
  // written last.
  EXPECT_EQ(Wire(r), "0A 01 6D 20 01 28 02 3A 01 65 40 02 C2 02 02 71 31");

  // A list under field 1 is not the responses list (10).
  MetricsQueryCollectionResponse coll;
  // An unknown field does not make parsing fail, so a wrong field number shows up just as an empty
  // list. ParseFromString clears the message first, so the second parse starts without the unknown
  // field.
  ASSERT_TRUE(coll.ParseFromString(Unhex("0A 00")));
  EXPECT_EQ(coll.responses_size(), 0);
  EXPECT_EQ(Unknown(coll).field_count(), 1);
  ASSERT_TRUE(coll.ParseFromString(Unhex("52 00")));
  EXPECT_EQ(coll.responses_size(), 1);

  MetricsData point;
  // The count is signed in a data point, so -1 is stored and takes a ten-byte varint. The field of
  // the same name in MetricStatistics is unsigned, as the last check shows.
  point.set_num_samples(-1);
  EXPECT_FALSE(point.IsInitialized());
  // A required field has to be set, not to be non-zero: 0.0 counts as present and is written as
  // eight zero bytes after the tag 11.
  point.set_value(0.0);
  EXPECT_TRUE(point.IsInitialized());
  EXPECT_EQ(Wire(point), "11 00 00 00 00 00 00 00 00 18 FF FF FF FF FF FF FF FF FF 01");
  EXPECT_EQ(MetricStatistics::descriptor()->FindFieldByName("num_samples")->type(),
            FieldDescriptor::TYPE_UINT32);
}

TEST(MetricsQueryResponses, InitializationTravelsUp) {
  MetricsDataHeader header;
  header.set_name("l4_client.avg_bandwidth");
  header.mutable_statistics();  // no required field inside
  EXPECT_TRUE(header.IsInitialized());
  header.mutable_derivation_data()->set_metric_ids("a,b");
  EXPECT_FALSE(header.IsInitialized());

  MetricsQueryCollectionResponse coll;
  // The steps below use this pointer to break one nested record at a time and then repair it, so
  // that each change in the result has a single cause. It stays valid because no further series is
  // added.
  MetricsDataSeries* series = coll.add_responses()->add_series();
  *series->mutable_header() = header;
  EXPECT_FALSE(coll.IsInitialized());
  series->mutable_header()->mutable_derivation_data()->set_derivation_fn(METRICS_ALIAS);
  EXPECT_TRUE(coll.IsInitialized());
  // An interval needs both its start and its end, so half an interval deep in the header is enough
  // to make the whole collection incomplete.
  series->mutable_header()->add_missing_intervals()->set_start("t0");
  EXPECT_FALSE(coll.IsInitialized());
  series->mutable_header()->mutable_missing_intervals(0)->set_end("t1");
  EXPECT_TRUE(coll.IsInitialized());
  series->add_data();
  EXPECT_FALSE(coll.IsInitialized());
  series->mutable_data(0)->set_value(1);
  EXPECT_TRUE(coll.IsInitialized());
  // The dimension itself is required and still missing. This last step is not repaired, so coll
  // ends the test incomplete.
  series->mutable_header()->add_dimension_data()->set_dimension_id("x");
  EXPECT_FALSE(coll.IsInitialized());
}

// --------------------------------------------------------------------------
// Anomaly queries

TEST(MetricsQueryAnomalies, DefaultsAndEncoding) {
  AnomalyzerQuery q;
  EXPECT_EQ(q.ByteSizeLong(), 0u);
  EXPECT_EQ(q.metric_entity(), VSERVER_METRICS_ENTITY);
  EXPECT_EQ(q.start(), "1970-01-01T00:00:00");
  // The anomaly query has its own default of 50, where the metrics query has 60; the two messages
  // share field names but not their defaults.
  EXPECT_EQ(q.limit(), 50);
  EXPECT_EQ(q.step(), 5);
  EXPECT_EQ(q.result_format(), METRICS_FORMAT_JSON);
  EXPECT_EQ(q.order_by(), "metric_timestamp");
  EXPECT_EQ(q.model(), EXPONENTIAL_MOVING_AVG);
  // model and priority both read a sensible value when unset, but from different sources: model
  // falls back to the first value of its enum, while priority has a default written in the schema.
  EXPECT_FALSE(AnomalyzerQuery::descriptor()->FindFieldByName("model")->has_default_value());
  EXPECT_EQ(q.priority(), ANZ_PRIORITY_HIGH);
  EXPECT_TRUE(AnomalyzerQuery::descriptor()->FindFieldByName("priority")->has_default_value());
  EXPECT_TRUE(q.include_refs());
  EXPECT_EQ(q.aggregation(), METRICS_ANOMALY_AGG_NONE);
  EXPECT_EQ(q.aggregation_window(), 1);
  EXPECT_TRUE(q.include_related());
  EXPECT_EQ(q.dimension_filter_op(), METRICS_FILTER_EQUALS);
  EXPECT_TRUE(q.detailed_header());
  EXPECT_FALSE(q.aggregate_obj_id());
  EXPECT_FALSE(q.IsInitialized());
  q.set_entity_uuid("virtualservice-1");
  EXPECT_FALSE(q.IsInitialized());  // metric_entity is required, default or not
  q.set_metric_entity(VSERVER_METRICS_ENTITY);
  EXPECT_TRUE(q.IsInitialized());
  q.set_limit(50);
  // 08 01 is the entity, 12 10 announces the 16 letters of the uuid, and 30 32 is field 6 with the
  // value 50. The limit is field 6 here but field 4 in MetricsQuery, so the bytes of one query
  // cannot be read as the other.
  EXPECT_EQ(Wire(q), "08 01 12 10 76 69 72 74 75 61 6C 73 65 72 76 69 63 65 2D 31 30 32");
  q.Clear();
  EXPECT_EQ(q.ByteSizeLong(), 0u);
  EXPECT_EQ(q.limit(), 50);

  // model 3 is no value of AnomalyModels.
  AnomalyzerQuery m;
  ASSERT_TRUE(m.ParsePartialFromString(Unhex("50 03")));
  EXPECT_FALSE(m.has_model());
  EXPECT_EQ(m.model(), EXPONENTIAL_MOVING_AVG);
  EXPECT_EQ(Wire(m), "50 03");

  AnomalyData a;
  EXPECT_EQ(a.obj_id_type(), METRICS_OBJ_ID_TYPE_SERVER);
  EXPECT_EQ(a.anomaly_model(), EXPONENTIAL_MOVING_AVG);
  EXPECT_EQ(a.priority(), ANZ_PRIORITY_HIGH);
  // The setters run in an order unlike the field numbers, so the expected bytes prove that writing
  // sorts them. The empty context appears as 22 00, and the value 0 is written in full because it
  // was set.
  a.set_priority(ANZ_PRIORITY_LOW);
  a.set_pool_uuid("p");
  a.set_entity_uuid("e");
  a.set_obj_id_type(METRICS_OBJ_ID_TYPE_POOL);
  a.set_anomaly_model(HOLTWINTERS_AT_MS);
  a.mutable_anomaly_context();
  a.set_obj_id("o");
  a.set_timestamp("t");
  a.set_value(0);
  EXPECT_EQ(Wire(a),
            "09 00 00 00 00 00 00 00 00 12 01 74 1A 01 6F 22 00 28 08 30 02 3A 01 65 40 02 4A 01 "
            "70");

  // Declared default 0 on the optional doubles of the model contexts.
  for (const Descriptor* d : {HoltWintersCtx::descriptor(), AnomalyContext::descriptor(),
                              ExponentialMovingAverageCtx::descriptor()}) {
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      // Just the optional doubles should declare a default. Required doubles and nested records
      // are expected to have none, so the comparison works in both directions.
      const bool declared = f->is_optional() && f->type() == FieldDescriptor::TYPE_DOUBLE;
      EXPECT_EQ(f->has_default_value(), declared) << f->full_name();
    }
  }
}

TEST(MetricsQueryAnomalies, RequiredFieldsDeepInAResponse) {
  AnomalyzerQueryResponse r;
  r.set_start("s");
  r.set_stop("e");
  r.set_step(300);
  EXPECT_TRUE(r.IsInitialized());
  // A new series lacks its required header, and the header lacks its required name until the next
  // setter fills it.
  AnomalyDataSeries* s = r.add_series();
  EXPECT_FALSE(r.IsInitialized());
  s->mutable_header()->set_name("n");
  EXPECT_TRUE(r.IsInitialized());
  AnomalyData* point = s->add_data();
  point->set_value(1);
  point->set_timestamp("t");
  point->mutable_anomaly_context()->mutable_hw_at_as_context();  // nothing required
  EXPECT_TRUE(r.IsInitialized());
  ExponentialMovingAverageCtx* ema = point->mutable_anomaly_context()->mutable_ewma_context();
  ema->set_average(1);
  ema->set_max_std_dev(1);
  ema->set_deviation(1);
  ema->set_prediction(1);
  // Four of the required numbers are set and std_dev is left out on purpose, so this fails for
  // exactly one field, four levels below the response, and the next setter completes it.
  EXPECT_FALSE(r.IsInitialized());
  ema->set_std_dev(1);
  EXPECT_TRUE(r.IsInitialized());

  AnomalyzerQueryResponse other;
  other.add_series()->mutable_header()->set_name("second");
  // MergeFrom does not check required fields, so other may lack start, stop and step. r keeps its
  // own values for them and gains the series at the end of its list.
  r.MergeFrom(other);
  ASSERT_EQ(r.series_size(), 2);
  EXPECT_EQ(r.series(1).header().name(), "second");
}

// --------------------------------------------------------------------------
// Related entities and RUM samples

TEST(MetricsQueryRelated, ListsKeepTheirOwnNumbers) {
  VirtualServiceRelatedEntities rel;
  rel.set_virtualservice_uuid("vs");
  EXPECT_TRUE(rel.IsInitialized());
  auto* server = rel.add_servers();
  // An explicitly set empty text counts as present, which satisfies the required check and is
  // written as 0A 00 inside the server record.
  server->set_slug("");
  server->set_uuid("s");
  auto* se = rel.add_serviceengines();
  se->set_slug("se");
  se->set_uuid("u");
  EXPECT_TRUE(rel.IsInitialized());
  // Servers use field 2 (tag 12, five bytes) and service engines use field 4 (tag 22, seven
  // bytes). Inside both, slug is field 1 and uuid is field 2, so the outer number alone tells the
  // lists apart.
  EXPECT_EQ(Wire(rel), "0A 02 76 73 12 05 0A 00 12 01 73 22 07 0A 02 73 65 12 01 75");
  rel.add_pools()->set_slug("p");
  EXPECT_FALSE(rel.IsInitialized());
  VirtualServiceRelatedEntities back;
  // The partial serializer writes the pool without its uuid. A strict parse reports failure for
  // these bytes, while the partial parse below accepts them and keeps the incomplete pool.
  EXPECT_FALSE(back.ParseFromString(rel.SerializePartialAsString()));
  ASSERT_TRUE(back.ParsePartialFromString(rel.SerializePartialAsString()));
  EXPECT_EQ(back.servers_size(), 1);
  EXPECT_EQ(back.pools_size(), 1);
  EXPECT_EQ(back.serviceengines(0).slug(), "se");
}

TEST(MetricsQueryRum, DefaultsDimensionsAndOrder) {
  RumSampleQuery q;
  EXPECT_EQ(q.ByteSizeLong(), 0u);
  EXPECT_EQ(q.metric_entity(), VSERVER_METRICS_ENTITY);
  EXPECT_EQ(q.sample_type(), METRICS_RUM_LAST_SAMPLE);
  EXPECT_EQ(q.limit(), 5);
  EXPECT_EQ(q.result_format(), METRICS_FORMAT_JSON);
  EXPECT_FALSE(q.include_refs());
  EXPECT_EQ(q.start(), "1970-01-01T00:00:00");
  EXPECT_EQ(q.duration(), 86400);
  EXPECT_EQ(q.dimension_filter_op(), METRICS_FILTER_EQUALS);
  EXPECT_FALSE(q.prediction());
  EXPECT_TRUE(RumSampleQuery::descriptor()->FindFieldByName("prediction")->has_default_value());
  EXPECT_FALSE(RumSampleQuery::descriptor()->FindFieldByName("sample_type")->has_default_value());

  // Packed input with an undeclared element in the middle.
  RumSampleQuery p;
  ASSERT_TRUE(p.ParsePartialFromString(Unhex("DA 01 03 01 0A 02")));
  EXPECT_THAT(p.dimensions(), ElementsAre(METRICS_DIMENSION_COUNTRY, METRICS_DIMENSION_OS));
  // DA 01 is field 27 packed and D8 01 is the same field unpacked. The undeclared 0A moves from
  // the middle to the end, as in the dimensions of MetricsQuery.
  EXPECT_EQ(Wire(p), "D8 01 01 D8 01 02 D8 01 0A");

  RumSampleQuery order;
  order.set_ipgroup("g");
  order.set_prediction(false);
  order.set_duration(86400);
  order.set_limit(5);
  // Values equal to their defaults are written too, since they were set: 68 05 is the limit, and
  // 80 A3 05 is 0 + 35 * 128 + 5 * 16384 = 86400. prediction is field 36 and so precedes ipgroup
  // at 50.
  EXPECT_EQ(Wire(order), "68 05 D0 01 80 A3 05 A0 02 00 92 03 01 67");

  RumSampleData sample;
  sample.mutable_navigation_timing()->set_id(1);
  sample.set_browser("b");
  sample.set_url("u");
  sample.set_method("m");
  sample.mutable_client_ip_addr()->set_addr("a");
  sample.set_node_obj_id("n");
  sample.add_contexts()->set_key("k");
  // The number order is 1, 100, 103, 104, 110, 200, 203, which differs from both the declaration
  // and the setters. For example, 200 << 3 | 2 = 1602 gives C2 0C, followed by three bytes for the
  // timing's id.
  EXPECT_EQ(Wire(sample),
            "0A 01 6E A2 06 03 0A 01 61 BA 06 01 75 C2 06 01 6D F2 06 01 62 C2 0C 03 A0 06 01 "
            "DA 0C 03 0A 01 6B");
  EXPECT_FALSE(sample.IsInitialized());  // address without type, context without value
  sample.mutable_client_ip_addr()->set_type(V6);
  // An empty value is enough here, because the required check looks at presence and not at
  // content.
  sample.mutable_contexts(0)->set_value("");
  EXPECT_TRUE(sample.IsInitialized());
  // clear_id() removes the required id but leaves the timing record present, so the sample becomes
  // incomplete again.
  sample.mutable_navigation_timing()->clear_id();
  EXPECT_FALSE(sample.IsInitialized());

  RumSampleQueryResponse resp;
  EXPECT_EQ(resp.metric_entity(), VSERVER_METRICS_ENTITY);
  resp.set_metric_entity(SE_METRICS_ENTITY);
  resp.set_entity_uuid("e");
  resp.add_series()->mutable_header()->set_sample_type(METRICS_RUM_HIGH_LATENCY);
  EXPECT_TRUE(resp.IsInitialized());
  // The series is field 6 and comes first, though it is declared last. Its four bytes hold a
  // header of two bytes, 18 02, which is field 3 with the sample type 2.
  EXPECT_EQ(Wire(resp), "32 04 0A 02 18 02 3A 01 65 40 03");

  // Two contexts with one key stay two.
  HStoreData kv;
  kv.set_key("k");
  EXPECT_FALSE(kv.IsInitialized());
  kv.set_value("v");
  RumSampleData two;
  *two.add_contexts() = kv;
  *two.add_contexts() = kv;
  RumSampleData back;
  // contexts is a plain repeated field and not a map, so the parser appends both pairs without
  // comparing keys. A reader that needs unique keys has to handle duplicates itself.
  ASSERT_TRUE(back.ParsePartialFromString(two.SerializePartialAsString()));
  EXPECT_EQ(back.contexts_size(), 2);
}

}  // namespace
