// The runtime notification writer's memory under a steady load: kuv-worker
// in the runnotifications role, as an operator starts it, on real redis
// servers and a real PostgreSQL started for the run, writes a steady stream
// of changes of the same objects (by default 124 a second over 150 objects
// of the tables of every kind of handler, both pools) for a soak of several
// minutes. Its resident
// set is read every 10 s and printed as it goes; the counters give the
// resident set after the first minute and at the end, and its growth per
// minute over the second half of the run (a least-squares slope), where a
// writer that keeps nothing per change stays near zero; the same for its
// anonymous part alone (the heap, stacks and allocator caches, without the
// file pages that memory pressure on a shared machine takes back).
//
// The same-run limit is the worker's own resident set once its pools and
// connections are warm (after the first minute): what matters is what it
// adds afterwards, while it writes the same objects again and again.
//
// KUV_SOAK_SECONDS sets the length (default 360), KUV_SOAK_RATE the changes
// a second (124), KUV_SOAK_OBJECTS the objects (150) and KUV_SOAK_TABLES
// their tables (comma-separated, of those below); KUV_SOAK_WORKER
// another kuv-worker binary to soak (one built earlier, for a comparison).
// KUV_SOAK_WRAPPER
// runs the worker under a tool (e.g. "/usr/bin/heaptrack -o /tmp/rn"); the
// resident set is then the worker's, found below the tool.

#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_split.h"
#include "analytics_profile.pb.h"
#include "application_profile.pb.h"
#include "bench/bench_stack.h"
#include "cloud_objects.pb.h"
#include "cloud_properties.pb.h"
#include "debug_se.pb.h"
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
#include "pool.pb.h"
#include "protobuf-ext/registry.h"
#include "se.pb.h"
#include "tests/support/notification_source.h"
#include "tests/support/process_db.h"
#include "tests/support/refcache_server.h"
#include "tests/support/servers.h"
#include "tests/support/worker_stack.h"
#include "tests/support/in_flight.h"
#include "vi_mgr_runtime.pb.h"
#include "vs.pb.h"
#include "vs_runtime.pb.h"

namespace {

using Clock = std::chrono::steady_clock;

// The processes started, ended with the run whatever way it ends.
pid_t g_spawned = -1;
pid_t g_worker = -1;

void TearDownEnv();

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "runnotifications_soak_bench: %s\n", what.c_str());
  for (pid_t p : {g_worker, g_spawned}) {
    if (p > 0) ::kill(p, SIGKILL);
  }
  TearDownEnv();
  ::kuv::testing::CleanUpTestProcess();
  std::_Exit(1);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// A figure of /proc/<pid>/status in KiB ("VmRSS", or "RssAnon": the part
// that is not file pages, which memory pressure on the machine can take
// back); -1 when the process is gone.
int64_t StatusKib(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::atoll(line.c_str() + name.size() + 1);
  }
  return -1;
}

// The kuv-worker process at or below `pid` (itself, or a tool's child).
pid_t WorkerBelow(pid_t pid, int depth = 0) {
  if (pid <= 0 || depth > 4) return -1;
  const std::string p = std::to_string(pid);
  if (ReadFile("/proc/" + p + "/comm").rfind("kuv-worker", 0) == 0) return pid;
  const std::string children = ReadFile("/proc/" + p + "/task/" + p + "/children");
  for (absl::string_view id : absl::StrSplit(children, ' ', absl::SkipWhitespace())) {
    if (pid_t found = WorkerBelow(std::atoi(std::string(id).c_str()), depth + 1); found > 0) return found;
  }
  return -1;
}

struct Env {
  std::unique_ptr<kuv::testing::WorkerStack> stack;
  std::unique_ptr<kuv::testing::PostgresServer> pg;
  std::unique_ptr<kuv::testing::RefCacheServer> refcache;
  kuv::infra::Datastore* ds = nullptr;
  kuv::testing::NotificationSource* source = nullptr;
  std::unique_ptr<kuv::infra::RedisClient> shard, store;
};

Env* g_env = nullptr;

Env& GetEnv() {
  static Env* env = [] {
    auto* e = new Env;
    kuv::ext::Init();
    kuv::infra::InstallExtServices();
    kuv::models::Init();
    std::string err;
    e->stack = kuv::testing::WorkerStack::Start("runnotif-soak", &err);
    if (!e->stack) Die(err);
    kuv::testing::SeedDbRoot(e->stack->root());
    e->pg = kuv::testing::PostgresServer::Start(&err);
    if (!e->pg) Die(err);
    if (!e->pg->RunSql(kuv::testing::ProjectTablesSql(), &err)) Die(err);
    if (!e->pg->RunSql(kuv::models::AllModelTablesSql(), &err)) Die(err);
    e->refcache = kuv::testing::RefCacheServer::Start({.binary = kuv::testing::RefCacheBinary()}, &err);
    if (!e->refcache) Die(err);
    kuv::infra::SetDbCacheClientForTest(
        std::make_shared<kuv::infra::RedisClient>(e->refcache->host(), e->refcache->port()));
    kuv::testing::UseProcessDb(e->stack->root(), e->pg->port());
    auto db = kuv::infra::GetDb();
    if (db == nullptr) Die("no database handle");
    // The cloud that objects without one belong to.
    Cloud cloud;
    cloud.set_uuid("Default-Cloud");
    cloud.set_name("Default-Cloud");
    cloud.set_vtype(CLOUD_NONE);
    cloud.set_tenant_uuid("admin");
    kuv::models::Model m(*kuv::models::FindModelSpec("Cloud"));
    auto txn = db->Begin();
    if (!txn.ok()) Die(txn.status().ToString());
    kuv::infra::DbCache cache = kuv::infra::GetDbCache();
    if (auto saved = m.Save(*txn, cache, false, &cloud, nullptr, false, false); !saved.ok()) Die("cloud not saved");
    if (auto s = txn->Commit(); !s.ok()) Die(s.ToString());

    auto common =
        kuv::bench::MakeDatastoreCommon(e->stack->objects().port(), e->stack->locks().port(), e->stack->store().port());
    e->ds = new kuv::infra::Datastore(common);
    e->source = new kuv::testing::NotificationSource(*e->ds);
    e->shard = std::make_unique<kuv::infra::RedisClient>(e->stack->shard().host(), e->stack->shard().port());
    e->store = std::make_unique<kuv::infra::RedisClient>(e->stack->store().host(), e->stack->store().port());
    g_env = e;
    return e;
  }();
  return *env;
}

// Stops the servers and removes their folders (the clients made over them
// stay unused until the process ends).
void TearDownEnv() {
  if (g_env == nullptr) return;
  g_env->refcache.reset();
  g_env->pg.reset();
  g_env->stack.reset();
}

// Notification tasks of the worker's queues not yet acknowledged.
int64_t Unacknowledged(Env& e, const std::string& worker) {
  int64_t n = 0;
  for (const char* part : {"runnotifications", "runnotifications-vimgr"}) {
    const std::string q = std::string("notify-kuv-worker:") + part + "-" + worker;
    for (auto* c : {e.shard.get(), e.store.get()}) {
      auto l = c->Do({"LLEN", "q:" + q});
      auto h = kuv::testing::InFlight(*c, q);
      if (l.ok()) n += l->integer;
      if (h.ok()) n += h->integer;
    }
  }
  return n;
}

// The tables whose objects change: every kind of handler of both pools.
const std::vector<std::string>& AllTables() {
  static const auto* all =
      new std::vector<std::string>{"cloudproperties", "serviceengine", "debugserviceengine", "vimgrhost",
                                   "vimgrvm",         "vimgrnw",       "virtualservice",     "pool"};
  return *all;
}

// The tables of the run: KUV_SOAK_TABLES (comma-separated), or all.
std::vector<std::string> SoakTables() {
  const char* v = std::getenv("KUV_SOAK_TABLES");
  if (v == nullptr || *v == '\0') return AllTables();
  std::vector<std::string> out = absl::StrSplit(v, ',', absl::SkipWhitespace());
  for (const std::string& t : out) {
    if (std::find(AllTables().begin(), AllTables().end(), t) == AllTables().end()) Die("no such table: " + t);
  }
  return out;
}

absl::Status Save(google::protobuf::Message& config) {
  auto db = kuv::infra::GetDb();
  if (db == nullptr) return absl::UnavailableError("no database handle");
  kuv::models::Model m(*kuv::models::FindModelSpec(config.GetDescriptor()->name()));
  auto txn = db->Begin();
  if (!txn.ok()) return txn.status();
  kuv::infra::DbCache cache = kuv::infra::GetDbCache();
  if (auto saved = m.Save(*txn, cache, false, &config, nullptr, false, false); !saved.ok()) return saved.status();
  return txn->Commit();
}

std::string VsUuid(int i) { return "virtualservice-soak-" + std::to_string(i); }

// What the tables' objects need stored before their changes are written:
// the virtual services whose runtime halves change, with the defaults a
// virtual service takes.
void Seed(const std::vector<std::string>& tables, int objects) {
  if (std::find(tables.begin(), tables.end(), "virtualservice") == tables.end()) return;
  ApplicationProfile http;
  http.set_uuid("applicationprofile-http-soak");
  http.set_name("System-HTTP");
  http.set_type(APPLICATION_PROFILE_TYPE_HTTP);
  http.set_tenant_uuid("admin");
  if (!Save(http).ok()) Die("application profile not saved");
  AnalyticsProfile analytics;
  analytics.set_uuid("analyticsprofile-soak");
  analytics.set_name("System-Analytics-Profile");
  analytics.set_tenant_uuid("admin");
  if (!Save(analytics).ok()) Die("analytics profile not saved");
  std::string err;
  if (!GetEnv().pg->RunSql(
          "INSERT INTO api_networkprofile (uuid, name, tenant_ref_id) SELECT 'networkprofile-tcp-soak', "
          "'System-TCP-Proxy', id FROM api_tenant WHERE uuid = 'admin'",
          &err)) {
    Die(err);
  }
  for (int i = 0; i < objects; ++i) {
    VirtualService vs;
    vs.set_uuid(VsUuid(i));
    vs.set_name("vs-soak-" + std::to_string(i));
    vs.set_tenant_uuid("admin");
    if (auto s = Save(vs); !s.ok()) Die("virtual service not saved: " + s.ToString());
  }
}

template <typename T>
T VimgrObject(const std::string& uuid, const std::string& name) {
  T rt;
  rt.set_type(CLOUD_VCENTER);
  rt.set_uuid(uuid);
  rt.set_name(name);
  rt.set_managed_object_id("mo-" + uuid);
  return rt;
}

// Change `seq` of object `i` of `table`, each change a new state.
absl::Status Announce(kuv::testing::NotificationSource& source, const std::string& table, int i, int64_t seq) {
  const std::string n = std::to_string(i);
  const std::string v = std::to_string(seq);
  if (table == "cloudproperties") {
    CloudProperties cp;
    cp.set_uuid("cloudproperties-soak-" + n);
    cp.add_cc_vtypes(CLOUD_VCENTER);
    auto* h = cp.add_hyp_props();
    h->set_htype(VMWARE_ESX);
    h->set_max_nics(static_cast<uint32_t>(seq));
    return source.Announce(table, cp.uuid(), &cp, nullptr);
  }
  if (table == "serviceengine") {
    ServiceEngine se;
    se.set_uuid("serviceengine-soak-" + n);
    se.set_name("se-soak-" + n + "-" + v);
    return source.Announce(table, se.uuid(), &se, nullptr);
  }
  if (table == "debugserviceengine") {
    DebugServiceEngine d;
    d.set_uuid("debugserviceengine-soak-" + n);
    d.set_name("debug-soak-" + n + "-" + v);
    return source.Announce(table, d.uuid(), &d, nullptr);
  }
  if (table == "vimgrhost") {
    auto host = VimgrObject<VIMgrHostRuntime>("vimgrhostruntime-soak-" + n, "host-soak-" + n + "-" + v);
    return source.Announce(table, host.uuid(), nullptr, &host);
  }
  if (table == "vimgrvm") {
    // A VM's network interfaces come and go, as a real one's do.
    auto vm = VimgrObject<VIMgrVMRuntime>("vimgrvmruntime-soak-" + n, "vm-soak-" + n + "-" + v);
    for (int k = 0; k <= seq % 6; ++k) {
      auto* nic = vm.add_guest_nic();
      nic->set_type(CLOUD_VCENTER);
      nic->set_mac_addr("00:50:56:00:" + std::to_string(i % 100) + ":" + std::to_string(k));
      nic->set_network_uuid("vimgrnwruntime-soak-" + std::to_string(k));
      nic->set_network_name("nw-" + std::to_string(k));
    }
    return source.Announce(table, vm.uuid(), nullptr, &vm);
  }
  if (table == "vimgrnw") {
    auto nw = VimgrObject<VIMgrNWRuntime>("vimgrnwruntime-soak-" + n, "nw-soak-" + n + "-" + v);
    return source.Announce(table, nw.uuid(), nullptr, &nw);
  }
  if (table == "virtualservice") {
    VirtualServiceRuntime rt;
    rt.set_uuid(VsUuid(i));
    rt.set_controller_ip("10.1." + std::to_string(seq / 250 % 250) + "." + std::to_string(seq % 250));
    return source.Announce(table, rt.uuid(), nullptr, &rt);
  }
  Pool pool;
  pool.set_uuid("pool-soak-" + n);
  pool.set_name("pool-soak-" + n + "-" + v);
  pool.set_tenant_uuid("admin");
  return source.Announce("pool", pool.uuid(), &pool, nullptr);
}

void BM_WriterRssSoak(benchmark::State& state) {
  Env& e = GetEnv();
  const int seconds = EnvInt("KUV_SOAK_SECONDS", 360);
  const int rate = EnvInt("KUV_SOAK_RATE", 124);
  const int objects = EnvInt("KUV_SOAK_OBJECTS", 150);
  const std::vector<std::string> tables = SoakTables();
  Seed(tables, objects);
  // Object i belongs to table i modulo the tables.
  auto change = [&](int64_t seq) {
    const int i = static_cast<int>(seq % objects);
    return Announce(*e.source, tables[i % tables.size()], i, seq);
  };
  const std::string worker = "runnotif-soak-worker";
  std::vector<std::string> env = e.stack->Env();
  env.push_back("KUV_PORT_DB=" + std::to_string(e.pg->port()));
  env.push_back("KUV_PORT_DB_CACHE=" + std::to_string(e.refcache->port()));
  const std::string log = (e.stack->root() / "runnotifications-soak.log").string();
  pid_t pid = -1;
  const char* binary_env = std::getenv("KUV_SOAK_WORKER");
  const std::string binary = binary_env != nullptr && *binary_env != '\0' ? binary_env : KUV_WORKER_BIN;
  std::vector<std::string> args = {"--logtostderr", "--worker_uuid=" + worker, "--worker_type=runnotifications"};
  if (const char* wrap = std::getenv("KUV_SOAK_WRAPPER"); wrap != nullptr && *wrap != '\0') {
    std::vector<std::string> tool = absl::StrSplit(wrap, ' ', absl::SkipWhitespace());
    std::vector<std::string> rest(tool.begin() + 1, tool.end());
    rest.push_back(binary);
    rest.insert(rest.end(), args.begin(), args.end());
    pid = kuv::testing::SpawnLogged(tool.front(), rest, env, log);
  } else {
    pid = kuv::testing::SpawnLogged(binary, args, env, log);
  }
  if (pid <= 0) Die("kuv-worker not started");
  g_spawned = pid;
  const auto started = Clock::now();
  while (ReadFile(log).find("Entering Main Event Loop") == std::string::npos) {
    if (Clock::now() - started > std::chrono::seconds(60)) Die("the worker did not start: " + ReadFile(log));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Its queues are made once its loops run: announce until it writes.
  while (ReadFile(log).find("soak-0") == std::string::npos) {
    if (Clock::now() - started > std::chrono::seconds(60)) Die("the worker takes nothing: " + ReadFile(log));
    change(0).IgnoreError();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  pid_t measured = -1;
  while ((measured = WorkerBelow(pid)) <= 0 && Clock::now() - started < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (measured <= 0) Die("no kuv-worker process below the tool");
  g_worker = measured;

  std::vector<std::pair<double, double>> samples;  // minutes, MB resident
  std::vector<std::pair<double, double>> anon;     // minutes, MB resident anonymous
  int64_t announced = 0;
  int64_t failed = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::seconds(seconds);
    auto next_sample = t0 + std::chrono::seconds(10);
    const auto step = std::chrono::nanoseconds(1000000000LL / rate);
    auto next = t0;
    int64_t seq = 1;
    while (Clock::now() < end) {
      if (!change(seq).ok()) ++failed;
      ++announced;
      ++seq;
      next += step;
      std::this_thread::sleep_until(next);
      if (Clock::now() >= next_sample) {
        const double minutes = std::chrono::duration<double>(Clock::now() - t0).count() / 60.0;
        const double mb = static_cast<double>(StatusKib(measured, "VmRSS")) / 1024.0;
        const double anon_mb = static_cast<double>(StatusKib(measured, "RssAnon")) / 1024.0;
        samples.emplace_back(minutes, mb);
        anon.emplace_back(minutes, anon_mb);
        std::fprintf(stderr, "t=%4.0fs rss=%7.1f MB anon=%7.1f MB unacknowledged=%lld\n", minutes * 60, mb, anon_mb,
                     static_cast<long long>(Unacknowledged(e, worker)));
        next_sample += std::chrono::seconds(10);
      }
    }
  }
  // Whatever was announced is written before the worker stops.
  const auto drain = Clock::now();
  while (Unacknowledged(e, worker) > 0 && Clock::now() - drain < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  state.counters["unacknowledged"] = static_cast<double>(Unacknowledged(e, worker));
  // The worker itself (a tool above it ends with it, writing what it
  // recorded).
  ::kill(measured, SIGTERM);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  g_worker = g_spawned = -1;

  auto at = [](const std::vector<std::pair<double, double>>& series, double minute) {
    for (const auto& [m, mb] : series) {
      if (m >= minute) return mb;
    }
    return series.empty() ? 0.0 : series.back().second;
  };
  // The slope over the second half, MB a minute.
  auto slope = [](const std::vector<std::pair<double, double>>& series) {
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    int n = 0;
    const double half = series.empty() ? 0 : series.back().first / 2;
    for (const auto& [m, mb] : series) {
      if (m < half) continue;
      sx += m;
      sy += mb;
      sxx += m * m;
      sxy += m * mb;
      ++n;
    }
    return n > 1 && n * sxx - sx * sx > 0 ? (n * sxy - sx * sy) / (n * sxx - sx * sx) : 0.0;
  };
  state.counters["rss_1min_mb"] = at(samples, 1.0);
  state.counters["rss_end_mb"] = samples.empty() ? 0 : samples.back().second;
  state.counters["growth_mb_per_min"] = slope(samples);
  state.counters["anon_1min_mb"] = at(anon, 1.0);
  state.counters["anon_end_mb"] = anon.empty() ? 0 : anon.back().second;
  state.counters["anon_growth_mb_per_min"] = slope(anon);
  state.counters["changes_per_s"] = static_cast<double>(announced) / seconds;
  state.counters["announce_failures"] = static_cast<double>(failed);
}

BENCHMARK(BM_WriterRssSoak)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // The writer's lines go to a folder of the run's own, removed at its end,
  // unless GLOG_log_dir names one to keep them in.
  if (FLAGS_log_dir.empty()) {
    std::string err;
    FLAGS_log_dir = kuv::testing::MakeTestDir("kuv-bench-logs-", &err);
    if (FLAGS_log_dir.empty()) FLAGS_log_dir = std::filesystem::temp_directory_path().string();
  }
  google::InitGoogleLogging(argv[0]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  TearDownEnv();
  ::kuv::testing::CleanUpTestProcess();
  std::_Exit(0);
}
