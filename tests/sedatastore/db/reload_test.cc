// The load at its edges, against real redis and PostgreSQL: a change
// committed while Setup reads, and a diff table emptied under a running
// store.
#include <gmock/gmock.h>

#include <thread>

#include "absl/strings/match.h"
#include "infra/diff.h"
#include "tests/sedatastore/db/hold_at_line.h"
#include "tests/sedatastore/db/served_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/process_db.h"

namespace kuv::controller::sedatastore {
namespace {

using SeDatastoreLoadWindow = SdsTest;

// Empties the diff table and records, pool after pool, the given number of
// renames of each ("<uuid>-again-<i>"), each pool left in the datastore as
// its last rename made it: all in one transaction, or one commit each.
void Refill(infra::Db& db, testing::ControllerStandin& controller, const std::vector<std::pair<Pool*, int>>& renames,
            bool one_transaction) {
  std::vector<std::pair<Pool, Pool>> changes;
  for (auto [pool, n] : renames) {
    for (int i = 1; i <= n; ++i) {
      Pool next = *pool;
      next.set_name(pool->uuid() + "-again-" + std::to_string(i));
      changes.emplace_back(*pool, next);
      *pool = next;
    }
    ASSERT_TRUE(controller.Put("pool", pool->uuid(), pool).ok());
  }
  if (!one_transaction) {
    auto txn = db.Begin();
    ASSERT_TRUE(txn.ok());
    ASSERT_TRUE(txn->Exec("TRUNCATE \"infrastructure_diff\"").ok());
    ASSERT_TRUE(txn->Commit().ok());
    for (const auto& [before, after] : changes) {
      ASSERT_TRUE(controller.RecordDiff("Pool", after.uuid(), &before, &after).ok());
    }
    return;
  }
  auto txn = db.Begin();
  ASSERT_TRUE(txn.ok());
  ASSERT_TRUE(txn->Exec("TRUNCATE \"infrastructure_diff\"").ok());
  for (const auto& [before, after] : changes) {
    ASSERT_TRUE(infra::SaveDiff(*txn, "Pool", after.uuid(), &before, &after).ok());
  }
  ASSERT_TRUE(txn->Commit().ok());
}

std::string StoredName(const SeDatastore& store, const std::string& uuid) {
  auto pool = std::dynamic_pointer_cast<const Pool>(store.Stored({"pool", uuid, ""}));
  return pool == nullptr ? "<none>" : pool->name();
}

Pool PoolWithServers(const std::vector<std::string>& addrs) {
  Pool p = MakePool("pool-w", "w");
  for (const std::string& a : addrs) {
    Server* s = p.add_servers();
    s->mutable_ip()->set_addr(a);
    s->mutable_ip()->set_type(V4);
  }
  return p;
}

// The save of a list update is committed after Setup read the version
// bounds and before it read the pool: the pool it reads holds the change
// and the change's row lies above the version it read first. The change
// is taken once: the pool keeps two servers.
TEST_F(SeDatastoreLoadWindow, ChangeCommittedDuringTheLoadIsTakenOnce) {
  const Pool one = PoolWithServers({"10.0.0.1"});
  const Pool two = PoolWithServers({"10.0.0.1", "10.0.0.2"});
  ASSERT_TRUE(controller_->RecordDiff("Pool", "pool-w", nullptr, &one).ok());
  auto diff = infra::MakeDiff("Pool", "pool-w", &one, &two);
  ASSERT_TRUE(diff.ok() && diff->has_value()) << diff.status();
  ASSERT_TRUE(controller_->Put("pool", "pool-w", &two).ok());
  // An SE, whose record the load makes after the version bounds and before
  // the objects (and logs).
  ServiceEngine se = MakeSeObject("se-1", "cloud-1");
  ASSERT_TRUE(controller_->Put("serviceengine", "se-1", &se).ok());
  SetClusterUuidForTest("cluster-1");

  // The row of the update, written but not committed.
  auto writer = db().Begin();
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(writer->Exec("INSERT INTO \"infrastructure_diff\" (\"version\", \"model_uuid\", \"payload\") "
                           "VALUES (2, $1, $2)",
                           {(*diff)->model_uuid, (*diff)->payload})
                  .ok());
  SeDatastore& store = MakeStore();
  grpc::Status setup;
  {
    HoldAtLine hold("Made se: {uuid:se-1 ");
    std::thread loading([&] { setup = store.SetupWithoutWatcher(); });
    const bool reached = hold.WaitReached();
    const bool committed = writer->Commit().ok();
    hold.Release();
    loading.join();
    ASSERT_TRUE(reached);
    ASSERT_TRUE(committed);
  }
  ASSERT_TRUE(setup.ok()) << setup.error_message();

  EXPECT_EQ(store.CurrVersion(), 2);
  ASSERT_TRUE(store.PollOnce().ok());
  auto stored = std::dynamic_pointer_cast<const Pool>(store.Stored({"pool", "pool-w", ""}));
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->servers_size(), 2) << stored->ShortDebugString();
  EXPECT_EQ(store.SkippedDiffs(), 0);
}

// The table emptied and filled again, one commit each, past the version of
// a store whose watcher did not read meanwhile: the row at its version is
// another one now, so the store loads again (the first ten changes of the
// new sequence are in the datastore, not in the rows above its version),
// tells its subscriptions, and reads on from the new sequence.
TEST_F(SeDatastoreLoadWindow, TableRefilledPastTheVersionWhileTheWatcherWaitedIsLoadedAgain) {
  Pool p = MakePool("pool-p", "p"), q = MakePool("pool-q", "q");
  for (Pool* pool : {&p, &q}) {
    ASSERT_TRUE(controller_->RecordDiff("Pool", pool->uuid(), nullptr, pool).ok());
    ASSERT_TRUE(controller_->Put("pool", pool->uuid(), pool).ok());
  }
  for (int i = 0; i < 8; ++i) {
    Pool next = p;
    next.set_name("p-" + std::to_string(i));
    ASSERT_TRUE(controller_->RecordDiff("Pool", "pool-p", &p, &next).ok());
    p = next;
  }
  ASSERT_TRUE(controller_->Put("pool", "pool-p", &p).ok());
  ServiceEngine se = MakeSeObject("se-1", "cloud-1");
  ASSERT_TRUE(controller_->Put("serviceengine", "se-1", &se).ok());
  SetClusterUuidForTest("cluster-1");
  SeDatastore& store = MakeStore();
  ASSERT_TRUE(store.SetupWithoutWatcher().ok());
  ASSERT_EQ(store.CurrVersion(), 10);
  // The SE synced and subscribed.
  ASSERT_EQ(store.SyncPoint(*store.FindSe("se-1")), 10);
  auto reg = store.Register("se-1", "client-1", 10, [] {});
  ASSERT_TRUE(reg.ok()) << reg.status();
  const std::string p_before = p.name();

  testing::LogCapture log;
  Refill(db(), *controller_, {{&p, 10}, {&q, 5}}, /*one_transaction=*/false);
  ASSERT_EQ(controller_->NewestVersion(), 15);
  ASSERT_TRUE(store.PollOnce().ok());

  EXPECT_EQ(StoredName(store, "pool-p"), p.name()) << "was " << p_before;
  EXPECT_EQ(StoredName(store, "pool-q"), q.name());
  EXPECT_EQ(store.CurrVersion(), 15);
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "diff table's row at the current version 10 is not the one applied"));
  std::optional<absl::Status> told;
  ASSERT_EQ(reg->client->errs.PopUntil(told, utils::Channel<absl::Status>::Clock::now()), utils::ChannelStatus::kOk);
  EXPECT_EQ(told->code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(told->message().rfind("versions restarted: ", 0), 0u) << told->message();

  // The new sequence is followed from there on, without loading again.
  Pool next = q;
  next.set_name("q-after");
  ASSERT_TRUE(controller_->RecordDiff("Pool", "pool-q", &q, &next).ok());
  testing::LogCapture later;
  ASSERT_TRUE(store.PollOnce().ok());
  EXPECT_EQ(StoredName(store, "pool-q"), "q-after");
  EXPECT_EQ(store.CurrVersion(), 16);
  EXPECT_FALSE(later.Contains(google::GLOG_ERROR, "loading again"));
}

// A load after a restart that fails (the datastore's index of SEs cannot
// be read) is logged, tried again later rather than on every read, and
// succeeds once the datastore can be read again.
TEST_F(SeDatastoreLoadWindow, FailedLoadAfterARestartIsTriedAgainLater) {
  Pool p = MakePool("pool-p", "p");
  ASSERT_TRUE(controller_->RecordDiff("Pool", "pool-p", nullptr, &p).ok());
  ASSERT_TRUE(controller_->Put("pool", "pool-p", &p).ok());
  ServiceEngine se = MakeSeObject("se-1", "cloud-1");
  ASSERT_TRUE(controller_->Put("serviceengine", "se-1", &se).ok());
  SetClusterUuidForTest("cluster-1");
  SeDatastore& store = MakeStore();
  ASSERT_TRUE(store.SetupWithoutWatcher().ok());

  infra::RedisClient raw(redis_->objects()->host(), redis_->objects()->port());
  ASSERT_TRUE(raw.Do({"DEL", "dsidx:serviceengine"}).ok());
  ASSERT_TRUE(raw.Do({"SET", "dsidx:serviceengine", "not an index"}).ok());
  Refill(db(), *controller_, {{&p, 3}}, /*one_transaction=*/false);
  {
    testing::LogCapture log;
    ASSERT_TRUE(store.PollOnce().ok());
    ASSERT_TRUE(store.PollOnce().ok());
    size_t failed = 0;
    for (const auto& line : log.Lines()) failed += line.text.find("loading again failed: ") != std::string::npos;
    EXPECT_EQ(failed, 1u);
  }
  EXPECT_EQ(StoredName(store, "pool-p"), "p");

  ASSERT_TRUE(raw.Do({"DEL", "dsidx:serviceengine"}).ok());
  ASSERT_TRUE(controller_->Put("serviceengine", "se-1", &se).ok());
  EXPECT_TRUE(testing::WaitFor([&] {
    return store.PollOnce().ok() && StoredName(store, "pool-p") == p.name();
  }, std::chrono::seconds(20)));
  EXPECT_EQ(store.CurrVersion(), 3);
}

class SeDatastoreRestart : public ServedSds {};

// The table emptied and filled past the store's version in one
// transaction, under a running watcher: the store and the SEs end with the
// datastore's values.
TEST_F(SeDatastoreRestart, TableRefilledPastTheVersionInOneTransactionIsLoadedAgain) {
  UpdatePoolP(10);
  SetUpStore();
  const int64_t curr = store().CurrVersion();
  auto stream = Se("se-1").Subscribe(curr);
  ASSERT_TRUE(testing::WaitFor([&] { return store().FindSe("se-1")->ClientCount() == 1; }));

  testing::LogCapture log;
  Pool p = pool_p_, q = pool_q_;
  Refill(db(), *controller_, {{&p, static_cast<int>(curr)}, {&q, 5}}, /*one_transaction=*/true);
  ASSERT_EQ(controller_->NewestVersion(), curr + 5);

  EXPECT_TRUE(testing::WaitFor([&] { return StoredName(store(), "pool-p") == p.name(); }))
      << StoredName(store(), "pool-p");
  EXPECT_EQ(StoredName(store(), "pool-q"), q.name());
  EXPECT_EQ(store().CurrVersion(), curr + 5);
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "diff table's row at the current version "));
  grpc::Status ended = stream->Wait();
  EXPECT_EQ(ended.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(ended.error_message().rfind("versions restarted: ", 0), 0u) << ended.error_message();

  // What the SE reads when it syncs again.
  SeDatastoreSyncRsp rsp;
  ASSERT_TRUE(Se("se-1").Sync(&rsp).ok());
  EXPECT_EQ(rsp.version(), curr + 5);
  SeDatastoreObject got;
  ASSERT_TRUE(Se("se-1").Get("pool", "pool-p", rsp.version(), &got).ok());
  EXPECT_EQ(got.pool_object().name(), p.name());
}

// The table restored under a running store in one transaction, chains and
// all, from a backup taken two rows back, and written on by another
// history up to the store's version whose last row is the very change the
// store applied last: the row at its version is as applied, the history up
// to it is not. The store loads again and ends with the datastore's values.
TEST_F(SeDatastoreRestart, TableRestoredToTheVersionEndingInTheSameRowIsLoadedAgain) {
  UpdatePoolP(3);
  SetUpStore();
  const std::vector<std::vector<std::string>> backup = DiffRowsUpTo(db(), controller_->NewestVersion());
  ASSERT_FALSE(backup.empty());
  const Pool p_at_backup = pool_p_, q_at_backup = pool_q_;
  Pool q_first = q_at_backup, p_last = p_at_backup;
  q_first.set_name("q-first");
  p_last.set_name("p-last");
  ASSERT_TRUE(controller_->RecordDiff("Pool", "pool-q", &q_at_backup, &q_first).ok());
  ASSERT_TRUE(controller_->Put("pool", "pool-q", &q_first).ok());
  ASSERT_TRUE(controller_->RecordDiff("Pool", "pool-p", &p_at_backup, &p_last).ok());
  ASSERT_TRUE(controller_->Put("pool", "pool-p", &p_last).ok());
  const int64_t curr = controller_->NewestVersion();
  ASSERT_TRUE(testing::WaitFor([&] { return store().CurrVersion() == curr; }));
  ASSERT_EQ(StoredName(store(), "pool-q"), "q-first");

  testing::LogCapture log;
  Pool q_second = q_at_backup;
  q_second.set_name("q-second");
  ASSERT_TRUE(controller_->Put("pool", "pool-q", &q_second).ok());
  auto txn = db().Begin();
  ASSERT_TRUE(txn.ok());
  ASSERT_TRUE(txn->Exec("TRUNCATE \"infrastructure_diff\"").ok());
  ASSERT_TRUE(PutDiffRows(*txn, backup).ok());
  ASSERT_TRUE(infra::SaveDiff(*txn, "Pool", "pool-q", &q_at_backup, &q_second).ok());
  ASSERT_TRUE(infra::SaveDiff(*txn, "Pool", "pool-p", &p_at_backup, &p_last).ok());
  ASSERT_TRUE(txn->Commit().ok());
  ASSERT_EQ(controller_->NewestVersion(), curr);

  EXPECT_TRUE(testing::WaitFor([&] { return StoredName(store(), "pool-q") == "q-second"; }))
      << StoredName(store(), "pool-q");
  EXPECT_EQ(StoredName(store(), "pool-p"), "p-last");
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "diff table's row at the current version "));
}

// An SE whose stream was closed while the table restarted comes back with
// a version of the old sequence, above the new current one: its stream
// ends with code 5 before anything is sent, and after a sync it follows
// the new sequence.
TEST_F(SeDatastoreRestart, AnSeAwayDuringTheRestartIsToldWhenItSubscribes) {
  UpdatePoolP(3);
  SetUpStore();
  const int64_t curr = store().CurrVersion();
  ASSERT_GT(curr, 1);
  {
    auto away = Se("se-1").Subscribe(curr);
    ASSERT_TRUE(testing::WaitFor([&] { return store().FindSe("se-1")->ClientCount() == 1; }));
    away->Drop();
    ASSERT_TRUE(testing::WaitFor([&] { return store().FindSe("se-1")->ClientCount() == 0; }));
  }
  Pool p = pool_p_;
  Refill(db(), *controller_, {{&p, 1}}, /*one_transaction=*/false);
  ASSERT_TRUE(testing::WaitFor([&] { return store().CurrVersion() == 1; }));

  auto back = Se("se-1").Subscribe(curr);
  grpc::Status ended = back->Wait();
  EXPECT_EQ(ended.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(ended.error_message(),
            "versions restarted: se at " + std::to_string(curr) + ", controller at 1; sync again");
  EXPECT_FALSE(back->Next(std::chrono::milliseconds(0)).has_value());
  EXPECT_EQ(store().FindSe("se-1")->ClientCount(), 0u);

  SeDatastoreSyncRsp rsp;
  ASSERT_TRUE(Se("se-1").Sync(&rsp).ok());
  ASSERT_EQ(rsp.version(), 1);
  auto stream = Se("se-1").Subscribe(rsp.version());
  ASSERT_TRUE(testing::WaitFor([&] { return store().FindSe("se-1")->ClientCount() == 1; }));
  pool_p_ = p;
  const int64_t v = UpdatePoolP(1).back();
  auto n = stream->Next();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->version(), v);
}

// An SE that was not subscribed when a reload was installed (it had
// synced and not yet subscribed, or its stream was down) holds a version of
// the sequence before, which the new one may have passed: its Subscribe and
// its Get at that version are answered code 5 until it syncs again. Once it
// has, a stream that breaks is taken on again at its version: only a reload
// asks an SE to sync.
TEST_F(SeDatastoreRestart, AnSeNotSubscribedAtTheReloadSyncsAgainFirst) {
  enum class Before { kSynced, kStreamBroke };
  struct Case {
    const char* name;
    Before before;
    bool one_transaction;
  };
  const Case cases[] = {
      {"synced, refilled in one transaction", Before::kSynced, true},
      {"synced, emptied then refilled commit by commit", Before::kSynced, false},
      {"stream broken, refilled in one transaction", Before::kStreamBroke, true},
      {"stream broken, emptied then refilled commit by commit", Before::kStreamBroke, false},
  };
  UpdatePoolP(5);
  SetUpStore();
  testing::SeDatastoreStandin& se = Se("se-1");
  const std::string told = "versions restarted: se not synced since the store was loaded again at version ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SeDatastoreSyncRsp rsp;
    ASSERT_TRUE(se.Sync(&rsp).ok());
    const int64_t v = rsp.version();
    if (c.before == Before::kStreamBroke) {
      auto stream = se.Subscribe(v);
      ASSERT_TRUE(testing::WaitFor([&] { return store().FindSe("se-1")->ClientCount() == 1; }));
      stream->Drop();
      ASSERT_TRUE(testing::WaitFor([&] { return store().FindSe("se-1")->ClientCount() == 0; }));
    }
    // The new sequence goes past the SE's version.
    Pool p = pool_p_;
    Refill(db(), *controller_, {{&p, static_cast<int>(v) + 5}}, c.one_transaction);
    ASSERT_EQ(controller_->NewestVersion(), v + 5);
    ASSERT_TRUE(testing::WaitFor([&] {
      return StoredName(store(), "pool-p") == p.name() && store().CurrVersion() == v + 5;
    })) << StoredName(store(), "pool-p");
    pool_p_ = p;

    auto late = se.Open({.stream_deadline = std::chrono::seconds(20)});
    late->Send("se-1", v);
    grpc::Status ended = late->Wait();
    EXPECT_EQ(ended.error_code(), grpc::StatusCode::NOT_FOUND) << ended.error_message();
    EXPECT_TRUE(absl::StartsWith(ended.error_message(), told) && absl::EndsWith(ended.error_message(), "; sync again"))
        << ended.error_message();
    EXPECT_FALSE(late->Next(std::chrono::milliseconds(0)).has_value());
    SeDatastoreObject got;
    grpc::Status get = se.Get("pool", "pool-p", v, &got);
    EXPECT_EQ(get.error_code(), grpc::StatusCode::NOT_FOUND) << got.ShortDebugString();
    EXPECT_TRUE(absl::StartsWith(get.error_message(), told)) << get.error_message();

    ASSERT_TRUE(se.Sync(&rsp).ok());
    ASSERT_EQ(rsp.version(), v + 5);
    ASSERT_TRUE(se.Get("pool", "pool-p", rsp.version(), &got).ok());
    EXPECT_EQ(got.pool_object().name(), p.name());
    auto stream = se.Subscribe(rsp.version());
    const int64_t next = UpdatePoolP(1).back();
    auto n = stream->Next();
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(n->version(), next);
    stream->Drop();
    auto again = se.Subscribe(next);
    const int64_t after = UpdatePoolP(1).back();
    n = again->Next();
    ASSERT_TRUE(n.has_value()) << "taken on again at its version without a sync";
    EXPECT_EQ(n->version(), after);
    again->Drop();
    ASSERT_TRUE(testing::WaitFor([&] { return store().FindSe("se-1")->ClientCount() == 0; }));
  }
}

// A store set up after the diff table was refilled past an SE's version
// knows no earlier sequence: an SE that comes back with that version (served
// by a process before) syncs first. So does one at the version the store
// was set up at that no run recorded it served there; once synced it is
// taken on.
TEST_F(SeDatastoreRestart, AFreshStoreTakesOnNoVersionBelowItsLoad) {
  UpdatePoolP(3);
  SetUpStore();
  SeDatastoreSyncRsp rsp;
  ASSERT_TRUE(Se("se-1").Sync(&rsp).ok());
  const int64_t held = rsp.version();
  // The role restarts; meanwhile the table is emptied and refilled past the
  // SE's version.
  ses_.clear();
  servers_.reset();
  rpc::ResetRegistryForTest();
  Pool p = pool_p_;
  Refill(db(), *controller_, {{&p, static_cast<int>(held) + 5}}, /*one_transaction=*/true);
  pool_p_ = p;
  SeDatastore::Options o = Options();
  servers_ = std::make_unique<SeDatastoreServers>(ServiceInitialize(*guard_, o));
  SetUpStore(/*served_before=*/false);
  const int64_t loaded = store().CurrVersion();
  ASSERT_EQ(loaded, held + 5);

  auto back = Se("se-1").Open({.stream_deadline = std::chrono::seconds(20)});
  back->Send("se-1", held);
  grpc::Status ended = back->Wait();
  EXPECT_EQ(ended.error_code(), grpc::StatusCode::NOT_FOUND) << ended.error_message();
  EXPECT_EQ(ended.error_message(), "se at version " + std::to_string(held) + ", below version " +
                                       std::to_string(loaded) + " from which this process follows the diff table; "
                                       "sync again");
  EXPECT_FALSE(back->Next(std::chrono::milliseconds(0)).has_value());

  // At the load's version, not served there: it syncs too.
  grpc::Status unrecorded = Se("se-1").Subscribe(loaded)->Wait();
  EXPECT_EQ(unrecorded.error_code(), grpc::StatusCode::NOT_FOUND) << unrecorded.error_message();
  EXPECT_THAT(unrecorded.error_message(), ::testing::EndsWith("; sync again"));
  ASSERT_TRUE(Se("se-1").Sync(&rsp).ok());
  ASSERT_EQ(rsp.version(), loaded);
  auto at_load = Se("se-1").Subscribe(loaded);
  ASSERT_TRUE(testing::WaitFor([&] { return store().FindSe("se-1")->ClientCount() == 1; }));
  const int64_t v = UpdatePoolP(1).back();
  auto n = at_load->Next();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->version(), v);
}

// The role restarts while the diff table goes back (restored from a
// backup, or emptied and refilled): an SE that stays away until the new
// table has passed its version comes back at a version of the old
// sequence, above the new process's load. It is told to sync, never
// fast-forwarded over the new sequence's rows. An SE this process took on
// (at its load's version) and whose stream broke is taken on again at the
// version it reached, with no Sync.
TEST_F(SeDatastoreRestart, AFreshStoreTakesNoSeBackAtAVersionOfAnotherSequence) {
  UpdatePoolP(8);
  SetUpStore();
  SeDatastoreSyncRsp rsp;
  ASSERT_TRUE(Se("se-2").Sync(&rsp).ok());
  const int64_t held = rsp.version();
  // The role stops; the table goes back below the SE's version.
  ses_.clear();
  servers_.reset();
  rpc::ResetRegistryForTest();
  Pool p = pool_p_;
  Refill(db(), *controller_, {{&p, static_cast<int>(held) - 4}}, /*one_transaction=*/true);
  pool_p_ = p;
  servers_ = std::make_unique<SeDatastoreServers>(ServiceInitialize(*guard_, Options()));
  SetUpStore(/*served_before=*/false);
  const int64_t loaded = store().CurrVersion();
  ASSERT_EQ(loaded, held - 4);

  // SE 1 syncs and is taken at the load's version, and its stream breaks
  // later.
  ASSERT_TRUE(Se("se-1").Sync(&rsp).ok());
  ASSERT_EQ(rsp.version(), loaded);
  auto first = Se("se-1").Subscribe(loaded);
  ASSERT_TRUE(testing::WaitFor([&] { return store().FindSe("se-1")->ClientCount() == 1; }));
  // The new table passes SE 2's version.
  const int64_t reached = UpdatePoolP(6).back();
  ASSERT_GT(reached, held);
  std::vector<SeDatastoreNotification> live = first->Take(6);
  ASSERT_EQ(live.size(), 6u);
  ASSERT_EQ(live.back().version(), reached);
  first->Drop();
  ASSERT_TRUE(testing::WaitFor([&] { return store().FindSe("se-1")->ClientCount() == 0; }));

  auto back = Se("se-2").Open({.stream_deadline = std::chrono::seconds(20)});
  back->Send("se-2", held);
  grpc::Status ended = back->Wait();
  EXPECT_EQ(ended.error_code(), grpc::StatusCode::NOT_FOUND) << ended.error_message();
  EXPECT_EQ(ended.error_message(), "se at version " + std::to_string(held) + ", above version " +
                                       std::to_string(loaded) + " from which this process follows the diff table, and "
                                       "not synced with it: its version is of another sequence of the table; sync "
                                       "again");
  EXPECT_FALSE(back->Next(std::chrono::milliseconds(0)).has_value()) << "fast-forwarded over the new sequence";

  // Synced, it is taken at the version Sync answered.
  ASSERT_TRUE(Se("se-2").Sync(&rsp).ok());
  EXPECT_EQ(rsp.version(), reached);
  auto synced = Se("se-2").Subscribe(rsp.version());
  // SE 1 again at the version its broken stream reached: taken, no Sync.
  auto again = Se("se-1").Subscribe(reached);
  ASSERT_TRUE(testing::WaitFor([&] {
    return store().FindSe("se-1")->ClientCount() == 1 && store().FindSe("se-2")->ClientCount() == 1;
  }));
  const int64_t v = UpdatePoolP(1).back();
  auto n = again->Next();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->version(), v);
}

// The upgrade applied under a running store whose rows have no chain (the
// release before wrote them): the table's newest row, the one the store
// applied last, is given a chain. That row no longer proves to be the one
// applied, so the store loads again, once: its SEs sync once, and the rows
// after it are followed without another load.
TEST_F(SeDatastoreRestart, TheUpgradeUnderARunningStoreLoadsItAgainOnce) {
  UpdatePoolP(3);
  Sql("UPDATE \"infrastructure_diff\" SET \"chain\" = NULL");
  SetUpStore(/*served_before=*/false);
  SeDatastoreSyncRsp rsp;
  ASSERT_TRUE(Se("se-1").Sync(&rsp).ok());
  auto stream = Se("se-1").Subscribe(rsp.version());
  ASSERT_TRUE(testing::WaitFor([&] { return store().FindSe("se-1")->ClientCount() == 1; }));
  testing::LogCapture log;
  std::string err;
  ASSERT_TRUE(env_->pg()->RunSql(testing::ProjectTablesSql(), &err)) << err;

  grpc::Status ended = stream->Wait();
  EXPECT_EQ(ended.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(ended.error_message().rfind("versions restarted: ", 0), 0u) << ended.error_message();
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "is not the one applied (changed)"));
  ASSERT_TRUE(Se("se-1").Sync(&rsp).ok());
  auto again = Se("se-1").Subscribe(rsp.version());
  ASSERT_TRUE(testing::WaitFor([&] { return store().FindSe("se-1")->ClientCount() == 1; }));
  for (const int64_t v : UpdatePoolP(2)) {
    auto n = again->Next();
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(n->version(), v);
  }
  size_t loads = 0;
  for (const auto& line : log.Lines()) loads += absl::StrContains(line.text, "loaded again at version ");
  EXPECT_EQ(loads, 1u);
}

// TRUNCATE of the diff table: later saves restart at version 1. The store
// loads again, takes the new sequence, and ends the streams with code 5 so
// that their SEs sync again; Sync answers the new version and later changes
// arrive.
TEST_F(SeDatastoreRestart, EmptiedDiffTableIsLoadedAgain) {
  UpdatePoolP(3);
  SetUpStore();
  const int64_t curr = store().CurrVersion();
  ASSERT_GT(curr, 1);
  auto old_stream = Se("se-1").Subscribe(curr);
  ASSERT_TRUE(testing::WaitFor([&] { return store().FindSe("se-1")->ClientCount() == 1; }));

  testing::LogCapture log;
  Sql("TRUNCATE \"infrastructure_diff\"");
  Pool renamed = pool_p_;
  renamed.set_name("after-truncate");
  ASSERT_TRUE(controller_->Put("pool", "pool-p", &renamed).ok());
  ASSERT_TRUE(controller_->RecordDiff("Pool", "pool-p", &pool_p_, &renamed).ok());
  pool_p_ = renamed;
  ASSERT_EQ(controller_->NewestVersion(), 1);

  ASSERT_TRUE(testing::WaitFor([&] { return store().CurrVersion() == 1; }));
  grpc::Status ended = old_stream->Wait();
  EXPECT_EQ(ended.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(ended.error_message().rfind("versions restarted: diff table emptied at version ", 0), 0u)
      << ended.error_message();
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "diff table's newest version"));
  EXPECT_EQ(dynamic_cast<const Pool&>(*store().Stored({"pool", "pool-p", ""})).name(), "after-truncate");

  SeDatastoreSyncRsp rsp;
  ASSERT_TRUE(Se("se-1").Sync(&rsp).ok());
  EXPECT_EQ(rsp.version(), 1);
  EXPECT_EQ(std::vector<std::string>(rsp.vs_uuids().begin(), rsp.vs_uuids().end()),
            std::vector<std::string>{"vs-a"});
  auto stream = Se("se-1").Subscribe(1);
  ASSERT_TRUE(testing::WaitFor([&] { return store().FindSe("se-1")->ClientCount() == 1; }));
  const int64_t v = UpdatePoolP(1).back();
  ASSERT_EQ(v, 2);
  auto n = stream->Next();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->version(), 2);
  EXPECT_EQ(n->object().pool_object().name(), pool_p_.name());
}

}  // namespace
}  // namespace kuv::controller::sedatastore
