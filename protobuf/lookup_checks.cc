/*
 * Runs the three table probes in a fixed order and ends the process at the first that reports
 * false.
 */
#include "protobuf/lookup_checks.h"

#include <glog/logging.h>

#include <cstdio>
#include <cstdlib>

#include "protobuf/pb_service_options.h"
#include "protobuf/pb_type_to_file.h"
#include "protobuf/table_pb_name_map.h"
#include "protobuf/texts.h"

namespace kuv::schema {
namespace {

[[noreturn]] void ExitEmpty(const char* message) {
  // _Exit runs no exit handlers and need not flush streams, so the log and stderr are flushed by
  // hand first.
  google::FlushLogFiles(google::GLOG_INFO);
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  // Other threads may be running; static destructors must not race them.
  std::_Exit(kEmptyTableExitStatus);
}

}  // namespace

void CheckLookupTablesPopulated(const LookupTableProbes& probes) {
  if (!probes.service_options()) ExitEmpty(kServiceOptionsEmpty);
  if (!probes.type_to_file()) ExitEmpty(kTypeToFileEmpty);
  if (!probes.table_name()) ExitEmpty(kTableNameEmpty);
}

void CheckLookupTablesPopulated() {
  // The first two probes build their tables if nothing has read them yet, so this call can also
  // bear that cost.
  CheckLookupTablesPopulated(
      {&ServiceOptionsMapDidPopulate, &TypeToFileMapDidPopulate, &TableNameMapDidPopulate});
}

}  // namespace kuv::schema
