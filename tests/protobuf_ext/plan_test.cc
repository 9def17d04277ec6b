// The per-type plans: what the builder derives from descriptors and options,
// in declaration order, and the faulty schemas it refuses.
#include "protobuf-ext/plan.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protobuf-ext/registry.h"

namespace kuv::ext {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptorProto;

const TypePlan& PlanOf(const char* schema_name) {
  // Tests in this file call this helper without a common fixture and may be run singly or in any
  // order, so each call makes sure that start-up has happened. Init therefore has to bear being
  // called again.
  Init();
  const Descriptor* type = DescriptorPool::generated_pool()->FindMessageTypeByName(schema_name);
  EXPECT_NE(type, nullptr) << schema_name;
  const TypePlan* plan = GetPlans().Find(type);
  EXPECT_NE(plan, nullptr) << schema_name;
  return *plan;
}

// Works for each kind of plan item that has a `field` descriptor: references, sensitive items,
// default strings and default children. The order of the list is kept, so comparing the names also
// checks the order in which the builder stored them.
template <typename Item>
std::vector<std::string> Names(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const Item& i : items) out.push_back(i.field->name());
  return out;
}

using Strings = std::vector<std::string>;

TEST(PlanTest, ReferencesOwnFieldsThenNestedInDeclarationOrder) {
  // dimension_data is declared between pool_uuid and entity_uuid.
  const TypePlan& header = PlanOf("MetricsDataHeader");
  // dimension_data is missing from this list because message fields go to ref_nested. With two
  // separate lists, a plan keeps the declaration order within each but not between them.
  EXPECT_EQ(Names(header.ref_fields),
            (Strings{"pool_uuid", "entity_uuid", "tenant_uuid", "serviceengine_uuid"}));
  for (const RefField& f : header.ref_fields) {
    EXPECT_EQ(f.kind, RefKind::kHyperlinkTo);
    EXPECT_EQ(f.model, "auto");
  }
  EXPECT_EQ(Names(header.ref_nested), (Strings{"dimension_data"}));

  // tenant_uuid (100) is declared between fields 11 and 12.
  EXPECT_EQ(
      Names(PlanOf("SSLKeyAndCertificate").ref_fields),
      (Strings{"hardwaresecuritymodulegroup_uuid", "tenant_uuid", "certificate_management_profile_uuid"}));

  // Fields marked deprecated_in give no references.
  EXPECT_TRUE(PlanOf("FailAction").ref_nested.empty());
  const TypePlan& vs = PlanOf("VirtualService");
  for (const char* gone :
       {"network_uuid", "discovered_network_uuid", "discovered_networks", "ipam_network_subnet"}) {
    // Both lists are searched for each name, since a string field would turn up in ref_fields and
    // a message field in ref_nested.
    for (const auto& n : Names(vs.ref_fields)) EXPECT_NE(n, gone);
    for (const auto& n : Names(vs.ref_nested)) EXPECT_NE(n, gone);
  }

  // A file reference has no model.
  const TypePlan& file = PlanOf("GslbGeoDbFile");
  // An assertion, because the next lines index the first element.
  ASSERT_EQ(Names(file.ref_fields), (Strings{"file_id"}));
  EXPECT_EQ(file.ref_fields[0].kind, RefKind::kFileRefersTo);
  EXPECT_EQ(file.ref_fields[0].model, "");
}

TEST(PlanTest, SensitiveItemsKeepDeclarationOrderAndDeprecatedFields) {
  const TypePlan& oshift = PlanOf("OShiftK8SConfiguration");
  EXPECT_EQ(Names(oshift.sensitive), (Strings{"docker_registry_se", "ssh_se_deployment", "nuage_controller",
                                              "service_account_token"}));
  // The `plan` pointer tells the two sorts of sensitive item apart: set, the field is a message to
  // descend into by that plan; null, the field is itself the secret string, as
  // service_account_token is.
  EXPECT_NE(oshift.sensitive[0].plan, nullptr);
  EXPECT_EQ(oshift.sensitive[3].plan, nullptr);
  EXPECT_EQ(Names(PlanOf("SSHSeDeployment").sensitive), (Strings{"password"}));
  // A oneof holder is never entered: the secrets of its alternatives stay.
  for (const auto& n : Names(PlanOf("GslbSiteOps").sensitive)) EXPECT_NE(n, "objs");
}

TEST(PlanTest, DefaultStringsInDeclarationOrder) {
  // The kinds fill an item differently: a reference by name carries the model to look in and the
  // name to look for, such as Cloud and Default-Cloud, while the tenant item has an empty model
  // and only the declared value.
  const TypePlan& vs = PlanOf("VirtualService");
  struct Want {
    const char* field;
    DefaultItem::Kind kind;
    const char* model;
    const char* value;
  };
  const Want want[] = {
      {"application_profile_uuid", DefaultItem::Kind::kReferenceName, "ApplicationProfile", "System-HTTP"},
      {"network_profile_uuid", DefaultItem::Kind::kReferenceName, "NetworkProfile", "System-TCP-Proxy"},
      {"analytics_profile_uuid", DefaultItem::Kind::kReferenceName, "AnalyticsProfile",
       "System-Analytics-Profile"},
      {"tenant_uuid", DefaultItem::Kind::kTenant, "", "admin"},
      {"cloud_uuid", DefaultItem::Kind::kReferenceName, "Cloud", "Default-Cloud"},
  };
  // Compared before the loop, which indexes both lists in step; a shorter plan would otherwise be
  // read past its end.
  ASSERT_EQ(vs.default_strings.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].field);
    EXPECT_EQ(vs.default_strings[i].field->name(), want[i].field);
    EXPECT_EQ(vs.default_strings[i].kind, want[i].kind);
    EXPECT_EQ(vs.default_strings[i].model, want[i].model);
    EXPECT_EQ(vs.default_strings[i].value, want[i].value);
  }
  const TypePlan& file = PlanOf("GslbGeoDbFile");
  ASSERT_EQ(file.default_strings.size(), 1u);
  EXPECT_EQ(file.default_strings[0].kind, DefaultItem::Kind::kFile);
  EXPECT_EQ(file.default_strings[0].value, "None");
  // A declared empty default is not looked up; no tenant default on another name.
  EXPECT_TRUE(PlanOf("VlanInterface").default_strings.empty());
  for (const auto& n : Names(PlanOf("User").default_strings)) EXPECT_NE(n, "default_tenant_uuid");
}

// Plans of a schema made up for the test, in a pool over the generated one
// so that the worker's field options apply.
class MadeUpSchemaTest : public ::testing::Test {
 protected:
  // The fixture is constructed anew for each test, so made-up types of one test cannot clash with
  // those of another. Within a test the pool is shared, and file and type names must differ
  // between calls of Build.
  MadeUpSchemaTest() : pool_(DescriptorPool::generated_pool()) {}

  // Takes message_type blocks in protobuf text format and adds the file header itself. The syntax
  // is proto2 because the schemas declare default values, which proto3 does not allow.
  const google::protobuf::FileDescriptor* Build(const std::string& name, const std::string& messages) {
    FileDescriptorProto proto;
    const std::string text = "name: '" + name + "' syntax: 'proto2' dependency: 'options.proto' " + messages;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &proto)) << text;
    // Returns null when protobuf itself rejects the schema. The faulty schemas of these tests must
    // therefore be valid protobuf, so that the refusal under test comes from BuildPlans.
    const auto* file = pool_.BuildFile(proto);
    EXPECT_NE(file, nullptr) << text;
    return file;
  }

  // Owns the descriptors that Build returns, and plans point to them, so neither may be used after
  // the fixture is gone.
  DescriptorPool pool_;
};

TEST_F(MadeUpSchemaTest, FaultySchemasAreRefusedNamingTheType) {
  // One fault per row. The cycle rows show that a repeated field closes a cycle like an optional
  // one, and that deprecated_in on the looping field does not exempt it. In the last row AB and
  // a_b are different schema names that map to the same key, kuvproto.AB, and the type declared
  // second is the one refused.
  struct Row {
    const char* name;
    const char* messages;
    const char* error;
  } rows[] = {
      {"two.proto",
       "message_type { name: 'TwoA' field { name: 'b' number: 1 label: LABEL_OPTIONAL type: TYPE_MESSAGE "
       "type_name: '.TwoB' } } "
       "message_type { name: 'TwoB' field { name: 'a' number: 1 label: LABEL_REPEATED type: TYPE_MESSAGE "
       "type_name: '.TwoA' } }",
       "message types form a cycle through TwoA"},
      {"self.proto",
       "message_type { name: 'Self' field { name: 's' number: 1 label: LABEL_OPTIONAL type: TYPE_MESSAGE "
       "type_name: '.Self' options { [deprecated_in]: '1.0' } } }",
       "message types form a cycle through Self"},
      {"kind.proto",
       "message_type { name: 'IntRef' field { name: 'pool_uuid' number: 1 label: LABEL_OPTIONAL type: "
       "TYPE_INT32 "
       "options { [refers_to]: 'Pool' } } }",
       "option refers_to on field pool_uuid of IntRef, which is not a string field"},
      {"bytes.proto",
       "message_type { name: 'BytesFile' field { name: 'f' number: 1 label: LABEL_OPTIONAL type: TYPE_BYTES "
       "options { [file_refers_to]: true } } }",
       "option file_refers_to on field f of BytesFile, which is not a string field"},
      {"secret.proto",
       "message_type { name: 'IntSecret' field { name: 'pin' number: 1 label: LABEL_OPTIONAL type: "
       "TYPE_INT32 "
       "options { [f_sensitive]: true } } }",
       "f_sensitive on field pin of IntSecret, which is not a string field"},
      {"twokinds.proto",
       "message_type { name: 'TwoKinds' field { name: 'u' number: 1 label: LABEL_OPTIONAL type: TYPE_STRING "
       "options { [refers_to]: 'Pool' [se_refers_to]: 'Pool' } } }",
       "field u of TwoKinds carries both refers_to and se_refers_to"},
      {"samekey.proto",
       "message_type { name: 'AB' field { name: 'pw' number: 1 label: LABEL_OPTIONAL type: TYPE_STRING "
       "options { [f_sensitive]: true } } } "
       "message_type { name: 'a_b' field { name: 'pw' number: 1 label: LABEL_OPTIONAL type: TYPE_STRING "
       "options { [f_sensitive]: true } } }",
       "type key kuvproto.AB of a_b is already taken by AB"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto* file = Build(row.name, row.messages);
    ASSERT_NE(file, nullptr);
    // Only this row's file is handed over, so the faulty files of earlier rows, which are still in
    // the pool, do not affect the result.
    auto plans = BuildPlans({file});
    ASSERT_FALSE(plans.ok());
    // The whole message is compared, not a part of it, so the prefix, the wording and the type or
    // field it names are all fixed here.
    EXPECT_EQ(plans.status().message(), std::string("extension registry: ") + row.error);
  }
}

TEST_F(MadeUpSchemaTest, AOneofHolderBreaksACycleAndIsNeverEntered) {
  // Outer.h leads to Holder and Holder.o back to Outer, which would be refused as a cycle if
  // Holder did not declare a oneof. Outer's own string `t` gives it a reference, so that Outer has
  // an entry while Holder has none.
  const auto* file =
      Build("oneof.proto",
            "message_type { name: 'Outer' "
            "  field { name: 'h' number: 1 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: '.Holder' } "
            "  field { name: 't' number: 2 label: LABEL_OPTIONAL type: TYPE_STRING options { [belongs_to]: "
            "'Tenant' } } } "
            "message_type { name: 'Holder' "
            "  field { name: 'o' number: 1 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: '.Outer' "
            "oneof_index: 0 } "
            "  field { name: 'secret' number: 2 label: LABEL_OPTIONAL type: TYPE_STRING options { "
            "[f_sensitive]: true } } "
            "  oneof_decl { name: 'alt' } }");
  ASSERT_NE(file, nullptr);
  auto plans = BuildPlans({file});
  ASSERT_TRUE(plans.ok()) << plans.status();
  const TypePlan* outer = (*plans)->Find(file->FindMessageTypeByName("Outer"));
  const TypePlan* holder = (*plans)->Find(file->FindMessageTypeByName("Holder"));
  ASSERT_NE(outer, nullptr);
  ASSERT_NE(holder, nullptr);
  EXPECT_FALSE(holder->refs || holder->crypt || holder->defaults);
  EXPECT_TRUE(outer->refs);
  EXPECT_FALSE(outer->crypt);  // the holder's secret is not reached
  EXPECT_TRUE(outer->default_children.empty());
  // Holder was found by Find above and yet is not listed here: a type can have a plan without
  // being registered.
  ASSERT_EQ((*plans)->registered.size(), 1u);
  EXPECT_EQ((*plans)->registered[0], outer);
}

TEST_F(MadeUpSchemaTest, MembershipRules) {
  // Field numbers run against declaration order on purpose.
  const auto* file = Build(
      "rules.proto",
      "message_type { name: 'Leaf' field { name: 'n' number: 1 label: LABEL_OPTIONAL type: TYPE_INT32 "
      "  default_value: '5' } } "
      "message_type { name: 'Secret' field { name: 'pw' number: 1 label: LABEL_OPTIONAL type: TYPE_STRING "
      "  options { [f_sensitive]: true } } } "
      "message_type { name: 'Top' "
      "  field { name: 'old' number: 1 label: LABEL_OPTIONAL type: TYPE_STRING "
      "    options { [refers_to]: 'Old' [deprecated_in]: '17.1.1' } } "
      "  field { name: 'sec' number: 9 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: '.Secret' "
      "    options { [deprecated_in]: '17.1.1' } } "
      "  field { name: 'leaf' number: 3 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: '.Leaf' } "
      "  field { name: 'pool_uuid' number: 2 label: LABEL_OPTIONAL type: TYPE_STRING "
      "    options { [refers_to]: 'Pool' [deprecated]: true } } } "
      "message_type { name: 'OnlyOld' "
      "  field { name: 'p' number: 1 label: LABEL_OPTIONAL type: TYPE_STRING "
      "    options { [refers_to]: 'Pool' [deprecated_in]: '18.1' } } "
      "  field { name: 'n' number: 2 label: LABEL_OPTIONAL type: TYPE_INT32 default_value: '7' } }");
  ASSERT_NE(file, nullptr);
  auto plans = BuildPlans({file});
  ASSERT_TRUE(plans.ok()) << plans.status();
  // Looks a plan up through the descriptor of this file, not by type key, so types without any
  // entry, such as Leaf, can be inspected too.
  auto plan = [&](const char* name) { return (*plans)->Find(file->FindMessageTypeByName(name)); };
  // Leaf declares a default but holds nothing a walk acts on.
  EXPECT_FALSE(plan("Leaf")->defaults);
  EXPECT_TRUE(plan("Secret")->crypt);
  // Secret neither declares a default nor carries a reference option, so being sensitive alone
  // does not make it a set-defaults type.
  EXPECT_FALSE(plan("Secret")->defaults);
  const TypePlan* top = plan("Top");
  // Comes from pool_uuid alone; the other reference, `old`, carries deprecated_in and does not
  // count.
  EXPECT_TRUE(top->refs);
  EXPECT_TRUE(top->crypt);  // through a deprecated_in field
  // Top has reference options but declares no default of its own, and the 5 declared in Leaf does
  // not count for it. OnlyOld below has both and qualifies.
  EXPECT_FALSE(top->defaults);
  EXPECT_EQ(Names(top->ref_fields), (Strings{"pool_uuid"}));  // `deprecated` has no effect
  EXPECT_EQ(Names(top->sensitive), (Strings{"sec"}));
  // The child is recorded although Top itself is no set-defaults type, so this list and the
  // `defaults` flag have to be read separately.
  EXPECT_EQ(Names(top->default_children), (Strings{"leaf"}));
  EXPECT_EQ(top->default_children[0].plan, nullptr);  // Leaf: plain schema defaults
  // Its only reference carries deprecated_in: no reference entry, yet the
  // option still makes a type that declares a default a set-defaults type.
  EXPECT_FALSE(plan("OnlyOld")->refs);
  EXPECT_TRUE(plan("OnlyOld")->defaults);
  // The only default declared here is the 7 of an int32 field, and this list is for strings; the
  // string field `p` declares none.
  EXPECT_TRUE(plan("OnlyOld")->default_strings.empty());
}

using StartUpDeathTest = MadeUpSchemaTest;

// The alias gives the suite a name ending in DeathTest, which makes gtest run it ahead of the
// ordinary suites, before they can start threads that a forked child would not inherit.
TEST_F(StartUpDeathTest, AFaultySchemaEndsStartUp) {
  const auto* file = Build("cycle.proto",
                           "message_type { name: 'Loop' field { name: 'l' number: 1 label: LABEL_OPTIONAL "
                           "type: TYPE_MESSAGE type_name: '.Loop' } }");
  ASSERT_NE(file, nullptr);
  // The statement runs in a child process, so the exit does not end the test run; the text is
  // matched against what the child wrote to stderr. BuildPlans reports the same kind of fault as a
  // status, and StartUp turns it into the end of the process. Passing the file list directly keeps
  // the faulty schema away from the set that Init uses.
  EXPECT_EXIT(internal::StartUp({file}), ::testing::ExitedWithCode(255),
              "extension registry: message types form a cycle through Loop");
}

}  // namespace
}  // namespace kuv::ext
