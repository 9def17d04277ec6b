// A process whose wall clock runs ahead of or behind this host's, as a
// worker on another host whose clock is off: Debian's libfaketime,
// preloaded into the process the test spawns, shifts what its wall clock
// reads by a fixed offset. Its monotonic clock is left as it is, as another
// host's would tick at the same rate. Header-only, for test binaries.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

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

}  // namespace kuv::testing
