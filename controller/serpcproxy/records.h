// The stream records of the SE RPC proxy and the link between a record and
// the gRPC stream that currently serves it. Internal to the role.
//
// StreamLink: one SeProxyService stream as the records see it. It outlives
// its gRPC call (records keep the link of the stream that registered last);
// once the call has ended, Send fails with "stream is closed" instead of
// touching a finished call. Thread-safe.
//
// ControllerToSeRecord / SeToControllerRecord: one per SE and queue. Their
// listener is a Strand: the events that send on the stream (task, stream
// change, replay, clear, close) run on it in order, so the current stream
// needs no lock. A controller-to-SE record's answers and drops run on the
// thread that read them, under the lock of the numbering and the pending
// list, so an answer reaches its caller without a hand-off. Producers reach
// the listener through bounded hand-overs; a stream whose hand-over is full
// stops reading until the listener makes room (the record resumes it).
#pragma once

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "controller/serpcproxy/pop_hub.h"
#include "controller/serpcproxy/serpcproxy.h"

namespace kuv::infra {
class ServerSideTaskHandler;
}  // namespace kuv::infra

namespace kuv::controller::serpcproxy {

class StreamLink : public std::enable_shared_from_this<StreamLink> {
 public:
  // Messages travel as bytes so that one that fails to decode ends the
  // stream with that error as its status.
  using Reactor = grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>;

  StreamLink(SeRpcProxy& proxy, grpc::CallbackServerContext* ctx, size_t backlog,
             std::chrono::milliseconds send_wait);

  // The stream's identity, set once before registration.
  std::string se_uuid;
  std::string queue;
  // The order in which streams connected: a registration that runs after a
  // later stream of the same SE and queue registered is stale.
  uint64_t sequence = 0;

  // Queues message for sending, waiting up to the send wait for room.
  absl::Status Send(const SeProxyMessage& message);
  // Starts reading (after registration, or after a parked hand-over).
  void Resume();
  // Ends the stream with status (refusals before registration).
  void FinishNow(const grpc::Status& status);
  // The stream has a record; when the stream already ended, the record
  // learns it now.
  void MarkRegistered();
  // The stream ended, or its transport is gone.
  bool closed();
  // A Send would not wait for room now.
  bool HasRoom();

  // Reactor side.
  void Attach(Reactor* reactor);
  void OnReadDone(bool ok);
  void OnWriteDone(bool ok);
  void OnCancel();
  void OnDone();
  grpc::CallbackServerContext* context() const { return ctx_; }

 private:
  void Close(const grpc::Status& status, const std::string& why);
  void TryFinishLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void StartWriteLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  SeRpcProxy& proxy_;
  grpc::CallbackServerContext* const ctx_;
  const size_t backlog_;
  const std::chrono::milliseconds send_wait_;

  // Recursive: the library may run a reaction inline from a Start call.
  std::recursive_mutex mu_;
  std::condition_variable_any room_;
  Reactor* reactor_ ABSL_GUARDED_BY(mu_) = nullptr;
  grpc::ByteBuffer in_ ABSL_GUARDED_BY(mu_);
  grpc::ByteBuffer out_ ABSL_GUARDED_BY(mu_);
  // Lists, not deques, here and in the records: they take no memory while
  // empty, and a proxy holds one of each per idle SE.
  std::list<grpc::ByteBuffer> outq_ ABSL_GUARDED_BY(mu_);
  bool reading_ ABSL_GUARDED_BY(mu_) = false;
  bool writing_ ABSL_GUARDED_BY(mu_) = false;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  bool broken_ ABSL_GUARDED_BY(mu_) = false;  // a write failed
  bool finished_ ABSL_GUARDED_BY(mu_) = false;
  bool registered_ ABSL_GUARDED_BY(mu_) = false;
  grpc::Status final_ ABSL_GUARDED_BY(mu_);
};

// Connection statistics shared by both record kinds.
class StreamStats {
 public:
  // Marks the record (dis)connected. A disconnect of a stream other than the
  // one that registered last changes nothing.
  void SetConnected(bool connected, const std::shared_ptr<StreamLink>& link);
  struct View {
    bool connected = false;
    std::chrono::system_clock::time_point since;
    int reconnects = 0;
  };
  View Read() const;

 private:
  mutable std::shared_mutex mu_;
  bool connected_ ABSL_GUARDED_BY(mu_) = false;
  std::chrono::system_clock::time_point since_ ABSL_GUARDED_BY(mu_) = std::chrono::system_clock::now();
  int reconnects_ ABSL_GUARDED_BY(mu_) = 0;
  std::shared_ptr<StreamLink> registered_ ABSL_GUARDED_BY(mu_);
};

struct PendingEntry {
  std::string task_uuid;
  int64_t message_id = 0;  // the record's number
  std::string method_name;
};

// The number a task travels with: 1 .. 2^31-1, starting again at 1 after
// the largest, so a long-lived record never overflows the 32-bit field.
int32_t WireMessageId(int64_t number);

class ControllerToSeRecord : public std::enable_shared_from_this<ControllerToSeRecord> {
 public:
  static constexpr size_t kQueueCapacity = 1000;
  enum class Offer { kTaken, kTimedOut, kClosed };

  ControllerToSeRecord(SeRpcProxy& proxy, StreamDescriptor key);

  const StreamDescriptor key;
  StreamStats stats;
  // Under the queue's binding lock: the sequence of the stream that
  // registered last, and the pop loop that feeds the record (none while a
  // binding failed: the next registration binds the queue again).
  uint64_t last_sequence = 0;
  std::shared_ptr<PopHub::Binding> binding;
  // The pop loop ended with the record's last stream (binding is none): the
  // queue stays as it is, and the next stream binds it again without
  // clearing it.
  bool released = false;

  void Start();
  // From the pop loop; never waits. kTimedOut: no room now, and waker runs
  // once there is.
  Offer TryOfferTask(std::shared_ptr<infra::ServerSideTaskHandler> task);
  void SetWaker(std::function<void()> waker);
  // Tasks popped for the record but never handed over (its pop stopped
  // first): they join its request queue behind what is there, whatever its
  // room, without waiting. False when the record is closed (they are not
  // taken).
  bool TakeBack(const std::vector<std::shared_ptr<infra::ServerSideTaskHandler>>& tasks);
  // From a stream's reading, handled on the calling thread; true (the
  // stream reads on).
  bool OfferAnswer(SeProxyMessage message, std::shared_ptr<StreamLink> from);
  bool OfferDrop(SeProxyMessage message, std::shared_ptr<StreamLink> from);
  void UpdateStream(std::shared_ptr<StreamLink> link);
  // The stream change of a reconnection and the replay of what is pending
  // on the new stream, as one step of the listener: a task handed over
  // meanwhile goes out either before it (on the old stream, and then again
  // in the replay) or after it (once, on the new stream), never twice on
  // one stream.
  void UpdateStreamAndReplay(std::shared_ptr<StreamLink> link);
  void Clear();
  // Ends the listener; later events are ignored and parked readers resume.
  void Close();
  bool closed();
  // A copy of the pending list in ascending number.
  std::vector<PendingEntry> Pending();
  // An answer of the SE's is being pushed to redis, or, while the SE is
  // connected, tasks wait to be sent to it or for its answer.
  bool Awaits();

 private:
  // Removes the pending entry whose number and task uuid both match.
  absl::Status DeleteMessage(const std::string& task_uuid, int64_t wire_id);
  enum class Kind { kAnswer, kDrop };
  bool OfferFromStream(Kind kind, SeProxyMessage message, std::shared_ptr<StreamLink> from);
  void OnRequest(const std::shared_ptr<infra::ServerSideTaskHandler>& task);
  void OnDrop(const SeProxyMessage& m);
  void OnAnswer(const SeProxyMessage& m);
  void OnUpdateStream(const std::shared_ptr<StreamLink>& link);
  void OnReplay();
  SeProxyMessage Build(int64_t number, const TaskBase& task) const;
  void SendLogged(const SeProxyMessage& m, const ContextTag& tag, bool replay);
  int64_t NumberOfLocked(int64_t wire_id) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(pending_mu_);
  // A task whose answer could not be sent is pending again, when its entry
  // still is (not cleared or answered meanwhile).
  void Restore(const std::string& task_uuid, std::shared_ptr<infra::ServerSideTaskHandler> task);
  // The answer's push to redis, and what follows its outcome (on the thread
  // that learnt it).
  struct AnswerPush;
  void PushAnswer(std::shared_ptr<AnswerPush> push);
  void AnswerPushed(std::shared_ptr<AnswerPush> push, bool ok, const std::string& error);
  // The pauses between pushes of one answer while they fail.
  static constexpr std::chrono::milliseconds kAnswerRetryFirst{100};
  static constexpr std::chrono::milliseconds kAnswerRetryLongest{1000};

  SeRpcProxy& proxy_;
  std::shared_ptr<Strand> strand_;

  std::mutex mu_;
  size_t requests_ ABSL_GUARDED_BY(mu_) = 0;
  bool wants_room_ ABSL_GUARDED_BY(mu_) = false;
  std::function<void()> waker_ ABSL_GUARDED_BY(mu_);
  bool closed_ ABSL_GUARDED_BY(mu_) = false;

  // The numbering, the pending list and its tasks: written by the listener
  // (requests, clears) and by the threads that read answers and drops.
  std::mutex pending_mu_;
  int64_t message_id_ ABSL_GUARDED_BY(pending_mu_) = 0;
  std::map<int64_t, PendingEntry> pending_ ABSL_GUARDED_BY(pending_mu_);
  std::unordered_map<std::string, std::shared_ptr<infra::ServerSideTaskHandler>> values_
      ABSL_GUARDED_BY(pending_mu_);
  // Pending tasks the SE has answered whose answers are on their way to
  // their callers: a replay leaves them out.
  std::set<std::string> answering_ ABSL_GUARDED_BY(pending_mu_);
  // Listener state: touched only on the strand.
  std::shared_ptr<StreamLink> stream_;
  // Tasks passed over since the last line that counted them.
  static constexpr std::chrono::minutes kPassedOverLogEvery{1};
  size_t passed_over_ = 0;
  std::chrono::steady_clock::time_point passed_over_logged_{};
};

class SeToControllerRecord : public std::enable_shared_from_this<SeToControllerRecord> {
 public:
  static constexpr size_t kQueueCapacity = 5;
  // The pauses between tries of an enqueue whose store did not take it.
  static constexpr std::chrono::milliseconds kEnqueueRetryFirst{100};
  static constexpr std::chrono::milliseconds kEnqueueRetryLongest{2000};
  // While an enqueue's tries fail, a line this often.
  static constexpr std::chrono::seconds kEnqueueLineEvery{10};
  // The longest a relayed request waits (and the store keeps anything for
  // it), whatever the SE asks, unless the configured request time-out is
  // longer: the backlogs the proxy serves are worked off well within it.
  static constexpr int kRequestEndMostSecs = 600;
  // The shortest a one-way request is tried for (its once-name kept as
  // long): its sender waits for nothing, and a store's restart or a short
  // partition must lose none.
  static constexpr int kOneWayEndLeastSecs = 60;
  // A reading of the store's time whose reply took longer than this is
  // read again (once) while the wait leaves room: the end placed from the
  // reply's arrival would come early by the time the reply took.
  static constexpr std::chrono::milliseconds kSlowTimeReading{250};

  SeToControllerRecord(SeRpcProxy& proxy, StreamDescriptor key);

  const StreamDescriptor key;
  StreamStats stats;
  // Serialises registrations of this key.
  std::mutex registering;
  // The sequence of the stream that registered last (under `registering`).
  uint64_t last_sequence = 0;

  bool OfferRequest(SeProxyMessage message, std::shared_ptr<StreamLink> from);
  void UpdateStream(std::shared_ptr<StreamLink> link);
  void Close();
  // Requests the record holds that are not queued yet (waiting, parked, or
  // being enqueued).
  size_t Unqueued();
  // A plain stop's end: no more tries; what is not queued by now never is.
  // Returns how many requests that leaves unqueued.
  size_t StopQueueing();

 private:
  // One request from its arrival to its end, in one place at a time: the
  // strand, or the hub's loop while its enqueue is tried.
  struct Request;
  // Starts the next waiting request (strand).
  void ServeNext();
  void Begin(std::shared_ptr<Request> r);
  void TryEnqueue(std::shared_ptr<Request> r);
  // A reading of the store's time, asked at `asked`, came at `at` (error:
  // none came): places the request's end from it, or reads again.
  void TimeRead(std::shared_ptr<Request> r, std::chrono::steady_clock::time_point asked, bool answered,
                int64_t store_ms, std::chrono::steady_clock::time_point at, std::string error);
  void Enqueued(std::shared_ptr<Request> r, bool answered, bool ok, const std::string& error);
  void Replied(std::shared_ptr<Request> r, std::optional<std::string> element);
  // The request is no longer held unqueued (queued, refused or given up).
  void Settled(Request& r);
  // The served request has ended: the next one starts.
  void Done();

  SeRpcProxy& proxy_;
  std::shared_ptr<Strand> strand_;

  // Requests are served one at a time, in the order they came; each waits
  // for its enqueue and its reply without holding a thread (the pop hub's
  // connections carry both).
  std::mutex mu_;
  std::list<SeProxyMessage> waiting_ ABSL_GUARDED_BY(mu_);
  bool serving_ ABSL_GUARDED_BY(mu_) = false;
  std::list<std::pair<SeProxyMessage, std::shared_ptr<StreamLink>>> parked_ ABSL_GUARDED_BY(mu_);
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
  size_t unqueued_ ABSL_GUARDED_BY(mu_) = 0;

  std::shared_ptr<StreamLink> stream_;  // strand only
  // Whether a request of this SE that asked for a longer wait than a
  // relayed request has was said in a line (strand only).
  bool said_capped_ = false;
};

}  // namespace kuv::controller::serpcproxy
