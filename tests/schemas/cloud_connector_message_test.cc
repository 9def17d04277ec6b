// Cloud connector records (cloud_connector_message): the file frame and the
// declaration order of its 49 messages, the state enums and their number
// gaps, declared defaults, the required-field rules down nested records, the
// worked encodings (unknown enum numbers, two-byte tags) and the options that
// the worker's families read.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cloud_connector_message.pb.h"
#include "cloud_objects.pb.h"
#include "options.pb.h"
#include "schema_test_support.h"
#include "syserr.pb.h"

namespace {

using namespace kuv::testing::schema;

// Pins the cloud connector schema from two sides: descriptor walks compare names, defaults, enum
// numbers and options with literal lists, and message tests compare exact bytes and required-field
// results. File() looks up the file descriptor that the walks start from; on a miss it records a
// failure and still returns null, so a caller that needs a clean stop asserts on the result. The
// byte checks go through Partial(), which lets records with missing required fields be encoded
// too. Tests share no mutable state, so their order does not matter, but a schema change usually
// means editing the matching literal here.
const FileDescriptor* File() {
  const FileDescriptor* f = DescriptorPool::generated_pool()->FindFileByName("cloud_connector_message.proto");
  EXPECT_NE(f, nullptr);
  return f;
}

// ---- file frame -------------------------------------------------------------------

TEST(CloudConnectorMessageFile, ImportsAndDeclarationOrder) {
  const FileDescriptor* file = File();
  ASSERT_NE(file, nullptr);
  std::vector<std::string> imports;
  // Dependencies are indexed in the order of the import statements, so reordering the imports
  // fails this test just as adding one does.
  for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
  EXPECT_EQ(imports, (std::vector<std::string>{"options.proto", "cloud_objects.proto", "cloud_properties.proto",
                                               "syserr.proto", "system.proto"}));
  std::vector<std::string> names;
  for (int i = 0; i < file->message_type_count(); ++i) {
    names.push_back(file->message_type(i)->name());
    EXPECT_EQ(file->message_type(i)->nested_type_count(), 0);
    EXPECT_EQ(file->message_type(i)->enum_type_count(), 0);
    EXPECT_EQ(file->message_type(i)->oneof_decl_count(), 0);
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "OpenstackLogin", "AWSLogin", "CloudStackLogin", "MarathonLogin", "MesosLogin", "DockerLogin",
                "OShiftK8SLogin", "RancherLogin", "VCALogin", "CloudHostSvc", "CloudHost", "CloudAZ", "CloudRegion",
                "CC_Notifier", "CC_RefCnt", "CC_Image", "CC_Init", "CC_Cron", "CC_Tenant", "CC_Discovery",
                "CC_Service_Health", "CC_Health", "CC_BGTask", "CC_BGWorker", "CC_AsyncTask", "CC_Async", "CC_Format",
                "CC_MgmtNw", "CC_ParkIntf", "CC_Host", "CC_OpenStack", "CC_AWS", "CC_CloudStack", "CC_VCloudAir",
                "CC_Mesos", "CC_Docker", "CC_Rancher", "CC_OShiftK8S", "CC_IpamInfo", "CC_DnsInfo", "CC_SshInfo",
                "CC_LinuxServer", "CC_AgentFlags", "CC_Ports", "CC_AgentInternal", "CC_Azure", "CC_VnicInfo",
                "CloudSecurityGroup", "CloudConnectorStatus"}));
  // Fatal on a mismatch, because the next two lines index the enums by position.
  ASSERT_EQ(file->enum_type_count(), 2);
  EXPECT_EQ(file->enum_type(0)->name(), "CloudConnectorState");
  EXPECT_EQ(file->enum_type(1)->name(), "CloudConnectorHostState");
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
  EXPECT_EQ(file->options().ByteSizeLong(), 0u);

  // Only the status object carries message options.
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    // A message type has a single descriptor object in the generated pool, so comparing pointers
    // is enough to recognise the status object.
    if (d == CloudConnectorStatus::descriptor()) continue;
    EXPECT_EQ(d->options().ByteSizeLong(), 0u) << d->name();
  }
  EXPECT_TRUE(CloudConnectorStatus::descriptor()->options().GetExtension(db_notification));
  EXPECT_TRUE(CloudConnectorStatus::descriptor()->options().GetExtension(db_notification_special));
}

TEST(CloudConnectorMessageFile, DeclaredDefaults) {
  // Every default the file declares; the VCALogin host is checked on its own.
  std::map<std::string, std::string> declared;
  for (int i = 0; i < File()->message_type_count(); ++i) {
    const Descriptor* d = File()->message_type(i);
    for (int j = 0; j < d->field_count(); ++j) {
      const FieldDescriptor* f = d->field(j);
      // True for a default written in the schema, even one equal to the type's zero value; this is
      // why num_fails with 0 and include_mesos_hosts with false appear in the expected map.
      if (!f->has_default_value() || f->full_name() == "VCALogin.host") continue;
      std::string v;
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING:
          // The quotes keep string defaults apart from the other kinds and make an empty one
          // visible: status_string is recorded as two quote characters, not as nothing.
          v = "\"" + f->default_value_string() + "\"";
          break;
        case FieldDescriptor::CPPTYPE_BOOL:
          v = f->default_value_bool() ? "true" : "false";
          break;
        case FieldDescriptor::CPPTYPE_UINT32:
          v = std::to_string(f->default_value_uint32());
          break;
        case FieldDescriptor::CPPTYPE_ENUM:
          v = f->default_value_enum()->name();
          break;
        default:
          // A default of another type, such as a 64-bit number, lands here and fails the map
          // comparison; give it its own case before listing it below.
          v = "?";
      }
      declared[f->full_name()] = v;
    }
  }
  EXPECT_EQ(declared, (std::map<std::string, std::string>{{"OpenstackLogin.admin_tenant", "\"admin\""},
                                                          {"AWSLogin.region", "\"us-west-1\""},
                                                          {"MesosLogin.include_mesos_hosts", "false"},
                                                          {"CC_Health.num_fails", "0"},
                                                          {"CC_Health.last_fails", "0"},
                                                          {"CC_VnicInfo.status", "SYSERR_SUCCESS"},
                                                          {"CC_VnicInfo.status_string", "\"\""}}));

  // The identity endpoint's host is ours to choose: a host under a reserved
  // domain, so that it never names a real endpoint.
  const FieldDescriptor* host = VCALogin::descriptor()->FindFieldByName("host");
  ASSERT_TRUE(host->has_default_value());
  const std::string h = host->default_value_string();
  // Must hold before the next line: the size is unsigned, so size() - 8 on a shorter string would
  // wrap round and substr would throw. The strict comparison also demands at least one character
  // ahead of ".example".
  ASSERT_GT(h.size(), 8u);
  EXPECT_EQ(h.substr(h.size() - 8), ".example");
  // Rules out a scheme, a port, a path and blanks, leaving a bare host name.
  EXPECT_EQ(h.find_first_of(":/ "), std::string::npos);
}

TEST(CloudConnectorMessageFile, EnumNumberSets) {
  struct Case {
    const EnumDescriptor* descriptor;
    bool (*is_valid)(int);
    std::set<int> accepted;
    int min, max, array_size;
  };
  const Case cases[] = {
      {CloudConnectorState_descriptor(), CloudConnectorState_IsValid,
       {0, 1, 10, 11, 12, 13, 14, 15, 16, 21, 22, 23, 100}, CloudConnectorState_MIN, CloudConnectorState_MAX,
       CloudConnectorState_ARRAYSIZE},
      {CloudConnectorHostState_descriptor(), CloudConnectorHostState_IsValid,
       {0, 1, 2, 3, 4, 5, 6, 7, 11, 20, 21, 22, 31, 32, 33, 100}, CloudConnectorHostState_MIN,
       CloudConnectorHostState_MAX, CloudConnectorHostState_ARRAYSIZE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.descriptor->name());
    // Runs past both ends of the range and through the gaps. For CloudConnectorState, 2 lies
    // between MIN and MAX but is not in the accepted set, so IsValid must reject it.
    for (int n = -3; n <= 105; ++n) EXPECT_EQ(c.is_valid(n), c.accepted.count(n) == 1) << n;
    // Equal counts also rule out aliases: two names for one number would raise value_count() but
    // not the size of the set.
    EXPECT_EQ(c.descriptor->value_count(), static_cast<int>(c.accepted.size()));
    EXPECT_EQ(c.min, 0);
    EXPECT_EQ(c.max, 100);
    // ARRAYSIZE is MAX + 1, here 100 + 1, and not the number of values. A table of that size can
    // be indexed by any valid number but has unused slots at the gaps.
    EXPECT_EQ(c.array_size, 101);
    // Declared in number order.
    for (int i = 1; i < c.descriptor->value_count(); ++i) {
      EXPECT_LT(c.descriptor->value(i - 1)->number(), c.descriptor->value(i)->number());
    }
  }
  EXPECT_EQ(CloudConnectorState_descriptor()->FindValueByNumber(100)->options().GetExtension(e_description),
            "Cloud ready for Virtual Service placement");
  EXPECT_EQ(CloudConnectorHostState_descriptor()->FindValueByNumber(33)->options().GetExtension(e_description),
            "Host unused due to label exclusion");
  // The one value without a help text.
  EXPECT_EQ(CloudConnectorHostState_descriptor()->FindValueByNumber(7)->name(), "CC_HOST_SSH_OK");
  EXPECT_EQ(CloudConnectorHostState_descriptor()->FindValueByNumber(7)->options().ByteSizeLong(), 0u);
  int described = 0;
  for (const EnumDescriptor* e : {CloudConnectorState_descriptor(), CloudConnectorHostState_descriptor()}) {
    for (int i = 0; i < e->value_count(); ++i) {
      if (e->value(i)->options().HasExtension(e_description)) ++described;
      EXPECT_FALSE(e->value(i)->options().HasExtension(text)) << e->value(i)->name();
    }
  }
  // The enums have 13 and 16 values; 29 less CC_HOST_SSH_OK leaves 28.
  EXPECT_EQ(described, 28);
}

// ---- status -----------------------------------------------------------------------

TEST(CloudConnectorStatusSchema, WorkedEncodings) {
  CloudConnectorStatus s;
  EXPECT_EQ(s.state(), CC_STATE_UNKNOWN);
  EXPECT_FALSE(s.IsInitialized());
  EXPECT_EQ(s.ByteSizeLong(), 0u);
  s.set_uuid("x");
  s.set_state(CC_STATE_PLACEMENT_READY);
  EXPECT_TRUE(s.IsInitialized());
  // 0x0A is field 1 with a length, here 1 byte, 'x'. 0x10 is field 2 as a varint, and 0x64 is 100,
  // the number of CC_STATE_PLACEMENT_READY.
  EXPECT_EQ(Partial(s), Bytes({0x0A, 0x01, 0x78, 0x10, 0x64}));
  s.mutable_detail()->set_state(CLOUD_STATE_FAILED);
  // 0x1A opens field 3 with a length of 2, and those two bytes are the nested record's own field 2
  // with the value 2.
  EXPECT_EQ(Partial(s), Bytes({0x0A, 0x01, 0x78, 0x10, 0x64, 0x1A, 0x02, 0x10, 0x02}));

  CloudConnectorStatus unknown_only;
  unknown_only.set_state(CC_STATE_UNKNOWN);
  // Presence is tracked apart from the value, so a state explicitly set to 0 is written, whereas
  // the untouched object above took 0 bytes.
  EXPECT_EQ(Partial(unknown_only), Bytes({0x10, 0x00}));

  struct Case {
    std::string wire;
    bool has_state;
    int state;
    std::vector<uint64_t> unknown;
    std::string rewritten;
  };
  // Each row feeds field 2 one or two numbers. An undeclared number, 2, goes to the unknown fields
  // and leaves the state as it was: 13 followed by 2 keeps 13 and writes both back. Two declared
  // numbers follow last-one-wins: 13 followed by 14 keeps 14, and the 13 is gone from the output.
  const Case cases[] = {
      {Bytes({0x10, 0x02}), false, 0, {2}, Bytes({0x10, 0x02})},
      {Bytes({0x10, 0x0D, 0x10, 0x02}), true, CC_STATE_INIT_COMPLETE, {2}, Bytes({0x10, 0x0D, 0x10, 0x02})},
      {Bytes({0x10, 0x0D, 0x10, 0x0E}), true, CC_STATE_IMAGE_COMPLETE, {}, Bytes({0x10, 0x0E})},
  };
  for (const auto& c : cases) {
    CloudConnectorStatus p;
    ASSERT_TRUE(p.ParsePartialFromString(c.wire));
    EXPECT_EQ(p.has_state(), c.has_state);
    EXPECT_EQ(p.state(), c.state);
    EXPECT_EQ(UnknownVarints(p, 2), c.unknown);
    EXPECT_EQ(Partial(p), c.rewritten);
  }

  // A second occurrence of the detail merges into the first.
  CloudConnectorStatus merged;
  // The first part holds cc_id alone and the second holds state 10 alone. Both survive, since a
  // repeated occurrence of a singular message field is merged, not replaced as a scalar would be.
  ASSERT_TRUE(merged.ParsePartialFromString(Bytes({0x1A, 0x03, 0x0A, 0x01, 'c', 0x1A, 0x02, 0x10, 0x0A})));
  EXPECT_EQ(merged.detail().cc_id(), "c");
  EXPECT_EQ(merged.detail().state(), CLOUD_STATE_PLACEMENT_READY);
}

// ---- login records ----------------------------------------------------------------

TEST(CloudLoginSchema, DefaultsAndEncodings) {
  OpenstackLogin os;
  EXPECT_EQ(os.admin_tenant(), "admin");
  EXPECT_FALSE(os.has_admin_tenant());
  // Storing the very text of the default still sets the has-bit, so the field is now encoded.
  os.set_admin_tenant("admin");
  EXPECT_EQ(Partial(os), Bytes({0x1A, 0x05, 'a', 'd', 'm', 'i', 'n'}));
  os.Clear();
  EXPECT_FALSE(os.has_admin_tenant());
  // Clear() goes back to the declared default, not to an empty string.
  EXPECT_EQ(os.admin_tenant(), "admin");
  EXPECT_EQ(AWSLogin().region(), "us-west-1");
  EXPECT_FALSE(MesosLogin().include_mesos_hosts());
  EXPECT_EQ(VCALogin().host(), VCALogin::descriptor()->FindFieldByName("host")->default_value_string());
  EXPECT_EQ(VCALogin().ByteSizeLong(), 0u);

  MarathonLogin marathon;
  marathon.set_marathon_url("u");
  marathon.set_use_token_auth(true);
  EXPECT_EQ(Partial(marathon), Bytes({0x0A, 0x01, 0x75, 0x20, 0x01}));

  MesosLogin mesos;
  mesos.set_mesos_url("m");
  mesos.add_marathon_logins()->set_marathon_url("u");
  // The inner login takes three bytes (0x0A 0x01 0x75), which gives the length 0x03 after the tag
  // 0x12.
  EXPECT_EQ(Partial(mesos), Bytes({0x0A, 0x01, 0x6D, 0x12, 0x03, 0x0A, 0x01, 0x75}));
  EXPECT_TRUE(mesos.IsInitialized());
  // An added element counts as present even when nothing in it is set, so its missing required URL
  // makes the whole MesosLogin incomplete.
  mesos.add_marathon_logins();
  EXPECT_FALSE(mesos.IsInitialized());

  AWSLogin aws;
  aws.set_iam_assume_role("r");
  aws.set_use_iam_roles(false);
  aws.set_vpc_id("v");
  // The setters ran in the order 6, 5, 4, but the fields are written by number: 0x22 is field 4,
  // 0x28 field 5 and 0x32 field 6. The explicit false is kept as 0x28 0x00.
  EXPECT_EQ(Partial(aws), Bytes({0x22, 0x01, 'v', 0x28, 0x00, 0x32, 0x01, 'r'}));

  // Required fields per record; the rest always pass.
  EXPECT_FALSE(OpenstackLogin().IsInitialized());
  EXPECT_FALSE(VCALogin().IsInitialized());
  EXPECT_FALSE(CloudStackLogin().IsInitialized());
  EXPECT_FALSE(MarathonLogin().IsInitialized());
  EXPECT_TRUE(AWSLogin().IsInitialized());
  EXPECT_TRUE(DockerLogin().IsInitialized());
  EXPECT_TRUE(OShiftK8SLogin().IsInitialized());
  EXPECT_TRUE(RancherLogin().IsInitialized());
}

TEST(CloudLoginSchema, SecretsAndCertificateReferences) {
  // Exactly these fields of the file hold secrets; the SSH data does not.
  std::set<std::string> sensitive;
  for (int i = 0; i < File()->message_type_count(); ++i) {
    const Descriptor* d = File()->message_type(i);
    for (int j = 0; j < d->field_count(); ++j) {
      // GetExtension returns false for a field that does not carry the option, so unmarked fields
      // need no separate check.
      if (d->field(j)->options().GetExtension(f_sensitive)) sensitive.insert(d->field(j)->full_name());
    }
  }
  // The comparison is exact in both directions: marking a further field and dropping a mark both
  // fail here.
  EXPECT_EQ(sensitive, (std::set<std::string>{"MarathonLogin.marathon_password", "OShiftK8SLogin.service_account_token",
                                               "RancherLogin.secret_key"}));
  for (const Descriptor* d : {DockerLogin::descriptor(), OShiftK8SLogin::descriptor()}) {
    EXPECT_EQ(Opts(d, "client_tls_key_and_certificate_uuid").GetExtension(hyperlink_to), "SSLKeyAndCertificate");
    EXPECT_EQ(Opts(d, "ca_tls_key_and_certificate_uuid").GetExtension(hyperlink_to), "SSLKeyAndCertificate");
  }
  EXPECT_EQ(Opts(OShiftK8SLogin::descriptor(), "client_tls_key_and_certificate_uuid").GetExtension(f_description),
            "UUID of the client TLS cert and key. One of client certificate or token is required");
  EXPECT_EQ(Opts(VCALogin::descriptor(), "host").GetExtension(f_description), "host address");
  // The misspelt field name is the wire name.
  EXPECT_NE(VCALogin::descriptor()->FindFieldByName("orgnization"), nullptr);
  EXPECT_NE(CC_BGTask::descriptor()->FindFieldByName("prempt"), nullptr);
}

// ---- inventory records ------------------------------------------------------------

TEST(CloudInventorySchema, RequiredFieldsAndVnicStatus) {
  CloudHostSvc svc;
  svc.set_name("s");
  EXPECT_FALSE(svc.IsInitialized());
  svc.set_available(false);  // a required bool set to false counts
  EXPECT_TRUE(svc.IsInitialized());

  CloudRegion region;
  region.set_name("r");
  region.set_endpoint("e");
  // The zone needs nothing of its own, so name and endpoint on the region and a name on the host
  // are enough for the whole tree.
  region.add_zones()->add_hosts()->set_name("h");
  EXPECT_TRUE(region.IsInitialized());
  region.mutable_zones(0)->mutable_hosts(0)->add_services()->set_name("s");
  EXPECT_FALSE(region.IsInitialized());  // the service lacks `available`
  region.mutable_zones(0)->add_meta()->set_key("k");
  // Completing the service only after the metadata entry was added leaves that entry as the single
  // remaining gap, so the next check tests the metadata rule by itself.
  region.mutable_zones(0)->mutable_hosts(0)->mutable_services(0)->set_available(true);
  EXPECT_FALSE(region.IsInitialized());  // the metadata lacks `value`
  region.mutable_zones(0)->mutable_meta(0)->set_value("v");
  EXPECT_TRUE(region.IsInitialized());

  EXPECT_TRUE(CloudAZ().IsInitialized());
  EXPECT_EQ(CloudAZ().ByteSizeLong(), 0u);
  EXPECT_FALSE(CC_Notifier().IsInitialized());
  EXPECT_FALSE(CloudSecurityGroup().IsInitialized());

  CC_VnicInfo vnic;
  EXPECT_EQ(vnic.status(), SYSERR_SUCCESS);
  EXPECT_EQ(vnic.status_string(), "");
  EXPECT_EQ(vnic.ByteSizeLong(), 0u);
  EXPECT_FALSE(vnic.IsInitialized());
  vnic.set_status(SYSERR_SUCCESS);
  EXPECT_EQ(Partial(vnic), Bytes({0x30, 0x00}));

  CC_VnicInfo parsed;
  // 0x30 0x64 gives status the number 100, which Syserr does not declare. The getter therefore
  // falls back to the default, and the raw number is kept as an unknown field.
  ASSERT_TRUE(parsed.ParsePartialFromString(Bytes({0x0A, 0x01, 'n', 0x30, 0x64, 0x3A, 0x01, 's'})));
  EXPECT_FALSE(parsed.has_status());
  EXPECT_EQ(parsed.status(), SYSERR_SUCCESS);
  // Unknown fields are written after the known ones, so status moves from the middle of the input
  // to the end of the output.
  EXPECT_EQ(Partial(parsed), Bytes({0x0A, 0x01, 'n', 0x3A, 0x01, 's', 0x30, 0x64}));
}

// ---- agent record and its parts ---------------------------------------------------

TEST(CloudAgentSchema, AgentRecordRequiredFields) {
  CC_AgentInternal a;
  a.set_cc_id("c");
  a.set_cc_threadid("t");
  EXPECT_FALSE(a.IsInitialized());  // ret_status reads SYSERR_SUCCESS but is not set
  EXPECT_EQ(a.ret_status(), SYSERR_SUCCESS);
  EXPECT_EQ(a.cc_status(), CLOUD_STATE_UNKNOWN);
  EXPECT_EQ(a.cc_state(), CC_STATE_UNKNOWN);
  a.set_ret_status(SYSERR_SUCCESS);
  EXPECT_TRUE(a.IsInitialized());

  // Empty but present parts without required fields change nothing.
  a.mutable_format();
  a.mutable_ports();
  a.mutable_cc_flags();
  a.mutable_async();
  a.mutable_azure()->mutable_azure_cfg();
  EXPECT_TRUE(a.IsInitialized());
  // From here on, each step opens a gap in one nested record and closes it before the next is
  // tested, so every failing check has one cause. Keep that pairing when inserting a step.
  a.mutable_init();
  EXPECT_FALSE(a.IsInitialized());
  a.mutable_init()->set_inited(false);
  EXPECT_TRUE(a.IsInitialized());
  a.mutable_health()->add_services();
  EXPECT_FALSE(a.IsInitialized());
  a.mutable_health()->mutable_services(0)->set_name("s");
  a.add_images()->add_shares();
  EXPECT_FALSE(a.IsInitialized());
  // Any value satisfies a required field, even a negative count; what is checked is presence.
  a.mutable_images(0)->mutable_shares(0)->set_ref_cnt(-1);
  a.mutable_discovery()->add_failed_tenants();
  EXPECT_FALSE(a.IsInitialized());
  a.mutable_discovery()->mutable_failed_tenants(0)->set_name("t");
  a.add_bgworkers()->set_thread_id("w");
  a.mutable_proxy()->set_host("p");
  EXPECT_FALSE(a.IsInitialized());  // the proxy lacks its port
  a.mutable_proxy()->set_port(3128);
  EXPECT_TRUE(a.IsInitialized());
  a.mutable_openstack()->mutable_cfg();
  EXPECT_FALSE(a.IsInitialized());  // the OpenStack configuration has required fields
  // Removing the whole record takes its incomplete configuration out of the check; there is no
  // need to fill in the required fields.
  a.clear_openstack();
  a.mutable_linuxserver()->mutable_ipam_info()->add_park_intfs()->set_subnet_id("s");
  EXPECT_FALSE(a.IsInitialized());
  // An empty string that was set counts as present.
  a.mutable_linuxserver()->mutable_ipam_info()->mutable_park_intfs(0)->set_intf_id("");
  EXPECT_TRUE(a.IsInitialized());

  CC_Health h;
  EXPECT_EQ(h.num_fails(), 0u);
  EXPECT_FALSE(h.has_num_fails());
  EXPECT_EQ(h.last_fails(), 0u);
  EXPECT_FALSE(h.has_last_fails());
}

TEST(CloudAgentSchema, UnknownEnumNumbersInTheAgentRecord) {
  // cc_id "c", ret_status 100 (not a Syserr value), cc_threadid "t", cc_state 2 (not a state).
  CC_AgentInternal a;
  // The thread id has a two-byte tag: 0xFA 0x01 decodes to 0x7A + 1 * 128 = 250, and 250 = 31 * 8
  // + 2, so it is field 31 with a length.
  ASSERT_TRUE(a.ParsePartialFromString(Bytes({0x0A, 0x01, 'c', 0x20, 0x64, 0x38, 0x02, 0xFA, 0x01, 0x01, 't'})));
  EXPECT_FALSE(a.has_ret_status());
  EXPECT_FALSE(a.has_cc_state());
  EXPECT_FALSE(a.IsInitialized());
  EXPECT_EQ(UnknownVarints(a, 4), (std::vector<uint64_t>{100}));
  EXPECT_EQ(UnknownVarints(a, 7), (std::vector<uint64_t>{2}));
  // The known fields 1 and 31 come first, then the unknown numbers of fields 4 and 7, although
  // these lay between them in the input.
  EXPECT_EQ(Partial(a), Bytes({0x0A, 0x01, 'c', 0xFA, 0x01, 0x01, 't', 0x20, 0x64, 0x38, 0x02}));
}

TEST(CloudAgentSchema, FieldNumberOrderOnTheWire) {
  CC_AgentInternal a;
  a.mutable_azure();
  a.set_version("v");
  a.mutable_async();
  a.set_cc_threadid("t");
  a.set_config_genid("g");
  // The fields come out as 23, 31, 33, 43 and 110, whatever the order of the setters. The two
  // empty records still cost a tag and a zero length, for example 0xF2 0x06 0x00 for field 110.
  EXPECT_EQ(Partial(a), Bytes({0xBA, 0x01, 0x01, 'g', 0xFA, 0x01, 0x01, 't', 0x8A, 0x02, 0x00, 0xDA, 0x02, 0x01, 'v',
                               0xF2, 0x06, 0x00}));

  CC_OpenStack os;
  os.set_use_nuagevip(true);
  os.mutable_gc_cc();
  os.set_ksmgmturl_state(1);
  os.set_use_extnet(true);
  os.set_aapair_max(-1);
  // A negative int32 is widened to 64 bits before encoding, so -1 takes ten bytes, nine 0xFF and a
  // 0x01, after the two-byte tag of field 76.
  EXPECT_EQ(Partial(os), Bytes({0xE0, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0xD0, 0x05,
                                0x01, 0xA2, 0x06, 0x00, 0xA8, 0x06, 0x01, 0xD8, 0x06, 0x01}));
  EXPECT_EQ(CC_OpenStack::descriptor()->field_count(), 54);

  CC_IpamInfo ipam;
  ipam.set_os_tenant_id("c");
  ipam.set_os_subnet_cidr("b");
  ipam.set_os_subnet_id("a");
  ipam.set_aws_stoken_expiry("e");
  ipam.add_park_intfs();
  ipam.set_vpc_id("v");
  ipam.set_ready(true);
  ipam.set_mode("m");
  // Fields above 15 need a second tag byte: aws_stoken_expiry, field 13, has the tag 0x6A, while
  // the three os_ fields, 21 to 23, start with 0xAA, 0xB2 and 0xBA followed by 0x01.
  EXPECT_EQ(Partial(ipam), Bytes({0x0A, 0x01, 'm', 0x10, 0x01, 0x5A, 0x01, 'v', 0x62, 0x00, 0x6A, 0x01, 'e', 0xAA,
                                  0x01, 0x01, 'a', 0xB2, 0x01, 0x01, 'b', 0xBA, 0x01, 0x01, 'c'}));

  CC_LinuxServer ls;
  ls.mutable_sshinfo();
  ls.mutable_ipam_info();
  ls.add_hosts();
  ls.set_version_tag("v");
  ls.add_uninited_hosts("u");
  ls.add_inited_hosts("i");
  ls.set_access_err("e");
  // Fields 2 to 5 hold one-character strings; the three empty records follow as fields 7, 10 and
  // 11, each just a tag and a zero length.
  EXPECT_EQ(Partial(ls), Bytes({0x12, 0x01, 'e', 0x1A, 0x01, 'i', 0x22, 0x01, 'u', 0x2A, 0x01, 'v', 0x3A, 0x00, 0x52,
                                0x00, 0x5A, 0x00}));

  CC_OShiftK8S k8s;
  k8s.set_num_pending_changes(0xFFFFFFFFu);
  // The largest uint32 takes five bytes: four groups of 7 bits fill 28, and the last 4 bits give
  // 0x0F. Being unsigned, it is not widened to ten bytes like the -1 above.
  EXPECT_EQ(Partial(k8s), Bytes({0x78, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));
}

TEST(CloudAgentSchema, HostStates) {
  CC_Host fresh;
  EXPECT_EQ(fresh.state(), CC_HOST_STATE_UNKNOWN);
  EXPECT_FALSE(fresh.IsInitialized());
  EXPECT_EQ(fresh.ByteSizeLong(), 0u);

  CC_Host h;
  h.set_host("");
  h.set_state(CC_HOST_STATE_UNKNOWN);
  h.set_ssh_state(CC_HOST_STATE_UNKNOWN);
  EXPECT_TRUE(h.IsInitialized());
  // The empty host and both zero states are written because they were set, which is also what
  // makes the record complete.
  EXPECT_EQ(Partial(h), Bytes({0x0A, 0x00, 0x10, 0x00, 0x20, 0x00}));

  CC_Host parsed;
  // State 8 falls in a gap of the host states, while 7 is declared as CC_HOST_SSH_OK. So ssh_state
  // is stored, state stays unset, and the required check fails even though the input did carry a
  // number for it.
  ASSERT_TRUE(parsed.ParsePartialFromString(Bytes({0x0A, 0x01, 0x61, 0x10, 0x08, 0x20, 0x07})));
  EXPECT_EQ(parsed.host(), "a");
  EXPECT_EQ(parsed.ssh_state(), CC_HOST_SSH_OK);
  EXPECT_FALSE(parsed.has_state());
  EXPECT_EQ(parsed.state(), CC_HOST_STATE_UNKNOWN);
  EXPECT_FALSE(parsed.IsInitialized());
  EXPECT_EQ(Partial(parsed), Bytes({0x0A, 0x01, 0x61, 0x20, 0x07, 0x10, 0x08}));

  // A container record fails through a host without its SSH state.
  CC_Docker docker;
  EXPECT_TRUE(docker.IsInitialized());
  docker.mutable_sshinfo();
  docker.mutable_dns_info();
  EXPECT_TRUE(docker.IsInitialized());
  CC_Host* host = docker.add_hosts();
  host->set_host("h");
  host->set_state(CC_HOST_READY);
  EXPECT_FALSE(docker.IsInitialized());
  host->set_ssh_state(CC_HOST_SSH_OK);
  EXPECT_TRUE(docker.IsInitialized());
}

TEST(CloudAgentSchema, WorkersAndTasks) {
  CC_BGWorker w;
  w.set_thread_id("t");
  EXPECT_TRUE(w.IsInitialized());
  CC_BGTask* task = w.add_tasks();
  task->set_task_id("1");
  task->set_admin_state("a");
  task->set_oper_state("o");
  // The false flags here and below count as set; `added` is left out first to show that one
  // missing field in a task fails its worker.
  task->set_abort(false);
  EXPECT_FALSE(w.IsInitialized());
  task->set_added(false);
  EXPECT_TRUE(w.IsInitialized());

  CC_AsyncTask at;
  at.set_task_id("1");
  at.set_function("f");
  EXPECT_FALSE(at.IsInitialized());
  at.set_state("s");
  EXPECT_TRUE(at.IsInitialized());
  EXPECT_TRUE(CC_Async().IsInitialized());
  EXPECT_EQ(CC_Async().ByteSizeLong(), 0u);

  CC_Discovery d;
  d.mutable_poll();
  EXPECT_TRUE(d.IsInitialized());
  // An empty poll record that is present differs from an absent one: it writes its tag and a zero
  // length.
  EXPECT_EQ(Partial(d), Bytes({0x0A, 0x00}));

  CC_Image img;
  // 2^40 does not fit in 32 bits, where it would be cut to 0, so the round trip shows that the
  // size keeps its full 64-bit width.
  img.set_file_size(uint64_t{1} << 40);
  CC_Image back;
  ASSERT_TRUE(back.ParsePartialFromString(Partial(img)));
  EXPECT_EQ(back.file_size(), uint64_t{1} << 40);
}

}  // namespace
