#include "controller/cloudconnector/task_scheduler.h"

#include <glog/logging.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "absl/strings/str_cat.h"
#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "controller/cloudconnector/cloud_agent.h"
#include "controller/cloudconnector/loop_step.h"
#include "controller/cloudconnector/task_runner.h"
#include "controller/cloudconnector/texts.h"
#include "utils/log_safe.h"
#include "utils/start_thread.h"

namespace kuv::controller::cloudconnector {

namespace {

struct SchedulerRegistry {
  std::mutex mu;
  std::map<std::string, TaskSchedulerPtr> schedulers;
  // Removed and stopped, their loops not yet joined.
  std::vector<TaskSchedulerPtr> retired;
};

// The retired schedulers whose loops have ended, out of the registry: the
// caller joins them (at once) outside the registry's lock.
std::vector<TaskSchedulerPtr> TakeEndedLocked(SchedulerRegistry& r) {
  std::vector<TaskSchedulerPtr> ended;
  std::erase_if(r.retired, [&](TaskSchedulerPtr& s) {
    if (!s->LoopEnded()) return false;
    ended.push_back(std::move(s));
    return true;
  });
  return ended;
}

// The threads the schedulers' loops run on, shared by all: one is held by
// a scheduler only while it has work. Idle threads end within seconds, so
// a stopped service leaves none behind. Never destroyed: a retired
// scheduler's last turn may still run while the program exits.
utils::ElasticPool& SchedulerPool() {
  static auto* pool = new utils::ElasticPool(std::chrono::seconds(2), 0, kSchedulerThread);
  return *pool;
}

SchedulerRegistry& Schedulers() {
  static auto* r = new SchedulerRegistry;
  return *r;
}

using Clock = std::chrono::steady_clock;

// Object ids with a batch in progress, of all schedulers.
std::atomic<int> g_busy_ids{0};
std::atomic<int64_t> g_gather_wait_ms{kGatherWait.count()};

// Asks the schedulers' turns when their lone requests' waits end: one
// thread for all of them, there only while some wait is ahead (it ends
// after a few idle seconds). A thread that cannot be started makes no
// request wait.
class WakeTimer {
 public:
  static WakeTimer& Get() {
    static auto* timer = new WakeTimer;  // never destroyed: see SchedulerPool
    return *timer;
  }
  bool WakeAt(Clock::time_point at, std::weak_ptr<TaskScheduler> scheduler, std::function<void()> wake) {
    std::lock_guard lock(mu_);
    if (!running_) {
      if (thread_.joinable()) thread_.join();  // it ended: it holds the lock no more
      absl::StatusOr<std::jthread> t = utils::StartThread([this](std::stop_token) { Loop(); });
      if (!t.ok()) {
        LOG_EVERY_T(WARNING, 10) << absl::StrFormat(kGatherTimerNotStarted, t.status().message());
        return false;
      }
      thread_ = *std::move(t);
      running_ = true;
    }
    due_.emplace(at, Entry{std::move(scheduler), std::move(wake)});
    cv_.notify_one();
    return true;
  }

 private:
  struct Entry {
    std::weak_ptr<TaskScheduler> scheduler;
    std::function<void()> wake;
  };
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (due_.empty()) {
        cv_.wait_for(lock, kIdleEnd, [&] { return !due_.empty(); });
        if (due_.empty()) {
          running_ = false;
          return;
        }
      }
      const Clock::time_point first = due_.begin()->first;
      if (Clock::now() < first) {
        cv_.wait_until(lock, first);
        continue;
      }
      Entry e = std::move(due_.begin()->second);
      due_.erase(due_.begin());
      lock.unlock();
      // The scheduler may be gone: then nothing waits.
      if (std::shared_ptr<TaskScheduler> s = e.scheduler.lock()) e.wake();
      lock.lock();
    }
  }
  static constexpr std::chrono::seconds kIdleEnd{3};
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, Entry> due_;
  bool running_ = false;
  std::jthread thread_;
};

std::string RequestsString(const std::vector<RequestPtr>& requests) {
  return absl::StrCat("[", absl::StrJoin(requests, " ", [](std::string* out, const RequestPtr& r) {
                        out->append(r->String());
                      }), "]");
}

// The list without the tasks whose ids are in `drop`, in order.
TaskList RemoveTasks(const TaskList& list, const std::set<std::string>& drop) {
  TaskList out;
  for (const TaskPtr& t : list) {
    if (drop.count(t->GetTaskID()) == 0) out.push_back(t);
  }
  return out;
}

}  // namespace

void SetGatherWaitForTest(std::chrono::milliseconds wait) { g_gather_wait_ms.store(wait.count()); }

TaskScheduler::TaskScheduler(std::string cloud_uuid, int max_waiting)
    : cloud_uuid_(std::move(cloud_uuid)),
      max_waiting_(max_waiting),
      gather_wait_(std::chrono::milliseconds(g_gather_wait_ms.load())) {}

// Every turn of the loop holds the scheduler: once the last reference
// goes, no turn runs or is queued.
TaskScheduler::~TaskScheduler() {
  stopped_.store(true);
  g_busy_ids.fetch_sub(reported_busy_);
}

void TaskScheduler::Start() {
  if (started_.exchange(true)) return;
  LOG(INFO) << absl::StrFormat(kStartingScheduler, utils::LogSafe(cloud_uuid_));
  strand_ = std::make_shared<utils::Strand>(SchedulerPool());
  kick_ready_.store(true, std::memory_order_release);
  Kick();
}

void TaskScheduler::Join() {
  std::unique_lock lock(end_mu_);
  end_cv_.wait(lock, [&] { return !started_.load() || loop_ended_.load(); });
}

void TaskScheduler::Kick() {
  if (!kick_ready_.load(std::memory_order_acquire)) return;
  if (kicked_.exchange(true)) return;
  std::shared_ptr<TaskScheduler> self = weak_from_this().lock();
  if (self == nullptr) {
    kicked_.store(false);
    return;
  }
  if (!strand_->Post([self] { self->Drain(); })) {
    // No thread to be had: the turn runs here, so that what was handed
    // over is handled now rather than left until the next hand-over.
    LOG_EVERY_T(WARNING, 10) << absl::StrFormat(kSchedulerHere, utils::LogSafe(cloud_uuid_));
    strand_->RunHere();
  }
}

bool TaskScheduler::QueueRequest(RequestPtr request) {
  // Reconciles are one per cloud at most (de-duplicated): never refused for
  // the others' backlog.
  const bool counted = request->GetType() != kReconcile;
  if (counted && waiting_.fetch_add(1) >= max_waiting_) {
    waiting_.fetch_sub(1);
    return false;
  }
  puts_.fetch_add(1);
  for (int i = 0; i < kPutAttempts; ++i) {
    if (inbox_.TryPutFirst(request, kPutWait)) {
      Kick();
      return true;
    }
  }
  puts_.fetch_sub(1);
  if (counted) waiting_.fetch_sub(1);
  return false;
}

bool TaskScheduler::NotifyTaskDone(const TaskList& tasks) {
  puts_.fetch_add(1);
  for (int i = 0; i < kPutAttempts; ++i) {
    if (inbox_.TryPutSecond(tasks, kPutWait)) {
      Kick();
      return true;
    }
  }
  puts_.fetch_sub(1);
  return false;
}

bool TaskScheduler::HandBackTaskDone(const TaskList& tasks) {
  puts_.fetch_add(1);
  while (!Stopped()) {
    if (inbox_.TryPutSecond(tasks, kPutWait)) {
      Kick();
      return true;
    }
    // Full: the loop's turn is queued, or runs here without a thread.
    Kick();
  }
  puts_.fetch_sub(1);
  return false;
}

bool TaskScheduler::Idle() const {
  // The puts first: when every put seen has been handled, holds_work_ was
  // written after the last of them.
  const int64_t puts = puts_.load();
  return handled_.load() == puts && !holds_work_.load();
}

void TaskScheduler::StopScheduler() {
  stopped_.store(true);
  Kick();
}

void TaskScheduler::StateInfo() {
  dump_requested_.store(true);
  Kick();
}

void TaskScheduler::Drain() {
  // From here on a hand-over queues the next turn.
  kicked_.store(false);
  const std::string name = absl::StrFormat(kSchedulerLoopName, utils::LogSafe(cloud_uuid_));
  while (!Stopped()) {
    if (dump_requested_.exchange(false)) DumpState();
    // Everything handed over by now is taken in before any batch is cut,
    // so that requests of one object id queued together go in one batch
    // (one round of EC2 look-ups and moves for all of them) instead of the
    // first alone and the rest behind it. Bounded, so that a steady stream
    // still has its batches cut.
    int64_t taken = 0;
    while (taken < static_cast<int64_t>(kLoopQueueCapacity) && !Stopped()) {
      auto item = inbox_.Take(std::chrono::milliseconds(0));
      if (!item.has_value()) break;
      ++taken;
      LoopStep(name, [&] { TakeIn(std::move(*item)); });
    }
    // A lone request's wait for company ended: the pass cuts its batch.
    const bool wait_ended = wait_ended_.exchange(false);
    if ((taken == 0 && !wait_ended) || Stopped()) break;
    LoopStep(name, [&] { ProcessPendingRequests(); });
    ReportBusy();
    holds_work_.store(!pending_requests_.empty() || !scheduled_tasks_.empty());
    handled_.fetch_add(taken);
  }
  // Tasks out at the runner that found no worker there (none could be
  // started) are run once one can: this cloud's next batch, which would
  // try again, waits for them.
  if (!Stopped() && !scheduled_tasks_.empty()) GetTaskRunner()->EnsureWorker();
  if (Stopped()) {
    g_busy_ids.fetch_sub(reported_busy_);
    reported_busy_ = 0;
  }
  if (Stopped() && !loop_ended_.load()) {
    LOG(INFO) << absl::StrFormat(kStoppingScheduler, utils::LogSafe(cloud_uuid_));
    {
      std::lock_guard lock(end_mu_);
      loop_ended_.store(true);
    }
    end_cv_.notify_all();
  }
}

void TaskScheduler::TakeIn(LoopInbox<RequestPtr, TaskList>::Item item) {
  if (item.index() == 0) {
    RequestPtr request = std::move(std::get<0>(item));
    LOG(INFO) << absl::StrFormat(kReceivedRequest, request->String());
    AddPending(std::move(request));
  } else {
    const TaskList& tasks = std::get<1>(item);
    for (const TaskPtr& t : tasks) LOG(INFO) << absl::StrFormat(kTaskDoneLine, t->GetTaskID());
    RemoveDone(tasks);
  }
}

void TaskScheduler::ReportBusy() {
  const int busy = static_cast<int>(scheduled_tasks_.size());
  if (busy != reported_busy_) g_busy_ids.fetch_add(busy - reported_busy_);
  reported_busy_ = busy;
}

bool TaskScheduler::WaitsForCompany(const std::string& object_id, const std::vector<RequestPtr>& pending,
                                    Clock::time_point* due) {
  if (gather_wait_.count() <= 0 || pending.size() != 1) return false;
  const RequestType type = pending.front()->GetType();
  if (type != kAttachIp && type != kDetachIp) return false;
  // Only while other clouds' (or this cloud's other) batches are in
  // progress: a cloud alone is served at once. What this scheduler counts
  // in the process-wide number is what it last reported: batches that
  // ended in this pass are still in it.
  if (g_busy_ids.load() - reported_busy_ <= 0 && scheduled_tasks_.empty()) return false;
  auto since = pending_since_.find(object_id);
  if (since == pending_since_.end()) return false;
  *due = since->second + gather_wait_;
  return Clock::now() < *due;
}

void TaskScheduler::AddPending(RequestPtr request) {
  if (pending_requests_.count(request->GetObjectID()) == 0) pending_since_[request->GetObjectID()] = Clock::now();
  auto& list = pending_requests_[request->GetObjectID()];
  const bool duplicate_reconcile =
      request->GetType() == kReconcile &&
      std::any_of(list.begin(), list.end(), [](const RequestPtr& r) { return r->GetType() == kReconcile; });
  if (!duplicate_reconcile) list.push_back(std::move(request));
}

void TaskScheduler::ProcessPendingRequests() {
  std::vector<std::string> waiting;
  std::map<std::string, RequestPtr> held_back;
  TaskList refused;
  std::optional<Clock::time_point> wake;
  for (auto it = pending_requests_.begin(); it != pending_requests_.end();) {
    const std::string id = it->first;
    if (scheduled_tasks_.count(id) != 0) {
      waiting.push_back(utils::LogSafe(id));
      ++it;
      continue;
    }
    if (Clock::time_point due; WaitsForCompany(id, it->second, &due)) {
      if (!wake.has_value() || due < *wake) wake = due;
      waiting.push_back(utils::LogSafe(id));
      ++it;
      continue;
    }
    pending_since_.erase(id);
    std::vector<RequestPtr> batch;
    RequestPtr reconcile;
    if (it->second.size() >= 2) {
      for (RequestPtr& r : it->second) {
        if (r->GetType() == kReconcile) {
          reconcile = std::move(r);
        } else {
          batch.push_back(std::move(r));
        }
      }
    } else {
      batch = std::move(it->second);
    }
    it = pending_requests_.erase(it);
    // The batch's requests wait no more: their tasks are made now.
    waiting_.fetch_sub(static_cast<int>(
        std::count_if(batch.begin(), batch.end(), [](const RequestPtr& r) { return r->GetType() != kReconcile; })));
    const size_t refused_before = refused.size();
    TaskList tasks = batch.empty() ? TaskList{} : GenerateTasks(id, batch, &refused);
    // Counted before the runner may start them.
    ReportBusy();
    if (!GetTaskRunner()->QueueTasks(tasks)) {
      // A batch that cannot reach the runner fails back here, so that its
      // object id is not held for good.
      LOG(ERROR) << absl::StrFormat(kRunnerRefusedBatch, utils::LogSafe(id));
      for (const TaskPtr& t : tasks) t->Fail(kRunnerQueueFull);
      refused.insert(refused.end(), tasks.begin(), tasks.end());
    }
    // A reconcile that is owed learns of its run once its batch ended.
    for (const RequestPtr& r : batch) {
      if (std::shared_ptr<ReconcileTicket> ticket = TicketOf(*r)) {
        if (refused.size() > refused_before) ticket->Defer(kMissedTasksRefused);
        if (scheduled_tasks_.count(id) != 0) batch_tickets_[id].push_back(std::move(ticket));
      }
    }
    if (reconcile != nullptr) {
      held_back[id] = std::move(reconcile);
      waiting.push_back(utils::LogSafe(id));
    }
  }
  bool again = false;
  if (wake.has_value() && (wake_asked_ <= Clock::now() || *wake < wake_asked_)) {
    std::weak_ptr<TaskScheduler> self = weak_from_this();
    if (WakeTimer::Get().WakeAt(*wake, self, [self] {
          if (auto s = self.lock()) {
            s->wait_ended_.store(true);
            s->Kick();
          }
        })) {
      wake_asked_ = *wake;
    } else {
      // Nothing would end the wait: the lone requests go now.
      for (auto& [id, since] : pending_since_) since = Clock::time_point{};
      again = true;
    }
  }
  for (auto& [id, reconcile] : held_back) {
    if (pending_requests_.count(id) == 0) pending_since_[id] = Clock::now();
    pending_requests_[id] = {std::move(reconcile)};
    // A batch that made no task leaves its reconcile free to run now.
    if (scheduled_tasks_.count(id) == 0) again = true;
  }
  LOG(INFO) << absl::StrFormat(kPendingRequests, absl::StrCat("[", absl::StrJoin(waiting, " "), "]"));
  if (!refused.empty()) {
    ProcessTaskDone(refused);  // runs the pass again
  } else if (again) {
    ProcessPendingRequests();
  }
}

TaskList TaskScheduler::GenerateTasks(const std::string& object_id, const std::vector<RequestPtr>& batch,
                                      TaskList* refused) {
  const std::string text = RequestsString(batch);
  LOG(INFO) << absl::StrFormat(kGeneratingTasks, text);
  // What got no notification is reported by nothing: owed no more.
  absl::Cleanup generated = [&batch] { GetOwedStatuses().Generated(batch); };
  CloudAgentPtr agent = GetCloudAgent(batch.front()->GetCloudUUID());
  if (agent == nullptr) {
    LOG(INFO) << absl::StrFormat(kCloudNotInitialized, text);
    return {};
  }
  std::shared_ptr<TaskGenerator> generator = agent->GetTaskGenerator();
  // Tasks the generator starts before it ends are the batch's (scheduled
  // first, so that their completions find them) and at the runner already.
  std::set<const Task*> started;
  auto start = [&](const TaskList& early) {
    auto& scheduled = scheduled_tasks_[object_id];
    scheduled.insert(scheduled.end(), early.begin(), early.end());
    for (const TaskPtr& t : early) started.insert(t.get());
    ReportBusy();
    if (!GetTaskRunner()->QueueTasks(early)) {
      LOG(ERROR) << absl::StrFormat(kRunnerRefusedBatch, utils::LogSafe(object_id));
      for (const TaskPtr& t : early) t->Fail(kRunnerQueueFull);
      refused->insert(refused->end(), early.begin(), early.end());
    }
  };
  TaskList tasks = generator ? generator->GenerateTasks(batch, start) : TaskList{};
  if (tasks.empty()) {
    LOG(INFO) << absl::StrFormat(kTasksNotGenerated, text);
    return tasks;
  }
  TaskList rest;
  auto& scheduled = scheduled_tasks_[object_id];
  for (const TaskPtr& t : tasks) {
    if (started.count(t.get()) != 0) continue;
    scheduled.push_back(t);
    rest.push_back(t);
  }
  return rest;
}

void TaskScheduler::ProcessTaskDone(const TaskList& tasks) {
  RemoveDone(tasks);
  ProcessPendingRequests();
}

void TaskScheduler::RemoveDone(const TaskList& tasks) {
  for (const TaskPtr& t : tasks) {
    auto it = scheduled_tasks_.find(t->GetRequestObjectID());
    if (it == scheduled_tasks_.end()) {
      LOG(ERROR) << absl::StrFormat(kTaskNotScheduled, t->String());
      continue;
    }
    TaskList rest = RemoveTasks(it->second, {t->GetTaskID()});
    if (rest.empty()) {
      batch_tickets_.erase(it->first);
      scheduled_tasks_.erase(it);
    } else {
      it->second = std::move(rest);
    }
  }
}

void TaskScheduler::DumpState() {
  LOG(INFO) << kSchedulerStateStart;
  for (const auto& [id, list] : pending_requests_) {
    for (const RequestPtr& r : list) LOG(INFO) << absl::StrFormat(kSchedulerPending, utils::LogSafe(id), r->String());
  }
  LOG(INFO) << absl::StrFormat(kSchedulerState, Stopped() ? "true" : "false");
  for (const auto& [id, list] : scheduled_tasks_) {
    for (const TaskPtr& t : list) LOG(INFO) << absl::StrFormat(kSchedulerScheduled, utils::LogSafe(id), t->String());
  }
  LOG(INFO) << kSchedulerStateEnd;
}

TaskSchedulerPtr CreateTaskSchedulerInstance(const std::string& cloud_uuid, int max_waiting) {
  SchedulerRegistry& r = Schedulers();
  std::lock_guard lock(r.mu);
  auto& slot = r.schedulers[cloud_uuid];
  if (slot == nullptr) {
    slot = std::make_shared<TaskScheduler>(cloud_uuid, max_waiting);
    slot->Start();
  }
  return slot;
}

TaskSchedulerPtr GetTaskSchedulerInstance(const std::string& cloud_uuid) {
  SchedulerRegistry& r = Schedulers();
  std::lock_guard lock(r.mu);
  auto it = r.schedulers.find(cloud_uuid);
  return it == r.schedulers.end() ? nullptr : it->second;
}

std::vector<TaskSchedulerPtr> TaskSchedulers() {
  SchedulerRegistry& r = Schedulers();
  std::lock_guard lock(r.mu);
  std::vector<TaskSchedulerPtr> all;
  for (const auto& [id, s] : r.schedulers) all.push_back(s);
  return all;
}

void RemoveTaskSchedulerInstance(const std::string& cloud_uuid) {
  std::vector<TaskSchedulerPtr> ended;
  {
    SchedulerRegistry& r = Schedulers();
    std::lock_guard lock(r.mu);
    ended = TakeEndedLocked(r);
    if (auto it = r.schedulers.find(cloud_uuid); it != r.schedulers.end()) {
      it->second->StopScheduler();
      r.retired.push_back(std::move(it->second));
      r.schedulers.erase(it);
    }
  }
  for (const TaskSchedulerPtr& s : ended) s->Join();
}

void StopTaskSchedulers() {
  std::vector<TaskSchedulerPtr> all;
  {
    SchedulerRegistry& r = Schedulers();
    std::lock_guard lock(r.mu);
    all = std::move(r.retired);
    r.retired.clear();
    for (auto& [id, s] : r.schedulers) all.push_back(std::move(s));
    r.schedulers.clear();
  }
  for (const TaskSchedulerPtr& s : all) s->StopScheduler();
  for (const TaskSchedulerPtr& s : all) s->Join();
}

}  // namespace kuv::controller::cloudconnector
