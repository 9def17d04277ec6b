// The shard orchestrator against real redis: the datastore's stores, the
// task queue to a recording stand-in of the SE resource manager, and, for
// the watcher-driven cases, cluster state on three loopback nodes.

#include "controller/shardorchestrator/shardorchestrator.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/escaping.h"
#include "tests/infra_redis/cluster_nodes_support.h"
#include "tests/shardorchestrator/fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/wait.h"
#include "tests/support/watchdog.h"
#include "tests/support/test_paths.h"
#include "tests/support/frozen.h"
#include "utils/start_thread.h"

namespace {

using kuv::controller::shardorchestrator::Orchestrator;
using kuv::infra::ServiceMap;
using kuv::infra::ServicesMap;
using kuv::testing::LogCapture;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

std::string Base64Sha256(const std::string& text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  return absl::Base64Escape(absl::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

class ShardOrchestrator : public kuv::shard_test::Stack {
 protected:
  Orchestrator orch_{*ds_};
};

TEST_F(ShardOrchestrator, MetricsProcessesGiveTheRingRecordPushedOnce) {
  LogCapture log;
  orch_.OnServices({{"metrics_mgr", {{"n1", {"p1"}}, {"n2", {"p2"}}}}});

  auto stored = Stored("metrics_mgr");
  ASSERT_TRUE(stored.has_value());
  const ::Shard& shard = stored->first;
  EXPECT_EQ(shard.uuid(), "metrics_mgr");
  ASSERT_EQ(shard.hashes_size(), 2048);
  // Ring order: the points' bytes ascend strictly.
  std::string prev;
  int p1 = 0;
  for (const auto& h : shard.hashes()) {
    std::string raw;
    ASSERT_TRUE(absl::Base64Unescape(h.hash(), &raw));
    ASSERT_EQ(raw.size(), 32u);
    EXPECT_LT(prev, raw);
    prev = raw;
    if (h.resource_id() == "p1@n1") ++p1;
  }
  EXPECT_EQ(p1, 1024);
  const std::string first = Base64Sha256("p1@n1");
  EXPECT_TRUE(std::any_of(shard.hashes().begin(), shard.hashes().end(), [&](const ResourceHash& h) {
    return h.hash() == first && h.resource_id() == "p1@n1";
  }));
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, "Wrote hash for sharder metrics_mgr - [p1@n1 p2@n2]"));

  const auto pushes = Pushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].uuid(), "metrics_mgr");
  EXPECT_EQ(pushes[0].obj_type(), 2149);
  EXPECT_TRUE(SameShard(pushes[0].resource().shard(), shard));
  const auto lines = standin_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"service\":\"SeResMgrService\",\"method\":\"Update\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"obj_type\":\"SHARD\""), std::string::npos) << lines[0];

  // Announced once as an update; the other sharders saw empty maps and
  // wrote nothing.
  const auto notes = Announcements();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("\"pb_name\":\"Shard\""), std::string::npos) << notes[0];
  EXPECT_NE(notes[0].find("\"key\":\"metrics_mgr\""), std::string::npos) << notes[0];
  EXPECT_NE(notes[0].find("\"method\":1"), std::string::npos) << notes[0];
  EXPECT_FALSE(Stored("log_mgr").has_value());
  EXPECT_FALSE(Stored("state_cache_mgr").has_value());
}

TEST_F(ShardOrchestrator, LogManagerLeavesOutTheLeaderUnlessItIsTheOnlyNode) {
  struct Case {
    const char* name;
    ServiceMap log_mgr;
    Strings expected;
  };
  const Case cases[] = {
      {"two nodes", {{"n1", {"a", "b"}}, {"n2", {"c"}}}, {"c@n2"}},
      {"leader alone", {{"n1", {"a", "b"}}}, {"a@n1", "b@n1"}},
      {"leader runs none", {{"n2", {"c"}}, {"n3", {"d"}}}, {"c@n2", "d@n3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Orchestrator orch(*ds_);
    ASSERT_TRUE(Raw(objects_).Do({"FLUSHDB"}).ok());
    standin_->Clear();
    orch.OnCluster({}, {"n1", "n2", "n3"}, "n1");
    orch.OnServices({{"log_mgr", c.log_mgr}, {"metrics_mgr", c.log_mgr}});
    auto log = Stored("log_mgr");
    ASSERT_TRUE(log.has_value());
    EXPECT_EQ(Resources(log->first), c.expected);
    EXPECT_EQ(log->first.hashes_size(), 1024 * static_cast<int>(c.expected.size()));
    // The metrics manager keeps every process.
    auto metrics = Stored("metrics_mgr");
    ASSERT_TRUE(metrics.has_value());
    EXPECT_EQ(metrics->first.hashes_size(), 1024 * static_cast<int>(Resources(metrics->first).size()));
    const auto pushes = Pushes();
    ASSERT_EQ(pushes.size(), 2u);
    EXPECT_EQ(pushes[0].uuid(), "metrics_mgr");
    EXPECT_EQ(pushes[1].uuid(), "log_mgr");
    EXPECT_EQ(Resources(pushes[1].resource().shard()), c.expected);
  }
}

TEST_F(ShardOrchestrator, EmptyProcessListsDropANodeOnlyFromTheLogManager) {
  orch_.OnCluster({}, {"n1", "n2", "n3"}, "n3");
  orch_.OnServices({{"log_mgr", {{"n1", {"a"}}, {"n2", {}}}}, {"metrics_mgr", {{"n1", {"m"}}, {"n2", {}}}}});
  EXPECT_EQ(orch_.CurrentMapForTest("log_mgr"), (ServiceMap{{"n1", {"a"}}}));
  EXPECT_EQ(orch_.CurrentMapForTest("metrics_mgr"), (ServiceMap{{"n1", {"m"}}, {"n2", {}}}));
}

TEST_F(ShardOrchestrator, StateCacheRecordIsWrittenAndNeverPushed) {
  orch_.OnServices({{"kuv-statecachemgr", {{"n1", {"s1"}}, {"n2", {"s2"}}}}});
  auto stored = Stored("state_cache_mgr");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->first.uuid(), "state_cache_mgr");
  EXPECT_EQ(Resources(stored->first), (Strings{"s1@n1", "s2@n2"}));
  EXPECT_TRUE(Pushes().empty());
  EXPECT_FALSE(Stored("kuv-statecachemgr").has_value());
}

TEST_F(ShardOrchestrator, UnchangedMapWritesAndPushesNothing) {
  const ServicesMap m = {{"metrics_mgr", {{"n1", {"p1"}}}}, {"log_mgr", {{"n2", {"l"}}}}};
  orch_.OnServices(m);
  ASSERT_EQ(Pushes().size(), 2u);
  orch_.OnServices(m);
  // A cluster change that moves no process in or out.
  orch_.OnCluster({}, {"n1", "n2", "n3"}, "n3");
  EXPECT_EQ(Pushes().size(), 2u);
  EXPECT_EQ(Stored("metrics_mgr")->second, 1);
  EXPECT_EQ(Stored("log_mgr")->second, 1);
}

TEST_F(ShardOrchestrator, AllProcessesGoneWritesAndPushesAnEmptyRecord) {
  orch_.OnServices({{"metrics_mgr", {{"n1", {"p1"}}}}});
  orch_.OnServices({{"metrics_mgr", {}}});
  auto stored = Stored("metrics_mgr");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->second, 2);
  EXPECT_EQ(stored->first.hashes_size(), 0);
  const auto pushes = Pushes();
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_TRUE(pushes[1].resource().has_shard());
  EXPECT_EQ(pushes[1].resource().shard().hashes_size(), 0);
  EXPECT_EQ(pushes[1].resource().shard().uuid(), "metrics_mgr");
}

TEST_F(ShardOrchestrator, LeaderMovingAwayAndBackBringsItsProcessesBack) {
  orch_.OnCluster({}, {"n1", "n2", "n3"}, "n1");
  orch_.OnServices({{"log_mgr", {{"n1", {"a"}}, {"n2", {"b"}}}}});
  EXPECT_EQ(Resources(Stored("log_mgr")->first), (Strings{"b@n2"}));
  // No registration change: only the leader moves.
  orch_.OnCluster({}, {"n1", "n2", "n3"}, "n3");
  EXPECT_EQ(Resources(Stored("log_mgr")->first), (Strings{"a@n1", "b@n2"}));
  orch_.OnCluster({}, {"n1", "n2", "n3"}, "n2");
  EXPECT_EQ(Resources(Stored("log_mgr")->first), (Strings{"a@n1"}));
  orch_.OnCluster({}, {"n1", "n2", "n3"}, "n1");
  EXPECT_EQ(Resources(Stored("log_mgr")->first), (Strings{"b@n2"}));
  const auto pushes = Pushes();
  ASSERT_EQ(pushes.size(), 4u);
  EXPECT_EQ(Resources(pushes[0].resource().shard()), (Strings{"b@n2"}));
  EXPECT_EQ(Resources(pushes[1].resource().shard()), (Strings{"a@n1", "b@n2"}));
  EXPECT_EQ(Resources(pushes[2].resource().shard()), (Strings{"a@n1"}));
  EXPECT_EQ(Resources(pushes[3].resource().shard()), (Strings{"b@n2"}));
}

TEST_F(ShardOrchestrator, RefusedSaveKeepsTheOldMapPushesAndIsRetriedOnTheNextChange) {
  orch_.OnServices({{"metrics_mgr", {{"n1", {"p1"}}}}});
  ASSERT_EQ(Stored("metrics_mgr")->second, 1);

  // The objects store refuses writes.
  ASSERT_TRUE(Raw(objects_).Do({"CONFIG", "SET", "maxmemory", "1"}).ok());
  LogCapture log;
  orch_.OnServices({{"metrics_mgr", {{"n1", {"p1", "p2"}}}}});
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "Unable to place shard pb in datastore metrics_mgr: "));
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR,
                           "Unable to write to output redis; there might be a bug with the output client"
                           "{uuid:metrics_mgr service:metrics_mgr currMap:map[n1:[p1]]}"));
  EXPECT_FALSE(log.Contains(google::GLOG_INFO, "Wrote hash for sharder metrics_mgr - [p1@n1 p2@n1]"));
  EXPECT_EQ(orch_.CurrentMapForTest("metrics_mgr"), (ServiceMap{{"n1", {"p1"}}}));
  ASSERT_TRUE(Raw(objects_).Do({"CONFIG", "SET", "maxmemory", "0"}).ok());
  EXPECT_EQ(Stored("metrics_mgr")->second, 1);
  EXPECT_EQ(Resources(Stored("metrics_mgr")->first), (Strings{"p1@n1"}));
  // The push went out whatever the save gave.
  auto pushes = Pushes();
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(Resources(pushes[1].resource().shard()), (Strings{"p1@n1", "p2@n1"}));

  // The next change event, here a membership reading, writes it.
  orch_.OnCluster({}, {"n1"}, "n1");
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, "Wrote hash for sharder metrics_mgr - [p1@n1 p2@n1]"));
  EXPECT_EQ(Stored("metrics_mgr")->second, 2);
  EXPECT_EQ(Resources(Stored("metrics_mgr")->first), (Strings{"p1@n1", "p2@n1"}));
  EXPECT_EQ(orch_.CurrentMapForTest("metrics_mgr"), (ServiceMap{{"n1", {"p1", "p2"}}}));
  EXPECT_EQ(Pushes().size(), 3u);
}

// A ring pushed while the store refused it, then the map back to the
// stored one: the resource manager is given that ring again, since it
// holds the one that was never stored.
TEST_F(ShardOrchestrator, AMapBackToTheStoredRingAfterAFailedWriteIsPushedAgain) {
  orch_.OnServices({{"metrics_mgr", {{"n1", {"p1"}}}}});
  ASSERT_TRUE(Raw(objects_).Do({"CONFIG", "SET", "maxmemory", "1"}).ok());
  orch_.OnServices({{"metrics_mgr", {{"n1", {"p1", "p2"}}}}});
  ASSERT_TRUE(Raw(objects_).Do({"CONFIG", "SET", "maxmemory", "0"}).ok());
  ASSERT_EQ(Pushes().size(), 2u);
  orch_.OnServices({{"metrics_mgr", {{"n1", {"p1"}}}}});
  auto pushes = Pushes();
  ASSERT_EQ(pushes.size(), 3u);
  EXPECT_EQ(Resources(pushes[2].resource().shard()), (Strings{"p1@n1"}));
  EXPECT_EQ(Resources(Stored("metrics_mgr")->first), (Strings{"p1@n1"}));
  // Now stored and pushed alike: the same map again does nothing.
  orch_.OnServices({{"metrics_mgr", {{"n1", {"p1"}}}}});
  EXPECT_EQ(Pushes().size(), 3u);
}

// The record check compares the stored record with the current ring: one
// overwritten by hand, or bytes that are no record, are written again; a
// current one is left as it is.
TEST_F(ShardOrchestrator, TheRecordCheckMendsARecordThatIsNotTheCurrentRing) {
  orch_.OnServices({{"metrics_mgr", {{"n1", {"p1", "p2"}}}}, {"kuv-statecachemgr", {{"n1", {"s1"}}}}});
  const ::Shard good = Stored("metrics_mgr")->first;
  const int64_t version = Stored("metrics_mgr")->second;
  LogCapture log;
  orch_.CheckRecords();
  EXPECT_EQ(Stored("metrics_mgr")->second, version);  // current: not written
  EXPECT_FALSE(log.Contains(google::GLOG_WARNING, "Shard record"));

  ::Shard wrong;
  wrong.set_uuid("metrics_mgr");
  auto* h = wrong.add_hashes();
  h->set_hash("AAAA");
  h->set_resource_id("intruder@n9");
  ASSERT_TRUE(ds_->Save("shard", "metrics_mgr", &wrong, nullptr).ok());
  ::Shard other_cache = Stored("state_cache_mgr")->first;
  other_cache.mutable_hashes()->RemoveLast();
  ASSERT_TRUE(ds_->Save("shard", "state_cache_mgr", &other_cache, nullptr).ok());
  orch_.CheckRecords();
  EXPECT_TRUE(SameShard(Stored("metrics_mgr")->first, good));
  EXPECT_EQ(Resources(Stored("state_cache_mgr")->first), (Strings{"s1@n1"}));
  EXPECT_EQ(Stored("state_cache_mgr")->first.hashes_size(), 1024);
  EXPECT_TRUE(log.Contains(google::GLOG_WARNING,
                           "Shard record metrics_mgr in the datastore is not the current ring; writing it again"));
  EXPECT_TRUE(
      log.Contains(google::GLOG_WARNING, "Shard record state_cache_mgr in the datastore is not the current ring"));
  // The check writes the store's record; the resource manager already has
  // the ring.
  EXPECT_EQ(Pushes().size(), 1u);
}

TEST_F(ShardOrchestrator, FailedPushIsLoggedAndTheRecordStays) {
  standin_->Script("SeResMgrService", "Update", kuv::testing::RecordingServices::Answer::Fail("resource manager busy"));
  LogCapture log;
  // A failing handler sends no reply: the call ends at its time-out.
  orch_.OnServices({{"metrics_mgr", {{"n1", {"p1"}}}}});
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "Unable to send shard metrics_mgr to the SE resource manager: "));
  // Said as what it is, not as the empty reply list it was seen as.
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "no reply in time"));
  EXPECT_FALSE(log.Contains(google::GLOG_ERROR, "SE resource manager: redis: nil"));
  EXPECT_EQ(Stored("metrics_mgr")->second, 1);
  EXPECT_EQ(orch_.CurrentMapForTest("metrics_mgr"), (ServiceMap{{"n1", {"p1"}}}));
  // Not retried: the same map again sends nothing.
  orch_.OnServices({{"metrics_mgr", {{"n1", {"p1"}}}}});
  EXPECT_EQ(Pushes().size(), 1u);
}

// A change whose write threads cannot be started (the system out of
// threads) writes and pushes each record in turn on the caller's thread,
// and the orchestrator goes on.
TEST_F(ShardOrchestrator, WritesWithoutAThreadOfTheirOwnRunInTurn) {
  LogCapture log;
  kuv::utils::FailThreadStartsForTest(2);
  absl::Cleanup reset = [] { kuv::utils::FailThreadStartsForTest(0); };
  orch_.OnServices({{"metrics_mgr", {{"n1", {"p1"}}}}, {"log_mgr", {{"n1", {"l1"}}, {"n2", {"l2"}}}}});
  EXPECT_EQ(kuv::utils::ThreadStartsToFailForTest(), 0);
  EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "no thread for the write of sharder metrics_mgr, written in turn: "));
  EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "no thread for the write of sharder log_mgr, written in turn: "));
  ASSERT_TRUE(Stored("metrics_mgr").has_value());
  ASSERT_TRUE(Stored("log_mgr").has_value());
  EXPECT_EQ(Pushes().size(), 2u);
  // Threads again: the next change goes as before.
  orch_.OnServices({{"metrics_mgr", {{"n1", {"p1"}}, {"n2", {"p2"}}}}, {"log_mgr", {{"n1", {"l1"}}, {"n2", {"l2"}}}}});
  EXPECT_EQ(orch_.CurrentMapForTest("metrics_mgr"), (ServiceMap{{"n1", {"p1"}}, {"n2", {"p2"}}}));
  EXPECT_EQ(Pushes().size(), 3u);
}

// The SE resource manager does not answer the push (the stand-in holds it
// until the test lets it go): the record's write is told of as soon as the
// record is stored, while the push still waits, not once the push ends.
TEST_F(ShardOrchestrator, TheWriteIsLoggedBeforeAPushThatGetsNoAnswerEnds) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    bool reached = false;  // the push arrived and is held
  };
  auto gate = std::make_shared<Gate>();
  standin_->OnRequest([gate](const kuv::testing::RecordingServices::Record& r) {
    if (r.service != "SeResMgrService") return;
    std::unique_lock l(gate->mu);
    gate->reached = true;
    gate->cv.notify_all();
    gate->cv.wait(l, [&] { return gate->open; });
  });
  auto release = [gate] {
    std::lock_guard l(gate->mu);
    gate->open = true;
    gate->cv.notify_all();
  };
  struct Restore {
    std::function<void()> release;
    ~Restore() {
      release();
      standin_->OnRequest(nullptr);
    }
  } restore{release};
  LogCapture log;
  std::atomic<bool> returned{false};
  std::jthread change([&] {
    orch_.OnServices({{"metrics_mgr", {{"n1", {"p1"}}}}});
    returned = true;
  });
  // The opened gate lets a push that is already held go, so the thread
  // ends whatever the assertions below give.
  absl::Cleanup let_go = [&] { release(); };
  const std::string wrote = "Wrote hash for sharder metrics_mgr - [p1@n1]";
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return log.Contains(google::GLOG_INFO, wrote); }, 60s));
  // The push had not ended when the line came.
  EXPECT_FALSE(log.Contains(google::GLOG_ERROR, "Unable to send shard metrics_mgr"))
      << "the line came only after the push gave up";
  EXPECT_FALSE(returned.load());
  {
    std::unique_lock l(gate->mu);
    EXPECT_TRUE(gate->cv.wait_for(l, 30s, [&] { return gate->reached; })) << "the push never came";
  }
  EXPECT_FALSE(returned.load()) << "the change ended before its push was answered";
  release();
  change.join();
  EXPECT_FALSE(log.Contains(google::GLOG_ERROR, "Unable to send shard metrics_mgr"));
  EXPECT_EQ(Pushes().size(), 1u);
  EXPECT_EQ(Resources(Stored("metrics_mgr")->first), (Strings{"p1@n1"}));
  EXPECT_EQ(orch_.CurrentMapForTest("metrics_mgr"), (ServiceMap{{"n1", {"p1"}}}));
}

// The objects store hangs (paused) while a change reaches two pushed
// sharders: each sharder's write waits for the store, but neither push
// waits behind the other sharder's write.
TEST_F(ShardOrchestrator, AHungStoreHoldsBackNoSharderBehindAnother) {
  LogCapture log;
  ASSERT_EQ(::kill(objects_->pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { kuv::testing::Resume(pid); }
  } resume{objects_->pid()};
  const auto start = std::chrono::steady_clock::now();
  std::jthread change([&] {
    orch_.OnServices({{"metrics_mgr", {{"n1", {"m1"}}}}, {"log_mgr", {{"n1", {"l1"}}}}});
  });
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return !Pushes().empty(); }, 60s)) << "no push while the store hangs";
  const auto first = std::chrono::steady_clock::now();
  // The other sharder's push follows at once, not after another write's
  // wait for the store (the store's read time-out, 10 s).
  EXPECT_TRUE(kuv::testing::WaitFor([&] { return Pushes().size() == 2; }, 5s))
      << Pushes().size() << " pushes " << std::chrono::duration<double>(first - start).count()
      << " s after the change";
  change.join();
  std::vector<std::string> pushed;
  for (const RPCRequest& p : Pushes()) pushed.push_back(p.uuid());
  std::sort(pushed.begin(), pushed.end());
  EXPECT_EQ(pushed, (Strings{"log_mgr", "metrics_mgr"}));
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "Unable to place shard pb in datastore metrics_mgr"));
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "Unable to place shard pb in datastore log_mgr"));
  // Once the store answers, the records are written by the check.
  kuv::testing::Resume(objects_->pid());
  orch_.CheckRecords();
  EXPECT_EQ(Resources(Stored("metrics_mgr")->first), (Strings{"m1@n1"}));
  EXPECT_EQ(Resources(Stored("log_mgr")->first), (Strings{"l1@n1"}));
}

// Driven by the watchers, on cluster state seeded on three loopback nodes.
class ShardOrchestratorWatched : public kuv::shard_test::Stack {
 protected:
  void SetUp() override {
    Stack::SetUp();
    nodes_ = kuv::redis_test::StartNodes(3);
    ASSERT_EQ(nodes_.size(), 3u) << "no common port on 127.0.0.1-3";
    const auto seeded = kuv::testing::RunProcess(
        {std::string(KUV_SOURCE_DIR) + "/platform/cluster/seed", "--nodes", "3", "--state-port",
         std::to_string(nodes_[0]->port()), "--root", root_.dir().string(), "--service", "metrics_mgr=5100",
         "--service", "log_mgr=5200"});
    ASSERT_EQ(seeded.exit_code, 0) << seeded.output;
    for (const auto& n : nodes_) seed_.push_back(kuv::redis_test::Seeder(*n));
  }
  Orchestrator::Options Options() const {
    Orchestrator::Options o;
    for (auto* c : {&o.service_watcher.client, &o.cluster_watcher.client}) {
      c->read_timeout = 2000ms;
      c->connect_timeout = 1000ms;
    }
    o.service_watcher.port = o.cluster_watcher.port = nodes_[0]->port();
    o.service_watcher.pause = o.cluster_watcher.pause = 200ms;
    return o;
  }
  // Waits for the n-th push (1-based).
  RPCRequest WaitPush(size_t n) {
    EXPECT_TRUE(standin_->WaitForCount(n, 10s)) << "push " << n << " never came";
    auto p = Pushes();
    return p.size() >= n ? p[n - 1] : RPCRequest();
  }
  static std::string Ip(int i) { return "127.0.0." + std::to_string(i); }

  kuv::redis_test::TempRoot root_;
  std::vector<std::unique_ptr<kuv::testing::RedisServer>> nodes_;
  std::vector<std::shared_ptr<kuv::infra::RedisClient>> seed_;
  kuv::testing::Watchdog watchdog_{"shard orchestrator test", 60000ms};
};

TEST_F(ShardOrchestratorWatched, RegistrationChangesReachTheDatastoreAndTheStandinInOrder) {
  // Every push must find its record already stored.
  std::atomic<int> stored_before_push{0};
  standin_->OnRequest([&](const kuv::testing::RecordingServices::Record& r) {
    RPCRequest req;
    if (!r.As(&req)) return;
    auto s = Stored(req.uuid());
    if (s.has_value() && SameShard(s->first, req.resource().shard())) {
      ++stored_before_push;
    }
  });
  Orchestrator orch(*ds_);
  orch.Start(Options());

  // The first readings: metrics on all three nodes, the log manager without
  // the leader 127.0.0.1. Whether the two come in one reading or more
  // depends on when each node's watch starts; wait for the final records.
  auto settled = [&] {
    auto m = Stored("metrics_mgr");
    auto l = Stored("log_mgr");
    if (!m || !l || m->first.hashes_size() != 3 * 1024 || l->first.hashes_size() != 2 * 1024) return false;
    // ... and both pushed (each push follows its save).
    bool metrics_pushed = false, log_pushed = false;
    for (const RPCRequest& p : Pushes()) {
      metrics_pushed |= p.uuid() == "metrics_mgr" && SameShard(p.resource().shard(), m->first);
      log_pushed |= p.uuid() == "log_mgr" && SameShard(p.resource().shard(), l->first);
    }
    return metrics_pushed && log_pushed;
  };
  ASSERT_TRUE(kuv::testing::WaitFor(settled, 10s));
  EXPECT_EQ(Resources(Stored("log_mgr")->first), (Strings{Ip(2) + ":5200@" + Ip(2), Ip(3) + ":5200@" + Ip(3)}));
  standin_->OnRequest(nullptr);
  const size_t before = Pushes().size();
  ASSERT_GE(before, 2u);

  // A second process registered on node 2.
  ASSERT_TRUE(seed_[1]->HSet("service_command", "metrics_mgr",
                             kuv::redis_test::Command(Ip(1), {Ip(2), Ip(3)}, {Ip(2) + ":5100", Ip(2) + ":5101"}))
                  .ok());
  RPCRequest push = WaitPush(before + 1);
  EXPECT_EQ(push.uuid(), "metrics_mgr");
  EXPECT_EQ(push.resource().shard().hashes_size(), 4 * 1024);
  EXPECT_TRUE(SameShard(Stored("metrics_mgr")->first, push.resource().shard()));

  // The watcher's connections on node 2 drop; it subscribes again, and the
  // next change still arrives.
  ASSERT_TRUE(seed_[1]->Do({"CLIENT", "KILL", "TYPE", "pubsub"}).ok());
  ASSERT_TRUE(seed_[1]->Do({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"}).ok());
  // Back to one process on node 2; keep changing until a re-subscribed
  // watch sees it (a change made before it subscribed again is read by its
  // re-read, so one change is enough).
  ASSERT_TRUE(seed_[1]->HSet("service_command", "metrics_mgr",
                             kuv::redis_test::Command(Ip(1), {Ip(2), Ip(3)}, {Ip(2) + ":5101"}))
                  .ok());
  push = WaitPush(before + 2);
  EXPECT_EQ(push.uuid(), "metrics_mgr");
  EXPECT_EQ(Resources(push.resource().shard()),
            (Strings{Ip(1) + ":5100@" + Ip(1), Ip(2) + ":5101@" + Ip(2), Ip(3) + ":5100@" + Ip(3)}));
  EXPECT_TRUE(SameShard(Stored("metrics_mgr")->first, push.resource().shard()));
  EXPECT_EQ(Pushes().size(), before + 2);
  EXPECT_GE(stored_before_push.load(), 2);
}

// The leader's cluster-state redis restarts empty: its membership hash is
// gone, the other nodes still run their processes. The records keep them,
// and no empty record is written or pushed, until the state is written
// again.
TEST_F(ShardOrchestratorWatched, AClusterStateRestartKeepsTheRecordsUntilTheStateIsWrittenAgain) {
  Orchestrator orch(*ds_);
  orch.Start(Options());
  auto metrics_are = [&](Strings expected) {
    auto m = Stored("metrics_mgr");
    return m && Resources(m->first) == expected;
  };
  const Strings all = {Ip(1) + ":5100@" + Ip(1), Ip(2) + ":5100@" + Ip(2), Ip(3) + ":5100@" + Ip(3)};
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return metrics_are(all) && Stored("log_mgr").has_value(); }, 10s));
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return standin_->Records("SeResMgrService", "Update").size() >= 2; }));
  const size_t before = Pushes().size();

  LogCapture log;
  std::string err;
  ASSERT_TRUE(nodes_[0]->Restart(&err)) << err;
  // The membership read from the emptied store, and the leader's own
  // processes gone with its service commands.
  ASSERT_TRUE(kuv::testing::WaitFor(
      [&] {
        return log.Contains(google::GLOG_INFO, "Updated active members: []") ||
               log.Contains(google::GLOG_INFO, "no leader and no active members");
      },
      20s));
  EXPECT_TRUE(kuv::testing::WaitFor([&] {
    auto m = Stored("metrics_mgr");
    if (!m) return false;
    const Strings r = Resources(m->first);
    return std::find(r.begin(), r.end(), all[0]) == r.end();
  }, 20s));
  EXPECT_TRUE(metrics_are({all[1], all[2]}));
  auto log_mgr = Stored("log_mgr");
  ASSERT_TRUE(log_mgr.has_value());
  EXPECT_EQ(Resources(log_mgr->first), (Strings{Ip(2) + ":5200@" + Ip(2), Ip(3) + ":5200@" + Ip(3)}));

  // The node's start-up writes its state again: everything comes back.
  const auto seeded = kuv::testing::RunProcess(
      {std::string(KUV_SOURCE_DIR) + "/platform/cluster/seed", "--nodes", "3", "--state-port",
       std::to_string(nodes_[0]->port()), "--root", root_.dir().string(), "--service", "metrics_mgr=5100",
       "--service", "log_mgr=5200"});
  ASSERT_EQ(seeded.exit_code, 0) << seeded.output;
  EXPECT_TRUE(kuv::testing::WaitFor([&] { return metrics_are(all); }, 20s));
  const auto pushes = Pushes();
  for (size_t i = before; i < pushes.size(); ++i) {
    EXPECT_GT(pushes[i].resource().shard().hashes_size(), 0) << "push " << i << " of " << pushes[i].uuid();
  }
}

// A service command that is not one drops the node's processes from the
// ring; the drop is logged with the text read.
TEST_F(ShardOrchestratorWatched, AMalformedServiceCommandIsLogged) {
  Orchestrator orch(*ds_);
  orch.Start(Options());
  const Strings all = {Ip(1) + ":5100@" + Ip(1), Ip(2) + ":5100@" + Ip(2), Ip(3) + ":5100@" + Ip(3)};
  auto metrics_are = [&](const Strings& expected) {
    auto m = Stored("metrics_mgr");
    return m && Resources(m->first) == expected;
  };
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return metrics_are(all); }, 10s));
  const std::string good = kuv::redis_test::Command(Ip(1), {Ip(2), Ip(3)}, {Ip(2) + ":5100"});
  struct Case {
    std::string name, text, logged;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{not json", "Service command of metrics_mgr on 127.0.0.2 is not a command"},
      {"processes not a list", R"({"processes":"127.0.0.2:5100","instruction":"UP"})",
       R"(Service command of metrics_mgr on 127.0.0.2 is not a command (JSON with a list of processes): )"
       R"({\"processes\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ASSERT_TRUE(seed_[1]->HSet("service_command", "metrics_mgr", c.text).ok());
    EXPECT_TRUE(kuv::testing::WaitFor([&] { return metrics_are({all[0], all[2]}); }));
    EXPECT_TRUE(kuv::testing::WaitFor([&] { return log.Contains(google::GLOG_ERROR, c.logged); }));
    ASSERT_TRUE(seed_[1]->HSet("service_command", "metrics_mgr", good).ok());
    ASSERT_TRUE(kuv::testing::WaitFor([&] { return metrics_are(all); }));
  }
}

// The datastore's objects redis restarts empty: the records written before
// are written again, though no process changed.
TEST_F(ShardOrchestratorWatched, RecordsLostWithTheDatastoreAreWrittenAgain) {
  Orchestrator orch(*ds_);
  auto options = Options();
  options.record_check = 200ms;
  orch.Start(options);
  auto settled = [&] {
    auto m = Stored("metrics_mgr");
    auto l = Stored("log_mgr");
    return m && l && m->first.hashes_size() == 3 * 1024 && l->first.hashes_size() == 2 * 1024;
  };
  ASSERT_TRUE(kuv::testing::WaitFor(settled, 10s));
  const auto metrics = Stored("metrics_mgr")->first;

  LogCapture log;
  std::string err;
  ASSERT_TRUE(objects_->Restart(&err)) << err;
  ASSERT_TRUE(kuv::testing::LoadScripts(*script_store_, {objects_}, &err)) << err;
  EXPECT_TRUE(kuv::testing::WaitFor(settled, 10s));
  EXPECT_TRUE(SameShard(Stored("metrics_mgr")->first, metrics));
  EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "Shard record log_mgr missing from the datastore"));
  // Never written, so never written again.
  EXPECT_FALSE(Stored("state_cache_mgr").has_value());
}

// The datastore's objects redis is down while a process registers: the new
// ring reaches the resource manager but not the store. Once the store is
// back (empty), the record check writes that ring, not the last one stored.
TEST_F(ShardOrchestratorWatched, AProcessRegisteredDuringADatastoreOutageIsInTheRecordWrittenAfterIt) {
  Orchestrator orch(*ds_);
  auto options = Options();
  options.record_check = 200ms;
  orch.Start(options);
  auto metrics_are = [&](const Strings& expected) {
    auto m = Stored("metrics_mgr");
    return m && Resources(m->first) == expected;
  };
  const Strings three = {Ip(1) + ":5100@" + Ip(1), Ip(2) + ":5100@" + Ip(2), Ip(3) + ":5100@" + Ip(3)};
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return metrics_are(three) && Stored("log_mgr").has_value(); }, 10s));
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return Pushes().size() >= 2; }));
  const size_t before = Pushes().size();

  LogCapture log;
  objects_->Stop();
  ASSERT_TRUE(seed_[1]->HSet("service_command", "metrics_mgr",
                             kuv::redis_test::Command(Ip(1), {Ip(2), Ip(3)}, {Ip(2) + ":5100", Ip(2) + ":5101"}))
                  .ok());
  RPCRequest push = WaitPush(before + 1);
  EXPECT_EQ(push.resource().shard().hashes_size(), 4 * 1024);
  EXPECT_TRUE(kuv::testing::WaitFor(
      [&] { return log.Contains(google::GLOG_ERROR, "Unable to place shard pb in datastore metrics_mgr"); }));

  std::string err;
  ASSERT_TRUE(objects_->Restart(&err)) << err;
  ASSERT_TRUE(kuv::testing::LoadScripts(*script_store_, {objects_}, &err)) << err;
  EXPECT_TRUE(kuv::testing::WaitFor([&] {
    auto m = Stored("metrics_mgr");
    return m && SameShard(m->first, push.resource().shard());
  }, 10s)) << (Stored("metrics_mgr") ? Resources(Stored("metrics_mgr")->first).size() : 0) << " resources stored";
  EXPECT_TRUE(kuv::testing::WaitFor([&] { return Stored("log_mgr").has_value(); }, 10s));
  EXPECT_EQ(Pushes().size(), before + 1);
}

TEST_F(ShardOrchestratorWatched, LeaderChangeInClusterStateRewritesTheLogManagerRecord) {
  Orchestrator orch(*ds_);
  orch.Start(Options());
  auto log_has = [&](Strings expected) {
    return kuv::testing::WaitFor(
        [&] {
          auto l = Stored("log_mgr");
          return l && Resources(l->first) == expected;
        },
        10s);
  };
  ASSERT_TRUE(log_has({Ip(2) + ":5200@" + Ip(2), Ip(3) + ":5200@" + Ip(3)}));
  // The cluster elects node 2: every node's redis names it.
  for (auto& s : seed_) {
    ASSERT_TRUE(s->Do({"SET", "CLUSTER_LEADER", Ip(2)}).ok());
    ASSERT_TRUE(s->HSet("CLUSTER_INFO_KEY", "CLUSTER_MEMBERS_LEADER", Ip(2)).ok());
  }
  EXPECT_TRUE(log_has({Ip(1) + ":5200@" + Ip(1), Ip(3) + ":5200@" + Ip(3)}));
}

}  // namespace
