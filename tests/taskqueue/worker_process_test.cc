// kuv-worker processes on a seeded stack of real redis servers: start-up in
// a role, serving over the bus, a worker killed between pop and reply or
// between a notice's pop and its dequeue, and how much a worker takes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "infra/envelope.h"
#include "infra/taskqueue.h"
#include "taskqueue.pb.h"
#include "test.pb.h"
#include "tests/support/process.h"
#include "tests/support/process_watch.h"
#include "tests/support/reply_cutter.h"
#include "tests/support/servers.h"
#include "tests/support/taskqueue_stack.h"
#include "tests/support/wait.h"
#include "tests/support/worker_process.h"
#include "tests/support/in_flight.h"
#include "tests/support/fixed_discovery.h"
#include "tests/support/frozen.h"
#include "tests/support/clock_shift.h"
#include "tests/support/thread_cut.h"

namespace {

using kuv::testing::AllThreadsStopped;
using kuv::testing::BlockedClients;
using kuv::testing::ExitStatusWithin;
using kuv::testing::Occurrences;
using kuv::testing::ReadText;
using kuv::testing::ThreadStates;
using kuv::testing::WaitForText;

namespace fs = std::filesystem;
using kuv::testing::RedisServer;
using namespace std::chrono_literals;

// A seeded stack: cluster state, one task-queue shard, the script store and
// the datastore's stores.
using Stack = kuv::testing::WorkerStackTest;

TEST_F(Stack, TestWorkerServesAndAKilledWorkerLeavesTheCallerToItsTimeout) {
  const fs::path log = root_ / "test.log";
  const pid_t worker = StartWorker("test-1", "test", log);
  ASSERT_TRUE(WaitForText(log, "Entering Main Event Loop...", 20s)) << ReadText(log);
  EXPECT_THAT(ReadText(log), ::testing::HasSubstr("Starting worker as a Test worker"));
  // A peer that closes its connection must not end the worker through SIGPIPE.
  const std::string status = ReadText("/proc/" + std::to_string(worker) + "/status");
  const size_t ignored = status.find("SigIgn:");
  ASSERT_NE(ignored, std::string::npos) << status;
  EXPECT_NE(std::stoull(status.substr(ignored + 7), nullptr, 16) & (uint64_t{1} << (SIGPIPE - 1)), 0u);

  auto caller = Caller();
  ASSERT_NE(caller, nullptr);
  PingReq ping;
  ping.set_uuid("u");
  ping.set_size_in_bytes(1);
  ping.set_count(1);
  PingRsp rsp;
  ASSERT_TRUE(caller->Invoke({}, "/TestRpcService/Ping", ping, &rsp).ok());
  EXPECT_EQ(rsp.status(), 0);

  // The worker takes a 3 s call, then dies while the method runs, before it
  // replies: the caller gets no reply and runs into its 5 s time-out. The
  // kill waits for the method's own log line, so the task was taken and is
  // in hand when the worker dies.
  HangTestParameters hang;
  hang.set_timeout(3);
  auto pending = std::async(std::launch::async, [&] {
    HangTestResponse r;
    return caller->Invoke({}, "/TestRpcService/HangTestServiceTimeout", hang, &r);
  });
  ASSERT_TRUE(WaitForText(log, "TestRpcService::HangTestServiceTimeout Called...", 5s)) << ReadText(log);
  ::kill(worker, SIGKILL);
  const absl::Status st = pending.get();
  EXPECT_EQ(st.message(), "redis: nil");
}

long long Integer(kuv::infra::RedisClient& c, std::initializer_list<std::string_view> cmd) {
  auto r = c.Do(cmd);
  return r.ok() ? r->integer : -100;
}

std::string Text(kuv::infra::RedisClient& c, std::initializer_list<std::string_view> cmd) {
  auto r = c.Do(cmd);
  return r.ok() ? r->str : std::string();
}

// A call of the test role's service as a caller's enqueue writes it.
std::unique_ptr<TaskBase> TestCall(const std::string& uuid, const std::string& method,
                                   const google::protobuf::Message& request, const std::string& callback) {
  auto t = std::make_unique<TaskBase>();
  t->set_uuid(uuid);
  t->set_sender_node_uuid("caller");
  t->set_type(TASK_TYPE_REQUEST);
  t->mutable_request()->set_method(0);
  t->mutable_request()->set_method_name(method);
  t->mutable_request()->set_request_data(kuv::infra::ProtobufSerialize(&request).value());
  t->mutable_request()->set_callback_queue(callback);
  t->mutable_request()->set_timeout(30);
  return t;
}

// Stops a started worker (SIGSTOP) while redis has one of its pops blocked
// on the test queue's notice list, so that the next notice goes to a
// worker that cannot use it. False when no pop of it blocked in time.
bool PauseWhilePopping(pid_t worker, kuv::infra::RedisClient& shard, long long others_blocked) {
  for (int i = 0; i < 50; ++i) {
    ::kill(worker, SIGSTOP);
    if (kuv::testing::WaitFor([&] { return AllThreadsStopped(worker); }, 5s) &&
        kuv::testing::WaitFor([&] { return BlockedClients(shard) > others_blocked; }, 200ms)) {
      return true;
    }
    kuv::testing::Resume(worker);
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST_F(Stack, ACallWhoseNoticeDiedWithItsWorkerIsAnsweredByTheNextWorker) {
  struct Case {
    const char* name;
    int signal;  // how the holder ends
  };
  for (const Case& c : {Case{"killed", SIGKILL}, Case{"plain restart", SIGTERM}}) {
    SCOPED_TRACE(c.name);
    auto caller = Caller();
    ASSERT_NE(caller, nullptr);
    kuv::infra::RedisClient& shard = *caller->ShardOf("test_rpc").client;
    // The pops of an earlier case's worker are gone.
    ASSERT_TRUE(kuv::testing::WaitFor([&] { return BlockedClients(shard) == 0; }, 5s));
    const long long idle = 0;
    const fs::path log = root_ / (std::string("holder-") + std::to_string(c.signal) + ".log");
    const pid_t holder = StartWorker("test-1", "test", log);
    ASSERT_TRUE(WaitForText(log, "Entering Main Event Loop...", 20s)) << ReadText(log);
    const std::string list = Text(shard, {"HGET", "qmeta:test_rpc", "targets"});
    ASSERT_FALSE(list.empty());
    // The call's notice goes to a pop of the paused worker. A pause that
    // caught only the worker's other pops leaves the notice on the list:
    // that call is served, and the pause made again.
    std::unique_ptr<kuv::infra::ClientSideTaskHandler> call;
    std::string uuid;
    for (int attempt = 0; attempt < 10 && call == nullptr; ++attempt) {
      ASSERT_TRUE(PauseWhilePopping(holder, shard, idle));
      uuid = std::string(c.name) + "-" + std::to_string(attempt);
      PingReq ping;
      ping.set_uuid(uuid);
      ping.set_size_in_bytes(0);
      ping.set_count(0);
      auto next = std::make_unique<kuv::infra::ClientSideTaskHandler>(
          caller.get(), TestCall(uuid, "Ping", ping, "rsp-" + uuid), "test_rpc", false, 30);
      ASSERT_TRUE(next->EnqueueTask().ok());
      if (kuv::testing::WaitFor([&] {
            return Integer(shard, {"LLEN", list}) == 0 && Integer(shard, {"LLEN", "q:test_rpc"}) > 0;
          }, 2s)) {
        call = std::move(next);
        break;
      }
      kuv::testing::Resume(holder);
      ASSERT_TRUE(next->WaitForResponse().ok());
      ASSERT_TRUE(kuv::testing::WaitFor([&] { return BlockedClients(shard) > idle; }, 5s));
    }
    ASSERT_NE(call, nullptr) << "the paused worker never held the notice";

    // It dies with the notice in hand; its successor starts and nothing
    // else is sent.
    ::kill(holder, c.signal);
    kuv::testing::Resume(holder);
    ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
    std::erase(workers_, holder);
    const fs::path next_log = root_ / (std::string("next-") + c.name + ".log");
    const pid_t successor = StartWorker("test-1", "test", next_log);
    // The successor's start is no part of what is measured: a loaded
    // machine may take seconds for it.
    ASSERT_TRUE(WaitForText(next_log, "Entering Main Event Loop...", 30s)) << ReadText(next_log);
    const auto serving = std::chrono::steady_clock::now();
    auto reply = call->WaitForResponse();
    ASSERT_TRUE(reply.ok()) << reply.status() << "\nholder:\n" << ReadText(log) << "\nsuccessor:\n" << ReadText(next_log);
    EXPECT_EQ((*reply)->response().request_uuid(), uuid);
    EXPECT_LT(std::chrono::steady_clock::now() - serving, 10s);
    kuv::testing::KillAndReap(successor);
    std::erase(workers_, successor);
  }
}

TEST_F(Stack, AResumedWorkerHoldsOneBatchOfSlowCalls) {
  const fs::path log = root_ / "test.log";
  const pid_t worker = StartWorker("test-1", "test", log);
  ASSERT_TRUE(WaitForText(log, "Entering Main Event Loop...", 20s)) << ReadText(log);
  auto caller = Caller();
  ASSERT_NE(caller, nullptr);
  kuv::infra::RedisClient& shard = *caller->ShardOf("test_rpc").client;

  // 500 slow calls wait while the worker is paused.
  ::kill(worker, SIGSTOP);
  HangTestParameters hang;
  hang.set_timeout(4);
  constexpr int kCalls = 500;
  for (int i = 0; i < kCalls; ++i) {
    kuv::infra::ClientSideTaskHandler call(caller.get(),
                                           TestCall("slow-" + std::to_string(i), "HangTestServiceTimeout", hang,
                                                    "rsp-slow-" + std::to_string(i)),
                                           "test_rpc", false, 30);
    ASSERT_TRUE(call.EnqueueTask().ok());
  }
  kuv::testing::Resume(worker);

  // While the first calls run, what the worker has taken (in flight on
  // redis) never goes past what its pool can start or queue: one batch.
  const long long batch = kuv::infra::DequeueLimit(kuv::infra::TaskqueueOptions{});
  long long most = 0;
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    most = std::max(most, kuv::testing::InFlightCount(shard, "test_rpc"));
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GT(most, 0);
  EXPECT_LE(most, batch);
}

// 20 calls of the test role's slow method while the worker is stopped with
// SIGTERM, or SIGHUP as a closed terminal sends it: the pool runs 16 of them,
// 4 wait in its queue. Calls shorter than the grace end as usual; calls that
// outlast it are answered with the stop's error at its end, well before
// their callers' 5 s time-out.
TEST_F(Stack, APlainStopAnswersTheCallsItRunsAndHandsBackItsLine) {
  struct Case {
    const char* name;
    int running_secs;  // the pool's 16 calls
    int queued_secs;   // the 4 it queues
    int grace_secs;
    bool replied;  // else the stop's error
    int signal;
  };
  const Case cases[] = {
      {"calls that end within the grace", 2, 1, 10, true, SIGTERM},
      {"calls that outlast the grace, stopped by SIGHUP", 4, 4, 1, false, SIGHUP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path log = root_ / (std::string("stop-") + std::to_string(c.grace_secs) + ".log");
    const pid_t worker = StartWorker("stop-1", "test", log, {}, {"--stop_grace_secs=" + std::to_string(c.grace_secs)});
    ASSERT_TRUE(WaitForText(log, "Entering Main Event Loop...", 20s)) << ReadText(log);
    auto caller = Caller();
    ASSERT_NE(caller, nullptr);
    kuv::infra::RedisClient& shard = *caller->ShardOf("test_rpc").client;

    // The pool's 16 calls first, then the 4 it queues: each call's 5 s
    // time-out runs from its own send, so a worker slow to start the first
    // ones on a loaded machine does not use up the time of the last ones,
    // and the first ones still run while the last ones are taken.
    constexpr int kRunning = 16;
    constexpr int kCalls = 20;
    std::vector<std::future<absl::Status>> calls;
    auto send = [&](int n, int secs) {
      for (int i = 0; i < n; ++i) {
        calls.push_back(std::async(std::launch::async, [&caller, secs] {
          HangTestParameters hang;
          hang.set_timeout(secs);
          HangTestResponse r;
          return caller->Invoke({}, "/TestRpcService/HangTestServiceTimeout", hang, &r);
        }));
      }
    };
    send(kRunning, c.running_secs);
    ASSERT_TRUE(
        kuv::testing::WaitFor([&] { return Occurrences(ReadText(log), "HangTestServiceTimeout Called") >= kRunning; }, 20s))
        << ReadText(log);
    send(kCalls - kRunning, c.queued_secs);
    // Every call is in the worker's hands: none waits on redis.
    ASSERT_TRUE(kuv::testing::WaitFor(
        [&] {
          return kuv::testing::InFlightCount(shard, "test_rpc") == kCalls && Integer(shard, {"LLEN", "q:test_rpc"}) == 0;
        },
        20s))
        << ReadText(log);
    ::kill(worker, c.signal);
    // The 4 read and not begun go back to the queue at once, for a live
    // worker of the role (none here: their callers time out); the stop
    // spends its grace only on what runs.
    EXPECT_TRUE(kuv::testing::WaitFor(
        [&] {
          return Integer(shard, {"LLEN", "q:test_rpc"}) == 3 * (kCalls - kRunning);
        },
        std::chrono::seconds(c.grace_secs) + 500ms))
        << ReadText(log);
    for (size_t i = 0; i < calls.size(); ++i) {
      const absl::Status st = calls[i].get();
      if (i >= kRunning) {
        EXPECT_FALSE(st.ok());
        EXPECT_NE(st.message(), "the worker stopped before the call finished") << st;
      } else if (c.replied) {
        EXPECT_TRUE(st.ok()) << st;
      } else {
        // Answered by the stop, not left to the caller's time-out ("redis: nil").
        EXPECT_EQ(st.message(), "the worker stopped before the call finished") << st;
      }
    }
    EXPECT_EQ(ExitStatusWithin(worker, 30s), 0) << ReadText(log);
    std::erase(workers_, worker);
    const std::string out = ReadText(log);
    EXPECT_THAT(out, ::testing::HasSubstr("stopping (signal " + std::to_string(c.signal) + ")"));
    // All 4 counted as handed back at the stop: one whose dequeue reply was
    // still on its way as the stop began goes back as it comes.
    EXPECT_THAT(out, ::testing::AnyOf(::testing::HasSubstr("(4 of them read and not begun, handed back at the stop)"),
                                      ::testing::HasSubstr("(4 read and not begun handed back at the stop)")));
    EXPECT_EQ(Occurrences(out, "Entering Main Event Loop..."), 1);
    // The line says who serves what it handed back, and when a successor
    // of this worker's uuid would.
    EXPECT_THAT(out, ::testing::HasSubstr("handed back to their queues, 0 not yet (a store did not answer); a live "
                                          "worker of the role serves them now, a successor of this worker only once "
                                          "this run has ended (within "));
    // Nothing is left in flight on redis; the line waits on its queue.
    EXPECT_EQ(kuv::testing::InFlightCount(shard, "test_rpc"), 0);
    // Three list entries a task: uuid, header, payload.
    EXPECT_EQ(Integer(shard, {"LLEN", "q:test_rpc"}), 3 * (kCalls - kRunning));
    ASSERT_EQ(Integer(shard, {"DEL", "q:test_rpc"}), 1);
  }
}

// An idle worker stopped with SIGTERM ends its waiting pops at once, not at
// the end of their poll (5 s, just begun), and exits.
TEST_F(Stack, AnIdleWorkerStopsAtOnce) {
  const fs::path log = root_ / "idle.log";
  const pid_t worker = StartWorker("idle-1", "test", log);
  ASSERT_TRUE(WaitForText(log, "Entering Main Event Loop...", 20s)) << ReadText(log);
  kuv::infra::RedisClient shard("127.0.0.1", shard_->port());
  kuv::infra::RedisClient store("127.0.0.1", store_->port());
  // Every pop of its loops waits: two for calls and one for its own queues,
  // on each redis.
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return BlockedClients(shard) == 3 && BlockedClients(store) == 3; }, 10s))
      << BlockedClients(shard) << " " << BlockedClients(store);
  const auto stop = std::chrono::steady_clock::now();
  ::kill(worker, SIGTERM);
  EXPECT_EQ(ExitStatusWithin(worker, 30s), 0) << ReadText(log);
  std::erase(workers_, worker);
  const auto took = std::chrono::steady_clock::now() - stop;
  EXPECT_LT(took, 2500ms) << "the stop waited for the pops' poll";
  EXPECT_THAT(ReadText(log), ::testing::HasSubstr("stopping (signal 15)"));
}

// A worker restarted while calls keep coming: SIGTERM, and a successor
// (same uuid) started 0.5 s later, during the stop, or as a supervisor
// does, once the old one has exited. Every call is answered within its
// caller's wait (5 s): the calls sent meanwhile wait for the old worker's
// stop and the successor's start, no longer.
TEST_F(Stack, ASuccessorStartedDuringOrAfterTheStopAnswersEveryCall) {
  struct Case {
    const char* name;
    bool after_exit;
  };
  for (const Case& c : {Case{"0.5 s after the SIGTERM", false}, Case{"once the old worker exited", true}}) {
    SCOPED_TRACE(c.name);
    const std::string tag = c.after_exit ? "after" : "during";
    const fs::path first_log = root_ / ("first-" + tag + ".log");
    const pid_t first = StartWorker("restart-1", "test", first_log);
    ASSERT_TRUE(WaitForText(first_log, "Entering Main Event Loop...", 20s)) << ReadText(first_log);
    auto caller = Caller();
    ASSERT_NE(caller, nullptr);

    // Four callers, one Ping after another, until told to stop; each
    // call's outcome and how long it took.
    struct Outcome {
      absl::Status status;
      std::chrono::milliseconds took;
    };
    std::atomic<bool> calling{true};
    std::mutex mu;
    std::vector<Outcome> outcomes;
    std::vector<std::jthread> callers;
    // However the case ends (a failed assertion, a caller that cannot
    // start), the callers stop before they are joined.
    absl::Cleanup stop_calling = [&] { calling = false; };
    for (int n = 0; n < 4; ++n) {
      callers.emplace_back([&, n] {
        for (int i = 0; calling; ++i) {
          PingReq ping;
          ping.set_uuid(tag + std::to_string(n) + "-" + std::to_string(i));
          ping.set_size_in_bytes(1);
          ping.set_count(1);
          PingRsp rsp;
          const auto start = std::chrono::steady_clock::now();
          absl::Status st = caller->Invoke({}, "/TestRpcService/Ping", ping, &rsp);
          const auto took =
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
          {
            std::lock_guard lock(mu);
            outcomes.push_back({std::move(st), took});
          }
          std::this_thread::sleep_for(10ms);
        }
      });
    }
    const auto count = [&] {
      std::lock_guard lock(mu);
      return outcomes.size();
    };
    ASSERT_TRUE(kuv::testing::WaitFor([&] { return count() >= 20; }, 10s));
    ::kill(first, SIGTERM);
    if (c.after_exit) {
      EXPECT_EQ(ExitStatusWithin(first, 30s), 0) << ReadText(first_log);
    } else {
      std::this_thread::sleep_for(500ms);
    }
    const fs::path next_log = root_ / ("next-" + tag + ".log");
    const pid_t next = StartWorker("restart-1", "test", next_log);
    ASSERT_TRUE(WaitForText(next_log, "Entering Main Event Loop...", 30s)) << ReadText(next_log);
    if (!c.after_exit) EXPECT_EQ(ExitStatusWithin(first, 30s), 0) << ReadText(first_log);
    std::erase(workers_, first);
    // The successor serves a while.
    const size_t served = count();
    ASSERT_TRUE(kuv::testing::WaitFor([&] { return count() >= served + 40; }, 20s));
    calling = false;
    callers.clear();

    int failed = 0;
    std::chrono::milliseconds longest{0};
    for (const Outcome& o : outcomes) {
      if (!o.status.ok()) ++failed;
      longest = std::max(longest, o.took);
    }
    EXPECT_EQ(failed, 0) << "of " << outcomes.size() << " calls";
    EXPECT_LT(longest, 5s);
    kuv::testing::KillAndReap(next);
    std::erase(workers_, next);
  }
}

// A signal repeated within a second is the same stop: timeout(1) and some
// supervisors signal the worker and then its process group, a millisecond
// apart, and the worker must still let its calls finish. A second signal
// that comes later is an operator's, and ends the worker at once.
TEST_F(Stack, ASecondSignalEndsTheWorkerAtOnceUnlessItRepeatsTheFirst) {
  struct Case {
    const char* name;
    std::chrono::milliseconds apart;
    int call_secs;
    int exit_status;
    bool call_ok;  // else it is cut off by the exit
  };
  const Case cases[] = {
      {"two signals 1 ms apart: one graceful stop", 1ms, 2, 0, true},
      {"two signals 2 s apart: the second ends it at once", 2s, 30, 128 + SIGTERM, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path log = root_ / ("twice-" + std::to_string(c.apart.count()) + ".log");
    const pid_t worker = StartWorker("twice-1", "test", log, {}, {"--stop_grace_secs=60"});
    ASSERT_TRUE(WaitForText(log, "Entering Main Event Loop...", 20s)) << ReadText(log);
    auto caller = Caller();
    ASSERT_NE(caller, nullptr);
    // A call that holds the stop: shorter than the grace in the first case,
    // longer than the test waits in the second.
    auto pending = std::async(std::launch::async, [&] {
      HangTestParameters hang;
      hang.set_timeout(c.call_secs);
      HangTestResponse r;
      return caller->Invoke({}, "/TestRpcService/HangTestServiceTimeout", hang, &r);
    });
    ASSERT_TRUE(WaitForText(log, "HangTestServiceTimeout Called", 10s)) << ReadText(log);
    ::kill(worker, SIGTERM);
    // The second once the first was taken: two signals pending at once are
    // one to the kernel, and the worker would see a single stop.
    ASSERT_TRUE(WaitForText(log, "stopping (signal 15)", 10s)) << ReadText(log);
    std::this_thread::sleep_for(c.apart);
    ::kill(worker, SIGTERM);
    EXPECT_EQ(ExitStatusWithin(worker, 30s), c.exit_status) << ReadText(log);
    std::erase(workers_, worker);
    const std::string out = ReadText(log);
    EXPECT_EQ(Occurrences(out, "stopping (signal 15)"), 1) << out;
    if (c.exit_status == 0) {
      EXPECT_THAT(out, ::testing::HasSubstr("signal 15 again within a second of the first: the same stop"));
      EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("stopping at once")));
      EXPECT_THAT(out, ::testing::HasSubstr("] stopped"));
    } else {
      EXPECT_THAT(out, ::testing::HasSubstr("stopping at once (signal 15)"));
    }
    const absl::Status st = pending.get();
    EXPECT_EQ(st.ok(), c.call_ok) << st;
  }
}

}  // namespace

namespace {

// A worker killed (SIGKILL) while it runs 16 slow calls and holds 4 more in
// its pool's queue, and a successor under the same uuid: the successor puts
// the 4 it never began back on the queue before it takes anything and runs
// them; the 16 begun are not run a second time (their callers time out).
TEST_F(Stack, ASuccessorRunsTheCallsAKilledWorkerNeverBeganAndNotTheOthers) {
  const fs::path log = root_ / "test-killed.log";
  const pid_t worker = StartWorker("test-kill-calls", "test", log);
  ASSERT_TRUE(WaitForText(log, "Entering Main Event Loop...", 20s)) << ReadText(log);
  auto caller = Caller();
  ASSERT_NE(caller, nullptr);
  kuv::infra::RedisClient& shard = *caller->ShardOf("test_rpc").client;
  HangTestParameters hang;
  // Long enough that none of the 16 has ended when the kill comes.
  hang.set_timeout(6);
  constexpr int kCalls = 20;
  for (int i = 0; i < kCalls; ++i) {
    kuv::infra::ClientSideTaskHandler call(
        caller.get(), TestCall("kill-" + std::to_string(i), "HangTestServiceTimeout", hang, "rsp-kill-" + std::to_string(i)),
        "test_rpc", false, 30);
    ASSERT_TRUE(call.EnqueueTask().ok());
  }
  // The pool runs 16 at once; the others wait in its queue.
  constexpr std::string_view kCalled = "TestRpcService::HangTestServiceTimeout Called...";
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return Occurrences(ReadText(log), kCalled) == 16; }, 10s))
      << ReadText(log);
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return kuv::testing::InFlightCount(shard, "test_rpc") == kCalls; }, 5s));
  ::kill(worker, SIGKILL);
  ASSERT_EQ(ExitStatusWithin(worker, 10s), -1);
  EXPECT_EQ(Occurrences(ReadText(log), kCalled), 16);

  const fs::path next_log = root_ / "test-successor.log";
  StartWorker("test-kill-calls", "test", next_log);
  ASSERT_TRUE(WaitForText(next_log, "Entering Main Event Loop...", 20s)) << ReadText(next_log);
  EXPECT_THAT(ReadText(next_log),
              ::testing::HasSubstr("task queue: put back 4 tasks that an earlier run of this worker held (16 calls "
                                   "it had begun not run again)"));
  // The 4 never begun are answered; nothing is left in flight.
  auto answered = [&] {
    int n = 0;
    for (int i = 0; i < kCalls; ++i) n += Integer(shard, {"LLEN", "q:rsp-kill-" + std::to_string(i)}) > 0 ? 1 : 0;
    return n;
  };
  EXPECT_TRUE(kuv::testing::WaitFor([&] { return answered() == 4; }, 40s)) << answered();
  EXPECT_TRUE(kuv::testing::WaitFor([&] { return kuv::testing::InFlightCount(shard, "test_rpc") == 0; }, 10s));
  // Nothing waits and nothing is in flight any more: no begun call can come
  // round again, and the successor ran only the 4.
  EXPECT_EQ(Integer(shard, {"LLEN", "q:test_rpc"}), 0);
  EXPECT_EQ(answered(), 4);
  EXPECT_EQ(Occurrences(ReadText(next_log), kCalled), 4);
}

}  // namespace

namespace {

// Enqueues `n` slow calls ("<prefix>-<i>", each answered on "rsp-<prefix>-<i>")
// that hang for `secs`.
void EnqueueHangs(kuv::infra::Taskqueue& caller, const std::string& prefix, int n, int secs) {
  HangTestParameters hang;
  hang.set_timeout(secs);
  for (int i = 0; i < n; ++i) {
    const std::string uuid = prefix + "-" + std::to_string(i);
    kuv::infra::ClientSideTaskHandler call(&caller, TestCall(uuid, "HangTestServiceTimeout", hang, "rsp-" + uuid),
                                           "test_rpc", false, 60);
    ASSERT_TRUE(call.EnqueueTask().ok());
  }
}

// The replies each of the `n` calls of EnqueueHangs got: {answered once,
// answered more than once}.
std::pair<int, int> Replies(kuv::infra::RedisClient& shard, const std::string& prefix, int n) {
  int once = 0, more = 0;
  for (int i = 0; i < n; ++i) {
    const long long got = Integer(shard, {"LLEN", "q:rsp-" + prefix + "-" + std::to_string(i)});
    if (got == 1) ++once;
    if (got > 1) ++more;
  }
  return {once, more};
}

constexpr std::string_view kHangCalled = "TestRpcService::HangTestServiceTimeout Called...";

// A worker holds 16 begun calls and 5 waiting ones when a second worker
// starts under its uuid: the second finds the first's lease renewed, says
// it waits, and ends after a lease's length with one line naming the uuid;
// it puts nothing back and runs nothing. Every call runs once, on the
// first worker, and each caller gets one reply.
TEST_F(Stack, ASecondLiveWorkerUnderOneUuidEndsAndNoCallRunsTwice) {
  const fs::path log = root_ / "lease-first.log";
  const pid_t first = StartWorker("lease-1", "test", log);
  ASSERT_TRUE(WaitForText(log, "Entering Main Event Loop...", 20s)) << ReadText(log);
  auto caller = Caller();
  ASSERT_NE(caller, nullptr);
  kuv::infra::RedisClient& shard = *caller->ShardOf("test_rpc").client;
  constexpr int kCalls = 21;
  // Long enough that the first 16 still run when the second worker ends.
  ASSERT_NO_FATAL_FAILURE(EnqueueHangs(*caller, "twice", kCalls, 9));
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return Occurrences(ReadText(log), kHangCalled) == 16; }, 10s))
      << ReadText(log);
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return kuv::testing::InFlightCount(shard, "test_rpc") == kCalls; }, 5s));

  const fs::path second_log = root_ / "lease-second.log";
  const pid_t second = StartWorker("lease-1", "test", second_log);
  EXPECT_NE(ExitStatusWithin(second, 30s), 0);
  std::erase(workers_, second);
  const std::string out = ReadText(second_log);
  EXPECT_EQ(Occurrences(out, "of worker lease-1 holds its lease on Redis Client"), 1) << out;
  EXPECT_EQ(Occurrences(out, "this start takes the lease on no store until it has lapsed on every one"), 1) << out;
  EXPECT_EQ(Occurrences(out, "worker uuid lease-1 is used by another process: its run "), 1) << out;
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("put back")));
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("Entering Main Event Loop...")));
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("Check failure")));
  EXPECT_EQ(Occurrences(out, std::string(kHangCalled)), 0) << out;

  // The first worker answers all 21, once each, and runs each once.
  EXPECT_TRUE(kuv::testing::WaitFor([&] { return Replies(shard, "twice", kCalls).first == kCalls; }, 40s))
      << Replies(shard, "twice", kCalls).first;
  EXPECT_EQ(Replies(shard, "twice", kCalls).second, 0);
  EXPECT_EQ(Occurrences(ReadText(log), kHangCalled), kCalls);
  EXPECT_TRUE(kuv::testing::WaitFor([&] { return kuv::testing::InFlightCount(shard, "test_rpc") == 0; }, 10s));
  EXPECT_THAT(ReadText(log), ::testing::Not(::testing::HasSubstr("was taken over")));
  (void)first;
}

// A worker paused (SIGSTOP) longer than its lease while it holds 16 begun
// calls and 5 waiting ones: a successor under its uuid takes the lease over
// and runs the 5. Resumed, the first lets its 16 running calls finish, runs
// none of the 5, says once that its lease was taken over, takes no further
// call, and ends with status 3 and one line naming its uuid and the run
// that took over: the next calls all go to the successor.
TEST_F(Stack, AWorkerPausedPastItsLeaseRunsNothingItsSuccessorTookOver) {
  const fs::path log = root_ / "paused-first.log";
  const pid_t first = StartWorker("lease-2", "test", log);
  ASSERT_TRUE(WaitForText(log, "Entering Main Event Loop...", 20s)) << ReadText(log);
  auto caller = Caller();
  ASSERT_NE(caller, nullptr);
  kuv::infra::RedisClient& shard = *caller->ShardOf("test_rpc").client;
  constexpr int kCalls = 21;
  ASSERT_NO_FATAL_FAILURE(EnqueueHangs(*caller, "paused", kCalls, 3));
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return Occurrences(ReadText(log), kHangCalled) == 16; }, 10s))
      << ReadText(log);
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return kuv::testing::InFlightCount(shard, "test_rpc") == kCalls; }, 5s));
  ::kill(first, SIGSTOP);
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return AllThreadsStopped(first); }, 5s));

  const fs::path next_log = root_ / "paused-next.log";
  const pid_t next = StartWorker("lease-2", "test", next_log);
  ASSERT_TRUE(WaitForText(next_log, "Entering Main Event Loop...", 30s)) << ReadText(next_log);
  EXPECT_THAT(ReadText(next_log),
              ::testing::HasSubstr("task queue: put back 5 tasks that an earlier run of this worker held (16 calls "
                                   "it had begun not run again)"));
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return Occurrences(ReadText(next_log), kHangCalled) == 5; }, 10s))
      << ReadText(next_log);
  kuv::testing::Resume(first);
  // The 16 begun finish on the first worker and are answered; then it ends.
  EXPECT_TRUE(kuv::testing::WaitFor([&] { return Replies(shard, "paused", kCalls).first == kCalls; }, 30s))
      << Replies(shard, "paused", kCalls).first << "; " << ThreadStates(first);
  EXPECT_EQ(ExitStatusWithin(first, 30s), 3) << ReadText(log);
  std::erase(workers_, first);

  // Later calls: all to the successor.
  constexpr int kLater = 10;
  ASSERT_NO_FATAL_FAILURE(EnqueueHangs(*caller, "later", kLater, 0));
  EXPECT_TRUE(kuv::testing::WaitFor([&] { return Replies(shard, "later", kLater).first == kLater; }, 30s))
      << Replies(shard, "later", kLater).first;
  const std::string out = ReadText(log);
  EXPECT_EQ(Occurrences(out, std::string(kHangCalled)), 16) << out;
  EXPECT_EQ(Occurrences(out, "of worker lease-2 was taken over on Redis Client"), 1) << out;
  EXPECT_EQ(Occurrences(out, "this run takes no more tasks, finishes the calls it has begun and then ends"), 1) << out;
  EXPECT_EQ(Occurrences(out, "worker lease-2 ends (status 3): its lease was taken over by run "), 1) << out;
  // A dequeue the store refused for the other run's lease is that, not a
  // lost reply.
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("DequeueTask failed")));
  EXPECT_EQ(Occurrences(ReadText(next_log), kHangCalled), 5 + kLater);
  EXPECT_EQ(Replies(shard, "paused", kCalls).second, 0);
  EXPECT_EQ(Replies(shard, "later", kLater).second, 0);
  (void)next;
}

// One-way calls of the test role's TestOrder, uuids "<prefix>-<i>", queued
// as a caller's enqueue writes them (no reply is waited for).
void EnqueueOrders(kuv::infra::Taskqueue& caller, const std::string& prefix, int n, int tens_of_ms = 0) {
  for (int i = 0; i < n; ++i) {
    const std::string uuid = prefix + "-" + std::to_string(i);
    PingReq req;
    req.set_uuid(uuid);
    req.set_size_in_bytes(tens_of_ms);
    req.set_count(0);
    std::unique_ptr<TaskBase> task = TestCall(uuid, "TestOrder", req, "");
    task->set_type(TASK_TYPE_NOTIFICATION);
    kuv::infra::ClientSideTaskHandler send(&caller, std::move(task), "test_rpc", false, 60);
    ASSERT_TRUE(send.EnqueueTask().ok());
  }
}

// How many of EnqueueOrders' calls ran in the worker of `log`.
int OrdersRun(const fs::path& log, const std::string& prefix, int n) {
  const std::string out = ReadText(log);
  int runs = 0;
  for (int i = 0; i < n; ++i) {
    runs += Occurrences(out, "TestRpcService::TestOrder Called... (request " + prefix + "-" + std::to_string(i) + ")");
  }
  return runs;
}

// A busy worker of the role: 16 calls of `slot_secs` in its run slots and,
// read and waiting behind them, 10 two-way calls ("<tag>-line") and 10
// one-way ones ("<tag>-oneway"), none left on the queue.
void FillSlotsAndLine(kuv::infra::Taskqueue& caller, kuv::infra::RedisClient& shard, const fs::path& log,
                      const std::string& tag, int slot_secs) {
  // Begun calls an earlier worker left (its run's, cut by its end).
  const long long before = kuv::testing::InFlightCount(shard, "test_rpc");
  ASSERT_NO_FATAL_FAILURE(EnqueueHangs(caller, tag + "-slots", 16, slot_secs));
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return Occurrences(ReadText(log), kHangCalled) == 16; }, 20s))
      << ReadText(log);
  ASSERT_NO_FATAL_FAILURE(EnqueueHangs(caller, tag + "-line", 10, 0));
  ASSERT_NO_FATAL_FAILURE(EnqueueOrders(caller, tag + "-oneway", 10));
  ASSERT_TRUE(kuv::testing::WaitFor(
      [&] {
        return kuv::testing::InFlightCount(shard, "test_rpc") == before + 36 &&
               Integer(shard, {"LLEN", "q:test_rpc"}) == 0;
      },
      20s))
      << kuv::testing::InFlightCount(shard, "test_rpc") << "\n"
      << ReadText(log);
}

// A worker stalls (SIGSTOP) with calls read and not begun in its line, a
// live worker of the role under another uuid beside it. Once the stalled
// run's lease has stayed lapsed for a lease's length while the store
// answered it, the live worker puts that line back, runs it, and takes the
// stalled run's lease over there: the stalled run, resumed, runs the calls
// it had begun (no other run will), begins none of its line, and ends as
// taken over. Every call runs once.
TEST_F(Stack, ALiveWorkerOfAnotherUuidRunsTheLineOfAStalledOne) {
  const fs::path log = root_ / "stalled.log";
  const pid_t stalled = StartWorker("line-stalled", "test", log);
  ASSERT_TRUE(WaitForText(log, "Entering Main Event Loop...", 20s)) << ReadText(log);
  auto caller = Caller();
  ASSERT_NE(caller, nullptr);
  kuv::infra::RedisClient& shard = *caller->ShardOf("test_rpc").client;
  ASSERT_NO_FATAL_FAILURE(FillSlotsAndLine(*caller, shard, log, "stall", 4));
  ASSERT_TRUE(kuv::testing::Freeze(stalled));
  const fs::path live_log = root_ / "live.log";
  StartWorker("line-live", "test", live_log);
  ASSERT_TRUE(WaitForText(live_log, "Entering Main Event Loop...", 20s)) << ReadText(live_log);

  EXPECT_TRUE(kuv::testing::WaitFor([&] { return Replies(shard, "stall-line", 10).first == 10; }, 30s))
      << Replies(shard, "stall-line", 10).first << "\n"
      << ReadText(live_log);
  EXPECT_TRUE(kuv::testing::WaitFor([&] { return OrdersRun(live_log, "stall-oneway", 10) == 10; }, 10s))
      << ReadText(live_log);
  EXPECT_THAT(ReadText(live_log), ::testing::HasSubstr("put back 20 tasks that worker line-stalled "
                                                       "left taken and not begun (its lease "
                                                       "there lapsed"));
  kuv::testing::Resume(stalled);
  // Its begun calls end and are answered; then it ends as taken over.
  EXPECT_TRUE(kuv::testing::WaitFor([&] { return Replies(shard, "stall-slots", 16).first == 16; }, 30s))
      << ReadText(log);
  EXPECT_EQ(ExitStatusWithin(stalled, 30s), 3) << ReadText(log);
  std::erase(workers_, stalled);
  const std::string out = ReadText(log);
  EXPECT_EQ(Occurrences(out, std::string(kHangCalled)), 16) << out;
  EXPECT_EQ(OrdersRun(log, "stall-oneway", 10), 0) << out;
  EXPECT_THAT(out, ::testing::HasSubstr("worker line-stalled ends (status 3): "
                                        "its lease was taken over by run "));
  EXPECT_EQ(Occurrences(ReadText(live_log), std::string(kHangCalled)), 10);
  EXPECT_EQ(OrdersRun(live_log, "stall-oneway", 10), 10);
  EXPECT_EQ(Replies(shard, "stall-line", 10).second, 0);
  EXPECT_EQ(Replies(shard, "stall-slots", 16).second, 0);
  EXPECT_EQ(kuv::testing::InFlightCount(shard, "test_rpc"), 0);
}

// A busy worker stopped (SIGTERM) while the task-queue store stalls
// (SIGSTOP) from the stop on, a live worker of the role under another uuid
// beside it: a short hiccup within a grace of 0, and a stall that outlasts
// the grace (the stop cannot hand its line back, nor give its lease up).
// The stopping worker ends within its grace and about a second all the
// same, and its line reaches the live worker: every call of it runs once
// there, none in the stopped one, and no record is left taken.
TEST_F(Stack, AStopAcrossAStoreStallHandsItsLineToALiveWorker) {
  struct Case {
    const char* tag;
    int grace_secs;
    std::chrono::milliseconds stall;
  };
  for (const Case& c : {Case{"hiccup", 0, 500ms}, Case{"outlasts", 1, 4000ms}}) {
    SCOPED_TRACE(c.tag);
    const fs::path log = root_ / (std::string(c.tag) + "-stopping.log");
    const pid_t stopping = StartWorker(std::string("stop-") + c.tag, "test", log, {},
                                       {"--stop_grace_secs=" + std::to_string(c.grace_secs)});
    ASSERT_TRUE(WaitForText(log, "Entering Main Event Loop...", 20s)) << ReadText(log);
    auto caller = Caller();
    ASSERT_NE(caller, nullptr);
    kuv::infra::RedisClient& shard = *caller->ShardOf("test_rpc").client;
    ASSERT_NO_FATAL_FAILURE(FillSlotsAndLine(*caller, shard, log, c.tag, 30));
    const fs::path live_log = root_ / (std::string(c.tag) + "-live.log");
    const pid_t live = StartWorker(std::string("live-") + c.tag, "test", live_log);
    ASSERT_TRUE(WaitForText(live_log, "Entering Main Event Loop...", 20s)) << ReadText(live_log);

    ASSERT_TRUE(kuv::testing::Freeze(shard_->pid()));
    const auto stop = std::chrono::steady_clock::now();
    ::kill(stopping, SIGTERM);
    const int status = ExitStatusWithin(stopping, std::chrono::seconds(c.grace_secs) + c.stall + 5s);
    const auto took = std::chrono::steady_clock::now() - stop;
    if (took < c.stall) std::this_thread::sleep_for(c.stall - took);
    kuv::testing::Resume(shard_->pid());
    EXPECT_EQ(status, 0) << ReadText(log);
    std::erase(workers_, stopping);
    EXPECT_LT(took, std::chrono::seconds(c.grace_secs) + 2s) << ReadText(log);

    const std::string line = std::string(c.tag) + "-line";
    const std::string oneway = std::string(c.tag) + "-oneway";
    EXPECT_TRUE(kuv::testing::WaitFor([&] { return Replies(shard, line, 10).first == 10; }, 40s))
        << Replies(shard, line, 10).first << "\n"
        << ReadText(live_log);
    EXPECT_TRUE(kuv::testing::WaitFor([&] { return OrdersRun(live_log, oneway, 10) == 10; }, 10s))
        << ReadText(live_log);
    EXPECT_EQ(OrdersRun(log, oneway, 10), 0) << ReadText(log);
    EXPECT_EQ(Occurrences(ReadText(log), std::string(kHangCalled)), 16);
    EXPECT_EQ(Occurrences(ReadText(live_log), std::string(kHangCalled)), 10);
    EXPECT_EQ(Replies(shard, line, 10).second, 0);
    // The live worker drops each call once it has run (a one-way call's
    // drop comes a moment after the line that says it ran).
    const std::string live_node = std::string("live-") + c.tag;
    EXPECT_TRUE(kuv::testing::WaitFor(
        [&] { return kuv::testing::InFlightOfNode(shard, "test_rpc", live_node).records == 0; }, 10s))
        << kuv::testing::InFlightOfNode(shard, "test_rpc", live_node).records;
    // At most the calls the stopping run had begun stay taken, its run's
    // (cut by its end): none of its line is left for a later put-back to
    // run a second time.
    const kuv::testing::NodeInFlight stopped = kuv::testing::InFlightOfNode(shard, "test_rpc", std::string("stop-") + c.tag);
    EXPECT_LE(stopped.records, 16);
    EXPECT_EQ(stopped.not_begun, 0);
    EXPECT_THAT(ReadText(log), ::testing::HasSubstr("task queue: stopped: "));
    kuv::testing::KillAndReap(live);
    std::erase(workers_, live);
  }
}

// The task-queue store stalls while a stop spends its grace on two-way
// calls: the stop still ends within its grace and about a second, and its
// last line counts what it left in the store that did not answer, both the
// calls that outlast the grace and those that ended during the stall, whose
// replies the store never answered (it holds them taken still).
TEST_F(Stack, AStopEndsWithinItsGraceWhenTheStoreStallsDuringIt) {
  struct Case {
    const char* tag;
    int call_secs;
    int grace_secs;
  };
  for (const Case& c : {Case{"outlast", 30, 3}, Case{"end-in-stall", 3, 4}}) {
    SCOPED_TRACE(c.tag);
    const fs::path log = root_ / (std::string(c.tag) + "-stall-in-grace.log");
    const pid_t worker = StartWorker(std::string("stall-grace-") + c.tag, "test", log, {},
                                     {"--stop_grace_secs=" + std::to_string(c.grace_secs)});
    ASSERT_TRUE(WaitForText(log, "Entering Main Event Loop...", 20s)) << ReadText(log);
    auto caller = Caller();
    ASSERT_NE(caller, nullptr);
    ASSERT_NO_FATAL_FAILURE(EnqueueHangs(*caller, c.tag, 16, c.call_secs));
    ASSERT_TRUE(kuv::testing::WaitFor([&] { return Occurrences(ReadText(log), kHangCalled) == 16; }, 20s))
        << ReadText(log);
    const auto stop = std::chrono::steady_clock::now();
    ::kill(worker, SIGTERM);
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(kuv::testing::Freeze(shard_->pid()));
    absl::Cleanup resume = [&] { kuv::testing::Resume(shard_->pid()); };
    const int status = ExitStatusWithin(worker, 20s);
    const auto took = std::chrono::steady_clock::now() - stop;
    kuv::testing::Resume(shard_->pid());
    EXPECT_EQ(status, 0) << ReadText(log);
    std::erase(workers_, worker);
    EXPECT_LT(took, std::chrono::seconds(c.grace_secs) + 1500ms) << ReadText(log);
    EXPECT_THAT(ReadText(log), ::testing::HasSubstr("16 left in a store that did not answer: 127.0.0.1:"))
        << ReadText(log);
  }
}

// A busy worker's one-way calls end while the task-queue store stalls:
// their drops carry the begins of the next calls of its line, and wait in
// the frozen store's sockets while the worker is stopped (SIGTERM, a grace
// of 1 s) or killed once they were sent. The store resumes before the run's
// lease there lapsed, as a short stall does: had it applied those begins,
// it would record calls begun for a run that ended, and the successor under
// the uuid would remove them unrun. They are past their time and refused,
// and the successor runs every call the stopped one did not. Every call
// runs once.
TEST_F(Stack, BeginsSentBeforeAStallAreNotAppliedForARunThatEnded) {
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal);
    const std::string tag = signal == SIGTERM ? "late-term" : "late-kill";
    const fs::path log = root_ / (tag + "-first.log");
    const pid_t first = StartWorker(tag, "test", log, {}, {"--stop_grace_secs=1"});
    ASSERT_TRUE(WaitForText(log, "Entering Main Event Loop...", 20s)) << ReadText(log);
    auto caller = Caller();
    ASSERT_NE(caller, nullptr);
    constexpr int kCalls = 48;
    ASSERT_NO_FATAL_FAILURE(EnqueueOrders(*caller, tag, kCalls, 30));
    ASSERT_TRUE(kuv::testing::WaitFor([&] { return OrdersRun(log, tag, kCalls) >= 16; }, 20s)) << ReadText(log);
    ASSERT_TRUE(kuv::testing::Freeze(shard_->pid()));
    const auto frozen = std::chrono::steady_clock::now();
    absl::Cleanup resume = [&] { kuv::testing::Resume(shard_->pid()); };
    // The running calls (0.3 s each) have ended and sent their drops by the
    // kill; the stop comes while they may still run.
    std::this_thread::sleep_for(signal == SIGTERM ? 250ms : 1000ms);
    ::kill(first, signal);
    // The lease the run renewed each second before the stall lasts 4-5 s
    // into it: the store resumes while it is still the run's, once the run
    // ended (the stop's grace and about a second).
    const auto resume_at = frozen + 3500ms;
    const int status =
        ExitStatusWithin(first, std::chrono::duration_cast<std::chrono::milliseconds>(resume_at - frozen) - 250ms);
    std::this_thread::sleep_until(resume_at);
    kuv::testing::Resume(shard_->pid());
    std::erase(workers_, first);
    EXPECT_EQ(status, signal == SIGTERM ? 0 : -1) << ReadText(log);
    const fs::path next_log = root_ / (tag + "-next.log");
    const pid_t next = StartWorker(tag, "test", next_log);
    ASSERT_TRUE(WaitForText(next_log, "Entering Main Event Loop...", 30s)) << ReadText(next_log);
    EXPECT_TRUE(kuv::testing::WaitFor(
        [&] { return OrdersRun(log, tag, kCalls) + OrdersRun(next_log, tag, kCalls) >= kCalls; }, 30s))
        << OrdersRun(log, tag, kCalls) << " + " << OrdersRun(next_log, tag, kCalls) << "\n"
        << ReadText(next_log);
    // Each once.
    const std::string out = ReadText(log), next_out = ReadText(next_log);
    for (int i = 0; i < kCalls; ++i) {
      const std::string ran = "TestRpcService::TestOrder Called... (request " + tag + "-" + std::to_string(i) + ")";
      EXPECT_EQ(Occurrences(out, ran) + Occurrences(next_out, ran), 1) << ran;
    }
    kuv::testing::KillAndReap(next);
    std::erase(workers_, next);
  }
}

// A successor started under the uuid while a stop spends its grace on calls
// that run longer than a lease: the stopping run marked its lease as
// stopping, so the successor says once that it waits for it and starts once
// it has ended, rather than ending as "used by another process". Every call
// of the stopping run is answered by it.
TEST_F(Stack, ASuccessorStartedWhileAStopUsesItsGraceWaitsForIt) {
  const fs::path log = root_ / "stopping-first.log";
  const pid_t first = StartWorker("graceful-1", "test", log, {}, {"--stop_grace_secs=10"});
  ASSERT_TRUE(WaitForText(log, "Entering Main Event Loop...", 20s)) << ReadText(log);
  auto caller = Caller();
  ASSERT_NE(caller, nullptr);
  kuv::infra::RedisClient& shard = *caller->ShardOf("test_rpc").client;
  // Past the start's wait for a run that renews (a lease and a renewal).
  ASSERT_NO_FATAL_FAILURE(EnqueueHangs(*caller, "graceful", 16, 8));
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return Occurrences(ReadText(log), kHangCalled) == 16; }, 20s))
      << ReadText(log);
  ::kill(first, SIGTERM);
  std::this_thread::sleep_for(500ms);
  const fs::path next_log = root_ / "stopping-next.log";
  const pid_t next = StartWorker("graceful-1", "test", next_log);
  EXPECT_EQ(ExitStatusWithin(first, 30s), 0) << ReadText(log);
  std::erase(workers_, first);
  EXPECT_TRUE(WaitForText(next_log, "Entering Main Event Loop...", 30s)) << ReadText(next_log);
  const std::string out = ReadText(next_log);
  EXPECT_EQ(Occurrences(out, "of worker graceful-1 is stopping"), 1) << out;
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("is used by another process"))) << out;
  EXPECT_EQ(Replies(shard, "graceful", 16).first, 16);
  EXPECT_EQ(Replies(shard, "graceful", 16).second, 0);
  kuv::testing::KillAndReap(next);
  std::erase(workers_, next);
}

// The task-queue shard stalls (SIGSTOP) longer than the lease and comes
// back: nobody took the lease meanwhile, so the worker takes it again, says
// so, and serves as before; it does not take itself for overtaken.
TEST_F(Stack, AShardStalledLongerThanTheLeaseIsServedAgain) {
  const fs::path log = root_ / "stall.log";
  StartWorker("lease-4", "test", log);
  ASSERT_TRUE(WaitForText(log, "Entering Main Event Loop...", 20s)) << ReadText(log);
  auto caller = Caller();
  ASSERT_NE(caller, nullptr);
  PingReq ping;
  ping.set_uuid("stall");
  ping.set_size_in_bytes(1);
  ping.set_count(1);
  PingRsp rsp;
  ASSERT_TRUE(caller->Invoke({}, "/TestRpcService/Ping", ping, &rsp).ok());
  ::kill(shard_->pid(), SIGSTOP);
  std::this_thread::sleep_for(7s);
  kuv::testing::Resume(shard_->pid());
  EXPECT_TRUE(kuv::testing::WaitFor([&] { return caller->Invoke({}, "/TestRpcService/Ping", ping, &rsp).ok(); }, 20s))
      << ReadText(log);
  EXPECT_TRUE(WaitForText(log, "had lapsed and no other run took it: taken again", 10s)) << ReadText(log);
  const std::string out = ReadText(log);
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("was taken over")));
  EXPECT_LE(Occurrences(out, "cannot renew the lease of worker lease-4"), 2) << out;
}

// The script store hangs (SIGSTOP) until the worker's renewal there fails
// by its i/o time-out, twice the lease: meanwhile the lease on the shard,
// which answers, is renewed and never lapses, and the shard serves.
TEST_F(Stack, AHungStoreLetsNoOtherStoresLeaseLapse) {
  const fs::path log = root_ / "hung-store.log";
  StartWorker("lease-5", "test", log);
  ASSERT_TRUE(WaitForText(log, "Entering Main Event Loop...", 20s)) << ReadText(log);
  auto caller = Caller();
  ASSERT_NE(caller, nullptr);
  auto& shard = *caller->ShardOf("test_rpc").client;
  ASSERT_GT(Integer(shard, {"PTTL", "qlease:lease-5"}), 0);
  ::kill(store_->pid(), SIGSTOP);
  absl::Cleanup resume = [&] { kuv::testing::Resume(store_->pid()); };
  long long least = Integer(shard, {"PTTL", "qlease:lease-5"});
  bool failed_there = false;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!failed_there && std::chrono::steady_clock::now() < until) {
    least = std::min(least, Integer(shard, {"PTTL", "qlease:lease-5"}));
    failed_there = ReadText(log).find("cannot renew the lease of worker lease-5") != std::string::npos;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(failed_there) << ReadText(log);
  EXPECT_GT(least, 0) << ReadText(log);
  PingReq ping;
  ping.set_uuid("hung-store");
  ping.set_size_in_bytes(1);
  ping.set_count(1);
  PingRsp rsp;
  EXPECT_TRUE(caller->Invoke({}, "/TestRpcService/Ping", ping, &rsp).ok()) << ReadText(log);
  const std::string out = ReadText(log);
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("lease of worker lease-5 on Redis Client 127.0.0.1:" +
                                                       std::to_string(shard_->port()) + " had lapsed")));
}

// A clean stop gives the lease up: a successor started right after the
// first worker's exit neither waits nor says it waits.
TEST_F(Stack, ACleanStopGivesTheLeaseUpForASuccessor) {
  const fs::path log = root_ / "clean-first.log";
  const pid_t first = StartWorker("lease-3", "test", log);
  ASSERT_TRUE(WaitForText(log, "Entering Main Event Loop...", 20s)) << ReadText(log);
  ::kill(first, SIGTERM);
  ASSERT_EQ(ExitStatusWithin(first, 30s), 0) << ReadText(log);
  std::erase(workers_, first);
  const fs::path next_log = root_ / "clean-next.log";
  StartWorker("lease-3", "test", next_log);
  ASSERT_TRUE(WaitForText(next_log, "Entering Main Event Loop...", 30s)) << ReadText(next_log);
  EXPECT_THAT(ReadText(next_log), ::testing::Not(::testing::HasSubstr("holds its lease")));
  EXPECT_EQ(Integer(*Caller()->ShardOf("test_rpc").client, {"PTTL", "qlease:lease-3"}) > 0, true);
}

}  // namespace

namespace {

// Pings the test role's service one after another until stopped, and keeps
// when each answered call came back.
class Pinger {
 public:
  explicit Pinger(kuv::infra::Taskqueue& caller) : caller_(caller) {
    thread_ = std::jthread([this](std::stop_token stop) {
      for (int i = 0; !stop.stop_requested(); ++i) {
        PingReq ping;
        ping.set_uuid("pinger-" + std::to_string(i));
        ping.set_size_in_bytes(1);
        ping.set_count(1);
        PingRsp rsp;
        if (caller_.Invoke({}, "/TestRpcService/Ping", ping, &rsp).ok()) {
          std::lock_guard lock(mu_);
          answered_.push_back(std::chrono::steady_clock::now());
        }
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  // Calls answered after `since`.
  size_t AnsweredAfter(std::chrono::steady_clock::time_point since) {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count_if(answered_.begin(), answered_.end(), [&](auto t) { return t > since; }));
  }

 private:
  kuv::infra::Taskqueue& caller_;
  std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> answered_;  // under mu_
  std::jthread thread_;  // last
};

// A worker serves steady calls when a second one of its uuid starts, and
// while the second waits, one of the two stores that hold the lease stalls
// past the lease, restarts empty, or loses the lease's keys. The second
// takes the lease on no store while the first holds it on any, so the
// first is never told it was taken over by a start that then ends: after a
// stall or a restart the first takes its lease there again and serves, and
// the second ends; after its keys were deleted (the store kept running) the
// first counts itself taken over and ends, and the second serves. Calls
// flow again either way.
TEST_F(Stack, AStartThatWaitsTakesNoLeaseWhileTheOtherRunHoldsItOnAnyStore) {
  enum class Event { kStall, kRestartEmpty, kDeleteLeaseKeys };
  struct Case {
    const char* name;
    Event event;
    bool on_shard;    // else the script store
    bool first_stays;  // else the second serves
  };
  const Case cases[] = {
      {"the shard stalls past the lease", Event::kStall, true, true},
      {"the script store stalls past the lease", Event::kStall, false, true},
      {"the shard restarts empty", Event::kRestartEmpty, true, true},
      {"the shard loses the lease's keys", Event::kDeleteLeaseKeys, true, false},
  };
  auto caller = Caller();
  ASSERT_NE(caller, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uuid = "wait-" + std::to_string(&c - cases);
    const fs::path first_log = root_ / (uuid + "-first.log");
    const fs::path second_log = root_ / (uuid + "-second.log");
    const pid_t first = StartWorker(uuid, "test", first_log);
    ASSERT_TRUE(WaitForText(first_log, "Entering Main Event Loop...", 30s)) << ReadText(first_log);
    Pinger pinger(*caller);
    ASSERT_TRUE(kuv::testing::WaitFor([&] { return pinger.AnsweredAfter({}) >= 5; }, 20s));
    const pid_t second = StartWorker(uuid, "test", second_log);
    ASSERT_TRUE(WaitForText(second_log, "holds its lease on Redis Client", 30s)) << ReadText(second_log);
    kuv::testing::RedisServer& store = c.on_shard ? *shard_ : *store_;
    switch (c.event) {
      case Event::kStall: {
        ::kill(store.pid(), SIGSTOP);
        absl::Cleanup resume = [&] { kuv::testing::Resume(store.pid()); };
        std::this_thread::sleep_for(6500ms);  // the stall itself
        break;
      }
      case Event::kRestartEmpty: {
        std::string err;
        ASSERT_TRUE(store.Restart(&err)) << err;
        ASSERT_TRUE(stack_->LoadScripts(&err)) << err;
        break;
      }
      case Event::kDeleteLeaseKeys: {
        kuv::infra::RedisClient direct("127.0.0.1", store.port());
        ASSERT_TRUE(direct.Do({"DEL", "qlease:" + uuid, "qlease_gen:" + uuid}).ok());
        break;
      }
    }
    const auto back = std::chrono::steady_clock::now();
    if (c.first_stays) {
      EXPECT_NE(ExitStatusWithin(second, 30s), 0) << ReadText(second_log);
      std::erase(workers_, second);
      const std::string out = ReadText(second_log);
      EXPECT_EQ(Occurrences(out, "worker uuid " + uuid + " is used by another process: its run "), 1) << out;
      EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("Entering Main Event Loop...")));
      EXPECT_THAT(ReadText(first_log), ::testing::Not(::testing::HasSubstr("was taken over")));
    } else {
      EXPECT_EQ(ExitStatusWithin(first, 30s), 3) << ReadText(first_log);
      std::erase(workers_, first);
      EXPECT_THAT(ReadText(first_log), ::testing::Not(::testing::HasSubstr("DequeueTask failed")));
      EXPECT_THAT(ReadText(first_log),
                  ::testing::HasSubstr("was taken over on Redis Client " + store.address() +
                                       " by another run (the count of its lease there is gone while the store kept "
                                       "running)"));
      EXPECT_TRUE(WaitForText(second_log, "Entering Main Event Loop...", 30s)) << ReadText(second_log);
    }
    if (c.event == Event::kRestartEmpty) {
      // A renewal that finds its lease lapsed comes once the restarted
      // shard has its scripts again (until then renewals fail), which may
      // be after the second has ended: waited for, not looked at once.
      EXPECT_TRUE(WaitForText(first_log,
                              "on Redis Client " + store.address() + " had lapsed and no other run took it: taken again",
                              30s))
          << ReadText(first_log);
    }
    // Served by whichever of the two holds the lease.
    EXPECT_TRUE(kuv::testing::WaitFor([&] { return pinger.AnsweredAfter(back) >= 5; }, 30s))
        << ReadText(first_log) << "\n" << ReadText(second_log);
    for (pid_t p : workers_) kuv::testing::KillAndReap(p);
    workers_.clear();
  }
}

// The hash of the run that holds `uuid` taken from queue: the state of its
// record ('t' taken, 'h' taken by a pop's dequeue, 'b' begun), '-' for none.
char TakenState(kuv::infra::RedisClient& shard, const std::string& queue, const std::string& uuid) {
  auto keys = shard.Do({"KEYS", "qtaken:" + queue + "*"});
  if (!keys.ok()) return '?';
  for (const auto& k : keys->elements) {
    // A large task keeps its record beside its payload, a small one in
    // front of it (see the scripts' prelude).
    for (const std::string& field : {std::string(1, '\0') + uuid, uuid}) {
      auto v = shard.Do({"HGET", k.str, field});
      if (v.ok() && v->kind == kuv::infra::RedisReply::Kind::kString && !v->str.empty()) return v->str[0];
    }
  }
  return '-';
}

// Runs a worker of the test role whose stores' task-queue shard it reaches
// through a relay (a ReplyCutter): its replies can be held up or slowed
// down on their way, while callers reach the shard directly.
class RelayedStack : public Stack {
 protected:
  void SetUp() override {
    Stack::SetUp();
    if (HasFatalFailure()) return;
    relay_ = kuv::testing::ReplyCutter::Start(shard_->port());
    ASSERT_NE(relay_, nullptr);
    std::string err;
    ASSERT_TRUE(kuv::testing::SeedCluster(*state_,
                                          {"taskqueue=" + std::to_string(relay_->port()),
                                           "redis_5001=" + std::to_string(store_->port()),
                                           "datastore_objects=" + std::to_string(stack_->objects().port())},
                                          root_, &err))
        << err;
  }
  void TearDown() override {
    if (relay_ != nullptr) relay_->ReleaseHeld();
    Stack::TearDown();
  }

  std::unique_ptr<kuv::testing::ReplyCutter> relay_;
};

// A `test` worker stopped plainly while the reply of a dequeue it sent is
// on its way back (held in the relay): the calls that dequeue took come
// once the stop has begun and go back on their queue unrun, in the order
// the worker took them, so that whichever worker takes the queue next meets
// them as this one did: those the dequeue recorded begun (it held free run
// slots for them) and those it did not.
TEST_F(RelayedStack, CallsAPlainStopPutsBackWaitInTheOrderTheyWereTaken) {
  auto caller = Caller();
  ASSERT_NE(caller, nullptr);
  kuv::infra::RedisClient shard("127.0.0.1", shard_->port());
  const std::string dequeue = caller->scripts().at("dequeue_task_v2").sha1();
  // 13 calls of 10 s take as many of the 16 run slots; the dequeue whose
  // reply is held takes 6, the first 3 begun.
  constexpr int kBusy = 13, kLate = 6, kBegun = 3;
  const std::string tag = "order-1";
  const fs::path log = root_ / (tag + ".log");
  const pid_t worker = StartWorker(tag, "test", log, {}, {"--stop_grace_secs=3"});
  ASSERT_TRUE(WaitForText(log, "Entering Main Event Loop...", 30s)) << ReadText(log);
  std::vector<std::unique_ptr<kuv::infra::ClientSideTaskHandler>> calls;
  const auto send = [&](const std::string& uuid, const std::string& method, const google::protobuf::Message& req) {
    calls.push_back(std::make_unique<kuv::infra::ClientSideTaskHandler>(
        caller.get(), TestCall(uuid, method, req, "rsp-" + uuid), "test_rpc", false, 60));
    EXPECT_TRUE(calls.back()->EnqueueTask().ok());
  };
  // Queued while the worker is stopped, so that one dequeue takes them all
  // when it goes on (no lone call: its threads keep popping plainly).
  ASSERT_TRUE(PauseWhilePopping(worker, shard, 0));
  HangTestParameters hang;
  hang.set_timeout(10);
  for (int i = 0; i < kBusy; ++i) send(tag + "-busy-" + std::to_string(i), "HangTestServiceTimeout", hang);
  kuv::testing::Resume(worker);
  ASSERT_TRUE(kuv::testing::WaitFor(
      [&] {
        return Occurrences(ReadText(log), "HangTestServiceTimeout Called") >= kBusy &&
               kuv::testing::InFlightCount(shard, "test_rpc") == kBusy && Integer(shard, {"LLEN", "q:test_rpc"}) == 0;
      },
      20s))
      << ReadText(log);

  relay_->HoldReplyAfter(dequeue);
  ASSERT_TRUE(PauseWhilePopping(worker, shard, 0));
  PingReq ping;
  ping.set_size_in_bytes(0);
  ping.set_count(0);
  std::vector<std::string> want;
  for (int i = 0; i < kLate; ++i) {
    const std::string uuid = tag + "-late-" + std::to_string(i);
    ping.set_uuid(uuid);
    send(uuid, "Ping", ping);
    want.push_back(uuid);
  }
  kuv::testing::Resume(worker);
  // Taken in redis, the first ones begun; the worker waits for the reply.
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return relay_->holding(); }, 20s)) << ReadText(log);
  for (int i = 0; i < kLate; ++i) {
    EXPECT_EQ(TakenState(shard, "test_rpc", want[i]), i < kBegun ? 'b' : 't') << want[i];
  }

  ::kill(worker, SIGTERM);
  // The stop has begun: its lease is marked stopping.
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return Integer(shard, {"EXISTS", "qlease_stopping:" + tag}) == 1; }, 20s))
      << ReadText(log);
  relay_->ReleaseHeld();
  EXPECT_EQ(ExitStatusWithin(worker, 30s), 0) << ReadText(log);
  std::erase(workers_, worker);
  std::vector<std::string> got;
  for (const auto& e : kuv::testing::ReadQueue(shard, "test_rpc").waiting) got.push_back(e.uuid);
  EXPECT_EQ(got, want) << ReadText(log);
  EXPECT_EQ(kuv::testing::InFlightCount(shard, "test_rpc"), 0);
  EXPECT_EQ(Occurrences(ReadText(log), "TestRpcService::Ping Called"), 0) << ReadText(log);
}

// A call whose dequeue recorded it begun for a run, which is then paused
// past its lease before the call starts (the dequeue's reply held back):
// the successor leaves it as begun, and the resumed run runs it and answers
// it once, then ends.
TEST_F(RelayedStack, ACallBegunForARunThatIsThenTakenOverIsRunByThatRun) {
  kuv::testing::ReplyCutter* const cutter = relay_.get();
  const fs::path log = root_ / "begun-first.log";
  const pid_t first = StartWorker("begun-1", "test", log);
  ASSERT_TRUE(WaitForText(log, "Entering Main Event Loop...", 30s)) << ReadText(log);
  auto caller = Caller();
  ASSERT_NE(caller, nullptr);
  kuv::infra::RedisClient shard("127.0.0.1", shard_->port());

  cutter->HoldReplyAfter(caller->scripts().at("dequeue_task_v2").sha1());
  PingReq ping;
  ping.set_uuid("begun-call");
  ping.set_size_in_bytes(0);
  ping.set_count(0);
  kuv::infra::ClientSideTaskHandler call(caller.get(), TestCall("begun-call", "Ping", ping, "rsp-begun-call"),
                                         "test_rpc", false, 60);
  ASSERT_TRUE(call.EnqueueTask().ok());
  // Dequeued and begun in redis; its reply has not reached the worker.
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return TakenState(shard, "test_rpc", "begun-call") == 'b'; }, 20s))
      << TakenState(shard, "test_rpc", "begun-call");
  ::kill(first, SIGSTOP);
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return AllThreadsStopped(first); }, 5s));

  const fs::path next_log = root_ / "begun-next.log";
  const pid_t next = StartWorker("begun-1", "test", next_log);
  ASSERT_TRUE(WaitForText(next_log, "Entering Main Event Loop...", 30s)) << ReadText(next_log);
  EXPECT_THAT(ReadText(next_log),
              ::testing::HasSubstr("task queue: put back 0 tasks that an earlier run of this worker held (1 calls it "
                                   "had begun not run again)"));
  cutter->ReleaseHeld();
  kuv::testing::Resume(first);
  auto reply = call.WaitForResponse();
  ASSERT_TRUE(reply.ok()) << reply.status() << "\n" << ReadText(log);
  EXPECT_EQ((*reply)->response().request_uuid(), "begun-call");
  EXPECT_EQ(ExitStatusWithin(first, 30s), 3) << ReadText(log);
  std::erase(workers_, first);
  // Run once, by the run it was begun for.
  EXPECT_EQ(Occurrences(ReadText(log), "TestRpcService::Ping Called"), 1) << ReadText(log);
  EXPECT_EQ(Occurrences(ReadText(next_log), "TestRpcService::Ping Called"), 0);
  EXPECT_EQ(Integer(shard, {"LLEN", "q:rsp-begun-call"}), 0);
  EXPECT_THAT(ReadText(log), ::testing::HasSubstr("worker begun-1 ends (status 3): its lease was taken over by run "));
  (void)next;
}

// Clients the server holds blocked in a BLMOVE: pops into a worker's hand.
int BlockedHandPops(kuv::infra::RedisClient& shard) {
  auto list = shard.Do({"CLIENT", "LIST"});
  if (!list.ok()) return -1;
  int n = 0;
  for (size_t at = 0; (at = list->str.find("cmd=blmove", at)) != std::string::npos; at += 10) ++n;
  return n;
}

// A lone Ping of the test role, sent and waited for (30 s): whether its
// reply came.
bool LonePing(kuv::infra::Taskqueue& caller, const std::string& uuid) {
  PingReq req;
  req.set_uuid(uuid);
  req.set_size_in_bytes(0);
  req.set_count(0);
  kuv::infra::ClientSideTaskHandler call(&caller, TestCall(uuid, "Ping", req, "rsp-" + uuid), "test_rpc", false, 30);
  auto reply = call.EnqueueAndWait();
  return reply.ok() && (*reply)->response().request_uuid() == uuid;
}

// Lone Pings to the one worker of the role until `hands` of its threads
// wait in pops into their hands (a thread does after a lone call); false
// when they never did.
bool WarmHandPops(kuv::infra::Taskqueue& caller, kuv::infra::RedisClient& shard, const std::string& tag,
                  int hands) {
  for (int i = 0; i < 50 && BlockedHandPops(shard) < hands; ++i) {
    if (!LonePing(caller, tag + "-warm-" + std::to_string(i))) return false;
    kuv::testing::WaitFor([&] { return BlockedHandPops(shard) >= hands; }, 200ms);
  }
  return BlockedHandPops(shard) == hands;
}

// A worker stopped (SIGSTOP) while its threads wait in pops into their
// hands, beside a live worker of the role: calls sent one after another are
// all answered, those that reached the stopped worker's pops by the live
// worker, once each; killed and succeeded, or resumed, the stopped worker
// runs none of them and its successor finds none begun.
TEST_F(Stack, ACallThatReachesAStoppedWorkersPendingPopIsServedByALiveOne) {
  auto caller = Caller();
  ASSERT_NE(caller, nullptr);
  kuv::infra::RedisClient shard("127.0.0.1", shard_->port());
  struct Case {
    const char* name;
    bool killed;  // else resumed
  };
  for (const Case& c : {Case{"killed and succeeded", true}, Case{"resumed", false}}) {
    SCOPED_TRACE(c.name);
    const std::string tag = c.killed ? "killed" : "resumed";
    const fs::path stopped_log = root_ / ("pending-stopped-" + tag + ".log");
    const fs::path live_log = root_ / ("pending-live-" + tag + ".log");
    // Alone first, until both its threads take lone calls in pops into
    // their hands: the first notices go to them.
    const pid_t stopped = StartWorker("pending-" + tag, "test", stopped_log);
    ASSERT_TRUE(WaitForText(stopped_log, "Entering Main Event Loop...", 30s)) << ReadText(stopped_log);
    ASSERT_TRUE(WarmHandPops(*caller, shard, tag, 2));
    StartWorker("pending-live-" + tag, "test", live_log);
    ASSERT_TRUE(WaitForText(live_log, "Entering Main Event Loop...", 30s)) << ReadText(live_log);
    // Its two threads and its own queues' pop, on each store.
    ASSERT_TRUE(kuv::testing::WaitFor([&] { return BlockedClients(shard) == 6; }, 20s)) << BlockedClients(shard);
    ASSERT_TRUE(PauseWhilePopping(stopped, shard, 5));
    const int ran_before = Occurrences(ReadText(stopped_log), "TestRpcService::Ping Called");

    constexpr int kCalls = 12;
    int answered = 0;
    for (int i = 0; i < kCalls; ++i) answered += LonePing(*caller, tag + "-" + std::to_string(i)) ? 1 : 0;
    EXPECT_EQ(answered, kCalls);
    const std::string live_out = ReadText(live_log);
    EXPECT_EQ(Occurrences(live_out, "TestRpcService::Ping Called"), kCalls);
    EXPECT_THAT(live_out, ::testing::HasSubstr("that a worker's pop took and that it had not begun"));

    if (c.killed) {
      ::kill(stopped, SIGKILL);
      kuv::testing::Resume(stopped);
      EXPECT_EQ(ExitStatusWithin(stopped, 10s), -1);
      std::erase(workers_, stopped);
      const fs::path next_log = root_ / ("pending-next-" + tag + ".log");
      StartWorker("pending-" + tag, "test", next_log);
      ASSERT_TRUE(WaitForText(next_log, "Entering Main Event Loop...", 30s)) << ReadText(next_log);
      EXPECT_THAT(ReadText(next_log), ::testing::Not(::testing::HasSubstr("calls it had begun not run again")));
      EXPECT_EQ(Occurrences(ReadText(next_log), "TestRpcService::Ping Called"), 0);
    } else {
      kuv::testing::Resume(stopped);
      // It comes to the calls its pops took, finds them gone and runs none.
      EXPECT_TRUE(WaitForText(stopped_log, "is no longer held by this worker", 10s)) << ReadText(stopped_log);
    }
    EXPECT_EQ(Occurrences(ReadText(stopped_log), "TestRpcService::Ping Called"), ran_before) << ReadText(stopped_log);
    EXPECT_EQ(kuv::testing::InFlightCount(shard, "test_rpc"), 0);
    for (pid_t p : workers_) kuv::testing::KillAndReap(p);
    workers_.clear();
  }
}


// How many calls the take-back put back, as the workers whose sweeps did it
// said.
int TakenBack(const std::string& log) {
  static const std::regex kLine("put back ([0-9]+) calls that a worker's pop took");
  int n = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), kLine), end; it != end; ++it) n += std::stoi((*it)[1]);
  return n;
}

// How often a one-way call of the test role's ordered methods ran, by the
// line its method logs.
int OrderedRuns(const fs::path& log, const std::string& method, const std::string& call) {
  return Occurrences(ReadText(log), "TestRpcService::" + method + " Called... (request " + call + ")");
}

// One-way calls that reached a stopped worker's pops into its hands go back
// to their queue, and a live worker of the role runs them; the stopped
// worker, resumed, runs none of its copies, those of a method with the
// async mark (which starts with no reply to wait for) as well as the
// others, and says for each once that it no longer holds it. Also when its
// lease lapsed meanwhile and it took it again, and when a successor took
// its uuid over (it then ends). Counted by call and by process.
TEST_F(Stack, NoCopyOfACallThatATakeBackPutBackRunsInTheWorkerThatTookIt) {
  auto caller = Caller();
  ASSERT_NE(caller, nullptr);
  kuv::infra::RedisClient shard("127.0.0.1", shard_->port());
  kuv::infra::RedisClient store("127.0.0.1", store_->port());
  enum class Then { kResumed, kLeaseLapsed, kTakenOver };
  struct Case {
    const char* name;
    const char* method;
    Then then;
  };
  const Case cases[] = {
      {"no async mark", "TestOrder", Then::kResumed},
      {"async", "TestOrderAsync", Then::kResumed},
      {"async, its lease lapsed and taken again", "TestOrderAsync", Then::kLeaseLapsed},
      {"async, its run taken over", "TestOrderAsync", Then::kTakenOver},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = "copy" + std::to_string(round++);
    const std::string uuid = tag + "-stopped";
    const fs::path stopped_log = root_ / (tag + "-stopped.log");
    const fs::path live_log = root_ / (tag + "-live.log");
    const fs::path next_log = root_ / (tag + "-next.log");
    const pid_t stopped = StartWorker(uuid, "test", stopped_log);
    ASSERT_TRUE(WaitForText(stopped_log, "Entering Main Event Loop...", 30s)) << ReadText(stopped_log);
    ASSERT_TRUE(WarmHandPops(*caller, shard, tag, 2));
    StartWorker(tag + "-live", "test", live_log);
    ASSERT_TRUE(WaitForText(live_log, "Entering Main Event Loop...", 30s)) << ReadText(live_log);
    ASSERT_TRUE(kuv::testing::WaitFor([&] { return BlockedClients(shard) == 6; }, 20s)) << BlockedClients(shard);
    ASSERT_TRUE(PauseWhilePopping(stopped, shard, 5));

    // Sent one after another, each run by the live worker before the next
    // goes: the first reach the stopped worker's pops.
    constexpr int kCalls = 6;
    std::vector<std::string> calls;
    for (int i = 0; i < kCalls; ++i) {
      const std::string call = tag + "-" + std::to_string(i);
      calls.push_back(call);
      PingReq req;
      req.set_uuid(call);
      req.set_size_in_bytes(0);
      req.set_count(0);
      std::unique_ptr<TaskBase> task = TestCall(call, c.method, req, "");
      task->set_type(TASK_TYPE_NOTIFICATION);
      kuv::infra::ClientSideTaskHandler send(caller.get(), std::move(task), "test_rpc", false, 30);
      ASSERT_TRUE(send.EnqueueTask().ok());
      ASSERT_TRUE(kuv::testing::WaitFor([&] { return OrderedRuns(live_log, c.method, call) > 0; }, 20s))
          << call << "\n" << ReadText(live_log);
    }
    const int taken_back = TakenBack(ReadText(live_log));
    EXPECT_GE(taken_back, 1) << ReadText(live_log);

    if (c.then == Then::kLeaseLapsed) {
      // Past its lease, and nobody took it: the run takes it again.
      ASSERT_TRUE(kuv::testing::WaitFor([&] {
        return Integer(shard, {"EXISTS", "qlease:" + uuid}) == 0 && Integer(store, {"EXISTS", "qlease:" + uuid}) == 0;
      }, 30s));
    } else if (c.then == Then::kTakenOver) {
      StartWorker(uuid, "test", next_log);
      ASSERT_TRUE(WaitForText(next_log, "Entering Main Event Loop...", 30s)) << ReadText(next_log);
    }
    kuv::testing::Resume(stopped);
    const auto runs_of_stopped = [&] {
      int n = 0;
      for (const std::string& call : calls) n += OrderedRuns(stopped_log, c.method, call);
      return n;
    };
    if (c.then == Then::kTakenOver) {
      EXPECT_EQ(ExitStatusWithin(stopped, 30s), 3) << ReadText(stopped_log);
      std::erase(workers_, stopped);
    } else {
      // It comes to each copy its pops took: run, or said not to be.
      EXPECT_TRUE(kuv::testing::WaitFor([&] {
        return Occurrences(ReadText(stopped_log), "is no longer held by this worker") + runs_of_stopped() >= taken_back;
      }, 20s)) << ReadText(stopped_log);
      EXPECT_EQ(Occurrences(ReadText(stopped_log), "is no longer held by this worker"), taken_back)
          << ReadText(stopped_log);
      // And serves on.
      EXPECT_TRUE(LonePing(*caller, tag + "-after"));
    }
    EXPECT_EQ(runs_of_stopped(), 0) << ReadText(stopped_log);
    for (const std::string& call : calls) {
      EXPECT_EQ(OrderedRuns(live_log, c.method, call) + OrderedRuns(next_log, c.method, call), 1) << call;
    }
    if (c.then == Then::kLeaseLapsed) {
      EXPECT_THAT(ReadText(stopped_log), ::testing::HasSubstr("had lapsed and no other run took it: taken again"));
    }
    EXPECT_TRUE(kuv::testing::WaitFor([&] { return kuv::testing::InFlightCount(shard, "test_rpc") == 0; }, 10s));
    for (pid_t p : workers_) kuv::testing::KillAndReap(p);
    workers_.clear();
  }
}

// A one-way call whose method still runs when a plain stop's grace ends is
// left to run on: begun for this run, it is not put back on its queue,
// where a live worker of the role would run it a second time; the stop's
// line counts it, by method, as cut.
TEST_F(Stack, APlainStopPutsBackNoOneWayCallWhoseMethodRuns) {
  auto caller = Caller();
  ASSERT_NE(caller, nullptr);
  const fs::path stopping_log = root_ / "oneway-stopping.log";
  const fs::path live_log = root_ / "oneway-live.log";
  const pid_t stopping = StartWorker("oneway-stop", "test", stopping_log, {}, {"--stop_grace_secs=1"});
  ASSERT_TRUE(WaitForText(stopping_log, "Entering Main Event Loop...", 30s)) << ReadText(stopping_log);
  const std::string call = "oneway-long";
  PingReq req;
  req.set_uuid(call);
  req.set_size_in_bytes(600);  // 6 s in its method, well past the grace
  req.set_count(0);
  std::unique_ptr<TaskBase> task = TestCall(call, "TestOrderAsync", req, "");
  task->set_type(TASK_TYPE_NOTIFICATION);
  kuv::infra::ClientSideTaskHandler send(caller.get(), std::move(task), "test_rpc", false, 30);
  ASSERT_TRUE(send.EnqueueTask().ok());
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return OrderedRuns(stopping_log, "TestOrderAsync", call) == 1; }, 20s))
      << ReadText(stopping_log);
  StartWorker("oneway-live", "test", live_log);
  ASSERT_TRUE(WaitForText(live_log, "Entering Main Event Loop...", 30s)) << ReadText(live_log);

  ::kill(stopping, SIGTERM);
  ASSERT_TRUE(WaitForText(stopping_log, "task queue: stopped:", 30s)) << ReadText(stopping_log);
  // The stop's line names the call it cut, by method.
  EXPECT_THAT(ReadText(stopping_log),
              ::testing::HasSubstr("task queue: stopped: 0 unfinished calls answered with an error, 0 tasks put "
                                   "back on their queues (0 of them read and not begun, handed back at the stop), 0 "
                                   "left in a store that did not answer (what of them was not begun a live worker of "
                                   "the role puts back once this run's lease there lapsed or was given up), 1 one-way "
                                   "calls cut while running (begun here: not run again): TestOrderAsync 1"));
  // A copy put back at the stop would be ahead of this call on the queue.
  EXPECT_TRUE(LonePing(*caller, "oneway-after")) << ReadText(live_log);
  EXPECT_EQ(OrderedRuns(live_log, "TestOrderAsync", call), 0) << ReadText(live_log);
  EXPECT_EQ(OrderedRuns(stopping_log, "TestOrderAsync", call), 1);
}

// A run whose own take-back put back a call that one of its pops took (the
// pop's reply held up on its way, as a stopped process leaves it unread)
// takes the call again, and the copy of the first take, once its reply
// comes at last, is not run: with the second copy already running (its
// other thread took it again), and with the second copy waiting for a run
// slot behind it (every slot taken by slow calls, the thread that took the
// first copy taking it again). A line says so once; the call runs once.
TEST_F(RelayedStack, ARunThatTakesItsOwnPutBackCallAgainRunsOneCopy) {
  auto caller = Caller();
  ASSERT_NE(caller, nullptr);
  kuv::infra::RedisClient shard("127.0.0.1", shard_->port());
  const std::string dequeue = caller->scripts().at("dequeue_task_v2").sha1();
  struct Case {
    const char* name;
    int slow_calls;  // sent first, to take every run slot
  };
  for (const Case& c : {Case{"the other thread takes it again", 0}, Case{"every run slot taken", 16}}) {
    SCOPED_TRACE(c.name);
    const std::string tag = c.slow_calls > 0 ? "busy" : "idle";
    const fs::path log = root_ / ("retake-" + tag + ".log");
    const pid_t worker = StartWorker("retake-" + tag, "test", log);
    ASSERT_TRUE(WaitForText(log, "Entering Main Event Loop...", 30s)) << ReadText(log);
    ASSERT_TRUE(WarmHandPops(*caller, shard, tag, 2));
    const auto send = [&](const std::string& uuid, const std::string& method, const google::protobuf::Message& req) {
      auto call = std::make_unique<kuv::infra::ClientSideTaskHandler>(caller.get(),
                                                                      TestCall(uuid, method, req, "rsp-" + uuid),
                                                                      "test_rpc", false, 60);
      EXPECT_TRUE(call->EnqueueTask().ok());
      return call;
    };
    const auto taken = [&](const std::string& uuid) { return TakenState(shard, "test_rpc", uuid) != '-'; };
    std::vector<std::unique_ptr<kuv::infra::ClientSideTaskHandler>> slow;
    HangTestParameters hang;
    hang.set_timeout(10);
    for (int i = 0; i < c.slow_calls; ++i) {
      // One at a time: each is a lone take, so that a thread still pops
      // into its hand (the first runs on its thread, the others on the
      // pool).
      const std::string uuid = tag + "-slow-" + std::to_string(i);
      slow.push_back(send(uuid, "HangTestServiceTimeout", hang));
      ASSERT_TRUE(kuv::testing::WaitFor([&] { return TakenState(shard, "test_rpc", uuid) == 'b'; }, 20s)) << uuid;
    }
    const int hands = c.slow_calls > 0 ? 1 : 2;
    ASSERT_TRUE(kuv::testing::WaitFor([&] { return BlockedHandPops(shard) == hands; }, 20s)) << BlockedHandPops(shard);

    // The pop that takes the next call waits for its reply in the relay
    // from then on (the latest one armed); the one armed before it takes a
    // filler first, so that the call reaches the held one.
    relay_->HoldReplyAfter(dequeue);
    PingReq ping;
    ping.set_size_in_bytes(0);
    ping.set_count(0);
    std::vector<std::unique_ptr<kuv::infra::ClientSideTaskHandler>> pings;
    for (int i = 0; i < hands; ++i) {
      const std::string uuid = tag + "-filler-" + std::to_string(i);
      ping.set_uuid(uuid);
      pings.push_back(send(uuid, "Ping", ping));
      ASSERT_TRUE(kuv::testing::WaitFor([&] { return taken(uuid) || Integer(shard, {"LLEN", "q:rsp-" + uuid}) > 0; },
                                        20s));
      ASSERT_TRUE(kuv::testing::WaitFor([&] { return BlockedHandPops(shard) == hands; }, 20s));
    }
    // A call that runs a while: a copy begun while the other runs would
    // run beside it.
    const std::string uuid = tag + "-call";
    HangTestParameters two_seconds;
    two_seconds.set_timeout(2);
    std::unique_ptr<kuv::infra::ClientSideTaskHandler> call = send(uuid, "HangTestServiceTimeout", two_seconds);
    ASSERT_TRUE(kuv::testing::WaitFor([&] { return relay_->holding(); }, 20s)) << "the call went to another pop";
    // The run's own sweep puts it back.
    ASSERT_TRUE(WaitForText(log, "put back 1 calls that a worker's pop took", 20s)) << ReadText(log);
    const auto runs = [&] { return Occurrences(ReadText(log), "TestRpcService::HangTestServiceTimeout Called..."); };
    const int runs_before = runs();
    if (c.slow_calls == 0) {
      // Taken again by the other thread, and running.
      ASSERT_TRUE(kuv::testing::WaitFor([&] { return runs() == runs_before + 1; }, 20s)) << ReadText(log);
    }
    relay_->ReleaseHeld();
    EXPECT_TRUE(WaitForText(log, "call " + uuid + " of queue test_rpc is no longer held by this worker", 20s))
        << ReadText(log);
    auto reply = call->WaitForResponse();
    ASSERT_TRUE(reply.ok()) << reply.status() << "\n" << ReadText(log);
    EXPECT_EQ((*reply)->response().request_uuid(), uuid);
    for (auto& s : slow) EXPECT_TRUE(s->WaitForResponse().ok());
    for (auto& p : pings) EXPECT_TRUE(p->WaitForResponse().ok());
    EXPECT_TRUE(kuv::testing::WaitFor([&] { return kuv::testing::InFlightCount(shard, "test_rpc") == 0; }, 20s));
    // Once, and no second reply.
    EXPECT_EQ(runs(), runs_before + 1) << ReadText(log);
    EXPECT_EQ(Integer(shard, {"LLEN", "q:rsp-" + uuid}), 0);
    EXPECT_EQ(Occurrences(ReadText(log), "is no longer held by this worker"), 1) << ReadText(log);
    kuv::testing::KillAndReap(worker);
    std::erase(workers_, worker);
  }
}


// A call whose reply takes its worker longer to read than the take-back
// waits (a slow link; a very large call on a fast one) is run once and
// answered: a pop into the worker's hand leaves so large a task to the
// worker's own dequeue, sent once the worker has read the pop's small
// reply, and what that takes is never taken back.
TEST_F(RelayedStack, ACallWhoseReadingOutlastsTheTakeBackIsAnswered) {
  auto caller = Caller();
  ASSERT_NE(caller, nullptr);
  kuv::infra::RedisClient shard("127.0.0.1", shard_->port());
  const fs::path log = root_ / "slow-link.log";
  StartWorker("slow-link", "test", log);
  ASSERT_TRUE(WaitForText(log, "Entering Main Event Loop...", 30s)) << ReadText(log);
  ASSERT_TRUE(WarmHandPops(*caller, shard, "slow-link", 2));
  // 1 MiB a second: a call of 2 MiB takes two seconds to read.
  relay_->SlowReplies(size_t{1} << 20);
  const int before = Occurrences(ReadText(log), "TestRpcService::Ping Called...");
  PingReq ping;
  ping.set_uuid(std::string(size_t{2} << 20, 'x'));
  ping.set_size_in_bytes(0);
  ping.set_count(0);
  kuv::infra::ClientSideTaskHandler call(caller.get(), TestCall("large-call", "Ping", ping, "rsp-large-call"),
                                         "test_rpc", false, 30);
  auto reply = call.EnqueueAndWait();
  ASSERT_TRUE(reply.ok()) << reply.status() << "\n" << ReadText(log);
  EXPECT_EQ((*reply)->response().request_uuid(), "large-call");
  const std::string out = ReadText(log);
  EXPECT_EQ(Occurrences(out, "TestRpcService::Ping Called..."), before + 1);
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("that a worker's pop took and that it had not begun")));
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("is no longer held by this worker")));
  relay_->SlowReplies(0);
  EXPECT_TRUE(LonePing(*caller, "small-after"));
  EXPECT_TRUE(kuv::testing::WaitFor([&] { return kuv::testing::InFlightCount(shard, "test_rpc") == 0; }, 10s));
}

// A worker that cannot start the threads it needs (the system out of
// threads, stood in for by a library that fails every thread start after
// the first n) ends with one line that says so and a failure status, never
// by SIGABRT; one that could start what it needed serves, and stops
// cleanly. For every n from none to past what a start of the role takes.
TEST_F(Stack, AWorkerThatCannotStartTheThreadsItNeedsEndsWithALineAndNoAbort) {
  int ready = 0, ended = 0;
  for (int n = 0; n <= 72; ++n) {
    SCOPED_TRACE(n);
    const fs::path log = root_ / ("threads-" + std::to_string(n) + ".log");
    const pid_t worker =
        StartWorker("threads-" + std::to_string(n), "test", log,
                    {std::string("LD_PRELOAD=") + kuv::testing::paths::kThreadLimitLib,
                     "KUV_THREADS_LEFT=" + std::to_string(n)},
                    {"--stop_grace_secs=1"});
    int status = 0;
    ASSERT_TRUE(kuv::testing::WaitFor(
        [&] {
          return ::waitpid(worker, &status, WNOHANG) == worker ||
                 ReadText(log).find("Entering Main Event Loop...") != std::string::npos;
        },
        30s))
        << ReadText(log);
    if (ReadText(log).find("Entering Main Event Loop...") != std::string::npos && ::kill(worker, 0) == 0) {
      ++ready;
      ::kill(worker, SIGTERM);
      ASSERT_TRUE(kuv::testing::WaitFor([&] { return ::waitpid(worker, &status, WNOHANG) == worker; }, 30s))
          << ReadText(log);
    } else {
      ++ended;
    }
    std::erase(workers_, worker);
    const std::string out = ReadText(log);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << "\n"
                                   << out;
    if (WEXITSTATUS(status) != 0) {
      EXPECT_EQ(Occurrences(out, "ending: cannot start a thread this worker needs"), 1) << out;
    }
    EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("an exception was not caught"))) << out;
  }
  // Both ends were reached: starts cut short, and starts that served.
  EXPECT_GT(ended, 0);
  EXPECT_GT(ready, 0);
}

// A worker of the test role serving two task-queue shards: the stack's
// own, and a second one, each with its callers (a caller that knows one
// shard sends its calls there).
class TwoShardStack : public Stack {
 protected:
  void SetUp() override {
    Stack::SetUp();
    if (HasFatalFailure()) return;
    std::string err;
    second_ = RedisServer::Start(&err);
    ASSERT_NE(second_, nullptr) << err;
    ASSERT_TRUE(kuv::testing::LoadScripts(*store_, {second_.get()}, &err)) << err;
    ASSERT_TRUE(kuv::testing::SeedCluster(
        *state_,
        {"taskqueue=" + std::to_string(shard_->port()) + "," + std::to_string(second_->port()),
         "redis_5001=" + std::to_string(store_->port()),
         "datastore_objects=" + std::to_string(stack_->objects().port())},
        root_, &err))
        << err;
  }
  void TearDown() override {
    if (second_ != nullptr) kuv::testing::Resume(second_->pid());
    Stack::TearDown();
  }
  // A caller whose calls go to the shard on that port.
  std::unique_ptr<kuv::infra::Taskqueue> CallerOn(int port, const std::string& name) {
    discoveries_.push_back(std::make_unique<kuv::testing::FixedDiscovery>(port));
    kuv::infra::TaskqueueOptions o;
    o.node_uuid = name;
    o.module_uuid = "client";
    o.script_store_port = store_->port();
    o.tries = 1;
    auto tq = kuv::infra::Taskqueue::Create(o, *discoveries_.back());
    EXPECT_TRUE(tq.ok()) << tq.status();
    return tq.ok() ? std::move(*tq) : nullptr;
  }

  std::unique_ptr<RedisServer> second_;
  std::vector<std::unique_ptr<kuv::testing::FixedDiscovery>> discoveries_;
};

// The second shard stalls (SIGSTOP) with the worker's run slots all taken
// by its calls and as many of its calls waiting for one: as the slots free,
// the begins of those calls, and the answers that would begin them, wait on
// the stalled shard, but no more of them than that shard's share of the
// slots: calls of the first shard are run and answered within their
// callers' time-out meanwhile (they found no slot until the stall ended).
// Once the shard is back, every call of it is answered.
TEST_F(TwoShardStack, AStalledShardsCallsLeaveTheOtherShardsCallsRunSlots) {
  const fs::path log = root_ / "two-shards.log";
  StartWorker("two-shards", "test", log);
  ASSERT_TRUE(WaitForText(log, "Entering Main Event Loop...", 30s)) << ReadText(log);
  auto healthy = CallerOn(shard_->port(), "caller-healthy");
  auto stalling = CallerOn(second_->port(), "caller-stalling");
  ASSERT_NE(healthy, nullptr);
  ASSERT_NE(stalling, nullptr);
  PingReq ping;
  ping.set_uuid("healthy-first");
  ping.set_size_in_bytes(1);
  ping.set_count(1);
  PingRsp rsp;
  ASSERT_TRUE(healthy->Invoke({}, "/TestRpcService/Ping", ping, &rsp).ok()) << ReadText(log);
  // Every slot held by a 2 s call of the second shard, and as many of its
  // calls waiting behind them; their callers wait a minute.
  std::vector<std::unique_ptr<kuv::infra::ClientSideTaskHandler>> calls;
  for (int i = 0; i < 32; ++i) {
    const std::string uuid = "stalled-" + std::to_string(i);
    std::unique_ptr<TaskBase> task;
    if (i < 16) {
      HangTestParameters hang;
      hang.set_timeout(2);
      task = TestCall(uuid, "HangTestServiceTimeout", hang, "rsp-" + uuid);
    } else {
      PingReq p;
      p.set_uuid(uuid);
      p.set_size_in_bytes(1);
      p.set_count(1);
      task = TestCall(uuid, "Ping", p, "rsp-" + uuid);
    }
    task->mutable_request()->set_timeout(60);
    calls.push_back(
        std::make_unique<kuv::infra::ClientSideTaskHandler>(stalling.get(), std::move(task), "test_rpc", false, 60));
    ASSERT_TRUE(calls.back()->EnqueueTask().ok());
  }
  kuv::infra::RedisClient second("127.0.0.1", second_->port());
  ASSERT_TRUE(kuv::testing::WaitFor(
      [&] {
        return Occurrences(ReadText(log), "TestRpcService::HangTestServiceTimeout Called...") == 16 &&
               kuv::testing::InFlightCount(second, "test_rpc") == 32;
      },
      20s))
      << ReadText(log);
  ::kill(second_->pid(), SIGSTOP);
  absl::Cleanup resume = [&] { kuv::testing::Resume(second_->pid()); };
  // Each waits for a slot, which it finds once the 2 s calls end.
  for (int i = 0; i < 3; ++i) {
    ping.set_uuid("healthy-" + std::to_string(i));
    const absl::Status st = healthy->Invoke({}, "/TestRpcService/Ping", ping, &rsp);
    EXPECT_TRUE(st.ok()) << i << ": " << st << "\n" << ReadText(log);
  }
  std::move(resume).Invoke();
  for (int i = 0; i < 32; ++i) {
    auto reply = calls[i]->WaitForResponse();
    EXPECT_TRUE(reply.ok()) << i << ": " << reply.status();
  }
}

// A worker whose start is cut short by a thread it cannot start (started in
// a cgroup with a pids limit, around what a start of the role needs) ends at
// once with one line and status 255, and hands back what its loops took and
// had not started, the calls its first dequeue recorded begun among them:
// the next run of its uuid, unlimited, runs every one-way call queued before,
// and none runs twice. Counted by call in the logs of every run. Where no
// cgroup can be made, the thread-limit library stands in for the limit.
TEST_F(Stack, AStartCutShortByAThreadShortageHandsBackWhatItTook) {
  auto caller = Caller();
  ASSERT_NE(caller, nullptr);
  constexpr int kCalls = 100;
  for (int i = 0; i < kCalls; ++i) {
    PingReq req;
    req.set_uuid("cut-" + std::to_string(i));
    req.set_size_in_bytes(0);
    req.set_count(0);
    std::unique_ptr<TaskBase> task = TestCall("cut-" + std::to_string(i), "TestOrder", req, "");
    task->set_type(TASK_TYPE_NOTIFICATION);
    kuv::infra::ClientSideTaskHandler send(caller.get(), std::move(task), "test_rpc", false, 600);
    ASSERT_TRUE(send.EnqueueTask().ok());
  }
  const std::string name = "kuv-cut-short-" + std::to_string(::getpid());
  std::unique_ptr<kuv::testing::PidsCgroup> cgroup = kuv::testing::PidsCgroup::Make(name);
  const fs::path enter = root_ / "enter-cgroup";
  if (cgroup != nullptr) {
    std::string err;
    ASSERT_TRUE(cgroup->InstallEntry(enter, &err)) << err;
  }
  const std::string uuid = "cut-short";
  std::vector<fs::path> logs;
  int cut = 0, served = 0;
  // From well short of what a start needs to a little past it, twice.
  for (int at = 0; at < 34; ++at) {
    const int limit = 40 + at % 17;
    SCOPED_TRACE(limit);
    const fs::path log = root_ / ("cut-" + std::to_string(at) + ".log");
    logs.push_back(log);
    std::vector<std::string> env = stack_->Env();
    pid_t worker = -1;
    if (cgroup != nullptr) {
      ASSERT_TRUE(cgroup->Limit(limit));
      worker = kuv::testing::SpawnWorker(enter.string(), uuid, "test", env, log, {"--stop_grace_secs=1"});
    } else {
      env.push_back(std::string("LD_PRELOAD=") + kuv::testing::paths::kThreadLimitLib);
      env.push_back("KUV_THREADS_LEFT=" + std::to_string(limit - 10));
      worker = kuv::testing::SpawnWorker(KUV_WORKER_BIN, uuid, "test", env, log, {"--stop_grace_secs=1"});
    }
    ASSERT_GT(worker, 0);
    workers_.push_back(worker);
    int status = 0;
    ASSERT_TRUE(kuv::testing::WaitFor(
        [&] {
          return ::waitpid(worker, &status, WNOHANG) == worker ||
                 ReadText(log).find("Entering Main Event Loop...") != std::string::npos;
        },
        30s))
        << ReadText(log);
    if (ReadText(log).find("Entering Main Event Loop...") != std::string::npos && ::kill(worker, 0) == 0) {
      ++served;
      ::kill(worker, SIGTERM);
      ASSERT_TRUE(kuv::testing::WaitFor([&] { return ::waitpid(worker, &status, WNOHANG) == worker; }, 30s))
          << ReadText(log);
    }
    std::erase(workers_, worker);
    const std::string out = ReadText(log);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    ASSERT_NE(WEXITSTATUS(status), 97) << out;
    if (WEXITSTATUS(status) != 0) {
      ++cut;
      EXPECT_EQ(WEXITSTATUS(status), 255) << out;
      EXPECT_EQ(Occurrences(out, "ending: cannot start a thread this worker needs"), 1) << out;
    }
  }
  EXPECT_GT(cut, 0);
  // A run of the uuid with every thread it needs runs what is left.
  const fs::path last = root_ / "cut-unlimited.log";
  logs.push_back(last);
  StartWorker(uuid, "test", last);
  ASSERT_TRUE(WaitForText(last, "Entering Main Event Loop...", 30s)) << ReadText(last);
  const auto runs = [&](int i) {
    int n = 0;
    for (const fs::path& log : logs) n += OrderedRuns(log, "TestOrder", "cut-" + std::to_string(i));
    return n;
  };
  const auto all_ran = [&] {
    for (int i = 0; i < kCalls; ++i) {
      if (runs(i) == 0) return false;
    }
    return true;
  };
  kuv::infra::RedisClient shard("127.0.0.1", shard_->port());
  EXPECT_TRUE(kuv::testing::WaitFor(
      [&] { return all_ran() && kuv::testing::InFlightCount(shard, "test_rpc") == 0; }, 30s));
  std::vector<std::string> lost, twice;
  for (int i = 0; i < kCalls; ++i) {
    if (runs(i) == 0) lost.push_back("cut-" + std::to_string(i));
    if (runs(i) > 1) twice.push_back("cut-" + std::to_string(i));
  }
  EXPECT_THAT(lost, ::testing::IsEmpty()) << "cut " << cut << ", served " << served << "\n" << ReadText(last);
  EXPECT_THAT(twice, ::testing::IsEmpty());
}

}  // namespace

namespace {

// The caller's redis client of the store of `server`.
kuv::infra::RedisClient* ClientOn(kuv::infra::Taskqueue& caller, const RedisServer& server) {
  const auto it = caller.clients().find("127.0.0.1:" + std::to_string(server.port()));
  return it == caller.clients().end() ? nullptr : it->second.get();
}

// A worker stops with a grace that its slow calls use up, while one of its
// two lease stores stalls (SIGSTOP) through the stop's mark and past the
// lease: once that store answers again, the stopping run takes its lease
// there again marked as stopping, and a successor started then waits for
// the stopping run to end, takes the lease and serves; it never ends as
// "used by another process". Each lease store stalls in turn.
TEST_F(Stack, AStoppingRunTakesItsLapsedLeaseAgainMarkedAndItsSuccessorWaits) {
  struct Case {
    const char* name;
    RedisServer* stalled;
    RedisServer* other;
  };
  const Case cases[] = {{"shard", shard_, store_}, {"script-store", store_, shard_}};
  auto caller = Caller();
  ASSERT_NE(caller, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uuid = std::string("marked-") + c.name;
    const fs::path log = root_ / (uuid + "-first.log");
    const pid_t first = StartWorker(uuid, "test", log, {}, {"--stop_grace_secs=20"});
    ASSERT_TRUE(WaitForText(log, "Entering Main Event Loop...", 20s)) << ReadText(log);
    kuv::infra::RedisClient* stalled = ClientOn(*caller, *c.stalled);
    kuv::infra::RedisClient* other = ClientOn(*caller, *c.other);
    ASSERT_NE(stalled, nullptr);
    ASSERT_NE(other, nullptr);
    // Calls that outlast the grace: the stop spends all of it.
    ASSERT_NO_FATAL_FAILURE(EnqueueHangs(*caller, uuid, 16, 40));
    ASSERT_TRUE(kuv::testing::WaitFor([&] { return Occurrences(ReadText(log), kHangCalled) == 16; }, 20s))
        << ReadText(log);
    const std::string run = Text(*other, {"GET", "qlease:" + uuid});
    ASSERT_FALSE(run.empty());
    ::kill(c.stalled->pid(), SIGSTOP);
    absl::Cleanup resume = [&] { kuv::testing::Resume(c.stalled->pid()); };
    ::kill(first, SIGTERM);
    ASSERT_TRUE(kuv::testing::WaitFor([&] { return Text(*other, {"GET", "qlease_stopping:" + uuid}) == run; }, 5s));
    // Past the lease: it lapses on the stalled store.
    std::this_thread::sleep_for(6500ms);
    kuv::testing::Resume(c.stalled->pid());
    const fs::path next_log = root_ / (uuid + "-next.log");
    const pid_t next = StartWorker(uuid, "test", next_log);
    EXPECT_TRUE(kuv::testing::WaitFor([&] { return Text(*stalled, {"GET", "qlease:" + uuid}) == run; }, 5s));
    EXPECT_EQ(Text(*stalled, {"GET", "qlease_stopping:" + uuid}), run);
    EXPECT_EQ(ExitStatusWithin(first, 40s), 0) << ReadText(log);
    std::erase(workers_, first);
    EXPECT_TRUE(WaitForText(next_log, "Entering Main Event Loop...", 40s)) << ReadText(next_log);
    const std::string out = ReadText(next_log);
    EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("is used by another process"))) << out;
    EXPECT_TRUE(LonePing(*caller, uuid)) << ReadText(next_log);
    kuv::testing::KillAndReap(next);
    std::erase(workers_, next);
  }
}

// A stack whose task-queue shard and script store read a wall clock that
// the test steps (the monotonic clocks run on).
class SteppedStack : public Stack {
 protected:
  std::vector<std::string> StoresEnv() const override { return clock_.Env(); }

  kuv::testing::SteppedClock clock_;
};

// A worker dies (SIGKILL) and the stores' clocks step back 60 s, so their
// key of its lease lives 60 s longer: a successor sees the lease not
// renewed for a lease's length of its own clock, takes it as lapsed, says
// so, and serves; it neither waits out the key nor ends as "used by
// another process".
TEST_F(SteppedStack, ASuccessorTakesALeaseThatIsNotRenewedWhateverTheStoresClockSays) {
  const fs::path log = root_ / "dead.log";
  const pid_t dead = StartWorker("stepped-1", "test", log);
  ASSERT_TRUE(WaitForText(log, "Entering Main Event Loop...", 20s)) << ReadText(log);
  auto caller = Caller();
  ASSERT_NE(caller, nullptr);
  kuv::infra::RedisClient& shard = *caller->ShardOf("test_rpc").client;
  kuv::testing::KillAndReap(dead);
  std::erase(workers_, dead);
  clock_.Set(-60s);
  ASSERT_GT(Integer(shard, {"PTTL", "qlease:stepped-1"}), 30000);
  const fs::path next_log = root_ / "next.log";
  const auto started = std::chrono::steady_clock::now();
  StartWorker("stepped-1", "test", next_log);
  ASSERT_TRUE(WaitForText(next_log, "Entering Main Event Loop...", 30s)) << ReadText(next_log);
  const std::string out = ReadText(next_log);
  EXPECT_THAT(out, ::testing::HasSubstr("of worker stepped-1 has not renewed its lease on Redis Client")) << out;
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("is used by another process"))) << out;
  // Its take did not wait for the key: the key lives on a minute yet.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 40s);
  EXPECT_TRUE(LonePing(*caller, "stepped")) << ReadText(next_log);
}

}  // namespace

namespace {

// The store's clock steps while a worker's run slots and line are full of
// slow calls and Pings wait behind them in the queue: every Ping whose
// caller still waits when a slot frees is answered, whatever the step
// (forward, it is not counted as waiting), and none whose caller's wait
// ended is run (back, it is not counted as time not yet passed). A worker
// started after a step knows nothing of it: it judges the Pings on the
// store's clock, as 60 s older than they are, and drops them unrun, saying
// so as the store's clock's verdict on calls queued before it started (it
// told their callers nothing); a worker that saw the Pings' callers wait
// says their callers stopped waiting.
TEST_F(SteppedStack, AStepOfTheStoresClockMisjudgesNoCallQueuedBeforeIt) {
  struct Case {
    const char* name;
    std::chrono::milliseconds step;
    int waits_secs;
    bool start_after_step;
    int answered;
  };
  const Case cases[] = {
      {"8 s forward", 8s, 10, false, 40},
      {"60 s forward", 60s, 20, false, 40},
      {"600 s forward", 600s, 20, false, 40},
      {"60 s back", -60s, 5, false, 0},
      {"60 s forward before the worker starts", 60s, 20, true, 0},
  };
  auto caller = Caller();
  ASSERT_NE(caller, nullptr);
  kuv::infra::RedisClient& shard = *caller->ShardOf("test_rpc").client;
  std::chrono::milliseconds offset{0};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "step-" + std::to_string(++round);
    const fs::path log = root_ / (name + ".log");
    pid_t worker = -1;
    const auto start = [&] {
      worker = StartWorker(name, "test", log);
      ASSERT_TRUE(WaitForText(log, "Entering Main Event Loop...", 20s)) << ReadText(log);
    };
    if (!c.start_after_step) ASSERT_NO_FATAL_FAILURE(start());
    // Slots and line full: the Pings wait in the queue, for dequeues after
    // the step (a worker that starts after it dequeues them all after it).
    const int hangs = c.start_after_step ? 0 : 64;
    ASSERT_NO_FATAL_FAILURE(EnqueueHangs(*caller, name, hangs, 2));
    if (!c.start_after_step) {
      ASSERT_TRUE(kuv::testing::WaitFor([&] { return Occurrences(ReadText(log), kHangCalled) >= 16; }, 20s))
          << ReadText(log);
    }
    PingReq ping;
    ping.set_size_in_bytes(1);
    ping.set_count(1);
    for (int i = 0; i < 40; ++i) {
      const std::string uuid = name + "-ping-" + std::to_string(i);
      ping.set_uuid(uuid);
      auto task = TestCall(uuid, "Ping", ping, "rsp-" + uuid);
      task->mutable_request()->set_timeout(c.waits_secs);
      kuv::infra::ClientSideTaskHandler call(caller.get(), std::move(task), "test_rpc", false, c.waits_secs);
      ASSERT_TRUE(call.EnqueueTask().ok());
    }
    offset += c.step;
    clock_.Set(offset);
    if (c.start_after_step) ASSERT_NO_FATAL_FAILURE(start());
    // Every slow call has run, and every Ping was answered or dropped.
    const auto answered = [&] {
      int n = 0;
      for (int i = 0; i < 40; ++i) n += Integer(shard, {"LLEN", "q:rsp-" + name + "-ping-" + std::to_string(i)}) > 0;
      return n;
    };
    EXPECT_TRUE(kuv::testing::WaitFor(
        [&] {
          return Occurrences(ReadText(log), kHangCalled) == hangs && Integer(shard, {"LLEN", "q:test_rpc"}) == 0 &&
                 kuv::testing::InFlightCount(shard, "test_rpc") == 0;
        },
        60s))
        << ReadText(log);
    EXPECT_EQ(answered(), c.answered) << ReadText(log);
    // The dropped Pings, counted by the lines that say which verdict.
    const auto said = [&](const std::regex& line) {
      const std::string out = ReadText(log);
      int n = 0;
      for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) n += std::stoi((*it)[1]);
      return n;
    };
    static const std::regex kBeforeStart(
        "([0-9]+) calls queued before this run's start were not run: the store's clock says their callers' waits are "
        "over");
    static const std::regex kStoppedWaiting("([0-9]+) calls not run: their callers had stopped waiting");
    const int dropped = 40 - c.answered;
    EXPECT_TRUE(kuv::testing::WaitFor(
        [&] { return said(kBeforeStart) + said(kStoppedWaiting) == dropped; }, 30s))
        << ReadText(log);
    EXPECT_EQ(said(kBeforeStart), c.start_after_step ? dropped : 0) << ReadText(log);
    kuv::testing::KillAndReap(worker);
    std::erase(workers_, worker);
  }
}

}  // namespace

namespace {

// A worker dies (SIGKILL) holding a line read and not begun, and the
// stores' clocks step back 60 s, so their key of its lease lives 60 s
// longer: a live worker of another uuid sees the lease not renewed for a
// lease's length of its own clock, puts the line back and runs it, and says
// the lease was not renewed; it does not wait for the key to go.
TEST_F(SteppedStack, ALiveWorkerOfAnotherUuidRunsTheLineOfADeadOneWhoseLeaseKeyOutlivesIt) {
  const fs::path log = root_ / "dead-line.log";
  const pid_t dead = StartWorker("line-dead", "test", log);
  ASSERT_TRUE(WaitForText(log, "Entering Main Event Loop...", 20s)) << ReadText(log);
  auto caller = Caller();
  ASSERT_NE(caller, nullptr);
  kuv::infra::RedisClient& shard = *caller->ShardOf("test_rpc").client;
  ASSERT_NO_FATAL_FAILURE(FillSlotsAndLine(*caller, shard, log, "dead", 4));
  kuv::testing::KillAndReap(dead);
  std::erase(workers_, dead);
  clock_.Set(-60s);
  ASSERT_GT(Integer(shard, {"PTTL", "qlease:line-dead"}), 30000);
  const fs::path live_log = root_ / "live.log";
  StartWorker("line-live", "test", live_log);
  ASSERT_TRUE(WaitForText(live_log, "Entering Main Event Loop...", 20s)) << ReadText(live_log);
  EXPECT_TRUE(kuv::testing::WaitFor([&] { return Replies(shard, "dead-line", 10).first == 10; }, 30s))
      << Replies(shard, "dead-line", 10).first << "\n"
      << ReadText(live_log);
  EXPECT_TRUE(kuv::testing::WaitFor([&] { return OrdersRun(live_log, "dead-oneway", 10) == 10; }, 10s))
      << ReadText(live_log);
  EXPECT_THAT(ReadText(live_log), ::testing::HasSubstr("put back 20 tasks that worker line-dead left taken and not "
                                                       "begun (its lease there has not been renewed for"));
  EXPECT_EQ(Replies(shard, "dead-line", 10).second, 0);
}

}  // namespace
