// The se_datastore role as a kuv-worker process under twelve stand-in SEs
// that behave as service engines do, over real PostgreSQL and redis: a
// reload whose load a frozen datastore or a DBA's lock on the diff table
// holds longer than the wait for what the load lacks, the role killed
// while a reload holds objects back, and a diff table restored under the
// running role whose newest applied row has no chain. A stand-in
// controller calls Setup.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
#include "infra/diff.h"
#include "tests/sedatastore/db/mirror_se.h"
#include "tests/sedatastore/db/role_fixture.h"
#include "tests/support/frozen.h"

namespace kuv::controller::sedatastore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadText;
using testing::WaitFor;
using testing::WaitForText;

constexpr int kFleet = 12;
constexpr int kOtherPools = 20;

// The time of day (seconds) of the first line of a worker's log that holds
// text, from the line's prefix ("I20270104 01:44:12.345678 ...").
std::optional<double> LineTime(const fs::path& log, const std::string& text) {
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) == std::string::npos) continue;
    const size_t at = line.find(' ');
    if (at == std::string::npos || line.size() < at + 16 || line[at + 3] != ':' || line[at + 6] != ':') continue;
    int h = 0, m = 0;
    double s = 0;
    if (!absl::SimpleAtoi(line.substr(at + 1, 2), &h) || !absl::SimpleAtoi(line.substr(at + 4, 2), &m) ||
        !absl::SimpleAtod(line.substr(at + 7, 9), &s)) {
      continue;
    }
    return h * 3600 + m * 60 + s;
  }
  return std::nullopt;
}

class SdsRoleReload : public SdsRoleTest {
 protected:
  void SetUp() override {
    SdsRoleTest::SetUp();
    if (HasFatalFailure()) return;
    std::vector<Placed> everywhere;
    for (int i = 1; i <= kFleet; ++i) {
      const std::string uuid = absl::StrFormat("se-%02d", i);
      AddSe(uuid);
      everywhere.push_back({uuid});
    }
    ASSERT_TRUE(controller_->Put("pool", "pool-r", &pool_r_).ok());
    ASSERT_TRUE(controller_->Put("pool", "pool-q", &pool_q_).ok());
    ASSERT_TRUE(controller_->Put("pool", "pool-spare", &spare_).ok());
    // Enough other objects that the deleted service is a small part of the
    // store: its wait is the short one.
    for (int i = 0; i < kOtherPools; ++i) {
      Pool p = MakePool("pool-other-" + std::to_string(i), "other");
      ASSERT_TRUE(controller_->Put("pool", p.uuid(), &p).ok());
    }
    for (const auto& [uuid, pool] : {std::pair{"vs-keep", "pool-r"}, std::pair{"vs-r002", "pool-q"}}) {
      VirtualService vs = MakeVs(uuid, pool);
      VirtualServiceRuntime rt = MakeRuntime(uuid, everywhere);
      ASSERT_TRUE(controller_->Put("virtualservice", uuid, &vs, &rt).ok());
    }
  }
  void ClearSes() override {
    mirrors_.clear();
    SdsRoleTest::ClearSes();
  }

  // Every SE as a service engine: it syncs, reads the watched pools,
  // subscribes read_delay after its sync, and opens a broken stream again
  // at its version.
  void StartMirrors(std::chrono::milliseconds read_delay, const std::vector<std::string>& pools = {}) {
    for (auto& s : standins_) mirrors_.push_back(std::make_unique<MirrorSe>(*s, pools, true, read_delay));
  }
  size_t Holding(const std::string& vs) {
    size_t n = 0;
    for (const auto& m : mirrors_) n += m->Services().contains(vs);
    return n;
  }
  // SEs that hold the pool other than as named (or not at all).
  size_t Off(const std::string& pool, const std::string& name) {
    size_t n = 0;
    for (const auto& m : mirrors_) {
      std::optional<Pool> p = m->PoolNow(pool);
      n += !p || p->name() != name;
    }
    return n;
  }
  int Syncs() {
    int n = 0;
    for (const auto& m : mirrors_) n += m->Syncs();
    return n;
  }
  // A save as the controller makes it: the datastore and the diff row.
  void Rename(Pool& pool, const std::string& name) {
    Pool next = pool;
    next.set_name(name);
    ASSERT_TRUE(controller_->Put("pool", pool.uuid(), &next).ok());
    ASSERT_TRUE(controller_->RecordDiff("Pool", pool.uuid(), &pool, &next).ok());
    pool = next;
  }
  // Empties the diff table and records a rename of the spare pool as the
  // new sequence's first row, in one transaction (the datastore holds the
  // renamed pool); `meanwhile` runs between the two.
  void RestartDiffTable(const std::function<void()>& meanwhile = {}) {
    Pool renamed = spare_;
    renamed.set_name(spare_.name() + "+");
    ASSERT_TRUE(controller_->Put("pool", "pool-spare", &renamed).ok());
    if (meanwhile) meanwhile();
    auto txn = db().Begin();
    ASSERT_TRUE(txn.ok());
    ASSERT_TRUE(txn->Exec("TRUNCATE \"infrastructure_diff\"").ok());
    ASSERT_TRUE(infra::SaveDiff(*txn, "Pool", "pool-spare", &spare_, &renamed).ok());
    ASSERT_TRUE(txn->Commit().ok());
    spare_ = renamed;
  }

  std::vector<std::unique_ptr<MirrorSe>> mirrors_;
  Pool pool_r_ = MakePool("pool-r", "r");
  Pool pool_q_ = MakePool("pool-q", "q");
  Pool spare_ = MakePool("pool-spare", "spare");
};

// What holds the reload: the datastore's objects redis frozen, or a DBA's
// ACCESS EXCLUSIVE lock on the diff table taken while the load reads the
// datastore (which is frozen a moment for that); for longer than the wait
// for what the load lacks (5 s).
struct LongLoad {
  const char* name;
  bool by_lock;
  int stall_secs;
};
class SdsRoleLongReload : public SdsRoleReload, public ::testing::WithParamInterface<LongLoad> {};

// A service placed on every SE is deleted with its row lost (the datastore
// lacks it, the diff table restarts) and the reload that follows is held.
// The store is installed with the service held back and every SE syncs
// again, taking 0.3 s to its Subscribe. The service goes once a load 5 s
// after the install lacks it too (not at once because the load itself took
// longer than the wait), and every SE drops it, also one that synced before
// the drop and subscribes after it.
TEST_P(SdsRoleLongReload, ADeletedServiceHeldBackLeavesEverySe) {
  const fs::path log = stack_->root() / "sds.log";
  ASSERT_GT(StartSds(log), 0);
  StartMirrors(300ms);
  ASSERT_TRUE(WaitFor([&] { return Holding("vs-keep") == kFleet && Holding("vs-r002") == kFleet; }, 60s))
      << ReadText(log);

  ASSERT_TRUE(ds_->Delete("virtualservice", "vs-r002").ok());
  const pid_t objects = redis_->objects()->pid();
  const auto stall = std::chrono::seconds(testing::StallSecs(GetParam().stall_secs));
  // Resumed however the test ends: the binary's later tests use the store.
  struct Thaw {
    pid_t pid;
    ~Thaw() { testing::Resume(pid); }
  } thaw{objects};
  RestartDiffTable([&] { ASSERT_TRUE(testing::Freeze(objects)); });
  if (GetParam().by_lock) {
    ASSERT_TRUE(WaitForText(log, "; loading again", 30s)) << ReadText(log);
    auto lock = db().Begin();
    ASSERT_TRUE(lock.ok());
    ASSERT_TRUE(lock->Exec("SET LOCAL application_name = 'dba-lock'").ok());
    ASSERT_TRUE(lock->Exec("LOCK TABLE \"infrastructure_diff\" IN ACCESS EXCLUSIVE MODE").ok());
    testing::Resume(objects);
    // The load waits for the lock, and says who holds it.
    EXPECT_TRUE(WaitForText(log, "application \"dba-lock\", AccessExclusiveLock on infrastructure_diff", 30s))
        << ReadText(log);
    std::this_thread::sleep_for(stall);
    lock->Rollback();
  } else {
    std::this_thread::sleep_for(stall);
    testing::Resume(objects);
  }
  ASSERT_TRUE(WaitForText(log, "loaded again at version ", 60s)) << ReadText(log);
  ASSERT_TRUE(WaitForText(log, "the reload dropped 2 objects", 60s)) << ReadText(log);
  const bool settled = WaitFor([&] { return Holding("vs-r002") == 0 && Holding("vs-keep") == kFleet; }, 60s);
  const size_t kept = Holding("vs-r002");
  const std::optional<double> installed = LineTime(log, "loaded again at version ");
  const std::optional<double> dropped = LineTime(log, "the reload dropped 2 objects");
  ASSERT_TRUE(installed && dropped);
  std::cout << "[ figure ] " << GetParam().name << " (" << stall.count() << " s): " << kept << " of " << kFleet
            << " SEs keep the deleted vs-r002; dropped " << *dropped - *installed << " s after the install\n";
  EXPECT_TRUE(settled) << kept << " SEs keep vs-r002, " << kFleet - Holding("vs-keep") << " lack vs-keep";
  // Kept for the whole wait after the install, whatever the load took.
  EXPECT_GE(*dropped - *installed, 5.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, SdsRoleLongReload,
                         ::testing::Values(LongLoad{"FrozenDatastore", false, 7}, LongLoad{"LockedDiffTable", true, 10}),
                         [](const auto& info) { return std::string(info.param.name); });

// A service placed on every SE and most other objects are deleted with
// their rows lost; the reload holds them back (the long wait: more than a
// quarter of the store), every SE syncs against the store that still holds
// them and is recorded as served. The role is killed before the wait ends
// and started again: the new run loads the datastore as it is, and no SE
// is taken back at a version whose state held what the rows do not: each
// syncs, and none keeps the deleted service.
TEST_F(SdsRoleReload, WhatAReloadHeldBackLeavesEverySeOfTheNextRun) {
  const fs::path log = stack_->root() / "sds.log";
  const pid_t pid = StartSds(log);
  ASSERT_GT(pid, 0);
  StartMirrors(0ms);
  ASSERT_TRUE(WaitFor([&] { return Holding("vs-keep") == kFleet && Holding("vs-r002") == kFleet; }, 60s))
      << ReadText(log);
  ASSERT_TRUE(ds_->Delete("virtualservice", "vs-r002").ok());
  for (int i = 0; i < kOtherPools; ++i) ASSERT_TRUE(ds_->Delete("pool", "pool-other-" + std::to_string(i)).ok());
  const int syncs = Syncs();
  RestartDiffTable();
  ASSERT_TRUE(WaitForText(log, "loaded again at version ", 60s)) << ReadText(log);
  const std::string reloaded_at = std::to_string(controller_->NewestVersion());
  ASSERT_TRUE(WaitFor(
      [&] {
        return Syncs() >= syncs + kFleet &&
               Scalar("SELECT count(*) FROM \"kuv_se_served\" WHERE \"version\" = $1::bigint", {reloaded_at}) ==
                   std::to_string(kFleet);
      },
      60s));
  ASSERT_EQ(Holding("vs-r002"), kFleet);
  ASSERT_FALSE(WaitForText(log, "the reload dropped ", 0s)) << "the wait ended before the kill";
  End(pid, SIGKILL);

  const fs::path next = stack_->root() / "sds-2.log";
  ASSERT_GT(StartSds(next), 0);
  const bool settled = WaitFor([&] { return Holding("vs-r002") == 0 && Holding("vs-keep") == kFleet; }, 60s);
  std::cout << "[ figure ] killed while a reload held back: " << Holding("vs-r002") << " of " << kFleet
            << " SEs keep the deleted vs-r002 under the next run\n";
  EXPECT_TRUE(settled) << Holding("vs-r002") << " SEs keep vs-r002\n" << ReadText(next);
}

// The role's newest applied row was written by a writer that makes no
// chain (a release before, a tool, a hand insert). The diff table is then
// restored under it, in one transaction, from a backup taken two rows
// back and written on by another history up to the same version, whose
// last row has that row's very payload. The row at the role's version is
// no longer the one it applied (it has a chain now): the role loads again
// and every SE syncs and holds the datastore's objects, then and after a
// plain restart of the role.
TEST_F(SdsRoleReload, ARestoredHistoryEndingInTheUnchainedRowAppliedIsLoadedAgain) {
  const fs::path log = stack_->root() / "sds.log";
  pid_t pid = StartSds(log);
  ASSERT_GT(pid, 0);
  StartMirrors(0ms, {"pool-q", "pool-r"});
  ASSERT_TRUE(WaitFor([&] { return Off("pool-q", "q") == 0 && Off("pool-r", "r") == 0; }, 60s)) << ReadText(log);
  const std::vector<std::vector<std::string>> backup = DiffRowsUpTo(db(), controller_->NewestVersion());

  const Pool q_at_backup = pool_q_, r_at_backup = pool_r_;
  Rename(pool_q_, "q-1");
  // The newest row, written without a chain.
  Pool r_old = pool_r_;
  r_old.set_name("r-old");
  auto unchained = infra::MakeDiff("Pool", "pool-r", &pool_r_, &r_old);
  ASSERT_TRUE(unchained.ok() && unchained->has_value());
  ASSERT_TRUE(controller_->Put("pool", "pool-r", &r_old).ok());
  {
    auto txn = db().Begin();
    ASSERT_TRUE(txn.ok());
    ASSERT_TRUE(txn->Exec("INSERT INTO \"infrastructure_diff\" (\"version\", \"model_uuid\", \"payload\") SELECT "
                          "COALESCE(MAX(\"version\"), 0) + 1, $1, $2::json FROM \"infrastructure_diff\"",
                          {(*unchained)->model_uuid, (*unchained)->payload})
                    .ok());
    ASSERT_TRUE(txn->Commit().ok());
  }
  pool_r_ = r_old;
  const int64_t applied = controller_->NewestVersion();
  ASSERT_TRUE(WaitFor([&] { return Off("pool-q", "q-1") == 0 && Off("pool-r", "r-old") == 0; }, 60s))
      << ReadText(log);

  // Restored: the other history renames pool Q otherwise, and ends in the
  // same rename of pool R.
  Pool q_other = q_at_backup;
  q_other.set_name("q-other");
  ASSERT_TRUE(controller_->Put("pool", "pool-q", &q_other).ok());
  {
    auto txn = db().Begin();
    ASSERT_TRUE(txn.ok());
    ASSERT_TRUE(txn->Exec("TRUNCATE \"infrastructure_diff\"").ok());
    ASSERT_TRUE(PutDiffRows(*txn, backup).ok());
    ASSERT_TRUE(infra::SaveDiff(*txn, "Pool", "pool-q", &q_at_backup, &q_other).ok());
    ASSERT_TRUE(infra::SaveDiff(*txn, "Pool", "pool-r", &r_at_backup, &r_old).ok());
    ASSERT_TRUE(txn->Commit().ok());
  }
  pool_q_ = q_other;
  ASSERT_EQ(controller_->NewestVersion(), applied);
  // The next change is chained onto the restored history.
  Rename(pool_r_, "r-next");

  const bool before = WaitFor([&] { return Off("pool-q", "q-other") == 0 && Off("pool-r", "r-next") == 0; }, 60s);
  const size_t off_before = Off("pool-q", "q-other");
  EXPECT_TRUE(before) << off_before << " SEs hold pool-q other than the datastore\n" << ReadText(log);
  EXPECT_TRUE(WaitForText(log, "is not the one applied (changed)", 1s));

  End(pid, SIGTERM);
  const fs::path next = stack_->root() / "sds-2.log";
  pid = StartSds(next);
  ASSERT_GT(pid, 0);
  Rename(pool_r_, "r-after");
  const bool after = WaitFor([&] { return Off("pool-q", "q-other") == 0 && Off("pool-r", "r-after") == 0; }, 60s);
  const size_t off_after = Off("pool-q", "q-other");
  std::cout << "[ figure ] restored history under an unchained row: " << off_before << " of " << kFleet
            << " SEs off the datastore before a restart, " << off_after << " after it\n";
  EXPECT_TRUE(after) << off_after << " SEs hold pool-q other than the datastore\n" << ReadText(next);
}

}  // namespace
}  // namespace kuv::controller::sedatastore
