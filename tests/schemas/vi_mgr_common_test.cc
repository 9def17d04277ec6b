// vCenter inventory schema (vi_mgr_common): the file frame and declaration
// order, the enum numbers with their value options, the declared defaults and
// field options, worked encodings, undeclared enum numbers and other
// unrecognised data, and the required-field rules down the message trees.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "options.pb.h"
#include "schema_test_support.h"
#include "vi_mgr_common.pb.h"

namespace {

using namespace kuv::testing::schema;

// ASSERT_NE cannot be used here, because a fatal assertion returns without a value and this
// function returns a pointer. The EXPECT records the failure and null is still returned, so each
// caller has to repeat the null check with ASSERT_NE before it uses the result.
const FileDescriptor* File() {
  const FileDescriptor* f = DescriptorPool::generated_pool()->FindFileByName("vi_mgr_common.proto");
  EXPECT_NE(f, nullptr);
  return f;
}

// --------------------------------------------------------------------------
// File frame

TEST(ViMgrCommonFile, ImportsAndDeclarationOrder) {
  const FileDescriptor* file = File();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "");
  // The later tests rest on proto2 rules: explicit presence, required fields, declared defaults,
  // and enums that reject undeclared numbers.
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
  EXPECT_EQ(file->service_count(), 0);
  // The file uses options such as f_description and error_type on its fields and enum values but
  // defines no extension of its own.
  EXPECT_EQ(file->extension_count(), 0);

  std::vector<std::string> imports;
  for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
  EXPECT_THAT(imports,
              ElementsAre("common.proto", "options.proto", "cloud_objects.proto", "network.proto"));

  // The names run left to right and then down, in declaration order. The two columns carry no
  // meaning.
  const std::vector<std::string> messages = {
      "VcenterDatastore",         "VIMgrIPSubnetRuntime",
      "VIAdminCredentials",       "VIDCInfo",
      "VcenterLogin",             "VcenterLoginRsp",
      "VIGuestvNicIPAddr",        "VIControllerVnicInfo",
      "VIControllerIpSubnetInfo", "VIVMInfo",
      "VIHostInfo",               "VIClusterInfo",
      "VIPGInfo",                 "VIPGNameInfo",
      "VIValidateVcenterReq",     "VIValidateVcenterRsp",
      "VIVmVnicInfo",             "VISetMgmtIpSEReq",
      "VISetMgmtIpSERsp",         "VISetvNicNwReq",
      "VISetvNicNwRsp",           "VISeVmOvaParams",
      "VISeVmIpConfParams",       "VIPerformanceMonitorInfo",
      "CdpLldpInfo",              "VlanRange",
      "InterestedVMs",            "InterestedHosts",
      "VmwarePerfCounterInfo",    "VcenterSupportedCounters",
      "VmwarePerfMetricId",       "VcenterPerfCounter",
      "EntityCounters",           "SEVMCreateProgress",
      "SEVMCreateProgressSingle", "HostInfo",
      "QueryHostsCapabilityReq",  "QueryHostsCapabilityRsp",
      "vCenterNumJavaThreads",    "VISubfolderFilter",
      "RetrieveVcenterSubfoldersReq", "SubfolderInfo",
      "VISubfolders",             "RetrieveVcenterSubfoldersRsp",
      "VIDatastoreFilter",        "RetrieveVcenterDatastoreReq",
      "DatastoreInfo",            "VIDatastore",
      "RetrieveVcenterDatastoreRsp", "VIHostResourceFilter",
      "HostResourceInfo",         "VIHostResources",
      "VINetworkSubnetFilter",    "NetworkSubnetVM",
      "VINetworkSubnetVMs",       "VIFaultInjection",
      "VIDeleteNetworkFilter",    "VcenterMap",
      "DatacenterMap",            "APICMode",
      "VcenterCloudStatusReq",    "VcenterCloudStatusRsp",
      "VcenterInventoryDiagReq",  "VcenterHostDiag",
      "VcenterMgmtNwDiag",        "OverlappingSubnetPair",
      "OverlappingSubnetInfo",    "VcenterNetworkDiag",
      "NetworkManagerDiagReq",    "NetworkManagerDiagRsp",
      "VcenterInventoryDiagRsp",  "VIControllerIps",
      "VITenantNetworkMap",       "VIRetrievePGNames",
      "RediscoverVcenterParam",   "VICreateSEReq",
      "VIDeleteSEReq",
  };
  // Guards the hand-written list itself. If an entry is dropped or doubled during an edit, the
  // test stops here with a plain count before the long comparison of names.
  ASSERT_EQ(messages.size(), 77u);
  std::vector<std::string> declared;
  // Totals over the whole file. Every field has exactly one label, so the last three add up to the
  // first: 117 + 196 + 36 = 349. Changing a field from optional to required leaves the total alone
  // and moves two of the other counters.
  int fields = 0, required = 0, optional = 0, repeated = 0;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    declared.push_back(d->name());
    // With no nested messages or enums, a loop over the file's top-level entries reaches
    // everything. The default and option tests below walk the file in this flat way and would miss
    // a nested type.
    EXPECT_EQ(d->nested_type_count(), 0) << d->name();
    EXPECT_EQ(d->enum_type_count(), 0) << d->name();
    EXPECT_EQ(d->oneof_decl_count(), 0) << d->name();
    // No message of the file carries a message option.
    std::vector<const FieldDescriptor*> set;
    // ListFields returns the options that are actually set, so an empty result means that the
    // message declares none. Options left at their default are not reported.
    d->options().GetReflection()->ListFields(d->options(), &set);
    EXPECT_THAT(set, IsEmpty()) << d->name();
    for (int j = 0; j < d->field_count(); ++j) {
      ++fields;
      const FieldDescriptor* f = d->field(j);
      // Fields must be declared in strictly ascending number order, so declaration order and wire
      // order are the same in this file, unlike in the runtime schema. Gaps are allowed. The first
      // field has no predecessor, hence j > 0.
      if (j > 0) EXPECT_LT(d->field(j - 1)->number(), f->number()) << f->full_name();
      if (f->is_required()) ++required;
      if (f->is_optional()) ++optional;
      if (f->is_repeated()) ++repeated;
    }
  }
  // A plain vector comparison, so the order counts as well as the names.
  EXPECT_EQ(declared, messages);
  EXPECT_EQ(fields, 349);
  EXPECT_EQ(required, 117);
  EXPECT_EQ(optional, 196);
  EXPECT_EQ(repeated, 36);

  std::vector<std::string> enums;
  for (int i = 0; i < file->enum_type_count(); ++i) enums.push_back(file->enum_type(i)->name());
  // Enum types in declaration order. The enum tests below split these twelve into three that carry
  // value options and nine that do not.
  EXPECT_THAT(enums, ElementsAre("VIMGR_STATUS", "VIMGR_DC_DISC_STATE", "VM_Type", "VNIC_IP_TYPE",
                                 "VCENTER_DISCOVERY_STATE", "VNIC_NW_TYPE", "PNIC_SWITCH_INFO",
                                 "VIMGR_SE_TYPE", "FAULT_API_TYPE", "VCENTER_MGR_STATUS",
                                 "VCENTER_MODE", "VcenterDatastoreMode"));
}

TEST(ViMgrCommonFile, MixedCaseNamesKeepTheirCase) {
  // The descriptor keeps the schema's spelling; the accessors are lower-case.
  EXPECT_EQ(Type("VcenterSupportedCounters")->field(0)->name(), "Vcenter");
  // field(2) is a position counted from 0, whereas FindFieldByNumber(18) in the next check looks
  // up the field number. The two differ as soon as a message has gaps in its numbers.
  EXPECT_EQ(Type("EntityCounters")->field(2)->name(), "refreshRate");
  EXPECT_EQ(Type("VISeVmOvaParams")->FindFieldByNumber(18)->name(), "vcenter_se_disk_size_KB");
  EXPECT_EQ(Type("QueryHostsCapabilityReq")->FindFieldByNumber(16)->name(),
            "vcenter_se_disk_size_KB");
  ::VcenterSupportedCounters counters;
  // This call and the one to set_refreshrate have no expectation after them. They check at compile
  // time that the generated setter has the lower-case name.
  counters.set_vcenter("vc");
  ::EntityCounters entity;
  entity.set_refreshrate(20);
  ::VISeVmOvaParams params;
  // 10485760 is 10 * 1024 * 1024. The same default is declared for the field of this name in
  // QueryHostsCapabilityReq.
  EXPECT_EQ(params.vcenter_se_disk_size_kb(), 10485760);
  EXPECT_EQ(::vCenterNumJavaThreads::descriptor()->name(), "vCenterNumJavaThreads");
}

// --------------------------------------------------------------------------
// Enums: declared numbers, first values and value options

std::vector<int> Join(std::vector<int> a, const std::vector<int>& b) {
  // The first list is taken by value, so appending to it leaves the caller's list alone. Order is
  // kept: Join(Range(0, 11), Range(30, 49)) gives 12 + 20 = 32 numbers with the gap from 12 to 29
  // left out.
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ViMgrCommonEnums, DeclaredNumbersAndFirstValues) {
  // One row per enum: the descriptor, the generated validity function, the exact set of declared
  // numbers and the name of the value that is declared first.
  struct Case {
    const EnumDescriptor* type;
    bool (*is_valid)(int);
    std::vector<int> numbers;
    const char* first;
  };
  const Case cases[] = {
      {VIMGR_STATUS_descriptor(), VIMGR_STATUS_IsValid, Range(0, 8), "VIMGR_SUCCESS"},
      {VIMGR_DC_DISC_STATE_descriptor(), VIMGR_DC_DISC_STATE_IsValid, Range(1, 6),
       "DISCOVERY_INIT"},
      {VM_Type_descriptor(), VM_Type_IsValid, {1, 2}, "VMTYPE_SE_VM"},
      {VNIC_IP_TYPE_descriptor(), VNIC_IP_TYPE_IsValid, {1, 2}, "VNIC_IP_TYPE_DHCP"},
      {VCENTER_DISCOVERY_STATE_descriptor(), VCENTER_DISCOVERY_STATE_IsValid, Range(0, 13),
       "VCENTER_DISCOVERY_BAD_CREDENTIALS"},
      {VNIC_NW_TYPE_descriptor(), VNIC_NW_TYPE_IsValid, {1, 2}, "VNIC_VSWITCH"},
      {PNIC_SWITCH_INFO_descriptor(), PNIC_SWITCH_INFO_IsValid, Range(1, 3), "CDP"},
      {VIMGR_SE_TYPE_descriptor(), VIMGR_SE_TYPE_IsValid, {1, 2}, "VIMGR_SE_NETWORK_ADMIN"},
      {FAULT_API_TYPE_descriptor(), FAULT_API_TYPE_IsValid, Join(Range(0, 11), Range(30, 49)),
       "INITIAL_VALUE"},
      {VCENTER_MGR_STATUS_descriptor(), VCENTER_MGR_STATUS_IsValid,
       Join(Range(1, 26), Range(28, 37)), "SEVM_SUCCESS"},
      {VCENTER_MODE_descriptor(), VCENTER_MODE_IsValid, {1, 2}, "APIC_MODE"},
      {VcenterDatastoreMode_descriptor(), VcenterDatastoreMode_IsValid, Range(1, 3),
       "VCENTER_DATASTORE_ANY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type->name());
    // Probes the generated validity function over a window that reaches below zero and well past
    // the highest number, and expects exactly the listed numbers back. This catches a number that
    // was added inside a gap as well as one that was removed.
    EXPECT_EQ(ValidIn(c.is_valid, -1, 100), c.numbers);
    // The first value matters beyond its looks: it is what an unset field of this type reads when
    // the schema declares no default. Moving another value to the front would change those reads
    // without changing a single number.
    EXPECT_EQ(c.type->value(0)->name(), c.first);
    // Declared in ascending number order.
    std::vector<int> declared;
    // Collects the numbers in declaration order and compares them with the same list. A second
    // name for an existing number would pass the validity probe, but it shows up here as a
    // repeated entry.
    for (int i = 0; i < c.type->value_count(); ++i) declared.push_back(c.type->value(i)->number());
    EXPECT_EQ(declared, c.numbers);
  }
  // 27 is a gap between the two ranges. On the wire it is treated as undeclared, as the rows with
  // the byte 1B in the unrecognised-data test show.
  EXPECT_FALSE(VCENTER_MGR_STATUS_IsValid(27));
  EXPECT_EQ(FAULT_API_TYPE_Name(DISC_PGNAME_ERR), "DISC_PGNAME_ERR");
  // These fixed numbers mark the edges of the ranges: 30 and 49 open and close the second block of
  // FAULT_API_TYPE, 28 and 37 that of VCENTER_MGR_STATUS.
  EXPECT_EQ(static_cast<int>(DISC_PGNAME_ERR), 30);
  EXPECT_EQ(static_cast<int>(CLEAR_ALL_FAULTS), 49);
  EXPECT_EQ(static_cast<int>(SEVM_VCENTER_CONN_FAIL), 28);
  EXPECT_EQ(static_cast<int>(SEVM_NO_MGMT_IP_AVAILABLE), 37);
  EXPECT_EQ(static_cast<int>(NOT_APPLICABLE), 3);
}

// Every enum-value option of the file, as "VALUE option=text".
std::vector<std::string> ValueOptions(const EnumDescriptor* e) {
  // Entries follow the order of the values and, within one value, the option numbers. A value
  // without options adds nothing and a value with two adds two, so an index into the result
  // matches the value index only when each value has exactly one option.
  std::vector<std::string> out;
  for (int i = 0; i < e->value_count(); ++i) {
    const auto& opts = e->value(i)->options();
    std::vector<const FieldDescriptor*> set;
    opts.GetReflection()->ListFields(opts, &set);
    for (const FieldDescriptor* f : set) {
      // Two kinds of option are handled: an enum is shown by its value name, and anything else is
      // read as a string. An option of type bool or int would reach GetString with the wrong type,
      // which protobuf treats as a fatal usage error, so such an option needs its own branch
      // first.
      std::string v = f->cpp_type() == FieldDescriptor::CPPTYPE_ENUM
                          ? opts.GetReflection()->GetEnum(opts, f)->name()
                          : opts.GetReflection()->GetString(opts, f);
      out.push_back(e->value(i)->name() + " " + f->name() + "=" + v);
    }
  }
  return out;
}

TEST(ViMgrCommonEnums, ValueOptions) {
  // These values use e_format_str, while the next enum uses e_description. Code that shows a state
  // to the user has to read the option that belongs to the enum in question.
  EXPECT_THAT(ValueOptions(VIMGR_DC_DISC_STATE_descriptor()),
              ElementsAre("DISCOVERY_INIT e_format_str=Initial State",
                          "DISCOVERY_NETWORK e_format_str=Discovering Networks",
                          "DISCOVERY_HOST e_format_str=Discovering Hosts",
                          "DISCOVERY_CLUSTER e_format_str=Discovering Clusters",
                          "DISCOVERY_VM e_format_str=Discovering Virtual Machines",
                          "DISCOVERY_COMPLETE e_format_str=Discovery Complete"));

  const std::vector<std::string> discovery = ValueOptions(VCENTER_DISCOVERY_STATE_descriptor());
  // Fourteen values give fifteen entries, because VCENTER_DISCOVERY_OBJECT_LIMIT_REACHED carries
  // both a text and an e_description.
  const std::vector<std::string> expected_discovery = {
      "VCENTER_DISCOVERY_BAD_CREDENTIALS e_description=vCenter bad credentials",
      "VCENTER_DISCOVERY_RETRIEVING_DC e_description=Retrieving datacenters from vCenter",
      "VCENTER_DISCOVERY_WAITING_DC e_description=Waiting for data center selection",
      "VCENTER_DISCOVERY_RETRIEVING_NW e_description=Retrieving networks from vCenter",
      "VCENTER_DISCOVERY_ONGOING e_description=vCenter discovery in progress",
      "VCENTER_DISCOVERY_RESYNCING e_description=vCenter resyncing in progress",
      "VCENTER_DISCOVERY_COMPLETE e_description=vCenter discovery complete",
      "VCENTER_DISCOVERY_DELETING_VCENTER e_description=vCenter deletion in progress",
      "VCENTER_DISCOVERY_FAILURE e_description=vCenter discovery failed",
      "VCENTER_DISCOVERY_COMPLETE_NO_MGMT_NW e_description=vCenter discovery complete, User "
      "needs to select management network for Service Engines",
      "VCENTER_DISCOVERY_COMPLETE_PER_TENANT_IP_ROUTE e_description=vCenter discovery complete, "
      "User needs to remove per Tenant IP Route Configuration",
      "VCENTER_DISCOVERY_MAKING_SE_OVA e_description=Creating SE OVA image for vCenter Cloud",
      "VCENTER_DISCOVERY_RESYNC_FAILED e_description=Resync failed with the vCenter. Please check "
      "vCenter credentials or connectivity",
      "VCENTER_DISCOVERY_OBJECT_LIMIT_REACHED text=Vcenter Discovery Object Limit Reached",
      "VCENTER_DISCOVERY_OBJECT_LIMIT_REACHED e_description=The number of network objects "
      "(portgroup, dvportgroup) in the Controller exceeded the limit",
  };
  // ListFields orders by option number: text (70001) before e_description.
  EXPECT_EQ(discovery, expected_discovery);

  // error_type: the codes that retrying cannot cure; every other value,
  // SEVM_SUCCESS included, is marked recoverable.
  const std::set<int> non_recoverable = {17, 19, 21, 22, 23, 24, 25, 26, 30, 31, 32, 35, 36, 37};
  // The set above holds numbers, not names, so renumbering a status value also means editing the
  // set.
  const EnumDescriptor* status = VCENTER_MGR_STATUS_descriptor();
  const std::vector<std::string> status_options = ValueOptions(status);
  // 26 + 10 = 36 values with one option each. The check is fatal because the loop uses the value
  // index to read this list and would run past its end if the list were shorter.
  ASSERT_EQ(status_options.size(), 36u);
  for (int i = 0; i < status->value_count(); ++i) {
    const auto* v = status->value(i);
    SCOPED_TRACE(v->name());
    // Needed before GetExtension, which returns the option's default when it is not set. A status
    // value that lacks the option could otherwise pass as if it had been marked.
    ASSERT_TRUE(v->options().HasExtension(error_type));
    // count() gives 0 or 1. For example, 28 (SEVM_VCENTER_CONN_FAIL) is not in the set and must be
    // recoverable, while 37 (SEVM_NO_MGMT_IP_AVAILABLE) is in it and must not be.
    EXPECT_EQ(v->options().GetExtension(error_type),
              non_recoverable.count(v->number()) ? VINFRA_NON_RECOVERABLE : VINFRA_RECOVERABLE);
    // A find result of 0 means that the entry starts with this text. Entry i thus belongs to value
    // i and is its error_type. Together with the size check this rules out any further option on
    // these values.
    EXPECT_EQ(status_options[static_cast<size_t>(i)].find(v->name() + " error_type="), 0u);
  }

  // These nine and the three enums checked above make up all twelve of the file, so an option
  // added to any enum value makes this test fail.
  for (const EnumDescriptor* plain :
       {VIMGR_STATUS_descriptor(), VM_Type_descriptor(), VNIC_IP_TYPE_descriptor(),
        VNIC_NW_TYPE_descriptor(), PNIC_SWITCH_INFO_descriptor(), VIMGR_SE_TYPE_descriptor(),
        FAULT_API_TYPE_descriptor(), VCENTER_MODE_descriptor(),
        VcenterDatastoreMode_descriptor()}) {
    EXPECT_THAT(ValueOptions(plain), IsEmpty()) << plain->name();
  }
}

// --------------------------------------------------------------------------
// Declared defaults and field options, over the whole file

TEST(ViMgrCommonDefaults, ExactlyTheDeclaredDefaults) {
  // Explicit false and 0 defaults are declared too; fields that only read
  // their enum's first value declare nothing.
  const std::vector<std::string> expected = {
      "VIMgrIPSubnetRuntime.se_ref_count=0",
      "VIMgrIPSubnetRuntime.fip_available=false",
      "VIMgrIPSubnetRuntime.primary=false",
      "VIAdminCredentials.name=\"root\"",
      "VIDCInfo.tenant_uuid=\"admin\"",
      "VcenterLogin.username=\"root\"",
      "VIPGNameInfo.tenant_uuid=\"admin\"",
      "VISetMgmtIpSEReq.all_vnic_connected=false",
      "VISetMgmtIpSEReq.power_on=true",
      "VISeVmOvaParams.vcenter_num_se_cores=2",
      "VISeVmOvaParams.vcenter_cpu_reserv=false",
      "VISeVmOvaParams.vcenter_num_mem=2048",
      "VISeVmOvaParams.vcenter_mem_reserv=false",
      "VISeVmOvaParams.vcenter_internal=\"UNIFIED ADMIN\"",
      "VISeVmOvaParams.vcenter_se_disk_size_KB=10485760",
      "HostInfo.cpu_ok=true",
      "HostInfo.mem_ok=true",
      "HostInfo.disk_ok=true",
      "HostInfo.se_mgmt_ok=true",
      "HostInfo.num_se_possible=0",
      "QueryHostsCapabilityReq.async=false",
      "QueryHostsCapabilityReq.ignore_vcenter_query=false",
      "QueryHostsCapabilityReq.vcenter_se_disk_size_KB=10485760",
      "vCenterNumJavaThreads.num_threads=8",
      "VIFaultInjection.status=SEVM_CREATE_FAILURE",
      "VcenterHostDiag.powerstate_up=true",
      "VcenterHostDiag.maintenance_mode=false",
      "VcenterHostDiag.connection_state=true",
      "VcenterHostDiag.cntlr_accessible=true",
      "VcenterHostDiag.quarantined=false",
      "VcenterMgmtNwDiag.is_static=true",
      "VcenterMgmtNwDiag.static_no_ip_pool=false",
      "VcenterMgmtNwDiag.static_subnet_not_present=false",
      "VcenterMgmtNwDiag.static_ip_pool_exhausted=false",
      "NetworkManagerDiagReq.summary=true",
      "NetworkManagerDiagRsp.summary=\"Success\"",
      "NetworkManagerDiagRsp.success=true",
      "VIRetrievePGNames.username=\"root\"",
  };
  // Filled message by message and field by field, so the expected list has to follow the
  // declaration order of the schema and not the alphabet.
  std::vector<std::string> declared;
  const FileDescriptor* file = File();
  ASSERT_NE(file, nullptr);
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    for (int j = 0; j < d->field_count(); ++j) {
      const FieldDescriptor* f = d->field(j);
      // has_default_value() is true only for a default written in the schema. The text form puts
      // strings in quotes and shows enums by name, as in status=SEVM_CREATE_FAILURE.
      if (f->has_default_value()) declared.push_back(f->full_name() + "=" + DefaultText(f));
    }
  }
  // Comparing the whole list works in both directions: a default that is removed and one that is
  // newly declared both fail.
  EXPECT_EQ(declared, expected);
}

TEST(ViMgrCommonDefaults, UnsetFieldsReadTheirDefaultsAndClearRestoresThem) {
  ::VISeVmOvaParams params;
  EXPECT_EQ(params.vcenter_num_se_cores(), 2);
  EXPECT_EQ(params.vcenter_num_mem(), 2048u);
  EXPECT_EQ(params.vcenter_se_disk_size_kb(), 10485760);
  EXPECT_EQ(params.vcenter_internal(), "UNIFIED ADMIN");
  // Neither this enum nor mode has a declared default, so both read the first value of their type.
  // That is why they are missing from the list in the test above.
  EXPECT_EQ(params.vcenter_ds_mode(), VCENTER_DATASTORE_ANY);
  EXPECT_EQ(params.mode(), APIC_MODE);
  EXPECT_FALSE(params.has_vcenter_internal());
  params.set_vcenter_internal("x");
  // Setting a value first makes the check meaningful: Clear has to drop the stored "x" as well as
  // the presence bit, and the getter must go back to the declared text and not to an empty string.
  params.Clear();
  EXPECT_EQ(params.vcenter_internal(), "UNIFIED ADMIN");
  EXPECT_FALSE(params.has_vcenter_internal());

  ::VcenterLogin login;
  // "admin" differs from the declared "root", so the read after Clear can only come from the
  // default.
  login.set_username("admin");
  login.Clear();
  EXPECT_EQ(login.username(), "root");
  EXPECT_FALSE(login.has_username());

  ::vCenterNumJavaThreads threads;
  threads.set_num_threads(3);
  threads.Clear();
  // The getter returns 8 again, but the field is absent once more. Reading a default does not
  // count as setting the field, which the IsInitialized check below depends on.
  EXPECT_EQ(threads.num_threads(), 8);
  EXPECT_FALSE(threads.has_num_threads());
  EXPECT_FALSE(threads.IsInitialized());  // required although it has a default

  ::NetworkManagerDiagRsp diag;
  // success and summary read as a good result on a fresh message. A reply that was never filled in
  // looks like a success unless has_success() is checked.
  EXPECT_TRUE(diag.success());
  diag.set_summary("Failed");
  diag.Clear();
  EXPECT_EQ(diag.summary(), "Success");

  ::VIFaultInjection fault;
  // This status declares SEVM_CREATE_FAILURE as its default, while api falls back to the first
  // value of its enum.
  EXPECT_EQ(fault.status(), SEVM_CREATE_FAILURE);
  EXPECT_EQ(fault.api(), INITIAL_VALUE);
  ::VISetvNicNwRsp vnic_rsp;
  // The same enum as in VIFaultInjection, but with no default declared here, so the unset field
  // reads SEVM_SUCCESS. Check has_status() before treating the reply as successful.
  EXPECT_EQ(vnic_rsp.status(), SEVM_SUCCESS);
  ::DatacenterMap dc;
  EXPECT_EQ(dc.disc_state(), DISCOVERY_INIT);
  ::QueryHostsCapabilityReq query;
  EXPECT_EQ(query.obj_type(), VIRTUALSERVICE);
  // The getter of an absent sub-message returns the default instance of its type, and "root" comes
  // from the default that VIAdminCredentials declares for name. The next check shows that the read
  // did not make admin present.
  EXPECT_EQ(query.admin().name(), "root");  // the default credentials
  EXPECT_FALSE(query.has_admin());
  ::VcenterInventoryDiagRsp inventory;
  EXPECT_EQ(inventory.state(), CLOUD_STATE_UNKNOWN);
  ::VIAdminCredentials admin;
  EXPECT_EQ(admin.privilege(), NO_ACCESS);
  ::VISetMgmtIpSEReq mgmt;
  EXPECT_TRUE(mgmt.power_on());
  EXPECT_FALSE(mgmt.all_vnic_connected());
  ::VcenterHostDiag host;
  // An empty host record reads as healthy: powered up, connected, accessible, not in maintenance
  // and not quarantined. These values say something about the host only when the fields are
  // present.
  EXPECT_TRUE(host.powerstate_up());
  EXPECT_FALSE(host.maintenance_mode());
  EXPECT_TRUE(host.connection_state());
  EXPECT_TRUE(host.cntlr_accessible());
  EXPECT_FALSE(host.quarantined());
  ::VcenterMgmtNwDiag mgmt_nw;
  EXPECT_TRUE(mgmt_nw.is_static());
  ::VIPGNameInfo pg;
  EXPECT_EQ(pg.tenant_uuid(), "admin");
  ::VIRetrievePGNames names;
  EXPECT_EQ(names.username(), "root");
}

TEST(ViMgrCommonOptions, EveryFieldOption) {
  // One entry per option that is set, written as message, field, option and text.
  // floatingip_subnets therefore appears twice, once for its help text and once for introduced_in.
  // The texts are compared letter for letter, including their spelling.
  const std::vector<std::string> expected = {
      "VIMgrIPSubnetRuntime.fip_available f_description=If true, capable of floating/elastic "
      "IP association.",
      "VIMgrIPSubnetRuntime.fip_subnet_uuids f_description=If fip_available is True, this is "
      "list of supported FIP subnets, possibly empty if Cloud does not support such a network "
      "list.",
      "VIMgrIPSubnetRuntime.primary f_description=True if prefix is primary IP on interface, "
      "else false",
      "VIMgrIPSubnetRuntime.floatingip_subnets f_description=If fip_available is True, the list "
      "of associated FloatingIP subnets, possibly empty if unsupported or implictly defined by "
      "the Cloud.",
      "VIMgrIPSubnetRuntime.floatingip_subnets introduced_in=17.2.1",
      "VIDCInfo.tenant_uuid belongs_to=Tenant",
      "VIPGNameInfo.tenant_uuid belongs_to=Tenant",
      "VIFaultInjection.network_uuid introduced_in=17.1.3",
      "VIFaultInjection.cloud_uuid introduced_in=17.1.3",
      "VIDeleteNetworkFilter.network_uuid introduced_in=17.1.3",
      "VIDeleteNetworkFilter.cloud_uuid introduced_in=17.1.3",
      "VIDeleteNetworkFilter.vcenter_url introduced_in=17.1.3",
      "VIDeleteNetworkFilter.datacenter introduced_in=17.1.3",
      "VcenterHostDiag.powerstate_up f_description=ESX Host Power State",
      "VcenterHostDiag.maintenance_mode f_description=ESX Host Maintenance Mode",
      "VcenterHostDiag.connection_state f_description=ESX Host connection to vCenter",
      "VcenterHostDiag.cntlr_accessible f_description=ESX Host accessible from Kuv Controller",
      "VcenterHostDiag.quarantined f_description=ESX Host quarantined from Service Engine "
      "Placements",
      "VcenterMgmtNwDiag.is_static f_description=Static/DHCP mode for vCenter Management Network",
      "VcenterMgmtNwDiag.static_no_ip_pool f_description=Static IP configuration for Management "
      "Network",
      "VcenterMgmtNwDiag.static_subnet_not_present f_description=IP subnet for Management "
      "Network not provided",
      "VcenterMgmtNwDiag.static_ip_pool_exhausted f_description=Static IP Pool configuration "
      "exhausted for Management Network",
  };
  std::vector<std::string> found;
  const FileDescriptor* file = File();
  ASSERT_NE(file, nullptr);
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    for (int j = 0; j < d->field_count(); ++j) {
      // Fields without options give an empty list and add nothing, so the result holds only the
      // few fields that carry one.
      const auto& opts = d->field(j)->options();
      std::vector<const FieldDescriptor*> set;
      opts.GetReflection()->ListFields(opts, &set);
      // f_description (60004) before introduced_in (60029), by number.
      for (const FieldDescriptor* f : set) {
        // Fatal, because GetString on the next line must not be called for an option of another
        // type. If the schema starts to use a bool or enum option on a field, this check names the
        // option and stops the test before the bad call.
        ASSERT_EQ(f->cpp_type(), FieldDescriptor::CPPTYPE_STRING) << f->full_name();
        found.push_back(d->field(j)->full_name() + " " + f->name() + "=" +
                        opts.GetReflection()->GetString(opts, f));
      }
    }
  }
  EXPECT_EQ(found, expected);
}

// --------------------------------------------------------------------------
// Worked encodings

TEST(ViMgrCommonWire, WorkedEncodings) {
  // Presence decides what is written. An unset default gives no bytes, while explicit values do,
  // even false, 0 and '': "7A 00" is field 15 with length 0. Repeated strings keep empty and
  // duplicate elements in order. From field 16 on a tag takes two bytes: 16 * 8 = 128 becomes 80
  // 01. In "22 06 0A 01 61 12 01 62" the 06 is the length of the nested message, two fields of
  // three bytes each.
  const std::vector<EncodingCase> cases = {
      // A default is never written while unset; an explicit value equal to
      // it is.
      {"VIDCInfo", "", ""},
      {"VIDCInfo", "tenant_uuid: 'admin'", "A2 06 05 61 64 6D 69 6E"},
      {"VIPGNameInfo", "managed_object_id: 'm' name: 'n' uuid: 'u' tenant_uuid: 't'",
       "0A 01 6D 12 01 6E 1A 01 75 A2 06 01 74"},
      {"VIRetrievePGNames", "", ""},
      {"VcenterLogin", "", ""},
      {"VIControllerIps", "", ""},
      {"CdpLldpInfo", "", ""},
      {"VIDeleteNetworkFilter", "", ""},
      {"VIVMInfo",
       "vm_name: '' managed_object_id: '' vm_uuid: '' power_state: '' host: '' dc_name: ''",
       "0A 00 12 00 1A 00 22 00 2A 00 52 00"},
      {"vCenterNumJavaThreads", "num_threads: 8", "08 08"},
      {"VcenterLoginRsp", "status: VIMGR_SUCCESS login {}", "08 00 12 00"},
      {"VISetMgmtIpSERsp", "status: -1",
       "08 FF FF FF FF FF FF FF FF FF 01"},
      {"VISetMgmtIpSEReq", "power_on: false", "28 00"},
      {"VISetMgmtIpSEReq", "power_on: true", "28 01"},
      {"VIMgrIPSubnetRuntime", "se_ref_count: 0 fip_available: false primary: false",
       "28 00 40 00 50 00"},
      {"VISeVmOvaParams", "sevm_name: 's' controller_ip_addr: 'c'", "0A 01 73 12 01 63"},
      {"VISeVmOvaParams", "vcenter_internal: ''", "7A 00"},
      {"HostInfo", "name: 'h'", "0A 01 68"},
      {"HostInfo", "name: 'h' cpu_ok: true", "0A 01 68 38 01"},
      {"VcenterHostDiag", "name: 'h' powerstate_up: true", "0A 01 68 20 01"},
      {"VcenterNetworkDiag", "mgmt_nw_diag {}", "0A 00"},
      {"VcenterNetworkDiag", "", ""},
      {"EntityCounters", "disk3_usage: -1", "50 FF FF FF FF FF FF FF FF FF 01"},
      {"QueryHostsCapabilityReq", "vcenter_se_disk_size_KB: 1 cloud_uuid: 'c'",
       "80 01 01 8A 01 01 63"},
      {"VIGuestvNicIPAddr", "ip_addr: '' mask: -1", "0A 00 10 FF FF FF FF FF FF FF FF FF 01"},
      {"VINetworkSubnetVMs", "vms { name: 'a' ip_addr: 'b' }", "22 06 0A 01 61 12 01 62"},
      {"SEVMCreateProgress", "sevms {} sevms {}", "0A 00 0A 00"},
      {"VIValidateVcenterReq", "controller_ips: 'a' controller_ips: '' controller_ips: 'b'",
       "2A 01 61 2A 00 2A 01 62"},
      {"DatastoreInfo", "host_names: 'x' host_names: '' host_names: 'x'",
       "1A 01 78 1A 00 1A 01 78"},
      // datacenter is field 1 in the filter, field 2 in the sub-folder filter.
      {"VIDatastoreFilter", "datacenter: 'd' vcenter_url: 'v'", "0A 01 64 12 01 76"},
      {"VISubfolderFilter", "vcenter_url: 'v' datacenter: 'd' folder: 'f'",
       "0A 01 76 12 01 64 1A 01 66"},
      {"RetrieveVcenterDatastoreRsp", "status: VIMGR_VCENTER_VERSION ds_info { datacenter: 'd' }",
       "08 08 12 03 0A 01 64"},
      {"DatacenterMap",
       "disc_state: DISCOVERY_COMPLETE dc_name: 'a' dc_uuid: 'b' perf_monitor_list_ver: 1 "
       "perf_monitor_ts: 'c' vm_monitor_list_ver: 2 vm_monitor_ts: 'd' "
       "resource_monitor_list_ver: 3 resource_monitor_ts: 'e'",
       "08 06 12 01 61 1A 01 62 20 01 2A 01 63 30 02 3A 01 64 40 03 4A 01 65"},
      {"VIFaultInjection", "api: DISC_PGNAME_ERR count: 2 network_uuid: 'n' cloud_uuid: 'c'",
       "08 1E 18 02 22 01 6E 2A 01 63"},
      {"VcenterCloudStatusRsp", "state: CLOUD_STATE_PLACEMENT_READY reason: ''", "08 0A 12 00"},
      {"VISeVmIpConfParams", "mgmt_ip_type: VNIC_IP_TYPE_STATIC default_gw: 'g'",
       "08 02 22 01 67"},
      {"VIAdminCredentials", "vcenter_url: 'u' privilege: WRITE_ACCESS", "0A 01 75 28 02"},
  };
  // Several rows hold messages with required fields missing, such as HostInfo with just a name, so
  // the encodings are compared without regard to completeness. The two filter rows matter when one
  // filter is turned into the other: their bytes look alike, but fields 1 and 2 hold different
  // things.
  ExpectEncodings(cases);

  // The datastore list sits between fields 11 and 13 of the OVA parameters.
  ::VISeVmOvaParams params;
  // The setters run in the order 13, 12, 12, 11 on purpose of the check below: the output is still
  // sorted by number, with 5A (field 11) first and 68 (field 13) last. The two list entries keep
  // the order in which they were added, each with length 3.
  params.set_vcenter_ds_include(true);
  params.add_vcenter_ds_info()->set_datastore_name("a");
  params.add_vcenter_ds_info()->set_datastore_name("b");
  params.set_vcenter_se_mgmt_nw("m");
  EXPECT_EQ(Wire(params), "5A 01 6D 62 03 0A 01 61 62 03 0A 01 62 68 01");
}

// --------------------------------------------------------------------------
// Undeclared enum numbers and other unrecognised data

TEST(ViMgrCommonWire, UnrecognisedDataIsKeptAndWrittenAfterTheKnownFields) {
  // input and output are hex texts. They differ where a known field follows the unrecognised one,
  // because the known fields are written first.
  struct Case {
    const char* type;
    const char* input;
    const char* unset_field;  // a field that the input leaves unset, or ""
    const char* output;
  };
  // Enum rows use numbers just outside a range or inside a gap: for the api field 0C is 12, 14 is
  // 20 and 32 is 50, while the enum has 0 to 11 and 30 to 49. The row "70 00 80 01 03" has two
  // undeclared numbers, which keep their order of arrival. In "A0 06 01" field 100 arrives as a
  // varint although tenant_uuid is a string, so it is not taken as tenant_uuid.
  const Case cases[] = {
      {"VIAdminCredentials", "28 03 0A 01 75", "privilege", "0A 01 75 28 03"},
      {"VIAdminCredentials", "28 FF FF FF FF FF FF FF FF FF 01", "privilege",
       "28 FF FF FF FF FF FF FF FF FF 01"},
      {"VcenterLoginRsp", "08 09 12 00", "status", "12 00 08 09"},
      {"CdpLldpInfo", "08 05 12 01 61", "switch_info_type", "12 01 61 08 05"},
      {"CdpLldpInfo", "08 00", "switch_info_type", "08 00"},
      {"DatacenterMap", "08 00", "disc_state", "08 00"},
      {"DatacenterMap", "08 07 12 01 61", "disc_state", "12 01 61 08 07"},
      {"VcenterCloudStatusRsp", "08 03 12 01 72", "state", "12 01 72 08 03"},
      {"VcenterCloudStatusRsp", "08 0D", "state", "08 0D"},
      {"VcenterInventoryDiagRsp", "18 03 0A 01 75", "state", "0A 01 75 18 03"},
      {"VIFaultInjection", "08 0C 18 01", "api", "18 01 08 0C"},
      {"VIFaultInjection", "08 14 18 01", "api", "18 01 08 14"},
      {"VIFaultInjection", "08 32 18 01", "api", "18 01 08 32"},
      {"VIFaultInjection", "10 1B 08 01 18 01", "status", "08 01 18 01 10 1B"},
      {"VISetvNicNwRsp", "08 1B 12 01 73", "status", "12 01 73 08 1B"},
      {"VISetvNicNwRsp", "08 00 12 01 73", "status", "12 01 73 08 00"},
      {"VISeVmIpConfParams", "08 03", "mgmt_ip_type", "08 03"},
      {"VIVmVnicInfo", "10 03 0A 01 6D", "vcenter_vnic_nw", "0A 01 6D 10 03"},
      {"VISeVmOvaParams", "70 00 80 01 03", "vcenter_ds_mode", "70 00 80 01 03"},
      {"VISeVmOvaParams", "80 01 03", "mode", "80 01 03"},
      {"QueryHostsCapabilityReq", "68 CB 17 12 01 6F", "obj_type", "12 01 6F 68 CB 17"},
      {"QueryHostsCapabilityRsp", "28 CB 17 08 00", "obj_type", "08 00 28 CB 17"},
      {"QueryHostsCapabilityReq", "48 04", "vcenter_ds_mode", "48 04"},
      {"RetrieveVcenterSubfoldersRsp", "08 09", "status", "08 09"},
      {"RetrieveVcenterDatastoreRsp", "08 09 1A 01 63", "status", "1A 01 63 08 09"},
      // A declared number with another wire type is not the field.
      {"VIDCInfo", "A0 06 01 0A 01 6D", "tenant_uuid", "0A 01 6D A0 06 01"},
      {"VISetMgmtIpSERsp", "0A 01 31 12 01 73", "status", "12 01 73 0A 01 31"},
      // Numbers that a message leaves unassigned.
      {"VcenterHostDiag", "10 01 1A 00 0A 01 68", "", "0A 01 68 10 01 1A 00"},
      {"VIMgrIPSubnetRuntime", "12 01 78 5A 03 0A 01 6E", "", "5A 03 0A 01 6E 12 01 78"},
      {"VINetworkSubnetVMs", "0A 00 10 01 1A 00", "", "0A 00 10 01 1A 00"},
      {"SEVMCreateProgressSingle", "28 01 60 32 0A 01 6E", "", "0A 01 6E 60 32 28 01"},
      // The type description that follows a message on redis.
      {"VIPGNameInfo",
       "0A 01 6D 12 01 6E 82 A6 1D 13 76 69 5F 6D 67 72 5F 63 6F 6D 6D 6F 6E 2E 70 72 6F 74 6F 8A "
       "A6 1D 0C 56 49 50 47 4E 61 6D 65 49 6E 66 6F",
       "",
       "0A 01 6D 12 01 6E 82 A6 1D 13 76 69 5F 6D 67 72 5F 63 6F 6D 6D 6F 6E 2E 70 72 6F 74 6F 8A "
       "A6 1D 0C 56 49 50 47 4E 61 6D 65 49 6E 66 6F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + ": " + c.input);
    std::unique_ptr<Message> m = Parse(c.type, c.input);
    const auto* r = m->GetReflection();
    // Makes sure that the row really tests what it claims. If the schema later declared the
    // number, the bytes could still match, but nothing would be left in the unknown set.
    EXPECT_FALSE(r->GetUnknownFields(*m).empty());
    // Tests the first character, so an empty text skips the presence check. Those rows use field
    // numbers that the message does not declare, and there is no field to ask about.
    if (*c.unset_field) {
      const FieldDescriptor* f = m->GetDescriptor()->FindFieldByName(c.unset_field);
      // Fatal, so that a misspelt or renamed field in the table fails here and null is not passed
      // to HasField.
      ASSERT_NE(f, nullptr);
      EXPECT_FALSE(r->HasField(*m, f));
    }
    // The bytes survive a read and a write unchanged in content, so a program built with this
    // schema can pass on data that it does not know.
    EXPECT_EQ(Wire(*m), c.output);
  }

  // An undeclared obj_type reads the enum's first value; an undeclared
  // status leaves a required field unset, so the checking parse fails.
  ::QueryHostsCapabilityReq query;
  // 68 is field 13 and CB 17 is the varint for 75 + 23 * 128 = 3019. The partial parse is needed
  // because the required fields of this message are missing.
  ASSERT_TRUE(query.ParsePartialFromString(Unhex("68 CB 17")));
  EXPECT_EQ(query.obj_type(), VIRTUALSERVICE);
  ::CdpLldpInfo cdp;
  // The checking parse can be used here because CdpLldpInfo has no required field. The value 2 is
  // declared, so in contrast to the rows above the field is set and reads LLDP.
  ASSERT_TRUE(cdp.ParseFromString(Unhex("08 02")));
  EXPECT_TRUE(cdp.has_switch_info_type());
  EXPECT_EQ(cdp.switch_info_type(), LLDP);
  ::VIFaultInjection fault;
  // count arrives correctly, but 12 is no declared api number, so the required api stays unset and
  // the whole parse reports failure.
  EXPECT_FALSE(fault.ParseFromString(Unhex("08 0C 18 01")));
  // The object can be used again after the failed parse because ParseFromString clears it first.
  // 0B is 11, the last number of the first block, so this parse succeeds.
  EXPECT_TRUE(fault.ParseFromString(Unhex("08 0B 18 01")));
  EXPECT_EQ(fault.api(), VCENTER_NO_OBJECTS);
  ::VcenterLoginRsp login_rsp;
  // 09 lies one past the end of VIMGR_STATUS, and 08 in the next check is its last number. An
  // older reader thus rejects a whole reply when a required status carries a number added later.
  // The empty login ("12 00") is enough for the other required field.
  EXPECT_FALSE(login_rsp.ParseFromString(Unhex("08 09 12 00")));
  EXPECT_TRUE(login_rsp.ParseFromString(Unhex("08 08 12 00")));
}

// --------------------------------------------------------------------------
// Required fields, down the trees

TEST(ViMgrCommonRequired, InitializationCases) {
  // text is in protobuf text format, and initialized says whether every required field is present
  // at every level.
  struct Case {
    const char* type;
    const char* text;
    bool initialized;
  };
  // Only presence counts, not content: vcenter_url: '' is enough, and a VLAN range from 5 to 1
  // passes. A default does not replace a required value, so vCenterNumJavaThreads fails while
  // empty. An optional sub-message may be left out, but once present it must be complete:
  // VISetvNicNwReq passes without vcenter_admin and fails with "vcenter_admin {}". Pairs of rows
  // that differ in one field show which field is the required one.
  const Case cases[] = {
      {"VIAdminCredentials", "", false},
      {"VIAdminCredentials", "vcenter_url: ''", true},
      {"VIDCInfo", "managed_object_id: 'm'", false},
      {"VIDCInfo", "managed_object_id: 'm' name: 'n'", true},
      {"VcenterLogin", "", true},
      {"VIControllerIps", "", true},
      {"VcenterLoginRsp", "login {}", false},
      {"VcenterLoginRsp", "status: VIMGR_SUCCESS", false},
      {"VcenterLoginRsp", "status: VIMGR_SUCCESS login {}", true},
      {"VcenterLoginRsp", "status: VIMGR_SUCCESS login {} datacenters { managed_object_id: 'm' }",
       false},
      {"VIGuestvNicIPAddr", "ip_addr: 'a'", false},
      {"VIControllerVnicInfo", "portgroup: 'p' vnic_ip { ip_addr: 'a' mask: 24 }", true},
      {"VIValidateVcenterRsp", "status: VIMGR_SUCCESS", true},
      {"VIValidateVcenterRsp",
       "status: VIMGR_SUCCESS ctrl_vnics { portgroup: 'p' vnic_ip { ip_addr: 'a' } }", false},
      {"VIValidateVcenterRsp", "status: VIMGR_SUCCESS datacenters { name: 'n' }", false},
      {"VIValidateVcenterReq", "cloud_uuid: 'c'", false},
      {"VIValidateVcenterReq", "cloud_uuid: 'c' admin {}", false},
      {"VIValidateVcenterReq", "cloud_uuid: 'c' admin { vcenter_url: 'u' }", true},
      {"VIControllerIpSubnetInfo", "", false},
      {"VIControllerIpSubnetInfo", "ip_subnet { ip_addr { addr: 'a' } mask: 8 }", false},
      {"VIControllerIpSubnetInfo", "ip_subnet { ip_addr { addr: 'a' type: V4 } mask: 8 }", true},
      // Discovered inventory.
      {"VIVMInfo",
       "vm_name: '' managed_object_id: '' vm_uuid: '' power_state: '' host: ''", false},
      {"VIHostInfo",
       "host_name: '' managed_object_id: '' cluster_name: '' dc_name: '' num_cpu_packages: 0 "
       "num_cpu_cores: 0 num_cpu_threads: 0 cpu_hz: 0 mem: 0 powerstate: '' pnics {}",
       true},
      {"VIHostInfo",
       "host_name: '' managed_object_id: '' cluster_name: '' dc_name: '' num_cpu_packages: 0 "
       "num_cpu_cores: 0 num_cpu_threads: 0 cpu_hz: 0 mem: 0",
       false},
      {"VIClusterInfo", "managed_object_id: '' cluster_name: ''", false},
      {"VIPGInfo", "managed_object_id: 'm' pg_name: 'p' vlan_id_range { start: 1 }", false},
      {"VIPGInfo", "managed_object_id: 'm' pg_name: 'p' vlan_id_range { start: 5 end: 1 }", true},
      {"VIPGNameInfo", "managed_object_id: 'm'", false},
      {"CdpLldpInfo", "", true},
      {"VIRetrievePGNames", "", true},
      // Subnets, maps and lookups.
      {"VIMgrIPSubnetRuntime", "", false},
      {"VIMgrIPSubnetRuntime", "prefix { ip_addr { addr: 'a' type: V4 } }", false},
      {"VIMgrIPSubnetRuntime", "prefix { ip_addr { addr: 'a' type: V4 } mask: 8 }", true},
      {"VIMgrIPSubnetRuntime",
       "prefix { ip_addr { addr: 'a' type: V4 } mask: 8 } fip_available: false "
       "floatingip_subnets { uuid: 'u' }",
       false},
      {"VIMgrIPSubnetRuntime",
       "prefix { ip_addr { addr: 'a' type: V4 } mask: 8 } floatingip_subnets { name: 'n' prefix "
       "{ mask: 8 } }",
       false},
      {"VIMgrIPSubnetRuntime",
       "prefix { ip_addr { addr: 'a' type: V4 } mask: 8 } floatingip_subnets { name: 'n' }", true},
      {"VINetworkSubnetFilter", "network_name: 'n' ip_subnet: 's'", false},
      {"VINetworkSubnetVMs", "", true},
      {"VINetworkSubnetVMs", "vms { name: 'n' }", false},
      {"VIDeleteNetworkFilter", "", true},
      {"VcenterMap", "vcenter_url: 'u'", true},
      {"VcenterMap",
       "vcenter_url: 'u' datacenters { dc_name: 'a' dc_uuid: 'b' perf_monitor_list_ver: 1 "
       "perf_monitor_ts: 'c' vm_monitor_list_ver: 2 vm_monitor_ts: 'd' "
       "resource_monitor_list_ver: 3 }",
       false},
      {"DatacenterMap",
       "dc_name: 'a' dc_uuid: 'b' perf_monitor_list_ver: 1 perf_monitor_ts: 'c' "
       "vm_monitor_list_ver: 2 vm_monitor_ts: 'd' resource_monitor_list_ver: 3 "
       "resource_monitor_ts: 'e'",
       true},
      {"APICMode", "apic_enabled: false cloud_uuid: 'c'", true},
      {"APICMode", "cloud_uuid: 'c'", false},
      {"VcenterCloudStatusReq", "", false},
      {"VcenterCloudStatusRsp", "reason: 'r'", false},
      {"VITenantNetworkMap", "network_uuid: 'n' tenant_uuid: 't'", false},
      {"RediscoverVcenterParam", "cloud: ''", true},
      // SE VM requests and replies.
      {"VcenterDatastore", "", false},
      {"VIVmVnicInfo", "vcenter_portgroup: 'p'", false},
      {"VISetMgmtIpSEReq", "cloud_uuid: 'c' sevm_uuid: 's' ip_params {}", false},
      {"VISetMgmtIpSEReq",
       "cloud_uuid: 'c' sevm_uuid: 's' ip_params { mgmt_ip_type: VNIC_IP_TYPE_DHCP }", true},
      {"VISetMgmtIpSEReq",
       "cloud_uuid: 'c' sevm_uuid: 's' ip_params { mgmt_ip_type: VNIC_IP_TYPE_DHCP } admin {}",
       false},
      {"VISetMgmtIpSERsp", "status: 0 sevm_uuid: 's'", true},
      {"VISetvNicNwReq", "sevm_uuid: 's' cloud_uuid: 'c'", true},
      {"VISetvNicNwReq", "sevm_uuid: 's' cloud_uuid: 'c' vcenter_vnic_info {}", false},
      {"VISetvNicNwReq", "sevm_uuid: 's' cloud_uuid: 'c' vcenter_admin {}", false},
      {"VISetvNicNwRsp", "sevm_uuid: 's'", false},
      {"VISeVmOvaParams", "sevm_name: 's'", false},
      {"VICreateSEReq", "se_params { sevm_name: 's' controller_ip_addr: 'c' }", true},
      {"VICreateSEReq", "se_params { sevm_name: 's' }", false},
      {"VICreateSEReq",
       "se_params { sevm_name: 's' controller_ip_addr: 'c' vcenter_ds_info {} }", false},
      {"VICreateSEReq",
       "se_params { sevm_name: 's' controller_ip_addr: 'c' } vcenter_admin { name: 'n' }", false},
      {"VICreateSEReq", "cookie: 'c'", false},
      {"VIDeleteSEReq", "sevm_uuid: 's'", true},
      {"VIDeleteSEReq", "sevm_uuid: 's' vcenter_admin {}", false},
      // Host capability, host resources, SE creation progress.
      {"HostInfo", "", false},
      {"QueryHostsCapabilityReq", "", false},
      {"QueryHostsCapabilityReq",
       "admin { vcenter_url: 'u' } ovf_path: 'o' num_cpu: 1 memory: 2", true},
      {"QueryHostsCapabilityReq", "admin {} ovf_path: 'o' num_cpu: 1 memory: 2", false},
      {"QueryHostsCapabilityReq",
       "admin { vcenter_url: 'u' } ovf_path: 'o' num_cpu: 1 memory: 2 host_list { mor: 'm' }",
       false},
      {"QueryHostsCapabilityReq",
       "admin { vcenter_url: 'u' } ovf_path: 'o' num_cpu: 1 memory: 2 vcenter_ds_info {}", false},
      {"QueryHostsCapabilityRsp", "status: 0", true},
      {"QueryHostsCapabilityRsp", "status: 0 host_list {}", false},
      {"SEVMCreateProgress", "sevms {} sevms {}", true},
      {"VIHostResourceFilter", "", false},
      {"VIHostResources", "hosts { name: 'h' }", false},
      {"VIHostResources", "hosts { name: 'h' managed_object_id: 'm' }", true},
      // Folder and datastore browsing.
      {"RetrieveVcenterSubfoldersReq", "datacenter: 'd' folder: 'f'", true},
      {"RetrieveVcenterSubfoldersReq", "datacenter: 'd' folder: 'f' admin {}", false},
      {"RetrieveVcenterSubfoldersReq", "datacenter: 'd'", false},
      {"RetrieveVcenterDatastoreReq", "datacenter: 'd'", true},
      {"RetrieveVcenterSubfoldersRsp", "folder_info { datacenter: 'd' folder: 'f' }", false},
      {"RetrieveVcenterSubfoldersRsp",
       "status: VIMGR_SUCCESS folder_info { datacenter: 'd' folder: 'f' }", true},
      {"RetrieveVcenterSubfoldersRsp",
       "status: VIMGR_SUCCESS folder_info { datacenter: 'd' folder: 'f' subfolders { name: 'n' "
       "} }",
       false},
      {"RetrieveVcenterDatastoreRsp", "status: VIMGR_SUCCESS", true},
      {"RetrieveVcenterDatastoreRsp",
       "status: VIMGR_SUCCESS ds_info { datacenter: 'd' datastores { name: 'n' } }", false},
      {"VISubfolderFilter", "vcenter_url: 'v' datacenter: 'd'", false},
      {"VIDatastoreFilter", "datacenter: 'd'", false},
      // Performance counters.
      {"VIPerformanceMonitorInfo", "dc_uuid: 'd' admin {}", false},
      {"VIPerformanceMonitorInfo", "dc_uuid: 'd' admin { vcenter_url: 'u' }", true},
      {"VcenterSupportedCounters", "Vcenter: 'v'", true},
      {"VcenterSupportedCounters",
       "Vcenter: 'v' counters { key: 1 name: 'n' level: 1 counter_type: 't' }", false},
      {"VcenterSupportedCounters",
       "Vcenter: 'v' counters { key: 1 name: 'n' level: 1 counter_type: 't' unit_info: 'u' }",
       true},
      {"EntityCounters", "supported {} interested {} counters {}", true},
      {"InterestedVMs", "", true},
      {"InterestedHosts", "", true},
      {"vCenterNumJavaThreads", "", false},
      {"vCenterNumJavaThreads", "num_threads: 8", true},
      // Diagnostics and fault injection.
      {"VIFaultInjection", "api: CREATE_SE", false},
      {"VIFaultInjection", "api: INITIAL_VALUE count: 0", true},
      {"VcenterInventoryDiagReq", "", false},
      {"NetworkManagerDiagReq", "summary: false", false},
      {"NetworkManagerDiagRsp", "", true},
      {"VcenterMgmtNwDiag", "", true},
      {"VcenterInventoryDiagRsp", "hosts { name: 'h' } hosts { quarantined: true }", false},
      {"VcenterInventoryDiagRsp",
       "networks { overlapping_subnets { network_subnets { network_uuid: 'n' } } }", true},
      {"VcenterInventoryDiagRsp",
       "networks { overlapping_subnets { network_subnets { subnet { ip_addr { addr: 'a' type: "
       "V4 } } } } }",
       false},
      {"NetworkManagerDiagRsp",
       "networks { mgmt_nw_diag {} overlapping_subnets { network_subnets { subnet { ip_addr { "
       "addr: 'a' type: V6 } mask: 64 } } } }",
       true},
  };
  for (const Case& c : cases) {
    // Many rows share a type, so the trace prints the text as well as the type name.
    SCOPED_TRACE(std::string(c.type) + " { " + c.text + " }");
    // The message has to be built even when required fields are missing, since about half of what
    // is tested here is the incomplete case.
    std::unique_ptr<Message> m = Make(c.type, c.text);
    EXPECT_EQ(m->IsInitialized(), c.initialized);
    // The checking parse agrees with the check; the partial parse takes all.
    std::string wire;
    // The partial form is used because the ordinary serialiser expects a complete message, and the
    // incomplete rows have to reach the parser too.
    ASSERT_TRUE(m->SerializePartialToString(&wire));
    // Each parse gets a fresh message, so nothing from the first attempt can influence the second.
    // The missing field is noticed by the reader as well: incomplete bytes make ParseFromString
    // return false.
    EXPECT_EQ(New(c.type)->ParseFromString(wire), c.initialized);
    // Shows that a failure of the checking parse comes from the missing fields alone, since the
    // very same bytes are well formed and can be read.
    EXPECT_TRUE(New(c.type)->ParsePartialFromString(wire));
  }
}

}  // namespace
