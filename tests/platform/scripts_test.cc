// The README's entry points as an operator meets them: the functions of
// scripts/run and scripts/build, run through bash with the script sourced.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const std::string kSourceDir = KUV_SOURCE_DIR;

// A path of this process's own in the temp dir: runs of the suite from other
// checkouts on the machine use the same temp dir at the same time.
fs::path OwnTempPath(const std::string& name) {
  return fs::path(::testing::TempDir()) / (name + "-" + std::to_string(::getpid()));
}

// Runs `code` in bash with `script` (relative to the checkout) sourced.
kuv::testing::ProcessResult Sourced(const std::string& script, const std::string& code) {
  return kuv::testing::RunProcess({"/bin/bash", "-c", "source \"$0\" && " + code, kSourceDir + "/" + script});
}

void Write(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
}

// The test worker's log files as glog leaves them after a rotation: two
// files and the kuv-worker.INFO link to the newer one.
TEST(RunScript, CountsEachServedPingOnceWhateverTheLinks) {
  const fs::path dir = OwnTempPath("run-script-logs");
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string line = "I1219 12:00:00.000000  7 test_service.cc:74] TestRpcService::Ping Called...\n";
  Write(dir / "kuv-worker.host.root.log.INFO.20261219-120000.7", line + line + line);
  Write(dir / "kuv-worker.host.root.log.INFO.20261219-120500.7", line + line);
  fs::create_symlink("kuv-worker.host.root.log.INFO.20261219-120500.7", dir / "kuv-worker.INFO");
  const auto r = Sourced("scripts/run", "count_served_pings " + dir.string());
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, "5\n");
  const auto none = Sourced("scripts/run", "count_served_pings " + (dir / "absent").string());
  EXPECT_EQ(none.output, "0\n");
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(RunScript, AnUnknownRoleIsToldBeforeAnythingStarts) {
  const auto good = Sourced("scripts/run", "check_role se_datastore");
  EXPECT_EQ(good.exit_code, 0) << good.output;
  const auto bad = Sourced("scripts/run", "check_role bogus");
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_THAT(bad.output, HasSubstr("unknown role \"bogus\"; roles: test client se_grpc_auth_server"));
  // The script itself: no build and no stack for a role that does not exist.
  const auto run = kuv::testing::RunProcess({kSourceDir + "/scripts/run", "--role", "bogus"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.output,
            "scripts/run: unknown role \"bogus\"; roles: test client se_grpc_auth_server se_controller_intf "
            "se_rpc_proxy shard_orchestrator se_datastore jobmanager runnotifications cloudconnectorgo\n");
}

TEST(RunScript, TheRolesListenersAndTheStopCommand) {
  struct Case {
    const char* role;
    const char* ports;
  };
  for (const Case& c : {Case{"se_datastore", "SE_DATASTORE SE_DATASTORE_SETUP\n"},
                        Case{"se_rpc_proxy", "SE_PROXY SE_PROXY_DEBUG\n"}, Case{"se_grpc_auth_server", "SE_GRPC_AUTH\n"},
                        Case{"se_controller_intf", "SE_CONTROLLER_INTF\n"}, Case{"test", ""}}) {
    SCOPED_TRACE(c.role);
    EXPECT_EQ(Sourced("scripts/run", std::string("role_port_names ") + c.role).output, c.ports);
  }
  EXPECT_EQ(Sourced("scripts/run", "stop_command '/tmp/a stack'").output,
            "platform/local-stack stop --dir /tmp/a\\ stack\n");
}

// The default job count is the smaller of the processors and the available
// memory in units of 2 GiB, at least one.
TEST(BuildScript, JobsFitTheAvailableMemory) {
  const fs::path meminfo = OwnTempPath("meminfo");
  struct Case {
    const char* available_kib;
    int cpus;
    const char* jobs;
  };
  for (const Case& c : {Case{"25165824", 32, "12\n"}, Case{"25165824", 4, "4\n"}, Case{"1048576", 32, "1\n"},
                        Case{"", 6, "6\n"}}) {
    SCOPED_TRACE(std::string(c.available_kib) + " kB, " + std::to_string(c.cpus) + " processors");
    Write(meminfo, std::string("MemTotal: 25165824 kB\n") +
                       (*c.available_kib != '\0' ? std::string("MemAvailable: ") + c.available_kib + " kB\n" : ""));
    const auto r = Sourced("scripts/build", "default_jobs " + meminfo.string() + " " + std::to_string(c.cpus));
    EXPECT_EQ(r.output, c.jobs);
  }
  std::error_code ec;
  fs::remove(meminfo, ec);
}

}  // namespace
