// The se_datastore role as a kuv-worker process over real PostgreSQL and
// redis, with stand-in SEs: a file that a service placed on two SEs names
// (a geo database) changes while one of them is between its Sync and its
// Subscribe. That SE is told of the change at its Subscribe, and not again
// when it reconnects past a row that came after it; a later run of the
// role, after a kill or a plain stop before or after that Subscribe, takes
// it back at its version without a Sync and tells it of the file, as it
// tells every SE it takes back at its record: a file that changed while no
// run watched it, or whose notice a run that ended had told only to a dead
// link, reaches the SE too, and needs no record of its own. A stand-in
// controller calls Setup.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "tests/sedatastore/db/role_fixture.h"

namespace kuv::controller::sedatastore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadText;
using testing::SeDatastoreStandin;
using testing::WaitFor;

// What comes between se-1's Sync and its Subscribe, beside the file change.
enum class Then {
  kSubscribe,          // nothing: it subscribes to the same run
  kKill,               // the role is killed and started again
  kStop,               // the role is stopped plainly and started again
  kToldThenKill,       // it subscribes and is told; then the kill
};
struct Between {
  const char* name;
  Then then;
};

class SdsRoleFileTest : public SdsRoleTest {
 protected:
  void SetUp() override {
    SdsRoleTest::SetUp();
    if (HasFatalFailure()) return;
    AddSe("se-1");
    AddSe("se-2");
    // A row, so that the SEs' versions name one the records can vouch for.
    ASSERT_TRUE(controller_->Put("pool", "pool-r", &pool_r_).ok());
    ASSERT_TRUE(controller_->RecordDiff("Pool", "pool-r", nullptr, &pool_r_).ok());
    geo_ = stack_->root() / "geo.db";
    std::ofstream(geo_) << "v1";
    GslbGeoDbProfile g = MakeGeoProfile("geo-1", geo_.string());
    ASSERT_TRUE(controller_->Put("gslbgeodbprofile", "geo-1", &g).ok());
    VirtualService vs = MakeVs("vs-geo", "pool-r");
    VirtualServiceRuntime rt = MakeRuntime("vs-geo", {{"se-1"}, {"se-2"}});
    rt.mutable_gslb_dns_update()->add_obj_info()->mutable_obj()->set_gslb_geo_db_profile_uuid("geo-1");
    ASSERT_TRUE(controller_->Put("virtualservice", "vs-geo", &vs, &rt).ok());
  }

  // A save of pool-r as the controller makes it: the datastore and the row.
  void Rename(const std::string& name) {
    Pool next = pool_r_;
    next.set_name(name);
    ASSERT_TRUE(controller_->Put("pool", "pool-r", &next).ok());
    ASSERT_TRUE(controller_->RecordDiff("Pool", "pool-r", &pool_r_, &next).ok());
    pool_r_ = next;
  }
  bool IsGeo(const SeDatastoreNotification& n) { return n.filename() == geo_.string(); }

  // The notifications of a stream up to and with the first one sent live
  // (a rename of pool-r carrying the pool: the stream's fast-forward and
  // what it was owed came before it), renaming pool-r until one comes. The
  // files among them are counted; false when the stream ended first.
  bool UpToLive(SeDatastoreStandin::Stream& s, int* files) {
    *files = 0;
    for (int round = 0; round < 50; ++round) {
      Rename("r-" + std::to_string(++renames_));
      const int64_t version = controller_->NewestVersion();
      for (;;) {
        std::optional<SeDatastoreNotification> n = s.Next(30s);
        if (!n) return false;
        *files += IsGeo(*n);
        if (n->table() != "pool" || n->version() != version) continue;
        if (n->has_object()) return true;
        break;  // of the fast-forward: the stream was not live yet
      }
    }
    return false;
  }
  // Waits until the stream has been sent the file's change.
  bool ToldOfTheFile(SeDatastoreStandin::Stream& s) {
    for (;;) {
      std::optional<SeDatastoreNotification> n = s.Next(60s);
      if (!n) return false;
      if (IsGeo(*n)) return true;
    }
  }
  // se-1's record of what it was served at version: its digest (none: no
  // record there).
  std::optional<std::string> Recorded(int64_t version) {
    const std::string marked = Scalar(
        "SELECT 'at:' || COALESCE(\"digest\", '') FROM \"kuv_se_served\" WHERE \"se_uuid\" = 'se-1' AND "
        "\"version\" = $1::bigint",
        {std::to_string(version)});
    if (marked.empty()) return std::nullopt;
    return marked.substr(3);
  }

  fs::path geo_;
  Pool pool_r_ = MakePool("pool-r", "r");
  int renames_ = 0;
};

class SdsRoleFileChange : public SdsRoleFileTest, public ::testing::WithParamInterface<Between> {};

TEST_P(SdsRoleFileChange, ReachesAnSeBetweenItsSyncAndItsSubscribe) {
  const fs::path log = stack_->root() / "sds.log";
  pid_t pid = StartSds(log);
  ASSERT_GT(pid, 0);
  SeDatastoreStandin& se1 = *standins_[0];
  SeDatastoreStandin& se2 = *standins_[1];
  SeDatastoreSyncRsp synced2;
  ASSERT_TRUE(se2.Sync(&synced2).ok());
  auto live = se2.Subscribe(synced2.version());

  // se-1 syncs, and is held there by this test until after the change.
  SeDatastoreSyncRsp synced;
  grpc::Status s = se1.Sync(&synced);
  ASSERT_TRUE(s.ok()) << s.error_message();
  ASSERT_EQ(std::vector<std::string>(synced.vs_uuids().begin(), synced.vs_uuids().end()),
            std::vector<std::string>{"vs-geo"});
  const int64_t at = synced.version();
  ASSERT_GT(at, 0);
  std::ofstream(geo_, std::ios::app) << "v2";
  // The role saw the change: the SE subscribed all along is told of it.
  ASSERT_TRUE(ToldOfTheFile(*live)) << ReadText(log);

  const Then then = GetParam().then;
  if (then == Then::kSubscribe) {
    auto first = se1.Subscribe(at);
    int files = 0;
    ASSERT_TRUE(UpToLive(*first, &files)) << ReadText(log);
    EXPECT_EQ(files, 1) << "se-1 told of the file change at its Subscribe\n" << ReadText(log);
    // Its stream breaks and it comes back at the version it reached: no
    // file changed since it was told.
    first->Drop();
    auto again = se1.Subscribe(controller_->NewestVersion());
    ASSERT_TRUE(UpToLive(*again, &files)) << ReadText(log);
    EXPECT_EQ(files, 0) << "se-1 told again, with no change since it was told\n" << ReadText(log);
    return;
  }

  if (then == Then::kToldThenKill) {
    auto first = se1.Subscribe(at);
    ASSERT_TRUE(ToldOfTheFile(*first)) << ReadText(log);
  }
  // A file owed makes no record of its own: se-1 stays recorded with the
  // row it synced at.
  ASSERT_TRUE(WaitFor([&] { auto d = Recorded(at); return d && !d->empty(); }, 30s))
      << "se-1 recorded at " << at << " with digest " << Recorded(at).value_or("<no record>") << "\n"
      << ReadText(log);
  End(pid, then == Then::kStop ? SIGTERM : SIGKILL);
  live.reset();
  const fs::path next_log = stack_->root() / "sds-next.log";
  ASSERT_GT(StartSds(next_log), 0);
  auto next = se1.Subscribe(at);
  int files = 0;
  EXPECT_TRUE(UpToLive(*next, &files)) << "taken back without a Sync: " << next->Wait().error_message() << "\n"
                                       << ReadText(next_log);
  // No run can tell that it read the file as it stands: told once.
  EXPECT_EQ(files, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, SdsRoleFileChange,
                         ::testing::Values(Between{"Subscribes", Then::kSubscribe}, Between{"Killed", Then::kKill},
                                           Between{"Stopped", Then::kStop},
                                           Between{"ToldThenKilled", Then::kToldThenKill}),
                         [](const auto& info) { return std::string(info.param.name); });

// What keeps the role from knowing that se-1, recorded at the row it
// synced at, was owed the file change.
enum class Unseen {
  kWhileDown,     // the file changes while the role is stopped
  kRecordHeld,    // the owed record cannot be written until the run is killed
};
struct Unseeing {
  const char* name;
  Unseen unseen;
};

class SdsRoleFileUnseen : public SdsRoleFileTest, public ::testing::WithParamInterface<Unseeing> {};

TEST_P(SdsRoleFileUnseen, ReachesAnSeTakenBackAtItsRecord) {
  const fs::path log = stack_->root() / "sds.log";
  pid_t pid = StartSds(log);
  ASSERT_GT(pid, 0);
  SeDatastoreStandin& se1 = *standins_[0];
  SeDatastoreStandin& se2 = *standins_[1];
  SeDatastoreSyncRsp synced;
  grpc::Status s = se1.Sync(&synced);
  ASSERT_TRUE(s.ok()) << s.error_message();
  const int64_t at = synced.version();
  ASSERT_GT(at, 0);
  // Recorded with the row it synced at: a later run may take it back there.
  ASSERT_TRUE(WaitFor([&] { auto d = Recorded(at); return d && !d->empty(); }, 30s)) << ReadText(log);

  if (GetParam().unseen == Unseen::kWhileDown) {
    End(pid, SIGTERM);
    std::ofstream(geo_, std::ios::app) << "v2";
  } else {
    SeDatastoreSyncRsp synced2;
    ASSERT_TRUE(se2.Sync(&synced2).ok());
    auto live = se2.Subscribe(synced2.version());
    // Each write of the records waits on this lock and fails; the kill
    // comes before any lands.
    auto holder = db().Begin();
    ASSERT_TRUE(holder.ok()) << holder.status();
    ASSERT_TRUE(holder->Exec("LOCK TABLE \"kuv_se_served\" IN EXCLUSIVE MODE").ok());
    std::ofstream(geo_, std::ios::app) << "v2";
    ASSERT_TRUE(ToldOfTheFile(*live)) << ReadText(log);
    End(pid, SIGKILL);
    live.reset();
    holder->Rollback();
    // The run ended before se-1 was recorded as owed anything.
    const std::optional<std::string> left = Recorded(at);
    ASSERT_TRUE(left && !left->empty()) << "se-1 recorded at " << at << " with digest " << left.value_or("<no record>");
  }
  const fs::path next_log = stack_->root() / "sds-next.log";
  pid = StartSds(next_log);
  ASSERT_GT(pid, 0);
  {
    auto next = se1.Subscribe(at);
    ASSERT_TRUE(ToldOfTheFile(*next)) << "se-1 not told of the file at its Subscribe to the next run: "
                                      << next->Wait().error_message() << "\n"
                                      << ReadText(next_log);
    // Told, and served no row since: recorded again at the row it held.
    End(pid, SIGTERM);
  }
  const fs::path last_log = stack_->root() / "sds-last.log";
  ASSERT_GT(StartSds(last_log), 0);
  auto last = se1.Subscribe(at);
  int files = 0;
  ASSERT_TRUE(UpToLive(*last, &files)) << "taken back without a Sync: " << last->Wait().error_message() << "\n"
                                       << ReadText(last_log);
  EXPECT_EQ(files, 1) << "se-1 told of the file once at its first Subscribe to a run\n" << ReadText(last_log);
}

INSTANTIATE_TEST_SUITE_P(Cases, SdsRoleFileUnseen,
                         ::testing::Values(Unseeing{"ChangedWhileDown", Unseen::kWhileDown},
                                           Unseeing{"RecordHeldThenKilled", Unseen::kRecordHeld}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kuv::controller::sedatastore
