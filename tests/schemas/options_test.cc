// Custom options: declared with the right numbers, types and extendees, and
// readable through the descriptors of the schemas that set them.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "options.pb.h"
#include "tests/schemas/schema_test_support.h"

namespace {

using namespace kuv::testing::schema;

// One expected declaration, checked field by field against the matching extension descriptor. The
// strings are plain pointers to literals, so comparisons have to go through std::string to compare
// text and not addresses.
struct OptionDecl {
  const char* extendee;
  const char* name;
  int number;
  FieldDescriptor::Type type;
  const char* payload;  // enum or message type of a typed option, else ""
};

constexpr auto kBool = FieldDescriptor::TYPE_BOOL;
constexpr auto kString = FieldDescriptor::TYPE_STRING;
constexpr auto kUint32 = FieldDescriptor::TYPE_UINT32;
constexpr auto kInt32 = FieldDescriptor::TYPE_INT32;
constexpr auto kDouble = FieldDescriptor::TYPE_DOUBLE;
// A row of kind kEnum or kMessage must also fill in payload, since these two kinds select the
// extra type-name check; for the scalar kinds payload is not read.
constexpr auto kEnum = FieldDescriptor::TYPE_ENUM;
constexpr auto kMessage = FieldDescriptor::TYPE_MESSAGE;

// A sample across every extendee, every value kind and the numbers that two
// extendees share.
const OptionDecl kDecls[] = {
    {"ServiceOptions", "service_q_name", 50002, kString, ""},
    {"ServiceOptions", "service_rpc_timeout", 50003, kUint32, ""},
    {"MethodOptions", "method_async", 50005, kBool, ""},
    {"MethodOptions", "method_rpc_timeout", 50003, kUint32, ""},
    {"FieldOptions", "refers_to", 60001, kString, ""},
    {"FieldOptions", "units", 60005, kEnum, "MetricUnits"},
    {"FieldOptions", "min_elements", 60008, kInt32, ""},
    {"FieldOptions", "string_length", 60013, kUint32, ""},
    {"FieldOptions", "f_sensitive", 60022, kBool, ""},
    {"FieldOptions", "f_nodiff", 60032, kBool, ""},
    {"FieldOptions", "metrics_hypervisor", 70004, kMessage, "MetricsProviderHypervisor"},
    {"FieldOptions", "metrics_min_scale", 70010, kDouble, ""},
    {"FieldOptions", "metrics_anomalyzer_opts", 70022, kMessage, "MetricsAnomalyzerOptions"},
    {"FieldOptions", "hstree_combine_fn", 75005, kString, ""},
    {"FieldOptions", "magg_node_function", 80005, kEnum, "MetricsAggregationFunction"},
    {"EnumValueOptions", "text", 70001, kString, ""},
    {"EnumValueOptions", "error_type", 70004, kEnum, "VinfraErrCategory"},
    {"EnumValueOptions", "sysev_alert_options", 70010, kMessage, "AlertOptions"},
    {"EnumValueOptions", "metrics_indexes_option", 70022, kMessage, "MetricsIndexesOption"},
    {"EnumValueOptions", "ssl_security_score", 70031, kDouble, ""},
    {"EnumValueOptions", "attack_category", 70036, kEnum, "AttackCategory"},
    {"MessageOptions", "m_typedef", 60001, kString, ""},
    {"MessageOptions", "submode", 60005, kBool, ""},
    {"MessageOptions", "db_notification", 70002, kBool, ""},
    {"MessageOptions", "metrics_options", 70003, kMessage, "MetricsOptions"},
    {"MessageOptions", "m_aci_schema_tag", 70008, kEnum, "AciSchemaTag"},
    {"MessageOptions", "m_skip_db2datastore_references", 70017, kBool, ""},
};

// Looks up each sampled row by name and compares the descriptor with it. The table is only a
// sample, so an option missing from it goes unnoticed here; the total count and the uniqueness of
// numbers are covered by the next test.
TEST(OptionDeclarations, NumbersTypesAndExtendees) {
  // The lookup key is the file path as it was given to protoc, and the pool returns null when no
  // linked-in file has that name.
  const auto* file = DescriptorPool::generated_pool()->FindFileByName("options.proto");
  ASSERT_NE(file, nullptr);
  for (const OptionDecl& d : kDecls) {
    // Adds the option name to failure messages, which would otherwise all point to the same lines
    // for every row.
    SCOPED_TRACE(d.name);
    // Searches only extensions declared at the top level of the file, by short name. An option
    // nested inside a message would come back null, and the assertion below would then end the
    // test before the remaining rows.
    const FieldDescriptor* ext = file->FindExtensionByName(d.name);
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->containing_type()->full_name(), std::string("google.protobuf.") + d.extendee);
    EXPECT_EQ(ext->number(), d.number);
    EXPECT_EQ(ext->type(), d.type);
    EXPECT_EQ(ext->label(), FieldDescriptor::LABEL_OPTIONAL);
    // enum_type() is null unless the field is an enum, and message_type() is null unless it is a
    // message, so both checks need their guard. The full name equals the bare payload because
    // these types live in no package.
    if (d.type == kEnum) EXPECT_EQ(ext->enum_type()->full_name(), d.payload);
    if (d.type == kMessage) EXPECT_EQ(ext->message_type()->full_name(), d.payload);
    // Among the sampled rows only submode declares an explicit default; a new row with a default
    // needs this condition extended.
    EXPECT_EQ(ext->has_default_value(), std::string(d.name) == "submode");
  }
}

TEST(OptionDeclarations, CountsAndOrderPerExtendee) {
  const auto* file = DescriptorPool::generated_pool()->FindFileByName("options.proto");
  ASSERT_NE(file, nullptr);
  // Fatal on purpose of the indexing below: the group sizes add up to 3 + 5 + 69 + 36 + 29 = 142,
  // so the loops and the fixed positions reach index 141.
  ASSERT_EQ(file->extension_count(), 142);
  // The declarations come grouped by extendee in this order.
  const std::vector<std::pair<std::string, int>> groups = {
      {"google.protobuf.ServiceOptions", 3}, {"google.protobuf.MethodOptions", 5},
      {"google.protobuf.FieldOptions", 69},  {"google.protobuf.EnumValueOptions", 36},
      {"google.protobuf.MessageOptions", 29}};
  // Runs on across the groups and is not reset, so each group starts where the last ended:
  // services at 0, methods at 3, fields at 8, enum values at 77 and messages at 113.
  int i = 0;
  for (const auto& [extendee, count] : groups) {
    for (int k = 0; k < count; ++k, ++i) {
      EXPECT_EQ(file->extension(i)->containing_type()->full_name(), extendee)
          << file->extension(i)->name();
    }
  }
  // Pins the edges of some groups: 3 and 8 are the first method and field options, 8 + 68 = 76 is
  // the last field option and 141 the last message option. Index 104 lies inside the enum value
  // group, so inserting an option before it shifts it.
  EXPECT_EQ(file->extension(3)->name(), "method_transactional");
  EXPECT_EQ(file->extension(8)->name(), "refers_to");
  EXPECT_EQ(file->extension(8 + 68)->name(), "magg_node_function");
  EXPECT_EQ(file->extension(77 + 27)->name(), "ssl_security_score");
  EXPECT_EQ(file->extension(141)->name(), "m_skip_db2datastore_references");
  // Numbers are unique per extendee.
  std::set<std::pair<std::string, int>> seen;
  // The key is the pair of extendee and number, so 50003 may serve both ServiceOptions and
  // MethodOptions, while a second 50003 within one of them makes emplace report false.
  for (int k = 0; k < file->extension_count(); ++k) {
    const auto* ext = file->extension(k);
    EXPECT_TRUE(seen.emplace(ext->containing_type()->full_name(), ext->number()).second)
        << ext->name();
  }
}

TEST(OptionValues, ReadThroughDescriptors) {
  // The options message belongs to the descriptor, so holding a reference is enough and nothing is
  // copied.
  const auto& prefix = IpAddrPrefix::descriptor()->options();
  EXPECT_EQ(prefix.GetExtension(key), "ip_addr,mask");
  EXPECT_EQ(prefix.GetExtension(m_typedef), "IPv4/IPv6 Prefix format <x.x.x.x/x>/<x:x::x/x>");
  // An unset option still yields a value, here true, so GetExtension alone can't tell whether the
  // schema set it. HasExtension can, and reading the default does not change its answer.
  EXPECT_TRUE(prefix.GetExtension(submode));  // declared default
  EXPECT_FALSE(prefix.HasExtension(submode));
  EXPECT_FALSE(prefix.HasExtension(metrics_options));
  // For an unset message option GetExtension returns the default instance, whose fields read as
  // their own defaults.
  EXPECT_EQ(prefix.GetExtension(metrics_options).metrics_obj_type(), METRICS_OBJ_TYPE_UNKNOWN);
  EXPECT_EQ(prefix.GetExtension(metrics_options).archive_policy(), METRICS_DB_TABLE_ARCHIVE_ALL);

  const auto& addr = IpAddr::descriptor()->options();
  EXPECT_EQ(addr.GetExtension(key), "addr");
  EXPECT_EQ(addr.GetExtension(m_typedef), "IPv4/IPv6 Address format <x.x.x.x>/<x:x::x>");

  const auto& addr_field = IpAddr::descriptor()->FindFieldByName("addr")->options();
  EXPECT_EQ(addr_field.GetExtension(f_description), "IP address");
  EXPECT_FALSE(addr_field.HasExtension(refers_to));
  EXPECT_EQ(addr_field.GetExtension(refers_to), "");
  EXPECT_FALSE(addr_field.HasExtension(units));
  // units declares no default, so an unset read falls back to the first value declared in its
  // enum.
  EXPECT_EQ(addr_field.GetExtension(units), METRIC_COUNT);

  const auto* second_order = MetricsDerivationData::descriptor()->FindFieldByName("second_order_derivation");
  EXPECT_EQ(second_order->options().GetExtension(introduced_in), "17.2.8");
  const auto* alpha = MetricsAnomalyModelOptions::descriptor()->FindFieldByName("alpha");
  EXPECT_EQ(alpha->options().GetExtension(f_description),
            "HW: alpha. Gives 95% weight to (5min) samples in the last hour (12 samples).");

  const auto* level = AlertLevel_descriptor();
  EXPECT_EQ(level->FindValueByName("ALERT_MEDIUM")->options().GetExtension(text), "Medium");
  EXPECT_EQ(AttackCategory_descriptor()->FindValueByNumber(1)->options().GetExtension(e_description),
            "Class of attacks which are specifically non-volumetricin nature");
}

TEST(OptionValues, MetricsIndexColumnDefinitions) {
  // The explicit return type matters: with plain deduction the lambda would return a copy of the
  // options, and references taken from GetExtension below would dangle once that temporary died.
  // The name passed in must exist in MetricsIndexes, because the lookup result is dereferenced at
  // once.
  auto column = [](const char* value) -> const google::protobuf::EnumValueOptions& {
    return MetricsIndexes_descriptor()->FindValueByName(value)->options();
  };
  const auto& entity_type = column("ENTITY_TYPE").GetExtension(metrics_indexes_option);
  EXPECT_TRUE(entity_type.primary_key());
  EXPECT_EQ(entity_type.dtype(), 8);
  EXPECT_FALSE(entity_type.nullable());
  // Together with the line above this shows that false is the default and was not written in the
  // schema.
  EXPECT_FALSE(entity_type.has_nullable());
  // Only presence is checked here, not the value.
  EXPECT_TRUE(entity_type.has_toindex());
  EXPECT_EQ(entity_type.enum_name(), "entity_types");
  EXPECT_FALSE(entity_type.has_foreign_key());

  const auto& pool_key = column("POOL_KEY").GetExtension(metrics_indexes_option);
  EXPECT_TRUE(pool_key.nullable());
  EXPECT_EQ(pool_key.foreign_key(), "pool_table.pool_key");
  EXPECT_EQ(pool_key.dtype(), 1);

  EXPECT_FALSE(column("TIMESTAMP").HasExtension(metrics_indexes_option));
  // A size of zero means that no field is set in the returned default instance, so a column
  // without the option reads as an empty definition.
  EXPECT_EQ(column("TIMESTAMP").GetExtension(metrics_indexes_option).ByteSizeLong(), 0u);

  const auto& ci = column("CI_SRC_TYPE").GetExtension(metrics_indexes_option);
  EXPECT_FALSE(ci.has_primary_key());
  EXPECT_EQ(ci.dtype(), 8);
  EXPECT_EQ(ci.enum_name(), "metrics_ci_src_type");

  // Counts the enum values that carry a column definition. value(i) goes by declaration position,
  // not by enum number, so gaps in the numbering don't matter. TIMESTAMP is one that is not
  // counted, and giving the option to one more value would raise the total to 21.
  int with_column = 0;
  for (int i = 0; i < MetricsIndexes_descriptor()->value_count(); ++i) {
    if (MetricsIndexes_descriptor()->value(i)->options().HasExtension(metrics_indexes_option)) {
      ++with_column;
    }
  }
  EXPECT_EQ(with_column, 20);
}

}  // namespace
