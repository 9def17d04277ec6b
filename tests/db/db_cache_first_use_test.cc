// The reference cache's shared client is made at its first use, which can be
// on any worker thread long after start-up (a pool association, a delete, a
// job): a cache that is away at that moment fails the commands of that use
// and is used again once back, with the process still running.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "absl/strings/match.h"
#include "infra/db_cache.h"
#include "pool.pb.h"
#include "tests/support/log_capture.h"
#include "tests/support/process_db.h"
#include "tests/support/refcache_server.h"
#include "tests/support/servers.h"
#include "tests/support/wait.h"

namespace kuv {
namespace {

TEST(DbCacheFirstUse, ACacheAwayAtFirstUseFailsItsCommandsUntilItIsBackAndIsToldOnce) {
  std::string err;
  // An empty cluster state: no node runs "db_cache", so its host is the
  // local one.
  auto state = testing::RedisServer::Start(&err);
  ASSERT_NE(state, nullptr) << err;
  ::setenv("KUV_PORT_CLUSTER_STATE_REDIS", std::to_string(state->port()).c_str(), 1);
  const int port = testing::FreeLoopbackPort();
  ::setenv("KUV_PORT_DB_CACHE", std::to_string(port).c_str(), 1);
  infra::SetDbCacheClientForTest(nullptr);

  testing::LogCapture log;
  auto away_lines = [&] {
    int n = 0;
    for (const auto& line : log.Lines()) {
      n += absl::StrContains(line.text, "reference cache localhost:" + std::to_string(port) + " does not answer") ? 1 : 0;
    }
    return n;
  };
  Pool pool;
  {
    infra::DbCache cache = infra::GetDbCache();
    EXPECT_FALSE(cache.GetChildren("pool-1", pool, {}).ok());
  }
  EXPECT_EQ(away_lines(), 1);
  EXPECT_FALSE(infra::GetDbCache().GetParents("pool-1", pool, {}).ok());

  auto refcache = testing::RefCacheServer::Start({.binary = testing::RefCacheBinary(), .port = port}, &err);
  ASSERT_NE(refcache, nullptr) << err;
  EXPECT_TRUE(testing::WaitFor([&] { return infra::GetDbCache().GetChildren("pool-1", pool, {}).ok(); }));
  EXPECT_EQ(away_lines(), 1) << "told once while the cache is away";
  // Reached once it answers, and told so once.
  EXPECT_TRUE(infra::GetDbCache().GetChildren("pool-1", pool, {}).ok());
  int reached = 0;
  for (const auto& line : log.Lines()) {
    if (!absl::StrContains(line.text, "reached reference cache")) continue;
    ++reached;
    EXPECT_EQ(line.text, "reached reference cache at localhost:" + std::to_string(port));
  }
  EXPECT_EQ(reached, 1);
}

}  // namespace
}  // namespace kuv
