#include "controller/jobmanager/jobmanager.h"

#include <glog/logging.h>

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include "absl/cleanup/cleanup.h"
#include "absl/debugging/stacktrace.h"
#include "absl/debugging/symbolize.h"
#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "alert/event_api.h"
#include "controller/jobmanager/handlers.h"
#include "controller/jobmanager/job_merge.h"
#include "controller/jobmanager/job_types.h"
#include "controller/jobmanager/lease_stores.h"
#include "controller/jobmanager/model_reads.h"
#include "controller/jobmanager/object_update.h"
#include "controller/jobmanager/rpc_clients.h"
#include "controller/jobmanager/texts.h"
#include "controller_properties.pb.h"
#include "google/protobuf/util/message_differencer.h"
#include "gslb.pb.h"
#include "infra/cluster_nodes.h"
#include "infra/db_cache.h"
#include "infra/endpoints.h"
#include "infra/paths.h"
#include "infra/service_state_info.h"
#include "infra/stop.h"
#include "infra/taskqueue.h"
#include "infra/taskqueue_texts.h"
#include "models/model.h"
#include "se_log.pb.h"
#include "sdk/clients/kuv_client.h"
#include "sdk/session/session.h"
#include "upgrade/upgrade_utils.h"
#include "utils/log_safe.h"
#include "utils/status.h"
#include "utils/system_user_token.h"
#include "utils/uuid.h"

namespace kuv::controller::jobmanager {
namespace {

constexpr char kJobEntryModel[] = "JobEntry";
// How long a cycle waits for room in a pool whose queue is full before it
// leaves that pool's further entries for the next cycle.
constexpr absl::Duration kFullPoolWait = absl::Seconds(1);
// The pool of the kept writes' tries: each is one bounded transaction.
constexpr int kKeptPoolWorkers = 4;
constexpr size_t kKeptPoolQueue = 64;
// Queries one selection may spend on finding the rows it cannot read.
constexpr int kSelectionBudget = 1000;
// Rows found unreadable that later selections leave out (about 80 bytes
// each); beyond this many, further ones are searched for again in each
// cycle.
constexpr size_t kMaxUnreadable = 65536;
// How long a row stays known as unreadable before the rows so known are
// read again by id: those gone or rewritten meanwhile are forgotten.
constexpr absl::Duration kUnreadableRecheck = absl::Hours(1);
// Entries whose claim another worker holds that are told once each, and
// that wait to be queued again once its run is found gone.
constexpr size_t kMaxLeftTold = 10000;
constexpr size_t kMaxParked = 10000;
// The lease store's records read at once: those of one entry, and those the
// hourly sweep looks at.
constexpr size_t kMaxOwedPerEntry = 1000;
constexpr size_t kMaxOwedSwept = 10000;
// The stop's tries of the kept writes: the first pause between two rounds
// and the longest, and how long before the stop's deadline they end.
constexpr std::chrono::milliseconds kStopRetryFirst{100};
constexpr std::chrono::milliseconds kStopRetryLongest{1000};
constexpr std::chrono::milliseconds kStopSettleMargin{300};
// The SQLSTATE of a relation that is not there.
constexpr char kUndefinedTable[] = "42P01";
// How often a cycle removes the claims of entries that are gone.
constexpr absl::Duration kOrphanClaimsEvery = absl::Hours(1);
// The digest of a job row's JSON text (read as text, which needs no parse),
// so that a row rewritten gets a new one; and its key, id and digest.
constexpr char kRowDigest[] = "md5(\"json_data\"::text)";
// JSON text holding the escape of NUL or of a half of a surrogate pair,
// which PostgreSQL's JSON operators refuse when they turn a string into
// text (a test on the text itself, which cannot fail).
constexpr char kSuspectJson[] = R"(("json_data"::text ~ '\\u(0000|[dD][89a-fA-F])'))";
constexpr char kRowKey[] = "(\"id\"::text || ':' || coalesce(md5(\"json_data\"::text), ''))";

// The 16 bytes of an md5 digest in hexadecimal; false for anything else
// (the digest of a row without JSON text is NULL).
bool DigestFromHex(const std::optional<std::string>& hex, JobManager::RowDigest* out) {
  if (!hex || hex->size() != 2 * out->size()) return false;
  if (!std::all_of(hex->begin(), hex->end(), [](char c) { return absl::ascii_isxdigit(c); })) return false;
  const std::string bytes = absl::HexStringToBytes(absl::string_view(hex->data(), hex->size()));
  if (bytes.size() != out->size()) return false;
  std::copy(bytes.begin(), bytes.end(), out->begin());
  return true;
}

std::string DigestHex(const JobManager::RowDigest& d) {
  return absl::BytesToHexString(absl::string_view(d.data(), d.size()));
}

// "[A B C]": a list as the log shows it.
std::string Bracketed(const std::vector<std::string>& items) { return absl::StrCat("[", absl::StrJoin(items, " "), "]"); }

std::vector<std::string> Names(const std::vector<JobType>& types) {
  std::vector<std::string> out;
  for (JobType t : types) out.push_back(JobTypeText(t));
  return out;
}

// The stack of the calling thread, one frame a line.
std::string StackText() {
  void* frames[32];
  const int n = absl::GetStackTrace(frames, 32, 1);
  std::string out;
  for (int i = 0; i < n; ++i) {
    char name[256];
    const char* shown = absl::Symbolize(frames[i], name, sizeof(name)) ? name : "(unknown)";
    absl::StrAppend(&out, "\n    @ ", absl::StrFormat("%p", frames[i]), " ", shown);
  }
  return out;
}

// Rolls a try of a kept write back without writing: the row already holds
// the write, or another writer changed it.
constexpr char kNotWritten[] = "not written";

// A write to a job entry refused because another run took the lease over.
absl::Status TakenOverWrite() { return absl::FailedPreconditionError(kTakenOverWrite); }
bool IsTakenOverWrite(const absl::Status& s) {
  return absl::IsFailedPrecondition(s) && s.message() == kTakenOverWrite;
}
bool IsNotKnownWrite(const absl::Status& s) { return absl::IsFailedPrecondition(s) && s.message() == kNotKnownWrite; }

// The line of a job's write refused for good: the job runs again.
std::string RefusedRunsAgain(const std::string& uuid, const std::string& obj_key, const char* what, JobType type) {
  const std::string why = SecondRunHarmless(type) ? absl::StrFormat(kSecondRunHarmless, JobTypeText(type))
                                                  : absl::StrFormat(kSecondRunRepeats, JobTypeText(type));
  return absl::StrFormat(kWriteRefusedRunsAgain, utils::LogSafe(uuid), utils::LogSafe(obj_key), what, why);
}


std::map<JobType, Handler> DefaultHandlers() {
  return {
      {JOB_TYPE_SSL_CERT, ProcessSslJob},
      {JOB_TYPE_CONSISTENCY_CHECK, ProcessConsistencyCheckJob},
      {JOB_TYPE_POOL_DNS, ProcessPoolJob},
      {JOB_TYPE_GSLB_SERVICE, ProcessGslbServiceJob},
      {JOB_TYPE_PROCESS_LOCKED_USER_ACCOUNTS, ProcessLockedUserAccountsJob},
      {JOB_TYPE_SESSION, ProcessSessionsJob},
      {JOB_TYPE_AUTHTOKEN, ProcessAuthTokenJob},
      {JOB_TYPE_CLUSTER, ProcessClusterJob},
      {JOB_TYPE_SE_SECURE_CHANNEL_CLEANUP, ProcessSeSecureChannelCleanupJob},
      {JOB_TYPE_APP_PERSISTENCE, ProcessApplicationPersistenceProfileJob},
      {JOB_TYPE_VS_FULL_LOGS, ProcessVsJob},
      {JOB_TYPE_NSP_RULE, ProcessNspJob},
      {JOB_TYPE_SEGROUP_METRICS_RT, ProcessSeGroupJob},
      {JOB_TYPE_PKI_PROFILE, ProcessPkiProfileJob},
  };
}

}  // namespace

JobManager::Options JobManager::SystemOptions() {
  Options o;
  o.db = [] { return infra::GetDb(); };
  o.cache = [] { return infra::GetDbCache(); };
  o.upgrade_in_progress = [] { return upgrade::UpgradeInProgress(infra::GetServiceStateInfo()); };
  o.cluster_uuid = [] { return infra::ClusterUuid(); };
  // Every cycle without a client tries again: the same failure to fetch
  // the token is told once a minute.
  auto token_failures = std::make_shared<utils::TokenFailureLog>();
  o.new_rest_client = [token_failures]() -> absl::StatusOr<std::shared_ptr<const sdk::KuvClient>> {
    // The server's certificate is checked against the system's authorities;
    // tests put theirs in the bundle under the root prefix.
    const std::string bundle = infra::SystemPath(kTrustBundle);
    utils::SystemUserTokenOptions token;
    token.url = absl::StrCat("https://", kRestHost, ":", infra::PortFor(kTokenEndpoint, kTokenPort),
                             "/api/system-user-token");
    token.ca_file = bundle;
    token.connect_timeout = std::chrono::seconds(10);
    token.total_timeout = std::chrono::seconds(30);
    token.failures = token_failures;
    const int port = infra::PortFor(kRestEndpoint, kRestPort);
    std::string host = port == kRestPort ? kRestHost : absl::StrCat(kRestHost, ":", port);
    auto [client, error] = sdk::NewKuvClient(
        std::move(host), kSystemUser,
        {sdk::SetRefreshAuthTokenCallback([token] { return utils::GetSystemuserAuthToken(token); }),
         sdk::SetTenant("*"), sdk::SetCaFile(bundle),
         sdk::SetTimeouts(std::chrono::seconds(10), std::chrono::seconds(120))});
    if (!error.ok()) return absl::UnavailableError(error.text());
    return std::make_shared<const sdk::KuvClient>(std::move(client));
  };
  o.send_event = [](const LogMessage& m) { alert::GetEventAPI("localhost").GenerateEvent(m); };
  o.maintenance_program = infra::SystemPath(kMaintenanceProgram);
  o.crl_interpreter = infra::SystemPath(kCrlInterpreter);
  o.crl_tool = infra::SystemPath(kCrlTool);
  return o;
}

namespace {

// How long the acts wait for an answer of the lease when it was not
// confirmed lately: a cycle's start and a job's start (a worker of the
// poll or of a pool, no connection held), an entry's write before its
// transaction and under its row lock.
constexpr std::chrono::milliseconds kCycleLeaseWait{2000};
constexpr std::chrono::milliseconds kJobLeaseWait{1000};
constexpr std::chrono::milliseconds kWriteLeaseWait{1000};
constexpr std::chrono::milliseconds kLockedLeaseWait{100};

}  // namespace

thread_local JobManager::RunState* JobManager::current_run_ = nullptr;

JobManager::JobManager(Options options) : options_(std::move(options)), handlers_(DefaultHandlers()) {
  state_.now = options_.clock();
  claims_ = std::make_unique<JobClaims>(ClaimIdentity{
      options_.node_uuid, options_.run_id.empty() ? utils::Uuid4() : options_.run_id, options_.lease_count});
  if (options_.foreign.look && options_.foreign.take_over) {
    // A watch lasts while the claims that wait on it are asked about again
    // at the next cycles.
    const auto idle = std::max(std::chrono::milliseconds(absl::ToInt64Milliseconds(3 * options_.poll_interval)),
                               10 * options_.foreign.lease);
    foreign_ = std::make_unique<ForeignRuns>(
        options_.foreign, idle,
        // Only a run that holds its own lease takes another's over.
        [this] { return Lease(std::chrono::steady_clock::now() + kJobLeaseWait) == infra::LeaseState::kHeld; },
        [this](const std::string& node) { OnForeignRunGone(node); });
  }
}

JobManager::~JobManager() {
  // No take-over queues a job once the pools close.
  if (foreign_ != nullptr) foreign_->Stop();
  for (auto& pool : pools_) pool->Close();
  if (kept_pool_ != nullptr) kept_pool_->Close();
}

void JobManager::ServiceMain() {
  LOG(INFO) << kStarting;
  AllocateWorkerPools();
  // Ready once a cycle has read the job table; until then each cycle says
  // what it waits for.
  for (bool ready = false; !stopping_.load() && Lease(std::chrono::steady_clock::now()) != infra::LeaseState::kLost;) {
    const bool read = RunCycle();
    const int64_t every = absl::ToInt64Seconds(options_.poll_interval);
    // This role has no main event loop: outside tools wait on this line,
    // which is not told while no job can run.
    const bool runs = read && ClaimsReady();
    if (runs && !ready) LOG(INFO) << absl::StrFormat(kReady, every);
    if (!read && !ready) LOG(WARNING) << absl::StrFormat(kWaitingForJobTable, every);
    ready = ready || runs;
    options_.sleep(options_.poll_interval);
  }
  // Taken over: the run that took the lease runs the jobs now, and the task
  // queue ends this process once what it runs is done.
  for (;;) options_.sleep(options_.poll_interval);
}

infra::LeaseState JobManager::Lease(std::chrono::steady_clock::time_point until) {
  if (taken_over_.load()) return infra::LeaseState::kLost;
  const infra::LeaseState now = options_.lease ? options_.lease(until) : infra::LeaseState::kHeld;
  if (now == infra::LeaseState::kLost) {
    if (!taken_over_.exchange(true)) LOG(WARNING) << kTakenOver;
    return now;
  }
  std::lock_guard lock(lease_mu_);
  if (now == infra::LeaseState::kNotKnown && !unknown_since_.has_value()) {
    unknown_since_ = std::chrono::steady_clock::now();
    LOG(WARNING) << kLeaseNotKnown;
  } else if (now == infra::LeaseState::kHeld && unknown_since_.has_value()) {
    LOG(INFO) << absl::StrFormat(
        kLeaseConfirmed, std::chrono::duration<double>(std::chrono::steady_clock::now() - *unknown_since_).count());
    unknown_since_.reset();
  }
  return now;
}

infra::LeaseState JobManager::LeaseAtJobStart() {
  const auto now = std::chrono::steady_clock::now();
  const int64_t found = job_found_unknown_ns_.load();
  const bool lately = found != 0 && now - std::chrono::steady_clock::time_point(std::chrono::nanoseconds(found)) <
                                         kJobLeaseWait;
  const infra::LeaseState s = Lease(lately ? now : now + kJobLeaseWait);
  job_found_unknown_ns_ = s == infra::LeaseState::kNotKnown
                              ? std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count()
                              : 0;
  return s;
}

absl::Status JobManager::LeaseFence() {
  // Asked with the row locked: a successor's write of the row waits for
  // this transaction, so a write that passes here lands before it. The
  // lease is asked of its stores only when not confirmed lately (this
  // process was paused), which is when the answer matters.
  switch (Lease(std::chrono::steady_clock::now() + kLockedLeaseWait)) {
    case infra::LeaseState::kHeld:
      return absl::OkStatus();
    case infra::LeaseState::kNotKnown:
      return absl::FailedPreconditionError(kNotKnownWrite);
    case infra::LeaseState::kLost:
      break;
  }
  return TakenOverWrite();
}

std::shared_ptr<infra::Db> JobManager::Database() const { return options_.db ? options_.db() : nullptr; }

CycleState JobManager::State() const {
  std::lock_guard lock(state_mu_);
  return state_;
}

std::shared_ptr<const sdk::KuvClient> JobManager::RestClient() const {
  std::lock_guard lock(client_mu_);
  return client_;
}

bool JobManager::RunCycle() {
  if (stopping_.load()) return false;
  // Asked at the cycle's start: a run paused past its lease, or whose lease
  // stores do not answer, selects nothing.
  if (Lease(std::chrono::steady_clock::now() + kCycleLeaseWait) != infra::LeaseState::kHeld) return false;
  ++cycle_;
  const absl::Time now = options_.clock();
  {
    std::lock_guard lock(state_mu_);
    state_.now = now;
  }
  bool read = false;
  std::vector<infra::DbRow> rows = GetJobsToRun(now, &read);
  // An idle cycle is quiet unless asked (--v=1).
  if (!rows.empty()) {
    LOG(INFO) << absl::StrFormat(kCycle, DateToStr(now), rows.size());
  } else {
    VLOG(1) << absl::StrFormat(kCycle, DateToStr(now), rows.size());
  }
  if (read && !claims_ready_.load()) {
    // Looked for until found, and again once a job's claim missed it.
    std::shared_ptr<infra::Db> db = Database();
    absl::StatusOr<bool> present =
        db == nullptr ? absl::StatusOr<bool>(absl::UnavailableError(kNoDbText)) : JobClaims::TablePresent(*db);
    if (present.ok() && *present) {
      claims_ready_ = true;
      if (std::exchange(claims_missing_told_, false)) LOG(INFO) << kClaimsTableThere;
    } else {
      if (present.ok() && !std::exchange(claims_missing_told_, true)) LOG(ERROR) << kClaimsTableMissing;
      // No job can be claimed: the due entries stay due.
      return read;
    }
  }
  InstantiateKuvClient();

  // A pool whose queue stays full (its jobs wait on a slow peer) must not
  // hold back the entries of the other types behind it: its further entries
  // stay due for the next cycle.
  std::map<JobType, int> left;
  for (const infra::DbRow& row : rows) {
    // A run paused past its lease may resume here: the rows are its
    // successor's to run (or stay due while the lease is not known).
    if (Lease(std::chrono::steady_clock::now()) != infra::LeaseState::kHeld) break;
    std::unique_ptr<JobEntry> entry = DecodeJobRow(row);
    if (entry == nullptr) continue;
    // Its job ran; only its write is still to be stored (tried below).
    if (WriteKept(entry->uuid())) continue;
    Handler handler = HandlerFor(*entry);
    // A type without a handler stays due and is passed over in silence.
    if (!handler) continue;
    const JobType type = SubjobType(entry->subjobs(0));
    const JobType pool_type = SubjobTypeIsVsJob(type) ? JOB_TYPE_VS_FULL_LOGS : type;
    if (auto it = left.find(pool_type); it != left.end()) {
      ++it->second;
      continue;
    }
    if (!ExecuteJob(std::move(*entry), std::move(handler), kFullPoolWait)) left[pool_type] = 1;
  }
  for (const auto& [type, n] : left) {
    LOG(INFO) << absl::StrFormat(kPoolFull, SubjobTypeIsVsJob(type) ? absl::StrJoin(Names(VsJobTypes()), ", ")
                                                                      : JobTypeText(type),
                                 n);
  }
  if (Lease(std::chrono::steady_clock::now()) == infra::LeaseState::kHeld) RetryKeptWrites();
  RemoveOrphanClaims();
  return read;
}

void JobManager::RemoveOrphanClaims() {
  // Claims of entries gone for a day are of no use to any run.
  const absl::Time now = absl::Now();
  if (now - orphans_removed_ < kOrphanClaimsEvery) return;
  std::shared_ptr<infra::Db> db = Database();
  if (db == nullptr) return;
  orphans_removed_ = now;
  absl::StatusOr<int64_t> removed = JobClaims::RemoveOrphans(*db);
  if (!removed.ok()) {
    LOG(WARNING) << absl::StrFormat(kOrphanClaimsError, removed.status().message());
  } else if (*removed > 0) {
    LOG(INFO) << absl::StrFormat(kOrphanClaims, *removed);
  }
  RemoveUnneededOwed(*db);
}

std::unique_ptr<JobEntry> JobManager::DecodeJobRow(const infra::DbRow& row) {
  models::Model model(*models::FindModelSpec(kJobEntryModel));
  std::unique_ptr<JobEntry> entry;
  if (model.FromRow(row).ok()) entry = MessageOf<JobEntry>(model);
  if (entry == nullptr || entry->subjobs_size() == 0) {
    LOG(ERROR) << kNoSubjobs;
    return nullptr;
  }
  // Commits and deletes go by the message's uuid: a message naming another
  // entry would rewrite that entry every cycle while this row stayed due.
  auto uuid = row.find("uuid");
  const std::string row_uuid = uuid == row.end() ? std::string() : uuid->second.value_or("");
  if (entry->uuid() != row_uuid) {
    LOG(ERROR) << absl::StrFormat(kRowOfOtherEntry, utils::LogSafe(row_uuid), utils::LogSafe(entry->obj_key()),
                                  utils::LogSafe(entry->uuid()));
    return nullptr;
  }
  return entry;
}

Handler JobManager::HandlerFor(const JobEntry& entry) const {
  std::lock_guard lock(handlers_mu_);
  // Every entry with a VS subjob goes to the VS handler, whatever its first.
  JobType type = IsVsJob(entry) ? JOB_TYPE_VS_FULL_LOGS : SubjobType(entry.subjobs(0));
  auto it = handlers_.find(type);
  return it == handlers_.end() ? Handler() : it->second;
}

void JobManager::SetHandlerForTest(JobType type, Handler handler) {
  std::lock_guard lock(handlers_mu_);
  handlers_[type] = std::move(handler);
}

std::shared_ptr<const ControllerProperties> JobManager::GetControllerProps() {
  std::shared_ptr<infra::Db> db = Database();
  if (db == nullptr) {
    LOG(ERROR) << absl::StrFormat(kPropsError, kNoDbText);
    return nullptr;
  }
  auto model = ReadModelRow(*db, "ControllerProperties", "\"id\" = $1", {"1"});
  if (!model.ok()) {
    // A fresh installation has no properties row yet: the defaults apply.
    if (infra::IsDbNotFound(model.status())) {
      VLOG(1) << absl::StrFormat(kPropsError, model.status().message());
    } else {
      LOG(ERROR) << absl::StrFormat(kPropsError, model.status().message());
    }
    return nullptr;
  }
  std::unique_ptr<ControllerProperties> props = MessageOf<ControllerProperties>(**model);
  if (props == nullptr) {
    LOG(ERROR) << absl::StrFormat(kPropsError, "the properties row does not decode");
    return nullptr;
  }
  return props;
}

bool JobManager::IsLeader() {
  std::shared_ptr<infra::Db> db = Database();
  if (db == nullptr) return false;
  auto model = ReadModelRow(*db, "Gslb", "", {});
  if (!model.ok()) return false;
  std::unique_ptr<Gslb> gslb = MessageOf<Gslb>(**model);
  if (gslb == nullptr) return false;
  return gslb->leader_cluster_uuid() == (options_.cluster_uuid ? options_.cluster_uuid() : std::string());
}

absl::StatusOr<std::vector<infra::DbRow>> JobManager::Select(infra::Db& db, const std::string& where,
                                                             const std::vector<std::string>& params) {
  const models::ModelSpec* spec = models::FindModelSpec(kJobEntryModel);
  auto txn = db.Begin();
  if (!txn.ok()) return txn.status();
  auto rows = txn->Query(absl::StrCat("SELECT * FROM ", infra::DbTransaction::QuoteName(spec->Table()), " WHERE ",
                                      where),
                         params);
  txn->Rollback();
  return rows;
}

absl::StatusOr<std::vector<infra::DbRow>> JobManager::SelectReadable(infra::Db& db, const Condition& condition,
                                                                     bool resume) {
  // What a row must pass before the condition is evaluated on it: the
  // condition's guard; the ids from..to when given; not being one of the
  // rows known unreadable (by id, and only while its JSON text is the one
  // found unreadable; only the known rows within the range are sent); and
  // not being one of `excluded`.
  struct Gate {
    std::vector<std::string> tests;
    std::vector<std::string> params;
  };
  auto gate_for = [&](std::optional<std::pair<int64_t, int64_t>> range, const std::vector<int64_t>& excluded) {
    Gate g{{}, condition.params};
    if (!condition.guard.empty()) g.tests.push_back(condition.guard);
    if (range) {
      g.params.push_back(std::to_string(range->first));
      g.params.push_back(std::to_string(range->second));
      g.tests.push_back(absl::StrCat("\"id\" >= $", g.params.size() - 1, " AND \"id\" <= $", g.params.size()));
    }
    auto from = range ? unreadable_.lower_bound(range->first) : unreadable_.begin();
    auto to = range ? unreadable_.upper_bound(range->second) : unreadable_.end();
    if (from != to) {
      std::string ids = "{", keys = "{";
      for (auto it = from; it != to; ++it) {
        const char* sep = it == from ? "" : ",";
        absl::StrAppend(&ids, sep, it->first);
        absl::StrAppend(&keys, sep, "\"", it->first, ":", DigestHex(it->second), "\"");  // digits, ':' and hex
      }
      g.params.push_back(ids + "}");
      g.params.push_back(keys + "}");
      g.tests.push_back(absl::StrFormat("NOT (\"id\" = ANY($%d::bigint[]) AND %s = ANY($%d::text[]))",
                                        g.params.size() - 1, kRowKey, g.params.size()));
    }
    if (!excluded.empty()) {
      g.params.push_back(absl::StrCat("{", absl::StrJoin(excluded, ","), "}"));
      g.tests.push_back(absl::StrFormat("NOT (\"id\" = ANY($%d::bigint[]))", g.params.size()));
    }
    return g;
  };
  // The condition behind the gate.
  auto select = [&](std::optional<std::pair<int64_t, int64_t>> range, const std::vector<int64_t>& excluded) {
    Gate g = gate_for(range, excluded);
    // The CASE keeps PostgreSQL from evaluating the condition on rows the
    // gate refuses, which it may otherwise do in any order.
    std::string where = condition.sql;
    if (!g.tests.empty()) {
      const std::string tests = absl::StrJoin(g.tests, " AND ");
      where = absl::StrCat(tests, " AND CASE WHEN ", tests, " THEN (", condition.sql, ") ELSE FALSE END");
    }
    return Select(db, where, g.params);
  };
  auto all = select(std::nullopt, {});
  // A lost connection or a conflict is no row's fault.
  if (all.ok() || absl::IsUnavailable(all.status()) || absl::IsAborted(all.status())) {
    if (all.ok() && resume) resume_from_ = 0;
    return all;
  }
  const models::ModelSpec* spec = models::FindModelSpec(kJobEntryModel);
  std::map<int64_t, std::string> failed;  // id -> the database's error
  int budget = kSelectionBudget;

  // First the rows that pass the gate and whose JSON text holds an escape
  // that PostgreSQL's JSON operators refuse to turn into text (\u0000, a
  // half of a surrogate pair; a text test, which cannot fail): when the
  // condition reads every other row in one query, each of them is tried
  // alone, one query a row, instead of a search by ranges that spends
  // several on each.
  auto suspects = [&]() -> absl::StatusOr<std::vector<int64_t>> {
    Gate g = gate_for(std::nullopt, {});
    g.tests.push_back(kSuspectJson);
    // The condition is never evaluated here; it is named so that its
    // parameters get the types the condition gives them.
    g.tests.push_back(absl::StrCat("CASE WHEN FALSE THEN (", condition.sql, ") ELSE TRUE END"));
    auto txn = db.Begin();
    if (!txn.ok()) return txn.status();
    auto rows = txn->Query(absl::StrCat("SELECT \"id\" FROM ", infra::DbTransaction::QuoteName(spec->Table()),
                                        " WHERE ", absl::StrJoin(g.tests, " AND "), " ORDER BY \"id\" LIMIT ",
                                        kMaxUnreadable),
                           g.params);
    txn->Rollback();
    if (!rows.ok()) return rows.status();
    std::vector<int64_t> ids;
    for (const infra::DbRow& r : *rows) {
      int64_t id = 0;
      if (r.count("id") && r.at("id") && absl::SimpleAtoi(*r.at("id"), &id)) ids.push_back(id);
    }
    return ids;
  }();
  if (!suspects.ok() && !absl::IsUnavailable(suspects.status()) && !absl::IsAborted(suspects.status())) {
    LOG(ERROR) << absl::StrFormat(kQueryError, suspects.status().message());
  }
  std::vector<infra::DbRow> rows;
  std::optional<int64_t> stopped;
  bool searched = false;
  if (suspects.ok() && !suspects->empty()) {
    auto rest = select(std::nullopt, *suspects);
    if (rest.ok()) {
      searched = true;
      rows = *std::move(rest);
      for (int64_t id : *suspects) {
        if (budget-- <= 0) {
          stopped = id;
          break;
        }
        auto one = select(std::make_pair(id, id), {});
        if (one.ok()) {
          for (infra::DbRow& r : *one) rows.push_back(std::move(r));
        } else if (absl::IsUnavailable(one.status()) || absl::IsAborted(one.status())) {
          return one.status();
        } else {
          failed.emplace(id, std::string(one.status().message()));
        }
      }
    }
  }

  // Otherwise (rows fail that hold no such escape, or the query failed):
  // the search by ranges.
  if (!searched) {
    // Over an empty range no row is evaluated: when that fails too, the query
    // itself fails, not a row.
    if (!select(std::make_pair(int64_t{1}, int64_t{0}), {}).ok()) return all.status();
    auto bounds = [&]() -> absl::StatusOr<std::vector<infra::DbRow>> {
      auto txn = db.Begin();
      if (!txn.ok()) return txn.status();
      auto rows = txn->Query(absl::StrCat("SELECT min(\"id\") AS lo, max(\"id\") AS hi FROM ",
                                          infra::DbTransaction::QuoteName(spec->Table())));
      txn->Rollback();
      return rows;
    }();
    if (!bounds.ok() || bounds->size() != 1) return all.status();
    int64_t lo = 0, hi = 0;
    const auto& b = bounds->front();
    if (!b.count("lo") || !b.at("lo") || !b.count("hi") || !b.at("hi") || !absl::SimpleAtoi(*b.at("lo"), &lo) ||
        !absl::SimpleAtoi(*b.at("hi"), &hi)) {
      return all.status();
    }

    // Halve the failing ranges down to the rows that fail: a few queries per
    // unreadable row, not one per row of the table. The budget bounds a
    // cycle that meets many of them; the next search starts where this one
    // stopped, so every range is reached within a few cycles. Ranges are
    // taken in id order from the start, the ids below it last.
    const int64_t start = resume && resume_from_ > lo && resume_from_ <= hi ? resume_from_ : lo;
    std::vector<std::pair<int64_t, int64_t>> todo;
    if (start > lo) todo.emplace_back(lo, start - 1);
    todo.emplace_back(start, hi);
    while (!todo.empty()) {
      const auto [from, to] = todo.back();
      todo.pop_back();
      if (budget-- <= 0) {
        if (!stopped.has_value()) stopped = from;
        continue;
      }
      auto part = select(std::make_pair(from, to), {});
      if (part.ok()) {
        for (infra::DbRow& r : *part) rows.push_back(std::move(r));
        continue;
      }
      if (absl::IsUnavailable(part.status()) || absl::IsAborted(part.status())) return part.status();
      if (from < to) {
        const int64_t mid = from + (to - from) / 2;
        todo.emplace_back(mid + 1, to);
        todo.emplace_back(from, mid);
        continue;
      }
      failed.emplace(from, std::string(part.status().message()));
    }
  }
  // The rows found, read by id in one query: logged once and left out of
  // later selections until their JSON text changes.
  std::vector<int64_t> ids;
  for (const auto& [id, error] : failed) ids.push_back(id);
  auto keys = ReadRowDigests(db, ids);
  for (const auto& [id, error] : failed) {
    const RowRead* read = nullptr;
    if (keys.ok()) {
      auto it = keys->find(id);
      if (it != keys->end()) read = &it->second;
    }
    RowDigest digest{};
    if (read == nullptr || !DigestFromHex(read->digest, &digest)) {
      // Gone meanwhile, unreadable even by id, or without JSON text: left
      // out of this cycle.
      LOG(ERROR) << absl::StrFormat(kUnreadableRow, read == nullptr ? "?" : utils::LogSafe(read->uuid), id, error);
      continue;
    }
    auto known = unreadable_.find(id);
    if (known != unreadable_.end() && known->second == digest) continue;  // logged before
    LOG(ERROR) << absl::StrFormat(kUnreadableRow, utils::LogSafe(read->uuid), id, error);
    if (known != unreadable_.end()) {
      known->second = digest;
    } else if (unreadable_.size() < kMaxUnreadable) {
      unreadable_.emplace(id, digest);
    }
  }
  if (resume && !searched) resume_from_ = stopped.value_or(0);
  // Each format is its own constant: absl checks formats at compile time
  // (under clang), which a choice between two at run time defeats.
  if (stopped.has_value()) {
    LOG(ERROR) << (searched ? absl::StrFormat(kSuspectRowsPassedOver, *stopped)
                            : absl::StrFormat(kRowsPassedOver, *stopped));
  }
  return rows;
}

absl::StatusOr<std::map<int64_t, JobManager::RowRead>> JobManager::ReadRowDigests(infra::Db& db,
                                                                                   const std::vector<int64_t>& ids) {
  std::map<int64_t, RowRead> out;
  if (ids.empty()) return out;
  const models::ModelSpec* spec = models::FindModelSpec(kJobEntryModel);
  auto txn = db.Begin();
  if (!txn.ok()) return txn.status();
  auto rows = txn->Query(absl::StrCat("SELECT \"id\", \"uuid\", ", kRowDigest, " AS d FROM ",
                                      infra::DbTransaction::QuoteName(spec->Table()),
                                      " WHERE \"id\" = ANY($1::bigint[])"),
                         {absl::StrCat("{", absl::StrJoin(ids, ","), "}")});
  txn->Rollback();
  if (!rows.ok()) return rows.status();
  for (const infra::DbRow& r : *rows) {
    int64_t id = 0;
    auto at = [&](const char* column) { return r.count(column) ? r.at(column) : std::nullopt; };
    if (!at("id") || !absl::SimpleAtoi(*at("id"), &id)) continue;
    out[id] = RowRead{at("uuid").value_or(""), at("d")};
  }
  return out;
}

void JobManager::ConfirmUnreadable(infra::Db& db, absl::Time now) {
  if (unreadable_.empty()) {
    unreadable_checked_ = now;
    return;
  }
  if (now - unreadable_checked_ < kUnreadableRecheck) return;
  std::vector<int64_t> ids;
  ids.reserve(unreadable_.size());
  for (const auto& [id, digest] : unreadable_) ids.push_back(id);
  auto read = ReadRowDigests(db, ids);
  if (!read.ok()) return;  // kept; read again at the next cycle
  unreadable_checked_ = now;
  for (auto it = unreadable_.begin(); it != unreadable_.end();) {
    auto row = read->find(it->first);
    RowDigest digest{};
    const bool same = row != read->end() && DigestFromHex(row->second.digest, &digest) && digest == it->second;
    // A row gone or rewritten is forgotten: a rewritten one that is still
    // unreadable is found again, as a new row would be.
    it = same ? std::next(it) : unreadable_.erase(it);
  }
}

std::vector<infra::DbRow> JobManager::GetJobsToRun(absl::Time now, bool* read) {
  if (read != nullptr) *read = false;
  // Old and new periods: a period that changed since the last read forces
  // its type once.
  // Without a last read (the first cycle, or the last read failed) the old
  // periods are the new ones: one read, so a failing database is told once
  // a cycle.
  std::shared_ptr<const ControllerProperties> new_props = GetControllerProps();
  std::shared_ptr<const ControllerProperties> old_props = State().props;
  if (old_props == nullptr) old_props = new_props;

  std::vector<JobType> forced;
  std::vector<JobType> disabled;
  for (JobType t : PeriodTableTypes()) {
    const uint32_t before = *PeriodOf(t, old_props.get());
    const uint32_t after = *PeriodOf(t, new_props.get());
    if (after == 0) disabled.push_back(t);
    if (after != before && after != 0) forced.push_back(t);
  }
  {
    std::lock_guard lock(state_mu_);
    state_.props = new_props;
    state_.forced = forced;
  }

  std::vector<JobType> excluded;
  for (JobType t : disabled) excluded.push_back(t);
  for (JobType t : forced) {
    LOG(INFO) << absl::StrFormat(kDetectedChange, JobTypeText(t));
    excluded.push_back(t);
  }
  if (!IsLeader()) excluded.push_back(JOB_TYPE_GSLB_SERVICE);
  if (options_.upgrade_in_progress && options_.upgrade_in_progress()) {
    LOG(INFO) << kUpgradeRemoving;
    excluded.push_back(JOB_TYPE_VS_ROTATE_KEYS);
    excluded.push_back(JOB_TYPE_APP_PERSISTENCE);
  }
  std::vector<JobType> remaining;
  for (JobType t : AllJobTypes()) {
    if (!ContainsJob(excluded, t)) remaining.push_back(t);
  }
  // The disabled types and the query are told when they change; the same
  // again every cycle only at --v=1.
  std::vector<std::string> lines;
  for (JobType t : disabled) lines.push_back(absl::StrFormat(kFieldDisabled, JobTypeText(t)));
  lines.push_back(absl::StrFormat(kQueryingExcept, absl::StrJoin(Names(excluded), ", ")));
  const std::string summary = absl::StrJoin(lines, "\n");
  const bool changed = summary != logged_exclusions_ || !forced.empty();
  for (const std::string& line : lines) {
    if (changed) {
      LOG(INFO) << line;
    } else {
      VLOG(1) << line;
    }
  }
  logged_exclusions_ = summary;

  std::shared_ptr<infra::Db> db = Database();
  if (db == nullptr) {
    LOG(ERROR) << absl::StrFormat(kNoDb, kNoDbText);
    return {};
  }
  ConfirmUnreadable(*db, now);
  std::vector<infra::DbRow> rows;
  const Condition due = DueCondition(remaining, DateToStr(now));
  auto found = SelectReadable(*db, due, /*resume=*/true);
  if (found.ok()) {
    rows = *std::move(found);
    if (read != nullptr) *read = true;
  } else {
    LOG(ERROR) << absl::StrFormat(kQueryError, found.status().message());
  }

  if (!forced.empty()) {
    LOG(INFO) << absl::StrFormat(kForcing, Bracketed(Names(forced)));
    const Condition c = ForcedCondition(forced);
    LOG(INFO) << absl::StrFormat(kForcedQuery, c.text);
    auto more = SelectReadable(*db, c, /*resume=*/false);
    if (more.ok()) {
      std::vector<std::string> shown;
      for (const infra::DbRow& r : *more) {
        auto uuid = r.find("uuid");
        shown.push_back(utils::LogSafe(uuid == r.end() ? std::string() : uuid->second.value_or("")));
      }
      LOG(INFO) << absl::StrFormat(kForcedRows, Bracketed(shown));
      for (infra::DbRow& r : *more) rows.push_back(std::move(r));
    } else {
      LOG(ERROR) << absl::StrFormat(kQueryError, more.status().message());
    }
  }
  return rows;
}

void JobManager::AllocateWorkerPools() {
  std::call_once(pools_once_, [this] {
    pools_.push_back(utils::MakeWorkerPool(kVsPoolWorkers, kVsPoolQueue));
    utils::WorkerPool* vs = pools_.back().get();
    std::string listing = kAllocatedPools;
    for (JobType t : AllJobTypes()) {
      if (SubjobTypeIsVsJob(t)) {
        pool_of_[t] = vs;
        continue;
      }
      const int n = WorkersFor(t);
      pools_.push_back(utils::MakeWorkerPool(n, static_cast<size_t>(2 * n)));
      pool_of_[t] = pools_.back().get();
      absl::StrAppend(&listing, absl::StrFormat(kPoolLine, JobTypeText(t), n));
    }
    absl::StrAppend(&listing, absl::StrFormat(kPoolLine, absl::StrJoin(Names(VsJobTypes()), ", "), kVsPoolWorkers));
    kept_pool_ = utils::MakeWorkerPool(kKeptPoolWorkers, kKeptPoolQueue);
    pools_ready_.store(true);
    LOG(INFO) << listing;
  });
}

utils::WorkerPool* JobManager::GetWorkerPool(JobType type) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (pools_ready_.load()) {
      auto it = pool_of_.find(type);
      if (it != pool_of_.end()) return it->second;
    }
    LOG(INFO) << kAllocatingPools;
    AllocateWorkerPools();
    options_.sleep(absl::Milliseconds(10));
  }
  LOG(ERROR) << kNoPoolAfterTries;
  return nullptr;
}

bool JobManager::IsBeingProcessed(const std::string& uuid) const {
  std::lock_guard lock(processing_mu_);
  return processing_.count(uuid) > 0;
}

void JobManager::Release(const std::string& uuid) {
  std::lock_guard lock(processing_mu_);
  processing_.erase(uuid);
}

bool JobManager::ExecuteJob(JobEntry entry, Handler handler, absl::Duration wait) {
  if (entry.subjobs_size() == 0) {
    LOG(ERROR) << kNoSubjobs;
    return true;
  }
  utils::WorkerPool* pool = GetWorkerPool(SubjobType(entry.subjobs(0)));
  if (pool == nullptr) {
    LOG(ERROR) << kNoPool;
    return true;
  }
  const std::string label = entry.subjobs_size() == 1 ? JobTypeText(SubjobType(entry.subjobs(0))) : kMultipleSubjobs;
  const std::string uuid = entry.uuid();
  const std::string executing =
      absl::StrFormat(kExecuting, label, utils::LogSafe(entry.uuid()), utils::LogSafe(entry.obj_key()));
  {
    std::lock_guard lock(processing_mu_);
    if (processing_.count(entry.uuid()) > 0) {
      LOG(INFO) << absl::StrFormat(kAlreadyRunning, label, utils::LogSafe(entry.uuid()), utils::LogSafe(entry.obj_key()));
      return true;
    }
    processing_.insert(entry.uuid());
  }
  utils::WorkItem work = [this, entry = std::move(entry), handler = std::move(handler)]() mutable {
    RunJob(entry, handler);
  };
  // Told before it is queued: a worker may run it at once.
  if (wait == absl::InfiniteDuration()) {
    LOG(INFO) << executing;
    pool->DoWork(std::move(work));  // waits while the pool's queue is full
    return true;
  }
  if (!pool->DoWorkUntil(work, std::chrono::steady_clock::now() + absl::ToChronoMilliseconds(wait))) {
    Release(uuid);
    return false;
  }
  LOG(INFO) << executing;
  return true;
}

void JobManager::JobEnded(RunEnd end) {
  std::lock_guard lock(run_mu_);
  if (stopping_.load()) ++ended_at_stop_[end];
  --running_;
  run_cv_.notify_all();
}

void JobManager::RunJob(JobEntry& entry, const Handler& handler) {
  const std::string uuid = entry.uuid();
  const std::string obj_key = entry.obj_key();
  {
    std::lock_guard lock(run_mu_);
    // Queued before a stop: it stays due for the next run.
    if (stopping_.load()) {
      Release(uuid);
      return;
    }
    ++running_;
  }
  // A claim left waiting on a run of another worker uuid: parked once this
  // run of it has ended (after the release), to be queued again when that
  // run is found gone.
  std::optional<ClaimTaken> park_for;
  absl::Cleanup park = [&] {
    if (park_for.has_value()) ParkForForeignRun(*park_for, entry, handler);
  };
  RunEnd end = RunEnd::kNoWrite;
  absl::Cleanup ended = [&] {
    Release(uuid);
    JobEnded(end);
  };
  // Queued before a take-over that came while it waited (this process was
  // paused, say): the successor runs the entry. Asked at the job's start,
  // and not started while it is not known: the entry stays due.
  if (const infra::LeaseState lease = LeaseAtJobStart(); lease != infra::LeaseState::kHeld) {
    if (lease == infra::LeaseState::kLost) {
      VLOG(1) << absl::StrFormat(kJobLeft, utils::LogSafe(uuid), utils::LogSafe(obj_key));
    } else {
      VLOG(1) << absl::StrFormat(kJobLeftDue, utils::LogSafe(uuid), utils::LogSafe(obj_key));
    }
    return;
  }
  std::shared_ptr<infra::Db> db = Database();
  absl::StatusOr<ClaimTaken> taken = db == nullptr ? absl::StatusOr<ClaimTaken>(absl::UnavailableError(kNoDbText))
                                                   : claims_->Take(*db, entry, OwedRecords());
  // A claim of a run of another worker uuid: taken once that run is gone,
  // as the watcher of its lease finds it; meanwhile the entry waits for the
  // watcher's verdict without holding this worker.
  ForeignRuns::Verdict foreign;
  bool from_gone_run = false;
  if (taken.ok() && taken->kind == ClaimTaken::Kind::kLeftToOther) {
    foreign = AskForeignRun(*taken, ClaimMet(uuid, *taken));
    if (foreign.kind == ForeignRuns::Verdict::Kind::kGone) {
      LOG(WARNING) << absl::StrFormat(kClaimOtherGone, utils::LogSafe(uuid), utils::LogSafe(obj_key),
                                      utils::LogSafe(taken->other_run), utils::LogSafe(taken->other_node),
                                      foreign.why);
      const GoneRun gone{taken->other_node, taken->other_run};
      taken = claims_->Take(*db, entry, OwedRecords(), &gone);
      from_gone_run = true;
    } else {
      park_for = *taken;
    }
  }
  if (!taken.ok()) {
    // Told once a cycle, whichever jobs meet it; a table of the claims gone
    // is told by the next cycle, which looks for it again.
    const std::string line =
        absl::StrFormat(kClaimNotTaken, utils::LogSafe(uuid), utils::LogSafe(obj_key), taken.status().message());
    if (infra::SqlState(taken.status()) == kUndefinedTable) {
      claims_ready_ = false;
      VLOG(1) << line;
    } else if (claim_failure_told_.exchange(cycle_.load()) != cycle_.load()) {
      LOG(WARNING) << line;
    } else {
      VLOG(1) << line;
    }
    return;
  }
  switch (taken->kind) {
    case ClaimTaken::Kind::kLeftToOther: {
      // Told once for each verdict while it lasts, not every cycle.
      const std::string run = utils::LogSafe(taken->other_run), node = utils::LogSafe(taken->other_node);
      std::string line;
      switch (foreign.kind) {
        case ForeignRuns::Verdict::Kind::kAtWork:
          line = absl::StrFormat(kClaimLeftToOther, utils::LogSafe(uuid), utils::LogSafe(obj_key), run, node,
                                 foreign.why, taken->left_until);
          break;
        case ForeignRuns::Verdict::Kind::kWatching:
          line = absl::StrFormat(kClaimOtherWatched, utils::LogSafe(uuid), utils::LogSafe(obj_key), run, node,
                                 foreign.why, int64_t{options_.foreign.lease.count()}, taken->left_until);
          break;
        default:
          line = absl::StrFormat(kClaimOtherNotKnown, utils::LogSafe(uuid), utils::LogSafe(obj_key), node,
                                 foreign.why, taken->left_until);
          break;
      }
      bool first = false;
      {
        std::lock_guard lock(left_mu_);
        auto told = left_told_.find(uuid);
        if (told != left_told_.end()) {
          first = std::exchange(told->second, static_cast<int>(foreign.kind)) != static_cast<int>(foreign.kind);
        } else if (left_told_.size() < kMaxLeftTold) {
          left_told_.emplace(uuid, static_cast<int>(foreign.kind));
          first = true;
        }
      }
      if (first) {
        LOG(INFO) << line;
      } else {
        VLOG(1) << line;
      }
      return;
    }
    case ClaimTaken::Kind::kOutcomeOwed:
      ForgetClaim(uuid);
      // Its claim holds the outcome now, in the database: the lease store's
      // records of this due time, this one and any other run's, have done
      // their work.
      if (taken->from_lease_store) ForgetSettledOwed(uuid, taken->as_read.expires_at());
      WriteOwedOutcome(uuid, obj_key, *taken);
      return;
    case ClaimTaken::Kind::kEntryMoved:
      ForgetClaim(uuid);
      VLOG(1) << absl::StrFormat(kClaimEntryMoved, utils::LogSafe(uuid), utils::LogSafe(obj_key));
      return;
    case ClaimTaken::Kind::kClaimed:
      break;
  }
  ForgetClaim(uuid);
  if (taken->retaken && !from_gone_run) {
    LOG(WARNING) << absl::StrFormat(kClaimRetaken, utils::LogSafe(uuid), utils::LogSafe(obj_key),
                                    utils::LogSafe(taken->other_run));
  }
  // Asked again right before the effects: a pause during the claim may
  // have let another run take the lease.
  if (Lease(std::chrono::steady_clock::now() + kJobLeaseWait) != infra::LeaseState::kHeld) {
    if (absl::Status s = claims_->Free(*db, uuid); !s.ok()) VLOG(1) << s;
    VLOG(1) << absl::StrFormat(kJobLeftDue, utils::LogSafe(uuid), utils::LogSafe(obj_key));
    return;
  }
  // What its writes apply their change to the row from.
  const JobEntry as_read = entry;
  RunState run;
  run.as_read = &as_read;
  run.notes = std::move(taken->notes);
  run.claimed = true;
  current_run_ = &run;
  absl::Status status;
  try {
    status = handler(*this, entry);
  } catch (const std::exception& e) {
    // A failure of a library below the handler: the worker goes on.
    status = absl::InternalError(e.what());
  }
  current_run_ = nullptr;
  end = run.end;
  // Ended without writing its entry: due again, its notes kept for a run
  // of the same due time.
  if (!run.wrote) {
    if (absl::Status s = claims_->Free(*db, uuid); !s.ok()) VLOG(1) << s;
  }
  if (!status.ok()) {
    LOG(ERROR) << absl::StrFormat(kPanic, utils::LogSafe(uuid), utils::LogSafe(obj_key), status.message(), StackText());
  }
}

std::optional<std::string> JobManager::NotedEffect(std::string_view prefix) const {
  if (current_run_ == nullptr) return std::nullopt;
  for (const std::string& note : current_run_->notes) {
    if (note.compare(0, prefix.size(), prefix) == 0) return note.substr(prefix.size());
  }
  return std::nullopt;
}

absl::Status JobManager::NoteEffect(infra::DbTransaction* txn, std::string_view note) {
  if (current_run_ == nullptr || !current_run_->claimed) return absl::OkStatus();
  const std::string& uuid = current_run_->as_read->uuid();
  if (txn != nullptr) return claims_->Note(*txn, uuid, note);
  std::shared_ptr<infra::Db> db = Database();
  if (db == nullptr) return absl::UnavailableError(kNoDbText);
  return claims_->Note(*db, uuid, note);
}

void JobManager::Stop(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(run_mu_);
  if (stopping_.exchange(true)) return;
  const int running = running_;
  // A stopping run takes no other run's lease over (its watcher is ended
  // off the lock that the jobs' ends take).
  if (foreign_ != nullptr) {
    lock.unlock();
    foreign_->Stop();
    lock.lock();
  }
  run_cv_.wait_until(lock, deadline, [&] { return running_ == 0; });
  const int left = running_;
  auto n = [&](RunEnd e) {
    auto it = ended_at_stop_.find(e);
    return it == ended_at_stop_.end() ? 0 : it->second;
  };
  LOG(INFO) << absl::StrFormat(kStopJobs, running, running - left, n(RunEnd::kStored), n(RunEnd::kKeptInClaim),
                               n(RunEnd::kKeptInLeaseStore), n(RunEnd::kKeptHereOnly),
                               n(RunEnd::kNoWrite) + n(RunEnd::kNotWritten), left);
  lock.unlock();
  // The rest of the grace stores what the run keeps (the lease is given
  // up after this hook, so its writes still pass the lease's fence).
  SettleKeptAtStop(deadline);
  int in_claims = 0, in_store = 0, here = 0;
  {
    std::lock_guard kept_lock(kept_mu_);
    for (const auto& [uuid, write] : kept_) (write.in_claim ? in_claims : write.in_lease_store ? in_store : here)++;
  }
  if (in_claims + in_store + here > 0) {
    LOG(INFO) << absl::StrFormat(kStopKept, in_claims + in_store + here, in_claims, in_store, here);
  }
}

void JobManager::UpdateJobExpiry(JobEntry& entry, absl::Time t) {
  const std::string text = DateToStr(t);
  entry.mutable_subjobs(0)->set_expires_at(text);
  entry.set_expires_at(text);
}

void JobManager::UpdateJobGlobalExpiresAt(JobEntry& entry) {
  if (entry.subjobs_size() == 0) return;
  auto parse = [&](const SubJob& s) {
    auto [t, err] = DateFromStr(s.expires_at());
    if (!err.ok()) {
      LOG(ERROR) << absl::StrFormat(kEntryError, utils::LogSafe(entry.uuid()), utils::LogSafe(entry.obj_key()), err.message());
    }
    return t;
  };
  absl::Time earliest = parse(entry.subjobs(0));
  for (int i = 1; i < entry.subjobs_size(); ++i) earliest = std::min(earliest, parse(entry.subjobs(i)));
  entry.set_expires_at(DateToStr(earliest));
}

absl::Status JobManager::WriteEntry(const std::string& uuid, const JobEntry* rearm, const JobEntry* as_read,
                                    WriteEnd* end) {
  *end = WriteEnd::kWritten;
  std::shared_ptr<infra::Db> db = Database();
  // Asked before the transaction and again under the row's lock.
  if (const infra::LeaseState lease = Lease(std::chrono::steady_clock::now() + kWriteLeaseWait);
      lease != infra::LeaseState::kHeld) {
    return lease == infra::LeaseState::kLost ? TakenOverWrite() : absl::FailedPreconditionError(kNotKnownWrite);
  }
  if (db == nullptr) return absl::UnavailableError(kNoDbText);
  infra::DbCache cache = options_.cache();
  // Each try bounded on the server, ahead of its row lock: a run frozen
  // while it holds the lock holds it a moment only.
  infra::OperationOptions bounded = LeftForLaterSave();
  bounded.first = [](infra::DbTransaction& txn) {
    BoundJobTransaction(txn);
    return absl::OkStatus();
  };
  if (as_read == nullptr) {
    auto model = NewModel(kJobEntryModel);
    if (rearm != nullptr) {
      return infra::TransactForGetThenUpdate(
          *db, cache, *model, uuid, false, false,
          [&](infra::DbTransaction&, infra::DbCache&) -> absl::StatusOr<infra::Messages> {
            KUV_RETURN_IF_ERROR(LeaseFence());
            return infra::Messages{rearm, nullptr};
          },
          bounded);
    }
    // Logs its own failure (what may pass, verbosely).
    return infra::TransactForDelete(
        *db, cache, *model, uuid, [&](infra::DbTransaction&, infra::DbCache&) { return LeaseFence(); },
        bounded);
  }

  // A job's write: its change of the subjobs it read, applied to the row as
  // it is now, and its claim ended in the same transaction.
  infra::OperationOptions options = bounded;
  options.before_commit = [&uuid](infra::DbTransaction& txn) { return JobClaims::SettleIn(txn, uuid); };
  // Whether the change leaves the row without a subjob (then it goes). The
  // row is looked at through the update first, which tells nothing of a try
  // it rolls back (the delete logs each as a failure): an entry that is
  // left with subjobs, another writer's or rewritten, or that holds the
  // change already, is never a failed delete.
  bool remove_row = false;
  absl::Status status;
  bool nothing_to_write = false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    bool other_way = false;
    std::unique_ptr<models::Model> model = NewModel(kJobEntryModel);
    MergedEntry merged;
    auto merge_locked = [&]() -> absl::Status {
      *end = WriteEnd::kWritten;
      nothing_to_write = false;
      KUV_RETURN_IF_ERROR(LeaseFence());
      std::unique_ptr<JobEntry> locked = MessageOf<JobEntry>(*model);
      if (locked == nullptr) return absl::InternalError(kEntryNotDecoded);
      merged = MergeJobChange(*as_read, rearm, *locked);
      if (merged.entry.subjobs_size() > 0) UpdateJobGlobalExpiresAt(merged.entry);
      // Every subjob the job changed was rewritten or removed by another
      // writer since the read (told), or the change is stored already.
      if (!merged.changed && !merged.no_change) {
        *end = merged.already_stored ? WriteEnd::kAlreadyStored : WriteEnd::kChangedByOther;
      }
      if (google::protobuf::util::MessageDifferencer::Equals(merged.entry, *locked)) {
        nothing_to_write = true;
        return absl::AbortedError(kNotWritten);
      }
      if ((merged.entry.subjobs_size() == 0) != remove_row) {
        other_way = true;
        return absl::AbortedError(kNotWritten);
      }
      return absl::OkStatus();
    };
    if (!remove_row) {
      status = infra::TransactForGetThenUpdate(
          *db, cache, *model, uuid, false, false,
          [&](infra::DbTransaction&, infra::DbCache&) -> absl::StatusOr<infra::Messages> {
            KUV_RETURN_IF_ERROR(merge_locked());
            return infra::Messages{&merged.entry, nullptr};
          },
          options);
    } else {
      status = infra::TransactForDelete(
          *db, cache, *model, uuid, [&](infra::DbTransaction&, infra::DbCache&) { return merge_locked(); }, options);
    }
    if (!other_way) break;
    remove_row = !remove_row;
  }
  if (nothing_to_write) {
    // The row holds what the job's change comes to already: its claim ends
    // alone.
    if (absl::Status s = JobClaims::Settle(*db, uuid); !s.ok()) VLOG(1) << s;
    return absl::OkStatus();
  }
  return status;
}

std::optional<JobManager::KeptIn> JobManager::KeepWrite(const std::string& uuid, const std::string& obj_key,
                                                        const JobEntry* rearm, const JobEntry& as_read,
                                                        const absl::Status& status, bool claim_done) {
  if (!SaveLeftForLater(status) && !IsNotKnownWrite(status)) return std::nullopt;
  const char* what = rearm != nullptr ? kRearm : kDeletion;
  // Marked in the claim, so that a later run of the worker writes it
  // instead of running the job again (unfenced: it records what happened,
  // and lands only while the claim is still this run's).
  absl::Status not_marked;
  bool claim_other_runs = false;
  if (!claim_done) {
    std::shared_ptr<infra::Db> db = Database();
    absl::StatusOr<bool> marked = db == nullptr ? absl::StatusOr<bool>(absl::UnavailableError(kNoDbText))
                                                : claims_->MarkDone(*db, uuid, rearm);
    if (!marked.ok()) {
      not_marked = marked.status();
    } else if (!*marked) {
      not_marked = absl::FailedPreconditionError(kClaimNotThisRuns);
      claim_other_runs = true;
    }
  }
  // The database did not take the mark: recorded now in the lease store,
  // where any later run looks before it runs the job again (a claim that
  // another run took holds nothing of this run's).
  absl::Status not_recorded = absl::UnavailableError(kNoOwedStore);
  if (!not_marked.ok() && !claim_other_runs) not_recorded = RecordOwed(uuid, rearm, as_read);
  const bool in_store = !not_marked.ok() && not_recorded.ok();
  {
    std::lock_guard lock(kept_mu_);
    KeptWrite& kept = kept_[uuid];
    kept.rearm = rearm != nullptr ? std::optional<JobEntry>(*rearm) : std::nullopt;
    kept.as_read = as_read;
    kept.in_claim = not_marked.ok();
    kept.in_lease_store = in_store;
  }
  if (not_marked.ok()) {
    LOG(WARNING) << absl::StrFormat(kWriteKeptInClaim, utils::LogSafe(uuid), utils::LogSafe(obj_key), what,
                                    status.message());
    return KeptIn::kClaim;
  }
  if (in_store) {
    LOG(WARNING) << absl::StrFormat(kWriteKeptInLeaseStore, utils::LogSafe(uuid), utils::LogSafe(obj_key), what,
                                    status.message(), not_marked.message());
    return KeptIn::kLeaseStore;
  }
  LOG(WARNING) << absl::StrFormat(kWriteKeptHereOnly, utils::LogSafe(uuid), utils::LogSafe(obj_key), what,
                                  status.message(),
                                  claim_other_runs ? std::string(not_marked.message())
                                                   : absl::StrCat(not_marked.message(), "; ", not_recorded.message()));
  return KeptIn::kHereOnly;
}

absl::Status JobManager::RecordOwed(const std::string& uuid, const JobEntry* rearm, const JobEntry& as_read) {
  if (!options_.owed.put) return absl::UnavailableError(kNoOwedStore);
  OwedOutcome owed;
  owed.node = claims_->identity().node;
  owed.run = claims_->identity().run;
  owed.as_read = as_read;
  if (rearm != nullptr) owed.result = *rearm;
  // Under its own field: a late write of another run's record (sent before
  // that run was paused, say) lands beside it, never over it.
  absl::Status put =
      options_.owed.put(OwedField(OwedClaim{uuid, owed.node, owed.run, as_read.expires_at()}), PackOwed(owed));
  if (!put.ok()) return absl::UnavailableError(absl::StrFormat(kOwedNotRecorded, put.message()));
  return put;
}

void JobManager::ForgetOwed(const std::string& uuid, const std::string& due) {
  if (!options_.owed.remove) return;
  // A record left behind names this run's claim only, which no later run
  // honours once the entry was written; the sweep removes it.
  const std::vector<std::string> field = {
      OwedField(OwedClaim{uuid, claims_->identity().node, claims_->identity().run, due})};
  if (absl::Status s = options_.owed.remove(field); !s.ok()) VLOG(1) << s;
}

void JobManager::ForgetSettledOwed(const std::string& uuid, const std::string& due) {
  if (!options_.owed.scan || !options_.owed.remove || !options_.owed.get) return;
  std::vector<std::string> fields;
  absl::StatusOr<std::vector<std::pair<std::string, std::string>>> found =
      options_.owed.scan(OwedFieldPrefix(uuid), kMaxOwedPerEntry);
  if (!found.ok()) {
    VLOG(1) << found.status();
    return;
  }
  for (const auto& [field, record] : *found) {
    std::optional<OwedClaim> of = ParseOwedField(field);
    if (of.has_value() && of->entry == uuid && DueNotLater(of->due, due)) fields.push_back(field);
  }
  // An older build's record, under the entry's uuid alone.
  absl::StatusOr<std::vector<std::optional<std::string>>> old = options_.owed.get({uuid});
  if (old.ok() && old->size() == 1 && old->front().has_value()) {
    std::optional<OwedOutcome> o = UnpackOwed(*old->front());
    if (!o.has_value() || DueNotLater(o->as_read.expires_at(), due)) fields.push_back(uuid);
  }
  if (fields.empty()) return;
  if (absl::Status s = options_.owed.remove(fields); !s.ok()) VLOG(1) << s;
}

void JobManager::RemoveUnneededOwed(infra::Db& db) {
  if (!options_.owed.scan || !options_.owed.remove) return;
  absl::StatusOr<std::vector<std::pair<std::string, std::string>>> all = options_.owed.scan("", kMaxOwedSwept);
  if (!all.ok() || all->empty()) return;
  // A record is needed while the claim of its entry names its run and due
  // time and is still running: that claim's successor honours it. Any other
  // (a late write of a run whose claim another run took, or ended since) is
  // of no use to any run.
  auto txn = db.Begin(std::chrono::milliseconds(5000));
  if (!txn.ok()) return;
  BoundJobTransaction(*txn);
  std::vector<std::string> unneeded;
  for (const auto& [field, record] : *all) {
    std::optional<OwedClaim> of = ParseOwedField(field);
    if (!of.has_value()) {
      std::optional<OwedOutcome> o = UnpackOwed(record);
      if (o.has_value()) of = OwedClaim{o->as_read.uuid(), o->node, o->run, o->as_read.expires_at()};
    }
    if (!of.has_value()) {
      unneeded.push_back(field);  // no claim can honour what does not read
      continue;
    }
    // $1 worker uuid, $2 run, $3 due time (bytes); $4 entry uuid.
    auto rows = txn->Query("SELECT 1 AS \"n\" FROM \"kuv_job_claim\" WHERE \"entry_uuid\" = $4 AND \"node_uuid\" = $1 "
                           "AND \"run_id\" = $2 AND \"due_at\" = $3 AND \"state\" = 'running'",
                           infra::DbParams{{of->node, of->run, of->due}, {of->entry}});
    if (!rows.ok()) {
      txn->Rollback();
      return;
    }
    if (rows->empty()) unneeded.push_back(field);
  }
  txn->Rollback();
  if (unneeded.empty()) return;
  if (absl::Status s = options_.owed.remove(unneeded); !s.ok()) {
    VLOG(1) << s;
  } else {
    LOG(INFO) << absl::StrFormat(kOwedRemoved, unneeded.size());
  }
}

OwedLookup JobManager::OwedRecords() const {
  if (!options_.owed.get) return {};
  return [this](const OwedClaim& claim) -> absl::StatusOr<std::optional<OwedOutcome>> {
    // The record of the claim's own run and due time, and an older build's
    // record of the entry (which names its own run).
    absl::StatusOr<std::vector<std::optional<std::string>>> texts = options_.owed.get({OwedField(claim), claim.entry});
    if (!texts.ok()) return absl::UnavailableError(absl::StrFormat(kOwedNotRead, texts.status().message()));
    if (texts->size() != 2) return absl::InternalError(absl::StrFormat(kOwedNotRead, "not a reply per field"));
    for (const std::optional<std::string>& text : *texts) {
      if (!text.has_value()) continue;
      std::optional<OwedOutcome> owed = UnpackOwed(*text);
      // A record that does not read proves nothing: the claim is taken as
      // one left running.
      if (!owed.has_value()) {
        LOG(ERROR) << absl::StrFormat(kOwedUnreadable, utils::LogSafe(claim.entry));
        continue;
      }
      if (owed->node == claim.node && owed->run == claim.run && owed->as_read.expires_at() == claim.due) return owed;
    }
    return std::nullopt;
  };
}

ForeignRuns::Verdict JobManager::AskForeignRun(const ClaimTaken& taken, std::chrono::steady_clock::time_point met) {
  if (foreign_ == nullptr) return {ForeignRuns::Verdict::Kind::kNotKnown, infra::kNoForeignLeases};
  return foreign_->Ask(taken.other_node, taken.other_run, taken.other_count, /*wait_first=*/true, met);
}

std::chrono::steady_clock::time_point JobManager::ClaimMet(const std::string& uuid, const ClaimTaken& taken) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(left_mu_);
  auto it = claim_met_.find(uuid);
  if (it != claim_met_.end() && it->second.node == taken.other_node && it->second.run == taken.other_run &&
      it->second.changed == taken.changed && !taken.changed.empty()) {
    return it->second.at;
  }
  if (it != claim_met_.end()) {
    it->second = MetClaim{taken.other_node, taken.other_run, taken.changed, now};
  } else if (claim_met_.size() < kMaxLeftTold) {
    claim_met_.emplace(uuid, MetClaim{taken.other_node, taken.other_run, taken.changed, now});
  }
  return now;
}

void JobManager::ForgetClaim(const std::string& uuid) {
  std::lock_guard lock(left_mu_);
  left_told_.erase(uuid);
  claim_met_.erase(uuid);
}

void JobManager::ParkForForeignRun(const ClaimTaken& taken, const JobEntry& entry, const Handler& handler) {
  {
    // Under the lock that the queueing of a gone run's entries takes: a run
    // found gone before this look has its entry queued here, one found gone
    // after it finds the entry parked.
    std::lock_guard lock(parked_mu_);
    if (foreign_ == nullptr || stopping_.load()) return;
    if (!foreign_->Gone(taken.other_node, taken.other_run, ClaimMet(entry.uuid(), taken))) {
      auto& of = parked_[taken.other_node];
      if (of.count(entry.uuid()) == 0) {
        // Beyond the bound, an entry waits for the next cycle instead.
        if (parked_count_ >= kMaxParked) return;
        ++parked_count_;
      }
      of.insert_or_assign(entry.uuid(), std::make_pair(entry, handler));
      return;
    }
  }
  (void)ExecuteJob(entry, handler, kFullPoolWait);
}

void JobManager::OnForeignRunGone(const std::string& node) {
  std::map<std::string, std::pair<JobEntry, Handler>> entries;
  {
    std::lock_guard lock(parked_mu_);
    auto it = parked_.find(node);
    if (it == parked_.end()) return;
    entries.swap(it->second);
    parked_count_ -= entries.size();
    parked_.erase(it);
  }
  // Queued again at once, as a cycle queues them: once a pool stays full
  // for a moment, its further entries run at the next cycle. Each start
  // takes its claim anew.
  std::set<JobType> full;
  for (auto& [uuid, parked] : entries) {
    if (stopping_.load()) return;
    const JobType type = SubjobType(parked.first.subjobs(0));
    const JobType pool_type = SubjobTypeIsVsJob(type) ? JOB_TYPE_VS_FULL_LOGS : type;
    if (full.count(pool_type) > 0) continue;
    if (!ExecuteJob(std::move(parked.first), std::move(parked.second), kFullPoolWait)) full.insert(pool_type);
  }
}

absl::Status JobManager::WriteInRun(RunState& run, const std::string& uuid, const std::string& obj_key,
                                    JobEntry* rearm) {
  run.wrote = true;
  const char* what = rearm != nullptr ? kRearm : kDeletion;
  WriteEnd end;
  absl::Status status = WriteEntry(uuid, rearm, run.as_read, &end);
  std::shared_ptr<infra::Db> db = Database();
  if (status.ok() || (rearm == nullptr && infra::IsDbNotFound(status))) {
    if (end == WriteEnd::kChangedByOther) {
      LOG(WARNING) << absl::StrFormat(kWriteSuperseded, utils::LogSafe(uuid), utils::LogSafe(obj_key), what);
    }
    // (A delete whose row is gone meanwhile has its way too.)
    if (!status.ok() && db != nullptr) (void)JobClaims::Settle(*db, uuid);
    run.end = RunEnd::kStored;
    return absl::OkStatus();
  }
  run.end = RunEnd::kNotWritten;
  if (IsTakenOverWrite(status)) {
    const KeptIn left = LeaveToSuccessor(uuid, obj_key, rearm, *run.as_read, status);
    if (left == KeptIn::kClaim) run.end = RunEnd::kKeptInClaim;
    if (left == KeptIn::kLeaseStore) run.end = RunEnd::kKeptInLeaseStore;
    return status;
  }
  if (std::optional<KeptIn> kept = KeepWrite(uuid, obj_key, rearm, *run.as_read, status, false)) {
    run.end = *kept == KeptIn::kClaim        ? RunEnd::kKeptInClaim
              : *kept == KeptIn::kLeaseStore ? RunEnd::kKeptInLeaseStore
                                             : RunEnd::kKeptHereOnly;
    return status;
  }
  // The delete tells of its own failure.
  if (rearm != nullptr) {
    LOG(ERROR) << absl::StrFormat(kEntryError, utils::LogSafe(uuid), utils::LogSafe(obj_key), status.message());
  } else if (absl::IsUnavailable(status) && status.message() == kNoDbText) {
    LOG(ERROR) << absl::StrFormat(kNoDb, kNoDbText);
  }
  if (db == nullptr) return status;
  if (infra::IsDbNotFound(status)) {
    // The row is gone (another writer deleted the entry): nothing is owed.
    (void)JobClaims::Settle(*db, uuid);
    return status;
  }
  // Refused for good: the write can never be stored, so the job is not
  // held back for it: it runs again at the next cycle, its notes kept.
  (void)claims_->Free(*db, uuid);
  LOG(WARNING) << RefusedRunsAgain(uuid, obj_key, what, SubjobType(run.as_read->subjobs(0)));
  return status;
}

JobManager::KeptIn JobManager::LeaveToSuccessor(const std::string& uuid, const std::string& obj_key,
                                                const JobEntry* rearm, const JobEntry& as_read,
                                                const absl::Status& refused) {
  const char* what = rearm != nullptr ? kRearm : kDeletion;
  // The job ran: told to the run that took over through the claim, while
  // that run has not taken the claim yet (unfenced, like any mark: it
  // lands only while the claim is still this run's).
  std::shared_ptr<infra::Db> db = Database();
  absl::StatusOr<bool> marked = db == nullptr ? absl::StatusOr<bool>(absl::UnavailableError(kNoDbText))
                                              : claims_->MarkDone(*db, uuid, rearm);
  if (marked.ok() && *marked) {
    LOG(WARNING) << absl::StrFormat(kEntryLeftNoted, utils::LogSafe(uuid), utils::LogSafe(obj_key),
                                    refused.message(), what);
    return KeptIn::kClaim;
  }
  // A claim another run holds already was taken as one left running: no
  // record of this run's claim would be honoured there.
  if (marked.ok()) {
    LOG(WARNING) << absl::StrFormat(kEntryLeftRunsAgain, utils::LogSafe(uuid), utils::LogSafe(obj_key),
                                    refused.message(), kClaimNotThisRuns);
    return KeptIn::kHereOnly;
  }
  // The database did not take the mark: the lease store's record, which
  // the run that took over looks at before it runs a claim left running.
  absl::Status recorded = RecordOwed(uuid, rearm, as_read);
  if (recorded.ok()) {
    LOG(WARNING) << absl::StrFormat(kEntryLeftInLeaseStore, utils::LogSafe(uuid), utils::LogSafe(obj_key),
                                    refused.message(), marked.status().message(), what);
    return KeptIn::kLeaseStore;
  }
  LOG(WARNING) << absl::StrFormat(kEntryLeftRunsAgain, utils::LogSafe(uuid), utils::LogSafe(obj_key),
                                  refused.message(),
                                  absl::StrCat(kClaimNotMarked, marked.status().message(), "; ", recorded.message()));
  return KeptIn::kHereOnly;
}

void JobManager::LeaveKeptToSuccessor(const std::string& uuid, const KeptWrite& write, const absl::Status& refused) {
  const JobEntry* rearm = write.rearm.has_value() ? &*write.rearm : nullptr;
  const KeptIn left = LeaveToSuccessor(uuid, write.as_read.obj_key(), rearm, write.as_read, refused);
  std::lock_guard lock(kept_mu_);
  if (auto it = kept_.find(uuid); it != kept_.end()) {
    it->second.in_claim = left == KeptIn::kClaim;
    it->second.in_lease_store = left == KeptIn::kLeaseStore;
  }
}

void JobManager::WriteOwedOutcome(const std::string& uuid, const std::string& obj_key, const ClaimTaken& owed) {
  const JobEntry* rearm = owed.result.has_value() ? &*owed.result : nullptr;
  const char* what = rearm != nullptr ? kRearm : kDeletion;
  LOG(INFO) << absl::StrFormat(kOutcomeOwed, utils::LogSafe(uuid), utils::LogSafe(obj_key),
                               utils::LogSafe(owed.other_node), what);
  WriteEnd end;
  absl::Status status = WriteEntry(uuid, rearm, &owed.as_read, &end);
  std::shared_ptr<infra::Db> db = Database();
  if (status.ok() || (rearm == nullptr && infra::IsDbNotFound(status))) {
    if (end == WriteEnd::kChangedByOther) {
      LOG(WARNING) << absl::StrFormat(kWriteSuperseded, utils::LogSafe(uuid), utils::LogSafe(obj_key), what);
    }
    if (!status.ok() && db != nullptr) (void)JobClaims::Settle(*db, uuid);
    return;
  }
  if (IsTakenOverWrite(status)) {
    // Still owed in the claim, to the run that took over.
    LOG(WARNING) << absl::StrFormat(kEntryLeft, utils::LogSafe(uuid), utils::LogSafe(obj_key), status.message());
    return;
  }
  if (KeepWrite(uuid, obj_key, rearm, owed.as_read, status, /*claim_done=*/true)) return;
  if (rearm != nullptr) {
    LOG(ERROR) << absl::StrFormat(kEntryError, utils::LogSafe(uuid), utils::LogSafe(obj_key), status.message());
  }
  if (db == nullptr) return;
  if (infra::IsDbNotFound(status)) {
    (void)JobClaims::Settle(*db, uuid);
    return;
  }
  (void)claims_->Free(*db, uuid, /*any_run=*/true);
  LOG(WARNING) << RefusedRunsAgain(uuid, obj_key, what, SubjobType(owed.as_read.subjobs(0)));
}

absl::Status JobManager::CommitJobEntry(JobEntry& entry) {
  if (entry.subjobs_size() == 0) return DeleteJobEntry(entry.uuid());
  UpdateJobGlobalExpiresAt(entry);
  if (current_run_ != nullptr && current_run_->as_read->uuid() == entry.uuid()) {
    return WriteInRun(*current_run_, entry.uuid(), entry.obj_key(), &entry);
  }
  WriteEnd end;
  absl::Status status = WriteEntry(entry.uuid(), &entry, nullptr, &end);
  if (IsTakenOverWrite(status) || IsNotKnownWrite(status)) {
    LOG(WARNING) << absl::StrFormat(kEntryLeft, utils::LogSafe(entry.uuid()), utils::LogSafe(entry.obj_key()),
                                    status.message());
  } else if (!status.ok()) {
    LOG(ERROR) << absl::StrFormat(kEntryError, utils::LogSafe(entry.uuid()), utils::LogSafe(entry.obj_key()),
                                  status.message());
  }
  return status;
}

absl::Status JobManager::DeleteJobEntry(const std::string& uuid) {
  if (current_run_ != nullptr && current_run_->as_read->uuid() == uuid) {
    return WriteInRun(*current_run_, uuid, current_run_->as_read->obj_key(), nullptr);
  }
  WriteEnd end;
  absl::Status status = WriteEntry(uuid, nullptr, nullptr, &end);
  if (IsTakenOverWrite(status) || IsNotKnownWrite(status)) {
    LOG(WARNING) << absl::StrFormat(kDeleteLeft, utils::LogSafe(uuid), status.message());
  } else if (absl::IsUnavailable(status) && status.message() == kNoDbText) {
    LOG(ERROR) << absl::StrFormat(kNoDb, kNoDbText);  // the delete itself tells of its other failures
  }
  return status;
}

bool JobManager::WriteKept(const std::string& uuid) const {
  std::lock_guard lock(kept_mu_);
  return kept_.count(uuid) > 0;
}

bool JobManager::WriteKeptForTest(const std::string& uuid) const { return WriteKept(uuid); }

void JobManager::RetryKeptWrites() {
  std::map<std::string, KeptWrite> kept;
  {
    std::lock_guard lock(kept_mu_);
    kept = kept_;
  }
  // On a pool of their own: a pool of their type kept full by its jobs
  // (waiting on a slow peer) holds no kept write back. One that finds that
  // pool full too waits for the next cycle, with the rest.
  if (kept.empty() || kept_pool_ == nullptr) return;
  const auto until = std::chrono::steady_clock::now() + absl::ToChronoMilliseconds(kFullPoolWait);
  for (auto& [uuid, write] : kept) {
    {
      std::lock_guard lock(processing_mu_);
      if (!processing_.insert(uuid).second) continue;  // its try is queued or running
    }
    utils::WorkItem work = [this, uuid = uuid, write = std::move(write)] {
      (void)TryKeptWrite(uuid, write);
      Release(uuid);
    };
    if (!kept_pool_->DoWorkUntil(work, until)) {
      Release(uuid);
      break;
    }
  }
}

bool JobManager::TryKeptWrite(const std::string& uuid, const KeptWrite& write) {
  const std::string& obj_key = write.as_read.obj_key();
  const JobEntry* rearm = write.rearm.has_value() ? &*write.rearm : nullptr;
  const char* what = rearm != nullptr ? kRearm : kDeletion;
  WriteEnd end;
  absl::Status status = WriteEntry(uuid, rearm, &write.as_read, &end);
  bool done = true;
  std::shared_ptr<infra::Db> db = Database();
  if (IsTakenOverWrite(status)) {
    // The run that took over settles it: from the claim, or from the lease
    // store's record, which stays for it (this run writes and removes
    // nothing more). One held by this run only is left to it first.
    if (write.in_claim || write.in_lease_store) {
      LOG(WARNING) << absl::StrFormat(kEntryLeft, utils::LogSafe(uuid), utils::LogSafe(obj_key), status.message());
    } else {
      LeaveKeptToSuccessor(uuid, write, status);
    }
    return false;
  }
  if (status.ok() && end == WriteEnd::kChangedByOther) {
    LOG(WARNING) << absl::StrFormat(kKeptSuperseded, utils::LogSafe(uuid), utils::LogSafe(obj_key), what);
  } else if (status.ok() || (rearm == nullptr && infra::IsDbNotFound(status))) {
    // (A kept delete whose row is gone meanwhile has its way too.)
    if (!status.ok() && db != nullptr) (void)JobClaims::Settle(*db, uuid);
    LOG(INFO) << absl::StrFormat(kKeptStored, utils::LogSafe(uuid), utils::LogSafe(obj_key), what);
  } else if (SaveLeftForLater(status) || IsNotKnownWrite(status)) {
    done = false;  // told when it was kept (or when the lease's wait began)
    VLOG(1) << absl::StrFormat(kEntryError, utils::LogSafe(uuid), utils::LogSafe(obj_key), status.message());
  } else {
    LOG(ERROR) << absl::StrFormat(kEntryError, utils::LogSafe(uuid), utils::LogSafe(obj_key), status.message());
    if (db != nullptr && infra::IsDbNotFound(status)) {
      (void)JobClaims::Settle(*db, uuid);
    } else if (db != nullptr) {
      (void)claims_->Free(*db, uuid, /*any_run=*/true);
      LOG(WARNING) << RefusedRunsAgain(uuid, obj_key, what, SubjobType(write.as_read.subjobs(0)));
    }
  }
  if (done) {
    if (write.in_lease_store) ForgetOwed(uuid, write.as_read.expires_at());
    std::lock_guard lock(kept_mu_);
    kept_.erase(uuid);
    return true;
  }
  // Still kept: its claim marked, once the database takes the mark, so
  // that it no longer rests on the lease store (or on this run alone).
  if (!write.in_claim && db != nullptr) {
    absl::StatusOr<bool> marked = claims_->MarkDone(*db, uuid, rearm);
    if (marked.ok() && *marked) {
      if (write.in_lease_store) ForgetOwed(uuid, write.as_read.expires_at());
      std::lock_guard lock(kept_mu_);
      if (auto it = kept_.find(uuid); it != kept_.end()) {
        it->second.in_claim = true;
        it->second.in_lease_store = false;
      }
    }
  }
  return false;
}

void JobManager::SettleKeptAtStop(std::chrono::steady_clock::time_point deadline) {
  // Ends a moment before the deadline: the lease, given up last, needs
  // the rest.
  const auto end = deadline - kStopSettleMargin;
  std::chrono::milliseconds pause = kStopRetryFirst;
  bool told = false;
  for (int round = 1;; ++round) {
    std::map<std::string, KeptWrite> kept;
    {
      std::lock_guard lock(kept_mu_);
      kept = kept_;
    }
    if (kept.empty()) return;
    // Taken over: what it keeps is the successor's to write, from the
    // claims and the lease store's records left as they are; what only
    // this run holds is left to the successor now.
    if (taken_over_.load()) {
      for (const auto& [uuid, write] : kept) {
        if (!write.in_claim && !write.in_lease_store) LeaveKeptToSuccessor(uuid, write, TakenOverWrite());
      }
      return;
    }
    if (!told) {
      LOG(INFO) << absl::StrFormat(kStopStoresKept, kept.size());
      told = true;
    }
    // A database that does not answer is waited for within what is left
    // of the grace only (the pool may pause between its connection tries
    // for longer): the round's tries are made once it answers.
    std::shared_ptr<infra::Db> db = Database();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return;
    absl::StatusOr<infra::DbTransaction> probe =
        db == nullptr ? absl::StatusOr<infra::DbTransaction>(absl::UnavailableError(kNoDbText))
                      : db->Begin(std::min(left, kStopRetryLongest));
    const bool answers = probe.ok();
    if (probe.ok()) probe->Rollback();
    for (const auto& [uuid, write] : kept) {
      if (!answers || std::chrono::steady_clock::now() >= end) break;
      {
        std::lock_guard lock(processing_mu_);
        if (!processing_.insert(uuid).second) continue;  // a cycle's try of it is under way
      }
      (void)TryKeptWrite(uuid, write);
      Release(uuid);
    }
    {
      std::lock_guard lock(kept_mu_);
      if (kept_.empty()) return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return;
    VLOG(1) << absl::StrFormat("stop: round %d of the kept writes' tries left %d kept", round, kept.size());
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, end - now));
    pause = std::min(pause * 2, kStopRetryLongest);
  }
}

void JobManager::InstantiateKuvClient() {
  if (RestClient() != nullptr || !options_.new_rest_client) return;
  auto client = options_.new_rest_client();
  if (!client.ok()) {
    // Tried again every cycle; told when the failure changes, else once a
    // minute.
    const std::string failure(client.status().message());
    const absl::Time now = absl::Now();
    if (failure != client_failure_ || now - client_failure_logged_ >= absl::Minutes(1)) {
      LOG(WARNING) << absl::StrFormat(kClientError, failure);
      client_failure_ = failure;
      client_failure_logged_ = now;
    }
    return;
  }
  client_failure_.clear();
  std::lock_guard lock(client_mu_);
  client_ = *std::move(client);
}

void ModuleInit() {
  // The handle and the reader are made on first use and kept; a database
  // that cannot be opened now is tried again at each use.
  (void)infra::GetDb();
  (void)infra::GetServiceStateInfo();
  (void)Clients();
}

void ServiceMain() {
  JobManager::Options options = JobManager::SystemOptions();
  // The process's task queue, made and leased by the start-up before any
  // role starts.
  infra::Taskqueue& tq = infra::GetTaskqueue("", "", 0);
  options.lease = [&tq](std::chrono::steady_clock::time_point until) { return tq.LeaseStateEverywhere(until); };
  options.node_uuid = tq.GetNodeUuid();
  options.run_id = tq.RunId();
  const std::string store = tq.script_store()->address();
  options.lease_count = [&tq, store] { return tq.LeaseCount(store); };
  // Kept writes whose claims the database did not take are recorded in
  // the store of the lease, one hash for the job manager's runs of every
  // worker uuid, by entry, run and due time.
  options.owed = LeaseStoreRecords(tq.script_store());
  // The leases of other worker uuids' runs, for their claims, on every
  // store the task queue leases: read as the task queue keeps them, and
  // taken over with its own script (which also puts back what those runs
  // left taken there).
  options.foreign = tq.ForeignLeaseStores();
  static auto* jm = new JobManager(std::move(options));  // lives for the process
  // A plain stop lets the jobs under way end within its grace, their
  // re-arms written, while the lease still holds (it is given up last).
  infra::AddStopHook("job manager", [](infra::StopClock::time_point deadline) { jm->Stop(deadline); });
  jm->ServiceMain();
}

}  // namespace kuv::controller::jobmanager
