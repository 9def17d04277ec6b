#include "utils/start_thread.h"

namespace kuv::utils {

namespace {
std::atomic<int> g_fail_starts{0};
}  // namespace

namespace thread_start_internal {

bool FailThisStart() {
  int left = g_fail_starts.load(std::memory_order_relaxed);
  while (left > 0) {
    if (g_fail_starts.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

absl::Status NotStarted(const std::string& why) {
  return absl::ResourceExhaustedError("thread not started: " + why);
}

}  // namespace thread_start_internal

void FailThreadStartsForTest(int n) { g_fail_starts.store(n > 0 ? n : 0, std::memory_order_relaxed); }

int ThreadStartsToFailForTest() { return g_fail_starts.load(std::memory_order_relaxed); }

}  // namespace kuv::utils
