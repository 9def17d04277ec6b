// kuv-worker processes on a seeded stack of real redis servers: start-up in
// a role, serving over the bus, and a worker killed between pop and reply.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "infra/taskqueue.h"
#include "test.pb.h"
#include "tests/support/process.h"
#include "tests/support/servers.h"
#include "tests/support/wait.h"
#include "tests/support/worker_process.h"

namespace {

using kuv::testing::ReadText;
using kuv::testing::WaitForText;

namespace fs = std::filesystem;
using kuv::testing::RedisServer;
using namespace std::chrono_literals;

// A seeded stack: cluster state, one task-queue shard, the script store and
// the datastore's stores.
using Stack = kuv::testing::WorkerStackTest;

TEST_F(Stack, UnknownWorkerTypeEndsTheProcessAfterTheSharedObjects) {
  const fs::path log = root_ / "w.log";
  const pid_t pid = StartWorker("w-1", "SE_RPC_PROXY", log);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  workers_.clear();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);
  const std::string out = ReadText(log);
  EXPECT_THAT(out, ::testing::HasSubstr("Starting controller process worker uuid:w-1"));
  EXPECT_THAT(out, ::testing::HasSubstr("Controller process needs a valid worker type"));
}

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

}  // namespace
