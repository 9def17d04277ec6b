// The cloud connector's AWS road: cc_attach_ip calls for 1, 10 and 50 AWS
// clouds, 100 VIPs each, through the service, each cloud's scheduler, the
// shared runner and the AWS tasks against local AWS stand-ins (no added
// latency; one per cloud, as each cloud has its own account and region:
// EC2 does not make one account's calls wait for another's), until each
// attach status reaches the SE resource manager (a stand-in with a task
// queue of its own, which notes it).
// Reported: the attach latency p50 and p99, the p50 of the service's
// acknowledgement of a call, the EC2 calls per VIP (counted from the
// stand-ins' logs) and the process's CPU per VIP (the stand-ins' own
// included, as they run in this process), beside the same-run baseline of one bare
// AssignPrivateIpAddresses round trip to a stand-in, and the ratio of the
// attach p50 with many clouds to one cloud's (target: at most 2). Batching
// should make the EC2 calls grow with interfaces, not with VIPs. Real redis
// servers are started for the run.

#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/aws_standin_cloud.h"
#include "bench/latency.h"
#include "bench/se_res_mgr_peer.h"
#include "cloud_connector_rpc.pb.h"
#include "cloud_objects.pb.h"
#include "controller/cloudconnector/aws/aws_agent.h"
#include "controller/cloudconnector/cloudconnector.h"
#include "controller/cloudconnector/datastore_client.h"
#include "controller/cloudconnector/events.h"
#include "controller/cloudconnector/notification.h"
#include "controller/cloudconnector/rpc_caller.h"
#include "infra/datastore.h"
#include "infra/logging.h"
#include "infra/notification_infra.h"
#include "infra/paths.h"
#include "infra/taskqueue.h"
#include "rpc/kuvrpc.h"
#include "se.pb.h"
#include "se_res_mgr_rpc.pb.h"
#include "tests/support/aws_standin.h"
#include "tests/support/fixed_discovery.h"
#include "tests/support/servers.h"
#include "tests/support/worker_stack.h"
#include "upgrade/upgrade_utils.h"

namespace {

namespace cc = kuv::controller::cloudconnector;
namespace aws = kuv::controller::cloudconnector::aws;
using kuv::testing::AwsStandin;
using namespace std::chrono_literals;

constexpr int kVipsPerCloud = 100;
// Callers sending attach requests at the same time. Each holds one of the
// task queue's connections while it waits for its acknowledgement, and the
// role in this process needs its own to answer, so the pool is larger.
constexpr int kSenders = 100;
class NoUpgrade : public kuv::upgrade::UpgradeStateSource {
 public:
  int GetUpgradeState() override { return 0; }
};

struct Role {
  // The AWS stand-in of each cloud, by index; the first also serves the
  // bare round trip.
  std::mutex aws_mu;
  std::vector<std::unique_ptr<AwsStandin>> aws;
  AwsStandin& Aws(size_t k) {
    std::lock_guard lock(aws_mu);
    while (aws.size() <= k) aws.push_back(kuv::bench::StartAwsStandin());
    return *aws[k];
  }
  std::unique_ptr<kuv::testing::WorkerStack> stack;
  std::shared_ptr<kuv::infra::Datastore> ds;
  kuv::infra::Taskqueue* tq = nullptr;
  kuv::bench::SeResMgrPeer* se_res_mgr = nullptr;
  int clouds = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::chrono::steady_clock::time_point> arrived;  // cookie -> status arrival
  // The statuses of the round in progress (cookies starting with `round`):
  // counted as they come, so that the wait for the last of them costs the
  // receiver nothing per status.
  std::string round;
  size_t round_arrived = 0;
};

// The role once a benchmark has started it.
std::atomic<Role*> started_role{nullptr};

Role& GetRole() {
  static Role* role = [] {
    auto* r = new Role;
    std::string err;
    r->Aws(0);
    r->stack = kuv::testing::WorkerStack::Start("cc-aws-bench", &err);
    if (!r->stack) kuv::bench::Fail("stack: " + err);
    kuv::infra::SetRootPrefixForTest(r->stack->root().string());
    std::filesystem::create_directories(r->stack->root() / "var/log/upstart");
    google::SetStderrLogging(google::GLOG_ERROR);
    FLAGS_minloglevel = google::GLOG_ERROR;
    cc::SetEventGenerator([](auto&&...) {});

    kuv::infra::DatastoreOptions o;
    o.host = "127.0.0.1";
    o.objects_port = r->stack->objects().port();
    o.locks_port = r->stack->locks().port();
    o.notifications_port = r->stack->store().port();
    auto common = kuv::infra::DatastoreCommon::Create(o);
    if (!common.ok()) std::exit(1);
    r->ds = std::make_shared<kuv::infra::Datastore>(*common);

    // The SE resource manager notes when each attach status arrives,
    // nothing more, so that what is measured is the service's road and not
    // a recording stand-in's work on each of the thousands of statuses.
    auto on_status = [r](const ::SeVmAttachIpStatus& status) {
      const auto now = std::chrono::steady_clock::now();
      {
        std::lock_guard lock(r->mu);
        if (r->arrived.emplace(status.cookie(), now).second && !r->round.empty() &&
            status.cookie().rfind(r->round, 0) == 0) {
          ++r->round_arrived;
        }
      }
      r->cv.notify_all();
    };
    r->se_res_mgr = kuv::bench::SeResMgrPeer::Start("cc-aws-bench-se-res-mgr", r->stack->store().port(),
                                                    r->stack->shard().port(), on_status);

    kuv::infra::TaskqueueOptions t;
    t.node_uuid = "cc-aws-bench-node";
    t.module_uuid = "cloudconnectorgo";
    t.pool_size = kSenders + 64;
    t.script_store_port = r->stack->store().port();
    t.tries = 1;
    static kuv::testing::FixedDiscovery discovery(r->stack->shard().port());
    auto tq = kuv::infra::Taskqueue::Create(t, discovery);
    if (!tq.ok()) std::exit(1);
    r->tq = tq->release();
    kuv::rpc::RegisterClient(r->tq);
    auto* notif = new kuv::infra::NotificationInfra(r->tq, new kuv::infra::Datastore(*common));

    cc::CloudConnectorOptions options;
    // Each cloud's agent reaches its own stand-in (the cloud's index is the
    // number its id ends in).
    options.new_agent = [r](const ::Cloud& cloud, std::shared_ptr<cc::DatastoreClient> ds,
                            std::shared_ptr<cc::CCRpcCaller> rpc, std::stop_token stop,
                            std::stop_token yield) {
      const size_t k = std::stoul(cloud.uuid().substr(cloud.uuid().rfind('-') + 1));
      return cc::AwsAgentFactory(kuv::bench::AwsAgentOptionsFor(r->Aws(k)))(cloud, std::move(ds), std::move(rpc),
                                                                            std::move(stop), std::move(yield));
    };
    options.ds = std::make_shared<cc::DatastoreClientImpl>(r->ds);
    options.rpc = std::make_shared<cc::CCRpcCallerImpl>();
    options.notif_infra = std::make_shared<cc::CcNotificationInfraImpl>(*notif, new NoUpgrade);
    options.discovery_period = 1h;
    options.reconcile_period = 1h;
    cc::Initialize(*notif, std::move(options));
    r->tq->Run();
    started_role = r;
    return r;
  }();
  return *role;
}

std::string CloudId(int i) { return "bench-cloud-" + std::to_string(i); }

// Makes the AWS clouds up to n (each with its stand-in) and waits for their
// agents.
void EnsureClouds(Role& r, int n) {
  for (; r.clouds < n; ++r.clouds) {
    r.Aws(r.clouds).WithState(kuv::bench::AwsBaselineFor({CloudId(r.clouds)}, r.clouds));
    kuv::bench::SaveAwsSeVm(*r.ds, r.clouds);
    kuv::bench::SaveAwsCloud(*r.ds, CloudId(r.clouds));
  }
  for (int i = 0; i < n; ++i) kuv::bench::WaitForAgent(CloudId(i));
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

// One AssignPrivateIpAddresses of one address to the stand-in, signed and
// sent as the agents' client sends it.
void BM_BareAssign(benchmark::State& state) {
  Role& r = GetRole();
  AwsStandin& aws0 = r.Aws(0);
  const aws::AwsApi api = kuv::bench::PlainAwsClient(aws0);
  aws0.WithState(kuv::bench::AwsBaselineFor({CloudId(0)}));
  kuv::bench::RunCalls(state, [&] {
    return api
        .Ec2("AssignPrivateIpAddresses",
             {{"NetworkInterfaceId", "eni-se1"}, {"PrivateIpAddress.1", "10.254.0.1"}, {"AllowReassignment", "true"}})
        .ok();
  });
  aws0.WithState(kuv::bench::AwsBaselineFor({CloudId(0)}));
}

// The attach p50 (us) by number of clouds, for the ratio printed at the end.
std::map<int, double>& AttachP50() {
  static std::map<int, double> p50;
  return p50;
}

// Every cloud attaches its 100 VIPs, all sent at once; the time of a VIP is
// from its call to its status. moves_per_vip counts the address moves
// (AssignPrivateIpAddresses) apart from the lookups.
void BM_AttachVips(benchmark::State& state) {
  Role& r = GetRole();
  const int clouds = static_cast<int>(state.range(0));
  EnsureClouds(r, clouds);
  static int round = 0;
  std::vector<double> latencies_us;
  std::vector<double> ack_us;  // from a call to its acknowledgement
  double ec2_calls = 0, moves = 0, vips = 0, cpu_us = 0;
  auto process_cpu_us = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_sec * 1e6 + u.ru_stime.tv_usec;
  };
  for (auto _ : state) {
    state.PauseTiming();
    for (int c = 0; c < clouds; ++c) {
      r.Aws(c).WithState(kuv::bench::AwsBaselineFor({CloudId(c)}, c));
      r.Aws(c).ClearRequests();
    }
    ++round;
    {
      std::lock_guard lock(r.mu);
      r.round = "r" + std::to_string(round) + "-";
      r.round_arrived = 0;
    }
    const double cpu0 = process_cpu_us();
    state.ResumeTiming();
    // Every request of the round is sent at once, as the SE resource
    // manager's callers do, by a pool of senders over the requests of all
    // clouds interleaved; each sender waits only for the service's
    // acknowledgement of its call.
    std::vector<std::map<std::string, std::chrono::steady_clock::time_point>> sent(clouds);
    std::mutex sent_mu;
    std::atomic<int> next{0};
    const int total = clouds * kVipsPerCloud;
    std::vector<std::thread> senders;
    for (int i = 0; i < std::min(total, kSenders); ++i) {
      senders.emplace_back([&] {
        for (int k = next++; k < total; k = next++) {
          const int c = k % clouds, v = k / clouds;
          ::cc_attach_ip_req req;
          req.set_cc_id(CloudId(c));
          req.set_mac_addr(kuv::bench::AwsSeMac(c));
          req.set_se_vm_uuid(kuv::bench::AwsSeId(c));
          req.set_is_primary(true);
          req.set_vs_uuid("vs-bench");
          const std::string cookie = "r" + std::to_string(round) + "-c" + std::to_string(c) + "-v" + std::to_string(v);
          req.set_cookie(cookie);
          auto* ip = req.mutable_ip_pfx();
          ip->mutable_ip_addr()->set_addr("10." + std::to_string(c) + "." + std::to_string(v / 250) + "." +
                                          std::to_string(1 + v % 250));
          ip->mutable_ip_addr()->set_type(::V4);
          ip->set_mask(32);
          {
            std::lock_guard lock(sent_mu);
            sent[c][cookie] = std::chrono::steady_clock::now();
          }
          ::cc_rsp rsp;
          const auto t0 = std::chrono::steady_clock::now();
          const bool ok = r.tq->Invoke({}, "/CloudConnectorGoService/cc_attach_ip", req, &rsp).ok();
          std::lock_guard lock(sent_mu);
          ack_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
          if (!ok) sent[c].erase(cookie);
        }
      });
    }
    for (auto& t : senders) t.join();
    size_t expected = 0;
    for (const auto& m : sent) expected += m.size();
    {
      std::unique_lock lock(r.mu);
      const bool all = r.cv.wait_for(lock, 120s, [&] { return r.round_arrived >= expected; });
      if (!all) state.SkipWithError("attach statuses missing");
      for (const auto& m : sent) {
        for (const auto& [cookie, t0] : m) {
          auto it = r.arrived.find(cookie);
          if (it != r.arrived.end()) {
            latencies_us.push_back(std::chrono::duration<double, std::micro>(it->second - t0).count());
          }
        }
      }
    }
    state.PauseTiming();
    cpu_us += process_cpu_us() - cpu0;
    for (int c = 0; c < clouds; ++c) {
      for (const auto& req : r.Aws(c).Requests()) {
        if (req.face != "ec2") continue;
        ++ec2_calls;
        if (req.action == "AssignPrivateIpAddresses") ++moves;
      }
    }
    vips += static_cast<double>(expected);
    state.ResumeTiming();
  }
  state.counters["p50_us"] = Percentile(latencies_us, 0.50);
  AttachP50()[clouds] = Percentile(latencies_us, 0.50);
  state.counters["p99_us"] = Percentile(latencies_us, 0.99);
  state.counters["ack_p50_us"] = Percentile(ack_us, 0.50);
  state.counters["ec2_calls_per_vip"] = vips > 0 ? ec2_calls / vips : 0;
  state.counters["moves_per_vip"] = vips > 0 ? moves / vips : 0;
  state.counters["vips"] = vips;
  state.counters["cpu_us_per_vip"] = vips > 0 ? cpu_us / vips : 0;
}

BENCHMARK(BM_BareAssign)->UseRealTime()->MinTime(1.0);
// Each size in several rounds, its p50 over the VIPs of all of them, so
// that the ratio of the sizes holds still from run to run (a round of one
// cloud is short: it gets more).
BENCHMARK(BM_AttachVips)->Arg(1)->UseRealTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AttachVips)->Arg(10)->Arg(50)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void PrintComparison(const kuv::bench::LatencyResults& results) {
  auto bare = results.find("BM_BareAssign/min_time:1.000/real_time");
  if (bare != results.end()) {
    std::printf(
        "bare AssignPrivateIpAddresses round trip: median %.1f us (compare the attach p50_us and p99_us above)\n",
        bare->second.second);
  }
  // Whether a cloud's attaches wait on the other clouds' work: the p50 with
  // many clouds against one cloud's, in the same run (target: at most 2).
  const auto& p50 = AttachP50();
  auto one = p50.find(1);
  if (one == p50.end() || one->second <= 0) return;
  for (const auto& [clouds, us] : p50) {
    if (clouds == 1) continue;
    std::printf("ratio attach p50 at %d clouds / at 1 cloud = %.2f\n", clouds, us / one->second);
  }
}

}  // namespace

int main(int argc, char** argv) {
  kuv::infra::PinLocalTimeZone();  // the process set up as the worker sets itself up
  benchmark::Initialize(&argc, argv);
  kuv::bench::LatencyReporter reporter(PrintComparison);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (Role* r = started_role.load()) {
    kuv::bench::StopServing(*r->tq);
    r->se_res_mgr->StopServing();
  }
  ::kuv::testing::CleanUpTestProcess();
  std::_Exit(0);  // the role runs for the life of the process
}
