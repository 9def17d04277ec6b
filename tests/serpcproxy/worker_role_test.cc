// kuv-worker in the se_rpc_proxy role on a seeded stack of real redis
// servers: a stand-in SE with a token of the stack's signing key serves a
// controller call through the process, and the debug port answers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>
#include <thread>

#include "infra/envelope.h"
#include "infra/redis_client.h"
#include "infra/se_token.h"
#include "infra/redis_scripts.h"
#include "infra/taskqueue.h"
#include "infra/taskqueue_texts.h"
#include "rpc/kuvrpc.h"
#include "taskqueue.pb.h"
#include "test.pb.h"
#include "tests/support/clock_shift.h"
#include "tests/support/process.h"
#include "tests/support/se_standin.h"
#include "tests/support/taskqueue_stack.h"
#include "tests/support/servers.h"
#include "tests/support/wait.h"
#include "tests/support/worker_process.h"
#include "tests/support/in_flight.h"

namespace {

using kuv::testing::ReadText;
using kuv::testing::WaitForText;

namespace fs = std::filesystem;
using kuv::testing::RedisServer;
using namespace std::chrono_literals;

class ProxyRole : public kuv::testing::WorkerStackTest {
 protected:
  void StartWorker(const fs::path& log, const std::vector<std::string>& extra_env = {},
                   const std::vector<std::string>& extra_args = {}) {
    std::vector<std::string> env = {"KUV_PORT_SE_PROXY=" + std::to_string(port_),
                                    "KUV_PORT_SE_PROXY_DEBUG=" + std::to_string(debug_port_)};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    ASSERT_GT(WorkerStackTest::StartWorker("proxy-1", "se_rpc_proxy", log, env, extra_args), 0);
  }

  // A stand-in SE holding a token of the stack's signing key.
  std::unique_ptr<kuv::testing::SeStandin> NewSe(const std::string& se_uuid) {
    auto priv = kuv::infra::ParseRsaPrivateKeyPem(ReadText(root_ / "var/lib/kuv/ca/grpcauth/grpc_auth_priv.pem"));
    EXPECT_TRUE(priv.ok()) << priv.status();
    if (!priv.ok()) return nullptr;
    return std::make_unique<kuv::testing::SeStandin>("127.0.0.1:" + std::to_string(port_), se_uuid,
                                                     *kuv::infra::SignSeToken(**priv, se_uuid, std::time(nullptr) + 3600));
  }
  // Opens the SE's stream of its test_rpc queue and waits until the proxy
  // entered its loop (null, with a test failure, when it did not).
  std::unique_ptr<kuv::testing::SeStandin::Stream> Connect(kuv::testing::SeStandin& se, const std::string& se_uuid,
                                                           const fs::path& log) {
    const std::string queue = "test_rpc:" + se_uuid;
    const std::string line =
        "[Connect] [seUuid: " + se_uuid + "] [queue: " + queue + "] Entering bi-directional stream loop";
    // This stream's own line: an SE that was connected before has the line
    // in the log already, and a call made before its new stream's queue is
    // made may go with the queue made anew.
    const auto lines = [&] {
      const std::string text = ReadText(log);
      size_t n = 0;
      for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++n;
      return n;
    };
    const size_t before = lines();
    auto stream = se.Open(queue);
    const bool entered = kuv::testing::WaitFor([&] { return lines() > before; }, 20s);
    if (!entered) {
      const grpc::Status s = stream->Drop();
      ADD_FAILURE() << "the stream of " << se_uuid << " was not registered; it ended with " << s.error_code() << " "
                    << s.error_message();
    }
    EXPECT_TRUE(entered) << ReadText(log);
    return entered ? std::move(stream) : nullptr;
  }
  // A Ping of the SE through the proxy, as a controller's caller makes it:
  // the SE's i_am_alive, or the error's text.
  static std::future<std::string> PingOf(kuv::infra::Taskqueue& caller, const std::string& se_uuid) {
    return std::async(std::launch::async, [&caller, se_uuid] {
      kuv::rpc::CallContext ctx;
      ctx.metadata["uuid"] = se_uuid;
      PingReq req;
      req.set_uuid(se_uuid);
      req.set_size_in_bytes(0);
      req.set_count(0);
      PingRsp rsp;
      absl::Status s = caller.Invoke(ctx, "/TestRpcService/Ping", req, &rsp);
      return s.ok() ? rsp.i_am_alive() : "error: " + std::string(s.message());
    });
  }

  // n large Ping tasks t-0 ... put on queue as caller's calls, in one
  // pipeline: the proxy gives up on a stream whose backlog stays full for
  // 10 s, and a round trip per task on a loaded machine can take longer.
  static void EnqueuePings(kuv::infra::RedisClient& shard, kuv::infra::Taskqueue& caller, const std::string& queue,
                           int n) {
    kuv::infra::RedisPipeline enqueue(&shard);
    for (int i = 0; i < n; ++i) {
      TaskBase task;
      task.set_uuid("t-" + std::to_string(i));
      task.set_type(TASK_TYPE_REQUEST);
      task.set_sender_node_uuid(caller.GetNodeUuid());
      auto [txn, response_queue] = caller.GetResponseQueueName();
      task.mutable_request()->set_method(0);
      task.mutable_request()->set_method_name("Ping");
      task.mutable_request()->set_request_data(std::string(16384, 'p'));
      task.mutable_request()->set_timeout(60);
      task.mutable_request()->set_callback_queue(response_queue);
      task.mutable_request()->set_transaction_uuid(txn);
      const std::vector<std::string> keys = {queue, "0", "0", task.uuid(), task.SerializeAsString(), "", "0"};
      ASSERT_TRUE(kuv::infra::AddScript(enqueue, caller.scripts(), kuv::infra::kEnqueueTaskScript, keys).ok());
    }
    for (const auto& r : enqueue.Exec()) ASSERT_TRUE(r.ok() || kuv::infra::IsRedisNil(r.status())) << r.status();
  }

  // Waits until the tasks in flight on queue stop changing while some still
  // wait in it: the SE's record and transport are full and the pop holds
  // what it took. counts: the last counts seen.
  static bool AwaitPopsHolding(kuv::infra::RedisClient& shard, const std::string& queue, std::string* counts) {
    long long last = -1;
    return kuv::testing::WaitFor(
        [&] {
          auto held = kuv::testing::InFlight(shard, queue);
          auto waiting = shard.Do({"LLEN", "q:" + queue});
          if (!held.ok() || !waiting.ok()) return false;
          const bool still = held->integer > 0 && held->integer == last && waiting->integer > 0;
          last = held->integer;
          *counts = std::to_string(held->integer) + " in flight, " + std::to_string(waiting->integer) + " waiting";
          std::this_thread::sleep_for(100ms);
          return still;
        },
        60s);
  }

  int port_ = kuv::testing::FreeLoopbackPort();
  int debug_port_ = kuv::testing::FreeLoopbackPort();
};

TEST_F(ProxyRole, RelaysAControllerCallToAStandInSe) {
  const fs::path log = root_ / "proxy.log";
  StartWorker(log);
  ASSERT_TRUE(WaitForText(log, "Entering Main Event Loop...", 30s)) << ReadText(log);
  const std::string out = ReadText(log);
  EXPECT_THAT(out, ::testing::HasSubstr("Starting worker as a SE RPC Proxy worker"));
  EXPECT_THAT(out, ::testing::HasSubstr(
                       "[ServiceInitialize] SE Proxy service entered. Listening for GRPC requests over TCP on: localhost:" +
                       std::to_string(port_)));
  EXPECT_THAT(out, ::testing::HasSubstr("Listening for debug GRPC requests over TCP on: localhost:" +
                                        std::to_string(debug_port_)));

  auto se = NewSe("se-w");
  ASSERT_NE(se, nullptr);
  auto stream = Connect(*se, "se-w", log);
  ASSERT_NE(stream, nullptr);
  auto caller = Caller();
  ASSERT_NE(caller, nullptr);

  auto call = PingOf(*caller, "se-w");
  auto task = stream->Next(10s);
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(task->message_id(), 1);
  PingRsp rsp;
  rsp.set_status(0);
  rsp.set_i_am_alive("through-the-role");
  ASSERT_TRUE(stream->Send(se->Answer(*task, *kuv::infra::ProtobufSerialize(&rsp))));
  EXPECT_EQ(call.get(), "through-the-role");

  auto stub = SeProxyDebugService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(debug_port_), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  SeProxyInfoResponse stats;
  ASSERT_TRUE(stub->GetStreamStats(&ctx, SeProxyInfoRequest(), &stats).ok());
  ASSERT_EQ(stats.streams_size(), 1);
  EXPECT_EQ(stats.streams(0).queue_name(), "test_rpc:se-w");
  EXPECT_TRUE(stats.streams(0).is_connected());
  stream->Close();
}

// SIGTERM while the SE reads nothing, so that its record has no room and
// the queue's pop holds tasks it popped: the role exits 0, and those tasks
// are back at the head of the queue in redis, in call order, with no
// in-flight record left.
TEST_F(ProxyRole, ASigtermHandsWhatThePopsHoldBackToTheirQueue) {
  const fs::path log = root_ / "proxy.log";
  StartWorker(log);
  ASSERT_TRUE(WaitForText(log, "Entering Main Event Loop...", 30s)) << ReadText(log);
  const pid_t pid = workers_.back();
  auto priv = kuv::infra::ParseRsaPrivateKeyPem(ReadText(root_ / "var/lib/kuv/ca/grpcauth/grpc_auth_priv.pem"));
  ASSERT_TRUE(priv.ok()) << priv.status();
  const std::string queue = "test_rpc:se-t";
  kuv::testing::SeStandin se("127.0.0.1:" + std::to_string(port_), "se-t",
                             *kuv::infra::SignSeToken(**priv, "se-t", std::time(nullptr) + 3600));
  auto stream = se.Open(queue, {.read = false});
  ASSERT_TRUE(WaitForText(log, "[Connect] [seUuid: se-t] [queue: " + queue + "] Entering bi-directional stream loop",
                          20s))
      << ReadText(log);
  auto caller = Caller();
  ASSERT_NE(caller, nullptr);
  // Enough large tasks to fill the stream's backlog (1024), the record's
  // request queue (1000), what the transport takes, and then some, which
  // the pop holds or leaves in the queue.
  constexpr int kTasks = 3000;
  kuv::infra::RedisClient shard(shard_->host(), shard_->port());
  EnqueuePings(shard, *caller, queue, kTasks);
  if (HasFatalFailure()) return;
  std::string counts;
  ASSERT_TRUE(AwaitPopsHolding(shard, queue, &counts)) << counts << "\n" << ReadText(log);

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60s)) << ReadText(log);
  workers_.pop_back();  // reaped here
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_THAT(ReadText(log), ::testing::HasSubstr("stopping (signal 15)"));
  const kuv::testing::QueueContents q = kuv::testing::ReadQueue(shard, queue);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(q.in_flight, 0) << ReadText(log);
  const int left = static_cast<int>(q.waiting.size());
  ASSERT_GT(left, 0);
  for (int i = 0; i < left; ++i) ASSERT_EQ(q.waiting[i].uuid, "t-" + std::to_string(kTasks - left + i)) << i;
  stream->Drop();
}

// SIGTERM while an SE holds a task it has not answered yet, its stream open
// as an SE keeps it for good: the stop waits for that answer, which reaches
// its caller, and then ends the stream at once rather than at the end of
// the grace (60 s here).
TEST_F(ProxyRole, APlainStopEndsTheSesStreamsOnceTheirAnswersAreIn) {
  const fs::path log = root_ / "proxy.log";
  StartWorker(log, {}, {"--stop_grace_secs=60"});
  ASSERT_TRUE(WaitForText(log, "Entering Main Event Loop...", 30s)) << ReadText(log);
  const pid_t pid = workers_.back();
  auto se = NewSe("se-s");
  ASSERT_NE(se, nullptr);
  auto stream = Connect(*se, "se-s", log);
  ASSERT_NE(stream, nullptr);
  auto caller = Caller();
  ASSERT_NE(caller, nullptr);
  auto call = PingOf(*caller, "se-s");
  auto task = stream->Next(10s);
  ASSERT_TRUE(task.has_value());

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  ASSERT_TRUE(WaitForText(log, "stopping (signal 15)", 10s)) << ReadText(log);
  PingRsp rsp;
  rsp.set_status(0);
  rsp.set_i_am_alive("answered-during-the-stop");
  ASSERT_TRUE(stream->Send(se->Answer(*task, *kuv::infra::ProtobufSerialize(&rsp))));
  EXPECT_EQ(call.get(), "answered-during-the-stop");
  const auto answered = std::chrono::steady_clock::now();

  // The proxy ends the stream; then the process exits.
  const grpc::Status end = stream->Wait();
  EXPECT_FALSE(end.ok());
  int status = 0;
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 90s)) << ReadText(log);
  workers_.pop_back();  // reaped here
  EXPECT_LT(std::chrono::steady_clock::now() - answered, 30s) << "the stop waited out its grace";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// An SE that went away holding a task it never answered cannot answer
// before the stop ends: the stop does not wait for it.
TEST_F(ProxyRole, APlainStopWaitsForNoAnswerOfAnSeThatWentAway) {
  const fs::path log = root_ / "proxy.log";
  StartWorker(log, {}, {"--stop_grace_secs=60"});
  ASSERT_TRUE(WaitForText(log, "Entering Main Event Loop...", 30s)) << ReadText(log);
  const pid_t pid = workers_.back();
  auto se = NewSe("se-g");
  ASSERT_NE(se, nullptr);
  auto stream = Connect(*se, "se-g", log);
  ASSERT_NE(stream, nullptr);
  auto caller = Caller();
  ASSERT_NE(caller, nullptr);
  auto call = PingOf(*caller, "se-g");
  ASSERT_TRUE(stream->Next(10s).has_value());
  stream->Drop();
  ASSERT_TRUE(kuv::testing::WaitFor(
      [&] {
        auto stub = SeProxyDebugService::NewStub(
            grpc::CreateChannel("127.0.0.1:" + std::to_string(debug_port_), grpc::InsecureChannelCredentials()));
        grpc::ClientContext ctx;
        SeProxyInfoResponse stats;
        if (!stub->GetStreamStats(&ctx, SeProxyInfoRequest(), &stats).ok()) return false;
        for (const auto& s : stats.streams()) {
          if (s.is_connected()) return false;
        }
        return true;
      },
      20s));

  const auto stop = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 90s)) << ReadText(log);
  workers_.pop_back();  // reaped here
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 30s) << "the stop waited for an SE that was away";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_THAT(call.get(), ::testing::StartsWith("error: "));
}

// Whether a call's caller has stopped waiting is judged in the store's
// clock: with the proxy's clock 60 s ahead of the store's, or 60 s behind,
// tasks queued 20 s ago by the store's clock (Ping's callers wait 5 s) are
// passed over, and every live call made after them reaches the SE and gets
// its answer.
TEST_F(ProxyRole, LiveCallsReachTheSeAndGoneOnesDoNotWhateverTheProxysClock) {
  auto priv = kuv::infra::ParseRsaPrivateKeyPem(ReadText(root_ / "var/lib/kuv/ca/grpcauth/grpc_auth_priv.pem"));
  ASSERT_TRUE(priv.ok()) << priv.status();
  auto caller = Caller();
  ASSERT_NE(caller, nullptr);
  kuv::infra::RedisClient shard(shard_->host(), shard_->port());
  int round = 0;
  for (const std::chrono::seconds shift : {60s, -60s}) {
    SCOPED_TRACE("the proxy's clock " + std::to_string(shift.count()) + " s off");
    const fs::path log = root_ / ("proxy-skew-" + std::to_string(round) + ".log");
    ASSERT_NO_FATAL_FAILURE(StartWorker(log, kuv::testing::ShiftedClockEnv(shift)));
    ASSERT_TRUE(WaitForText(log, "Entering Main Event Loop...", 30s)) << ReadText(log);
    const std::string se_uuid = "se-skew-" + std::to_string(round);
    const std::string queue = "test_rpc:" + se_uuid;
    kuv::testing::SeStandin se("127.0.0.1:" + std::to_string(port_), se_uuid,
                               *kuv::infra::SignSeToken(**priv, se_uuid, std::time(nullptr) + 3600));
    auto stream = se.Open(queue);
    ASSERT_TRUE(WaitForText(log, "[queue: " + queue + "] Entering bi-directional stream loop", 20s)) << ReadText(log);

    // The SE answers every task it gets with the task's own tag.
    std::mutex mu;
    std::vector<std::string> got;
    std::jthread answerer([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        auto task = stream->Next(100ms);
        if (!task.has_value()) continue;
        PingReq req;
        const bool ping = req.ParsePartialFromString(task->task_base().request().request_data());
        {
          std::lock_guard lock(mu);
          got.push_back(task->task_base().uuid());
        }
        PingRsp rsp;
        rsp.set_status(0);
        rsp.set_i_am_alive(ping ? req.uuid() : "?");
        stream->Send(se.Answer(*task, *kuv::infra::ProtobufSerialize(&rsp)));
      }
    });

    // Tasks whose callers gave up long ago, as the queue holds them.
    auto time = shard.Do({"TIME"});
    ASSERT_TRUE(time.ok() && time->elements.size() == 2);
    const int64_t now_ms = std::stoll(time->elements[0].str) * 1000 + std::stoll(time->elements[1].str) / 1000;
    const std::string header = R"({"type":1,"sent_ms":)" + std::to_string(now_ms - 20000) + "}";
    constexpr int kGone = 5;
    for (int n = 0; n < kGone; ++n) {
      TaskBase task;
      task.set_uuid("gone-" + std::to_string(round) + "-" + std::to_string(n));
      task.set_type(TASK_TYPE_REQUEST);
      task.set_sender_node_uuid(caller->GetNodeUuid());
      auto [txn, response_queue] = caller->GetResponseQueueName();
      task.mutable_request()->set_method(0);
      task.mutable_request()->set_method_name("Ping");
      task.mutable_request()->set_request_data("gone");
      task.mutable_request()->set_callback_queue(response_queue);
      task.mutable_request()->set_transaction_uuid(txn);
      ASSERT_TRUE(shard.Do({"RPUSH", "q:" + queue, task.uuid(), header, task.SerializeAsString()}).ok());
    }
    auto targets = shard.Do({"HGET", "qmeta:" + queue, "targets"});
    ASSERT_TRUE(targets.ok() && !targets->str.empty());
    ASSERT_TRUE(shard.Do({"LPUSH", targets->str, "q:" + queue}).ok());

    // Live calls, made after them.
    constexpr int kLive = 10;
    std::vector<std::future<std::string>> calls;
    for (int n = 0; n < kLive; ++n) {
      calls.push_back(std::async(std::launch::async, [&caller, se_uuid, n] {
        kuv::rpc::CallContext ctx;
        ctx.metadata["uuid"] = se_uuid;
        PingReq req;
        req.set_uuid("live-" + std::to_string(n));
        req.set_size_in_bytes(0);
        req.set_count(0);
        PingRsp rsp;
        absl::Status s = caller->Invoke(ctx, "/TestRpcService/Ping", req, &rsp);
        return s.ok() ? rsp.i_am_alive() : std::string(s.message());
      }));
    }
    for (int n = 0; n < kLive; ++n) EXPECT_EQ(calls[n].get(), "live-" + std::to_string(n)) << ReadText(log);
    answerer.request_stop();
    answerer.join();
    for (const std::string& uuid : got) EXPECT_EQ(uuid.rfind("gone-", 0), std::string::npos) << uuid;
    EXPECT_EQ(got.size(), static_cast<size_t>(kLive));
    stream->Drop();
    kuv::testing::KillAndReap(workers_.back());
    workers_.pop_back();
    ++round;
  }
}


// The threads of process pid now (-1 when it cannot be read), less the
// gRPC library's offload pool ("default-executor"), which the library
// grows with bursts of work up to twice the processors and never shrinks.
int ThreadsOf(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::ifstream in(it->path() / "comm");
    std::string comm;
    std::getline(in, comm);
    if (comm.rfind("default-executo", 0) != 0) ++n;
  }
  return ec ? -1 : n;
}

// Their names, counted, for the failure message.
std::string ThreadNamesOf(pid_t pid) {
  std::map<std::string, int> names;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::ifstream in(it->path() / "comm");
    std::string comm;
    std::getline(in, comm);
    ++names[comm];
  }
  std::string out;
  for (const auto& [name, count] : names) out += name + "=" + std::to_string(count) + " ";
  return out;
}

// Storms of SEs that connect at once and then all drop their streams, as a
// fleet does when its network breaks: the threads the role made for them
// end once the storms are over (the gRPC library's offload pool aside), the
// role is back at the count it had before the first, and it serves an SE
// that comes back.
TEST_F(ProxyRole, ThreadsMadeForStormsOfReconnectingSesEndOnceTheyAreOver) {
  constexpr int kSes = 300;
  constexpr int kStorms = 3;
  // A few of the library's own threads (its timers' and the debug
  // server's) may stay; a thread per SE or per processor may not.
  constexpr int kSlack = 10;
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < 4 * kSes + 1024 && lim.rlim_max >= 4 * kSes + 1024) {
    lim.rlim_cur = 4 * kSes + 1024;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  const fs::path log = root_ / "proxy.log";
  StartWorker(log);
  ASSERT_TRUE(WaitForText(log, "Entering Main Event Loop...", 30s)) << ReadText(log);
  const pid_t pid = workers_.back();
  auto stub = SeProxyDebugService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(debug_port_), grpc::InsecureChannelCredentials()));
  const auto connected = [&] {
    grpc::ClientContext ctx;
    SeProxyInfoResponse stats;
    if (!stub->GetStreamStats(&ctx, SeProxyInfoRequest(), &stats).ok()) return -1;
    int n = 0;
    for (const auto& s : stats.streams()) n += s.is_connected() ? 1 : 0;
    return n;
  };
  // The level: the role serving, its debug server asked once.
  ASSERT_EQ(connected(), 0);
  const int before = ThreadsOf(pid);
  ASSERT_GT(before, 0);
  const std::string names_before = ThreadNamesOf(pid);

  std::vector<std::unique_ptr<kuv::testing::SeStandin>> ses;
  for (int i = 0; i < kSes; ++i) {
    ses.push_back(NewSe("se-storm-" + std::to_string(i)));
    ASSERT_NE(ses.back(), nullptr);
  }
  for (int storm = 0; storm < kStorms; ++storm) {
    std::vector<std::unique_ptr<kuv::testing::SeStandin::Stream>> streams;
    for (auto& se : ses) streams.push_back(se->Open("test_rpc:" + se->uuid(), {.read = false}));
    ASSERT_TRUE(kuv::testing::WaitFor([&] { return connected() == kSes; }, 120s)) << "storm " << storm;
    for (auto& s : streams) s->Drop();
    ASSERT_TRUE(kuv::testing::WaitFor([&] { return connected() == 0; }, 120s)) << "storm " << storm;
  }
  EXPECT_TRUE(kuv::testing::WaitFor([&] { return ThreadsOf(pid) <= before + kSlack; }, 180s))
      << "before the storms: " << before << " (" << names_before << "), now: " << ThreadsOf(pid) << " ("
      << ThreadNamesOf(pid) << ")";

  // The role still serves an SE that comes back. It comes back on a new
  // connection, as after a broken network: its old one has sat idle while
  // the role's keepalive pings went unanswered (a client with no call in
  // flight reads nothing), and the role may close it at any moment, with a
  // new stream on it.
  auto back = NewSe(ses[0]->uuid());
  ASSERT_NE(back, nullptr);
  auto stream = Connect(*back, back->uuid(), log);
  ASSERT_NE(stream, nullptr);
  auto caller = Caller();
  ASSERT_NE(caller, nullptr);
  auto call = PingOf(*caller, ses[0]->uuid());
  auto task = stream->Next(10s);
  ASSERT_TRUE(task.has_value());
  PingRsp rsp;
  rsp.set_status(0);
  rsp.set_i_am_alive("after-the-storms");
  ASSERT_TRUE(stream->Send(back->Answer(*task, *kuv::infra::ProtobufSerialize(&rsp))));
  EXPECT_EQ(call.get(), "after-the-storms");
  stream->Close();
}


// An SE that reads nothing while its calls pile up (its record and the
// transport full, the pop holding more) holds back no other SE: SEs that
// connect meanwhile get each of their calls and their answers reach the
// caller.
TEST_F(ProxyRole, AnSeThatReadsNothingHoldsBackNoOtherSe) {
  const fs::path log = root_ / "proxy.log";
  StartWorker(log);
  ASSERT_TRUE(WaitForText(log, "Entering Main Event Loop...", 30s)) << ReadText(log);
  auto deaf = NewSe("se-t");
  ASSERT_NE(deaf, nullptr);
  const std::string queue = "test_rpc:se-t";
  auto stream = deaf->Open(queue, {.read = false});
  ASSERT_TRUE(WaitForText(log, "[Connect] [seUuid: se-t] [queue: " + queue + "] Entering bi-directional stream loop",
                          20s));
  auto caller = Caller();
  ASSERT_NE(caller, nullptr);
  constexpr int kTasks = 3000;
  kuv::infra::RedisClient shard(shard_->host(), shard_->port());
  EnqueuePings(shard, *caller, queue, kTasks);
  if (HasFatalFailure()) return;
  std::string counts;
  ASSERT_TRUE(AwaitPopsHolding(shard, queue, &counts)) << counts << "\n" << ReadText(log);
  for (int k = 0; k < 4; ++k) {
    const std::string other = "se-o" + std::to_string(k);
    auto se = NewSe(other);
    auto os = Connect(*se, other, log);
    ASSERT_NE(os, nullptr);
    for (int i = 0; i < 5; ++i) {
      auto call = PingOf(*caller, other);
      auto task = os->Next(10s);
      ASSERT_TRUE(task.has_value()) << other << " ping " << i;
      PingRsp rsp;
      rsp.set_status(0);
      rsp.set_i_am_alive("other-" + std::to_string(i));
      ASSERT_TRUE(os->Send(se->Answer(*task, *kuv::infra::ProtobufSerialize(&rsp))));
      EXPECT_EQ(call.get(), "other-" + std::to_string(i));
    }
    os->Close();
  }
  stream->Drop();
}

}  // namespace
