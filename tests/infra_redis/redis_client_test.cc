#include "infra/redis_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <stop_token>
#include <thread>

#include "tests/infra_redis/cluster_nodes_support.h"
#include "tests/support/servers.h"
#include "tests/support/wait.h"
#include "tests/support/watchdog.h"

namespace {

using kuv::infra::RedisClient;
using kuv::infra::RedisClientOptions;
using kuv::infra::RedisReply;
using kuv::testing::RedisServer;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

class RedisClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    server_ = RedisServer::Start({.config = {"enable-debug-command yes"}}, &error);
    ASSERT_NE(server_, nullptr) << error;
  }
  std::unique_ptr<RedisClient> Client(RedisClientOptions options = {}) {
    return std::make_unique<RedisClient>(server_->host(), server_->port(), options);
  }
  static RedisClientOptions Short(int pool_size) {
    RedisClientOptions o;
    o.pool_size = pool_size;
    o.read_timeout = milliseconds(500);
    o.pool_timeout = milliseconds(400);
    o.blocking_margin = milliseconds(500);
    return o;
  }

  // The cases of APopBehindACommandWaitsOnlyWhenTheCommandWorked on c.
  void PopBehindACommand(std::unique_ptr<RedisClient> c);

  std::unique_ptr<RedisServer> server_;
  kuv::testing::Watchdog watchdog_{"redis client test", milliseconds(60000)};
};

// The file descriptors of this process connected to 127.0.0.1:port, each
// with whether it closes on exec.
std::vector<std::pair<int, bool>> SocketsTo(int port) {
  std::vector<std::pair<int, bool>> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::stoi(e.path().filename().string());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) continue;
    if (ntohs(peer.sin_port) != port) continue;
    found.emplace_back(fd, (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
  }
  return found;
}

// A program the worker runs (a tool, a mount daemon that outlives the call)
// must not hold the worker's redis connections: a blocked pop it inherited
// would go on taking notices after the worker has died.
TEST_F(RedisClientTest, ConnectionsCloseOnExec) {
  auto client = Client(Short(2));
  // Both connections of the pool made: one held by a blocking pop while the
  // other answers.
  std::promise<void> popped;
  std::thread pop([&] {
    const std::vector<std::string> keys = {"nothing"};
    client->BRPop(keys, milliseconds(1500)).IgnoreError();
    popped.set_value();
  });
  ASSERT_TRUE(kuv::testing::WaitFor(
      [&] {
        auto clients = client->Do({"CLIENT", "LIST"});
        return clients.ok() && clients->str.find("flags=b") != std::string::npos;
      },
      std::chrono::seconds(5)));
  ASSERT_GE(SocketsTo(server_->port()).size(), 2u);
  for (const auto& [fd, cloexec] : SocketsTo(server_->port())) EXPECT_TRUE(cloexec) << "fd " << fd;
  popped.get_future().wait();
  pop.join();
}

TEST_F(RedisClientTest, NilRepliesAreTheNilError) {
  auto c = Client();
  const absl::StatusOr<std::string> get = c->Get("missing");
  ASSERT_FALSE(get.ok());
  EXPECT_EQ(get.status().message(), "redis: nil");
  EXPECT_TRUE(kuv::infra::IsRedisNil(get.status()));

  ASSERT_TRUE(c->HSet("h", "f", "v").ok());
  EXPECT_EQ(c->HGet("h", "other").status().message(), "redis: nil");
  EXPECT_EQ(*c->HGet("h", "f"), "v");

  // A missing hash reads as an empty map; a timed-out pop as nil.
  const auto all = c->HGetAll("missing-hash");
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->empty());
  const std::vector<std::string> keys = {"empty-list"};
  EXPECT_EQ(c->BRPop(keys, milliseconds(100)).status().message(), "redis: nil");

  // A nil inside an array stays an element.
  const auto mget = c->Do({"MGET", "h-missing", "missing"});
  ASSERT_TRUE(mget.ok());
  ASSERT_EQ(mget->elements.size(), 2u);
  EXPECT_TRUE(mget->elements[0].is_nil());
}

TEST_F(RedisClientTest, ArgumentsAndValuesAreBinarySafe) {
  auto c = Client();
  const std::string key("k\0ey", 4);
  const std::string value("\0\xff\r\n$3\r\n", 9);
  ASSERT_TRUE(c->Set(key, value).ok());
  EXPECT_EQ(*c->Get(key), value);
  EXPECT_FALSE(c->Get(std::string("k", 1)).ok());
}

TEST_F(RedisClientTest, ServerErrorsCarryTheServersText) {
  auto c = Client();
  ASSERT_TRUE(c->Set("s", "text").ok());
  const auto r = c->Do({"INCR", "s"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "ERR value is not an integer or out of range");
  EXPECT_TRUE(c->Ping().ok());  // the connection stays usable
}

TEST_F(RedisClientTest, PipelineAnswersEachCommandInOrder) {
  auto c = Client();
  kuv::infra::RedisPipeline p = c->Pipeline();
  p.Add({"SET", "a", "1"});
  p.Add({"INCR", "a"});
  p.Add({"GET", "missing"});
  p.Add({"HGET", "a", "f"});  // wrong type
  p.Add({"GET", "a"});
  const auto results = p.Exec();
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results[0]->str, "OK");
  EXPECT_EQ(results[1]->integer, 2);
  EXPECT_EQ(results[2].status().message(), "redis: nil");
  EXPECT_EQ(results[3].status().message(),
            "WRONGTYPE Operation against a key holding the wrong kind of value");
  EXPECT_EQ(results[4]->str, "2");
  EXPECT_EQ(kuv::infra::FirstError(results).message(), "redis: nil");
  EXPECT_EQ(p.size(), 0u);
  EXPECT_TRUE(p.Exec().empty());
}

TEST_F(RedisClientTest, AFullPoolTimesOutWithAClearError) {
  auto c = Client(Short(2));
  const std::vector<std::string> keys = {"never"};
  // Two pops hold both connections for 2 s.
  auto pop = [&] { return c->BRPop(keys, milliseconds(2000)); };
  auto a = std::async(std::launch::async, pop);
  auto b = std::async(std::launch::async, pop);
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return c->PoolStats().total_conns == 2; }, milliseconds(2000)));
  std::this_thread::sleep_for(milliseconds(100));

  const auto start = Clock::now();
  const absl::Status third = c->Ping();
  const auto waited = Clock::now() - start;
  EXPECT_EQ(third.code(), absl::StatusCode::kUnavailable);
  EXPECT_EQ(third.message(), "redis " + server_->address() +
                                 ": connection pool timeout: no free connection of 2 within 400 ms");
  EXPECT_GE(waited, milliseconds(380));
  EXPECT_LT(waited, milliseconds(1500));
  EXPECT_EQ(c->PoolStats().timeouts, 1u);
  EXPECT_EQ(a.get().status().message(), "redis: nil");
  EXPECT_EQ(b.get().status().message(), "redis: nil");
  EXPECT_TRUE(c->Ping().ok());
}

TEST_F(RedisClientTest, AWaiterTakesTheConnectionThatComesFree) {
  RedisClientOptions o = Short(1);
  o.pool_timeout = milliseconds(5000);
  auto c = Client(o);
  const std::vector<std::string> keys = {"list"};
  auto pop = std::async(std::launch::async, [&] { return c->BRPop(keys, milliseconds(0)); });
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return c->PoolStats().total_conns == 1; }, milliseconds(2000)));
  std::this_thread::sleep_for(milliseconds(100));

  // The only connection is blocked; a push from another client frees it.
  auto other = Client();
  std::thread pusher([&] {
    std::this_thread::sleep_for(milliseconds(300));
    ASSERT_TRUE(other->RPush("list", "x").ok());
  });
  const auto start = Clock::now();
  EXPECT_TRUE(c->Ping().ok());
  EXPECT_GE(Clock::now() - start, milliseconds(250));
  pusher.join();
  const auto popped = pop.get();
  ASSERT_TRUE(popped.ok()) << popped.status();
  EXPECT_EQ(popped->first, "list");
  EXPECT_EQ(popped->second, "x");
  const kuv::infra::RedisPoolStats s = c->PoolStats();
  EXPECT_EQ(s.total_conns, 1u);
  EXPECT_EQ(s.idle_conns, 1u);
  EXPECT_EQ(s.misses, 1u);
  EXPECT_EQ(s.hits, 1u);
  EXPECT_EQ(s.timeouts, 0u);
}

TEST_F(RedisClientTest, ASlowReplyHitsTheReadTimeOutAndTheConnectionIsRemade) {
  auto c = Client(Short(4));
  const auto slow = c->Do({"DEBUG", "SLEEP", "1.5"});
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.status().code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_EQ(c->PoolStats().total_conns, 0u);  // dropped: its reply is still on the way
  std::this_thread::sleep_for(milliseconds(1200));
  EXPECT_TRUE(c->Ping().ok());
}

TEST_F(RedisClientTest, ABlockingPopHasItsOwnDeadline) {
  // Read time-out 0.5 s; pops of 2 s and of no limit are not cut by it.
  auto c = Client(Short(4));
  const std::vector<std::string> keys = {"q1", "q2"};
  auto start = Clock::now();
  const auto timed = c->BRPop(keys, milliseconds(2000));
  EXPECT_EQ(timed.status().message(), "redis: nil");
  EXPECT_GE(Clock::now() - start, milliseconds(1900));

  auto other = Client();
  std::thread pusher([&] {
    std::this_thread::sleep_for(milliseconds(1500));
    ASSERT_TRUE(other->LPush("q2", "late").ok());
  });
  start = Clock::now();
  const auto unlimited = c->BLPop(keys, milliseconds(0));
  pusher.join();
  ASSERT_TRUE(unlimited.ok()) << unlimited.status();
  EXPECT_EQ(unlimited->first, "q2");
  EXPECT_EQ(unlimited->second, "late");
  EXPECT_GE(Clock::now() - start, milliseconds(1400));
  // The connection went back with the ordinary read time-out.
  EXPECT_EQ(c->Do({"DEBUG", "SLEEP", "1"}).status().code(), absl::StatusCode::kDeadlineExceeded);
}

// The number of clients blocked in a pop on the server.
long long Blocked(RedisClient& c) {
  auto r = c.Do({"INFO", "clients"});
  if (!r.ok()) return -1;
  const size_t at = r->str.find("blocked_clients:");
  return at == std::string::npos ? -1 : std::stoll(r->str.substr(at + 16));
}

TEST_F(RedisClientTest, AStopEndsAWaitingPopAtOnce) {
  auto c = Client(Short(4));
  auto other = Client();
  const std::vector<std::string> keys = {"stop-q"};
  // A pop without limit, ended by a stop from another thread once redis
  // has it blocked: it answers as a pop that timed out.
  std::stop_source stop;
  auto pop = std::async(std::launch::async, [&] { return c->BRPop(keys, milliseconds(0), stop.get_token()); });
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return Blocked(*other) == 1; }));
  const auto start = Clock::now();
  stop.request_stop();
  ASSERT_EQ(pop.wait_for(milliseconds(5000)), std::future_status::ready);
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
  EXPECT_EQ(pop.get().status().message(), "redis: nil");
  EXPECT_EQ(Blocked(*other), 0);
  // A stop requested before the pop sends nothing: it answers at once.
  ASSERT_TRUE(other->LPush("stop-q", "kept").ok());
  EXPECT_EQ(c->BRPop(keys, milliseconds(0), stop.get_token()).status().message(), "redis: nil");
  // A pop that may be stopped takes what waits, on the same connections.
  std::stop_source fresh;
  auto got = c->BRPop(keys, milliseconds(1000), fresh.get_token());
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(got->second, "kept");
  EXPECT_TRUE(c->Ping().ok());
}

// A pop sent behind another command waits only when that command worked:
// it takes what the command put there, or what came later; behind a
// command that failed nothing waits, and redis holds no pop for it.
// With a shared connection, the command goes on it once the pop is written
// on a connection of the pool: the same results.
TEST_F(RedisClientTest, APopBehindACommandWaitsOnlyWhenTheCommandWorked) {
  for (const int shared : {0, 1}) {
    SCOPED_TRACE(shared == 0 ? "the pop's connection" : "a shared connection");
    RedisClientOptions o = Short(2);
    o.shared_connections = shared;
    PopBehindACommand(Client(o));
  }
}

void RedisClientTest::PopBehindACommand(std::unique_ptr<RedisClient> c) {
  auto other = Client();
  ASSERT_TRUE(other->Set("a-string", "x").ok());
  struct Case {
    std::string name;
    std::vector<std::string_view> first;
    std::string first_error;   // "" when first works
    std::string pushed_later;  // pushed by another client once the pop waits
    std::string popped;        // what the pop gives ("" for nothing)
  };
  const std::vector<Case> cases = {
      {"a push of what is popped", {"LPUSH", "after-q", "pushed"}, "", "", "pushed"},
      {"a nil reply", {"GET", "no-such-key"}, "", "later", "later"},
      {"an error reply", {"LPUSH", "a-string", "v"}, "WRONGTYPE", "", ""},
      {"an unknown command", {"NOSUCHCOMMAND"}, "unknown command", "", ""},
  };
  const std::vector<std::string> keys = {"after-q"};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    absl::StatusOr<kuv::infra::RedisReply> first;
    auto pop = std::async(std::launch::async, [&] {
      return c->BRPopAfter(std::span<const std::string_view>(k.first), &first, keys, milliseconds(20000));
    });
    if (!k.pushed_later.empty()) {
      ASSERT_TRUE(kuv::testing::WaitFor([&] { return Blocked(*other) == 1; }));
      ASSERT_TRUE(other->LPush("after-q", k.pushed_later).ok());
    }
    ASSERT_EQ(pop.wait_for(milliseconds(15000)), std::future_status::ready);
    auto got = pop.get();
    if (k.first_error.empty()) {
      ASSERT_TRUE(got.ok()) << got.status();
      EXPECT_EQ(got->second, k.popped);
      EXPECT_TRUE(first.ok() || kuv::infra::IsRedisNil(first.status())) << first.status();
    } else {
      EXPECT_THAT(got.status().message(), ::testing::HasSubstr(k.first_error));
      EXPECT_THAT(first.status().message(), ::testing::HasSubstr(k.first_error));
      // The pop went with its connection: a later push stays for whoever
      // pops next.
      EXPECT_TRUE(kuv::testing::WaitFor([&] { return Blocked(*other) == 0; }));
      ASSERT_TRUE(other->LPush("after-q", "stays").ok());
      EXPECT_EQ(other->Do({"LLEN", "after-q"})->integer, 1);
      other->Del("after-q").IgnoreError();
    }
    EXPECT_TRUE(c->Ping().ok());
  }
  other->Del("a-string").IgnoreError();
}

TEST_F(RedisClientTest, ABlockingPopWithoutAnAnswerEndsAtItsDeadline) {
  // Read time-out 0.5 s, margin 0.5 s: a 0.1 s pop is given up after 0.6 s
  // (a round of the read time-out and the rest of one) when the server,
  // paused, answers nothing; the connection is dropped, its reply being due.
  auto c = Client(Short(4));
  ASSERT_TRUE(c->Ping().ok());
  auto other = Client();
  ASSERT_TRUE(other->Do({"CLIENT", "PAUSE", "3000"}).ok());
  const std::vector<std::string> keys = {"q"};
  const auto start = Clock::now();
  const auto r = c->BRPop(keys, milliseconds(100));
  const auto took = Clock::now() - start;
  EXPECT_EQ(r.status().code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_EQ(r.status().message(), "redis " + server_->address() + ": BRPOP: i/o timeout");
  EXPECT_GE(took, milliseconds(600));
  EXPECT_LT(took, milliseconds(2500));
  EXPECT_EQ(c->PoolStats().total_conns, 0u);
}

TEST_F(RedisClientTest, WithTheSystemSettingsAPopLongerThanTheReadTimeOutEndsByItself) {
  auto c = Client();  // read time-out 10 s
  ASSERT_EQ(c->options().read_timeout, milliseconds(10000));
  const std::vector<std::string> keys = {"nothing"};
  const auto start = Clock::now();
  const auto r = c->BRPop(keys, milliseconds(11000));
  EXPECT_EQ(r.status().message(), "redis: nil");
  EXPECT_GE(Clock::now() - start, milliseconds(10900));
}

TEST_F(RedisClientTest, ConnectionsAreRemadeAfterTheServerRestarts) {
  auto c = Client(Short(4));
  ASSERT_TRUE(c->Set("k", "v").ok());
  ASSERT_EQ(c->PoolStats().idle_conns, 1u);
  std::string error;
  ASSERT_TRUE(server_->Restart(&error)) << error;
  // The idle connection was closed by the server: found stale, replaced.
  EXPECT_EQ(c->Get("k").status().message(), "redis: nil");
  EXPECT_EQ(c->PoolStats().stale_conns, 1u);
  EXPECT_TRUE(c->Set("k", "again").ok());

  server_->Stop();
  const absl::Status down = c->Ping();
  EXPECT_EQ(down.code(), absl::StatusCode::kUnavailable);
  EXPECT_NE(down.message().find(server_->address()), std::string::npos) << down;
  ASSERT_TRUE(server_->Restart(&error)) << error;
  EXPECT_TRUE(c->Ping().ok());
}

RedisClientOptions Shared(int shared, int pool_size) {
  RedisClientOptions o;
  o.shared_connections = shared;
  o.pool_size = pool_size;
  o.read_timeout = milliseconds(500);
  o.pool_timeout = milliseconds(400);
  o.blocking_margin = milliseconds(500);
  return o;
}

// Many threads' commands at once on two shared connections: each reply,
// error and nil reaches the command it answers, a reply longer than one read
// among them; none of them takes a connection of the pool.
TEST_F(RedisClientTest, CommandsOfManyThreadsOnSharedConnectionsGetTheirOwnReplies) {
  auto c = Client(Shared(2, 1));
  const std::string big(1 << 20, 'b');
  {
    auto p = c->Pipeline();
    p.Add({"SET", "big", big});
    p.Add({"HSET", "hash", "f", "v"});
    ASSERT_TRUE(kuv::infra::FirstError(p.Exec()).ok());
  }
  const uint64_t misses = c->PoolStats().misses;
  constexpr int kThreads = 32, kRounds = 150;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string key = "n" + std::to_string(t);
      for (int k = 1; k <= kRounds; ++k) {
        const std::string text = std::to_string(t) + "/" + std::to_string(k);
        const auto echo = c->Do({"ECHO", text});
        if (!echo.ok() || echo->str != text) ++wrong;
        const auto n = c->Do({"INCR", key});
        if (!n.ok() || n->integer != k) ++wrong;
        switch (k % 4) {
          case 0:
            if (c->Get("missing-" + text).status().message() != "redis: nil") ++wrong;
            break;
          case 1:
            if (c->Do({"GET", "hash"}).status().message() !=
                "WRONGTYPE Operation against a key holding the wrong kind of value") {
              ++wrong;
            }
            break;
          case 2: {
            const auto got = c->Get("big");
            if (!got.ok() || *got != big) ++wrong;
            break;
          }
          default:
            break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(c->PoolStats().misses, misses);
}

// What blocks or binds its connection runs on one of the pool, as does a
// command too large to be written while the others wait: a pop of 3 s
// does not hold up the commands behind it.
TEST_F(RedisClientTest, WhatBindsOrBlocksItsConnectionRunsOnThePoolBesideTheSharedOnes) {
  RedisClientOptions o = Shared(1, 4);
  o.read_timeout = milliseconds(5000);
  auto c = Client(o);
  const std::string large(100 * 1024, 'x');
  struct Case {
    std::vector<std::string> argv;
    bool on_pool;
  } cases[] = {
      {{"SET", "small", "v"}, false},
      {{"EVAL", "return 1", "0"}, false},
      {{"SET", "large", large}, true},
      {{"client", "id"}, true},
      {{"SELECT", "0"}, true},
  };
  for (const Case& k : cases) {
    const uint64_t hits = c->PoolStats().hits, misses = c->PoolStats().misses;
    const auto r = c->Do(k.argv);
    EXPECT_TRUE(r.ok()) << k.argv[0] << ": " << r.status();
    const kuv::infra::RedisPoolStats s = c->PoolStats();
    EXPECT_EQ(s.hits + s.misses > hits + misses, k.on_pool) << k.argv[0];
  }
  auto pop = std::async(std::launch::async, [&] { return c->Do({"BLPOP", "never", "3"}); });
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return c->PoolStats().idle_conns + 1 == c->PoolStats().total_conns; },
                                    milliseconds(2000)));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(c->Ping().ok());
  EXPECT_EQ(pop.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the pings waited for the pop";
  EXPECT_EQ(pop.get().status().message(), "redis: nil");
}

// A server that stops answering fails every command waiting on the shared
// connection with its own name in the error, at the read time-out; once it
// answers again a new connection serves.
TEST_F(RedisClientTest, AStalledServerFailsEveryCommandWaitingOnASharedConnection) {
  auto c = Client(Shared(1, 1));
  ASSERT_TRUE(c->Ping().ok());
  ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
  std::vector<std::future<absl::StatusOr<RedisReply>>> waits;
  const auto start = Clock::now();
  for (int i = 0; i < 8; ++i) {
    waits.push_back(std::async(std::launch::async, [&c, i] {
      return c->Do({i % 2 == 0 ? "GET" : "EXISTS", "k" + std::to_string(i)});
    }));
  }
  for (int i = 0; i < 8; ++i) {
    const auto r = waits[i].get();
    EXPECT_EQ(r.status().code(), absl::StatusCode::kDeadlineExceeded) << i;
    EXPECT_EQ(r.status().message(),
              "redis " + server_->address() + (i % 2 == 0 ? ": GET" : ": EXISTS") + ": i/o timeout");
  }
  // Each at a read time-out (500 ms): one after the other at the worst, for
  // a command that came after the others' connection was dropped.
  EXPECT_LT(Clock::now() - start, milliseconds(8 * 500 + 2000));
  ASSERT_EQ(::kill(server_->pid(), SIGCONT), 0);
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return c->Ping().ok(); }, milliseconds(3000)));
  EXPECT_TRUE(c->Set("after", "1").ok());
  EXPECT_EQ(*c->Get("after"), "1");
}

// A shared connection closed by a restart while idle is made anew for the
// next command; a server that is down fails each command at once with the
// connect error, and one that is back serves again.
TEST_F(RedisClientTest, ASharedConnectionIsRemadeAfterARestartOrAnOutage) {
  auto c = Client(Shared(1, 1));
  ASSERT_TRUE(c->Set("k", "v").ok());
  std::string error;
  ASSERT_TRUE(server_->Restart(&error)) << error;
  EXPECT_EQ(c->Get("k").status().message(), "redis: nil");
  EXPECT_EQ(c->PoolStats().stale_conns, 1u);

  server_->Stop();
  std::vector<std::future<absl::Status>> pings;
  for (int i = 0; i < 6; ++i) pings.push_back(std::async(std::launch::async, [&c] { return c->Ping(); }));
  for (auto& p : pings) {
    const absl::Status down = p.get();
    EXPECT_EQ(down.code(), absl::StatusCode::kUnavailable) << down;
    EXPECT_THAT(std::string(down.message()), ::testing::HasSubstr("redis " + server_->address() + ": connect"));
  }
  ASSERT_TRUE(server_->Restart(&error)) << error;
  EXPECT_TRUE(c->Ping().ok());
  EXPECT_TRUE(c->Set("k", "again").ok());
}

TEST_F(RedisClientTest, NonStrictClientIsGivenEvenWhenItsFirstPingFails) {
  const int port = server_->port();
  server_->Stop();
  kuv::infra::RedisClientAndPing made = kuv::infra::GetRedisClientWithPoolSize("127.0.0.1", port, 3);
  ASSERT_NE(made.client, nullptr);
  EXPECT_FALSE(made.ping.ok());
  EXPECT_EQ(made.client->pool_size(), 3);
  EXPECT_EQ(made.client->address(), "127.0.0.1:" + std::to_string(port));
  std::string error;
  ASSERT_TRUE(server_->Restart(&error)) << error;
  EXPECT_TRUE(made.client->Ping().ok());

  kuv::infra::RedisClientAndPing dflt = kuv::infra::GetRedisClient("127.0.0.1", port);
  EXPECT_TRUE(dflt.ping.ok());
  EXPECT_EQ(dflt.client->pool_size(), kuv::infra::GetDefaultRedisClientPoolSize());
}

TEST_F(RedisClientTest, StrictClientEndsTheProcessWhenItsPingFails) {
  const int port = server_->port();
  EXPECT_NE(kuv::infra::GetRedisClientStrict("127.0.0.1", port), nullptr);
  server_->Stop();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(kuv::infra::GetRedisClientStrict("127.0.0.1", port), ::testing::ExitedWithCode(255),
              "Connection refused");
}

TEST_F(RedisClientTest, SubscriptionSeesConfirmationsAndMessages) {
  auto c = Client();
  auto sub = c->NewSubscription();
  ASSERT_TRUE(sub.ok()) << sub.status();
  const std::vector<std::string> patterns = {"news.*"};
  const std::vector<std::string> channels = {"plain"};
  ASSERT_TRUE((*sub)->PSubscribe(patterns).ok());
  ASSERT_TRUE((*sub)->Subscribe(channels).ok());

  auto m1 = (*sub)->Receive();
  ASSERT_TRUE(m1.ok()) << m1.status();
  EXPECT_EQ(m1->kind, "psubscribe");
  EXPECT_EQ(m1->channel, "news.*");
  EXPECT_EQ(m1->count, 1);
  auto m2 = (*sub)->Receive();
  ASSERT_TRUE(m2.ok());
  EXPECT_EQ(m2->kind, "subscribe");
  EXPECT_EQ(m2->count, 2);

  ASSERT_EQ(*c->Publish("news.today", std::string("a\0b", 3)), 1);
  auto m3 = (*sub)->Receive();
  ASSERT_TRUE(m3.ok());
  EXPECT_EQ(m3->kind, "pmessage");
  EXPECT_EQ(m3->pattern, "news.*");
  EXPECT_EQ(m3->channel, "news.today");
  EXPECT_EQ(m3->payload, std::string("a\0b", 3));
  ASSERT_EQ(*c->Publish("plain", "p"), 1);
  auto m4 = (*sub)->Receive();
  ASSERT_TRUE(m4.ok());
  EXPECT_EQ(m4->ToText(), "{Channel:plain Pattern: Payload:p}");
  EXPECT_EQ(m1->ToText(), "{Kind:psubscribe Channel:news.* Count:1}");
  // The subscriber's connection is its own, outside the pool.
  EXPECT_EQ(c->PoolStats().total_conns, 1u);
}

TEST_F(RedisClientTest, ASubscriptionStopsOnCloseOrStopAndFailsWhenTheServerGoes) {
  auto c = Client();
  {
    auto sub = c->NewSubscription();
    ASSERT_TRUE(sub.ok());
    const std::vector<std::string> channels = {"c"};
    ASSERT_TRUE((*sub)->Subscribe(channels).ok());
    ASSERT_TRUE((*sub)->Receive().ok());
    std::thread closer([&] {
      std::this_thread::sleep_for(milliseconds(200));
      (*sub)->Close();
    });
    const auto r = (*sub)->Receive();
    closer.join();
    EXPECT_EQ(r.status().code(), absl::StatusCode::kCancelled);
  }
  {
    auto sub = c->NewSubscription();
    ASSERT_TRUE(sub.ok());
    std::stop_source stop;
    std::thread stopper([&] {
      std::this_thread::sleep_for(milliseconds(200));
      stop.request_stop();
    });
    const auto r = (*sub)->Receive(stop.get_token());
    stopper.join();
    EXPECT_EQ(r.status().code(), absl::StatusCode::kCancelled);
  }
  {
    auto sub = c->NewSubscription();
    ASSERT_TRUE(sub.ok());
    const std::vector<std::string> channels = {"c"};
    ASSERT_TRUE((*sub)->Subscribe(channels).ok());
    ASSERT_TRUE((*sub)->Receive().ok());
    ASSERT_TRUE(c->Do({"CLIENT", "KILL", "TYPE", "pubsub"}).ok());
    const auto r = (*sub)->Receive();
    EXPECT_EQ(r.status().code(), absl::StatusCode::kUnavailable) << r.status();
  }
}

}  // namespace
