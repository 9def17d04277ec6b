/*
 * Carries one unit of work from lock to release: DatastoreTransactionWithLock takes the lock, runs
 * the body, then commits or aborts. A pair and its transaction share a TransactionLink, whose
 * state decides what the pair's Write does: record the pair, go to the datastore, or do nothing.
 * Commit flips that state and calls the same Write on each recorded pair, so direct and
 * transactional writes follow one path.
 */
#include "infra/transaction.h"

#include <glog/logging.h>
#include <google/protobuf/message.h>

#include <thread>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "common.pb.h"
#include "infra/datastore_texts.h"
#include "infra/envelope.h"
#include "protobuf/pb_message_options.h"
#include "utils/uuid.h"

namespace kuv::infra {

using google::protobuf::Message;

// Builds pairs; a friend of both classes.
struct PairMaker {
  static std::shared_ptr<DatastoreObject> Make(std::string_view uuid, std::unique_ptr<Message> config,
                                               std::unique_ptr<Message> runtime, Transaction* transaction,
                                               std::shared_ptr<const DatastoreCommon> common) {
    // Plain new, because the constructor is private and std::make_shared could not reach it. A
    // shared_ptr must own the pair before Write can call shared_from_this.
    std::shared_ptr<DatastoreObject> pair(new DatastoreObject());
    pair->config_ = std::move(config);
    pair->runtime_ = std::move(runtime);
    pair->table_ = DatastoreTableNameFromProtobuf(pair->config_ ? pair->config_.get() : pair->runtime_.get());
    pair->uuid_ = std::string(uuid);
    if (transaction != nullptr) {
      pair->link_ = transaction->link_;
      pair->datastore_ = transaction->datastore_;
    } else {
      pair->datastore_ = std::make_shared<Datastore>(common ? std::move(common) : GetDatastoreCommon());
    }
    // The twin: none for a pair without messages, or whose type opts out
    // (the option's presence counts, whatever its value).
    const Message* first = pair->config_ ? pair->config_.get() : pair->runtime_.get();
    // Only the first message's type is asked: when both messages are present, an option on the
    // runtime type alone does not suppress the twin.
    if (first != nullptr && !schema::HasMessageOption(GetProtoTypeName(*first), kBaseObjDbNotificationOption)) {
      pair->twin_ = std::make_unique<BaseObjectRuntime>();
      pair->twin_->set_uuid(pair->uuid_);
      pair->twin_->set_name(pair->name_);
    }
    return pair;
  }

  static PairRead Read(std::shared_ptr<DatastoreObject> pair) {
    absl::Status st = pair->Get();
    // A failed read leaves created_ true and still hands the pair back, so a caller can take a
    // missing object as a new one, fill its messages and save it.
    if (st.ok()) pair->created_ = false;
    return PairRead{std::move(pair), std::move(st)};
  }
};

DatastoreObject::~DatastoreObject() = default;

std::string DatastoreObject::UniqueHandle() const { return absl::StrCat(table_, ":", uuid_); }

absl::Status DatastoreObject::Get() {
  auto version = datastore_->Get(table_, uuid_, config_.get(), runtime_.get());
  if (!version.ok()) {
    LOG(ERROR) << absl::StrFormat(kPairError, version.status().message());
    return version.status();
  }
  return absl::OkStatus();
}

// One message type with the option on is enough; a type whose option cannot be read counts as off.
bool DatastoreObject::IsDbNotificationEnabled() const {
  for (const Message* m : {config_.get(), runtime_.get()}) {
    if (m == nullptr) continue;
    auto on = schema::GetExtensionValueAsBool(GetProtoTypeName(*m), kDbNotificationOption);
    if (on.ok() && *on) return true;
  }
  return false;
}

std::string DatastoreObject::TenantUuid() const {
  if (config_) return GenericProtobufGetTenantUuid(config_.get());
  if (runtime_) return GenericProtobufGetTenantUuid(runtime_.get());
  return "";
}

absl::Status DatastoreObject::Save() { return Write(false); }
absl::Status DatastoreObject::Delete() { return Write(true); }

absl::Status DatastoreObject::Write(bool deleted) {
  if (link_ != nullptr) {
    switch (link_->state) {
      case TransactionLink::State::kPending: {
        Transaction* txn = link_->transaction;
        auto& list = deleted ? txn->to_delete_ : txn->to_persist_;
        // The list holds the pair itself, not a copy of its messages, so changes made after Save
        // but before the commit are written too. The handle is the key: a second pair saved for
        // the same table and uuid replaces the first, and only the second one's messages are
        // written.
        list[UniqueHandle()] = shared_from_this();
        return absl::OkStatus();
      }
      case TransactionLink::State::kAborted:
        return absl::OkStatus();  // the transaction's changes were dropped; so is this one
      case TransactionLink::State::kDirect:
        break;
    }
  }
  // A failed write stops here: neither the twin nor an announcement may
  // claim a change that did not happen.
  auto fail = [](const absl::Status& st) {
    LOG(ERROR) << absl::StrFormat(kPairError, st.message());
    return st;
  };
  absl::Status st = deleted ? datastore_->Delete(table_, uuid_)
                            : datastore_->Save(table_, uuid_, config_.get(), runtime_.get());
  if (!st.ok()) return fail(st);
  if (twin_) {
    twin_->set_tenant_uuid(TenantUuid());
    st = deleted ? datastore_->Delete(kBaseObjectTable, twin_->uuid())
                 : datastore_->Save(kBaseObjectTable, twin_->uuid(), nullptr, twin_.get());
    if (!st.ok()) return fail(st);
  }
  if (IsDbNotificationEnabled()) {
    st = datastore_->DbNotify(GetProtobufName(config_.get()), GetProtobufName(runtime_.get()), uuid_, deleted,
                              false, created_);
    if (st.ok() && twin_) {
      st = datastore_->DbNotify("", kBaseObjectRuntimeName, twin_->uuid(), deleted, false, created_);
    }
    if (!st.ok()) return fail(st);
  }
  return absl::OkStatus();
}

PairRead GetDatastoreObject(std::string_view uuid, std::unique_ptr<Message> config,
                            std::unique_ptr<Message> runtime, Transaction* transaction) {
  return PairMaker::Read(PairMaker::Make(uuid, std::move(config), std::move(runtime), transaction, nullptr));
}

PairRead GetDatastoreObject(std::shared_ptr<const DatastoreCommon> common, std::string_view uuid,
                            std::unique_ptr<Message> config, std::unique_ptr<Message> runtime) {
  return PairMaker::Read(
      PairMaker::Make(uuid, std::move(config), std::move(runtime), nullptr, std::move(common)));
}

Transaction::Transaction(std::shared_ptr<const DatastoreCommon> common, std::string resource)
    : datastore_(std::make_shared<Datastore>(std::move(common))),
      link_(std::make_shared<TransactionLink>()),
      resource_(std::move(resource)),
      transaction_uuid_(utils::Uuid4()) {
  link_->transaction = this;
}

Transaction::~Transaction() {
  // Pairs kept past this point write directly after a commit and never
  // again after anything else.
  if (link_->state == TransactionLink::State::kPending) link_->state = TransactionLink::State::kAborted;
  link_->transaction = nullptr;
  // Every way out releases a lock that was taken (a body that throws too).
  datastore_->CancelTransaction();
  UnlockResource();
}

// With the defaults, 20 failed tries with a 100 ms pause after each give up after at least 2 s.
// Zero tries fail without asking the store. An empty resource needs no lock and leaves locked_
// false, so the later unlock does nothing.
absl::Status Transaction::LockResource(const TransactionOptions& options) {
  if (resource_.empty()) return absl::OkStatus();
  for (int attempt = 0; attempt < options.lock_tries; ++attempt) {
    auto refs = datastore_->AcquireLocks(transaction_uuid_, resource_);
    if (refs.ok()) {
      locked_ = true;
      locked_resources_ = std::move(*refs);
      return absl::OkStatus();
    }
    if (options.sleep) {
      options.sleep(options.lock_wait);
    } else {
      std::this_thread::sleep_for(options.lock_wait);
    }
  }
  return absl::UnavailableError(absl::StrFormat(kLockFailed, resource_));
}

// Commit and Abort call this and the destructor calls it again; locked_ turns the second call into
// a no-op, so one acquisition is released once.
void Transaction::UnlockResource() {
  if (!locked_) return;
  datastore_->ReleaseLocks(transaction_uuid_, locked_resources_).IgnoreError();  // logged by the datastore
  locked_resources_.clear();
  locked_ = false;
}

absl::Status Transaction::Commit() {
  // Must come before the loop: while the state is kPending, Write would only put the pair back
  // into its list and return OK, and nothing would be written.
  link_->state = TransactionLink::State::kDirect;
  link_->transaction = nullptr;
  datastore_->BeginTransaction();
  absl::Status queued;
  // Deletes first, so that a pair both deleted and saved ends up saved.
  for (auto* list : {&to_delete_, &to_persist_}) {
    const bool deleted = list == &to_delete_;
    for (auto& [handle, pair] : *list) {
      absl::Status st = pair->Write(deleted);
      // The first error is the one returned; later pairs are still tried, but the cancel below
      // drops them as well.
      if (!st.ok() && queued.ok()) queued = st;
    }
  }
  absl::Status result;
  if (!queued.ok()) {
    // A write that cannot even be queued (a message that does not
    // serialize) fails the whole commit: nothing is sent.
    datastore_->CancelTransaction();
    result = queued;
  } else {
    result = datastore_->EndTransaction();
  }
  // Released only after EndTransaction has returned, so that the next holder of the lock does not
  // start before these writes were sent.
  UnlockResource();
  return result;
}

void Transaction::Abort() {
  link_->state = TransactionLink::State::kAborted;
  link_->transaction = nullptr;
  to_persist_.clear();
  to_delete_.clear();
  datastore_->CancelTransaction();
  UnlockResource();
}

// If the lock cannot be had, the body does not run. If the body throws, neither Commit nor Abort
// runs, and txn's destructor marks the link aborted, cancels and unlocks. For table "node" and
// uuid "42" the resource is "node:42", the same form as a pair's UniqueHandle.
absl::Status DatastoreTransactionWithLock(std::string_view table, std::string_view uuid,
                                          const std::function<absl::Status(Transaction&)>& body,
                                          const TransactionOptions& options) {
  Transaction txn(options.common ? options.common : GetDatastoreCommon(), absl::StrCat(std::string(table), ":", std::string(uuid)));
  if (absl::Status st = txn.LockResource(options); !st.ok()) {
    LOG(ERROR) << absl::StrFormat(kTransactionError, st.message());
    return st;
  }
  if (absl::Status st = body(txn); !st.ok()) {
    txn.Abort();
    return st;
  }
  return txn.Commit();
}

}  // namespace kuv::infra
