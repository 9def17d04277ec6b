// Datastore: the client of the controller's redis store of objects. An
// object is addressed by a table and a uuid and holds a configuration
// message, a runtime message (each stored as its envelope, or absent) and a
// version. Every read and write is a server-side script run by EVALSHA with
// every value as a key, on one of three stores of the same host: objects,
// locks and references, and watches and notifications (the script store).
//
// DatastoreCommon holds the three clients and the scripts; it is made once
// and only read afterwards. A Datastore adds three pipelines and the pending
// flag on top of it:
//  - a direct Datastore (the default) may be used by any number of threads;
//  - between BeginTransaction and EndTransaction/CancelTransaction every call
//    is queued and answers success at once; only the one thread that owns
//    the Datastore may use it then, and it must not read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "infra/redis_client.h"
#include "infra/redis_scripts.h"

namespace google::protobuf {
class Descriptor;
class Message;
}  // namespace google::protobuf

namespace kuv::infra {

// Overridable endpoints (infra/endpoints.h: KUV_PORT_<name>).
inline constexpr std::string_view kDatastoreObjectsEndpoint = "DATASTORE_OBJECTS";  // 5059
inline constexpr std::string_view kDatastoreLocksEndpoint = "DATASTORE_LOCKS";      // 5058
inline constexpr std::string_view kDatastoreScriptStoreEndpoint = "SCRIPT_STORE";   // 5001
inline constexpr int kDatastoreObjectsPort = 5059;
inline constexpr int kDatastoreLocksPort = 5058;
inline constexpr int kDatastoreScriptStorePort = 5001;

struct DatastoreOptions {
  std::string host = "localhost";
  int objects_port = 0;        // 0: 5059, or KUV_PORT_DATASTORE_OBJECTS
  int locks_port = 0;          // 0: 5058, or KUV_PORT_DATASTORE_LOCKS
  int notifications_port = 0;  // 0: 5001, or KUV_PORT_SCRIPT_STORE
  RedisClientOptions client;
  ScriptLoadOptions script_load;
};

// The reply of the lock script to a caller that asked for a transaction's
// locks: the references locked, or "Locks are unavailable at this time"
// when another holds them (a nil reply, a status other than 0, a list that
// is no list of texts). A reply that is no JSON object is an error of its own.
absl::StatusOr<std::vector<std::string>> DecodeLockReply(const RedisReply& reply);

// The clients and scripts shared by every Datastore of a process. Immutable
// after Create; safe for concurrent use.
class DatastoreCommon {
 public:
  // Makes the three clients (objects, locks and references, notifications)
  // and loads the scripts from the notifications store. Fails when a client
  // does not answer or the scripts cannot be had.
  static absl::StatusOr<std::shared_ptr<const DatastoreCommon>> Create(const DatastoreOptions& options);

  RedisClient& objects() const { return *objects_; }
  RedisClient& locks() const { return *locks_; }
  RedisClient& notifications() const { return *notifications_; }
  const RedisScriptSet& scripts() const { return scripts_; }

 private:
  DatastoreCommon() = default;
  std::shared_ptr<RedisClient> objects_;
  std::shared_ptr<RedisClient> locks_;
  std::shared_ptr<RedisClient> notifications_;
  RedisScriptSet scripts_;
};

// The worker uuid sent with watch registrations. Set once at start-up,
// before the first GetDatastore.
void SetDsNodeUuid(std::string_view uuid);
std::string DsNodeUuid();

class Datastore {
 public:
  explicit Datastore(std::shared_ptr<const DatastoreCommon> common);
  Datastore(const Datastore&) = delete;
  Datastore& operator=(const Datastore&) = delete;

  const std::shared_ptr<const DatastoreCommon>& common() const { return common_; }

  // The object's version (0 when it does not exist).
  absl::StatusOr<int64_t> GetVer(std::string_view table, std::string_view uuid);

  // Reads the object into the messages given (either may be null: that part
  // is not parsed) and returns its version. A missing object is NotFound
  // "GET operation [<table>:<uuid>] failed. Object not found", not logged.
  absl::StatusOr<int64_t> Get(std::string_view table, std::string_view uuid,
                              google::protobuf::Message* config, google::protobuf::Message* runtime);
  // Get for a caller that says itself which object does not parse (once,
  // rather than at every read): a part that does not parse is its error
  // (InvalidArgument), not logged here.
  absl::StatusOr<int64_t> GetParseUnlogged(std::string_view table, std::string_view uuid,
                                           google::protobuf::Message* config, google::protobuf::Message* runtime);

  struct CheckVer {
    bool changed = false;  // bytes came back and the version differs from the caller's
    int64_t version = 0;
  };
  // Get for a caller that already holds `version`: the store sends no bytes
  // when it has nothing newer. A missing object is a (logged) failure.
  absl::StatusOr<CheckVer> GetCheckVer(std::string_view table, std::string_view uuid, int64_t version,
                                       google::protobuf::Message* config,
                                       google::protobuf::Message* runtime);

  struct ObjectRead {
    int64_t version = 0;
    std::unique_ptr<google::protobuf::Message> config;   // null unless read
    std::unique_ptr<google::protobuf::Message> runtime;  // null unless read
  };
  // GetCheckVer by message types: each part whose bytes came back and whose
  // type is given is parsed into a new message of that type.
  absl::StatusOr<ObjectRead> GetCheckVerDeprecated(std::string_view table, std::string_view uuid,
                                                   const google::protobuf::Descriptor* config_type,
                                                   const google::protobuf::Descriptor* runtime_type,
                                                   int64_t version);
  // The object as stored, read as GetCheckVerDeprecated reads it, for a
  // caller to whom a missing object is an answer: NotFound
  // "GET operation [<table>:<uuid>] failed. Object not found", not logged.
  absl::StatusOr<ObjectRead> GetTyped(std::string_view table, std::string_view uuid,
                                      const google::protobuf::Descriptor* config_type,
                                      const google::protobuf::Descriptor* runtime_type);

  // The uuids of the table's objects; a non-string element gives "".
  absl::StatusOr<std::vector<std::string>> GetAllKeys(std::string_view table);

  // Stores the object (an absent part is left as stored), then its record
  // on the locks store. Both null: "both config and runtime are nil".
  absl::Status Save(std::string_view table, std::string_view uuid, const google::protobuf::Message* config,
                    const google::protobuf::Message* runtime);
  absl::Status Delete(std::string_view table, std::string_view uuid);

  absl::Status SetWatch(std::string_view queue, std::string_view table);
  // SetWatch for a caller that logs the failure itself, once for many
  // tables: the error names the store and the script.
  absl::Status SetWatchUnlogged(std::string_view queue, std::string_view table);
  absl::Status ClearWatch(std::string_view queue, std::string_view table);
  // Announces a change to the table's watchers: "create" when created (even
  // with deleted), else "del" when deleted, else "update".
  absl::Status DbNotify(std::string_view pb_name, std::string_view runtime_pb_name, std::string_view uuid,
                        bool deleted, bool special, bool created);
  absl::Status ClearNotifyPending(std::string_view table, std::string_view uuid, std::string_view queue);

  // The references locked for the transaction; "Locks are unavailable at
  // this time" when the lock is held by another.
  absl::StatusOr<std::vector<std::string>> AcquireLocks(std::string_view transaction_uuid,
                                                        std::string_view resource);
  absl::Status ReleaseLocks(std::string_view transaction_uuid, const std::vector<std::string>& refs);

  // Pipelining. REQUIRES: only the owning thread uses this Datastore from
  // BeginTransaction to EndTransaction or CancelTransaction.
  void BeginTransaction();
  // Sends the queued calls, objects first, then notifications, then locks
  // and references; every pipeline is sent. Returns the first failure of a
  // queued call (a nil reply is success), so that a caller never takes a
  // lost write for a stored one.
  absl::Status EndTransaction();
  // Drops the queued calls; nothing is sent.
  void CancelTransaction();
  bool pending() const { return pending_; }

 private:
  enum class Store { kObjects, kLocks, kNotifications };
  RedisClient& ClientOf(Store store) const;
  RedisPipeline& PipelineOf(Store store);
  // Runs the script, or queues it while a transaction is pending (an empty
  // nil reply then). A top-level nil reply is the nil-reply error.
  absl::StatusOr<RedisReply> Call(Store store, std::string_view script, std::span<const std::string> keys);
  // Call for a write: a nil reply is success; other failures are logged
  // behind `tag` and returned.
  absl::Status Write(Store store, std::string_view script, std::span<const std::string> keys,
                     std::string_view tag);
  struct RawObject {
    std::string config;
    std::string runtime;
    int64_t version = 0;
  };
  // The object's parts of the types given; a missing object is NotFound
  // (kGetNotFound), logged only with missing_logged.
  absl::StatusOr<ObjectRead> ReadTyped(std::string_view table, std::string_view uuid,
                                       const google::protobuf::Descriptor* config_type,
                                       const google::protobuf::Descriptor* runtime_type, const int64_t* version,
                                       bool missing_logged);
  absl::StatusOr<RawObject> Fetch(std::string_view table, std::string_view uuid, const int64_t* version);
  absl::StatusOr<int64_t> GetLogging(std::string_view table, std::string_view uuid, google::protobuf::Message* config,
                                     google::protobuf::Message* runtime, bool log_parse);

  std::shared_ptr<const DatastoreCommon> common_;
  RedisPipeline objects_pipe_;
  RedisPipeline notifications_pipe_;
  RedisPipeline locks_pipe_;
  bool pending_ = false;
};

// The process's shared clients, made on the first call from the master of
// the cluster service "datastore_objects"; a failure ends the process.
std::shared_ptr<const DatastoreCommon> GetDatastoreCommon();
// A new Datastore over the process's shared clients.
std::unique_ptr<Datastore> GetDatastore();

// The table of a message: its type name in small letters, a trailing
// "runtime" dropped when "runtime" first occurs after the first character;
// "" for no message.
std::string DatastoreTableNameFromProtobuf(const google::protobuf::Message* message);
// The same rule on a type name.
std::string DatastoreTableNameFromTypeName(std::string_view type_name);

// The local address of a service engine's secure channel, read from its
// mapping in the datastore; "" when there is none.
std::string GetSeLocalIp(Datastore& datastore, std::string_view se_uuid);
std::string GetSeLocalIp(std::string_view se_uuid);

}  // namespace kuv::infra
