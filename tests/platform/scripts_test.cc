// The README's entry points as an operator meets them: the functions of
// scripts/run and scripts/build, run through bash with the script sourced.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "tests/support/process.h"
#include "tests/support/servers.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const std::string kSourceDir = KUV_SOURCE_DIR;

// A path of this process's own in the temp dir: runs of the suite from other
// checkouts on the machine use the same temp dir at the same time.
// It goes when the process exits, whatever the test left in it.
fs::path OwnTempPath(const std::string& name) {
  fs::path path = fs::path(::testing::TempDir()) / (name + "-" + std::to_string(::getpid()));
  kuv::testing::RemoveAtExit(path);
  return path;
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

// The demonstration run as the script runs it, with stand-in programs in
// place of the worker and the demo tools that record what they were given:
// every worker gets its listeners, its outside peers and its profiling pages
// on the free ports the script drew (none on a port of the system's own),
// and the test worker's calls are counted once it has stopped, when its log
// is complete.
TEST(RunScript, TheDemonstrationsWorkersStayOnTheirOwnPortsAndTheCountComesAfterTheStop) {
  const fs::path dir = OwnTempPath("run-script-demo");
  fs::remove_all(dir);
  const fs::path records = dir / "records";
  fs::create_directories(records);
  std::string error;
  // The stand-in worker: records its arguments and overrides, then acts its
  // role. The test role logs 3 calls at once and 5 more when it stops, as a
  // worker's unflushed log does.
  ASSERT_TRUE(kuv::testing::InstallScript(dir / "bin/kuv-worker", R"sh(#!/bin/bash
{ echo "ARGS $*"; env | grep -E '^KUV_(PORT|ENDPOINT)_' | sort; } >"$FAKE_RECORDS/worker.$$"
type= log_dir=
for a in "$@"; do
  case $a in --worker_type=*) type=${a#*=} ;; --log_dir=*) log_dir=${a#*=} ;; esac
done
ping='I1219 12:00:00.000000  7 test_service.cc:74] TestRpcService::Ping Called...'
case $type in
  test)
    f=$log_dir/kuv-worker.host.root.log.INFO.20261219-120000.$$
    { echo 'I1219 12:00:00.000000  7 main.cc:1] Entering Main Event Loop...'
      for i in 1 2 3; do echo "$ping"; done; } >"$f"
    ln -sf "$(basename "$f")" "$log_dir/kuv-worker.INFO"
    trap 'for i in 1 2 3 4 5; do echo "$ping"; done >>"$f"; exit 0' TERM
    while :; do sleep 0.02; done ;;
  client)
    for n in $(seq 100 112); do echo "I1219 12:00:00.000000  7 test_service.cc:157] $n: 0.010000" >&2; done ;;
  *)
    echo 'I1219 12:00:00.000000  7 main.cc:1] Entering Main Event Loop...' >&2
    trap 'exit 0' TERM
    while :; do sleep 0.02; done ;;
esac
)sh",
                                            &error))
      << error;
  ASSERT_TRUE(kuv::testing::InstallScript(dir / "bin/kuv-aws-standin", R"sh(#!/bin/bash
: >"$FAKE_RECORDS/ca.pem"
echo "{\"ec2\":\"127.0.0.1:1\",\"sts\":\"127.0.0.1:1\",\"metadata\":\"127.0.0.1:2\",\"ca_file\":\"$FAKE_RECORDS/ca.pem\",\"log_file\":\"$FAKE_RECORDS/aws.log\"}"
trap 'exit 0' TERM
while :; do sleep 0.02; done
)sh",
                                            &error))
      << error;
  ASSERT_TRUE(kuv::testing::InstallScript(dir / "bin/demo-tool", "#!/bin/bash\necho \"$(basename \"$0\") done\"\n", &error))
      << error;

  // The stack's own ports, as `platform/local-stack env` gives them, and
  // free ports 30001 on.
  const std::string code =
      "free_ports() { seq 30001 $((30000 + $1)); }; "
      "export KUV_STACK_DIR=" + dir.string() + "/stack KUV_ROOT=" + dir.string() + "/stack/root FAKE_RECORDS=" +
      records.string() +
      " KUV_PORT_CLUSTER_STATE_REDIS=31001 KUV_PORT_SCRIPT_STORE=31002 KUV_PORT_ZOOKEEPER=31003 KUV_PORT_DB=31004"
      " KUV_PORT_DB_CACHE=31005 KUV_PORT_DATASTORE_OBJECTS=31006 KUV_PORT_DATASTORE_LOCKS=31007; "
      "worker=" + (dir / "bin/kuv-worker").string() + " aws_standin=" + (dir / "bin/kuv-aws-standin").string() +
      " se_demo=" + (dir / "bin/demo-tool").string() + " cloud_demo_bin=" + (dir / "bin/demo-tool").string() +
      " sds_demo=" + (dir / "bin/demo-tool").string() + "; demo";
  const auto r = Sourced("scripts/run", code);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("test worker stopped; it served Ping calls: 8\n")) << r.output;

  // The system's own ports of the listeners and outside peers.
  const std::map<std::string, int> kSystemPorts = {
      {"KUV_PORT_EVENT_LISTENER", 5011}, {"KUV_PORT_REST_API", 443},           {"KUV_PORT_SYSTEM_USER_TOKEN", 8443},
      {"KUV_PORT_SE_GRPC_AUTH", 5094},   {"KUV_PORT_SE_CONTROLLER_INTF", 5068}, {"KUV_PORT_SE_PROXY", 5091},
      {"KUV_PORT_SE_PROXY_DEBUG", 5069}, {"KUV_PORT_SE_DATASTORE", 5090},      {"KUV_PORT_SE_DATASTORE_SETUP", 5089},
  };
  auto drawn = [](const std::string& port) {
    int p = 0;
    return absl::SimpleAtoi(port, &p) && p > 30000 && p <= 30099;
  };
  std::set<std::string> roles;
  for (const auto& entry : fs::directory_iterator(records)) {
    if (entry.path().filename().string().rfind("worker.", 0) != 0) continue;
    std::map<std::string, std::string> env;
    std::string args;
    for (absl::string_view line : absl::StrSplit(kuv::testing::ReadText(entry.path()), '\n', absl::SkipEmpty())) {
      if (absl::ConsumePrefix(&line, "ARGS ")) {
        args = std::string(line);
        continue;
      }
      const size_t eq = line.find('=');
      if (eq != absl::string_view::npos) env[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    }
    const size_t at = args.find("--worker_type=");
    ASSERT_NE(at, std::string::npos) << args;
    const std::string role = args.substr(at + 14, args.find(' ', at) - at - 14);
    SCOPED_TRACE(role);
    roles.insert(role);
    for (const auto& [name, port] : kSystemPorts) {
      ASSERT_EQ(env.count(name), 1u) << name;
      EXPECT_TRUE(drawn(env[name])) << name << "=" << env[name];
    }
    for (const char* kind : {"EC2", "STS", "METADATA"}) {
      const std::string name = std::string("KUV_ENDPOINT_AWS_") + kind;
      ASSERT_EQ(env.count(name), 1u) << name;
      absl::string_view value = env[name];
      EXPECT_TRUE(absl::ConsumePrefix(&value, "127.0.0.1:")) << name << "=" << env[name];
      if (role != "cloudconnectorgo") {
        EXPECT_TRUE(drawn(std::string(value))) << name << "=" << env[name];
      }
    }
    if (role == "cloudconnectorgo") {  // the stand-in's endpoints
      EXPECT_EQ(env["KUV_ENDPOINT_AWS_EC2"], "127.0.0.1:1");
      EXPECT_EQ(env["KUV_ENDPOINT_AWS_METADATA"], "127.0.0.1:2");
    }
    if (role == "se_datastore") {  // the one role here with profiling pages
      const size_t p = args.find("--profiling_port=");
      ASSERT_NE(p, std::string::npos) << args;
      EXPECT_TRUE(drawn(args.substr(p + 17, args.find(' ', p) - p - 17))) << args;
    }
    for (const char* fixed : {"5011", "443", "8443", "5094", "5068", "5091", "5069", "5090", "5089", "6060", "6061",
                              "6064"}) {
      for (absl::string_view word : absl::StrSplit(args, absl::ByAnyChar(" =:"))) EXPECT_NE(word, fixed) << args;
    }
  }
  EXPECT_THAT(roles, ::testing::ElementsAre("client", "cloudconnectorgo", "se_datastore", "se_rpc_proxy", "test"));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// A run of the demonstration holds its stack folder; a second run at the
// same time takes the next one, or, with the folder named, says so and ends.
TEST(RunScript, TwoRunsAtOnceTakeStackFoldersOfTheirOwn) {
  const fs::path dir = OwnTempPath("run-script-folders");
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string base = (dir / "kuv-run-stack").string();
  const std::string held = (dir / "held").string();
  // The first run holds the folder until the test's second look is done.
  const std::string code = ": ; (claim_stack_dir " + base + " && echo \"first $KUV_STACK_DIR\" && : >" + held +
                           " && exec sleep 30) & first=$!; "
                           "for _ in $(seq 300); do [ -e " + held + " ] && break; sleep 0.05; done; "
                           "(claim_stack_dir " + base + " && echo \"second $KUV_STACK_DIR\"); "
                           "(claim_stack_dir " + base + " only && echo \"named $KUV_STACK_DIR\") || echo \"named refused $?\"; "
                           "kill $first; wait $first 2>/dev/null; "
                           "claim_stack_dir " + base + " && echo \"after $KUV_STACK_DIR\"";
  const auto r = Sourced("scripts/run", code);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, "first " + base + "\nsecond " + base + "-2\nscripts/run: another run uses the stack folder " +
                          base + " (KUV_STACK_DIR); wait for it or choose another\nnamed refused 1\nafter " + base +
                          "\n");
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// The default job count is the smaller of the processors and the available
// memory in units of 3 GiB (what one compile can take), at least one.
TEST(BuildScript, JobsFitTheAvailableMemory) {
  const fs::path meminfo = OwnTempPath("meminfo");
  struct Case {
    const char* available_kib;
    int cpus;
    const char* jobs;
  };
  for (const Case& c : {Case{"25165824", 32, "8\n"}, Case{"25165824", 4, "4\n"}, Case{"6291455", 32, "1\n"},
                        Case{"6291456", 32, "2\n"}, Case{"1048576", 32, "1\n"}, Case{"", 6, "6\n"}}) {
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
