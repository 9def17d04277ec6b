// Own columns and diffs of the models from the alerts to the error pages:
// alerts and their actions, analytics and application profiles, APIC
// interfaces, authentication and clouds, the cluster, tenants and controller
// properties, debug settings, users and roles, DNS policies, error pages.
#include "models/row_columns.h"

namespace kuv::models::rows {
namespace {

ColumnSpec WrittenBack(ColumnSpec c) {
  c.write_back = true;
  return c;
}

ColumnSpec NotNull(ColumnSpec c) {
  c.not_null = true;
  return c;
}

// A text column read from a view key of another name.
ColumnSpec TextUnder(std::string column, std::string key, bool write_back) {
  ColumnSpec c = Text(std::move(column), write_back);
  c.key = std::move(key);
  return c;
}

ColumnSpec Name() { return Text("name", true, true); }

void NameAndTenant(RowIndex& rows, std::initializer_list<const char*> names, bool tenant_not_null,
                   bool diff) {
  for (const char* n : names) {
    ModelSpec& m = rows[n];
    m.columns = {Name(), RefId("tenant", tenant_not_null)};
    if (diff) m.diff_name = n;
  }
}

}  // namespace

void FillAlertToErrorPageRows(RowIndex& rows) {
  // Alerts: no diffs; tenants may be null.
  NameAndTenant(rows, {"AlertObjectList", "AlertSyslogConfig", "AlertEmailConfig", "AlertScriptConfig",
                       "ActionGroupConfig"},
                /*tenant_not_null=*/false, /*diff=*/false);
  {
    ModelSpec& m = rows["AlertConfig"];
    m.columns = {Name(), Bool("enabled", true), RefId("tenant")};
  }
  {
    ModelSpec& m = rows["Alert"];
    m.columns = {Name(),
                 NotNull(RefText("alert_config_ref", true)),
                 Enum("level", "AlertLevel", true),
                 Enum("state", "AlertState", true),
                 Number("timestamp", "double precision", true),
                 NotNull(RefText("obj_ref", true)),
                 WrittenBack(List("related_refs")),
                 WrittenBack(List("event_pages")),
                 RefId("tenant")};
  }

  // Analytics, APIC and application.
  NameAndTenant(rows, {"AnalyticsProfile", "HTTPPolicySet"}, /*tenant_not_null=*/true, /*diff=*/true);
  {
    ModelSpec& m = rows["APICLifsRuntime"];
    // The view never holds "vs_ref" or "se_ref": these keep their stored value.
    m.columns = {Name(), TextUnder("vs_uuid", "vs_ref", true), TextUnder("se_uuid", "se_ref", true),
                 WrittenBack(List("contract_graphs")), RefId("tenant", true)};
  }
  NameAndTenant(rows, {"Application"}, /*tenant_not_null=*/true, /*diff=*/false);
  {
    ModelSpec& m = rows["ApplicationPersistenceProfile"];
    m.diff_name = "ApplicationPersistenceProfile";
    m.columns = {Name(), Bool("is_federated", true), RefId("tenant")};
  }
  {
    ModelSpec& m = rows["ApplicationProfile"];
    m.diff_name = "ApplicationProfile";
    m.columns = {Name(), Enum("type", "ApplicationProfileType", true), RefId("tenant", true)};
  }

  // Authentication and clouds.
  NameAndTenant(rows, {"AuthProfile", "Cloud"}, /*tenant_not_null=*/true, /*diff=*/true);
  NameAndTenant(rows, {"CloudRuntime", "CloudConnectorUser"}, /*tenant_not_null=*/true, /*diff=*/false);

  {
    ModelSpec& m = rows["Backup"];
    m.columns = {Text("file_name", true, true), RefId("tenant")};
  }

  // Cluster, tenants and controller properties.
  NameAndTenant(rows, {"Cluster", "ClusterCloudDetails"}, /*tenant_not_null=*/false, /*diff=*/false);
  {
    ModelSpec& m = rows["Tenant"];
    m.diff_name = "Tenant";  // the configuration only; the extension records none
    m.columns = {Name()};
  }

  // Debug settings. A debug virtual service is stored under the uuid that its
  // message carries, normally its virtual service's.
  NameAndTenant(rows, {"DebugController"}, /*tenant_not_null=*/true, /*diff=*/false);
  {
    ModelSpec& m = rows["DebugVirtualService"];
    m.diff_name = "DebugVirtualService";
    m.columns = {Name(), RefId("tenant"), RefId("cloud")};
  }
  NameAndTenant(rows, {"DebugServiceEngine"}, /*tenant_not_null=*/false, /*diff=*/false);

  // Users and roles: no diffs. Activity records and account profiles belong
  // to no tenant.
  NameAndTenant(rows, {"Role"}, /*tenant_not_null=*/true, /*diff=*/false);
  for (const char* n : {"UserActivity", "UserAccountProfile"}) {
    ModelSpec& m = rows[n];
    m.columns = {Name()};
  }

  // DNS policies and error pages.
  NameAndTenant(rows, {"DnsPolicy", "ErrorPageBody", "ErrorPageProfile"}, /*tenant_not_null=*/false,
                /*diff=*/true);
}

}  // namespace kuv::models::rows
