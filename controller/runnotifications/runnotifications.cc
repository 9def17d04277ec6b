#include "controller/runnotifications/runnotifications.h"

#include <glog/logging.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <exception>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_format.h"
#include "controller/runnotifications/texts.h"
#include "infra/datastore.h"
#include "infra/db_cache.h"
#include "infra/redis_client.h"
#include "models/lookups.h"
#include "models/model_rows.h"
#include "utils/keyed_worker_pool.h"
#include "utils/worker_pool.h"

namespace kuv::controller::runnotifications {
namespace {

constexpr char kCreate[] = "CREATE";
constexpr char kUpdate[] = "UPDATE";
constexpr char kDelete[] = "DELETE";

// A notification whose messages are its own: the pop loop's copy may be
// reused or changed by others once it is handed over.
Notification PrivateCopy(const Notification& n) {
  Notification c = n;
  if (n.config != nullptr) {
    c.config.reset(n.config->New());
    c.config->CopyFrom(*n.config);
  }
  if (n.runtime != nullptr) {
    c.runtime.reset(n.runtime->New());
    c.runtime->CopyFrom(*n.runtime);
  }
  return c;
}

// Runs the action once, when it leaves scope, however it leaves.
class RunOnce {
 public:
  explicit RunOnce(std::function<void()> f) : f_(std::move(f)) {}
  ~RunOnce() {
    if (!f_) return;
    auto f = std::move(f_);
    f_ = nullptr;
    f();
  }
  RunOnce(const RunOnce&) = delete;
  RunOnce& operator=(const RunOnce&) = delete;

 private:
  std::function<void()> f_;
};

// The type name that does not fit the table's model, or "" when every
// message present fits (the model's message, or its runtime message).
std::pair<std::string, std::string> Misfit(const Notification& n) {
  const models::ModelSpec* spec = models::FindModelSpec(models::ModelNameForTable(n.table, n.is_runtime));
  if (spec == nullptr) return {"", ""};  // the write reports the missing model
  auto fits = [&](const google::protobuf::Message* m) {
    if (m == nullptr) return true;
    const std::string& name = m->GetDescriptor()->name();
    return name == spec->name || (!spec->runtime_message.empty() && name == spec->runtime_message);
  };
  if (!fits(n.config.get())) return {n.config->GetDescriptor()->name(), spec->name};
  if (!fits(n.runtime.get())) {
    return {n.runtime->GetDescriptor()->name(), spec->runtime_message.empty() ? spec->name : spec->runtime_message};
  }
  return {"", ""};
}

int PerProcessor(int given, int factor) {
  if (given > 0) return given;
  return factor * std::max(1, infra::UsableProcessors());
}

}  // namespace

// --- table turns ---

void TurnOrder::Enter(const std::string& table) {
  std::unique_lock l(mu_);
  bool found = false;
  for (auto& item : queue_) {
    if (item.first == table) {
      ++item.second;
      found = true;
      break;
    }
  }
  if (!found) queue_.emplace_back(table, 1);
  cv_.wait(l, [&]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return queue_.front().first == table; });
}

void TurnOrder::Leave() {
  std::lock_guard l(mu_);
  if (queue_.empty()) return;
  if (--queue_.front().second <= 0) {
    queue_.pop_front();
    cv_.notify_all();
  }
}

std::list<std::pair<std::string, int>> TurnOrder::Snapshot() const {
  std::lock_guard l(mu_);
  return queue_;
}

// --- the writer ---

Writer::Writer(infra::Datastore* ds, Options options)
    : ds_(ds),
      pool_(utils::MakeKeyedWorkerPool(PerProcessor(options.workers, 8), PerProcessor(options.capacity, 16))),
      vimgr_pool_(utils::MakeWorkerPool(PerProcessor(options.workers, 8), PerProcessor(options.capacity, 16))) {}

Writer::~Writer() {
  pool_->Close();
  vimgr_pool_->Close();
}

bool Writer::IsVimgrTable(const std::string& table) { return table.size() >= 5 && absl::StartsWith(table, "vimgr"); }

const std::map<std::string, Writer::Notifier>& Writer::Notifiers() {
  static const auto* table = new std::map<std::string, Notifier>{
      {"vimgrsevm", {}},
      {"vimgrvm", {&Writer::VmDelete, &Writer::VmUpdate}},
      {"vimgrhost", {}},
      {"vimgrnw", {&Writer::NwDelete, &Writer::NwUpdate}},
      {"vimgrcluster", {}},
      {"vimgrdc", {}},
      {"vimgrcontroller", {}},
      {"vimgrvcenter", {&Writer::VCenterDelete, &Writer::VCenterUpdate}},
      {"pool", {[](Writer&, Notification& n) { NopDelete(n); }, &Writer::PoolUpdate}},
      {"virtualservice", {[](Writer&, Notification& n) { NopDelete(n); }, &Writer::UpdateVsRuntime}},
      {"serviceengine", {{}, &Writer::SeUpdate}},
      {"debugserviceengine", {}},
      {"cloudproperties", {}},
  };
  return *table;
}

void Writer::Start(infra::NotificationInfra& infra) {
  infra.SetCallbackFunction(
      [this](Notification n, std::function<void()> done) { Dispatch(std::move(n), std::move(done)); });
  std::vector<infra::TableQueue> vimgr, other;
  for (const auto& [table, notifier] : Notifiers()) {
    if (IsVimgrTable(table)) {
      vimgr.push_back({table, kVimgrGroup});
    } else {
      other.push_back({table, kGroup});
    }
  }
  infra.RegisterTableQueueGroup(vimgr, kVimgrGroup);
  infra.RegisterTableQueueGroup(other, kGroup);
}

void Writer::Dispatch(Notification n, std::function<void()> done) {
  auto copy = std::make_shared<Notification>(PrivateCopy(n));
  auto finish = std::make_shared<std::function<void()>>(std::move(done));
  if (IsVimgrTable(copy->table)) {
    vimgr_pool_->DoWork([this, copy, finish] { HandleVimgr(*copy, std::move(*finish)); });
  } else {
    pool_->DoWork(copy->uuid, [this, copy, finish] { Handle(*copy, std::move(*finish)); });
  }
}

void Writer::HandleVimgr(Notification& n, std::function<void()> done) {
  turns_.Enter(n.table);
  RunOnce leave([this] { turns_.Leave(); });
  Handle(n, std::move(done));
}

void Writer::Handle(Notification& n, std::function<void()> done) {
  RunOnce ack(std::move(done));
  LOG(INFO) << absl::StrFormat(kHandling, n.type, n.table, n.uuid);
  auto it = Notifiers().find(n.table);
  if (it == Notifiers().end()) {
    LOG(ERROR) << absl::StrFormat(kUnregisteredTable, n.table);
    return;
  }
  const Notifier& notifier = it->second;
  try {
    if (n.type == kDelete) {
      if (notifier.on_delete) {
        notifier.on_delete(*this, n);
      } else {
        BaseDelete(n);
      }
    } else if (n.type == kCreate || n.type == kUpdate) {
      if (auto [got, want] = Misfit(n); !got.empty()) {
        LOG(ERROR) << absl::StrFormat(kWrongMessage, n.type, n.table, n.uuid, got, want);
        return;
      }
      if (notifier.on_update) {
        notifier.on_update(*this, n);
      } else {
        BaseUpdate(n);
      }
    } else {
      LOG(ERROR) << absl::StrFormat(kUnrecognizedType, n.type);
    }
  } catch (const std::exception& e) {
    LOG(ERROR) << absl::StrFormat(kHandlerFailed, n.type, n.table, n.uuid, e.what());
  }
}

UpdateResult Writer::UpdateObject(Notification& n, bool no_create, bool preserve_config, const UpdateStep& f) {
  UpdateResult out;
  std::shared_ptr<infra::Db> db = infra::GetDb();
  if (db == nullptr) {
    LOG(ERROR) << kNoDatabase;
    return out;
  }
  infra::DbCache cache = infra::GetDbCache();
  bool same = false;
  std::unique_ptr<infra::BaseModel> model;
  auto created = infra::TransactFor(
      *db, cache, !no_create, true, preserve_config,
      [&](infra::DbTransaction& txn, infra::DbCache&) -> absl::StatusOr<infra::ModelAndMessages> {
        model.reset();
        same = false;
        absl::Status step;
        if (n.type == kCreate) {
          if (f) {
            LOG(INFO) << kCallingFNil;
            step = f(txn, nullptr, n);
          }
        } else {
          auto [stored, equal] = models::GetFromDb(txn, n.table, n.uuid, n.config.get(), n.runtime.get(), n.is_runtime);
          model = std::move(stored);
          same = equal;
          if (f) {
            LOG(INFO) << kCallingFObj;
            step = f(txn, model.get(), n);
          }
          if (same) return absl::AbortedError(kSameModel);
        }
        if (!step.ok()) return step;
        if (model == nullptr) {
          auto made = models::MakeModelByTableName(n.table, n.is_runtime);
          if (!made.ok()) return made.status();
          model = std::move(*made);
        }
        return infra::ModelAndMessages{model.get(), n.config.get(), n.runtime.get()};
      });
  if (!created.ok()) {
    if (!same) LOG(ERROR) << created.status().message();
  } else {
    out.created = *created;
  }
  out.model = std::move(model);
  return out;
}

void Writer::BaseDelete(Notification& n) {
  auto model = models::MakeModelByTableName(n.table, n.is_runtime);
  if (!model.ok()) {
    LOG(ERROR) << model.status().message();
    return;
  }
  std::shared_ptr<infra::Db> db = infra::GetDb();
  if (db == nullptr) {
    LOG(ERROR) << kNoDatabase;
    return;
  }
  infra::DbCache cache = infra::GetDbCache();
  absl::Status st = infra::TransactForDelete(*db, cache, **model, n.uuid, nullptr);
  if (!st.ok()) LOG(ERROR) << st.message();
}

bool Writer::MarkVCenter(const std::string& uuid) {
  std::lock_guard l(status_mu_);
  return vcenter_marked_.insert(uuid).second;
}

bool Writer::VCenterMarked(const std::string& uuid) const {
  std::lock_guard l(status_mu_);
  return vcenter_marked_.contains(uuid);
}

void Writer::ClearVCenterStatus(const std::string& uuid) {
  std::lock_guard l(status_mu_);
  vcenter_marked_.erase(uuid);
}

void ServiceInitialize(infra::NotificationInfra& infra) {
  // Serves for the life of the process.
  auto* writer = new Writer(infra.datastore(), Writer::Options{});
  writer->Start(infra);
}

}  // namespace kuv::controller::runnotifications
