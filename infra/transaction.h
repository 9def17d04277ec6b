// Datastore transactions: changes of datastore objects made under a lock on
// one resource, so that workers on different nodes do not change the same
// object at the same time. The body reads objects as pairs (a configuration
// message and a runtime message) and asks to save or delete them; what it
// asked for is written together when the body succeeds and dropped when it
// fails. A pair also keeps a BaseObjectRuntime twin in the table
// "baseobject" and announces its changes when its types ask for it.
//
// A transaction, its Datastore and its pairs belong to the caller's thread.
// Exclusion between transactions comes only from the lock on the store;
// transactions on different resources do not exclude each other.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "infra/datastore.h"

class BaseObjectRuntime;

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace kuv::infra {

class Transaction;

// What a pair knows of its transaction. It outlives the transaction, so a
// pair kept after its transaction has ended never reaches into it.
struct TransactionLink {
  enum class State {
    kPending,    // Save and Delete are recorded in the transaction
    kDirect,     // committing or committed: they write at once
    kAborted,    // aborted, or ended without commit: nothing writes them
  };
  State state = State::kPending;
  Transaction* transaction = nullptr;  // set while kPending
};

// How a transaction takes its lock; the defaults are the system's (20 tries,
// 100 ms apart, the pause also after the last try). Tests shorten them.
struct TransactionOptions {
  int lock_tries = 20;
  std::chrono::milliseconds lock_wait{100};
  // How a pause is taken (default: sleep).
  std::function<void(std::chrono::milliseconds)> sleep;
  // The clients to use (default: the process's shared ones).
  std::shared_ptr<const DatastoreCommon> common;
};

// One object as a configuration message and a runtime message, either of
// which may be absent. The pair owns its messages.
class DatastoreObject : public std::enable_shared_from_this<DatastoreObject> {
 public:
  ~DatastoreObject();
  DatastoreObject(const DatastoreObject&) = delete;
  DatastoreObject& operator=(const DatastoreObject&) = delete;

  google::protobuf::Message* config() const { return config_.get(); }
  google::protobuf::Message* runtime() const { return runtime_.get(); }
  const std::string& table() const { return table_; }
  const std::string& uuid() const { return uuid_; }
  // True until the pair was read from the datastore.
  bool created() const { return created_; }
  const BaseObjectRuntime* twin() const { return twin_.get(); }

  // Writes the pair, its twin and its announcements, or, inside a pending
  // transaction, records the pair to be written at commit (OK then). A
  // failure is logged ("ERROR: ...") and returned.
  absl::Status Save();
  absl::Status Delete();

  // "<table>:<uuid>".
  std::string UniqueHandle() const;

 private:
  friend class Transaction;
  friend struct PairMaker;
  DatastoreObject() = default;

  absl::Status Write(bool deleted);
  absl::Status Get();
  bool IsDbNotificationEnabled() const;
  std::string TenantUuid() const;

  std::unique_ptr<google::protobuf::Message> config_;
  std::unique_ptr<google::protobuf::Message> runtime_;
  // The transaction's, or null without one.
  std::shared_ptr<TransactionLink> link_;
  // The transaction's Datastore (kept alive past the transaction, direct
  // once it has committed), or one of the pair's own.
  std::shared_ptr<Datastore> datastore_;
  bool created_ = true;
  std::string table_;
  std::string uuid_;
  std::string name_;  // never set
  std::unique_ptr<BaseObjectRuntime> twin_;
};

// A pair and the outcome of reading it.
struct PairRead {
  std::shared_ptr<DatastoreObject> pair;  // never null
  absl::Status status;                    // the read's; the pair is given all the same
};

// Reads the object `uuid` of the messages' table (the configuration's, else
// the runtime's) into the given messages, which the pair then owns. On a
// failed read (a missing object included) the pair keeps created() true.
// The pair writes through the transaction's Datastore (recorded until
// commit); kept after the transaction has ended, it writes at once when the
// transaction committed and never when it was aborted. Without a
// transaction (null) it writes at once through a Datastore of its own over
// the process's shared clients.
PairRead GetDatastoreObject(std::string_view uuid, std::unique_ptr<google::protobuf::Message> config,
                            std::unique_ptr<google::protobuf::Message> runtime, Transaction* transaction);
// The same without a transaction, over the given clients.
PairRead GetDatastoreObject(std::shared_ptr<const DatastoreCommon> common, std::string_view uuid,
                            std::unique_ptr<google::protobuf::Message> config,
                            std::unique_ptr<google::protobuf::Message> runtime);

class Transaction {
 public:
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  const std::string& resource() const { return resource_; }
  const std::string& transaction_uuid() const { return transaction_uuid_; }
  bool pending() const { return link_->state == TransactionLink::State::kPending; }
  Datastore& datastore() { return *datastore_; }

 private:
  friend class DatastoreObject;
  friend struct PairMaker;
  friend absl::Status DatastoreTransactionWithLock(std::string_view, std::string_view,
                                                   const std::function<absl::Status(Transaction&)>&,
                                                   const TransactionOptions&);
  Transaction(std::shared_ptr<const DatastoreCommon> common, std::string resource);

  absl::Status LockResource(const TransactionOptions& options);
  void UnlockResource();
  absl::Status Commit();
  void Abort();

  std::map<std::string, std::shared_ptr<DatastoreObject>> to_persist_;
  std::map<std::string, std::shared_ptr<DatastoreObject>> to_delete_;
  std::shared_ptr<Datastore> datastore_;
  std::shared_ptr<TransactionLink> link_;
  std::string resource_;
  std::string transaction_uuid_;
  bool locked_ = false;
  std::vector<std::string> locked_resources_;
};

// Runs body under the lock of the resource "<table>:<uuid>" and then writes
// what it recorded (commit), or drops it when body fails (abort); the lock
// is released on every way out once taken. Returns the lock failure
// ("[ERROR]: Unable to acquire lock for resource: <table>:<uuid>"), the
// body's error, or the commit's: a write that fails is reported, never
// taken for success. The body runs on the caller's thread.
absl::Status DatastoreTransactionWithLock(std::string_view table, std::string_view uuid,
                                          const std::function<absl::Status(Transaction&)>& body,
                                          const TransactionOptions& options = {});

}  // namespace kuv::infra
