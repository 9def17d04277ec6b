// The writer and the database's connections, which every process of the
// controller shares (all log in as one user): with a table held by another
// transaction and a burst of its objects' creations, the writer holds no
// more than its share of the server's connections, so that fresh
// connections and another role's start still succeed meanwhile; once the
// table is free every creation is written. The waits for a connection are
// told once a round, not once a notification. Idle afterwards, it gives
// back what it opened beyond its first connection.

#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "cloud_properties.pb.h"
#include "tests/runnotifications/fixture.h"

namespace kuv::runnotif_test {
namespace {

using testing::WaitFor;

class Connections : public Stack {
 protected:
  void TearDown() override { testing::KillAndReap(pid_); }
  // A count read on the test's own connection (the process's handle may
  // have none free).
  int Count(const std::string& sql) {
    if (probe_ == nullptr) {
      auto db = testing::OpenDb(*pg_, {.max_connections = 1});
      if (!db.ok()) return -1;
      probe_ = std::move(*db);
    }
    auto txn = probe_->Begin();
    if (!txn.ok()) return -1;
    auto rows = txn->Query(sql);
    txn->Rollback();
    if (!rows.ok() || rows->empty() || rows->front().empty() || !rows->front().begin()->second) return -1;
    return std::stoi(*rows->front().begin()->second);
  }
  pid_t pid_ = -1;
  std::unique_ptr<infra::Db> probe_;
};

TEST_F(Connections, AHeldTableAndABurstOfCreationsLeaveTheServerRoomForOthers) {
  // What the server gives the application's login, and the writer's share.
  const int usable =
      Count("SELECT current_setting('max_connections')::int - current_setting('superuser_reserved_connections')::int");
  ASSERT_GT(usable, 0);
  const int share = usable / 4;
  testing::LogCapture capture;

  auto holder = testing::OpenDb(*pg_);
  ASSERT_TRUE(holder.ok()) << holder.status();
  auto lock = (*holder)->Begin();
  ASSERT_TRUE(lock.ok());
  ASSERT_TRUE(lock->Exec("LOCK TABLE " + Table("CloudProperties") + " IN EXCLUSIVE MODE").ok());
  absl::Cleanup unlock = [&] { lock->Rollback(); };

  // Names of this run's objects, so that a repeated run starts afresh.
  static int run = 0;
  const std::string prefix = "cloudproperties-burst-r" + std::to_string(++run) + "-";
  constexpr int kCreations = 400;
  for (int i = 0; i < kCreations; ++i) {
    CloudProperties cp;
    cp.set_uuid(prefix + std::to_string(i));
    ASSERT_TRUE(source_->Announce("cloudproperties", cp.uuid(), &cp, nullptr, true).ok());
  }
  const std::string waiting = "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'";
  ASSERT_TRUE(WaitFor([&] { return Count(waiting) >= 1; }, 30s)) << Count(waiting) << " wait on the table";

  // The writer keeps to its share while its creations wait (each waits for
  // the table without holding a connection between its tries).
  auto db = infra::GetDb();
  ASSERT_NE(db, nullptr);
  EXPECT_LE(db->OpenConnectionsForTest(), share);
  EXPECT_LE(Count("SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend'"), usable - 19);

  // Fresh connections as the application's user, as other roles make.
  std::vector<std::unique_ptr<infra::Db>> fresh;
  for (int i = 0; i < 19; ++i) {
    auto one = testing::OpenDb(*pg_);
    EXPECT_TRUE(one.ok()) << "fresh connection " << i << ": " << one.status();
    if (one.ok()) fresh.push_back(std::move(*one));
  }
  fresh.clear();
  // Another role starts meanwhile and opens its handle.
  const std::string log = (stack_->root() / (prefix + "role.log")).string();
  pid_ = StartRole("runnotif-connections-" + std::to_string(run), log);
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(testing::WaitForText(log, "this process opens at most", 30s)) << ReadText(log);
  EXPECT_THAT(ReadText(log), ::testing::Not(::testing::HasSubstr("Error opening db connect")));

  std::move(unlock).Cancel();
  lock->Rollback();
  auto written = [&] {
    return Count("SELECT count(*) FROM " + Table("CloudProperties") + " WHERE uuid LIKE '" + prefix + "%'");
  };
  EXPECT_TRUE(WaitFor([&] { return written() == kCreations; }, 120s)) << written() << " of " << kCreations;
  EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }, 60s));
  EXPECT_TRUE(WaitFor([&] { return db->OpenConnectionsForTest() == 1; }, 15s)) << db->OpenConnectionsForTest();
  // The waits for a free connection are told once a round for all that
  // wait, not once a transaction.
  EXPECT_FALSE(capture.Contains(google::GLOG_INFO, "Transaction aborted: no free database connection"));
}

}  // namespace
}  // namespace kuv::runnotif_test
