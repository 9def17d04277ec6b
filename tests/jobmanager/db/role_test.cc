// kuv-worker in the jobmanager role, as an operator starts it: a separate
// process on a seeded one-node cluster with the test's PostgreSQL.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/db/db_fixture.h"
#include "tests/support/process.h"
#include "tests/support/wait.h"
#include "tests/support/worker_stack.h"

namespace {

namespace fs = std::filesystem;

using kuv::testing::ReadText;

TEST(JobManagerRole, RunsTheJobManagerOnTheMainThread) {
  auto& env = kuv::dbtest::DbEnv::Get();
  ASSERT_TRUE(env.error.empty()) << env.error;
  std::string error;
  auto stack = kuv::testing::WorkerStack::Start("jobmanager-role", &error);
  ASSERT_NE(stack, nullptr) << error;
  fs::create_directories(stack->root() / "var/lib/kuv/etc");
  std::ofstream(stack->root() / "var/lib/kuv/etc/credentials.yaml") << "DJANGO:\n  USER: kuv\n  PASSWORD: x\n";

  std::vector<std::string> vars = stack->Env();
  vars.push_back("KUV_PORT_DB=" + std::to_string(env.pg()->port()));
  // Nothing answers on these: the REST client cannot be made, and the
  // loop goes on.
  vars.push_back("KUV_PORT_REST_API=1");
  vars.push_back("KUV_PORT_SYSTEM_USER_TOKEN=1");
  const fs::path log = stack->root() / "worker.log";
  const pid_t pid = kuv::testing::SpawnLogged(
      KUV_WORKER_BIN, {"--logtostderr", "--worker_uuid=jobmanager-1", "--worker_type=jobmanager"}, vars, log);
  ASSERT_GT(pid, 0);
  const bool cycled = kuv::testing::WaitFor([&] { return ReadText(log).find("Error creating KuvClient: ") != std::string::npos; },
                                            std::chrono::seconds(60));
  const std::string out = ReadText(log);
  EXPECT_TRUE(cycled) << out;
  EXPECT_NE(out.find("Starting worker as a Job Manager worker"), std::string::npos) << out;
  EXPECT_NE(out.find("Starting Job Manager"), std::string::npos) << out;
  EXPECT_NE(out.find("Allocated the following worker pools [Job Type]"), std::string::npos) << out;
  EXPECT_NE(out.find("Current time: ["), std::string::npos) << out;
  EXPECT_NE(out.find("Error creating KuvClient: "), std::string::npos) << out;
  EXPECT_EQ(out.find("Entering Main Event Loop..."), std::string::npos) << out;
  EXPECT_EQ(out.find("Profiling"), std::string::npos) << out;
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the role ended:\n" << out;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

}  // namespace
