// Paused: a server process stopped with SIGSTOP until Resume (or the end of
// the scope), as a store that stops answering is.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include "tests/support/frozen.h"

namespace kuv::controller::sedatastore {

class Paused {
 public:
  explicit Paused(pid_t pid) : pid_(pid), ok_(pid > 0 && ::kill(pid, SIGSTOP) == 0) {}
  ~Paused() { Resume(); }
  Paused(const Paused&) = delete;
  Paused& operator=(const Paused&) = delete;
  void Resume() {
    if (ok_ && !resumed_) kuv::testing::Resume(pid_);
    resumed_ = true;
  }
  bool ok() const { return ok_; }

 private:
  const pid_t pid_;
  const bool ok_;
  bool resumed_ = false;
};

}  // namespace kuv::controller::sedatastore
