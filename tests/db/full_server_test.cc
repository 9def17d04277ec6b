// Pools on a server that holds fewer connections than its processes want:
// a refused connection is tried again only after a pause that doubles, a
// pool opens a connection beyond its first only while the server keeps its
// reserve for others and gives it back once idle, and saves waiting on rows
// that another transaction holds do not hold back saves of other rows. Each test runs on a small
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
#include "infra/db_cache.h"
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

  // Room comes: each pool's next try connects, and says so. The server
  // counts a closed connection until its process has gone, and a pool that
  // finds no room then pauses again (up to 4 s), so the test first waits
  // until the server has let the others go, and each pool may take its
  // pauses' time for its next try: what is checked is that it connects.
  others_.clear();
  held.clear();
  ASSERT_TRUE(testing::WaitFor([&] { return InUse() == kPools + 1; }, seconds(30))) << InUse();
  for (auto& pool : pools) {
    auto a = pool->Begin();
    ASSERT_TRUE(a.ok()) << a.status();
    auto b = pool->Begin(seconds(30));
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
  // Each try is logged once, as the handle makes it: counted by its lines.
  int lines = 0;
  for (const auto& line : log.Lines()) lines += absl::StrContains(line.text, "Error opening db connect") ? 1 : 0;
  // 60 calls take 0.6 s at least: tries at 0, 0.1, 0.3 and 0.7 s, and
  // however slow the calls, the pauses double from there.
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines * 5, kCalls) << lines;
  // And each is a try the server saw, no more and no fewer: its lines
  // there may come a moment after the handle's, so the server's count is
  // waited for.
  EXPECT_TRUE(testing::WaitFor([&] { return Attempts() - before == lines; }, seconds(20)))
      << "the server saw " << Attempts() - before << " tries, the handle logged " << lines;
  others_.clear();
  EXPECT_TRUE(testing::WaitFor([] { return infra::GetDb() != nullptr; }, seconds(20)));
  infra::ResetDbForTest();
}

// One save of a row of table "rows" as the transaction operations run it:
// its statement waits on the row's lock. A reused statement is prepared on
// the connection first, which locks the table too.
class RowSave : public infra::BaseModel {
 public:
  explicit RowSave(int id, bool reuse = false) : id_(id), reuse_(reuse) {}
  int64_t GetId() const override { return id_; }
  std::string GetUuid() const override { return absl::StrCat("row-", id_); }
  std::string ModelName() const override { return "Rows"; }
  absl::StatusOr<bool> Pb2ModelBase(infra::DbTransaction& txn, infra::DbCache&, bool, const google::protobuf::Message*,
                                    const google::protobuf::Message*, bool, bool) override {
    std::vector<infra::DbStatement> one(1);
    one[0].sql = "UPDATE \"rows\" SET \"v\" = \"v\" + 1 WHERE \"id\" = $1";
    one[0].params.values = {std::to_string(id_)};
    one[0].reuse = reuse_;
    auto n = txn.Batch(std::move(one));
    if (!n.ok()) return n.status();
    return false;
  }
  const google::protobuf::Message* ProtobufExtensionGeneric() const override { return nullptr; }
  const google::protobuf::Message* ProtobufGeneric() const override { return nullptr; }
  absl::StatusOr<nlohmann::json> ToNative() const override { return nlohmann::json::object(); }
  absl::Status FromRow(const infra::DbRow&) override { return absl::OkStatus(); }

 private:
  int id_;
  bool reuse_;
};

absl::Status SaveRow(infra::Db& db, int id, bool reuse = false) {
  RowSave row(id, reuse);
  infra::DbCache cache(nullptr);  // nothing to send: the rows have no references
  return infra::TransactFor(db, cache, false, true, false,
                            [&](infra::DbTransaction&, infra::DbCache&) -> absl::StatusOr<infra::ModelAndMessages> {
                              return infra::ModelAndMessages{&row, nullptr, nullptr};
                            })
      .status();
}

// Saves of far more held rows than the pool's share (another transaction
// holds them): each waits for its row without holding a connection between
// its tries, so saves of free rows go on meanwhile, the pool stays within
// its share and the server has room for other processes' connections; once
// the rows are let go every save commits, each once.
TEST_F(FullServer, HeldRowsLeaveSavesOfFreeRowsGoingAndThePoolWithinItsShare) {
  std::string error;
  ASSERT_TRUE(pg_->RunSql("CREATE TABLE \"rows\" (\"id\" int PRIMARY KEY, \"v\" int NOT NULL);"
                          "INSERT INTO \"rows\" SELECT g, 0 FROM generate_series(1, 100) g",
                          &error))
      << error;
  constexpr int kHeld = 60;
  constexpr int kFree = 20;
  auto holder = Open({.max_connections = 1});
  ASSERT_TRUE(holder.ok()) << holder.status();
  auto hold = (*holder)->Begin();
  ASSERT_TRUE(hold.ok()) << hold.status();
  ASSERT_TRUE(hold->Query("SELECT \"id\" FROM \"rows\" WHERE \"id\" <= $1 FOR UPDATE", {std::to_string(kHeld)}).ok());

  auto fitted = Open(Fitted(seconds(60)));
  ASSERT_TRUE(fitted.ok()) << fitted.status();
  infra::Db& pool = **fitted;
  const int share = pool.MaxConnections();
  ASSERT_EQ(share, 9);
  std::atomic<bool> released{false};
  std::atomic<int> early{0};
  std::atomic<int> most{0};
  std::vector<absl::Status> held_results(kHeld);
  std::vector<std::jthread> savers;
  // However this ends, the rows are let go before the savers are joined.
  absl::Cleanup let_go = [&] {
    if (hold->open()) hold->Rollback();
  };
  for (int i = 0; i < kHeld; ++i) {
    savers.emplace_back([&, i] {
      held_results[i] = SaveRow(pool, i + 1);
      if (!released) ++early;
    });
  }
  std::jthread watch([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      const int n = pool.OpenConnectionsForTest();
      if (n > most) most = n;
      std::this_thread::sleep_for(milliseconds(5));
    }
  });
  const std::string waiters = "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'";
  ASSERT_TRUE(testing::WaitFor([&] { return Count(waiters) >= 1; })) << Count(waiters);

  // Saves of free rows, while the held rows' savers keep trying.
  std::atomic<bool> free_done{false};
  std::vector<absl::Status> free_results(kFree);
  std::jthread free_saver([&] {
    for (int i = 0; i < kFree; ++i) free_results[i] = SaveRow(pool, kHeld + 1 + i);
    free_done = true;
  });
  EXPECT_TRUE(testing::WaitFor([&] { return free_done.load(); }, seconds(20)))
      << "saves of free rows stalled behind the held ones";
  // Other processes' fresh connections find room.
  int accepted = 0;
  {
    std::vector<std::unique_ptr<infra::Db>> fresh;
    for (int i = 0; i < 20; ++i) {
      auto one = Open({.max_connections = 1});
      if (one.ok()) {
        ++accepted;
        fresh.push_back(std::move(*one));
      }
    }
  }
  EXPECT_EQ(accepted, 20);
  EXPECT_EQ(early, 0);

  released = true;
  ASSERT_TRUE(hold->Commit().ok());
  free_saver.join();
  for (std::jthread& t : savers) t.join();
  watch.request_stop();
  watch.join();
  for (const absl::Status& s : free_results) EXPECT_TRUE(s.ok()) << s;
  for (const absl::Status& s : held_results) EXPECT_TRUE(s.ok()) << s;
  EXPECT_EQ(Count("SELECT sum(\"v\") FROM \"rows\""), kHeld + kFree);
  EXPECT_EQ(Count("SELECT count(*) FROM \"rows\" WHERE \"v\" > 1"), 0);
  EXPECT_LE(most, share);
}

// A save whose row (or table) stays held past its deadline fails, saying
// so, and writes nothing; once the hold ends the save goes through.
TEST_F(FullServer, ASaveWhoseRowStaysHeldGivesUpAtItsDeadline) {
  std::string error;
  ASSERT_TRUE(pg_->RunSql("CREATE TABLE \"rows\" (\"id\" int PRIMARY KEY, \"v\" int NOT NULL);"
                          "INSERT INTO \"rows\" VALUES (1, 0)",
                          &error))
      << error;
  struct Case {
    const char* name;
    std::string hold;
    bool reuse;
  };
  const std::vector<Case> cases = {
      {"a held row", "SELECT \"id\" FROM \"rows\" FOR UPDATE", false},
      {"a held table, the statement prepared as it runs", "LOCK TABLE \"rows\" IN EXCLUSIVE MODE", true},
  };
  auto holder = Open({.max_connections = 1});
  ASSERT_TRUE(holder.ok()) << holder.status();
  int saved = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hold = (*holder)->Begin();
    ASSERT_TRUE(hold.ok()) << hold.status();
    ASSERT_TRUE(hold->Exec(c.hold).ok());
    // A pool of its own: no statement of it is prepared yet.
    auto pool = Open({.max_connections = 4, .pool_timeout = seconds(2)});
    ASSERT_TRUE(pool.ok()) << pool.status();
    testing::LogCapture log;
    absl::Status s = SaveRow(**pool, 1, c.reuse);
    EXPECT_TRUE(infra::IsDbRowsStayedLocked(s)) << s;
    EXPECT_TRUE(absl::StartsWith(s.message(), "rows it needs stayed locked by another transaction for ")) << s;
    EXPECT_TRUE(absl::StrContains(s.message(), "lock timeout")) << s;
    int told = 0;
    for (const auto& line : log.Lines()) told += absl::StrContains(line.text, "Transaction aborted: ") ? 1 : 0;
    EXPECT_EQ(told, 1);
    EXPECT_TRUE(log.Contains(google::GLOG_INFO, "Transaction aborted: rows it needs stayed locked"));
    hold->Rollback();
    EXPECT_EQ(Count("SELECT \"v\" FROM \"rows\""), saved);
    EXPECT_TRUE(SaveRow(**pool, 1, c.reuse).ok());
    EXPECT_EQ(Count("SELECT \"v\" FROM \"rows\""), ++saved);
  }
}

// The server restarts while saves wait for held rows between their tries:
// each save ends (written once, or failed with the server's failure, never
// twice), nothing is left waiting, and the pool serves again afterwards.
TEST_F(FullServer, SavesWaitingOnHeldRowsLiveThroughAServerRestart) {
  std::string error;
  ASSERT_TRUE(pg_->RunSql("CREATE TABLE \"rows\" (\"id\" int PRIMARY KEY, \"v\" int NOT NULL);"
                          "INSERT INTO \"rows\" SELECT g, 0 FROM generate_series(1, 8) g",
                          &error))
      << error;
  auto holder = Open({.max_connections = 1});
  ASSERT_TRUE(holder.ok()) << holder.status();
  auto hold = (*holder)->Begin();
  ASSERT_TRUE(hold.ok()) << hold.status();
  ASSERT_TRUE(hold->Query("SELECT \"id\" FROM \"rows\" FOR UPDATE").ok());
  auto pool = Open({.max_connections = 4, .pool_timeout = seconds(20)});
  ASSERT_TRUE(pool.ok()) << pool.status();
  std::vector<absl::Status> results(8);
  {
    std::vector<std::jthread> savers;
    for (int i = 0; i < 8; ++i) savers.emplace_back([&, i] { results[i] = SaveRow(**pool, i + 1); });
    const std::string waiters = "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'";
    ASSERT_TRUE(testing::WaitFor([&] { return Count(waiters) >= 1; })) << Count(waiters);
    probe_.reset();
    ASSERT_TRUE(pg_->Restart(&error)) << error;
    auto probe = Open({.max_connections = 1});
    ASSERT_TRUE(probe.ok()) << probe.status();
    probe_ = std::move(*probe);
  }
  int written = 0;
  for (const absl::Status& s : results) {
    EXPECT_TRUE(s.ok() || absl::IsUnavailable(s)) << s;
    written += s.ok() ? 1 : 0;
  }
  EXPECT_EQ(Count("SELECT sum(\"v\") FROM \"rows\""), written);
  EXPECT_EQ(Count("SELECT count(*) FROM \"rows\" WHERE \"v\" > 1"), 0);
  EXPECT_TRUE(SaveRow(**pool, 1).ok());
}

// A pool that grew under load gives back what it opened beyond its first
// connection once that has been idle a few seconds, so that processes that
// start later find the server's connections.
TEST_F(FullServer, APoolGivesBackIdleConnectionsBeyondItsFirst) {
  constexpr int kPools = 4;
  std::vector<std::unique_ptr<infra::Db>> pools;
  for (int i = 0; i < kPools; ++i) {
    auto pool = Open(Fitted(seconds(30)));
    ASSERT_TRUE(pool.ok()) << pool.status();
    pools.push_back(std::move(*pool));
  }
  const int before = InUse();
  // Each grows to its share (as far as the server's reserve lets it).
  {
    std::vector<std::jthread> callers;
    for (auto& pool : pools) {
      for (int i = 0; i < 9; ++i) {
        callers.emplace_back([&pool] {
          auto txn = pool->Begin();
          if (txn.ok()) (void)txn->Query("SELECT pg_sleep(0.5)");
        });
      }
    }
  }
  int grown = 0;
  for (auto& pool : pools) grown += pool->OpenConnectionsForTest();
  ASSERT_GT(grown, kPools + 20);
  const int free_then = usable_ - InUse();
  // Idle now: within 15 s each is back at its first connection.
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        for (auto& pool : pools) {
          if (pool->OpenConnectionsForTest() != 1) return false;
        }
        return InUse() == before;
      },
      seconds(15)))
      << InUse() << " in use, " << before << " before";
  // Processes that start now connect.
  EXPECT_LT(free_then, 20);
  std::vector<std::unique_ptr<infra::Db>> later;
  for (int i = 0; i < 20; ++i) {
    auto one = Open({.max_connections = 1});
    EXPECT_TRUE(one.ok()) << "process " << i << ": " << one.status();
    if (one.ok()) later.push_back(std::move(*one));
  }
  // The first connection stays and serves.
  for (auto& pool : pools) {
    auto txn = pool->Begin();
    ASSERT_TRUE(txn.ok()) << txn.status();
    EXPECT_TRUE(txn->Commit().ok());
    EXPECT_EQ(pool->OpenConnectionsForTest(), 1);
  }
}

}  // namespace
}  // namespace kuv::dbtest
