// Set-up shared by the benchmarks that run the cloud connector's AWS agents
// against the local AWS stand-in: one VPC with one subnet and one SE
// instance with its data interface, a key the stand-in knows, the agent's
// and a plain client's way to the stand-in, and AWS clouds in the
// datastore that name them. What does not start ends the process (as in
// bench_stack.h).
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_stack.h"
#include "cloud_objects.pb.h"
#include "controller/cloudconnector/aws/api/aws_api.h"
#include "controller/cloudconnector/aws/aws_agent.h"
#include "controller/cloudconnector/cloud_agent.h"
#include "infra/datastore.h"
#include "tests/support/aws_standin.h"
#include "vi_mgr_runtime.pb.h"

namespace kuv::bench {

inline constexpr char kAwsRegion[] = "us-west-2";
inline constexpr char kAwsKeyId[] = "AKIDBENCH";
inline constexpr char kAwsSecret[] = "bench-secret";
inline constexpr char kAwsVpc[] = "vpc-1";
// The SE instance "i-se1" (SE id "se-i-se1") and its data interface, of
// the first cloud.
inline constexpr char kAwsSeMac[] = "02:00:00:00:00:51";
inline constexpr char kAwsSeId[] = "se-i-se1";

// The SE of the k-th cloud (k from 0): instance "i-se<k+1>", SE id
// "se-i-se<k+1>", its data interface "eni-se<k+1>" and that interface's MAC.
inline std::string AwsSeId(int k) { return "se-i-se" + std::to_string(k + 1); }
inline std::string AwsSeMac(int k) {
  if (k == 0) return kAwsSeMac;
  char mac[32];
  std::snprintf(mac, sizeof mac, "02:00:00:01:%02x:%02x", (k >> 8) & 0xff, k & 0xff);
  return mac;
}

// The stand-in's state at the start of every round: one VPC and subnet, and
// per cloud (uuids in order, the first being the `first`-th cloud) an SE
// instance tagged as that cloud's with its own data interface, as every
// cloud has its own SEs.
inline auto AwsBaselineFor(std::vector<std::string> clouds, size_t first = 0) {
  return [clouds = std::move(clouds), first](testing::AwsStandin::State& s) {
    s = testing::AwsStandin::State();
    s.vpcs.push_back({kAwsVpc, "10.0.0.0/8", "default"});
    s.subnets.push_back({"subnet-vip", kAwsVpc, "10.0.0.0/8", "us-west-2a", "available", {}});
    for (size_t i = 0; i < clouds.size(); ++i) {
      const size_t k = first + i;
      const std::string n = std::to_string(k + 1);
      char ip[32];
      std::snprintf(ip, sizeof ip, "10.255.%zu.%zu", (k + 5) / 250, 1 + (k + 5) % 250);
      s.enis.push_back({"eni-se" + n, "subnet-vip", kAwsVpc, "se data", AwsSeMac(static_cast<int>(k)), ip, {}, {}});
      s.instances.push_back(
          {"i-se" + n, kAwsVpc, "us-west-2a", 16, {{"KUVCLOUD_UUID", clouds[i]}}, {"eni-se" + n}, {}});
    }
  };
}

// The stand-in, knowing the key, in the baseline state of no cloud.
inline std::unique_ptr<testing::AwsStandin> StartAwsStandin() {
  std::string err;
  auto aws = testing::AwsStandin::Start(kAwsRegion, &err);
  if (!aws) Fail("AWS stand-in: " + err);
  aws->AddKey(kAwsKeyId, kAwsSecret);
  aws->WithState(AwsBaselineFor({}));
  return aws;
}

// The agents' way to the stand-in.
inline controller::cloudconnector::AwsAgentOptions AwsAgentOptionsFor(const testing::AwsStandin& aws) {
  controller::cloudconnector::AwsAgentOptions a;
  a.access.ca_file = aws.ca_file();
  a.access.ec2 = {"https", "127.0.0.1", aws.port()};
  a.access.sts = a.access.ec2;
  return a;
}

// A plain signed client of the stand-in, as the agents' client signs.
inline controller::cloudconnector::aws::AwsApi PlainAwsClient(const testing::AwsStandin& aws) {
  controller::cloudconnector::aws::ApiOptions o;
  o.region = kAwsRegion;
  o.ca_file = aws.ca_file();
  o.ec2 = {"https", "127.0.0.1", aws.port()};
  return controller::cloudconnector::aws::AwsApi(o, {kAwsKeyId, kAwsSecret, "", {}});
}

// Saves an AWS cloud of the stand-in's key, region and VPC and tells the
// role about it.
inline void SaveAwsCloud(infra::Datastore& ds, const std::string& uuid) {
  ::Cloud c;
  c.set_uuid(uuid);
  c.set_name(uuid);
  c.set_vtype(::CLOUD_AWS);
  c.set_tenant_uuid("admin");
  auto* aws_cfg = c.mutable_aws_configuration();
  aws_cfg->set_access_key_id(kAwsKeyId);
  aws_cfg->set_secret_access_key(kAwsSecret);
  aws_cfg->set_region(kAwsRegion);
  aws_cfg->set_vpc_id(kAwsVpc);
  if (!ds.Save("cloud", uuid, &c, nullptr).ok() || !ds.DbNotify("Cloud", "", uuid, false, false, false).ok()) {
    Fail("save cloud " + uuid);
  }
}

// Saves the VM record of the k-th cloud's SE, as every SE of a cloud has
// one (no security group of its own: an attach changes none).
inline void SaveAwsSeVm(infra::Datastore& ds, int k) {
  const std::string instance = "i-se" + std::to_string(k + 1);
  ::VIMgrSEVMRuntime vm;
  vm.set_type(::CLOUD_AWS);
  vm.set_uuid("sevm-" + instance);
  vm.set_name(instance);
  vm.set_managed_object_id(instance);
  if (!ds.Save("vimgrsevm", vm.uuid(), nullptr, &vm).ok()) Fail("save the VM record of " + instance);
}

// Waits up to 30 s for the cloud's agent to be ready.
inline void WaitForAgent(const std::string& uuid) {
  for (int tries = 0;; ++tries) {
    auto agent = controller::cloudconnector::GetCloudAgent(uuid);
    if (agent != nullptr && controller::cloudconnector::AgentReady(*agent)) return;
    if (tries > 600) Fail("agent of " + uuid + " not ready");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace kuv::bench
