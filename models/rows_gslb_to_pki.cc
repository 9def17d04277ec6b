// Own columns and diffs of the models from GSLB to PKI profiles: pools,
// networks, service engines, secure channels, SSL.
#include "models/row_columns.h"

namespace kuv::models::rows {

void FillGslbToPkiRows(RowIndex& rows) {
  {
    ModelSpec& m = rows["Pool"];
    m.has_row = true;
    m.diff_name = "Pool";
    m.columns = {Text("name", true, true), Text("apic_epg_name", true), RefText("ipaddrgroup_ref", true),
                 Bool("enabled", true),    RefId("tenant"),             RefId("cloud")};
  }
}

}  // namespace kuv::models::rows
