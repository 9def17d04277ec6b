// Model saves when the database or the saving process goes away: PostgreSQL
// restarted under a load of saves, and a saving process killed mid-save.
// Whatever happens, each save is kept whole or not at all: a pool row
// changes only together with its diff, diff versions follow each other
// without a gap, the reference cache never hears of a save the database did
// not keep, and saves resume without restarting the process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "absl/strings/str_join.h"
#include "pool.pb.h"
#include "tests/models/db/model_fixture.h"

namespace kuv::models {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// One save of a pool through the worker's transaction operation: the pool
// gets a new epg name, so every committed save records exactly one diff.
absl::StatusOr<bool> SavePool(infra::Db& db, infra::DbCache& cache, const std::string& uuid,
                              const std::string& epg) {
  Pool p;
  p.set_uuid(uuid);
  p.set_name("web");
  p.set_apic_epg_name(epg);
  Model m(*FindModelSpec("Pool"));
  return infra::TransactFor(db, cache, true, true, false,
                            [&](infra::DbTransaction&, infra::DbCache&) -> absl::StatusOr<infra::ModelAndMessages> {
                              return infra::ModelAndMessages{&m, &p, nullptr};
                            });
}

// A pool's committed history as its diffs and its row tell it.
struct History {
  std::vector<std::string> epgs;  // the epg name after each diff, in version order
  bool created_first = false;     // the first diff is the creation
  bool chained = true;            // each update starts from what the diff before it left
  size_t rows = 0;
  std::string row_epg;  // the row's epg name now
};

class PoolOutageTest : public ModelDbTest {
 protected:
  History HistoryOf(const std::string& uuid) {
    History h;
    auto txn = db().Begin();
    if (!txn.ok()) {
      ADD_FAILURE() << txn.status();
      return h;
    }
    auto diffs = txn->Query("SELECT \"payload\" FROM \"infrastructure_diff\" WHERE \"model_uuid\" = $1 "
                            "ORDER BY \"version\"",
                            {"Pool:" + uuid});
    auto rows = txn->Query("SELECT \"json_data\" FROM \"api_pool\" WHERE \"uuid\" = $1", {uuid});
    txn->Rollback();
    if (!diffs.ok() || !rows.ok()) {
      ADD_FAILURE() << diffs.status() << " " << rows.status();
      return h;
    }
    for (size_t i = 0; i < diffs->size(); ++i) {
      const json p = json::parse(diffs->at(i).at("payload").value_or(""), nullptr, false);
      if (i == 0) {
        h.created_first = p.is_object() && p.contains("create") && p["create"].is_object();
        h.epgs.push_back(h.created_first ? p["create"].value("apic_epg_name", "") : "?");
        continue;
      }
      if (!p.is_object() || !p.contains("update") || !p["update"].is_array() || p["update"].size() != 1) {
        h.chained = false;
        h.epgs.push_back("?");
        continue;
      }
      const json& c = p["update"][0];
      if (c.value("to", "") != "root.apic_epg_name" || !c.contains("before") || c["before"] != h.epgs.back()) {
        h.chained = false;
      }
      h.epgs.push_back(c.value("after", "?"));
    }
    h.rows = rows->size();
    if (!rows->empty()) {
      const json row = json::parse(rows->front().at("json_data").value_or(""), nullptr, false);
      if (row.is_object()) h.row_epg = row.value("apic_epg_name", "");
    }
    return h;
  }

  // Diff versions are 1, 2, ... without a gap (each test starts with an
  // empty diff table).
  void ExpectConsecutiveVersions() {
    auto versions = Scalar("SELECT string_agg(\"version\"::text, ',' ORDER BY \"version\") FROM \"infrastructure_diff\"");
    auto bounds = Scalar("SELECT min(\"version\")::text || '-' || max(\"version\")::text || '/' || count(*)::text "
                         "FROM \"infrastructure_diff\"");
    const int n = Count("infrastructure_diff");
    EXPECT_EQ(bounds, "1-" + std::to_string(n) + "/" + std::to_string(n)) << versions;
  }

  // The epg names of the reference cache's writes of one pool, in order.
  std::vector<std::string> CachedEpgs(const std::string& uuid) {
    std::vector<std::string> out;
    for (const auto& c : CacheLog()) {
      if (c.size() == 4 && c[0] == "HSET" && c[1] == "pool:" + uuid) {
        const json view = json::parse(c[3], nullptr, false);
        out.push_back(view.is_object() ? view.value("apic_epg_name", "") : "?");
      }
    }
    return out;
  }
};

// Saves of the same prefix appear in the order they were made: "<prefix><n>"
// with n counting up from 0 without a gap, starting at history index from.
// Gives how many there are.
size_t RunOf(const std::vector<std::string>& epgs, size_t from, const std::string& prefix) {
  size_t n = 0;
  while (from + n < epgs.size() && epgs[from + n] == prefix + std::to_string(n)) ++n;
  return n;
}

TEST_F(PoolOutageTest, RestartUnderLoadFailsSavesCleanlyAndResumes) {
  constexpr int kSavers = 6;
  constexpr int kSavesEachSide = 5;
  enum Phase { kUp, kDown, kBack, kDone };
  struct Saver {
    std::string uuid;
    std::vector<std::string> acknowledged;  // epg names whose save returned success
    std::vector<absl::Status> failures[4];  // by the phase in which the save ended
    int ok[4] = {0, 0, 0, 0};
  };
  std::mutex mu;
  std::condition_variable cv;
  Phase phase = kUp;
  std::vector<Saver> savers(kSavers);
  for (int i = 0; i < kSavers; ++i) {
    savers[i].uuid = "pool-load-" + serial_ + "-" + std::to_string(i);
    infra::DbCache cache = Cache();
    ASSERT_TRUE(SavePool(db(), cache, savers[i].uuid, "init").ok());
  }

  auto run = [&](Saver& s, int index) {
    infra::DbCache cache = Cache();
    for (int i = 0;; ++i) {
      {
        std::lock_guard lock(mu);
        if (phase == kDone) return;
      }
      const std::string epg = "s" + std::to_string(index) + "-" + std::to_string(i);
      auto r = SavePool(db(), cache, s.uuid, epg);
      std::unique_lock lock(mu);
      const Phase p = phase;
      if (r.ok()) {
        ++s.ok[p];
        s.acknowledged.push_back(epg);
      } else {
        s.failures[p].push_back(r.status());
      }
      cv.notify_all();
      // While the server is down one failure says enough: wait until it is back.
      if (!r.ok() && p == kDown) cv.wait(lock, [&] { return phase != kDown; });
    }
  };
  std::vector<std::thread> threads;
  struct Joiner {
    std::function<void()> f;
    ~Joiner() { f(); }
  } joiner{[&] {
    {
      std::lock_guard lock(mu);
      phase = kDone;
    }
    cv.notify_all();
    for (auto& t : threads) t.join();
    threads.clear();
  }};
  for (int i = 0; i < kSavers; ++i) threads.emplace_back(run, std::ref(savers[i]), i);
  auto all = [&](const std::function<bool(const Saver&)>& pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, seconds(60), [&] {
      for (const Saver& s : savers) {
        if (!pred(s)) return false;
      }
      return true;
    });
  };

  ASSERT_TRUE(all([&](const Saver& s) { return s.ok[kUp] >= kSavesEachSide; }));
  {
    std::lock_guard lock(mu);
    phase = kDown;
  }
  env_->pg()->Stop();
  {
    // A save begun while the server is down fails at once, and clearly.
    infra::DbCache cache = Cache();
    auto r = SavePool(db(), cache, "pool-down-" + serial_, "never");
    EXPECT_TRUE(absl::IsUnavailable(r.status())) << r.status();
  }
  EXPECT_TRUE(all([](const Saver& s) { return !s.failures[kDown].empty(); }));
  std::string error;
  ASSERT_TRUE(env_->pg()->Restart(&error)) << error;
  {
    std::lock_guard lock(mu);
    phase = kBack;
  }
  cv.notify_all();
  // The same process, the same connection pool: saves go through again.
  EXPECT_TRUE(all([&](const Saver& s) { return s.ok[kBack] >= kSavesEachSide; }));
  joiner.f();

  for (int i = 0; i < kSavers; ++i) {
    const Saver& s = savers[i];
    SCOPED_TRACE(s.uuid);
    for (Phase p : {kUp, kBack}) {
      for (const auto& f : s.failures[p]) ADD_FAILURE() << "a save failed while the server ran: " << f;
    }
    for (const auto& f : s.failures[kDown]) EXPECT_TRUE(absl::IsUnavailable(f)) << f;
    const History h = HistoryOf(s.uuid);
    EXPECT_TRUE(h.created_first);
    EXPECT_TRUE(h.chained) << absl::StrJoin(h.epgs, ",");
    ASSERT_EQ(h.rows, 1u);
    ASSERT_FALSE(h.epgs.empty());
    EXPECT_EQ(h.row_epg, h.epgs.back());
    EXPECT_EQ(h.epgs.front(), "init");
    // The thread's saves, in order, each acknowledged one among them. A save
    // that failed may have committed (its commit's answer lost with the
    // server), never half.
    const std::string prefix = "s" + std::to_string(i) + "-";
    size_t next = 0;  // index into acknowledged
    int last = -1;
    for (size_t k = 1; k < h.epgs.size(); ++k) {
      ASSERT_EQ(h.epgs[k].rfind(prefix, 0), 0u) << h.epgs[k];
      const int n = std::stoi(h.epgs[k].substr(prefix.size()));
      EXPECT_GT(n, last);
      last = n;
      if (next < s.acknowledged.size() && s.acknowledged[next] == h.epgs[k]) ++next;
    }
    EXPECT_EQ(next, s.acknowledged.size()) << "an acknowledged save is missing: " << absl::StrJoin(h.epgs, ",");
  }
  EXPECT_EQ(Count("api_pool"), kSavers);
  ExpectConsecutiveVersions();
}

TEST_F(PoolOutageTest, QuietRestartLeavesNoSaveFailing) {
  constexpr int kSavers = 8;
  std::vector<std::string> uuids;
  for (int i = 0; i < kSavers; ++i) {
    uuids.push_back("pool-quiet-" + serial_ + "-" + std::to_string(i));
    infra::DbCache cache = Cache();
    ASSERT_TRUE(SavePool(db(), cache, uuids.back(), "init").ok());
  }
  // Connections left idle in the pool, then the server restarted while
  // nothing runs: every one of them died with it unnoticed.
  {
    std::vector<infra::DbTransaction> open;
    for (int i = 0; i < kSavers; ++i) {
      auto txn = db().Begin();
      ASSERT_TRUE(txn.ok()) << txn.status();
      open.push_back(*std::move(txn));
    }
    for (auto& txn : open) ASSERT_TRUE(txn.Commit().ok());
  }
  std::string error;
  ASSERT_TRUE(env_->pg()->Restart(&error)) << error;

  std::vector<absl::Status> results(kSavers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSavers; ++i) {
    threads.emplace_back([&, i] {
      infra::DbCache cache = Cache();
      results[i] = SavePool(db(), cache, uuids[i], "after").status();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kSavers; ++i) {
    EXPECT_TRUE(results[i].ok()) << results[i];
    const History h = HistoryOf(uuids[i]);
    EXPECT_EQ(absl::StrJoin(h.epgs, ","), "init,after");
    EXPECT_TRUE(h.chained);
    EXPECT_EQ(h.row_epg, "after");
  }
  ExpectConsecutiveVersions();
}

// A process of its own that saves one pool in a loop, as a worker would. It
// writes 'S' to progress after each acknowledged save ('F' after a failed
// one). The save numbered hold_at stops once its row and its diff are
// written, with its transaction open: it writes 'H' and waits for a byte on
// hold that never comes, until it is killed.
[[noreturn]] void SaveUntilKilled(const testing::PostgresServer& pg, const std::string& cache_host, int cache_port,
                                  const std::string& uuid, const std::string& prefix, int hold_at, int progress,
                                  int hold) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Connections of its own: the parent's must not be touched.
  auto db = infra::Db::Open({{"host", pg.host()},
                             {"port", std::to_string(pg.port())},
                             {"dbname", pg.database()},
                             {"user", pg.user()},
                             {"sslmode", "disable"}},
                            {.max_connections = 1, .pool_timeout = seconds(30)});
  if (!db.ok()) ::_exit(2);
  auto client = std::make_shared<infra::RedisClient>(cache_host, cache_port, infra::RedisClientOptions{});
  bool holding = false;
  // The cache's reference walk runs inside the save, after the row and the
  // diff were written and before the commit.
  infra::DbCache cache(client, [&](const google::protobuf::Message& m) {
    if (holding) {
      char c = 'H';
      if (::write(progress, &c, 1) != 1) ::_exit(3);
      (void)!::read(hold, &c, 1);
      ::_exit(3);  // the parent went away: end without committing
    }
    return infra::ObjectRefs(m);
  });
  for (int i = 0;; ++i) {
    holding = i == hold_at;
    auto r = SavePool(**db, cache, uuid, prefix + std::to_string(i));
    const char c = r.ok() ? 'S' : 'F';
    if (::write(progress, &c, 1) != 1) ::_exit(4);
  }
}

// A forked saver and the parent's ends of its pipes; killed when dropped.
class ForkedSaver {
 public:
  ForkedSaver(const testing::PostgresServer& pg, const testing::RefCacheServer& cache, const std::string& uuid,
        const std::string& prefix, int hold_at) {
    int progress[2];
    int hold[2];
    if (::pipe2(progress, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(progress[0]);
      ::close(hold[1]);
      SaveUntilKilled(pg, cache.host(), cache.port(), uuid, prefix, hold_at, progress[1], hold[0]);
    }
    ::close(progress[1]);
    ::close(hold[0]);
    progress_ = progress[0];
    hold_ = hold[1];
  }
  ~ForkedSaver() {
    Kill();
    if (progress_ >= 0) ::close(progress_);
    if (hold_ >= 0) ::close(hold_);
  }
  bool started() const { return pid_ > 0; }

  // Reads progress until done() holds; false when the saver ends or 60 s
  // pass first.
  bool ReadUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + seconds(60);
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{progress_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
      if (p.revents != 0 && !ReadOne()) return false;
    }
    return true;
  }
  // SIGKILL, then the progress it made before it died.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    while (ReadOne()) {
    }
  }

  int acknowledged = 0;
  int failed = 0;
  bool held = false;

 private:
  bool ReadOne() {
    char c;
    ssize_t n;
    do {
      n = ::read(progress_, &c, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) return false;
    if (c == 'S') ++acknowledged;
    if (c == 'F') ++failed;
    if (c == 'H') held = true;
    return true;
  }

  pid_t pid_ = -1;
  int progress_ = -1;
  int hold_ = -1;
};

TEST_F(PoolOutageTest, KilledSaverLeavesEachSaveWholeOrAbsent) {
  const std::string uuid = "pool-kill-" + serial_;
  {
    infra::DbCache cache = Cache();
    ASSERT_TRUE(SavePool(db(), cache, uuid, "init").ok());
  }

  // Killed wherever it happens to be: almost always inside a save.
  ForkedSaver a(*env_->pg(), *env_->refcache(), uuid, "a", -1);
  ASSERT_TRUE(a.started());
  ASSERT_TRUE(a.ReadUntil([&] { return a.acknowledged >= 10; }));
  a.Kill();
  EXPECT_EQ(a.failed, 0);
  History h = HistoryOf(uuid);
  EXPECT_TRUE(h.chained) << absl::StrJoin(h.epgs, ",");
  EXPECT_EQ(h.row_epg, h.epgs.back());
  const size_t a_saves = RunOf(h.epgs, 1, "a");
  EXPECT_EQ(h.epgs.size(), 1 + a_saves) << absl::StrJoin(h.epgs, ",");
  // The last save may have committed before its 'S' was written.
  EXPECT_GE(a_saves, static_cast<size_t>(a.acknowledged));
  EXPECT_LE(a_saves, static_cast<size_t>(a.acknowledged) + 1);

  // Killed while a save holds, written and uncommitted, its row lock and the
  // diff table's lock.
  ForkedSaver b(*env_->pg(), *env_->refcache(), uuid, "b", 10);
  ASSERT_TRUE(b.started());
  ASSERT_TRUE(b.ReadUntil([&] { return b.held; }));
  b.Kill();
  EXPECT_EQ(b.acknowledged, 10);
  EXPECT_EQ(b.failed, 0);

  // The killed session's locks went with it: the next save goes through.
  {
    infra::DbCache cache = Cache();
    auto r = SavePool(db(), cache, uuid, "after");
    ASSERT_TRUE(r.ok()) << r.status();
  }
  h = HistoryOf(uuid);
  EXPECT_TRUE(h.created_first);
  EXPECT_TRUE(h.chained) << absl::StrJoin(h.epgs, ",");
  EXPECT_EQ(h.rows, 1u);
  EXPECT_EQ(h.row_epg, "after");
  EXPECT_EQ(RunOf(h.epgs, 1, "a"), a_saves);
  EXPECT_EQ(RunOf(h.epgs, 1 + a_saves, "b"), 10u);
  EXPECT_EQ(h.epgs.size(), 1 + a_saves + 10 + 1) << absl::StrJoin(h.epgs, ",");
  ExpectConsecutiveVersions();
  // The held save's cache writes were never sent.
  const auto cached = CachedEpgs(uuid);
  ASSERT_FALSE(cached.empty());
  EXPECT_EQ(cached.back(), "after");
  for (const auto& epg : cached) EXPECT_NE(epg, "b10");
}

}  // namespace
}  // namespace kuv::models
