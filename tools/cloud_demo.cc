// kuv-cloud-demo: shows a running cloudconnectorgo worker serving an AWS
// cloud against kuv-aws-standin. As a controller process on the same task
// queue it saves one AWS cloud in the datastore and announces it, waits for
// the cloud's agent (cc_health_check), attaches one VIP to an SE interface
// and detaches it again through the service, and prints each status that
// reaches the SE resource manager (which it plays, on the queue
// "se_res_mgr") and the EC2 calls each step made, read from the stand-in's
// request log.
//
// It reads the stack as kuv-worker does (KUV_ROOT, the cluster state).
// Exit status 0 when the cloud came up and both statuses reported success,
// 1 otherwise.

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <google/protobuf/stubs/common.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "cloud_connector_rpc.pb.h"
#include "cloud_objects.pb.h"
#include "infra/datastore.h"
#include "infra/logging.h"
#include "infra/taskqueue.h"
#include "rpc/kuvrpc.h"
#include "se_res_mgr_rpc.pb.h"
#include "tests/support/service_standin.h"

DEFINE_string(cloud_uuid, "demo-aws-cloud", "Uuid of the AWS cloud to make");
DEFINE_string(region, "us-west-2", "The cloud's region");
DEFINE_string(vpc, "", "The cloud's VPC id");
DEFINE_string(access_key_id, "", "The cloud's access key id");
DEFINE_string(secret_access_key, "", "The cloud's secret access key");
DEFINE_string(mac, "", "MAC address of the SE interface the VIP is attached to");
DEFINE_string(se_uuid, "se-demo-1", "Uuid of the SE");
DEFINE_string(vip, "", "The VIP address");
DEFINE_string(aws_log, "", "The stand-in's request log (JSON lines)");
DEFINE_int32(wait_secs, 60, "How long to wait for the cloud's agent and for each status");

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kNodeUuid[] = "cloud-demo-controller";
constexpr char kModule[] = "cloud_demo";
constexpr char kVsUuid[] = "vs-demo-1";

// The statuses the SE resource manager received, by cookie.
struct Statuses {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::pair<::Syserr, std::string>> by_cookie;

  std::optional<std::pair<::Syserr, std::string>> Await(const std::string& cookie) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(FLAGS_wait_secs), [&] { return by_cookie.count(cookie) > 0; })) {
      return std::nullopt;
    }
    return by_cookie[cookie];
  }
};

// The EC2 actions of the stand-in's log from line `from` on; `from` moves
// past them.
std::vector<std::string> Ec2Calls(size_t* from) {
  std::ifstream in(FLAGS_aws_log);
  std::vector<std::string> out;
  std::string line;
  for (size_t n = 0; std::getline(in, line); ++n) {
    if (n < *from) continue;
    *from = n + 1;
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("face", "") == "ec2") {
      out.push_back(j.value("action", "") + " (" + std::to_string(j.value("status", 0)) + ")");
    }
  }
  return out;
}

void PrintCalls(size_t* from) {
  const auto calls = Ec2Calls(from);
  std::printf("  EC2 calls: %zu\n", calls.size());
  for (const auto& c : calls) std::printf("    %s\n", c.c_str());
}

::IpAddrPrefix VipPrefix() {
  ::IpAddrPrefix p;
  p.mutable_ip_addr()->set_addr(FLAGS_vip);
  p.mutable_ip_addr()->set_type(::V4);
  p.set_mask(32);
  return p;
}

template <typename Req>
bool Call(kuv::infra::Taskqueue& tq, const char* method, const Req& req) {
  ::cc_rsp rsp;
  const absl::Status s = tq.Invoke({}, std::string("/CloudConnectorGoService/") + method, req, &rsp);
  if (!s.ok() || rsp.ret_status() != ::SYSERR_SUCCESS) {
    std::printf("  %s: %s\n", method,
                s.ok() ? (::Syserr_Name(rsp.ret_status()) + " " + rsp.ret_string()).c_str() : s.ToString().c_str());
    return false;
  }
  std::printf("  %s queued\n", method);
  return true;
}

bool Report(Statuses& statuses, const std::string& cookie, size_t* log_from) {
  auto got = statuses.Await(cookie);
  if (!got.has_value()) {
    std::printf("  no status reached the SE resource manager within %d s\n", FLAGS_wait_secs);
    PrintCalls(log_from);
    return false;
  }
  std::printf("  status: %s%s%s\n", ::Syserr_Name(got->first).c_str(), got->second.empty() ? "" : ", ",
              got->second.c_str());
  PrintCalls(log_from);
  return got->first == ::SYSERR_SUCCESS;
}

int Run() {
  Statuses statuses;
  kuv::testing::RecordingServices se_res_mgr;
  if (!se_res_mgr.Serve("SeResMgrService", {"se_res_mgr"}).ok()) return 1;
  se_res_mgr.OnRequest([&](const kuv::testing::RecordingServices::Record& rec) {
    ::SeVmAttachIpStatus attach;
    ::SeVmDetachIpStatus detach;
    std::lock_guard lock(statuses.mu);
    if (rec.method == "NotifySeVmAttachIpStatus" && rec.As(&attach)) {
      statuses.by_cookie[attach.cookie()] = {attach.syserr(), attach.status_string()};
    } else if (rec.method == "NotifySeVmDetachIpStatus" && rec.As(&detach)) {
      statuses.by_cookie[detach.cookie()] = {detach.syserr(), detach.status_string()};
    }
    statuses.cv.notify_all();
  });
  kuv::infra::Taskqueue& tq = kuv::infra::GetTaskqueue(kNodeUuid, kModule, 0);
  tq.Run();

  ::Cloud cloud;
  cloud.set_uuid(FLAGS_cloud_uuid);
  cloud.set_name(FLAGS_cloud_uuid);
  cloud.set_vtype(::CLOUD_AWS);
  cloud.set_tenant_uuid("admin");
  auto* aws = cloud.mutable_aws_configuration();
  aws->set_access_key_id(FLAGS_access_key_id);
  aws->set_secret_access_key(FLAGS_secret_access_key);
  aws->set_region(FLAGS_region);
  aws->set_vpc_id(FLAGS_vpc);
  auto ds = kuv::infra::GetDatastore();
  if (absl::Status s = ds->Save("cloud", cloud.uuid(), &cloud, nullptr); !s.ok()) {
    std::printf("saving the cloud failed: %s\n", s.ToString().c_str());
    return 1;
  }
  if (absl::Status s = ds->DbNotify("Cloud", "", cloud.uuid(), false, false, false); !s.ok()) {
    std::printf("announcing the cloud failed: %s\n", s.ToString().c_str());
    return 1;
  }
  std::printf("AWS cloud %s (region %s, VPC %s) saved and announced\n", FLAGS_cloud_uuid.c_str(),
              FLAGS_region.c_str(), FLAGS_vpc.c_str());

  size_t log_from = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(FLAGS_wait_secs);
  for (;;) {
    ::cc_health_req req;
    req.set_cc_id(FLAGS_cloud_uuid);
    ::cc_rsp rsp;
    if (tq.Invoke({}, "/CloudConnectorGoService/cc_health_check", req, &rsp).ok() &&
        rsp.ret_status() == ::SYSERR_SUCCESS) {
      break;
    }
    if (Clock::now() > deadline) {
      std::printf("the cloud's agent was not ready within %d s\n", FLAGS_wait_secs);
      PrintCalls(&log_from);
      return 1;
    }
    std::this_thread::sleep_for(200ms);
  }
  std::printf("the cloud's agent is ready (account access checked)\n");
  PrintCalls(&log_from);

  std::printf("attach VIP %s to SE %s, interface %s\n", FLAGS_vip.c_str(), FLAGS_se_uuid.c_str(), FLAGS_mac.c_str());
  ::cc_attach_ip_req attach;
  attach.set_cc_id(FLAGS_cloud_uuid);
  attach.set_mac_addr(FLAGS_mac);
  attach.set_se_vm_uuid(FLAGS_se_uuid);
  attach.set_is_primary(true);
  attach.set_vs_uuid(kVsUuid);
  attach.set_cookie("demo-attach");
  *attach.mutable_ip_pfx() = VipPrefix();
  if (!Call(tq, "cc_attach_ip", attach) || !Report(statuses, attach.cookie(), &log_from)) return 1;

  std::printf("detach VIP %s from SE %s (back to the subnet's parking interface)\n", FLAGS_vip.c_str(),
              FLAGS_se_uuid.c_str());
  ::cc_detach_ip_req detach;
  detach.set_cc_id(FLAGS_cloud_uuid);
  detach.set_mac_addr(FLAGS_mac);
  detach.set_se_vm_uuid(FLAGS_se_uuid);
  detach.set_vs_uuid(kVsUuid);
  detach.set_cookie("demo-detach");
  *detach.mutable_ip_pfx() = VipPrefix();
  if (!Call(tq, "cc_detach_ip", detach) || !Report(statuses, detach.cookie(), &log_from)) return 1;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  gflags::SetUsageMessage(
      "makes an AWS cloud for a running cloudconnectorgo worker and attaches and detaches a VIP through it");
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  google::InitGoogleLogging(argv[0]);
  kuv::infra::RouteProtobufLog();
  const int status = Run();
  google::FlushLogFiles(google::GLOG_INFO);
  // The process-wide task queue is not meant to be torn down.
  std::fflush(stdout);
  std::_Exit(status);
}
