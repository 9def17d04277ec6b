#include "protobuf/table_pb_name_map.h"

#include <utility>

#include "absl/strings/ascii.h"
#include "protobuf/string_key.h"

namespace kuv::schema {
namespace {

// Names whose table name is not their lower-case form.
constexpr std::pair<std::string_view, std::string_view> kTableNameAliases[] = {
    {"VSRaviZevizoSet", "vsdatascriptset"},
};

// Every name that has a table; each is keyed by its TableName.
constexpr std::string_view kPbNames[] = {
    "ActionGroupConfig", "Alert", "AlertConfig", "AlertEmailConfig", "AlertObjectList",
    "AlertScriptConfig", "AlertSyslogConfig", "AlertTestEmailParams", "AlertTestSyslogSnmpParams",
    "AllocSshPortReq", "AnalyticsProfile", "APICLifs", "Application", "ApplicationAnomalyScoreData",
    "ApplicationPerformanceScoreData", "ApplicationPersistenceProfile", "ApplicationProfile",
    "ApplicationProfileRefCnt", "ApplicationResourcesScoreData", "AuthProfile", "AutoScale",
    "AutoScaleLaunchConfig", "Backup", "BackupConfiguration", "BaseObject",
    "CertificateManagementProfile", "CfgState", "ClientInternal", "Cloud", "CloudConnectorStatus",
    "CloudConnectorUser", "CloudProperties", "CltrackInternal", "Cluster", "ClusterCloudDetails",
    "ConsumerStatus", "ControllerAnomalyScoreData", "ControllerMibEntry", "ControllerProperties",
    "ControllerResourcesScoreData", "ControllerWorkerFlags", "CreateReq", "CustomIpamDnsProfile",
    "Datacenter", "DebugController", "DebugControllerReq", "DebugServiceEngine",
    "DebugVirtualService", "DeleteReq", "DiffQueueDebugFilter", "DnsPolicy", "DnsPolicyRefCnt",
    "DnsPolicyStat", "DosAttackLevelData", "EntityCounters", "ErrorPageBody", "ErrorPageProfile",
    "EventInfo", "FloatingIpSubnet", "GeoDbInternal", "Gslb", "GslbApplicationPersistenceProfile",
    "GslbDnsSeInfo", "GslbDnsUpdate", "GslbGeoDbProfile", "GslbGeoFile", "GslbHealthMonitor",
    "GslbPerDnsState", "GslbPKIProfile", "GslbService", "GslbServiceDetail", "GslbServiceHmonStat",
    "GslbServiceInternal", "GslbServiceRuntimeBatch", "GslbServiceSitePersistencePool",
    "GslbServiceStatus", "GslbSite", "GslbSiteEntry", "GslbSiteHttpTable", "GslbSiteOps",
    "GslbSiteOpsObj", "GslbStateChange", "GslbStatus", "GslbThirdPartySite", "GslbWorkerUpdate",
    "HardwareSecurityModuleGroup", "HasMultipleReferencable", "HasOptionalNonReferencable",
    "HasOptionalReferencable", "HasOwnedReferences", "HasRepeatedNonReferencable",
    "HasSingleNonReferencable", "HasSingleReferencable", "HealthMonitor", "HealthMonitorRefCnt",
    "HostInfo", "HTTPPolicySet", "HTTPPolicySetInternal", "HTTPPolicySetRefCnt",
    "HTTPPolicySetStat", "IpAddrGroup", "IpamDnsProviderProfile", "IsOwnedReference", "JobEntry",
    "KeyvalInternal", "L4PolicySet", "L4PolicySetInternal", "L4PolicySetRefCnt", "L4PolicySetStat",
    "Level0", "Level1", "Level2", "Level3", "LogControllerMapping", "MetricsEntity",
    "MetricsEntityData", "MetricsObj", "MetricsRuntimeDetail", "MicroService", "MicroServiceDetail",
    "MicroServiceGroup", "MicroServiceGroupDetail", "MicroServiceInternal", "Network",
    "NetworkInfo", "NetworkProfile", "NetworkProfileRefCnt", "NetworkSecurityPolicy",
    "NetworkSecurityPolicyStats", "NetworkSubnet", "NsxFault", "ObjectFault", "OneWayReq",
    "PendingConsumer", "PersistenceInternal", "PingReq", "PKIProfile", "PlacementHistory",
    "PongReq", "Pool", "PoolAnomalyScoreData", "PoolDebug", "PoolDeploymentFailureInfo",
    "PoolDeploymentSuccessInfo", "PoolDeploymentUpdateInfo", "PoolGroup",
    "PoolGroupDeploymentPolicy", "PoolPerformanceScoreData", "PoolRefCnt", "PoolResourcesScoreData",
    "PoolRuntimeDetail", "PriorityLabels", "Referencable", "RelRsrcUpdRequest", "ResourceStatus",
    "RetryPlacementParams", "RmConMetrics", "RmResMetrics", "RmSeGrpMetrics", "Role", "RouteReq",
    "RPCRequest", "Scheduler", "SCPoolServerStateInfo", "SCVsStateInfo", "SeAgentHbRequest",
    "SeAgentVirtualServiceList", "SeClusterPowerMgmtReq", "SeConsumerProto",
    "SecureChannelAvailableLocalIPs", "SecureChannelMapping", "SecureChannelToken",
    "SeDatastoreDebugFilter", "SeDatastoreDiff", "SeDatastoreGetReq", "SeDatastoreNotification",
    "SeDatastoreSeStatus", "SeDatastoreSeVersion", "SeDatastoreSyncReq", "SeGatewayMonitorReq",
    "SeHealthCheckStatus", "SeMemoryMonitorReq", "SeMgmtIpFailReq", "SeMgmtReq", "SeMigrateReq",
    "SePowerMgmtReq", "SeProperties", "SeReq", "SeResourceManagerProto", "SeResourceProto",
    "ServerAnomalyScoreData", "ServerAutoScalePolicy", "ServerHealthMonitor",
    "ServerPerformanceScoreData", "ServerResourcesScoreData", "ServerScaleInParams",
    "ServerScaleOutParams", "ServiceEngine", "ServiceEngineAnomalyScoreData",
    "ServiceEngineAutoScalePolicy", "ServiceEngineDosAttackLevelData", "ServiceEngineGroup",
    "ServiceEngineInternal", "ServiceEngineMibEntry", "ServiceEnginePerformanceScoreData",
    "ServiceEngineResourcesScoreData", "ServiceEngineUpdateRsp", "SetNetworksReq", "SetTagsReq",
    "SeUpgradeParams", "SeVipProto", "SeVmCreateStatus", "SeVmDeleteStatus", "SeVmVnicOpStatus",
    "Shard", "SnmpTrapProfile", "SSLKeyAndCertificate", "SSLProfile", "SslScoreData", "StringGroup",
    "SubnetList", "SystemConfiguration", "TaskBase", "TaskDbNotificationBase", "TcpRpcRequest",
    "TechSupportGslb", "TechSupportServiceEngine", "TechSupportVirtualService", "Tenant",
    "TestBase", "TestMessage", "TrafficCloneProfile", "Transaction", "TransactionCachedObj",
    "UltimateTest", "UltimateTestRepeated", "UpdateReq", "UpdateVrfsReq", "User",
    "UserAccountProfile", "UserActivity", "VcenterHostCapabilityInfo", "VersionInfo", "VIDCInfo",
    "VIMgrCluster", "VIMgrController", "VIMgrDC", "VIMgrHost", "VIMgrIPSubnet", "VIMgrNW",
    "VIMgrSEVM", "VIMgrVcenter", "VIMgrVM", "VIPGNameInfo", "VipSeAssigned", "VirtualMachine",
    "VirtualService", "VirtualServiceAnomalyScoreData", "VirtualServiceLogmgrMap",
    "VirtualServiceMibEntry", "VirtualServicePerformanceScoreData", "VirtualServiceRefCnt",
    "VirtualServiceResourcesScoreData", "VirtualServiceRuntimeDetail", "VirtualServiceSe",
    "VnicNetworkReq", "VnicReq", "VrfContext", "VsApicExtension", "VSRaviZevizoSet",
    "VsMigrateParams", "VsResyncParams", "VsScaleinParams", "VsScaleInTimerJob", "VsScaleoutParams",
    "VsScaleOutTimerJob", "VsSeAssigned", "VsSwitchoverParams", "VsVip", "WafCRS", "WafPolicy",
    "WafProfile", "Webhook",
};

TableNameMap Build() {
  TableNameMap map;
  for (std::string_view name : kPbNames) map.emplace(TableName(name), name);
  return map;
}

}  // namespace

const TableNameMap& TablePbNameMap() {
  // Never destroyed: threads that outlive main (the task queue's loops and
  // workers) still read it while the program exits.
  static const TableNameMap* const map = new TableNameMap(Build());
  return *map;
}

std::string GetPbName(std::string_view table_name) {
  const TableNameMap& map = TablePbNameMap();
  auto entry = map.find(Key(table_name));
  return entry == map.end() ? std::string() : entry->second;
}

bool TableNameMapDidPopulate() { return !TablePbNameMap().empty(); }

namespace {

std::string Small(std::string_view name) {
  return absl::AsciiStrToLower(absl::string_view(name.data(), name.size()));
}

}  // namespace

std::string LowerCaseName(std::string_view name) {
  constexpr std::string_view kRuntime = "runtime";
  std::string lower = Small(name);
  for (const auto& [type, alias] : kTableNameAliases) {
    const std::string type_lower = Small(type);
    if (lower == type_lower) return std::string(alias);
    if (lower.size() == type_lower.size() + kRuntime.size() && lower.starts_with(type_lower) &&
        lower.ends_with(kRuntime)) {
      return std::string(alias) + std::string(kRuntime);
    }
  }
  return lower;
}

std::string TableName(std::string_view pb_name) {
  for (const auto& [name, table] : kTableNameAliases) {
    if (pb_name == name) return std::string(table);
  }
  return Small(pb_name);
}

}  // namespace kuv::schema
