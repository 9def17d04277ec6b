// A row of the job table as the job manager's cycle reads it: the first
// line of the input is the row's json_data text, the rest its pb_data, as
// the database returns the column ("\x" and hex digits) when it starts so,
// else the stored bytes themselves (put into that form here). The row is
// decoded into its entry as a cycle decodes it; the entry is then routed to
// its handler, its earliest expiry taken as a commit takes it, and the
// handler run, in a job manager without database or REST client (the state
// of a controller whose database is down), at a fixed clock.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "controller/jobmanager/jobmanager.h"
#include "fuzz/common.h"
#include "infra/paths.h"
#include "models/model_rows.h"
#include "models/startup.h"
#include "protobuf-ext/registry.h"

namespace jm = kuv::controller::jobmanager;

namespace {

jm::JobManager* manager = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kuv::fuzz::QuietLogs();
  kuv::fuzz::UsePrivateRoot("jobs");
  kuv::ext::Init();
  kuv::models::Init();

  jm::JobManager::Options o;
  // 2026-01-01T00:00:00Z.
  o.clock = [] { return absl::FromUnixSeconds(1767225600); };
  o.random = [] { return 0.5; };
  o.sleep = [](absl::Duration) {};
  o.db = [] { return nullptr; };
  o.upgrade_in_progress = [] { return false; };
  o.cluster_uuid = [] { return std::string("cluster-1"); };
  // Under the private root, where nothing is: a run of the maintenance
  // program fails at once.
  o.maintenance_program = kuv::infra::SystemPath("/opt/kuv/bin/no-such-program");
  manager = new jm::JobManager(std::move(o));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [json, pb_view] = kuv::fuzz::SplitFirstLine(kuv::fuzz::AsText(data, size));
  const std::string pb(pb_view);
  kuv::infra::DbRow row = {
      {"id", "1"},
      {"uuid", "jobentry-1"},
      {"slug", "jobentry-1"},
      {"json_data", std::string(json)},
      {"_last_modified", "1767225600000000"},
      // The bytes of the column, as the database read gives them; an input
      // in PostgreSQL's hex form is taken as those bytes.
      {"pb_data", absl::StartsWith(pb, "\\x") ? absl::HexStringToBytes(pb.substr(2)) : pb},
  };
  for (const kuv::models::ColumnSpec& c : kuv::models::FindModelSpec("JobEntry")->columns) {
    row.emplace(c.column, std::nullopt);
  }
  std::unique_ptr<JobEntry> entry = jm::JobManager::DecodeJobRow(row);
  if (entry == nullptr) return 0;
  jm::Handler handler = manager->HandlerFor(*entry);
  JobEntry committed = *entry;
  jm::JobManager::UpdateJobGlobalExpiresAt(committed);
  if (handler) (void)handler(*manager, *entry);
  return 0;
}
