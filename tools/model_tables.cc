// kuv-model-tables: prints the object tables of the models, as
// platform/postgres/tables.sql holds them between its markers
// (scripts/gen-model-tables writes them there).
#include <iostream>

#include "models/table_sql.h"

int main() {
  std::cout << kuv::models::AllModelTablesSql();
  return 0;
}
