// StartThread: a std::jthread, or the error when the system cannot start
// one (out of threads or memory), instead of the std::system_error that
// the constructor throws. A thread that cannot be started is a piece of
// work refused, tried again later or run on the caller's thread, never
// the end of the process.
//
// Thread-safe. FailThreadStartsForTest makes the next n starts of the
// process fail as the system's would, so that tests can reach those paths.
#pragma once

#include <atomic>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace kuv::utils {

namespace thread_start_internal {
// Whether this start is one the test seam fails (counting it down).
bool FailThisStart();
absl::Status NotStarted(const std::string& why);
}  // namespace thread_start_internal

// The thread running fn(args...) (fn may take a std::stop_token first, as
// for std::jthread); a ResourceExhausted error when it could not start.
template <class F, class... Args>
absl::StatusOr<std::jthread> StartThread(F&& fn, Args&&... args) {
  if (thread_start_internal::FailThisStart()) {
    return thread_start_internal::NotStarted("Resource temporarily unavailable (test)");
  }
  try {
    return std::jthread(std::forward<F>(fn), std::forward<Args>(args)...);
  } catch (const std::system_error& e) {
    return thread_start_internal::NotStarted(e.what());
  }
}

// The next n thread starts of the process fail (n <= 0: none fail from now).
void FailThreadStartsForTest(int n);
// Starts that the seam has still to fail.
int ThreadStartsToFailForTest();

}  // namespace kuv::utils
