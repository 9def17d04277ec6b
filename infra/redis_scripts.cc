/*
 * Fills a RedisScriptSet from redis and turns a script name plus values into one EVALSHA command.
 * TryLoadLuaScripts parses the index, then fetches the source of each entry in turn; lookups
 * succeed only for names already in the map they are given. The functions that send or queue a
 * script share one path: Find resolves the name, EvalShaArgv lays out the words, and the client or
 * pipeline takes them. Those words are views, so the map entry, the count string and the keys must
 * outlive that call.
 */
#include "infra/redis_scripts.h"

#include <glog/logging.h>
#include <openssl/sha.h>

#include <thread>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "infra/logging.h"
#include "infra/texts.h"
#include "lua_scripts.pb.h"
#include "utils/log_safe.h"

namespace kuv::infra {
namespace {

// The caller owns count because the result holds only views: a string made in here would be gone
// on return. Keys {"a", "b"} with count "2" give EVALSHA, the SHA-1, 2, a, b, which is the two
// keys plus the three extra words reserved.
std::vector<std::string_view> EvalShaArgv(const RedisScript& script, const std::string& count,
                                          std::span<const std::string> keys) {
  std::vector<std::string_view> argv;
  argv.reserve(keys.size() + 3);
  argv.push_back("EVALSHA");
  argv.push_back(script.sha1());
  argv.push_back(count);
  for (const std::string& k : keys) argv.push_back(k);
  return argv;
}

// The pointer leads into the map itself and holds as long as that entry stays there; std::map does
// not move its nodes when others are added.
absl::StatusOr<const RedisScript*> Find(const std::map<std::string, RedisScript>& scripts,
                                        std::string_view name) {
  auto it = scripts.find(std::string(name));
  if (it == scripts.end()) return absl::NotFoundError(absl::StrFormat(kRedisScriptNotLoaded, name));
  return &it->second;
}

}  // namespace

std::string Sha1Hex(std::string_view data) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return absl::BytesToHexString(absl::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Relies on source_ being declared before sha1_: members are initialized in declaration order, so
// the hash is taken from the text already moved into source_.
RedisScript::RedisScript(std::string source) : source_(std::move(source)), sha1_(Sha1Hex(source_)) {}

absl::Status TryLoadLuaScripts(RedisClient& client, RedisScriptSet* set, const ScriptLoadOptions& options) {
  absl::StatusOr<std::string> index = client.Get(kLuaScriptHashKey);
  if (!index.ok()) {
    if (IsRedisNil(index.status())) {
      LOG(ERROR) << kLuaScriptHashMissing;
      return absl::NotFoundError(kLuaScriptHashMissing);
    }
    return index.status();
  }
  ::LuaScripts parsed;
  // The partial parse accepts a message that lacks required fields, which lets the error below
  // tell bytes that do not decode from a message that is merely incomplete.
  const bool wire_ok = parsed.ParsePartialFromString(*index);
  if (!wire_ok || !parsed.IsInitialized()) {
    LOG(ERROR) << kLuaScriptHashUnmarshal;
    const std::string why =
        wire_ok ? "missing required fields: " + parsed.InitializationErrorString() : "invalid wire format";
    return absl::InvalidArgumentError(
        absl::StrCat("cannot parse ", kLuaScriptHashKey, " as ", parsed.GetTypeName(), ": ", why));
  }
  for (const ::LuaScript& entry : parsed.scripts()) {
    // This is the hash as the index states it; EvalShaArgv sends the one computed from the source
    // instead. A name listed twice keeps its last entry.
    set->hashes.insert_or_assign(entry.name(), entry.hash());
    for (int attempt = 1;; ++attempt) {
      absl::StatusOr<std::string> source = client.Get(absl::StrCat(kScriptKeyPrefix, entry.name()));
      if (source.ok()) {
        set->scripts.insert_or_assign(entry.name(), RedisScript(*std::move(source)));
        break;
      }
      LOG(ERROR) << absl::StrFormat(kLuaScriptGetRetry, utils::LogSafe(entry.name()), source.status().message());
      // The count is tested before the sleep, so the last failure returns at once: with the
      // defaults, six tries and five waits block the thread for 25 seconds plus the reads. Entries
      // loaded before the failure stay in *set.
      if (attempt >= options.source_tries) return source.status();
      std::this_thread::sleep_for(options.retry_delay);
    }
  }
  return absl::OkStatus();
}

void LoadLuaScripts(RedisClient& client, RedisScriptSet* set) {
  const absl::Status s = TryLoadLuaScripts(client, set);
  if (!s.ok()) Fatal(std::string(s.message()));
}

absl::StatusOr<RedisReply> RunScript(RedisClient& client, const std::map<std::string, RedisScript>& scripts,
                                     std::string_view name, std::span<const std::string> keys) {
  absl::StatusOr<const RedisScript*> script = Find(scripts, name);
  if (!script.ok()) return script.status();
  const std::string count = std::to_string(keys.size());
  const std::vector<std::string_view> argv = EvalShaArgv(**script, count, keys);
  return client.Do(std::span<const std::string_view>(argv));
}

absl::StatusOr<std::pair<std::string, std::string>> RunScriptThenBRPop(
    RedisClient& client, const std::map<std::string, RedisScript>& scripts, std::string_view name,
    std::span<const std::string> keys, std::span<const std::string> pop_keys, std::chrono::milliseconds timeout,
    absl::StatusOr<RedisReply>* script_result) {
  absl::StatusOr<const RedisScript*> script = Find(scripts, name);
  // The error goes to both places, so a caller that looks only at *script_result also sees that
  // the script did not run.
  if (!script.ok()) {
    *script_result = script.status();
    return script.status();
  }
  const std::string count = std::to_string(keys.size());
  const std::vector<std::string_view> argv = EvalShaArgv(**script, count, keys);
  return client.BRPopAfter(std::span<const std::string_view>(argv), script_result, pop_keys, timeout);
}

RedisClient::MoveThen RunScriptAfterBLMove(RedisClient& client, const std::map<std::string, RedisScript>& scripts,
                                           std::string_view name, std::span<const std::string> keys,
                                           std::string_view source, std::string_view destination,
                                           std::chrono::milliseconds timeout, std::stop_token stop) {
  absl::StatusOr<const RedisScript*> script = Find(scripts, name);
  // The lookup comes before the move is sent, so an unknown name leaves the source list untouched.
  if (!script.ok()) return RedisClient::MoveThen{.moved = script.status(), .then = script.status()};
  const std::string count = std::to_string(keys.size());
  const std::vector<std::string_view> argv = EvalShaArgv(**script, count, keys);
  return client.BLMoveThen(source, destination, timeout, std::move(stop), std::span<const std::string_view>(argv));
}

absl::Status AddScript(RedisPipeline& pipeline, const std::map<std::string, RedisScript>& scripts,
                       std::string_view name, std::span<const std::string> keys) {
  absl::StatusOr<const RedisScript*> script = Find(scripts, name);
  if (!script.ok()) return script.status();
  const std::string count = std::to_string(keys.size());
  const std::vector<std::string_view> argv = EvalShaArgv(**script, count, keys);
  // count and argv end with this function, so the pipeline must not hold on to the views after Add
  // returns.
  pipeline.Add(std::span<const std::string_view>(argv));
  return absl::OkStatus();
}

}  // namespace kuv::infra
