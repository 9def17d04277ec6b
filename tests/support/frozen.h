// Freezing a process from a test (SIGSTOP), as a stalled machine or a
// debugger does: the process keeps its sockets and locks, and its clocks go
// on while it does nothing.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "tests/support/process.h"
#include "tests/support/wait.h"

namespace kuv::testing {

// Whether every thread of the process is stopped. A SIGSTOP stops the
// threads only as each is next scheduled: on a loaded machine a thread can
// still run for a while after kill() has returned.
inline bool AllThreadsStopped(pid_t pid) {
  std::error_code ec;
  int seen = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string stat = ReadText(t.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    const char state = stat[close + 2];
    if (state != 'T' && state != 't') return false;
    ++seen;
  }
  return !ec && seen > 0;
}

// Stops the process and waits until each of its threads has stopped; false
// when they have not within `limit`.
inline bool Freeze(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  if (pid <= 0 || ::kill(pid, SIGSTOP) != 0) return false;
  return WaitFor([pid] { return AllThreadsStopped(pid); }, limit);
}

// Lets a frozen process go on. Only a process's own pid is signalled: a
// pid of -1 (one a test has reaped and cleared) or 0 would resume every
// stopped process of the user, other tests' frozen ones among them.
inline void Resume(pid_t pid) {
  if (pid > 0) ::kill(pid, SIGCONT);
}

// How long a test keeps a store stopped, or a partition up: `secs`, unless
// a trial run from outside sets KUV_TRIAL_STALL_SECS (rounds of other
// lengths); the short stalls of 2 s or less are a case of their own and
// keep their length.
inline int StallSecs(int secs) {
  const char* trial = std::getenv("KUV_TRIAL_STALL_SECS");
  const int asked = trial != nullptr ? std::atoi(trial) : 0;
  return secs > 2 && asked > 0 ? asked : secs;
}

}  // namespace kuv::testing
