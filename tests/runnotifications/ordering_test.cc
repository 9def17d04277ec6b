// Ordering of the running writer: the notifications of one object are
// written one after another in delivery order, those of different objects
// side by side, and the vCenter manager tables take turns.

#include <algorithm>
#include <atomic>
#include <thread>

#include "cloud_properties.pb.h"
#include "se.pb.h"
#include "tests/runnotifications/fixture.h"
#include "vi_mgr_runtime.pb.h"

namespace kuv::runnotif_test {
namespace {

using testing::WaitFor;

class Ordering : public Stack {};

// A vCenter manager object of a vCenter cloud.
TEST_F(Ordering, ManyUpdatesOfOneObjectEndWithTheLastStored) {
  const std::string uuid = "serviceengine-hot-1";
  ServiceEngine se;
  se.set_uuid(uuid);
  for (int i = 0; i < 200; ++i) {
    se.set_name("se-hot-" + std::to_string(i));
    ASSERT_TRUE(source_->Announce("serviceengine", uuid, &se, nullptr, i == 0).ok());
  }
  EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }, 60s));
  auto stored = StoredMessage<ServiceEngine>("ServiceEngine", uuid);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->name(), "se-hot-199");
}

// The vCenter manager tables run side by side on a shared pool; one
// object's notifications still run in delivery order. The first write of
// the object holds its new row uncommitted for a while: a second write run
// beside it finds no row, waits on the first's insert and fails, leaving
// the older state stored.
TEST_F(Ordering, AVcenterObjectUpdatedQuicklyEndsWithItsLastState) {
  Sql(R"sql(
CREATE OR REPLACE FUNCTION rn_slow_host() RETURNS trigger AS $$
BEGIN
  IF NEW.uuid LIKE 'vimgrhostruntime-order-%' THEN
    PERFORM pg_sleep(1);
  END IF;
  RETURN NEW;
END $$ LANGUAGE plpgsql;
DROP TRIGGER IF EXISTS rn_slow_host ON api_vimgrhostruntime;
CREATE TRIGGER rn_slow_host BEFORE INSERT ON api_vimgrhostruntime FOR EACH ROW EXECUTE FUNCTION rn_slow_host();
)sql");
  auto sleeping = [] {
    auto n = Scalar("SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'PgSleep'");
    return n.has_value() ? std::stoi(*n) : -1;
  };
  VIMgrHostRuntime host = VimgrObject<VIMgrHostRuntime>("vimgrhostruntime-order-1", "first");
  ASSERT_TRUE(source_->Announce("vimgrhost", host.uuid(), nullptr, &host, true).ok());
  ASSERT_TRUE(WaitFor([&] { return sleeping() == 1; }));
  for (const char* name : {"second", "third"}) {
    host.set_name(name);
    ASSERT_TRUE(source_->Announce("vimgrhost", host.uuid(), nullptr, &host).ok());
  }
  EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }, 30s));
  Sql("DROP TRIGGER rn_slow_host ON api_vimgrhostruntime");
  auto stored = StoredMessage<VIMgrHostRuntime>("VIMgrHostRuntime", host.uuid());
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->name(), "third");
  EXPECT_EQ(writer_->Held(), 0u);
}

// Each write of these objects holds its transaction for a while inside the
// database; the writes' intervals, as the database saw them, overlap.
TEST_F(Ordering, DifferentObjectsAreWrittenSideBySide) {
  Sql(R"sql(
CREATE TABLE IF NOT EXISTS rn_slow_writes (uuid text, t0 timestamptz, t1 timestamptz);
CREATE OR REPLACE FUNCTION rn_slow_write() RETURNS trigger AS $$
DECLARE started timestamptz := clock_timestamp();
BEGIN
  IF NEW.uuid LIKE 'cloudproperties-par-%' THEN
    PERFORM pg_sleep(0.3);
    INSERT INTO rn_slow_writes VALUES (NEW.uuid, started, clock_timestamp());
  END IF;
  RETURN NEW;
END $$ LANGUAGE plpgsql;
DROP TRIGGER IF EXISTS rn_slow ON api_cloudproperties;
CREATE TRIGGER rn_slow BEFORE INSERT ON api_cloudproperties FOR EACH ROW EXECUTE FUNCTION rn_slow_write();
)sql");
  constexpr int kObjects = 12;
  for (int i = 0; i < kObjects; ++i) {
    CloudProperties cp;
    cp.set_uuid("cloudproperties-par-" + std::to_string(i));
    ASSERT_TRUE(source_->Announce("cloudproperties", cp.uuid(), &cp, nullptr, true).ok());
  }
  EXPECT_TRUE(WaitFor([] { return Scalar("SELECT count(*) FROM rn_slow_writes") == std::to_string(kObjects); }, 60s));
  // Pairs of writes that were in the database at the same time.
  const auto overlapping = Scalar(
      "SELECT count(*) FROM rn_slow_writes a JOIN rn_slow_writes b ON a.uuid < b.uuid "
      "WHERE a.t0 < b.t1 AND b.t0 < a.t1");
  ASSERT_TRUE(overlapping.has_value());
  EXPECT_GT(std::stoi(*overlapping), 0);
  Sql("DROP TRIGGER rn_slow ON api_cloudproperties");
  EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }));
}

// A notification counts as held until it is acknowledged, and no longer:
// whoever sees its task acknowledged (the queues empty) and then counts the
// notifications taken must not find it among them. Both pools; the tables
// are unknown, so each run ends at once, with its acknowledgement.
TEST(WriterHeldTest, ANotificationAcknowledgedIsNoLongerHeld) {
  Writer writer(nullptr, Writer::Options{.workers = 2, .capacity = 16});
  for (const char* table : {"rn-held-table", "vimgr-rn-held-table"}) {
    controller::runnotifications::Notification n;
    n.type = "UPDATE";
    n.table = table;
    n.uuid = "rn-held-1";
    std::atomic<int> at_ack{-1};
    writer.Dispatch(n, [&] { at_ack = static_cast<int>(writer.Held()); });
    ASSERT_TRUE(WaitFor([&] { return at_ack.load() >= 0; })) << table << " was never acknowledged";
    EXPECT_EQ(at_ack.load(), 0) << table << ": still counted when acknowledged";
    EXPECT_EQ(writer.Held(), 0u) << table;
  }
}

}  // namespace
}  // namespace kuv::runnotif_test

namespace kuv::runnotif_test {
namespace {

// Through the running writer: the writes of vimgrnw, vimgrvm, vimgrnw taken
// up in that order while the first is still writing, as the database saw
// them. Each vimgrnw write holds its transaction a while.
TEST_F(Ordering, TheVcenterTablesTakeTurns) {
  Sql(R"sql(
CREATE TABLE IF NOT EXISTS rn_turns (uuid text, t0 timestamptz, t1 timestamptz);
CREATE OR REPLACE FUNCTION rn_turn_write() RETURNS trigger AS $$
DECLARE started timestamptz := clock_timestamp();
BEGIN
  IF NEW.uuid LIKE 'vimgrnwruntime-turn-%' THEN
    PERFORM pg_sleep(1);
  END IF;
  IF NEW.uuid LIKE '%-turn-%' THEN
    INSERT INTO rn_turns VALUES (NEW.uuid, started, clock_timestamp());
  END IF;
  RETURN NEW;
END $$ LANGUAGE plpgsql;
DROP TRIGGER IF EXISTS rn_turn ON api_vimgrnwruntime;
DROP TRIGGER IF EXISTS rn_turn ON api_vimgrvmruntime;
CREATE TRIGGER rn_turn BEFORE INSERT ON api_vimgrnwruntime FOR EACH ROW EXECUTE FUNCTION rn_turn_write();
CREATE TRIGGER rn_turn BEFORE INSERT ON api_vimgrvmruntime FOR EACH ROW EXECUTE FUNCTION rn_turn_write();
)sql");
  auto sleeping = [] {
    auto n = Scalar("SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'PgSleep'");
    return n.has_value() ? std::stoi(*n) : -1;
  };
  VIMgrNWRuntime nw1 = VimgrObject<VIMgrNWRuntime>("vimgrnwruntime-turn-1", "vimgrnwruntime-turn-1");
  VIMgrNWRuntime nw2 = VimgrObject<VIMgrNWRuntime>("vimgrnwruntime-turn-2", "vimgrnwruntime-turn-2");
  VIMgrVMRuntime vm = VimgrObject<VIMgrVMRuntime>("vimgrvmruntime-turn-1", "vm-turn");

  ASSERT_TRUE(source_->Announce("vimgrnw", nw1.uuid(), nullptr, &nw1, true).ok());
  ASSERT_TRUE(WaitFor([&] { return sleeping() == 1; }));
  ASSERT_TRUE(source_->Announce("vimgrvm", vm.uuid(), nullptr, &vm, true).ok());
  ASSERT_TRUE(WaitFor([&] { return writer_->VimgrTurns().size() == 2; }));
  ASSERT_TRUE(source_->Announce("vimgrnw", nw2.uuid(), nullptr, &nw2, true).ok());
  EXPECT_TRUE(WaitFor([] { return Scalar("SELECT count(*) FROM rn_turns") == "3"; }, 30s));
  EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }));
  Sql("DROP TRIGGER rn_turn ON api_vimgrnwruntime; DROP TRIGGER rn_turn ON api_vimgrvmruntime");

  auto at = [](const std::string& uuid, const char* column) {
    return Scalar(
               std::string("SELECT to_char(") + column + ", 'YYYY-MM-DD HH24:MI:SS.US') FROM rn_turns WHERE uuid = $1",
               {uuid})
        .value_or("");
  };
  // The second vimgrnw started while the first was still writing.
  EXPECT_LT(at(nw2.uuid(), "t0"), at(nw1.uuid(), "t1"));
  // vimgrvm started only after both had written.
  EXPECT_GT(at(vm.uuid(), "t0"), at(nw1.uuid(), "t1"));
  EXPECT_GT(at(vm.uuid(), "t0"), at(nw2.uuid(), "t1"));
}

}  // namespace
}  // namespace kuv::runnotif_test
