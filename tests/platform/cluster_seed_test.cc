// platform/cluster/seed: the cluster state and the node, cluster and version
// files, in the shape the worker's reader and watchers expect.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "tests/platform/platform_tool.h"
#include "tests/support/process.h"
#include "tests/support/servers.h"

namespace {

using kuv::testing::kPlatformDir;
using kuv::testing::RedisConn;
using kuv::testing::RedisServer;
using kuv::testing::RunTool;
using kuv::testing::ToolResult;

using kuv::testing::ReadText;

// Runs the seed tool as a separate program and checks what it leaves behind: keys read back from
// redis servers the tests start, and files under a temporary root. TempRoot owns that folder from
// construction to destruction, so the files must be read while it is in scope. Expected JSON and
// file texts are compared whole, which makes key order, spacing and final newlines part of the
// format. The last test checks refusals by exit code and message.
class TempRoot {
 public:
  TempRoot() {
    std::string err;
    path_ = kuv::testing::MakeTestDir("kuv-seed-", &err);
  }
  ~TempRoot() { kuv::testing::RemoveTestDir(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

ToolResult Seed(const std::string& args) { return RunTool(kPlatformDir + "/cluster/seed", args); }

TEST(ClusterSeedTest, OneNode) {
  std::string error;
  auto state = RedisServer::Start(&error);
  ASSERT_NE(state, nullptr) << error;
  TempRoot root;
  const auto r = Seed("--state-port " + std::to_string(state->port()) + " --root " + root.path() +
                      " --service taskqueue=6035,6036 --upgrade-state 3 --version 1.2.3 --build 45"
                      " --date 2020-01-02 --se-patch p1");
  ASSERT_EQ(r.exit_code, 0) << r.output;

  RedisConn c(state->host(), state->port());
  EXPECT_EQ(c.Text({"GET", "CLUSTER_LEADER"}), "127.0.0.1");
  // Each port given to --service becomes one HOST:PORT entry in "processes", in the order given.
  // With a single node the leader has no followers.
  EXPECT_EQ(c.Text({"HGET", "service_command", "taskqueue"}),
            R"({"leader":"127.0.0.1","followers":[],"processes":["127.0.0.1:6035","127.0.0.1:6036"],)"
            R"("instruction":"up"})");
  const struct {
    const char* service;
    const char* port;
  } defaults[] = {{"redis_5001", "5001"}, {"datastore_objects", "5059"}, {"db", "5000"}, {"db_cache", "5055"}};
  // These four services are seeded without being named on the command line, each with its fixed
  // port.
  for (const auto& d : defaults) {
    SCOPED_TRACE(d.service);
    EXPECT_EQ(c.Text({"HGET", "service_command", d.service}),
              std::string(R"({"leader":"127.0.0.1","followers":[],"processes":["127.0.0.1:)") + d.port +
                  R"("],"instruction":"up"})");
    EXPECT_EQ(c.Text({"HGET", "service_status", d.service}), "up");
  }
  EXPECT_EQ(c.Text({"HGET", "service_status", "taskqueue"}), "up");
  // The four defaults and taskqueue make five, so nothing else was written to the hash.
  EXPECT_EQ(c.Text({"HLEN", "service_command"}), "<integer 5>");
  EXPECT_EQ(c.Text({"HGET", "upgrade_journal", "state"}), "3");
  EXPECT_EQ(c.Text({"HGET", "CLUSTER_INFO_KEY", "CLUSTER_MEMBERS_LEADER"}), "127.0.0.1");
  EXPECT_EQ(c.Text({"HGET", "CLUSTER_INFO_KEY", "CLUSTER_MEMBERS_CONFIGURED"}), R"([{"Ip":"127.0.0.1"}])");
  EXPECT_EQ(c.Text({"HGET", "CLUSTER_INFO_KEY", "CLUSTER_MEMBERS_ACTIVE"}), R"([{"Ip":"127.0.0.1"}])");
  // Redis sends no keyspace notifications unless they are configured. K turns on the keyspace
  // channels and A stands for the general set of event classes; without them, watchers would not
  // hear of changed keys.
  auto events = c.Call({"CONFIG", "GET", "notify-keyspace-events"});
  ASSERT_NE(events, nullptr);
  // CONFIG GET answers with a name and its value, so the value is the second element.
  ASSERT_EQ(events->elements, 2u);
  EXPECT_EQ(std::string(events->element[1]->str), "AK");

  EXPECT_EQ(ReadText(root.path() + "/var/lib/kuv/etc/zk_servers.txt"),
            R"({"127.0.0.1":{"name":"127.0.0.1","uuid":"node-1"}})"
            "\n");
  EXPECT_EQ(ReadText(root.path() + "/var/lib/kuv/etc/cluster.conf"),
            "uuid: cluster-6f1e2a3b-0000-4000-8000-000000000001\n");
  // min_version repeats the version given, while Tag does not follow it. The se_patch line is
  // there because --se-patch was passed; the three-node test below passes none and expects no such
  // line.
  EXPECT_EQ(ReadText(root.path() + "/bootstrap/VERSION"),
            "Version: 1.2.3\nbuild: 45\nDate: 2020-01-02\nTag: 1.0.0-1\nmin_version: 1.2.3\nse_patch: p1\n");
}

TEST(ClusterSeedTest, ThreeLoopbackNodesEachListingItsOwnProcesses) {
  std::string error;
  // The first server settles the port, and the other two take the same one on their own loopback
  // addresses, because the seed gets a single --state-port for all nodes. It therefore has to
  // start first.
  auto n1 = RedisServer::Start({.bind = "127.0.0.1"}, &error);
  ASSERT_NE(n1, nullptr) << error;
  auto n2 = RedisServer::Start({.port = n1->port(), .bind = "127.0.0.2"}, &error);
  ASSERT_NE(n2, nullptr) << error;
  auto n3 = RedisServer::Start({.port = n1->port(), .bind = "127.0.0.3"}, &error);
  ASSERT_NE(n3, nullptr) << error;
  TempRoot root;
  const std::string seed_args = "--nodes 3 --leader 2 --state-port " + std::to_string(n1->port()) + " --root " +
                                root.path() + " --service taskqueue=6035";

  // A stale field from an earlier state goes: the seed replaces, not merges.
  RedisConn c1(n1->host(), n1->port());
  // The reply 1 confirms that the field was newly added, so its absence after the seed means it
  // was removed.
  ASSERT_EQ(c1.Text({"HSET", "service_command", "old_service", "{}"}), "<integer 1>");
  auto r = Seed(seed_args);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  r = Seed(seed_args);  // idempotent
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(c1.Text({"HEXISTS", "service_command", "old_service"}), "<integer 0>");

  const char* names[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
  RedisServer* nodes[] = {n1.get(), n2.get(), n3.get()};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    RedisConn c(nodes[i]->host(), nodes[i]->port());
    EXPECT_EQ(c.Text({"GET", "CLUSTER_LEADER"}), "127.0.0.2");
    EXPECT_EQ(c.Text({"HGET", "service_command", "taskqueue"}),
              std::string(R"({"leader":"127.0.0.2","followers":["127.0.0.1","127.0.0.3"],"processes":[")") +
                  names[i] + R"(:6035"],"instruction":"up"})");
    EXPECT_EQ(c.Text({"HGET", "service_status", "db"}), "up");
    EXPECT_EQ(c.Text({"HGET", "CLUSTER_INFO_KEY", "CLUSTER_MEMBERS_ACTIVE"}),
              R"([{"Ip":"127.0.0.1"},{"Ip":"127.0.0.2"},{"Ip":"127.0.0.3"}])");
    // No --upgrade-state is passed here, so this is the default; the one-node test overrides it
    // with 3.
    EXPECT_EQ(c.Text({"HGET", "upgrade_journal", "state"}), "20");
  }
  EXPECT_EQ(ReadText(root.path() + "/var/lib/kuv/etc/zk_servers.txt"),
            R"({"127.0.0.1":{"name":"127.0.0.1","uuid":"node-1"},)"
            R"("127.0.0.2":{"name":"127.0.0.2","uuid":"node-2"},)"
            R"("127.0.0.3":{"name":"127.0.0.3","uuid":"node-3"}})"
            "\n");
  EXPECT_EQ(ReadText(root.path() + "/bootstrap/VERSION"),
            "Version: 1.0.0\nbuild: 1\nDate: 2024-01-01\nTag: 1.0.0-1\nmin_version: 1.0.0\n");
}

TEST(ClusterSeedTest, RefusesBadArgumentsAndNamesAnUnreachableNode) {
  // Nothing is started on this port, so the seed's connection to it fails.
  const std::string dead = std::to_string(kuv::testing::FreeLoopbackPort());
  const struct {
    const char* name;
    std::string args;
    std::string message;
  } cases[] = {
      {"unreachable", "--no-files --state-port " + dead, "seed: cluster-state redis 127.0.0.1:" + dead + ":"},
      {"two nodes", "--nodes 2", "seed: --nodes must be 1 or 3"},
      {"leader out of range", "--leader 2", "seed: --leader must be 1..1"},
      {"bad service", "--service taskqueue", "seed: --service needs NAME=PORT[,PORT...]: taskqueue"},
  };
  // The last three cases pass neither a state port nor a root, so a case added here that the tool
  // accepts would run on its defaults. "--leader 2" is out of range because one node is the
  // default, hence "1..1" in the message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = Seed(c.args);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
  }
}

}  // namespace
