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

// The read end of the pipe and the started program: on every way out of a
// run, the end is closed and a program not reaped yet is killed with its
// group and reaped, so that an exception (an allocation failing, say)
// leaves neither a descriptor nor a running tool nor a zombie behind.
class Child {
 public:
  Child(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  ~Child() {
    CloseOutput();
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int fd() const { return fd_; }
  void CloseOutput() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // The program is not reaped yet, so its group id cannot have been reused.
  void KillGroup() const { ::kill(-pid_, SIGKILL); }
  // waitpid on the program; once it answers the pid, or fails for good
  // (the pid is no child of ours to kill or reap any more), nothing is left
  // to do.
  pid_t Wait(int* status, int options) {
    const pid_t w = ::waitpid(pid_, status, options);
    if (w == pid_ || (w < 0 && errno != EINTR)) pid_ = -1;
    return w;
  }

 private:
  pid_t pid_;
  int fd_;
};

}  // namespace

absl::StatusOr<CapturedRun> RunCaptured(const CaptureSpec& spec, std::chrono::milliseconds limit) {
  if (spec.argv.empty()) return absl::InvalidArgumentError("empty argument list");
  std::vector<std::string> argv_text = spec.argv;
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return absl::UnavailableError(absl::StrCat("pipe: ", ErrnoText(errno)));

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
  Child child(pid, out[0]);

  CapturedRun run;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      break;
    }
    pollfd p{child.fd(), POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      run.timed_out = r == 0;
      break;
    }
    char buf[65536];
    const ssize_t n = ::read(child.fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // every writer closed its end: the program is ending
    if (static_cast<size_t>(n) > spec.output_limit - run.output.size()) {
      run.overflowed = true;
      break;
    }
    run.output.append(buf, static_cast<size_t>(n));
  }
  child.CloseOutput();
  if (run.timed_out || run.overflowed) child.KillGroup();
  // After EOF the program is ending; one that closed its output but keeps
  // running is held to the same limit.
  for (;;) {
    const bool killed = run.timed_out || run.overflowed;
    const pid_t w = child.Wait(&run.status, killed ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return absl::InternalError(absl::StrCat("waitpid: ", ErrnoText(errno)));
    if (w == 0) {
      if (std::chrono::steady_clock::now() >= end) {
        child.KillGroup();
        run.timed_out = true;
      } else {
        ::usleep(1000);
      }
    }
  }
  return run;
}

}  // namespace kuv::infra
