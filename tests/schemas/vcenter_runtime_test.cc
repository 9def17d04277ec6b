// The vCenter runtime schema (vi_mgr_runtime): file frame and declaration
// order, declared defaults, required-field rules, worked encodings, unknown
// enum numbers, the datastore-table enum and the option values that the
// datastore, reference and secret-field layers read from the descriptors.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "options.pb.h"
#include "schema_test_support.h"
#include "vi_mgr_runtime.pb.h"

namespace {

using namespace kuv::testing::schema;

namespace schema = kuv::testing::schema;

// Option texts in this file show strings in quotes and keep the help text.
std::vector<std::string> CustomOptions(const Message& opts) {
  // The schema:: qualifier is needed. Names brought in by the using-directive sit one scope
  // further out, so a plain CustomOptions here would find this one-argument wrapper first and the
  // call with two arguments would not compile.
  return schema::CustomOptions(opts, {.quote_strings = true, .with_help = true});
}

// --------------------------------------------------------------------------
// File frame

TEST(VcenterRuntimeFile, ImportsOptionsAndDeclarationOrder) {
  // The pool is searched by the path that the file was compiled under, so the name must match
  // exactly. A file that is not linked into the test binary is not found and gives null.
  const FileDescriptor* file =
      DescriptorPool::generated_pool()->FindFileByName("vi_mgr_runtime.proto");
  // A fatal check, because every later line dereferences the pointer.
  ASSERT_NE(file, nullptr);
  std::vector<std::string> imports;
  for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
  // Dependencies come back in the order of the import statements, and ElementsAre compares
  // position as well as content, so swapping two imports fails here.
  EXPECT_THAT(imports,
              ::testing::ElementsAre("common.proto", "options.proto", "vi_mgr_common.proto"));
  EXPECT_EQ(file->package(), "");
  // The option is set although the file declares no service. It affects generated code just for
  // services, so the two checks belong together: a first service would bring generic service
  // classes with it.
  EXPECT_TRUE(file->options().cc_generic_services());
  EXPECT_EQ(file->service_count(), 0);

  std::vector<std::string> messages;
  for (int i = 0; i < file->message_type_count(); ++i)
    messages.push_back(file->message_type(i)->name());
  // message_type(i) walks the top-level messages in declaration order. A new message has to be
  // added to this list at the position where the schema declares it, not at the end.
  EXPECT_THAT(messages,
              ::testing::ElementsAre(
                  "VIMgrInterestedEntity", "AzureInfo", "VIMgrGuestNicRuntime", "SeVmPowerState",
                  "VIMgrSEVMRuntime", "VIMgrVMRuntime", "VIMgrHostRuntime", "VIMgrNWRuntime",
                  "VIMgrClusterRuntime", "VIMgrDCRuntime", "VIMgrControllerRuntime",
                  "VIMgrVcenterRuntime", "VIRedisDatastoreFilter", "VIDatastoreContents"));
  // Fatal, because the next line reads index 0.
  ASSERT_EQ(file->enum_type_count(), 1);
  EXPECT_EQ(file->enum_type(0)->name(), "VIDatastoreObject");
}

// Where declaration order differs from number order, the descriptor keeps the
// declaration order.
TEST(VcenterRuntimeFile, FieldDeclarationOrder) {
  // In VIMgrSEVMRuntime the field numbered 17 (connection_state) stands between 8 and 5.
  // Serialisation goes by number and ignores this order, so moving a field in the schema breaks
  // this test while the bytes in WorkedEncodings stay the same.
  EXPECT_THAT(
      DeclaredNumbers(VIMgrSEVMRuntime::descriptor()),
      ::testing::ElementsAre(1, 2, 3, 4, 7, 8, 17, 5, 6, 9, 10, 11, 12, 13, 14, 15, 16, 18, 19, 20,
                             21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 100, 101));
  EXPECT_THAT(DeclaredNumbers(VIMgrVMRuntime::descriptor()),
              ::testing::ElementsAre(1, 2, 3, 4, 7, 8, 25, 5, 6, 9, 10, 11, 12, 13, 14, 15, 16, 17,
                                     18, 19, 20, 21, 22, 23, 24, 26, 27, 28, 29, 30, 31, 100, 101));
  // Fields 5 (network_uuid) and 10 (del_pending) are declared before 4 (network_name), yet the
  // wire order is 4, 5, 10, as the worked encoding of this message shows.
  EXPECT_THAT(DeclaredNumbers(VIMgrGuestNicRuntime::descriptor()),
              ::testing::ElementsAre(1, 2, 3, 5, 10, 4, 6, 7, 8, 9, 20));
  // Number 2 is not in use: the declared numbers go from 1 straight to 3.
  EXPECT_THAT(DeclaredNumbers(VIDatastoreContents::descriptor()),
              ::testing::ElementsAre(1, 3, 4, 5, 6, 7, 8, 9));
}

// --------------------------------------------------------------------------
// Defaults

TEST(VcenterRuntimeDefaults, DeclaredDefaults) {
  // Each row lists explicit defaults as name=value in declaration order, with strings in quotes.
  // An empty text means that nothing is declared. A default that equals the type's zero value
  // still counts, so mgmt_portgroup="" is listed, while maintenance_mode, which merely reads
  // false, is not.
  const std::pair<const char*, const char*> cases[] = {
      {"VIMgrVcenterRuntime",
       "apic_mode=false, vcenter_connected=false, tenant_uuid=\"admin\", "
       "cloud_uuid=\"Default-Cloud\""},
      {"VIMgrDCRuntime", "tenant_uuid=\"admin\", cloud_uuid=\"Default-Cloud\""},
      {"VIMgrInterestedEntity", ""},
      {"VIMgrClusterRuntime", "tenant_uuid=\"admin\", cloud_uuid=\"Default-Cloud\""},
      {"VIMgrControllerRuntime", "tenant_uuid=\"admin\""},
      {"VIMgrHostRuntime",
       "mgmt_portgroup=\"\", connection_state=\"connected\", quarantined_periods=1, "
       "cntlr_accessible=true, tenant_uuid=\"admin\", cloud_uuid=\"Default-Cloud\""},
      {"VIMgrNWRuntime",
       "vrf_context_uuid=\"global\", tenant_uuid=\"admin\", cloud_uuid=\"Default-Cloud\""},
      {"VIMgrSEVMRuntime", "flavor=\"\", tenant_uuid=\"admin\", cloud_uuid=\"Default-Cloud\""},
      {"VIMgrVMRuntime", "se_ver=1, tenant_uuid=\"admin\", cloud_uuid=\"Default-Cloud\""},
      {"VIMgrGuestNicRuntime", "del_pending=false, label=\"Unknown\""},
      {"AzureInfo", ""},
      {"SeVmPowerState",
       "power_off=\"poweredOff\", power_on=\"poweredOn\", suspended=\"suspended\""},
      {"VIRedisDatastoreFilter", ""},
      {"VIDatastoreContents", ""},
  };
  for (const auto& [type, defaults] : cases) {
    // The message name is streamed because a failing comparison would otherwise show two default
    // texts without saying which row they came from.
    EXPECT_EQ(DeclaredDefaults(Type(type)), defaults) << type;
  }
}

// Checks through the generated accessors what DeclaredDefaults reads from the descriptors, and
// adds the fields without a declared default, which are missing from that table.
TEST(VcenterRuntimeDefaults, UnsetFieldsReadDefaultsAndWriteNothing) {
  VIMgrVcenterRuntime vcenter;
  EXPECT_EQ(vcenter.tenant_uuid(), "admin");
  EXPECT_EQ(vcenter.cloud_uuid(), "Default-Cloud");
  EXPECT_FALSE(vcenter.apic_mode());
  EXPECT_FALSE(vcenter.vcenter_connected());
  // An enum field without a declared default reads the first value declared in its enum. For
  // inventory_state that is VCENTER_DISCOVERY_BAD_CREDENTIALS, so code must ask
  // has_inventory_state() before it takes the value as a reported state.
  EXPECT_EQ(vcenter.type(), CLOUD_NONE);
  EXPECT_EQ(vcenter.privilege(), NO_ACCESS);
  EXPECT_EQ(vcenter.inventory_state(), VCENTER_DISCOVERY_BAD_CREDENTIALS);
  // Presence is tracked apart from the value: the getters above return text and enum values while
  // every has_ call here is still false.
  EXPECT_FALSE(vcenter.has_tenant_uuid() || vcenter.has_cloud_uuid() || vcenter.has_apic_mode() ||
               vcenter.has_type() || vcenter.has_inventory_state());
  // Only present fields are counted, so a message that reads as full of defaults has an encoded
  // size of zero.
  EXPECT_EQ(vcenter.ByteSizeLong(), 0u);

  VIMgrSEVMRuntime sevm;
  EXPECT_EQ(sevm.flavor(), "");
  EXPECT_EQ(sevm.hypervisor(), DEFAULT);
  EXPECT_EQ(sevm.vcenter_vm_type(), VMTYPE_SE_VM);
  EXPECT_EQ(sevm.vcenter_se_type(), VIMGR_SE_NETWORK_ADMIN);
  // Missing required fields make the message uninitialised, but they do not stop the size
  // calculation or the encoding further down.
  EXPECT_FALSE(sevm.IsInitialized());
  EXPECT_EQ(sevm.ByteSizeLong(), 0u);
  // An unset azure_info reads empty and is not written; mutable access makes
  // it present, and then it is written even when empty.
  EXPECT_EQ(sevm.azure_info().vm_uuid(), "");
  // This check must come after the read above and before mutable_azure_info(). It shows that the
  // const getter hands out a shared default instance and leaves the parent unchanged.
  EXPECT_FALSE(sevm.has_azure_info());
  sevm.mutable_azure_info();
  // The tag is 33 * 8 + 2 = 266, which as a varint is 8A 02. The 00 after it is the length of the
  // empty sub-message, so azure_info is field 33.
  EXPECT_EQ(Wire(sevm), "8A 02 00");

  EXPECT_EQ(VIMgrVMRuntime().se_ver(), 1);
  EXPECT_EQ(VIMgrGuestNicRuntime().label(), "Unknown");
  EXPECT_FALSE(VIMgrGuestNicRuntime().del_pending());
  EXPECT_EQ(VIMgrNWRuntime().vrf_context_uuid(), "global");
  EXPECT_FALSE(VIMgrNWRuntime().mgmtnw());
  // Zero is not a member of this enum, so the unset table reads its first value, number 1. Without
  // has_table() that cannot be told apart from a real request for VIMGRVCENTER.
  EXPECT_EQ(VIRedisDatastoreFilter().table(), VIMGRVCENTER);

  VIMgrHostRuntime host;
  EXPECT_EQ(host.connection_state(), "connected");
  EXPECT_EQ(host.quarantined_periods(), 1);
  EXPECT_TRUE(host.cntlr_accessible());
  EXPECT_FALSE(host.maintenance_mode());
  EXPECT_FALSE(host.quarantined());
  EXPECT_EQ(host.mgmt_portgroup(), "");
  host.set_type(CLOUD_VCENTER);
  host.set_uuid("u");
  host.set_name("n");
  host.set_managed_object_id("m");
  // Just the four fields that were set are written: type 1, then uuid, name and managed_object_id
  // as one-byte strings. The defaults read above, such as "connected", leave no bytes.
  EXPECT_EQ(Wire(host), "08 01 12 01 75 1A 01 6E 22 01 6D");

  // Clear restores every default and empties the lists.
  host.set_quarantined_periods(9);
  // The new values all differ from the defaults. Had one been equal, the checks after Clear could
  // pass without anything having been restored.
  host.set_cntlr_accessible(false);
  host.set_connection_state("disconnected");
  host.set_tenant_uuid("t");
  host.set_cloud_uuid("c");
  host.add_pnics();
  host.add_vm_uuids("v");
  host.add_network_uuids("w");
  host.Clear();
  EXPECT_EQ(host.quarantined_periods(), 1);
  EXPECT_TRUE(host.cntlr_accessible());
  EXPECT_EQ(host.connection_state(), "connected");
  EXPECT_EQ(host.tenant_uuid(), "admin");
  EXPECT_EQ(host.cloud_uuid(), "Default-Cloud");
  // Sizes cannot be negative, so a sum of zero means that each of the three lists is empty.
  EXPECT_EQ(host.pnics_size() + host.vm_uuids_size() + host.network_uuids_size(), 0);
  EXPECT_EQ(host.ByteSizeLong(), 0u);
}

TEST(VcenterRuntimeDefaults, PowerStateNames) {
  SeVmPowerState names;
  EXPECT_EQ(names.power_off(), "poweredOff");
  EXPECT_EQ(names.power_on(), "poweredOn");
  EXPECT_EQ(names.suspended(), "suspended");
  EXPECT_EQ(names.ByteSizeLong(), 0u);

  // A field set to its own default value is present and written.
  names.set_power_on("poweredOn");
  EXPECT_TRUE(names.has_power_on());
  // Tag 0x12 is field 2 with a length-delimited value, 09 is the length, and the nine bytes spell
  // "poweredOn". Comparing a value with its default therefore does not tell whether the field will
  // be written.
  EXPECT_EQ(Wire(names), "12 09 70 6F 77 65 72 65 64 4F 6E");

  names.set_suspended("x");
  names.clear_suspended();
  // Clearing one field brings back its declared default, not an empty string.
  EXPECT_EQ(names.suspended(), "suspended");
  names.Clear();
  EXPECT_EQ(names.power_on(), "poweredOn");
  EXPECT_FALSE(names.has_power_on());
}

// The capitalised field name gives lower-case accessors and a constant that
// keeps the schema's spelling.
TEST(VcenterRuntimeDefaults, MgmtNWAccessors) {
  VIMgrNWRuntime nw;
  EXPECT_FALSE(nw.has_mgmtnw());
  nw.set_mgmtnw(true);
  EXPECT_TRUE(nw.has_mgmtnw());
  // 12 * 8 + 0 = 96 = 0x60, the tag of a varint in field 12, followed by 1 for true.
  EXPECT_EQ(Wire(nw), "60 01");
  nw.clear_mgmtnw();
  EXPECT_FALSE(nw.mgmtnw());
  EXPECT_EQ(VIMgrNWRuntime::kMgmtNWFieldNumber, 12);
  EXPECT_EQ(VIMgrSEVMRuntime::kVcenterVAppNameFieldNumber, 9);
  EXPECT_EQ(VIMgrVMRuntime::kVcenterVAppVendorFieldNumber, 11);
}

// --------------------------------------------------------------------------
// Required fields

TEST(VcenterRuntimeInit, RequiredFieldRules) {
  // This text holds every required field of VIMgrVcenterRuntime except password. The first row
  // fails on that alone, and the second appends it.
  const std::string vcenter =
      "type: CLOUD_VCENTER uuid: 'u' name: 'n' vcenter_url: 'v' username: 'a'";
  const std::string record = "type: CLOUD_VCENTER uuid: 'u' name: 'n' managed_object_id: 'm'";
  // Each row gives a type, a text and the expected result. The check goes down into sub-messages
  // that are present: "interested_hosts { }" fails because the entry lacks interested_uuid, while
  // "azure_info { }" passes because AzureInfo requires nothing. A sub-message that is absent and
  // optional is not checked.
  const std::vector<InitCase> cases = {
      {"VIMgrVcenterRuntime", vcenter, false},
      {"VIMgrVcenterRuntime", (vcenter + " password: 'p'"), true},
      {"VIMgrDCRuntime", "type: CLOUD_VCENTER uuid: 'u' name: 'n'", false},
      {"VIMgrDCRuntime", record, true},
      {"VIMgrDCRuntime", (record + " interested_hosts { }"), false},
      {"VIMgrDCRuntime", (record + " interested_vms { interested_uuid: 'v' }"), true},
      {"VIMgrClusterRuntime", record, true},
      {"VIMgrClusterRuntime", "uuid: 'u' name: 'n' managed_object_id: 'm'", false},
      {"VIMgrControllerRuntime", "type: CLOUD_VCENTER uuid: 'u' name: 'n'", true},
      {"VIMgrControllerRuntime", "type: CLOUD_VCENTER uuid: 'u' name: 'n' vnics { }", false},
      {"VIMgrControllerRuntime", "type: CLOUD_VCENTER uuid: 'u' name: 'n' vnics { portgroup: 'p' }",
       true},
      {"VIMgrHostRuntime", (record + " pnics { }"), true},
      {"VIMgrNWRuntime", (record + " vlan_range { start: 1 }"), false},
      {"VIMgrNWRuntime", (record + " vlan_range { start: 1 end: 2 }"), true},
      {"VIMgrNWRuntime", (record + " ip_subnet { }"), false},
      {"VIMgrSEVMRuntime", (record + " guest_nic { type: CLOUD_AWS }"), false},
      {"VIMgrSEVMRuntime", (record + " guest_nic { type: CLOUD_AWS mac_addr: 'a' }"), true},
      {"VIMgrSEVMRuntime", (record + " guest_nic { type: CLOUD_AWS mac_addr: 'a' guest_ip { } }"),
       false},
      {"VIMgrSEVMRuntime", (record + " azure_info { }"), true},
      {"VIMgrVMRuntime", (record + " guest_nic { mac_addr: 'a' }"), false},
      {"VIMgrGuestNicRuntime", "mac_addr: 'a'", false},
      {"AzureInfo", "", true},
      {"SeVmPowerState", "", true},
      {"VIRedisDatastoreFilter", "name: 'x'", false},
      {"VIRedisDatastoreFilter", "table: VIMGRVCENTER", true},
      {"VIDatastoreContents", "", false},
      {"VIDatastoreContents", "num_objects: 0", true},
      // Nothing ties the count to the lists.
      {"VIDatastoreContents",
       ("num_objects: 5 vm_info { " + record + " } dc_info { " + record + " }"), true},
      {"VIDatastoreContents",
       "num_objects: 1 sevm_info { type: CLOUD_VCENTER uuid: 'u' name: 'n' }", false},
  };
  ExpectInitialized(cases);

  // The checking parse names the missing field by its path.
  auto contents = Make("VIDatastoreContents",
                       "num_objects: 1 sevm_info { type: CLOUD_VCENTER uuid: 'u' name: 'n' }");
  // The path gives the list index, counted from 0, and then the field. A second missing field
  // would be added after a comma, so the input leaves out exactly one.
  EXPECT_EQ(contents->InitializationErrorString(), "sevm_info[0].managed_object_id");
}

// --------------------------------------------------------------------------
// Wire

TEST(VcenterRuntimeWire, WorkedEncodings) {
  // Tags are number * 8 + wire type. tenant_uuid is field 100: 802 becomes A2 06. connection_state
  // is field 17: 138 becomes 8A 01. A negative int32 is sign-extended to 64 bits, so vlan: -1
  // takes ten bytes after its tag. Explicit false and 0 are written, as in "B0 01 00" for
  // apic_mode.
  const std::vector<EncodingCase> cases = {
      // type first, tenant_uuid last; connection_state (17) after
      // controller_ip_addr (15) although declared earlier.
      {"VIMgrSEVMRuntime",
       "type: CLOUD_VCENTER uuid: 'u' name: 'n' managed_object_id: 'm' connection_state: 'c' "
       "controller_ip_addr: 'i' tenant_uuid: 't'",
       "08 01 12 01 75 1A 01 6E 22 01 6D 7A 01 69 8A 01 01 63 A2 06 01 74"},
      {"VIMgrNWRuntime", "tenant_uuid: 't' tenant_name: 'x' apic_vrf_context: 'a'",
       "9A 01 01 61 9A 06 01 78 A2 06 01 74"},
      {"VIMgrNWRuntime", "vlan: -1", "30 FF FF FF FF FF FF FF FF FF 01"},
      {"VIMgrHostRuntime", "tenant_uuid: 't' cloud_uuid: 'c'", "A2 06 01 74 AA 06 01 63"},
      {"VIMgrGuestNicRuntime", "network_name: 'b' del_pending: false network_uuid: 'a'",
       "22 01 62 2A 01 61 50 00"},
      {"VIMgrVcenterRuntime", "apic_mode: false", "B0 01 00"},
      {"VIRedisDatastoreFilter", "table: VIMGRVCENTER", "08 01"},
      {"VIDatastoreContents", "num_objects: 0", "08 00"},
      // Empty lists are not written; vm_info (8) goes before sevm_info (9).
      {"VIDatastoreContents", "sevm_info { } vm_info { }", "42 00 4A 00"},
  };
  ExpectEncodings(cases);
}

// Enum numbers outside their enum and undeclared field numbers are kept as
// unknown fields and written again after the known fields.
TEST(VcenterRuntimeWire, UnknownNumbers) {
  struct Case {
    const char* type;
    const char* in;
    const char* out;
  };
  // In the second row "08 08" gives table the undeclared number 8. It moves to the unknown fields
  // and comes out behind name: "12 01 78 08 08". In the last row field 101 is cloud_uuid in
  // sibling messages but is not declared in VIMgrControllerRuntime, so it is kept as unknown as
  // well.
  const std::vector<Case> cases = {
      {"VIRedisDatastoreFilter", "08 00", "08 00"},
      {"VIRedisDatastoreFilter", "08 08 12 01 78", "12 01 78 08 08"},
      {"VIMgrSEVMRuntime", "A8 01 07 12 01 75", "12 01 75 A8 01 07"},
      {"VIMgrVcenterRuntime", "48 0E 12 01 75", "12 01 75 48 0E"},
      {"VIMgrGuestNicRuntime", "08 04 1A 01 61", "1A 01 61 08 04"},
      {"VIMgrControllerRuntime", "AA 06 01 63 12 01 75", "12 01 75 AA 06 01 63"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + ": " + c.in);
    EXPECT_EQ(Wire(*Parse(c.type, c.in)), c.out);
  }

  VIRedisDatastoreFilter filter;
  // The partial parse is needed: table is required and ends up unset, so ParseFromString would
  // return false.
  ASSERT_TRUE(filter.ParsePartialFromString(Unhex("08 00")));
  EXPECT_FALSE(filter.has_table());
  EXPECT_FALSE(filter.IsInitialized());
  // The number is not lost. It sits in the unknown field set, where code that looks just at
  // has_table() will not notice it.
  EXPECT_EQ(filter.GetReflection()->GetUnknownFields(filter).field_count(), 1);

  VIMgrSEVMRuntime sevm;
  ASSERT_TRUE(sevm.ParsePartialFromString(Unhex("A8 01 07")));
  EXPECT_FALSE(sevm.has_hypervisor());
  // The getter falls back to the first enum value and does not return the 7 that was received.
  EXPECT_EQ(sevm.hypervisor(), DEFAULT);

  // The datacenter's inventory_state is a plain int32 and takes any number.
  VIMgrDCRuntime dc;
  // 70 is the tag of field 14 as a varint, and 0E is the value 14.
  ASSERT_TRUE(dc.ParsePartialFromString(Unhex("70 0E")));
  EXPECT_EQ(dc.inventory_state(), 14);
  VIMgrVcenterRuntime vcenter;
  ASSERT_TRUE(vcenter.ParsePartialFromString(Unhex("48 0E")));
  // The same value 14 in the vCenter message meets an enum that ends at 13, so the field stays
  // unset. Code that copies the state from the datacenter to the vCenter message has to check the
  // range first.
  EXPECT_FALSE(vcenter.has_inventory_state());
}

// --------------------------------------------------------------------------
// The datastore-table enum

TEST(VcenterRuntimeEnums, DatastoreObject) {
  const auto* e = VIDatastoreObject_descriptor();
  std::vector<std::pair<std::string, int>> values;
  for (int i = 0; i < e->value_count(); ++i)
    values.emplace_back(e->value(i)->name(), e->value(i)->number());
  // Pairs of name and number in declaration order, so a renamed, renumbered or moved value fails.
  EXPECT_THAT(values, ::testing::ElementsAre(std::pair<std::string, int>{"VIMGRVCENTER", 1},
                                             std::pair<std::string, int>{"VIMGRDC", 2},
                                             std::pair<std::string, int>{"VIMGRHOST", 3},
                                             std::pair<std::string, int>{"VIMGRCLUSTER", 4},
                                             std::pair<std::string, int>{"VIMGRNW", 5},
                                             std::pair<std::string, int>{"VIMGRSEVM", 6},
                                             std::pair<std::string, int>{"VIMGRVM", 7}));
  // Zero and 8 are the neighbours just outside the range 1 to 7. A zero from the wire is therefore
  // an unknown number and not a value of the field.
  EXPECT_FALSE(VIDatastoreObject_IsValid(0));
  for (int n = 1; n <= 7; ++n) EXPECT_TRUE(VIDatastoreObject_IsValid(n)) << n;
  EXPECT_FALSE(VIDatastoreObject_IsValid(8));
  // The enum numbers SE VMs before VMs; the contents lists run the other way.
  EXPECT_EQ(VIMGRSEVM, 6);
  // No fixed offset turns an enum number into a field number: VIMGRSEVM is 6 and its list is field
  // 9, while VIMGRVM is 7 and its list is field 8.
  EXPECT_EQ(VIDatastoreContents::kSevmInfoFieldNumber, 9);
  EXPECT_EQ(VIDatastoreContents::kVmInfoFieldNumber, 8);
}

// --------------------------------------------------------------------------
// Options

TEST(VcenterRuntimeOptions, MessageOptions) {
  // An empty list means that the message sets no custom option. That differs from an explicit
  // false: VIMgrDCRuntime sets db_notification=false and so has an entry for it.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"VIMgrVcenterRuntime",
       {"base_obj_db_notification=false", "db_notification=true", "db_notification_special=true"}},
      {"VIMgrDCRuntime", {"db_notification=false", "message_root=true"}},
      {"VIMgrClusterRuntime", {"db_notification=true"}},
      {"VIMgrControllerRuntime", {"db_notification=true"}},
      {"VIMgrHostRuntime", {"db_notification=true"}},
      {"VIMgrNWRuntime", {"db_notification=true"}},
      {"VIMgrSEVMRuntime", {"db_notification=true"}},
      {"VIMgrVMRuntime", {"db_notification=true"}},
      {"VIMgrInterestedEntity", {}},
      {"VIMgrGuestNicRuntime", {}},
      {"AzureInfo", {}},
      {"SeVmPowerState", {}},
      {"VIRedisDatastoreFilter", {}},
      {"VIDatastoreContents", {}},
  };
  for (const auto& [type, options] : cases) {
    EXPECT_EQ(CustomOptions(Type(type)->options()), options) << type;
  }
}

TEST(VcenterRuntimeOptions, FieldOptions) {
  struct Case {
    const char* type;
    const char* field;
    std::vector<std::string> options;
  };
  // An empty list states that the field has no custom option, as for network_uuids of the host.
  // introduced_in is a single string even when it names two versions, so "17.1.1,17.1.3" is one
  // entry. The AzureInfo row shows the help text because the wrapper at the top asks for it.
  const std::vector<Case> cases = {
      {"VIMgrVcenterRuntime", "password", {"f_sensitive=true"}},
      {"VIMgrVcenterRuntime", "datacenter_uuids", {"hyperlink_to=\"VIMgrDCRuntime\""}},
      {"VIMgrVcenterRuntime", "tenant_uuid", {"belongs_to=\"Tenant\""}},
      {"VIMgrVcenterRuntime", "cloud_uuid", {"belongs_to=\"Cloud\""}},
      {"VIMgrControllerRuntime", "tenant_uuid", {"belongs_to=\"Tenant\""}},
      {"VIMgrDCRuntime", "sevm_uuids", {"hyperlink_to=\"VIMgrSEVMRuntime\""}},
      {"VIMgrDCRuntime", "managed_object_id", {"sec_idx=\"managed_object_id\""}},
      {"VIMgrHostRuntime", "network_uuids", {}},
      {"VIMgrNWRuntime", "vrf_context_uuid", {"weak_refers_to=\"VrfContext\""}},
      {"VIMgrNWRuntime", "host_uuids", {"hyperlink_to=\"VIMgrHostRuntime\""}},
      {"VIMgrSEVMRuntime", "segroup_uuid", {"disp_hyperlink_to=\"ServiceEngineGroup\""}},
      {"VIMgrSEVMRuntime", "host_uuid", {"hyperlink_to=\"VIMgrHostRuntime\""}},
      {"VIMgrSEVMRuntime", "azure_info", {"introduced_in=\"17.2.1\""}},
      {"VIMgrVMRuntime", "ovf_kuvsetype_field", {"introduced_in=\"17.1.1,17.1.3\""}},
      {"VIMgrVMRuntime", "managed_object_id", {"sec_idx=\"managed_object_id\""}},
      {"AzureInfo",
       "availability_set",
       {"f_description=\"Name of the availability set of which the VM is a part of\"",
        "introduced_in=\"17.2.1\""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CustomOptions(FieldOf(c.type, c.field)->options()), c.options)
        << c.type << "." << c.field;
  }

  // No field outside AzureInfo has a help text.
  for (int i = 0; i < VIMgrVcenterRuntime::descriptor()->file()->message_type_count(); ++i) {
    // Any message of the file leads back to the file descriptor, so this loop needs no lookup by
    // name and no null check.
    const Descriptor* d = VIMgrVcenterRuntime::descriptor()->file()->message_type(i);
    for (int j = 0; j < d->field_count(); ++j) {
      // The comparison works both ways: a field of AzureInfo without a help text fails just as a
      // field elsewhere with one does.
      EXPECT_EQ(d->field(j)->options().HasExtension(f_description), d->name() == "AzureInfo")
          << d->field(j)->full_name();
    }
  }
}

}  // namespace
