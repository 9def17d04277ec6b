// The initial load against real redis and PostgreSQL.
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "controller/sedatastore/registry.h"
#include "tests/sedatastore/db/sds_fixture.h"
#include "tests/support/log_capture.h"

namespace kuv::controller::sedatastore {
namespace {

using SeDatastoreSetup = SdsTest;

TEST_F(SeDatastoreSetup, EmptyDiffTableAndSecondCall) {
  SeDatastore& store = MakeStore();
  EXPECT_EQ(store.CheckSetup().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(store.CheckSetup().error_message(), "still setting up se datastore");
  ASSERT_TRUE(store.Setup().ok());
  EXPECT_TRUE(store.CheckSetup().ok());
  EXPECT_EQ(store.CurrVersion(), 0);
  EXPECT_EQ(store.MinVersion(), 0);
  grpc::Status again = store.Setup();
  EXPECT_EQ(again.error_code(), grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(again.error_message(), "already setup");

  // The watcher reads from version 1 on.
  Pool p = MakePool("pool-1", "p");
  ASSERT_TRUE(controller_->RecordDiff("Pool", "pool-1", nullptr, &p).ok());
  ASSERT_TRUE(CaughtUp());
  EXPECT_EQ(store.CurrVersion(), 1);
  EXPECT_NE(store.Stored({"pool", "pool-1", ""}), nullptr);
}

TEST_F(SeDatastoreSetup, VersionBoundsComeFromTheDiffTable) {
  for (int i = 0; i < 3; ++i) {
    Pool p = MakePool("pool-" + std::to_string(i), "p");
    ASSERT_TRUE(controller_->RecordDiff("Pool", p.uuid(), nullptr, &p).ok());
  }
  Sql("DELETE FROM \"infrastructure_diff\" WHERE \"version\" = 1");
  SeDatastore& store = MakeStore();
  ASSERT_TRUE(store.SetupWithoutWatcher().ok());
  EXPECT_EQ(store.CurrVersion(), 3);
  EXPECT_EQ(store.MinVersion(), 2);
}

// The server process of a transaction, named by its application.
struct Session {
  std::optional<infra::DbTransaction> txn;
  std::string pid;
};
void OpenSession(infra::Db& db, const std::string& application, Session* s) {
  auto txn = db.Begin();
  if (!txn.ok()) return;
  if (!txn->Exec("SET LOCAL application_name = '" + application + "'").ok()) return;
  auto pid = txn->Query("SELECT pg_backend_pid()::text AS \"pid\"");
  if (!pid.ok() || pid->empty()) return;
  s->pid = pid->front().at("pid").value_or("");
  s->txn.emplace(std::move(*txn));
}

// A lock that keeps the set-up's reads of the diff table, or of the records
// of what SEs were served, waiting while a fresh store sets up: an ACCESS
// EXCLUSIVE lock held on the table (a VACUUM FULL, an ALTER TABLE), a
// REINDEX of the table held in a transaction (which locks its indexes and
// only shares the table), or a migration's ALTER TABLE queued behind a long
// reader (a pg_dump), which every later read queues behind. The set-up
// waits, says which processes keep it waiting as the server shows them
// (the queued ALTER and the reader it waits for; their roles and
// applications, never their statements), and goes on once they let go.
enum class Held { kTable, kReindex, kQueued };
struct LockCase {
  const char* name;
  const char* table;
  Held held;
};
class SeDatastoreSetupLocked : public SdsTest, public ::testing::WithParamInterface<LockCase> {};

TEST_P(SeDatastoreSetupLocked, KeepsTheSetUpWaitingAndIsNamed) {
  Pool p = MakePool("pool-1", "p");
  ASSERT_TRUE(controller_->RecordDiff("Pool", "pool-1", nullptr, &p).ok());
  const std::string table = GetParam().table;
  const std::string quoted = "\"" + table + "\"";
  // With the queue: the reader first, then the ALTER that waits for it.
  Session reader, holder;
  std::thread altering;
  std::string head, expected;
  const Held held = GetParam().held;
  if (held == Held::kQueued) {
    OpenSession(db(), "long-reader", &reader);
    ASSERT_TRUE(reader.txn.has_value());
    ASSERT_TRUE(reader.txn->Query("SELECT 1 FROM " + quoted + " LIMIT 1").ok());
    OpenSession(db(), "migration", &holder);
    ASSERT_TRUE(holder.txn.has_value());
    altering = std::thread([&] { holder.txn->Exec("ALTER TABLE " + quoted + " ADD COLUMN \"later\" int").IgnoreError(); });
    // Checked, not asserted: the thread ends only once the reader lets go.
    EXPECT_TRUE(testing::WaitFor(
        [&] { return Scalar("SELECT count(*) FROM pg_locks WHERE \"pid\" = $1::int AND NOT \"granted\"", {holder.pid}) == "1"; }));
    head = "waits for a lock asked for first by process " + holder.pid + " (role ";
    expected = "application \"migration\", AccessExclusiveLock asked for on " + table + ", its transaction open ";
  } else if (held == Held::kReindex) {
    OpenSession(db(), "reindexing", &holder);
    ASSERT_TRUE(holder.txn.has_value());
    ASSERT_TRUE(holder.txn->Exec("REINDEX TABLE " + quoted).ok());
    head = "waits for a lock held by process " + holder.pid + " (role ";
    expected = "application \"reindexing\", AccessExclusiveLock on index " + table + "_pkey of " + table +
               ", its transaction open ";
  } else {
    OpenSession(db(), "table-lock-holder", &holder);
    ASSERT_TRUE(holder.txn.has_value());
    ASSERT_TRUE(holder.txn->Exec("LOCK TABLE " + quoted + " IN ACCESS EXCLUSIVE MODE").ok());
    head = "waits for a lock held by process " + holder.pid + " (role ";
    expected = "application \"table-lock-holder\", AccessExclusiveLock on " + table + ", its transaction open ";
  }
  testing::LogCapture log;
  SeDatastore& store = MakeStore();
  grpc::Status setup;
  std::thread setting_up([&] { setup = store.SetupWithoutWatcher(); });
  const std::string waits = "SE datastore set-up: the read of table " + table + " " + head;
  auto told = [&] {
    for (const auto& line : log.Lines()) {
      if (line.severity == google::WARNING && absl::StrContains(line.text, waits) &&
          absl::StrContains(line.text, expected)) {
        return line.text;
      }
    }
    return std::string();
  };
  EXPECT_TRUE(testing::WaitFor([&] { return !told().empty(); })) << waits << "..." << expected;
  if (held == Held::kQueued) {
    const std::string line = told();
    EXPECT_TRUE(absl::StrContains(line, "), which waits for process " + reader.pid + " (role ")) << line;
    EXPECT_TRUE(absl::StrContains(line, "application \"long-reader\", AccessShareLock on " + table +
                                            ", its transaction open "))
        << line;
  }
  EXPECT_EQ(store.CheckSetup().error_message(), "still setting up se datastore");
  if (reader.txn) reader.txn->Rollback();
  if (altering.joinable()) altering.join();
  holder.txn->Rollback();
  setting_up.join();
  EXPECT_TRUE(setup.ok()) << setup.error_message();
  EXPECT_EQ(store.CurrVersion(), 1);
  EXPECT_TRUE(log.Contains(google::INFO, "SE datastore set-up: the read of table " + table + " went on after "));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SeDatastoreSetupLocked,
    ::testing::Values(LockCase{"DiffTableHeld", "infrastructure_diff", Held::kTable},
                      LockCase{"ServedRecordsHeld", "kuv_se_served", Held::kTable},
                      LockCase{"DiffTableReindexHeld", "infrastructure_diff", Held::kReindex},
                      LockCase{"ServedRecordsReindexHeld", "kuv_se_served", Held::kReindex},
                      LockCase{"DiffTableAlterQueuedBehindAReader", "infrastructure_diff", Held::kQueued},
                      LockCase{"ServedRecordsAlterQueuedBehindAReader", "kuv_se_served", Held::kQueued}),
    [](const auto& info) { return std::string(info.param.name); });

// A read of the records of what SEs were served reads the diff table too:
// a lock on either keeps it waiting, and is named.
TEST_F(SeDatastoreSetup, AReadOfTwoTablesNamesALockOnEither) {
  Session holder;
  OpenSession(db(), "second-table-lock", &holder);
  ASSERT_TRUE(holder.txn.has_value());
  ASSERT_TRUE(holder.txn->Exec("LOCK TABLE \"infrastructure_diff\" IN ACCESS EXCLUSIVE MODE").ok());
  testing::LogCapture log;
  absl::StatusOr<std::vector<infra::DbRow>> rows;
  std::thread reading([&] {
    rows = SeDatastore::QueryAwaitingLocks(
        db(), {"kuv_se_served", "infrastructure_diff"},
        "SELECT r.\"se_uuid\" FROM \"kuv_se_served\" r JOIN \"infrastructure_diff\" d ON d.\"version\" = r.\"version\"");
  });
  const std::string waits =
      "SE datastore set-up: the read of table kuv_se_served waits for a lock held by process " + holder.pid + " (role ";
  const std::string mode =
      "application \"second-table-lock\", AccessExclusiveLock on infrastructure_diff, its transaction open ";
  EXPECT_TRUE(testing::WaitFor([&] {
    for (const auto& line : log.Lines()) {
      if (absl::StrContains(line.text, waits) && absl::StrContains(line.text, mode)) return true;
    }
    return false;
  })) << waits << "..." << mode;
  holder.txn->Rollback();
  reading.join();
  EXPECT_TRUE(rows.ok()) << rows.status();
}

TEST_F(SeDatastoreSetup, LoadsSesObjectsAndRuntimes) {
  ServiceEngine se1 = MakeSeObject("se-1", "cloud-1");
  ServiceEngine no_cloud = MakeSeObject("se-nocloud", "", false);
  ASSERT_TRUE(controller_->Put("serviceengine", "se-1", &se1).ok());
  ASSERT_TRUE(controller_->Put("serviceengine", "se-nocloud", &no_cloud).ok());
  Pool pool = MakePool("pool-1", "p");
  ASSERT_TRUE(controller_->Put("pool", "pool-1", &pool).ok());
  Pool broken = MakePool("pool-broken", "p");
  ASSERT_TRUE(controller_->Put("pool", "pool-broken", &broken).ok());
  infra::RedisClient(redis_->objects()->host(), redis_->objects()->port())
      .Do({"DEL", "dsobj:pool:pool-broken"})
      .IgnoreError();
  VirtualService placed = MakeVs("vs-1", "pool-1");
  VirtualServiceRuntime placed_rt = MakeRuntime("vs-1", {{"se-1"}});
  ASSERT_TRUE(controller_->Put("virtualservice", "vs-1", &placed, &placed_rt).ok());
  VirtualService bare = MakeVs("vs-bare");
  ASSERT_TRUE(controller_->Put("virtualservice", "vs-bare", &bare).ok());

  testing::LogCapture log;
  SeDatastore& store = MakeStore();
  ASSERT_TRUE(store.SetupWithoutWatcher().ok());

  // The SE without cloud is left out, with its log line.
  EXPECT_EQ(store.SeCount(), 1u);
  EXPECT_NE(store.FindSe("se-1"), nullptr);
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "se PB malformed"));
  // An unreadable pool is logged and left out; the load goes on.
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR,
                           "Couldn't get pool pool-broken: GET operation [pool:pool-broken] failed. Object not found"));
  EXPECT_EQ(store.Stored({"pool", "pool-broken", ""}), nullptr);
  EXPECT_NE(store.Stored({"pool", "pool-1", ""}), nullptr);
  // A virtual service without runtime gets an empty one; runtimes are never
  // a model of their own.
  auto rt = store.Stored({"virtualserviceruntime", "vs-bare", ""});
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->ByteSizeLong(), 0u);
  EXPECT_FALSE(log.Contains(google::GLOG_INFO, "Error getting all keys for virtualserviceruntime"));
  // Placement: vs-1 is placed on se-1, vs-bare nowhere.
  EXPECT_EQ(store.FindSe("se-1")->GetVsUuids(), std::vector<std::string>{"vs-1"});
  // The graph holds the load's references.
  EXPECT_EQ(store.graph()->Get(true, {"pool", "pool-1", ""}, 0), (RefSet{{"virtualservice", "vs-1", ""}}));
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, "SE Datastore setup complete in "));
}

TEST_F(SeDatastoreSetup, UnreadableSeFailsTheLoadAndARetrySucceeds) {
  ServiceEngine se1 = MakeSeObject("se-1", "cloud-1");
  ASSERT_TRUE(controller_->Put("serviceengine", "se-1", &se1).ok());
  infra::RedisClient raw(redis_->objects()->host(), redis_->objects()->port());
  ASSERT_TRUE(raw.Do({"HDEL", "dsobj:serviceengine:se-1", "ver"}).ok());
  SeDatastore& store = MakeStore();
  grpc::Status failed = store.Setup();
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.error_message(), "GET operation [serviceengine:se-1] failed. Object not found");
  EXPECT_EQ(store.CheckSetup().error_code(), grpc::StatusCode::UNAVAILABLE);

  ASSERT_TRUE(controller_->Put("serviceengine", "se-1", &se1).ok());
  ASSERT_TRUE(store.Setup().ok());
  EXPECT_NE(store.FindSe("se-1"), nullptr);
}

TEST_F(SeDatastoreSetup, FilesNamedByObjectsAreWatched) {
  const std::string file = ::testing::TempDir() + "/sds-geo-" + std::to_string(getpid()) + ".db";
  { std::ofstream(file) << "geo"; }
  GslbGeoDbProfile geo;
  geo.set_uuid("geo-1");
  geo.set_name("geo");
  geo.set_tenant_uuid("admin");
  geo.add_entries()->mutable_file()->set_file_id(file);
  ASSERT_TRUE(controller_->Put("gslbgeodbprofile", "geo-1", &geo).ok());
  SeDatastore& store = MakeStore();
  ASSERT_TRUE(store.SetupWithoutWatcher().ok());
  EXPECT_EQ(store.WatchedFiles(), std::vector<std::string>{file});
  std::remove(file.c_str());
}

}  // namespace
}  // namespace kuv::controller::sedatastore
