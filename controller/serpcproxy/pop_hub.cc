#include "controller/serpcproxy/pop_hub.h"

#include <event2/event.h>
#include <fcntl.h>
#include <glog/logging.h>
#include <hiredis/adapters/libevent.h>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <future>
#include <system_error>
#include <utility>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
#include "controller/serpcproxy/texts.h"
#include "infra/taskqueue.h"
#include "infra/taskqueue_texts.h"
#include "taskqueue.pb.h"
#include "utils/log_safe.h"
#include "utils/backoff.h"
#include "utils/sleep.h"

namespace kuv::controller::serpcproxy {
namespace {

constexpr char kDequeueScript[] = "dequeue_task_v2";
constexpr char kDropScript[] = "drop_task";
constexpr char kCreateScript[] = "create_queue_v2";
// The first and the longest pause between a lane's tries to connect.
constexpr std::chrono::milliseconds kRetryDelay{1000};
constexpr std::chrono::milliseconds kRetryDelayMax{16000};
// A command connection that failed to connect is tried again after this.
constexpr std::chrono::seconds kConnectRetry{1};
// A command connection on which a command given up at its end is still
// unanswered this much later is taken for silent, and broken.
constexpr std::chrono::seconds kSilentLimit{5};
// How long a stop waits for redis to answer a binding's dequeue.
constexpr timeval kStopDrainLimit{2, 0};
// The first pause of the retry round of dequeues and acknowledgements, and
// the longest: a queue whose server is back waits at most that long.
constexpr std::chrono::milliseconds kRetryRound{1000};
constexpr std::chrono::milliseconds kRetryRoundMax{8000};
// The first pause before an unblock that found the lane's BRPOP not yet
// blocked is sent again, and the longest one.
constexpr std::chrono::milliseconds kUnblockRetry{5};
constexpr std::chrono::milliseconds kUnblockRetryMax{200};

// A pause as libevent's timers take it.
timeval ToTimeval(std::chrono::milliseconds d) {
  const int64_t ms = std::max<int64_t>(d.count(), 0);
  return timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
}
// Connect and write limit of the command connections.
constexpr timeval kCommandTimeout{5, 0};
// Tasks one dequeue takes: the script announces the queue again when more
// wait, so one pop never holds a long backlog that a full record would stall.
constexpr char kDequeueBatch[] = "48";

}  // namespace

PoppedSeTask DecodePoppedSeTask(const redisReply* pair, const std::string& queue, const std::string& label) {
  PoppedSeTask out;
  const auto is_string = [pair](size_t i) { return pair->element[i]->type == REDIS_REPLY_STRING; };
  if (pair->type == REDIS_REPLY_ARRAY && pair->elements >= 2 && pair->elements <= 4 && is_string(0) &&
      is_string(1) && (pair->elements == 2 || is_string(2))) {
    const infra::TaskHeader header =
        infra::DecodeTaskHeader(std::string_view(pair->element[0]->str, pair->element[0]->len));
    const int kind = header.kind;
    // The store's time at the dequeue; one of another kind counts as none.
    const redisReply* store_time = pair->elements == 4 ? pair->element[3] : nullptr;
    if (store_time != nullptr && store_time->type == REDIS_REPLY_INTEGER) {
      out.queued_for = infra::QueuedFor(header.sent_ms, store_time->integer);
    }
    if (kind == 0 || kind == 1) {
      out.task = std::make_unique<TaskBase>();
      if (!out.task->ParseFromArray(pair->element[1]->str, static_cast<int>(pair->element[1]->len))) {
        LOG(ERROR) << "[ERROR] Failed to deserialize Task from Queue " << absl::CHexEscape(queue);
        out.task.reset();
      }
    } else {
      LOG(ERROR) << "[ERROR] Received Unknown task type from Queue " << absl::CHexEscape(queue);
    }
    // An entry whose uuid is not its payload's would be acknowledged under
    // the payload's and leave its own record in flight: malformed.
    if (out.task != nullptr && pair->elements >= 3 && pair->element[2]->len > 0) {
      const std::string_view list_uuid(pair->element[2]->str, pair->element[2]->len);
      if (out.task->uuid() != list_uuid) {
        LOG(ERROR) << absl::StrFormat(infra::kMismatchedUuid, utils::LogSafe(queue), utils::LogSafe(list_uuid),
                                      utils::LogSafe(out.task->uuid()));
        out.task.reset();
      }
    }
    if (out.task == nullptr && pair->elements >= 3 && pair->element[2]->len > 0) {
      out.drop_uuid.assign(pair->element[2]->str, pair->element[2]->len);
    }
    if (out.task == nullptr) out.queued_for.reset();
  } else {
    LOG(ERROR) << "[ERROR] DequeueTask failed on redis client: " << label << ", queue: " << absl::CHexEscape(queue)
               << ". Error: reply is not a pair of strings";
  }
  return out;
}

namespace {

// A program the process runs must not inherit a pop's connection: a BRPOP
// blocked on it would go on taking notices after the process has gone.
void CloseOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::string ScriptSha(infra::Taskqueue& tq, const std::string& name) {
  auto it = tq.scripts().find(name);
  return it == tq.scripts().end() ? std::string() : it->second.sha1();
}

}  // namespace

// A connection for short commands to one server that any thread sends on:
// the calling thread queues the command's bytes and writes what the socket
// takes at once (no hand-off to the loop on the way out), and the loop
// writes the rest, reads the replies and runs their callbacks in the order
// the commands went out. Nothing here waits: the loop connects without
// blocking while the commands sent meanwhile wait in the queue, so that a
// server that does not answer its connect holds no sender's thread. Broken
// (the connection lost, a write that makes no progress, a command
// unanswered well past the end its sender gave it): its pending commands
// fail, and the next command connects again.
struct PopHub::CommandConn {
  // The reply (none when the command failed to go out or its connection
  // broke), or why not.
  using Done = std::function<void(const redisReply* reply, const std::string& error)>;
  using Clock = std::chrono::steady_clock;
  struct Waiter {
    Done done;
    std::optional<Clock::time_point> deadline;
  };

  PopHub* hub = nullptr;
  std::string host;
  int port = 0;

  std::mutex mu;
  redisContext* c ABSL_GUARDED_BY(mu) = nullptr;   // null: not connected
  bool connecting ABSL_GUARDED_BY(mu) = false;      // the loop connects
  uint64_t generation ABSL_GUARDED_BY(mu) = 0;      // of c
  std::deque<Waiter> waiting ABSL_GUARDED_BY(mu);   // in send order
  // The bytes of the waiting commands not written yet (all of them while
  // connecting), in order.
  std::string out ABSL_GUARDED_BY(mu);
  bool writer_armed ABSL_GUARDED_BY(mu) = false;  // the loop writes out
  // The earliest end the loop's timer is set for (max: none).
  Clock::time_point deadline_armed ABSL_GUARDED_BY(mu) = Clock::time_point::max();
  // After a failed connect, commands fail at once until then, so that the
  // queues of a server that is down do not each try to connect.
  Clock::time_point retry_at ABSL_GUARDED_BY(mu);
  std::string connect_error ABSL_GUARDED_BY(mu);

  // Loop thread only.
  event* ev = nullptr;               // reads c's replies
  event* wev = nullptr;              // writes what is left of out
  event* deadline_timer = nullptr;   // the ends of waiting commands
  event* connect_ev = nullptr;       // a connect under way
  redisContext* watched = nullptr;   // the context ev reads
  redisContext* dialing = nullptr;   // the context connect_ev waits for

  // Sends one command; done runs once its reply is read (on the loop
  // thread), or at once on this thread when it cannot be sent now. With a
  // deadline, a reply that has not come by then breaks the connection (the
  // server, or the way to it, has stalled): the command fails unanswered.
  void Send(const std::vector<std::string>& argv, Done done,
            std::optional<Clock::time_point> deadline = std::nullopt) {
    std::vector<std::pair<std::vector<std::string>, Done>> one;
    one.emplace_back(argv, std::move(done));
    SendAll(std::move(one), deadline);
  }

  // Sends the commands back to back in one write, so that no other
  // thread's command comes between them (a MULTI ... EXEC stays whole) and
  // a batch costs one system call.
  void SendAll(std::vector<std::pair<std::vector<std::string>, Done>> commands,
               std::optional<Clock::time_point> deadline = std::nullopt) {
    std::string wire;
    for (const auto& [argv, done] : commands) {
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
        for (auto& c : commands) c.second(nullptr, "out of memory");
        return;
      }
      wire.append(cmd, static_cast<size_t>(len));
      redisFreeCommand(cmd);
    }
    std::string error;
    std::deque<Done> broken;  // the loop's to run: other commands' callbacks may be among them
    bool dial = false, arm_writer = false, arm_deadline = false;
    uint64_t gen = 0;
    {
      std::lock_guard lock(mu);
      if (c == nullptr && !connecting) {
        if (Clock::now() < retry_at) {
          error = connect_error;
        } else {
          connecting = true;
          dial = true;
        }
      }
      if (error.empty()) {
        for (auto& cmd : commands) waiting.push_back(Waiter{std::move(cmd.second), deadline});
        const bool idle = out.empty();
        out.append(wire);
        if (c != nullptr && idle) {
          if (!FlushLocked(&error)) {
            broken = BreakLocked();
          } else if (!out.empty() && !writer_armed) {
            writer_armed = arm_writer = true;
            gen = generation;
          }
        }
        if (deadline.has_value() && *deadline < deadline_armed) {
          deadline_armed = *deadline;
          arm_deadline = true;
        }
      }
    }
    if (dial) hub->Post([this] { Dial(); });
    if (arm_writer) hub->Post([this, gen] { WatchWrite(gen); });
    if (arm_deadline) hub->Post([this] { ArmDeadline(); });
    if (!broken.empty()) {
      // As their replies would have come: their callbacks touch what only
      // the loop may.
      auto owed = std::make_shared<std::deque<Done>>(std::move(broken));
      hub->Post([owed, error] {
        for (Done& d : *owed) d(nullptr, error);
      });
    } else if (!error.empty()) {
      for (auto& cmd : commands) cmd.second(nullptr, error);
    }
  }

  // Writes what the socket takes of out now. False: the connection broke.
  bool FlushLocked(std::string* error) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    size_t at = 0;
    while (at < out.size()) {
      const ssize_t n = ::send(c->fd, out.data() + at, out.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        *error = absl::StrCat("write to ", host, ":", port, ": ", std::strerror(errno));
        return false;
      }
      at += static_cast<size_t>(n);
    }
    out.erase(0, at);
    return true;
  }

  // Forgets the connection (the loop closes it) and what waited on it. The
  // callbacks to fail.
  std::deque<Done> BreakLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    std::deque<Done> failed;
    for (Waiter& w : waiting) {
      if (w.done) failed.push_back(std::move(w.done));
    }
    waiting.clear();
    out.clear();
    writer_armed = false;
    if (c != nullptr) {
      redisContext* old = c;
      c = nullptr;
      ++generation;
      hub->Post([this, old] { Unwatch(old); });
    }
    return failed;
  }

  // Loop thread: starts a connect that does not block.
  void Dial() {
    if (hub->ending_) {
      Close();
      return;
    }
    redisContext* fresh = redisConnectNonBlock(host.c_str(), port);
    if (fresh == nullptr || fresh->err != 0) {
      Dialed(fresh, absl::StrCat("cannot connect to ", host, ":", port, ": ",
                                 fresh != nullptr ? fresh->errstr : "out of memory"));
      return;
    }
    CloseOnExec(fresh->fd);
    dialing = fresh;
    connect_ev = event_new(
        hub->base_, fresh->fd, EV_WRITE,
        [](evutil_socket_t fd, short what, void* arg) {
          auto* self = static_cast<CommandConn*>(arg);
          int err = 0;
          socklen_t len = sizeof err;
          std::string why;
          if ((what & EV_TIMEOUT) != 0) {
            why = "connect timed out";
          } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            why = std::strerror(err != 0 ? err : errno);
          }
          event_free(self->connect_ev);
          self->connect_ev = nullptr;
          redisContext* ctx = std::exchange(self->dialing, nullptr);
          self->Dialed(ctx, why.empty() ? std::string()
                                        : absl::StrCat("cannot connect to ", self->host, ":", self->port, ": ", why));
        },
        this);
    const timeval limit = kCommandTimeout;
    event_add(connect_ev, &limit);
  }

  // Loop thread: the connect's outcome (error empty: connected).
  void Dialed(redisContext* ctx, const std::string& error) {
    std::deque<Done> failed;
    std::string why = error;
    uint64_t gen = 0;
    bool write_more = false;
    {
      std::lock_guard lock(mu);
      connecting = false;
      if (!error.empty()) {
        connect_error = error;
        retry_at = Clock::now() + kConnectRetry;
        for (Waiter& w : waiting) {
      if (w.done) failed.push_back(std::move(w.done));
    }
        waiting.clear();
        out.clear();
      } else {
        redisEnableKeepAlive(ctx);
        c = ctx;
        gen = ++generation;
        ctx = nullptr;
        if (!FlushLocked(&why)) {
          failed = BreakLocked();
        } else if (!out.empty()) {
          writer_armed = write_more = true;
        }
      }
    }
    if (ctx != nullptr) redisFree(ctx);
    if (error.empty() && failed.empty()) {
      Watch(c_unlocked(gen), gen);
      if (write_more) WatchWrite(gen);
    }
    for (Done& d : failed) d(nullptr, why);
  }

  // The connection of generation gen, or null when it broke since.
  redisContext* c_unlocked(uint64_t gen) {
    std::lock_guard lock(mu);
    return gen == generation ? c : nullptr;
  }

  // Loop thread.
  void Watch(redisContext* ctx, uint64_t gen) {
    if (ctx == nullptr) return;  // broken before the loop saw it: Unwatch frees it
    {
      std::lock_guard lock(mu);
      if (gen != generation) return;
    }
    watched = ctx;  // the one before, if any, was let go by the Unwatch posted before this
    ev = event_new(hub->base_, ctx->fd, EV_READ | EV_PERSIST,
                   [](evutil_socket_t, short, void* arg) { static_cast<CommandConn*>(arg)->OnReadable(); }, this);
    event_add(ev, nullptr);
  }

  // Loop thread: writes out as the socket takes it. A socket that takes
  // nothing for the write limit (a server that reads nothing) breaks.
  void WatchWrite(uint64_t gen) {
    {
      std::lock_guard lock(mu);
      if (gen != generation || c == nullptr || c != watched) return;
    }
    if (wev == nullptr) {
      wev = event_new(
          hub->base_, watched->fd, EV_WRITE,
          [](evutil_socket_t, short what, void* arg) { static_cast<CommandConn*>(arg)->OnWritable(what); }, this);
    }
    const timeval limit = kCommandTimeout;
    event_add(wev, &limit);
  }

  void OnWritable(short what) {
    std::deque<Done> failed;
    std::string error;
    uint64_t gen = 0;
    bool more = false;
    {
      std::lock_guard lock(mu);
      if (c == nullptr || c != watched) return;
      if ((what & EV_TIMEOUT) != 0) {
        error = absl::StrCat("write to ", host, ":", port, ": no progress for ", kCommandTimeout.tv_sec, " s");
        failed = BreakLocked();
      } else if (!FlushLocked(&error)) {
        failed = BreakLocked();
      } else if (!out.empty()) {
        more = true;
        gen = generation;
      } else {
        writer_armed = false;
      }
    }
    if (more) WatchWrite(gen);
    for (Done& d : failed) d(nullptr, error);
  }

  void Unwatch(redisContext* ctx) {
    if (ctx == nullptr) return;
    if (ctx == watched) {
      if (ev != nullptr) event_free(ev);
      if (wev != nullptr) event_free(wev);
      ev = nullptr;
      wev = nullptr;
      watched = nullptr;
    }
    redisFree(ctx);
  }

  // Loop thread: sets the timer for the earliest end among the waiting
  // commands (for one given up already, the end of the silence that breaks
  // its connection).
  void ArmDeadline() {
    std::optional<Clock::time_point> first;
    {
      std::lock_guard lock(mu);
      for (const Waiter& w : waiting) {
        if (!w.deadline.has_value()) continue;
        const Clock::time_point at = w.done ? *w.deadline : *w.deadline + kSilentLimit;
        if (!first.has_value() || at < *first) first = at;
      }
      deadline_armed = first.value_or(Clock::time_point::max());
    }
    if (!first.has_value()) {
      if (deadline_timer != nullptr) evtimer_del(deadline_timer);
      return;
    }
    if (deadline_timer == nullptr) {
      deadline_timer = evtimer_new(
          hub->base_, [](evutil_socket_t, short, void* arg) { static_cast<CommandConn*>(arg)->OnDeadline(); }, this);
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*first - Clock::now());
    const timeval t = ToTimeval(left);
    evtimer_add(deadline_timer, &t);
  }

  // A command still unanswered at its end is given up (told so now, its
  // reply skipped when it comes), so that its sender waits no longer than it
  // asked; one still unanswered kSilentLimit later means the connection,
  // or its server, has gone silent: it breaks, and its commands fail
  // unanswered (their senders try again on a new one, or give up).
  void OnDeadline() {
    std::deque<Done> given_up;
    std::deque<Done> failed;
    const std::string late = absl::StrCat("no reply from ", host, ":", port, " within the wait of a command sent there");
    std::string error;
    {
      std::lock_guard lock(mu);
      const auto now = Clock::now();
      bool silent = false;
      for (Waiter& w : waiting) {
        if (!w.deadline.has_value() || *w.deadline > now) continue;
        if (w.done) {
          given_up.push_back(std::move(w.done));
          w.done = nullptr;
        } else if (*w.deadline + kSilentLimit <= now) {
          silent = true;
        }
      }
      if (silent) {
        error = absl::StrCat("no reply from ", host, ":", port, " for ", kSilentLimit.count(), " s");
        failed = BreakLocked();
      }
    }
    for (Done& d : given_up) d(nullptr, late);
    for (Done& d : failed) d(nullptr, error);
    ArmDeadline();
  }

  void OnReadable() {
    // Only the loop thread reads, and the context it watches stays valid
    // until Unwatch (on this thread) frees it: the reading needs no lock, so
    // senders on other threads never wait for it.
    redisContext* ctx = watched;
    if (ctx == nullptr) return;
    char buf[16384];
    const ssize_t n = ::recv(ctx->fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    std::vector<std::unique_ptr<redisReply, void (*)(void*)>> replies;
    std::string error;
    if (n <= 0 || redisReaderFeed(ctx->reader, buf, static_cast<size_t>(n)) != REDIS_OK) {
      error = "connection lost";
    } else {
      for (;;) {
        void* raw = nullptr;
        if (redisReaderGetReply(ctx->reader, &raw) != REDIS_OK) {
          error = "protocol error";
          break;
        }
        if (raw == nullptr) break;
        replies.emplace_back(static_cast<redisReply*>(raw), freeReplyObject);
      }
    }
    std::vector<std::pair<Done, std::unique_ptr<redisReply, void (*)(void*)>>> ready;
    std::deque<Done> failed;
    {
      std::lock_guard lock(mu);
      // Broken by a sender meanwhile: its commands have failed already.
      if (c != ctx) return;
      for (auto& reply : replies) {
        if (waiting.empty()) continue;  // a reply nobody asked for: skip it
        // One given up at its end has been told: its reply is skipped.
        if (waiting.front().done) ready.emplace_back(std::move(waiting.front().done), std::move(reply));
        waiting.pop_front();
      }
      if (!error.empty()) failed = BreakLocked();
    }
    for (auto& [done, reply] : ready) done(reply.get(), std::string());
    for (Done& d : failed) d(nullptr, error);
  }

  // Loop thread, at the hub's end: pending commands fail.
  void Close() {
    std::deque<Done> failed;
    {
      std::lock_guard lock(mu);
      failed = BreakLocked();
      connecting = false;
    }
    if (connect_ev != nullptr) event_free(connect_ev);
    connect_ev = nullptr;
    if (dialing != nullptr) redisFree(dialing);
    dialing = nullptr;
    for (Done& d : failed) d(nullptr, "connection lost");
  }

  // At the hub's end, after the loop: what the loop held.
  void Free() {
    if (ev != nullptr) event_free(ev);
    if (wev != nullptr) event_free(wev);
    if (deadline_timer != nullptr) event_free(deadline_timer);
    if (connect_ev != nullptr) event_free(connect_ev);
    ev = wev = deadline_timer = connect_ev = nullptr;
    if (watched != nullptr) redisFree(watched);
    if (dialing != nullptr) redisFree(dialing);
    watched = dialing = nullptr;
  }

  bool connected() {
    std::lock_guard lock(mu);
    return c != nullptr;
  }
};

// One connection that waits for the notices of many queues of one server:
// one BRPOP over all its lists, sent again after every notice with the keys
// rotated to start behind the list just served, and re-armed (CLIENT
// UNBLOCK, then a new BRPOP) when its lists change. A solo lane waits for
// one busy queue only, and its queue's dequeue goes out right behind the
// BRPOP on the same connection: redis runs it as soon as the notice is
// popped, which saves the round trip between the two. Loop thread only.
class PopHub::Lane {
 public:
  enum class Kind { kShared, kHot, kSolo };
  Lane(PopHub& hub, std::shared_ptr<infra::RedisClient> client, Kind kind)
      : hub_(hub), client_(std::move(client)), kind_(kind) {}
  ~Lane() { Drop(); }

  // Hot and solo lanes hold queues while their notices come.
  bool hot() const { return kind_ != Kind::kShared; }
  bool solo() const { return kind_ == Kind::kSolo; }
  // A solo lane pops again once its queue can take what comes.
  void Arm() {
    if (!popping_) Issue();
  }
  const std::vector<std::string>& lists() const { return lists_; }
  size_t size() const { return lists_.size(); }
  bool connected() const { return ac_ != nullptr; }
  void Add(const std::string& list);
  void Remove(const std::string& list);
  // Frees the connection (the hub ends).
  void Drop();

 private:
  void Changed();
  // Has redis end the waiting BRPOP (CLIENT UNBLOCK on the command
  // connection), and sends the unblock again while that BRPOP still waits.
  void SendUnblock();
  // Arms the timer that sends the unblock of BRPOP number pop on ac again,
  // while that BRPOP still waits. Loop thread.
  void UnblockAgainLater(redisAsyncContext* ac, uint64_t pop);
  void Connect();
  void Disconnect(bool retry);
  void Issue();
  void RetryLater();
  static void OnConnect(const redisAsyncContext* ac, int status);
  static void OnDisconnect(const redisAsyncContext* ac, int status);
  static void OnClientId(redisAsyncContext* ac, void* r, void* arg);
  static void OnPopped(redisAsyncContext* ac, void* r, void* arg);
  static void OnSoloDequeued(redisAsyncContext* ac, void* r, void* arg);

  PopHub& hub_;
  const std::shared_ptr<infra::RedisClient> client_;
  const Kind kind_;
  std::vector<std::string> lists_;
  std::map<std::string, size_t> index_;  // position in lists_
  size_t next_ = 0;                      // where the next BRPOP's keys start
  redisAsyncContext* ac_ = nullptr;
  long long client_id_ = -1;
  bool ever_connected_ = false;
  bool popping_ = false;
  bool dirty_ = false;        // the lists changed since the BRPOP went out
  bool unblocking_ = false;   // a CLIENT UNBLOCK of the BRPOP is on its way
  uint64_t pops_ = 0;         // BRPOPs sent: tells the one an unblock is for
  uint64_t unblock_pop_ = 0;  // the BRPOP the unblock timer is for
  event* unblock_timer_ = nullptr;
  utils::Backoff unblock_backoff_{kUnblockRetry, kUnblockRetryMax};
  event* retry_ = nullptr;
  // The pauses between tries to connect, while they fail.
  utils::Backoff connect_backoff_{kRetryDelay, kRetryDelayMax};
};

// One queue's pops: what its lane's notices make it take. Loop thread only.
class PopHub::Binding : public std::enable_shared_from_this<Binding> {
 public:
  Binding(PopHub& hub, std::string queue, std::string group, std::string list, Taker take)
      : hub_(hub), queue_(std::move(queue)), group_(std::move(group)), list_(std::move(list)), take_(std::move(take)) {
    infra::Taskqueue::Shard shard = hub.tq_.ShardOf(queue_);
    client_ = shard.client;
    label_ = shard.label;
    dequeue_sha_ = ScriptSha(hub.tq_, kDequeueScript);
    drop_sha_ = ScriptSha(hub.tq_, kDropScript);
    create_sha_ = ScriptSha(hub.tq_, kCreateScript);
  }

  const std::string& list() const { return list_; }
  const std::shared_ptr<infra::RedisClient>& client() const { return client_; }
  PopHub& hub() const { return hub_; }

  void Start() {
    if (client_ == nullptr) return;
    lane_ = hub_.LaneFor(client_);
    lane_->Add(list_);
    // The queue may have gone with a store that restarted empty while no
    // binding listened (its SE away): nobody made it again then, and a
    // queue that is not made again is never announced. Making it is
    // harmless when it stands, and announces what waits in it; the look at
    // the queue itself follows, for the notices that came while nobody
    // listened.
    Recreate();
  }

  // from popped a notice of the queue: it moves to the hot lane when it is
  // not there yet and that has room, from there to a solo lane of its own
  // while the shard has one free, and takes its tasks.
  void OnNotice(Lane* from) {
    last_notice_ = std::chrono::steady_clock::now();
    // A solo lane's notice has its dequeue behind it, on its way.
    if (from->solo()) return;
    // Before a move: a lane that takes the queue must not pop it again
    // before this notice's tasks are taken.
    noticed_ = true;
    if (!stopped_ && from == lane_) {
      if (!from->hot()) {
        Lane* hot = hub_.HotLaneFor(client_);
        if (hot->size() < kHotLists) MoveTo(hot);
      } else if (Lane* solo = hub_.SoloLaneFor(client_)) {
        MoveTo(solo);
      }
    }
    MaybeDequeue();
  }

  // Whether a solo lane may send the queue's dequeue behind its pop: the
  // taker has room and nothing else is to be taken first.
  bool ReadyForPop() {
    return !stopped_ && !noticed_ && !dequeuing_ && !waiting_room_ && !retry_dequeue_ && seq_.empty() &&
           backlog_.empty() && MayDequeue();
  }
  // The dequeue that follows the pop of a notice (the list names it, so
  // that the script clears its waiting mark). The queue is its slot, and
  // each dequeue has a number of its own until its reply comes: one whose
  // reply was lost goes again under the same number and gets the batch it
  // took, before any later task of the queue. So does the dequeue of an
  // earlier binding of the queue that stopped without its reply.
  std::vector<std::string> DequeueCommand() {
    // A dequeue sent again answers with the batch it took and nothing
    // newer: a fresh one follows it.
    replay_ = !seq_.empty();
    if (seq_.empty()) {
      if (auto owed = hub_.owed_dequeues_.find(queue_); owed != hub_.owed_dequeues_.end()) {
        seq_ = std::move(owed->second);
        hub_.owed_dequeues_.erase(owed);
        replay_ = true;
      } else {
        seq_ = hub_.tq_.NextDequeueSeq();
      }
    }
    return {"EVALSHA", dequeue_sha_, "7", queue_, hub_.tq_.GetNodeUuid(), kDequeueBatch, list_,
            queue_,    hub_.tq_.RunId(), seq_};
  }
  // A solo lane sent that dequeue: its reply comes to OnDequeued.
  void PipelinedDequeueSent() { dequeuing_ = true; }

  // Back to the other lanes when the hot lane has seen no notice of the
  // queue for kHotIdle.
  void MaybeCool(std::chrono::steady_clock::time_point now) {
    if (stopped_ || lane_ == nullptr || !lane_->hot() || now - last_notice_ < kHotIdle) return;
    MoveTo(hub_.LaneFor(client_));
  }

  // A notice of the queue came (or its queue may hold tasks): take them as
  // soon as the taker has room and no dequeue runs.
  void Noticed() {
    noticed_ = true;
    MaybeDequeue();
  }

  // The lane's connection came back: the queue may be gone with a store
  // that restarted empty, so it is made again (as it was) before the look.
  void Recreate() {
    if (stopped_) return;
    const std::string& node = hub_.tq_.GetNodeUuid();
    hub_.CommandConnTo(client_)->Send(
        {"EVALSHA", create_sha_, "4", queue_, group_, "1", node},
        [self = shared_from_this()](const redisReply* reply, const std::string& error) {
          // A nil reply is success.
          if (reply != nullptr && reply->type != REDIS_REPLY_ERROR) return;
          if (self->stopped_) return;
          // Say, the server is back but its scripts are not yet: tried
          // again in the next round.
          self->retry_create_ = true;
          self->hub_.RetryLater(self, absl::StrCat("CreateQueue failed on redis client: ", self->label_, ": ",
                                                   reply != nullptr ? std::string(reply->str, reply->len) : error));
        });
    Noticed();
  }

  // Stops the pops; done gets the tasks popped but not taken, on the loop
  // thread, once a dequeue on its way has answered. With hand_back they go
  // back to the head of the queue in redis instead, in their order, and
  // done gets none once redis has them (or the hand-back failed, logged).
  void Stop(std::function<void(std::vector<std::shared_ptr<infra::ServerSideTaskHandler>>)> done,
            bool hand_back = false) {
    if (stopped_) {
      // Stopped before (all of the hub's pops at a plain stop, then its
      // streams close): what it held went to that stop. The later stopper
      // learns that the pops ended once they have, instead of waiting for
      // its time-out.
      if (done) {
        if (stop_finished_) {
          done({});
        } else {
          later_stoppers_.push_back(std::move(done));
        }
      }
      return;
    }
    stopped_ = true;
    hand_back_ = hand_back;
    on_stopped_ = std::move(done);
    if (lane_ != nullptr) lane_->Remove(list_);
    lane_ = nullptr;
    if (!dequeuing_) {
      FinishStop();
      return;
    }
    // Should the dequeue never answer, the stop ends all the same.
    stop_timer_ = evtimer_new(
        hub_.base_, [](evutil_socket_t, short, void* arg) { static_cast<Binding*>(arg)->FinishStop(); }, this);
    evtimer_add(stop_timer_, &kStopDrainLimit);
    self_ = shared_from_this();
  }

  // Ends a stop at once (the hub is going away).
  void ForceStop() {
    if (!stopped_ && lane_ != nullptr) lane_->Remove(list_);
    lane_ = nullptr;
    stopped_ = true;
    FinishStop();
  }

  void Wake() {
    waiting_room_ = false;
    Pump();
  }

  // The hub's retry round.
  void Retry() {
    // Owed whether or not the binding goes on: a record left behind would
    // bring its task round again with this node's next run.
    std::vector<std::string> owed;
    owed.swap(unacknowledged_);
    Acknowledge(owed);
    if (stopped_) return;
    // Both may be owed: the queue made again is looked at as well, which is
    // the owed dequeue. A flag left set would keep a solo lane from ever
    // popping the queue again.
    const bool dequeue = std::exchange(retry_dequeue_, false);
    if (std::exchange(retry_create_, false)) {
      Recreate();
      return;
    }
    if (dequeue) Noticed();
  }

 private:
  void MoveTo(Lane* to) {
    // Added first: the list is never out of every lane's BRPOP.
    Lane* from = std::exchange(lane_, to);
    to->Add(list_);
    from->Remove(list_);
  }

  // What an earlier run held on the shard is put back before this run's
  // first dequeue there; a run whose lease another run took takes nothing.
  bool MayDequeue() {
    if (hub_.tq_.LeaseLost()) return false;
    return hub_.RestoredOn(client_, label_, shared_from_this());
  }

  void MaybeDequeue() {
    if (stopped_ || !noticed_ || dequeuing_ || waiting_room_ || !backlog_.empty()) return;
    if (!MayDequeue()) return;
    noticed_ = false;
    // The list names where the notice came from, so that the script clears
    // its waiting mark and the next task announces the queue again.
    dequeuing_ = true;
    hub_.CommandConnTo(client_)->Send(DequeueCommand(),
                                      [self = shared_from_this()](const redisReply* reply, const std::string& error) {
                                        self->OnDequeued(reply, error);
                                      });
  }

 public:
  void OnDequeued(const redisReply* reply, const std::string& error) {
    // The tasks' ages are the store's at this moment.
    const auto dequeued_at = std::chrono::steady_clock::now();
    dequeuing_ = false;
    bool failed = false;
    if (reply == nullptr || reply->type == REDIS_REPLY_ERROR) {
      failed = true;
      if (!stopped_) {
        const std::string why = reply != nullptr ? std::string(reply->str, reply->len) : error;
        VLOG(1) << "[ERROR] DequeueTask failed on redis client: " << label_ << ", queue: " << absl::CHexEscape(queue_)
                << ". Error: " << why;
        // Without a reply redis may have taken the batch: the retry asks
        // for it (the same number) before anything new. Counted for the
        // retry round's line.
        if (reply == nullptr) ++hub_.lost_replies_;
        retry_dequeue_ = true;
        hub_.RetryLater(shared_from_this(), absl::StrCat("DequeueTask failed on redis client: ", label_, ": ", why));
      }
    } else if (reply->type == REDIS_REPLY_ARRAY) {
      seq_.clear();
      if (std::exchange(replay_, false)) noticed_ = true;
      // Taken now, whether or not the binding goes on: a stop hands them back.
      for (size_t i = 0; i < reply->elements; ++i) Decode(reply->element[i], dequeued_at);
    }
    if (stopped_ && stop_finished_) {
      LeaveOwedDequeue();
      HandBackLate();
      return;
    }
    if (stopped_) {
      FinishStop();
      return;
    }
    if (!failed) Pump();
  }

  // One {header, payload, uuid, now_ms} entry of the dequeue reply that
  // came at dequeued_at.
  void Decode(const redisReply* pair, std::chrono::steady_clock::time_point dequeued_at) {
    PoppedSeTask popped = DecodePoppedSeTask(pair, queue_, label_);
    if (!popped.drop_uuid.empty()) Acknowledge(popped.drop_uuid);
    Popped entry;
    if (popped.task != nullptr && pair->elements >= 3) {
      // As redis held it, for a hand-back at a stop.
      entry.header.assign(pair->element[0]->str, pair->element[0]->len);
      entry.payload.assign(pair->element[1]->str, pair->element[1]->len);
      entry.uuid.assign(pair->element[2]->str, pair->element[2]->len);
    }
    entry.task =
        std::make_shared<infra::ServerSideTaskHandler>(&hub_.tq_, std::move(popped.task), queue_, label_, client_);
    // When it was queued, from its age in the store's clock: the record
    // passes over a task whose caller has stopped waiting.
    if (popped.queued_for.has_value()) entry.task->SetQueuedAt(dequeued_at - *popped.queued_for);
    backlog_.push_back(std::move(entry));
  }

  // Hands what was popped to the taker, then takes more once noticed. The
  // acknowledgements of what was taken go out together, after the tasks.
  void Pump() {
    if (stopped_) return;
    std::vector<std::string> taken;
    while (!backlog_.empty() && !waiting_room_) {
      const std::shared_ptr<infra::ServerSideTaskHandler>& task = backlog_.front().task;
      if (take_(task) == Take::kFull) {
        waiting_room_ = true;
        break;
      }
      // From here on only the taker holds the task (or nobody does).
      if (task->GetTask() != nullptr) taken.push_back(task->GetTask()->uuid());
      backlog_.pop_front();
    }
    Acknowledge(taken);
    if (waiting_room_) return;
    MaybeDequeue();
    if (lane_ != nullptr && lane_->solo()) lane_->Arm();
  }

 private:

  // The stop is complete: the untaken tasks go to the stopper. Runs once.
  void FinishStop() {
    if (stop_finished_) return;
    stop_finished_ = true;
    LeaveOwedDequeue();
    if (stop_timer_ != nullptr) {
      event_free(stop_timer_);
      stop_timer_ = nullptr;
    }
    for (auto& later : std::exchange(later_stoppers_, {})) later({});
    if (hand_back_ && !hub_.ending_) {
      HandBack();
    } else {
      std::vector<std::shared_ptr<infra::ServerSideTaskHandler>> out;
      for (Popped& p : backlog_) out.push_back(std::move(p.task));
      backlog_.clear();
      if (on_stopped_) std::exchange(on_stopped_, nullptr)(std::move(out));
    }
    // Called from the stop timer, which is freed above: let go of the
    // binding only on a later turn of the loop.
    if (self_ != nullptr) hub_.Post([keep = std::move(self_)] {});
  }

  // A stopped binding whose last dequeue may have taken a batch it never
  // got (its reply lost): the queue's next binding asks for that batch
  // before anything newer.
  void LeaveOwedDequeue() {
    if (dequeuing_ || seq_.empty() || hub_.ending_) return;
    hub_.owed_dequeues_[queue_] = std::exchange(seq_, {});
    auto it = hub_.live_.find(list_);
    if (it != hub_.live_.end() && it->second != nullptr && it->second.get() != this) it->second->Noticed();
  }

  // A dequeue that answered after the stop had ended without it (its time
  // limit passed, or the hub bound the queue anew): nobody waits for what it
  // took any more, and its in-flight records would keep it from everyone.
  // It goes back to the head of the queue, and the queue's live binding, if
  // any, looks at the queue behind the hand-back (on the same connection).
  void HandBackLate() {
    if (backlog_.empty() || hub_.ending_) return;
    LOG(WARNING) << "[popHub] [queue: " << absl::CHexEscape(queue_) << "] a dequeue answered after its pops stopped: "
                 << backlog_.size() << " popped task(s) handed back to the queue";
    HandBack();
    auto it = hub_.live_.find(list_);
    if (it != hub_.live_.end() && it->second.get() != this) it->second->Noticed();
  }

  // The popped tasks go back to the head of the queue, in their order, and
  // their in-flight records go, in one transaction: for this node's next
  // binding of the queue, as if never popped.
  void HandBack() {
    std::vector<std::string> push = {"LPUSH", "q:" + queue_};
    // The uuids go into the queue's index with their tasks, so that an
    // enqueue of the same uuid is refused while they wait there again.
    std::vector<std::string> index = {"SADD", absl::StrFormat(infra::kQueueUuidIndex, queue_)};
    std::vector<std::vector<std::string>> drops;
    const std::string& node = hub_.tq_.GetNodeUuid();
    size_t n = 0;
    for (auto it = backlog_.rbegin(); it != backlog_.rend(); ++it) {
      if (it->uuid.empty()) continue;  // nothing a worker could take
      // LPUSH puts each value in front of the one before: last value first.
      push.push_back(it->payload);
      push.push_back(it->header);
      push.push_back(it->uuid);
      index.push_back(it->uuid);
      drops.push_back({"EVALSHA", drop_sha_, "4", queue_, it->uuid, node, hub_.tq_.RunId()});
      ++n;
    }
    backlog_.clear();
    auto done = std::exchange(on_stopped_, nullptr);
    if (n == 0) {
      if (done) done({});
      return;
    }
    std::vector<std::pair<std::vector<std::string>, CommandConn::Done>> commands;
    const auto ignore = [](const redisReply*, const std::string&) {};
    commands.emplace_back(std::vector<std::string>{"MULTI"}, ignore);
    commands.emplace_back(std::move(push), ignore);
    commands.emplace_back(std::move(index), ignore);
    for (auto& d : drops) commands.emplace_back(std::move(d), ignore);
    commands.emplace_back(
        std::vector<std::string>{"EXEC"},
        [self = shared_from_this(), n, done = std::move(done)](const redisReply* reply, const std::string& error) {
          // A transaction that ran answers with the replies of its commands.
          const bool ok = reply != nullptr && reply->type == REDIS_REPLY_ARRAY && reply->elements > 0 &&
                          reply->element[0]->type == REDIS_REPLY_INTEGER;
          if (ok) {
            self->hub_.handed_back_ += n;
            // The tasks are back; an in-flight record whose drop failed
            // inside the transaction (say, its script gone with a restart)
            // is told, since it could bring its task round a second time.
            for (size_t i = 1; i < reply->elements; ++i) {
              const redisReply* r = reply->element[i];
              if (r->type != REDIS_REPLY_ERROR) continue;
              LOG(ERROR) << "[popHub] [queue: " << absl::CHexEscape(self->queue_)
                         << "] in-flight record of a handed-back task not dropped on redis client " << self->label_
                         << ": " << std::string_view(r->str, r->len);
            }
          } else {
            LOG(ERROR) << "[popHub] [queue: " << absl::CHexEscape(self->queue_) << "] cannot hand " << n
                       << " popped task(s) back on redis client " << self->label_ << ": "
                       << (reply == nullptr                    ? error
                           : reply->type == REDIS_REPLY_ERROR ? std::string(reply->str, reply->len)
                                                               : std::string("transaction refused"));
          }
          if (done) done({});
        });
    hub_.CommandConnTo(client_)->SendAll(std::move(commands));
  }

  void Acknowledge(const std::string& uuid) { Acknowledge(std::vector<std::string>{uuid}); }
  void Acknowledge(const std::vector<std::string>& uuids) {
    if (uuids.empty()) return;
    const std::string& node = hub_.tq_.GetNodeUuid();
    std::vector<std::pair<std::vector<std::string>, CommandConn::Done>> commands;
    for (const std::string& uuid : uuids) {
      commands.emplace_back(
          std::vector<std::string>{"EVALSHA", drop_sha_, "4", queue_, uuid, node, hub_.tq_.RunId()},
          [self = shared_from_this(), uuid](const redisReply* reply, const std::string& error) {
            if (reply != nullptr && reply->type != REDIS_REPLY_ERROR) return;
            // Refused (say, the scripts are not loaded again yet after a
            // restart), not sent, or its answer lost: sent again in the
            // retry round (a second drop of one task changes nothing).
            const std::string why = reply != nullptr ? std::string(reply->str, reply->len) : error;
            VLOG(1) << "[ERROR] DropTask failed on Redis Client " << self->label_ << " Error " << why;
            self->unacknowledged_.push_back(uuid);
            self->hub_.RetryLater(self, absl::StrCat("DropTask failed on Redis Client ", self->label_, ": ", why));
          });
    }
    hub_.CommandConnTo(client_)->SendAll(std::move(commands));
  }

  PopHub& hub_;
  const std::string queue_;
  const std::string group_;
  const std::string list_;
  Taker take_;
  std::shared_ptr<infra::RedisClient> client_;
  std::string label_;
  std::string dequeue_sha_, drop_sha_, create_sha_;

  Lane* lane_ = nullptr;
  std::chrono::steady_clock::time_point last_notice_;
  event* stop_timer_ = nullptr;
  bool stopped_ = false;
  bool stop_finished_ = false;
  std::function<void(std::vector<std::shared_ptr<infra::ServerSideTaskHandler>>)> on_stopped_;
  // Stoppers that came while the stop ran: told (with no tasks) at its end.
  std::vector<std::function<void(std::vector<std::shared_ptr<infra::ServerSideTaskHandler>>)>> later_stoppers_;
  std::shared_ptr<Binding> self_;  // while a stop waits for a dequeue
  bool noticed_ = false;
  bool dequeuing_ = false;
  bool retry_dequeue_ = false;
  bool retry_create_ = false;
  bool waiting_room_ = false;
  bool hand_back_ = false;
  // The number of the dequeue on its way or owed (empty: none), and
  // whether it is one sent again.
  std::string seq_;
  bool replay_ = false;
  // What a dequeue took and the taker has not: the task, and the entry as
  // redis held it (empty when the entry gave no task).
  struct Popped {
    std::shared_ptr<infra::ServerSideTaskHandler> task;
    std::string header, payload, uuid;
  };
  std::list<Popped> backlog_;
  std::vector<std::string> unacknowledged_;
};

void PopHub::Lane::Add(const std::string& list) {
  if (index_.count(list) > 0) return;
  index_[list] = lists_.size();
  lists_.push_back(list);
  Changed();
}

void PopHub::Lane::Remove(const std::string& list) {
  auto it = index_.find(list);
  if (it == index_.end()) return;
  const size_t at = it->second;
  index_.erase(it);
  if (at + 1 != lists_.size()) {
    lists_[at] = std::move(lists_.back());
    index_[lists_[at]] = at;
  }
  lists_.pop_back();
  Changed();
}

void PopHub::Lane::Changed() {
  dirty_ = true;
  if (ac_ == nullptr) {
    if (!lists_.empty() && retry_ == nullptr) Connect();
    return;
  }
  if (!popping_) {
    Issue();
    return;
  }
  // The waiting BRPOP has the old lists: have redis end it, then send the
  // new ones. One unblock covers every change until the BRPOP returns.
  if (!unblocking_ && client_id_ >= 0) {
    unblocking_ = true;
    SendUnblock();
  }
}

void PopHub::Lane::SendUnblock() {
  const uint64_t pop = pops_;
  redisAsyncContext* const ac = ac_;
  // The unblock travels on another connection than the BRPOP, so redis may
  // see it first (the BRPOP still in this process's buffers or in redis's
  // input) and answer 0: nothing ended, and a BRPOP left blocked on a list
  // that no binding of this lane listens to would go on taking its notices.
  // The unblock goes again until that BRPOP answers or an unblock ends it.
  hub_.CommandConnTo(client_)->Send(
      {"CLIENT", "UNBLOCK", std::to_string(client_id_)}, [this, ac, pop](const redisReply* reply, const std::string&) {
        if (reply != nullptr && reply->type == REDIS_REPLY_INTEGER && reply->integer == 1) return;
        // A failed send of another thread may answer this one there: the
        // lane's timer is the loop's alone.
        hub_.Post([this, ac, pop] { UnblockAgainLater(ac, pop); });
      });
}

void PopHub::Lane::UnblockAgainLater(redisAsyncContext* ac, uint64_t pop) {
  if (hub_.ending_ || ac_ != ac || !popping_ || pops_ != pop) return;
  unblock_pop_ = pop;
  if (unblock_timer_ == nullptr) {
    unblock_timer_ = evtimer_new(
        hub_.base_,
        [](evutil_socket_t, short, void* arg) {
          auto* self = static_cast<Lane*>(arg);
          if (self->ac_ != nullptr && self->popping_ && self->pops_ == self->unblock_pop_) self->SendUnblock();
        },
        this);
  }
  if (evtimer_pending(unblock_timer_, nullptr)) return;
  VLOG(1) << "[popHub] BRPOP on " << client_->address() << " not ended by its unblock yet: sent again";
  const timeval pause = ToTimeval(unblock_backoff_.Next());
  evtimer_add(unblock_timer_, &pause);
}

void PopHub::Lane::Drop() {
  if (retry_ != nullptr) {
    event_free(retry_);
    retry_ = nullptr;
  }
  if (unblock_timer_ != nullptr) {
    event_free(unblock_timer_);
    unblock_timer_ = nullptr;
  }
  lists_.clear();
  index_.clear();
  if (ac_ != nullptr) {
    redisAsyncContext* ac = ac_;
    ac_ = nullptr;
    ac->data = nullptr;
    redisAsyncFree(ac);
  }
  popping_ = false;
}

void PopHub::Lane::Connect() {
  if (lists_.empty() || ac_ != nullptr) return;
  redisAsyncContext* ac = redisAsyncConnect(client_->host().c_str(), client_->port());
  if (ac == nullptr || ac->err) {
    LOG(ERROR) << "[popHub] cannot connect to " << client_->address() << ": "
               << (ac != nullptr ? ac->errstr : "out of memory");
    if (ac != nullptr) redisAsyncFree(ac);
    RetryLater();
    return;
  }
  ac->data = this;
  redisLibeventAttach(ac, hub_.base_);
  redisAsyncSetConnectCallback(ac, &Lane::OnConnect);
  redisAsyncSetDisconnectCallback(ac, &Lane::OnDisconnect);
  redisEnableKeepAlive(&ac->c);
  CloseOnExec(ac->c.fd);
  ac_ = ac;
  client_id_ = -1;
  unblocking_ = false;
  unblock_backoff_.Reset();
  // The connection's id, by which a change of lists ends a waiting BRPOP.
  const char* id_argv[] = {"CLIENT", "ID"};
  const size_t id_lens[] = {6, 2};
  redisAsyncCommandArgv(ac_, &Lane::OnClientId, this, 2, id_argv, id_lens);
  Issue();
  if (std::exchange(ever_connected_, true)) {
    // Back after a break: a notice popped on the broken connection is gone,
    // and the server may have restarted empty. Every queue of the lane is
    // made again and looked at.
    std::vector<std::shared_ptr<Binding>> bound;
    for (const std::string& list : lists_) {
      auto it = hub_.live_.find(list);
      if (it != hub_.live_.end()) bound.push_back(it->second);
    }
    for (const auto& b : bound) b->Recreate();
  }
}

void PopHub::Lane::Disconnect(bool retry) {
  if (ac_ != nullptr) {
    redisAsyncContext* ac = ac_;
    ac_ = nullptr;
    // Its callbacks no longer reach the lane, which may connect afresh
    // before hiredis has let go of this connection.
    ac->data = nullptr;
    redisAsyncDisconnect(ac);
  }
  popping_ = false;
  if (retry) RetryLater();
}

void PopHub::Lane::OnConnect(const redisAsyncContext* ac, int status) {
  auto* self = static_cast<Lane*>(ac->data);
  if (status == REDIS_OK || self == nullptr || self->ac_ != ac) return;
  // hiredis frees the context after this call.
  LOG(ERROR) << "[popHub] cannot connect to " << self->client_->address() << ": " << ac->errstr;
  self->ac_ = nullptr;
  self->popping_ = false;
  self->RetryLater();
}

void PopHub::Lane::OnDisconnect(const redisAsyncContext* ac, int status) {
  auto* self = static_cast<Lane*>(ac->data);
  if (self == nullptr || self->ac_ != ac) return;
  self->ac_ = nullptr;
  self->popping_ = false;
  if (self->lists_.empty()) return;  // closed for want of lists
  if (status != REDIS_OK) {
    LOG(ERROR) << "[SERVER SIDE] [ERROR]: BRPOP failed on Redis Client " << self->client_->address() << " Error"
               << ac->errstr;
  }
  self->RetryLater();
}

void PopHub::Lane::RetryLater() {
  if (retry_ == nullptr) {
    retry_ = evtimer_new(
        hub_.base_,
        [](evutil_socket_t, short, void* arg) {
          auto* self = static_cast<Lane*>(arg);
          event_free(self->retry_);
          self->retry_ = nullptr;
          self->Connect();
        },
        this);
  }
  // Each try that fails waits twice as long, up to the limit.
  const timeval pause = ToTimeval(connect_backoff_.Next());
  evtimer_add(retry_, &pause);
}

void PopHub::Lane::OnClientId(redisAsyncContext* ac, void* r, void* arg) {
  auto* self = static_cast<Lane*>(arg);
  auto* reply = static_cast<redisReply*>(r);
  if (reply == nullptr || reply->type != REDIS_REPLY_INTEGER || self->ac_ != ac) return;
  self->client_id_ = reply->integer;
  self->connect_backoff_.Reset();  // the server answers: the next break starts over
  // Lists changed before the id was known: the BRPOP can be re-armed now.
  if (self->dirty_ && self->popping_ && !self->unblocking_) {
    self->unblocking_ = true;
    self->SendUnblock();
  }
}

void PopHub::Lane::Issue() {
  if (ac_ == nullptr || popping_) return;
  dirty_ = false;
  if (lists_.empty()) {
    // Nothing to wait for: the connection goes until lists come.
    Disconnect(/*retry=*/false);
    return;
  }
  if (solo()) {
    // Popped only while its queue can take what the dequeue behind the pop
    // brings; the binding arms the lane again once it can.
    auto it = hub_.live_.find(lists_.front());
    if (it == hub_.live_.end() || !it->second->ReadyForPop()) return;
    const std::string& list = lists_.front();
    const char* pop_argv[] = {"BRPOP", list.c_str(), "0"};
    const size_t pop_lens[] = {5, list.size(), 1};
    if (redisAsyncCommandArgv(ac_, &Lane::OnPopped, this, 3, pop_argv, pop_lens) != REDIS_OK) return;
    popping_ = true;
    ++pops_;
    const std::vector<std::string> dequeue = it->second->DequeueCommand();
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const std::string& a : dequeue) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    // The binding travels with its dequeue, whichever lane it is on when
    // the reply comes.
    auto* box = new std::shared_ptr<Binding>(it->second);
    if (redisAsyncCommandArgv(ac_, &Lane::OnSoloDequeued, box, static_cast<int>(argv.size()), argv.data(),
                              lens.data()) != REDIS_OK) {
      delete box;
      return;
    }
    it->second->PipelinedDequeueSent();
    return;
  }
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(lists_.size() + 2);
  lens.reserve(lists_.size() + 2);
  argv.push_back("BRPOP");
  lens.push_back(5);
  if (next_ >= lists_.size()) next_ = 0;
  for (size_t i = 0; i < lists_.size(); ++i) {
    const std::string& l = lists_[(next_ + i) % lists_.size()];
    argv.push_back(l.data());
    lens.push_back(l.size());
  }
  argv.push_back("0");
  lens.push_back(1);
  if (redisAsyncCommandArgv(ac_, &Lane::OnPopped, this, static_cast<int>(argv.size()), argv.data(), lens.data()) ==
      REDIS_OK) {
    popping_ = true;
    ++pops_;
  }
}

void PopHub::Lane::OnPopped(redisAsyncContext* ac, void* r, void* arg) {
  auto* self = static_cast<Lane*>(arg);
  auto* reply = static_cast<redisReply*>(r);
  // Freed or broken (the disconnect handles it), or of a connection the
  // lane has let go.
  if (reply == nullptr || self->ac_ != ac) return;
  self->popping_ = false;
  // An unblock sent for this BRPOP has done its work, or finds none.
  self->unblocking_ = false;
  self->unblock_backoff_.Reset();
  if (reply->type == REDIS_REPLY_ERROR) {
    LOG(ERROR) << "[SERVER SIDE] [ERROR]: BRPOP failed on Redis Client " << self->client_->address() << " Error"
               << std::string_view(reply->str, reply->len);
    // Popped again after a pause, on a fresh connection.
    self->Disconnect(/*retry=*/true);
    return;
  }
  if (reply->type == REDIS_REPLY_ARRAY && reply->elements == 2 && reply->element[0]->type == REDIS_REPLY_STRING) {
    const std::string list(reply->element[0]->str, reply->element[0]->len);
    auto at = self->index_.find(list);
    // The keys start behind the list served, so every list gets its turn.
    if (at != self->index_.end()) self->next_ = at->second + 1;
    auto it = self->hub_.live_.find(list);
    if (it != self->hub_.live_.end()) {
      std::shared_ptr<Binding> b = it->second;
      b->OnNotice(self);
    } else if (reply->element[1]->type == REDIS_REPLY_STRING &&
               self->hub_.OnElement(self, list, std::string(reply->element[1]->str, reply->element[1]->len))) {
      // A reply lane's wait has its element: the lane pops what is left.
    } else {
      // Its queue was unbound meanwhile: the next binding looks at the
      // queue itself.
      VLOG(1) << "[popHub] notice for a queue no longer bound: " << absl::CHexEscape(list);
    }
  }
  self->Issue();
}

void PopHub::Lane::OnSoloDequeued(redisAsyncContext*, void* r, void* arg) {
  std::unique_ptr<std::shared_ptr<Binding>> box(static_cast<std::shared_ptr<Binding>*>(arg));
  auto* reply = static_cast<redisReply*>(r);
  // A connection freed at the hub's end: nobody waits for the reply.
  if (reply == nullptr && (*box)->hub().ending_) return;
  (*box)->OnDequeued(reply, reply == nullptr ? "connection lost" : "");
}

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
  CommandConnTo(client)->Send(argv, [done = std::move(done)](const redisReply* reply, const std::string& error) {
    if (reply == nullptr) {
      done(false, error);
    } else if (reply->type == REDIS_REPLY_ERROR) {
      done(false, std::string(reply->str, reply->len));
    } else {
      done(true, std::string());
    }
  });
}

PopHub::Lane* PopHub::LeastFullLane(std::vector<std::unique_ptr<Lane>>& lanes,
                                     const std::shared_ptr<infra::RedisClient>& client) {
  Lane* best = nullptr;
  for (const auto& l : lanes) {
    if (best == nullptr || l->size() < best->size()) best = l.get();
  }
  if (best == nullptr || (best->size() >= kListsPerLane && lanes.size() < kMaxLanesPerShard)) {
    lanes.push_back(std::make_unique<Lane>(*this, client, Lane::Kind::kShared));
    best = lanes.back().get();
  }
  return best;
}

PopHub::Lane* PopHub::LaneFor(const std::shared_ptr<infra::RedisClient>& client) {
  return LeastFullLane(lanes_[client->address()], client);
}

PopHub::Lane* PopHub::ReplyLaneFor(const std::shared_ptr<infra::RedisClient>& client) {
  return LeastFullLane(reply_lanes_[client->address()], client);
}

void PopHub::RunScriptAnswered(const std::shared_ptr<infra::RedisClient>& client, const std::string& script,
                               std::vector<std::string> keys,
                               std::function<void(bool answered, bool ok, std::string error)> done,
                               std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto it = tq_.scripts().find(script);
  if (client == nullptr || it == tq_.scripts().end()) {
    done(true, false, "no such script or server");
    return;
  }
  std::vector<std::string> argv = {"EVALSHA", it->second.sha1(), std::to_string(keys.size())};
  for (std::string& k : keys) argv.push_back(std::move(k));
  CommandConnTo(client)->Send(
      argv,
      [done = std::move(done)](const redisReply* reply, const std::string& error) {
        if (reply == nullptr) {
          done(false, false, error);
        } else if (reply->type == REDIS_REPLY_ERROR) {
          done(true, false, std::string(reply->str, reply->len));
        } else {
          done(true, true, std::string());
        }
      },
      deadline);
}

void PopHub::StoreTime(const std::shared_ptr<infra::RedisClient>& client,
                       std::chrono::steady_clock::time_point deadline,
                       std::function<void(bool answered, int64_t store_ms, std::chrono::steady_clock::time_point at,
                                          std::string error)>
                           done) {
  if (client == nullptr) {
    done(true, 0, std::chrono::steady_clock::now(), "no such server");
    return;
  }
  CommandConnTo(client)->Send(
      {"TIME"},
      [done = std::move(done)](const redisReply* reply, const std::string& error) {
        const auto at = std::chrono::steady_clock::now();
        if (reply == nullptr) {
          done(false, 0, at, error);
          return;
        }
        if (reply->type == REDIS_REPLY_ERROR) {
          done(true, 0, at, std::string(reply->str, reply->len));
          return;
        }
        int64_t secs = 0, micros = 0;
        const bool parsed = reply->type == REDIS_REPLY_ARRAY && reply->elements == 2 &&
                            reply->element[0]->type == REDIS_REPLY_STRING &&
                            reply->element[1]->type == REDIS_REPLY_STRING &&
                            absl::SimpleAtoi(absl::string_view(reply->element[0]->str, reply->element[0]->len), &secs) &&
                            absl::SimpleAtoi(absl::string_view(reply->element[1]->str, reply->element[1]->len), &micros);
        if (!parsed || secs <= 0) {
          done(true, 0, at, kNoStoreTime);
          return;
        }
        done(true, secs * 1000 + micros / 1000, at, std::string());
      },
      deadline);
}

void PopHub::AwaitElement(const std::shared_ptr<infra::RedisClient>& client, const std::string& list,
                          std::chrono::steady_clock::time_point deadline,
                          std::function<void(std::optional<std::string> element)> got) {
  Post([this, client, list, deadline, got = std::move(got)]() mutable {
    if (ending_) return;
    const auto now = std::chrono::steady_clock::now();
    if (client == nullptr || now >= deadline || waits_.count(list) > 0) {
      got(std::nullopt);
      return;
    }
    Lane* lane = ReplyLaneFor(client);
    const uint64_t id = ++next_wait_;
    waits_[list] = Wait{lane, id, std::move(got)};
    waits_count_ = waits_.size();
    lane->Add(list);
    // The wait's end: a timer of the loop (whose clock may run a little
    // behind this one's), which finds nothing to do when the element came
    // first.
    After(std::chrono::ceil<std::chrono::milliseconds>(deadline - now), [this, list, id] {
      auto it = waits_.find(list);
      if (it == waits_.end() || it->second.id != id) return;
      auto got = std::move(it->second.got);
      EndWait(list);
      got(std::nullopt);
    });
  });
}

bool PopHub::OnElement(Lane* from, const std::string& list, std::string element) {
  auto it = waits_.find(list);
  if (it == waits_.end() || it->second.lane != from) return false;
  auto got = std::move(it->second.got);
  EndWait(list);
  got(std::move(element));
  return true;
}

void PopHub::EndWait(const std::string& list) {
  auto it = waits_.find(list);
  if (it == waits_.end()) return;
  Lane* lane = it->second.lane;
  waits_.erase(it);
  waits_count_ = waits_.size();
  lane->Remove(list);
}

size_t PopHub::AwaitingForTest() { return waits_count_; }

PopHub::Lane* PopHub::SoloLaneFor(const std::shared_ptr<infra::RedisClient>& client) {
  std::vector<std::unique_ptr<Lane>>& solos = solo_lanes_[client->address()];
  for (const auto& l : solos) {
    if (l->size() == 0) return l.get();
  }
  if (solos.size() >= kSoloLanesPerShard) return nullptr;
  solos.push_back(std::make_unique<Lane>(*this, client, Lane::Kind::kSolo));
  return solos.back().get();
}

PopHub::Lane* PopHub::HotLaneFor(const std::shared_ptr<infra::RedisClient>& client) {
  std::unique_ptr<Lane>& hot = hot_lanes_[client->address()];
  if (hot == nullptr) hot = std::make_unique<Lane>(*this, client, Lane::Kind::kHot);
  if (cool_timer_ == nullptr) {
    cool_timer_ = event_new(
        base_, -1, EV_PERSIST, [](evutil_socket_t, short, void* arg) { static_cast<PopHub*>(arg)->CoolDown(); },
        this);
    static constexpr timeval kEverySecond{1, 0};
    evtimer_add(cool_timer_, &kEverySecond);
  }
  return hot.get();
}

void PopHub::CoolDown() {
  const auto now = std::chrono::steady_clock::now();
  bool any = false;
  std::vector<Lane*> hot;
  for (auto& [address, lane] : hot_lanes_) hot.push_back(lane.get());
  for (auto& [address, solos] : solo_lanes_) {
    for (auto& lane : solos) hot.push_back(lane.get());
  }
  for (Lane* lane : hot) {
    std::vector<std::shared_ptr<Binding>> bound;
    for (const std::string& list : lane->lists()) {
      auto it = live_.find(list);
      if (it != live_.end()) bound.push_back(it->second);
    }
    for (const auto& b : bound) b->MaybeCool(now);
    any = any || lane->size() > 0;
  }
  // Quiet while no queue is hot.
  if (!any) {
    event_free(cool_timer_);
    cool_timer_ = nullptr;
  }
}

void PopHub::RetryLater(const std::shared_ptr<Binding>& binding, const std::string& error) {
  if (ending_) return;
  retry_.push_back(binding);
  retry_error_ = error;
  if (retry_timer_ == nullptr) {
    retry_timer_ = evtimer_new(
        base_, [](evutil_socket_t, short, void* arg) { static_cast<PopHub*>(arg)->RetryRound(); }, this);
  }
  if (evtimer_pending(retry_timer_, nullptr)) return;
  // Failures that follow a round within its pause: the server is still
  // away, so the rounds (and their log lines) come twice as far apart each
  // time, up to kRetryRoundMax. After a quiet spell they start over at a
  // second.
  const auto now = std::chrono::steady_clock::now();
  if (now - last_round_ > round_pause_) retry_backoff_.Reset();
  round_pause_ = retry_backoff_.Next();
  const timeval pause = ToTimeval(round_pause_);
  evtimer_add(retry_timer_, &pause);
}

// A timer of After: freed when it fires or when the hub ends.
struct PopHub::Later {
  PopHub* hub = nullptr;
  uint64_t id = 0;
  event* ev = nullptr;
  std::function<void()> fn;
  ~Later() {
    if (ev != nullptr) event_free(ev);
  }
};

void PopHub::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  Post([this, delay, fn = std::move(fn)]() mutable {
    if (ending_) return;
    auto later = std::make_unique<Later>();
    later->hub = this;
    later->id = ++next_later_;
    later->fn = std::move(fn);
    later->ev = evtimer_new(
        base_,
        [](evutil_socket_t, short, void* arg) {
          auto* l = static_cast<Later*>(arg);
          PopHub* hub = l->hub;
          auto it = hub->later_.find(l->id);
          if (it == hub->later_.end()) return;
          std::unique_ptr<Later> fired = std::move(it->second);
          hub->later_.erase(it);
          std::function<void()> run = std::move(fired->fn);
          fired.reset();
          run();
        },
        later.get());
    const timeval pause = ToTimeval(delay);
    evtimer_add(later->ev, &pause);
    later_.emplace(later->id, std::move(later));
  });
}

void PopHub::RetryRound() {
  last_round_ = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<Binding>> round;
  round.swap(retry_);
  std::sort(round.begin(), round.end());
  round.erase(std::unique(round.begin(), round.end()), round.end());
  // One line a round, however many queues wait for the server.
  LOG(ERROR) << "[popHub] retrying the pops of " << round.size() << " queue(s): " << retry_error_;
  if (const size_t lost = std::exchange(lost_replies_, 0); lost > 0) {
    LOG(WARNING) << "[popHub] " << lost
                 << " dequeue(s) got no reply (connection lost): the batches they took are asked for again before "
                    "the next dequeue of their queues";
  }
  for (const auto& b : round) b->Retry();
}

size_t PopHub::ConnectionsForTest() {
  std::promise<size_t> counted;
  auto result = counted.get_future();
  Post([this, &counted] {
    size_t n = 0;
    for (const auto& [address, lanes] : lanes_) {
      for (const auto& l : lanes) n += l->connected() ? 1 : 0;
    }
    for (const auto& [address, hot] : hot_lanes_) n += hot->connected() ? 1 : 0;
    for (const auto& [address, solos] : solo_lanes_) {
      for (const auto& l : solos) n += l->connected() ? 1 : 0;
    }
    for (const auto& [address, lanes] : reply_lanes_) {
      for (const auto& l : lanes) n += l->connected() ? 1 : 0;
    }
    {
      std::lock_guard lock(commands_mu_);
      for (const auto& [address, conn] : commands_) n += conn->connected() ? 1 : 0;
    }
    counted.set_value(n);
  });
  return result.get();
}

PopHub::PopHub(infra::Taskqueue& tq) : tq_(tq), retry_backoff_(kRetryRound, kRetryRoundMax) {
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
  thread_ = std::thread([this] {
    // Named for operators (top -H) and the fleet benchmark's CPU split.
    pthread_setname_np(pthread_self(), "kuv-pophub");
    Loop();
  });
}

PopHub::~PopHub() {
  // The put-backs first: they post to the loop.
  {
    std::lock_guard lock(restorers_mu_);
    for (std::jthread& t : restorers_) t.request_stop();
    restorers_.clear();  // joins
  }
  // Every binding stops as at a plain stop, what it popped handed back;
  // then the loop ends.
  StopAll(std::chrono::steady_clock::now() + 2 * std::chrono::seconds(kStopDrainLimit.tv_sec));
  Post([this] { EndLoop(); });
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  thread_.join();
  // What the loop left posted (releases of stopped bindings, connections to
  // close) runs now.
  RunPosted();
  if (retry_timer_ != nullptr) event_free(retry_timer_);
  if (cool_timer_ != nullptr) event_free(cool_timer_);
  later_.clear();
  lanes_.clear();
  hot_lanes_.clear();
  solo_lanes_.clear();
  reply_lanes_.clear();
  for (auto& [address, conn] : commands_) conn->Free();
  event_free(wake_event_);
  close(wake_fd_);
  event_base_free(base_);
}

size_t PopHub::StopAll(std::chrono::steady_clock::time_point deadline) {
  struct Count {
    std::mutex mu;
    std::condition_variable cv;
    size_t left = 0;
    bool posted = false;
    size_t handed_back = 0;
  };
  auto count = std::make_shared<Count>();
  Post([this, count] {
    refusing_ = true;
    std::vector<std::shared_ptr<Binding>> bindings;
    for (const auto& [list, b] : live_) bindings.push_back(b);
    live_.clear();
    live_count_ = 0;
    const size_t before = handed_back_;
    {
      std::lock_guard lock(count->mu);
      count->left = bindings.size();
    }
    auto finish = [this, count, before] {
      std::lock_guard lock(count->mu);
      count->handed_back = handed_back_ - before;
      if (count->left > 0) --count->left;
      count->cv.notify_all();
    };
    for (const auto& b : bindings) b->Stop([finish](auto) { finish(); }, /*hand_back=*/true);
    std::lock_guard lock(count->mu);
    count->posted = true;
    count->handed_back = handed_back_ - before;
    count->cv.notify_all();
  });
  std::unique_lock lock(count->mu);
  count->cv.wait_until(lock, deadline, [&] { return count->posted && count->left == 0; });
  if (count->handed_back > 0) {
    LOG(INFO) << "[popHub] stopped: " << count->handed_back << " popped task(s) handed back to their queues";
  }
  return count->handed_back;
}

void PopHub::EndLoop() {
  if (ending_) return;
  ending_ = true;
  std::map<std::string, std::shared_ptr<Binding>> bindings;
  bindings.swap(live_);
  live_count_ = 0;
  for (auto& [list, b] : bindings) b->ForceStop();
  retry_.clear();
  later_.clear();  // what they would run never does
  for (auto& [address, lanes] : lanes_) {
    for (auto& l : lanes) l->Drop();
  }
  for (auto& [address, hot] : hot_lanes_) hot->Drop();
  for (auto& [address, solos] : solo_lanes_) {
    for (auto& l : solos) l->Drop();
  }
  waits_.clear();
  waits_count_ = 0;
  for (auto& [address, lanes] : reply_lanes_) {
    for (auto& l : lanes) l->Drop();
  }
  {
    std::lock_guard lock(commands_mu_);
    for (auto& [address, conn] : commands_) conn->Close();
  }
  event_base_loopbreak(base_);
}

void PopHub::Loop() { event_base_loop(base_, EVLOOP_NO_EXIT_ON_EMPTY); }

bool PopHub::RestoredOn(const std::shared_ptr<infra::RedisClient>& client, const std::string& label,
                        const std::shared_ptr<Binding>& waiter) {
  Restore& r = restores_[client->address()];
  if (r.done) return true;
  if (waiter != nullptr) r.waiters.push_back(waiter);
  if (!r.running) {
    r.running = true;
    StartRestore(client, label);
  } else if (waiter != nullptr) {
    // A queue wants its tasks now (a notice came, its server is back): the
    // put-back tries again at once rather than after its pause, which
    // grows while the server is away. The wants come no faster than the
    // notices, lane connects and retry rounds that bring them.
    {
      std::lock_guard lock(restore_wake_mu_);
      ++restore_wanted_[client->address()];
    }
    restore_wake_.notify_all();
  }
  return false;
}

void PopHub::StartRestore(const std::shared_ptr<infra::RedisClient>& client, const std::string& label) {
  auto work = [this, client, label](std::stop_token stop) {
    if (!tq_.RestoredOn(client.get())) {
      LOG(WARNING) << "[popHub] what an earlier run of this worker held on Redis Client " << label
                   << " was not put back at start: putting it back before the first dequeue there";
    }
    utils::Backoff pause(kRetryRound, kRetryRoundMax);
    const std::string& address = client->address();
    for (;;) {
      uint64_t wanted = 0;
      {
        std::lock_guard lock(restore_wake_mu_);
        wanted = restore_wanted_[address];
      }
      if (stop.stop_requested() || tq_.RestoreOn(client, label)) break;
      const auto tried = std::chrono::steady_clock::now();
      std::unique_lock lock(restore_wake_mu_);
      if (restore_wake_.wait_for(lock, stop, pause.Next(), [&] { return restore_wanted_[address] != wanted; })) {
        // Wanted once the server answers again: the pauses start over. A
        // try a round at most however many queues want one meanwhile, so a
        // put-back that keeps failing costs a try and a line a round.
        pause.Reset();
        lock.unlock();
        utils::SleepFor(std::chrono::duration_cast<std::chrono::milliseconds>(
                            tried + kRetryRound - std::chrono::steady_clock::now()),
                        stop);
      }
    }
    if (stop.stop_requested()) return;
    Post([this, address = client->address()] {
      Restore& r = restores_[address];
      r.done = true;
      r.running = false;
      for (const auto& w : std::exchange(r.waiters, {})) {
        if (auto b = w.lock()) b->Noticed();
      }
    });
  };
  std::lock_guard lock(restorers_mu_);
  try {
    restorers_.emplace_back(std::move(work));
  } catch (const std::system_error& e) {
    LOG(ERROR) << "[popHub] cannot start the put-back for Redis Client " << label << ": " << e.what()
               << " (tried again in a second)";
    After(kRetryRound, [this, client, label] { StartRestore(client, label); });
  }
}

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
  auto b = std::make_shared<Binding>(*this, queue, group_suffix,
                                     absl::StrCat("q_of_q:", group_suffix, ":", tq_.GetNodeUuid()), std::move(take));
  Post([this, b] {
    // Stopped hubs pop nothing more: the binding never starts.
    if (ending_ || refusing_) return;
    std::shared_ptr<Binding>& slot = live_[b->list()];
    if (slot != nullptr) {
      // Never two pops of one queue: the one before ends here.
      LOG(ERROR) << "[popHub] [queue: " << absl::CHexEscape(b->list()) << "] bound twice";
      std::exchange(slot, nullptr)->ForceStop();
    }
    slot = b;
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
    auto it = live_.find(binding->list());
    if (it != live_.end() && it->second == binding) live_.erase(it);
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
