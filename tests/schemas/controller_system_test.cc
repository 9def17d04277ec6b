// Controller system configuration schemas: the system configuration and its
// runtime record, the cluster, controller properties, schedulers and backups,
// rebalance parameters, SNMP and the node usage records. Covers declared
// defaults, required fields, enum number sets, option values and the worked
// encodings; names, numbers and labels are held fixed by the descriptor-size
// check.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backup.pb.h"
#include "clustering.pb.h"
#include "controller_properties.pb.h"
#include "disk_size.pb.h"
#include "options.pb.h"
#include "rebalance.pb.h"
#include "resource_usage.pb.h"
#include "scheduler.pb.h"
#include "schema_test_support.h"
#include "snmp.pb.h"
#include "system.pb.h"
#include "system_runtime.pb.h"

namespace {

using namespace kuv::testing::schema;

// One row of the enum table. The generated constants sit beside independently written
// expectations, so a renumbered, added or removed value shows up as a disagreement between the two
// halves. `accepted` must list the complete number set, including how it skips gaps, because
// ExpectEnum treats each number missing from it as one that must be refused.
struct EnumCase {
  const EnumDescriptor* descriptor;
  bool (*is_valid)(int);
  std::set<int> accepted;
  int min, max, array_size;  // the generated constants
  int want_min, want_max;    // what they must be (array size = max + 1)
};

// Probes the generated validity function over a window three numbers wider than the expected range
// on both sides. For ClusterObjState, expected from 1 to 12, that means -2 to 15: the numbers 5, 6
// and 7 inside the range must be refused just like -2 and 15 outside it.
void ExpectEnum(const EnumCase& c) {
  SCOPED_TRACE(c.descriptor->name());
  // The table loop calls this function for many enums from one place, so the name in the trace is
  // what tells a reader which row failed.
  for (int n = c.want_min - 3; n <= c.want_max + 3; ++n) {
    EXPECT_EQ(c.is_valid(n), c.accepted.count(n) == 1) << n;
  }
  // value_count counts declared names, not distinct numbers. A second name for an existing number
  // would pass the probe above but raise this count, and so would a value lying beyond the probed
  // window.
  EXPECT_EQ(c.descriptor->value_count(), static_cast<int>(c.accepted.size()));
  EXPECT_EQ(c.min, c.want_min);
  EXPECT_EQ(c.max, c.want_max);
  EXPECT_EQ(c.array_size, c.want_max + 1);
}

// ---- file frames ------------------------------------------------------------------

TEST(ControllerSystemFiles, ImportsAndDeclarationOrder) {
  // Expected outline of one schema file. Both lists are vectors and compare element by element, so
  // order counts as well as content. In `names` the messages come first in declaration order and
  // the enums follow, as in system.proto, where NTPAuthAlgorithm and SMTPType come after
  // OCICredentials.
  struct Frame {
    const char* file;
    std::vector<std::string> imports;
    std::vector<std::string> names;
  };
  const Frame frames[] = {
      {"system.proto",
       {"common.proto", "options.proto", "snmp.proto", "auth.proto", "match.proto"},
       {"DNSConfiguration", "NTPAuthenticationKey", "NTPServer", "NTPConfiguration", "AdminAuthConfiguration",
        "PortalConfiguration", "SecureChannelConfiguration", "EmailConfiguration", "LinuxConfiguration",
        "MgmtIpAccessControl", "ProxyConfiguration", "SystemConfiguration", "AzureUserPassCredentials",
        "AzureServicePrincipalCredentials", "OCICredentials", "NTPAuthAlgorithm", "SMTPType"}},
      {"system_runtime.proto", {"options.proto"}, {"SystemConfigurationRuntime"}},
      {"clustering.proto",
       {"common.proto", "options.proto"},
       {"ClusterNode", "Cluster", "ClusterCloudDetails", "AzureClusterInfo", "ClusterState", "ClusterNodeState",
        "ClusterOperationalStatus", "ClusterServiceState", "ClusterRuntime", "ClusterReboot", "ClusterNodeReboot",
        "ClusterRole", "ClusterStateValue", "ClusterObjState", "ClusterServiceObjState", "ClusterServiceRole",
        "ClusterDetailedState", "ControllerWorkersStateValue", "RebootMode"}},
      {"controller_properties.proto", {"options.proto"}, {"ControllerProperties", "SeFromMarketplace"}},
      {"scheduler.proto",
       {"options.proto"},
       {"BackupConfiguration", "Scheduler", "SchedulerRunMode", "SchedulerFrequencyUnit", "SchedulerAction"}},
      {"backup.proto", {"options.proto"}, {"Backup"}},
      {"rebalance.proto", {"options.proto"}, {"RebalanceParams"}},
      {"snmp.proto",
       {"options.proto"},
       {"SnmpV3UserParams", "SnmpV3Configuration", "SnmpConfiguration", "SnmpTrapServer", "SnmpTrapProfile",
        "SNMP_VER", "SNMP_V3_AUTH", "SNMP_V3_PRIV"}},
      {"disk_size.proto",
       {"options.proto"},
       {"PartitionInfo", "OverallInfo", "DiskUsage", "DiskUsagePerNode", "DiskUsageInfo"}},
      {"resource_usage.proto",
       {"options.proto"},
       {"MemoryUsage", "MemoryUsagePerNode", "MemoryUsageInfo", "CPUUsage", "CPUUsagePerNode", "CPUUsageInfo"}},
  };
  // One test body serves the whole table, and the trace carries the file name into each failure
  // message.
  for (const auto& f : frames) {
    SCOPED_TRACE(f.file);
    // The generated pool knows the schemas whose generated code is linked into this test binary.
    // The lookup returns null for an unknown name, so the fatal assertion that follows must come
    // before the first use of `file`.
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(f.file);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), "");
    EXPECT_EQ(Imports(file), f.imports);
    EXPECT_EQ(Names(file), f.names);
    EXPECT_EQ(file->service_count(), 0);
    // A byte size of zero means that no file-level option is set at all, which covers options this
    // test doesn't know by name.
    EXPECT_EQ(file->options().ByteSizeLong(), 0u);
  }
}

// Pins the defaults written in the schemas. The expected values are texts: an enum default is
// given by its value name, a string default in quotes, numbers and booleans as they are written. A
// field without a declared default still reads as something, for an enum its first declared value,
// and such fields have no row here.
TEST(ControllerSystemFiles, DeclaredDefaults) {
  ExpectDeclaredDefaults(NTPAuthenticationKey::descriptor(), {{"algorithm", "NTP_AUTH_ALGORITHM_MD5"}});
  ExpectDeclaredDefaults(AdminAuthConfiguration::descriptor(), {{"allow_local_user_login", "true"}});
  ExpectDeclaredDefaults(PortalConfiguration::descriptor(),
                         {{"enable_https", "true"},
                          {"redirect_to_https", "true"},
                          {"enable_http", "true"},
                          {"use_uuid_from_input", "false"},
                          {"sslprofile_uuid", "\"System-Standard-Portal\""},
                          {"enable_clickjacking_protection", "true"},
                          {"allow_basic_authentication", "false"},
                          {"password_strength_check", "false"},
                          {"disable_remote_cli_shell", "false"}});
  // from_email's default is an address of our own choosing: only its presence is fixed.
  ASSERT_TRUE(Field(EmailConfiguration::descriptor(), "from_email")->has_default_value());
  // A loose check on the shape of the address. It lets the default change to another address but
  // still fails if the default is replaced by text that holds no at sign.
  EXPECT_THAT(Field(EmailConfiguration::descriptor(), "from_email")->default_value_string(),
              ::testing::HasSubstr("@"));
  // The expected row is built from the descriptor's own value, so the table below can include the
  // field without spelling out the address. The added quotes match the way string defaults are
  // written in these tables.
  const std::string from_email =
      "\"" + Field(EmailConfiguration::descriptor(), "from_email")->default_value_string() + "\"";
  ExpectDeclaredDefaults(EmailConfiguration::descriptor(), {{"smtp_type", "SMTP_LOCAL_HOST"},
                                                            {"from_email", from_email},
                                                            {"mail_server_name", "\"localhost\""},
                                                            {"mail_server_port", "25"},
                                                            {"disable_tls", "false"}});
  ExpectDeclaredDefaults(LinuxConfiguration::descriptor(),
                         {{"motd", "\"\""}, {"banner", "\"\""}, {"cis_mode", "false"}});
  ExpectDeclaredDefaults(SystemConfiguration::descriptor(), {{"docker_mode", "false"}});
  // These messages are expected to declare no default, hence the empty table. Giving one of their
  // fields a default changes what readers see when the field is absent, and then the message needs
  // a table of its own like those above.
  for (const Descriptor* d :
       {DNSConfiguration::descriptor(), NTPServer::descriptor(), NTPConfiguration::descriptor(),
        SecureChannelConfiguration::descriptor(), MgmtIpAccessControl::descriptor(), ProxyConfiguration::descriptor(),
        AzureUserPassCredentials::descriptor(), AzureServicePrincipalCredentials::descriptor(),
        OCICredentials::descriptor(), SystemConfigurationRuntime::descriptor()}) {
    ExpectDeclaredDefaults(d, {});
  }

  ExpectDeclaredDefaults(ClusterNode::descriptor(), {{"name", "\"node\""}});
  ExpectDeclaredDefaults(Cluster::descriptor(), {{"rejoin_nodes_automatically", "true"}});
  // The default of overall_state equals the value an enum field would fall back to anyway, as the
  // enum's numbers are 1 and 2 and the reads further down give the same name. It is listed because
  // it is declared, which is a property of the schema separate from what the getter returns.
  ExpectDeclaredDefaults(ClusterRuntime::descriptor(),
                         {{"overall_state", "CONTROLLER_WORKERS_INITIALIZING"}, {"upgrade_in_progress", "false"}});
  ExpectDeclaredDefaults(ClusterReboot::descriptor(), {{"mode", "REBOOT_COLD"}});
  for (const Descriptor* d :
       {ClusterCloudDetails::descriptor(), AzureClusterInfo::descriptor(), ClusterState::descriptor(),
        ClusterNodeState::descriptor(), ClusterOperationalStatus::descriptor(), ClusterServiceState::descriptor(),
        ClusterNodeReboot::descriptor()}) {
    ExpectDeclaredDefaults(d, {});
  }

  // se_from_marketplace has no row here although its getter returns MARKETPLACE when unset: that
  // value is the enum's first one, not a declared default. By contrast
  // persistence_key_rotate_period declares 0 explicitly and therefore has a row, even though an
  // unset number would read as 0 without it.
  ExpectDeclaredDefaults(ControllerProperties::descriptor(),
                         {{"unresponsive_se_reboot", "300"},
                          {"crashed_se_reboot", "900"},
                          {"se_offline_del", "172000"},
                          {"vs_se_create_fail", "1500"},
                          {"vs_se_vnic_fail", "300"},
                          {"vs_se_bootup_fail", "480"},
                          {"se_vnic_cooldown", "120"},
                          {"vs_se_vnic_ip_fail", "120"},
                          {"fatal_error_lease_time", "120"},
                          {"upgrade_lease_time", "360"},
                          {"query_host_fail", "180"},
                          {"vnic_op_fail_time", "180"},
                          {"dns_refresh_period", "60"},
                          {"se_create_timeout", "900"},
                          {"max_dead_se_in_grp", "1"},
                          {"dead_se_detection_timer", "360"},
                          {"api_idle_timeout", "15"},
                          {"allow_unauthenticated_nodes", "false"},
                          {"cluster_ip_gratuitous_arp_period", "60"},
                          {"vs_key_rotate_period", "360"},
                          {"secure_channel_controller_token_timeout", "60"},
                          {"secure_channel_se_token_timeout", "60"},
                          {"max_seq_vnic_failures", "3"},
                          {"vs_awaiting_se_timeout", "60"},
                          {"vs_apic_scaleout_timeout", "360"},
                          {"secure_channel_cleanup_timeout", "60"},
                          {"attach_ip_retry_interval", "360"},
                          {"attach_ip_retry_limit", "4"},
                          {"persistence_key_rotate_period", "0"},
                          {"allow_unauthenticated_apis", "false"},
                          {"warmstart_se_reconnect_wait_time", "480"},
                          {"vs_se_ping_fail", "60"},
                          {"se_failover_attempt_interval", "300"},
                          {"max_pcap_per_tenant", "4"},
                          {"seupgrade_fabric_pool_size", "20"},
                          {"seupgrade_segroup_min_dead_timeout", "360"},
                          {"allow_ip_forwarding", "false"},
                          {"appviewx_compat_mode", "false"},
                          {"upgrade_dns_ttl", "5"},
                          {"bm_use_ansible", "true"},
                          {"vs_se_attach_ip_fail", "3600"},
                          {"max_seq_attach_ip_failures", "3"},
                          {"cleanup_expired_authtoken_timeout_period", "60"},
                          {"cleanup_sessions_timeout_period", "60"},
                          {"consistency_check_timeout_period", "60"},
                          {"process_locked_useraccounts_timeout_period", "1"},
                          {"process_pki_profile_timeout_period", "1440"},
                          {"enable_memory_balancer", "true"},
                          {"warmstart_vs_resync_wait_time", "300"},
                          {"api_perf_logging_threshold", "10000"},
                          {"cloud_reconcile", "true"},
                          {"enable_api_sharding", "true"}});

  ExpectDeclaredDefaults(BackupConfiguration::descriptor(), {{"maximum_backups_stored", "4"}});
  // run_mode and frequency_unit are left out because they declare no default. scheduler_action
  // does declare one, and needs to: backup is value 2, while an enum field without a declaration
  // would read as its first value, the script action.
  ExpectDeclaredDefaults(Scheduler::descriptor(),
                         {{"enabled", "true"}, {"scheduler_action", "SCHEDULER_ACTION_BACKUP"}});
  ExpectDeclaredDefaults(Backup::descriptor(), {});
  ExpectDeclaredDefaults(RebalanceParams::descriptor(), {{"one_time", "false"}});

  ExpectDeclaredDefaults(SnmpV3UserParams::descriptor(),
                         {{"auth_type", "SNMP_V3_AUTH_MD5"}, {"priv_type", "SNMP_V3_PRIV_DES"}});
  ExpectDeclaredDefaults(SnmpV3Configuration::descriptor(), {});
  // sys_contact's default is our support address: only its presence is fixed.
  const FieldDescriptor* contact = Field(SnmpConfiguration::descriptor(), "sys_contact");
  // Fatal, since the checks below build on the default text. Without a declared default there
  // would be nothing meaningful to compare.
  ASSERT_TRUE(contact->has_default_value());
  EXPECT_THAT(contact->default_value_string(), ::testing::HasSubstr("@"));
  ExpectDeclaredDefaults(SnmpConfiguration::descriptor(),
                         {{"sys_contact", "\"" + contact->default_value_string() + "\""},
                          {"version", "SNMP_VER2"},
                          {"large_trap_payload", "false"}});
  ExpectDeclaredDefaults(SnmpTrapServer::descriptor(), {{"version", "SNMP_VER2"}, {"port", "162"}});
  ExpectDeclaredDefaults(SnmpTrapProfile::descriptor(), {});

  // These two files are walked by descriptor instead of by a list of types, so a message added to
  // either of them later is held to the same rule without an edit here.
  for (const char* file : {"disk_size.proto", "resource_usage.proto"}) {
    const FileDescriptor* f = DescriptorPool::generated_pool()->FindFileByName(file);
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < f->message_type_count(); ++i) ExpectDeclaredDefaults(f->message_type(i), {});
  }
}

TEST(ControllerSystemFiles, EnumNumberSets) {
  // The numbers in braces are the wire contract. Three enums, SMTPType, RebootMode and
  // SeFromMarketplace, start at 0; the others start at 1, which makes 0 an undeclared number for
  // them. ClusterObjState jumps from 4 to 8. Later tests rely on these borders when they feed
  // undeclared numbers to the parser.
  const EnumCase cases[] = {
      {NTPAuthAlgorithm_descriptor(), NTPAuthAlgorithm_IsValid, {1, 2}, NTPAuthAlgorithm_MIN, NTPAuthAlgorithm_MAX,
       NTPAuthAlgorithm_ARRAYSIZE, 1, 2},
      {SMTPType_descriptor(), SMTPType_IsValid, {0, 1, 2, 3}, SMTPType_MIN, SMTPType_MAX, SMTPType_ARRAYSIZE, 0, 3},
      {ClusterRole_descriptor(), ClusterRole_IsValid, {1, 2}, ClusterRole_MIN, ClusterRole_MAX, ClusterRole_ARRAYSIZE,
       1, 2},
      {ClusterStateValue_descriptor(), ClusterStateValue_IsValid, {1, 2, 3, 4, 5, 6, 7}, ClusterStateValue_MIN,
       ClusterStateValue_MAX, ClusterStateValue_ARRAYSIZE, 1, 7},
      {ClusterObjState_descriptor(), ClusterObjState_IsValid, {1, 2, 3, 4, 8, 9, 10, 11, 12}, ClusterObjState_MIN,
       ClusterObjState_MAX, ClusterObjState_ARRAYSIZE, 1, 12},
      {ClusterServiceObjState_descriptor(), ClusterServiceObjState_IsValid, {1, 2, 3, 4, 5}, ClusterServiceObjState_MIN,
       ClusterServiceObjState_MAX, ClusterServiceObjState_ARRAYSIZE, 1, 5},
      {ClusterServiceRole_descriptor(), ClusterServiceRole_IsValid, {1, 2}, ClusterServiceRole_MIN,
       ClusterServiceRole_MAX, ClusterServiceRole_ARRAYSIZE, 1, 2},
      {ClusterDetailedState_descriptor(), ClusterDetailedState_IsValid, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       ClusterDetailedState_MIN, ClusterDetailedState_MAX, ClusterDetailedState_ARRAYSIZE, 1, 10},
      {ControllerWorkersStateValue_descriptor(), ControllerWorkersStateValue_IsValid, {1, 2},
       ControllerWorkersStateValue_MIN, ControllerWorkersStateValue_MAX, ControllerWorkersStateValue_ARRAYSIZE, 1, 2},
      {RebootMode_descriptor(), RebootMode_IsValid, {0, 1, 2}, RebootMode_MIN, RebootMode_MAX, RebootMode_ARRAYSIZE,
       0, 2},
      {SeFromMarketplace_descriptor(), SeFromMarketplace_IsValid, {0, 1}, SeFromMarketplace_MIN, SeFromMarketplace_MAX,
       SeFromMarketplace_ARRAYSIZE, 0, 1},
      {SchedulerRunMode_descriptor(), SchedulerRunMode_IsValid, {1, 2, 3}, SchedulerRunMode_MIN, SchedulerRunMode_MAX,
       SchedulerRunMode_ARRAYSIZE, 1, 3},
      {SchedulerFrequencyUnit_descriptor(), SchedulerFrequencyUnit_IsValid, {1, 2, 3, 4, 5}, SchedulerFrequencyUnit_MIN,
       SchedulerFrequencyUnit_MAX, SchedulerFrequencyUnit_ARRAYSIZE, 1, 5},
      {SchedulerAction_descriptor(), SchedulerAction_IsValid, {1, 2}, SchedulerAction_MIN, SchedulerAction_MAX,
       SchedulerAction_ARRAYSIZE, 1, 2},
      {SNMP_VER_descriptor(), SNMP_VER_IsValid, {1, 2}, SNMP_VER_MIN, SNMP_VER_MAX, SNMP_VER_ARRAYSIZE, 1, 2},
      {SNMP_V3_AUTH_descriptor(), SNMP_V3_AUTH_IsValid, {1, 2}, SNMP_V3_AUTH_MIN, SNMP_V3_AUTH_MAX,
       SNMP_V3_AUTH_ARRAYSIZE, 1, 2},
      {SNMP_V3_PRIV_descriptor(), SNMP_V3_PRIV_IsValid, {1, 2}, SNMP_V3_PRIV_MIN, SNMP_V3_PRIV_MAX,
       SNMP_V3_PRIV_ARRAYSIZE, 1, 2},
  };
  for (const auto& c : cases) ExpectEnum(c);
}

// Walks the fields of the ten files, records which ones carry the sensitive mark or a reference
// option, and compares the collected results with the tables in one go. Equality works in both
// directions: a field that loses its mark fails, and so does a newly marked field that has no row
// here.
TEST(ControllerSystemFiles, SensitiveFieldsAndReferences) {
  // Exactly these fields of the ten files hold secrets.
  const std::set<std::string> sensitive = {
      "EmailConfiguration.auth_password",
      "ProxyConfiguration.password",
      "AzureUserPassCredentials.password",
      "AzureServicePrincipalCredentials.authentication_token",
      "OCICredentials.key_content",
      "OCICredentials.pass_phrase",
      "OCICredentials.fingerprint",
      "ControllerProperties.portal_token",
      "BackupConfiguration.backup_passphrase",
      "SnmpV3UserParams.auth_passphrase",
      "SnmpV3UserParams.priv_passphrase",
      "SnmpConfiguration.community",
      "SnmpTrapServer.community",
  };
  // Every reference option of the ten files, as "option=target".
  const std::map<std::string, std::string> references = {
      {"AdminAuthConfiguration.auth_profile_uuid", "refers_to=AuthProfile"},
      {"PortalConfiguration.sslkeyandcertificate_uuids", "refers_to=SSLKeyAndCertificate"},
      {"PortalConfiguration.sslprofile_uuid", "refers_to=SSLProfile"},
      {"SecureChannelConfiguration.sslkeyandcertificate_uuids", "refers_to=SSLKeyAndCertificate"},
      {"SystemConfiguration.dns_virtualservice_uuids", "disp_hyperlink_to=VirtualService"},
      {"Cluster.tenant_uuid", "belongs_to=Tenant"},
      {"ClusterCloudDetails.tenant_uuid", "belongs_to=Tenant"},
      {"AzureClusterInfo.cloud_credential_uuid", "hyperlink_to=CloudConnectorUser"},
      {"BackupConfiguration.ssh_user_uuid", "weak_refers_to=CloudConnectorUser"},
      {"BackupConfiguration.tenant_uuid", "belongs_to=Tenant"},
      {"Scheduler.backup_config_uuid", "weak_refers_to=BackupConfiguration"},
      {"Scheduler.run_script_uuid", "weak_refers_to=AlertScriptConfig"},
      {"Scheduler.tenant_uuid", "belongs_to=Tenant"},
      {"Backup.scheduler_uuid", "hyperlink_to=Scheduler"},
      {"Backup.backup_config_uuid", "hyperlink_to=BackupConfiguration"},
      {"Backup.tenant_uuid", "belongs_to=Tenant"},
      {"RebalanceParams.se_group_uuid", "hyperlink_to=ServiceEngineGroup"},
      {"SnmpTrapProfile.tenant_uuid", "belongs_to=Tenant"},
  };
  const struct {
    const char* name;
    // The five options are separate extensions but their generated identifiers share one C++ type,
    // so pointers to them fit into a single array and one loop can query them by turns.
    const decltype(refers_to)* id;
  } reference_options[] = {{"refers_to", &refers_to},
                           {"weak_refers_to", &weak_refers_to},
                           {"belongs_to", &belongs_to},
                           {"hyperlink_to", &hyperlink_to},
                           {"disp_hyperlink_to", &disp_hyperlink_to}};

  std::set<std::string> seen_sensitive;
  std::map<std::string, std::string> seen_references;
  for (const char* name : {"system.proto", "system_runtime.proto", "clustering.proto", "controller_properties.proto",
                           "scheduler.proto", "backup.proto", "rebalance.proto", "snmp.proto", "disk_size.proto",
                           "resource_usage.proto"}) {
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(name);
    ASSERT_NE(file, nullptr) << name;
    // Visits the messages declared directly in the file. Fields of a message nested inside another
    // one would not be reached by this loop.
    for (int m = 0; m < file->message_type_count(); ++m) {
      const Descriptor* d = file->message_type(m);
      for (int i = 0; i < d->field_count(); ++i) {
        const auto& o = d->field(i)->options();
        const std::string full = d->field(i)->full_name();
        // Presence and value are checked separately. A field that carries the option with the
        // value false is still entered in the set, and the expectation on the next line reports
        // it, so the mark can't be switched off quietly.
        if (o.HasExtension(f_sensitive)) {
          EXPECT_TRUE(o.GetExtension(f_sensitive)) << full;
          seen_sensitive.insert(full);
        }
        for (const auto& r : reference_options) {
          if (o.HasExtension(*r.id)) {
            // Must run before the assignment below it: the map keeps one entry per field, so a
            // second reference option would overwrite the first and the final comparison would see
            // just the last one.
            EXPECT_EQ(seen_references.count(full), 0u) << full << " has two reference options";
            seen_references[full] = std::string(r.name) + "=" + o.GetExtension(*r.id);
          }
        }
      }
    }
  }
  EXPECT_EQ(seen_sensitive, sensitive);
  EXPECT_EQ(seen_references, references);
}

// ---- system.proto -------------------------------------------------------------------

TEST(SystemConfigurationSchema, RequiredFieldsBelowTheObject) {
  // Starts from an empty record and adds one thing at a time. uuid is the single required field at
  // the top level; the remaining conditions come from messages further down, and they apply only
  // once such a message is present.
  SystemConfiguration c;
  EXPECT_FALSE(c.IsInitialized());
  EXPECT_THAT(c.InitializationErrorString(), ::testing::HasSubstr("uuid"));
  // The two tag bytes 0x88 0x01 combine to 8 + 1 * 128 = 136, which is field 17 with wire type 0,
  // followed by the value 1. The bytes are well formed, yet ParseFromString returns false because
  // it also demands the required fields.
  EXPECT_FALSE(SystemConfiguration().ParseFromString(Bytes({0x88, 0x01, 0x01})));  // docker_mode only
  c.set_uuid("u");
  EXPECT_TRUE(c.IsInitialized());

  // Sections without required fields below them never make it uninitialized.
  c.mutable_portal_configuration()->set_http_port(80);
  // Calling a mutable accessor creates the section even though nothing is stored in it. That
  // matters here: an absent section would be skipped by the check for required fields, a present
  // one is searched.
  c.mutable_linux_configuration();
  c.mutable_snmp_configuration()->mutable_snmp_v3_config()->mutable_user();
  c.mutable_global_tenant_config();
  c.mutable_ntp_configuration()->add_ntp_authentication_keys();  // key_number is only f_mandatory
  EXPECT_TRUE(c.IsInitialized());

  // Each row damages an otherwise complete configuration in one place and names the path expected
  // in the error text. The lambdas capture nothing, so they convert to plain function pointers.
  // The email row needs only an empty section: smtp_type has a declared default, but a required
  // field must be present, and a default doesn't count as presence.
  const struct {
    const char* what;
    void (*spoil)(SystemConfiguration*);
    const char* path;
  } spoilers[] = {
      {"proxy without port", [](SystemConfiguration* s) { s->mutable_proxy_configuration()->set_host("h"); },
       "proxy_configuration.port"},
      {"proxy without host", [](SystemConfiguration* s) { s->mutable_proxy_configuration()->set_port(3128); },
       "proxy_configuration.host"},
      {"email without smtp_type", [](SystemConfiguration* s) { s->mutable_email_configuration(); },
       "email_configuration.smtp_type"},
      {"dns server without type",
       [](SystemConfiguration* s) { s->mutable_dns_configuration()->add_server_list()->set_addr("1.1.1.1"); },
       "dns_configuration.server_list[0].type"},
      {"ntp server address without type",
       [](SystemConfiguration* s) { s->mutable_ntp_configuration()->add_ntp_servers()->mutable_server(); },
       "ntp_configuration.ntp_servers[0].server.addr"},
      {"mapping rule without index",
       [](SystemConfiguration* s) { s->mutable_admin_auth_configuration()->add_mapping_rules(); },
       "admin_auth_configuration.mapping_rules[0].index"},
      {"access match without criteria",
       [](SystemConfiguration* s) { s->mutable_mgmt_ip_access_control()->mutable_snmp_access(); },
       "mgmt_ip_access_control.snmp_access.match_criteria"},
  };
  for (const auto& s : spoilers) {
    // Every row works on a fresh copy of the initialized record. If the rows shared one object,
    // the gaps left by earlier rows would keep it uninitialized and later rows would prove
    // nothing.
    SystemConfiguration copy = c;
    s.spoil(&copy);
    EXPECT_FALSE(copy.IsInitialized()) << s.what;
    // The error text lists missing fields by their path from the root, with an index for repeated
    // entries, as in dns_configuration.server_list[0].type. Matching on the path shows that the
    // intended field is missing and not some other one.
    EXPECT_THAT(copy.InitializationErrorString(), ::testing::HasSubstr(s.path)) << s.what;
  }
}

TEST(SystemConfigurationSchema, DefaultsReadWhileAbsent) {
  SystemConfiguration c;
  // Reading through an absent section returns the shared default instance of its type, whose
  // fields give their declared defaults.
  EXPECT_EQ(c.email_configuration().smtp_type(), SMTP_LOCAL_HOST);
  // Placed after the read on purpose: a const accessor must not create the section, so presence
  // still has to be false here.
  EXPECT_FALSE(c.has_email_configuration());
  const PortalConfiguration& portal = c.portal_configuration();
  EXPECT_TRUE(portal.enable_https() && portal.redirect_to_https() && portal.enable_http() &&
              portal.enable_clickjacking_protection());
  EXPECT_EQ(portal.sslprofile_uuid(), "System-Standard-Portal");
  EXPECT_EQ(c.email_configuration().mail_server_name(), "localhost");
  EXPECT_EQ(c.email_configuration().mail_server_port(), 25u);
  EXPECT_TRUE(c.admin_auth_configuration().allow_local_user_login());
  EXPECT_EQ(NTPAuthenticationKey().algorithm(), NTP_AUTH_ALGORITHM_MD5);

  EmailConfiguration e;
  e.set_smtp_type(SMTP_NONE);
  e.set_mail_server_name("mx");
  e.set_mail_server_port(587);
  // Clear goes back to the declared defaults, not to zero or empty text: the port returns to 25
  // and not 0. It also drops presence, which the last check of this test confirms.
  e.Clear();
  EXPECT_EQ(e.smtp_type(), SMTP_LOCAL_HOST);
  EXPECT_EQ(e.mail_server_name(), "localhost");
  EXPECT_EQ(e.mail_server_port(), 25u);
  EXPECT_FALSE(e.has_smtp_type());
}

TEST(SystemConfigurationSchema, UnknownNumbersAndGaps) {
  // smtp_type 4 is kept as unknown; the record stays uninitialized.
  EmailConfiguration e;
  // 0x08 is the tag of field 1 with wire type 0, and 4 lies just past the last SMTPType value, 3.
  // The partial parse is needed because the required field ends up unset, which would make the
  // full parse fail.
  ASSERT_TRUE(e.ParsePartialFromString(Bytes({0x08, 0x04})));
  EXPECT_FALSE(e.has_smtp_type());
  EXPECT_EQ(UnknownVarints(e, 1), std::vector<uint64_t>{4});
  EXPECT_FALSE(e.IsInitialized());
  // The undeclared number is written back unchanged, so a program built with an older schema can
  // pass a record on without losing the value. The partial form is used because serializing in
  // full expects an initialized record.
  EXPECT_EQ(e.SerializePartialAsString(), Bytes({0x08, 0x04}));

  NTPAuthenticationKey k;
  // The bytes hold field 2 with the value 3, then field 1 with the value 0. algorithm is field 2
  // and accepts 1 and 2, so the 3 goes to the unknown fields. The record has no required field, so
  // the full parse succeeds.
  ASSERT_TRUE(k.ParseFromString(Bytes({0x10, 0x03, 0x08, 0x00})));
  EXPECT_FALSE(k.has_algorithm());
  EXPECT_EQ(k.algorithm(), NTP_AUTH_ALGORITHM_MD5);
  // The order differs from the input: known fields are written first, and the unknown ones follow.
  // Field 1 therefore moves ahead of field 2. Comparing the output with the input bytes would fail
  // here although no data is lost.
  EXPECT_EQ(k.SerializeAsString(), Bytes({0x08, 0x00, 0x10, 0x03}));

  // Field 2 of SystemConfiguration is never assigned.
  SystemConfiguration c;
  // 0x12 is field 2 with wire type 2, here carrying one byte. It comes before uuid in the input
  // and after it in the output, because it is stored as an unknown field.
  ASSERT_TRUE(c.ParseFromString(Bytes({0x12, 0x01, 'x', 0x0A, 0x01, 'u'})));
  EXPECT_EQ(c.SerializeAsString(), Bytes({0x0A, 0x01, 'u', 0x12, 0x01, 'x'}));

  // The two Azure credential records share no field number.
  AzureUserPassCredentials up;
  up.set_username("a");
  up.set_password("b");
  up.set_tenant_name("c");
  AzureServicePrincipalCredentials sp;
  // Parsing one record's bytes as the other type shows whether their numbers are disjoint. With a
  // shared number, a user name or password would turn up under an unrelated field; here the three
  // strings must all land in the unknown fields, which the count of 3 verifies.
  ASSERT_TRUE(sp.ParseFromString(up.SerializeAsString()));
  EXPECT_FALSE(sp.has_application_id() || sp.has_authentication_token() || sp.has_tenant_id());
  EXPECT_EQ(sp.GetReflection()->GetUnknownFields(sp).field_count(), 3);
}

// Checks the option values attached to the messages, fields and enum values of the file. These are
// annotations that the protobuf runtime stores but doesn't act on: a range or an element limit
// listed here does not make a parse or a setter fail.
TEST(SystemConfigurationSchema, Options) {
  const auto& so = SystemConfiguration::descriptor()->options();
  // GetExtension returns the option's default when it is absent. For a boolean expected to be true
  // this one check is enough, since an unset boolean option reads as false unless the option
  // declares otherwise.
  EXPECT_TRUE(so.GetExtension(db_notification));
  EXPECT_EQ(so.GetExtension(m_must), "SystemConfigurationCheck");
  EXPECT_EQ(so.GetExtension(m_default), "SystemConfigurationDefault");
  EXPECT_EQ(MgmtIpAccessControl::descriptor()->options().GetExtension(m_must), "MgmtIpAccessControlCheck");
  EXPECT_EQ(NTPAuthenticationKey::descriptor()->options().GetExtension(key), "key_number");
  EXPECT_EQ(SystemConfigurationRuntime::descriptor()->options().ByteSizeLong(), 0u);

  const auto* key_number = Field(NTPAuthenticationKey::descriptor(), "key_number");
  EXPECT_TRUE(key_number->options().GetExtension(f_mandatory));
  EXPECT_EQ(key_number->options().GetExtension(range), "1-65534");
  EXPECT_EQ(Field(PortalConfiguration::descriptor(), "sslkeyandcertificate_uuids")->options().GetExtension(max_elements),
            2);
  EXPECT_EQ(
      Field(SecureChannelConfiguration::descriptor(), "sslkeyandcertificate_uuids")->options().GetExtension(max_elements),
      1);
  for (const char* f : {"motd", "banner"}) {
    const auto& o = Field(LinuxConfiguration::descriptor(), f)->options();
    EXPECT_TRUE(o.GetExtension(f_stdin)) << f;
    EXPECT_TRUE(o.GetExtension(f_skip_input_check)) << f;
  }
  EXPECT_TRUE(Field(SystemConfiguration::descriptor(), "docker_mode")->options().GetExtension(f_immutable));
  EXPECT_EQ(Field(AdminAuthConfiguration::descriptor(), "mapping_rules")->options().GetExtension(ordered_by), "index");
  // Portal switches carry no help text.
  for (const char* f : {"enable_https", "redirect_to_https", "enable_http"}) {
    // Zero bytes means no option of any kind, so adding a help text to one of these fields makes
    // the check fail until the list is updated.
    EXPECT_EQ(Field(PortalConfiguration::descriptor(), f)->options().ByteSizeLong(), 0u) << f;
  }

  const struct {
    const EnumDescriptor* e;
    int number;
    // The trailing underscore keeps the member apart from `text`, the option identifier that is
    // passed to GetExtension in the loop below.
    const char* text_;
    const char* description;  // nullptr: none
  } values[] = {
      {NTPAuthAlgorithm_descriptor(), 1, "MD5", "MD5 Message Digest"},
      {NTPAuthAlgorithm_descriptor(), 2, "SHA1", "SHA1 Message Digest"},
      {SMTPType_descriptor(), 0, "No SMTP", nullptr},
      {SMTPType_descriptor(), 1, "Local Host", nullptr},
      {SMTPType_descriptor(), 2, "SMTP Server", nullptr},
      {SMTPType_descriptor(), 3, "Anonymous SMTP Server", nullptr},
  };
  for (const auto& v : values) {
    // The lookup returns null for an undeclared number and the result is used at once, so each
    // number in the table has to be a declared value of its enum.
    const auto& o = v.e->FindValueByNumber(v.number)->options();
    EXPECT_EQ(o.GetExtension(text), v.text_);
    // Presence is compared first and the text only when a row has one. A null pointer can't be
    // compared with a string, so nullptr works purely as the marker for a value without a
    // description.
    EXPECT_EQ(o.HasExtension(e_description), v.description != nullptr);
    if (v.description != nullptr) {
      EXPECT_EQ(o.GetExtension(e_description), v.description);
    }
  }
}

// ---- clustering.proto -----------------------------------------------------------------

TEST(ClusterSchema, WorkedEncodings) {
  // mode is required and also has a default. Reading it gives REBOOT_COLD straight away, but the
  // record counts as complete only after the setter is called, even when the value set is the
  // same. The encoding is then the tag of field 1 and the value 0.
  ClusterReboot reboot;
  EXPECT_EQ(reboot.mode(), REBOOT_COLD);
  EXPECT_FALSE(reboot.IsInitialized());
  reboot.set_mode(REBOOT_COLD);
  EXPECT_TRUE(reboot.IsInitialized());
  EXPECT_EQ(reboot.SerializeAsString(), Bytes({0x08, 0x00}));

  ClusterNodeReboot node_reboot;
  EXPECT_FALSE(node_reboot.IsInitialized());
  // An empty string satisfies a required field: the check looks at presence, not at content.
  node_reboot.set_node_name("");
  EXPECT_TRUE(node_reboot.IsInitialized());

  Cluster cluster;
  cluster.set_uuid("c");
  cluster.set_name("n");
  cluster.set_tenant_uuid("t");
  // The tag bytes 0xA2 0x06 combine to 34 + 6 * 128 = 802. Shifted right by three bits that is
  // field 100, and the low bits give wire type 2. Because fields are written in number order, the
  // tenant comes last.
  EXPECT_EQ(cluster.SerializeAsString(), Bytes({0x0A, 0x01, 'c', 0x12, 0x01, 'n', 0xA2, 0x06, 0x01, 't'}));

  // roles is written unpacked; the packed form parses too, and invalid
  // elements go to the unknown fields.
  ClusterServiceState s;
  s.set_name("x");
  s.set_state(CLUSTER_ACTIVE);
  s.add_roles(SERVICE_ROLE_FOLLOWER);
  s.add_roles(SERVICE_ROLE_LEADER);
  // 0x10 0x02 is the state, value 2. Then 0x20, field 4 with wire type 0, is repeated in front of
  // each role. The roles stay in the order in which they were added, follower (2) before leader
  // (1), and aren't sorted by number.
  EXPECT_EQ(s.SerializeAsString(), Bytes({0x0A, 0x01, 'x', 0x10, 0x02, 0x20, 0x02, 0x20, 0x01}));
  ClusterServiceState packed;
  // 0x22 is again field 4 but with wire type 2: three packed elements 2, 3 and 1. A single
  // unpacked element 0 follows under the tag 0x20. The parser accepts both forms in one message,
  // keeps 2 and 1 as roles and sets 3 and 0 aside in the order they were met.
  ASSERT_TRUE(packed.ParseFromString(Bytes({0x0A, 0x01, 'x', 0x10, 0x02, 0x22, 0x03, 0x02, 0x03, 0x01, 0x20, 0x00})));
  EXPECT_THAT(packed.roles(), ::testing::ElementsAre(SERVICE_ROLE_FOLLOWER, SERVICE_ROLE_LEADER));
  EXPECT_EQ(UnknownVarints(packed, 4), (std::vector<uint64_t>{3, 0}));
}

TEST(ClusterSchema, RequiredFieldsAndUndeclaredStates) {
  Cluster c;
  c.set_uuid("c");
  EXPECT_FALSE(c.IsInitialized());
  c.set_name("n");
  EXPECT_TRUE(c.IsInitialized());  // no node at all is fine: min_elements is not enforced
  // An empty node is enough to make the whole cluster incomplete, since the check descends into
  // each entry of a repeated field. Giving the node an address and an address type completes it
  // again; its name isn't needed.
  c.add_nodes();
  EXPECT_FALSE(c.IsInitialized());
  c.mutable_nodes(0)->mutable_ip()->set_addr("10.0.0.1");
  c.mutable_nodes(0)->mutable_ip()->set_type(V4);
  EXPECT_TRUE(c.IsInitialized());
  // public_ip_or_name may be left out, but once it exists its own required fields apply. The
  // address alone is not enough, and the error text points at the missing type.
  c.mutable_nodes(0)->mutable_public_ip_or_name()->set_addr("ctl.example");
  EXPECT_FALSE(c.IsInitialized());
  EXPECT_THAT(c.InitializationErrorString(), ::testing::HasSubstr("nodes[0].public_ip_or_name.type"));
  c.mutable_nodes(0)->mutable_public_ip_or_name()->set_type(DNS);
  // This brings the list to 1 + 8 = 9 nodes, above the max_elements value of 7 that the options
  // test expects, and the record is still complete. The copy from node 0 works while the list
  // grows because elements of a repeated message field keep their address.
  for (int i = 0; i < 8; ++i) *c.add_nodes() = c.nodes(0);
  EXPECT_TRUE(c.IsInitialized());

  ClusterState state;
  EXPECT_FALSE(state.IsInitialized());
  // The required section only has to exist. Nothing inside it is required, so creating it empty
  // completes the record.
  state.mutable_cluster_state();
  EXPECT_TRUE(state.IsInitialized());
  // A timestamp needs both of its parts. Seconds alone make the tree incomplete again, and setting
  // the microseconds to 0 repairs it, since a zero that was set explicitly counts as present.
  state.mutable_cluster_state()->mutable_last_changed_time()->set_secs(1);
  EXPECT_FALSE(state.IsInitialized());
  state.mutable_cluster_state()->mutable_last_changed_time()->set_usecs(0);
  EXPECT_TRUE(state.IsInitialized());
  state.add_service_states()->set_name("s");
  state.mutable_service_states(0)->set_state(CLUSTER_STARTING);
  // The service entry already has its name and state, so the failure on the next line comes from
  // the empty entry added here, one level deeper.
  state.mutable_service_states(0)->add_cluster_nodes();
  EXPECT_FALSE(state.IsInitialized());

  // A node state whose only state on the wire is 5, 6 or 7 stays uninitialized.
  for (int n : {0, 5, 6, 7, 13}) {
    ClusterNodeState ns;
    // Field 1 holds 'a', field 2 holds 1 and 0x18 is the tag of field 3, the state. As the
    // undeclared number isn't stored in the field, the required state stays unset and the getter
    // falls back to the first enum value, CLUSTER_STARTING. Callers therefore need has_state to
    // tell this from a node that really is starting.
    ASSERT_TRUE(ns.ParsePartialFromString(Bytes({0x0A, 0x01, 'a', 0x10, 0x01, 0x18, n})));
    EXPECT_FALSE(ns.has_state()) << n;
    EXPECT_EQ(ns.state(), CLUSTER_STARTING);
    EXPECT_FALSE(ns.IsInitialized()) << n;
  }
  ClusterNodeState unset;
  EXPECT_EQ(unset.role(), CLUSTER_LEADER);

  // Optional enums: an undeclared number leaves the record initialized.
  ClusterRuntime rt;
  // Here the full parse succeeds with an undeclared number, 3 where 1 and 2 are declared, because
  // no required field depends on it. The getter then returns the default, and the number itself
  // remains available among the unknown fields.
  ASSERT_TRUE(rt.ParseFromString(Bytes({0x08, 0x03})));
  EXPECT_EQ(rt.overall_state(), CONTROLLER_WORKERS_INITIALIZING);
  EXPECT_EQ(UnknownVarints(rt, 1), std::vector<uint64_t>{3});
  ClusterOperationalStatus os;
  ASSERT_TRUE(os.ParseFromString(Bytes({0x08, 0x08})));
  EXPECT_EQ(os.state(), CLUSTER_UP_HA_ACTIVE);
  ClusterReboot r;
  // The same number 3 in a required enum field has a different outcome: it counts as missing, so
  // the full parse reports failure.
  EXPECT_FALSE(r.ParseFromString(Bytes({0x08, 0x03})));
}

TEST(ClusterSchema, DefaultsAndClear) {
  ClusterNode n;
  EXPECT_EQ(n.name(), "node");
  n.set_name("ctl-1");
  // Clearing a single field restores its declared default as well, not an empty string.
  n.clear_name();
  EXPECT_EQ(n.name(), "node");
  EXPECT_FALSE(n.has_name());
  Cluster c;
  EXPECT_TRUE(c.rejoin_nodes_automatically());
  c.set_rejoin_nodes_automatically(false);
  c.Clear();
  EXPECT_TRUE(c.rejoin_nodes_automatically());
  ClusterRuntime rt;
  EXPECT_EQ(rt.overall_state(), CONTROLLER_WORKERS_INITIALIZING);
  EXPECT_FALSE(rt.upgrade_in_progress());
  EXPECT_TRUE(rt.IsInitialized());

  EXPECT_TRUE(Cluster::descriptor()->options().GetExtension(db_notification));
  for (int i = 0; i < Cluster::descriptor()->file()->message_type_count(); ++i) {
    const Descriptor* d = Cluster::descriptor()->file()->message_type(i);
    // Cluster is the one message of the file that carries options, checked just above, so it is
    // skipped here and the rest must have none.
    if (d == Cluster::descriptor()) continue;
    EXPECT_EQ(d->options().ByteSizeLong(), 0u) << d->name();
  }
  const auto& nodes = Field(Cluster::descriptor(), "nodes")->options();
  EXPECT_EQ(nodes.GetExtension(min_elements), 1);
  EXPECT_EQ(nodes.GetExtension(max_elements), 7);
  // The only enum value option of the file.
  const FileDescriptor* file = Cluster::descriptor()->file();
  // Counting the annotated values and then looking at REBOOT_CLEAN pins down both facts: there is
  // exactly one such value in the file, and this is it. The count alone would also accept a
  // description that had moved to another value.
  int value_options = 0;
  for (int e = 0; e < file->enum_type_count(); ++e) {
    for (int v = 0; v < file->enum_type(e)->value_count(); ++v) {
      if (file->enum_type(e)->value(v)->options().ByteSizeLong() != 0) ++value_options;
    }
  }
  EXPECT_EQ(value_options, 1);
  EXPECT_EQ(RebootMode_descriptor()->FindValueByNumber(REBOOT_CLEAN)->options().GetExtension(e_description),
            "Clears all configuration");
}

// ---- controller_properties.proto ------------------------------------------------------

TEST(ControllerPropertiesSchema, DefaultsPresenceAndEncoding) {
  ControllerProperties p;
  EXPECT_FALSE(p.IsInitialized());
  p.set_uuid("u");
  EXPECT_TRUE(p.IsInitialized());
  // The record has dozens of fields with defaults, but just the uuid is written. Defaults never
  // reach the wire by themselves, so a reader with another schema version would fill in its own.
  EXPECT_EQ(p.SerializeAsString(), Bytes({0x0A, 0x01, 'u'}));
  EXPECT_EQ(p.persistence_key_rotate_period(), 0u);
  EXPECT_EQ(p.se_from_marketplace(), MARKETPLACE);
  EXPECT_TRUE(p.bm_use_ansible() && p.enable_memory_balancer() && p.cloud_reconcile() && p.enable_api_sharding());

  // A field set to its default value is present and written (tag 0x88 0x02).
  p.set_persistence_key_rotate_period(0);
  EXPECT_TRUE(p.has_persistence_key_rotate_period());
  EXPECT_EQ(p.SerializeAsString(), Bytes({0x0A, 0x01, 'u', 0x88, 0x02, 0x00}));

  // Expiry-warning days: one tag per element; the packed form parses too, mixed.
  ControllerProperties days;
  days.add_ssl_certificate_expiry_warning_days(30);
  days.add_ssl_certificate_expiry_warning_days(7);
  // 0xB8 0x02 is 56 + 256 = 312, field 39 with wire type 0, and it is repeated for 30 and for 7.
  // The partial form is used because uuid is not set in this record.
  EXPECT_EQ(days.SerializePartialAsString(), Bytes({0xB8, 0x02, 0x1E, 0xB8, 0x02, 0x07}));
  ControllerProperties mixed;
  // An unpacked 30, then under 0xBA 0x02 (field 39, wire type 2) a packed block of two bytes with
  // 7 and 1, then an unpacked 7. The elements are appended as they are met, and the second 7 is
  // kept: the list does not remove duplicates.
  ASSERT_TRUE(mixed.ParsePartialFromString(Bytes({0xB8, 0x02, 0x1E, 0xBA, 0x02, 0x02, 0x07, 0x01, 0xB8, 0x02, 0x07})));
  EXPECT_THAT(mixed.ssl_certificate_expiry_warning_days(), ::testing::ElementsAre(30u, 7u, 1u, 7u));

  // se_from_marketplace 2 goes to the unknown fields under 58.
  ControllerProperties m;
  // 0xD0 0x03 is 80 + 3 * 128 = 464, field 58 with wire type 0. SeFromMarketplace declares 0 and
  // 1, so 2 is the first number past its end.
  ASSERT_TRUE(m.ParsePartialFromString(Bytes({0xD0, 0x03, 0x02})));
  EXPECT_FALSE(m.has_se_from_marketplace());
  EXPECT_EQ(m.se_from_marketplace(), MARKETPLACE);
  EXPECT_EQ(UnknownVarints(m, 58), std::vector<uint64_t>{2});
  EXPECT_EQ(m.SerializePartialAsString(), Bytes({0xD0, 0x03, 0x02}));

  // Clear restores every declared default and drops the list.
  ControllerProperties c;
  // The three changes cover a number, a boolean whose default is true, and a list, which all go
  // back to their initial state in different ways: to 172000, to true and to no elements.
  c.set_se_offline_del(1);
  c.set_cloud_reconcile(false);
  c.add_ssl_certificate_expiry_warning_days(1);
  c.Clear();
  EXPECT_EQ(c.se_offline_del(), 172000u);
  EXPECT_TRUE(c.cloud_reconcile());
  EXPECT_EQ(c.ssl_certificate_expiry_warning_days_size(), 0);
}

TEST(ControllerPropertiesSchema, Options) {
  const auto& mo = ControllerProperties::descriptor()->options();
  EXPECT_TRUE(mo.GetExtension(db_notification));
  EXPECT_EQ(mo.GetExtension(m_default), "ControllerPropertiesDefault");
  const auto* d = ControllerProperties::descriptor();

  // The job periods: help texts starting "Period for", all in minutes.
  const std::map<std::string, std::string> periods = {
      {"dns_refresh_period", "Period for refresh pool and gslb DNS job"},
      {"cluster_ip_gratuitous_arp_period", "Period for cluster ip gratuitous arp job"},
      {"vs_key_rotate_period", "Period for rotate VS keys job"},
      {"secure_channel_cleanup_timeout", "Period for secure channel cleanup job"},
      {"persistence_key_rotate_period", "Period for rotate app persistence keys job"},
      {"cleanup_expired_authtoken_timeout_period", "Period for auth token cleanup job"},
      {"cleanup_sessions_timeout_period", "Period for sessions cleanup job"},
      {"consistency_check_timeout_period", "Period for consistency check job"},
      {"process_locked_useraccounts_timeout_period", "Period for process locked user accounts job"},
      {"process_pki_profile_timeout_period", "Period for process PKI profile job"},
  };
  std::map<std::string, std::string> seen;
  for (int i = 0; i < d->field_count(); ++i) {
    const std::string text = d->field(i)->options().GetExtension(f_description);
    // Searching backwards from position 0 can match at the start of the text only, which makes
    // this a prefix test. Fields without a help text yield the option's default and are passed
    // over.
    if (text.rfind("Period for", 0) == 0) {
      seen[d->field(i)->name()] = text;
      EXPECT_EQ(d->field(i)->options().GetExtension(units), MIN) << d->field(i)->name();
    }
  }
  EXPECT_EQ(seen, periods);

  // Zero lies outside the range 1-1051200, so it needs its entry among the special values, where
  // it means disabled. It is also the declared default of persistence_key_rotate_period. With
  // minutes as the unit, the upper bound is 1051200 / 1440 = 730 days.
  for (const char* f : {"vs_key_rotate_period", "persistence_key_rotate_period"}) {
    EXPECT_EQ(Field(d, f)->options().GetExtension(range), "1-1051200") << f;
    EXPECT_EQ(Field(d, f)->options().GetExtension(special_values), "{ 0 : 'Disabled' }") << f;
  }
  EXPECT_EQ(Field(d, "api_idle_timeout")->options().GetExtension(range), "0-1440");
  EXPECT_EQ(Field(d, "ssl_certificate_expiry_warning_days")->options().GetExtension(units), DAYS);
  EXPECT_EQ(Field(d, "api_perf_logging_threshold")->options().GetExtension(units), MILLISECONDS);
  EXPECT_EQ(Field(d, "unresponsive_se_reboot")->options().GetExtension(units), SEC);
  // The option is compared as plain text, so spacing counts: this list has no blank after its
  // comma, while the one for se_from_marketplace has one.
  EXPECT_EQ(Field(d, "portal_token")->options().GetExtension(introduced_in), "16.4.6,17.1.2");
  EXPECT_EQ(Field(d, "se_from_marketplace")->options().GetExtension(introduced_in), "18.1.4, 18.2.1");
  for (const char* bare : {"uuid", "dummy", "max_dead_se_in_grp", "allow_unauthenticated_nodes"}) {
    EXPECT_EQ(Field(d, bare)->options().ByteSizeLong(), 0u) << bare;
  }
  EXPECT_EQ(SeFromMarketplace_descriptor()->FindValueByNumber(IMAGE)->options().GetExtension(e_description),
            "Deploy SE from Controller Image");
}

// ---- scheduler.proto and backup.proto -------------------------------------------------

TEST(SchedulerAndBackupSchema, RequiredFieldsDefaultsAndEncoding) {
  Scheduler s;
  // None of these fields has been set. enabled and scheduler_action read their declared defaults,
  // while run_mode and frequency_unit read the first value of their enums.
  EXPECT_TRUE(s.enabled());
  EXPECT_EQ(s.run_mode(), RUN_MODE_PERIODIC);
  EXPECT_EQ(s.frequency_unit(), SCHEDULER_FREQUENCY_UNIT_MIN);
  EXPECT_EQ(s.scheduler_action(), SCHEDULER_ACTION_BACKUP);
  s.set_uuid("u");
  EXPECT_FALSE(s.IsInitialized());
  s.set_name("n");
  s.set_frequency(90);  // outside the range; not enforced
  s.set_tenant_uuid("t");
  ASSERT_TRUE(s.IsInitialized());
  // 0x38 is field 7 with wire type 0 and 0x5A is 90, the frequency set above. The flag enabled
  // doesn't appear although it reads as true, because it was never set. The tenant again uses
  // field 100.
  EXPECT_EQ(s.SerializeAsString(), Bytes({0x0A, 0x01, 'u', 0x12, 0x01, 'n', 0x38, 0x5A, 0xA2, 0x06, 0x01, 't'}));

  // 0 and 4 enclose the run modes 1 to 3, and both are also undeclared for the scheduler action,
  // which knows 1 and 2.
  for (int bad : {0, 4}) {
    Scheduler q;
    // 0x20 is field 4 (run_mode), 0x40 field 8 (frequency_unit) and 0x58 field 11
    // (scheduler_action). Using bad + 2 for the unit gives 2 in the first round and 6 in the
    // second, so one loop sees a unit that is stored and one that isn't, next to two fields that
    // are refused both times.
    ASSERT_TRUE(q.ParsePartialFromString(Bytes({0x20, bad, 0x40, bad + 2, 0x58, bad})));
    EXPECT_FALSE(q.has_run_mode() || q.has_scheduler_action()) << bad;
    EXPECT_EQ(q.run_mode(), RUN_MODE_PERIODIC);
    EXPECT_EQ(q.scheduler_action(), SCHEDULER_ACTION_BACKUP);
    EXPECT_EQ(UnknownVarints(q, 4), std::vector<uint64_t>{static_cast<uint64_t>(bad)});
    EXPECT_EQ(UnknownVarints(q, 11), std::vector<uint64_t>{static_cast<uint64_t>(bad)});
    // frequency_unit 2 and 6: the first is a value, the second is not.
    EXPECT_EQ(q.has_frequency_unit(), bad + 2 <= 5) << bad;
  }

  BackupConfiguration b;
  EXPECT_EQ(b.maximum_backups_stored(), 4u);
  EXPECT_FALSE(b.save_local() || b.upload_to_remote_host());
  b.set_uuid("u");
  EXPECT_FALSE(b.IsInitialized());
  b.set_name("n");
  // The dependency between this flag and the host name can't be expressed by required fields, so
  // the runtime accepts the combination.
  b.set_upload_to_remote_host(true);  // no remote_hostname: still initialized
  EXPECT_TRUE(b.IsInitialized());

  Backup backup;
  backup.set_uuid("u");
  EXPECT_FALSE(backup.IsInitialized());
  backup.set_file_name("f");
  // References are plain strings to the runtime. The name of a scheduler that doesn't exist is
  // stored like any other, and nothing looks it up.
  backup.set_scheduler_uuid("nowhere");
  EXPECT_TRUE(backup.IsInitialized());
  EXPECT_FALSE(Backup().ParseFromString(Bytes({0x0A, 0x01, 'u'})));
  // Field 6 is never assigned.
  Backup gap;
  // 0x32 is field 6 with wire type 2. The text ends up as one unknown field, so a later schema
  // that assigned this number would meet whatever old records hold there.
  ASSERT_TRUE(gap.ParseFromString(Bytes({0x0A, 0x01, 'u', 0x12, 0x01, 'f', 0x32, 0x01, 'x'})));
  EXPECT_EQ(gap.GetReflection()->GetUnknownFields(gap).field_count(), 1);
}

TEST(SchedulerAndBackupSchema, Options) {
  const auto& bo = BackupConfiguration::descriptor()->options();
  EXPECT_EQ(bo.GetExtension(m_must), "BackupConfigurationCheck");
  EXPECT_TRUE(bo.GetExtension(m_skip_datastore));
  // Asks for presence instead of the value, because an absent text option would read as its
  // default and couldn't be told from one set to that same text.
  EXPECT_FALSE(bo.HasExtension(m_default));
  const auto& so = Scheduler::descriptor()->options();
  EXPECT_EQ(so.GetExtension(m_must), "SchedulerCheck");
  EXPECT_EQ(so.GetExtension(m_default), "SchedulerDefault");
  EXPECT_TRUE(so.GetExtension(m_skip_datastore));
  const auto& bk = Backup::descriptor()->options();
  EXPECT_TRUE(bk.GetExtension(m_skip_datastore));
  EXPECT_FALSE(bk.HasExtension(m_must));
  EXPECT_EQ(Field(BackupConfiguration::descriptor(), "maximum_backups_stored")->options().GetExtension(range), "1-20");
  EXPECT_EQ(Field(Scheduler::descriptor(), "frequency")->options().GetExtension(range), "0-60");
  EXPECT_EQ(Field(Scheduler::descriptor(), "enabled")->options().ByteSizeLong(), 0u);

  const struct {
    const EnumDescriptor* e;
    int number;
    const char* text_;
  } texts[] = {
      {SchedulerRunMode_descriptor(), 1, "Periodic Scheduler"},
      {SchedulerRunMode_descriptor(), 2, "One Time Scheduler"},
      {SchedulerRunMode_descriptor(), 3, "Schedule Now"},
      {SchedulerFrequencyUnit_descriptor(), 1, "Minute(s)"},
      {SchedulerFrequencyUnit_descriptor(), 5, "Month(s)"},
      {SchedulerAction_descriptor(), 1, "A script is executed when the scheduler is triggered"},
      {SchedulerAction_descriptor(), 2, "Backup is taken when the scheduler is triggered "},  // trailing blank
  };
  for (const auto& t : texts) {
    // The match is exact, so even the blank at the end of the last text has to be preserved in the
    // schema.
    EXPECT_EQ(t.e->FindValueByNumber(t.number)->options().GetExtension(text), t.text_);
  }
}

// ---- rebalance.proto ----------------------------------------------------------------

TEST(RebalanceParamsSchema, Encoding) {
  RebalanceParams p;
  EXPECT_TRUE(p.IsInitialized());
  EXPECT_EQ(p.SerializeAsString(), "");
  RebalanceParams parsed;
  ASSERT_TRUE(parsed.ParseFromString(""));
  EXPECT_FALSE(parsed.has_se_group_uuid() || parsed.has_one_time());
  // Setting false is enough to make the field present, and from then on it is written as 0x10
  // 0x00, the tag of field 2 and a zero. A receiver can therefore tell an explicit false from a
  // field nobody set.
  p.set_one_time(false);
  EXPECT_TRUE(p.has_one_time());
  EXPECT_EQ(p.SerializeAsString(), Bytes({0x10, 0x00}));
  p.set_se_group_uuid("g");
  EXPECT_EQ(p.SerializeAsString(), Bytes({0x0A, 0x01, 'g', 0x10, 0x00}));
  p.Clear();
  EXPECT_FALSE(p.has_one_time() || p.has_se_group_uuid());

  RebalanceParams any;
  // 0x10 0x05 gives the boolean field 2 the number 5, and 0x18 0x01 is a field 3 that this record
  // doesn't declare.
  ASSERT_TRUE(any.ParseFromString(Bytes({0x10, 0x05, 0x18, 0x01})));
  EXPECT_TRUE(any.one_time());
  // Any nonzero number reads as true and is written back as 1, so the 5 isn't preserved. The
  // undeclared field 3 is copied through unchanged. A round trip keeps the meaning of a record but
  // not necessarily its bytes.
  EXPECT_EQ(any.SerializeAsString(), Bytes({0x10, 0x01, 0x18, 0x01}));
  EXPECT_EQ(RebalanceParams::descriptor()->options().ByteSizeLong(), 0u);
}

// ---- snmp.proto ---------------------------------------------------------------------

TEST(SnmpSchema, DefaultsRequiredFieldsAndUnknownVersions) {
  SnmpConfiguration c;
  EXPECT_EQ(c.version(), SNMP_VER2);
  EXPECT_FALSE(c.large_trap_payload());
  EXPECT_THAT(c.sys_contact(), ::testing::HasSubstr("@"));
  EXPECT_FALSE(c.has_sys_contact());
  // The getters can be chained through two absent sections, each giving its default instance, so
  // reading a nested default needs no presence checks on the way.
  EXPECT_EQ(c.snmp_v3_config().user().auth_type(), SNMP_V3_AUTH_MD5);
  EXPECT_EQ(c.snmp_v3_config().user().priv_type(), SNMP_V3_PRIV_DES);
  EXPECT_EQ(c.snmp_v3_config().user().auth_passphrase(), "");
  EXPECT_TRUE(c.IsInitialized());
  // Kept as a copy taken before the field is changed. The comparison after Clear then shows that
  // the declared address comes back, without the test having to name it.
  const std::string contact = c.sys_contact();
  c.set_sys_contact("ops@example.org");
  c.Clear();
  EXPECT_EQ(c.sys_contact(), contact);

  SnmpTrapServer server;
  EXPECT_EQ(server.port(), 162u);
  EXPECT_EQ(server.version(), SNMP_VER2);

  SnmpTrapProfile p;
  p.set_uuid("u");
  p.set_name("n");
  p.set_tenant_uuid("t");
  EXPECT_TRUE(p.IsInitialized());
  // The profile was complete without servers. An empty server entry makes it incomplete, and
  // setting the address text is not enough, because the address also requires its type.
  p.add_trap_servers();
  EXPECT_FALSE(p.IsInitialized());
  p.mutable_trap_servers(0)->mutable_ip_addr()->set_addr("10.0.0.9");
  EXPECT_FALSE(p.IsInitialized());
  EXPECT_THAT(p.InitializationErrorString(), ::testing::HasSubstr("trap_servers[0].ip_addr.type"));
  p.mutable_trap_servers(0)->mutable_ip_addr()->set_type(V4);
  *p.add_trap_servers() = p.trap_servers(0);  // the same address twice stays
  ASSERT_TRUE(p.IsInitialized());
  EXPECT_EQ(p.trap_servers_size(), 2);
  const std::string bytes = p.SerializeAsString();
  // Looks only at the last four bytes, since fields are written in number order and the tenant,
  // field 100, follows the server entries. Four bytes are the two-byte tag, the length 1 and the
  // letter.
  EXPECT_EQ(bytes.substr(bytes.size() - 4), Bytes({0xA2, 0x06, 0x01, 't'}));

  for (int bad : {0, 3}) {
    SnmpV3UserParams u;
    // 0x10 and 0x20 are fields 2 and 4, the two algorithm choices. Both undeclared numbers are
    // kept as unknown in the order they arrived, so the output equals the input. An unset choice
    // reads as MD5 or DES, so a caller has to ask for presence to notice that another algorithm
    // was sent.
    ASSERT_TRUE(u.ParseFromString(Bytes({0x10, bad, 0x20, bad})));
    EXPECT_FALSE(u.has_auth_type() || u.has_priv_type()) << bad;
    EXPECT_EQ(u.SerializeAsString(), Bytes({0x10, bad, 0x20, bad}));
    SnmpTrapServer t;
    // 0x18 is field 3, the version. A partial parse is needed because the server's required
    // address isn't in these bytes.
    ASSERT_TRUE(t.ParsePartialFromString(Bytes({0x18, bad})));
    EXPECT_EQ(t.version(), SNMP_VER2);
    EXPECT_EQ(UnknownVarints(t, 3), std::vector<uint64_t>{static_cast<uint64_t>(bad)});
  }
}

TEST(SnmpSchema, Options) {
  EXPECT_EQ(SnmpTrapServer::descriptor()->options().GetExtension(key), "ip_addr");
  EXPECT_EQ(SnmpTrapProfile::descriptor()->options().GetExtension(m_must), "SnmpTrapProfileCheck");
  for (const Descriptor* d :
       {SnmpV3UserParams::descriptor(), SnmpV3Configuration::descriptor(), SnmpConfiguration::descriptor()}) {
    // Checks for the absence of message options as a whole, so an option added to one of these
    // three types must be added to this test too.
    EXPECT_EQ(d->options().ByteSizeLong(), 0u) << d->name();
  }
  EXPECT_EQ(Field(SnmpConfiguration::descriptor(), "large_trap_payload")->options().GetExtension(introduced_in),
            "17.2.13,18.1.4");
  EXPECT_EQ(Field(SnmpTrapServer::descriptor(), "port")->options().GetExtension(introduced_in), "16.5.4,17.2.5");
  EXPECT_EQ(Field(SnmpV3Configuration::descriptor(), "engine_id")->options().GetExtension(f_description),
            "Engine Id of the Kuv Controller SNMP");

  const struct {
    const EnumDescriptor* e;
    int number;
    const char* text_;
    const char* description;
  } values[] = {
      {SNMP_VER_descriptor(), 1, "SNMP_VER2", "SNMP version 2"},
      {SNMP_VER_descriptor(), 2, "SNMP_VER3", "SNMP version 3"},
      {SNMP_V3_AUTH_descriptor(), 1, "MD5", "MD5 SNMP v3 authentication"},
      {SNMP_V3_AUTH_descriptor(), 2, "SHA", "SHA SNMP v3 authentication"},
      {SNMP_V3_PRIV_descriptor(), 1, "DES", "DES privacy for SNMP v3 payload"},
      {SNMP_V3_PRIV_descriptor(), 2, "AES", "AES privacy for SNMP v3 payload"},
  };
  for (const auto& v : values) {
    const auto& o = v.e->FindValueByNumber(v.number)->options();
    EXPECT_EQ(o.GetExtension(text), v.text_);
    EXPECT_EQ(o.GetExtension(e_description), v.description);
  }
}

// ---- disk_size.proto and resource_usage.proto -----------------------------------------

TEST(UsageRecordsSchema, RequiredFiguresDeepInTheTree) {
  DiskUsageInfo info;
  // The returned pointers refer to entries owned by `info` and are never freed by the test.
  // Building the tree through them shows how a missing figure three levels down makes the
  // outermost record incomplete.
  DiskUsagePerNode* node = info.add_disk_usage_on_nodes();
  node->set_name("node-1");
  EXPECT_TRUE(info.IsInitialized());
  PartitionInfo* part = node->mutable_disk_info()->add_se_disk_usage();
  part->set_path("/var");
  EXPECT_FALSE(info.IsInitialized());
  EXPECT_THAT(info.InitializationErrorString(),
              ::testing::HasSubstr("disk_usage_on_nodes[0].disk_info.se_disk_usage[0].size"));
  // A size of 0 is a valid figure. It satisfies the required field because it was set, not because
  // of its value.
  part->set_size(0);
  EXPECT_TRUE(info.IsInitialized());
  OverallInfo* free = node->mutable_disk_info()->add_cntlr_disk_free();
  free->set_path("/");
  free->set_size(10);
  free->set_used(4);
  // Path, size and used are set but available is not, and a single missing figure is enough to
  // hold back the whole tree.
  EXPECT_FALSE(info.IsInitialized());
  free->set_available(6);
  EXPECT_TRUE(info.IsInitialized());

  // One node whose se_disk_usage entry has an empty path and no size.
  const std::string no_size = Bytes({0x0A, 0x06, 0x12, 0x04, 0x1A, 0x02, 0x0A, 0x00});
  EXPECT_FALSE(DiskUsageInfo().ParseFromString(no_size));
  DiskUsageInfo partial;
  // The same bytes as above now succeed, since the partial parse checks the format but not the
  // required fields. The tree is filled, and the path counts as present although it has no
  // characters.
  EXPECT_TRUE(partial.ParsePartialFromString(no_size));
  EXPECT_TRUE(partial.disk_usage_on_nodes(0).disk_info().se_disk_usage(0).has_path());

  // size as a length-delimited field: kept as unknown, the entry still lacks size.
  PartitionInfo wrong;
  // 0x12 is field 2 with wire type 2 where the size field expects another wire type. The parser
  // doesn't try to convert the byte 5 into a size and doesn't report an error either; it stores
  // the field as unknown and writes it back as it came.
  ASSERT_TRUE(wrong.ParsePartialFromString(Bytes({0x0A, 0x01, 'p', 0x12, 0x01, 0x05})));
  EXPECT_FALSE(wrong.has_size());
  EXPECT_FALSE(wrong.IsInitialized());
  EXPECT_EQ(wrong.SerializePartialAsString(), Bytes({0x0A, 0x01, 'p', 0x12, 0x01, 0x05}));

  MemoryUsageInfo mem;
  // Creates the node entry and its memory section on the way and sets one figure to 0. In the
  // bytes checked below, 0x10 0x00 is that figure, enclosed by a length of 2 for the section and 4
  // for the entry.
  mem.add_mem_usage_on_nodes()->mutable_mem_info()->set_free(0);
  CPUUsageInfo cpu;
  // Unlike the disk figures, nothing in the memory and CPU records is required, so even an empty
  // section leaves them complete.
  cpu.add_cpu_usage_on_nodes()->mutable_cpu_info();
  EXPECT_TRUE(mem.IsInitialized() && cpu.IsInitialized());
  EXPECT_EQ(mem.SerializeAsString(), Bytes({0x0A, 0x04, 0x12, 0x02, 0x10, 0x00}));
}

TEST(UsageRecordsSchema, OnlyListAndPerNodeFieldsCarryOptions) {
  const struct {
    const Descriptor* d;
    const char* field;
    const char* description;
  } described[] = {
      {DiskUsagePerNode::descriptor(), "name", "Identifies the name of the node."},
      {DiskUsagePerNode::descriptor(), "disk_info", "Identifies the Disk usage of the node."},
      {DiskUsageInfo::descriptor(), "disk_usage_on_nodes", "Identifies the disk usage of the node."},
      {MemoryUsagePerNode::descriptor(), "name", "Identifies the name of the node."},
      {MemoryUsagePerNode::descriptor(), "mem_info", "Identifies the memory info of the node."},
      {MemoryUsageInfo::descriptor(), "mem_usage_on_nodes", "Identifies the memory usage of the node."},
      {CPUUsagePerNode::descriptor(), "name", "Identifies the IP address of the node."},
      {CPUUsagePerNode::descriptor(), "cpu_info", "Identifies the CPU usage of the node."},
      {CPUUsageInfo::descriptor(), "cpu_usage_on_nodes", "Identifies the cpu usage of the node."},
  };
  // Filled with the fields checked in the first loop and used by the second one as its list of
  // exceptions. Full names are needed because three of the messages have a field called `name`.
  std::set<std::string> with_options;
  for (const auto& x : described) {
    const auto& o = Field(x.d, x.field)->options();
    EXPECT_EQ(o.GetExtension(introduced_in), "17.2.12, 18.1.2") << x.field;
    EXPECT_EQ(o.GetExtension(f_description), x.description) << x.field;
    with_options.insert(Field(x.d, x.field)->full_name());
  }
  for (const char* name : {"disk_size.proto", "resource_usage.proto"}) {
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(name);
    ASSERT_NE(file, nullptr);
    for (int m = 0; m < file->message_type_count(); ++m) {
      const Descriptor* d = file->message_type(m);
      EXPECT_EQ(d->options().ByteSizeLong(), 0u) << d->name();
      for (int i = 0; i < d->field_count(); ++i) {
        // The reverse check: each field of the two files that has no row in the table must carry
        // no option. A new field with a help text therefore fails here until it gets its own row.
        if (with_options.count(d->field(i)->full_name()) == 0) {
          EXPECT_EQ(d->field(i)->options().ByteSizeLong(), 0u) << d->field(i)->full_name();
        }
      }
    }
  }
}

}  // namespace
