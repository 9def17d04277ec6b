// Own columns and diffs of the models from GSLB to PKI profiles: pools and
// health monitors, GSLB, networks and IPAM profiles, match groups and policy
// sets, service engines and their state caches, schedulers and job entries,
// HSM groups, log controller mappings, secure channels, server autoscale,
// SSL and PKI, SNMP trap profiles.
#include "models/row_columns.h"

namespace kuv::models::rows {
namespace {

// A text column filled from a view key of another name, and written back
// under that key. The view never holds these keys ("vs_ref", "se_ref"), so
// such a column keeps what it had.
ColumnSpec TextFromKey(std::string column, std::string key, bool not_null) {
  ColumnSpec c = Text(std::move(column), /*write_back=*/true, not_null);
  c.key = std::move(key);
  return c;
}

ColumnSpec Name() { return Text("name", true, true); }

// The layout of most members: the name and the owning tenant.
void NameAndTenant(ModelSpec& m, bool tenant_not_null, const char* diff) {
  m.columns = {Name(), RefId("tenant", tenant_not_null)};
  if (diff != nullptr) m.diff_name = diff;
}

}  // namespace

void FillGslbToPkiRows(RowIndex& rows) {
  constexpr bool kNotNull = true;
  constexpr bool kNullable = false;

  // GSLB. The sites have a name only; the tenant-scoped three are
  // federated or not and keep diffs; the DNS update record has no name.
  for (const char* site : {"GslbSite", "GslbThirdPartySite"}) {
    ModelSpec& m = rows[site];
    m.columns = {Name()};
  }
  for (const char* scoped : {"Gslb", "GslbService", "GslbGeoDbProfile"}) {
    ModelSpec& m = rows[scoped];
    m.diff_name = scoped;
    m.columns = {Name(), Bool("is_federated", true), RefId("tenant", kNotNull)};
  }

  {
    ModelSpec& m = rows["HealthMonitor"];
    m.diff_name = "HealthMonitor";
    m.columns = {Name(), Bool("is_federated", true), RefId("tenant", kNotNull)};
  }
  NameAndTenant(rows["HardwareSecurityModuleGroup"], kNotNull, "HardwareSecurityModuleGroup");
  NameAndTenant(rows["IpamDnsProviderProfile"], kNotNull, nullptr);
  NameAndTenant(rows["CustomIpamDnsProfile"], kNullable, nullptr);
  {
    ModelSpec& m = rows["JobEntry"];
    m.columns = {Name(), Text("obj_key", true, true), Text("expires_at", true, true), RefId("tenant", kNotNull)};
  }
  NameAndTenant(rows["L4PolicySet"], kNullable, "L4PolicySet");
  {
    // No name. The metrics manager ports are the numbers of their
    // enumeration (5009, 5032-5034), so the column holds the port itself.
    ModelSpec& m = rows["LogControllerMapping"];
    m.columns = {TextFromKey("vs_uuid", "vs_ref", true), Enum("metrics_mgr_port", "MetricsMgrPorts"),
                 RefId("tenant", kNotNull)};
  }
  for (const char* group : {"IpAddrGroup", "StringGroup", "MicroServiceGroup", "MicroService"}) {
    NameAndTenant(rows[group], kNotNull, group);
  }
  {
    // Read in this order: a VRF context that is not found is the error
    // reported, before the tenant's and the cloud's.
    ModelSpec& m = rows["Network"];
    m.columns = {Name(), RefId("vrf_context"), RefId("tenant"), RefId("cloud")};
  }
  {
    ModelSpec& m = rows["NetworkRuntime"];
    m.columns = {Name(), TextFromKey("se_uuid", "se_ref", false), RefId("tenant")};
  }
  {
    ModelSpec& m = rows["FloatingIpSubnet"];
    m.columns = {Name()};
  }
  NameAndTenant(rows["NetworkSecurityPolicy"], kNullable, "NetworkSecurityPolicy");
  NameAndTenant(rows["NetworkProfile"], kNotNull, "NetworkProfile");

  // Pools.
  {
    ModelSpec& m = rows["Pool"];
    m.diff_name = "Pool";
    m.columns = {Name(),
                 Text("apic_epg_name", true),
                 RefText("ipaddrgroup_ref", true),
                 Bool("enabled", true),
                 RefId("tenant"),
                 RefId("cloud")};
  }
  for (const char* tenant_and_cloud : {"PriorityLabels", "PoolGroup"}) {
    ModelSpec& m = rows[tenant_and_cloud];
    m.diff_name = tenant_and_cloud;
    m.columns = {Name(), RefId("tenant"), RefId("cloud")};
  }
  NameAndTenant(rows["PoolGroupDeploymentPolicy"], kNullable, nullptr);

  // Schedules and jobs.
  NameAndTenant(rows["BackupConfiguration"], kNullable, nullptr);
  {
    ModelSpec& m = rows["Scheduler"];
    m.columns = {Name(), Bool("enabled", true), RefId("tenant")};
  }

  // Service engines. The engine's extension is built from its runtime and
  // keeps no diff; the enable state is stored by number.
  {
    ModelSpec& m = rows["ServiceEngine"];
    m.columns = {Name(), RefId("tenant"), RefId("cloud"), RefId("se_group"),
                 Enum("enable_state", "ServiceEngineEnableState")};
  }
  {
    ModelSpec& m = rows["ServiceEngineGroup"];
    m.diff_name = "ServiceEngineGroup";
    m.columns = {Name(), RefId("tenant"), RefId("cloud")};
  }

  // The SE state caches: no name, and their text columns reach the JSON
  // form only through json_data.
  {
    ModelSpec& m = rows["SCVsStateInfo"];
    m.columns = {Text("vip_id", false), Text("vs_id", false), RefId("tenant", kNotNull)};
  }
  {
    ModelSpec& m = rows["SCPoolServerStateInfo"];
    m.columns = {Text("pool_id", false), Bool("is_server", true), RefId("tenant", kNotNull)};
  }

  // Secure channels: no tenant, no diffs. The token server reads a
  // mapping's public key through Protobuf.
  {
    ModelSpec& m = rows["SecureChannelMapping"];
    m.columns = {Name(), Text("local_ip", true), Text("ip", true), Bool("marked_for_delete", true),
                 Bool("is_controller", true)};
  }
  {
    ModelSpec& m = rows["SecureChannelToken"];
    m.columns = {Name(), Number("expiry_time", "double precision")};
  }
  {
    ModelSpec& m = rows["SecureChannelAvailableLocalIPs"];
    m.columns = {Name()};
  }

  NameAndTenant(rows["AutoScaleLaunchConfig"], kNotNull, "AutoScaleLaunchConfig");
  NameAndTenant(rows["ServerAutoScalePolicy"], kNotNull, "ServerAutoScalePolicy");
  NameAndTenant(rows["SnmpTrapProfile"], kNullable, nullptr);

  // SSL and PKI.
  NameAndTenant(rows["SSLProfile"], kNotNull, "SSLProfile");
  NameAndTenant(rows["CertificateManagementProfile"], kNotNull, nullptr);
  NameAndTenant(rows["SSLKeyAndCertificate"], kNotNull, "SSLKeyAndCertificate");
  {
    ModelSpec& m = rows["PKIProfile"];
    m.diff_name = "PKIProfile";
    m.columns = {Name(), Bool("is_federated", true), RefId("tenant", kNotNull)};
  }
}

}  // namespace kuv::models::rows
