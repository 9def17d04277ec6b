// A reload whose load lacks objects, against real redis, PostgreSQL and
// gRPC: what the load holds is installed at once and changes go on reaching
// the SEs while the datastore keeps changing; only what it lacks waits, and
// goes once a load long enough later lacks it too. The loads that follow
// run off the diff watcher, so a datastore that stalls under them holds no
// live delivery, and says so once.
#include <atomic>
#include <thread>

#include "infra/diff.h"
#include "infra/redis_client.h"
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
};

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

}  // namespace
}  // namespace kuv::controller::sedatastore
