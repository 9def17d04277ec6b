// A datastore that starts takes SEs back at the versions they hold without
// a Sync only where it can tell those versions are of the diff table it
// loads: against real redis and PostgreSQL, with stand-in SEs over gRPC
// that come back at their version after the role restarts, as service
// engines do, and sync only when told.
#include <gmock/gmock.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "tests/sedatastore/db/mirror_se.h"
#include "tests/sedatastore/db/served_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/process_db.h"

namespace kuv::controller::sedatastore {
namespace {

using namespace std::chrono_literals;

// Three SEs that each hold the same two services, vs-keep (over pool R,
// which they watch) and vs-old; pool Q lies under no service.
class SeDatastoreServedBefore : public ServedSds {
 protected:
  static constexpr const char* kSes[] = {"se-1", "se-2", "se-3"};

  void SetUp() override {
    ServedSds::SetUp();
    if (HasFatalFailure()) return;
    ServiceEngine se = MakeSeObject("se-3", "cloud-1");
    auto saved = controller_->SaveThroughModel("ServiceEngine", se);
    ASSERT_TRUE(saved.ok()) << saved.status();
    ASSERT_TRUE(controller_->Put("serviceengine", "se-3", &se).ok());
    ASSERT_TRUE(controller_->Put("pool", "pool-r", &pool_r_).ok());
    // Only the services below are placed.
    ASSERT_TRUE(ds_->Delete("virtualservice", "vs-a").ok());
    for (const char* vs : {"vs-keep", "vs-old"}) {
      VirtualService v = MakeVs(vs, std::string(vs) == "vs-keep" ? "pool-r" : "");
      VirtualServiceRuntime rt = OnAll(vs);
      ASSERT_TRUE(controller_->Put("virtualservice", vs, &v, &rt).ok());
    }
  }
  void TearDown() override {
    mirrors_.clear();
    ServedSds::TearDown();
  }

  static VirtualServiceRuntime OnAll(const std::string& vs) { return MakeRuntime(vs, {{"se-1"}, {"se-2"}, {"se-3"}}); }
  // n renames of pool Q, which no SE is told of live.
  void RenameQ(int n) {
    for (int i = 0; i < n; ++i) {
      Pool next = pool_q_;
      next.set_name("q-" + std::to_string(++q_renames_));
      ASSERT_TRUE(controller_->RecordDiff("Pool", "pool-q", &pool_q_, &next).ok());
      pool_q_ = next;
    }
    ASSERT_TRUE(controller_->Put("pool", "pool-q", &pool_q_).ok());
  }
  void RenameR(const std::string& name) {
    Pool next = pool_r_;
    next.set_name(name);
    ASSERT_TRUE(controller_->RecordDiff("Pool", "pool-r", &pool_r_, &next).ok());
    pool_r_ = next;
    ASSERT_TRUE(controller_->Put("pool", "pool-r", &pool_r_).ok());
  }
  // The diff table and the records emptied, five rows written, the store
  // set up and every SE served from it.
  void ServedFromFiveRows() {
  Sql("TRUNCATE \"infrastructure_diff\" RESTART IDENTITY");
  Sql("TRUNCATE \"kuv_se_served\"");
  RenameQ(5);
  SetUpStore(/*served_before=*/false);
  StartSes();
  ASSERT_TRUE(testing::WaitFor([&] { return AllSubscribed() && AllHold({"vs-keep", "vs-old"}, "r"); }, 30s))
      << Mirrors();
  }
  // Three rows: vs-old deleted, vs-new created (on every SE) with its
  // runtime.
  void ReplaceVsOldByVsNew() {
  VirtualService old_vs = MakeVs("vs-old");
  ASSERT_TRUE(controller_->RecordDiff("VirtualService", "vs-old", &old_vs, nullptr).ok());
  ASSERT_TRUE(ds_->Delete("virtualservice", "vs-old").ok());
  VirtualService new_vs = MakeVs("vs-new");
  VirtualServiceRuntime new_rt = OnAll("vs-new");
  ASSERT_TRUE(controller_->RecordDiff("VirtualService", "vs-new", nullptr, &new_vs).ok());
  ASSERT_TRUE(controller_->RecordDiff("VirtualServiceRuntime", "vs-new", nullptr, &new_rt).ok());
  ASSERT_TRUE(controller_->Put("virtualservice", "vs-new", &new_vs, &new_rt).ok());
  }
  // The stand-in SEs, which sync first and come back at their version
  // whenever their stream breaks.
  void StartSes() {
    for (const char* se : kSes) {
      mirrors_.push_back(std::make_unique<MirrorSe>(Se(se), std::vector<std::string>{"pool-r"}, /*resubscribe=*/true));
    }
  }
  bool AllHold(const std::set<std::string>& services, const std::string& r_name) {
    for (const auto& m : mirrors_) {
      std::optional<Pool> r = m->PoolNow("pool-r");
      if (m->Services() != services || !r || r->name() != r_name) return false;
    }
    return true;
  }
  bool AllSubscribed() {
    for (const char* se : kSes) {
      auto* rec = store().FindSe(se);
      if (rec == nullptr || rec->ClientCount() != 1) return false;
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
      out += m->uuid() + ": services " + ::testing::PrintToString(m->Services()) + ", pool-r " +
             (r ? r->name() : "<none>") + ", syncs " + std::to_string(m->Syncs()) + "\n";
    }
    return out;
  }

  std::vector<infra::DbRow> Rows(const std::string& sql) {
    auto txn = db().Begin();
    EXPECT_TRUE(txn.ok());
    if (!txn.ok()) return {};
    auto rows = txn->Query(sql);
    txn->Rollback();
    EXPECT_TRUE(rows.ok()) << rows.status();
    return rows.ok() ? *rows : std::vector<infra::DbRow>{};
  }
  void PutBack(const std::string& table, const std::vector<std::string>& columns,
               const std::vector<infra::DbRow>& rows) {
    auto txn = db().Begin();
    ASSERT_TRUE(txn.ok());
    ASSERT_TRUE(txn->Exec("TRUNCATE \"" + table + "\"").ok());
    for (const infra::DbRow& row : rows) {
      std::string sql = "INSERT INTO \"" + table + "\" (";
      std::string values;
      std::vector<std::string> params;
      for (const std::string& c : columns) {
        sql += (params.empty() ? "\"" : ", \"") + c + "\"";
        params.push_back(row.at(c).value_or(""));
        values += (values.empty() ? "$" : ", $") + std::to_string(params.size());
      }
      ASSERT_TRUE(txn->Exec(sql + ") VALUES (" + values + ")", params).ok());
    }
    ASSERT_TRUE(txn->Commit().ok());
  }

  Pool pool_r_ = MakePool("pool-r", "r");
  int q_renames_ = 0;
  std::vector<std::unique_ptr<MirrorSe>> mirrors_;
};

// The diff table and the datastore are restored from a backup taken at
// version 5 while the role is down, and a later history takes them to 13
// again with other changes: pool R renamed, vs-old deleted, vs-new created.
// The SEs come back at the 13 of the first history. The new run loads at
// 13 and tells each to sync, whether the records of what SEs were served
// went back with the backup or not: none keeps the deleted service or the
// stale name, or lacks the new service, also after the next change.
TEST_F(SeDatastoreServedBefore, SesBackFromARestoredHistoryAtItsLengthSync) {
  for (const bool records_restored : {false, true}) {
    SCOPED_TRACE(records_restored ? "the records restored with the backup" : "the records kept");
    mirrors_.clear();
    if (store().CheckSetup().ok()) StopRole();
    Sql("TRUNCATE \"infrastructure_diff\" RESTART IDENTITY");
    Sql("TRUNCATE \"kuv_se_served\"");
    RenameQ(5);
    if (servers_ == nullptr) {
      StartRole();
    } else {
      SetUpStore(/*served_before=*/false);
    }
    StartSes();
    ASSERT_TRUE(testing::WaitFor(
        [&] {
          return AllSubscribed() && AllHold({"vs-keep", "vs-old"}, pool_r_.name());
        },
        30s))
        << Mirrors();
    ASSERT_TRUE(store().RecordServed());
    // The backup at 5.
    const Pool r_at_backup = pool_r_;
    const Pool q_at_backup = pool_q_;
    const std::vector<infra::DbRow> diffs = Rows("SELECT * FROM \"infrastructure_diff\" ORDER BY \"version\"");
    ASSERT_EQ(diffs.size(), 5u);
    const std::vector<infra::DbRow> records = Rows("SELECT * FROM \"kuv_se_served\"");
    ASSERT_EQ(records.size(), 3u);

    // The first history, to 13: every SE follows it.
    for (int i = 1; i <= 8; ++i) RenameR("r-first-" + std::to_string(i));
    ASSERT_EQ(controller_->NewestVersion(), 13);
    ASSERT_TRUE(testing::WaitFor([&] { return AllHold({"vs-keep", "vs-old"}, "r-first-8"); }, 30s)) << Mirrors();
    const int syncs_before = Syncs();
    StopRole();

    // Restored, and the second history to 13.
    PutBack("infrastructure_diff", {"version", "model_uuid", "payload"}, diffs);
    if (records_restored) PutBack("kuv_se_served", {"se_uuid", "version", "model_uuid", "digest"}, records);
    pool_r_ = r_at_backup;
    pool_q_ = q_at_backup;
    ASSERT_TRUE(controller_->Put("pool", "pool-r", &pool_r_).ok());
    RenameR("r-second");
    ASSERT_NO_FATAL_FAILURE(ReplaceVsOldByVsNew());
    RenameQ(13 - static_cast<int>(controller_->NewestVersion()));
    ASSERT_EQ(controller_->NewestVersion(), 13);

    StartRole();
    ASSERT_EQ(store().CurrVersion(), 13);
    EXPECT_TRUE(testing::WaitFor(
        [&] {
          return AllSubscribed() && AllHold({"vs-keep", "vs-new"}, "r-second");
        },
        60s))
        << Mirrors();
    const int synced = Syncs() - syncs_before;
    std::cout << "[ figure ] " << (records_restored ? "records restored" : "records kept") << ": " << synced
              << " of 3 SEs synced\n";
    EXPECT_EQ(synced, 3) << Mirrors();
    RenameR("r-second-2");
    EXPECT_TRUE(testing::WaitFor([&] { return AllHold({"vs-keep", "vs-new"}, "r-second-2"); }, 30s)) << Mirrors();
    // Back to the first state for the next case.
    mirrors_.clear();
    VirtualService back = MakeVs("vs-old");
    VirtualServiceRuntime back_rt = OnAll("vs-old");
    ASSERT_TRUE(controller_->Put("virtualservice", "vs-old", &back, &back_rt).ok());
    ASSERT_TRUE(ds_->Delete("virtualservice", "vs-new").ok());
    pool_r_ = MakePool("pool-r", "r");
    ASSERT_TRUE(controller_->Put("pool", "pool-r", &pool_r_).ok());
  }
}

// The diff table restored, chains and all, from a backup taken at version
// 5 while the role is down, and a later history brings it back to 13 with
// other changes whose last row is the very change the first history ended
// with (pool R renamed from the same name to the same name): the row at 13
// is as served, but not the history up to it. The SEs come back at the 13
// of the first history and are told to sync: none keeps the deleted
// service or lacks the new one.
TEST_F(SeDatastoreServedBefore, SesBackFromARestoredHistoryEndingInTheSameRowSync) {
  ASSERT_NO_FATAL_FAILURE(ServedFromFiveRows());
  const Pool r_at_backup = pool_r_;
  const Pool q_at_backup = pool_q_;
  const std::vector<infra::DbRow> diffs = Rows("SELECT * FROM \"infrastructure_diff\" ORDER BY \"version\"");
  ASSERT_EQ(diffs.size(), 5u);

  // The first history: R renamed to r-7 over rows 6 to 12, then to r-last.
  for (int i = 1; i <= 7; ++i) RenameR("r-" + std::to_string(i));
  RenameR("r-last");
  ASSERT_EQ(controller_->NewestVersion(), 13);
  ASSERT_TRUE(testing::WaitFor([&] { return AllHold({"vs-keep", "vs-old"}, "r-last"); }, 30s)) << Mirrors();
  ASSERT_TRUE(store().RecordServed());
  const std::vector<infra::DbRow> first_13 = Rows("SELECT * FROM \"infrastructure_diff\" WHERE \"version\" = 13");
  const int syncs_before = Syncs();
  StopRole();

  // Restored with its chains; the second history deletes vs-old, creates
  // vs-new, and ends as the first did.
  PutBack("infrastructure_diff", {"version", "model_uuid", "payload", "chain"}, diffs);
  pool_r_ = r_at_backup;
  pool_q_ = q_at_backup;
  ASSERT_NO_FATAL_FAILURE(ReplaceVsOldByVsNew());
  RenameQ(11 - static_cast<int>(controller_->NewestVersion()));
  RenameR("r-7");
  RenameR("r-last");
  ASSERT_EQ(controller_->NewestVersion(), 13);
  const std::vector<infra::DbRow> second_13 = Rows("SELECT * FROM \"infrastructure_diff\" WHERE \"version\" = 13");
  ASSERT_EQ(first_13.size(), 1u);
  ASSERT_EQ(second_13.size(), 1u);
  ASSERT_EQ(first_13[0].at("model_uuid"), second_13[0].at("model_uuid"));
  ASSERT_EQ(first_13[0].at("payload"), second_13[0].at("payload"));

  StartRole();
  ASSERT_EQ(store().CurrVersion(), 13);
  EXPECT_TRUE(testing::WaitFor([&] { return AllSubscribed() && AllHold({"vs-keep", "vs-new"}, "r-last"); }, 60s))
      << Mirrors();
  const int synced = Syncs() - syncs_before;
  std::cout << "[ figure ] the same last row: " << synced << " of 3 SEs synced\n";
  EXPECT_EQ(synced, 3) << Mirrors();
}

// The upgrade: the diff table's rows and the records of what SEs were
// served as the release before wrote them (no chain; the digest the md5 of
// the payload alone), and the project's tables applied again. Each SE
// syncs once at the first start, and never at the plain restarts after,
// with no diff row written meanwhile or with one.
TEST_F(SeDatastoreServedBefore, AfterTheUpgradeEachSeSyncsOnce) {
  ASSERT_NO_FATAL_FAILURE(ServedFromFiveRows());
  RenameR("r-old-release");
  ASSERT_TRUE(testing::WaitFor([&] { return AllHold({"vs-keep", "vs-old"}, "r-old-release"); }, 30s)) << Mirrors();
  ASSERT_TRUE(StoreCaughtUp());
  ASSERT_TRUE(store().RecordServed());
  StopRole();
  Sql("UPDATE \"infrastructure_diff\" SET \"chain\" = NULL");
  Sql("UPDATE \"kuv_se_served\" r SET \"digest\" = md5(d.\"payload\"::text) FROM \"infrastructure_diff\" d "
      "WHERE d.\"version\" = r.\"version\"");
  ASSERT_EQ(Rows("SELECT 1 FROM \"kuv_se_served\"").size(), 3u);
  std::string err;
  ASSERT_TRUE(env_->pg()->RunSql(testing::ProjectTablesSql(), &err)) << err;
  const int syncs_before = Syncs();

  StartRole();
  ASSERT_TRUE(testing::WaitFor([&] { return AllSubscribed(); }, 60s)) << Mirrors();
  ASSERT_TRUE(testing::WaitFor([&] { return Syncs() - syncs_before == 3; }, 30s)) << Mirrors();
  ASSERT_TRUE(store().RecordServed());
  for (const bool new_row : {false, true}) {
    SCOPED_TRACE(new_row ? "a row written before the restart" : "no row written");
    if (new_row) {
      RenameR("r-new-release");
      ASSERT_TRUE(testing::WaitFor([&] { return AllHold({"vs-keep", "vs-old"}, "r-new-release"); }, 30s))
          << Mirrors();
      ASSERT_TRUE(StoreCaughtUp());
    }
    StopRole();
    StartRole();
    ASSERT_TRUE(testing::WaitFor([&] { return AllSubscribed(); }, 60s)) << Mirrors();
    RenameQ(1);
    ASSERT_TRUE(StoreCaughtUp());
    ASSERT_TRUE(store().RecordServed());
    EXPECT_EQ(Syncs() - syncs_before, 3) << Mirrors();
  }
  std::cout << "[ figure ] the upgrade: " << Syncs() - syncs_before << " syncs of 3 SEs over 3 starts\n";
}

// A plain restart with the same table, whose newest row concerns no SE
// (each SE holds an older version than the table's newest): the SEs come
// back at their versions and are taken without a Sync, fast-forwarded
// over the row they were not sent, and follow later changes. So are they
// after a second restart; an SE at a version it was not served syncs.
TEST_F(SeDatastoreServedBefore, SesBackAfterAPlainRestartAreTakenWithoutASync) {
  RenameQ(5);
  SetUpStore(/*served_before=*/false);
  StartSes();
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        return AllSubscribed() && AllHold({"vs-keep", "vs-old"}, "r");
      },
      30s))
      << Mirrors();
  for (int i = 1; i <= 8; ++i) RenameR("r-" + std::to_string(i));
  ASSERT_TRUE(testing::WaitFor([&] { return AllHold({"vs-keep", "vs-old"}, "r-8"); }, 30s)) << Mirrors();
  RenameQ(1);
  ASSERT_TRUE(StoreCaughtUp());
  const int syncs_before = Syncs();

  for (int restart = 1; restart <= 2; ++restart) {
    SCOPED_TRACE("restart " + std::to_string(restart));
    StopRole();
    StartRole();
    ASSERT_TRUE(testing::WaitFor([&] { return AllSubscribed(); }, 60s)) << Mirrors();
    RenameR("r-after-" + std::to_string(restart));
    EXPECT_TRUE(testing::WaitFor([&] { return AllHold({"vs-keep", "vs-old"}, pool_r_.name()); }, 30s)) << Mirrors();
    EXPECT_EQ(Syncs(), syncs_before) << Mirrors();
  }

  // At a version it was not served (the newest, which it was not sent):
  // told to sync.
  mirrors_.clear();
  RenameQ(1);
  ASSERT_TRUE(StoreCaughtUp());
  StopRole();
  StartRole();
  grpc::Status refused = Se("se-1").Subscribe(store().CurrVersion())->Wait();
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::NOT_FOUND) << refused.error_message();
  EXPECT_EQ(refused.error_message(), "se at version " + std::to_string(store().CurrVersion()) +
                                         ", and no record shows it was served the diff table's row at "
                                         "that version: its version may be of "
                                         "another sequence of the table; sync again");
}

// After a restart that took the SEs back at their records, se-1's row
// reads back bad for a moment: its record is dropped (what it was owed
// with it) and made again at the SE's next Subscribe, which is refused
// until the SE has synced, though its version is the one the earlier run
// vouched for.
TEST_F(SeDatastoreServedBefore, ARecordDroppedAndMadeAgainTakesTheSeOnOnlyAfterASync) {
  RenameQ(5);
  SetUpStore(/*served_before=*/false);
  StartSes();
  ASSERT_TRUE(testing::WaitFor([&] { return AllSubscribed() && AllHold({"vs-keep", "vs-old"}, "r"); }, 30s))
      << Mirrors();
  ASSERT_TRUE(StoreCaughtUp());
  StopRole();
  StartRole();
  ASSERT_TRUE(testing::WaitFor([&] { return AllSubscribed(); }, 60s)) << Mirrors();
  const int syncs_before = Syncs();

  ServiceEngine bad = MakeSeObject("se-1", "");
  ASSERT_TRUE(controller_->SaveThroughModel("ServiceEngine", bad).ok());
  EXPECT_FALSE(store().GetSe("se-1", true).ok());
  ServiceEngine good = MakeSeObject("se-1", "cloud-1");
  ASSERT_TRUE(controller_->SaveThroughModel("ServiceEngine", good).ok());
  ASSERT_TRUE(testing::WaitFor([&] { return AllSubscribed() && Syncs() > syncs_before; }, 60s)) << Mirrors();
  EXPECT_EQ(Syncs(), syncs_before + 1) << Mirrors();
  RenameR("r-after");
  EXPECT_TRUE(testing::WaitFor([&] { return AllHold({"vs-keep", "vs-old"}, "r-after"); }, 30s)) << Mirrors();
}

// Records written only when asked, so that a test sees each write.
class SeDatastoreServedAway : public SeDatastoreServedBefore {
 protected:
  void Tune(SeDatastore::Options& o) override { o.served_record_every = std::chrono::hours(1); }
};

// The database away when what the SEs were served is to be recorded: the
// write fails, is said once and kept, and is made once the database is
// back (said so); a restart after that takes the SEs back without a Sync.
TEST_F(SeDatastoreServedAway, WhatSesWereServedIsKeptWhileTheDatabaseIsAwayAndRecordedOnceBack) {
  RenameQ(2);
  SetUpStore(/*served_before=*/false);
  StartSes();
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        return AllSubscribed() && AllHold({"vs-keep", "vs-old"}, "r");
      },
      30s))
      << Mirrors();
  ASSERT_TRUE(store().RecordServed());
  RenameR("r-1");
  ASSERT_TRUE(testing::WaitFor([&] { return AllHold({"vs-keep", "vs-old"}, "r-1"); }, 30s)) << Mirrors();
  testing::LogCapture log;
  env_->pg()->Stop();
  EXPECT_FALSE(store().RecordServed());
  EXPECT_FALSE(store().RecordServed());
  int said = 0;
  for (const auto& line : log.Lines()) said += absl::StrContains(line.text, "could not be recorded") ? 1 : 0;
  EXPECT_EQ(said, 1);
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "what 3 SEs were served could not be recorded ("));
  std::string error;
  ASSERT_TRUE(env_->pg()->Restart(&error)) << error;
  ASSERT_TRUE(testing::WaitFor([&] { return db().Begin().ok(); }));
  ASSERT_TRUE(testing::WaitFor([&] { return store().RecordServed(); }));
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, "what SEs were served is recorded again after "));
  const std::vector<infra::DbRow> rows = Rows("SELECT \"version\" FROM \"kuv_se_served\"");
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) EXPECT_EQ(row.at("version"), std::to_string(controller_->NewestVersion()));

  const int syncs_before = Syncs();
  StopRole();
  StartRole();
  ASSERT_TRUE(testing::WaitFor([&] { return AllSubscribed(); }, 60s)) << Mirrors();
  RenameR("r-2");
  EXPECT_TRUE(testing::WaitFor([&] { return AllHold({"vs-keep", "vs-old"}, "r-2"); }, 30s)) << Mirrors();
  EXPECT_EQ(Syncs(), syncs_before) << Mirrors();
}

// A lock held on the records when the role stops: the stop's write waits for
// the lock a bounded time and the stop ends while the lock is still held,
// saying what it could not record.
TEST_F(SeDatastoreServedAway, ALockOnTheRecordsHoldsNoStop) {
  RenameQ(2);
  SetUpStore(/*served_before=*/false);
  StartSes();
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        return AllSubscribed() && AllHold({"vs-keep", "vs-old"}, "r");
      },
      30s))
      << Mirrors();
  auto locker = db().Begin();
  ASSERT_TRUE(locker.ok());
  ASSERT_TRUE(locker->Exec("LOCK TABLE \"kuv_se_served\" IN ACCESS EXCLUSIVE MODE").ok());
  testing::LogCapture log;
  std::atomic<bool> stopped{false};
  std::thread stopping([&] {
    StopRole();
    stopped = true;
  });
  const bool ended = testing::WaitFor([&] { return stopped.load(); }, 20s);
  locker->Rollback();
  stopping.join();
  EXPECT_TRUE(ended) << "the stop waited for the lock";
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "what 3 SEs were served could not be recorded ("));
}

// A database without the records' table (its tables not applied since):
// the set-up says so and every SE syncs before it is taken on; the SEs are
// served all the same, and once the table is there what they were served
// is recorded and a restart takes them back without a Sync.
TEST_F(SeDatastoreServedAway, WithoutTheRecordsTableEverySeSyncsAndIsServed) {
  // The table comes back whatever the test's end, for the tests after it.
  struct AtEnd {
    std::function<void()> run;
    ~AtEnd() { run(); }
  } put_back{[this] { Sql(dbtest::TablesSql()); }};
  RenameQ(2);
  SetUpStore(/*served_before=*/true);
  ASSERT_TRUE(store().RecordServed());
  StopRole();
  Sql("DROP TABLE \"kuv_se_served\"");
  testing::LogCapture log;
  StartRole();
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "what SEs were served could not be read ("));
  grpc::Status refused = Se("se-1").Subscribe(store().CurrVersion())->Wait();
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::NOT_FOUND) << refused.error_message();
  StartSes();
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        return AllSubscribed() && AllHold({"vs-keep", "vs-old"}, "r");
      },
      30s))
      << Mirrors();
  EXPECT_EQ(Syncs(), 3);
  RenameR("r-1");
  ASSERT_TRUE(testing::WaitFor([&] { return AllHold({"vs-keep", "vs-old"}, "r-1"); }, 30s)) << Mirrors();
  EXPECT_FALSE(store().RecordServed());
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "what 3 SEs were served could not be recorded ("));

  Sql(dbtest::TablesSql());
  EXPECT_TRUE(store().RecordServed());
  const int syncs_before = Syncs();
  StopRole();
  StartRole();
  ASSERT_TRUE(testing::WaitFor([&] { return AllSubscribed(); }, 60s)) << Mirrors();
  RenameR("r-2");
  EXPECT_TRUE(testing::WaitFor([&] { return AllHold({"vs-keep", "vs-old"}, "r-2"); }, 30s)) << Mirrors();
  EXPECT_EQ(Syncs(), syncs_before) << Mirrors();
}

}  // namespace
}  // namespace kuv::controller::sedatastore
