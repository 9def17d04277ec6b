// Taskqueue: the worker's side of the controller's RPC bus over redis.
//
// Controller processes exchange tasks (TaskBase: requests, replies,
// notifications) through named queues kept in redis by server-side scripts.
// Queues are spread over the task-queue shards by the djb2a hash of their
// name; the script store (port 5001) holds the scripts and also carries
// queues, which is how database and datastore notifications arrive.
//
// One receive loop per (client, queue group) blocks on the group's list
// "q_of_q:<group>-<module>", fetches the tasks of the queue announced there
// and hands each to a callback; the standard callback serves RPC requests on
// a pool of 16 workers and answers on the caller's response queue.
//
// A loop that serves requests pops its group's notices on two threads, and
// the notices of the node's own queues (the notification queues) on a third
// that takes no room in the RPC pool: notifications run on a pool of their
// own, so a pool full of slow calls never holds them back.
//
// Of the two threads that pop requests, a batch of one request is
// run by the thread that popped it, when the other thread is not doing the
// same and a run slot is free (at most 16 requests run at once either way):
// a lone call then goes from pop to reply without a thread hand-off, and the
// other thread goes on popping. Killable loops pop on one thread. A thread
// whose last batch was one request waits for the next with the room it
// needs in hand (two threads of the process at most), and its pop moves the
// notice into its hand with the dequeue sent behind it in the same write: a
// lone call costs the worker one round trip from notice to task, not two.
// Redis runs that dequeue whenever the notice lands, also while this
// process is stopped: what it takes is begun only once the process has read
// it, and what a process has not begun a moment after the take goes back to
// its queue, for a live worker (every loop looks twice a second, once with
// its sweep, and again when a call taken since is due). Such a dequeue
// takes only a task its process reads at once (kPendingTakeMostBytes): a
// larger one is left, with its notice, in the hand, and the thread takes it
// with a dequeue of its own, which nothing takes back.
//
// Each task a dequeue takes is recorded under the dequeue's number (its
// take), and every step that begins, holds, answers or drops a call names
// that take: a copy delivered by an earlier take (put back meanwhile, and
// taken again by this same run or by another worker) starts nothing and is
// let go with one line. A one-way call is begun the same way before its
// method runs, and dropped once it has run.
//
// Queue notices: a queue group's list holds at most one notice per queue;
// a dequeue takes at most DequeueLimit tasks and announces the rest again.
// Notices of a node's exclusive queues go to that node's own list
// "q_of_q:<group>-<module>:<node>", on which its loops also pop. A notice
// popped by a worker that dies before its dequeue is sent again: each loop
// looks about once a second (sweep_interval) for queues of its group whose
// tasks wait without a notice.
//
// A loop that serves requests dequeues only what the RPC pool can start or
// queue now: all loops together hold at most DequeueLimit requests that
// have not finished, so a worker that dies holds at most one batch. A store
// that does not answer holds no room other stores' calls need beyond the
// round trip under way: a dequeue whose reply was lost gives its room back
// until its store answers again, and takes what is free then (a batch its
// first send took may bring more: each takes room all the same, the pool
// then over its bound by at most that batch); calls parked for a store keep
// no more than that store's share of the room. Likewise the calls that
// wait on one shard while they hold a run slot (their begins, an answer
// push that begins the next call, the lease there, a dequeue that begins
// what it takes) hold no more than that shard's share of the slots; the
// others wait parked, without one, until one of those is done.
//
// A plain stop (StopServing) ends the loops at once (redis is told to end
// their waiting pops, and a notice popped meanwhile is announced again for
// another worker), lets the tasks handed to the standard callback finish
// until a deadline, then answers each call still unfinished with an error
// reply (the caller's Invoke fails at once) and puts each unfinished one-way
// task (notifications included) back on its queue for the next worker,
// from this run's own record of the take that delivered it (a copy taken
// elsewhere meanwhile is not queued twice). A store that does not answer is
// asked once: what it holds stays there for the next run to put back. A
// one-way call whose method runs is left to run, and the stop's line names
// such calls by method.
//
// A dequeued task stays recoverable until it is dropped: the dequeue moves
// the task itself into what this run holds of its queue in redis. A loop whose dequeue got no
// reply (its connection broke after redis ran it) sends that same dequeue
// again, and gets that batch, before it pops anything new; a call is marked
// begun in redis right before its method runs (by the dequeue itself, when
// it is not sent behind a pop, for the calls that have a free run slot when
// it is sent, which then start at
// once without a round trip of their own, and by the answer push of the
// call before it for a call that waited for a slot: a slot given back goes
// to the call that has waited longest, which runs next on the same thread
// and is begun in the script run that answers the one before). A call is
// recorded begun only while the run's lease in that store is its own
// (checked by the script), so a begin that reaches a store after it
// resumed from a stall, with the lease lapsed, records nothing. A begin
// that gets no answer, or waits for the lease, leaves the call taken and
// not begun, and is asked again: a one-way call, which nobody waits for,
// until it is begun (parked meanwhile without a run slot when its store
// does not answer), a call whose caller waits until that caller's deadline,
// after which it is dropped unrun and counted in a line (its caller was
// told it timed out; a call begun after that is never run either). A worker
// that starts under the uuid of one that died puts back, before its loops
// take anything, what that one held (every task not begun; a begun call is
// not run twice); and an acknowledgement redis did not accept is sent again
// about once a second.
//
// Each run holds a lease on its node uuid in every store ("qlease:<node>",
// a few seconds long, renewed in each store by a thread of its own, so that
// a store that hangs lets no other store's lease lapse, given up by a clean
// stop; see taskqueue_lease.cc): a put-back takes only what runs held whose
// lease lapsed or was given up, a start takes the lease on no store while
// another run of the uuid holds it on any (and gives up once that run has
// renewed it for a lease's length), and a run whose lease another run took
// over takes nothing more and begins no other call, runs the calls the
// store records as begun for it (its successor leaves them), then ends.
//
// A redis that restarts empty loses the queue registrations: the loops
// notice it (after a failed pop, and on an empty one) and create this
// worker's queues again once the scripts are back, then runs the restore
// hooks that register the rest of what the worker kept there.
//
// Thread-safe: Invoke, queue operations and the handlers may be used from
// any thread. The shard list and the scripts are fixed at creation.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "infra/foreign_runs.h"
#include "infra/lease_state.h"
#include "infra/redis_client.h"
#include "infra/redis_scripts.h"
#include "infra/service_state_info.h"
#include "rpc/kuvrpc.h"
#include "utils/backoff.h"
#include "utils/channel.h"
#include "utils/keyed_worker_pool.h"
#include "utils/worker_pool.h"

class TaskBase;
class LuaScripts;

namespace kuv::infra {

class Taskqueue;

// The shard choice: h = 5381, h = (h * 33) ^ b per byte (the byte taken as a
// signed char widened to 32 bits), unsigned 32-bit arithmetic, stopping at
// the first zero byte.
uint32_t Djb2a(std::string_view name);

// The kind of task a list element's header names: its numeric "type" (0
// and 1 a TaskBase, 2 a database notification). kind is -1 when the header
// is not a JSON object with a numeric "type"; json is false when the header
// is no JSON at all. Header bytes are ISO 8859-1.
// "sent_ms" is when the enqueue script queued the task (the store's clock,
// Unix milliseconds), 0 when the header does not say.
struct TaskHeader {
  bool json = false;
  int kind = -1;
  std::string type_text;  // "type" as JSON text for the log, "<nil>" without one
  int64_t sent_ms = 0;
};
TaskHeader DecodeTaskHeader(std::string_view header_bytes);

// How long a popped task had waited in its queue when the dequeue took it,
// in the store's own clock: the store's time at the dequeue (Unix
// milliseconds, beside each task of the dequeue's reply) less the header's
// "sent_ms". No host's clock but the store's enters, so no skew between
// hosts moves it. None when either time is unknown (0 or less); never below
// zero (a store whose clock stepped back counts the task as just queued).
std::optional<std::chrono::milliseconds> QueuedFor(int64_t sent_ms, int64_t store_now_ms);

// The store's clock as this run counts it, per store: readings of the
// store's time (the dequeue's, beside its tasks, and each lease step's)
// against this host's steady clock. A reading out of line with the ones
// before by more than a moment is a step of the store's clock (its host's
// clock was set, or the store was restored on a host whose clock differs),
// and the readings place each step between two of them. A task's stamp
// (the store's time when it was queued) is placed among those steps, so
// that a step, forward or back, is counted neither as waiting nor as time
// not yet passed: for every task queued before it, and at every check of
// its caller's wait. A stamp that no step places (one older than this run's
// first reading: the run started after the step) or that a step back makes
// ambiguous (the store's clock read that time both before and after it) is
// judged on the store's clock as read. A reading whose ask is not known (a
// dequeue's, behind a blocking pop: its reply may have waited unread) can
// show a step forward only; a step back is told by the lease's readings,
// whose asks are timed. Thread-safe.
class StoreClock {
 public:
  using Time = std::chrono::steady_clock::time_point;
  // A reading of the store's time `store_ms` (Unix ms; 0 or less: none),
  // answered at `at` to an ask sent at `sent` (none: not known).
  void Read(int64_t store_ms, std::optional<Time> sent, Time at);
  // How long a task stamped `stamp_ms` had been queued at `at`, when the
  // reading `read_ms` came then (after Read of it). None when either time
  // is unknown (0 or less); never below zero.
  std::optional<std::chrono::milliseconds> QueuedFor(int64_t stamp_ms, int64_t read_ms, Time at);
  // The store's time as its clock reads it now (the steps seen counted) at
  // the moment `t` of this host's steady clock; 0 before any reading.
  int64_t StoreMsAt(Time t);
  // The store's time of this run's first reading (0 before any): a task
  // stamped earlier was queued before this run began to read that clock.
  int64_t FirstReadMs() const { return first_ms_; }

 private:
  // A stretch of the store's clock between two steps: the store's time
  // less this host's steady time (ms), the earliest steady moment it may
  // have begun at (the latest reading before its step; the lowest number
  // for the first), and its first and latest readings.
  struct Span {
    int64_t shift;
    int64_t from;
    int64_t first;
    int64_t last;
  };
  std::mutex mu_;
  std::deque<Span> spans_;  // under mu_, oldest first
  std::atomic<int64_t> first_ms_{0};
};
// The store's time beside a task in one entry of the dequeue's reply
// ({header, payload, uuid, now_ms}), 0 when the entry has none.
int64_t StoreTimeOf(const RedisReply& entry);

// Whether the dequeue kept the task of one entry of its reply in flight
// (and so recorded it begun when it was among the first it was asked to):
// its uuid and payload are not empty, and neither its uuid nor its header
// holds a NUL. The dequeue script decides by the same rule.
bool KeptInFlight(const RedisReply& entry);

// How long a caller of the method of service waits for its reply: the
// method's "rpc_timeout" option, else the default.
int MethodTimeoutSecs(const std::string& service, const std::string& method);

// The task that one popped list element (header and payload) decodes to, as
// the receive loops hand it on, or null when it does not decode: failures
// are logged under queue and label (never the bytes).
std::unique_ptr<TaskBase> DecodeTask(std::string_view header_bytes, std::string_view payload,
                                     std::string_view queue, std::string_view label);

// The script store's index of the task queue's scripts ("lua_script_hash":
// each script's name and hash); an error (logged) when it does not parse.
absl::StatusOr<LuaScripts> DecodeScriptIndex(std::string_view index);

// The reply task a caller popped from its response queue; an error (logged)
// when the bytes are no task.
absl::StatusOr<std::unique_ptr<TaskBase>> DecodeReplyTask(std::string_view bytes);

// One received task, from its pop until it is dropped.
class ServerSideTaskHandler {
 public:
  ServerSideTaskHandler(Taskqueue* tq, std::unique_ptr<TaskBase> task, std::string queue,
                        std::string label, std::shared_ptr<RedisClient> client);
  ~ServerSideTaskHandler();
  ServerSideTaskHandler(ServerSideTaskHandler&&) noexcept;
  ServerSideTaskHandler& operator=(ServerSideTaskHandler&&) noexcept;

  // The room in the RPC pool that the task takes up: given back when the
  // last copy of the handler goes.
  void HoldRoom(std::shared_ptr<void> room) { room_ = std::move(room); }
  // Whether this copy holds room (a share's pointer is null: its owner
  // counts).
  bool HoldsRoom() const { return room_.use_count() > 0; }
  // This copy's share of the room, which it no longer holds.
  std::shared_ptr<void> LetRoomGo() { return std::exchange(room_, nullptr); }

  const TaskBase* GetTask() const { return task_.get(); }
  void SetTask(std::unique_ptr<TaskBase> task);
  // Moves the request's bytes out of the task (empty without a task), for
  // a server that reads them once.
  std::string TakeRequestData();
  // When the task was queued, on this host's steady clock: the moment the
  // dequeue's reply came less the task's age then (QueuedFor). None when
  // its age is unknown.
  std::optional<std::chrono::steady_clock::time_point> QueuedAt() const { return queued_at_; }
  void SetQueuedAt(std::optional<std::chrono::steady_clock::time_point> at) { queued_at_ = at; }
  // When the task was queued on the store's clock (Unix ms), 0 when its
  // header does not say.
  int64_t SentMs() const { return sent_ms_; }
  void SetSentMs(int64_t ms) { sent_ms_ = ms; }
  // The store's time when its dequeue ran there (Unix ms, 0 when not
  // known).
  int64_t DequeuedMs() const { return dequeued_ms_; }
  void SetDequeuedMs(int64_t read) { dequeued_ms_ = read; }
  // The take that delivered the task: the number of the dequeue that took
  // it, as the store's record of it keeps it (12 digits); empty when not
  // known. The steps that begin, hold, answer or drop the task name it, so
  // that a copy of an earlier take (put back and taken again since by this
  // same run) starts nothing and drops nothing of the later one.
  const std::string& GetTake() const { return take_; }
  void SetTake(std::string take) { take_ = std::move(take); }
  // How the scripts name the task: its uuid, then a NUL and the take when
  // known.
  std::string TaskName() const;
  Taskqueue* GetTaskqueue() const { return tq_; }
  const std::string& GetQueue() const { return queue_; }
  const std::string& GetAddr() const { return label_; }
  const std::shared_ptr<RedisClient>& GetCl() const { return client_; }

  // Puts a reply task on the request's response queue, through the client
  // the request came from.
  absl::Status EnqueueResponse(const TaskBase& reply) const;
  // Acknowledges the task ("drop_task"); failures are logged. With next,
  // as for EnqueueResponseAndDrop: the same run marks it begun.
  void DropTask(const ServerSideTaskHandler* next = nullptr, int* next_begun = nullptr) const;
  // EnqueueResponse then DropTask, done by one script run (the answer push
  // drops the task once the reply is there). With next (a call of the same
  // client and run), the same run marks it begun as begin_task does, and
  // *next_begun tells how that went: 1 begun, 0 no longer held by this run
  // (it must not run), -1 not known (the push failed, or the store did not
  // begin it for this run's lease there: it is begun on its own).
  // With owed: a push that the store did not take for a passing state of
  // its own (no answer, a restart, its scripts not loaded yet, any error
  // reply but its refusal of the reply itself) drops nothing, and *owed
  // gets the script's keys to send it again with, its drop among them.
  absl::Status EnqueueResponseAndDrop(const TaskBase& reply, const ServerSideTaskHandler* next = nullptr,
                                      int* next_begun = nullptr, std::vector<std::string>* owed = nullptr) const;
  std::string String() const;

 private:
  Taskqueue* tq_;
  std::unique_ptr<TaskBase> task_;
  std::string queue_;
  std::string label_;
  std::shared_ptr<RedisClient> client_;
  std::shared_ptr<void> room_;
  std::optional<std::chrono::steady_clock::time_point> queued_at_;
  int64_t sent_ms_ = 0;
  int64_t dequeued_ms_ = 0;
  std::string take_;
};

// The take a dequeue sent under seq ("<run>:<n>") gives the tasks it takes,
// as their records in the store keep it: n's last 12 digits, zero-padded;
// empty for a seq without a number.
std::string TakeOfDequeue(std::string_view seq);

// The name the task-queue scripts know a task by: "<uuid>\0<take>", or the
// uuid alone when no take is known (which then means any take).
std::string TakenTaskName(absl::string_view uuid, absl::string_view take);

// The debug text of a task (absent: "\nTask\n\tNIL").
std::string TaskBaseToString(const TaskBase* task);

// One outgoing task bound to the shard of its queue.
class ClientSideTaskHandler {
 public:
  ClientSideTaskHandler(Taskqueue* tq, std::unique_ptr<TaskBase> task, std::string queue,
                        bool exclusive, int timeout_secs);
  ~ClientSideTaskHandler();
  absl::Status EnqueueTask() const;
  absl::StatusOr<std::unique_ptr<TaskBase>> WaitForResponse() const;
  // EnqueueTask, then WaitForResponse, sent together: the wait for the
  // reply rides behind the enqueue on one connection, so the caller is not
  // woken between the two. Each logs and fails as it would alone.
  absl::StatusOr<std::unique_ptr<TaskBase>> EnqueueAndWait() const;
  const TaskBase& GetTask() const { return *task_; }

 private:
  Taskqueue* tq_;
  std::unique_ptr<TaskBase> task_;
  std::string queue_;
  std::string label_;
  std::shared_ptr<RedisClient> client_;
  bool exclusive_;
  int timeout_secs_;
};

using TaskCallback = std::function<void(ServerSideTaskHandler)>;

// Hands a notification task to the notification infrastructure; `done`
// drops the task once the notification has been dealt with.
using NotificationCallback =
    std::function<void(const std::string& queue, const TaskBase& task, std::function<void()> done)>;

// Where the task queue finds its redis instances (the cluster state).
class TaskqueueDiscovery {
 public:
  virtual ~TaskqueueDiscovery() = default;
  virtual ServiceNodes GetServiceNodes(std::string_view service) = 0;
  virtual std::string GetIpOfServiceMaster(std::string_view service) = 0;
};

// The cluster state as discovery.
class ClusterDiscovery : public TaskqueueDiscovery {
 public:
  explicit ClusterDiscovery(const ServiceStateInfo& state) : state_(state) {}
  ServiceNodes GetServiceNodes(std::string_view service) override { return state_.GetServiceNodes(service); }
  std::string GetIpOfServiceMaster(std::string_view service) override {
    return state_.GetIpOfServiceMaster(service);
  }

 private:
  const ServiceStateInfo& state_;
};

struct TaskqueueOptions {
  std::string node_uuid;
  std::string module_uuid;
  int pool_size = 0;  // shard clients; 0: the default pool size
  int script_store_port = 0;  // 0: 5001, or KUV_PORT_SCRIPT_STORE
  int tries = 12;     // discovery and script-index reads
  std::chrono::milliseconds retry_delay{5000};
  RedisClientOptions client;  // settings of every client (pool_size aside)
  // Connections of each shard client that carry the short commands of
  // many threads at once (RedisClientOptions::shared_connections): a
  // shard serving many callers then reads and answers many commands a
  // wake-up. 0: each command takes a connection of the pool.
  int shard_shared_connections = 2;
  // How long a receive loop's pop waits before it pops again (a plain stop
  // ends the wait at once).
  std::chrono::milliseconds loop_poll{5000};
  // How often a receive loop looks for queues of its group whose tasks wait
  // without a notice (one popped by a worker that died before its dequeue).
  std::chrono::milliseconds sweep_interval{1000};
  // A receive loop whose pop failed tries again after 1 s, then after twice
  // the last wait, up to this: a second by default, so that a loop is
  // never asleep for long when its store comes back (a try costs one
  // connect). While the pops keep failing a loop logs one line when they
  // begin and one for every pop_failure_log_every.
  std::chrono::milliseconds pop_retry_longest{1000};
  std::chrono::milliseconds pop_failure_log_every{10000};
  int rpc_workers = 16;
  size_t rpc_queue = 32;
  // The pool notifications run on, apart from the calls: workers, and the
  // notifications each may hold waiting.
  int notification_workers = 8;
  size_t notification_queue = 64;
  // The run lease: how long it lasts after its last renewal, and how often
  // it is renewed.
  std::chrono::milliseconds lease{5000};
  std::chrono::milliseconds lease_renew{1000};
};

// The most tasks one dequeue takes: as many as the RPC pool can start or
// queue at once, so that a worker that dies holds at most one batch.
inline int DequeueLimit(const TaskqueueOptions& o) { return o.rpc_workers + static_cast<int>(o.rpc_queue); }

class Taskqueue : public rpc::RpcClient {
 public:
  // Finds the shards and the script store, loads the scripts and checks the
  // lookup tables. Errors carry the texts that end the process at start-up.
  static absl::StatusOr<std::unique_ptr<Taskqueue>> Create(const TaskqueueOptions& options,
                                                           TaskqueueDiscovery& discovery);
  // Stops every receive loop and the RPC pool (the process-wide one lives
  // for the life of the process).
  ~Taskqueue() override;

  absl::Status Invoke(const rpc::CallContext& ctx, std::string_view method_key,
                      const google::protobuf::Message& request, google::protobuf::Message* reply) override;
  // Creates every registered queue on every client, then starts one loop
  // per client and queue group, once. A failed queue creation ends the
  // process.
  void Run() override;

  absl::Status CreateQueue(std::string_view queue, std::string_view group_suffix, bool exclusive);
  void DeleteQueue(std::string_view queue);
  void BrpopTask(std::string_view group, TaskCallback callback);
  void BrpopTaskOnQueue(std::string_view queue, TaskCallback callback);
  // Ends the loop of the queue's latest BrpopTaskOnQueue; true when that
  // loop has ended within the time-out. A loop whose kill timed out still
  // ends (once its callback returns, or at its next pop), and a later bind
  // of the same queue is a new loop that only a later kill ends.
  bool KillBrpopTaskOnQueue(std::string_view queue, std::chrono::milliseconds timeout);

  struct Shard {
    std::shared_ptr<RedisClient> client;
    std::string label;
  };
  Shard ShardOf(std::string_view queue) const;
  size_t shard_count() const { return shards_.size(); }
  // Every client: label to client (shards and the script store).
  const std::map<std::string, std::shared_ptr<RedisClient>>& clients() const { return all_; }
  const std::shared_ptr<RedisClient>& script_store() const { return script_store_; }
  const std::map<std::string, RedisScript>& scripts() const { return scripts_.scripts; }
  // The leases of other worker uuids' runs on every store of this task
  // queue (which outlives what this returns): read as the scripts keep
  // them, and taken over in this run's name with take_over_lapsed, which
  // also puts back what those runs left taken and not begun there.
  LeaseStores ForeignLeaseStores();

  void ReportPoolStats() const;
  const std::string& GetNodeUuid() const { return options_.node_uuid; }
  const std::string& GetModuleUUID() const { return options_.module_uuid; }

  // The standard callback of the loops that Run starts.
  void RunTask(ServerSideTaskHandler handler);

  // The plain stop: no loop takes a task any more (a notice popped meanwhile
  // is announced again); the tasks RunTask holds run on until `deadline`;
  // then each unfinished call gets an error reply and each unfinished
  // one-way task goes back on its queue. Returns once nothing is held, by
  // the deadline (about); later calls only wait likewise.
  void StopServing(std::chrono::steady_clock::time_point deadline);
  // Stopped once the plain stop begins or this task queue goes: work that
  // waits on something else (a store that does not answer) ends its wait
  // by it and leaves its task to the stop.
  std::stop_token ServingStopToken() const { return serving_stop_.get_token(); }
  // Tasks that RunTask holds now (queued or running).
  size_t HeldTasks() const;
  void SetNotificationCallback(NotificationCallback callback);

  // This run of the worker: a fresh random text per task queue, which the
  // scripts keep with every task it takes, so that a later run under the
  // same node uuid tells what an earlier one held.
  const std::string& RunId() const { return run_id_; }
  // A number for one dequeue, unique in this run whichever loop or binding
  // sends it: a dequeue sent again after its reply was lost keeps its
  // number and gets the batch it took, and no other dequeue can be taken
  // for it (a queue bound anew reuses the slot of the binding before).
  std::string NextDequeueSeq();
  // Takes this run's lease on every client that answers. While another run
  // of the node holds its lease on any store, takes it on none (one line
  // says it waits): a lease taken on one store while the other run holds
  // another would tell that run it was taken over, and this start might
  // still end. An error naming the uuid, the run and the store when that
  // run still renews its lease there after a lease's length. Later calls
  // return at once.
  absl::Status TakeLease();
  // Waits until no write this run sent that begins a call or renews the
  // lease can be applied any more (each is refused past its time), until
  // `until` at most: the stop's last step, right before the lease goes.
  void WaitForLateWrites(std::chrono::steady_clock::time_point until);
  // Gives the lease up (a clean stop, once nothing is held any more): a
  // successor starts at once. The run takes nothing afterwards, and its
  // lease is not known from then on: whoever waits for an answer has it
  // (not known) at once. A store that does not answer is waited for a
  // moment at most (its lease lapses by itself): the stores are asked side
  // by side, so one that hangs holds up no other's.
  void GiveLease();
  // Another run of the node took the lease over: this one takes no task.
  bool LeaseLost() const { return lease_lost_; }
  // Whether this run took its lease (on any store): one that did not (a
  // tool's queue) fences nothing.
  bool LeaseTaken() const { return lease_taken_; }
  // A take-over as this run found it: the store where it was found (its
  // label), the run that took the lease over there ("" when the store no
  // longer says: the count this run knew was gone), and when this run ends
  // at the latest: once the calls it had begun are done, and no later than
  // the longest time their callers wait.
  struct LeaseLoss {
    std::string store;
    std::string taker;
    std::chrono::steady_clock::time_point end_by;
    // Found by a fence outside the stores, which `store` names then.
    bool by_fence = false;
  };
  // Calls hook once this run finds its lease taken over (at once, on the
  // caller's thread, when it already has). Hooks run one after another on a
  // thread of the task queue, while this run gives its lease up on the
  // stores where it still holds it; each must return soon (it asks the work
  // it stands for to stop, and does not wait for it).
  void OnLeaseLost(std::function<void(const LeaseLoss&)> hook);
  // The count of this run's lease on the store of that label: a number the
  // store gives a run when it takes the uuid's lease there from another run
  // or from none, larger than every count the uuid had there before (see
  // take_lease). None before this run took the lease there, or once it was
  // taken over.
  std::optional<int64_t> LeaseCount(const std::string& label);
  // Raises this run's count on the store of that label above `above`,
  // unless it is larger already, while this run holds its lease there (or
  // takes it again): for a run whose count a fence outside the stores (the
  // database's) found passed by a count it cannot have been given but by a
  // store that went back in time. The count it holds then; Aborted once its
  // lease was found taken over, Unavailable while the store does not answer
  // (or answers another run holds it now) and once the lease was given up
  // at a stop, OutOfRange when no count above `above` can be had.
  absl::StatusOr<int64_t> TakeCountAbove(const std::string& label, int64_t above);
  // A fence outside the stores shows that another run of this worker took
  // the lease over (`where` says which fence, `taker` names that run, ""
  // when it does not say): this run ends as for a take-over found on a
  // store.
  void TakenOverAsShownBy(const std::string& where, const std::string& taker);
  // What this run knows of its lease on the store of client. Held only
  // from the store's answer to an ask sent less than the lease's length,
  // less a fifth of it, ago: a store that stalls or cannot be reached makes
  // it not known, never held. When no such answer is at hand (this process
  // was paused, or the store is slow), the store is asked at once and the
  // answer waited for until `until`. A run that took no lease (a tool, a
  // test's queue) holds it; one that gave its lease up at a stop does not
  // know it.
  LeaseState LeaseStateOn(const std::shared_ptr<RedisClient>& client, const std::string& label,
                          std::chrono::steady_clock::time_point until);
  // The same over every store: held when each holds it, lost when another
  // run took it over on any, else not known. The stores are asked side by
  // side. Each act that this run's lease guards asks it right before it
  // is made, and is not made unless it is held.
  LeaseState LeaseStateEverywhere(std::chrono::steady_clock::time_point until);
  // Whether this run may still run a task it took from client: held, as
  // LeaseStateOn says by `until` (by default, within a renewal period).
  bool LeaseHolds(const std::shared_ptr<RedisClient>& client, const std::string& label,
                  std::chrono::steady_clock::time_point until);
  bool LeaseHolds(const std::shared_ptr<RedisClient>& client, const std::string& label);
  // The same for every store (a role's own work asks before it begins a
  // piece of what this run took).
  bool LeaseHoldsEverywhere(std::chrono::steady_clock::time_point until);
  bool LeaseHoldsEverywhere();
  // Puts back, on every client, what an earlier run of this worker held
  // (see restore_taken) and logs one line with the counts; a client that
  // cannot do it now is tried again by its loops before they pop. Takes the
  // lease first when no one did.
  void RestoreTaken();
  // Whether what an earlier run held on client has been put back.
  bool RestoredOn(const RedisClient* client);
  // Puts back what an earlier run held on client when that has not been
  // done yet (one line with the counts); false when it still cannot be.
  bool RestoreOn(const std::shared_ptr<RedisClient>& client, const std::string& label);
  // A call a dequeue behind a blocking pop took, read and waiting for a run
  // slot: marked taken (hold_task), so that the take-back of calls nobody
  // read leaves it to this run. 1 when the run still holds it from the take
  // that delivered it, 0 when it does not (that copy is not to run), -1
  // when the store did not say.
  std::vector<std::string> HoldKeys(const ServerSideTaskHandler& handler) const;
  int HoldCall(RedisClient& client, const std::vector<std::string>& keys);
  // An acknowledgement that failed: sent again by the loops of that client
  // about once a second until redis takes it.
  void OweDrop(const std::shared_ptr<RedisClient>& client, const std::string& label, const std::string& queue,
               const std::string& task_uuid);
  // Acknowledgements not taken by redis yet.
  size_t OwedDropsForTest();

  // Registers again, after this worker's queues were created again on a
  // redis that had lost them, whatever else the worker keeps in its stores
  // (watches, markers). A failure leaves that redis marked as not restored,
  // so the next check runs every hook again: hooks must be idempotent.
  using RestoreHook = std::function<absl::Status()>;
  void AddRestoreHook(RestoreHook hook);

  // A new transaction uuid and its response queue name.
  std::pair<std::string, std::string> GetResponseQueueName() const;

 private:
  explicit Taskqueue(const TaskqueueOptions& options);
  struct Loop;
  struct PopFailures;
  struct Held;

  // Records a task RunTask takes on; the stop answers or hands back what
  // is still held at its deadline.
  std::shared_ptr<Held> Hold(ServerSideTaskHandler handler, bool reply_expected);
  void Release(const Held& held);
  // How the stop ended a held task.
  enum class Settled {
    kNot,       // ended already, or the run that took the lease over has it
    kRunsOn,    // a one-way call whose method runs: left to run
    kAnswered,  // a call answered with the stop's error
    kPutBack,   // back on its queue for the next worker
    kLeft,      // left in this run's taken hash for a later run (the store did not answer)
    kEnding,    // ended here: its own reply or drop is on its way
  };
  // Ends a held task on behalf of the stop: an error reply for a call, the
  // task put back on its queue otherwise. Only when nothing else ended it.
  // A store that did not answer a settle of this stop (in *silent) is not
  // asked again: what it holds stays there for a later run to put back.
  // With goes_back, a task to put back is not put back here: *goes_back is
  // set and kPutBack answered, for the caller to put it back with the rest
  // of its queue.
  Settled Settle(Held& held, std::vector<const RedisClient*>* silent = nullptr, bool* goes_back = nullptr);
  // Whether the stop puts the held task back on its queue when its work
  // has not ended by the grace's end (a notification handed on): the
  // line of its queue waits for it.
  static bool GoesBackUnlessEnded(const Held& held);
  // Puts tasks taken from `queue` (named by their uuids and the take) back
  // at its head, from what this run holds of them (put_back_task): a task
  // the run no longer holds from that take is left alone. How many went
  // back; -1 (logged) when the store did not say.
  int Requeue(RedisClient& client, const std::string& label, const std::string& queue,
              const std::vector<std::string>& names, bool log_failure = true);
  // What the stop puts back on one queue in one call (the order of the
  // take is the script's to keep: it sorts what it is given).
  struct QueueShare {
    std::shared_ptr<RedisClient> client;
    std::string label;
    std::string queue;
    std::vector<std::string> names;  // TakenTaskName
  };
  // Takes what the loops took and have not handed to a callback yet (the
  // callback of the one before still holds the thread, or the stop came
  // between two tasks of a batch): never started. A share a queue.
  std::vector<QueueShare> TakeUndelivered();
  // Adds `share` to the share of its store and queue in `shares`.
  static void JoinShare(std::vector<QueueShare>& shares, QueueShare share);
  // What the stop hands back before the grace ends: the line read and not
  // begun (held tasks whose work has not started) and what the loops took
  // and did not hand on, one call per queue, each store's shares on a
  // thread of their own, tried again while that store does not answer,
  // until deadline. A queue where tasks begun here are held that go back
  // if their work does not end (GoesBackUnlessEnded) keeps its line
  // waiting until they end, or goes back with them at the grace's end:
  // the queue then holds what the run took from it in the order taken,
  // for its successor and every live worker alike.
  struct HandBack {
    std::mutex mu;
    std::condition_variable cv;
    int stores_left = 0;              // under mu: stores still being tried
    int put_back = 0;                 // under mu
    std::map<std::string, int> left;  // under mu: by store label, not handed back yet
    // The line's tasks, by uuid: one of them taken again (by another take)
    // by a pop still under way at the stop goes back again, and is counted
    // once.
    std::set<std::string> uuids;  // set under held_mu_ with the stop's line, read after
    // The lines that wait for begun tasks of their queues; a share leaves
    // once it is sent.
    std::vector<QueueShare> waiting;  // under mu
  };
  std::shared_ptr<HandBack> HandBackLine(std::chrono::steady_clock::time_point deadline);
  // Sends the shares, each store's on a thread of its own (counted in
  // out's stores_left, left and put_back), until deadline.
  void SendHandBack(const std::shared_ptr<HandBack>& out, std::vector<QueueShare> shares,
                    std::chrono::steady_clock::time_point deadline);
  // Sends the waiting lines whose queues hold no begun task that may go
  // back any more.
  void SendLinesNoLongerWaiting(const std::shared_ptr<HandBack>& out, std::chrono::steady_clock::time_point deadline);
  // A task held once the stop began (a dequeue under way): handed back
  // at once (or with the line of its queue, when that waits), never
  // begun. True when it was (or is being) handed back.
  bool HandBackLate(const std::shared_ptr<Held>& held);
  // With the sweep: puts back what runs of other uuids left taken and not
  // begun on the loop's queues once such a run is gone as foreign_ judges
  // it on every store of its uuid (its lease given up, or lapsed on each
  // for a whole lease while each answered), taking that lease over
  // (take_over_lapsed). A run cut from this store alone renews its lease
  // on another, and keeps what it took here.
  void TakeOverLapsed(Loop* loop);
  // The clock of the store at the client's address, as its dequeues and
  // lease steps read it.
  StoreClock& StoreClockOf(const RedisClient& client);
  std::mutex store_clocks_mu_;
  std::map<std::string, std::unique_ptr<StoreClock>> store_clocks_;  // under store_clocks_mu_
  // The stop's hand-back and its late hand-backs: how many went back, and
  // the steps still under way (joined when this task queue goes).
  std::shared_ptr<HandBack> hand_back_;  // under held_mu_: set once, by the first StopServing
  std::atomic<int> handed_back_late_{0};
  std::mutex hand_back_mu_;
  std::vector<std::jthread> hand_back_steps_;  // under hand_back_mu_

  struct CreatedQueue {
    std::string group_suffix;
    bool exclusive = false;
  };

  // Whether what an earlier run held on client has been put back (done
  // now when not yet); counts what it put back.
  bool EnsureRestored(const std::shared_ptr<RedisClient>& client, const std::string& label, int64_t* put_back,
                      int64_t* begun);
  // Sends again the acknowledgements owed on the client.
  void RetryOwedDrops(const std::shared_ptr<RedisClient>& client, const std::string& label);
  // Drops a task this run took that is not served (it does not decode);
  // a failure is owed.
  void DropTaken(const std::shared_ptr<RedisClient>& client, const std::string& label, const std::string& queue,
                 const std::string& task_uuid);

  struct ClientLease;
  // The lease on the client that all_ holds for client's address (a
  // repeated shard address has one lease); null for none.
  ClientLease* LeaseOf(const std::shared_ptr<RedisClient>& client);
  // The lease on one client, by take_lease (under on.mu): held by this run
  // (taken or renewed), held by another run (run, ms_left), taken over
  // since this run took it (run: the taker, when the store says), not
  // known (the store did not answer), or, with peek, held by none.
  enum class LeaseVerdict { kHeld, kOther, kLost, kError, kFree };
  struct LeaseAnswer {
    LeaseVerdict verdict = LeaseVerdict::kError;
    int64_t ms_left = 0;
    std::string run;
    // kOther: how much longer the holder is marked as stopping (-1: it is not).
    int64_t stopping_ms = -1;
    // kOther: the holder's count of takes and renewals there ("" when the
    // store does not keep one): it moves on each renewal.
    std::string renewals;
    // kFree: the run that held it last there (lapsed or given up; "" when
    // not known), and how much longer that run is marked as stopping (-1).
    std::string last_run;
    int64_t last_stopping_ms = -1;
  };
  // A holder that a start saw not renew its lease for a lease's length: the
  // start takes the lease as lapsed while that holder still has not.
  struct StaleLease {
    std::string run;
    std::string renewals;
    int64_t unrenewed_ms = 0;
    int64_t ms_left = 0;
  };
  // How long a stopping run's lease is marked as stopping from now (its
  // grace left, a second and a lease's length); 0 before the stop.
  int64_t StoppingMarkMs() const;
  // The latest store time (Unix ms, as text) at which a write of this run
  // that begins a call (or renews its lease) may be applied on client: the
  // store's time at its latest answer here, plus the time this run has seen
  // pass since, plus a lease's length; during the stop, no later than the
  // grace's end. Empty when no answer of the store is known yet.
  std::string NotAfterOn(ClientLease& on) const;

 public:
  // This run's id for a write on client that begins a call: with the latest
  // store time it may be applied at ("<run>\0<not_after>", see the
  // scripts), or the id alone when none is known.
  std::string RunIdUntil(const std::shared_ptr<RedisClient>& client);

 private:
  // At the stop: marks this run's lease as stopping on every store that
  // answers (mark_stopping), each on a thread of its own, waited for by
  // nobody: a successor started meanwhile waits for this run to end.
  void MarkStopping(std::chrono::steady_clock::time_point deadline);
  // With above (not peek), a count this run holds there is raised past it.
  // With stale (a start), a holder that still has not renewed it is
  // taken as lapsed.
  LeaseAnswer LeaseOn(ClientLease& on, const std::string& label, bool peek = false,
                      const std::optional<int64_t>& above = std::nullopt, const StaleLease* stale = nullptr);
  // Takes the lease on every client that answers (those of stale as
  // lapsed, by label); false when another run holds it on one of them
  // after all, having given back what it took.
  bool TakeEverywhere(const std::map<std::string, StaleLease>& stale);
  // Gives back a lease this start took on one client before it found
  // another run's on another (under on.mu): its count too.
  void TakeBack(ClientLease& on, const std::string& label);
  // Asks the store whether this run still holds its lease there (a script
  // refused to work for this run); false when it was taken over.
  bool AskLease(const std::shared_ptr<RedisClient>& client, const std::string& label);
  // by_fence: label names a fence outside the stores (TakenOverAsShownBy).
  void MarkLeaseLost(const std::string& label, const std::string& taker, bool by_fence = false);
  // What follows a take-over, once, off every lock: the hooks, then the
  // leases still held go.
  void AfterLeaseLost();
  void StartLeaseRenewer();
  // Renews the lease on one client until stopped or lost; gives it up
  // there once lost.
  void RenewLease(std::stop_token stop, ClientLease& on, const std::string& label);

  // runs_tasks: the callback is RunTask (requests with a free run slot may
  // then be recorded begun by their dequeue).
  void StartLoop(std::shared_ptr<RedisClient> client, std::string label, std::string group,
                 bool killable, TaskCallback callback, bool runs_tasks = false);
  void ReceiveLoop(std::stop_token stop, Loop* loop, int me);
  // One thread of a receive loop.
  struct LoopThread;
  // One dequeue: the queue, the list its notice came from, its number in
  // this run, the room it holds in the RPC pool, and the run slots it holds
  // for the tasks its dequeue records begun (the first `begin` it keeps).
  struct Take {
    std::string queue, notice_list, seq;
    int room = 0;
    int begin = 0;
    // The room a dequeue whose reply was lost was sent with: it holds none
    // while it waits to be sent again (its store may not answer for long),
    // and takes room again right before (see RoomForLost).
    int asked = 0;
    // Taken from the thread's hand (see PopIntoHand): the dequeue reads the
    // queue from the notice there, and queue is what its reply named.
    bool in_hand = false;
    // Sent behind the pop (redis runs it when a notice lands): what it
    // takes is recorded taken from a hand, never begun.
    bool pending = false;
  };
  enum class Popped { kTake, kAgain, kEnd, kPlainPop };
  // What an earlier run held on the thread's client goes back first.
  void PutBackBeforeTaking(LoopThread& t);
  // Waits for the next queue notice: kTake with the dequeue to send (or, in
  // *taken, its reply, when it was sent with the pop), kAgain when there is
  // none this round, kEnd when the thread ends.
  Popped PopNotice(LoopThread& t, Take* take, std::optional<absl::StatusOr<RedisReply>>* taken);
  // Room in the RPC pool for the tasks of a popped notice, waited for with
  // the notice marked held; 0 when the loop is killed meanwhile.
  int RoomFor(LoopThread& t, const Take& take);
  // A lone task's pop and dequeue in one round trip: the pop moves the
  // notice into the thread's hand and the dequeue, sent behind it in the
  // same write, takes the task it names (recorded taken from a hand: the
  // call is begun once it has been read). Holds the room the task needs
  // while it waits. kTake with the dequeue's reply in *taken; kPlainPop
  // when the room is not there, and the plain pop is used.
  Popped PopIntoHand(LoopThread& t, std::chrono::milliseconds poll, Take* take, absl::StatusOr<RedisReply>* taken);
  // Sends the dequeue (unless its reply came with the pop) and hands the
  // tasks it took to the loop's callback.
  void TakeAndDeliver(LoopThread& t, Take take, absl::StatusOr<RedisReply>* taken = nullptr);
  // A dequeue whose reply was lost (or that its store refused while the
  // lease there is still this run's): to be sent again, under its number,
  // before the thread takes anything else. Its room goes back meanwhile.
  void LoseTake(LoopThread& t, Take take);
  // Whether the thread's lost dequeue is to be sent again now: only once
  // its store answers for the lease (waited for up to a renewal period),
  // with room taken for it again: what is free, up to what it was sent
  // with, or one task's when none is (the pool then holds one more than its
  // bound; a batch that comes with more tasks than that takes room for
  // each, see TakeAndDeliver).
  bool RoomForLost(LoopThread& t);
  // Whether the lease on the thread's store is held, waited for up to a
  // renewal period (the renewer's next answer ends the wait). An ask that
  // answered at once without a result (no renewer asks there, and the
  // store fails at once) is followed by the thread's pause, so that the
  // thread does not ask again at once.
  bool LoopLeaseHolds(LoopThread& t, utils::Backoff& pause);
  // A share of the RPC pool's room held by one task: given back when the
  // last copy goes.
  std::shared_ptr<void> RoomShare() const;
  // How much of the room the calls parked for one store keep: a store's
  // share of it (the room over the stores), so that calls waiting for a
  // store that stalls leave room for the calls of the others. Parked calls
  // past it give their room back until they are back in the line.
  int ParkedRoomMost() const;
  // Runs dequeue_task_v2 for take: the first take.begin tasks it keeps are
  // recorded begun.
  absl::StatusOr<RedisReply> Dequeue(RedisClient& client, const std::string& slot, const Take& take);
  // Its values (the thread's hand for a take from the hand).
  std::vector<std::string> DequeueKeys(const std::string& slot, const Take& take) const;
  // The hand of a dequeue slot: the list its pops move notices into.
  std::string HandList(const std::string& slot) const;
  // Hands the tasks of one take to the callback; the first `begin` kept in
  // flight go with a run slot each, as begun (a slot not used is given
  // back).
  void DeliverBatch(LoopThread& t, const std::string& queue, const std::string& take, std::vector<RedisReply> tasks,
                    int room, int begin, std::chrono::steady_clock::time_point dequeued_at);
  // One entry of a dequeue (its take) whose reply came at dequeued_at.
  void Deliver(Loop* loop, const std::string& queue, const std::string& take, const RedisReply& pair,
               std::shared_ptr<void> room, std::chrono::steady_clock::time_point dequeued_at);
  // RunTask for a notification (on the notification pool) and for a call
  // or one-way request of a service.
  void RunNotification(ServerSideTaskHandler handler);
  void RunCall(ServerSideTaskHandler handler, rpc::Service entry);
  // Runs a held call once it has a thread: begun, then its method.
  void ServeCall(const std::shared_ptr<Held>& held, const rpc::Service& entry, const std::string& method,
                 bool begun, const rpc::CallContext& ctx);
  // What came of a call's begin.
  enum class BeginOutcome {
    kBegun,       // recorded begun for this run and take: it runs
    kNotHeld,     // the store no longer holds it for this run from that take
    kCallerGone,  // its caller's deadline passed first: never to run
    kLeft,        // the stop ended it, or it stays in the store for another run
    kDeferred,    // a one-way call whose store does not answer now: parked
  };
  // Marks a held call begun, right before it runs. The run's lease is
  // asked at the begin and the begin is sent only while it is held; while
  // the lease is not known, or the store does not answer or does not begin
  // it for this run's lease there, the call stays taken and not begun and
  // its begin is tried again: a one-way call until it is begun (nobody
  // waits for it, so it has no deadline to be dropped at), a call whose
  // caller waits until that caller's deadline. Never begun once the stop
  // ended it; a call of a run taken over is begun only when the store
  // recorded it begun for this run already (a begin whose answer did not
  // come). With may_defer, a one-way call whose store does not answer now
  // is not waited for with a run slot held: kDeferred, and it is parked.
  BeginOutcome BeginHeld(Held& held, std::optional<std::chrono::steady_clock::time_point> deadline,
                         bool may_defer);
  // A call whose caller stopped waiting before it could begin: dropped
  // unrun (owed when the store does not answer now, sent again once it
  // does), and counted in one line.
  void DropLate(Held& held, bool store_answers);
  // Logs the count of late calls dropped since the last line, at most once
  // every pop_failure_log_every (each call, and the loops' sweeps, ask).
  void SayLateDrops();
  // The method's outcome: answered and dropped, unless the stop ended the
  // task first.
  void FinishCall(const std::shared_ptr<Held>& held, const std::string& method, rpc::Service::Outcome reply);
  // What a look at the hands on a group's list found: whether the store
  // answered it, and when a call a pop took there is due to go back (none:
  // nothing is pending there).
  struct HandsLook {
    bool answered = false;
    std::optional<std::chrono::milliseconds> again_in;
  };
  // Puts back on their queues, for any worker, the calls that pops into a
  // hand of the loop's group list took and that their process has not
  // begun a moment later (it may be stopped); says so. With only_if_any,
  // runs the look only when a pop took anything there since the last one.
  HandsLook TakeBackPending(Loop* loop, bool only_if_any);
  std::string HandsList(const Loop* loop) const;
  HandsLook HandsLookOf(const Loop* loop, const RedisReply& back, const RedisReply& wait) const;
  // Announces again the queues of the loop's group (or `only` that one)
  // whose tasks wait without a notice; marks younger than min_age are left
  // to the worker that popped their notice a moment ago. With hands, the
  // same call looks at the hands on the group's list (TakeBackPending).
  void AnnounceWaiting(Loop* loop, std::chrono::milliseconds min_age, const std::string* only = nullptr,
                       HandsLook* hands = nullptr);
  absl::Status CreateQueueOn(RedisClient& client, std::string_view queue, const CreatedQueue& how);
  // Whether the client still holds this worker's queues; when it lost them
  // (a redis that restarted empty), creates them again. False when that
  // could not be done now (redis still down, or its scripts not loaded).
  bool EnsureQueues(const std::shared_ptr<RedisClient>& client, const std::string& label);
  // The reply task to a request, carrying `data`.
  TaskBase ReplyTask(const TaskBase& request, std::string data) const;
  // Sends the reply; with drop, acknowledges the task in the same round trip
  // (and begins next there, see EnqueueResponseAndDrop).
  // With owed, a reply its store did not take is left there (see
  // EnqueueResponseAndDrop) for OweReply.
  void SendResponse(const ServerSideTaskHandler& handler, const google::protobuf::Message& reply, bool drop,
                    const ServerSideTaskHandler* next = nullptr, int* next_begun = nullptr,
                    std::vector<std::string>* owed = nullptr);
  // The reply of a call whose method ran, that its store did not take:
  // owed with its drop and sent again (keys: enqueue_response's), backing
  // off, by that store's sender, until the store takes it or its caller's
  // wait is over (then only its drop is owed). The call stays held
  // meanwhile, so that a plain stop settles it within its grace; a reply
  // not taken when the grace ends is lost with the run, and the stop's
  // line counts it apart.
  void OweReply(const std::shared_ptr<Held>& held, std::vector<std::string> keys);
  struct OwedReply {
    std::shared_ptr<Held> held;
    std::vector<std::string> keys;
  };
  // One store's sender of owed replies: its thread starts with the task
  // queue (StartReplySenders), so that a reply owed later never waits for
  // a thread the system may not have then.
  struct ReplySender {
    std::shared_ptr<RedisClient> client;
    std::string label;
    std::vector<OwedReply> replies;  // under replies_mu_
    std::jthread thread;             // under replies_mu_
  };
  // Starts a sender for every store of all_; an error naming the store
  // when a thread cannot be had (the task queue is then not made).
  absl::Status StartReplySenders();
  // The sender's loop on one store: ends with its stop token, or once the
  // plain stop's grace is over.
  void SendOwedReplies(std::stop_token stop, ReplySender* sender);
  // Sends the owed replies of `batch` once; what the store still did not
  // take is left in *again, with the error it gave.
  void SendRepliesOnce(ReplySender& sender, std::vector<OwedReply> batch, std::vector<OwedReply>* again,
                       absl::Status* error);

  // A call held for its run: one waiting for a run slot, or on its way to
  // the thread that serves it.
  struct WaitingCall {
    std::shared_ptr<Held> held;
    rpc::Service entry;
    std::string method;
    rpc::CallContext ctx;
    // Parked past its store's share of the room: it gave its room back,
    // and takes it again when it goes back to the line.
    bool room_given = false;
    // Parked for a turn at its store's begins (TakeBeginTurn): back to the
    // line once one of that store's begins is done.
    bool for_turn = false;
  };
  // A call that is not to run here (the store no longer holds it for this
  // run from the take that delivered it): said in one line and let go.
  void NotRunHere(Held& held);
  // The same for a call that waits for a run slot, taken out of the line
  // (nothing when it has left it already: its begin says so then).
  void LeaveLine(const std::shared_ptr<Held>& held);
  // Serves call in the run slot the calling pool worker holds, then each
  // call that the answer of the one before began to run next in that slot,
  // then the first waiting call while one waits; gives the slot back last.
  void ServeInSlot(WaitingCall call, bool begun);
  // Serves call on rpc_pool_ in a run slot taken for it.
  void ServeOnPool(WaitingCall call);
  // The calls of the batch this thread's loop hands over that found a run
  // slot free as they came, with no begin from their dequeue: begun
  // together once the batch is handed over.
  struct BatchBegins {
    const Taskqueue* owner = nullptr;
    std::vector<WaitingCall> calls;
  };
  static thread_local BatchBegins* tl_batch_begins_;
  // Serves calls, each in a run slot taken for it: begun in one script run
  // on rpc_pool_ (BeginAndServe), or, alone, as ServeOnPool.
  void BeginOnPool(std::vector<WaitingCall> calls);
  void BeginAndServe(std::vector<WaitingCall> calls);
  // A run slot given back: the first waiting call, taken off the waiting,
  // which now holds it; none when none waits (the slot is free then).
  std::optional<WaitingCall> PassSlot();
  // Parks a one-way call whose begin waits for its store, without a run
  // slot (one that other stores' calls can run in; it keeps its room among
  // the tasks held while that store's parked calls keep no more than
  // ParkedRoomMost), until the lease there is held again (or lost: a call
  // the store began for this run already is its own to run); then it goes
  // back to the head of the line. It stays taken in the store meanwhile.
  void Defer(WaitingCall call);
  void DeferLocked(WaitingCall call, std::shared_ptr<void>* room);  // under waiting_mu_
  // The run slots that the calls of one store may hold while they wait on
  // that store (a begin or its answer, the lease there, a dequeue that
  // begins what it takes): the slots over the stores that calls come
  // from, so that a store that stalls leaves the other stores' calls the
  // rest. All of them with one such store.
  int BeginShareMost() const { return begin_share_; }
  bool BeginsShared() const { return begin_share_ < options_.rpc_workers; }
  // Takes a turn at its store's begins for a call that holds a run slot
  // and is to be begun there: false when that store's calls hold its
  // share of the slots already, and then the call is parked (without its
  // slot, which its caller passes on) until one of them is done.
  bool TakeBeginTurn(const WaitingCall& call);
  // Run slots for a dequeue of client that begins what it takes, at most
  // `most`, each a turn at that store's begins.
  int TakeBeginSlots(const RedisClient* client, int most);
  // Turns at client's begins for calls that hold their slots, at most
  // `most` (as many as are free now).
  int TakeBeginTurns(const RedisClient* client, int most);
  // n turns at a store's begins are done: as many calls parked for one go
  // back to the head of the line, served in the slots free now.
  void LeaveBeginTurns(const RedisClient* client, const std::string& label, int n);
  // Puts the calls parked for the store of that label ("": every store)
  // back at the head of the line, in their order (those that gave their
  // room back take it again, whatever is free: the pool holds more than
  // its bound by at most those), and serves them in the run slots free now.
  void ResumeDeferred(const std::string& label);
  // Gives back n run slots: to the waiting calls first, served on rpc_pool_.
  void ReleaseSlots(int n);
  // The waiting call that the answer to `answered` may begin, taken off the
  // waiting calls: the first one, when it is of the same client, needs a
  // begin and may run.
  std::optional<WaitingCall> NextInSlot(const ServerSideTaskHandler& answered);
  // What the pool worker on this thread serves in its run slot (the held
  // task; nothing elsewhere), the call the answer began to run next, and
  // whether the answer gave the slot back before its push (no call waited).
  struct SlotChain {
    const Held* serving = nullptr;
    std::optional<WaitingCall> next;
    int next_begun = -1;
    bool slot_given = false;
  };
  static thread_local SlotChain tl_chain_;

  TaskqueueOptions options_;
  RedisScriptSet scripts_;
  std::shared_ptr<RedisClient> script_store_;
  std::map<std::string, std::shared_ptr<RedisClient>> all_;  // label -> client
  std::vector<Shard> shards_;

  // The marker key this worker keeps on every client beside its queues:
  // gone with them when a redis restarts empty.
  std::string queues_marker_;
  std::mutex created_mu_;
  std::map<std::string, CreatedQueue, std::less<>> created_;  // under created_mu_
  std::mutex recreate_mu_;  // one re-creation at a time
  // A client whose re-creation failed is tried again after a pause that
  // doubles from 100 ms to half a second (a store that answers without its
  // scripts gets them back soon, and the worker serves again within a
  // moment of it), said once when the failures begin and every
  // pop_failure_log_every while they last.
  struct RecreateRound {
    std::chrono::steady_clock::time_point next;
    std::chrono::steady_clock::time_point next_log;
    utils::Backoff pause{std::chrono::milliseconds(100), std::chrono::milliseconds(500)};
  };
  std::map<std::string, RecreateRound> recreate_failure_;  // label -> round, under recreate_mu_
  std::mutex hooks_mu_;
  std::vector<RestoreHook> restore_hooks_;  // under hooks_mu_

  std::mutex loops_mu_;
  std::vector<std::unique_ptr<Loop>> loops_;  // under loops_mu_
  // The failed pops of every loop on one client, counted and logged
  // together: the loops of a redis that went away fail alike.
  std::map<const RedisClient*, std::shared_ptr<PopFailures>> pop_failures_;  // under loops_mu_
  std::once_flag loops_started_;
  // A loop's thread could not start: the process ends, and no loop starts.
  bool short_of_threads_ = false;  // under loops_mu_

  std::mutex notif_mu_;
  NotificationCallback notif_;  // under notif_mu_

  const std::string run_id_;
  // The run lease, per client: the take count it got there (empty: not
  // taken there yet), when it was last confirmed, and whether its renewal
  // fails now (logged once a streak).
  struct ClientLease {
    // A connection of its own to the client's store: the renewal never
    // waits behind task traffic for one of the pool's connections (a pool
    // held by long blocking pops would let the lease lapse).
    std::shared_ptr<RedisClient> own;
    // One lease step at a time on `own`; a step on one store never waits
    // for another store's.
    std::mutex mu;
    std::string gen;                // under mu
    std::atomic<int64_t> count{0};  // gen as a number, readable off mu (0: none)
    // The store's time (Unix ms) at its latest answer to a lease step, and
    // when that answer came (steady clock): what the latest store time at
    // which a write of this run may be applied is worked out from.
    std::atomic<int64_t> store_ms{0};
    std::atomic<int64_t> store_at_ns{0};
    // The store's run_id when this run took its count there: a count gone
    // while it runs on was not lost with a restart. Under mu.
    std::string store_run;
    // What the count key held before this start took it, until the start
    // is over (TakeBack puts it back). Under mu.
    std::optional<std::string> previous;
    // When the ask of the latest answer that this run holds it there was
    // sent (steady clock; 0: none).
    std::atomic<int64_t> confirmed_ns{0};
    bool failing = false;  // under mu
    // Whether a renewer asks the store for this run: callers then wake it
    // for an answer rather than asking themselves.
    std::atomic<bool> renewed{false};
    // A caller that wants an answer now: the renewer asks at once.
    std::mutex ask_mu;
    std::condition_variable_any ask_cv;  // an answer came, or an ask is wanted
    bool ask_wanted = false;             // under ask_mu
    // Callers waiting in StateOf for an answer (under ask_mu): a failed ask
    // is asked again soon while any does.
    int waiting = 0;
  };
  // The wait for an answer of the lease where the caller has no deadline
  // of its own: a renewal period from now.
  std::chrono::steady_clock::time_point RenewalFromNow() const {
    return std::chrono::steady_clock::now() + options_.lease_renew;
  }
  // Whether the latest answer that this run holds its lease on client's
  // store is young enough to stand for it now (a run that took no lease,
  // or a store it leases nowhere, counts as confirmed).
  bool LeaseConfirmedLately(const std::shared_ptr<RedisClient>& client);
  // What an ask of one store's lease tells, and the asks it needs.
  LeaseState StateOf(ClientLease& on, const std::string& label, std::chrono::steady_clock::time_point until);
  // Whether the latest answer on `on` came to an ask young enough to stand
  // for the lease now.
  bool Fresh(const ClientLease& on) const;
  // Wakes the store's renewer for an ask.
  static void WantAsk(ClientLease& on);
  // Wakes whoever waits for an answer on any store (the lease was lost).
  void TellWaiters();
  std::map<const RedisClient*, std::unique_ptr<ClientLease>> leases_;  // filled at creation
  std::atomic<bool> lease_taken_{false};
  std::atomic<bool> lease_lost_{false};
  std::mutex loss_mu_;
  std::optional<LeaseLoss> loss_;                                // under loss_mu_
  std::vector<std::function<void(const LeaseLoss&)>> loss_hooks_;  // under loss_mu_
  bool loss_hooks_run_ = false;                                  // under loss_mu_
  // AfterLeaseLost, when no thread could be had for it: run by the first
  // renewer or receive loop that sees the loss.
  std::atomic<bool> loss_steps_owed_{false};
  std::jthread loss_thread_;  // under loss_mu_
  std::atomic<bool> lease_given_{false};
  std::mutex renewers_mu_;
  bool renewers_started_ = false;              // under renewers_mu_
  std::vector<std::jthread> lease_renewers_;  // one per client; under renewers_mu_
  // Renewers stopped and give_lease steps of GiveLease that had not ended
  // when it returned (a store that hangs): joined when this task queue goes.
  std::vector<std::jthread> lease_leftovers_;  // under renewers_mu_
  std::atomic<uint64_t> dequeue_seq_{0};
  // Whether what an earlier run held on a client has been put back. One
  // put-back at a time per client; a store that answers slowly holds up no
  // other store's put-back, nor a question whether it is done.
  struct RestoreState {
    std::mutex mu;  // held through a put-back on the client
    std::atomic<bool> done{false};
  };
  RestoreState& RestoreStateOf(const RedisClient* client);
  std::mutex restored_mu_;
  std::map<const RedisClient*, std::unique_ptr<RestoreState>> restored_;  // the map under restored_mu_
  struct OwedDrop {
    std::string queue, uuid;
  };
  struct OwedDrops {
    std::shared_ptr<RedisClient> client;
    std::string label;
    std::vector<OwedDrop> drops;
    std::chrono::steady_clock::time_point next_log;
  };
  std::mutex owed_mu_;
  std::map<const RedisClient*, OwedDrops> owed_;  // under owed_mu_
  // A killed loop's dequeue whose reply was lost, by client and slot: the
  // next loop of the queue sends it again first.
  struct OwedDequeue {
    std::string queue, notice_list, seq;
  };
  std::map<std::pair<const RedisClient*, std::string>, OwedDequeue> owed_dequeues_;  // under owed_mu_

  std::mutex replies_mu_;
  std::condition_variable_any replies_cv_;
  // By store address (a shard address listed twice has one); the map is
  // filled at creation and fixed after, each sender's content under
  // replies_mu_.
  std::map<std::string, std::unique_ptr<ReplySender>> reply_senders_;

  // Calls dropped because their callers' deadlines passed before they could
  // begin, not said in a line yet: those queued while this run read its
  // store's clock, and those stamped before its first reading there.
  std::mutex late_mu_;
  int64_t late_unsaid_ = 0;                          // under late_mu_
  int64_t late_before_start_unsaid_ = 0;             // under late_mu_
  std::chrono::steady_clock::time_point late_next_;  // under late_mu_
  // This task queue goes: waits for the lease or a store end.
  std::atomic<bool> closing_{false};

  // The plain stop.
  std::atomic<bool> stopping_{false};
  // The stop's deadline (steady clock, ns since its epoch), once it began.
  std::atomic<int64_t> stop_deadline_ns_{0};
  // When the latest time of a write this run sent that begins a call (or
  // renews the lease) is past (steady clock ns): the store refuses it then.
  mutable std::atomic<int64_t> last_write_until_ns_{0};
  std::stop_source serving_stop_;
  // Requests serving_stop_ for the plain stop: that tells redis to end the
  // loops' waiting pops, and a store that does not answer must not hold up
  // the rest of the stop.
  std::jthread stop_requester_;
  std::atomic<bool> settle_at_once_{false};  // past the stop's deadline
  bool handing_back_ = false;                // under held_mu_: the stop handed the line back
  std::atomic<int> loop_threads_{0};         // receive-loop threads running
  // Waits until no receive-loop thread runs, or until `until`.
  void WaitForLoops(std::chrono::steady_clock::time_point until);
  // Tasks held once the stop had settled what it held, settled at once
  // (Hold), for the stop's line.
  std::atomic<int> late_answered_{0}, late_put_back_{0};
  // Of those, the ones left taken in their store, by store (under held_mu_).
  std::map<std::string, int> late_left_by_store_;
  mutable std::mutex held_mu_;
  std::condition_variable held_cv_;
  uint64_t next_held_ = 0;                              // under held_mu_
  std::map<uint64_t, std::shared_ptr<Held>> held_;     // under held_mu_

  // At most rpc_workers requests run at once, on the pools or on a loop's
  // own thread (a lone request, see ReceiveLoop).
  std::unique_ptr<std::counting_semaphore<>> run_slots_;
  // Calls that wait for a run slot, in the order they came: a slot given
  // back goes to the first (PassSlot), which runs on the thread that gave
  // it back, begun by the answer push of the call before it when that call
  // was answered there (ServeInSlot).
  std::mutex waiting_mu_;
  std::deque<WaitingCall> waiting_calls_;  // under waiting_mu_
  std::map<std::string, std::deque<WaitingCall>> deferred_;  // by store label, under waiting_mu_
  // Turns at each store's begins taken now (see TakeBeginTurn), by client.
  std::map<const RedisClient*, int> begin_turns_;  // under waiting_mu_
  int begin_share_ = 1;                            // fixed at creation
  std::atomic<bool> any_deferred_{false};
  // Pops into a hand under way.
  std::atomic<int> hands_{0};
  // A queue of notifications that is not this node's own was created: its
  // notices come on the lists of the RPC threads, which then pop plainly.
  std::atomic<bool> notifications_on_group_lists_{false};
  class PoolRoom;
  // Requests popped and not finished, at most DequeueLimit (but for the
  // batches asked for again and the parked calls back in the line, see
  // RoomForLost and ResumeDeferred).
  std::shared_ptr<PoolRoom> room_;
  // Notifications, keyed by queue: never behind the calls of rpc_pool_.
  std::unique_ptr<utils::KeyedWorkerPool> notif_pool_;
  // Calls their dequeue recorded begun, each holding a run slot already:
  // never queued behind calls that wait for one, so that each starts at
  // once (as many workers as slots; no item waits for a worker).
  std::unique_ptr<utils::WorkerPool> begun_pool_;
  std::unique_ptr<utils::WorkerPool> rpc_pool_;  // its workers use the above
  // The runs of other uuids whose calls the sweeps find taken and not
  // begun, judged on every store (made at the creation, its thread at the
  // first sweep that finds such calls; stopped first at the stop).
  std::unique_ptr<ForeignRuns> foreign_;
};

// The process's task queue, made on the first call (later calls ignore their
// arguments). Any failure to make it ends the process with its text.
Taskqueue& GetTaskqueue(std::string_view node_uuid, std::string_view module_uuid, int pool_size);

}  // namespace kuv::infra
