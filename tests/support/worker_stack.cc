#include "tests/support/worker_stack.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <system_error>

#include <sys/wait.h>

#include "tests/support/process.h"

extern char** environ;

namespace kuv::testing {
namespace fs = std::filesystem;


std::unique_ptr<WorkerStack> WorkerStack::Start(const std::string& name, std::string* error) {
  std::unique_ptr<WorkerStack> stack(new WorkerStack());
  stack->state_ = RedisServer::Start({.config = {"notify-keyspace-events KA"}}, error);
  if (stack->state_ == nullptr) return nullptr;
  for (auto* s : {&stack->shard_, &stack->store_, &stack->objects_, &stack->locks_}) {
    *s = RedisServer::Start(error);
    if (*s == nullptr) return nullptr;
  }
  stack->root_ = fs::temp_directory_path() / ("kuv-stack-" + std::to_string(::getpid()) + "-" + name);
  std::error_code ec;
  fs::remove_all(stack->root_, ec);
  fs::create_directories(stack->root_, ec);
  if (ec) {
    *error = "cannot make " + stack->root_.string() + ": " + ec.message();
    return nullptr;
  }
  const std::string src = KUV_SOURCE_DIR;
  const ProcessResult seeded =
      RunProcess({src + "/platform/cluster/seed", "--state-port", std::to_string(stack->state_->port()), "--service",
                  "taskqueue=" + std::to_string(stack->shard_->port()), "--service",
                  "redis_5001=" + std::to_string(stack->store_->port()), "--service",
                  "datastore_objects=" + std::to_string(stack->objects_->port()), "--root", stack->root_.string()});
  if (seeded.exit_code != 0) {
    *error = "seeding the cluster state failed: " + seeded.output;
    return nullptr;
  }
  if (!stack->LoadScripts(error)) return nullptr;
  return stack;
}

WorkerStack::~WorkerStack() {
  std::error_code ec;
  if (!root_.empty()) fs::remove_all(root_, ec);
}

bool WorkerStack::LoadScripts(std::string* error) {
  const ProcessResult loaded =
      RunProcess({std::string(KUV_SOURCE_DIR) + "/platform/redis/load-scripts", "--quiet", "--store",
                  store_->address(), "--instance", shard_->address(), "--instance", objects_->address(), "--instance",
                  locks_->address()});
  if (loaded.exit_code == 0) return true;
  *error = "loading the scripts failed: " + loaded.output;
  return false;
}

std::vector<std::string> WorkerStack::Env() const {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("KUV_ROOT=" + root_.string());
  env.push_back("KUV_PORT_CLUSTER_STATE_REDIS=" + std::to_string(state_->port()));
  env.push_back("KUV_PORT_SCRIPT_STORE=" + std::to_string(store_->port()));
  env.push_back("KUV_PORT_DATASTORE_OBJECTS=" + std::to_string(objects_->port()));
  env.push_back("KUV_PORT_DATASTORE_LOCKS=" + std::to_string(locks_->port()));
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
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 2, 1);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

}  // namespace kuv::testing
