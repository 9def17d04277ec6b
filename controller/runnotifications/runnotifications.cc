#include "controller/runnotifications/runnotifications.h"

#include <glog/logging.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_format.h"
#include "controller/runnotifications/object_lines.h"
#include "controller/runnotifications/row_write.h"
#include "controller/runnotifications/texts.h"
#include "controller/runnotifications/unique_holder.h"
#include "infra/datastore.h"
#include "infra/db_cache.h"
#include "infra/redis_client.h"
#include "models/lookups.h"
#include "models/model_rows.h"
#include "utils/field_cipher.h"
#include "utils/log_safe.h"
#include "utils/status.h"
#include "vi_mgr_runtime.pb.h"

namespace kuv::controller::runnotifications {
namespace {

constexpr char kCreate[] = "CREATE";
constexpr char kUpdate[] = "UPDATE";
constexpr char kDelete[] = "DELETE";
// A delivery mark that has not come back after this long is asked for
// again: far longer than the delivery of a queue that keeps up takes.
constexpr std::chrono::seconds kDeliveryMarkAskedAgain{30};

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
  ~RunOnce() { Run(); }
  // Runs the action now, unless it has run already.
  void Run() {
    if (!f_) return;
    auto f = std::move(f_);
    f_ = nullptr;
    f();
  }
  // Hands the action over unrun: it no longer runs here.
  std::function<void()> Take() {
    auto f = std::move(f_);
    f_ = nullptr;
    return f;
  }
  RunOnce(const RunOnce&) = delete;
  RunOnce& operator=(const RunOnce&) = delete;

 private:
  std::function<void()> f_;
};

// lock_not_available: a wait for a lock reached its time-out.
constexpr char kLockTimedOut[] = "55P03";
constexpr char kUniqueViolation[] = "23505";

// The run of the handler on this thread, set by Handle.
thread_local Writer::RunState* t_run = nullptr;

// The uuid a message names, when its type has a uuid field.
std::optional<std::string> MessageUuid(const google::protobuf::Message* m) {
  if (m == nullptr) return std::nullopt;
  const google::protobuf::FieldDescriptor* f = m->GetDescriptor()->FindFieldByName("uuid");
  if (f == nullptr || f->is_repeated() || f->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_STRING) {
    return std::nullopt;
  }
  return m->GetReflection()->GetString(*m, f);
}

// The uuid of the first message that names another object than the
// notification's key; nullopt when every message names the key.
std::optional<std::string> OtherObject(const Notification& n) {
  for (const google::protobuf::Message* m : {n.config.get(), n.runtime.get()}) {
    if (auto named = MessageUuid(m); named.has_value() && *named != n.uuid) return named;
  }
  return std::nullopt;
}

std::string Safe(std::string_view s) { return utils::LogSafe(s); }

// The type name that does not fit the table's model, or "" when every
// message present fits (the model's message, or its runtime message).
std::pair<std::string, std::string> Misfit(const Notification& n) {
  const models::ModelSpec* spec = models::FindModelSpec(models::ModelNameForTable(n.table, n.is_runtime));
  if (spec == nullptr && n.is_runtime) spec = models::FindModelSpec(models::ModelNameForTable(n.table, false));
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

ObjectLines::Limits PoolLimits(const Writer::Options& options, bool table_turns, std::function<void()> held_ended) {
  const size_t capacity = options.capacity > 0 ? static_cast<size_t>(options.capacity)
                                               : std::max<size_t>(PerProcessor(0, 16), 4096);
  const size_t per_object = std::max<size_t>(
      1, std::min<size_t>(options.per_object > 0 ? static_cast<size_t>(options.per_object) : 32, capacity / 4));
  return ObjectLines::Limits{.workers = PerProcessor(options.workers, 8),
                             .capacity = capacity,
                             .per_object = per_object,
                             .table_turns = table_turns,
                             .report_after = options.report_after,
                             .report_every = options.report_every,
                             .held_ended = std::move(held_ended),
                             .bring_forward_every = options.held_pause_cap};
}

constexpr char kVcenterTable[] = "vimgrvcenter";

// The inventory state of a vCenter notification's runtime, -1 when it has
// none (or is no vCenter's).
int DiscoveryState(const Notification& n) {
  const auto* rt = dynamic_cast<const VIMgrVcenterRuntime*>(n.runtime.get());
  if (rt == nullptr || !rt->has_inventory_state()) return -1;
  return rt->inventory_state();
}

// When the discovery that a vCenter notification reports started, as the
// vCenter manager recorded it ("" for none).
std::string DiscoveryStart(const Notification& n) {
  const auto* rt = dynamic_cast<const VIMgrVcenterRuntime*>(n.runtime.get());
  return rt == nullptr ? std::string() : rt->disc_start_time();
}

// Tables whose deletes this role does not write.
bool DeleteChangesNothing(const std::string& table) { return table == "pool" || table == "virtualservice"; }

}  // namespace

const models::ModelSpec* RuntimeHalfOf(const Notification& n) {
  if (n.config != nullptr || n.runtime == nullptr) return nullptr;
  if (models::FindModelSpec(models::ModelNameForTable(n.table, true)) != nullptr) return nullptr;
  const models::ModelSpec* spec = models::FindModelSpec(models::ModelNameForTable(n.table, false));
  if (spec == nullptr || spec->shape != models::Shape::kExtension) return nullptr;
  if (n.runtime->GetDescriptor()->name() != spec->runtime_message) return nullptr;
  return spec;
}

// --- the writer ---

Writer::Writer(infra::Datastore* ds, Options options) : ds_(ds), options_(options) {
  auto run = [this](Notification& n, ObjectLines::Done done) { Handle(n, std::move(done)); };
  // What a hold parked is freed once it ends; given back at a bounded rate.
  auto held_ended = [this] { returner_.Ask(); };
  pool_ = std::make_unique<ObjectLines>(kGroup, PoolLimits(options, false, held_ended), run, &Writer::Supersedes,
                                        &Writer::Fold);
  vimgr_pool_ = std::make_unique<ObjectLines>(kVimgrGroup, PoolLimits(options, true, held_ended), run,
                                              &Writer::Supersedes, &Writer::Fold);
  reporter_ = std::thread([this] { ReportWaits(); });
}

void Writer::StopTrying() {
  {
    std::lock_guard l(probe_mu_);
    stopping_ = true;
  }
  probe_cv_.notify_all();
}

Writer::~Writer() {
  StopTrying();
  pool_->Close();
  vimgr_pool_->Close();
  {
    std::lock_guard l(alive_->mu);
    alive_->alive = false;
  }
  {
    // Nothing runs any more: no later acknowledgement may wake a line of a
    // pool on its way out.
    std::lock_guard l(changes_mu_);
    holder_waits_.clear();
    waiters_.clear();
  }
  {
    std::lock_guard l(probe_mu_);
    report_stop_ = true;
  }
  report_cv_.notify_all();
  reporter_.join();
}

bool Writer::Supersedes(const Notification& earlier, const Notification& later) {
  if (earlier.table != later.table || earlier.uuid != later.uuid) return false;
  if (earlier.type == kDelete && later.type == kDelete) return true;
  auto writes = [](const Notification& n) { return n.type == kCreate || n.type == kUpdate; };
  if (!writes(earlier) || !writes(later) || earlier.is_runtime != later.is_runtime) return false;
  // The later one carries every message the earlier one does.
  if (earlier.config != nullptr && later.config == nullptr) return false;
  if (earlier.runtime != nullptr && later.runtime == nullptr) return false;
  if (earlier.table == kVcenterTable) {
    return DiscoveryState(earlier) == DiscoveryState(later) && DiscoveryStart(earlier) == DiscoveryStart(later);
  }
  return true;
}

namespace {

// What an inventory state does to the discovery-complete mark.
enum class MarkStep { kNone, kClear, kComplete };

MarkStep MarkStepOf(int state) {
  switch (state) {
    case VCENTER_DISCOVERY_ONGOING:
    case VCENTER_DISCOVERY_DELETING_VCENTER:
    case VCENTER_DISCOVERY_RESYNCING:
      return MarkStep::kClear;
    case VCENTER_DISCOVERY_COMPLETE:
    case VCENTER_DISCOVERY_COMPLETE_NO_MGMT_NW:
      return MarkStep::kComplete;
    default:
      return MarkStep::kNone;
  }
}

}  // namespace

Writer::DiscoverySteps Writer::DiscoverySteps::Of(int state, const std::string& start) {
  DiscoverySteps s;
  s.Then(state, start);
  return s;
}

Writer::DiscoverySteps Writer::DiscoverySteps::OfDelete() { return Of(VCENTER_DISCOVERY_DELETING_VCENTER); }

int Writer::DiscoverySteps::Step(DiscoveryMark& mark, int state, const std::string& start) {
  switch (MarkStepOf(state)) {
    case MarkStep::kClear:
      mark = DiscoveryMark{};
      return 0;
    case MarkStep::kComplete:
      if (mark.marked && (start.empty() || mark.start.empty() || mark.start == start)) {
        // This discovery was announced already.
        if (!start.empty()) mark.start = start;
        return 0;
      }
      mark = DiscoveryMark{true, start};
      return 1;
    case MarkStep::kNone:
      break;
  }
  return 0;
}

void Writer::DiscoverySteps::Then(int state, const std::string& start) {
  if (settled_) {
    tail_calls_ += Step(end_, state, start);
    return;
  }
  switch (MarkStepOf(state)) {
    case MarkStep::kClear:
      settled_ = true;
      end_ = DiscoveryMark{};
      break;
    case MarkStep::kComplete:
      if (start.empty()) {
        // After an earlier completion the vCenter is marked, and a
        // completion without a start matches any mark: it changes nothing.
        if (lead_.empty()) lead_.emplace_back();
        break;
      }
      // Marked for this discovery afterwards, whatever the mark before.
      lead_.push_back(start);
      settled_ = true;
      end_ = DiscoveryMark{true, start};
      break;
    case MarkStep::kNone:
      break;
  }
}

int Writer::DiscoverySteps::Apply(DiscoveryMark& mark) const {
  int calls = 0;
  for (const std::string& start : lead_) calls += Step(mark, VCENTER_DISCOVERY_COMPLETE, start);
  if (settled_) {
    calls += tail_calls_;
    mark = end_;
  }
  return calls;
}

void Writer::Fold(Notification& earlier, std::any& extra, Notification later) {
  if (earlier.table == kVcenterTable) {
    auto note_cloud = [](DiscoverySteps& steps, const Notification& n) {
      const auto* rt = dynamic_cast<const VIMgrVcenterRuntime*>(n.runtime.get());
      if (n.type != kDelete && rt != nullptr && rt->has_cloud_uuid()) steps.NoteCloud(rt->cloud_uuid());
    };
    DiscoverySteps* kept = std::any_cast<DiscoverySteps>(&extra);
    if (kept == nullptr) {
      extra = earlier.type == kDelete ? DiscoverySteps::OfDelete()
                                      : DiscoverySteps::Of(DiscoveryState(earlier), DiscoveryStart(earlier));
      kept = std::any_cast<DiscoverySteps>(&extra);
      note_cloud(*kept, earlier);
    }
    if (later.type == kDelete) {
      kept->Then(VCENTER_DISCOVERY_DELETING_VCENTER, "");  // a delete unmarks
    } else {
      kept->Then(DiscoveryState(later), DiscoveryStart(later));
    }
    note_cloud(*kept, later);
  }
  const bool earlier_writes = earlier.type != kDelete;
  if (later.type == kDelete) {
    // A delete that changes nothing leaves the write to be made.
    if (earlier_writes && DeleteChangesNothing(earlier.table)) return;
    earlier = std::move(later);
    return;
  }
  if (!earlier_writes) {
    // Written again after its delete.
    later.type = kCreate;
    earlier = std::move(later);
    return;
  }
  if (later.config == nullptr) later.config = std::move(earlier.config);
  if (later.runtime == nullptr) later.runtime = std::move(earlier.runtime);
  later.is_runtime = later.config == nullptr || (earlier.is_runtime && later.is_runtime);
  if (earlier.type == kCreate) later.type = kCreate;
  earlier = std::move(later);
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
      {"virtualservice", {[](Writer&, Notification& n) { NopDelete(n); }, {}, {.preserve_config = true}}},
      {"serviceengine", {{}, {}, {.step = &Writer::KeepSeGroupAndState}}},
      {"debugserviceengine", {}},
      {"cloudproperties", {}},
  };
  return *table;
}

void Writer::Start(infra::NotificationInfra& infra) {
  if (infra.Leased()) {
    fence_ = std::make_unique<WriteFence>(
        infra.NodeUuid(),
        WriteFence::Hooks{
            .count = [&infra] { return infra.LeaseCount(); },
            .run = infra.RunId(),
            .take_above = [&infra](int64_t above) { return infra.TakeCountAbove(above); },
            .taken_over = [&infra](const std::string& taker) { infra.TakenOverAsShownBy(kFenceWhere, taker); }});
  }
  infra_ = &infra;
  MarkDeliveryWith(&infra);
  // A delete is written only of an object the datastore lacks: one it holds
  // was made again under its uuid, and its delete and create may reach the
  // writer in either order (a plain stop's put-back, a writer beside this
  // one); what the datastore holds is written instead. A table whose
  // deletes change nothing is not read.
  infra.ReadObjectsOfDeletes(
      [](const std::string& table) { return Notifiers().contains(table) && !DeleteChangesNothing(table); });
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
  Notification copy = PrivateCopy(n);
  // Counted until its acknowledgement and no longer (not until the pool lets
  // go of the work): whoever sees the task acknowledged must not find it
  // still counted. Work that a closing pool drops unrun leaves the count too.
  ++held_;
  {
    std::lock_guard l(changes_mu_);
    ++changes_[copy.uuid];
  }
  auto leave = std::make_shared<RunOnce>([this, uuid = copy.uuid] {
    --held_;
    ChangeLeft(uuid);
  });
  ObjectLines::Done finish = [leave, done = std::move(done)] {
    leave->Run();
    done();
  };
  // One object's notifications run one after another, in delivery order (an
  // older state written last would stay stored), each queued behind the
  // object's earlier ones without holding a worker meanwhile.
  auto [pool, key] = LineOf(copy);
  pool->Submit(key, std::move(copy), std::move(finish));
}

std::pair<ObjectLines*, std::string> Writer::LineOf(const Notification& n) const {
  if (IsVimgrTable(n.table)) return {vimgr_pool_.get(), n.table + "-" + n.uuid};
  return {pool_.get(), n.uuid};
}

size_t Writer::Held() const { return held_.load(); }

uint64_t Writer::Merged() const { return pool_->Merged() + vimgr_pool_->Merged(); }

uint64_t Writer::Folded() const { return pool_->Folded() + vimgr_pool_->Folded(); }

int Writer::WaitingOnHeldRows() const {
  std::lock_guard l(probe_mu_);
  return held_rows_.waiting;
}

int Writer::WaitingOnDatabase() const {
  std::lock_guard l(probe_mu_);
  return unreachable_.waiting;
}

int Writer::WaitingOnDelivery() const {
  std::lock_guard l(probe_mu_);
  return delivery_.waiting;
}

std::list<std::pair<std::string, int>> Writer::VimgrTurns() const { return vimgr_pool_->Turns(); }

Writer::RunState* Writer::CurrentRun() { return t_run; }

namespace {

// A failure of this host's rather than the server's: its key file away,
// its files or memory short, a file it may not read, a call cut short.
bool OfHost(const absl::Status& st) {
  if (st.GetPayload(utils::kKeyUnreadablePayload).has_value()) return true;
  switch (st.code()) {
    case absl::StatusCode::kResourceExhausted:
    case absl::StatusCode::kCancelled:
    case absl::StatusCode::kAborted:
    case absl::StatusCode::kPermissionDenied:
    case absl::StatusCode::kUnknown:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool Writer::NoteFailure(const absl::Status& st) {
  if (t_run == nullptr || st.ok()) return false;
  // Refused by the database's fence: no take-over by itself (a database
  // restored from a backup sets the fence back, a lease store restored
  // from a snapshot gives a later run a lower count). The change stays
  // owed: the fence is looked at again, while the run holds its lease, and
  // the write made once it names the run (or the run is found taken over).
  if (WriteFence::IsRefusal(st)) {
    t_run->fence_refused = true;
    if (t_run->failure.empty()) t_run->failure = std::string(st.message());
    if (t_run->writer != nullptr && t_run->writer->fence_ != nullptr) t_run->writer->fence_->Refused(st);
    return false;
  }
  bool again = false;
  if (absl::IsUnavailable(st)) {
    t_run->unreachable = true;
    again = true;
  } else if (infra::IsDbPoolTimeout(st)) {
    t_run->busy = true;
    again = true;
  } else if (infra::IsDbRowsStayedLocked(st) || infra::SqlState(st) == kLockTimedOut) {
    // Whichever transaction met it (a save's, or a read's of its own under
    // the role's lock_timeout): a lock another transaction holds.
    t_run->locked = true;
    again = true;
  } else if (infra::SqlState(st) == kUniqueViolation && t_run->writer != nullptr && t_run->source != nullptr) {
    again = NoteUniqueValueTaken(st, *t_run);
  } else if (const infra::FailureKind kind = infra::ClassifyFailure(st); kind != infra::FailureKind::kOwnData) {
    // Only a refusal of the change's own data gives it up; the server's
    // state or the host's passes, another object's row may be on its way,
    // and a fault of this writer's is mended by a release: the change
    // waits for that.
    t_run->refused = true;
    again = true;
    if (kind == infra::FailureKind::kMissingRow) {
      t_run->kept = Kept::kMissing;
      t_run->missing = infra::MissingRowOf(st);
    } else if (kind == infra::FailureKind::kCodeFault) {
      t_run->kept = Kept::kFault;
    } else if (infra::SqlState(st).empty() && OfHost(st)) {
      t_run->kept = Kept::kHost;
    } else {
      t_run->kept = Kept::kRefused;
    }
  }
  if (again && t_run->failure.empty()) t_run->failure = std::string(st.message());
  return again;
}

bool Writer::NoteUniqueValueTaken(const absl::Status& st, RunState& run) {
  // A value another stored object holds: the change's own refusal, unless
  // that object's change waits in this writer, which may free the value.
  auto keep = [&run](Kept kind) {
    run.refused = true;
    run.kept = kind;
    return true;
  };
  if (run.has_step) {
    // The line keeps an earlier state of this object, not yet written, that
    // the user's order wrote before this one: it goes first (it may free a
    // value that the holder's own change needs), and this one follows it.
    run.step_first = true;
    return keep(Kept::kRefused);
  }
  const absl::StatusOr<HolderFinding> found = run.writer->WaitForHolder(st, *run.source);
  // Not known whose it is: no answer is no refusal.
  if (!found.ok()) return keep(Kept::kRefused);
  const bool step = ObjectLines::CurrentIsStep();
  using Kind = HolderFinding::Kind;
  if (found->kind != Kind::kFree && found->kind != Kind::kMaybe) run.free_value.clear();
  switch (found->kind) {
    case Kind::kWait:
      run.delivery_mark.reset();
      run.missing = found->named;
      return keep(Kept::kHolder);
    case Kind::kAgain:
      // Its holder's change moved on while it was looked up: the row read
      // may be gone, so the change is tried again.
      run.again_at_once = true;
      run.missing = found->named;
      return keep(Kept::kHolder);
    case Kind::kFree:
      if (std::exchange(run.free_value, found->value) != found->value) {
        // Freed since the change met it: one more try.
        run.again_at_once = true;
        return keep(Kept::kRefused);
      }
      // The write still meets the value and no other row is found holding
      // it: this writer's look-up misses what the server finds. Kept, told
      // at error level, tried again after a pause.
      if (run.failure.empty()) run.failure = absl::StrFormat(kHolderNotFound, found->named);  // made safe where told
      return keep(Kept::kFault);
    case Kind::kMaybe:
      if (std::exchange(run.free_value, found->value) != found->value) {
        run.again_at_once = true;
        return keep(Kept::kRefused);
      }
      // Met again, and held by a row of another object: its own refusal.
      break;
    case Kind::kCycle:
      run.holder_cycle = found->named;
      // A step of its object's earlier state: its newest change follows,
      // and closes the cycle with its newest state if it still does.
      if (step) break;
      // Written together with the changes it waits on, once the handler
      // returns (WriteCycle); meanwhile kept as a wait for the holder.
      run.cycle = found->members;
      run.missing = found->named;
      return keep(Kept::kHolder);
    case Kind::kOwn:
      run.holder_not_looked_for = found->not_looked_for;
      break;
  }
  // Its own refusal. A step's object has its newest change still to come.
  if (step) {
    run.step_let_go = true;
    return false;
  }
  if (!run.writer->DeliveryReadSince(run, *run.source, found->holder)) return true;
  return false;
}

bool Writer::DeliveryReadSince(RunState& run, const Notification& n, const std::string& holder) {
  infra::NotificationInfra* infra = marks_infra_.load();
  if (infra == nullptr) return true;
  std::shared_ptr<DeliveryMark>& mark = run.delivery_mark;
  if (mark != nullptr && mark->holder == holder && mark->reached) {
    mark.reset();
    return true;
  }
  // The holder's notification may wait unread on the queue (put back by
  // a stop, or announced just before this change's): the delivery reads
  // what is queued now before the refusal counts as the change's own. A
  // mark lost on its way (a store that restarted empty) is asked for
  // again, on the same flag: whichever of the wait's marks comes back
  // first counts, so that a backlog longer than the pause between asks
  // does not push the wait back for good.
  const bool same_wait = mark != nullptr && mark->holder == holder;
  if (!same_wait || Clock::now() - mark->asked >= kDeliveryMarkAskedAgain) {
    if (!same_wait) {
      mark = std::make_shared<DeliveryMark>();
      mark->holder = holder;
    }
    mark->asked = Clock::now();
    const auto [pool, key] = LineOf(n);
    const absl::Status asked =
        infra->MarkDelivery(n.table, [mark = mark, pool = pool, key = key, alive = alive_] {
          mark->reached = true;
          std::lock_guard l(alive->mu);
          if (alive->alive) pool->Wake(key);
        });
    if (!asked.ok()) {
      // Not asked: looked at again after a pause, never given up for it.
      if (!same_wait) mark.reset();
      run.refused = true;
      run.kept = Kept::kRefused;
      if (run.failure.empty()) run.failure = std::string(asked.message());
      return false;
    }
  }
  run.refused = true;
  run.kept = Kept::kDelivery;
  return false;
}

void Writer::NoteWritten(const absl::Status& st) {
  if (st.ok() && t_run != nullptr && t_run->writer != nullptr && t_run->writer->fence_ != nullptr) {
    t_run->writer->fence_->Wrote();
  }
}

bool Writer::RunMadeAgain() {
  return t_run != nullptr && (t_run->unreachable || t_run->busy || t_run->locked || t_run->refused);
}

void Writer::LogFailure(const absl::Status& st, const std::string& line) {
  // A write the fence kept back: the run's successor writes the object, or
  // this run once its lease is confirmed (the wait is told for all).
  if (t_run != nullptr && (t_run->taken_over || t_run->lease_unknown || t_run->fence_waits ||
                           t_run->fence_refused || WriteFence::IsRefusal(st))) {
    NoteFailure(st);
    VLOG(1) << line;
    return;
  }
  if (NoteFailure(st)) {
    VLOG(1) << line;
  } else if (t_run != nullptr && t_run->source != nullptr) {
    const Notification& n = *t_run->source;
    std::string said = t_run->holder_cycle.empty() ? line : absl::StrFormat(kHolderCycle, line, t_run->holder_cycle);
    if (t_run->holder_not_looked_for) said = absl::StrFormat(kHolderNotLookedFor, said);
    if (t_run->step_let_go) {
      // Not the object's last word: its newest change is written next.
      LOG(INFO) << absl::StrFormat(kStepLetGo, Safe(n.type), Safe(n.table), Safe(n.uuid), Safe(said));
    } else {
      LOG(ERROR) << absl::StrFormat(kGivenUpRefused, Safe(n.type), Safe(n.table), Safe(n.uuid), Safe(said));
    }
  } else {
    LOG(ERROR) << line;
  }
}

namespace {

// What the runs of one notification keep between them: the pool keeps it
// while the notification is parked (its rows held), a direct call for its
// own runs.
struct PendingRun {
  explicit PendingRun(const Writer::Options& o) : held_pause(o.held_pause_first, o.held_pause_cap) {}
  Writer::RunState state;
  // Runs that met an unreachable database or found no connection free.
  int failed_runs = 0;
  utils::Backoff held_pause;
  bool waits_for_db = false;    // counted among the notifications waiting for the database
  bool waits_for_rows = false;  // counted among the notifications waiting for held rows
  bool told_kept = false;       // its keeping after a refusal that may pass was told
  bool waits_for_refusal = false;  // counted among the notifications the database refused for now
  Writer::Kept refusal_kind = Writer::Kept::kRefused;  // ... in which wait
  std::string counted_missing;  // ... the missing object it is counted under (kMissing)
  bool waits_for_lease = false;  // counted among the notifications waiting for the lease
  bool waits_for_fence = false;  // counted among the notifications waiting for the database's fence
  bool fence_again = false;      // made again at once after a refusal of the fence
  bool tried_at_once = false;    // made again at once after its holder moved on, or its value was found free
};

// The pause a half to a whole of its step.
std::chrono::milliseconds Jittered(std::chrono::milliseconds step) {
  thread_local std::minstd_rand random(std::random_device{}());
  return std::chrono::milliseconds(step.count() / 2 +
                                   std::uniform_int_distribution<int64_t>(0, step.count() - step.count() / 2)(random));
}

}  // namespace

Writer::RunState* Writer::KeptRunState(std::any* slot) {
  if (slot == nullptr) return nullptr;
  auto* kept = std::any_cast<std::shared_ptr<PendingRun>>(slot);
  return kept != nullptr && *kept != nullptr ? &(*kept)->state : nullptr;
}

void Writer::Handle(Notification& n, std::function<void()> done) {
  RunOnce ack(std::move(done));
  // What its earlier runs kept, when the pool parked it after one.
  std::any* slot = ObjectLines::CurrentState();
  std::shared_ptr<PendingRun> pending;
  if (slot != nullptr) {
    if (auto* kept = std::any_cast<std::shared_ptr<PendingRun>>(slot); kept != nullptr) pending = *kept;
  }
  const bool first = pending == nullptr;
  if (first) {
    pending = std::make_shared<PendingRun>(options_);
    if (slot != nullptr) *slot = pending;
  }
  PendingRun& p = *pending;
  bool parked = false;
  // Counted among the notifications waiting for held rows until it is
  // written, given up or left to another run.
  RunOnce rows_done([&] {
    // A step of its object written first (or given up) leaves the object's
    // newest change to follow; those waiting for the object's change are
    // tried again now, as they are when that change is acknowledged.
    if (!parked) EndHolderWait(n.uuid, /*moved=*/ObjectLines::CurrentIsStep());
    if (p.waits_for_rows && !parked) WaitingForRows(false, "");
    if (p.waits_for_refusal && !parked) WaitingForRefusal(false, "", p.refusal_kind, p.counted_missing);
    if (p.waits_for_db && !parked) WaitingForDatabase(false);
  });
  // Counted among those waiting for the lease while it waits, parked or
  // not, until it is written, given up or left to the run that took over.
  bool& for_lease = p.waits_for_lease;
  bool& for_fence = p.waits_for_fence;
  RunOnce unlease([&] {
    if (for_lease && !parked) {
      WaitingForLease(false);
      for_lease = false;
    }
    if (for_fence && !parked) {
      WaitingForFence(false, "");
      for_fence = false;
    }
  });
  // A run whose lease another run of this worker took over (this process
  // was paused past it) begins nothing more and tries nothing again: that
  // run put these back and handles them, writing each object's current
  // state.
  if (TakenOver()) {
    if (first) {
      VLOG(1) << absl::StrFormat(kNotBegunLeaseLost, Safe(n.type), Safe(n.table), Safe(n.uuid));
    } else {
      VLOG(1) << absl::StrFormat(kNotTriedAgain, Safe(n.type), Safe(n.table), Safe(n.uuid));
    }
    return;
  }
  // The writer stops with the change still to be written: told with those
  // given up, but its task is left unacknowledged, so that the task queue
  // hands it to the next run (a plain stop puts it back on its queue),
  // which writes the object's state then.
  auto leave_owed = [&](int runs) {
    left_owed_.fetch_add(1);
    GiveUp(n, runs, kWriterStops);
    (void)ack.Take();
  };
  // Parks the notification until `at`, unless the writer stops (false):
  // asked under the lock the stop is set under, so that no park lands once
  // the pools close (a pool that closed finishes what is parked then,
  // which would acknowledge it unwritten).
  auto park = [&](Clock::time_point at, bool step_first = false) ABSL_NO_THREAD_SAFETY_ANALYSIS {
    std::lock_guard l(probe_mu_);
    if (stopping_) return false;
    if (step_first) {
      ObjectLines::StepFirst(ack.Take());
    } else {
      ObjectLines::Park(ack.Take(), at);
    }
    parked = true;
    return true;
  };
  RunState& state = p.state;
  if (first) LOG(INFO) << absl::StrFormat(kHandling, Safe(n.type), Safe(n.table), Safe(n.uuid));
  state.writer = this;
  state.source = &n;  // the pool may have moved it while it was parked
  t_run = &state;
  RunOnce unset([] { t_run = nullptr; });
  // A vCenter's discovery-complete calls that never went out (its row was
  // given up, not written): unmarked, so that its next completed state
  // sends them.
  RunOnce unsent([&] {
    if (!parked && state.discovery_calls > 0) ClearVCenterStatus(n.uuid);
  });
  // Counted among the notifications waiting for a free connection until a
  // later run of it ends, however it ends.
  bool for_connection = false;
  RunOnce uncount([&] {
    if (for_connection) WaitingForConnection(false, "");
  });
  // Only what reaches the handlers needs the database.
  const bool needs_db =
      Notifiers().contains(n.table) && (n.type == kCreate || n.type == kUpdate || n.type == kDelete);
  // The pause before the next try: the change's own back-off, spread out
  // by how many other parked changes try too.
  auto next_pause = [&] {
    std::chrono::milliseconds pause = p.held_pause.Next();
    if (slot != nullptr && options_.held_tries_per_second > 0) {
      const size_t waiting = (IsVimgrTable(n.table) ? *vimgr_pool_ : *pool_).Parked();
      pause = std::max(pause, std::chrono::milliseconds(static_cast<int64_t>(waiting) * 1000 /
                                                        options_.held_tries_per_second));
    }
    return Jittered(pause);
  };
  // Waits for the database without a worker: parked in its place in its
  // object's line (or, outside a pool, on this thread), however long the
  // database stays away; the change is never given up for it. The tries of
  // many such notifications are spread as those of held rows are.
  auto wait_for_database = [&]() -> bool {
    if (!p.waits_for_db) {
      WaitingForDatabase(true);
      p.waits_for_db = true;
    }
    const std::chrono::milliseconds pause = next_pause();
    if (slot != nullptr) {
      if (!park(Clock::now() + pause)) leave_owed(p.failed_runs);
      return false;
    }
    std::this_thread::sleep_for(pause);
    return true;
  };
  for (bool again = false;; again = true) {
    if (again && TakenOver()) {
      VLOG(1) << absl::StrFormat(kNotTriedAgain, Safe(n.type), Safe(n.table), Safe(n.uuid));
      return;
    }
    // Given up by the transaction of a cycle it belongs to, which found its
    // own content refused: told now, and let go.
    if (!state.cycle_refusal.empty()) {
      if (state.cycle_refused_version == n.version) {
        LOG(ERROR) << state.cycle_refusal;
        return;
      }
      state.cycle_refusal.clear();
    }
    // While the database is known not to answer, a run could only fail: the
    // notification waits with the others first, and one of them asks the
    // database for all once it is due.
    if (needs_db && !DatabaseAnswers("")) {
      if (Stopping()) {
        leave_owed(p.failed_runs);
        return;
      }
      if (wait_for_database()) continue;
      return;
    }
    state.unreachable = false;
    state.busy = false;
    state.locked = false;
    state.refused = false;
    state.kept = Kept::kRefused;
    state.missing.clear();
    state.lease_unknown = false;
    state.fence_refused = false;
    state.fence_waits = false;
    state.has_step = slot != nullptr && ObjectLines::CurrentHasStep();
    state.step_first = false;
    state.again_at_once = false;
    state.holder_cycle.clear();
    state.cycle.clear();
    state.cycle_written = false;
    state.step_let_go = false;
    state.holder_not_looked_for = false;
    state.failure.clear();
    // The lease and the database's fence are asked before the run begins a
    // transaction, and the lease again right before each commit.
    {
      // A run made again tells a reference it finds no row for, or a
      // refusal it meets again, only in the wait's lines (or the line that
      // gives it up), not once a try.
      std::optional<infra::QuietRetries> quiet;
      if (again || !first) quiet.emplace();
      if (!needs_db || MayWrite(state)) RunHandler(n);
    }
    // Its change closes a cycle of changes waiting on one another: written
    // together with theirs, or kept, or given up, as their one transaction
    // ends.
    if (!state.cycle.empty()) WriteCycle(n, state);
    // Counted in a wait (for held rows, a refusal that passes, the
    // database) only while its last try met what the wait is for.
    if (p.waits_for_rows && !state.locked) {
      WaitingForRows(false, "");
      p.waits_for_rows = false;
    }
    if (p.waits_for_refusal && !state.refused) {
      WaitingForRefusal(false, "", p.refusal_kind, p.counted_missing);
      p.waits_for_refusal = false;
    }
    if (p.waits_for_db && !state.unreachable) {
      WaitingForDatabase(false);
      p.waits_for_db = false;
    }
    // Taken over: the successor writes the object's current state.
    if (state.taken_over) {
      VLOG(1) << absl::StrFormat(kNotTriedAgain, Safe(n.type), Safe(n.table), Safe(n.uuid));
      return;
    }
    if (!for_lease && state.lease_unknown) {
      WaitingForLease(true);
      for_lease = true;
    } else if (for_lease && !state.lease_unknown) {
      WaitingForLease(false);
      for_lease = false;
    }
    if (!for_fence && state.fence_waits) {
      WaitingForFence(true, state.failure);
      for_fence = true;
    } else if (for_fence && !state.fence_waits) {
      WaitingForFence(false, "");
      for_fence = false;
    }
    if (state.lease_unknown || state.fence_waits || state.fence_refused) {
      // Not written, and not given up: the lease is confirmed, or the
      // database's fence names this run again (the change is written), or
      // the run is found taken over (the successor writes it). Meanwhile
      // it waits in its place in its object's line, holding no worker. A
      // write the fence refused is tried again at once, once the fence
      // was looked at (after a pause when it is refused again).
      if (Stopping()) {
        leave_owed(p.failed_runs);
        return;
      }
      if (state.fence_refused && !state.lease_unknown && !state.fence_waits && !std::exchange(p.fence_again, true)) {
        continue;
      }
      const std::chrono::milliseconds pause = Jittered(p.held_pause.Next());
      if (slot != nullptr) {
        if (!park(Clock::now() + pause)) leave_owed(p.failed_runs);
        return;
      }
      std::this_thread::sleep_for(pause);
      continue;
    }
    p.fence_again = false;
    // The cycle's transaction wrote its row: made again, it finds the row
    // holding its change, and what follows from that is done.
    if (state.cycle_written) continue;
    if (state.step_first) {
      // Its newest state meets a unique value, and its line keeps an
      // earlier state of its object not yet written: that one is written
      // first, at once, and this one then follows it.
      EndHolderWait(n.uuid);
      if (!park(Clock::now(), /*step_first=*/true)) leave_owed(p.failed_runs);
      return;
    }
    if (!state.refused || state.kept != Kept::kHolder) EndHolderWait(n.uuid);
    // A holder that moved on while it was looked up, or a value found free:
    // one more try at once (after that, tries come after a pause, never in
    // a loop).
    if (!state.again_at_once) {
      p.tried_at_once = false;
    } else if (!std::exchange(p.tried_at_once, true)) {
      continue;
    }
    if (!state.unreachable && !state.busy && !state.locked && !state.refused) return;
    if (!state.unreachable && !state.busy) {
      // Rows it needs are held by another transaction, or the database
      // refused a step for a reason that passes (a cancelled statement, a
      // deadlock, a moment read-only): not a database that cannot be
      // reached. It waits however long that lasts, in its place in its
      // object's line, and tries again after a pause without a worker (or,
      // outside a pool, on this thread).
      if (state.locked && !p.waits_for_rows) {
        WaitingForRows(true, state.failure);
        p.waits_for_rows = true;
      }
      if (state.refused && !p.told_kept) {
        VLOG(1) << absl::StrFormat(kKeptAfterRefusal, Safe(n.type), Safe(n.table), Safe(n.uuid), Safe(state.failure));
        p.told_kept = true;
      }
      // Counted in the wait of what it met last (a change that met a
      // missing row and then a lock on its table moves between them).
      if (state.refused && p.waits_for_refusal &&
          (p.refusal_kind != state.kept || p.counted_missing != state.missing)) {
        WaitingForRefusal(false, "", p.refusal_kind, p.counted_missing);
        p.waits_for_refusal = false;
      }
      if (state.refused && !p.waits_for_refusal) {
        p.refusal_kind = state.kept;
        p.counted_missing = state.missing;
        WaitingForRefusal(true, state.failure, p.refusal_kind, p.counted_missing);
        p.waits_for_refusal = true;
      }
      if (state.locked) state.after_held = true;
      if (Stopping()) {
        leave_owed(p.failed_runs);
        return;
      }
      const std::chrono::milliseconds pause = next_pause();
      if (slot != nullptr) {
        if (!park(Clock::now() + pause)) leave_owed(p.failed_runs);
        return;
      }
      std::this_thread::sleep_for(pause);
      continue;
    }
    // The change is still to be written: hold it (and the object's later
    // notifications behind it) until the database answers again, however
    // long it stays away.
    ++p.failed_runs;
    if (Stopping()) {
      leave_owed(p.failed_runs);
      return;
    }
    if (!state.unreachable) {
      // Connections are all taken: the next run waits in the pool for one.
      if (!for_connection) {
        WaitingForConnection(true, state.failure);
        for_connection = true;
      }
      continue;
    }
    if (for_connection) WaitingForConnection(false, "");
    for_connection = false;
    DatabaseAnswers(state.failure);
    if (!wait_for_database()) return;
  }
}

void Writer::WaitingForDatabase(bool waits) {
  std::lock_guard l(probe_mu_);
  if (waits) {
    ++unreachable_.waiting;
  } else {
    --unreachable_.waiting;
  }
}

bool Writer::DatabaseAnswers(const std::string& failure) {
  std::unique_lock l(probe_mu_);
  const Clock::time_point now = Clock::now();
  if (!failure.empty()) {
    unreachable_.failure = failure;
    if (!unreachable_.on) {
      // A wait begins: told at once, then once a period (ReportWaits); the
      // database is asked again after the back-off's first pause.
      unreachable_.on = true;
      unreachable_.since = unreachable_.last = now;
      next_probe_ = now + probe_pause_.Next();
      LOG(WARNING) << absl::StrFormat(kDatabaseWait, Safe(failure), unreachable_.waiting + 1,
                                      static_cast<int>(held_.load()), 0.0, NextTryLocked(now));
      unreachable_.told = true;
      report_cv_.notify_all();
    }
    return false;
  }
  if (!unreachable_.on) return true;
  // One waiter asks for all of them, once the back-off's pause is over;
  // the others stay parked meanwhile.
  if (probing_ || stopping_ || now < next_probe_) return false;
  probing_ = true;
  l.unlock();
  bool up = false;
  std::string why;
  if (std::shared_ptr<infra::Db> db = infra::GetDb(); db == nullptr) {
    why = kNoDatabase;
  } else if (auto txn = db->Begin(); txn.ok()) {
    txn->Rollback();
    up = true;
  } else {
    why = std::string(txn.status().message());
  }
  l.lock();
  probing_ = false;
  if (up) {
    ++answered_;
    probe_pause_.Reset();
    if (unreachable_.on) {
      if (unreachable_.told) {
        LOG(INFO) << absl::StrFormat(kDatabaseBack,
                                     std::chrono::duration<double>(Clock::now() - unreachable_.since).count(),
                                     unreachable_.waiting);
      }
      unreachable_ = Wait{.waiting = unreachable_.waiting};
    }
    return true;
  }
  if (!why.empty()) unreachable_.failure = why;
  next_probe_ = Clock::now() + probe_pause_.Next();
  return false;
}

double Writer::NextTryLocked(Clock::time_point now) const {
  // The database is asked again once the back-off's pause is over.
  const Clock::duration left = next_probe_ > now ? next_probe_ - now : Clock::duration::zero();
  return std::chrono::duration<double>(left).count();
}

void Writer::WaitingForConnection(bool waits, const std::string& failure) {
  std::lock_guard l(probe_mu_);
  CountWaitLocked(
      no_connection_, waits, failure,
      [&](int waiting) { return absl::StrFormat(kConnectionWait, Safe(failure), waiting, 0.0); },
      [](double secs) { return absl::StrFormat(kConnectionsBack, secs); });
}

void Writer::WaitingForLease(bool waits) {
  std::lock_guard l(probe_mu_);
  CountWaitLocked(
      lease_, waits, kLeaseNotKnown,
      [&](int waiting) { return absl::StrFormat(kLeaseWait, waiting, kLeaseNotKnown, 0.0); },
      [](double secs) { return absl::StrFormat(kLeaseConfirmed, secs); });
}

void Writer::WaitingForFence(bool waits, const std::string& failure) {
  std::lock_guard l(probe_mu_);
  CountWaitLocked(
      fence_wait_, waits, failure,
      [&](int waiting) { return absl::StrFormat(kFenceWait, waiting, Safe(failure), 0.0); },
      [](double secs) { return absl::StrFormat(kFenceNamesRun, secs); }, /*error_level=*/true);
}

std::string Writer::MissingNamesLocked(const std::map<std::string, int>& objects) const {
  // A few named, so that no line grows with the objects missing.
  constexpr int kNamed = 10;
  std::vector<std::string> named;
  for (const auto& [what, count] : objects) {
    if (static_cast<int>(named.size()) == kNamed) break;
    named.push_back(Safe(what));
  }
  std::string out = absl::StrJoin(named, ", ");
  const int more = static_cast<int>(objects.size()) - static_cast<int>(named.size());
  if (more > 0) absl::StrAppend(&out, absl::StrFormat(kMissingMore, more));
  return out;
}

void Writer::WaitingForRefusal(bool waits, const std::string& failure, Kept kind, const std::string& missing) {
  std::lock_guard l(probe_mu_);
  if (kind == Kept::kMissing || kind == Kept::kHolder) {
    // Counted by the objects they name, which the lines list.
    const bool holder = kind == Kept::kHolder;
    std::map<std::string, int>& objects = holder ? holder_objects_ : missing_objects_;
    if (waits) {
      ++objects[missing];
    } else if (auto it = objects.find(missing); it != objects.end() && --it->second <= 0) {
      objects.erase(it);
    }
    CountWaitLocked(
        holder ? holder_ : missing_, waits, failure,
        [&](int waiting) {
          const std::string named = MissingNamesLocked(objects);
          return holder ? absl::StrFormat(kHolderWait, waiting, named, 0.0)
                        : absl::StrFormat(kMissingWait, waiting, named, 0.0);
        },
        [&](double secs) {
          return holder ? absl::StrFormat(kHolderOver, secs) : absl::StrFormat(kMissingOver, secs);
        });
    return;
  }
  if (kind == Kept::kFault) {
    CountWaitLocked(
        faults_, waits, failure,
        [&](int waiting) { return absl::StrFormat(kFaultWait, waiting, Safe(failure), 0.0); },
        [](double secs) { return absl::StrFormat(kFaultOver, secs); }, /*error_level=*/true);
    return;
  }
  if (kind == Kept::kDelivery) {
    CountWaitLocked(
        delivery_, waits, failure,
        [&](int waiting) { return absl::StrFormat(kDeliveryWait, waiting, Safe(failure), 0.0); },
        [](double secs) { return absl::StrFormat(kDeliveryOver, secs); }, /*error_level=*/false,
        /*told_once_it_lasts=*/true);
    return;
  }
  if (kind == Kept::kHost) {
    CountWaitLocked(
        host_, waits, failure, [&](int waiting) { return absl::StrFormat(kHostWait, waiting, Safe(failure), 0.0); },
        [](double secs) { return absl::StrFormat(kHostOver, secs); });
    return;
  }
  CountWaitLocked(
      refused_, waits, failure,
      [&](int waiting) { return absl::StrFormat(kRefusedWait, waiting, Safe(failure), 0.0); },
      [](double secs) { return absl::StrFormat(kRefusedOver, secs); });
}

void Writer::WaitingForRows(bool waits, const std::string& failure) {
  std::lock_guard l(probe_mu_);
  CountWaitLocked(
      held_rows_, waits, failure,
      [&](int waiting) { return absl::StrFormat(kRowsWait, waiting, Safe(failure), 0.0); },
      [](double secs) { return absl::StrFormat(kRowsFree, secs); });
}

void Writer::CountWaitLocked(Wait& w, bool waits, const std::string& failure,
                             absl::FunctionRef<std::string(int waiting)> first_line,
                             absl::FunctionRef<std::string(double secs)> end_line, bool error_level,
                             bool told_once_it_lasts) {
  if (waits) {
    ++w.waiting;
    w.failure = failure;
    if (!w.on) {
      w.on = true;
      w.since = w.last = Clock::now();
      if (told_once_it_lasts) {
        // A wait that usually ends within a moment: its first line comes
        // with the period's.
        report_cv_.notify_all();
      } else if (error_level) {
        LOG(ERROR) << first_line(w.waiting);
      } else {
        LOG(WARNING) << first_line(w.waiting);
      }
      if (!told_once_it_lasts) w.told = true;
      report_cv_.notify_all();
    }
    return;
  }
  if (--w.waiting > 0 || !w.on) return;
  if (w.told) LOG(INFO) << end_line(std::chrono::duration<double>(Clock::now() - w.since).count());
  w = Wait{};
}

bool Writer::Stopping() {
  std::lock_guard l(probe_mu_);
  return stopping_;
}

void Writer::GiveUp(const Notification& n, int runs, const std::string& failure) {
  std::lock_guard l(probe_mu_);
  GivenUp& g = given_up_;
  ++g.count;
  g.max_runs = std::max(g.max_runs, runs);
  // Its own cause; one that did not run again has the wait's it waited in.
  if (!failure.empty()) {
    g.failure = failure;
  } else if (unreachable_.on) {
    g.failure = unreachable_.failure;
  } else if (g.failure.empty()) {
    g.failure = no_connection_.failure;
  }
  g.named.push_back(absl::StrFormat(kHandling, Safe(n.type), Safe(n.table), Safe(n.uuid)));
  // The first of a period is told at once, the others with the next line.
  if (g.count == 1 && Clock::now() - g.last >= options_.wait_report_every) {
    ReportDueLocked(Clock::now());
  } else {
    report_cv_.notify_all();
  }
}

Writer::Clock::time_point Writer::ReportDueLocked(Clock::time_point now) {
  const auto every = options_.wait_report_every;
  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  Clock::time_point next = now + std::chrono::hours(1);
  if (Wait& w = unreachable_; w.on) {
    if (now - w.last >= every) {
      LOG(WARNING) << absl::StrFormat(kDatabaseWait, Safe(w.failure), w.waiting, static_cast<int>(held_.load()),
                                      seconds(now - w.since), NextTryLocked(now));
      w.last = now;
    }
    next = std::min(next, w.last + every);
  }
  // A wait's line once a period, given the wait and how long it has lasted.
  auto tell = [&](Wait& w, bool error, absl::FunctionRef<std::string(const Wait& w, double secs)> line) {
    if (!w.on) return;
    if (now - w.last >= every) {
      const std::string text = line(w, seconds(now - w.since));
      if (error) {
        LOG(ERROR) << text;
      } else {
        LOG(WARNING) << text;
      }
      w.last = now;
      w.told = true;
    }
    next = std::min(next, w.last + every);
  };
  tell(no_connection_, false, [](const Wait& w, double secs) {
    return absl::StrFormat(kConnectionWait, Safe(w.failure), w.waiting, secs);
  });
  tell(held_rows_, false,
       [](const Wait& w, double secs) { return absl::StrFormat(kRowsWait, w.waiting, Safe(w.failure), secs); });
  tell(lease_, false,
       [](const Wait& w, double secs) { return absl::StrFormat(kLeaseWait, w.waiting, Safe(w.failure), secs); });
  tell(fence_wait_, true,
       [](const Wait& w, double secs) { return absl::StrFormat(kFenceWait, w.waiting, Safe(w.failure), secs); });
  tell(refused_, false,
       [](const Wait& w, double secs) { return absl::StrFormat(kRefusedWait, w.waiting, Safe(w.failure), secs); });
  const std::string missing = missing_.on ? MissingNamesLocked(missing_objects_) : std::string();
  tell(missing_, false,
       [&](const Wait& w, double secs) { return absl::StrFormat(kMissingWait, w.waiting, missing, secs); });
  const std::string holders = holder_.on ? MissingNamesLocked(holder_objects_) : std::string();
  tell(holder_, false,
       [&](const Wait& w, double secs) { return absl::StrFormat(kHolderWait, w.waiting, holders, secs); });
  tell(delivery_, false,
       [](const Wait& w, double secs) { return absl::StrFormat(kDeliveryWait, w.waiting, Safe(w.failure), secs); });
  tell(faults_, true,
       [](const Wait& w, double secs) { return absl::StrFormat(kFaultWait, w.waiting, Safe(w.failure), secs); });
  tell(host_, false,
       [](const Wait& w, double secs) { return absl::StrFormat(kHostWait, w.waiting, Safe(w.failure), secs); });
  if (GivenUp& g = given_up_; g.count > 0) {
    if (now - g.last >= every || report_stop_) {
      // Each one named, a few a line, so that no line grows with the outage.
      constexpr size_t kPerLine = 20;
      auto names = [&](size_t from) {
        const size_t to = std::min(g.named.size(), from + kPerLine);
        return absl::StrJoin(g.named.begin() + static_cast<std::ptrdiff_t>(from),
                             g.named.begin() + static_cast<std::ptrdiff_t>(to), ", ");
      };
      LOG(ERROR) << absl::StrFormat(kGaveUp, g.count, Safe(g.failure), g.max_runs, names(0));
      const int total = static_cast<int>(g.named.size());
      for (size_t from = kPerLine; from < g.named.size(); from += kPerLine) {
        const int last = static_cast<int>(std::min(g.named.size(), from + kPerLine));
        LOG(ERROR) << absl::StrFormat(kGaveUpContinued, static_cast<int>(from) + 1, last, total, names(from));
      }
      g = GivenUp{.last = now};
    } else {
      next = std::min(next, g.last + every);
    }
  }
  return next;
}

void Writer::ReportWaits() {
  std::unique_lock l(probe_mu_);
  while (!report_stop_) {
    const Clock::time_point next = ReportDueLocked(Clock::now());
    report_cv_.wait_until(l, next);
  }
  ReportDueLocked(Clock::now());  // what was given up last is told still
}

void Writer::RunHandler(Notification& n) {
  auto it = Notifiers().find(n.table);
  if (it == Notifiers().end()) {
    LOG(ERROR) << absl::StrFormat(kUnregisteredTable, Safe(n.table));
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
        LOG(ERROR) << absl::StrFormat(kWrongMessage, Safe(n.type), Safe(n.table), Safe(n.uuid), got, want);
        return;
      }
      // The model writes the row its message names: a message of another
      // object would overwrite that object under this key's announcement.
      if (auto other = OtherObject(n); other.has_value()) {
        LOG(ERROR) << absl::StrFormat(kUuidMismatch, Safe(n.type), Safe(n.table), Safe(n.uuid), Safe(*other));
        return;
      }
      if (notifier.on_update) {
        notifier.on_update(*this, n);
      } else {
        UpdateObject(n, false, notifier.row.preserve_config, notifier.row.step);
      }
    } else {
      LOG(ERROR) << absl::StrFormat(kUnrecognizedType, Safe(n.type));
    }
  } catch (const std::exception& e) {
    LOG(ERROR) << absl::StrFormat(kHandlerFailed, Safe(n.type), Safe(n.table), Safe(n.uuid), e.what());
  }
}

namespace {

// Advisory locks of the writers' turns on an object: this class and a hash
// of the object's table and uuid (objects whose hashes meet only take
// turns they need not).
constexpr int32_t kObjectTurnClass = 0x6b75;  // "ku"

int32_t ObjectTurnKey(std::string_view table, std::string_view uuid) {
  uint32_t h = 2166136261u;  // FNV-1a
  auto add = [&](std::string_view part) {
    for (unsigned char c : part) h = (h ^ c) * 16777619u;
  };
  add(table);
  add(":");
  add(uuid);
  return static_cast<int32_t>(h);
}

}  // namespace

namespace {

// How long a run waits for an answer of its lease before its first
// transaction (holding a worker, no connection), and before a commit
// (holding its connection and its object's turn); without one by then it
// waits parked.
constexpr std::chrono::milliseconds kLeaseWaitBeforeRun{250};
constexpr std::chrono::milliseconds kLeaseWaitBeforeCommit{100};
// A try idle this long inside its transaction is ended by the server.
constexpr std::chrono::milliseconds kIdleTryEnds{5000};

}  // namespace

bool Writer::TakenOver() const {
  infra::NotificationInfra* infra = infra_.load();
  return infra != nullptr && infra->Lease(Clock::now()) == infra::LeaseState::kLost;
}

bool Writer::MayWrite(RunState& run) {
  infra::NotificationInfra* infra = infra_.load();
  if (infra == nullptr) return true;
  switch (infra->Lease(Clock::now() + kLeaseWaitBeforeRun)) {
    case infra::LeaseState::kLost:
      run.taken_over = true;
      return false;
    case infra::LeaseState::kNotKnown:
      run.lease_unknown = true;
      if (run.failure.empty()) run.failure = kLeaseNotKnown;
      return false;
    case infra::LeaseState::kHeld:
      break;
  }
  if (fence_ == nullptr) return true;
  std::shared_ptr<infra::Db> db = infra::GetDb();
  absl::Status st = db == nullptr ? absl::UnavailableError(kNoDatabase) : fence_->Raise(*db);
  if (st.ok()) return true;
  VLOG(1) << Safe(std::string(st.message()));
  // Nothing is written before the fence names this run. Taken over: the
  // successor writes the object.
  if (WriteFence::IsRefusal(st)) {
    run.taken_over = true;
    return false;
  }
  auto wait = [&](bool& flag) {
    flag = true;
    if (run.failure.empty()) run.failure = std::string(st.message());
    return false;
  };
  if (WriteFence::WaitsForLease(st)) return wait(run.lease_unknown);
  // The fence's lock held by a commit on its way: as for held rows.
  if (infra::SqlState(st) == kLockTimedOut) {
    run.locked = true;
    if (run.failure.empty()) run.failure = absl::StrFormat(kFenceHeld, fence_->node(), st.message());
    return false;
  }
  // The database not reached, or a refusal of the server's that passes: as
  // for any write. The fence's own findings (its row, its function or a
  // right missing) are told as the fence's wait below.
  const bool of_server = !infra::SqlState(st).empty() || absl::IsUnavailable(st) ||
                         absl::IsDeadlineExceeded(st) || OfHost(st) || infra::IsDbRefusalThatMayPass(st);
  RunState* outer = t_run;
  t_run = &run;
  const bool again = of_server && NoteFailure(st);
  t_run = outer;
  if (again) return false;
  // A fence that cannot name this run until it is set right (its row above
  // any count, its function or a right missing), or fails otherwise: the
  // change waits, told at error level.
  return wait(run.fence_waits);
}

infra::OperationOptions Writer::WriteOptions() {
  infra::OperationOptions o;
  RunState* run = t_run;
  if (run == nullptr) return o;
  o.wait_on_held_rows = false;
  o.after_held_rows = run->after_held;
  if (run->writer != nullptr) o.lock_wait = run->writer->options_.lock_wait;
  if (run->writer != nullptr && run->source != nullptr) {
    o.first = [](infra::DbTransaction& txn) { return TakeObjectTurn(txn); };
    o.before_commit = [w = run->writer](infra::DbTransaction& txn) { return w->LeaseStillHeld(txn); };
  }
  return o;
}

absl::StatusOr<Writer::HolderFinding> Writer::WaitForHolder(const absl::Status& st, const Notification& n) {
  using Kind = HolderFinding::Kind;
  // Without the server's words of the index and key (a login without the
  // right to read the row gets none), the holder cannot be named.
  const std::optional<infra::DbViolation> violation = infra::ViolationOf(st);
  if (!violation.has_value()) return HolderFinding{};
  std::shared_ptr<infra::Db> db = infra::GetDb();
  if (db == nullptr) return absl::UnavailableError(kNoDatabase);
  // The objects whose rows move on from now are known to this look-up.
  uint64_t began = 0;
  {
    std::lock_guard l(changes_mu_);
    began = moves_;
    lookups_.insert(began);
  }
  absl::Cleanup ended = [this, began] {
    std::lock_guard l(changes_mu_);
    lookups_.erase(lookups_.find(began));
    if (lookups_.empty()) {
      moved_.clear();
    } else {
      const uint64_t oldest = *lookups_.begin();
      std::erase_if(moved_, [oldest](const auto& m) { return m.second <= oldest; });
    }
  };
  absl::StatusOr<UniqueHolders> found = absl::UnavailableError(kNoDatabase);
  {
    absl::StatusOr<infra::DbTransaction> txn = BeginRead(*db);
    if (!txn.ok()) return txn.status();
    found = FindUniqueHolders(*txn, *violation, n.uuid);
    txn->Rollback();
  }
  if (!found.ok()) return found.status();
  if (found->found == UniqueHolders::Found::kUnknown) return HolderFinding{};
  const std::string value = absl::StrCat(violation->schema, ".", found->index, ":", violation->detail);
  // The key's text parts into its values in more ways than are read, and
  // none of those read is held: its holder is not looked for, and the
  // refusal, met at the row that holds the value, is the change's own.
  if (found->found == UniqueHolders::Found::kFree && found->readings_cut) {
    return HolderFinding{.kind = Kind::kOwn, .not_looked_for = true};
  }
  if (found->found == UniqueHolders::Found::kFree) {
    return HolderFinding{.kind = Kind::kFree, .named = found->index, .value = value};
  }
  const auto [pool, key] = LineOf(n);
  auto named = [&](const std::string& holder) {
    return absl::StrFormat(kHolderNamed, n.type, n.table, n.uuid, holder);  // made safe where told
  };
  std::lock_guard l(changes_mu_);
  // What this change waited for before is judged again by this try.
  EndHolderWaitLocked(n.uuid);
  for (const std::string& holder : found->holders) {
    if (auto m = moved_.find(holder); m != moved_.end() && m->second > began) {
      return HolderFinding{.kind = Kind::kAgain, .named = named(holder)};
    }
  }
  std::optional<HolderFinding> cycle;
  for (const std::string& holder : found->holders) {
    if (!changes_.contains(holder)) continue;
    // The waits from the holder's change on: one that comes back to this
    // change closes a cycle; one that ends, or closes a cycle of others
    // (each set of changes seen once), is waited for.
    std::vector<std::string> waits = {absl::StrFormat(kHolderWaitStep, n.uuid, holder)};
    std::vector<CycleMember> members = {CycleMember{n.uuid, pool, key}};
    std::set<std::string> seen;
    bool back = false;
    for (std::string at = holder;;) {
      if (at == n.uuid) {
        back = true;
        break;
      }
      if (!seen.insert(at).second) break;
      auto w = holder_waits_.find(at);
      if (w == holder_waits_.end()) break;
      waits.push_back(absl::StrFormat(kHolderWaitStep, at, w->second.holder));
      members.push_back(CycleMember{at, w->second.pool, w->second.key});
      at = w->second.holder;
    }
    if (back) {
      if (!cycle.has_value()) {
        cycle = HolderFinding{.kind = Kind::kCycle, .named = absl::StrJoin(waits, ", "), .members = std::move(members)};
      }
      continue;
    }
    holder_waits_[n.uuid] = HolderWait{holder, pool, key};
    waiters_[holder].insert(n.uuid);
    return HolderFinding{.kind = Kind::kWait, .named = named(holder)};
  }
  // Every holder without a change here, or waiting for this one. A key
  // whose text reads in several ways may have been found held under
  // another reading than the one the change met, whose holder's change may
  // have been written since the change met it: one more try tells.
  const std::string first_holder = found->holders.empty() ? std::string() : found->holders.front();
  if (!cycle.has_value() && found->several_readings) {
    return HolderFinding{.kind = Kind::kMaybe, .named = found->index, .value = value, .holder = first_holder};
  }
  return cycle.value_or(HolderFinding{.holder = first_holder});
}

void Writer::WaitForChangeOf(const Notification& n, const std::string& holder) {
  const auto [pool, key] = LineOf(n);
  std::lock_guard l(changes_mu_);
  EndHolderWaitLocked(n.uuid);
  holder_waits_[n.uuid] = HolderWait{holder, pool, key};
  waiters_[holder].insert(n.uuid);
}

void Writer::EndHolderWaitLocked(const std::string& uuid) {
  auto w = holder_waits_.find(uuid);
  if (w == holder_waits_.end()) return;
  if (auto of = waiters_.find(w->second.holder); of != waiters_.end()) {
    of->second.erase(uuid);
    if (of->second.empty()) waiters_.erase(of);
  }
  holder_waits_.erase(w);
}

void Writer::MovedLocked(const std::string& uuid, std::vector<std::pair<ObjectLines*, std::string>>& wake) {
  if (!lookups_.empty()) moved_[uuid] = ++moves_;
  auto of = waiters_.find(uuid);
  if (of == waiters_.end()) return;
  for (const std::string& waiter : of->second) {
    auto w = holder_waits_.find(waiter);
    if (w == holder_waits_.end()) continue;
    wake.emplace_back(w->second.pool, w->second.key);
    holder_waits_.erase(w);
  }
  waiters_.erase(of);
}

void Writer::EndHolderWait(const std::string& uuid, bool moved) {
  std::vector<std::pair<ObjectLines*, std::string>> wake;
  {
    std::lock_guard l(changes_mu_);
    EndHolderWaitLocked(uuid);
    if (moved) MovedLocked(uuid, wake);
  }
  for (auto& [pool, key] : wake) pool->Wake(key);
}

void Writer::ChangeLeft(const std::string& uuid) {
  std::vector<std::pair<ObjectLines*, std::string>> wake;
  {
    std::lock_guard l(changes_mu_);
    if (auto it = changes_.find(uuid); it != changes_.end() && --it->second <= 0) changes_.erase(it);
    // Counted out and told in one step: a look-up that no longer finds the
    // change here also finds that it moved on.
    MovedLocked(uuid, wake);
  }
  for (auto& [pool, key] : wake) pool->Wake(key);
}

absl::StatusOr<infra::DbTransaction> Writer::BeginRead(infra::Db& db) {
  auto txn = db.Begin();
  if (!txn.ok()) return txn;
  RunState* run = t_run;
  if (run != nullptr && run->writer != nullptr) txn->LimitLockWaits(run->writer->options_.lock_wait);
  return txn;
}

absl::Status Writer::TakeObjectTurn(infra::DbTransaction& txn) {
  const Notification& n = *t_run->source;
  return TakeObjectTurns(txn, {{n.table, n.uuid}});
}

absl::Status Writer::TakeObjectTurns(infra::DbTransaction& txn,
                                     const std::vector<std::pair<std::string, std::string>>& objects) {
  // Ahead of the transaction's row locks, and held until it ends; a wait
  // for it is a wait for a lock, which ends this try before its work when
  // another writer's transaction keeps the turn.
  // A process frozen inside a try (SIGSTOP, a stalled machine) would hold
  // the turn and its rows for as long as it is frozen, and its successor
  // could write none of those objects meanwhile: the server ends a try that
  // sits idle far longer than any try waits between two statements (its
  // lock waits, the lease's answer), and such a try never commits.
  infra::DbStatement idle;
  idle.sql = absl::StrCat("SET LOCAL idle_in_transaction_session_timeout = ", kIdleTryEnds.count());
  txn.Defer(std::move(idle));
  std::vector<infra::DbStatement> turns;
  for (const auto& [table, uuid] : objects) {
    infra::DbStatement& turn = turns.emplace_back();
    turn.sql = "SELECT pg_advisory_xact_lock($1::int, $2::int)";
    turn.params.values = {std::to_string(kObjectTurnClass), std::to_string(ObjectTurnKey(table, uuid))};
    turn.reuse = true;
  }
  return txn.Batch(std::move(turns)).status();
}

absl::Status Writer::LeaseStillHeld(infra::DbTransaction& txn) {
  RunState* run = t_run;
  const Notification* n = run != nullptr ? run->source : nullptr;
  infra::NotificationInfra* infra = infra_.load();
  // Asked under the object's turn: a successor's write of the object waits
  // for this transaction's end, however long this process is paused now.
  // A lease that is not known writes nothing (the run waits for it).
  const infra::LeaseState lease =
      infra == nullptr ? infra::LeaseState::kHeld : infra->Lease(Clock::now() + kLeaseWaitBeforeCommit);
  if (lease == infra::LeaseState::kLost) {
    if (run != nullptr) run->taken_over = true;
    return absl::AbortedError(absl::StrFormat(kNotWrittenTakenOver, n ? Safe(n->type) : "", n ? Safe(n->table) : "",
                                              n ? Safe(n->uuid) : ""));
  }
  absl::Status fenced = lease == infra::LeaseState::kHeld ? absl::OkStatus()
                                                          : absl::FailedPreconditionError(kLeaseNotKnown);
  // The database checks the fence in this transaction, with its commit:
  // once a successor raised it, this commit cannot land.
  if (fenced.ok() && fence_ != nullptr) fenced = fence_->Check(txn);
  if (fenced.ok()) return fenced;
  if (run != nullptr) {
    // The fence to be raised again first (the run's count moved, or a
    // write was refused meanwhile), or the lease not known.
    (WriteFence::RaisesAgain(fenced) ? run->fence_refused : run->lease_unknown) = true;
    if (run->failure.empty()) run->failure = std::string(fenced.message());
  }
  return absl::FailedPreconditionError(absl::StrFormat(kNotWrittenLeaseNotKnown, n ? Safe(n->type) : "",
                                                       n ? Safe(n->table) : "", n ? Safe(n->uuid) : "",
                                                       fenced.message()));
}

absl::StatusOr<infra::ModelAndMessages> PlanRowWrite(infra::DbTransaction& txn, Notification& n,
                                                     const Writer::UpdateStep& f, RowPlan& plan) {
  plan = RowPlan{};
  absl::Status step;
  // The stored row read into the plan's model, compared with the messages
  // (`config` and the notification's runtime), and the extra step run.
  auto load = [&](google::protobuf::Message* config, bool is_runtime) -> absl::Status {
    auto got = models::GetFromDb(txn, n.table, n.uuid, config, n.runtime.get(), is_runtime);
    if (!got.ok()) return got.status();
    plan.model = std::move(got->first);
    plan.same = got->second;
    if (f) {
      LOG(INFO) << kCallingFObj;
      step = f(txn, plan.model.get(), n);
    }
    return absl::OkStatus();
  };
  if (const models::ModelSpec* half = RuntimeHalfOf(n); half != nullptr) {
    // Only the runtime half of a stored object: it is written into the
    // stored row, whose configuration stays as it is; without a stored row
    // there is nothing to write it into. "Not stored" only from a read that
    // answered no row: a failed read is the save's failure, tried again
    // when it passes.
    auto got = models::GetFromDb(txn, n.table, n.uuid, nullptr, nullptr, false);
    if (!got.ok()) return got.status();
    const std::unique_ptr<infra::BaseModel>& stored = got->first;
    const bool found = stored != nullptr && !stored->GetUuid().empty();
    const google::protobuf::Message* config = found ? stored->ProtobufGeneric() : nullptr;
    if (config == nullptr) {
      plan.absent = true;
      return absl::AbortedError(absl::StrFormat(kNoStoredObject, Safe(n.table), Safe(n.uuid)));
    }
    plan.kept_config.reset(config->New());
    plan.kept_config->CopyFrom(*config);
    KUV_RETURN_IF_ERROR(load(plan.kept_config.get(), false));
    if (plan.same) return absl::AbortedError(kSameModel);
    if (!step.ok()) return step;
    return infra::ModelAndMessages{plan.model.get(), plan.kept_config.get(), n.runtime.get()};
  }
  if (n.type == kCreate) {
    if (f) {
      LOG(INFO) << kCallingFNil;
      step = f(txn, nullptr, n);
    }
  } else {
    KUV_RETURN_IF_ERROR(load(n.config.get(), n.is_runtime));
    if (plan.same) return absl::AbortedError(kSameModel);
  }
  if (!step.ok()) return step;
  if (plan.model == nullptr) {
    auto made = models::MakeModelByTableName(n.table, n.is_runtime);
    if (!made.ok()) return made.status();
    plan.model = std::move(*made);
  }
  return infra::ModelAndMessages{plan.model.get(), n.config.get(), n.runtime.get()};
}

UpdateResult Writer::UpdateObject(Notification& n, bool no_create, bool preserve_config, const UpdateStep& f) {
  UpdateResult out;
  std::shared_ptr<infra::Db> db = infra::GetDb();
  if (db == nullptr) {
    LogFailure(absl::UnavailableError(kNoDatabase), kNoDatabase);
    return out;
  }
  infra::DbCache cache = infra::GetDbCache();
  RowPlan plan;
  auto created = infra::TransactFor(
      *db, cache, !no_create, true, preserve_config || RuntimeHalfOf(n) != nullptr,
      [&](infra::DbTransaction& txn, infra::DbCache&) { return PlanRowWrite(txn, n, f, plan); }, WriteOptions());
  if (!created.ok()) {
    if (plan.absent) {
      LOG(INFO) << created.status().message();
    } else if (!plan.same) {
      LogFailure(created.status(), std::string(created.status().message()));
    }
    out.stored = plan.same;
  } else {
    out.created = *created;
    out.stored = true;
    NoteWritten(absl::OkStatus());
  }
  out.model = std::move(plan.model);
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
    LogFailure(absl::UnavailableError(kNoDatabase), kNoDatabase);
    return;
  }
  infra::DbCache cache = infra::GetDbCache();
  absl::Status st = infra::TransactForDelete(*db, cache, **model, n.uuid, nullptr, WriteOptions());
  NoteWritten(st);
  if (!st.ok()) LogFailure(st, std::string(st.message()));
}

bool Writer::MarkVCenter(const std::string& uuid) {
  return ApplyDiscoverySteps(uuid, DiscoverySteps::Of(VCENTER_DISCOVERY_COMPLETE)) > 0;
}

bool Writer::VCenterMarked(const std::string& uuid, const std::string& start) const {
  std::lock_guard l(status_mu_);
  auto it = vcenter_marked_.find(uuid);
  if (it == vcenter_marked_.end()) return false;
  return start.empty() || it->second.empty() || it->second == start;
}

int Writer::ApplyDiscoverySteps(const std::string& uuid, const DiscoverySteps& steps) {
  std::lock_guard l(status_mu_);
  auto it = vcenter_marked_.find(uuid);
  DiscoveryMark mark;
  if (it != vcenter_marked_.end()) mark = DiscoveryMark{true, it->second};
  const int calls = steps.Apply(mark);
  if (!mark.marked) {
    if (it != vcenter_marked_.end()) vcenter_marked_.erase(it);
  } else if (it == vcenter_marked_.end()) {
    vcenter_marked_.emplace(uuid, std::move(mark.start));
  } else {
    it->second = std::move(mark.start);
  }
  return calls;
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
