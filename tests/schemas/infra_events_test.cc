// vinfra_events, apic_events, network_events and dns_events: the detail
// records of vCenter, APIC agent, subnet and DNS events. File frames and
// display expressions, the required-field rules (also down nested prefixes,
// addresses and DNS records), and the worked encodings: one- and two-byte
// tags, int64 counters as plain varints, lists kept in arrival order.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "apic_events.pb.h"
#include "dns.pb.h"
#include "dns_events.pb.h"
#include "network_events.pb.h"
#include "options.pb.h"
#include "schema_test_support.h"
#include "vinfra_events.pb.h"

namespace {

using namespace kuv::testing::schema;

// ---- The files as a whole --------------------------------------------------------------------

TEST(InfraEventFiles, ImportsAndDeclarationOrder) {
  const kuv::testing::schema::FrameRules rules{
      .proto2 = true, .no_nested_enums = true, .no_oneofs = true, .fields_in_number_order = true};
  ExpectFileFrame({"vinfra_events.proto",
                   {"options.proto"},
                   {"VinfraVmDetails", "VinfraDiscSummaryDetails", "VinfraVcenterBadCredentials",
                    "VinfraCntlrHostUnreachableList", "VinfraPoolServerDeleteDetails", "VinfraMgmtNwChangeDetails",
                    "VinfraVcenterObjDeleteDetails", "VinfraVcenterDiscoveryFailure",
                    "VinfraVcenterConnectivityStatus", "VinfraVcenterNetworkLimit"},
                   {}},
                  rules);
  ExpectFileFrame({"apic_events.proto",
                   {"options.proto"},
                   {"ApicAgentGenericEventDetails", "ApicAgentBridgeDomainVrfChange", "ApicAgentVsNetworkError"},
                   {}},
                  rules);
  ExpectFileFrame({"network_events.proto",
                   {"options.proto"},
                   {"NetworkSubnetClash", "SummarizedSubnetInfo", "SummarizedInfo", "NetworkSubnetInfo"},
                   {}},
                  rules);
  ExpectFileFrame({"dns_events.proto", {"options.proto", "dns.proto"}, {"DNSRegisterInfo", "DNSVsSyncInfo"}, {}},
                  rules);
}

TEST(InfraEventFiles, OptionsDefaultsAndDisplayExpressions) {
  google::protobuf::FileOptions only_generic;
  only_generic.set_cc_generic_services(true);
  // Message -> its options; fields carry no option and declare no default anywhere.
  const std::map<std::string, std::string> want = {
      {"VinfraVmDetails", "m_format_str='Datacenter : %s VM : %s Host : %s' % (pb.datacenter, pb.name, pb.host)"},
      {"VinfraPoolServerDeleteDetails",
       "m_format_str='Pool : %s Server(s) Deleted from Virtual Infrastructure' % (pb.pool_name)"},
  };
  std::map<std::string, std::string> got;
  for (const char* name : {"vinfra_events.proto", "apic_events.proto", "network_events.proto", "dns_events.proto"}) {
    SCOPED_TRACE(name);
    const FileDescriptor* file = File(name);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->options().SerializeAsString(), only_generic.SerializeAsString());
    EXPECT_TRUE(DeclaredDefaults(file).empty());
    for (int i = 0; i < file->message_type_count(); ++i) {
      const Descriptor* d = file->message_type(i);
      if (d->options().ByteSizeLong() > 0) got[d->name()] = AllOptions(d->options());
      for (int j = 0; j < d->field_count(); ++j) {
        EXPECT_EQ(d->field(j)->options().ByteSizeLong(), 0u) << d->field(j)->full_name();
      }
    }
  }
  EXPECT_EQ(got, want);
}

TEST(InfraEventFiles, RequiredFields) {
  struct Case {
    const char* type;
    const char* text;
    const char* missing;  // "" when initialized
  };
  const Case cases[] = {
      // vCenter records
      {"VinfraVmDetails", "datacenter: 'd' host: 'h'", "name"},
      {"VinfraVmDetails", "name: 'n'", ""},
      {"VinfraDiscSummaryDetails", "num_dcs: 1", "vcenter"},
      {"VinfraVcenterBadCredentials", "vcenter: 'v'", ""},
      {"VinfraCntlrHostUnreachableList", "host_name: 'h'", "vcenter"},
      {"VinfraCntlrHostUnreachableList", "vcenter: 'v'", ""},
      {"VinfraPoolServerDeleteDetails", "server_ip: '1.1.1.1'", "pool_name"},
      {"VinfraMgmtNwChangeDetails", "vcenter: 'v' new_nw: 'n'", "existing_nw"},
      {"VinfraMgmtNwChangeDetails", "vcenter: 'v' existing_nw: 'e' new_nw: 'n'", ""},
      {"VinfraVcenterObjDeleteDetails", "vcenter: 'v'", "obj_name"},
      {"VinfraVcenterDiscoveryFailure", "vcenter: 'v'", "state"},
      {"VinfraVcenterConnectivityStatus", "vcenter: 'v' cloud: 'c'", "datacenter"},
      {"VinfraVcenterNetworkLimit", "", "current, limit, additional_reason"},
      {"VinfraVcenterNetworkLimit", "current: 0 limit: 0 additional_reason: ''", ""},
      // APIC records have no required field.
      {"ApicAgentGenericEventDetails", "", ""},
      {"ApicAgentBridgeDomainVrfChange", "", ""},
      {"ApicAgentVsNetworkError", "", ""},
      // Subnets
      {"NetworkSubnetClash", "ip_nw: '10.0.0.0/24'", ""},
      {"NetworkSubnetClash", "networks: 'n'", "ip_nw"},
      {"SummarizedSubnetInfo", "cidr_prefix: 'c'", "network"},
      {"SummarizedInfo", "", ""},
      {"SummarizedInfo", "subnet_info { cidr_prefix: 'c' network: 'n' } subnet_info { cidr_prefix: 'd' }",
       "subnet_info[1].network"},
      {"NetworkSubnetInfo", "total: 1", ""},
      {"NetworkSubnetInfo", "subnet { ip_addr { addr: 'a' type: V4 } }", "subnet.mask"},
      {"NetworkSubnetInfo", "subnet { ip_addr { addr: 'a' } mask: 24 }", "subnet.ip_addr.type"},
      {"NetworkSubnetInfo", "subnet { ip_addr { addr: 'a' type: V4 } mask: 24 }", ""},
      // DNS
      {"DNSRegisterInfo", "vip { addr: 'a' }", "vip.type"},
      {"DNSRegisterInfo", "fip { type: V4 }", "fip.addr"},
      {"DNSRegisterInfo", "dns_info { fqdn: 'f' }", ""},
      {"DNSRegisterInfo", "dns_info { fqdn: 'f' } dns_info { cname { } }", "dns_info[1].cname.cname"},
      {"DNSVsSyncInfo", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " { " + c.text + " }");
    auto m = Make(c.type, c.text);
    const bool complete = std::string(c.missing).empty();
    EXPECT_EQ(m->IsInitialized(), complete);
    EXPECT_EQ(m->InitializationErrorString(), c.missing);
    auto reparsed = Make(c.type, "");
    EXPECT_EQ(reparsed->ParseFromString(Partial(*m)), complete);
  }
}

// ---- vCenter records -------------------------------------------------------------------------

TEST(VinfraRecords, WorkedEncodings) {
  struct Case {
    const char* type;
    const char* text;
    const char* hex;
  };
  const Case cases[] = {
      {"VinfraVmDetails", "name: 'x'", "AA 06 01 78"},
      {"VinfraVmDetails", "host: 'h' datacenter: 'd' name: 'n'", "AA 06 01 6E B2 06 01 64 BA 06 01 68"},
      {"VinfraVcenterNetworkLimit", "additional_reason: '' limit: 0 current: 0", "08 00 10 00 1A 00"},
      {"VinfraVcenterNetworkLimit", "", ""},
      {"VinfraVcenterBadCredentials", "previous_count: -1",
       "30 FF FF FF FF FF FF FF FF FF 01"},
      {"VinfraVcenterBadCredentials", "previous_count: 5", "30 05"},
      {"VinfraVcenterBadCredentials",
       "vcenter: 'a' name: 'b' vcenter_name: 'c' user: 'd' vcenter_object: 'e' previous_count: 0",
       "0A 01 61 12 01 62 1A 01 63 22 01 64 2A 01 65 30 00"},
      {"VinfraDiscSummaryDetails", "vcenter: '' num_dcs: 1 num_hosts: 2 num_clusters: 3 num_vms: 4 num_nws: 0",
       "0A 00 10 01 18 02 20 03 28 04 30 00"},
      {"VinfraPoolServerDeleteDetails", "pool_name: 'p'", "0A 01 70"},
      {"VinfraCntlrHostUnreachableList", "vcenter: 'v' host_name: 'b' host_name: 'a'", "0A 01 76 12 01 62 12 01 61"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " { " + c.text + " }");
    auto m = Make(c.type, c.text);
    EXPECT_EQ(Wire(*m), c.hex);
    // Parsing gives back the same values, signed counters included.
    auto back = Parse(c.type, c.hex);
    EXPECT_EQ(back->SerializePartialAsString(), m->SerializePartialAsString());
  }
  auto neg = Parse("VinfraVcenterBadCredentials", "30 FF FF FF FF FF FF FF FF FF 01");
  EXPECT_EQ(static_cast<const VinfraVcenterBadCredentials&>(*neg).previous_count(), -1);
}

TEST(VinfraRecords, UndeclaredNumbersAndMerging) {
  // Numbers 1 to 100 are nothing in VinfraVmDetails; the later of two names wins.
  auto vm = Parse("VinfraVmDetails", "0A 01 78 AA 06 01 61 AA 06 01 62");
  EXPECT_EQ(static_cast<const VinfraVmDetails&>(*vm).name(), "b");
  EXPECT_EQ(Wire(*vm), "AA 06 01 62 0A 01 78");
  // A declared number with another wire type is kept aside.
  auto limit = Parse("VinfraVcenterNetworkLimit", "0A 01 78");
  EXPECT_FALSE(static_cast<const VinfraVcenterNetworkLimit&>(*limit).has_current());

  VinfraPoolServerDeleteDetails target;
  target.set_pool_name("p");
  target.add_server_ip("1");
  VinfraPoolServerDeleteDetails source;
  source.add_server_ip("2");
  source.add_server_ip("3");
  target.MergeFrom(source);
  EXPECT_EQ(target.pool_name(), "p");
  EXPECT_THAT(target.server_ip(), ElementsAre("1", "2", "3"));
}

// ---- APIC records ----------------------------------------------------------------------------

TEST(ApicRecords, WorkedEncodings) {
  const std::vector<EncodingCase> cases = {
      {"ApicAgentVsNetworkError", "pool_name: 'x'", "BA 06 01 78"},
      {"ApicAgentGenericEventDetails", "vs_uuid: ''", "AA 06 00"},
      {"ApicAgentGenericEventDetails", "lifs: '' lifs: ''", "BA 06 00 BA 06 00"},
      // Every field of the generic record once, set backwards, written in number order.
      {"ApicAgentGenericEventDetails",
       "vnic_network_attachment: 'k' lif_cif_attachment: 'j' tenant_name: 'i' tenant_uuid: 'h' se_uuid: 'g' "
       "contract_graphs: 'f' networks: 'e' service_engine_vnics: 'd' lifs: 'c' vs_name: 'b' vs_uuid: 'a'",
       "AA 06 01 61 B2 06 01 62 BA 06 01 63 C2 06 01 64 CA 06 01 65 D2 06 01 66 DA 06 01 67 E2 06 01 68 "
       "EA 06 01 69 F2 06 01 6A FA 06 01 6B"},
      {"ApicAgentBridgeDomainVrfChange",
       "pool_list: 'p' vs_list: 'v' new_vrf: 'n' old_vrf: 'o' bridge_domain: 'b'",
       "AA 06 01 62 B2 06 01 6F BA 06 01 6E C2 06 01 76 CA 06 01 70"},
  };
  ExpectEncodings(cases);
}

TEST(ApicRecords, ListsGatherInArrivalOrderAndMergeAppends) {
  // lifs before and after a networks element form one run, written ahead of it.
  auto m = Parse("ApicAgentGenericEventDetails", "BA 06 01 31 CA 06 01 6E BA 06 01 32");
  const auto& g = static_cast<const ApicAgentGenericEventDetails&>(*m);
  EXPECT_THAT(g.lifs(), ElementsAre("1", "2"));
  EXPECT_EQ(Wire(g), "BA 06 01 31 BA 06 01 32 CA 06 01 6E");

  ApicAgentBridgeDomainVrfChange target;
  target.set_bridge_domain("t");
  target.set_old_vrf("o");
  target.add_pool_list("p0");
  ApicAgentBridgeDomainVrfChange source;
  source.set_bridge_domain("s");
  source.add_pool_list("p1");
  source.add_pool_list("p2");
  target.MergeFrom(source);
  EXPECT_EQ(target.bridge_domain(), "s");
  EXPECT_EQ(target.old_vrf(), "o");
  EXPECT_THAT(target.pool_list(), ElementsAre("p0", "p1", "p2"));
}

TEST(ApicRecords, FieldsLandByNumberAcrossKinds) {
  // The generic record parsed as the VS network error: 101 to 103 land in the
  // fields of the same number, 105 is kept aside.
  const std::string bytes = Unhex("AA 06 01 61 B2 06 01 62 BA 06 01 63 CA 06 01 65");
  ApicAgentVsNetworkError e;
  ASSERT_TRUE(e.ParseFromString(bytes));
  EXPECT_EQ(e.vs_name(), "a");
  EXPECT_EQ(e.vs_network(), "b");
  EXPECT_EQ(e.pool_name(), "c");
  EXPECT_FALSE(e.has_pool_network());
  EXPECT_EQ(e.GetReflection()->GetUnknownFields(e).field_count(), 1);
  EXPECT_EQ(e.SerializeAsString(), bytes);
  // Field 1 is declared by none of them.
  auto vrf = Parse("ApicAgentBridgeDomainVrfChange", "08 01 AA 06 01 62");
  EXPECT_EQ(Wire(*vrf), "AA 06 01 62 08 01");
}

// ---- Network records -------------------------------------------------------------------------

TEST(NetworkRecords, WorkedEncodings) {
  const std::vector<EncodingCase> cases = {
      {"NetworkSubnetClash", "networks: 'n2' ip_nw: 's' networks: 'n1'", "AA 06 01 73 B2 06 02 6E 32 B2 06 02 6E 31"},
      {"SummarizedInfo", "", ""},
      {"SummarizedInfo", "subnet_info { network: 'n' cidr_prefix: 'c' }", "AA 06 08 AA 06 01 63 B2 06 01 6E"},
      {"NetworkSubnetInfo", "free: 0", "30 00"},
      {"NetworkSubnetInfo",
       "free: 3 used: 2 total: 5 subnet { ip_addr { addr: 'a' type: V4 } mask: 24 } network_name: 'm' "
       "network_uuid: 'u'",
       "0A 01 75 12 01 6D 1A 09 0A 05 0A 01 61 10 00 10 18 20 05 28 02 30 03"},
  };
  ExpectEncodings(cases);
  NetworkSubnetInfo empty;
  EXPECT_EQ(empty.total(), 0u);
  EXPECT_FALSE(empty.has_total());
  EXPECT_EQ(&empty.subnet(), &IpAddrPrefix::default_instance());
}

TEST(NetworkRecords, SubnetPresenceAndMerge) {
  NetworkSubnetInfo m;
  m.mutable_subnet();
  EXPECT_TRUE(m.has_subnet());
  EXPECT_FALSE(m.IsInitialized());
  m.clear_subnet();
  EXPECT_FALSE(m.has_subnet());
  EXPECT_TRUE(m.IsInitialized());

  NetworkSubnetInfo target;
  target.mutable_subnet()->set_mask(24);
  NetworkSubnetInfo source;
  source.mutable_subnet()->mutable_ip_addr()->set_addr("a");
  source.set_used(7);
  target.MergeFrom(source);
  EXPECT_EQ(target.subnet().mask(), 24);
  EXPECT_EQ(target.subnet().ip_addr().addr(), "a");
  EXPECT_EQ(target.used(), 7u);

  SummarizedInfo a;
  a.add_subnet_info()->set_network("1");
  SummarizedInfo b;
  b.add_subnet_info()->set_network("2");
  b.add_subnet_info()->set_network("3");
  a.MergeFrom(b);
  ASSERT_EQ(a.subnet_info_size(), 3);
  EXPECT_EQ(a.subnet_info(0).network(), "1");
  EXPECT_EQ(a.subnet_info(2).network(), "3");
}

// ---- DNS records -----------------------------------------------------------------------------

TEST(DnsRecords, WorkedEncodings) {
  const std::vector<EncodingCase> cases = {
      {"DNSVsSyncInfo", "", ""},
      {"DNSVsSyncInfo", "error: 'e' total_records: 3", "08 03 12 01 65"},
      {"DNSVsSyncInfo", "total_records: -2", "08 FE FF FF FF FF FF FF FF FF 01"},
      {"DNSVsSyncInfo", "total_records: 127", "08 7F"},
      // Every field once, set backwards, written in number order.
      {"DNSRegisterInfo",
       "total_records: 1 error: 'e' vs_names: 'n' dns_info { fqdn: 'f' } fip { addr: 'b' type: V4 } "
       "vip { addr: 'a' type: V4 } vs_uuids: 'u' vip_id: 'i'",
       "0A 01 69 12 01 75 1A 05 0A 01 61 10 00 22 05 0A 01 62 10 00 2A 03 0A 01 66 32 01 6E 3A 01 65 40 01"},
  };
  ExpectEncodings(cases);
  // An empty DNS record element is written and read back as one element.
  auto m = Parse("DNSRegisterInfo", "2A 00");
  const auto& r = static_cast<const DNSRegisterInfo&>(*m);
  ASSERT_EQ(r.dns_info_size(), 1);
  EXPECT_EQ(r.dns_info(0).type(), DNS_RECORD_A);
  EXPECT_EQ(r.dns_info(0).num_records_in_response(), 1u);
}

TEST(DnsRecords, AddressesAndMerge) {
  DNSRegisterInfo m;
  EXPECT_EQ(&m.vip(), &IpAddr::default_instance());
  EXPECT_EQ(&m.fip(), &IpAddr::default_instance());
  m.mutable_fip()->set_addr("b");
  m.clear_fip();
  EXPECT_FALSE(m.has_fip());
  EXPECT_EQ(m.fip().addr(), "");

  DNSRegisterInfo target;
  target.add_vs_uuids("u0");
  target.mutable_vip()->set_addr("a");
  target.set_error("t");
  DNSRegisterInfo source;
  source.add_vs_uuids("u1");
  source.add_dns_info()->set_fqdn("f");
  source.mutable_vip()->set_type(V6);
  target.MergeFrom(source);
  EXPECT_THAT(target.vs_uuids(), ElementsAre("u0", "u1"));
  EXPECT_EQ(target.dns_info_size(), 1);
  EXPECT_EQ(target.vip().addr(), "a");
  EXPECT_EQ(target.vip().type(), V6);
  EXPECT_EQ(target.error(), "t");
  EXPECT_TRUE(target.IsInitialized());
}

}  // namespace
