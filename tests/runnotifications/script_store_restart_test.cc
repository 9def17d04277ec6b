// kuv-worker in the runnotifications role while its script store restarts
// empty and gets its scripts again: the worker sets its table watches again
// by itself, says so, and writes the changes announced afterwards.

#include <sys/wait.h>

#include <filesystem>
#include <string_view>

#include "cloud_properties.pb.h"
#include "tests/runnotifications/fixture.h"
#include "tests/support/test_paths.h"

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
  pid_ = StartRole("runnotif-worker-restart", log);
  ASSERT_FALSE(HasFailure());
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

// The lines of the log, from byte `from` on, that contain text.
int LinesWith(const std::string& log, size_t from, const std::string& text) {
  const std::string all = ReadText(log);
  int n = 0;
  for (size_t at = all.find(text, std::min(from, all.size())); at != std::string::npos; at = all.find(text, at + 1)) {
    ++n;
  }
  return n;
}

// NOSCRIPT replies the server has given so far: the calls of a script it
// does not hold (every other script is loaded, so these are the missing
// one's, whatever else the worker calls meanwhile).
int64_t NoScriptReplies(testing::RedisServer& s) {
  infra::RedisClient c(s.host(), s.port());
  auto r = c.Do({"INFO", "errorstats"});
  if (!r.ok()) return -1;
  constexpr std::string_view kStat = "errorstat_NOSCRIPT:count=";
  const size_t at = r->str.find(kStat);
  return at == std::string::npos ? 0 : std::stoll(r->str.substr(at + kStat.size()));
}

TEST_F(ScriptStoreRestart, AScriptMissingAfterARestartIsRetriedWithPausesAndOneLineARound) {
  const std::string log = (stack_->root() / "runnotifications-missing-script.log").string();
  pid_ = StartRole("runnotif-worker-missing", log);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(AnnouncedAndSeen(log, "cloudproperties-before-missing")) << ReadText(log);

  // The store comes back with every script but the one that sets watches.
  namespace fs = std::filesystem;
  const fs::path partial = stack_->root() / "scripts-without-set-watch";
  fs::create_directories(partial);
  for (const auto& e : fs::directory_iterator(fs::path(KUV_SOURCE_DIR) / "platform/redis/scripts")) {
    if (e.path().filename() != "db_set_watch.lua") fs::copy_file(e.path(), partial / e.path().filename());
  }
  std::string err;
  ASSERT_TRUE(stack_->store().Restart(&err)) << err;
  const testing::ProcessResult loaded =
      testing::RunProcess({std::string(KUV_SOURCE_DIR) + "/platform/redis/load-scripts", "--quiet", "--store",
                           stack_->store().address(), "--scripts", partial.string()});
  ASSERT_EQ(loaded.exit_code, 0) << loaded.output;
  ASSERT_TRUE(testing::WaitForText(log, "script db_set_watch on " + stack_->store().address(), 20s))
      << ReadText(log);

  // Over a few seconds: the tries go on with pauses, said by the line
  // waited for above and then once every 10 s, not once a try; and about one
  // call of the missing script a round.
  const size_t from = ReadText(log).size();
  const int64_t calls_before = NoScriptReplies(stack_->store());
  ASSERT_GE(calls_before, 0);
  std::this_thread::sleep_for(4s);  // the window the retries are counted in
  const int rounds = LinesWith(log, from, "NOSCRIPT");
  EXPECT_LE(rounds, 8) << ReadText(log).substr(from);
  EXPECT_GT(NoScriptReplies(stack_->store()), calls_before) << "the missing script was not tried again";
  EXPECT_EQ(LinesWith(log, from, "[SetWatch]"), 0);
  EXPECT_LE(LinesWith(log, from, "script db_set_watch on " + stack_->store().address()), 8);
  // The missing script is called about once a round by each of the
  // worker's watch holders, not again and again between the lines.
  EXPECT_LT(NoScriptReplies(stack_->store()) - calls_before, 40);

  // The script comes back: the watches are set again, later changes written.
  ASSERT_TRUE(stack_->LoadScripts(&err)) << err;
  EXPECT_TRUE(testing::WaitForText(log, "notification watches of this worker set again", 20s)) << ReadText(log);
  EXPECT_TRUE(AnnouncedAndSeen(log, "cloudproperties-after-missing")) << ReadText(log);
  EXPECT_TRUE(Alive());
}

}  // namespace
}  // namespace kuv::runnotif_test
