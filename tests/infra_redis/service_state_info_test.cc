/*
 * Runs the cluster state reader against real redis servers on loopback addresses and checks what
 * it makes of the data they hold. The fixture starts the servers on one shared port and writes the
 * node file; each test seeds leader, command and status keys through clients of its own, then asks
 * a reader for nodes, ports and master. The reader is normally made after the node file is in
 * place, while redis keys may change under a living reader, since its answers follow the present
 * content. The last tests cover creation without a local redis and the process-wide instance.
 */
#include "infra/service_state_info.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>

#include "infra/paths.h"
#include "tests/infra_redis/cluster_nodes_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/servers.h"
#include "tests/support/watchdog.h"

namespace {

using kuv::infra::ServiceNodes;
using kuv::infra::ServiceStateInfo;
using kuv::redis_test::Command;
using kuv::redis_test::kNodeFile;
using kuv::redis_test::Seeder;
using kuv::redis_test::TempRoot;
using kuv::testing::RedisServer;
using std::chrono::milliseconds;
using Strings = std::vector<std::string>;

// The outer key and the "name" are equal here. The uuid is what the reader returns as node id, so
// tests expect "node-2" for 127.0.0.2.
constexpr char kThreeNodes[] = R"({
  "127.0.0.1": {"name": "127.0.0.1", "uuid": "node-1"},
  "127.0.0.2": {"name": "127.0.0.2", "uuid": "node-2"},
  "127.0.0.3": {"name": "127.0.0.3", "uuid": "node-3"}})";

// Three controller nodes, each with its cluster-state redis on 127.0.0.N;
// the local node is 127.0.0.1.
class ClusterState : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so bodies may index nodes_ and seed_
  // from 0 to 2 without checking.
  void SetUp() override {
    nodes_ = kuv::redis_test::StartNodes(3);
    ASSERT_EQ(nodes_.size(), 3u) << "no common port on 127.0.0.1-3";
    for (const auto& n : nodes_) seed_.push_back(Seeder(*n));
    root_.Write(kNodeFile, kThreeNodes);
  }

  // Takes one port for the whole cluster, which works because the servers share it. A failed
  // creation is recorded and gives nullptr, so callers assert on the result before using it.
  std::unique_ptr<ServiceStateInfo> Reader() {
    ServiceStateInfo::Options options;
    options.port = nodes_[0]->port();
    options.client.read_timeout = milliseconds(2000);
    auto made = ServiceStateInfo::Create(options);
    EXPECT_TRUE(made.ok()) << made.status();
    return made.ok() ? *std::move(made) : nullptr;
  }
  // Node i (1-based) says the service's state on it is `status`.
  void SetStatus(int i, const std::string& service, const std::string& status) {
    // An ASSERT in a helper leaves only the helper. The test goes on, though it is already marked
    // as failed.
    ASSERT_TRUE(seed_[i - 1]->HSet("service_status", service, status).ok());
  }
  void SetCommand(int i, const std::string& service, const std::string& command) {
    ASSERT_TRUE(seed_[i - 1]->HSet("service_command", service, command).ok());
  }
  // The leader is a plain string key on node i, and it may name another node.
  void SetLeader(int i, const std::string& leader) {
    ASSERT_TRUE(seed_[i - 1]->Set("CLUSTER_LEADER", leader).ok());
  }

  // Members are destroyed in reverse order: the seeding clients go before the servers they talk
  // to, and the root folder goes last.
  TempRoot root_;
  std::vector<std::unique_ptr<RedisServer>> nodes_;
  std::vector<std::shared_ptr<kuv::infra::RedisClient>> seed_;
  kuv::testing::Watchdog watchdog_{"cluster state test", milliseconds(60000)};
};

TEST_F(ClusterState, OneNodeWithTwoShardProcesses) {
  root_.Write(kNodeFile, R"({"n1": {"name": "127.0.0.1", "uuid": "node-1"}})");
  SetLeader(1, "127.0.0.1");
  SetCommand(1, "taskqueue", Command("127.0.0.1", {}, {"127.0.0.1:5035", "127.0.0.1:5036"}));
  SetStatus(1, "taskqueue", "up");
  auto reader = Reader();
  ASSERT_NE(reader, nullptr);
  const ServiceNodes n = reader->GetServiceNodes("taskqueue");
  EXPECT_EQ(n.node_ids, Strings{"node-1"});
  EXPECT_EQ(n.node_ips, Strings{"127.0.0.1"});
  EXPECT_EQ(n.ports, (Strings{"5035", "5036"}));
  EXPECT_EQ(reader->GetIpOfServiceMaster("taskqueue"), "127.0.0.1");
}

TEST_F(ClusterState, StatusListsEveryNodeOfTheCommand) {
  SetLeader(1, "127.0.0.1");
  // The leader of the cluster holds the command; a follower outside the
  // node file is a "vip" without client.
  SetCommand(1, "db", Command("127.0.0.2", {"127.0.0.3", "10.9.9.9"}, {"a:5000"}, "UP"));
  // A status is written on the node it describes, while the command is only on the leader, node 1.
  SetStatus(2, "db", "up");
  SetStatus(3, "db", "Up");
  auto reader = Reader();
  ASSERT_NE(reader, nullptr);
  const auto s = reader->Status("db");
  ASSERT_TRUE(s.ok()) << s.status();
  EXPECT_EQ(s->name, "db");
  EXPECT_EQ(s->node_ips, (Strings{"127.0.0.2", "127.0.0.3", "10.9.9.9"}));
  EXPECT_EQ(s->processes, Strings{"a:5000"});
  EXPECT_EQ(s->roles, (Strings{"master", "slave", "slave"}));
  EXPECT_EQ(s->node_ids, (Strings{"node-2", "node-3", "vip"}));
  EXPECT_EQ(s->instructions, (Strings{"UP", "UP", "UP"}));
  // Status text is passed on as stored: "Up" keeps its capital here, though the master choice
  // below accepts only "up".
  EXPECT_EQ(s->statuses, (Strings{"up", "Up", "down"}));
  ASSERT_EQ(s->clients.size(), 3u);
  EXPECT_EQ(s->clients[0]->address(), "127.0.0.2:" + std::to_string(nodes_[0]->port()));
  EXPECT_EQ(s->clients[2], nullptr);
}

TEST_F(ClusterState, MasterIsTheFirstUpNodeInCommandOrder) {
  SetLeader(1, "127.0.0.1");
  const struct {
    const char* name;
    Strings statuses;  // of nodes 1, 2, 3
    Strings up_ips;
    const char* master;
  } cases[] = {
      {"leader up", {"up", "up", "up"}, {"127.0.0.1", "127.0.0.2", "127.0.0.3"}, "127.0.0.1"},
      {"leader down, second follower up", {"down", "stopped", "up"}, {"127.0.0.3"}, "127.0.0.3"},
      {"up in other letter case is not up", {"Up", "UP", "up"}, {"127.0.0.3"}, "127.0.0.3"},
      {"no node up", {"down", "", "UP"}, {}, "localhost"},
  };
  // Written once for all cases; only the statuses change, so one reader must read them afresh on
  // each call.
  SetCommand(1, "datastore_objects", Command("127.0.0.1", {"127.0.0.2", "127.0.0.3"}, {"x:5059"}));
  auto reader = Reader();
  ASSERT_NE(reader, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets all three nodes each time, so no status is left over from the case before.
    for (int i = 1; i <= 3; ++i) SetStatus(i, "datastore_objects", c.statuses[i - 1]);
    const ServiceNodes n = reader->GetServiceNodes("datastore_objects");
    EXPECT_EQ(n.node_ips, c.up_ips);
    EXPECT_EQ(n.node_ids.size(), c.up_ips.size());
    EXPECT_EQ(n.ports, Strings{"5059"});  // listed whether or not a node is up
    EXPECT_EQ(reader->GetIpOfServiceMaster("datastore_objects"), c.master);
  }
}

TEST_F(ClusterState, PortsAreTheSecondPartOfEachProcess) {
  SetLeader(1, "127.0.0.1");
  SetCommand(1, "taskqueue",
             Command("127.0.0.1", {}, {"10.0.0.1:5035", "10.0.0.2:5035", "noport", "a:b:c", "tail:"}));
  auto reader = Reader();
  ASSERT_NE(reader, nullptr);
  // "noport" has no second part and adds nothing, "a:b:c" gives "b", and "tail:" gives an empty
  // port. The repeated 5035 stays twice.
  EXPECT_EQ(reader->GetServiceNodes("taskqueue").ports, (Strings{"5035", "5035", "b", ""}));
}

TEST_F(ClusterState, LeaderComesFromAnyNodeWhenTheLocalOneLacksIt) {
  // Only node 3 knows the leader, and it names node 2, where the command is. The lookup must
  // therefore pass nodes 1 and 2 before it can read the command.
  SetLeader(3, "127.0.0.2");
  SetCommand(2, "db_cache", Command("127.0.0.2", {}, {"n:5055"}));
  SetStatus(2, "db_cache", "up");
  auto reader = Reader();
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->GetIpOfServiceMaster("db_cache"), "127.0.0.2");
}

TEST_F(ClusterState, UnreadableCommandsMeanNoNodeIsUp) {
  auto reader = Reader();
  ASSERT_NE(reader, nullptr);
  const struct {
    const char* name;
    const char* command;  // nullptr: none
    const char* error;
  } cases[] = {
      {"no leader anywhere", nullptr, "could not find Cluster leader"},
      {"no command", nullptr, "redis: nil"},
      {"not JSON", "{\"leader\": ", "service command of db: not valid JSON"},
      {"not an object", "[1]", "service command of db: not a JSON object"},
      {"leader not a text", R"({"leader": 1})", "service command of db: \"leader\" is not a text"},
      {"followers not texts", R"({"leader": "127.0.0.1", "followers": [1]})",
       "service command of db: \"followers\" holds a value that is not a text"},
      {"leader outside the node file", R"({"leader": "10.1.1.1"})", nullptr},
  };
  // The cases share one redis and build on each other, so their order matters: the first needs no
  // leader key, and the second needs a leader but no command yet.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) != "no leader anywhere") SetLeader(1, "127.0.0.1");
    if (c.command != nullptr) SetCommand(1, "db", c.command);
    if (std::string(c.name) == "leader outside the node file") {
      SetLeader(1, "10.1.1.1");
    }
    // With the status "up", the empty result can only be due to the leader or the command.
    SetStatus(1, "db", "up");
    const auto s = reader->Status("db");
    ASSERT_FALSE(s.ok());
    if (c.error != nullptr) EXPECT_EQ(s.status().message(), c.error);
    const ServiceNodes n = reader->GetServiceNodes("db");
    EXPECT_TRUE(n.node_ids.empty() && n.node_ips.empty() && n.ports.empty());
    EXPECT_EQ(reader->GetIpOfServiceMaster("db"), "localhost");
  }
}

TEST_F(ClusterState, ANodeDownAtCreationKeepsItsClientAndIsReadWhenBack) {
  // Must come before the reader is made, so that creation itself meets the dead node.
  nodes_[2]->Stop();
  kuv::testing::LogCapture log;
  auto reader = Reader();
  ASSERT_NE(reader, nullptr);
  const std::string port = std::to_string(nodes_[0]->port());
  bool logged = false;
  for (const auto& line : log.Lines()) {
    if (line.severity == google::GLOG_INFO &&
        line.text.starts_with("Unable to get redis client at 127.0.0.3:" + port + " - ")) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);

  SetLeader(1, "127.0.0.1");
  SetCommand(1, "redis_5001", Command("127.0.0.3", {"127.0.0.1"}, {"c:5001"}));
  SetStatus(1, "redis_5001", "up");
  EXPECT_EQ(reader->GetIpOfServiceMaster("redis_5001"), "127.0.0.1");  // 127.0.0.3 reads "down"

  std::string error;
  ASSERT_TRUE(nodes_[2]->Restart(&error)) << error;
  SetStatus(3, "redis_5001", "up");  // (the seeding client reconnects by itself)
  EXPECT_EQ(reader->GetIpOfServiceMaster("redis_5001"), "127.0.0.3");
}

TEST_F(ClusterState, NoNodeFileGivesLocalhost) {
  root_.Remove(kNodeFile);
  SetLeader(1, "127.0.0.1");
  SetCommand(1, "taskqueue", Command("127.0.0.1", {}, {"x:5035"}));
  SetStatus(1, "taskqueue", "up");
  auto reader = Reader();
  ASSERT_NE(reader, nullptr);
  EXPECT_TRUE(reader->zk_map().empty());
  // The leader has no client, so no command can be read.
  EXPECT_FALSE(reader->Status("taskqueue").ok());
  EXPECT_EQ(reader->GetIpOfServiceMaster("taskqueue"), "localhost");
}

TEST_F(ClusterState, UpgradeStateFromTheJournal) {
  auto reader = Reader();
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->GetUpgradeState(), 20);  // no journal
  const struct {
    const char* state;
    int expected;
  } cases[] = {{"3", 3}, {"30", 30}, {"x", 0}, {"", 0}, {"+1", 1}, {"2.5", 0}};
  // A state that is present but not a whole number gives 0, even when empty, while a missing one
  // gives 20. "2.5" is not cut to 2.
  for (const auto& c : cases) {
    ASSERT_TRUE(seed_[0]->HSet("upgrade_journal", "state", c.state).ok());
    EXPECT_EQ(reader->GetUpgradeState(), c.expected) << c.state;
  }
  // The hash is deleted first to drop the "state" field, then made again without it: a journal
  // lacking the field counts as no journal.
  ASSERT_TRUE(seed_[0]->Del("upgrade_journal").ok());
  ASSERT_TRUE(seed_[0]->HSet("upgrade_journal", "other", "1").ok());
  EXPECT_EQ(reader->GetUpgradeState(), 20);

  // Read through the upgrade checks' interface; a redis that is gone is 20.
  kuv::upgrade::UpgradeStateSource& source = *reader;
  ASSERT_TRUE(seed_[0]->HSet("upgrade_journal", "state", "2").ok());
  EXPECT_EQ(source.GetUpgradeState(), 2);
  nodes_[0]->Stop();
  EXPECT_EQ(source.GetUpgradeState(), 20);
}

TEST_F(ClusterState, ALocalRedisThatDoesNotAnswerIsUnavailable) {
  const int port = nodes_[0]->port();
  // Nodes 2 and 3 keep running on this port, so the failure comes from the local node alone.
  nodes_[0]->Stop();
  ServiceStateInfo::Options options;
  options.port = port;
  const auto made = ServiceStateInfo::Create(options);
  EXPECT_EQ(made.status().code(), absl::StatusCode::kUnavailable);
}

// Without the fixture: the death test's child runs the test again up to
// the statement and ends there without any clean-up, so it starts no server
// and makes no folder (the root named below is never made).
TEST(ClusterStateDeathTest, ALocalRedisThatDoesNotAnswerEndsTheProcess) {
  const int port = kuv::testing::FreeLoopbackPort();
  ASSERT_NE(port, 0);
  // This style starts the test program anew for the child instead of only forking, so the lines
  // above run there too, with the child's own port and process id.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  kuv::infra::SetRootPrefixForTest(::testing::TempDir() + "/kuv-no-root-" + std::to_string(::getpid()));
  ::setenv("KUV_PORT_CLUSTER_STATE_REDIS", std::to_string(port).c_str(), 1);
  // The last argument is a pattern looked for in the child's error output.
  EXPECT_EXIT(kuv::infra::GetServiceStateInfo(), ::testing::ExitedWithCode(255), "Connection refused");
  ::unsetenv("KUV_PORT_CLUSTER_STATE_REDIS");
  kuv::infra::SetRootPrefixForTest("");
}

TEST_F(ClusterState, TheProcessWideReaderIsMadeOnceFromTheSystemSettings) {
  ::setenv("KUV_PORT_CLUSTER_STATE_REDIS", std::to_string(nodes_[0]->port()).c_str(), 1);
  // The instance outlives this test, so the port must be in the environment before the first call.
  // The death test's call happens in its child and leaves no instance here.
  ServiceStateInfo& a = kuv::infra::GetServiceStateInfo();
  ServiceStateInfo& b = kuv::infra::GetServiceStateInfo();
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a.port(), nodes_[0]->port());
  EXPECT_EQ(a.zk_map().size(), 3u);
  ::unsetenv("KUV_PORT_CLUSTER_STATE_REDIS");
}

}  // namespace
