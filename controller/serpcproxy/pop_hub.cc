#include "controller/serpcproxy/pop_hub.h"

#include <event2/event.h>
#include <glog/logging.h>
#include <hiredis/adapters/libevent.h>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <utility>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "infra/taskqueue.h"
#include "taskqueue.pb.h"

namespace kuv::controller::serpcproxy {
namespace {

constexpr char kDequeueScript[] = "dequeue_task_v2";
constexpr char kDropScript[] = "drop_task";
constexpr timeval kRetryDelay{1, 0};
// How long a stop waits for redis to answer a binding's pop and dequeue.
constexpr timeval kStopDrainLimit{2, 0};
// Connect and write limit of the command connections.
constexpr timeval kCommandTimeout{5, 0};
// Tasks one dequeue takes: the script announces the queue again when more
// wait, so one pop never holds a long backlog that a full record would stall.
constexpr char kDequeueBatch[] = "48";

std::string ScriptSha(infra::Taskqueue& tq, const std::string& name) {
  auto it = tq.scripts().find(name);
  return it == tq.scripts().end() ? std::string() : it->second.sha1();
}

}  // namespace

class PopHub::Binding : public std::enable_shared_from_this<Binding> {
 public:
  Binding(PopHub& hub, std::string queue, std::string list, Taker take)
      : hub_(hub), queue_(std::move(queue)), list_(std::move(list)), take_(std::move(take)) {
    infra::Taskqueue::Shard shard = hub.tq_.ShardOf(queue_);
    client_ = shard.client;
    label_ = shard.label;
    dequeue_sha_ = ScriptSha(hub.tq_, kDequeueScript);
    drop_sha_ = ScriptSha(hub.tq_, kDropScript);
  }

  // Everything below runs on the loop thread.
  void Start() {
    retry_ = evtimer_new(hub_.base_, &Binding::OnRetry, this);
    Connect();
  }

  // Stops the pops; done gets the tasks popped but not taken, on the loop
  // thread. A pop still waiting has its dequeue queued behind it on the
  // connection: redis is made to answer that pop (CLIENT UNBLOCK) and the
  // dequeue's reply is awaited before the connection closes, so that no
  // dequeue runs for a connection that is gone.
  void Stop(std::function<void(std::vector<std::shared_ptr<infra::ServerSideTaskHandler>>)> done) {
    if (stopped_) return;
    stopped_ = true;
    on_stopped_ = std::move(done);
    if (retry_ != nullptr) {
      event_free(retry_);
      retry_ = nullptr;
    }
    if (ac_ == nullptr || !dequeuing_) {
      FinishStop();
      return;
    }
    // Kept alive until the connection's callbacks have all run.
    self_ = shared_from_this();
    if (popping_ && client_id_ >= 0) hub_.Unblock(client_, client_id_);
    // Should redis never answer, the connection is closed all the same.
    stop_timer_ = evtimer_new(
        hub_.base_, [](evutil_socket_t, short, void* arg) { static_cast<Binding*>(arg)->FinishStop(); }, this);
    evtimer_add(stop_timer_, &kStopDrainLimit);
  }

  // Ends a stop at once (the hub is going away).
  void ForceStop() {
    stopped_ = true;
    FinishStop();
  }

  void Wake() {
    waiting_room_ = false;
    Pump();
  }

 private:
  void Connect() {
    if (stopped_ || client_ == nullptr) return;
    redisAsyncContext* ac = redisAsyncConnect(client_->host().c_str(), client_->port());
    if (ac == nullptr || ac->err) {
      LOG(ERROR) << "[popHub] [queue: " << absl::CHexEscape(queue_) << "] cannot connect to " << label_ << ": "
                 << (ac != nullptr ? ac->errstr : "out of memory");
      if (ac != nullptr) redisAsyncFree(ac);
      RetryLater();
      return;
    }
    ac->data = this;
    redisLibeventAttach(ac, hub_.base_);
    redisAsyncSetConnectCallback(ac, &Binding::OnConnect);
    redisAsyncSetDisconnectCallback(ac, &Binding::OnDisconnect);
    redisEnableKeepAlive(&ac->c);
    ac_ = ac;
    client_id_ = -1;
    // The connection's id, by which a stop makes redis answer a waiting pop.
    const char* id_argv[] = {"CLIENT", "ID"};
    const size_t id_lens[] = {6, 2};
    redisAsyncCommandArgv(ac_, &Binding::OnClientId, this, 2, id_argv, id_lens);
    std::vector<std::string> owed;
    owed.swap(unacknowledged_);
    for (const std::string& uuid : owed) Acknowledge(uuid);
    // A notice popped on a connection that broke is gone: look at the queue
    // itself first, then wait for notices.
    Dequeue();
  }

  static void OnConnect(const redisAsyncContext* ac, int status) {
    auto* self = static_cast<Binding*>(ac->data);
    if (status == REDIS_OK) return;
    // hiredis frees the context after this call.
    LOG(ERROR) << "[popHub] [queue: " << absl::CHexEscape(self->queue_) << "] cannot connect to " << self->label_
               << ": " << ac->errstr;
    self->ac_ = nullptr;
    self->popping_ = self->dequeuing_ = false;
    if (self->stopped_) {
      self->FinishStop();
      return;
    }
    self->RetryLater();
  }

  static void OnClientId(redisAsyncContext*, void* r, void* arg) {
    auto* self = static_cast<Binding*>(arg);
    auto* reply = static_cast<redisReply*>(r);
    if (reply == nullptr || reply->type != REDIS_REPLY_INTEGER) return;
    self->client_id_ = reply->integer;
    // A stop that came before the id: the pop can be answered now.
    if (self->stopped_ && self->popping_ && self->ac_ != nullptr) self->hub_.Unblock(self->client_, self->client_id_);
  }

  static void OnDisconnect(const redisAsyncContext* ac, int status) {
    auto* self = static_cast<Binding*>(ac->data);
    self->ac_ = nullptr;
    self->popping_ = self->dequeuing_ = false;
    if (self->stopped_) {
      self->FinishStop();
      return;
    }
    if (status != REDIS_OK) {
      LOG(ERROR) << "[SERVER SIDE] [ERROR]: BRPOP failed on Redis Client " << self->label_ << " Error" << ac->errstr;
    }
    self->RetryLater();
  }

  static void OnRetry(evutil_socket_t, short, void* arg) {
    auto* self = static_cast<Binding*>(arg);
    if (self->stopped_) return;
    if (self->ac_ == nullptr) {
      self->Connect();
    } else {
      self->Dequeue();
    }
  }

  void RetryLater() {
    if (!stopped_ && retry_ != nullptr) evtimer_add(retry_, &kRetryDelay);
  }

  // Waits for a notice of the queue and takes its tasks: the dequeue goes
  // out right behind the pop, so redis runs it as soon as the pop is served,
  // without a round trip back to us in between. Redis runs a served pop's
  // dequeue even when this side has closed the connection meanwhile, which
  // would take tasks for nobody: a stop therefore has redis answer the pop
  // and awaits the dequeue before it closes (see Stop).
  void Pop() {
    if (stopped_ || ac_ == nullptr || popping_ || dequeuing_ || waiting_room_) return;
    const char* argv[] = {"BRPOP", list_.data(), "0"};
    const size_t lens[] = {5, list_.size(), 1};
    if (redisAsyncCommandArgv(ac_, &Binding::OnPopped, this, 3, argv, lens) != REDIS_OK) return;
    popping_ = true;
    Dequeue();
  }

  static void OnPopped(redisAsyncContext*, void* r, void* arg) {
    auto* self = static_cast<Binding*>(arg);
    self->popping_ = false;
    auto* reply = static_cast<redisReply*>(r);
    if (reply == nullptr) return;  // freed or broken: the disconnect handles it
    if (reply->type == REDIS_REPLY_ERROR) {
      LOG(ERROR) << "[SERVER SIDE] [ERROR]: BRPOP failed on Redis Client " << self->label_ << " Error"
                 << std::string_view(reply->str, reply->len);
      self->pop_failed_ = true;  // pop again after a pause, not at once
    }
    // The dequeue sent behind the pop answers next.
  }

  void Dequeue() {
    if (stopped_ || ac_ == nullptr || dequeuing_) return;
    const std::string& node = hub_.tq_.GetNodeUuid();
    // The list names where the notice came from, so that the script clears
    // its waiting mark and the next task announces the queue again.
    const char* argv[] = {"EVALSHA", dequeue_sha_.data(), "4", queue_.data(), node.data(), kDequeueBatch, list_.data()};
    const size_t lens[] = {7, dequeue_sha_.size(), 1, queue_.size(), node.size(), sizeof kDequeueBatch - 1, list_.size()};
    if (redisAsyncCommandArgv(ac_, &Binding::OnDequeued, this, 7, argv, lens) == REDIS_OK) dequeuing_ = true;
  }

  static void OnDequeued(redisAsyncContext*, void* r, void* arg) {
    auto* self = static_cast<Binding*>(arg);
    self->dequeuing_ = false;
    auto* reply = static_cast<redisReply*>(r);
    if (reply == nullptr) return;  // freed or broken: the disconnect handles it
    if (reply->type == REDIS_REPLY_ERROR) {
      LOG(ERROR) << "[ERROR] DequeueTask failed on redis client: " << self->label_
                 << ", queue: " << absl::CHexEscape(self->queue_) << ". Error: " << std::string_view(reply->str, reply->len);
    } else if (reply->type == REDIS_REPLY_ARRAY) {
      // Taken now, whether or not the binding goes on: a stop hands them back.
      for (size_t i = 0; i < reply->elements; ++i) self->Decode(reply->element[i]);
    }
    if (self->stopped_) {
      self->FinishStop();
      return;
    }
    if (reply->type == REDIS_REPLY_ERROR || std::exchange(self->pop_failed_, false)) {
      self->Pump(/*pop=*/false);
      self->RetryLater();
      return;
    }
    self->Pump();
  }

  // One {header, payload, uuid} entry of the dequeue reply. Only request
  // tasks travel on an SE's queue; anything else reaches the taker without a
  // task, and is dropped under its uuid so that no in-flight record stays.
  void Decode(const redisReply* pair) {
    std::unique_ptr<TaskBase> task;
    const auto is_string = [pair](size_t i) { return pair->element[i]->type == REDIS_REPLY_STRING; };
    if (pair->type == REDIS_REPLY_ARRAY && (pair->elements == 2 || pair->elements == 3) && is_string(0) &&
        is_string(1) && (pair->elements == 2 || is_string(2))) {
      const int kind =
          infra::DecodeTaskHeader(std::string_view(pair->element[0]->str, pair->element[0]->len)).kind;
      if (kind == 0 || kind == 1) {
        task = std::make_unique<TaskBase>();
        if (!task->ParseFromArray(pair->element[1]->str, static_cast<int>(pair->element[1]->len))) {
          LOG(ERROR) << "[ERROR] Failed to deserialize Task from Queue " << absl::CHexEscape(queue_);
          task.reset();
        }
      } else {
        LOG(ERROR) << "[ERROR] Received Unknown task type from Queue " << absl::CHexEscape(queue_);
      }
      if (task == nullptr && pair->elements == 3 && pair->element[2]->len > 0) {
        Acknowledge(std::string(pair->element[2]->str, pair->element[2]->len));
      }
    } else {
      LOG(ERROR) << "[ERROR] DequeueTask failed on redis client: " << label_ << ", queue: " << absl::CHexEscape(queue_)
                 << ". Error: reply is not a pair of strings";
    }
    backlog_.push_back(std::make_shared<infra::ServerSideTaskHandler>(&hub_.tq_, std::move(task), queue_, label_, client_));
  }

  // Hands what was popped to the taker, then waits for more.
  void Pump(bool pop = true) {
    if (stopped_) return;
    while (!backlog_.empty() && !waiting_room_) {
      const std::shared_ptr<infra::ServerSideTaskHandler>& task = backlog_.front();
      if (take_(task) == Take::kFull) {
        waiting_room_ = true;
        return;
      }
      // From here on only the taker holds the task (or nobody does).
      if (task->GetTask() != nullptr) Acknowledge(task->GetTask()->uuid());
      backlog_.pop_front();
    }
    if (pop) Pop();
  }

  // The stop is complete: the connection closes and the untaken tasks go
  // to the stopper. Runs once.
  void FinishStop() {
    if (stop_finished_) return;
    stop_finished_ = true;
    if (retry_ != nullptr) {
      event_free(retry_);
      retry_ = nullptr;
    }
    if (stop_timer_ != nullptr) {
      event_free(stop_timer_);
      stop_timer_ = nullptr;
    }
    // Pending replies are called back with none; the server forgets the
    // connection. Inside a reply callback hiredis frees it once that returns.
    if (ac_ != nullptr) redisAsyncFree(ac_);
    ac_ = nullptr;
    std::vector<std::shared_ptr<infra::ServerSideTaskHandler>> out(backlog_.begin(), backlog_.end());
    backlog_.clear();
    if (on_stopped_) std::exchange(on_stopped_, nullptr)(std::move(out));
    // hiredis may still call back into this binding while it frees the
    // connection: let go of it only on a later turn of the loop.
    if (self_ != nullptr) hub_.Post([keep = std::move(self_)] {});
  }

  void Acknowledge(const std::string& uuid) {
    if (ac_ == nullptr) {
      // Sent once the connection is back.
      unacknowledged_.push_back(uuid);
      return;
    }
    const std::string& node = hub_.tq_.GetNodeUuid();
    const char* argv[] = {"EVALSHA", drop_sha_.data(), "3", queue_.data(), uuid.data(), node.data()};
    const size_t lens[] = {7, drop_sha_.size(), 1, queue_.size(), uuid.size(), node.size()};
    redisAsyncCommandArgv(ac_, &Binding::OnAcknowledged, this, 6, argv, lens);
  }

  static void OnAcknowledged(redisAsyncContext*, void* r, void* arg) {
    auto* self = static_cast<Binding*>(arg);
    auto* reply = static_cast<redisReply*>(r);
    if (reply != nullptr && reply->type == REDIS_REPLY_ERROR) {
      LOG(ERROR) << "[ERROR] DropTask failed on Redis Client " << self->label_ << " Error "
                 << std::string_view(reply->str, reply->len);
    }
  }

  PopHub& hub_;
  const std::string queue_;
  const std::string list_;
  Taker take_;
  std::shared_ptr<infra::RedisClient> client_;
  std::string label_;
  std::string dequeue_sha_, drop_sha_;

  redisAsyncContext* ac_ = nullptr;
  long long client_id_ = -1;  // the connection's CLIENT ID, once known
  event* retry_ = nullptr;
  event* stop_timer_ = nullptr;
  bool stopped_ = false;
  bool stop_finished_ = false;
  std::function<void(std::vector<std::shared_ptr<infra::ServerSideTaskHandler>>)> on_stopped_;
  std::shared_ptr<Binding> self_;  // while a stop waits for redis
  bool popping_ = false;
  bool dequeuing_ = false;
  bool pop_failed_ = false;
  bool waiting_room_ = false;
  std::deque<std::shared_ptr<infra::ServerSideTaskHandler>> backlog_;
  std::vector<std::string> unacknowledged_;
};

// A connection for short commands to one server that any thread sends on:
// the calling thread writes the command itself (no hand-off to the loop on
// the way out), and the loop reads the replies and runs their callbacks in
// the order the commands went out. Broken: its pending commands fail, and
// the next command connects again.
struct PopHub::CommandConn {
  using Done = std::function<void(bool ok, std::string error)>;

  PopHub* hub = nullptr;
  std::string host;
  int port = 0;

  std::mutex mu;
  redisContext* c ABSL_GUARDED_BY(mu) = nullptr;  // null: not connected
  uint64_t generation ABSL_GUARDED_BY(mu) = 0;     // of c
  std::deque<Done> waiting ABSL_GUARDED_BY(mu);    // in send order

  event* ev = nullptr;  // loop thread: reads c's replies
  redisContext* watched = nullptr;  // loop thread: the context ev reads

  // Sends one command; done runs once its reply is read (on the loop
  // thread), or at once on this thread when it cannot be sent.
  void Send(const std::vector<std::string>& argv, Done done) {
    std::vector<const char*> args;
    std::vector<size_t> lens;
    args.reserve(argv.size());
    lens.reserve(argv.size());
    for (const std::string& a : argv) {
      args.push_back(a.data());
      lens.push_back(a.size());
    }
    char* cmd = nullptr;
    const int len = redisFormatCommandArgv(&cmd, static_cast<int>(args.size()), args.data(), lens.data());
    if (len < 0) {
      done(false, "out of memory");
      return;
    }
    std::unique_ptr<char, void (*)(char*)> owned(cmd, redisFreeCommand);
    std::deque<Done> failed;
    std::string error;
    {
      std::lock_guard lock(mu);
      if (c == nullptr && !ConnectLocked(&error)) {
        failed.push_back(std::move(done));
      } else {
        size_t at = 0;
        while (at < static_cast<size_t>(len)) {
          const ssize_t n = ::send(c->fd, cmd + at, len - at, MSG_NOSIGNAL);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          at += static_cast<size_t>(n);
        }
        if (at == static_cast<size_t>(len)) {
          waiting.push_back(std::move(done));
          return;
        }
        error = absl::StrCat("write to ", host, ":", port, ": ", std::strerror(errno));
        failed = BreakLocked();
        failed.push_back(std::move(done));
      }
    }
    for (Done& d : failed) d(false, error);
  }

  // Connects (blocking: a loopback or LAN connect is short) and has the
  // loop watch the new connection's replies.
  bool ConnectLocked(std::string* error) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    redisContext* fresh = redisConnectWithTimeout(host.c_str(), port, kCommandTimeout);
    if (fresh == nullptr || fresh->err != 0) {
      *error = absl::StrCat("cannot connect to ", host, ":", port, ": ", fresh != nullptr ? fresh->errstr : "out of memory");
      if (fresh != nullptr) redisFree(fresh);
      return false;
    }
    // Writes block at most this long on a server that reads nothing.
    redisSetTimeout(fresh, kCommandTimeout);
    redisEnableKeepAlive(fresh);
    c = fresh;
    const uint64_t gen = ++generation;
    hub->Post([this, fresh, gen] { Watch(fresh, gen); });
    return true;
  }

  // Forgets the connection; the loop closes it. The callbacks to fail.
  std::deque<Done> BreakLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    std::deque<Done> out;
    out.swap(waiting);
    if (c != nullptr) {
      redisContext* old = c;
      c = nullptr;
      ++generation;
      hub->Post([this, old] { Unwatch(old); });
    }
    return out;
  }

  // Loop thread.
  void Watch(redisContext* ctx, uint64_t gen) {
    {
      std::lock_guard lock(mu);
      if (gen != generation) return;  // broken before the loop saw it: Unwatch frees it
    }
    watched = ctx;  // the one before, if any, was let go by the Unwatch posted before this
    ev = event_new(hub->base_, ctx->fd, EV_READ | EV_PERSIST,
                   [](evutil_socket_t, short, void* arg) { static_cast<CommandConn*>(arg)->OnReadable(); }, this);
    event_add(ev, nullptr);
  }

  void Unwatch(redisContext* ctx) {
    if (ctx == nullptr) return;
    if (ctx == watched) {
      if (ev != nullptr) event_free(ev);
      ev = nullptr;
      watched = nullptr;
    }
    redisFree(ctx);
  }

  void OnReadable() {
    std::vector<std::pair<Done, std::pair<bool, std::string>>> ready;
    std::deque<Done> failed;
    std::string error;
    {
      std::lock_guard lock(mu);
      if (c != watched || c == nullptr) return;
      char buf[16384];
      const ssize_t n = ::recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
      if (n <= 0 || redisReaderFeed(c->reader, buf, static_cast<size_t>(n)) != REDIS_OK) {
        error = "connection lost";
        failed = BreakLocked();
      } else {
        for (;;) {
          void* raw = nullptr;
          if (redisReaderGetReply(c->reader, &raw) != REDIS_OK) {
            error = "protocol error";
            failed = BreakLocked();
            break;
          }
          if (raw == nullptr) break;
          auto* reply = static_cast<redisReply*>(raw);
          std::pair<bool, std::string> outcome{reply->type != REDIS_REPLY_ERROR,
                                               reply->type == REDIS_REPLY_ERROR ? std::string(reply->str, reply->len)
                                                                                : std::string()};
          freeReplyObject(reply);
          if (waiting.empty()) continue;  // a reply nobody asked for: skip it
          ready.emplace_back(std::move(waiting.front()), std::move(outcome));
          waiting.pop_front();
        }
      }
    }
    for (auto& [done, outcome] : ready) done(outcome.first, std::move(outcome.second));
    for (Done& d : failed) d(false, error);
  }

  // Loop thread, at the hub's end: pending commands fail.
  void Close() {
    std::deque<Done> failed;
    {
      std::lock_guard lock(mu);
      failed = BreakLocked();
    }
    for (Done& d : failed) d(false, "connection lost");
  }
};

PopHub::CommandConn* PopHub::CommandConnTo(const std::shared_ptr<infra::RedisClient>& client) {
  std::lock_guard lock(commands_mu_);
  auto& slot = commands_[client->address()];
  if (slot == nullptr) {
    slot = std::make_unique<CommandConn>();
    slot->hub = this;
    slot->host = client->host();
    slot->port = client->port();
  }
  return slot.get();
}

void PopHub::RunScript(const std::shared_ptr<infra::RedisClient>& client, const std::string& script,
                       std::vector<std::string> keys, std::function<void(bool ok, std::string error)> done) {
  auto it = tq_.scripts().find(script);
  if (client == nullptr || it == tq_.scripts().end()) {
    done(false, "no such script or server");
    return;
  }
  std::vector<std::string> argv = {"EVALSHA", it->second.sha1(), std::to_string(keys.size())};
  for (std::string& k : keys) argv.push_back(std::move(k));
  CommandConnTo(client)->Send(argv, std::move(done));
}

void PopHub::Unblock(const std::shared_ptr<infra::RedisClient>& client, long long client_id) {
  // The reply does not matter: a pop that was served meanwhile answers
  // anyway, and the stop's time limit covers a lost connection.
  CommandConnTo(client)->Send({"CLIENT", "UNBLOCK", std::to_string(client_id)}, [](bool, std::string) {});
}

PopHub::PopHub(infra::Taskqueue& tq) : tq_(tq) {
  base_ = event_base_new();
  CHECK(base_ != nullptr) << "cannot make the event loop";
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  PCHECK(wake_fd_ >= 0) << "eventfd";
  wake_event_ = event_new(
      base_, wake_fd_, EV_READ | EV_PERSIST,
      [](evutil_socket_t fd, short, void* arg) {
        uint64_t n;
        while (read(fd, &n, sizeof n) > 0) {
        }
        static_cast<PopHub*>(arg)->RunPosted();
      },
      this);
  event_add(wake_event_, nullptr);
  thread_ = std::thread([this] { Loop(); });
}

PopHub::~PopHub() {
  Post([this] {
    // Every binding stops as Unbind stops one; the loop ends once all have
    // stopped, or after the stop's time limit.
    auto left = std::make_shared<size_t>(live_.size() + 1);
    auto finish = [this, left] {
      if (*left > 0 && --*left == 0) EndLoop();
    };
    const std::vector<std::shared_ptr<Binding>> bindings = live_;
    for (const auto& b : bindings) b->Stop([finish](auto) { finish(); });
    if (!ending_) {
      end_timer_ = evtimer_new(
          base_, [](evutil_socket_t, short, void* arg) { static_cast<PopHub*>(arg)->EndLoop(); }, this);
      evtimer_add(end_timer_, &kStopDrainLimit);
    }
    finish();
  });
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  thread_.join();
  // What the loop left posted (releases of stopped bindings, connections to
  // close) runs now.
  RunPosted();
  if (end_timer_ != nullptr) event_free(end_timer_);
  for (auto& [address, conn] : commands_) {
    if (conn->ev != nullptr) event_free(conn->ev);
    conn->ev = nullptr;
    if (conn->watched != nullptr) redisFree(conn->watched);
    conn->watched = nullptr;
  }
  event_free(wake_event_);
  close(wake_fd_);
  event_base_free(base_);
}

void PopHub::EndLoop() {
  if (ending_) return;
  ending_ = true;
  std::vector<std::shared_ptr<Binding>> bindings;
  bindings.swap(live_);
  live_count_ = 0;
  for (auto& b : bindings) b->ForceStop();
  {
    std::lock_guard lock(commands_mu_);
    for (auto& [address, conn] : commands_) conn->Close();
  }
  event_base_loopbreak(base_);
}

void PopHub::Loop() { event_base_loop(base_, EVLOOP_NO_EXIT_ON_EMPTY); }

void PopHub::Post(std::function<void()> fn) {
  {
    // Posted also while the hub ends: the destructor runs what the loop
    // did not.
    std::lock_guard lock(mu_);
    posted_.push_back(std::move(fn));
    if (stopping_) return;
  }
  const uint64_t one = 1;
  while (write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void PopHub::RunPosted() {
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(posted_);
  }
  for (auto& fn : batch) fn();
}

std::shared_ptr<PopHub::Binding> PopHub::Bind(const std::string& queue, const std::string& group_suffix, Taker take) {
  // The proxy's queues are exclusive to this node: their notices come on
  // the node's own list of the group.
  auto b = std::make_shared<Binding>(*this, queue, absl::StrCat("q_of_q:", group_suffix, ":", tq_.GetNodeUuid()),
                                     std::move(take));
  Post([this, b] {
    live_.push_back(b);
    live_count_ = live_.size();
    b->Start();
  });
  return b;
}

bool PopHub::Unbind(const std::shared_ptr<Binding>& binding, std::chrono::milliseconds timeout,
                    std::vector<std::shared_ptr<infra::ServerSideTaskHandler>>* untaken) {
  if (binding == nullptr) return false;
  auto done = std::make_shared<std::promise<std::vector<std::shared_ptr<infra::ServerSideTaskHandler>>>>();
  auto result = done->get_future();
  Post([this, binding, done] {
    std::erase(live_, binding);
    live_count_ = live_.size();
    binding->Stop([done](std::vector<std::shared_ptr<infra::ServerSideTaskHandler>> tasks) {
      done->set_value(std::move(tasks));
    });
  });
  if (result.wait_for(timeout) != std::future_status::ready) return false;
  auto tasks = result.get();
  if (untaken != nullptr) *untaken = std::move(tasks);
  return true;
}

void PopHub::Wake(const std::shared_ptr<Binding>& binding) {
  Post([binding] { binding->Wake(); });
}

size_t PopHub::BoundForTest() { return live_count_; }

}  // namespace kuv::controller::serpcproxy
