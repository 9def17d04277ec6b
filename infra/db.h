// The worker's access to the controller's PostgreSQL database: the
// process-wide handle (a pool of at most 128 connections, and at most a
// quarter of those the server gives ordinary users), the rule that
// turns a model name into its table name, the interface every database model
// implements, row locking by uuid, the id and name lookups, and the three
// transaction operations that store or delete an object under its row lock.
//
// The client library's failures stop here: every call returns an absl::Status, with
// Unavailable for a connection that failed (the server is down or
// restarting), NotFound with "record not found" when a read matched no row,
// and Internal with the server's text for other statement errors.
//
// Every value is bound as a parameter and every identifier is quoted; table
// names come from TableNameFromStr of the models' own names only.
//
// Thread-safe: Db may be used from any number of threads; a DbTransaction
// belongs to one thread at a time and holds one connection until it ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <stop_token>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "nlohmann/json.hpp"
#include "utils/backoff.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace kuv::infra {

class DbCache;

// Texts of this module.
inline constexpr char kDbCredsReadError[] = "Error reading yaml creds file #%v \n";
inline constexpr char kDbCredsDecodeError[] = "Error unmarshalling yaml creds file #%v \n";
inline constexpr char kDbOpenError[] = "Error opening db connect #%v \n";
inline constexpr char kDbNotFound[] = "record not found";
inline constexpr char kWantedCreate[] = "you wanted to create, but this would've done an update";
inline constexpr char kWantedUpdate[] = "you wanted to update, but this would've done a create";
inline constexpr char kTransactionAborted[] = "Transaction aborted: ";
inline constexpr char kIdNotFound[] = "db couldn't find id for uuid ";
inline constexpr char kIdMultiple[] = "found multiple objects for uuid ";
inline constexpr char kIdLookupError[] = "Error getting id from uuid: ";
inline constexpr char kCredentialsPath[] = "/var/lib/kuv/etc/credentials.yaml";

// The database login of the credentials file: USER and PASSWORD of its
// DJANGO mapping ("" when absent or not a text). Failures are logged here,
// never with the file's content.
struct DbLogin {
  std::string user;
  std::string password;
};
std::optional<DbLogin> ReadDbLogin();
// The port override (infra/endpoints.h) of the database, and its default.
inline constexpr char kDbEndpoint[] = "DB";
inline constexpr int kDbPort = 5000;
inline constexpr int kDbMaxConnections = 128;
// The process's handle takes at most this share (1/4) of the connections
// the server gives ordinary users: every process of the controller logs in
// as one user, so no one of them may take them all.
inline constexpr int kDbServerShare = 4;
inline constexpr char kNoFreeConnection[] = "no free database connection";
inline constexpr char kDbPoolLimits[] =
    "database %s: the server takes %d connections of ordinary users; this process opens at most %d, and beyond its "
    "first only while %d stay free";
// A transaction operation whose rows stayed locked by other transactions
// until its deadline (the server's last refusal follows).
inline constexpr char kDbRowsStayedLocked[] = "rows it needs stayed locked by another transaction for ";
// A connection the pool could not make: the server's address, the failure,
// the pause before the next try (one line a try, the pause doubling).
inline constexpr char kDbConnectFailed[] = "database %s: no connection (%s); the next try in %d ms";
inline constexpr char kDbConnectedAgain[] = "database %s: connected again after %d failed tries";
inline constexpr char kDbServerLimitsUnknown[] =
    "database %s: the server's connection limits could not be read (%s); this process opens at most %d";

// A row: column name to value, nullopt for SQL NULL. Values are text, but
// a bytea column gives its bytes as stored, whatever the server's
// bytea_output.
using DbRow = std::map<std::string, std::optional<std::string>>;

// The bound values of one statement: $1 to $k are `bytes` (k values), sent
// in binary form, as a bytea parameter takes them; then `values` as text
// from $k+1 on, nullopt for SQL NULL.
struct DbParams {
  std::vector<std::string> bytes;
  std::vector<std::optional<std::string>> values;
};

// Whether status is the access layer's not-found error.
bool IsDbNotFound(const absl::Status& status);
// Whether status is Begin's: no connection of the pool came free in time.
bool IsDbPoolTimeout(const absl::Status& status);
// Whether status is a transaction operation's whose rows stayed locked by
// other transactions until its deadline: the same work may succeed later.
bool IsDbRowsStayedLocked(const absl::Status& status);
// Whether status is a refusal of the server that may pass when the same
// work is tried again later: the statement was cancelled (a
// statement_timeout, an operator's cancel), a deadlock or a serialization
// failure rolled it back, the database was read-only at the time (a
// standby not yet promoted, an operator's switch), or a table kept changing
// under the statement's plan (a transaction operation tried it twice).
// Refusals for good (a constraint, a reference gone) and a failed
// connection (Unavailable) are not.
bool IsDbRefusalThatMayPass(const absl::Status& status);
// What a failed step of a change says of the change, for the callers that
// keep what they cannot write yet. The default is to keep: only a failure
// that names the change's own content gives it up.
enum class FailureKind {
  // The change's own values or text: it can never be written as it is (the
  // server's SQLSTATE class 22, or class 23 for a row of its own, or one of
  // the few codes that name the statement's own text or values; a text the
  // JSON view or a text parameter cannot hold, a required field missing, a
  // value of the wrong form; the object the change names not stored).
  kOwnData,
  // A condition of the server, of a table or of the host that passes (a
  // lock or its time-out, resources, a cancel, a relation, column,
  // function or unique index missing while a database is restored, rows a
  // lost index let double, a server shutting down or read-only, a
  // connection, a key file that cannot be read), or any failure not named
  // otherwise.
  kServerState,
  // Another object's row, not stored (yet): a reference or foreign key
  // naming a uuid no stored row carries. That object may be on its way.
  kMissingRow,
  // A fault of this code (an internal error, a stored row that does not
  // decode): kept as the server's state is, so that a mended release
  // writes it, and told at error level.
  kCodeFault,
};
FailureKind ClassifyFailure(const absl::Status& status);
// Whether status refuses the change itself, for its own data, so that the
// same change can never be written (FailureKind::kOwnData). Every other
// failure is kept and tried again.
bool IsDbRefusalOfOwnData(const absl::Status& status);
// Marks a failure as naming another object's row that is not stored: its
// model and uuid, told in the waits' lines.
void MarkMissingRow(absl::Status& status, std::string_view model, std::string_view uuid);
// The object a kMissingRow failure names ("model uuid"), or what the
// server said of it; "" for other failures.
std::string MissingRowOf(const absl::Status& status);
// While one lives on a thread, what the thread's work tried again meets
// once more is told only verbosely: a uuid a reference look-up finds no row
// for, and the failure of a transaction operation. The caller tells of
// such work once a period (a change waiting for the row it names, or for
// the holder of its unique value), or in the line that gives it up.
class QuietRetries {
 public:
  QuietRetries();
  ~QuietRetries();
  QuietRetries(const QuietRetries&) = delete;
  QuietRetries& operator=(const QuietRetries&) = delete;

 private:
  bool before_;
};
// The SQLSTATE the server gave for a failed statement ("42P10"); "" when
// status is none of the server's.
std::string SqlState(const absl::Status& status);
// What the server named of a constraint that refused a statement (a unique
// value taken, a check, a foreign key): the schema of the table refused,
// the constraint (for a unique value, its index) and the server's DETAIL as
// it sent it (for a unique value, its key and the values taken as their
// types' output gives them, line breaks and all), each "" where the server
// gave none. nullopt when status names no constraint.
struct DbViolation {
  std::string schema;
  std::string constraint;
  std::string detail;
};
std::optional<DbViolation> ViolationOf(const absl::Status& status);

// Name normalisation: every "_" removed, the rest in lower case, aliased
// type names replaced by their alias (schema::LowerCaseName).
std::string StrNameFromStr(std::string_view name);
// The normalised name of a message's type (its descriptor's name).
std::string StrNameFromObj(const google::protobuf::Message& value);
// "api_" + normalised name; "permissions_" for initialconfiguration and
// systemdefaultobject; "infrastructure_diff" for diff.
std::string TableNameFromStr(std::string_view name);

class DbTransaction;

// The database model of one stored object type. Implementations keep one
// row's data; not thread-safe.
class BaseModel {
 public:
  virtual ~BaseModel() = default;
  virtual int64_t GetId() const = 0;
  virtual std::string GetUuid() const = 0;
  // The type name of the model ("VirtualService"); gives its table and its
  // reference-cache key.
  virtual std::string ModelName() const = 0;
  // Stores the messages as this model's row inside txn. Gives whether the
  // row was created; false with every error.
  virtual absl::StatusOr<bool> Pb2ModelBase(DbTransaction& txn, DbCache& cache, bool no_create,
                                            const google::protobuf::Message* config,
                                            const google::protobuf::Message* runtime,
                                            bool preserve_config, bool skip_save_diff) = 0;
  // The runtime companion kept with the row, or null.
  virtual const google::protobuf::Message* ProtobufExtensionGeneric() const = 0;
  // The configuration message of the row, or null.
  virtual const google::protobuf::Message* ProtobufGeneric() const = 0;
  // The row's JSON form.
  virtual absl::StatusOr<nlohmann::json> ToNative() const = 0;
  // ToNative's form as compact JSON text (nlohmann's dump); may throw
  // nlohmann::json::exception for text the form cannot hold.
  virtual absl::StatusOr<std::string> NativeText() const {
    auto native = ToNative();
    if (!native.ok()) return native.status();
    return native->dump();
  }
  // Fills the model from one row of its table (every column).
  virtual absl::Status FromRow(const DbRow& row) = 0;
};

class Db;
class DbListener;
class DbTransaction;
struct DbConnection;  // one libpq connection

// Turns a statement's failure into the error its caller reports (a
// failure the statement raised on purpose, said in the caller's words).
using DbExplain = std::function<absl::Status(const absl::Status& failure)>;
// Told the rows of a deferred statement once it ran (for its log line or
// the id cache); it cannot fail the statement, which may be committed.
using DbDone = std::function<void(const std::vector<DbRow>& rows)>;

// A statement with its bound values, and what to do when it fails or ran.
struct DbStatement {
  std::string sql;
  DbParams params;
  DbExplain explain;  // may be empty
  DbDone done;        // may be empty
  // The text is one of a small fixed set built from the schema (never from
  // values): each connection parses and plans it once, as a prepared
  // statement, and later runs only bind and execute it. When its table
  // changes under it so that its result would change (a column's type, or
  // a column added under SELECT *), its next use fails and the pool's
  // connections prepare their statements again; the transaction
  // operations then run their work once more.
  bool reuse = false;
};

// One database transaction on a connection of the pool. Ends with Commit()
// or Rollback(); destroyed without either, it rolls back. After a statement
// fails the transaction is aborted: later statements fail and only
// Rollback() remains. Not thread-safe. REQUIRES: the Db outlives it.
//
// Statements travel in libpq's pipeline mode: what needs no answer before
// the next step is sent together, one round trip for a batch. Deferred
// statements wait and go out with the next statement that wants an answer,
// or with COMMIT; a failure of one fails that statement or the commit.
class DbTransaction {
 public:
  ~DbTransaction();
  DbTransaction(DbTransaction&&) noexcept;
  DbTransaction(const DbTransaction&) = delete;
  DbTransaction& operator=(const DbTransaction&) = delete;
  DbTransaction& operator=(DbTransaction&&) = delete;

  // Runs sql with $1.. bound to params, in order.
  absl::StatusOr<std::vector<DbRow>> Query(const std::string& sql,
                                           const std::vector<std::string>& params = {});
  // As Query; gives the number of rows affected.
  absl::StatusOr<int64_t> Exec(const std::string& sql, const std::vector<std::string>& params = {});
  // The same with binary and NULL values.
  absl::StatusOr<std::vector<DbRow>> Query(const std::string& sql, const DbParams& params);
  absl::StatusOr<int64_t> Exec(const std::string& sql, const DbParams& params);
  // Runs the statements in one round trip and gives each one's rows; the
  // first that fails fails the batch (those after it are not run).
  absl::StatusOr<std::vector<std::vector<DbRow>>> Batch(std::vector<DbStatement> statements);
  // Queues a statement whose answer nobody waits for.
  void Defer(DbStatement statement);
  // Sends the statements (after the deferred ones) as Batch does, without
  // waiting for their answer, so that the caller can work meanwhile;
  // TakeAhead() gives what Batch would have. Every other use of the
  // transaction first takes that answer in. One batch is ahead at a time:
  // the answer of an earlier one not yet taken is dropped (a failure among
  // its statements still fails the transaction).
  void SendAhead(std::vector<DbStatement> statements);
  absl::StatusOr<std::vector<std::vector<DbRow>>> TakeAhead();
  absl::Status Commit();
  void Rollback();
  bool open() const { return open_; }
  // The pool it runs on.
  Db& pool() const { return *db_; }
  // Round trips of this transaction so far, BEGIN and COMMIT included.
  uint64_t round_trips() const { return round_trips_; }
  // Whether a statement failed because a table changed under the plan its
  // connection had prepared for it: the same work succeeds when run again
  // in a new transaction, whose statements are prepared anew.
  bool plans_went_stale() const { return stale_plans_; }
  // From the next statement on, a statement waits at most `limit` for a
  // lock (a row or table another transaction holds), and then fails: the
  // transaction is aborted and lock_timed_out() tells it, so the work can
  // be tried again later without holding the connection meanwhile.
  void LimitLockWaits(std::chrono::milliseconds limit);
  bool lock_waits_limited() const { return lock_waits_limited_; }
  // From the next statement on, locks are waited for as long as the
  // server's own setting says (for a lock held only by commits on their
  // way, whose wait ends soon).
  void WaitForLocks();
  // Whether a statement failed because its wait for a lock reached the
  // limit.
  bool lock_timed_out() const { return lock_timed_out_; }

  // Makes every later statement and the commit fail with status, for a
  // step inside the transaction that cannot return its failure itself (a
  // default hook); the first failure recorded stands.
  void Fail(absl::Status status);
  // For a transaction a statement failed in: rolls back everything it did
  // and runs sql (text values, no reuse) on its connection in a read-only
  // transaction of its own, in one round trip, so that the failure can be
  // explained without waiting for a second connection. The transaction
  // then stays failed with `failure` (Fail): only Rollback remains.
  absl::StatusOr<std::vector<DbRow>> QueryAfterRollback(absl::Status failure, const std::string& sql,
                                                        const std::vector<std::string>& params = {});
  // The row of model with this uuid is deleted by this transaction: once it
  // commits, the id cache forgets the row.
  void ForgetIdOnCommit(std::string_view model, std::string_view uuid);

  // Name lookups without tenant and cloud (those of the default walks), by
  // model and name. While recording, such a lookup is noted and answers
  // "nothing found" without a statement. Prefetched ones are deferred, so
  // they travel with the next statement, and the next lookup of each in
  // this transaction takes that answer instead of a round trip of its own.
  using NameLookupKey = std::pair<std::string, std::string>;
  void RecordNameLookups() { recording_ = std::vector<NameLookupKey>(); }
  std::vector<NameLookupKey> TakeRecordedNameLookups();
  bool recording_name_lookups() const { return recording_.has_value(); }
  // Replaces what an earlier prefetch left unused.
  void PrefetchNameLookups(const std::vector<NameLookupKey>& lookups);

  // identifier as a quoted SQL identifier ("a""b").
  static std::string QuoteName(std::string_view identifier);

 private:
  friend class Db;
  DbTransaction(Db* db, std::unique_ptr<DbConnection> conn);
  struct Reply;
  struct Wire;
  struct Outgoing;
  // Sends the deferred statements, then `now`, then COMMIT when asked, in
  // one pipeline; gives `now`'s replies.
  absl::StatusOr<std::vector<Reply>> Send(std::vector<DbStatement> now, bool commit);
  // Send's two halves: the statements on their way, then their answer.
  absl::StatusOr<std::unique_ptr<Outgoing>> Start(std::vector<DbStatement> now, bool commit);
  absl::StatusOr<std::vector<Reply>> Complete(Outgoing& out);
  // Takes in the answer of the batch sent ahead, if one is on its way.
  void Settle();
  // One round trip: the statements in libpq's pipeline mode, each one's
  // reply or error. A connection that failed gives one error for all.
  std::vector<absl::StatusOr<Reply>> Pipeline(const std::vector<const DbStatement*>& list);
  // Pipeline's two halves; a failure to send gives its errors at once.
  std::optional<std::vector<absl::StatusOr<Reply>>> PipelineSend(const std::vector<const DbStatement*>& list,
                                                                  Wire& wire);
  std::vector<absl::StatusOr<Reply>> PipelineReceive(const std::vector<const DbStatement*>& list, Wire& wire);
  void Finish(bool broken);
  // After a commit: hands the ids read and the rows deleted to the id cache.
  void PublishIds();

  friend absl::StatusOr<int64_t> GetIdFromUuid(std::string_view model, std::string_view uuid, DbTransaction& txn);
  friend absl::StatusOr<std::string> GetUuidFromNameExtended(std::string_view model, std::string_view name,
                                                             std::string_view tenant_uuid,
                                                             std::string_view cloud_uuid, bool tenant_only,
                                                             DbTransaction& txn);
  // Ids read by this transaction; the id cache takes them only when it
  // commits, since a row it created itself is gone after a rollback.
  struct PendingId {
    std::string key;
    int64_t id;
    uint64_t deletes;  // the cache's count of forgotten rows when it was read
  };

  Db* db_;
  std::unique_ptr<DbConnection> conn_;
  bool open_ = false;
  bool broken_ = false;
  bool stale_plans_ = false;  // the connection's prepared statements no longer fit its tables
  bool lock_waits_limited_ = false;
  bool lock_timed_out_ = false;
  uint64_t round_trips_ = 0;
  absl::Status failed_;
  std::vector<DbStatement> deferred_;
  // The batch sent ahead, with its answer once taken in.
  std::unique_ptr<Outgoing> ahead_;
  std::optional<std::vector<NameLookupKey>> recording_;
  // The answers of prefetched lookups, filled when their batch ran (shared
  // with the deferred statements' callbacks, which outlive a move).
  std::shared_ptr<std::map<NameLookupKey, std::vector<DbRow>>> prefetched_ =
      std::make_shared<std::map<NameLookupKey, std::vector<DbRow>>>();
  std::vector<PendingId> pending_ids_;
  std::vector<std::string> forget_ids_;
};

// The connection pool of one database. Connections are made on demand, at
// most max_connections at once; a transaction waits up to pool_timeout for
// one. A connection that failed is dropped, so a restarted server is reached
// again on later use. A connection beyond the pool's first is closed once it
// has been idle for idle_close, so that a pool that grew under load gives
// the server's connections back to other processes.
//
// A connection that cannot be made (the server refused it or did not
// answer) is not tried again before a pause that doubles with each failed
// round, up to a few seconds, each round logged in one line; one try at a
// time meanwhile. A transaction then waits for one of the pool's own
// connections, or, when the pool holds none, for the next try, and fails
// with that try's failure.
//
// With server_share, the pool fits itself to the server, whose connections
// every process of the controller shares: at open it reads how many
// connections the server gives ordinary users (max_connections less the
// reserved ones) and opens at most that over server_share (and never more
// than max_connections); and beyond its first connection it opens one more
// only while the server keeps a tenth of them free, so that another
// process can always make its first one (a connection closed again for
// that reserve counts as a failed one for the pause). A transaction that
// finds no connection to take waits for one of the pool's own to come back
// (holding none meanwhile).
//
// The transaction operations (TransactFor and the others below) wait on a
// lock at most lock_timeout at a time: then their transaction is rolled
// back and run again after a pause (lock_retry_first, doubling up to
// lock_retry_cap), until pool_timeout from the operation's start. A save
// waiting on a held row thus holds a connection only briefly, and saves of
// other rows keep the pool's connections: those tries again take at most
// half the pool's connections at once.
class Db {
 public:
  struct Options {
    int max_connections = kDbMaxConnections;
    std::chrono::milliseconds pool_timeout{30000};
    int server_share = 0;  // 0: max_connections as it is
    // The pause after a connection that could not be made, and its cap.
    std::chrono::milliseconds connect_retry_first{100};
    std::chrono::milliseconds connect_retry_cap{4000};
    // A connection beyond the pool's first is closed once idle this long.
    std::chrono::milliseconds idle_close{5000};
    // The transaction operations' longest wait on a lock, and the pause
    // before they try again, and its cap.
    std::chrono::milliseconds lock_timeout{100};
    std::chrono::milliseconds lock_retry_first{100};
    std::chrono::milliseconds lock_retry_cap{2000};
  };
  // Connections opened without a look at the server's room.
  static constexpr int kFreeConnections = 1;
  // The least share of a fitted pool, so that a transaction that needs a
  // second one meanwhile does not wait for itself.
  static constexpr int kSmallestShare = 2;
  // Connects once, which checks that the server answers.
  static absl::StatusOr<std::unique_ptr<Db>> Open(std::map<std::string, std::string> params,
                                                  Options options);
  static absl::StatusOr<std::unique_ptr<Db>> Open(std::map<std::string, std::string> params) {
    return Open(std::move(params), Options{});
  }
  ~Db();

  absl::StatusOr<DbTransaction> Begin() { return Begin(options_.pool_timeout); }
  // The same, waiting at most `wait` for a connection.
  absl::StatusOr<DbTransaction> Begin(std::chrono::milliseconds wait);
  int OpenConnectionsForTest();
  // The most connections the pool opens at once.
  int MaxConnections() const { return max_connections_; }
  const Options& options() const { return options_; }
  // A place for a transaction operation's try after its rows were found
  // held, waiting (with no connection) until deadline at most; false when
  // none came. Each place taken is given back once its try ended.
  bool TakeRetryPlace(std::chrono::steady_clock::time_point deadline);
  // The same without waiting: false when none is free now.
  bool TryTakeRetryPlace();
  void GiveRetryPlace();
  // Round trips to the server so far (each batch of statements is one).
  uint64_t RoundTrips() const { return round_trips_.load(std::memory_order_relaxed); }
  // Told the text of every statement sent, BEGIN and COMMIT included
  // (tests); null stops it. Set while no transaction runs.
  void SetStatementObserverForTest(std::function<void(const std::string& sql)> observer) {
    observer_ = std::move(observer);
  }
  // A connection of its own (outside the pool) that listens on channel.
  absl::StatusOr<std::unique_ptr<DbListener>> Listen(const std::string& channel) const;

 private:
  friend class DbTransaction;
  Db(std::string conninfo, Options options);
  absl::StatusOr<std::unique_ptr<DbConnection>> Connect() const;
  void Release(std::unique_ptr<DbConnection> c, bool broken);
  // Fits the limits to the server, over the first connection (Open).
  void FitToServer(DbConnection& c);
  // Whether the server, with `c` connected, still keeps reserve_ free.
  bool ServerHasRoom(DbConnection& c) const;
  // The idle connections beyond the pool's first that have been idle for
  // idle_close at `now`, taken out of the pool (to be closed outside the
  // lock).
  std::vector<std::unique_ptr<DbConnection>> TakeLongIdleLocked(std::chrono::steady_clock::time_point now)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Starts the thread that closes long idle connections, once the pool
  // first holds more than one; without it (it could not start) they are
  // closed as connections come back.
  void StartClosingIdleLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void CloseIdle(std::stop_token stop);
  // A connection was not made or not kept: the next waits for the pause.
  // Gives the pause; none when another try of the same round already set
  // it (that try's line tells of the round).
  std::optional<std::chrono::milliseconds> NoteRefusedLocked(std::chrono::steady_clock::time_point now,
                                                             absl::Status failure) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const std::string conninfo_;  // keyword/value, every value quoted
  const Options options_;
  std::string where_;  // host:port, for log lines
  int max_connections_;  // set at open, read-only afterwards
  int reserve_ = 0;      // connections the server keeps free for others; 0: not checked
  std::atomic<uint64_t> round_trips_{0};
  // Moves on whenever a statement prepared on one of the connections met a
  // table changed under it; each connection then prepares its statements
  // again before it next uses one.
  std::atomic<uint64_t> plan_epoch_{0};
  std::function<void(const std::string&)> observer_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Taken from the back and given back there: the front ones have been
  // idle longest.
  std::vector<std::unique_ptr<DbConnection>> idle_ ABSL_GUARDED_BY(mu_);
  int total_ ABSL_GUARDED_BY(mu_) = 0;
  // After a connection that was not made or not kept, none is tried before
  // next_connect_; while failures follow each other, one try at a time.
  utils::Backoff connect_backoff_ ABSL_GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point next_connect_ ABSL_GUARDED_BY(mu_);
  absl::Status connect_failure_ ABSL_GUARDED_BY(mu_);  // the last try's, when it failed to connect
  bool trying_ ABSL_GUARDED_BY(mu_) = false;
  int failures_told_ ABSL_GUARDED_BY(mu_) = 0;  // failed tries since the last connection made
  uint64_t failed_tries_ ABSL_GUARDED_BY(mu_) = 0;  // connections that could not be made, ever
  // The closing of long idle connections: its wake-up (while it waits with
  // no idle connection to close), and whether it could not start.
  std::condition_variable_any idle_cv_;
  bool idle_closer_asleep_ ABSL_GUARDED_BY(mu_) = false;
  bool idle_closer_wake_ ABSL_GUARDED_BY(mu_) = false;
  bool idle_closer_failed_ ABSL_GUARDED_BY(mu_) = false;
  std::mutex retry_mu_;
  std::condition_variable retry_cv_;
  int retries_ ABSL_GUARDED_BY(retry_mu_) = 0;  // places taken
  std::jthread idle_closer_;  // last: stopped before the pool goes
};

// One connection that LISTENs on a channel, so that a waiter wakes as soon
// as a transaction that sent NOTIFY on it commits. Not thread-safe.
class DbListener {
 public:
  ~DbListener();
  DbListener(const DbListener&) = delete;
  DbListener& operator=(const DbListener&) = delete;
  // Waits up to limit for notifications; true when at least one came (all
  // that came are taken). Unavailable when the connection broke: the
  // listener is then spent and a new one must be made.
  absl::StatusOr<bool> Wait(std::chrono::milliseconds limit);

 private:
  friend class Db;
  struct Conn;
  explicit DbListener(std::unique_ptr<Conn> conn);
  std::unique_ptr<Conn> conn_;
};

// keyword/value parameters as one libpq connection text, each value in
// single quotes with "\" and "'" escaped, so no value can add a keyword.
std::string ConnInfo(const std::map<std::string, std::string>& params);

// The process's handle, made on the first call that succeeds: credentials
// from the credentials file under the root prefix (mapping DJANGO, keys USER
// and PASSWORD), the host of the master of the cluster service "db"
// ("localhost" and "" become "127.0.0.1"), port 5000 or KUV_PORT_DB.
// Null when it cannot be opened (logged); a later call tries again, once a
// pause has passed that doubles, up to 4 s, while the database stays so
// (calls within it give null without trying).
std::shared_ptr<Db> GetDb();
// Runs once, with the first handle that GetDb makes (at the worker's start
// when the database answers then): checks of the database that are logged,
// never fatal. Set before the first GetDb.
void SetDbOpenedHook(std::function<void(Db&)> hook);
// Replaces how GetDb finds the database host (tests); null restores the
// cluster-state lookup.
void SetDbHostSourceForTest(std::function<std::string()> source);
// Forgets the process's handle (tests).
void ResetDbForTest();

// The order and limit that give the lowest id among the rows a selective
// condition (a uuid, an id) matches. The sum keeps the planner from
// walking the primary key in id order until a row matches, which it may
// choose for "ORDER BY id LIMIT 1" when the table has no statistics (after
// a restore or an upgrade, until it is analysed) and its uuid index is not
// unique: that walk reads the whole table for a uuid it does not hold. The
// condition's index finds the few rows and they are sorted instead.
inline constexpr char kFirstByIdOrder[] = " ORDER BY \"id\" + 0 LIMIT 1";

// Reads the row of model's table with this uuid (the lowest id) into model
// and locks it until txn ends. True when found; NotFound "record not found"
// when no row matched.
absl::StatusOr<bool> SelectForUpdate(BaseModel& model, std::string_view uuid, DbTransaction& txn);

// Id and name lookups. The id cache keys by the model's table name, ":" and
// the uuid, and is emptied at the first lookup more than 600 s after it was
// last emptied. It holds only ids of committed rows: an id read inside a
// transaction enters it when that transaction commits, and a row deleted
// through TransactForDelete (or ForgetIdOnCommit) leaves it at the commit.
absl::StatusOr<int64_t> GetIdFromUuid(std::string_view model, std::string_view uuid, DbTransaction& txn);
// Makes the id cache forget the id of model's uuid, found stale (its row
// was deleted or made again by another writer); an id of it read before
// now does not enter the cache afterwards.
void ForgetCachedId(std::string_view model, std::string_view uuid);
absl::StatusOr<std::string> GetUuidFromName(std::string_view model, std::string_view name,
                                            std::string_view tenant_uuid, DbTransaction& txn);
absl::StatusOr<std::string> GetUuidFromNameExtended(std::string_view model, std::string_view name,
                                                    std::string_view tenant_uuid,
                                                    std::string_view cloud_uuid, bool tenant_only,
                                                    DbTransaction& txn);
// The clock of the id cache (tests); null restores the steady clock.
void SetIdCacheClockForTest(std::function<std::chrono::steady_clock::time_point()> clock);

// Transaction operations. Each runs one transaction on db; the cache writes
// made by the model and the work function reach the reference cache only
// after the commit succeeded, and are dropped on rollback. A run that fails
// only because a table changed under a statement its connection had
// prepared (a column's new type) is run once more, work included, in a new
// transaction whose statements are prepared anew: the work must not rely on
// running once.
struct ModelAndMessages {
  BaseModel* model = nullptr;
  const google::protobuf::Message* config = nullptr;
  const google::protobuf::Message* runtime = nullptr;
};
using TransactWork = std::function<absl::StatusOr<ModelAndMessages>(DbTransaction&, DbCache&)>;
struct Messages {
  const google::protobuf::Message* config = nullptr;
  const google::protobuf::Message* runtime = nullptr;
};
using UpdateWork = std::function<absl::StatusOr<Messages>(DbTransaction&, DbCache&)>;
using DeleteWork = std::function<absl::Status(DbTransaction&, DbCache&)>;

// How a transaction operation runs; the defaults are what the operations
// do without them.
struct OperationOptions {
  // Whether a try whose rows (or a lock it needs) another transaction held
  // past the lock wait is made again after a pause, until pool_timeout from
  // the operation's start. When false, the operation ends after that one
  // try with kDbRowsStayedLocked, so that its caller waits for the rows
  // without its thread and tries again itself later.
  bool wait_on_held_rows = true;
  // The caller's try after rows it met held: it takes one of the places the
  // pool keeps for such tries, without waiting for one (none free ends the
  // operation as held rows do, before it takes a connection), so that
  // however many such callers there are, the others keep at least half the
  // pool.
  bool after_held_rows = false;
  // The longest wait of each try on a lock (unset: the pool's
  // lock_timeout); a caller that waits for held rows itself may wait less
  // and hold its connection and thread for less.
  std::optional<std::chrono::milliseconds> lock_wait;
  // Runs first in each try's transaction, before the operation's own
  // statements (the row lock among them) and its work; an error ends the
  // try as the work's does.
  std::function<absl::Status(DbTransaction&)> first;
  // Runs last, before the commit, once everything else succeeded (the locks
  // taken, the writes sent); an error rolls the try back and is returned.
  std::function<absl::Status(DbTransaction&)> before_commit;
};

// Gives whether the row was created.
absl::StatusOr<bool> TransactFor(Db& db, DbCache& cache, bool allow_create, bool allow_update,
                                 bool preserve_config, const TransactWork& work,
                                 const OperationOptions& options = {});
absl::Status TransactForGetThenUpdate(Db& db, DbCache& cache, BaseModel& model, std::string_view uuid,
                                      bool preserve_config, bool skip_save_diff, const UpdateWork& work,
                                      const OperationOptions& options = {});
// work may be empty.
absl::Status TransactForDelete(Db& db, DbCache& cache, BaseModel& model, std::string_view uuid,
                               const DeleteWork& work, const OperationOptions& options = {});
// Runs work, whatever it writes, in one transaction and commits it, as the
// operations above run theirs.
using TransactWorkAll = std::function<absl::Status(DbTransaction&, DbCache&)>;
absl::Status Transact(Db& db, DbCache& cache, const TransactWorkAll& work, const OperationOptions& options = {});

}  // namespace kuv::infra
