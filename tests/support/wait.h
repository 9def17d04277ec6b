// Waiting on a condition in tests: poll until it holds or a limit passes.
// Tests wait on what they check, never for a fixed time, so a slow machine
// only makes them slower, and a fault still fails them at the limit.
#pragma once

#include <chrono>
#include <thread>

namespace kuv::testing {

// Polls cond (every 5 ms) until it returns true or limit has passed; returns
// cond's last answer, taken after the limit too, so a condition that becomes
// true at the very end still counts.
template <typename Cond>
bool WaitFor(Cond&& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace kuv::testing
