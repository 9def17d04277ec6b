// The stores a kuv-worker process needs, as real redis servers on free
// loopback ports: the cluster state (seeded, keyspace events on), one
// task-queue shard, the script store, and the datastore's objects and locks
// stores, the project's scripts loaded on each; plus the root folder of the
// files the worker reads (seeded by the cluster seed). Env() points a worker
// at all of it, so a test that runs kuv-worker as a process starts it
// through here. Same threading rules as servers.h: start and stop the stack
// from a thread that outlives it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/servers.h"

namespace kuv::testing {

class WorkerStack {
 public:
  // `name` names the root folder (in a fresh folder of its own, removed with
  // the stack or at the process's exit). Null with *error set when a server
  // does not start or seeding fails.
  // `stores_env`: environment entries added to the task-queue shard's and
  // the script store's server processes.
  static std::unique_ptr<WorkerStack> Start(const std::string& name, std::string* error,
                                            const std::vector<std::string>& stores_env = {});
  ~WorkerStack();  // stops the servers, removes the root folder
  WorkerStack(const WorkerStack&) = delete;
  WorkerStack& operator=(const WorkerStack&) = delete;

  RedisServer& state() { return *state_; }
  RedisServer& shard() { return *shard_; }
  RedisServer& store() { return *store_; }
  RedisServer& objects() { return *objects_; }
  RedisServer& locks() { return *locks_; }
  const std::filesystem::path& root() const { return root_; }

  // This process's environment plus KUV_ROOT and the stack's ports.
  std::vector<std::string> Env() const;

  // Loads the scripts again on every instance of the stack (after a restart
  // of one of them). False with *error holding the loader's output.
  bool LoadScripts(std::string* error);

 private:
  WorkerStack() = default;

  std::unique_ptr<RedisServer> state_, shard_, store_, objects_, locks_;
  std::filesystem::path dir_;   // the process's folder of the stack
  std::filesystem::path root_;  // the worker's root, in dir_
};

// Loads the project's scripts: their sources into `store`, the scripts onto
// every instance. False with *error holding the loader's output.
bool LoadScripts(const RedisServer& store, const std::vector<const RedisServer*>& instances, std::string* error);

// Seeds the cluster state on `state` as a controller node's start-up does,
// with `services` ("name=port[,port...]") and the files under `root`. False
// with *error holding the seed's output.
bool SeedCluster(const RedisServer& state, const std::vector<std::string>& services, const std::filesystem::path& root,
                 std::string* error);

// This process's environment plus KUV_ROOT and the ports of the stores a
// worker reaches at start.
std::vector<std::string> WorkerEnv(const std::filesystem::path& root, const RedisServer& state,
                                   const RedisServer& script_store, const RedisServer& objects,
                                   const RedisServer& locks);

// Spawns `program` with `args` (without argv[0]) and `env`; its standard
// output and error go to `log` (truncated). Returns the pid, -1 on failure.
// The program gets SIGKILL when the thread that spawned it ends (the test
// process's end included), as the servers of servers.h do: spawn from a
// thread that outlives it (a test body, SetUp, the main thread).
pid_t SpawnLogged(const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& env, const std::filesystem::path& log);

// kuv-worker (`binary`) as an operator starts it: logging to standard error,
// with its uuid and role, `extra_args` after them, `env`, and its output in
// `log`. The pid, -1 on failure.
pid_t SpawnWorker(const std::string& binary, const std::string& uuid, const std::string& type,
                  const std::vector<std::string>& env, const std::filesystem::path& log,
                  const std::vector<std::string>& extra_args = {});

// SIGKILL and reap while pid is this process's unreaped child; nothing for
// a pid <= 0 or one reaped already.
void KillAndReap(pid_t pid);

}  // namespace kuv::testing
