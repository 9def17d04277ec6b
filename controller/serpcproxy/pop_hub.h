// PopHub: the blocking pops of every controller-to-SE queue of the proxy,
// served on one event loop instead of a thread and a pooled connection each.
//
// Each bound queue has its own non-blocking redis connection to the queue's
// shard, on which it waits (BRPOP) for the queue's announcements, takes the
// waiting tasks (dequeue_task_v2, sent right behind the pop) and
// acknowledges each one (drop_task) once the taker has it. A taker that has no room makes the queue stop popping
// until it calls Wake; other queues go on. Everything a queue does on redis
// happens on the loop thread, so no queue ever holds a thread.
//
// Thread-safe: Bind, Unbind and Wake may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"

struct event_base;
struct event;

namespace kuv::infra {
class RedisClient;
class ServerSideTaskHandler;
class Taskqueue;
}  // namespace kuv::infra

namespace kuv::controller::serpcproxy {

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
  // Unbinds every queue and stops the loop.
  ~PopHub();
  PopHub(const PopHub&) = delete;
  PopHub& operator=(const PopHub&) = delete;

  // Starts popping queue (whose announcements come on
  // "q_of_q:<group_suffix>") and hands each task to take, in pop order.
  std::shared_ptr<Binding> Bind(const std::string& queue, const std::string& group_suffix, Taker take);
  // Stops the binding's pops. True when the loop confirmed the stop within
  // timeout. Tasks popped but not yet taken come back to the caller, which
  // acknowledges them (they are lost).
  bool Unbind(const std::shared_ptr<Binding>& binding, std::chrono::milliseconds timeout,
              std::vector<std::shared_ptr<infra::ServerSideTaskHandler>>* untaken);
  // The taker has room again.
  void Wake(const std::shared_ptr<Binding>& binding);

  // Runs the script `script` of the task queue with keys as its values on
  // client's server, over the hub's own connection to it, without waiting:
  // the calling thread sends it, and done gets the outcome on the loop
  // thread (a nil reply is success), or on the calling thread when it could
  // not be sent. Commands to one server go out in call order.
  void RunScript(const std::shared_ptr<infra::RedisClient>& client, const std::string& script,
                 std::vector<std::string> keys, std::function<void(bool ok, std::string error)> done);

  // Bindings whose loop is live now.
  size_t BoundForTest();

 private:
  friend class Binding;
  void Post(std::function<void()> fn);
  void RunPosted();
  void Loop();
  // Makes redis answer the blocked command of a connection (by its id).
  void Unblock(const std::shared_ptr<infra::RedisClient>& client, long long client_id);
  // Stops what is left and ends the loop (once).
  void EndLoop();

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
  std::vector<std::shared_ptr<Binding>> live_;
  event* end_timer_ = nullptr;
  bool ending_ = false;
  std::atomic<size_t> live_count_{0};

  std::thread thread_;  // last
};

}  // namespace kuv::controller::serpcproxy
