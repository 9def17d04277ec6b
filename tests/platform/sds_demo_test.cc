// kuv-sds-demo, as scripts/run runs it: an se_datastore worker on a local
// stack and the demonstration against it, here several times in a row on
// the same stack (a worker for each run, as each run of the script starts
// one) with the first SE's subscription registering late (its first
// message two seconds after its Sync). Each run waits until every
// subscription is live before it saves, so each SE gets exactly the saves
// it should, as live notifications.
//
// The stack runs inside a PID namespace of its own whose first process dies
// with the test (see local_stack_test.cc).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "gtest/gtest.h"
#include "tests/platform/platform_tool.h"
#include "tests/support/shell.h"
#include "tests/support/process.h"
#include "tests/support/servers.h"
#include "tests/support/test_paths.h"

namespace {

using kuv::testing::kPlatformDir;
using kuv::testing::ReadText;
using kuv::testing::ServerProcess;

std::string BuildDir() {
  const std::string worker = KUV_WORKER_BIN;
  return worker.substr(0, worker.rfind('/'));
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(SdsDemo, RepeatedRunsWithALateSubscriptionEachCountOnlyLiveNotifications) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace (unshare --pid)";
  std::string err;
  const std::string base = kuv::testing::MakeTestDir("kuv-sds-demo-", &err);
  ASSERT_FALSE(base.empty()) << err;
  ::chmod(base.c_str(), 0755);  // PostgreSQL runs as `postgres` and must reach its folder
  const std::string dir = base + "/stack";
  const std::string stack = kPlatformDir + "/local-stack";
  constexpr int kRuns = 3;
  const std::string inner =
      "set -e\n"
      "s=" + stack + "; d=" + dir + "; b=" + base + "\n"
      + kuv::testing::ShellHeldFreePorts("$s", "$d", "p1 p2 p3") +
      "export KUV_PORT_SE_DATASTORE=$p1 KUV_PORT_SE_DATASTORE_SETUP=$p2 KUV_PORT_EVENT_LISTENER=$p3\n"
      "for run in $(seq " + std::to_string(kRuns) + "); do\n"
      "  " + std::string(KUV_WORKER_BIN) + " --logtostderr --worker_uuid=sds-1 --worker_type=se_datastore --profiling_port=0 "
      "2>$b/worker.$run.log &\n"
      "  worker=$!\n"
      "  for _ in $(seq 600); do grep -qs 'Entering Main Event Loop' $b/worker.$run.log && break; "
      "kill -0 $worker || exit 3; sleep 0.1; done\n"
      "  status=0\n"
      "  " + BuildDir() + "/kuv-sds-demo --log_dir=$b --first_subscribe_delay_ms=2000 >$b/demo.$run 2>&1 || "
      "status=$?\n"
      "  echo \"run $run: status $status\"\n"
      "  kill $worker; wait $worker || true\n"
      "done\n";
  ServerProcess run;
  std::string error;
  ASSERT_TRUE(run.Spawn({"/usr/bin/env",
                         {"KUV_REFCACHE_BIN=" + BuildDir() + "/kuv-refcache", "/usr/bin/unshare", "--pid", "--fork",
                          "--kill-child", "--mount-proc", stack, "run", "--free-ports", "--dir", dir, "--", "bash",
                          "-c", inner},
                         base + "/run.log", base, false},
                        &error))
      << error;
  const int status = run.WaitExit(std::chrono::seconds(280));
  const std::string output = ReadText(base + "/run.log");
  ASSERT_NE(status, -1) << "still running after 280 s:\n" << output;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  for (int i = 1; i <= kRuns; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    const std::string demo = ReadText(base + "/demo." + std::to_string(i));
    EXPECT_NE(output.find("run " + std::to_string(i) + ": status 0\n"), std::string::npos)
        << output << demo << ReadText(base + "/worker." + std::to_string(i) + ".log");
    EXPECT_NE(demo.find("every subscription is live at version "), std::string::npos) << demo;
    EXPECT_NE(demo.find("sds-demo-se-1 received 2 notifications (expected 2)"), std::string::npos) << demo;
    EXPECT_NE(demo.find("sds-demo-se-2 received 3 notifications (expected 3)"), std::string::npos) << demo;
    EXPECT_NE(demo.find("sds-demo-se-3 received 3 notifications (expected 3)"), std::string::npos) << demo;
    // Only SE 1's notification of the web service moving away carries no
    // object: nothing of the fast-forward.
    EXPECT_EQ(Count(demo, "removed from this SE"), 1u) << demo;
    EXPECT_EQ(demo.find("of the fast-forward"), std::string::npos) << demo;
  }
  std::filesystem::remove_all(base);
}

TEST(SdsDemo, ADatabaseThatCannotBeOpenedEndsTheDemonstrationWithOneLine) {
  // No credentials and nothing on the database port: the demonstration
  // says so and fails, rather than using a handle it never got.
  std::string err;
  const std::string base = kuv::testing::MakeTestDir("kuv-sds-demo-nodb-", &err);
  ASSERT_FALSE(base.empty()) << err;
  ServerProcess demo;
  std::string error;
  ASSERT_TRUE(demo.Spawn({"/usr/bin/env",
                          {"KUV_ROOT=" + base, "KUV_PORT_DB=1", BuildDir() + "/kuv-sds-demo", "--setup_wait_secs=1",
                           "--log_dir=" + base},
                          base + "/demo.log", base, false},
                         &error))
      << error;
  const int status = demo.WaitExit(std::chrono::seconds(60));
  const std::string output = ReadText(base + "/demo.log");
  ASSERT_NE(status, -1) << output;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status << "\n" << output;
  EXPECT_EQ(Count(output, "kuv-sds-demo: PostgreSQL cannot be opened"), 1u) << output;
  std::filesystem::remove_all(base);
}

}  // namespace
