// The test stack of the cloud connector's role with its AWS agents: the
// stores of a worker (real redis servers), a Datastore over them, one task
// queue serving the role's service and the recording stand-ins of
// "SeResMgrService" and "NetworkMgrService", the stand-in event listener,
// and the local AWS stand-in, which every AWS agent reaches with the keys
// it knows. The role starts once per process with the AWS agent factory.
//
// Each test starts from the same AWS state (Baseline) and the same
// datastore objects; the AWS cloud "cloud-aws" (named "aws-one") is made
// ready once and serves the tests that go through the service.
#pragma once

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "cloud_objects.pb.h"
#include "controller/cloudconnector/aws/aws_agent.h"
#include "controller/cloudconnector/cloudconnector.h"
#include "controller/cloudconnector/datastore_client.h"
#include "controller/cloudconnector/events.h"
#include "controller/cloudconnector/notification.h"
#include "controller/cloudconnector/rpc_caller.h"
#include "controller/cloudconnector/task_scheduler.h"
#include "controller/cloudconnector/vip_ledger.h"
#include "infra/datastore.h"
#include "infra/notification_infra.h"
#include "infra/paths.h"
#include "infra/service_state_info.h"
#include "infra/taskqueue.h"
#include "rpc/kuvrpc.h"
#include "se.pb.h"
#include "se_group.pb.h"
#include "se_log.pb.h"
#include "se_res_mgr_rpc.pb.h"
#include "se_runtime.pb.h"
#include "tests/support/aws_standin.h"
#include "tests/support/event_listener.h"
#include "tests/support/fixed_discovery.h"
#include "tests/support/service_standin.h"
#include "tests/support/taskqueue_stack.h"
#include "tests/support/text_proto.h"
#include "tests/support/wait.h"
#include "tests/support/worker_stack.h"
#include "tests/cloudconnector/role_stack.h"
#include "vi_mgr_runtime.pb.h"
#include "vs.pb.h"
#include "vs_runtime.pb.h"

namespace kuv::cc_aws_test {

namespace cc = controller::cloudconnector;
using testing::AwsStandin;
using namespace std::chrono_literals;

inline constexpr char kCloud[] = "cloud-aws";
inline constexpr char kCloudName[] = "aws-one";
inline constexpr char kKeyId[] = "AKIDAWSTEST";
inline constexpr char kSecret[] = "aws-test-secret-value";
inline constexpr char kSeMac[] = "02:00:00:00:00:51";
inline constexpr char kSe2Mac[] = "02:00:00:00:00:52";

using testing::Text;

// The AWS state each test starts from: VPC vpc-1 (10.0.0.0/16) with
//   subnet-mgmt  10.0.0.0/24 us-west-2a  Name "mgmt-a" (management of 2a)
//   subnet-vip   10.0.1.0/24 us-west-2a  (VIPs, parking eni-park)
//   subnet-b     10.0.2.0/24 us-west-2b  (a zone the cloud does not use)
// the SE instance i-se1 (eni-se1, MAC kSeMac, 10.0.1.5) with its own group
// sg-se1 tagged "kuv-se-i-se1", the SE i-se2 (eni-se2, MAC kSe2Mac,
// 10.0.1.6) whose only group is the shared sg-shared, the parking interface
// of subnet-vip holding the parked VIP 10.0.1.100, and route tables: the
// main one (local only) and rtb-pub with subnet-vip and
// a default route to an internet gateway.
inline void Baseline(AwsStandin::State& s) {
  s = AwsStandin::State();
  s.vpcs.push_back({"vpc-1", "10.0.0.0/16", "default"});
  s.subnets.push_back({"subnet-mgmt", "vpc-1", "10.0.0.0/24", "us-west-2a", "available", {{"Name", "mgmt-a"}}});
  s.subnets.push_back({"subnet-vip", "vpc-1", "10.0.1.0/24", "us-west-2a", "available", {}});
  s.subnets.push_back({"subnet-b", "vpc-1", "10.0.2.0/24", "us-west-2b", "available", {}});
  s.enis.push_back({"eni-se1", "subnet-vip", "vpc-1", "se data", kSeMac, "10.0.1.5", {}, {}});
  s.enis.push_back({"eni-se2", "subnet-vip", "vpc-1", "se data", kSe2Mac, "10.0.1.6", {}, {}});
  s.enis.push_back({"eni-park", "subnet-vip", "vpc-1", "Kuv Parking Network Interface", "02:00:00:00:00:99",
                    "10.0.1.4", {"10.0.1.100"}, {{"Name", "KuvVipParking"}, {"KUVCLOUD_UUID", kCloud}}});
  s.groups.push_back({"sg-se1", "se1", "SE group", "vpc-1", {{"Name", "kuv-se-i-se1"}},
                      {{"tcp", 8080, 8080, "0.0.0.0/0"},
                       {"-1", 0, 0, "0.0.0.0/0"},
                       {"icmp", -1, -1, "0.0.0.0/0"},
                       {"tcp", 22, 22, "0.0.0.0/0"}}});
  s.groups.push_back({"sg-shared", "shared", "shared group", "vpc-1", {}, {{"tcp", 8080, 8080, "0.0.0.0/0"}}});
  s.instances.push_back({"i-se1", "vpc-1", "us-west-2a", 16, {{"KUVCLOUD_UUID", kCloud}}, {"eni-se1"}, {"sg-se1"}});
  s.instances.push_back({"i-se2", "vpc-1", "us-west-2a", 16, {{"KUVCLOUD_UUID", kCloud}}, {"eni-se2"}, {"sg-shared"}});
  s.route_tables.push_back({"rtb-main", "vpc-1", {{true, ""}}, {{"10.0.0.0/16", "local"}}});
  s.route_tables.push_back(
      {"rtb-pub", "vpc-1", {{false, "subnet-vip"}}, {{"10.0.0.0/16", "local"}, {"0.0.0.0/0", "igw-1"}}});
  s.zones = {"us-west-2a", "us-west-2b"};
}

// The cloud's configuration: keys, region, VPC and zone 2a with its
// management network named "mgmt-a".
inline ::Cloud AwsCloud(const std::string& uuid, const std::string& name, const std::string& extra_aws = "") {
  return Text<::Cloud>("uuid: \"" + uuid + "\" name: \"" + name +
                       "\" vtype: CLOUD_AWS tenant_uuid: \"admin\" aws_configuration { access_key_id: \"" + kKeyId +
                       "\" secret_access_key: \"" + kSecret +
                       "\" region: \"us-west-2\" vpc_id: \"vpc-1\" zones { availability_zone: \"us-west-2a\" "
                       "mgmt_network_name: \"mgmt-a\" } " +
                       extra_aws + " }");
}

class Stack : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (tq_ != nullptr) return;
    std::string err;
    aws_ = AwsStandin::Start("us-west-2", &err).release();
    ASSERT_NE(aws_, nullptr) << err;
    aws_->AddKey(kKeyId, kSecret);
    aws_->WithState(Baseline);

    testing::CcRoleStack role;
    ASSERT_NO_FATAL_FAILURE(testing::StartCcRoleStack(
        "cc-aws", {{"SeResMgrService", {"se_res_mgr"}}, {"NetworkMgrService", {"network_mgr"}}}, nullptr, &role));
    listener_ = role.listener;
    stack_ = role.stack;
    ds_ = new std::shared_ptr<infra::Datastore>(role.ds);
    dsclient_ = new std::shared_ptr<cc::DatastoreClient>(std::make_shared<cc::DatastoreClientImpl>(*ds_));
    standin_ = role.standin;
    tq_ = role.tq;
    notif_ = role.notif;
    auto infra = std::make_shared<cc::CcNotificationInfraImpl>(*notif_, role.state);

    rpc_ = new std::shared_ptr<cc::CCRpcCaller>(std::make_shared<cc::CCRpcCallerImpl>());
    cc::CloudConnectorOptions options;
    options.new_agent = cc::AwsAgentFactory(AgentOptions());
    options.ds = *dsclient_;
    options.rpc = *rpc_;
    options.notif_infra = infra;
    options.reconcile_period = 1h;  // reconciles are queued by the tests
    options.discovery_period = 1h;
    options.update_vip_attempts = 20;
    options.update_vip_poll = 20ms;
    options.update_vip_sleep = 100ms;
    // Fewer than the tests' callers can wait at once: of one cloud, and of
    // all (room for two clouds); a call finding none waits up to the
    // patience while no answer ends.
    options.max_cloud_reads = 4;
    options.max_cloud_reads_total = 8;
    options.cloud_read_patience = 2s;
    options.cloud_yield_patience = 1s;
    service_ = &cc::Initialize(*notif_, std::move(options));
    testing::StopCcRoleAtEnd::Set(service_);
    tq_->Run();

    SaveObjects();
    SaveCloud(AwsCloud(kCloud, kCloudName));
    ASSERT_TRUE(testing::WaitFor([] {
      auto agent = cc::GetCloudAgent(kCloud);
      return agent != nullptr && cc::AgentReady(*agent);
    }, 30s)) << "the AWS cloud did not become ready";
  }

  void SetUp() override {
    ASSERT_NE(tq_, nullptr) << "the stack did not start";
    aws_->WithState(Baseline);
    aws_->ClearRequests();
    standin_->Clear();
    SaveObjects();
    // What earlier tests' reconciles found, and what their services used
    // of the SEs, stays with them.
    cc::GetVipLedger().ForgetCloud(kCloud);
  }

  // Short pauses, the stand-in's endpoints and authority.
  static cc::AwsAgentOptions AgentOptions() {
    cc::AwsAgentOptions a;
    a.access.ca_file = aws_->ca_file();
    a.access.backoff_base = 1ms;
    a.access.ec2 = {"https", "127.0.0.1", aws_->port()};
    a.access.sts = {"https", "127.0.0.1", aws_->port()};
    a.access.metadata = {"http", "127.0.0.1", aws_->metadata_port()};
    a.access_retry_wait = 100ms;
    a.task_timing.assign_wait = 50ms;
    a.task_timing.sg_wait = 50ms;
    // The tests' clouds are met first by this process: no earlier process
    // handed anything out.
    a.parking_hold_after_start = 0ms;
    // An owed release is made by the first reconciles after it was owed.
    a.task_timing.owed_release_hold = 0ms;
    // A release held back by its service's state is said at its second
    // look, and not again within a test.
    a.task_timing.held_lines = {0ms, 1h};
    return a;
  }

  // The SEs of the tests in the datastore: se-i-se1 and se-i-se2 in SE
  // group "seg-1" (data and management access ALL), their VM runtimes with
  // a security group, and no virtual service.
  static void SaveObjects() {
    SaveSe("i-se1", "seg-1", "cookie-se1");
    SaveSe("i-se2", "seg-1", "cookie-se2");
    SaveGroup("seg-1", "");
    SaveSeVm("i-se1", "sg-se1");
    SaveSeVm("i-se2", "sg-shared");
    auto keys = (*ds_)->GetAllKeys("virtualservice");
    if (keys.ok()) {
      for (const auto& k : *keys) (void)(*ds_)->Delete("virtualservice", k);
    }
  }
  static void SaveSe(const std::string& id, const std::string& group, const std::string& cookie) {
    auto se = Text<::ServiceEngine>("uuid: \"se-" + id + "\" name: \"" + id + "\" se_group_uuid: \"" + group + "\"");
    auto rt = Text<::ServiceEngineRuntime>("uuid: \"se-" + id + "\" vcenter_rm_cookie: \"" + cookie + "\"");
    ASSERT_TRUE((*ds_)->Save("serviceengine", "se-" + id, &se, &rt).ok());
  }
  static void SaveGroup(const std::string& uuid, const std::string& access) {
    auto g = Text<::ServiceEngineGroup>("uuid: \"" + uuid + "\" name: \"" + uuid + "\" " + access);
    ASSERT_TRUE((*ds_)->Save("serviceenginegroup", uuid, &g, nullptr).ok());
  }
  static void SaveSeVm(const std::string& id, const std::string& group) {
    auto vm = Text<::VIMgrSEVMRuntime>("type: CLOUD_AWS uuid: \"sevm-" + id + "\" name: \"" + id +
                                       "\" managed_object_id: \"" + id + "\" security_group_uuid: \"" + group + "\"");
    ASSERT_TRUE((*ds_)->Save("vimgrsevm", "sevm-" + id, nullptr, &vm).ok());
  }
  static void SaveCloud(const ::Cloud& cloud) {
    ASSERT_TRUE((*ds_)->Save("cloud", cloud.uuid(), &cloud, nullptr).ok());
    ASSERT_TRUE((*ds_)->DbNotify("Cloud", "", cloud.uuid(), false, false, false).ok());
  }
  static void DeleteCloud(const std::string& uuid) {
    ASSERT_TRUE((*ds_)->Delete("cloud", uuid).ok());
    ASSERT_TRUE((*ds_)->DbNotify("Cloud", "", uuid, true, false, false).ok());
  }
  // Saves the cloud and waits until its agent is ready.
  static void SaveReadyCloud(const ::Cloud& cloud) {
    ASSERT_NO_FATAL_FAILURE(SaveCloud(cloud));
    ASSERT_TRUE(testing::WaitFor(
        [&] {
          auto agent = cc::GetCloudAgent(cloud.uuid());
          return agent != nullptr && cc::AgentReady(*agent);
        },
        30s))
        << cloud.uuid() << " did not become ready";
  }

 public:
  // One call of the service through the task-queue client.
  template <class Reply>
  static Reply Call(const std::string& method, const google::protobuf::Message& req) {
    return testing::CcCall<Reply>(tq_, method, req);
  }

 protected:
  // The events about the cloud name that arrived after the first `seen`
  // frames, once at least n did (fewer at the limit).
  static std::vector<::EventLog> EventsAfter(size_t seen, size_t n, const std::string& cloud_name,
                                             std::chrono::milliseconds limit = 10s) {
    return testing::CcEventsAfter(*listener_, seen, n, cloud_name, limit);
  }
  static size_t Frames() { return listener_->Frames().size(); }

  // A task queue of the test's own callers, `pool` of whom may wait at
  // once (discovery outlives it); null when it did not start.
  static std::unique_ptr<infra::Taskqueue> Callers(const std::string& name, int pool,
                                                   testing::FixedDiscovery& discovery) {
    std::string module = name;
    std::replace(module.begin(), module.end(), '-', '_');
    return testing::MakeTaskqueue({.node_uuid = name,
                                   .module_uuid = module,
                                   .pool_size = pool,
                                   .script_store_port = stack_->store().port(),
                                   .shard_port = stack_->shard().port()},
                                  discovery);
  }
  // The status question of the SE se-i-se1 to a cloud.
  static ::cc_check_se_status_req SeStatusReq(const std::string& cloud) {
    return Text<::cc_check_se_status_req>("cc_id: \"" + cloud + "\" se_vm_uuid: \"se-i-se1\"");
  }

  // The attach (detach) statuses the SE resource manager got for the
  // cookie, once at least n did.
  template <class Status>
  static std::vector<Status> Statuses(const char* method, const std::string& cookie, size_t n = 1) {
    return testing::CcStatuses<Status>(*standin_, method, cookie, n);
  }

  // The secondary addresses of an interface now.
  static std::vector<std::string> Secondaries(const std::string& eni) {
    for (const auto& e : aws_->Snapshot().enis) {
      if (e.id == eni) return e.secondary_ips;
    }
    return {};
  }
  static std::vector<AwsStandin::Rule> Rules(const std::string& group) {
    for (const auto& g : aws_->Snapshot().groups) {
      if (g.id == group) return g.rules;
    }
    return {};
  }
  // The EC2 actions received, in order.
  static std::vector<std::string> Actions() {
    std::vector<std::string> out;
    for (const auto& r : aws_->Requests()) {
      if (r.face == "ec2") out.push_back(r.action);
    }
    return out;
  }

  // Queues a reconcile of the ready cloud and waits until it ended.
  static void ReconcileNow() {
    std::mutex mu;
    std::condition_variable cv;
    bool ran = false;
    service_->QueueReconcile(std::dynamic_pointer_cast<cc::AwsAgent>(cc::GetCloudAgent(kCloud)),
                             std::make_shared<cc::ReconcileTicket>([&](bool, bool) {
                               std::lock_guard lock(mu);
                               ran = true;
                               cv.notify_all();
                             }));
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return ran; })) << "the reconcile did not end";
  }

  // The per-cloud log of a cloud name, as written so far.
  static std::string AgentLogText(const std::string& cloud_name) {
    std::ifstream in(infra::SystemPath("/var/log/upstart/" + cc::AgentLogFileName(cloud_name)));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static inline testing::WorkerStack* stack_ = nullptr;
  static inline AwsStandin* aws_ = nullptr;
  static inline std::shared_ptr<infra::Datastore>* ds_ = nullptr;
  static inline std::shared_ptr<cc::DatastoreClient>* dsclient_ = nullptr;
  static inline std::shared_ptr<cc::CCRpcCaller>* rpc_ = nullptr;
  static inline infra::Taskqueue* tq_ = nullptr;
  static inline infra::NotificationInfra* notif_ = nullptr;
  static inline testing::RecordingServices* standin_ = nullptr;
  static inline testing::EventListenerStub* listener_ = nullptr;
  static inline cc::CloudConnectorService* service_ = nullptr;
};

}  // namespace kuv::cc_aws_test
