// Own columns and diffs of the models from the alerts to the error pages.
#include "models/row_columns.h"

namespace kuv::models::rows {

void FillAlertToErrorPageRows(RowIndex& rows) {
  {
    ModelSpec& m = rows["Backup"];
    m.has_row = true;
    m.columns = {Text("file_name", true, true), RefId("tenant")};
  }
  {
    ModelSpec& m = rows["Cloud"];
    m.has_row = true;
    m.diff_name = "Cloud";
    m.columns = {Text("name", true, true), RefId("tenant", true)};
  }
}

}  // namespace kuv::models::rows
