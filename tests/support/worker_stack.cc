#include "tests/support/worker_stack.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>

#include "tests/support/process.h"
#include "tests/support/test_paths.h"

extern char** environ;

namespace kuv::testing {
namespace fs = std::filesystem;

std::unique_ptr<WorkerStack> WorkerStack::Start(const std::string& name, std::string* error,
                                                const std::vector<std::string>& stores_env) {
  std::unique_ptr<WorkerStack> stack(new WorkerStack());
  stack->state_ = RedisServer::Start({.config = {"notify-keyspace-events KA"}}, error);
  if (stack->state_ == nullptr) return nullptr;
  for (auto* s : {&stack->shard_, &stack->store_}) {
    *s = RedisServer::Start({.env = stores_env}, error);
    if (*s == nullptr) return nullptr;
  }
  for (auto* s : {&stack->objects_, &stack->locks_}) {
    *s = RedisServer::Start(error);
    if (*s == nullptr) return nullptr;
  }
  // The name under a folder of the process's own, which goes when the
  // process exits: stacks are often kept for the life of a test binary.
  stack->dir_ = MakeTestDir("kuv-stack-", error);
  if (stack->dir_.empty()) return nullptr;
  stack->root_ = stack->dir_ / name;
  std::error_code ec;
  fs::create_directories(stack->root_, ec);
  if (ec) {
    *error = "cannot make " + stack->root_.string() + ": " + ec.message();
    return nullptr;
  }
  if (!SeedCluster(*stack->state_,
                   {"taskqueue=" + std::to_string(stack->shard_->port()),
                    "redis_5001=" + std::to_string(stack->store_->port()),
                    "datastore_objects=" + std::to_string(stack->objects_->port())},
                   stack->root_, error)) {
    return nullptr;
  }
  if (!stack->LoadScripts(error)) return nullptr;
  return stack;
}

WorkerStack::~WorkerStack() {
  for (auto* s : {&state_, &shard_, &store_, &objects_, &locks_}) s->reset();
  RemoveTestDir(dir_);
}

bool WorkerStack::LoadScripts(std::string* error) {
  return testing::LoadScripts(*store_, {shard_.get(), objects_.get(), locks_.get()}, error);
}

std::vector<std::string> WorkerStack::Env() const { return WorkerEnv(root_, *state_, *store_, *objects_, *locks_); }

bool LoadScripts(const RedisServer& store, const std::vector<const RedisServer*>& instances, std::string* error) {
  std::vector<std::string> args = {std::string(KUV_SOURCE_DIR) + "/platform/redis/load-scripts", "--quiet", "--store",
                                   store.address()};
  for (const RedisServer* s : instances) args.insert(args.end(), {"--instance", s->address()});
  const ProcessResult loaded = RunProcess(args);
  if (loaded.exit_code == 0) return true;
  *error = "loading the scripts failed: " + loaded.output;
  return false;
}

bool SeedCluster(const RedisServer& state, const std::vector<std::string>& services, const fs::path& root,
                 std::string* error) {
  std::vector<std::string> args = {std::string(KUV_SOURCE_DIR) + "/platform/cluster/seed", "--state-port",
                                   std::to_string(state.port())};
  for (const std::string& s : services) args.insert(args.end(), {"--service", s});
  args.insert(args.end(), {"--root", root.string()});
  const ProcessResult seeded = RunProcess(args);
  if (seeded.exit_code == 0) return true;
  *error = "seeding the cluster state failed: " + seeded.output;
  return false;
}

std::vector<std::string> WorkerEnv(const fs::path& root, const RedisServer& state, const RedisServer& script_store,
                                   const RedisServer& objects, const RedisServer& locks) {
  const std::vector<std::string> own = {
      "KUV_ROOT=" + root.string(),
      "KUV_PORT_CLUSTER_STATE_REDIS=" + std::to_string(state.port()),
      "KUV_PORT_SCRIPT_STORE=" + std::to_string(script_store.port()),
      "KUV_PORT_DATASTORE_OBJECTS=" + std::to_string(objects.port()),
      "KUV_PORT_DATASTORE_LOCKS=" + std::to_string(locks.port()),
  };
  // A process's environment may name other stores already (a test that
  // pointed this process at a stack of its own): the child reads the first
  // of two entries of a name, so those go, and the stack's own stand.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const bool replaced = std::any_of(own.begin(), own.end(), [&](const std::string& o) {
      const size_t eq = o.find('=');
      return entry.substr(0, eq + 1) == std::string_view(o).substr(0, eq + 1);
    });
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), own.begin(), own.end());
  return env;
}

pid_t SpawnLogged(const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& env, const fs::path& log) {
  std::vector<std::string> argv_s = {program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = env;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Opened here, so that a log that cannot be written fails the spawn as
  // before; the child takes it as its output and error.
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log_fd < 0) return -1;
  // The child's exec error, if any, comes back through this pipe: it closes
  // unread at a successful exec.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ::close(log_fd);
    return -1;
  }
  // fork and exec in place of posix_spawn, for the one thing posix_spawn
  // cannot do: the program dies with the test process, however that ends
  // (a time-out's SIGKILL, a crash), and never serves on ports later tests
  // are given. Environment, inherited descriptors and signal state are as
  // posix_spawn left them. Between fork and exec only async-signal-safe
  // calls.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the test process died before the line above
    if (::dup2(log_fd, 2) < 0 || ::dup2(log_fd, 1) < 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    const int failed = errno;
    [[maybe_unused]] auto n = ::write(report[1], &failed, sizeof failed);
    ::_exit(127);
  }
  ::close(report[1]);
  ::close(log_fd);
  if (pid < 0) {
    ::close(report[0]);
    return -1;
  }
  int failed = 0;
  ssize_t n = 0;
  while ((n = ::read(report[0], &failed, sizeof failed)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof failed)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return -1;
  }
  // A test that fails before it stops the program leaves it to the exit.
  KillAtExit(pid);
  return pid;
}

pid_t SpawnWorker(const std::string& binary, const std::string& uuid, const std::string& type,
                  const std::vector<std::string>& env, const fs::path& log,
                  const std::vector<std::string>& extra_args) {
  std::vector<std::string> args = {"--logtostderr", "--worker_uuid=" + uuid, "--worker_type=" + type};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  return SpawnLogged(binary, args, env, log);
}

void KillAndReap(pid_t pid) {
  if (pid <= 0) return;
  // Only while it is still this process's child and not reaped (a zombie
  // keeps its pid): a pid the test reaped itself may belong to any other
  // process by now, on a busy machine within seconds.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  ForgetAtExit(pid);
}

}  // namespace kuv::testing
