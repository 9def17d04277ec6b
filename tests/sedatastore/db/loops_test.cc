// The loops Setup starts (diff-queue clean-up, diagnostics, file changes)
// and the debug reads over the task-queue registry.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "tests/sedatastore/db/served_fixture.h"
#include "absl/strings/match.h"
#include "infra/diff.h"
#include "tests/support/log_capture.h"
#include "tests/support/reply_cutter.h"
#include "tests/support/wait.h"

namespace kuv::controller::sedatastore {
namespace {

class SeDatastoreCleanup : public SdsTest {
 protected:
  std::vector<int64_t> Left() {
    auto txn = db().Begin();
    auto rows = txn->Query("SELECT version FROM infrastructure_diff ORDER BY version");
    std::vector<int64_t> out;
    for (const auto& r : *rows) out.push_back(std::stoll(*r.at("version")));
    return out;
  }
};

TEST_F(SeDatastoreCleanup, KeepsAMillionVersions) {
  enum class Fault { kNone, kDeleteRefused, kTableGone };
  struct Case {
    const char* name;
    std::vector<int64_t> rows;
    Fault fault;
    int64_t min_after;
    std::vector<int64_t> left;
    std::string log;
  };
  const Case cases[] = {
      {"far enough apart", {1, 499999, 500000, 1500000}, Fault::kNone, 500000, {500000, 1500000},
       "cleaning up diff queue: 1500000 - 1 > 1000000"},
      {"just within", {1, 1000001}, Fault::kNone, 1, {1, 1000001}, "no need to cleanup: 1000001 - 1 <= 1000000"},
      // The delete failed and a read of the table shows the rows below: they
      // are there to be read again.
      {"delete refused", {1, 1500000}, Fault::kDeleteRefused, 1, {1, 1500000}, "unable to cleanup diffs: "},
      // Nothing shows the rows to be there: the oldest kept version stays
      // raised (an SE that old syncs again).
      {"database fails", {1, 1500000}, Fault::kTableGone, 500000, {1, 1500000},
       "the oldest kept version stays at 500000 after the failed cleanup: the rows below are not shown to be "
       "there ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sql("TRUNCATE \"infrastructure_diff\"");
    for (int64_t v : c.rows) {
      Sql("INSERT INTO infrastructure_diff (version, model_uuid, payload) VALUES (" + std::to_string(v) +
          ", 'Pool:pool-x', '{\"update\": []}')");
    }
    SeDatastore& s = MakeStore();
    ASSERT_TRUE(s.SetupWithoutWatcher().ok());
    if (c.fault == Fault::kTableGone) Sql("ALTER TABLE infrastructure_diff RENAME TO infrastructure_diff_away");
    if (c.fault == Fault::kDeleteRefused) {
      Sql("CREATE FUNCTION refuse_delete() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'no delete here'; END $$ "
          "LANGUAGE plpgsql; CREATE TRIGGER refuse_delete BEFORE DELETE ON infrastructure_diff FOR EACH ROW EXECUTE "
          "FUNCTION refuse_delete()");
    }
    testing::LogCapture logs;
    s.CleanupDiffQueue();
    if (c.fault == Fault::kTableGone) Sql("ALTER TABLE infrastructure_diff_away RENAME TO infrastructure_diff");
    if (c.fault == Fault::kDeleteRefused) {
      Sql("DROP TRIGGER refuse_delete ON infrastructure_diff; DROP FUNCTION refuse_delete()");
    }
    EXPECT_EQ(s.MinVersion(), c.min_after);
    EXPECT_EQ(Left(), c.left);
    EXPECT_EQ(logs.Contains(google::GLOG_ERROR, "unable to cleanup diffs: "), c.fault != Fault::kNone);
    EXPECT_TRUE(logs.Contains(google::GLOG_INFO, c.log));
  }
}

// Another process's delete of the same rows is on its way while this
// store's pass fails (its connection is cut while its delete waits behind
// the other's): the oldest kept version goes back only as far as the table
// holds rows once the other's delete has ended.
TEST_F(SeDatastoreCleanup, AFailedPassBesideAnotherDeleteGoesBackOnlyToRowsThere) {
  struct Case {
    const char* name;
    bool other_commits;
    int64_t min_after;
    std::vector<int64_t> left;
  };
  const Case cases[] = {
      {"the other delete commits", true, 500000, {1500000}},
      {"the other delete rolls back", false, 1, {1, 499999, 1500000}},
  };
  auto waiting_on_lock = [&](const std::string& like) {
    return testing::WaitFor([&] {
      return Scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                    "wait_event_type = 'Lock' AND query LIKE $1",
                    {like}) == "1";
    }, std::chrono::seconds(30));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sql("TRUNCATE \"infrastructure_diff\"");
    for (int64_t v : {1, 499999, 1500000}) {
      Sql("INSERT INTO infrastructure_diff (version, model_uuid, payload) VALUES (" + std::to_string(v) +
          ", 'Pool:pool-x', '{\"update\": []}')");
    }
    SeDatastore& s = MakeStore();
    ASSERT_TRUE(s.SetupWithoutWatcher().ok());
    auto other = db().Begin();
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(other->Exec("DELETE FROM \"infrastructure_diff\" WHERE version < 500000").ok());
    std::thread pass([&] { s.CleanupDiffQueue(); });
    const bool deleting = waiting_on_lock("DELETE FROM%infrastructure_diff%");
    Sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() AND "
        "wait_event_type = 'Lock' AND query LIKE 'DELETE FROM%infrastructure_diff%'");
    // The pass reads the table behind the other delete (a store that set
    // the version back at once reads nothing).
    const bool reading = waiting_on_lock("SELECT%FOR KEY SHARE");
    if (c.other_commits) {
      EXPECT_TRUE(other->Commit().ok());
    } else {
      other->Rollback();
    }
    pass.join();
    EXPECT_TRUE(deleting);
    EXPECT_TRUE(reading);
    EXPECT_EQ(s.MinVersion(), c.min_after);
    EXPECT_EQ(Left(), c.left);
  }
}

// A run whose lease another run of its uuid took over leaves the diff rows
// to that run: it deletes none, whatever it would cut.
TEST_F(SeDatastoreCleanup, ARunTakenOverDeletesNoRow) {
  Sql("TRUNCATE \"infrastructure_diff\"");
  for (int64_t v : {1, 1500000}) {
    Sql("INSERT INTO infrastructure_diff (version, model_uuid, payload) VALUES (" + std::to_string(v) +
        ", 'Pool:pool-x', '{\"update\": []}')");
  }
  SeDatastore::Options o = Options();
  o.lease_holds = [] { return false; };
  store_ = std::make_unique<SeDatastore>(o);
  ASSERT_TRUE(store_->SetupWithoutWatcher().ok());
  store_->CleanupDiffQueue();
  EXPECT_EQ(store_->MinVersion(), 1);
  EXPECT_EQ(Left(), (std::vector<int64_t>{1, 1500000}));
}

// The delete of a pass waits on the table, which another transaction holds:
// meanwhile the store answers (the oldest kept version already raised, so
// that no Get reads the rows going), and once the table is let go the rows
// are cut. A pass whose delete fails leaves the old rows readable.
TEST_F(SeDatastoreCleanup, AHeldTableHoldsBackNoReadOfTheStore) {
  Sql("TRUNCATE \"infrastructure_diff\"");
  for (int64_t v : {1, 499999, 1500000}) {
    Sql("INSERT INTO infrastructure_diff (version, model_uuid, payload) VALUES (" + std::to_string(v) +
        ", 'Pool:pool-x', '{\"update\": []}')");
  }
  SeDatastore& s = MakeStore();
  ASSERT_TRUE(s.SetupWithoutWatcher().ok());
  auto holder = db().Begin();
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE(holder->Exec("LOCK TABLE \"infrastructure_diff\" IN ACCESS EXCLUSIVE MODE").ok());
  std::atomic<bool> cleaned{false};
  std::thread pass([&] {
    s.CleanupDiffQueue();
    cleaned = true;
  });
  auto waiting = [&] {
    auto txn = db().Begin();
    if (!txn.ok()) return false;
    auto rows = txn->Query(
        "SELECT count(*) AS n FROM pg_stat_activity WHERE datname = current_database() AND "
        "wait_event_type = 'Lock' AND query LIKE 'DELETE FROM%infrastructure_diff%'");
    txn->Rollback();
    return rows.ok() && !rows->empty() && rows->front().at("n") && *rows->front().at("n") == "1";
  };
  EXPECT_TRUE(testing::WaitFor(waiting, std::chrono::seconds(30)));
  // Read while the delete waits: a lock kept across it would hold this.
  auto read = std::async(std::launch::async, [&] { return s.MinVersion(); });
  const bool answered = read.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "a read waited for the held table";
  EXPECT_FALSE(cleaned.load());
  holder->Rollback();
  pass.join();
  EXPECT_EQ(read.get(), 500000);
  EXPECT_EQ(Left(), (std::vector<int64_t>{1500000}));
}

// A served store whose database is reached through a relay that can lose
// the reply to a COMMIT, the clean-up's own loop held off.
class SeDatastoreCleanupInDoubt : public ServedSds {
 protected:
  void Tune(SeDatastore::Options& o) override {
    relay_ = testing::ReplyCutter::Start(env_->pg()->port());
    ASSERT_NE(relay_, nullptr);
    infra::Db::Options dbo;
    dbo.max_connections = 8;
    auto opened = infra::Db::Open({{"host", "127.0.0.1"},
                                   {"port", std::to_string(relay_->port())},
                                   {"dbname", env_->pg()->database()},
                                   {"user", env_->pg()->user()},
                                   {"sslmode", "disable"}},
                                  dbo);
    ASSERT_TRUE(opened.ok()) << opened.status();
    std::shared_ptr<infra::Db> relayed = std::move(*opened);
    o.db = [relayed] { return relayed; };
    o.cleanup_every = std::chrono::hours(1);
  }
  void TearDown() override {
    ServedSds::TearDown();
    relay_.reset();
  }
  // A row of the diff table at a version of the test's choosing, with a
  // chain of its own, as the save writes rows.
  void Row(int64_t version, const std::string& uuid, const Pool* before, const Pool* after) {
    auto d = infra::MakeDiff("Pool", uuid, before, after);
    ASSERT_TRUE(d.ok() && d->has_value()) << d.status();
    auto txn = db().Begin();
    ASSERT_TRUE(txn.ok());
    auto inserted = txn->Exec("INSERT INTO \"infrastructure_diff\" (\"version\", \"model_uuid\", \"payload\", "
                              "\"chain\") VALUES ($1, $2, $3, md5(gen_random_uuid()::text))",
                              {std::to_string(version), (*d)->model_uuid, (*d)->payload});
    ASSERT_TRUE(inserted.ok()) << inserted.status();
    ASSERT_TRUE(txn->Commit().ok());
  }
  std::unique_ptr<testing::ReplyCutter> relay_;
};

// The clean-up's COMMIT runs but its reply is lost: the rows below the new
// minimum are gone though the pass was told the commit is in doubt. The
// oldest kept version stays raised, so a Get and a Subscribe at a version
// whose rows went are refused as too old instead of being answered from
// what is left.
TEST_F(SeDatastoreCleanupInDoubt, ACommitWhoseReplyIsLostKeepsTheOldestVersionRaised) {
  Pool c1 = MakePool("pool-c", "pool-c-1"), c150 = MakePool("pool-c", "pool-c-150"),
       c300 = MakePool("pool-c", "pool-c-300");
  // The fixture's saves recorded rows of their own.
  Sql("TRUNCATE \"infrastructure_diff\"");
  Row(1, "pool-c", nullptr, &c1);
  Row(150, "pool-c", &c1, &c150);
  ASSERT_TRUE(controller_->Put("pool", "pool-c", &c150).ok());
  SetUpStore();
  ASSERT_EQ(store().CurrVersion(), 150);
  // Followed by this store: the SE's version 150 is one it vouches for.
  Row(300, "pool-c", &c150, &c300);
  ASSERT_TRUE(controller_->Put("pool", "pool-c", &c300).ok());
  Pool q2 = pool_q_;
  q2.set_name("q-far");
  Row(1000450, "pool-q", &pool_q_, &q2);
  ASSERT_TRUE(testing::WaitFor([&] { return store().CurrVersion() == 1000450; }));
  SeDatastoreObject got;
  ASSERT_TRUE(Se("se-1").Get("pool", "pool-c", 150, &got).ok());
  ASSERT_EQ(got.pool_object().name(), "pool-c-150");

  testing::LogCapture log;
  relay_->CutReplyAfter("COMMIT");
  store().CleanupDiffQueue();
  EXPECT_EQ(relay_->cuts(), 1);
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "unable to cleanup diffs: database commit in doubt"));
  EXPECT_EQ(Scalar("SELECT string_agg(version::text, ',' ORDER BY version) FROM infrastructure_diff"), "1000450");
  EXPECT_EQ(store().MinVersion(), 450);

  got.Clear();
  grpc::Status get = Se("se-1").Get("pool", "pool-c", 150, &got);
  EXPECT_EQ(get.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << got.ShortDebugString();
  EXPECT_EQ(get.error_message(), "requested version is too old");
  auto stream = Se("se-1").Open({.stream_deadline = std::chrono::seconds(30)});
  stream->Send("se-1", 150);
  grpc::Status sub = stream->Wait();
  EXPECT_EQ(sub.error_code(), grpc::StatusCode::NOT_FOUND) << sub.error_message();
  EXPECT_EQ(sub.error_message(), "too out of date: se at 150, controller min version at 450");
  // From the oldest kept version on the SE is served as before.
  ASSERT_TRUE(Se("se-1").Get("pool", "pool-c", 450, &got).ok());
  EXPECT_EQ(got.pool_object().name(), "pool-c-300");
}

class SeDatastoreDiagnostics : public ServedSds {};

TEST_F(SeDatastoreDiagnostics, LoggedOnlyWhenChanged) {
  testing::LogCapture logs;
  auto logged = [&] {
    int n = 0;
    for (const auto& line : logs.Lines()) n += absl::StrContains(line.text, "==== SE DS DIAGNOSTICS ====") ? 1 : 0;
    return n;
  };
  SetUpStore();
  // The loop started by the set-up logs the first state at once.
  ASSERT_TRUE(testing::WaitFor([&] { return logged() == 1; }));
  EXPECT_FALSE(store().DiagnosticsPass());
  EXPECT_EQ(logged(), 1);
  const std::string first = store().DiagnosticsText();
  EXPECT_EQ(first.rfind("==== SE DS DIAGNOSTICS ====\nVERSION: " + std::to_string(store().CurrVersion()) +
                            "\nSTORE: 4\nGRAPH: ",
                        0),
            0u)
      << first;
  // Two SEs known, neither acknowledged nor waiting: only counted.
  EXPECT_NE(first.find("SES: 2\nBORING SEs: 2"), std::string::npos) << first;
  EXPECT_EQ(first.find("-- SE:"), std::string::npos);

  auto s = Se("se-1").Subscribe(store().CurrVersion());
  ASSERT_TRUE(testing::WaitFor([&] { return store().FindSe("se-1")->ClientCount() == 1; }));
  s->Send("se-1", 7);
  ASSERT_TRUE(testing::WaitFor([&] { return store().FindSe("se-1")->Diagnostics().first == 7; }));
  EXPECT_TRUE(store().DiagnosticsPass());
  const std::string second = store().DiagnosticsText();
  EXPECT_NE(second.find("-- SE: se-1 (q:   0) @ 7\nBORING SEs: 1\nSKIPPED DIFFS: 0"), std::string::npos) << second;
  EXPECT_FALSE(store().DiagnosticsPass());
}

class SeDatastoreDebug : public ServedSds {
 protected:
  void SetUp() override {
    ServedSds::SetUp();
    if (HasFatalFailure()) return;
    for (const char* uuid : {"pool-b", "pool-a"}) {
      Pool p = MakePool(uuid, uuid);
      ASSERT_TRUE(controller_->Put("pool", uuid, &p).ok());
    }
  }
  // A GSLB geo profile "geo-1" naming file (written anew).
  bool PutGeoProfile(const std::filesystem::path& file) {
    std::ofstream(file) << "v1";
    GslbGeoDbProfile g = MakeGeoProfile("geo-1", file.string());
    return controller_->Put("gslbgeodbprofile", "geo-1", &g).ok();
  }
  // Through the registry entry the task queue dispatches with.
  std::unique_ptr<RPCResponse> Read(const RPCRequest& req, bool* replied) {
    auto entry = rpc::LoadQueue("se_datastore_debug");
    EXPECT_TRUE(entry.has_value());
    RPCRequest sent = req;
    sent.set_uuid("debug-read");
    auto reply = entry->CallMethod("Read", sent.SerializeAsString());
    EXPECT_TRUE(reply.ok()) << reply.status();
    *replied = reply.ok() && *reply != nullptr;
    if (!*replied) return nullptr;
    auto out = std::make_unique<RPCResponse>();
    out->CopyFrom(**reply);
    return out;
  }
  std::unique_ptr<RPCResponse> Status(const std::string& model = "", const std::string& uuid = "",
                                      int64_t version = 0) {
    RPCRequest req;
    req.set_obj_type(SEDATASTORESTATUS);
    auto* f = req.mutable_filter()->mutable_se_datastore_debug_filter();
    if (!model.empty()) f->set_model(model);
    if (!uuid.empty()) f->set_uuid(uuid);
    if (version != 0) f->set_version(version);
    bool replied = false;
    return Read(req, &replied);
  }
  static std::vector<std::string> Keys(const RPCResponse& rsp) {
    std::vector<std::string> out;
    for (const auto& o : rsp.resource().se_datastore_status().objects()) {
      const auto* field = o.GetDescriptor()->FindFieldByNumber(o.value_case());
      const auto& inner = o.GetReflection()->GetMessage(o, field);
      out.push_back(std::string(field->name()) + ":" +
                    inner.GetReflection()->GetString(inner, inner.GetDescriptor()->FindFieldByName("uuid")));
    }
    return out;
  }
};

TEST_F(SeDatastoreDebug, TypesAndSetupState) {
  bool replied = true;
  RPCRequest none;
  EXPECT_EQ(Read(none, &replied), nullptr);
  EXPECT_FALSE(replied);
  RPCRequest vs;
  vs.set_obj_type(VIRTUALSERVICE);
  EXPECT_EQ(Read(vs, &replied), nullptr);
  EXPECT_FALSE(replied);
  for (auto type : {SEDATASTORESTATUS, DIFFQUEUESTATUS}) {
    RPCRequest req;
    req.set_obj_type(type);
    auto rsp = Read(req, &replied);
    ASSERT_NE(rsp, nullptr);
    EXPECT_EQ(rsp->rpc_status(), 1u);
    EXPECT_EQ(rsp->error_message(), "rpc error: code = Unavailable desc = still setting up se datastore");
  }
}

TEST_F(SeDatastoreDebug, DatastoreStatusFilters) {
  UpdatePoolP(1);
  ASSERT_TRUE(controller_->Put("pool", "pool-p", &pool_p_).ok());
  SetUpStore();
  auto all = Status();
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(all->rpc_status(), 0u);
  const SeDatastoreStatus& st = all->resource().se_datastore_status();
  EXPECT_FALSE(st.has_graph_size());
  EXPECT_EQ(st.version(), controller_->NewestVersion());
  EXPECT_EQ(st.min_version(), 1);
  ASSERT_EQ(st.ses_size(), 2);
  for (const auto& se : st.ses()) {
    EXPECT_FALSE(se.is_connected());
    EXPECT_EQ(se.q_len(), 0u);
  }
  const std::vector<std::string> keys = Keys(*all);
  // Objects sorted by model and uuid, the placement views last.
  ASSERT_GE(keys.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 4),
            (std::vector<std::string>{"pool_object:pool-a", "pool_object:pool-b", "pool_object:pool-p",
                                      "pool_object:pool-q"}));
  EXPECT_EQ(keys.back(), "virtualservicese_object:vs-a");

  EXPECT_EQ(Keys(*Status("Pool")), (std::vector<std::string>{"pool_object:pool-a", "pool_object:pool-b",
                                                                "pool_object:pool-p", "pool_object:pool-q"}));
  EXPECT_EQ(Keys(*Status("virtualservicese")), std::vector<std::string>{"virtualservicese_object:vs-a"});
  EXPECT_EQ(Keys(*Status("", "VS-A")), std::vector<std::string>{"virtualservicese_object:vs-a"});
  EXPECT_TRUE(Keys(*Status("nosuchmodel")).empty());
  // As things stood at version 1 (the floor); below it, too old.
  const int64_t before_new = store().CurrVersion();
  Pool created = MakePool("pool-new", "n");
  ASSERT_TRUE(controller_->RecordDiff("Pool", "pool-new", nullptr, &created).ok());
  ASSERT_TRUE(StoreCaughtUp());
  EXPECT_EQ(Keys(*Status("pool")).size(), 5u);
  EXPECT_EQ(Keys(*Status("pool", "", before_new)).size(), 4u);
  RPCRequest req;
  req.set_obj_type(SEDATASTORESTATUS);
  req.mutable_filter()->mutable_se_datastore_debug_filter()->set_version(-1);
  bool replied = false;
  auto rsp = Read(req, &replied);
  ASSERT_NE(rsp, nullptr);
  EXPECT_EQ(rsp->rpc_status(), 1u);
  EXPECT_EQ(rsp->error_message(), "rpc error: code = InvalidArgument desc = requested version is too old");
}

TEST_F(SeDatastoreDebug, DiffQueueWindows) {
  SetUpStore();
  const int64_t base = store().CurrVersion();
  UpdatePoolP(150);
  Pool r = MakePool("pool-r", "r");
  ASSERT_TRUE(controller_->RecordDiff("Pool", "pool-r", nullptr, &r).ok());
  ASSERT_TRUE(StoreCaughtUp());
  const int64_t curr = store().CurrVersion();
  ASSERT_EQ(curr, base + 151);
  auto window = [&](std::optional<int64_t> start, std::optional<int64_t> end, const std::string& model = "",
                    const std::string& uuid = "") {
    RPCRequest req;
    req.set_obj_type(DIFFQUEUESTATUS);
    if (start || end || !model.empty() || !uuid.empty()) {
      auto* f = req.mutable_filter()->mutable_diff_queue_debug_filter();
      if (start) f->set_start_version(*start);
      if (end) f->set_end_version(*end);
      if (!model.empty()) f->set_model(model);
      if (!uuid.empty()) f->set_uuid(uuid);
    }
    bool replied = false;
    auto rsp = Read(req, &replied);
    std::vector<int64_t> out;
    if (rsp == nullptr) return out;
    EXPECT_EQ(rsp->rpc_status(), 0u) << rsp->error_message();
    EXPECT_EQ(rsp->resource().diff_queue_status().version(), curr);
    for (const auto& d : rsp->resource().diff_queue_status().diffs()) out.push_back(d.version());
    return out;
  };
  auto range = [](int64_t from, int64_t to) {
    std::vector<int64_t> out;
    for (int64_t v = from; v <= to; ++v) out.push_back(v);
    return out;
  };
  EXPECT_EQ(window(std::nullopt, std::nullopt), range(curr - 99, curr));
  EXPECT_EQ(window(140, std::nullopt), range(141, curr));
  EXPECT_EQ(window(std::nullopt, 120), range(21, 120));
  EXPECT_EQ(window(0, curr).size(), static_cast<size_t>(curr));
  EXPECT_EQ(window(0, curr, "POOL", "Pool-R"), std::vector<int64_t>{curr});
  EXPECT_EQ(window(0, curr, "pool").size(), 151u);
  EXPECT_TRUE(window(0, curr, "%").empty());
  EXPECT_TRUE(window(0, curr, "", "pool-_").empty());
}

TEST_F(SeDatastoreDebug, DiffQueueRowCap) {
  SetUpStore();
  Sql("TRUNCATE \"infrastructure_diff\"");
  Sql("INSERT INTO infrastructure_diff (version, model_uuid, payload) "
      "SELECT v, 'Pool:pool-x', '{\"update\": []}' FROM generate_series(1, 10001) AS v");
  RPCRequest req;
  req.set_obj_type(DIFFQUEUESTATUS);
  auto* f = req.mutable_filter()->mutable_diff_queue_debug_filter();
  f->set_start_version(0);
  f->set_end_version(10001);
  bool replied = false;
  auto rsp = Read(req, &replied);
  ASSERT_NE(rsp, nullptr);
  EXPECT_EQ(rsp->rpc_status(), 1u);
  EXPECT_EQ(rsp->error_message(), "diff queue status holds more than 10000 rows; narrow the version window");
  f->set_end_version(10000);
  rsp = Read(req, &replied);
  ASSERT_NE(rsp, nullptr);
  EXPECT_EQ(rsp->resource().diff_queue_status().diffs_size(), 10000);
}

// A change of a file that a stored object names: traced through the graph
// to the virtual services above it; no placed one reaches it here, so no
// SE hears of it.
TEST_F(SeDatastoreDebug, FileChangeReachesNoUnplacedSe) {
  const std::filesystem::path file = root_ / "geo.db";
  ASSERT_TRUE(PutGeoProfile(file));
  SetUpStore();
  EXPECT_EQ(store().WatchedFiles(), std::vector<std::string>{file.string()});
  auto s = Se("se-1").Subscribe(store().CurrVersion());
  ASSERT_TRUE(testing::WaitFor([&] { return store().FindSe("se-1")->ClientCount() == 1; }));
  std::ofstream(file, std::ios::app) << "v2";
  store().NotifyFileChanged(file.string());
  EXPECT_FALSE(s->Next(std::chrono::milliseconds(300)).has_value());
}

// A real change of a file that a placed virtual service reaches (its
// runtime refers to the geo profile that names the file) travels through
// the running role's inotify watch to that SE alone, as a notification
// with only the file name.
TEST_F(SeDatastoreDebug, FileChangeReachesThePlacedSe) {
  const std::filesystem::path file = root_ / "geo-placed.db";
  ASSERT_TRUE(PutGeoProfile(file));
  VirtualServiceRuntime rt = rt_a_;
  rt.mutable_gslb_dns_update()->add_obj_info()->mutable_obj()->set_gslb_geo_db_profile_uuid("geo-1");
  ASSERT_TRUE(controller_->Put("virtualservice", "vs-a", &vs_a_, &rt).ok());
  SetUpStore();
  ASSERT_EQ(store().WatchedFiles(), std::vector<std::string>{file.string()});
  auto placed = Se("se-1").Subscribe(store().CurrVersion());
  auto other = Se("se-2").Subscribe(store().CurrVersion());
  ASSERT_TRUE(testing::WaitFor([&] {
    return store().FindSe("se-1")->ClientCount() == 1 && store().FindSe("se-2")->ClientCount() == 1;
  }));
  std::ofstream(file, std::ios::app) << "v2";
  auto n = placed->Next();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->filename(), file.string());
  EXPECT_FALSE(n->has_version());
  EXPECT_FALSE(n->has_table());
  EXPECT_FALSE(n->has_object());
  EXPECT_FALSE(other->Next(std::chrono::milliseconds(300)).has_value());
}

}  // namespace
}  // namespace kuv::controller::sedatastore
