#include "infra/run_tool.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/wait.h"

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

std::string TempPath(const std::string& leaf) {
  return (std::filesystem::path(::testing::TempDir()) / (leaf + "." + std::to_string(::getpid()))).string();
}

// True once pid names no live process (gone, or a zombie awaiting its reaper).
bool ProcessGone(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// A tool whose child outlives the time limit: the child is in the tool's
// process group and dies with it, whether the tool is still waiting for it or
// already gone while the child keeps the output open.
TEST(RunTool, TheWholeProcessGroupIsKilledAtTheLimit) {
  struct Case {
    const char* name;
    const char* script;
  };
  const Case cases[] = {
      {"tool waits for its child", "sleep 60 & echo $! > \"$1\"; wait"},
      {"tool ended, child holds the output", "sleep 60 & echo $! > \"$1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pid_file = TempPath("child_pid");
    std::filesystem::remove(pid_file);
    auto run = kuv::infra::RunTool("/bin/sh", {"-c", c.script, "sh", pid_file}, std::chrono::milliseconds(500));
    EXPECT_EQ(run.status().code(), absl::StatusCode::kDeadlineExceeded) << run.status();
    std::ifstream in(pid_file);
    pid_t child = 0;
    ASSERT_TRUE(in >> child) << "the tool did not record its child";
    ASSERT_GT(child, 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ProcessGone(child) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(ProcessGone(child)) << "child " << child << " outlived the limit";
    if (!ProcessGone(child)) ::kill(child, SIGKILL);
    std::filesystem::remove(pid_file);
  }
}

// An argument is a C string: one holding 0x00 would reach the tool cut short.
// Nothing is started; a started tool would create the file named by the text
// before the 0x00 byte.
TEST(RunTool, AZeroByteInAnArgumentOrThePathStartsNothing) {
  const std::string made = TempPath("cut_argument");
  std::filesystem::remove(made);
  const std::string with_zero = made + std::string("\0tail", 5);
  auto run = kuv::infra::RunTool("/bin/sh", {"-c", "echo > \"$1\"", "sh", with_zero}, std::chrono::seconds(10));
  EXPECT_EQ(run.status().code(), absl::StatusCode::kInvalidArgument) << run.status();
  EXPECT_FALSE(std::filesystem::exists(made));

  run = kuv::infra::RunTool(std::string("/bin/sh\0x", 9), {"-c", "echo > \"$1\"", "sh", made}, std::chrono::seconds(10));
  EXPECT_EQ(run.status().code(), absl::StatusCode::kInvalidArgument) << run.status();
  EXPECT_FALSE(std::filesystem::exists(made));

  // The same call without the zero byte does run.
  run = kuv::infra::RunTool("/bin/sh", {"-c", "echo > \"$1\"", "sh", made}, std::chrono::seconds(10));
  ASSERT_TRUE(run.ok()) << run.status();
  EXPECT_TRUE(std::filesystem::exists(made));
  std::filesystem::remove(made);
}

// The descriptors this process holds now.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A tool that writes without end, itself or through a child in its group:
// the run keeps no more than its bound, fails as soon as the bound is passed
// (long before its time limit), kills the group, reaps the tool and leaves
// no pipe open.
TEST(RunTool, OutputBeyondTheBoundKillsTheToolAndFailsTheRun) {
  struct Case {
    const char* name;
    const char* script;
    bool writer_is_the_tool;  // then the run itself reaps it: not even a zombie is left
  };
  const Case cases[] = {
      {"the tool writes", "echo $$ > \"$1\"; exec yes overflowing", true},
      {"a child of the tool writes", "sh -c 'echo $$ > \"$0\"; exec yes overflowing' \"$1\" & wait", false},
  };
  constexpr size_t kBound = 1 << 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pid_file = TempPath("writer_pid");
    std::filesystem::remove(pid_file);
    const size_t fds = OpenDescriptors();
    auto run = kuv::infra::RunTool("/bin/sh", {"-c", c.script, "sh", pid_file}, std::chrono::minutes(5), kBound);
    EXPECT_EQ(run.status().code(), absl::StatusCode::kResourceExhausted) << run.status();
    EXPECT_EQ(run.status().message(), "/bin/sh wrote more than 1048576 bytes of output and was killed");
    EXPECT_EQ(OpenDescriptors(), fds) << "a pipe end was left open";
    std::ifstream in(pid_file);
    pid_t writer = 0;
    ASSERT_TRUE(in >> writer) << "the tool did not record the writer";
    ASSERT_GT(writer, 1);
    if (c.writer_is_the_tool) {
      EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(writer))) << "tool " << writer << " left unreaped";
    }
    EXPECT_TRUE(kuv::testing::WaitFor([&] { return ProcessGone(writer); }, std::chrono::seconds(10)))
        << "writer " << writer << " outlived the run";
    if (!ProcessGone(writer)) ::kill(writer, SIGKILL);
    std::filesystem::remove(pid_file);
  }
}

// Output up to the bound is kept whole.
TEST(RunTool, OutputUpToTheBoundIsKept) {
  auto run = kuv::infra::RunTool("/usr/bin/head", {"-c", "4096", "/dev/zero"}, std::chrono::seconds(10), 4096);
  ASSERT_TRUE(run.ok()) << run.status();
  EXPECT_EQ(run->output, std::string(4096, '\0'));
  run = kuv::infra::RunTool("/usr/bin/head", {"-c", "4097", "/dev/zero"}, std::chrono::seconds(10), 4096);
  EXPECT_EQ(run.status().code(), absl::StatusCode::kResourceExhausted) << run.status();
}

}  // namespace
