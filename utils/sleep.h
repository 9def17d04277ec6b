// A sleep that a stop request ends early, for the background loops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace kuv::utils {

// Sleeps for d unless stop is requested first.
inline void SleepFor(std::chrono::milliseconds d, std::stop_token stop = {}) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
}

}  // namespace kuv::utils
