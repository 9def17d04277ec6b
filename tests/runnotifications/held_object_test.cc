// Objects held by another transaction, through a writer on the running
// stack: one object's backlog (more of its changes than a pool may hold),
// many held objects' later changes, and a parked vCenter manager
// notification hold back no other object. The other objects are written
// while the held ones wait, the held ones' changes follow in delivery order
// once they are free, and every change is acknowledged.

#include <gmock/gmock.h>

#include <atomic>
#include <thread>
#include <string>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/match.h"
#include "absl/strings/str_split.h"
#include "cloud_properties.pb.h"
#include "rpc_common.pb.h"
#include "se.pb.h"
#include "se_runtime.pb.h"
#include "tests/runnotifications/fixture.h"
#include "vi_mgr_runtime.pb.h"

namespace kuv::runnotif_test {
namespace {

using testing::WaitFor;

class HeldObject : public OwnWriter {
 protected:
  // Records the names each update of `uuid` writes into `table`, in order.
  void RecordWrites(const std::string& table, const std::string& uuid) {
    const std::string log = "rn_held_" + table;
    Sql("CREATE TABLE IF NOT EXISTS " + log + " (seq bigserial, name text); TRUNCATE " + log +
        ";"
        "CREATE OR REPLACE FUNCTION " +
        log +
        "() RETURNS trigger AS $$ BEGIN "
        "IF NEW.uuid = '" +
        uuid + "' THEN INSERT INTO " + log +
        " (name) VALUES (NEW.json_data->>'name'); END IF; "
        "RETURN NEW; END $$ LANGUAGE plpgsql;"
        "DROP TRIGGER IF EXISTS rn_held ON " +
        table +
        ";"
        "CREATE TRIGGER rn_held BEFORE UPDATE ON " +
        table + " FOR EACH ROW EXECUTE FUNCTION " + log + "();");
    cleanup_.push_back("DROP TRIGGER IF EXISTS rn_held ON " + table);
    writes_ = log;
  }
  std::vector<std::string> Written() {
    auto all = Scalar("SELECT coalesce(string_agg(name, ',' ORDER BY seq), '') FROM " + writes_);
    if (!all.has_value() || all->empty()) return {};
    return absl::StrSplit(*all, ',');
  }

  std::string writes_;
};

// The held object's changes written in delivery order: names "hot-<i>"
// with i rising, ending with the last one announced.
void ExpectInOrderEndingWith(const std::vector<std::string>& written, int last) {
  ASSERT_FALSE(written.empty());
  int previous = -1;
  for (const std::string& w : written) {
    ASSERT_EQ(w.rfind("hot-", 0), 0u) << w;
    const int i = std::stoi(w.substr(4));
    EXPECT_GT(i, previous) << "written out of order: " << ::testing::PrintToString(written);
    previous = i;
  }
  EXPECT_EQ(previous, last);
}

// Both pools: a service engine among the other tables' objects, a VM
// among the vCenter manager's. The held object gets more updates than the
// whole pool may hold waiting.
TEST_F(HeldObject, AHeldObjectsBacklogHoldsBackNoOtherObject) {
  struct Row {
    const char* name;
    std::string table;     // the held object's notification table
    std::string db_table;  // its row's table
    std::string others;    // the other objects' table
    std::function<std::pair<std::shared_ptr<google::protobuf::Message>, bool>(const std::string&,
                                                                              const std::string&)>
        make;  // (uuid, name) -> message, whether it is the runtime half
    std::string other_model;
  };
  const std::vector<Row> rows = {
      {"the other tables' pool", "serviceengine", Table("ServiceEngine"), "cloudproperties",
       [](const std::string& uuid, const std::string& name) {
         auto se = std::make_shared<ServiceEngine>();
         se->set_uuid(uuid);
         se->set_name(name);
         return std::pair<std::shared_ptr<google::protobuf::Message>, bool>(se, false);
       },
       "CloudProperties"},
      {"the vCenter manager's pool", "vimgrvm", Table("VIMgrVMRuntime"), "vimgrvm",
       [](const std::string& uuid, const std::string& name) {
         return std::pair<std::shared_ptr<google::protobuf::Message>, bool>(
             std::make_shared<VIMgrVMRuntime>(VimgrObject<VIMgrVMRuntime>(uuid, name)), true);
       },
       "VIMgrVMRuntime"},
  };
  constexpr int kCapacity = 64;
  constexpr int kUpdates = kCapacity + 36;
  constexpr int kOthers = 20;
  Use({.workers = 4, .capacity = kCapacity});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string hot = row.table + "-held-" + Run();
    auto announce = [&](const std::string& uuid, const std::string& name, bool created) {
      auto [m, runtime] = row.make(uuid, name);
      const auto* config = runtime ? nullptr : m.get();
      const auto* rt = runtime ? m.get() : nullptr;
      return source_->Announce(row.table, uuid, config, rt, created);
    };
    ASSERT_TRUE(announce(hot, "hot-initial", true).ok());
    ASSERT_TRUE(
        WaitFor([&] { return Scalar("SELECT count(*) FROM " + row.db_table + " WHERE uuid = $1", {hot}) == "1"; }));
    ASSERT_TRUE(WaitFor([] { return QueuesEmpty(); }));
    RecordWrites(row.db_table, hot);

    auto db = infra::GetDb();
    auto lock = db->Begin();
    ASSERT_TRUE(lock.ok());
    ASSERT_TRUE(lock->Query("SELECT 1 FROM " + row.db_table + " WHERE uuid = $1 FOR UPDATE", {hot}).ok());
    absl::Cleanup unlock = [&] { lock->Rollback(); };
    // Each taken before the next is announced (announcements of one object
    // made faster than they are taken reach the writer as one).
    int taken = 0;
    for (int i = 0; i < kUpdates; ++i) {
      auto [m, runtime] = row.make(hot, "hot-" + std::to_string(i));
      if (!AnnounceTaken(row.table, hot, runtime ? nullptr : m.get(), runtime ? m.get() : nullptr)) break;
      ++taken;
    }
    EXPECT_EQ(taken, kUpdates) << "the delivery was held up by the held object's backlog";
    for (int i = 0; i < kOthers; ++i) {
      const std::string uuid = row.others + "-free-" + Run() + "-" + std::to_string(i);
      if (row.others == "cloudproperties") {
        CloudProperties cp;
        cp.set_uuid(uuid);
        ASSERT_TRUE(source_->Announce(row.others, uuid, &cp, nullptr, true).ok());
      } else {
        ASSERT_TRUE(announce(uuid, "free", true).ok());
      }
    }
    auto others_written = [&] {
      int n = 0;
      for (int i = 0; i < kOthers; ++i)
        n += Stored(row.other_model, row.others + "-free-" + Run() + "-" + std::to_string(i)) != nullptr;
      return n;
    };
    EXPECT_TRUE(WaitFor([&] { return others_written() == kOthers; }, 20s))
        << others_written() << " of " << kOthers << " written while one object is held";
    EXPECT_TRUE(Written().empty());

    std::move(unlock).Cancel();
    lock->Rollback();
    // Whatever was taken is written or merged into a later change, and
    // every change acknowledged.
    EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }, 60s));
    EXPECT_EQ(local_->Held(), 0u);
    EXPECT_EQ(others_written(), kOthers);
    ExpectInOrderEndingWith(Written(), taken - 1);
    Sql("DROP TRIGGER rn_held ON " + row.db_table);
  }
  EXPECT_GT(local_->Merged(), 0u);
}

// Rows of more objects than the writer has workers held by another
// transaction for seconds, while other objects change: the other objects are written during the
// hold, no held change is given up, and once the rows are free each held
// object's row holds its newest change (one object's second change waited
// behind its first). The wait is told once a period, for all of them.
TEST_F(HeldObject, HeldRowsHoldNoWorkerAndAreNeverGivenUp) {
  testing::LogCapture log;
  constexpr int kHeld = 40;
  constexpr int kFree = 40;
  const auto window = std::chrono::seconds(1);
  Use({.workers = 4,
       .wait_report_every = std::chrono::milliseconds(500)});
  const std::string prefix = "serviceengine-rows-" + Run() + "-";
  auto held = [&](int i) { return prefix + "held-" + std::to_string(i); };
  std::vector<std::string> held_uuids;
  for (int i = 0; i < kHeld; ++i) held_uuids.push_back(held(i));
  ASSERT_NO_FATAL_FAILURE(CreateServiceEngines(held_uuids));

  auto db = infra::GetDb();
  auto lock = db->Begin();
  ASSERT_TRUE(lock.ok());
  auto locked = lock->Query("SELECT 1 FROM " + Table("ServiceEngine") + " WHERE uuid LIKE $1 FOR UPDATE",
                            {prefix + "held-%"});
  ASSERT_TRUE(locked.ok() && locked->size() == kHeld);
  absl::Cleanup unlock = [&] { lock->Rollback(); };
  for (int i = 0; i < kHeld; ++i) {
    ServiceEngine m = Se(held(i), "first");
    ASSERT_TRUE(AnnounceTaken("serviceengine", held(i), &m, nullptr));
  }
  ServiceEngine second = Se(held(0), "second");
  ASSERT_TRUE(AnnounceTaken("serviceengine", held(0), &second, nullptr));

  auto free_written = [&] {
    int n = 0;
    for (int i = 0; i < kFree; ++i) n += SeName(prefix + "free-" + std::to_string(i)) == "free";
    return n;
  };
  for (int i = 0; i < kFree; ++i) {
    ServiceEngine m = Se(prefix + "free-" + std::to_string(i), "free");
    ASSERT_TRUE(source_->Announce("serviceengine", m.uuid(), &m, nullptr, true).ok());
  }
  EXPECT_TRUE(WaitFor([&] { return free_written() == kFree; }, 20s))
      << free_written() << " of " << kFree << " free objects written while " << kHeld << " rows are held";
  EXPECT_TRUE(WaitFor([&] { return log.Contains(google::WARNING, "rows that other transactions hold keep "); }));
  // Held for several times the window an unreachable database is given.
  std::this_thread::sleep_for(3 * window);
  for (int i = 0; i < kHeld; ++i) EXPECT_EQ(SeName(held(i)), "initial") << i;

  std::move(unlock).Cancel();
  lock->Rollback();
  EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }, 60s));
  EXPECT_EQ(local_->Held(), 0u);
  EXPECT_EQ(SeName(held(0)), "second");
  for (int i = 1; i < kHeld; ++i) EXPECT_EQ(SeName(held(i)), "first") << i;
  EXPECT_FALSE(log.Contains(google::GLOG_ERROR, "not written"));
  EXPECT_TRUE(WaitFor([&] {
    return log.Contains(google::GLOG_INFO, "no notification waits for rows that other transactions hold any more");
  }));
  // One line when the wait began and one a period: not one a try.
  int told = 0;
  for (const auto& line : log.Lines()) told += absl::StrContains(line.text, "rows that other transactions hold keep");
  EXPECT_LE(told, 40);
}

// One VM held by another transaction, its update parked, while the other
// vCenter manager tables' objects come, more than the pool has workers:
// a parked notification keeps no table turn, so the hosts and the
// vCenters are written while the VM is held and each vCenter's completed
// discovery sends its call, as do the other VMs; the held VM follows once
// it is free.
TEST_F(HeldObject, AParkedVcenterManagerNotificationKeepsNoTableTurn) {
  Use({.workers = 4, .capacity = 256, .report_after = std::chrono::milliseconds(200)});
  const std::string hot = "vimgrvmruntime-turn-held-" + Run();
  VIMgrVMRuntime vm = VimgrObject<VIMgrVMRuntime>(hot, "hot-initial");
  ASSERT_TRUE(source_->Announce("vimgrvm", hot, nullptr, &vm, true).ok());
  ASSERT_TRUE(WaitFor([&] { return Stored("VIMgrVMRuntime", hot) != nullptr; }));
  ASSERT_TRUE(WaitFor([] { return QueuesEmpty(); }));
  RecordWrites(Table("VIMgrVMRuntime"), hot);
  standin_->Clear();

  auto db = infra::GetDb();
  auto lock = db->Begin();
  ASSERT_TRUE(lock.ok());
  ASSERT_TRUE(lock->Query("SELECT 1 FROM " + Table("VIMgrVMRuntime") + " WHERE uuid = $1 FOR UPDATE", {hot}).ok());
  absl::Cleanup unlock = [&] { lock->Rollback(); };
  vm.set_name("hot-0");
  ASSERT_TRUE(AnnounceTaken("vimgrvm", hot, nullptr, &vm));
  // Its try met the held row.
  ASSERT_TRUE(WaitFor([&] { return local_->WaitingOnHeldRows() == 1; }, 60s));

  constexpr int kOthers = 20;
  for (int i = 0; i < kOthers; ++i) {
    VIMgrVMRuntime other =
        VimgrObject<VIMgrVMRuntime>("vimgrvmruntime-turn-free-" + Run() + "-" + std::to_string(i), "free");
    ASSERT_TRUE(source_->Announce("vimgrvm", other.uuid(), nullptr, &other, true).ok());
  }
  constexpr int kHosts = 40;
  for (int i = 0; i < kHosts; ++i) {
    VIMgrHostRuntime host =
        VimgrObject<VIMgrHostRuntime>("vimgrhostruntime-flood-" + Run() + "-" + std::to_string(i), "flood");
    ASSERT_TRUE(source_->Announce("vimgrhost", host.uuid(), nullptr, &host, true).ok());
  }
  // vCenters of clouds of their own, their discoveries complete.
  constexpr int kVcenters = 5;
  auto cloud_of = [&](int i) { return "cloud-turn-" + Run() + "-" + std::to_string(i); };
  for (int i = 0; i < kVcenters; ++i) ASSERT_TRUE(InsertVcenterCloud(cloud_of(i)).ok());
  for (int i = 0; i < kVcenters; ++i) {
    VIMgrVcenterRuntime vc =
        Vcenter("vimgrvcenter-turn-" + Run() + "-" + std::to_string(i), cloud_of(i), VCENTER_DISCOVERY_COMPLETE);
    ASSERT_TRUE(source_->Announce("vimgrvcenter", vc.uuid(), nullptr, &vc, true).ok());
  }
  auto written = [](const std::string& model, const std::string& prefix, int count) {
    int n = 0;
    for (int i = 0; i < count; ++i) n += Stored(model, prefix + std::to_string(i)) != nullptr;
    return n;
  };
  auto calls = [&](int i) {
    int n = 0;
    for (const auto& r : standin_->Records("NetworkMgrService", "VcenterDiscoveryComplete")) {
      RPCRequest req;
      if (r.As(&req) && req.uuid() == cloud_of(i)) ++n;
    }
    return n;
  };
  auto all_called = [&] {
    for (int i = 0; i < kVcenters; ++i) {
      if (calls(i) == 0) return false;
    }
    return true;
  };
  EXPECT_TRUE(WaitFor(
      [&] { return written("VIMgrVMRuntime", "vimgrvmruntime-turn-free-" + Run() + "-", kOthers) == kOthers; }, 20s));
  EXPECT_TRUE(WaitFor(
      [&] { return written("VIMgrHostRuntime", "vimgrhostruntime-flood-" + Run() + "-", kHosts) == kHosts; }, 20s))
      << written("VIMgrHostRuntime", "vimgrhostruntime-flood-" + Run() + "-", kHosts) << " of " << kHosts
      << " hosts written while a parked VM is held";
  EXPECT_TRUE(WaitFor(
      [&] { return written("VIMgrVcenterRuntime", "vimgrvcenter-turn-" + Run() + "-", kVcenters) == kVcenters; }));
  EXPECT_TRUE(WaitFor(all_called)) << "a vCenter's completion waited for the held VM";
  // Still held meanwhile.
  EXPECT_TRUE(Written().empty());
  EXPECT_EQ(StoredMessage<VIMgrVMRuntime>("VIMgrVMRuntime", hot)->name(), "hot-initial");

  std::move(unlock).Cancel();
  lock->Rollback();
  EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }, 30s));
  EXPECT_EQ(Written(), (std::vector<std::string>{"hot-0"}));
  for (int i = 0; i < kVcenters; ++i) EXPECT_EQ(calls(i), 1) << "vCenter " << i;
  EXPECT_EQ(local_->Held(), 0u);
}

// More held objects than the pool may hold waiting, each changed twice:
// their second changes wait behind their first without taking the pool's
// room, so the delivery goes on and other objects are written while the
// rows are held; once they are free each held row holds its second change.
TEST_F(HeldObject, ManyHeldObjectsChangedTwiceHoldBackNoOtherObject) {
  constexpr int kCapacity = 64;
  constexpr int kHeld = kCapacity + 36;
  constexpr int kFree = 20;
  Use({.workers = 4, .capacity = kCapacity});
  const std::string prefix = "serviceengine-twice-" + Run() + "-";
  auto held = [&](int i) { return prefix + "held-" + std::to_string(i); };
  std::vector<std::string> held_uuids;
  for (int i = 0; i < kHeld; ++i) held_uuids.push_back(held(i));
  ASSERT_NO_FATAL_FAILURE(CreateServiceEngines(held_uuids));

  auto db = infra::GetDb();
  auto lock = db->Begin();
  ASSERT_TRUE(lock.ok());
  auto locked = lock->Query("SELECT 1 FROM " + Table("ServiceEngine") + " WHERE uuid LIKE $1 FOR UPDATE",
                            {prefix + "held-%"});
  ASSERT_TRUE(locked.ok() && locked->size() == kHeld);
  absl::Cleanup unlock = [&] { lock->Rollback(); };
  int taken = 0;
  for (const char* name : {"first", "second"}) {
    for (int i = 0; i < kHeld; ++i) {
      ServiceEngine m = Se(held(i), name);
      if (!AnnounceTaken("serviceengine", held(i), &m, nullptr)) break;
      ++taken;
    }
  }
  EXPECT_EQ(taken, 2 * kHeld) << "the delivery was held up by the held objects' later changes";
  auto free_written = [&] {
    int n = 0;
    for (int i = 0; i < kFree; ++i) n += SeName(prefix + "free-" + std::to_string(i)) == "free";
    return n;
  };
  for (int i = 0; i < kFree; ++i) {
    ServiceEngine m = Se(prefix + "free-" + std::to_string(i), "free");
    ASSERT_TRUE(source_->Announce("serviceengine", m.uuid(), &m, nullptr, true).ok());
  }
  EXPECT_TRUE(WaitFor([&] { return free_written() == kFree; }, 20s))
      << free_written() << " of " << kFree << " free objects written while " << kHeld << " rows are held";
  for (int i = 0; i < kHeld; ++i) EXPECT_EQ(SeName(held(i)), "initial") << i;

  std::move(unlock).Cancel();
  lock->Rollback();
  EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }, 60s));
  EXPECT_EQ(local_->Held(), 0u);
  for (int i = 0; i < kHeld; ++i) EXPECT_EQ(SeName(held(i)), "second") << i;
}

// One object held by another transaction while 40 of its changes arrive
// that do not merge with one another (its configuration and its runtime
// alternating; a vCenter's inventory state alternating): more than one
// object's line holds. The delivery goes on, the other objects of its queue
// are written while it is held, and once it is free its row ends with the
// newest of each half; the vCenter's discovery completions each send their
// call.
TEST_F(HeldObject, ChangesThatDoNotMergeHoldBackNoOtherObject) {
  VirtualServiceDefaults();
  constexpr int kUpdates = 40;
  constexpr int kOthers = 20;
  Use({.workers = 4});
  struct Row {
    const char* name;
    std::string table, db_table, model, others_table, others_model;
    // The i-th change: (configuration, runtime), one of them null.
    std::function<std::pair<std::shared_ptr<google::protobuf::Message>, std::shared_ptr<google::protobuf::Message>>(
        const std::string& uuid, int i)>
        change;
    std::function<std::shared_ptr<google::protobuf::Message>(const std::string& uuid)> other;
  };
  const std::string cloud = "cloud-held-discovery-" + Run();
  ASSERT_TRUE(InsertVcenterCloud(cloud).ok());
  auto vcenter = [&](const std::string& uuid, VCENTER_DISCOVERY_STATE state) {
    return std::make_shared<VIMgrVcenterRuntime>(Vcenter(uuid, cloud, state));
  };
  const std::vector<Row> rows = {
      {"a service engine, its halves alternating", "serviceengine", Table("ServiceEngine"), "ServiceEngine",
       "cloudproperties", "CloudProperties",
       [](const std::string& uuid, int i) {
         std::shared_ptr<google::protobuf::Message> config, runtime;
         if (i % 2 == 0) {
           auto se = std::make_shared<ServiceEngine>();
           se->set_uuid(uuid);
           se->set_name("hot-" + std::to_string(i));
           config = se;
         } else {
           auto rt = std::make_shared<ServiceEngineRuntime>();
           rt->set_uuid(uuid);
           rt->set_online_since("runtime-" + std::to_string(i));
           runtime = rt;
         }
         return std::make_pair(config, runtime);
       },
       [](const std::string& uuid) {
         auto cp = std::make_shared<CloudProperties>();
         cp->set_uuid(uuid);
         return cp;
       }},
      {"a vCenter, its discovery state alternating", "vimgrvcenter", Table("VIMgrVcenterRuntime"),
       "VIMgrVcenterRuntime", "vimgrvcenter", "VIMgrVcenterRuntime",
       [&](const std::string& uuid, int i) {
         std::shared_ptr<google::protobuf::Message> none;
         return std::make_pair(none, std::shared_ptr<google::protobuf::Message>(vcenter(
                                         uuid, i % 2 == 0 ? VCENTER_DISCOVERY_ONGOING : VCENTER_DISCOVERY_COMPLETE)));
       },
       [&](const std::string& uuid) { return vcenter(uuid, VCENTER_DISCOVERY_ONGOING); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string hot = row.table + "-alternating-" + Run();
    auto [c0, r0] = row.change(hot, 0);
    ASSERT_TRUE(source_->Announce(row.table, hot, c0.get(), r0.get(), true).ok());
    ASSERT_TRUE(WaitFor([&] { return Stored(row.model, hot) != nullptr; }));
    ASSERT_TRUE(WaitFor([] { return QueuesEmpty(); }));
    standin_->Clear();

    auto db = infra::GetDb();
    auto lock = db->Begin();
    ASSERT_TRUE(lock.ok());
    ASSERT_TRUE(lock->Query("SELECT 1 FROM " + row.db_table + " WHERE uuid = $1 FOR UPDATE", {hot}).ok());
    absl::Cleanup unlock = [&] { lock->Rollback(); };
    int taken = 0;
    for (int i = 1; i <= kUpdates; ++i) {
      auto [config, runtime] = row.change(hot, i);
      if (!AnnounceTaken(row.table, hot, config.get(), runtime.get())) break;
      ++taken;
    }
    EXPECT_EQ(taken, kUpdates) << "the delivery was held up by the held object's changes";
    const auto others_start = std::chrono::steady_clock::now();
    for (int i = 0; i < kOthers; ++i) {
      const std::string uuid = row.others_table + "-beside-" + Run() + "-" + std::to_string(i);
      auto m = row.other(uuid);
      const bool runtime = row.others_table == "vimgrvcenter";
      ASSERT_TRUE(source_->Announce(row.others_table, uuid, runtime ? nullptr : m.get(), runtime ? m.get() : nullptr,
                                    true)
                      .ok());
    }
    auto others_written = [&] {
      int n = 0;
      for (int i = 0; i < kOthers; ++i) {
        n += Stored(row.others_model, row.others_table + "-beside-" + Run() + "-" + std::to_string(i)) != nullptr;
      }
      return n;
    };
    EXPECT_TRUE(WaitFor([&] { return others_written() == kOthers; }, 20s))
        << others_written() << " of " << kOthers << " written while one object is held";
    // Written while the object is still held, in about the time they take
    // (a loaded machine's margin; they waited for the lock's end before).
    EXPECT_LT(std::chrono::steady_clock::now() - others_start, 10s);

    std::move(unlock).Cancel();
    lock->Rollback();
    EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }, 60s));
    EXPECT_EQ(local_->Held(), 0u);
    if (row.table == "serviceengine") {
      // The newest of each half.
      EXPECT_TRUE(WaitFor([&] {
        auto se = StoredMessage<ServiceEngine>("ServiceEngine", hot);
        auto m = Stored("ServiceEngine", hot);
        auto ext = m == nullptr ? nullptr : m->ProtobufExtension();
        return se.has_value() && se->name() == "hot-40" && ext != nullptr &&
               ext->DebugString().find("runtime-39") != std::string::npos;
      }));
    } else {
      auto stored = StoredMessage<VIMgrVcenterRuntime>("VIMgrVcenterRuntime", hot);
      ASSERT_TRUE(stored.has_value());
      EXPECT_EQ(stored->inventory_state(), VCENTER_DISCOVERY_ONGOING);  // the 40th
      // 20 discoveries completed after an ongoing one: 20 calls, whatever
      // was folded together.
      auto calls = [&] {
        int n = 0;
        for (const auto& r : standin_->Records("NetworkMgrService", "VcenterDiscoveryComplete")) {
          RPCRequest req;
          if (r.As(&req) && req.uuid() == cloud) ++n;
        }
        return n;
      };
      EXPECT_TRUE(WaitFor([&] { return calls() >= kUpdates / 2; }));
      EXPECT_EQ(calls(), kUpdates / 2);
    }
  }
  EXPECT_GT(local_->Merged() + local_->Folded(), 0u);
}

}  // namespace
}  // namespace kuv::runnotif_test
