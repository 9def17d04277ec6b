// TaskScheduler: one per cloud. It keeps the requests of one object id in
// order and lets one batch per object id be in progress at a time: the
// waiting requests of an object id become tasks through the cloud agent's
// task generator, go to the shared runner, and the next batch of that
// object id starts when every task of the previous one is back. What was
// handed over by the time the loop looks is taken in whole before a batch
// is cut, so requests queued together share one batch. While other clouds'
// batches are in progress (the process is busy, and a cloud's requests
// come one by one between them), a lone attach or detach at a free object
// id waits a little for company (kGatherWait): the next request of its
// object id joins it in one batch, one round of EC2 look-ups and moves for
// both instead of one each. Reconciles are de-duplicated and never share a
// batch with other requests.
//
// The loop holds a thread only while it has work: it runs on a strand of a
// pool that every scheduler shares, whose threads follow the work in
// progress, so idle clouds take none however many there are. When no
// thread can be started for it, the loop's work runs on the thread that
// handed it over (logged), so that nothing handed over is left unrun.
//
// Thread-safe: QueueRequest, NotifyTaskDone, HandBackTaskDone, StateInfo
// and StopScheduler may be called from any thread; Join and the destructor
// from any thread but the scheduler's own. The pending requests and
// scheduled tasks belong to the scheduler's loop (one strand item at a
// time). The registry functions below are guarded by one lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "controller/cloudconnector/loop_inbox.h"
#include "controller/cloudconnector/requests.h"
#include "controller/cloudconnector/tasks.h"
#include "utils/strand.h"

namespace kuv::controller::cloudconnector {

// Capacity of every hand-over queue between the cloud connector's loops,
// the number of attempts of a put and the wait after a failed one.
inline constexpr size_t kLoopQueueCapacity = 500;
inline constexpr int kPutAttempts = 3;
inline constexpr std::chrono::milliseconds kPutWait{50};
// How long an idle loop waits for work before it looks at its flags again.
inline constexpr std::chrono::milliseconds kIdleWait{50};

// How long a lone attach or detach waits for company while other batches
// are in progress (other clouds', or this cloud's own other work). Short
// beside the EC2 round trips of a batch under load; with nothing else in
// progress a request never waits.
inline constexpr std::chrono::milliseconds kGatherWait{40};
// Sets the wait for the schedulers made from now on (tests).
void SetGatherWaitForTest(std::chrono::milliseconds wait);

// The requests of one cloud (reconciles aside) that may wait at its
// scheduler for their turn: a cloud whose work does not end (its EC2 hangs)
// holds no more than that, and the next is refused at once.
inline constexpr int kMaxWaitingRequests = 1000;

class TaskScheduler : public std::enable_shared_from_this<TaskScheduler> {
 public:
  explicit TaskScheduler(std::string cloud_uuid, int max_waiting = kMaxWaitingRequests);
  // Stops the loop and joins it.
  ~TaskScheduler();

  // Up to three attempts, 50 ms apart; false when the queue stayed full, or
  // at once when max_waiting requests already wait (Backlogged).
  bool QueueRequest(RequestPtr request);
  // Whether max_waiting requests wait for their turn (queued or pending,
  // their tasks not yet made): the next is refused.
  bool Backlogged() const { return waiting_.load() >= max_waiting_; }
  int max_waiting() const { return max_waiting_; }
  // The same for finished tasks.
  bool NotifyTaskDone(const TaskList& tasks);
  // Finished tasks handed back by the runner: waits for room rather than
  // dropping them; false only when the scheduler was stopped meanwhile.
  bool HandBackTaskDone(const TaskList& tasks);
  // Sets the stop flag; the loop ends at its next look.
  void StopScheduler();
  bool Stopped() const { return stopped_.load(); }
  // Waits until the loop has ended. REQUIRES: StopScheduler was called.
  void Join();
  // Whether the loop has ended (or never started).
  bool LoopEnded() const { return !started_.load() || loop_ended_.load(); }
  // Has the loop write its state to the main log.
  void StateInfo();
  // Whether the scheduler holds no work: everything put into its queue has
  // been handled, and no request waits and no task is out at the runner.
  // What the process's plain stop waits for.
  bool Idle() const;

  const std::string& cloud_uuid() const { return cloud_uuid_; }

  // Starts the loop (once).
  void Start();

 private:
  // Has the loop look at its inbox and flags (a strand item, unless one is
  // queued already).
  void Kick();
  // One turn of the loop: what the inbox holds, then one pass over the
  // pending requests; again while more was handed over meanwhile.
  void Drain();
  // A request joins the pending ones of its object id (a reconcile only
  // when none waits there); finished tasks leave the scheduled ones. The
  // pass that cuts the next batches follows once the inbox is taken in.
  void TakeIn(LoopInbox<RequestPtr, TaskList>::Item item);
  void AddPending(RequestPtr request);
  void RemoveDone(const TaskList& tasks);
  void ProcessPendingRequests();
  // Whether the lone request of a free object id waits for company now
  // (see kGatherWait); *due is when its wait ends.
  bool WaitsForCompany(const std::string& object_id, const std::vector<RequestPtr>& pending,
                       std::chrono::steady_clock::time_point* due);
  // Keeps the process-wide count of object ids with a batch in progress up
  // to date with this scheduler's.
  void ReportBusy();
  // The batch's tasks, scheduled; those the generator started early are at
  // the runner already and not returned (refused ones end in *refused).
  TaskList GenerateTasks(const std::string& object_id, const std::vector<RequestPtr>& batch, TaskList* refused);
  // RemoveDone, then the pass.
  void ProcessTaskDone(const TaskList& tasks);
  void DumpState();

  const std::string cloud_uuid_;
  const int max_waiting_;
  // Requests (reconciles aside) taken and not yet handed to the generator.
  std::atomic<int> waiting_{0};
  LoopInbox<RequestPtr, TaskList> inbox_{kLoopQueueCapacity};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> dump_requested_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> kicked_{false};      // a turn is queued and has not begun
  std::atomic<bool> kick_ready_{false};  // strand_ is set
  std::shared_ptr<utils::Strand> strand_;  // set once by Start, before kick_ready_
  std::mutex end_mu_;
  std::condition_variable end_cv_;
  std::atomic<bool> loop_ended_{false};
  // Items put into the inbox (counted before the put, taken back when it
  // fails) and items the loop has handled; and whether the loop held work
  // after its last item.
  std::atomic<int64_t> puts_{0};
  std::atomic<int64_t> handled_{0};
  std::atomic<bool> holds_work_{false};

  // The wait for company of this scheduler's lone requests.
  const std::chrono::milliseconds gather_wait_;
  // A turn was asked for when a lone request's wait ended.
  std::atomic<bool> wait_ended_{false};

  // Loop-owned.
  std::map<std::string, std::vector<RequestPtr>> pending_requests_;
  std::map<std::string, TaskList> scheduled_tasks_;
  // The tickets of the reconciles in the batches in progress, let go when
  // their batch ends.
  std::map<std::string, std::vector<std::shared_ptr<ReconcileTicket>>> batch_tickets_;
  // When the oldest pending request of each object id was taken in.
  std::map<std::string, std::chrono::steady_clock::time_point> pending_since_;
  // The object ids with a batch in progress, as counted process-wide.
  int reported_busy_ = 0;
  // The earliest end of a wait for company that a turn is asked for.
  std::chrono::steady_clock::time_point wake_asked_{};
};

using TaskSchedulerPtr = std::shared_ptr<TaskScheduler>;

// The cloud's scheduler, made and started on the first call.
TaskSchedulerPtr CreateTaskSchedulerInstance(const std::string& cloud_uuid, int max_waiting = kMaxWaitingRequests);
// The cloud's scheduler, or none.
TaskSchedulerPtr GetTaskSchedulerInstance(const std::string& cloud_uuid);
// Removes and stops the cloud's scheduler; nothing without one. Its loop
// ends on its own thread and is joined later (by a later call here or at
// the owner's stop), so that a removal never waits for the batch in hand.
void RemoveTaskSchedulerInstance(const std::string& cloud_uuid);
// The schedulers of the clouds served now.
std::vector<TaskSchedulerPtr> TaskSchedulers();
// Removes and stops every scheduler and joins their loops (the service's
// stop).
void StopTaskSchedulers();

}  // namespace kuv::controller::cloudconnector
