// kuv-worker in the jobmanager role, as an operator starts it: a separate
// process on a seeded one-node cluster with the test's PostgreSQL.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>

#include "tests/db/db_fixture.h"
#include "tests/support/listening_port.h"
#include "tests/support/process.h"
#include "tests/support/wait.h"
#include "tests/support/worker_stack.h"
#include "tests/support/test_paths.h"

namespace {

namespace fs = std::filesystem;

using kuv::testing::ReadText;

// The role runs the job manager on the main thread; a REST client it cannot
// make yet (nothing answers, or the system's CA bundle is missing, so no
// HTTPS request can start) is tried again, logged, and never ends the role.
// It says that it reached PostgreSQL and, once its first cycle has run, that
// it is ready (it has no main event loop). A plain stop ends it with status
// 0 and a last line that says so.
TEST(JobManagerRole, RunsTheJobManagerOnTheMainThread) {
  auto& env = kuv::dbtest::DbEnv::Get();
  ASSERT_TRUE(env.error.empty()) << env.error;
  // Entries earlier tests of this process left would run in the role,
  // against stores this test does not start.
  std::string sql_error;
  ASSERT_TRUE(env.pg()->RunSql("TRUNCATE \"api_jobentry\", \"kuv_job_claim\"", &sql_error)) << sql_error;
  struct Case {
    const char* name;
    bool listening;  // else nothing answers on the REST and token ports
    const char* failure;
  };
  const Case cases[] = {
      {"nothing answers", false, "Error creating KuvClient: "},
      {"no CA bundle", true, "error setting certificate file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ports that take connections (made right before the worker starts).
    std::optional<kuv::testing::ListeningPort> api, token;
    if (c.listening) {
      api.emplace();
      token.emplace();
      ASSERT_NE(api->port, 0);
      ASSERT_NE(token->port, 0);
    }
    const int api_port = c.listening ? api->port : 1;
    const int token_port = c.listening ? token->port : 1;
    std::string error;
    auto stack = kuv::testing::WorkerStack::Start(std::string("jobmanager-role-") + (c.listening ? "1" : "0"), &error);
    ASSERT_NE(stack, nullptr) << error;
    fs::create_directories(stack->root() / "var/lib/kuv/etc");
    std::ofstream(stack->root() / "var/lib/kuv/etc/credentials.yaml") << "DJANGO:\n  USER: kuv\n  PASSWORD: x\n";
    ASSERT_FALSE(fs::exists(stack->root() / "etc/ssl/certs/ca-certificates.crt"));

    std::vector<std::string> vars = stack->Env();
    vars.push_back("KUV_PORT_DB=" + std::to_string(env.pg()->port()));
    // Earlier tests of this process may have set these: the worker's are the
    // ones below.
    std::erase_if(vars, [](const std::string& v) {
      return v.starts_with("KUV_PORT_REST_API=") || v.starts_with("KUV_PORT_SYSTEM_USER_TOKEN=");
    });
    vars.push_back("KUV_PORT_REST_API=" + std::to_string(api_port));
    vars.push_back("KUV_PORT_SYSTEM_USER_TOKEN=" + std::to_string(token_port));
    const fs::path log = stack->root() / "worker.log";
    const pid_t pid = kuv::testing::SpawnLogged(
        KUV_WORKER_BIN, {"--logtostderr", "--worker_uuid=jobmanager-1", "--worker_type=jobmanager"}, vars, log);
    ASSERT_GT(pid, 0);
    constexpr char kReady[] = "Job Manager ready: its first cycle has run; it polls the job table every 15 s";
    const bool cycled = kuv::testing::WaitFor(
        [&] {
          const std::string out = ReadText(log);
          return out.find("Error creating KuvClient: ") != std::string::npos &&
                 out.find(c.failure) != std::string::npos && out.find(kReady) != std::string::npos;
        },
        std::chrono::seconds(60));
    std::string out = ReadText(log);
    EXPECT_TRUE(cycled) << out;
    EXPECT_NE(out.find("reached PostgreSQL at 127.0.0.1:" + std::to_string(env.pg()->port())), std::string::npos)
        << out;
    // Ready once the first cycle's selection and client attempt are done.
    EXPECT_LT(out.find("Querying for all jobs except the following job types: ["), out.find(kReady)) << out;
    EXPECT_LT(out.find("Error creating KuvClient: "), out.find(kReady)) << out;
    EXPECT_NE(out.find("Starting worker as a Job Manager worker"), std::string::npos) << out;
    EXPECT_NE(out.find("Starting Job Manager"), std::string::npos) << out;
    // One line, the pools after the head.
    EXPECT_NE(out.find("Allocated the following worker pools [Job Type] [JOB_TYPE_SSL_CERT] - 16 ["), std::string::npos)
        << out;
    EXPECT_EQ(out.find("\n[JOB_TYPE_"), std::string::npos) << out;
    EXPECT_NE(out.find("Querying for all jobs except the following job types: ["), std::string::npos) << out;
    EXPECT_EQ(out.find("Entering Main Event Loop..."), std::string::npos) << out;
    EXPECT_EQ(out.find("Profiling"), std::string::npos) << out;
    int status = 0;
    // Looked at without reaping it, so that the signals below cannot reach
    // another process that took its pid.
    siginfo_t ended{};
    EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT), 0);
    EXPECT_EQ(ended.si_pid, 0) << "the role ended:\n" << out;
    ::kill(pid, SIGTERM);
    if (!kuv::testing::WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(30))) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "a plain stop did not end the role";
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    out = ReadText(log);
    EXPECT_NE(out.find("stopping (signal 15)"), std::string::npos) << out;
    const size_t last = out.rfind('\n', out.size() - 2);
    EXPECT_NE(out.substr(last == std::string::npos ? 0 : last + 1).find("stopped"), std::string::npos) << out;
  }
}

// A cycle that could not read the job table (nothing answers on the
// database's port) is no ready role: each such cycle says that it waits for
// PostgreSQL, and the ready line stays away.
TEST(JobManagerRole, IsReadyOnlyOnceACycleHasReadTheJobTable) {
  std::string error;
  auto stack = kuv::testing::WorkerStack::Start("jobmanager-role-nodb", &error);
  ASSERT_NE(stack, nullptr) << error;
  fs::create_directories(stack->root() / "var/lib/kuv/etc");
  std::ofstream(stack->root() / "var/lib/kuv/etc/credentials.yaml") << "DJANGO:\n  USER: kuv\n  PASSWORD: x\n";
  std::vector<std::string> vars = stack->Env();
  std::erase_if(vars, [](const std::string& v) {
    return v.starts_with("KUV_PORT_DB=") || v.starts_with("KUV_PORT_REST_API=") ||
           v.starts_with("KUV_PORT_SYSTEM_USER_TOKEN=");
  });
  vars.push_back("KUV_PORT_DB=" + std::to_string(kuv::testing::FreeLoopbackPort()));
  vars.push_back("KUV_PORT_REST_API=1");
  vars.push_back("KUV_PORT_SYSTEM_USER_TOKEN=1");
  const fs::path log = stack->root() / "worker.log";
  const pid_t pid = kuv::testing::SpawnLogged(
      KUV_WORKER_BIN, {"--logtostderr", "--worker_uuid=jobmanager-nodb", "--worker_type=jobmanager"}, vars, log);
  ASSERT_GT(pid, 0);
  constexpr char kWaits[] =
      "Job Manager waits for PostgreSQL: its cycle could not read the job table; it tries again every 15 s";
  const bool waited = kuv::testing::WaitFor(
      [&] { return ReadText(log).find(kWaits) != std::string::npos; }, std::chrono::seconds(60));
  const std::string out = ReadText(log);
  EXPECT_TRUE(waited) << out;
  EXPECT_EQ(out.find("Job Manager ready"), std::string::npos) << out;
  // After the cycle's own selection error.
  EXPECT_LT(out.find("Querying for all jobs except the following job types: ["), out.find(kWaits)) << out;
  ::kill(pid, SIGTERM);
  int status = 0;
  if (!kuv::testing::WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(30))) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "a plain stop did not end the role";
  }
}

}  // namespace
