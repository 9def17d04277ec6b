// The cloudconnectorgo role: one cloud agent and one task scheduler per AWS
// cloud of the controller, kept up to date from the notifications of the
// "cloud" and "systemconfiguration" tables, and CloudConnectorGoService on
// the task queue. The changes and deletes of "virtualservice" objects tell
// the reconcile's sweep which addresses are known to be free. Read requests are answered by the cloud's agent; attach,
// detach, delete and sync requests become requests on the cloud's
// scheduler, whose outcome reaches the SE resource manager through the VIP
// notification tasks. A reconcile of every ready AWS cloud is queued every
// 5 minutes unless an upgrade is running.
//
// Thread-safe: handlers run on the task queue's workers, several at once;
// notifications on its notification delivery; the loops on threads of
// their own. The service owns its loops (reconcile, discovery, the
// schedulers and the runner): Stop, or the destructor, ends and joins
// them. The role's service is never stopped; tests stop theirs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "cloud_connector_rpc.pb.h"
#include "cloud_objects.pb.h"
#include "controller/cloudconnector/cloud_agent.h"
#include "controller/cloudconnector/cloud_places.h"
#include "controller/cloudconnector/go_service.h"
#include "controller/cloudconnector/requests.h"
#include "controller/cloudconnector/texts.h"
#include "infra/lease_state.h"
#include "infra/notification_infra.h"
#include "utils/freed_memory.h"
#include "utils/strand.h"

namespace kuv::infra {
class Datastore;
}  // namespace kuv::infra

namespace kuv::controller::cloudconnector {

class CcNotificationInfra;
class CCRpcCaller;
class DatastoreClient;

// Makes and initialises the agent of an AWS cloud (its first
// initialisation runs before it returns); none when no agent can be made.
// A stop request ends that initialisation early (it publishes nothing and
// the agent is returned unready, its state still CLOUD_STATE_IN_PROGRESS):
// the service asks for it when a later notification of the cloud
// supersedes the one the agent is made for, and then drops the agent, or
// when the initialisation gives way to other clouds' notifications, and
// then makes the agent again later.
// `yield`: the initialisation gives way to other clouds' work; it ends as
// for a stop, but a call already waiting for its answer is let run a
// moment (see aws::ApiOptions::yield), so that an account slower than the
// give-way's patience is heard, and not taken for one that hangs.
using AgentFactory =
    std::function<CloudAgentPtr(const ::Cloud& cloud, std::shared_ptr<DatastoreClient> ds,
                                std::shared_ptr<CCRpcCaller> rpc, std::stop_token stop, std::stop_token yield)>;

// An agent that knows its cloud's subnets fills the location of a VIP that
// needs no allocation (the answer of an update-VIP request that is answered
// at once): port, subnet, network, zone and prefix, and the outcome.
class UpdateVipResponder {
 public:
  virtual ~UpdateVipResponder() = default;
  virtual void FillVipLocation(const ::cc_vip_info& vip_info, ::cc_update_vip_rsp* rsp) = 0;
};

struct CloudConnectorOptions {
  // The agents of AWS clouds. Without one, AWS clouds stay without agent
  // (logged) and every request for them is answered as uninitialised.
  AgentFactory new_agent;
  // The adapters; by default the worker's own.
  std::shared_ptr<DatastoreClient> ds;
  std::shared_ptr<CCRpcCaller> rpc;
  std::shared_ptr<CcNotificationInfra> notif_infra;  // over the given infrastructure by default
  std::chrono::milliseconds reconcile_period = std::chrono::minutes(5);
  std::chrono::milliseconds discovery_period = std::chrono::minutes(5);
  // An update-VIP handler that waits for an allocation looks for its reply
  // this many times, each time waiting up to poll + sleep.
  int update_vip_attempts = 70;
  std::chrono::milliseconds update_vip_poll{50};
  std::chrono::milliseconds update_vip_sleep{1000};
  // At most this many answers that wait on one cloud (its EC2) run at
  // once, and this many of all the clouds that answer (a cloud none of
  // whose answers ended within the patience counts no more), on threads of
  // the service's own: a call waiting for its turn holds none, and no
  // thread of the task queue (see CloudPlaces).
  int max_cloud_reads = 8;
  int max_cloud_reads_total = 12;
  std::chrono::milliseconds cloud_read_patience{5000};
  // At most this many calls of one cloud wait for a place (of all clouds:
  // the second); one more is answered busy at once.
  size_t max_waiting_reads = 1000;
  size_t max_waiting_reads_total = 4000;
  // At most this many requests of one cloud wait at its scheduler for their
  // turn (not counting the reconciles); one more is answered busy at once.
  int max_waiting_requests = 1000;
  // The patience of the give-way (give_way.h) among the clouds'
  // initialisations, and among their refreshes: while every thread is
  // taken and work waits, a run that has taken this long (more, against
  // work that gave way before) is cut short and runs again later, so that
  // no number of clouds whose account hangs holds back another cloud's.
  // Long enough for an account that answers; one slower than that is cut
  // a few times at most, each run longer than the last.
  std::chrono::milliseconds cloud_yield_patience{1000};
  // The clouds that the start could not list or read are tried again
  // after this, then after twice the last wait, up to the cap.
  std::chrono::milliseconds cloud_retry_first{1000};
  std::chrono::milliseconds cloud_retry_cap{30000};
  // An owed reconcile that did not run whole is queued again after this,
  // then after twice the last wait, up to the cap. Once this run's lease
  // is confirmed again after it was not known, none waits longer than a
  // second more.
  std::chrono::milliseconds owed_retry_first{1000};
  std::chrono::milliseconds owed_retry_cap{30000};
};

class CloudConnectorService : public CloudConnectorGoServiceServer {
 public:
  explicit CloudConnectorService(CloudConnectorOptions options);
  // Stop.
  ~CloudConnectorService() override;

#define KUV_CC_SERVICE_OPERATION(method, request, reply) \
  absl::StatusOr<std::unique_ptr<::reply>> method(const rpc::CallContext& ctx, const ::request& req) override;
  KUV_CLOUD_CONNECTOR_GO_METHODS(KUV_CC_SERVICE_OPERATION)
#undef KUV_CC_SERVICE_OPERATION

  // Reads every cloud of the datastore and hands the making of each one's
  // agent and scheduler to its cloud's line, as a notification's is (with
  // the same give-way): the start waits on the datastore, never on a
  // cloud's account. The number of clouds read now. When the listing or a
  // cloud's read fails, a loop of its own tries again (backing off, one
  // line a try) until each cloud is read, is gone from the datastore, or
  // has had a notification meanwhile (which carries the cloud from then
  // on).
  int InitializeClouds();
  // One notification; `done` runs exactly once, on every path.
  void HandleNotification(infra::Notification n, std::function<void()> done);
  // Starts the reconcile loop (once; not after Stop).
  void Reconcile();
  // Ends the reconcile and discovery loops, then every scheduler and the
  // runner, and joins their threads; a notification being handled ends
  // first, later ones are dropped. Work in progress (a refresh, a batch's
  // generation, a task) ends first; work not yet begun does not run.
  // Idempotent. REQUIRES: not called from a thread of the service's loops.
  void Stop();
  // The process's plain stop: the reconcile loop queues nothing more, and
  // the work already accepted (requests queued at the schedulers, tasks at
  // the runner, and the calls that `calls_held` counts, which may still
  // queue some) runs on until it is all done or the deadline comes. Done
  // in time, the service stops (Stop) and the answer is true; otherwise the
  // clouds whose work is unfinished are logged, the status of every
  // accepted attach and detach not yet reported is sent (what its work
  // did: success where it was done, a failure where it was not begun or
  // was cut), a little before the deadline, the loops are left to the
  // process's end, and the answer is false.
  bool Drain(std::chrono::steady_clock::time_point deadline, const std::function<size_t()>& calls_held = nullptr);
  // The reconcile of one agent, when it is a ready AWS agent; with a
  // ticket, the scheduler tells it when the reconcile's batch ended.
  void QueueReconcile(const CloudAgentPtr& agent, std::shared_ptr<ReconcileTicket> ticket = nullptr);

  // The answer to an update-VIP request answered at once.
  ::cc_update_vip_rsp GetUpdateVipResp(const ::cc_vip_info& vip_info, CloudAgent& agent);

  CcNotificationInfra& NotifInfra() { return *notif_infra_; }
  // The clouds whose notification line is kept: those with notifications
  // queued or being handled.
  size_t CloudLinesForTest();
  // The calls that wait on a cloud's EC2 take a place first, and run on
  // the service's own threads; the others are answered at once.
  bool Serve(std::string_view method, const rpc::CallContext& ctx, const google::protobuf::Message& req,
             Operation operation, Answer answer) override;

 private:
  // The answer of a call that found no place (logged).
  Outcome Busy(std::string_view method, const std::string& cloud, const CloudPlaces::Place& place);

  // A call for a cloud without a ready agent whose initialisation is
  // queued or under way (a notification's, or the start's read of the
  // cloud, still to be done) waits for that initialisation, holding no
  // thread, and is served once it ended (as a call that came then), or
  // answered as uninitialised when its time runs out first. Bounded per
  // cloud and in all as the waits for places are.
  struct WaitingCall {
    std::string method;
    rpc::CallContext ctx;
    const google::protobuf::Message* req = nullptr;
    Operation operation;
    Answer answer;
    std::chrono::steady_clock::time_point until;
  };
  // Whether the cloud's initialisation is queued or under way.
  bool InitPending(const std::string& uuid);
  // Keeps the call waiting; false (nothing kept) when it is not to wait,
  // with *refused the answer when there was no room.
  bool WaitForInit(const std::string& uuid, std::string_view method, const rpc::CallContext& ctx,
                   const google::protobuf::Message& req, Operation& operation, Answer& answer,
                   std::optional<Outcome>* refused);
  void WaitingLoop(std::stop_token stop);
  // Answers every waiting call as not carried out (the service stops).
  void AnswerWaiting();

  void ReconcileLoop(std::stop_token stop);
  // A reconcile of the cloud is owed: kept until one has run whole, queued
  // (by the keeper) once the cloud's agent is ready, the lease is held and
  // no upgrade runs, and queued again when one did not run whole. Owed for
  // every cloud the start found stored, as soon as its first agent is made
  // (the start's pass came before it), and for the clouds of a pass that
  // could not queue them while the lease was not known.
  void OweReconcile(const std::string& uuid);
  void ForgetOwedReconcile(const std::string& uuid);
  void OwedKeeper(std::stop_token stop);
  struct OwedReconciles;
  // The lease of this run now (held when the service knows of none).
  infra::LeaseState LeaseNow(std::chrono::milliseconds wait);
  // Reads the clouds still to be read (all of them, when the listing is
  // still to be done) and queues each on its line; the count queued. Sets
  // *pending when something is left to try again. Holds no lock while it
  // reads, and none at all across a cloud's initialisation. The strands no
  // thread could take are left in *here, for the caller to run on its own
  // thread once it holds no lock (as a notification's delivery does).
  // `start`: the start's read (it says how many clouds it made, also none).
  // REQUIRES: the start lock held shared.
  int ReadClouds(bool start, bool* pending, std::vector<std::shared_ptr<utils::Strand>>* here);
  void RetryClouds(std::stop_token stop);
  // What one read of stored clouds made, said once each of its clouds has
  // been handled (made, superseded or dropped by the stop).
  struct StoredBatch;
  CloudAgentPtr NewCloudAgent(const ::Cloud& cloud, std::stop_token stop, std::stop_token yield);
  // `stop`: a later notification of the cloud supersedes this one; the
  // agent being made is then dropped and the registry left as it is.
  // `yield`: the initialisation gives way to other clouds' work; kGaveWay
  // when it was cut short by that (nothing changed: the notification is to
  // be handled again), with *heard whether the cloud answered it meanwhile.
  // kMade: an agent was registered.
  enum class UpdateOutcome { kDone, kMade, kGaveWay };
  UpdateOutcome CloudUpdate(const infra::Notification& n, std::stop_token stop, std::stop_token yield, bool* heard);
  void CloudDelete(const infra::Notification& n);
  // Queues the message's request on its cloud's scheduler; the reply code.
  ::Syserr ProcessRpc(const google::protobuf::Message& req, const std::string& cc_id, std::string* text);

  CloudConnectorOptions options_;
  // The answers that wait on the clouds now.
  CloudPlaces cloud_places_;
  std::shared_ptr<CcNotificationInfra> notif_infra_;
  std::shared_ptr<DatastoreClient> ds_;
  std::shared_ptr<CCRpcCaller> rpc_;

  // Held shared by whatever may start a loop's thread (notifications, the
  // clouds' initialisation, the internals' dump), exclusively by Stop while
  // it sets stopped_: nothing starts a thread once Stop has begun.
  std::shared_mutex start_mu_;
  bool stopped_ ABSL_GUARDED_BY(start_mu_) = false;
  // Whether the reconcile loop was started, and its thread (taken with the
  // start lock held shared).
  std::mutex reconcile_mu_;
  bool reconcile_started_ ABSL_GUARDED_BY(reconcile_mu_) = false;

  // What the start has still to read. A cloud notification takes its cloud
  // out (or, while the listing is still to be done, notes it in noticed_):
  // from then on the notifications carry the cloud, and a read of the
  // store made before it must not make the cloud again. A read queues its
  // cloud only if it is still to be read, checked and queued under this
  // lock, which is held for nothing longer (no read, no initialisation).
  std::mutex clouds_mu_;
  bool list_pending_ ABSL_GUARDED_BY(clouds_mu_) = true;
  // The start's listing was tried and failed (not done again yet).
  bool listing_failed_ ABSL_GUARDED_BY(clouds_mu_) = false;
  std::set<std::string> unread_ ABSL_GUARDED_BY(clouds_mu_);
  std::set<std::string> noticed_ ABSL_GUARDED_BY(clouds_mu_);
  bool retry_started_ ABSL_GUARDED_BY(clouds_mu_) = false;
  // The clouds the start's listing found whose first agent is not made yet:
  // each owes its reconcile once it is.
  bool start_listed_ ABSL_GUARDED_BY(clouds_mu_) = false;
  std::set<std::string> owed_at_start_ ABSL_GUARDED_BY(clouds_mu_);

  // Cloud notifications: one cloud's in order on a strand of its own,
  // different clouds side by side on threads that follow the work, so that
  // a cloud whose initialisation waits on an endpoint or a proxy that does
  // not answer holds back no other cloud's. A notification that a later
  // one of its cloud supersedes is skipped when its turn comes, or stopped
  // when it is being handled (the initialisation of its agent ends early
  // and the agent is dropped): a delete supersedes all before it, a create
  // or an update the updates before it. A delete also withdraws the
  // cloud's agent from the registry as it arrives, so that a deleted cloud
  // answers no call while what it supersedes winds down. Each is numbered
  // in its cloud's order of arrival. The threads are bounded; while all of
  // them are taken and other work waits for one, initialisations give
  // way (give_way.h): cut short, changing nothing, a notification that
  // gave way waits for a free thread to be handled again, unless a later
  // notification of its cloud supersedes it meanwhile, as any later one
  // does. The clouds that the start (or its retry) read from the datastore
  // go the same way, as notifications that any later one supersedes. A
  // line whose last notification has been handled goes, so that the lines
  // kept follow the notifications in hand, not every cloud uuid ever
  // named.
  struct CloudLine {
    std::shared_ptr<utils::Strand> strand;
    uint64_t queued = 0;       // the number of the last one queued
    uint64_t begun = 0;        // of the last one that began (or was skipped)
    uint64_t last_delete = 0;  // of the last delete queued
    uint64_t last_change = 0;  // of the last create or update queued
    // The one being handled (0: none), whether it is an update, and its
    // stop; whether it makes an agent, since when, what its runs cut short
    // before took, and its way to give way (asked once).
    uint64_t running = 0;
    bool running_is_update = false;
    std::shared_ptr<std::stop_source> running_stop;
    bool running_is_init = false;
    std::chrono::steady_clock::time_point running_since;
    std::chrono::steady_clock::duration running_spent{};
    std::shared_ptr<std::stop_source> running_yield;
    bool yield_asked = false;
    // The one that gave way and waits to be handled again (0: none), and
    // the one handed back to the strand that has not begun yet.
    uint64_t yielded = 0;
    uint64_t handed_on = 0;
    // Of the last create or update that was handled to its end (or skipped).
    uint64_t change_ended = 0;
  };
  // A cloud notification as its line handles it.
  struct CloudItem {
    infra::Notification n;
    std::shared_ptr<void> ack;  // acknowledges it when the last copy goes
    bool is_delete = false;
    bool is_update = false;
    uint64_t number = 0;
    // Read from the datastore by the start or its retry: counted in its
    // read's batch when it makes an agent.
    std::shared_ptr<StoredBatch> batch;
    // What its runs that gave way took (under strands_mu_).
    mutable std::chrono::steady_clock::duration spent{};
  };
  using CloudItemPtr = std::shared_ptr<const CloudItem>;
  struct LinePlace {
    std::shared_ptr<utils::Strand> strand;
    uint64_t number = 0;
    CloudAgentPtr withdrawn;  // by a delete: the agent it took out
    CloudItemPtr dropped;     // one that had given way, which this supersedes
  };
  // A new notification on the cloud's line: its strand and number; stops
  // the one being handled when the new one supersedes it, and drops one
  // that gave way; a delete withdraws the cloud's agent.
  LinePlace QueueOnCloudLine(const std::string& uuid, bool is_delete);
  // The notification's turn has come: its stops (superseded, give way), or
  // none when a later one supersedes it (skipped). EndOnCloudLine once it
  // was handled; with the item when it gave way, to be handled again.
  struct Turn {
    std::stop_token stop;
    std::stop_token yield;
  };
  std::optional<Turn> BeginOnCloudLine(const CloudItem& item);
  void EndOnCloudLine(const CloudItemPtr& item, bool gave_way, bool heard);
  // Queues the cloud that a read of the datastore found, as a notification
  // of it; false when no thread could take it (it stays on its strand, for
  // the caller to run there once it holds no lock).
  bool QueueStoredCloud(const std::string& uuid, const ::Cloud& cloud, const std::shared_ptr<StoredBatch>& batch,
                        std::shared_ptr<utils::Strand>* strand);
  // Handles one cloud notification on its line's strand.
  void RunCloudItem(const CloudItemPtr& item);
  // Asks initialisations to give way while every thread is taken and
  // other work waits, and hands those that gave way back to their lines
  // while threads are free and no new notification waits, least spent
  // first.
  void YieldLoop(std::stop_token stop);
  void StartYieldWatch() ABSL_LOCKS_EXCLUDED(strands_mu_);
  // Puts the cloud's new agent into the registry (none: takes the cloud's
  // out) unless `stop` was requested: checked under the lock a delete
  // withdraws agents under, so that a superseded agent never follows it in.
  bool RegisterUnlessStopped(const std::string& uuid, const CloudAgentPtr& agent, std::stop_token stop);
  // Bounded: a burst of notifications of many clouds takes at most this
  // many threads; the rest wait for one.
  static constexpr size_t kCloudWorkThreads = 64;
  std::unique_ptr<utils::ElasticPool> cloud_work_ = std::make_unique<utils::ElasticPool>(
      std::chrono::seconds(30), kCloudWorkThreads, kCloudWorkThread, &utils::ReturnFreedMemorySoon);
  std::mutex strands_mu_;
  std::map<std::string, CloudLine> cloud_strands_ ABSL_GUARDED_BY(strands_mu_);
  // Cloud notifications being handled now.
  size_t cloud_running_ ABSL_GUARDED_BY(strands_mu_) = 0;
  // Those that gave way, least spent first (of equal ones, the first that
  // gave way).
  std::multimap<std::chrono::steady_clock::duration, CloudItemPtr> gave_way_ ABSL_GUARDED_BY(strands_mu_);
  std::condition_variable_any lines_cv_;  // under strands_mu_: the lines changed
  uint64_t lines_changed_ ABSL_GUARDED_BY(strands_mu_) = 0;
  bool yield_watch_started_ ABSL_GUARDED_BY(strands_mu_) = false;
  std::jthread yield_watch_;

  // The answers that wait on the clouds run here, each holding its place;
  // gone (joined) before the places and whatever the answers use.
  std::unique_ptr<utils::ElasticPool> answers_ =
      std::make_unique<utils::ElasticPool>(std::chrono::seconds(30), 0, kAnswerThread, &utils::ReturnFreedMemorySoon);

  Discovery discovery_;
  // Requested first thing by Stop, before it waits for the start lock: an
  // initialisation of the clouds' read (at the start or by the retry) that
  // waits on a cloud ends then, rather than holding the stop up.
  std::stop_source stopping_;
  std::mutex waiting_mu_;
  std::condition_variable_any waiting_cv_;  // under waiting_mu_: calls came
  std::map<std::string, std::vector<WaitingCall>> waiting_calls_ ABSL_GUARDED_BY(waiting_mu_);
  size_t waiting_total_ ABSL_GUARDED_BY(waiting_mu_) = 0;
  bool waiting_closed_ ABSL_GUARDED_BY(waiting_mu_) = false;
  bool waiting_loop_started_ ABSL_GUARDED_BY(waiting_mu_) = false;
  std::jthread waiting_loop_;
  // Shared with the tickets of the reconciles queued for it, which may end
  // at a scheduler after the service.
  std::shared_ptr<OwedReconciles> owed_;
  std::jthread owed_keeper_;
  std::jthread retry_;
  std::jthread reconcile_;  // last
};

// Bounds the allocator's arenas of the role's process. The role's threads
// come and go with the clouds' work (up to 64 for their initialisations,
// 64 for their refreshes, more for the answers): past this many arenas they
// share the ones there are, which give what a burst freed back once its
// threads end. The allocator fixes its bound when it first has more arenas
// than a few, so the process calls this before it starts any thread;
// Initialize calls it too, for a program that makes the service itself.
void BoundArenas();

// The role's start: the service over the process's notification
// infrastructure, its clouds, the reconcile loop, the notifications it
// follows and its task-queue service. Called once; the service lives for
// the process (a test program stops it once its tests ran).
CloudConnectorService& Initialize(infra::NotificationInfra& notif, CloudConnectorOptions options = {});

// The fence of this run's EC2 writes (AwsAccessOptions::before_write): each
// asks the lease right before it is sent, waits a moment for an answer, and
// is refused unless the lease is held (a run whose lease is not known, or
// was taken over, changes nothing at EC2).
std::function<absl::Status()> Ec2WriteFence(infra::LeaseAsk lease);

}  // namespace kuv::controller::cloudconnector
