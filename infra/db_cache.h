// DbCache: the client of the reference cache, a redis instance beside the
// database that keeps each stored object's JSON form (hash "<name>:<uuid>",
// field "config") and the graph of references between objects (the
// dbcache.* commands).
//
// Writes made inside a database transaction are held back (Defer) and sent
// by Flush once the transaction has committed, or dropped by Discard when it
// rolled back, so the cache never describes a state the database did not
// keep.
//
// Not thread-safe: one DbCache per task (each transaction makes its own);
// the shared redis client beneath it is thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "infra/redis_client.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace kuv::infra {

class BaseModel;

inline constexpr char kDbCacheEndpoint[] = "DB_CACHE";
inline constexpr int kDbCachePort = 5055;

// One reference as the lookups give it.
class ModelRef {
 public:
  ModelRef(std::string model, std::string uuid, std::string db)
      : model_(std::move(model)), uuid_(std::move(uuid)), db_(std::move(db)) {}
  const std::string& GetModel() const { return model_; }
  const std::string& GetUuid() const { return uuid_; }
  const std::string& GetDb() const { return db_; }  // "config" or "runtime"
  bool operator==(const ModelRef&) const = default;

 private:
  std::string model_;
  std::string uuid_;
  std::string db_;
};

// One reference a message holds: the target's model name and uuid.
struct Ref {
  std::string model;
  std::string uuid;
};
// The references of a message, in the order found.
using RefFinder = std::function<std::vector<Ref>(const google::protobuf::Message&)>;
// The default finder: the references of every kind but SE and file
// references, as the extension registry's reference walk finds them (own
// references first, then those of nested messages). The registry's start-up
// routine must have run.
std::vector<Ref> ObjectRefs(const google::protobuf::Message& m);

// The reference name of a message ("virtualservice"), and its pair:
// {configuration name, runtime name}.
std::string RefName(const google::protobuf::Message& m);
std::pair<std::string, std::string> RefNamePair(const google::protobuf::Message& m);

class DbCache {
 public:
  explicit DbCache(std::shared_ptr<RedisClient> client, RefFinder finder = ObjectRefs);

  void DbSave(const BaseModel& model);
  void DbDelete(const BaseModel& model);
  absl::Status Save(std::string_view uuid, const google::protobuf::Message* config,
                    const google::protobuf::Message* runtime);
  absl::Status ClearReferences(const BaseModel& model);
  absl::StatusOr<std::vector<ModelRef>> GetChildren(std::string_view uuid,
                                                    const google::protobuf::Message& message,
                                                    const std::vector<std::string>& filter);
  absl::StatusOr<std::vector<ModelRef>> GetParents(std::string_view uuid,
                                                   const google::protobuf::Message& message,
                                                   const std::vector<std::string>& filter);

  // From now on writes are held until Flush or Discard.
  void Defer() { deferred_ = true; }
  // Sends the held writes in one exchange and stops holding. The first
  // error is returned, not logged: the caller that held the writes logs it.
  absl::Status Flush();
  void Discard();
  size_t held() const { return held_.size(); }
  // The held commands, in order (tests).
  const std::vector<std::vector<std::string>>& held_commands() const { return held_; }

 private:
  absl::Status Send(std::vector<std::vector<std::string>> commands, bool log_errors);
  void QueueSetRefs(const google::protobuf::Message& m, std::string_view uuid,
                    std::vector<std::vector<std::string>>* out) const;
  absl::StatusOr<std::vector<ModelRef>> Lookup(std::string_view command, std::string_view uuid,
                                               const google::protobuf::Message& message,
                                               const std::vector<std::string>& filter);

  std::shared_ptr<RedisClient> client_;
  RefFinder finder_;
  bool deferred_ = false;
  std::vector<std::vector<std::string>> held_;
};

// A new DbCache on the process's shared client (made on first use: the
// master of "db_cache", port 5055 or KUV_PORT_DB_CACHE). While the cache
// does not answer, each use gets a client of its own whose commands fail,
// the host is looked up again at the next use, and that is logged once
// until a client answers and is kept.
DbCache GetDbCache();
// Replaces the shared client (tests).
void SetDbCacheClientForTest(std::shared_ptr<RedisClient> client);

}  // namespace kuv::infra
