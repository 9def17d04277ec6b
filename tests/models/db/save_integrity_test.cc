// What a save may store, against PostgreSQL and the reference cache: text
// the row cannot hold is refused whole, one uuid is one row whatever the
// interleaving of its creators, reference ids are those of committed rows,
// networks get their VRF or fail, empty alert references, and references
// whose uuid a reference URI cannot carry.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "alerts.pb.h"
#include "backup.pb.h"
#include "cloud_objects.pb.h"
#include "common.pb.h"
#include "job_db.pb.h"
#include "network.pb.h"
#include "pool.pb.h"
#include "absl/cleanup/cleanup.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "models/table_sql.h"
#include "tests/models/db/model_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/servers.h"
#include "tests/support/wait.h"
#include "tests/support/test_paths.h"

namespace kuv::models {
namespace {

using google::protobuf::Message;

class SaveIntegrityTest : public ModelDbTest {
 protected:
  void SetUp() override {
    ModelDbTest::SetUp();
    if (HasFatalFailure()) return;
    Sql("TRUNCATE \"api_jobentry\", \"api_network\", \"api_alert\", \"infrastructure_diff\"");
  }
  int DiffsOf(const std::string& model_uuid) {
    return std::stoi(
        Scalar("SELECT count(*) FROM \"infrastructure_diff\" WHERE \"model_uuid\" = $1", {model_uuid}));
  }
  // platform/postgres/apply-tables run on the test database.
  testing::ProcessResult ApplyTablesScript() {
    // The pid too: the binary's tests run side by side as processes whose
    // serials start alike.
    const std::string log_file =
        ::testing::TempDir() + "/apply-tables-" + std::to_string(getpid()) + "-" + serial_ + ".log";
    testing::RemoveAtExit(log_file);
    return testing::RunProcess({std::string(KUV_SOURCE_DIR) + "/platform/postgres/apply-tables", "--psql",
                                env_->pg()->bin_dir() + "/psql", "--host", env_->pg()->host(), "--port",
                                std::to_string(env_->pg()->port()), "--user", env_->pg()->user(), "--dbname",
                                env_->pg()->database(), "--log", log_file});
  }
  // api_backup as the tables make it: empty, its one uuid index unique.
  void RestoreBackupIndex() {
    Sql("TRUNCATE \"api_backup\"");
    Sql("ALTER TABLE \"api_backup\" DROP CONSTRAINT IF EXISTS \"api_backup_uuid_key\"; "
        "DROP INDEX IF EXISTS \"api_backup_uuid\"; DROP INDEX IF EXISTS \"api_backup_uuid_key\"; "
        "DROP TABLE IF EXISTS \"kuv_other\"; "
        "CREATE UNIQUE INDEX \"api_backup_uuid_key\" ON \"api_backup\" (\"uuid\")");
  }
  // The plan of a uuid look-up in api_backup when any index would do.
  std::string UuidLookupPlan() {
    auto txn = db().Begin();
    if (!txn.ok()) return txn.status().ToString();
    std::string plan;
    if (auto set = txn->Exec("SET LOCAL enable_seqscan = off"); !set.ok()) return set.status().ToString();
    auto rows = txn->Query("EXPLAIN SELECT \"id\" FROM \"api_backup\" WHERE \"uuid\" = 'backup-x'");
    txn->Rollback();
    if (!rows.ok()) return rows.status().ToString();
    for (const auto& r : *rows) plan += r.begin()->second.value_or("") + "\n";
    return plan;
  }
  // Whether the worker names the fault at its first opening of the database.
  bool StartUpCheckLogs(const std::string& text) {
    testing::LogCapture log;
    infra::ResetDbForTest();
    if (infra::GetDb() == nullptr) return false;
    return log.Contains(google::GLOG_ERROR, text);
  }
  absl::StatusOr<bool> Transact(infra::Db& on, Model& m, const Message& pb) {
    infra::DbCache cache = Cache();
    return infra::TransactFor(on, cache, true, true, false,
                              [&](infra::DbTransaction&, infra::DbCache&) -> absl::StatusOr<infra::ModelAndMessages> {
                                return infra::ModelAndMessages{&m, &pb, nullptr};
                              });
  }
};

Pool PoolWithServer(const std::string& uuid, const std::string& name, const std::string& hostname) {
  Pool p;
  p.set_uuid(uuid);
  p.set_name(name);
  Server* s = p.add_servers();
  s->mutable_ip()->set_addr("10.0.0.1");
  s->mutable_ip()->set_type(V4);
  s->set_hostname(hostname);
  return p;
}

JobEntry Job(const std::string& uuid, const std::string& name, const std::string& metadata) {
  JobEntry j;
  j.set_uuid(uuid);
  j.set_name(name);
  j.set_obj_key("vs-1");
  j.set_expires_at("2030-01-01 00:00:00");
  j.set_tenant_uuid("admin");
  SubJob* sub = j.add_subjobs();
  sub->set_type(JOB_TYPE_VS_FULL_LOGS);
  sub->set_expires_at("2030-01-01 00:00:00");
  sub->set_metadata(metadata);
  return j;
}

TEST_F(SaveIntegrityTest, HostileTextIsRefusedWholeNamingTheField) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string model;
    std::unique_ptr<Message> pb;
    std::string field;
    std::string fault;
  };
  std::vector<Case> cases;
  auto pool = [](Pool p) { return std::unique_ptr<Message>(new Pool(std::move(p))); };
  auto job = [](JobEntry j) { return std::unique_ptr<Message>(new JobEntry(std::move(j))); };
  cases.push_back({"NUL in a nested field without a column", "Pool",
                   pool(PoolWithServer("pool-h1", "p1", "a\0b"s)), "servers[0].hostname", "NUL character"});
  cases.push_back({"invalid UTF-8 in the name column", "Pool",
                   pool(PoolWithServer("pool-h2", "ab\xff" "cd", "h")), "name", "not UTF-8"});
  cases.push_back({"invalid UTF-8 in a nested field", "Pool", pool(PoolWithServer("pool-h3", "p3", "h\xc3")),
                   "servers[0].hostname", "not UTF-8"});
  cases.push_back({"NUL in a subjob's metadata", "JobEntry", job(Job("jobentry-h4", "j4", "m\0"s)),
                   "subjobs[0].metadata", "NUL character"});
  cases.push_back({"invalid UTF-8 in a name", "JobEntry", job(Job("jobentry-h5", "j\xe2\x82", "m")), "name",
                   "not UTF-8"});
  env_->cache_client()->Do({"REFCACHE.LOGRESET"}).IgnoreError();
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    Model m(*FindModelSpec(c.model));
    auto r = Transact(db(), m, *c.pb);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_NE(r.status().message().find("\"" + c.field + "\""), std::string::npos) << r.status();
    EXPECT_NE(r.status().message().find(c.fault), std::string::npos) << r.status();
  }
  EXPECT_EQ(Count("api_pool"), 0);
  EXPECT_EQ(Count("api_jobentry"), 0);
  EXPECT_EQ(Count("infrastructure_diff"), 0);
  EXPECT_TRUE(CacheLog().empty());

  // The tables' JSON queries still run, and a good save still goes in.
  Pool good = PoolWithServer("pool-ok", "ok", "h");
  Model m(*FindModelSpec("Pool"));
  ASSERT_TRUE(Transact(db(), m, good).ok());
  EXPECT_EQ(Scalar("SELECT \"json_data\"->'servers'->0->>'hostname' FROM \"api_pool\""), "h");
  EXPECT_EQ(Scalar("SELECT count(*) FROM \"api_jobentry\" WHERE \"json_data\"->>'obj_key' = 'vs-1'"), "0");
}

TEST_F(SaveIntegrityTest, ASecondCreatorWaitsAndUpdatesTheFirstCreatorsRow) {
  // The first creator's insert is in, not yet committed; the second finds
  // no row, inserts, and must wait for the first.
  Pool first = PoolWithServer("pool-race-2", "race", "first");
  auto a = db().Begin();
  ASSERT_TRUE(a.ok());
  infra::DbCache cache_a = Cache();
  Model ma(*FindModelSpec("Pool"));
  ASSERT_TRUE(ma.Save(*a, cache_a, false, &first, nullptr, false, false).ok());

  std::atomic<bool> done{false};
  absl::StatusOr<bool> second_result = false;
  std::thread second([&] {
    Pool p = PoolWithServer("pool-race-2", "race", "second");
    Model mb(*FindModelSpec("Pool"));
    second_result = Transact(db(), mb, p);
    done = true;
  });
  // The second waits on the first's row.
  ASSERT_TRUE(testing::WaitFor([&] {
    return done || Scalar("SELECT count(*) FROM pg_stat_activity WHERE \"wait_event_type\" = 'Lock' "
                          "AND \"datname\" = current_database()") != "0";
  }));
  ASSERT_TRUE(a->Commit().ok());
  second.join();
  ASSERT_TRUE(second_result.ok()) << second_result.status();
  EXPECT_FALSE(*second_result);  // an update, not a create
  EXPECT_EQ(Count("api_pool"), 1);
  EXPECT_EQ(DiffsOf("Pool:pool-race-2"), 2);  // the create, then the second's update
  EXPECT_EQ(Scalar("SELECT \"json_data\"->'servers'->0->>'hostname' FROM \"api_pool\""), "second");
}

TEST_F(SaveIntegrityTest, EightConcurrentCreatorsMakeOneRow) {
  constexpr int kSavers = 8;
  std::barrier start(kSavers);
  std::vector<absl::StatusOr<bool>> results(kSavers, false);
  std::vector<std::thread> savers;
  for (int i = 0; i < kSavers; ++i) {
    savers.emplace_back([&, i] {
      Pool p = PoolWithServer("pool-race-8", "race8", "h");
      Model m(*FindModelSpec("Pool"));
      infra::DbCache cache = Cache();
      // A save runs its work again when its try waited too long on a lock
      // (a creator that holds the row while a busy machine keeps it from
      // committing): only the first try meets the others at the start, or
      // a try made again would wait for savers that are done.
      bool first_try = true;
      results[i] = infra::TransactFor(
          db(), cache, true, true, false,
          [&](infra::DbTransaction&, infra::DbCache&) -> absl::StatusOr<infra::ModelAndMessages> {
            if (std::exchange(first_try, false)) start.arrive_and_wait();
            return infra::ModelAndMessages{&m, &p, nullptr};
          });
    });
  }
  for (auto& t : savers) t.join();
  int created = 0;
  for (const auto& r : results) {
    ASSERT_TRUE(r.ok()) << r.status();
    created += *r ? 1 : 0;
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(Count("api_pool"), 1);
  EXPECT_EQ(DiffsOf("Pool:pool-race-8"), 1);  // one create; the same content gives no update

  // A later reference to it resolves.
  auto txn = db().Begin();
  ASSERT_TRUE(txn.ok());
  auto id = infra::GetIdFromUuid("Pool", "pool-race-8", *txn);
  ASSERT_TRUE(id.ok()) << id.status();
  EXPECT_EQ(std::to_string(*id), Scalar("SELECT \"id\" FROM \"api_pool\""));
}

// A column of a model table changes its type (an upgrade) while the pool's
// connections hold the save's statements prepared for the old one: every
// save succeeds the first time, whichever pooled connection it meets.
TEST_F(SaveIntegrityTest, ASaveAfterAColumnChangedItsTypeSucceedsFirstTime) {
  auto pooled = testing::OpenDb(*env_->pg(), {.max_connections = 3, .pool_timeout = std::chrono::seconds(30)});
  ASSERT_TRUE(pooled.ok()) << pooled.status();
  infra::Db& pool = **pooled;
  auto backup = [&](const std::string& uuid, const std::string& file) {
    Backup b;
    b.set_uuid(uuid);
    b.set_file_name(file);
    return b;
  };
  const std::vector<std::string> uuids = {"backup-type-1-" + serial_, "backup-type-2-" + serial_,
                                          "backup-type-3-" + serial_};
  {
    // Each of the three connections saves once: each prepares the save's
    // statements.
    std::vector<infra::DbTransaction> open;
    for (const std::string& uuid : uuids) {
      auto txn = pool.Begin();
      ASSERT_TRUE(txn.ok()) << txn.status();
      open.push_back(*std::move(txn));
      Backup b = backup(uuid, "before");
      infra::DbCache cache = Cache();
      ASSERT_TRUE(Fresh("Backup")->Save(open.back(), cache, false, &b, nullptr, false, false).ok());
    }
    for (auto& txn : open) ASSERT_TRUE(txn.Commit().ok());
  }
  ASSERT_EQ(pool.OpenConnectionsForTest(), 3);
  Sql("ALTER TABLE \"api_backup\" ALTER COLUMN \"file_name\" TYPE varchar(512)");
  absl::Cleanup restore = [this] { Sql("ALTER TABLE \"api_backup\" ALTER COLUMN \"file_name\" TYPE text"); };

  // Each save meets another connection: the ones held open keep theirs.
  std::vector<infra::DbTransaction> held;
  testing::LogCapture log;
  for (const std::string& uuid : uuids) {
    SCOPED_TRACE(uuid);
    Backup b = backup(uuid, "after");
    Model m(*FindModelSpec("Backup"));
    auto r = Transact(pool, m, b);
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_FALSE(*r);
    EXPECT_EQ(Scalar("SELECT \"file_name\" FROM \"api_backup\" WHERE \"uuid\" = $1", {uuid}), "after");
    auto txn = pool.Begin();
    ASSERT_TRUE(txn.ok()) << txn.status();
    held.push_back(*std::move(txn));
  }
  // And a create.
  Backup fresh = backup("backup-type-new-" + serial_, "new");
  Model m(*FindModelSpec("Backup"));
  for (auto& txn : held) txn.Rollback();
  auto r = Transact(pool, m, fresh);
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_TRUE(*r);
  EXPECT_FALSE(log.Contains(google::GLOG_INFO, "Transaction aborted")) << "a save failed";
}

// A table that the default walks look names up in gains a column (an
// upgrade) while the pool's connections hold those lookups prepared: every
// save still succeeds the first time, whichever pooled connection it meets,
// and the name still resolves.
TEST_F(SaveIntegrityTest, ASaveAfterALookedUpTableGainedAColumnSucceedsFirstTime) {
  auto pooled = testing::OpenDb(*env_->pg(), {.max_connections = 3, .pool_timeout = std::chrono::seconds(30)});
  ASSERT_TRUE(pooled.ok()) << pooled.status();
  infra::Db& pool = **pooled;
  auto pool_msg = [&](const std::string& uuid, const std::string& epg) {
    Pool p = PoolWithServer(uuid, uuid, "h1");
    p.set_tenant_uuid("admin");
    p.set_apic_epg_name(epg);
    return p;
  };
  const std::vector<std::string> uuids = {"pool-col-1-" + serial_, "pool-col-2-" + serial_,
                                          "pool-col-3-" + serial_};
  {
    // Each of the three connections saves once: each prepares the lookups.
    std::vector<infra::DbTransaction> open;
    for (const std::string& uuid : uuids) {
      auto txn = pool.Begin();
      ASSERT_TRUE(txn.ok()) << txn.status();
      open.push_back(*std::move(txn));
      Pool p = pool_msg(uuid, "before");
      infra::DbCache cache = Cache();
      ASSERT_TRUE(Fresh("Pool")->Save(open.back(), cache, false, &p, nullptr, false, false).ok());
    }
    for (auto& txn : open) ASSERT_TRUE(txn.Commit().ok());
  }
  ASSERT_EQ(pool.OpenConnectionsForTest(), 3);
  Sql("ALTER TABLE \"api_cloud\" ADD COLUMN \"kuv_added\" text");
  absl::Cleanup restore = [this] { Sql("ALTER TABLE \"api_cloud\" DROP COLUMN IF EXISTS \"kuv_added\""); };

  std::vector<infra::DbTransaction> held;
  testing::LogCapture log;
  for (const std::string& uuid : uuids) {
    SCOPED_TRACE(uuid);
    Pool p = pool_msg(uuid, "after");
    Model m(*FindModelSpec("Pool"));
    auto r = Transact(pool, m, p);
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_FALSE(*r);
    auto row = Stored("Pool", uuid);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->Column("apic_epg_name"), "after");
    EXPECT_EQ(row->Column("cloud_ref_id"), cloud_id_);
    auto txn = pool.Begin();
    ASSERT_TRUE(txn.ok()) << txn.status();
    held.push_back(*std::move(txn));
  }
  for (auto& txn : held) txn.Rollback();
  EXPECT_FALSE(log.Contains(google::GLOG_INFO, "Transaction aborted")) << "a save failed";
}

// A table the upgrade could not give its unique uuid index: the upgrade
// says which uuids to merge and ends non-zero, the worker names the table
// at start, and a create in it is refused; once merged, all works again.
TEST_F(SaveIntegrityTest, ATableLeftNonUniqueRefusesCreatesUntilMerged) {
  absl::Cleanup restore = [this] { RestoreBackupIndex(); };
  // The old layout: a plain index, and two rows of one uuid.
  Sql("DROP INDEX \"api_backup_uuid_key\"; CREATE INDEX \"api_backup_uuid\" ON \"api_backup\" (\"uuid\")");
  Sql("INSERT INTO \"api_backup\" (\"uuid\", \"file_name\") VALUES ('backup-twice', 'a'), ('backup-twice', 'b')");

  auto upgrade = ApplyTablesScript();
  EXPECT_EQ(upgrade.exit_code, 3) << upgrade.output;
  EXPECT_NE(upgrade.output.find("WARNING: api_backup: several rows share one uuid; its uuid index stays non-unique "
                                "until they are merged: 1 uuid(s), 'backup-twice'"),
            std::string::npos)
      << upgrade.output;
  EXPECT_NE(upgrade.output.find("merge the rows"), std::string::npos) << upgrade.output;

  auto missing = TablesWithoutUniqueUuid(db());
  ASSERT_TRUE(missing.ok()) << missing.status();
  EXPECT_EQ(*missing, std::vector<std::string>{"api_backup"});
  {
    // The worker names it when it first opens the database.
    testing::LogCapture log;
    infra::ResetDbForTest();
    ASSERT_NE(infra::GetDb(), nullptr);
    EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "table api_backup has no unique index api_backup_uuid_key on uuid"));
  }

  Backup fresh;
  fresh.set_uuid("backup-new-" + serial_);
  fresh.set_file_name("f.tar");
  auto r = SaveOnce(*Fresh("Backup"), &fresh, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(),
            "table api_backup has no unique index api_backup_uuid_key on uuid: merge its rows that share a uuid and "
            "apply the tables again");
  EXPECT_EQ(Count("api_backup"), 2);

  // Merged by hand, then applied again.
  Sql("DELETE FROM \"api_backup\" WHERE \"file_name\" = 'b'");
  upgrade = ApplyTablesScript();
  EXPECT_EQ(upgrade.exit_code, 0) << upgrade.output;
  EXPECT_EQ(upgrade.output.find("WARNING"), std::string::npos) << upgrade.output;
  missing = TablesWithoutUniqueUuid(db());
  ASSERT_TRUE(missing.ok()) << missing.status();
  EXPECT_TRUE(missing->empty());
  r = SaveOnce(*Fresh("Backup"), &fresh, nullptr);
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_TRUE(*r);
  EXPECT_EQ(Count("api_backup"), 2);
}

// A relation under the unique uuid index's name that is not that index: an
// invalid one (a concurrent build over rows sharing a uuid failed), a plain
// index, a partial unique one, a deferrable one, one on (uuid, id), one of
// another table. The upgrade ends non-zero naming the table and what to
// mend, never drops the table's last usable uuid index (look-ups keep an
// index), and keeps what may be someone's; the worker names the table at
// start and refuses creates with the same text; once mended, all works
// again.
TEST_F(SaveIntegrityTest, AnIndexUnderTheUniqueNameInAnotherFormIsNamedAndNoLookUpLosesItsIndex) {
  struct Case {
    const char* name;
    std::string setup;
    bool duplicates;         // two rows of one uuid, and a failed concurrent build
    std::string warning;     // what the upgrade says of the table
    std::string check;       // what the worker logs at start
    std::string mend;        // what the operator does then
    std::string mended;      // what the upgrade says after the mend ("" nothing)
  };
  const std::string prefix = "table api_backup has no unique index api_backup_uuid_key on uuid: ";
  const std::vector<Case> cases = {
      {"an invalid index left by a failed concurrent build",
       "DROP INDEX \"api_backup_uuid_key\"; CREATE INDEX \"api_backup_uuid\" ON \"api_backup\" (\"uuid\")", true,
       "WARNING: api_backup: api_backup_uuid_key is invalid (its build failed over those rows) and is built anew "
       "once they are merged",
       prefix + "api_backup_uuid_key is invalid (a build of it failed): merge its rows that share a uuid and apply "
                "the tables again, which builds it anew",
       "DELETE FROM \"api_backup\" WHERE \"file_name\" = 'b'",
       "WARNING: api_backup: api_backup_uuid_key was invalid (a build of it had failed) and is built anew"},
      {"a plain index", "DROP INDEX \"api_backup_uuid_key\"; CREATE INDEX \"api_backup_uuid_key\" ON \"api_backup\" (\"uuid\")",
       false,
       "WARNING: api_backup: api_backup_uuid_key is an index that is not unique, not the unique index on uuid that "
       "keeps one row per uuid; drop it or give it another name, then apply the tables again",
       prefix + "api_backup_uuid_key is an index that is not unique: drop it or give it another name, merge any rows "
                "that share a uuid, and apply the tables again",
       "DROP INDEX \"api_backup_uuid_key\"", ""},
      {"a partial unique index",
       "DROP INDEX \"api_backup_uuid_key\"; CREATE UNIQUE INDEX \"api_backup_uuid_key\" ON \"api_backup\" (\"uuid\") "
       "WHERE \"uuid\" <> ''",
       false,
       "WARNING: api_backup: api_backup_uuid_key is a partial index, not the unique index on uuid that keeps one row "
       "per uuid; drop it or give it another name, then apply the tables again",
       prefix + "api_backup_uuid_key is a partial index: drop it or give it another name, merge any rows that share "
                "a uuid, and apply the tables again",
       "DROP INDEX \"api_backup_uuid_key\"", ""},
      {"a deferrable unique constraint",
       "DROP INDEX \"api_backup_uuid_key\"; ALTER TABLE \"api_backup\" ADD CONSTRAINT \"api_backup_uuid_key\" "
       "UNIQUE (\"uuid\") DEFERRABLE",
       false,
       "WARNING: api_backup: api_backup_uuid_key is a deferrable index, not the unique index on uuid that keeps one "
       "row per uuid; drop it or give it another name, then apply the tables again",
       prefix + "api_backup_uuid_key is a deferrable index (which no create can use to find its row): drop it or "
                "give it another name, and apply the tables again",
       "ALTER TABLE \"api_backup\" DROP CONSTRAINT \"api_backup_uuid_key\"", ""},
      {"a unique index on (uuid, id)",
       "DROP INDEX \"api_backup_uuid_key\"; CREATE UNIQUE INDEX \"api_backup_uuid_key\" ON \"api_backup\" "
       "(\"uuid\", \"id\")",
       false,
       "WARNING: api_backup: api_backup_uuid_key is an index not on the uuid column alone, not the unique index on "
       "uuid that keeps one row per uuid; drop it or give it another name, then apply the tables again",
       prefix + "api_backup_uuid_key is an index not on the uuid column alone: drop it or give it another name, "
                "merge any rows that share a uuid, and apply the tables again",
       "DROP INDEX \"api_backup_uuid_key\"", ""},
      {"an index of another table",
       "DROP INDEX \"api_backup_uuid_key\"; CREATE TABLE \"kuv_other\" (\"uuid\" text); "
       "CREATE UNIQUE INDEX \"api_backup_uuid_key\" ON \"kuv_other\" (\"uuid\")",
       false,
       "WARNING: api_backup: api_backup_uuid_key is not an index of this table, not the unique index on uuid that "
       "keeps one row per uuid; drop it or give it another name, then apply the tables again",
       prefix + "api_backup_uuid_key is not an index of this table: drop it or give it another name, merge any rows "
                "that share a uuid, and apply the tables again",
       "DROP TABLE \"kuv_other\"", ""},
  };
  absl::Cleanup restore = [this] { RestoreBackupIndex(); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestoreBackupIndex();
    Sql(c.setup);
    if (c.duplicates) {
      Sql("INSERT INTO \"api_backup\" (\"uuid\", \"file_name\") VALUES ('backup-twice', 'a'), ('backup-twice', 'b')");
      std::string error;
      ASSERT_FALSE(env_->pg()->RunSql(
          "CREATE UNIQUE INDEX CONCURRENTLY \"api_backup_uuid_key\" ON \"api_backup\" (\"uuid\")", &error));
      ASSERT_NE(error.find("could not create unique index"), std::string::npos) << error;
    }
    const std::string kept_index = Scalar("SELECT pg_get_indexdef(to_regclass('api_backup_uuid_key'))");
    ASSERT_FALSE(kept_index.empty());

    auto upgrade = ApplyTablesScript();
    EXPECT_EQ(upgrade.exit_code, 3) << upgrade.output;
    EXPECT_NE(upgrade.output.find(c.warning), std::string::npos) << upgrade.output;
    if (c.duplicates) {
      EXPECT_NE(upgrade.output.find("WARNING: api_backup: several rows share one uuid"), std::string::npos)
          << upgrade.output;
      EXPECT_NE(upgrade.output.find("merge the rows"), std::string::npos) << upgrade.output;
    } else {
      EXPECT_NE(upgrade.output.find("drop\nor rename each relation named above"), std::string::npos) << upgrade.output;
      // What may be someone's index stays as it was.
      EXPECT_EQ(Scalar("SELECT pg_get_indexdef(to_regclass('api_backup_uuid_key'))"), kept_index);
    }
    EXPECT_NE(UuidLookupPlan().find("Index"), std::string::npos) << UuidLookupPlan();
    EXPECT_EQ(Scalar("SELECT count(*) FROM pg_index WHERE \"indexrelid\" = to_regclass('api_backup_uuid') "
                     "AND \"indisvalid\""),
              "1");

    auto missing = TablesWithoutUniqueUuid(db());
    ASSERT_TRUE(missing.ok()) << missing.status();
    EXPECT_EQ(*missing, std::vector<std::string>{"api_backup"});
    EXPECT_TRUE(StartUpCheckLogs(c.check));
    Backup fresh;
    fresh.set_uuid("backup-new-" + serial_);
    fresh.set_file_name("f.tar");
    auto r = SaveOnce(*Fresh("Backup"), &fresh, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), c.check);
    EXPECT_EQ(r.status().code(), absl::StatusCode::kFailedPrecondition);

    Sql(c.mend);
    upgrade = ApplyTablesScript();
    EXPECT_EQ(upgrade.exit_code, 0) << upgrade.output;
    if (c.mended.empty()) {
      EXPECT_EQ(upgrade.output.find("WARNING"), std::string::npos) << upgrade.output;
    } else {
      EXPECT_NE(upgrade.output.find(c.mended), std::string::npos) << upgrade.output;
    }
    missing = TablesWithoutUniqueUuid(db());
    ASSERT_TRUE(missing.ok()) << missing.status();
    EXPECT_TRUE(missing->empty()) << missing->front();
    // The old plain index went once the unique one stood.
    EXPECT_EQ(Scalar("SELECT to_regclass('api_backup_uuid')"), "");
    EXPECT_NE(UuidLookupPlan().find("api_backup_uuid_key"), std::string::npos) << UuidLookupPlan();
    r = SaveOnce(*Fresh("Backup"), &fresh, nullptr);
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_TRUE(*r);
  }
}

// A create refused for its table's uuid index explains itself on its own
// connection, rolled back (a pool of one has no second to wait for); the
// index is looked at only at the first refusal, and again when a refusal
// comes with another SQLSTATE (the index changed form) or once creates in
// the table worked again. Every refusal stores nothing.
TEST_F(SaveIntegrityTest, ARefusedCreateLooksAtItsIndexOnceOnItsOwnConnection) {
  absl::Cleanup restore = [this] { RestoreBackupIndex(); };
  RestoreBackupIndex();
  auto one = testing::OpenDb(*env_->pg(), {.max_connections = 1, .pool_timeout = std::chrono::seconds(10)});
  ASSERT_TRUE(one.ok()) << one.status();
  infra::Db& pool = **one;
  std::atomic<int> looks{0};
  pool.SetStatementObserverForTest([&](const std::string& sql) {
    if (absl::StrContains(sql, "pg_index")) ++looks;
  });
  int serial = 0;
  auto create = [&]() -> absl::StatusOr<bool> {
    Backup b;
    b.set_uuid(absl::StrCat("backup-refused-", serial_, "-", ++serial));
    b.set_file_name("f.tar");
    auto m = Fresh("Backup");
    return Transact(pool, *m, b);
  };
  // A create that works: nothing an earlier refusal found is kept.
  ASSERT_TRUE(create().ok());
  const std::string prefix = "table api_backup has no unique index api_backup_uuid_key on uuid: ";
  const std::string plain = prefix +
                            "api_backup_uuid_key is an index that is not unique: drop it or give it another name, "
                            "merge any rows that share a uuid, and apply the tables again";
  const std::string deferrable = prefix +
                                 "api_backup_uuid_key is a deferrable index (which no create can use to find its "
                                 "row): drop it or give it another name, and apply the tables again";
  const std::string partial = prefix +
                              "api_backup_uuid_key is a partial index: drop it or give it another name, merge any "
                              "rows that share a uuid, and apply the tables again";
  const std::string drop = "ALTER TABLE \"api_backup\" DROP CONSTRAINT IF EXISTS \"api_backup_uuid_key\"; "
                           "DROP INDEX IF EXISTS \"api_backup_uuid_key\"; ";
  struct Step {
    const char* name;
    std::string setup;
    std::string text;
    int looks;  // looks at the index so far
  };
  const std::vector<Step> steps = {
      {"a plain index", "CREATE INDEX \"api_backup_uuid_key\" ON \"api_backup\" (\"uuid\")", plain, 1},
      {"a deferrable one: another SQLSTATE",
       "ALTER TABLE \"api_backup\" ADD CONSTRAINT \"api_backup_uuid_key\" UNIQUE (\"uuid\") DEFERRABLE",
       deferrable, 2},
      {"a partial one: the first SQLSTATE again",
       "CREATE UNIQUE INDEX \"api_backup_uuid_key\" ON \"api_backup\" (\"uuid\") WHERE \"uuid\" <> ''", partial,
       3},
  };
  const int rows = Count("api_backup");
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    Sql(drop + step.setup);
    for (int i = 0; i < 20; ++i) {
      auto r = create();
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.status().message(), step.text);
      EXPECT_EQ(r.status().code(), absl::StatusCode::kFailedPrecondition);
    }
    EXPECT_EQ(looks, step.looks);
    EXPECT_EQ(pool.OpenConnectionsForTest(), 1);
  }
  EXPECT_EQ(Count("api_backup"), rows);

  // Mended, then broken again in the first form: looked at anew.
  Sql(drop + "CREATE UNIQUE INDEX \"api_backup_uuid_key\" ON \"api_backup\" (\"uuid\")");
  ASSERT_TRUE(create().ok());
  Sql(drop + steps[0].setup);
  auto r = create();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), plain);
  EXPECT_EQ(looks, 4);
  EXPECT_EQ(Count("api_backup"), rows + 1);
  pool.SetStatementObserverForTest(nullptr);
}

// Reference ids come from a cache that other writers do not tell: a tenant
// deleted or made again by plain SQL. The write checks the id it stores,
// takes the new one of a tenant made again, and refuses a tenant that is
// gone, naming the reference; on the create path and on the update path.
TEST_F(SaveIntegrityTest, AReferenceIdIsCheckedWhenItIsWritten) {
  const std::string tenant = "tenant-plain-" + serial_;
  auto make_tenant = [&] {
    Sql("INSERT INTO \"api_tenant\" (\"uuid\", \"name\") VALUES ('" + tenant + "', '" + tenant + "')");
    return Scalar("SELECT \"id\" FROM \"api_tenant\" WHERE \"uuid\" = $1", {tenant});
  };
  auto drop_tenant = [&] { Sql("DELETE FROM \"api_tenant\" WHERE \"uuid\" = '" + tenant + "'"); };
  auto backup = [&](const std::string& uuid, const std::string& file) {
    Backup b;
    b.set_uuid(uuid);
    b.set_file_name(file);
    b.set_tenant_uuid(tenant);
    return b;
  };
  auto stored_tenant_id = [&](const std::string& uuid) {
    return Scalar("SELECT \"tenant_ref_id\" FROM \"api_backup\" WHERE \"uuid\" = $1", {uuid});
  };
  const std::string a = "backup-ref-a-" + serial_;
  const std::string b = "backup-ref-b-" + serial_;

  const std::string first = make_tenant();
  Backup ba = backup(a, "a1");
  ASSERT_TRUE(SaveOnce(*Fresh("Backup"), &ba, nullptr).ok());  // the id is cached from here on
  EXPECT_EQ(stored_tenant_id(a), first);

  // Made again elsewhere: an update stores the new id.
  drop_tenant();
  const std::string second = make_tenant();
  ASSERT_NE(second, first);
  ba = backup(a, "a2");
  auto r = SaveOnce(*Fresh("Backup"), &ba, nullptr);
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_FALSE(*r);
  EXPECT_EQ(stored_tenant_id(a), second);

  // And again: a create stores the newest.
  drop_tenant();
  const std::string third = make_tenant();
  Backup bb = backup(b, "b1");
  r = SaveOnce(*Fresh("Backup"), &bb, nullptr);
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_TRUE(*r);
  EXPECT_EQ(stored_tenant_id(b), third);

  // Gone: neither an update nor a create is stored, and the error names
  // the reference.
  drop_tenant();
  const std::string gone = "reference tenant_ref names Tenant " + tenant + ", which is no longer stored";
  bb = backup(b, "b2");
  r = SaveOnce(*Fresh("Backup"), &bb, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status().message().find(gone), std::string::npos) << r.status();
  EXPECT_EQ(Scalar("SELECT \"file_name\" FROM \"api_backup\" WHERE \"uuid\" = $1", {b}), "b1");
  // The cache has forgotten it: the next save fails at the lookup itself.
  Backup bc = backup("backup-ref-c-" + serial_, "c1");
  r = SaveOnce(*Fresh("Backup"), &bc, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "db couldn't find id for uuid " + tenant);
  EXPECT_EQ(Count("api_backup"), 2);
}

// A cached reference id whose uuid more rows than one carry by the time of
// the write (a table without its unique index on uuid): the save fails
// naming the reference, as the lookup of an uncached id does, and stores
// nothing; the cache forgets the id, so the next save fails at the lookup.
TEST_F(SaveIntegrityTest, AReferenceWhoseUuidSeveralRowsCarryFailsTheSaveNamingIt) {
  const std::string tenant = "tenant-twice-" + serial_;
  Sql("INSERT INTO \"api_tenant\" (\"uuid\", \"name\") VALUES ('" + tenant + "', '" + tenant + "')");
  const std::string uuid = "backup-twice-" + serial_;
  Backup b;
  b.set_uuid(uuid);
  b.set_file_name("first");
  b.set_tenant_uuid(tenant);
  ASSERT_TRUE(SaveOnce(*Fresh("Backup"), &b, nullptr).ok());  // the id is cached from here on

  Sql("ALTER TABLE \"api_tenant\" DROP CONSTRAINT IF EXISTS \"api_tenant_uuid_key\"; "
      "DROP INDEX IF EXISTS \"api_tenant_uuid_key\"; CREATE INDEX \"api_tenant_uuid\" ON \"api_tenant\" (\"uuid\")");
  Sql("INSERT INTO \"api_tenant\" (\"uuid\", \"name\") VALUES ('" + tenant + "', '" + tenant + "-again')");
  b.set_file_name("second");
  auto r = SaveOnce(*Fresh("Backup"), &b, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), absl::StatusCode::kFailedPrecondition) << r.status();
  EXPECT_NE(r.status().message().find("reference tenant_ref (Tenant " + tenant +
                                      ") names a uuid that more than one stored row carries"),
            std::string::npos)
      << r.status();
  EXPECT_EQ(Scalar("SELECT \"file_name\" FROM \"api_backup\" WHERE \"uuid\" = $1", {uuid}), "first");
  r = SaveOnce(*Fresh("Backup"), &b, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), std::string(infra::kIdMultiple) + tenant);

  // A create meets it as well once the id is cached again: a second process
  // may have cached it before the duplicate came, as this one had.
  Sql("DELETE FROM \"api_tenant\" WHERE \"uuid\" = '" + tenant + "' AND \"name\" <> '" + tenant + "'");
  Backup other = b;
  other.set_uuid(uuid + "-other");
  ASSERT_TRUE(SaveOnce(*Fresh("Backup"), &other, nullptr).ok());
  Sql("INSERT INTO \"api_tenant\" (\"uuid\", \"name\") VALUES ('" + tenant + "', '" + tenant + "-again')");
  Backup created = b;
  created.set_uuid(uuid + "-new");
  r = SaveOnce(*Fresh("Backup"), &created, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status().message().find("names a uuid that more than one stored row carries"), std::string::npos)
      << r.status();
  EXPECT_EQ(Count("api_backup"), 2);

  Sql("DELETE FROM \"api_tenant\" WHERE \"uuid\" = '" + tenant + "' AND \"name\" <> '" + tenant + "'");
  Sql("DROP INDEX \"api_tenant_uuid\"; CREATE UNIQUE INDEX \"api_tenant_uuid_key\" ON \"api_tenant\" (\"uuid\")");
  r = SaveOnce(*Fresh("Backup"), &b, nullptr);
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(Scalar("SELECT \"file_name\" FROM \"api_backup\" WHERE \"uuid\" = $1", {uuid}), "second");
}

// A pool update sends the statements it always did, in three round trips:
// BEGIN; the default walk's two name lookups with the locked select (of
// the columns the model reads); the row, the diff table's lock and row
// with the commit. What it stores is what the message, its defaults and
// its view say.
TEST_F(SaveIntegrityTest, APoolSaveTakesThreeRoundTripsAndStoresTheSame) {
  const std::string analytics = "analyticsprofile-rt-" + serial_;
  InsertObject("api_analyticsprofile", analytics, "System-Analytics-Profile");
  const std::string uuid = "pool-rt-" + serial_;
  Pool p = PoolWithServer(uuid, "rt", "h1");
  p.set_tenant_uuid("admin");
  ASSERT_TRUE(SaveOnce(*Fresh("Pool"), &p, nullptr).ok());

  std::vector<std::string> sent;
  db().SetStatementObserverForTest([&](const std::string& sql) { sent.push_back(sql.substr(0, sql.find(" (\""))); });
  Pool changed = PoolWithServer(uuid, "rt", "h1");
  changed.set_tenant_uuid("admin");
  changed.set_apic_epg_name("epg-2");
  const uint64_t before = db().RoundTrips();
  auto r = SaveOnce(*Fresh("Pool"), &changed, nullptr);
  const uint64_t trips = db().RoundTrips() - before;
  db().SetStatementObserverForTest(nullptr);
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_FALSE(*r);
  EXPECT_EQ(trips, 3u);
  ASSERT_EQ(sent.size(), 8u) << absl::StrJoin(sent, "\n");
  EXPECT_EQ(sent[0], "BEGIN");
  EXPECT_EQ(sent[1], "SELECT * FROM \"api_analyticsprofile\" WHERE \"name\" = $1 ORDER BY \"id\"");
  EXPECT_EQ(sent[2], "SELECT * FROM \"api_cloud\" WHERE \"name\" = $1 ORDER BY \"id\"");
  EXPECT_EQ(sent[3],
            "SELECT \"id\", \"uuid\", \"slug\", \"pb_data\", \"json_data\", \"name\", \"apic_epg_name\", "
            "\"ipaddrgroup_ref\", \"enabled\", \"tenant_ref_id\", \"cloud_ref_id\", \"_last_modified\" FROM "
            "\"api_pool\" WHERE \"uuid\" = $1 ORDER BY \"id\" + 0 LIMIT 1 FOR UPDATE");
  EXPECT_EQ(sent[4].rfind("UPDATE \"api_pool\" SET \"pb_data\" = $1, ", 0), 0u) << sent[4];
  EXPECT_EQ(sent[5], "LOCK TABLE \"infrastructure_diff\" IN EXCLUSIVE MODE");
  EXPECT_EQ(sent[6], "INSERT INTO \"infrastructure_diff\"");
  EXPECT_EQ(sent[7], "COMMIT");

  // What is stored: the message as the save left it (defaults filled, the
  // looked-up profile and cloud), its view, its columns, one update diff.
  auto row = Stored("Pool", uuid);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->pb_data(), changed.SerializeAsString());
  EXPECT_EQ(changed.cloud_uuid(), cloud_uuid_);
  EXPECT_EQ(changed.analytics_profile_uuid(), analytics);
  const nlohmann::json view = nlohmann::json::parse(row->json_data());
  EXPECT_EQ(view["cloud_ref"], "/api/cloud/" + cloud_uuid_);
  EXPECT_EQ(view["analytics_profile_ref"], "/api/analyticsprofile/" + analytics);
  EXPECT_EQ(view["apic_epg_name"], "epg-2");
  EXPECT_EQ(row->Column("cloud_ref_id"), cloud_id_);
  EXPECT_EQ(row->Column("tenant_ref_id"), admin_id_);
  EXPECT_EQ(row->Column("apic_epg_name"), "epg-2");
  auto diffs = Diffs();
  ASSERT_EQ(diffs.size(), 2u);
  EXPECT_EQ(diffs[1].first, "Pool:" + uuid);
  const nlohmann::json update = nlohmann::json::parse(diffs[1].second)["update"];
  ASSERT_EQ(update.size(), 1u) << diffs[1].second;
  EXPECT_EQ(update[0]["to"], "root.apic_epg_name");
  EXPECT_EQ(update[0]["after"], "epg-2");
}

// Saves on one thread whose column is NULL in one save and set in the
// next, creates and updates in turn: each row holds what its own save
// bound.
TEST_F(SaveIntegrityTest, NullAndSetColumnsAreWrittenAsEachSaveHasThem) {
  auto column = [&](const std::string& uuid) {
    auto row = Stored("Pool", uuid);
    return row == nullptr ? std::optional<std::string>("<no row>") : row->Column("ipaddrgroup_ref");
  };
  auto save = [&](const std::string& uuid, const char* group) {
    Pool p = PoolWithServer(uuid, uuid, "h1");
    p.set_tenant_uuid("admin");
    if (group != nullptr) p.set_ipaddrgroup_uuid(group);
    return SaveOnce(*Fresh("Pool"), &p, nullptr);
  };
  const std::string a = "pool-forms-a-" + serial_;
  const std::string b = "pool-forms-b-" + serial_;
  const std::string c = "pool-forms-c-" + serial_;
  ASSERT_TRUE(save(a, "ipaddrgroup-1").ok());
  ASSERT_TRUE(save(b, nullptr).ok());
  EXPECT_EQ(column(a), "ipaddrgroup-1");
  EXPECT_EQ(column(b), std::nullopt);
  ASSERT_TRUE(save(b, nullptr).ok());
  EXPECT_EQ(column(b), std::nullopt);
  ASSERT_TRUE(save(a, "ipaddrgroup-3").ok());
  ASSERT_TRUE(save(b, "ipaddrgroup-2").ok());
  EXPECT_EQ(column(a), "ipaddrgroup-3");
  EXPECT_EQ(column(b), "ipaddrgroup-2");
  ASSERT_TRUE(save(c, nullptr).ok());
  EXPECT_EQ(column(c), std::nullopt);
}

TEST_F(SaveIntegrityTest, TheIdCacheHoldsOnlyCommittedRows) {
  auto tenant = [](const std::string& uuid) {
    Tenant t;
    t.set_uuid(uuid);
    t.set_name(uuid);
    return t;
  };
  auto backup = [](const std::string& uuid, const std::string& tenant_uuid) {
    Backup b;
    b.set_uuid(uuid);
    b.set_file_name("f.tar");
    b.set_tenant_uuid(tenant_uuid);
    return b;
  };
  const std::string rolled = "tenant-rb-" + serial_;
  {
    // Created and referred to in one transaction that rolls back.
    auto txn = db().Begin();
    ASSERT_TRUE(txn.ok());
    infra::DbCache cache = Cache();
    Tenant t = tenant(rolled);
    ASSERT_TRUE(Fresh("Tenant")->Save(*txn, cache, false, &t, nullptr, false, false).ok());
    Backup b = backup("backup-rb-" + serial_, rolled);
    ASSERT_TRUE(Fresh("Backup")->Save(*txn, cache, false, &b, nullptr, false, false).ok());
    txn->Rollback();
  }
  Tenant again = tenant(rolled);
  ASSERT_TRUE(SaveOnce(*Fresh("Tenant"), &again, nullptr).ok());
  Backup b1 = backup("backup-rb-" + serial_, rolled);
  ASSERT_TRUE(SaveOnce(*Fresh("Backup"), &b1, nullptr).ok());
  EXPECT_EQ(Stored("Backup", b1.uuid())->Column("tenant_ref_id"),
            Scalar("SELECT \"id\" FROM \"api_tenant\" WHERE \"uuid\" = $1", {rolled}));

  // Referred to (and so cached), deleted through the models, made again.
  const std::string deleted = "tenant-del-" + serial_;
  Tenant d = tenant(deleted);
  ASSERT_TRUE(SaveOnce(*Fresh("Tenant"), &d, nullptr).ok());
  Backup b2 = backup("backup-del-" + serial_, deleted);
  ASSERT_TRUE(SaveOnce(*Fresh("Backup"), &b2, nullptr).ok());
  {
    infra::DbCache cache = Cache();
    auto gone = Fresh("Tenant");
    ASSERT_TRUE(infra::TransactForDelete(db(), cache, *gone, deleted, nullptr).ok());
  }
  Tenant d2 = tenant(deleted);
  ASSERT_TRUE(SaveOnce(*Fresh("Tenant"), &d2, nullptr).ok());
  ASSERT_TRUE(SaveOnce(*Fresh("Backup"), &b2, nullptr).ok());
  EXPECT_EQ(Stored("Backup", b2.uuid())->Column("tenant_ref_id"),
            Scalar("SELECT \"id\" FROM \"api_tenant\" WHERE \"uuid\" = $1", {deleted}));
}

TEST_F(SaveIntegrityTest, ConcurrentNetworkSavesGetTheirVrfOrFail) {
  Cloud c;
  c.set_uuid("cloud-n-" + serial_);
  c.set_name("cn");
  c.set_vtype(CLOUD_NONE);
  c.set_tenant_uuid("admin");
  ASSERT_TRUE(SaveOnce(*Fresh("Cloud"), &c, nullptr).ok());
  const std::string cloud_id = Scalar("SELECT \"id\" FROM \"api_cloud\" WHERE \"uuid\" = $1", {c.uuid()});
  const std::string vrf = "vrf-n-" + serial_;
  Sql("INSERT INTO \"api_vrfcontext\" (\"uuid\", \"name\", \"tenant_ref_id\", \"cloud_ref_id\") VALUES ('" + vrf +
      "', 'global', " + admin_id_ + ", " + cloud_id + ")");

  // The saves hold every connection of a small pool; the process's own
  // handle reaches no server, so no lookup can lean on a second connection.
  const char* port = std::getenv("KUV_PORT_DB");
  const std::string real_port = port == nullptr ? "" : port;
  ::setenv("KUV_PORT_DB", "1", 1);
  infra::ResetDbForTest();
  auto small = testing::OpenDb(*env_->pg(), {.max_connections = 16, .pool_timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(small.ok()) << small.status();

  constexpr int kSaves = 128;
  std::vector<absl::StatusOr<bool>> results(kSaves, false);
  std::vector<std::thread> savers;
  for (int i = 0; i < kSaves; ++i) {
    savers.emplace_back([&, i] {
      Network n;
      n.set_uuid("network-c-" + std::to_string(i));
      n.set_name("n" + std::to_string(i));
      n.set_cloud_uuid(c.uuid());
      n.set_tenant_uuid("admin");
      Model m(*FindModelSpec("Network"));
      results[i] = Transact(**small, m, n);
    });
  }
  for (auto& t : savers) t.join();
  ::setenv("KUV_PORT_DB", real_port.c_str(), 1);
  infra::ResetDbForTest();

  int stored = 0;
  for (int i = 0; i < kSaves; ++i) {
    if (!results[i].ok()) continue;
    ++stored;
    auto row = Stored("Network", "network-c-" + std::to_string(i));
    ASSERT_NE(row, nullptr);
    auto pb = row->Protobuf();
    ASSERT_NE(pb, nullptr);
    EXPECT_EQ(static_cast<const Network&>(*pb).vrf_context_uuid(), vrf) << i;
  }
  EXPECT_EQ(stored, kSaves);  // nothing here can fail but a starved lookup
  EXPECT_EQ(Scalar("SELECT count(*) FROM \"api_network\" WHERE \"vrf_context_ref_id\" IS NULL"), "0");
}

TEST_F(SaveIntegrityTest, AnAlertWithEmptyReferencesIsStored) {
  Alert a;
  a.set_uuid("alert-e-" + serial_);
  a.set_name("e");
  a.set_alert_config_uuid("");
  a.set_obj_uuid("");
  a.set_level(ALERT_LOW);
  a.set_state(ALERT_STATE_ON);
  a.set_timestamp(1700000000.5);
  a.set_reason("threshold");
  a.set_obj_key("k");
  a.set_summary("s");
  a.set_tenant_uuid("admin");
  auto r = SaveOnce(*Fresh("Alert"), &a, nullptr);
  ASSERT_TRUE(r.ok()) << r.status();
  auto row = Stored("Alert", a.uuid());
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->Column("alert_config_ref"), "");
  EXPECT_EQ(row->Column("obj_ref"), "");
}

TEST_F(SaveIntegrityTest, AReferenceResolvesToTheUuidItNamesOrFails) {
  // Tenant "t" exists; each backup names a tenant whose uuid only looks
  // like a URI of "t".
  Tenant t;
  t.set_uuid("t");
  t.set_name("t");
  ASSERT_TRUE(SaveOnce(*Fresh("Tenant"), &t, nullptr).ok());
  for (const char* uuid : {"t#1", "t?q", "x/t"}) {
    SCOPED_TRACE(uuid);
    Backup b;
    b.set_uuid(std::string("backup-ref-") + std::to_string(uuid[1]));
    b.set_file_name("f.tar");
    b.set_tenant_uuid(uuid);
    auto r = SaveOnce(*Fresh("Backup"), &b, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.status().message().find(std::string("\"") + uuid + "\""), std::string::npos) << r.status();
  }
  EXPECT_EQ(Count("api_backup"), 0);

  // A reference URI of "t" still names "t".
  Backup uri;
  uri.set_uuid("backup-ref-uri");
  uri.set_file_name("f.tar");
  uri.set_tenant_uuid("/api/tenant/t#t");
  ASSERT_TRUE(SaveOnce(*Fresh("Backup"), &uri, nullptr).ok());
  EXPECT_EQ(Stored("Backup", uri.uuid())->Column("tenant_ref_id"),
            Scalar("SELECT \"id\" FROM \"api_tenant\" WHERE \"uuid\" = 't'"));
}

TEST_F(SaveIntegrityTest, TheStoredMessageReadsBackWhateverTheByteaOutput) {
  // Bytes that the two text forms of bytea write differently: a backslash,
  // a quote, NUL and high bytes (in a bytes-free message: a name with
  // multi-byte text and a port whose varint has high bits).
  Pool p = PoolWithServer("pool-bytes", "\\'\xc3\xa9", "h");
  p.set_default_server_port(65535);
  ASSERT_TRUE(SaveOnce(*Fresh("Pool"), &p, nullptr).ok());
  const std::string user = env_->pg()->user();
  Sql("ALTER ROLE \"" + user + "\" SET bytea_output = 'escape'");
  auto escaped = testing::OpenDb(*env_->pg());
  Sql("ALTER ROLE \"" + user + "\" RESET bytea_output");
  ASSERT_TRUE(escaped.ok()) << escaped.status();
  auto txn = (*escaped)->Begin();
  ASSERT_TRUE(txn.ok());
  ASSERT_EQ(txn->Query("SHOW bytea_output")->front().at("bytea_output"), "escape");
  Model m(*FindModelSpec("Pool"));
  ASSERT_TRUE(m.Load(*txn, "pool-bytes").ok());
  auto back = m.Protobuf();
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->SerializeAsString(), p.SerializeAsString());
  // And a save through it stores the same bytes.
  infra::DbCache cache = Cache();
  Pool again = p;
  ASSERT_TRUE(Model(*FindModelSpec("Pool")).Save(*txn, cache, false, &again, nullptr, false, true).ok());
  ASSERT_TRUE(txn->Commit().ok());
  auto row = Stored("Pool", "pool-bytes");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->pb_data(), again.SerializeAsString());
}

}  // namespace
}  // namespace kuv::models
