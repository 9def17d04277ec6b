// The DNS refresh jobs: each reads a pool (and the data script sets that
// refer to it) or a GSLB service through the REST API and puts back exactly
// the text it read, so that the server's update handling runs again for it.
// The body is never decoded into a schema message, which would drop
// members the schema does not carry.
#include <glog/logging.h>

#include <string>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "controller/jobmanager/handlers.h"
#include "controller/jobmanager/job_time.h"
#include "controller/jobmanager/model_reads.h"
#include "controller/jobmanager/texts.h"
#include "controller_properties.pb.h"
#include "infra/db_cache.h"
#include "nlohmann/json.hpp"
#include "pool.pb.h"
#include "sdk/clients/kuv_client.h"
#include "sdk/session/session.h"
#include "utils/log_safe.h"

namespace kuv::controller::jobmanager {
namespace {

// The model names under which the reference cache lists data script sets.
bool IsDataScriptSet(const std::string& model) {
  const std::string lower = absl::AsciiStrToLower(model);
  return lower == "vsdatascriptset" || lower == "vsravizevizoset";
}

void Rearm(JobManager& jm, JobEntry& entry) {
  const CycleState state = jm.State();
  const ControllerProperties& p = state.props ? *state.props : ControllerProperties::default_instance();
  JobManager::UpdateJobExpiry(entry, state.now + jm.Jitter(Minutes(p.dns_refresh_period())));
  (void)jm.CommitJobEntry(entry);  // logged
}

// A payload that hands back the text as read. The log form masks secret
// members, as every body the session logs.
sdk::Payload RawPayload(std::string text) {
  return [text = std::move(text)](std::string* json, std::string* for_log) -> absl::Status {
    *json = text;
    std::string masked;
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) {
      *for_log = absl::StrCat("<", text.size(), " bytes>");
      return absl::OkStatus();
    }
    std::string ignored;
    return sdk::JsonPayload(std::move(value))(&ignored, for_log);
  };
}

// GET of "<collection>/<uuid>", then PUT of the same text. The error text
// of the failing step, or empty.
std::string Refresh(sdk::KuvSession& session, const std::string& collection, const std::string& uuid) {
  if (!IsUuidForm(uuid)) return absl::StrFormat(kBadUuid, utils::LogSafe(uuid));
  const std::string path = absl::StrCat(collection, "/", uuid);
  std::string body;
  if (sdk::Error e = session.GetRaw(path, &body); !e.ok()) return e.text();
  if (sdk::Error e = session.Put(path, RawPayload(std::move(body)), nullptr); !e.ok()) return e.text();
  return "";
}

}  // namespace

absl::Status ProcessPoolJob(JobManager& jm, JobEntry& entry) {
  absl::Cleanup rearm = [&] { Rearm(jm, entry); };
  std::shared_ptr<const sdk::KuvClient> client = jm.RestClient();
  if (client == nullptr || client->KuvSession == nullptr) {
    LogEntryError(entry, kClientNil);
    return absl::OkStatus();
  }
  const std::string& key = entry.obj_key();
  if (std::string err = Refresh(*client->KuvSession, "api/pool", key); !err.empty()) {
    LogEntryError(entry, err);
    return absl::OkStatus();
  }
  std::shared_ptr<infra::Db> db = jm.Database();
  if (db == nullptr) {
    LogEntryError(entry, kNoDbText);
    return absl::OkStatus();
  }
  auto row = ReadModelRow(*db, "Pool", "\"uuid\" = $1", {key});
  if (RefNotFoundOrError(row.status())) {
    LogEntryError(entry, row.status());
    return absl::OkStatus();
  }
  std::unique_ptr<Pool> pool = MessageOf<Pool>(**row);
  if (pool == nullptr) {
    LogEntryError(entry, "the pool row does not decode");
    return absl::OkStatus();
  }
  infra::DbCache cache = jm.options().cache();
  auto parents = cache.GetParents(key, *pool, {});
  if (!parents.ok()) {
    LogEntryError(entry, parents.status());
    return absl::OkStatus();
  }
  std::vector<std::string> shown;
  for (const infra::ModelRef& r : *parents) {
    shown.push_back(absl::StrCat("{", utils::LogSafe(r.GetModel()), " ", utils::LogSafe(r.GetUuid()), " ", r.GetDb(), "}"));
  }
  LOG(INFO) << absl::StrFormat(kParents, absl::StrCat("[", absl::StrJoin(shown, " "), "]"));
  for (const infra::ModelRef& r : *parents) {
    // Only data script sets are put back; another kind of parent would be
    // read at the wrong path.
    if (!IsDataScriptSet(r.GetModel())) continue;
    if (std::string err = Refresh(*client->KuvSession, "api/vsdatascriptset", r.GetUuid()); !err.empty()) {
      LogEntryError(entry, err);
    }
  }
  return absl::OkStatus();
}

absl::Status ProcessGslbServiceJob(JobManager& jm, JobEntry& entry) {
  absl::Cleanup rearm = [&] { Rearm(jm, entry); };
  if (!jm.IsLeader()) {
    LOG(INFO) << kGslbFollower;
    return absl::OkStatus();
  }
  std::shared_ptr<const sdk::KuvClient> client = jm.RestClient();
  if (client == nullptr || client->KuvSession == nullptr) {
    LogEntryError(entry, kClientNil);
    return absl::OkStatus();
  }
  if (std::string err = Refresh(*client->KuvSession, "api/gslbservice", entry.obj_key()); !err.empty()) {
    LogEntryError(entry, err);
  }
  return absl::OkStatus();
}

}  // namespace kuv::controller::jobmanager
