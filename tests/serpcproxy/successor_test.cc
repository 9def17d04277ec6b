// Two kuv-worker processes of one se_rpc_proxy uuid on one host and the same
// ports: the first frozen past its lease while the second starts beside it.
// The second cannot bind while the first holds the ports; it must not take
// the uuid from the first, which serves again once resumed, and it serves
// once the first is gone. SE calls are counted through the proxies, with
// stand-in SEs that reconnect as SEs do.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "infra/envelope.h"
#include "infra/se_token.h"
#include "infra/taskqueue.h"
#include "rpc/kuvrpc.h"
#include "taskqueue.pb.h"
#include "test.pb.h"
#include "tests/support/frozen.h"
#include "tests/support/process.h"
#include "tests/support/se_standin.h"
#include "tests/support/servers.h"
#include "tests/support/successor.h"
#include "tests/support/wait.h"
#include "tests/support/worker_process.h"
#include "utils/sleep.h"

namespace {

namespace fs = std::filesystem;
using kuv::testing::ReadText;
using kuv::testing::WaitFor;
using kuv::testing::WaitForText;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kSes = 8;

// A stand-in SE that keeps one stream of its queue open and answers every
// call on it with its own uuid. When the stream ends it connects again
// 200 ms later, on a new connection each time (no backoff of a channel
// that failed before).
class AnsweringSe {
 public:
  AnsweringSe(int port, std::string uuid, std::string token)
      : port_(port), uuid_(std::move(uuid)), token_(std::move(token)),
        thread_([this](std::stop_token stop) { Run(stop); }) {}

 private:
  void Run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      kuv::testing::SeStandin se("127.0.0.1:" + std::to_string(port_), uuid_, token_);
      auto stream = se.Open("test_rpc:" + uuid_);
      while (!stop.stop_requested()) {
        std::optional<SeProxyMessage> task = stream->Next(100ms);
        if (!task.has_value()) {
          if (stream->Ended()) break;
          continue;
        }
        if (task->message_type() != SE_PROXY_MESSAGE_PROXY_TASK || task->task_base().type() != TASK_TYPE_REQUEST) {
          continue;
        }
        PingRsp rsp;
        rsp.set_status(0);
        rsp.set_i_am_alive(uuid_);
        stream->Send(se.Answer(*task, *kuv::infra::ProtobufSerialize(&rsp)));
      }
      stream->Drop();
      kuv::utils::SleepFor(200ms, stop);
    }
  }

  const int port_;
  const std::string uuid_;
  const std::string token_;
  std::jthread thread_;  // last: stopped first
};

// Calls Ping on each SE through the proxy and keeps when each call was
// sent and when its own SE's answer came. A caller waits for its answer up
// to the method's time-out (5 s): each SE has five callers, started a
// second apart, so that a call goes to each SE at least every second even
// while none is answered.
class Pinger {
 public:
  static constexpr int kCallersPerSe = 5;

  Pinger(kuv::infra::Taskqueue& caller, const std::vector<std::string>& ses) : ses_(ses.size()) {
    for (int n = 0; n < kCallersPerSe; ++n) {
      for (const std::string& se : ses) StartCaller(caller, se, n * std::chrono::milliseconds(1s));
    }
  }
  ~Pinger() {
    for (auto& t : threads_) t.request_stop();
  }

  // Whether each SE answered a call sent at `since` or later.
  bool EachAnsweredASentSince(Clock::time_point since) {
    std::lock_guard lock(mu_);
    if (calls_.size() < ses_) return false;
    for (const auto& [se, calls] : calls_) {
      if (std::none_of(calls.begin(), calls.end(), [&](const Call& c) { return c.sent >= since && c.answered; })) {
        return false;
      }
    }
    return true;
  }
  // From `since`, until every SE had answered a call sent then or later:
  // how long the uuid went unserved (to within the second between calls).
  Clock::duration UntilEachAnswered(Clock::time_point since) {
    std::lock_guard lock(mu_);
    Clock::duration most{0};
    for (const auto& [se, calls] : calls_) {
      std::optional<Clock::time_point> first;
      for (const Call& c : calls) {
        if (c.sent >= since && c.answered && (!first || *c.answered < *first)) first = c.answered;
      }
      most = std::max(most, first ? *first - since : Clock::duration::max());
    }
    return most;
  }
  // Of the calls sent in [from, to): how many were answered, and how many.
  std::pair<int, int> Answered(Clock::time_point from, Clock::time_point to) {
    std::lock_guard lock(mu_);
    int answered = 0, sent = 0;
    for (const auto& [se, calls] : calls_) {
      for (const Call& c : calls) {
        if (c.sent < from || c.sent >= to) continue;
        ++sent;
        if (c.answered) ++answered;
      }
    }
    return {answered, sent};
  }

 private:
  struct Call {
    Clock::time_point sent;
    std::optional<Clock::time_point> answered;
  };

  void StartCaller(kuv::infra::Taskqueue& caller, const std::string& se, std::chrono::milliseconds after) {
    threads_.emplace_back([this, &caller, se, after](std::stop_token stop) {
      kuv::utils::SleepFor(after, stop);
      while (!stop.stop_requested()) {
        const Clock::time_point sent = Clock::now();
        kuv::rpc::CallContext ctx;
        ctx.metadata["uuid"] = se;
        PingReq req;
        req.set_uuid(se);
        req.set_size_in_bytes(0);
        req.set_count(0);
        PingRsp rsp;
        const bool answered = caller.Invoke(ctx, "/TestRpcService/Ping", req, &rsp).ok() && rsp.i_am_alive() == se;
        {
          std::lock_guard lock(mu_);
          calls_[se].push_back({sent, answered ? std::optional(Clock::now()) : std::nullopt});
        }
        if (!answered) kuv::utils::SleepFor(100ms, stop);
      }
    });
  }

  const size_t ses_;
  std::mutex mu_;
  std::map<std::string, std::vector<Call>> calls_;
  std::vector<std::jthread> threads_;  // last: stopped first
};

class SameHostSuccessor : public kuv::testing::WorkerStackTest,
                          public ::testing::WithParamInterface<kuv::testing::FrozenRunCase> {
 protected:
  void TearDown() override {
    for (pid_t p : workers_) kuv::testing::Resume(p);
    WorkerStackTest::TearDown();
  }
  std::string Token(const std::string& se_uuid) {
    auto priv = kuv::infra::ParseRsaPrivateKeyPem(ReadText(root_ / "var/lib/kuv/ca/grpcauth/grpc_auth_priv.pem"));
    EXPECT_TRUE(priv.ok()) << priv.status();
    return priv.ok() ? *kuv::infra::SignSeToken(**priv, se_uuid, std::time(nullptr) + 3600) : "";
  }
  bool Alive(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }
  void Kill(pid_t pid) {
    kuv::testing::KillAndReap(pid);
    std::erase(workers_, pid);
  }
};

// The first run, frozen 7 s, is resumed, killed, or resumed and killed
// later. Resumed, it takes its lapsed lease again and goes on serving, and
// the successor, which could not bind, holds no lease and waits for the
// ports without saying it is ready; once the first is gone the successor
// binds, takes the lease and serves every SE, with nobody restarting it.
TEST_P(SameHostSuccessor, ServesTheUuidOnceTheFrozenRunIsResumedOrGone) {
  const kuv::testing::FrozenRunCase& c = GetParam();
  const std::string uuid = "proxy-u";
  const int port = kuv::testing::FreeLoopbackPort();
  const int debug_port = kuv::testing::FreeLoopbackPort();
  const std::vector<std::string> ports = {"KUV_PORT_SE_PROXY=" + std::to_string(port),
                                          "KUV_PORT_SE_PROXY_DEBUG=" + std::to_string(debug_port)};
  const fs::path first_log = root_ / (uuid + "-first.log"), second_log = root_ / (uuid + "-second.log");
  const pid_t first = StartWorker(uuid, "se_rpc_proxy", first_log, ports);
  ASSERT_TRUE(WaitForText(first_log, "Entering Main Event Loop...", 60s)) << ReadText(first_log);

  std::vector<std::string> se_uuids;
  std::vector<std::unique_ptr<AnsweringSe>> ses;
  for (int i = 0; i < kSes; ++i) {
    se_uuids.push_back(uuid + "-se-" + std::to_string(i));
    ses.push_back(std::make_unique<AnsweringSe>(port, se_uuids.back(), Token(se_uuids.back())));
  }
  auto caller = Caller();
  ASSERT_NE(caller, nullptr);
  Pinger pinger(*caller, se_uuids);
  ASSERT_TRUE(WaitFor([&] { return pinger.EachAnsweredASentSince(Clock::time_point{}); }, 60s))
      << ReadText(first_log);
  const std::string first_run = kuv::testing::LeaseHolder(shard_->port(), uuid);
  ASSERT_FALSE(first_run.empty());

  ASSERT_TRUE(kuv::testing::Freeze(first));
  const Clock::time_point frozen = Clock::now();
  const pid_t second = StartWorker(uuid, "se_rpc_proxy", second_log, ports);
  ASSERT_TRUE(WaitForText(second_log,
                          "[ServiceInitialize] ERROR: Failed to listen: cannot listen on localhost:" +
                              std::to_string(port),
                          60s))
      << ReadText(second_log);
  // The first run's lease has lapsed on both stores (the successor could
  // have taken it), and it has been frozen a while.
  int thawed = 0;
  ASSERT_TRUE(kuv::testing::WaitFrozen(
      first,
      [&] {
        return Clock::now() >= frozen + kuv::testing::kFrozenFor &&
               kuv::testing::LeaseHolder(shard_->port(), uuid) != first_run &&
               kuv::testing::LeaseHolder(store_->port(), uuid) != first_run;
      },
      60s, &thawed))
      << "thawed from elsewhere " << thawed << " times; lease holders "
      << kuv::testing::LeaseHolder(shard_->port(), uuid) << " and " << kuv::testing::LeaseHolder(store_->port(), uuid)
      << ", first run " << first_run;

  Clock::time_point gone;
  switch (c.end) {
    case kuv::testing::FrozenRunEnd::kResumed:
      ASSERT_EQ(::kill(first, SIGCONT), 0);
      gone = Clock::now();
      break;
    case kuv::testing::FrozenRunEnd::kKilled:
      gone = Clock::now();
      Kill(first);
      break;
    case kuv::testing::FrozenRunEnd::kResumedThenKilled: {
      ASSERT_EQ(::kill(first, SIGCONT), 0);
      const Clock::time_point resumed = Clock::now();
      ASSERT_TRUE(WaitFor([&] { return pinger.EachAnsweredASentSince(resumed); }, 60s))
          << "not served after the resume\n" << ReadText(first_log) << "\n--- successor ---\n"
          << ReadText(second_log);
      gone = Clock::now();
      Kill(first);
      break;
    }
  }
  ASSERT_TRUE(WaitFor([&] { return pinger.EachAnsweredASentSince(gone); }, 60s))
      << ReadText(second_log) << "\n--- first ---\n" << ReadText(first_log);
  const auto [answered, sent] = pinger.Answered(gone, Clock::now());
  std::cout << "[ figure ] " << c.name << ": every SE answered "
            << std::chrono::duration_cast<std::chrono::milliseconds>(pinger.UntilEachAnswered(gone)).count()
            << " ms after; " << answered << " of " << sent << " calls sent since answered"
            << (thawed > 0 ? "; frozen again after a SIGCONT from elsewhere" : "") << "\n";

  const std::string second_out = ReadText(second_log);
  EXPECT_TRUE(Alive(second)) << second_out;
  if (c.end == kuv::testing::FrozenRunEnd::kResumed) {
    EXPECT_TRUE(Alive(first)) << ReadText(first_log);
    EXPECT_EQ(kuv::testing::LeaseHolder(shard_->port(), uuid), first_run);
    EXPECT_EQ(kuv::testing::LeaseHolder(store_->port(), uuid), first_run);
    EXPECT_THAT(second_out, ::testing::Not(::testing::HasSubstr("Entering Main Event Loop...")));
  } else {
    EXPECT_THAT(second_out, ::testing::HasSubstr("serving SeProxyService on localhost:" + std::to_string(port)));
    EXPECT_THAT(second_out, ::testing::HasSubstr("Entering Main Event Loop..."));
    const std::string holder = kuv::testing::LeaseHolder(shard_->port(), uuid);
    EXPECT_FALSE(holder.empty());
    EXPECT_NE(holder, first_run);
  }
  ses.clear();
}

INSTANTIATE_TEST_SUITE_P(Ends, SameHostSuccessor, ::testing::ValuesIn(kuv::testing::kFrozenRunCases),
                         [](const auto& info) { return kuv::testing::FrozenRunCaseName(info.param); });

}  // namespace
