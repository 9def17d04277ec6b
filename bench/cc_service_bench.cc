// The cloud connector's road from a cc_attach_ip call to the attach status at
// the SE resource manager (a recording stand-in), through the cloud's
// scheduler, the runner and its workers, with scripted agents that answer at
// once; beside it, the same-run baseline of a bare task-queue round trip to
// the same service (cc_health_check). Also the CPU the idle role uses with
// 50 clouds, each with its scheduler loop. Real redis servers are started
// for the run.

#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <sys/resource.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "bench/bench_stack.h"
#include "bench/latency.h"
#include "cloud_connector_rpc.pb.h"
#include "cloud_objects.pb.h"
#include "controller/cloudconnector/cloudconnector.h"
#include "controller/cloudconnector/datastore_client.h"
#include "controller/cloudconnector/events.h"
#include "controller/cloudconnector/notification.h"
#include "controller/cloudconnector/rpc_caller.h"
#include "infra/datastore.h"
#include "infra/notification_infra.h"
#include "infra/paths.h"
#include "infra/taskqueue.h"
#include "rpc/kuvrpc.h"
#include "se_res_mgr_rpc.pb.h"
#include "tests/support/scripted_agent.h"
#include "tests/support/service_standin.h"
#include "tests/support/worker_stack.h"
#include "upgrade/upgrade_utils.h"

namespace {

namespace cc = kuv::controller::cloudconnector;
using namespace std::chrono_literals;

constexpr int kClouds = 50;

// No upgrade ever runs here.
class NoUpgrade : public kuv::upgrade::UpgradeStateSource {
 public:
  int GetUpgradeState() override { return 0; }
};

struct Role {
  std::unique_ptr<kuv::testing::WorkerStack> stack;
  kuv::infra::Taskqueue* tq = nullptr;
  kuv::testing::RecordingServices* standin = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> cookies;  // statuses arrived
};

Role& GetRole() {
  static Role* role = [] {
    auto* r = new Role;
    std::string err;
    r->stack = kuv::testing::WorkerStack::Start("cc-bench", &err);
    if (!r->stack) {
      std::fprintf(stderr, "stack: %s\n", err.c_str());
      std::exit(1);
    }
    kuv::infra::SetRootPrefixForTest(r->stack->root().string());
    std::filesystem::create_directories(r->stack->root() / "var/log/upstart");
    google::SetStderrLogging(google::GLOG_ERROR);
    FLAGS_minloglevel = google::GLOG_ERROR;  // every hop logs a line at info
    // Events are part of the road but not of what is compared: dropped.
    cc::SetEventGenerator([](auto&&...) {});

    auto common = kuv::bench::MakeDatastoreCommon(r->stack->objects().port(), r->stack->locks().port(),
                                                  r->stack->store().port());
    auto ds = std::make_shared<kuv::infra::Datastore>(common);
    for (int i = 0; i < kClouds; ++i) {
      ::Cloud c;
      c.set_uuid(i == 0 ? "cloud-0" : "cloud-" + std::to_string(i));
      c.set_name(c.uuid());
      c.set_vtype(::CLOUD_AWS);
      c.set_tenant_uuid("admin");
      if (!ds->Save("cloud", c.uuid(), &c, nullptr).ok()) std::exit(1);
    }

    r->standin = new kuv::testing::RecordingServices();
    if (!r->standin->Serve("SeResMgrService", {"se_res_mgr"}).ok()) std::exit(1);
    r->standin->OnRequest([r](const kuv::testing::RecordingServices::Record& rec) {
      ::SeVmAttachIpStatus s;
      if (rec.method != "NotifySeVmAttachIpStatus" || !rec.As(&s)) return;
      std::lock_guard lock(r->mu);
      r->cookies.insert(s.cookie());
      r->cv.notify_all();
    });

    r->tq = kuv::bench::MakeTaskqueue("cc-bench-node", "cloudconnectorgo", 32, r->stack->store().port(),
                                      r->stack->shard().port())
                .release();
    kuv::rpc::RegisterClient(r->tq);
    auto* notif = new kuv::infra::NotificationInfra(r->tq, new kuv::infra::Datastore(common));

    cc::CloudConnectorOptions options;
    options.new_agent = kuv::testing::ScriptedAgents::Get().Factory();
    options.ds = std::make_shared<cc::DatastoreClientImpl>(ds);
    options.rpc = std::make_shared<cc::CCRpcCallerImpl>();
    options.notif_infra = std::make_shared<cc::CcNotificationInfraImpl>(*notif, new NoUpgrade);
    options.discovery_period = 1h;
    cc::Initialize(*notif, std::move(options));
    r->tq->Run();
    return r;
  }();
  return *role;
}

void BM_BareRoundTrip(benchmark::State& state) {
  Role& role = GetRole();
  ::cc_health_req req;
  req.set_cc_id("cloud-0");
  kuv::bench::RunCalls(state, [&] {
    ::cc_rsp rsp;
    return role.tq->Invoke({}, "/CloudConnectorGoService/cc_health_check", req, &rsp).ok() &&
           rsp.ret_status() == ::SYSERR_SUCCESS;
  });
}

void BM_AttachToStatus(benchmark::State& state) {
  Role& role = GetRole();
  static int seq = 0;
  ::cc_attach_ip_req req;
  req.set_mac_addr("0a:00:00:00:00:01");
  req.set_se_vm_uuid("se-bench");
  req.set_vs_uuid("vs-bench");
  req.mutable_ip_pfx()->mutable_ip_addr()->set_addr("10.0.0.1");
  req.mutable_ip_pfx()->mutable_ip_addr()->set_type(::V4);
  req.mutable_ip_pfx()->set_mask(32);
  kuv::bench::RunCalls(state, [&] {
    const std::string cookie = "bench-" + std::to_string(seq++);
    req.set_cookie(cookie);
    ::cc_rsp rsp;
    if (!role.tq->Invoke({}, "/CloudConnectorGoService/cc_attach_ip", req, &rsp).ok() ||
        rsp.ret_status() != ::SYSERR_SUCCESS) {
      return false;
    }
    std::unique_lock lock(role.mu);
    return role.cv.wait_for(lock, 10s, [&] { return role.cookies.count(cookie) != 0; });
  });
}

// CPU time of the whole process per second of wall time while the role is
// idle with its 50 clouds.
void BM_IdleCpu50Clouds(benchmark::State& state) {
  GetRole();
  auto cpu = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_sec * 1e6 + u.ru_stime.tv_usec;
  };
  double cpu_us = 0, wall_us = 0;
  for (auto _ : state) {
    const double c0 = cpu();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    cpu_us += cpu() - c0;
    wall_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["cpu_percent"] = 100.0 * cpu_us / wall_us;
}

BENCHMARK(BM_BareRoundTrip)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_AttachToStatus)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_IdleCpu50Clouds)->UseRealTime()->Iterations(5);

void PrintComparison(const kuv::bench::LatencyResults& results) {
  auto bare = results.find("BM_BareRoundTrip/min_time:2.000/real_time");
  auto road = results.find("BM_AttachToStatus/min_time:2.000/real_time");
  if (bare == results.end() || road == results.end()) return;
  std::printf("attach to status: median %.1f us; bare round trip %.1f us (ratio %.2f)\n", road->second.second,
              bare->second.second, road->second.second / bare->second.second);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kuv::bench::LatencyReporter reporter(PrintComparison);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::_Exit(0);  // the role runs for the life of the process
}
