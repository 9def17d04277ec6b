#include "infra/cluster_nodes.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <zookeeper/zookeeper.h>

#include <chrono>
#include <string>

#include "tests/infra_redis/cluster_nodes_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/servers.h"
#include "tests/support/watchdog.h"

namespace {

using kuv::redis_test::kNodeFile;
using kuv::redis_test::TempRoot;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr char kClusterFile[] = "/var/lib/kuv/etc/cluster.conf";

// The time limit covers both lookups together, each of which has to give up on a port where
// nothing is expected to listen.
TEST(ClusterUuid, NoFileAndNoZooKeeperGivesEmptyTextSoon) {
  TempRoot root;
  kuv::testing::Watchdog watchdog("no ZooKeeper", milliseconds(30000));
  const int port = kuv::testing::FreeLoopbackPort();
  ASSERT_NE(port, 0);
  ::setenv("KUV_PORT_ZOOKEEPER", std::to_string(port).c_str(), 1);
  root.Write(kNodeFile, R"({"n1": {"name": "127.0.0.1"}})");
  const auto start = Clock::now();
  EXPECT_EQ(kuv::infra::GetZkClient(), nullptr);
  EXPECT_EQ(kuv::infra::ClusterUuid(), "");
  EXPECT_LT(Clock::now() - start, milliseconds(15000));
  ::unsetenv("KUV_PORT_ZOOKEEPER");
}

TEST(ClusterUuid, FromTheFileElseFromZooKeeper) {
  TempRoot root;
  kuv::testing::Watchdog watchdog("ZooKeeper uuid", milliseconds(120000));
  std::string error;
  auto zk = kuv::testing::ZooKeeperServer::Start(&error);
  ASSERT_NE(zk, nullptr) << error;
  ::setenv("KUV_PORT_ZOOKEEPER", std::to_string(zk->port()).c_str(), 1);
  root.Write(kNodeFile, R"({"n1": {"name": "127.0.0.1", "uuid": "node-1"}})");

  {  // The cluster's nodes at the root, as the controller keeps them.
    // zookeeper_init returns before the session is up, so the first creates may report a lost
    // connection.
    zhandle_t* zh = zookeeper_init(zk->address().c_str(), nullptr, 10000, nullptr, nullptr, 0);
    ASSERT_NE(zh, nullptr);
    for (const char* path : {"/upgrade_cluster", "/clus", "/acluster", "/cluster-1"}) {
      // Starting from the retried code lets the loop run at least once; its pauses add up to 5 s
      // at most.
      int rc = ZCONNECTIONLOSS;
      for (int i = 0; i < 50 && rc == ZCONNECTIONLOSS; ++i) {
        // Flags of 0 make persistent nodes, which outlast this seeding session.
        rc = zoo_create(zh, path, "", 0, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
        if (rc == ZCONNECTIONLOSS) std::this_thread::sleep_for(milliseconds(100));
      }
      ASSERT_EQ(rc, ZOK) << path << ": " << zerror(rc);
    }
    zookeeper_close(zh);
  }

  // The first session says where ZooKeeper was reached; later ones do not
  // (each use makes a session of its own).
  kuv::testing::LogCapture log;
  auto client = kuv::infra::GetZkClient();
  ASSERT_NE(client, nullptr);
  ASSERT_NE(kuv::infra::GetZkClient(), nullptr);
  int reached = 0;
  for (const auto& line : log.Lines()) {
    if (line.text.find("reached ZooKeeper") == std::string::npos) continue;
    ++reached;
    EXPECT_EQ(line.severity, google::GLOG_INFO);
    EXPECT_EQ(line.text, "reached ZooKeeper at 127.0.0.1:" + std::to_string(zk->port()));
  }
  EXPECT_EQ(reached, 1);
  const auto children = client->GetChildren("/");
  ASSERT_TRUE(children.ok()) << children.status();
  // The four nodes created above and the "zookeeper" node the server keeps itself.
  EXPECT_EQ(children->size(), 5u);  // with "zookeeper"
  client.reset();

  // The child that begins with "cluster" and is neither "zookeeper" nor an
  // upgrade node.
  EXPECT_EQ(kuv::infra::ClusterUuidFromZk(), "cluster-1");
  root.Write(kClusterFile, "uuid: 4711\n");  // not a text: ZooKeeper decides
  EXPECT_EQ(kuv::infra::ClusterUuid(), "cluster-1");
  // ZooKeeper still answers cluster-1, so this shows that the file wins.
  root.Write(kClusterFile, "uuid: cluster-from-file\n");
  EXPECT_EQ(kuv::infra::ClusterUuid(), "cluster-from-file");
  ::unsetenv("KUV_PORT_ZOOKEEPER");
}

}  // namespace
