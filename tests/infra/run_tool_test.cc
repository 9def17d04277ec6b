#include "infra/run_tool.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <sstream>
#include <string>

namespace {

// The mask of ignored signals in a /proc/<pid>/status text.
uint64_t IgnoredSignals(const std::string& status) {
  std::istringstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigIgn:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  ADD_FAILURE() << "no SigIgn line in: " << status;
  return 0;
}

constexpr uint64_t kSigpipeBit = uint64_t{1} << (SIGPIPE - 1);

// The worker ignores SIGPIPE; the tools it runs must not inherit that.
TEST(RunTool, ToolsStartWithTheDefaultSigpipe) {
  auto* previous = std::signal(SIGPIPE, SIG_IGN);
  auto run = kuv::infra::RunTool("/bin/cat", {"/proc/self/status"}, std::chrono::seconds(10));
  std::signal(SIGPIPE, previous);
  ASSERT_TRUE(run.ok()) << run.status();
  EXPECT_EQ(run->exit_status, 0);
  EXPECT_EQ(IgnoredSignals(run->output) & kSigpipeBit, 0u);
}

}  // namespace
