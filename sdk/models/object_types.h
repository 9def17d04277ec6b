// The object types of the controller's REST API: one row per type, in byte
// order of the names, with the class that holds its fields. Everything that
// exists once per object type (the typed clients, the facade's members, the
// converter's type table) is made from this one table.
#pragma once

#include "alerts.pb.h"
#include "analytics_profile.pb.h"
#include "apic.pb.h"
#include "application.pb.h"
#include "application_persistence_profile.pb.h"
#include "application_policy.pb.h"
#include "application_profile.pb.h"
#include "auth.pb.h"
#include "backup.pb.h"
#include "cloud_objects.pb.h"
#include "cloud_properties.pb.h"
#include "clustering.pb.h"
#include "common.pb.h"
#include "controller_properties.pb.h"
#include "debug_controller.pb.h"
#include "debug_se.pb.h"
#include "django_internal.pb.h"
#include "dns_policy.pb.h"
#include "error_page.pb.h"
#include "gslb.pb.h"
#include "health_monitor.pb.h"
#include "hsm.pb.h"
#include "ipam_profile.pb.h"
#include "job_db.pb.h"
#include "l4_policy.pb.h"
#include "log_internal.pb.h"
#include "match.pb.h"
#include "micro_service.pb.h"
#include "network.pb.h"
#include "network_policy.pb.h"
#include "network_profile.pb.h"
#include "pool.pb.h"
#include "scheduler.pb.h"
#include "se.pb.h"
#include "se_group.pb.h"
#include "se_properties.pb.h"
#include "se_state_cache.pb.h"
#include "secure_channel.pb.h"
#include "server_autoscale.pb.h"
#include "snmp.pb.h"
#include "ssl.pb.h"
#include "system.pb.h"
#include "traffic_clone_profile.pb.h"
#include "vi_mgr_common.pb.h"
#include "vi_mgr_runtime.pb.h"
#include "vrf.pb.h"
#include "vs.pb.h"
#include "vs_ravizevizo.pb.h"
#include "waf.pb.h"
#include "webhook.pb.h"
#include "sdk/models/rest_types.pb.h"

// X(object type name, class of its fields)
#define KUV_REST_OBJECT_TYPES(X) \
  X(APICLifsRuntime, ::APICLifsRuntime) \
  X(ActionGroupConfig, ::ActionGroupConfig) \
  X(Alert, ::Alert) \
  X(AlertConfig, ::AlertConfig) \
  X(AlertEmailConfig, ::AlertEmailConfig) \
  X(AlertObjectList, ::AlertObjectList) \
  X(AlertScriptConfig, ::AlertScriptConfig) \
  X(AlertSyslogConfig, ::AlertSyslogConfig) \
  X(AnalyticsProfile, ::AnalyticsProfile) \
  X(Application, ::Application) \
  X(ApplicationPersistenceProfile, ::ApplicationPersistenceProfile) \
  X(ApplicationProfile, ::ApplicationProfile) \
  X(AuthProfile, ::AuthProfile) \
  X(AutoScaleLaunchConfig, ::AutoScaleLaunchConfig) \
  X(Backup, ::Backup) \
  X(BackupConfiguration, ::BackupConfiguration) \
  X(CertificateManagementProfile, ::CertificateManagementProfile) \
  X(Cloud, ::Cloud) \
  X(CloudConnectorUser, ::CloudConnectorUser) \
  X(CloudProperties, ::CloudProperties) \
  X(CloudRuntime, ::CloudRuntime) \
  X(Cluster, ::Cluster) \
  X(ClusterCloudDetails, ::ClusterCloudDetails) \
  X(ControllerProperties, ::ControllerProperties) \
  X(CustomIPAMDNSProfile, ::CustomIpamDnsProfile) \
  X(DNSPolicy, ::DnsPolicy) \
  X(DebugController, ::DebugController) \
  X(DebugServiceEngine, ::DebugServiceEngine) \
  X(DebugVirtualService, ::DebugVirtualService) \
  X(ErrorPageBody, ::ErrorPageBody) \
  X(ErrorPageProfile, ::ErrorPageProfile) \
  X(Gslb, ::Gslb) \
  X(GslbApplicationPersistenceProfile, ::kuv::sdk::rest::GslbApplicationPersistenceProfile) \
  X(GslbGeoDbProfile, ::GslbGeoDbProfile) \
  X(GslbHealthMonitor, ::kuv::sdk::rest::GslbHealthMonitor) \
  X(GslbService, ::GslbService) \
  X(HTTPPolicySet, ::HTTPPolicySet) \
  X(HardwareSecurityModuleGroup, ::HardwareSecurityModuleGroup) \
  X(HealthMonitor, ::HealthMonitor) \
  X(IPAMDNSProviderProfile, ::IpamDnsProviderProfile) \
  X(IPAddrGroup, ::IpAddrGroup) \
  X(JobEntry, ::JobEntry) \
  X(L4PolicySet, ::L4PolicySet) \
  X(LogControllerMapping, ::LogControllerMapping) \
  X(MicroService, ::MicroService) \
  X(MicroServiceGroup, ::MicroServiceGroup) \
  X(Network, ::Network) \
  X(NetworkProfile, ::NetworkProfile) \
  X(NetworkRuntime, ::NetworkRuntime) \
  X(NetworkSecurityPolicy, ::NetworkSecurityPolicy) \
  X(PKIprofile, ::PKIProfile) \
  X(Pool, ::Pool) \
  X(PoolGroup, ::PoolGroup) \
  X(PoolGroupDeploymentPolicy, ::PoolGroupDeploymentPolicy) \
  X(PriorityLabels, ::PriorityLabels) \
  X(Role, ::Role) \
  X(SCPoolServerStateInfo, ::SCPoolServerStateInfo) \
  X(SCVsStateInfo, ::SCVsStateInfo) \
  X(SSLKeyAndCertificate, ::SSLKeyAndCertificate) \
  X(SSLProfile, ::SSLProfile) \
  X(Scheduler, ::Scheduler) \
  X(SeProperties, ::SeProperties) \
  X(SecureChannelAvailableLocalIps, ::SecureChannelAvailableLocalIPs) \
  X(SecureChannelMapping, ::SecureChannelMapping) \
  X(SecureChannelToken, ::SecureChannelToken) \
  X(ServerAutoScalePolicy, ::ServerAutoScalePolicy) \
  X(ServiceEngine, ::ServiceEngine) \
  X(ServiceEngineGroup, ::ServiceEngineGroup) \
  X(SnmpTrapProfile, ::SnmpTrapProfile) \
  X(StringGroup, ::StringGroup) \
  X(SystemConfiguration, ::SystemConfiguration) \
  X(Tenant, ::Tenant) \
  X(TrafficCloneProfile, ::TrafficCloneProfile) \
  X(UserAccountProfile, ::UserAccountProfile) \
  X(UserActivity, ::UserActivity) \
  X(VIDCInfo, ::VIDCInfo) \
  X(VIMgrClusterRuntime, ::VIMgrClusterRuntime) \
  X(VIMgrControllerRuntime, ::VIMgrControllerRuntime) \
  X(VIMgrDCRuntime, ::VIMgrDCRuntime) \
  X(VIMgrHostRuntime, ::VIMgrHostRuntime) \
  X(VIMgrNWRuntime, ::VIMgrNWRuntime) \
  X(VIMgrSEVMRuntime, ::VIMgrSEVMRuntime) \
  X(VIMgrVMRuntime, ::VIMgrVMRuntime) \
  X(VIMgrVcenterRuntime, ::VIMgrVcenterRuntime) \
  X(VIPGNameInfo, ::VIPGNameInfo) \
  X(VSRaviZevizoSet, ::VSRaviZevizoSet) \
  X(VirtualService, ::VirtualService) \
  X(VrfContext, ::VrfContext) \
  X(VsVip, ::VsVip) \
  X(WafPolicy, ::WafPolicy) \
  X(WafProfile, ::WafProfile) \
  X(Webhook, ::Webhook)

#include <string_view>

namespace kuv::sdk {

// The object type name of the class that holds its fields.
template <class M>
inline constexpr std::string_view kRestTypeName = {};

// Specializes kRestTypeName for the class of one row, with the row's first word as text. The row
// X(DNSPolicy, ::DnsPolicy) makes kRestTypeName<::DnsPolicy> equal to "DNSPolicy", so the spelling
// of the object type wins over that of the class. ObjectClient derives its path word from this
// constant and passes it to ReadObject and WriteObject, and the plans register their types under
// the same #Name text, so both sides agree as long as they come from this table. The inline
// keyword lets the definition stand in every unit that includes this header.
#define KUV_REST_TYPE_NAME_(Name, Class) \
  template <>                            \
  inline constexpr std::string_view kRestTypeName<Class> = #Name;
// Expands at namespace scope, where explicit specializations must stand, and ahead of code that
// includes this header and uses the constant, since a specialization declared after its first use
// is ill-formed. A class can have one row only: a second row with the same class would define the
// same specialization twice and not compile. A class without a row still compiles, because it
// falls back to the primary template, so a forgotten row shows up as a missing name and not as an
// error here. A new row also needs the header of its class among the includes above.
KUV_REST_OBJECT_TYPES(KUV_REST_TYPE_NAME_)
#undef KUV_REST_TYPE_NAME_

}  // namespace kuv::sdk
