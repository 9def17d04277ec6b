// platform/local-stack: starts every store on free ports, seeds them, loads
// the scripts, tells the worker's environment, and stops everything.
//
// The stack's servers run in the background by design, so the test runs the
// whole stack inside a PID namespace of its own whose first process dies
// with the test: nothing can outlive the test binary, even when it crashes.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "gtest/gtest.h"
#include "tests/platform/platform_tool.h"
#include "tests/support/process.h"
#include "tests/support/servers.h"
#include "tests/support/test_paths.h"

namespace {

using kuv::testing::kPlatformDir;
using kuv::testing::RunTool;
using kuv::testing::ServerProcess;

// The reference-cache server of this build, beside the worker.
std::string RefCacheBinary() {
  const std::string worker = KUV_WORKER_BIN;
  return worker.substr(0, worker.rfind('/')) + "/kuv-refcache";
}

using kuv::testing::ReadText;

// A folder of the test's own for a stack, which PostgreSQL (run as
// `postgres`) can reach; empty, with the test failed, when none was made.
std::string StackBase() {
  std::string err;
  const std::string base = kuv::testing::MakeTestDir("kuv-stack-test-", &err);
  EXPECT_FALSE(base.empty()) << err;
  if (!base.empty()) ::chmod(base.c_str(), 0755);
  return base;
}

// Shell text that names every server of folder $d whose process is still
// alive ("left up: PIDFILE").
constexpr char kLeftUpCheck[] =
    "for f in $d/*/redis.pid $d/zookeeper/zookeeper.pid $d/refcache/refcache.pid $d/postgres/data/postmaster.pid; do\n"
    "  [ -f $f ] && kill -0 $(head -n 1 $f) 2>/dev/null && echo \"left up: $f\"\n"
    "done\n";

// The same as a shell function, left_up.
constexpr char kLeftUpCheckFunction[] =
    "left_up() {\n"
    "  for f in $d/*/redis.pid $d/zookeeper/zookeeper.pid $d/refcache/refcache.pid $d/postgres/data/postmaster.pid; do\n"
    "    [ -f $f ] && kill -0 $(head -n 1 $f) 2>/dev/null && echo \"left up: $f\"\n"
    "  done\n"
    "  return 0\n"
    "}\n";

// A shell function, hold_ports: holds each port of the stack in $d (its
// ports file) in the project's port reservations for as long as the shell
// lives. A server the test kills leaves its port free until a start brings
// it back there, and another test or run that draws ports meanwhile could
// take it: that start would then fail for the port alone ("taken by
// another process").
std::string HoldPortsFunction() {
  return "source '" + kuv::testing::kPlatformDir + "/files.bash'\n"
         "hold_ports() {\n"
         "  local line\n"
         "  while IFS= read -r line; do\n"
         "    reserve_port \"${line#*=}\" && held_ports=\"$held_ports $reserved_fd\"\n"
         "  done <\"$d/ports\"\n"
         "  return 0\n"
         "}\n";
}

// Runs script under bash in a PID namespace of its own (nothing it starts
// outlives it), with this build's reference cache.
std::string RunInPidNamespace(const std::string& base, const std::string& script, std::chrono::seconds limit) {
  return kuv::testing::RunInPidNamespace(base, script, limit, {"KUV_REFCACHE_BIN=" + RefCacheBinary()});
}

// The folder's name holds a space, which the servers' settings quote.
TEST(LocalStackTest, RunStartsSeedsLoadsAndStopsEverything) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace (unshare --pid)";
  const std::string base = StackBase();
  ASSERT_FALSE(base.empty());
  const std::string dir = base + "/a stack";
  const std::string stack = kPlatformDir + "/local-stack";
  const std::string inner =
      "set -e\n"
      "s=" + stack + "; d='" + dir + "'\n"
      "$s start --dir \"$d\" >/dev/null && echo 'second start: ok'\n"
      "eval \"$($s env --dir \"$d\")\"\n"
      "echo \"root: $KUV_ROOT\"\n"
      "echo \"index: $(redis-cli -p $KUV_PORT_SCRIPT_STORE EXISTS lua_script_hash)\"\n"
      "echo \"leader: $(redis-cli -p $KUV_PORT_CLUSTER_STATE_REDIS GET CLUSTER_LEADER)\"\n"
      "echo \"servers up: $($s status --dir \"$d\" | grep -c ' up ')\"\n"
      // A frozen server still takes connections: the status tells it down
      // rather than waiting on it for good.
      "kill -STOP $(cat \"$d/script_store/redis.pid\")\n"
      "frozen=$(timeout 30 $s status --dir \"$d\"; echo \"rc $?\")\n"
      "kill -CONT $(cat \"$d/script_store/redis.pid\")\n"
      "echo \"frozen: $(echo \"$frozen\" | grep -c 'script_store *DOWN') $(echo \"$frozen\" | tail -n 1)\"\n"
      "echo \"refcache: $(redis-cli -p $KUV_PORT_DB_CACHE PING)\"\n"
      "echo \"refcache seeded: $(redis-cli -p $KUV_PORT_CLUSTER_STATE_REDIS HGET service_command db_cache | "
      "grep -c \"127.0.0.1:$KUV_PORT_DB_CACHE\")\"\n"
      // The worker's role logs in with the password the stack seeded for it.
      "export PGPASSWORD=$(sed -n 's/^  PASSWORD: \"\\([0-9a-f]*\\)\"$/\\1/p' "
      "\"$KUV_ROOT/var/lib/kuv/etc/credentials.yaml\")\n"
      "psql=\"$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)/psql -X -tA -h 127.0.0.1 -p $KUV_PORT_DB "
      "-U kuv -d kuv\"\n"
      "echo \"diff table: $($psql -c \"SELECT to_regclass('infrastructure_diff') IS NOT NULL\")\"\n"
      // Applied on both starts: still one admin tenant.
      "echo \"admin tenants: $($psql -c \"SELECT count(*) FROM api_tenant WHERE uuid = 'admin'\")\"\n"
      "exit 7\n";
  const std::string log = base + "/run.log";
  ServerProcess run;
  std::string error;
  ASSERT_TRUE(run.Spawn({"/usr/bin/env",
                         {"KUV_REFCACHE_BIN=" + RefCacheBinary(), "/usr/bin/unshare", "--pid", "--fork",
                          "--kill-child", "--mount-proc", stack, "run", "--free-ports", "--dir", dir, "--", "bash",
                          "-c", inner},
                         log, base, false},
                        &error))
      << error;
  const int status = run.WaitExit(std::chrono::seconds(120));
  const std::string output = ReadText(log);
  ASSERT_NE(status, -1) << "local-stack still running after 120 s:\n" << output;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << output;  // the command's own status

  for (const char* line : {"second start: ok\n", "index: 1\n", "leader: 127.0.0.1\n", "servers up: 8\n",
                           "frozen: 1 rc 1\n", "refcache: PONG\n", "refcache seeded: 1\n", "diff table: t\n",
                           "admin tenants: 1\n", "local stack in "}) {
    EXPECT_NE(output.find(line), std::string::npos) << line << " in:\n" << output;
  }
  EXPECT_NE(output.find("root: " + dir + "/root\n"), std::string::npos) << output;
  EXPECT_NE(output.find(": stopped\n"), std::string::npos) << output;
  EXPECT_TRUE(std::filesystem::exists(dir + "/root/var/lib/kuv/etc/zk_servers.txt"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/root/bootstrap/VERSION"));

  const auto after = kuv::testing::RunProcess({stack, "status", "--dir", dir});
  EXPECT_EQ(after.exit_code, 1);
  EXPECT_EQ(after.output, "local stack in " + dir + ": not running\n");
  std::filesystem::remove_all(base);
}

// A folder whose name the servers' settings or the `env` lines cannot
// carry is refused before anything is made, naming it. (No reference
// cache is given, so that no server could start even without the check.)
TEST(LocalStackTest, AFolderNameTheSettingsCannotCarryIsRefused) {
  const std::string base = StackBase();
  ASSERT_FALSE(base.empty());
  const std::string stack = kPlatformDir + "/local-stack";
  struct Case {
    const char* name;
    const char* shown;  // as the refusal names it (bash's %q)
  };
  for (const Case& c : {Case{"a\"b", "a\\\"b"}, Case{"a$b", "a\\$b"}, Case{"a`b", "a\\`b"}, Case{"a\\b", "a\\\\b"},
                        Case{"a\nb", "a\\nb"}, Case{"caf\xc3\xa9", "caf\\303\\251"}}) {
    SCOPED_TRACE(c.shown);
    const std::string dir = base + "/" + c.name;
    const auto r = kuv::testing::RunProcess(
        {"/usr/bin/env", "KUV_REFCACHE_BIN=" + base + "/none", stack, "start", "--free-ports", "--dir", dir});
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_NE(r.output.find("local-stack: the run folder "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(c.shown), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(" holds a character that the servers' settings cannot carry (a double quote, a dollar "
                            "sign, a back-quote, a backslash, or a control or non-ASCII character; spaces are fine); "
                            "choose another --dir\n"),
              std::string::npos)
        << r.output;
    EXPECT_FALSE(std::filesystem::exists(dir));
  }
  std::filesystem::remove_all(base);
}

// The pid files of a stack whose servers ended without a stop (a run
// killed outright, then a crash or a reboot) name pids that other
// processes take up: a stop signals none of those processes, and names
// the stale files in one line. Nor does it signal a live process that
// merely looks like the stack's ZooKeeper or reference cache, working in
// their folders with their settings file or port among its arguments (a
// `tail -f` of zoo.cfg, a command given the same port): a server is known
// by the start time its pid file names.
TEST(LocalStackTest, AStopSignalsNoProcessThatIsNotTheStacksServer) {
  const std::string base = StackBase();
  ASSERT_FALSE(base.empty());
  const std::string dir = base + "/stack";
  const std::string stack = kPlatformDir + "/local-stack";
  std::filesystem::create_directories(dir + "/zookeeper");
  std::filesystem::create_directories(dir + "/refcache");
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  std::ofstream(dir + "/ports") << "cluster_state=1\nrefcache=25999\n";
  std::ofstream(dir + "/zookeeper/zoo.cfg") << "tickTime=2000\n";
  std::vector<std::unique_ptr<ServerProcess>> alike;
  for (const ServerProcess::Spec& spec :
       {ServerProcess::Spec{"/usr/bin/tail", {"-f", dir + "/zookeeper/zoo.cfg"}, base + "/alike.log",
                            dir + "/zookeeper", false},
        ServerProcess::Spec{"/bin/bash", {"-c", "sleep 600; :", "refcache", "--port", "25999"}, base + "/alike.log",
                            dir + "/refcache", false}}) {
    alike.push_back(std::make_unique<ServerProcess>());
    std::string error;
    ASSERT_TRUE(alike.back()->Spawn(spec, &error)) << error;
  }
  std::vector<std::unique_ptr<kuv::testing::Decoy>> decoys;
  std::vector<std::string> files;
  for (const char* file : {"cluster_state/redis.pid", "taskqueue/redis.pid", "script_store/redis.pid",
                           "datastore_objects/redis.pid", "datastore_locks/redis.pid", "postgres/data/postmaster.pid"}) {
    const std::filesystem::path path = dir + "/" + file;
    std::filesystem::create_directories(path.parent_path());
    decoys.push_back(std::make_unique<kuv::testing::Decoy>(base + "/decoys.log"));
    ASSERT_GT(decoys.back()->pid(), 0);
    std::ofstream(path) << decoys.back()->pid() << "\n";
    files.push_back(path.string() + " (pid " + std::to_string(decoys.back()->pid()) + ")");
  }
  // The look-alikes' pids, with a start time that is not theirs, or none.
  std::ofstream(dir + "/zookeeper/zookeeper.pid") << alike[0]->pid() << "\n";
  std::ofstream(dir + "/refcache/refcache.pid") << alike[1]->pid() << "\n1\n";
  for (size_t i = 0; i < alike.size(); ++i) {
    files.push_back(dir + (i == 0 ? "/zookeeper/zookeeper.pid" : "/refcache/refcache.pid") + " (pid " +
                    std::to_string(alike[i]->pid()) + ")");
  }
  const auto r = kuv::testing::RunProcess({stack, "stop", "--dir", dir});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  const size_t line_at = r.output.find(
      "local-stack: stale pid files, whose servers had ended without a stop (the processes now on those pids are "
      "none of the stack's and were left alone): ");
  ASSERT_NE(line_at, std::string::npos) << r.output;
  const std::string line = r.output.substr(line_at, r.output.find('\n', line_at) - line_at);
  for (const std::string& file : files) EXPECT_NE(line.find(file), std::string::npos) << file << " in " << line;
  EXPECT_NE(r.output.find("local stack in " + dir + ": stopped\n"), std::string::npos) << r.output;
  for (const auto& decoy : decoys) EXPECT_EQ(decoy->Touched(), "") << "decoy " << decoy->pid();
  for (const auto& process : alike) EXPECT_TRUE(process->Alive()) << "look-alike " << process->pid();
  EXPECT_FALSE(std::filesystem::exists(dir + "/cluster_state/redis.pid"));
  decoys.clear();
  std::filesystem::remove_all(base);
}

// Every server of a running stack ends without a stop (a crash, an OOM
// kill), and other processes take up their pids: the stop signals none of
// them, and the next start finds the stack down and starts it whole
// (PostgreSQL's own pid file, which names a live process now, is removed
// once no process of the data folder is left).
TEST(LocalStackTest, AfterACrashTheStopSparesWhatTookUpThePidsAndTheStackStartsAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace (unshare --pid)";
  const std::string base = StackBase();
  ASSERT_FALSE(base.empty());
  const std::string dir = base + "/stack";
  const std::string stack = kPlatformDir + "/local-stack";
  const std::string inner = std::string(kuv::testing::kDecoyFunctions) +
      "s=" + stack + "; d=" + dir + "; DECOYS=" + base + "/decoys\n"
      "files=\"$d/cluster_state/redis.pid $d/taskqueue/redis.pid $d/script_store/redis.pid "
      "$d/datastore_objects/redis.pid $d/datastore_locks/redis.pid $d/zookeeper/zookeeper.pid "
      "$d/refcache/refcache.pid $d/postgres/data/postmaster.pid\"\n"
      "$s start --free-ports --dir $d >/dev/null 2>&1 || echo 'first start failed'\n"
      "pids=$(for f in $files; do head -n 1 $f; done)\n"
      "kill -KILL $pids\n"
      // Until every server and PostgreSQL's other processes are gone.
      "for i in $(seq 600); do\n"
      "  left=$(for p in $pids; do [ -e /proc/$p ] && echo $p; done)\n"
      "  [ -z \"$left\" ] && [ -z \"$(find /proc/[0-9]*/cwd -maxdepth 0 -lname $d/postgres/data 2>/dev/null)\" ] && break\n"
      "  sleep 0.05\n"
      "done\n"
      "for p in $pids; do decoy_on $p; done\n"
      "$s stop --dir $d 2>&1 | sed 's/^/stop: /'\n"
      "$s start --free-ports --dir $d >$d.start 2>&1; echo \"start again: $?\"\n"
      "grep -c ' up ' $d.start | sed 's/^/up: /'\n"
      "again=$(for f in $files; do head -n 1 $f; done)\n"
      "$s stop --dir $d >/dev/null 2>&1\n"
      "for p in $again; do [ -e /proc/$p ] && [ \"$(awk '{print $3}' /proc/$p/stat)\" != Z ] && echo \"left up: $p\"; done\n"
      "decoys_report\n";
  const std::string output = RunInPidNamespace(base, inner, std::chrono::seconds(240));
  EXPECT_EQ(output.find("first start failed"), std::string::npos) << output;
  const size_t line_at = output.find("stop: local-stack: stale pid files, ");
  ASSERT_NE(line_at, std::string::npos) << output;
  const std::string line = output.substr(line_at, output.find('\n', line_at) - line_at);
  for (const char* file : {"/cluster_state/redis.pid", "/taskqueue/redis.pid", "/script_store/redis.pid",
                           "/datastore_objects/redis.pid", "/datastore_locks/redis.pid", "/zookeeper/zookeeper.pid",
                           "/refcache/refcache.pid", "/postgres/data/postmaster.pid"}) {
    EXPECT_NE(line.find(dir + file + " (pid "), std::string::npos) << file << " in " << line;
  }
  for (const char* text : {"start again: 0\n", "up: 8\n"}) {
    EXPECT_NE(output.find(text), std::string::npos) << text << " in:\n" << output;
  }
  EXPECT_EQ(output.find("left up:"), std::string::npos) << output;
  kuv::testing::ExpectDecoysUntouched(output, 8);
  std::filesystem::remove_all(base);
}

// The stores whose records nothing else brings back (the script store, the
// task-queue shard, the datastore objects store) keep a record written into
// each across a stop and a start of the folder, and across a SIGKILL of
// their server and a start; the cluster state, seeded at each start, and the
// datastore's locks keep nothing. A store emptied on purpose (stopped, its
// append-only files removed) starts empty.
TEST(LocalStackTest, TheStoresThatKeepRecordsKeepThemAcrossAStopAndAKill) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace (unshare --pid)";
  const std::string base = StackBase();
  ASSERT_FALSE(base.empty());
  const std::string dir = base + "/a stack";
  const std::string stack = kPlatformDir + "/local-stack";
  const std::string inner =
      "s=" + stack + "; d='" + dir + "'\n" + HoldPortsFunction() +
      "port() { sed -n \"s/^$1=//p\" \"$d/ports\"; }\n"
      "cli() { local n=$1; shift; timeout 10 redis-cli -p \"$(port \"$n\")\" \"$@\"; }\n"
      "pid() { head -n 1 \"$d/$1/redis.pid\"; }\n"
      "gone() { for i in $(seq 400); do [ -e /proc/$1 ] || return 0; sleep 0.05; done; echo \"not ended: $1\"; }\n"
      // Each write is in the server's append-only file (the write comes
      // before the answer; only the disk's sync waits a second).
      "in_file() { for i in $(seq 200); do grep -aqs \"$2\" \"$d/$1\"/appendonlydir/* && return 0; sleep 0.05; "
      "done; echo \"not in the file: $1 $2\"; }\n"
      "all='cluster_state taskqueue script_store datastore_objects datastore_locks'\n"
      "kept='taskqueue script_store datastore_objects'\n"
      "$s start --free-ports --dir \"$d\" >/dev/null || echo 'first start failed'\n"
      "for n in $all; do cli $n SET record:stopped \"$n\" >/dev/null; done\n"
      "$s stop --dir \"$d\" >/dev/null || echo 'stop failed'\n"
      "$s start --free-ports --dir \"$d\" >/dev/null || echo 'second start failed'\n"
      "hold_ports\n"
      "for n in $all; do echo \"after the stop: $n [$(cli $n GET record:stopped)]\"; done\n"
      "for n in $kept; do\n"
      "  cli $n SET record:killed \"$n\" >/dev/null\n"
      "  in_file $n record:killed\n"
      "  p=$(pid $n); kill -KILL $p; gone $p\n"
      "  $s start --free-ports --dir \"$d\" >/dev/null || echo \"start after the kill of $n failed\"\n"
      "  echo \"after the kill: $n [$(cli $n GET record:killed)] [$(cli $n GET record:stopped)]\"\n"
      "done\n"
      // Emptied on purpose.
      "p=$(pid script_store); kill $p; gone $p\n"
      "rm -rf \"$d/script_store/appendonlydir\"\n"
      "$s start --free-ports --dir \"$d\" >/dev/null || echo 'start after the emptying failed'\n"
      "echo \"emptied: [$(cli script_store EXISTS record:stopped record:killed)] "
      "scripts [$(cli script_store EXISTS lua_script_hash)]\"\n"
      "$s stop --dir \"$d\" >/dev/null\n";
  const std::string output = RunInPidNamespace(base, inner, std::chrono::seconds(240));
  for (const char* absent : {"failed", "not ended", "not in the file"}) {
    EXPECT_EQ(output.find(absent), std::string::npos) << absent << " in:\n" << output;
  }
  for (const char* line : {"after the stop: cluster_state []", "after the stop: datastore_locks []",
                           "after the stop: taskqueue [taskqueue]", "after the stop: script_store [script_store]",
                           "after the stop: datastore_objects [datastore_objects]",
                           "after the kill: taskqueue [taskqueue] [taskqueue]",
                           "after the kill: script_store [script_store] [script_store]",
                           "after the kill: datastore_objects [datastore_objects] [datastore_objects]",
                           "emptied: [0] scripts [1]"}) {
    EXPECT_NE(output.find(std::string(line) + "\n"), std::string::npos) << line << " in:\n" << output;
  }
  std::filesystem::remove_all(base);
}

// The superuser's password file lies in PostgreSQL's folder (the postgres
// user's, as root): a start uses it only when it holds what a start writes
// there, and never as SQL text. One that holds SQL, or is a link (to a file
// of the right form, even), ends the start with one line before any SQL
// runs; with the stack's own file back the start works again, and its
// passwords let the roles in.
TEST(LocalStackTest, TheSuperusersPasswordFileIsUsedOnlyAsAPasswordOfTheStacks) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace (unshare --pid)";
  const std::string base = StackBase();
  ASSERT_FALSE(base.empty());
  const std::string dir = base + "/stack";
  const std::string stack = kPlatformDir + "/local-stack";
  const std::string pw = dir + "/postgres/superuser.pw";
  const std::string inner =
      "s=" + stack + "; d=" + dir + "; pw=" + pw + "\n"
      "$s start --free-ports --dir $d >/dev/null 2>&1 || echo 'first start failed'\n"
      "$s stop --dir $d >/dev/null 2>&1 || echo 'stop failed'\n"
      "cp -p $pw " + base + "/good.pw\n"
      // As a folder that another user swapped in would hold it: no password
      // asked for, so that the start's SQL would run whatever it says.
      "cp -p $d/postgres/data/pg_hba.conf " + base + "/pg_hba.conf\n"
      "echo 'host all all 127.0.0.1/32 trust' >$d/postgres/data/pg_hba.conf\n"
      "try() {\n"
      "  $s start --free-ports --dir $d >" + base + "/start.log 2>&1; echo \"$1: $?\"\n"
      "  grep -F 'superuser.pw' " + base + "/start.log\n"
      "  [ ! -e $d/postgres/ran ] || echo \"$1: the file's SQL ran\"\n"
      "  $s stop --dir $d >/dev/null 2>&1\n"
      "}\n"
      "printf '%s' \"x'; COPY (SELECT 1) TO PROGRAM 'touch $d/postgres/ran'; --\" >$pw\n"
      "try sql\n"
      "rm $pw; ln -s " + base + "/good.pw $pw\n"
      "try link\n"
      "rm $pw; cp -p " + base + "/good.pw $pw; cp -p " + base + "/pg_hba.conf $d/postgres/data/pg_hba.conf\n"
      "$s start --free-ports --dir $d >" + base + "/again.log 2>&1; rc=$?; echo \"again: $rc\"\n"
      "[ $rc = 0 ] || cat " + base + "/again.log\n"
      "eval \"$($s env --dir $d)\"\n"
      "psql=\"$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)/psql -X -tA -h 127.0.0.1 -p $KUV_PORT_DB\"\n"
      "echo \"superuser: $(PGPASSWORD=$(cat $pw) $psql -U postgres -d postgres -c 'SELECT 1' 2>&1)\"\n"
      "echo \"without: $(PGPASSWORD= $psql -w -U postgres -d postgres -c 'SELECT 1' >/dev/null 2>&1; echo $?)\"\n"
      "$s stop --dir $d >/dev/null 2>&1\n";
  const std::string output = RunInPidNamespace(base, inner, std::chrono::seconds(300));
  const std::string refusal = "local-stack: " + pw + " holds no password this stack made (48 hexadecimal digits)";
  const std::string mend = "; remove " + dir + "/postgres to make the database anew\n";
  for (const std::string& text : {"sql: 1\n" + refusal + mend, "link: 1\n" + refusal + ": it is a link" + mend,
                                  std::string("again: 0\n"),
                                  std::string("superuser: 1\n"), std::string("without: 2\n")}) {
    EXPECT_NE(output.find(text), std::string::npos) << text << " in:\n" << output;
  }
  for (const char* text : {"first start failed", "stop failed", "SQL ran"}) {
    EXPECT_EQ(output.find(text), std::string::npos) << text << " in:\n" << output;
  }
  std::filesystem::remove_all(base);
}

// The files a start writes in PostgreSQL's folders (the postgres user's,
// as root) are written as that user: links that it put there in their
// place, to files of root's, are replaced, and root's files stay as they
// were, of root's, while the start works.
TEST(LocalStackTest, AStartWritesNoFileOfRootsThroughALinkInPostgreSQLsFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (PostgreSQL's folders are another user's only for root)";
  const std::string base = StackBase();
  ASSERT_FALSE(base.empty());
  const std::string dir = base + "/stack";
  const std::string inner =
      "s=" + kPlatformDir + "/local-stack; d=" + dir + "; b=" + base + "\n"
      // Rules PostgreSQL starts with, which the start then makes ask for
      // passwords: it writes them anew.
      "echo 'host all all 127.0.0.1/32 trust' >$b/rules; echo \"root's own\" >$b/layout; echo \"root's log\" >$b/log\n"
      "chmod 644 $b/rules $b/layout $b/log\n"
      // A new stack's PostgreSQL folder, with a link where initdb's log goes.
      "mkdir -m 710 $d && chgrp postgres $d && mkdir $d/postgres && chown postgres: $d/postgres\n"
      "runuser -u postgres -- ln -s $b/log $d/postgres/initdb.log || echo 'no link made'\n"
      "$s start --free-ports --dir $d >$b/start.log 2>&1 || { echo 'first start failed'; cat $b/start.log; }\n"
      "$s stop --dir $d >/dev/null 2>&1 || echo 'stop failed'\n"
      "runuser -u postgres -- ln -sfn $b/rules $d/postgres/data/pg_hba.conf || echo 'no link made'\n"
      "runuser -u postgres -- ln -sfn $b/layout $d/postgres/tables.sha256 || echo 'no link made'\n"
      "$s start --free-ports --dir $d >$b/start.log 2>&1; rc=$?; echo \"start: $rc\"\n"
      "[ $rc = 0 ] || cat $b/start.log\n"
      "for f in rules layout log; do echo \"$f: $(stat -c %U $b/$f) $(cat $b/$f)\"; done\n"
      "for f in initdb.log data/pg_hba.conf tables.sha256; do\n"
      "  [ ! -L $d/postgres/$f ] && echo \"$f: $(stat -c %U $d/postgres/$f)\"\n"
      "done\n"
      "grep -c scram-sha-256 $d/postgres/data/pg_hba.conf\n"
      "$s stop --dir $d >/dev/null 2>&1\n";
  const std::string output = RunInPidNamespace(base, inner, std::chrono::seconds(300));
  EXPECT_EQ(output,
            "start: 0\n"
            "rules: root host all all 127.0.0.1/32 trust\n"
            "layout: root root's own\n"
            "log: root root's log\n"
            "initdb.log: postgres\n"
            "data/pg_hba.conf: postgres\n"
            "tables.sha256: postgres\n"
            "1\n");
  std::filesystem::remove_all(base);
}

// Shell functions for trials of what the postgres user (PostgreSQL's, and
// its folders' owner, when root runs the stack) puts in its folders, for a
// stack folder $d and a folder of the test's $b: `plant NAME FORM` moves
// PostgreSQL's file NAME (of $d/postgres) aside and puts FORM in its place
// as that user: a link to $b/victim (a file of root's alone), a FIFO or a
// folder; `unplant NAME` puts the file back; `try NAME FORM COMMAND...`
// runs COMMAND (bounded: status 124 when it hangs) with FORM planted at
// NAME (again, up to three times, while a server does not answer in time
// on a loaded machine), prints "NAME FORM: STATUS" and the lines of its
// output that name the file; `victim` tells whether $b/victim is as it was
// made.
constexpr char kPlantFunctions[] = R"sh(
pg() { runuser -u postgres -- "$@"; }
echo "root's own" >$b/victim
chmod 600 $b/victim
victim() { echo "victim: $(stat -c '%U %G %a' $b/victim) $(cat $b/victim)"; }
plant() {
  local f=$d/postgres/$1
  pg mv -T $f $f.aside 2>/dev/null
  case $2 in
    link) pg ln -s $b/victim $f ;;
    fifo) pg mkfifo $f ;;
    folder) pg mkdir $f ;;
  esac
}
unplant() {
  local f=$d/postgres/$1
  pg rm -rf $f
  pg mv -T $f.aside $f 2>/dev/null
  return 0
}
try() {
  local name=$1 form=$2 n rc
  shift 2
  plant $name $form
  for n in 1 2 3; do
    timeout 100 "$@" >$b/case.log 2>&1
    rc=$?
    # A server of the stack that does not answer in time on a loaded
    # machine ends a start for that alone: it is tried again.
    grep -q 'did not answer within' $b/case.log || break
  done
  echo "$name $form: $rc"
  grep -F "$d/postgres/$name" $b/case.log
  unplant $name
}
)sh";

// Runs `body` (shell, with the functions above) in a PID namespace of its
// own on the stack folder $d = BASE/stack, after a first start of the
// stack; then tells whether $b/victim is as it was made, and stops the
// stack. Its output.
std::string PlantTrial(const std::string& base, const std::string& body) {
  const std::string inner =
      "s=" + kPlatformDir + "/local-stack; d=" + base + "/stack; b=" + base + "\n" + kPlantFunctions +
      "for n in 1 2 3; do $s start --free-ports --dir $d >$b/first.log 2>&1 && break; "
      "grep -q 'did not answer within' $b/first.log || { echo 'first start failed'; cat $b/first.log; break; }; done\n" +
      body +
      "victim\n"
      "$s stop --dir $d >/dev/null 2>&1\n";
  return RunInPidNamespace(base, inner, std::chrono::seconds(280));
}

// The files a start reads in PostgreSQL's folders (the superuser's
// password, the authentication rules), when that folder's user has put a
// link to a file of root's in their place, a FIFO or a folder: the
// password is refused in one line naming the file and why, before any SQL;
// rules that are none of PostgreSQL's files are written anew (as that
// user), and a folder in their place is named in one line; nothing waits
// on a FIFO, and root's file stays as it was.
TEST(LocalStackTest, WhatAStartReadsInPostgreSQLsFolderIsReadOnlyAsItsUsersOwnFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (PostgreSQL's folders are another user's only for root)";
  const std::string base = StackBase();
  ASSERT_FALSE(base.empty());
  const std::string dir = base + "/stack";
  const std::string output = PlantTrial(base,
                                        "for name in superuser.pw data/pg_hba.conf; do\n"
                                        "  for form in link fifo folder; do try $name $form $s start --free-ports --dir $d; done\n"
                                        "done\n");
  const std::string pw = dir + "/postgres/superuser.pw", rules = dir + "/postgres/data/pg_hba.conf";
  const auto refused = [&](const std::string& what) {
    return "local-stack: " + pw + " holds no password this stack made (48 hexadecimal digits): it is " + what +
           "; remove " + dir + "/postgres to make the database anew\n";
  };
  EXPECT_EQ(output, "superuser.pw link: 1\n" + refused("a link") + "superuser.pw fifo: 1\n" + refused("a FIFO") +
                        "superuser.pw folder: 1\n" + refused("a folder") +
                        "data/pg_hba.conf link: 0\n"
                        "data/pg_hba.conf fifo: 0\n"
                        "data/pg_hba.conf folder: 1\n"
                        "local-stack: the authentication rules " + rules + " cannot be written (mv: cannot overwrite "
                        "directory '" + rules + "' with non-directory)\n"
                        "victim: root root 600 root's own\n");
  std::filesystem::remove_all(base);
}

// The files a start writes in PostgreSQL's folders (the note of the table
// layout, the fixed name beside it that an earlier start wrote first, the
// tables' log of the starts before, which is now the run folder's own), with
// a link to a file of root's in their place, a FIFO or a folder: each is
// written as that folder's user under a name of its own and renamed into
// place (a folder in its place is named in one line), and nothing waits on
// a FIFO; root's file stays as it was. The stack's PostgreSQL keeps its
// dynamic shared memory in its data folder, so that a kill leaves nothing
// in /dev/shm.
TEST(LocalStackTest, WhatAStartWritesInPostgreSQLsFolderLeadsNowhereElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (PostgreSQL's folders are another user's only for root)";
  const std::string base = StackBase();
  ASSERT_FALSE(base.empty());
  const std::string dir = base + "/stack";
  const std::string output = PlantTrial(
      base,
      "for name in tables.sha256 tables.sha256.new tables.log; do\n"
      "  for form in link fifo folder; do try $name $form $s start --free-ports --dir $d; done\n"
      "done\n"
      "for f in tables.sha256 tables.log; do [ -f $d/postgres/$f ] && [ ! -L $d/postgres/$f ] && echo \"$f: $(stat -c %U $d/postgres/$f)\"; done\n"
      "[ -f $d/tables.log ] && echo \"the run folder's tables.log: $(stat -c '%U %a' $d/tables.log)\"\n"
      "eval \"$($s env --dir $d)\"\n"
      "psql=\"$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)/psql -X -tA -h 127.0.0.1 -p $KUV_PORT_DB\"\n"
      "echo \"shared memory: $(PGPASSWORD=$(cat $d/postgres/superuser.pw) $psql -U postgres -d postgres -c 'SHOW dynamic_shared_memory_type' 2>&1)\"\n");
  const std::string note = dir + "/postgres/tables.sha256";
  EXPECT_EQ(output, "tables.sha256 link: 0\n"
                    "tables.sha256 fifo: 0\n"
                    "tables.sha256 folder: 1\n"
                    "local-stack: " + note + " cannot be written (mv: cannot overwrite directory '" + note +
                        "' with non-directory)\n"
                        "tables.sha256.new link: 0\n"
                        "tables.sha256.new fifo: 0\n"
                        "tables.sha256.new folder: 0\n"
                        "tables.log link: 0\n"
                        "tables.log fifo: 0\n"
                        "tables.log folder: 0\n"
                        "tables.sha256: postgres\n"
                        "the run folder's tables.log: root 600\n"
                        "shared memory: mmap\n"
                        "victim: root root 600 root's own\n");
  std::filesystem::remove_all(base);
}

// A PostgreSQL of the stack that was killed leaves its pid file, which
// the next status and start read and the start removes: with a link to a
// file of root's in its place, a FIFO or a folder (its user's, who owns
// the data folder), neither waits, the link and the FIFO go (as that
// user's, nothing of root's followed) and the stack starts, and a folder is
// named in one line. The servers' lock files are the run folder's user's
// alone: PostgreSQL's user, which may pass that folder, cannot open one to
// hold it.
TEST(LocalStackTest, AKilledPostgreSQLsPidFileIsReadAndRemovedAsItsUsersOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (PostgreSQL's folders are another user's only for root)";
  const std::string base = StackBase();
  ASSERT_FALSE(base.empty());
  const std::string dir = base + "/stack";
  const std::string output = PlantTrial(
      base,
      HoldPortsFunction() +
      "hold_ports\n"
      // A start that meets a server of the stack too slow to answer on a
      // loaded machine ends for that alone: it is tried again.
      "starts() {\n"
      "  : >$b/case.log\n"
      "  for n in 1 2 3; do\n"
      "    timeout 100 $s start --free-ports --dir $d >$b/try.log 2>&1; rc=$?\n"
      "    cat $b/try.log >>$b/case.log\n"
      "    grep -q 'did not answer within' $b/try.log || break\n"
      "  done\n"
      "  return $rc\n"
      "}\n"
      "pidfile=$d/postgres/data/postmaster.pid\n"
      "for f in stack.lock postgres.lock taskqueue.lock; do pg bash -c \"exec 3<$d/$f\" 2>/dev/null && echo \"postgres opens $f\"; done\n"
      "for form in link fifo folder; do\n"
      "  kill -9 $(head -n 1 $pidfile)\n"
      "  while find /proc/[0-9]*/cwd -maxdepth 0 -lname \"$d/postgres/data\" 2>/dev/null | grep -q .; do sleep 0.05; done\n"
      "  pg rm -f $pidfile\n"
      "  plant data/postmaster.pid $form\n"
      "  timeout 100 $s status --dir $d >$b/case.log 2>&1; echo \"status $form: $?\"\n"
      "  starts; echo \"start $form: $?\"\n"
      // A start that names no pid file failed for something else: all it
      // said is shown, and nothing after it is tried on a stack in doubt.
      "  grep -F \"$pidfile\" $b/case.log || { cat $b/case.log; break; }\n"
      "  pg rm -rf $pidfile.aside\n"
      "  [ ! -d $pidfile ] || { pg rmdir $pidfile; starts || { echo 'start after failed'; cat $b/case.log; }; }\n"
      "done\n");
  const std::string pid_file = dir + "/postgres/data/postmaster.pid";
  const std::string removed = "local-stack: " + pid_file + " was left by a server that ended without a stop; removed\n";
  EXPECT_EQ(output, "status link: 1\nstart link: 0\n" + removed + "status fifo: 1\nstart fifo: 0\n" + removed +
                        "status folder: 1\nstart folder: 1\n"
                        "local-stack: " + pid_file + " cannot be removed (rm: cannot remove '" + pid_file +
                        "': Is a directory)\n"
                        "victim: root root 600 root's own\n");
  std::filesystem::remove_all(base);
}

// A new database's initdb log, with a link to a file of root's in its
// place, a FIFO or a folder (PostgreSQL's user owns the folder), and each
// at the fixed name beside it that an earlier start wrote first: the log
// is written as that user under a name of its own and renamed into place,
// a folder there is named in one line, nothing waits on a FIFO, and root's
// file stays as it was. The same forms where initdb makes the database
// (apart) are removed, as that user, and the database made; where it is
// renamed to, anything but an empty folder is left, and named in one line.
TEST(LocalStackTest, ANewDatabasesLogLeadsNowhereElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (PostgreSQL's folders are another user's only for root)";
  const std::string base = StackBase();
  ASSERT_FALSE(base.empty());
  const std::string dir = base + "/stack";
  const std::string output = PlantTrial(
      base,
      "for c in 'initdb.log link' 'initdb.log fifo' 'initdb.log folder' 'initdb.log.new link' 'initdb.log.new fifo' "
      "'initdb.log.new folder' 'data.initdb link' 'data.initdb fifo' 'data.initdb folder' 'data link' 'data fifo' "
      "'data folder'; do\n"
      "  $s stop --dir $d >/dev/null 2>&1 || echo 'stop failed'\n"
      "  rm -rf $d/postgres/data\n"
      "  try $c $s start --free-ports --dir $d\n"
      "done\n");
  const std::string log = dir + "/postgres/initdb.log";
  // What stands where initdb makes the database, or where it is renamed to.
  const std::string made = dir + "/postgres/data.initdb", data = dir + "/postgres/data";
  const auto made_anew = [&](const std::string& form) {
    return "data.initdb " + form + ": 0\nlocal-stack: " + made +
           " was left by an initdb that did not end (a start killed during it, say): removed, and the database is "
           "made anew\n";
  };
  const auto not_renamed = [&](const std::string& form) {
    return "data " + form + ": 1\nlocal-stack: the new database " + made + " cannot be renamed to " + data +
           " (mv: cannot overwrite non-directory '" + data + "' with directory '" + made + "')\n";
  };
  EXPECT_EQ(output, "initdb.log link: 0\n"
                    "initdb.log fifo: 0\n"
                    "initdb.log folder: 1\n"
                    "local-stack: initdb's log " + log + " cannot be written (mv: cannot overwrite directory '" + log +
                        "' with non-directory)\n"
                        "initdb.log.new link: 0\n"
                        "initdb.log.new fifo: 0\n"
                        "initdb.log.new folder: 0\n" +
                        made_anew("link") + made_anew("fifo") + made_anew("folder") + not_renamed("link") +
                        not_renamed("fifo") +
                        "data folder: 0\n"
                        "victim: root root 600 root's own\n");
  std::filesystem::remove_all(base);
}

// A stop or start from another pid namespace sharing the folder (a
// container, a run under unshare -p) sees none of the stack's processes:
// each server's lock shows that it runs, and the stop (--force too) and the
// start refuse in one line, leaving every server and file as it was. With
// the servers gone but a run out of sight holding the folder, the stop
// refuses too; seen from where the stack started, it stops as ever.
TEST(LocalStackTest, AStopOrStartThatCannotSeeTheStacksServersRefuses) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the PID namespaces (unshare --pid)";
  const std::string base = StackBase();
  ASSERT_FALSE(base.empty());
  const std::string dir = base + "/stack";
  const std::string stack = kPlatformDir + "/local-stack";
  const std::string inner = std::string(kLeftUpCheckFunction) +
      "s=" + stack + "; d=" + dir + "\n"
      "files=\"$d/cluster_state/redis.pid $d/taskqueue/redis.pid $d/script_store/redis.pid "
      "$d/datastore_objects/redis.pid $d/datastore_locks/redis.pid $d/zookeeper/zookeeper.pid "
      "$d/refcache/refcache.pid $d/postgres/data/postmaster.pid\"\n"
      "ns() { unshare -p -f --mount-proc \"$@\"; }\n"
      "$s start --free-ports --dir $d >$d.start 2>&1 || { echo 'first start failed'; cat $d.start; }\n"
      "ns $s stop --dir $d 2>&1 | sed 's/^/ns stop: /'\n"
      "ns $s stop --force --dir $d 2>&1 | sed 's/^/ns stop --force: /'\n"
      "ns $s start --free-ports --dir $d 2>&1 | sed 's/^/ns start: /'\n"
      "$s status --dir $d | grep -c ' up ' | sed 's/^/up: /'\n"
      // Its servers gone, a run out of the stop's sight holding the folder
      // (scripts/run's own hold, as a --role run takes it).
      "(source " + kPlatformDir + "/../scripts/run && lock_stack_dir $d shared && : >$d.held &&"
      " exec sleep 600) & holder=$!\n"
      "until [ -e $d.held ]; do kill -0 $holder || break; sleep 0.05; done\n"
      "pids=$(for f in $files; do head -n 1 $f; done)\n"
      "kill -KILL $pids\n"
      "for i in $(seq 600); do\n"
      "  left=$(for p in $pids; do [ -e /proc/$p ] && echo $p; done)\n"
      "  [ -z \"$left\" ] && [ -z \"$(find /proc/[0-9]*/cwd -maxdepth 0 -lname $d/postgres/data 2>/dev/null)\" ] && break\n"
      "  sleep 0.05\n"
      "done\n"
      "ns $s stop --dir $d 2>&1 | sed 's/^/ns stop, run held: /'\n"
      "echo \"pid files: $(ls $files 2>/dev/null | wc -l)\"\n"
      "kill $holder; wait $holder\n"
      "$s stop --dir $d 2>&1 | sed 's/^/stop: /'\n"
      "left_up\n";
  const std::string output = RunInPidNamespace(base, inner, std::chrono::seconds(240));
  EXPECT_EQ(output.find("first start failed"), std::string::npos) << output;
  const std::string unseen = "local-stack: cluster_state of the stack in " + dir + " holds its lock (" + dir +
                             "/cluster_state.lock), but no process seen here is it: it runs in another pid namespace "
                             "(a container sharing the folder, a run under unshare -p); nothing was ";
  for (const std::string& line :
       {"ns stop: " + unseen + "stopped: stop the stack from there\n",
        "ns stop --force: " + unseen + "stopped: stop the stack from there\n",
        "ns start: " + unseen + "started: start the stack from there\n", std::string("up: 8\n"),
        "ns stop, run held: local-stack: the stack in " + dir + " is held by a run that no process seen here is (" + dir +
            "/run.lock is locked): its servers may run in another pid namespace (a container sharing the folder, a "
            "run under unshare -p); nothing was stopped: stop the stack from there\n",
        std::string("pid files: 8\n"), "stop: local stack in " + dir + ": stopped\n"}) {
    EXPECT_NE(output.find(line), std::string::npos) << line << " in:\n" << output;
  }
  EXPECT_EQ(output.find("left up:"), std::string::npos) << output;
  std::filesystem::remove_all(base);
}

// A stop or start from a pid namespace that shows the /proc of the one the
// stack runs in (unshare -p without --mount-proc, a container given the
// host's /proc) sees every server by its pid file, but no signal from there
// reaches those pids: each refuses at once in one line, nothing signalled or
// removed, and the stop from where the stack runs stops it all.
TEST(LocalStackTest, AStopOrStartThroughAnotherNamespacesProcRefusesAndRemovesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the PID namespaces (unshare --pid)";
  const std::string base = StackBase();
  ASSERT_FALSE(base.empty());
  const std::string dir = base + "/stack";
  const std::string inner = std::string(kLeftUpCheckFunction) +
      "s=" + kPlatformDir + "/local-stack; d=" + dir + "\n"
      "files() { ls $d/ports $d/*/redis.pid $d/zookeeper/zookeeper.pid $d/refcache/refcache.pid "
      "$d/postgres/data/postmaster.pid 2>/dev/null | wc -l; }\n"
      "$s start --free-ports --dir $d >$d.start 2>&1 || { echo 'first start failed'; cat $d.start; }\n"
      "echo \"files before: $(files)\"\n"
      "unshare -p -f $s stop --dir $d 2>&1 | sed 's/^/stop: /'\n"
      "unshare -p -f $s stop --force --dir $d 2>&1 | sed 's/^/stop --force: /'\n"
      "unshare -p -f $s start --free-ports --dir $d 2>&1 | sed 's/^/start: /'\n"
      "echo \"files after: $(files)\"\n"
      "$s status --dir $d | grep -c ' up ' | sed 's/^/up: /'\n"
      "$s stop --dir $d 2>&1 | sed 's/^/host stop: /'\n"
      "left_up\n";
  const std::string output = RunInPidNamespace(base, inner, std::chrono::seconds(240));
  EXPECT_EQ(output.find("first start failed"), std::string::npos) << output;
  // The pids of the namespace's own shells differ run by run: the lines are
  // matched up to them.
  const std::string seen = "local-stack: cluster_state of the stack in " + dir + " runs as pid ";
  const std::string refused =
      "), so no signal from here reaches it; nothing was stopped: stop the stack from the pid namespace of that "
      "/proc\n";
  for (const char* prefix : {"\nstop: ", "\nstop --force: "}) {
    const size_t at = output.find(std::string(prefix) + seen);
    ASSERT_NE(at, std::string::npos) << prefix << " in:\n" << output;
    const std::string line = output.substr(at + 1, output.find('\n', at + 1) - at);
    EXPECT_NE(line.find(", but that /proc is another pid namespace's (this shell is pid 1 here and "),
              std::string::npos)
        << line;
    EXPECT_TRUE(absl::EndsWith(line, refused)) << line;
  }
  EXPECT_NE(output.find("\nstart: local-stack: the /proc seen here is another pid namespace's (this shell is pid 1 "
                        "here and "),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("there: a run under unshare -p without --mount-proc, a container given the host's /proc): "
                        "the pid files of what it starts would name other processes; nothing was started: start the "
                        "stack from the pid namespace of that /proc, or with a /proc of this one (unshare "
                        "--mount-proc)\n"),
            std::string::npos)
      << output;
  for (const std::string& line : {std::string("files before: 9\n"), std::string("files after: 9\n"),
                                  std::string("up: 8\n"), "host stop: local stack in " + dir + ": stopped\n"}) {
    EXPECT_NE(output.find(line), std::string::npos) << line << " in:\n" << output;
  }
  EXPECT_EQ(output.find("left up:"), std::string::npos) << output;
  std::filesystem::remove_all(base);
}

// A server's lock held by a process of this pid namespace that its pid
// file does not name (a server stopped with SIGSTOP whose pid file went)
// is named as that process, stopped, not as a server of another pid
// namespace; seen from a parent namespace, a stack started in a namespace
// of its own is told by status as running there, not as down.
TEST(LocalStackTest, WhereAServerOutOfSightRunsIsTold) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the PID namespaces (unshare --pid)";
  const std::string base = StackBase();
  ASSERT_FALSE(base.empty());
  const std::string dir = base + "/stack";
  const std::string inner =
      "s=" + kPlatformDir + "/local-stack; d=" + dir + "\n"
      "$s start --free-ports --dir $d >$d.start 2>&1 || { echo 'first start failed'; cat $d.start; }\n"
      "r=$(head -n 1 $d/taskqueue/redis.pid)\n"
      "kill -STOP $r; rm $d/taskqueue/redis.pid\n"
      "$s start --free-ports --dir $d >$d.again 2>&1; echo \"start: $?\"\n"
      "grep -qxF \"local-stack: taskqueue of the stack in $d holds its lock ($d/taskqueue.lock) through pid $r "
      "(stopped), which its pid file does not name: a process of that server left behind; nothing was started: end it "
      "(or let it run again, when it is frozen) and start the stack again\" $d.again && echo 'named stopped'\n"
      "kill -KILL $r; kill -CONT $r\n"
      "$s stop --dir $d >/dev/null 2>&1; echo \"stop: $?\"\n"
      // Started where this shell cannot see it by its pids.
      "unshare -p -f --mount-proc bash -c \"$s start --free-ports --dir $d >$d.ns 2>&1; : >$d.up; exec sleep 600\" &"
      " ns=$!\n"
      "until [ -e $d.up ]; do kill -0 $ns || break; sleep 0.05; done\n"
      "$s status --dir $d >$d.status; echo \"status: $?, away $(grep -c '^  [a-z_]* *away ' $d.status)\"\n"
      "tail -n 1 $d.status\n";
  const std::string output = RunInPidNamespace(base, inner, std::chrono::seconds(240));
  EXPECT_EQ(output.find("first start failed"), std::string::npos) << output;
  for (const std::string& line :
       {std::string("start: 1\nnamed stopped\n"), std::string("stop: 0\n"), std::string("status: 1, away 8\n"),
        "local-stack: cluster_state, taskqueue, script_store, datastore_objects, datastore_locks, zookeeper, "
        "postgres, refcache of the stack in " + dir + " hold their locks, but no process seen here is one of them: "
        "they run in another pid namespace (a container sharing the folder, a run under unshare -p), where their "
        "status can be asked\n"}) {
    EXPECT_NE(output.find(line), std::string::npos) << line << " in:\n" << output;
  }
  std::filesystem::remove_all(base);
}

// Shell functions for trials of lock files from before they were made this
// user's alone, for a stack folder $d, the stack launcher $s and a folder
// of the test's $b (needs root):
//   before [flock]  copies platform/ to $b/before, made to start a stack
//                   as the scripts before did ($before: its launcher): its
//                   lock files made 0644 where missing and used as they
//                   are; with "flock", each server's lock held as a flock
//                   alone, as before the locks were held in two forms
//   pg_hold FILE... a process of PostgreSQL's user that opens each FILE
//                   and holds a shared flock and a read lock of fcntl's on
//                   it where it can, else holds it open: its pid in $pg
//   other_hold FILE the same as another account (uid 47119, no name), on a
//                   descriptor root opened: its pid in $other
//   run_hold FILE   a run of the scripts before that holds FILE shared (a
//                   --role run's run.lock), opened as they opened it: its
//                   pid in $run
constexpr char kBeforeFunctions[] = R"sh(
before() {
  local f=$b/before/platform/files.bash
  rm -rf $b/before; mkdir $b/before; cp -r $platform $b/before/platform; ln -s $platform/../schemas $b/before/schemas
  cat >>$f <<'OLD'
renew_lock_files() { [ "$1" != --existing ] || shift; shift 2; local f; for f; do [ -e "$f" ] || (umask 022 && : >>"$f"); done; }
lock_is_named() { return 0; }
OLD
  [ "${1:-}" != flock ] || echo 'hold_lock() { local how=-x; [ "$2" != shared ] || how=-s; flock -n "$how" "$1"; }' >>$f
  before=$b/before/platform/local-stack
}
read_lock='perl -MFcntl -e "open(my \$f, q(<&=), \$ARGV[0]) or exit 2; exit(fcntl(\$f, 37, pack(q(s s x4 q q i x4), F_RDLCK, 0, 0, 0, 0)) ? 0 : 1)"'
holder_ready() {
  local i
  for i in $(seq 600); do grep -qs '^ready' $1 && break; sleep 0.05; done
  sed -n 's/^ready //p' $1
}
pg_hold() {
  rm -f $b/pg.out
  runuser -u postgres -- bash -c 'for f; do exec {l}<"$f"; flock -n -s $l && '"$read_lock"' $l; done; echo "ready $$"; exec sleep 600' _ "$@" >$b/pg.out 2>&1 &
  pg=$(holder_ready $b/pg.out)
}
other_hold() {
  local o
  rm -f $b/other.out
  exec {o}<"$1"
  setpriv --reuid=47119 --regid=47119 --clear-groups bash -c 'flock -n -s $0 && '"$read_lock"' $0; echo "ready $$"; exec sleep 600' $o >$b/other.out 2>&1 &
  exec {o}<&-
  other=$(holder_ready $b/other.out)
}
run_hold() {
  rm -f $b/run.out
  bash -c 'exec {l}>>"$0"; flock -s $l; echo "ready $$"; exec sleep 600' "$1" >$b/run.out 2>&1 &
  run=$(holder_ready $b/run.out)
}
first_start() {
  local n
  for n in 1 2 3; do "$@" start --free-ports --dir $d >$b/first.log 2>&1 && return 0
    grep -q 'did not answer within' $b/first.log || break; done
  echo 'first start failed'; cat $b/first.log
}
)sh";

// Runs `body` (shell, with the functions above and kLeftUpCheckFunction's
// left_up) in a PID namespace of its own on the stack folder $d =
// BASE/stack. Its output.
std::string BeforeTrial(const std::string& base, const std::string& body) {
  const std::string inner = std::string(kLeftUpCheckFunction) + "s=" + kPlatformDir + "/local-stack; d=" + base +
                            "/stack; b=" + base + "; platform=" + kPlatformDir + "\n" + kBeforeFunctions + body;
  return RunInPidNamespace(base, inner, std::chrono::seconds(400));
}

// The stack's lock files as the scripts before left them (0644), or made
// 0600 by a chmod since (which leaves the descriptors opened before it),
// while PostgreSQL's user holds a descriptor of each, with a shared flock
// and a read lock of fcntl's on it, and another account (a uid with no
// name) one of run.lock: the stack stopped, a start and a stop are not held
// by them, here in a pid namespace below the machine's first. Each file but
// run.lock is made anew (another inode, mode 0600) and its holder named
// once, by user and pid, never as a start or stop under way: their flock
// shows that no exclusive one of the stack's is held on it. run.lock, which
// --role runs hold shared, is kept (a run out of this namespace's sight may
// share it), and the stop is not refused for its holders, no runs of this
// user's.
TEST(LocalStackTest, LockFilesThatOtherAccountsHoldAreMadeAnew) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (PostgreSQL's user, another account, a PID namespace)";
  const std::string base = StackBase();
  ASSERT_FALSE(base.empty());
  const std::string dir = base + "/stack";
  const std::string output = BeforeTrial(
      base,
      "first_start $s\n"
      "$s stop --dir $d >/dev/null 2>&1\n"
      "for form in 0644 chmodded; do\n"
      "  files=''; for n in stack cluster_state taskqueue script_store datastore_objects datastore_locks zookeeper"
      " postgres refcache run; do rm -f $d/$n.lock; (umask 022 && : >$d/$n.lock); files=\"$files $d/$n.lock\"; done\n"
      "  pg_hold $files; other_hold $d/run.lock\n"
      "  [ $form = 0644 ] || chmod 600 $files\n"
      "  inodes=$(stat -c %i $files | tr '\\n' ' ')\n"
      "  timeout 120 $s start --free-ports --dir $d >$b/start.log 2>&1; echo \"$form start: $?\"\n"
      "  timeout 120 $s stop --dir $d >$b/stop.log 2>&1; echo \"$form stop: $?\"\n"
      "  cat $b/start.log $b/stop.log >$b/both.log\n"
      "  echo \"$form named: $(grep -c \"^local-stack: the lock file $d/[a-z_]*\\.lock was held by another account "
      "(user postgres, pid $pg): it is made anew, this user's alone, and that process is locked out of it$\" $b/both.log)"
      "\"\n"
      "  echo \"$form run.lock: $(grep -c \"$d/run.lock\" $b/both.log)\"\n"
      "  echo \"$form under way: $(grep -c 'under way' $b/both.log)\"\n"
      "  same=''; for f in $files; do [[ \" $inodes \" != *\" $(stat -c %i $f) \"* ]] || same=\"$same ${f##*/}\"; done\n"
      "  echo \"$form kept:$same, modes $(stat -c %a $files | sort -u | tr '\\n' ' ')\"\n"
      "  kill $pg $other; wait\n"
      "done\n"
      "left_up\n");
  EXPECT_EQ(output.find("first start failed"), std::string::npos) << output;
  for (const char* form : {"0644", "chmodded"}) {
    const std::string f = form;
    EXPECT_NE(output.find(f + " start: 0\n" + f + " stop: 0\n" + f + " named: 9\n" + f + " run.lock: 0\n" + f +
                          " under way: 0\n" + f + " kept: run.lock, modes 600 \n"),
              std::string::npos)
        << f << " in:\n" << output;
  }
  EXPECT_EQ(output.find("left up:"), std::string::npos) << output;
  std::filesystem::remove_all(base);
}

// A stop that waits for a start or stop under way on a lock file of the
// scripts before, which PostgreSQL's user holds too: it names the holder
// of this user's alone as the start or stop under way, and once that one
// has ended it goes on within a round of its wait, on the file made anew,
// naming PostgreSQL's user's holder once. Their run.lock, held by that
// user and another account (a uid with no name), is made anew too, each
// holder named, and the stop is not refused as used by runs. (From the
// machine's first pid namespace, where every holder is seen.)
TEST(LocalStackTest, AWaitForTheFoldersLockNamesNoHolderOfAnotherAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (PostgreSQL's user)";
  const std::string base = StackBase();
  ASSERT_FALSE(base.empty());
  const std::string dir = base + "/stack";
  const std::string script =
      std::string(kBeforeFunctions) + "d=" + dir + "; b=" + base + "; log=$b/stop.log\n"
      "mkdir -m 710 $d && chgrp postgres $d && (umask 022 && : >$d/stack.lock && : >$d/run.lock)\n"
      "pg_hold $d/stack.lock $d/run.lock; other_hold $d/run.lock\n"
      "bash -c 'exec {l}<$0/stack.lock; flock -s $l; echo \"ready $$\"; for i in $(seq 500); do"
      " grep -qs \"after 10 s; still waiting\" $1 && break; sleep 0.1; done' $d $log >$b/own.out 2>&1 &\n"
      "own=$(holder_ready $b/own.out)\n"
      "echo \"own $own pg $pg other $other\"\n"
      "timeout 100 " + kPlatformDir + "/local-stack stop --dir $d >$log 2>&1; echo \"stop: $?\" >>$log; cat $log\n"
      "kill $pg $other\n";
  const auto r = kuv::testing::RunProcess({"/bin/bash", "-c", script}, std::chrono::seconds(150));
  const size_t at = r.output.find("own ");
  ASSERT_NE(at, std::string::npos) << r.output;
  std::istringstream pids(r.output.substr(at + 4));
  std::string own, word, pg, other;
  pids >> own >> word >> pg >> word >> other;
  EXPECT_NE(r.output.find("local-stack: another start or stop of the stack in " + dir +
                          " is under way; waiting for it\nlocal-stack: the start or stop of the stack in " + dir +
                          " under way (pid " + own + ") has not ended after 10 s; still waiting for it\n"
                          "local-stack: the lock file " + dir + "/stack.lock was held by another account (user "
                          "postgres, pid " + pg + "): it is made anew, this user's alone, and that process is locked "
                          "out of it\nlocal-stack: the lock file " + dir + "/run.lock was held by another account (user "
                          "postgres, pid " + pg + "; uid 47119, pid " + other + "): it is made anew, this user's alone, "
                          "and that process is locked out of it\nlocal stack in " + dir + ": not running\nstop: 0\n"),
            std::string::npos)
      << r.output;
  std::filesystem::remove_all(base);
}

// A stack started by the scripts before, its lock files 0644, updated
// while its servers and a --role run of those scripts still run, and
// PostgreSQL's user holds a descriptor of each lock file (a shared lock
// where it can): nothing that they hold is made anew under them. The stop
// is refused as used by that one run (PostgreSQL's user's process is no
// run), `status` and a joining start find every server up; once the run
// has ended the stop stops the stack, and the next start renews the
// servers' files, which nothing of the stack holds any more. (In a pid
// namespace below the machine's first, where run.lock, which --role runs
// share, is kept while another account holds a lock on it.)
TEST(LocalStackTest, AnUpdatedStackKeepsTheLockFilesItsServersAndRunsHold) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (PostgreSQL's user, a PID namespace)";
  const std::string base = StackBase();
  ASSERT_FALSE(base.empty());
  const std::string dir = base + "/stack";
  const std::string output = BeforeTrial(
      base,
      "before\n"
      "first_start $before\n"
      "servers='cluster_state taskqueue script_store datastore_objects datastore_locks zookeeper postgres refcache'\n"
      "held=''; for n in $servers run; do held=\"$held $d/$n.lock\"; done\n"
      "run_hold $d/run.lock\n"
      "pg_hold $d/stack.lock $held\n"
      "inodes=$(stat -c %i $held | tr '\\n' ' ')\n"
      "same() { local n=0 i; for i in $(stat -c %i $held); do [[ \" $inodes \" != *\" $i \"* ]] || n=$((n + 1)); done;"
      " echo $n; }\n"
      "echo \"modes before: $(stat -c %a $d/stack.lock $held | sort -u | tr '\\n' ' ')\"\n"
      "timeout 120 $s stop --dir $d >$b/stop.log 2>&1; echo \"stop: $?\"\n"
      "grep -v '^local-stack: the lock file ' $b/stop.log | sed \"s/pid $run)/pid RUN)/\"\n"
      "echo \"named: $(grep -c \"was held by another account (user postgres, pid $pg)\" $b/stop.log)\"\n"
      "echo \"kept: $(same)\"\n"
      "echo \"up: $($s status --dir $d | grep -c ' up ')\"\n"
      "timeout 120 $s start --free-ports --dir $d >$b/join.log 2>&1; echo \"join: $?, kept $(same)\"\n"
      "kill $run; wait $run\n"
      "timeout 120 $s stop --dir $d >$b/stop2.log 2>&1; echo \"stop after the run: $?\"\n"
      "cat $b/stop2.log\n"
      "timeout 120 $s start --free-ports --dir $d >$b/start.log 2>&1; echo \"start: $?, kept $(same)\"\n"
      "echo \"servers named: $(grep -c \"was held open by another account (user postgres, pid $pg)\" $b/start.log)\"\n"
      "timeout 120 $s stop --dir $d >/dev/null 2>&1; echo \"last stop: $?\"\n"
      "kill $pg\n"
      "left_up\n");
  EXPECT_EQ(output.find("first start failed"), std::string::npos) << output;
  EXPECT_NE(output.find("modes before: 644 \nstop: 1\nlocal-stack: the stack in " + dir +
                        " is used by 1 run (pid RUN) that holds its folder; a stop would leave their workers on closed "
                        "ports: stop those runs first, or stop it anyway with --force\nnamed: 1\nkept: 9\nup: 8\n"
                        "join: 0, kept 9\nstop after the run: 0\nlocal stack in " + dir + ": stopped\n"
                        "start: 0, kept 1\nservers named: 8\nlast stop: 0\n"),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("left up:"), std::string::npos) << output;
  std::filesystem::remove_all(base);
}

// A stack that the scripts before started (each server's lock held as a
// flock alone, which a pid namespace below the stack's sees nowhere): a
// stop from such a namespace (`unshare -p -f --mount-proc`), which finds
// every pid file naming a process it cannot see, takes each server's lock
// itself before it calls its pid file stale, and refuses in one line as a
// newer server's lock makes it refuse, `--force` too, as does a start
// there; no pid file or the ports file is removed, and the stop from where
// the stack runs stops it all.
TEST(LocalStackTest, AStopFromAnotherPidNamespaceTakesTheLocksOfServersItCannotSee) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the PID namespaces (unshare --pid)";
  const std::string base = StackBase();
  ASSERT_FALSE(base.empty());
  const std::string dir = base + "/stack";
  const std::string output = BeforeTrial(
      base,
      "before flock\n"
      "first_start $before\n"
      "files() { ls $d/ports $d/*/redis.pid $d/zookeeper/zookeeper.pid $d/refcache/refcache.pid "
      "$d/postgres/data/postmaster.pid 2>/dev/null | wc -l; }\n"
      "echo \"files before: $(files)\"\n"
      "ns() { unshare -p -f --mount-proc \"$@\"; }\n"
      "ns $s stop --dir $d 2>&1 | sed 's/^/ns stop: /'\n"
      "ns $s stop --force --dir $d 2>&1 | sed 's/^/ns stop --force: /'\n"
      "ns $s start --free-ports --dir $d 2>&1 | sed 's/^/ns start: /'\n"
      "echo \"files after: $(files)\"\n"
      "echo \"up: $($s status --dir $d | grep -c ' up ')\"\n"
      "$s stop --dir $d 2>&1 | sed 's/^/stop: /'\n"
      "left_up\n");
  EXPECT_EQ(output.find("first start failed"), std::string::npos) << output;
  const std::string unseen = "local-stack: cluster_state of the stack in " + dir + " holds its lock (" + dir +
                             "/cluster_state.lock), but no process seen here is it: it runs in another pid namespace "
                             "(a container sharing the folder, a run under unshare -p); nothing was ";
  EXPECT_NE(output.find("files before: 9\nns stop: " + unseen + "stopped: stop the stack from there\nns stop --force: " +
                        unseen + "stopped: stop the stack from there\nns start: " + unseen +
                        "started: start the stack from there\nfiles after: 9\nup: 8\nstop: local stack in " + dir +
                        ": stopped\n"),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("left up:"), std::string::npos) << output;
  std::filesystem::remove_all(base);
}

// A server frozen by a freezer cgroup, which holds even SIGKILL until the
// thaw: the stop says how many processes have not ended yet, never
// "stopped".
TEST(LocalStackTest, AStopOfAServerInAFrozenCgroupSaysItHasNotEnded) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace (unshare --pid)";
  const std::string cgroup = "/sys/fs/cgroup/freezer/kuv-stack-test-" + std::to_string(::getpid());
  if (::mkdir(cgroup.c_str(), 0755) != 0) GTEST_SKIP() << "no freezer cgroup to make here: " << std::strerror(errno);
  struct Gone {
    std::string cgroup;
    ~Gone() {
      std::ofstream(cgroup + "/freezer.state") << "THAWED\n";
      for (int i = 0; i < 100 && ::rmdir(cgroup.c_str()) != 0; ++i) ::usleep(50000);
    }
  } gone{cgroup};
  const std::string base = StackBase();
  ASSERT_FALSE(base.empty());
  const std::string dir = base + "/stack";
  const std::string inner =
      "s=" + kPlatformDir + "/local-stack; d=" + dir + "; cg=" + cgroup + "\n"
      "$s start --free-ports --dir $d >$d.start 2>&1 || { echo 'first start failed'; cat $d.start; }\n"
      "r=$(head -n 1 $d/taskqueue/redis.pid)\n"
      "echo $r >$cg/tasks && echo FROZEN >$cg/freezer.state\n"
      "for i in $(seq 100); do [ \"$(cat $cg/freezer.state)\" = FROZEN ] && break; sleep 0.05; done\n"
      "$s stop --dir $d 2>&1 | sed 's/^/stop: /'; echo \"status: ${PIPESTATUS[0]}\"\n"
      "echo \"kept: $(ls $d/ports $d/taskqueue/redis.pid 2>/dev/null | wc -l)\"\n"
      "echo THAWED >$cg/freezer.state\n"
      "for i in $(seq 100); do [ -e /proc/$r ] || break; sleep 0.05; done\n"
      "[ -e /proc/$r ] && echo 'left after the thaw'\n"
      "$s stop --dir $d >/dev/null 2>&1; echo \"stop after the thaw: $?, files $(ls $d/ports $d/*/redis.pid 2>/dev/null | "
      "wc -l)\"\n";
  const std::string output = RunInPidNamespace(base, inner, std::chrono::seconds(240));
  EXPECT_EQ(output.find("first start failed"), std::string::npos) << output;
  EXPECT_NE(output.find("stop: local-stack: the stack in " + dir +
                        " is signalled to stop, but 1 of its processes have not ended yet (frozen, by a freezer "
                        "cgroup say); they end once they run again\nstatus: 1\n"),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find(": stopped"), std::string::npos) << output;
  EXPECT_EQ(output.find("left after the thaw"), std::string::npos) << output;
  // Its pid file and the ports file stay while it has not ended, and a stop
  // once it has takes them.
  EXPECT_NE(output.find("kept: 2\n"), std::string::npos) << output;
  EXPECT_NE(output.find("stop after the thaw: 0, files 0\n"), std::string::npos) << output;
  std::filesystem::remove_all(base);
}

// A stack whose PostgreSQL is frozen whole (SIGSTOP to each of its
// processes, as a freeze of its process group or cgroup does) beside a
// frozen redis server: the stop ends every one of them before it says
// "stopped", within its bound, and the next start on the folder works
// (no process of the old server holds the data folder or its shared
// memory).
TEST(LocalStackTest, AStopOfAFrozenStackLeavesNothingOfItAndTheNextStartWorks) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace (unshare --pid)";
  const std::string base = StackBase();
  ASSERT_FALSE(base.empty());
  const std::string dir = base + "/stack";
  const std::string stack = kPlatformDir + "/local-stack";
  const std::string inner =
      "s=" + stack + "; d=" + dir + "\n"
      "$s start --free-ports --dir $d >$d.first 2>&1 || { echo 'first start failed'; cat $d.first; }\n"
      "pm=$(head -n 1 $d/postgres/data/postmaster.pid)\n"
      "frozen=\"$pm $(pgrep -P $pm | tr '\\n' ' ') $(head -n 1 $d/taskqueue/redis.pid)\"\n"
      "echo \"frozen: $(echo $frozen | wc -w)\"\n"
      "kill -STOP $frozen\n"
      "$s stop --dir $d 2>&1 | sed 's/^/stop: /'\n"
      "for p in $frozen; do [ -e /proc/$p ] && [ \"$(awk '{print $3}' /proc/$p/stat)\" != Z ] && "
      "echo \"left: $p $(cat /proc/$p/comm)\"; done\n"
      "$s start --free-ports --dir $d >$d.again 2>&1; echo \"start again: $?\"\n"
      "grep -c ' up ' $d.again | sed 's/^/up: /'\n"
      "$s stop --dir $d >/dev/null 2>&1\n";
  const std::string output = RunInPidNamespace(base, inner, std::chrono::seconds(300));
  EXPECT_EQ(output.find("first start failed"), std::string::npos) << output;
  EXPECT_NE(output.find("stop: local stack in " + dir + ": stopped\n"), std::string::npos) << output;
  EXPECT_EQ(output.find("left: "), std::string::npos) << output;
  for (const char* line : {"start again: 0\n", "up: 8\n"}) {
    EXPECT_NE(output.find(line), std::string::npos) << line << " in:\n" << output;
  }
  EXPECT_EQ(output.find("frozen: 1\n"), std::string::npos) << "PostgreSQL's processes were not found:\n" << output;
  std::filesystem::remove_all(base);
}

// SIGHUP (a terminal closed, an ssh connection dropped) or SIGTERM to the
// start's process group while it starts the servers: the start stops
// what it started and ends 129 or 143, nothing left up.
TEST(LocalStackTest, ASignalDuringTheStartStopsWhatItStarted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace (unshare --pid)";
  struct Case {
    const char* signal;
    int status;
  };
  for (const Case& c : {Case{"HUP", 129}, Case{"TERM", 143}}) {
    SCOPED_TRACE(c.signal);
    const std::string base = StackBase();
    ASSERT_FALSE(base.empty());
    const std::string dir = base + "/stack";
    const std::string stack = kPlatformDir + "/local-stack";
    // The start as a job of its own (a process group, as at a terminal),
    // signalled once ZooKeeper, the sixth server, is being started.
    const std::string inner =
        "set -m\n"
        "s=" + stack + "; d=" + dir + "\n"
        "$s start --free-ports --dir $d >$d.out 2>&1 & job=$!\n"
        "for i in $(seq 1200); do [ -f $d/zookeeper/zoo.cfg ] && break; sleep 0.05; done\n"
        "kill -" + c.signal + " -- -$job\n"
        "wait $job; echo \"start: $?\"\n"
        "cat $d.out\n" +
        std::string(kLeftUpCheck) +
        "$s status --dir $d\n"
        "exit 0\n";
    const std::string output = RunInPidNamespace(base, inner, std::chrono::seconds(180));
    EXPECT_NE(output.find("start: " + std::to_string(c.status) + "\n"), std::string::npos) << output;
    EXPECT_NE(output.find("local-stack: start failed or interrupted, stopping\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("left up:"), std::string::npos) << output;
    EXPECT_NE(output.find("local stack in " + dir + ": not running\n"), std::string::npos) << output;
    std::filesystem::remove_all(base);
  }
}

// Ctrl-C pressed again and again while the stack stops (after its command
// ended, as at the end of a demonstration), the terminal closed (SIGHUP)
// and SIGTERM among them: the stop runs to its end, and no server is left
// up.
TEST(LocalStackTest, ASignalDuringTheStopDoesNotCutIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace (unshare --pid)";
  const std::string base = StackBase();
  ASSERT_FALSE(base.empty());
  const std::string dir = base + "/stack";
  const std::string stack = kPlatformDir + "/local-stack";
  // The first process of the namespace: the stack in a job (a process group)
  // of its own, SIGINT, SIGHUP and SIGTERM in turn to that group every 50 ms
  // from the moment its command ended, then what is left.
  const std::string inner =
      "set -m\n"
      "s=" + stack + "; d=" + dir + "\n"
      "$s run --free-ports --dir $d -- bash -c ': >$0.done' $d >/dev/null 2>&1 &\n"
      "job=$!\n"
      "until [ -e $d.done ] || ! kill -0 $job 2>/dev/null; do sleep 0.05; done\n"
      "signals=0; turn=(INT HUP TERM)\n"
      "while kill -${turn[signals % 3]} -- -$job 2>/dev/null; do signals=$((signals + 1)); sleep 0.05; done\n"
      "wait $job; echo \"ended after $signals signals\"\n" +
      std::string(kLeftUpCheck) +
      "$s status --dir $d\n"
      "exit 0\n";
  const std::string output = RunInPidNamespace(base, inner, std::chrono::seconds(180));
  EXPECT_NE(output.find("ended after "), std::string::npos) << output;
  EXPECT_EQ(output.find("ended after 0 signals"), std::string::npos) << "no signal reached the stop:\n" << output;
  EXPECT_EQ(output.find("left up:"), std::string::npos) << output;
  EXPECT_NE(output.find("local stack in " + dir + ": not running\n"), std::string::npos) << output;
  std::filesystem::remove_all(base);
}

// Two starts of one folder at once (two runs of one role, begun together on
// a stack not yet up), then a stop begun while a third start is under way:
// the starts each end with the whole stack up, one after the other, and the
// stop stops what the third started. The servers do not hold the folder's
// lock, or nothing could start or stop the stack after them.
TEST(LocalStackTest, StartsAndStopsOfOneFolderTakeTurns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace (unshare --pid)";
  const std::string base = StackBase();
  ASSERT_FALSE(base.empty());
  const std::string dir = base + "/stack";
  const std::string stack = kPlatformDir + "/local-stack";
  const std::string inner =
      "s=" + stack + "; d=" + dir + "\n"
      "$s start --free-ports --dir $d >$d.a 2>&1 & a=$!\n"
      "$s start --free-ports --dir $d >$d.b 2>&1 & b=$!\n"
      "wait $a; echo \"first start: $?\"; wait $b; echo \"second start: $?\"\n"
      "cat $d.a $d.b\n"
      "echo \"servers up: $($s status --dir $d | grep -c ' up ')\"\n"
      "flock -n $d/stack.lock true && echo 'lock free'\n"
      "$s stop --dir $d >/dev/null\n"
      "$s start --free-ports --dir $d >$d.c 2>&1 & c=$!\n"
      "for i in $(seq 3000); do [ -f $d/cluster_state/redis.pid ] && break; sleep 0.01; done\n"
      "$s stop --dir $d 2>&1 | sed 's/^/stop: /'\n"
      "wait $c; echo \"third start: $?\"\n" +
      std::string(kLeftUpCheck) +
      "$s status --dir $d\n"
      "exit 0\n";
  const std::string output = RunInPidNamespace(base, inner, std::chrono::seconds(240));
  for (const char* line : {"first start: 0\n", "second start: 0\n", "servers up: 8\n", "lock free\n",
                           "stop: local-stack: another start or stop of the stack in ", "stop: local stack in ",
                           "third start: 0\n", ": not running\n"}) {
    EXPECT_NE(output.find(line), std::string::npos) << line << " in:\n" << output;
  }
  EXPECT_EQ(output.find("left up:"), std::string::npos) << output;
  EXPECT_EQ(output.find("start failed"), std::string::npos) << output;
  std::filesystem::remove_all(base);
}

// A stop that waits for another start or stop of its folder has begun
// nothing: Ctrl-C (SIGINT to its process group) ends it there, and what
// the stack holds stays as it was.
TEST(LocalStackTest, AStopWaitingForTheFoldersLockCanBeCutShort) {
  const std::string base = StackBase();
  ASSERT_FALSE(base.empty());
  const std::string dir = base + "/stack";
  const std::string stack = kPlatformDir + "/local-stack";
  // The lock is held by this shell; the stop runs as a job of its own (a
  // process group, as at a terminal) and gets SIGINT once it waits.
  const std::string script =
      "set -m; d=" + dir + "; mkdir -p -m 700 $d; echo redis=1 >$d/ports\n"
      "exec {held}>>$d/stack.lock; flock -x $held\n" +
      stack + " stop --dir $d 2>&1 & job=$!\n"
      "for i in $(seq 500); do pgrep -g $job -f 'flock -w' >/dev/null && break; sleep 0.02; done\n"
      "kill -INT -- -$job\n"
      "for i in $(seq 100); do kill -0 $job 2>/dev/null || break; sleep 0.05; done\n"
      "kill -0 $job 2>/dev/null && { echo 'stop still waits'; kill -KILL -- -$job; }\n"
      "wait $job; echo \"stop: $?\"; cat $d/ports\n";
  const auto r = kuv::testing::RunProcess({"/bin/bash", "-c", script});
  EXPECT_NE(r.output.find("another start or stop of the stack in " + dir + " is under way; waiting for it"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("stop: 130\nredis=1\n"), std::string::npos) << r.output;
  std::filesystem::remove_all(base);
}

// The stop that a --role run prints, run while other runs hold the
// folder (their workers on the stack's ports): refused with one line
// naming them, nothing stopped; with --force, or once they have gone, it
// stops. A run's own lock (the caller's, held through the descriptor it
// was started with, as a run's stop of its own stack is) is not another's.
// No server runs here: the refusal comes before any is looked at.
TEST(LocalStackTest, AStopRefusesWhileOtherRunsHoldTheFolder) {
  const std::string base = StackBase();
  ASSERT_FALSE(base.empty());
  const std::string dir = base + "/stack";
  const std::string stack = kPlatformDir + "/local-stack";
  const std::string script =
      "s=" + stack + "; d=" + dir + "; mkdir -p -m 700 $d\n"
      "[ \"$(id -u)\" != 0 ] || { chgrp postgres $d && chmod 710 $d; }\n"
      // Two runs, each holding the folder shared, as --role runs do.
      "hold() { bash -c 'exec {l}>>$0/run.lock; flock -s $l; : >$0/held.$$; exec sleep 60' $d & }\n"
      "hold; h1=$!; hold; h2=$!\n"
      "for i in $(seq 600); do [ -e $d/held.$h1 ] && [ -e $d/held.$h2 ] && break; sleep 0.02; done\n"
      "echo cluster_state=20001 >$d/ports\n"
      "$s stop --dir $d 2>&1; echo \"stop: $?\"; [ -e $d/ports ] && echo 'ports kept'\n"
      "echo \"named: $h1 $h2\" | tr ' ' '\\n' | sort -n | tr '\\n' ' '; echo\n"
      // The caller's own lock beside one other run's.
      "kill $h2; wait $h2 2>/dev/null\n"
      "bash -c 'exec {l}>>$1/run.lock; flock -s $l; $0 stop --dir $1' $s $d 2>&1; echo \"own and one: $?\"\n"
      "$s stop --force --dir $d 2>&1; echo \"forced: $?\"\n"
      "kill $h1; wait $h1 2>/dev/null; echo cluster_state=20001 >$d/ports\n"
      "bash -c 'exec {l}>>$1/run.lock; flock -s $l; $0 stop --dir $1' $s $d 2>&1; echo \"own alone: $?\"\n";
  const auto r = kuv::testing::RunProcess({"/bin/bash", "-c", script}, std::chrono::seconds(60));
  const std::string& out = r.output;
  // The pids of the two holders, in order, as the test's shell names them.
  const size_t at = out.find("named: ");
  ASSERT_NE(at, std::string::npos) << out;
  std::istringstream named(out.substr(at + 7));
  std::string h1, h2;
  named >> h1 >> h2;
  const std::string refused = "local-stack: the stack in " + dir + " is used by ";
  const std::string rest =
      " that hold its folder; a stop would leave their workers on closed ports: stop those runs first, or stop it "
      "anyway with --force\n";
  EXPECT_NE(out.find(refused + "2 runs (pids " + h1 + ", " + h2 + ")" + rest + "stop: 1\nports kept\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(") that holds" + rest.substr(std::string(" that hold").size()) + "own and one: 1\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("local stack in " + dir + ": stopped\nforced: 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("local stack in " + dir + ": stopped\nown alone: 0\n"), std::string::npos) << out;
  std::filesystem::remove_all(base);
}

// A run that holds its folder alone (a demonstration) is one run however
// many of its processes hold the lock, also those whose parent has ended
// (reparented, as a process that outlives the subshell that started it
// is): its own stop of its stack goes on, and a stop from outside names it
// once, by its first process.
TEST(LocalStackTest, ARunThatHoldsItsFolderAloneIsOneRunWhateverItsProcesses) {
  const std::string base = StackBase();
  ASSERT_FALSE(base.empty());
  const std::string dir = base + "/stack";
  const std::string stack = kPlatformDir + "/local-stack";
  const std::string script =
      "s=" + stack + "; d=" + dir + "; mkdir -p -m 700 $d\n"
      "[ \"$(id -u)\" != 0 ] || { chgrp postgres $d && chmod 710 $d; }\n"
      // The run: the lock taken alone, then a process left by a subshell
      // that ended at once; then $1 (nothing, or its own stop).
      "run() { bash -c 'echo $$ >$0/run; exec {l}>>$0/run.lock; flock -x $l; ( sleep 60 & echo $! >$0/stray );"
      " : >$0/held; if [ -n \"$1\" ]; then \"$1\" stop --dir $0; else exec sleep 60; fi' $d \"$@\"; }\n"
      "echo cluster_state=20001 >$d/ports\n"
      "run & for i in $(seq 600); do [ -e $d/held ] && break; sleep 0.02; done\n"
      "h=$(<$d/run) stray=$(<$d/stray)\n"
      "[ \"$(ps -o ppid= -p $stray | tr -d ' ')\" != $h ] && echo 'stray left by its parent'\n"
      "echo \"run $h\"\n"
      "$s stop --dir $d 2>&1; echo \"outside: $?\"\n"
      "kill $h $stray; wait\n"
      "run $s 2>&1; echo \"own: $?\"\n"
      "kill $(<$d/stray)\n";
  const auto r = kuv::testing::RunProcess({"/bin/bash", "-c", script}, std::chrono::seconds(60));
  const std::string& out = r.output;
  const size_t at = out.find("run ");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string h = out.substr(at + 4, out.find('\n', at) - at - 4);
  EXPECT_NE(out.find("stray left by its parent\n"), std::string::npos) << out;
  EXPECT_NE(out.find("local-stack: the stack in " + dir + " is used by 1 run (pid " + h +
                     ") that holds its folder; a stop would leave their workers on closed ports: stop those runs "
                     "first, or stop it anyway with --force\noutside: 1\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("local stack in " + dir + ": stopped\nown: 0\n"), std::string::npos) << out;
  std::filesystem::remove_all(base);
}

// A stack's ports file that does not hold one port per server, as a start
// cut short while it wrote the file in place left it, or with a line that
// is no port: env and status name the file and what is wrong, and print no
// port (no default port of the system's own, no text from the file); env's
// lines of a whole file are quoted as a shell reads them back.
TEST(LocalStackTest, NoCommandTellsAPortThatTheStacksFileDoesNotHold) {
  const std::string base = StackBase();
  ASSERT_FALSE(base.empty());
  const std::string dir = base + "/a stack";
  const std::string stack = kPlatformDir + "/local-stack";
  ASSERT_EQ(RunTool(stack, "status --dir " + base + "/made").exit_code, 1);  // makes the folder as the scripts do
  std::filesystem::rename(base + "/made", dir);
  const std::string whole =
      "cluster_state=20001\ntaskqueue=20002\nscript_store=20003\ndatastore_objects=20004\ndatastore_locks=20005\n"
      "zookeeper=20006\npostgres=20007\nrefcache=20008\n";
  const std::string file = dir + "/ports";
  struct Case {
    std::string name, ports, line;
  };
  const std::vector<Case> cases = {
      {"cut short", "cluster_state=20001\ntaskqueue=20002\n",
       "local-stack: the ports file " + file + " names no port for script_store; stop the stack and start it again\n"},
      {"empty", "", "local-stack: the ports file " + file + " names no port for cluster_state; stop the stack and start it again\n"},
      {"shell text", "cluster_state=20001; touch " + base + "/ran #\n" + whole.substr(whole.find('\n') + 1),
       "local-stack: the ports file " + file + " holds a line that is not one server's port: cluster_state=20001\\;\\ touch\\ " +
           base + "/ran\\ #; stop the stack and start it again\n"},
      {"twice", whole + "cluster_state=20009\n",
       "local-stack: the ports file " + file + " holds a line that is not one server's port: cluster_state=20009; stop the "
       "stack and start it again\n"},
      {"no server", whole + "extra=20010\n",
       "local-stack: the ports file " + file + " holds a line that is not one server's port: extra=20010; stop the stack "
       "and start it again\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(file) << c.ports;
    for (const char* verb : {"env", "status"}) {
      SCOPED_TRACE(verb);
      const auto r = kuv::testing::RunProcess({stack, verb, "--dir", dir});
      EXPECT_EQ(r.exit_code, 1) << r.output;
      EXPECT_EQ(r.output, c.line);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(base + "/ran"));
  std::ofstream(file) << whole;
  const auto env = kuv::testing::RunProcess({stack, "env", "--dir", dir});
  EXPECT_EQ(env.exit_code, 0) << env.output;
  const auto back = kuv::testing::RunProcess(
      {"/bin/bash", "-c", "eval \"$0\"; echo \"$KUV_ROOT|$KUV_PORT_CLUSTER_STATE_REDIS|$KUV_PORT_DB_CACHE\"", env.output});
  EXPECT_EQ(back.output, dir + "/root|20001|20008\n");
  std::filesystem::remove_all(base);
}

// Readers of a stack's ports file (env, status and free-ports read it
// without the folder's lock) while runs join the stack, each start writing
// the file again: every read finds the file whole, with the stack's ports.
// The file is written apart and put in place of the old one (while the old
// one stands, so the new one's inode differs from it): its inode changes
// with each start, its ports do not.
TEST(LocalStackTest, TheStacksPortsStayWholeWhileRunsJoinIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace (unshare --pid)";
  const std::string base = StackBase();
  ASSERT_FALSE(base.empty());
  const std::string dir = base + "/stack";
  const std::string stack = kPlatformDir + "/local-stack";
  const std::string inner =
      "s=" + stack + "; d=" + dir + "\n"
      "$s start --free-ports --dir $d >$d.first 2>&1 || { echo 'first start failed'; cat $d.first; }\n"
      "want=$(<$d/ports); inode=$(stat -c %i $d/ports); replaced=0\n"
      // A reader as fast as a shell reads: no process per read.
      "( reads=0 bad=0; while [ ! -e $d.done ]; do got=''; { read -r -d '' got <$d/ports; } 2>/dev/null;"
      " reads=$((reads + 1)); [ \"${got%$'\\n'}\" = \"$want\" ] || bad=$((bad + 1)); done;"
      " echo \"reads $reads, wrong $bad\" >$d.reader ) &\n"
      "r=$!\n"
      "for i in $(seq 10); do $s start --free-ports --dir $d >/dev/null 2>&1 || echo \"join $i failed\";"
      " [ \"$(stat -c %i $d/ports)\" = $inode ] || replaced=$((replaced + 1)); inode=$(stat -c %i $d/ports); done\n"
      ": >$d.done; wait $r; cat $d.reader\n"
      "[ \"$(<$d/ports)\" = \"$want\" ] && echo 'same ports'\n"
      "echo \"replaced: $replaced\"\n"
      "$s stop --dir $d >/dev/null\n";
  const std::string output = RunInPidNamespace(base, inner, std::chrono::seconds(300));
  EXPECT_EQ(output.find("failed"), std::string::npos) << output;
  EXPECT_NE(output.find(", wrong 0\n"), std::string::npos) << output;
  EXPECT_EQ(output.find("reads 0,"), std::string::npos) << output;
  EXPECT_NE(output.find("same ports\nreplaced: 10\n"), std::string::npos) << output;
  std::filesystem::remove_all(base);
}

// A server that freezes (SIGSTOP) while a start that joins the running
// stack talks to it: once the start has looked at the servers, during the
// tables' apply (psql on PostgreSQL), and after it (the scripts' load on the
// script store). The start ends (status 1) with the one line that names the
// server, stops nothing, and gives the folder's lock back; once the server
// goes on, the stack serves as before.
TEST(LocalStackTest, AServerThatFreezesDuringAJoiningStartEndsItWithItsLine) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace (unshare --pid)";
  const std::string base = StackBase();
  ASSERT_FALSE(base.empty());
  const std::string dir = base + "/stack";
  const std::string stack = kPlatformDir + "/local-stack";
  const std::string inner =
      "s=" + stack + "; d=" + dir + "\n"
      "$s start --free-ports --dir $d >$d.first 2>&1 || { echo 'first start failed'; cat $d.first; }\n"
      "pid_of() { case $1 in postgres) head -n 1 $d/postgres/data/postmaster.pid ;; *) head -n 1 $d/$1/redis.pid ;;"
      " esac; }\n"
      "for c in cluster_state:looks postgres:psql script_store:tables; do name=${c%:*} when=${c#*:}\n"
      "  ports=\"$(stat -c '%i %y' $d/ports)\" tables=\"$(stat -c %y $d/postgres/tables.sha256)\"\n"
      "  $s start --free-ports --dir $d >$d.join 2>&1 & j=$!\n"
      "  for i in $(seq 6000); do kill -0 $j 2>/dev/null || break; case $when in\n"
      "    looks) [ \"$(stat -c '%i %y' $d/ports)\" = \"$ports\" ] || break ;;\n"
      "    psql) pgrep -x psql >/dev/null && break ;;\n"
      "    tables) [ \"$(stat -c %y $d/postgres/tables.sha256)\" = \"$tables\" ] || break ;;\n"
      "  esac; sleep 0.01; done\n"
      "  p=$(pid_of $name); kill -STOP $p; t=$SECONDS\n"
      "  for i in $(seq 600); do kill -0 $j 2>/dev/null || break; sleep 0.1; done\n"
      "  kill -0 $j 2>/dev/null && { echo \"$name: still starting after 60 s\"; kill $j; }\n"
      "  wait $j; echo \"$name: $? after $((SECONDS - t)) s\"\n"
      "  kill -CONT $p\n"
      "  grep -v '^  ' $d.join | sed \"s/^/$name: /\"\n"
      "  flock -n $d/stack.lock true && echo \"$name: lock free\"\n"
      "  echo \"$name: up $($s status --dir $d | grep -c ' up ')\"\n"
      "done\n"
      "$s stop --dir $d >/dev/null\n";
  const std::string output = RunInPidNamespace(base, inner, std::chrono::seconds(400));
  EXPECT_EQ(output.find("first start failed"), std::string::npos) << output;
  EXPECT_EQ(output.find("still starting"), std::string::npos) << output;
  for (const char* name : {"cluster_state", "postgres", "script_store"}) {
    SCOPED_TRACE(name);
    const std::string n = name;
    EXPECT_NE(output.find(n + ": 1 after "), std::string::npos) << output;
    const size_t line = output.find(n + ": local-stack: " + n + " (pid ");
    ASSERT_NE(line, std::string::npos) << output;
    const size_t end = output.find('\n', line);
    EXPECT_TRUE(absl::EndsWith(output.substr(line, end - line),
                               " but did not answer within 10 s (frozen, or overloaded); it is left as it is"))
        << output;
    EXPECT_NE(output.find("\n" + n + ": lock free\n" + n + ": up 8\n", end), std::string::npos) << output;
    // That line alone, beside the status: nothing of the step's own.
    EXPECT_EQ(output.find(n + ": ", end + 1), output.find(n + ": lock free", end)) << output;
  }
  std::filesystem::remove_all(base);
}

// A start that ends a step under way (here cut short by SIGTERM while the
// scripts' load waits on a frozen store) signals the step and the
// processes below it alone: not a process that a line of another
// process's stat file names as the step's child. A process names itself as
// it likes, a line break too, so that a line of its stat file reads as
// that of any pid, the decoy's here.
TEST(LocalStackTest, AStartEndsOnlyTheProcessesOfItsStep) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace (unshare --pid)";
  const std::string base = StackBase();
  ASSERT_FALSE(base.empty());
  const std::string dir = base + "/stack";
  const std::string stack = kPlatformDir + "/local-stack";
  const std::string inner =
      std::string(kuv::testing::kDecoyFunctions) + "DECOYS=" + base + "/decoys\n" +
      // A small pid, so that the name that reads as its line is short
      // enough for a process's name (15 bytes).
      "decoy_on 9\n"
      "s=" + stack + "; d=" + dir + "\n"
      "$s start --free-ports --dir $d >$d.first 2>&1 || { echo 'first start failed'; cat $d.first; }\n"
      "tables=\"$(stat -c %y $d/postgres/tables.sha256)\"\n"
      "$s start --free-ports --dir $d >$d.join 2>&1 & j=$!\n"
      "for i in $(seq 6000); do kill -0 $j 2>/dev/null || break;"
      " [ \"$(stat -c %y $d/postgres/tables.sha256)\" = \"$tables\" ] || break; sleep 0.01; done\n"
      "p=$(head -n 1 $d/script_store/redis.pid); kill -STOP $p\n"
      "step=''\n"
      "for i in $(seq 6000); do kill -0 $j 2>/dev/null || break; for c in $(cat /proc/$j/task/*/children); do\n"
      "  tr '\\0' ' ' 2>/dev/null </proc/$c/cmdline | grep -q redis/load-scripts && step=$c; done\n"
      "  [ -n \"$step\" ] && break; sleep 0.01; done\n"
      // A process is named after the file it runs (a link to sleep here).
      "name=$'\\n9 () S '$step' '; ln -s /bin/sleep \"" + base + "/$name\"; \"" + base + "/$name\" 600 & liar=$!\n"
      "for i in $(seq 1000); do grep -qz \"($name) \" /proc/$liar/stat && break; sleep 0.01; done\n"
      "grep -qz \"($name) \" /proc/$liar/stat && kill -0 $j && kill -0 $step && echo 'in place'\n"
      "kill -TERM $j; wait $j; echo \"start: $?\"\n"
      "kill -CONT $p; kill $liar\n"
      "decoys_report\n"
      "$s stop --dir $d >/dev/null\n";
  const std::string output = RunInPidNamespace(base, inner, std::chrono::seconds(300));
  EXPECT_EQ(output.find("first start failed"), std::string::npos) << output;
  EXPECT_NE(output.find("in place\nstart: 143\n"), std::string::npos) << output;
  kuv::testing::ExpectDecoysUntouched(output, 1);
  std::filesystem::remove_all(base);
}

// A start, status or stop that finds another start or stop of the folder
// under way waits for it, saying every 10 s which process holds it.
TEST(LocalStackTest, AWaitForTheFoldersLockSaysWhoHoldsIt) {
  const std::string base = StackBase();
  ASSERT_FALSE(base.empty());
  const std::string dir = base + "/stack";
  const std::string stack = kPlatformDir + "/local-stack";
  // The holder gives the lock back once the stop has said so (at most
  // after 50 s), however long the stop took to begin its wait.
  const std::string script =
      "d=" + dir + "; log=" + base + "/stop.log; mkdir -p -m 700 $d\n"
      "[ \"$(id -u)\" != 0 ] || { chgrp postgres $d && chmod 710 $d; }\n"
      "bash -c 'exec {l}>>$0/stack.lock; flock -x $l; : >$0/held; for i in $(seq 500); do"
      " grep -qs \"after 10 s; still waiting\" $1 && break; sleep 0.1; done' $d $log & h=$!\n"
      "for i in $(seq 600); do [ -e $d/held ] && break; sleep 0.02; done\n"
      "echo \"holder $h\"\n" +
      stack + " stop --dir $d >$log 2>&1; echo \"stop: $?\" >>$log; cat $log\n";
  const auto r = kuv::testing::RunProcess({"/bin/bash", "-c", script}, std::chrono::seconds(60));
  const size_t at = r.output.find("holder ");
  ASSERT_NE(at, std::string::npos) << r.output;
  const std::string holder = r.output.substr(at + 7, r.output.find('\n', at) - at - 7);
  EXPECT_NE(r.output.find("local-stack: another start or stop of the stack in " + dir +
                          " is under way; waiting for it\nlocal-stack: the start or stop of the stack in " + dir +
                          " under way (pid " + holder + ") has not ended after 10 s; still waiting for it\n"
                          "local stack in " + dir + ": not running\nstop: 0\n"),
            std::string::npos)
      << r.output;
  std::filesystem::remove_all(base);
}

// Without redis-cli on the search path, the start (whose looks at the
// servers ask with it) and the status name it, and start nothing.
TEST(LocalStackTest, AStartWithoutRedisCliNamesIt) {
  const std::string base = StackBase();
  ASSERT_FALSE(base.empty());
  const std::string dir = base + "/stack";
  const std::string stack = kPlatformDir + "/local-stack";
  // Every program of the system's folders but redis-cli.
  const std::string script =
      "mkdir " + base + "/bin && cd " + base + "/bin && for f in /usr/bin/* /usr/sbin/*; do"
      " [ \"${f##*/}\" = redis-cli ] || ln -sf \"$f\" .; done\n"
      "PATH=" + base + "/bin " + stack + " start --free-ports --dir " + dir + " 2>&1; echo \"start: $?\"\n"
      "echo cluster_state=20001 >" + dir + "/ports\n"
      "PATH=" + base + "/bin " + stack + " status --dir " + dir + " 2>&1; echo \"status: $?\"\n"
      "ls " + dir + "\n";
  const auto r = kuv::testing::RunProcess({"/bin/bash", "-c", script}, std::chrono::seconds(60));
  const std::string line =
      "local-stack: redis-cli not found (scripts/install-deps installs it): the redis servers' answers cannot be "
      "asked\n";
  EXPECT_EQ(r.output, line + "start: 1\n" + line + "status: 1\nlock-files.lock\nports\nstack.lock\n");
  std::filesystem::remove_all(base);
}

// `status` looks at each server's lock (a server not up by its pid file
// may run out of sight) without taking it: a start that takes a server's
// lock as its server begins, beside 16 shells running `status` on the
// folder, is never turned away. The servers are all down (a ports file,
// no pid files), so every `status` looks at all eight locks.
TEST(LocalStackTest, StatusLoopsTurnNoTakeOfAServersLockAway) {
  const std::string base = StackBase();
  ASSERT_FALSE(base.empty());
  const std::string script =
      "s=" + kPlatformDir + "/local-stack; d=" + base + "/stack\n"
      "source " + kPlatformDir + "/files.bash\n"
      "names='cluster_state taskqueue script_store datastore_objects datastore_locks zookeeper postgres refcache'\n"
      "$s status --dir $d >/dev/null\n"
      "p=20000; for n in $names; do p=$((p + 1)); echo \"$n=$p\"; : >$d/$n.lock; done >$d/ports\n"
      "for i in $(seq 16); do\n"
      "  (until [ -e $d.done ]; do $s status --dir $d >/dev/null 2>&1; echo >>$d.looks.$i; done) &\n"
      "done\n"
      "until (($(cat $d.looks.* 2>/dev/null | wc -l) >= 16)); do sleep 0.05; done\n"
      // At least 50 rounds of takes, and on until the looks made beside
      // them number 32 more: on a loaded machine a look may outlast the
      // 50 rounds.
      "refused=0 takes=0 first=$(cat $d.looks.* | wc -l)\n"
      "while ((takes < 400)) || (($(cat $d.looks.* | wc -l) < first + 32)); do\n"
      "  for n in $names; do\n"
      "    exec {fd}<>$d/$n.lock\n"
      "    hold_lock $fd exclusive || refused=$((refused + 1))\n"
      "    takes=$((takes + 1))\n"
      "    exec {fd}>&-\n"
      "  done\n"
      "done\n"
      ": >$d.done; wait\n"
      "echo \"refused $refused of at least 400\"\n";
  const auto r = kuv::testing::RunProcess({"/bin/bash", "-c", script}, std::chrono::seconds(240));
  // Looks that never went on would hold the takes until the run is ended,
  // and say nothing.
  EXPECT_EQ(r.output, "refused 0 of at least 400\n");
  std::filesystem::remove_all(base);
}

TEST(LocalStackTest, StartWithoutReferenceCacheBinaryFailsBeforeStartingAnything) {
  const std::string templ = StackBase();
  ASSERT_FALSE(templ.empty());
  const std::string dir = templ + "/stack";
  const std::string stack = kPlatformDir + "/local-stack";
  const auto r = RunTool("/usr/bin/env",
                         "KUV_REFCACHE_BIN=" + templ + "/missing/kuv-refcache " + stack + " start --free-ports --dir " + dir);
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_NE(r.output.find("local-stack: no reference-cache server at " + templ +
                          "/missing/kuv-refcache; build it first"),
            std::string::npos)
      << r.output;
  EXPECT_FALSE(std::filesystem::exists(dir + "/cluster_state")) << r.output;
  const auto after = RunTool(stack, "status --dir " + dir);
  EXPECT_EQ(after.output, "local stack in " + dir + ": not running\n");
  std::filesystem::remove_all(templ);
}

// A full temporary folder (a tmpfs of the test's own, filled) is an
// ordinary event: a stop, `run`'s stop at its end and the stop of a start
// that failed (here its reference cache, which never answers) each stop
// every server of the stack and say "stopped" only then, for nothing they
// need to find what to stop goes through a temporary file. And a stack
// whose ports file is gone while its servers run (removed by hand, or by a
// cleaner of old files in the temporary folder) is told running by
// `status`, `env`, `free-ports` and a start, each naming what runs (the
// start starts nothing), and stopped all the same: the stop goes by their
// pid files.
TEST(LocalStackTest, AFullTemporaryFolderStopsNothingShortOfEveryServer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace and a tmpfs of its own";
  const std::string base = StackBase();
  ASSERT_FALSE(base.empty());
  const std::string inner =
      "s=" + kPlatformDir + "/local-stack; b=" + base + "\n" +
      R"sh(left() {
  local n=0 f w
  for f in $1/*/redis.pid $1/zookeeper/zookeeper.pid $1/refcache/refcache.pid $1/postgres/data/postmaster.pid; do
    [ -f $f ] && kill -0 $(head -n 1 $f) 2>/dev/null && n=$((n + 1))
  done
  w=$(find /proc/[0-9]*/cwd -maxdepth 0 -lname "$1/*" 2>/dev/null | wc -l)
  echo "$2: $n pid files name live servers, $w processes work in the folder, ports file $([ -f $1/ports ] && echo kept || echo gone)"
}
mkdir -p $b/full
# "$@" with TMPDIR a full tmpfs of its own (in a mount namespace of its own).
full() {
  unshare -m --propagation private bash -c 'mount -t tmpfs -o size=1m none "$0" &&
    head -c 2M /dev/zero >"$0/fill" 2>/dev/null; (printf x >"$0/probe") 2>/dev/null && echo "TMPDIR not full"
    TMPDIR=$0 exec "$@"' $b/full "$@"
}
$s start --free-ports --dir $b/stop >/dev/null 2>&1 || echo "first start failed"
full $s stop --dir $b/stop; echo "stop: $?"
left $b/stop stop
full $s run --free-ports --dir $b/run -- true 2>&1 | grep -E '^(local stack in |local-stack: )'; echo "run: ${PIPESTATUS[0]}"
left $b/run run
full env KUV_REFCACHE_BIN=/bin/false $s start --free-ports --dir $b/failed 2>&1 |
  grep -E '^(local stack in |local-stack: )' | grep -v 'did not answer' | sed 's/(pid [0-9]*)/(pid N)/'
echo "failed start: ${PIPESTATUS[0]}"
left $b/failed "failed start"
# The ports file gone while every server runs (as such a stop of the
# scripts before left a stack): the stop finds them by their pid files.
$s start --free-ports --dir $b/noports >/dev/null 2>&1 || echo "start failed"
rm $b/noports/ports
# Each command but the stop says what runs, and the start starts nothing.
for c in status env "free-ports 1" "start --free-ports"; do
  $s $c --dir $b/noports 2>&1 | sed 's/(pid [0-9]*)/(pid N)/g'; echo "$c: ${PIPESTATUS[0]}"
done
$s stop --dir $b/noports 2>&1 | sed 's/(pid [0-9]*)/(pid N)/g'; echo "no ports file: ${PIPESTATUS[0]}"
left $b/noports "no ports file"
for f in stop run failed noports; do $s stop --force --dir $b/$f >/dev/null 2>&1; done
)sh";
  const std::string output = RunInPidNamespace(base, inner, std::chrono::seconds(280));
  const std::string none = " pid files name live servers, 0 processes work in the folder, ports file gone\n";
  const std::string running =
      "cluster_state (pid N), taskqueue (pid N), script_store (pid N), datastore_objects (pid N), datastore_locks "
      "(pid N), zookeeper (pid N), postgres (pid N), refcache (pid N) still run, but the stack's ports file " +
      base + "/noports/ports is gone, and with it their ports";
  EXPECT_EQ(output, "local stack in " + base + "/stop: stopped\nstop: 0\nstop: 0" + none +
                        "local stack in " + base + "/run (KUV_ROOT=" + base + "/run/root):\n"
                        "local stack in " + base + "/run: stopped\nrun: 0\nrun: 0" + none +
                        "local-stack: start failed or interrupted, stopping\n"
                        "local-stack: stale pid files, whose servers had ended without a stop (the processes now on "
                        "those pids are none of the stack's and were left alone): " + base +
                        "/failed/refcache/refcache.pid (pid N)\n"
                        "local stack in " + base + "/failed: stopped\nfailed start: 1\nfailed start: 0" + none +
                        "local stack in " + base + "/noports: " + running + ": stop the stack (local-stack stop) "
                        "and start it again\nstatus: 1\n"
                        "local-stack: the stack in " + base + "/noports: " + running +
                        ": stop the stack and start it again\nenv: 1\n"
                        "local-stack: the stack in " + base + "/noports: " + running +
                        ": stop the stack and start it again\nfree-ports 1: 1\n"
                        "local-stack: the stack in " + base + "/noports: " + running +
                        ": nothing was started: stop the stack and start it again\nstart --free-ports: 1\n"
                        "local-stack: the stack in " + base + "/noports has no ports file, but cluster_state (pid N), "
                        "taskqueue (pid N), script_store (pid N), datastore_objects (pid N), datastore_locks (pid N), "
                        "zookeeper (pid N), postgres (pid N), refcache (pid N) still run; stopping them\n"
                        "local stack in " + base + "/noports: stopped\nno ports file: 0\nno ports file: 0" + none);
  std::filesystem::remove_all(base);
}

// Free ports are reserved by files in /tmp/kuv-test-ports: a temporary
// folder with no room for a port's file (or for that folder) is no port
// held by another process, and the start names the file or the folder that
// cannot be made, and why. (Full tmpfs folders of the test's own, with no
// inode left, in a mount namespace of its own: the folder over the
// machine's reservations, and /tmp itself, the stack in a tmpfs below it.)
TEST(LocalStackTest, AStartThatCannotReserveItsPortsNamesWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for PID and mount namespaces";
  const std::string base = StackBase();
  ASSERT_FALSE(base.empty());
  const std::string inner = "s=" + kPlatformDir + "/local-stack; b=" + base + "\n" + R"sh(
fill() { local i=0; while : 2>/dev/null >"$1/f$i"; do i=$((i + 1)); done; }
full='mount -t tmpfs -o size=1m,nr_inodes=64,mode=1777 none'
[ -d /tmp/kuv-test-ports ] || mkdir -m 1777 /tmp/kuv-test-ports
unshare -m --propagation private bash -c "$full /tmp/kuv-test-ports && $(declare -f fill) && fill /tmp/kuv-test-ports &&
  $s start --free-ports --dir $b/file; rc=\$?; $s stop --dir $b/file >/dev/null 2>&1; exit \$rc" 2>&1 |
  sed 's,/kuv-test-ports/[0-9]*,/kuv-test-ports/N,'
echo "the port's file: ${PIPESTATUS[0]}"
unshare -m --propagation private bash -c "$full /tmp && mkdir /tmp/s &&
  mount -t tmpfs -o size=100m,mode=0755 none /tmp/s && $(declare -f fill) && fill /tmp &&
  TMPDIR=/tmp/s $s start --free-ports --dir /tmp/s/folder; rc=\$?; TMPDIR=/tmp/s $s stop --dir /tmp/s/folder >/dev/null 2>&1; exit \$rc" 2>&1
echo "the folder: $?"
)sh";
  const std::string output = RunInPidNamespace(base, inner, std::chrono::seconds(200));
  EXPECT_EQ(output,
            "local-stack: no free port could be reserved: the reservation file /tmp/kuv-test-ports/N cannot be made "
            "(No space left on device)\nthe port's file: 1\n"
            "local-stack: no free port could be reserved: the folder of port reservations /tmp/kuv-test-ports cannot "
            "be made (No space left on device)\nthe folder: 1\n");
  std::filesystem::remove_all(base);
}

// Shell functions for a first start of stack $d (local-stack $s, scratch
// folder $b) killed during initdb:
//   initdb_backend   waits until one of initdb's backends of that start runs
//                    and holds its shared memory (its pid file names its
//                    System V segment), and stops it there (SIGSTOP): its pid
//                    in `backend`, the folder it works in in `data`, its
//                    segment in `segment`; false, with a line, when none came
//   killed_first_start
//                    a first start (its PostgreSQL folder removed) killed
//                    outright, as an OOM kill of the whole session does:
//                    SIGKILL to the backend caught and to each process from
//                    there up to the start; its output in $b/start.log
// (The backend is found by the processes themselves, wherever initdb makes
// its folder.)
constexpr char kKilledInitdbFunctions[] = R"sh(
# Whether every posix segment in /dev/shm is a control segment or named in
# one (with references).
all_segments_named() {
  perl -e '
    my (%named, @all);
    for my $f (glob "/dev/shm/PostgreSQL.*") {
      my ($h) = $f =~ /\.([0-9]+)$/ or next;
      push @all, $h;
      open(my $fh, "<", $f) or next;
      local $/;
      my $t = <$fh> // "";
      next unless length($t) >= 16;
      my ($magic, $n, $max) = unpack("L L L", $t);
      next unless $magic == 0x9a503d32 && $n <= $max && 16 + 40 * $n <= length($t);
      $named{$h} = 1;
      for my $i (0 .. $n - 1) {
        my ($item, $refs) = unpack("L L", substr($t, 16 + 40 * $i, 8));
        $named{$item} = 1 if $refs;
      }
    }
    exit((grep { !$named{$_} } @all) ? 1 : 0);'
}
initdb_backend() {
  local n p line
  for n in $(seq 6000); do
    for p in $(grep -lx postgres /proc/[0-9]*/comm 2>/dev/null | cut -d/ -f3); do
      data=$(readlink /proc/$p/cwd 2>/dev/null) || continue
      [[ $data == $d/postgres/* ]] || continue
      line=$(head -n 1 $data/postmaster.pid 2>/dev/null) || continue
      [ "$line" = "-$p" ] || continue
      kill -STOP $p 2>/dev/null
      # Caught while it holds them (not as it ends), and not between the
      # making of a segment and its entry in the control segment (a
      # segment nothing names, which no stop can tell from another
      # server's): else on to the next.
      if [ "$(head -n 1 $data/postmaster.pid 2>/dev/null)" = "$line" ] &&
        [ -n "$(sed -n 7p $data/postmaster.pid 2>/dev/null)" ] && [ -n "$(ls /dev/shm)" ] &&
        [ -n "$(tail -n +2 /proc/sysvipc/shm)" ] && all_segments_named; then
        backend=$p
        segment=$(sed -n 7p $data/postmaster.pid | awk '{print $2}')
        return 0
      fi
      kill -CONT $p 2>/dev/null
    done
    sleep 0.01
  done
  echo "no backend of initdb caught"
  return 1
}
killed_first_start() {
  local start p killed=()
  rm -rf $d/postgres
  $s start --free-ports --dir $d >$b/start.log 2>&1 &
  start=$!
  if ! initdb_backend; then
    kill -KILL $start
    wait $start 2>/dev/null
    return 1
  fi
  p=$backend
  while [[ $p =~ ^[0-9]+$ ]] && ((p > 1)); do
    kill -KILL $p 2>/dev/null
    killed+=($p)
    [ "$p" != "$start" ] || break
    p=$(sed 's/.*) [A-Za-z] \([0-9]*\) .*/\1/' /proc/$p/stat 2>/dev/null)
  done
  kill -KILL $start 2>/dev/null
  wait $start 2>/dev/null
  # Until each has ended (and so let go of what it held open, the stack's
  # lock among them): a zombie holds nothing.
  for p in "${killed[@]}"; do
    while [ -e /proc/$p ] && ! grep -q '^[0-9]* (.*) Z' /proc/$p/stat 2>/dev/null; do sleep 0.05; done
  done
}
)sh";

// Runs `body` (shell, with the functions above) in PID, mount and IPC
// namespaces of its own, with a /dev/shm of its own (every segment seen is
// the test's): $s the local stack, $b the folder `base`, $d base/stack.
// Its output.
std::string RunInitdbTrial(const std::string& base, const std::string& body) {
  std::ofstream(base + "/case.sh") << kKilledInitdbFunctions << "mount -t tmpfs -o mode=1777 none /dev/shm || exit 1\n"
                                   << body;
  return RunInPidNamespace(base,
                           "export s=" + kPlatformDir + "/local-stack b=" + base + " d=" + base +
                               "/stack\nexec unshare -m -i --propagation private bash $b/case.sh\n",
                           std::chrono::seconds(280));
}

// initdb's backends keep their shared memory in /dev/shm (the posix kind)
// and a System V segment: a first start killed outright while one of them
// runs leaves both, and no later start of that folder removes them. The
// stop removes them, and so does the next start, as PostgreSQL itself does
// a dead server's when it starts again on its folder. (In a mount and IPC
// namespace of the test's own, with a /dev/shm of its own: every segment
// seen is this stack's.)
TEST(LocalStackTest, AKilledInitdbsSharedMemoryGoesWithTheStopAndTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for PID, mount and IPC namespaces";
  const std::string base = StackBase();
  ASSERT_FALSE(base.empty());
  const std::string output = RunInitdbTrial(base, R"sh(some() { if [ -n "$1" ]; then echo some; else echo none; fi; }
shm() { echo "$1: posix $(some "$(ls /dev/shm)"), System V $(some "$(tail -n +2 /proc/sysvipc/shm)")"; }
killed_first_start && shm "left by initdb"
$s stop --dir $d >/dev/null 2>&1; echo "stop: $?"
shm "after the stop"
killed_first_start && shm "left by initdb"
$s start --free-ports --dir $d >/dev/null 2>&1 || echo "the start failed"
echo "after the start: posix $(some "$(ls /dev/shm)"), initdb's System V segment $(some "$(awk -v id=$segment '$2 == id' /proc/sysvipc/shm)")"
$s stop --dir $d >/dev/null 2>&1
)sh");
  EXPECT_EQ(output,
            "left by initdb: posix some, System V some\nstop: 0\nafter the stop: posix none, System V none\n"
            "left by initdb: posix some, System V some\nafter the start: posix none, initdb's System V segment none\n");
  std::filesystem::remove_all(base);
}

// A first start killed outright during initdb (an OOM kill, a killed
// session) leaves a database folder initdb never finished. The next start
// knows it, says so in one line and makes the database anew, and the stack
// serves; a database that was made is never made anew: what it holds is
// there after a stop and a start. initdb alone killed: the start says so
// and leaves nothing of it.
TEST(LocalStackTest, AStartKilledDuringInitdbLeavesNoDatabaseTheNextStartsRunOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for PID, mount and IPC namespaces";
  const std::string base = StackBase();
  ASSERT_FALSE(base.empty());
  const std::string output = RunInitdbTrial(base, R"sh(starts() {
  $s start --free-ports --dir $d 2>&1 | grep '^local-stack: ' | sed "s,$d,D,g"
  echo "$1: ${PIPESTATUS[0]}"
}
sql() {
  (eval "$($s env --dir $d)"
  PGPASSWORD=$(sed -n 's/^  PASSWORD: "\([0-9a-f]*\)"$/\1/p' $KUV_ROOT/var/lib/kuv/etc/credentials.yaml) \
    "$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)/psql" -X -qtA -h 127.0.0.1 -p $KUV_PORT_DB -U kuv -d kuv \
    -c "$1" 2>&1)
}
# initdb alone killed (an OOM kill of it) while its backend runs.
rm -rf $d/postgres
$s start --free-ports --dir $d >$b/start.log 2>&1 &
start=$!
initdb_backend || exit 1
p=$backend
while [[ $p =~ ^[0-9]+$ ]] && [ "$(cat /proc/$p/comm 2>/dev/null)" != initdb ]; do
  p=$(sed 's/.*) [A-Za-z] \([0-9]*\) .*/\1/' /proc/$p/stat 2>/dev/null)
done
kill -KILL $p
kill -CONT $backend
wait $start
echo "initdb killed: $?"
grep '^local-stack: initdb' $b/start.log | sed "s,$d,D,g"
echo "left of it: $(ls $d/postgres | grep -c '^data')"
killed_first_start || exit 1
starts "the start after it"
sql "CREATE TABLE kept (x int); INSERT INTO kept VALUES (7)"
$s stop --dir $d >/dev/null 2>&1 || echo "the stop failed"
starts "a start of the stack made"
echo "kept: $(sql 'SELECT x FROM kept')"
$s stop --dir $d >/dev/null 2>&1
)sh");
  EXPECT_EQ(output,
            "initdb killed: 1\n"
            "local-stack: initdb was ended by signal 9 (an OOM kill, say); log D/postgres/initdb.log\n"
            "left of it: 0\n"
            "local-stack: D/postgres/data.initdb was left by an initdb that did not end (a start killed during it, "
            "say): removed, and the database is made anew\n"
            "the start after it: 0\n"
            "a start of the stack made: 0\n"
            "kept: 7\n");
  std::filesystem::remove_all(base);
}

// Ctrl-C (SIGINT to the start's process group, as at a terminal) or
// SIGTERM while initdb hangs on a backend that is stopped: the start ends
// at once, well before initdb's time limit, with the processes of initdb;
// nothing of them is left, nor anything in shared memory, and the next
// start makes the database anew, saying so.
TEST(LocalStackTest, ASignalDuringInitdbEndsTheStartAndInitdbAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for PID, mount and IPC namespaces";
  const std::string base = StackBase();
  ASSERT_FALSE(base.empty());
  const std::string output = RunInitdbTrial(base, R"sh(set -m
for sig in INT TERM; do
  d=$b/$sig
  # (A job of its own, as at a terminal; SIGINT not ignored, as it is for
  # the jobs of a script.)
  perl -e '$SIG{INT} = "DEFAULT"; exec @ARGV' $s start --free-ports --dir $d >$d.log 2>&1 &
  job=$!
  initdb_backend || continue
  kill -$sig -- -$job
  # Well within initdb's time limit.
  for n in $(seq 600); do kill -0 $job 2>/dev/null || break; sleep 0.1; done
  kill -0 $job 2>/dev/null && echo "$sig: the start still runs after 60 s"
  wait $job
  echo "$sig: $?"
  n=0
  for p in /proc/[0-9]*; do
    case $(cat $p/comm 2>/dev/null) in
      initdb) n=$((n + 1)) ;;
      postgres) [[ $(readlink $p/cwd 2>/dev/null) != $d/* ]] || n=$((n + 1)) ;;
    esac
  done
  echo "$sig: $n processes of initdb left, $(ls /dev/shm | wc -l) posix segments, $(tail -n +2 /proc/sysvipc/shm | wc -l) System V"
  $s start --free-ports --dir $d 2>&1 | grep '^local-stack: ' | sed "s,$d,D,g"
  echo "$sig: the next start: ${PIPESTATUS[0]}"
  $s stop --dir $d >/dev/null 2>&1
done
)sh");
  std::string expected;
  for (const auto& [sig, status] : {std::pair<std::string, int>{"INT", 130}, {"TERM", 143}}) {
    expected += sig + ": " + std::to_string(status) + "\n" + sig +
                ": 0 processes of initdb left, 0 posix segments, 0 System V\n"
                "local-stack: D/postgres/data.initdb was left by an initdb that did not end (a start killed during "
                "it, say): removed, and the database is made anew\n" +
                sig + ": the next start: 0\n";
  }
  EXPECT_EQ(output, expected);
  std::filesystem::remove_all(base);
}

// The start's time limit on initdb (120 s) ends initdb and the backends it
// runs, also when they hang: initdb's process and all below it stopped
// while a backend runs, or that backend alone (initdb waits on it). The
// start says so, no process of initdb is left (none would end, and each
// would hold the folder's lock and its shared memory), nor anything in
// shared memory, and the next start makes the database anew. Two stacks
// at once, one per case (in mount and IPC namespaces of the test's own).
TEST(LocalStackTest, TheTimeLimitOnInitdbEndsItAndItsBackends) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for PID, mount and IPC namespaces";
  const std::string base = StackBase();
  ASSERT_FALSE(base.empty());
  const std::string output = RunInitdbTrial(base, R"sh(# The processes of stack $d's initdb: initdb, which names its folder, and
# the backends, which work there.
of_initdb() {
  local p n=0
  for p in /proc/[0-9]*; do
    case $(cat $p/comm 2>/dev/null) in
      initdb) tr '\0' ' ' <$p/cmdline 2>/dev/null | grep -q " $d/" && n=$((n + 1)) ;;
      postgres) [[ $(readlink $p/cwd 2>/dev/null) != $d/* ]] || n=$((n + 1)) ;;
    esac
  done
  echo $n
}
# hang WHAT: the start of stack $d whose initdb hangs (WHAT: "all", initdb
# and every process below it stopped; "backend", the backend alone); its
# lines, then what of initdb is left, then the next start's lines.
hang() {
  local start p
  rm -rf $d
  $s start --free-ports --dir $d >$d.log 2>&1 &
  start=$!
  initdb_backend || { kill -KILL $start; return 1; }
  if [ $1 = all ]; then
    p=$(sed 's/.*) [A-Za-z] \([0-9]*\) .*/\1/' /proc/$backend/stat)
    while [[ $p =~ ^[0-9]+$ ]] && [ "$(cat /proc/$p/comm 2>/dev/null)" != initdb ]; do
      kill -STOP $p
      p=$(sed 's/.*) [A-Za-z] \([0-9]*\) .*/\1/' /proc/$p/stat)
    done
    kill -STOP $p
  fi
  wait $start
  echo "$1: $?"
  grep '^local-stack: ' $d.log | grep -v 'stopping' | sed "s,$d,D,g"
  echo "$1: $(of_initdb) processes of initdb left"
  timeout 90 $s start --free-ports --dir $d 2>&1 | grep '^local-stack: ' | sed "s,$d,D,g"
  echo "$1: the next start: ${PIPESTATUS[0]}"
  $s stop --dir $d >/dev/null 2>&1
}
d=$b/all hang all >$b/all.out 2>&1 &
d=$b/backend hang backend >$b/backend.out 2>&1
wait
cat $b/all.out $b/backend.out
echo "left in shared memory: $(ls /dev/shm | wc -l) posix, $(tail -n +2 /proc/sysvipc/shm | wc -l) System V"
)sh");
  std::string expected;
  for (const std::string what : {"all", "backend"}) {
    expected += what + ": 1\n"
                "local-stack: initdb did not end within 120 s: it was ended, with its backends; log D/postgres/initdb.log\n" +
                what + ": 0 processes of initdb left\n" + what + ": the next start: 0\n";
  }
  EXPECT_EQ(output, expected + "left in shared memory: 0 posix, 0 System V\n");
  std::filesystem::remove_all(base);
}

}  // namespace
