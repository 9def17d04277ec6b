// kuv-worker processes of the test role whose task-queue store goes away
// while they are busy (every run slot taken, more calls read and waiting in
// their line): shut down with its data saved and started again from it, or
// stalled (SIGSTOP). Calls are counted by call id in the log of each process
// that ran them, and the store's taken hashes are read once it is back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_format.h"
#include "infra/envelope.h"
#include "infra/taskqueue.h"
#include "taskqueue.pb.h"
#include "test.pb.h"
#include "tests/support/frozen.h"
#include "tests/support/in_flight.h"
#include "tests/support/process.h"
#include "tests/support/process_watch.h"
#include "tests/support/servers.h"
#include "tests/support/thread_cut.h"
#include "tests/support/wait.h"
#include "tests/support/worker_process.h"

namespace {

namespace fs = std::filesystem;
using kuv::testing::ExitStatusWithin;
using kuv::testing::Occurrences;
using kuv::testing::ReadText;
using kuv::testing::WaitFor;
using kuv::testing::WaitForText;
using namespace std::chrono_literals;

using Outage = kuv::testing::WorkerStackTest;

constexpr char kReady[] = "Entering Main Event Loop...";
constexpr char kPingCalled[] = "TestRpcService::Ping Called...";
constexpr char kHangCalled[] = "TestRpcService::HangTestServiceTimeout Called...";

// A call of the test role's service as a caller's enqueue writes it: a
// one-way call has no callback queue and the notification type.
std::unique_ptr<TaskBase> Call(const std::string& uuid, const std::string& method,
                               const google::protobuf::Message& request, bool one_way) {
  auto t = std::make_unique<TaskBase>();
  t->set_uuid(uuid);
  t->set_sender_node_uuid("caller");
  t->set_type(one_way ? TASK_TYPE_NOTIFICATION : TASK_TYPE_REQUEST);
  t->mutable_request()->set_method(0);
  t->mutable_request()->set_method_name(method);
  t->mutable_request()->set_request_data(kuv::infra::ProtobufSerialize(&request).value());
  if (!one_way) t->mutable_request()->set_callback_queue("rsp-" + uuid);
  return t;
}

// Queues n one-way calls (TestOrder) named prefix-0 ... prefix-(n-1), each
// running `tens_of_ms` times 10 ms in its method.
void QueueOneWay(kuv::infra::Taskqueue& caller, const std::string& prefix, int n, int tens_of_ms) {
  for (int i = 0; i < n; ++i) {
    PingReq req;
    req.set_uuid(prefix + std::to_string(i));
    req.set_size_in_bytes(tens_of_ms);
    req.set_count(0);
    kuv::infra::ClientSideTaskHandler send(&caller, Call(req.uuid(), "TestOrder", req, true), "test_rpc", false, 30);
    ASSERT_TRUE(send.EnqueueTask().ok());
  }
}

// Queues n two-way calls: HangTestServiceTimeout of `secs` or (secs < 0)
// Pings, each caller waiting the method's time-out (5 s) as Invoke does.
void QueueTwoWay(kuv::infra::Taskqueue& caller, const std::string& prefix, int n, int secs) {
  for (int i = 0; i < n; ++i) {
    const std::string uuid = prefix + std::to_string(i);
    std::unique_ptr<TaskBase> task;
    if (secs >= 0) {
      HangTestParameters hang;
      hang.set_timeout(secs);
      task = Call(uuid, "HangTestServiceTimeout", hang, false);
    } else {
      PingReq ping;
      ping.set_uuid(uuid);
      ping.set_size_in_bytes(0);
      ping.set_count(0);
      task = Call(uuid, "Ping", ping, false);
    }
    kuv::infra::ClientSideTaskHandler send(&caller, std::move(task), "test_rpc", false, 5);
    ASSERT_TRUE(send.EnqueueTask().ok());
  }
}

// How often the logs ran the one-way call: "(request <call>)" ends its line.
int Runs(const std::vector<std::string>& logs, const std::string& call) {
  int n = 0;
  for (const std::string& log : logs) {
    n += Occurrences(log, "TestRpcService::TestOrder Called... (request " + call + ")");
  }
  return n;
}

// The one-way calls prefix-i that the logs ran other than once, as
// "call: runs" texts.
std::vector<std::string> NotOnce(const std::vector<std::string>& logs, const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    const std::string call = prefix + std::to_string(i);
    if (const int runs = Runs(logs, call); runs != 1) out.push_back(call + ": " + std::to_string(runs));
  }
  return out;
}

// What the store holds taken by any run of the worker: the records of its
// taken hashes on the test queue (-1 when the store cannot be read).
long long TakenRecords(kuv::infra::RedisClient& shard) { return kuv::testing::InFlightCount(shard, "test_rpc"); }

enum class Away { kRestarted, kStalled };

// The shard goes away for `away`: shut down with its data saved and started
// again from it (its scripts loaded again, as an operator's restart does),
// or stalled (SIGSTOP) and resumed. `during` runs while it is away.
void TakeTheShardAway(kuv::testing::WorkerStack& stack, Away how, std::chrono::milliseconds away,
                      const std::function<void()>& during = nullptr) {
  kuv::testing::RedisServer& shard = stack.shard();
  const auto back_at = std::chrono::steady_clock::now() + away;
  if (how == Away::kStalled) {
    ASSERT_EQ(::kill(shard.pid(), SIGSTOP), 0);
  } else {
    kuv::infra::RedisClient admin(shard.host(), shard.port());
    admin.Do({"SHUTDOWN", "SAVE"}).IgnoreError();  // answered by the closed connection
    ASSERT_TRUE(WaitFor([&] { return !shard.Ping(); }, 30s));
    shard.Stop();  // reaps it
  }
  if (during) during();
  // The outage itself: what the trial is about, not a wait for a result.
  std::this_thread::sleep_until(back_at);
  if (how == Away::kStalled) {
    kuv::testing::Resume(shard.pid());
  } else {
    std::string err;
    ASSERT_TRUE(shard.Restart(&err)) << err;
    ASSERT_TRUE(stack.LoadScripts(&err)) << err;
  }
}

// A worker whose 16 run slots are busy with one-way calls of 0.3 s and whose
// line holds 32 more (300 queued at once) loses none of them and runs none
// twice through an outage of the store that is longer than the calls' time-out
// (5 s): shut down and started again from its saved data 7 s later, or
// stalled 20 s. A begin that gets no answer, or reaches the store after the
// lease there lapsed, leaves the call taken and not begun, and it is begun
// once the store answers; nothing is owed as a drop of a call that never ran.
TEST_F(Outage, OneWayCallsOfABusyWorkerRunOnceThroughAnOutageOfTheStore) {
  struct Case {
    const char* name;
    Away how;
    std::chrono::milliseconds away;
  };
  const Case cases[] = {
      {"restarted from its saved data", Away::kRestarted, 7s},
      {"stalled", Away::kStalled, 20s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uuid = std::string("busy-") + (c.how == Away::kStalled ? "stall" : "restart");
    const fs::path log = root_ / (uuid + ".log");
    const pid_t worker = StartWorker(uuid, "test", log);
    ASSERT_TRUE(WaitForText(log, kReady, 30s)) << ReadText(log);
    auto caller = Caller();
    ASSERT_NE(caller, nullptr);
    kuv::infra::RedisClient& shard = *caller->ShardOf("test_rpc").client;
    const std::string prefix = uuid + "-";
    constexpr int kCalls = 300;
    ASSERT_NO_FATAL_FAILURE(QueueOneWay(*caller, prefix, kCalls, 30));
    // Busy: every slot runs a call and the line is full.
    ASSERT_TRUE(WaitFor([&] { return Occurrences(ReadText(log), "TestOrder Called") >= 16; }, 30s)) << ReadText(log);
    ASSERT_TRUE(WaitFor([&] { return TakenRecords(shard) >= 40; }, 10s)) << TakenRecords(shard);
    ASSERT_NO_FATAL_FAILURE(TakeTheShardAway(*stack_, c.how, c.away));

    EXPECT_TRUE(WaitFor([&] { return NotOnce({ReadText(log)}, prefix, kCalls).empty(); }, 120s))
        << ::testing::PrintToString(NotOnce({ReadText(log)}, prefix, kCalls));
    EXPECT_TRUE(WaitFor([&] { return TakenRecords(shard) == 0; }, 30s)) << TakenRecords(shard);
    // None was given up.
    const std::string out = ReadText(log);
    EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("not run here")));
    EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("calls not run")));
    kuv::testing::KillAndReap(worker);
    std::erase(workers_, worker);
  }
}

// The same busy worker with two-way calls of 4 s in its slots and Pings and
// one-way calls waiting behind them, the store stalled 20 s, past every
// caller's 5 s: no two-way call begins after its caller's deadline (the
// Pings are dropped unrun, counted in a line), every one-way call runs once,
// and no record stays taken in the run's hash once the store answers. With
// a SIGTERM during the stall the stop ends within its grace and a second
// whatever the store does, and the run that follows runs the one-way calls
// left to it and no late two-way call (what it drops it says was queued
// before it started).
TEST_F(Outage, NoCallRunsAfterItsCallerGaveUpAndNoneIsLeftTakenThroughAStall) {
  struct Case {
    const char* name;
    bool stopped;  // SIGTERM during the stall, a successor after it
  };
  for (const Case& c : {Case{"one run", false}, Case{"stopped during the stall", true}}) {
    SCOPED_TRACE(c.name);
    const std::string uuid = c.stopped ? "late-stopped" : "late-one-run";
    const fs::path log = root_ / (uuid + ".log");
    const pid_t worker = StartWorker(uuid, "test", log, {}, {"--stop_grace_secs=2"});
    ASSERT_TRUE(WaitForText(log, kReady, 30s)) << ReadText(log);
    auto caller = Caller();
    ASSERT_NE(caller, nullptr);
    kuv::infra::RedisClient& shard = *caller->ShardOf("test_rpc").client;
    const std::string prefix = uuid + "-";
    // All queued at once, the hangs first: the line fills behind the slots'
    // hangs right away, not after the set-up's own sends, which a loaded
    // machine can stretch past the hangs' end (when the line drains).
    ASSERT_NO_FATAL_FAILURE(QueueTwoWay(*caller, prefix + "hang-", 20, 4));
    ASSERT_NO_FATAL_FAILURE(QueueTwoWay(*caller, prefix + "ping-", 30, -1));
    ASSERT_NO_FATAL_FAILURE(QueueOneWay(*caller, prefix + "oneway-", 30, 0));
    ASSERT_TRUE(WaitFor([&] { return Occurrences(ReadText(log), kHangCalled) >= 16; }, 30s)) << ReadText(log);
    ASSERT_TRUE(WaitFor([&] { return TakenRecords(shard) >= 48; }, 10s)) << TakenRecords(shard) << "\n" << ReadText(log);

    std::chrono::steady_clock::duration stop_took{};
    int stop_status = -3;
    ASSERT_NO_FATAL_FAILURE(TakeTheShardAway(*stack_, Away::kStalled, 20s, [&] {
      if (!c.stopped) return;
      // Past the callers' deadlines, with the store still stalled.
      std::this_thread::sleep_for(8s);
      const auto sent = std::chrono::steady_clock::now();
      ::kill(worker, SIGTERM);
      stop_status = ExitStatusWithin(worker, 30s);
      stop_took = std::chrono::steady_clock::now() - sent;
    }));
    // What the first run logged up to the store's return: two-way calls it
    // began after that are late (every caller's 5 s is over by then).
    const size_t resumed_at = ReadText(log).size();
    std::vector<fs::path> logs = {log};
    if (c.stopped) {
      EXPECT_EQ(stop_status, 0) << ReadText(log);
      // The grace (2 s) and a second, with room for a loaded machine; it
      // took 20 s and more while the store stalled.
      EXPECT_LT(stop_took, 6s) << ReadText(log);
      std::erase(workers_, worker);
      const fs::path next = root_ / (uuid + "-next.log");
      StartWorker(uuid, "test", next);
      ASSERT_TRUE(WaitForText(next, kReady, 30s)) << ReadText(next);
      logs.push_back(next);
    }
    const auto texts = [&] {
      std::vector<std::string> out;
      for (const fs::path& l : logs) out.push_back(ReadText(l));
      return out;
    };
    EXPECT_TRUE(WaitFor([&] { return NotOnce(texts(), prefix + "oneway-", 30).empty(); }, 60s))
        << ::testing::PrintToString(NotOnce(texts(), prefix + "oneway-", 30));
    EXPECT_TRUE(WaitFor([&] { return TakenRecords(shard) == 0; }, 30s)) << TakenRecords(shard);
    const std::string after = ReadText(log).substr(resumed_at);
    EXPECT_EQ(Occurrences(after, kPingCalled) + Occurrences(after, kHangCalled), 0) << after;
    if (c.stopped) {
      const std::string next = ReadText(logs.back());
      EXPECT_EQ(Occurrences(next, kPingCalled) + Occurrences(next, kHangCalled), 0) << next;
    }
    EXPECT_TRUE(WaitFor(
        [&] {
          for (const std::string& t : texts()) {
            if (t.find("calls not run: their callers had stopped waiting") != std::string::npos) return true;
            if (t.find("calls queued before this run's start were not run: the store's clock says their callers' "
                       "waits are over") != std::string::npos) {
              return true;
            }
          }
          return false;
        },
        30s));
    for (pid_t p : workers_) kuv::testing::KillAndReap(p);
    workers_.clear();
  }
}

// Queues n two-way calls HangTestServiceTimeout of `secs` named
// prefix-0 ... prefix-(n-1), each caller waiting `wait_secs` for its reply
// on its own response queue "rsp-<call>".
void QueueHangs(kuv::infra::Taskqueue& caller, const std::string& prefix, int n, int secs, int wait_secs) {
  for (int i = 0; i < n; ++i) {
    const std::string uuid = prefix + std::to_string(i);
    HangTestParameters hang;
    hang.set_timeout(secs);
    std::unique_ptr<TaskBase> task = Call(uuid, "HangTestServiceTimeout", hang, false);
    task->mutable_request()->set_timeout(wait_secs);
    kuv::infra::ClientSideTaskHandler send(&caller, std::move(task), "test_rpc", false, wait_secs);
    ASSERT_TRUE(send.EnqueueTask().ok());
  }
}

// How the callers of prefix-0 ... prefix-(n-1) stand, by what their response
// queues on the shard hold: the call's own reply (a reply to that call that
// is not the stop's error answer, whose data starts with the byte 0x07),
// the stop's answer, or nothing yet.
struct Answers {
  int own = 0, stopped = 0, none = 0;
  std::string Text() const {
    return absl::StrFormat("own %d, stopped %d, none %d", own, stopped, none);
  }
};
Answers AnswersOf(kuv::infra::RedisClient& shard, const std::string& prefix, int n) {
  Answers out;
  for (int i = 0; i < n; ++i) {
    const std::string uuid = prefix + std::to_string(i);
    auto list = shard.Do({"LRANGE", "q:rsp-" + uuid, "0", "-1"});
    bool own = false, stopped = false;
    if (list.ok()) {
      for (const auto& e : list->elements) {
        auto reply = kuv::infra::DecodeReplyTask(e.str);
        if (!reply.ok() || (*reply)->response().request_uuid() != uuid) continue;
        const std::string& data = (*reply)->response().response_data();
        (!data.empty() && data[0] == '\x07' ? stopped : own) = true;
      }
    }
    out.own += own;
    out.stopped += stopped;
    out.none += !own && !stopped;
  }
  return out;
}

// Shuts the shard down with its data saved (reaped).
void ShutDownSaving(kuv::testing::RedisServer& shard) {
  kuv::infra::RedisClient admin(shard.host(), shard.port());
  admin.Do({"SHUTDOWN", "SAVE"}).IgnoreError();  // answered by the closed connection
  ASSERT_TRUE(WaitFor([&] { return !shard.Ping(); }, 30s));
  shard.Stop();
}

// Two-way calls whose methods end while the store restarts from its saved
// data reach their callers, who wait 60 s: a reply the store did not take
// (the connection refused, then the scripts not loaded yet) stays owed with
// its drop and is sent again until the store takes it. The same with a
// plain stop during the restart: the stop waits for the owed replies within
// its grace, and answers none of those calls with its error answer; one
// whose grace ends before the store is back says in its last line that the
// replies were lost with the run, never that every task was finished. And
// the same from a worker that can start no more threads once its calls run
// (its pids cgroup's limit lowered to what it runs): the replies owed then
// need no thread to be had.
TEST_F(Outage, RepliesOfCallsThatRanReachTheirCallersThroughARestartOfTheStore) {
  enum class Stop { kNone, kWithinGrace, kPastGrace };
  struct Case {
    const char* name;
    std::chrono::milliseconds down;     // from the calls' failed pushes to the restart
    // From NOSCRIPT seen to the scripts' load; with any, the store is back
    // before the calls end.
    std::chrono::milliseconds scripts;
    Stop stop;
    bool no_threads = false;  // no thread can start once the calls run
  };
  const Case cases[] = {
      {"restarted 0.2 s", 200ms, 0ms, Stop::kNone},
      {"restarted 2 s", 2s, 0ms, Stop::kNone},
      {"restarted 2 s, no thread to be had", 2s, 0ms, Stop::kNone, true},
      {"back at once, its scripts loaded 3 s late", 0ms, 3s, Stop::kNone},
      {"plain stop during the restart", 2s, 0ms, Stop::kWithinGrace},
      {"plain stop whose grace ends first", 0ms, 0ms, Stop::kPastGrace},
  };
  constexpr int kCalls = 16;
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uuid = "replies-" + std::to_string(round++);
    const fs::path log = root_ / (uuid + ".log");
    const std::vector<std::string> args = {c.stop == Stop::kPastGrace ? "--stop_grace_secs=2" : "--stop_grace_secs=30"};
    std::unique_ptr<kuv::testing::ThreadCut> cut;
    pid_t worker = -1;
    if (c.no_threads) {
      std::string err;
      cut = kuv::testing::ThreadCut::Make(root_, "kuv-replies-" + std::to_string(::getpid()), &err);
      ASSERT_NE(cut, nullptr) << err;
      std::vector<std::string> env = stack_->Env();
      env.insert(env.end(), cut->env().begin(), cut->env().end());
      worker = kuv::testing::SpawnWorker(cut->program().string(), uuid, "test", env, log, args);
      ASSERT_GT(worker, 0);
      workers_.push_back(worker);
    } else {
      worker = StartWorker(uuid, "test", log, {}, args);
    }
    // Reaped before its cgroup goes.
    absl::Cleanup reap = [&] {
      if (cut == nullptr) return;
      cut->Uncut();
      kuv::testing::KillAndReap(worker);
      std::erase(workers_, worker);
    };
    ASSERT_TRUE(WaitForText(log, kReady, 30s)) << ReadText(log);
    auto caller = Caller();
    ASSERT_NE(caller, nullptr);
    const std::string prefix = uuid + "-";
    // Calls of 6 s: the store is down before any ends.
    ASSERT_NO_FATAL_FAILURE(QueueHangs(*caller, prefix, kCalls, 6, 60));
    ASSERT_TRUE(WaitFor([&] { return Occurrences(ReadText(log), kHangCalled) >= kCalls; }, 30s)) << ReadText(log);
    if (cut != nullptr) ASSERT_TRUE(cut->Cut());
    kuv::testing::RedisServer& shard = stack_->shard();
    ASSERT_NO_FATAL_FAILURE(ShutDownSaving(shard));
    std::string err;
    // Back before the calls end, without its scripts: the pushes meet it
    // and are refused with NOSCRIPT.
    const bool back_at_once = c.scripts > 0ms;
    if (back_at_once) ASSERT_TRUE(shard.Restart(&err)) << err;
    // Every call ran and its push met the store away.
    ASSERT_TRUE(WaitFor([&] { return Occurrences(ReadText(log), "EnqueueResponse failed") >= kCalls; }, 30s))
        << ReadText(log);
    int stop_status = -3;
    std::jthread stopper;
    if (c.stop != Stop::kNone) {
      ::kill(worker, SIGTERM);
      stopper = std::jthread([&] { stop_status = ExitStatusWithin(worker, 60s); });
    }
    if (c.stop == Stop::kPastGrace) {
      stopper.join();
      std::erase(workers_, worker);
    }
    // The outage itself: what the trial is about, not a wait for a result.
    std::this_thread::sleep_for(c.down);
    if (!back_at_once) ASSERT_TRUE(shard.Restart(&err)) << err;
    kuv::infra::RedisClient& store = *caller->ShardOf("test_rpc").client;
    if (c.scripts > 0ms) {
      // The restarted store refuses the pushes for want of its scripts.
      ASSERT_TRUE(WaitFor([&] { return ReadText(log).find("NOSCRIPT") != std::string::npos; }, 30s))
          << ReadText(log);
      std::this_thread::sleep_for(c.scripts);
    }
    ASSERT_TRUE(stack_->LoadScripts(&err)) << err;
    if (c.stop == Stop::kPastGrace) {
      EXPECT_EQ(stop_status, 0) << ReadText(log);
      const std::string out = ReadText(log);
      EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("every task held was finished")));
      EXPECT_THAT(out, ::testing::HasSubstr("; 16 replies of calls that ran not taken by their store when the grace "
                                            "ended (lost with this run): "));
      // None was answered with the stop's error either.
      EXPECT_EQ(AnswersOf(store, prefix, kCalls).stopped, 0);
      continue;
    }
    EXPECT_TRUE(WaitFor([&] { return AnswersOf(store, prefix, kCalls).own == kCalls; }, 45s))
        << AnswersOf(store, prefix, kCalls).Text() << "\n"
        << ReadText(log);
    EXPECT_EQ(AnswersOf(store, prefix, kCalls).stopped, 0);
    // Each drop went with its reply.
    EXPECT_TRUE(WaitFor([&] { return TakenRecords(store) == 0; }, 30s)) << TakenRecords(store);
    if (c.stop == Stop::kWithinGrace) {
      stopper.join();
      std::erase(workers_, worker);
      EXPECT_EQ(stop_status, 0) << ReadText(log);
      EXPECT_THAT(ReadText(log), ::testing::Not(::testing::HasSubstr("not taken by their store when the grace ended")));
    } else {
      EXPECT_THAT(ReadText(log), ::testing::HasSubstr("owed replies taken"));
      if (cut == nullptr) {
        kuv::testing::KillAndReap(worker);
        std::erase(workers_, worker);
      }
    }
  }
}

}  // namespace
