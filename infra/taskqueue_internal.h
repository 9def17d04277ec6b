// The task queue's records shared by its source files: a receive loop, a
// task the standard callback holds, and how a task is written out.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "absl/status/status.h"
#include "infra/taskqueue.h"
#include "utils/channel.h"

class TaskBase;

namespace kuv::infra {
namespace taskqueue_detail {

// The receive-loop thread that pops the notices of a node's own queues.
inline constexpr int kNoticesThread = 2;

// The largest task a dequeue sent behind a blocking pop takes (its payload's
// bytes). What such a dequeue takes goes back to its queue for any worker
// when its process has not begun it half a second after the take, so it
// takes only what a live process reads and begins well within that: a
// larger task is taken by a dequeue of the worker's own, once it has read
// the small reply that says so, and no take-back is needed for it.
inline constexpr int64_t kPendingTakeMostBytes = int64_t{1} << 20;

// The task's bytes; false (with err) when it lacks required fields.
bool Serialize(const TaskBase& task, std::string* out, absl::Status* err);

}  // namespace taskqueue_detail

using taskqueue_detail::kNoticesThread;
using taskqueue_detail::kPendingTakeMostBytes;

struct Taskqueue::Loop {
  std::shared_ptr<RedisClient> client;
  std::string label;
  std::string group;
  bool killable = false;
  TaskCallback callback;
  bool runs_tasks = false;  // the callback is RunTask
  // The kill record: signalled once the loop has ended (room for one).
  std::shared_ptr<utils::Channel<int>> ended = std::make_shared<utils::Channel<int>>(1);
  // Whether a kill of the queue names this loop: only the latest bind of a
  // {client, queue} is named.
  std::atomic<bool> kill_recorded{true};
  std::atomic<bool> finished{false};
  // Loops that serve requests pop on two threads; one of them at a time may
  // run a lone request itself, while the other goes on popping.
  std::atomic<bool> running_one{false};
  // The rest of each thread's batch, still to be handed to the callback:
  // a stop whose deadline passes while a callback holds the thread puts it
  // back on its queue.
  struct Batch {
    std::mutex mu;
    std::string queue;             // under mu
    std::string take;              // under mu: the take that delivered them
    std::deque<RedisReply> left;   // under mu
  };
  Batch batches[kNoticesThread + 1];  // by thread: the two that pop calls, then the notices one
  // The last error of the look for queues left without a notice.
  std::mutex sweep_mu;
  std::string sweep_error;  // under sweep_mu
  // The runs of other worker uuids whose tasks taken and not begun the
  // sweep met on these queues, by worker uuid: their lease as this store
  // showed it, since when it has shown it so, and what was last said of the
  // run there, and when (under sweep_mu).
  struct Swept {
    std::string count, given, renewals, run;
    std::chrono::steady_clock::time_point met;
    int told = -1;  // the verdict's kind told, -1 for none
    std::chrono::steady_clock::time_point told_at;
  };
  std::map<std::string, Swept> swept;  // under sweep_mu
  // Shared by every loop on the same client.
  std::shared_ptr<PopFailures> pop_failures;
  std::jthread second;
  std::jthread notices;  // pops the notices of this node's own (notification) queues
  std::jthread thread;   // its stop is the kill of this loop alone

  void RequestStop() {
    thread.request_stop();
    second.request_stop();
    notices.request_stop();
  }
};

// A task that RunTask took on, from then until its reply, its drop or its
// hand-back; exactly one of the serving side and the stop ends it.
struct Taskqueue::Held {
  uint64_t id = 0;
  std::shared_ptr<ServerSideTaskHandler> handler;
  bool reply_expected = false;  // a call whose caller waits for the reply
  bool one_way = false;         // a call whose caller waits for no reply
  // How long its caller waits for it (a call's time-out), when known.
  std::optional<std::chrono::seconds> caller_waits;
  // When its caller stops waiting, when known (a call whose caller waits
  // for the reply): not begun by then, it never runs.
  std::optional<std::chrono::steady_clock::time_point> caller_deadline;
  // Whether the store checks caller_deadline at the begin, on its clock as
  // it reads then (steps this run saw counted): the store begins the call
  // only before it.
  bool store_checks = false;
  // How begin_task names the call: as the other scripts do, and then, when
  // the store checks the caller's wait, a NUL and its end on the store's
  // clock (the take empty when not known).
  std::string BeginName() const;
  // A call's request bytes, held apart from its task when its caller waits
  // for the reply (see RunCall), until its method has read them; and their
  // size.
  std::string request;
  size_t request_size = 0;
  // Its work has begun here (a call begun in redis, a notification handed
  // on): a run taken over still finishes it, no other run will.
  std::atomic<bool> started{false};
  std::atomic<bool> settled{false};
  // Its method ended here and its own thread sends its reply or drop; until
  // that is answered the store still holds it taken.
  std::atomic<bool> ending{false};
  mutable std::atomic<bool> released{false};  // no longer held (Release)
  // Its method ran and its reply is owed: the store did not take it yet.
  std::atomic<bool> reply_owed{false};

  // A one-way call (no caller waits for its reply) whose method has begun.
  bool OneWayRunning() const { return started && one_way; }
  // True for the one side that may end the task.
  bool Claim() { return !settled.exchange(true); }
  // The call's method begins: false when the stop ended the task first.
  // A one-way call that began is left to run by the stop (StopClaim), so
  // the two are decided one at a time.
  bool Start() {
    std::lock_guard lock(start_mu);
    if (settled) return false;
    started = true;
    return true;
  }
  // Claim for the stop: never a one-way call whose method has begun (it
  // runs on; begun for this run, no other run starts it again).
  // Claim for the stop's hand-back: only a task whose work has not begun
  // here (it goes back on its queue for any worker).
  bool ClaimUnstarted() {
    std::lock_guard lock(start_mu);
    if (settled || started) return false;
    settled = true;
    return true;
  }
  enum class StopClaimed { kClaimed, kRunsOn, kEnded };
  StopClaimed StopClaim() {
    std::lock_guard lock(start_mu);
    if (settled) return StopClaimed::kEnded;
    if (OneWayRunning()) return StopClaimed::kRunsOn;
    return Claim() ? StopClaimed::kClaimed : StopClaimed::kEnded;
  }

 private:
  std::mutex start_mu;
};

}  // namespace kuv::infra
