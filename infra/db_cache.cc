/*
 * Turns object saves, deletes and reference changes into redis commands, and answers parent and
 * child lookups from the stored reference graph. Writes end in Send, which either runs them at
 * once as one pipeline or, while the cache is deferred, appends them to held_ for a later Flush or
 * Discard. Lookups go straight to the client, so they do not see writes still held. An object's
 * configuration and runtime sides share a uuid and differ by a name suffix, so clearing and
 * looking up work on both names. GetDbCache hands out instances over one mutex-guarded client.
 */
#include "infra/db_cache.h"

#include <glog/logging.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <map>
#include <mutex>
#include <set>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "infra/db.h"
#include "infra/endpoints.h"
#include "infra/service_state_info.h"
#include "infra/texts.h"
#include "protobuf-ext/ref.h"
#include "protobuf-ext/registry.h"
#include "protobuf/table_pb_name_map.h"
#include "utils/log_safe.h"

namespace kuv::infra {
namespace {

constexpr char kRuntime[] = "runtime";
constexpr char kDbCacheAway[] = "reference cache %s:%d does not answer (%s): its commands fail until it does";
// sizeof counts the terminating NUL, hence the minus one: 7 characters to strip.
constexpr size_t kRuntimeLen = sizeof(kRuntime) - 1;

// Maps a name to the other half of its pair, in both directions: "pool" gives "poolruntime" and
// "poolruntime" gives "pool". The suffix test is case-sensitive, so names must already be in lower
// case.
std::string Companion(const std::string& name) {
  if (absl::EndsWith(name, kRuntime)) return name.substr(0, name.size() - kRuntimeLen);
  return name + std::string(kRuntime);
}

// DbSave and DbDelete must both build the key here, or a delete would miss the hash that the save
// wrote.
std::string ObjectKey(const BaseModel& model) { return StrNameFromStr(model.ModelName()) + ":" + model.GetUuid(); }

struct Shared {
  // Guards both fields below.
  std::mutex mu;
  std::shared_ptr<RedisClient> client;  // kept once it answered
  bool away_told = false;               // since the last client that answered
};
Shared& TheShared() {
  // Never deleted, so threads still running while the process exits cannot find it destroyed.
  static Shared* s = new Shared;
  return *s;
}

}  // namespace

std::vector<Ref> ObjectRefs(const google::protobuf::Message& m) {
  std::vector<ext::Ref> found = ext::ComputeRefs(&m, ext::NoSeRefTypes());
  std::vector<Ref> out;
  out.reserve(found.size());
  for (ext::Ref& r : found) out.push_back({std::move(r.Model), std::move(r.Uuid)});
  return out;
}

std::string RefName(const google::protobuf::Message& m) { return StrNameFromObj(m); }

// The configuration name comes first whichever side the message is: both "pool" and "poolruntime"
// give {"pool", "poolruntime"}.
std::pair<std::string, std::string> RefNamePair(const google::protobuf::Message& m) {
  std::string name = RefName(m);
  if (absl::EndsWith(name, kRuntime)) return {Companion(name), name};
  return {name, Companion(name)};
}

DbCache::DbCache(std::shared_ptr<RedisClient> client, RefFinder finder)
    : client_(std::move(client)), finder_(std::move(finder)) {}

// While deferred, OK means only that the commands were queued; their errors show up in Flush's
// result.
absl::Status DbCache::Send(std::vector<std::vector<std::string>> commands, bool log_errors) {
  if (commands.empty()) return absl::OkStatus();
  if (deferred_) {
    for (auto& c : commands) held_.push_back(std::move(c));
    return absl::OkStatus();
  }
  RedisPipeline p = client_->Pipeline();
  for (const auto& c : commands) p.Add(std::span<const std::string>(c));
  absl::Status first;
  for (const auto& r : p.Exec()) {
    // A nil reply is an answer, not a failure. Of several errors only the first is kept.
    if (!r.ok() && !IsRedisNil(r.status()) && first.ok()) first = r.status();
  }
  if (first.ok()) return first;
  // The error names the store, for whichever layer logs it.
  if (!absl::StrContains(first.message(), client_->address())) {
    first = absl::Status(first.code(), absl::StrCat(client_->address(), ": ", first.message()));
  }
  if (log_errors) LOG(ERROR) << "reference cache: " << first.message();
  return first;
}

void DbCache::DbSave(const BaseModel& model) {
  absl::StatusOr<std::string> text;
  try {
    // The text is made now, so a held command carries the object as it was at this call, not as it
    // is at Flush.
    text = model.NativeText();
  } catch (const nlohmann::json::exception& e) {
    LOG(ERROR) << "reference cache: " << e.what();
    return;
  }
  // On either failure nothing is sent, and an entry already in the cache stays as it was.
  if (!text.ok()) {
    LOG(ERROR) << "reference cache: " << text.status();
    return;
  }
  // Built in place: a braced list would copy the text twice on its way in.
  std::vector<std::string> hset;
  hset.reserve(4);
  hset.emplace_back("HSET");
  hset.push_back(ObjectKey(model));
  hset.emplace_back("config");
  hset.push_back(*std::move(text));
  std::vector<std::vector<std::string>> commands;
  commands.push_back(std::move(hset));
  (void)Send(std::move(commands), true);
}

void DbCache::DbDelete(const BaseModel& model) {
  (void)Send({{"HDEL", ObjectKey(model), "config"}}, true);
  (void)ClearReferences(model);
}

// Appends one command: the reference name, the uuid, the number of groups, then for each group its
// model, its uuid count and its uuids. References pool/p1, vrf/v1, pool/p2 end the command with "2
// pool 2 p1 p2 vrf 1 v1". With no references the command is still queued, with a group count of 0.
void DbCache::QueueSetRefs(const google::protobuf::Message& m, std::string_view uuid,
                           std::vector<std::vector<std::string>>* out) const {
  // Keeps the models in the order first met, which the sorted map would lose.
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> groups;
  for (Ref& ref : finder_(m)) {
    std::string model = schema::LowerCaseName(ref.model);
    auto [it, fresh] = groups.try_emplace(model);
    if (fresh) order.push_back(model);
    it->second.push_back(std::move(ref.uuid));
  }
  std::vector<std::string> cmd = {"dbcache.set_refs", RefName(m), std::string(uuid), std::to_string(order.size())};
  for (const std::string& model : order) {
    const auto& uuids = groups[model];
    cmd.push_back(model);
    cmd.push_back(std::to_string(uuids.size()));
    cmd.insert(cmd.end(), uuids.begin(), uuids.end());
  }
  out->push_back(std::move(cmd));
}

// A null side is skipped and its stored references are left alone; with both null nothing is sent
// and the result is OK.
absl::Status DbCache::Save(std::string_view uuid, const google::protobuf::Message* config,
                           const google::protobuf::Message* runtime) {
  std::vector<std::vector<std::string>> cmds;
  if (config != nullptr) QueueSetRefs(*config, uuid, &cmds);
  if (runtime != nullptr) QueueSetRefs(*runtime, uuid, &cmds);
  return Send(std::move(cmds), true);
}

absl::Status DbCache::ClearReferences(const BaseModel& model) {
  const google::protobuf::Message* m = model.ProtobufGeneric();
  // Either message will do, since RefNamePair derives both names from one.
  if (m == nullptr) m = model.ProtobufExtensionGeneric();
  std::pair<std::string, std::string> names;
  if (m != nullptr) {
    names = RefNamePair(*m);
  } else {
    // No message to name the pair: the model's own name gives it.
    std::string n = StrNameFromStr(model.ModelName());
    names = absl::EndsWith(n, kRuntime) ? std::pair{Companion(n), n} : std::pair{n, Companion(n)};
  }
  return Send({{"dbcache.delete_refs", names.first, model.GetUuid()},
               {"dbcache.delete_refs", names.second, model.GetUuid()}},
              true);
}

absl::StatusOr<std::vector<ModelRef>> DbCache::Lookup(std::string_view command, std::string_view uuid,
                                                      const google::protobuf::Message& message,
                                                      const std::vector<std::string>& filter) {
  auto [config_name, runtime_name] = RefNamePair(message);
  std::vector<std::string> expanded;
  // Each filter name is asked for on both sides: "pool" adds "pool" and "poolruntime". An empty
  // filter adds no arguments.
  for (const std::string& name : filter) {
    std::string lower = schema::LowerCaseName(name);
    expanded.push_back(lower);
    expanded.push_back(Companion(lower));
  }
  RedisPipeline p = client_->Pipeline();
  for (const std::string* name : {&config_name, &runtime_name}) {
    std::vector<std::string> cmd = {std::string(command), *name, std::string(uuid), "0", "0"};
    cmd.insert(cmd.end(), expanded.begin(), expanded.end());
    p.Add(std::span<const std::string>(cmd));
  }
  std::vector<std::string> flat;
  // One failed reply fails the whole lookup, so a caller never gets half the references as if they
  // were all. Unlike in Send, nil is not excepted here.
  for (auto& r : p.Exec()) {
    if (!r.ok()) {
      LOG(ERROR) << "reference cache " << client_->address() << ": " << command << ": " << r.status();
      return r.status();
    }
    for (const RedisReply& e : r->elements) flat.push_back(e.str);
  }
  std::vector<ModelRef> out;
  std::set<std::pair<std::string, std::string>> seen;
  // The elements alternate name and uuid. Writing the bound as i + 1 keeps an empty list from
  // underflowing and ignores an unpaired last element.
  for (size_t i = 0; i + 1 < flat.size(); i += 2) {
    std::string name = flat[i];
    std::string db = "config";
    if (absl::EndsWith(name, kRuntime)) {
      name.resize(name.size() - kRuntimeLen);
      db = std::string(kRuntime);
    }
    // The key leaves out the side, so the first occurrence decides db: pool/p1 followed by
    // poolruntime/p1 yields one entry, marked "config".
    if (!seen.insert({name, flat[i + 1]}).second) continue;
    out.emplace_back(std::move(name), flat[i + 1], std::move(db));
  }
  return out;
}

absl::StatusOr<std::vector<ModelRef>> DbCache::GetChildren(std::string_view uuid,
                                                           const google::protobuf::Message& message,
                                                           const std::vector<std::string>& filter) {
  return Lookup("dbcache.get_child_refs", uuid, message, filter);
}

absl::StatusOr<std::vector<ModelRef>> DbCache::GetParents(std::string_view uuid,
                                                          const google::protobuf::Message& message,
                                                          const std::vector<std::string>& filter) {
  return Lookup("dbcache.get_parent_refs", uuid, message, filter);
}

absl::Status DbCache::Flush() {
  // Must come before Send, which would otherwise put the commands back into held_. The exchange
  // empties held_ beforehand, so a failed flush keeps nothing to retry.
  deferred_ = false;
  // The holder decides what a failure means after its commit, and logs it.
  return Send(std::exchange(held_, {}), false);
}

// Also ends the deferral: later writes go out at once unless Defer is called again.
void DbCache::Discard() {
  deferred_ = false;
  held_.clear();
}

DbCache GetDbCache() {
  Shared& s = TheShared();
  {
    // This scope ends before the host lookup and connect, which therefore run unlocked.
    std::lock_guard lock(s.mu);
    if (s.client) return DbCache(s.client);
  }
  // The first use may be on any worker thread, long after start-up. A cache
  // that does not answer then fails this use's commands instead of ending
  // the process, and the next use looks for its host again (the master of
  // "db_cache" may not be known yet or may move): only a client that
  // answered is kept. Made outside the lock, so that a slow connect holds
  // back no other user.
  const std::string host = GetServiceStateInfo().GetIpOfServiceMaster("db_cache");
  const int port = PortFor(kDbCacheEndpoint, kDbCachePort);
  RedisClientAndPing made = GetRedisClient(host, port);
  std::lock_guard lock(s.mu);
  // Another thread may have stored a client meanwhile. Its client wins, even if this thread's ping
  // failed, and the one made here is dropped.
  if (s.client) return DbCache(s.client);
  if (!made.ping.ok()) {
    // exchange sets the flag and returns its old value, so only the first failure logs.
    if (!std::exchange(s.away_told, true)) {
      LOG(WARNING) << absl::StrFormat(kDbCacheAway, utils::LogSafe(host), port, made.ping.message());
    }
    return DbCache(std::move(made.client));
  }
  s.away_told = false;
  LOG(INFO) << absl::StrFormat(kStoreReached, "reference cache", absl::StrFormat("%s:%d", utils::LogSafe(host), port));
  s.client = std::move(made.client);
  return DbCache(s.client);
}

// Instances already handed out keep the client they hold. Passing null makes the next GetDbCache
// connect afresh.
void SetDbCacheClientForTest(std::shared_ptr<RedisClient> client) {
  std::lock_guard lock(TheShared().mu);
  TheShared().client = std::move(client);
}

}  // namespace kuv::infra
