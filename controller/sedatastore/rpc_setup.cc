// The load of the store from the datastore (Setup, and the reload after the
// diff table was emptied), the role's endpoints and the set-up call.
#include <glog/logging.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
#include "absl/time/time.h"
#include "controller/sedatastore/log_text.h"
#include "controller/sedatastore/registry.h"
#include "controller/sedatastore/rpc.h"
#include "controller/sedatastore/se_datastore.h"
#include "controller/sedatastore/texts.h"
#include "infra/datastore.h"
#include "infra/datastore_texts.h"
#include "infra/db.h"
#include "infra/endpoints.h"
#include "infra/logging.h"
#include "infra/se_token_guard.h"
#include "protobuf/pb_service_options.h"
#include "rpc/kuvrpc.h"
#include "se_datastore_debug_rpc.pb.h"
#include "se_datastore_rpc.grpc.pb.h"
#include "utils/fair_worker_pool.h"
#include "utils/log_safe.h"
#include "utils/worker_pool.h"

namespace kuv::controller::sedatastore {
namespace {

using google::protobuf::Message;

// Rounds of reading again the objects that changed during a load; a load
// that still sees new rows after them leaves the rest to the watcher.
constexpr int kLoadRounds = 8;

// A load that failed: the caller logs it (once a try).
grpc::Status Unknown(const absl::Status& s) { return grpc::Status(grpc::StatusCode::UNKNOWN, std::string(s.message())); }

// One number of the diff table (0 for an empty one).
absl::StatusOr<int64_t> DiffTableNumber(infra::Db& db, const std::string& sql) {
  auto txn = db.Begin();
  if (!txn.ok()) return txn.status();
  auto rows = txn->Query(sql);
  txn->Rollback();
  if (!rows.ok()) return rows.status();
  int64_t out = 0;
  if (!rows->empty()) {
    const auto& v = rows->front().at("version");
    if (v && !absl::SimpleAtoi(*v, &out)) out = 0;
  }
  return out;
}

constexpr char kMinVersion[] = "select min(version) as version from infrastructure_diff";

// The datastore's answer that it holds no object (table, key), as against
// a read that failed (a store that does not answer, a script not loaded).
bool ObjectMissing(const absl::Status& s, std::string_view table, std::string_view key) {
  return s.code() == absl::StatusCode::kNotFound && s.message() == absl::StrFormat(infra::kGetNotFound, table, key);
}

// The object (model, key) and its runtime companion read into the maps.
// An object the datastore does not hold is left out (when again, it leaves
// the maps: it was deleted during the load), and so is one whose stored
// bytes do not parse, which no later read would make whole; both are
// logged. Any other failure is the datastore's, and the load fails with it:
// a store loaded without the object would hold it absent until the next
// load, every change of it failing to apply.
absl::Status LoadObject(infra::Datastore& ds, const std::string& model, const std::string& key, bool again,
                        absl::flat_hash_map<Ref, MessagePtr>& store, Graph& graph) {
  const Constructor* make = FindConstructor(model);
  if (make == nullptr) return absl::OkStatus();
  const std::string runtime_model = model + kRuntimeSuffix;
  const Constructor* make_runtime = FindConstructor(runtime_model);
  std::unique_ptr<Message> config = (*make)();
  std::unique_ptr<Message> runtime = make_runtime ? (*make_runtime)() : nullptr;
  const Ref ref = SanitizeRef({model, key, ""});
  const Ref rt_ref = SanitizeRef({runtime_model, key, ""});
  auto got = ds.Get(model, key, config.get(), runtime.get());
  if (!got.ok()) {
    const bool missing = ObjectMissing(got.status(), model, key);
    const std::string text = Fill(kCouldntGet, {model, utils::LogSafe(key), std::string(got.status().message())});
    if (!missing && got.status().code() != absl::StatusCode::kInvalidArgument) return absl::UnavailableError(text);
    if (!(again && missing)) LOG(ERROR) << text;
    for (const Ref& r : {ref, rt_ref}) {
      store.erase(r);
      graph.Remove(r);
    }
    return absl::OkStatus();
  }
  graph.Set(ref, *config);
  store[ref] = std::move(config);
  if (runtime) {
    graph.Set(rt_ref, *runtime);
    store[rt_ref] = std::move(runtime);
  }
  return absl::OkStatus();
}

}  // namespace

// The table's newest row (version 0 for an empty table) with what tells it
// from another sequence's row at its version.
absl::StatusOr<SeDatastore::RowId> SeDatastore::NewestRow(infra::Db& db) {
  auto txn = db.Begin();
  if (!txn.ok()) return txn.status();
  auto rows = txn->Query(
      "SELECT \"version\", \"model_uuid\", md5(\"payload\"::text) AS \"digest\" FROM \"infrastructure_diff\" "
      "ORDER BY \"version\" DESC LIMIT 1");
  txn->Rollback();
  if (!rows.ok()) return rows.status();
  RowId out;
  if (rows->empty()) return out;
  const auto& row = rows->front();
  const auto& v = row.at("version");
  if (!v || !absl::SimpleAtoi(*v, &out.version)) return absl::InternalError("the diff table's newest row has no version");
  out.model_uuid = row.at("model_uuid").value_or("");
  out.digest = row.at("digest").value_or("");
  return out;
}

grpc::Status SeDatastore::Load(infra::Datastore& ds, infra::Db& db,
                               const absl::flat_hash_map<std::string, std::shared_ptr<Se>>& known, Loaded* out) {
  auto curr = NewestRow(db);
  if (!curr.ok()) return Unknown(curr.status());
  auto min = DiffTableNumber(db, kMinVersion);
  if (!min.ok()) return Unknown(min.status());
  out->curr = curr->version;
  out->newest = std::move(*curr);
  out->min = *min;
  out->graph = std::make_unique<Graph>();

  auto se_keys = ds.GetAllKeys("serviceengine");
  if (!se_keys.ok()) return Unknown(se_keys.status());
  for (const std::string& key : *se_keys) {
    if (auto it = known.find(key); it != known.end()) {
      out->ses[key] = it->second;
      continue;
    }
    ServiceEngine pb;
    auto got = ds.Get("serviceengine", key, &pb, nullptr);
    if (!got.ok()) return Unknown(got.status());
    auto se = Se::Make(&pb);
    if (!se.ok()) {
      LOG(ERROR) << se.status().message();
      continue;
    }
    (*se)->AttachIndex(index_);
    out->ses[key] = std::move(*se);
  }

  // Every model whole, or the load fails: a model left out would stay
  // absent until the next load.
  for (const std::string& model : ConstructorModels()) {
    if (absl::EndsWith(model, kRuntimeSuffix)) continue;
    auto keys = ds.GetAllKeys(model);
    if (!keys.ok()) {
      return grpc::Status(grpc::StatusCode::UNKNOWN, Fill(kErrorAllKeys, {model, std::string(keys.status().message())}));
    }
    for (const std::string& key : *keys) {
      if (absl::Status s = LoadObject(ds, model, key, false, out->store, *out->graph); !s.ok()) return Unknown(s);
    }
  }

  // A save committed during the reads may be in an object read and in a
  // diff row above the version read first: replaying the row would apply
  // it twice (a list update doubles its entries). The objects the new rows
  // name are read again instead, until no row came meanwhile, and the load
  // stands at the newest version then.
  for (int round = 0; round < kLoadRounds; ++round) {
    auto newest = NewestRow(db);
    if (!newest.ok()) return Unknown(newest.status());
    // A table emptied meanwhile is seen by the watcher's first read.
    if (newest->version <= out->curr) break;
    auto rows = QueryDiffs("version > $1 AND version <= $2",
                           {std::to_string(out->curr), std::to_string(newest->version)}, "ORDER BY version asc");
    if (!rows.ok()) return Unknown(rows.status());
    absl::flat_hash_set<Ref> seen;
    for (const infra::Diff& d : *rows) {
      auto [model, uuid] = d.GetModelUuid();
      Ref ref = SanitizeRef({model, uuid, ""});
      // A runtime companion is read with its configuration model.
      if (absl::EndsWith(ref.Model, kRuntimeSuffix)) {
        const std::string base = ref.Model.substr(0, ref.Model.size() - std::string_view(kRuntimeSuffix).size());
        if (FindConstructor(base) != nullptr) ref.Model = base;
      }
      if (!seen.insert(ref).second) continue;
      if (absl::Status s = LoadObject(ds, ref.Model, ref.Uuid, true, out->store, *out->graph); !s.ok()) {
        return Unknown(s);
      }
    }
    out->curr = newest->version;
    out->newest = std::move(*newest);
  }
  return grpc::Status::OK;
}

grpc::Status SeDatastore::Setup() { return DoSetup(true); }
grpc::Status SeDatastore::SetupWithoutWatcher() { return DoSetup(false); }

grpc::Status SeDatastore::DoSetup(bool start_watcher) {
  // One load at a time. The store's lock is taken only to install what was
  // loaded: the load itself may wait on the datastore, and calls meanwhile
  // are answered at once that the store is still setting up.
  std::lock_guard loading(load_mu_);
  if (CheckSetup().ok()) return grpc::Status(grpc::StatusCode::ALREADY_EXISTS, kAlreadySetup);
  // Views carry the cluster uuid.
  const std::string cluster = GetClusterUuid();
  std::unique_ptr<infra::Datastore> ds = options_.datastore ? options_.datastore() : infra::GetDatastore();
  const auto start = std::chrono::steady_clock::now();
  std::shared_ptr<infra::Db> db = options_.db ? options_.db() : infra::GetDb();
  if (db == nullptr) return grpc::Status(grpc::StatusCode::UNKNOWN, "database unavailable");
  LOG(INFO) << kOpenConnections << db->OpenConnectionsForTest();

  Loaded loaded;
  if (grpc::Status s = Load(*ds, *db, {}, &loaded); !s.ok()) {
    LOG(ERROR) << s.error_message();
    return s;
  }
  // Placement of every virtual service on every SE; nothing is sent, no SE
  // has a subscription yet, and no other task sees these records yet.
  for (const auto& [ref, pb] : loaded.store) {
    if (ref.Model != kVirtualService) continue;
    Notif n = PlacementNotif(loaded.store, ref.Uuid, cluster);
    for (auto& [uuid, se] : loaded.ses) se->HandleNotification(n);
  }
  std::unique_lock lock(mu_);
  if (grpc::Status s = InstallLocked(loaded.curr, loaded.min, std::move(loaded.store), std::move(loaded.graph),
                                     std::move(loaded.ses), std::move(ds), start_watcher);
      !s.ok()) {
    return s;
  }
  applied_ = std::move(loaded.newest);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  LOG(INFO) << absl::StrFormat(kSetupComplete, seconds);
  return grpc::Status::OK;
}

void SeDatastore::ReloadAfterRestart(const std::string& why) {
  {
    // Said once per restart; from now on the calls that would read the
    // diff table against this store's versions are refused (the table
    // holds another sequence), and the clean-up waits.
    std::unique_lock lock(mu_);
    if (!restarted_) {
      restarted_ = true;
      LOG(ERROR) << why;
    }
  }
  // After a failed load the next tries come at growing intervals, each
  // logged once.
  if (std::chrono::steady_clock::now() < next_reload_) return;
  std::lock_guard loading(load_mu_);
  const std::string cluster = GetClusterUuid();
  std::shared_ptr<infra::Db> db = options_.db ? options_.db() : infra::GetDb();
  std::unique_ptr<infra::Datastore> ds = options_.datastore ? options_.datastore() : infra::GetDatastore();
  // The load runs without the store's lock, however long the datastore
  // takes: Syncs, Gets and new subscriptions go on against the store as it
  // is (only the diff watcher, which runs this, changes it meanwhile).
  absl::flat_hash_map<std::string, std::shared_ptr<Se>> known;
  {
    std::shared_lock lock(mu_);
    known = ses_;
  }
  Loaded loaded;
  grpc::Status s = db == nullptr ? grpc::Status(grpc::StatusCode::UNKNOWN, "database unavailable")
                                 : Load(*ds, *db, known, &loaded);
  if (!s.ok()) {
    // A later poll sees the same table and tries again.
    const std::chrono::milliseconds wait = reload_backoff_.Next();
    next_reload_ = std::chrono::steady_clock::now() + wait;
    LOG(ERROR) << Fill(kReloadFailed, {s.error_message(), absl::FormatDuration(absl::FromChrono(wait))});
    return;
  }
  reload_backoff_.Reset();
  next_reload_ = {};

  std::unique_lock lock(mu_);
  // Records made meanwhile, or from the database (not the datastore), stay
  // too.
  for (const auto& [se_uuid, se] : ses_) loaded.ses.try_emplace(se_uuid, se);
  // Every SE's views brought to the new store: those of virtual services
  // gone as well as those still there.
  absl::flat_hash_set<std::string> vs_uuids;
  for (const auto* m : {&store_, &loaded.store}) {
    for (const auto& [ref, pb] : *m) {
      if (ref.Model == kVirtualService) vs_uuids.insert(ref.Uuid);
    }
  }
  for (const std::string& uuid : vs_uuids) {
    Notif n = PlacementNotif(loaded.store, uuid, cluster);
    for (auto& [se_uuid, se] : loaded.ses) se->HandleNotification(n);
  }
  // The SEs' versions belong to the table's old sequence: each must sync
  // again (Sync, then Get at its version), which code 5 asks of it.
  const absl::Status resync = absl::NotFoundError(
      Fill(kVersionsRestarted, {std::to_string(curr_version_), std::to_string(loaded.curr)}));
  for (auto& [se_uuid, se] : loaded.ses) se->EndClients(resync);
  curr_version_ = loaded.curr;
  applied_ = std::move(loaded.newest);
  min_version_ = loaded.min;
  store_ = std::move(loaded.store);
  graph_ = std::move(loaded.graph);
  ses_ = std::move(loaded.ses);
  restarted_ = false;
  WatchFiles();
  LOG(INFO) << Fill(kReloaded, {std::to_string(curr_version_), std::to_string(store_.size())});
}

}  // namespace kuv::controller::sedatastore

namespace kuv::controller::sedatastore {
namespace {

constexpr char kDebugServiceName[] = "SeDatastoreDebugService";

// The SE-facing calls, each behind the token guard, all on the callback
// API: no server thread waits per call. Subscribe streams are driven by
// their reactions; Get and Sync, which may read the database, run on a
// fixed set of workers, each SE's calls in a line of their own served in
// turn. The thread that receives a call only checks its token and queues
// it: a full line or queue refuses the call at once, and a call whose
// caller has gone meanwhile is dropped before it runs.
using GuardedBase = SeDatastoreRpc::WithCallbackMethod_Get<
    SeDatastoreRpc::WithCallbackMethod_Sync<SeDatastoreRpc::WithRawCallbackMethod_Subscribe<SeDatastoreRpc::Service>>>;

// Counts of calls refused or dropped, logged at most once per period.
constexpr auto kCallCountPeriod = std::chrono::seconds(10);
class CallCounter {
 public:
  explicit CallCounter(const char* text) : text_(text) {}
  void Add(google::LogSeverity severity, const std::string& what) {
    const auto now = std::chrono::steady_clock::now();
    int64_t n = 0;
    {
      std::lock_guard lock(mu_);
      ++count_;
      if (logged_ && now - last_ < kCallCountPeriod) return;
      logged_ = true;
      last_ = now;
      n = std::exchange(count_, 0);
    }
    LOG_AT_LEVEL(severity) << Fill(text_, {std::to_string(n), what});
  }

 private:
  const char* const text_;
  std::mutex mu_;
  int64_t count_ = 0;
  bool logged_ = false;
  std::chrono::steady_clock::time_point last_;
};

// The call's caller is gone: it cancelled, or its deadline passed.
grpc::Status CallerGone(grpc::CallbackServerContext& ctx) {
  if (ctx.deadline() <= std::chrono::system_clock::now()) {
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, kCallerDeadlinePassed);
  }
  if (ctx.IsCancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, kCallerCancelled);
  return grpc::Status::OK;
}

class GuardedService final : public GuardedBase {
 public:
  GuardedService(std::shared_ptr<SeDatastore> store, infra::SeTokenGuard& guard,
                 std::shared_ptr<Subscriptions> subscriptions)
      : store_(std::move(store)),
        guard_(guard),
        subscriptions_(std::move(subscriptions)),
        calls_(std::make_unique<utils::FairWorkerPool>(utils::FairWorkerPool::Limits{
            kCallWorkers, kCallQueue, kCallsWaitingPerSe, kCallsRunningPerSe})) {}

  grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* Subscribe(
      grpc::CallbackServerContext* ctx) override {
    return subscriptions_->Open(ctx);
  }
  grpc::ServerUnaryReactor* Get(grpc::CallbackServerContext* ctx, const SeDatastoreGetReq* req,
                                SeDatastoreObject* rsp) override {
    return Serve(ctx, req->ByteSizeLong(), [this, req, rsp](const infra::SeCaller& caller) {
      return sedatastore::Get(*store_, caller, *req, rsp);
    });
  }
  grpc::ServerUnaryReactor* Sync(grpc::CallbackServerContext* ctx, const SeDatastoreSyncReq* req,
                                 SeDatastoreSyncRsp* rsp) override {
    return Serve(ctx, req->ByteSizeLong(), [this, req, rsp](const infra::SeCaller& caller) {
      return sedatastore::Sync(*store_, caller, *req, rsp);
    });
  }

 private:
  template <typename F>
  grpc::ServerUnaryReactor* Serve(grpc::CallbackServerContext* ctx, size_t request_size, F work) {
    grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
    auto caller = std::make_shared<infra::SeCaller>();
    // The token check costs a cache look-up once a token is known, and
    // never waits: it decides whose line the call joins.
    grpc::Status s = guard_.Check(*ctx, caller.get());
    if (s.ok()) s = CheckSeMessageSize(request_size);
    if (!s.ok()) {
      reactor->Finish(s);
      return reactor;
    }
    auto run = [this, reactor, ctx, caller, work = std::move(work)]() mutable {
      if (grpc::Status gone = CallerGone(*ctx); !gone.ok()) {
        dropped_.Add(google::GLOG_INFO, Bounded(caller->se_uuid));
        reactor->Finish(gone);
        return;
      }
      reactor->Finish(work(*caller));
    };
    const std::string se_uuid = caller->se_uuid;
    switch (calls_->TryDoWork(se_uuid, std::move(run))) {
      case utils::FairWorkerPool::Offer::kQueued:
        break;
      case utils::FairWorkerPool::Offer::kKeyFull:
        refused_.Add(google::GLOG_WARNING, Bounded(se_uuid));
        reactor->Finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                     Fill(kSeCallsFull, {std::to_string(kCallsWaitingPerSe)})));
        break;
      case utils::FairWorkerPool::Offer::kFull:
        refused_.Add(google::GLOG_WARNING, Bounded(se_uuid));
        reactor->Finish(
            grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, Fill(kCallsFull, {std::to_string(kCallQueue)})));
        break;
      case utils::FairWorkerPool::Offer::kClosed:
        reactor->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "server stopping"));
        break;
    }
    return reactor;
  }

  std::shared_ptr<SeDatastore> store_;
  infra::SeTokenGuard& guard_;
  std::shared_ptr<Subscriptions> subscriptions_;
  CallCounter refused_{kCallsRefused};
  CallCounter dropped_{kCallsDropped};
  std::unique_ptr<utils::FairWorkerPool> calls_;  // last: its workers end first
};

class SetupService final : public SeDatastoreSetupRpc::Service {
 public:
  explicit SetupService(std::shared_ptr<SeDatastore> store) : store_(std::move(store)) {}
  grpc::Status Setup(grpc::ServerContext*, const NullObj*, VoidResponse*) override { return store_->Setup(); }

 private:
  std::shared_ptr<SeDatastore> store_;
};

// The debug reads travel on the task queue.
class DebugService final : public SeDatastoreDebugService {
 public:
  explicit DebugService(std::shared_ptr<SeDatastore> store) : store_(std::move(store)) {}

  void Read(google::protobuf::RpcController* controller, const RPCRequest* request, RPCResponse* response,
            google::protobuf::Closure* done) override {
    std::unique_ptr<RPCResponse> rsp = DebugRead(*store_, *request);
    if (rsp == nullptr) {
      if (auto* server = dynamic_cast<rpc::ServerController*>(controller)) server->SetNoReply();
    } else {
      response->Swap(rsp.get());
    }
    if (done != nullptr) done->Run();
  }

 private:
  std::shared_ptr<SeDatastore> store_;
};

infra::LocalGrpcServer Listen(std::unique_ptr<grpc::Service> service, const char* name, int port,
                              const std::vector<infra::GrpcChannelArg>& args) {
  auto server = infra::StartLocalGrpcServer(std::move(service), infra::PortFor(name, port), args);
  if (!server.ok()) infra::Fatal(Fill(kListenFailed, {std::string(server.status().message())}));
  return std::move(*server);
}

}  // namespace

SeDatastoreServers ServiceInitialize(infra::SeTokenGuard& guard, SeDatastore::Options options) {
  SeDatastoreServers out;
  out.store = std::make_shared<SeDatastore>(std::move(options));
  out.subscriptions = std::make_shared<Subscriptions>(out.store, guard);
  std::vector<infra::GrpcChannelArg> args = infra::SeKeepaliveChannelArgs();
  args.push_back({GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, kSeMessageHardLimit});
  out.guarded = Listen(std::make_unique<GuardedService>(out.store, guard, out.subscriptions), kPortName, kPort, args);
  out.setup = Listen(std::make_unique<SetupService>(out.store), kSetupPortName, kSetupPort, {});
  rpc::RegisterService(kDebugServiceName, schema::GetQueues(kDebugServiceName),
                       std::make_shared<DebugService>(out.store));
  return out;
}

}  // namespace kuv::controller::sedatastore

namespace kuv::controller::sedatastore {

SeDatastoreServers::SeDatastoreServers() = default;
SeDatastoreServers::SeDatastoreServers(SeDatastoreServers&&) noexcept = default;
SeDatastoreServers& SeDatastoreServers::operator=(SeDatastoreServers&&) noexcept = default;

SeDatastoreServers::~SeDatastoreServers() {
  // A server waits for its streams to end, and subscriptions do not end by
  // themselves.
  if (subscriptions) subscriptions->CancelAll();
}

}  // namespace kuv::controller::sedatastore
