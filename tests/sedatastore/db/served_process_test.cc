// The se_datastore role as a kuv-worker process under stand-in SEs that
// stay subscribed, over real PostgreSQL and redis: the role stopped plainly
// and started again, the database restarted under it, and the role killed
// and started again. The SEs come back at their versions as service engines
// do; a stand-in controller calls Setup.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/sedatastore/db/mirror_se.h"
#include "tests/sedatastore/db/role_fixture.h"

namespace kuv::controller::sedatastore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadText;
using testing::WaitFor;

constexpr const char* kSes[] = {"se-1", "se-2", "se-3"};

class SdsRoleRestarts : public SdsRoleTest {
 protected:
  void SetUp() override {
    SdsRoleTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* uuid : kSes) AddSe(uuid);
    ASSERT_TRUE(controller_->Put("pool", "pool-r", &pool_r_).ok());
    ASSERT_TRUE(controller_->Put("pool", "pool-q", &pool_q_).ok());
    VirtualService vs = MakeVs("vs-keep", "pool-r");
    VirtualServiceRuntime rt = MakeRuntime("vs-keep", {{"se-1"}, {"se-2"}, {"se-3"}});
    ASSERT_TRUE(controller_->Put("virtualservice", "vs-keep", &vs, &rt).ok());
  }
  void ClearSes() override {
    mirrors_.clear();
    SdsRoleTest::ClearSes();
  }

  void Rename(Pool& pool, const std::string& name) {
    Pool next = pool;
    next.set_name(name);
    ASSERT_TRUE(controller_->RecordDiff("Pool", pool.uuid(), &pool, &next).ok());
    ASSERT_TRUE(controller_->Put("pool", pool.uuid(), &next).ok());
    pool = next;
  }
  bool AllHold(const std::string& r_name) {
    for (const auto& m : mirrors_) {
      std::optional<Pool> r = m->PoolNow("pool-r");
      if (m->Services() != std::set<std::string>{"vs-keep"} || !r || r->name() != r_name) return false;
    }
    return true;
  }
  int Syncs() {
    int n = 0;
    for (const auto& m : mirrors_) n += m->Syncs();
    return n;
  }
  std::string Mirrors() {
    std::string out;
    for (const auto& m : mirrors_) {
      std::optional<Pool> r = m->PoolNow("pool-r");
      out += m->uuid() + ": pool-r " + (r ? r->name() : "<none>") + ", syncs " + std::to_string(m->Syncs()) + "\n";
    }
    return out;
  }

  // The lines of the role's logs that tell why an SE synced or whose
  // record lags.
  std::string SyncReasons() {
    std::string out;
    for (const auto& entry : fs::directory_iterator(stack_->root())) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("sds") || entry.path().extension() != ".log") continue;
      std::istringstream in(ReadText(entry.path()));
      for (std::string line; std::getline(in, line);) {
        if (line.find("sync again") != std::string::npos || line.find("could not be recorded") != std::string::npos ||
            line.find("still open") != std::string::npos) {
          out += name + ": " + line + "\n";
        }
      }
    }
    return out;
  }

  std::vector<std::unique_ptr<MirrorSe>> mirrors_;
  Pool pool_r_ = MakePool("pool-r", "r");
  Pool pool_q_ = MakePool("pool-q", "q");
};

// Rounds of: a change every SE is sent, then one no SE is sent (so that no
// SE holds the table's newest version), then the role stopped plainly and
// started again, the database restarted under it, or the role killed a
// second after the SEs were sent the change. No SE syncs; each SE holds
// the newest state after every round.
TEST_F(SdsRoleRestarts, SesStayWithoutASyncAcrossPlainRestartsAndADatabaseRestart) {
  const fs::path log = stack_->root() / "sds.log";
  pid_t pid = StartSds(log);
  for (auto& s : standins_) {
    mirrors_.push_back(std::make_unique<MirrorSe>(*s, std::vector<std::string>{"pool-r"}, /*resubscribe=*/true));
  }
  int round = 0;
  auto change = [&] {
    ++round;
    Rename(pool_r_, "r-" + std::to_string(round));
    ASSERT_TRUE(WaitFor([&] { return AllHold(pool_r_.name()); }, 60s)) << Mirrors() << ReadText(log);
    Rename(pool_q_, "q-" + std::to_string(round));
  };
  change();
  ASSERT_EQ(Syncs(), 3) << Mirrors();

  struct Step {
    const char* name;
    int rounds;
  };
  for (const Step& step : {Step{"plain stop", 5}, Step{"database restart", 3}, Step{"SIGKILL", 3}}) {
    int synced = 0;
    for (int i = 0; i < step.rounds; ++i) {
      const int before = Syncs();
      if (std::string(step.name) == "database restart") {
        std::string error;
        ASSERT_TRUE(env_->pg()->Restart(&error)) << error;
        ASSERT_TRUE(WaitFor([&] { return db().Begin().ok(); }));
      } else {
        // What the SEs were sent is recorded within a second.
        if (std::string(step.name) == "SIGKILL") std::this_thread::sleep_for(1500ms);
        End(pid, std::string(step.name) == "SIGKILL" ? SIGKILL : SIGTERM);
        const fs::path next = stack_->root() / ("sds-" + std::to_string(round) + ".log");
        pid = StartSds(next);
        ASSERT_GT(pid, 0);
      }
      ASSERT_NO_FATAL_FAILURE(change());
      synced += Syncs() - before;
    }
    std::cout << "[ figure ] " << step.name << ": " << synced << " syncs of 3 SEs in " << step.rounds << " rounds\n";
    EXPECT_EQ(synced, 0) << step.name << "\n" << Mirrors() << (synced == 0 ? "" : SyncReasons());
  }
}

}  // namespace
}  // namespace kuv::controller::sedatastore
