/*
 * Relays task-queue messages between controller processes and SEs over long-lived gRPC streams. A
 * stream is checked on a library thread and then registered on a pool, which ties it to the record
 * of its SE and queue. Tasks popped from redis go through that record to the SE, and what the SE
 * sends is routed back to a record. The registry maps are guarded by mu_, and a queue's binding
 * state by that queue's binding lock, which is taken before mu_ and not while holding it.
 * Registrations wait until Open has run. Shutdown stops the pops before the records close.
 */
#include "controller/serpcproxy/serpcproxy.h"

#include <glog/logging.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include <algorithm>
#include <condition_variable>
#include <set>
#include <thread>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "controller/serpcproxy/pop_hub.h"
#include "controller/serpcproxy/records.h"
#include "controller/serpcproxy/texts.h"
#include "debug_controller.pb.h"
#include "infra/datastore.h"
#include "infra/db.h"
#include "infra/local_grpc_server.h"
#include "infra/redis_scripts.h"
#include "infra/se_token_guard.h"
#include "infra/taskqueue.h"
#include "protobuf/pb_service_options.h"
#include "taskqueue.pb.h"
#include "utils/strings.h"
#include "utils/sleep.h"

namespace kuv::controller::serpcproxy {
namespace {

using utils::SleepFor;

std::string StatusText(const absl::Status& s) { return std::string(s.message()); }

// Registrations of one queue run one after another under its binding lock and can wait for redis,
// so a slow queue can occupy several of these threads.
constexpr int kRegistrationThreads = 32;
// How long a pass of the periodic loops waits for an answer of the lease
// when it was not confirmed lately.
constexpr std::chrono::milliseconds kLeaseWait{1000};
// How long the proxy's end waits for redis to take back what was popped.
constexpr std::chrono::seconds kStopPopsLimit{4};
// A full backlog makes the library thread that accepts a stream wait.
constexpr size_t kRegistrationBacklog = 65536;

// Whole seconds, truncated: 1.9 s gives 1. It follows the wall clock, so it suits reporting and
// not deadlines.
int SecondsSince(std::chrono::system_clock::time_point t) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - t).count());
}

// The queues of the service options: where controller processes serve, and
// the names a controller addresses to an SE with the SE's uuid appended.
const std::set<std::string, std::less<>>& ControllerQueues() {
  // Built on the first call, under the language's guarantee that concurrent first calls run the
  // initialiser once. The set is not freed, so it stays usable while other statics are destroyed.
  // std::less<> lets a string_view be looked up without making a string.
  static const auto* queues = [] {
    auto* out = new std::set<std::string, std::less<>>;
    for (const auto& [service, methods] : schema::ServiceOptionsData()) {
      for (const auto& [method, entries] : methods) {
        auto it = entries.find("q_name");
        if (it != entries.end() && !it->second.empty() && it->second != "None") out->insert(it->second);
      }
    }
    return out;
  }();
  return *queues;
}

constexpr char kCreateQueueScript[] = "create_queue_v2";

// A failure is returned as an error and not as an empty list. The clean-up takes an SE absent from
// the list for deleted, so an empty list here would mark every SE with a record for removal.
absl::StatusOr<std::vector<std::string>> ServiceEnginesFromDb() {
  std::shared_ptr<infra::Db> db = infra::GetDb();
  if (db == nullptr) return absl::UnavailableError("database is not reachable");
  auto txn = db->Begin();
  if (!txn.ok()) return txn.status();
  auto rows = txn->Query(absl::StrCat("SELECT uuid FROM ", infra::DbTransaction::QuoteName(kServiceEngineTable)));
  if (!rows.ok()) return rows.status();
  txn->Rollback();
  std::vector<std::string> out;
  for (const infra::DbRow& row : *rows) {
    auto it = row.find("uuid");
    // Rows whose uuid column is missing or null are passed over.
    if (it != row.end() && it->second) out.push_back(*it->second);
  }
  return out;
}

}  // namespace

// The name is compared exactly and without an SE suffix; IsQueueOfSe strips the suffix before it
// asks.
bool IsControllerQueue(std::string_view queue) { return ControllerQueues().count(queue) > 0; }

namespace {

// The longest reply time-out of a method among the services served on a
// controller queue: (queue, method) to seconds.
const std::map<std::pair<std::string, std::string>, int, std::less<>>& CallerWaits() {
  static const auto* waits = [] {
    auto* out = new std::map<std::pair<std::string, std::string>, int, std::less<>>;
    for (const auto& [service, methods] : schema::ServiceOptionsData()) {
      for (const auto& [method, entries] : methods) {
        auto it = entries.find("q_name");
        if (it == entries.end() || it->second.empty() || it->second == "None") continue;
        const int secs = infra::MethodTimeoutSecs(service, method);
        int& slot = (*out)[{it->second, method}];
        // Several services can share a queue and a method name. A new slot starts at 0 and keeps
        // the largest value: time-outs of 30 and 80 leave 80, so no caller's wait is judged
        // shorter than its service allows.
        slot = std::max(slot, secs);
      }
    }
    return out;
  }();
  return *waits;
}

// Slack for the caller's start of its wait after the enqueue, and for the
// time between the store's reading of its clock and this host's.
constexpr std::chrono::milliseconds kCallerWaitSlack{2000};

}  // namespace

// The latest moment at which the sender may still wait for the reply, or none when that can't be
// told: no enqueue time, a notification, or no positive time-out. The longer of the request's own
// time-out and the method's table entry counts. With 30 s in the request and 80 s in the table,
// the result is queued_at + 80 s + 2 s of slack.
std::optional<std::chrono::steady_clock::time_point> CallerWaitsUntil(
    std::string_view queue, const TaskBase& task, std::optional<std::chrono::steady_clock::time_point> queued_at) {
  if (!queued_at.has_value() || task.type() == TASK_TYPE_NOTIFICATION) return std::nullopt;
  int64_t wait_secs = task.request().timeout() > 0 ? task.request().timeout() : 0;
  const size_t colon = queue.rfind(':');
  // The table is keyed by the controller queue alone, so what follows the last colon is cut off.
  // For a queue without a colon only the request's own time-out counts.
  if (colon != std::string_view::npos) {
    const auto& waits = CallerWaits();
    auto it = waits.find(std::make_pair(std::string(queue.substr(0, colon)), task.request().method_name()));
    if (it != waits.end()) wait_secs = std::max<int64_t>(wait_secs, it->second);
  }
  if (wait_secs <= 0) return std::nullopt;
  return *queued_at + std::chrono::seconds(wait_secs) + kCallerWaitSlack;
}

// When the end of the wait is unknown the answer is false, so a task is not given up for lack of
// information. The exact end still counts as waiting.
bool CallerStoppedWaiting(std::string_view queue, const TaskBase& task,
                          std::optional<std::chrono::steady_clock::time_point> queued_at,
                          std::chrono::steady_clock::time_point now) {
  const auto until = CallerWaitsUntil(queue, task, queued_at);
  return until.has_value() && now > *until;
}

bool IsQueueOfSe(std::string_view queue, std::string_view se_uuid) {
  // The size test keeps the subtraction below from wrapping and asks for at least one character
  // before the colon. With uuid "se-1", the queue ":se-1" has 5 characters and is refused, while
  // "abc:se-1" has 8, which puts the colon at index 3 and leaves "abc" to be looked up.
  if (se_uuid.empty() || queue.size() <= se_uuid.size() + 1) return false;
  const size_t colon = queue.size() - se_uuid.size() - 1;
  return queue[colon] == ':' && queue.substr(colon + 1) == se_uuid && IsControllerQueue(queue.substr(0, colon));
}

// Fills the holes from left to right, whatever their letter. A hole without an argument vanishes,
// surplus arguments are ignored, and a percent sign that starts no known hole is copied as it is:
// "%s-%d" with only "a" gives "a-". Inserted text is not scanned again, so a "%s" inside an
// argument stays literal and can't shift the arguments after it.
std::string Fmt(std::string_view format, std::initializer_list<std::string_view> args) {
  static constexpr std::string_view kHoles[] = {"%+v", "%+s", "%v", "%s", "%d"};
  std::string out;
  auto arg = args.begin();
  size_t i = 0;
  while (i < format.size()) {
    bool filled = false;
    if (format[i] == '%') {
      for (std::string_view hole : kHoles) {
        if (format.substr(i, hole.size()) == hole) {
          if (arg != args.end()) out.append(*arg++);
          i += hole.size();
          filled = true;
          break;
        }
      }
    }
    if (!filled) out.push_back(format[i++]);
  }
  return out;
}

// Keys that are not set are left out: a tag with function F and only an SE uuid s1 prints "[F]
// [seUuid: s1]". The values go through LogSafe because they can come from a peer; the function
// name is printed as given.
std::string ContextTag::Print() const {
  std::string out = absl::StrCat("[", function, "]");
  const std::pair<const char*, const std::optional<std::string>*> keys[] = {
      {"method", &method}, {"seUuid", &se_uuid}, {"queue", &queue}, {"taskUuid", &task_uuid}};
  for (const auto& [name, value] : keys) {
    if (value->has_value()) absl::StrAppend(&out, " [", name, ": ", LogSafe(**value), "]");
  }
  return out;
}

// Prints from a reduced copy of the task, so only the fields copied here can appear in the text. A
// field added to this list must go through LogSafe as well when it holds text. Without a task, a
// null pointer is passed to the printer.
std::string SeProxyMessageToString(const SeProxyMessage& message) {
  const std::string rule(74, '=');
  // The texts of the task are the sender's: escaped like every identifier.
  std::unique_ptr<TaskBase> task;
  if (message.has_task_base()) {
    const TaskBase& t = message.task_base();
    task = std::make_unique<TaskBase>();
    task->set_type(t.type());
    task->set_uuid(LogSafe(t.uuid()));
    task->set_sender_node_uuid(LogSafe(t.sender_node_uuid()));
    task->mutable_request()->set_method_name(LogSafe(t.request().method_name()));
    task->mutable_request()->set_callback_queue(LogSafe(t.request().callback_queue()));
    task->mutable_request()->set_transaction_uuid(LogSafe(t.request().transaction_uuid()));
    task->mutable_response()->set_method_name(LogSafe(t.response().method_name()));
    task->mutable_response()->set_request_uuid(LogSafe(t.response().request_uuid()));
    // Zero bytes of the same length stand in for the response data: its size is kept while its
    // content stays out of the log.
    task->mutable_response()->set_response_data(std::string(t.response().response_data().size(), '\0'));
    task->mutable_db_notification()->set_method_name(LogSafe(t.db_notification().method_name()));
    task->mutable_db_notification()->set_pb_name(LogSafe(t.db_notification().pb_name()));
    task->mutable_db_notification()->set_pb_runtime_name(LogSafe(t.db_notification().pb_runtime_name()));
    task->mutable_db_notification()->set_uuid(LogSafe(t.db_notification().uuid()));
  }
  return absl::StrCat("\n", rule, kDumpTitle,
                      Fmt(kDumpFields, {LogSafe(message.queue_name()), LogSafe(message.se_uuid())}),
                      infra::TaskBaseToString(task.get()), "\n", rule, "\n");
}

// ---------------------------------------------------------------------------
// The services

namespace {

// Adapts the library's callbacks to the link. It lives on the heap and deletes itself in OnDone,
// the last callback of a call, while the link can live on in a record that still holds it.
class ProxyReactor final : public StreamLink::Reactor {
 public:
  explicit ProxyReactor(std::shared_ptr<StreamLink> link) : link_(std::move(link)) { link_->Attach(this); }
  void OnReadDone(bool ok) override { link_->OnReadDone(ok); }
  void OnWriteDone(bool ok) override { link_->OnWriteDone(ok); }
  void OnCancel() override { link_->OnCancel(); }
  void OnDone() override {
    // The link is told first: deleting the reactor drops its reference, which may be the last one
    // to the link.
    link_->OnDone();
    delete this;
  }

 private:
  std::shared_ptr<StreamLink> link_;
};

class ProxyService final : public SeProxyService::WithRawCallbackMethod_Connect<SeProxyService::Service> {
 public:
  explicit ProxyService(SeRpcProxy& proxy) : proxy_(proxy) {}

  // Runs on a library thread, so it checks the caller and leaves the rest to the registration
  // pool. Every path returns the reactor, the refused ones too, since the link needs one to finish
  // the call with its status.
  StreamLink::Reactor* Connect(grpc::CallbackServerContext* ctx) override {
    auto link = std::make_shared<StreamLink>(proxy_, ctx, proxy_.options().send_backlog, proxy_.options().send_wait);
    auto* reactor = new ProxyReactor(link);
    infra::SeCaller caller;
    if (grpc::Status s = proxy_.guard().Check(*ctx, &caller); !s.ok()) {
      link->FinishNow(s);
      return reactor;
    }
    // The token names the SE; metadata may only repeat it.
    const std::string se_uuid = caller.se_uuid;
    const std::string queue = caller.First(kMetaQueue);
    const bool first_connect = caller.First(kMetaFirstConnect) == kFirstConnectTrue;
    // A metadata key may come more than once, so every entry with the SE's key is compared, not
    // just the first.
    for (const auto& [k, v] : caller.metadata) {
      if (k == kMetaSeUuid && v != se_uuid) {
        LOG(ERROR) << Fmt(kSeUuidMismatch, {LogSafe(se_uuid), LogSafe(v)});
        link->FinishNow(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, kRefusedOtherSe));
        return reactor;
      }
    }
    if (se_uuid.empty() || queue.empty()) {
      LOG(INFO) << Fmt(kMissingMetadata, {LogSafe(se_uuid), LogSafe(queue)});
      // Ends with OK, unlike the refusals around it: the client sees a call that finished without
      // an error.
      link->FinishNow(grpc::Status::OK);
      return reactor;
    }
    // Its own se-to-controller queue, or the SE-targeted form of a
    // controller queue with its own uuid: nothing else is bound for an SE.
    if (queue != Fmt(kSeToControllerQueue, {se_uuid}) && !IsQueueOfSe(queue, se_uuid)) {
      LOG(ERROR) << Fmt(kQueueNotAllowed, {LogSafe(se_uuid), LogSafe(queue)});
      link->FinishNow(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, kRefusedQueue));
      return reactor;
    }
    // Identity and sequence must be in place before the registration is submitted, as OpenStream
    // reads them on another thread. The sequence is taken here, on connecting, so that it still
    // tells the order of the streams when the pool runs their registrations the other way round.
    link->se_uuid = se_uuid;
    link->queue = queue;
    link->sequence = proxy_.NextStreamSequence();
    // Registration talks to redis (and may wait for a pop loop to stop):
    // off the library's threads.
    SeRpcProxy* proxy = &proxy_;
    // The work holds the link by shared pointer, so the link is still there if the call ends
    // before its turn comes; Stale then finds it closed.
    if (!proxy_.SubmitRegistration([proxy, link, se_uuid, queue, first_connect] {
          proxy->OpenStream(link, se_uuid, queue, first_connect);
        })) {
      link->FinishNow(grpc::Status(grpc::StatusCode::UNAVAILABLE, "shutting down"));
    }
    return reactor;
  }

 private:
  SeRpcProxy& proxy_;
};

class DebugService final : public SeProxyDebugService::Service {
 public:
  explicit DebugService(SeRpcProxy& proxy) : proxy_(proxy) {}
  grpc::Status GetStreamStats(grpc::ServerContext*, const SeProxyInfoRequest* request,
                              SeProxyInfoResponse* response) override {
    *response = proxy_.GetStreamStats(*request);
    return grpc::Status::OK;
  }

 private:
  SeRpcProxy& proxy_;
};

}  // namespace

// ---------------------------------------------------------------------------
// SeRpcProxy

SeRpcProxy::SeRpcProxy(infra::Taskqueue& tq, infra::SeTokenGuard& guard, ProxyOptions options)
    : tq_(tq), guard_(guard), options_(std::move(options)), started_(std::chrono::system_clock::now()),
      service_(std::make_unique<ProxyService>(*this)), debug_service_(std::make_unique<DebugService>(*this)),
      pool_(std::make_unique<ElasticPool>()), hub_(std::make_unique<PopHub>(tq)),
      registrar_(std::make_unique<utils::WorkerPool>(kRegistrationThreads, kRegistrationBacklog)) {}

// The order of the steps matters: the loops use the registry, the pops feed the records, and
// registrations add records, so each source ends before what it feeds is taken apart.
SeRpcProxy::~SeRpcProxy() {
  // All loops are asked to stop before any is joined by clear(), so the wait is that of the
  // slowest one and not the sum of both.
  for (auto& l : loops_) l.request_stop();
  loops_.clear();
  // Before the records close, which would take (and lose) what the pops
  // still hold.
  StopPops(std::chrono::steady_clock::now() + kStopPopsLimit);
  // Closed before the maps are emptied: a registration running after the swap would add a record
  // that nobody closes.
  registrar_->Close();
  std::map<StreamDescriptor, std::shared_ptr<ControllerToSeRecord>> c2s;
  std::map<StreamDescriptor, std::shared_ptr<SeToControllerRecord>> s2c;
  {
    // The records leave the registry under the lock and are closed without it, so a Close that
    // leads back to a registry lookup can't deadlock on mu_.
    std::lock_guard lock(mu_);
    c2s.swap(controller_to_se_);
    s2c.swap(se_to_controller_);
  }
  for (auto& [k, r] : s2c) r->Close();
  for (auto& [k, r] : c2s) r->Close();
  // Every pop stops with the hub; tasks still in redis stay there.
  hub_.reset();
  pool_.reset();
}

grpc::Service* SeRpcProxy::service() { return service_.get(); }

void SeRpcProxy::StopPops(std::chrono::steady_clock::time_point deadline) { hub_->StopAll(deadline); }

// Returns true as soon as no record awaits anything and false at the deadline. The records are
// looked at before the clock, so a deadline already passed still gets one look.
bool SeRpcProxy::AwaitAnswers(std::chrono::steady_clock::time_point deadline) {
  // Answers come on the SEs' own streams, at their pace: a short look, not
  // a signal from every record.
  constexpr auto kLook = std::chrono::milliseconds(20);
  for (;;) {
    // Collected anew in each round, so a record registered during the wait counts too. Awaits
    // takes the records' own locks and is called without mu_.
    std::vector<std::shared_ptr<ControllerToSeRecord>> records;
    {
      std::lock_guard lock(mu_);
      for (const auto& [k, r] : controller_to_se_) records.push_back(r);
    }
    const bool awaits = std::any_of(records.begin(), records.end(), [](const auto& r) { return r->Awaits(); });
    if (!awaits) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // The last sleep is cut to what is left: with 5 ms to the deadline it sleeps 5 ms and not 20.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kLook, deadline - now));
  }
}

// Waits until no SE-to-controller record holds an unqueued request or the deadline comes, then
// stops the queueing in all of them. The records are collected once, so one registered after that
// is neither waited for nor stopped here.
size_t SeRpcProxy::SettleRequests(std::chrono::steady_clock::time_point deadline) {
  constexpr auto kLook = std::chrono::milliseconds(20);
  std::vector<std::shared_ptr<SeToControllerRecord>> records;
  {
    std::lock_guard lock(mu_);
    for (const auto& [k, r] : se_to_controller_) records.push_back(r);
  }
  for (;;) {
    const bool held = std::any_of(records.begin(), records.end(), [](const auto& r) { return r->Unqueued() > 0; });
    const auto now = std::chrono::steady_clock::now();
    if (!held || now >= deadline) break;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kLook, deadline - now));
  }
  size_t total = 0;
  std::string per_se;
  for (const auto& r : records) {
    // The count comes from StopQueueing and not from the last look: a request may have been queued
    // between the two, and the record decides under its own lock.
    const size_t left = r->StopQueueing();
    if (left == 0) continue;
    total += left;
    absl::StrAppend(&per_se, Fmt(kStopUnqueuedOfSe, {LogSafe(r->key.se_uuid), std::to_string(left)}));
  }
  // Logged with a total of 0 as well, so a stop that left nothing unqueued shows in the log too.
  LOG(INFO) << Fmt(kStopUnqueued, {std::to_string(total), per_se});
  return total;
}

// Before Open, work is put aside and true is returned; after it, the work goes to the pool, and
// false means the pool did not take it. The lock is released before DoWork, since a full backlog
// can make that call wait.
bool SeRpcProxy::SubmitRegistration(std::function<void()> work) {
  {
    std::lock_guard lock(open_mu_);
    if (!open_) {
      held_registrations_.push_back(std::move(work));
      return true;
    }
  }
  return registrar_->DoWork(std::move(work));
}

// Starts the loops and lets the registrations through. To be called once: a second call would
// start a second pair of loops.
void SeRpcProxy::Open() {
  StartLoops();
  // In the order the streams came; those that come meanwhile are held too
  // and go after them.
  for (;;) {
    std::vector<std::function<void()>> held;
    {
      std::lock_guard lock(open_mu_);
      // open_ turns true only when the list is found empty under the same lock that
      // SubmitRegistration takes, so no new stream overtakes a held one. With A and B held and C
      // arriving while they are submitted, the second round submits C and the third finds nothing
      // and opens.
      if (held_registrations_.empty()) {
        open_ = true;
        return;
      }
      held.swap(held_registrations_);
    }
    for (auto& work : held) registrar_->DoWork(std::move(work));
  }
}

grpc::Service* SeRpcProxy::debug_service() { return debug_service_.get(); }

// Runs one pass after another, with the pause counted from the end of a pass, so passes of one
// loop don't overlap. A pass skipped for the lease is tried again only after the next pause.
void SeRpcProxy::Loop(std::stop_token stop, std::chrono::milliseconds every, bool first_now,
                      void (SeRpcProxy::*pass)()) {
  if (!first_now) SleepFor(every, stop);
  while (!stop.stop_requested()) {
    // A run whose lease another run of its uuid took over leaves the
    // clean-up of deleted SEs' queues and the trace settings to that run;
    // one whose lease is not known now leaves them to a later pass.
    if (tq_.LeaseHoldsEverywhere(std::chrono::steady_clock::now() + kLeaseWait)) (this->*pass)();
    SleepFor(every, stop);
  }
}

// The clean-up waits one interval before its first pass, which gives SEs time to connect; the
// trace settings are read at once.
void SeRpcProxy::StartLoops() {
  loops_.emplace_back([this](std::stop_token st) {
    Loop(st, options_.cleanup_interval, false, &SeRpcProxy::CleanupDeletedSes);
  });
  loops_.emplace_back([this](std::stop_token st) {
    Loop(st, options_.debug_refresh, true, &SeRpcProxy::UpdateDebugMode);
  });
}

// Null when there is no such record. The lock covers the lookup alone; the shared pointer keeps
// the record alive if it is taken out of the registry meanwhile, so callers that depend on its
// being registered must check again under the binding lock.
std::shared_ptr<ControllerToSeRecord> SeRpcProxy::GetControllerToSe(const StreamDescriptor& key) {
  std::lock_guard lock(mu_);
  auto it = controller_to_se_.find(key);
  return it == controller_to_se_.end() ? nullptr : it->second;
}

std::shared_ptr<SeToControllerRecord> SeRpcProxy::GetSeToController(const StreamDescriptor& key) {
  std::lock_guard lock(mu_);
  auto it = se_to_controller_.find(key);
  return it == se_to_controller_.end() ? nullptr : it->second;
}

// Returns the mutex that serialises binding, release and removal of one queue. The caller must
// keep the shared pointer for as long as it holds the mutex: that reference is what stops the
// sweep below from forgetting it and a later caller from getting a different mutex for the same
// queue.
std::shared_ptr<std::mutex> SeRpcProxy::BindingLock(const std::string& queue) {
  std::lock_guard lock(mu_);
  for (auto it = binding_locks_.begin(); it != binding_locks_.end();) {
    // Locks nobody holds or waits for are forgotten.
    if (it->second.use_count() == 1 && it->first != queue) {
      it = binding_locks_.erase(it);
    } else {
      ++it;
    }
  }
  auto& l = binding_locks_[queue];
  if (l == nullptr) l = std::make_shared<std::mutex>();
  return l;
}

// A stream that ended before its registration ran, or that connected
// before the stream registered last, must not become the record's stream:
// it is finished instead, and the SE keeps (or makes) its newer one.
bool SeRpcProxy::Stale(StreamLink& link, uint64_t last_sequence) {
  // With 7 registered last, a stream numbered 5 is stale, and one numbered 8 passes if it is still
  // open. Callers pass 0 for a key without a record, so there only an ended stream fails.
  if (link.sequence > last_sequence && !link.closed()) return false;
  LOG(INFO) << Fmt(kStaleRegistration, {LogSafe(link.se_uuid), LogSafe(link.queue)});
  link.FinishNow(grpc::Status(grpc::StatusCode::ABORTED, kStaleStream));
  return true;
}

// The caller holds mu_. It counts by walking one stretch of the map, which relies on the
// descriptors being ordered by SE uuid first and with the empty queue name lowest.
size_t SeRpcProxy::QueuesOfSeLocked(const std::string& se_uuid) {
  size_t n = 0;
  for (auto it = controller_to_se_.lower_bound(StreamDescriptor{se_uuid, ""});
       it != controller_to_se_.end() && it->first.se_uuid == se_uuid; ++it) {
    ++n;
  }
  return n;
}

size_t SeRpcProxy::BoundQueuesForTest() { return hub_->BoundForTest(); }

// Runs on the registration pool. The queue name decides the direction: the SE's own
// se-to-controller queue gets a record that takes requests, any other gets one that is fed by a
// pop.
void SeRpcProxy::OpenStream(std::shared_ptr<StreamLink> link, std::string se_uuid, std::string queue,
                            bool first_connect) {
  const StreamDescriptor key{se_uuid, queue};
  if (queue == Fmt(kSeToControllerQueue, {se_uuid})) {
    LOG(INFO) << Fmt(kConfiguringSeToController, {LogSafe(se_uuid), LogSafe(queue)});
    std::shared_ptr<SeToControllerRecord> record;
    {
      std::lock_guard lock(mu_);
      auto& slot = se_to_controller_[key];
      if (slot == nullptr) slot = std::make_shared<SeToControllerRecord>(*this, key);
      record = slot;
    }
    // mu_ is already released: a registration waits here only for others of the same key, and the
    // registry stays free for the other streams.
    std::lock_guard reg(record->registering);
    if (Stale(*link, record->last_sequence)) return;
    record->last_sequence = link->sequence;
    record->UpdateStream(link);
    record->stats.SetConnected(true, link);
  } else {
    LOG(INFO) << Fmt(kConfiguringControllerToSe, {LogSafe(se_uuid), LogSafe(queue)});
    // The link has already been finished with the fitting status, so nothing more is done with it.
    if (!OpenControllerToSe(link, key, first_connect)) return;  // refused
  }
  LOG(INFO) << Fmt(kEnteringLoop, {LogSafe(se_uuid), LogSafe(queue)});
  // Reading starts last, so that the first message already finds its record in Dispatch. Marking
  // comes before it, so a stream that ended during the registration is still reported to the
  // record.
  link->MarkRegistered();
  link->Resume();
}

// Every record in the registry has a pop loop, or is marked unbound so that
// the next registration binds its queue: a record is stored only once its
// queue is bound, and a stream that ended before its registration ran makes
// none.
bool SeRpcProxy::OpenControllerToSe(const std::shared_ptr<StreamLink>& link, const StreamDescriptor& key,
                                    bool first_connect) {
  const ContextTag tag{kFnRegisterControllerToSe, std::nullopt, key.se_uuid, key.queue, std::nullopt};
  LOG(INFO) << Fmt(kRegisterFirstConnect, {tag.Print(), first_connect ? "true" : "false"});
  // Held to the end of the registration: last_sequence, binding and released are read and changed
  // together, and ReleaseQueue and the removal of an SE take the same lock.
  std::shared_ptr<std::mutex> binding = BindingLock(key.queue);
  std::lock_guard bound(*binding);
  std::shared_ptr<ControllerToSeRecord> record = GetControllerToSe(key);
  if (record == nullptr) {
    if (Stale(*link, 0)) return false;
    {
      std::lock_guard lock(mu_);
      // Only a queue without a record gets here, so an SE at its limit can still reconnect the
      // queues it has. With a limit of 3, a fourth queue is refused and the three go on.
      if (QueuesOfSeLocked(key.se_uuid) >= options_.max_queues_per_se) {
        LOG(ERROR) << Fmt(kTooManyQueues, {tag.Print(), std::to_string(options_.max_queues_per_se)});
        link->FinishNow(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, kRefusedTooManyQueues));
        return false;
      }
    }
    record = std::make_shared<ControllerToSeRecord>(*this, key);
    record->last_sequence = link->sequence;
    // The stream is handed over before the queue is bound, because the pop may offer tasks from
    // the moment it is bound, and the listener handles events in order.
    record->UpdateStream(link);
    if (absl::Status s = TaskqueueQueueConfig(record); !s.ok()) {
      // The record is not in the registry yet, so nothing else would close it.
      record->Close();
      link->FinishNow(grpc::Status(grpc::StatusCode::UNAVAILABLE, kRefusedQueueCreation));
      return false;
    }
    {
      std::lock_guard lock(mu_);
      controller_to_se_[key] = record;
    }
    record->Start();
    record->stats.SetConnected(true, link);
    return true;
  }
  if (Stale(*link, record->last_sequence)) return false;
  record->last_sequence = link->sequence;
  // A queue whose binding failed before is made again first: a stream it
  // refuses gets nothing replayed.
  const bool configure = first_connect || (record->binding == nullptr && !record->released);
  // The queue's pop may hand the record a task at any moment (the SE came
  // back before its last stream's end let go of the pop): the new stream
  // and the replay of what is pending come in one step, so that task goes
  // out once on the new stream, after the replay.
  const auto switch_and_replay = [&] {
    record->UpdateStreamAndReplay(link);
    if (options_.after_stream_change_for_test) options_.after_stream_change_for_test(key);
  };
  // Three cases. A first connect starts afresh: the pop ends, the pending tasks are cleared and
  // the queue is made again. A reconnection to a bound or released record only switches the stream
  // and replays. A reconnection to a record whose binding failed makes the queue first and replays
  // after that.
  if (first_connect) {
    record->UpdateStream(link);
    // The pop ends before Clear, so tasks it handed over up to then are cleared with the rest
    // instead of reaching the restarted SE. A pop that does not end in time is logged and the
    // registration goes on.
    if (!KillBrpop(record)) LOG(ERROR) << Fmt(kFailedToKillBrpop, {tag.Print(), "true"});
    record->Clear();
  } else if (!configure) {
    switch_and_replay();
  }
  if (configure) {
    if (absl::Status s = TaskqueueQueueConfig(record); !s.ok()) {
      // The record keeps its pending tasks and stays unbound until the
      // SE's next stream binds the queue.
      link->FinishNow(grpc::Status(grpc::StatusCode::UNAVAILABLE, kRefusedQueueCreation));
      return false;
    }
    // After a first connect the pending list has just been cleared, so there is nothing to replay.
    if (!first_connect) switch_and_replay();
  }
  if (record->binding == nullptr && record->released) {
    // Back after its last stream closed: the tasks that waited meanwhile
    // are still for it, numbered after the replayed ones.
    BindQueue(record);
  }
  record->released = false;
  record->stats.SetConnected(true, link);
  return true;
}

// The statistics change at once, while stopping the pop is left to the pool. A newer stream may
// register before that work runs, so ReleaseQueue checks again whether this link is still the
// latest.
void SeRpcProxy::CloseStream(const std::shared_ptr<StreamLink>& link) {
  const StreamDescriptor key{link->se_uuid, link->queue};
  if (link->queue == Fmt(kSeToControllerQueue, {link->se_uuid})) {
    if (auto r = GetSeToController(key)) r->stats.SetConnected(false, link);
  } else if (auto r = GetControllerToSe(key)) {
    r->stats.SetConnected(false, link);
    // Stopping the pop talks to redis: off the library's threads.
    std::weak_ptr<ControllerToSeRecord> weak = r;
    // The work holds the record weakly, so a record removed in the meantime is not kept alive by
    // it; ReleaseQueue then finds nothing and returns.
    SubmitRegistration([this, weak, link] { ReleaseQueue(weak, link); });
  }
}

// Stops the pop of a queue whose latest stream has ended but leaves the queue itself in redis, so
// tasks can gather there until the SE returns. It works under the binding lock, and so either
// before or after a registration of the same queue, not in the middle of one.
void SeRpcProxy::ReleaseQueue(const std::weak_ptr<ControllerToSeRecord>& weak,
                              const std::shared_ptr<StreamLink>& link) {
  std::shared_ptr<ControllerToSeRecord> record = weak.lock();
  if (record == nullptr) return;
  std::shared_ptr<std::mutex> binding = BindingLock(record->key.queue);
  std::lock_guard bound(*binding);
  // A newer stream registered meanwhile, or the record is gone.
  if (record->last_sequence != link->sequence || record->binding == nullptr || record->closed()) return;
  // Compares the record itself and not just its key: after a removal, a new record may be
  // registered under the same name, and its queue must be left alone.
  if (GetControllerToSe(record->key) != record) return;
  // Tasks popped but not yet handed over stay the record's, as those that
  // wait in redis do, for its next stream: they go to the end of its request
  // queue at once, ahead of anything a later pop takes, and are
  // acknowledged without waiting for redis.
  std::vector<std::shared_ptr<infra::ServerSideTaskHandler>> untaken;
  const bool stopped = KillBrpop(record, &untaken);
  // Entries without a task go first, as the code below reads each task's uuid.
  std::erase_if(untaken, [](const auto& t) { return t->GetTask() == nullptr; });
  // TakeBack refuses when the record closed meanwhile; the tasks then have no next stream to go to
  // and are dropped in the other branch, which does nothing for an empty list.
  if (!untaken.empty() && record->TakeBack(untaken)) {
    for (const auto& t : untaken) {
      // The callback holds the task handler, since its client, address and queue are needed again
      // when the script fails, after this function may have returned.
      hub_->RunScript(t->GetCl(), kDropTaskScript,
                      {t->GetQueue(), t->GetTask()->uuid(), tq_.GetNodeUuid(), tq_.RunId()},
                      [tq = &tq_, t](bool ok, std::string error) {
                        if (ok) return;
                        LOG(ERROR) << "[ERROR] DropTask failed Error " << LogSafe(error);
                        // Sent again until redis takes it: a record left
                        // behind would bring the task round a second time.
                        tq->OweDrop(t->GetCl(), t->GetAddr(), t->GetQueue(), t->GetTask()->uuid());
                      });
    }
  } else {
    for (const auto& t : untaken) t->DropTask();
  }
  if (!stopped) {
    const ContextTag tag{kFnCleanupStream, std::nullopt, record->key.se_uuid, record->key.queue, std::nullopt};
    LOG(ERROR) << Fmt(kFailedToKillBrpopBang, {tag.Print()});
  }
  // Only a pop known to have ended may be bound again as it is; otherwise
  // the next stream configures the queue afresh.
  record->released = stopped;
}

// Parses without the check for required fields and makes that check separately, so that the error
// can name the missing fields. Malformed bytes and a buffer that can't be read give the general
// message.
absl::StatusOr<SeProxyMessage> DecodeStreamMessage(grpc::ByteBuffer* bytes) {
  SeProxyMessage message;
  grpc::ProtoBufferReader reader(bytes);
  if (!reader.status().ok() || !message.ParsePartialFromZeroCopyStream(&reader)) {
    return absl::InvalidArgumentError("failed to decode the received message");
  }
  if (!message.IsInitialized()) {
    return absl::InvalidArgumentError("failed to decode the received message: missing required fields: " +
                                      message.InitializationErrorString());
  }
  return message;
}

// Sorts a message by its type and by the type of the task in it. A proxied task without a task
// body counts as a request; task types other than request, notification and response are ignored.
MessageRoute RouteOf(const SeProxyMessage& message, std::string_view stream_se_uuid) {
  const bool request = message.message_type() == SE_PROXY_MESSAGE_PROXY_TASK &&
                       (!message.has_task_base() || message.task_base().type() == TASK_TYPE_REQUEST ||
                        message.task_base().type() == TASK_TYPE_NOTIFICATION);
  const bool answer = message.message_type() == SE_PROXY_MESSAGE_PROXY_TASK && message.has_task_base() &&
                      message.task_base().type() == TASK_TYPE_RESPONSE;
  const bool drop = message.message_type() == SE_PROXY_MESSAGE_DROP_TASK;
  // Decided before the uuid is compared, so an ignored message that names another SE is passed
  // over and not reported as speaking for it.
  if (!request && !answer && !drop) return MessageRoute::kIgnored;
  // Every message speaks for the SE of its stream and no other.
  if (message.se_uuid() != stream_se_uuid) return MessageRoute::kOtherSe;
  return request ? MessageRoute::kRequest : answer ? MessageRoute::kAnswer : MessageRoute::kDrop;
}

// Hands a message to its record. The result says whether the stream reads on: messages that are
// ignored or refused here return true, so one bad message costs only itself, and otherwise the
// record decides.
bool SeRpcProxy::Dispatch(const std::shared_ptr<StreamLink>& link, SeProxyMessage message) {
  const MessageRoute route = RouteOf(message, link->se_uuid);
  if (route == MessageRoute::kIgnored) return true;  // test connections, DB notifications
  const bool request = route == MessageRoute::kRequest;
  const bool answer = route == MessageRoute::kAnswer;
  if (route == MessageRoute::kOtherSe) {
    const ContextTag tag{kFnConnect, std::nullopt, link->se_uuid, link->queue, std::nullopt};
    LOG(ERROR) << Fmt(kOtherSeMessage, {tag.Print(), LogSafe(message.se_uuid())});
    return true;
  }
  if (request) {
    // A request's record is found by the stream's own queue. The queue name in the message is the
    // controller queue the request is meant for, which is checked separately below.
    const StreamDescriptor key{link->se_uuid, link->queue};
    auto record = GetSeToController(key);
    const ContextTag tag{kFnHandleRequest, message.task_base().request().method_name(), message.se_uuid(),
                         message.queue_name(), message.task_base().uuid()};
    if (record == nullptr) {
      LOG(ERROR) << Fmt(kNoSeToControllerRecord, {tag.Print()});
      return true;
    }
    // An SE calls controller services; another SE's queue is not one.
    if (!IsControllerQueue(message.queue_name())) {
      LOG(ERROR) << Fmt(kNotAControllerQueue, {tag.Print()});
      return true;
    }
    return record->OfferRequest(std::move(message), link);
  }
  const TaskBase& t = message.task_base();
  ContextTag tag;
  tag.se_uuid = message.se_uuid();
  tag.queue = message.queue_name();
  if (answer) {
    tag.function = kFnHandleResponse;
    tag.task_uuid = t.response().request_uuid();
    tag.method = t.response().method_name();
    if (LogFiltersMatch(*tag.method, message.se_uuid(), message.queue_name(), 2)) {
      LOG(INFO) << Fmt(kReceivedResponse, {tag.Print(), SeProxyMessageToString(message)});
    }
  } else {
    tag.function = kFnHandleDrop;
    tag.task_uuid = t.uuid();
    tag.method = t.request().method_name();
    if (LogFiltersMatch(*tag.method, message.se_uuid(), message.queue_name(), 2)) {
      LOG(INFO) << Fmt(kReceivedDrop, {tag.Print(), SeProxyMessageToString(message)});
    }
  }
  // Answers and drops are matched by the queue named in the message and not by the stream's, so
  // they may come on another stream of the same SE. RouteOf has already tied the message's SE uuid
  // to the stream.
  auto record = GetControllerToSe({message.se_uuid(), message.queue_name()});
  if (record == nullptr) {
    LOG(ERROR) << Fmt(kUnableToLoadRecord, {tag.Print()});
    return true;
  }
  // The message is moved only here, after the log texts are built: t refers into it and must not
  // be used from here on.
  return answer ? record->OfferAnswer(std::move(message), link) : record->OfferDrop(std::move(message), link);
}

// ---------------------------------------------------------------------------
// Queue binding

absl::Status SeRpcProxy::TaskqueueQueueConfig(const std::shared_ptr<ControllerToSeRecord>& record) {
  const std::string& queue = record->key.queue;
  const std::string se_uuid = record->key.se_uuid;
  const ContextTag tag{kFnQueueConfig, std::nullopt, se_uuid, queue, std::nullopt};
  LOG(INFO) << tag.Print();
  // Tasks that waited for an earlier binding went to callers that have
  // given up by now: a record always starts from an empty queue.
  tq_.DeleteQueue(queue);
  // BindQueue builds the same name for its pop. The two must stay alike, or the pop would read for
  // a group other than the one created here.
  const std::string group = absl::StrCat(queue, "-", tq_.GetModuleUUID());
  const std::vector<std::string> keys = {queue, group, "1", tq_.GetNodeUuid()};
  for (const auto& [label, client] : tq_.clients()) {
    auto r = infra::RunScript(*client, tq_.scripts(), kCreateQueueScript, keys);
    // A nil reply is an ordinary outcome of the script and not a failure.
    if (!r.ok() && !infra::IsRedisNil(r.status())) {
      LOG(ERROR) << Fmt(kQueueCreationFailed, {tag.Print(), label, StatusText(r.status())});
      // Clients earlier in the list may already have the queue, and no pop is going to be bound to
      // it, so it is deleted again before the error is returned.
      tq_.DeleteQueue(queue);
      return r.status();
    }
  }
  BindQueue(record);
  return absl::OkStatus();
}

// Starts the pop that feeds the record and gives the record the means to wake it. The queue is
// used as it stands, which is why a released record comes straight here and keeps the tasks that
// waited. The caller holds the queue's binding lock.
void SeRpcProxy::BindQueue(const std::shared_ptr<ControllerToSeRecord>& record) {
  const std::string& queue = record->key.queue;
  const std::string se_uuid = record->key.se_uuid;
  const std::string group = absl::StrCat(queue, "-", tq_.GetModuleUUID());
  std::weak_ptr<ControllerToSeRecord> weak = record;
  // Called by the hub with each popped task; the result tells it what became of the task. The
  // record is held weakly, so the pop does not keep a removed record alive.
  auto take = [this, weak, se_uuid](const std::shared_ptr<infra::ServerSideTaskHandler>& task) -> PopHub::Take {
    ContextTag tag{kFnHandleRequestFromQueue, std::nullopt, se_uuid, std::nullopt, std::nullopt};
    if (task->GetTask() == nullptr) {
      LOG(ERROR) << Fmt(kTaskWasNil, {tag.Print()});
      return PopHub::Take::kGone;
    }
    const TaskBase& t = *task->GetTask();
    tag.queue = task->GetQueue();
    tag.method = t.request().method_name();
    tag.task_uuid = t.uuid();
    if (LogFiltersMatch(*tag.method, se_uuid, task->GetQueue(), 2)) {
      SeProxyMessage m;
      m.set_message_type(SE_PROXY_MESSAGE_PROXY_TASK);
      m.set_se_uuid(se_uuid);
      m.set_queue_name(task->GetQueue());
      *m.mutable_task_base() = t;
      LOG(INFO) << Fmt(kReceivedRequest, {tag.Print(), SeProxyMessageToString(m)});
    }
    std::shared_ptr<ControllerToSeRecord> record = weak.lock();
    if (record == nullptr) {
      LOG(ERROR) << Fmt(kUnableToLoadRecord, {tag.Print()});
      return PopHub::Take::kGone;
    }
    switch (record->TryOfferTask(task)) {
      case ControllerToSeRecord::Offer::kTaken:
        return PopHub::Take::kTaken;
      case ControllerToSeRecord::Offer::kTimedOut:
        // No room now: the record calls the waker set below once there is some, and the hub can
        // offer the task again.
        return PopHub::Take::kFull;
      case ControllerToSeRecord::Offer::kClosed:
        break;
    }
    return PopHub::Take::kGone;
  };
  record->binding = hub_->Bind(queue, group, std::move(take));
  std::weak_ptr<PopHub::Binding> weak_binding = record->binding;
  PopHub* hub = hub_.get();
  // Both sides are loosely tied: a waker that runs after its binding is gone finds the weak
  // pointer empty and does nothing. The hub is a plain pointer and has to outlive the waker's
  // calls.
  record->SetWaker([hub, weak_binding] {
    if (auto b = weak_binding.lock()) hub->Wake(b);
  });
}

// Stops the record's pop and says whether it is known to have ended. Popped tasks that were not
// handed over go to keep when it is given, and are dropped otherwise. The caller holds the binding
// lock.
bool SeRpcProxy::KillBrpop(const std::shared_ptr<ControllerToSeRecord>& record,
                           std::vector<std::shared_ptr<infra::ServerSideTaskHandler>>* keep) {
  LOG(INFO) << Fmt(kKillBrpop, {LogSafe(record->key.queue)});
  // Cleared before the wait, so the record counts as unbound even if the pop does not end within
  // the time-out.
  std::shared_ptr<PopHub::Binding> binding = std::exchange(record->binding, nullptr);
  // Without a pop, the answer is whether the earlier one was seen to end.
  if (binding == nullptr) return record->released;
  std::vector<std::shared_ptr<infra::ServerSideTaskHandler>> untaken;
  const bool stopped = hub_->Unbind(binding, options_.kill_timeout, &untaken);
  if (keep != nullptr) {
    *keep = std::move(untaken);
    return stopped;
  }
  // Popped but never handed over, for a record that ends or starts afresh:
  // acknowledged and lost.
  for (const auto& t : untaken) {
    if (t->GetTask() != nullptr) t->DropTask();
  }
  return stopped;
}

// Closing comes first, so the record takes no more tasks while its pop is stopped, and the queue
// is deleted last, when the pop has been told to end. The caller has taken the record out of the
// registry and holds the binding lock.
void SeRpcProxy::CleanupControllerToSeStream(const std::shared_ptr<ControllerToSeRecord>& record) {
  if (record == nullptr) return;
  const ContextTag tag{kFnCleanupStream, std::nullopt, record->key.se_uuid, record->key.queue, std::nullopt};
  record->Close();
  if (!KillBrpop(record)) LOG(ERROR) << Fmt(kFailedToKillBrpopBang, {tag.Print()});
  tq_.DeleteQueue(record->key.queue);
}

// ---------------------------------------------------------------------------
// Clean-up of deleted SEs

void SeRpcProxy::CleanupDeletedSes() {
  // An SE is removed only when two successive readings of the list lack it. Missing in pass 1, it
  // becomes a candidate; still missing in pass 2, its streams are deleted; back by pass 2, it is
  // forgotten as a candidate. A single reading that misses an SE therefore removes nothing.
  auto listed = options_.list_service_engines ? options_.list_service_engines() : ServiceEnginesFromDb();
  // Returns before the candidates are touched: a failed reading neither confirms nor clears them,
  // and the next successful one decides.
  if (!listed.ok()) {
    LOG(ERROR) << Fmt(kCleanupQueryFailed, {StatusText(listed.status())});
    return;
  }
  LOG(INFO) << Fmt(kFoundSes, {LogSafe(absl::StrCat("[", absl::StrJoin(*listed, " "), "]"))});
  const std::set<std::string> found(listed->begin(), listed->end());
  std::vector<std::string> gone;
  {
    std::lock_guard lock(mu_);
    for (const std::string& se : pending_delete_) {
      if (found.count(se) == 0) gone.push_back(se);
    }
    pending_delete_.clear();
  }
  // Runs without mu_, which DeleteAllStreamsFromSe takes itself, and takes after the binding lock.
  for (const std::string& se : gone) DeleteAllStreamsFromSe(se);
  std::lock_guard lock(mu_);
  // The candidates are taken from the records that exist now, after the removals, so an SE just
  // removed is listed again only if it has registered anew.
  for (const auto& [key, r] : se_to_controller_) {
    if (found.count(key.se_uuid) == 0) pending_delete_.insert(key.se_uuid);
  }
  for (const auto& [key, r] : controller_to_se_) {
    if (found.count(key.se_uuid) == 0) pending_delete_.insert(key.se_uuid);
  }
}

// Exact comparison: uuids that differ only in letter case are different
// SEs, and one SE's removal must not take another's queues.
void SeRpcProxy::DeleteAllStreamsFromSe(const std::string& se_uuid) {
  // The two directions differ: SE-to-controller records leave the registry at once, whereas for
  // the other direction only the keys are noted, since each removal needs that queue's binding
  // lock and that must not be waited for under mu_.
  std::vector<std::shared_ptr<SeToControllerRecord>> s2c;
  std::vector<StreamDescriptor> c2s;
  {
    std::lock_guard lock(mu_);
    for (auto it = se_to_controller_.begin(); it != se_to_controller_.end();) {
      if (it->first.se_uuid == se_uuid) {
        s2c.push_back(it->second);
        it = se_to_controller_.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& [key, r] : controller_to_se_) {
      if (key.se_uuid == se_uuid) c2s.push_back(key);
    }
  }
  for (auto& r : s2c) {
    LOG(INFO) << Fmt(kCleanupSeToController, {LogSafe(r->key.se_uuid), LogSafe(r->key.queue)});
    r->Close();
  }
  for (const StreamDescriptor& key : c2s) {
    std::shared_ptr<std::mutex> binding = BindingLock(key.queue);
    std::lock_guard bound(*binding);
    std::shared_ptr<ControllerToSeRecord> record;
    {
      std::lock_guard lock(mu_);
      auto it = controller_to_se_.find(key);
      // Looked up again under both locks, as the registry may have changed since the keys were
      // noted.
      if (it == controller_to_se_.end()) continue;
      record = it->second;
      // Taken out before the clean-up, with the binding lock still held: a registration waiting
      // for that lock then finds no record and makes a new one after the old queue is deleted.
      controller_to_se_.erase(it);
    }
    LOG(INFO) << Fmt(kCleanupControllerToSe, {LogSafe(key.se_uuid), LogSafe(key.queue)});
    CleanupControllerToSeStream(record);
  }
}

// ---------------------------------------------------------------------------
// Trace settings and the debug service

void SeRpcProxy::SetDefaultDebugParams() {
  std::unique_lock lock(filters_mu_);
  trace_ = TraceSettings{};
}

// The settings are built aside and replaced as a whole under the lock, so a reader sees the old
// set or the new one and no mixture. An empty filter field leaves its list empty, which matches
// everything.
void SeRpcProxy::SetDebugParams(const DebugController& object) {
  TraceSettings next;
  const SeRpcProxyDebugFilter& f = object.filters().se_rpc_proxy_filter();
  if (!f.method_name().empty()) next.method_filters = {f.method_name()};
  if (!f.se_uuid().empty()) next.se_uuid_filters = {f.se_uuid()};
  if (!f.queue().empty()) next.queue_filters = {f.queue()};
  // Without a trace level the level is 0, which turns off the message dumps, as those ask for
  // level 2.
  next.level = object.has_trace_level() ? object.trace_level() : 0;
  std::unique_lock lock(filters_mu_);
  trace_ = std::move(next);
}

// All filters must agree, and letter case is ignored. With level 2 and only an SE filter set,
// messages of that SE pass for any queue and method; with level 1, a call that asks for level 2
// fails whatever the filters. An empty method name skips the method filter.
bool SeRpcProxy::LogFiltersMatch(std::string_view method, std::string_view se_uuid, std::string_view queue,
                                 int level) const {
  std::shared_lock lock(filters_mu_);
  if (trace_.level < level) return false;
  auto holds = [](const std::vector<std::string>& list, std::string_view s) {
    return list.empty() || utils::ContainsCaseInsensitive(list, s);
  };
  return holds(trace_.se_uuid_filters, se_uuid) && holds(trace_.queue_filters, queue) &&
         (method.empty() || holds(trace_.method_filters, method));
}

// Works in two states. While no object is followed, each pass searches the table for the one with
// the right module and name; once it is found, later passes only check that object for a new
// version. The state is changed without a lock, so passes must not overlap.
void SeRpcProxy::UpdateDebugMode() {
  if (ds_ == nullptr) ds_ = options_.datastore ? options_.datastore() : infra::GetDatastore();
  if (ds_ == nullptr) return;
  if (followed_uuid_.empty()) {
    auto keys = ds_->GetAllKeys(kDebugTable);
    if (!keys.ok()) {
      LOG(ERROR) << Fmt(kCheckDebugModeError, {StatusText(keys.status())});
      // Replaced by an empty list so that the search below finds nothing; the next pass tries
      // again.
      keys = std::vector<std::string>{};
    }
    for (const std::string& key : *keys) {
      DebugController object;
      auto version = ds_->Get(kDebugTable, key, &object, nullptr);
      if (!version.ok()) {
        LOG(ERROR) << Fmt(kCheckDebugModeError, {StatusText(version.status())});
        // One unreadable object does not end the search, as the wanted one may come after it.
        continue;
      }
      if (object.sub_module() == SE_RPC_PROXY_DEBUG && object.name() == kDebugObjectName) {
        followed_uuid_ = object.uuid();
        followed_version_ = *version;
        SetDebugParams(object);
        break;
      }
    }
    return;
  }
  DebugController object;
  auto read = ds_->GetCheckVer(kDebugTable, followed_uuid_, followed_version_, &object, nullptr);
  if (!read.ok()) {
    LOG(ERROR) << Fmt(kDebugReadError, {StatusText(read.status())});
    // The settings in force and the followed object stay as they are, and the next pass reads
    // again.
    return;
  }
  if (read->changed && read->version != followed_version_) {
    followed_uuid_ = object.uuid();
    followed_version_ = read->version;
    SetDebugParams(object);
  }
}

// Collects the records under mu_ and reads each one afterwards under its own lock. Registrations
// are not held up by a long report, but the entries are not all of one instant.
SeProxyInfoResponse SeRpcProxy::GetStreamStats(const SeProxyInfoRequest& request) {
  SeProxyInfoResponse out;
  out.set_se_proxy_uptime_seconds(SecondsSince(started_));
  std::vector<std::string> wanted;
  for (const std::string& s : request.se_uuid()) wanted.push_back(s);
  // A request that names no SE asks for all of them.
  auto asked = [&](const std::string& se) { return wanted.empty() || utils::ContainsCaseInsensitive(wanted, se); };
  auto fill = [](SeProxyStreamInfo* info, const StreamDescriptor& key, const StreamStats& stats) {
    info->set_se_uuid(key.se_uuid);
    info->set_queue_name(key.queue);
    const StreamStats::View v = stats.Read();
    info->set_is_connected(v.connected);
    info->set_stream_uptime_seconds(SecondsSince(v.since));
    info->set_num_stream_reconnects(v.reconnects);
  };
  std::vector<std::shared_ptr<SeToControllerRecord>> s2c;
  std::vector<std::shared_ptr<ControllerToSeRecord>> c2s;
  {
    std::lock_guard lock(mu_);
    for (const auto& [k, r] : se_to_controller_) s2c.push_back(r);
    for (const auto& [k, r] : controller_to_se_) c2s.push_back(r);
  }
  for (const auto& r : s2c) {
    if (!asked(r->key.se_uuid)) continue;
    SeProxyStreamInfo* info = out.add_streams();
    info->set_stream_type(SE_TO_CONTROLLER_STREAM);
    fill(info, r->key, r->stats);
  }
  for (const auto& r : c2s) {
    if (!asked(r->key.se_uuid)) continue;
    SeProxyStreamInfo* info = out.add_streams();
    info->set_stream_type(CONTROLLER_TO_SE_STREAM);
    for (const PendingEntry& e : r->Pending()) {
      InMemoryMessage* m = info->add_in_memory_messages();
      m->set_method_name(e.method_name);
      m->set_task_uuid(e.task_uuid);
      // Shown as the number the SE saw on the wire: the record's count 2147483648 appears as 1.
      m->set_message_id(WireMessageId(e.message_id));
    }
    fill(info, r->key, r->stats);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Start-up

ProxyServers::ProxyServers() = default;
// Starts from the empty state and uses the assignment, whose Stop then has nothing to stop.
ProxyServers::ProxyServers(ProxyServers&& other) noexcept { *this = std::move(other); }
ProxyServers& ProxyServers::operator=(ProxyServers&& other) noexcept {
  if (this == &other) return *this;
  // What this object runs must end before its members are replaced: assigning proxy first would
  // destroy the services that its old server still uses.
  Stop();
  proxy = std::move(other.proxy);
  server = std::move(other.server);
  debug_server = std::move(other.debug_server);
  // The ports of the source go to 0, and its pointers are null after the move, so its own Stop
  // does nothing.
  port = std::exchange(other.port, 0);
  debug_port = std::exchange(other.debug_port, 0);
  return *this;
}
ProxyServers::~ProxyServers() { Stop(); }

// Can be called again: each step checks its pointer, and all of them are null after the first
// call. The destructor and the move assignment rely on that.
void ProxyServers::Stop() {
  // The pops first: streams that end make room in their records, which
  // would take what the pops hold.
  if (proxy) proxy->StopPops(std::chrono::steady_clock::now() + kStopPopsLimit);
  // Streams last as long as their SEs keep them: cancel what is open now
  // rather than wait for it.
  const auto now = std::chrono::system_clock::now();
  if (server) server->Shutdown(now);
  if (debug_server) debug_server->Shutdown(now);
  // The servers go before the proxy, because the services registered with them belong to it.
  server.reset();
  debug_server.reset();
  proxy.reset();
  port = debug_port = 0;
}

namespace {

// A server of service on address with args, or null when the address is
// taken.
std::unique_ptr<grpc::Server> ListenOn(grpc::Service* service, const std::string& address,
                                       const std::vector<infra::GrpcChannelArg>& args, int* port) {
  *port = 0;
  // Looks first, so that a taken address costs no server build. Another process can still take it
  // between this look and the start, which is why the result is checked again below.
  if (!infra::ListeningAddressFree(address)) return nullptr;
  grpc::ServerBuilder builder;
  infra::AddExclusiveListeningPort(builder, address, port);
  for (const infra::GrpcChannelArg& arg : args) builder.AddChannelArgument(arg.name, arg.value);
  builder.RegisterService(service);
  std::unique_ptr<grpc::Server> server = infra::BuildAndStartServer(builder);
  // A port of 0 means that the address was not bound, even if a server object exists.
  if (server == nullptr || *port == 0) {
    *port = 0;
    return nullptr;
  }
  return server;
}

}  // namespace

// Makes the proxy and opens its ports but does not call Open: SEs can already connect, and their
// registrations are held until the caller opens the proxy.
ProxyServers ServiceListen(infra::Taskqueue& tq, infra::SeTokenGuard& guard, int port, int debug_port,
                           ProxyOptions options, const infra::ListenWait& wait) {
  ProxyServers out;
  out.proxy = std::make_unique<SeRpcProxy>(tq, guard, std::move(options));
  out.proxy->SetDefaultDebugParams();

  const std::string address = Fmt(kListenAddress, {std::to_string(port)});
  const std::string debug_address = Fmt(kListenAddress, {std::to_string(debug_port)});
  LOG(INFO) << Fmt(kServiceEntered, {address});
  bool first = true;
  infra::ListenWhenFree(
      [&]() -> std::vector<std::string> {
        // The function may be run many times while a port is taken; failures are logged on the
        // first try only.
        const bool was_first = std::exchange(first, false);
        if (out.server == nullptr) {
          out.server = ListenOn(out.proxy->service(), address, infra::SeKeepaliveChannelArgs(), &out.port);
          if (out.server == nullptr && was_first) {
            LOG(ERROR) << Fmt(kListenFailed, {absl::StrCat("cannot listen on ", address)});
          }
        }
        // Tried with the service's port while that one waits: a run gone
        // from this host gives both back at once.
        if (out.debug_server == nullptr) {
          out.debug_server = ListenOn(out.proxy->debug_service(), debug_address, {}, &out.debug_port);
          if (out.debug_server != nullptr) {
            LOG(INFO) << Fmt(kDebugListening, {debug_address});
          } else if (was_first) {
            LOG(ERROR) << Fmt(kDebugListenFailed, {absl::StrCat("cannot listen on ", debug_address)});
          }
        }
        // Returns the addresses still to wait for. Only the service's port counts, so a taken
        // debug port does not hold up the start, and debug_server can be null in the result.
        if (out.server == nullptr) return {address};
        return {};
      },
      wait);
  return out;
}

// Listens and opens at once, for callers with nothing to do between the two.
ProxyServers ServiceInitialize(infra::Taskqueue& tq, infra::SeTokenGuard& guard, int port, int debug_port,
                               ProxyOptions options) {
  ProxyServers out = ServiceListen(tq, guard, port, debug_port, std::move(options));
  out.proxy->Open();
  return out;
}

}  // namespace kuv::controller::serpcproxy
