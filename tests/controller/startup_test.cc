// Start-up of the kuv-worker program, run as a child process.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "tests/support/listening_port.h"
#include "tests/support/process.h"
#include "tests/support/servers.h"
#include "tests/support/test_paths.h"

namespace {

// Runs the worker with --logtostderr and the words of args.
kuv::testing::ProcessResult RunWorker(const std::string& args) {
  std::vector<std::string> argv = {KUV_WORKER_BIN, "--logtostderr"};
  for (absl::string_view word : absl::StrSplit(args, ' ', absl::SkipEmpty())) argv.emplace_back(word);
  return kuv::testing::RunProcess(argv);
}

TEST(WorkerStartup, EmptyOrMissingWorkerUuidEndsTheProcess) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--worker_uuid=", "--worker_type=test"}, {"--worker_type=client"},
        {"--worker_uuid=  ", "--worker_type=test"}, {"--worker_uuid=\t", "--worker_type=test"}}) {
    SCOPED_TRACE(absl::StrJoin(args, " "));
    std::vector<std::string> argv = {KUV_WORKER_BIN, "--logtostderr"};
    argv.insert(argv.end(), args.begin(), args.end());
    const kuv::testing::ProcessResult r = kuv::testing::RunProcess(argv);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.output, "Controller process needs a non-empty worker UUID\n");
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

// Help asked for is given, with status 0: --help and --helpshort the
// program's own flags, --helpfull every flag, the logging ones too.
TEST(WorkerStartup, HelpStartsWithTheUsageAndTheRoles) {
  for (const char* flag : {"--help", "--helpshort", "-h"}) {
    SCOPED_TRACE(flag);
    const kuv::testing::ProcessResult r = RunWorker(flag);
    EXPECT_EQ(r.exit_code, 0);
    const std::vector<std::string> lines = absl::StrSplit(r.output, '\n');
    ASSERT_GE(lines.size(), 2u) << r.output;
    EXPECT_EQ(lines[0], "usage: kuv-worker --worker_uuid=UUID --worker_type=ROLE [flags]");
    EXPECT_EQ(lines[1], std::string("roles: ") + kRoles);
    // The program's own flags, not the logging library's (those are under
    // --helpfull).
    for (const char* own : {"-worker_uuid", "-worker_type", "-stop_grace_secs", "-profiling_port", "--helpfull"}) {
      EXPECT_THAT(r.output, ::testing::HasSubstr(own));
    }
    EXPECT_THAT(r.output, ::testing::Not(::testing::HasSubstr("-logbuflevel")));
    EXPECT_LT(lines.size(), 30u) << r.output;
  }
  const kuv::testing::ProcessResult full = RunWorker("--helpfull");
  EXPECT_EQ(full.exit_code, 0) << full.output;
  EXPECT_THAT(full.output, ::testing::StartsWith("kuv-worker: usage: kuv-worker --worker_uuid=UUID"));
  for (const char* flag : {"-worker_type", "-profiling_port", "-logbuflevel", "-log_dir", "-helpfull"}) {
    EXPECT_THAT(full.output, ::testing::HasSubstr(flag));
  }
}

// An override that is not a port ends the start at once, with one line
// naming the variable (or flag) and its value and status 2, before any
// store is dialled: falling back to the system's own port would let a copy
// beside a real system talk to the real stores or take the real ports.
TEST(WorkerStartup, AnOverrideThatIsNotAPortEndsTheStartBeforeAnyStoreIsDialled) {
  // The cluster state, dialled first: it must see no connection.
  kuv::testing::ListeningPort state;
  ASSERT_NE(state.port, 0);
  ::fcntl(state.fd, F_SETFL, O_NONBLOCK);
  const std::string state_port = std::to_string(state.port);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string args;
    std::string line;
  };
  const Case cases[] = {
      {"letters", {{"KUV_PORT_CLUSTER_STATE_REDIS", "abc"}}, "",
       "KUV_PORT_CLUSTER_STATE_REDIS=\"abc\" is not a port (1-65535)"},
      {"empty", {{"KUV_PORT_CLUSTER_STATE_REDIS", state_port}, {"KUV_PORT_DATASTORE_OBJECTS", ""}}, "",
       "KUV_PORT_DATASTORE_OBJECTS=\"\" is not a port (1-65535)"},
      {"above 65535", {{"KUV_PORT_CLUSTER_STATE_REDIS", state_port}, {"KUV_PORT_SE_PROXY", "70000"}}, "",
       "KUV_PORT_SE_PROXY=\"70000\" is not a port (1-65535)"},
      {"zero", {{"KUV_PORT_CLUSTER_STATE_REDIS", state_port}, {"KUV_PORT_DB", "0"}}, "",
       "KUV_PORT_DB=\"0\" is not a port (1-65535)"},
      {"profiling port above 65535", {{"KUV_PORT_CLUSTER_STATE_REDIS", state_port}}, "--profiling_port=70000",
       "--profiling_port=70000 is not a port (1-65535; 0: none; -1: the role's own)"},
      {"profiling port below -1", {{"KUV_PORT_CLUSTER_STATE_REDIS", state_port}}, "--profiling_port=-2",
       "--profiling_port=-2 is not a port (1-65535; 0: none; -1: the role's own)"},
      {"a negative stop grace", {{"KUV_PORT_CLUSTER_STATE_REDIS", state_port}}, "--stop_grace_secs=-5",
       "--stop_grace_secs=-5 is not a number of seconds (0 or more)"},
      // No number at all: the flag library's own refusal would end with
      // status 1.
      {"profiling port of letters", {{"KUV_PORT_CLUSTER_STATE_REDIS", state_port}}, "--profiling_port=abc",
       "--profiling_port=\"abc\" is not a port (1-65535; 0: none; -1: the role's own)"},
      {"profiling port as the next argument", {{"KUV_PORT_CLUSTER_STATE_REDIS", state_port}}, "-profiling_port 60x",
       "--profiling_port=\"60x\" is not a port (1-65535; 0: none; -1: the role's own)"},
      {"stop grace of letters", {{"KUV_PORT_CLUSTER_STATE_REDIS", state_port}}, "--stop_grace_secs=ten",
       "--stop_grace_secs=\"ten\" is not a number of seconds (0 or more)"},
      {"stop grace beyond a 32-bit number", {{"KUV_PORT_CLUSTER_STATE_REDIS", state_port}},
       "--stop_grace_secs=99999999999", "--stop_grace_secs=\"99999999999\" is not a number of seconds (0 or more)"},
      {"stop grace with no value after it", {{"KUV_PORT_CLUSTER_STATE_REDIS", state_port}}, "--stop_grace_secs",
       "--stop_grace_secs=\"\" is not a number of seconds (0 or more)"},
  };
  const std::string root = ::testing::TempDir() + "/bad-override";
  ::setenv("KUV_ROOT", root.c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, value] : c.env) ::setenv(name.c_str(), value.c_str(), 1);
    const kuv::testing::ProcessResult r = RunWorker("--worker_uuid=w-1 --worker_type=se_rpc_proxy " + c.args);
    for (const auto& [name, value] : c.env) ::unsetenv(name.c_str());
    EXPECT_EQ(r.exit_code, 2) << r.output;
    EXPECT_EQ(r.output, c.line + "\n");
    const int conn = ::accept(state.fd, nullptr, nullptr);
    EXPECT_LT(conn, 0) << "the worker dialled the cluster state";
    if (conn >= 0) ::close(conn);
  }
  ::unsetenv("KUV_ROOT");
}

// Overrides by name and value: a name the worker does not read ends the
// start as a value it cannot use does, naming the nearest name it reads (a
// misspelt override left the worker on the system's own port); an endpoint
// is a host of letters, digits, dots and dashes or a bracketed IPv6
// address, then a port. Each case alone beside a cluster state port that
// nothing listens on, so that a usable set goes on to dial it (and ends
// there, with status 255).
TEST(WorkerStartup, OverridesAreCheckedByNameAndValue) {
  const std::string state_port = std::to_string(kuv::testing::FreeLoopbackPort());
  const std::string bad_endpoint =
      "\" is not host:port (a host of letters, digits, dots and dashes or a bracketed IPv6 address; a port 1-65535)";
  const std::string none_near =
      " is not an address override kuv-worker knows, nor near one; the stores' are KUV_PORT_CLUSTER_STATE_REDIS, "
      "KUV_PORT_SCRIPT_STORE, KUV_PORT_DATASTORE_OBJECTS, KUV_PORT_DATASTORE_LOCKS, KUV_PORT_DB_CACHE, KUV_PORT_DB and "
      "KUV_PORT_ZOOKEEPER (the README's Configuration names the others)";
  struct Case {
    const char* name;
    const char* value;
    std::string line;  // empty: usable, the start goes on
  };
  const Case cases[] = {
      {"KUV_PORT_CLUSTER_STATE", "1234",
       "KUV_PORT_CLUSTER_STATE is not an address override kuv-worker knows; the nearest is "
       "KUV_PORT_CLUSTER_STATE_REDIS"},
      {"KUV_PORT_SE_PROXI", "1234",
       "KUV_PORT_SE_PROXI is not an address override kuv-worker knows; the nearest is KUV_PORT_SE_PROXY"},
      // None near: the nearest of all would mislead.
      {"KUV_PORT_", "1234", "KUV_PORT_" + none_near},
      {"KUV_PORT_REDIS", "1234", "KUV_PORT_REDIS" + none_near},
      {"KUV_PORT_SE", "1234", "KUV_PORT_SE" + none_near},
      // Named as the local stack names its servers.
      {"KUV_PORT_POSTGRES", "1234",
       "KUV_PORT_POSTGRES is not an address override kuv-worker knows; the local stack's postgres is KUV_PORT_DB"},
      {"KUV_PORT_REFCACHE", "1234",
       "KUV_PORT_REFCACHE is not an address override kuv-worker knows; the local stack's refcache is "
       "KUV_PORT_DB_CACHE"},
      {"KUV_PORT_TASKQUEUE", "1234",
       "KUV_PORT_TASKQUEUE is not an address override kuv-worker knows; the task-queue shards' ports come from the "
       "cluster state (KUV_PORT_CLUSTER_STATE_REDIS)"},
      {"KUV_PORT_ZOOKEEPR", "1234",
       "KUV_PORT_ZOOKEEPR is not an address override kuv-worker knows; the nearest is KUV_PORT_ZOOKEEPER"},
      {"KUV_ENDPOINT_AWS_EC3", "127.0.0.1:123",
       "KUV_ENDPOINT_AWS_EC3 is not an address override kuv-worker knows; the nearest is KUV_ENDPOINT_AWS_EC2"},
      // A port override named as an endpoint.
      {"KUV_ENDPOINT_DB", "127.0.0.1:123",
       "KUV_ENDPOINT_DB is not an address override kuv-worker knows; the nearest is KUV_PORT_DB"},
      {"KUV_ENDPOINT_AWS_EC2", "http://127.0.0.1:123", "KUV_ENDPOINT_AWS_EC2=\"http://127.0.0.1:123" + bad_endpoint},
      {"KUV_ENDPOINT_AWS_EC2", "a b:123", "KUV_ENDPOINT_AWS_EC2=\"a b:123" + bad_endpoint},
      {"KUV_ENDPOINT_AWS_EC2", " 127.0.0.1:123", "KUV_ENDPOINT_AWS_EC2=\" 127.0.0.1:123" + bad_endpoint},
      {"KUV_ENDPOINT_AWS_STS", "user@host:123", "KUV_ENDPOINT_AWS_STS=\"user@host:123" + bad_endpoint},
      {"KUV_ENDPOINT_AWS_STS", "host/path:123", "KUV_ENDPOINT_AWS_STS=\"host/path:123" + bad_endpoint},
      {"KUV_ENDPOINT_AWS_STS", "::1:123", "KUV_ENDPOINT_AWS_STS=\"::1:123" + bad_endpoint},
      {"KUV_ENDPOINT_AWS_STS", "[::1:123", "KUV_ENDPOINT_AWS_STS=\"[::1:123" + bad_endpoint},
      {"KUV_ENDPOINT_AWS_STS", "[not-ipv6]:123", "KUV_ENDPOINT_AWS_STS=\"[not-ipv6]:123" + bad_endpoint},
      {"KUV_ENDPOINT_AWS_METADATA", "169.254.169.254:+80",
       "KUV_ENDPOINT_AWS_METADATA=\"169.254.169.254:+80" + bad_endpoint},
      {"KUV_ENDPOINT_AWS_METADATA", "169.254.169.254:80 ",
       "KUV_ENDPOINT_AWS_METADATA=\"169.254.169.254:80 " + bad_endpoint},
      {"KUV_PORT_DB", " 5000", "KUV_PORT_DB=\" 5000\" is not a port (1-65535)"},
      // Usable.
      {"KUV_ENDPOINT_AWS_EC2", "ec2.us-west-2.amazonaws.com:443", ""},
      {"KUV_ENDPOINT_AWS_STS", "127.0.0.1:1", ""},
      {"KUV_ENDPOINT_AWS_METADATA", "[::1]:8080", ""},
      {"KUV_ENDPOINT_AWS_METADATA", "[fe80::1]:80", ""},
      {"KUV_PORT_SE_DATASTORE_SETUP", "65535", ""},
  };
  const std::string root = ::testing::TempDir() + "/override-names";
  ::setenv("KUV_ROOT", root.c_str(), 1);
  ::setenv("KUV_PORT_CLUSTER_STATE_REDIS", state_port.c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    ::setenv(c.name, c.value, 1);
    const kuv::testing::ProcessResult r = RunWorker("--worker_uuid=w-1 --worker_type=test");
    ::unsetenv(c.name);
    if (c.line.empty()) {
      EXPECT_EQ(r.exit_code, 255) << r.output;
      EXPECT_THAT(r.output, ::testing::HasSubstr("Starting controller process")) << r.output;
    } else {
      EXPECT_EQ(r.exit_code, 2) << r.output;
      EXPECT_EQ(r.output, c.line + "\n");
    }
  }
  // Every name the README tells is one the worker reads.
  for (const char* name :
       {"KUV_PORT_CLUSTER_STATE_REDIS", "KUV_PORT_SCRIPT_STORE", "KUV_PORT_DATASTORE_OBJECTS",
        "KUV_PORT_DATASTORE_LOCKS", "KUV_PORT_DB_CACHE", "KUV_PORT_DB", "KUV_PORT_ZOOKEEPER", "KUV_PORT_EVENT_LISTENER",
        "KUV_PORT_SE_GRPC_AUTH", "KUV_PORT_SE_CONTROLLER_INTF", "KUV_PORT_SE_PROXY", "KUV_PORT_SE_PROXY_DEBUG",
        "KUV_PORT_SE_DATASTORE", "KUV_PORT_SE_DATASTORE_SETUP", "KUV_PORT_REST_API", "KUV_PORT_SYSTEM_USER_TOKEN"}) {
    SCOPED_TRACE(name);
    if (std::string(name) != "KUV_PORT_CLUSTER_STATE_REDIS") ::setenv(name, "1", 1);
    const kuv::testing::ProcessResult r = RunWorker("--worker_uuid=w-1 --worker_type=test");
    if (std::string(name) != "KUV_PORT_CLUSTER_STATE_REDIS") ::unsetenv(name);
    EXPECT_EQ(r.exit_code, 255) << r.output;
  }
  ::unsetenv("KUV_PORT_CLUSTER_STATE_REDIS");
  ::unsetenv("KUV_ROOT");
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
