#include "protobuf-ext/registry.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "absl/strings/str_format.h"
#include "infra/logging.h"
#include "protobuf-ext/no_diffs.h"
#include "protobuf-ext/schema_defaults.h"
#include "protobuf-ext/texts.h"
#include "protobuf-ext/type_key.h"
#include "protobuf-ext/walkers.h"
#include "protobuf/schema_files.h"

namespace kuv::ext {
namespace {

struct State {
  std::unique_ptr<const PlanSet> plans;
  Registries registries;
};

// Set once by the start-up routine; never changed or freed afterwards.
std::atomic<const State*> g_state{nullptr};

const State& GetState() {
  const State* s = g_state.load(std::memory_order_acquire);
  if (s == nullptr) infra::Fatal(kNotStarted);
  return *s;
}

struct Hooks {
  std::mutex mu;  // serialises Add; readers run only after the freeze
  std::atomic<bool> frozen{false};
  absl::flat_hash_map<std::string, PbDefaultRegistry::Hook> table;
};

Hooks& GetHooks() {
  static auto* hooks = new Hooks;
  return *hooks;
}

}  // namespace

template <typename Walk>
void Entry<Walk>::CheckType(const google::protobuf::Message& msg) const {
  if (msg.GetDescriptor() != plan_->type) {
    infra::Fatal(absl::StrFormat(kTypeMismatch, plan_->key, msg.GetDescriptor()->full_name()));
  }
}

template class Entry<RefsWalk>;
template class Entry<DefaultsWalk>;
template class Entry<CryptWalk>;

namespace internal {

void StartUp(const std::vector<const google::protobuf::FileDescriptor*>& files) {
  AllRefTypes();
  NoSeRefTypes();
  auto plans = BuildPlans(files);
  if (!plans.ok()) infra::Fatal(std::string(plans.status().message()));
  auto state = std::make_unique<State>();
  state->plans = std::move(*plans);
  Registries& r = state->registries;
  // One registration step per type, its entries in this registry order.
  for (const TypePlan* plan : state->plans->registered) {
    if (plan->crypt) {
      r.encrypt.emplace(plan->key, Entry<CryptWalk>(plan, &WalkEncrypt));
      r.decrypt.emplace(plan->key, Entry<CryptWalk>(plan, &WalkDecrypt));
    }
    if (plan->refs) r.compute_ref.emplace(plan->key, Entry<RefsWalk>(plan, &WalkRefs));
    if (plan->defaults) r.set_default_values.emplace(plan->key, Entry<DefaultsWalk>(plan, &WalkDefaults));
  }
  GetHooks();
  BuiltinNoDiffMappings();
  g_state.store(state.release(), std::memory_order_release);
}

}  // namespace internal

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::vector<const google::protobuf::FileDescriptor*> files;
    for (const schema::LibrarySchemaFile& f : schema::LibrarySchemaFiles()) files.push_back(f.file);
    internal::StartUp(files);
  });
}

const Registries& GetRegistries() { return GetState().registries; }
const PlanSet& GetPlans() { return *GetState().plans; }

void SetDefaultValues(google::protobuf::Message* msg, std::string_view tenant, infra::DbTransaction* db) {
  if (msg == nullptr) return;
  const std::string key = TypeKey(msg);
  const auto& table = GetRegistries().set_default_values;
  if (auto it = table.find(key); it != table.end()) {
    it->second(*msg, tenant, db);
  } else {
    ApplySchemaDefaults(*msg);
  }
  if (const PbDefaultRegistry::Hook* hook = PbDefaultRegistry::Find(key)) (*hook)(*msg, tenant, db);
}

std::vector<Ref> ComputeRefs(const google::protobuf::Message* msg, const utils::StringSet& kinds) {
  if (msg == nullptr) return {};
  const auto& table = GetRegistries().compute_ref;
  auto it = table.find(TypeKey(msg));
  if (it == table.end()) return {};
  return it->second(*msg, kinds);
}

namespace {

absl::Status Crypt(google::protobuf::Message* msg,
                   const absl::flat_hash_map<std::string, Entry<CryptWalk>>& table) {
  if (msg == nullptr) return absl::OkStatus();
  auto it = table.find(TypeKey(msg));
  if (it == table.end()) return absl::OkStatus();
  return it->second(*msg);
}

}  // namespace

absl::Status Encrypt(google::protobuf::Message* msg) { return Crypt(msg, GetRegistries().encrypt); }
absl::Status Decrypt(google::protobuf::Message* msg) { return Crypt(msg, GetRegistries().decrypt); }

absl::Status PbDefaultRegistry::Add(std::string key, Hook hook) {
  Hooks& h = GetHooks();
  std::lock_guard lock(h.mu);
  if (h.frozen.load(std::memory_order_acquire)) {
    return absl::FailedPreconditionError(absl::StrFormat(kHooksFrozen, key));
  }
  if (h.table.contains(key)) return absl::AlreadyExistsError(absl::StrFormat(kHookTaken, key));
  h.table.emplace(std::move(key), std::move(hook));
  return absl::OkStatus();
}

const PbDefaultRegistry::Hook* PbDefaultRegistry::Find(std::string_view key) {
  Hooks& h = GetHooks();
  if (!h.frozen.load(std::memory_order_acquire)) Freeze();
  auto it = h.table.find(absl::string_view(key.data(), key.size()));
  return it == h.table.end() ? nullptr : &it->second;
}

void PbDefaultRegistry::Freeze() {
  Hooks& h = GetHooks();
  std::lock_guard lock(h.mu);
  h.frozen.store(true, std::memory_order_release);
}

}  // namespace kuv::ext
