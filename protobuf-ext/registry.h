// The object extension registry: per-type entries found by type key, the
// dispatchers callers use, and the start-up routine that fills them.
//
// Init() runs once on the start-up thread, before any dispatcher is called:
// it derives one TypePlan per message type of the message library and enters
// each type in the registries its plan names (encrypt and decrypt, compute
// references, set defaults). Afterwards every table is only read, from any
// thread, without locks. A type without an entry falls back silently: schema
// defaults, no references, no encryption.
//
// A registry entry checks that the message it is given is of the type it was
// registered for and ends the process otherwise; the dispatchers find entries
// by the message's own type key, so they never trip that check.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "protobuf-ext/plan.h"
#include "protobuf-ext/ref.h"
#include "utils/string_set.h"

namespace google::protobuf {
class FileDescriptor;
class Message;
}  // namespace google::protobuf

namespace kuv::infra {
class DbTransaction;
}  // namespace kuv::infra

namespace kuv::ext {

// The start-up routine. Ends the process (naming the type) when the schemas
// hold a cycle of message types or a reference option on a field that is not
// a string field. Later calls return at once.
void Init();

// Fills the defaults of msg in place: its set-defaults entry, or the schema
// defaults when it has none, then its default hook if any. Nothing for null.
void SetDefaultValues(google::protobuf::Message* msg, std::string_view tenant, infra::DbTransaction* db);
// The references msg holds through fields whose option name is in `kinds`;
// empty for null or an unregistered type.
std::vector<Ref> ComputeRefs(const google::protobuf::Message* msg, const utils::StringSet& kinds);
// Enciphers / deciphers the sensitive fields of msg in place; the entry's
// error unchanged, OK for null or an unregistered type.
absl::Status Encrypt(google::protobuf::Message* msg);
absl::Status Decrypt(google::protobuf::Message* msg);

// Hooks run by SetDefaultValues after a type's own defaults, keyed by type
// key. Written only during start-up (after Init, by the start-up of the
// database models); the first SetDefaultValues freezes the table, and any
// later Add fails.
class PbDefaultRegistry {
 public:
  using Hook =
      std::function<void(google::protobuf::Message& msg, std::string_view tenant, infra::DbTransaction* db)>;

  // AlreadyExists when the key has a hook; FailedPrecondition once frozen.
  static absl::Status Add(std::string key, Hook hook);
  // The hook of a key, or null. Freezes the table.
  static const Hook* Find(std::string_view key);
  static void Freeze();
};

// A registry entry: the plan of the type it was registered for and the walk
// it runs. Calling it with a message of another type ends the process.
template <typename Walk>
class Entry {
 public:
  Entry(const TypePlan* plan, Walk walk) : plan_(plan), walk_(walk) {}
  const TypePlan& plan() const { return *plan_; }

  template <typename M, typename... Args>
  auto operator()(M& msg, Args&&... args) const {
    CheckType(msg);
    return walk_(*plan_, msg, std::forward<Args>(args)...);
  }

 private:
  void CheckType(const google::protobuf::Message& msg) const;

  const TypePlan* plan_;
  Walk walk_;
};

using RefsWalk = std::vector<Ref> (*)(const TypePlan&, const google::protobuf::Message&,
                                      const utils::StringSet&);
using DefaultsWalk = void (*)(const TypePlan&, google::protobuf::Message&, std::string_view,
                              infra::DbTransaction*);
using CryptWalk = absl::Status (*)(const TypePlan&, google::protobuf::Message&);

extern template class Entry<RefsWalk>;
extern template class Entry<DefaultsWalk>;
extern template class Entry<CryptWalk>;

// The four per-type registries, keyed by type key.
struct Registries {
  absl::flat_hash_map<std::string, Entry<CryptWalk>> encrypt;
  absl::flat_hash_map<std::string, Entry<CryptWalk>> decrypt;
  absl::flat_hash_map<std::string, Entry<RefsWalk>> compute_ref;
  absl::flat_hash_map<std::string, Entry<DefaultsWalk>> set_default_values;
};

// The registries Init() filled, and the plans behind them. End the process
// when Init() has not run.
const Registries& GetRegistries();
const PlanSet& GetPlans();

namespace internal {
// The start-up routine over a given set of schema files (Init() passes every
// file of the message library). Ends the process on a faulty schema.
void StartUp(const std::vector<const google::protobuf::FileDescriptor*>& files);
}  // namespace internal

}  // namespace kuv::ext
