// Pools on a server that holds fewer connections than its processes want:
// a refused connection is tried again only after a pause that doubles, a
// pool opens a connection beyond its first only while the server keeps its
// reserve for others, and saves waiting on rows that another transaction
// holds do not hold back saves of other rows. Each test runs on a small
// server of its own whose log counts every connection attempt.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "infra/db.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/process_db.h"
#include "tests/support/servers.h"
#include "tests/support/wait.h"

namespace kuv::dbtest {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class FullServer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    testing::PostgresServer::Options options;
    // 37 for ordinary users: a share of 9, a reserve of 3.
    options.settings = {"max_connections=40", "log_connections=on"};
    pg_ = testing::PostgresServer::Start(options, &error);
    ASSERT_NE(pg_, nullptr) << error;
    auto probe = Open({.max_connections = 1});
    ASSERT_TRUE(probe.ok()) << probe.status();
    probe_ = std::move(*probe);
    usable_ = Count("SELECT current_setting('max_connections')::int"
                    " - current_setting('superuser_reserved_connections')::int");
    ASSERT_EQ(usable_, 37);
  }
  void TearDown() override {
    others_.clear();
    probe_.reset();
  }

  absl::StatusOr<std::unique_ptr<infra::Db>> Open(infra::Db::Options options) {
    return testing::OpenDb(*pg_, options);
  }
  static infra::Db::Options Fitted(milliseconds pool_timeout) {
    return {.pool_timeout = pool_timeout, .server_share = infra::kDbServerShare};
  }
  int Count(const std::string& sql) {
    auto txn = probe_->Begin();
    if (!txn.ok()) return -1;
    auto rows = txn->Query(sql);
    txn->Rollback();
    if (!rows.ok() || rows->empty() || !rows->front().begin()->second) return -1;
    return std::stoi(*rows->front().begin()->second);
  }
  int InUse() { return Count("SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend'"); }
  // Others take the server until it refuses them, then give back enough
  // that `free` stay free (as the server counts them, once those given back
  // have gone).
  void LeaveFree(int free) {
    for (;;) {
      auto one = Open({.max_connections = 1});
      if (!one.ok()) break;
      others_.push_back(std::move(*one));
      ASSERT_LT(others_.size(), 100u);
    }
    ASSERT_GT(static_cast<int>(others_.size()), free);
    others_.resize(others_.size() - free);
    ASSERT_TRUE(testing::WaitFor([&] { return usable_ - InUse() == free; })) << usable_ - InUse();
  }
  // Connection attempts the server has seen so far, refused ones included.
  int Attempts() {
    std::ifstream in(pg_->log_file());
    int n = 0;
    for (std::string line; std::getline(in, line);) n += absl::StrContains(line, "connection received") ? 1 : 0;
    return n;
  }

  std::unique_ptr<testing::PostgresServer> pg_;
  std::unique_ptr<infra::Db> probe_;
  std::vector<std::unique_ptr<infra::Db>> others_;
  int usable_ = 0;
};

// A pool whose only connection is taken wants a second one while the
// server keeps just its reserve free: the second is not kept, and the
// transaction waits for the pool's first instead.
TEST_F(FullServer, BeyondItsFirstConnectionAPoolLeavesTheServersReserve) {
  constexpr int kReserve = 3;  // a tenth of 37
  ASSERT_NO_FATAL_FAILURE(LeaveFree(kReserve + 1));
  auto fitted = Open(Fitted(seconds(30)));
  ASSERT_TRUE(fitted.ok()) << fitted.status();
  ASSERT_EQ((*fitted)->MaxConnections(), 9);
  ASSERT_TRUE(testing::WaitFor([&] { return usable_ - InUse() == kReserve; }));

  auto first = (*fitted)->Begin();
  ASSERT_TRUE(first.ok()) << first.status();
  const int before = Attempts();
  std::atomic<bool> committing{false};
  std::atomic<bool> done{false};
  absl::Status second_status;
  bool second_after_first = false;
  std::jthread second([&] {
    auto txn = (*fitted)->Begin();
    second_after_first = committing.load();
    second_status = txn.ok() ? txn->Commit() : txn.status();
    done = true;
  });
  // It tries, and tries again while none comes free.
  ASSERT_TRUE(testing::WaitFor([&] { return done || Attempts() - before >= 3; }));
  EXPECT_FALSE(done) << "the second transaction took a connection of the server's reserve";
  EXPECT_TRUE(testing::WaitFor([&] { return usable_ - InUse() == kReserve; }));
  committing = true;
  ASSERT_TRUE(first->Commit().ok());
  second.join();
  EXPECT_TRUE(second_status.ok()) << second_status;
  EXPECT_TRUE(second_after_first);
  EXPECT_EQ((*fitted)->OpenConnectionsForTest(), 1);
}

// Twelve processes' pools on a full server, each with its one connection
// taken and a transaction that wants another: each pool tries again only
// after a pause that doubles (one line each time), and when room comes
// they connect.
TEST_F(FullServer, PoolsOnAFullServerTryAgainAfterPausesThatDouble) {
  constexpr int kPools = 12;
  std::vector<std::unique_ptr<infra::Db>> pools;
  for (int i = 0; i < kPools; ++i) {
    auto pool = Open(Fitted(seconds(3)));
    ASSERT_TRUE(pool.ok()) << pool.status();
    pools.push_back(std::move(*pool));
  }
  ASSERT_NO_FATAL_FAILURE(LeaveFree(0));
  std::vector<infra::DbTransaction> held;
  for (auto& pool : pools) {
    auto txn = pool->Begin();
    ASSERT_TRUE(txn.ok()) << txn.status();
    held.push_back(std::move(*txn));
  }

  testing::LogCapture log;
  const int before = Attempts();
  std::vector<absl::Status> results(kPools);
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kPools; ++i) {
      callers.emplace_back([&, i] { results[i] = pools[i]->Begin().status(); });
    }
  }
  const int attempts = Attempts() - before;
  for (const absl::Status& s : results) EXPECT_TRUE(infra::IsDbPoolTimeout(s)) << s;
  // In 3 s: tries at 0, 0.1, 0.3, 0.7 and 1.5 s, each pool.
  EXPECT_GE(attempts, kPools);
  EXPECT_LE(attempts, kPools * 7);
  int lines = 0;
  int first_pauses = 0;
  int second_pauses = 0;
  for (const auto& line : log.Lines()) {
    if (!absl::StrContains(line.text, "the next try in")) continue;
    EXPECT_EQ(line.severity, google::GLOG_WARNING);
    ++lines;
    first_pauses += absl::StrContains(line.text, "the next try in 100 ms") ? 1 : 0;
    second_pauses += absl::StrContains(line.text, "the next try in 200 ms") ? 1 : 0;
  }
  EXPECT_EQ(lines, attempts);
  EXPECT_EQ(first_pauses, kPools);
  EXPECT_EQ(second_pauses, kPools);

  // Room comes: each pool's next try connects, and says so.
  others_.clear();
  held.clear();
  for (auto& pool : pools) {
    auto a = pool->Begin();
    ASSERT_TRUE(a.ok()) << a.status();
    auto b = pool->Begin();
    ASSERT_TRUE(b.ok()) << b.status();
  }
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, "connected again after"));
}

// The process's handle, asked again and again while the server refuses it,
// tries (and logs) only once each pause is over, the pause doubling; once
// the server has room it connects.
TEST_F(FullServer, TheProcessHandleTriesAgainAfterAPause) {
  const std::filesystem::path root =
      std::filesystem::path(::testing::TempDir()) / ("kuv-full-server-" + std::to_string(getpid()));
  testing::RemoveAtExit(root.string());
  testing::SeedDbRoot(root);
  testing::UseProcessDb(root, pg_->port());
  ASSERT_NO_FATAL_FAILURE(LeaveFree(0));
  testing::LogCapture log;
  const int before = Attempts();
  constexpr int kCalls = 60;
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(infra::GetDb(), nullptr);
    std::this_thread::sleep_for(milliseconds(10));
  }
  const int attempts = Attempts() - before;
  // 60 calls take 0.6 s at least: tries at 0, 0.1, 0.3 and 0.7 s, and
  // however slow the calls, the pauses double from there.
  EXPECT_GE(attempts, 1);
  EXPECT_LE(attempts * 5, kCalls) << attempts;
  int lines = 0;
  for (const auto& line : log.Lines()) lines += absl::StrContains(line.text, "Error opening db connect") ? 1 : 0;
  EXPECT_EQ(lines, attempts);
  others_.clear();
  EXPECT_TRUE(testing::WaitFor([] { return infra::GetDb() != nullptr; }, seconds(20)));
  infra::ResetDbForTest();
}

// A process's saves wait on more rows that another transaction holds than
// its share of connections: saves of other rows still go through meanwhile,
// the server keeping its reserve; more saves of held rows take no more than
// as many connections again as the share; once the rows are let go every
// save commits and the pool gives back what it held beyond its share.
TEST_F(FullServer, SavesOfFreeRowsGoThroughWhileTheShareWaitsOnHeldRows) {
  std::string error;
  ASSERT_TRUE(pg_->RunSql("CREATE TABLE \"rows\" (\"id\" int PRIMARY KEY, \"v\" int NOT NULL);"
                          "INSERT INTO \"rows\" SELECT g, 0 FROM generate_series(1, 40) g",
                          &error))
      << error;
  constexpr int kHeld = 12;
  auto holder = Open({.max_connections = 1});
  ASSERT_TRUE(holder.ok()) << holder.status();
  auto hold = (*holder)->Begin();
  ASSERT_TRUE(hold.ok()) << hold.status();
  ASSERT_TRUE(hold->Query("SELECT \"id\" FROM \"rows\" WHERE \"id\" <= $1 FOR UPDATE", {std::to_string(kHeld)}).ok());

  auto fitted = Open(Fitted(seconds(30)));
  ASSERT_TRUE(fitted.ok()) << fitted.status();
  const int share = (*fitted)->MaxConnections();
  ASSERT_EQ(share, 9);
  auto save = [&](int id) -> absl::Status {
    auto txn = (*fitted)->Begin();
    if (!txn.ok()) return txn.status();
    auto n = txn->Exec("UPDATE \"rows\" SET \"v\" = \"v\" + 1 WHERE \"id\" = $1", {std::to_string(id)});
    if (!n.ok()) return n.status();
    return txn->Commit();
  };
  std::atomic<bool> released{false};
  std::atomic<int> early{0};
  constexpr int kLater = 10;  // saves of held rows that come after the others
  std::vector<absl::Status> held_results(kHeld + kLater);
  std::vector<std::jthread> waiting;
  auto wait_on = [&](int i, int id) {
    waiting.emplace_back([&, i, id] {
      held_results[i] = save(id);
      if (!released) ++early;
    });
  };
  // However this ends (a saver that cannot start included), the rows are
  // let go before the savers are joined.
  absl::Cleanup let_go = [&] {
    if (hold->open()) hold->Rollback();
  };
  for (int i = 0; i < kHeld; ++i) wait_on(i, i + 1);
  const std::string waiters = "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'";
  ASSERT_TRUE(testing::WaitFor([&] { return Count(waiters) >= share; })) << Count(waiters);

  for (int id = kHeld + 1; id <= kHeld + 20; ++id) {
    absl::Status s = save(id);
    ASSERT_TRUE(s.ok()) << "row " << id << ": " << s;
  }
  // The held rows' saves all wait on their rows by now, and the server has
  // kept its reserve for other processes.
  EXPECT_TRUE(testing::WaitFor([&] { return Count(waiters) == kHeld; })) << Count(waiters);
  EXPECT_GE(usable_ - InUse(), 3);
  EXPECT_TRUE(Open({.max_connections = 1}).ok());

  // More saves of held rows: they take connections up to twice the share,
  // and the rest wait for one of those.
  for (int i = 0; i < kLater; ++i) wait_on(kHeld + i, i + 1);
  EXPECT_TRUE(testing::WaitFor([&] { return Count(waiters) == 2 * share; })) << Count(waiters);
  EXPECT_LE((*fitted)->OpenConnectionsForTest(), 2 * share);
  EXPECT_EQ(early, 0);

  released = true;
  ASSERT_TRUE(hold->Commit().ok());
  for (std::jthread& t : waiting) t.join();
  for (const absl::Status& s : held_results) EXPECT_TRUE(s.ok()) << s;
  EXPECT_EQ(Count("SELECT sum(\"v\") FROM \"rows\""), kHeld + kLater + 20);
  EXPECT_LE((*fitted)->OpenConnectionsForTest(), share);
}

// Saves waiting on held rows fill the pool's share while the server keeps
// only its reserve free: a save of another row does not take a connection
// of that reserve, and goes through once the rows are let go.
TEST_F(FullServer, BeyondItsShareAPoolLeavesTheServersReserveToo) {
  constexpr int kReserve = 3;  // a tenth of 37
  std::string error;
  ASSERT_TRUE(pg_->RunSql("CREATE TABLE \"rows\" (\"id\" int PRIMARY KEY, \"v\" int NOT NULL);"
                          "INSERT INTO \"rows\" SELECT g, 0 FROM generate_series(1, 20) g",
                          &error))
      << error;
  auto holder = Open({.max_connections = 1});
  ASSERT_TRUE(holder.ok()) << holder.status();
  auto hold = (*holder)->Begin();
  ASSERT_TRUE(hold.ok()) << hold.status();
  auto fitted = Open(Fitted(seconds(30)));
  ASSERT_TRUE(fitted.ok()) << fitted.status();
  const int share = (*fitted)->MaxConnections();
  ASSERT_EQ(share, 9);
  ASSERT_TRUE(
      hold->Query("SELECT \"id\" FROM \"rows\" WHERE \"id\" <= $1 FOR UPDATE", {std::to_string(share)}).ok());
  auto save = [&](int id) -> absl::Status {
    auto txn = (*fitted)->Begin();
    if (!txn.ok()) return txn.status();
    auto n = txn->Exec("UPDATE \"rows\" SET \"v\" = \"v\" + 1 WHERE \"id\" = $1", {std::to_string(id)});
    if (!n.ok()) return n.status();
    return txn->Commit();
  };
  std::vector<absl::Status> results(share + 1);
  std::atomic<bool> done{false};
  std::atomic<bool> released{false};
  bool free_after_release = false;
  {
    std::vector<std::jthread> savers;
    absl::Cleanup let_go = [&] {
      if (hold->open()) hold->Rollback();
    };
    for (int i = 0; i < share; ++i) savers.emplace_back([&, i] { results[i] = save(i + 1); });
    const std::string waiters = "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'";
    ASSERT_TRUE(testing::WaitFor([&] { return Count(waiters) == share; })) << Count(waiters);
    ASSERT_NO_FATAL_FAILURE(LeaveFree(kReserve));

    const int before = Attempts();
    savers.emplace_back([&] {
      results[share] = save(share + 5);
      free_after_release = released.load();
      done = true;
    });
    ASSERT_TRUE(testing::WaitFor([&] { return done || Attempts() - before >= 2; }));
    EXPECT_FALSE(done) << "a save beyond the share took a connection of the server's reserve";
    EXPECT_TRUE(testing::WaitFor([&] { return usable_ - InUse() == kReserve; })) << usable_ - InUse();
    released = true;
    ASSERT_TRUE(hold->Commit().ok());
  }
  for (const absl::Status& s : results) EXPECT_TRUE(s.ok()) << s;
  EXPECT_TRUE(free_after_release);
  EXPECT_EQ(Count("SELECT sum(\"v\") FROM \"rows\""), share + 1);
}

}  // namespace
}  // namespace kuv::dbtest
