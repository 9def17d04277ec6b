#include "infra/run_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "absl/strings/str_cat.h"

extern char** environ;

namespace kuv::infra {
namespace {

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

absl::StatusOr<ToolRun> RunTool(const std::string& program, const std::vector<std::string>& args,
                                    std::chrono::milliseconds limit) {
  // A C argument ends at its first 0x00 byte: an argument holding one would
  // reach the tool cut short, meaning something other than what was asked.
  if (program.find('\0') != std::string::npos) return absl::InvalidArgumentError("tool path holds a 0x00 byte");
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].find('\0') != std::string::npos) {
      return absl::InvalidArgumentError(absl::StrCat("argument ", i + 1, " of ", program, " holds a 0x00 byte"));
    }
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return absl::UnavailableError(absl::StrCat("pipe: ", ErrnoText(errno)));
  std::vector<std::string> argv_text;
  argv_text.reserve(args.size() + 1);
  argv_text.push_back(program);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // The worker ignores SIGPIPE; a tool gets the default disposition back.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A process group of its own, so that whatever the tool starts is killed
  // with it at the time limit.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return absl::UnavailableError(absl::StrCat("cannot run ", program, ": ", ErrnoText(spawned)));
  }

  std::string output;
  bool timed_out = false;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      timed_out = r == 0;
      break;
    }
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the tool closed its output: it is ending
    output.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  // The tool is not reaped yet, so its group id cannot have been reused.
  if (timed_out) ::kill(-pid, SIGKILL);
  int status = 0;
  // After EOF the tool is ending; a tool that closed its output but keeps
  // running is held to the same limit.
  for (;;) {
    const pid_t w = ::waitpid(pid, &status, timed_out ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return absl::InternalError(absl::StrCat("waitpid: ", ErrnoText(errno)));
    if (w == 0) {
      if (std::chrono::steady_clock::now() >= end) {
        ::kill(-pid, SIGKILL);
        timed_out = true;
      } else {
        ::usleep(1000);
      }
    }
  }
  if (timed_out) return absl::DeadlineExceededError(absl::StrCat(program, " did not end within ", limit.count(), " ms"));
  if (WIFEXITED(status)) return ToolRun{WEXITSTATUS(status), std::move(output)};
  return absl::InternalError(absl::StrCat(program, ": ended by signal ", WTERMSIG(status)));
}

}  // namespace kuv::infra
