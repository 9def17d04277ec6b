#include "infra/db.h"

#include <glog/logging.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cctype>
#include <pqxx/pqxx>
#include <shared_mutex>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "infra/db_cache.h"
#include "infra/endpoints.h"
#include "infra/paths.h"
#include "infra/service_state_info.h"
#include "protobuf/table_pb_name_map.h"
#include "utils/strings.h"
#include "utils/yaml.h"
#include "utils/log_safe.h"

namespace kuv::infra {
namespace {

std::string Fill(const char* format, std::string_view value) {
  std::string out = format;
  const size_t at = out.find("%v");
  if (at != std::string::npos) out.replace(at, 2, value);
  return out;
}

// The one mapping of libpqxx's exceptions to statuses.
absl::Status FromBroken(const pqxx::broken_connection& e) {
  return absl::UnavailableError(absl::StrCat("database connection failed: ", e.what()));
}
absl::Status FromSqlError(const pqxx::sql_error& e) {
  std::string msg = e.what();
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  const std::string state = e.sqlstate();
  // Class 08 is a connection failure, 57P0x an administrator's shutdown.
  if (state.rfind("08", 0) == 0 || state.rfind("57P0", 0) == 0) return absl::UnavailableError(msg);
  if (state == "40001" || state == "40P01") return absl::AbortedError(msg);
  return absl::InternalError(msg);
}

}  // namespace

bool IsDbNotFound(const absl::Status& status) {
  return absl::IsNotFound(status) && status.message() == kDbNotFound;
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
  explicit DbConnection(const std::string& conninfo) : c(conninfo) {}
  pqxx::connection c;
};
struct DbTransaction::Work {
  explicit Work(pqxx::connection& c) : w(c) {}
  pqxx::work w;
};

DbTransaction::DbTransaction(Db* db, std::unique_ptr<DbConnection> conn) : db_(db), conn_(std::move(conn)) {}
DbTransaction::DbTransaction(DbTransaction&& o) noexcept
    : db_(o.db_),
      conn_(std::move(o.conn_)),
      work_(std::move(o.work_)),
      broken_(o.broken_),
      failed_(std::move(o.failed_)),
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

template <typename F>
auto DbTransaction::Run(F&& f) -> decltype(f()) {
  if (!work_) return absl::FailedPreconditionError("database transaction already ended");
  if (!failed_.ok()) return failed_;
  try {
    return f();
  } catch (const pqxx::broken_connection& e) {
    broken_ = true;
    return FromBroken(e);
  } catch (const pqxx::sql_error& e) {
    return FromSqlError(e);
  } catch (const pqxx::in_doubt_error& e) {
    broken_ = true;
    return absl::UnavailableError(absl::StrCat("database commit in doubt: ", e.what()));
  } catch (const pqxx::usage_error& e) {
    return absl::FailedPreconditionError(e.what());
  } catch (const pqxx::failure& e) {
    broken_ = true;
    return absl::UnavailableError(e.what());
  }
}

namespace {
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

DbParams AsText(const std::vector<std::string>& params) {
  DbParams p;
  p.values.assign(params.begin(), params.end());
  return p;
}

constexpr pqxx::oid kByteaOid = 17;

std::vector<DbRow> Rows(const pqxx::result& r) {
  std::vector<DbRow> rows;
  rows.reserve(r.size());
  for (const auto& row : r) {
    DbRow out;
    for (const auto& field : row) {
      if (field.is_null()) {
        out[field.name()] = std::nullopt;
      } else if (field.type() == kByteaOid) {
        out[field.name()] = pqxx::binarystring(field).str();
      } else {
        out[field.name()] = std::string(field.c_str(), field.size());
      }
    }
    rows.push_back(std::move(out));
  }
  return rows;
}

}  // namespace
}  // namespace kuv::infra

// A text value or SQL NULL as one dynamic parameter of libpqxx.
namespace kuv::infra {
struct TextParam {
  const std::optional<std::string>* value;
};
}  // namespace kuv::infra
template <>
struct pqxx::string_traits<kuv::infra::TextParam> {
  static constexpr const char* name() noexcept { return "kuv::infra::TextParam"; }
  static constexpr bool has_null() noexcept { return true; }
  static bool is_null(const kuv::infra::TextParam& p) { return !p.value->has_value(); }
  [[noreturn]] static kuv::infra::TextParam null() { internal::throw_null_conversion(name()); }
  static void from_string(const char[], kuv::infra::TextParam&) {
    throw pqxx::conversion_error("a text parameter is never read back");
  }
  static std::string to_string(const kuv::infra::TextParam& p) { return **p.value; }
};

namespace kuv::infra {
namespace {

pqxx::result ExecBound(pqxx::work& w, const std::string& sql, const DbParams& params) {
  std::vector<pqxx::binarystring> bytes;
  bytes.reserve(params.bytes.size());
  for (const std::string& b : params.bytes) bytes.emplace_back(b);
  std::vector<TextParam> values;
  values.reserve(params.values.size());
  for (const auto& v : params.values) values.push_back(TextParam{&v});
  return w.exec_params(sql, pqxx::prepare::make_dynamic_params(bytes), pqxx::prepare::make_dynamic_params(values));
}

}  // namespace

absl::StatusOr<std::vector<DbRow>> DbTransaction::Query(const std::string& sql,
                                                        const std::vector<std::string>& params) {
  return Query(sql, AsText(params));
}

absl::StatusOr<int64_t> DbTransaction::Exec(const std::string& sql, const std::vector<std::string>& params) {
  return Exec(sql, AsText(params));
}

absl::StatusOr<std::vector<DbRow>> DbTransaction::Query(const std::string& sql, const DbParams& params) {
  if (absl::Status s = CheckParams(params); !s.ok()) return s;
  return Run([&]() -> absl::StatusOr<std::vector<DbRow>> { return Rows(ExecBound(work_->w, sql, params)); });
}

absl::StatusOr<int64_t> DbTransaction::Exec(const std::string& sql, const DbParams& params) {
  if (absl::Status s = CheckParams(params); !s.ok()) return s;
  return Run([&]() -> absl::StatusOr<int64_t> {
    return static_cast<int64_t>(ExecBound(work_->w, sql, params).affected_rows());
  });
}

absl::Status DbTransaction::Commit() {
  if (work_ && !failed_.ok()) {
    absl::Status s = failed_;
    Rollback();
    return s;
  }
  absl::Status s = Run([&]() -> absl::Status {
    work_->w.commit();
    return absl::OkStatus();
  });
  if (s.ok()) PublishIds();
  Finish(broken_ || !s.ok());
  return s;
}

void DbTransaction::Fail(absl::Status status) {
  if (failed_.ok() && !status.ok()) failed_ = std::move(status);
}

void DbTransaction::ForgetIdOnCommit(std::string_view model, std::string_view uuid) {
  forget_ids_.push_back(absl::StrCat(TableNameFromStr(model), ":", std::string(uuid)));
}

void DbTransaction::Rollback() {
  if (!work_) return;
  try {
    work_->w.abort();
  } catch (const pqxx::failure& e) {
    broken_ = true;
  }
  Finish(broken_);
}

void DbTransaction::Finish(bool broken) {
  work_.reset();
  pending_ids_.clear();
  forget_ids_.clear();
  if (conn_ && db_) db_->Release(std::move(conn_), broken);
  conn_.reset();
}

// ---- Db

absl::StatusOr<std::unique_ptr<Db>> Db::Open(std::map<std::string, std::string> params, Options options) {
  std::unique_ptr<Db> db(new Db(ConnInfo(params), options));
  auto first = db->Connect();
  if (!first.ok()) return first.status();
  std::lock_guard lock(db->mu_);
  db->idle_.push_back(std::move(*first));
  db->total_ = 1;
  return db;
}

Db::Db(std::string conninfo, Options options) : conninfo_(std::move(conninfo)), options_(options) {}
Db::~Db() = default;

absl::StatusOr<std::unique_ptr<DbConnection>> Db::Connect() const {
  try {
    return std::make_unique<DbConnection>(conninfo_);
  } catch (const pqxx::broken_connection& e) {
    return FromBroken(e);
  } catch (const pqxx::failure& e) {
    return absl::UnavailableError(absl::StrCat("database connection failed: ", e.what()));
  }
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

absl::StatusOr<DbTransaction> Db::Begin() {
  // A pooled connection may have died with a server restart without libpq
  // noticing; such a connection fails at BEGIN and is replaced.
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<DbConnection> c;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, options_.pool_timeout,
                        [&] { return !idle_.empty() || total_ < options_.max_connections; })) {
        return absl::DeadlineExceededError("no free database connection");
      }
      if (!idle_.empty()) {
        c = std::move(idle_.back());
        idle_.pop_back();
      } else {
        ++total_;
      }
    }
    const bool reused = c != nullptr;
    if (c && !c->c.is_open()) c.reset();
    if (!c) {
      auto made = Connect();
      if (!made.ok()) {
        Release(nullptr, true);
        return made.status();
      }
      c = std::move(*made);
    }
    DbTransaction txn(this, std::move(c));
    absl::Status error;
    try {
      txn.work_ = std::make_unique<DbTransaction::Work>(txn.conn_->c);
      return txn;
    } catch (const pqxx::broken_connection& e) {
      error = FromBroken(e);
    } catch (const pqxx::failure& e) {
      error = absl::UnavailableError(e.what());
    }
    txn.Finish(true);
    if (!reused || attempt > options_.max_connections) return error;
  }
}

void Db::Release(std::unique_ptr<DbConnection> c, bool broken) {
  {
    std::lock_guard lock(mu_);
    if (c && !broken && c->c.is_open()) {
      idle_.push_back(std::move(c));
    } else {
      --total_;
    }
  }
  cv_.notify_one();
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
  std::optional<DbLogin> login = ReadDbLogin();
  if (!login) return nullptr;
  const std::string& user = login->user;
  const std::string& password = login->password;
  std::map<std::string, std::string> params = {
      {"host", DbHost()},
      {"port", std::to_string(PortFor(kDbEndpoint, kDbPort))},
      {"dbname", "kuv"},
      {"user", user},
      {"password", password},
      {"sslmode", "disable"},  // the database is the cluster's own, on its own nodes
      {"connect_timeout", "10"},
  };
  auto db = Db::Open(std::move(params));
  if (!db.ok()) {
    LOG(ERROR) << Fill(kDbOpenError, std::string(db.status().message()));
    return nullptr;
  }
  h.db = std::move(*db);
  return h.db;
}

void SetDbHostSourceForTest(std::function<std::string()> source) {
  std::lock_guard lock(TheHandle().source_mu);
  TheHandle().host_source = std::move(source);
}

void ResetDbForTest() {
  std::unique_lock lock(TheHandle().mu);
  TheHandle().db.reset();
}

// ---- Row locking and lookups

absl::StatusOr<bool> SelectForUpdate(BaseModel& model, std::string_view uuid, DbTransaction& txn) {
  const std::string sql = absl::StrCat("SELECT * FROM ", DbTransaction::QuoteName(TableNameFromStr(model.ModelName())),
                                       " WHERE \"uuid\" = $1 ORDER BY \"id\" LIMIT 1 FOR UPDATE");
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
  auto rows = txn.Query(sql, {std::string(uuid)});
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
    LOG(ERROR) << kIdLookupError << error.message();
    return error;
  }
  txn.pending_ids_.push_back({key, id, deletes});
  return id;
}

absl::StatusOr<std::string> GetUuidFromName(std::string_view model, std::string_view name,
                                            std::string_view tenant_uuid, DbTransaction& txn) {
  return GetUuidFromNameExtended(model, name, tenant_uuid, "", false, txn);
}

absl::StatusOr<std::string> GetUuidFromNameExtended(std::string_view model, std::string_view name,
                                                    std::string_view tenant_uuid,
                                                    std::string_view cloud_uuid, bool tenant_only,
                                                    DbTransaction& txn) {
  // Every column: "tenant_ref_id" is read when the table has one, and
  // global types' tables have none.
  std::string sql = absl::StrCat("SELECT * FROM ", DbTransaction::QuoteName(TableNameFromStr(model)),
                                 " WHERE \"name\" = $1");
  std::vector<std::string> params = {std::string(name)};
  auto bind = [&](int64_t v) {
    params.push_back(std::to_string(v));
    return absl::StrCat("$", params.size());
  };
  if (!tenant_uuid.empty()) {
    auto tenant_id = GetIdFromUuid("tenant", tenant_uuid, txn);
    if (!tenant_id.ok()) return tenant_id.status();
    if (tenant_only || tenant_uuid == "admin") {
      absl::StrAppend(&sql, " AND \"tenant_ref_id\" = ", bind(*tenant_id));
    } else {
      auto admin_id = GetIdFromUuid("tenant", "admin", txn);
      if (!admin_id.ok()) return admin_id.status();
      std::string a = bind(*tenant_id);
      std::string b = bind(*admin_id);
      absl::StrAppend(&sql, " AND (\"tenant_ref_id\" = ", a, " OR \"tenant_ref_id\" = ", b, ")");
    }
  }
  if (!cloud_uuid.empty()) {
    auto cloud_id = GetIdFromUuid("cloud", cloud_uuid, txn);
    if (!cloud_id.ok()) return cloud_id.status();
    absl::StrAppend(&sql, " AND \"cloud_ref_id\" = ", bind(*cloud_id));
  }
  absl::StrAppend(&sql, " ORDER BY \"id\"");
  auto rows = txn.Query(sql, params);
  if (!rows.ok()) {
    // Answered as "no match", as a missing object is, but not silently.
    LOG(ERROR) << "uuid of " << model << " named \"" << utils::LogSafe(name) << "\" not read: " << rows.status();
    return std::string();
  }
  if (rows->empty()) return std::string();
  if (rows->size() > 1) {
    // Several objects share the name (in different tenants): the admin
    // tenant's wins, then the lowest id, so that one installation always
    // resolves a name the same way.
    auto admin_id = GetIdFromUuid("tenant", "admin", txn);
    if (admin_id.ok()) {
      const std::string admin = std::to_string(*admin_id);
      for (const DbRow& row : *rows) {
        auto tenant = row.find("tenant_ref_id");
        if (tenant != row.end() && tenant->second == admin) return row.at("uuid").value_or("");
      }
    }
  }
  return rows->front().at("uuid").value_or("");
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

  // After a successful commit: sends what was held. A failure is logged;
  // the database keeps its commit.
  void Send() {
    sent_ = true;
    if (absl::Status s = cache_.Flush(); !s.ok()) LOG(ERROR) << "reference cache not updated after commit: " << s;
  }

 private:
  DbCache& cache_;
  bool sent_ = false;
};

}  // namespace

absl::StatusOr<bool> TransactFor(Db& db, DbCache& cache, bool allow_create, bool allow_update,
                                 bool preserve_config, const TransactWork& work) {
  HeldCacheWrites held(cache);
  auto txn = db.Begin();
  if (!txn.ok()) {
    LOG(INFO) << kTransactionAborted << txn.status().message();
    return txn.status();
  }
  bool created = false;
  absl::Status error;
  auto got = work(*txn, cache);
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
  if (error.ok()) error = txn->Commit();
  if (!error.ok()) {
    LOG(INFO) << kTransactionAborted << error.message();
    txn->Rollback();
    return error;
  }
  held.Send();
  return created;
}

absl::Status TransactForGetThenUpdate(Db& db, DbCache& cache, BaseModel& model, std::string_view uuid,
                                      bool preserve_config, bool skip_save_diff, const UpdateWork& work) {
  HeldCacheWrites held(cache);
  auto txn = db.Begin();
  if (!txn.ok()) return txn.status();
  absl::Status error = SelectForUpdate(model, uuid, *txn).status();
  if (error.ok()) {
    auto got = work(*txn, cache);
    if (!got.ok()) {
      error = got.status();
    } else {
      auto stored = model.Pb2ModelBase(*txn, cache, false, got->config, got->runtime, preserve_config, skip_save_diff);
      if (!stored.ok()) {
        error = stored.status();
      } else if (*stored) {
        error = absl::FailedPreconditionError(kWantedUpdate);
      }
    }
  }
  if (error.ok()) error = txn->Commit();
  if (!error.ok()) {
    txn->Rollback();
    return error;
  }
  held.Send();
  return absl::OkStatus();
}

absl::Status TransactForDelete(Db& db, DbCache& cache, BaseModel& model, std::string_view uuid,
                               const DeleteWork& work) {
  HeldCacheWrites held(cache);
  auto txn = db.Begin();
  if (!txn.ok()) {
    LOG(ERROR) << txn.status();
    return txn.status();
  }
  absl::Status error = SelectForUpdate(model, uuid, *txn).status();
  if (error.ok() && work) error = work(*txn, cache);
  if (error.ok()) {
    const std::string sql = absl::StrCat("DELETE FROM ", DbTransaction::QuoteName(TableNameFromStr(model.ModelName())),
                                         " WHERE \"id\" = $1");
    error = txn->Exec(sql, {std::to_string(model.GetId())}).status();
  }
  if (error.ok()) {
    cache.DbDelete(model);  // held until the commit succeeded
    txn->ForgetIdOnCommit(model.ModelName(), model.GetUuid());
    error = txn->Commit();
  }
  if (!error.ok()) {
    LOG(ERROR) << error;
    txn->Rollback();
    return error;
  }
  held.Send();
  return absl::OkStatus();
}

}  // namespace kuv::infra
