// RedisClient: one redis server (host and port, database 0, no password)
// reached through a pool of connections of our own, with one set of
// settings for every store the worker talks to.
//
// Thread-safe: every method may be called from any number of threads. A
// command takes a connection from the pool (waiting up to the pool time-out
// for a free one), runs, and gives it back; a connection that failed is
// dropped and a new one is made on later use, so a restarted server is
// reached again without any step of the caller. Subscriptions use
// connections of their own, outside the pool.
//
// Every argument is sent binary-safe (length-prefixed), so payloads may hold
// any byte, zero bytes included.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"

struct redisContext;  // hiredis

namespace kuv::infra {

// Connection settings of a client. The defaults are the system's; tests
// shorten them.
struct RedisClientOptions {
  // Connections in the pool; 0 means GetDefaultRedisClientPoolSize().
  int pool_size = 0;
  std::chrono::milliseconds connect_timeout{5000};
  // The longest wait for one reply.
  std::chrono::milliseconds read_timeout{10000};
  // The longest wait for a free connection of the pool.
  std::chrono::milliseconds pool_timeout{30000};
  // A blocking pop is read with its own deadline: its time-out plus this
  // margin, or none for a pop that waits without limit.
  std::chrono::milliseconds blocking_margin{10000};
  // Connections shared by the short commands of Do (0: none; every command
  // takes a connection of the pool). Each carries the commands of many
  // threads at once, written in turn and answered in order, so that a busy
  // server reads and answers many commands a wake-up; the pool is left to
  // what holds a connection (blocking commands, pipelines) and to commands
  // that bind or block it (see Do).
  int shared_connections = 0;
};

// 16 connections per usable processor, at most 256.
int RedisPoolSizeFor(int processors);
// The number of processors this process may run on (its CPU affinity).
int UsableProcessors();
// RedisPoolSizeFor(UsableProcessors()).
int GetDefaultRedisClientPoolSize();

// Whether status is the nil-reply error, "redis: nil": a missing key or
// field, or a blocking pop that timed out.
bool IsRedisNil(const absl::Status& status);
// The nil-reply error.
absl::Status RedisNilError();

// One reply. A nil or error reply at the top level is never a RedisReply: it
// is the client's error (the nil-reply error, or an error carrying the
// server's text exactly). Inside an array both may appear as elements.
struct RedisReply {
  enum class Kind { kNil, kString, kStatus, kInteger, kArray, kError };
  Kind kind = Kind::kNil;
  std::string str;  // kString, kStatus, kError
  long long integer = 0;
  std::vector<RedisReply> elements;  // kArray

  bool is_nil() const { return kind == Kind::kNil; }
};

// The pool's counters since the client was made, and its size now.
struct RedisPoolStats {
  uint64_t hits = 0;         // a free connection was there
  uint64_t misses = 0;       // none was free: a new one was made
  uint64_t timeouts = 0;     // no connection came free within the pool time-out
  uint64_t stale_conns = 0;  // free connections found closed by the server and dropped
  uint32_t total_conns = 0;  // open now, free or in use
  uint32_t idle_conns = 0;   // free now
};

class RedisPipeline;
class RedisSubscription;

class RedisClient {
 public:
  RedisClient(std::string host, int port, RedisClientOptions options = {});
  // REQUIRES: no command of this client is running.
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  // "host:port".
  const std::string& address() const { return address_; }
  int pool_size() const { return options_.pool_size; }
  const RedisClientOptions& options() const { return options_; }

  // Runs one command (argv[0] is the command's name). With shared
  // connections, a command that neither blocks nor changes its connection's
  // state (MULTI, WATCH, SELECT, CLIENT, SUBSCRIBE and the like), and is not
  // large, goes on one of them; a failure of that connection fails every
  // command on it at that moment, with the connection's error.
  absl::StatusOr<RedisReply> Do(std::span<const std::string_view> argv);
  absl::StatusOr<RedisReply> Do(std::span<const std::string> argv);
  absl::StatusOr<RedisReply> Do(std::initializer_list<std::string_view> argv);

  // Runs a blocking command whose own time-out is `timeout` (0: it waits
  // without limit). Its reply is awaited for the time-out plus the blocking
  // margin, or without limit, never cut by the read time-out.
  absl::StatusOr<RedisReply> DoBlocking(std::span<const std::string_view> argv,
                                        std::chrono::milliseconds timeout);
  // The same, ended at once by a stop: once a stop is requested on `stop`,
  // redis is told to end the wait (CLIENT UNBLOCK of the command's
  // connection, whose id it asks for in the same round trip), and the
  // command answers as one that timed out unless it had its answer
  // already. The unblock runs on the thread that requests the stop and
  // waits at most a quarter of a second on redis. A stop requested before
  // it begins sends nothing and answers the nil-reply error.
  absl::StatusOr<RedisReply> DoBlocking(std::span<const std::string_view> argv, std::chrono::milliseconds timeout,
                                        std::stop_token stop);

  absl::Status Ping();
  absl::StatusOr<std::string> Get(std::string_view key);
  absl::Status Set(std::string_view key, std::string_view value);
  absl::StatusOr<std::string> HGet(std::string_view key, std::string_view field);
  // An empty map for a missing key.
  absl::StatusOr<std::map<std::string, std::string>> HGetAll(std::string_view key);
  absl::Status HSet(std::string_view key, std::string_view field, std::string_view value);
  absl::StatusOr<long long> Del(std::string_view key);
  absl::StatusOr<long long> RPush(std::string_view key, std::string_view value);
  absl::StatusOr<long long> LPush(std::string_view key, std::string_view value);
  absl::StatusOr<long long> Publish(std::string_view channel, std::string_view message);

  // BRPOP / BLPOP over keys, in order; gives the key and the value popped.
  // A time-out with nothing to pop is the nil-reply error. timeout 0 waits
  // without limit; fractions of a second are sent as such.
  absl::StatusOr<std::pair<std::string, std::string>> BRPop(std::span<const std::string> keys,
                                                            std::chrono::milliseconds timeout);
  absl::StatusOr<std::pair<std::string, std::string>> BLPop(std::span<const std::string> keys,
                                                            std::chrono::milliseconds timeout);
  // BRPOP that a stop on `stop` ends at once (see DoBlocking): the
  // nil-reply error, as for a time-out, unless it had popped already.
  absl::StatusOr<std::pair<std::string, std::string>> BRPop(std::span<const std::string> keys,
                                                            std::chrono::milliseconds timeout,
                                                            std::stop_token stop);
  // `first`, then BRPOP over keys, sent in one write on one connection, so
  // that the pop waits from the moment redis has run `first` and costs no
  // round trip of its own. With shared connections a short `first` goes on
  // one of them instead, once the pop is written (the pop then waits from
  // just before first runs, and finds what first set going whenever that
  // comes). *first_result is first's result. When first fails (an error
  // reply, or the connection) the pop is not waited for: its connection is
  // closed, which ends the pop in redis, and first's error is returned.
  absl::StatusOr<std::pair<std::string, std::string>> BRPopAfter(std::span<const std::string_view> first,
                                                                 absl::StatusOr<RedisReply>* first_result,
                                                                 std::span<const std::string> keys,
                                                                 std::chrono::milliseconds timeout);

  // BLMOVE source -> destination (RIGHT LEFT), then `then`, sent in one
  // write on one connection: redis runs `then` the moment the move is done
  // or its wait is over (nothing moved), so it costs no round trip of its
  // own. A stop on `stop` ends the wait at once (see DoBlocking).
  struct MoveThen {
    // The element moved; the nil-reply error when none was; the
    // connection's error when the move's reply was not read.
    absl::StatusOr<std::string> moved;
    absl::StatusOr<RedisReply> then;
    // Both were written to redis (a failure after that may have left them
    // done there).
    bool sent = false;
  };
  MoveThen BLMoveThen(std::string_view source, std::string_view destination, std::chrono::milliseconds timeout,
                      std::stop_token stop, std::span<const std::string_view> then);

  // An empty pipeline on this client.
  RedisPipeline Pipeline();

  // A subscriber on a connection of its own (connected now).
  absl::StatusOr<std::unique_ptr<RedisSubscription>> NewSubscription();

  RedisPoolStats PoolStats() const;

 private:
  friend class RedisPipeline;
  struct ContextDeleter {
    void operator()(redisContext* c) const;
  };
  using ContextPtr = std::unique_ptr<redisContext, ContextDeleter>;

  // A connection taken from the pool; gives it back (or drops it when it
  // failed) when destroyed.
  class Lease {
   public:
    Lease(RedisClient* owner, ContextPtr ctx) : owner_(owner), ctx_(std::move(ctx)) {}
    ~Lease();
    Lease(Lease&&) = default;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    redisContext* get() const { return ctx_.get(); }

   private:
    RedisClient* owner_;
    ContextPtr ctx_;
  };

  absl::StatusOr<ContextPtr> Connect(std::chrono::milliseconds read_timeout) const;
  absl::StatusOr<Lease> Acquire();
  void Release(ContextPtr ctx);
  absl::Status ConnectionError(const redisContext* c, std::string_view what) const;
  absl::StatusOr<RedisReply> Run(redisContext* c, std::span<const std::string_view> argv);
  struct Shared;
  struct SharedWaiter;
  // Whether argv goes on a shared connection (see Do).
  bool Shareable(std::span<const std::string_view> argv) const;
  // The shared connection for the next command, in turn.
  Shared& NextShared();
  // Do on a shared connection.
  absl::StatusOr<RedisReply> RunShared(Shared& s, std::span<const std::string_view> argv);
  // As the reader of s (s.reading), reads replies and hands them to their
  // waiters until me's has come; then gives the reading to the next waiter.
  void ReadShared(Shared& s, SharedWaiter& me, std::unique_lock<std::mutex>& lock);
  // Ends s's connection: every command waiting on it fails with `error`.
  // REQUIRES: s.mu held, and no other thread reading from it.
  void DropShared(Shared& s, const absl::Status& error);
  absl::StatusOr<std::pair<std::string, std::string>> BlockingPop(std::string_view command,
                                                                  std::span<const std::string> keys,
                                                                  std::chrono::milliseconds timeout,
                                                                  std::stop_token stop = {},
                                                                  std::span<const std::string_view> first = {},
                                                                  absl::StatusOr<RedisReply>* first_result = nullptr);
  // DoBlocking, with `first` sent ahead of argv in the same write (see
  // BRPopAfter).
  absl::StatusOr<RedisReply> DoBlockingAfter(std::span<const std::string_view> first,
                                             absl::StatusOr<RedisReply>* first_result,
                                             std::span<const std::string_view> argv, std::chrono::milliseconds timeout,
                                             std::stop_token stop);
  // Its body; *first_read tells whether first's reply was read (else the
  // command's failure is first's too). With after_result, `after` goes
  // behind argv in the same write and *after_result is its result (the
  // connection's error when its reply was not read).
  absl::StatusOr<RedisReply> RunBlocking(std::span<const std::string_view> first,
                                         absl::StatusOr<RedisReply>* first_result, bool* first_read,
                                         std::span<const std::string_view> argv, std::chrono::milliseconds timeout,
                                         std::stop_token stop, std::span<const std::string_view> after = {},
                                         absl::StatusOr<RedisReply>* after_result = nullptr, bool* sent = nullptr);
  // Ends the blocking command of the connection `id` (see DoBlocking),
  // trying again while it is not blocked yet, until `done`; on a connection
  // of its own with a short time-out.
  void Unblock(long long id, const std::atomic<bool>& done, bool once);

  const std::string host_;
  const int port_;
  const std::string address_;
  RedisClientOptions options_;  // pool_size resolved; constant after construction

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ContextPtr> idle_ ABSL_GUARDED_BY(mu_);
  int total_ ABSL_GUARDED_BY(mu_) = 0;  // idle and leased

  std::atomic<uint64_t> hits_{0};
  std::atomic<uint64_t> misses_{0};
  std::atomic<uint64_t> timeouts_{0};
  std::atomic<uint64_t> stale_{0};

  std::vector<std::unique_ptr<Shared>> shared_;
  std::atomic<uint32_t> next_shared_{0};
};

// Commands sent together on one connection and answered in order.
// Not thread-safe; REQUIRES: the client outlives the pipeline.
class RedisPipeline {
 public:
  explicit RedisPipeline(RedisClient* client) : client_(client) {}

  void Add(std::span<const std::string_view> argv);
  void Add(std::span<const std::string> argv);
  void Add(std::initializer_list<std::string_view> argv);
  size_t size() const { return commands_.size(); }

  // Sends every command added so far and reads every reply; one result per
  // command, in order (a top-level nil is the nil-reply error, an error
  // reply the server's text). When the connection fails, that command and
  // every later one get the connection's error. The pipeline is empty
  // afterwards.
  std::vector<absl::StatusOr<RedisReply>> Exec();

 private:
  RedisClient* client_;
  std::vector<std::vector<std::string>> commands_;
};

// The first error among a pipeline's results, or OK.
absl::Status FirstError(const std::vector<absl::StatusOr<RedisReply>>& results);

// One message of a subscription: a confirmation ("subscribe",
// "psubscribe", ...) or a published message ("message", "pmessage").
struct RedisPubSubMessage {
  std::string kind;
  std::string pattern;  // "pmessage": the pattern that matched
  std::string channel;  // the channel, or the pattern of a "psubscribe"
  std::string payload;
  long long count = 0;  // confirmations: subscriptions now held

  // A record text naming the fields, for log lines.
  std::string ToText() const;
};

// A subscriber connection. Subscribe, PSubscribe and Receive are called by
// one thread (the owner); Close may be called from any thread at any time
// and makes a Receive in progress return.
class RedisSubscription {
 public:
  ~RedisSubscription();
  RedisSubscription(const RedisSubscription&) = delete;
  RedisSubscription& operator=(const RedisSubscription&) = delete;

  // Sends SUBSCRIBE / PSUBSCRIBE; their confirmations arrive through Receive.
  absl::Status Subscribe(std::span<const std::string> channels);
  absl::Status PSubscribe(std::span<const std::string> patterns);

  // Waits without a time limit for the next message. Fails when the
  // connection fails, and with a Cancelled error once Close was called or a
  // stop is requested on stop.
  absl::StatusOr<RedisPubSubMessage> Receive(std::stop_token stop = {});

  // Shuts the connection down; later calls fail. Idempotent.
  void Close();

 private:
  friend class RedisClient;
  RedisSubscription(redisContext* ctx, std::string address);
  absl::Status Send(std::string_view command, std::span<const std::string> names);

  redisContext* ctx_;  // owned; freed by the destructor
  std::string address_;
  std::atomic<bool> closed_{false};
};

// A client made with the system's settings, and the result of its first
// PING. The client is given even when the PING failed: it connects again
// on later use.
struct RedisClientAndPing {
  std::shared_ptr<RedisClient> client;
  absl::Status ping;
};

RedisClientAndPing MakeRedisClient(std::string_view host, int port, const RedisClientOptions& options);
RedisClientAndPing GetRedisClientWithPoolSize(std::string_view host, int port, int pool_size);
RedisClientAndPing GetRedisClient(std::string_view host, int port);
// GetRedisClient; when the PING failed, the process ends with its error.
std::shared_ptr<RedisClient> GetRedisClientStrict(std::string_view host, int port);

}  // namespace kuv::infra
