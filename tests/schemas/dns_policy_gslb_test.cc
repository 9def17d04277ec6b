// DNS policy and GSLB schemas (dns_policy, dns_policy_runtime, gslb): file
// frames and declaration order, declared defaults, enum numbers,
// required-field rules, worked encodings, unknown enum numbers and packed
// input, and the option values that the configuration layer and the
// service-engine reference walk read from the descriptors.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dns_policy.pb.h"
#include "dns_policy_runtime.pb.h"
#include "gslb.pb.h"
#include "options.pb.h"
#include "schema_test_support.h"

namespace {

using namespace kuv::testing::schema;

// --------------------------------------------------------------------------
// File frames

TEST(DnsGslbFiles, ImportsAndDeclarationOrder) {
  // Each entry holds the file name, its imports, its top-level messages and its enums. The two DNS
  // files expect an empty enum list, so an enum added to either of them has to be entered here as
  // well.
  const std::vector<FileFrame> frames = {
      {"gslb.proto",
       {"options.proto", "common.proto", "health_monitor.proto",
        "application_persistence_profile.proto"},
       {"GslbHealthMonitorProxy", "GslbGeoLocation", "GslbSiteDnsVs", "GslbSite",
        "GslbThirdPartySite", "DNSConfig", "GslbClientIpAddrGroup", "Gslb", "GslbIpAddr",
        "GslbPoolMember", "GslbPool", "GslbServiceDownResponse", "GslbService", "GslbGeoDbFile",
        "GslbGeoDbEntry", "GslbGeoDbProfile", "GslbObj", "GslbObjectInfo", "GslbDnsUpdate"},
       {"GslbHealthMonitorProxyType", "GslbGeoLocationSource", "SiteMemberType", "GslbIpAddrType",
        "GslbAlgorithm", "GslbServiceDownResponseType", "GslbServiceHealthMonitorScope",
        "GslbServiceAlgorithm", "GslbGeoDbFileFormat", "GeoDbFailureReason", "GslbObjectState"}},
      {"dns_policy.proto",
       {"options.proto", "common.proto", "match.proto", "dns.proto"},
       {"DnsClientIpMatch", "DnsQueryNameMatch", "DnsQueryTypeMatch", "DnsTransportProtocolMatch",
        "DnsGeoLocationMatch", "DnsRuleMatchTarget", "DnsRuleActionAllowDrop", "DnsRuleDnsRrSet",
        "DnsRuleActionResponse", "DnsRuleActionGslbSiteSelection", "DnsRuleActionPoolSwitching",
        "DnsRuleAction", "DnsRule", "DnsPolicy", "DnsPolicies"},
       {}},
      {"dns_policy_runtime.proto",
       {"options.proto"},
       {"DnsPolicyRuleStats", "DnsPolicyStat", "DnsPolicyStats"},
       {}},
  };
  // Declaration order equals number order in all three files.
  for (const FileFrame& frame : frames) {
    // The three flags ask for further checks on each file beyond its lists: proto2 syntax, no
    // oneof, and fields declared in ascending number order. A field inserted out of order in a
    // schema therefore shows up here, even if its number is free.
    ExpectFileFrame(frame, {.proto2 = true, .no_oneofs = true, .fields_in_number_order = true});
  }
}

// Field numbers are the identity of a field on the wire, so moving one breaks the exchange with a
// peer that uses the old number, even though the C++ accessors still compile. The gaps matter too:
// Gslb goes from 10 straight to 97, and GslbObj starts at 11.
TEST(DnsGslbFiles, FieldNumbers) {
  // The same field name can carry different numbers in different messages. The worked encodings
  // below show is_federated as 97 in GslbService (88 06) but 98 in Gslb and GslbGeoDbProfile (90
  // 06), so a number cannot be copied from one message to another.
  const std::vector<std::pair<const char*, std::vector<int>>> cases = {
      {"Gslb", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 97, 98, 99, 100}},
      {"GslbSite", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      {"GslbThirdPartySite", {1, 2, 3, 4, 5, 6, 15}},
      {"GslbService", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 14, 15, 16, 17, 18, 19, 20, 97, 98, 99, 100}},
      {"GslbPool", {1, 2, 3, 4, 5, 6, 99}},
      {"GslbPoolMember", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 99}},
      {"GslbGeoDbProfile", {1, 2, 3, 98, 99, 100}},
      {"GslbGeoDbFile", {1, 2, 5, 6, 7}},
      {"GslbObj", {11, 12, 13}},
      {"DnsPolicy", {1, 2, 3, 11, 99, 100}},
      {"DnsRule", {1, 2, 3, 4, 5, 6}},
      {"DnsRuleMatchTarget", {1, 2, 3, 4, 5, 6}},
  };
  for (const auto& [type, numbers] : cases) {
    // The whole list is compared, so a new field fails this check just as a renumbered or removed
    // one does. Adding a field to one of these messages means adding its number here at the
    // matching position.
    EXPECT_EQ(DeclaredNumbers(Type(type)), numbers) << type;
  }
  // The two index fields differ in type.
  EXPECT_EQ(FieldOf("DnsRule", "index")->type(), FieldDescriptor::TYPE_INT32);
  // Signedness changes what a value means on the wire. The int32 index of DnsRule can hold -1 and
  // writes it as a ten-byte varint, while this unsigned index has no negative values.
  EXPECT_EQ(FieldOf("DnsPolicies", "index")->type(), FieldDescriptor::TYPE_UINT32);
  // Counters need the full 64 bits: the encoding table below writes 18446744073709551615 to this
  // field, which a 32-bit type would cut off.
  EXPECT_EQ(FieldOf("DnsPolicyRuleStats", "evaluated")->type(), FieldDescriptor::TYPE_UINT64);
  EXPECT_EQ(FieldOf("Gslb", "view_id")->type(), FieldDescriptor::TYPE_UINT64);
}

// --------------------------------------------------------------------------
// Defaults

TEST(DnsGslbDefaults, DeclaredDefaults) {
  // One expected default, written as text. A dash in the last column means that the schema
  // declares none, which differs from declaring the type's zero value.
  struct Case {
    const char* type;
    const char* field;
    const char* declared;
  };
  // Compare Gslb.view_id, which declares 0, with GslbService.ttl, marked by a dash. An unset
  // integer of either kind reads 0, but only the first has a default in its descriptor, so code
  // that walks descriptors sees a difference that the getters hide.
  const std::vector<Case> cases = {
      {"DnsClientIpMatch", "use_edns_client_subnet_ip", "false"},
      {"DnsGeoLocationMatch", "use_edns_client_subnet_ip", "true"},
      {"DnsQueryNameMatch", "match_criteria", "-"},
      {"DnsTransportProtocolMatch", "protocol", "-"},
      {"DnsRuleActionAllowDrop", "allow", "true"},
      {"DnsRuleActionAllowDrop", "reset_conn", "true"},
      {"DnsRuleDnsRrSet", "section", "DNS_MESSAGE_SECTION_ANSWER"},
      {"DnsRuleActionResponse", "rcode", "DNS_RCODE_NOERROR"},
      {"DnsRuleActionResponse", "truncation", "false"},
      {"DnsRuleActionResponse", "authoritative", "true"},
      {"DnsRuleActionGslbSiteSelection", "is_site_preferred", "true"},
      {"DnsRule", "index", "-"},
      {"DnsRule", "enable", "true"},
      {"DnsRule", "log", "-"},
      {"DnsPolicies", "index", "-"},
      {"DnsPolicyRuleStats", "evaluated", "-"},
      {"GslbHealthMonitorProxy", "proxy_type", "GSLB_HEALTH_MONITOR_PROXY_PRIVATE_MEMBERS"},
      {"GslbGeoLocation", "source", "-"},
      {"GslbClientIpAddrGroup", "type", "GSLB_IP_PUBLIC"},
      {"Gslb", "send_interval", "15"},
      {"Gslb", "clear_on_max_retries", "20"},
      {"Gslb", "view_id", "0"},
      {"Gslb", "maintenance_mode", "false"},
      {"Gslb", "is_federated", "true"},
      {"GslbSite", "port", "443"},
      {"GslbSite", "member_type", "GSLB_PASSIVE_MEMBER"},
      {"GslbSite", "enabled", "true"},
      {"GslbSite", "ratio", "-"},
      {"GslbSite", "password", "-"},
      {"GslbThirdPartySite", "enabled", "true"},
      {"GslbThirdPartySite", "ratio", "-"},
      {"GslbGeoDbProfile", "is_federated", "true"},
      {"GslbGeoDbEntry", "priority", "10"},
      {"GslbGeoDbFile", "format", "GSLB_GEODB_FILE_FORMAT_KUV"},
      {"GslbGeoDbFile", "timestamp", "-"},
      {"GslbService", "num_dns_ip", "-"},
      {"GslbService", "ttl", "-"},
      {"GslbService", "controller_health_status_enabled", "true"},
      {"GslbService", "health_monitor_scope", "GSLB_SERVICE_HEALTH_MONITOR_ALL_MEMBERS"},
      {"GslbService", "enabled", "true"},
      {"GslbService", "use_edns_client_subnet", "true"},
      {"GslbService", "wildcard_match", "false"},
      {"GslbService", "site_persistence_enabled", "false"},
      {"GslbService", "pool_algorithm", "GSLB_SERVICE_ALGORITHM_PRIORITY"},
      {"GslbService", "min_members", "0"},
      {"GslbService", "is_federated", "true"},
      {"GslbPool", "priority", "10"},
      {"GslbPool", "algorithm", "GSLB_ALGORITHM_ROUND_ROBIN"},
      {"GslbPool", "consistent_hash_mask", "-"},
      {"GslbPool", "enabled", "true"},
      {"GslbPoolMember", "ratio", "1"},
      {"GslbPoolMember", "enabled", "true"},
      {"GslbServiceDownResponse", "type", "GSLB_SERVICE_DOWN_RESPONSE_NONE"},
      {"GslbObjectInfo", "state", "-"},
      {"GslbDnsUpdate", "send_interval", "-"},
      {"GslbDnsUpdate", "clear_on_max_retries", "-"},
  };
  for (const Case& c : cases) {
    // The expected text is the default as the schema spells it: enum defaults appear by value
    // name, not by number, and booleans as true or false. Renaming an enum value that serves as a
    // default therefore fails here too.
    EXPECT_EQ(DeclaredDefault(FieldOf(c.type, c.field)), c.declared) << c.type << "." << c.field;
  }
  // No string field of the three files declares a default.
  for (const char* name : {"gslb.proto", "dns_policy.proto", "dns_policy_runtime.proto"}) {
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(name);
    ASSERT_NE(file, nullptr);
    // This index runs over the top-level messages of the file. Messages nested inside another
    // message would not be visited by this loop.
    for (int m = 0; m < file->message_type_count(); ++m) {
      const Descriptor* d = file->message_type(m);
      for (int i = 0; i < d->field_count(); ++i) {
        const FieldDescriptor* f = d->field(i);
        // CPPTYPE_STRING covers both string and bytes fields, since both are held in a
        // std::string, so the rule is checked for bytes fields as well.
        if (f->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
          EXPECT_FALSE(f->has_default_value()) << f->full_name();
        }
      }
    }
  }
}

// Getters never fail on an unset field; they return the default, so a read value alone does not
// tell whether the sender set it. These checks pin down both halves: what the getter returns and
// what the has_ methods report.
TEST(DnsGslbDefaults, UnsetFieldsRead) {
  // Enum fields without a declared default read the first declared value.
  EXPECT_EQ(DnsQueryNameMatch().match_criteria(), BEGINS_WITH);
  EXPECT_EQ(DnsQueryTypeMatch().match_criteria(), IS_IN);
  // In proto2 the fallback is the first value in declaration order, not the number 0. Reordering
  // the values of an enum would change what unset fields read, even with all numbers kept.
  EXPECT_EQ(DnsTransportProtocolMatch().protocol(), DNS_OVER_UDP);
  // GslbGeoLocationSource has no value 0, so the fallback here is the value numbered 1.
  EXPECT_EQ(GslbGeoLocation().source(), GSLB_LOCATION_SRC_USER_CONFIGURED);
  EXPECT_EQ(GslbObjectInfo().state(), GSLB_OBJECT_CHANGED);

  // A rule without an action reads through the default instances, yet writes nothing.
  DnsRule rule;
  // Two unset levels are crossed here: action() returns the default instance of DnsRuleAction,
  // whose allow() returns the default DnsRuleActionAllowDrop, whose allow field declares true. The
  // result is true although nobody chose an action, so callers have to test has_action() before
  // they act on it.
  EXPECT_TRUE(rule.action().allow().allow());
  EXPECT_FALSE(rule.has_action());
  EXPECT_EQ(rule.ByteSizeLong(), 0u);

  // Clear() restores the declared default, not the zero value. Both flags go from an explicit
  // false back to true, and their presence bits are dropped, which is why the size returns to 0.
  DnsRuleActionAllowDrop allow;
  allow.set_allow(false);
  allow.set_reset_conn(false);
  allow.Clear();
  EXPECT_TRUE(allow.allow());
  EXPECT_TRUE(allow.reset_conn());
  EXPECT_EQ(allow.ByteSizeLong(), 0u);

  GslbService service;
  // Reading through the unset submessage does not create it. Only mutable_ or a set_allocated_
  // call would make down_response present.
  EXPECT_EQ(service.down_response().type(), GSLB_SERVICE_DOWN_RESPONSE_NONE);
  EXPECT_FALSE(service.has_min_members());
  // Setting a field to its own default still marks it as present. The value read stays 0, but the
  // field is now serialized: the encoding table has min_members: 0 as A0 01 00.
  service.set_min_members(0);
  EXPECT_TRUE(service.has_min_members());

  // The update record does not inherit the configuration's defaults.
  GslbDnsUpdate update;
  // Gslb declares 15 and 20 for the fields of the same names, while here both read 0. Whoever
  // fills in an update has to copy the values over explicitly, or the receiver sees an interval of
  // 0.
  EXPECT_EQ(update.send_interval(), 0u);
  EXPECT_EQ(update.clear_on_max_retries(), 0u);
}

// --------------------------------------------------------------------------
// Enums

TEST(DnsGslbEnums, ValuesInDeclarationOrder) {
  // Both order and number are part of the expectation. The order decides the fallback of fields
  // without a declared default, and the number is what travels on the wire. Most of these enums
  // start at 1; only GslbServiceDownResponseType and GeoDbFailureReason have a value 0.
  const std::vector<std::pair<const char*, std::vector<std::pair<std::string, int>>>> enums = {
      {"GslbHealthMonitorProxyType",
       {{"GSLB_HEALTH_MONITOR_PROXY_ALL_MEMBERS", 1},
        {"GSLB_HEALTH_MONITOR_PROXY_PRIVATE_MEMBERS", 2}}},
      {"GslbGeoLocationSource",
       {{"GSLB_LOCATION_SRC_USER_CONFIGURED", 1},
        {"GSLB_LOCATION_SRC_INHERIT_FROM_SITE", 2},
        {"GSLB_LOCATION_SRC_FROM_GEODB", 3}}},
      {"SiteMemberType", {{"GSLB_ACTIVE_MEMBER", 1}, {"GSLB_PASSIVE_MEMBER", 2}}},
      {"GslbIpAddrType", {{"GSLB_IP_PUBLIC", 1}, {"GSLB_IP_PRIVATE", 2}}},
      {"GslbAlgorithm",
       {{"GSLB_ALGORITHM_ROUND_ROBIN", 1},
        {"GSLB_ALGORITHM_CONSISTENT_HASH", 2},
        {"GSLB_ALGORITHM_GEO", 3}}},
      {"GslbServiceDownResponseType",
       {{"GSLB_SERVICE_DOWN_RESPONSE_NONE", 0},
        {"GSLB_SERVICE_DOWN_RESPONSE_ALL_RECORDS", 1},
        {"GSLB_SERVICE_DOWN_RESPONSE_FALLBACK_IP", 2},
        {"GSLB_SERVICE_DOWN_RESPONSE_EMPTY", 3}}},
      {"GslbServiceHealthMonitorScope",
       {{"GSLB_SERVICE_HEALTH_MONITOR_ALL_MEMBERS", 1},
        {"GSLB_SERVICE_HEALTH_MONITOR_ONLY_NON_KUV_MEMBERS", 2}}},
      {"GslbServiceAlgorithm",
       {{"GSLB_SERVICE_ALGORITHM_PRIORITY", 1}, {"GSLB_SERVICE_ALGORITHM_GEO", 2}}},
      {"GslbGeoDbFileFormat",
       {{"GSLB_GEODB_FILE_FORMAT_KUV", 1}, {"GSLB_GEODB_FILE_FORMAT_MAXMIND_CITY", 2}}},
      {"GeoDbFailureReason",
       {{"NO_ERROR", 0}, {"FILE_ERROR", 1}, {"FILE_FORMAT_ERROR", 2}, {"FILE_NO_RESOURCES", 3}}},
      {"GslbObjectState",
       {{"GSLB_OBJECT_CHANGED", 1}, {"GSLB_OBJECT_UNCHANGED", 2}, {"GSLB_OBJECT_DELETE", 3}}},
  };
  for (const auto& [name, values] : enums) {
    SCOPED_TRACE(name);
    // The lookup uses the bare name because these files declare no package. A null result ends the
    // whole test, so the enums after it in the list are not checked in that run.
    const EnumDescriptor* e = DescriptorPool::generated_pool()->FindEnumTypeByName(name);
    ASSERT_NE(e, nullptr);
    std::vector<std::pair<std::string, int>> got;
    for (int i = 0; i < e->value_count(); ++i)
      got.emplace_back(e->value(i)->name(), e->value(i)->number());
    // Comparing the complete list also catches an added value, which would otherwise slip past a
    // check of known names.
    EXPECT_EQ(got, values);
  }
  // Zero is not a member of this enum, so a zero arriving on the wire is kept as unknown data and
  // does not become an algorithm. The valid numbers are 1 to 3, and the checks probe just outside
  // both ends.
  EXPECT_FALSE(GslbAlgorithm_IsValid(0));
  EXPECT_FALSE(GslbAlgorithm_IsValid(4));
  // ARRAYSIZE is the highest number plus one, not the count of values. GslbAlgorithm has three
  // values up to 3 and gives 4, with slot 0 unused; GslbServiceDownResponseType has four values
  // from 0 to 3 and also gives 4. A table indexed by the enum number needs this size.
  EXPECT_EQ(GslbAlgorithm_ARRAYSIZE, 4);
  EXPECT_TRUE(GslbServiceDownResponseType_IsValid(0));
  EXPECT_EQ(GslbServiceDownResponseType_ARRAYSIZE, 4);
  EXPECT_EQ(GslbServiceHealthMonitorScope_ARRAYSIZE, 3);
  EXPECT_FALSE(GslbGeoLocationSource_IsValid(4));
  EXPECT_FALSE(GslbGeoDbFileFormat_IsValid(0));
  EXPECT_TRUE(GeoDbFailureReason_IsValid(0));
  EXPECT_FALSE(GslbObjectState_IsValid(0));
  EXPECT_EQ(GslbObjectState_ARRAYSIZE, 4);
}

// Display text and description are separate custom options on enum values. A value may have both,
// only a description, or neither, and each of the three combinations occurs in the table.
TEST(DnsGslbEnums, DisplayTextsAndDescriptions) {
  // The text is compared word for word, while for the description only its presence is recorded.
  struct Case {
    const char* value;
    const char* text;  // nullptr: no display text
    bool described;
  };
  const std::vector<Case> cases = {
      {"GSLB_SERVICE_DOWN_RESPONSE_NONE", "No Response", true},
      {"GSLB_SERVICE_DOWN_RESPONSE_ALL_RECORDS", "Response with all records", true},
      {"GSLB_SERVICE_DOWN_RESPONSE_FALLBACK_IP", "Response with Fallback IP", true},
      {"GSLB_SERVICE_DOWN_RESPONSE_EMPTY", "Empty Response", true},
      {"GSLB_SERVICE_ALGORITHM_PRIORITY", "Priority-based", true},
      {"GSLB_SERVICE_ALGORITHM_GEO", "Geo location-based", true},
      {"GSLB_ALGORITHM_GEO", nullptr, true},
      {"GSLB_SERVICE_HEALTH_MONITOR_ONLY_NON_KUV_MEMBERS", nullptr, true},
      {"GSLB_ACTIVE_MEMBER", nullptr, true},
      {"GSLB_GEODB_FILE_FORMAT_MAXMIND_CITY", nullptr, true},
      {"NO_ERROR", nullptr, true},
      {"GSLB_OBJECT_CHANGED", nullptr, false},
      {"GSLB_OBJECT_UNCHANGED", nullptr, false},
      {"GSLB_OBJECT_DELETE", nullptr, false},
  };
  // Values are found by name only once their file is built in the pool.
  for (const char* file : {"gslb.proto"}) {
    ASSERT_NE(DescriptorPool::generated_pool()->FindFileByName(file), nullptr) << file;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Enum values are scoped beside their enum, not inside it, so the lookup takes the value name
    // without the enum name. It also means that value names must be unique across all files
    // without a package.
    const auto* v = DescriptorPool::generated_pool()->FindEnumValueByName(c.value);
    ASSERT_NE(v, nullptr);
    // Presence is checked before content, because GetExtension on an unset option returns the
    // default without complaint and would not show that the option is absent.
    EXPECT_EQ(v->options().HasExtension(text), c.text != nullptr);
    // The guard keeps a null pointer out of the string comparison; rows without a display text are
    // fully covered by the presence check above.
    if (c.text != nullptr) {
      EXPECT_EQ(v->options().GetExtension(text), c.text);
    }
    EXPECT_EQ(v->options().HasExtension(e_description), c.described);
  }
  // The Maxmind description names the two files of the package exactly.
  const std::string maxmind = DescriptorPool::generated_pool()
                                  ->FindEnumValueByName("GSLB_GEODB_FILE_FORMAT_MAXMIND_CITY")
                                  ->options()
                                  .GetExtension(e_description);
  // The quotation marks are part of the searched text, so a description that names the file
  // without quotes fails. The lookup before it can be dereferenced directly because the loop above
  // has already asserted that this value exists.
  EXPECT_NE(maxmind.find("\"GeoLite2-City-Blocks-IPv4.csv\""), std::string::npos) << maxmind;
  EXPECT_NE(maxmind.find("\"GeoLite2-City-Locations-en.csv\""), std::string::npos) << maxmind;
}

// --------------------------------------------------------------------------
// Required fields

TEST(DnsGslbInit, RequiredFieldRules) {
  // Each row gives a type, a text-format body and whether the message counts as initialized. The
  // check goes down into every submessage that is present and into each element of a repeated
  // field, but ignores absent ones. So "rule { }" passes, while an empty client_ip deep inside a
  // rule makes the whole DnsPolicy incomplete, and one incomplete second entry in sites is enough
  // to fail Gslb.
  const std::vector<InitCase> cases = {
      {"DnsPolicy", "", true},
      {"DnsPolicy", "rule { }", true},
      {"DnsPolicy", "rule { match { client_ip_address { client_ip { } } } }", false},
      {"DnsPolicy", "rule { match { client_ip { addrs { addr: 'a' type: V4 } } } }", false},
      {"DnsPolicy",
       "rule { match { client_ip { match_criteria: IS_IN addrs { addr: 'a' type: V4 } } } }", true},
      {"DnsPolicy",
       "rule { action { response { resource_record_sets { resource_record_set { ip_addresses { } } "
       "} } } }",
       false},
      {"DnsPolicy",
       "rule { action { response { resource_record_sets { resource_record_set { ip_addresses { "
       "ip_address { addr: 'a' type: V4 } } } } } } }",
       true},
      {"DnsRuleDnsRrSet", "resource_record_set { cname { } }", false},
      {"DnsClientIpMatch", "client_ip { }", false},
      {"DnsRuleActionGslbSiteSelection",
       "fallback_site_names: ['1', '2', '3', '4', '5', '6', '7', '8', '9', '10', '11', '12', '13', "
       "'14', '15', "
       "'16', '17']",
       true},
      {"DnsPolicyStats", "se_uuid: 's'", false},
      {"DnsPolicyStats", "proc_id: 'p'", false},
      {"DnsPolicyStats", "se_uuid: 's' proc_id: 'p' dns_policy_stat { rule_stats { } }", true},
      {"Gslb", "uuid: 'u' name: 'n'", false},
      {"Gslb", "uuid: 'u' name: 'n' tenant_uuid: 't'", true},
      {"Gslb",
       "uuid: 'u' name: 'n' tenant_uuid: 't' sites { } sites { ip_addresses { addr: 'a' } }",
       false},
      {"Gslb",
       "uuid: 'u' name: 'n' tenant_uuid: 't' sites { } sites { ip_addresses { addr: 'a' type: V4 } "
       "}",
       true},
      {"Gslb",
       "uuid: 'u' name: 'n' tenant_uuid: 't' client_ip_addr_group { ranges { begin { addr: 'a' "
       "type: V4 } } }",
       false},
      {"Gslb", "uuid: 'u' name: 'n' tenant_uuid: 't' third_party_sites { } dns_configs { }", true},
      {"GslbSite", "port: 70000", true},
      {"GslbClientIpAddrGroup", "prefixes { mask: 8 }", false},
      {"GslbClientIpAddrGroup", "prefixes { ip_addr { addr: 'a' type: V4 } mask: 8 }", true},
      {"GslbGeoDbProfile",
       "uuid: 'u' name: 'n' tenant_uuid: 't' entries { priority: 0 } entries { }", true},
      {"GslbGeoDbProfile", "uuid: 'u' name: 'n'", false},
      {"GslbService", "uuid: 'u' name: 'n' tenant_uuid: 't'", true},
      {"GslbService", "uuid: 'u' name: 'n'", false},
      {"GslbService",
       "uuid: 'u' name: 'n' tenant_uuid: 't' groups { } groups { members { ip { addr: 'a' } } }",
       false},
      {"GslbService",
       "uuid: 'u' name: 'n' tenant_uuid: 't' down_response { fallback_ip { type: V4 } }", false},
      {"GslbPool", "members { }", true},
      {"GslbPoolMember", "public_ip { }", true},
      {"GslbPoolMember", "public_ip { ip { addr: 'a' } }", false},
      {"GslbPoolMember", "location { } hm_proxies { }", true},
      {"GslbIpAddr", "ip { type: V6 }", false},
      {"GslbDnsUpdate", "obj_info { obj { } }", true},
  };
  // Required fields are the only thing this verdict depends on. Custom options are plain
  // descriptor data that protobuf does not enforce: 17 fallback site names pass despite
  // max_elements=16, and an empty site passes although its password has f_mandatory=true.
  // Enforcing those rules is up to the code that reads the options.
  ExpectInitialized(cases);
}

// --------------------------------------------------------------------------
// Wire

TEST(DnsGslbWire, WorkedEncodings) {
  // A tag is the field number shifted left by three, plus the wire type. For tenant_uuid, number
  // 100 and wire type 2 give 802, which as a varint is A2 06; then follow the length 01 and the
  // byte 74. Other rows show that an empty submessage still writes its tag and a zero length, that
  // an int32 of -1 is sign-extended to 64 bits and takes ten bytes, and that a repeated enum
  // writes a tag for each element.
  const std::vector<EncodingCase> cases = {
      {"DnsPolicyStats", "se_uuid: 's' proc_id: 'p'", "0A 01 73 12 01 70"},
      {"DnsPolicyRuleStats", "index: -1", "08 FF FF FF FF FF FF FF FF FF 01"},
      {"DnsPolicyRuleStats", "evaluated: 18446744073709551615 hits: 0",
       "18 FF FF FF FF FF FF FF FF FF 01 20 00"},
      {"DnsPolicy", "uuid: 'u' rule { } created_by: 'c' description: 'd' tenant_uuid: 't'",
       "0A 01 75 1A 00 5A 01 63 9A 06 01 64 A2 06 01 74"},
      {"DnsRule", "index: -1", "10 FF FF FF FF FF FF FF FF FF 01"},
      {"DnsQueryTypeMatch", "query_type: DNS_RECORD_A query_type: DNS_RECORD_AAAA", "10 01 10 1C"},
      {"DnsRuleAction", "pool_switching { } gslb_site_selection { } response { } allow { }",
       "0A 00 12 00 1A 00 22 00"},
      {"DnsRuleMatchTarget", "client_ip_address { } client_ip { match_criteria: IS_NOT_IN }",
       "0A 02 08 01 32 00"},
      {"DnsPolicies", "index: 3 dns_policy_uuid: 'd'", "08 03 12 01 64"},
      {"GslbObj", "gslb_uuid: 'a' gslb_service_uuid: 'b' gslb_geo_db_profile_uuid: 'c'",
       "5A 01 61 62 01 62 6A 01 63"},
      {"GslbObjectInfo", "obj { }", "22 00"},
      {"GslbObjectInfo", "state: GSLB_OBJECT_UNCHANGED pb_name: 'Gslb'", "08 02 12 04 47 73 6C 62"},
      {"GslbService", "uuid: 'u' name: 'n' tenant_uuid: 't'", "0A 01 75 12 01 6E A2 06 01 74"},
      {"GslbService", "min_members: 0 is_federated: true", "A0 01 00 88 06 01"},
      {"GslbServiceDownResponse", "type: GSLB_SERVICE_DOWN_RESPONSE_NONE", "08 00"},
      {"Gslb", "maintenance_mode: true is_federated: false description: 'd' tenant_uuid: 't'",
       "88 06 01 90 06 00 9A 06 01 64 A2 06 01 74"},
      {"GslbSite", "uuid: 'u' cluster_uuid: 'c'", "0A 01 63 7A 01 75"},
      {"GslbThirdPartySite", "uuid: 'u' name: 'n'", "12 01 6E 7A 01 75"},
      {"GslbGeoDbProfile", "entries { } is_federated: true description: 'd' tenant_uuid: 't'",
       "1A 00 90 06 01 9A 06 01 64 A2 06 01 74"},
      {"GslbGeoDbFile",
       "file_id: 'f' timestamp: 1 format: GSLB_GEODB_FILE_FORMAT_KUV filename: 'x'",
       "0A 01 78 10 01 28 01 3A 01 66"},
      {"GslbDnsUpdate",
       "uuid: 'u' send_interval: 15 clear_on_max_retries: 20 obj_info { } obj_info { }",
       "0A 01 75 10 0F 18 14 22 00 22 00"},
  };
  // Output follows the field numbers and not the order of the text. DnsRuleAction lists its four
  // actions backwards and still yields 0A, 12, 1A, 22, and GslbSite writes cluster_uuid (1) before
  // uuid (15).
  ExpectEncodings(cases);
}

// Enum numbers outside their enums and packed runs: the second column is what
// the parsed message writes again, known fields by number and then the kept
// data.
TEST(DnsGslbWire, UnknownEnumNumbersAndPackedInput) {
  // Both byte columns are hex with a space between bytes. They differ where known fields move
  // ahead of kept data or where a packed run is split up.
  struct Case {
    const char* type;
    const char* in;
    const char* out;
  };
  // Take the packed row 12 04 01 1C 07 21: tag 12 is field 2 with a length, and the four bytes are
  // the values 1, 28, 7 and 33. The enum has no 7, so the message holds 1, 28 and 33 and writes
  // each with its own tag 10, followed by the kept 10 07. The order among known values survives,
  // but the position of the unknown one is lost. GslbObj shows the same retention for an
  // undeclared field number: its fields start at 11, so field 1 passes through untouched.
  const std::vector<Case> cases = {
      {"DnsQueryNameMatch", "08 00 12 01 61", "12 01 61 08 00"},
      {"DnsQueryTypeMatch", "08 02", "08 02"},
      {"DnsTransportProtocolMatch", "10 00 10 03", "10 00 10 03"},
      {"DnsGeoLocationMatch", "08 02", "08 02"},
      {"DnsRuleActionResponse", "08 0B", "08 0B"},
      {"DnsRuleDnsRrSet", "10 00 10 05", "10 00 10 05"},
      {"DnsQueryTypeMatch", "12 04 01 1C 07 21", "10 01 10 1C 10 21 10 07"},
      {"DnsQueryTypeMatch", "10 01 12 02 1C 21 10 0C", "10 01 10 1C 10 21 10 0C"},
      {"DnsPolicyStats", "20 01 0A 01 73", "0A 01 73 20 01"},
      {"GslbSite", "48 03 0A 01 63", "0A 01 63 48 03"},
      {"GslbHealthMonitorProxy", "08 03", "08 03"},
      {"GslbGeoLocation", "08 04", "08 04"},
      {"GslbClientIpAddrGroup", "08 00", "08 00"},
      {"GslbService", "98 01 03 0A 01 75", "0A 01 75 98 01 03"},
      {"GslbService", "50 00 50 03", "50 00 50 03"},
      {"GslbPool", "18 00 18 04", "18 00 18 04"},
      {"GslbServiceDownResponse", "08 04", "08 04"},
      {"GslbGeoDbFile", "10 03", "10 03"},
      {"GslbObjectInfo", "08 00 12 01 70", "12 01 70 08 00"},
      {"GslbObjectInfo", "08 04", "08 04"},
      {"GslbObj", "0A 01 61", "0A 01 61"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + ": " + c.in);
    // Some inputs lack required fields, such as DnsPolicyStats without proc_id, so this round trip
    // has to work on incomplete messages. A relay built on these types therefore passes on values
    // it does not know instead of dropping them.
    EXPECT_EQ(Wire(*Parse(c.type, c.in)), c.out);
  }

  DnsQueryTypeMatch types;
  // The partial parse skips the required-field check, so the result reflects only how the bytes
  // were decoded. The same holds for the other parses below.
  ASSERT_TRUE(types.ParsePartialFromString(Unhex("12 04 01 1C 07 21")));
  // The unknown 7 does not appear in the list, so a reader sees three query types where the sender
  // gave four. The missing one can be found only in the unknown fields.
  EXPECT_THAT(types.query_type(), ElementsAre(DNS_RECORD_A, DNS_RECORD_AAAA, DNS_RECORD_SRV));

  DnsQueryNameMatch name;
  ASSERT_TRUE(name.ParsePartialFromString(Unhex("08 00")));
  // An out-of-range number leaves a singular field unset, exactly as if it had not been sent. The
  // getter then returns the fallback, so has_match_criteria() is the way to notice that no usable
  // value arrived.
  EXPECT_FALSE(name.has_match_criteria());
  EXPECT_EQ(name.match_criteria(), BEGINS_WITH);

  GslbSite site;
  // Tag 48 is field 9, member_type, and 3 is beyond its highest value 2. The getter returns the
  // declared default GSLB_PASSIVE_MEMBER, not the first value GSLB_ACTIVE_MEMBER, because a
  // declared default takes precedence.
  ASSERT_TRUE(site.ParsePartialFromString(Unhex("48 03")));
  EXPECT_FALSE(site.has_member_type());
  EXPECT_EQ(site.member_type(), GSLB_PASSIVE_MEMBER);

  GslbService service;
  // The two bytes 98 01 form the tag of field 19: 19 shifted left by three is 152, which no longer
  // fits into the seven bits of one varint byte.
  ASSERT_TRUE(service.ParsePartialFromString(Unhex("98 01 03")));
  EXPECT_FALSE(service.has_pool_algorithm());
  EXPECT_EQ(service.pool_algorithm(), GSLB_SERVICE_ALGORITHM_PRIORITY);

  GslbObjectInfo info;
  ASSERT_TRUE(info.ParsePartialFromString(Unhex("08 04")));
  // A state newer than this enum reads as GSLB_OBJECT_CHANGED, since that is the first value and
  // no default is declared. Code that acts on the state must test has_state() first, or it will
  // treat an unknown state as a change.
  EXPECT_FALSE(info.has_state());
  EXPECT_EQ(info.state(), GSLB_OBJECT_CHANGED);
}

// --------------------------------------------------------------------------
// Options

TEST(DnsGslbOptions, MessageOptions) {
  // Expected options are written as name=value and sorted by name. An empty list is a check too:
  // it states that the message carries no custom option. Key and unique are independent of each
  // other: GslbPool has only unique, GslbPoolMember only key, and GslbSite uses cluster_uuid for
  // both.
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"DnsPolicy", {"m_must=DnsPolicyCheck"}},
      {"DnsRule", {"key=index", "unique=name"}},
      {"DnsPolicies", {"key=index"}},
      {"DnsRuleAction", {}},
      {"DnsPolicyStats", {}},
      {"Gslb",
       {"db_notification=true", "m_default=GslbDefault", "m_must=GslbCheck",
        "m_resolve=GslbResolve"}},
      {"GslbSite", {"key=cluster_uuid", "m_default=GslbSiteDefault", "unique=cluster_uuid"}},
      {"GslbThirdPartySite", {"key=name", "m_default=GslbThirdPartySiteDefault", "unique=name"}},
      {"GslbSiteDnsVs", {}},
      {"GslbGeoDbProfile",
       {"db_notification=true", "m_default=GslbGeoDbProfileDefault", "m_must=GslbGeoDbProfileCheck",
        "m_resolve=GslbGeoDbProfileResolve"}},
      {"GslbGeoDbEntry", {"key=priority", "unique=priority"}},
      {"GslbGeoDbFile", {"key=filename", "unique=filename"}},
      {"GslbService",
       {"m_default=GslbServiceDefault", "m_must=GslbServiceCheck", "m_resolve=GslbServiceResolve",
        "m_skip_db2datastore_references=true"}},
      {"GslbPool", {"unique=name"}},
      {"GslbPoolMember", {"key=ip"}},
      {"GslbIpAddr", {}},
      {"GslbObj", {}},
      {"GslbDnsUpdate", {}},
  };
  for (const auto& [type, options] : cases) {
    // The full list must match, so an option that was added to a message fails here as well as one
    // that was lost or changed.
    EXPECT_EQ(CustomOptions(Type(type)->options()), options) << type;
  }
}

// Code that reads these options finds them by extension at run time, so a dropped option would not
// break the build; the affected rule or reference would just no longer be seen. This table turns
// such a loss into a test failure.
TEST(DnsGslbOptions, FieldOptions) {
  // The help text is left out of the expected list because its wording is not pinned here; whether
  // a field has one is checked by the last test.
  struct Case {
    const char* type;
    const char* field;
    std::vector<std::string> options;  // without the help text
  };
  // Values are compared as raw strings, including their spacing: "17.1.6,17.2.2" has no blank
  // after the comma while "17.2.12, 18.1.2" has one, and special_values appears both as "{ 0:" and
  // "{ 0 :". Tidying up a schema option changes the descriptor and fails the row. The references
  // in GslbObj use se_refers_to, a different option from the refers_to of the configuration
  // messages.
  const std::vector<Case> cases = {
      {"DnsClientIpMatch", "client_ip", {"f_mandatory=true", "introduced_in=17.1.6,17.2.2"}},
      {"DnsQueryNameMatch",
       "string_group_uuids",
       {"introduced_in=17.1.1", "refers_to=StringGroup"}},
      {"DnsRuleMatchTarget", "client_ip", {"deprecated_in=17.1.6,17.2.2", "introduced_in=17.1.1"}},
      {"DnsRuleDnsRrSet",
       "resource_record_set",
       {"f_mandatory=true", "introduced_in=17.2.12, 18.1.2"}},
      {"DnsRuleActionGslbSiteSelection",
       "fallback_site_names",
       {"introduced_in=17.2.5", "max_elements=16"}},
      {"DnsRuleActionPoolSwitching",
       "pool_group_uuid",
       {"introduced_in=18.1.3, 17.2.12", "refers_to=PoolGroup"}},
      {"DnsPolicy",
       "tenant_uuid",
       {"belongs_to=Tenant", "f_mandatory=true", "introduced_in=17.1.1"}},
      {"DnsPolicies",
       "dns_policy_uuid",
       {"f_mandatory=true", "introduced_in=17.1.1", "refers_to=DnsPolicy"}},
      {"DnsPolicyRuleStats", "hits", {"f_mandatory=true", "introduced_in=17.1.1"}},
      {"DnsPolicyStats", "se_uuid", {"introduced_in=17.1.1"}},
      {"Gslb", "uuid", {}},
      {"Gslb", "sites", {"min_elements=1"}},
      {"Gslb", "send_interval", {"range=1-3600", "units=SEC"}},
      {"Gslb", "view_id", {"f_immutable=true"}},
      {"Gslb", "maintenance_mode", {"f_immutable=true", "introduced_in=17.2.1"}},
      {"Gslb", "tenant_uuid", {"belongs_to=Tenant"}},
      {"GslbSite", "ip_addresses", {"max_elements=3", "min_elements=0"}},
      {"GslbSite", "password", {"f_mandatory=true", "f_sensitive=true"}},
      {"GslbSite", "dns_vs_uuids", {"deprecated_in=17.2.3"}},
      {"GslbSite", "uuid", {"f_internal=true", "introduced_in=17.2.5"}},
      {"GslbThirdPartySite", "cluster_uuid", {"f_readonly=true", "introduced_in=17.1.1"}},
      {"GslbClientIpAddrGroup", "addrs", {"f_create_heat_resource=true", "introduced_in=17.1.2"}},
      {"GslbGeoDbProfile",
       "entries",
       {"introduced_in=17.1.1", "min_elements=1", "ordered_by=priority"}},
      {"GslbGeoDbFile",
       "filename",
       {"f_immutable=true", "introduced_in=17.1.1", "string_length=80"}},
      {"GslbGeoDbFile",
       "file_id",
       {"f_readonly=true", "file_refers_to=true", "introduced_in=17.1.1"}},
      {"GslbService", "groups", {"min_elements=1", "ordered_by=priority"}},
      {"GslbService",
       "num_dns_ip",
       {"range=1-20", "special_values={ 0: 'Return all IP addresses' }"}},
      {"GslbService", "health_monitor_uuids", {"max_elements=6", "refers_to=HealthMonitor"}},
      {"GslbService",
       "application_persistence_profile_uuid",
       {"introduced_in=17.2.1", "refers_to=ApplicationPersistenceProfile"}},
      {"GslbService",
       "min_members",
       {"introduced_in=17.2.4", "range=1-65535", "special_values={ 0 : 'Disable' }"}},
      {"GslbService", "is_federated", {"f_immutable=true", "introduced_in=17.1.3"}},
      {"GslbPool",
       "priority",
       {"range=0-100",
        "special_values={ 0 : 'Do not choose members from this pool.A priority of 0 is equivalent "
        "to disabling the "
        "pool.' }"}},
      {"GslbPool", "enabled", {"introduced_in=18.1.5, 17.2.14"}},
      {"GslbPoolMember", "hm_proxies", {"f_internal=true", "introduced_in=17.1.1"}},
      {"GslbPoolMember", "cluster_uuid", {}},
      {"GslbServiceDownResponse", "type", {"f_mandatory=true"}},
      {"GslbObj", "gslb_uuid", {"introduced_in=18.1.5", "se_refers_to=Gslb"}},
      {"GslbObj", "gslb_service_uuid", {"introduced_in=18.1.5", "se_refers_to=GslbService"}},
      {"GslbObj",
       "gslb_geo_db_profile_uuid",
       {"introduced_in=18.1.5", "se_refers_to=GslbGeoDbProfile"}},
      {"GslbObjectInfo", "obj", {"introduced_in=18.1.5"}},
      {"GslbDnsUpdate", "uuid", {}},
      {"GslbDnsUpdate", "obj_info", {"introduced_in=17.1.1"}},
  };
  for (const Case& c : cases) {
    // Fields with an empty list, such as Gslb.uuid, are expected to carry nothing besides a
    // possible help text.
    EXPECT_EQ(CustomOptions(FieldOf(c.type, c.field)->options()), c.options)
        << c.type << "." << c.field;
  }
  // Every field of the rule counters was added in the same release.
  for (const char* type : {"DnsPolicyRuleStats", "DnsPolicyStat", "DnsPolicyStats"}) {
    // The table above covers only hits and se_uuid of these messages. Walking the descriptor
    // extends the release check to the remaining fields, and a field added later with another
    // release will fail here.
    const Descriptor* d = Type(type);
    for (int i = 0; i < d->field_count(); ++i) {
      EXPECT_EQ(d->field(i)->options().GetExtension(introduced_in), "17.1.1")
          << d->field(i)->full_name();
    }
  }
}

// Fields without a help text: the rule counters, the references of GslbObj,
// the first three fields of GslbDnsUpdate, and DnsPolicy's description and
// tenant; every other field of the three files has one.
TEST(DnsGslbOptions, HelpTextPresence) {
  // Entries are full names of the form message.field, with no package in front. The order of the
  // list is irrelevant because both sides are sets.
  const std::set<std::string> bare = {"DnsPolicyRuleStats.index",
                                      "DnsPolicyRuleStats.name",
                                      "DnsPolicyRuleStats.evaluated",
                                      "DnsPolicyRuleStats.hits",
                                      "DnsPolicyStat.uuid",
                                      "DnsPolicyStat.name",
                                      "DnsPolicyStat.rule_stats",
                                      "DnsPolicyStats.se_uuid",
                                      "DnsPolicyStats.proc_id",
                                      "DnsPolicyStats.dns_policy_stat",
                                      "GslbObj.gslb_uuid",
                                      "GslbObj.gslb_service_uuid",
                                      "GslbObj.gslb_geo_db_profile_uuid",
                                      "GslbDnsUpdate.uuid",
                                      "GslbDnsUpdate.send_interval",
                                      "GslbDnsUpdate.clear_on_max_retries",
                                      "DnsPolicy.description",
                                      "DnsPolicy.tenant_uuid"};
  // The bare fields are collected over all three files first and compared once, so a failure shows
  // the complete difference instead of stopping at the first field.
  std::set<std::string> got;
  for (const char* name : {"gslb.proto", "dns_policy.proto", "dns_policy_runtime.proto"}) {
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(name);
    ASSERT_NE(file, nullptr);
    for (int m = 0; m < file->message_type_count(); ++m) {
      const Descriptor* d = file->message_type(m);
      for (int i = 0; i < d->field_count(); ++i) {
        // Only fields lacking the text are recorded, so a newly added field with a help text needs
        // no change in this test.
        if (!HasHelp(d->field(i))) got.insert(d->field(i)->full_name());
      }
    }
  }
  // Equality works in both directions: a new field without a help text fails, and so does a listed
  // field that has gained one or was renamed. In the latter cases the list has to be updated along
  // with the schema.
  EXPECT_EQ(got, bare);
}

}  // namespace
