#include "infra/stop.h"

#include <fcntl.h>
#include <glog/logging.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_format.h"
#include "infra/logging.h"
#include "infra/texts.h"
#include "utils/log_safe.h"
#include "utils/start_thread.h"

namespace kuv::infra {
namespace {

struct StopState {
  std::mutex mu;
  std::vector<std::pair<std::string, StopHook>> hooks;  // under mu
  std::vector<std::function<void()>> last;               // under mu
  bool begun = false;                                    // under mu
  StopClock::time_point deadline;                        // under mu, once begun
  // How the process ends once the hooks are done: its exit status and last
  // line ("stopped" when empty).
  int status = 0;                                        // under mu
  std::string end_line;                                  // under mu
  std::chrono::milliseconds grace{10000};
  std::stop_source source;
};

StopState& State() {
  static auto* state = new StopState;  // used until the process exits
  return *state;
}

// The signal handler only writes the signal and when it came here; a thread
// of the process reads them and does the rest outside the handler. One
// record is one write of a few bytes, which a pipe keeps whole.
int g_wake[2] = {-1, -1};

struct SignalSeen {
  int32_t signal;
  int64_t at_ns;  // CLOCK_MONOTONIC, the clock of StopClock
};

void OnSignal(int signal) {
  const int saved = errno;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);  // async-signal-safe
  const SignalSeen seen{signal, int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec};
  [[maybe_unused]] const ssize_t n = ::write(g_wake[1], &seen, sizeof seen);
  errno = saved;
}

// One signal record from the pipe; false once the pipe is gone.
bool ReadSignal(SignalSeen* seen) {
  char* out = reinterpret_cast<char*>(seen);
  size_t got = 0;
  while (got < sizeof *seen) {
    const ssize_t n = ::read(g_wake[0], out + got, sizeof *seen - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

void EndProcess(int status) {
  google::FlushLogFiles(google::GLOG_INFO);
  std::_Exit(status);
}

// How long past the deadline the hooks are waited for, and the latest the
// last steps may end: the stop ends within its grace and a second whatever
// the stores do (a hook or a step that waits on one that hangs is left
// behind, and what it could not send stays where the next run finds it).
constexpr std::chrono::milliseconds kHooksPastDeadline{300};
constexpr std::chrono::milliseconds kLastPastDeadline{900};

// Runs fns one after another on a thread of its own and waits for them
// until `until`; false when they had not all returned by then (they are
// left to run until the process ends).
bool RunBefore(std::vector<std::function<void()>> fns, StopClock::time_point until) {
  if (fns.empty()) return true;
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  auto run = [done, fns = std::move(fns)] {
    for (const auto& fn : fns) fn();
    {
      std::lock_guard lock(done->mu);
      done->done = true;
    }
    done->cv.notify_all();
  };
  if (absl::StatusOr<std::jthread> t = utils::StartThread(run); t.ok()) {
    t->detach();
  } else {
    run();
  }
  std::unique_lock lock(done->mu);
  return done->cv.wait_until(lock, until, [&] { return done->done; });
}

// Runs every hook on a thread of its own, waits for them (a little past the
// deadline at most), then the last steps, then ends the process.
void RunStop() {
  StopState& s = State();
  std::vector<std::pair<std::string, StopHook>> hooks;
  std::vector<std::function<void()>> last;
  StopClock::time_point deadline;
  {
    std::lock_guard lock(s.mu);
    hooks = s.hooks;
    last = s.last;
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
    auto run = [pending, i, hook = hooks[i].second, deadline] {
      hook(deadline);
      {
        std::lock_guard lock(pending->mu);
        pending->done[i] = true;
      }
      pending->cv.notify_all();
    };
    // Detached: a hook that overruns its deadline must not hold the exit.
    // Without a thread to be had it runs here: later than the others, but
    // what it hands back is not lost.
    if (absl::StatusOr<std::jthread> t = utils::StartThread(run); t.ok()) {
      t->detach();
    } else {
      run();
    }
  }
  {
    std::unique_lock lock(pending->mu);
    pending->cv.wait_until(lock, deadline + kHooksPastDeadline, [&] {
      for (bool d : pending->done) {
        if (!d) return false;
      }
      return true;
    });
    for (size_t i = 0; i < hooks.size(); ++i) {
      if (!pending->done[i]) LOG(WARNING) << absl::StrFormat(kStopHookOverran, hooks[i].first);
    }
  }
  if (!RunBefore(std::move(last), deadline + kLastPastDeadline)) LOG(WARNING) << kStopLastOverran;
  int status = 0;
  std::string end_line;
  {
    std::lock_guard lock(s.mu);
    status = s.status;
    end_line = s.end_line;
  }
  if (end_line.empty()) {
    LOG(INFO) << kStopped;
  } else {
    LOG(ERROR) << end_line;
  }
  EndProcess(status);
}

// Runs the stop on a thread of its own; without a thread to be had, on this
// one, which it ends.
void StartStop() {
  State().source.request_stop();
  if (absl::StatusOr<std::jthread> t = utils::StartThread(RunStop); t.ok()) {
    t->detach();
  } else {
    RunStop();
  }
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
  StartStop();
}

// A signal this soon after the first is the same stop: supervisors and
// tools such as timeout(1) signal the process and then its process group,
// so one stop can arrive twice within a millisecond.
constexpr int64_t kRepeatWindowNs = 1'000'000'000;

void WatchSignals() {
  std::optional<int64_t> first_ns;
  for (SignalSeen seen{}; ReadSignal(&seen);) {
    if (!first_ns) {
      first_ns = seen.at_ns;
      Begin(seen.signal);
      continue;
    }
    if (seen.at_ns - *first_ns < kRepeatWindowNs) {
      LOG(INFO) << absl::StrFormat(kStopSignalRepeated, seen.signal);
      continue;
    }
    LOG(WARNING) << absl::StrFormat(kStoppingAtOnce, seen.signal);
    EndProcess(128 + seen.signal);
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
    // A closed terminal or a dropped ssh session hangs up its processes:
    // left to the default, the worker would die with the calls it holds.
    ::sigaction(SIGHUP, &sa, nullptr);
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

void AddLastStopHook(std::function<void()> fn) {
  StopState& s = State();
  std::lock_guard lock(s.mu);
  // Added once the stop has begun: the stop may be past its last hooks.
  if (!s.begun) s.last.push_back(std::move(fn));
}

std::stop_token ProcessStopToken() { return State().source.get_token(); }

bool ProcessStopping() { return State().source.stop_requested(); }

void RequestProcessStop(int signal) { Begin(signal); }

void EndProcessThroughStop(int status, std::string line, StopClock::time_point deadline) {
  StopState& s = State();
  {
    std::lock_guard lock(s.mu);
    s.status = status;
    s.end_line = std::move(line);
    if (s.begun) return;
    s.begun = true;
    s.deadline = deadline;
  }
  StartStop();
}

void EndForWantOfThreads(std::string_view why) {
  EndProcessThroughStop(kFatalExitStatus, std::string(kNoThreadEnds) + utils::LogSafe(why), StopClock::now());
}

}  // namespace kuv::infra
