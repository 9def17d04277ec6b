// Network, VRF and IPAM/DNS profile schemas (network, vrf, ipam_profile): file
// frames and declaration order, declared defaults, enum number sets, the
// required-field rules, worked encodings (declaration order against number
// order, two-byte tags, unknown enum numbers) and the option values that the
// worker's families read from the descriptors.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ipam_profile.pb.h"
#include "network.pb.h"
#include "options.pb.h"
#include "schema_test_support.h"
#include "vrf.pb.h"

namespace {

using namespace kuv::testing::schema;

// Indexes fields by position, so the names come back in declaration order whatever their numbers
// are. That is what lets the caller tell declaration order from number order.
std::vector<std::string> FieldNames(const Descriptor* d) {
  std::vector<std::string> out;
  for (int i = 0; i < d->field_count(); ++i) out.push_back(d->field(i)->name());
  return out;
}

// Sets both members, because an address with text but no type is incomplete and fails
// IsInitialized. The type is fixed to V4, so tests that need an IPv6 address fill it by hand.
void SetAddr(IpAddr* a, const char* addr) {
  a->set_addr(addr);
  a->set_type(V4);
}

// Fills the address and the mask together, which leaves the prefix complete. Tests that want an
// incomplete prefix set the parts directly and leave one out.
void SetPrefix(IpAddrPrefix* p, const char* addr, int mask) {
  SetAddr(p->mutable_ip_addr(), addr);
  p->set_mask(mask);
}

// ---- file frames ------------------------------------------------------------------

TEST(NetworksIpamFiles, ImportsAndDeclarationOrder) {
  // One expected file. Both vectors are compared element by element, so order counts. In names the
  // messages come first and the enums close the list, as with DebugVrfFlag, or IpamDnsType and
  // DomainType.
  struct Frame {
    const char* file;
    std::vector<std::string> imports;
    std::vector<std::string> names;
  };
  const Frame frames[] = {
      {"network.proto",
       {"common.proto", "options.proto"},
       {"Subnet", "Network", "IpAllocInfo", "SubnetRuntime", "NetworkRuntime", "RetrieveIps", "RetrieveIpsRsp",
        "FloatingIpSubnet", "SubnetList", "NetworkSubnet", "NetworkSubnetList"}},
      {"vrf.proto",
       {"options.proto"},
       {"IpCommunity", "BgpPeer", "BgpProfile", "StaticRoute", "GatewayMonitor", "InternalGatewayMonitor", "DebugVrf",
        "DebugVrfContext", "VrfContext", "DebugVrfFlag"}},
      {"ipam_profile.proto",
       {"options.proto", "dns.proto", "system.proto", "common.proto"},
       {"IpamDnsProviderProfile", "IpamDnsInfobloxProfile", "IpamDnsGCPProfile", "IpamDnsOCIProfile",
        "IpamDnsAzureProfile", "IpamDnsInternalProfile", "CustomIpamDnsProfile", "IpamDnsCustomProfile", "DnsDomain",
        "DnsServiceDomain", "AwsZoneNetwork", "IpamDnsAwsProfile", "IpamDnsOpenstackProfile",
        "IpamDnsSubnetDomainList", "IpamDnsRecordInfo", "IpamDnsType", "DomainType"}},
  };
  for (const auto& f : frames) {
    SCOPED_TRACE(f.file);
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(f.file);
    // ASSERT rather than EXPECT, since the checks below dereference the pointer. A failure here
    // leaves the whole test, so the frames after it are not checked either.
    ASSERT_NE(file, nullptr);
    // With an empty package the message names are unqualified, which is why the secret fields
    // further down appear as plain "BgpPeer.md5_secret".
    EXPECT_EQ(file->package(), "");
    EXPECT_EQ(Imports(file), f.imports);
    EXPECT_EQ(Names(file), f.names);
    EXPECT_EQ(file->service_count(), 0);
    EXPECT_EQ(file->extension_count(), 0);
    for (int i = 0; i < file->message_type_count(); ++i) {
      // The scan for secret fields walks top-level messages only, so it depends on there being no
      // nested types. Having no oneofs also means that setting one settings message never clears
      // another.
      EXPECT_EQ(file->message_type(i)->nested_type_count(), 0);
      EXPECT_EQ(file->message_type(i)->oneof_decl_count(), 0);
    }
  }
  for (const char* name : {"vrf.proto", "ipam_profile.proto"}) {
    // A size of zero means that no file option at all is set in these two files.
    EXPECT_EQ(DescriptorPool::generated_pool()->FindFileByName(name)->options().ByteSizeLong(), 0u) << name;
  }
}

// The generated code and the wire format go by field number, while descriptors list fields as
// declared. The test pins both, so a reordering in the .proto file and a renumbering fail in
// different places.
TEST(NetworksIpamFiles, FieldDeclarationOrderDiffersFromNumberOrderWhereListed) {
  // ip6_autocfg_enabled (10) was added after the owner fields 100 and 101.
  EXPECT_EQ(FieldNames(Network::descriptor()),
            (std::vector<std::string>{"uuid", "name", "vcenter_dvs", "vimgrnw_uuid", "dhcp_enabled",
                                      "exclude_discovered_subnets", "configured_subnets", "vrf_context_uuid",
                                      "synced_from_se", "tenant_uuid", "cloud_uuid", "ip6_autocfg_enabled"}));
  // Index 11 is the twelfth and last declared field, yet its number is lower than those of
  // tenant_uuid (100) and cloud_uuid (101) before it.
  EXPECT_EQ(Network::descriptor()->field(11)->number(), 10);

  // Serialization still follows the numbers: 1 to 6, the subnets (7), 8, 9, 10, 100, 101.
  Network n;
  // The setters run out of number order on purpose, to show that call order does not affect the
  // bytes. Tags from field 16 on take two bytes: for 100, 100 << 3 | 2 = 802, which is written as
  // 0xA2 0x06.
  n.set_cloud_uuid("c");
  // False differs from the declared default of true, and being set explicitly it is written as
  // 0x50 0x00.
  n.set_ip6_autocfg_enabled(false);
  n.set_tenant_uuid("t");
  n.set_synced_from_se(true);
  n.set_name("n");
  n.set_uuid("u");
  EXPECT_EQ(Partial(n), Bytes({0x0A, 0x01, 'u', 0x12, 0x01, 'n', 0x48, 0x01, 0x50, 0x00, 0xA2, 0x06, 0x01, 't', 0xAA,
                               0x06, 0x01, 'c'}));
}

TEST(NetworksIpamFiles, DeclaredDefaults) {
  // The map goes from field name to the default as text: strings carry their own quotes, numbers
  // and booleans do not, and an enum default is given by value name.
  ExpectDeclaredDefaults(Network::descriptor(), {{"vcenter_dvs", "true"},
                                                 {"dhcp_enabled", "true"},
                                                 {"exclude_discovered_subnets", "false"},
                                                 {"synced_from_se", "false"},
                                                 {"cloud_uuid", "\"Default-Cloud\""},
                                                 {"ip6_autocfg_enabled", "true"}});
  ExpectDeclaredDefaults(SubnetList::descriptor(), {{"fip_available", "false"}});
  // An empty map states that none of the message's fields declares a default. Such fields still
  // read as zero, false or empty, but that comes from the language and not from the schema.
  for (const Descriptor* d : {Subnet::descriptor(), IpAllocInfo::descriptor(), SubnetRuntime::descriptor(),
                              NetworkRuntime::descriptor(), RetrieveIps::descriptor(), RetrieveIpsRsp::descriptor(),
                              FloatingIpSubnet::descriptor(), NetworkSubnet::descriptor(),
                              NetworkSubnetList::descriptor()}) {
    ExpectDeclaredDefaults(d, {});
  }

  // network_uuid is listed with a quoted empty string because the schema declares that default
  // explicitly. A string field without a declared default would not be listed.
  ExpectDeclaredDefaults(BgpPeer::descriptor(), {{"bfd", "true"},
                                                 {"network_uuid", "\"\""},
                                                 {"advertise_vip", "true"},
                                                 {"advertise_snat_ip", "true"},
                                                 {"advertisement_interval", "5"},
                                                 {"connect_timer", "10"},
                                                 {"keepalive_interval", "60"},
                                                 {"hold_time", "180"},
                                                 {"ebgp_multihop", "0"},
                                                 {"shutdown", "false"}});
  ExpectDeclaredDefaults(BgpProfile::descriptor(), {{"ibgp", "true"},
                                                    {"keepalive_interval", "60"},
                                                    {"hold_time", "180"},
                                                    {"send_community", "true"},
                                                    {"shutdown", "false"}});
  ExpectDeclaredDefaults(GatewayMonitor::descriptor(), {{"gateway_monitor_interval", "1000"},
                                                        {"gateway_monitor_fail_threshold", "10"},
                                                        {"gateway_monitor_success_threshold", "15"}});
  // The failure field is spelled gateway_monitor_failure_threshold here but
  // gateway_monitor_fail_threshold in GatewayMonitor, so code cannot look up both messages with
  // one field name.
  ExpectDeclaredDefaults(InternalGatewayMonitor::descriptor(), {{"gateway_monitor_interval", "1000"},
                                                                {"gateway_monitor_failure_threshold", "10"},
                                                                {"gateway_monitor_success_threshold", "15"},
                                                                {"disable_gateway_monitor", "false"}});
  ExpectDeclaredDefaults(DebugVrfContext::descriptor(),
                         {{"command_buffer_size", "32768"}, {"command_buffer_interval", "2"}});
  ExpectDeclaredDefaults(VrfContext::descriptor(), {{"system_default", "false"}, {"cloud_uuid", "\"Default-Cloud\""}});
  for (const Descriptor* d : {IpCommunity::descriptor(), StaticRoute::descriptor(), DebugVrf::descriptor()}) {
    ExpectDeclaredDefaults(d, {});
  }

  ExpectDeclaredDefaults(IpamDnsProviderProfile::descriptor(), {{"allocate_ip_in_vrf", "false"}});
  ExpectDeclaredDefaults(IpamDnsInfobloxProfile::descriptor(),
                         {{"wapi_version", "\"2.0\""}, {"dns_view", "\"default\""}, {"network_view", "\"default\""}});
  ExpectDeclaredDefaults(IpamDnsGCPProfile::descriptor(), {{"match_se_group_subnet", "false"}, {"use_gcp_network", "false"}});
  ExpectDeclaredDefaults(IpamDnsAzureProfile::descriptor(), {{"use_enhanced_ha", "false"}, {"use_standard_alb", "false"}});
  // The two ttl fields have different defaults: 30 here and 60 in the AWS profile.
  ExpectDeclaredDefaults(IpamDnsInternalProfile::descriptor(), {{"ttl", "30"}});
  ExpectDeclaredDefaults(DnsDomain::descriptor(), {{"domain_type", "DOMAIN_DEFAULT"}});
  ExpectDeclaredDefaults(DnsServiceDomain::descriptor(), {{"num_dns_ip", "1"}, {"pass_through", "true"}});
  ExpectDeclaredDefaults(IpamDnsAwsProfile::descriptor(),
                         {{"use_iam_roles", "false"}, {"ttl", "60"}, {"publish_vip_to_public_zone", "false"}});
  for (const Descriptor* d : {IpamDnsOCIProfile::descriptor(), CustomIpamDnsProfile::descriptor(),
                              IpamDnsCustomProfile::descriptor(), AwsZoneNetwork::descriptor(),
                              IpamDnsOpenstackProfile::descriptor(), IpamDnsSubnetDomainList::descriptor(),
                              IpamDnsRecordInfo::descriptor()}) {
    ExpectDeclaredDefaults(d, {});
  }
}

TEST(NetworksIpamFiles, EnumNumberSets) {
  // Pairs each descriptor with its generated validity function and constants, so the reflective
  // and the compiled view of an enum are checked against one expected set.
  struct Case {
    const EnumDescriptor* descriptor;
    bool (*is_valid)(int);
    std::set<int> accepted;
    int min, max, array_size;
  };
  const Case cases[] = {
      {DebugVrfFlag_descriptor(), DebugVrfFlag_IsValid, {1, 2, 50, 51}, DebugVrfFlag_MIN, DebugVrfFlag_MAX,
       DebugVrfFlag_ARRAYSIZE},
      {IpamDnsType_descriptor(), IpamDnsType_IsValid, {1, 2, 3, 4, 5, 6, 7, 8, 9, 100, 101, 102, 103}, IpamDnsType_MIN,
       IpamDnsType_MAX, IpamDnsType_ARRAYSIZE},
      {DomainType_descriptor(), DomainType_IsValid, {0, 1, 2, 3}, DomainType_MIN, DomainType_MAX,
       DomainType_ARRAYSIZE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.descriptor->name());
    // The sweep runs past both ends of every set and through the gaps. For IpamDnsType, 9 and 100
    // must be accepted while 10 to 99 and 104 to 110 must not.
    for (int n = -2; n <= 110; ++n) EXPECT_EQ(c.is_valid(n), c.accepted.count(n) == 1) << n;
    // value_count also counts aliases and values outside the swept range, so equality with the set
    // size rules out both.
    EXPECT_EQ(c.descriptor->value_count(), static_cast<int>(c.accepted.size()));
    // std::set is ordered, so begin() gives the smallest number and rbegin() the largest.
    EXPECT_EQ(c.min, *c.accepted.begin());
    EXPECT_EQ(c.max, *c.accepted.rbegin());
    // ARRAYSIZE follows the largest number, not the count of values: DebugVrfFlag has four values
    // but an array size of 52.
    EXPECT_EQ(c.array_size, c.max + 1);
    // The first declared value is what an unset field reads.
    EXPECT_EQ(c.descriptor->value(0)->number(), *c.accepted.begin());
  }
  EXPECT_EQ(IpamDnsType_Name(IPAMDNS_TYPE_INTERNAL_DNS), "IPAMDNS_TYPE_INTERNAL_DNS");
  IpamDnsType t;
  // Parse leaves t untouched when the name is unknown, and t has no initial value, so the test
  // must stop here on failure.
  ASSERT_TRUE(IpamDnsType_Parse("IPAMDNS_TYPE_OCI", &t));
  EXPECT_EQ(t, 9);
}

TEST(NetworksIpamFiles, EnumValueTexts) {
  // One enum value, looked up by number, with the display text and help text expected in its
  // options.
  struct Row {
    const EnumDescriptor* e;
    int number;
    const char* text;
    const char* description;
  };
  const Row rows[] = {
      {DebugVrfFlag_descriptor(), 1, "bgp", "BGP protocol debug logs"},
      {DebugVrfFlag_descriptor(), 2, "quagga", "Quagga config debug logs"},
      {DebugVrfFlag_descriptor(), 50, "all", "Turn on all logs for this vrf"},
      {DebugVrfFlag_descriptor(), 51, "none", "Turn off all logs for this vrf"},
      {IpamDnsType_descriptor(), 1, "Infoblox IPAM", "Infoblox is the IPAM provider"},
      {IpamDnsType_descriptor(), 6, "Custom IPAM",
       "Customary backend IPAM provider like Men & Mice, British Telecom and any other provider with REST API."},
      // The DNS variant's help text has no final full stop.
      {IpamDnsType_descriptor(), 7, "Custom DNS",
       "Customary backend DNS provider like Men & Mice, British Telecom and any other provider with REST API"},
      {IpamDnsType_descriptor(), 9, "Oracle Cloud Infrastructure IPAM", "Oracle cloud is the IPAM provider"},
      {IpamDnsType_descriptor(), 100, "Kuv Quastor IPAM", "Kuv Quastor is the IPAM provider"},
      {IpamDnsType_descriptor(), 102, "AWS Route 53 DNS", "AWS is the DNS provider"},
  };
  for (const auto& r : rows) {
    // The lookup returns null for a number that is not declared, hence the assertion before the
    // options are read.
    const auto* v = r.e->FindValueByNumber(r.number);
    ASSERT_NE(v, nullptr) << r.e->name() << " " << r.number;
    // The unqualified text is the option extension, while r.text is the row's expected string.
    // Renaming one to match a local variable would hide the extension.
    EXPECT_EQ(v->options().GetExtension(text), r.text) << v->name();
    EXPECT_EQ(v->options().GetExtension(e_description), r.description) << v->name();
  }
  // DomainType values carry no options at all, so code that shows a display text for enum values
  // finds none here.
  for (int i = 0; i < DomainType_descriptor()->value_count(); ++i) {
    EXPECT_EQ(DomainType_descriptor()->value(i)->options().ByteSizeLong(), 0u);
  }
}

// ---- options the worker's families read -----------------------------------------

TEST(NetworksIpamFiles, ReferenceAndSecretOptions) {
  // One field with the link option it must carry and that option's value, normally the name of the
  // target message. The se_uuid row holds "auto" instead of a message name.
  struct Ref {
    const Descriptor* d;
    const char* field;
    // The pointer type is that of the refers_to identifier, so it accepts only field options with
    // the same value type. An option with a boolean value, such as f_sensitive, would not compile
    // in this table.
    const decltype(refers_to)* option;  // one of the string-valued field options
    const char* value;
  };
  const Ref refs[] = {
      {Network::descriptor(), "vimgrnw_uuid", &hyperlink_to, "VIMgrNWRuntime"},
      {Network::descriptor(), "vrf_context_uuid", &weak_refers_to, "VrfContext"},
      {Network::descriptor(), "tenant_uuid", &belongs_to, "Tenant"},
      {Network::descriptor(), "cloud_uuid", &belongs_to, "Cloud"},
      {IpAllocInfo::descriptor(), "se_uuid", &disp_hyperlink_to, "auto"},
      {NetworkRuntime::descriptor(), "tenant_uuid", &belongs_to, "Tenant"},
      {NetworkSubnet::descriptor(), "vrf_context_uuid", &disp_hyperlink_to, "VrfContext"},
      {NetworkSubnet::descriptor(), "tenant_uuid", &belongs_to, "Tenant"},
      {NetworkSubnet::descriptor(), "cloud_uuid", &hyperlink_to, "Cloud"},
      {BgpPeer::descriptor(), "network_uuid", &disp_hyperlink_to, "Network"},
      {VrfContext::descriptor(), "tenant_uuid", &belongs_to, "Tenant"},
      {VrfContext::descriptor(), "cloud_uuid", &belongs_to, "Cloud"},
      {IpamDnsProviderProfile::descriptor(), "tenant_uuid", &belongs_to, "Tenant"},
      {IpamDnsGCPProfile::descriptor(), "usable_network_uuids", &disp_hyperlink_to, "Network"},
      {IpamDnsOCIProfile::descriptor(), "cloud_credentials_uuid", &hyperlink_to, "CloudConnectorUser"},
      {IpamDnsInternalProfile::descriptor(), "dns_virtualservice_uuid", &disp_hyperlink_to, "VirtualService"},
      {IpamDnsInternalProfile::descriptor(), "usable_network_uuids", &disp_hyperlink_to, "Network"},
      {CustomIpamDnsProfile::descriptor(), "tenant_uuid", &belongs_to, "Tenant"},
      {IpamDnsCustomProfile::descriptor(), "custom_ipam_dns_profile_uuid", &refers_to, "CustomIpamDnsProfile"},
  };
  for (const auto& r : refs) {
    // GetExtension returns the option's default when the option is absent, so a missing link shows
    // up as a value mismatch. The streamed field name tells which row failed.
    EXPECT_EQ(Opts(r.d, r.field).GetExtension(*r.option), r.value) << r.d->name() << "." << r.field;
  }
  // A weak or display link is not also a plain reference.
  EXPECT_FALSE(Opts(Network::descriptor(), "vrf_context_uuid").HasExtension(refers_to));
  EXPECT_FALSE(Opts(BgpPeer::descriptor(), "network_uuid").HasExtension(refers_to));
  // The Azure profile's usable networks carry no link, unlike the GCP and internal ones.
  EXPECT_FALSE(Opts(IpamDnsAzureProfile::descriptor(), "usable_network_uuids").HasExtension(disp_hyperlink_to));

  // Exactly these fields of the three files hold secrets.
  std::set<std::string> sensitive;
  // Collects the secret fields from the descriptors instead of checking a list, so a newly marked
  // field fails the comparison below just as a lost mark does.
  for (const char* name : {"network.proto", "vrf.proto", "ipam_profile.proto"}) {
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(name);
    for (int i = 0; i < file->message_type_count(); ++i) {
      const Descriptor* d = file->message_type(i);
      for (int j = 0; j < d->field_count(); ++j) {
        if (d->field(j)->options().HasExtension(f_sensitive)) {
          // Presence alone would also count an option written as false, so the value is checked
          // separately.
          EXPECT_TRUE(d->field(j)->options().GetExtension(f_sensitive));
          sensitive.insert(d->field(j)->full_name());
        }
      }
    }
  }
  // When a secret field is added to one of these files, its full name has to be added here. Note
  // that access_key_id is marked as well as the secret key itself.
  EXPECT_EQ(sensitive, (std::set<std::string>{"BgpPeer.md5_secret", "IpamDnsInfobloxProfile.password",
                                               "IpamDnsAwsProfile.access_key_id",
                                               "IpamDnsAwsProfile.secret_access_key",
                                               "IpamDnsOpenstackProfile.password"}));
}

// These options describe limits and units for other code to read. The protobuf runtime does not
// enforce them, so setters and parsing accept values outside them.
TEST(NetworksIpamFiles, MetadataOptionsOfNumbers) {
  EXPECT_EQ(Opts(GatewayMonitor::descriptor(), "gateway_monitor_interval").GetExtension(units), MILLISECONDS);
  EXPECT_EQ(Opts(InternalGatewayMonitor::descriptor(), "gateway_monitor_interval").GetExtension(units), MILLISECONDS);
  EXPECT_EQ(Opts(DebugVrfContext::descriptor(), "command_buffer_size").GetExtension(units), BYTES);
  EXPECT_EQ(Opts(DebugVrfContext::descriptor(), "command_buffer_interval").GetExtension(units), SECONDS);
  // The ttl fields use SEC, whereas command_buffer_interval uses SECONDS. Code that turns units
  // into text has to know both names.
  EXPECT_EQ(Opts(IpamDnsAwsProfile::descriptor(), "ttl").GetExtension(units), SEC);
  EXPECT_EQ(Opts(IpamDnsInternalProfile::descriptor(), "ttl").GetExtension(units), SEC);
  EXPECT_EQ(Opts(DnsServiceDomain::descriptor(), "record_ttl").GetExtension(units), SEC);

  // A range is held as text, so it is compared as a string. The upper bound is 2^32 - 1, the
  // largest 32-bit unsigned value.
  EXPECT_EQ(Opts(BgpPeer::descriptor(), "remote_as").GetExtension(range), "1-4294967295");
  EXPECT_EQ(Opts(GatewayMonitor::descriptor(), "gateway_monitor_interval").GetExtension(range), "100-60000");
  EXPECT_EQ(Opts(IpamDnsAwsProfile::descriptor(), "ttl").GetExtension(range), "1-172800");
  // The range starts at 0 because 0 has a meaning of its own, given by special_values below.
  EXPECT_EQ(Opts(DnsServiceDomain::descriptor(), "num_dns_ip").GetExtension(range), "0-20");
  EXPECT_EQ(Opts(DnsServiceDomain::descriptor(), "num_dns_ip").GetExtension(special_values),
            "{ 0: 'Return all IP addresses' }");

  EXPECT_EQ(Opts(VrfContext::descriptor(), "gateway_mon").GetExtension(max_elements), 32);
  EXPECT_EQ(Opts(BgpProfile::descriptor(), "peers").GetExtension(max_elements), 128);
  EXPECT_EQ(Opts(BgpProfile::descriptor(), "ip_communities").GetExtension(max_elements), 1024);
  EXPECT_EQ(Opts(IpCommunity::descriptor(), "community").GetExtension(min_elements), 1);
  // min_elements 0 is declared, not merely read.
  EXPECT_TRUE(Opts(BgpProfile::descriptor(), "community").HasExtension(min_elements));

  // The community help text is shared, word for word, by both lists.
  const std::string community =
      "Community string either in aa:nn format where aa, nn is within [1,65535] or "
      "local-AS|no-advertise|no-export|internet.";
  // Compared with one shared constant, so a change to the help text of just one of the two lists
  // fails.
  EXPECT_EQ(Opts(IpCommunity::descriptor(), "community").GetExtension(f_description), community);
  EXPECT_EQ(Opts(BgpProfile::descriptor(), "community").GetExtension(f_description), community);
  // Texts kept as the system has them, missing blank included.
  EXPECT_EQ(Opts(DnsServiceDomain::descriptor(), "pass_through").GetExtension(f_description),
            "Third-party Authoritative domain requests are delegated toDNS VirtualService's pool of nameservers.");
  EXPECT_EQ(Opts(SubnetList::descriptor(), "floatingip_subnets").GetExtension(f_description),
            "If fip_available is True, the list of associated FloatingIP subnets, possibly empty if unsupported or "
            "implictly defined by the Cloud.");

  EXPECT_TRUE(Opts(Network::descriptor(), "vimgrnw_uuid").GetExtension(f_readonly));
  EXPECT_TRUE(Opts(VrfContext::descriptor(), "system_default").GetExtension(f_immutable));
  EXPECT_TRUE(Opts(IpamDnsProviderProfile::descriptor(), "type").GetExtension(f_immutable));
  EXPECT_TRUE(Opts(VrfContext::descriptor(), "cloud_uuid").GetExtension(f_aci_skip));
  // f_mandatory is an option and not the required label, so it has no effect on IsInitialized. A
  // later test builds this message empty and finds it complete.
  for (const char* f : {"uuid", "name", "script_uri", "tenant_uuid"}) {
    EXPECT_TRUE(Opts(CustomIpamDnsProfile::descriptor(), f).GetExtension(f_mandatory)) << f;
  }
  // The value is one string with two versions separated by a comma, so a reader has to split it
  // before comparing versions.
  EXPECT_EQ(Opts(DebugVrfContext::descriptor(), "command_buffer_size").GetExtension(introduced_in), "17.2.13,18.1.5");

  // submode is set to false explicitly (its declared default is true).
  ASSERT_TRUE(DebugVrf::descriptor()->options().HasExtension(submode));
  EXPECT_FALSE(DebugVrf::descriptor()->options().GetExtension(submode));
  // A key is a comma-separated list of field names. As plain text it is not checked by the
  // compiler, so renaming a listed field means editing the key too.
  EXPECT_EQ(BgpPeer::descriptor()->options().GetExtension(key), "peer_ip,subnet,peer_ip6,subnet6");
  EXPECT_EQ(FloatingIpSubnet::descriptor()->options().GetExtension(key), "name,uuid");
}

// ---- network.proto ----------------------------------------------------------------

TEST(NetworkSchema, UnsetFieldsReadTheirDefaultsAndAreNotWritten) {
  Network n;
  EXPECT_TRUE(n.vcenter_dvs());
  EXPECT_TRUE(n.dhcp_enabled());
  EXPECT_TRUE(n.ip6_autocfg_enabled());
  EXPECT_FALSE(n.exclude_discovered_subnets());
  EXPECT_FALSE(n.synced_from_se());
  EXPECT_EQ(n.cloud_uuid(), "Default-Cloud");
  // The getter returns the default although nothing is stored. Only has_cloud_uuid tells an unset
  // field from one set to the same text.
  EXPECT_FALSE(n.has_cloud_uuid());
  // Incomplete because uuid and name are not set yet. The defaults read above do not count towards
  // completeness.
  EXPECT_FALSE(n.IsInitialized());

  n.set_uuid("u");
  n.set_name("n");
  EXPECT_TRUE(n.IsInitialized());
  EXPECT_EQ(Partial(n), Bytes({0x0A, 0x01, 'u', 0x12, 0x01, 'n'}));

  // Setting the default text makes it present and written.
  n.set_cloud_uuid("Default-Cloud");
  // Field 101 gives the tag 0xAA 0x06, and 0x0D is the length of the 13 characters of
  // "Default-Cloud".
  EXPECT_EQ(Partial(n), Bytes({0x0A, 0x01, 'u', 0x12, 0x01, 'n', 0xAA, 0x06, 0x0D, 'D', 'e', 'f', 'a', 'u', 'l', 't',
                               '-', 'C', 'l', 'o', 'u', 'd'}));

  // Gives Clear a repeated element to drop and a default-true field holding false. Afterwards
  // vcenter_dvs must read true again, so Clear restores declared defaults and not zeros.
  n.add_configured_subnets();
  n.set_vcenter_dvs(false);
  n.Clear();
  EXPECT_FALSE(n.has_cloud_uuid());
  EXPECT_EQ(n.cloud_uuid(), "Default-Cloud");
  EXPECT_TRUE(n.vcenter_dvs());
  EXPECT_EQ(n.configured_subnets_size(), 0);
  EXPECT_EQ(n.ByteSizeLong(), 0u);
}

TEST(NetworkSchema, RequiredFieldsReachIntoSubnetsAndListings) {
  Network n;
  n.set_uuid("u");
  n.set_name("n");
  // The returned pointer belongs to n and stays usable while the subnet is filled in, so each
  // change below is visible through n.
  Subnet* s = n.add_configured_subnets();
  SetPrefix(s->mutable_prefix(), "10.0.0.0", 24);
  EXPECT_TRUE(n.IsInitialized());
  s->add_static_ips()->set_addr("10.0.0.5");  // no type
  EXPECT_FALSE(s->IsInitialized());
  // IsInitialized descends into submessages and repeated elements, so one static address without a
  // type makes the whole network incomplete.
  EXPECT_FALSE(n.IsInitialized());
  s->mutable_static_ips(0)->set_type(V4);
  IpAddrRange* r = s->add_static_ranges();
  // Only the begin address is filled at first, which shows that the range needs both ends.
  SetAddr(r->mutable_begin(), "10.0.0.10");
  EXPECT_FALSE(n.IsInitialized());  // range without end
  SetAddr(r->mutable_end(), "10.0.0.20");
  EXPECT_TRUE(n.IsInitialized());

  // A runtime subnet fails through an allocation record without a MAC address.
  NetworkRuntime rt;
  rt.set_uuid("u");
  rt.set_name("n");
  SubnetRuntime* sr = rt.add_subnet_runtime();
  SetPrefix(sr->mutable_prefix(), "10.0.0.0", 24);
  EXPECT_TRUE(rt.IsInitialized());
  // The new record starts without its fields. Filling the address and se_uuid is not enough, and
  // the record becomes complete only when the MAC address is set.
  IpAllocInfo* alloc = sr->add_ip_alloced();
  SetAddr(alloc->mutable_ip(), "10.0.0.7");
  alloc->set_se_uuid("se-1");
  EXPECT_FALSE(sr->IsInitialized());
  EXPECT_FALSE(rt.IsInitialized());
  alloc->set_mac("00:11:22:33:44:55");
  EXPECT_TRUE(rt.IsInitialized());

  // A listing needs its count; the count is not compared with the results.
  NetworkSubnetList list;
  EXPECT_FALSE(list.IsInitialized());
  // Zero has to be set explicitly. The count is then present and written as 0x08 0x00, whereas an
  // unset count leaves the listing incomplete.
  list.set_count(0);
  EXPECT_TRUE(list.IsInitialized());
  EXPECT_EQ(Partial(list), Bytes({0x08, 0x00}));
  // The chain creates a listed network, a subnet list and a floating subnet in one go. None of the
  // outer levels needs a field of its own, so a name on the innermost one is enough.
  FloatingIpSubnet* fip = list.add_results()->add_subnet()->add_floatingip_subnets();
  fip->set_name("f");
  EXPECT_TRUE(list.IsInitialized());
  // Touching the prefix makes it present, and a present prefix must be complete. The missing mask
  // then fails each level up to the listing.
  fip->mutable_prefix()->mutable_ip_addr()->set_addr("1.1.1.0");
  fip->mutable_prefix()->mutable_ip_addr()->set_type(V4);  // no mask
  EXPECT_FALSE(fip->IsInitialized());
  EXPECT_FALSE(list.results(0).subnet(0).IsInitialized());
  EXPECT_FALSE(list.IsInitialized());
}

TEST(NetworkSchema, WorkedEncodings) {
  // A negative count is a ten-byte varint.
  SubnetRuntime sr;
  // A negative int32 is sign-extended to 64 bits before encoding. At seven bits per byte, -1 takes
  // nine 0xFF bytes and a final 0x01, after the tag 0x28 of field 5.
  sr.set_free_ip_count(-1);
  EXPECT_EQ(Partial(sr), Bytes({0x28, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  SubnetRuntime back;
  ASSERT_TRUE(back.ParsePartialFromString(Partial(sr)));
  EXPECT_EQ(back.free_ip_count(), -1);

  // An empty se_uuid element is still an element.
  NetworkRuntime rt;
  // Repeated fields have no presence of their own. Each element is written, so the empty string
  // appears as tag 0x22 with length 0.
  rt.add_se_uuid("");
  rt.set_tenant_uuid("t");
  EXPECT_EQ(Partial(rt), Bytes({0x22, 0x00, 0xA2, 0x06, 0x01, 't'}));

  // RetrieveIps: count above the signed range survives; count before subnet.
  RetrieveIps req;
  // The value exceeds 2147483647, so a signed 32-bit field would read it back as negative.
  req.set_count(4000000000u);
  // The subnet has a mask but no address, so the request is incomplete. That is why it is read
  // back with the partial parser, which skips the required-field check.
  req.mutable_subnet()->set_mask(8);
  RetrieveIps req2;
  ASSERT_TRUE(req2.ParsePartialFromString(Partial(req)));
  EXPECT_EQ(req2.count(), 4000000000u);
  EXPECT_EQ(Partial(req)[0], 0x08);

  NetworkSubnet ns;
  // Set in reverse number order. The bytes still come out as fields 5, 100 and 101.
  ns.set_cloud_uuid("c");
  ns.set_tenant_uuid("t");
  ns.set_vrf_context_uuid("v");
  EXPECT_EQ(Partial(ns), Bytes({0x2A, 0x01, 'v', 0xA2, 0x06, 0x01, 't', 0xAA, 0x06, 0x01, 'c'}));
  // Unlike the network itself, a listed network names no cloud by default.
  EXPECT_EQ(ns.cloud_uuid(), "c");
  EXPECT_EQ(NetworkSubnet().cloud_uuid(), "");
}

// ---- vrf.proto --------------------------------------------------------------------

TEST(VrfSchema, DefaultsAndPresence) {
  VrfContext v;
  EXPECT_FALSE(v.system_default());
  EXPECT_EQ(v.cloud_uuid(), "Default-Cloud");
  EXPECT_FALSE(v.has_cloud_uuid());
  EXPECT_FALSE(v.IsInitialized());
  v.set_uuid("u");
  v.set_name("n");
  EXPECT_TRUE(v.IsInitialized());
  EXPECT_EQ(Partial(v), Bytes({0x0A, 0x01, 'u', 0x12, 0x01, 'n'}));
  // The same text as the default, but now stored. Clear must remove the presence as well, or the
  // field would go on being written.
  v.set_cloud_uuid("Default-Cloud");
  EXPECT_TRUE(v.has_cloud_uuid());
  v.Clear();
  EXPECT_FALSE(v.has_cloud_uuid());
  EXPECT_EQ(v.cloud_uuid(), "Default-Cloud");

  GatewayMonitor gm;
  EXPECT_EQ(gm.gateway_monitor_interval(), 1000u);
  EXPECT_EQ(gm.gateway_monitor_fail_threshold(), 10u);
  EXPECT_EQ(gm.gateway_monitor_success_threshold(), 15u);
  InternalGatewayMonitor igm;
  EXPECT_EQ(igm.gateway_monitor_interval(), 1000u);
  EXPECT_EQ(igm.gateway_monitor_failure_threshold(), 10u);
  EXPECT_EQ(igm.gateway_monitor_success_threshold(), 15u);
  EXPECT_FALSE(igm.disable_gateway_monitor());
  EXPECT_TRUE(igm.IsInitialized());
  DebugVrfContext dbg;
  EXPECT_EQ(dbg.command_buffer_size(), 32768u);
  EXPECT_EQ(dbg.command_buffer_interval(), 2u);
  EXPECT_FALSE(StaticRoute().disable_gateway_monitor());
  // The flag declares no default, so an unset one reads the first declared value, which is 1 and
  // not 0.
  EXPECT_EQ(DebugVrf().flag(), DEBUG_VRF_BGP);

  BgpPeer peer;
  EXPECT_TRUE(peer.bfd());
  EXPECT_TRUE(peer.advertise_vip());
  EXPECT_TRUE(peer.advertise_snat_ip());
  EXPECT_EQ(peer.advertisement_interval(), 5u);
  EXPECT_EQ(peer.connect_timer(), 10u);
  EXPECT_EQ(peer.keepalive_interval(), 60u);
  EXPECT_EQ(peer.hold_time(), 180u);
  EXPECT_EQ(peer.ebgp_multihop(), 0u);
  EXPECT_FALSE(peer.shutdown());
  EXPECT_EQ(peer.network_uuid(), "");
  // An empty peer is complete, so nothing in the schema forces a peer to name an address.
  EXPECT_TRUE(peer.IsInitialized());
  EXPECT_EQ(peer.ByteSizeLong(), 0u);
}

// A default on a required field does not satisfy the requirement. The getter gives a usable value,
// but IsInitialized looks at presence alone, so writers must set ibgp even when they want true.
TEST(VrfSchema, BgpProfileNeedsItsRequiredFieldsSetNotDefaulted) {
  BgpProfile p;
  EXPECT_TRUE(p.ibgp());
  EXPECT_TRUE(p.send_community());
  EXPECT_EQ(p.keepalive_interval(), 60u);
  EXPECT_EQ(p.hold_time(), 180u);
  EXPECT_FALSE(p.IsInitialized());
  // Stored in field 1. 65000 splits into the seven-bit groups 0x68, 0x7B and 0x03, lowest first,
  // which gives 0xE8 0xFB 0x03 with the continuation bits.
  p.set_local_as(65000);
  EXPECT_FALSE(p.IsInitialized());  // ibgp reads true but is not set
  p.set_ibgp(true);
  EXPECT_TRUE(p.IsInitialized());
  EXPECT_EQ(Partial(p), Bytes({0x08, 0xE8, 0xFB, 0x03, 0x10, 0x01}));

  // A peer with an incomplete address or a community with an incomplete end fails the profile.
  p.add_peers()->mutable_peer_ip6()->set_addr("::1");
  EXPECT_FALSE(p.IsInitialized());
  p.mutable_peers(0)->mutable_peer_ip6()->set_type(V6);
  EXPECT_TRUE(p.IsInitialized());
  // An empty community lacks ip_begin and fails at once. ip_end may stay unset, but once touched
  // it must be complete too.
  IpCommunity* c = p.add_ip_communities();
  EXPECT_FALSE(p.IsInitialized());
  SetAddr(c->mutable_ip_begin(), "1.1.1.1");
  EXPECT_TRUE(p.IsInitialized());
  c->mutable_ip_end()->set_addr("1.1.1.9");
  EXPECT_FALSE(p.IsInitialized());

  // A VRF context with such a profile fails; an internal monitor of any content never does.
  VrfContext v;
  v.set_uuid("u");
  v.set_name("n");
  v.mutable_internal_gateway_monitor()->set_gateway_monitor_interval(1);
  EXPECT_TRUE(v.IsInitialized());
  // False counts as set, so ibgp is satisfied here. The context fails because the profile still
  // lacks local_as.
  v.mutable_bgp_profile()->set_ibgp(false);
  EXPECT_FALSE(v.IsInitialized());
}

// A one-byte tag leaves four bits for the field number, so 15 is the last that fits. Field 16
// gives 16 << 3 = 128, written as 0x80 0x01.
TEST(VrfSchema, TwoByteTagsAfterFieldFifteen) {
  BgpPeer peer;
  peer.set_shutdown(true);
  // Field 17 gives 17 << 3 | 2 = 138, or 0x8A 0x01. It comes before shutdown, field 18 with tag
  // 0x90 0x01, although it was set later.
  peer.mutable_subnet6()->set_mask(64);
  EXPECT_EQ(Partial(peer), Bytes({0x8A, 0x01, 0x02, 0x10, 0x40, 0x90, 0x01, 0x01}));

  BgpProfile p;
  p.set_shutdown(true);
  // Adding an empty element is enough to write field 8, as tag 0x42 with length 0.
  p.add_ip_communities();
  EXPECT_EQ(Partial(p), Bytes({0x42, 0x00, 0x80, 0x01, 0x01}));

  VrfContext v;
  v.set_cloud_uuid("c");
  v.set_tenant_uuid("t");
  // Description is field 99, just below the tenant and cloud fields: 99 << 3 | 2 = 794, written as
  // 0x9A 0x06.
  v.set_description("d");
  v.set_system_default(false);
  EXPECT_EQ(Partial(v), Bytes({0x28, 0x00, 0x9A, 0x06, 0x01, 'd', 0xA2, 0x06, 0x01, 't', 0xAA, 0x06, 0x01, 'c'}));
}

TEST(VrfSchema, UnknownDebugFlagStaysUnknown) {
  // A flag number as it arrives on the wire, and whether parsing may store it in the field.
  struct Case {
    int wire;
    bool sets_flag;
  };
  // The rejected numbers sit right beside the accepted ones: 0 and 3 around 1 and 2, 49 and 52
  // around 50 and 51. All are below 128, so each fits the single value byte built below.
  for (const Case& c : {Case{1, true}, Case{2, true}, Case{50, true}, Case{51, true}, Case{0, false}, Case{3, false},
                        Case{49, false}, Case{52, false}}) {
    SCOPED_TRACE(c.wire);
    const std::string wire = Bytes({0x08, c.wire});
    DebugVrf d;
    ASSERT_TRUE(d.ParsePartialFromString(wire));
    EXPECT_EQ(d.has_flag(), c.sets_flag);
    // The flag is required, so a number the enum does not know leaves the message incomplete even
    // though parsing succeeded.
    EXPECT_EQ(d.IsInitialized(), c.sets_flag);
    if (!c.sets_flag) {
      // Reading the flag without has_flag would take an unknown number for BGP. The number itself
      // survives only in the unknown fields.
      EXPECT_EQ(d.flag(), DEBUG_VRF_BGP);
      EXPECT_EQ(UnknownVarints(d, 1), (std::vector<uint64_t>{static_cast<uint64_t>(c.wire)}));
    }
    // Known or not, the number is written back unchanged, so passing a message through this code
    // loses nothing.
    EXPECT_EQ(Partial(d), wire);
  }
  // Limits are metadata: 33 monitors and an out-of-range buffer size are held.
  VrfContext v;
  // One more than the max_elements of 32 declared on gateway_mon, so code that relies on the limit
  // has to check it itself.
  for (int i = 0; i < 33; ++i) v.add_gateway_mon();
  v.mutable_debugvrfcontext()->set_command_buffer_size(0);
  VrfContext back;
  ASSERT_TRUE(back.ParsePartialFromString(Partial(v)));
  EXPECT_EQ(back.gateway_mon_size(), 33);
  // Presence matters here: a stored 0 must come back as 0 and not as the default of 32768.
  EXPECT_TRUE(back.debugvrfcontext().has_command_buffer_size());
  EXPECT_EQ(back.debugvrfcontext().command_buffer_size(), 0u);
}

// ---- ipam_profile.proto -----------------------------------------------------------

TEST(IpamProfileSchema, ProviderProfileRequiredFields) {
  IpamDnsProviderProfile p;
  EXPECT_EQ(p.type(), IPAMDNS_TYPE_INFOBLOX);
  EXPECT_FALSE(p.allocate_ip_in_vrf());
  // Reading through the const getter returns the default instance and does not create the
  // submessage. Only the mutable_ accessor makes it present.
  EXPECT_EQ(p.infoblox_profile().wapi_version(), "2.0");
  EXPECT_FALSE(p.IsInitialized());

  p.set_uuid("u");
  p.set_name("n");
  // The type says AWS while no AWS settings exist yet, and the profile is still complete after the
  // next line.
  p.set_type(IPAMDNS_TYPE_AWS);
  p.set_tenant_uuid("t");
  EXPECT_TRUE(p.IsInitialized());

  // The settings fields are not tied to the type, and only some have required fields.
  p.mutable_infoblox_profile();
  EXPECT_FALSE(p.IsInitialized());
  // Clearing removes the submessage altogether. Emptying its fields would leave it present and
  // still incomplete.
  p.clear_infoblox_profile();
  // These settings are all complete when empty, and they can be present together beside a type of
  // AWS.
  p.mutable_oci_profile();
  p.mutable_gcp_profile();
  p.mutable_openstack_profile();
  p.mutable_azure_profile()->mutable_azure_userpass();
  EXPECT_TRUE(p.IsInitialized());
  p.mutable_proxy_configuration()->set_username("x");
  EXPECT_FALSE(p.IsInitialized());
  p.clear_proxy_configuration();
  // The AWS settings are incomplete until vpc_id is set, and each zone added later needs its
  // availability_zone.
  p.mutable_aws_profile();
  EXPECT_FALSE(p.IsInitialized());
  p.mutable_aws_profile()->set_vpc_id("vpc");
  EXPECT_TRUE(p.IsInitialized());
  p.mutable_aws_profile()->add_zones();
  EXPECT_FALSE(p.IsInitialized());
  p.mutable_aws_profile()->mutable_zones(0)->set_availability_zone("a");
  EXPECT_TRUE(p.IsInitialized());
  // Touching ip_addr without filling it leaves the subnet incomplete. The whole custom profile is
  // then cleared so that the internal profile is judged on its own.
  p.mutable_custom_profile()->add_usable_subnets()->mutable_ip_addr();
  EXPECT_FALSE(p.IsInitialized());
  p.clear_custom_profile();
  p.mutable_internal_profile()->add_dns_service_domain();
  EXPECT_FALSE(p.IsInitialized());
  p.mutable_internal_profile()->mutable_dns_service_domain(0)->set_domain_name("example.test");
  EXPECT_TRUE(p.IsInitialized());

  // f_mandatory is not a label: an empty custom script profile is complete.
  EXPECT_TRUE(CustomIpamDnsProfile().IsInitialized());
  CustomIpamDnsProfile custom;
  // The script profile needs nothing itself, but an empty parameter in its list is incomplete and
  // fails the whole message.
  custom.add_script_params();
  EXPECT_FALSE(custom.IsInitialized());
}

// With closed enums, a number that is not declared never reaches the field. It goes to the unknown
// fields, the field stays unset, and a required one then makes the message incomplete.
TEST(IpamProfileSchema, UndeclaredTypeGoesToUnknownFields) {
  // uuid "u", name "n", type 10, tenant "t".
  const std::string wire = Bytes({0x0A, 0x01, 'u', 0x12, 0x01, 'n', 0x18, 0x0A, 0xA2, 0x06, 0x01, 't'});
  IpamDnsProviderProfile p;
  ASSERT_TRUE(p.ParsePartialFromString(wire));
  EXPECT_FALSE(p.has_type());
  EXPECT_EQ(p.type(), IPAMDNS_TYPE_INFOBLOX);
  // uuid, name and tenant are all present, so the rejected type alone makes the profile
  // incomplete.
  EXPECT_FALSE(p.IsInitialized());
  EXPECT_EQ(UnknownVarints(p, 3), (std::vector<uint64_t>{10}));
  // Written back after the declared fields.
  EXPECT_EQ(Partial(p), Bytes({0x0A, 0x01, 'u', 0x12, 0x01, 'n', 0xA2, 0x06, 0x01, 't', 0x18, 0x0A}));

  // The same for a domain type outside 0 to 3.
  DnsDomain d;
  // Here the unknown number was already last on the wire, so the output equals the input. In the
  // profile above, the type moved behind the tenant.
  ASSERT_TRUE(d.ParsePartialFromString(Bytes({0x0A, 0x01, 'a', 0x10, 0x07})));
  EXPECT_FALSE(d.has_domain_type());
  EXPECT_EQ(d.domain_type(), DOMAIN_DEFAULT);
  EXPECT_EQ(Partial(d), Bytes({0x0A, 0x01, 'a', 0x10, 0x07}));
}

TEST(IpamProfileSchema, DefaultsAndWorkedEncodings) {
  IpamDnsInfobloxProfile ib;
  EXPECT_EQ(ib.wapi_version(), "2.0");
  EXPECT_EQ(ib.dns_view(), "default");
  EXPECT_EQ(ib.network_view(), "default");
  EXPECT_EQ(ib.ByteSizeLong(), 0u);
  // An empty string is a value like any other. It hides the default "default" and is written as
  // 0x2A 0x00 until Clear removes it.
  ib.set_dns_view("");
  EXPECT_TRUE(ib.has_dns_view());
  EXPECT_EQ(Partial(ib), Bytes({0x2A, 0x00}));
  ib.Clear();
  EXPECT_EQ(ib.dns_view(), "default");
  EXPECT_FALSE(ib.has_dns_view());

  IpamDnsAwsProfile aws;
  EXPECT_EQ(aws.ttl(), 60u);
  EXPECT_FALSE(aws.use_iam_roles());
  EXPECT_FALSE(aws.publish_vip_to_public_zone());

  IpamDnsInternalProfile internal;
  EXPECT_EQ(internal.ttl(), 30u);
  EXPECT_EQ(internal.ByteSizeLong(), 0u);
  // Equal to the default, but set, so it is written: tag 0x10 for field 2, then 0x1E for 30.
  internal.set_ttl(30);
  EXPECT_EQ(Partial(internal), Bytes({0x10, 0x1E}));
  // A source whose ttl only reads the default leaves the target's value.
  IpamDnsInternalProfile target;
  target.set_ttl(60);
  // MergeFrom copies only fields that are present in the source, so the 30 that the empty source
  // reads does not replace 60.
  target.MergeFrom(IpamDnsInternalProfile());
  EXPECT_EQ(target.ttl(), 60u);

  DnsServiceDomain sd;
  EXPECT_EQ(sd.record_ttl(), 0u);
  EXPECT_EQ(sd.num_dns_ip(), 1u);
  EXPECT_TRUE(sd.pass_through());
  // Zero must reach the wire, because an absent field would read as the default 1 and lose the
  // special meaning of 0.
  sd.set_num_dns_ip(0);
  EXPECT_EQ(Partial(sd), Bytes({0x18, 0x00}));

  DnsDomain d;
  d.set_domain_name("a");
  EXPECT_EQ(Partial(d), Bytes({0x0A, 0x01, 'a'}));
  // Sets the value the getter already returned. The only effect is presence, which adds 0x10 0x00
  // to the bytes.
  d.set_domain_type(DOMAIN_DEFAULT);
  EXPECT_EQ(Partial(d), Bytes({0x0A, 0x01, 'a', 0x10, 0x00}));

  IpamDnsSubnetDomainList list;
  EXPECT_FALSE(list.has_dns_records());
  // Calling the mutable_ accessor is enough to make the submessage present, and an empty one takes
  // two bytes: tag 0x22 and length 0.
  list.mutable_dns_records();
  EXPECT_EQ(Partial(list), Bytes({0x22, 0x00}));

  CustomIpamDnsProfile custom;
  custom.set_tenant_uuid("t");
  // name stays unset, and fields 1 and 100 are written without any gap marker for it.
  custom.set_uuid("u");
  EXPECT_EQ(Partial(custom), Bytes({0x0A, 0x01, 'u', 0xA2, 0x06, 0x01, 't'}));

  IpamDnsAzureProfile az;
  az.add_egress_service_subnets("e");
  az.set_use_standard_alb(true);
  // The repeated ids keep the order in which they were added, each with its own tag 0x22, while
  // the fields around them are sorted by number: 1, 4, 9, 10.
  az.add_virtual_network_ids("v1");
  az.add_virtual_network_ids("v2");
  az.set_subscription_id("s");
  EXPECT_EQ(Partial(az), Bytes({0x0A, 0x01, 's', 0x22, 0x02, 'v', '1', 0x22, 0x02, 'v', '2', 0x48, 0x01, 0x52, 0x01,
                                'e'}));
}

}  // namespace
