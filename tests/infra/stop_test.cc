// The plain stop when no thread can be had: its hooks still run, each in
// turn, and the process ends as after any stop.

#include "infra/stop.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

// The process's address space now, in bytes (VmSize), or 0.
rlim_t AddressSpaceNow() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return static_cast<rlim_t>(std::stoull(line.substr(7))) * 1024;
  }
  return 0;
}

// Room for a few allocations but not for a thread's stack: every thread
// start fails as the system's does when it is out of memory.
void NoRoomForThreads() {
  const rlim_t now = AddressSpaceNow();
  if (now == 0) std::_Exit(3);
  rlimit limit{now + (2 << 20), now + (2 << 20)};
  if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(4);
}

TEST(ProcessStop, RunsItsHooksOnTheStoppingThreadWhenNoThreadCanStart) {
  // The child runs this test alone in a fresh process: one forked from a
  // process whose threads have ended would start threads on their cached
  // stacks, whatever its address space limit.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        kuv::infra::InstallStopSignals(std::chrono::milliseconds(2000));
        for (const char* name : {"first", "second"}) {
          kuv::infra::AddStopHook(name, [name](kuv::infra::StopClock::time_point) {
            std::fprintf(stderr, "hook %s ran\n", name);
          });
        }
        NoRoomForThreads();
        kuv::infra::RequestProcessStop(SIGTERM);
        std::_Exit(5);  // not reached: the stop ends the process
      },
      ::testing::ExitedWithCode(0), "hook first ran\nhook second ran");
}

}  // namespace
