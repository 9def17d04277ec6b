#include "infra/db.h"

#include <glog/logging.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <pqxx/pqxx>
#include <random>
#include <set>
#include <shared_mutex>
#include <thread>

#include "absl/algorithm/container.h"
#include "absl/cleanup/cleanup.h"
#include "absl/strings/ascii.h"
#include "absl/strings/cord.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "infra/db_cache.h"
#include "infra/endpoints.h"
#include "infra/paths.h"
#include "infra/service_state_info.h"
#include "infra/texts.h"
#include "protobuf/table_pb_name_map.h"
#include "utils/field_cipher.h"
#include "utils/log_safe.h"
#include "utils/strings.h"
#include "utils/yaml.h"

namespace kuv::infra {
namespace {

std::string Fill(const char* format, std::string_view value) {
  std::string out = format;
  const size_t at = out.find("%v");
  if (at != std::string::npos) out.replace(at, 2, value);
  return out;
}

std::string Trimmed(const char* text);  // below

// A listener connection's failure (libpqxx).
absl::Status FromBroken(const pqxx::broken_connection& e) {
  return absl::UnavailableError(absl::StrCat("database connection failed: ", Trimmed(e.what())));
}
constexpr char kSqlStatePayload[] = "kuv.db/sqlstate";
// Marks a transaction operation's failure after its statements, prepared
// anew, met a changed table once more.
constexpr char kStalePlansPayload[] = "kuv.db/stale-plans";
// The schema, constraint and detail a constraint's refusal names
// (ViolationOf), apart by NUL bytes.
constexpr char kViolationPayload[] = "kuv.db/violation";

}  // namespace

bool IsDbNotFound(const absl::Status& status) {
  return absl::IsNotFound(status) && status.message() == kDbNotFound;
}

bool IsDbPoolTimeout(const absl::Status& status) {
  return absl::IsDeadlineExceeded(status) && status.message() == kNoFreeConnection;
}

bool IsDbRowsStayedLocked(const absl::Status& status) {
  return absl::IsDeadlineExceeded(status) && absl::StartsWith(status.message(), kDbRowsStayedLocked);
}

bool IsDbRefusalThatMayPass(const absl::Status& status) {
  if (status.ok()) return false;
  if (status.GetPayload(kStalePlansPayload).has_value()) return true;
  // 57014 query_canceled, 40001 serialization_failure, 40P01
  // deadlock_detected, 25006 read_only_sql_transaction.
  const std::string state = SqlState(status);
  return state == "57014" || state == "40001" || state == "40P01" || state == "25006";
}

namespace {

constexpr char kMissingRowPayload[] = "kuv.db/missing-row";
thread_local bool t_quiet_retries = false;

// The failures this process makes itself whose kind their code alone does
// not tell, each by its code and the start of its text.
struct NamedFailure {
  absl::StatusCode code;
  absl::string_view text;
  bool whole = false;  // the text is the whole message, not its start
  FailureKind kind;
};
constexpr NamedFailure kNamedFailures[] = {
    // The object the change names is not stored: nothing to write it into.
    {absl::StatusCode::kNotFound, kDbNotFound, true, FailureKind::kOwnData},
    // A reference to another object that is not stored (yet).
    {absl::StatusCode::kNotFound, kIdNotFound, false, FailureKind::kMissingRow},
    // The work asked for a create where the row is stored, or an update
    // where it is not: what it carries decides that.
    {absl::StatusCode::kAlreadyExists, kWantedCreate, true, FailureKind::kOwnData},
    {absl::StatusCode::kFailedPrecondition, kWantedUpdate, true, FailureKind::kOwnData},
    // A message with a required field missing has no binary or JSON form.
    {absl::StatusCode::kFailedPrecondition, "missing required fields: ", false, FailureKind::kOwnData},
    // Called on a transaction that ended: this code's own fault.
    {absl::StatusCode::kFailedPrecondition, "database transaction already ended", true, FailureKind::kCodeFault},
    {absl::StatusCode::kFailedPrecondition, "no database batch was sent ahead", true, FailureKind::kCodeFault},
    {absl::StatusCode::kNotFound, "no model registered as ", false, FailureKind::kCodeFault},
};

}  // namespace

FailureKind ClassifyFailure(const absl::Status& status) {
  if (status.ok()) return FailureKind::kServerState;
  if (status.GetPayload(kMissingRowPayload).has_value()) return FailureKind::kMissingRow;
  // The refusals of a statement's own text or values outside classes 22
  // and 23 (class 54: a row or index entry too large, a statement too
  // complex, too many columns or arguments).
  static constexpr std::string_view kOwnDataStates[] = {"54000", "54001", "54011", "54023"};
  const std::string state = SqlState(status);
  if (!state.empty()) {
    // A foreign key names another object's row, which may be on its way.
    if (state == "23503") return FailureKind::kMissingRow;
    if (absl::StartsWith(state, "22") || absl::StartsWith(state, "23")) return FailureKind::kOwnData;
    if (absl::c_linear_search(kOwnDataStates, state)) return FailureKind::kOwnData;
    return FailureKind::kServerState;
  }
  if (status.GetPayload(kStalePlansPayload).has_value()) return FailureKind::kServerState;
  if (status.GetPayload(utils::kKeyUnreadablePayload).has_value()) return FailureKind::kServerState;
  for (const NamedFailure& f : kNamedFailures) {
    if (status.code() != f.code) continue;
    if (f.whole ? status.message() == f.text : absl::StartsWith(status.message(), f.text)) return f.kind;
  }
  switch (status.code()) {
    case absl::StatusCode::kInvalidArgument:  // a value or text of the change's own
    case absl::StatusCode::kOutOfRange:
      return FailureKind::kOwnData;
    case absl::StatusCode::kInternal:  // this code's fault, or a stored row that does not decode
    case absl::StatusCode::kUnimplemented:
    case absl::StatusCode::kDataLoss:
      return FailureKind::kCodeFault;
    default:
      // A table's state (an index missing, invalid or being built, rows a
      // lost index let double, a column missing), a connection, a wait, the
      // host's resources, a commit cut short, a race another writer won:
      // whatever is not named above passes, so the change is kept.
      return FailureKind::kServerState;
  }
}

bool IsDbRefusalOfOwnData(const absl::Status& status) {
  return !status.ok() && ClassifyFailure(status) == FailureKind::kOwnData;
}

void MarkMissingRow(absl::Status& status, std::string_view model, std::string_view uuid) {
  if (status.ok()) return;
  status.SetPayload(kMissingRowPayload, absl::Cord(std::string(model) + " " + std::string(uuid)));
}

std::string MissingRowOf(const absl::Status& status) {
  if (auto named = status.GetPayload(kMissingRowPayload); named.has_value()) return std::string(*named);
  if (ClassifyFailure(status) != FailureKind::kMissingRow) return "";
  // The server's own words, without where its error was raised.
  std::string said(status.message());
  if (const size_t at = said.find("; CONTEXT:"); at != std::string::npos) said.resize(at);
  return said;
}

QuietRetries::QuietRetries() : before_(t_quiet_retries) { t_quiet_retries = true; }
QuietRetries::~QuietRetries() { t_quiet_retries = before_; }

std::string SqlState(const absl::Status& status) {
  auto state = status.GetPayload(kSqlStatePayload);
  return state ? std::string(*state) : std::string();
}

std::optional<DbViolation> ViolationOf(const absl::Status& status) {
  auto named = status.GetPayload(kViolationPayload);
  if (!named.has_value()) return std::nullopt;
  // The server's texts hold no NUL byte: it parts them.
  std::vector<std::string> parts = absl::StrSplit(std::string(*named), absl::ByChar('\0'));
  if (parts.size() != 3) return std::nullopt;
  return DbViolation{std::move(parts[0]), std::move(parts[1]), std::move(parts[2])};
}

std::string StrNameFromStr(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c != '_') out.push_back(c);
  }
  return schema::LowerCaseName(out);
}

std::string StrNameFromObj(const google::protobuf::Message& value) {
  return StrNameFromStr(value.GetDescriptor()->name());
}

std::string TableNameFromStr(std::string_view name) {
  const std::string n = StrNameFromStr(name);
  std::string prefix = "api_";
  if (n == "initialconfiguration" || n == "systemdefaultobject") prefix = "permissions_";
  if (n == "diff") prefix = "infrastructure_";
  return prefix + n;
}

std::string ConnInfo(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [key, value] : params) {
    if (!out.empty()) out += ' ';
    out += key;
    out += "='";
    for (char c : value) {
      if (c == '\\' || c == '\'') out += '\\';
      out += c;
    }
    out += '\'';
  }
  return out;
}

// ---- DbTransaction

struct DbConnection {
  explicit DbConnection(PGconn* c) : pg(c) {}
  ~DbConnection() {
    if (pg != nullptr) PQfinish(pg);
  }
  DbConnection(const DbConnection&) = delete;
  DbConnection& operator=(const DbConnection&) = delete;
  bool usable() const { return pg != nullptr && PQstatus(pg) == CONNECTION_OK; }
  PGconn* pg;
  int pid = 0;  // the server's process of this connection
  // When it was last given back to the pool.
  std::chrono::steady_clock::time_point idle_since;
  // The statements prepared on this connection: text to name. Bounded, so a
  // connection's share of the server's memory stays small; past the bound
  // a reused text runs as a one-off statement.
  static constexpr size_t kMaxPrepared = 256;
  std::map<std::string, std::string, std::less<>> prepared;
  uint64_t next_prepared = 0;
  // The pool's plan generation these statements were prepared in; once the
  // pool's moves on, they are dropped and prepared again at the next use.
  uint64_t plans_epoch = 0;
};

// What one statement gave back.
struct DbTransaction::Reply {
  std::vector<DbRow> rows;
  int64_t affected = 0;
  std::string tag;  // the command tag ("COMMIT", or "ROLLBACK" for an aborted transaction)
};

// What reading a sent batch's replies needs to know of how it was sent.
struct DbTransaction::Wire {
  uint64_t epoch = 0;         // the pool's plan epoch the batch was sent under
  bool deallocating = false;  // the batch begins with DEALLOCATE ALL
  // The name under which statement i is prepared in this batch ("" when it
  // is not), taken on only once the server accepted it; and whether it ran
  // as a statement prepared before this batch.
  std::vector<std::string> preparing;
  std::vector<bool> prepared_before;
};

// A batch of Send on its way: its statements (which the sent pointers
// name), and its replies once read.
struct DbTransaction::Outgoing {
  std::vector<DbStatement> all;  // the deferred ones, the caller's, COMMIT
  std::vector<const DbStatement*> list;
  size_t first_now = 0;
  bool commit = false;
  Wire wire;
  // Set at once when the batch could not be sent.
  std::optional<std::vector<absl::StatusOr<Reply>>> failed_to_send;
  // Of a batch sent ahead: its answer once taken in.
  std::optional<absl::StatusOr<std::vector<Reply>>> answer;
};

namespace {

// A message of libpq or of the server as one line: its lines (libpq's
// "connection to server ... failed: ..." and "\tIs the server running ...",
// the server's ERROR, DETAIL and HINT) joined by "; ", so that a log line
// that carries it stays one line.
std::string Trimmed(const char* text) {
  std::string_view in = text == nullptr ? "" : text;
  std::string msg;
  msg.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\n') {
      msg += in[i];
      continue;
    }
    while (!msg.empty() && msg.back() == ' ') msg.pop_back();
    while (i + 1 < in.size() && (in[i + 1] == '\t' || in[i + 1] == ' ' || in[i + 1] == '\n')) ++i;
    if (!msg.empty() && i + 1 < in.size()) msg += "; ";
  }
  while (!msg.empty() && msg.back() == ' ') msg.pop_back();
  return msg;
}

// Text values travel as text parameters, which end at their first NUL byte:
// such a value would be stored or compared cut short ("a\0b" as "a"), so it
// is refused before anything is sent.
absl::Status CheckParams(const DbParams& params) {
  for (size_t i = 0; i < params.values.size(); ++i) {
    if (params.values[i] && params.values[i]->find('\0') != std::string::npos) {
      return absl::InvalidArgumentError(absl::StrCat("bound value $", params.bytes.size() + i + 1,
                                                     " holds a NUL byte, which a text parameter cannot carry"));
    }
  }
  return absl::OkStatus();
}

DbStatement Statement(std::string sql, DbParams params = {}) {
  DbStatement s;
  s.sql = std::move(sql);
  s.params = std::move(params);
  return s;
}

DbParams AsText(const std::vector<std::string>& params) {
  DbParams p;
  p.values.assign(params.begin(), params.end());
  return p;
}

constexpr Oid kByteaOid = 17;

// A bytea value's bytes, whatever the server's bytea_output: the hex form
// (the default) read here straight into the text, anything else by libpq.
std::string ByteaBytes(const char* text, int length) {
  absl::string_view hex(text, static_cast<size_t>(length));
  if (absl::ConsumePrefix(&hex, "\\x") && hex.size() % 2 == 0 &&
      std::all_of(hex.begin(), hex.end(), [](char c) { return absl::ascii_isxdigit(c); })) {
    return absl::HexStringToBytes(hex);
  }
  size_t len = 0;
  unsigned char* bytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &len);
  std::string out = bytes == nullptr ? std::string() : std::string(reinterpret_cast<char*>(bytes), len);
  PQfreemem(bytes);
  return out;
}

std::vector<DbRow> Rows(const PGresult* r) {
  std::vector<DbRow> rows;
  const int n = PQntuples(r);
  const int fields = PQnfields(r);
  rows.reserve(n);
  for (int i = 0; i < n; ++i) {
    DbRow out;
    for (int f = 0; f < fields; ++f) {
      const char* name = PQfname(r, f);
      if (PQgetisnull(r, i, f)) {
        out[name] = std::nullopt;
      } else if (PQftype(r, f) == kByteaOid) {
        out[name] = ByteaBytes(PQgetvalue(r, i, f), PQgetlength(r, i, f));
      } else {
        out[name] = std::string(PQgetvalue(r, i, f), PQgetlength(r, i, f));
      }
    }
    rows.push_back(std::move(out));
  }
  return rows;
}

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

absl::Status StatementError(const PGresult* r, bool* broken) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const std::string msg = Trimmed(PQresultErrorMessage(r));
  const std::string code = state == nullptr ? "" : state;
  absl::Status s;
  // Class 08 is a connection failure, 57P0x an administrator's shutdown.
  if (code.empty() || code.rfind("08", 0) == 0 || code.rfind("57P0", 0) == 0) {
    *broken = true;
    s = absl::UnavailableError(msg);
  } else if (code == "40001" || code == "40P01") {
    s = absl::AbortedError(msg);
  } else {
    s = absl::InternalError(msg);
  }
  if (!code.empty()) s.SetPayload(kSqlStatePayload, absl::Cord(code));
  // The message joins the server's lines into one; what the server named of
  // the constraint is kept as it sent it, for callers that look its row up.
  if (const char* constraint = PQresultErrorField(r, PG_DIAG_CONSTRAINT_NAME); constraint != nullptr) {
    auto field = [r](int which) {
      const char* v = PQresultErrorField(r, which);
      return v == nullptr ? std::string() : std::string(v);
    };
    const std::string nul(1, '\0');
    s.SetPayload(kViolationPayload, absl::Cord(absl::StrCat(field(PG_DIAG_SCHEMA_NAME), nul, constraint, nul,
                                                            field(PG_DIAG_MESSAGE_DETAIL))));
  }
  return s;
}

}  // namespace

DbTransaction::DbTransaction(Db* db, std::unique_ptr<DbConnection> conn) : db_(db), conn_(std::move(conn)) {}
DbTransaction::DbTransaction(DbTransaction&& o) noexcept
    : db_(o.db_),
      conn_(std::move(o.conn_)),
      open_(std::exchange(o.open_, false)),
      broken_(o.broken_),
      stale_plans_(o.stale_plans_),
      lock_waits_limited_(o.lock_waits_limited_),
      lock_timed_out_(o.lock_timed_out_),
      round_trips_(o.round_trips_),
      failed_(std::move(o.failed_)),
      deferred_(std::move(o.deferred_)),
      ahead_(std::move(o.ahead_)),
      recording_(std::move(o.recording_)),
      prefetched_(std::move(o.prefetched_)),
      pending_ids_(std::move(o.pending_ids_)),
      forget_ids_(std::move(o.forget_ids_)) {}
DbTransaction::~DbTransaction() { Rollback(); }

std::string DbTransaction::QuoteName(std::string_view identifier) {
  std::string out = "\"";
  for (char c : identifier) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::vector<absl::StatusOr<DbTransaction::Reply>> DbTransaction::Pipeline(
    const std::vector<const DbStatement*>& list) {
  Settle();
  Wire wire;
  if (auto failed = PipelineSend(list, wire)) return *std::move(failed);
  return PipelineReceive(list, wire);
}

std::optional<std::vector<absl::StatusOr<DbTransaction::Reply>>> DbTransaction::PipelineSend(
    const std::vector<const DbStatement*>& list, Wire& wire) {
  PGconn* c = conn_->pg;
  std::vector<absl::StatusOr<Reply>> out;
  if (list.empty()) return out;
  db_->round_trips_.fetch_add(1, std::memory_order_relaxed);
  ++round_trips_;
  auto lost = [&](const std::string& what) {
    broken_ = true;
    std::string msg = Trimmed(PQerrorMessage(c));
    absl::Status s = absl::UnavailableError(
        absl::StrCat("database connection failed: ", what, msg.empty() ? "" : ": ", msg));
    out.assign(list.size(), s);
    return out;
  };
  if (PQenterPipelineMode(c) != 1) return lost("no pipeline");
  // A table changed under the statements some connection of the pool had
  // prepared: this one's are dropped before any is used again, so that the
  // change fails no further statement here. The drop goes in a batch of its
  // own, which cannot abort the statements after it.
  const uint64_t epoch = db_->plan_epoch_.load(std::memory_order_acquire);
  wire.epoch = epoch;
  bool& deallocating = wire.deallocating;
  if (conn_->plans_epoch != epoch &&
      std::any_of(list.begin(), list.end(), [](const DbStatement* st) { return st->reuse; })) {
    if (conn_->prepared.empty()) {
      conn_->plans_epoch = epoch;
    } else {
      conn_->prepared.clear();
      deallocating = true;
      if (PQsendQueryParams(c, "DEALLOCATE ALL", 0, nullptr, nullptr, nullptr, nullptr, 0) != 1 ||
          PQpipelineSync(c) != 1) {
        return lost("statements not dropped");
      }
    }
  }
  std::vector<std::string>& preparing = wire.preparing;
  std::vector<bool>& prepared_before = wire.prepared_before;
  preparing.assign(list.size(), "");
  prepared_before.assign(list.size(), false);
  for (size_t at = 0; at < list.size(); ++at) {
    const DbStatement* st = list[at];
    if (db_->observer_) db_->observer_(st->sql);
    const DbParams& p = st->params;
    const size_t n = p.bytes.size() + p.values.size();
    std::vector<const char*> values(n);
    std::vector<int> lengths(n, 0);
    std::vector<int> formats(n, 0);
    for (size_t i = 0; i < p.bytes.size(); ++i) {
      values[i] = p.bytes[i].data();
      lengths[i] = static_cast<int>(p.bytes[i].size());
      formats[i] = 1;  // binary: a bytea takes the bytes as they are
    }
    for (size_t i = 0; i < p.values.size(); ++i) {
      values[p.bytes.size() + i] = p.values[i] ? p.values[i]->c_str() : nullptr;
    }
    const std::string* name = nullptr;
    if (st->reuse) {
      auto known = conn_->prepared.find(st->sql);
      // A text met twice in one batch is prepared by its first use.
      size_t earlier = 0;
      while (earlier < at && (preparing[earlier].empty() || list[earlier]->sql != st->sql)) ++earlier;
      if (known != conn_->prepared.end()) {
        name = &known->second;
        prepared_before[at] = true;
      } else if (earlier < at) {
        name = &preparing[earlier];
      } else if (conn_->prepared.size() < DbConnection::kMaxPrepared) {
        preparing[at] = absl::StrCat("kuv_", conn_->next_prepared++);
        if (PQsendPrepare(c, preparing[at].c_str(), st->sql.c_str(), static_cast<int>(n), nullptr) != 1) {
          return lost("statement not prepared");
        }
        name = &preparing[at];
      }
    }
    const int sent = name != nullptr ? PQsendQueryPrepared(c, name->c_str(), static_cast<int>(n), values.data(),
                                                           lengths.data(), formats.data(), 0)
                                     : PQsendQueryParams(c, st->sql.c_str(), static_cast<int>(n), nullptr,
                                                         values.data(), lengths.data(), formats.data(), 0);
    if (sent != 1) return lost("statement not sent");
  }
  if (PQpipelineSync(c) != 1) return lost("statements not sent");
  return std::nullopt;
}

std::vector<absl::StatusOr<DbTransaction::Reply>> DbTransaction::PipelineReceive(
    const std::vector<const DbStatement*>& list, Wire& wire) {
  std::vector<absl::StatusOr<Reply>> out;
  PGconn* c = conn_->pg;
  auto lost = [&](const std::string& what) {
    broken_ = true;
    std::string msg = Trimmed(PQerrorMessage(c));
    absl::Status s = absl::UnavailableError(
        absl::StrCat("database connection failed: ", what, msg.empty() ? "" : ": ", msg));
    out.assign(list.size(), s);
    return out;
  };
  if (wire.deallocating) {
    Result r(PQgetResult(c));
    if (r == nullptr) return lost("no reply");
    if (PQresultStatus(r.get()) == PGRES_COMMAND_OK) {
      conn_->plans_epoch = wire.epoch;
    } else if (PQresultStatus(r.get()) == PGRES_FATAL_ERROR) {
      // Refused in a transaction that already failed: tried again at the
      // next use, with what this batch prepares (names are never reused).
      absl::Status error = StatementError(r.get(), &broken_);
      if (broken_) return lost(std::string(error.message()));
    }
    while (Result more{PQgetResult(c)}) {
      if (PQresultStatus(more.get()) == PGRES_PIPELINE_SYNC) return lost("batch ended early");
    }
    Result sync(PQgetResult(c));
    if (sync == nullptr || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) return lost("batch not ended");
  }
  for (size_t i = 0; i < list.size(); ++i) {
    // The preparation's reply comes first; when it failed, its error is the
    // statement's.
    std::optional<absl::Status> unprepared;
    if (!wire.preparing[i].empty()) {
      Result p(PQgetResult(c));
      if (p == nullptr) return lost("no reply");
      switch (PQresultStatus(p.get())) {
        case PGRES_COMMAND_OK: conn_->prepared.emplace(list[i]->sql, wire.preparing[i]); break;
        case PGRES_PIPELINE_ABORTED: break;  // the statement's own reply says so
        case PGRES_FATAL_ERROR:
          unprepared = StatementError(p.get(), &broken_);
          if (broken_) return lost(std::string(unprepared->message()));
          break;
        default:
          unprepared = absl::InternalError(absl::StrCat("unexpected reply: ", PQresStatus(PQresultStatus(p.get()))));
          break;
      }
      while (Result more{PQgetResult(c)}) {
        if (PQresultStatus(more.get()) == PGRES_PIPELINE_SYNC) return lost("batch ended early");
      }
    }
    Result r(PQgetResult(c));
    if (r == nullptr) return lost("no reply");
    if (unprepared) {
      out.push_back(*unprepared);
      while (Result more{PQgetResult(c)}) {
        if (PQresultStatus(more.get()) == PGRES_PIPELINE_SYNC) return lost("batch ended early");
      }
      continue;
    }
    switch (PQresultStatus(r.get())) {
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK: {
        Reply reply;
        reply.rows = Rows(r.get());
        const char* affected = PQcmdTuples(r.get());
        if (affected != nullptr && *affected != '\0') reply.affected = std::strtoll(affected, nullptr, 10);
        reply.tag = PQcmdStatus(r.get());
        out.push_back(std::move(reply));
        break;
      }
      case PGRES_PIPELINE_ABORTED:
        out.push_back(absl::AbortedError("not run: an earlier statement of its batch failed"));
        break;
      case PGRES_FATAL_ERROR:
        out.push_back(StatementError(r.get(), &broken_));
        if (broken_) return lost(std::string(out.back().status().message()));
        // A statement prepared before whose table changed under it ("cached
        // plan must not change result type"; a statement refused as it is
        // prepared fails then, not here): the connection, with every plan it
        // holds, is not given back to the pool, and the pool's other
        // connections prepare theirs again before they next use them.
        if (wire.prepared_before[i] && SqlState(out.back().status()) == "0A000") {
          if (!stale_plans_) {
            LOG(INFO) << "database: a prepared statement no longer fits its changed table ("
                      << out.back().status().message() << "): the statements are prepared again";
          }
          stale_plans_ = true;
          db_->plan_epoch_.fetch_add(1, std::memory_order_acq_rel);
        }
        break;
      default:
        out.push_back(absl::InternalError(absl::StrCat("unexpected reply: ", PQresStatus(PQresultStatus(r.get())))));
        break;
    }
    // Each statement's results end with a null result.
    while (Result more{PQgetResult(c)}) {
      if (PQresultStatus(more.get()) == PGRES_PIPELINE_SYNC) return lost("batch ended early");
    }
  }
  Result sync(PQgetResult(c));
  if (sync == nullptr || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) return lost("batch not ended");
  if (PQexitPipelineMode(c) != 1) return lost("pipeline not left");
  // 55P03, lock_not_available: a wait on a lock reached lock_timeout, as a
  // statement ran or as it was prepared (which locks its tables too).
  if (lock_waits_limited_) {
    for (const auto& r : out) {
      if (!r.ok() && SqlState(r.status()) == "55P03") lock_timed_out_ = true;
    }
  }
  return out;
}

absl::StatusOr<std::vector<DbTransaction::Reply>> DbTransaction::Send(std::vector<DbStatement> now, bool commit) {
  auto out = Start(std::move(now), commit);
  if (!out.ok()) return out.status();
  return Complete(**out);
}

absl::StatusOr<std::unique_ptr<DbTransaction::Outgoing>> DbTransaction::Start(std::vector<DbStatement> now,
                                                                              bool commit) {
  Settle();
  if (!open_) return absl::FailedPreconditionError("database transaction already ended");
  if (!failed_.ok()) return failed_;
  for (const DbStatement& st : now) {
    if (absl::Status s = CheckParams(st.params); !s.ok()) return s;
  }
  auto out = std::make_unique<Outgoing>();
  // The deferred statements go first.
  out->all = std::exchange(deferred_, {});
  out->first_now = out->all.size();
  out->commit = commit;
  for (DbStatement& st : now) out->all.push_back(std::move(st));
  if (commit) out->all.push_back(Statement("COMMIT"));
  for (const DbStatement& st : out->all) out->list.push_back(&st);
  out->failed_to_send = PipelineSend(out->list, out->wire);
  return out;
}

absl::StatusOr<std::vector<DbTransaction::Reply>> DbTransaction::Complete(Outgoing& out) {
  std::vector<absl::StatusOr<Reply>> results =
      out.failed_to_send ? *std::move(out.failed_to_send) : PipelineReceive(out.list, out.wire);
  const std::vector<DbStatement>& all = out.all;
  const bool commit = out.commit;
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i].ok()) continue;
    const absl::Status error = results[i].status();
    // A connection lost while COMMIT was on its way: whether it ran is not
    // known.
    if (commit && broken_) return absl::UnavailableError(absl::StrCat("database commit in doubt: ", error.message()));
    return all[i].explain ? all[i].explain(error) : error;
  }
  if (commit && results.back()->tag != "COMMIT") {
    return absl::AbortedError("the transaction was rolled back: one of its statements had failed");
  }
  std::vector<Reply> replies;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].done) all[i].done(results[i]->rows);
    if (i >= out.first_now && !(commit && i + 1 == all.size())) replies.push_back(*std::move(results[i]));
  }
  return replies;
}

void DbTransaction::Settle() {
  if (ahead_ && !ahead_->answer) ahead_->answer = Complete(*ahead_);
}

void DbTransaction::SendAhead(std::vector<DbStatement> statements) {
  auto out = Start(std::move(statements), false);
  if (!out.ok()) {
    ahead_ = std::make_unique<Outgoing>();
    ahead_->answer = out.status();
    return;
  }
  ahead_ = *std::move(out);
}

absl::StatusOr<std::vector<std::vector<DbRow>>> DbTransaction::TakeAhead() {
  if (!ahead_) return absl::FailedPreconditionError("no database batch was sent ahead");
  Settle();
  absl::StatusOr<std::vector<Reply>> answer = *std::move(ahead_->answer);
  ahead_.reset();
  if (!answer.ok()) return answer.status();
  std::vector<std::vector<DbRow>> out;
  for (Reply& r : *answer) out.push_back(std::move(r.rows));
  return out;
}

absl::StatusOr<std::vector<DbRow>> DbTransaction::Query(const std::string& sql,
                                                        const std::vector<std::string>& params) {
  return Query(sql, AsText(params));
}

absl::StatusOr<int64_t> DbTransaction::Exec(const std::string& sql, const std::vector<std::string>& params) {
  return Exec(sql, AsText(params));
}

absl::StatusOr<std::vector<DbRow>> DbTransaction::Query(const std::string& sql, const DbParams& params) {
  std::vector<DbStatement> one;
  one.push_back(Statement(sql, params));
  auto replies = Send(std::move(one), false);
  if (!replies.ok()) return replies.status();
  return std::move(replies->front().rows);
}

absl::StatusOr<int64_t> DbTransaction::Exec(const std::string& sql, const DbParams& params) {
  std::vector<DbStatement> one;
  one.push_back(Statement(sql, params));
  auto replies = Send(std::move(one), false);
  if (!replies.ok()) return replies.status();
  return replies->front().affected;
}

absl::StatusOr<std::vector<std::vector<DbRow>>> DbTransaction::Batch(std::vector<DbStatement> statements) {
  auto replies = Send(std::move(statements), false);
  if (!replies.ok()) return replies.status();
  std::vector<std::vector<DbRow>> out;
  for (Reply& r : *replies) out.push_back(std::move(r.rows));
  return out;
}

void DbTransaction::Defer(DbStatement statement) { deferred_.push_back(std::move(statement)); }

absl::Status DbTransaction::Commit() {
  if (open_ && !failed_.ok()) {
    absl::Status s = failed_;
    Rollback();
    return s;
  }
  auto done = Send({}, true);
  if (done.ok()) {
    PublishIds();
    Finish(false);
    return absl::OkStatus();
  }
  // A failure before COMMIT ran leaves the transaction open: end it.
  Rollback();
  return done.status();
}

void DbTransaction::Fail(absl::Status status) {
  if (failed_.ok() && !status.ok()) failed_ = std::move(status);
}

absl::StatusOr<std::vector<DbRow>> DbTransaction::QueryAfterRollback(absl::Status failure, const std::string& sql,
                                                                     const std::vector<std::string>& params) {
  if (!open_) return absl::FailedPreconditionError("database transaction already ended");
  Fail(std::move(failure));
  // Nothing of the failed work is sent or published any more.
  deferred_.clear();
  pending_ids_.clear();
  forget_ids_.clear();
  DbStatement look = Statement(sql, AsText(params));
  if (absl::Status s = CheckParams(look.params); !s.ok()) return s;
  if (broken_) return absl::UnavailableError("database connection failed");
  const DbStatement rollback = Statement("ROLLBACK");
  const DbStatement begin = Statement("BEGIN READ ONLY");
  auto results = Pipeline({&rollback, &begin, &look});
  for (auto& r : results) {
    if (!r.ok()) return r.status();
  }
  return std::move(results.back()->rows);
}

void DbTransaction::LimitLockWaits(std::chrono::milliseconds limit) {
  // A number of our own, not a value from outside: SET takes no parameter.
  Defer(Statement(absl::StrCat("SET LOCAL lock_timeout = ", std::max<int64_t>(1, limit.count()))));
  lock_waits_limited_ = true;
}

void DbTransaction::WaitForLocks() {
  if (!lock_waits_limited_) return;
  Defer(Statement("SET LOCAL lock_timeout = DEFAULT"));
}

void DbTransaction::ForgetIdOnCommit(std::string_view model, std::string_view uuid) {
  forget_ids_.push_back(absl::StrCat(TableNameFromStr(model), ":", std::string(uuid)));
}

void DbTransaction::Rollback() {
  if (!open_) return;
  deferred_.clear();
  if (!broken_) {
    const DbStatement rollback = Statement("ROLLBACK");
    auto r = Pipeline({&rollback});
    if (!r.front().ok()) broken_ = true;
  }
  Finish(broken_);
}

void DbTransaction::Finish(bool broken) {
  // A batch still on its way is read off before the connection goes back.
  if (!broken && !broken_) Settle();
  ahead_.reset();
  broken = broken || broken_ || stale_plans_;
  open_ = false;
  deferred_.clear();
  pending_ids_.clear();
  forget_ids_.clear();
  if (conn_ && db_) db_->Release(std::move(conn_), broken);
  conn_.reset();
}

// ---- Db

absl::StatusOr<std::unique_ptr<Db>> Db::Open(std::map<std::string, std::string> params, Options options) {
  std::unique_ptr<Db> db(new Db(ConnInfo(params), options));
  db->where_ = absl::StrCat(params["host"], ":", params["port"]);
  auto first = db->Connect();
  if (!first.ok()) return first.status();
  if (options.server_share > 0) db->FitToServer(**first);
  std::lock_guard lock(db->mu_);
  db->idle_.push_back(std::move(*first));
  db->total_ = 1;
  return db;
}

Db::Db(std::string conninfo, Options options)
    : conninfo_(std::move(conninfo)),
      options_(options),
      max_connections_(std::max(1, options.max_connections)),
      connect_backoff_(options.connect_retry_first, options.connect_retry_cap) {}

namespace {

// One statement outside any transaction on a connection of its own; the
// first column of its first row.
absl::StatusOr<std::string> Single(PGconn* c, const char* sql) {
  Result r(PQexec(c, sql));
  if (r == nullptr) return absl::UnavailableError("no reply");
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return absl::InternalError(Trimmed(PQresultErrorMessage(r.get())));
  if (PQntuples(r.get()) < 1 || PQnfields(r.get()) < 1 || PQgetisnull(r.get(), 0, 0)) {
    return absl::InternalError("no value");
  }
  return std::string(PQgetvalue(r.get(), 0, 0));
}

}  // namespace

void Db::FitToServer(DbConnection& c) {
  const std::string& where = where_;
  // What the server gives a login without the reserved roles' rights.
  auto usable = Single(c.pg,
                       "SELECT current_setting('max_connections')::int"
                       " - current_setting('superuser_reserved_connections')::int"
                       " - COALESCE(current_setting('reserved_connections', true)::int, 0)");
  int64_t n = 0;
  if (!usable.ok() || !utils::ParseDecimal(*usable, &n) || n <= 0) {
    LOG(WARNING) << absl::StrFormat(kDbServerLimitsUnknown, utils::LogSafe(where),
                                    usable.ok() ? "not a count" : std::string(usable.status().message()),
                                    max_connections_);
    return;
  }
  const int server = static_cast<int>(std::min<int64_t>(n, 1 << 20));
  max_connections_ = std::clamp(server / std::max(options_.server_share, 1), std::min(kSmallestShare, max_connections_),
                                max_connections_);
  reserve_ = std::max(1, server / 10);
  LOG(INFO) << absl::StrFormat(kDbPoolLimits, utils::LogSafe(where), server, max_connections_, reserve_);
}

bool Db::ServerHasRoom(DbConnection& c) const {
  // The connections the server has left for ordinary users, `c` counted.
  Result r(PQexec(c.pg,
                  "SELECT current_setting('max_connections')::int"
                  " - current_setting('superuser_reserved_connections')::int"
                  " - COALESCE(current_setting('reserved_connections', true)::int, 0)"
                  " - (SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend')::int"));
  int64_t left = 0;
  const bool read = r != nullptr && PQresultStatus(r.get()) == PGRES_TUPLES_OK && PQntuples(r.get()) == 1 &&
                    PQnfields(r.get()) == 1 && utils::ParseDecimal(PQgetvalue(r.get(), 0, 0), &left);
  // A room check that cannot be made refuses nothing within the share (the
  // connection is there).
  return !read || left >= reserve_;
}

std::vector<std::unique_ptr<DbConnection>> Db::TakeLongIdleLocked(std::chrono::steady_clock::time_point now) {
  std::vector<std::unique_ptr<DbConnection>> out;
  size_t n = 0;
  while (n < idle_.size() && total_ > kFreeConnections && idle_[n]->idle_since + options_.idle_close <= now) {
    out.push_back(std::move(idle_[n]));
    ++n;
    --total_;
  }
  idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

void Db::StartClosingIdleLocked() {
  if (idle_closer_.joinable() || idle_closer_failed_) return;
  try {
    idle_closer_ = std::jthread([this](std::stop_token stop) { CloseIdle(std::move(stop)); });
  } catch (const std::system_error& e) {
    idle_closer_failed_ = true;
    LOG(WARNING) << "database " << utils::LogSafe(where_)
                 << ": the thread that closes idle connections could not start (" << e.what()
                 << "); they are closed as connections come back";
  }
}

void Db::CloseIdle(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    const Clock::time_point now = Clock::now();
    std::vector<std::unique_ptr<DbConnection>> closing = TakeLongIdleLocked(now);
    if (!closing.empty()) {
      lock.unlock();
      const size_t n = closing.size();
      closing.clear();  // each says goodbye to the server, outside the lock
      VLOG(1) << "database " << utils::LogSafe(where_) << ": " << n << " idle connection(s) closed";
      cv_.notify_all();
      lock.lock();
      continue;
    }
    // The front one has been idle longest: its turn comes first. With none
    // beyond the first idle, a connection given back wakes this.
    if (total_ > kFreeConnections && !idle_.empty()) {
      idle_cv_.wait_until(lock, stop, idle_.front()->idle_since + options_.idle_close,
                          [] { return false; });
    } else {
      idle_closer_asleep_ = true;
      idle_cv_.wait(lock, stop, [this]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return idle_closer_wake_; });
      idle_closer_asleep_ = false;
      idle_closer_wake_ = false;
    }
  }
}

std::optional<std::chrono::milliseconds> Db::NoteRefusedLocked(std::chrono::steady_clock::time_point now,
                                                               absl::Status failure) {
  connect_failure_ = std::move(failure);
  // Tries made at once (before any of them failed) are one round: the
  // first failure sets its pause, the others neither double it nor log.
  if (now < next_connect_) return std::nullopt;
  const std::chrono::milliseconds pause = connect_backoff_.Next();
  next_connect_ = now + pause;
  return pause;
}

namespace {

// The server's refusal of a connection for want of slots (its texts: there
// is no code to read before a connection exists).
bool ServerFull(const absl::Status& connect_failure) {
  const absl::string_view m = connect_failure.message();
  return absl::StrContains(m, "too many clients already") ||
         absl::StrContains(m, "remaining connection slots are reserved");
}

}  // namespace

Db::~Db() {
  if (idle_closer_.joinable()) {
    idle_closer_.request_stop();
    idle_closer_.join();
  }
}

absl::StatusOr<std::unique_ptr<DbConnection>> Db::Connect() const {
  auto c = std::make_unique<DbConnection>(PQconnectdb(conninfo_.c_str()));
  if (c->pg == nullptr) return absl::UnavailableError("database connection failed: out of memory");
  if (PQstatus(c->pg) != CONNECTION_OK) {
    return absl::UnavailableError(absl::StrCat("database connection failed: ", Trimmed(PQerrorMessage(c->pg))));
  }
  c->pid = PQbackendPID(c->pg);
  // The server's notices (a warning of its own) go to the verbose log,
  // not to standard error.
  PQsetNoticeProcessor(
      c->pg, [](void*, const char* message) { VLOG(1) << "database: " << Trimmed(message); }, nullptr);
  return c;
}

struct DbListener::Conn {
  // Counts what libpqxx hands over while the connection is waited on.
  struct Receiver final : pqxx::notification_receiver {
    Receiver(pqxx::connection_base& c, const std::string& channel) : pqxx::notification_receiver(c, channel) {}
    void operator()(const std::string&, int) override { ++seen; }
    int64_t seen = 0;
  };
  Conn(const std::string& conninfo, const std::string& channel) : c(conninfo), receiver(c, channel) {}
  pqxx::connection c;
  Receiver receiver;
};

DbListener::DbListener(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}
DbListener::~DbListener() = default;

absl::StatusOr<bool> DbListener::Wait(std::chrono::milliseconds limit) {
  if (!conn_) return absl::UnavailableError("database listener broke");
  const int64_t before = conn_->receiver.seen;
  try {
    // Notifications that came while the caller worked are taken at once.
    conn_->c.get_notifs();
    if (conn_->receiver.seen == before) {
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
      conn_->c.await_notification(static_cast<long>(us / 1000000), static_cast<long>(us % 1000000));
    }
  } catch (const pqxx::failure& e) {
    conn_.reset();
    return absl::UnavailableError(absl::StrCat("database listener broke: ", e.what()));
  }
  return conn_->receiver.seen != before;
}

absl::StatusOr<std::unique_ptr<DbListener>> Db::Listen(const std::string& channel) const {
  try {
    auto conn = std::make_unique<DbListener::Conn>(conninfo_, channel);
    // LISTEN takes effect at once: what commits from now on is heard.
    conn->c.get_notifs();
    return std::unique_ptr<DbListener>(new DbListener(std::move(conn)));
  } catch (const pqxx::broken_connection& e) {
    return FromBroken(e);
  } catch (const pqxx::failure& e) {
    return absl::UnavailableError(absl::StrCat("database listen failed: ", e.what()));
  }
}

absl::StatusOr<DbTransaction> Db::Begin(std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + wait;
  // How a connection made for this transaction is judged before it is kept.
  enum class Grow { kNone, kFree, kWithinShare };
  // A pooled connection may have died with a server restart without libpq
  // noticing; such a connection fails at BEGIN and is replaced.
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<DbConnection> c;
    Grow grow = Grow::kNone;
    bool trial = false;  // the one try under way (after a failure)
    {
      std::unique_lock lock(mu_);
      // Tries that failed before this transaction came: it waits out their
      // pause, but gives the failure of the next one.
      const uint64_t failed_before_this = failed_tries_;
      for (;;) {
        const Clock::time_point now = Clock::now();
        if (!idle_.empty()) {
          c = std::move(idle_.back());
          idle_.pop_back();
          break;
        }
        Clock::time_point wake = deadline;
        if (trying_) {
          // Its outcome wakes this one.
        } else if (now < next_connect_) {
          // A connection was just refused: with none of its own to wait
          // for, the transaction waits out the pause and has the next try
          // made (by itself or another), and gives that try's failure.
          if (total_ == 0 && !connect_failure_.ok() && failed_tries_ > failed_before_this) return connect_failure_;
          wake = std::min(wake, next_connect_);
        } else if (total_ < max_connections_) {
          grow = total_ < kFreeConnections || reserve_ == 0 ? Grow::kFree : Grow::kWithinShare;
          break;
        }
        if (now >= deadline) {
          if (total_ == 0 && !connect_failure_.ok()) return connect_failure_;
          return absl::DeadlineExceededError(kNoFreeConnection);
        }
        cv_.wait_until(lock, wake);
      }
      if (grow != Grow::kNone) {
        ++total_;
        trial = connect_backoff_.Failures() > 0;
        if (trial) trying_ = true;
        if (total_ > kFreeConnections) StartClosingIdleLocked();
      }
    }
    const bool reused = c != nullptr;
    if (c && !c->usable()) c.reset();  // made again in its place
    if (!c) {
      auto made = Connect();
      const Clock::time_point now = Clock::now();
      if (!made.ok()) {
        std::optional<std::chrono::milliseconds> pause;
        bool wait_for_own = false;
        {
          std::lock_guard lock(mu_);
          --total_;
          if (trial) trying_ = false;
          pause = NoteRefusedLocked(now, made.status());
          ++failures_told_;
          ++failed_tries_;
          // A full server (its count of free connections can lag behind
          // connections just closed) while the pool holds connections of
          // its own: the transaction waits for one of those.
          wait_for_own = total_ > 0 && ServerFull(made.status());
        }
        cv_.notify_all();
        if (pause) {
          LOG(WARNING) << absl::StrFormat(kDbConnectFailed, utils::LogSafe(where_), made.status().message(),
                                          pause->count());
        }
        if (wait_for_own) continue;
        return made.status();
      }
      c = std::move(*made);
      // Near its limit the server keeps room for others' first connections:
      // this one goes then, and the transaction waits for one of the pool's.
      const bool keep = grow != Grow::kWithinShare || ServerHasRoom(*c);
      int failed_before = 0;
      {
        std::lock_guard lock(mu_);
        if (trial) trying_ = false;
        if (!keep) {
          --total_;
          NoteRefusedLocked(now, absl::OkStatus());
        } else {
          connect_backoff_.Reset();
          failed_before = std::exchange(failures_told_, 0);
          next_connect_ = {};
          connect_failure_ = absl::OkStatus();
        }
      }
      cv_.notify_all();
      if (!keep) {
        c.reset();
        continue;
      }
      if (failed_before > 0) LOG(INFO) << absl::StrFormat(kDbConnectedAgain, utils::LogSafe(where_), failed_before);
    }
    DbTransaction txn(this, std::move(c));
    DbStatement begin;
    begin.sql = "BEGIN";
    auto r = txn.Pipeline({&begin});
    if (r.front().ok()) {
      txn.open_ = true;
      return txn;
    }
    const absl::Status error = r.front().status();
    txn.Finish(true);
    if (!reused || attempt > options_.max_connections) return error;
  }
}

void Db::Release(std::unique_ptr<DbConnection> c, bool broken) {
  std::vector<std::unique_ptr<DbConnection>> idle_long;  // closed outside the lock
  bool dropped = false;
  bool wake_closer = false;
  {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (c && !broken && c->usable()) {
      c->idle_since = now;
      idle_.push_back(std::move(c));
      if (total_ > kFreeConnections && idle_closer_asleep_ && !idle_closer_wake_) {
        idle_closer_wake_ = true;
        wake_closer = true;
      }
    } else {
      --total_;
      dropped = true;
    }
    if (idle_closer_failed_) idle_long = TakeLongIdleLocked(now);
  }
  if (wake_closer) idle_cv_.notify_one();
  // One that went may let every waiter try (or fail at once).
  if (dropped || !idle_long.empty()) {
    cv_.notify_all();
  } else {
    cv_.notify_one();
  }
}

bool Db::TryTakeRetryPlace() {
  const int places = std::max(1, max_connections_ / 2);
  std::lock_guard lock(retry_mu_);
  if (retries_ >= places) return false;
  ++retries_;
  return true;
}

bool Db::TakeRetryPlace(std::chrono::steady_clock::time_point deadline) {
  const int places = std::max(1, max_connections_ / 2);
  std::unique_lock lock(retry_mu_);
  if (!retry_cv_.wait_until(lock, deadline, [&]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return retries_ < places; })) {
    return false;
  }
  ++retries_;
  return true;
}

void Db::GiveRetryPlace() {
  {
    std::lock_guard lock(retry_mu_);
    --retries_;
  }
  retry_cv_.notify_one();
}

int Db::OpenConnectionsForTest() {
  std::lock_guard lock(mu_);
  return total_;
}

// ---- The process's handle

namespace {

struct Handle {
  std::shared_mutex mu;
  std::shared_ptr<Db> db;
  std::function<void(Db&)> opened_hook;
  bool hook_ran = false;
  // After a database that could not be opened, calls before next_open give
  // none without trying; the pause doubles while it stays so.
  utils::Backoff open_backoff{std::chrono::milliseconds(100), std::chrono::milliseconds(4000)};
  std::chrono::steady_clock::time_point next_open;
  std::mutex source_mu;
  std::function<std::string()> host_source;
};
Handle& TheHandle() {
  static Handle* h = new Handle;
  return *h;
}

std::string DbHost() {
  std::function<std::string()> source;
  {
    std::lock_guard lock(TheHandle().source_mu);
    source = TheHandle().host_source;
  }
  std::string host = source ? source() : GetServiceStateInfo().GetIpOfServiceMaster("db");
  if (host.empty() || host == "localhost") host = "127.0.0.1";
  return host;
}

std::string YamlText(const YAML::Node& map, const char* key) {
  if (!map.IsMap() || !map[key] || !map[key].IsScalar()) return "";
  return map[key].as<std::string>();
}

}  // namespace

std::optional<DbLogin> ReadDbLogin() {
  const std::string path = SystemPath(kCredentialsPath);
  absl::StatusOr<utils::YamlMap> creds = utils::ReadYaml(path);
  if (!creds.ok()) {
    // ReadYaml gives InvalidArgument for text that is not a YAML mapping;
    // every other error is the file's (missing, a directory, unreadable).
    const char* format = absl::IsInvalidArgument(creds.status()) ? kDbCredsDecodeError : kDbCredsReadError;
    LOG(ERROR) << Fill(format, std::string(creds.status().message()));
    return std::nullopt;
  }
  auto django = creds->find("DJANGO");
  if (django == creds->end() || !django->second.IsMap()) {
    LOG(ERROR) << Fill(kDbCredsDecodeError, "no DJANGO mapping");
    return std::nullopt;
  }
  DbLogin login;
  try {
    login.user = YamlText(django->second, "USER");
    login.password = YamlText(django->second, "PASSWORD");
  } catch (const YAML::Exception& e) {
    LOG(ERROR) << Fill(kDbCredsDecodeError, e.what());
    return std::nullopt;
  }
  return login;
}

std::shared_ptr<Db> GetDb() {
  Handle& h = TheHandle();
  {
    std::shared_lock lock(h.mu);
    if (h.db) return h.db;
  }
  std::unique_lock lock(h.mu);
  if (h.db) return h.db;
  if (std::chrono::steady_clock::now() < h.next_open) return nullptr;
  std::optional<DbLogin> login = ReadDbLogin();
  if (!login) return nullptr;
  const std::string& user = login->user;
  const std::string& password = login->password;
  const std::string host = DbHost();
  const int port = PortFor(kDbEndpoint, kDbPort);
  std::map<std::string, std::string> params = {
      {"host", host},
      {"port", std::to_string(port)},
      {"dbname", "kuv"},
      {"user", user},
      {"password", password},
      {"sslmode", "disable"},  // the database is the cluster's own, on its own nodes
      {"connect_timeout", "10"},
  };
  // Every role of every controller node logs in as this user: the handle
  // takes its share of the server, never all of it.
  auto db = Db::Open(std::move(params), Db::Options{.server_share = kDbServerShare});
  if (!db.ok()) {
    h.next_open = std::chrono::steady_clock::now() + h.open_backoff.Next();
    LOG(ERROR) << Fill(kDbOpenError, std::string(db.status().message()));
    return nullptr;
  }
  h.open_backoff.Reset();
  h.next_open = {};
  h.db = std::move(*db);
  LOG(INFO) << absl::StrFormat(kStoreReached, "PostgreSQL", absl::StrFormat("%s:%d", utils::LogSafe(host), port));
  std::shared_ptr<Db> made = h.db;
  std::function<void(Db&)> hook;
  if (!h.hook_ran) {
    h.hook_ran = true;
    hook = h.opened_hook;
  }
  lock.unlock();
  if (hook) hook(*made);
  return made;
}

void SetDbOpenedHook(std::function<void(Db&)> hook) {
  std::unique_lock lock(TheHandle().mu);
  TheHandle().opened_hook = std::move(hook);
}

void SetDbHostSourceForTest(std::function<std::string()> source) {
  std::lock_guard lock(TheHandle().source_mu);
  TheHandle().host_source = std::move(source);
}

void ResetDbForTest() {
  std::unique_lock lock(TheHandle().mu);
  TheHandle().db.reset();
  TheHandle().hook_ran = false;
  TheHandle().open_backoff.Reset();
  TheHandle().next_open = {};
}

// ---- Row locking and lookups

absl::StatusOr<bool> SelectForUpdate(BaseModel& model, std::string_view uuid, DbTransaction& txn) {
  const std::string sql = absl::StrCat("SELECT * FROM ", DbTransaction::QuoteName(TableNameFromStr(model.ModelName())),
                                       " WHERE \"uuid\" = $1", kFirstByIdOrder, " FOR UPDATE");
  auto rows = txn.Query(sql, {std::string(uuid)});
  if (!rows.ok()) return rows.status();
  if (rows->empty()) return absl::NotFoundError(kDbNotFound);
  absl::Status s = model.FromRow(rows->front());
  if (!s.ok()) return s;
  return true;
}

namespace {

struct IdCache {
  std::mutex mu;
  std::map<std::string, int64_t> ids;
  // Rows forgotten so far: an id read before a row was forgotten may be of
  // that row, and is not taken in afterwards.
  uint64_t deletes = 0;
  std::chrono::steady_clock::time_point cleared = std::chrono::steady_clock::now();
  std::function<std::chrono::steady_clock::time_point()> clock;

  std::chrono::steady_clock::time_point Now() { return clock ? clock() : std::chrono::steady_clock::now(); }
};
IdCache& TheIdCache() {
  static IdCache* c = new IdCache;
  return *c;
}
constexpr std::chrono::seconds kIdCacheAge{600};

}  // namespace

void SetIdCacheClockForTest(std::function<std::chrono::steady_clock::time_point()> clock) {
  IdCache& c = TheIdCache();
  std::lock_guard lock(c.mu);
  c.clock = std::move(clock);
  c.ids.clear();
  c.cleared = c.Now();
}

void DbTransaction::PublishIds() {
  if (pending_ids_.empty() && forget_ids_.empty()) return;
  IdCache& c = TheIdCache();
  std::lock_guard lock(c.mu);
  const uint64_t before = c.deletes;
  for (const std::string& key : forget_ids_) {
    c.ids.erase(key);
    ++c.deletes;
  }
  for (const PendingId& p : pending_ids_) {
    if (p.deletes == before && forget_ids_.empty()) c.ids[p.key] = p.id;
  }
}

absl::StatusOr<int64_t> GetIdFromUuid(std::string_view model, std::string_view uuid, DbTransaction& txn) {
  IdCache& c = TheIdCache();
  const std::string key = absl::StrCat(TableNameFromStr(model), ":", std::string(uuid));
  uint64_t deletes = 0;
  {
    std::lock_guard lock(c.mu);
    const auto now = c.Now();
    if (now - c.cleared > kIdCacheAge) {
      c.ids.clear();
      c.cleared = now;
    }
    auto it = c.ids.find(key);
    if (it != c.ids.end()) return it->second;
    deletes = c.deletes;
  }
  for (const auto& p : txn.pending_ids_) {
    if (p.key == key) return p.id;
  }
  const std::string sql = absl::StrCat("SELECT \"id\" FROM ", DbTransaction::QuoteName(TableNameFromStr(model)),
                                       " WHERE \"uuid\" = $1 ORDER BY \"id\"");
  absl::Status error;
  int64_t id = -1;
  DbStatement lookup;
  lookup.sql = sql;
  lookup.params.values.push_back(std::string(uuid));
  lookup.reuse = true;
  std::vector<DbStatement> one;
  one.push_back(std::move(lookup));
  auto batch = txn.Batch(std::move(one));
  absl::StatusOr<std::vector<DbRow>> rows =
      batch.ok() ? absl::StatusOr<std::vector<DbRow>>(std::move(batch->front())) : batch.status();
  if (!rows.ok()) {
    error = rows.status();
  } else if (rows->empty()) {
    error = absl::NotFoundError(absl::StrCat(kIdNotFound, std::string(uuid)));
  } else if (rows->size() > 1) {
    error = absl::FailedPreconditionError(absl::StrCat(kIdMultiple, std::string(uuid)));
  } else if (!utils::ParseDecimal(rows->front().at("id").value_or("-1"), &id)) {
    error = absl::InternalError("the row's id is not a number");
  }
  if (!error.ok()) {
    if (rows.ok() && rows->empty()) {
      MarkMissingRow(error, model, uuid);
      if (t_quiet_retries) {
        VLOG(1) << kIdLookupError << error.message();
        return error;
      }
    }
    LOG(ERROR) << kIdLookupError << error.message();
    return error;
  }
  txn.pending_ids_.push_back({key, id, deletes});
  return id;
}

void ForgetCachedId(std::string_view model, std::string_view uuid) {
  IdCache& c = TheIdCache();
  std::lock_guard lock(c.mu);
  c.ids.erase(absl::StrCat(TableNameFromStr(model), ":", std::string(uuid)));
  ++c.deletes;
}

absl::StatusOr<std::string> GetUuidFromName(std::string_view model, std::string_view name,
                                            std::string_view tenant_uuid, DbTransaction& txn) {
  return GetUuidFromNameExtended(model, name, tenant_uuid, "", false, txn);
}

namespace {

// The lookup of a name, the same whether it runs alone or prefetched:
// every column, since "tenant_ref_id" is read when the table has one and
// global types' tables have none.
std::string NameLookupSql(std::string_view model) {
  return absl::StrCat("SELECT * FROM ", DbTransaction::QuoteName(TableNameFromStr(model)), " WHERE \"name\" = $1");
}

}  // namespace

std::vector<DbTransaction::NameLookupKey> DbTransaction::TakeRecordedNameLookups() {
  std::vector<NameLookupKey> out = recording_.value_or(std::vector<NameLookupKey>());
  recording_.reset();
  return out;
}

void DbTransaction::PrefetchNameLookups(const std::vector<NameLookupKey>& lookups) {
  prefetched_->clear();
  std::set<NameLookupKey> asked;
  for (const NameLookupKey& key : lookups) {
    if (!asked.insert(key).second) continue;
    DbStatement st;
    st.sql = NameLookupSql(key.first) + " ORDER BY \"id\"";
    st.params.values.push_back(key.second);
    // Every save of a model with name defaults sends these: prepared once
    // per connection, they are not parsed and planned again each time. A
    // column added to the table fails the next use as a changed column
    // type does, and the statements are prepared again (see DbStatement).
    st.reuse = true;
    st.done = [answers = prefetched_, key](const std::vector<DbRow>& rows) { (*answers)[key] = rows; };
    Defer(std::move(st));
  }
}

absl::StatusOr<std::string> GetUuidFromNameExtended(std::string_view model, std::string_view name,
                                                    std::string_view tenant_uuid,
                                                    std::string_view cloud_uuid, bool tenant_only,
                                                    DbTransaction& txn) {
  const bool plain = tenant_uuid.empty() && cloud_uuid.empty();
  const DbTransaction::NameLookupKey key{std::string(model), std::string(name)};
  if (plain && txn.recording_) {
    txn.recording_->push_back(key);
    return std::string();
  }
  std::string sql = NameLookupSql(model);
  std::vector<std::string> params = {std::string(name)};
  auto bind = [&](int64_t v) {
    params.push_back(std::to_string(v));
    return absl::StrCat("$", params.size());
  };
  // A read of the look-up's that failed (not one that found no row) aborted
  // the transaction on the server: the transaction fails with the read's
  // own failure, so its later statements and its commit tell that (a
  // cancel stays a refusal that passes) rather than "current transaction
  // is aborted", and no caller goes on as if it had read nothing.
  auto read_failed = [&txn](const absl::Status& st) {
    if (!SqlState(st).empty() || absl::IsUnavailable(st)) txn.Fail(st);
    return st;
  };
  if (!tenant_uuid.empty()) {
    auto tenant_id = GetIdFromUuid("tenant", tenant_uuid, txn);
    if (!tenant_id.ok()) return read_failed(tenant_id.status());
    if (tenant_only || tenant_uuid == "admin") {
      absl::StrAppend(&sql, " AND \"tenant_ref_id\" = ", bind(*tenant_id));
    } else {
      auto admin_id = GetIdFromUuid("tenant", "admin", txn);
      if (!admin_id.ok()) return read_failed(admin_id.status());
      std::string a = bind(*tenant_id);
      std::string b = bind(*admin_id);
      absl::StrAppend(&sql, " AND (\"tenant_ref_id\" = ", a, " OR \"tenant_ref_id\" = ", b, ")");
    }
  }
  if (!cloud_uuid.empty()) {
    auto cloud_id = GetIdFromUuid("cloud", cloud_uuid, txn);
    if (!cloud_id.ok()) return read_failed(cloud_id.status());
    absl::StrAppend(&sql, " AND \"cloud_ref_id\" = ", bind(*cloud_id));
  }
  absl::StrAppend(&sql, " ORDER BY \"id\"");
  std::vector<DbRow> found;
  // Prefetched answers may still be on their way with a batch sent ahead.
  txn.Settle();
  auto ahead = plain ? txn.prefetched_->find(key) : txn.prefetched_->end();
  if (ahead != txn.prefetched_->end()) {
    found = std::move(ahead->second);
    txn.prefetched_->erase(ahead);
  } else {
    auto rows = txn.Query(sql, params);
    if (!rows.ok()) {
      // Answered as "no match", as a missing object is, but not silently.
      // A failure of the server's (or of the connection) aborted the
      // transaction, so its later statements and its commit fail with this
      // failure (a cancel stays a refusal that passes) rather than "current
      // transaction is aborted"; a name refused before it was sent (a NUL
      // byte) left the transaction as it was.
      LOG(ERROR) << "uuid of " << model << " named \"" << utils::LogSafe(name) << "\" not read: " << rows.status();
      if (!SqlState(rows.status()).empty() || absl::IsUnavailable(rows.status())) txn.Fail(rows.status());
      return std::string();
    }
    found = *std::move(rows);
  }
  if (found.empty()) return std::string();
  if (found.size() > 1) {
    // Several objects share the name (in different tenants): the admin
    // tenant's wins, then the lowest id, so that one installation always
    // resolves a name the same way.
    // Without an admin tenant stored the first row stands; a read that
    // failed chooses nothing.
    auto admin_id = GetIdFromUuid("tenant", "admin", txn);
    if (admin_id.ok()) {
      const std::string admin = std::to_string(*admin_id);
      for (const DbRow& row : found) {
        auto tenant = row.find("tenant_ref_id");
        if (tenant != row.end() && tenant->second == admin) return row.at("uuid").value_or("");
      }
    } else if (!SqlState(admin_id.status()).empty() || absl::IsUnavailable(admin_id.status())) {
      return read_failed(admin_id.status());
    }
  }
  return found.front().at("uuid").value_or("");
}

// ---- Transaction operations

namespace {

// Holds the caller's cache writes for one transaction operation: from its
// start, every write made through the cache is kept back; Commit sends them
// once the database has committed, and every other way out (a failed
// begin, a rollback, a failed commit, an exception from the work) drops
// them and gives the cache back in its sending mode, so that later writes
// through the same cache are not held for a commit that never comes.
class HeldCacheWrites {
 public:
  explicit HeldCacheWrites(DbCache& cache) : cache_(cache) { cache_.Defer(); }
  ~HeldCacheWrites() {
    if (!sent_) cache_.Discard();
  }
  HeldCacheWrites(const HeldCacheWrites&) = delete;
  HeldCacheWrites& operator=(const HeldCacheWrites&) = delete;

  // After a successful commit: sends what was held. A failure is logged
  // here, once (the cache returns it unlogged); the database keeps its
  // commit.
  void Send() {
    sent_ = true;
    if (absl::Status s = cache_.Flush(); !s.ok()) LOG(ERROR) << "reference cache not updated after commit: " << s.message();
  }

 private:
  DbCache& cache_;
  bool sent_ = false;
};

}  // namespace

namespace {

// A failure that is no refusal of the work's own data: a caller that tries
// again itself keeps the work (and tells of it). The work's own ends (an
// Aborted it returned: nothing to write) and a connection's failure are
// told here as ever.
bool IsServerStateFailure(const absl::Status& error) {
  if (IsDbRefusalThatMayPass(error)) return true;
  if (error.ok() || absl::IsAborted(error) || absl::IsUnavailable(error)) return false;
  return !IsDbRefusalOfOwnData(error);
}

// How one run of a transaction operation ended: its result, and whether it
// failed only because a table changed under a prepared statement, or
// because a lock it waited for stayed held past the wait's limit.
template <typename T>
struct OperationRun {
  T result;
  bool stale = false;
  bool locked = false;
};

const absl::Status& StatusOf(const absl::Status& s) { return s; }
absl::Status StatusOf(const absl::StatusOr<bool>& s) { return s.status(); }

// What one run is given: how long it may wait for a connection, and for a
// lock.
struct OperationTry {
  std::chrono::milliseconds connection_wait;
  std::chrono::milliseconds lock_wait;
};

// Runs an operation's transaction, again when it failed only because
//  - a table changed under a statement its connection had prepared (a
//    column's new type): once more, its statements prepared anew, so such
//    a change fails no save;
//  - a lock it needed (a row or table another transaction holds) was not
//    given within the lock wait: after a pause that doubles, without a
//    connection meanwhile, until pool_timeout from the start has passed;
//    then it fails with kDbRowsStayedLocked (at once, for a caller that
//    waits for held rows itself).
// `report` tells the final failure (the runs before it are not logged).
template <typename T, typename Once, typename Report>
T RunOperation(Db& db, const OperationOptions& options, const Once& once, const Report& report) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  const Db::Options& o = db.options();
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + o.pool_timeout;
  utils::Backoff pause(o.lock_retry_first, o.lock_retry_cap);
  bool prepared_anew = false;
  // An earlier try found a lock held (this operation's, or its caller's).
  bool held_before = options.after_held_rows;
  for (;;) {
    // A try after held rows takes one of the places kept for such tries,
    // so that however many saves wait for held rows, the others keep at
    // least half the pool; a caller that waits for them itself waits for
    // no place either.
    bool placed = true;
    if (held_before) placed = options.wait_on_held_rows ? db.TakeRetryPlace(deadline) : db.TryTakeRetryPlace();
    if (!placed) {
      const auto waited = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
      absl::Status gave_up = absl::DeadlineExceededError(
          absl::StrCat(kDbRowsStayedLocked, waited.count(), " ms (no turn to try again)"));
      if (options.wait_on_held_rows) {
        report(gave_up);
      } else {
        VLOG(1) << kTransactionAborted << gave_up.message();
      }
      return gave_up;
    }
    absl::Cleanup give_back = [&] {
      if (held_before) db.GiveRetryPlace();
    };
    const milliseconds left =
        std::max(milliseconds(1), std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
    OperationRun<T> run = once(OperationTry{left, std::min(options.lock_wait.value_or(o.lock_timeout), left)});
    std::move(give_back).Invoke();
    if (run.stale && !prepared_anew) {
      prepared_anew = true;
      continue;
    }
    if (run.stale && !StatusOf(run.result).ok()) {
      // A table changed again under the plans made anew (a migration under
      // way): the same work may succeed once it is done.
      absl::Status marked = StatusOf(run.result);
      marked.SetPayload(kStalePlansPayload, absl::Cord("1"));
      run.result = T(std::move(marked));
    }
    if (run.locked && !options.wait_on_held_rows) {
      // The caller waits for the rows itself; one line of its own tells of
      // that wait, so a try is told only verbosely.
      const auto waited = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
      absl::Status held = absl::DeadlineExceededError(
          absl::StrCat(kDbRowsStayedLocked, waited.count(), " ms (", StatusOf(run.result).message(), ")"));
      VLOG(1) << kTransactionAborted << held.message();
      return held;
    }
    if (run.locked) {
      held_before = true;
      // A pause of a half to a whole of its step, so that savers who met
      // one lock do not all come back at once.
      const milliseconds step = pause.Next();
      thread_local std::minstd_rand random(std::random_device{}());
      const milliseconds wait(step.count() / 2 +
                              std::uniform_int_distribution<int64_t>(0, step.count() - step.count() / 2)(random));
      if (Clock::now() + wait < deadline) {
        VLOG(1) << "database: a lock stayed held (" << StatusOf(run.result).message() << "); tried again in "
                << wait.count() << " ms";
        std::this_thread::sleep_for(wait);
        continue;
      }
      const auto waited = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
      absl::Status gave_up = absl::DeadlineExceededError(
          absl::StrCat(kDbRowsStayedLocked, waited.count(), " ms (", StatusOf(run.result).message(), ")"));
      report(gave_up);
      return gave_up;
    }
    if (!StatusOf(run.result).ok()) report(StatusOf(run.result));
    return std::move(run.result);
  }
}

// The end of one run: commits when error is ok (and the caller's last step
// agrees), else rolls back; gives the run's outcome (the cache writes sent
// only after a commit).
template <typename T>
OperationRun<T> EndRun(DbTransaction& txn, HeldCacheWrites& held, const OperationOptions& options, absl::Status error,
                       T success) {
  if (error.ok() && options.before_commit) error = options.before_commit(txn);
  if (error.ok()) error = txn.Commit();
  if (!error.ok()) {
    txn.Rollback();
    return {error, txn.plans_went_stale(), txn.lock_timed_out()};
  }
  held.Send();
  return {std::move(success)};
}

// One run of an operation whose result is a Status alone: its transaction
// begun, its lock waits limited, the caller's first step, then `body`,
// committed or rolled back as EndRun does.
template <typename Body>
OperationRun<absl::Status> StatusRun(Db& db, DbCache& cache, const OperationOptions& options, OperationTry t,
                                     const Body& body) {
  HeldCacheWrites held(cache);
  auto txn = db.Begin(t.connection_wait);
  if (!txn.ok()) return {txn.status()};
  txn->LimitLockWaits(t.lock_wait);
  absl::Status error = options.first ? options.first(*txn) : absl::OkStatus();
  if (error.ok()) error = body(*txn);
  return EndRun<absl::Status>(*txn, held, options, error, absl::OkStatus());
}

}  // namespace

absl::StatusOr<bool> TransactFor(Db& db, DbCache& cache, bool allow_create, bool allow_update,
                                 bool preserve_config, const TransactWork& work, const OperationOptions& options) {
  auto once = [&](OperationTry t) -> OperationRun<absl::StatusOr<bool>> {
    HeldCacheWrites held(cache);
    auto txn = db.Begin(t.connection_wait);
    if (!txn.ok()) return {txn.status()};
    txn->LimitLockWaits(t.lock_wait);
    bool created = false;
    absl::Status error = options.first ? options.first(*txn) : absl::OkStatus();
    auto got = error.ok() ? work(*txn, cache) : absl::StatusOr<ModelAndMessages>(error);
    if (!got.ok()) {
      error = got.status();
    } else if (got->model == nullptr) {
      error = absl::InvalidArgumentError("transaction work gave no model");
    } else {
      auto stored = got->model->Pb2ModelBase(*txn, cache, !allow_create, got->config, got->runtime,
                                             preserve_config, false);
      if (!stored.ok()) {
        error = stored.status();
      } else {
        created = *stored;
        if (!created && !allow_update) error = absl::AlreadyExistsError(kWantedCreate);
      }
    }
    return EndRun<absl::StatusOr<bool>>(*txn, held, options, error, created);
  };
  return RunOperation<absl::StatusOr<bool>>(db, options, once, [&options](const absl::Status& error) {
    // No connection free in time is told by the caller once a round for
    // all that wait (the notification writer's line every 10 s), not once
    // a transaction; so is every failure of the server's but a refusal of
    // the work's own data, by a caller that tries again itself (as it does
    // for held rows), once for the work kept, and of work tried again.
    if (IsDbPoolTimeout(error) || (!options.wait_on_held_rows && IsServerStateFailure(error)) || t_quiet_retries) {
      VLOG(1) << kTransactionAborted << error.message();
    } else {
      LOG(INFO) << kTransactionAborted << error.message();
    }
  });
}

absl::Status TransactForGetThenUpdate(Db& db, DbCache& cache, BaseModel& model, std::string_view uuid,
                                      bool preserve_config, bool skip_save_diff, const UpdateWork& work,
                                      const OperationOptions& options) {
  auto once = [&](OperationTry t) {
    return StatusRun(db, cache, options, t, [&](DbTransaction& txn) -> absl::Status {
      if (absl::Status s = SelectForUpdate(model, uuid, txn).status(); !s.ok()) return s;
      auto got = work(txn, cache);
      if (!got.ok()) return got.status();
      auto stored = model.Pb2ModelBase(txn, cache, false, got->config, got->runtime, preserve_config, skip_save_diff);
      if (!stored.ok()) return stored.status();
      if (*stored) return absl::FailedPreconditionError(kWantedUpdate);
      return absl::OkStatus();
    });
  };
  return RunOperation<absl::Status>(db, options, once, [](const absl::Status&) {});
}

absl::Status TransactForDelete(Db& db, DbCache& cache, BaseModel& model, std::string_view uuid,
                               const DeleteWork& work, const OperationOptions& options) {
  auto once = [&](OperationTry t) {
    return StatusRun(db, cache, options, t, [&](DbTransaction& txn) -> absl::Status {
      if (absl::Status s = SelectForUpdate(model, uuid, txn).status(); !s.ok()) return s;
      if (work) {
        if (absl::Status s = work(txn, cache); !s.ok()) return s;
      }
      const std::string sql = absl::StrCat(
          "DELETE FROM ", DbTransaction::QuoteName(TableNameFromStr(model.ModelName())), " WHERE \"id\" = $1");
      if (absl::Status s = txn.Exec(sql, {std::to_string(model.GetId())}).status(); !s.ok()) return s;
      cache.DbDelete(model);  // held until the commit succeeded
      txn.ForgetIdOnCommit(model.ModelName(), model.GetUuid());
      return absl::OkStatus();
    });
  };
  return RunOperation<absl::Status>(db, options, once, [&options](const absl::Status& error) {
    // A caller that tries again itself tells of what it keeps, and of work
    // tried again.
    if ((!options.wait_on_held_rows && IsServerStateFailure(error)) || t_quiet_retries) {
      VLOG(1) << error;
    } else {
      LOG(ERROR) << error;
    }
  });
}

absl::Status Transact(Db& db, DbCache& cache, const TransactWorkAll& work, const OperationOptions& options) {
  auto once = [&](OperationTry t) {
    return StatusRun(db, cache, options, t, [&](DbTransaction& txn) { return work(txn, cache); });
  };
  return RunOperation<absl::Status>(db, options, once, [&options](const absl::Status& error) {
    // A caller that tries again itself tells of what it keeps.
    if ((!options.wait_on_held_rows && IsServerStateFailure(error)) || t_quiet_retries) {
      VLOG(1) << kTransactionAborted << error.message();
    } else {
      LOG(INFO) << kTransactionAborted << error.message();
    }
  });
}

}  // namespace kuv::infra
