// Cloud type properties, the VIP autoscale group and the OpenStack LBaaS
// provider plug-in records (cloud_properties.proto, vip_autoscale.proto,
// os_lbprov_plugin.proto): file frames, declared defaults, enum number sets
// and value texts, option values, worked encodings, undeclared enum numbers
// (also inside packed blocks) and the required-field rules.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_properties.pb.h"
#include "common.pb.h"
#include "controller_properties.pb.h"
#include "options.pb.h"
#include "os_lbprov_plugin.pb.h"
#include "schema_test_support.h"
#include "vip_autoscale.pb.h"

namespace {

using namespace kuv::testing::schema;

// --------------------------------------------------------------------------
// File frames

TEST(CloudPropertiesFiles, ImportsAndDeclarationOrder) {
  // Each row gives a file name, its imports, its top-level messages and its enums. The first two
  // rows have an empty enum list, because enums their messages use, such as Hypervisor and
  // CloudType, are declared in common.proto.
  const FileFrame frames[] = {
      {"cloud_properties.proto",
       {"common.proto", "options.proto", "controller_properties.proto"},
       {"CloudMeta", "CloudFlavor", "CC_AgentProperties", "CC_Properties", "Hypervisor_Properties", "CloudInfo",
        "CloudProperties"},
       {}},
      {"vip_autoscale.proto",
       {"options.proto"},
       {"VipAutoscalePolicy", "VipAutoscaleZones", "VipAutoscaleConfiguration", "VipAutoscaleGroup"},
       {}},
      {"os_lbprov_plugin.proto",
       {"options.proto"},
       {"OsLbProvPluginForm", "OsLbProvPluginDetail", "OsLbProvPluginStatus", "OsLbProvPluginsDetail",
        "OsLbProvAuditForm", "OsLbProvAuditDetail", "OsLbAuditReq", "OsLbAuditResp"},
       {"OsLbProvOpType", "OsLbProvPluginState", "OsSeLState"}},
  };
  // All three files are held to the same frame. The proto2 part matters to the tests below:
  // required fields, declared defaults and the setting aside of undeclared enum numbers are proto2
  // behaviour.
  for (const FileFrame& frame : frames) {
    ExpectFileFrame(frame, {.proto2 = true, .no_file_options = true, .no_oneofs = true});
  }
  // With no fields of its own, this request can hold received data only as unknown fields, which
  // EmptyAuditRequestKeepsUndeclaredFields relies on.
  EXPECT_EQ(OsLbAuditReq::descriptor()->field_count(), 0);
}

// The check works in both directions. A field listed in the map must declare that default, and a
// field that is not listed must yield "-", so adding a default to the schema without adding it
// here fails as surely as removing one.
TEST(CloudPropertiesFiles, DeclaredDefaults) {
  // Values are compared as text. String defaults keep their quotes, so the entry for prov_name is
  // "kuv_adc" with the quote marks included, while numbers and booleans stand bare.
  const std::map<std::string, std::map<std::string, std::string>> want = {
      {"CloudFlavor", {{"public", "true"}}},
      {"CC_AgentProperties",
       {{"poll_duration_target", "10"},
        {"poll_slow_target", "240"},
        {"poll_fast_target", "60"},
        {"async_retries", "5"},
        {"async_retries_delay", "10"},
        {"vnic_retries", "60"},
        {"vnic_retries_delay", "5"}}},
      {"CC_Properties", {{"rpc_poll_interval", "60"}, {"rpc_queue_size", "100"}}},
      {"VipAutoscalePolicy", {{"min_size", "1"}, {"max_size", "5"}, {"dns_cooldown", "60"}, {"suspend", "false"}}},
      {"OsLbProvPluginForm", {{"prov_name", "\"kuv_adc\""}, {"restart_neutron", "true"}}},
      {"OsLbProvPluginDetail", {{"name", "\"kuv_adc\""}}},
      {"OsLbProvPluginStatus", {{"name", "\"kuv_adc\""}}},
  };
  for (const char* name : {"cloud_properties.proto", "vip_autoscale.proto", "os_lbprov_plugin.proto"}) {
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(name);
    // The assertion ends the test here, since the loop below would otherwise dereference a null
    // file.
    ASSERT_NE(file, nullptr) << name;
    for (int m = 0; m < file->message_type_count(); ++m) {
      const Descriptor* d = file->message_type(m);
      const auto it = want.find(d->name());
      // A named const map lets both arms of the conditional below be lvalues of one type, so
      // expected binds to the chosen map directly and nothing is copied.
      const std::map<std::string, std::string> none;
      const auto& expected = it == want.end() ? none : it->second;
      // The comparison below walks the fields of the descriptor, so a misspelled field name in the
      // map would never be looked at there. This line makes such an entry fail by name.
      for (const auto& [field, value] : expected) ASSERT_NE(d->FindFieldByName(field), nullptr) << field;
      for (int i = 0; i < d->field_count(); ++i) {
        const FieldDescriptor* f = d->field(i);
        const auto e = expected.find(f->name());
        EXPECT_EQ(DeclaredDefault(f), e == expected.end() ? "-" : e->second) << f->full_name();
      }
    }
  }
}

TEST(CloudPropertiesFiles, UnsetFieldsRead) {
  CloudInfo info;
  // vtype is required and has no declared default. The getter still answers with the first
  // declared enum value, so reading CLOUD_NONE does not tell whether the field was ever set.
  EXPECT_EQ(info.vtype(), CLOUD_NONE);
  // The getter of an unset message field returns the default instance of its type. Reading through
  // it yields the declared defaults and does not make cca_props present, which the next check
  // confirms.
  const CC_AgentProperties& cca = info.cca_props();
  EXPECT_FALSE(info.has_cca_props());
  // These are the seven numbers that DeclaredDefaults finds in the descriptors, read here through
  // the generated getters. Comparing them as one vector shows the whole row when a single value is
  // off.
  EXPECT_EQ((std::vector<uint32_t>{cca.poll_duration_target(), cca.poll_slow_target(), cca.poll_fast_target(),
                                   cca.async_retries(), cca.async_retries_delay(), cca.vnic_retries(),
                                   cca.vnic_retries_delay()}),
            (std::vector<uint32_t>{10, 240, 60, 5, 10, 60, 5}));
  // The temporary CloudProperties lives until the end of the full expression, so the chained
  // getter calls are valid within this one statement.
  EXPECT_EQ(CloudProperties().cc_props().rpc_poll_interval(), 60u);
  EXPECT_EQ(CloudProperties().cc_props().rpc_queue_size(), 100u);
  EXPECT_EQ(Hypervisor_Properties().htype(), DEFAULT);
  CloudFlavor flavor;
  // The field is called public, a C++ keyword, so the generated accessors carry a trailing
  // underscore. Descriptors and text format still use the plain name.
  EXPECT_TRUE(flavor.public_());
  EXPECT_FALSE(flavor.has_public_());
  // The value is moved away from its default first. A Clear that merely zeroed the boolean would
  // leave false here, whereas the declared default is true.
  flavor.set_public_(false);
  flavor.Clear();
  EXPECT_TRUE(flavor.public_());

  VipAutoscaleGroup group;
  // Two levels of default are read here: the group has no policy, so the getter falls back to the
  // default policy, whose own fields are unset and give 1, 5, 60 and false. The size of 0
  // afterwards proves that these reads created nothing.
  EXPECT_EQ(group.policy().min_size(), 1u);
  EXPECT_EQ(group.policy().max_size(), 5u);
  EXPECT_EQ(group.policy().dns_cooldown(), 60u);
  EXPECT_FALSE(group.policy().suspend());
  EXPECT_FALSE(group.has_policy());
  EXPECT_EQ(group.ByteSizeLong(), 0u);

  OsLbProvPluginForm form;
  // All three fields get values other than their defaults, so each check after Clear can fail if
  // the reset is incomplete. The string must return to "kuv_adc" and not to an empty string.
  form.set_prov_name("x");
  form.set_restart_neutron(false);
  form.set_op_type(POT_DELETE);
  form.Clear();
  EXPECT_EQ(form.prov_name(), "kuv_adc");
  EXPECT_TRUE(form.restart_neutron());
  // op_type declares no default, so it falls back to the first value of its enum. The same holds
  // for the two state fields read below.
  EXPECT_EQ(form.op_type(), POT_GET);
  EXPECT_EQ(OsLbProvPluginStatus().state(), PS_INSTALLED);
  EXPECT_EQ(OsLbProvPluginsDetail().selinux_state(), SEL_NA);
}

// --------------------------------------------------------------------------
// Enums and options

TEST(CloudPropertiesFiles, EnumNumberSetsAndTexts) {
  // Each row pairs the descriptor with the generated validity function, so both views of an enum
  // are tested against one set. The sets have gaps: 3 is missing from the operation types, and 6
  // to 10 from the plug-in states.
  const struct {
    const EnumDescriptor* descriptor;
    bool (*is_valid)(int);
    std::set<int> accepted;
  } cases[] = {
      {OsLbProvOpType_descriptor(), OsLbProvOpType_IsValid, {0, 1, 2, 4}},
      {OsLbProvPluginState_descriptor(), OsLbProvPluginState_IsValid, {0, 1, 2, 3, 4, 5, 11}},
      {OsSeLState_descriptor(), OsSeLState_IsValid, {0, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.descriptor->name());
    // The range reaches below zero, through the gaps and past 11, the highest declared number, so
    // both acceptance and rejection are exercised for each enum.
    for (int n = -2; n <= 14; ++n) EXPECT_EQ(c.is_valid(n), c.accepted.count(n) == 1) << n;
    // The count covers what the probe range cannot. A value numbered 20 would lie outside -2 to
    // 14, but it would raise value_count above the size of the set. An alias for an existing
    // number would do the same.
    EXPECT_EQ(c.descriptor->value_count(), static_cast<int>(c.accepted.size()));
  }
  // One entry for each of the 4 + 7 + 4 values in the three enums. A value added to a schema needs
  // a text here, or the lookup below stops the test.
  const std::map<std::string, std::string> descriptions = {
      {"POT_GET", "All configured LBaaS provider plugins"},
      {"POT_POST", "Create new LBaaS provider plugin"},
      {"POT_PUT", "Update existing LBaaS provider plugin"},
      {"POT_DELETE", "Delete existing LBaaS provider plugin"},
      {"PS_INSTALLED", "Plugin installed"},
      {"PS_DELETED", "Plugin deleted"},
      {"PS_DELETE_IN_PROGRESS", "Plugin delete in progress"},
      {"PS_INSTALL_IN_PROGRESS", "Plugin install in progress"},
      {"PS_DELETE_FAILED", "Plugin delete failed"},
      {"PS_INSTALL_FAILED", "Plugin install failed"},
      {"PS_ERROR", "Plugin error"},
      {"SEL_NA", "SeLinux not-applicable"},
      {"SEL_DISABLED", "SeLinux disabled"},
      {"SEL_ENFORCING", "SeLinux in enforcing mode"},
      {"SEL_PERMISSIVE", "SeLinux in permissive mode"},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < c.descriptor->value_count(); ++i) {
      const auto& o = c.descriptor->value(i)->options();
      const std::string& name = c.descriptor->value(i)->name();
      // This must come before the at() call, which would throw on a name that is not in the map.
      ASSERT_EQ(descriptions.count(name), 1u) << name;
      EXPECT_EQ(o.GetExtension(e_description), descriptions.at(name));
      std::vector<const FieldDescriptor*> set;
      // ListFields reports the options that are set, extensions included. A size of 1 together
      // with the matching description above therefore rules out a further option on the value.
      o.GetReflection()->ListFields(o, &set);
      EXPECT_EQ(set.size(), 1u) << name << " carries only its description";
    }
  }
}

// Every custom option of the three files other than help texts and release
// lists, on fields ("Message.field:option=value") and messages.
TEST(CloudPropertiesFiles, OptionValues) {
  // A field without an entry must carry none of the collected options. For example, async_retries
  // and vnic_retries are plain counts with no units, while their _delay partners do have units.
  const std::set<std::string> want = {
      "CC_AgentProperties.poll_duration_target:units=SEC",
      "CC_AgentProperties.poll_slow_target:units=SEC",
      "CC_AgentProperties.poll_fast_target:units=SEC",
      "CC_AgentProperties.async_retries_delay:units=SEC",
      "CC_AgentProperties.vnic_retries_delay:units=SEC",
      "CC_Properties.rpc_poll_interval:units=SEC",
      "CloudProperties:db_notification=true",
      "VipAutoscalePolicy.dns_cooldown:units=SECONDS",
      "VipAutoscaleZones:key=subnet_uuid",
      "VipAutoscaleZones.availability_zone:f_readonly=true",
      "VipAutoscaleZones.fip_capable:f_readonly=true",
  };
  // Collecting into a set makes the comparison independent of declaration order. The equality at
  // the end then reports both options that disappeared and options that were added.
  std::set<std::string> got;
  for (const char* name : {"cloud_properties.proto", "vip_autoscale.proto", "os_lbprov_plugin.proto"}) {
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(name);
    ASSERT_NE(file, nullptr) << name;
    for (int m = 0; m < file->message_type_count(); ++m) {
      const Descriptor* d = file->message_type(m);
      {
        const auto& o = d->options();
        std::vector<const FieldDescriptor*> set;
        o.GetReflection()->ListFields(o, &set);
        for (const FieldDescriptor* x : set) got.insert(d->name() + ":" + x->name() + "=" + OptionValue(o, x));
      }
      for (int i = 0; i < d->field_count(); ++i) {
        const auto& o = d->field(i)->options();
        // This gives a deprecated field its own message with the full field name, apart from the
        // set comparison at the end.
        EXPECT_FALSE(o.deprecated()) << d->field(i)->full_name();
        std::vector<const FieldDescriptor*> set;
        o.GetReflection()->ListFields(o, &set);
        for (const FieldDescriptor* x : set) {
          // Help texts and release lists are left out of the set. Samples of them are checked one
          // by one in HelpTexts.
          if (x->name() == "f_description" || x->name() == "introduced_in") continue;
          // The schemas have no package, so full_name() is just "Message.field", the form used in
          // the expected set.
          got.insert(d->field(i)->full_name() + ":" + x->name() + "=" + OptionValue(o, x));
        }
      }
    }
  }
  EXPECT_EQ(got, want);
}

TEST(CloudPropertiesFiles, HelpTexts) {
  const struct {
    const char* type;
    const char* field;
    const char* option;
    // A null value asks for the absence of the option, which is a different result from an option
    // that is present with an empty text.
    const char* value;  // nullptr: the field carries no such option
  } cases[] = {
      {"CloudFlavor", "is_recommended", "f_description",
       "If a vm flavor is recommended for requested se_usage_type.Set to True if the chosen VM flavor is recommended "
       "for requested se_usage_type.Else set to False."},
      {"CloudFlavor", "max_ip6s_per_nic", "introduced_in", "18.1.1"},
      {"CloudFlavor", "cost", "f_description", nullptr},
      {"CloudInfo", "flavor_regex_filter", "f_description", nullptr},
      {"CloudInfo", "cca_props", "f_description", "CloudConnectorAgent properties specific to this cloud type"},
      {"CC_Properties", "rpc_queue_size", "f_description", nullptr},
      {"CloudProperties", "uuid", "f_description", nullptr},
      {"VipAutoscalePolicy", "dns_cooldown", "introduced_in", "17.2.12,18.1.2"},
      {"VipAutoscalePolicy", "dns_cooldown", "f_description",
       "The amount of time, in seconds, when a Vip is withdrawn before a scaling activity starts."},
      {"VipAutoscaleConfiguration", "zones", "f_description",
       "This is the list of AZ+Subnet in which Vips will be spawned."},
      {"VipAutoscaleGroup", "policy", "f_description", nullptr},
      {"VipAutoscaleGroup", "configuration", "introduced_in", "18.1.2"},
      {"OsLbProvPluginForm", "neutron_host_passwd", "f_description", "Neutron Host IP root password"},
      {"OsLbProvPluginForm", "restart_neutron", "f_description",
       "restart neutron service after provider configuration"},
      {"OsLbProvPluginsDetail", "selinux_state", "f_description", "LB service enabled status in Neutron"},
      {"OsLbProvPluginsDetail", "provs", "f_description", nullptr},
      {"OsLbProvAuditDetail", "end_ts", "f_description", "timestamp when audit was run"},
      {"OsLbProvAuditDetail", "job_ts", "f_description", nullptr},
      {"OsLbProvPluginStatus", "state", "f_description", "current status"},
  };
  for (const auto& c : cases) {
    const FieldDescriptor* f = FieldOf(c.type, c.field);
    ASSERT_NE(f, nullptr);
    const auto& o = f->options();
    // The options are extensions, so they are looked up by name in the pool and read through
    // reflection. That lets the table name an option as a string instead of using a typed
    // identifier for each row.
    const FieldDescriptor* opt = DescriptorPool::generated_pool()->FindExtensionByName(c.option);
    ASSERT_NE(opt, nullptr) << c.option;
    if (c.value == nullptr) {
      EXPECT_FALSE(o.GetReflection()->HasField(o, opt)) << f->full_name() << " " << c.option;
    } else {
      // Presence is asserted first because GetString on an unset option would return its default
      // and hide the absence behind a text mismatch.
      ASSERT_TRUE(o.GetReflection()->HasField(o, opt)) << f->full_name() << " " << c.option;
      EXPECT_EQ(o.GetReflection()->GetString(o, opt), c.value) << f->full_name();
    }
  }
}

// --------------------------------------------------------------------------
// Encodings

TEST(CloudPropertiesEncoding, WorkedExamples) {
  // Each row gives a type, its content in text format and the expected bytes in hex. In
  // "poll_slow_target: 240", 10 is field 2 as a varint (2 * 8 + 0). 240 needs two bytes: the low
  // seven bits, 70, with the continuation bit give F0, and the remaining 1 gives 01. An explicitly
  // set empty string still writes its tag and a zero length, hence "0A 00 12 00".
  const std::vector<EncodingCase> cases = {
      {"CloudFlavor", "id: '' name: ''", "0A 00 12 00"},
      {"CloudFlavor", "id: '' name: '' public: false", "0A 00 12 00 30 00"},
      {"CC_AgentProperties", "", ""},
      {"CC_AgentProperties", "poll_slow_target: 240", "10 F0 01"},
      {"CloudInfo", "htypes: VMWARE_ESX htypes: KVM", "10 01 10 02"},
      {"CloudInfo", "cca_props {}", "5A 00"},
      {"CloudInfo", "controller_props { uuid: 'c' } vtype: CLOUD_AWS", "08 03 62 03 0A 01 63"},
      {"CloudProperties", "cc_vtypes: CLOUD_AWS", "50 03"},
      {"CloudProperties", "info { vtype: CLOUD_VCENTER } cc_props {} hyp_props { htype: KVM } uuid: 'u'",
       "0A 01 75 5A 02 08 02 62 00 6A 02 08 01"},
      {"VipAutoscaleGroup", "policy {}", "0A 00"},
      {"VipAutoscalePolicy", "min_size: 1", "08 01"},
      {"VipAutoscalePolicy", "dns_cooldown: 60", "28 3C"},
      {"VipAutoscalePolicy", "suspend: true", "30 01"},
      {"VipAutoscalePolicy", "suspend: false dns_cooldown: 1 max_size: 2 min_size: 3", "08 03 10 02 28 01 30 00"},
      {"VipAutoscalePolicy", "min_size: 9 max_size: 1", "08 09 10 01"},
      {"VipAutoscaleGroup", "configuration { zones { subnet_uuid: 's' } }", "12 05 0A 03 12 01 73"},
      {"OsLbProvPluginForm", "prov_name: 'kuv_adc'", "5A 07 6B 75 76 5F 61 64 63"},
      {"OsLbProvPluginForm", "restart_neutron: true op_type: POT_DELETE", "20 04 78 01"},
      {"OsLbProvPluginDetail", "default: false", "28 00"},
      {"OsLbProvPluginStatus", "state: PS_ERROR", "10 0B"},
      {"OsLbProvAuditForm", "prov_name: 'b' prov_name: 'a'", "2A 01 62 2A 01 61"},
      {"OsLbAuditResp", "", ""},
      {"OsLbAuditReq", "", ""},
  };
  // The rows also pin the order of output. Fields leave by number whatever order the text names
  // them in, so suspend, dns_cooldown, max_size, min_size come out as fields 1, 2, 5, 6. Repeated
  // values keep their own order, as 'b' before 'a' shows. A min_size of 9 above a max_size of 1 is
  // encoded as given.
  ExpectEncodings(cases);
}

// Enum numbers that the enum does not declare stay out of the field (and out
// of the list, also when they came in a packed block) and travel on as
// undeclared varints under the same number.
TEST(CloudPropertiesEncoding, UndeclaredEnumNumbers) {
  // In "12 02 01 07", 12 is field 2 with a length, and the block holds 1 and 7. Hypervisor
  // declares 1, so it stays in the list, while 7 goes to the unknown fields. The list is then
  // written unpacked, giving "10 01 10 07". In "10 05 10 03" the undeclared 5 arrives first but is
  // written last, so the relative order changes.
  const struct {
    const char* type;
    const char* in;
    const char* field;
    std::vector<int> kept;  // the field's values after the parse
    const char* out;
  } cases[] = {
      {"CloudInfo", "08 04", "vtype", {}, "08 04"},
      {"CloudInfo", "12 02 01 02", "htypes", {1, 2}, "10 01 10 02"},
      {"CloudInfo", "12 02 01 07", "htypes", {1}, "10 01 10 07"},
      {"CloudInfo", "10 05 10 03", "htypes", {3}, "10 03 10 05"},
      {"CloudProperties", "50 03", "cc_vtypes", {3}, "50 03"},
      {"CloudProperties", "52 01 03", "cc_vtypes", {3}, "50 03"},
      {"CloudProperties", "52 02 04 0C", "cc_vtypes", {12}, "50 0C 50 04"},
      {"Hypervisor_Properties", "08 05", "htype", {}, "08 05"},
      {"OsLbProvPluginForm", "20 03", "op_type", {}, "20 03"},
      {"OsLbProvPluginForm", "20 04", "op_type", {4}, "20 04"},
      {"OsLbProvPluginStatus", "10 06", "state", {}, "10 06"},
      {"OsLbProvPluginStatus", "10 0A", "state", {}, "10 0A"},
      {"OsLbProvPluginStatus", "10 0B", "state", {11}, "10 0B"},
      {"OsLbProvPluginsDetail", "18 04", "selinux_state", {}, "18 04"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + "." + c.field + " <- " + c.in);
    // Many rows lack required fields, such as uuid in CloudProperties, so the test depends on a
    // parse that does not insist on them.
    auto m = Parse(c.type, c.in);
    const FieldDescriptor* f = FieldOf(c.type, c.field);
    const auto* r = m->GetReflection();
    std::vector<int> values;
    // Reflection has separate calls for repeated and singular fields, and using the wrong kind is
    // a fatal error, so the label decides which branch runs.
    if (f->is_repeated()) {
      for (int i = 0; i < r->FieldSize(*m, f); ++i) values.push_back(r->GetRepeatedEnumValue(*m, f, i));
    } else if (r->HasField(*m, f)) {
      values.push_back(r->GetEnumValue(*m, f));
    }
    EXPECT_EQ(values, c.kept);
    // Known fields are written before unknown ones, so this check covers both that the odd number
    // survived and where it ends up.
    EXPECT_EQ(Wire(*m), c.out);
  }
  // A cloud type that arrived undeclared leaves the required vtype missing.
  CloudInfo info;
  // The bytes are well formed, yet the strict parse returns false because it also checks required
  // fields. The partial parse of the same bytes succeeds, and vtype then reads as its fallback.
  EXPECT_FALSE(info.ParseFromString(Unhex("08 04")));
  EXPECT_TRUE(info.ParsePartialFromString(Unhex("08 04")));
  EXPECT_EQ(info.vtype(), CLOUD_NONE);
}

// The empty request keeps whatever it is sent, in the order read.
TEST(CloudPropertiesEncoding, EmptyAuditRequestKeepsUndeclaredFields) {
  OsLbAuditReq req;
  // The bytes hold field 2 with 'a', field 1 with 7 and field 2 with nothing. The output repeats
  // them in that order, so unknown fields are neither sorted by number nor merged when a number
  // occurs twice.
  ASSERT_TRUE(req.ParseFromString(Unhex("12 01 61 08 07 12 00")));
  EXPECT_TRUE(req.IsInitialized());
  EXPECT_EQ(Hex(req.SerializeAsString()), "12 01 61 08 07 12 00");
  // Clear drops the unknown fields as well, so a reused request does not pass on what an earlier
  // one received.
  req.Clear();
  EXPECT_EQ(req.ByteSizeLong(), 0u);
}

// VipAutoscaleZones names subnet_uuid as its key in a message option, but protobuf merging takes
// no notice of it. Merging "s", "t" into a list holding "s" gives "s", "s", "t", so code that
// needs unique subnets has to remove duplicates itself.
TEST(CloudPropertiesEncoding, KeyedListsKeepDuplicatesInOrder) {
  VipAutoscaleConfiguration target, source;
  target.add_zones()->set_subnet_uuid("s");
  source.add_zones()->set_subnet_uuid("s");
  source.add_zones()->set_subnet_uuid("t");
  target.MergeFrom(source);
  ASSERT_EQ(target.zones_size(), 3);
  EXPECT_EQ(target.zones(2).subnet_uuid(), "t");
  VipAutoscaleConfiguration parsed;
  ASSERT_TRUE(parsed.ParseFromString(target.SerializeAsString()));
  EXPECT_EQ(parsed.zones_size(), 3);

  // A singular message field merges field by field. b has no min_size set, so its default of 1
  // does not overwrite the 2 in a, and max_size is taken over as 9.
  VipAutoscaleGroup a, b;
  a.mutable_policy()->set_min_size(2);
  b.mutable_policy()->set_max_size(9);
  a.MergeFrom(b);
  EXPECT_EQ(a.policy().min_size(), 2u);
  EXPECT_EQ(a.policy().max_size(), 9u);
}

// --------------------------------------------------------------------------
// Required fields

TEST(CloudPropertiesInit, RequiredFieldRules) {
  // This text sets enough for a complete form. Rows append to it, so the trailing space is needed
  // to keep the next field name apart from the last value.
  const std::string form =
      "neutron_host_ip { addr: '10.0.0.1' type: V4 } neutron_host_user: 'root' neutron_host_passwd: 'p' "
      "op_type: POT_GET ";
  // Only cloud is lacking here, so the same text serves as a failing row, as a passing one once
  // cloud is appended, and as an incomplete nested entry under provs.
  const std::string detail =
      "name: 'kuv_adc' host_ip { addr: 'a' type: V4 } svc_user: 'u' svc_passwd: 'p' default: true "
      "driver_class: 'd' ";
  // missing is the path that the error text must contain, with an index for repeated fields:
  // "info[0].flavor_props[0].name" points at the first flavor of the first cloud. It is empty
  // where the record is complete.
  const struct {
    const char* type;
    std::string text;
    bool initialized;
    const char* missing;
  } cases[] = {
      {"CloudMeta", "key: 'k'", false, "value"},
      {"CloudFlavor", "", false, "id"},
      {"CloudFlavor", "id: 'i' name: 'n' meta { key: 'k' }", false, "meta[0].value"},
      {"CC_AgentProperties", "", true, ""},
      {"CC_Properties", "", true, ""},
      {"Hypervisor_Properties", "max_nics: 2", false, "htype"},
      {"CloudInfo", "htypes: KVM", false, "vtype"},
      {"CloudInfo", "vtype: CLOUD_NONE controller_props {}", false, "controller_props.uuid"},
      {"CloudInfo", "vtype: CLOUD_NONE cca_props {} flavor_props { id: 'i' name: 'n' }", true, ""},
      {"CloudProperties", "cc_props {}", false, "uuid"},
      {"CloudProperties", "uuid: 'u' cc_props {}", true, ""},
      {"CloudProperties", "uuid: 'u' hyp_props {}", false, "hyp_props[0].htype"},
      {"CloudProperties", "uuid: 'u' info { vtype: CLOUD_AWS flavor_props { id: 'i' } }", false,
       "info[0].flavor_props[0].name"},
      {"CloudProperties", "uuid: 'u' info { vtype: CLOUD_AWS controller_props {} }", false,
       "info[0].controller_props.uuid"},
      {"VipAutoscalePolicy", "", true, ""},
      {"VipAutoscaleZones", "", true, ""},
      {"VipAutoscaleGroup", "policy {} configuration { zones {} }", true, ""},
      {"OsLbProvPluginForm", form, true, ""},
      {"OsLbProvPluginForm", form + "prov_host_ip { addr: 'b' }", false, "prov_host_ip.type"},
      {"OsLbProvPluginForm", "neutron_host_ip { addr: 'a' type: V4 } neutron_host_user: 'u' neutron_host_passwd: 'p'",
       false, "op_type"},
      {"OsLbProvPluginForm", "neutron_host_ip {} neutron_host_user: 'u' neutron_host_passwd: 'p' op_type: POT_PUT",
       false, "neutron_host_ip.addr"},
      {"OsLbProvPluginDetail", detail, false, "cloud"},
      {"OsLbProvPluginDetail", detail + "cloud: 'c'", true, ""},
      {"OsLbProvPluginStatus", "state: PS_INSTALLED", false, "name"},
      {"OsLbProvPluginStatus", "state: PS_INSTALLED name: 'kuv_adc'", true, ""},
      {"OsLbProvPluginsDetail", "horizon_lb_enabled: true neutron_lb_enabled: true selinux_kuv_enabled: false",
       false, "selinux_state"},
      {"OsLbProvPluginsDetail",
       "horizon_lb_enabled: true neutron_lb_enabled: true selinux_state: SEL_NA selinux_kuv_enabled: false provs { " +
           detail + "}",
       false, "provs[0].cloud"},
      {"OsLbProvAuditForm", "user: 'u' passwd: 'p'", false, "tenant"},
      {"OsLbProvAuditForm", "user: 'u' tenant: 't'", true, ""},
      {"OsLbProvAuditDetail", "job_ts: 't' passed: true", false, "job_id"},
      {"OsLbAuditResp", "hist { job_id: 'j' }", false, "hist[0].job_ts"},
      {"OsLbAuditReq", "", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " { " + c.text + " }");
    auto m = Make(c.type, c.text);
    EXPECT_EQ(m->IsInitialized(), c.initialized);
    // A substring match is used because the error text lists every missing field, and a row names
    // just one of them. For an empty CloudFlavor the row looks for "id" although name is missing
    // too.
    if (!c.initialized) EXPECT_THAT(m->InitializationErrorString(), HasSubstr(c.missing));
    std::unique_ptr<Message> back(m->New());
    // The partial serializer is used because the normal one requires an initialized message. The
    // strict parse must then agree with IsInitialized, nested records included, while the partial
    // parse below accepts every row.
    EXPECT_EQ(back->ParseFromString(m->SerializePartialAsString()), c.initialized);
    EXPECT_TRUE(back->ParsePartialFromString(m->SerializePartialAsString()));
  }

  // Clearing an embedded controller-properties record that lacks its uuid
  // makes the cloud type's properties whole again.
  CloudInfo info;
  info.set_vtype(CLOUD_OSHIFT_K8S);
  // Setting one inner field makes controller_props present, and with it the uuid requirement comes
  // into force. The cloud record fails although its own vtype is set, and removing the inner
  // record lifts the requirement again.
  info.mutable_controller_props()->set_api_idle_timeout(5);
  EXPECT_FALSE(info.IsInitialized());
  info.clear_controller_props();
  EXPECT_FALSE(info.has_controller_props());
  EXPECT_TRUE(info.IsInitialized());
}

}  // namespace
