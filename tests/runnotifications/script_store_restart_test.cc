// kuv-worker in the runnotifications role while its script store restarts
// empty and gets its scripts again: the worker sets its table watches again
// by itself, says so, and writes the changes announced afterwards.

#include <sys/wait.h>

#include "cloud_properties.pb.h"
#include "tests/runnotifications/fixture.h"

namespace kuv::runnotif_test {
namespace {

using testing::WaitFor;

class ScriptStoreRestart : public Stack {
 protected:
  void TearDown() override { testing::KillAndReap(pid_); }
  bool Alive() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  // Announces the object until the worker's log shows it handled, or 30 s.
  static bool AnnouncedAndSeen(const std::string& log, const std::string& uuid) {
    return WaitFor(
        [&] {
          CloudProperties cp;
          cp.set_uuid(uuid);
          source_->Announce("cloudproperties", uuid, &cp, nullptr, true).IgnoreError();
          return ReadText(log).find("cloudproperties - " + uuid) != std::string::npos;
        },
        30s);
  }

  pid_t pid_ = -1;
};

TEST_F(ScriptStoreRestart, WatchesAreSetAgainAndLaterChangesAreWritten) {
  const std::string log = (stack_->root() / "runnotifications-store-restart.log").string();
  std::vector<std::string> env = stack_->Env();
  env.push_back("KUV_PORT_DB=" + std::to_string(pg_->port()));
  env.push_back("KUV_PORT_DB_CACHE=" + std::to_string(refcache_->port()));
  pid_ = testing::SpawnWorker(KUV_WORKER_BIN, "runnotif-worker-restart", "runnotifications", env, log);
  ASSERT_GT(pid_, 0);
  ASSERT_TRUE(testing::WaitForText(log, "Entering Main Event Loop", 30s)) << ReadText(log);
  ASSERT_TRUE(AnnouncedAndSeen(log, "cloudproperties-before-restart")) << ReadText(log);

  std::string err;
  ASSERT_TRUE(stack_->store().Restart(&err)) << err;
  // Empty: the watchers of the table are gone with everything else.
  ASSERT_EQ(Redis(stack_->store(), {"EXISTS", "dswatch:cloudproperties"}), 0);
  ASSERT_TRUE(stack_->LoadScripts(&err)) << err;

  EXPECT_TRUE(AnnouncedAndSeen(log, "cloudproperties-after-restart")) << ReadText(log);
  EXPECT_TRUE(testing::WaitForText(log, "notification watches of this worker set again", 5s)) << ReadText(log);
  EXPECT_TRUE(Alive());
}

}  // namespace
}  // namespace kuv::runnotif_test
