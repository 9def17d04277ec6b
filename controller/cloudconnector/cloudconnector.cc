#include "controller/cloudconnector/cloudconnector.h"

#include <glog/logging.h>
#include <google/protobuf/text_format.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <mutex>
#include <thread>
#include <utility>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "cloud_connector_go_rpc.pb.h"
#include "controller/cloudconnector/datastore_client.h"
#include "controller/cloudconnector/ec2_fence.h"
#include "controller/cloudconnector/events.h"
#include "controller/cloudconnector/give_way.h"
#include "controller/cloudconnector/loop_step.h"
#include "controller/cloudconnector/notification.h"
#include "controller/cloudconnector/owed_writes.h"
#include "controller/cloudconnector/requests.h"
#include "controller/cloudconnector/rpc_caller.h"
#include "controller/cloudconnector/task_runner.h"
#include "controller/cloudconnector/task_scheduler.h"
#include "controller/cloudconnector/texts.h"
#include "controller/cloudconnector/vip_ledger.h"
#include "infra/datastore.h"
#include "utils/backoff.h"
#include "utils/log_safe.h"
#include "utils/sleep.h"
#include "utils/start_thread.h"
#include "vs.pb.h"

namespace kuv::controller::cloudconnector {

namespace {

// The allocator's arenas the role's process makes at most.
constexpr int kArenas = 8;

// How often the plain stop looks whether the accepted work is done.
constexpr std::chrono::milliseconds kDrainLook{20};
// How long before the stop's deadline the statuses of the work it cuts
// short are sent (a quarter of the time left, when that is shorter).
constexpr std::chrono::milliseconds kReportMargin{1000};
// How long a reconcile's queueing, and an EC2 write, wait for an answer of
// the lease when it was not confirmed lately.
constexpr std::chrono::milliseconds kReconcileLeaseWait{1000};
constexpr std::chrono::milliseconds kEc2WriteLeaseWait{5000};

template <class Reply>
std::unique_ptr<Reply> WithStatus(::Syserr status) {
  auto reply = std::make_unique<Reply>();
  reply->set_ret_status(status);
  return reply;
}

// A message on one line, without the fields its schema does not know (the
// type description a request carries among them).
std::string Compact(const google::protobuf::Message& m) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetHideUnknownFields(true);
  std::string out;
  printer.PrintToString(m, &out);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

void LogReceived(const google::protobuf::Message& req) { LOG(INFO) << absl::StrFormat(kReceivedRpc, Compact(req)); }

// Why a scheduler refused a request: its backlog, or its queue stayed full.
std::string NotQueuedText(const TaskScheduler& scheduler, const std::string& cloud) {
  if (scheduler.Backlogged()) return absl::StrFormat(kTooManyWaiting, cloud, scheduler.max_waiting());
  return absl::StrFormat(kRequestNotQueued, cloud);
}

// The ready agent of the cloud id, or none.
CloudAgentPtr ReadyAgent(const std::string& cc_id) {
  CloudAgentPtr agent = GetCloudAgent(cc_id);
  return agent != nullptr && AgentReady(*agent) ? agent : nullptr;
}

}  // namespace

struct CloudConnectorService::OwedReconciles {
  OwedReconciles(std::chrono::milliseconds first, std::chrono::milliseconds cap) : first(first), cap(cap) {}
  struct Entry {
    bool in_flight = false;  // queued, its batch not yet ended
    int misses = 0;          // runs in a row that did not run whole
    std::chrono::steady_clock::time_point next{};
    // The lease was not known since the entry's last run began (the keeper
    // found it so, or the run's EC2 writes were refused for it): a run
    // after the lease's return may well run whole, whatever the back-off.
    bool lease_gap = false;
  };
  // The back-off of runs that did not run whole.
  const std::chrono::milliseconds first, cap;
  std::mutex mu;
  std::condition_variable_any cv;  // under mu: the entries changed
  std::map<std::string, Entry> owed ABSL_GUARDED_BY(mu);
  uint64_t changes ABSL_GUARDED_BY(mu) = 0;
  bool keeper_started ABSL_GUARDED_BY(mu) = false;
  bool stopped ABSL_GUARDED_BY(mu) = false;

  void Changed() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    ++changes;
    cv.notify_all();
  }
  // A reconcile queued for it ended: owed no more when it ran whole.
  void Ended(const std::string& uuid, bool ran, bool writes_deferred, const std::string& missing) {
    std::lock_guard lock(mu);
    auto it = owed.find(uuid);
    if (it == owed.end()) return;
    if (ran) {
      owed.erase(it);
    } else {
      Entry& e = it->second;
      e.in_flight = false;
      e.lease_gap = e.lease_gap || writes_deferred;
      // Tried again soon, later each time, while its runs do not end whole.
      const std::chrono::milliseconds wait = std::max<std::chrono::milliseconds>(
          std::min<std::chrono::milliseconds>(first * (1 << std::min(e.misses, 5)), cap),
          std::chrono::milliseconds(1));
      ++e.misses;
      e.next = std::chrono::steady_clock::now() + wait;
      if (writes_deferred) {
        LOG(WARNING) << absl::StrFormat(kReconcileNotWholeLease, utils::LogSafe(uuid));
      } else {
        LOG(WARNING) << absl::StrFormat(kReconcileNotWhole, utils::LogSafe(uuid),
                                        missing.empty() ? std::string(kMissedNotRun) : missing, wait.count());
      }
    }
    Changed();
  }
};

CloudConnectorService::CloudConnectorService(CloudConnectorOptions options)
    : options_(std::move(options)),
      cloud_places_({options_.max_cloud_reads, options_.max_cloud_reads_total, options_.cloud_read_patience,
                     options_.max_waiting_reads, options_.max_waiting_reads_total}),
      discovery_(options_.discovery_period, options_.cloud_yield_patience) {
  ds_ = options_.ds;
  if (ds_ == nullptr) {
    ds_ = std::make_shared<DatastoreClientImpl>(std::shared_ptr<infra::Datastore>(infra::GetDatastore()));
  }
  rpc_ = options_.rpc != nullptr ? options_.rpc : std::make_shared<CCRpcCallerImpl>();
  notif_infra_ = options_.notif_infra;
  owed_ = std::make_shared<OwedReconciles>(options_.owed_retry_first, options_.owed_retry_cap);
  // With the service, so that its threads are there before the clouds'
  // work; tried again with each notification should it not start.
  StartYieldWatch();
}

CloudConnectorService::~CloudConnectorService() { Stop(); }

void CloudConnectorService::Stop() {
  stopping_.request_stop();
  {
    std::unique_lock lock(start_mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  // Calls waiting for a place, or for their cloud's initialisation, are
  // answered now.
  cloud_places_.Close();
  AnswerWaiting();
  waiting_loop_.request_stop();
  if (waiting_loop_.joinable()) waiting_loop_.join();
  // Cloud notifications still queued are acknowledged without being
  // handled (the stop has begun, which a notification being handled held
  // back until it ended).
  // Nothing gives way or is handled again from now on; what gave way is
  // acknowledged unhandled, as the notifications still queued are.
  yield_watch_.request_stop();
  if (yield_watch_.joinable()) yield_watch_.join();
  std::multimap<std::chrono::steady_clock::duration, CloudItemPtr> gave_way;
  {
    std::lock_guard lock(strands_mu_);
    gave_way.swap(gave_way_);
  }
  gave_way.clear();
  // The loops that hand work on stop first, then those that take it.
  retry_.request_stop();
  if (retry_.joinable()) retry_.join();
  {
    std::lock_guard lock(owed_->mu);
    owed_->stopped = true;
    owed_->Changed();
  }
  owed_keeper_.request_stop();
  if (owed_keeper_.joinable()) owed_keeper_.join();
  // Nothing posts cloud work any more (the stop has begun): what is queued
  // finds the service stopped, and the threads are joined.
  cloud_work_.reset();
  reconcile_.request_stop();
  if (reconcile_.joinable()) reconcile_.join();
  discovery_.Stop();
  StopTaskSchedulers();
  StopTaskRunner();
  GetOwedEc2Writes().Stop();
}

bool CloudConnectorService::Drain(std::chrono::steady_clock::time_point deadline,
                                  const std::function<size_t()>& calls_held) {
  {
    std::shared_lock start(start_mu_);
    if (stopped_) return true;
    std::lock_guard reconcile(reconcile_mu_);
    reconcile_.request_stop();
  }
  // Calls that wait for their cloud's initialisation were not accepted:
  // they are told so rather than left to the grace's end.
  AnswerWaiting();
  {
    // Nor is an owed reconcile queued: a successor's start owes them.
    std::lock_guard lock(owed_->mu);
    owed_->stopped = true;
    owed_->Changed();
  }
  // The statuses of what the stop cuts short go out before the deadline.
  const auto now = std::chrono::steady_clock::now();
  const auto margin = std::clamp<std::chrono::steady_clock::duration>((deadline - now) / 4,
                                                                      std::chrono::steady_clock::duration::zero(),
                                                                      kReportMargin);
  const auto report_at = deadline - margin;
  for (;;) {
    std::vector<std::string> busy;
    for (const TaskSchedulerPtr& s : TaskSchedulers()) {
      if (!s->Idle()) busy.push_back(utils::LogSafe(s->cloud_uuid()));
    }
    const size_t calls = calls_held ? calls_held() : 0;
    if (busy.empty() && calls == 0) {
      // Said before the loops are joined: a discovery refresh that waits
      // on EC2 may hold the join past the deadline.
      LOG(INFO) << kDrained;
      Stop();
      return true;
    }
    if (std::chrono::steady_clock::now() >= report_at) {
      LOG(WARNING) << absl::StrFormat(kNotDrained, calls, absl::StrJoin(busy, " "));
      // Every caller whose request was accepted learns what was done.
      if (const int reported = GetOwedStatuses().ReportCutShort(rpc_.get()); reported > 0) {
        LOG(WARNING) << absl::StrFormat(kStopReported, reported);
      }
      return false;
    }
    std::this_thread::sleep_for(kDrainLook);
  }
}

CloudAgentPtr CloudConnectorService::NewCloudAgent(const ::Cloud& cloud, std::stop_token stop,
                                                   std::stop_token yield) {
  const ::CloudType type = cloud.has_vtype() ? cloud.vtype() : ::CLOUD_NONE;
  if (type != ::CLOUD_AWS) return nullptr;
  discovery_.Start();
  CloudAgentPtr agent = options_.new_agent ? options_.new_agent(cloud, ds_, rpc_, std::move(stop), std::move(yield))
                                            : nullptr;
  if (agent == nullptr) {
    LOG(WARNING) << absl::StrFormat(kAgentNotBuilt, static_cast<int>(type), utils::LogSafe(cloud.uuid()));
    return nullptr;
  }
  agent->SetInfra(notif_infra_);
  return agent;
}

struct CloudConnectorService::StoredBatch {
  explicit StoredBatch(bool start) : start(start) {}
  // The start says how many clouds it made, also none; a retry only when
  // it made some.
  ~StoredBatch() {
    if (start || made.load() > 0) LOG(INFO) << absl::StrFormat(kInitializedClouds, made.load());
  }
  const bool start;
  std::atomic<int> made{0};
};

int CloudConnectorService::InitializeClouds() {
  bool pending = false;
  std::vector<std::shared_ptr<utils::Strand>> here;
  int count = 0;
  {
    std::shared_lock start(start_mu_);
    if (stopped_) return 0;
    count = ReadClouds(true, &pending, &here);
    std::lock_guard lock(clouds_mu_);
    if (pending && !retry_started_) {
      absl::StatusOr<std::jthread> retry = utils::StartThread([this](std::stop_token stop) { RetryClouds(stop); });
      if (retry.ok()) {
        retry_started_ = true;
        retry_ = *std::move(retry);
      } else {
        LOG(ERROR) << absl::StrFormat(kLoopNotStarted, "cloud retry", retry.status().message());
      }
    }
  }
  // No thread for their lines: made here, as a notification's would be on
  // its delivery's thread.
  for (const auto& strand : here) strand->RunHere();
  return count;
}

int CloudConnectorService::ReadClouds(bool start, bool* pending, std::vector<std::shared_ptr<utils::Strand>>* here) {
  bool list = false;
  std::set<std::string> wanted;
  {
    std::lock_guard lock(clouds_mu_);
    list = list_pending_;
    wanted = unread_;
  }
  auto batch = std::make_shared<StoredBatch>(start);
  if (list) {
    absl::StatusOr<std::vector<std::string>> keys = ds_->GetAllKeys(kCloudTable);
    if (!keys.ok()) {
      LOG(ERROR) << absl::StrFormat(kCloudListFailed, utils::LogSafe(std::string(keys.status().message())));
      *pending = true;
      std::lock_guard lock(clouds_mu_);
      listing_failed_ = true;
      return 0;
    }
    std::vector<std::string> made;
    {
      std::lock_guard lock(clouds_mu_);
      list_pending_ = false;
      listing_failed_ = false;
      for (const std::string& uuid : *keys) {
        // Notified while the listing was made: the notification carries it.
        if (noticed_.count(uuid) == 0) unread_.insert(uuid);
      }
      noticed_.clear();
      wanted = unread_;
      if (!start_listed_) {
        // The clouds stored at the start owe the reconcile the start's pass
        // would have queued, once their first agent is made (a
        // notification may have made it already).
        start_listed_ = true;
        for (const std::string& uuid : *keys) {
          if (GetCloudAgent(uuid) != nullptr) {
            made.push_back(uuid);
          } else {
            owed_at_start_.insert(uuid);
          }
        }
      }
    }
    for (const std::string& uuid : made) OweReconcile(uuid);
  }
  int count = 0;
  for (const std::string& uuid : wanted) {
    absl::StatusOr<::Cloud> cloud = ds_->DsGetCloud(uuid);
    std::lock_guard lock(clouds_mu_);
    // A notification of the cloud came meanwhile: it carries the cloud from
    // then on, and this read may be older than it.
    if (unread_.count(uuid) == 0) continue;
    if (!cloud.ok()) {
      LOG(ERROR) << absl::StrFormat(kCloudFetchFailed, utils::LogSafe(uuid));
      // Gone from the datastore: nothing to serve.
      if (absl::IsNotFound(cloud.status())) unread_.erase(uuid);
      continue;
    }
    unread_.erase(uuid);
    // Only AWS clouds get an agent.
    if ((cloud->has_vtype() ? cloud->vtype() : ::CLOUD_NONE) != ::CLOUD_AWS) continue;
    std::shared_ptr<utils::Strand> strand;
    if (!QueueStoredCloud(uuid, *cloud, batch, &strand)) here->push_back(std::move(strand));
    ++count;
  }
  std::lock_guard lock(clouds_mu_);
  *pending = list_pending_ || !unread_.empty();
  return count;
}

bool CloudConnectorService::QueueStoredCloud(const std::string& uuid, const ::Cloud& cloud,
                                             const std::shared_ptr<StoredBatch>& batch,
                                             std::shared_ptr<utils::Strand>* strand) {
  auto item = std::make_shared<CloudItem>();
  item->n.type = kStoredCloud;
  item->n.table = kCloudTable;
  item->n.uuid = uuid;
  item->n.config = std::make_shared<::Cloud>(cloud);
  // Any later notification of the cloud carries a newer state of it.
  item->is_update = true;
  item->batch = batch;
  LinePlace place = QueueOnCloudLine(uuid, false);
  item->number = place.number;
  *strand = std::move(place.strand);
  StartYieldWatch();
  return (*strand)->Post([this, item = CloudItemPtr(std::move(item))] { RunCloudItem(item); });
}

void CloudConnectorService::RetryClouds(std::stop_token stop) {
  utils::Backoff backoff(options_.cloud_retry_first, options_.cloud_retry_cap);
  for (;;) {
    const std::chrono::milliseconds wait = backoff.Next();
    {
      std::lock_guard lock(clouds_mu_);
      if (list_pending_) {
        LOG(WARNING) << absl::StrFormat(kCloudsNotListed, wait.count());
      } else {
        LOG(WARNING) << absl::StrFormat(kCloudsLeft, static_cast<int>(unread_.size()), wait.count());
      }
    }
    utils::SleepFor(wait, stop);
    if (stop.stop_requested()) return;
    bool pending = false;
    std::vector<std::shared_ptr<utils::Strand>> here;
    {
      std::shared_lock start(start_mu_);
      if (stopped_) return;
      ReadClouds(false, &pending, &here);
    }
    for (const auto& strand : here) strand->RunHere();
    if (stopping_.stop_requested()) return;
    if (!pending) return;
  }
}

CloudConnectorService::LinePlace CloudConnectorService::QueueOnCloudLine(const std::string& uuid, bool is_delete) {
  LinePlace place;
  std::lock_guard lock(strands_mu_);
  CloudLine& line = cloud_strands_[uuid];
  if (line.strand == nullptr) line.strand = std::make_shared<utils::Strand>(*cloud_work_);
  place.strand = line.strand;
  place.number = ++line.queued;
  (is_delete ? line.last_delete : line.last_change) = place.number;
  // What is being handled gives way now rather than at its end: an
  // initialisation may wait on the cloud for minutes (a wrong key's
  // attempts, an account that does not answer).
  if (line.running != 0 && (is_delete || line.running_is_update)) line.running_stop->request_stop();
  // One that gave way is not handled again: this one, later, does what it
  // would have done (a create or an update carries the whole cloud).
  if (line.yielded != 0) {
    auto it = std::find_if(gave_way_.begin(), gave_way_.end(),
                           [&](const auto& entry) { return entry.second->n.uuid == uuid; });
    if (it != gave_way_.end()) {
      place.dropped = it->second;
      gave_way_.erase(it);
    }
    line.yielded = 0;
  }
  if (is_delete) {
    place.withdrawn = GetCloudAgent(uuid);
    if (place.withdrawn != nullptr) DeleteCloudAgent(uuid);
  }
  ++lines_changed_;
  lines_cv_.notify_all();
  return place;
}

std::optional<CloudConnectorService::Turn> CloudConnectorService::BeginOnCloudLine(const CloudItem& item) {
  const uint64_t number = item.number;
  std::lock_guard lock(strands_mu_);
  CloudLine& line = cloud_strands_[item.n.uuid];
  line.begun = std::max(line.begun, number);
  if (line.handed_on == number) line.handed_on = 0;
  // The strand runs its items in order: whatever is numbered later is still
  // queued behind this one.
  if (line.last_delete > number || (item.is_update && !item.is_delete && line.last_change > number)) {
    if (!item.is_delete) line.change_ended = std::max(line.change_ended, number);
    return std::nullopt;
  }
  line.running = number;
  line.running_is_update = item.is_update && !item.is_delete;
  line.running_stop = std::make_shared<std::stop_source>();
  line.running_is_init = !item.is_delete;
  line.running_since = std::chrono::steady_clock::now();
  line.running_spent = item.spent;
  line.running_yield = std::make_shared<std::stop_source>();
  line.yield_asked = false;
  ++cloud_running_;
  return Turn{line.running_stop->get_token(), line.running_yield->get_token()};
}

void CloudConnectorService::EndOnCloudLine(const CloudItemPtr& item, bool gave_way, bool heard) {
  std::lock_guard lock(strands_mu_);
  auto it = cloud_strands_.find(item->n.uuid);
  if (it == cloud_strands_.end() || it->second.running != item->number) return;
  --cloud_running_;
  ++lines_changed_;
  lines_cv_.notify_all();
  CloudLine& line = it->second;
  line.running = 0;
  line.running_stop = nullptr;
  line.running_yield = nullptr;
  if (!gave_way && !item->is_delete) line.change_ended = std::max(line.change_ended, item->number);
  if (gave_way && line.queued == item->number) {
    // Handled again once a thread is free; the line stays for it.
    item->spent = line.running_spent + SpentBy(std::chrono::steady_clock::now() - line.running_since, heard);
    line.yielded = item->number;
    gave_way_.emplace(item->spent, item);
    return;
  }
  // Nothing queued behind it: the next notification of the cloud starts a
  // line of its own (the strand lives on while its last item ends).
  if (line.queued == item->number) cloud_strands_.erase(it);
}

void CloudConnectorService::RunCloudItem(const CloudItemPtr& item) {
  std::shared_lock start(start_mu_);
  if (stopped_) return;
  const infra::Notification& n = item->n;
  const std::optional<Turn> turn = BeginOnCloudLine(*item);
  if (!turn.has_value()) {
    LOG(INFO) << absl::StrFormat(kNotificationSuperseded, utils::LogSafe(n.type), utils::LogSafe(n.uuid));
    return;
  }
  UpdateOutcome outcome = UpdateOutcome::kDone;
  bool heard = true;
  absl::Cleanup end = [&] { EndOnCloudLine(item, outcome == UpdateOutcome::kGaveWay, heard); };
  if (item->is_delete) {
    CloudDelete(n);
    return;
  }
  outcome = CloudUpdate(n, turn->stop, turn->yield, &heard);
  if (outcome == UpdateOutcome::kMade && item->batch != nullptr) {
    const auto* cloud = dynamic_cast<const ::Cloud*>(n.config.get());
    LOG(INFO) << absl::StrFormat(kInitializedCloud, utils::LogSafe(cloud != nullptr ? cloud->name() : n.uuid));
    ++item->batch->made;
  }
  if (outcome == UpdateOutcome::kMade) {
    // The reconcile loop's pass at the start came before the first agent
    // of a cloud the start found stored: its reconcile is owed now, as
    // that pass would have queued it, whichever notification made it.
    bool owed = false;
    {
      std::lock_guard lock(clouds_mu_);
      owed = owed_at_start_.erase(n.uuid) > 0;
    }
    if (owed) OweReconcile(n.uuid);
  }
}

void CloudConnectorService::StartYieldWatch() {
  std::lock_guard lock(strands_mu_);
  if (yield_watch_started_) return;
  absl::StatusOr<std::jthread> watch = utils::StartThread([this](std::stop_token stop) { YieldLoop(stop); });
  if (!watch.ok()) {
    // Tried again with the next notification; meanwhile nothing gives way.
    LOG_EVERY_T(ERROR, 10) << absl::StrFormat(kLoopNotStarted, "cloud notification", watch.status().message());
    return;
  }
  yield_watch_started_ = true;
  yield_watch_ = *std::move(watch);
}

void CloudConnectorService::YieldLoop(std::stop_token stop) {
  // How often the runs are looked at while work waits for a thread.
  constexpr std::chrono::milliseconds kLook{100};
  std::unique_lock lock(strands_mu_);
  while (!stop.stop_requested()) {
    const auto now = std::chrono::steady_clock::now();
    size_t fresh = 0;       // new notifications that wait for a thread
    size_t handed_on = 0;   // of those that gave way, handed back and not yet begun
    size_t giving_way = 0;  // asked to, and not yet ended
    std::vector<GiveWayRun> runs;
    std::vector<std::pair<const std::string*, CloudLine*>> run_lines;
    for (auto& [uuid, line] : cloud_strands_) {
      if (line.running == 0) {
        if (line.queued > line.begun) ++fresh;
        if (line.handed_on != 0) ++handed_on;
        continue;
      }
      // A delete makes nothing and waits on no cloud.
      if (!line.running_is_init) continue;
      if (line.yield_asked) {
        ++giving_way;
        continue;
      }
      runs.push_back({line.running_spent, line.running_since});
      run_lines.emplace_back(&uuid, &line);
    }
    if (cloud_running_ >= kCloudWorkThreads) {
      // New notifications first (nothing spent), then those that gave way.
      std::vector<GiveWayClock::duration> waiting(fresh, GiveWayClock::duration::zero());
      for (const auto& [spent, item] : gave_way_) waiting.push_back(spent);
      for (const size_t i : ChooseGiveWay(runs, waiting, giving_way, now, options_.cloud_yield_patience)) {
        CloudLine& line = *run_lines[i].second;
        line.yield_asked = true;
        line.running_yield->request_stop();
        LOG(INFO) << absl::StrFormat(
            kInitGivesWay, utils::LogSafe(*run_lines[i].first),
            std::chrono::duration_cast<std::chrono::milliseconds>(now - line.running_since).count(), kCloudWorkThreads);
      }
    }
    // Those that gave way go back to their lines while threads are free and
    // no new notification waits, one for each free thread, least spent
    // first.
    while (!gave_way_.empty() && fresh == 0 && cloud_running_ + handed_on < kCloudWorkThreads) {
      CloudItemPtr item = std::move(gave_way_.begin()->second);
      gave_way_.erase(gave_way_.begin());
      CloudLine& line = cloud_strands_[item->n.uuid];
      line.yielded = 0;
      line.handed_on = item->number;
      ++handed_on;
      std::shared_ptr<utils::Strand> strand = line.strand;
      if (!strand->Post([this, item] { RunCloudItem(item); })) {
        // No thread at all: handled here, as the delivery would.
        lock.unlock();
        item = nullptr;
        strand->RunHere();
        lock.lock();
      }
    }
    const uint64_t seen = lines_changed_;
    if (fresh > 0 || !gave_way_.empty()) {
      lines_cv_.wait_for(lock, stop, kLook, [&] { return lines_changed_ != seen; });
    } else {
      lines_cv_.wait(lock, stop, [&] { return lines_changed_ != seen; });
    }
  }
}

size_t CloudConnectorService::CloudLinesForTest() {
  std::lock_guard lock(strands_mu_);
  return cloud_strands_.size();
}

bool CloudConnectorService::RegisterUnlessStopped(const std::string& uuid, const CloudAgentPtr& agent,
                                                  std::stop_token stop) {
  std::lock_guard lock(strands_mu_);
  if (stop.stop_requested()) return false;
  if (agent != nullptr) {
    AddCloudAgent(agent);
  } else {
    DeleteCloudAgent(uuid);
  }
  return true;
}

void CloudConnectorService::HandleNotification(infra::Notification n, std::function<void()> done) {
  absl::Cleanup drop = [&done] {
    if (done) done();
  };
  // One that gave way and this one supersedes: acknowledged after the lock.
  CloudItemPtr superseded;
  std::shared_lock start(start_mu_);
  if (stopped_) return;
  LOG(INFO) << absl::StrFormat(kNotificationLine, utils::LogSafe(n.type), utils::LogSafe(n.table),
                               utils::LogSafe(n.uuid));
  const bool cloud = n.table == kCloudTable;
  const bool sys = n.table == kSysConfigTable;
  const bool vs = n.table == kVirtualServiceTable;
  if (!cloud && !sys && !vs) {
    LOG(ERROR) << absl::StrFormat(kUnregisteredTable, utils::LogSafe(n.table));
    return;
  }
  const bool is_delete = n.type == "DELETE";
  if (!is_delete && n.type != "CREATE" && n.type != "UPDATE") {
    LOG(ERROR) << absl::StrFormat(kUnrecognizedType, utils::LogSafe(n.type));
    return;
  }
  if (vs) {
    // What the reconcile's sweep may rely on: which addresses a virtual
    // service holds, and that a deleted one is gone.
    if (is_delete) {
      GetVipLedger().NoteDeleted(n.uuid);
    } else if (const auto* v = dynamic_cast<const ::VirtualService*>(n.config.get())) {
      GetVipLedger().NoteVs(*v);
    }
  } else if (sys) {
    // The refreshes run on the discovery's pool, side by side: a cloud whose
    // refresh waits on a bad proxy holds back neither the others nor the
    // next configuration change.
    SysConfigUpdate(dynamic_cast<const ::SystemConfiguration*>(n.config.get()), discovery_);
  } else {
    // Acknowledged once the item has run, or when it goes unrun.
    auto item = std::make_shared<CloudItem>();
    item->ack = std::shared_ptr<void>(nullptr, [done = std::move(done)](void*) {
      if (done) done();
    });
    done = nullptr;
    item->is_delete = is_delete;
    item->is_update = n.type == "UPDATE";
    LinePlace place;
    {
      // From now on the notifications carry the cloud: a read of the store
      // that the start left to try again makes it no more. Queued on its
      // line under the same lock, so that a call for the cloud never finds
      // it neither still to be read nor queued.
      std::lock_guard lock(clouds_mu_);
      unread_.erase(n.uuid);
      if (list_pending_) noticed_.insert(n.uuid);
      place = QueueOnCloudLine(n.uuid, is_delete);
    }
    item->number = place.number;
    if (place.withdrawn != nullptr) {
      discovery_.Cancel(place.withdrawn.get());
      if (place.withdrawn->GetAgentLogger() != nullptr) place.withdrawn->GetAgentLogger()->Close();
    }
    superseded = std::move(place.dropped);
    std::shared_ptr<utils::Strand> strand = std::move(place.strand);
    const std::string uuid = n.uuid;
    item->n = std::move(n);
    StartYieldWatch();
    if (!strand->Post([this, item = CloudItemPtr(std::move(item))] { RunCloudItem(item); })) {
      // No thread could be started for the cloud's line: its queued
      // notifications are handled here, on the delivery's thread, rather
      // than lost. Outside the start lock, which they take themselves.
      start.unlock();
      LOG_EVERY_T(WARNING, 10) << absl::StrFormat(kCloudLineHere, utils::LogSafe(uuid));
      strand->RunHere();
    }
  }
}

CloudConnectorService::UpdateOutcome CloudConnectorService::CloudUpdate(const infra::Notification& n,
                                                                        std::stop_token stop, std::stop_token yield,
                                                                        bool* heard) {
  const auto* cloud = dynamic_cast<const ::Cloud*>(n.config.get());
  if (cloud == nullptr) {
    LOG(ERROR) << absl::StrFormat(kCloudFetchFailed, utils::LogSafe(n.uuid));
    return UpdateOutcome::kDone;
  }
  // The agent's initialisation talks to the cloud, under no lock.
  // Superseded, giving way or stopped with the service, it ends early.
  std::stop_source either;
  const std::stop_callback on_stop(stop, [&either] { either.request_stop(); });
  const std::stop_callback on_service(stopping_.get_token(), [&either] { either.request_stop(); });
  CloudAgentPtr agent = NewCloudAgent(*cloud, either.get_token(), yield);
  auto drop = [&agent] {
    if (agent != nullptr && agent->GetAgentLogger() != nullptr) agent->GetAgentLogger()->Close();
  };
  if (stopping_.stop_requested()) {
    // The service stops: what the cut initialisation saw says nothing.
    drop();
    return UpdateOutcome::kDone;
  }
  if (yield.stop_requested() && !stop.stop_requested() && agent != nullptr) {
    const std::shared_ptr<const ::CloudStatus> status = agent->GetCloudStatus();
    if (status == nullptr || status->state() == ::CLOUD_STATE_IN_PROGRESS) {
      // Cut short: the cloud keeps what it had until the agent is made
      // again.
      *heard = agent->HeardFromCloud();
      drop();
      return UpdateOutcome::kGaveWay;
    }
    // Its initialisation ended before it gave way: taken as it is.
  }
  CloudAgentPtr previous = GetCloudAgent(n.uuid);
  // The scheduler is there before the agent can be found: a call that
  // finds the agent ready finds where to queue its request. Only this
  // cloud's line makes or removes it.
  const bool had_scheduler = GetTaskSchedulerInstance(n.uuid) != nullptr;
  if (agent != nullptr) CreateTaskSchedulerInstance(n.uuid, options_.max_waiting_requests);
  if (!RegisterUnlessStopped(n.uuid, agent, stop)) {
    // A later notification of the cloud takes over; the cloud keeps what
    // it had until then (no scheduler, if it had none).
    LOG(INFO) << absl::StrFormat(kCloudUpdateStopped, utils::LogSafe(n.type), utils::LogSafe(n.uuid));
    if (agent != nullptr && !had_scheduler) RemoveTaskSchedulerInstance(n.uuid);
    drop();
    return UpdateOutcome::kDone;
  }
  if (agent == nullptr && previous != nullptr) {
    RemoveTaskSchedulerInstance(n.uuid);
    ForgetOwedReconcile(n.uuid);
  }
  if (previous != nullptr && previous != agent) {
    discovery_.Cancel(previous.get());
    if (previous->GetAgentLogger() != nullptr) previous->GetAgentLogger()->Close();
  }
  return agent != nullptr ? UpdateOutcome::kMade : UpdateOutcome::kDone;
}

void CloudConnectorService::CloudDelete(const infra::Notification& n) {
  // The cloud's own line runs its notifications one at a time: no lock
  // over the clouds is needed, and none is held.
  CloudAgentPtr previous = GetCloudAgent(n.uuid);
  DeleteCloudAgent(n.uuid);
  RemoveTaskSchedulerInstance(n.uuid);
  GetVipLedger().ForgetCloud(n.uuid);
  ForgetOwedReconcile(n.uuid);
  if (previous != nullptr) {
    discovery_.Cancel(previous.get());
    if (previous->GetAgentLogger() != nullptr) previous->GetAgentLogger()->Close();
  }
}

void CloudConnectorService::Reconcile() {
  // Shared: the clouds' initialisations hold the start lock shared while
  // they run, and one that hangs must not hold this back.
  std::shared_lock start(start_mu_);
  std::lock_guard reconcile(reconcile_mu_);
  if (stopped_ || reconcile_started_) return;
  absl::StatusOr<std::jthread> loop = utils::StartThread([this](std::stop_token stop) { ReconcileLoop(stop); });
  if (!loop.ok()) {
    LOG(ERROR) << absl::StrFormat(kLoopNotStarted, "reconcile", loop.status().message());
    return;
  }
  reconcile_started_ = true;
  reconcile_ = *std::move(loop);
}

infra::LeaseState CloudConnectorService::LeaseNow(std::chrono::milliseconds wait) {
  if (notif_infra_ == nullptr) return infra::LeaseState::kHeld;
  return notif_infra_->GetInfra().Lease(std::chrono::steady_clock::now() + wait);
}

void CloudConnectorService::ReconcileLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    LoopStep(kReconcileLoopName, [&] {
      if (notif_infra_ != nullptr && notif_infra_->GetUpgradeMode()) return;
      // A run whose lease another run of its uuid took over no longer hears
      // of the virtual services' changes: its sweep would go by a stale
      // view. One whose lease is not known now owes the pass's reconciles
      // (their EC2 writes would be refused): they are queued once the lease
      // answers.
      switch (LeaseNow(kReconcileLeaseWait)) {
        case infra::LeaseState::kHeld:
          for (const CloudAgentPtr& agent : CloudAgents()) {
            if (stop.stop_requested()) return;
            QueueReconcile(agent);
          }
          return;
        case infra::LeaseState::kNotKnown:
          for (const CloudAgentPtr& agent : CloudAgents()) {
            if (AgentReady(*agent) && agent->GetCloudType() == ::CLOUD_AWS) OweReconcile(agent->GetCloudID());
          }
          return;
        case infra::LeaseState::kLost:
          return;
      }
    });
    utils::SleepFor(options_.reconcile_period, stop);
  }
}

void CloudConnectorService::QueueReconcile(const CloudAgentPtr& agent, std::shared_ptr<ReconcileTicket> ticket) {
  if (agent == nullptr || !AgentReady(*agent) || agent->GetCloudType() != ::CLOUD_AWS) return;
  const std::string id = agent->GetCloudID();
  auto request = std::make_shared<ReconcileRequest>(id, agent->GetCloudType(), std::move(ticket));
  if (auto log = agent->GetAgentLogger()) log->Info(absl::StrFormat(kReconcileQueued, id));
  if (TaskSchedulerPtr scheduler = GetTaskSchedulerInstance(id)) scheduler->QueueRequest(std::move(request));
}

void CloudConnectorService::OweReconcile(const std::string& uuid) {
  std::lock_guard lock(owed_->mu);
  if (owed_->stopped) return;
  OwedReconciles::Entry& e = owed_->owed[uuid];
  // One already queued serves: a later ask needs no second.
  if (e.in_flight) return;
  e.next = std::chrono::steady_clock::now();
  owed_->Changed();
  if (owed_->keeper_started) return;
  absl::StatusOr<std::jthread> keeper = utils::StartThread([this](std::stop_token stop) {
    pthread_setname_np(pthread_self(), kReconcileKeeperThread);
    OwedKeeper(stop);
  });
  if (!keeper.ok()) {
    // Tried again with the next reconcile owed; meanwhile they are kept.
    LOG_EVERY_T(ERROR, 10) << absl::StrFormat(kLoopNotStarted, "owed reconcile", keeper.status().message());
    return;
  }
  owed_->keeper_started = true;
  owed_keeper_ = *std::move(keeper);
}

void CloudConnectorService::ForgetOwedReconcile(const std::string& uuid) {
  {
    std::lock_guard lock(clouds_mu_);
    owed_at_start_.erase(uuid);
  }
  std::lock_guard lock(owed_->mu);
  if (owed_->owed.erase(uuid) > 0) owed_->Changed();
}

void CloudConnectorService::OwedKeeper(std::stop_token stop) {
  // How often the owed reconciles whose clouds are not ready, or whose
  // queueing waits, are looked at again, and the lease asked.
  constexpr std::chrono::milliseconds kLook{1000};
  constexpr std::chrono::seconds kWaitLine{10};
  // The longest an owed reconcile still waits once the lease is confirmed
  // again after it was not known.
  constexpr std::chrono::milliseconds kAfterLease{1000};
  bool waiting = false;
  std::chrono::steady_clock::time_point said_at{};
  bool said_taken_over = false;
  std::unique_lock lock(owed_->mu);
  while (!stop.stop_requested() && !owed_->stopped) {
    // The lease is asked while anything is owed, also while every owed
    // reconcile backs off: a lease that was not known for a while and is
    // confirmed again ends their back-off.
    lock.unlock();
    const infra::LeaseState lease = LeaseNow(kReconcileLeaseWait);
    lock.lock();
    if (stop.stop_requested() || owed_->stopped) break;
    const auto now = std::chrono::steady_clock::now();
    if (lease == infra::LeaseState::kNotKnown) {
      for (auto& [uuid, e] : owed_->owed) e.lease_gap = true;
    } else if (lease == infra::LeaseState::kHeld) {
      int sooner = 0;
      for (auto& [uuid, e] : owed_->owed) {
        if (e.in_flight || !e.lease_gap) continue;
        e.lease_gap = false;
        if (e.next > now + kAfterLease) {
          e.next = now + kAfterLease;
          ++sooner;
        }
      }
      if (sooner > 0) {
        LOG(INFO) << absl::StrFormat(kReconcilesOwedSooner, sooner, static_cast<int>(kAfterLease.count()));
      }
    }
    std::vector<std::string> due;
    for (const auto& [uuid, e] : owed_->owed) {
      if (!e.in_flight && e.next <= now) due.push_back(uuid);
    }
    const size_t owed_count = owed_->owed.size();
    lock.unlock();
    // Only those whose agent is ready now are queued; the others wait.
    std::vector<CloudAgentPtr> ready;
    for (const std::string& uuid : due) {
      CloudAgentPtr agent = GetCloudAgent(uuid);
      if (agent != nullptr && AgentReady(*agent) && agent->GetCloudType() == ::CLOUD_AWS) ready.push_back(agent);
    }
    std::chrono::milliseconds pause = kLook;
    if (!ready.empty()) {
      const bool upgrade = lease == infra::LeaseState::kHeld && notif_infra_ != nullptr && notif_infra_->GetUpgradeMode();
      if (lease == infra::LeaseState::kLost) {
        if (!said_taken_over) LOG(WARNING) << absl::StrFormat(kReconcilesOwedTakenOver, static_cast<int>(owed_count));
        said_taken_over = true;
      } else if (lease == infra::LeaseState::kNotKnown || upgrade) {
        // Not now is not never: kept, and queued once the lease answers.
        if (!waiting || now - said_at >= kWaitLine) {
          const int count = static_cast<int>(owed_count);
          LOG(WARNING) << (upgrade ? absl::StrFormat(kReconcilesOwedUpgrade, count)
                                   : absl::StrFormat(kReconcilesOwedWait, count));
          said_at = now;
        }
        waiting = true;
        if (upgrade) pause = kWaitLine;
      } else {
        if (waiting) {
          LOG(INFO) << absl::StrFormat(kReconcilesOwedQueued, static_cast<int>(ready.size()));
          waiting = false;
        }
        for (const CloudAgentPtr& agent : ready) {
          if (stop.stop_requested()) break;
          const std::string uuid = agent->GetCloudID();
          {
            std::lock_guard owed(owed_->mu);
            auto it = owed_->owed.find(uuid);
            if (it == owed_->owed.end() || it->second.in_flight) continue;
            it->second.in_flight = true;
            // What the lease did before this run began is no gap of it.
            it->second.lease_gap = false;
          }
          std::weak_ptr<OwedReconciles> weak = owed_;
          auto ticket = std::make_shared<ReconcileTicket>(
              ReconcileTicket::Done([weak, uuid](bool ran, bool writes_deferred, const std::string& missing) {
                if (auto owed = weak.lock()) owed->Ended(uuid, ran, writes_deferred, missing);
              }));
          QueueReconcile(agent, std::move(ticket));
        }
        pause = std::chrono::milliseconds(0);
      }
    }
    lock.lock();
    if (owed_->owed.empty()) {
      const uint64_t seen = owed_->changes;
      owed_->cv.wait(lock, stop, [&] { return owed_->changes != seen || owed_->stopped; });
    } else if (pause > std::chrono::milliseconds(0) || ready.empty()) {
      const uint64_t seen = owed_->changes;
      owed_->cv.wait_for(lock, stop, pause, [&] { return owed_->changes != seen || owed_->stopped; });
    }
  }
}

::Syserr CloudConnectorService::ProcessRpc(const google::protobuf::Message& req, const std::string& cc_id,
                                           std::string* text) {
  CloudAgentPtr agent = ReadyAgent(cc_id);
  if (agent == nullptr) return ::SYSERR_CC_AGENT_UNINITIALIZED;
  RequestPtr request = ConverttoRequest(req, agent->GetCloudType());
  if (request == nullptr) return ::SYSERR_SUCCESS;
  TaskSchedulerPtr scheduler = GetTaskSchedulerInstance(agent->GetCloudID());
  // A request that no scheduler took is reported, so that the caller does
  // not wait for a status that never comes.
  if (scheduler == nullptr) {
    *text = absl::StrFormat(kNoScheduler, agent->GetCloudID());
    return ::SYSERR_FAILURE;
  }
  // Owed a status from before it is queued: the stop reports it should
  // its work be cut short.
  auto vip_request = std::dynamic_pointer_cast<const VipFipRequest>(request);
  GetOwedStatuses().Accepted(vip_request);
  if (!scheduler->QueueRequest(std::move(request))) {
    GetOwedStatuses().Forget(vip_request.get());
    *text = NotQueuedText(*scheduler, agent->GetCloudID());
    // A cloud whose work does not end refuses every call: a line a second.
    LOG_EVERY_T(ERROR, 1) << utils::LogSafe(*text);
    return ::SYSERR_FAILURE;
  }
  return ::SYSERR_SUCCESS;
}

namespace {

std::string BusyText(std::string_view method, const CloudPlaces& places, CloudPlaces::Refusal why) {
  const CloudPlaces::Options& o = places.options();
  switch (why) {
    case CloudPlaces::Refusal::kTotal:
      return absl::StrFormat(kAllCloudReadsBusy, method, o.total);
    case CloudPlaces::Refusal::kCloudLine:
      return absl::StrFormat(kCloudLineFull, method, o.max_waiting);
    case CloudPlaces::Refusal::kTotalLine:
      return absl::StrFormat(kAllLinesFull, method, o.max_waiting_total);
    case CloudPlaces::Refusal::kClosed:
      return absl::StrFormat(kCloudReadsStopped, method);
    default:
      return absl::StrFormat(kCloudReadsBusy, method, o.per_cloud);
  }
}

// The methods whose answers wait on the cloud's EC2.
bool WaitsOnCloud(std::string_view method) {
  static const std::set<std::string_view> kWaiting = {
      "cc_update_vip", "cc_check_se_status", "cc_se_action",  "cc_lookup_nw",          "cc_nw_runtime",
      "cc_vm_runtime", "cc_get_zones",       "cc_get_flavors", "cc_get_securitygroups"};
  return kWaiting.count(method) > 0;
}

// The methods whose call is carried out by the cloud's agent (queued at its
// scheduler or answered by it): they wait for an initialisation of the
// cloud under way. Those that tell the state (status, health) answer what
// is now.
bool WaitsForAgent(std::string_view method) {
  static const std::set<std::string_view> kCarried = {"cc_attach_ip", "cc_detach_ip", "cc_delete_vip",
                                                      "cc_sync_services"};
  return kCarried.count(method) > 0 || WaitsOnCloud(method);
}

// The cloud id of a request: its cc_id, the schema's default when unset.
std::string CloudIdOf(const google::protobuf::Message& req) {
  const google::protobuf::FieldDescriptor* f = req.GetDescriptor()->FindFieldByName("cc_id");
  if (f == nullptr || f->type() != google::protobuf::FieldDescriptor::TYPE_STRING || f->is_repeated()) return "";
  return req.GetReflection()->GetString(req, f);
}

// A fresh reply of the method with a status and a text.
std::unique_ptr<google::protobuf::Message> StatusReply(std::string_view method, ::Syserr status,
                                                       const std::string& text) {
  const google::protobuf::MethodDescriptor* m =
      ::CloudConnectorGoService::descriptor()->FindMethodByName(std::string(method));
  if (m == nullptr) return nullptr;
  std::unique_ptr<google::protobuf::Message> reply(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(m->output_type())->New());
  const google::protobuf::Descriptor* type = reply->GetDescriptor();
  const google::protobuf::Reflection* r = reply->GetReflection();
  if (const auto* f = type->FindFieldByName("ret_status");
      f != nullptr && f->enum_type() != nullptr && f->enum_type()->FindValueByNumber(status) != nullptr) {
    r->SetEnumValue(reply.get(), f, status);
  }
  if (const auto* f = type->FindFieldByName("ret_string");
      f != nullptr && f->type() == google::protobuf::FieldDescriptor::TYPE_STRING) {
    r->SetString(reply.get(), f, text);
  }
  return reply;
}

}  // namespace

CloudConnectorGoServiceServer::Outcome CloudConnectorService::Busy(std::string_view method, const std::string& cloud,
                                                                   const CloudPlaces::Place& place) {
  const std::string text = BusyText(method, cloud_places_, place.refusal());
  // A cloud that does not answer has every later call refused: one line
  // a second at most says so.
  LOG_EVERY_T(WARNING, 1) << absl::StrFormat(kCloudReadRefused, utils::LogSafe(cloud), text);
  return StatusReply(method, ::SYSERR_FAILURE, text);
}

bool CloudConnectorService::Serve(std::string_view method, const rpc::CallContext& ctx,
                                  const google::protobuf::Message& req, Operation operation, Answer answer) {
  if (WaitsForAgent(method)) {
    std::optional<Outcome> refused;
    if (WaitForInit(CloudIdOf(req), method, ctx, req, operation, answer, &refused)) return false;
    if (refused.has_value()) {
      answer(std::move(*refused));
      return true;
    }
  }
  if (!WaitsOnCloud(method)) {
    answer(operation());
    return true;
  }
  if (method != "cc_update_vip") LogReceived(req);
  CloudAgentPtr agent = ReadyAgent(CloudIdOf(req));
  // Without a ready agent the operation answers at once.
  if (agent == nullptr) {
    answer(operation());
    return true;
  }
  const std::string cloud = agent->GetCloudID();
  const std::string name(method);
  cloud_places_.Take(cloud, ctx.deadline,
                     [this, name, cloud, operation = std::move(operation), answer](CloudPlaces::Place place) {
                       if (!place.taken()) {
                         answer(Busy(name, cloud, place));
                         return;
                       }
                       // The answer holds its place until it is sent.
                       auto held = std::make_shared<CloudPlaces::Place>(std::move(place));
                       auto run = [operation, answer, held]() mutable {
                         answer(operation());
                         held.reset();
                       };
                       if (!answers_->Submit(std::move(run))) {
                         answer(StatusReply(name, ::SYSERR_FAILURE, absl::StrFormat(kCloudReadsStopped, name)));
                       }
                     });
  if (const size_t waiting = cloud_places_.Waiting(); waiting > 0) {
    LOG_EVERY_T(INFO, 1) << absl::StrFormat(kCallsWaitForPlaces, utils::LogSafe(cloud), waiting,
                                            cloud_places_.Held(cloud));
  }
  return false;
}

bool CloudConnectorService::InitPending(const std::string& uuid) {
  {
    std::lock_guard lock(clouds_mu_);
    // Stored and not read yet, or maybe stored (the start's listing failed
    // and is to be done again).
    if (listing_failed_ || unread_.count(uuid) != 0) return true;
  }
  std::lock_guard lock(strands_mu_);
  auto it = cloud_strands_.find(uuid);
  if (it == cloud_strands_.end()) return false;
  const CloudLine& line = it->second;
  return line.last_change > line.last_delete && line.last_change > line.change_ended;
}

bool CloudConnectorService::WaitForInit(const std::string& uuid, std::string_view method,
                                        const rpc::CallContext& ctx, const google::protobuf::Message& req,
                                        Operation& operation, Answer& answer, std::optional<Outcome>* refused) {
  // Pending first: once no initialisation is, the agent it made is
  // registered.
  if (!InitPending(uuid) || ReadyAgent(uuid) != nullptr) return false;
  const auto now = std::chrono::steady_clock::now();
  // A call without a deadline waits no longer than a method's time-out.
  const auto until = ctx.deadline.value_or(now + std::chrono::seconds(70));
  std::lock_guard lock(waiting_mu_);
  if (waiting_closed_) return false;
  std::vector<WaitingCall>& calls = waiting_calls_[uuid];
  const std::string name(method);
  if (calls.size() >= options_.max_waiting_reads || waiting_total_ >= options_.max_waiting_reads_total) {
    const bool mine = calls.size() >= options_.max_waiting_reads;
    if (calls.empty()) waiting_calls_.erase(uuid);
    const std::string text =
        mine ? absl::StrFormat(kCallsWaitingForInitFull, name, static_cast<int>(options_.max_waiting_reads))
             : absl::StrFormat(kAllCallsWaitingForInitFull, name, static_cast<int>(options_.max_waiting_reads_total));
    LOG_EVERY_T(WARNING, 1) << absl::StrFormat(kCloudReadRefused, utils::LogSafe(uuid), text);
    *refused = StatusReply(name, ::SYSERR_FAILURE, text);
    return false;
  }
  if (!waiting_loop_started_) {
    absl::StatusOr<std::jthread> loop = utils::StartThread([this](std::stop_token stop) {
      pthread_setname_np(pthread_self(), kParkedThread);
      WaitingLoop(stop);
    });
    if (!loop.ok()) {
      // Nothing would end the wait: served now, as before it could wait.
      LOG_EVERY_T(ERROR, 10) << absl::StrFormat(kLoopNotStarted, "waiting calls", loop.status().message());
      if (calls.empty()) waiting_calls_.erase(uuid);
      return false;
    }
    waiting_loop_started_ = true;
    waiting_loop_ = *std::move(loop);
  }
  calls.push_back(WaitingCall{name, ctx, &req, std::move(operation), std::move(answer), until});
  ++waiting_total_;
  LOG_EVERY_T(INFO, 1) << absl::StrFormat(kCallsWaitForInit, utils::LogSafe(uuid), static_cast<int>(calls.size()));
  waiting_cv_.notify_all();
  return true;
}

void CloudConnectorService::WaitingLoop(std::stop_token stop) {
  // How often the clouds whose calls wait are looked at.
  constexpr std::chrono::milliseconds kLook{50};
  std::unique_lock lock(waiting_mu_);
  while (!stop.stop_requested() && !waiting_closed_) {
    if (waiting_calls_.empty()) {
      waiting_cv_.wait(lock, stop, [&] { return !waiting_calls_.empty() || waiting_closed_; });
      continue;
    }
    std::vector<std::string> clouds;
    for (const auto& [uuid, calls] : waiting_calls_) clouds.push_back(uuid);
    lock.unlock();
    // What each cloud's calls go on to: served (the initialisation ended,
    // made or not), or still waiting.
    std::vector<std::string> ended;
    for (const std::string& uuid : clouds) {
      if (!InitPending(uuid) || ReadyAgent(uuid) != nullptr) ended.push_back(uuid);
    }
    lock.lock();
    std::vector<WaitingCall> serve, late;
    const auto now = std::chrono::steady_clock::now();
    for (const std::string& uuid : ended) {
      auto it = waiting_calls_.find(uuid);
      if (it == waiting_calls_.end()) continue;
      // A call whose caller stopped waiting is never carried out after.
      for (WaitingCall& c : it->second) (c.until <= now ? late : serve).push_back(std::move(c));
      waiting_calls_.erase(it);
    }
    for (auto it = waiting_calls_.begin(); it != waiting_calls_.end();) {
      auto& calls = it->second;
      for (auto c = calls.begin(); c != calls.end();) {
        if (c->until <= now) {
          late.push_back(std::move(*c));
          c = calls.erase(c);
        } else {
          ++c;
        }
      }
      it = calls.empty() ? waiting_calls_.erase(it) : std::next(it);
    }
    waiting_total_ -= serve.size() + late.size();
    lock.unlock();
    for (WaitingCall& c : late) {
      const std::string text = absl::StrFormat(kCallInitTimedOut, c.method, utils::LogSafe(CloudIdOf(*c.req)));
      LOG(WARNING) << text;
      c.answer(StatusReply(c.method, ::SYSERR_CC_AGENT_UNINITIALIZED, text));
    }
    for (WaitingCall& c : serve) {
      // Served as a call that came now, on a thread of the answers, so that
      // no call's queueing holds up the others'.
      auto shared = std::make_shared<WaitingCall>(std::move(c));
      auto run = [this, shared] {
        (void)Serve(shared->method, shared->ctx, *shared->req, std::move(shared->operation), std::move(shared->answer));
      };
      if (!answers_->Submit(run)) run();
    }
    lock.lock();
    if (!waiting_calls_.empty()) waiting_cv_.wait_for(lock, stop, kLook, [&] { return waiting_closed_; });
  }
}

void CloudConnectorService::AnswerWaiting() {
  std::vector<WaitingCall> calls;
  {
    std::lock_guard lock(waiting_mu_);
    waiting_closed_ = true;
    for (auto& [uuid, list] : waiting_calls_) {
      for (WaitingCall& c : list) calls.push_back(std::move(c));
    }
    waiting_calls_.clear();
    waiting_total_ = 0;
    waiting_cv_.notify_all();
  }
  for (WaitingCall& c : calls) {
    c.answer(StatusReply(c.method, ::SYSERR_CC_AGENT_UNINITIALIZED, absl::StrFormat(kCallInitStopped, c.method)));
  }
}

#define KUV_CC_QUEUEING(method, request)                                                                 \
  absl::StatusOr<std::unique_ptr<::cc_rsp>> CloudConnectorService::method(const rpc::CallContext&,       \
                                                                          const ::request& req) {        \
    LogReceived(req);                                                                                    \
    std::string text;                                                                                    \
    auto reply = WithStatus<::cc_rsp>(ProcessRpc(req, req.cc_id(), &text));                              \
    if (!text.empty()) reply->set_ret_string(text);                                                      \
    return reply;                                                                                        \
  }
KUV_CC_QUEUEING(cc_attach_ip, cc_attach_ip_req)
KUV_CC_QUEUEING(cc_detach_ip, cc_detach_ip_req)
KUV_CC_QUEUEING(cc_delete_vip, cc_delete_vip_req)
KUV_CC_QUEUEING(cc_sync_services, cc_sync_services_req)
#undef KUV_CC_QUEUEING

// Served through Serve, which logs the request and takes its place first.
#define KUV_CC_AGENT_ANSWER(method, call, request, reply)                                             \
  absl::StatusOr<std::unique_ptr<::reply>> CloudConnectorService::method(const rpc::CallContext&,     \
                                                                         const ::request& req) {      \
    CloudAgentPtr agent = ReadyAgent(req.cc_id());                                                    \
    if (agent == nullptr) return WithStatus<::reply>(::SYSERR_CC_AGENT_UNINITIALIZED);                \
    absl::StatusOr<::reply> answer = agent->call(req);                                                \
    if (!answer.ok()) return answer.status();                                                         \
    return std::make_unique<::reply>(std::move(*answer));                                             \
  }
KUV_CC_AGENT_ANSWER(cc_check_se_status, CcCheckSeStatus, cc_check_se_status_req, cc_check_se_status_rsp)
KUV_CC_AGENT_ANSWER(cc_se_action, CcSeAction, cc_se_action_req, cc_rsp)
KUV_CC_AGENT_ANSWER(cc_lookup_nw, CcLookupNw, cc_lookup_nw_req, cc_lookup_nw_rsp)
KUV_CC_AGENT_ANSWER(cc_nw_runtime, CcNwRuntime, cc_nw_runtime_req, cc_nw_runtime_rsp)
KUV_CC_AGENT_ANSWER(cc_vm_runtime, CcVmRuntime, cc_vm_runtime_req, cc_vm_runtime_rsp)
KUV_CC_AGENT_ANSWER(cc_get_zones, CcGetZones, cc_zone_req, cc_zone_rsp)
KUV_CC_AGENT_ANSWER(cc_get_flavors, CcGetFlavors, cc_flavor_req, cc_flavor_rsp)
KUV_CC_AGENT_ANSWER(cc_get_securitygroups, CcGetSecuritygroups, cc_securitygroup_req, cc_securitygroup_rsp)
#undef KUV_CC_AGENT_ANSWER

#define KUV_CC_SUCCESS(method, request, reply)                                                           \
  absl::StatusOr<std::unique_ptr<::reply>> CloudConnectorService::method(const rpc::CallContext&,        \
                                                                         const ::request& req) {         \
    LogReceived(req);                                                                                    \
    return WithStatus<::reply>(ReadyAgent(req.cc_id()) != nullptr ? ::SYSERR_SUCCESS                     \
                                                                  : ::SYSERR_CC_AGENT_UNINITIALIZED);    \
  }
KUV_CC_SUCCESS(cc_health_check, cc_health_req, cc_rsp)
KUV_CC_SUCCESS(cc_get_domains, cc_dns_domain_req, cc_dns_domain_rsp)
KUV_CC_SUCCESS(cc_get_autoscale_servers_info, cc_autoscale_servers_info_req, cc_autoscale_servers_info_rsp)
KUV_CC_SUCCESS(cc_get_autoscale_group_info, cc_autoscale_group_info_req, cc_autoscale_group_info_rsp)
KUV_CC_SUCCESS(cc_get_availability_zones, cc_availability_zones_req, cc_availability_zones_rsp)
#undef KUV_CC_SUCCESS

absl::StatusOr<std::unique_ptr<::cc_status_rsp>> CloudConnectorService::cc_get_status(const rpc::CallContext&,
                                                                                     const ::cc_req& req) {
  LogReceived(req);
  CloudAgentPtr agent = GetCloudAgent(req.cc_id());
  if (agent == nullptr) return WithStatus<::cc_status_rsp>(::SYSERR_CC_AGENT_UNINITIALIZED);
  if (!AgentReady(*agent)) {
    auto reply = WithStatus<::cc_status_rsp>(::SYSERR_CC_AGENT_UNINITIALIZED);
    const auto status = agent->GetCloudStatus();
    reply->set_ret_string(status != nullptr ? status->reason() : "");
    return reply;
  }
  return WithStatus<::cc_status_rsp>(::SYSERR_SUCCESS);
}

absl::StatusOr<std::unique_ptr<::cc_internals_rsp>> CloudConnectorService::cc_get_internals(
    const rpc::CallContext&, const ::cc_internals_req&) {
  {
    std::shared_lock start(start_mu_);
    // A stopped service starts no runner to dump.
    if (!stopped_) GetTaskRunner()->StateInfo();
  }
  GetInternals();
  auto reply = WithStatus<::cc_internals_rsp>(::SYSERR_SUCCESS);
  reply->set_node_uuid(ClusterUuid());
  reply->set_service_pid(kServicePid);
  reply->set_worker_pid(kServicePid);
  return reply;
}

::cc_update_vip_rsp CloudConnectorService::GetUpdateVipResp(const ::cc_vip_info& vip_info, CloudAgent& agent) {
  ::cc_update_vip_rsp rsp;
  if (vip_info.has_vip()) {
    rsp.mutable_alloced_vip()->set_addr(vip_info.vip().addr());
    rsp.mutable_alloced_vip()->set_type(::V4);
    if (vip_info.kuv_alloced_vip()) rsp.set_kuv_alloced_vip(true);
    if (auto* responder = dynamic_cast<UpdateVipResponder*>(&agent)) {
      responder->FillVipLocation(vip_info, &rsp);
    } else {
      rsp.set_ret_status(::SYSERR_FAILURE);
      rsp.set_ret_string(absl::StrCat(kAgentNotFound, agent.GetCloudID()));
    }
  } else {
    rsp.set_ret_status(::SYSERR_FAILURE);
    rsp.set_ret_string(kVipNotInReq);
  }
  if (vip_info.has_fip()) {
    rsp.mutable_alloced_fip()->set_addr(vip_info.fip().addr());
    rsp.mutable_alloced_fip()->set_type(::V4);
    if (vip_info.kuv_alloced_fip()) rsp.set_kuv_alloced_fip(true);
  }
  return rsp;
}

absl::StatusOr<std::unique_ptr<::cc_update_vip_rsp>> CloudConnectorService::cc_update_vip(
    const rpc::CallContext& ctx, const ::cc_update_vip_req& req) {
  auto slot = MakeUpdateVipReplySlot();
  CloudAgentPtr agent = ReadyAgent(req.cc_id());
  if (agent == nullptr) return WithStatus<::cc_update_vip_rsp>(::SYSERR_CC_AGENT_UNINITIALIZED);
  // Both the answer from the subnets and the wait for an allocation wait
  // on EC2: Serve has given the call a place among those that may.
  auto shared_req = std::make_shared<const ::cc_update_vip_req>(req);
  UpdateVipDecision decision = GetUpdateVipRequest(shared_req, agent->GetCloudType(), slot);
  if (decision.request != nullptr) {
    TaskSchedulerPtr scheduler = GetTaskSchedulerInstance(agent->GetCloudID());
    std::string text;
    if (scheduler == nullptr) {
      text = absl::StrFormat(kNoScheduler, agent->GetCloudID());
    } else if (!scheduler->QueueRequest(decision.request)) {
      text = NotQueuedText(*scheduler, agent->GetCloudID());
      LOG_EVERY_T(ERROR, 1) << utils::LogSafe(text);
    }
    if (!text.empty()) {
      auto reply = WithStatus<::cc_update_vip_rsp>(::SYSERR_FAILURE);
      reply->set_ret_string(text);
      return reply;
    }
  }
  if (decision.answer_now) {
    return std::make_unique<::cc_update_vip_rsp>(GetUpdateVipResp(req.new_(), *agent));
  }
  // The caller waits no longer than its deadline, when it is known: the
  // wait ends there too, so that an allocation that has not begun is not
  // carried out for nobody.
  const auto caller_waits = [&] { return !ctx.deadline.has_value() || std::chrono::steady_clock::now() < *ctx.deadline; };
  for (int attempt = 0; attempt < options_.update_vip_attempts && caller_waits(); ++attempt) {
    std::optional<::cc_update_vip_rsp> got;
    // One attempt waits for the reply up to the poll and the pause after
    // it, and answers as soon as the reply is there.
    auto until = UpdateVipReplySlot::Clock::now() + options_.update_vip_poll + options_.update_vip_sleep;
    if (ctx.deadline.has_value()) until = std::min(until, *ctx.deadline);
    const auto status = slot->PopUntil(got, until);
    if (status == utils::ChannelStatus::kOk) {
      LOG(INFO) << kGotUpdateVipResponse << Compact(*got);
      return std::make_unique<::cc_update_vip_rsp>(std::move(*got));
    }
    if (status == utils::ChannelStatus::kClosed) utils::SleepFor(options_.update_vip_sleep);
  }
  // The allocation, when it has not begun, is not carried out for a caller
  // that is no longer waiting.
  slot->Close();
  const std::string text = absl::StrFormat(kUpdateVipTimedOut, Compact(req));
  LOG(ERROR) << utils::LogSafe(text);
  auto reply = WithStatus<::cc_update_vip_rsp>(::SYSERR_FAILURE);
  reply->set_ret_string(text);
  return reply;
}

void BoundArenas() { utils::BoundArenas(kArenas); }

CloudConnectorService& Initialize(infra::NotificationInfra& notif, CloudConnectorOptions options) {
  static std::shared_ptr<CloudConnectorService>* service = nullptr;
  static std::once_flag once;
  std::call_once(once, [&] {
    BoundArenas();
    if (options.notif_infra == nullptr) options.notif_infra = std::make_shared<CcNotificationInfraImpl>(notif);
    service = new std::shared_ptr<CloudConnectorService>(std::make_shared<CloudConnectorService>(std::move(options)));
    CloudConnectorService* s = service->get();
    s->InitializeClouds();
    s->Reconcile();
    notif.SetCallbackFunction(
        [s](infra::Notification n, std::function<void()> done) { s->HandleNotification(std::move(n), std::move(done)); });
    notif.Register({kCloudTable, kSysConfigTable, kVirtualServiceTable});
    RegisterCloudConnectorGoServiceServer(kServiceName, *service);
  });
  return **service;
}

std::function<absl::Status()> Ec2WriteFence(infra::LeaseAsk lease) {
  return [lease = std::move(lease)]() -> absl::Status {
    switch (lease(std::chrono::steady_clock::now() + kEc2WriteLeaseWait)) {
      case infra::LeaseState::kHeld:
        return absl::OkStatus();
      case infra::LeaseState::kNotKnown:
        return FenceRefused(FenceRefusal::kNotKnown);
      case infra::LeaseState::kLost:
        break;
    }
    return FenceRefused(FenceRefusal::kTakenOver);
  };
}

}  // namespace kuv::controller::cloudconnector
