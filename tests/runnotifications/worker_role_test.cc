// kuv-worker in the runnotifications role, as an operator starts it: a
// separate process on the test's stores, writing announced objects into the
// test's PostgreSQL.

#include <sys/wait.h>

#include "cloud_properties.pb.h"
#include "tests/runnotifications/fixture.h"

namespace kuv::runnotif_test {
namespace {

using testing::WaitFor;

class WorkerRole : public Stack {
 protected:
  void TearDown() override { testing::KillAndReap(pid_); }
  bool Alive() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  pid_t pid_ = -1;
};

TEST_F(WorkerRole, TheRoleWritesAnnouncedObjectsAndLivesThroughADatabaseRestart) {
  const std::string log = (stack_->root() / "runnotifications-worker.log").string();
  std::vector<std::string> env = stack_->Env();
  env.push_back("KUV_PORT_DB=" + std::to_string(pg_->port()));
  env.push_back("KUV_PORT_DB_CACHE=" + std::to_string(refcache_->port()));
  pid_ = testing::SpawnWorker(KUV_WORKER_BIN, "runnotif-worker-1", "runnotifications", env, log);
  ASSERT_GT(pid_, 0);
  ASSERT_TRUE(testing::WaitForText(log, "Entering Main Event Loop", 30s)) << ReadText(log);

  auto announce = [](const std::string& uuid) {
    CloudProperties cp;
    cp.set_uuid(uuid);
    return source_->Announce("cloudproperties", uuid, &cp, nullptr, true);
  };
  // The worker's queues are made when its loops start; announce until its
  // watch has seen one.
  ASSERT_TRUE(WaitFor(
      [&] {
        announce("cloudproperties-role-1").IgnoreError();
        return ReadText(log).find("cloudproperties - cloudproperties-role-1") != std::string::npos;
      },
      30s))
      << ReadText(log);
  EXPECT_TRUE(WaitFor([] { return Stored("CloudProperties", "cloudproperties-role-1") != nullptr; }));

  pg_->Stop();
  ASSERT_TRUE(announce("cloudproperties-role-2").ok());
  EXPECT_TRUE(WaitFor([&] {
    return ReadText(log).find("cloudproperties - cloudproperties-role-2") != std::string::npos;
  })) << ReadText(log);
  std::string err;
  ASSERT_TRUE(pg_->Restart(&err)) << err;
  EXPECT_TRUE(Alive());
  ASSERT_TRUE(announce("cloudproperties-role-3").ok());
  // Written after the restart: the object announced then, and the one
  // announced while the database was down.
  EXPECT_TRUE(WaitFor([] { return Stored("CloudProperties", "cloudproperties-role-3") != nullptr; }, 30s))
      << ReadText(log);
  EXPECT_TRUE(WaitFor([] { return Stored("CloudProperties", "cloudproperties-role-2") != nullptr; }, 30s))
      << ReadText(log);
  EXPECT_TRUE(Alive());
}

}  // namespace
}  // namespace kuv::runnotif_test
