// Cloud configuration objects (cloud_objects.proto): the file frame and its
// declaration order, declared defaults, enum number sets and value texts,
// the option values that other layers read (secrets, references, units,
// JSON defaults), help texts whose blanks matter, the worked encodings,
// undeclared enum numbers on the wire and the required-field rules of the
// settings records and the cloud object.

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

#include "cloud_objects.pb.h"
#include "common.pb.h"
#include "options.pb.h"
#include "schema_test_support.h"

namespace {

using namespace kuv::testing::schema;
using ::testing::MatchesRegex;

// Looks the file up among the schemas linked into the binary and returns null if
// cloud_objects.proto is not one of them, so assert on the result before walking the messages. The
// test suite below has the same name without a clash, because TEST only pastes it into longer
// class names.
const FileDescriptor* CloudObjectsFile() {
  return DescriptorPool::generated_pool()->FindFileByName("cloud_objects.proto");
}

// --------------------------------------------------------------------------
// File frame

TEST(CloudObjectsFile, ImportsOptionsAndDeclarationOrder) {
  const FileDescriptor* file = CloudObjectsFile();
  ASSERT_NE(file, nullptr);

  // The only file option: java_generic_services, and nothing else.
  google::protobuf::FileOptions want;
  want.set_java_generic_services(true);
  EXPECT_EQ(file->options().SerializeAsString(), want.SerializeAsString());

  // Both lists follow the order of declaration in the proto file, not the alphabet. The index
  // checks below rest on the same order: Cloud is the 32nd message, index 31, and CloudState the
  // sixth enum, index 5, so a type inserted before them shifts both the list and the index.
  const std::vector<std::string> messages = {
      "vCenterConfiguration", "AwsEncryption", "OpenStackRoleMapping", "OpenStackHypervisorProperties",
      "OpenStackConfiguration", "OpenStackVipNetwork", "IngAttribute", "CloudStackConfiguration",
      "MarathonConfiguration", "MarathonSeDeployment", "SSHSeDeployment", "OshiftDockerRegistryMetaData",
      "DockerRegistry", "FeProxyRoutePublishConfig", "MesosSeResources", "NuageSDNController", "MesosAttribute",
      "MesosConfiguration", "DockerConfiguration", "RancherConfiguration", "OshiftSharedVirtualService",
      "OShiftK8SConfiguration", "HostAttributes", "LinuxServerHost", "LinuxServerConfiguration",
      "APICConfiguration", "AwsZoneConfig", "AzureConfiguration", "AzureNetworkInfo", "AwsConfiguration",
      "vCloudAirConfiguration", "Cloud", "CloudRuntime", "CloudStatus", "CloudConnectorUser", "NsxConfiguration",
      "PodToleration"};
  const std::vector<std::string> enums = {
      "OpenStackImgFormat",      "AwsEncryptionMode", "FeProxyRoutePublish", "SeCreateMethodMesos",
      "SeCreateMethodContainer", "CloudState",        "PodTolerationEffect", "PodTolerationOperator"};
  // Unlike the frame of cloud_events.proto, this one does not ask for fields in number order,
  // because some messages here declare them otherwise. FieldDeclarationOrder pins their exact
  // sequence.
  ExpectFileFrame({"cloud_objects.proto", {"common.proto", "options.proto", "system.proto"}, messages, enums},
                  {.proto2 = true, .no_oneofs = true});
  EXPECT_EQ(Cloud::descriptor()->index(), 31);
  EXPECT_EQ(CloudState_descriptor()->index(), 5);
}

// Messages whose fields are not declared in number order: the descriptor keeps
// the declaration, the wire the numbers.
TEST(CloudObjectsFile, FieldDeclarationOrder) {
  // OpenStackConfiguration jumps from 33 to 56 and back to 50, and MesosConfiguration places 34
  // between 8 and 9. The other rows ascend but have gaps: no 4 in the Docker and Rancher records,
  // no 18 to 20 and no 26 or 27 in Cloud. The lists pin the gaps too, so a field that takes one of
  // these numbers fails here.
  const struct {
    const char* type;
    std::vector<int> numbers;
  } cases[] = {
      {"OpenStackConfiguration", {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                  17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32,
                                  33, 56, 50, 51, 52, 53, 54, 59, 60, 55, 57, 58, 61, 62}},
      {"MesosConfiguration", {1,  2,  3,  4,  5,  6,  7,  8,  34, 9,  10, 11, 12, 13, 14, 15, 16, 17,
                              18, 19, 20, 21, 22, 23, 24, 26, 27, 28, 29, 30, 31, 32, 33, 35, 36, 37}},
      {"DockerConfiguration", {1,  2,  3,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
                               15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27}},
      {"RancherConfiguration", {1,  2,  3,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
                                15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28}},
      {"MarathonConfiguration", {1, 2, 3, 4, 5, 6, 7, 8, 100}},
      {"Cloud", {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                 17, 21, 22, 23, 24, 25, 28, 29, 30, 31, 32, 33, 34, 35, 100}},
  };
  for (const auto& c : cases) {
    std::vector<int> got;
    const Descriptor* d = Type(c.type);
    // field(i) walks the descriptor in the order of declaration, whereas the serializer and
    // reflection's ListFields go by field number.
    for (int i = 0; i < d->field_count(); ++i) got.push_back(d->field(i)->number());
    EXPECT_EQ(got, c.numbers) << c.type;
  }
  // The two records share their names from field 5 on, but not their numbers at the end.
  EXPECT_EQ(FieldOf("DockerConfiguration", "use_controller_image")->number(), 26);
  // Number 26 is a flag in DockerConfiguration and a nested message in RancherConfiguration. The
  // bytes of one record must not be read as the other, however alike the names are: field 26 would
  // then arrive with the wrong wire type and end up among the unknown fields.
  EXPECT_EQ(FieldOf("RancherConfiguration", "use_controller_image")->number(), 27);
  EXPECT_EQ(FieldOf("RancherConfiguration", "nuage_controller")->number(), 26);
  EXPECT_EQ(Type("DockerConfiguration")->FindFieldByName("nuage_controller"), nullptr);
  // The misspelling is part of the name, in accessors and JSON keys.
  EXPECT_NE(Type("vCloudAirConfiguration")->FindFieldByName("vca_orgnization"), nullptr);
}

// --------------------------------------------------------------------------
// Declared defaults

TEST(CloudObjectsFile, DeclaredDefaults) {
  // Defaults that an installation may change: only their form is fixed.
  const std::string marathon_url = FieldOf("MarathonConfiguration", "marathon_url")->default_value_string();
  const std::string mesos_url = FieldOf("MesosConfiguration", "mesos_url")->default_value_string();
  const std::string registry = FieldOf("DockerRegistry", "registry")->default_value_string();
  // MatchesRegex has to match the whole string, so the scheme and the port are fixed, 8080 for
  // marathon_url and 5050 for mesos_url, with nothing behind the port, while the host is free.
  // registry must be two parts joined by a single slash, without capitals.
  EXPECT_THAT(marathon_url, MatchesRegex("http://[A-Za-z0-9.-]+:8080"));
  EXPECT_THAT(mesos_url, MatchesRegex("http://[A-Za-z0-9.-]+:5050"));
  EXPECT_THAT(registry, MatchesRegex("[a-z0-9._-]+/[a-z0-9._-]+"));

  // The values are written as DeclaredDefault renders them: strings inside escaped quotes,
  // numbers, flags and enum names bare. The three defaults read above are put back in with their
  // quotes, which leaves the patterns to decide about them. A message without a row, apart from
  // Docker and Rancher, which are added further down, is expected to declare no default at all.
  const std::map<std::string, std::map<std::string, std::string>> want = {
      {"vCenterConfiguration", {{"privilege", "WRITE_ACCESS"}}},
      {"AwsEncryption", {{"mode", "AWS_ENCRYPTION_MODE_NONE"}}},
      {"OpenStackConfiguration",
       {{"use_keystone_auth", "true"},   {"hypervisor", "KVM"},
        {"tenant_se", "true"},           {"import_keystone_tenants", "true"},
        {"anti_affinity", "true"},       {"port_security", "false"},
        {"security_groups", "true"},     {"allowed_address_pairs", "true"},
        {"free_floatingips", "false"},   {"img_format", "OS_IMG_FMT_AUTO"},
        {"use_admin_url", "true"},       {"use_internal_endpoints", "false"},
        {"config_drive", "true"},        {"insecure", "true"},
        {"intf_sec_ips", "false"},       {"external_networks", "false"},
        {"neutron_rbac", "true"},        {"map_admin_to_cloudadmin", "false"},
        {"nuage_port", "8443"},          {"use_nuagevip", "false"},
        {"nuage_virtualip", "false"},    {"contrail_plugin", "false"},
        {"name_owner", "true"},          {"contrail_disable_policy", "false"}}},
      {"CloudStackConfiguration", {{"hypervisor", "KVM"}}},
      {"MarathonConfiguration",
       {{"marathon_url", "\"" + marathon_url + "\""},
        {"vs_name_tag_framework", "false"},
        {"use_token_auth", "false"},
        {"tenant", "\"admin\""}}},
      {"MarathonSeDeployment", {{"host_os", "\"COREOS\""}, {"docker_image", "\"fedora\""}}},
      {"OshiftDockerRegistryMetaData",
       {{"registry_service", "\"docker-registry\""}, {"registry_namespace", "\"default\""}}},
      {"DockerRegistry",
       {{"registry", "\"" + registry + "\""}, {"private", "false"}, {"se_repository_push", "false"}}},
      {"FeProxyRoutePublishConfig",
       {{"mode", "FE_PROXY_ROUTE_PUBLISH_NONE"}, {"subnet", "32"}, {"publisher_port", "80"}}},
      {"MesosSeResources", {{"cpu", "2"}, {"memory", "4096"}}},
      {"NuageSDNController", {{"nuage_port", "8443"}}},
      {"MesosConfiguration",
       {{"mesos_url", "\"" + mesos_url + "\""},
        {"use_bridge_ip_as_vip", "false"},
        {"container_port_match_http_service", "true"},
        {"se_deployment_method", "MESOS_SE_CREATE_FLEET"},
        {"use_controller_image", "false"},
        {"se_spawn_rate", "25"},
        {"app_sync_frequency", "60"},
        {"disable_auto_se_creation", "false"},
        {"disable_auto_frontend_service_sync", "false"},
        {"disable_auto_backend_service_sync", "false"},
        {"use_container_ip_port", "false"},
        {"feproxy_bridge_name", "\"cbr1\""},
        {"se_volume", "\"/opt/kuv/se\""},
        {"coredump_directory", "\"/var/lib/systemd/coredump\""},
        {"enable_event_subscription", "true"},
        {"all_vses_are_feproxy", "false"},
        {"feproxy_container_port_as_service", "true"},
        {"services_accessible_all_interfaces", "false"},
        {"feproxy_vips_enable_proxy_arp", "true"},
        {"disable_auto_gs_sync", "false"},
        {"use_vips_for_east_west_services", "true"}}},
      {"OShiftK8SConfiguration",
       {{"container_port_match_http_service", "true"},
        {"se_deployment_method", "SE_CREATE_POD"},
        {"se_spawn_rate", "25"},
        {"app_sync_frequency", "300"},
        {"disable_auto_se_creation", "false"},
        {"disable_auto_frontend_service_sync", "false"},
        {"disable_auto_backend_service_sync", "false"},
        {"se_volume", "\"/var/lib/kuv\""},
        {"coredump_directory", "\"/var/lib/systemd/coredump\""},
        {"enable_event_subscription", "true"},
        {"feproxy_vips_enable_proxy_arp", "true"},
        {"use_service_cluster_ip_as_ew_vip", "false"},
        {"default_service_as_east_west_service", "true"},
        {"sdn_overlay", "true"},
        {"use_controller_image", "false"},
        {"use_scheduling_disabled_nodes", "false"},
        {"l4_health_monitoring", "true"},
        {"secure_egress_mode", "false"},
        {"disable_auto_gs_sync", "false"},
        {"shared_virtualservice_namespace", "false"},
        {"auto_assign_fqdn", "true"},
        {"override_service_ports", "true"},
        {"use_resource_definition_as_ssot", "false"},
        {"docker_endpoint", "\"/var/run/docker.sock\""},
        {"se_restart_batch_size", "1"},
        {"se_restart_force", "false"}}},
      {"LinuxServerConfiguration",
       {{"se_sys_disk_size_GB", "10"}, {"se_log_disk_size_GB", "5"}, {"se_inband_mgmt", "false"}}},
      {"APICConfiguration",
       {{"apic_admin_tenant", "\"common\""},
        {"apic_vendor", "\"Kuv\""},
        {"apic_product", "\"QOV\""},
        {"kuv_controller_username", "\"admin\""},
        {"version", "\"1.0\""},
        {"minor", "\"2\""},
        {"context_aware", "SINGLE_CONTEXT"},
        {"managed_mode", "true"},
        {"se_tunnel_mode", "true"}}},
      {"AzureConfiguration",
       {{"use_azure_dns", "false"},
        {"use_enhanced_ha", "false"},
        {"use_managed_disks", "true"},
        {"use_standard_alb", "false"}}},
      {"AwsConfiguration",
       {{"region", "\"us-west-1\""},
        {"route53_integration", "false"},
        {"free_elasticips", "true"},
        {"use_iam_roles", "false"},
        {"ttl", "60"},
        {"use_sns_sqs", "false"},
        {"asg_poll_interval", "600"},
        {"publish_vip_to_public_zone", "false"}}},
      {"vCloudAirConfiguration", {{"privilege", "WRITE_ACCESS"}}},
      {"Cloud",
       {{"vtype", "CLOUD_NONE"},
        {"apic_mode", "false"},
        {"dhcp_enabled", "false"},
        {"mtu", "1500"},
        {"prefer_static_routes", "false"},
        {"enable_vip_static_routes", "false"},
        {"state_based_dns_registration", "true"},
        {"ip6_autocfg_enabled", "false"}}},
      {"CloudRuntime", {{"network_sync_complete", "false"}}},
      {"NsxConfiguration", {{"nsx_poll_time", "300"}}},
      {"PodToleration", {{"operator", "EQUAL"}}},
  };
  // Docker and Rancher share every default.
  std::map<std::string, std::map<std::string, std::string>> all = want;
  // These values are close to those of the neighbouring records but not equal to them. The
  // deployment method is SE_CREATE_SSH here and SE_CREATE_POD in OShiftK8SConfiguration,
  // app_sync_frequency is 60 against 300, and feproxy_container_port_as_service is false here but
  // true in MesosConfiguration.
  const std::map<std::string, std::string> container = {
      {"container_port_match_http_service", "true"},
      {"se_deployment_method", "SE_CREATE_SSH"},
      {"se_spawn_rate", "25"},
      {"app_sync_frequency", "60"},
      {"disable_auto_se_creation", "false"},
      {"disable_auto_frontend_service_sync", "false"},
      {"disable_auto_backend_service_sync", "false"},
      {"use_container_ip_port", "false"},
      {"se_volume", "\"/opt/kuv\""},
      {"coredump_directory", "\"/var/lib/systemd/coredump\""},
      {"enable_event_subscription", "true"},
      {"feproxy_container_port_as_service", "false"},
      {"services_accessible_all_interfaces", "false"},
      {"feproxy_vips_enable_proxy_arp", "true"},
      {"use_controller_image", "false"}};
  all["DockerConfiguration"] = container;
  all["RancherConfiguration"] = container;

  const FileDescriptor* file = CloudObjectsFile();
  ASSERT_NE(file, nullptr);
  for (int m = 0; m < file->message_type_count(); ++m) {
    const Descriptor* d = file->message_type(m);
    const auto it = all.find(d->name());
    const std::map<std::string, std::string> none;
    // none is declared in the loop body and lives as long as this reference does. Both arms of the
    // choice are existing maps, so nothing is copied.
    const auto& expected = it == all.end() ? none : it->second;
    // The next loop goes by the fields of the descriptor and would pass over a table entry whose
    // name does not exist. This check catches a misspelled or renamed field before that.
    for (const auto& [name, value] : expected) ASSERT_NE(d->FindFieldByName(name), nullptr) << d->name() << "." << name;
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      const auto e = expected.find(f->name());
      // "-" stands for a field without a declared default. Every field is compared, so a default
      // added to the schema, say to Cloud.name, fails here until the table has an entry for it.
      EXPECT_EQ(DeclaredDefault(f), e == expected.end() ? "-" : e->second) << f->full_name();
    }
  }
}

// Unset fields read their declared default, or the first enum value, and
// Clear brings the defaults back.
TEST(CloudObjectsFile, UnsetFieldsRead) {
  Cloud c;
  EXPECT_EQ(c.vtype(), CLOUD_NONE);
  EXPECT_EQ(c.mtu(), 1500u);
  EXPECT_TRUE(c.state_based_dns_registration());
  EXPECT_FALSE(c.has_vcenter_configuration());
  // Reading through an unset submessage returns its default instance and creates nothing, so
  // privilege reads its declared WRITE_ACCESS while has_vcenter_configuration() stays false. The
  // size of 0 at the end of this block shows that none of the nested reads left anything behind in
  // c.
  EXPECT_EQ(c.vcenter_configuration().privilege(), WRITE_ACCESS);
  EXPECT_EQ(c.apic_configuration().context_aware(), SINGLE_CONTEXT);
  EXPECT_EQ(c.apic_configuration().apic_product(), "QOV");
  // Fields of the same name read differently from record to record: privilege declares
  // WRITE_ACCESS as its default in vCenterConfiguration, but has no declared default in
  // OpenStackConfiguration and falls back to the first enum value, NO_ACCESS.
  EXPECT_EQ(c.openstack_configuration().privilege(), NO_ACCESS);
  EXPECT_EQ(c.openstack_configuration().hypervisor(), KVM);
  EXPECT_EQ(c.docker_configuration().docker_registry_se().oshift_registry().registry_service(), "docker-registry");
  EXPECT_EQ(c.oshiftk8s_configuration().se_deployment_method(), SE_CREATE_POD);
  EXPECT_EQ(c.docker_configuration().se_deployment_method(), SE_CREATE_SSH);
  EXPECT_EQ(c.mesos_configuration().marathon_se_deployment().host_os(), "COREOS");
  EXPECT_EQ(c.mesos_configuration().se_resources_size(), 0);
  EXPECT_FLOAT_EQ(MesosSeResources().cpu(), 2.0f);
  EXPECT_EQ(CloudStatus().state(), CLOUD_STATE_UNKNOWN);
  EXPECT_EQ(PodToleration().effect(), NO_SCHEDULE);
  // operator is a C++ keyword, so the generated accessor ends in an underscore. In the schema, in
  // text format and in reflection the field is still called operator.
  EXPECT_EQ(PodToleration().operator_(), EQUAL);
  EXPECT_EQ(c.ByteSizeLong(), 0u);

  // JSON defaults are carried for other layers; the classes never apply them.
  EXPECT_FALSE(c.oshiftk8s_configuration().has_kuv_bridge_subnet());
  // The JSON default of this field names a mask of 16, yet the getter reads 0. Code that builds a
  // cloud directly with these classes has to fill in such values itself.
  EXPECT_EQ(c.oshiftk8s_configuration().kuv_bridge_subnet().mask(), 0);
  EXPECT_EQ(c.oshiftk8s_configuration().http_container_ports_size(), 0);
  EXPECT_EQ(c.oshiftk8s_configuration().ing_include_attributes_size(), 0);

  APICConfiguration apic;
  apic.set_apic_admin_tenant("");
  // An empty string that was set is a value of its own and hides the default. Only
  // clear_apic_admin_tenant() brings "common" back, so code that wants the default must clear the
  // field and not assign an empty text.
  EXPECT_TRUE(apic.has_apic_admin_tenant());
  EXPECT_EQ(apic.apic_admin_tenant(), "");
  apic.clear_apic_admin_tenant();
  EXPECT_EQ(apic.apic_admin_tenant(), "common");

  OpenStackConfiguration os;
  os.set_nuage_port(1);
  os.set_hypervisor(XEN);
  os.set_tenant_se(false);
  os.add_role_mapping();
  // Clear takes the three scalars back to their declared defaults, 8443, KVM and true, not to
  // zero, and it empties the repeated role_mapping.
  os.Clear();
  EXPECT_EQ(os.nuage_port(), 8443u);
  EXPECT_EQ(os.hypervisor(), KVM);
  EXPECT_TRUE(os.tenant_se());
  EXPECT_EQ(os.role_mapping_size(), 0);
}

// --------------------------------------------------------------------------
// Enums

TEST(CloudObjectsFile, EnumNumberSets) {
  // Each row lists the numbers that an enum accepts. Two of them have holes: OpenStackImgFormat
  // lacks 1, and CloudState jumps from 2 to 10. A number from a hole is kept out of the field when
  // it arrives on the wire, so declaring it later changes how the same bytes are read.
  const struct {
    const EnumDescriptor* descriptor;
    bool (*is_valid)(int);
    std::set<int> accepted;
  } cases[] = {
      {OpenStackImgFormat_descriptor(), OpenStackImgFormat_IsValid, {0, 2, 3, 4, 5}},
      {AwsEncryptionMode_descriptor(), AwsEncryptionMode_IsValid, {0, 1}},
      {FeProxyRoutePublish_descriptor(), FeProxyRoutePublish_IsValid, {0, 1}},
      {SeCreateMethodMesos_descriptor(), SeCreateMethodMesos_IsValid, {0, 1, 2}},
      {SeCreateMethodContainer_descriptor(), SeCreateMethodContainer_IsValid, {0, 1, 2}},
      {CloudState_descriptor(), CloudState_IsValid, {0, 1, 2, 10, 11, 12}},
      {PodTolerationEffect_descriptor(), PodTolerationEffect_IsValid, {0, 1, 2}},
      {PodTolerationOperator_descriptor(), PodTolerationOperator_IsValid, {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.descriptor->name());
    // The window from -2 to 15 covers the holes and both edges, the highest number in the table
    // being 12. A declared value outside the window, or a second name for a number already in the
    // set, is caught by the count on the next line.
    for (int n = -2; n <= 15; ++n) EXPECT_EQ(c.is_valid(n), c.accepted.count(n) == 1) << n;
    EXPECT_EQ(c.descriptor->value_count(), static_cast<int>(c.accepted.size()));
  }
  EXPECT_EQ(CloudState_Name(CLOUD_STATE_PLACEMENT_READY), "CLOUD_STATE_PLACEMENT_READY");
  EXPECT_EQ(CloudState_MAX, 12);
}

// The display text and description of every value; "-" where a value has no
// such option.
TEST(CloudObjectsFile, EnumValueTexts) {
  // The value name alone is enough as a key, because enum values belong to the scope around their
  // enum and so cannot repeat within the file. MESOS_SE_CREATE_SSH and SE_CREATE_SSH are thus two
  // entries, although their help texts are the same. In each pair the display text comes first,
  // then the description.
  const std::map<std::string, std::pair<std::string, std::string>> want = {
      {"OS_IMG_FMT_AUTO", {"-", "-"}},
      {"OS_IMG_FMT_QCOW2", {"-", "-"}},
      {"OS_IMG_FMT_VMDK", {"-", "-"}},
      {"OS_IMG_FMT_RAW", {"-", "-"}},
      {"OS_IMG_FMT_FLAT", {"-", "-"}},
      {"AWS_ENCRYPTION_MODE_NONE", {"None", "AWS encryption is disabled."}},
      {"AWS_ENCRYPTION_MODE_SSE_KMS",
       {"KMS", "Use AWS KMS for encryption of AMI/EBS and Server Side Encryption with KMS (SSE-KMS) for S3."}},
      {"FE_PROXY_ROUTE_PUBLISH_NONE", {"-", "No routes published"}},
      {"FE_PROXY_ROUTE_PUBLISH_QUAGGA_WEBAPP", {"-", "Publish BGP routes using Quagga Webapp"}},
      {"MESOS_SE_CREATE_FLEET", {"-", "Use Fleet for SE creation/deletion/maintenance"}},
      {"MESOS_SE_CREATE_SSH", {"-", "Use SSH for SE creation/deletion/maintenance"}},
      {"MESOS_SE_CREATE_MARATHON", {"-", "Use Marathon for SE creation/deletion/maintenance"}},
      {"SE_CREATE_FLEET", {"-", "Use Fleet for SE creation/deletion/maintenance"}},
      {"SE_CREATE_SSH", {"-", "Use SSH for SE creation/deletion/maintenance"}},
      {"SE_CREATE_POD",
       {"-", "Create Kuv SEs as OpenShift/Kubernetes Pods. Just applicable for OpenShift/Kubernetes Cloud"}},
      {"CLOUD_STATE_UNKNOWN", {"-", "Cloud state unknown"}},
      {"CLOUD_STATE_IN_PROGRESS", {"-", "Cloud configuration in progress"}},
      {"CLOUD_STATE_FAILED", {"-", "Cloud configuration failed"}},
      {"CLOUD_STATE_PLACEMENT_READY", {"-", "Cloud ready for Virtual Service placement"}},
      {"CLOUD_STATE_DELETING", {"-", "Cloud is in the process of deconfiguration"}},
      {"CLOUD_STATE_NOT_CONNECTED", {"-", "Cloud Infrastructure connection closed"}},
      {"NO_SCHEDULE", {"NoSchedule", "Effect NoSchedule to match"}},
      {"PREFER_NO_SCHEDULE", {"PreferNoSchedule", "Effect PreferNoSchedule to match"}},
      {"NO_EXECUTE", {"NoExecute", "Effect NoExecute to match"}},
      {"EQUAL", {"Equal", "Operator Equal to match"}},
      {"EXISTS", {"Exists", "Operator Exists to match"}},
  };
  const FileDescriptor* file = CloudObjectsFile();
  ASSERT_NE(file, nullptr);
  size_t seen = 0;
  for (int e = 0; e < file->enum_type_count(); ++e) {
    const EnumDescriptor* d = file->enum_type(e);
    for (int i = 0; i < d->value_count(); ++i) {
      const auto& o = d->value(i)->options();
      const auto it = want.find(d->value(i)->name());
      // An unlisted value has to end the test here, because the checks below dereference the
      // iterator. The counter covers the other direction: every value found adds one, and the
      // final comparison with the size of the table fails if the table holds a name that the
      // schema does not have.
      ASSERT_NE(it, want.end()) << d->value(i)->name();
      ++seen;
      EXPECT_EQ(o.HasExtension(text) ? o.GetExtension(text) : "-", it->second.first) << it->first;
      EXPECT_EQ(o.HasExtension(e_description) ? o.GetExtension(e_description) : "-", it->second.second)
          << it->first;
      // No other option on any value.
      std::vector<const FieldDescriptor*> set;
      o.GetReflection()->ListFields(o, &set);
      EXPECT_LE(set.size(), 2u) << it->first;
    }
  }
  EXPECT_EQ(seen, want.size());
}

// --------------------------------------------------------------------------
// Option values

// Every custom field option of the file except the help texts, the release
// lists and the JSON defaults, as "Message.field:option=value".
TEST(CloudObjectsFile, FieldOptionsOtherThanTexts) {
  // The options are data for other layers; the generated classes enforce none of them.
  // RequiredFieldRules shows it: an empty NsxConfiguration counts as complete although five of its
  // fields are f_mandatory, and an AzureConfiguration with two network_info entries passes
  // although max_elements is 1. Whoever relies on a range, a count or a secret mark has to apply
  // it.
  const std::set<std::string> want = {
      "vCenterConfiguration.password:f_sensitive=true",
      "vCenterConfiguration.management_network:disp_hyperlink_to=VIMgrNWRuntime",
      "OpenStackConfiguration.password:f_sensitive=true",
      "OpenStackConfiguration.se_group_uuid:disp_hyperlink_to=ServiceEngineGroup",
      "OpenStackConfiguration.nuage_password:f_sensitive=true",
      "CloudStackConfiguration.access_key_id:f_sensitive=true",
      "CloudStackConfiguration.secret_access_key:f_sensitive=true",
      "MarathonConfiguration.marathon_password:f_sensitive=true",
      "SSHSeDeployment.password:f_sensitive=true",
      "DockerRegistry.password:f_sensitive=true",
      "NuageSDNController.nuage_password:f_sensitive=true",
      "MesosConfiguration.ssh_user_uuid:hyperlink_to=CloudConnectorUser",
      "DockerConfiguration.client_tls_key_and_certificate_uuid:hyperlink_to=SSLKeyAndCertificate",
      "DockerConfiguration.ca_tls_key_and_certificate_uuid:hyperlink_to=SSLKeyAndCertificate",
      "DockerConfiguration.ssh_user_uuid:hyperlink_to=CloudConnectorUser",
      "RancherConfiguration.secret_key:f_sensitive=true",
      "RancherConfiguration.ssh_user_uuid:hyperlink_to=CloudConnectorUser",
      "OshiftSharedVirtualService.virtualservice_name:f_mandatory=true",
      "OShiftK8SConfiguration.client_tls_key_and_certificate_uuid:hyperlink_to=SSLKeyAndCertificate",
      "OShiftK8SConfiguration.ca_tls_key_and_certificate_uuid:hyperlink_to=SSLKeyAndCertificate",
      "OShiftK8SConfiguration.service_account_token:f_sensitive=true",
      "OShiftK8SConfiguration.ssh_user_uuid:hyperlink_to=CloudConnectorUser",
      "LinuxServerHost.se_group_uuid:disp_hyperlink_to=ServiceEngineGroup",
      "LinuxServerConfiguration.ssh_user_uuid:hyperlink_to=CloudConnectorUser",
      "APICConfiguration.apic_password:f_sensitive=true",
      "APICConfiguration.kuv_controller_password:f_sensitive=true",
      "AzureConfiguration.cloud_credentials_uuid:hyperlink_to=CloudConnectorUser",
      "AzureConfiguration.network_info:min_elements=1",
      "AzureConfiguration.network_info:max_elements=1",
      "AwsConfiguration.access_key_id:f_sensitive=true",
      "AwsConfiguration.secret_access_key:f_sensitive=true",
      "AwsConfiguration.ttl:units=SEC",
      "AwsConfiguration.ttl:range=1-172800",
      "AwsConfiguration.asg_poll_interval:units=SEC",
      "AwsConfiguration.asg_poll_interval:range=60-1800",
      "vCloudAirConfiguration.vca_password:f_sensitive=true",
      "Cloud.mtu:units=BYTES",
      "Cloud.ipam_provider_uuid:hyperlink_to=IpamDnsProviderProfile",
      "Cloud.dns_provider_uuid:hyperlink_to=IpamDnsProviderProfile",
      "Cloud.east_west_ipam_provider_uuid:hyperlink_to=IpamDnsProviderProfile",
      "Cloud.east_west_dns_provider_uuid:hyperlink_to=IpamDnsProviderProfile",
      "Cloud.tenant_uuid:belongs_to=Tenant",
      "Cloud.tenant_uuid:f_aci_skip=true",
      "CloudRuntime.tenant_uuid:belongs_to=Tenant",
      "CloudRuntime.tenant_uuid:f_aci_skip=true",
      "CloudConnectorUser.private_key:f_sensitive=true",
      "CloudConnectorUser.private_key:f_stdin=true",
      "CloudConnectorUser.public_key:f_stdin=true",
      "CloudConnectorUser.password:f_sensitive=true",
      "CloudConnectorUser.tenant_uuid:belongs_to=Tenant",
      "CloudConnectorUser.tenant_uuid:f_aci_skip=true",
      "NsxConfiguration.nsx_manager_name:f_mandatory=true",
      "NsxConfiguration.nsx_manager_username:f_mandatory=true",
      "NsxConfiguration.nsx_manager_password:f_mandatory=true",
      "NsxConfiguration.nsx_manager_password:f_sensitive=true",
      "NsxConfiguration.kuv_nsx_prefix:f_mandatory=true",
      "NsxConfiguration.nsx_poll_time:f_mandatory=true",
      "NsxConfiguration.nsx_poll_time:units=SECONDS",
      "PodToleration.toleration_seconds:units=SECONDS",
  };
  // The standard option, which the schema language defines, on two fields only.
  const std::set<std::string> want_deprecated = {"OpenStackConfiguration.keystone_host",
                                                 "OpenStackConfiguration.contrail_plugin"};
  std::set<std::string> got, got_deprecated;
  const FileDescriptor* file = CloudObjectsFile();
  ASSERT_NE(file, nullptr);
  for (int m = 0; m < file->message_type_count(); ++m) {
    const Descriptor* d = file->message_type(m);
    for (int i = 0; i < d->field_count(); ++i) {
      const auto& o = d->field(i)->options();
      // deprecated is a built-in field of FieldOptions and not an extension, so it is gathered in
      // a set of its own. The loop below skips it together with the other built-in options.
      if (o.deprecated()) got_deprecated.insert(d->field(i)->full_name());
      std::vector<const FieldDescriptor*> set;
      o.GetReflection()->ListFields(o, &set);
      for (const FieldDescriptor* x : set) {
        if (!x->is_extension()) continue;
        const std::string& n = x->name();
        // JSON defaults are checked in JsonDefaults, and a selection of help texts and release
        // lists in TextsThatKeepTheirBlanks. An option with any other name goes into got at once,
        // so a new kind of option needs entries in the table above as soon as a field uses it.
        if (n == "f_description" || n == "introduced_in" || n == "deprecated_in" || n == "f_json_default") continue;
        // A field with several options gives one entry for each, as network_info does with
        // min_elements and max_elements. SEC and SECONDS are different unit names and are not
        // interchangeable here: ttl carries the first, nsx_poll_time the second.
        got.insert(d->field(i)->full_name() + ":" + n + "=" + OptionValue(o, x));
      }
    }
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(got_deprecated, want_deprecated);
}

TEST(CloudObjectsFile, MessageOptions) {
  // The options of a message are joined with semicolons, the fields of a combined key with commas:
  // MesosAttribute is keyed by attribute and value together. The key only describes the data. A
  // repeated field still accepts entries with equal keys, as KeyedListsKeepDuplicatesInOrder
  // shows.
  const std::map<std::string, std::string> want = {
      {"OpenStackHypervisorProperties", "key=hypervisor"},
      {"IngAttribute", "key=attribute,value"},
      {"MarathonConfiguration", "key=marathon_url"},
      {"MesosSeResources", "key=attribute_key"},
      {"MesosAttribute", "key=attribute,value"},
      {"OshiftSharedVirtualService", "key=virtualservice_name"},
      {"LinuxServerHost", "key=host_ip"},
      {"Cloud", "m_must=CloudCheck;m_default=CloudDefault"},
      {"PodToleration", "key=key,operator"},
  };
  const FileDescriptor* file = CloudObjectsFile();
  ASSERT_NE(file, nullptr);
  for (int m = 0; m < file->message_type_count(); ++m) {
    const auto& o = file->message_type(m)->options();
    std::vector<const FieldDescriptor*> set;
    // ListFields returns the set options by ascending field number, so the joined text has a fixed
    // order. For Cloud that puts m_must before m_default.
    o.GetReflection()->ListFields(o, &set);
    std::string got;
    for (const FieldDescriptor* x : set) {
      if (!got.empty()) got += ";";
      got += x->name() + "=" + OptionValue(o, x);
    }
    const auto it = want.find(file->message_type(m)->name());
    // A message without a row must yield an empty text, so an option added to one of the unlisted
    // messages fails as well.
    EXPECT_EQ(got, it == want.end() ? "" : it->second) << file->message_type(m)->name();
  }
}

// The JSON defaults name an address, its type and a mask (or a port range);
// the classes keep them as text for the configuration layer.
TEST(CloudObjectsFile, JsonDefaults) {
  const struct {
    const char* type;
    const char* field;
    std::vector<std::string> parts;
  } cases[] = {
      {"MarathonConfiguration", "public_port_range", {"\"start\"", "10000", "\"end\"", "20000"}},
      {"MesosConfiguration", "east_west_placement_subnet", {"\"ip_addr\"", "\"172.17.0.0\"", "\"V4\"", "\"mask\"", "16"}},
      {"DockerConfiguration", "east_west_placement_subnet", {"\"ip_addr\"", "\"172.17.0.0\"", "\"V4\"", "\"mask\"", "16"}},
      {"RancherConfiguration", "east_west_placement_subnet", {"\"ip_addr\"", "\"172.17.0.0\"", "\"V4\"", "\"mask\"", "16"}},
      {"OShiftK8SConfiguration", "kuv_bridge_subnet", {"\"ip_addr\"", "\"172.18.0.1\"", "\"V4\"", "\"mask\"", "16"}},
      {"OShiftK8SConfiguration", "east_west_placement_subnet", {"\"ip_addr\"", "\"172.18.0.1\"", "\"V4\"", "\"mask\"", "16"}},
  };
  std::set<std::string> expected_fields;
  for (const auto& c : cases) {
    const FieldDescriptor* f = FieldOf(c.type, c.field);
    ASSERT_NE(f, nullptr);
    expected_fields.insert(f->full_name());
    ASSERT_TRUE(f->options().HasExtension(f_json_default)) << f->full_name();
    const std::string json = f->options().GetExtension(f_json_default);
    EXPECT_EQ(json.front(), '{') << json;
    EXPECT_EQ(json.back(), '}') << json;
    for (const auto& p : c.parts) EXPECT_THAT(json, HasSubstr(p)) << f->full_name();
  }
  // Now the other way round: each field of the file that carries a JSON default must be among the
  // rows above, so a seventh one cannot be added unnoticed.
  std::set<std::string> got;
  const FileDescriptor* file = CloudObjectsFile();
  for (int m = 0; m < file->message_type_count(); ++m) {
    const Descriptor* d = file->message_type(m);
    for (int i = 0; i < d->field_count(); ++i) {
      if (d->field(i)->options().HasExtension(f_json_default)) got.insert(d->field(i)->full_name());
    }
  }
  EXPECT_EQ(got, expected_fields);
}

// Help texts whose blanks or spelling a transcription easily loses, and the
// release lists whose spacing differs between fields.
TEST(CloudObjectsFile, TextsThatKeepTheirBlanks) {
  // These texts are compared character by character: two blanks in 'Front End  proxies', a blank
  // at the end after 'on SEs', release lists with a blank after the comma in one field and without
  // it in another. Spelling is pinned in the same way, so tidying such a text in the schema means
  // changing its row here too.
  const struct {
    const char* type;
    const char* field;
    const char* option;
    const char* value;
  } cases[] = {
      {"OShiftK8SConfiguration", "feproxy_vips_enable_proxy_arp", "f_description",
       "Enable proxy ARP from Host interface for Front End  proxies"},
      {"MesosConfiguration", "feproxy_vips_enable_proxy_arp", "f_description",
       "Enable proxy ARP from Host interface for Front End  proxies"},
      {"DockerConfiguration", "feproxy_vips_enable_proxy_arp", "f_description",
       "Enable proxy ARP from Host interface for Front End  proxies"},
      {"RancherConfiguration", "feproxy_vips_enable_proxy_arp", "f_description",
       "Enable proxy ARP from Host interface for Front End  proxies"},
      {"OShiftK8SConfiguration", "east_west_placement_subnet", "f_description",
       "Match against this prefix when placing east-west VSs on SEs "},
      {"DockerConfiguration", "east_west_placement_subnet", "f_description",
       "Match against this prefix when placing east-west VSs on SEs "},
      {"MesosConfiguration", "east_west_placement_subnet", "f_description",
       "Match against this prefix when placing east-west VSs on SEs (Mesos mode only)"},
      {"OpenStackConfiguration", "config_drive", "f_description",
       "If false, metadata service will be used instead of  config-drive functionality to retrieve SE VM metadata."},
      {"OpenStackConfiguration", "external_networks", "f_description",
       "If True, allow selection of networks marked as 'external' for management,  vip or data networks."},
      {"OpenStackConfiguration", "security_groups", "f_description",
       "If false, security-groups extension will not be used. "},
      {"OpenStackConfiguration", "img_format", "f_description",
       "If OS_IMG_FMT_RAW, use RAW images else use QCOW2 or streamOptimized/flat VMDK as appropriate. "},
      {"APICConfiguration", "se_tunnel_mode", "f_description",
       "Determines if DSR from secondary SE is active or not: False : DSR active. Please ensure that APIC BD's "
       "Endpoint Dataplane Learning is disabled True  : Disable DSR unconditionally. "},
      {"AzureConfiguration", "use_enhanced_ha", "f_description",
       "Use Azure's enhanced HA features. This needs a public IP to be associated with the VIP. "},
      {"AzureNetworkInfo", "se_network_id", "f_description",
       "Id of the Azure subnet where Kuv Controller will create the Service Engines. "},
      {"vCloudAirConfiguration", "vca_orgnization", "f_description", "vCloudAir orgnization ID"},
      {"MarathonConfiguration", "framework_tag", "f_description",
       "Framework tag to be used in Virtualservice name. Default is framework name from Mesos. If this tag is "
       "altered atruntime, Virtualservices will be deleted and re-created"},
      {"OShiftK8SConfiguration", "shared_virtualservice_namespace", "f_description",
       "Projects/Namespaces use a shared virtualservice for http/https Routes and Ingress objects unless overriden "
       "by the kuv_virtualservice: dedicated|shared annotation"},
      {"OShiftK8SConfiguration", "ing_exclude_attributes", "introduced_in", "17.2.15, 18.1.5, 18.2.1"},
      {"OShiftK8SConfiguration", "se_spawn_rate", "deprecated_in", "17.2.13,18.1.5"},
      {"OShiftK8SConfiguration", "use_resource_definition_as_ssot", "introduced_in", "17.2.13, 18.1.4"},
      {"APICConfiguration", "managed_mode", "deprecated_in", "17.2.10,18.1.2"},
      {"PodToleration", "effect", "introduced_in", "17.2.14, 18.1.5"},
  };
  for (const auto& c : cases) {
    const FieldDescriptor* f = FieldOf(c.type, c.field);
    ASSERT_NE(f, nullptr);
    const auto& o = f->options();
    // The option is looked up by name at run time, so one table can mix f_description,
    // introduced_in and deprecated_in. Null means that no extension is registered under this name,
    // and the reflection calls below need a real descriptor.
    const FieldDescriptor* opt = DescriptorPool::generated_pool()->FindExtensionByName(c.option);
    ASSERT_NE(opt, nullptr) << c.option;
    // Without this check an unset option would read as its default, and the failure would point at
    // a wrong text instead of a missing option.
    ASSERT_TRUE(o.GetReflection()->HasField(o, opt)) << f->full_name() << " " << c.option;
    EXPECT_EQ(o.GetReflection()->GetString(o, opt), c.value) << f->full_name();
  }
  // Fields that carry no help text.
  for (const auto& [type, field] : std::vector<std::pair<const char*, const char*>>{
           {"OpenStackConfiguration", "nuage_port"},
           {"OpenStackConfiguration", "nuage_password"},
           {"NuageSDNController", "nuage_username"},
           {"APICConfiguration", "apic_vendor"},
           {"AwsConfiguration", "zones"},
           {"Cloud", "apic_configuration"},
           {"CloudConnectorUser", "azure_userpass"},
           {"HostAttributes", "attr_key"},
           {"LinuxServerConfiguration", "hosts"}}) {
    EXPECT_FALSE(FieldOf(type, field)->options().HasExtension(f_description)) << type << "." << field;
  }
}

// --------------------------------------------------------------------------
// Encodings

TEST(CloudObjectsEncoding, WorkedExamples) {
  // Read a row as tag, then value. mtu is field 22: 22 * 8 = 176 gives B0 01, and 1500 is 92 + 11
  // * 128, hence DC 0B. nuage_port is field 51, tag 98 03, and 8443 is 123 + 65 * 128, hence FB
  // 41. cpu is a four-byte float with the low byte first, so 2 ends in 40. MULTI_CONTEXT is number
  // 222, DE 01. A field set to its own default, such as tenant_se: true, is written all the same.
  const std::vector<EncodingCase> cases = {
      {"Cloud", "tenant_uuid: 't' vtype: CLOUD_NONE name: 'n' uuid: 'u'",
       "0A 01 75 12 01 6E 18 00 A2 06 01 74"},
      {"Cloud", "mtu: 1500", "B0 01 DC 0B"},
      {"Cloud", "state_based_dns_registration: false", "90 02 00"},
      {"OpenStackConfiguration", "username: 'a' admin_tenant: 'b' mgmt_network_name: 'c' privilege: WRITE_ACCESS",
       "0A 01 61 1A 01 62 2A 01 63 30 02"},
      {"OpenStackConfiguration",
       "username: 'a' admin_tenant: 'b' mgmt_network_name: 'c' privilege: WRITE_ACCESS se_group_uuid: 'g' "
       "nuage_vsd_host: 'h'",
       "0A 01 61 1A 01 62 2A 01 63 30 02 92 03 01 68 C2 03 01 67"},
      {"OpenStackConfiguration", "tenant_se: true", "60 01"},
      {"OpenStackConfiguration", "nuage_port: 8443", "98 03 FB 41"},
      {"OpenStackConfiguration", "role_mapping { os_role: 'a' kuv_role: 'b' }", "AA 01 06 0A 01 61 12 01 62"},
      {"CloudStackConfiguration", "api_url: '' access_key_id: '' secret_access_key: '' mgmt_network_name: ''",
       "0A 00 12 00 1A 00 22 00"},
      {"CloudStackConfiguration", "hypervisor: KVM", "38 02"},
      {"MarathonConfiguration", "tenant: 'admin' marathon_username: 'x'", "12 01 78 A2 06 05 61 64 6D 69 6E"},
      {"MesosSeResources", "cpu: 2", "1D 00 00 00 40"},
      {"MesosConfiguration", "node_availability_zone_label: 'z' use_controller_image: true ssh_user_uuid: 's'",
       "8A 02 01 73 90 02 01 9A 02 01 7A"},
      {"MesosConfiguration", "http_container_ports: 80 http_container_ports: 8080", "30 50 30 90 3F"},
      {"MesosConfiguration", "se_spawn_rate: 25", "60 19"},
      {"MesosAttribute", "attribute: ''", "0A 00"},
      {"MesosAttribute", "attribute: 'a' value: ''", "0A 01 61 12 00"},
      {"DockerRegistry", "oshift_registry {}", "32 00"},
      {"OshiftDockerRegistryMetaData", "registry_service: 'docker-registry'",
       "0A 0F 64 6F 63 6B 65 72 2D 72 65 67 69 73 74 72 79"},
      {"AwsConfiguration", "vpc_id: ''", "2A 00"},
      {"AwsConfiguration", "region: 'us-west-1'", "1A 09 75 73 2D 77 65 73 74 2D 31"},
      {"AwsConfiguration", "ebs_encryption { mode: AWS_ENCRYPTION_MODE_NONE }", "7A 02 08 00"},
      {"vCenterConfiguration", "privilege: WRITE_ACCESS", "20 02"},
      {"APICConfiguration", "managed_mode: false", "70 00"},
      {"APICConfiguration", "context_aware: MULTI_CONTEXT", "68 DE 01"},
      {"NsxConfiguration", "nsx_poll_time: 300", "28 AC 02"},
      {"LinuxServerConfiguration", "ssh_attr {}", "0A 00"},
      {"LinuxServerConfiguration", "se_inband_mgmt: false", "40 00"},
      {"CloudConnectorUser", "tenant_uuid: 't' azure_serviceprincipal {} azure_userpass {} name: 'n' uuid: 'u'",
       "0A 01 75 12 01 6E 32 00 3A 00 A2 06 01 74"},
      {"CloudConnectorUser", "password: ''", "2A 00"},
      {"PodToleration", "", ""},
      {"CloudStatus", "", ""},
      {"OShiftK8SConfiguration", "se_volume: '/var/lib/kuv'", "8A 01 0C 2F 76 61 72 2F 6C 69 62 2F 6B 75 76"},
  };
  // Order on the wire follows the numbers: nuage_vsd_host (50, 92 03) precedes se_group_uuid (56,
  // C2 03) although the schema declares 56 first, and tenant_uuid (100) closes a Cloud whose text
  // named it first. An empty submessage that is present still leaves its tag and a zero length, as
  // 32 00 does for oshift_registry; an unset one leaves nothing.
  ExpectEncodings(cases);
}

// Enum numbers that a field's enum does not declare stay out of the field and
// travel on as undeclared varints under the same number.
TEST(CloudObjectsEncoding, UndeclaredEnumNumbers) {
  // Each hex text pairs a declared field with an enum number that its enum lacks, and reads is
  // what the getter then returns. That is the default of the field, so it varies by record: an
  // unknown hypervisor reads as KVM in OpenStackConfiguration but as DEFAULT in
  // OpenStackHypervisorProperties, and an unknown deployment method as SE_CREATE_SSH for Docker
  // but as SE_CREATE_POD for OShiftK8SConfiguration.
  const struct {
    const char* type;
    const char* hex;
    const char* field;
    const char* reads;
  } cases[] = {
      {"Cloud", "18 04", "vtype", "CLOUD_NONE"},
      {"Cloud", "18 FF AC E2 04", "vtype", "CLOUD_NONE"},  // CLOUD_CLOUDSTACK 9999999
      {"CloudStatus", "10 03", "state", "CLOUD_STATE_UNKNOWN"},
      {"OpenStackConfiguration", "98 01 01", "img_format", "OS_IMG_FMT_AUTO"},
      {"OpenStackConfiguration", "30 07", "privilege", "NO_ACCESS"},
      {"OpenStackConfiguration", "58 05", "hypervisor", "KVM"},
      {"OpenStackHypervisorProperties", "08 05", "hypervisor", "DEFAULT"},
      {"CloudStackConfiguration", "38 09", "hypervisor", "KVM"},
      {"MesosConfiguration", "40 03", "se_deployment_method", "MESOS_SE_CREATE_FLEET"},
      {"FeProxyRoutePublishConfig", "08 02", "mode", "FE_PROXY_ROUTE_PUBLISH_NONE"},
      {"DockerConfiguration", "40 03", "se_deployment_method", "SE_CREATE_SSH"},
      {"OShiftK8SConfiguration", "40 03", "se_deployment_method", "SE_CREATE_POD"},
      {"PodToleration", "18 03", "effect", "NO_SCHEDULE"},
      {"PodToleration", "20 02", "operator", "EQUAL"},
      {"AwsEncryption", "08 02", "mode", "AWS_ENCRYPTION_MODE_NONE"},
      {"vCloudAirConfiguration", "20 03", "privilege", "WRITE_ACCESS"},
      {"APICConfiguration", "68 01", "context_aware", "SINGLE_CONTEXT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + "." + c.field + " <- " + c.hex);
    auto m = Parse(c.type, c.hex);
    const FieldDescriptor* f = FieldOf(c.type, c.field);
    // Reflection lets one loop serve all these types. The field descriptor has to come from the
    // same message type as m, which holds because both are looked up by c.type.
    const auto* r = m->GetReflection();
    EXPECT_FALSE(r->HasField(*m, f));
    EXPECT_EQ(r->GetEnum(*m, f)->name(), c.reads);
    const UnknownFieldSet& u = r->GetUnknownFields(*m);
    // There is just one unknown field, so the number was neither dropped nor stored twice. It sits
    // under the field's own number, which lets a program whose schema declares the value read it
    // from the bytes passed on here.
    ASSERT_EQ(u.field_count(), 1);
    EXPECT_EQ(u.field(0).number(), f->number());
    EXPECT_EQ(u.field(0).type(), UnknownField::TYPE_VARINT);
    // The bytes come back unchanged because each row holds a single field. With more fields the
    // kept number moves to the end, as the cloud below shows.
    EXPECT_EQ(Wire(*m), c.hex);
  }

  // A valid value that came first stays; the undeclared one is kept after the
  // declared fields.
  auto mesos = Parse("MesosConfiguration", "40 01 40 03");
  // 40 01 sets field 8 to a declared value, and 40 03 brings an undeclared one. The later value
  // does not win, since it never reaches the field. A reader whose enum does declare 3 would take
  // 3 from the same bytes, because there the last value counts.
  EXPECT_EQ(static_cast<MesosConfiguration&>(*mesos).se_deployment_method(), MESOS_SE_CREATE_SSH);
  EXPECT_EQ(Wire(*mesos), "40 01 40 03");

  // A cloud whose only vtype is undeclared is missing its vtype.
  Cloud cloud;
  EXPECT_FALSE(cloud.ParseFromString(Unhex("0A 01 75 12 01 6E 18 04 A2 06 01 74")));
  // The same bytes fail the checked parse and pass the partial one. 18 04 is well formed, but 4 is
  // not stored in vtype, and the declared default CLOUD_NONE does not stand in for a missing
  // required field. A program that does not know a cloud type therefore refuses the whole cloud,
  // unless it parses partially.
  EXPECT_TRUE(cloud.ParsePartialFromString(Unhex("0A 01 75 12 01 6E 18 04 A2 06 01 74")));
  EXPECT_FALSE(cloud.has_vtype());
  // 18 04 stood between name and tenant_uuid and now comes last, behind field 100.
  EXPECT_EQ(Hex(cloud.SerializePartialAsString()), "0A 01 75 12 01 6E A2 06 01 74 18 04");
}

TEST(CloudObjectsEncoding, RepeatedScalarsAcceptThePackedForm) {
  // Tag 30 is field 6 as a varint, repeated for each element: 50 is 80, and 90 3F is 16 + 63 * 128
  // = 8080. Tag 32 is the same field as one block, here three bytes long. The parser takes both
  // forms, while the writer uses only the one with a tag per element.
  const struct {
    const char* type;
    const char* packed;
    const char* unpacked;
  } cases[] = {
      {"MesosConfiguration", "32 03 50 90 3F", "30 50 30 90 3F"},
      {"DockerConfiguration", "32 03 50 90 3F", "30 50 30 90 3F"},
      {"RancherConfiguration", "32 03 50 90 3F", "30 50 30 90 3F"},
      {"OShiftK8SConfiguration", "32 03 50 90 3F", "30 50 30 90 3F"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Wire(*Parse(c.type, c.packed)), c.unpacked) << c.type;
    EXPECT_EQ(Wire(*Parse(c.type, c.unpacked)), c.unpacked) << c.type;
  }
}

TEST(CloudObjectsEncoding, KeyedListsKeepDuplicatesInOrder) {
  OpenStackConfiguration os;
  os.add_hypervisor_properties()->set_hypervisor(KVM);
  os.add_hypervisor_properties()->set_hypervisor(KVM);
  OpenStackConfiguration copy;
  // os has no privilege and is therefore incomplete, so the checked parse would return false. The
  // partial calls skip that check.
  ASSERT_TRUE(copy.ParsePartialFromString(os.SerializePartialAsString()));
  copy.MergeFrom(os);
  // Two entries come from the parse and two from the merge. The option key=hypervisor on the
  // element type does not make entries unique, so code that needs a single entry per hypervisor
  // has to look for duplicates itself.
  EXPECT_EQ(copy.hypervisor_properties_size(), 4);

  LinuxServerConfiguration target, source;
  for (int i = 0; i < 3; ++i) target.add_hosts()->set_node_availability_zone("t" + std::to_string(i));
  for (int i = 0; i < 2; ++i) source.add_hosts()->set_node_availability_zone("s" + std::to_string(i));
  // The source's hosts go behind the target's three, so index 3 is s0. The hosts have no host_ip
  // here, and merging goes through regardless, as it makes no check for completeness.
  target.MergeFrom(source);
  ASSERT_EQ(target.hosts_size(), 5);
  EXPECT_EQ(target.hosts(0).node_availability_zone(), "t0");
  EXPECT_EQ(target.hosts(3).node_availability_zone(), "s0");
}

// --------------------------------------------------------------------------
// Required fields

TEST(CloudObjectsInit, RequiredFieldRules) {
  // These four fields are enough for a complete cloud, and the blank at the end separates them
  // from the text that rows append. vtype has to be given although it declares CLOUD_NONE as its
  // default, as the row without it shows.
  const std::string cloud = "uuid: 'u' name: 'n' vtype: CLOUD_NONE tenant_uuid: 't' ";
  // Optional submessages are judged only when present: azure_configuration {} is fine because
  // nothing in it is required, while vcenter_configuration {} fails for its privilege, again in
  // spite of a declared default. The paths go through nested messages and list elements; the
  // longest one ends at registry_vip.type, four messages below the cloud. text is a std::string
  // because many rows are built from cloud and a suffix.
  const struct {
    const char* type;
    std::string text;
    bool initialized;
    const char* missing;  // a path that InitializationErrorString names
  } cases[] = {
      {"Cloud", "", false, "uuid"},
      {"Cloud", cloud, true, ""},
      {"Cloud", "uuid: 'u' name: 'n' tenant_uuid: 't'", false, "vtype"},
      {"Cloud", cloud + "apic_configuration {} azure_configuration {} nsx_configuration {}", true, ""},
      {"Cloud", cloud + "vcenter_configuration {}", false, "vcenter_configuration.privilege"},
      {"Cloud", cloud + "proxy_configuration { host: 'h' }", false, "proxy_configuration.port"},
      {"Cloud", cloud + "proxy_configuration { port: 3128 }", false, "proxy_configuration.host"},
      {"Cloud", cloud + "custom_tags { tag_val: 'v' }", false, "custom_tags[0].tag_key"},
      {"Cloud", cloud + "aws_configuration { zones { availability_zone: 'a' } vpc_id: 'v' }", false,
       "aws_configuration.zones[0].mgmt_network_name"},
      {"Cloud", cloud + "docker_configuration { docker_registry_se { oshift_registry { registry_vip { addr: 'a' } } } }",
       false, "docker_configuration.docker_registry_se.oshift_registry.registry_vip.type"},
      {"Cloud", cloud + "rancher_configuration { ssh_se_deployment {} nuage_controller {} }", true, ""},
      {"Cloud", cloud + "cloudstack_configuration { api_url: '' access_key_id: '' secret_access_key: '' }", false,
       "cloudstack_configuration.mgmt_network_name"},
      {"Cloud", cloud + "linuxserver_configuration { hosts { host_ip { addr: 'a' } } }", false,
       "linuxserver_configuration.hosts[0].host_ip.type"},
      {"Cloud", cloud + "mesos_configuration { se_resources { attribute_key: 'k' } }", false,
       "mesos_configuration.se_resources[0].attribute_value"},
      {"Cloud", cloud + "vca_configuration { vca_username: 'u' }", false, "vca_configuration.vca_password"},
      {"CloudRuntime", "uuid: 'u' name: 'n'", false, "tenant_uuid"},
      {"CloudRuntime", "uuid: 'u' name: 'n' tenant_uuid: 't'", true, ""},
      {"CloudStatus", "", true, ""},
      {"CloudConnectorUser", "uuid: 'u' name: 'n' tenant_uuid: 't' azure_userpass {} oci_credentials {}", true, ""},
      {"CloudConnectorUser", "uuid: 'u' tenant_uuid: 't'", false, "name"},
      {"vCenterConfiguration", "privilege: WRITE_ACCESS management_ip_subnet { ip_addr { addr: 'a' type: V4 } }",
       false, "management_ip_subnet.mask"},
      {"OpenStackConfiguration", "username: 'a' admin_tenant: 'b' mgmt_network_name: 'c'", false, "privilege"},
      {"OpenStackConfiguration",
       "username: 'a' admin_tenant: 'b' mgmt_network_name: 'c' privilege: NO_ACCESS role_mapping { os_role: 'a' }",
       false, "role_mapping[0].kuv_role"},
      {"OpenStackConfiguration",
       "username: 'a' admin_tenant: 'b' mgmt_network_name: 'c' privilege: NO_ACCESS hypervisor_properties { "
       "hypervisor: KVM image_properties { value: 'v' } } provider_vip_networks {}",
       false, "hypervisor_properties[0].image_properties[0].name"},
      {"MarathonConfiguration", "public_port_range { start: 1 }", false, "public_port_range.end"},
      {"MarathonConfiguration", "", true, ""},
      {"OShiftK8SConfiguration", "ns_exclude_attributes { value: 'v' }", false, "ns_exclude_attributes[0].attribute"},
      {"OShiftK8SConfiguration", "kuv_bridge_subnet { mask: 16 }", false, "kuv_bridge_subnet.ip_addr"},
      {"OShiftK8SConfiguration",
       "ing_include_attributes {} se_pod_tolerations {} default_shared_virtualservice {} ssh_se_deployment {}", true,
       ""},
      {"MesosConfiguration", "vip { addr: 'a' }", false, "vip.type"},
      {"MesosAttribute", "value: 'v'", false, "attribute"},
      {"HostAttributes", "attr_val: 'v'", false, "attr_key"},
      {"LinuxServerHost", "host_ip { addr: 'a' type: V4 } host_attr { attr_val: 'v' }", false, "host_attr[0].attr_key"},
      {"AwsZoneConfig", "availability_zone: 'a'", false, "mgmt_network_name"},
      {"IngAttribute", "", true, ""},
      {"OshiftSharedVirtualService", "", true, ""},
      {"NsxConfiguration", "", true, ""},
      {"AzureConfiguration", "network_info {} network_info {}", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " { " + c.text + " }");
    auto m = Make(c.type, c.text);
    EXPECT_EQ(m->IsInitialized(), c.initialized);
    // The path is searched for and not compared as a whole, because a row can lack more than the
    // field it names: the empty Cloud misses vtype besides uuid.
    if (!c.initialized) EXPECT_THAT(m->InitializationErrorString(), HasSubstr(c.missing));
    // The checking parse agrees with IsInitialized; the partial parse accepts all.
    std::unique_ptr<Message> back(m->New());
    // back is a fresh message of the same type as m. What a refused parse leaves in it does not
    // matter, since the partial parse clears the message before it reads. Both get the same bytes,
    // so only the required-field check can make their results differ.
    EXPECT_EQ(back->ParseFromString(m->SerializePartialAsString()), c.initialized);
    EXPECT_TRUE(back->ParsePartialFromString(m->SerializePartialAsString()));
  }
}

}  // namespace
