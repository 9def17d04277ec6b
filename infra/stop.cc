#include "infra/stop.h"

#include <fcntl.h>
#include <glog/logging.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_format.h"
#include "infra/texts.h"

namespace kuv::infra {
namespace {

struct StopState {
  std::mutex mu;
  std::vector<std::pair<std::string, StopHook>> hooks;  // under mu
  bool begun = false;                                    // under mu
  StopClock::time_point deadline;                        // under mu, once begun
  std::chrono::milliseconds grace{10000};
  std::stop_source source;
};

StopState& State() {
  static auto* state = new StopState;  // used until the process exits
  return *state;
}

// The signal handler only writes the signal's number here; a thread of
// the process reads it and does the rest outside the handler.
int g_wake[2] = {-1, -1};

void OnSignal(int signal) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(signal);
  [[maybe_unused]] const ssize_t n = ::write(g_wake[1], &b, 1);
  errno = saved;
}

void EndProcess(int status) {
  google::FlushLogFiles(google::GLOG_INFO);
  std::_Exit(status);
}

// Runs every hook on a thread of its own, waits for them (a little past the
// deadline at most), then ends the process.
void RunStop() {
  StopState& s = State();
  std::vector<std::pair<std::string, StopHook>> hooks;
  StopClock::time_point deadline;
  {
    std::lock_guard lock(s.mu);
    hooks = s.hooks;
    deadline = s.deadline;
  }
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<bool> done;
  };
  auto pending = std::make_shared<Pending>();
  pending->done.assign(hooks.size(), false);
  for (size_t i = 0; i < hooks.size(); ++i) {
    // Detached: a hook that overruns its deadline must not hold the exit.
    std::thread([pending, i, hook = hooks[i].second, deadline] {
      hook(deadline);
      {
        std::lock_guard lock(pending->mu);
        pending->done[i] = true;
      }
      pending->cv.notify_all();
    }).detach();
  }
  {
    std::unique_lock lock(pending->mu);
    pending->cv.wait_until(lock, deadline + std::chrono::seconds(2), [&] {
      for (bool d : pending->done) {
        if (!d) return false;
      }
      return true;
    });
    for (size_t i = 0; i < hooks.size(); ++i) {
      if (!pending->done[i]) LOG(WARNING) << absl::StrFormat(kStopHookOverran, hooks[i].first);
    }
  }
  LOG(INFO) << kStopped;
  EndProcess(0);
}

void Begin(int signal) {
  StopState& s = State();
  {
    std::lock_guard lock(s.mu);
    if (s.begun) return;
    s.begun = true;
    s.deadline = StopClock::now() + s.grace;
  }
  LOG(INFO) << absl::StrFormat(kStopping, signal);
  s.source.request_stop();
  std::thread(RunStop).detach();
}

void WatchSignals() {
  int seen = 0;
  for (;;) {
    unsigned char b = 0;
    const ssize_t n = ::read(g_wake[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return;
    if (++seen == 1) {
      Begin(b);
      continue;
    }
    LOG(WARNING) << absl::StrFormat(kStoppingAtOnce, static_cast<int>(b));
    EndProcess(128 + b);
  }
}

}  // namespace

void InstallStopSignals(std::chrono::milliseconds grace) {
  static std::once_flag once;
  std::call_once(once, [grace] {
    State().grace = grace;
    if (::pipe2(g_wake, O_CLOEXEC) != 0) {
      LOG(ERROR) << "cannot catch SIGTERM: pipe: " << std::strerror(errno);
      return;
    }
    std::thread(WatchSignals).detach();
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
  });
}

void AddStopHook(std::string name, StopHook hook) {
  StopState& s = State();
  StopClock::time_point deadline;
  {
    std::lock_guard lock(s.mu);
    if (!s.begun) {
      s.hooks.emplace_back(std::move(name), std::move(hook));
      return;
    }
    deadline = s.deadline;
  }
  hook(deadline);
}

std::stop_token ProcessStopToken() { return State().source.get_token(); }

bool ProcessStopping() { return State().source.stop_requested(); }

void RequestProcessStop(int signal) { Begin(signal); }

}  // namespace kuv::infra
