#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "infra/cluster_watcher.h"
#include "infra/service_watcher.h"
#include "tests/infra_redis/cluster_nodes_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/servers.h"
#include "tests/support/wait.h"
#include "tests/support/watchdog.h"
#include "utils/start_thread.h"

namespace {

using kuv::infra::ClusterWatcher;
using kuv::infra::ServicesMap;
using kuv::infra::ServiceWatcher;
using kuv::redis_test::Command;
using kuv::redis_test::kNodeFile;
using kuv::redis_test::Seeder;
using kuv::redis_test::TempRoot;
using kuv::testing::WaitFor;
using kuv::testing::LogCapture;
using kuv::testing::RedisServer;
using std::chrono::milliseconds;
using Strings = std::vector<std::string>;

constexpr milliseconds kPause{300};
constexpr milliseconds kSoon{3000};

// Callback results, kept in arrival order.
template <typename T>
class Calls {
 public:
  void Add(T v) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(v));
    cv_.notify_all();
  }
  size_t size() {
    std::lock_guard lock(mu_);
    return calls_.size();
  }
  // The first call after the first `after`, waiting up to limit.
  std::optional<T> Wait(size_t after, milliseconds limit = kSoon) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return calls_.size() > after; })) return std::nullopt;
    return calls_[after];
  }
  // Waits for a call that satisfies pred, up to limit.
  template <typename Pred>
  bool WaitUntil(Pred pred, milliseconds limit = kSoon) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const T& c : calls_) {
        if (pred(c)) return true;
      }
      return false;
    });
  }
  T Last() {
    std::lock_guard lock(mu_);
    return calls_.back();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> calls_;
};

class Watchers : public ::testing::Test {
 protected:
  void SetUp() override {
    nodes_ = kuv::redis_test::StartNodes(3);
    ASSERT_EQ(nodes_.size(), 3u) << "no common port on 127.0.0.1-3";
    for (const auto& n : nodes_) seed_.push_back(Seeder(*n));
  }
  ServiceWatcher::Options ServiceOptions() const {
    ServiceWatcher::Options o;
    o.port = nodes_[0]->port();
    o.pause = kPause;
    o.client.read_timeout = milliseconds(2000);
    o.client.connect_timeout = milliseconds(1000);
    return o;
  }
  ClusterWatcher::Options ClusterOptions() const {
    ClusterWatcher::Options o;
    o.port = nodes_[0]->port();
    o.pause = kPause;
    o.client.read_timeout = milliseconds(2000);
    o.client.connect_timeout = milliseconds(1000);
    return o;
  }
  void SetCommand(int i, const std::string& service, const std::string& command) {
    ASSERT_TRUE(seed_[i - 1]->HSet("service_command", service, command).ok());
  }
  static std::string Ip(int i) { return "127.0.0." + std::to_string(i); }
  // Whether node i's server holds the service watcher's subscriptions (the
  // channel one is made after the pattern one), as the server counts them.
  bool ServiceWatchSubscribed(int i) {
    auto r = seed_[i - 1]->Do({"PUBSUB", "NUMSUB", "local_cmdq"});
    return r.ok() && r->elements.size() == 2 && r->elements[1].integer >= 1;
  }
  // Whether node i's server holds a pattern subscription (the cluster
  // watcher's keyspace watch).
  bool PatternSubscribed(int i) {
    auto r = seed_[i - 1]->Do({"PUBSUB", "NUMPAT"});
    return r.ok() && r->integer >= 1;
  }

  TempRoot root_;
  std::vector<std::unique_ptr<RedisServer>> nodes_;
  std::vector<std::shared_ptr<kuv::infra::RedisClient>> seed_;
  kuv::testing::Watchdog watchdog_{"watchers test", milliseconds(60000)};
};

TEST_F(Watchers, ServiceWatcherCallsBackWhenNodesAreAddedAndNotBefore) {
  SetCommand(1, "taskqueue", Command(Ip(1), {}, {"b:2", "a:1", "b:2"}, "up"));
  SetCommand(2, "taskqueue", Command(Ip(1), {}, {"c:3"}, "UP"));
  SetCommand(2, "db", Command(Ip(1), {}, {"d:5000"}, "down"));
  Calls<ServicesMap> calls;
  ServiceWatcher w(ServiceOptions());
  w.Initialize({"taskqueue", "db"}, {}, [&](const ServicesMap& m) { calls.Add(m); });
  std::this_thread::sleep_for(kPause * 2);
  EXPECT_EQ(calls.size(), 0u);

  w.UpdateNodes({Ip(1), Ip(2)});
  ASSERT_EQ(calls.size(), 1u);  // before UpdateNodes returned
  const ServicesMap expected = {{"taskqueue", {{Ip(1), {"a:1", "b:2"}}, {Ip(2), {"c:3"}}}}};
  EXPECT_EQ(calls.Last(), expected);

  // The subscriptions' confirmations re-read the same commands: no change.
  std::this_thread::sleep_for(kPause * 2);
  EXPECT_EQ(calls.size(), 1u);
}

TEST_F(Watchers, ServiceWatcherFollowsCommandChangesOnEachNode) {
  SetCommand(1, "taskqueue", Command(Ip(1), {}, {"a:1"}));
  SetCommand(2, "taskqueue", Command(Ip(1), {}, {"c:3"}));
  Calls<ServicesMap> calls;
  ServiceWatcher w(ServiceOptions());
  w.Initialize({"taskqueue"}, {Ip(1), Ip(2)}, [&](const ServicesMap& m) { calls.Add(m); });
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_TRUE(WaitFor([&] { return ServiceWatchSubscribed(1) && ServiceWatchSubscribed(2); }, kSoon));

  // A changed command: sorted and de-duplicated.
  SetCommand(1, "taskqueue", Command(Ip(1), {}, {"z:9", "a:1", "z:9"}));
  auto m = calls.Wait(1);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->at("taskqueue").at(Ip(1)), (Strings{"a:1", "z:9"}));

  // The same processes in another order are no change.
  SetCommand(1, "taskqueue", Command(Ip(1), {}, {"z:9", "a:1"}));
  std::this_thread::sleep_for(kPause * 2);
  EXPECT_EQ(calls.size(), 2u);

  // A message on "local_cmdq" re-reads the node even without a keyspace event.
  ASSERT_TRUE(seed_[1]->Do({"CONFIG", "SET", "notify-keyspace-events", ""}).ok());
  SetCommand(2, "taskqueue", Command(Ip(1), {}, {"c:3", "c:4"}));
  std::this_thread::sleep_for(kPause);
  EXPECT_EQ(calls.size(), 2u);
  ASSERT_TRUE(seed_[1]->Publish("local_cmdq", "x").ok());
  m = calls.Wait(2);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->at("taskqueue").at(Ip(2)), (Strings{"c:3", "c:4"}));

  // An instruction other than up takes the node out; the last one takes the
  // service out.
  SetCommand(1, "taskqueue", Command(Ip(1), {}, {"a:1"}, "down"));
  m = calls.Wait(3);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (ServicesMap{{"taskqueue", {{Ip(2), {"c:3", "c:4"}}}}}));
  SetCommand(2, "taskqueue", Command(Ip(1), {}, {"c:3"}, ""));
  ASSERT_TRUE(seed_[1]->Publish("local_cmdq", "x").ok());
  m = calls.Wait(4);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->empty());
}

TEST_F(Watchers, ServiceWatcherRemovingTheLastNodeKeepsTheServiceEmpty) {
  SetCommand(1, "taskqueue", Command(Ip(1), {}, {"a:1"}));
  Calls<ServicesMap> calls;
  LogCapture log;
  ServiceWatcher w(ServiceOptions());
  w.Initialize({"taskqueue"}, {Ip(1)}, [&](const ServicesMap& m) { calls.Add(m); });
  ASSERT_EQ(calls.size(), 1u);
  w.UpdateNodes({});
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls.Last(), (ServicesMap{{"taskqueue", {}}}));
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, "Added node 127.0.0.1"));
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, "Removed node 127.0.0.1"));
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, "finished sync, changed true, deferred change false"));
  // Its watch ends: later changes on it are not seen.
  SetCommand(1, "taskqueue", Command(Ip(1), {}, {"b:1"}));
  std::this_thread::sleep_for(kPause * 2);
  EXPECT_EQ(calls.size(), 2u);
}

TEST_F(Watchers, ServiceWatcherAddsANodeThatWasDownOnceItComesUp) {
  nodes_[2]->Stop();
  Calls<ServicesMap> calls;
  LogCapture log;
  ServiceWatcher w(ServiceOptions());
  w.Initialize({"taskqueue"}, {Ip(3)}, [&](const ServicesMap& m) { calls.Add(m); });
  EXPECT_EQ(calls.size(), 0u);
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, "finished sync, changed false, deferred change true"));

  std::string error;
  ASSERT_TRUE(nodes_[2]->Restart(&error)) << error;
  SetCommand(3, "taskqueue", Command(Ip(3), {}, {"n3:5035"}));
  const auto m = calls.Wait(0);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->at("taskqueue").at(Ip(3)), Strings{"n3:5035"});
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, "Added node 127.0.0.3"));
}

// The node's watch thread cannot start (the system out of threads): the
// node is added later, by the deferred sync, and nothing ends.
TEST_F(Watchers, ServiceWatcherAddsANodeWhoseWatchCouldNotStartLater) {
  SetCommand(1, "taskqueue", Command(Ip(1), {}, {"n1:5035"}));
  Calls<ServicesMap> calls;
  LogCapture log;
  ServiceWatcher w(ServiceOptions());
  kuv::utils::FailThreadStartsForTest(1);
  w.Initialize({"taskqueue"}, {Ip(1)}, [&](const ServicesMap& m) { calls.Add(m); });
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "Cannot watch node 127.0.0.1 (tried again later)"));
  const auto m = calls.Wait(0);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->at("taskqueue").at(Ip(1)), Strings{"n1:5035"});
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, "Added node 127.0.0.1"));
}

TEST_F(Watchers, ServiceWatcherResyncsAfterItsConnectionDrops) {
  SetCommand(1, "taskqueue", Command(Ip(1), {}, {"a:1"}));
  Calls<ServicesMap> calls;
  LogCapture log;
  ServiceWatcher w(ServiceOptions());
  w.Initialize({"taskqueue"}, {Ip(1)}, [&](const ServicesMap& m) { calls.Add(m); });
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_TRUE(WaitFor([&] { return ServiceWatchSubscribed(1); }, kSoon));

  // A change that publishes no event, then a killed subscription: only the
  // fresh subscription's re-read can see it. (Changed before the kill, so a
  // re-read that comes quickly cannot run ahead of the change.)
  ASSERT_TRUE(seed_[0]->Do({"CONFIG", "SET", "notify-keyspace-events", ""}).ok());
  SetCommand(1, "taskqueue", Command(Ip(1), {}, {"a:1", "b:2"}));
  ASSERT_TRUE(seed_[0]->Do({"CLIENT", "KILL", "TYPE", "pubsub"}).ok());
  auto m = calls.Wait(1);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->at("taskqueue").at(Ip(1)), (Strings{"a:1", "b:2"}));
  EXPECT_TRUE(WaitFor(
      [&] { return log.Contains(google::GLOG_ERROR, "Error receiving Pubsub Message for node 127.0.0.1: "); },
      kSoon));

  // A restarted server comes back empty (the node runs nothing), then its
  // command returns.
  std::string error;
  ASSERT_TRUE(nodes_[0]->Restart(&error)) << error;
  ASSERT_TRUE(calls.WaitUntil([](const ServicesMap& s) { return s.empty(); }));
  const size_t before = calls.size();
  ASSERT_TRUE(WaitFor([&] { return ServiceWatchSubscribed(1); }, kSoon));  // subscribed again
  SetCommand(1, "taskqueue", Command(Ip(1), {}, {"c:3"}));
  m = calls.Wait(before);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->at("taskqueue").at(Ip(1)), Strings{"c:3"});
}

// A read of a node's commands that fails says nothing about what the node
// runs: its processes stay in the map, and the failure is logged.
TEST_F(Watchers, ServiceWatcherKeepsANodeWhoseCommandsCannotBeRead) {
  SetCommand(1, "taskqueue", Command(Ip(1), {}, {"a:1"}));
  Calls<ServicesMap> calls;
  LogCapture log;
  ServiceWatcher w(ServiceOptions());
  w.Initialize({"taskqueue"}, {Ip(1)}, [&](const ServicesMap& m) { calls.Add(m); });
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_TRUE(WaitFor([&] { return ServiceWatchSubscribed(1); }, kSoon));

  // The server refuses HGET to the watcher's user; every message on the
  // node makes the watcher read the commands again.
  ASSERT_TRUE(seed_[0]->Do({"ACL", "SETUSER", "default", "-hget"}).ok());
  ASSERT_TRUE(seed_[0]->Publish("local_cmdq", "x").ok());
  EXPECT_TRUE(WaitFor(
      [&] { return log.Contains(google::GLOG_ERROR, "Unable to obtain service command from redis on 127.0.0.1: "); },
      kSoon));
  // The read's answer is seen once the server answers again.
  ASSERT_TRUE(seed_[0]->Do({"ACL", "SETUSER", "default", "+hget"}).ok());
  SetCommand(1, "taskqueue", Command(Ip(1), {}, {"a:1", "b:2"}));
  auto m = calls.Wait(1);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (ServicesMap{{"taskqueue", {{Ip(1), {"a:1", "b:2"}}}}}));
}

TEST_F(Watchers, ServiceWatcherStopsPromptly) {
  SetCommand(1, "taskqueue", Command(Ip(1), {}, {"a:1"}));
  Calls<ServicesMap> calls;
  const auto start = std::chrono::steady_clock::now();
  {
    ServiceWatcher::Options o = ServiceOptions();
    o.pause = milliseconds(30000);  // a stop must cut the pauses short
    ServiceWatcher w(o);
    w.Initialize({"taskqueue"}, {Ip(1), Ip(2)}, [&](const ServicesMap& m) { calls.Add(m); });
    ASSERT_EQ(calls.size(), 1u);
    w.Stop();
    SetCommand(1, "taskqueue", Command(Ip(1), {}, {"b:1"}));
    w.UpdateNodes({});  // a stopped watcher changes nothing
    std::this_thread::sleep_for(milliseconds(200));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(5000));
  EXPECT_EQ(calls.size(), 1u);
}

struct Reading {
  Strings configured;
  Strings active;
  std::string leader;
  bool operator==(const Reading&) const = default;
};

TEST_F(Watchers, ClusterWatcherReportsMembershipAndFollowsItsChanges) {
  root_.Write(kNodeFile, R"({"a": {"name": "127.0.0.1"}, "b": {"name": "127.0.0.2"}})");
  ASSERT_TRUE(seed_[0]
                  ->Do({"HSET", "CLUSTER_INFO_KEY", "CLUSTER_MEMBERS_LEADER", Ip(1),
                        "CLUSTER_MEMBERS_CONFIGURED", R"([{"Ip":"127.0.0.1"},{"Ip":"127.0.0.2"}])",
                        "CLUSTER_MEMBERS_ACTIVE", R"([{"Ip":"127.0.0.1"}])"})
                  .ok());
  Calls<Reading> calls;
  LogCapture log;
  ClusterWatcher w(ClusterOptions());
  w.Initialize(true, [&](const Strings& c, const Strings& a, const std::string& l) { calls.Add({c, a, l}); });
  auto r = calls.Wait(0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (Reading{{Ip(1), Ip(2)}, {Ip(1)}, Ip(1)}));

  ASSERT_TRUE(
      seed_[0]
          ->HSet("CLUSTER_INFO_KEY", "CLUSTER_MEMBERS_ACTIVE", R"([{"Ip":"127.0.0.1"},{"Ip":"127.0.0.2"}])")
          .ok());
  ASSERT_TRUE(calls.WaitUntil([&](const Reading& x) { return x.active == Strings{Ip(1), Ip(2)}; }));
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, "Looking for active server..."));
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, "Watching 127.0.0.1"));
  EXPECT_TRUE(
      log.Contains(google::GLOG_INFO,
                   "Message received: {Kind:psubscribe Channel:__keyspace@0__:CLUSTER_INFO_KEY Count:1}"));

  // A dropped subscription: the watch ends, and a new search and watch read
  // the hash again.
  ASSERT_TRUE(seed_[0]->Do({"CLIENT", "KILL", "TYPE", "pubsub"}).ok());
  ASSERT_TRUE(
      WaitFor([&] { return log.Contains(google::GLOG_ERROR, "Exiting watch due to redis error: "); }, kSoon));
  const size_t before = calls.size();
  ASSERT_TRUE(calls.Wait(before).has_value());
}

TEST_F(Watchers, ClusterWatcherEndsAWatchWhenTheLeaderIsNoActiveMember) {
  root_.Write(kNodeFile, R"({"a": {"name": "127.0.0.1"}})");
  // No active list: the leader alone counts until the hash is read.
  ASSERT_TRUE(seed_[0]->Do({"HSET", "CLUSTER_INFO_KEY", "CLUSTER_MEMBERS_LEADER", Ip(1)}).ok());
  Calls<Reading> calls;
  LogCapture log;
  ClusterWatcher w(ClusterOptions());
  w.Initialize(true, [&](const Strings& c, const Strings& a, const std::string& l) { calls.Add({c, a, l}); });
  auto r = calls.Wait(0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (Reading{{}, {}, Ip(1)}));
  ASSERT_TRUE(WaitFor(
      [&] { return log.Contains(google::GLOG_INFO, "Active server 127.0.0.1 not in active members []"); },
      kSoon));
}

TEST_F(Watchers, ClusterWatcherKeepsSearchingWhileTheLeaderIsNoNodeOfTheFile) {
  root_.Write(kNodeFile, R"({"a": {"name": "127.0.0.1"}, "c": {"name": "127.0.0.3"}})");
  nodes_[2]->Stop();
  ASSERT_TRUE(seed_[0]->HSet("CLUSTER_INFO_KEY", "CLUSTER_MEMBERS_LEADER", "10.9.9.9").ok());
  Calls<Reading> calls;
  LogCapture log;
  ClusterWatcher w(ClusterOptions());
  w.Initialize(true, [&](const Strings& c, const Strings& a, const std::string& l) { calls.Add({c, a, l}); });
  auto watching = [&] {
    int n = 0;
    for (const auto& line : log.Lines()) n += line.text == "Watching 10.9.9.9";
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return watching() >= 2; }, kSoon));
  EXPECT_EQ(calls.size(), 0u);
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, "Creating client for server 127.0.0.3"));
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, "Unable to connect to server 127.0.0.3: "));
}

TEST_F(Watchers, ClusterWatcherSearchesPassAfterPassWithoutALeader) {
  root_.Write(kNodeFile, R"({"a": {"name": "127.0.0.1"}})");
  LogCapture log;
  ClusterWatcher w(ClusterOptions());
  w.Initialize(true, [](const Strings&, const Strings&, const std::string&) {});
  auto lines = [&] {
    int n = 0;
    for (const auto& line : log.Lines())
      n += line.text == "Unable to find leader info on 127.0.0.1: redis: nil";
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return lines() >= 3; }, kSoon));
  // A leader that appears is found by a later pass.
  ASSERT_TRUE(seed_[0]->Do({"HSET", "CLUSTER_INFO_KEY", "CLUSTER_MEMBERS_LEADER", Ip(1)}).ok());
  ASSERT_TRUE(WaitFor([&] { return log.Contains(google::GLOG_INFO, "Watching 127.0.0.1"); }, kSoon * 2));
}

TEST_F(Watchers, ClusterWatcherRunsInTheCallerUntilStopped) {
  root_.Write(kNodeFile, R"({"a": {"name": "127.0.0.1"}})");
  ASSERT_TRUE(seed_[0]
                  ->Do({"HSET", "CLUSTER_INFO_KEY", "CLUSTER_MEMBERS_LEADER", Ip(1), "CLUSTER_MEMBERS_ACTIVE",
                        R"([{"Ip":"127.0.0.1"}])"})
                  .ok());
  ClusterWatcher w(ClusterOptions());
  int readings = 0;
  std::thread changer([&] {
    ASSERT_TRUE(WaitFor([&] { return PatternSubscribed(1); }, kSoon));  // the watch is on
    ASSERT_TRUE(seed_[0]->HSet("CLUSTER_INFO_KEY", "x", "y").ok());
  });
  // The second reading (after the change) stops the watcher from inside.
  w.Initialize(false, [&](const Strings&, const Strings&, const std::string&) {
    if (++readings == 3) w.Stop();
  });
  changer.join();
  EXPECT_EQ(readings, 3);  // at the start, after the confirmation, after the change
}

}  // namespace
