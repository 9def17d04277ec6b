#include "infra/captured_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "absl/strings/str_cat.h"

extern char** environ;

namespace kuv::infra {
namespace {

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

absl::StatusOr<CapturedRun> RunCaptured(const CaptureSpec& spec, std::chrono::milliseconds limit) {
  if (spec.argv.empty()) return absl::InvalidArgumentError("empty argument list");
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return absl::UnavailableError(absl::StrCat("pipe: ", ErrnoText(errno)));
  std::vector<std::string> argv_text = spec.argv;
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (spec.merge_stderr) {
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // The worker (and a test binary) ignores SIGPIPE; the program gets the
  // default disposition back.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A process group of its own, so that whatever the program starts is
  // killed with it at the time limit.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int spawned = spec.search_path
                          ? ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ)
                          : ::posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return absl::UnavailableError(absl::StrCat("cannot run ", spec.argv[0], ": ", ErrnoText(spawned)));
  }

  CapturedRun run;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      run.timed_out = r == 0;
      break;
    }
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // every writer closed its end: the program is ending
    run.output.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  // The program is not reaped yet, so its group id cannot have been reused.
  if (run.timed_out) ::kill(-pid, SIGKILL);
  // After EOF the program is ending; one that closed its output but keeps
  // running is held to the same limit.
  for (;;) {
    const pid_t w = ::waitpid(pid, &run.status, run.timed_out ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return absl::InternalError(absl::StrCat("waitpid: ", ErrnoText(errno)));
    if (w == 0) {
      if (std::chrono::steady_clock::now() >= end) {
        ::kill(-pid, SIGKILL);
        run.timed_out = true;
      } else {
        ::usleep(1000);
      }
    }
  }
  return run;
}

}  // namespace kuv::infra
