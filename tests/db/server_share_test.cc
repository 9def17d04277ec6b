// A pool fitted to the server, whose connections every process of the
// controller shares: it opens at most its share, and beyond its first
// only while the server keeps room for others' connections; its
// transactions then wait for its own connections instead of failing.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "tests/db/db_fixture.h"
#include "tests/support/wait.h"

namespace kuv::dbtest {
namespace {

class ServerShare : public DbTest {
 protected:
  int Count(infra::Db& db, const std::string& sql) {
    auto txn = db.Begin();
    if (!txn.ok()) return -1;
    auto rows = txn->Query(sql);
    txn->Rollback();
    if (!rows.ok() || rows->empty() || !rows->front().begin()->second) return -1;
    return std::stoi(*rows->front().begin()->second);
  }
  absl::StatusOr<std::unique_ptr<infra::Db>> Open(infra::Db::Options options) {
    return testing::OpenDb(*env_->pg(), options);
  }
};

TEST_F(ServerShare, AFittedPoolTakesItsShareAndLeavesTheServersReserveToOthers) {
  auto probe = Open({.max_connections = 1});
  ASSERT_TRUE(probe.ok()) << probe.status();
  const int usable = Count(**probe,
                           "SELECT current_setting('max_connections')::int"
                           " - current_setting('superuser_reserved_connections')::int");
  ASSERT_GT(usable, 20);
  const std::string in_use = "SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend'";

  auto fitted = Open({.pool_timeout = std::chrono::seconds(30), .server_share = 4});
  ASSERT_TRUE(fitted.ok()) << fitted.status();
  EXPECT_EQ((*fitted)->MaxConnections(), usable / 4);

  // Others take the server until it refuses them, then give back five:
  // fewer than the tenth it keeps free.
  std::vector<std::unique_ptr<infra::Db>> others;
  for (;;) {
    auto one = Open({.max_connections = 1});
    if (!one.ok()) break;
    others.push_back(std::move(*one));
    ASSERT_LT(others.size(), 200u);
  }
  ASSERT_GT(others.size(), 5u);
  others.resize(others.size() - 5);
  ASSERT_TRUE(testing::WaitFor([&] { return usable - Count(**probe, in_use) == 5; }));

  // Eight transactions at once, each holding its connection a while: they
  // share the pool's first connection, and all of them commit.
  std::vector<absl::Status> results(8);
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < 8; ++i) {
      callers.emplace_back([&, i] {
        auto txn = (*fitted)->Begin();
        if (!txn.ok()) {
          results[i] = txn.status();
          return;
        }
        if (auto r = txn->Query("SELECT pg_sleep(0.2)"); !r.ok()) {
          results[i] = r.status();
          return;
        }
        results[i] = txn->Commit();
      });
    }
  }
  for (const absl::Status& s : results) EXPECT_TRUE(s.ok()) << s;
  EXPECT_EQ((*fitted)->OpenConnectionsForTest(), 1);
  // The connections it left are there for another process (once those
  // just given back have gone at the server).
  EXPECT_TRUE(testing::WaitFor([&] { return Open({.max_connections = 1}).ok(); }));
}

}  // namespace
}  // namespace kuv::dbtest
