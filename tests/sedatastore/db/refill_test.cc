// A datastore emptied and refilled while a fleet of SEs is subscribed, over
// real redis, PostgreSQL and gRPC: a reload whose load lacks objects the
// store holds keeps them until a load long enough later lacks them too, so
// a refill one object at a time or in two halves never makes an SE drop a
// live service; and what went after such a wait is taken back when it
// comes back, the SEs that place it told.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "infra/diff.h"
#include "infra/redis_client.h"
#include "tests/sedatastore/db/served_fixture.h"
#include "tests/support/log_capture.h"

namespace kuv::controller::sedatastore {
namespace {

constexpr int kFleet = 100;
constexpr int kServices = 30;
constexpr int kExtraPools = 200;

// A stand-in SE that behaves as a service engine does: it syncs, subscribes
// at the version its Sync gave, keeps the services its views and Syncs
// give, and syncs again whenever its stream ends. What it drops of the
// services it should hold is counted.
class FleetSe {
 public:
  FleetSe(testing::SeDatastoreStandin& standin, std::set<std::string> live)
      : standin_(standin), live_(std::move(live)) {
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  ~FleetSe() {
    thread_.request_stop();
    thread_.join();
  }

  std::set<std::string> Held() const {
    std::lock_guard lock(mu_);
    return held_;
  }
  bool HoldsAll() const { return Held() == live_; }
  int DroppedLive() const { return dropped_live_.load(); }
  int Syncs() const { return syncs_.load(); }
  const std::string& uuid() const { return standin_.uuid(); }

 private:
  void Drop(const std::string& uuid) {
    if (held_.erase(uuid) > 0 && live_.contains(uuid)) ++dropped_live_;
  }

  void Run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      SeDatastoreSyncRsp rsp;
      if (!standin_.Sync(&rsp).ok()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      ++syncs_;
      {
        std::lock_guard lock(mu_);
        const std::set<std::string> listed(rsp.vs_uuids().begin(), rsp.vs_uuids().end());
        for (const std::string& h : std::set<std::string>(held_)) {
          if (!listed.contains(h)) Drop(h);
        }
        held_ = listed;
      }
      auto stream = standin_.Subscribe(rsp.version());
      while (!stop.stop_requested() && !stream->Ended()) {
        std::optional<SeDatastoreNotification> n = stream->Next(std::chrono::milliseconds(100));
        if (!n || n->table() != "virtualservicese") continue;
        std::lock_guard lock(mu_);
        if (n->has_object()) {
          held_.insert(n->uuid());
        } else {
          Drop(n->uuid());
        }
      }
    }
  }

  testing::SeDatastoreStandin& standin_;
  const std::set<std::string> live_;
  mutable std::mutex mu_;
  std::set<std::string> held_;
  std::atomic<int> dropped_live_{0};
  std::atomic<int> syncs_{0};
  std::jthread thread_;
};

class SeDatastoreRefill : public ServedSds {
 protected:
  void Tune(SeDatastore::Options& o) override {
    o.reload_settle = std::chrono::milliseconds(3000);
    o.reload_settle_long = std::chrono::milliseconds(15000);
    o.take_back_every = std::chrono::milliseconds(1000);
    o.take_back_for = std::chrono::seconds(120);
  }
  void SetUp() override {
    ServedSds::SetUp();
    if (HasFatalFailure()) return;
    SetClusterUuidForTest("cluster-1");
    std::vector<Placed> everywhere;
    for (int i = 0; i < kFleet; ++i) {
      const std::string se_uuid = "fleet-" + std::to_string(i);
      ServiceEngine se = MakeSeObject(se_uuid, "cloud-1");
      auto saved = controller_->SaveThroughModel("ServiceEngine", se);
      ASSERT_TRUE(saved.ok()) << saved.status();
      ASSERT_TRUE(controller_->Put("serviceengine", se_uuid, &se).ok());
      everywhere.push_back({se_uuid});
    }
    for (int k = 0; k < kServices; ++k) {
      const std::string n = std::to_string(k);
      Pool pool = MakePool("pool-vs-" + n, "for vs-" + n);
      ASSERT_TRUE(controller_->Put("pool", pool.uuid(), &pool).ok());
      VirtualService vs = MakeVs("vs-" + n, pool.uuid());
      VirtualServiceRuntime rt = MakeRuntime(vs.uuid(), everywhere);
      ASSERT_TRUE(controller_->Put("virtualservice", vs.uuid(), &vs, &rt).ok());
      services_.insert(vs.uuid());
    }
    for (int i = 0; i < kExtraPools; ++i) {
      Pool p = MakePool("pool-" + std::to_string(i), "extra");
      ASSERT_TRUE(controller_->Put("pool", p.uuid(), &p).ok());
    }
    raw_ = std::make_unique<infra::RedisClient>(redis_->objects()->host(), redis_->objects()->port());
  }
  void TearDown() override {
    fleet_.clear();
    ServedSds::TearDown();
  }

  // Every fleet SE syncing and subscribed, each holding every service.
  void StartFleet() {
    for (int i = 0; i < kFleet; ++i) fleet_.push_back(std::make_unique<FleetSe>(Se("fleet-" + std::to_string(i)), services_));
    ASSERT_TRUE(FleetHoldsAll(std::chrono::seconds(60)));
  }
  bool FleetHoldsAll(std::chrono::milliseconds within) {
    return testing::WaitFor(
        [&] {
          return std::all_of(fleet_.begin(), fleet_.end(), [](const auto& se) { return se->HoldsAll(); });
        },
        within);
  }
  int DroppedLive() {
    int n = 0;
    for (const auto& se : fleet_) n += se->DroppedLive();
    return n;
  }
  std::string Missing() {
    std::string out;
    for (const auto& se : fleet_) {
      const std::set<std::string> held = se->Held();
      if (held != services_) out += se->uuid() + " holds " + std::to_string(held.size()) + "; ";
    }
    return out;
  }

  // The objects' keys of the datastore, dumped: each object ("dsobj:"
  // keys) apart, with its table and uuid; the rest (indexes, versions).
  struct Dumped {
    std::string key, dump, table, uuid;
  };
  void DumpAndFlush(std::vector<Dumped>* objects) {
    auto keys = raw_->Do({"KEYS", "*"});
    ASSERT_TRUE(keys.ok()) << keys.status();
    for (const infra::RedisReply& key : keys->elements) {
      const std::string& k = key.str;
      if (k.rfind("dsidx:", 0) == 0) continue;  // rebuilt as the objects come back
      auto dump = raw_->Do({"DUMP", k});
      ASSERT_TRUE(dump.ok() && !dump->is_nil()) << k;
      Dumped d{k, dump->str, "", ""};
      if (k.rfind("dsobj:", 0) == 0) {
        const size_t colon = k.find(':', 6);
        ASSERT_NE(colon, std::string::npos) << k;
        d.table = k.substr(6, colon - 6);
        d.uuid = k.substr(colon + 1);
        objects->push_back(std::move(d));
      } else {
        others_.push_back(std::move(d));
      }
    }
    ASSERT_GT(objects->size(), static_cast<size_t>(kServices * 2 + kExtraPools));
    std::mt19937 shuffle(7);
    std::shuffle(objects->begin(), objects->end(), shuffle);
    ASSERT_TRUE(raw_->Do({"FLUSHALL"}).ok());
  }
  // Objects put back as a restore does: the object and its index entry.
  void Restore(std::vector<Dumped>::const_iterator begin, std::vector<Dumped>::const_iterator end) {
    infra::RedisPipeline refill(raw_.get());
    refill.Add({"MULTI"});
    for (auto it = begin; it != end; ++it) {
      refill.Add({"RESTORE", it->key, "0", it->dump, "REPLACE"});
      refill.Add({"SADD", "dsidx:" + it->table, it->uuid});
    }
    refill.Add({"EXEC"});
    ASSERT_TRUE(infra::FirstError(refill.Exec()).ok());
  }
  void RestoreOthers() {
    infra::RedisPipeline refill(raw_.get());
    for (const Dumped& d : others_) refill.Add({"RESTORE", d.key, "0", d.dump, "REPLACE"});
    ASSERT_TRUE(infra::FirstError(refill.Exec()).ok());
    others_.clear();
  }

  // Empties the diff table and records a rename of pool P as the new
  // sequence's first change, in one transaction.
  void RestartDiffTable(const std::string& name) {
    Pool renamed = pool_p_;
    renamed.set_name(name);
    auto txn = db().Begin();
    ASSERT_TRUE(txn.ok());
    ASSERT_TRUE(txn->Exec("TRUNCATE \"infrastructure_diff\"").ok());
    ASSERT_TRUE(infra::SaveDiff(*txn, "Pool", "pool-p", &pool_p_, &renamed).ok());
    pool_p_ = renamed;
    ASSERT_TRUE(txn->Commit().ok());
  }
  // The datastore emptied under the fleet, with the diff table restarted
  // and the rename it records in the objects put back later.
  void EmptyEverything(const std::string& name, std::vector<Dumped>* objects) {
    Pool renamed = pool_p_;
    renamed.set_name(name);
    ASSERT_TRUE(controller_->Put("pool", "pool-p", &renamed).ok());
    DumpAndFlush(objects);
    RestartDiffTable(name);
  }

  std::set<std::string> services_;
  std::unique_ptr<infra::RedisClient> raw_;
  std::vector<Dumped> others_;
  std::vector<std::unique_ptr<FleetSe>> fleet_;
};

// Emptied, then written back one object at a time, then emptied again and
// written back in two halves some seconds apart: what a load lacks is kept,
// every SE keeps every service throughout, and the store holds the
// datastore's content once the datastore is whole.
TEST_F(SeDatastoreRefill, ARefillOneObjectAtATimeOrInHalvesMakesNoSeDropALiveService) {
  SetUpStore();
  const size_t held = store().StoreSize();
  StartFleet();
  testing::LogCapture log;

  // One object at a time.
  std::vector<Dumped> objects;
  EmptyEverything("refilled-1", &objects);
  RestoreOthers();
  ASSERT_TRUE(testing::WaitFor([&] { return log.Contains(google::GLOG_ERROR, "the datastore holds no objects"); },
                               std::chrono::seconds(30)));
  for (auto it = objects.cbegin(); it != objects.cend(); ++it) {
    Restore(it, it + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(8));
  }
  ASSERT_TRUE(testing::WaitFor([&] { return log.Contains(google::GLOG_INFO, "loaded again at version 1 with "); },
                               std::chrono::seconds(60)));
  EXPECT_EQ(store().StoreSize(), held);
  auto pool_p_name = [&] { return dynamic_cast<const Pool&>(*store().Stored({"pool", "pool-p", ""})).name(); };
  EXPECT_TRUE(testing::WaitFor([&] { return pool_p_name() == "refilled-1"; }, std::chrono::seconds(60)))
      << pool_p_name();
  EXPECT_TRUE(FleetHoldsAll(std::chrono::seconds(60))) << Missing();
  EXPECT_EQ(DroppedLive(), 0);
  EXPECT_FALSE(log.Contains(google::GLOG_WARNING, "the reload dropped "));

  // Half, and the other half 6 s after a load found the first half: more
  // than the short settling time, less than the long one, which dropping
  // half the store asks.
  objects.clear();
  testing::LogCapture second;
  EmptyEverything("refilled-2", &objects);
  RestoreOthers();
  const auto half = objects.cbegin() + static_cast<std::ptrdiff_t>(objects.size() / 2);
  Restore(objects.cbegin(), half);
  ASSERT_TRUE(testing::WaitFor([&] { return second.Contains(google::GLOG_WARNING, "loading again found "); },
                               std::chrono::seconds(30)));
  EXPECT_TRUE(second.Contains(google::GLOG_WARNING, "while the store holds " + std::to_string(held) + ": the "));
  std::this_thread::sleep_for(std::chrono::seconds(6));
  EXPECT_EQ(store().StoreSize(), held);
  Restore(half, objects.cend());
  ASSERT_TRUE(testing::WaitFor([&] { return second.Contains(google::GLOG_INFO, "loaded again at version 1 with "); },
                               std::chrono::seconds(60)));
  EXPECT_EQ(store().StoreSize(), held);
  EXPECT_TRUE(testing::WaitFor([&] { return pool_p_name() == "refilled-2"; }, std::chrono::seconds(60)))
      << pool_p_name();
  // Kept, not dropped, once a load found the second half.
  EXPECT_TRUE(testing::WaitFor([&] { return second.Contains(google::GLOG_INFO, "held-back objects that the datastore holds again"); },
                               std::chrono::seconds(60)));
  EXPECT_TRUE(FleetHoldsAll(std::chrono::seconds(60))) << Missing();
  EXPECT_EQ(DroppedLive(), 0);
  EXPECT_FALSE(second.Contains(google::GLOG_WARNING, "the reload dropped "));
  // Every SE synced again against each of the two reloads.
  EXPECT_TRUE(testing::WaitFor(
      [&] { return std::all_of(fleet_.begin(), fleet_.end(), [](const auto& se) { return se->Syncs() >= 3; }); },
      std::chrono::seconds(30)));

  // The next save reaches the store as before.
  const int64_t v = UpdatePoolP(1).back();
  EXPECT_TRUE(testing::WaitFor([&] { return store().CurrVersion() == v; }));
}

// A datastore that stays short (a tenth of its objects, three services
// among them, missing for longer than the settling time): what it lacks
// goes once a later load lacks it too, and the SEs drop it; when the rest is
// written back, the store takes it in and every SE gets its views back.
TEST_F(SeDatastoreRefill, WhatAReloadThatSettledShortDroppedIsTakenBackWhenItComesBack) {
  SetUpStore();
  const size_t held = store().StoreSize();
  StartFleet();
  testing::LogCapture log;

  std::vector<Dumped> objects;
  EmptyEverything("settled-short", &objects);
  RestoreOthers();
  // Three services with their pools, and some extra pools, stay away.
  auto away = [](const Dumped& d) {
    for (const char* uuid : {"vs-3", "vs-11", "vs-27", "pool-vs-3", "pool-vs-11", "pool-vs-27"}) {
      if (d.uuid == uuid) return true;
    }
    return d.table == "pool" && d.uuid.rfind("pool-1", 0) == 0 && d.uuid.size() == 7;  // pool-10 .. pool-19
  };
  const auto split = std::stable_partition(objects.begin(), objects.end(), [&](const Dumped& d) { return !away(d); });
  Restore(objects.cbegin(), split);
  ASSERT_TRUE(testing::WaitFor([&] { return log.Contains(google::GLOG_WARNING, "the reload dropped "); },
                               std::chrono::seconds(60)));
  EXPECT_LT(store().StoreSize(), held);
  EXPECT_EQ(store().Stored({"virtualservice", "vs-3", ""}), nullptr);
  EXPECT_TRUE(testing::WaitFor([&] { return DroppedLive() == 3 * kFleet; }, std::chrono::seconds(60)))
      << DroppedLive();

  Restore(split, objects.cend());
  ASSERT_TRUE(testing::WaitFor([&] { return log.Contains(google::GLOG_WARNING, "took back "); },
                               std::chrono::seconds(60)));
  EXPECT_EQ(store().StoreSize(), held);
  EXPECT_NE(store().Stored({"virtualservice", "vs-3", ""}), nullptr);
  EXPECT_NE(store().Stored({"virtualserviceruntime", "vs-27", ""}), nullptr);
  EXPECT_NE(store().Stored({"pool", "pool-15", ""}), nullptr);
  EXPECT_TRUE(FleetHoldsAll(std::chrono::seconds(60))) << Missing();
  EXPECT_EQ(DroppedLive(), 3 * kFleet);
  // A service taken back follows its changes as any other.
  SeDatastoreObject got;
  ASSERT_TRUE(Se("fleet-0").Get("pool", "pool-vs-3", store().CurrVersion(), &got).ok());
  EXPECT_EQ(got.pool_object().uuid(), "pool-vs-3");
}

}  // namespace
}  // namespace kuv::controller::sedatastore
