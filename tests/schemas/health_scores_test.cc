// Health scores: the file's layout, the score wrapper shape, the health-tree
// and metric options read through the descriptors, declared defaults, the
// recursive initialization of the score tree, unknown data and encodings.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "health_score.pb.h"
#include "options.pb.h"
#include "tests/schemas/schema_test_support.h"

namespace {

using namespace kuv::testing::schema;

// The generated pool holds the descriptors of .proto files linked into the binary, keyed by import
// path. A lookup that finds nothing gives null, so callers assert on the result before looping
// over the file.
const FileDescriptor* ScoreFile() {
  return DescriptorPool::generated_pool()->FindFileByName("health_score.proto");
}

// Sets both the kind and the uuid because an entity without them does not count as initialized,
// and that would make any message holding it uninitialized as well. Tests on required fields can
// then fail for the one field they leave out.
HealthScoreEntity Entity() {
  HealthScoreEntity e;
  e.set_metrics_entity(VSERVER_METRICS_ENTITY);
  e.set_entity_uuid("virtualservice-1");
  return e;
}

// Names are kept as strings so that the wrapper test can look each type up and derive its data
// type by appending "Data". ServiceEnginePerformanceScoreData has no wrapper of its own, so no
// such name appears here.
const std::vector<std::string> kWrappers = {
    "ControllerAnomalyScore",         "ControllerResourcesScore",
    "ServiceEngineAnomalyScore",      "ServiceEngineResourcesScore",
    "ServerPerformanceScore",         "ServerAnomalyScore",
    "ServerResourcesScore",           "PoolPerformanceScore",
    "PoolAnomalyScore",               "PoolResourcesScore",
    "VirtualServiceAnomalyScore",     "VirtualServicePerformanceScore",
    "VirtualServiceResourcesScore",   "ApplicationAnomalyScore",
    "ApplicationPerformanceScore",    "ApplicationResourcesScore",
};

// ---------------------------------------------------------------------------
// File layout

TEST(HealthScoreFile, ImportsAndDeclarationOrder) {
  // The arguments are the file name, the imports, the top-level messages and the top-level enums,
  // followed by the layout flags. A new message or enum in the .proto needs an entry here at its
  // place of declaration.
  ExpectFileFrame({"health_score.proto",
                   {"common.proto", "options.proto", "metrics_query.proto"},
                   {"HealthScoreEntity", "ControllerResourcesScoreData", "ControllerAnomalyScoreData",
                    "ControllerAnomalyScore", "ControllerResourcesScore",
                    "ServiceEnginePerformanceScoreData", "ServiceEngineResourcesScoreData",
                    "ServiceEngineAnomalyScoreData", "ServiceEngineAnomalyScore",
                    "ServiceEngineResourcesScore", "ServerPerformanceScoreData", "ServerPerformanceScore",
                    "ServerAnomalyScoreData", "ServerAnomalyScore", "ServerResourcesScoreData",
                    "ServerResourcesScore", "PoolPerformanceScoreData", "PoolAnomalyScoreData",
                    "PoolResourcesScoreData", "PoolPerformanceScore", "PoolAnomalyScore",
                    "PoolResourcesScore", "VirtualServicePerformanceScoreData",
                    "VirtualServiceAnomalyScoreData", "VirtualServiceResourcesScoreData",
                    "VirtualServiceAnomalyScore", "VirtualServicePerformanceScore",
                    "VirtualServiceResourcesScore", "ApplicationAnomalyScoreData",
                    "ApplicationPerformanceScoreData", "ApplicationResourcesScoreData",
                    "ApplicationAnomalyScore", "ApplicationPerformanceScore", "ApplicationResourcesScore",
                    "HealthScoreQuery", "HealthScoreIndicator", "HealthScoreIndicatorData",
                    "HealthScorePerformanceData", "HealthScoreAnomalyData", "HealthScoreResourcesData",
                    "HealthScoreSecurityData", "ServiceEngineDosAttackLevel",
                    "ServiceEngineDosAttackLevelData", "DosAttackLevelData", "SslScoreData",
                    "HealthScoreData", "HealthScoreMetric", "HealthScoreTypeContributorData",
                    "HealthScoreHeader", "HealthScoreDataSeries", "HealthScoreQueryResponse"},
                   {"HealthScoreType", "HealthScoreLevel", "HealthScoreAggregationOp", "HealthTreeNodeType"}},
                  {.no_nested_enums = true, .no_oneofs = true});

  // Types taken from metrics_query.
  EXPECT_EQ(Field("HealthScoreHeader", "statistics")->message_type()->file()->name(),
            "metrics_query.proto");
  // message_type() is null for a scalar field and enum_type() is null for a field that is not an
  // enum, so these lines also depend on the kind of each field.
  EXPECT_EQ(Field("HealthScoreHeader", "missing_intervals")->message_type()->name(),
            "MetricsMissingDataInterval");
  EXPECT_EQ(Field("HealthScoreQuery", "result_format")->enum_type()->name(), "MetricsFormat");
  EXPECT_EQ(Field("HealthScoreQuery", "dimension_aggregation")->enum_type()->name(),
            "MetricsDimensionAggregationFunction");
}

TEST(HealthScoreFile, FieldsAreDeclaredInTheirOwnOrder) {
  // Each list gives field numbers in the order of declaration, which is seldom ascending. In
  // ServerPerformanceScoreData, field(0) has number 4 and field(1) has number 1. Moving a field in
  // the .proto fails this test although the wire format stays the same, because serialization goes
  // by number.
  const std::map<std::string, std::vector<int>> order = {
      {"ServerPerformanceScoreData", {4, 1, 2, 5, 7, 10, 11, 13, 14, 15}},
      {"PoolPerformanceScoreData", {6, 4, 3, 1, 2, 5, 7, 10, 11}},
      {"VirtualServicePerformanceScoreData", {1, 7, 6, 5, 2, 3, 8, 9, 4, 12, 11}},
      {"ApplicationPerformanceScoreData", {1, 2, 7, 6}},
      {"HealthScorePerformanceData", {1, 8, 9, 2, 3, 5, 6, 7}},
      {"ControllerAnomalyScoreData", {5, 1, 3, 10, 11}},
      {"ServiceEngineAnomalyScoreData", {5, 1, 3, 2, 4, 10, 11}},
      {"ServerAnomalyScoreData", {4, 1, 5, 2, 6, 3, 7, 10, 11, 13, 14}},
      {"PoolAnomalyScoreData", {6, 5, 1, 3, 2, 4, 7, 12, 10, 11}},
      {"VirtualServiceAnomalyScoreData", {1, 8, 9, 2, 3, 4, 5, 6, 7}},
      {"ApplicationAnomalyScoreData", {1, 2, 7, 6}},
      {"HealthScoreAnomalyData", {1, 8, 9, 2, 3, 4, 5, 6, 7}},
      {"ServiceEngineResourcesScoreData", {1, 2, 3, 4, 7, 8, 9, 10, 11, 14, 15, 16, 13, 20, 21}},
      {"ServerResourcesScoreData", {1, 13, 14, 3, 5, 4, 6, 7, 8, 9, 12, 15, 10, 11}},
      {"PoolResourcesScoreData", {6, 5, 12, 1, 10, 11, 7}},
      {"VirtualServiceResourcesScoreData", {4, 7, 6, 1, 2, 3, 5, 8, 9}},
      {"ApplicationResourcesScoreData", {1, 2, 7, 6}},
      {"HealthScoreResourcesData", {1, 8, 9, 2, 3, 4, 5, 6, 7}},
      {"HealthScoreSecurityData", {1, 8, 9, 10, 11, 21, 20}},
      {"DosAttackLevelData", {1, 2, 6, 7, 10, 11, 12, 13, 16, 17, 18, 14, 15, 19, 20, 21}},
      {"HealthScoreData", {1, 2, 3, 4, 12, 5, 20, 21, 13, 14, 10, 11, 15, 16, 22, 23}},
      {"HealthScoreHeader", {1, 7, 4, 5, 6, 8, 9, 10, 20, 11, 12, 13, 2, 14, 15}},
      {"HealthScoreQueryResponse", {1, 16, 2, 3, 4, 13, 14, 15}},
  };
  for (const auto& [name, numbers] : order) {
    const Descriptor* d = Type(name);
    // ASSERT ends the whole test at the first unknown name, since the loop below would dereference
    // a null descriptor.
    ASSERT_NE(d, nullptr);
    std::vector<int> got;
    // field(i) counts by position in the message, not by field number, which is what makes the
    // declaration order visible.
    for (int i = 0; i < d->field_count(); ++i) got.push_back(d->field(i)->number());
    // Comparing whole vectors catches an added, removed or renumbered field as well as a moved
    // one.
    EXPECT_EQ(got, numbers) << name;
  }
}

// ---------------------------------------------------------------------------
// Enums

TEST(HealthScoreEnums, DeclaredValuesAndTheMisspeltAverage) {
  // A pointer to the generated IsValid function stands for each enum, so that four unrelated enum
  // types fit in one table.
  struct Case {
    bool (*valid)(int);
    std::set<int> numbers;
  };
  // The aggregation and node type enums have no zero value, unlike the type and level enums. Zero
  // is therefore an undeclared number for them.
  const Case cases[] = {
      {HealthScoreType_IsValid, {0, 1, 2, 3, 4}},
      {HealthScoreLevel_IsValid, {0, 1}},
      {HealthScoreAggregationOp_IsValid, {1, 2, 3}},
      {HealthTreeNodeType_IsValid, {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    std::set<int> valid;
    // The probe runs past both ends of the declared numbers, whose largest is 8. A value added
    // anywhere from -2 to 20 turns up as an extra member of the set and fails the comparison.
    for (int n = -2; n <= 20; ++n) {
      if (c.valid(n)) valid.insert(n);
    }
    EXPECT_EQ(valid, c.numbers);
  }

  // value(i) indexes by declaration, not by number: index 0 is number 1, HEALTH_AGG_SUM. The count
  // is asserted first so that the three index accesses stay in range.
  const auto* agg = HealthScoreAggregationOp_descriptor();
  ASSERT_EQ(agg->value_count(), 3);
  EXPECT_EQ(agg->value(0)->name(), "HEALTH_AGG_SUM");
  EXPECT_EQ(agg->value(1)->name(), "HEALTH_AGG_MIN");
  EXPECT_EQ(agg->value(2)->name(), "HEATLH_AGG_AVG");
  // The generated _MIN and _MAX constants are the lowest and highest numbers, not enumerators of
  // those names. SUM is 1, the average is 2 and HEALTH_AGG_MIN is 3, so the constant ending in
  // _MAX equals HEALTH_AGG_MIN.
  EXPECT_EQ(HealthScoreAggregationOp_MIN, HEALTH_AGG_SUM);
  EXPECT_EQ(HealthScoreAggregationOp_MAX, HEALTH_AGG_MIN);
  // ARRAYSIZE is the highest number plus one, 3 + 1 = 4, and not the count of values, which is 3.
  // It is the size an array needs to be indexed by the enum number.
  EXPECT_EQ(HealthScoreAggregationOp_ARRAYSIZE, 4);
  EXPECT_EQ(HealthScoreAggregationOp_Name(static_cast<HealthScoreAggregationOp>(2)),
            "HEATLH_AGG_AVG");
  HealthScoreAggregationOp op;
  // Parse matches the declared spelling exactly, so the spelling is part of the contract for
  // anything that reads the enum by name. A failed Parse does not give op a value, which is why
  // the successful one is asserted before op is read.
  EXPECT_FALSE(HealthScoreAggregationOp_Parse("HEALTH_AGG_AVG", &op));
  ASSERT_TRUE(HealthScoreAggregationOp_Parse("HEATLH_AGG_AVG", &op));
  EXPECT_EQ(op, 2);

  // Again the highest number plus one: HEALTHTREE_NODE_TYPE_OTHER is 8, so the size is 9.
  EXPECT_EQ(HealthTreeNodeType_ARRAYSIZE, 9);
  EXPECT_EQ(HEALTHTREE_NODE_TYPE_OTHER, 8);
  EXPECT_EQ(HEALTH_SECURITY_THREAT_LEVEL, 4);
  EXPECT_EQ(HEALTH_DETAIL, 1);
}

// ---------------------------------------------------------------------------
// Score wrappers

TEST(ScoreWrappers, SixteenMessagesOfOneShape) {
  // The wrappers whose score_data field carries has_dominant_contributors explicitly. The value
  // set there is false, the same as an absent option reads, so the loop has to test presence to
  // tell these from the rest.
  const std::set<std::string> dominant = {"ServiceEngineAnomalyScore", "ServerAnomalyScore",
                                          "PoolAnomalyScore"};
  for (const std::string& name : kWrappers) {
    SCOPED_TRACE(name);
    const Descriptor* d = Type(name);
    ASSERT_NE(d, nullptr);
    // Asserted rather than expected because the four field(i) calls below are valid only for
    // existing positions.
    ASSERT_EQ(d->field_count(), 4);
    // A size of zero means that no option is set on the message itself. The metrics entity option
    // sits on the data messages instead.
    EXPECT_EQ(d->options().ByteSizeLong(), 0u);

    // Positions are fixed at value, reason, entity, data. The first three also have the numbers 1,
    // 2 and 3, while the number of the fourth depends on the wrapper.
    const FieldDescriptor* value = d->field(0);
    const FieldDescriptor* reason = d->field(1);
    const FieldDescriptor* entity = d->field(2);
    const FieldDescriptor* data = d->field(3);
    EXPECT_EQ(value->name(), "value");
    EXPECT_EQ(value->number(), 1);
    EXPECT_TRUE(value->is_required());
    EXPECT_EQ(value->type(), FieldDescriptor::TYPE_DOUBLE);
    EXPECT_EQ(reason->name(), "reason");
    EXPECT_EQ(reason->number(), 2);
    EXPECT_TRUE(reason->is_required());
    EXPECT_EQ(entity->name(), "hs_entity");
    EXPECT_EQ(entity->number(), 3);
    EXPECT_TRUE(entity->is_required());
    // Descriptors from one pool are unique per type, so comparing the pointers is enough to
    // compare the types.
    EXPECT_EQ(entity->message_type(), HealthScoreEntity::descriptor());
    EXPECT_EQ(data->name(), "score_data");
    EXPECT_FALSE(data->is_required());
    EXPECT_FALSE(data->is_repeated());
    ASSERT_NE(data->message_type(), nullptr);
    // The pairing is by name: PoolAnomalyScore must hold PoolAnomalyScoreData. A wrapper renamed
    // without its data message fails here.
    EXPECT_EQ(data->message_type()->name(), name + "Data");

    // rfind with position 0 can match only at the start, which makes it a prefix test. It picks
    // the three VirtualService and three Application wrappers; they put score_data at number 5,
    // the other ten at 4.
    const bool five = name.rfind("VirtualService", 0) == 0 || name.rfind("Application", 0) == 0;
    EXPECT_EQ(data->number(), five ? 5 : 4);
    // Number 4 stays undeclared in those six. The encoding tests depend on this when they feed
    // field 4 to VirtualServiceAnomalyScore and expect it among the unknown fields.
    if (five) EXPECT_EQ(d->FindFieldByNumber(4), nullptr);

    // hstree_node false is present on hs_entity only; both read false.
    EXPECT_TRUE(entity->options().HasExtension(hstree_node));
    // GetExtension on an absent bool option returns its default, so the value alone cannot show
    // whether the option was written in the .proto. HasExtension makes that distinction.
    EXPECT_FALSE(entity->options().GetExtension(hstree_node));
    EXPECT_FALSE(value->options().HasExtension(hstree_node));
    EXPECT_FALSE(value->options().GetExtension(hstree_node));
    // Presence must agree with membership of the set in both directions, so adding the option to a
    // fourth wrapper fails just as removing it from one of the three does.
    EXPECT_EQ(data->options().HasExtension(has_dominant_contributors), dominant.count(name) == 1);
    EXPECT_FALSE(data->options().GetExtension(has_dominant_contributors));
    EXPECT_FALSE(data->has_default_value());
  }

  // Same numbers, but nothing required and two declared defaults.
  const Descriptor* se = ServiceEngineDosAttackLevel::descriptor();
  // ServiceEngineDosAttackLevel is kept out of kWrappers because the loop above insists on
  // required fields and on the absence of a default for score_data.
  ASSERT_EQ(se->field_count(), 4);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(se->field(i)->is_required()) << i;
  // has_default_value reports a default written in the .proto, even where it equals what an
  // undeclared field would read anyway.
  EXPECT_TRUE(se->FindFieldByName("value")->has_default_value());
  EXPECT_TRUE(se->FindFieldByName("reason")->has_default_value());
  EXPECT_EQ(se->FindFieldByName("reason")->default_value_string(), "");
  EXPECT_EQ(se->FindFieldByName("score_data")->message_type(),
            ServiceEngineDosAttackLevelData::descriptor());
  EXPECT_TRUE(Opts("ServiceEngineDosAttackLevel", "hs_entity").HasExtension(hstree_node));
  ServiceEngineDosAttackLevel level;
  // With nothing required, a fresh message is complete, and defaults are never written to the wire
  // while their fields are unset.
  EXPECT_TRUE(level.IsInitialized());
  EXPECT_EQ(level.SerializeAsString(), "");
  EXPECT_EQ(level.reason(), "");
}

// ---------------------------------------------------------------------------
// Options

TEST(HealthScoreOptions, MetricsEntityOnTheTwentyDataMessagesOnly) {
  // Server and pool data are tied to the virtual service entity, not to a pool entity. The split
  // is eleven VSERVER, four SE, two CONTROLLER and three APPLICATION entries, twenty in total.
  const std::map<std::string, MetricsEntityType> entity = {
      {"ServerPerformanceScoreData", VSERVER_METRICS_ENTITY},
      {"ServerAnomalyScoreData", VSERVER_METRICS_ENTITY},
      {"ServerResourcesScoreData", VSERVER_METRICS_ENTITY},
      {"PoolPerformanceScoreData", VSERVER_METRICS_ENTITY},
      {"PoolAnomalyScoreData", VSERVER_METRICS_ENTITY},
      {"PoolResourcesScoreData", VSERVER_METRICS_ENTITY},
      {"VirtualServicePerformanceScoreData", VSERVER_METRICS_ENTITY},
      {"VirtualServiceAnomalyScoreData", VSERVER_METRICS_ENTITY},
      {"VirtualServiceResourcesScoreData", VSERVER_METRICS_ENTITY},
      {"DosAttackLevelData", VSERVER_METRICS_ENTITY},
      {"SslScoreData", VSERVER_METRICS_ENTITY},
      {"ServiceEnginePerformanceScoreData", SE_METRICS_ENTITY},
      {"ServiceEngineResourcesScoreData", SE_METRICS_ENTITY},
      {"ServiceEngineAnomalyScoreData", SE_METRICS_ENTITY},
      {"ServiceEngineDosAttackLevelData", SE_METRICS_ENTITY},
      {"ControllerResourcesScoreData", CONTROLLER_METRICS_ENTITY},
      {"ControllerAnomalyScoreData", CONTROLLER_METRICS_ENTITY},
      {"ApplicationAnomalyScoreData", APPLICATION_METRICS_ENTITY},
      {"ApplicationPerformanceScoreData", APPLICATION_METRICS_ENTITY},
      {"ApplicationResourcesScoreData", APPLICATION_METRICS_ENTITY},
  };
  const FileDescriptor* file = ScoreFile();
  ASSERT_NE(file, nullptr);
  // Walking the file instead of the table lets the test check messages outside the table as well:
  // those must carry no message options.
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    const auto it = entity.find(d->name());
    if (it == entity.end()) {
      EXPECT_EQ(d->options().ByteSizeLong(), 0u) << d->name();
      continue;
    }
    EXPECT_TRUE(d->options().HasExtension(metrics_entity)) << d->name();
    EXPECT_EQ(d->options().GetExtension(metrics_entity), it->second) << d->name();
    // ListFields returns the set fields, extensions included. Since metrics_entity was just found
    // present, a size of 1 proves that it is the sole recognized option on the message.
    std::vector<const FieldDescriptor*> set;
    d->options().GetReflection()->ListFields(d->options(), &set);
    EXPECT_EQ(set.size(), 1u) << d->name();
  }
}

TEST(HealthScoreOptions, HowManyFieldsCarryEachOption) {
  // Each += adds a bool, so 0 or 1, and creates its key at zero on first use. An option that no
  // field carries would therefore show up with count 0 rather than be missing from the map.
  std::map<std::string, int> count;
  const FileDescriptor* file = ScoreFile();
  ASSERT_NE(file, nullptr);
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    for (int j = 0; j < d->field_count(); ++j) {
      const FieldOptions& o = d->field(j)->options();
      EXPECT_FALSE(o.deprecated()) << d->field(j)->full_name();  // only the custom flag is used
      count["f_description"] += o.HasExtension(f_description);
      count["hyperlink_to"] += o.HasExtension(hyperlink_to);
      count["metrics_id_options"] += o.HasExtension(metrics_id_options);
      count["metric_units"] += o.HasExtension(metric_units);
      // This is the custom extension named deprecated, a different option from the built-in flag
      // of FieldOptions read by o.deprecated() above.
      count["deprecated"] += o.HasExtension(deprecated);
      count["hstree_node"] += o.HasExtension(hstree_node);
      count["has_dominant_contributors"] += o.HasExtension(has_dominant_contributors);
      count["hstree_linkto"] += o.HasExtension(hstree_linkto);
      count["hstree_combine_fn"] += o.HasExtension(hstree_combine_fn);
      count["hsval_enum"] += o.HasExtension(hsval_enum);
      // Set values: the bool tree options only ever false, deprecated only true.
      if (o.HasExtension(hstree_node)) EXPECT_FALSE(o.GetExtension(hstree_node));
      if (o.HasExtension(has_dominant_contributors)) {
        EXPECT_FALSE(o.GetExtension(has_dominant_contributors));
      }
      if (o.HasExtension(deprecated)) EXPECT_TRUE(o.GetExtension(deprecated));
      // STRING is the one unit that occurs, and the nine fields carrying it are the SslScoreData
      // attributes other than self_signed_cert.
      if (o.HasExtension(metric_units)) EXPECT_EQ(o.GetExtension(metric_units), STRING);
      if (o.HasExtension(metrics_id_options)) {
        // Checks the presence of the object type and not its value, so an entry relying on the
        // enum's default is rejected. The table of metric sources further down checks values for a
        // sample.
        EXPECT_TRUE(o.GetExtension(metrics_id_options).has_metrics_obj_type())
            << d->field(j)->full_name();
      }
    }
  }
  // These totals back up the hand-written tables below. The nine hstree_linkto, eight
  // hstree_combine_fn and six hsval_enum uses are exactly the non-empty rows there, so an option
  // added to some other field changes a total here. Adding or removing one in the .proto means
  // updating the number.
  EXPECT_EQ(count, (std::map<std::string, int>{{"f_description", 111},
                                                {"hyperlink_to", 28},
                                                {"metrics_id_options", 54},
                                                {"metric_units", 9},
                                                {"deprecated", 8},
                                                {"hstree_node", 49},
                                                {"has_dominant_contributors", 9},
                                                {"hstree_linkto", 9},
                                                {"hstree_combine_fn", 8},
                                                {"hsval_enum", 6}}));
}

TEST(HealthScoreOptions, TreeLinksNameTheSlotOfTheChildsScoreData) {
  // Absent options are written as empty strings here, since an absent string option reads as
  // empty; the checks test the combine function for presence separately.
  struct Case {
    const char* message;
    const char* field;
    const char* linkto;     // "" when absent
    const char* combine;    // "" when absent
  };
  // The performance list combines with min and the other seven combining lists with max. Two
  // DosAttackLevelData lists point at the same slot, yet only the second has a combine function.
  // The three application lists carry neither option.
  const Case cases[] = {
      {"VirtualServicePerformanceScoreData", "pool_performance_scores",
       "HealthScorePerformanceData.pool_performance", "min"},
      {"PoolAnomalyScoreData", "server_anomaly_scores", "HealthScoreAnomalyData.server_anomaly",
       "max"},
      {"VirtualServiceAnomalyScoreData", "pool_anomaly_scores",
       "HealthScoreAnomalyData.pool_anomaly", "max"},
      {"VirtualServiceAnomalyScoreData", "serviceengine_anomaly_scores",
       "HealthScoreAnomalyData.serviceengine_anomaly", "max"},
      {"PoolResourcesScoreData", "server_resources_scores",
       "HealthScoreResourcesData.server_resources", "max"},
      {"VirtualServiceResourcesScoreData", "pool_resources_scores",
       "HealthScoreResourcesData.pool_resources", "max"},
      {"VirtualServiceResourcesScoreData", "serviceengine_resources_scores",
       "HealthScoreResourcesData.serviceengine_resources", "max"},
      {"DosAttackLevelData", "serviceengine_dosattklevel_scores",
       "HealthScoreSecurityData.serviceengine_dos_attack_level_data", ""},
      {"DosAttackLevelData", "serviceengine_dos_attack_level_scores",
       "HealthScoreSecurityData.serviceengine_dos_attack_level_data", "max"},
      {"ApplicationPerformanceScoreData", "virtualservice_performance_scores", "", ""},
      {"ApplicationAnomalyScoreData", "virtualservice_anomaly_scores", "", ""},
      {"ApplicationResourcesScoreData", "virtualservice_resources_scores", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.message) + "." + c.field);
    const FieldDescriptor* list = Field(c.message, c.field);
    ASSERT_NE(list, nullptr);
    // The links belong to lists of child wrappers, so a field changed from repeated to singular
    // stops the test before its options are compared.
    ASSERT_TRUE(list->is_repeated());
    const FieldOptions& o = list->options();
    EXPECT_EQ(o.GetExtension(hstree_linkto), c.linkto);
    // The first character tells whether the expected text is empty, so presence has to match the
    // row: true for "min" or "max", false otherwise.
    EXPECT_EQ(o.HasExtension(hstree_combine_fn), *c.combine != '\0');
    EXPECT_EQ(o.GetExtension(hstree_combine_fn), c.combine);
    // Rows without a link must have no options whatever. The loop then moves on, because there is
    // no name to split into a message and a field.
    if (*c.linkto == '\0') {
      EXPECT_EQ(o.ByteSizeLong(), 0u);
      continue;
    }
    // The named slot holds the score data of the list's element.
    const std::string link = c.linkto;
    // Splits the link at its dot: "HealthScoreAnomalyData.pool_anomaly" becomes message
    // HealthScoreAnomalyData and field pool_anomaly.
    const FieldDescriptor* slot =
        Field(link.substr(0, link.find('.')), link.substr(link.find('.') + 1));
    ASSERT_NE(slot, nullptr);
    // Goes one level down from the list. The elements of pool_anomaly_scores are PoolAnomalyScore
    // wrappers, whose score_data is PoolAnomalyScoreData, and the slot pool_anomaly must have that
    // same type, not the wrapper's.
    EXPECT_EQ(slot->message_type(),
              list->message_type()->FindFieldByName("score_data")->message_type());
  }
}

TEST(HealthScoreOptions, MetricSourcesAndValueLabels) {
  struct IdCase {
    const char* message;
    const char* field;
    MetricsObjType type;
    const char* field_name;  // nullptr: not set
    int threshold;           // -1: not set
    bool contributor_set;    // is_hs_contributor present (and then false)
  };
  // Whether a source field name is given does not follow from the field's own name: apdexr states
  // the identical "apdexr", pct_open_conns maps to "max_open_conns", and apdexc leaves it out.
  const IdCase ids[] = {
      {"ServerPerformanceScoreData", "apdexr", VSERVER_L7_SERVER, "apdexr", -1, false},
      {"PoolPerformanceScoreData", "apdexc", VSERVER_L4_SERVER, nullptr, -1, false},
      {"VirtualServicePerformanceScoreData", "apdexr", VSERVER_L7_CLIENT, "apdexr", -1, false},
      {"VirtualServicePerformanceScoreData", "sum_finished_conns", VSERVER_L4_CLIENT, nullptr, -1,
       false},
      {"VirtualServiceAnomalyScoreData", "per_anomalous_l7_metrics", VSERVER_L7_CLIENT, nullptr,
       -1, false},
      {"ControllerResourcesScoreData", "avg_mem_usage", CONTROLLER_METRICS_OBJ, nullptr, -1, false},
      {"ServiceEngineResourcesScoreData", "avg_cpu_usage", SE_METRICS_OBJ, nullptr, 90, false},
      {"ServiceEngineResourcesScoreData", "avg_cpu_wait", VM_METRICS_OBJ, nullptr, -1, false},
      {"ServerResourcesScoreData", "avg_cpu_wait", VM_METRICS_OBJ, nullptr, 20, false},
      {"ServerResourcesScoreData", "pct_open_conns", VSERVER_L4_SERVER, "max_open_conns", -1,
       false},
      {"VirtualServiceResourcesScoreData", "avg_bandwidth_usage", VSERVER_L4_CLIENT,
       "avg_bandwidth", -1, false},
      {"ServiceEngineDosAttackLevelData", "avg_rx_bandwidth", METRICS_SE_IF_STATS_OBJ,
       "avg_rx_bytes", -1, false},
      {"DosAttackLevelData", "avg_dos_total_req", VSERVER_L4_CLIENT, nullptr, -1, true},
      {"DosAttackLevelData", "avg_total_connections", VSERVER_L4_CLIENT, nullptr, -1, true},
      {"DosAttackLevelData", "pct_policy_drops", VSERVER_L4_CLIENT, nullptr, -1, false},
  };
  for (const IdCase& c : ids) {
    SCOPED_TRACE(std::string(c.message) + "." + c.field);
    const FieldOptions& o = Opts(c.message, c.field);
    // Asserted first because GetExtension on an absent message option returns the default
    // instance, and the comparisons after it would then report misleading differences.
    ASSERT_TRUE(o.HasExtension(metrics_id_options));
    const MetricIdOptions& id = o.GetExtension(metrics_id_options);
    EXPECT_EQ(id.metrics_obj_type(), c.type);
    EXPECT_EQ(id.has_metrics_obj_field_name(), c.field_name != nullptr);
    // The guard is needed as well as the presence check, since comparing a std::string with a null
    // char pointer is undefined.
    if (c.field_name) EXPECT_EQ(id.metrics_obj_field_name(), c.field_name);
    EXPECT_EQ(id.has_resource_threshold(), c.threshold >= 0);
    // The cast happens only for thresholds of zero or more, so the -1 marker never turns into a
    // huge unsigned number.
    if (c.threshold >= 0) EXPECT_EQ(id.resource_threshold(), static_cast<uint32_t>(c.threshold));
    EXPECT_EQ(id.has_is_hs_contributor(), c.contributor_set);
    // The option defaults to true, so its value is the opposite of its presence in these rows.
    // avg_dos_total_req has it set and reads false; apdexr does not have it and reads true.
    EXPECT_EQ(id.is_hs_contributor(), !c.contributor_set);
  }

  struct LabelCase {
    const char* field;
    const char* labels;  // "" when absent
  };
  // Label lists are compared as one string, so their order and the space after each comma count.
  const LabelCase labels[] = {
      {"min_ssl_protocol_strength", "UnknownProtocol, TLSv1.0, TLSv1.1, TLSv1.2"},
      {"pfs_support", "False, True"},
      {"min_cipher_strength", "Unknown, EQ-0b, LT-128b, GE-128b"},
      {"earliest_cert_expiry", "Expired, Expiry-LE-7d, Expiry-LE-30d, Expiry-GT-30d"},
      {"weak_signature_algorithm", ""},
      {"disable_client_renegotiation", "False, True"},
      {"self_signed_cert", ""},
      {"weakest_enc_algo", ""},
      {"cert_chain_verified", ""},
      {"hsts_enabled", "False, True"},
  };
  const Descriptor* ssl = SslScoreData::descriptor();
  for (const LabelCase& c : labels) {
    SCOPED_TRACE(c.field);
    const FieldDescriptor* attr = ssl->FindFieldByName(c.field);
    ASSERT_NE(attr, nullptr);
    EXPECT_EQ(attr->options().GetExtension(hsval_enum), c.labels);
    // self_signed_cert is the odd one out twice: it has no metric_units here, and its score
    // companion below has no hstree_node.
    EXPECT_EQ(attr->options().HasExtension(metric_units), std::string(c.field) != "self_signed_cert");
    EXPECT_FALSE(attr->options().HasExtension(hstree_node));
    // Each attribute has a score companion twenty numbers up.
    const FieldDescriptor* score = ssl->FindFieldByName(std::string(c.field) + "_score");
    ASSERT_NE(score, nullptr);
    // For example, disable_client_renegotiation is 15 and its score 35, self_signed_cert is 16 and
    // its score 36. A new attribute needs both numbers free.
    EXPECT_EQ(score->number(), attr->number() + 20);
    EXPECT_EQ(score->options().HasExtension(hstree_node), std::string(c.field) != "self_signed_cert");
  }
  EXPECT_EQ(Opts("SslScoreData", "pfs_support_score").GetExtension(f_description),
            "Score: Is a PFS cipher suite supported.");
  EXPECT_TRUE(Opts("SslScoreData", "ssl_enabled").HasExtension(hstree_node));
}

TEST(HealthScoreOptions, TextsAndLinksReadersRelyOn) {
  struct Case {
    // Null means that the option must be absent, unlike the empty strings in the tables above, so
    // an option that is present but empty would fail a null row.
    const char* message;
    const char* field;
    const char* description;  // nullptr: no f_description
    const char* link;         // nullptr: no hyperlink_to
  };
  // Texts are compared character by character, including the trailing space after "Tenant." A
  // change of wording in the .proto has to be repeated here.
  const Case cases[] = {
      {"HealthScoreEntity", "entity_uuid", nullptr, "auto"},
      {"HealthScoreEntity", "pool_uuid", nullptr, "Pool"},
      {"HealthScoreHeader", "entity_uuid", "uuid of the entity type", "auto"},
      {"HealthScoreQueryResponse", "entity_uuid", "uuid of the entity type", "auto"},
      {"HealthScoreQuery", "entity_uuid", "UUID of the entity type", nullptr},
      {"HealthScoreQuery", "tenant_uuid", "UUID of the Tenant. ", nullptr},
      {"HealthScoreQuery", "order_series_by",
       "Order by field in the statistics. It is required tohave include_statistics set to true. A "
       "negative sign means decreasing order. Egs. mean, min, max, etc.",
       nullptr},
      {"HealthScoreQueryResponse", "pool_uuid",
       "Pool name. This will apply to any back end statistics that are specified in the query",
       "Pool"},
      {"ServiceEnginePerformanceScoreData", "uuid", nullptr, "ServiceEngine"},
      {"ServiceEnginePerformanceScoreData", "reason", "Reason for the Health Performance Score",
       nullptr},
      {"ServiceEnginePerformanceScoreData", "reason_attr",
       "Attribute that is dominating the performance score", nullptr},
      {"ServerAnomalyScoreData", "uuid", nullptr, "VirtualService"},
      {"ServerAnomalyScoreData", "pool_uuid", nullptr, nullptr},
      {"ControllerAnomalyScoreData", "uuid", nullptr, nullptr},
      {"ApplicationResourcesScoreData", "uuid", nullptr, "Application"},
      {"HealthScoreResourcesData", "reason", "Reason for Resources Score", nullptr},
      {"HealthScoreResourcesData", "reason_attr", nullptr, nullptr},
      {"HealthScoreSecurityData", "se_dos_attack_level_data",
       "Threat associated with ServiceEngine DoS infrastructure.", nullptr},
      {"ServerPerformanceScoreData", "avg_uptime", "Deprecated", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.message) + "." + c.field);
    const FieldOptions& o = Opts(c.message, c.field);
    EXPECT_EQ(o.HasExtension(f_description), c.description != nullptr);
    // The value is read only for rows that expect one, because the null marker must not reach a
    // string comparison.
    if (c.description) EXPECT_EQ(o.GetExtension(f_description), c.description);
    EXPECT_EQ(o.HasExtension(hyperlink_to), c.link != nullptr);
    if (c.link) EXPECT_EQ(o.GetExtension(hyperlink_to), c.link);
  }
}

// ---------------------------------------------------------------------------
// Defaults

TEST(HealthScoreDefaults, ExactlyTheDeclaredOnes) {
  using Names = std::set<std::string>;
  // Only messages with at least one default written in the .proto have an entry. Fields such as
  // stop in HealthScoreQuery or hs_type in HealthScoreHeader are left out: they still read some
  // value, but an implicit one.
  const std::map<std::string, Names> declared = {
      {"PoolPerformanceScoreData", {"apdexr"}},
      {"VirtualServicePerformanceScoreData", {"apdexr"}},
      {"HealthScoreSecurityData", {"value", "reason"}},
      {"ServiceEngineDosAttackLevel", {"value", "reason"}},
      {"ServiceEngineDosAttackLevelData", {"value"}},
      {"DosAttackLevelData",
       {"value", "pct_dos_rx_bytes", "pct_dos_bandwidth", "pct_application_dos_attacks",
        "pct_policy_drops", "pct_pkts_dos_attacks", "pct_connections_dos_attacks"}},
      {"SslScoreData",
       {"value", "ssl_enabled", "disable_client_renegotiation",
        "disable_client_renegotiation_score"}},
      {"HealthScoreData",
       {"anomaly_penalty", "security_penalty", "resources_penalty", "performance_value",
        "dos_attack_level", "ssl_score"}},
      {"HealthScoreHeader", {"metrics_min_scale", "units", "name"}},
      {"HealthScoreQuery",
       {"metric_entity", "start", "limit", "step", "result_format", "hs_type",
        "include_statistics", "include_refs", "pad_missing_data", "summary", "order_series_by",
        "dimension_aggregation", "patch_oper_status", "detailed_header"}},
  };
  const FileDescriptor* file = ScoreFile();
  ASSERT_NE(file, nullptr);
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    Names got;
    for (int j = 0; j < d->field_count(); ++j) {
      if (d->field(j)->has_default_value()) got.insert(d->field(j)->name());
    }
    const auto it = declared.find(d->name());
    // A message without an entry is held to the empty set, so the first default declared in such a
    // message fails until it is listed.
    EXPECT_EQ(got, it == declared.end() ? Names{} : it->second) << d->name();
  }
}

TEST(HealthScoreDefaults, UnsetFieldsReadTheirDefaults) {
  // Reading an unset field returns its default without marking it as set, which is why the query
  // is still empty on the wire after all these reads.
  const HealthScoreQuery query;
  EXPECT_EQ(query.metric_entity(), VSERVER_METRICS_ENTITY);
  EXPECT_EQ(query.start(), "1970-01-01T00:00:00");
  EXPECT_EQ(query.stop(), "");
  EXPECT_EQ(query.limit(), 1);
  EXPECT_EQ(query.step(), 300);
  EXPECT_EQ(query.result_format(), METRICS_FORMAT_JSON);
  EXPECT_EQ(query.hs_type(), HEALTH_SCORE);
  EXPECT_TRUE(query.include_statistics());
  EXPECT_FALSE(query.include_refs());
  EXPECT_TRUE(query.pad_missing_data());
  EXPECT_FALSE(query.summary());
  EXPECT_EQ(query.order_series_by(), "");
  EXPECT_EQ(query.dimension_aggregation(), METRICS_DIMENSION_AGG_NONE);
  EXPECT_TRUE(query.patch_oper_status());
  EXPECT_TRUE(query.detailed_header());
  EXPECT_FALSE(query.IsInitialized());
  // The partial form is used because the query lacks required fields, and SerializeAsString
  // expects an initialized message.
  EXPECT_EQ(query.SerializePartialAsString(), "");

  SslScoreData ssl;
  // Sets a value other than the default first, to show that Clear brings back the declared 5 and
  // not zero.
  ssl.set_value(1);
  ssl.Clear();
  EXPECT_EQ(ssl.value(), 5.0);
  EXPECT_TRUE(ssl.disable_client_renegotiation());
  EXPECT_EQ(ssl.disable_client_renegotiation_score(), 5.0);
  EXPECT_FALSE(ssl.ssl_enabled());
  EXPECT_FALSE(ssl.hsts_enabled());

  HealthScoreSecurityData security;
  EXPECT_EQ(security.reason(), "No Security Penalty");
  EXPECT_FALSE(security.has_reason());
  EXPECT_EQ(security.SerializeAsString(), "");
  // Assigning the default text explicitly still marks the field as set, so it is now written: 0x42
  // is field 8 with wire type 2, and 19 is the length of the text. Before the assignment the same
  // text was readable but produced no bytes.
  security.set_reason("No Security Penalty");
  EXPECT_EQ(security.SerializeAsString(), Bytes({0x42, 19}) + "No Security Penalty");

  HealthScoreData data;
  // An absent performance value reads as 100 while the absent penalties read as 0, so code that
  // needs to know whether a score was supplied must ask has_performance_value().
  EXPECT_EQ(data.performance_value(), 100u);
  EXPECT_EQ(data.ssl_score(), 5.0);
  EXPECT_EQ(data.dos_attack_level(), 0.0);
  EXPECT_EQ(data.anomaly_penalty(), 0u);
  EXPECT_FALSE(data.is_null());

  HealthScoreHeader header;
  header.set_name("other");
  // clear_name restores the declared default, not an empty string, and drops the presence bit
  // along with the old text.
  header.clear_name();
  EXPECT_EQ(header.name(), "health_score");
  EXPECT_FALSE(header.has_name());
  EXPECT_EQ(header.metrics_min_scale(), 100u);
  EXPECT_EQ(header.units(), METRIC_COUNT);
  EXPECT_EQ(header.hs_type(), HEALTH_SCORE);
  EXPECT_TRUE(header.IsInitialized());
  EXPECT_EQ(header.SerializeAsString(), "");

  // The default of 100 is declared separately in the pool and virtual service data. The server
  // message declares none, so the same field name reads 0 there.
  EXPECT_EQ(PoolPerformanceScoreData().apdexr(), 100.0);
  EXPECT_EQ(VirtualServicePerformanceScoreData().apdexr(), 100.0);
  EXPECT_EQ(ServerPerformanceScoreData().apdexr(), 0.0);
  // None of the enum fields from here to the end of the test has a declared default. An unset
  // proto2 enum reads as the first value declared in its enum, so reordering that enum would
  // change these results.
  EXPECT_EQ(ServiceEngineResourcesScoreData().oper_state(), OPER_UP);
  EXPECT_EQ(HealthScoreEntity().metrics_entity(), VSERVER_METRICS_ENTITY);
  EXPECT_EQ(HealthScoreIndicator().units(), METRIC_COUNT);
  EXPECT_EQ(HealthScoreMetric().hs_type(), HEALTH_SCORE);
}

// ---------------------------------------------------------------------------
// Encodings and unknown data

TEST(HealthScoreEncoding, ByteStrings) {
  // The uuid is set first but written last, because fields are written by number. 0x10 is field 2
  // as a varint, holding 3; 0x1A is field 3 with length 1.
  HealthScoreEntity entity;
  entity.set_entity_uuid("u");
  entity.set_metrics_entity(SE_METRICS_ENTITY);
  EXPECT_EQ(entity.SerializeAsString(), Bytes({0x10, 0x03, 0x1A, 0x01, 'u'}));

  HealthScoreData data;
  // A zero double that was set explicitly is still written: 0x09, then eight zero bytes. The
  // performance value of 100 equals its default and is written too, as 0x70 0x64. 0x5A is the
  // reason at field 11 and 0x60 the anomaly penalty at field 12.
  data.set_value(0);
  data.set_reason("r");
  data.set_performance_value(100);
  data.set_anomaly_penalty(2);
  EXPECT_EQ(data.SerializeAsString(),
            Bytes({0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0x5A, 0x01, 'r', 0x60, 0x02, 0x70, 0x64}));

  SslScoreData ssl;
  // Field numbers from 16 up need a two-byte tag: 16 * 8 + 0 = 128, which is 0x80 0x01 as a
  // varint. The partial form is needed because the required reason is missing.
  ssl.set_self_signed_cert(true);
  EXPECT_EQ(ssl.SerializePartialAsString(), Bytes({0x80, 0x01, 0x01}));
  ssl.Clear();
  // The tag is 35 * 8 + 1 = 281, or 0x99 0x02. The double 5.0 is 0x4014000000000000, stored with
  // its low byte first, hence the six zeros before 0x14 0x40.
  ssl.set_disable_client_renegotiation_score(5);
  EXPECT_EQ(ssl.SerializePartialAsString(),
            Bytes({0x99, 0x02, 0, 0, 0, 0, 0, 0, 0x14, 0x40}));
  ssl.Clear();
  ssl.set_value(5);
  EXPECT_EQ(ssl.SerializePartialAsString(), Bytes({0x09, 0, 0, 0, 0, 0, 0, 0x14, 0x40}));

  HealthScoreQuery query;
  query.set_tenant_uuid("t");
  query.set_step(300);
  query.set_entity_uuid("e");
  query.set_metric_entity(VSERVER_METRICS_ENTITY);
  // The step of 300 is 0xAC 0x02, since 44 + 2 * 128 = 300, and it appears although it equals the
  // default. tenant_uuid comes last, its tag being 35 * 8 + 2 = 282, or 0x9A 0x02, even though it
  // was set first.
  EXPECT_EQ(query.SerializeAsString(),
            Bytes({0x08, 0x01, 0x12, 0x01, 'e', 0x38, 0xAC, 0x02, 0x9A, 0x02, 0x01, 't'}));

  ServiceEngineResourcesScoreData se;
  se.set_reason("r");
  se.set_uuid("u");
  // The reason has number 21 in this message, with tag 21 * 8 + 2 = 170, or 0xAA 0x01. It
  // therefore follows the uuid at number 1 regardless of the order of the setters.
  EXPECT_EQ(se.SerializeAsString(), Bytes({0x0A, 0x01, 'u', 0xAA, 0x01, 0x01, 'r'}));

  HealthScoreQueryResponse response;
  response.set_metric_entity(POOL_METRICS_ENTITY);
  // mutable_header marks the header as present without filling it. The series then has the two
  // bytes 0x0A 0x00, and the outer 0x7A is field 15 with length 2. The metric entity at field 16
  // follows, though it is declared second in the message.
  response.add_series()->mutable_header();
  EXPECT_EQ(response.SerializePartialAsString(),
            Bytes({0x7A, 0x02, 0x0A, 0x00, 0x80, 0x01, 0x07}));

  HealthScoreSecurityData security;
  // Two separate fields, numbers 20 and 21, each present with length 0. Merely calling the mutable
  // accessor is enough to put a submessage on the wire.
  security.mutable_serviceengine_dos_attack_level_data();
  security.mutable_se_dos_attack_level_data();
  EXPECT_EQ(security.SerializePartialAsString(), Bytes({0xA2, 0x01, 0x00, 0xAA, 0x01, 0x00}));
}

TEST(HealthScoreEncoding, UndeclaredNumbersAreKeptUnknown) {
  struct Case {
    const char* what;
    // Points at the type's immutable default instance, which serves as a factory: New() on it
    // makes an empty message of the same type.
    const Message* prototype;
    std::string wire;
    int field;
  };
  // The first seven rows hold an undeclared number for a declared enum field; 0xC8 0x01, for
  // instance, is tag 200, field 25 as a varint. The last two use a field number that the message
  // itself does not declare.
  const Case cases[] = {
      {"HealthScoreEntity.metrics_entity 9", &HealthScoreEntity::default_instance(),
       Bytes({0x10, 0x09}), 2},
      {"HealthScoreHeader.units 27", &HealthScoreHeader::default_instance(), Bytes({0x10, 27}), 2},
      {"HealthScoreHeader.hs_type 5", &HealthScoreHeader::default_instance(), Bytes({0x38, 5}), 7},
      {"HealthScoreQuery.result_format 4", &HealthScoreQuery::default_instance(),
       Bytes({0x40, 0x04}), 8},
      {"HealthScoreQuery.dimension_aggregation 6", &HealthScoreQuery::default_instance(),
       Bytes({0xC8, 0x01, 0x06}), 25},
      {"VirtualServicePerformanceScoreData.oper_state 17",
       &VirtualServicePerformanceScoreData::default_instance(), Bytes({0x28, 17}), 5},
      {"ServiceEngineResourcesScoreData.oper_state 17",
       &ServiceEngineResourcesScoreData::default_instance(), Bytes({0x68, 17}), 13},
      {"VirtualServiceAnomalyScore field 4", &VirtualServiceAnomalyScore::default_instance(),
       Bytes({0x22, 0x00}), 4},
      {"HealthScorePerformanceData field 4", &HealthScorePerformanceData::default_instance(),
       Bytes({0x20, 0x01}), 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // New() hands ownership to the caller, so the message is held in a unique_ptr and freed at the
    // end of each round.
    std::unique_ptr<Message> m(c.prototype->New());
    // Several of these messages have required fields that the short input leaves out, which the
    // checking parse would refuse.
    ASSERT_TRUE(m->ParsePartialFromString(c.wire));
    const FieldDescriptor* f = m->GetDescriptor()->FindFieldByNumber(c.field);
    // For the enum rows the field exists but must stay unset, so a reader sees the default and not
    // the undeclared number. For the last two rows the lookup gives null and there is no field to
    // ask about.
    if (f) EXPECT_FALSE(m->GetReflection()->HasField(*m, f));
    ASSERT_EQ(Unknown(*m).field_count(), 1);
    EXPECT_EQ(Unknown(*m).field(0).number(), c.field);
    // The unknown value survives a parse and a rewrite byte for byte, so a program built with this
    // schema can pass on data from one that knows more values.
    EXPECT_EQ(m->SerializePartialAsString(), c.wire);
  }

  // The same two bytes mean different things to the two wrappers: 0x22 is field 4 with length 0.
  // Number 4 is undeclared in the virtual service wrapper, but is score_data in the pool wrapper,
  // which gets an empty submessage. Copying bytes between wrapper types would lose the score data
  // this way.
  VirtualServiceAnomalyScore wrapper;
  ASSERT_TRUE(wrapper.ParsePartialFromString(Bytes({0x22, 0x00})));
  EXPECT_FALSE(wrapper.has_score_data());
  PoolAnomalyScore pool;
  ASSERT_TRUE(pool.ParsePartialFromString(Bytes({0x22, 0x00})));
  EXPECT_TRUE(pool.has_score_data());
}

// ---------------------------------------------------------------------------
// Initialization

TEST(HealthScoreInitialization, RequiredFieldsDownTheWholeTree) {
  // application -> virtual service wrapper -> its data -> pool wrapper -> its data
  // -> server wrapper without reason.
  HealthScoreData data;
  // The tree is built from the top through mutable_ and add_ accessors. The pointers they return
  // refer into data, which owns every level, so later changes through them are seen by
  // data.IsInitialized().
  data.set_value(90);
  data.set_reason("ok");
  HealthScoreAnomalyData* anomaly = data.mutable_anomaly_score();
  anomaly->set_value(1);
  anomaly->set_reason("r");
  ApplicationAnomalyScoreData* app = anomaly->mutable_application_anomaly();
  app->set_uuid("application-1");
  app->set_reason("r");
  VirtualServiceAnomalyScore* vs = app->add_virtualservice_anomaly_scores();
  vs->set_value(1);
  vs->set_reason("r");
  *vs->mutable_hs_entity() = Entity();
  VirtualServiceAnomalyScoreData* vs_data = vs->mutable_score_data();
  vs_data->set_uuid("virtualservice-1");
  vs_data->set_reason("r");
  PoolAnomalyScore* pool = vs_data->add_pool_anomaly_scores();
  pool->set_value(1);
  pool->set_reason("r");
  *pool->mutable_hs_entity() = Entity();
  PoolAnomalyScoreData* pool_data = pool->mutable_score_data();
  pool_data->set_uuid("virtualservice-1");
  pool_data->set_pool_uuid("pool-1");
  // Required means set, not non-zero, so an explicit 0 satisfies the check.
  pool_data->set_per_anomalous_l4_metrics(0);
  pool_data->set_reason("r");
  // The baseline must pass before the server is added; otherwise the failure below could come from
  // some other missing field.
  EXPECT_TRUE(data.IsInitialized());

  // From here one leaf, six messages below data, lacks its reason. IsInitialized descends through
  // set submessages and list elements, so that single gap makes the root incomplete.
  ServerAnomalyScore* server = pool_data->add_server_anomaly_scores();
  server->set_value(1);
  *server->mutable_hs_entity() = Entity();
  EXPECT_FALSE(data.IsInitialized());
  // The error string names missing fields by their path from the root, so only the tail of the
  // path is matched. The index [0] identifies the element in the list.
  EXPECT_THAT(data.InitializationErrorString(),
              ::testing::HasSubstr("server_anomaly_scores[0].reason"));
  HealthScoreDataSeries series;
  // The header is required in a series, so it is created here to leave the incomplete copy of data
  // as the sole cause of failure.
  series.mutable_header();
  *series.add_data() = data;
  EXPECT_FALSE(series.IsInitialized());
  // This repairs data but not the series, which holds its own copy taken while the reason was
  // missing.
  server->set_reason("r");
  EXPECT_TRUE(data.IsInitialized());

  // A pool's share field of its first group is required.
  pool_data->clear_per_anomalous_l4_metrics();
  // Asks the pool data directly, so the result depends on the cleared field and not on the levels
  // above it.
  EXPECT_FALSE(pool_data->IsInitialized());
  // Not so in the virtual service data.
  VirtualServiceAnomalyScoreData vs_only;
  vs_only.set_uuid("virtualservice-1");
  vs_only.set_reason("r");
  EXPECT_TRUE(vs_only.IsInitialized());
}

TEST(HealthScoreInitialization, OtherRequiredFieldsAndHolders) {
  // Each row builds its own message inside a function and returns one bool, which lets different
  // message types share a table. The text in what labels a failing row.
  struct Case {
    const char* what;
    std::function<bool()> initialized;
    bool want;
  };
  const Case cases[] = {
      {"entity with kind and uuid", [] { return Entity().IsInitialized(); }, true},
      {"empty entity", [] { return HealthScoreEntity().IsInitialized(); }, false},
      {"indicator with name only",
       [] {
         // The value is left unset and the indicator is still complete, in line with the
         // missing-value case being allowed for indicators.
         HealthScoreIndicator i;
         i.set_name("n");
         return i.IsInitialized();
       },
       true},
      {"indicator data with a zero value",
       [] {
         HealthScoreIndicatorData i;
         i.set_name("n");
         i.set_value(0);
         // The size shows that the zero was written: the name takes 3 bytes (tag, length, one
         // letter) and the double takes 9 (tag and eight bytes), 12 together.
         return i.IsInitialized() && i.SerializeAsString().size() == 12;
       },
       true},
      {"contributor whose entity lacks its uuid",
       [] {
         HealthScoreTypeContributorData c;
         c.set_hs_type(HEALTH_ANOMALY_SCORE);
         // An empty entity list would pass this check; adding an element brings in the entity's
         // own required uuid.
         c.add_entities()->set_metrics_entity(POOL_METRICS_ENTITY);
         return c.IsInitialized();
       },
       false},
      {"virtual service performance without oper_state",
       [] {
         // The uuid and the reason are set, which leaves oper_state as the missing required field.
         // Its readable default does not count as being set.
         VirtualServicePerformanceScoreData d;
         d.set_uuid("u");
         d.set_reason("r");
         return d.IsInitialized();
       },
       false},
      {"server resources without server",
       [] {
         ServerResourcesScoreData d;
         d.set_uuid("u");
         d.set_pool_uuid("p");
         d.set_reason("r");
         return d.IsInitialized();
       },
       false},
      {"performance data holding a pool without pool_uuid",
       [] {
         HealthScorePerformanceData d;
         d.set_value(1);
         d.set_reason("r");
         // The outer value and reason are filled in, so the result hinges on the nested pool data,
         // which lacks pool_uuid.
         d.mutable_pool_performance()->set_uuid("u");
         d.mutable_pool_performance()->set_reason("r");
         return d.IsInitialized();
       },
       false},
      {"SE DoS attack level whose data lacks reason",
       [] {
         ServiceEngineDosAttackLevel l;
         // An empty level is complete because its own fields are optional. Touching score_data
         // creates a submessage with a required reason, and that makes the whole message
         // incomplete.
         l.mutable_score_data()->set_value(1);
         return l.IsInitialized();
       },
       false},
      {"security data holding an SSL score without reason",
       [] {
         HealthScoreSecurityData s;
         // Creating the SSL data without setting anything in it is enough to fail the parent,
         // although an empty HealthScoreSecurityData serializes without trouble.
         s.mutable_ssl_score_data();
         return s.IsInitialized();
       },
       false},
      {"header with an interval lacking its end",
       [] {
         HealthScoreHeader h;
         h.add_missing_intervals()->set_start("s");
         return h.IsInitialized();
       },
       false},
      {"series without header", [] { return HealthScoreDataSeries().IsInitialized(); }, false},
      {"series with an empty header",
       [] {
         HealthScoreDataSeries s;
         // A header has no required fields of its own, so an empty one fulfils the series'
         // requirement.
         s.mutable_header();
         return s.IsInitialized();
       },
       true},
      {"query with entity_uuid only",
       [] {
         HealthScoreQuery q;
         q.set_entity_uuid("e");
         return q.IsInitialized();
       },
       false},
      {"response with step 0 and a series without header",
       [] {
         HealthScoreQueryResponse r;
         r.set_entity_uuid("e");
         r.set_metric_entity(VSERVER_METRICS_ENTITY);
         r.set_start("a");
         r.set_stop("b");
         r.set_step(0);
         // Captured before the series is added. The row passes only if the response was complete
         // with a step of 0 and then became incomplete through the headerless series, so one bool
         // covers both steps.
         const bool before = r.IsInitialized();
         r.add_series();
         return before && !r.IsInitialized();
       },
       true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.initialized(), c.want) << c.what;

  // The checking parse refuses what the partial parse keeps.
  HealthScoreEntity e;
  // 0x10 0x09 is the entity kind with the undeclared number 9. It goes to the unknown fields, the
  // required metrics_entity stays unset, and the checking parse returns false although the bytes
  // are well formed.
  EXPECT_FALSE(e.ParseFromString(Bytes({0x10, 0x09, 0x1A, 0x01, 'u'})));
  // The partial parse accepts the same input and keeps the uuid, so callers that use it must check
  // has_metrics_entity() themselves; the getter would return the default kind.
  EXPECT_TRUE(e.ParsePartialFromString(Bytes({0x10, 0x09, 0x1A, 0x01, 'u'})));
  EXPECT_EQ(e.entity_uuid(), "u");
  EXPECT_FALSE(e.has_metrics_entity());
}

TEST(HealthScoreInitialization, MergeCombinesScoreDataFieldByField) {
  HealthScorePerformanceData into;
  // The two messages set different fields of the same nested performance data, so a merge that
  // replaced the submessage as a whole would lose this value.
  into.mutable_virtualservice_performance()->set_apdexc(1);
  into.mutable_virtualservice_performance()->add_pool_performance_scores()->set_value(1);

  HealthScorePerformanceData from;
  from.mutable_virtualservice_performance()->set_vs_uptime(2);
  from.mutable_virtualservice_performance()->add_pool_performance_scores()->set_value(2);
  from.mutable_server_performance()->set_server("s");

  // MergeFrom works recursively: set scalars overwrite, submessages merge, and list elements are
  // appended. Merging the same message twice would therefore duplicate its pool scores.
  into.MergeFrom(from);
  EXPECT_EQ(into.virtualservice_performance().apdexc(), 1.0);
  EXPECT_EQ(into.virtualservice_performance().vs_uptime(), 2.0);
  ASSERT_EQ(into.virtualservice_performance().pool_performance_scores_size(), 2);
  // Index 1 is the element appended from the source; the target's own element keeps index 0, and
  // the two are not merged with each other.
  EXPECT_EQ(into.virtualservice_performance().pool_performance_scores(1).value(), 2.0);
  // The target had no server performance data before the merge, which creates the submessage as
  // needed.
  EXPECT_EQ(into.server_performance().server(), "s");
}

}  // namespace
