// What the benchmarks of the runtime notification writer as an operator
// runs it share: its stack (real redis servers, a real PostgreSQL with the
// project's tables, the reference cache) made once per run, the announcer
// of changes, kuv-worker started in the runnotifications role, and what
// they read of it from outside (its resident set, its queues' backlog).
// A failure ends the run, the worker with it.
#pragma once

#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_split.h"
#include "bench/bench_stack.h"
#include "cloud_objects.pb.h"
#include "infra/datastore.h"
#include "infra/db.h"
#include "infra/db_cache.h"
#include "infra/ext_services.h"
#include "infra/paths.h"
#include "infra/redis_client.h"
#include "models/model.h"
#include "models/model_rows.h"
#include "models/startup.h"
#include "models/table_sql.h"
#include "protobuf-ext/registry.h"
#include "tests/support/in_flight.h"
#include "tests/support/notification_source.h"
#include "tests/support/process_db.h"
#include "tests/support/refcache_server.h"
#include "tests/support/servers.h"
#include "tests/support/worker_stack.h"

namespace kuv::bench::writer {

using Clock = std::chrono::steady_clock;

struct Env {
  std::string program;  // the benchmark's name, for its failure line
  std::unique_ptr<testing::WorkerStack> stack;
  std::unique_ptr<testing::PostgresServer> pg;
  std::unique_ptr<testing::RefCacheServer> refcache;
  infra::Datastore* ds = nullptr;
  testing::NotificationSource* source = nullptr;
  std::unique_ptr<infra::RedisClient> shard, store;
};

inline Env*& CurrentEnv() {
  static Env* env = nullptr;
  return env;
}
// The processes started: ended with the run whatever way it ends.
inline pid_t& Spawned() {
  static pid_t pid = -1;
  return pid;
}
inline pid_t& Worker() {
  static pid_t pid = -1;
  return pid;
}

// Stops the servers and removes their folders (the clients made over them
// stay unused until the process ends).
inline void TearDownEnv() {
  Env* e = CurrentEnv();
  if (e == nullptr) return;
  e->refcache.reset();
  e->pg.reset();
  e->stack.reset();
}

[[noreturn]] inline void Die(const std::string& what) {
  const Env* e = CurrentEnv();
  std::fprintf(stderr, "%s: %s\n", e != nullptr ? e->program.c_str() : "bench", what.c_str());
  for (pid_t p : {Worker(), Spawned()}) {
    if (p > 0) ::kill(p, SIGKILL);
  }
  TearDownEnv();
  testing::CleanUpTestProcess();
  std::_Exit(1);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// A figure of /proc/<pid>/status in KiB ("VmRSS", or "RssAnon": the part
// that is not file pages, which memory pressure on the machine can take
// back); -1 when the process is gone.
inline int64_t StatusKib(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::atoll(line.c_str() + name.size() + 1);
  }
  return -1;
}
inline double RssMb(pid_t pid) { return static_cast<double>(StatusKib(pid, "VmRSS")) / 1024.0; }

// The kuv-worker process at or below `pid` (itself, or a tool's child).
inline pid_t WorkerBelow(pid_t pid, int depth = 0) {
  if (pid <= 0 || depth > 4) return -1;
  const std::string p = std::to_string(pid);
  if (ReadFile("/proc/" + p + "/comm").rfind("kuv-worker", 0) == 0) return pid;
  const std::string children = ReadFile("/proc/" + p + "/task/" + p + "/children");
  for (absl::string_view id : absl::StrSplit(children, ' ', absl::SkipWhitespace())) {
    if (pid_t found = WorkerBelow(std::atoi(std::string(id).c_str()), depth + 1); found > 0) return found;
  }
  return -1;
}

// Saves a message through its model, as the controller's API does.
inline absl::Status Save(google::protobuf::Message& config) {
  auto db = infra::GetDb();
  if (db == nullptr) return absl::UnavailableError("no database handle");
  models::Model m(*models::FindModelSpec(config.GetDescriptor()->name()));
  auto txn = db->Begin();
  if (!txn.ok()) return txn.status();
  infra::DbCache cache = infra::GetDbCache();
  if (auto saved = m.Save(*txn, cache, false, &config, nullptr, false, false); !saved.ok()) return saved.status();
  return txn->Commit();
}

// The stack, made by the first call, with the cloud that objects without
// one belong to.
inline Env& GetEnv(const std::string& program) {
  static Env* env = [&] {
    auto* e = new Env;
    e->program = program;
    CurrentEnv() = e;
    ext::Init();
    infra::InstallExtServices();
    models::Init();
    std::string err;
    e->stack = testing::WorkerStack::Start(program, &err);
    if (!e->stack) Die(err);
    testing::SeedDbRoot(e->stack->root());
    e->pg = testing::PostgresServer::Start(&err);
    if (!e->pg) Die(err);
    if (!e->pg->RunSql(testing::ProjectTablesSql(), &err)) Die(err);
    if (!e->pg->RunSql(models::AllModelTablesSql(), &err)) Die(err);
    e->refcache = testing::RefCacheServer::Start({.binary = testing::RefCacheBinary()}, &err);
    if (!e->refcache) Die(err);
    infra::SetDbCacheClientForTest(std::make_shared<infra::RedisClient>(e->refcache->host(), e->refcache->port()));
    testing::UseProcessDb(e->stack->root(), e->pg->port());
    if (infra::GetDb() == nullptr) Die("no database handle");
    Cloud cloud;
    cloud.set_uuid("Default-Cloud");
    cloud.set_name("Default-Cloud");
    cloud.set_vtype(CLOUD_NONE);
    cloud.set_tenant_uuid("admin");
    if (auto s = Save(cloud); !s.ok()) Die("cloud not saved: " + s.ToString());
    auto common = MakeDatastoreCommon(e->stack->objects().port(), e->stack->locks().port(), e->stack->store().port());
    e->ds = new infra::Datastore(common);
    e->source = new testing::NotificationSource(*e->ds);
    e->shard = std::make_unique<infra::RedisClient>(e->stack->shard().host(), e->stack->shard().port());
    e->store = std::make_unique<infra::RedisClient>(e->stack->store().host(), e->stack->store().port());
    return e;
  }();
  return *env;
}

// Notification tasks of the worker's queues not yet acknowledged.
inline int64_t Unacknowledged(Env& e, const std::string& worker) {
  int64_t n = 0;
  for (const char* part : {"runnotifications", "runnotifications-vimgr"}) {
    const std::string q = std::string("notify-kuv-worker:") + part + "-" + worker;
    for (auto* c : {e.shard.get(), e.store.get()}) {
      auto l = c->Do({"LLEN", "q:" + q});
      auto h = testing::InFlight(*c, q);
      if (l.ok()) n += l->integer;
      if (h.ok()) n += h->integer;
    }
  }
  return n;
}

// Starts `binary` in the runnotifications role as `worker` on the stack,
// logging to `log`, under `wrapper` (a tool and its arguments, which runs
// the worker; empty for none), and waits for its main loop and until it
// takes notifications: `probe` announces one change that shows in the log
// as `probe_text` once written. The kuv-worker process.
template <typename Probe>
pid_t StartWriter(Env& e, const std::string& binary, const std::string& worker, const std::string& log,
                  const std::vector<std::string>& wrapper, const Probe& probe, const std::string& probe_text) {
  std::vector<std::string> env = e.stack->Env();
  env.push_back("KUV_PORT_DB=" + std::to_string(e.pg->port()));
  env.push_back("KUV_PORT_DB_CACHE=" + std::to_string(e.refcache->port()));
  std::vector<std::string> args = {"--logtostderr", "--worker_uuid=" + worker, "--worker_type=runnotifications"};
  pid_t pid = -1;
  if (!wrapper.empty()) {
    std::vector<std::string> rest(wrapper.begin() + 1, wrapper.end());
    rest.push_back(binary);
    rest.insert(rest.end(), args.begin(), args.end());
    pid = testing::SpawnLogged(wrapper.front(), rest, env, log);
  } else {
    pid = testing::SpawnLogged(binary, args, env, log);
  }
  if (pid <= 0) Die("kuv-worker not started");
  Spawned() = pid;
  const auto started = Clock::now();
  while (ReadFile(log).find("Entering Main Event Loop") == std::string::npos) {
    if (Clock::now() - started > std::chrono::seconds(60)) Die("the worker did not start: " + ReadFile(log));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Its queues are made once its loops run: announce until it writes.
  while (ReadFile(log).find(probe_text) == std::string::npos) {
    if (Clock::now() - started > std::chrono::seconds(60)) Die("the worker takes nothing: " + ReadFile(log));
    probe();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  pid_t measured = -1;
  while ((measured = WorkerBelow(pid)) <= 0 && Clock::now() - started < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (measured <= 0) Die("no kuv-worker process below the tool");
  Worker() = measured;
  return measured;
}

// Stops the worker (SIGTERM to it; a tool above it ends with it) and
// waits for what was spawned.
inline void StopWriter() {
  if (Worker() > 0) ::kill(Worker(), SIGTERM);
  while (Spawned() > 0 && ::waitpid(Spawned(), nullptr, 0) < 0 && errno == EINTR) {
  }
  Worker() = Spawned() = -1;
}

// The benchmarks' main: the writer's lines go to a folder of the run's
// own, removed at its end, unless GLOG_log_dir names one to keep them in.
inline int RunBenchmarks(int argc, char** argv) {
  if (FLAGS_log_dir.empty()) {
    std::string err;
    FLAGS_log_dir = testing::MakeTestDir("kuv-bench-logs-", &err);
    // Never the shared temporary folder itself, where another user can
    // make the log's names first.
    if (FLAGS_log_dir.empty()) {
      std::fprintf(stderr, "%s\n", err.c_str());
      return 1;
    }
  }
  google::InitGoogleLogging(argv[0]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  TearDownEnv();
  testing::CleanUpTestProcess();
  std::_Exit(0);
}

}  // namespace kuv::bench::writer
