// A copy of all a redis server holds at one moment (each key's value as
// DUMP gives it, and what is left of its time to live), to fill a server
// from afterwards: the store as a restore from a backup taken at that moment
// leaves it, keys that have expired since included (a restored snapshot
// keeps the times it had). Header-only; any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "infra/redis_client.h"
#include "tests/support/servers.h"

namespace kuv::testing {

class RedisSnapshot {
 public:
  // Every key of `server` now.
  static absl::StatusOr<RedisSnapshot> Take(const RedisServer& server) {
    infra::RedisClient raw(server.host(), server.port());
    RedisSnapshot out;
    std::string cursor = "0";
    do {
      auto page = raw.Do({"SCAN", cursor, "COUNT", "1000"});
      if (!page.ok()) return page.status();
      if (page->elements.size() != 2) return absl::InternalError("SCAN's reply is not a cursor and a list");
      cursor = page->elements[0].str;
      for (const infra::RedisReply& key : page->elements[1].elements) {
        auto dump = raw.Do({"DUMP", key.str});
        auto ttl = raw.Do({"PTTL", key.str});
        if (!dump.ok() || !ttl.ok()) continue;  // gone meanwhile
        out.keys_.push_back({key.str, dump->str, ttl->integer > 0 ? ttl->integer : 0});
      }
    } while (cursor != "0");
    return out;
  }

  // Writes the copy into `server` (over what it holds of the same keys), in
  // one step.
  absl::Status RestoreInto(const RedisServer& server) const {
    infra::RedisClient raw(server.host(), server.port());
    infra::RedisPipeline fill(&raw);
    fill.Add({"MULTI"});
    for (const Key& k : keys_) fill.Add({"RESTORE", k.name, std::to_string(k.pttl), k.dump, "REPLACE"});
    fill.Add({"EXEC"});
    return infra::FirstError(fill.Exec());
  }

  size_t size() const { return keys_.size(); }

 private:
  struct Key {
    std::string name, dump;
    long long pttl = 0;  // 0: no expiry
  };
  std::vector<Key> keys_;
};

}  // namespace kuv::testing
