// The start-up test of the lookup tables, made once when the task queue is
// created and before any role registers a service: a worker with an empty
// table cannot route, describe or name anything, so it stops.
#pragma once

namespace kuv::schema {

// Each reports whether its table holds at least one entry.
struct LookupTableProbes {
  bool (*service_options)();
  bool (*type_to_file)();
  bool (*table_name)();
};

// Tests the tables in order (service options, type to file, table name). At
// the first empty one it flushes the log, writes "service options map did
// not populate", "type to file map did not populate" or "table name map did
// not populate" to standard error and exits with status 2; the tables after
// it are not tested. Returns when all hold entries.
void CheckLookupTablesPopulated(const LookupTableProbes& probes);

// The same over the worker's own tables.
void CheckLookupTablesPopulated();

}  // namespace kuv::schema
