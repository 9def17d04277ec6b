// Ordering of the running writer: the notifications of one object are
// written one after another in delivery order, those of different objects
// side by side, and the vCenter manager tables take turns.

#include <atomic>
#include <thread>

#include "cloud_properties.pb.h"
#include "se.pb.h"
#include "tests/runnotifications/fixture.h"

namespace kuv::runnotif_test {
namespace {

using controller::runnotifications::TurnOrder;
using testing::WaitFor;

class Ordering : public Stack {};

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

// vimgrnw, vimgrvm, vimgrnw taken up in that order while the first is
// inside: the second vimgrnw joins the turn at once, vimgrvm waits for
// both.
TEST(TurnOrderTest, ALaterCallerOfTheServedTableJoinsAndOtherTablesWait) {
  TurnOrder turns;
  turns.Enter("vimgrnw");
  std::atomic<bool> vm_in{false}, nw2_in{false};
  std::jthread vm([&] {
    turns.Enter("vimgrvm");
    vm_in = true;
    turns.Leave();
  });
  ASSERT_TRUE(WaitFor([&] { return turns.Snapshot().size() == 2; }));
  std::jthread nw2([&] {
    turns.Enter("vimgrnw");
    nw2_in = true;
  });
  ASSERT_TRUE(WaitFor([&] { return nw2_in.load(); }));
  using Items = std::list<std::pair<std::string, int>>;
  EXPECT_EQ(turns.Snapshot(), (Items{{"vimgrnw", 2}, {"vimgrvm", 1}}));
  EXPECT_FALSE(vm_in.load());

  turns.Leave();  // the first vimgrnw ends; the second is still inside
  EXPECT_EQ(turns.Snapshot(), (Items{{"vimgrnw", 1}, {"vimgrvm", 1}}));
  EXPECT_FALSE(vm_in.load());

  turns.Leave();  // the second ends: vimgrvm's turn
  ASSERT_TRUE(WaitFor([&] { return vm_in.load(); }));
  vm.join();
  EXPECT_TRUE(turns.Snapshot().empty());

  // A table whose turn has ended joins the tail again.
  turns.Enter("vimgrvm");
  std::atomic<bool> nw3_in{false};
  std::jthread nw3([&] {
    turns.Enter("vimgrnw");
    nw3_in = true;
    turns.Leave();
  });
  ASSERT_TRUE(WaitFor([&] { return turns.Snapshot().size() == 2; }));
  EXPECT_EQ(turns.Snapshot(), (Items{{"vimgrvm", 1}, {"vimgrnw", 1}}));
  EXPECT_FALSE(nw3_in.load());
  turns.Leave();
  EXPECT_TRUE(WaitFor([&] { return nw3_in.load(); }));
}

}  // namespace
}  // namespace kuv::runnotif_test
