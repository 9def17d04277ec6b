// A reload whose load lacks objects, against real redis, PostgreSQL and
// gRPC: what the load holds is installed at once and changes go on reaching
// the SEs while the datastore keeps changing; only what it lacks waits, and
// goes once a load long enough later lacks it too. The loads that follow
// run off the diff watcher, so a datastore that stalls under them holds no
// live delivery, and says so once.
#include <atomic>
#include <thread>

#include <algorithm>
#include <functional>

#include "infra/diff.h"
#include "infra/redis_client.h"
#include "tests/sedatastore/db/hold_at_line.h"
#include "tests/sedatastore/db/mirror_se.h"
#include "tests/sedatastore/db/paused.h"
#include "tests/sedatastore/db/served_fixture.h"
#include "tests/support/log_capture.h"

namespace kuv::controller::sedatastore {
namespace {

constexpr int kExtraPools = 60;

// The lines of at least severity that contain text.
size_t Count(const testing::LogCapture& log, google::LogSeverity severity, const std::string& text) {
  size_t n = 0;
  for (const auto& line : log.Lines()) n += line.severity >= severity && line.text.find(text) != std::string::npos;
  return n;
}

class SeDatastoreFollowUp : public ServedSds {
 protected:
  // The store's datastore gives a read up after this: a paused store fails
  // a read in that time.
  static constexpr std::chrono::milliseconds kReadTimeout{3000};
  void Tune(SeDatastore::Options& o) override {
    auto common = redis_->CommonWithReadTimeout(kReadTimeout);
    ASSERT_TRUE(common.ok()) << common.status();
    o.datastore = [c = *common] { return std::make_unique<infra::Datastore>(c); };
    o.reload_settle = std::chrono::milliseconds(1500);
    o.reload_settle_long = std::chrono::milliseconds(5000);
    o.take_back_every = std::chrono::milliseconds(300);
    o.take_back_for = std::chrono::seconds(120);
  }
  void SetUp() override {
    ServedSds::SetUp();
    if (HasFatalFailure()) return;
    SetClusterUuidForTest("cluster-1");
    for (int i = 0; i < kExtraPools; ++i) {
      Pool p = MakePool(Extra(i), "extra");
      ASSERT_TRUE(controller_->Put("pool", p.uuid(), &p).ok());
    }
    raw_ = std::make_unique<infra::RedisClient>(redis_->objects()->host(), redis_->objects()->port());
  }
  void TearDown() override {
    StopChurn();
    ServedSds::TearDown();
  }
  static std::string Extra(int i) { return "pool-" + std::to_string(i); }

  // An object taken out of the datastore behind the diffs' back, as an
  // emptied datastore being refilled lacks it.
  void Vanish(const std::string& table, const std::string& uuid) {
    ASSERT_TRUE(raw_->Do({"DEL", "dsobj:" + table + ":" + uuid}).ok());
    ASSERT_TRUE(raw_->Do({"SREM", "dsidx:" + table, uuid}).ok());
  }
  bool Holds(const std::string& uuid) { return store().Stored({"pool", uuid, ""}) != nullptr; }
  int ExtrasHeld(int from, int to) {
    int n = 0;
    for (int i = from; i < to; ++i) n += Holds(Extra(i));
    return n;
  }

  // Empties the diff table and records a rename of pool P as the new
  // sequence's first change, in one transaction, the datastore holding
  // the renamed pool.
  void RestartDiffTableWithRename(const std::string& name, bool put = true) {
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
  // Empties the diff table and records a rename of pool Q as the new
  // sequence's first change, in one transaction, with the given changes
  // (model, uuid, before, after) after it, and rows of pool "odd" with the
  // given payloads after them.
  struct Change {
    std::string model, uuid;
    const google::protobuf::Message* before;
    const google::protobuf::Message* after;
  };
  void RestartDiffTable(const std::vector<Change>& changes = {}, const std::vector<std::string>& payloads = {}) {
    Pool renamed = pool_q_;
    renamed.set_name("q-" + std::to_string(++restarts_));
    ASSERT_TRUE(controller_->Put("pool", "pool-q", &renamed).ok());
    auto txn = db().Begin();
    ASSERT_TRUE(txn.ok());
    ASSERT_TRUE(txn->Exec("TRUNCATE \"infrastructure_diff\"").ok());
    ASSERT_TRUE(infra::SaveDiff(*txn, "Pool", "pool-q", &pool_q_, &renamed).ok());
    for (const Change& c : changes) ASSERT_TRUE(infra::SaveDiff(*txn, c.model, c.uuid, c.before, c.after).ok());
    for (const std::string& payload : payloads) {
      ASSERT_TRUE(txn->Exec("INSERT INTO \"infrastructure_diff\" (\"version\", \"model_uuid\", \"payload\") SELECT "
                            "COALESCE(MAX(\"version\"), 0) + 1, 'Pool:odd', $1::json FROM \"infrastructure_diff\"",
                            {payload})
                      .ok());
    }
    pool_q_ = renamed;
    ASSERT_TRUE(txn->Commit().ok());
  }
  // A rename of pool P saved as the controller saves it: the datastore and
  // the diff.
  int64_t RenamePoolP(const std::string& name) {
    Pool next = pool_p_;
    next.set_name(name);
    EXPECT_TRUE(controller_->Put("pool", "pool-p", &next).ok());
    EXPECT_TRUE(controller_->RecordDiff("Pool", "pool-p", &pool_p_, &next).ok());
    pool_p_ = next;
    return controller_->NewestVersion();
  }

  // A pool created and deleted every 200 ms, each through the datastore
  // and a diff, until StopChurn.
  void StartChurn() {
    churn_ = std::jthread([this](std::stop_token stop) {
      for (int k = 0; !stop.stop_requested(); ++k) {
        const std::string uuid = "churn-" + std::to_string(k);
        Pool p = MakePool(uuid, "churn");
        if (controller_->Put("pool", uuid, &p).ok()) controller_->RecordDiff("Pool", uuid, nullptr, &p).IgnoreError();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        infra::RedisClient raw(redis_->objects()->host(), redis_->objects()->port());
        raw.Do({"DEL", "dsobj:pool:" + uuid}).IgnoreError();
        raw.Do({"SREM", "dsidx:pool", uuid}).IgnoreError();
        controller_->RecordDiff("Pool", uuid, &p, nullptr).IgnoreError();
        ++churned_;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  void StopChurn() {
    if (!churn_.joinable()) return;
    churn_.request_stop();
    churn_.join();
  }

  // SE 1 synced again after the reload and subscribed at its version.
  std::unique_ptr<testing::SeDatastoreStandin::Stream> Resubscribe() {
    SeDatastoreSyncRsp rsp;
    EXPECT_TRUE(testing::WaitFor([&] { return Se("se-1").Sync(&rsp).ok(); }));
    auto stream = Se("se-1").Subscribe(rsp.version());
    EXPECT_TRUE(testing::WaitFor([&] { return store().FindSe("se-1")->ClientCount() >= 1; }));
    return stream;
  }
  // The next notification of pool P on the stream, with its name.
  static std::optional<std::string> NextPoolPName(testing::SeDatastoreStandin::Stream& stream,
                                                  std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto n = stream.Next(left);
      if (!n) return std::nullopt;
      if (n->table() == "pool" && n->uuid() == "pool-p") return n->object().pool_object().name();
    }
  }

  std::unique_ptr<infra::RedisClient> raw_;
  std::jthread churn_;
  std::atomic<int> churned_{0};
  int restarts_ = 0;
};

bool SameContent(const Pool& a, const Pool& b) { return a.name() == b.name() && a.description() == b.description(); }
std::string Text(const std::optional<Pool>& p) { return p ? p->name() + "/" + p->description() : "<none>"; }

// Twenty of the store's objects (more than a quarter) vanish from the
// datastore and the diff table restarts, while a pool is created and
// deleted every 200 ms: the reload is installed at once (with the rename
// the new sequence records), SEs get every later change of a live
// service while the twenty are held back, a held-back pool deleted by a
// diff goes at once, and the rest go once a load the long wait later
// lacks them too, the churn going on all the while.
TEST_F(SeDatastoreFollowUp, ReloadIsInstalledAtOnceAndOnlyWhatItLacksWaits) {
  SetUpStore();
  const size_t held = store().StoreSize();
  testing::LogCapture log;
  for (int i = 0; i < 20; ++i) Vanish("pool", Extra(i));
  StartChurn();
  ASSERT_TRUE(testing::WaitFor([&] { return churned_.load() >= 3; }));
  const auto cut = std::chrono::steady_clock::now();
  RestartDiffTableWithRename("renamed-at-cut");

  // Installed with what the load held, at once: the churn does not hold it.
  ASSERT_TRUE(testing::WaitFor([&] { return log.Contains(google::GLOG_INFO, "loaded again at version "); },
                               std::chrono::seconds(10)));
  // The twenty, and perhaps a churned pool the store held at the cut.
  EXPECT_TRUE(log.Contains(google::GLOG_WARNING, " it lacks are kept until a load 5s later lacks them too"))
      << "held " << held;
  EXPECT_EQ(dynamic_cast<const Pool&>(*store().Stored({"pool", "pool-p", ""})).name(), "renamed-at-cut");
  EXPECT_EQ(ExtrasHeld(0, 20), 20);

  // Changes reach the SEs during the hold.
  auto stream = Resubscribe();
  for (int r = 0; r < 3; ++r) {
    const std::string name = "live-" + std::to_string(r);
    RenamePoolP(name);
    EXPECT_EQ(NextPoolPName(*stream, std::chrono::seconds(5)).value_or("<none>"), name);
  }
  // A held-back object whose delete comes as a diff goes with it.
  Pool gone = MakePool(Extra(0), "extra");
  ASSERT_TRUE(controller_->RecordDiff("Pool", Extra(0), &gone, nullptr).ok());
  ASSERT_TRUE(StoreCaughtUp());
  EXPECT_FALSE(Holds(Extra(0)));
  EXPECT_EQ(ExtrasHeld(1, 20), 19);
  const bool early = std::chrono::steady_clock::now() - cut < std::chrono::seconds(4);
  EXPECT_TRUE(!early || !log.Contains(google::GLOG_WARNING, "the reload dropped "));

  // The others go once a load the long wait after the first lacks them,
  // whatever the churn does meanwhile.
  ASSERT_TRUE(testing::WaitFor([&] { return ExtrasHeld(1, 20) == 0; }, std::chrono::seconds(30)));
  EXPECT_GE(std::chrono::steady_clock::now() - cut, std::chrono::seconds(5));
  EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "the reload dropped "));
  EXPECT_EQ(ExtrasHeld(20, kExtraPools), kExtraPools - 20);
  EXPECT_TRUE(Holds("pool-q"));
  StopChurn();
  ASSERT_TRUE(StoreCaughtUp());
  EXPECT_EQ(store().StoreSize(), held - 20);
  RenamePoolP("after");
  EXPECT_EQ(NextPoolPName(*stream, std::chrono::seconds(5)).value_or("<none>"), "after");
}

// A reload whose install takes longer than the wait for what its load
// lacks (the rebuild of every SE's views takes seconds with a large fleet;
// here its line is held that long): the wait runs from the moment the SEs
// are sent to sync, once the install is done, so what was held back is
// kept for the whole wait after the SEs can sync against it, not dropped
// as soon as they can.
TEST_F(SeDatastoreFollowUp, TheWaitForWhatAReloadLacksRunsFromTheMomentTheSesAreSentToSync) {
  VirtualService vs = MakeVs("vs-x", "pool-p");
  VirtualServiceRuntime rt = MakeRuntime("vs-x", {{"se-1"}});
  ASSERT_TRUE(controller_->Put("virtualservice", "vs-x", &vs, &rt).ok());
  SetUpStore();
  testing::LogCapture log;
  Vanish("virtualservice", "vs-x");
  std::chrono::steady_clock::time_point installed;
  {
    HoldAtLine slow_install("the 2 it lacks are kept until a load 1.5s later");
    RestartDiffTable();
    ASSERT_TRUE(slow_install.WaitReached());
    // Twice the wait, with the store's lock held, as a slow rebuild holds it.
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }
  ASSERT_TRUE(testing::WaitFor([&] { return log.Contains(google::GLOG_INFO, "loaded again at version "); }));
  installed = std::chrono::steady_clock::now();
  ASSERT_NE(store().Stored({"virtualservice", "vs-x", ""}), nullptr);
  ASSERT_TRUE(testing::WaitFor([&] { return log.Contains(google::GLOG_WARNING, "the reload dropped 2 objects"); },
                               std::chrono::seconds(20)));
  const auto kept = std::chrono::steady_clock::now() - installed;
  EXPECT_GE(kept, std::chrono::milliseconds(1200))
      << "dropped " << std::chrono::duration_cast<std::chrono::milliseconds>(kept).count()
      << " ms after the SEs were sent to sync";
  EXPECT_EQ(store().Stored({"virtualservice", "vs-x", ""}), nullptr);
}

// A few held-back objects that a later load finds again are kept, with the
// content the datastore holds now: nothing is dropped, and the SEs that
// place a changed one are told.
TEST_F(SeDatastoreFollowUp, HeldBackObjectsThatComeBackAreKeptWithTheirCurrentContent) {
  SetUpStore();
  testing::LogCapture log;
  auto stream = Resubscribe();
  Pool before = pool_p_;
  Vanish("pool", "pool-p");
  Vanish("pool", Extra(1));
  RestartDiffTableWithRename("renamed-at-cut", /*put=*/false);
  ASSERT_TRUE(testing::WaitFor([&] { return log.Contains(google::GLOG_INFO, "loaded again at version "); },
                               std::chrono::seconds(10)));
  ASSERT_TRUE(log.Contains(google::GLOG_WARNING, "the 2 it lacks are kept until a load 1.5s later"));
  EXPECT_EQ(dynamic_cast<const Pool&>(*store().Stored({"pool", "pool-p", ""})).name(), before.name());
  stream = Resubscribe();
  // Back, renamed behind the diffs' back (a refill with newer content).
  Pool back = before;
  back.set_name("refilled");
  ASSERT_TRUE(controller_->Put("pool", "pool-p", &back).ok());
  Pool extra = MakePool(Extra(1), "extra");
  ASSERT_TRUE(controller_->Put("pool", Extra(1), &extra).ok());
  EXPECT_EQ(NextPoolPName(*stream, std::chrono::seconds(10)).value_or("<none>"), "refilled");
  ASSERT_TRUE(testing::WaitFor([&] { return log.Contains(google::GLOG_INFO, "kept 2 held-back objects"); }));
  EXPECT_TRUE(Holds(Extra(1)));
  EXPECT_FALSE(log.Contains(google::GLOG_WARNING, "the reload dropped "));
}

// After held-back objects went, the take-back loads every 300 ms; the
// objects redis stalls across rounds: every save still reaches the SE at
// once (the diff watcher never waits on such a load), the failed loads say
// so once, and once the store answers the rounds go on quietly.
TEST_F(SeDatastoreFollowUp, StalledTakeBackHoldsNoLiveSaveAndSaysSoOnce) {
  SetUpStore();
  testing::LogCapture log;
  Vanish("pool", Extra(1));
  Vanish("pool", Extra(2));
  RestartDiffTableWithRename("renamed-at-cut");
  ASSERT_TRUE(testing::WaitFor([&] { return log.Contains(google::GLOG_WARNING, "the reload dropped 2 objects"); },
                               std::chrono::seconds(20)));
  auto stream = Resubscribe();
  // Rounds with nothing found say nothing.
  testing::LogCapture quiet;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (const auto& line : quiet.Lines()) {
    EXPECT_EQ(line.text.find("loading again"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("took back"), std::string::npos) << line.text;
  }

  std::optional<Paused> paused;
  paused.emplace(redis_->objects()->pid());
  ASSERT_TRUE(paused->ok());
  const auto stalled = std::chrono::steady_clock::now();
  // Saves through the diff table alone (the datastore does not answer).
  int saves = 0;
  while (std::chrono::steady_clock::now() - stalled < std::chrono::seconds(8)) {
    Pool next = pool_p_;
    next.set_name("stalled-" + std::to_string(++saves));
    ASSERT_TRUE(controller_->RecordDiff("Pool", "pool-p", &pool_p_, &next).ok());
    pool_p_ = next;
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(NextPoolPName(*stream, std::chrono::milliseconds(1500)).value_or("<none>"), next.name())
        << "save " << saves << " waited "
        << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count()
        << " ms";
  }
  ASSERT_TRUE(testing::WaitFor(
      [&] { return log.Contains(google::GLOG_WARNING, "loading again to look for held-back or dropped objects failed"); },
      std::chrono::seconds(10)));
  paused->Resume();
  ASSERT_TRUE(testing::WaitFor([&] { return log.Contains(google::GLOG_INFO, "succeeded again"); },
                               std::chrono::seconds(20)));
  EXPECT_EQ(Count(log, google::GLOG_WARNING, "loading again to look for held-back or dropped objects failed"), 1u);
  // The store answers again, and what comes back is taken back.
  Pool extra = MakePool(Extra(1), "extra");
  ASSERT_TRUE(controller_->Put("pool", Extra(1), &extra).ok());
  ASSERT_TRUE(testing::WaitFor([&] { return Holds(Extra(1)); }, std::chrono::seconds(10)));
  // Said once the round that took it back has ended, after the object is in.
  EXPECT_TRUE(testing::WaitFor([&] { return log.Contains(google::GLOG_WARNING, "took back 1 dropped objects"); }));
}


// A held-back pool that the datastore holds again with other content, as
// made again (a create row) or refilled behind the diffs' back, and is then
// renamed (an update row): the store and the SE hold the datastore's
// content, and at no moment is the SE served a content the datastore never
// held (the rename applied to the copy kept from before, or undone from
// it). The SE is held between its sync after the reload and its read at
// the sync's version, so that it reads the pool only after the rename was
// applied, while the objects redis is paused (the updated pool cannot be
// read in meanwhile).
struct ComesBack {
  const char* name;
  bool create_row;
};
class SeDatastoreHeldBackChange : public SeDatastoreFollowUp, public ::testing::WithParamInterface<ComesBack> {};

TEST_P(SeDatastoreHeldBackChange, IsServedAsTheDatastoreHoldsItNeverAsItsKeptCopyChanged) {
  pool_p_.set_description("hdr-A");
  ASSERT_TRUE(controller_->Put("pool", "pool-p", &pool_p_).ok());
  SetUpStore();
  std::vector<Pool> held_ever = {pool_p_};
  MirrorSe se1(Se("se-1"), {"pool-p"});
  ASSERT_TRUE(testing::WaitFor([&] { return se1.PoolNow("pool-p").has_value(); })) << Text(se1.PoolNow("pool-p"));
  // Subscribed before the reload, which ends the stream: the SE syncs again.
  ASSERT_TRUE(testing::WaitFor([&] { return store().FindSe("se-1")->ClientCount() >= 1; }));
  const int synced = se1.Syncs();
  se1.HoldAfterSync();
  testing::LogCapture log;
  Vanish("pool", "pool-p");
  RestartDiffTable();
  ASSERT_TRUE(testing::WaitFor([&] { return log.Contains(google::GLOG_INFO, "loaded again at version "); }));
  ASSERT_TRUE(log.Contains(google::GLOG_WARNING, "the 1 it lacks are kept until a load"));
  ASSERT_TRUE(testing::WaitFor([&] { return se1.HeldAfterSync().has_value(); }));

  Pool b = MakePool("pool-p", "p-B");
  b.set_description("hdr-B");
  ASSERT_TRUE(controller_->Put("pool", "pool-p", &b).ok());
  held_ever.push_back(b);
  if (GetParam().create_row) ASSERT_TRUE(controller_->RecordDiff("Pool", "pool-p", nullptr, &b).ok());
  Pool b2 = b;
  b2.set_name("p-B2");
  ASSERT_TRUE(controller_->Put("pool", "pool-p", &b2).ok());
  held_ever.push_back(b2);
  std::optional<Paused> paused;
  paused.emplace(redis_->objects()->pid());
  ASSERT_TRUE(paused->ok());
  ASSERT_TRUE(controller_->RecordDiff("Pool", "pool-p", &b, &b2).ok());
  ASSERT_TRUE(StoreCaughtUp());
  se1.ReadOn();
  ASSERT_TRUE(testing::WaitFor([&] { return se1.Syncs() > synced; }));
  paused->Resume();

  auto stored = [&]() -> std::optional<Pool> {
    auto p = std::dynamic_pointer_cast<const Pool>(store().Stored({"pool", "pool-p", ""}));
    if (p == nullptr) return std::nullopt;
    return *p;
  };
  EXPECT_TRUE(testing::WaitFor([&] { return stored() && SameContent(*stored(), b2); }, std::chrono::seconds(20)))
      << Text(stored());
  EXPECT_TRUE(testing::WaitFor([&] { auto p = se1.PoolNow("pool-p"); return p && SameContent(*p, b2); }))
      << Text(se1.PoolNow("pool-p"));
  // It stays so past the follow-up loads.
  ASSERT_TRUE(StoreCaughtUp());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_TRUE(stored() && SameContent(*stored(), b2)) << Text(stored());
  for (const Pool& served : se1.Served("pool-p")) {
    EXPECT_TRUE(std::any_of(held_ever.begin(), held_ever.end(), [&](const Pool& p) { return SameContent(p, served); }))
        << "served " << Text(served);
  }
  EXPECT_FALSE(log.Contains(google::GLOG_ERROR, "tried to create pb, but already had pb"));
  EXPECT_EQ(store().SkippedDiffs(), 0);
  EXPECT_TRUE(log.Contains(google::GLOG_WARNING, GetParam().create_row
                                                     ? "creates pool pool-p, held back since a reload"
                                                     : "updates pool pool-p, held back since a reload"));
}

INSTANTIATE_TEST_SUITE_P(Cases, SeDatastoreHeldBackChange,
                         ::testing::Values(ComesBack{"MadeAgain", true}, ComesBack{"RefilledBehindTheDiffs", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A change the store makes without a diff row after a reload, while an SE
// is between its Sync and its Subscribe: a held-back service dropped once
// a later load lacks it too, or a held-back pool kept with the other
// content the datastore holds again. The SE synced and read against the
// store as it was, and subscribes at the version the change was made at,
// past which no row brings it: it is told at its Subscribe (without a sync
// more), as an SE subscribed all along is told at once.
struct WithoutARow {
  const char* name;
  bool dropped;  // else kept with other content
};
// Held back long enough to freeze the datastore before the first
// follow-up load.
class SeDatastoreHeldLonger : public SeDatastoreFollowUp {
 protected:
  void Tune(SeDatastore::Options& o) override {
    SeDatastoreFollowUp::Tune(o);
    o.reload_settle = std::chrono::milliseconds(4000);
  }
  // With the objects redis frozen, so that no follow-up load can look,
  // until se has synced against the store that still holds what the
  // reload's load lacked and waits to subscribe; synced then holds of what
  // it read.
  // The store set up with vs-x, over pool P, placed on SE 1 and SE 2.
  void SetUpWithVsXOnBoth() {
    VirtualService vs = MakeVs("vs-x", "pool-p");
    VirtualServiceRuntime rt = MakeRuntime("vs-x", {{"se-1"}, {"se-2"}});
    ASSERT_TRUE(controller_->Put("virtualservice", "vs-x", &vs, &rt).ok());
    SetUpStore();
  }
  void SyncWhileTheDatastoreIsFrozen(const MirrorSe& se, const std::function<bool()>& synced) {
    const pid_t objects = redis_->objects()->pid();
    Paused frozen(objects);
    ASSERT_TRUE(frozen.ok() && testing::WaitFor([&] { return testing::AllThreadsStopped(objects); }));
    ASSERT_TRUE(testing::WaitFor([&] { return se.HeldAfterSync().has_value(); }));
    ASSERT_TRUE(synced());
  }
};
class SeDatastoreChangeWithoutARow : public SeDatastoreHeldLonger, public ::testing::WithParamInterface<WithoutARow> {};

TEST_P(SeDatastoreChangeWithoutARow, ReachesAnSeBetweenItsSyncAndItsSubscribe) {
  ASSERT_NO_FATAL_FAILURE(SetUpWithVsXOnBoth());
  MirrorSe se1(Se("se-1"), {"pool-p"}), se2(Se("se-2"), {"pool-p"});
  auto as_before = [&](const MirrorSe& se) {
    auto p = se.PoolNow("pool-p");
    return se.Services().contains("vs-x") && p && p->name() == "p";
  };
  ASSERT_TRUE(testing::WaitFor([&] { return as_before(se1) && as_before(se2); }));
  ASSERT_TRUE(testing::WaitFor([&] { return store().FindSe("se-2")->ClientCount() >= 1; }));
  se1.HoldBeforeSubscribe();
  testing::LogCapture log;
  Vanish(GetParam().dropped ? "virtualservice" : "pool", GetParam().dropped ? "vs-x" : "pool-p");
  RestartDiffTable();
  ASSERT_TRUE(testing::WaitFor([&] { return log.Contains(google::GLOG_INFO, "loaded again at version "); }));
  Pool back = pool_p_;
  back.set_name("p-back");
  // Back in the datastore behind the diffs' back, before a follow-up load
  // looks.
  if (!GetParam().dropped) ASSERT_TRUE(controller_->Put("pool", "pool-p", &back).ok());
  ASSERT_NO_FATAL_FAILURE(SyncWhileTheDatastoreIsFrozen(se1, [&] { return as_before(se1); }));
  const int syncs = se1.Syncs();
  if (GetParam().dropped) {
    ASSERT_TRUE(testing::WaitFor(
        [&] { return log.Contains(google::GLOG_WARNING, "the reload dropped 2 objects"); }, std::chrono::seconds(30)));
  } else {
    ASSERT_TRUE(testing::WaitFor(
        [&] { return log.Contains(google::GLOG_INFO, "kept 1 held-back objects that the datastore holds again (1 changed"); },
        std::chrono::seconds(30)));
  }
  ASSERT_EQ(se1.HeldAfterSync(), store().CurrVersion());
  auto as_now = [&](const MirrorSe& se) {
    if (GetParam().dropped) return !se.Services().contains("vs-x") && se.Services().contains("vs-a") == (&se == &se1);
    auto p = se.PoolNow("pool-p");
    return se.Services().contains("vs-x") && p && p->name() == "p-back";
  };
  EXPECT_TRUE(testing::WaitFor([&] { return as_now(se2); }));
  se1.ReadOn();
  EXPECT_TRUE(testing::WaitFor([&] { return as_now(se1); }))
      << "se-1 holds vs-x: " << se1.Services().contains("vs-x") << ", pool-p " << Text(se1.PoolNow("pool-p"));
  EXPECT_EQ(se1.Syncs(), syncs);
}

INSTANTIATE_TEST_SUITE_P(Cases, SeDatastoreChangeWithoutARow,
                         ::testing::Values(WithoutARow{"ServiceDropped", true}, WithoutARow{"KeptWithOtherContent", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The same drop of a held-back service, told to an SE that synced before
// it and subscribes after it and after a rename committed past it, whose
// link breaks once as it reads: right before the note of the drop (it never
// reads it), right after it, or right after the rename's row that comes
// after it. The SE comes back at the version it reached, at once or once
// the role has restarted plainly: told again until it shows it read the
// note, it drops the service, syncing only if the restarted role cannot
// take it back at that version. So does an SE that reads every
// notification and acknowledges each version.
struct BreakCase {
  const char* name;
  enum class At { kBeforeTheNote, kAfterTheNote, kAfterTheRowPastIt } at;
  bool restart;
};
class SeDatastoreNoteShownRead : public SeDatastoreHeldLonger, public ::testing::WithParamInterface<BreakCase> {};

TEST_P(SeDatastoreNoteShownRead, AnSeWhoseLinkBreaksAtTheNoteDropsTheServiceForGood) {
  ASSERT_NO_FATAL_FAILURE(SetUpWithVsXOnBoth());
  MirrorSe se1(Se("se-1"), {"pool-p"}, /*resubscribe=*/true), se2(Se("se-2"), {"pool-p"}, /*resubscribe=*/true);
  se2.AcknowledgeVersions();
  auto holds = [](const MirrorSe& se, bool vs_x, const std::string& pool) {
    auto p = se.PoolNow("pool-p");
    return se.Services().contains("vs-x") == vs_x && p && p->name() == pool;
  };
  ASSERT_TRUE(testing::WaitFor([&] { return holds(se1, true, "p") && holds(se2, true, "p"); }));
  ASSERT_TRUE(testing::WaitFor([&] { return store().FindSe("se-2")->ClientCount() >= 1; }));
  se1.HoldBeforeSubscribe();
  testing::LogCapture log;
  Vanish("virtualservice", "vs-x");
  RestartDiffTable();
  ASSERT_TRUE(testing::WaitFor([&] { return log.Contains(google::GLOG_INFO, "loaded again at version "); }));
  ASSERT_NO_FATAL_FAILURE(SyncWhileTheDatastoreIsFrozen(se1, [&] { return se1.Services().contains("vs-x"); }));
  ASSERT_TRUE(testing::WaitFor([&] { return log.Contains(google::GLOG_WARNING, "the reload dropped 2 objects"); },
                               std::chrono::seconds(30)));
  const int64_t dropped_at = store().CurrVersion();
  // A row past the drop, which SE 1's fast-forward reaches.
  const int64_t renamed_at = RenamePoolP("past-the-drop");
  ASSERT_TRUE(StoreCaughtUp());
  ASSERT_GT(renamed_at, dropped_at);
  auto is_note = [](const SeDatastoreNotification& n) {
    return n.table() == "virtualservicese" && n.uuid() == "vs-x" && !n.has_object();
  };
  auto is_rename = [renamed_at](const SeDatastoreNotification& n) {
    return n.table() == "pool" && n.version() == renamed_at;
  };
  using At = BreakCase::At;
  const At at = GetParam().at;
  se1.BreakAt(at == At::kAfterTheRowPastIt ? std::function<bool(const SeDatastoreNotification&)>(is_rename)
                                           : std::function<bool(const SeDatastoreNotification&)>(is_note),
              at != At::kBeforeTheNote, GetParam().restart);
  const int syncs = se1.Syncs();
  se1.ReadOn();
  ASSERT_TRUE(testing::WaitFor([&] { return se1.Broke().has_value(); })) << "the link never broke";
  if (GetParam().restart) {
    StopRole();
    StartRole();
    se1.ReadOn();
  }
  EXPECT_TRUE(testing::WaitFor([&] { return holds(se1, false, "past-the-drop"); }))
      << "se-1 holds vs-x: " << se1.Services().contains("vs-x") << ", pool-p " << Text(se1.PoolNow("pool-p"))
      << "; it broke at version " << *se1.Broke() << ", the drop at " << dropped_at;
  // SE 2, with no service over pool P left, is not told of its renames.
  EXPECT_TRUE(testing::WaitFor([&] { return !se2.Services().contains("vs-x"); }));
  // Without a restart it needs no sync: it is told again at its Subscribe.
  if (!GetParam().restart) EXPECT_EQ(se1.Syncs(), syncs);
  // And stays so: a later change reaches both, and a restart takes nothing
  // back.
  RenamePoolP("later");
  StopRole();
  StartRole();
  RenamePoolP("after-a-restart");
  EXPECT_TRUE(testing::WaitFor([&] { return holds(se1, false, "after-a-restart"); }))
      << "se-1 holds vs-x: " << se1.Services().contains("vs-x") << ", pool-p " << Text(se1.PoolNow("pool-p"));
  EXPECT_FALSE(se2.Services().contains("vs-x"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SeDatastoreNoteShownRead,
    ::testing::Values(BreakCase{"BeforeTheNote", BreakCase::At::kBeforeTheNote, false},
                      BreakCase{"BeforeTheNoteThenARestart", BreakCase::At::kBeforeTheNote, true},
                      BreakCase{"AfterTheNote", BreakCase::At::kAfterTheNote, false},
                      BreakCase{"AfterTheNoteThenARestart", BreakCase::At::kAfterTheNote, true},
                      BreakCase{"AfterTheRowPastIt", BreakCase::At::kAfterTheRowPastIt, false},
                      BreakCase{"AfterTheRowPastItThenARestart", BreakCase::At::kAfterTheRowPastIt, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Held-back objects updated by diffs while the objects redis is stalled:
// the diffs of other objects are applied meanwhile (the reads wait off the
// diff watcher), the failed read is said once, and once the store answers
// the object the datastore holds is read in with its content, while one it
// does not hold is held back again and goes once a later load lacks it.
TEST_F(SeDatastoreFollowUp, UpdatedHeldBackObjectsAreReadOnceTheDatastoreAnswers) {
  pool_p_.set_description("hdr-A");
  ASSERT_TRUE(controller_->Put("pool", "pool-p", &pool_p_).ok());
  SetUpStore();
  testing::LogCapture log;
  Vanish("pool", "pool-p");
  Vanish("pool", Extra(1));
  RestartDiffTable();
  ASSERT_TRUE(testing::WaitFor([&] { return log.Contains(google::GLOG_INFO, "loaded again at version "); }));
  const int64_t before_update = controller_->NewestVersion();
  Pool b = MakePool("pool-p", "p-B");
  b.set_description("hdr-B");
  Pool b2 = b;
  b2.set_name("p-B2");
  ASSERT_TRUE(controller_->Put("pool", "pool-p", &b2).ok());

  std::optional<Paused> paused;
  paused.emplace(redis_->objects()->pid());
  ASSERT_TRUE(paused->ok());
  ASSERT_TRUE(controller_->RecordDiff("Pool", "pool-p", &b, &b2).ok());
  Pool extra = MakePool(Extra(1), "extra"), extra2 = extra;
  extra2.set_name("extra-2");
  ASSERT_TRUE(controller_->RecordDiff("Pool", Extra(1), &extra, &extra2).ok());
  Pool other = MakePool(Extra(2), "extra"), renamed = other;
  renamed.set_name("renamed-while-stalled");
  ASSERT_TRUE(controller_->RecordDiff("Pool", Extra(2), &other, &renamed).ok());
  ASSERT_TRUE(StoreCaughtUp());
  auto name = [&](const std::string& uuid) {
    auto p = std::dynamic_pointer_cast<const Pool>(store().Stored({"pool", uuid, ""}));
    return p == nullptr ? std::string("<none>") : p->name() + "/" + p->description();
  };
  EXPECT_EQ(name(Extra(2)), "renamed-while-stalled/");
  // Served as kept meanwhile, at the version before the update too: the
  // update never reached the kept copy, and undone from it would give
  // "p-B/hdr-A", a pool nobody held.
  EXPECT_EQ(name("pool-p"), "p/hdr-A");
  auto& se1 = Se("se-1");
  // As the reload asks of every SE.
  SeDatastoreSyncRsp synced;
  ASSERT_TRUE(se1.Sync(&synced).ok());
  for (const int64_t at : {before_update, controller_->NewestVersion()}) {
    SeDatastoreObject got;
    grpc::Status s = se1.Get("pool", "pool-p", at, &got);
    ASSERT_TRUE(s.ok()) << s.error_message();
    EXPECT_EQ(got.pool_object().name() + "/" + got.pool_object().description(), "p/hdr-A") << "at " << at;
  }
  ASSERT_TRUE(testing::WaitFor(
      [&] { return log.Contains(google::GLOG_WARNING, "reading updated held-back objects from the datastore failed: "); },
      std::chrono::seconds(20)));
  paused->Resume();
  EXPECT_TRUE(testing::WaitFor([&] { return name("pool-p") == "p-B2/hdr-B"; }, std::chrono::seconds(20)))
      << name("pool-p");
  EXPECT_TRUE(testing::WaitFor([&] {
    return log.Contains(google::GLOG_INFO, "read 2 updated held-back objects from the datastore (1 of them not there: "
                                           "held back again)");
  }));
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, "reading updated held-back objects from the datastore succeeded again"));
  EXPECT_EQ(Count(log, google::GLOG_WARNING, "reading updated held-back objects from the datastore failed: "), 1u);
  EXPECT_TRUE(testing::WaitFor([&] { return !Holds(Extra(1)); }, std::chrono::seconds(20)));
  EXPECT_EQ(name("pool-p"), "p-B2/hdr-B");
}

// A service placed on two SEs is deleted with its row lost, made again on
// one of them and its runtime then changed: the service made again has
// none of the old placement, so the other SE drops it and the store holds
// the runtime the datastore holds.
TEST_F(SeDatastoreFollowUp, AServiceMadeAgainWhileHeldBackIsPlacedAsItsNewRuntimeSays) {
  VirtualService vs = MakeVs("vs-r");
  VirtualServiceRuntime both = MakeRuntime("vs-r", {{"se-1"}, {"se-2"}});
  ASSERT_TRUE(controller_->Put("virtualservice", "vs-r", &vs, &both).ok());
  SetUpStore();
  MirrorSe se1(Se("se-1"), {}), se2(Se("se-2"), {});
  ASSERT_TRUE(testing::WaitFor([&] { return se1.Services().contains("vs-r") && se2.Services().contains("vs-r"); }));
  testing::LogCapture log;
  Vanish("virtualservice", "vs-r");
  RestartDiffTable();
  ASSERT_TRUE(testing::WaitFor([&] { return log.Contains(google::GLOG_INFO, "loaded again at version "); }));
  ASSERT_TRUE(log.Contains(google::GLOG_WARNING, "the 2 it lacks are kept until a load"));

  VirtualServiceRuntime one = MakeRuntime("vs-r", {{"se-1"}});
  ASSERT_TRUE(controller_->Put("virtualservice", "vs-r", &vs, &one).ok());
  ASSERT_TRUE(controller_->RecordDiff("VirtualService", "vs-r", nullptr, &vs).ok());
  ASSERT_TRUE(controller_->RecordDiff("VirtualServiceRuntime", "vs-r", nullptr, &one).ok());
  VirtualServiceRuntime changed = one;
  changed.mutable_vip_runtime(0)->mutable_se_list(0)->set_vcpus(2);
  ASSERT_TRUE(controller_->Put("virtualservice", "vs-r", &vs, &changed).ok());
  ASSERT_TRUE(controller_->RecordDiff("VirtualServiceRuntime", "vs-r", &one, &changed).ok());

  // SE 1 catches up through the versions in between (at the create of the
  // service, before its runtime's, it is placed nowhere).
  EXPECT_TRUE(testing::WaitFor(
      [&] { return !se2.Services().contains("vs-r") && se1.Services().contains("vs-r"); }, std::chrono::seconds(20)))
      << "se-1 holds it: " << se1.Services().contains("vs-r") << ", se-2: " << se2.Services().contains("vs-r");
  ASSERT_TRUE(StoreCaughtUp());
  auto rt = std::dynamic_pointer_cast<const VirtualServiceRuntime>(store().Stored({"virtualserviceruntime", "vs-r", ""}));
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->ShortDebugString(), changed.ShortDebugString());
  EXPECT_EQ(store().SkippedDiffs(), 0);
  // And stays so past the follow-up loads.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_FALSE(se2.Services().contains("vs-r"));
  EXPECT_TRUE(se1.Services().contains("vs-r"));
}

// Services and pools deleted through diff rows while a reload loads, or in
// the restart's own transaction: their removal is what those rows say, so
// nothing of them is held back. The store lacks them as the reload is
// installed, the SEs' first Sync after it no longer lists them, and no
// follow-up load looks for them.
struct DeletedDuringReload {
  const char* name;
  bool in_restart;
};
class SeDatastoreDeletedDuringReload : public SeDatastoreFollowUp,
                                       public ::testing::WithParamInterface<DeletedDuringReload> {};

TEST_P(SeDatastoreDeletedDuringReload, IsRemovedAtTheInstallAndNotHeldBack) {
  constexpr int kDeleted = 5;
  std::vector<VirtualService> services;
  std::vector<Pool> pools;
  for (int i = 0; i < kDeleted; ++i) {
    pools.push_back(MakePool("pool-d" + std::to_string(i), "d"));
    services.push_back(MakeVs("vs-d" + std::to_string(i), pools.back().uuid()));
    VirtualServiceRuntime rt = MakeRuntime(services.back().uuid(), {{"se-1"}, {"se-2"}});
    ASSERT_TRUE(controller_->Put("pool", pools.back().uuid(), &pools.back()).ok());
    ASSERT_TRUE(controller_->Put("virtualservice", services.back().uuid(), &services.back(), &rt).ok());
  }
  SetUpStore();
  const size_t held = store().StoreSize();
  MirrorSe se1(Se("se-1"), {}), se2(Se("se-2"), {});
  auto lists_deleted = [&](const MirrorSe& se) {
    const std::set<std::string> now = se.Services();
    return std::any_of(services.begin(), services.end(), [&](const auto& vs) { return now.contains(vs.uuid()); });
  };
  ASSERT_TRUE(testing::WaitFor([&] { return se1.Services().size() == kDeleted + 1 && se2.Services().size() == kDeleted; }));
  const int syncs1 = se1.Syncs(), syncs2 = se2.Syncs();
  testing::LogCapture log;
  std::vector<Change> deletes;
  for (int i = 0; i < kDeleted; ++i) {
    deletes.push_back({"VirtualService", services[i].uuid(), &services[i], nullptr});
    deletes.push_back({"Pool", pools[i].uuid(), &pools[i], nullptr});
  }
  auto delete_objects = [&] {
    for (int i = 0; i < kDeleted; ++i) {
      ASSERT_TRUE(ds_->Delete("virtualservice", services[i].uuid()).ok());
      ASSERT_TRUE(ds_->Delete("pool", pools[i].uuid()).ok());
    }
  };
  if (GetParam().in_restart) {
    delete_objects();
    // Rows that change no object among them, read past.
    RestartDiffTable(deletes, {"\"not an object\"", "[1]", "{\"create\":null}", "{}"});
  } else {
    // An SE the store does not know yet: the reload's load reads it (and
    // logs it) after the diff table's version and before the objects, and is
    // held there while the deletes are saved, row after row. Nothing is
    // logged meanwhile (the held line holds the log).
    ServiceEngine se3 = MakeSeObject("se-3", "cloud-1");
    ASSERT_TRUE(controller_->Put("serviceengine", "se-3", &se3).ok());
    std::vector<infra::Diff> rows;
    for (const Change& c : deletes) {
      auto d = infra::MakeDiff(c.model, c.uuid, c.before, c.after);
      ASSERT_TRUE(d.ok() && d->has_value());
      rows.push_back(**d);
    }
    HoldAtLine hold("Made se: {uuid:se-3 ");
    RestartDiffTable();
    ASSERT_TRUE(hold.WaitReached());
    delete_objects();
    for (const infra::Diff& d : rows) {
      auto txn = db().Begin();
      ASSERT_TRUE(txn.ok());
      ASSERT_TRUE(txn->Exec("INSERT INTO \"infrastructure_diff\" (\"version\", \"model_uuid\", \"payload\") SELECT "
                            "COALESCE(MAX(\"version\"), 0) + 1, $1, $2::json FROM \"infrastructure_diff\"",
                            {d.model_uuid, d.payload})
                      .ok());
      ASSERT_TRUE(txn->Commit().ok());
    }
    hold.Release();
  }
  ASSERT_TRUE(testing::WaitFor([&] { return log.Contains(google::GLOG_INFO, "loaded again at version "); }));
  // Gone with the install itself.
  for (int i = 0; i < kDeleted; ++i) {
    EXPECT_EQ(store().Stored({"virtualservice", services[i].uuid(), ""}), nullptr) << services[i].uuid();
    EXPECT_EQ(store().Stored({"virtualserviceruntime", services[i].uuid(), ""}), nullptr) << services[i].uuid();
    EXPECT_EQ(store().Stored({"pool", pools[i].uuid(), ""}), nullptr) << pools[i].uuid();
  }
  EXPECT_EQ(store().StoreSize(), held - 3 * kDeleted);
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, "the " + std::to_string(3 * kDeleted) +
                                                  " objects the load lacks whose delete the diff table records are "
                                                  "removed"));
  EXPECT_FALSE(log.Contains(google::GLOG_WARNING, " it lacks are kept until a load "));
  // Each SE's first Sync after the install (which ended their streams)
  // lists none of them.
  ASSERT_TRUE(testing::WaitFor([&] { return se1.Syncs() > syncs1 && se2.Syncs() > syncs2; }));
  EXPECT_FALSE(lists_deleted(se1));
  EXPECT_FALSE(lists_deleted(se2));
  EXPECT_TRUE(se1.Services().contains("vs-a"));
  // Nothing is looked for afterwards.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_FALSE(log.Contains(google::GLOG_WARNING, "the reload dropped "));
}

INSTANTIATE_TEST_SUITE_P(Cases, SeDatastoreDeletedDuringReload,
                         ::testing::Values(DeletedDuringReload{"InTheRestartsTransaction", true},
                                           DeletedDuringReload{"WhileTheReloadLoads", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A service deleted for real with its row lost while the diff table keeps
// restarting, faster than a load of the datastore takes: no follow-up load
// gets to settle it (each ends with a reload installed meanwhile), so the
// reloads' own loads do, and the SEs drop it while the restarts go on.
TEST_F(SeDatastoreFollowUp, ALostDeleteIsSettledWhileTheDiffTableKeepsRestarting) {
  // Enough objects that a load takes longer than the restarts' interval.
  constexpr int kMore = 2000;
  for (int i = 0; i < kMore; ++i) {
    Pool p = MakePool("more-" + std::to_string(i), "more");
    ASSERT_TRUE(controller_->Put("pool", p.uuid(), &p).ok());
  }
  VirtualService vs = MakeVs("vs-x");
  VirtualServiceRuntime rt = MakeRuntime("vs-x", {{"se-1"}, {"se-2"}});
  ASSERT_TRUE(controller_->Put("virtualservice", "vs-x", &vs, &rt).ok());
  SetUpStore();
  MirrorSe se1(Se("se-1"), {}), se2(Se("se-2"), {});
  ASSERT_TRUE(testing::WaitFor([&] { return se1.Services().contains("vs-x") && se2.Services().contains("vs-x"); }));
  testing::LogCapture log;
  Vanish("virtualservice", "vs-x");
  std::atomic<int> restarts{0};
  std::jthread restarter([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      RestartDiffTable();
      ++restarts;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // Checked while the restarts go on.
  const bool settled = testing::WaitFor(
      [&] {
        return store().Stored({"virtualservice", "vs-x", ""}) == nullptr && !se1.Services().contains("vs-x") &&
               !se2.Services().contains("vs-x");
      },
      std::chrono::seconds(30));
  restarter.request_stop();
  restarter.join();
  EXPECT_TRUE(settled) << "after " << restarts.load() << " restarts";
  EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "the reload dropped 2 objects"));
  EXPECT_NE(store().Stored({"virtualservice", "vs-a", ""}), nullptr);
  EXPECT_TRUE(testing::WaitFor([&] { return se1.Services().contains("vs-a"); }));
}

}  // namespace
}  // namespace kuv::controller::sedatastore
