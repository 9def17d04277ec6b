#include "models/model_rows.h"

#include "absl/container/flat_hash_map.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "models/model.h"
#include "protobuf/table_pb_name_map.h"

namespace kuv::models {
namespace {

ColumnSpec Text(std::string name, bool write_back, bool not_null = false) {
  ColumnSpec c;
  c.column = name;
  c.key = std::move(name);
  c.kind = ColumnKind::kText;
  c.write_back = write_back;
  c.not_null = not_null;
  return c;
}

ColumnSpec RefText(std::string key, bool write_back) {
  ColumnSpec c;
  c.column = key;
  c.key = std::move(key);
  c.kind = ColumnKind::kRefText;
  c.write_back = write_back;
  return c;
}

ColumnSpec Bool(std::string name, bool not_null) {
  ColumnSpec c;
  c.column = name;
  c.key = std::move(name);
  c.kind = ColumnKind::kBool;
  c.not_null = not_null;
  return c;
}

// A reference id column of the field `field` ("tenant"): key "tenant_ref",
// column "tenant_ref_id", target from "root.tenant_uuid".
ColumnSpec RefId(const std::string& field, bool not_null = false) {
  ColumnSpec c;
  c.column = field + "_ref_id";
  c.key = field + "_ref";
  c.kind = ColumnKind::kRefId;
  c.not_null = not_null;
  c.ref_path = "root." + field + "_uuid";
  return c;
}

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
  auto runtime = [&](const char* n) { all.push_back(Plain(n, Shape::kRuntimeOnly)); };
  auto extension = [&](const char* n, const char* rt, const char* ext) {
    ModelSpec m = Plain(n, Shape::kExtension);
    m.runtime_message = rt;
    m.extension_message = ext;
    all.push_back(std::move(m));
    return &all.back();
  };

  config({"AlertObjectList", "AlertSyslogConfig", "AlertEmailConfig", "AlertScriptConfig", "ActionGroupConfig",
          "AlertConfig", "Alert", "AnalyticsProfile"});
  runtime("APICLifsRuntime");
  config({"Application", "ApplicationPersistenceProfile", "HTTPPolicySet", "ApplicationProfile", "AuthProfile"});
  {
    ModelSpec backup = Plain("Backup");
    backup.has_row = true;
    backup.columns = {Text("file_name", true, true), RefId("tenant")};
    all.push_back(std::move(backup));
  }
  {
    ModelSpec cloud = Plain("Cloud");
    cloud.has_row = true;
    cloud.diff_name = "Cloud";
    cloud.columns = {Text("name", true, true), RefId("tenant", true)};
    all.push_back(std::move(cloud));
  }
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
  {
    ModelSpec pool = Plain("Pool");
    pool.has_row = true;
    pool.diff_name = "Pool";
    pool.columns = {Text("name", true, true), Text("apic_epg_name", true), RefText("ipaddrgroup_ref", true),
                    Bool("enabled", true),     RefId("tenant"),             RefId("cloud")};
    all.push_back(std::move(pool));
  }
  config({"PriorityLabels", "PoolGroupDeploymentPolicy", "PoolGroup", "BackupConfiguration", "Scheduler"});
  extension("ServiceEngine", "ServiceEngineRuntime", "ServiceEngineDbExtension");
  config({"ServiceEngineGroup", "SeProperties", "SCVsStateInfo", "SCPoolServerStateInfo", "SecureChannelMapping",
          "SecureChannelToken", "SecureChannelAvailableLocalIPs", "AutoScaleLaunchConfig", "ServerAutoScalePolicy",
          "SnmpTrapProfile", "SSLProfile", "CertificateManagementProfile", "SSLKeyAndCertificate", "PKIProfile",
          "SystemConfiguration", "TrafficCloneProfile"});
  runtime("VIMgrIPSubnetRuntime");
  config({"VIDCInfo", "VIPGNameInfo"});
  for (const char* n : {"VIMgrSEVMRuntime", "VIMgrVMRuntime", "VIMgrHostRuntime", "VIMgrNWRuntime",
                        "VIMgrClusterRuntime", "VIMgrDCRuntime", "VIMgrControllerRuntime", "VIMgrVcenterRuntime"}) {
    runtime(n);
  }
  {
    ModelSpec vrf = Plain("VrfContext");
    vrf.has_row = true;
    vrf.diff_name = "VrfContext";
    vrf.columns = {Text("name", true, true), RefId("tenant"), RefId("cloud")};
    all.push_back(std::move(vrf));
  }
  config({"VsVip"});
  {
    ModelSpec* vs = extension("VirtualService", "VirtualServiceRuntime", "VirtualServiceDbExtension");
    vs->has_row = true;
    vs->diff_name = "VirtualService";
    vs->extension_diff_name = "VirtualServiceRuntime";
    vs->columns = {Text("name", true, true),
                   Bool("enabled", true),
                   RefId("application_profile"),
                   RefId("se_group"),
                   RefId("network_security_policy"),
                   RefId("vrf_context"),
                   RefId("analytics_profile"),
                   RefId("tenant", true),
                   RefId("cloud"),
                   RefText("vsvip_ref", true)};
  }
  config({"VsApicExtension", "VSRaviZevizoSet", "WafProfile", "WafCRS", "WafPolicy", "Webhook"});
  return all;
}

}  // namespace

std::string ModelSpec::Table() const { return infra::TableNameFromStr(name); }
std::string ModelSpec::UuidPrefix() const { return schema::LowerCaseName(name) + "-"; }

const std::vector<ModelSpec>& AllModelSpecs() {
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
