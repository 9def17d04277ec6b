// Watchdog: ends a test binary that hangs. Concurrency tests wait on threads
// that a fault could leave blocked forever; the watchdog turns that into a
// prompt failure naming the test instead of a stalled run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace kuv::testing {

class Watchdog {
 public:
  Watchdog(std::string what, std::chrono::milliseconds limit)
      : what_(std::move(what)), thread_([this, limit](std::stop_token stop) {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, stop, limit, [] { return false; }) && !stop.stop_requested()) {
            std::fprintf(stderr, "watchdog: %s still running after %lld ms\n", what_.c_str(),
                         static_cast<long long>(limit.count()));
            std::abort();
          }
        }) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::string what_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;  // last: its destructor stops and joins it
};

}  // namespace kuv::testing
