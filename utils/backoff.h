// A doubling pause with a cap, for the loops that retry a store or a peer
// that does not answer: each failed round waits twice as long as the one
// before, up to the cap, so a long outage costs a try (and a log line) every
// cap at most; once the store answers, the next outage starts over at the
// first pause. Not thread-safe: one loop owns one.
#pragma once

#include <algorithm>
#include <chrono>

namespace kuv::utils {

class Backoff {
 public:
  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds cap)
      : first_(std::max(first, std::chrono::milliseconds(1))), cap_(std::max(cap, first_)), next_(first_) {}

  // A round failed: the pause to wait before the next one. The pause after
  // that is twice as long, up to the cap.
  std::chrono::milliseconds Next() {
    const std::chrono::milliseconds now = next_;
    next_ = std::min(next_ * 2, cap_);
    ++failures_;
    return now;
  }

  // The pause the next failure will be given.
  std::chrono::milliseconds Peek() const { return next_; }

  // A round worked: the next failure waits the first pause again. Returns
  // how many rounds had failed in a row, so a caller can say once that the
  // store is back.
  int Reset() {
    next_ = first_;
    const int failed = failures_;
    failures_ = 0;
    return failed;
  }

  // The rounds that failed since the last Reset.
  int Failures() const { return failures_; }

 private:
  std::chrono::milliseconds first_;
  std::chrono::milliseconds cap_;
  std::chrono::milliseconds next_;
  int failures_ = 0;
};

}  // namespace kuv::utils
