// The cloud connector's road from a cc_attach_ip call to the attach status at
// the SE resource manager (a stand-in with a task queue of its own, which notes
// it), through the cloud's scheduler, the runner and its workers, with scripted
// agents that answer at once; beside it, the same-run baseline of a bare task-
// queue round trip to the same service (cc_health_check). The same road once
// more for a cloud whose agent is the real AWS agent against the local AWS
// stand-in, beside the baseline of a bare round trip followed by the EC2 calls
// that one such attach makes (read from the stand-in), sent directly by a plain
// client: what the service adds to the work it cannot avoid, also in
// alternating rounds of one run (the ratio of their medians). The write an
// attach makes before its SE's group is programmed (its service's use of
// the SE, recorded in the objects store) against a bare round trip to that
// store, alternating likewise. Also the CPU the idle role uses with 50
// clouds, each with its scheduler loop. Real redis servers are started for
// the run.

#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/aws_standin_cloud.h"
#include "bench/bench_stack.h"
#include "bench/latency.h"
#include "bench/ratio_reporter.h"
#include "bench/se_res_mgr_peer.h"
#include "cloud_connector_rpc.pb.h"
#include "cloud_objects.pb.h"
#include "controller/cloudconnector/aws/aws_agent.h"
#include "controller/cloudconnector/cloudconnector.h"
#include "controller/cloudconnector/cloudtask/se_uses.h"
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
#include "se_res_mgr_rpc.pb.h"
#include "tests/support/aws_standin.h"
#include "tests/support/scripted_agent.h"
#include "tests/support/servers.h"
#include "tests/support/worker_stack.h"
#include "upgrade/upgrade_utils.h"

namespace {

namespace cc = kuv::controller::cloudconnector;
using namespace std::chrono_literals;

namespace aws = kuv::controller::cloudconnector::aws;

// Of the idle role's clouds, one has the AWS agent, the others scripted ones.
constexpr int kClouds = 50;
constexpr char kAwsCloud[] = "cloud-aws";

// No upgrade ever runs here.
class NoUpgrade : public kuv::upgrade::UpgradeStateSource {
 public:
  int GetUpgradeState() override { return 0; }
};

struct Role {
  std::unique_ptr<kuv::testing::AwsStandin> aws;
  std::unique_ptr<kuv::testing::WorkerStack> stack;
  kuv::infra::Taskqueue* tq = nullptr;
  kuv::bench::SeResMgrPeer* se_res_mgr = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> cookies;  // statuses arrived
  std::shared_ptr<const kuv::infra::DatastoreCommon> common;  // the role's stores
  std::shared_ptr<cc::DatastoreClient> dsclient;              // the role's own
};

// The role once a benchmark has started it.
std::atomic<Role*> started_role{nullptr};

Role& GetRole() {
  static Role* role = [] {
    auto* r = new Role;
    std::string err;
    r->aws = kuv::bench::StartAwsStandin();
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
    for (int i = 0; i < kClouds - 1; ++i) {
      ::Cloud c;
      c.set_uuid(i == 0 ? "cloud-0" : "cloud-" + std::to_string(i));
      c.set_name(c.uuid());
      c.set_vtype(::CLOUD_AWS);
      c.set_tenant_uuid("admin");
      if (!ds->Save("cloud", c.uuid(), &c, nullptr).ok()) std::exit(1);
    }

    // The SE resource manager takes each attach status and notes its
    // cookie, nothing more, so that what is measured is the service's road
    // and not a recording stand-in's work on each message.
    auto on_status = [r](const ::SeVmAttachIpStatus& status) {
      {
        std::lock_guard lock(r->mu);
        r->cookies.insert(status.cookie());
      }
      r->cv.notify_all();
    };
    r->se_res_mgr = kuv::bench::SeResMgrPeer::Start("cc-bench-se-res-mgr", r->stack->store().port(),
                                                    r->stack->shard().port(), on_status);
    kuv::bench::SaveAwsSeVm(*ds, 0);

    r->tq = kuv::bench::MakeTaskqueue("cc-bench-node", "cloudconnectorgo", 32, r->stack->store().port(),
                                      r->stack->shard().port())
                .release();
    kuv::rpc::RegisterClient(r->tq);
    auto* notif = new kuv::infra::NotificationInfra(r->tq, new kuv::infra::Datastore(common));

    cc::CloudConnectorOptions options;
    options.new_agent = [scripted = kuv::testing::ScriptedAgents::Get().Factory(),
                         real = cc::AwsAgentFactory(kuv::bench::AwsAgentOptionsFor(*r->aws))](
                            const ::Cloud& cloud, std::shared_ptr<cc::DatastoreClient> ds,
                            std::shared_ptr<cc::CCRpcCaller> rpc, std::stop_token stop, std::stop_token yield) {
      return cloud.uuid() == kAwsCloud ? real(cloud, std::move(ds), std::move(rpc), std::move(stop), std::move(yield))
                                       : scripted(cloud, std::move(ds), std::move(rpc), std::move(stop), std::move(yield));
    };
    r->common = common;
    r->dsclient = std::make_shared<cc::DatastoreClientImpl>(ds);
    options.ds = r->dsclient;
    options.rpc = std::make_shared<cc::CCRpcCallerImpl>();
    options.notif_infra = std::make_shared<cc::CcNotificationInfraImpl>(*notif, new NoUpgrade);
    options.discovery_period = 1h;
    options.reconcile_period = 1h;
    cc::Initialize(*notif, std::move(options));
    r->tq->Run();
    started_role = r;
    // The stored clouds are made beside the start.
    for (int i = 0; i < kClouds - 1; ++i) kuv::bench::WaitForAgent(i == 0 ? "cloud-0" : "cloud-" + std::to_string(i));
    kuv::bench::SaveAwsCloud(*ds, kAwsCloud);
    kuv::bench::WaitForAgent(kAwsCloud);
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

// One attach of 10.0.0.1 to the SE's data interface through the AWS cloud,
// from the call to its status.
bool AwsAttach(Role& role) {
  static int seq = 0;
  ::cc_attach_ip_req req;
  req.set_cc_id(kAwsCloud);
  req.set_mac_addr(kuv::bench::kAwsSeMac);
  req.set_se_vm_uuid(kuv::bench::kAwsSeId);
  req.set_is_primary(true);
  req.set_vs_uuid("vs-bench");
  req.mutable_ip_pfx()->mutable_ip_addr()->set_addr("10.0.0.1");
  req.mutable_ip_pfx()->mutable_ip_addr()->set_type(::V4);
  req.mutable_ip_pfx()->set_mask(32);
  const std::string cookie = "aws-bench-" + std::to_string(seq++);
  req.set_cookie(cookie);
  ::cc_rsp rsp;
  if (!role.tq->Invoke({}, "/CloudConnectorGoService/cc_attach_ip", req, &rsp).ok() ||
      rsp.ret_status() != ::SYSERR_SUCCESS) {
    return false;
  }
  std::unique_lock lock(role.mu);
  return role.cv.wait_for(lock, 10s, [&] { return role.cookies.count(cookie) != 0; });
}

// Every round starts from the stand-in's baseline (the address on no
// interface), outside the measured time.
template <typename Call>
void RunAwsRounds(benchmark::State& state, Role& role, Call call) {
  for (auto _ : state) {
    state.PauseTiming();
    role.aws->WithState(kuv::bench::AwsBaselineFor({kAwsCloud}));
    role.aws->ClearRequests();
    state.ResumeTiming();
    if (!call()) {
      state.SkipWithError("call failed");
      break;
    }
  }
}

void BM_AwsAttachToStatus(benchmark::State& state) {
  Role& role = GetRole();
  RunAwsRounds(state, role, [&] { return AwsAttach(role); });
}

// The EC2 calls (action and parameters but Action and Version) the stand-in
// received during one attach from the baseline, after a first one that
// fills whatever the agent keeps between attaches.
std::vector<std::pair<std::string, aws::QueryParams>> AttachEc2Calls(Role& role) {
  std::vector<std::pair<std::string, aws::QueryParams>> calls;
  for (int round = 0; round < 2; ++round) {
    role.aws->WithState(kuv::bench::AwsBaselineFor({kAwsCloud}));
    role.aws->ClearRequests();
    if (!AwsAttach(role)) kuv::bench::Fail("attach through the AWS cloud");
  }
  std::string names;
  for (const auto& r : role.aws->Requests()) {
    if (r.face != "ec2") continue;
    aws::QueryParams params;
    for (const auto& [k, v] : r.params) {
      if (k != "Action" && k != "Version") params.emplace_back(k, v);
    }
    calls.emplace_back(r.action, std::move(params));
    names += (names.empty() ? "" : ", ") + r.action;
  }
  if (calls.empty()) kuv::bench::Fail("an attach made no EC2 call");
  std::printf("EC2 calls of one attach, made directly in the baseline: %s\n", names.c_str());
  return calls;
}

// A bare round trip to the service, then the attach's EC2 calls sent by a
// plain signed client.
void BM_BareRoundTripAndDirectEc2(benchmark::State& state) {
  Role& role = GetRole();
  static const auto calls = AttachEc2Calls(role);  // the function runs once per trial
  const aws::AwsApi api = kuv::bench::PlainAwsClient(*role.aws);
  ::cc_health_req req;
  req.set_cc_id("cloud-0");
  RunAwsRounds(state, role, [&] {
    ::cc_rsp rsp;
    if (!role.tq->Invoke({}, "/CloudConnectorGoService/cc_health_check", req, &rsp).ok() ||
        rsp.ret_status() != ::SYSERR_SUCCESS) {
      return false;
    }
    for (const auto& [action, params] : calls) {
      if (!api.Ec2(action, params).ok()) return false;
    }
    return true;
  });
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// The AWS attach and its floor (a bare round trip and the attach's EC2
// calls made directly) in alternating rounds of one run, so that the
// machine's drift weighs on both alike: the median of each and their ratio
// (target: at most 1.5), and the ratio of the means.
void BM_AwsAttachAgainstFloor(benchmark::State& state) {
  Role& role = GetRole();
  static const auto calls = AttachEc2Calls(role);
  const aws::AwsApi api = kuv::bench::PlainAwsClient(*role.aws);
  ::cc_health_req health;
  health.set_cc_id("cloud-0");
  auto floor = [&] {
    ::cc_rsp rsp;
    if (!role.tq->Invoke({}, "/CloudConnectorGoService/cc_health_check", health, &rsp).ok() ||
        rsp.ret_status() != ::SYSERR_SUCCESS) {
      return false;
    }
    for (const auto& [action, params] : calls) {
      if (!api.Ec2(action, params).ok()) return false;
    }
    return true;
  };
  std::vector<double> attach_us, floor_us;
  auto timed = [&](auto call, std::vector<double>* out) {
    state.PauseTiming();
    role.aws->WithState(kuv::bench::AwsBaselineFor({kAwsCloud}));
    role.aws->ClearRequests();
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = call();
    out->push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    return ok;
  };
  for (auto _ : state) {
    if (!timed([&] { return AwsAttach(role); }, &attach_us) || !timed(floor, &floor_us)) {
      state.SkipWithError("call failed");
      break;
    }
  }
  const double attach_median = Median(attach_us), floor_median = Median(floor_us);
  double attach_sum = 0, floor_sum = 0;
  for (double v : attach_us) attach_sum += v;
  for (double v : floor_us) floor_sum += v;
  state.counters["attach_p50_us"] = attach_median;
  state.counters["floor_p50_us"] = floor_median;
  state.counters["ratio_p50"] = floor_median > 0 ? attach_median / floor_median : 0;
  state.counters["ratio_mean"] = floor_sum > 0 ? attach_sum / floor_sum : 0;
}

// The write of one attach's use (a service's use of an SE with one port,
// in place of the one this process recorded of it before: one round trip
// of three commands) and a bare round trip to the same objects store
// (PING), in alternating rounds: the median of each and their ratio.
void BM_RecordUseAgainstRoundTrip(benchmark::State& state) {
  Role& role = GetRole();
  cc::VipLedger ledger;
  const std::vector<cc::StoredSeUse> use = {{"vs-bench", "10.0.0.9", {cc::SePort{443, 443, "tcp"}}, {}}};
  kuv::infra::RedisClient& objects = role.common->objects();
  std::vector<double> record_us, round_trip_us;
  auto timed = [](auto call, std::vector<double>* out) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = call();
    out->push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    return ok;
  };
  for (auto _ : state) {
    if (!timed([&] { return cc::RecordSeUses(*role.dsclient, ledger, "cloud-record", "se-bench", use).ok(); },
               &record_us) ||
        !timed([&] { return objects.Do({"PING"}).ok(); }, &round_trip_us)) {
      state.SkipWithError("store call failed");
      break;
    }
  }
  const double record = Median(record_us), round_trip = Median(round_trip_us);
  state.counters["record_p50_us"] = record;
  state.counters["round_trip_p50_us"] = round_trip;
  state.counters["ratio_p50"] = round_trip > 0 ? record / round_trip : 0;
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
BENCHMARK(BM_AwsAttachToStatus)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BareRoundTripAndDirectEc2)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_AwsAttachAgainstFloor)->UseRealTime()->MinTime(4.0);
BENCHMARK(BM_RecordUseAgainstRoundTrip)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_IdleCpu50Clouds)->UseRealTime()->Iterations(5);

}  // namespace

// The attach against the bare round trip (target at most 1.5 for the AWS
// attach against the round trip and its direct EC2 calls).
int main(int argc, char** argv) {
  kuv::infra::PinLocalTimeZone();  // the process set up as the worker sets itself up
  kuv::bench::RunWithRatios(
      argc, argv,
      {{"BM_AttachToStatus/min_time:2.000/real_time", "BM_BareRoundTrip/min_time:2.000/real_time"},
       {"BM_AwsAttachToStatus/min_time:2.000/real_time", "BM_BareRoundTripAndDirectEc2/min_time:2.000/real_time"}});
  if (Role* r = started_role.load()) {
    kuv::bench::StopServing(*r->tq);
    r->se_res_mgr->StopServing();
  }
  ::kuv::testing::CleanUpTestProcess();
  std::_Exit(0);  // the role runs for the life of the process
}
