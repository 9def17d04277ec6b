// The SE RPC proxy (role se_rpc_proxy): relays task-queue RPCs between
// controller processes and service engines over one bidirectional
// SeProxyService stream per SE and queue.
//
// Controller to SE: each stream of an SE for a queue "<name>:<seUuid>" gets a
// record whose queue's pop loop hands every task to the record's listener;
// the listener numbers it, keeps it pending and sends it on the SE's current
// stream; the SE's answer goes to the caller's response queue. A reconnecting
// SE gets every pending task again, in number order. The queue's pop (and
// its redis connection) ends when the record's last stream closes; tasks
// called meanwhile wait in redis for the SE's next stream.
// SE to controller: on its stream "se-to-controller:<seUuid>" an SE sends
// request envelopes; the listener sends each as a client task and returns
// the reply on that stream, one request at a time.
//
// An SE is who its verified token says. A stream whose metadata or queue
// names another SE is refused, and so is every message that does.
//
// An SE binds only "<queue>:<its uuid>" for a queue of the service options
// (the queues a controller addresses to an SE), at most max_queues_per_se of
// them, and its requests go only to such controller queues.
//
// Streams are served with the gRPC callback API: no thread is held per
// stream. Each record's listener is a Strand on a shared elastic pool, and
// the blocking pops of every queue share one event loop and a few redis
// connections per shard (PopHub), so idle SEs cost no thread, connection
// or CPU.
//
// Thread-safe. One SeRpcProxy per process (tests make their own); it must
// outlive the gRPC servers that serve its services.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "infra/local_grpc_server.h"
#include "utils/strand.h"
#include "utils/worker_pool.h"
#include "se_proxy_rpc.grpc.pb.h"
#include "utils/log_safe.h"

class DebugController;

namespace grpc {
class ByteBuffer;
class Server;
}  // namespace grpc

namespace kuv::infra {
class Datastore;
class SeTokenGuard;
class ServerSideTaskHandler;
class Taskqueue;
}  // namespace kuv::infra

namespace kuv::controller::serpcproxy {

using utils::ElasticPool;
using utils::Strand;

// Fills the "%+v", "%v", "%+s", "%s" and "%d" placeholders of format in order.
std::string Fmt(std::string_view format, std::initializer_list<std::string_view> args);

// Identifiers from outside in log lines: the worker's one escaping helper.
using utils::LogSafe;

// Whether queue is a queue of the service options (where controller
// processes serve).
bool IsControllerQueue(std::string_view queue);
// Whether queue is the SE-targeted form "<controller queue>:<se_uuid>".
bool IsQueueOfSe(std::string_view queue, std::string_view se_uuid);

// Until when the caller of a controller task for an SE waits for its
// answer, on this host's steady clock: the task was queued at queued_at
// (from its age in the store's clock; none when unknown) on queue
// ("<controller queue>:<se>"), and its caller waits the method's reply
// time-out, or the envelope's own time-out when that is longer, plus a
// little slack. None when either is unknown.
std::optional<std::chrono::steady_clock::time_point> CallerWaitsUntil(
    std::string_view queue, const TaskBase& task, std::optional<std::chrono::steady_clock::time_point> queued_at);
// Whether that caller has stopped waiting at now. Unknown times never count
// as gone.
bool CallerStoppedWaiting(std::string_view queue, const TaskBase& task,
                          std::optional<std::chrono::steady_clock::time_point> queued_at,
                          std::chrono::steady_clock::time_point now);

// The key of both registries.
struct StreamDescriptor {
  std::string se_uuid;
  std::string queue;
  auto operator<=>(const StreamDescriptor&) const = default;
};

// The context tag of the proxy's log lines: "[function]" then, for each of
// method, seUuid, queue, taskUuid that is set, " [key: value]".
struct ContextTag {
  std::string function;
  std::optional<std::string> method, se_uuid, queue, task_uuid;
  std::string Print() const;
};

// The message dump of the proxy's trace lines.
std::string SeProxyMessageToString(const SeProxyMessage& message);

// One message an SE sent on its stream, or the receive error that ends the
// stream as its status.
absl::StatusOr<SeProxyMessage> DecodeStreamMessage(grpc::ByteBuffer* bytes);

// Where a message that arrived on a stream of stream_se_uuid goes: nowhere
// (test connections, DB notifications), refused as speaking for another SE,
// or to the SE-to-controller record (a request) or the controller-to-SE
// record (an answer or a drop) it names.
enum class MessageRoute { kIgnored, kOtherSe, kRequest, kAnswer, kDrop };
MessageRoute RouteOf(const SeProxyMessage& message, std::string_view stream_se_uuid);

// Process-wide trace settings, replaced whole by the debug refresh.
struct TraceSettings {
  int level = 0;
  std::vector<std::string> method_filters, se_uuid_filters, queue_filters;
};

struct ProxyOptions {
  std::chrono::milliseconds cleanup_interval{std::chrono::seconds(600)};
  std::chrono::milliseconds debug_refresh{std::chrono::seconds(15)};
  // The pop loop's hand-over waits this long per try.
  std::chrono::milliseconds offer_step{std::chrono::seconds(3)};
  std::chrono::milliseconds kill_timeout{std::chrono::seconds(15)};
  // The wait for a controller's reply to an SE request with no time-out.
  int default_request_timeout_secs = 10;
  // How long a send may wait for room in a stream's backlog.
  std::chrono::milliseconds send_wait{std::chrono::seconds(10)};
  size_t send_backlog = 1024;
  // Controller-to-SE queues one SE may bind.
  size_t max_queues_per_se = 16;
  // The uuids of the service-engine table; the database when empty.
  std::function<absl::StatusOr<std::vector<std::string>>()> list_service_engines;
  // The datastore of the debug object; the process's when empty.
  std::function<std::unique_ptr<infra::Datastore>()> datastore;
  // Runs on a reconnection once the stream change is on its way to the
  // record, before the registration goes on: a test holds the
  // registration there while the queue's pop hands the record a task.
  std::function<void(const StreamDescriptor&)> after_stream_change_for_test;
};

class StreamLink;
class PopHub;
class ControllerToSeRecord;
class SeToControllerRecord;

class SeRpcProxy {
 public:
  // REQUIRES: tq and guard outlive the proxy.
  SeRpcProxy(infra::Taskqueue& tq, infra::SeTokenGuard& guard, ProxyOptions options);
  // Stops the loops, takes every record down (their pop loops end) and
  // waits for the listeners. REQUIRES: the servers are shut down first.
  ~SeRpcProxy();
  SeRpcProxy(const SeRpcProxy&) = delete;
  SeRpcProxy& operator=(const SeRpcProxy&) = delete;

  grpc::Service* service();
  grpc::Service* debug_service();

  // Starts the clean-up loop and the debug refresh loop, and lets the
  // streams register: those that came before are registered now, in the
  // order they came. Until then a stream is accepted and held, and nothing
  // is popped for it: the servers listen before this run of the worker
  // holds its lease, which comes only once they are bound.
  void Open();
  // The first step of a plain stop: no queue is popped any more, and what
  // was popped but not yet handed to a record goes back to the head of its
  // queue in redis. Returns by deadline.
  void StopPops(std::chrono::steady_clock::time_point deadline);
  // The second step: waits until no record awaits anything (see
  // ControllerToSeRecord::Awaits), or until deadline; the streams can then
  // end. True when none awaits.
  bool AwaitAnswers(std::chrono::steady_clock::time_point deadline);
  // The last step: the SEs' requests that the proxy holds and has not
  // queued yet are queued until deadline (tried again while their store
  // does not take them); then no more are, and one line counts, per SE,
  // those left unqueued. Returns how many.
  size_t SettleRequests(std::chrono::steady_clock::time_point deadline);

  // One clean-up pass against the service-engine table.
  void CleanupDeletedSes();
  // One pass of the debug refresh.
  void UpdateDebugMode();
  void SetDefaultDebugParams();
  void SetDebugParams(const DebugController& object);
  bool LogFiltersMatch(std::string_view method, std::string_view se_uuid, std::string_view queue,
                       int level) const;
  SeProxyInfoResponse GetStreamStats(const SeProxyInfoRequest& request);

  // Internals shared with the records and the stream reactor.
  infra::Taskqueue& tq() { return tq_; }
  infra::SeTokenGuard& guard() { return guard_; }
  const ProxyOptions& options() const { return options_; }
  ElasticPool& pool() { return *pool_; }
  PopHub& hub() { return *hub_; }
  // Registrations of new streams: a fixed set of threads, so that a burst of
  // reconnections queues up instead of starting a thread each. Held until
  // Open.
  bool SubmitRegistration(std::function<void()> work);

  void OpenStream(std::shared_ptr<StreamLink> link, std::string se_uuid, std::string queue, bool first_connect);
  // How many controller-to-SE queues the hub pops now.
  size_t BoundQueuesForTest();
  uint64_t NextStreamSequence() { return ++stream_sequence_; }
  void CloseStream(const std::shared_ptr<StreamLink>& link);
  // Dispatch of one received message; false when the stream must stop
  // reading until the link is resumed.
  bool Dispatch(const std::shared_ptr<StreamLink>& link, SeProxyMessage message);

  std::shared_ptr<ControllerToSeRecord> GetControllerToSe(const StreamDescriptor& key);
  std::shared_ptr<SeToControllerRecord> GetSeToController(const StreamDescriptor& key);

  // Queue binding, under the queue's binding lock: deletes the queue (its
  // waiting tasks go), creates it afresh and starts its pop loop. A queue
  // that cannot be created leaves the record unbound.
  absl::Status TaskqueueQueueConfig(const std::shared_ptr<ControllerToSeRecord>& record);
  // Starts the record's pop loop on its queue as it stands.
  void BindQueue(const std::shared_ptr<ControllerToSeRecord>& record);
  // Stops the record's pop loop; true when it confirmed its end in time, or
  // when the loop had already ended with the record's last stream.
  // With keep, the tasks popped but not handed over go there instead of
  // being dropped.
  bool KillBrpop(const std::shared_ptr<ControllerToSeRecord>& record,
                 std::vector<std::shared_ptr<infra::ServerSideTaskHandler>>* keep = nullptr);
  // The record's pop loop, and with it its redis connection, ends when the
  // stream that registered last closes; the queue and its waiting tasks stay
  // for the SE's next stream.
  void ReleaseQueue(const std::weak_ptr<ControllerToSeRecord>& weak, const std::shared_ptr<StreamLink>& link);
  void CleanupControllerToSeStream(const std::shared_ptr<ControllerToSeRecord>& record);

 private:
  void DeleteAllStreamsFromSe(const std::string& se_uuid);
  bool Stale(StreamLink& link, uint64_t last_sequence);
  // False when the stream was refused (and finished).
  bool OpenControllerToSe(const std::shared_ptr<StreamLink>& link, const StreamDescriptor& key, bool first_connect);
  size_t QueuesOfSeLocked(const std::string& se_uuid) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  std::shared_ptr<std::mutex> BindingLock(const std::string& queue);
  void Loop(std::stop_token stop, std::chrono::milliseconds every, bool first_now, void (SeRpcProxy::*pass)());
  void StartLoops();

  infra::Taskqueue& tq_;
  infra::SeTokenGuard& guard_;
  const ProxyOptions options_;
  const std::chrono::system_clock::time_point started_;

  mutable std::shared_mutex filters_mu_;
  TraceSettings trace_ ABSL_GUARDED_BY(filters_mu_);
  // Touched by the refresh only.
  std::string followed_uuid_;
  int64_t followed_version_ = 0;
  std::unique_ptr<infra::Datastore> ds_;

  std::atomic<uint64_t> stream_sequence_{0};
  std::mutex mu_;
  std::map<StreamDescriptor, std::shared_ptr<ControllerToSeRecord>> controller_to_se_ ABSL_GUARDED_BY(mu_);
  std::map<StreamDescriptor, std::shared_ptr<SeToControllerRecord>> se_to_controller_ ABSL_GUARDED_BY(mu_);
  std::set<std::string> pending_delete_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<std::mutex>> binding_locks_ ABSL_GUARDED_BY(mu_);

  std::unique_ptr<grpc::Service> service_;
  std::unique_ptr<grpc::Service> debug_service_;
  std::unique_ptr<ElasticPool> pool_;
  std::unique_ptr<PopHub> hub_;
  std::unique_ptr<utils::WorkerPool> registrar_;
  std::mutex open_mu_;
  bool open_ ABSL_GUARDED_BY(open_mu_) = false;
  std::vector<std::function<void()>> held_registrations_ ABSL_GUARDED_BY(open_mu_);
  std::vector<std::jthread> loops_;  // last: stopped and joined first
};

// What the role runs: the proxy with its two servers.
struct ProxyServers {
  ProxyServers();
  ProxyServers(ProxyServers&&) noexcept;
  ProxyServers& operator=(ProxyServers&&) noexcept;
  ~ProxyServers();  // Stop()
  // Shuts the servers down (open streams are cancelled), then the proxy.
  void Stop();

  std::unique_ptr<SeRpcProxy> proxy;
  std::unique_ptr<grpc::Server> server;        // guarded, with keepalive; null when it cannot listen
  std::unique_ptr<grpc::Server> debug_server;  // plain; null when it cannot listen
  int port = 0;
  int debug_port = 0;
};

// Start-up of the role, first step: resets the trace settings and serves
// SeProxyService on "localhost:<port>" and SeProxyDebugService on
// "localhost:<debug_port>" (0: a free port). A port that cannot be bound
// is logged; the service's is then tried again as `wait` says until it is
// bound (the process stays up meanwhile), and the debug port is tried with
// it and left unserved when it is still taken once the service's is bound.
// Without the service's server when the wait was stopped (the process
// stops). The proxy takes no stream on until its Open.
ProxyServers ServiceListen(infra::Taskqueue& tq, infra::SeTokenGuard& guard, int port, int debug_port,
                           ProxyOptions options = {}, const infra::ListenWait& wait = {});
// Both steps at once: ServiceListen, then Open.
ProxyServers ServiceInitialize(infra::Taskqueue& tq, infra::SeTokenGuard& guard, int port, int debug_port,
                               ProxyOptions options = {});

}  // namespace kuv::controller::serpcproxy
