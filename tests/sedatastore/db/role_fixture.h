// The se_datastore role as a kuv-worker process over real PostgreSQL and
// redis, with stand-in SEs holding tokens signed by the stack's key; a
// stand-in controller calls Setup. Each test adds its SEs and objects.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "infra/se_token.h"
#include "tests/sedatastore/db/sds_fixture.h"
#include "tests/support/process.h"
#include "tests/support/process_db.h"
#include "tests/support/se_datastore_standin.h"
#include "tests/support/worker_stack.h"

namespace kuv::controller::sedatastore {

class SdsRoleTest : public SdsTest {
 protected:
  void SetUp() override {
    SdsTest::SetUp();
    if (HasFatalFailure()) return;
    std::string error;
    stack_ = testing::WorkerStack::Start(::testing::UnitTest::GetInstance()->current_test_info()->name(), &error);
    ASSERT_NE(stack_, nullptr) << error;
    testing::SeedDbRoot(stack_->root());
    Sql("TRUNCATE \"api_serviceengine\"");
    Cloud cloud = MakeCloud("cloud-1");
    ASSERT_TRUE(controller_->SaveThroughModel("Cloud", cloud).ok());
    auto priv = infra::ParseRsaPrivateKeyPem(
        testing::ReadText(stack_->root() / "var/lib/kuv/ca/grpcauth/grpc_auth_priv.pem"));
    ASSERT_TRUE(priv.ok()) << priv.status();
    key_ = std::move(*priv);
    port_ = testing::FreeLoopbackPort();
    setup_port_ = testing::FreeLoopbackPort();
  }
  void TearDown() override {
    ClearSes();
    for (pid_t p : pids_) testing::KillAndReap(p);
    stack_.reset();
    SdsTest::TearDown();
  }
  // Whatever runs on the stand-ins (mirrors) ends before they do.
  virtual void ClearSes() { standins_.clear(); }

  // An SE of cloud-1 in the database and the datastore, and its stand-in.
  testing::SeDatastoreStandin& AddSe(const std::string& uuid) {
    ServiceEngine se = MakeSeObject(uuid, "cloud-1");
    auto saved = controller_->SaveThroughModel("ServiceEngine", se);
    EXPECT_TRUE(saved.ok()) << saved.status();
    EXPECT_TRUE(controller_->Put("serviceengine", uuid, &se).ok());
    standins_.push_back(
        std::make_unique<testing::SeDatastoreStandin>("localhost:" + std::to_string(port_), uuid, Token(uuid)));
    return *standins_.back();
  }
  // A token of the SE, signed by the stack's key.
  std::string Token(const std::string& se_uuid) {
    return *infra::SignSeToken(*key_, se_uuid, std::time(nullptr) + 3600);
  }

  // A worker of the role with the uuid, over this binary's database,
  // reference cache and datastore stores, and the stack's cluster state and
  // task-queue stores, logging to log.
  pid_t SpawnSds(const std::string& uuid, const std::filesystem::path& log) {
    std::vector<std::string> env =
        testing::WorkerEnv(stack_->root(), stack_->state(), stack_->store(), *redis_->objects(), *redis_->locks());
    env.push_back("KUV_PORT_DB=" + std::to_string(env_->pg()->port()));
    env.push_back("KUV_PORT_DB_CACHE=" + std::to_string(env_->refcache()->port()));
    env.push_back("KUV_PORT_SE_DATASTORE=" + std::to_string(port_));
    env.push_back("KUV_PORT_SE_DATASTORE_SETUP=" + std::to_string(setup_port_));
    const pid_t pid = testing::SpawnWorker(KUV_WORKER_BIN, uuid, "se_datastore", env, log, {"--profiling_port=0"});
    EXPECT_GT(pid, 0);
    if (pid > 0) pids_.push_back(pid);
    return pid;
  }
  // A worker of the role (uuid "sds-r"), set up by the stand-in controller.
  pid_t StartSds(const std::filesystem::path& log) {
    const pid_t pid = SpawnSds("sds-r", log);
    if (pid <= 0) return pid;
    EXPECT_TRUE(testing::WaitForText(log, "Entering Main Event Loop...", std::chrono::seconds(60)))
        << testing::ReadText(log);
    EXPECT_TRUE(testing::WaitFor(
        [&] {
          const grpc::Status s = testing::ControllerStandin::CallSetup(setup_port_);
          return s.ok() || s.error_code() == grpc::StatusCode::ALREADY_EXISTS;
        },
        std::chrono::seconds(60)))
        << testing::ReadText(log);
    return pid;
  }
  // SIGTERM (a plain stop) or SIGKILL, and reaped.
  void End(pid_t pid, int signal) {
    std::erase(pids_, pid);
    if (signal == SIGKILL) {
      testing::KillAndReap(pid);
      return;
    }
    ASSERT_EQ(::kill(pid, signal), 0);
    const bool ended = testing::WaitFor([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; },
                                        std::chrono::seconds(30));
    if (!ended) testing::KillAndReap(pid);
    ASSERT_TRUE(ended) << "no end within 30 s of the stop";
  }

  std::unique_ptr<testing::WorkerStack> stack_;
  std::vector<pid_t> pids_;
  int port_ = 0;
  int setup_port_ = 0;
  infra::EvpPkeyPtr key_;
  std::vector<std::unique_ptr<testing::SeDatastoreStandin>> standins_;
};

}  // namespace kuv::controller::sedatastore
