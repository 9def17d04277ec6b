// Server-side redis scripts: how the worker finds them and runs them.
//
// The controller's redis set-up installs each script, lists it in the index
// under "lua_script_hash" (a serialized LuaScripts message: name and SHA-1 of
// every script) and keeps its source under "script:" and the name. The
// worker loads the index and the sources once at start-up, and from then on
// runs a script by name with EVALSHA only, every value passed as a key: a
// script that redis does not hold fails with redis's own error, and the
// worker never loads it into redis.
//
// A RedisScriptSet is filled before any other thread uses it and only read
// afterwards; reading it from many threads is safe.
#pragma once

#include <chrono>
#include <map>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "infra/redis_client.h"

namespace kuv::infra {

// A script made from its source; its SHA-1 (lower-case hexadecimal) is
// computed when it is made.
class RedisScript {
 public:
  explicit RedisScript(std::string source);
  const std::string& source() const { return source_; }
  const std::string& sha1() const { return sha1_; }

 private:
  std::string source_;
  std::string sha1_;
};

// The lower-case hexadecimal SHA-1 of data.
std::string Sha1Hex(std::string_view data);

// A loaded script set: script name to the index's hash, and script name to
// the script made from its source.
struct RedisScriptSet {
  std::map<std::string, std::string> hashes;
  std::map<std::string, RedisScript> scripts;
};

// Settings of the datastore's loader; the defaults are the system's.
struct ScriptLoadOptions {
  int source_tries = 6;
  std::chrono::milliseconds retry_delay{5000};
};

// The datastore's loader: reads the index and every listed source (each
// source up to source_tries times, retry_delay apart) into *set. Returns the
// error that ends the process when a script cannot be had; logs as it goes.
absl::Status TryLoadLuaScripts(RedisClient& client, RedisScriptSet* set,
                               const ScriptLoadOptions& options = {});

// TryLoadLuaScripts with the system's settings; a failure ends the process
// with its error (the process does not run without its scripts).
void LoadLuaScripts(RedisClient& client, RedisScriptSet* set);

// Runs the script `name` of `scripts` on client: EVALSHA with the script's
// SHA-1, the number of values, and every value as a key. A name the set does
// not hold fails without reaching redis. The reply as the client gives it:
// callers that write take the nil-reply error as success.
absl::StatusOr<RedisReply> RunScript(RedisClient& client, const std::map<std::string, RedisScript>& scripts,
                                     std::string_view name, std::span<const std::string> keys);

// Runs the script `name` as RunScript does, with BRPOP over pop_keys sent
// behind it on the same connection in the same write (RedisClient::
// BRPopAfter): a caller that waits for what its script sets going gets it
// without a round trip between the two. *script_result is the script's
// result; when the script fails, nothing is popped and its error is
// returned.
absl::StatusOr<std::pair<std::string, std::string>> RunScriptThenBRPop(
    RedisClient& client, const std::map<std::string, RedisScript>& scripts, std::string_view name,
    std::span<const std::string> keys, std::span<const std::string> pop_keys, std::chrono::milliseconds timeout,
    absl::StatusOr<RedisReply>* script_result);

// Runs the script `name` as RunScript does, behind a BLMOVE of source's
// oldest element to the head of destination, in the same write (RedisClient::
// BLMoveThen): the script runs in redis the moment the move is done or its
// wait is over, and costs the caller no round trip of its own.
RedisClient::MoveThen RunScriptAfterBLMove(RedisClient& client, const std::map<std::string, RedisScript>& scripts,
                                           std::string_view name, std::span<const std::string> keys,
                                           std::string_view source, std::string_view destination,
                                           std::chrono::milliseconds timeout, std::stop_token stop);

// Adds the same EVALSHA to a pipeline. Fails, adding nothing, for a name the
// set does not hold.
absl::Status AddScript(RedisPipeline& pipeline, const std::map<std::string, RedisScript>& scripts,
                       std::string_view name, std::span<const std::string> keys);

}  // namespace kuv::infra
