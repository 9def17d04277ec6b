// kuv-worker start-up against real stores: every role makes the datastore
// client on the start-up thread before the role starts, and a datastore that
// cannot be reached ends the process there, before the main loop.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "infra/redis_client.h"
#include "tests/support/listening_port.h"
#include "tests/support/process.h"
#include "tests/support/worker_stack.h"
#include "tests/support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using kuv::testing::RedisServer;
using kuv::testing::WorkerStack;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr char kMainLoop[] = "Entering Main Event Loop...";

using kuv::testing::ReadText;

// Connections a redis server has accepted since it started.
int64_t ConnectionsReceived(RedisServer& server) {
  kuv::infra::RedisClient client(server.host(), server.port());
  auto info = client.Do({"INFO", "stats"});
  if (!info.ok()) return -1;
  for (absl::string_view line : absl::StrSplit(info->str, "\r\n")) {
    int64_t n = 0;
    if (absl::ConsumePrefix(&line, "total_connections_received:") && absl::SimpleAtoi(line, &n)) return n;
  }
  return -1;
}

// How often the text holds `what`.
int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

struct WorkerEnd {
  bool exited = false;  // false: it logged `until` and was killed
  int status = -1;      // exit status when it exited
  std::string log;
};

class StartupStack : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    stack_ = WorkerStack::Start(::testing::UnitTest::GetInstance()->current_test_info()->name(), &err);
    ASSERT_NE(stack_, nullptr) << err;
  }

  // Runs kuv-worker in `type` until it ends by itself or its log holds
  // `until` (then it is killed; "": wait for the end), at most `limit`.
  // `until` counts once it appears `times` times.
  WorkerEnd RunWorker(const std::string& type, const std::string& until, std::chrono::seconds limit,
                      const std::vector<std::string>& extra_env = {}, const std::vector<std::string>& extra_args = {},
                      int times = 1) {
    const fs::path log = stack_->root() / ("worker-" + type + std::to_string(++runs_) + ".log");
    std::vector<std::string> env = stack_->Env();
    for (const std::string& var : extra_env) {  // replaces the stack's own
      const std::string name = var.substr(0, var.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
      env.push_back(var);
    }
    std::vector<std::string> args = {"--logtostderr", "--worker_uuid=startup-1", "--worker_type=" + type};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    const pid_t pid = kuv::testing::SpawnLogged(KUV_WORKER_BIN, args, env, log);
    WorkerEnd end;
    if (pid < 0) {
      ADD_FAILURE() << "cannot start " << KUV_WORKER_BIN;
      return end;
    }
    for (auto deadline = std::chrono::steady_clock::now() + limit;;) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        end.exited = true;
        end.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        break;
      }
      if (!until.empty() && Occurrences(ReadText(log), until) >= times) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << type << ": neither ended nor logged \"" << until << "\" within " << limit.count() << " s";
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    if (!end.exited) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    end.log = ReadText(log);
    return end;
  }

  std::unique_ptr<WorkerStack> stack_;
  int runs_ = 0;
};

TEST_F(StartupStack, ADatastoreStoreThatIsDownEndsTheProcessBeforeTheRoleStarts) {
  struct Case {
    const char* role;
    const char* role_line;  // must not be written
    bool objects_down;      // else the locks store is down
  };
  const Case cases[] = {
      {"test", "Starting worker as a Test worker", true},
      {"se_rpc_proxy", "Starting worker as a SE RPC Proxy worker", true},
      {"se_rpc_proxy", "Starting worker as a SE RPC Proxy worker", false},
      {"client", "Running in client perf-testing mode", false},
      {"cloudconnectorgo", "Starting worker as Cloud Connector worker", true},
      {"cloudconnectorgo", "Starting worker as Cloud Connector worker", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.role) + (c.objects_down ? ", objects store down" : ", locks store down"));
    RedisServer& down = c.objects_down ? stack_->objects() : stack_->locks();
    down.Stop();
    const WorkerEnd end = RunWorker(c.role, kMainLoop, 60s);
    EXPECT_TRUE(end.exited) << end.log;
    EXPECT_EQ(end.status, 255) << end.log;
    // The connection failure names the store and its address; it is the
    // one line the process ends with, without a stack trace.
    EXPECT_THAT(end.log, HasSubstr(std::string(c.objects_down ? "datastore objects redis " : "datastore locks redis ") +
                                   down.address()))
        << end.log;
    EXPECT_THAT(end.log, Not(HasSubstr("Check failure stack trace"))) << end.log;
    EXPECT_THAT(end.log, HasSubstr("Starting controller process worker uuid:startup-1"));
    EXPECT_THAT(end.log, Not(HasSubstr(c.role_line)));
    EXPECT_THAT(end.log, Not(HasSubstr(kMainLoop)));
    std::string err;
    ASSERT_TRUE(down.Restart(&err)) << err;
    ASSERT_TRUE(stack_->LoadScripts(&err)) << err;
  }
}

TEST_F(StartupStack, EveryRoleMakesTheDatastoreClientBeforeItStarts) {
  struct Case {
    const char* role;
    const char* until;  // the role's last start-up line
    bool exits;
  };
  const Case cases[] = {
      {"test", kMainLoop, false},
      {"shard_orchestrator", kMainLoop, false},
      {"cloudconnectorgo", kMainLoop, false},
      {"runnotifications", kMainLoop, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    const int64_t objects_before = ConnectionsReceived(stack_->objects());
    const int64_t locks_before = ConnectionsReceived(stack_->locks());
    ASSERT_GE(objects_before, 0);
    ASSERT_GE(locks_before, 0);
    const WorkerEnd end = RunWorker(c.role, c.exits ? "" : c.until, 60s);
    EXPECT_THAT(end.log, HasSubstr(c.until));
    EXPECT_EQ(end.exited, c.exits) << end.log;
    if (c.exits) {
      EXPECT_EQ(end.status, 255) << end.log;
    }
    // Our own INFO connection counts once per call.
    EXPECT_GT(ConnectionsReceived(stack_->objects()), objects_before + 1) << end.log;
    EXPECT_GT(ConnectionsReceived(stack_->locks()), locks_before + 1) << end.log;
  }
}

// What an operator sees at start: the stores reached and the ports served,
// and a start-up that fails ends with one line naming what failed.
TEST_F(StartupStack, EachRoleSaysWhatItReachedAndWhereItListens) {
  kuv::testing::ListeningPort taken;
  ASSERT_NE(taken.port, 0);
  const std::string taken_port = std::to_string(taken.port);
  const std::string free_port = std::to_string(kuv::testing::FreeLoopbackPort());
  struct Case {
    const char* name;
    const char* role;
    std::vector<std::string> env;
    std::vector<std::string> args;
    std::vector<std::string> lines;  // in the log, in this order
    int status;                      // -1: it runs (killed once ready)
  };
  const std::vector<Case> cases = {
      {"the SE token server on a free port", "se_grpc_auth_server", {"KUV_PORT_SE_GRPC_AUTH=" + free_port}, {},
       {"reached cluster state redis at localhost:" + std::to_string(stack_->state().port()),
        "reached task-queue redis at " + stack_->shard().address(),
        "reached datastore objects redis at " + stack_->objects().address(),
        "serving SeGrpcAuthService on localhost:" + free_port, kMainLoop},
       -1},
      {"the SE token server on a taken port", "se_grpc_auth_server", {"KUV_PORT_SE_GRPC_AUTH=" + taken_port}, {},
       {"localhost:" + taken_port},
       255},
      {"the SE controller interface", "se_controller_intf", {"KUV_PORT_SE_CONTROLLER_INTF=" + free_port}, {},
       {"serving SeControllerIntfService on localhost:" + free_port, kMainLoop},
       -1},
      {"profiling pages on a taken port", "test", {}, {"--profiling_port=" + taken_port},
       {"Profiling HTTP server cannot listen on localhost:" + taken_port, kMainLoop},
       -1},
      {"a service on the task queue, with its queue", "test", {}, {},
       {"Starting worker as a Test worker", "serving TestRpcService on the queue test_rpc", kMainLoop},
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WorkerEnd end = RunWorker(c.role, c.status < 0 ? kMainLoop : "", 60s, c.env, c.args);
    EXPECT_EQ(end.exited, c.status >= 0) << end.log;
    if (c.status >= 0) {
      EXPECT_EQ(end.status, c.status) << end.log;
    }
    size_t at = 0;
    for (const std::string& line : c.lines) {
      const size_t found = end.log.find(line, at);
      EXPECT_NE(found, std::string::npos) << "\"" << line << "\" (in order) in " << end.log;
      if (found != std::string::npos) at = found;
    }
    EXPECT_THAT(end.log, Not(HasSubstr("Check failure stack trace"))) << end.log;
    EXPECT_THAT(end.log, Not(HasSubstr("Profiling HTTP server started at port " + taken_port))) << end.log;
  }
}

// An empty KUV_ROOT makes the worker read the system's own files: without
// the node file there it knows no node of its cluster and tries the local
// host's task-queue redis. The start says so at once, and the line it ends
// with names the missing node file, not only the store it could not reach.
TEST_F(StartupStack, AnEmptyRootIsToldAsTheMissingNodeFile) {
  constexpr char kNodeFile[] = "/var/lib/kuv/etc/zk_servers.txt";
  if (fs::exists(kNodeFile)) GTEST_SKIP() << "this machine has a node file of its own";
  const std::string note = std::string("the node file ") + kNodeFile +
                           " is missing (KUV_ROOT is empty): no node of the cluster is known, so the local host's "
                           "stores are tried";
  const WorkerEnd end = RunWorker("test", kMainLoop, 60s, {"KUV_ROOT="});
  EXPECT_TRUE(end.exited) << end.log;
  EXPECT_EQ(end.status, 255) << end.log;
  std::vector<std::string> lines = absl::StrSplit(end.log, '\n', absl::SkipEmpty());
  ASSERT_FALSE(lines.empty());
  EXPECT_GE(Occurrences(end.log, note), 2) << end.log;  // the warning and the last line
  EXPECT_THAT(lines.back(), ::testing::StartsWith("E"));
  EXPECT_THAT(lines.back(), ::testing::EndsWith("; " + note)) << lines.back();
  EXPECT_THAT(end.log, Not(HasSubstr(kMainLoop)));
}

// A role that needs PostgreSQL says what it waits for, again and again,
// while the database cannot be reached.
TEST_F(StartupStack, ARoleWaitingForPostgresSaysSoEveryTenSeconds) {
  // Credentials, so that the worker dials the database (nothing answers).
  fs::create_directories(stack_->root() / "var/lib/kuv/etc");
  std::ofstream(stack_->root() / "var/lib/kuv/etc/credentials.yaml") << "DJANGO:\n  USER: kuv\n  PASSWORD: x\n";
  const std::string db_port = std::to_string(kuv::testing::FreeLoopbackPort());
  const std::string waiting = "waiting for PostgreSQL at 127.0.0.1:" + db_port + ": ";
  const WorkerEnd end = RunWorker(
      "se_datastore", waiting, 60s,
      {"KUV_PORT_DB=" + db_port, "KUV_PORT_SE_DATASTORE=" + std::to_string(kuv::testing::FreeLoopbackPort()),
       "KUV_PORT_SE_DATASTORE_SETUP=" + std::to_string(kuv::testing::FreeLoopbackPort())},
      {"--profiling_port=0"}, 2);
  EXPECT_FALSE(end.exited) << end.log;
  EXPECT_THAT(end.log, HasSubstr(kMainLoop));
  EXPECT_GE(Occurrences(end.log, waiting), 2) << end.log;
  // The database's own message (two lines of libpq's) stays on its line,
  // in the wait's line and in the failed open's.
  EXPECT_THAT(end.log, HasSubstr("Connection refused; Is the server running on that host")) << end.log;
  EXPECT_THAT(end.log, Not(HasSubstr("\n\tIs the server running"))) << end.log;
  EXPECT_THAT(end.log, Not(HasSubstr("\\n\\tIs the server running"))) << end.log;

  // The token server reads the SEs' keys from it: it says so too.
  const WorkerEnd token_server = RunWorker(
      "se_grpc_auth_server", waiting, 60s,
      {"KUV_PORT_DB=" + db_port, "KUV_PORT_SE_GRPC_AUTH=" + std::to_string(kuv::testing::FreeLoopbackPort())}, {}, 2);
  EXPECT_FALSE(token_server.exited) << token_server.log;
  EXPECT_THAT(token_server.log, HasSubstr(kMainLoop));
}

}  // namespace
