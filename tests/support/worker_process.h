// A test fixture for kuv-worker run as a separate process: a WorkerStack of
// its own per test (named after the test), the workers the test starts on it
// killed after the test, and a caller on the stack's task-queue shard.
// Header-only, for test binaries (it starts KUV_WORKER_BIN); tests that use
// it link kuv_infra.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "infra/taskqueue.h"
#include "tests/support/fixed_discovery.h"
#include "tests/support/servers.h"
#include "tests/support/worker_stack.h"
#include "tests/support/test_paths.h"

namespace kuv::testing {

class WorkerStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    stack_ = WorkerStack::Start(::testing::UnitTest::GetInstance()->current_test_info()->name(), &err, StoresEnv());
    ASSERT_NE(stack_, nullptr) << err;
    state_ = &stack_->state();
    shard_ = &stack_->shard();
    store_ = &stack_->store();
    root_ = stack_->root();
  }
  void TearDown() override {
    for (pid_t p : workers_) KillAndReap(p);
  }

  // Environment entries of the task-queue shard's and the script store's
  // servers.
  virtual std::vector<std::string> StoresEnv() const { return {}; }

  // Starts kuv-worker as `uuid` in `type` on the stack, `extra_env` added to
  // the stack's environment and `extra_args` to its command line; its log
  // (standard output and error) goes to `log`. The pid, -1 (and a test
  // failure) when it cannot be started.
  pid_t StartWorker(const std::string& uuid, const std::string& type, const std::filesystem::path& log,
                    const std::vector<std::string>& extra_env = {},
                    const std::vector<std::string>& extra_args = {}) {
    std::vector<std::string> env = stack_->Env();
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    const pid_t pid = SpawnWorker(KUV_WORKER_BIN, uuid, type, env, log, extra_args);
    EXPECT_GT(pid, 0);
    if (pid > 0) workers_.push_back(pid);
    return pid;
  }

  // A task queue that calls the workers over the stack's shard (one try at
  // discovery and the script index: the stores are up). Null, with a test
  // failure, when it cannot be made.
  std::unique_ptr<infra::Taskqueue> Caller() {
    discoveries_.push_back(std::make_unique<FixedDiscovery>(shard_->port()));
    infra::TaskqueueOptions o;
    o.node_uuid = "caller";
    o.module_uuid = "client";
    o.script_store_port = store_->port();
    o.tries = 1;
    auto tq = infra::Taskqueue::Create(o, *discoveries_.back());
    EXPECT_TRUE(tq.ok()) << tq.status();
    return tq.ok() ? std::move(*tq) : nullptr;
  }

  // The worker's stores, the datastore's included.
  std::unique_ptr<WorkerStack> stack_;
  RedisServer *state_ = nullptr, *shard_ = nullptr, *store_ = nullptr;
  std::filesystem::path root_;
  std::vector<pid_t> workers_;

 private:
  std::vector<std::unique_ptr<FixedDiscovery>> discoveries_;  // outlive the callers
};

}  // namespace kuv::testing
