// Start-up of the kuv-worker program, run as a child process.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "absl/strings/str_split.h"
#include "tests/support/process.h"
#include "tests/support/servers.h"

namespace {

// Runs the worker with --logtostderr and the words of args.
kuv::testing::ProcessResult RunWorker(const std::string& args) {
  std::vector<std::string> argv = {KUV_WORKER_BIN, "--logtostderr"};
  for (absl::string_view word : absl::StrSplit(args, ' ', absl::SkipEmpty())) argv.emplace_back(word);
  return kuv::testing::RunProcess(argv);
}

TEST(WorkerStartup, EmptyOrMissingWorkerUuidEndsTheProcess) {
  for (const char* args : {"--worker_uuid= --worker_type=test", "--worker_type=client"}) {
    SCOPED_TRACE(args);
    const kuv::testing::ProcessResult r = RunWorker(args);
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_THAT(r.output, ::testing::HasSubstr("Controller process needs a non-empty worker UUID"));
    EXPECT_THAT(r.output, ::testing::Not(::testing::HasSubstr("Starting controller process")));
  }
}

constexpr char kRoles[] =
    "client, cloudconnectorgo, jobmanager, runnotifications, se_controller_intf, se_datastore, "
    "se_grpc_auth_server, se_rpc_proxy, shard_orchestrator, test";

// The role is checked before anything else: a wrong one ends the process at
// once, with one line naming the value and the roles, whatever else is
// missing (no stores run here).
TEST(WorkerStartup, AWrongRoleIsToldAtOnceWithTheRoles) {
  struct Case {
    const char* args;
    std::string line;
  };
  const Case cases[] = {
      {"--worker_uuid=w-1",
       std::string("Controller process needs a valid worker type: --worker_type is missing; roles: ") + kRoles},
      {"--worker_uuid=w-1 --worker_type=", std::string("Controller process needs a valid worker type: "
                                                       "--worker_type is missing; roles: ") +
                                               kRoles},
      {"--worker_uuid=w-1 --worker_type=bogus",
       std::string("Controller process needs a valid worker type: \"bogus\" is not one of: ") + kRoles},
      {"--worker_uuid=w-1 --worker_type=SE_RPC_PROXY",
       std::string("Controller process needs a valid worker type: \"SE_RPC_PROXY\" is not one of: ") + kRoles},
      // Before the worker uuid too.
      {"--worker_type=tset", std::string("Controller process needs a valid worker type: \"tset\" is not one of: ") +
                                 kRoles},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const kuv::testing::ProcessResult r = RunWorker(c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.output, c.line + "\n");
  }
}

TEST(WorkerStartup, HelpStartsWithTheUsageAndTheRoles) {
  const kuv::testing::ProcessResult r = RunWorker("--help");
  EXPECT_EQ(r.exit_code, 0);
  const std::vector<std::string> lines = absl::StrSplit(r.output, '\n');
  ASSERT_GE(lines.size(), 2u) << r.output;
  EXPECT_EQ(lines[0], "usage: kuv-worker --worker_uuid=UUID --worker_type=ROLE [flags]");
  EXPECT_EQ(lines[1], std::string("roles: ") + kRoles);
  // The program's own flags, not the logging library's (those are under
  // --helpfull).
  for (const char* flag : {"-worker_uuid", "-worker_type", "-stop_grace_secs", "-profiling_port", "--helpfull"}) {
    EXPECT_THAT(r.output, ::testing::HasSubstr(flag));
  }
  EXPECT_THAT(r.output, ::testing::Not(::testing::HasSubstr("-logbuflevel")));
  EXPECT_LT(lines.size(), 30u) << r.output;
}

// No store runs: the first one the worker needs (the cluster state) is
// named with its address in the one line the process ends with.
TEST(WorkerStartup, WithNoStoreItEndsWithOneLineNamingTheStore) {
  const std::string port = std::to_string(kuv::testing::FreeLoopbackPort());
  const std::string root = ::testing::TempDir() + "/no-stack";
  ::setenv("KUV_ROOT", root.c_str(), 1);
  ::setenv("KUV_PORT_CLUSTER_STATE_REDIS", port.c_str(), 1);
  const kuv::testing::ProcessResult r = RunWorker("--worker_uuid=w-1 --worker_type=test");
  ::unsetenv("KUV_ROOT");
  ::unsetenv("KUV_PORT_CLUSTER_STATE_REDIS");
  EXPECT_EQ(r.exit_code, 255);
  std::vector<std::string> lines = absl::StrSplit(r.output, '\n', absl::SkipEmpty());
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), ::testing::StartsWith("E"));
  EXPECT_THAT(lines.back(), ::testing::HasSubstr("cluster state redis localhost:" + port + ": connect"));
  EXPECT_THAT(r.output, ::testing::Not(::testing::HasSubstr("Check failure stack trace")));
}

}  // namespace
