// The names under which models record their diffs. The SE datastore applies
// exactly the diffs whose model, lower-cased as a diff row's reader does it,
// is one of its object kinds; a diff under any other name never reaches a
// service engine, and a kind without a diff never changes there.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <set>
#include <string>
#include <vector>

#include "infra/diff.h"
#include "models/model_rows.h"
#include "se_datastore.pb.h"

namespace kuv::models {
namespace {

struct DiffNameCase {
  const char* model;
  const char* diff;       // "" when the model saves without a diff
  const char* extension;  // the extension's diff, "" for none
};

// Every registered model, in registration order.
constexpr DiffNameCase kDiffNames[] = {
    {"AlertObjectList", "", ""},
    {"AlertSyslogConfig", "", ""},
    {"AlertEmailConfig", "", ""},
    {"AlertScriptConfig", "", ""},
    {"ActionGroupConfig", "", ""},
    {"AlertConfig", "", ""},
    {"Alert", "", ""},
    {"AnalyticsProfile", "AnalyticsProfile", ""},
    {"APICLifsRuntime", "", ""},
    {"Application", "", ""},
    {"ApplicationPersistenceProfile", "ApplicationPersistenceProfile", ""},
    {"HTTPPolicySet", "HTTPPolicySet", ""},
    {"ApplicationProfile", "ApplicationProfile", ""},
    {"AuthProfile", "AuthProfile", ""},
    {"Backup", "", ""},
    {"Cloud", "Cloud", ""},
    {"CloudRuntime", "", ""},
    {"CloudConnectorUser", "", ""},
    {"CloudProperties", "", ""},
    {"Cluster", "", ""},
    {"ClusterCloudDetails", "", ""},
    {"Tenant", "Tenant", ""},
    {"ControllerProperties", "", ""},
    {"DebugController", "", ""},
    {"DebugVirtualService", "DebugVirtualService", ""},
    {"DebugServiceEngine", "", ""},
    {"Role", "", ""},
    {"UserActivity", "", ""},
    {"UserAccountProfile", "", ""},
    {"DnsPolicy", "DnsPolicy", ""},
    {"ErrorPageBody", "ErrorPageBody", ""},
    {"ErrorPageProfile", "ErrorPageProfile", ""},
    {"GslbSite", "", ""},
    {"GslbThirdPartySite", "", ""},
    {"Gslb", "Gslb", ""},
    {"GslbService", "GslbService", ""},
    {"GslbGeoDbProfile", "GslbGeoDbProfile", ""},
    {"GslbDnsUpdate", "", ""},
    {"HealthMonitor", "HealthMonitor", ""},
    {"HardwareSecurityModuleGroup", "HardwareSecurityModuleGroup", ""},
    {"IpamDnsProviderProfile", "", ""},
    {"CustomIpamDnsProfile", "", ""},
    {"JobEntry", "", ""},
    {"L4PolicySet", "L4PolicySet", ""},
    {"LogControllerMapping", "", ""},
    {"IpAddrGroup", "IpAddrGroup", ""},
    {"StringGroup", "StringGroup", ""},
    {"MicroServiceGroup", "MicroServiceGroup", ""},
    {"MicroService", "MicroService", ""},
    {"Network", "", ""},
    {"NetworkRuntime", "", ""},
    {"FloatingIpSubnet", "", ""},
    {"NetworkSecurityPolicy", "NetworkSecurityPolicy", ""},
    {"NetworkProfile", "NetworkProfile", ""},
    {"Pool", "Pool", ""},
    {"PriorityLabels", "PriorityLabels", ""},
    {"PoolGroupDeploymentPolicy", "", ""},
    {"PoolGroup", "PoolGroup", ""},
    {"BackupConfiguration", "", ""},
    {"Scheduler", "", ""},
    {"ServiceEngine", "", ""},
    {"ServiceEngineGroup", "ServiceEngineGroup", ""},
    {"SeProperties", "", ""},
    {"SCVsStateInfo", "", ""},
    {"SCPoolServerStateInfo", "", ""},
    {"SecureChannelMapping", "", ""},
    {"SecureChannelToken", "", ""},
    {"SecureChannelAvailableLocalIPs", "", ""},
    {"AutoScaleLaunchConfig", "AutoScaleLaunchConfig", ""},
    {"ServerAutoScalePolicy", "ServerAutoScalePolicy", ""},
    {"SnmpTrapProfile", "", ""},
    {"SSLProfile", "SSLProfile", ""},
    {"CertificateManagementProfile", "", ""},
    {"SSLKeyAndCertificate", "SSLKeyAndCertificate", ""},
    {"PKIProfile", "PKIProfile", ""},
    {"SystemConfiguration", "", ""},
    {"TrafficCloneProfile", "TrafficCloneProfile", ""},
    {"VIMgrIPSubnetRuntime", "", ""},
    {"VIDCInfo", "", ""},
    {"VIPGNameInfo", "", ""},
    {"VIMgrSEVMRuntime", "", ""},
    {"VIMgrVMRuntime", "", ""},
    {"VIMgrHostRuntime", "", ""},
    {"VIMgrNWRuntime", "", ""},
    {"VIMgrClusterRuntime", "", ""},
    {"VIMgrDCRuntime", "", ""},
    {"VIMgrControllerRuntime", "", ""},
    {"VIMgrVcenterRuntime", "", ""},
    {"VrfContext", "VrfContext", ""},
    {"VsVip", "", ""},
    {"VirtualService", "VirtualService", "VirtualServiceRuntime"},
    {"VsApicExtension", "", ""},
    {"VSRaviZevizoSet", "VSRaviZevizoSet", ""},
    {"WafProfile", "WafProfile", ""},
    {"WafCRS", "", ""},
    {"WafPolicy", "WafPolicy", ""},
    {"Webhook", "", ""},
};

// The object kinds of the SE datastore, by their lower-case model names.
const std::set<std::string>& StoreKinds() {
  static const auto* kinds = new std::set<std::string>{
      "poolgroup", "networksecuritypolicy", "vrfcontext", "virtualservice", "errorpagebody",
      "errorpageprofile", "vsdatascriptset", "autoscalelaunchconfig", "microservice", "authprofile",
      "dnspolicy", "microservicegroup", "prioritylabels", "analyticsprofile", "applicationprofile",
      "gslbgeodbprofile", "l4policyset", "virtualserviceruntime", "wafprofile", "tenant",
      "healthmonitor", "httppolicyset", "hardwaresecuritymodulegroup", "sslkeyandcertificate",
      "debugvirtualservice", "gslbservice", "wafpolicy", "stringgroup", "networkprofile",
      "pool", "trafficcloneprofile", "serviceenginegroup", "ipaddrgroup", "sslprofile",
      "pkiprofile", "serverautoscalepolicy", "gslb", "cloud", "applicationpersistenceprofile"};
  return *kinds;
}

// The model of a diff row as the SE datastore reads it.
std::string DiffReaderModel(const std::string& diff_name) {
  return infra::Diff{1, diff_name + ":some-uuid", "{}"}.GetModelUuid().first;
}

std::set<std::string> ReaderModels(const std::set<std::string>& diff_names) {
  std::set<std::string> out;
  for (const std::string& n : diff_names) out.insert(DiffReaderModel(n));
  return out;
}

TEST(DiffNamesTest, TheTableCoversEveryModelInOrder) {
  const auto& specs = AllModelSpecs();
  ASSERT_EQ(specs.size(), std::size(kDiffNames));
  for (size_t i = 0; i < specs.size(); ++i) EXPECT_EQ(specs[i].name, kDiffNames[i].model) << i;
}

// The store's kinds: the members of the object union that carries single
// objects to service engines (less the placement view, which no model
// stores), and the three virtual-service kinds that travel only inside it.
TEST(DiffNamesTest, StoreKindsAreTheObjectUnionAndTheVirtualServiceKinds) {
  std::set<std::string> kinds = {"virtualservice", "virtualserviceruntime", "debugvirtualservice"};
  const google::protobuf::OneofDescriptor* value = SeDatastoreObject::descriptor()->FindOneofByName("value");
  ASSERT_NE(value, nullptr);
  for (int i = 0; i < value->field_count(); ++i) {
    std::string member = value->field(i)->name();
    const std::string suffix = "_object";
    ASSERT_EQ(member.substr(member.size() - suffix.size()), suffix) << member;
    member.resize(member.size() - suffix.size());
    if (member != "virtualservicese") kinds.insert(member);
  }
  EXPECT_EQ(kinds, StoreKinds());
  EXPECT_EQ(StoreKinds().size(), 39u);
}

// What the table expects reaches exactly the store's kinds: 38 names of
// configuration models and the virtual service's runtime.
TEST(DiffNamesTest, ExpectedNamesAreTheStoreKinds) {
  std::set<std::string> names;
  int config_names = 0;
  for (const DiffNameCase& c : kDiffNames) {
    if (*c.diff != '\0') {
      names.insert(c.diff);
      ++config_names;
      EXPECT_EQ(std::string(c.diff), c.model) << "a diff carries its model's own name";
    }
    if (*c.extension != '\0') names.insert(c.extension);
  }
  EXPECT_EQ(config_names, 38);
  EXPECT_EQ(names.size(), 39u);
  EXPECT_EQ(ReaderModels(names), StoreKinds());
  // The data-script set's diff keeps its message name; its readers take it
  // under the store's name for it.
  EXPECT_EQ(DiffReaderModel("VSRaviZevizoSet"), "vsdatascriptset");
}

TEST(DiffNamesTest, ModelsWithRowsRecordTheExpectedDiffs) {
  for (size_t i = 0; i < AllModelSpecs().size() && i < std::size(kDiffNames); ++i) {
    const ModelSpec& s = AllModelSpecs()[i];
    EXPECT_EQ(s.diff_name, kDiffNames[i].diff) << s.name;
    EXPECT_EQ(s.extension_diff_name, kDiffNames[i].extension) << s.name;
  }
}

TEST(DiffNamesTest, AllRowsTogetherFeedExactlyTheStoreKinds) {
  std::set<std::string> names;
  for (const ModelSpec& s : AllModelSpecs()) {
    if (!s.diff_name.empty()) names.insert(s.diff_name);
    if (!s.extension_diff_name.empty()) names.insert(s.extension_diff_name);
  }
  EXPECT_EQ(names.size(), 39u);
  EXPECT_EQ(ReaderModels(names), StoreKinds());
}

}  // namespace
}  // namespace kuv::models
