/*
 * Declares the database models by name and shape, then has the row fillers add their own columns
 * and diff names. The list is made once, on the first call of AllModelSpecs, and FindModelSpec
 * indexes it by name with pointers into the same vector. MakeModelByName goes through that index
 * to create a Model that refers to its spec, and a table key gets there after ModelNameForTable
 * has turned it into a model name.
 */
#include "models/model_rows.h"

#include "absl/container/flat_hash_map.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include <glog/logging.h>
#include "models/model.h"
#include "models/row_columns.h"
#include "protobuf/table_pb_name_map.h"

namespace kuv::models {
namespace {

ModelSpec Plain(std::string name, Shape shape = Shape::kConfig) {
  ModelSpec m;
  m.name = std::move(name);
  m.shape = shape;
  return m;
}

std::vector<ModelSpec> Build() {
  std::vector<ModelSpec> all;
  auto config = [&](std::initializer_list<const char*> names) {
    for (const char* n : names) all.push_back(Plain(n));
  };
  // The registered name is itself the runtime message here, so runtime_message stays empty; that
  // field serves extension models.
  auto runtime = [&](const char* n) { all.push_back(Plain(n, Shape::kRuntimeOnly)); };
  // Ties three messages together: for Tenant, Tenant is the stored configuration, TenantRuntime
  // the runtime message taken in, and TenantDbExtension the message stored beside the
  // configuration.
  auto extension = [&](const char* n, const char* rt, const char* ext) {
    ModelSpec m = Plain(n, Shape::kExtension);
    m.runtime_message = rt;
    m.extension_message = ext;
    all.push_back(std::move(m));
  };

  config({"AlertObjectList", "AlertSyslogConfig", "AlertEmailConfig", "AlertScriptConfig", "ActionGroupConfig",
          "AlertConfig", "Alert", "AnalyticsProfile"});
  runtime("APICLifsRuntime");
  config({"Application", "ApplicationPersistenceProfile", "HTTPPolicySet", "ApplicationProfile", "AuthProfile"});
  config({"Backup", "Cloud"});
  runtime("CloudRuntime");
  config({"CloudConnectorUser", "CloudProperties", "Cluster", "ClusterCloudDetails"});
  extension("Tenant", "TenantRuntime", "TenantDbExtension");
  config({"ControllerProperties", "DebugController", "DebugVirtualService", "DebugServiceEngine", "Role",
          "UserActivity", "UserAccountProfile", "DnsPolicy", "ErrorPageBody", "ErrorPageProfile", "GslbSite",
          "GslbThirdPartySite", "Gslb", "GslbService", "GslbGeoDbProfile", "GslbDnsUpdate", "HealthMonitor",
          "HardwareSecurityModuleGroup", "IpamDnsProviderProfile", "CustomIpamDnsProfile", "JobEntry",
          "L4PolicySet", "LogControllerMapping", "IpAddrGroup", "StringGroup", "MicroServiceGroup", "MicroService",
          "Network"});
  runtime("NetworkRuntime");
  config({"FloatingIpSubnet", "NetworkSecurityPolicy", "NetworkProfile"});
  config({"Pool"});
  config({"PriorityLabels", "PoolGroupDeploymentPolicy", "PoolGroup", "BackupConfiguration", "Scheduler"});
  extension("ServiceEngine", "ServiceEngineRuntime", "ServiceEngineDbExtension");
  config({"ServiceEngineGroup", "SeProperties", "SCVsStateInfo", "SCPoolServerStateInfo", "SecureChannelMapping",
          "SecureChannelToken", "SecureChannelAvailableLocalIPs", "AutoScaleLaunchConfig", "ServerAutoScalePolicy",
          "SnmpTrapProfile", "SSLProfile", "CertificateManagementProfile", "SSLKeyAndCertificate", "PKIProfile",
          "SystemConfiguration", "TrafficCloneProfile"});
  runtime("VIMgrIPSubnetRuntime");
  config({"VIDCInfo", "VIPGNameInfo"});
  // Registered with the Runtime suffix because ModelNameForTable appends it to a name that begins
  // with VIMgr; without it a lookup by table key would end in NotFound.
  for (const char* n : {"VIMgrSEVMRuntime", "VIMgrVMRuntime", "VIMgrHostRuntime", "VIMgrNWRuntime",
                        "VIMgrClusterRuntime", "VIMgrDCRuntime", "VIMgrControllerRuntime", "VIMgrVcenterRuntime"}) {
    runtime(n);
  }
  config({"VrfContext", "VsVip"});
  extension("VirtualService", "VirtualServiceRuntime", "VirtualServiceDbExtension");
  config({"VsApicExtension", "VSRaviZevizoSet", "WafProfile", "WafCRS", "WafPolicy", "Webhook"});

  // The own columns and diffs of each model, by group.
  rows::RowIndex index(all);
  // The index holds pointers into the list, so registration has to be finished before it is built:
  // a later push_back could move the specs and leave the fillers writing through dangling
  // pointers.
  rows::FillAlertToErrorPageRows(index);
  rows::FillGslbToPkiRows(index);
  rows::FillSystemToWebhookRows(index);
  return all;
}

}  // namespace

namespace rows {

// Keeps the address of each spec, so the vector must outlive the index and not grow while the
// index is in use. A name registered twice would resolve to its later spec.
RowIndex::RowIndex(std::vector<ModelSpec>& all) {
  for (ModelSpec& s : all) by_name_[s.name] = &s;
}

ModelSpec& RowIndex::operator[](std::string_view name) {
  auto it = by_name_.find(std::string(name));
  // A misspelt model name in the row fillers ends the process during the first build, instead of
  // silently losing that model's columns.
  CHECK(it != by_name_.end()) << "model rows name an unregistered model: " << name;
  return *it->second;
}

}  // namespace rows

std::string ModelSpec::Table() const { return infra::TableNameFromStr(name); }
std::string ModelSpec::UuidPrefix() const { return schema::LowerCaseName(name) + "-"; }

const std::vector<ModelSpec>& AllModelSpecs() {
  // Never freed, so a spec's address holds until the process ends; Model and the index in
  // FindModelSpec rely on that. Other threads wait while the first caller runs Build, and Build
  // must not call back into this function.
  static const std::vector<ModelSpec>* all = new std::vector<ModelSpec>(Build());
  return *all;
}

const ModelSpec* FindModelSpec(std::string_view name) {
  static const auto* index = [] {
    auto* m = new absl::flat_hash_map<std::string, const ModelSpec*>();
    for (const ModelSpec& s : AllModelSpecs()) (*m)[s.name] = &s;
    return m;
  }();
  auto it = index->find(std::string(name));
  return it == index->end() ? nullptr : it->second;
}

const std::vector<std::string>& GlobalApiList() {
  static const auto* list =
      new std::vector<std::string>{"ControllerProperties", "SeProperties", "SystemConfiguration", "CloudProperties"};
  return *list;
}

bool IsGlobalApi(std::string_view obj_type) {
  for (const std::string& g : GlobalApiList()) {
    if (g == obj_type) return true;
  }
  return false;
}

absl::StatusOr<std::unique_ptr<infra::BaseModel>> MakeModelByName(std::string_view name) {
  const ModelSpec* spec = FindModelSpec(name);
  if (spec == nullptr) return absl::NotFoundError(absl::StrCat("no model registered as ", std::string(name)));
  return std::unique_ptr<infra::BaseModel>(new Model(*spec));
}

// With is_runtime set, a key whose message is Cloud gives CloudRuntime, which is registered; one
// whose message is Pool gives PoolRuntime, which is not, so MakeModelByName answers NotFound. A
// VIMgr name gets the suffix once, whether or not is_runtime is set.
std::string ModelNameForTable(std::string_view table_key, bool is_runtime) {
  std::string name = schema::GetPbName(table_key);
  if (is_runtime || (name.size() >= 5 && absl::StartsWith(name, "VIMgr"))) name += "Runtime";
  return name;
}

absl::StatusOr<std::unique_ptr<infra::BaseModel>> MakeModelByTableName(std::string_view table_key,
                                                                        bool is_runtime) {
  return MakeModelByName(ModelNameForTable(table_key, is_runtime));
}

}  // namespace kuv::models
