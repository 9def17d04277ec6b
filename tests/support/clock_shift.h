// A process whose wall clock runs ahead of or behind this host's, as a
// worker on another host whose clock is off: Debian's libfaketime,
// preloaded into the process the test spawns, shifts what its wall clock
// reads by a fixed offset. Its monotonic clock is left as it is, as another
// host's would tick at the same rate. Header-only, for test binaries.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/servers.h"
#include "tests/support/test_paths.h"

namespace kuv::testing {

// The environment entries that shift a spawned process's wall clock by
// `shift` (ahead when positive). Empty, with a test failure, when
// libfaketime is not installed (scripts/install-deps installs it).
inline std::vector<std::string> ShiftedClockEnv(std::chrono::seconds shift) {
  static const char* const kPlaces[] = {
      "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
      "/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1",
      "/usr/lib/faketime/libfaketime.so.1",
  };
  for (const char* place : kPlaces) {
    if (!std::filesystem::exists(place)) continue;
    const long long s = shift.count();
    return {
        std::string("LD_PRELOAD=") + place,
        "FAKETIME=" + std::string(s >= 0 ? "+" : "-") + std::to_string(s >= 0 ? s : -s) + "s",
        "FAKETIME_DONT_FAKE_MONOTONIC=1",
        // No shared state with other processes of the library.
        "FAKETIME_DISABLE_SHM=1",
    };
  }
  ADD_FAILURE() << "libfaketime is not installed (Debian package faketime)";
  return {};
}

// A wall clock that steps while its processes run, as a host's does when
// its clock is set: the processes started with Env() read their wall clock
// off by the offset last Set (support/preload/clock_step.cc), from their
// next reading on; their monotonic clocks run on unchanged. The offset's
// file is in a test folder of its own (MakeTestDir), gone with the clock
// whatever its test's outcome, and after a crash with the next sweep.
class SteppedClock {
 public:
  SteppedClock() {
    std::string error;
    dir_ = MakeTestDir("kuv-clock-", &error);
    EXPECT_FALSE(dir_.empty()) << error;
    file_ = dir_ / "offset";
    if (!dir_.empty()) Set(std::chrono::milliseconds(0));
  }
  ~SteppedClock() {
    if (!dir_.empty()) RemoveTestDir(dir_);
  }
  SteppedClock(const SteppedClock&) = delete;
  SteppedClock& operator=(const SteppedClock&) = delete;

  std::vector<std::string> Env() const {
    return {std::string("LD_PRELOAD=") + paths::kClockStepLib, "KUV_CLOCK_STEP_FILE=" + file_.string()};
  }
  // The offset from the true time from now on (ahead when positive).
  void Set(std::chrono::milliseconds offset) {
    const int fd = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << file_;
    ASSERT_EQ(::ftruncate(fd, sizeof(int64_t)), 0);
    void* m = ::mmap(nullptr, sizeof(int64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(m, MAP_FAILED);
    // One store of the whole offset: a reader never sees half of it.
    __atomic_store_n(static_cast<int64_t*>(m), int64_t{offset.count()}, __ATOMIC_SEQ_CST);
    ::munmap(m, sizeof(int64_t));
  }

 private:
  std::filesystem::path dir_;
  std::filesystem::path file_;
};

}  // namespace kuv::testing
