// Job manager tests whose handlers tell the owning controller processes:
// a task queue on real redis servers, with the recording stand-in serving
// those processes' services on their queues. The queue and the stand-in are
// made once per process (the queue's loops start once), so every fixture of
// the binary shares them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "infra/taskqueue.h"
#include "rpc/kuvrpc.h"
#include "tests/jobmanager/db/fixture.h"
#include "tests/support/fixed_discovery.h"
#include "tests/support/process.h"
#include "tests/support/servers.h"
#include "tests/support/service_standin.h"

namespace kuv::controller::jobmanager {

class TaskqueueJobTest : public JobManagerTest {
 protected:
  static void SetUpTestSuite() {
    JobManagerTest::SetUpTestSuite();
    if (tq_ != nullptr) return;
    std::string err;
    for (testing::RedisServer** s : {&script_store_, &shard_}) {
      *s = testing::RedisServer::Start(&err).release();
      ASSERT_NE(*s, nullptr) << err;
    }
    const auto loaded = testing::RunProcess({std::string(KUV_SOURCE_DIR) + "/platform/redis/load-scripts", "--quiet",
                                             "--store", script_store_->address(), "--instance", shard_->address()});
    ASSERT_EQ(loaded.exit_code, 0) << loaded.output;
    standin_ = new testing::RecordingServices();
    const std::vector<std::pair<std::string, std::string>> served = {
        {"ApplicationPersistenceProfileService", "applicationpersistenceprofile"},
        {"VirtualServiceService", "virtualservice"},
    };
    for (const auto& [service, queue] : served) ASSERT_TRUE(standin_->Serve(service, {queue}).ok()) << service;
    infra::TaskqueueOptions t;
    t.node_uuid = "jobmanager-test-node";
    t.module_uuid = "standin";
    t.pool_size = 4;
    t.script_store_port = script_store_->port();
    t.tries = 1;
    t.loop_poll = std::chrono::milliseconds(500);
    auto* discovery = new testing::FixedDiscovery(shard_->port());  // lives as long as the queue
    auto tq = infra::Taskqueue::Create(t, *discovery);
    ASSERT_TRUE(tq.ok()) << tq.status();
    tq_ = tq->release();
    rpc::RegisterClient(tq_);
    tq_->Run();
  }

  void SetUp() override {
    JobManagerTest::SetUp();
    if (HasFatalFailure()) return;
    standin_->Clear();
  }

  // Empties the tables of the named models.
  void Truncate(const std::vector<std::string>& models) {
    for (const auto& model : models) {
      Sql("TRUNCATE \"" + models::FindModelSpec(model)->Table() + "\" RESTART IDENTITY");
    }
  }

  // One cycle, and its work finished. A call the stand-in does not answer
  // ends at its time-out (10 s, 30 s for some), hence the limit.
  void RunOnce(JobManager& jm, const std::string& entry_uuid) {
    jm.RunCycle();
    ASSERT_TRUE(testing::WaitFor([&] { return !jm.IsBeingProcessed(entry_uuid); }, std::chrono::seconds(45)));
  }

  static inline testing::RedisServer* script_store_ = nullptr;
  static inline testing::RedisServer* shard_ = nullptr;
  static inline infra::Taskqueue* tq_ = nullptr;
  static inline testing::RecordingServices* standin_ = nullptr;
};

}  // namespace kuv::controller::jobmanager
