// The README's entry points as an operator meets them: the functions of
// scripts/run and scripts/build, run through bash with the script sourced.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "tests/platform/platform_tool.h"
#include "tests/support/process.h"
#include "tests/support/servers.h"
#include "tests/support/wait.h"
#include "tests/support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kSourceDir = KUV_SOURCE_DIR;

// A path of this process's own in the temp dir: runs of the suite from other
// checkouts on the machine use the same temp dir at the same time.
// It goes when the process exits, whatever the test left in it.
fs::path OwnTempPath(const std::string& name) {
  fs::path path = fs::path(::testing::TempDir()) / (name + "-" + std::to_string(::getpid()));
  kuv::testing::RemoveAtExit(path);
  return path;
}

// A stack folder as the scripts leave one: this user's alone, as root with
// group postgres and the right to pass through it (PostgreSQL, run as that
// user, reaches its data).
void MakeStackFolder(const fs::path& path) {
  fs::create_directories(path);
  const group* postgres = ::geteuid() == 0 ? ::getgrnam("postgres") : nullptr;
  if (postgres != nullptr && ::chown(path.c_str(), 0, postgres->gr_gid) == 0) {
    ::chmod(path.c_str(), 0710);
  } else {
    ::chmod(path.c_str(), 0700);
  }
}

// Runs `code` in bash with `script` (relative to the checkout) sourced.
kuv::testing::ProcessResult Sourced(const std::string& script, const std::string& code) {
  return kuv::testing::RunProcess({"/bin/bash", "-c", "source \"$0\" && " + code, kSourceDir + "/" + script});
}

void Write(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
}

// The README's Benchmarks list names every benchmark the build makes (one
// for each bench/*_bench.cc).
TEST(Readme, TheBenchmarksListNamesEveryBenchmarkTheBuildMakes) {
  const std::string readme = kuv::testing::ReadText(kSourceDir + "/README.md");
  const size_t from = readme.find("\n## Benchmarks\n");
  ASSERT_NE(from, std::string::npos);
  const std::string list = readme.substr(from, readme.find("\n## ", from + 1) - from);
  std::vector<std::string> missing;
  for (const auto& entry : fs::directory_iterator(kSourceDir + "/bench")) {
    const std::string name = entry.path().filename().string();
    if (!absl::EndsWith(name, "_bench.cc")) continue;
    const std::string bench = name.substr(0, name.size() - 3);
    if (!absl::StrContains(list, "`" + bench + "`")) missing.push_back(bench);
  }
  std::sort(missing.begin(), missing.end());
  EXPECT_THAT(missing, ::testing::IsEmpty());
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
  // --role without a name: one line, the roles.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--role"}, {"--role", ""}}) {
    std::vector<std::string> argv = {kSourceDir + "/scripts/run"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto none = kuv::testing::RunProcess(argv);
    EXPECT_EQ(none.exit_code, 2);
    EXPECT_EQ(none.output,
              "scripts/run: --role needs a role name; roles: test client se_grpc_auth_server se_controller_intf "
              "se_rpc_proxy shard_orchestrator se_datastore jobmanager runnotifications cloudconnectorgo\n");
  }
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
# Whether each port drawn for it is still reserved (another's lock on its
# file) now that it is about to listen.
for n in $(env | sed -n 's/^\(KUV_PORT_[A-Z_]*\)=.*/\1/p'); do
  flock -n -E 9 "/tmp/kuv-test-ports/${!n}" true 2>/dev/null
  echo "HELD $n $?" >>"$FAKE_RECORDS/worker.$$"
done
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
  // free ports drawn beside them, recorded.
  MakeStackFolder(dir / "stack");
  Write(dir / "stack/ports", "");
  const std::string code =
      "free_ports() { " + kSourceDir + "/platform/local-stack free-ports \"$1\" --dir " + dir.string() +
      "/stack | tee -a " + records.string() + "/drawn; }; "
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
  std::set<std::string> drawn_ports;
  for (absl::string_view line : absl::StrSplit(kuv::testing::ReadText(records / "drawn"), '\n', absl::SkipEmpty())) {
    drawn_ports.insert(std::string(line));
  }
  auto drawn = [&](const std::string& port) { return drawn_ports.count(port) == 1; };
  std::set<std::string> roles;
  for (const auto& entry : fs::directory_iterator(records)) {
    if (entry.path().filename().string().rfind("worker.", 0) != 0) continue;
    std::map<std::string, std::string> env;
    std::string args;
    std::vector<std::string> free_before_listening;
    for (absl::string_view line : absl::StrSplit(kuv::testing::ReadText(entry.path()), '\n', absl::SkipEmpty())) {
      if (absl::ConsumePrefix(&line, "ARGS ")) {
        args = std::string(line);
        continue;
      }
      if (absl::ConsumePrefix(&line, "HELD ")) {
        // The run's own ports (the stack's are the stack's business).
        const std::string name(line.substr(0, line.find(' ')));
        if (absl::EndsWith(line, " 0") && kSystemPorts.count(name) == 1) free_before_listening.emplace_back(line);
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
    // Each drawn port is still reserved when its worker starts, minutes
    // after the draw: no other run, stack or test can take it meanwhile.
    EXPECT_THAT(free_before_listening, ::testing::IsEmpty());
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

// Stand-ins for a whole run of the demonstration in folder `dir`: the
// workers and tools (as in the test above) and the stack launcher, which
// starts one "server" outside the run (in a session of its own, as the
// stack's servers are) and stops it when its command ended, whatever
// happened, as platform/local-stack does. With FAKE_CLIENT_LONG set the
// client worker runs its passes until it is stopped (or until the file
// FAKE_CLIENT_UNTIL names is there). Everything is recorded in dir/records
// (the AWS stand-in's and the tools' pids too).
void InstallRunStandins(const fs::path& dir) {
  std::string error;
  ASSERT_TRUE(kuv::testing::InstallScript(dir / "bin/kuv-worker", R"sh(#!/bin/bash
type= log_dir=
for a in "$@"; do
  case $a in --worker_type=*) type=${a#*=} ;; --log_dir=*) log_dir=${a#*=} ;; esac
done
echo "start $type $$" >>"$FAKE_RECORDS/workers"
trap 'echo "stop $type" >>"$FAKE_RECORDS/workers"; exit 0' INT TERM
case $type in
  test)
    echo 'I1219 12:00:00.000000  7 main.cc:1] Entering Main Event Loop...' >"$log_dir/kuv-worker.INFO"
    while :; do sleep 0.02; done ;;
  client)
    n=100
    while :; do
      echo "I1219 12:00:00.000000  7 test_service.cc:157] $n: 0.010000" >&2
      n=$((n + 1))
      [ -n "${FAKE_CLIENT_LONG:-}" ] || ((n < 113)) || exit 0
      [ -z "${FAKE_CLIENT_UNTIL:-}" ] || [ ! -e "$FAKE_CLIENT_UNTIL" ] || exit 0
      : >"$FAKE_RECORDS/client-running"
      sleep 0.02
    done ;;
  *)
    echo 'I1219 12:00:00.000000  7 main.cc:1] Entering Main Event Loop...' >&2
    while :; do sleep 0.02; done ;;
esac
)sh",
                                          &error))
      << error;
  ASSERT_TRUE(kuv::testing::InstallScript(dir / "bin/kuv-aws-standin", R"sh(#!/bin/bash
echo "aws $$" >>"$FAKE_RECORDS/aws"
: >"$FAKE_RECORDS/ca.pem"
echo "{\"ec2\":\"127.0.0.1:1\",\"sts\":\"127.0.0.1:1\",\"metadata\":\"127.0.0.1:2\",\"ca_file\":\"$FAKE_RECORDS/ca.pem\",\"log_file\":\"$FAKE_RECORDS/aws.log\"}"
trap 'exit 0' TERM
while :; do sleep 0.02; done
)sh",
                                          &error))
      << error;
  ASSERT_TRUE(kuv::testing::InstallScript(
                  dir / "bin/demo-tool",
                  "#!/bin/bash\necho \"tool $$\" >>\"$FAKE_RECORDS/tools\"\necho \"$(basename \"$0\") done\"\n", &error))
      << error;
  // With FAKE_DECOY_ON_DEMO (the decoy functions' file) set, the stop of
  // `run` first puts a decoy on the pid of the demonstration, which has
  // ended by then, says so (records/decoy-ready) and waits for records/go.
  ASSERT_TRUE(kuv::testing::InstallScript(dir / "bin/local-stack", R"sh(#!/bin/bash
verb=$1
shift
n=${1:-}
d=
while (($#)); do
  case $1 in --dir) d=$2; shift 2 ;; --) shift; break ;; *) shift ;; esac
done
d=${d:-$KUV_STACK_DIR}
echo "$verb $d" >>"$FAKE_RECORDS/stack"
stop() {
  if [ -n "${FAKE_DECOY_ON_DEMO:-}" ] && [ "$verb" = run ]; then
    demo=$(cut -d' ' -f1 "$d/demo.pid")
    source "$FAKE_DECOY_ON_DEMO"
    decoy_on "$demo"
    : >"$FAKE_RECORDS/decoy-ready"
    for _ in $(seq 1200); do [ -e "$FAKE_RECORDS/go" ] && break; sleep 0.05; done
  fi
  sleep 1  # as a stack takes a moment to stop: a run must not end before
  # Only the stand-in's own server (named after its folder), as the stack
  # knows its servers: a pid that outlived it may be another's.
  if [ -f "$d/server.pid" ] && pid=$(cat "$d/server.pid") &&
    [[ $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) == "kuv-fake-server $d "* ]]; then
    kill "$pid" 2>/dev/null
    while [ -e "/proc/$pid" ] && [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" != Z ]; do sleep 0.02; done
  fi
  rm -f "$d/ports" "$d/server.pid"
  echo "stopped $d" >>"$FAKE_RECORDS/stack"
}
case $verb in
  run)
    trap stop EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    trap 'exit 129' HUP
    mkdir -p "$d"
    # With standard input, output and error alone, as the stack's servers.
    (for f in /dev/fd/*; do fd=${f##*/}; ((fd > 2)) && exec {fd}>&-; done
      exec setsid bash -c 'exec -a "$0" sleep 300' "kuv-fake-server $d") </dev/null >/dev/null 2>&1 &
    echo $! >"$d/server.pid"
    : >"$d/ports"
    if [ -n "${FAKE_SLOW_START:-}" ]; then  # the servers' start, step by step
      : >"$FAKE_RECORDS/starting"
      for _ in $(seq 100); do sleep 0.05; done
    fi
    "$@"
    exit $? ;;
  stop) stop ;;
  free-ports) exec "$FAKE_REAL_STACK" free-ports "$n" --dir "$d" ;;
esac
)sh",
                                          &error))
      << error;
}

// The bash code that runs the demonstration of scripts/run (sourced) on
// stack folder `stack` with the stand-ins of `dir`.
std::string DemonstrationCode(const fs::path& dir, const fs::path& stack, bool client_long) {
  return "export KUV_STACK_DIR=" + stack.string() + " KUV_ROOT=" + stack.string() + "/root FAKE_RECORDS=" +
         (dir / "records").string() + (client_long ? " FAKE_CLIENT_LONG=1" : "") +
         " KUV_PORT_CLUSTER_STATE_REDIS=31001 FAKE_REAL_STACK=" + kSourceDir + "/platform/local-stack; "
         "free_ports() { " + (dir / "bin/local-stack").string() + " free-ports \"$1\"; }; "
         "local_stack() { " + (dir / "bin/local-stack").string() + " \"$@\"; }; "
         "worker=" + (dir / "bin/kuv-worker").string() + " aws_standin=" + (dir / "bin/kuv-aws-standin").string() +
         " se_demo=" + (dir / "bin/demo-tool").string() + " cloud_demo_bin=" + (dir / "bin/demo-tool").string() +
         " sds_demo=" + (dir / "bin/demo-tool").string() + "; run_demonstration /nonexistent";
}

// The pids of the stand-in workers that were started, from the records.
std::vector<pid_t> StartedWorkers(const fs::path& records, std::string* roles) {
  std::vector<pid_t> pids;
  for (absl::string_view line : absl::StrSplit(kuv::testing::ReadText(records / "workers"), '\n', absl::SkipEmpty())) {
    std::vector<std::string> words = absl::StrSplit(line, ' ');
    if (words.size() != 3 || words[0] != "start") continue;
    *roles += words[1] + " ";
    int pid = 0;
    if (absl::SimpleAtoi(words[2], &pid)) pids.push_back(pid);
  }
  return pids;
}

// Whether nothing holds the lock file `lock`.
bool LockFree(const fs::path& lock) {
  return kuv::testing::RunProcess({"/usr/bin/flock", "-n", lock.string(), "true"}).exit_code == 0;
}

// The state and the start time (clock ticks after boot) of process `pid`,
// from its stat file; an empty state when there is none.
struct ProcStat {
  std::string state, start;
};
ProcStat ReadProcStat(pid_t pid) {
  const std::string stat = kuv::testing::ReadText("/proc/" + std::to_string(pid) + "/stat");
  const size_t end = stat.rfind(") ");
  if (end == std::string::npos) return {};
  // The fields after the command name, which may hold anything.
  const std::vector<std::string> fields = absl::StrSplit(stat.substr(end + 2), ' ');
  if (fields.size() < 20) return {};
  return {fields[0], fields[19]};
}

// Whether process `pid` has ended, waiting for it: it is gone, or it waits
// to be reaped (state Z) by whoever is its parent now (the machine's first
// process, for a process whose parent ended, reaps it when it gets to it,
// which on a loaded machine can take a while). With `start` (its start
// time) a process on that pid that started at another time is another's.
bool Gone(pid_t pid, const std::string& start = "") {
  return kuv::testing::WaitFor(
      [&] {
        const ProcStat now = ReadProcStat(pid);
        return now.state.empty() || now.state == "Z" || (!start.empty() && now.start != start);
      },
      std::chrono::seconds(60));
}

// SIGINT, SIGTERM or SIGHUP (a closed terminal) to a run, to its process
// group or to the script alone, while the client worker runs its passes:
// the run stops what it started (the client and test workers take it as
// their stop, the rest of the demonstration does not run, the stack is
// stopped), says so and ends with 130, 143 or 129.
TEST(RunScript, ASignalStopsTheRunAndEverythingItStarted) {
  struct Case {
    int signal;
    bool to_group;
    int status;
    const char* name;
  };
  for (const Case& c : {Case{SIGINT, true, 130, "INT"}, Case{SIGTERM, true, 143, "TERM"},
                        Case{SIGTERM, false, 143, "TERM"}, Case{SIGINT, false, 130, "INT"},
                        Case{SIGHUP, true, 129, "HUP"}, Case{SIGHUP, false, 129, "HUP"}}) {
    SCOPED_TRACE(std::string("SIG") + c.name + (c.to_group ? " to the group" : " to the script"));
    const fs::path dir = OwnTempPath(std::string("run-script-signal-") + c.name + (c.to_group ? "-g" : "-p"));
    fs::remove_all(dir);
    fs::create_directories(dir / "records");
    InstallRunStandins(dir);
    const fs::path stack = dir / "stack";
    kuv::testing::ServerProcess run;  // in a process group of its own
    std::string error;
    ASSERT_TRUE(run.Spawn({"/bin/bash",
                           {"-c", "source \"$0\" && " + DemonstrationCode(dir, stack, true),
                            kSourceDir + "/scripts/run"},
                           (dir / "run.log").string(), dir.string(), false},
                          &error))
        << error;
    ASSERT_TRUE(kuv::testing::WaitFor([&] { return fs::exists(dir / "records/client-running"); },
                                      std::chrono::seconds(60)))
        << kuv::testing::ReadText(dir / "run.log");
    ::kill(c.to_group ? -run.pid() : run.pid(), c.signal);
    const int status = run.WaitExit(std::chrono::seconds(60));
    const std::string out = kuv::testing::ReadText(dir / "run.log");
    ASSERT_NE(status, -1) << "the run did not end:\n" << out;
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << out;
    EXPECT_THAT(out, HasSubstr(std::string("scripts/run: SIG") + c.name +
                               ": stopping the workers and tools this run started, then its stack\n"));
    EXPECT_THAT(out, HasSubstr(std::string("scripts/run: stopped by SIG") + c.name + "; the stack in " +
                               stack.string() + " is stopped\n"));
    // It went no further than the client.
    EXPECT_THAT(out, Not(HasSubstr("se_rpc_proxy"))) << out;
    std::string roles;
    for (pid_t pid : StartedWorkers(dir / "records", &roles)) EXPECT_TRUE(Gone(pid)) << pid;
    EXPECT_EQ(roles, "test client ");
    const std::string stack_log = kuv::testing::ReadText(dir / "records/stack");
    EXPECT_THAT(stack_log, HasSubstr("stopped " + stack.string() + "\n"));
    EXPECT_FALSE(fs::exists(stack / "ports"));
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

// A run killed outright (SIGKILL to its process group) leaves its stack's
// servers running, started outside the group. They do not hold the folder:
// the next run on it takes it, stops the stack that was left and runs.
TEST(RunScript, ARunOnTheFolderOfAKilledRunStopsTheStackItLeftAndRuns) {
  const fs::path dir = OwnTempPath("run-script-killed");
  fs::remove_all(dir);
  fs::create_directories(dir / "records");
  InstallRunStandins(dir);
  const fs::path stack = dir / "stack";
  std::string error;
  pid_t server = 0;
  std::string server_start;
  {
    kuv::testing::ServerProcess run;
    ASSERT_TRUE(run.Spawn({"/bin/bash",
                           {"-c", "source \"$0\" && " + DemonstrationCode(dir, stack, true),
                            kSourceDir + "/scripts/run"},
                           (dir / "first.log").string(), dir.string(), false},
                          &error))
        << error;
    ASSERT_TRUE(kuv::testing::WaitFor([&] { return fs::exists(dir / "records/client-running"); },
                                      std::chrono::seconds(60)))
        << kuv::testing::ReadText(dir / "first.log");
    run.Kill();
    ASSERT_TRUE(absl::SimpleAtoi(absl::StripAsciiWhitespace(kuv::testing::ReadText(stack / "server.pid")), &server));
    server_start = ReadProcStat(server).start;
    ASSERT_FALSE(server_start.empty()) << "the stack's server did not outlive the run";
  }
  // The processes of the killed group hold the folder until each has died,
  // a moment after the signal.
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return LockFree(stack / "run.lock"); },
                                    std::chrono::seconds(30)));
  const auto second = Sourced("scripts/run", DemonstrationCode(dir, stack, false));
  EXPECT_EQ(second.exit_code, 0) << second.output;
  EXPECT_THAT(second.output, HasSubstr("scripts/run: the stack in " + stack.string() +
                                       " runs with no run holding it (left by a run that was killed, or by --role "
                                       "runs); stopping it\n"));
  EXPECT_THAT(second.output, HasSubstr("13 passes; client worker exited with status 0\n"));
  EXPECT_TRUE(Gone(server, server_start));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// A stack that an earlier version of the script left behind, whose servers
// still hold the lock it kept beside the folder (they were started with it),
// keeps no run from the folder: a run's lock is inside the folder, and the
// stack's servers never hold it. A process that holds that lock does.
TEST(RunScript, AFolderIsHeldByTheLockInsideItAlone) {
  const fs::path dir = OwnTempPath("run-script-held-by-stack");
  fs::remove_all(dir);
  const fs::path stack = dir / "stack";
  fs::create_directories(stack);
  fs::permissions(stack, fs::perms::owner_all);
  const std::string code =
      "s=" + stack.string() + "; "
      "(exec {l}>>$s.lock; flock -x $l; exec sleep 30) & holder=$!; "
      "for _ in $(seq 300); do flock -n $s.lock true || break; sleep 0.05; done; "
      "(claim_stack_dir $s only && echo \"taken $KUV_STACK_DIR\") || echo refused; kill $holder; "
      "(exec {l}>>$s/run.lock; flock -x $l; exec sleep 30) & holder=$!; "
      "for _ in $(seq 300); do flock -n $s/run.lock true || break; sleep 0.05; done; "
      "(claim_stack_dir $s only >/dev/null 2>&1 && echo taken) || echo refused; kill $holder";
  const auto r = Sourced("scripts/run", code);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // As root the folder (0700) is opened to PostgreSQL's group, which the
  // run tells.
  const std::string opened = ::geteuid() != 0 ? "" : "scripts/run: the stack folder " + stack.string() +
                                                         " is now of group postgres with mode 710, so that PostgreSQL, "
                                                         "which runs as that user, reaches its data\n";
  EXPECT_EQ(r.output, opened + "taken " + stack.string() + "\nrefused\n");
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// A stack folder whose name the stack's servers cannot carry (a line
// break or a tab, which end a line or a word of their settings, a quote, a
// dollar sign, a back-quote, a backslash, a non-ASCII character) is refused
// by a run in one line, as the stack launcher refuses it, before anything
// is made: nothing appears under the part of the path that exists, also for
// a line break that a claim read line by line would cut the path at.
TEST(RunScript, AStackFolderNameTheServersCannotCarryIsRefusedBeforeAnythingIsMade) {
  const fs::path dir = OwnTempPath("run-script-folder-names");
  fs::remove_all(dir);
  fs::create_directories(dir);
  struct Case {
    const char* name;
    const char* shown;  // as the refusal names it (bash's %q)
  };
  const std::string refusal =
      " holds a character that the servers' settings cannot carry (a double quote, a dollar sign, a back-quote, a "
      "backslash, or a control or non-ASCII character; spaces are fine); choose another (KUV_STACK_DIR)\n";
  for (const Case& c : {Case{"a\nb", "a\\nb"}, Case{"a\n", "a\\n"}, Case{"a\tb", "a\\tb"}, Case{"a\"b", "a\\\"b"},
                        Case{"a$b", "a\\$b"}, Case{"a`b", "a\\`b"}, Case{"a\\b", "a\\\\b"},
                        Case{"caf\xc3\xa9", "caf\\303\\251"}}) {
    SCOPED_TRACE(c.shown);
    const std::string stack = (dir / c.name / "stack").string();
    for (const char* mode : {"only", "shared"}) {
      SCOPED_TRACE(mode);
      // (As from a shell whose locale is C: bash's %q shows the bytes.)
      const auto r = kuv::testing::RunProcess(
          {"/usr/bin/env", "LC_ALL=C", "/bin/bash", "-c",
           "source \"$0\" && claim_stack_dir \"$1\" " + std::string(mode) + " && echo \"taken $KUV_STACK_DIR\"",
           kSourceDir + "/scripts/run", stack});
      EXPECT_EQ(r.exit_code, 1) << r.output;
      EXPECT_TRUE(absl::StartsWith(r.output, "scripts/run: the stack folder ")) << r.output;
      EXPECT_THAT(r.output, HasSubstr(c.shown));
      EXPECT_TRUE(absl::EndsWith(r.output, refusal)) << r.output;
      EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
    }
    // The default folders, below a temporary folder of such a name.
    const auto r = kuv::testing::RunProcess(
        {"/usr/bin/env", "LC_ALL=C", "TMPDIR=" + (dir / c.name).string(), "/bin/bash", "-c",
         "source \"$0\" && build_command() { :; } && local_stack() { return 1; } && main --role test",
         kSourceDir + "/scripts/run"});
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_THAT(r.output, HasSubstr(c.shown));
    EXPECT_TRUE(absl::EndsWith(r.output, refusal)) << r.output;
    EXPECT_TRUE(fs::is_empty(dir)) << c.shown;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// A folder whose name holds a line break is checked whole, not up to the
// line break: one that others can write (mode 0777), beside a trusted
// folder named as its first line, is untrusted, and no folder is made in
// it, whether it is named or reached through a link.
TEST(RunScript, AFolderNamedWithALineBreakIsCheckedWhole) {
  const fs::path dir = OwnTempPath("run-script-line-break-path");
  fs::remove_all(dir);
  fs::create_directories(dir / "a");
  const fs::path open = dir / "a\nb";
  fs::create_directory(open);
  fs::permissions(open, fs::perms::all);
  fs::create_symlink(open, dir / "way");
  const std::string untrusted = open.string() + ", which can be written by other users (mode 777)";
  const auto trust = kuv::testing::RunProcess(
      {"/bin/bash", "-c",
       "source \"$0\" && if trusted_path \"$1\"; then echo trusted; else echo \"$untrusted $untrusted_why\"; fi",
       kSourceDir + "/platform/files.bash", open.string()});
  EXPECT_EQ(trust.output, open.string() + " can be written by other users (mode 777)\n");
  for (const fs::path& stack : {open / "stack", dir / "way/stack", open / "x/stack"}) {
    SCOPED_TRACE(stack.string());
    const auto claim = kuv::testing::RunProcess(
        {"/bin/bash", "-c", "source \"$0\" && if own_folder \"$1\"; then echo \"made $owned_dir\"; else echo \"$folder_refusal\"; fi",
         kSourceDir + "/platform/files.bash", stack.string()});
    EXPECT_EQ(claim.output, "is inside " + untrusted + "\n");
    EXPECT_TRUE(fs::is_empty(open));
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// The --role runs of one user share one stack: a run joins the default
// folder that this user's live --role runs hold, whichever of the nine it
// is (another user made the first name before those runs came, and removed
// it since), and takes the first that can be this user's only when none
// is held. Nothing is made on the way.
TEST(RunScript, RoleRunsOfOneUserJoinTheDefaultFolderTheirLiveRunsHold) {
  const fs::path dir = OwnTempPath("run-script-role-join");
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string base = (dir / "kuv-run-role-stack-7").string();
  for (const char* held : {"-2", "-9"}) {
    SCOPED_TRACE(held);
    for (const char* suffix : {"", "-2", "-3", "-9"}) fs::remove_all(base + suffix);
    MakeStackFolder(base + held);
    MakeStackFolder(base + "-3");
    // A --role run of this user's holds its folder, shared, while it lives.
    const std::string code =
        "h=" + base + held + "/run.lock; (exec {l}>>$h; flock -s $l; exec sleep 60) & holder=$!; "
        "until ! flock -n -x $h true; do sleep 0.05; done; "
        "default_stack_dir=1; (claim_stack_dir " + base + " shared 2>/dev/null && echo \"joined $KUV_STACK_DIR\"); "
        "kill $holder; wait $holder; "
        "(claim_stack_dir " + base + " shared 2>/dev/null && echo \"alone $KUV_STACK_DIR\")";
    const auto r = Sourced("scripts/run", code);
    EXPECT_EQ(r.output, "joined " + base + held + "\nalone " + base + "\n");
    EXPECT_FALSE(fs::exists(base + "-4"));
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// A run that looks for the default folder its user's --role runs hold
// takes no lock of theirs as it looks: a run that takes one of those
// folders in that moment (the first of two role runs started at once) is
// never turned away for it. Here the look, wherever it would lock a
// folder's run.lock to see whether it is held, holds that lock until the
// other run has tried to take the folder.
TEST(RunScript, ALookForTheRoleRunsFolderNeverTurnsAwayARunTakingIt) {
  const fs::path dir = OwnTempPath("run-script-role-look");
  fs::remove_all(dir);
  fs::create_directories(dir / "bin");
  const std::string base = (dir / "kuv-run-role-stack-7").string(), marks = dir.string();
  MakeStackFolder(base);
  Write(fs::path(base) / "run.lock", "");  // as an earlier run left it
  std::string error;
  // flock as the looking run finds it: a lock taken on a run.lock opened
  // for reading alone (a look, not a take) is held until "go".
  ASSERT_TRUE(kuv::testing::InstallScript(dir / "bin/flock", "#!/bin/bash\n"
                                                             "fd=${!#}\n"
                                                             "/usr/bin/flock \"$@\"; rc=$?\n"
                                                             "flags=$(awk '/^flags:/ {print $2}' /proc/$$/fdinfo/$fd 2>/dev/null)\n"
                                                             "if ((rc == 0)) && [[ $(readlink /proc/$$/fd/$fd) == */run.lock ]] && "
                                                             "((flags && (8#$flags & 3) == 0)); then\n"
                                                             "  : >" + marks + "/looking\n"
                                                             "  until [ -e " + marks + "/go ]; do sleep 0.02; done\n"
                                                             "fi\n"
                                                             "exit $rc\n",
                                          &error))
      << error;
  const std::string code =
      ": ; (PATH=" + dir.string() + "/bin:$PATH; default_stack_dir=1; claim_stack_dir " + base +
      " shared >/dev/null 2>&1) & look=$!; "
      "until [ -e " + marks + "/looking ] || ! kill -0 $look 2>/dev/null; do sleep 0.02; done; "
      "(claim_stack_dir " + base + " shared && echo \"taken $KUV_STACK_DIR\"); "
      ": >" + marks + "/go; wait $look";
  const auto r = Sourced("scripts/run", code);
  EXPECT_EQ(r.output, "taken " + base + "\n");
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// After an update, a --role stack that the scripts before started in the
// folder without the user's uid runs on, joined by no run: a --role run on
// the default folders names it once, with the command that stops it. One
// whose servers have all ended (its ports file left behind) is not named.
TEST(RunScript, ARoleRunNamesTheStackAnEarlierVersionLeftRunning) {
  const fs::path dir = OwnTempPath("run-script-earlier-stack");
  fs::remove_all(dir);
  const fs::path earlier = dir / "kuv-run-role-stack";
  fs::create_directories(earlier / "taskqueue");
  Write(earlier / "ports", "taskqueue=5035\n");
  const std::string run_role =
      "local_stack() { return 1; }; run_role test " + dir.string() + " 2>&1 | grep -v 'is now of group postgres'";
  const std::string named = "scripts/run: a stack that an earlier version of this script started for --role runs "
                            "still runs in " + earlier.string() + " (this run uses " + dir.string() +
                            "/kuv-run-role-stack-" + std::to_string(::geteuid()) +
                            "); stop it, once no run of that version is left, with: platform/local-stack stop --dir " +
                            earlier.string() + "\n";
  // A server of it, working in its folder.
  const auto running = Sourced("scripts/run", "w=; (cd " + (earlier / "taskqueue").string() +
                                                  " && exec sleep 60) & server=$!; until [ \"$(readlink /proc/$server/cwd)\" = " +
                                                  (earlier / "taskqueue").string() + " ]; do sleep 0.05; done; (" +
                                                  run_role + "); kill $server");
  EXPECT_EQ(running.output, named);
  const auto ended = Sourced("scripts/run", "(" + run_role + ")");
  EXPECT_EQ(ended.output, "");
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// When none of the nine default folders can be the run's, the one line
// names each one's cause, not the first one's alone: the first is no
// folder, the others are held by other runs.
TEST(RunScript, WhenEveryDefaultFolderIsTakenTheLineNamesEachCause) {
  const fs::path dir = OwnTempPath("run-script-all-taken");
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string base = (dir / "kuv-run-stack-7").string();
  Write(base, "not a folder\n");
  std::string holders, causes = base + " is not a folder";
  for (int n = 2; n <= 9; ++n) {
    const std::string folder = base + "-" + std::to_string(n);
    MakeStackFolder(folder);
    holders += "(exec {l}>>" + folder + "/run.lock; flock -x $l; exec sleep 60) & held+=\" $!\"; "
               "until ! flock -n " + folder + "/run.lock true; do sleep 0.05; done; ";
    causes += "; " + folder + " is in use by another run";
  }
  const auto r = Sourced("scripts/run", "held=; " + holders + "default_stack_dir=1; claim_stack_dir " + base +
                                            " 2>&1 | grep -v 'is now of group postgres'; kill $held");
  EXPECT_EQ(r.output, "scripts/run: none of the stack folders " + base + " and " + base + "-2 ... " + base +
                          "-9 can be this run's (" + causes + "); choose another (KUV_STACK_DIR)\n");
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// One folder, one lock: X and X/ (and X/./) are the same folder; a --role
// run holds it too, shared with other --role runs and never with a
// demonstration. A relative folder is taken from where the run started.
TEST(RunScript, AFolderIsLockedByItsPathWhateverTheSpellingAndByRoleRuns) {
  const fs::path dir = OwnTempPath("run-script-spellings");
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string x = (dir / "stack").string();
  const std::string held = (dir / "held").string();
  // hold MODE: a holder of X in the background until the test's looks are
  // done; try SPELLING MODE: whether another run takes it.
  const std::string code =
      "hold() { rm -f " + held + "; (claim_stack_dir " + x + " $1 && { [ $1 != shared ] || share_role_stack; } && "
      ": >" + held + " && exec sleep 30) & holder=$!; "
      "for _ in $(seq 300); do [ -e " + held + " ] && break; sleep 0.05; done; }; "
      "try() { (claim_stack_dir \"$1\" $2 >/dev/null 2>&1 && echo \"$1 $2: taken $KUV_STACK_DIR\") || "
      "echo \"$1 $2: refused\"; }; "
      "hold only; try " + x + "/ only; try " + x + "/./ only; try " + x + " shared; kill $holder; wait $holder; "
      "hold shared; try " + x + "/ shared; try " + x + "/ only; kill $holder; wait $holder; "
      "try " + x + "/ only; "
      "echo \"relative: $(cd " + dir.string() + " && absolute_dir \"$PWD\" rel/stack/)\"";
  const auto r = Sourced("scripts/run", code);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, x + "/ only: refused\n" + x + "/./ only: refused\n" + x + " shared: refused\n" + x +
                          "/ shared: taken " + x + "\n" + x + "/ only: refused\n" + x + "/ only: taken " + x +
                          "\nrelative: " + dir.string() + "/rel/stack\n");
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// A stream of short-lived processes (a busy machine): while it runs, any
// listing of /proc meets processes that end before they are read.
class ProcessChurn {
 public:
  explicit ProcessChurn(const fs::path& log) {
    std::string error;
    EXPECT_TRUE(churn_.Spawn({"/bin/bash",
                              {"-c", "for _ in 1 2 3 4; do (while :; do /bin/true; done) & done; wait"},
                              log.string(), "/", false},
                             &error))
        << error;
  }

 private:
  kuv::testing::ServerProcess churn_;  // its group is killed with it
};

// The children of a process are listed whole while other processes come
// and go, and the listing never fails: it runs in the run's signal traps,
// under set -e, where a failure ended the run before it stopped anything.
TEST(RunScript, ChildrenAreListedWhileProcessesComeAndGo) {
  const fs::path dir = OwnTempPath("run-script-churn");
  fs::create_directories(dir);
  ProcessChurn churn(dir / "churn.log");
  const auto r = Sourced("scripts/run",
                         "set -euo pipefail; sleep 600 & kept=$!; trap 'kill $kept 2>/dev/null' EXIT; "
                         "for _ in $(seq 30); do "
                         "  listed=\" $(child_entries $$ | tr '\\n' ' ') \"; "
                         "  [[ $listed == *\" $kept:\"* ]] || { echo \"missed $kept in$listed\"; exit 3; }; "
                         "  below=\" $(descendant_entries \"$(proc_entry $$)\" | tr '\\n' ' ') \"; "
                         "  [[ $below == *\" $kept:\"* ]] || { echo \"missed $kept below\"; exit 3; }; "
                         "done; echo listed");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, "listed\n");
}

// A process may give itself any name, one that reads in its stat file as
// the end of its name and a parent of its choosing ("a) S PID ", with a line
// break after it or not): it is no child of that PID for that, and the
// signals of a run's stop never reach it.
TEST(RunScript, AProcessNamedAsAChildOfAnotherIsNoneOfItsChildren) {
  const fs::path dir = OwnTempPath("run-script-named-child");
  fs::create_directories(dir);
  const std::string pids = (dir / "decoys").string();
  const auto r = Sourced(
      "scripts/run",
      "set -euo pipefail; sleep 600 & kept=$!; : >" + pids + "; "
      "trap 'kill $kept $(cat " + pids + ") 2>/dev/null' EXIT; "
      // Each decoy renames itself, then idles; its parent is not this shell.
      "for name in 'a) S %s ' 'a) S %s \\n'; do "
      "  (bash -c 'printf \"$1\" \"$2\" >/proc/$$/comm; exec >&- 2>&-; while :; do sleep 1; done' - \"$name\" $$ & "
      "   echo $! >>" + pids + "); done; "
      "for d in $(cat " + pids + "); do "
      "  for _ in $(seq 300); do grep -qs '^a) S ' /proc/$d/comm && break; sleep 0.05; done; "
      "  grep -qs '^a) S ' /proc/$d/comm || { echo \"decoy $d not renamed\"; exit 3; }; "
      "done; "
      "listed=\" $(child_entries $$ | tr '\\n' ' ') \"; "
      "below=\" $(descendant_entries \"$(proc_entry $$)\" | tr '\\n' ' ') \"; "
      "[[ $listed == *\" $kept:\"* && $below == *\" $kept:\"* ]] && echo 'the child is listed'; "
      "for d in $(cat " + pids + "); do "
      "  [[ $listed$below != *\" $d:\"* ]] || echo \"decoy $d listed\"; done");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, "the child is listed\n");
  const std::string decoys = kuv::testing::ReadText(pids);
  EXPECT_EQ(std::count(decoys.begin(), decoys.end(), '\n'), 2) << decoys;
}

// A signal goes to the process its PID:START word names and to no other:
// not to a process that took the pid since (another start), nor to a
// thread's number, which kill(2) takes for its whole process, nor to words
// that name no single process (0 and -1 reach groups, or everything).
TEST(RunScript, SignalsReachOnlyTheProcessTheirWordNames) {
  const auto r = Sourced("scripts/run",
                         "set -uo pipefail; sleep 600 & a=$!; sleep 600 & b=$!; "
                         "trap 'kill $b 2>/dev/null' EXIT; ea=$(proc_entry $a); eb=$(proc_entry $b); "
                         "try() { local what=$1; shift; signal_procs TERM \"$@\"; echo \"$what: $?\"; }; "
                         "try 'another start' \"$b:$(( ${eb#*:} + 1 ))\"; "
                         "try 'no words' ; "
                         "for w in '' \"$b\" \"$b:\" \"0:${eb#*:}\" \"-1:${eb#*:}\" \"x$b:${eb#*:}\" \"$b:x\"; do "
                         "  v=${w//${eb#*:}/S}; try \"word [${v//$b/PID}]\" \"$w\"; done; "
                         "kill -0 $b && echo 'b untouched'; "
                         "try 'its own word' \"$ea\"; wait $a; echo \"a ended $?\"; "
                         "try 'its word once it ended' \"$ea\"; "
                         "signal_procs NOSUCH \"$eb\" 2>/dev/null; echo \"no such signal: $?\"; "
                         "kill -0 $b && echo 'b untouched'");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output,
            "another start: 1\nno words: 0\n"
            "word []: 1\nword [PID]: 1\nword [PID:]: 1\nword [0:S]: 1\nword [-1:S]: 1\nword [xPID:S]: 1\n"
            "word [PID:x]: 1\nb untouched\nits own word: 0\na ended 143\nits word once it ended: 1\n"
            "no such signal: 255\nb untouched\n")
      << "(PID and S stand for the pid and start of b)";
}

std::atomic<int> usr1_taken{0};

// A thread's number is a pid to kill(2), which signals its whole process
// through it: the word of the thread's number and its process's start
// names no process, and the process is left alone; its own word reaches it.
TEST(RunScript, ASignalToAThreadsNumberReachesNoProcess) {
  struct sigaction taken {}, before{};
  taken.sa_handler = [](int) { ++usr1_taken; };
  ASSERT_EQ(::sigaction(SIGUSR1, &taken, &before), 0);
  absl::Cleanup restore = [&] { ::sigaction(SIGUSR1, &before, nullptr); };
  std::promise<pid_t> tid;
  std::promise<void> end;
  std::thread thread([&] {
    tid.set_value(static_cast<pid_t>(::gettid()));
    end.get_future().wait();
  });
  absl::Cleanup join = [&] {
    end.set_value();
    thread.join();
  };
  const pid_t id = tid.get_future().get();
  ASSERT_NE(id, ::getpid());
  usr1_taken = 0;
  const auto r = Sourced("scripts/run", "set -uo pipefail; own=$(proc_entry $PPID); signal_procs USR1 " +
                                            std::to_string(id) + ":${own#*:}; echo \"the thread's: $?\"");
  EXPECT_EQ(r.output, "the thread's: 1\n");
  EXPECT_EQ(usr1_taken.load(), 0);
  const auto own = Sourced("scripts/run", "signal_procs USR1 \"$(proc_entry $PPID)\"; echo \"its own: $?\"");
  EXPECT_EQ(own.output, "its own: 0\n");
  EXPECT_TRUE(kuv::testing::WaitFor([] { return usr1_taken.load() == 1; }, std::chrono::seconds(10)));
}

// A stop lists what it signals, then signals it: on a busy machine a
// listed process may end in between and its pid be taken up by another
// (here made to happen: in a pid namespace of its own, the next pid is
// set to the ended one's). That other process is left alone, whether the
// stop is of a --role run before its worker (the children of what it
// waits for) or of the build (everything below it).
TEST(RunScript, AStopLeavesAloneAProcessThatTookTheListedPidOfOneThatEnded) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace (unshare --pid)";
  struct Case {
    const char* name;
    std::string stop;  // sets what the stop looks at to "$waited", then stops
  };
  const Case cases[] = {
      {"a --role run before its worker",
       "role_child=$waited; role_child_start=${waited_entry#*:}; role_signalled TERM"},
      {"the build",
       "build_pid=$waited; build_start=${waited_entry#*:}; build_stopping=''; build_stopped=''; "
       "build_signalled TERM 2>/dev/null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = OwnTempPath("run-script-reused-pid");
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string decoy = (dir / "decoy").string();
    const std::string signals = (dir / "decoy-signals").string();
    const std::string code =
        "set -uo pipefail; "
        // What the stop waits for, and below it a child; once that child has
        // ended, its parent goes on without one.
        "bash -c 'sleep 600 & wait; exec sleep 600' 2>/dev/null & waited=$!; waited_entry=$(proc_entry $waited); "
        "for _ in $(seq 200); do kid=$(child_entries $waited); [ -n \"$kid\" ] && break; sleep 0.05; done; "
        "[ -n \"$kid\" ] || { echo 'no child'; exit 3; }; "
        // The listing, then the race it runs into: the listed child ends and
        // another process takes its pid before the signal goes.
        "listed_then_taken() { "
        "  local pid=${kid%%:*}; kill -KILL $pid; "
        "  for _ in $(seq 200); do [ -e /proc/$pid ] || break; sleep 0.05; done; "
        "  sleep 0.1; echo $((pid - 1)) >/proc/sys/kernel/ns_last_pid; "
        "  bash -c 'trap \"echo TERM >>$0; exit\" TERM; trap \"echo RTMIN >>$0\" RTMIN; "
        ": >$0.ready; while :; do sleep 0.05; done' " + signals + " >/dev/null 2>&1 & echo $! >" + decoy + "; "
        "  for _ in $(seq 600); do [ -e " + signals + ".ready ] && break; sleep 0.05; done; echo \"$kid\"; }; "
        "child_entries() { listed_then_taken; }; children() { local e; e=$(listed_then_taken); echo ${e%%:*}; }; "
        "descendant_entries() { listed_then_taken; }; descendants() { children; }; " +
        c.stop + "; "
        "d=$(cat " + decoy + "); [ \"$d\" = \"${kid%%:*}\" ] || { echo \"the decoy took $d, not ${kid%%:*}\"; exit 3; }; "
        // A signal sent after the stop's: one the stop sent would be taken
        // first (the lower number).
        "kill -RTMIN $d; for _ in $(seq 600); do [ -s " + signals + " ] && break; sleep 0.05; done; "
        "echo \"the decoy got $(head -n 1 " + signals + ")\"";
    const auto r = kuv::testing::RunProcess(
        {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "/bin/bash", "-c",
         "source \"$0\" && " + code, kSourceDir + "/scripts/run"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output, "the decoy got RTMIN\n");
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

// The checkout as an operator has it, with stand-ins: scripts/run itself
// (a link to this checkout's), the stand-ins of InstallRunStandins as
// platform/local-stack and the programs under build/, and a scripts/build
// that makes the tree a build makes (cmake, ninja, a compiler), each
// recording its pid in records/build; with FAKE_SLOW_BUILD set it runs
// until it is stopped, else it ends at once.
fs::path InstallRunTree(const fs::path& dir) {
  InstallRunStandins(dir);
  const fs::path tree = dir / "tree";
  for (const char* sub : {"scripts", "platform", "build/tests"}) fs::create_directories(tree / sub);
  fs::create_symlink(kSourceDir + "/scripts/run", tree / "scripts/run");
  fs::create_symlink(dir / "bin/local-stack", tree / "platform/local-stack");
  fs::create_symlink(dir / "bin/kuv-worker", tree / "build/kuv-worker");
  fs::create_symlink(dir / "bin/kuv-aws-standin", tree / "build/tests/kuv-aws-standin");
  for (const char* tool : {"kuv-se-demo", "kuv-cloud-demo", "kuv-sds-demo"}) {
    fs::create_symlink(dir / "bin/demo-tool", tree / "build" / tool);
  }
  std::string error;
  EXPECT_TRUE(kuv::testing::InstallScript(tree / "scripts/build", R"sh(#!/bin/bash
echo "build $$" >>"$FAKE_RECORDS/build"
[ -n "${FAKE_SLOW_BUILD:-}" ] || exit 0
"$FAKE_BIN/fake-cmake"
)sh",
                                          &error))
      << error;
  EXPECT_TRUE(kuv::testing::InstallScript(dir / "bin/fake-cmake", R"sh(#!/bin/bash
echo "cmake $$" >>"$FAKE_RECORDS/build"
"$FAKE_BIN/fake-ninja"
)sh",
                                          &error))
      << error;
  // With FAKE_LINGERING_COMPILER set, the compiler outlives a SIGTERM until
  // records/compiler-go is there.
  EXPECT_TRUE(kuv::testing::InstallScript(dir / "bin/fake-ninja", R"sh(#!/bin/bash
echo "ninja $$" >>"$FAKE_RECORDS/build"
if [ -n "${FAKE_LINGERING_COMPILER:-}" ]; then
  bash -c 'trap "" TERM; until [ -e "$FAKE_RECORDS/compiler-go" ]; do sleep 0.05; done' &
else
  sleep 300 &
fi
echo "compiler $!" >>"$FAKE_RECORDS/build"
: >"$FAKE_RECORDS/building"
wait
)sh",
                                          &error))
      << error;
  return tree;
}

// Starts the tree's scripts/run (in a process group of its own, as from a
// shell) with the stand-ins' environment and `extra` ("NAME=VALUE").
void SpawnRun(kuv::testing::ServerProcess& run, const fs::path& dir, const fs::path& tree,
              const std::vector<std::string>& extra, const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv = {"FAKE_RECORDS=" + (dir / "records").string(), "FAKE_BIN=" + (dir / "bin").string(),
                                   "FAKE_REAL_STACK=" + kSourceDir + "/platform/local-stack",
                                   "KUV_STACK_DIR=" + (dir / "stack").string(), "TMPDIR=" + dir.string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back((tree / "scripts/run").string());
  argv.insert(argv.end(), args.begin(), args.end());
  std::string error;
  fs::remove(dir / "run.log");  // this run's alone
  ASSERT_TRUE(run.Spawn({"/usr/bin/env", argv, (dir / "run.log").string(), dir.string(), false}, &error)) << error;
}

// The pids recorded in a stand-in's records file ("WHAT PID" lines).
std::vector<pid_t> RecordedPids(const fs::path& file) {
  std::vector<pid_t> pids;
  for (absl::string_view line : absl::StrSplit(kuv::testing::ReadText(file), '\n', absl::SkipEmpty())) {
    std::vector<std::string> words = absl::StrSplit(line, ' ');
    int pid = 0;
    if (words.size() == 2 && absl::SimpleAtoi(words[1], &pid)) pids.push_back(pid);
  }
  return pids;
}

// SIGINT, SIGTERM or SIGHUP, to the group or to the script alone, while it
// builds: the build and everything it runs stop (they hold the build's lock
// for as long as they run), the run says so and ends 130, 143 or 129, and
// no stack is started.
TEST(RunScript, ASignalDuringTheBuildStopsTheBuildAndTheRun) {
  struct Case {
    int signal;
    bool to_group;
    int status;
    const char* name;
  };
  for (const Case& c : {Case{SIGINT, false, 130, "INT"}, Case{SIGTERM, false, 143, "TERM"},
                        Case{SIGINT, true, 130, "INT"}, Case{SIGTERM, true, 143, "TERM"},
                        Case{SIGHUP, false, 129, "HUP"}, Case{SIGHUP, true, 129, "HUP"}}) {
    SCOPED_TRACE(std::string("SIG") + c.name + (c.to_group ? " to the group" : " to the script"));
    const fs::path dir = OwnTempPath(std::string("run-script-build-") + c.name + (c.to_group ? "-g" : "-p"));
    fs::remove_all(dir);
    fs::create_directories(dir / "records");
    const fs::path tree = InstallRunTree(dir);
    kuv::testing::ServerProcess run;
    ASSERT_NO_FATAL_FAILURE(SpawnRun(run, dir, tree, {"FAKE_SLOW_BUILD=1"}));
    ASSERT_TRUE(kuv::testing::WaitFor([&] { return fs::exists(dir / "records/building"); }, std::chrono::seconds(60)))
        << kuv::testing::ReadText(dir / "run.log");
    ::kill(c.to_group ? -run.pid() : run.pid(), c.signal);
    const int status = run.WaitExit(std::chrono::seconds(60));
    const std::string out = kuv::testing::ReadText(dir / "run.log");
    ASSERT_NE(status, -1) << "the run did not end:\n" << out;
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << out;
    EXPECT_THAT(out, HasSubstr(std::string("scripts/run: stopped by SIG") + c.name +
                               " during the build; the build is stopped\n"));
    const std::vector<pid_t> build = RecordedPids(dir / "records/build");
    EXPECT_EQ(build.size(), 4u) << kuv::testing::ReadText(dir / "records/build");
    for (pid_t pid : build) EXPECT_TRUE(Gone(pid)) << pid << " of\n" << kuv::testing::ReadText(dir / "records/build");
    EXPECT_FALSE(fs::exists(dir / "records/stack")) << "a stack was started";
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

// A run at a terminal that is then closed, during the build: the hang-up
// (SIGHUP) stops the build, and the run ends 129 as it says it does, even
// though its lines can no longer be written anywhere (the terminal gone,
// every write fails).
TEST(RunScript, AClosedTerminalDuringTheBuildEndsTheRunWith129) {
  const fs::path dir = OwnTempPath("run-script-build-hangup");
  fs::remove_all(dir);
  fs::create_directories(dir / "records");
  const fs::path tree = InstallRunTree(dir);
  std::vector<std::string> words = {"/usr/bin/env",
                                    "FAKE_RECORDS=" + (dir / "records").string(),
                                    "FAKE_BIN=" + (dir / "bin").string(),
                                    "KUV_STACK_DIR=" + (dir / "stack").string(),
                                    "TMPDIR=" + dir.string(),
                                    "FAKE_SLOW_BUILD=1",
                                    (tree / "scripts/run").string()};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int terminal = -1;
  const pid_t run = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(run, 0) << "forkpty";
  if (run == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  absl::Cleanup end = [&] {
    if (terminal >= 0) ::close(terminal);
    ::kill(run, SIGKILL);
    ::waitpid(run, nullptr, 0);
  };
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return fs::exists(dir / "records/building"); }, std::chrono::seconds(60)));
  ::close(terminal);  // the terminal goes: its session gets SIGHUP
  terminal = -1;
  int status = -1;
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return ::waitpid(run, &status, WNOHANG) == run; }, std::chrono::seconds(60)))
      << "the run did not end";
  std::move(end).Cancel();
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 129);
  for (pid_t pid : RecordedPids(dir / "records/build")) EXPECT_TRUE(Gone(pid)) << pid;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// SIGTERM, SIGINT or SIGHUP to the script alone while its stack starts, on
// a busy machine (processes ending while the run looks for what it
// started): the launcher stops the stack after the step it is in, the
// demonstration never begins, and the run says so and ends 143, 130 or 129.
TEST(RunScript, ASignalDuringTheStacksStartStopsItAndNothingRunsAfter) {
  struct Case {
    int signal;
    int status;
    const char* name;
  };
  for (const Case& c : {Case{SIGTERM, 143, "TERM"}, Case{SIGINT, 130, "INT"}, Case{SIGHUP, 129, "HUP"}}) {
    SCOPED_TRACE(std::string("SIG") + c.name);
    const fs::path dir = OwnTempPath(std::string("run-script-start-") + c.name);
    fs::remove_all(dir);
    fs::create_directories(dir / "records");
    const fs::path tree = InstallRunTree(dir);
    ProcessChurn churn(dir / "churn.log");
    kuv::testing::ServerProcess run;
    ASSERT_NO_FATAL_FAILURE(SpawnRun(run, dir, tree, {"FAKE_SLOW_START=1"}));
    ASSERT_TRUE(kuv::testing::WaitFor([&] { return fs::exists(dir / "records/starting"); }, std::chrono::seconds(60)))
        << kuv::testing::ReadText(dir / "run.log");
    ::kill(run.pid(), c.signal);
    const int status = run.WaitExit(std::chrono::seconds(60));
    const std::string out = kuv::testing::ReadText(dir / "run.log");
    ASSERT_NE(status, -1) << "the run did not end:\n" << out;
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << out;
    const fs::path stack = dir / "stack";
    EXPECT_THAT(out, HasSubstr(std::string("scripts/run: stopped by SIG") + c.name + "; the stack in " +
                               stack.string() + " is stopped\n"));
    EXPECT_FALSE(fs::exists(dir / "records/workers")) << kuv::testing::ReadText(dir / "records/workers");
    EXPECT_THAT(kuv::testing::ReadText(dir / "records/stack"), HasSubstr("stopped " + stack.string() + "\n"));
    EXPECT_FALSE(fs::exists(stack / "ports"));
    // The folder is free again.
    const auto next = Sourced("scripts/run", "claim_stack_dir " + stack.string() + " only && echo taken");
    EXPECT_EQ(next.output, "taken\n");
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

// An argument the script does not take is named in one line, followed by
// the usage's first line, before anything is built; so is a second --role.
TEST(RunScript, AnUnknownArgumentOrASecondRoleIsNamedInOneLine) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const std::string usage = "usage: scripts/run [--role ROLE | --help]\n";
  for (const Case& c : {Case{{"--bogus"}, "scripts/run: unknown argument \"--bogus\"\n"},
                        Case{{"--role=test"}, "scripts/run: unknown argument \"--role=test\"\n"},
                        Case{{"--role", "test", "extra"}, "scripts/run: unknown argument \"extra\"\n"},
                        Case{{"--role", "test", "--role", "client"},
                             "scripts/run: --role given twice (\"test\", \"client\"): a run runs one role\n"}}) {
    SCOPED_TRACE(absl::StrJoin(c.args, " "));
    std::vector<std::string> argv = {kSourceDir + "/scripts/run"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = kuv::testing::RunProcess(argv);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.output, c.line + usage);
  }
}

// A stack folder that cannot be made (a regular file stands where a folder
// of its path should be), and a --dir without its folder, are each told in
// one line naming what is wrong, with no shell internals.
TEST(RunScript, AStackFolderThatCannotBeMadeIsNamedInOneLine) {
  const fs::path dir = OwnTempPath("run-script-under-a-file");
  fs::remove_all(dir);
  fs::create_directories(dir / "records");
  const fs::path tree = InstallRunTree(dir);
  Write(dir / "file", "");
  const std::string under = (dir / "file/stack").string();
  for (const std::string& role : {std::string(), std::string("test")}) {
    SCOPED_TRACE(role.empty() ? "demonstration" : "--role " + role);
    kuv::testing::ServerProcess run;
    ASSERT_NO_FATAL_FAILURE(SpawnRun(run, dir, tree, {"KUV_STACK_DIR=" + under},
                                     role.empty() ? std::vector<std::string>{} : std::vector<std::string>{"--role", role}));
    const int status = run.WaitExit(std::chrono::seconds(60));
    const std::string out = kuv::testing::ReadText(dir / "run.log");
    ASSERT_NE(status, -1) << "the run did not end:\n" << out;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << out;
    EXPECT_TRUE(absl::StartsWith(out, "scripts/run: the stack folder " + under + " cannot be made (")) << out;
    EXPECT_TRUE(absl::EndsWith(out, "): choose another (KUV_STACK_DIR)\n")) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  }
  const std::string stack = kSourceDir + "/platform/local-stack";
  struct Case {
    std::vector<std::string> args;
    std::string starts, ends;
  };
  for (const Case& c : {Case{{"stop", "--dir"}, "local-stack: --dir needs a folder\n", ""},
                        Case{{"stop", "--dir", ""}, "local-stack: --dir needs a folder\n", ""},
                        Case{{"status", "--dir", under}, "local-stack: the run folder " + under + " cannot be made (",
                             "): choose another --dir\n"}}) {
    SCOPED_TRACE(absl::StrJoin(c.args, " "));
    std::vector<std::string> argv = {stack};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = kuv::testing::RunProcess(argv);
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_TRUE(absl::StartsWith(r.output, c.starts)) << r.output;
    EXPECT_TRUE(absl::EndsWith(r.output, c.ends)) << r.output;
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
  }
}

// Each --role run of a stack has a worker uuid of its own: the role and the
// first number no live --role run of that stack holds. A run started after
// one ended takes up its uuid (and so what it held).
// SIGINT, SIGTERM or SIGHUP to a role run between the steps of its start:
// while it stops the stack to renew an old database (a stop that ignores
// signals), while it draws its worker's ports (in real runs a call of
// platform/local-stack), or while it tells what its worker is to serve,
// just before the worker starts. The run ends 130, 143 or 129, saying so;
// no worker starts (one would run on, deaf to the signal that came, after a
// closed terminal too), nor a stack after the signal.
TEST(RunScript, ASignalBetweenTheStepsOfARoleRunEndsItBeforeItsNextStep) {
  struct Case {
    const char* name;
    int status;
    const char* where;  // the step that sends the signal
  };
  const std::string ports =
      "profiling_port=1; export KUV_PORT_EVENT_LISTENER=1 KUV_PORT_REST_API=1 KUV_PORT_SYSTEM_USER_TOKEN=1 "
      "KUV_ENDPOINT_AWS_EC2=a KUV_ENDPOINT_AWS_STS=a KUV_ENDPOINT_AWS_METADATA=a";
  std::vector<Case> cases;
  for (const char* where : {"renewal", "ports", "stop command"}) {
    for (const Case& s : {Case{"INT", 130, where}, Case{"TERM", 143, where}, Case{"HUP", 129, where}}) {
      cases.push_back(s);
    }
  }
  for (const Case& c : cases) {
    const std::string where = c.where;
    SCOPED_TRACE(std::string(c.name) + " in the " + where);
    const fs::path dir = OwnTempPath(std::string("run-script-role-late-") + c.name);
    fs::remove_all(dir);
    const fs::path stack = dir / "stack";
    // A database of another table layout, which a run alone renews.
    fs::create_directories(stack / "postgres/data");
    fs::permissions(stack, fs::perms::owner_all);
    Write(stack / "postgres/tables.sha256", "another layout\n");
    const fs::path ran = dir / "worker-ran", started = dir / "stack-started";
    std::string error;
    ASSERT_TRUE(kuv::testing::InstallScript(dir / "worker", "#!/bin/bash\necho \"$@\" >" + ran.string() + "\n", &error))
        << error;
    auto signal_in = [&](const std::string& step) { return where == step ? "kill -" + std::string(c.name) + " $$; " : ""; };
    const auto r = Sourced(
        "scripts/run", "set -euo pipefail; export KUV_STACK_DIR=" + stack.string() +
                           "; worker=" + (dir / "worker").string() + "; local_stack() { case $1 in stop) " +
                           signal_in("renewal") + ";; start) echo start >>" + started.string() + ";; esac; }; " +
                           "take_own_ports() { " + signal_in("ports") + ports + "; }; " +
                           "stop_command() { " + signal_in("stop command") + "echo stop; }; " +
                           "run_role test " + dir.string());
    EXPECT_EQ(r.exit_code, c.status) << r.output;
    EXPECT_THAT(r.output, HasSubstr(std::string("scripts/run: stopped by SIG") + c.name +
                                    " before its worker started; of the stack in " + stack.string()));
    EXPECT_FALSE(fs::exists(ran)) << "the worker ran: " << kuv::testing::ReadText(ran);
    EXPECT_EQ(fs::exists(started), where != "renewal") << r.output;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

// A step of a role run's start that fails ends the run (status 1) with the
// line of the step that failed: the stop of a stack whose old database is
// to be renewed (the database is kept: its server may still run on it),
// the read of the stack's environment (a worker without it would reach the
// system's own ports and files), the draw of the worker's ports. No stack
// starts after a failed renewal, and no worker starts.
TEST(RunScript, AFailedStepOfARoleRunsStartEndsItBeforeItsNextStep) {
  struct Case {
    const char* name;
    const char* stop;  // the stand-ins' steps (shell text)
    const char* env;
    const char* ports;
    const char* line;
  };
  const std::string ports =
      "profiling_port=1; export KUV_PORT_EVENT_LISTENER=1 KUV_PORT_REST_API=1 KUV_PORT_SYSTEM_USER_TOKEN=1 "
      "KUV_ENDPOINT_AWS_EC2=a KUV_ENDPOINT_AWS_STS=a KUV_ENDPOINT_AWS_METADATA=a";
  for (const Case& c : {
           Case{"the renewal's stop", "echo 'local-stack: the stop failed' >&2; return 1", ":", ports.c_str(),
                "local-stack: the stop failed\n"},
           Case{"the stack's environment", ":", "echo 'local-stack: not running' >&2; return 1", ports.c_str(),
                "local-stack: not running\n"},
           Case{"the worker's ports", ":", ":", "echo 'scripts/run: cannot draw 13 free ports' >&2; return 1",
                "scripts/run: cannot draw 13 free ports\n"},
       }) {
    SCOPED_TRACE(c.name);
    const fs::path dir = OwnTempPath("run-script-role-failed-step");
    fs::remove_all(dir);
    const fs::path stack = dir / "stack";
    fs::create_directories(stack / "postgres/data");
    fs::permissions(stack, fs::perms::owner_all);
    Write(stack / "postgres/tables.sha256", "another layout\n");
    const fs::path ran = dir / "worker-ran", started = dir / "stack-started";
    std::string error;
    ASSERT_TRUE(kuv::testing::InstallScript(dir / "worker", "#!/bin/bash\necho \"$@\" >" + ran.string() + "\n", &error))
        << error;
    const std::string renewal = std::string(c.name) == "the renewal's stop" ? "" : "rm -rf " + stack.string() + "/postgres; ";
    const auto r = Sourced("scripts/run", "set -euo pipefail; " + renewal + "export KUV_STACK_DIR=" + stack.string() +
                                              "; worker=" + (dir / "worker").string() +
                                              "; local_stack() { case $1 in stop) " + c.stop + ";; start) echo start >>" +
                                              started.string() + ";; env) " + c.env + ";; esac; }; " +
                                              "take_own_ports() { " + c.ports + "; }; run_role test " + dir.string() +
                                              " || exit $?");
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_THAT(r.output, HasSubstr(c.line));
    EXPECT_THAT(r.output, Not(HasSubstr("unbound variable")));
    EXPECT_FALSE(fs::exists(ran)) << "the worker ran: " << kuv::testing::ReadText(ran);
    if (renewal.empty()) {
      EXPECT_TRUE(fs::exists(stack / "postgres/data")) << "the database of a stack whose stop failed was removed";
      EXPECT_FALSE(fs::exists(started)) << "a stack was started after the failed renewal";
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

TEST(RunScript, EachRoleRunHasAWorkerUuidOfItsOwn) {
  const fs::path dir = OwnTempPath("run-script-role-uuids");
  fs::remove_all(dir);
  fs::create_directories(dir / "stack");
  const std::string held = (dir / "held").string();
  const std::string code =
      "export KUV_STACK_DIR=" + (dir / "stack").string() + "; "
      // hold N ROLE: a run of ROLE that keeps its uuid until killed; its
      // uuid in held.N.
      "hold() { (claim_role_uuid $2 && echo $role_uuid >" + held + ".$1 && exec sleep 60) & "
      "for _ in $(seq 300); do [ -s " + held + ".$1 ] && break; sleep 0.05; done; }; "
      "hold 1 test; first=$!; hold 2 test; second=$!; hold 3 client; third=$!; "
      "echo \"$(cat " + held + ".1) $(cat " + held + ".2) $(cat " + held + ".3)\"; "
      "kill $first; wait $first 2>/dev/null; "
      "(claim_role_uuid test && echo \"after the first ended: $role_uuid\"); "
      "kill $second; wait $second 2>/dev/null; "
      "(claim_role_uuid test && echo \"after both ended: $role_uuid\"); kill $third; wait $third 2>/dev/null; true";
  const auto r = Sourced("scripts/run", code);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, "test-1 test-2 client-1\nafter the first ended: test-1\nafter both ended: test-1\n");
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// The ports a run draws stay reserved in the shell that drew them (and the
// workers it starts), not only while they are drawn: another run, stack or
// test that draws next cannot take them before the workers listen.
TEST(RunScript, TheDrawnPortsStayReservedUntilTheRunEnds) {
  const fs::path dir = OwnTempPath("run-script-reserved");
  fs::remove_all(dir);
  MakeStackFolder(dir / "stack");
  Write(dir / "stack/ports", "");
  const std::string code =
      "free_ports() { " + kSourceDir + "/platform/local-stack free-ports \"$1\" --dir " + (dir / "stack").string() +
      "; }; take_own_ports; "
      "for p in $KUV_PORT_SE_PROXY $KUV_PORT_SE_DATASTORE $profiling_port ${KUV_ENDPOINT_AWS_EC2#*:}; do "
      "  flock -n -E 9 /tmp/kuv-test-ports/$p true; echo \"reserved: $?\"; done; "
      // Another stack's draw, while this run holds its ports.
      "others=\" $(" + kSourceDir + "/platform/local-stack free-ports 60 --dir " + (dir / "stack").string() +
      " | tr '\\n' ' ') \"; "
      "for p in $KUV_PORT_SE_PROXY $KUV_PORT_SE_DATASTORE $profiling_port; do "
      "  [[ $others != *\" $p \"* ]] || echo \"$p drawn again\"; done";
  const auto r = Sourced("scripts/run", code);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, "reserved: 9\nreserved: 9\nreserved: 9\nreserved: 9\n");
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// A client worker stopped by a signal from outside the run ends with status
// 0 (its plain stop), its passes cut short: the demonstration does not end
// as a success.
TEST(RunScript, AClientStoppedFromOutsideFailsTheRun) {
  const fs::path dir = OwnTempPath("run-script-client-stopped");
  fs::remove_all(dir);
  fs::create_directories(dir / "records");
  InstallRunStandins(dir);
  std::string error;
  // The client logs its plain stop, as a worker does, a moment after its
  // first passes.
  ASSERT_TRUE(kuv::testing::InstallScript(dir / "bin/kuv-client", R"sh(#!/bin/bash
for n in 100 101 102; do echo "I1219 12:00:00.000000  7 test_service.cc:157] $n: 0.010000" >&2; done
echo 'I1219 12:00:00.100000  7 stop.cc:131] stopping (signal 15)' >&2
exit 0
)sh",
                                          &error))
      << error;
  const std::string code = DemonstrationCode(dir, dir / "stack", false);
  // The worker's stand-in, with the client's part replaced.
  const std::string wrapped =
      code.substr(0, code.rfind("run_demonstration")) +
      "worker=" + (dir / "bin/worker-or-client").string() + "; run_demonstration /nonexistent";
  ASSERT_TRUE(kuv::testing::InstallScript(dir / "bin/worker-or-client",
                                          "#!/bin/bash\ncase \" $* \" in *' --worker_type=client '*) exec " +
                                              (dir / "bin/kuv-client").string() + " ;; esac\nexec " +
                                              (dir / "bin/kuv-worker").string() + " \"$@\"\n",
                                          &error))
      << error;
  const auto r = Sourced("scripts/run", wrapped);
  EXPECT_NE(r.exit_code, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("client worker was stopped by signal 15 before its last pass\n")) << r.output;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// A test worker that ends before it serves (a port taken, a store gone)
// fails the demonstration at once, naming it: no "serves" line, no passes
// of a client against nobody.
TEST(RunScript, ATestWorkerThatEndsBeforeServingFailsTheRunAtOnce) {
  struct Case {
    const char* name;
    const char* worker;  // the test role's part of the stand-in
    const char* file;    // the file the run names, in the stack's logs
  };
  // A worker that refuses its start says why on its standard error alone,
  // before it logs anything; one that ends later says so in its log.
  const Case cases[] = {
      {"refused", "echo 'Controller process needs a non-empty worker UUID' >&2; exit 2",
       "test.stderr"},
      {"ended", "echo 'E1219 12:00:00.000000  7 main.cc:1] cannot listen' >\"$log_dir/kuv-worker.INFO\"; exit 255",
       "kuv-worker.INFO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = OwnTempPath(std::string("run-script-test-worker-") + c.name);
    fs::remove_all(dir);
    fs::create_directories(dir / "records");
    InstallRunStandins(dir);
    std::string error;
    const std::string code = DemonstrationCode(dir, dir / "stack", false);
    const std::string wrapped =
        code.substr(0, code.rfind("run_demonstration")) +
        "worker=" + (dir / "bin/worker-or-test").string() + "; run_demonstration /nonexistent";
    ASSERT_TRUE(kuv::testing::InstallScript(dir / "bin/worker-or-test",
                                            std::string("#!/bin/bash\nfor a in \"$@\"; do case $a in "
                                                        "--log_dir=*) log_dir=${a#*=} ;; esac; done\n"
                                                        "case \" $* \" in *' --worker_type=test '*) ") +
                                                c.worker + " ;; esac\nexec " + (dir / "bin/kuv-worker").string() +
                                                " \"$@\"\n",
                                            &error))
        << error;
    const auto r = Sourced("scripts/run", wrapped);
    EXPECT_NE(r.exit_code, 0) << r.output;
    const fs::path named = fs::canonical(dir / "stack") / "logs" / c.file;
    EXPECT_THAT(r.output, HasSubstr("did not begin serving; the end of its log " + named.string() + ":\n"))
        << r.output;
    const std::string line = kuv::testing::ReadText(named);
    ASSERT_FALSE(line.empty()) << named << " holds nothing";
    EXPECT_THAT(r.output, HasSubstr("    " + line)) << r.output;
    EXPECT_THAT(r.output, Not(HasSubstr("serves TestRpcService"))) << r.output;
    EXPECT_THAT(r.output, Not(HasSubstr("client worker:"))) << r.output;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

// The stand-in stack server of folder `stack` (InstallRunStandins), when it
// still runs: ended with SIGKILL, so that a test that failed half-way
// leaves none behind. It is known by its name, which holds the folder.
void EndFakeServer(const fs::path& stack) {
  int pid = 0;
  if (!absl::SimpleAtoi(absl::StripAsciiWhitespace(kuv::testing::ReadText(stack / "server.pid")), &pid)) return;
  std::string cmdline = kuv::testing::ReadText("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  if (absl::StartsWith(cmdline, "kuv-fake-server " + stack.string() + " ")) ::kill(pid, SIGKILL);
}

// SIGKILL to scripts/run alone, while the client runs its passes: its
// demonstration goes on (the launcher, the workers and tools) and keeps the
// stack folder, so a second run on the folder is refused while it lives and
// no stop of another run reaches its stack; once it has ended, its stack
// stopped by its own launcher, the folder is free and the next run runs.
TEST(RunScript, ARunKilledAloneKeepsItsFolderUntilWhatItStartedHasEnded) {
  const fs::path dir = OwnTempPath("run-script-killed-alone");
  fs::remove_all(dir);
  fs::create_directories(dir / "records");
  InstallRunStandins(dir);
  const fs::path stack = dir / "stack";
  absl::Cleanup end_server = [&] { EndFakeServer(stack); };
  const fs::path until = dir / "records/client-done";
  kuv::testing::ServerProcess first;  // its group keeps what the script started
  std::string error;
  ASSERT_TRUE(first.Spawn({"/bin/bash",
                           {"-c", "export FAKE_CLIENT_UNTIL=" + until.string() + "; source \"$0\" && " +
                                      DemonstrationCode(dir, stack, true),
                            kSourceDir + "/scripts/run"},
                           (dir / "first.log").string(), dir.string(), false},
                          &error))
      << error;
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return fs::exists(dir / "records/client-running"); },
                                    std::chrono::seconds(60)))
      << kuv::testing::ReadText(dir / "first.log");
  ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
  // Left unreaped (a zombie keeps its group's id): what it started goes
  // with that group when the test ends.
  ASSERT_TRUE(kuv::testing::WaitFor(
      [&] {
        const std::string stat = kuv::testing::ReadText("/proc/" + std::to_string(first.pid()) + "/stat");
        return stat.find(") Z ") != std::string::npos;
      },
      std::chrono::seconds(20)));
  int server = 0;
  ASSERT_TRUE(absl::SimpleAtoi(absl::StripAsciiWhitespace(kuv::testing::ReadText(stack / "server.pid")), &server));
  const std::string server_start = ReadProcStat(server).start;

  const auto second = Sourced("scripts/run", DemonstrationCode(dir, stack, false));
  EXPECT_EQ(second.exit_code, 1) << second.output;
  EXPECT_THAT(second.output, HasSubstr("scripts/run: another run uses the stack folder " + stack.string() +
                                       " (KUV_STACK_DIR); wait for it or choose another\n"));
  const ProcStat now = ReadProcStat(server);
  EXPECT_TRUE(now.start == server_start && now.state != "Z") << "the first run's stack was stopped under it";

  Write(until, "");
  EXPECT_TRUE(kuv::testing::WaitFor([&] { return LockFree(stack / "run.lock"); },
                                    std::chrono::seconds(60)))
      << kuv::testing::ReadText(dir / "first.log");
  EXPECT_TRUE(Gone(server, server_start));
  EXPECT_THAT(kuv::testing::ReadText(dir / "first.log"), HasSubstr("se_datastore worker stopped"))
      << "it ran to its end";
  const auto third = Sourced("scripts/run", DemonstrationCode(dir, stack, false));
  EXPECT_EQ(third.exit_code, 0) << third.output;
  EXPECT_THAT(third.output, HasSubstr("13 passes; client worker exited with status 0\n"));
  EXPECT_THAT(third.output, Not(HasSubstr("stopping it")));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Inside a PID namespace, where a pid whose process ended is handed to the
// next process at once: the workers and tools of a demonstration end one
// after the other, and a decoy takes up each pid as it is freed (made by
// the last tool, and by the stack's stop for the demonstration's own pid);
// then SIGTERM to the run while its stack stops. Neither the end of the
// demonstration nor the signal reaches a decoy: a run signals only what it
// started, while it still runs as that.
TEST(RunScript, NoProcessOnThePidOfOneThatEndedIsSignalled) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace (unshare --pid)";
  const fs::path dir = OwnTempPath("run-script-decoys");
  fs::remove_all(dir);
  fs::create_directories(dir / "records");
  InstallRunStandins(dir);
  const fs::path records = dir / "records";
  std::string error;
  ASSERT_TRUE(kuv::testing::InstallScript(dir / "bin/decoys.sh", kuv::testing::kDecoyFunctions, &error)) << error;
  // The last tool: a decoy on the pid of each worker and tool that has
  // ended by now (all but the se_datastore worker). Once a decoy has moved
  // the namespace's next pid back, a short-lived process of the running
  // worker may stand on a freed pid for a moment: a pid is passed over only
  // while it stays taken.
  ASSERT_TRUE(kuv::testing::InstallScript(dir / "bin/sds-decoys", "#!/bin/bash\nsource " +
                                                                      (dir / "bin/decoys.sh").string() + R"sh(
for p in $(awk '$1 == "start" {print $3}' "$FAKE_RECORDS/workers") $(awk '{print $2}' "$FAKE_RECORDS/aws" "$FAKE_RECORDS/tools"); do
  for _ in $(seq 40); do [ -e "/proc/$p" ] || break; sleep 0.05; done
  [ -e "/proc/$p" ] || decoy_on "$p"
done
echo "decoys made: $(wc -l <"$DECOYS")"
)sh",
                                          &error))
      << error;
  std::string code = DemonstrationCode(dir, dir / "stack", false);
  const std::string tool = "sds_demo=" + (dir / "bin/demo-tool").string();
  ASSERT_NE(code.find(tool), std::string::npos);
  code.replace(code.find(tool), tool.size(), "sds_demo=" + (dir / "bin/sds-decoys").string());
  const std::string script =
      std::string(kuv::testing::kDecoyFunctions) + "export DECOYS=" + (dir / "decoys").string() +
      " FAKE_DECOY_ON_DEMO=" + (dir / "bin/decoys.sh").string() + "\n" +
      "bash -c 'source \"$0\" && " + code + "' " + kSourceDir + "/scripts/run >" + (dir / "demo.log").string() +
      " 2>&1 & run=$!\n"
      "for i in $(seq 1200); do [ -e " + (records / "decoy-ready").string() +
      " ] && break; kill -0 $run || break; sleep 0.05; done\n"
      "kill -TERM $run\n"
      ": >" + (records / "go").string() + "\n"
      "wait $run; echo \"run: $?\"\n"
      "cat " + (dir / "demo.log").string() + "\n"
      "decoys_report\n";
  const std::string output = kuv::testing::RunInPidNamespace(dir.string(), script, std::chrono::seconds(180));
  EXPECT_THAT(output, HasSubstr("decoys made: 7\n"));  // test, client, proxy, cloud connector, AWS, two tools
  EXPECT_THAT(output, HasSubstr("run: 143\n"));
  EXPECT_THAT(output, HasSubstr("scripts/run: stopped by SIGTERM; the stack in "));
  kuv::testing::ExpectDecoysUntouched(output, 8);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// SIGTERM to the run during the build, whose compiler takes a while to end
// after the others did; meanwhile decoys take up the pids of the build
// script, cmake and ninja. The run waits for the compiler, not for what
// now stands on the others' pids, and signals none of those.
TEST(RunScript, AStoppedBuildIsWaitedForAsItsOwnProcessesNotByTheirPids) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace (unshare --pid)";
  const fs::path dir = OwnTempPath("run-script-build-decoys");
  fs::remove_all(dir);
  fs::create_directories(dir / "records");
  const fs::path tree = InstallRunTree(dir);
  const fs::path records = dir / "records";
  const std::string env = "FAKE_RECORDS=" + records.string() + " FAKE_BIN=" + (dir / "bin").string() +
                          " KUV_STACK_DIR=" + (dir / "stack").string() + " TMPDIR=" + dir.string() +
                          " FAKE_SLOW_BUILD=1 FAKE_LINGERING_COMPILER=1";
  const std::string script =
      std::string(kuv::testing::kDecoyFunctions) + "export DECOYS=" + (dir / "decoys").string() + "\n" +
      "env " + env + " " + (tree / "scripts/run").string() + " >" + (dir / "build-run.log").string() + " 2>&1 & run=$!\n"
      "for i in $(seq 1200); do [ -e " + (records / "building").string() + " ] && break; sleep 0.05; done\n"
      "kill -TERM $run\n"
      "for what in build cmake ninja; do\n"
      "  p=$(awk -v w=$what '$1 == w {print $2}' " + (records / "build").string() + ")\n"
      "  for i in $(seq 1200); do [ -e /proc/$p ] || break; sleep 0.05; done\n"
      "  decoy_on $p\n"
      "done\n"
      ": >" + (records / "compiler-go").string() + "\n"
      "wait $run; echo \"run: $?\"\n"
      "cat " + (dir / "build-run.log").string() + "\n"
      "decoys_report\n";
  const std::string output = kuv::testing::RunInPidNamespace(dir.string(), script, std::chrono::seconds(120));
  EXPECT_THAT(output, HasSubstr("run: 143\n"));
  EXPECT_THAT(output, HasSubstr("scripts/run: stopped by SIGTERM during the build; the build is stopped\n"));
  kuv::testing::ExpectDecoysUntouched(output, 3);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// An operator's wrapper holds a lock around a --role run (`flock LOCK
// scripts/run --role test`, as CI and cron jobs wrap their commands), on a
// real stack with a real worker: once the run has ended the lock is free,
// while the stack stays up as --role stacks do, since its servers hold no
// descriptor of the processes that started them.
// A checkout as an operator has it, in `tree`, with this build's programs
// and a scripts/build that has nothing to do: scripts/run itself, and this
// checkout's platform/ (or, with `platform` given, that copy of it).
void InstallRealRunTree(const fs::path& tree, const fs::path& platform = kSourceDir + "/platform") {
  const std::string worker = KUV_WORKER_BIN;
  const std::string build_dir = worker.substr(0, worker.rfind('/'));
  fs::create_directories(tree / "scripts");
  fs::create_directories(tree / "build");
  fs::create_symlink(kSourceDir + "/scripts/run", tree / "scripts/run");
  fs::create_symlink(platform, tree / "platform");
  fs::create_symlink(kSourceDir + "/schemas", tree / "schemas");  // the redis scripts' index is encoded from them
  fs::create_symlink(worker, tree / "build/kuv-worker");
  fs::create_symlink(build_dir + "/kuv-refcache", tree / "build/kuv-refcache");
  std::string error;
  EXPECT_TRUE(kuv::testing::InstallScript(tree / "scripts/build", "#!/bin/bash\nexit 0\n", &error)) << error;
}

TEST(RunScript, ALockAroundARoleRunIsFreeOnceTheRunEndsAndItsStackStaysUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace (unshare --pid)";
  std::string error;
  const std::string base = kuv::testing::MakeTestDir("kuv-stack-role-lock-", &error);
  ASSERT_FALSE(base.empty()) << error;
  ::chmod(base.c_str(), 0755);  // PostgreSQL, run as `postgres`, reaches its folder
  const fs::path tree = fs::path(base) / "tree";
  ASSERT_NO_FATAL_FAILURE(InstallRealRunTree(tree));
  const std::string d = base + "/stack", lock = base + "/operator.lock", out = base + "/role.log";
  const std::string script =
      "export KUV_STACK_DIR=" + d + "\n"
      "flock " + lock + " " + (tree / "scripts/run").string() + " --role test >" + out + " 2>&1 & wrapper=$!\n"
      "for i in $(seq 2400); do grep -qs 'Entering Main Event Loop' " + out + " && break; "
      "kill -0 $wrapper || break; sleep 0.05; done\n"
      // The run became the worker: the wrapper's child.
      "kill -TERM $(cat /proc/$wrapper/task/*/children)\n"
      "wait $wrapper; echo \"run: $?\"\n"
      "for i in $(seq 600); do flock -n " + lock + " true && { echo 'lock free'; break; }; sleep 0.05; done\n"
      "echo \"up: $(" + kSourceDir + "/platform/local-stack status --dir " + d + " | grep -c ' up ')\"\n"
      "tail -n 5 " + out + "\n";
  const std::string output = kuv::testing::RunInPidNamespace(base, script, std::chrono::seconds(240));
  EXPECT_THAT(output, HasSubstr("run: 0\n"));
  EXPECT_THAT(output, HasSubstr("lock free\n"));
  EXPECT_THAT(output, HasSubstr("up: 8\n"));
  kuv::testing::RemoveTestDir(base);
}

// --role runs as an operator runs them, in several terminals on one shared
// stack folder, with real stacks and workers: two started together on a
// folder with no stack yet both serve on the one stack the first started;
// a third run's start cut short by SIGINT, SIGTERM or SIGHUP (to its group
// or to the script alone), a fourth's that meets a frozen server, and a run
// from a checkout whose table layout differs each end with their one line,
// and none of them takes the stack from the first two: all 8 servers up on
// the ports they started with, and the first two's workers answer a
// client's calls. The stop command the runs print, run while both live,
// is refused, naming them.
TEST(RunScript, RoleRunsNeverTakeTheirSharedStackFromEachOther) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace (unshare --pid)";
  std::string error;
  const std::string base = kuv::testing::MakeTestDir("kuv-stack-role-shared-", &error);
  ASSERT_FALSE(base.empty()) << error;
  ::chmod(base.c_str(), 0755);  // PostgreSQL, run as `postgres`, reaches its folder
  const fs::path tree = fs::path(base) / "tree";
  ASSERT_NO_FATAL_FAILURE(InstallRealRunTree(tree));
  // Another checkout, whose table layout differs.
  const fs::path other_platform = fs::path(base) / "platform";
  fs::copy(kSourceDir + "/platform", other_platform, fs::copy_options::recursive);
  std::ofstream(other_platform / "postgres/tables.sql", std::ios::app) << "-- another layout\n";
  const fs::path other = fs::path(base) / "other";
  ASSERT_NO_FATAL_FAILURE(InstallRealRunTree(other, other_platform));
  const std::string d = base + "/stack";
  const std::string script =
      "set -m\n"
      "T=" + tree.string() + "; O=" + other.string() + "; d=" + d + "; b=" + base + "\n"
      "up() { $T/platform/local-stack status --dir $d 2>/dev/null | grep -c ' up '; }\n"
      "serving() { grep -aqs 'Entering Main Event Loop' \"$1\"; }\n"
      "kept() { [ \"$(cat $d/ports)\" = \"$ports\" ] && echo 'same ports' || echo 'other ports'; }\n"
      "export KUV_STACK_DIR=$d\n"
      // until_or_ended PIDS -- CHECK...: waits until CHECK holds, or one of
      // PIDS has ended (then a last look at CHECK).
      "until_or_ended() { local p=(); while [ \"$1\" != -- ]; do p+=($1); shift; done; shift\n"
      "  until \"$@\"; do kill -0 ${p[@]} 2>/dev/null || { \"$@\"; return; }; sleep 0.05; done; }\n"
      "both_serve() { serving $b/a.log && serving $b/b.log; }\n"
      "starting() { ! flock -n $d/stack.lock true; }\n"
      // The client's log may not exist yet (its job's redirection has not
      // run): no count then, which is no pass, and nothing on stderr.
      "passes() { local n; n=$(grep -ac 'test_service.cc:[0-9]*\\] [0-9]*: ' $b/client.log 2>/dev/null)\n"
      "  [ \"${n:-0}\" -ge 3 ]; }\n"
      "$T/scripts/run --role test >$b/a.log 2>&1 & a=$!\n"
      "$T/scripts/run --role test >$b/b.log 2>&1 & b2=$!\n"
      "until_or_ended $a $b2 -- both_serve\n"
      "serving $b/a.log && serving $b/b.log && echo 'both serve'\n"
      "echo \"uuids: $(grep -aho 'runs as worker uuid [a-z0-9-]*' $b/a.log $b/b.log | sed 's/.* //' | sort | "
      "tr '\\n' ' ')\"\n"
      "grep -ah 'table layout changed' $b/a.log $b/b.log\n"
      "ports=$(cat $d/ports)\n"
      // The stop command they print, while both run: refused, naming them.
      "pids=$(printf '%s\\n' $a $b2 | sort -n | paste -sd ' ' | sed 's/ /, /')\n"
      "$T/platform/local-stack stop --dir $d >$b/stop.log 2>&1; st=$?\n"
      "grep -q \"is used by 2 runs (pids $pids) that hold its folder\" $b/stop.log && echo \"printed stop: $st, named\"\n"
      "echo \"after the printed stop: up $(up), $(kept)\"\n"
      "grep -aqs 'uses it too (pid' $b/a.log $b/b.log && echo 'told of the other run'\n"
      // The start of a run that joins: cut short by each signal.
      "for c in INT:- TERM: HUP:- HUP:; do sig=${c%:*}; to=${c#*:}\n"
      "  $T/scripts/run --role test >$b/c.log 2>&1 & c=$!\n"
      "  until_or_ended $c -- starting\n"
      "  kill -$sig -- $to$c\n"
      "  wait $c; st=$?; [ -n \"$to\" ] && to='the group' || to='the script'\n"
      "  echo \"SIG$sig to $to: $st, up $(up), $(kept)\"\n"
      "  grep -a '^scripts/run: ' $b/c.log\n"
      "done\n"
      "r=$(head -n 1 $d/datastore_locks/redis.pid); kill -STOP $r\n"
      "$T/scripts/run --role test >$b/f.log 2>&1; echo \"frozen server: $?\"; kill -CONT $r\n"
      "grep -a '^local-stack: \\|^scripts/run: ' $b/f.log\n"
      "echo \"after the frozen server: up $(up), $(kept)\"\n"
      "$O/scripts/run --role test >$b/l.log 2>&1; echo \"other layout: $?\"\n"
      "grep -a '^scripts/run: ' $b/l.log\n"
      "kill -0 $a && kill -0 $b2 && echo 'first two still run'\n"
      // Their calls still answered: a client run's passes.
      // (Its log is looked at only while the run lives or once it has
      // ended, never taken as it is the moment it started.)
      "$T/scripts/run --role client >$b/client.log 2>&1 & cl=$!\n"
      "if until_or_ended $cl -- passes; then echo 'client passes answered'; else wait $cl; "
      "echo \"client ended: $?\"; tail -n 5 $b/client.log; fi\n"
      "echo \"at the end: up $(up), $(kept)\"\n";
  const std::string output = kuv::testing::RunInPidNamespace(base, script, std::chrono::seconds(900));
  const std::string stopped =
      " before its worker started; of the stack in " + d + ", what this run started is stopped and what ran before "
      "is left up\n";
  for (const std::string& line :
       {std::string("both serve\n"), std::string("uuids: test-1 test-2 \n"),
        std::string("printed stop: 1, named\nafter the printed stop: up 8, same ports\ntold of the other run\n"),
        "SIGINT to the group: 130, up 8, same ports\nscripts/run: stopped by SIGINT" + stopped,
        "SIGTERM to the script: 143, up 8, same ports\nscripts/run: stopped by SIGTERM" + stopped,
        "SIGHUP to the group: 129, up 8, same ports\nscripts/run: stopped by SIGHUP" + stopped,
        "SIGHUP to the script: 129, up 8, same ports\nscripts/run: stopped by SIGHUP" + stopped,
        std::string("frozen server: 1\nlocal-stack: datastore_locks (pid "),
        std::string(" but did not answer within 10 s (frozen, or overloaded); it is left as it is\n"
                    "after the frozen server: up 8, same ports\n"),
        "other layout: 1\nscripts/run: the stack in " + d +
            " is used by other --role runs; its table layout differs: stop them first\n",
        std::string("first two still run\nclient passes answered\nat the end: up 8, same ports\n")}) {
    EXPECT_THAT(output, HasSubstr(line)) << output;
  }
  EXPECT_THAT(output, Not(HasSubstr("table layout changed"))) << output;
  kuv::testing::RemoveTestDir(base);
}

// Another local user: a uid of its own (no account is needed), as whom a
// test makes what a hostile user of the machine makes in the temporary
// folder before this user's runs come.
constexpr char kOtherUid[] = "47119";
kuv::testing::ProcessResult AsOtherUser(const std::string& code) {
  return kuv::testing::RunProcess({"/usr/bin/setpriv", std::string("--reuid=") + kOtherUid,
                                   std::string("--regid=") + kOtherUid, "--clear-groups", "/bin/bash", "-c", code});
}

// A world-writable sticky folder of the test's own, standing for the
// system's temporary folder, and a file of this user's that nothing may
// change ("victim").
struct SharedTemp {
  explicit SharedTemp(const std::string& name) : dir(OwnTempPath(name)) {
    fs::remove_all(dir);
    fs::create_directories(dir / "tmp");
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(dir / "tmp", fs::perms::all | fs::perms::sticky_bit);
    Write(victim(), "precious\n");
  }
  ~SharedTemp() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path tmp() const { return dir / "tmp"; }
  fs::path victim() const { return dir / "victim"; }
  const fs::path dir;
};

// Runs of the demonstration (with stand-ins) in their default folder, in a
// temporary folder where another user came first: the lock beside the
// folder a FIFO, the pid and stop files links to this user's file, a pid
// file naming a process tree of that user's (written while the run starts,
// then SIGINT to the run), the folder itself that user's, or a link of
// theirs named as KUV_STACK_DIR. A run trusts none of it: it runs in a
// folder of its own (mode 0700) whatever stands beside it, signals nothing
// of the other user's, and is refused with one line a folder it cannot
// trust; nothing hangs and the file stays as it was.
TEST(RunScript, NothingAnotherUserMadeInTheTemporaryFolderIsTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to be another user (setpriv)";
  // The default folder is named after this user's uid.
  const std::string mine = "/kuv-run-stack-" + std::to_string(::geteuid());
  {
    SCOPED_TRACE("files beside the folder");
    SharedTemp shared("run-script-other-beside");
    const fs::path& dir = shared.dir;
    fs::create_directories(dir / "records");
    const fs::path tree = InstallRunTree(dir);
    const std::string t = shared.tmp().string(), v = shared.victim().string();
    ASSERT_EQ(AsOtherUser("mkfifo " + t + mine + ".lock && ln -s " + v + " " + t + mine + ".demo.pid && ln -s " + v +
                          " " + t + mine + ".demo.stop")
                  .exit_code,
              0);
    kuv::testing::ServerProcess run;
    // (The stand-in stack does not set the stack's KUV_ROOT, as the real one does.)
    ASSERT_NO_FATAL_FAILURE(
        SpawnRun(run, dir, tree, {"TMPDIR=" + t, "KUV_STACK_DIR=", "KUV_ROOT=" + t + mine + "/root"}));
    const int status = run.WaitExit(std::chrono::seconds(120));
    const std::string out = kuv::testing::ReadText(dir / "run.log");
    ASSERT_NE(status, -1) << "the run did not end:\n" << out;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_THAT(out, HasSubstr("13 passes; client worker exited with status 0\n"));
    EXPECT_EQ(kuv::testing::ReadText(shared.victim()), "precious\n");
    struct stat st {};
    ASSERT_EQ(::stat((t + mine).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0067, 0u) << std::oct << st.st_mode;
  }
  {
    SCOPED_TRACE("a pid file naming another user's processes");
    SharedTemp shared("run-script-other-pids");
    const fs::path& dir = shared.dir;
    fs::create_directories(dir / "records");
    const fs::path tree = InstallRunTree(dir);
    const std::string t = shared.tmp().string();
    // The other user's process tree: a shell and two children.
    kuv::testing::ServerProcess decoys;
    std::string error;
    ASSERT_TRUE(decoys.Spawn({"/usr/bin/setpriv",
                              {std::string("--reuid=") + kOtherUid, std::string("--regid=") + kOtherUid,
                               "--clear-groups", "/bin/bash", "-c",
                               "sleep 600 & sleep 600 & echo $$ $(cut -d' ' -f22 /proc/$$/stat) >" + t +
                                   "/tree; wait"},
                              (dir / "decoys.log").string(), "/", false},
                             &error))
        << error;
    ASSERT_TRUE(kuv::testing::WaitFor([&] { return !kuv::testing::ReadText(shared.tmp() / "tree").empty(); },
                                      std::chrono::seconds(20)));
    std::vector<pid_t> tree_pids = {decoys.pid()};
    ASSERT_TRUE(kuv::testing::WaitFor(
        [&] {
          const auto r = kuv::testing::RunProcess({"/usr/bin/pgrep", "-P", std::to_string(decoys.pid())});
          return std::count(r.output.begin(), r.output.end(), '\n') == 2;
        },
        std::chrono::seconds(20)));
    for (absl::string_view line :
         absl::StrSplit(kuv::testing::RunProcess({"/usr/bin/pgrep", "-P", std::to_string(decoys.pid())}).output, '\n',
                        absl::SkipEmpty())) {
      int pid = 0;
      if (absl::SimpleAtoi(line, &pid)) tree_pids.push_back(pid);
    }
    kuv::testing::ServerProcess run;
    ASSERT_NO_FATAL_FAILURE(SpawnRun(run, dir, tree, {"TMPDIR=" + t, "KUV_STACK_DIR=", "FAKE_SLOW_START=1"}));
    ASSERT_TRUE(kuv::testing::WaitFor([&] { return fs::exists(dir / "records/starting"); }, std::chrono::seconds(60)))
        << kuv::testing::ReadText(dir / "run.log");
    ASSERT_EQ(AsOtherUser("cp " + t + "/tree " + t + mine + ".demo.pid").exit_code, 0);
    ::kill(run.pid(), SIGINT);
    const int status = run.WaitExit(std::chrono::seconds(60));
    const std::string out = kuv::testing::ReadText(dir / "run.log");
    ASSERT_NE(status, -1) << "the run did not end:\n" << out;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << out;
    for (pid_t pid : tree_pids) {
      const std::string stat = kuv::testing::ReadText("/proc/" + std::to_string(pid) + "/stat");
      EXPECT_TRUE(!stat.empty() && stat.find(") Z ") == std::string::npos) << pid << " was signalled";
    }
  }
  {
    SCOPED_TRACE("the folder of another user");
    SharedTemp shared("run-script-other-folder");
    const fs::path& dir = shared.dir;
    fs::create_directories(dir / "records");
    const fs::path tree = InstallRunTree(dir);
    const std::string t = shared.tmp().string();
    ASSERT_EQ(AsOtherUser("mkdir -m 777 " + t + mine + " && ln -s " + dir.string() + " " + t + "/named").exit_code, 0);
    // Under this user's default name: passed over, with its cause, for the
    // next name.
    {
      kuv::testing::ServerProcess run;
      ASSERT_NO_FATAL_FAILURE(
          SpawnRun(run, dir, tree, {"TMPDIR=" + t, "KUV_STACK_DIR=", "KUV_ROOT=" + t + mine + "-2/root"}));
      const int status = run.WaitExit(std::chrono::seconds(120));
      const std::string out = kuv::testing::ReadText(dir / "run.log");
      ASSERT_NE(status, -1) << "the run did not end:\n" << out;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
      EXPECT_TRUE(absl::StartsWith(out, "the stack folder " + t + mine + " belongs to another user (uid " + kOtherUid +
                                            "): this run runs in " + t + mine + "-2\n"))
          << out;
    }
    // Named: refused.
    {
      kuv::testing::ServerProcess run;
      ASSERT_NO_FATAL_FAILURE(SpawnRun(run, dir, tree, {"TMPDIR=" + t, "KUV_STACK_DIR=" + t + "/named"}));
      const int status = run.WaitExit(std::chrono::seconds(60));
      const std::string out = kuv::testing::ReadText(dir / "run.log");
      ASSERT_NE(status, -1) << "the run did not end:\n" << out;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << out;
      EXPECT_EQ(out, "scripts/run: the stack folder " + t + "/named is a link that another user made (uid " + kOtherUid +
                         "): choose another (KUV_STACK_DIR)\n");
    }
    EXPECT_TRUE(fs::is_empty(t + mine));
  }
}

// Every user of a machine runs the README's commands as written: the
// default folders are named after the user's uid, so root's (0710, group
// postgres, which a plain user cannot enter) is none of theirs; one that
// another user made first under this user's name is passed over for the
// next, saying why; and a refusal names the true cause.
TEST(RunScript, EachUserHasDefaultStackFoldersOfTheirOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to be another user (setpriv)";
  SharedTemp shared("run-script-users");
  const std::string t = shared.tmp().string();
  for (const std::string& root_made : {t + "/kuv-run-stack-0", t + "/kuv-run-role-stack-" + kOtherUid}) {
    fs::create_directories(root_made);
    ASSERT_EQ(kuv::testing::RunProcess({"/bin/bash", "-c", "chgrp postgres " + root_made + " && chmod 710 " + root_made})
                  .exit_code,
              0);
  }
  const auto r = AsOtherUser(
      "source " + kSourceDir + "/scripts/run && default_stack_dir=1 && claim_stack_dir " + t +
      "/kuv-run-stack-$EUID && echo \"demo $KUV_STACK_DIR ($skipped_stack_dir)\" && (claim_stack_dir " + t +
      "/kuv-run-role-stack-$EUID shared && echo \"role $KUV_STACK_DIR: $skipped_stack_dir\"); default_stack_dir=0; "
      "claim_stack_dir " + t + "/kuv-run-stack-0 only || echo refused");
  const std::string other = std::string(kOtherUid);
  EXPECT_EQ(r.output, "demo " + t + "/kuv-run-stack-" + other + " ()\nrole " + t + "/kuv-run-role-stack-" + other +
                          "-2: the stack folder " + t + "/kuv-run-role-stack-" + other +
                          " belongs to another user (uid 0)\nscripts/run: the stack folder " + t +
                          "/kuv-run-stack-0 belongs to another user (uid 0): choose another (KUV_STACK_DIR)\nrefused\n");
}

// A stack folder inside a folder that another local user can write (one
// of theirs, or one open to all without the sticky bit of the temporary
// folder), as a shared project folder is: that user can rename the folder
// once it has been looked at and put one of theirs in its place (with links
// to this user's files, a pid file naming their processes, a port list
// that is shell text). Every entry point refuses such a folder, and one
// below it however deep, with one line naming the folder that fails,
// before it reads, writes, signals or starts anything.
TEST(RunScript, AStackFolderInAFolderAnotherUserCanWriteIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to be another user (setpriv)";
  SharedTemp shared("run-script-other-above");
  const fs::path& dir = shared.dir;
  fs::create_directories(dir / "records");
  const fs::path tree = InstallRunTree(dir);
  const std::string t = shared.tmp().string();
  ASSERT_EQ(AsOtherUser("mkdir -m 755 " + t + "/theirs").exit_code, 0);
  fs::create_directories(shared.tmp() / "open/deep");
  fs::permissions(shared.tmp() / "open", fs::perms::all);
  struct Case {
    std::string stack, above, why;
  };
  const std::vector<Case> cases = {
      {t + "/theirs/stack", t + "/theirs", "belongs to another user (uid " + std::string(kOtherUid) + ")"},
      {t + "/open/stack", t + "/open", "can be written by other users (mode 777)"},
      {t + "/open/deep/stack", t + "/open", "can be written by other users (mode 777)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stack);
    // The operator's own folder, made before.
    fs::create_directories(c.stack);
    fs::permissions(c.stack, fs::perms::owner_all);
    const std::string inside = " is inside " + c.above + ", which " + c.why;
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--role", "test"}}) {
      SCOPED_TRACE(args.empty() ? "demonstration" : "--role");
      kuv::testing::ServerProcess run;
      ASSERT_NO_FATAL_FAILURE(SpawnRun(run, dir, tree, {"KUV_STACK_DIR=" + c.stack}, args));
      const int status = run.WaitExit(std::chrono::seconds(60));
      const std::string out = kuv::testing::ReadText(dir / "run.log");
      ASSERT_NE(status, -1) << "the run did not end:\n" << out;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << out;
      EXPECT_EQ(out, "scripts/run: the stack folder " + c.stack + inside + ": choose another (KUV_STACK_DIR)\n");
    }
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"start", "--free-ports"}, {"run", "--free-ports", "--", "touch", (dir / "ran").string()},
          {"stop"}, {"env"}}) {
      SCOPED_TRACE(args.front());
      std::vector<std::string> argv = {kSourceDir + "/platform/local-stack", args.front(), "--dir", c.stack};
      argv.insert(argv.end(), args.begin() + 1, args.end());
      const auto r = kuv::testing::RunProcess(argv, std::chrono::seconds(60));
      EXPECT_EQ(r.exit_code, 1) << r.output;
      EXPECT_EQ(r.output, "local-stack: the run folder " + c.stack + inside + ": choose another --dir\n");
    }
    EXPECT_TRUE(fs::is_empty(c.stack)) << c.stack;
  }
  EXPECT_FALSE(fs::exists(dir / "ran"));
  EXPECT_FALSE(fs::exists(dir / "records/stack")) << "a stack was started";
  EXPECT_FALSE(fs::exists(dir / "records/workers")) << "a worker was started";
}

// A name of a stack folder's path that another user flips between a link
// to a file and a link to a folder of theirs (or removes and makes again)
// as the folder is claimed: nothing is ever made in their folder, whatever
// the claim meets; each claim is taken or refused.
TEST(RunScript, NothingIsMadeOnAPathThatAnotherUserFlipsAsItIsLookedAt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to be another user (setpriv)";
  SharedTemp shared("run-script-flipped-path");
  const std::string t = shared.tmp().string();
  ASSERT_EQ(AsOtherUser("mkdir -m 777 " + t + "/theirs && touch " + t + "/afile && ln -s " + t + "/afile " + t +
                        "/flip")
                .exit_code,
            0);
  kuv::testing::ServerProcess flipper;
  std::string error;
  ASSERT_TRUE(flipper.Spawn({.program = "/usr/bin/setpriv",
                             .args = {std::string("--reuid=") + kOtherUid, std::string("--regid=") + kOtherUid,
                                      "--clear-groups", "/bin/bash", "-c",
                                      "while :; do ln -sfn " + t + "/theirs " + t + "/flip; ln -sfn " + t + "/afile " +
                                          t + "/flip; done"},
                             .log_file = (shared.dir / "flipper.log").string(),
                             .work_dir = "/",
                             .as_postgres_user = false},
                            &error))
      << error;
  const auto claims = Sourced("platform/files.bash",
                              "for i in $(seq 80); do own_folder " + t +
                                  "/flip/way/stack || echo \"$folder_refusal\"; done; echo claimed");
  flipper.Kill();
  EXPECT_TRUE(absl::EndsWith(claims.output, "claimed\n")) << claims.output;
  EXPECT_FALSE(fs::exists(shared.tmp() / "theirs/way")) << claims.output;
  EXPECT_THAT(claims.output, Not(HasSubstr("()"))) << claims.output;
}

// As root, a stack folder below a folder that user postgres cannot pass (a
// home folder of mode 0750) is refused by the folder checks, naming that
// folder, before anything starts.
TEST(RunScript, AStackFolderPostgreSQLCannotReachIsRefusedNamingTheFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (PostgreSQL runs as user postgres only for root)";
  const fs::path dir = OwnTempPath("run-script-closed-home");
  fs::remove_all(dir);
  fs::create_directories(dir / "home");
  fs::permissions(dir / "home", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const std::string closed = (dir / "home").string(), s = (dir / "home/stack").string();
  const std::string why = " is inside " + closed + ", which PostgreSQL (run as user postgres) cannot pass (mode 750)";
  const auto status = kuv::testing::RunProcess({kSourceDir + "/platform/local-stack", "status", "--dir", s});
  EXPECT_EQ(status.exit_code, 1) << status.output;
  EXPECT_EQ(status.output, "local-stack: the run folder " + s + why + ": choose another --dir\n");
  const auto claim = Sourced("scripts/run", "claim_stack_dir \"" + s + "\" only && echo taken");
  EXPECT_EQ(claim.exit_code, 1) << claim.output;
  EXPECT_EQ(claim.output, "scripts/run: the stack folder " + s + why + ": choose another (KUV_STACK_DIR)\n");
  // The default folders there: one refusal, for all nine, and none made.
  const std::string d = closed + "/kuv-run-stack-0";
  const auto defaults = Sourced("scripts/run", "default_stack_dir=1; claim_stack_dir \"" + d + "\" && echo taken");
  EXPECT_EQ(defaults.exit_code, 1) << defaults.output;
  EXPECT_EQ(defaults.output, "scripts/run: the stack folder " + d + " is inside " + closed +
                                 ", which PostgreSQL (run as user postgres) cannot pass (mode 750): choose another "
                                 "(KUV_STACK_DIR)\n");
  EXPECT_TRUE(fs::is_empty(dir / "home"));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Local users and groups made for a trial of the folder checks, removed
// again (in the reverse order) when the object goes, whatever the test's
// outcome. Each command is retried while another process holds the
// account files' lock (the suite runs 4 at once).
class LocalAccounts {
 public:
  LocalAccounts() = default;
  LocalAccounts(const LocalAccounts&) = delete;
  LocalAccounts& operator=(const LocalAccounts&) = delete;
  ~LocalAccounts() {
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) Retried(*it);
  }

  // useradd/groupadd with `args`, the account's name last; undone by
  // `undo` (userdel NAME, groupdel -f NAME).
  bool AddUser(const std::string& name, std::vector<std::string> args) {
    return Add("/usr/sbin/useradd", name, std::move(args), {"/usr/sbin/userdel", name});
  }
  bool AddGroup(const std::string& name, std::vector<std::string> args) {
    return Add("/usr/sbin/groupadd", name, std::move(args), {"/usr/sbin/groupdel", "-f", name});
  }
  // `user` listed as a member of `group`'s entry (gone with either).
  bool Join(const std::string& user, const std::string& group) {
    return Retried({"/usr/bin/gpasswd", "-a", user, group}).exit_code == 0;
  }
  const std::string& error() const { return error_; }

 private:
  bool Add(const std::string& tool, const std::string& name, std::vector<std::string> args,
           std::vector<std::string> undo) {
    args.insert(args.begin(), tool);
    args.push_back(name);
    const auto r = Retried(args);
    if (r.exit_code != 0) {
      error_ = absl::StrJoin(args, " ") + ": " + r.output;
      return false;
    }
    undo_.push_back(std::move(undo));
    return true;
  }
  static kuv::testing::ProcessResult Retried(const std::vector<std::string>& argv) {
    kuv::testing::ProcessResult r;
    kuv::testing::WaitFor(
        [&] {
          r = kuv::testing::RunProcess(argv);
          return r.exit_code == 0 || !absl::StrContains(r.output, "lock");
        },
        std::chrono::seconds(30));
    return r;
  }

  std::vector<std::vector<std::string>> undo_;
  std::string error_;
};

// Why the trials of group rights cannot run here ("" when they can): they
// make users and groups and bind the name service's settings of their
// choice over /etc/nsswitch.conf in a mount namespace of their own.
std::string NoAccountTrials() {
  if (::geteuid() != 0) return "needs root to make users and groups (useradd) and be one (setpriv)";
  if (kuv::testing::RunProcess({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/true"}).exit_code != 0) {
    return "needs a mount namespace of its own (unshare -m) for the name service's settings";
  }
  return "";
}

// argv run with `conf` as the name service's settings and `gshadow`, when
// given, as /etc/gshadow, in a mount namespace of its own over whose /etc
// they lie (an overlay on a tmpfs at `scratch`, a folder to mount it on):
// the machine's own stay as they are, and the tools of other tests that
// rewrite the account files meanwhile (which would take a file bound over
// one of them away from under it) change nothing of these.
std::vector<std::string> WithNameSettings(const fs::path& conf, std::vector<std::string> argv,
                                          const fs::path& gshadow = {}) {
  static int serial = 0;
  const fs::path scratch = fs::path(::testing::TempDir()) / ("name-settings-" + std::to_string(++serial));
  fs::create_directories(scratch);
  std::vector<std::string> all = {
      "/usr/bin/unshare", "-m", "--propagation", "private", "/bin/bash", "-c",
      "mount -t tmpfs none \"$0\" && mkdir \"$0/u\" \"$0/w\" && "
      "mount -t overlay overlay -o lowerdir=/etc,upperdir=\"$0/u\",workdir=\"$0/w\" /etc && "
      "cp \"$1\" /etc/nsswitch.conf && { [ -z \"$2\" ] || cp -p \"$2\" /etc/gshadow; } && shift 2 && exec \"$@\"",
      scratch.string(), conf.string(), gshadow.string()};
  all.insert(all.end(), argv.begin(), argv.end());
  return all;
}

// An /etc/gshadow that `user` (and their group) can read, holding `entry`
// as the one entry of the user's group (as useradd makes it when not
// given: no password, administrator or member): for WithNameSettings.
bool WriteGshadowCopy(const fs::path& path, const std::string& user, const std::string& entry) {
  std::ofstream(path) << (entry.empty() ? user + ":!::" : entry) << "\n";
  const struct group* g = ::getgrnam(user.c_str());
  return g != nullptr && ::chown(path.c_str(), 0, g->gr_gid) == 0 && ::chmod(path.c_str(), 0640) == 0;
}

constexpr char kFilesAlone[] = "passwd:         files\ngroup:          files\nshadow:         files\n";

// A home folder of mode 2775 whose group is its owner's private group (the
// folders of umask 002 setups) is written by no other user: a stack folder
// below it is taken. It is refused wherever another user can hold that
// group: listed in it, with it as their own, through a second entry of its
// gid (which the kernel gives to that entry's members too), where the name
// service may know users and groups that no file shows, where /etc/gshadow
// lists a member (whom newgrp lets in without a password), an
// administrator (who can make members) or a password of it, and where the
// user cannot read /etc/gshadow (as no user but root can). Each refusal
// says what to change.
TEST(RunScript, AFolderWrittenByItsGroupIsTrustedOnlyWhereNoOtherUserCanHoldIt) {
  if (const std::string why = NoAccountTrials(); !why.empty()) GTEST_SKIP() << why;
  const std::string user = "kuvt" + std::to_string(::getpid()), other = user + "b", twin = user + "g";
  LocalAccounts accounts;
  ASSERT_TRUE(accounts.AddUser(user, {"-M", "-U"})) << accounts.error();
  const group* own = ::getgrnam(user.c_str());
  ASSERT_NE(own, nullptr);
  const std::string gid = std::to_string(own->gr_gid);
  const fs::path dir = OwnTempPath("run-script-private-group");
  fs::remove_all(dir);
  fs::create_directories(dir / "home");
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  const std::string home = (dir / "home").string();
  ASSERT_EQ(kuv::testing::RunProcess({"/bin/bash", "-c", "chown " + user + ":" + user + " " + home + " && chmod 2775 " + home})
                .exit_code,
            0);
  // The refusals: the line's start, and what follows the folder's mode.
  const std::string refused = "scripts/run: the stack folder %s is inside " + home + ", which can be written by ";
  const std::string others_text = "other users (mode 2775): choose another (KUV_STACK_DIR)\n";
  const std::string mend = ": make it its owner's alone (chmod g-w " + home + ")";
  const std::string names_text =
      "its group (mode 2775), and the name service may give that group to users that no file lists "
      "(/etc/nsswitch.conf takes users or groups from more than files)" + mend +
      ", or take users and groups from files alone (passwd: files and group: files in /etc/nsswitch.conf) or choose "
      "another (KUV_STACK_DIR)\n";
  const std::string unread_text = "its group (mode 2775), and only /etc/gshadow, which this user cannot read, tells "
                                  "whether other users may take that group" + mend + " or choose another (KUV_STACK_DIR)\n";
  const std::string joined_text = "its group (mode 2775), and /etc/gshadow lets other users take that group (a "
                                  "member, an administrator or a password of it)" + mend +
                                  " or choose another (KUV_STACK_DIR)\n";
  struct Case {
    std::string name, settings;
    std::function<bool(LocalAccounts&)> others;  // makes the other users and groups of the case
    // How /etc/gshadow looks to the user: "" the machine's own (which it
    // cannot read), "-" one it can read with the group's entry as useradd
    // makes it, else one it can read with this entry of the group.
    std::string gshadow;
    std::string refusal;  // what follows "which can be written by "; "" when the folder is taken
  };
  const auto none = [](LocalAccounts&) { return true; };
  const auto another = [&](LocalAccounts& a) { return a.AddUser(other, {"-M", "-N"}); };
  const std::vector<Case> cases = {
      {"its owner's group alone", kFilesAlone, none, "-", ""},
      {"users and groups also from the service manager (Debian's default)",
       "passwd:         files systemd\ngroup:          files systemd\n", none, "-", names_text},
      {"groups also from a directory service", "passwd: files\ngroup: files [SUCCESS=merge] ldap\n", none, "-",
       names_text},
      {"the groups of a login from elsewhere", std::string(kFilesAlone) + "initgroups: files ldap\n", none, "-",
       names_text},
      {"no word on groups", "passwd: files\n", none, "-", names_text},
      {"another user listed in it", kFilesAlone,
       [&](LocalAccounts& a) { return a.AddUser(other, {"-M", "-N"}) && a.Join(other, user); }, "-", others_text},
      {"another user with it as their own", kFilesAlone,
       [&](LocalAccounts& a) { return a.AddUser(other, {"-M", "-N", "-g", user}); }, "-", others_text},
      {"a second entry of its gid that lists another user", kFilesAlone,
       [&](LocalAccounts& a) {
         return a.AddUser(other, {"-M", "-N"}) && a.AddGroup(twin, {"-o", "-g", gid}) && a.Join(other, twin);
       },
       "-", others_text},
      {"/etc/gshadow, which the user cannot read", kFilesAlone, none, "", unread_text},
      {"another user listed in /etc/gshadow alone", kFilesAlone, another, user + ":!::" + other, joined_text},
      {"another user as the group's administrator", kFilesAlone, another, user + ":!:" + other + ":", joined_text},
      {"a password of the group", kFilesAlone, none, user + ":$6$kuv$4ZzSfT6fQe2GA8K2lo6mVfJQ5bm5WZ9aXQw4sV8bHt1::",
       joined_text},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalAccounts others;
    ASSERT_TRUE(c.others(others)) << others.error();
    const fs::path settings = dir / ("nsswitch-" + std::to_string(++serial) + ".conf");
    Write(settings, c.settings);
    fs::path gshadow;
    if (!c.gshadow.empty()) {
      gshadow = dir / ("gshadow-" + std::to_string(serial));
      ASSERT_TRUE(WriteGshadowCopy(gshadow, user, c.gshadow == "-" ? "" : c.gshadow));
    }
    const std::string stack = home + "/stack" + std::to_string(serial);
    const auto claim = kuv::testing::RunProcess(WithNameSettings(
        settings,
        {"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user, "--init-groups", "/bin/bash", "-c",
         "source \"$0\" && claim_stack_dir \"$1\" only && echo \"taken $KUV_STACK_DIR\"", kSourceDir + "/scripts/run",
         stack},
        gshadow));
    std::string line = refused + c.refusal;
    line.replace(line.find("%s"), 2, stack);
    EXPECT_EQ(claim.output, c.refusal.empty() ? "taken " + stack + "\n" : line);
    EXPECT_EQ(fs::exists(stack), c.refusal.empty());
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// The folders a claim makes on the way to its stack folder are writable by
// this user alone whatever the umask: with umask 002 (which gives a user's
// folders to their group) they would be folders its own check refuses
// where the name service cannot tell who holds that group. As root they
// let PostgreSQL's user pass whatever the umask (077 and 027 would close
// them to it, and the check after would refuse the folders just made).
// The run's lock file is this user's alone whatever the umask: an account
// that may pass the folder (PostgreSQL's, through a folder of root's)
// could hold a lock it could open.
TEST(RunScript, TheFoldersOnTheWayToAStackFolderAreItsUsersAloneWhateverTheUmask) {
  const fs::path dir = OwnTempPath("run-script-umask");
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  const bool root = ::geteuid() == 0 && ::getgrnam("postgres") != nullptr;
  const struct {
    const char* umask;
    mode_t way;  // the folders on the way
  } cases[] = {{"002", 0755}, {"077", root ? 0711u : 0700u}, {"027", root ? 0751u : 0750u}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("umask ") + c.umask);
    const fs::path top = dir / c.umask;
    const std::string stack = (top / "b/stack").string();
    const auto claim =
        Sourced("scripts/run", "umask " + std::string(c.umask) + " && claim_stack_dir \"" + stack + "\" only && echo taken");
    EXPECT_EQ(claim.output, "taken\n");
    for (const fs::path& way : {top, top / "b"}) {
      struct stat st {};
      ASSERT_EQ(::stat(way.c_str(), &st), 0) << way;
      EXPECT_EQ(st.st_mode & 07777, c.way) << way;
    }
    struct stat lock {};
    ASSERT_EQ(::stat((stack + "/run.lock").c_str(), &lock), 0);
    EXPECT_EQ(lock.st_mode & 07777, 0600u);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// A folder of root's written by a group that is not root's own (mode 2775,
// no member) is no folder of root's alone, with or without a second entry
// of its gid that lists another user (who could rename what is checked in
// it and put their own folder there): the whole-path check refuses it, and
// so a claim of a stack folder below it (which would hold its run's pid
// file) and a stack's start in it (which would write its servers' settings
// through the links found there) are refused before anything is made or
// written. Where the name service takes users and groups from more than
// files (Debian's default), the refusal names no change of its settings:
// with files alone the folder is refused all the same.
TEST(RunScript, AFolderOfAGroupThatIsNotItsOwnersIsNoPlaceForAStack) {
  if (const std::string why = NoAccountTrials(); !why.empty()) GTEST_SKIP() << why;
  const std::string shared = "kuvs" + std::to_string(::getpid()), other = shared + "b", twin = shared + "g";
  LocalAccounts accounts;
  ASSERT_TRUE(accounts.AddGroup(shared, {})) << accounts.error();
  const group* made = ::getgrnam(shared.c_str());
  ASSERT_NE(made, nullptr);
  const std::string gid = std::to_string(made->gr_gid);
  const fs::path dir = OwnTempPath("run-script-shared-group");
  fs::remove_all(dir);
  const fs::path parent = dir / "shared";
  fs::create_directories(parent);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  ASSERT_EQ(kuv::testing::RunProcess({"/bin/bash", "-c", "chgrp " + shared + " " + parent.string() +
                                                             " && chmod 2775 " + parent.string()})
                .exit_code,
            0);
  const fs::path files_alone = dir / "nsswitch.conf", service_too = dir / "nsswitch-systemd.conf";
  Write(files_alone, kFilesAlone);
  Write(service_too, "passwd:         files systemd\ngroup:          files systemd\n");
  // A run folder as another user would leave it there: the servers'
  // settings files are links to a file of root's.
  const fs::path run = parent / "run", target = dir / "roots-file";
  Write(target, "root's own\n");
  MakeStackFolder(run);
  for (const char* server : {"cluster_state", "taskqueue", "zookeeper"}) {
    fs::create_directories(run / server);
    fs::create_symlink(target, run / server / (std::string(server) == "zookeeper" ? "zoo.cfg" : "redis.conf"));
  }
  fs::create_symlink(target, run / "ports");
  const std::string p = parent.string(), why = ", which can be written by other users (mode 2775)";
  const std::pair<bool, fs::path> cases[] = {
      {false, files_alone}, {false, service_too}, {true, files_alone}, {true, service_too}};
  for (const auto& [second_entry, settings] : cases) {
    SCOPED_TRACE(second_entry ? "a second entry of its gid lists another user" : "no member");
    SCOPED_TRACE(settings.filename().string());
    LocalAccounts others;
    if (second_entry) {
      ASSERT_TRUE(others.AddUser(other, {"-M", "-N"}) && others.AddGroup(twin, {"-o", "-g", gid}) &&
                  others.Join(other, twin))
          << others.error();
    }
    const auto trust = kuv::testing::RunProcess(WithNameSettings(
        settings, {"/bin/bash", "-c",
                   "source \"$0\" && if trusted_path \"$1\"; then echo trusted; else echo \"$untrusted $untrusted_why\"; fi",
                   kSourceDir + "/platform/files.bash", p}));
    EXPECT_EQ(trust.output, p + " can be written by other users (mode 2775)\n");
    const auto claim = kuv::testing::RunProcess(WithNameSettings(
        settings, {"/bin/bash", "-c", "source \"$0\" && claim_stack_dir \"$1\" only && echo taken",
                   kSourceDir + "/scripts/run", p + "/stack"}));
    EXPECT_EQ(claim.exit_code, 1) << claim.output;
    EXPECT_EQ(claim.output, "scripts/run: the stack folder " + p + "/stack is inside " + p + why +
                                ": choose another (KUV_STACK_DIR)\n");
    EXPECT_FALSE(fs::exists(parent / "stack"));
    const auto start = kuv::testing::RunProcess(WithNameSettings(
        settings, {"/usr/bin/env", "KUV_REFCACHE_BIN=" + (dir / "none").string(), kSourceDir + "/platform/local-stack",
                   "start", "--free-ports", "--dir", run.string()}));
    EXPECT_EQ(start.exit_code, 1) << start.output;
    EXPECT_EQ(start.output, "local-stack: the run folder " + run.string() + " is inside " + p + why +
                                ": choose another --dir\n");
    EXPECT_EQ(kuv::testing::ReadText(target), "root's own\n");
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Runs `code` in bash as the postgres user; true when it succeeded.
bool AsPostgres(const std::string& code) {
  return kuv::testing::RunProcess({"/usr/sbin/runuser", "-u", "postgres", "--", "/bin/bash", "-c", code}).exit_code == 0;
}

// A folder of PostgreSQL's user (as root runs the stack) holds, under a
// name root reads, whatever that user made: its own regular file is read
// (whole, or its last lines), and so is a file root wrote there itself (as
// the scripts before did), and nothing else is, nor waited on: a link to a
// file of root's, a second link to one, a FIFO, a folder, a file with a NUL
// byte or longer than asked for; each is named in words for the line that
// refuses it.
TEST(FilesScript, AFileInAnotherAccountsFolderIsReadOnlyAsThatAccountsRegularFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (PostgreSQL's folders are another user's only for root)";
  const fs::path dir = OwnTempPath("files-owned-read");
  fs::remove_all(dir);
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  const fs::path folder = dir / "pg", victim = dir / "victim";
  Write(victim, "root's own\n");
  ::chmod(victim.c_str(), 0600);
  fs::create_directories(folder);
  ASSERT_EQ(kuv::testing::RunProcess({"/bin/chown", "postgres:", folder.string()}).exit_code, 0);
  const std::string f = folder.string();
  ASSERT_TRUE(AsPostgres("cd " + f + " && printf 'its own\\n' >own && seq 1 20000 >long && printf 'a\\0b' >nul && "
                         "ln -s " + victim.string() + " link && mkfifo fifo && mkdir folder"));
  Write(folder / "roots", "root's own\n");
  Write(dir / "roots-linked", "root's own\n");
  ASSERT_EQ(::link((dir / "roots-linked").c_str(), (folder / "linked").c_str()), 0);
  const auto read = kuv::testing::RunProcess(
      {"/bin/bash", "-c",
       "source \"$0\" && cd \"$1\" && uid=$(id -u postgres) && for n in own link fifo folder roots linked nul long none; do "
       "owned_read $n $uid 100; echo \"$n: $? $owned_why [$owned_text]\"; done; owned_tail long $uid 2; "
       "echo \"tail: $? [$owned_text]\"; owned_tail fifo $uid 2; echo \"tail fifo: $? $owned_why\"",
       kSourceDir + "/platform/files.bash", f},
      std::chrono::seconds(60));
  EXPECT_EQ(read.output,
            "own: 0  [its own\n]\n"
            "link: 1 is a link []\n"
            "fifo: 1 is a FIFO []\n"
            "folder: 1 is a folder []\n"
            "roots: 0  [root's own\n]\n"
            "linked: 1 belongs to user root with 2 links, not to user postgres []\n"
            "nul: 1 holds a NUL byte []\n"
            "long: 1 holds more than 100 bytes []\n"
            "none: 2 does not exist []\n"
            "tail: 0 [19999\n20000\n]\n"
            "tail fifo: 1 is a FIFO\n");
  EXPECT_EQ(kuv::testing::ReadText(victim), "root's own\n");
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// The note of a stack's table layout lies in PostgreSQL's folder (its
// user's, as root): a run takes it for the layout of its checkout only when
// it is that user's regular file holding it, or root's own (as the starts
// before wrote it); a link to a file of root's that holds it, a FIFO or a
// folder is taken for another layout, said in one line, and nothing waits.
TEST(RunScript, TheTableLayoutNoteIsTakenOnlyFromPostgreSQLsOwnFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (PostgreSQL's folders are another user's only for root)";
  const fs::path dir = OwnTempPath("run-script-layout-note");
  fs::remove_all(dir);
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  const fs::path stack = dir / "stack", victim = dir / "victim";
  MakeStackFolder(stack);
  fs::create_directories(stack / "postgres");
  ASSERT_EQ(kuv::testing::RunProcess({"/bin/chown", "postgres:", (stack / "postgres").string()}).exit_code, 0);
  const std::string pg = (stack / "postgres").string(), note = pg + "/tables.sha256";
  ASSERT_TRUE(AsPostgres("mkdir " + pg + "/data"));
  const auto sum = kuv::testing::RunProcess({"/usr/bin/sha256sum", kSourceDir + "/platform/postgres/tables.sql"});
  const std::string layout = sum.output.substr(0, 64);
  Write(victim, layout + "\n");
  ::chmod(victim.c_str(), 0600);
  const struct {
    const char* name;
    std::string make;  // made as postgres, or as root when it starts with "root:"
    std::string told;  // what the note "is" in the line; "" when it is taken
  } cases[] = {
      {"its own note", "printf '%s\\n' " + layout + " >" + note, ""},
      {"a link to a file of root's", "ln -s " + victim.string() + " " + note, "is a link"},
      {"a FIFO", "mkfifo " + note, "is a FIFO"},
      {"a folder", "mkdir " + note, "is a folder"},
      {"root's own note", "root:printf '%s\\n' " + layout + " >" + note, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(note);
    if (c.make.rfind("root:", 0) == 0) {
      ASSERT_EQ(kuv::testing::RunProcess({"/bin/bash", "-c", c.make.substr(5)}).exit_code, 0);
    } else {
      ASSERT_TRUE(AsPostgres(c.make));
    }
    const auto same = kuv::testing::RunProcess(
        {"/bin/bash", "-c",
         "cd \"$1\" && source scripts/run && KUV_STACK_DIR=$0 && if same_table_layout; then echo same; else echo other; fi",
         stack.string(), kSourceDir},
        std::chrono::seconds(60));
    EXPECT_EQ(same.output, c.told.empty() ? "same\n"
                                          : "scripts/run: the table layout note " + note + " " + c.told +
                                                ": taken for another layout\nother\n");
  }
  EXPECT_EQ(kuv::testing::ReadText(victim), layout + "\n");
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// The tables' log holds what psql says, which the database's users can
// fill with lines of their choosing: made anew under a name of its own and
// renamed into place, so that what another user put at its name in a
// shared sticky folder (a link to a file of root's, a FIFO) is replaced,
// not written through or waited on, and a folder there is named in one
// line. A log in a folder another account can write (PostgreSQL's, as
// root) is refused before anything runs.
TEST(ApplyTablesScript, ItsLogIsMadeAnewWhereNoOtherUserCanSwapIt) {
  if (const std::string why = NoAccountTrials(); !why.empty()) GTEST_SKIP() << why;
  const std::string other = "kuvt" + std::to_string(::getpid()) + "l";
  LocalAccounts accounts;
  ASSERT_TRUE(accounts.AddUser(other, {"-M", "-N"})) << accounts.error();
  std::string error;
  auto pg = kuv::testing::PostgresServer::Start(&error);
  ASSERT_NE(pg, nullptr) << error;
  SharedTemp shared("apply-tables-log");
  const std::string t = shared.tmp().string(), v = shared.victim().string(), log = t + "/tables.log";
  const auto apply = [&](const std::string& to) {
    return kuv::testing::RunProcess({kSourceDir + "/platform/postgres/apply-tables", "--psql", pg->bin_dir() + "/psql",
                                     "--host", pg->host(), "--port", std::to_string(pg->port()), "--user", pg->user(),
                                     "--dbname", pg->database(), "--log", to},
                                    std::chrono::seconds(120));
  };
  const struct {
    const char* name;
    std::string make;  // as the other user
    int status;
    std::string output;
  } cases[] = {
      {"nothing", "true", 0, ""},
      {"a link to a file of root's", "ln -s " + v + " " + log, 0, ""},
      {"a FIFO", "mkfifo " + log, 0, ""},
      {"a folder", "mkdir " + log, 1, "mv: cannot overwrite directory '" + log + "' with non-directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(log);
    ASSERT_EQ(kuv::testing::RunProcess({"/usr/sbin/runuser", "-u", other, "--", "/bin/bash", "-c", c.make}).exit_code, 0);
    const auto r = apply(log);
    EXPECT_EQ(r.exit_code, c.status) << r.output;
    EXPECT_EQ(r.output, c.output);
    struct stat st {};
    if (c.status == 0) {
      ASSERT_EQ(::lstat(log.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == 0600 && st.st_size > 0)
          << std::oct << st.st_mode << " uid " << std::dec << st.st_uid << " size " << st.st_size;
    }
    EXPECT_EQ(kuv::testing::ReadText(shared.victim()), "precious\n");
  }
  // A folder of another user's: refused, nothing run or made.
  const std::string theirs = t + "/theirs";
  ASSERT_EQ(kuv::testing::RunProcess({"/usr/sbin/runuser", "-u", other, "--", "/bin/mkdir", "-m", "755", theirs}).exit_code, 0);
  const auto refused = apply(theirs + "/tables.log");
  EXPECT_EQ(refused.exit_code, 2) << refused.output;
  const passwd* pw = ::getpwnam(other.c_str());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(refused.output, "apply-tables: the log " + theirs + "/tables.log is not in a folder whose files stay this "
                            "user's (" + theirs + " belongs to another user (uid " + std::to_string(pw->pw_uid) +
                            "); a folder of this user's, or a sticky one such as /tmp, with no folder above it that "
                            "another user can write): choose another --log\n");
  EXPECT_TRUE(fs::is_empty(theirs));
}

// Without /proc (a chroot that lacks it), the scripts that know processes
// by it say so in one line, before they make or look at anything: a look
// at a folder would otherwise fail for a wrong cause.
TEST(RunScript, WithoutProcTheScriptsSaySoInOneLine) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hide /proc in a mount namespace of its own";
  const fs::path dir = OwnTempPath("run-script-no-proc");
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string stack = (dir / "stack").string();
  const std::string why = "/proc is not mounted here (a chroot without it, say), and the processes and descriptors "
                          "this script looks at are read there: mount it (mount -t proc proc /proc) and try again\n";
  const struct {
    std::vector<std::string> argv;
    std::string line;
  } cases[] = {
      {{kSourceDir + "/platform/local-stack", "status", "--dir", stack}, "local-stack: " + why},
      {{kSourceDir + "/platform/local-stack", "start", "--dir", stack}, "local-stack: " + why},
      {{"/usr/bin/env", "KUV_STACK_DIR=" + stack, kSourceDir + "/scripts/run"}, "scripts/run: " + why},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv[c.argv.size() > 3 ? 1 : 2]);
    std::vector<std::string> argv = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/bash", "-c",
                                     "mount -t tmpfs none /proc && exec \"$@\"", "_"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    const auto r = kuv::testing::RunProcess(argv);
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_EQ(r.output, c.line);
    EXPECT_FALSE(fs::exists(stack));
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// A stack folder that the scripts before made open to others (mode 0755,
// as every machine that ran them has its default folders): refused, the
// line naming the command that mends it (and no "choose another" twice);
// once mended, taken, and as root opened to PostgreSQL's group, which is
// told once.
TEST(RunScript, AStackFolderOpenToOthersIsRefusedNamingItsMend) {
  const fs::path dir = OwnTempPath("run-script-mend");
  fs::remove_all(dir);
  const fs::path stack = dir / "old stack";
  fs::create_directories(stack);
  fs::permissions(stack, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  const std::string s = stack.string();
  const std::string quoted = (dir / "old\\ stack").string();
  const std::string open = " is open to other users (mode 755): make it this user's alone (chmod 700 " + quoted + ") or ";
  const auto claim = Sourced("scripts/run", "claim_stack_dir \"" + s + "\" only && echo taken");
  EXPECT_EQ(claim.exit_code, 1) << claim.output;
  EXPECT_EQ(claim.output, "scripts/run: the stack folder " + s + open + "choose another (KUV_STACK_DIR)\n");
  const auto status = kuv::testing::RunProcess({kSourceDir + "/platform/local-stack", "status", "--dir", s});
  EXPECT_EQ(status.exit_code, 1) << status.output;
  EXPECT_EQ(status.output, "local-stack: the run folder " + s + open + "choose another --dir\n");
  // The mend, as the line gives it.
  ASSERT_EQ(kuv::testing::RunProcess({"/bin/bash", "-c", "chmod 700 " + quoted}).exit_code, 0);
  const std::string opened = ::geteuid() != 0 ? "" : "scripts/run: the stack folder " + s +
                                                         " is now of group postgres with mode 710, so that PostgreSQL, "
                                                         "which runs as that user, reaches its data\n";
  for (int i = 0; i < 2; ++i) {
    const auto again = Sourced("scripts/run", "claim_stack_dir \"" + s + "\" only && echo taken");
    EXPECT_EQ(again.exit_code, 0) << again.output;
    EXPECT_EQ(again.output, (i == 0 ? opened : std::string()) + "taken\n");
  }
  struct stat st {};
  ASSERT_EQ(::stat(s.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, ::geteuid() == 0 ? 0710u : 0700u) << std::oct << st.st_mode;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// The stack's environment as `local-stack env` gives it is taken line by
// line as port overrides (numbers alone), never run as shell text: a line
// of another form ends the role run before its worker, with one line, and
// nothing of it runs. The root prefix is the stack folder's own.
TEST(RunScript, TheStacksEnvironmentIsNeverRunAsShellText) {
  const fs::path dir = OwnTempPath("run-script-env-words");
  fs::remove_all(dir);
  const fs::path stack = dir / "stack";
  MakeStackFolder(stack);
  const fs::path ran = dir / "worker-ran", evil = dir / "evil";
  std::string error;
  ASSERT_TRUE(kuv::testing::InstallScript(dir / "worker", "#!/bin/bash\necho \"$KUV_ROOT $KUV_PORT_DB\" >" +
                                                              ran.string() + "\n",
                                          &error))
      << error;
  const std::string ports =
      "profiling_port=1; export KUV_PORT_EVENT_LISTENER=1 KUV_PORT_REST_API=1 KUV_PORT_SYSTEM_USER_TOKEN=1 "
      "KUV_ENDPOINT_AWS_EC2=a KUV_ENDPOINT_AWS_STS=a KUV_ENDPOINT_AWS_METADATA=a";
  struct Case {
    std::string name, env, line, worker;
  };
  const std::vector<Case> cases = {
      {"shell text", "export KUV_ROOT=" + stack.string() + "/root\nexport KUV_PORT_DB=5000; touch " + evil.string() + " #",
       "scripts/run: the stack's environment holds a line that is no port override: export\\ KUV_PORT_DB=5000\\;\\ touch\\ " +
           evil.string() + "\\ #\n",
       ""},
      {"another root", "export KUV_ROOT=/elsewhere\nexport KUV_PORT_DB=20007", "", stack.string() + "/root 20007\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(ran);
    const auto r = Sourced("scripts/run", "set -euo pipefail; export KUV_STACK_DIR=" + stack.string() + "; worker=" +
                                              (dir / "worker").string() + "; local_stack() { case $1 in env) printf '%s\\n' '" +
                                              c.env + "';; esac; }; take_own_ports() { " + ports +
                                              "; }; run_role test " + dir.string() + " || exit $?");
    EXPECT_EQ(r.exit_code, c.worker.empty() ? 1 : 0) << r.output;
    if (!c.line.empty()) EXPECT_THAT(r.output, HasSubstr(c.line));
    EXPECT_EQ(kuv::testing::ReadText(ran), c.worker) << r.output;
  }
  EXPECT_FALSE(fs::exists(evil));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// A --role run that waits for the role runs' turn (another run's start of
// the stack under way) says every 10 s which run holds it, and takes the
// turn once that run gives it back.
TEST(RunScript, ARunWaitingForTheTurnSaysWhoHoldsIt) {
  const fs::path dir = OwnTempPath("run-script-turn-wait");
  fs::remove_all(dir);
  const fs::path stack = dir / "stack";
  MakeStackFolder(stack);
  const std::string d = stack.string();
  // (After a "true;" of its own: the holder alone goes into the
  // background.) The holder gives the turn back once the run has said so
  // (at most after 50 s), however long the run took to begin its wait.
  const std::string log = (dir / "wait.log").string();
  const auto r = Sourced("scripts/run",
                         "true; bash -c 'exec {l}>>$0/role-start.lock; flock -x $l; : >$0/held; for i in $(seq 500); do"
                         " grep -qs \"after 10 s; still waiting\" $1 && break; sleep 0.1; done' " +
                             d + " " + log + " & h=$!; for i in $(seq 600); do [ -e " + d +
                             "/held ] && break; sleep 0.02; done; echo \"holder $h\"; role_stopping=''; "
                             ": >" + log + "; { take_role_turn " + d + " && echo turn; } >>" + log + " 2>&1; cat " + log);
  const size_t at = r.output.find("holder ");
  ASSERT_NE(at, std::string::npos) << r.output;
  const std::string holder = r.output.substr(at + 7, r.output.find('\n', at) - at - 7);
  EXPECT_THAT(r.output, HasSubstr("scripts/run: another --role run is starting the stack in " + d +
                                  "; waiting for it\nscripts/run: the --role run (pid " + holder +
                                  ") starting the stack in " + d +
                                  " has not ended its start after 10 s; still waiting for it\nturn\n"));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Lock and port files that another user made first in a shared folder: a
// FIFO (whose open would never return), a link to this user's file, a file
// of theirs (which they could swap for either at any time). The stack's
// folder of theirs is refused by a start and a stop alike, with one line;
// a port whose reservation file is any of those is left alone, a fresh one
// reserved; the machine's build lock of theirs is passed over. Nothing
// hangs, nothing is written through a link.
TEST(RunScript, SharedLockFilesOfAnotherUserNeitherHangNorLeadElsewhere) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to be another user (setpriv)";
  SharedTemp shared("run-script-other-locks");
  const std::string t = shared.tmp().string(), v = shared.victim().string();
  Write(shared.dir / "victim2", "precious too\n");
  const std::string s = t + "/kuv-local-stack";
  // The port reservations' folder as the machine's is: made by root.
  fs::create_directories(shared.tmp() / "ports");
  fs::permissions(shared.tmp() / "ports", fs::perms::all | fs::perms::sticky_bit);
  ASSERT_EQ(AsOtherUser("mkdir -m 777 " + s + " " + s + "/cluster_state && ln -s " + v + " " + s + "/ports && ln -s " +
                        (shared.dir / "victim2").string() + " " + s + "/cluster_state/redis.conf && mkfifo " + s +
                        "/stack.lock && mkfifo " + t + "/kuv-worker-build.lock && mkfifo " + t +
                        "/ports/20001 && ln -s " + v + " " + t + "/ports/20002 && : >" + t + "/ports/20003")
                .exit_code,
            0);
  for (const char* verb : {"start", "stop", "status"}) {
    SCOPED_TRACE(verb);
    const auto r = kuv::testing::RunProcess({"/usr/bin/env", "TMPDIR=" + t, "KUV_STACK_DIR=",
                                             kSourceDir + "/platform/local-stack", verb, "--free-ports"},
                                            std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_EQ(r.output, "local-stack: the run folder " + s + " belongs to another user (uid " + kOtherUid +
                            "): choose another --dir\n");
  }
  EXPECT_EQ(kuv::testing::ReadText(shared.victim()), "precious\n");
  EXPECT_EQ(kuv::testing::ReadText(shared.dir / "victim2"), "precious too\n");

  // The port reservations, in the folder standing for the machine's.
  const auto ports = kuv::testing::RunProcess(
      {"/bin/bash", "-c",
       "source \"$0\" && port_reservations=" + t + "/ports && held_ports=() && for p in 20001 20002 20003 20004; do "
       "hold_port $p && echo \"$p held\" || echo \"$p left\"; done; "
       "flock -n " + t + "/ports/20004 true || echo '20004 locked'",
       kSourceDir + "/scripts/run"},
      std::chrono::seconds(60));
  EXPECT_EQ(ports.output, "20001 left\n20002 left\n20003 left\n20004 held\n20004 locked\n");
  EXPECT_EQ(kuv::testing::ReadText(shared.victim()), "precious\n");

  const auto build = kuv::testing::RunProcess(
      {"/bin/bash", "-c", "source \"$0\" && wait_for_machine_turn " + t + "/kuv-worker-build.lock && echo turn",
       kSourceDir + "/scripts/build"},
      std::chrono::seconds(60));
  EXPECT_EQ(build.output, "the machine's build turn " + t + "/kuv-worker-build.lock is a fifo of uid " + kOtherUid +
                              ", not a regular file: it is not taken; building without it\nturn\n");
}

// A run's locks in its stack folder (run.lock, the --role runs' turn and
// their uuids' locks) on files of the scripts before (0644), each held by
// PostgreSQL's user with an exclusive flock: a --role run takes the folder,
// its turn and the uuid ROLE-1 at once, each file made anew and each
// holder named once. A turn that a --role run of this user's holds beside
// PostgreSQL's user is waited for, naming that run alone, and taken on the
// file made anew within a round once the run has let it go.
TEST(RunScript, ARunsLocksThatAnotherAccountHoldsAreMadeAnew) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (PostgreSQL's user)";
  const fs::path dir = OwnTempPath("run-script-old-locks");
  fs::remove_all(dir);
  const fs::path stack = dir / "stack";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  MakeStackFolder(stack);
  const std::string d = stack.string();
  const std::string hold =
      "d=" + d + "; b=" + dir.string() + "\n"
      "pg_hold() { local how=$1; shift; rm -f $b/pg.out; runuser -u postgres -- bash -c 'how=$1; shift; for f; do"
      " exec {l}<\"$f\"; flock -n $how $l; done; echo \"ready $$\"; exec sleep 120' _ $how \"$@\" >$b/pg.out 2>&1 &"
      " for i in $(seq 600); do grep -qs ^ready $b/pg.out && break; sleep 0.05; done;"
      " pg=$(sed -n 's/^ready //p' $b/pg.out); echo \"pg $pg\"; }\n"
      "old() { local f; for f; do rm -f $f; (umask 022 && : >$f); done; }\n";
  const auto first = Sourced(
      "scripts/run", hold +
                         "mkdir -p $d/role-uuids; old $d/run.lock $d/role-start.lock $d/role-uuids/test-1.lock\n"
                         "pg_hold -x $d/run.lock $d/role-start.lock $d/role-uuids/test-1.lock\n"
                         "claim_stack_dir $d shared && share_role_stack && claim_role_uuid test && echo \"uuid $role_uuid\"\n"
                         "kill $pg");
  std::string out = first.output;
  size_t at = out.find("pg ");
  ASSERT_NE(at, std::string::npos) << out;
  std::string pg = out.substr(at + 3, out.find('\n', at) - at - 3);
  const auto named = [&](const std::string& file, const std::string& pid) {
    return "scripts/run: the lock file " + d + "/" + file + " was held by another account (user postgres, pid " + pid +
           "): it is made anew, this user's alone, and that process is locked out of it\n";
  };
  EXPECT_EQ(out, "pg " + pg + "\n" + named("role-start.lock", pg) + named("run.lock", pg) +
                     named("role-uuids/test-1.lock", pg) + "uuid test-1\n");
  for (const char* file : {"run.lock", "role-start.lock", "role-uuids/test-1.lock"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((stack / file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
  }

  const std::string log = (dir / "claim.log").string();
  const auto second = Sourced(
      "scripts/run",
      hold + "old $d/role-start.lock; pg_hold -s $d/role-start.lock\n"
             "bash -c 'exec {l}<$0/role-start.lock; flock -s $l; echo \"ready $$\"; for i in $(seq 500); do"
             " grep -qs \"after 10 s; still waiting\" $1 && break; sleep 0.1; done' $d " + log + " >$b/own.out 2>&1 &\n"
             "for i in $(seq 600); do grep -qs ^ready $b/own.out && break; sleep 0.05; done\n"
             "echo \"own $(sed -n 's/^ready //p' $b/own.out)\"\n"
             "claim_stack_dir $d shared 2>" + log + " && echo taken >>" + log + "; cat " + log + "\n"
             "kill $pg");
  out = second.output;
  at = out.find("pg ");
  ASSERT_NE(at, std::string::npos) << out;
  pg = out.substr(at + 3, out.find('\n', at) - at - 3);
  at = out.find("own ");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string own = out.substr(at + 4, out.find('\n', at) - at - 4);
  EXPECT_EQ(out, "pg " + pg + "\nown " + own + "\nscripts/run: another --role run is starting the stack in " + d +
                     "; waiting for it\nscripts/run: the --role run (pid " + own + ") starting the stack in " + d +
                     " has not ended its start after 10 s; still waiting for it\n" + named("role-start.lock", pg) +
                     "taken\n");
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// A lock file that is missing when it is looked for and a FIFO by the time
// it is made (another user of the shared folder can make one in between):
// the make opens nothing under its name, so nothing hangs on the FIFO and
// the file is refused; with nothing made in between, it is made as a
// regular file of this user's and opened. The moment in between comes from
// a `[` that makes the FIFO once it has looked. Nothing else is left in
// the folder.
TEST(RunScript, ALockFileMadeAFifoAsItIsMadeHangsNothing) {
  struct Case {
    const char* name;
    bool fifo_in_between;
    const char* outcome;
  };
  for (const Case& c : {Case{"fifo in between", true, "refused\n"}, Case{"nothing in between", false, "opened\n"}}) {
    SCOPED_TRACE(c.name);
    const fs::path shared = OwnTempPath("run-script-lock-race");
    fs::remove_all(shared);
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    const std::string file = (shared / "20001").string();
    const std::string race = c.fifo_in_between ? "1" : "";
    const auto r = kuv::testing::RunProcess(
        {"/bin/bash", "-c",
         "source \"$0\" && umask 022 && race=" + race + " && "
         "[() { local seen=0; builtin [ \"$@\" || seen=$?; "
         "if builtin [ -n \"$race\" ] && [[ \" $* \" == *\" " + file + " \"* ]]; then race=''; mkfifo " + file + "; fi; "
         "return $seen; } && "
         "if open_lock_file " + file + "; then echo opened; else echo refused; fi",
         kSourceDir + "/scripts/run"},
        std::chrono::seconds(30));
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output, c.outcome);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(shared)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"20001"});
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    if (c.fifo_in_between) {
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
    } else {
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_uid, ::geteuid());
      EXPECT_EQ(st.st_mode & 07777, 0644u) << std::oct << st.st_mode;
    }
    fs::remove_all(shared);
  }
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

// Builds of two checkouts at once: the second waits, says so, and gets its
// turn once the first is done (each would take jobs for all the memory it
// finds free).
TEST(BuildScript, BuildsOfTwoCheckoutsTakeTurnsOnTheMachine) {
  const fs::path dir = OwnTempPath("build-turns");
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string d = dir.string();
  const std::string code = R"sh(
    d=$1
    ( wait_for_checkout_turn "$d/a.lock"; wait_for_machine_turn "$d/machine.lock"; : >"$d/first"
      while [ ! -e "$d/go" ]; do sleep 0.05; done ) &
    first=$!
    while [ ! -e "$d/first" ]; do sleep 0.05; done
    ( wait_for_checkout_turn "$d/b.lock"; wait_for_machine_turn "$d/machine.lock"; echo "second has its turn" ) \
      >"$d/second" 2>&1 &
    second=$!
    # The file is made by the second's own redirection, maybe not yet.
    while ! grep -qs waiting "$d/second"; do sleep 0.05; done
    grep -qs "has its turn" "$d/second" && echo "second began beside the first"
    : >"$d/go"
    wait $first $second
    cat "$d/second"
  )sh";
  const auto r = kuv::testing::RunProcess(
      {"/bin/bash", "-c", "source \"$0\" && f() {" + code + "}; f \"$1\"", kSourceDir + "/scripts/build", d});
  EXPECT_EQ(r.output, "another build runs on this machine; waiting for it\nsecond has its turn\n");
  // A machine lock that cannot be made is passed over, said once.
  const auto alone = Sourced("scripts/build", "wait_for_machine_turn " + d + "/no-such-dir/machine.lock && echo turn");
  EXPECT_EQ(alone.output, "the machine's build turn " + d + "/no-such-dir/machine.lock cannot be made (" + d +
                              "/no-such-dir is no folder): it is not taken; building without it\nturn\n");
}

// The machine's build turn held by a process of another user (one made
// for the test): the wait names the holder (pid and user) at each tick and,
// as that holder keeps it, goes on without the turn once its bound has
// passed, at once when the holder is stopped; a holder of this user's own
// is waited for past the bound, and the turn taken once it lets go. A turn
// file that the other user made is not locked, said in one line naming its
// owner. (The bound and the tick are the test's: 3 and 1 s.)
TEST(BuildScript, AnotherUsersHoldOnTheMachinesTurnIsNamedAndHoldsNoBuildForGood) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a user (useradd) and be one (setpriv)";
  const std::string user = "kuvb" + std::to_string(::getpid());
  LocalAccounts accounts;
  ASSERT_TRUE(accounts.AddUser(user, {"-M", "-U"})) << accounts.error();
  const std::string uid = std::to_string(::getpwnam(user.c_str())->pw_uid);
  SharedTemp shared("build-turn-other-user");
  const std::string t = shared.tmp().string(), f = t + "/kuv-worker-build.lock";
  const std::string as_user = "setpriv --reuid=" + user + " --regid=" + user + " --clear-groups ";
  const std::string wait = "source " + kSourceDir + "/scripts/build && wait_for_machine_turn " + f +
                           " 3 1; if [ -n \"$machine_lock\" ]; then echo 'turn: taken'; else echo 'turn: not "
                           "taken'; fi";
  // Takes the turn as $1 (a command prefix), stopped when $2 is "stopped";
  // its pid in h, once it holds the turn (and is stopped).
  const std::string hold =
      "hold() {\n"
      "  rm -f " + t + "/held; $1 bash -c 'exec 9<\"$0\"; flock 9; : >\"$1\"; [ \"$2\" != stopped ] || kill -STOP $$;"
      " exec sleep 600' " + f + " " + t + "/held \"$2\" & h=$!\n"
      "  until [ -e " + t + "/held ]; do kill -0 $h || return 1; sleep 0.05; done\n"
      "  [ \"$2\" != stopped ] || until grep -qs '^State:.*T' /proc/$h/status; do sleep 0.05; done\n"
      "  echo \"holder $h\"\n"
      "}\n"
      "let_go() { kill -KILL $h; wait $h 2>/dev/null; return 0; }\n";
  struct Case {
    std::string name, script, outcome;  // HOLDER in the outcome: the holder's pid
  };
  const std::string waiting = "another build runs on this machine; waiting for it\n";
  const auto still = [&](int s, const std::string& who) {
    return "the machine's build turn is still held after " + std::to_string(s) + " s by pid HOLDER (" + who +
           "); still waiting for it\n";
  };
  const std::vector<Case> cases = {
      {"another user's holder", "hold '" + as_user + "' running || exit 1\n(" + wait + ")\nlet_go\n",
       waiting + still(1, "user " + user) + still(2, "user " + user) +
           "the machine's build turn is still held after 3 s by pid HOLDER (user " + user +
           "): going on without it\nturn: not taken\n"},
      {"another user's holder, stopped", "hold '" + as_user + "' stopped || exit 1\n(" + wait + ")\nlet_go\n",
       waiting + "the machine's build turn is held by pid HOLDER (user " + user +
           "), which is stopped: going on without it\nturn: not taken\n"},
      // Waited for while it holds the turn, well past the bound.
      {"this user's own holder", "hold '' running || exit 1\n(" + wait + ") >" + t + "/own.log &\nw=$!\n"
       "until grep -qs 'after 5 s' " + t + "/own.log; do sleep 0.05; done\nlet_go\nwait $w\n"
       "sed -n '1,5p;$p' " + t + "/own.log\n",
       waiting + still(1, "user root") + still(2, "user root") + still(3, "user root") + still(4, "user root") +
           "turn: taken\n"},
      {"a turn file of the other user's", as_user + "touch " + f + "\n(" + wait + ")\n",
       "the machine's build turn " + f + " was made by another account (user " + user + ", uid " + uid +
           "): it is not taken; building without it\nturn: not taken\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(f, ec);
    // The turn file as root's builds make it.
    if (!absl::StartsWith(c.script, as_user)) {
      Write(f, "");
      fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read);
    }
    const auto r = kuv::testing::RunProcess({"/bin/bash", "-c", hold + c.script}, std::chrono::seconds(120));
    std::string output = r.output, outcome = c.outcome;
    if (absl::StartsWith(output, "holder ")) {
      const std::string pid = output.substr(7, output.find('\n') - 7);
      output.erase(0, output.find('\n') + 1);
      outcome = absl::StrReplaceAll(outcome, {{"HOLDER", pid}});
    }
    EXPECT_EQ(output, outcome);
  }
}

// On a busy machine the names of all processes' fdinfo files pass the
// limit of one command line: here processes of the test's hold 120,000
// descriptors while a process of this user's holds a lock. The scripts'
// look for a lock's holders still names it, and the build's wait for the
// machine's turn names it and waits past its bound, as for any holder of
// this user's, rather than going on without the turn as for one out of
// sight.
TEST(LockHolders, AreSeenAmongMoreDescriptorsThanACommandLineNames) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlim_t each = std::min<rlim_t>(limit.rlim_max, 50000) - 64;
  if (limit.rlim_max < 1024) GTEST_SKIP() << "a limit of " << limit.rlim_max << " open files a process";
  const int processes = static_cast<int>(120000 / each) + 1;
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  std::vector<pid_t> holders;
  absl::Cleanup end_holders = [&] {
    for (pid_t p : holders) ::kill(p, SIGKILL);
    for (pid_t p : holders) ::waitpid(p, nullptr, 0);
  };
  for (int i = 0; i < processes; ++i) {
    const pid_t p = ::fork();
    ASSERT_GE(p, 0) << std::strerror(errno);
    if (p == 0) {
      rlimit raised = limit;
      raised.rlim_cur = each + 32;
      if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) ::_exit(1);
      for (rlim_t n = 0; n < each; ++n) {
        if (::open("/dev/null", O_RDONLY) < 0) ::_exit(1);
      }
      if (::write(ready[1], "x", 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    holders.push_back(p);
  }
  ::close(ready[1]);
  for (int i = 0; i < processes; ++i) {
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1) << "a process could not open its descriptors";
  }
  ::close(ready[0]);
  const std::string user = ::getpwuid(::geteuid())->pw_name;
  const fs::path t = OwnTempPath("lock-holders-many-fds");
  fs::remove_all(t);
  fs::create_directories(t);
  absl::Cleanup remove_t = [&] { fs::remove_all(t); };
  const std::string code =
      "t=" + t.string() + "; f=$t/held.lock; : >$f\n"
      "/bin/true /proc/[0-9]*/fdinfo/* 2>/dev/null; echo \"one command line: $?\"\n"
      "(exec 9<$f; flock 9; : >$t/ready; exec sleep 600) & h=$!\n"
      "until [ -e $t/ready ]; do kill -0 $h || exit 1; sleep 0.05; done\n"
      "[ \"$(lock_holders $f)\" = $h ] && echo 'lock_holders: the holder'\n"
      "(wait_for_machine_turn $f 1 1) >$t/turn.log 2>&1 & w=$!\n"
      "until grep -qs 'after 2 s\\|going on' $t/turn.log; do kill -0 $w || break; sleep 0.05; done\n"
      "kill $h; wait $w\n"
      "sed -n '1,3p' $t/turn.log | sed \"s/pid $h /pid HOLDER /\"\n";
  const auto r = kuv::testing::RunProcess({"/bin/bash", "-c", "source \"$0\" && " + code,
                                           kSourceDir + "/scripts/build"},
                                          std::chrono::seconds(120));
  EXPECT_EQ(r.output,
            "one command line: 126\n"
            "lock_holders: the holder\n"
            "another build runs on this machine; waiting for it\n"
            "the machine's build turn is still held after 1 s by pid HOLDER (user " + user +
                "); still waiting for it\n"
            "the machine's build turn is still held after 2 s by pid HOLDER (user " + user +
                "); still waiting for it\n");
}

// A look at a lock's holders that could not run whole (here xargs cannot
// run grep, as with no process left for it) tells one holder, "unknown",
// with or without "own", and never that nobody holds the lock.
TEST(LockHolders, ALookThatCouldNotRunTellsAnUnknownHolder) {
  const fs::path dir = OwnTempPath("lock-holders-failed-look");
  fs::remove_all(dir);
  fs::create_directories(dir / "bin");
  absl::Cleanup remove_dir = [&] { fs::remove_all(dir); };
  const fs::path stub = dir / "bin" / "xargs";
  Write(stub, "#!/bin/sh\nexit 126\n");
  fs::permissions(stub, fs::perms::owner_all);
  const std::string f = (dir / "held.lock").string();
  const std::string code =
      ": >" + f + "; (exec 9<" + f + "; flock 9; : >" + f + ".ready; exec sleep 60) & h=$!\n"
      "until [ -e " + f + ".ready ]; do kill -0 $h || exit 1; sleep 0.05; done\n"
      "echo \"failed look: [$(PATH=" + (dir / "bin").string() + ":$PATH lock_holders " + f + ")] "
      "[$(PATH=" + (dir / "bin").string() + ":$PATH lock_holders " + f + " own)]\"\n"
      "[ \"$(lock_holders " + f + ")\" = $h ] && echo 'whole look: the holder'\n"
      "kill $h\n";
  const auto r = Sourced("platform/files.bash", code);
  EXPECT_EQ(r.output, "failed look: [unknown] [unknown]\nwhole look: the holder\n");
}

// scripts/build on a checkout with nothing to build ends at once while
// another checkout's build holds the machine's turn (only a build with work
// to do takes it); one with something to build waits for that turn, says
// so, and builds once it has it. The checkout is a small CMake project of
// one copied file, built with the script itself.
TEST(BuildScript, ABuildWithNothingToDoEndsWhileAnotherHoldsTheMachinesTurn) {
  const fs::path dir = OwnTempPath("build-no-work");
  fs::remove_all(dir);
  const fs::path tree = dir / "tree";
  fs::create_directories(tree / "scripts");
  fs::create_symlink(kSourceDir + "/scripts/build", tree / "scripts/build");
  std::string error;
  ASSERT_TRUE(kuv::testing::InstallScript(tree / "scripts/install-deps", "#!/bin/bash\nexit 0\n", &error)) << error;
  Write(tree / "CMakeLists.txt",
        "cmake_minimum_required(VERSION 3.25)\nproject(copy NONE)\n"
        "add_custom_command(OUTPUT out.txt COMMAND cp ${CMAKE_SOURCE_DIR}/in.txt out.txt "
        "DEPENDS ${CMAKE_SOURCE_DIR}/in.txt)\nadd_custom_target(copy ALL DEPENDS out.txt)\n");
  Write(tree / "in.txt", "first\n");
  // The machine's lock is under TMPDIR: the test's own.
  const std::vector<std::string> build = {"/usr/bin/env", "TMPDIR=" + dir.string(), "KUV_BUILD_JOBS=1",
                                          (tree / "scripts/build").string()};
  const auto cold = kuv::testing::RunProcess(build, std::chrono::seconds(120));
  ASSERT_EQ(cold.exit_code, 0) << cold.output;
  ASSERT_EQ(kuv::testing::ReadText(tree / "build/out.txt"), "first\n");

  kuv::testing::ServerProcess holder;  // another checkout's build, holding the turn
  ASSERT_TRUE(holder.Spawn({"/usr/bin/flock",
                            {(dir / "kuv-worker-build.lock").string(), "bash", "-c",
                             ": >" + (dir / "held").string() + "; exec sleep 600"},
                            (dir / "holder.log").string(), "/", false},
                           &error))
      << error;
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return fs::exists(dir / "held"); }, std::chrono::seconds(30)));
  const auto up_to_date = kuv::testing::RunProcess(build, std::chrono::seconds(60));
  EXPECT_EQ(up_to_date.exit_code, 0) << up_to_date.output;
  EXPECT_THAT(up_to_date.output, HasSubstr("build/ is up to date\n"));
  EXPECT_THAT(up_to_date.output, Not(HasSubstr("waiting")));

  Write(tree / "in.txt", "second\n");
  kuv::testing::ServerProcess with_work;
  ASSERT_TRUE(with_work.Spawn({build[0], {build.begin() + 1, build.end()}, (dir / "work.log").string(), "/", false},
                              &error))
      << error;
  ASSERT_TRUE(kuv::testing::WaitForText(dir / "work.log", "another build runs on this machine; waiting for it\n",
                                        std::chrono::seconds(60)))
      << kuv::testing::ReadText(dir / "work.log");
  EXPECT_EQ(kuv::testing::ReadText(tree / "build/out.txt"), "first\n") << "it built beside the other";
  holder.Kill();
  const int status = with_work.WaitExit(std::chrono::seconds(60));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kuv::testing::ReadText(dir / "work.log");
  EXPECT_EQ(kuv::testing::ReadText(tree / "build/out.txt"), "second\n");

  // Held by a stopped process of another user, the turn holds back no
  // build: it goes on at once, with the jobs it counts then.
  if (::geteuid() != 0) return;
  Write(tree / "in.txt", "third\n");
  // Newer than the last build's output, whatever the clock's grain.
  fs::last_write_time(tree / "in.txt", fs::last_write_time(tree / "build/out.txt") + std::chrono::seconds(1));
  kuv::testing::ServerProcess stopped;
  ASSERT_TRUE(stopped.Spawn({"/usr/bin/setpriv",
                             {std::string("--reuid=") + kOtherUid, std::string("--regid=") + kOtherUid,
                              "--clear-groups", "/bin/bash", "-c", "exec 9<\"$0\"; flock 9; kill -STOP $$",
                              (dir / "kuv-worker-build.lock").string()},
                             (dir / "stopped.log").string(), "/", false},
                            &error))
      << error;
  ASSERT_TRUE(kuv::testing::WaitFor(
      [&] {
        return absl::StrContains(kuv::testing::ReadText("/proc/" + std::to_string(stopped.pid()) + "/status"),
                                 "\nState:\tT");
      },
      std::chrono::seconds(30)));
  const auto past_it = kuv::testing::RunProcess(build, std::chrono::seconds(120));
  EXPECT_EQ(past_it.exit_code, 0) << past_it.output;
  EXPECT_THAT(past_it.output,
              HasSubstr("another build runs on this machine; waiting for it\nthe machine's build turn is held by pid " +
                        std::to_string(stopped.pid()) + " (uid " + kOtherUid +
                        "), which is stopped: going on without it\nbuilding with 1 jobs\n"));
  EXPECT_EQ(kuv::testing::ReadText(tree / "build/out.txt"), "third\n");
  stopped.Kill();
}

// A task budget that is not a positive number is told at once, before the
// build (which may take many minutes) and before any test.
TEST(TestScript, ABudgetThatIsNoNumberIsToldBeforeTheBuild) {
  const fs::path dir = OwnTempPath("test-script-budget");
  fs::remove_all(dir);
  fs::create_directories(dir / "tree/scripts");
  fs::create_symlink(kSourceDir + "/scripts/test", dir / "tree/scripts/test");
  std::string error;
  ASSERT_TRUE(kuv::testing::InstallScript(dir / "tree/scripts/build",
                                          "#!/bin/bash\n: >" + (dir / "built").string() + "\n", &error))
      << error;
  for (const char* budget : {"abc", "0", "-4", "12x"}) {
    SCOPED_TRACE(budget);
    const auto r = kuv::testing::RunProcess(
        {"/usr/bin/env", std::string("KUV_TEST_TASKS=") + budget, (dir / "tree/scripts/test").string()});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.output, std::string("scripts/test: KUV_TEST_TASKS must be a positive number, not \"") + budget + "\"\n");
    EXPECT_FALSE(fs::exists(dir / "built"));
  }
}

// scripts/gen-model-tables makes its work files in the temporary folder.
// Another user who sees a temporary file made there can make a name
// beside it before the script does: a link to a file of this user's. The
// stand-in mktemp plays that user, who wins every such race: it makes
// NAME.gen a link to the victim as soon as NAME is made.
TEST(GenModelTablesScript, ItsWorkFilesAreNoNamesAnotherUserCanMakeFirst) {
  SharedTemp shared("gen-model-tables");
  const fs::path tree = shared.dir / "tree", bin = shared.dir / "bin";
  fs::create_directories(tree / "scripts");
  fs::create_directories(tree / "platform/postgres");
  fs::create_symlink(kSourceDir + "/scripts/gen-model-tables", tree / "scripts/gen-model-tables");
  Write(tree / "platform/postgres/tables.sql", "head\n-- BEGIN model tables\nold\n-- END model tables\ntail\n");
  std::string error;
  ASSERT_TRUE(kuv::testing::InstallScript(tree / "build/tools/kuv-model-tables", "#!/bin/sh\necho 'CREATE TABLE new;'\n",
                                          &error))
      << error;
  ASSERT_TRUE(kuv::testing::InstallScript(bin / "cmake", "#!/bin/sh\nexit 0\n", &error)) << error;
  const std::string as_other = ::geteuid() == 0 ? std::string("/usr/bin/setpriv --reuid=") + kOtherUid +
                                                      " --regid=" + kOtherUid + " --clear-groups "
                                                : std::string();
  ASSERT_TRUE(kuv::testing::InstallScript(bin / "mktemp",
                                          "#!/bin/sh\nmade=$(/usr/bin/mktemp \"$@\") || exit 1\n" + as_other +
                                              "/bin/ln -s " + shared.victim().string() +
                                              " \"$made.gen\"\necho \"$made\"\n",
                                          &error))
      << error;
  const auto r = kuv::testing::RunProcess({"/usr/bin/env", "PATH=" + bin.string() + ":/usr/bin:/bin",
                                           "TMPDIR=" + shared.tmp().string(),
                                           (tree / "scripts/gen-model-tables").string(), (tree / "build").string()});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(kuv::testing::ReadText(tree / "platform/postgres/tables.sql"),
            "head\n-- BEGIN model tables\nCREATE TABLE new;\n-- END model tables\ntail\n");
  EXPECT_EQ(kuv::testing::ReadText(shared.victim()), "precious\n");
}

}  // namespace
