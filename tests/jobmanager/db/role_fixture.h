// kuv-worker processes in the jobmanager role, on redis stores of their
// own (a WorkerStack), this process's PostgreSQL and reference cache, and
// the REST API and token stand-ins of the job manager's fixture. The
// processes a test starts are resumed, killed and reaped at its end.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/jobmanager/db/fixture.h"
#include "tests/support/frozen.h"
#include "tests/support/process.h"
#include "tests/support/worker_stack.h"

namespace kuv::controller::jobmanager {

class JobManagerRoleTest : public JobManagerTest {
 protected:
  // Due in every cycle, whatever the machine's clock says.
  static constexpr char kLongAgo[] = "2000-01-01 00:00:00";
  static constexpr char kReadyLine[] = "Job Manager ready";

  void SetUp() override {
    JobManagerTest::SetUp();
    if (HasFatalFailure()) return;
    EmptyCycleTables();
  }
  void TearDown() override {
    if (stack_ != nullptr) {
      for (testing::RedisServer* s : {&stack_->shard(), &stack_->store()}) ::kuv::testing::Resume(s->pid());
    }
    for (pid_t p : pids_) {
      ::kuv::testing::Resume(p);
      testing::KillAndReap(p);
    }
    pids_.clear();
    JobManagerTest::TearDown();
  }

  // The stores of one round, and the worker's files under its root: the
  // database's credentials and key, and the authorities of the REST API and
  // token stand-ins.
  void StartStack(const std::string& name) {
    std::string error;
    stack_ = testing::WorkerStack::Start(name, &error);
    ASSERT_NE(stack_, nullptr) << error;
    testing::SeedDbRoot(stack_->root());
    std::filesystem::create_directories(stack_->root() / "etc/ssl/certs");
    std::ofstream(stack_->root() / "etc/ssl/certs/ca-certificates.crt")
        << ReadAll(rest_->ca_file()) << ReadAll(token_->ca_file());
  }
  pid_t StartJobManager(const std::string& uuid, const std::filesystem::path& log) {
    return StartJobManager(uuid, log, stack_->Env());
  }
  pid_t StartJobManager(const std::string& uuid, const std::filesystem::path& log, std::vector<std::string> env) {
    env.push_back("KUV_PORT_DB_CACHE=" + std::to_string(env_->refcache()->port()));
    const pid_t pid = testing::SpawnWorker(KUV_WORKER_BIN, uuid, "jobmanager", env, log);
    EXPECT_GT(pid, 0);
    if (pid > 0) pids_.push_back(pid);
    return pid;
  }
  // Ends a process of the test with `signal` and reaps it; its exit status.
  int EndJobManager(pid_t pid, int signal) {
    ::kill(pid, signal);
    int status = 0;
    testing::WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60));
    std::erase(pids_, pid);
    return status;
  }

  // Stores an entry of one subjob of `type`, due in every cycle.
  void StoreDue(const std::string& uuid, JobType type, const std::string& obj_key = "obj-1") {
    JobEntry e = Entry(uuid, type, kStart, obj_key);
    e.mutable_subjobs(0)->set_expires_at(kLongAgo);
    e.set_expires_at(kLongAgo);
    SaveRow("JobEntry", &e);
  }
  // The entry's expires_at ("" when the row is gone).
  std::string ExpiresAt(const std::string& uuid) {
    return Scalar("SELECT \"expires_at\" FROM \"api_jobentry\" WHERE \"uuid\" = $1", {uuid});
  }
  // Whether every one of the entries was re-armed (is no longer due).
  bool ReArmed(const std::vector<std::string>& uuids) {
    for (const std::string& u : uuids) {
      const std::string at = ExpiresAt(u);
      if (at.empty() || at == kLongAgo) return false;
    }
    return true;
  }

  std::unique_ptr<testing::WorkerStack> stack_;
  std::vector<pid_t> pids_;
};

}  // namespace kuv::controller::jobmanager
