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
#include "bench/writer_process.h"
#include "cloud_properties.pb.h"
#include "debug_se.pb.h"
#include "pool.pb.h"
#include "se.pb.h"
#include "vi_mgr_runtime.pb.h"
#include "vs.pb.h"
#include "vs_runtime.pb.h"

namespace {

using kuv::bench::writer::Clock;
using kuv::bench::writer::Die;
using kuv::bench::writer::EnvInt;
using kuv::bench::writer::Env;
using kuv::bench::writer::ReadFile;
using kuv::bench::writer::Save;
using kuv::bench::writer::StatusKib;
using kuv::bench::writer::TearDownEnv;
using kuv::bench::writer::Unacknowledged;

Env& GetEnv() { return kuv::bench::writer::GetEnv("runnotif-soak"); }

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
  const std::string log = (e.stack->root() / "runnotifications-soak.log").string();
  const char* binary_env = std::getenv("KUV_SOAK_WORKER");
  const std::string binary = binary_env != nullptr && *binary_env != '\0' ? binary_env : KUV_WORKER_BIN;
  std::vector<std::string> wrapper;
  if (const char* wrap = std::getenv("KUV_SOAK_WRAPPER"); wrap != nullptr && *wrap != '\0') {
    wrapper = absl::StrSplit(wrap, ' ', absl::SkipWhitespace());
  }
  const pid_t measured = kuv::bench::writer::StartWriter(
      e, binary, worker, log, wrapper, [&] { change(0).IgnoreError(); }, "soak-0");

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
  kuv::bench::writer::StopWriter();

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

int main(int argc, char** argv) { return kuv::bench::writer::RunBenchmarks(argc, argv); }
