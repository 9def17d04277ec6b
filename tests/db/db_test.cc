/*
 * Tests the database layer and its reference cache against running servers: naming rules,
 * connection set-up, the three transaction operations, diffs, look-ups by name and uuid, and
 * reference queries. Tests on the fixture start from emptied object tables and an empty cache log.
 * Many store a Level1 object through a transaction operation and then look in two places: the rows
 * PostgreSQL kept, and the commands the cache server logged. The operations hold cache writes
 * until the commit, so after a failed one the log must be empty. A trigger, read gate or clock set
 * by a test is taken away again for the later ones.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "absl/cleanup/cleanup.h"
#include "infra/paths.h"
#include "tests/db/db_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/read_gate.h"
#include "tests/support/servers.h"
#include "vs.pb.h"
#include "vs_ravizevizo.pb.h"

namespace kuv::dbtest {
namespace {

// Case and underscores drop out before the name is looked up, so "_pool_" and "POOL" both give
// api_pool. Names with a table of their own match only as a whole: the plural in the last row gets
// the plain rule, api_ plus the lowered name, and not the data-script table.
TEST(TableNameTest, Rule) {
  const std::pair<const char*, const char*> rows[] = {
      {"Pool", "api_pool"}, {"pool", "api_pool"}, {"_pool_", "api_pool"}, {"POOL", "api_pool"},
      {"VirtualService", "api_virtualservice"}, {"virtual_service", "api_virtualservice"},
      {"DIFF", "infrastructure_diff"}, {"diff", "infrastructure_diff"},
      {"initial_configuration", "permissions_initialconfiguration"},
      {"InitialConfiguration", "permissions_initialconfiguration"},
      {"system_default_object", "permissions_systemdefaultobject"},
      {"SystemDefaultObject", "permissions_systemdefaultobject"},
      // The data-script set is stored under the name the rest of the
      // controller uses for it.
      {"VSRaviZevizoSet", "api_vsdatascriptset"},
      {"vs_ravizevizo_set", "api_vsdatascriptset"},
      {"VSRaviZevizoSets", "api_vsravizevizosets"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(infra::TableNameFromStr(in), out) << in;
}

TEST(ReferenceNamesTest, TheDataScriptSetGoesByItsAlias) {
  VSRaviZevizoSet set;
  EXPECT_EQ(infra::StrNameFromObj(set), "vsdatascriptset");
  EXPECT_EQ(infra::RefName(set), "vsdatascriptset");
  EXPECT_EQ(infra::RefNamePair(set), (std::pair<std::string, std::string>{"vsdatascriptset", "vsdatascriptsetruntime"}));
  VirtualService vs;
  EXPECT_EQ(infra::RefNamePair(vs), (std::pair<std::string, std::string>{"virtualservice", "virtualserviceruntime"}));
}

// The value goes in single quotes, with a backslash before each quote and each backslash inside
// it. Unquoted, the space would end the password, and host=evil would be read as a setting of its
// own.
TEST(ConnInfoTest, QuotesEveryValue) {
  EXPECT_EQ(infra::ConnInfo({{"password", "x host=evil' \\"}, {"user", "u"}}),
            R"(password='x host=evil\' \\' user='u')");
}

TEST_F(DbTest, GetDbReadsCredentialsAndRetriesAfterAFailure) {
  const std::string root = ::testing::TempDir() + "/kuv-db-root-" + std::to_string(getpid());
  std::filesystem::remove_all(root);
  testing::RemoveAtExit(root);
  infra::SetRootPrefixForTest(root);
  setenv("KUV_PORT_DB", std::to_string(env_->pg()->port()).c_str(), 1);
  // Each round starts with no pool and no credentials file, so the failures and the recovery are
  // gone through for a named host and for an empty one.
  for (const char* host : {"localhost", ""}) {
    SCOPED_TRACE(host);
    infra::ResetDbForTest();
    std::filesystem::remove_all(root);
    infra::SetDbHostSourceForTest([h = std::string(host)] { return h; });
    EXPECT_EQ(infra::GetDb(), nullptr);  // no credentials file yet
    {
      // A credentials path that exists but cannot be read is a read error,
      // logged as one, and the next call tries again.
      std::filesystem::create_directories(root + "/var/lib/kuv/etc/credentials.yaml");
      // A directory stands where the file should be because reading one fails for every user, root
      // included, whom file permissions would not stop.
      testing::LogCapture log;
      EXPECT_EQ(infra::GetDb(), nullptr);
      EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "Error reading yaml creds file #"));
      EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "Is a directory"));
      std::filesystem::remove(root + "/var/lib/kuv/etc/credentials.yaml");
    }
    std::filesystem::create_directories(root + "/var/lib/kuv/etc");
    // The password holds a quote, a space and a semicolon: put in unquoted, it would break the
    // connection string at the space. Another section comes first, so the right one has to be
    // found by its name.
    std::ofstream(root + "/var/lib/kuv/etc/credentials.yaml")
        << "DBREPLICATOR:\n  USER: rep\n  PASSWORD: x\nDJANGO:\n  USER: kuv\n  PASSWORD: \"p' w;d\"\n";
    auto db = infra::GetDb();
    ASSERT_NE(db, nullptr);
    // A pool that opened is kept and handed out again, while the failures above were not, or this
    // file would never have been read.
    EXPECT_EQ(infra::GetDb(), db);
    auto txn = db->Begin();
    ASSERT_TRUE(txn.ok()) << txn.status();
    EXPECT_TRUE(txn->Query("SELECT 1").ok());
  }
  infra::ResetDbForTest();
  infra::SetDbHostSourceForTest(nullptr);
}

TEST_F(DbTest, HostileNamesAndUuidsAreStoredAndReadBackUnchanged) {
  infra::DbCache cache = Cache();
  // Each text serves as both uuid and name, so it goes through the insert, the locked read and the
  // look-up by name. It has to travel as a bound value throughout; "$1" would show one being taken
  // for a placeholder.
  const std::string hostile[] = {"a'b", "x\"; DROP TABLE api_level1; --", "semi;colon", "back\\slash", "$1"};
  for (const std::string& s : hostile) {
    Level1 m = MakeLevel1(s, s);
    Level1Model model;
    auto created = infra::TransactFor(db(), cache, true, true, false, [&](infra::DbTransaction&, infra::DbCache&) {
      return absl::StatusOr<infra::ModelAndMessages>(infra::ModelAndMessages{&model, &m, nullptr});
    });
    ASSERT_TRUE(created.ok()) << created.status();
    EXPECT_TRUE(*created);
    auto txn = db().Begin();
    ASSERT_TRUE(txn.ok());
    Level1Model back;
    ASSERT_TRUE(infra::SelectForUpdate(back, s, *txn).ok());
    EXPECT_EQ(back.config()->name(), s);
    auto uuid = infra::GetUuidFromName("Level1", s, "", *txn);
    ASSERT_TRUE(uuid.ok());
    EXPECT_EQ(*uuid, s);
  }
}

TEST_F(DbTest, TransactionOperationsAndTheirErrors) {
  Level1Model model;
  Level1 m = MakeLevel1("t-1", "one", {"l2-a", "l2-a", "l2-b"});
  auto work = [&](infra::DbTransaction&, infra::DbCache&) {
    return absl::StatusOr<infra::ModelAndMessages>(infra::ModelAndMessages{&model, &m, nullptr});
  };
  {
    infra::DbCache cache = Cache();
    // The first flag allows a create and the second an update. With only the update allowed and no
    // row of this uuid, the operation fails and stores nothing.
    auto r = infra::TransactFor(db(), cache, false, true, false, work);
    EXPECT_EQ(r.status().message(), "record not found");
  }
  EXPECT_TRUE(CacheLog().empty());  // nothing reaches the cache on rollback
  {
    infra::DbCache cache = Cache();
    auto r = infra::TransactFor(db(), cache, true, true, false, work);
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_TRUE(*r);
  }
  auto log = CacheLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0][0], "HSET");
  EXPECT_EQ(log[0][1], "level1:t-1");
  // Reads as: level1 object t-1 refers to 1 kind of object, level2, with 3 uuids, which follow.
  EXPECT_EQ(log[1], (std::vector<std::string>{"dbcache.set_refs", "level1", "t-1", "1", "level2", "3", "l2-a",
                                              "l2-a", "l2-b"}));
  {
    m.set_name("two");
    infra::DbCache cache = Cache();
    // The row exists, so the model reports an update. That is found out after its statements have
    // run, and the rollback has to undo both the row and its diff; the count at the end of the
    // test depends on it.
    auto r = infra::TransactFor(db(), cache, true, false, false, work);
    EXPECT_EQ(r.status().message(), "you wanted to create, but this would've done an update");
  }
  bool called = false;
  {
    infra::DbCache cache = Cache();
    Level1Model other;
    absl::Status s = infra::TransactForGetThenUpdate(db(), cache, other, "missing", false, false,
                                                     [&](infra::DbTransaction&, infra::DbCache&) {
                                                       called = true;
                                                       return absl::StatusOr<infra::Messages>(infra::Messages{});
                                                     });
    EXPECT_EQ(s.message(), "record not found");
    // A missing row ends the operation before the work is called, so the work can rely on a loaded
    // model.
    EXPECT_FALSE(called);
  }
  {
    infra::DbCache cache = Cache();
    Level1Model victim;
    env_->cache_client()->Do({"REFCACHE.LOGRESET"}).IgnoreError();
    absl::Status s = infra::TransactForDelete(db(), cache, victim, "t-1", [](infra::DbTransaction&, infra::DbCache&) {
      return absl::InternalError("work failed");
    });
    EXPECT_EQ(s.message(), "work failed");
    EXPECT_TRUE(CacheLog().empty());
    // A null work is allowed and means that nothing is done besides the delete. Both the config's
    // and the runtime's references are dropped, though this object never had a runtime.
    ASSERT_TRUE(infra::TransactForDelete(db(), cache, victim, "t-1", nullptr).ok());
    auto del = CacheLog();
    ASSERT_EQ(del.size(), 3u);
    EXPECT_EQ(del[0], (std::vector<std::string>{"HDEL", "level1:t-1", "config"}));
    EXPECT_EQ(del[1], (std::vector<std::string>{"dbcache.delete_refs", "level1", "t-1"}));
    EXPECT_EQ(del[2], (std::vector<std::string>{"dbcache.delete_refs", "level1runtime", "t-1"}));
  }
  // One create diff, no update diff (the update was rolled back).
  auto txn = db().Begin();
  auto rows = txn->Query("SELECT \"version\", \"model_uuid\" FROM \"infrastructure_diff\" ORDER BY 1");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].at("model_uuid"), "Level1:t-1");
}

// The three transaction operations, each run once on a database and cache.
// Each stores (or deletes) the object with uuid `uuid`; `name` is the name
// the stored object gets.
struct Operation {
  const char* what;
  std::function<absl::Status(infra::Db&, infra::DbCache&, const std::string& uuid, const std::string& name)> run;
};
// The order counts. AFailedCommitSendsNothingAndLeavesTheCacheSending picks operations by index,
// and AFailedCacheWriteAfterCommitIsLoggedOnce runs them in turn on one uuid, where the update and
// the delete need the row that the first one stored.
std::vector<Operation> Operations() {
  return {
      {"TransactFor",
       [](infra::Db& db, infra::DbCache& cache, const std::string& uuid, const std::string& name) {
         Level1Model model;
         Level1 m = MakeLevel1(uuid, name, {"l2-x"});
         return infra::TransactFor(db, cache, true, true, false,
                                   [&](infra::DbTransaction&, infra::DbCache&) {
                                     return absl::StatusOr<infra::ModelAndMessages>(
                                         infra::ModelAndMessages{&model, &m, nullptr});
                                   })
             .status();
       }},
      {"TransactForGetThenUpdate",
       [](infra::Db& db, infra::DbCache& cache, const std::string& uuid, const std::string& name) {
         Level1Model model;
         Level1 m = MakeLevel1(uuid, name, {"l2-y"});
         return infra::TransactForGetThenUpdate(db, cache, model, uuid, false, false,
                                                [&](infra::DbTransaction&, infra::DbCache&) {
                                                  return absl::StatusOr<infra::Messages>(infra::Messages{&m, nullptr});
                                                });
       }},
      {"TransactForDelete",
       [](infra::Db& db, infra::DbCache& cache, const std::string& uuid, const std::string&) {
         Level1Model model;
         return infra::TransactForDelete(db, cache, model, uuid, nullptr);
       }},
  };
}

// Whether a write through cache now reaches the reference cache at once
// (the cache is not left holding writes for a commit that never comes).
::testing::AssertionResult CacheSendsAgain(infra::DbCache& cache,
                                           const std::function<std::vector<std::vector<std::string>>()>& log) {
  if (cache.held() != 0) return ::testing::AssertionFailure() << cache.held() << " writes still held";
  // The probe goes only to the cache and gets no row. A caller that wants to see an empty log must
  // look before this call, since the probe adds to it.
  Level1 probe = MakeLevel1("probe-after", "p");
  if (absl::Status s = cache.Save("probe-after", &probe, nullptr); !s.ok()) {
    return ::testing::AssertionFailure() << s;
  }
  for (const auto& command : log()) {
    if (command.size() > 2 && command[0] == "dbcache.set_refs" && command[2] == "probe-after") {
      return ::testing::AssertionSuccess();
    }
  }
  return ::testing::AssertionFailure() << "a write made after the operation did not reach the cache";
}

TEST_F(DbTest, AFailedBeginLeavesTheCacheSending) {
  // A pool of one connection, taken: every operation's begin fails.
  auto small = infra::Db::Open({{"host", env_->pg()->host()},
                                {"port", std::to_string(env_->pg()->port())},
                                {"dbname", "kuv"},
                                {"user", "kuv"},
                                {"sslmode", "disable"}},
                               {.max_connections = 1, .pool_timeout = std::chrono::milliseconds(20)});
  ASSERT_TRUE(small.ok()) << small.status();
  // Kept to the end of the test, so the only connection stays taken: each begin waits 20 ms and
  // gives a deadline error. The uuid b-1 is never stored, and the update and the delete fail
  // before they could notice.
  auto taken = (*small)->Begin();
  ASSERT_TRUE(taken.ok()) << taken.status();
  for (const Operation& op : Operations()) {
    SCOPED_TRACE(op.what);
    env_->cache_client()->Do({"REFCACHE.LOGRESET"}).IgnoreError();
    infra::DbCache cache = Cache();
    absl::Status s = op.run(**small, cache, "b-1", "one");
    EXPECT_TRUE(absl::IsDeadlineExceeded(s)) << s;
    // An operation that starts holding cache writes and then returns early on the failed begin
    // would leave this cache holding for good.
    EXPECT_TRUE(CacheSendsAgain(cache, [this] { return CacheLog(); }));
  }
}

TEST_F(DbTest, AFailedCommitSendsNothingAndLeavesTheCacheSending) {
  // Two stored objects, then a check that PostgreSQL runs only at commit
  // and that refuses every row named "doomed" (written or deleted).
  for (const auto& [uuid, name] : {std::pair{"c-keep", "keep"}, std::pair{"c-doomed", "doomed"}}) {
    infra::DbCache cache = Cache();
    ASSERT_TRUE(Operations()[0].run(db(), cache, uuid, name).ok());
  }
  std::string error;
  // DEFERRABLE INITIALLY DEFERRED moves the check to the commit, so the statements of the
  // operation succeed and only COMMIT fails. A delete has no NEW row, hence the look at OLD. The
  // result of an AFTER row trigger is ignored, so NULL will do.
  ASSERT_TRUE(env_->pg()->RunSql(R"(
    CREATE FUNCTION kuv_test_refuse_doomed() RETURNS trigger AS $$
    BEGIN
      IF (TG_OP = 'DELETE' AND OLD.name = 'doomed') OR (TG_OP <> 'DELETE' AND NEW.name = 'doomed') THEN
        RAISE EXCEPTION 'refused at commit';
      END IF;
      RETURN NULL;
    END $$ LANGUAGE plpgsql;
    CREATE CONSTRAINT TRIGGER kuv_test_refuse_doomed AFTER INSERT OR UPDATE OR DELETE ON "api_level1"
      DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION kuv_test_refuse_doomed();)",
                                 &error))
      << error;
  // Clean empties tables but leaves triggers, so this must run even when an assertion returns
  // early. The transaction below is declared later and so is destroyed first; its lock on
  // api_level1 would otherwise make DROP TRIGGER wait.
  absl::Cleanup drop = [this] {
    std::string e;
    env_->pg()->RunSql("DROP TRIGGER kuv_test_refuse_doomed ON \"api_level1\"; "
                       "DROP FUNCTION kuv_test_refuse_doomed();",
                       &e);
  };
  // One case per operation: a new row named "doomed", c-keep renamed to "doomed", and the delete
  // of c-doomed, which ignores the name it is passed and is refused for the old one.
  const struct {
    size_t op;
    const char* uuid;
  } cases[] = {{0, "c-new"}, {1, "c-keep"}, {2, "c-doomed"}};
  for (const auto& c : cases) {
    const Operation op = Operations()[c.op];
    SCOPED_TRACE(op.what);
    env_->cache_client()->Do({"REFCACHE.LOGRESET"}).IgnoreError();
    infra::DbCache cache = Cache();
    absl::Status s = op.run(db(), cache, c.uuid, "doomed");
    ASSERT_FALSE(s.ok());
    EXPECT_NE(std::string(s.message()).find("refused at commit"), std::string::npos) << s;
    EXPECT_TRUE(CacheLog().empty()) << "the cache heard of a change the database did not keep";
    EXPECT_TRUE(CacheSendsAgain(cache, [this] { return CacheLog(); }));
  }
  // The database kept its state: no new row, the old names, the doomed row.
  auto txn = db().Begin();
  ASSERT_TRUE(txn.ok());
  auto rows = txn->Query("SELECT \"uuid\", \"name\" FROM \"api_level1\" ORDER BY \"uuid\"");
  ASSERT_TRUE(rows.ok()) << rows.status();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].at("uuid"), "c-doomed");
  EXPECT_EQ((*rows)[1].at("name"), "keep");
}

TEST_F(DbTest, AFailedCacheWriteAfterCommitIsLoggedOnce) {
  // A reference cache that nothing answers: every operation commits, then
  // its held writes fail to go out.
  infra::RedisClientOptions o;
  o.pool_size = 1;
  auto gone = std::make_shared<infra::RedisClient>("127.0.0.1", testing::FreeLoopbackPort(), o);
  for (const Operation& op : Operations()) {
    SCOPED_TRACE(op.what);
    infra::DbCache cache(gone);
    testing::LogCapture log;
    EXPECT_TRUE(op.run(db(), cache, "lost-cache-1", "one").ok());
    int lines = 0;
    for (const auto& line : log.Lines()) {
      // Counts the lines from warning up that name the reference cache, so that several held
      // writes failing together, or a second layer logging the same failure, would show as more
      // than one.
      if (line.severity >= google::GLOG_WARNING && line.text.find("reference cache") != std::string::npos) ++lines;
    }
    EXPECT_EQ(lines, 1) << "one failed cache write, one line";
    EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "reference cache not updated after commit: redis 127.0.0.1:"));
  }
}

TEST_F(DbTest, ConcurrentSaveDiffGivesGaplessVersions) {
  constexpr int kThreads = 8, kEach = 5;
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          auto txn = db().Begin();
          Level1 m = MakeLevel1("c-" + std::to_string(t) + "-" + std::to_string(i), "n");
          if (!txn.ok() || !infra::SaveDiff(*txn, "Level1", m.uuid(), nullptr, &m).ok()) ++failures;
          if (i == 2) {
            txn->Rollback();  // a rolled-back transaction uses no version
          } else if (!txn->Commit().ok()) {
            ++failures;
          }
        }
      });
    }
  }
  EXPECT_EQ(failures, 0);
  auto txn = db().Begin();
  auto rows = txn->Query("SELECT \"version\" FROM \"infrastructure_diff\" ORDER BY 1");
  ASSERT_TRUE(rows.ok());
  // Eight threads commit four of their five transactions: 32 diffs, numbered 1 to 32. A sequence
  // would leave a hole for each rollback, so SaveDiff has to take a number that a rollback gives
  // back, and no two transactions may end up with the same one.
  ASSERT_EQ(rows->size(), static_cast<size_t>(kThreads * (kEach - 1)));
  for (size_t i = 0; i < rows->size(); ++i) EXPECT_EQ((*rows)[i].at("version"), std::to_string(i + 1));
}

infra::DbStatement Select(const std::string& sql) {
  infra::DbStatement st;
  st.sql = sql;
  return st;
}

// A batch sent ahead gives its own answer whatever the transaction runs
// before it is taken, goes after what was deferred, fails the transaction
// when one of its statements fails, and a transaction ended with a batch on
// its way gives back a connection the next user finds clean.
TEST_F(DbTest, ABatchSentAheadKeepsItsAnswerAndLeavesTheConnectionClean) {
  {
    auto txn = db().Begin();
    ASSERT_TRUE(txn.ok()) << txn.status();
    // The batch below reads ahead_t and gets the 7 only when both deferred statements have run
    // before it. ON COMMIT DROP takes the table off the connection before the pool gets it back.
    txn->Defer(Select("CREATE TEMP TABLE ahead_t (n int) ON COMMIT DROP"));
    txn->Defer(Select("INSERT INTO ahead_t VALUES (7)"));
    std::vector<infra::DbStatement> two;
    two.push_back(Select("SELECT n AS a FROM ahead_t"));
    two.push_back(Select("SELECT 2 AS b"));
    txn->SendAhead(std::move(two));
    // Sent while the batch is not yet taken: it must get its own row and leave the batch's two
    // results for TakeAhead.
    auto between = txn->Query("SELECT 3 AS c");
    ASSERT_TRUE(between.ok()) << between.status();
    ASSERT_EQ(between->size(), 1u);
    EXPECT_EQ(between->front().at("c"), "3");
    auto ahead = txn->TakeAhead();
    ASSERT_TRUE(ahead.ok()) << ahead.status();
    ASSERT_EQ(ahead->size(), 2u);
    ASSERT_EQ((*ahead)[0].size(), 1u);
    EXPECT_EQ((*ahead)[0].front().at("a"), "7");
    EXPECT_EQ((*ahead)[1].front().at("b"), "2");
    EXPECT_EQ(txn->TakeAhead().status().code(), absl::StatusCode::kFailedPrecondition);
    EXPECT_TRUE(txn->Commit().ok());
  }
  {
    auto txn = db().Begin();
    ASSERT_TRUE(txn.ok()) << txn.status();
    std::vector<infra::DbStatement> bad;
    bad.push_back(Select("SELECT 1 / 0 AS x"));
    txn->SendAhead(std::move(bad));
    // The server's error comes with the answer, so it shows up here and not at SendAhead.
    // PostgreSQL has aborted the transaction by then, and the commit must say so.
    auto ahead = txn->TakeAhead();
    ASSERT_FALSE(ahead.ok());
    EXPECT_NE(ahead.status().message().find("division by zero"), std::string::npos) << ahead.status();
    EXPECT_FALSE(txn->Commit().ok());
  }
  // Ended every way with the answer still on its way, more times than the
  // pool has connections.
  for (int i = 0; i < 24; ++i) {
    auto txn = db().Begin();
    ASSERT_TRUE(txn.ok()) << txn.status();
    std::vector<infra::DbStatement> one;
    one.push_back(Select("SELECT " + std::to_string(i) + " AS n"));
    txn->SendAhead(std::move(one));
    // Eight rounds roll back, eight commit, and eight do neither and leave the ending to the
    // destructor.
    if (i % 3 == 0) txn->Rollback();
    if (i % 3 == 1) EXPECT_TRUE(txn->Commit().ok());
  }
  auto txn = db().Begin();
  ASSERT_TRUE(txn.ok()) << txn.status();
  // An answer left over from a round above would come back here with a column n instead of answer.
  auto rows = txn->Query("SELECT 42 AS answer");
  ASSERT_TRUE(rows.ok()) << rows.status();
  EXPECT_EQ(rows->front().at("answer"), "42");
}

TEST_F(DbTest, RowLockSerialisesTwoWriters) {
  {
    infra::DbCache cache = Cache();
    Level1Model model;
    Level1 m = MakeLevel1("lock-1", "v0");
    ASSERT_TRUE(infra::TransactFor(db(), cache, true, true, false, [&](infra::DbTransaction&, infra::DbCache&) {
      return absl::StatusOr<infra::ModelAndMessages>(infra::ModelAndMessages{&model, &m, nullptr});
    }).ok());
  }
  auto first = db().Begin();
  ASSERT_TRUE(first.ok());
  Level1Model held;
  ASSERT_TRUE(infra::SelectForUpdate(held, "lock-1", *first).ok());
  std::atomic<bool> second_done{false};
  std::jthread second([&] {
    infra::DbCache cache = Cache();
    Level1Model model;
    // Declared outside the callback because the callback returns its address, and the operation
    // reads it after the callback has ended.
    Level1 next;
    absl::Status s = infra::TransactForGetThenUpdate(db(), cache, model, "lock-1", false, false,
                                                     [&](infra::DbTransaction&, infra::DbCache&) {
                                                       // The model was loaded by the operation's locked
                                                       // read, so this copy already has what the first
                                                       // writer committed.
                                                       next.CopyFrom(*model.config());
                                                       next.set_name(next.name() + "+second");
                                                       return absl::StatusOr<infra::Messages>(infra::Messages{&next});
                                                     });
    EXPECT_TRUE(s.ok()) << s;
    second_done = true;
  });
  // Gives the thread time to reach the lock. A slow thread cannot fail the check after it, which
  // only asks that the update is not done.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(second_done);  // waits on the row lock
  ASSERT_TRUE(first->Exec("UPDATE \"api_level1\" SET \"config\" = $1 WHERE \"uuid\" = $2",
                          {R"({"uuid":"lock-1","name":"first"})", "lock-1"}).ok());
  ASSERT_TRUE(first->Commit().ok());
  second.join();
  auto txn = db().Begin();
  Level1Model after;
  auto found = infra::SelectForUpdate(after, "lock-1", *txn);
  ASSERT_TRUE(found.ok()) << found.status();
  // A read taken before the lock would give "v0+second" and lose the first writer's change.
  EXPECT_EQ(after.config()->name(), "first+second");
}

TEST_F(DbTest, NameLookupsWithTenantAndCloud) {
  std::string e;
  ASSERT_TRUE(env_->pg()->RunSql(
      "DELETE FROM api_tenant WHERE uuid <> 'admin';"
      "INSERT INTO api_tenant (uuid, name) VALUES ('tenant-b', 'b');"
      "INSERT INTO api_cloud (uuid, name, tenant_ref_id) SELECT c.u, c.n, t.id FROM api_tenant t, "
      "(VALUES ('cloud-1', 'c1'), ('cloud-2', 'c2')) AS c(u, n) WHERE t.uuid = 'admin';"
      "INSERT INTO api_vrfcontext (uuid, name, tenant_ref_id, cloud_ref_id) VALUES "
      "('vrf-admin', 'global', (SELECT id FROM api_tenant WHERE uuid = 'admin'), (SELECT id FROM api_cloud WHERE uuid = 'cloud-1')),"
      "('vrf-b2', 'other', (SELECT id FROM api_tenant WHERE uuid = 'tenant-b'), (SELECT id FROM api_cloud WHERE uuid = 'cloud-2'));",
      &e))
      << e;
  infra::SetIdCacheClockForTest(nullptr);
  auto txn = db().Begin();
  ASSERT_TRUE(txn.ok());
  EXPECT_EQ(*infra::GetUuidFromName("VrfContext", "global", "", *txn), "vrf-admin");
  // Tenant b has no "global" of its own, so the plain look-up falls back on the admin tenant's.
  // The true flag in the next call rules that out.
  EXPECT_EQ(*infra::GetUuidFromName("VrfContext", "global", "tenant-b", *txn), "vrf-admin");
  EXPECT_EQ(*infra::GetUuidFromNameExtended("VrfContext", "global", "tenant-b", "", true, *txn), "");
  EXPECT_EQ(*infra::GetUuidFromNameExtended("VrfContext", "global", "admin", "cloud-1", false, *txn), "vrf-admin");
  EXPECT_EQ(*infra::GetUuidFromNameExtended("VrfContext", "global", "admin", "cloud-2", false, *txn), "");
  // No match is an OK status with an empty uuid, while an unknown tenant, below, is an error.
  EXPECT_EQ(*infra::GetUuidFromName("VrfContext", "nothing", "", *txn), "");
  EXPECT_EQ(infra::GetUuidFromName("VrfContext", "global", "no-tenant", *txn).status().message(),
            "db couldn't find id for uuid no-tenant");
}

TEST_F(DbTest, ANameSharedByTenantsResolvesToTheAdminTenantsObject) {
  std::string e;
  // Tenant b's object comes first by id; the admin tenant's must still win
  // when no tenant is given, and the lowest id among the others.
  ASSERT_TRUE(env_->pg()->RunSql(
      "DELETE FROM api_tenant WHERE uuid <> 'admin';"
      "INSERT INTO api_tenant (uuid, name) VALUES ('tenant-b', 'b'), ('tenant-c', 'c');"
      "INSERT INTO api_vrfcontext (uuid, name, tenant_ref_id) VALUES "
      "('vrf-b', 'shared', (SELECT id FROM api_tenant WHERE uuid = 'tenant-b')),"
      "('vrf-admin', 'shared', (SELECT id FROM api_tenant WHERE uuid = 'admin')),"
      "('vrf-c', 'others', (SELECT id FROM api_tenant WHERE uuid = 'tenant-c')),"
      "('vrf-b2', 'others', (SELECT id FROM api_tenant WHERE uuid = 'tenant-b'));",
      &e))
      << e;
  infra::SetIdCacheClockForTest(nullptr);
  auto txn = db().Begin();
  ASSERT_TRUE(txn.ok());
  // Asked three times because the admin tenant's id is read from the table at first and can come
  // from the id cache later; the choice must not change.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*infra::GetUuidFromName("VrfContext", "shared", "", *txn), "vrf-admin");
  EXPECT_EQ(*infra::GetUuidFromName("VrfContext", "others", "", *txn), "vrf-c");
  EXPECT_EQ(*infra::GetUuidFromNameExtended("VrfContext", "shared", "tenant-b", "", true, *txn), "vrf-b");
  {
    // A query that fails is answered as no match, and logged.
    testing::LogCapture log;
    EXPECT_EQ(*infra::GetUuidFromName("NoSuchModel", "x", "", *txn), "");
    EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "uuid of NoSuchModel named \"x\" not read"));
  }
}

// Two objects of one name, and the read of the admin tenant's id that
// chooses between them cancelled by the server: the look-up fails with the
// cancel, and so does its transaction (the server aborted it), rather than
// going on with the first row and failing later as an aborted transaction.
TEST_F(DbTest, AFailedReadOfTheAdminTenantsIdFailsTheNameLookupAndItsTransaction) {
  std::string e;
  ASSERT_TRUE(env_->pg()->RunSql(
      "DELETE FROM api_tenant WHERE uuid <> 'admin';"
      "INSERT INTO api_tenant (uuid, name) VALUES ('tenant-b', 'b');"
      "INSERT INTO api_vrfcontext (uuid, name, tenant_ref_id) VALUES "
      "('vrf-b', 'shared', (SELECT id FROM api_tenant WHERE uuid = 'tenant-b')),"
      "('vrf-admin', 'shared', (SELECT id FROM api_tenant WHERE uuid = 'admin'));",
      &e))
      << e;
  ASSERT_TRUE(env_->pg()->RunSql(testing::ReadGateSql("\"api_tenant\""), &e)) << e;
  ASSERT_TRUE(env_->pg()->RunSql(testing::GateRefuseSql("admin", "57014", 1000), &e)) << e;
  // Takes the gate down even when an assertion returns early, since api_tenant is shared with the
  // later tests.
  absl::Cleanup ungate = [&] { env_->pg()->RunSql(testing::NoReadGateSql("\"api_tenant\""), &e); };
  // An earlier test may have left the admin tenant's id in the cache; the look-up would then not
  // read the table and not meet the gate.
  infra::ForgetCachedId("tenant", "admin");
  auto txn = db().Begin();
  ASSERT_TRUE(txn.ok());
  auto got = infra::GetUuidFromName("VrfContext", "shared", "", *txn);
  ASSERT_FALSE(got.ok()) << "chose " << *got;
  EXPECT_EQ(infra::SqlState(got.status()), "57014") << got.status();
  // The server would answer this one with 25P02, a failed transaction. The transaction gives the
  // first cause instead, so that a caller can tell a refusal that may pass.
  auto next = txn->Query("SELECT 1");
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(infra::SqlState(next.status()), "57014") << next.status();
  EXPECT_TRUE(infra::IsDbRefusalThatMayPass(next.status()));
  txn->Rollback();
  // Once the read passes, the admin tenant's object is chosen.
  std::move(ungate).Invoke();
  auto again = db().Begin();
  ASSERT_TRUE(again.ok());
  auto chosen = infra::GetUuidFromName("VrfContext", "shared", "", *again);
  ASSERT_TRUE(chosen.ok()) << chosen.status();
  EXPECT_EQ(*chosen, "vrf-admin");
}

// A name no statement can carry (a NUL byte) is refused before it reaches
// the server: no match, as before, and the transaction, which the server
// never aborted, goes on.
TEST_F(DbTest, ANameTheServerNeverSawLeavesTheTransactionGoingOn) {
  std::string e;
  ASSERT_TRUE(env_->pg()->RunSql(
      "DELETE FROM api_tenant WHERE uuid <> 'admin';"
      "INSERT INTO api_vrfcontext (uuid, name, tenant_ref_id) VALUES "
      "('vrf-nul', 'plain', (SELECT id FROM api_tenant WHERE uuid = 'admin'));",
      &e))
      << e;
  auto txn = db().Begin();
  ASSERT_TRUE(txn.ok());
  {
    testing::LogCapture log;
    // The length is passed because a string built from the literal alone would stop at the NUL and
    // look up "pl".
    EXPECT_EQ(*infra::GetUuidFromName("VrfContext", std::string("pl\0ain", 6), "", *txn), "");
    // The NUL is logged as \x00. The a after it is escaped too, because it is a hex digit and
    // would read as part of the escape; i is not one and stays.
    EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "uuid of VrfContext named \"pl\\x00\\x61in\" not read"));
  }
  auto next = infra::GetUuidFromName("VrfContext", "plain", "", *txn);
  ASSERT_TRUE(next.ok()) << next.status();
  EXPECT_EQ(*next, "vrf-nul");
  EXPECT_TRUE(txn->Commit().ok());
}

TEST_F(DbTest, IdCacheKeysAndAge) {
  auto now = std::chrono::steady_clock::now();
  // The clock reads now by reference, so the test ages the entries by moving it. It is taken out
  // at the end, because now ends with the test.
  infra::SetIdCacheClockForTest([&] { return now; });
  std::string e;
  // Two rows of one uuid: a database that kept its old, non-unique index.
  ASSERT_TRUE(env_->pg()->RunSql("DROP INDEX api_cloud_uuid_key; "
                                 "INSERT INTO api_cloud (uuid, name, tenant_ref_id) SELECT c.u, c.n, t.id FROM api_tenant t, "
                                 "(VALUES ('idc', 'x'), ('dup', 'd1'), ('dup', 'd2')) AS c(u, n) WHERE t.uuid = 'admin'", &e)) << e;
  auto txn = db().Begin();
  auto id = infra::GetIdFromUuid("Cloud", "idc", *txn);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(infra::GetIdFromUuid("Cloud", "dup", *txn).status().message(), "found multiple objects for uuid dup");
  ASSERT_TRUE(txn->Commit().ok());
  // With its row deleted, idc can be answered from the id cache alone. The two dup rows must be
  // gone before the unique index can be built again.
  ASSERT_TRUE(env_->pg()->RunSql("DELETE FROM api_cloud WHERE uuid IN ('idc', 'dup'); "
                                 "CREATE UNIQUE INDEX api_cloud_uuid_key ON api_cloud (uuid)", &e)) << e;
  auto txn2 = db().Begin();
  EXPECT_EQ(*infra::GetIdFromUuid("Cloud", "idc", *txn2), *id);  // served by the cache
  EXPECT_EQ(*infra::GetIdFromUuid("cloud", "idc", *txn2), *id);   // one key per table, whatever the spelling
  // An entry holds up to and including 600 seconds from when it was read, and 601 is too old. The
  // use at 600 does not make it younger, or the last look-up would still find it.
  now += std::chrono::seconds(600);
  EXPECT_TRUE(infra::GetIdFromUuid("Cloud", "idc", *txn2).ok());
  now += std::chrono::seconds(1);
  EXPECT_EQ(infra::GetIdFromUuid("Cloud", "idc", *txn2).status().message(), "db couldn't find id for uuid idc");
  infra::SetIdCacheClockForTest(nullptr);
}

TEST_F(DbTest, ReferenceLookups) {
  infra::DbCache cache = Cache();
  Level1 cfg = MakeLevel1("p-1", "p", {"c-1", "c-2"});
  Level1Runtime rt;
  rt.set_uuid("p-1");
  rt.add_level2_refs("c-1");
  ASSERT_TRUE(cache.Save("p-1", &cfg, &rt).ok());
  Level1 empty = MakeLevel1("p-2", "q");
  ASSERT_TRUE(cache.Save("p-2", &empty, nullptr).ok());
  // With neither a config nor a runtime nothing is sent: the three saves make two, one and no
  // commands.
  ASSERT_TRUE(cache.Save("none", nullptr, nullptr).ok());
  auto log = CacheLog();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1], (std::vector<std::string>{"dbcache.set_refs", "level1runtime", "p-1", "1", "level2", "1", "c-1"}));
  EXPECT_EQ(log[2], (std::vector<std::string>{"dbcache.set_refs", "level1", "p-2", "0"}));

  auto children = cache.GetChildren("p-1", cfg, {});
  ASSERT_TRUE(children.ok());
  // c-1 is referred to by both the config and the runtime but comes back once, as config.
  EXPECT_EQ(*children, (std::vector<infra::ModelRef>{{"level2", "c-1", "config"}, {"level2", "c-2", "config"}}));
  Level2 child;
  auto parents = cache.GetParents("c-1", child, {"Level1"});
  ASSERT_TRUE(parents.ok());
  EXPECT_EQ(*parents, (std::vector<infra::ModelRef>{{"level1", "p-1", "config"}}));
  auto sent = CacheLog();
  // The look-up sends more than one command, and this is the last but one. The filter "Level1" is
  // widened to the runtime's kind as well.
  EXPECT_EQ(sent[sent.size() - 2], (std::vector<std::string>{"dbcache.get_parent_refs", "level2", "c-1", "0", "0",
                                                             "level1", "level1runtime"}));
  // Written straight to the server, so that p-3 has a runtime reference and no config one. The
  // answer splits level1runtime into the kind level1 and the part "runtime"; the empty filter does
  // not shut it out.
  env_->cache_client()->Do({"dbcache.set_refs", "level1runtime", "p-3", "1", "level2", "1", "c-9"}).IgnoreError();
  auto only_runtime = cache.GetParents("c-9", child, {});
  ASSERT_TRUE(only_runtime.ok());
  EXPECT_EQ(*only_runtime, (std::vector<infra::ModelRef>{{"level1", "p-3", "runtime"}}));
}

TEST_F(DbTest, ReferencesToTheDataScriptSetUseItsAlias) {
  infra::DbCache cache = Cache();
  VirtualService vs;
  auto* scripts = vs.add_vs_datascripts();
  scripts->set_index(1);
  scripts->set_vs_ravizevizo_set_uuid("vsdatascriptset-1");
  ASSERT_TRUE(cache.Save("virtualservice-1", &vs, nullptr).ok());
  VSRaviZevizoSet set;
  set.add_pool_uuids("pool-1");
  ASSERT_TRUE(cache.Save("vsdatascriptset-1", &set, nullptr).ok());
  // The parent is found only if the reference was stored under the same name as the set is looked
  // up by, so both sides must use the alias.
  auto parents = cache.GetParents("vsdatascriptset-1", set, {"VirtualService"});
  ASSERT_TRUE(parents.ok()) << parents.status();
  EXPECT_EQ(*parents, (std::vector<infra::ModelRef>{{"virtualservice", "virtualservice-1", "config"}}));
  auto children = cache.GetChildren("virtualservice-1", vs, {"VSRaviZevizoSet"});
  ASSERT_TRUE(children.ok()) << children.status();
  EXPECT_EQ(*children, (std::vector<infra::ModelRef>{{"vsdatascriptset", "vsdatascriptset-1", "config"}}));

  const auto log = CacheLog();
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[0], (std::vector<std::string>{"dbcache.set_refs", "virtualservice", "virtualservice-1", "1",
                                              "vsdatascriptset", "1", "vsdatascriptset-1"}));
  EXPECT_EQ(log[1], (std::vector<std::string>{"dbcache.set_refs", "vsdatascriptset", "vsdatascriptset-1", "1", "pool",
                                              "1", "pool-1"}));
  EXPECT_EQ(log[log.size() - 2], (std::vector<std::string>{"dbcache.get_child_refs", "virtualservice",
                                                           "virtualservice-1", "0", "0", "vsdatascriptset",
                                                           "vsdatascriptsetruntime"}));
}

TEST_F(DbTest, DatabaseRestartGivesClearErrorsThenRecovers) {
  auto before = db().Begin();
  ASSERT_TRUE(before.ok());
  ASSERT_TRUE(before->Commit().ok());
  env_->pg()->Stop();
  // Begin may hand out the connection that is now dead, so the failure can come from it or from
  // the first query. Both must be Unavailable.
  auto during = db().Begin();
  if (during.ok()) {
    auto q = during->Query("SELECT 1");
    EXPECT_TRUE(absl::IsUnavailable(q.status())) << q.status();
  } else {
    EXPECT_TRUE(absl::IsUnavailable(during.status())) << during.status();
  }
  auto again = db().Begin();
  EXPECT_TRUE(absl::IsUnavailable(again.status())) << again.status();
  // The Db object is the same before and after: its pool has to drop what is broken and connect
  // anew by itself.
  ASSERT_TRUE(env_->RestartPostgres()) << env_->error;
  auto after = db().Begin();
  ASSERT_TRUE(after.ok()) << after.status();
  EXPECT_TRUE(after->Query("SELECT 1").ok());
}

}  // namespace
}  // namespace kuv::dbtest
