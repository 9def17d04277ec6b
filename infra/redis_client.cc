#include "infra/redis_client.h"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <thread>

#include "absl/container/inlined_vector.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "infra/logging.h"
#include "infra/texts.h"

namespace kuv::infra {
namespace {

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// The reply as RedisReply. The parts of an array are let go as they are
// copied: a large reply (a batch of large tasks) is then never held twice
// over, once by hiredis and once copied. The owner frees r itself.
RedisReply Convert(redisReply* r) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.kind = RedisReply::Kind::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.kind = RedisReply::Kind::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.kind = RedisReply::Kind::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = RedisReply::Kind::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = RedisReply::Kind::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) {
        out.elements.push_back(Convert(r->element[i]));
        freeReplyObject(r->element[i]);
        r->element[i] = nullptr;  // freeing the array passes over it
      }
      break;
    default:
      out.kind = RedisReply::Kind::kNil;
      break;
  }
  return out;
}

// A top-level reply: nil and error replies become the client's errors.
absl::StatusOr<RedisReply> TopLevel(redisReply* r) {
  if (r->type == REDIS_REPLY_NIL) return RedisNilError();
  if (r->type == REDIS_REPLY_ERROR) return absl::UnknownError(std::string(r->str, r->len));
  return Convert(r);
}

std::vector<std::string_view> Views(std::span<const std::string> argv) {
  return std::vector<std::string_view>(argv.begin(), argv.end());
}

// Pointers and lengths for hiredis' argv calls.
struct Argv {
  explicit Argv(std::span<const std::string_view> argv) {
    ptrs.reserve(argv.size());
    lens.reserve(argv.size());
    for (std::string_view a : argv) {
      ptrs.push_back(a.data());
      lens.push_back(a.size());
    }
  }
  int argc() const { return static_cast<int>(ptrs.size()); }
  // Inline for the usual few arguments: no allocation per command.
  absl::InlinedVector<const char*, 8> ptrs;
  absl::InlinedVector<size_t, 8> lens;
};

// Whether a free connection is still open: nothing must be readable on it,
// and the server must not have closed it (as it does when restarted).
bool StillOpen(const redisContext* c) {
  char byte;
  const ssize_t n = ::recv(c->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  return false;
}

// Whether the connection's last read failed because the socket's receive
// time-out ran out (hiredis reports it as an i/o error of EAGAIN).
bool TimedOut(const redisContext* c) {
  return c->err == REDIS_ERR_IO && std::strcmp(c->errstr, std::strerror(EAGAIN)) == 0;
}

// A blocking command's time-out argument in seconds.
std::string TimeoutArg(std::chrono::milliseconds timeout) {
  const long long ms = std::max<long long>(timeout.count(), 0);
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  return absl::StrFormat("%d.%03d", ms / 1000, ms % 1000);
}

// The largest command a shared connection carries: it is written whole
// while the others wait to write theirs.
constexpr size_t kSharedCommandMax = 64 * 1024;

// Commands that block their connection or change its state for later
// commands: they run on a connection of the pool, never a shared one.
bool BindsItsConnection(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "BLPOP",      "BRPOP",       "BRPOPLPUSH",   "BLMOVE",       "BLMPOP",     "BZPOPMIN",  "BZPOPMAX",
      "BZMPOP",     "WAIT",        "WAITAOF",      "XREAD",        "XREADGROUP", "SUBSCRIBE", "PSUBSCRIBE",
      "SSUBSCRIBE", "UNSUBSCRIBE", "PUNSUBSCRIBE", "SUNSUBSCRIBE", "MONITOR",    "MULTI",     "EXEC",
      "DISCARD",    "WATCH",       "UNWATCH",      "SELECT",       "CLIENT",     "AUTH",      "HELLO",
      "RESET",      "QUIT",        "READONLY",     "READWRITE",    "ASKING",     "DEBUG",     "SHUTDOWN",
      "SYNC",       "PSYNC",       "REPLCONF",     "FAILOVER"};
  for (std::string_view n : kNames) {
    if (absl::EqualsIgnoreCase(absl::string_view(name.data(), name.size()), absl::string_view(n.data(), n.size()))) {
      return true;
    }
  }
  return false;
}

// At least the size of the command as redis reads it (RESP).
size_t RespSize(std::span<const std::string_view> argv) {
  size_t n = 16;
  for (std::string_view a : argv) n += a.size() + 16;
  return n;
}

// The error of a send or recv that returned n (0 or less): a socket
// time-out is the i/o time-out that a connection of the pool reports.
absl::Status SocketError(ssize_t n, const char* on_zero) {
  if (n == 0) return absl::UnavailableError(on_zero);
  if (errno == EAGAIN || errno == EWOULDBLOCK) return absl::DeadlineExceededError("i/o timeout");
  return absl::UnavailableError(std::strerror(errno));
}

void AppendResp(std::string* out, std::span<const std::string_view> argv) {
  out->reserve(RespSize(argv));
  absl::StrAppend(out, "*", argv.size(), "\r\n");
  for (std::string_view a : argv) {
    absl::StrAppend(out, "$", a.size(), "\r\n");
    out->append(a);
    out->append("\r\n");
  }
}

}  // namespace

int RedisPoolSizeFor(int processors) { return std::min(16 * std::max(processors, 1), 256); }

int UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return std::max(CPU_COUNT(&set), 1);
}

int GetDefaultRedisClientPoolSize() { return RedisPoolSizeFor(UsableProcessors()); }

bool IsRedisNil(const absl::Status& status) {
  return status.code() == absl::StatusCode::kNotFound && status.message() == kRedisNil;
}

absl::Status RedisNilError() { return absl::NotFoundError(kRedisNil); }

void RedisClient::ContextDeleter::operator()(redisContext* c) const { redisFree(c); }

// A command's place on a shared connection: queued from the moment its
// command is written until its reply is read, in the order written.
struct RedisClient::SharedWaiter {
  std::string_view name;
  absl::StatusOr<RedisReply> result = absl::UnknownError("no reply");
  bool done = false;
  std::condition_variable cv;
};

// A connection shared by many threads' commands. Each writes its command
// under mu and waits; the replies are read, without mu, by one of the
// waiters at a time (the one whose turn it is, with no thread of its own:
// a lone command reads its own reply as on a connection of the pool), who
// hands each reply to its waiter and, once its own has come, the reading
// to the next.
struct RedisClient::Shared {
  std::mutex mu;
  // Under mu. Null: the next command connects. Freed only by DropShared.
  ContextPtr ctx;
  // Under mu: written, not answered yet.
  std::deque<SharedWaiter*> waiting;
  // Under mu: a waiter reads (its ctx->reader and the socket's reads are
  // that thread's alone meanwhile).
  bool reading = false;
  // Under mu: a connect under way outside mu; the others wait for its end
  // on `connected` rather than connect at once each.
  bool connecting = false;
  uint64_t connects = 0;
  absl::Status connect_error;
  std::condition_variable connected;
};

RedisClient::RedisClient(std::string host, int port, RedisClientOptions options)
    : host_(std::move(host)), port_(port), address_(absl::StrCat(host_, ":", port_)), options_(options) {
  if (options_.pool_size <= 0) options_.pool_size = GetDefaultRedisClientPoolSize();
  options_.shared_connections = std::max(options_.shared_connections, 0);
  for (int i = 0; i < options_.shared_connections; ++i) shared_.push_back(std::make_unique<Shared>());
}

RedisClient::~RedisClient() = default;

RedisClient::Lease::~Lease() {
  if (ctx_ != nullptr) owner_->Release(std::move(ctx_));
}

absl::Status RedisClient::ConnectionError(const redisContext* c, std::string_view what) const {
  if (TimedOut(c)) {
    return absl::DeadlineExceededError(
        absl::StrCat("redis ", address_, ": ", std::string(what), ": i/o timeout"));
  }
  return absl::UnavailableError(absl::StrCat("redis ", address_, ": ", std::string(what), ": ", c->errstr));
}

absl::StatusOr<RedisClient::ContextPtr> RedisClient::Connect(std::chrono::milliseconds read_timeout) const {
  ContextPtr c(redisConnectWithTimeout(host_.c_str(), port_, ToTimeval(options_.connect_timeout)));
  if (c == nullptr) return absl::ResourceExhaustedError(absl::StrCat("redis ", address_, ": out of memory"));
  if (c->err != 0) return ConnectionError(c.get(), "connect");
  // Programs the worker runs (tools, a mount daemon that outlives the call)
  // must not inherit the connection: a pop blocked on it would go on taking
  // notices for a worker that has died.
  const int flags = ::fcntl(c->fd, F_GETFD);
  if (flags < 0 || ::fcntl(c->fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
    return absl::UnavailableError(absl::StrCat("redis ", address_, ": close-on-exec: ", std::strerror(errno)));
  }
  if (redisSetTimeout(c.get(), ToTimeval(read_timeout)) != REDIS_OK) {
    return ConnectionError(c.get(), "set time-out");
  }
  redisEnableKeepAlive(c.get());
  return c;
}

absl::StatusOr<RedisClient::Lease> RedisClient::Acquire() {
  const auto deadline = std::chrono::steady_clock::now() + options_.pool_timeout;
  std::unique_lock lock(mu_);
  for (;;) {
    while (!idle_.empty()) {
      ContextPtr c = std::move(idle_.back());
      idle_.pop_back();
      // Checked outside the lock: a system call there would hold up every
      // other thread taking or giving back a connection.
      lock.unlock();
      if (StillOpen(c.get())) {
        hits_.fetch_add(1, std::memory_order_relaxed);
        return Lease(this, std::move(c));
      }
      stale_.fetch_add(1, std::memory_order_relaxed);
      c.reset();
      lock.lock();
      --total_;
    }
    if (total_ < options_.pool_size) {
      ++total_;
      misses_.fetch_add(1, std::memory_order_relaxed);
      lock.unlock();
      absl::StatusOr<ContextPtr> c = Connect(options_.read_timeout);
      if (!c.ok()) {
        lock.lock();
        --total_;
        cv_.notify_one();
        return c.status();
      }
      return Lease(this, *std::move(c));
    }
    if (!cv_.wait_until(lock, deadline, [&] { return !idle_.empty() || total_ < options_.pool_size; })) {
      timeouts_.fetch_add(1, std::memory_order_relaxed);
      return absl::UnavailableError(absl::StrFormat(kRedisPoolTimeout, address_, options_.pool_size,
                                                    static_cast<long long>(options_.pool_timeout.count())));
    }
  }
}

void RedisClient::Release(ContextPtr c) {
  const bool broken = c->err != 0;
  if (broken) c.reset();  // never reuse a connection in an unknown state
  {
    std::lock_guard lock(mu_);
    if (broken) {
      --total_;
    } else {
      idle_.push_back(std::move(c));
    }
  }
  cv_.notify_one();  // after unlocking: a waiter woken takes the lock at once
}

absl::StatusOr<RedisReply> RedisClient::Run(redisContext* c, std::span<const std::string_view> argv) {
  Argv a(argv);
  ReplyPtr r(static_cast<redisReply*>(redisCommandArgv(c, a.argc(), a.ptrs.data(), a.lens.data())));
  if (r == nullptr) return ConnectionError(c, argv.empty() ? "command" : argv[0]);
  return TopLevel(r.get());
}

bool RedisClient::Shareable(std::span<const std::string_view> argv) const {
  return !shared_.empty() && !argv.empty() && RespSize(argv) <= kSharedCommandMax && !BindsItsConnection(argv[0]);
}

RedisClient::Shared& RedisClient::NextShared() {
  const uint32_t k = next_shared_.fetch_add(1, std::memory_order_relaxed);
  return *shared_[k % shared_.size()];
}

absl::StatusOr<RedisReply> RedisClient::Do(std::span<const std::string_view> argv) {
  if (Shareable(argv)) return RunShared(NextShared(), argv);
  absl::StatusOr<Lease> lease = Acquire();
  if (!lease.ok()) return lease.status();
  return Run(lease->get(), argv);
}

absl::StatusOr<RedisReply> RedisClient::RunShared(Shared& s, std::span<const std::string_view> argv) {
  std::string bytes;
  AppendResp(&bytes, argv);
  SharedWaiter me;
  me.name = argv[0];
  std::unique_lock lock(s.mu);
  // An idle connection may have been closed by the server meanwhile (as a
  // restart does): made anew rather than failing the command.
  if (s.ctx != nullptr && s.waiting.empty() && !StillOpen(s.ctx.get())) {
    stale_.fetch_add(1, std::memory_order_relaxed);
    DropShared(s, absl::OkStatus());
  }
  while (s.ctx == nullptr) {
    if (s.connecting) {
      const uint64_t seen = s.connects;
      s.connected.wait(lock, [&] { return s.connects != seen; });
      if (s.ctx == nullptr && !s.connect_error.ok()) return s.connect_error;
      continue;
    }
    s.connecting = true;
    lock.unlock();
    absl::StatusOr<ContextPtr> c = Connect(options_.read_timeout);
    lock.lock();
    s.connecting = false;
    ++s.connects;
    s.connect_error = c.status();
    if (c.ok()) s.ctx = *std::move(c);
    s.connected.notify_all();
    if (!s.connect_error.ok()) return s.connect_error;
  }
  s.waiting.push_back(&me);
  const int fd = s.ctx->fd;
  for (size_t off = 0; off < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const absl::Status error = SocketError(n, "short write");
    // Part of a command leaves the stream unreadable: the connection ends,
    // and with it every command on it. A reader under way finds it shut.
    if (s.reading) {
      ::shutdown(fd, SHUT_RDWR);
    } else {
      DropShared(s, error);
    }
    break;
  }
  for (;;) {
    if (me.done) return std::move(me.result);
    if (!s.reading) {
      s.reading = true;
      ReadShared(s, me, lock);
      continue;
    }
    me.cv.wait(lock);
  }
}

void RedisClient::ReadShared(Shared& s, SharedWaiter& me, std::unique_lock<std::mutex>& lock) {
  redisContext* c = s.ctx.get();  // set: me waits on it, and only the reader drops it now
  char buf[16 * 1024];
  lock.unlock();
  for (;;) {
    void* raw = nullptr;
    if (redisReaderGetReply(c->reader, &raw) != REDIS_OK) {
      lock.lock();
      DropShared(s, absl::UnavailableError("protocol error"));
      return;
    }
    if (raw == nullptr) {
      const ssize_t n = ::recv(c->fd, buf, sizeof buf, 0);
      if (n > 0) {
        if (redisReaderFeed(c->reader, buf, static_cast<size_t>(n)) != REDIS_OK) {
          lock.lock();
          DropShared(s, absl::UnavailableError("protocol error"));
          return;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      const absl::Status error = SocketError(n, "Server closed the connection");
      lock.lock();
      DropShared(s, error);
      return;
    }
    ReplyPtr r(static_cast<redisReply*>(raw));
    absl::StatusOr<RedisReply> result = TopLevel(r.get());
    lock.lock();
    if (s.waiting.empty()) {
      DropShared(s, absl::UnavailableError("reply to no command"));
      return;
    }
    SharedWaiter* w = s.waiting.front();
    s.waiting.pop_front();
    w->result = std::move(result);
    w->done = true;
    // Under mu: a waiter woken otherwise could return, and its cv be gone,
    // before the notice.
    w->cv.notify_one();
    if (w == &me) {
      s.reading = false;
      if (!s.waiting.empty()) s.waiting.front()->cv.notify_one();
      return;
    }
    lock.unlock();
  }
}

void RedisClient::DropShared(Shared& s, const absl::Status& error) {
  for (SharedWaiter* w : s.waiting) {
    // A connection's error names the command, as on a connection of the pool.
    w->result =
        absl::Status(error.code(), absl::StrCat("redis ", address_, ": ", std::string(w->name), ": ", error.message()));
    w->done = true;
    w->cv.notify_one();
  }
  s.waiting.clear();
  s.reading = false;
  s.ctx.reset();
}

absl::StatusOr<RedisReply> RedisClient::Do(std::span<const std::string> argv) {
  const std::vector<std::string_view> views = Views(argv);
  return Do(std::span<const std::string_view>(views));
}

absl::StatusOr<RedisReply> RedisClient::Do(std::initializer_list<std::string_view> argv) {
  return Do(std::span<const std::string_view>(argv.begin(), argv.size()));
}

absl::StatusOr<RedisReply> RedisClient::DoBlocking(std::span<const std::string_view> argv,
                                                   std::chrono::milliseconds timeout) {
  return DoBlocking(argv, timeout, std::stop_token());
}

absl::StatusOr<RedisReply> RedisClient::DoBlocking(std::span<const std::string_view> argv,
                                                   std::chrono::milliseconds timeout, std::stop_token stop) {
  return DoBlockingAfter({}, nullptr, argv, timeout, std::move(stop));
}

absl::StatusOr<RedisReply> RedisClient::DoBlockingAfter(std::span<const std::string_view> first,
                                                        absl::StatusOr<RedisReply>* first_result,
                                                        std::span<const std::string_view> argv,
                                                        std::chrono::milliseconds timeout, std::stop_token stop) {
  bool first_read = false;
  absl::StatusOr<RedisReply> r = RunBlocking(first, first_result, &first_read, argv, timeout, std::move(stop));
  // Not sent, or its answer not read: it failed as the connection did.
  if (first_result != nullptr && !first_read) *first_result = r.ok() ? absl::UnknownError("no reply") : r.status();
  return r;
}

absl::StatusOr<RedisReply> RedisClient::RunBlocking(std::span<const std::string_view> first,
                                                    absl::StatusOr<RedisReply>* first_result, bool* first_read,
                                                    std::span<const std::string_view> argv,
                                                    std::chrono::milliseconds timeout, std::stop_token stop,
                                                    std::span<const std::string_view> after,
                                                    absl::StatusOr<RedisReply>* after_result, bool* sent) {
  if (after_result != nullptr) *after_result = absl::UnknownError("not sent");
  if (stop.stop_requested()) return RedisNilError();
  const bool stoppable = stop.stop_possible();
  absl::StatusOr<Lease> lease = Acquire();
  if (!lease.ok()) return lease.status();
  redisContext* c = lease->get();
  const std::string_view name = argv.empty() ? "command" : argv[0];
  // The socket keeps the read time-out: the reply is read in rounds of it
  // until the pop's own deadline (without end for a pop without time-out),
  // so that the usual pop costs no change of the socket's time-out. Only a
  // deadline shorter than a round (or the end of the last round) sets the
  // socket's time-out, which is put back afterwards.
  const bool unlimited = timeout.count() <= 0;
  const std::chrono::milliseconds wait = timeout + options_.blocking_margin;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const bool rounds = options_.read_timeout.count() > 0;  // 0: the socket never times out
  bool socket_changed = false;
  auto set_socket_timeout = [&](std::chrono::milliseconds d) {
    socket_changed = true;
    return redisSetTimeout(c, ToTimeval(d)) == REDIS_OK;
  };
  if (!unlimited && (!rounds || wait < options_.read_timeout) && !set_socket_timeout(wait)) {
    return ConnectionError(c, "set time-out");
  }
  // A stoppable command goes behind CLIENT ID, in the same write: once its
  // answer is back, redis has taken the command too, and the stop can name
  // the connection to unblock.
  static constexpr std::string_view kClientId[] = {"CLIENT", "ID"};
  if (stoppable) {
    Argv id(kClientId);
    if (redisAppendCommandArgv(c, id.argc(), id.ptrs.data(), id.lens.data()) != REDIS_OK) {
      return ConnectionError(c, name);
    }
  }
  const bool has_first = first_result != nullptr;
  // A short `first` goes on a shared connection once the command is
  // written here: the order in redis is the same (the command waits from
  // before first runs, and a pop finds what first set going whenever it
  // comes), and first's reply comes among others' rather than alone on
  // this connection, where it would wake the caller once for it and once
  // for the command's.
  const bool first_apart = has_first && Shareable(first);
  if (has_first && !first_apart) {
    Argv f(first);
    if (redisAppendCommandArgv(c, f.argc(), f.ptrs.data(), f.lens.data()) != REDIS_OK) {
      return ConnectionError(c, first.empty() ? "command" : first[0]);
    }
  }
  Argv a(argv);
  if (redisAppendCommandArgv(c, a.argc(), a.ptrs.data(), a.lens.data()) != REDIS_OK) return ConnectionError(c, name);
  if (after_result != nullptr) {
    Argv b(after);
    if (redisAppendCommandArgv(c, b.argc(), b.ptrs.data(), b.lens.data()) != REDIS_OK) {
      return ConnectionError(c, after.empty() ? "command" : after[0]);
    }
  }
  int written = 0;
  while (!written) {
    if (redisBufferWrite(c, &written) != REDIS_OK) return ConnectionError(c, name);
  }
  if (sent != nullptr) *sent = true;
  // Reads the next reply into *raw, in rounds of the read time-out.
  auto read_reply = [&](void** raw) -> absl::Status {
    for (;;) {
      if (redisGetReplyFromReader(c, raw) != REDIS_OK) return ConnectionError(c, name);
      if (*raw != nullptr) return absl::OkStatus();
      if (redisBufferRead(c) == REDIS_OK) continue;
      if (!TimedOut(c)) return ConnectionError(c, name);
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (!unlimited && left.count() <= 0) return ConnectionError(c, name);
      // A round of the read time-out ended before the pop's deadline.
      c->err = 0;
      c->errstr[0] = '\0';
      if (!unlimited && left < options_.read_timeout && !set_socket_timeout(left)) {
        return ConnectionError(c, "set time-out");
      }
    }
  };
  void* raw = nullptr;
  std::atomic<bool> done{false};
  std::optional<std::stop_callback<std::function<void()>>> unblock;
  if (stoppable) {
    if (absl::Status st = read_reply(&raw); !st.ok()) return st;
    ReplyPtr id(static_cast<redisReply*>(raw));
    raw = nullptr;
    if (id->type == REDIS_REPLY_INTEGER) {
      const long long conn_id = id->integer;
      const std::thread::id popper = std::this_thread::get_id();
      // Runs on the thread that requests the stop, or here at once when it
      // came meanwhile (then one try: this thread is the one to wait on).
      unblock.emplace(stop, std::function<void()>([this, conn_id, &done, popper] {
                        Unblock(conn_id, done, std::this_thread::get_id() == popper);
                      }));
    }
  }
  if (first_apart) {
    *first_result = RunShared(NextShared(), first);
    *first_read = true;
    if (!first_result->ok() && !IsRedisNil(first_result->status())) {
      c->err = REDIS_ERR_OTHER;  // nobody waits for the command: closing its connection ends it
      return first_result->status();
    }
  } else if (has_first) {
    if (absl::Status st = read_reply(&raw); !st.ok()) return st;
    ReplyPtr r(static_cast<redisReply*>(raw));
    raw = nullptr;
    *first_result = TopLevel(r.get());
    *first_read = true;
    if (!first_result->ok() && !IsRedisNil(first_result->status())) {
      // Nobody waits for the pop behind it: closing the connection ends it.
      c->err = REDIS_ERR_OTHER;
      return first_result->status();
    }
  }
  const absl::Status read = read_reply(&raw);
  done = true;
  unblock.reset();  // waits for an unblock under way
  if (!read.ok()) {
    if (after_result != nullptr) *after_result = read;
    return read;
  }
  ReplyPtr r(static_cast<redisReply*>(raw));
  if (after_result != nullptr) {
    // Redis runs it as soon as the wait is over: its reply follows at once.
    void* after_raw = nullptr;
    if (absl::Status st = read_reply(&after_raw); !st.ok()) {
      *after_result = st;
    } else {
      ReplyPtr ar(static_cast<redisReply*>(after_raw));
      *after_result = TopLevel(ar.get());
    }
  }
  if (socket_changed && redisSetTimeout(c, ToTimeval(options_.read_timeout)) != REDIS_OK) {
    c->err = REDIS_ERR_OTHER;  // drop it rather than keep a connection without its time-out
  }
  return TopLevel(r.get());
}

void RedisClient::Unblock(long long id, const std::atomic<bool>& done, bool once) {
  // A connection of its own, apart from the pool (which the blocked
  // commands may hold whole), with a short time-out: a redis that does not
  // answer holds up the stop for no longer than that.
  constexpr std::chrono::milliseconds kUnblockTimeout{250};
  absl::StatusOr<ContextPtr> c = Connect(kUnblockTimeout);
  if (!c.ok()) return;  // the command fails by itself
  const std::string id_text = std::to_string(id);
  const std::string_view argv[] = {"CLIENT", "UNBLOCK", id_text};
  std::chrono::milliseconds pause{1};
  // Long enough for a command that was still on its way to redis; a
  // command answered meanwhile sets `done` at once.
  for (int i = 0; i < 12 && !done; ++i) {
    absl::StatusOr<RedisReply> r = Run(c->get(), argv);
    // Ended; or redis cannot be asked, and the command fails by itself.
    if (!r.ok() || r->integer == 1 || once) return;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

absl::Status RedisClient::Ping() { return Do({"PING"}).status(); }

absl::StatusOr<std::string> RedisClient::Get(std::string_view key) {
  absl::StatusOr<RedisReply> r = Do({"GET", key});
  if (!r.ok()) return r.status();
  return std::move(r->str);
}

absl::Status RedisClient::Set(std::string_view key, std::string_view value) {
  return Do({"SET", key, value}).status();
}

absl::StatusOr<std::string> RedisClient::HGet(std::string_view key, std::string_view field) {
  absl::StatusOr<RedisReply> r = Do({"HGET", key, field});
  if (!r.ok()) return r.status();
  return std::move(r->str);
}

absl::StatusOr<std::map<std::string, std::string>> RedisClient::HGetAll(std::string_view key) {
  absl::StatusOr<RedisReply> r = Do({"HGETALL", key});
  if (!r.ok()) return r.status();
  std::map<std::string, std::string> out;
  for (size_t i = 0; i + 1 < r->elements.size(); i += 2) {
    out.insert_or_assign(std::move(r->elements[i].str), std::move(r->elements[i + 1].str));
  }
  return out;
}

absl::Status RedisClient::HSet(std::string_view key, std::string_view field, std::string_view value) {
  return Do({"HSET", key, field, value}).status();
}

absl::StatusOr<long long> RedisClient::Del(std::string_view key) {
  absl::StatusOr<RedisReply> r = Do({"DEL", key});
  if (!r.ok()) return r.status();
  return r->integer;
}

absl::StatusOr<long long> RedisClient::RPush(std::string_view key, std::string_view value) {
  absl::StatusOr<RedisReply> r = Do({"RPUSH", key, value});
  if (!r.ok()) return r.status();
  return r->integer;
}

absl::StatusOr<long long> RedisClient::LPush(std::string_view key, std::string_view value) {
  absl::StatusOr<RedisReply> r = Do({"LPUSH", key, value});
  if (!r.ok()) return r.status();
  return r->integer;
}

absl::StatusOr<long long> RedisClient::Publish(std::string_view channel, std::string_view message) {
  absl::StatusOr<RedisReply> r = Do({"PUBLISH", channel, message});
  if (!r.ok()) return r.status();
  return r->integer;
}

absl::StatusOr<std::pair<std::string, std::string>> RedisClient::BlockingPop(
    std::string_view command, std::span<const std::string> keys, std::chrono::milliseconds timeout,
    std::stop_token stop, std::span<const std::string_view> first, absl::StatusOr<RedisReply>* first_result) {
  std::vector<std::string_view> argv;
  argv.reserve(keys.size() + 2);
  argv.push_back(command);
  for (const std::string& k : keys) argv.push_back(k);
  const std::string t = TimeoutArg(timeout);
  argv.push_back(t);
  absl::StatusOr<RedisReply> r = DoBlockingAfter(first, first_result, argv, timeout, std::move(stop));
  if (!r.ok()) return r.status();
  if (r->kind != RedisReply::Kind::kArray || r->elements.size() != 2) {
    return absl::InternalError(
        absl::StrCat("redis ", address_, ": ", std::string(command), ": unexpected reply"));
  }
  return std::make_pair(std::move(r->elements[0].str), std::move(r->elements[1].str));
}

absl::StatusOr<std::pair<std::string, std::string>> RedisClient::BRPop(std::span<const std::string> keys,
                                                                       std::chrono::milliseconds timeout) {
  return BlockingPop("BRPOP", keys, timeout);
}

absl::StatusOr<std::pair<std::string, std::string>> RedisClient::BRPop(std::span<const std::string> keys,
                                                                       std::chrono::milliseconds timeout,
                                                                       std::stop_token stop) {
  return BlockingPop("BRPOP", keys, timeout, std::move(stop));
}

absl::StatusOr<std::pair<std::string, std::string>> RedisClient::BRPopAfter(
    std::span<const std::string_view> first, absl::StatusOr<RedisReply>* first_result,
    std::span<const std::string> keys, std::chrono::milliseconds timeout) {
  return BlockingPop("BRPOP", keys, timeout, std::stop_token(), first, first_result);
}

RedisClient::MoveThen RedisClient::BLMoveThen(std::string_view source, std::string_view destination,
                                              std::chrono::milliseconds timeout, std::stop_token stop,
                                              std::span<const std::string_view> then) {
  const std::string t = TimeoutArg(timeout);
  const std::string_view argv[] = {"BLMOVE", source, destination, "RIGHT", "LEFT", t};
  MoveThen out{.moved = RedisNilError(), .then = RedisNilError()};
  bool unused = false;
  absl::StatusOr<RedisReply> r =
      RunBlocking({}, nullptr, &unused, argv, timeout, std::move(stop), then, &out.then, &out.sent);
  if (!r.ok()) {
    out.moved = r.status();
  } else if (r->kind == RedisReply::Kind::kString) {
    out.moved = std::move(r->str);
  } else {
    out.moved = absl::InternalError(absl::StrCat("redis ", address_, ": BLMOVE: unexpected reply"));
  }
  return out;
}

absl::StatusOr<std::pair<std::string, std::string>> RedisClient::BLPop(std::span<const std::string> keys,
                                                                       std::chrono::milliseconds timeout) {
  return BlockingPop("BLPOP", keys, timeout);
}

RedisPipeline RedisClient::Pipeline() { return RedisPipeline(this); }

absl::StatusOr<std::unique_ptr<RedisSubscription>> RedisClient::NewSubscription() {
  // No read time-out: a subscriber waits for messages as long as it likes.
  absl::StatusOr<ContextPtr> c = Connect(std::chrono::milliseconds(0));
  if (!c.ok()) return c.status();
  return std::unique_ptr<RedisSubscription>(new RedisSubscription(c->release(), address_));
}

RedisPoolStats RedisClient::PoolStats() const {
  RedisPoolStats s;
  s.hits = hits_.load(std::memory_order_relaxed);
  s.misses = misses_.load(std::memory_order_relaxed);
  s.timeouts = timeouts_.load(std::memory_order_relaxed);
  s.stale_conns = stale_.load(std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  s.total_conns = static_cast<uint32_t>(total_);
  s.idle_conns = static_cast<uint32_t>(idle_.size());
  return s;
}

void RedisPipeline::Add(std::span<const std::string_view> argv) {
  commands_.emplace_back(argv.begin(), argv.end());
}

void RedisPipeline::Add(std::span<const std::string> argv) {
  commands_.emplace_back(argv.begin(), argv.end());
}

void RedisPipeline::Add(std::initializer_list<std::string_view> argv) {
  commands_.emplace_back(argv.begin(), argv.end());
}

std::vector<absl::StatusOr<RedisReply>> RedisPipeline::Exec() {
  std::vector<std::vector<std::string>> commands = std::move(commands_);
  commands_.clear();
  std::vector<absl::StatusOr<RedisReply>> results;
  if (commands.empty()) return results;
  results.reserve(commands.size());
  absl::StatusOr<RedisClient::Lease> lease = client_->Acquire();
  if (!lease.ok()) {
    results.assign(commands.size(), lease.status());
    return results;
  }
  redisContext* c = lease->get();
  for (const std::vector<std::string>& cmd : commands) {
    const std::vector<std::string_view> views = Views(cmd);
    Argv a(views);
    if (redisAppendCommandArgv(c, a.argc(), a.ptrs.data(), a.lens.data()) != REDIS_OK) {
      results.assign(commands.size(), client_->ConnectionError(c, "pipeline"));
      return results;
    }
  }
  int written = 0;
  while (!written) {
    if (redisBufferWrite(c, &written) != REDIS_OK) {
      results.assign(commands.size(), client_->ConnectionError(c, "pipeline"));
      return results;
    }
  }
  for (size_t i = 0; i < commands.size(); ++i) {
    void* raw = nullptr;
    if (redisGetReply(c, &raw) != REDIS_OK || raw == nullptr) {
      const absl::Status err = client_->ConnectionError(c, commands[i].empty() ? "pipeline" : commands[i][0]);
      while (results.size() < commands.size()) results.push_back(err);
      return results;
    }
    ReplyPtr r(static_cast<redisReply*>(raw));
    results.push_back(TopLevel(r.get()));
  }
  return results;
}

absl::Status FirstError(const std::vector<absl::StatusOr<RedisReply>>& results) {
  for (const absl::StatusOr<RedisReply>& r : results) {
    if (!r.ok()) return r.status();
  }
  return absl::OkStatus();
}

std::string RedisPubSubMessage::ToText() const {
  if (kind == "message" || kind == "pmessage") {
    return absl::StrCat("{Channel:", channel, " Pattern:", pattern, " Payload:", payload, "}");
  }
  return absl::StrCat("{Kind:", kind, " Channel:", channel, " Count:", count, "}");
}

RedisSubscription::RedisSubscription(redisContext* ctx, std::string address)
    : ctx_(ctx), address_(std::move(address)) {}

RedisSubscription::~RedisSubscription() { redisFree(ctx_); }

void RedisSubscription::Close() {
  if (closed_.exchange(true)) return;
  // Wakes a Receive blocked in read(); the descriptor stays valid until the
  // destructor frees the context.
  ::shutdown(ctx_->fd, SHUT_RDWR);
}

absl::Status RedisSubscription::Send(std::string_view command, std::span<const std::string> names) {
  if (closed_) return absl::CancelledError(absl::StrCat("redis ", address_, ": subscription closed"));
  std::vector<std::string_view> argv;
  argv.push_back(command);
  for (const std::string& n : names) argv.push_back(n);
  Argv a(argv);
  if (redisAppendCommandArgv(ctx_, a.argc(), a.ptrs.data(), a.lens.data()) != REDIS_OK) {
    return absl::UnavailableError(
        absl::StrCat("redis ", address_, ": ", std::string(command), ": ", ctx_->errstr));
  }
  int done = 0;
  while (!done) {
    if (redisBufferWrite(ctx_, &done) != REDIS_OK) {
      return absl::UnavailableError(
          absl::StrCat("redis ", address_, ": ", std::string(command), ": ", ctx_->errstr));
    }
  }
  return absl::OkStatus();
}

absl::Status RedisSubscription::Subscribe(std::span<const std::string> channels) {
  return Send("SUBSCRIBE", channels);
}

absl::Status RedisSubscription::PSubscribe(std::span<const std::string> patterns) {
  return Send("PSUBSCRIBE", patterns);
}

absl::StatusOr<RedisPubSubMessage> RedisSubscription::Receive(std::stop_token stop) {
  std::stop_callback on_stop(stop, [this] { Close(); });
  for (;;) {
    void* raw = nullptr;
    if (redisReaderGetReply(ctx_->reader, &raw) != REDIS_OK) {
      return absl::InternalError(absl::StrCat("redis ", address_, ": protocol error"));
    }
    if (raw != nullptr) {
      ReplyPtr r(static_cast<redisReply*>(raw));
      if (r->type == REDIS_REPLY_ERROR) return absl::UnknownError(std::string(r->str, r->len));
      const RedisReply reply = Convert(r.get());
      RedisPubSubMessage m;
      if (reply.kind != RedisReply::Kind::kArray || reply.elements.empty()) {
        return absl::InternalError(absl::StrCat("redis ", address_, ": unexpected subscription reply"));
      }
      const std::vector<RedisReply>& e = reply.elements;
      m.kind = e[0].str;
      if (m.kind == "pmessage" && e.size() >= 4) {
        m.pattern = e[1].str;
        m.channel = e[2].str;
        m.payload = e[3].str;
      } else if (m.kind == "message" && e.size() >= 3) {
        m.channel = e[1].str;
        m.payload = e[2].str;
      } else {
        if (e.size() >= 2) m.channel = e[1].str;
        if (e.size() >= 3) m.count = e[2].integer;
      }
      return m;
    }
    if (closed_) return absl::CancelledError(absl::StrCat("redis ", address_, ": subscription closed"));
    if (redisBufferRead(ctx_) != REDIS_OK) {
      if (closed_) return absl::CancelledError(absl::StrCat("redis ", address_, ": subscription closed"));
      return absl::UnavailableError(absl::StrCat("redis ", address_, ": ", ctx_->errstr));
    }
  }
}

RedisClientAndPing MakeRedisClient(std::string_view host, int port, const RedisClientOptions& options) {
  RedisClientAndPing out;
  out.client = std::make_shared<RedisClient>(std::string(host), port, options);
  out.ping = out.client->Ping();
  return out;
}

RedisClientAndPing GetRedisClientWithPoolSize(std::string_view host, int port, int pool_size) {
  RedisClientOptions options;
  options.pool_size = pool_size;
  return MakeRedisClient(host, port, options);
}

RedisClientAndPing GetRedisClient(std::string_view host, int port) {
  return GetRedisClientWithPoolSize(host, port, GetDefaultRedisClientPoolSize());
}

std::shared_ptr<RedisClient> GetRedisClientStrict(std::string_view host, int port) {
  RedisClientAndPing made = GetRedisClient(host, port);
  if (!made.ping.ok()) Fatal(std::string(made.ping.message()));
  return std::move(made.client);
}

}  // namespace kuv::infra
