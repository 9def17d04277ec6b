// Loads that meet a datastore which stops answering (its objects redis
// paused with SIGSTOP), against real redis, PostgreSQL and gRPC: a load is
// installed whole or not at all, and while it waits the SEs' calls are
// answered.
#include <signal.h>

#include <optional>
#include <thread>

#include "absl/strings/match.h"
#include "infra/diff.h"
#include "infra/redis_client.h"
#include "tests/sedatastore/db/hold_at_line.h"
#include "tests/sedatastore/db/paused.h"
#include "tests/sedatastore/db/served_fixture.h"
#include "tests/support/log_capture.h"

namespace kuv::controller::sedatastore {
namespace {

constexpr int kExtraPools = 50;

class SeDatastoreStall : public ServedSds {
 protected:
  // The store's datastore gives a read up after half a second, so a paused
  // store fails a read in that time rather than in 10 s.
  virtual std::chrono::milliseconds ReadTimeout() const { return std::chrono::milliseconds(500); }
  void Tune(SeDatastore::Options& o) override {
    auto common = redis_->CommonWithReadTimeout(ReadTimeout());
    ASSERT_TRUE(common.ok()) << common.status();
    o.datastore = [c = *common] { return std::make_unique<infra::Datastore>(c); };
  }
  void SetUp() override {
    ServedSds::SetUp();
    if (HasFatalFailure()) return;
    SetClusterUuidForTest("cluster-1");
    for (int i = 0; i < kExtraPools; ++i) {
      Pool p = MakePool("pool-" + std::to_string(i), "extra");
      ASSERT_TRUE(controller_->Put("pool", p.uuid(), &p).ok());
    }
  }

  // The objects the datastore holds that the store does not.
  std::vector<std::string> Missing() {
    std::vector<Ref> want = {{"pool", "pool-p", ""},
                             {"pool", "pool-q", ""},
                             {"virtualservice", "vs-a", ""},
                             {"virtualserviceruntime", "vs-a", ""}};
    for (int i = 0; i < kExtraPools; ++i) want.push_back({"pool", "pool-" + std::to_string(i), ""});
    std::vector<std::string> out;
    for (const Ref& r : want) {
      if (store().Stored(r) == nullptr) out.push_back(r.Model + ":" + r.Uuid);
    }
    return out;
  }

  // The next save of pool P reaches a stream of SE 1 opened at the
  // version its Sync gives.
  void NextSaveIsDelivered() {
    SeDatastoreSyncRsp rsp;
    ASSERT_TRUE(Se("se-1").Sync(&rsp).ok());
    auto stream = Se("se-1").Subscribe(rsp.version());
    ASSERT_TRUE(testing::WaitFor([&] { return store().FindSe("se-1")->ClientCount() == 1; }));
    const int64_t v = UpdatePoolP(1).back();
    std::optional<SeDatastoreNotification> n = stream->Next();
    ASSERT_TRUE(n.has_value()) << "the save of version " << v << " never came";
    EXPECT_EQ(n->version(), v);
    EXPECT_EQ(n->object().pool_object().name(), pool_p_.name());
    EXPECT_EQ(store().SkippedDiffs(), 0);
  }

  // Empties the diff table and records a rename of pool P as the new
  // sequence's first change, in one transaction: the watcher sees both at
  // once, after everything this thread logs for them (a line held by
  // HoldAtLine holds every thread that logs).
  void RestartDiffTableWithRename(const std::string& name, bool put) {
    Pool renamed = pool_p_;
    renamed.set_name(name);
    if (put) ASSERT_TRUE(controller_->Put("pool", "pool-p", &renamed).ok());
    auto txn = db().Begin();
    ASSERT_TRUE(txn.ok());
    ASSERT_TRUE(txn->Exec("TRUNCATE \"infrastructure_diff\"").ok());
    ASSERT_TRUE(infra::SaveDiff(*txn, "Pool", "pool-p", &pool_p_, &renamed).ok());
    pool_p_ = renamed;
    ASSERT_TRUE(txn->Commit().ok());
  }
};

// The store stops answering in the middle of a reload (after the load made
// the record of a new SE): the load fails at that read, the old store stays
// in place, the load is tried again, and once the store answers it is
// installed whole; the SE resyncs and its next save is delivered.
TEST_F(SeDatastoreStall, ReloadMeetingAPausedStoreIsInstalledWholeOnceItAnswers) {
  UpdatePoolP(3);
  SetUpStore();
  ASSERT_EQ(Missing(), std::vector<std::string>{});
  const int64_t curr = store().CurrVersion();
  auto stream = Se("se-1").Subscribe(curr);
  ASSERT_TRUE(testing::WaitFor([&] { return store().FindSe("se-1")->ClientCount() == 1; }));
  // A new SE in the datastore: the reload reads it and logs its record.
  ServiceEngine se3 = MakeSeObject("se-3", "cloud-1");
  ASSERT_TRUE(controller_->Put("serviceengine", "se-3", &se3).ok());

  testing::LogCapture log;
  std::optional<Paused> paused;
  {
    HoldAtLine hold("Made se: {uuid:se-3 ");
    RestartDiffTableWithRename("after-truncate", /*put=*/true);
    const bool reached = hold.WaitReached();
    if (reached) paused.emplace(redis_->objects()->pid());
    hold.Release();
    ASSERT_TRUE(reached);
    ASSERT_TRUE(paused->ok());
  }
  ASSERT_TRUE(testing::WaitFor([&] { return log.Contains(google::GLOG_ERROR, "loading again failed: "); },
                               std::chrono::seconds(30)));
  // Nothing of the short load was installed.
  EXPECT_EQ(store().CurrVersion(), curr);
  EXPECT_EQ(Missing(), std::vector<std::string>{});
  EXPECT_FALSE(log.Contains(google::GLOG_INFO, "loaded again at version"));

  paused->Resume();
  ASSERT_TRUE(testing::WaitFor([&] { return log.Contains(google::GLOG_INFO, "loaded again at version 1 with "); },
                               std::chrono::seconds(60)));
  EXPECT_EQ(store().CurrVersion(), 1);
  EXPECT_EQ(Missing(), std::vector<std::string>{});
  EXPECT_EQ(dynamic_cast<const Pool&>(*store().Stored({"pool", "pool-p", ""})).name(), "after-truncate");
  EXPECT_NE(store().FindSe("se-3"), nullptr);
  EXPECT_EQ(stream->Wait().error_code(), grpc::StatusCode::NOT_FOUND);
  NextSaveIsDelivered();
}

// The store stops answering in the middle of Setup (after its one SE was
// read): Setup answers an error and installs nothing; called again once
// the store answers, it loads every object, and the SE's next save is
// delivered.
TEST_F(SeDatastoreStall, SetupMeetingAPausedStoreFailsUntilALoadIsWhole) {
  ASSERT_TRUE(ds_->Delete("serviceengine", "se-2").ok());
  testing::LogCapture log;
  grpc::Status first;
  std::optional<Paused> paused;
  {
    HoldAtLine hold("Made se: {uuid:se-1 ");
    std::thread setup([&] { first = store().Setup(); });
    const bool reached = hold.WaitReached();
    if (reached) paused.emplace(redis_->objects()->pid());
    hold.Release();
    setup.join();
    ASSERT_TRUE(reached);
    ASSERT_TRUE(paused->ok());
  }
  EXPECT_FALSE(first.ok()) << "Setup answered OK with " << Missing().size() << " objects missing";
  EXPECT_EQ(first.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(store().CheckSetup().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(store().StoreSize(), 0u);
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, first.error_message())) << first.error_message();
  SeDatastoreSyncRsp early;
  EXPECT_EQ(Se("se-1").Sync(&early).error_message(), "still setting up se datastore");

  paused->Resume();
  grpc::Status again = store().Setup();
  ASSERT_TRUE(again.ok()) << again.error_message();
  EXPECT_EQ(Missing(), std::vector<std::string>{});
  NextSaveIsDelivered();
}

// The newest row taken away and put back as it was while a load waits on
// the paused store: once the table holds the rows the store applied again,
// the store follows it as before (no load, no walk back refused).
TEST_F(SeDatastoreStall, TableThatHoldsTheAppliedRowsAgainEndsTheWaitForALoad) {
  UpdatePoolP(3);
  SetUpStore();
  const int64_t curr = store().CurrVersion();
  auto row = db().Begin();
  ASSERT_TRUE(row.ok());
  auto rows = row->Query("SELECT \"model_uuid\", \"payload\"::text AS \"payload\", \"chain\" FROM "
                         "\"infrastructure_diff\" WHERE \"version\" = $1",
                         {std::to_string(curr)});
  row->Rollback();
  ASSERT_TRUE(rows.ok() && rows->size() == 1);
  const std::string model_uuid = *rows->front().at("model_uuid");
  const std::string payload = *rows->front().at("payload");
  const std::string chain = *rows->front().at("chain");

  testing::LogCapture log;
  Paused paused(redis_->objects()->pid());
  ASSERT_TRUE(paused.ok());
  Sql("DELETE FROM \"infrastructure_diff\" WHERE \"version\" = " + std::to_string(curr));
  ASSERT_TRUE(testing::WaitFor([&] { return log.Contains(google::GLOG_ERROR, "loading again failed: "); }));
  SeDatastoreObject got;
  EXPECT_EQ(Se("se-1").Get("pool", "pool-p", curr - 1, &got).error_code(), grpc::StatusCode::UNAVAILABLE);

  auto put_back = db().Begin();
  ASSERT_TRUE(put_back.ok());
  ASSERT_TRUE(put_back
                  ->Exec("INSERT INTO \"infrastructure_diff\" (\"version\", \"model_uuid\", \"payload\", "
                         "\"chain\") VALUES ($1, $2, $3::json, $4)",
                         {std::to_string(curr), model_uuid, payload, chain})
                  .ok());
  ASSERT_TRUE(put_back->Commit().ok());
  ASSERT_TRUE(testing::WaitFor([&] {
    return log.Contains(google::GLOG_WARNING, "diff table holds the rows applied up to version " +
                                                  std::to_string(curr) + " again: not loading again");
  }));
  grpc::Status walked = Se("se-1").Get("pool", "pool-p", curr - 1, &got);
  ASSERT_TRUE(walked.ok()) << walked.error_message();
  EXPECT_EQ(got.pool_object().name(), "p-2");
  paused.Resume();
  const int64_t v = UpdatePoolP(1).back();
  ASSERT_TRUE(testing::WaitFor([&] { return store().CurrVersion() == v; }));
  EXPECT_FALSE(log.Contains(google::GLOG_INFO, "loaded again at version"));
}

// The objects redis emptied (FLUSHALL) when the diff table restarts: the
// reload finds no object at all, which is no proof that the objects are
// gone (the datastore may be on its way back). The store keeps what it
// holds and its SEs stay subscribed; the load is tried again, backing off,
// one line a try; once the datastore is refilled (in one step, as a
// restore does), the reload is installed whole and the SEs sync against it.
TEST_F(SeDatastoreStall, ReloadAgainstAnEmptiedDatastoreWaitsUntilItIsRefilled) {
  UpdatePoolP(3);
  SetUpStore();
  const int64_t curr = store().CurrVersion();
  const std::string name_before = dynamic_cast<const Pool&>(*store().Stored({"pool", "pool-p", ""})).name();
  auto stream = Se("se-1").Subscribe(curr);
  ASSERT_TRUE(testing::WaitFor([&] { return store().FindSe("se-1")->ClientCount() == 1; }));

  // What the datastore holds with the rename of the new sequence, kept to
  // be put back.
  Pool renamed = pool_p_;
  renamed.set_name("after-flush");
  ASSERT_TRUE(controller_->Put("pool", "pool-p", &renamed).ok());
  infra::RedisClient raw(redis_->objects()->host(), redis_->objects()->port());
  auto keys = raw.Do({"KEYS", "*"});
  ASSERT_TRUE(keys.ok()) << keys.status();
  std::vector<std::pair<std::string, std::string>> dumps;
  for (const infra::RedisReply& key : keys->elements) {
    auto dump = raw.Do({"DUMP", key.str});
    ASSERT_TRUE(dump.ok() && !dump->is_nil()) << key.str;
    dumps.emplace_back(key.str, dump->str);
  }
  ASSERT_GT(dumps.size(), static_cast<size_t>(kExtraPools));
  ASSERT_TRUE(raw.Do({"FLUSHALL"}).ok());

  testing::LogCapture log;
  const size_t held = store().StoreSize();
  RestartDiffTableWithRename("after-flush", /*put=*/false);
  const std::string refused = "loading again failed: the datastore holds no objects while the store holds " +
                              std::to_string(held) + "; kept until the datastore is refilled; next try in ";
  ASSERT_TRUE(testing::WaitFor([&] { return log.Contains(google::GLOG_ERROR, refused); }, std::chrono::seconds(30)));
  // Tried again, one line a try, and nothing installed meanwhile.
  auto tries = [&] {
    size_t n = 0;
    for (const auto& line : log.Lines()) n += line.text.find("loading again failed: ") != std::string::npos;
    return n;
  };
  ASSERT_TRUE(testing::WaitFor([&] { return tries() >= 2; }, std::chrono::seconds(30)));
  EXPECT_EQ(store().CurrVersion(), curr);
  EXPECT_EQ(store().StoreSize(), held);
  EXPECT_EQ(Missing(), std::vector<std::string>{});
  EXPECT_EQ(dynamic_cast<const Pool&>(*store().Stored({"pool", "pool-p", ""})).name(), name_before);
  EXPECT_EQ(store().FindSe("se-1")->ClientCount(), 1u);
  EXPECT_FALSE(log.Contains(google::GLOG_INFO, "loaded again at version"));
  SeDatastoreObject got;
  ASSERT_TRUE(Se("se-1").Get("pool", "pool-p", curr, &got).ok());
  EXPECT_EQ(got.pool_object().name(), name_before);

  // Refilled in one step.
  infra::RedisPipeline refill(&raw);
  refill.Add({"MULTI"});
  for (const auto& [key, dump] : dumps) refill.Add({"RESTORE", key, "0", dump});
  refill.Add({"EXEC"});
  ASSERT_TRUE(infra::FirstError(refill.Exec()).ok());
  ASSERT_TRUE(testing::WaitFor([&] { return log.Contains(google::GLOG_INFO, "loaded again at version 1 with "); },
                               std::chrono::seconds(60)));
  EXPECT_EQ(store().CurrVersion(), 1);
  EXPECT_EQ(Missing(), std::vector<std::string>{});
  EXPECT_EQ(dynamic_cast<const Pool&>(*store().Stored({"pool", "pool-p", ""})).name(), "after-flush");
  EXPECT_EQ(stream->Wait().error_code(), grpc::StatusCode::NOT_FOUND);
  NextSaveIsDelivered();
}

// With the datastore's own read time-out (10 s), a read of a paused store
// waits that long.
class SeDatastoreLongStall : public SeDatastoreStall {
 protected:
  std::chrono::milliseconds ReadTimeout() const override { return std::chrono::seconds(10); }
};

// A reload waits on a paused store: Syncs of both SEs, Gets at the current
// version and a new subscription are answered meanwhile; a Get that would
// read the restarted diff table is refused at once, saying why. Once the
// store answers, the reload is installed and the SEs follow it.
TEST_F(SeDatastoreLongStall, CallsAreAnsweredWhileAReloadWaitsOnAPausedStore) {
  UpdatePoolP(3);
  SetUpStore();
  const int64_t curr = store().CurrVersion();
  auto stream = Se("se-1").Subscribe(curr);
  ASSERT_TRUE(testing::WaitFor([&] { return store().FindSe("se-1")->ClientCount() == 1; }));
  Pool renamed = pool_p_;
  renamed.set_name("after-truncate");
  ASSERT_TRUE(controller_->Put("pool", "pool-p", &renamed).ok());

  testing::LogCapture log;
  Paused paused(redis_->objects()->pid());
  ASSERT_TRUE(paused.ok());
  RestartDiffTableWithRename("after-truncate", /*put=*/false);
  ASSERT_TRUE(testing::WaitFor([&] { return log.Contains(google::GLOG_ERROR, "diff table's newest version"); }));

  // Generous next to the milliseconds these take; half the store's read
  // time-out, which a load waits out before it fails.
  testing::SeDatastoreStandin::CallOptions prompt;
  prompt.deadline = std::chrono::seconds(5);
  for (int i = 0; i < 6; ++i) {
    const std::string se = i % 2 == 0 ? "se-1" : "se-2";
    SeDatastoreSyncRsp rsp;
    grpc::Status synced = Se(se).Sync(&rsp, se, prompt);
    ASSERT_TRUE(synced.ok()) << se << ": " << synced.error_message();
    EXPECT_EQ(rsp.version(), curr);
    SeDatastoreObject got;
    grpc::Status read = Se("se-1").Get("pool", "pool-q", curr, &got, "se-1", prompt);
    ASSERT_TRUE(read.ok()) << read.error_message();
    EXPECT_EQ(got.pool_object().name(), "q");
  }
  SeDatastoreObject older;
  grpc::Status refused = Se("se-1").Get("pool", "pool-p", curr - 1, &older, "se-1", prompt);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(refused.error_message(), "the diff table restarted and the store is loading again; try again later");
  auto joined = Se("se-2").Subscribe(curr);
  EXPECT_TRUE(testing::WaitFor([&] { return store().FindSe("se-2")->ClientCount() == 1; }, std::chrono::seconds(5)));
  EXPECT_EQ(store().CurrVersion(), curr);

  paused.Resume();
  ASSERT_TRUE(testing::WaitFor([&] { return store().CurrVersion() == 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(Missing(), std::vector<std::string>{});
  EXPECT_EQ(stream->Wait().error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(joined->Wait().error_code(), grpc::StatusCode::NOT_FOUND);
  SeDatastoreSyncRsp synced;
  ASSERT_TRUE(Se("se-1").Sync(&synced).ok());
  EXPECT_EQ(synced.version(), 1);
  SeDatastoreObject got;
  ASSERT_TRUE(Se("se-1").Get("pool", "pool-p", 1, &got).ok());
  EXPECT_EQ(got.pool_object().name(), "after-truncate");
  NextSaveIsDelivered();
}

// An SE first heard from while a reload waits on a paused store gets a
// record when it syncs, and the load makes one of its own from the
// datastore: the record its stream uses is the one installed, so the
// reload ends that stream as it ends every other, and the SE follows the
// new sequence once it has synced.
TEST_F(SeDatastoreLongStall, AnSeFirstSeenDuringAReloadIsToldLikeTheOthers) {
  UpdatePoolP(3);
  SetUpStore();
  ServiceEngine se5 = MakeSeObject("se-5", "cloud-1");
  ASSERT_TRUE(controller_->SaveThroughModel("ServiceEngine", se5).ok());
  ASSERT_TRUE(controller_->Put("serviceengine", "se-5", &se5).ok());
  ASSERT_TRUE(StoreCaughtUp());
  ASSERT_EQ(store().FindSe("se-5"), nullptr);

  testing::LogCapture log;
  std::optional<Paused> paused;
  paused.emplace(redis_->objects()->pid());
  ASSERT_TRUE(paused->ok());
  RestartDiffTableWithRename("after-truncate", /*put=*/false);
  ASSERT_TRUE(testing::WaitFor([&] { return log.Contains(google::GLOG_ERROR, "diff table's newest version"); }));
  SeDatastoreSyncRsp rsp;
  ASSERT_TRUE(Se("se-5").Sync(&rsp).ok());
  auto joined = Se("se-5").Open({.stream_deadline = std::chrono::seconds(30)});
  joined->Send("se-5", rsp.version());
  ASSERT_TRUE(testing::WaitFor([&] {
    const auto* se = store().FindSe("se-5");
    return se != nullptr && se->ClientCount() == 1;
  }));
  paused->Resume();
  ASSERT_TRUE(testing::WaitFor([&] { return store().CurrVersion() == 1; }, std::chrono::seconds(60)));
  grpc::Status ended = joined->Wait();
  EXPECT_EQ(ended.error_code(), grpc::StatusCode::NOT_FOUND) << ended.error_message();
  EXPECT_TRUE(absl::StartsWith(ended.error_message(), "versions restarted: ")) << ended.error_message();

  ASSERT_TRUE(Se("se-5").Sync(&rsp).ok());
  EXPECT_EQ(rsp.version(), 1);
  auto stream = Se("se-5").Subscribe(rsp.version());
  EXPECT_TRUE(testing::WaitFor([&] { return store().FindSe("se-5")->ClientCount() == 1; }));
}

}  // namespace
}  // namespace kuv::controller::sedatastore
