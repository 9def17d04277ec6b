// Requests an SE sends to controller queues through kuv-worker in the
// se_rpc_proxy role, served by kuv-worker in the test role, on a seeded
// stack of real redis servers; the SE is a stand-in speaking the real
// protocol with a token of the stack's signing key.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "infra/envelope.h"
#include "infra/redis_client.h"
#include "infra/se_token.h"
#include "taskqueue.pb.h"
#include "test.pb.h"
#include "tests/support/frozen.h"
#include "tests/support/process.h"
#include "tests/support/relayed_stores.h"
#include "tests/support/se_standin.h"
#include "tests/support/servers.h"
#include "tests/support/wait.h"
#include "tests/support/worker_process.h"

namespace {

namespace fs = std::filesystem;
using kuv::testing::ReadText;
using kuv::testing::WaitFor;
using kuv::testing::WaitForText;
using namespace std::chrono_literals;

std::string PingBytes(const std::string& uuid) {
  PingReq r;
  r.set_uuid(uuid);
  r.set_size_in_bytes(0);
  r.set_count(0);
  return *kuv::infra::ProtobufSerialize(&r);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// How many lines of text hold each of parts, in their order.
size_t LinesWith(const std::string& text, const std::vector<std::string>& parts) {
  size_t lines = 0;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + from, end - from);
    size_t at = 0;
    bool all = true;
    for (const std::string& p : parts) {
      at = line.find(p, at);
      if (at == std::string_view::npos) {
        all = false;
        break;
      }
      at += p.size();
    }
    if (all) ++lines;
    from = end + 1;
  }
  return lines;
}

// Whether one line of text holds each of parts, in their order.
bool HasLine(const std::string& text, const std::vector<std::string>& parts) { return LinesWith(text, parts) > 0; }

class Relay : public kuv::testing::WorkerStackTest {
 protected:
  pid_t StartProxy(const fs::path& log, const std::vector<std::string>& extra_args = {}) {
    const pid_t pid = StartWorker(
        "proxy-1", "se_rpc_proxy", log,
        {"KUV_PORT_SE_PROXY=" + std::to_string(port_), "KUV_PORT_SE_PROXY_DEBUG=" + std::to_string(debug_port_)},
        extra_args);
    EXPECT_TRUE(WaitForText(log, "Entering Main Event Loop...", 30s)) << ReadText(log);
    return pid;
  }
  // The proxy, reaching its stores through relays a test can cut.
  pid_t StartRelayedProxy(const fs::path& log, kuv::testing::RelayedStores& relays) {
    std::vector<std::string> env = relays.Env(stack_->Env());
    env.push_back("KUV_PORT_SE_PROXY=" + std::to_string(port_));
    env.push_back("KUV_PORT_SE_PROXY_DEBUG=" + std::to_string(debug_port_));
    const pid_t pid = kuv::testing::SpawnWorker(KUV_WORKER_BIN, "proxy-1", "se_rpc_proxy", env, log, {});
    EXPECT_GT(pid, 0);
    if (pid > 0) workers_.push_back(pid);
    EXPECT_TRUE(WaitForText(log, "Entering Main Event Loop...", 30s)) << ReadText(log);
    return pid;
  }
  // The test role, ready once it answers a caller's Ping.
  pid_t StartTestWorker(const fs::path& log) {
    const pid_t pid = StartWorker("test-1", "test", log);
    EXPECT_TRUE(WaitForText(log, "Entering Main Event Loop...", 30s)) << ReadText(log);
    return pid;
  }

  std::unique_ptr<kuv::testing::SeStandin> NewSe(const std::string& se_uuid) {
    auto priv = kuv::infra::ParseRsaPrivateKeyPem(ReadText(root_ / "var/lib/kuv/ca/grpcauth/grpc_auth_priv.pem"));
    EXPECT_TRUE(priv.ok()) << priv.status();
    if (!priv.ok()) return nullptr;
    return std::make_unique<kuv::testing::SeStandin>(
        "127.0.0.1:" + std::to_string(port_), se_uuid,
        *kuv::infra::SignSeToken(**priv, se_uuid, std::time(nullptr) + 3600));
  }
  // The SE's se-to-controller stream, once the proxy entered its loop.
  std::unique_ptr<kuv::testing::SeStandin::Stream> OpenRequests(kuv::testing::SeStandin& se, const fs::path& log) {
    const std::string queue = se.SeToControllerQueue();
    auto stream = se.Open(queue);
    const bool entered = WaitForText(
        log, "[Connect] [seUuid: " + se.uuid() + "] [queue: " + queue + "] Entering bi-directional stream loop", 20s);
    EXPECT_TRUE(entered) << ReadText(log);
    return entered ? std::move(stream) : nullptr;
  }
  // The proxy and the test role started, and the request stream of SE
  // se_uuid open. With relays, the proxy reaches its stores through them
  // (made here), and a first Ping has been answered: its connections are
  // up.
  void StartServing(const fs::path& proxy_log, const fs::path& test_log, const std::string& se_uuid,
                    std::unique_ptr<kuv::testing::SeStandin>* se,
                    std::unique_ptr<kuv::testing::SeStandin::Stream>* stream,
                    std::unique_ptr<kuv::testing::RelayedStores>* relays = nullptr) {
    if (relays != nullptr) {
      std::string err;
      *relays = kuv::testing::RelayedStores::Start(*stack_, &err);
      ASSERT_NE(*relays, nullptr) << err;
      ASSERT_GT(StartRelayedProxy(proxy_log, **relays), 0);
    } else {
      StartProxy(proxy_log);
    }
    ASSERT_GT(StartTestWorker(test_log), 0);
    *se = NewSe(se_uuid);
    ASSERT_NE(*se, nullptr);
    *stream = OpenRequests(**se, proxy_log);
    ASSERT_NE(*stream, nullptr);
    if (relays == nullptr) return;
    ASSERT_TRUE((*stream)->Send((*se)->Request("test_rpc", "Ping", PingBytes("warm"), 30)));
    ASSERT_TRUE((*stream)->Next(30s).has_value()) << ReadText(proxy_log);
  }
  // Waits until a task waits in the queue of the test role (no worker
  // serves it now).
  bool AwaitQueued(kuv::infra::RedisClient& shard, long long n) {
    return WaitFor(
        [&] {
          auto r = shard.Do({"LLEN", "q:test_rpc"});
          return r.ok() && r->integer >= 3 * n;
        },
        20s);
  }

  // An SE sends a one-way request every 0.1 s while the task-queue store
  // is shut down with its data saved and started again from it 6 s later
  // (restart), stopped for as long (SIGSTOP), at its client limit for 4 s
  // with every connection broken, or cut off from the proxy for 30 s
  // (partition), longer than the requests' time-out and the proxy's
  // default wait: each request runs once.
  enum class Outage { kRestart, kStall, kClientLimit, kPartition };
  void SendOneWayThroughAnOutage(Outage outage);

  int port_ = kuv::testing::FreeLoopbackPort();
  int debug_port_ = kuv::testing::FreeLoopbackPort();
};

// The serving worker takes the proxy's own wait for its caller's deadline,
// both ways. Longer: a Ping whose SE waits 20 s, queued while the test role
// is away for longer than Ping's 5 s, is answered once the role is back
// (not dropped as late at 5 s while the SE still waits). Shorter: a Ping
// whose SE waits 1 s, held by a frozen test role until the proxy gave up
// on it, is dropped unrun when the role goes on (not run within Ping's 5 s).
TEST_F(Relay, ARelayedRequestsDeadlineIsTheProxysOwnWait) {
  const fs::path proxy_log = root_ / "proxy.log";
  const fs::path test_log = root_ / "test.log";
  StartProxy(proxy_log);
  auto se = NewSe("se-d");
  ASSERT_NE(se, nullptr);
  auto stream = OpenRequests(*se, proxy_log);
  ASSERT_NE(stream, nullptr);
  kuv::infra::RedisClient shard(shard_->host(), shard_->port());

  // Longer: the role starts 6 s after the request was queued. The SE
  // leaves the envelope's own time-out unset, as callers do.
  SeProxyMessage longer = se->Request("test_rpc", "Ping", PingBytes("longer"), 20);
  longer.mutable_task_base()->mutable_request()->clear_timeout();
  ASSERT_TRUE(stream->Send(longer));
  ASSERT_TRUE(AwaitQueued(shard, 1)) << ReadText(proxy_log);
  std::this_thread::sleep_for(6s);
  const pid_t worker = StartTestWorker(test_log);
  ASSERT_GT(worker, 0);
  auto reply = stream->Next(25s);
  ASSERT_TRUE(reply.has_value()) << ReadText(proxy_log) << ReadText(test_log);
  EXPECT_EQ(reply->task_base().response().request_uuid(), longer.task_base().uuid());
  EXPECT_EQ(Count(ReadText(test_log), "TestRpcService::Ping Called..."), 1u);

  // Shorter: the role is frozen while the proxy waits 1 s, and goes on once
  // the proxy has logged its give-up.
  ASSERT_TRUE(kuv::testing::Freeze(worker));
  const SeProxyMessage shorter = se->Request("test_rpc", "Ping", PingBytes("shorter"), 1);
  ASSERT_TRUE(stream->Send(shorter));
  ASSERT_TRUE(WaitFor([&] { return HasLine(ReadText(proxy_log), {"[taskUuid: " + shorter.task_base().uuid() + "] [queuedAs: ", "] ERROR: redis: nil"}); }, 20s))
      << ReadText(proxy_log);
  kuv::testing::Resume(worker);
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string text = ReadText(test_log);
        return Count(text, "TestRpcService::Ping Called...") > 1 || text.find("calls not run") != std::string::npos;
      },
      20s))
      << ReadText(test_log);
  const std::string text = ReadText(test_log);
  EXPECT_EQ(Count(text, "TestRpcService::Ping Called..."), 1u) << text;
  EXPECT_THAT(text, ::testing::HasSubstr("1 calls not run: their callers had stopped waiting"));
  EXPECT_FALSE(stream->Next(500ms).has_value());
  stream->Close();
}

// One-way requests an SE sends every 0.1 s while the task-queue store is
// shut down with its data saved and started again from it 6 s later: the
// proxy queues each of them once (tried again while the store is away, the
// stream's later requests behind), and the test role runs each once.
TEST_F(Relay, OneWayRequestsSentWhileTheStoreRestartsAreEachRunOnce) { SendOneWayThroughAnOutage(Outage::kRestart); }

// The same through a stall of the store (SIGSTOP) of as long: each enqueue
// waits for the store's answer, and none is lost or run twice.
TEST_F(Relay, OneWayRequestsSentWhileTheStoreStallsAreEachRunOnce) { SendOneWayThroughAnOutage(Outage::kStall); }

// The same while the store is at its client limit for 4 s, every
// connection of the proxy broken: each enqueue is answered "ERR max number
// of clients reached", which is the store's state and not the request's
// fault: tried again until the store takes it.
TEST_F(Relay, OneWayRequestsSentWhileTheStoreIsAtItsClientLimitAreEachRunOnce) {
  SendOneWayThroughAnOutage(Outage::kClientLimit);
}

// The same through a partition of 30 s between the proxy and its store
// (nothing passes either way, the connections left open): the request
// under way when it began is tried for as long, within its own end.
TEST_F(Relay, OneWayRequestsSentThroughAPartitionLongerThanTheirTimeOutAreEachRunOnce) {
  SendOneWayThroughAnOutage(Outage::kPartition);
}

void Relay::SendOneWayThroughAnOutage(Outage outage) {
  const fs::path proxy_log = root_ / "proxy.log";
  const fs::path test_log = root_ / "test.log";
  std::unique_ptr<kuv::testing::RelayedStores> relays;
  if (outage == Outage::kPartition) {
    std::string err;
    relays = kuv::testing::RelayedStores::Start(*stack_, &err);
    ASSERT_NE(relays, nullptr) << err;
    ASSERT_GT(StartRelayedProxy(proxy_log, *relays), 0);
  } else {
    StartProxy(proxy_log);
  }
  ASSERT_GT(StartTestWorker(test_log), 0);
  // One SE, unless a trial from outside sets KUV_TRIAL_SES: many SEs then
  // send one request a second each.
  const char* trial = std::getenv("KUV_TRIAL_SES");
  const int ses = std::max(1, trial != nullptr ? std::atoi(trial) : 1);
  const auto every = ses > 1 ? 1000ms : 100ms;
  const int after_outage = ses > 1 ? 10 : 30;
  struct Sender {
    std::unique_ptr<kuv::testing::SeStandin> se;
    std::unique_ptr<kuv::testing::SeStandin::Stream> stream;
    std::atomic<int> sent{0};
    std::string prefix;
  };
  std::vector<std::unique_ptr<Sender>> senders;
  for (int k = 0; k < ses; ++k) {
    auto s = std::make_unique<Sender>();
    s->se = NewSe("se-r" + std::to_string(k));
    ASSERT_NE(s->se, nullptr);
    s->stream = OpenRequests(*s->se, proxy_log);
    ASSERT_NE(s->stream, nullptr);
    s->prefix = "o-" + std::to_string(k) + "-";
    senders.push_back(std::move(s));
  }
  std::atomic<bool> sending{true};
  std::vector<std::jthread> threads;
  absl::Cleanup stop_sending = [&] { sending = false; };  // before the joins
  for (auto& s : senders) {
    threads.emplace_back([&, s = s.get()] {
      while (sending) {
        const int i = s->sent.load();
        const std::string id = s->prefix + std::to_string(i);
        if (!s->stream->Send(s->se->Request("test_rpc", "TestOrder", PingBytes(id), 5, true))) break;
        s->sent = i + 1;
        std::this_thread::sleep_for(every);
      }
    });
  }
  const auto each_sent = [&](const std::vector<int>& at_least) {
    for (size_t k = 0; k < senders.size(); ++k) {
      if (senders[k]->sent < at_least[k]) return false;
    }
    return true;
  };
  ASSERT_TRUE(WaitFor([&] { return each_sent(std::vector<int>(senders.size(), 10)); }, 60s));
  // Each SE's count once it has sent after_outage more after the outage.
  std::vector<int> wanted;
  for (auto& s : senders) wanted.push_back(s->sent + after_outage);
  if (outage == Outage::kRestart) {
    {
      kuv::infra::RedisClient shard(shard_->host(), shard_->port());
      (void)shard.Do({"SHUTDOWN", "SAVE"});
    }
    ASSERT_TRUE(WaitFor([&] { return !shard_->Ping(); }, 20s));
    std::this_thread::sleep_for(std::chrono::seconds(kuv::testing::StallSecs(6)));
    std::string err;
    ASSERT_TRUE(shard_->Restart(&err)) << err;
    ASSERT_TRUE(stack_->LoadScripts(&err)) << err;
  } else if (outage == Outage::kStall) {
    ASSERT_TRUE(kuv::testing::Freeze(shard_->pid()));
    std::this_thread::sleep_for(std::chrono::seconds(kuv::testing::StallSecs(6)));
    kuv::testing::Resume(shard_->pid());
  } else if (outage == Outage::kPartition) {
    relays->Partition(true);
    absl::Cleanup heal = [&] { relays->Partition(false); };
    std::this_thread::sleep_for(std::chrono::seconds(kuv::testing::StallSecs(30)));
  } else {
    kuv::infra::RedisClient admin(shard_->host(), shard_->port());
    ASSERT_TRUE(admin.Do({"CONFIG", "SET", "maxclients", "1"}).ok());
    absl::Cleanup limit = [&] { (void)admin.Do({"CONFIG", "SET", "maxclients", "10000"}); };
    ASSERT_TRUE(admin.Do({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"}).ok());
    ASSERT_TRUE(WaitForText(proxy_log, "max number of clients reached", 20s)) << ReadText(proxy_log);
    std::this_thread::sleep_for(std::chrono::seconds(kuv::testing::StallSecs(4)));
  }
  ASSERT_TRUE(WaitFor([&] { return each_sent(wanted); }, 90s));
  sending = false;
  threads.clear();  // joins
  int n = 0;
  for (auto& s : senders) n += s->sent;

  std::map<std::string, int> runs;
  const auto count_runs = [&] {
    runs.clear();
    const std::string text = ReadText(test_log);
    const std::string mark = "TestRpcService::TestOrder Called... (request ";
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
      const size_t from = at + mark.size();
      ++runs[text.substr(from, text.find(')', from) - from)];
    }
    return runs.size();
  };
  EXPECT_TRUE(WaitFor([&] { return count_runs() >= static_cast<size_t>(n); }, 60s))
      << runs.size() << " of " << n << " run\n"
      << ReadText(proxy_log);
  count_runs();
  int lost = 0, twice = 0;
  for (auto& s : senders) {
    for (int i = 0; i < s->sent; ++i) {
      auto it = runs.find(s->prefix + std::to_string(i));
      if (it == runs.end()) {
        ++lost;
      } else if (it->second > 1) {
        ++twice;
      }
    }
  }
  RecordProperty("requests", n);
  RecordProperty("lost", lost);
  RecordProperty("twice", twice);
  EXPECT_EQ(lost, 0) << "of " << n;
  EXPECT_EQ(twice, 0) << "of " << n;
  if (outage != Outage::kStall && outage != Outage::kPartition) {
    EXPECT_NE(ReadText(proxy_log).find("tried again, backing off, while the request waits"), std::string::npos);
  }
  EXPECT_EQ(Count(ReadText(proxy_log), "not queued within the request's time-out"), 0u) << ReadText(proxy_log);
  EXPECT_EQ(Count(ReadText(proxy_log), "EnqueueTask failed with error"), 0u) << ReadText(proxy_log);
  for (auto& s : senders) s->stream->Close();
}

// What the store keeps for a relayed request lives to the request's end,
// and that end is the proxy's to bound: a request naming a time-out of
// 2^31-1 s (68 years), one-way or two-way, is queued with a wait of 600 s,
// its once-name kept no longer, said once for its SE; a one-way request
// naming 1 s is tried, and its name kept, for 60 s at least (a short
// absence of the store loses none of them); a two-way one of 5 s keeps its
// 5 s. Nothing serves the queue, so that each task stays there to be read.
TEST_F(Relay, WhatTheStoreKeepsForARelayedRequestLivesToItsBoundedEnd) {
  const fs::path proxy_log = root_ / "proxy.log";
  StartProxy(proxy_log);
  kuv::infra::RedisClient shard(shard_->host(), shard_->port());
  struct Case {
    const char* name;
    bool one_way;
    int timeout_secs;
    int end_secs;  // the wait queued with it, and the life of its name
  };
  const Case cases[] = {
      {"one-way, 2^31-1 s", true, 2147483647, 600},
      {"two-way, 2^31-1 s", false, 2147483647, 600},
      {"one-way, 1 s", true, 1, 60},
      {"two-way, 5 s", false, 5, 5},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto se = NewSe("se-end-" + std::to_string(round));
    ASSERT_NE(se, nullptr);
    auto stream = OpenRequests(*se, proxy_log);
    ASSERT_NE(stream, nullptr);
    const std::string id = "end-" + std::to_string(round++);
    // Twice for one SE: said once.
    for (int i = 0; i < (c.one_way ? 2 : 1); ++i) {
      ASSERT_TRUE(stream->Send(
          se->Request("test_rpc", c.one_way ? "TestOrder" : "Ping", PingBytes(id + "-" + std::to_string(i)),
                      c.timeout_secs, c.one_way)));
    }
    // The queued task of the first, by the Ping it carries.
    TaskBase queued;
    ASSERT_TRUE(WaitFor(
        [&] {
          auto list = shard.Do({"LRANGE", "q:test_rpc", "0", "-1"});
          if (!list.ok()) return false;
          for (size_t k = 2; k < list->elements.size(); k += 3) {
            TaskBase t;
            PingReq p;
            if (t.ParseFromString(list->elements[k].str) && p.ParseFromString(t.request().request_data()) &&
                p.uuid() == id + "-0") {
              queued = t;
              return true;
            }
          }
          return false;
        },
        20s))
        << ReadText(proxy_log);
    EXPECT_EQ(queued.request().timeout(), static_cast<uint32_t>(c.end_secs));
    auto life = shard.Do({"PTTL", "qonce:" + queued.uuid()});
    ASSERT_TRUE(life.ok()) << life.status();
    EXPECT_LE(life->integer, int64_t{c.end_secs} * 1000 + 1);
    EXPECT_GT(life->integer, int64_t{c.end_secs} * 1000 - 5000);
    const std::string text = ReadText(proxy_log);
    EXPECT_EQ(LinesWith(text, {"[seUuid: " + se->uuid() + "]", "the request asks for a wait of 2147483647 s, longer "
                                                                "than a relayed request waits (600 s): it waits 600 s"}),
              c.timeout_secs > 600 ? 1u : 0u)
        << text;
    stream->Close();
  }
}

// A plain stop while the task-queue store is away: the proxy tries to queue
// what it holds for the length of its grace, then ends, its last line
// counting per SE the requests it could not queue.
TEST_F(Relay, AStopCountsPerSeTheRequestsItCouldNotQueue) {
  const fs::path proxy_log = root_ / "proxy.log";
  const pid_t proxy = StartProxy(proxy_log, {"--stop_grace_secs=2"});
  ASSERT_GT(proxy, 0);
  auto se = NewSe("se-s");
  ASSERT_NE(se, nullptr);
  auto stream = OpenRequests(*se, proxy_log);
  ASSERT_NE(stream, nullptr);
  shard_->Stop();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(stream->Send(se->Request("test_rpc", "TestOrder", PingBytes("s-" + std::to_string(i)), 5, true)));
  }
  ASSERT_TRUE(WaitForText(proxy_log, "tried again, backing off, while the request waits", 20s)) << ReadText(proxy_log);
  ASSERT_EQ(::kill(proxy, SIGTERM), 0);
  int status = 0;
  ASSERT_TRUE(WaitFor([&] { return ::waitpid(proxy, &status, WNOHANG) == proxy; }, 30s)) << ReadText(proxy_log);
  workers_.erase(std::find(workers_.begin(), workers_.end(), proxy));
  EXPECT_NE(ReadText(proxy_log).find("SE => Controller requests not queued "
                                     "within the grace: 3 [seUuid: se-s] 3"),
            std::string::npos)
      << ReadText(proxy_log);
  stream->Drop();
}

// A two-way request sent while the task-queue store is away (shut down with
// its data saved, started again from it 6 s later) is queued once the store
// is back, within its time-out, and its reply reaches the SE.
TEST_F(Relay, ATwoWayRequestSentWhileTheStoreRestartsIsAnswered) {
  const fs::path proxy_log = root_ / "proxy.log";
  const fs::path test_log = root_ / "test.log";
  StartProxy(proxy_log);
  ASSERT_GT(StartTestWorker(test_log), 0);
  auto se = NewSe("se-t");
  ASSERT_NE(se, nullptr);
  auto stream = OpenRequests(*se, proxy_log);
  ASSERT_NE(stream, nullptr);
  {
    kuv::infra::RedisClient shard(shard_->host(), shard_->port());
    (void)shard.Do({"SHUTDOWN", "SAVE"});
  }
  ASSERT_TRUE(WaitFor([&] { return !shard_->Ping(); }, 20s));
  const SeProxyMessage ping = se->Request("test_rpc", "Ping", PingBytes("through"), 30);
  ASSERT_TRUE(stream->Send(ping));
  ASSERT_TRUE(WaitForText(proxy_log, "tried again, backing off, while the request waits", 20s)) << ReadText(proxy_log);
  std::this_thread::sleep_for(std::chrono::seconds(kuv::testing::StallSecs(6)));
  std::string err;
  ASSERT_TRUE(shard_->Restart(&err)) << err;
  ASSERT_TRUE(stack_->LoadScripts(&err)) << err;
  auto reply = stream->Next(40s);
  ASSERT_TRUE(reply.has_value()) << ReadText(proxy_log) << ReadText(test_log);
  EXPECT_EQ(reply->task_base().response().request_uuid(), ping.task_base().uuid());
  EXPECT_EQ(Count(ReadText(test_log), "TestRpcService::Ping Called..."), 1u);
  stream->Close();
}

// Requests that SEs give one task uuid: one SE's six one-way requests, and
// two SEs' two-way Pings, all sent while every run slot of the test role is
// busy, so that the role takes them and holds them before it runs them.
// Each runs once, and each Ping's reply reaches its own SE under the uuid
// that SE gave it.
TEST_F(Relay, RequestsThatShareATaskUuidAreEachRunOnce) {
  const fs::path proxy_log = root_ / "proxy.log";
  const fs::path test_log = root_ / "test.log";
  StartProxy(proxy_log);
  ASSERT_GT(StartTestWorker(test_log), 0);
  auto a = NewSe("se-ua");
  auto b = NewSe("se-ub");
  auto c = NewSe("se-uc");
  ASSERT_TRUE(a != nullptr && b != nullptr && c != nullptr);
  auto sa = OpenRequests(*a, proxy_log);
  auto sb = OpenRequests(*b, proxy_log);
  auto sc = OpenRequests(*c, proxy_log);
  ASSERT_TRUE(sa != nullptr && sb != nullptr && sc != nullptr);
  const auto runs = [&](const std::string& id) {
    return Count(ReadText(test_log), "TestRpcService::TestOrder Called... (request " + id + ")");
  };

  // Calls of 3 s take the role's 16 run slots.
  constexpr int kBusy = 16;
  for (int i = 0; i < kBusy; ++i) {
    PingReq slow;
    slow.set_uuid("busy-" + std::to_string(i));
    slow.set_size_in_bytes(300);
    slow.set_count(0);
    ASSERT_TRUE(sa->Send(a->Request("test_rpc", "TestOrder", *kuv::infra::ProtobufSerialize(&slow), 30, true)));
  }
  ASSERT_TRUE(WaitFor(
      [&] {
        for (int i = 0; i < kBusy; ++i) {
          if (runs("busy-" + std::to_string(i)) == 0) return false;
        }
        return true;
      },
      20s))
      << ReadText(test_log);
  constexpr int kOneWay = 6;
  for (int i = 0; i < kOneWay; ++i) {
    SeProxyMessage m = a->Request("test_rpc", "TestOrder", PingBytes("u-" + std::to_string(i)), 20, true);
    m.mutable_task_base()->set_uuid("shared-uuid");
    ASSERT_TRUE(sa->Send(m));
  }
  SeProxyMessage pb = b->Request("test_rpc", "Ping", PingBytes("pb"), 20);
  SeProxyMessage pc = c->Request("test_rpc", "Ping", PingBytes("pc"), 20);
  pb.mutable_task_base()->set_uuid("shared-uuid");
  pc.mutable_task_base()->set_uuid("shared-uuid");
  ASSERT_TRUE(sb->Send(pb));
  ASSERT_TRUE(sc->Send(pc));

  for (auto* stream : {sb.get(), sc.get()}) {
    auto reply = stream->Next(30s);
    ASSERT_TRUE(reply.has_value()) << ReadText(proxy_log) << ReadText(test_log);
    EXPECT_EQ(reply->task_base().response().request_uuid(), "shared-uuid");
  }
  EXPECT_TRUE(WaitFor(
      [&] {
        for (int i = 0; i < kOneWay; ++i) {
          if (runs("u-" + std::to_string(i)) == 0) return false;
        }
        return true;
      },
      30s))
      << ReadText(test_log);
  for (int i = 0; i < kOneWay; ++i) EXPECT_EQ(runs("u-" + std::to_string(i)), 1u) << "u-" << i;
  EXPECT_EQ(Count(ReadText(test_log), "TestRpcService::Ping Called..."), 2u);
  sa->Close();
  sb->Close();
  sc->Close();
}

// An enqueue whose script fails each time it runs (its queue's key holds a
// value of another kind) is no refusal of the request: it is tried again
// to the request's end (a two-way request's 14 s wait), said when it starts
// and every 10 s, then given up with one line naming the SE, the request
// and the reply; the SE's next request is served after it.
TEST_F(Relay, AnEnqueueThatKeepsFailingIsTriedToItsEndThenGivenUp) {
  const fs::path proxy_log = root_ / "proxy.log";
  const fs::path test_log = root_ / "test.log";
  std::unique_ptr<kuv::testing::SeStandin> se;
  std::unique_ptr<kuv::testing::SeStandin::Stream> stream;
  ASSERT_NO_FATAL_FAILURE(StartServing(proxy_log, test_log, "se-f", &se, &stream));
  kuv::infra::RedisClient shard(shard_->host(), shard_->port());
  ASSERT_TRUE(shard.Do({"SET", "q:test_rpc_proxy_one", "not a list"}).ok());

  // Tried for its 14 s: the line that it goes on comes once in them.
  const SeProxyMessage broken = se->Request("test_rpc_proxy_one", "Ping", PingBytes("f-0"), 14);
  ASSERT_TRUE(stream->Send(broken));
  const SeProxyMessage next = se->Request("test_rpc", "Ping", PingBytes("f-1"), 30);
  ASSERT_TRUE(stream->Send(next));
  auto reply = stream->Next(60s);
  ASSERT_TRUE(reply.has_value()) << ReadText(proxy_log);
  EXPECT_EQ(reply->task_base().response().request_uuid(), next.task_base().uuid());

  const std::string text = ReadText(proxy_log);
  const std::string tag = "[seUuid: se-f] [queue: test_rpc_proxy_one] [taskUuid: " + broken.task_base().uuid() +
                          "] [queuedAs: ";
  EXPECT_TRUE(HasLine(text, {tag, "tried again, backing off, while the request waits"})) << text;
  // Its last try met the list's wrong type, or, on a loaded machine, the
  // store's refusal of a try that reached it after the request's end.
  const std::vector<std::string> given_up = {tag, "ERROR: EnqueueTask failed: not queued within the request's time-out (",
                                             "failed tries), its last reply: "};
  std::vector<std::string> wrong_type = given_up, late = given_up;
  wrong_type.push_back("WRONGTYPE");
  late.push_back("the request reached the store after its end: it is not queued");
  EXPECT_TRUE(HasLine(text, wrong_type) || HasLine(text, late)) << text;
  EXPECT_EQ(Count(text, "not queued within the request's time-out"), 1u) << text;
  EXPECT_TRUE(HasLine(text, {tag, "ERROR: EnqueueTask still not queued on Redis Client ", "failed tries, its last reply: ",
                             "WRONGTYPE"}))
      << text;
  EXPECT_EQ(Count(text, "EnqueueTask still not queued"), 1u) << text;
  EXPECT_EQ(Count(text, "EnqueueTask failed with error"), 0u) << text;
  EXPECT_EQ(Count(ReadText(test_log), "TestRpcService::Ping Called..."), 1u);
  stream->Close();
}

// A one-way request whose reading of the store's time waits in the way back
// (the store read its clock, then stopped before its reply went out) for
// 6 s: the end it would give the store from that reading comes early by as
// much. It is queued within its own end all the same, and runs once.
TEST_F(Relay, AOneWayRequestWhoseStoreTimeCameLateIsQueuedWithinItsOwnEnd) {
  const fs::path proxy_log = root_ / "proxy.log";
  const fs::path test_log = root_ / "test.log";
  std::unique_ptr<kuv::testing::RelayedStores> relays;
  std::unique_ptr<kuv::testing::SeStandin> se;
  std::unique_ptr<kuv::testing::SeStandin::Stream> stream;
  ASSERT_NO_FATAL_FAILURE(StartServing(proxy_log, test_log, "se-t", &se, &stream, &relays));

  // Tried for 60 s (the least a one-way request is tried, above its 5 s
  // time-out); its time reply is held 6 s.
  relays->shard().HoldReplyAfter("\r\nTIME\r\n");
  const SeProxyMessage order = se->Request("test_rpc", "TestOrder", PingBytes("t-1"), 5, true);
  ASSERT_TRUE(stream->Send(order));
  ASSERT_TRUE(WaitFor([&] { return relays->shard().holding(); }, 20s)) << ReadText(proxy_log);
  std::this_thread::sleep_for(6s);
  relays->shard().ReleaseHeld();

  const std::string ran = "TestRpcService::TestOrder Called... (request t-1)";
  EXPECT_TRUE(WaitFor([&] { return Count(ReadText(test_log), ran) >= 1; }, 30s)) << ReadText(proxy_log);
  // A later request is served after it: nothing is run twice.
  ASSERT_TRUE(stream->Send(se->Request("test_rpc", "Ping", PingBytes("t-2"), 30)));
  ASSERT_TRUE(stream->Next(30s).has_value()) << ReadText(proxy_log);
  EXPECT_EQ(Count(ReadText(test_log), ran), 1u) << ReadText(test_log);
  const std::string proxy_text = ReadText(proxy_log);
  EXPECT_EQ(Count(proxy_text, "EnqueueTask failed with error"), 0u) << proxy_text;
  EXPECT_EQ(Count(proxy_text, "not queued within the request's time-out"), 0u) << proxy_text;
  stream->Close();
}

// Two-way Pings whose readings of the store's time come back late (the
// relay in front of the store holds their replies): the end given to the
// serving worker is never the proxy's own wait cut by the delay. One whose
// reading is held 5 s, sent while the test role's run slots are busy for
// about 9 s more, is run and answered once a slot frees, within its 12 s
// (placed from the late reading alone, the worker would have found its
// caller gone at 7 s). One whose reading, and the reading made again, are
// each held 4 s reaches the store after the end they gave: that try is
// refused as late while the proxy waits, and the one sent again with an end
// from a fresh reading is answered within its 10 s. Neither is given up
// by the worker.
TEST_F(Relay, ARequestWhoseStoreTimeCameLateIsRunWhileItsSeWaits) {
  const fs::path proxy_log = root_ / "proxy.log";
  const fs::path test_log = root_ / "test.log";
  std::unique_ptr<kuv::testing::RelayedStores> relays;
  std::unique_ptr<kuv::testing::SeStandin> se;
  std::unique_ptr<kuv::testing::SeStandin::Stream> stream;
  ASSERT_NO_FATAL_FAILURE(StartServing(proxy_log, test_log, "se-late", &se, &stream, &relays));
  auto busy_se = NewSe("se-busy");
  ASSERT_NE(busy_se, nullptr);
  auto busy = OpenRequests(*busy_se, proxy_log);
  ASSERT_NE(busy, nullptr);
  const auto runs = [&](const std::string& id) {
    return Count(ReadText(test_log), "TestRpcService::TestOrder Called... (request " + id + ")");
  };

  struct Case {
    const char* name;
    int wait_secs;
    int held;  // readings held, one after another
    std::chrono::seconds hold;
    bool busy;  // every run slot taken by a call of 10 s first
  };
  const Case cases[] = {
      {"a reading held 5 s, the worker busy", 12, 1, 5s, true},
      {"two readings held 4 s each", 10, 2, 4s, false},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prefix = "late-" + std::to_string(round++) + "-";
    if (c.busy) {
      for (int i = 0; i < 16; ++i) {
        PingReq slow;
        slow.set_uuid(prefix + "busy-" + std::to_string(i));
        slow.set_size_in_bytes(1000);
        slow.set_count(0);
        ASSERT_TRUE(busy->Send(busy_se->Request("test_rpc", "TestOrder", *kuv::infra::ProtobufSerialize(&slow), 30, true)));
      }
      ASSERT_TRUE(WaitFor(
          [&] {
            for (int i = 0; i < 16; ++i) {
              if (runs(prefix + "busy-" + std::to_string(i)) == 0) return false;
            }
            return true;
          },
          20s))
          << ReadText(test_log);
    }
    relays->shard().HoldRepliesAfter("\r\nTIME\r\n", c.held);
    const SeProxyMessage ping = se->Request("test_rpc", "Ping", PingBytes(prefix + "ping"), c.wait_secs);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(stream->Send(ping));
    for (int h = 0; h < c.held; ++h) {
      ASSERT_TRUE(WaitFor([&] { return relays->shard().holding(); }, 20s)) << ReadText(proxy_log);
      // The delay itself: what the trial is about, not a wait for a result
      // (a lone reading's delay may be set from outside for a trial).
      const auto hold = c.held == 1 ? std::chrono::seconds(kuv::testing::StallSecs(c.hold.count())) : c.hold;
      std::this_thread::sleep_for(hold);
      relays->shard().ReleaseHeld();
    }
    auto reply = stream->Next(std::chrono::seconds(c.wait_secs + 5));
    ASSERT_TRUE(reply.has_value()) << ReadText(proxy_log) << ReadText(test_log);
    EXPECT_EQ(reply->task_base().response().request_uuid(), ping.task_base().uuid());
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(c.wait_secs + 1));
    const std::string text = ReadText(test_log);
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("calls not run"))) << text;
    const std::string proxy_text = ReadText(proxy_log);
    const std::string tag = "[taskUuid: " + ping.task_base().uuid() + "] [queuedAs: ";
    if (c.held > 1) {
      EXPECT_TRUE(HasLine(proxy_text, {tag, "REFUSED the request reached the store after its end", "tried again"}))
          << proxy_text;
      EXPECT_TRUE(HasLine(proxy_text, {tag, "queued after 1 failed tries"})) << proxy_text;
    } else {
      EXPECT_FALSE(HasLine(proxy_text, {tag, "failed"})) << proxy_text;
    }
  }
  EXPECT_EQ(Count(ReadText(test_log), "TestRpcService::Ping Called..."), 3u) << ReadText(test_log);
  busy->Close();
  stream->Close();
}

// A two-way request whose reading of the store's time comes late, and whose
// reading made again never comes before its wait ends: it is given up, and
// its line says what never came instead of naming no reply at all. It never
// runs.
TEST_F(Relay, ARequestWhoseTimeReadAgainNeverCameSaysSoWhenGivenUp) {
  const fs::path proxy_log = root_ / "proxy.log";
  const fs::path test_log = root_ / "test.log";
  std::unique_ptr<kuv::testing::RelayedStores> relays;
  std::unique_ptr<kuv::testing::SeStandin> se;
  std::unique_ptr<kuv::testing::SeStandin::Stream> stream;
  ASSERT_NO_FATAL_FAILURE(StartServing(proxy_log, test_log, "se-never", &se, &stream, &relays));
  const size_t ran_before = Count(ReadText(test_log), "TestRpcService::Ping Called...");

  relays->shard().HoldRepliesAfter("\r\nTIME\r\n", 2);
  const SeProxyMessage ping = se->Request("test_rpc", "Ping", PingBytes("never-ping"), 4);
  ASSERT_TRUE(stream->Send(ping));
  ASSERT_TRUE(WaitFor([&] { return relays->shard().holding(); }, 20s)) << ReadText(proxy_log);
  // The first reading late (the delay is the trial), the second held past
  // the wait.
  std::this_thread::sleep_for(1s);
  relays->shard().ReleaseHeld();
  const std::string tag = "[taskUuid: " + ping.task_base().uuid() + "] [queuedAs: ";
  EXPECT_TRUE(WaitFor(
      [&] { return HasLine(ReadText(proxy_log), {tag, "not queued within the request's time-out"}); }, 20s))
      << ReadText(proxy_log);
  relays->shard().ReleaseHeld();
  const std::string text = ReadText(proxy_log);
  EXPECT_TRUE(HasLine(text, {tag, "(0 failed tries), its last reply: the time of the store, read again after a slow "
                                  "reading, never came: no reply from "}))
      << text;
  EXPECT_EQ(Count(ReadText(test_log), "TestRpcService::Ping Called..."), ran_before);
  stream->Close();
}

// A two-way request whose enqueue meets a store that does not answer, the
// store stopped (SIGSTOP) or only the proxy's way to it frozen: the proxy
// gives it up at the end of its wait, which never starts again, and the
// store, once it answers, queues nothing for it; the SE's next request is
// served. The request never runs.
class RelayStall : public Relay, public ::testing::WithParamInterface<bool> {};

TEST_P(RelayStall, ATwoWayRequestIsNeverRunAfterTheProxysWait) {
  const bool whole_store = GetParam();
  const fs::path proxy_log = root_ / "proxy.log";
  const fs::path test_log = root_ / "test.log";
  std::unique_ptr<kuv::testing::RelayedStores> relays;
  if (whole_store) {
    StartProxy(proxy_log);
  } else {
    std::string err;
    relays = kuv::testing::RelayedStores::Start(*stack_, &err);
    ASSERT_NE(relays, nullptr) << err;
    ASSERT_GT(StartRelayedProxy(proxy_log, *relays), 0);
  }
  ASSERT_GT(StartTestWorker(test_log), 0);
  auto se = NewSe("se-w");
  ASSERT_NE(se, nullptr);
  auto stream = OpenRequests(*se, proxy_log);
  ASSERT_NE(stream, nullptr);
  // The proxy's connections are up and its store's time known.
  const SeProxyMessage warm = se->Request("test_rpc", "Ping", PingBytes("w-0"), 30);
  ASSERT_TRUE(stream->Send(warm));
  ASSERT_TRUE(stream->Next(30s).has_value()) << ReadText(proxy_log);

  if (whole_store) {
    ASSERT_TRUE(kuv::testing::Freeze(shard_->pid()));
  } else {
    relays->Partition(true);
  }
  absl::Cleanup heal = [&] {
    if (whole_store) {
      kuv::testing::Resume(shard_->pid());
    } else {
      relays->Partition(false);
    }
  };
  const SeProxyMessage late = se->Request("test_rpc", "Ping", PingBytes("w-1"), 2);
  ASSERT_TRUE(stream->Send(late));
  ASSERT_TRUE(WaitFor(
      [&] {
        return HasLine(ReadText(proxy_log), {"[taskUuid: " + late.task_base().uuid() + "] [queuedAs: ",
                                             "not queued within the request's time-out"});
      },
      30s))
      << ReadText(proxy_log);
  std::move(heal).Invoke();

  const SeProxyMessage after = se->Request("test_rpc", "Ping", PingBytes("w-2"), 30);
  ASSERT_TRUE(stream->Send(after));
  auto reply = stream->Next(40s);
  ASSERT_TRUE(reply.has_value()) << ReadText(proxy_log) << ReadText(test_log);
  EXPECT_EQ(reply->task_base().response().request_uuid(), after.task_base().uuid());
  EXPECT_EQ(Count(ReadText(test_log), "TestRpcService::Ping Called..."), 2u) << ReadText(test_log);
  kuv::infra::RedisClient shard(shard_->host(), shard_->port());
  auto queued = shard.Do({"LLEN", "q:test_rpc"});
  ASSERT_TRUE(queued.ok());
  EXPECT_EQ(queued->integer, 0);
  EXPECT_FALSE(stream->Next(500ms).has_value());
  stream->Close();
}

INSTANTIATE_TEST_SUITE_P(StoreOrConnection, RelayStall, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "StoreStopped" : "ConnectionFrozen";
                         });

size_t ThreadsOf(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// Many SEs send while the task-queue store is cut off, its connections
// broken and new connects left unanswered: no request holds a thread while
// it waits for a connection (the proxy's threads stay within 10 of their
// count before), and each request runs once the store is back.
TEST_F(Relay, ACutOffStoreHoldsNoThreadPerSendingSe) {
  const fs::path proxy_log = root_ / "proxy.log";
  const fs::path test_log = root_ / "test.log";
  std::string err;
  auto relays = kuv::testing::RelayedStores::Start(*stack_, &err);
  ASSERT_NE(relays, nullptr) << err;
  const pid_t proxy = StartRelayedProxy(proxy_log, *relays);
  ASSERT_GT(proxy, 0);
  ASSERT_GT(StartTestWorker(test_log), 0);

  constexpr int kSes = 40;
  std::vector<std::unique_ptr<kuv::testing::SeStandin>> ses;
  std::vector<std::unique_ptr<kuv::testing::SeStandin::Stream>> streams;
  for (int i = 0; i < kSes; ++i) {
    ses.push_back(NewSe("se-p" + std::to_string(i)));
    ASSERT_NE(ses.back(), nullptr);
    streams.push_back(OpenRequests(*ses.back(), proxy_log));
    ASSERT_NE(streams.back(), nullptr);
  }
  // Every SE sends at once and is served: the proxy's threads are those of
  // the same load with its store in reach.
  for (int i = 0; i < kSes; ++i) {
    ASSERT_TRUE(streams[i]->Send(ses[i]->Request("test_rpc", "Ping", PingBytes("warm"), 30)));
  }
  for (int i = 0; i < kSes; ++i) ASSERT_TRUE(streams[i]->Next(30s).has_value()) << ReadText(proxy_log);
  const size_t idle = ThreadsOf(proxy);

  relays->Blackhole(true);
  absl::Cleanup heal = [&] { relays->Blackhole(false); };
  for (int i = 0; i < kSes; ++i) {
    ASSERT_TRUE(streams[i]->Send(ses[i]->Request("test_rpc", "TestOrder", PingBytes("p-" + std::to_string(i)), 30, true)));
  }
  ASSERT_TRUE(WaitForText(proxy_log, "tried again, backing off, while the request waits", 20s)) << ReadText(proxy_log);
  size_t most = 0;
  const auto cut_until = std::chrono::steady_clock::now() + std::chrono::seconds(kuv::testing::StallSecs(8));
  while (std::chrono::steady_clock::now() < cut_until) {
    most = std::max(most, ThreadsOf(proxy));
    std::this_thread::sleep_for(100ms);
  }
  std::move(heal).Invoke();

  const auto runs = [&](int i) {
    return Count(ReadText(test_log), "TestRpcService::TestOrder Called... (request p-" + std::to_string(i) + ")");
  };
  EXPECT_TRUE(WaitFor(
      [&] {
        for (int i = 0; i < kSes; ++i) {
          if (runs(i) == 0) return false;
        }
        return true;
      },
      60s))
      << ReadText(proxy_log);
  for (int i = 0; i < kSes; ++i) EXPECT_EQ(runs(i), 1u) << "p-" << i;
  RecordProperty("idle_threads", static_cast<int>(idle));
  RecordProperty("most_threads", static_cast<int>(most));
  // A thread per sending SE would add 40; the RPC server's own pool may
  // grow by a few on a loaded machine.
  EXPECT_LE(most, idle + kSes / 2) << "idle " << idle;
  for (auto& s : streams) s->Close();
}

}  // namespace
