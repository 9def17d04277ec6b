// cloud_events.proto: the detail records of the cloud connectors' events.
// The file frame and the order of its 33 records, the display expressions
// and field options, the two declared masks, the required-field rules down
// nested addresses and vNICs, and the worked encodings (two-byte tags,
// unknown CloudType and Privilege numbers, fields that shift between records).

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cloud_connector_message.pb.h"
#include "cloud_events.pb.h"
#include "common.pb.h"
#include "options.pb.h"
#include "schema_test_support.h"

namespace {

using namespace kuv::testing::schema;

// ---- The file as a whole ---------------------------------------------------------------------

TEST(CloudEventsFile, ImportsAndDeclarationOrder) {
  ExpectFileFrame({"cloud_events.proto",
                   {"common.proto", "options.proto", "cloud_connector_message.proto"},
                   {"OpenStackClusterSetup", "OpenStackSeVmChange", "OpenStackVnicChange", "OpenStackIpChange",
                    "OpenStackSyncServices", "OpenStackLbProvAuditCheck", "OpenStackLbPluginOp", "AWSSetup",
                    "AWSASGNotifDetails", "AWSASGDelete", "VCASetup", "CloudSeVmChange", "CloudVnicChange",
                    "CloudIpChange", "CloudSyncServices", "CloudVipUpdate", "CloudDnsUpdate", "CloudStackSetup",
                    "CloudGeneric", "CloudHealth", "CloudTenantCleanup", "CloudTenantsDeleted", "CloudClusterVip",
                    "CloudVipParkingIntf", "MarathonServicePortConflict", "MesosSetup", "ContainerCloudSetup",
                    "BMSetup", "DockerUCPSetup", "ContainerCloudService", "GCPSetup", "AzureSetup", "OCISetup"},
                   {}},
                  {.proto2 = true, .no_nested_enums = true, .no_oneofs = true, .fields_in_number_order = true});
  const FileDescriptor* file = File("cloud_events.proto");
  ASSERT_NE(file, nullptr);
  // The generic-services flag is the only file option, although there is no service.
  google::protobuf::FileOptions only_generic;
  only_generic.set_cc_generic_services(true);
  EXPECT_EQ(file->options().SerializeAsString(), only_generic.SerializeAsString());
  // Every field number is 100 or more, so every tag takes two bytes.
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    // A tag holds number * 8 + wire type in groups of seven bits, so it keeps to two bytes from
    // field number 16 up to 2047. Number 100 with a string gives 802, written A2 06, the prefix
    // seen in many of the encodings below.
    for (int j = 0; j < d->field_count(); ++j) EXPECT_GE(d->field(j)->number(), 100) << d->field(j)->full_name();
  }
}

// Collects the m_format_str option of each record into a map and compares it with the table as a
// whole, so a missing expression, an extra one and a changed character all fail. Blanks count:
// some texts end in a space before the closing quote, as in 'IP : %s ', and the status records
// write %pb.reason without blanks or brackets.
TEST(CloudEventsFile, DisplayExpressions) {
  // Every record but the tenant element and the ASG deletion carries one.
  const std::map<std::string, std::string> want = {
      {"OpenStackClusterSetup",
       "'OpenStack %s IP address : %s AuthURL : %s Admin tenant : %s Privilege : %d Error : %s' % (pb.cc_id, "
       "pb.keystone_host, pb.auth_url, pb.admin_tenant, pb.privilege, pb.error_string)"},
      {"OpenStackSeVmChange", "'ServiceEngine VM : %s' % (pb.se_vm_uuid)"},
      {"OpenStackVnicChange", "'ServiceEngine VM : %s ' % (pb.se_vm_uuid)"},
      {"OpenStackIpChange", "'IP : %s ' % (pb.ip.addr)"},
      {"OpenStackSyncServices", "'ServiceEngine VM: %s ' % (pb.se_vm_uuid)"},
      {"OpenStackLbProvAuditCheck",
       "'OpenStack %s ID : %s tenant %s result %s' % (pb.cc_id, pb.id, pb.tenant, pb.result)"},
      {"OpenStackLbPluginOp",
       "'OpenStack %s ID : %s provider %s cmd %s result %s' % (pb.cc_id, pb.id, pb.prov, pb.command, pb.result)"},
      {"AWSSetup",
       "'AWS %s region : %s access_key_id : %s Privilege : %d Error : %s' % (pb.cc_id, pb.region, "
       "pb.access_key_id, pb.privilege, pb.error_string)"},
      {"AWSASGNotifDetails",
       "'AWS Autoscaling group notification, ASG Name: %s Event Type : %s Instance ID : %s' % (pb.asg_name, "
       "pb.event_type, pb.instance_id)"},
      {"VCASetup",
       "'VCA %s username : %s instance : %s Privilege : %d Error : %s' % (pb.cc_id, pb.username, pb.instance, "
       "pb.privilege, pb.error_string)"},
      {"CloudSeVmChange", "'%s %s ServiceEngine VM : %s' % (CloudType.Name(pb.vtype), pb.cc_id, pb.se_vm_uuid)"},
      {"CloudVnicChange", "'%s %s ServiceEngine VM : %s ' % (CloudType.Name(pb.vtype), pb.cc_id, pb.se_vm_uuid)"},
      {"CloudIpChange", "'%s %s IP : %s ' % (CloudType.Name(pb.vtype), pb.cc_id, pb.ip.addr)"},
      {"CloudSyncServices",
       "'%s %s ServiceEngine VM : %s ' % (CloudType.Name(pb.vtype), pb.cc_id, pb.se_vm_uuid)"},
      {"CloudVipUpdate", "'%s %s VS : %s ' % (CloudType.Name(pb.vtype), pb.cc_id, pb.vs_uuid)"},
      {"CloudDnsUpdate",
       "'%s %s VS : %s %s' % (CloudType.Name(pb.vtype), pb.cc_id, pb.vs_uuid, pb.dns_fqdn)"},
      {"CloudStackSetup",
       "'CloudStack access_url : %s access_key_id : %s Privilege : %d Error : %s' % (pb.api_url, "
       "pb.access_key_id, pb.privilege, pb.error_string)"},
      {"CloudGeneric", "'%s %s Error : %s ' % (CloudType.Name(pb.vtype), pb.cc_id, pb.error_string)"},
      {"CloudHealth",
       "'%s %s Fails: %s Error : %s ' % (CloudType.Name(pb.vtype), pb.cc_id, pb.num_fails, pb.error_string)"},
      {"CloudTenantsDeleted", "'%s %s tenants deleted' % (CloudType.Name(pb.vtype), pb.cc_id)"},
      {"CloudClusterVip",
       "'%s %s ClusterVip : %s Error : %s ' % (CloudType.Name(pb.vtype), pb.cc_id, pb.ip.addr, pb.error_string)"},
      {"CloudVipParkingIntf",
       "'%s %s Subnet : %s Error : %s' % (CloudType.Name(pb.vtype), pb.cc_id, pb.subnet_id, pb.error_string)"},
      {"MarathonServicePortConflict",
       "'%s Conflict for service port %d for Marathon at %s, app is %s' % (pb.cc_id, pb.port, pb.marathon_url, "
       "pb.app_name)"},
      {"MesosSetup", "'Mesos status: %s'%pb.reason"},
      {"ContainerCloudSetup", "'Container Cloud status: %s'%pb.reason"},
      {"BMSetup", "'LinuxServer %s Error : %s' % (pb.cc_id, pb.error_string)"},
      {"DockerUCPSetup", "'Docker UCP status: %s'%pb.reason"},
      {"ContainerCloudService", "'Container Cloud service status: %s'%pb.status"},
      {"GCPSetup", "'GCP status: %s'%pb.reason"},
      {"AzureSetup", "'Azure status: %s'%pb.reason"},
      {"OCISetup", "'OCI status: %s'%pb.reason"},
  };
  const FileDescriptor* file = File("cloud_events.proto");
  ASSERT_NE(file, nullptr);
  std::map<std::string, std::string> got;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    // HasExtension comes first because reading an unset string option returns a default instead of
    // failing. Without it the two records that carry no expression would enter the map as well and
    // break the comparison.
    if (d->options().HasExtension(m_format_str)) got[d->name()] = d->options().GetExtension(m_format_str);
    // The display expression is the only message option of the file.
    google::protobuf::MessageOptions rest = d->options();
    // Works on a copy, since the descriptor's own options are const. Once the expression is
    // cleared, a size of zero shows that nothing else is set. The size also counts unknown fields,
    // so an option whose definition is not linked in would show up too.
    rest.ClearExtension(m_format_str);
    EXPECT_EQ(rest.ByteSizeLong(), 0u) << d->name();
  }
  EXPECT_EQ(got, want);
}

TEST(CloudEventsFile, FieldOptions) {
  // "Message.field" -> every custom option, in number order; all other fields carry none.
  const std::map<std::string, std::string> want = {
      {"AWSSetup.vpc_id", "introduced_in=17.1.3"},
      {"AWSASGNotifDetails.pool_uuid", "f_description=UUID of the Pool., disp_hyperlink_to=Pool, introduced_in=17.2.3"},
      {"AWSASGDelete.cc_id", "f_description=UUID of the cloud., introduced_in=17.2.10,18.1.2"},
      {"AWSASGDelete.asgs", "f_description=List of Autoscale groups deleted from AWS., introduced_in=17.2.10,18.1.2"},
      {"AWSASGDelete.pool_uuid", "f_description=UUID of the Pool., introduced_in=17.2.10,18.1.2"},
      {"CloudIpChange.ip_mask", "introduced_in=17.1.1"},
      {"CloudIpChange.ip6", "introduced_in=18.1.1"},
      {"CloudIpChange.ip6_mask", "introduced_in=18.1.1"},
  };
  const FileDescriptor* file = File("cloud_events.proto");
  ASSERT_NE(file, nullptr);
  std::map<std::string, std::string> got;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    for (int j = 0; j < d->field_count(); ++j) {
      std::string all = kuv::testing::schema::AllOptions(d->field(j)->options());
      if (!all.empty()) got[d->field(j)->full_name()] = all;
    }
  }
  EXPECT_EQ(got, want);
}

// Only defaults written in the schema are expected here. Other unset fields still read something,
// such as NO_ACCESS for a privilege, but that comes from the field's type. 32 and 128 are the full
// prefix lengths of IPv4 and IPv6 addresses, so an unset mask reads as a single host.
TEST(CloudEventsFile, OnlyTheMasksDeclareDefaults) {
  EXPECT_EQ(DeclaredDefaults("cloud_events.proto"),
            (std::map<std::string, std::string>{{"CloudIpChange.ip_mask", "32"}, {"CloudIpChange.ip6_mask", "128"}}));
}

// ---- Cloud change records --------------------------------------------------------------------

TEST(CloudIpChangeRecord, MasksReadTheirDefaultsUntilSet) {
  CloudIpChange m;
  // The getter returns 32 both for an unset mask and for one that was set to 32. Code that has to
  // tell the two apart must ask has_ip_mask(), and only a mask that was set takes bytes on the
  // wire.
  EXPECT_EQ(m.ip_mask(), 32);
  EXPECT_EQ(m.ip6_mask(), 128);
  EXPECT_FALSE(m.has_ip_mask());
  EXPECT_FALSE(m.has_ip6_mask());
  EXPECT_EQ(Wire(m), "");
  m.set_ip_mask(24);
  m.set_ip6_mask(64);
  // D8 06 is 107 * 8 + 0, the varint tag of ip_mask, and 18 is 24 in hex. E8 06 is the tag of
  // field 109, ip6_mask, and 40 is 64.
  EXPECT_EQ(Wire(m), "D8 06 18 E8 06 40");
  m.Clear();
  EXPECT_EQ(m.ip_mask(), 32);
  EXPECT_EQ(m.ip6_mask(), 128);
  EXPECT_FALSE(m.has_ip_mask());
  EXPECT_FALSE(m.has_ip6_mask());
}

// Neither message is complete by itself: the target's ip has an address but no type, the source's
// a type but no address, and ip6 is split the other way round. MergeFrom goes field by field
// inside nested messages, so each address ends up with both halves and the merged record is
// complete. The target's mask stays 16 although the source's unset mask reads 32.
TEST(CloudIpChangeRecord, MergeTakesOnlyPresentMasksAndMergesAddresses) {
  CloudIpChange target;
  target.set_ip_mask(16);
  target.mutable_ip()->set_addr("10.0.0.1");
  target.mutable_ip6()->set_type(V6);
  CloudIpChange source;
  source.set_ip6_mask(64);
  source.mutable_ip()->set_type(V4);
  source.mutable_ip6()->set_addr("fd00::1");
  target.MergeFrom(source);
  EXPECT_EQ(target.ip_mask(), 16);
  EXPECT_EQ(target.ip6_mask(), 64);
  EXPECT_EQ(target.ip().addr(), "10.0.0.1");
  // Presence is tested here because V4 is number 0, so the value alone says little about whether
  // the type came from the source.
  EXPECT_TRUE(target.ip().has_type());
  EXPECT_EQ(target.ip6().addr(), "fd00::1");
  EXPECT_EQ(target.ip6().type(), V6);
  EXPECT_TRUE(target.IsInitialized());
}

// Follows the required-field rule down into nested messages. An absent optional address such as
// ip6 needs nothing, but once it is present its own addr and type are required. The error string
// gives the path to the inner field, with an index for list elements, as in vnics[0].network_uuid.
// An empty string counts as present, so subnet_id: '' completes CloudVipParkingIntf.
TEST(CloudChangeRecords, RequiredFieldsAndNestedCompleteness) {
  struct Case {
    const char* type;
    const char* text;
    bool initialized;
    const char* missing;  // InitializationErrorString when not initialized
  };
  const Case cases[] = {
      {"CloudIpChange", "", false, "ip"},
      {"CloudIpChange", "ip { addr: '10.1.1.1' }", false, "ip.type"},
      {"CloudIpChange", "ip { type: V4 }", false, "ip.addr"},
      {"CloudIpChange", "ip { addr: '10.1.1.1' type: V4 }", true, ""},
      {"CloudIpChange", "ip { addr: '10.1.1.1' type: V4 } ip6 { addr: 'fd00::1' }", false, "ip6.type"},
      {"CloudIpChange", "ip { addr: '10.1.1.1' type: V4 } ip6 { addr: 'fd00::1' type: V6 }", true, ""},
      {"CloudVnicChange", "se_vm_uuid: 'se-1'", true, ""},
      {"CloudVnicChange", "se_vm_uuid: 'se-1' vnics { mac_address: 'aa' }", false, "vnics[0].network_uuid"},
      {"CloudVnicChange", "vnics { network_uuid: 'n' }", false, "se_vm_uuid"},
      {"CloudDnsUpdate", "", true, ""},
      {"CloudDnsUpdate", "vip { addr: '1.1.1.1' }", false, "vip.type"},
      {"CloudDnsUpdate", "fip { type: V4 }", false, "fip.addr"},
      {"CloudClusterVip", "error_string: 'x'", false, "ip"},
      {"CloudVipParkingIntf", "intf_id: 'i'", false, "subnet_id"},
      {"CloudVipParkingIntf", "subnet_id: ''", true, ""},
      {"CloudSeVmChange", "", true, ""},
      {"CloudVipUpdate", "", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " { " + c.text + " }");
    auto m = Make(c.type, c.text);
    EXPECT_EQ(m->IsInitialized(), c.initialized);
    EXPECT_EQ(m->InitializationErrorString(), c.missing);
    // The checking parse refuses what the partial one keeps.
    auto parsed = Make(c.type, "");
    // Partial yields the bytes without the required-field check; ParseFromString applies that
    // check after reading and returns false for the same rows that IsInitialized refuses. The
    // bytes of ip { type: V4 }, for instance, are well formed and only lack the addr.
    EXPECT_EQ(parsed->ParseFromString(Partial(*m)), c.initialized);
  }
}

TEST(CloudChangeRecords, WorkedEncodings) {
  // The cluster VIP writes error_string (102) before ip (103).
  auto vip = Make("CloudClusterVip", "ip { addr: 'a' type: V4 } error_string: 'e' cc_id: 'c'");
  // In groups: A2 06 01 63 is cc_id 'c' (100), B2 06 01 65 is error_string 'e' (102), and BA 06 05
  // opens the five-byte ip (103), with 0A 01 61 for addr 'a' and 10 00 for type V4. The text form
  // names ip first, but the field numbers alone decide the order.
  EXPECT_EQ(Wire(*vip), "A2 06 01 63 B2 06 01 65 BA 06 05 0A 01 61 10 00");
  // The IP change as the cloud connector fills it.
  CloudIpChange ip;
  ip.set_cc_id("c");
  ip.mutable_ip()->set_addr("a");
  ip.mutable_ip()->set_type(V4);
  ip.set_mac_addr("m");
  ip.set_se_vm_uuid("s");
  EXPECT_EQ(Hex(ip.SerializeAsString()), "A2 06 01 63 B2 06 05 0A 01 61 10 00 BA 06 01 73 CA 06 01 6D");
}

TEST(CloudChangeRecords, VnicListsKeepWireOrderAndMergeAppends) {
  // The input alternates mac_addrs (104, C2 06) with vnics (103, BA 06). Elements of a repeated
  // field need not be adjacent on the wire; each is appended to its own list as it arrives. The
  // required se_vm_uuid is absent, so this relies on Parse accepting incomplete records.
  auto m = Parse("CloudVnicChange", "C2 06 01 31 BA 06 03 0A 01 61 C2 06 01 32 BA 06 03 0A 01 62");
  CloudVnicChange v;
  v.CopyFrom(*m);
  ASSERT_EQ(v.vnics_size(), 2);
  EXPECT_EQ(v.vnics(0).network_uuid(), "a");
  EXPECT_EQ(v.vnics(1).network_uuid(), "b");
  EXPECT_THAT(v.mac_addrs(), ElementsAre("1", "2"));
  // Written back as one run per field, in field-number order.
  EXPECT_EQ(Wire(v), "BA 06 03 0A 01 61 BA 06 03 0A 01 62 C2 06 01 31 C2 06 01 32");
  CloudVnicChange source;
  source.add_vnics()->set_network_uuid("c");
  source.add_mac_addrs("3");
  v.MergeFrom(source);
  ASSERT_EQ(v.vnics_size(), 3);
  EXPECT_EQ(v.vnics(2).network_uuid(), "c");
  EXPECT_THAT(v.mac_addrs(), ElementsAre("1", "2", "3"));
}

// A number that CloudType does not declare is not stored in vtype. The parser puts it among the
// unknown fields under number 101, so a reader sees CLOUD_NONE with has_vtype() false while the
// value is still written out again. Code that acts on vtype must therefore reckon with an absent
// field that stands for a type it does not know.
TEST(CloudChangeRecords, UnknownCloudTypeAndForeignFieldsAreKept) {
  struct Case {
    const char* hex;
    bool has_vtype;
    int vtype;
    std::vector<uint64_t> kept;
  };
  const Case cases[] = {
      {"A8 06 0C", true, CLOUD_AZURE, {}},
      {"A8 06 04", false, CLOUD_NONE, {4}},
      {"A8 06 0D", false, CLOUD_NONE, {13}},
      {"A8 06 02 A8 06 04", true, CLOUD_OPENSTACK, {4}},  // keeps the earlier value and presence
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    auto m = Parse("CloudIpChange", c.hex);
    const auto& ip = static_cast<const CloudIpChange&>(*m);
    EXPECT_EQ(ip.has_vtype(), c.has_vtype);
    EXPECT_EQ(ip.vtype(), c.vtype);
    // In the last row 2 arrives first and sets the field, then 4 arrives under the same number.
    // Normally the last value wins, but an undeclared one does not reach the field, so
    // CLOUD_OPENSTACK stays and only 4 is kept aside.
    EXPECT_EQ(UnknownVarints(ip, 101), c.kept);
  }
  // Kept numbers are written after the declared fields.
  auto m = Parse("CloudSyncServices", "A8 06 04 A2 06 01 63");
  EXPECT_EQ(Wire(*m), "A2 06 01 63 A8 06 04");
  // Field 1 belongs to none of these records: it is carried along.
  auto f1 = Parse("CloudSeVmChange", "0A 01 78 B2 06 01 73");
  // 0A 01 78 is field 1 with a one-byte tag. It arrived first and has the lower number, yet it is
  // written after field 102: unknown fields follow the declared ones and are not sorted in among
  // them.
  EXPECT_EQ(Wire(*f1), "B2 06 01 73 0A 01 78");
}

// ---- Public cloud access records -------------------------------------------------------------

TEST(PublicCloudRecords, RequiredFieldsAndAddresses) {
  const std::vector<InitCase> cases = {
      {"AWSSetup", "", false},
      {"AWSSetup", "cc_id: 'c' privilege: WRITE_ACCESS", false},
      {"AWSSetup", "region: ''", true},
      {"VCASetup", "username: 'u'", false},
      {"VCASetup", "instance: 'i'", true},
      {"AWSASGNotifDetails", "", true},
      {"AWSASGNotifDetails", "instance_ip_addr { addr: '1.2.3.4' }", false},
      {"AWSASGDelete", "asgs: 'a'", true},
      {"CloudStackSetup", "", true},
      {"GCPSetup", "vip { addr: 'a' type: V4 }", true},
      {"GCPSetup", "nhop_ip { addr: 'a' }", false},
      {"AzureSetup", "", true},
      {"AzureSetup", "vips { addr: 'a' type: V4 } vips { addr: 'b' }", false},
      {"OCISetup", "", true},
  };
  ExpectInitialized(cases);
}

TEST(PublicCloudRecords, GcpAddressIsCreatedOnlyByMutableAccess) {
  GCPSetup m;
  EXPECT_EQ(&m.vip(), &IpAddr::default_instance());
  EXPECT_FALSE(m.has_vip());
  EXPECT_TRUE(m.IsInitialized());
  // The call alone creates the address, even with its result ignored. The new IpAddr is empty and
  // lacks its required addr and type, so the whole record turns incomplete. Code that only wants
  // to look must use vip(), which returns the shared default instance.
  m.mutable_vip();
  EXPECT_TRUE(m.has_vip());
  EXPECT_FALSE(m.IsInitialized());
  m.mutable_vip()->set_addr("a");
  m.mutable_vip()->set_type(V4);
  EXPECT_TRUE(m.IsInitialized());
  // vip (106) and nhop_ip (107) stand between subnet and nhop_inst.
  m.set_nhop_inst("n");
  m.set_subnet("s");
  EXPECT_EQ(Wire(m), "CA 06 01 73 D2 06 05 0A 01 61 10 00 E2 06 01 6E");
}

TEST(PublicCloudRecords, UnknownPrivilegeIsKeptUnderItsOwnNumber) {
  auto aws = Parse("AWSSetup", "B8 06 05 AA 06 01 72");
  const auto& a = static_cast<const AWSSetup&>(*aws);
  EXPECT_FALSE(a.has_privilege());
  EXPECT_EQ(a.privilege(), NO_ACCESS);
  EXPECT_EQ(Wire(a), "AA 06 01 72 B8 06 05");
  // In CloudStackSetup privilege is field 102.
  auto cs = Parse("CloudStackSetup", "B0 06 03");
  EXPECT_FALSE(static_cast<const CloudStackSetup&>(*cs).has_privilege());
  EXPECT_EQ(UnknownVarints(*cs, 102), std::vector<uint64_t>({3}));
  // A negative number is kept sign-extended.
  auto neg = Parse("VCASetup", "B8 06 FF FF FF FF FF FF FF FF FF 01");
  // Nine FF bytes and a 01 are the ten-byte varint of -1: 9 * 7 bits and one more make 64 set
  // bits. The unknown field keeps all of them, hence ~0 in 64 bits.
  EXPECT_EQ(UnknownVarints(*neg, 103), std::vector<uint64_t>({~uint64_t{0}}));
  // cc_id is field 104 in this record (C2 06), not 100 as in the cloud change records above. No
  // field is required here, so the plain serializer can be used.
  EXPECT_EQ(Make("CloudStackSetup", "cc_id: 'c'")->SerializeAsString(), Unhex("C2 06 01 63"));
}

TEST(PublicCloudRecords, AzureSkipsFieldNumber105) {
  EXPECT_EQ(AzureSetup::descriptor()->FindFieldByNumber(105), nullptr);
  for (const char* hex : {"CA 06 01 78", "C8 06 07"}) {
    SCOPED_TRACE(hex);
    // The vips entry holds only addr 'a' and lacks its type, so the record is incomplete. That has
    // no effect here, where only the order of the bytes and the two absent fields are checked.
    auto m = Parse("AzureSetup", std::string(hex) + " F2 06 01 76 EA 06 03 0A 01 61");
    const auto& a = static_cast<const AzureSetup&>(*m);
    EXPECT_FALSE(a.has_alb_id());
    EXPECT_FALSE(a.has_nic_id());
    // vips, then vs_uuids, then the unknown field 105.
    EXPECT_EQ(Wire(a), "EA 06 03 0A 01 61 F2 06 01 76 " + std::string(hex));
  }
}

TEST(PublicCloudRecords, AsgDeleteMergeAppends) {
  AWSASGDelete target;
  target.add_asgs("t");
  AWSASGDelete source;
  source.add_asgs("s1");
  source.add_asgs("s2");
  target.MergeFrom(source);
  EXPECT_THAT(target.asgs(), ElementsAre("t", "s1", "s2"));
}

// ---- Cloud status records --------------------------------------------------------------------

TEST(CloudStatusRecords, WorkedEncodings) {
  CloudHealth h;
  h.set_num_fails(3);
  EXPECT_EQ(Wire(h), "B8 06 03");
  h.set_num_fails(0);
  EXPECT_EQ(Wire(h), "B8 06 00");
  h.set_num_fails(0xFFFFFFFFu);
  // The largest 32-bit value takes five varint bytes: four groups of seven bits, then 0F for the
  // last four. The field is unsigned, so no sign extension to ten bytes takes place.
  EXPECT_EQ(Wire(h), "B8 06 FF FF FF FF 0F");
  h.clear_num_fails();
  EXPECT_EQ(Wire(h), "");

  CloudTenantsDeleted d;
  d.add_tenants()->set_num_se(2);
  // The outer B2 06 03 is tenants (102) with an element of three bytes. The inner B0 06 02 is
  // num_se, also number 102, but inside the element and as a varint: field numbers are local to
  // each message.
  EXPECT_EQ(Wire(d), "B2 06 03 B0 06 02");
  auto empty_tenant = Parse("CloudTenantsDeleted", "B2 06 00");
  EXPECT_EQ(static_cast<const CloudTenantsDeleted&>(*empty_tenant).tenants_size(), 1);
  EXPECT_TRUE(empty_tenant->IsInitialized());
}

TEST(CloudStatusRecords, Field102MeansSomethingElseInEachRecord) {
  // 08 01 is a two-byte string to three of the records and a nested message to the fourth, namely
  // field 1 with the value 1. Nothing in the bytes tells which record was meant, and all four
  // parses succeed, so a reader has to know the type of the event from elsewhere.
  const std::string bytes = Unhex("B2 06 02 08 01");  // field 102, two bytes that also parse as a record
  CloudSyncServices sync;
  ASSERT_TRUE(sync.ParseFromString(bytes));
  EXPECT_EQ(sync.se_vm_uuid(), Unhex("08 01"));
  CloudGeneric generic;
  ASSERT_TRUE(generic.ParseFromString(bytes));
  EXPECT_EQ(generic.error_string(), Unhex("08 01"));
  CloudHealth health;
  ASSERT_TRUE(health.ParseFromString(bytes));
  EXPECT_EQ(health.error_string(), Unhex("08 01"));
  CloudTenantsDeleted deleted;
  ASSERT_TRUE(deleted.ParseFromString(bytes));
  ASSERT_EQ(deleted.tenants_size(), 1);
  EXPECT_EQ(deleted.tenants(0).GetReflection()->GetUnknownFields(deleted.tenants(0)).field_count(), 1);
}

TEST(CloudStatusRecords, TenantMergeAppendsAndKeepsTargetId) {
  CloudTenantsDeleted target;
  target.set_cc_id("t");
  target.add_tenants()->set_name("a");
  CloudTenantsDeleted source;
  source.add_tenants()->set_name("b");
  source.add_tenants()->set_name("c");
  target.MergeFrom(source);
  EXPECT_EQ(target.cc_id(), "t");
  ASSERT_EQ(target.tenants_size(), 3);
  EXPECT_EQ(target.tenants(0).name(), "a");
  EXPECT_EQ(target.tenants(2).name(), "c");
}

// ---- OpenStack records -----------------------------------------------------------------------

TEST(OpenStackRecords, RequiredFields) {
  // Each row gives a type, its text form and whether it counts as complete. For
  // OpenStackLbProvAuditCheck the rows leave out user, tenant and id in turn, which shows that
  // each of them is needed. An empty keystone_host is enough for OpenStackClusterSetup, as
  // presence counts and not content.
  const std::vector<InitCase> cases = {
      {"OpenStackClusterSetup", "", false},
      {"OpenStackClusterSetup", "keystone_host: ''", true},
      {"OpenStackSeVmChange", "", true},
      {"OpenStackVnicChange", "networks: 'n'", false},
      {"OpenStackVnicChange", "se_vm_uuid: 's'", true},
      {"OpenStackIpChange", "ip { addr: 'a' }", false},
      {"OpenStackIpChange", "ip { addr: 'a' type: V4 }", true},
      {"OpenStackSyncServices", "", true},
      {"OpenStackLbProvAuditCheck", "id: 'i' tenant: 't'", false},
      {"OpenStackLbProvAuditCheck", "id: 'i' user: 'u'", false},
      {"OpenStackLbProvAuditCheck", "tenant: 't' user: 'u'", false},
      {"OpenStackLbProvAuditCheck", "id: 'i' tenant: 't' user: 'u'", true},
      {"OpenStackLbPluginOp", "id: 'i' prov: 'p'", false},
      {"OpenStackLbPluginOp", "prov: 'p' command: 'c'", false},
      {"OpenStackLbPluginOp", "id: 'i' prov: 'p' command: 'c'", true},
  };
  // In the size check after this call each one-letter string takes four bytes, two for the tag,
  // one for the length and one for the letter, so id and prov make 8 while command is missing.
  ExpectInitialized(cases);
  // Two of three present still count in the size.
  EXPECT_EQ(Make("OpenStackLbPluginOp", "id: 'i' prov: 'p'")->ByteSizeLong(), 8u);
}

TEST(OpenStackRecords, WorkedEncodings) {
  EXPECT_EQ(Wire(*Make("OpenStackClusterSetup", "keystone_host: ''")), "AA 06 00");
  EXPECT_EQ(Wire(*Make("OpenStackClusterSetup", "privilege: WRITE_ACCESS")), "B8 06 02");
  EXPECT_EQ(Wire(*Make("OpenStackLbProvAuditCheck", "elapsed: 300")), "D0 06 AC 02");
  EXPECT_EQ(Wire(*Make("OpenStackLbPluginOp", "elapsed: 0")), "D0 06 00");
  // An unknown privilege stays absent and is written after auth_url.
  auto m = Parse("OpenStackClusterSetup", "B8 06 03 CA 06 01 75");
  EXPECT_FALSE(static_cast<const OpenStackClusterSetup&>(*m).has_privilege());
  EXPECT_EQ(Wire(*m), "CA 06 01 75 B8 06 03");
  // Field 100 is no cc_id in the four records that lack one.
  for (const char* type : {"OpenStackSeVmChange", "OpenStackVnicChange", "OpenStackIpChange", "OpenStackSyncServices"}) {
    SCOPED_TRACE(type);
    // Field 102 comes back first although it arrived second, which shows that all four types
    // declare it. Field 100 is carried as unknown and written last. If both were unknown, they
    // would keep their order of arrival.
    EXPECT_EQ(Wire(*Parse(type, "A2 06 01 63 B2 06 01 78")), "B2 06 01 78 A2 06 01 63");
  }
}

TEST(OpenStackRecords, RepeatedAddressMergesAndListsKeepOrder) {
  auto m = Parse("OpenStackIpChange", "AA 06 05 0A 01 61 10 02 AA 06 03 0A 01 62");
  const auto& ip = static_cast<const OpenStackIpChange&>(*m);
  EXPECT_EQ(ip.ip().addr(), "b");
  // A singular message that is sent twice is merged, not replaced. The first copy sets addr 'a'
  // and type 2 (V6), the second holds only addr 'b', so the address changes while the type of the
  // first copy survives.
  EXPECT_EQ(ip.ip().type(), V6);
  auto v = Parse("OpenStackVnicChange", "B2 06 01 61 BA 06 00 B2 06 01 61 B2 06 00");
  const auto& vnic = static_cast<const OpenStackVnicChange&>(*v);
  EXPECT_THAT(vnic.networks(), ElementsAre("a", "a", ""));
  EXPECT_THAT(vnic.mac_addrs(), ElementsAre(""));
}

// ---- Container cloud records -----------------------------------------------------------------

TEST(ContainerCloudRecords, MarathonNeedsUrlAndPort) {
  auto only_id = Make("MarathonServicePortConflict", "cc_id: 'c'");
  EXPECT_FALSE(only_id->IsInitialized());
  EXPECT_EQ(only_id->InitializationErrorString(), "marathon_url, port");
  auto zero_port = Make("MarathonServicePortConflict", "marathon_url: 'u' port: 0");
  EXPECT_TRUE(zero_port->IsInitialized());
  EXPECT_EQ(Wire(*zero_port), "AA 06 01 75 B0 06 00");
  // A port wider than 32 bits reads as its low 32 bits.
  auto wide = Parse("MarathonServicePortConflict", "B0 06 81 80 80 80 10");
  // 81 80 80 80 10 is 1 + 16 * 2^28, that is 2^32 + 1. The parse succeeds and the field keeps the
  // low 32 bits, which are 1.
  EXPECT_EQ(static_cast<const MarathonServicePortConflict&>(*wide).port(), 1u);
}

TEST(ContainerCloudRecords, SetupLayoutsMatchAcrossRecords) {
  // The three setup records share numbers 100 and 103-115; 106-109 are unassigned.
  const std::vector<int> numbers = {100, 101, 102, 103, 104, 105, 110, 111, 112, 113, 114, 115};
  for (const Descriptor* d : {MesosSetup::descriptor(), ContainerCloudSetup::descriptor(),
                              DockerUCPSetup::descriptor()}) {
    SCOPED_TRACE(d->name());
    EXPECT_EQ(kuv::testing::schema::DeclaredNumbers(d), numbers);
  }
  EXPECT_EQ(MesosSetup::descriptor()->FindFieldByNumber(101)->label(), FieldDescriptor::LABEL_OPTIONAL);
  EXPECT_EQ(ContainerCloudSetup::descriptor()->FindFieldByNumber(101)->label(), FieldDescriptor::LABEL_REPEATED);

  ContainerCloudSetup c;
  c.add_master_nodes("m1");
  c.add_master_nodes("m2");
  c.set_cloud_access(false);
  c.add_failed_hosts("f");
  c.set_version("v");
  const std::string bytes = c.SerializeAsString();
  // AA 06 twice is the node list (101), B0 06 00 is cloud_access false (102), F2 06 is version
  // (110) and 9A 07 is failed_hosts (115). The same bytes are then read as the two other setup
  // records.
  EXPECT_EQ(Hex(bytes), "AA 06 02 6D 31 AA 06 02 6D 32 B0 06 00 F2 06 01 76 9A 07 01 66");
  DockerUCPSetup d;
  ASSERT_TRUE(d.ParseFromString(bytes));
  EXPECT_THAT(d.ucp_nodes(), ElementsAre("m1", "m2"));
  EXPECT_TRUE(d.has_docker_ucp_access());
  EXPECT_FALSE(d.docker_ucp_access());
  EXPECT_EQ(d.SerializeAsString(), bytes);
  MesosSetup mesos;
  ASSERT_TRUE(mesos.ParseFromString(bytes));
  // Number 101 is a single string in MesosSetup, so of the two nodes on the wire the last one wins
  // and m1 is dropped.
  EXPECT_EQ(mesos.mesos_url(), "m2");
}

TEST(ContainerCloudRecords, UnassignedNumbersComeBackLast) {
  // 106 and 107 are unassigned; 102 is mesos_access and 115 failed_hosts.
  auto m = Parse("MesosSetup", "D0 06 05 B0 06 01 9A 07 01 68 D8 06 07");
  EXPECT_TRUE(static_cast<const MesosSetup&>(*m).mesos_access());
  // D0 06 05 (106) and D8 06 07 (107) keep their order of arrival but move behind failed_hosts
  // (115).
  EXPECT_EQ(Wire(*m), "B0 06 01 9A 07 01 68 D0 06 05 D8 06 07");
}

}  // namespace
