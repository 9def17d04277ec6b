// Own columns and diffs of the models from the system configuration to the
// webhooks: VRFs, virtual services and their VIPs, VI manager objects, WAF.
#include "models/row_columns.h"

namespace kuv::models::rows {

void FillSystemToWebhookRows(RowIndex& rows) {
  {
    ModelSpec& m = rows["VrfContext"];
    m.has_row = true;
    m.diff_name = "VrfContext";
    m.columns = {Text("name", true, true), RefId("tenant"), RefId("cloud")};
  }
  {
    ModelSpec& m = rows["VirtualService"];
    m.has_row = true;
    m.diff_name = "VirtualService";
    m.extension_diff_name = "VirtualServiceRuntime";
    m.columns = {Text("name", true, true),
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
}

}  // namespace kuv::models::rows
