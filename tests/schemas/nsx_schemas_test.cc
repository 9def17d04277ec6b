// nsx.proto and nsx_objects.proto: the NSX agent's requests, fault records and
// internal-state reports, and the NSX Manager's documents as messages. What
// the field tables alone do not pin down: declaration order, declared
// defaults, the enums without a value 0 and what happens to numbers outside
// them, the options the worker reads (notification flags, ownership, the XML
// attribute marks), the worked encodings and the required-field paths.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "nsx.pb.h"
#include "nsx_objects.pb.h"
#include "options.pb.h"
#include "schema_test_support.h"

namespace {

using namespace kuv::testing::schema;

// ---- File frames ----------------------------------------------------------------

TEST(NsxSchemas, FileFrames) {
  const FrameRules rules{.proto2 = true, .no_file_options = true, .no_nested_enums = true,
                         .no_oneofs = true};
  ExpectFileFrame({"nsx.proto",
                   {"options.proto"},
                   {"NsxLogin", "NsxSgParams", "NsxSgFilter", "NsxInternalParams", "NsxSgIps",
                    "ObjIpMapCli", "NsxFaultParams", "RestApiFault", "NsxFault", "IpsetInfoCli",
                    "NsxObjCli", "NsxDfwRuleCli", "NsxL3SectionCli", "ObjMapCli", "KuvAppMapCli",
                    "KuvObjAppMapCli", "NsxAgentInternalCli"},
                   {"NSX_FAULT_API"}},
                  rules);
  FrameRules objects_rules = rules;
  objects_rules.fields_in_number_order = true;
  ExpectFileFrame(
      {"nsx_objects.proto",
       {"options.proto"},
       {"nsxModule", "nsxVersion", "nsxVersions", "nsxAppliedTo", "nsxAppliedToList",
        "nsxSrcDest", "nsxRuleSrcs", "nsxRuleDests", "nsxService", "nsxServices", "rule",
        "section", "sections", "nsxFwConfig", "nsxFwObjType", "nsxScope", "nsxExtendedAttribute",
        "nsxExtendedAttributes", "nsxDynamicCriteria", "nsxDynamicSet", "nsxSgDynamicMember",
        "nsxSgMember", "ipset", "securitygroup", "nsxApplicationElement", "nsxApplication",
        "nsxObjectList", "nsxIpAddresses", "nsxIpNode", "nsxIpNodes", "nsxPagingInfo",
        "nsxEventData", "nsxEventMetaData", "nsxSystemEvent", "nsxDataPage",
        "nsxSystemEventList", "nsxMember", "nsxExcludeMember", "nsxExcludeListConfiguration",
        "nsxVshieldAppConfiguration", "nsxObjects"},
       {"nsxRuleAction", "nsxPktType", "nsxSectionType"}},
      objects_rules);
}

// ---- Declared defaults ----------------------------------------------------------

TEST(NsxSchemas, ExactlyTheListedDefaultsAreDeclared) {
  EXPECT_EQ(DeclaredDefaults("nsx.proto"),
            (std::map<std::string, std::string>{
                {"NsxInternalParams.ipsets", "false"},
                {"NsxInternalParams.rules", "false"},
                {"NsxInternalParams.maps", "false"},
                {"NsxInternalParams.apps", "false"},
                {"NsxFaultParams.count", "0"},
                {"NsxFaultParams.delay", "0"},
                {"RestApiFault.count", "0"},
                {"RestApiFault.delay", "0"},
                {"NsxFault.cloud_uuid", "\"Default-Cloud\""},
            }));
  EXPECT_EQ(DeclaredDefaults("nsx_objects.proto"),
            (std::map<std::string, std::string>{{"rule.action", "reject"}}));
}

TEST(NsxSchemas, CloudUuidOfAFaultReadsDefaultCloudUntilSet) {
  NsxFault fault;
  EXPECT_EQ(fault.cloud_uuid(), "Default-Cloud");
  EXPECT_FALSE(fault.has_cloud_uuid());

  fault.set_uuid("u");
  fault.set_name("n");
  fault.mutable_get_fault();
  fault.mutable_put_fault();
  fault.mutable_post_fault();
  fault.mutable_del_fault();
  ASSERT_TRUE(fault.IsInitialized());
  // The default is not written; the four empty faults are.
  EXPECT_EQ(Wire(fault), "0A 01 75 12 01 6E 1A 00 22 00 2A 00 32 00");

  // Set explicitly, even to the default, it is present and written under a
  // two-byte key.
  fault.set_cloud_uuid("Default-Cloud");
  EXPECT_EQ(Wire(fault),
            "0A 01 75 12 01 6E 1A 00 22 00 2A 00 32 00 "
            "AA 06 0D 44 65 66 61 75 6C 74 2D 43 6C 6F 75 64");

  fault.Clear();
  EXPECT_FALSE(fault.has_cloud_uuid());
  EXPECT_EQ(fault.cloud_uuid(), "Default-Cloud");
  EXPECT_EQ(fault.uuid(), "");
}

// ---- Enums without a value 0 -----------------------------------------------------

TEST(NsxSchemas, EnumValidity) {
  EXPECT_THAT(ValidIn(NSX_FAULT_API_IsValid, -2, 10), ElementsAre(1, 2, 3, 4, 5));
  EXPECT_EQ(NSX_FAULT_API_MIN, NSX_MGR_GET);
  EXPECT_EQ(NSX_FAULT_API_MAX, NSX_MGR_ALL_REST_API);
  EXPECT_EQ(NSX_FAULT_API_ARRAYSIZE, 6);
  EXPECT_EQ(NSX_FAULT_API_Name(NSX_MGR_DEL), "NSX_MGR_DEL");

  EXPECT_THAT(ValidIn(nsxRuleAction_IsValid, -2, 10), ElementsAre(1, 2, 3, 4));
  EXPECT_THAT(ValidIn(nsxPktType_IsValid, -2, 10), ElementsAre(1, 2, 3));
  EXPECT_THAT(ValidIn(nsxSectionType_IsValid, -2, 10), ElementsAre(1, 2, 3));
  EXPECT_EQ(nsxRuleAction_Name(allow), "allow");
  EXPECT_EQ(nsxPktType_Name(IPV6), "IPV6");
  EXPECT_EQ(nsxSectionType_Name(L3REDIRECT), "L3REDIRECT");
}

// A number outside the field's enum never reaches the field: it is kept as an
// unknown varint under the same number and written again after the known fields.
struct OutOfRangeEnumCase {
  const char* type;
  const char* hex;
  const char* field;
  int number;
  const char* reads;
  bool initialized;
  const char* rewritten;
};

TEST(NsxSchemas, NumbersOutsideAnEnumBecomeUnknownFields) {
  const OutOfRangeEnumCase cases[] = {
      // fault_api 0 and 6, then count, delay and cloud_uuid "c".
      {"NsxFaultParams", "08 00 10 00 18 00 22 01 63", "fault_api", 1, "NSX_MGR_GET", false,
       "10 00 18 00 22 01 63 08 00"},
      {"NsxFaultParams", "08 06 10 00 18 00 22 01 63", "fault_api", 1, "NSX_MGR_GET", false,
       "10 00 18 00 22 01 63 08 06"},
      // action 5 and packetType 0 in a rule with id, disabled and logged.
      {"rule", "20 05 0A 00 12 00 1A 00", "action", 4, "reject", true, "0A 00 12 00 1A 00 20 05"},
      {"rule", "50 00 0A 00 12 00 1A 00", "packetType", 10, "any", true, "0A 00 12 00 1A 00 50 00"},
      // section type 0 and 4: the required attribute stays missing.
      {"section", "28 00 0A 00 12 00 18 00 20 00 32 00", "type", 5, "LAYER3", false,
       "0A 00 12 00 18 00 20 00 32 00 28 00"},
      {"section", "28 04 0A 00 12 00 18 00 20 00 32 00", "type", 5, "LAYER3", false,
       "0A 00 12 00 18 00 20 00 32 00 28 04"},
  };
  for (const OutOfRangeEnumCase& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.hex);
    auto m = Parse(c.type, c.hex);
    const FieldDescriptor* f = m->GetDescriptor()->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(m->GetReflection()->HasField(*m, f));
    EXPECT_EQ(m->GetReflection()->GetEnum(*m, f)->name(), c.reads);
    EXPECT_EQ(UnknownVarints(*m, c.number).size(), 1u);
    EXPECT_EQ(m->IsInitialized(), c.initialized);
    EXPECT_EQ(Wire(*m), c.rewritten);
  }
  // 5 is accepted like the other four verbs.
  auto all = Parse("NsxFaultParams", "08 05 10 00 18 00 22 01 63");
  EXPECT_TRUE(all->IsInitialized());
  // An unset rule reads its defaults and writes neither field.
  rule r;
  EXPECT_EQ(r.action(), reject);
  EXPECT_EQ(r.packettype(), any);
  EXPECT_FALSE(r.has_action());
  EXPECT_EQ(Wire(r), "");
}

// ---- Options the worker reads --------------------------------------------------

TEST(NsxSchemas, FaultRecordOptions) {
  const auto& m = Type("NsxFault")->options();
  EXPECT_TRUE(m.GetExtension(db_notification));
  EXPECT_TRUE(m.GetExtension(db_notification_special));
  EXPECT_EQ(AllOptions(m), "db_notification=true, db_notification_special=true");

  EXPECT_EQ(AllOptions(Type("NsxFault")->FindFieldByName("cloud_uuid")->options()),
            "belongs_to=Cloud, f_immutable=true");
  EXPECT_EQ(AllOptions(Type("NsxFault")->FindFieldByName("del_fault")->options()),
            "introduced_in=17.1.2");
  // fault_api carries no option at all.
  EXPECT_EQ(Type("NsxFaultParams")->FindFieldByName("fault_api")->options().ByteSizeLong(), 0u);
  EXPECT_EQ(FieldOption("NsxFaultParams", "delay", "f_description"),
            "The number of secs the fault should delay the response");
}

// The request and report messages carry a help text and the release 17.1.1 on
// every field, the fault messages 17.1.2; no other message of nsx.proto has a
// message option.
TEST(NsxSchemas, EveryRequestAndReportFieldCarriesHelpAndRelease) {
  const std::set<std::string> fault_messages = {"NsxFaultParams", "RestApiFault", "NsxFault"};
  const FileDescriptor* file = File("nsx.proto");
  ASSERT_NE(file, nullptr);
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    if (fault_messages.count(d->name()) > 0) continue;
    EXPECT_EQ(d->options().ByteSizeLong(), 0u) << d->name();
    for (int j = 0; j < d->field_count(); ++j) {
      const FieldDescriptor* f = d->field(j);
      SCOPED_TRACE(f->full_name());
      EXPECT_TRUE(f->options().HasExtension(f_description));
      EXPECT_EQ(f->options().GetExtension(introduced_in), "17.1.1");
    }
  }
  EXPECT_EQ(FieldOption("NsxSgFilter", "cloud_uuid", "f_description"), "Kuv Cloud UUID");
  EXPECT_EQ(FieldOption("NsxInternalParams", "cloud", "f_description"), "Kuv Cloud Uuid");
  EXPECT_EQ(FieldOption("RestApiFault", "count", "introduced_in"), "17.1.2");
}

// xml_attr is set, always to true, on exactly eleven fields of the file.
TEST(NsxSchemas, XmlAttributeMarks) {
  std::set<std::string> marked;
  const FileDescriptor* file = File("nsx_objects.proto");
  ASSERT_NE(file, nullptr);
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    EXPECT_EQ(d->options().ByteSizeLong(), 0u) << d->name();
    for (int j = 0; j < d->field_count(); ++j) {
      const auto& o = d->field(j)->options();
      if (o.HasExtension(xml_attr)) {
        EXPECT_TRUE(o.GetExtension(xml_attr)) << d->field(j)->full_name();
        marked.insert(d->field(j)->full_name());
      }
      // Nothing else is set on any field.
      EXPECT_EQ(o.ByteSizeLong(), o.HasExtension(xml_attr) ? 4u : 0u) << d->field(j)->full_name();
    }
  }
  EXPECT_EQ(marked, (std::set<std::string>{"section.id", "section.name", "section.generationNumber",
                                           "section.timestamp", "section.type", "section.class",
                                           "rule.id", "rule.disabled", "rule.logged",
                                           "nsxRuleSrcs.excluded", "nsxRuleDests.excluded"}));
}

// ---- Required fields -----------------------------------------------------------

struct InitCase {
  const char* type;
  const char* text;
  bool initialized;
  const char* missing;  // InitializationErrorString when not initialized
};

TEST(NsxSchemas, RequiredFieldsAtEveryDepth) {
  const InitCase cases[] = {
      {"NsxLogin", "nsx_name: 'a' nsx_username: 'b'", false, "nsx_password"},
      {"NsxLogin", "nsx_name: '' nsx_username: '' nsx_password: ''", true, ""},
      {"NsxInternalParams", "cloud: 'c'", true, ""},
      {"NsxSgIps", "", false, "sg_ip"},
      {"NsxSgIps", "sg_ip { addr: '10.0.0.1' }", false, "sg_ip.type"},
      {"NsxSgIps", "sg_ip { addr: '10.0.0.1' type: V4 }", true, ""},
      {"NsxFaultParams", "fault_api: NSX_MGR_ALL_REST_API delay: 1 cloud_uuid: 'c'", false, "count"},
      {"NsxFault", "uuid: 'u' name: 'n' get_fault {} put_fault {} post_fault {} cloud_uuid: 'c'",
       false, "del_fault"},
      {"RestApiFault", "", true, ""},
      {"NsxAgentInternalCli", "", true, ""},
      {"NsxAgentInternalCli", "rules { key: 'k' vs_uuid: 'v' }", false, "rules[0].section_name"},
      {"NsxAgentInternalCli",
       "rules { key: 'k' vs_uuid: 'v' section_name: 's' sources { type: 't' name: 'n' } }", false,
       "rules[0].sources[0].nsx_object_id"},
      {"KuvAppMapCli", "key: '' nsx_object_id: '' name: '' type: '' proto: ''", true, ""},
      {"KuvObjAppMapCli", "key: '' nsx_object_id: '' name: '' type: '' proto: ''", false, "ports"},
      {"IpsetInfoCli", "key: 'k' name: 'n' nsx_object_id: 'i' obj_map { obj_uuid: 'o' }", false,
       "obj_map[0].ip"},
      // nsx_objects
      {"nsxFwObjType", "", false, "typeName"},
      {"nsxFwObjType", "typeName: ''", true, ""},
      {"ipset", "", true, ""},
      {"ipset", "type {}", false, "type.typeName"},
      {"securitygroup",
       "excludeMember {} excludeMember { extendedAttributes {} }", false,
       "excludeMember[1].extendedAttributes.extendedAttribute"},
      {"securitygroup", "member { type {} }", false, "member[0].type.typeName"},
      {"securitygroup", "dynamicMemberDefinition {}", false, "dynamicMemberDefinition.dynamicSet"},
      {"securitygroup", "dynamicMemberDefinition { dynamicSet {} }", true, ""},
      {"rule", "id: '' disabled: '' logged: ''", true, ""},
      {"rule", "id: '' disabled: '' logged: '' sources {}", false, "sources.excluded"},
      {"rule",
       "id: '' disabled: '' logged: '' appliedToList { appliedTo {} } services { service {} } "
       "sources { excluded: true source {} } destinations { excluded: false destination {} }",
       true, ""},
      {"nsxFwConfig",
       "layer3Sections { section { id: '' name: '' generationNumber: 0 timestamp: 0 "
       "type: LAYER2 class: '' rule { id: 'r' disabled: '' } } }",
       false, "layer3Sections.section[0].rule[0].logged"},
      {"nsxFwConfig", "timestamp: 1 generateNumber: 2", true, ""},
      {"nsxVersions", "version { value: 'v' module { name: 'n' version: '1' } }", false,
       "version[0].module[0].baseUri"},
      {"nsxVersion", "module { name: 'n' baseUri: 'b' version: '1' }", false, "value"},
      {"nsxVshieldAppConfiguration", "", false, "excludeListConfiguration"},
      {"nsxVshieldAppConfiguration", "excludeListConfiguration { excludeMember {} }", true, ""},
      {"nsxVshieldAppConfiguration",
       "excludeListConfiguration { excludeMember { member { type {} } } }", false,
       "excludeListConfiguration.excludeMember[0].member.type.typeName"},
      {"nsxObjects", "pagedSystemEventList { dataPage { systemEvent {} } } ipNodes { ipNode {} }",
       true, ""},
      {"nsxObjects", "rule {}", false, "rule.id, rule.disabled, rule.logged"},
      {"nsxObjects", "ipset { type {} }", false, "ipset.type.typeName"},
  };
  for (const InitCase& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " { " + c.text + " }");
    auto m = Make(c.type, c.text);
    EXPECT_EQ(m->IsInitialized(), c.initialized);
    if (!c.initialized) EXPECT_EQ(m->InitializationErrorString(), c.missing);
  }
}

// ---- Worked encodings ------------------------------------------------------------

struct WireCase {
  const char* type;
  const char* text;
  const char* hex;
};

TEST(NsxSchemas, WorkedEncodings) {
  const std::vector<EncodingCase> cases = {
      {"NsxInternalParams", "cloud: 'c'", "0A 01 63"},
      {"NsxInternalParams", "cloud: 'c' ipsets: false apps: true", "0A 01 63 10 00 28 01"},
      {"NsxLogin", "nsx_name: '' nsx_username: '' nsx_password: ''", "0A 00 12 00 1A 00"},
      {"NsxFaultParams", "fault_api: NSX_MGR_PUT count: 0 delay: -1 cloud_uuid: ''",
       "08 02 10 00 18 FF FF FF FF FF FF FF FF FF 01 22 00"},
      {"RestApiFault", "count: 0", "08 00"},
      {"RestApiFault", "", ""},
      {"NsxAgentInternalCli", "", ""},
      {"ObjMapCli", "key: '' value: '' value: ''", "0A 00 12 00 12 00"},
      {"nsxFwObjType", "typeName: ''", "0A 00"},
      {"nsxSrcDest", "name: 'a' isValid: false", "12 01 61 28 00"},
      {"nsxService", "name: 'a' isValid: false", "0A 01 61 20 00"},
      {"ipset", "isUniversal: false", "58 00"},
      {"securitygroup", "isUniversal: false member {} excludeMember {}", "58 00 82 01 00 8A 01 00"},
      {"nsxSgMember", "isUniversal: false", "58 00"},
      {"nsxApplication", "isUniversal: false", "50 00"},
      {"nsxApplication", "revision: '7'", "2A 01 37"},
      {"ipset", "revision: 2147483648", "28 80 80 80 80 08"},
      {"nsxExtendedAttribute", "value: false", "10 00"},
      {"nsxDynamicCriteria", "isValid: false", "28 00"},
      {"nsxFwConfig", "layer2Sections {}", "22 00"},
      {"nsxSystemEvent", "isResourceUniversal: false", "58 00"},
      {"nsxSystemEvent", "timestamp: 9223372036854775808",
       "10 80 80 80 80 80 80 80 80 80 01"},
      {"nsxPagingInfo", "pageSize: 0 sortBy: ''", "08 00 2A 00"},
      {"nsxMember", "isUniversal: ''", "52 00"},
      {"nsxMember", "revision: '' scope {}", "2A 00 42 00"},
      {"nsxVshieldAppConfiguration", "excludeListConfiguration {}", "0A 00"},
      {"nsxExcludeListConfiguration", "clientHandle: '' excludeMember {}", "4A 00 62 00"},
      {"nsxObjects", "list {} ipset {} VshieldAppConfiguration { excludeListConfiguration {} }",
       "0A 00 42 00 4A 02 0A 00"},
  };
  ExpectEncodings(cases);
}

// Fields that arrive with another wire type, or under a number the message
// does not declare, are kept and written back after the known fields.
TEST(NsxSchemas, ForeignAndUndeclaredFieldsSurvive) {
  // securitygroup as a varint: not the group name.
  auto filter = Parse("NsxSgFilter", "0A 01 63 10 05");
  EXPECT_FALSE(filter->IsInitialized());
  EXPECT_EQ(UnknownVarints(*filter, 2), std::vector<uint64_t>{5});
  EXPECT_EQ(Wire(*filter), "0A 01 63 10 05");

  // Field 6 after field 5.
  EXPECT_EQ(Wire(*Parse("NsxInternalParams", "30 01 0A 01 63 28 01")), "0A 01 63 28 01 30 01");

  // nsxSrcDest has no field 1.
  auto src = Parse("nsxSrcDest", "0A 01 61");
  EXPECT_FALSE(src->GetReflection()->HasField(*src, src->GetDescriptor()->FindFieldByName("name")));
  EXPECT_EQ(Wire(*src), "0A 01 61");

  // An ipset's value (14) is unknown to a securitygroup and comes after its members.
  auto group = Parse("securitygroup", "72 01 76 82 01 00");
  EXPECT_EQ(Wire(*group), "82 01 00 72 01 76");

  // ipset's isUniversal (11) lands in nsxApplication's universalRevision; its
  // extendedAttributes (10, length-delimited) stays unknown there.
  nsxApplication app;
  ASSERT_TRUE(app.ParsePartialFromString(Partial(*Make("ipset", "isUniversal: true extendedAttributes {}"))));
  EXPECT_EQ(app.universalrevision(), 1u);
  EXPECT_FALSE(app.has_isuniversal());
  EXPECT_EQ(app.GetReflection()->GetUnknownFields(app).field_count(), 1);

  // The two header variants of the exclude list do not mix.
  nsxExcludeListConfiguration list;
  ASSERT_TRUE(list.ParsePartialFromString(Partial(*Make("nsxMember", "objectId: 'o' name: 'n' scope {}"))));
  EXPECT_EQ(list.objectid(), "o");
  EXPECT_EQ(list.GetReflection()->GetUnknownFields(list).field_count(), 2);
  nsxMember member;
  ASSERT_TRUE(member.ParsePartialFromString(Partial(*Make("nsxExcludeListConfiguration", "excludeMember {}"))));
  EXPECT_EQ(member.GetReflection()->GetUnknownFields(member).field_count(), 1);
}

TEST(NsxSchemas, RepeatedSingularMessagesMerge) {
  // Two sg_ip occurrences: the later address overrides, the earlier type stays.
  NsxSgIps ips;
  ASSERT_TRUE(ips.ParseFromString(Unhex("0A 05 0A 01 61 10 02 0A 03 0A 01 62")));
  EXPECT_EQ(ips.sg_ip().addr(), "b");
  EXPECT_EQ(ips.sg_ip().type(), V6);

  // Two get_fault occurrences in an NsxFault merge the same way.
  NsxFault target;
  target.mutable_get_fault()->set_count(1);
  target.mutable_get_fault()->set_delay(5);
  NsxFault source;
  source.mutable_get_fault()->set_count(3);
  target.MergeFrom(source);
  EXPECT_EQ(target.get_fault().count(), 3);
  EXPECT_EQ(target.get_fault().delay(), 5);

  // Two dynamicSet entries: the later operator wins, the criteria are joined.
  nsxSgDynamicMember dyn;
  ASSERT_TRUE(dyn.ParseFromString(
      Unhex("0A 07 0A 01 61 12 02 12 00 0A 07 0A 01 62 12 02 12 00")));
  EXPECT_EQ(dyn.dynamicset().operator_(), "b");
  EXPECT_EQ(dyn.dynamicset().dynamiccriteria_size(), 2);
}

// Field names whose lower-case form is a reserved word get an underscore in
// their accessors; the field-number constants keep the field's capitals.
TEST(NsxSchemas, ReservedWordAccessorsAndConstants) {
  section s;
  s.set_class_("c");
  EXPECT_TRUE(s.has_class_());
  nsxFwObjType t;
  t.set_typename_("t");
  EXPECT_EQ(t.typename_(), "t");
  nsxDynamicCriteria c;
  c.set_operator_("o");
  EXPECT_EQ(c.operator_(), "o");
  nsxIpAddresses a;
  a.add_string("10.0.0.1");
  EXPECT_EQ(a.string(0), "10.0.0.1");

  EXPECT_EQ(section::kClassFieldNumber, 6);
  EXPECT_EQ(nsxFwObjType::kTypeNameFieldNumber, 1);
  EXPECT_EQ(nsxFwConfig::kGenerateNumberFieldNumber, 6);
  EXPECT_EQ(nsxObjects::kVshieldAppConfigurationFieldNumber, 9);
  EXPECT_EQ(securitygroup::kExcludeMemberFieldNumber, 17);
  EXPECT_EQ(nsxExcludeListConfiguration::kExcludeMemberFieldNumber, 12);
  EXPECT_EQ(KuvObjAppMapCli::kPortsFieldNumber, 8);
  EXPECT_EQ(NsxFault::kCloudUuidFieldNumber, 101);
}

}  // namespace
