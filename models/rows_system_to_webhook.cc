// Own columns and diffs of the models from the system configuration to the
// webhooks: traffic clones, the VI manager's records, VRFs, virtual services
// and their VIPs, data-script sets, WAF.
//
// The diff names are those of the object kinds that service engines receive;
// every other model here saves without a diff.
#include "models/row_columns.h"

namespace kuv::models::rows {
namespace {

// The common shape of most rows: the name, copied and written back.
ColumnSpec Name() { return Text("name", true, true); }

}  // namespace

void FillSystemToWebhookRows(RowIndex& rows) {
  // No name and no tenant; its five secrets live in pb_data and json_data only.
  {
    ModelSpec& m = rows["TrafficCloneProfile"];
    m.diff_name = "TrafficCloneProfile";
    // The tenant is read before the cloud, so its lookup error wins.
    m.columns = {Name(), RefId("tenant", true), RefId("cloud")};
  }
  {
    // The message names no tenant; its name is optional, so a record without
    // one keeps the stored name.
    ModelSpec& m = rows["VIMgrIPSubnetRuntime"];
    m.columns = {Name()};
  }
  for (const char* name : {"VIDCInfo", "VIPGNameInfo"}) {
    ModelSpec& m = rows[name];
    m.columns = {Name(), RefId("tenant")};
  }
  {
    ModelSpec& m = rows["VIMgrSEVMRuntime"];
    m.columns = {Name(), Uint32("last_discovery"), RefId("tenant"), RefId("cloud")};
  }
  for (const char* name : {"VIMgrVMRuntime", "VIMgrHostRuntime", "VIMgrNWRuntime", "VIMgrClusterRuntime",
                           "VIMgrDCRuntime", "VIMgrVcenterRuntime"}) {
    ModelSpec& m = rows[name];
    m.columns = {Name(), RefId("tenant"), RefId("cloud")};
  }
  {
    // A controller's record has no cloud.
    ModelSpec& m = rows["VIMgrControllerRuntime"];
    m.columns = {Name(), RefId("tenant")};
  }
  {
    ModelSpec& m = rows["VrfContext"];
    m.diff_name = "VrfContext";
    m.columns = {Name(), RefId("tenant"), RefId("cloud")};
  }
  {
    ModelSpec& m = rows["VsVip"];
    m.columns = {Name(), RefId("vrf_context"), RefId("tenant", true), RefId("cloud")};
  }
  {
    ModelSpec& m = rows["VirtualService"];
    m.diff_name = "VirtualService";
    m.extension_diff_name = "VirtualServiceRuntime";
    m.columns = {Name(),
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
  // No name: its view's url ends with the uuid.
  {
    ModelSpec& m = rows["VSRaviZevizoSet"];
    m.diff_name = "VSRaviZevizoSet";
    m.columns = {Name(), RefId("tenant", true)};
  }
  {
    ModelSpec& m = rows["WafProfile"];
    m.diff_name = "WafProfile";
    m.columns = {Name(), RefId("tenant", true)};
  }
  // A rule set has no name and belongs to no tenant.
  {
    // The profile and rule set it names stay in the view only: no column,
    // no lookup.
    ModelSpec& m = rows["WafPolicy"];
    m.diff_name = "WafPolicy";
    m.columns = {Name(), RefId("tenant", true)};
  }
  {
    ModelSpec& m = rows["Webhook"];
    m.columns = {Name(), RefId("tenant", true)};
  }
}

}  // namespace kuv::models::rows
