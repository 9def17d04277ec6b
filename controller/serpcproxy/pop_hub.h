// PopHub: the blocking pops of every controller-to-SE queue of the proxy,
// served on one event loop over a small, fixed set of redis connections.
//
// The notices of the bound queues are shared out over a few lanes per shard
// (at most kMaxLanesPerShard): a lane is one connection that waits with one
// BRPOP on the notice lists of all its queues, its keys rotated after every
// notice so that a busy queue never keeps the others' notices waiting. A
// notice makes its queue take its waiting tasks (dequeue_task_v2) over the
// shard's one command connection, which also carries the acknowledgements
// (drop_task), the callers' answers and the lanes' re-arming (CLIENT
// UNBLOCK). A queue whose notices keep coming moves to the shard's hot lane
// and from there to a solo lane of its own (a few per shard), where its
// dequeue goes out behind its BRPOP on the same connection; it goes back
// once its notices stop. A queue hands its tasks to its taker in pop order; a taker that
// has no room makes the queue hold what it took (and any notice that comes
// meanwhile) until it calls Wake; other queues go on. Nothing here holds a
// thread or a connection per queue, so idle queues cost a key in a lane and
// no CPU.
//
// Thread-safe: Bind, Unbind and Wake may be called from any thread.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "utils/backoff.h"

struct event_base;
struct event;

namespace kuv::infra {
class RedisClient;
class ServerSideTaskHandler;
class Taskqueue;
}  // namespace kuv::infra

struct redisReply;
class TaskBase;

namespace kuv::controller::serpcproxy {

// One {header, payload, uuid, now_ms} entry of a dequeue reply on an SE's
// queue, as the proxy takes it: only request tasks travel there, so anything
// else (an entry of another shape, a header of another kind, a payload that
// does not parse) gives no task, is logged under queue and label, and names
// the uuid under which it is dropped (when it has one) so that no in-flight
// record stays. A task's age comes from the header's "sent_ms" and the
// store's time beside it, both the store's clock (none when either is
// missing).
struct PoppedSeTask {
  std::unique_ptr<TaskBase> task;
  std::string drop_uuid;
  std::optional<std::chrono::milliseconds> queued_for;
};
PoppedSeTask DecodePoppedSeTask(const redisReply* pair, const std::string& queue, const std::string& label);

class PopHub {
 public:
  enum class Take {
    kTaken,  // the taker has the task
    kFull,   // no room: keep it and call again after Wake
    kGone,   // nobody takes it any more: it is acknowledged and lost
  };
  // Runs on the loop thread; must not wait.
  using Taker = std::function<Take(const std::shared_ptr<infra::ServerSideTaskHandler>& task)>;

  class Binding;

  // REQUIRES: tq outlives the hub.
  explicit PopHub(infra::Taskqueue& tq);
  // Stops as StopAll does, then ends the loop.
  ~PopHub();
  PopHub(const PopHub&) = delete;
  PopHub& operator=(const PopHub&) = delete;

  // Starts popping queue (whose announcements come on
  // "q_of_q:<group_suffix>") and hands each task to take, in pop order.
  std::shared_ptr<Binding> Bind(const std::string& queue, const std::string& group_suffix, Taker take);
  // Stops the binding's pops. True when the loop confirmed the stop within
  // timeout. Tasks popped but not yet taken come back to the caller in
  // untaken, whose they are now (it acknowledges them).
  bool Unbind(const std::shared_ptr<Binding>& binding, std::chrono::milliseconds timeout,
              std::vector<std::shared_ptr<infra::ServerSideTaskHandler>>* untaken);
  // The taker has room again.
  void Wake(const std::shared_ptr<Binding>& binding);
  // A plain stop: every binding stops popping, and the tasks popped but
  // not taken go back to the head of their queues in redis (their
  // in-flight records dropped), so that nothing popped is lost. Bindings
  // made later never start. Waits until redis has them, or until deadline.
  // Returns how many were handed back.
  size_t StopAll(std::chrono::steady_clock::time_point deadline);

  // Runs the script `script` of the task queue with keys as its values on
  // client's server, over the hub's own connection to it, without waiting:
  // the calling thread sends it, and done gets the outcome on the loop
  // thread (a nil reply is success), or on the calling thread when it could
  // not be sent. Commands to one server go out in call order.
  void RunScript(const std::shared_ptr<infra::RedisClient>& client, const std::string& script,
                 std::vector<std::string> keys, std::function<void(bool ok, std::string error)> done);

  // As RunScript, with the outcome told apart for a caller that tries
  // again: answered is false when no reply came (the command could not go
  // out, or its connection broke); otherwise ok tells success and error
  // holds the server's error reply.
  // With a deadline, a reply not come by then counts as none (answered
  // false, at the deadline); a connection silent for a while beyond it is
  // given up and opened again.
  void RunScriptAnswered(const std::shared_ptr<infra::RedisClient>& client, const std::string& script,
                         std::vector<std::string> keys,
                         std::function<void(bool answered, bool ok, std::string error)> done,
                         std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  // The time of client's server (Unix ms, by its TIME), and when its reply
  // came here; as RunScriptAnswered tells its outcome and takes a deadline.
  void StoreTime(const std::shared_ptr<infra::RedisClient>& client,
                 std::chrono::steady_clock::time_point deadline,
                 std::function<void(bool answered, int64_t store_ms, std::chrono::steady_clock::time_point at,
                                    std::string error)>
                     done);

  // Waits until an element is pushed on list on client's server, or until
  // deadline: got runs once on the loop thread with the element popped,
  // or with none when the deadline passed first. The waits of any number
  // of lists share a few connections per server (the reply lanes, as the
  // notice lists share theirs), so a waiting list costs a key in a lane
  // and no thread or connection. At the hub's end got never runs. A list
  // has one wait at a time.
  void AwaitElement(const std::shared_ptr<infra::RedisClient>& client, const std::string& list,
                    std::chrono::steady_clock::time_point deadline,
                    std::function<void(std::optional<std::string> element)> got);
  // Lists waited on now by AwaitElement.
  size_t AwaitingForTest();

  // Runs fn on the loop thread once delay has passed; never, when the hub
  // ends first. fn must not wait.
  void After(std::chrono::milliseconds delay, std::function<void()> fn);

  // Bindings whose loop is live now.
  size_t BoundForTest();
  // Redis connections the hub holds open now (lanes and command connections).
  size_t ConnectionsForTest();

  // Lanes per shard, and the notice lists one lane waits on before the
  // next lane of the shard opens.
  static constexpr size_t kMaxLanesPerShard = 16;
  static constexpr size_t kListsPerLane = 256;
  // A queue whose notice comes moves to its shard's hot lane (while it has
  // room), whose BRPOP over a few keys is cheap to send again after every
  // notice; it goes back after kHotIdle without one.
  static constexpr size_t kHotLists = 16;
  static constexpr std::chrono::seconds kHotIdle{5};
  // A queue whose notice comes on the hot lane moves to a lane of its own
  // (while the shard has one free), whose dequeue goes out behind its pop;
  // it goes back after kHotIdle without a notice, as from the hot lane.
  static constexpr size_t kSoloLanesPerShard = 4;

 private:
  friend class Binding;
  class Lane;
  // The emptiest of lanes (client's server's), or a new one there while
  // every lane holds kListsPerLane lists.
  Lane* LeastFullLane(std::vector<std::unique_ptr<Lane>>& lanes, const std::shared_ptr<infra::RedisClient>& client);
  // The lane of a new binding on client's server (LeastFullLane).
  Lane* LaneFor(const std::shared_ptr<infra::RedisClient>& client);
  Lane* HotLaneFor(const std::shared_ptr<infra::RedisClient>& client);
  // The reply lane of a new wait on client's server, chosen as LaneFor
  // chooses among the notice lanes.
  Lane* ReplyLaneFor(const std::shared_ptr<infra::RedisClient>& client);
  // An element came on a list waited on by AwaitElement (popped by from);
  // false when no wait has the list.
  bool OnElement(Lane* from, const std::string& list, std::string element);
  void EndWait(const std::string& list);
  // A solo lane of client's server that holds no queue, or none when
  // kSoloLanesPerShard are in use.
  Lane* SoloLaneFor(const std::shared_ptr<infra::RedisClient>& client);
  // Sends the queues of the hot lanes that had no notice for kHotIdle back
  // to the other lanes; runs every second while a hot lane holds queues.
  void CoolDown();
  // Retries the dequeues and acknowledgements of binding that could not be
  // sent, in one round a second for all such bindings.
  void RetryLater(const std::shared_ptr<Binding>& binding, const std::string& error);
  void RetryRound();
  void Post(std::function<void()> fn);
  void RunPosted();
  void Loop();
  // Stops what is left and ends the loop (once).
  void EndLoop();
  // Whether what an earlier run of the worker held on client's server has
  // been put back. When that is not known yet, a thread of its own puts it
  // back (trying again while it fails: a put-back that failed at start is
  // done before the first dequeue) and waiter is told to look at its queue
  // once it is done.
  bool RestoredOn(const std::shared_ptr<infra::RedisClient>& client, const std::string& label,
                  const std::shared_ptr<Binding>& waiter);
  void StartRestore(const std::shared_ptr<infra::RedisClient>& client, const std::string& label);

  infra::Taskqueue& tq_;
  event_base* base_ = nullptr;
  event* wake_event_ = nullptr;
  int wake_fd_ = -1;

  std::mutex mu_;
  std::vector<std::function<void()>> posted_ ABSL_GUARDED_BY(mu_);
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;

  struct CommandConn;
  CommandConn* CommandConnTo(const std::shared_ptr<infra::RedisClient>& client);

  std::mutex commands_mu_;
  // By address; kept for the life of the hub.
  std::map<std::string, std::unique_ptr<CommandConn>> commands_ ABSL_GUARDED_BY(commands_mu_);

  // Loop thread only.
  // The live binding of each notice list.
  std::map<std::string, std::shared_ptr<Binding>> live_;
  std::map<std::string, std::vector<std::unique_ptr<Lane>>> lanes_;  // by address
  std::map<std::string, std::unique_ptr<Lane>> hot_lanes_;          // by address
  std::map<std::string, std::vector<std::unique_ptr<Lane>>> solo_lanes_;  // by address
  std::map<std::string, std::vector<std::unique_ptr<Lane>>> reply_lanes_;  // by address
  // The waits of AwaitElement, by list.
  struct Wait {
    Lane* lane = nullptr;
    uint64_t id = 0;
    std::function<void(std::optional<std::string>)> got;
  };
  std::map<std::string, Wait> waits_;
  uint64_t next_wait_ = 0;
  std::atomic<size_t> waits_count_{0};
  event* cool_timer_ = nullptr;
  // The timers of After, by number.
  struct Later;
  std::map<uint64_t, std::unique_ptr<Later>> later_;
  uint64_t next_later_ = 0;
  std::vector<std::shared_ptr<Binding>> retry_;
  std::string retry_error_;
  event* retry_timer_ = nullptr;
  // The pauses before the retry rounds, while they follow each other.
  utils::Backoff retry_backoff_;
  std::chrono::milliseconds round_pause_{0};  // the pause before the last round
  std::chrono::steady_clock::time_point last_round_{};
  bool ending_ = false;
  bool refusing_ = false;    // stopped: bindings made from now on never start
  size_t handed_back_ = 0;   // popped tasks handed back by stops
  size_t lost_replies_ = 0;  // dequeues without a reply since the last retry round
  // By queue: the number of a stopped binding's dequeue whose reply was
  // lost, for the queue's next binding to send again.
  std::map<std::string, std::string> owed_dequeues_;
  std::atomic<size_t> live_count_{0};
  // The put-backs, by address (loop thread only).
  struct Restore {
    bool done = false;
    bool running = false;
    std::vector<std::weak_ptr<Binding>> waiters;
  };
  std::map<std::string, Restore> restores_;
  // A put-back that failed waits out its pause, or until a queue of its
  // server wants to dequeue (by address: how often one did).
  std::mutex restore_wake_mu_;
  std::condition_variable_any restore_wake_;
  std::map<std::string, uint64_t> restore_wanted_ ABSL_GUARDED_BY(restore_wake_mu_);
  std::mutex restorers_mu_;
  std::vector<std::jthread> restorers_ ABSL_GUARDED_BY(restorers_mu_);  // joined before the above go

  std::thread thread_;  // last
};

}  // namespace kuv::controller::serpcproxy
