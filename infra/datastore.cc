/*
 * Stores and reads config and runtime messages, and handles watches, notifications and locks, by
 * calling named scripts through three redis clients. Each operation lays out its arguments as a
 * list of strings, whose order is the contract with the script, and hands it to Call, which runs
 * the script at once or, between BeginTransaction and EndTransaction, queues it on the pipeline of
 * its store. Object reads go through Fetch and are then parsed; most operations without a result
 * go through Write, which logs failures. DatastoreCommon holds the clients and loaded scripts and
 * is shared, while each Datastore has its own pipelines and pending flag, which no lock guards.
 */
#include "infra/datastore.h"

#include <glog/logging.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include <chrono>
#include <mutex>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "common.pb.h"
#include "infra/datastore_texts.h"
#include "infra/endpoints.h"
#include "infra/envelope.h"
#include "infra/logging.h"
#include "infra/service_state_info.h"
#include "utils/log_safe.h"
#include "utils/status.h"
#include "nlohmann/json.hpp"
#include "protobuf/table_pb_name_map.h"
#include "protobuf/type_name.h"
#include "secure_channel.pb.h"

namespace kuv::infra {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;

// Guards the string behind NodeUuidStorage; hold it for as long as the returned reference is in
// use.
std::mutex node_uuid_mu;
std::string& NodeUuidStorage() {
  // Allocated and never freed, so that it stays usable while other statics are destroyed at exit.
  static std::string* uuid = new std::string();
  return *uuid;
}

// The JSON text {"<member>":[values...]}, compact.
std::string JsonList(std::string_view member, const std::vector<std::string>& values) {
  nlohmann::json doc = nlohmann::json::object();
  // Set before the loop so that no values give an empty array: JsonList("filter", {}) is
  // {"filter":[]}.
  doc[std::string(member)] = nlohmann::json::array();
  for (const std::string& v : values) doc[std::string(member)].push_back(v);
  // dump throws on text that is not valid UTF-8, so the values have to be UTF-8.
  return doc.dump();
}

absl::Status BadReply(std::string_view script, std::string_view what) {
  return absl::InternalError(absl::StrFormat(kBadReply, script, what));
}

// A stored part: parsed into `message` unless either is empty.
absl::Status ParsePart(const std::string& bytes, Message* message) {
  // The message is left as the caller passed it, not cleared, so a reused message keeps its old
  // fields when the stored part is empty.
  if (bytes.empty() || message == nullptr) return absl::OkStatus();
  return ProtobufParse(bytes, message);
}

// The type name of the description the stored bytes carry at their end (the
// last one wins, as a parse would take it); "" when they carry none.
std::string StoredTypeName(const Message& parsed) {
  // The description is no part of the parsed type, so its fields end up among the unknown ones.
  // This works only for types that do not use this field number themselves; a known field would
  // not show up here.
  const int type_field = PBDescription::descriptor()->FindFieldByName("type_name")->number();
  const google::protobuf::UnknownFieldSet& unknown = parsed.GetReflection()->GetUnknownFields(parsed);
  std::string name;
  for (int i = 0; i < unknown.field_count(); ++i) {
    const google::protobuf::UnknownField& f = unknown.field(i);
    // The wire type is checked along with the number because length_delimited() may only be called
    // on a field of that type.
    if (f.number() == type_field && f.type() == google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED) {
      name = f.length_delimited();
    }
  }
  return name;
}

// Makes an empty message of a type known at run time only. The factory knows the types compiled
// into the program and gives null for others; the caller owns the result.
std::unique_ptr<Message> NewOf(const Descriptor* type) {
  const Message* prototype = MessageFactory::generated_factory()->GetPrototype(type);
  return prototype == nullptr ? nullptr : std::unique_ptr<Message>(prototype->New());
}

}  // namespace

// Makes the three clients, then loads the scripts. The first failure ends it with that status, and
// the clients made so far go away with `common`. A port option of zero or less means the port that
// PortFor gives.
absl::StatusOr<std::shared_ptr<const DatastoreCommon>> DatastoreCommon::Create(const DatastoreOptions& options) {
  auto common = std::shared_ptr<DatastoreCommon>(new DatastoreCommon());
  const int objects =
      options.objects_port > 0 ? options.objects_port : PortFor(kDatastoreObjectsEndpoint, kDatastoreObjectsPort);
  const int locks =
      options.locks_port > 0 ? options.locks_port : PortFor(kDatastoreLocksEndpoint, kDatastoreLocksPort);
  const int notifications = options.notifications_port > 0
                                ? options.notifications_port
                                : PortFor(kDatastoreScriptStoreEndpoint, kDatastoreScriptStorePort);
  // Which of the three failed is named: they are all redis.
  struct Target {
    const char* what;
    int port;
    std::shared_ptr<RedisClient>* client;
  };
  for (const Target& t : {Target{"objects", objects, &common->objects_}, Target{"locks", locks, &common->locks_},
                          Target{"notifications", notifications, &common->notifications_}}) {
    RedisClientAndPing made = MakeRedisClient(options.host, t.port, options.client);
    // Keeps the code of the ping's status, so that callers can still judge the failure by it, and
    // puts the target's name in front of the message.
    if (!made.ping.ok()) return absl::Status(made.ping.code(), absl::StrCat(t.what, " ", made.ping.message()));
    *t.client = std::move(made.client);
  }
  // Has to follow the loop, since it reads through the notifications client, whichever store a
  // script later runs on.
  KUV_RETURN_IF_ERROR(TryLoadLuaScripts(*common->notifications_, &common->scripts_, options.script_load));
  return std::shared_ptr<const DatastoreCommon>(std::move(common));
}

// The watch calls read the uuid afresh each time, so it has to be set before the first of them;
// until then they send an empty text.
void SetDsNodeUuid(std::string_view uuid) {
  std::lock_guard lock(node_uuid_mu);
  NodeUuidStorage() = std::string(uuid);
}

std::string DsNodeUuid() {
  // The return value is copied while the lock is held, so the caller's string is not affected by a
  // later SetDsNodeUuid.
  std::lock_guard lock(node_uuid_mu);
  return NodeUuidStorage();
}

// The pipelines hold plain pointers to clients that common_ owns, so common_ has to be initialized
// before them and outlive them.
Datastore::Datastore(std::shared_ptr<const DatastoreCommon> common)
    : common_(std::move(common)),
      objects_pipe_(&common_->objects()),
      notifications_pipe_(&common_->notifications()),
      locks_pipe_(&common_->locks()) {}

// The switch has no default, so a compiler can warn when a new store is not handled. PipelineOf
// has to follow the same mapping, or a queued script would go to another server than a direct one.
RedisClient& Datastore::ClientOf(Store store) const {
  switch (store) {
    case Store::kObjects:
      return common_->objects();
    case Store::kLocks:
      return common_->locks();
    case Store::kNotifications:
      break;
  }
  return common_->notifications();
}

RedisPipeline& Datastore::PipelineOf(Store store) {
  switch (store) {
    case Store::kObjects:
      return objects_pipe_;
    case Store::kLocks:
      return locks_pipe_;
    case Store::kNotifications:
      break;
  }
  return notifications_pipe_;
}

// The way to redis for the operations below. While a transaction is pending the script is only
// queued, and the OK with a default reply says nothing about its outcome; that shows in
// EndTransaction. Methods that need the server's answer therefore have to be called outside a
// transaction.
absl::StatusOr<RedisReply> Datastore::Call(Store store, std::string_view script,
                                           std::span<const std::string> keys) {
  if (pending_) {
    KUV_RETURN_IF_ERROR(AddScript(PipelineOf(store), common_->scripts().scripts, script, keys));
    return RedisReply{};
  }
  return RunScript(ClientOf(store), common_->scripts().scripts, script, keys);
}

// For scripts whose answer does not matter: a nil reply counts as success. The tag goes into the
// log line only, not into the returned status. In a transaction OK means queued, not written.
absl::Status Datastore::Write(Store store, std::string_view script, std::span<const std::string> keys,
                              std::string_view tag) {
  auto r = Call(store, script, keys);
  if (r.ok() || IsRedisNil(r.status())) return absl::OkStatus();
  LOG(ERROR) << tag << r.status().message();
  return r.status();
}

absl::StatusOr<int64_t> Datastore::GetVer(std::string_view table, std::string_view uuid) {
  const std::vector<std::string> keys = {std::string(table), std::string(uuid)};
  auto r = Call(Store::kObjects, kDbGetVer, keys);
  absl::Status st = r.status();
  // The default reply of a queued call need not be an integer, so the kind is not checked while
  // pending; the number returned then is no version of the object. Unlike in Write, a nil reply is
  // an error here.
  if (st.ok() && r->kind != RedisReply::Kind::kInteger && !pending_) st = BadReply(kDbGetVer, "not an integer");
  if (!st.ok()) {
    LOG(ERROR) << kGetVerError << st.message();
    return st;
  }
  return static_cast<int64_t>(r->integer);
}

// Reads both parts and the version in one call. With `version` null the script gets two arguments,
// otherwise the version as a third, in decimal.
absl::StatusOr<Datastore::RawObject> Datastore::Fetch(std::string_view table, std::string_view uuid,
                                                      const int64_t* version) {
  std::vector<std::string> keys = {std::string(table), std::string(uuid)};
  if (version != nullptr) keys.push_back(std::to_string(*version));
  auto r = Call(Store::kObjects, kDbGetV2, keys);
  if (!r.ok()) return r.status();
  // The default reply of a queued call fails this check too, since it has no elements.
  if (r->kind != RedisReply::Kind::kArray || r->elements.size() < 3) {
    return BadReply(kDbGetV2, "not an array of three");
  }
  const auto& e = r->elements;
  auto bytes = [](const RedisReply& part) -> absl::StatusOr<std::string> {
    if (part.kind == RedisReply::Kind::kString) return part.str;
    // A part that is not stored becomes empty bytes, so the callers cannot tell it from a message
    // that serialized to nothing. A reply of config bytes, nil and 7 gives an empty runtime and
    // version 7.
    if (part.kind == RedisReply::Kind::kNil) return std::string();
    return BadReply(kDbGetV2, "a part is not a string");
  };
  RawObject obj;
  KUV_ASSIGN_OR_RETURN(obj.config, bytes(e[0]));
  KUV_ASSIGN_OR_RETURN(obj.runtime, bytes(e[1]));
  if (e[2].kind != RedisReply::Kind::kInteger) return BadReply(kDbGetV2, "the version is not an integer");
  obj.version = e[2].integer;
  return obj;
}

// Returns the object's version. Either message may be null when the caller does not want that
// part.
absl::StatusOr<int64_t> Datastore::Get(std::string_view table, std::string_view uuid, Message* config,
                                       Message* runtime) {
  return GetLogging(table, uuid, config, runtime, true);
}

// Leaves only parse failures to the caller to report; a failed call to redis is still logged.
absl::StatusOr<int64_t> Datastore::GetParseUnlogged(std::string_view table, std::string_view uuid, Message* config,
                                                    Message* runtime) {
  return GetLogging(table, uuid, config, runtime, false);
}

absl::StatusOr<int64_t> Datastore::GetLogging(std::string_view table, std::string_view uuid, Message* config,
                                              Message* runtime, bool log_parse) {
  auto obj = Fetch(table, uuid, nullptr);
  if (!obj.ok()) {
    // A missing object is an ordinary answer, so it becomes NotFound and is not logged.
    if (IsRedisNil(obj.status())) return absl::NotFoundError(absl::StrFormat(kGetNotFound, table, uuid));
    LOG(ERROR) << obj.status().message();
    return obj.status();
  }
  // The config is parsed first, so when the runtime does not parse, the caller's config message is
  // already filled; neither should be used after an error.
  for (auto [bytes, message] : {std::pair{&obj->config, config}, std::pair{&obj->runtime, runtime}}) {
    if (absl::Status st = ParsePart(*bytes, message); !st.ok()) {
      if (log_parse) LOG(ERROR) << st.message();
      return st;
    }
  }
  return obj->version;
}

// Unlike Get, this logs a nil reply and returns it as it came, not as NotFound.
absl::StatusOr<Datastore::CheckVer> Datastore::GetCheckVer(std::string_view table, std::string_view uuid,
                                                           int64_t version, Message* config, Message* runtime) {
  auto obj = Fetch(table, uuid, &version);
  if (!obj.ok()) {
    LOG(ERROR) << obj.status().message();
    return obj.status();
  }
  for (auto [bytes, message] : {std::pair{&obj->config, config}, std::pair{&obj->runtime, runtime}}) {
    if (absl::Status st = ParsePart(*bytes, message); !st.ok()) {
      LOG(ERROR) << st.message();
      return st;
    }
  }
  CheckVer out;
  // An object with both parts empty never counts as changed, whatever its version. Asked with
  // version 5, a reply with config bytes and version 7 is changed; the same bytes with 5 are not,
  // nor are two empty parts with 7.
  out.changed = (!obj->config.empty() || !obj->runtime.empty()) && obj->version != version;
  out.version = obj->version;
  return out;
}

// Differs from GetTyped in two ways: it sends the caller's version to the script, and a nil reply
// is logged and passed on instead of becoming an unlogged NotFound.
absl::StatusOr<Datastore::ObjectRead> Datastore::GetCheckVerDeprecated(std::string_view table,
                                                                       std::string_view uuid,
                                                                       const Descriptor* config_type,
                                                                       const Descriptor* runtime_type,
                                                                       int64_t version) {
  return ReadTyped(table, uuid, config_type, runtime_type, &version, /*missing_logged=*/true);
}

absl::StatusOr<Datastore::ObjectRead> Datastore::GetTyped(std::string_view table, std::string_view uuid,
                                                          const Descriptor* config_type,
                                                          const Descriptor* runtime_type) {
  return ReadTyped(table, uuid, config_type, runtime_type, nullptr, /*missing_logged=*/false);
}

// Builds the messages itself from the given types, where Get fills those of the caller. The result
// is all or nothing: an error in the runtime part also drops a config already parsed.
absl::StatusOr<Datastore::ObjectRead> Datastore::ReadTyped(std::string_view table, std::string_view uuid,
                                                           const Descriptor* config_type,
                                                           const Descriptor* runtime_type, const int64_t* version,
                                                           bool missing_logged) {
  auto obj = Fetch(table, uuid, version);
  if (!obj.ok()) {
    if (!missing_logged && IsRedisNil(obj.status())) {
      return absl::NotFoundError(absl::StrFormat(kGetNotFound, table, uuid));
    }
    LOG(ERROR) << obj.status().message();
    return obj.status();
  }
  ObjectRead out;
  out.version = obj->version;
  struct Part {
    const std::string* bytes;
    const Descriptor* type;
    std::unique_ptr<Message>* into;
  };
  for (const Part& p : {Part{&obj->config, config_type, &out.config}, Part{&obj->runtime, runtime_type, &out.runtime}}) {
    // The part's pointer stays null when nothing is stored, when the caller gave no type, or when
    // the type is not compiled in, so callers have to check it before use.
    if (p.bytes->empty() || p.type == nullptr) continue;
    std::unique_ptr<Message> m = NewOf(p.type);
    if (m == nullptr) continue;
    if (absl::Status st = ProtobufParse(*p.bytes, m.get()); !st.ok()) {
      LOG(ERROR) << st.message();
      return st;
    }
    // Bytes of another message parse into almost any type; the description
    // they carry tells them apart.
    if (const std::string stored = StoredTypeName(*m);
        !stored.empty() && stored != schema::CamelCaseTypeName(*p.type)) {
      absl::Status st = absl::FailedPreconditionError(absl::StrFormat(
          kStoredTypeMismatch, utils::LogSafe(table), utils::LogSafe(uuid), utils::LogSafe(stored),
          schema::CamelCaseTypeName(*p.type)));
      LOG(ERROR) << st.message();
      return st;
    }
    *p.into = std::move(m);
  }
  return out;
}

absl::StatusOr<std::vector<std::string>> Datastore::GetAllKeys(std::string_view table) {
  const std::vector<std::string> keys = {std::string(table)};
  auto r = Call(Store::kObjects, kDbGetKeys, keys);
  if (!r.ok()) {
    LOG(ERROR) << kGetAllKeysError << r.status().message();
    return r.status();
  }
  std::vector<std::string> out;
  // A reply that is not an array gives an empty list, not an error.
  if (r->kind != RedisReply::Kind::kArray) return out;
  out.reserve(r->elements.size());
  // An element that is not a string becomes an empty name, so the list keeps the length and order
  // of the reply.
  for (const RedisReply& e : r->elements) out.push_back(e.kind == RedisReply::Kind::kString ? e.str : "");
  return out;
}

// Writes the object first and its lock entry second. A failure of the first leaves the lock store
// untouched; a failure of the second is returned although the object is already saved, and nothing
// is undone.
absl::Status Datastore::Save(std::string_view table, std::string_view uuid, const Message* config,
                             const Message* runtime) {
  if (config == nullptr && runtime == nullptr) return absl::InvalidArgumentError(kBothNil);
  // A part that is null is sent as empty bytes. Both parts are serialized before the first write,
  // so a message that cannot be serialized changes nothing in either store.
  std::string config_bytes, runtime_bytes;
  if (config != nullptr) {
    KUV_ASSIGN_OR_RETURN(config_bytes, ProtobufSerialize(config));
  }
  if (runtime != nullptr) {
    KUV_ASSIGN_OR_RETURN(runtime_bytes, ProtobufSerialize(runtime));
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // The script takes its arguments by position, so the order is fixed. The last one is a single
  // zero byte, built with an explicit length because a "\0" literal would convert to an empty
  // string.
  const std::vector<std::string> keys = {std::string(table), std::string(uuid), std::move(config_bytes),
                                         std::move(runtime_bytes), std::to_string(now.count()),
                                         std::string(1, '\0')};
  KUV_RETURN_IF_ERROR(Write(Store::kObjects, kDbSave, keys, kSaveError));
  const std::vector<std::string> lock_keys = {std::string(table), std::string(uuid)};
  return Write(Store::kLocks, kDbSaveLock, lock_keys, kSaveLockError);
}

// Same order as in Save: when the object cannot be deleted, its lock entry stays.
absl::Status Datastore::Delete(std::string_view table, std::string_view uuid) {
  const std::vector<std::string> keys = {std::string(table), std::string(uuid)};
  KUV_RETURN_IF_ERROR(Write(Store::kObjects, kDbDel, keys, kDeleteError));
  return Write(Store::kLocks, kDbDelLock, keys, kDeleteLockError);
}

absl::Status Datastore::SetWatch(std::string_view queue, std::string_view table) {
  absl::Status st = SetWatchUnlogged(queue, table);
  if (!st.ok()) LOG(ERROR) << kSetWatchError << st.message();
  return st;
}

// Returns the failure with its code unchanged and with the script and server address added to the
// message, so that the caller decides whether to log it.
absl::Status Datastore::SetWatchUnlogged(std::string_view queue, std::string_view table) {
  // The table travels as a JSON list of one: for "pool" the argument is {"objects":["pool"]}.
  const std::vector<std::string> keys = {std::string(queue), JsonList("objects", {std::string(table)}),
                                         DsNodeUuid()};
  auto r = Call(Store::kNotifications, kDbSetWatch, keys);
  if (r.ok() || IsRedisNil(r.status())) return absl::OkStatus();
  return absl::Status(r.status().code(), absl::StrFormat(kScriptFailedOn, kDbSetWatch,
                                                         ClientOf(Store::kNotifications).address(),
                                                         r.status().message()));
}

absl::Status Datastore::ClearWatch(std::string_view queue, std::string_view table) {
  // These have to match what SetWatch sent, and the node uuid is read anew here, so it should not
  // change between setting and clearing a watch.
  const std::vector<std::string> keys = {std::string(queue), JsonList("objects", {std::string(table)}),
                                         DsNodeUuid()};
  return Write(Store::kNotifications, kDbClearWatch, keys, kClearWatchError);
}

absl::Status Datastore::DbNotify(std::string_view pb_name, std::string_view runtime_pb_name,
                                 std::string_view uuid, bool deleted, bool special, bool created) {
  // `created` wins over `deleted` when both are set; with neither, the operation is an update.
  const char* op = created ? kDbNotifyCreate : deleted ? kDbNotifyDel : kDbNotifyUpdate;
  std::string hash;
  // The notification names the function to queue by the hash of the loaded script, put behind the
  // prefix, not by the script's name.
  if (auto it = common_->scripts().hashes.find(kEnqueueTaskV2); it != common_->scripts().hashes.end()) {
    hash = it->second;
  }
  const std::vector<std::string> keys = {std::string(pb_name),
                                         std::string(runtime_pb_name),
                                         std::string(uuid),
                                         op,
                                         absl::StrCat(kDbNotifyFunctionPrefix, hash),
                                         special ? kDbNotifySpecial : kDbNotifyNormal,
                                         "0"};
  return Write(Store::kNotifications, kDbNotify, keys, kDbNotifyError);
}

absl::Status Datastore::ClearNotifyPending(std::string_view table, std::string_view uuid, std::string_view queue) {
  const std::vector<std::string> keys = {std::string(table), std::string(uuid), std::string(queue)};
  return Write(Store::kNotifications, kDbClearNotifPending, keys, kClearNotifyPendingError);
}

// A nil reply means the locks were not granted and becomes Unavailable without a log line, while a
// failed call is logged and keeps its own status. The refs come from the reply, so inside a
// transaction this ends in an error.
absl::StatusOr<std::vector<std::string>> Datastore::AcquireLocks(std::string_view transaction_uuid,
                                                                 std::string_view resource) {
  const std::vector<std::string> keys = {std::string(resource), JsonList("filter", {}), kLockDirectionDown,
                                         std::string(transaction_uuid), kLockModeWrite};
  auto r = Call(Store::kLocks, kDbAcquireLocks, keys);
  if (!r.ok() && !IsRedisNil(r.status())) {
    LOG(ERROR) << kAcquireLocksCallError << r.status().message();
    return r.status();
  }
  if (!r.ok()) return absl::UnavailableError(kLocksUnavailable);
  return DecodeLockReply(*r);
}

// A text such as {"status":0,"refs":["a","b"]} gives "a" and "b". Text that is not a JSON object
// is logged as an internal error; an object that does not grant the locks, for instance with
// status 1, gives Unavailable.
absl::StatusOr<std::vector<std::string>> DecodeLockReply(const RedisReply& r) {
  if (r.is_nil()) return absl::UnavailableError(kLocksUnavailable);
  if (r.kind != RedisReply::Kind::kString && r.kind != RedisReply::Kind::kStatus) {
    return BadReply(kDbAcquireLocks, "not a text");
  }
  nlohmann::json doc = nlohmann::json::parse(r.str, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    absl::Status st = absl::InternalError("not a JSON object");
    LOG(ERROR) << kAcquireLocksJsonError << st.message();
    return st;
  }
  auto status = doc.find("status");
  auto refs = doc.find("refs");
  // The status is compared as a double, so 0 and 0.0 both count as granted.
  if (status == doc.end() || !status->is_number() || status->get<double>() != 0 || refs == doc.end() ||
      !refs->is_array()) {
    return absl::UnavailableError(kLocksUnavailable);
  }
  std::vector<std::string> out;
  for (const auto& ref : *refs) {
    // One ref that is not a text rejects the whole reply, so the caller never gets a partial list.
    if (!ref.is_string()) return absl::UnavailableError(kLocksUnavailable);
    out.push_back(ref.get<std::string>());
  }
  return out;
}

// Sends the refs under the same member name that DecodeLockReply reads them from, as in
// {"refs":["a","b"]}.
absl::Status Datastore::ReleaseLocks(std::string_view transaction_uuid, const std::vector<std::string>& refs) {
  const std::vector<std::string> keys = {JsonList("refs", refs), std::string(transaction_uuid)};
  return Write(Store::kLocks, kDbReleaseLocks, keys, kReleaseLocksError);
}

// Sends nothing; from here on Call gathers scripts in the three pipelines until EndTransaction or
// CancelTransaction.
void Datastore::BeginTransaction() { pending_ = true; }

// Sends what was queued, one store after another. The stores are not tied together: an error in
// one does not stop the next and undoes nothing. Every error is logged, and the first one is
// returned.
absl::Status Datastore::EndTransaction() {
  pending_ = false;
  absl::Status first;
  // The order matters: the saved objects are sent before the notifications about them, so a
  // receiver that reads at once does not get there first.
  for (RedisPipeline* pipe : {&objects_pipe_, &notifications_pipe_, &locks_pipe_}) {
    if (pipe->size() == 0) continue;
    for (const auto& result : pipe->Exec()) {
      // Nil counts as success, by the same rule as in Write.
      if (result.ok() || IsRedisNil(result.status())) continue;
      LOG(ERROR) << absl::StrFormat(kPipelineFailed, pipe == &objects_pipe_         ? common_->objects().address()
                                                     : pipe == &locks_pipe_         ? common_->locks().address()
                                                                                    : common_->notifications().address(),
                                    result.status().message());
      if (first.ok()) first = result.status();
    }
  }
  return first;
}

void Datastore::CancelTransaction() {
  if (pending_) {
    // Replacing the pipelines drops the queued scripts without sending them; the clients
    // themselves are kept.
    objects_pipe_ = RedisPipeline(&common_->objects());
    notifications_pipe_ = RedisPipeline(&common_->notifications());
    locks_pipe_ = RedisPipeline(&common_->locks());
  }
  pending_ = false;
}

// The first call connects and later ones share the result; the language makes concurrent first
// calls wait for the one that runs the initializer. The master's address is looked up only then
// and kept for the life of the process.
std::shared_ptr<const DatastoreCommon> GetDatastoreCommon() {
  static std::shared_ptr<const DatastoreCommon>* common = [] {
    DatastoreOptions options;
    options.host = GetServiceStateInfo().GetIpOfServiceMaster(kDatastoreObjectsService);
    auto made = DatastoreCommon::Create(options);
    // Fatal must not return, because the next line takes the value out of `made`.
    if (!made.ok()) Fatal(absl::StrCat("datastore ", made.status().message()));
    return new std::shared_ptr<const DatastoreCommon>(std::move(*made));
  }();
  return *common;
}

// Each caller gets pipelines and a pending flag of its own, so transactions of different callers
// do not mix although they share the clients.
std::unique_ptr<Datastore> GetDatastore() { return std::make_unique<Datastore>(GetDatastoreCommon()); }

std::string DatastoreTableNameFromTypeName(std::string_view type_name) {
  const std::string lower = absl::AsciiStrToLower(std::string(type_name));
  const size_t at = lower.find("runtime");
  std::string_view base = type_name;
  // Cuts a trailing "runtime" in any letter case, so "PoolRuntime" and "Pool" share a table. A
  // name that begins with the word is left whole: for "Runtime" itself `at` is 0, and cutting
  // would leave nothing.
  if (at != std::string::npos && at > 0 && absl::EndsWith(lower, "runtime")) {
    // 7 is the length of "runtime". Lowering ASCII letters keeps the length, so the cut fits the
    // original text.
    base = type_name.substr(0, type_name.size() - 7);
  }
  // The alias-aware rule: the same small letters, but the names the rest of
  // the controller uses where they differ.
  return schema::TableName(base);
}

std::string DatastoreTableNameFromProtobuf(const Message* message) {
  if (message == nullptr) return "";
  return DatastoreTableNameFromTypeName(GetProtoTypeName(*message));
}

// An empty text stands for a missing mapping, a failed read and an unset address alike; a caller
// that must tell them apart has to use Get.
std::string GetSeLocalIp(Datastore& datastore, std::string_view se_uuid) {
  SecureChannelMapping mapping;
  if (!datastore.Get(kSecureChannelMappingTable, se_uuid, &mapping, nullptr).ok()) return "";
  return mapping.has_local_ip() ? mapping.local_ip() : "";
}

// Uses the process-wide clients, so the very first call may have to connect.
std::string GetSeLocalIp(std::string_view se_uuid) {
  Datastore ds(GetDatastoreCommon());
  return GetSeLocalIp(ds, se_uuid);
}

}  // namespace kuv::infra
