// One object held by another transaction, through a writer on the running
// stack: its backlog (more of its changes than a pool may hold) and a flood
// of another vCenter manager table hold back no other object. The other
// objects are written while the held one waits, the held one's changes
// follow in delivery order once it is free, and every change is
// acknowledged.

#include <gmock/gmock.h>

#include <atomic>
#include <string>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_split.h"
#include "cloud_properties.pb.h"
#include "se.pb.h"
#include "tests/runnotifications/fixture.h"
#include "vi_mgr_runtime.pb.h"

namespace kuv::runnotif_test {
namespace {

using testing::WaitFor;

class HeldObject : public Stack {
 protected:
  // A writer of the test's own, with small pools, on the stack's
  // notifications until the test ends.
  void Use(Writer::Options options) {
    local_ = std::make_unique<Writer>(writer_ds_, options);
    notif_->SetCallbackFunction([this](infra::Notification n, std::function<void()> done) {
      local_->Dispatch(std::move(n), std::move(done));
      ++delivered_;
    });
  }
  void TearDown() override {
    // Back to the stack's writer once the test's has let go of everything.
    EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }, 60s));
    notif_->SetCallbackFunction([w = writer_](infra::Notification n, std::function<void()> done) {
      w->Dispatch(std::move(n), std::move(done));
    });
    local_.reset();
    for (const auto& sql : cleanup_) Sql(sql);
  }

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

  // Announces one change and waits until the writer has taken it; false
  // when it is not taken within a few seconds (the delivery is held up).
  bool AnnounceTaken(const std::string& table, const std::string& uuid, const google::protobuf::Message* config,
                     const google::protobuf::Message* runtime) {
    const int before = delivered_.load();
    if (!source_->Announce(table, uuid, config, runtime).ok()) return false;
    return WaitFor([&] { return delivered_.load() > before; }, 5s);
  }

  // Names of this run's objects, so that a repeated run starts afresh.
  static std::string Run() { return "r" + std::to_string(run_); }
  void SetUp() override {
    Stack::SetUp();
    ++run_;
  }

  static inline int run_ = 0;
  std::unique_ptr<Writer> local_;
  std::atomic<int> delivered_{0};
  std::vector<std::string> cleanup_;
  std::string writes_;
};

template <typename T>
T VimgrObject(const std::string& uuid, const std::string& name) {
  T rt;
  rt.set_type(CLOUD_VCENTER);
  rt.set_uuid(uuid);
  rt.set_name(name);
  rt.set_managed_object_id("mo-" + uuid);
  return rt;
}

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

// One VM held inside its table's turn while another vCenter manager table
// floods in (more notifications than the pool has workers): the hosts wait
// for their turn without a worker, so the VMs that join the running turn
// are written; the turn kept is logged, and the hosts follow once it ends.
TEST_F(HeldObject, AnotherVcenterTablesFloodParksNoWorker) {
  testing::LogCapture log;
  Use({.workers = 4, .capacity = 256, .report_after = std::chrono::milliseconds(200)});
  const std::string hot = "vimgrvmruntime-turn-held-" + Run();
  VIMgrVMRuntime vm = VimgrObject<VIMgrVMRuntime>(hot, "hot-initial");
  ASSERT_TRUE(source_->Announce("vimgrvm", hot, nullptr, &vm, true).ok());
  ASSERT_TRUE(WaitFor([&] { return Stored("VIMgrVMRuntime", hot) != nullptr; }));
  ASSERT_TRUE(WaitFor([] { return QueuesEmpty(); }));
  RecordWrites(Table("VIMgrVMRuntime"), hot);

  auto db = infra::GetDb();
  auto lock = db->Begin();
  ASSERT_TRUE(lock.ok());
  ASSERT_TRUE(lock->Query("SELECT 1 FROM " + Table("VIMgrVMRuntime") + " WHERE uuid = $1 FOR UPDATE", {hot}).ok());
  absl::Cleanup unlock = [&] { lock->Rollback(); };
  vm.set_name("hot-0");
  ASSERT_TRUE(AnnounceTaken("vimgrvm", hot, nullptr, &vm));
  ASSERT_TRUE(
      WaitFor([&] { return Scalar("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'") == "1"; }));

  constexpr int kHosts = 40;
  for (int i = 0; i < kHosts; ++i) {
    VIMgrHostRuntime host =
        VimgrObject<VIMgrHostRuntime>("vimgrhostruntime-flood-" + Run() + "-" + std::to_string(i), "flood");
    ASSERT_TRUE(source_->Announce("vimgrhost", host.uuid(), nullptr, &host, true).ok());
  }
  constexpr int kOthers = 20;
  for (int i = 0; i < kOthers; ++i) {
    VIMgrVMRuntime other =
        VimgrObject<VIMgrVMRuntime>("vimgrvmruntime-turn-free-" + Run() + "-" + std::to_string(i), "free");
    ASSERT_TRUE(source_->Announce("vimgrvm", other.uuid(), nullptr, &other, true).ok());
  }
  auto written = [](const std::string& model, const std::string& prefix, int count) {
    int n = 0;
    for (int i = 0; i < count; ++i) n += Stored(model, prefix + std::to_string(i)) != nullptr;
    return n;
  };
  EXPECT_TRUE(WaitFor(
      [&] { return written("VIMgrVMRuntime", "vimgrvmruntime-turn-free-" + Run() + "-", kOthers) == kOthers; }, 20s))
      << written("VIMgrVMRuntime", "vimgrvmruntime-turn-free-" + Run() + "-", kOthers) << " of " << kOthers
      << " VMs written while one VM holds the turn";
  EXPECT_EQ(written("VIMgrHostRuntime", "vimgrhostruntime-flood-" + Run() + "-", kHosts), 0);
  EXPECT_TRUE(WaitFor([&] {
    return log.Contains(google::WARNING, "runnotifications-vimgr: table vimgrvm has held its turn for") &&
           log.Contains(google::WARNING, "notifications of 1 other tables wait for theirs");
  })) << "the turn kept is not logged";

  std::move(unlock).Cancel();
  lock->Rollback();
  EXPECT_TRUE(WaitFor(
      [&] { return written("VIMgrHostRuntime", "vimgrhostruntime-flood-" + Run() + "-", kHosts) == kHosts; }, 30s));
  EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }, 30s));
  EXPECT_EQ(Written(), (std::vector<std::string>{"hot-0"}));
  EXPECT_EQ(local_->Held(), 0u);
}

}  // namespace
}  // namespace kuv::runnotif_test
