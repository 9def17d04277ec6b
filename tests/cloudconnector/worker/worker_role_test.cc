// kuv-worker in the cloudconnectorgo role, as an operator starts it: a
// separate process on the test's stores, reaching the local AWS stand-in
// through the endpoint overrides and trusting its authority as the system
// bundle under the root prefix. The test process plays the SE resource
// manager and calls the role's service over the task queue.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "cloud_connector_rpc.pb.h"
#include "cloud_objects.pb.h"
#include "infra/envelope.h"
#include "infra/redis_client.h"
#include "se.pb.h"
#include "se_group.pb.h"
#include "se_res_mgr_rpc.pb.h"
#include "se_runtime.pb.h"
#include "taskqueue.pb.h"
#include "system.pb.h"
#include "tests/cloudconnector/role_stack.h"
#include "absl/cleanup/cleanup.h"
#include "tests/support/aws_standin.h"
#include "tests/support/clock_shift.h"
#include "tests/support/frozen.h"
#include "tests/support/in_flight.h"
#include "tests/support/listening_port.h"
#include "tests/support/process.h"
#include "tests/support/wait.h"
#include "tests/support/worker_stack.h"
#include "tests/support/test_paths.h"
#include "tests/support/text_proto.h"
#include "vi_mgr_runtime.pb.h"
#include "vs.pb.h"
#include "vs_runtime.pb.h"

namespace kuv::cc_worker_test {
namespace {

using testing::AwsStandin;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr char kCloud[] = "cloud-worker";
constexpr char kKeyId[] = "AKIDWORKERTEST";
constexpr char kSecret[] = "worker-test-secret";
constexpr char kSeMac[] = "02:00:00:00:00:51";

void Baseline(AwsStandin::State& s) {
  s = AwsStandin::State();
  s.vpcs.push_back({"vpc-1", "10.0.0.0/16", "default"});
  s.subnets.push_back({"subnet-vip", "vpc-1", "10.0.1.0/24", "us-west-2a", "available", {}});
  s.enis.push_back({"eni-se1", "subnet-vip", "vpc-1", "se data", kSeMac, "10.0.1.5", {}, {}});
  s.instances.push_back({"i-se1", "vpc-1", "us-west-2a", 16, {{"KUVCLOUD_UUID", kCloud}}, {"eni-se1"}, {}});
}

class WorkerRole : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (role_ != nullptr) return;
    std::string err;
    aws_ = AwsStandin::Start("us-west-2", &err).release();
    ASSERT_NE(aws_, nullptr) << err;
    aws_->AddKey(kKeyId, kSecret);
    auto* role = new testing::CcRoleStack();
    ASSERT_NO_FATAL_FAILURE(testing::StartCcWorkerStack("cc-worker", "cc_worker_test", *aws_, role));
    ::Cloud cloud;
    cloud.set_uuid(kCloud);
    cloud.set_name("worker");
    cloud.set_vtype(::CLOUD_AWS);
    cloud.set_tenant_uuid("admin");
    auto* aws = cloud.mutable_aws_configuration();
    aws->set_access_key_id(kKeyId);
    aws->set_secret_access_key(kSecret);
    aws->set_region("us-west-2");
    aws->set_vpc_id("vpc-1");
    ASSERT_TRUE(role->ds->Save("cloud", kCloud, &cloud, nullptr).ok());
    role_ = role;
  }

  void SetUp() override {
    ASSERT_NE(role_, nullptr) << "the stack did not start";
    aws_->WithState(Baseline);
    aws_->SetDelay("AssignPrivateIpAddresses", 0ms);
    role_->standin->Clear();
  }
  void TearDown() override { testing::KillAndReap(pid_); }

  // Starts the worker and waits until its cloud answers as ready.
  void StartWorker(const std::string& log, const std::vector<std::string>& args,
                   const std::vector<std::string>& extra_env = {}) {
    ASSERT_NO_FATAL_FAILURE(testing::StartCcWorker(*role_, *aws_, kCloud, log, args, extra_env, &pid_));
  }

  // Queues the attach of `vip` to the SE's interface; its status comes
  // with `cookie`.
  void Attach(const std::string& vip, const std::string& cookie) {
    ::cc_attach_ip_req req;
    req.set_cc_id(kCloud);
    req.set_mac_addr(kSeMac);
    req.set_se_vm_uuid("i-se1");
    req.set_is_primary(true);
    req.set_vs_uuid("vs-" + cookie);
    req.set_cookie(cookie);
    req.mutable_ip_pfx()->mutable_ip_addr()->set_addr(vip);
    req.mutable_ip_pfx()->mutable_ip_addr()->set_type(::V4);
    req.mutable_ip_pfx()->set_mask(32);
    const ::cc_rsp rsp = testing::CcCall<::cc_rsp>(role_->tq, "cc_attach_ip", req);
    ASSERT_EQ(rsp.ret_status(), ::SYSERR_SUCCESS) << rsp.ret_string();
  }

  // The attach of `vip` as a caller would have queued it `age` ago by the
  // store's clock (the task's header says when): the reply, once it came.
  // Without `answered`, the attach is expected to be dropped unrun, its
  // caller being gone: taken and dropped, and no reply comes.
  static ::cc_rsp AttachQueuedAgo(const std::string& vip, const std::string& cookie, std::chrono::seconds age,
                                  bool answered = true) {
    ::cc_attach_ip_req req;
    req.set_cc_id(kCloud);
    req.set_mac_addr(kSeMac);
    req.set_se_vm_uuid("i-se1");
    req.set_is_primary(true);
    req.set_vs_uuid("vs-" + cookie);
    req.set_cookie(cookie);
    req.mutable_ip_pfx()->mutable_ip_addr()->set_addr(vip);
    req.mutable_ip_pfx()->mutable_ip_addr()->set_type(::V4);
    req.mutable_ip_pfx()->set_mask(32);
    const std::string queue = "cloud_connector_go";
    const std::string callback = "q-queued-ago-" + cookie;
    ::TaskBase task;
    task.set_uuid("t-" + cookie);
    task.set_sender_node_uuid("caller-node");
    task.set_type(::TASK_TYPE_REQUEST);
    task.mutable_request()->set_method(0);
    task.mutable_request()->set_method_name("cc_attach_ip");
    task.mutable_request()->set_request_data(*infra::ProtobufSerialize(&req));
    task.mutable_request()->set_callback_queue(callback);
    infra::RedisClient raw(role_->stack->shard().host(), role_->stack->shard().port());
    auto time = raw.Do({"TIME"});
    EXPECT_TRUE(time.ok() && time->elements.size() == 2);
    if (!time.ok() || time->elements.size() != 2) return {};
    const int64_t now_ms = std::stoll(time->elements[0].str) * 1000 + std::stoll(time->elements[1].str) / 1000;
    const std::string header = absl::StrFormat(R"({"type":1,"sent_ms":%d})", now_ms - age.count() * 1000);
    EXPECT_TRUE(raw.Do({"RPUSH", "q:" + queue, task.uuid(), header, task.SerializeAsString()}).ok());
    auto targets = raw.Do({"HGET", "qmeta:" + queue, "targets"});
    EXPECT_TRUE(targets.ok() && !targets->str.empty());
    if (targets.ok()) {
      for (absl::string_view list : absl::StrSplit(targets->str, '\n', absl::SkipEmpty())) {
        EXPECT_TRUE(raw.Do({"LPUSH", std::string(list), "q:" + queue}).ok());
      }
    }
    ::cc_rsp reply;
    if (!answered) {
      const auto length = [&](const std::string& list) {
        auto r = raw.Do({"LLEN", list});
        return r.ok() ? r->integer : -1;
      };
      EXPECT_TRUE(testing::WaitFor(
          [&] { return length("q:" + queue) == 0 && testing::InFlightCount(raw, queue) == 0; }, 30s));
      EXPECT_EQ(length("q:" + callback), 0) << "the dropped attach was answered";
      return reply;
    }
    auto popped = raw.BRPop(std::vector<std::string>{"q:" + callback}, 30s);
    EXPECT_TRUE(popped.ok()) << popped.status();
    ::TaskBase answer;
    if (popped.ok() && answer.ParseFromString(popped->second)) {
      EXPECT_TRUE(infra::ProtobufParse(answer.response().response_data(), &reply).ok());
    }
    return reply;
  }

  // Queues the attach of `vip` as a caller would have queued it `age` ago
  // (by the store's clock), without waiting: the reply comes on the
  // returned queue (see Reply).
  static std::string QueueAttach(const std::string& cloud, const std::string& vip, const std::string& cookie,
                                 std::chrono::seconds age = 0s) {
    ::cc_attach_ip_req req;
    req.set_cc_id(cloud);
    req.set_mac_addr(kSeMac);
    req.set_se_vm_uuid("i-se1");
    req.set_is_primary(true);
    req.set_vs_uuid("vs-" + cookie);
    req.set_cookie(cookie);
    req.mutable_ip_pfx()->mutable_ip_addr()->set_addr(vip);
    req.mutable_ip_pfx()->mutable_ip_addr()->set_type(::V4);
    req.mutable_ip_pfx()->set_mask(32);
    const std::string queue = "cloud_connector_go";
    const std::string callback = "q-queued-" + cookie;
    ::TaskBase task;
    task.set_uuid("t-" + cookie);
    task.set_sender_node_uuid("caller-node");
    task.set_type(::TASK_TYPE_REQUEST);
    task.mutable_request()->set_method(0);
    task.mutable_request()->set_method_name("cc_attach_ip");
    task.mutable_request()->set_request_data(*infra::ProtobufSerialize(&req));
    task.mutable_request()->set_callback_queue(callback);
    infra::RedisClient raw(role_->stack->shard().host(), role_->stack->shard().port());
    auto time = raw.Do({"TIME"});
    EXPECT_TRUE(time.ok() && time->elements.size() == 2);
    if (!time.ok() || time->elements.size() != 2) return callback;
    const int64_t now_ms = std::stoll(time->elements[0].str) * 1000 + std::stoll(time->elements[1].str) / 1000;
    const std::string header = absl::StrFormat(R"({"type":1,"sent_ms":%d})", now_ms - age.count() * 1000);
    EXPECT_TRUE(raw.Do({"RPUSH", "q:" + queue, task.uuid(), header, task.SerializeAsString()}).ok());
    auto targets = raw.Do({"HGET", "qmeta:" + queue, "targets"});
    EXPECT_TRUE(targets.ok() && !targets->str.empty());
    if (targets.ok()) {
      for (absl::string_view list : absl::StrSplit(targets->str, '\n', absl::SkipEmpty())) {
        EXPECT_TRUE(raw.Do({"LPUSH", std::string(list), "q:" + queue}).ok());
      }
    }
    return callback;
  }
  // The reply on a queue QueueAttach returned, once it came within `limit`.
  static std::optional<::cc_rsp> Reply(const std::string& callback, std::chrono::seconds limit) {
    infra::RedisClient raw(role_->stack->shard().host(), role_->stack->shard().port());
    auto popped = raw.BRPop(std::vector<std::string>{"q:" + callback}, limit);
    if (!popped.ok()) return std::nullopt;
    ::cc_rsp reply;
    ::TaskBase answer;
    if (!answer.ParseFromString(popped->second) ||
        !infra::ProtobufParse(answer.response().response_data(), &reply).ok()) {
      return std::nullopt;
    }
    return reply;
  }

  // Stops the worker as an operator does, and waits for its end.
  void StopWorker() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    EXPECT_EQ(WaitExit(30s), 0);
  }

  // Allocations need the zone's management network: the cloud's object
  // names it; *plain is what it was.
  static void AllowAllocations(::Cloud* plain) {
    ::Cloud cloud;
    ASSERT_TRUE(role_->ds->Get("cloud", kCloud, &cloud, nullptr).ok());
    *plain = cloud;
    auto* zone = cloud.mutable_aws_configuration()->add_zones();
    zone->set_availability_zone("us-west-2a");
    zone->set_mgmt_network_name("subnet-vip");
    ASSERT_TRUE(role_->ds->Save("cloud", kCloud, &cloud, nullptr).ok());
  }

  // An update of the service that asks for a VIP in subnet-vip.
  static ::cc_update_vip_rsp AllocateVip(const std::string& vs) {
    ::cc_update_vip_req req;
    req.set_cc_id(kCloud);
    req.set_tenant_uuid("admin");
    req.set_vs_uuid(vs);
    req.mutable_new_()->set_vip_subnet("subnet-vip");
    req.mutable_new_()->set_alloc_vip(true);
    return testing::CcCall<::cc_update_vip_rsp>(role_->tq, "cc_update_vip", req);
  }

  // Whether the address is a secondary address of the interface.
  static bool On(const std::string& eni, const std::string& vip) {
    for (const auto& e : aws_->Snapshot().enis) {
      if (e.id == eni) return std::find(e.secondary_ips.begin(), e.secondary_ips.end(), vip) != e.secondary_ips.end();
    }
    return false;
  }

  // vs-<n> with the VIP, served by the SE of the interface with `mac`.
  static absl::Status SaveVs(const std::string& uuid, const std::string& vip, const std::string& se,
                             const std::string& mac) {
    auto vs = testing::Text<::VirtualService>("uuid: \"" + uuid + "\" name: \"" + uuid +
                                              "\" tenant_uuid: \"admin\" cloud_uuid: \"" + kCloud +
                                              "\" services { port: 80 } vip { vip_id: \"0\" ip_address { addr: \"" +
                                              vip + "\" type: V4 } }");
    auto rt = testing::Text<::VirtualServiceRuntime>("uuid: \"" + uuid + "\" vip_runtime { vip_id: \"0\" se_list { se_uuid: \"" +
                                                     se + "\" vip_intf_mac: \"" + mac + "\" } }");
    return role_->ds->Save("virtualservice", uuid, &vs, &rt);
  }

  // The exit status once the worker ended within `limit`; -1 otherwise.
  int WaitExit(std::chrono::seconds limit) {
    int status = 0;
    if (!testing::WaitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static inline AwsStandin* aws_ = nullptr;
  static inline testing::CcRoleStack* role_ = nullptr;
  pid_t pid_ = -1;
};

// Stopped with SIGTERM right after it accepted attaches whose EC2 calls
// take a few seconds, the worker carries them out and reports each before
// it exits 0.
TEST_F(WorkerRole, APlainStopCarriesOutAndReportsTheAcceptedAttaches) {
  const std::string log = (role_->stack->root() / "cc-stop.log").string();
  ASSERT_NO_FATAL_FAILURE(StartWorker(log, {}));
  aws_->SetDelay("AssignPrivateIpAddresses", 3s);
  ASSERT_NO_FATAL_FAILURE(Attach("10.0.1.50", "stop-attach-1"));
  ASSERT_NO_FATAL_FAILURE(Attach("10.0.1.51", "stop-attach-2"));
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(WaitExit(30s), 0) << testing::ReadText(log);
  for (const char* cookie : {"stop-attach-1", "stop-attach-2"}) {
    const auto statuses = testing::CcStatuses<::SeVmAttachIpStatus>(*role_->standin, "NotifySeVmAttachIpStatus",
                                                                    cookie, 1);
    ASSERT_EQ(statuses.size(), 1u) << cookie << "\n" << testing::ReadText(log);
    EXPECT_EQ(statuses[0].syserr(), ::SYSERR_SUCCESS) << statuses[0].status_string();
  }
  const std::string text = testing::ReadText(log);
  EXPECT_THAT(text, HasSubstr("stopping (signal 15)"));
  EXPECT_THAT(text, HasSubstr("cloud connector: stopped: every accepted request finished"));
}

// Work that EC2 holds past the grace does not hold the stop: the worker
// exits 0 at the grace's end and says which cloud's work it left.
TEST_F(WorkerRole, APlainStopEndsAtTheGraceAndNamesTheCloudLeftUnfinished) {
  const std::string log = (role_->stack->root() / "cc-stop-grace.log").string();
  ASSERT_NO_FATAL_FAILURE(StartWorker(log, {"--stop_grace_secs=1"}));
  aws_->SetDelay("AssignPrivateIpAddresses", 8s);
  ASSERT_NO_FATAL_FAILURE(Attach("10.0.1.60", "grace-attach"));
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(WaitExit(6s), 0) << testing::ReadText(log);
  EXPECT_THAT(testing::ReadText(log),
              HasSubstr("cloud connector: stopping with work unfinished: 0 calls held, requests or tasks of clouds "
                        "[cloud-worker]"));
  aws_->SetDelay("AssignPrivateIpAddresses", 0ms);
}

// A stop whose grace ends while EC2 still holds an attach's move: the
// worker still exits 0 at the grace, and each accepted attach gets one
// status that says what was done: the one whose move was cut, and the one
// queued behind it that never began.
TEST_F(WorkerRole, APlainStopThatCutsAttachesShortSendsTheStatusOfEach) {
  const std::string log = (role_->stack->root() / "cc-stop-cut.log").string();
  ASSERT_NO_FATAL_FAILURE(StartWorker(log, {"--stop_grace_secs=2"}));
  aws_->SetDelay("AssignPrivateIpAddresses", 8s);
  ASSERT_NO_FATAL_FAILURE(Attach("10.0.1.70", "cut-running"));
  // Its task has begun (it looked at the interface before the move).
  ASSERT_TRUE(testing::WaitForText(log, "Eni eni-se1 private ip", 20s)) << testing::ReadText(log);
  ASSERT_NO_FATAL_FAILURE(Attach("10.0.1.71", "cut-queued"));
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(WaitExit(10s), 0) << testing::ReadText(log);
  const struct {
    const char* cookie;
    const char* text;
  } wants[] = {
      {"cut-running", "not carried out whole: the cloud connector stopped while its work ran"},
      {"cut-queued", "not carried out: the cloud connector stopped before its work began"},
  };
  for (const auto& w : wants) {
    const auto statuses =
        testing::CcStatuses<::SeVmAttachIpStatus>(*role_->standin, "NotifySeVmAttachIpStatus", w.cookie, 1);
    ASSERT_EQ(statuses.size(), 1u) << w.cookie << "\n" << testing::ReadText(log);
    EXPECT_EQ(statuses[0].syserr(), ::SYSERR_FAILURE);
    EXPECT_EQ(statuses[0].status_string(), w.text);
  }
  EXPECT_THAT(testing::ReadText(log),
              HasSubstr("cloud connector: the stop cut accepted work short: the status of 2 requests sent"));
  aws_->SetDelay("AssignPrivateIpAddresses", 0ms);
}

// A worker started on an objects store that holds the cloud but none of
// the virtual services whose VIPs are on the cloud's data interface (a
// store being refilled): its first reconcile, made at its start, removes
// nothing and says so at error level.
TEST_F(WorkerRole, AStartOntoAnEmptiedStoreHoldsTheSweepWithAnErrorAtTheFirstReconcile) {
  std::vector<std::string> vips;
  for (int i = 20; i < 28; ++i) vips.push_back("10.0.1." + std::to_string(i));
  aws_->WithState([&](AwsStandin::State& s) {
    s.enis.push_back({"eni-data", "subnet-vip", "vpc-1", "", "02:00:00:00:00:61", "10.0.1.60", vips,
                      {{"Name", "Kuv-Data"}, {"KUVCLOUD_UUID", kCloud}}});
    s.instances[0].enis.push_back("eni-data");
  });
  const std::string log = (role_->stack->root() / "cc-emptied.log").string();
  ASSERT_NO_FATAL_FAILURE(StartWorker(log, {}));
  const std::string line =
      "reconcile of cloud cloud-worker: sweep of 8 secondary addresses held, none removed: the objects store holds "
      "none of the virtual services on the cloud's interfaces";
  ASSERT_TRUE(testing::WaitForText(log, line, 30s)) << testing::ReadText(log);
  const std::string text = testing::ReadText(log);
  const size_t at = text.find(line);
  const size_t start = text.rfind('\n', at);
  EXPECT_EQ(text[start == std::string::npos ? 0 : start + 1], 'E') << "not at error level";
  for (const auto& e : aws_->Snapshot().enis) {
    if (e.id == "eni-data") EXPECT_EQ(e.secondary_ips, vips);
  }
}

// Whether an attach's caller has stopped waiting (70 s after the attach
// was queued) is judged in the store's clock: with the worker's own clock
// 50 s ahead of the store's, or 50 s behind, an attach queued 40 s ago is
// carried out and reported, and one queued 80 s ago is dropped unrun (the
// task queue counts it in a line, as queued before its run began) and
// never reaches EC2. (The stand-in's certificate is valid from a
// minute before it was made: a clock further behind would refuse it.)
TEST_F(WorkerRole, AnAttachsCallerCountsAsGoneByTheStoresClockWhateverTheWorkersSays) {
  int n = 0;
  for (const std::chrono::seconds shift : {50s, -50s}) {
    SCOPED_TRACE("the worker's clock " + std::to_string(shift.count()) + " s off");
    const std::string log = (role_->stack->root() / ("cc-skew-" + std::to_string(n) + ".log")).string();
    ASSERT_NO_FATAL_FAILURE(StartWorker(log, {}, testing::ShiftedClockEnv(shift)));
    aws_->ClearRequests();
    const std::string live_vip = "10.0.1." + std::to_string(70 + 2 * n);
    const std::string gone_vip = "10.0.1." + std::to_string(71 + 2 * n);
    const std::string live = "skew-live-" + std::to_string(n), gone = "skew-gone-" + std::to_string(n);
    const ::cc_rsp carried = AttachQueuedAgo(live_vip, live, 40s);
    EXPECT_EQ(carried.ret_status(), ::SYSERR_SUCCESS) << carried.ret_string() << "\n" << testing::ReadText(log);
    const auto statuses = testing::CcStatuses<::SeVmAttachIpStatus>(*role_->standin, "NotifySeVmAttachIpStatus", live, 1);
    ASSERT_EQ(statuses.size(), 1u) << testing::ReadText(log);
    EXPECT_EQ(statuses[0].syserr(), ::SYSERR_SUCCESS) << statuses[0].status_string();

    AttachQueuedAgo(gone_vip, gone, 80s, /*answered=*/false);
    EXPECT_TRUE(testing::WaitForText(log,
                                     "calls queued before this run's start were not run: the store's clock says their "
                                     "callers' waits are over",
                                     10s))
        << testing::ReadText(log);
    for (const auto& r : aws_->Requests("AssignPrivateIpAddresses")) {
      for (const auto& [name, value] : r.params) EXPECT_NE(value, gone_vip) << name;
    }
    EXPECT_TRUE(testing::CcStatuses<::SeVmAttachIpStatus>(*role_->standin, "NotifySeVmAttachIpStatus", gone).empty());
    testing::KillAndReap(pid_);
    pid_ = -1;
    ++n;
  }
}

// Stopped with SIGTERM while its cloud's refresh waits on a system proxy
// that never answers: the stop ends the refresh, and the worker exits 0
// within the grace, no stop hook overrunning it.
TEST_F(WorkerRole, APlainStopDuringARefreshThroughADeadProxyEndsWithinTheGrace) {
  const std::string log = (role_->stack->root() / "cc-stop-proxy.log").string();
  ASSERT_NO_FATAL_FAILURE(StartWorker(log, {"--stop_grace_secs=3"}));
  testing::ListeningPort hole;  // takes connections into its backlog, never answers
  ASSERT_GT(hole.port, 0);
  ::SystemConfiguration sys;
  sys.set_uuid("sys-dead-proxy");
  sys.mutable_proxy_configuration()->set_host("127.0.0.1");
  sys.mutable_proxy_configuration()->set_port(hole.port);
  absl::Cleanup forget = [&] { (void)role_->ds->Delete("systemconfiguration", sys.uuid()); };
  ASSERT_TRUE(role_->ds->Save("systemconfiguration", sys.uuid(), &sys, nullptr).ok());
  ASSERT_TRUE(role_->ds->DbNotify("SystemConfiguration", "", sys.uuid(), false, false, false).ok());
  const std::string agent_log = (role_->stack->root() / "var/log/upstart/cc_agent_go_worker.log").string();
  ASSERT_TRUE(testing::WaitForText(agent_log, "Proxy configuration changed", 20s)) << testing::ReadText(log);
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        const std::string text = testing::ReadText(agent_log);
        const size_t changed = text.rfind("Proxy configuration changed");
        return text.find("Attempting AWS access", changed) != std::string::npos;
      },
      20s));
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(WaitExit(20s), 0) << testing::ReadText(log);
  const std::string text = testing::ReadText(log);
  EXPECT_THAT(text, HasSubstr("stopping (signal 15)"));
  EXPECT_THAT(text, Not(HasSubstr("did not end within the grace"))) << text;
}

// A run paused in its start reconcile, its datastore view of the cloud's
// VIPs already read (vs-0 served by SE 1), while vs-0 moves to SE 2 and a
// second run of its uuid takes the lease over and moves the VIP there; then
// resumed as it was, or while its lease stores stay stopped (SIGSTOP) a
// moment, so that its reconcile goes on to its EC2 changes before the run
// can learn of the take-over. It makes no EC2 change by its old view (nor
// any other), and the VIP stays where its successor put it.
TEST_F(WorkerRole, ARunTakenOverInItsReconcileChangesNothingAtEc2) {
  constexpr char kSe2Mac[] = "02:00:00:00:00:52";
  constexpr char kVip[] = "10.0.1.100";
  struct Case {
    const char* name;
    std::chrono::seconds stores_stopped;
  };
  for (const Case& c : {Case{"resumed", 0s}, Case{"resumed while its stores stop 3 s", 3s}}) {
    SCOPED_TRACE(c.name);
    aws_->WithState(Baseline);
    aws_->WithState([&](AwsStandin::State& s) {
      s.enis.push_back({"eni-se2", "subnet-vip", "vpc-1", "se data", kSe2Mac, "10.0.1.6", {}, {}});
      s.instances.push_back({"i-se2", "vpc-1", "us-west-2a", 16, {{"KUVCLOUD_UUID", kCloud}}, {"eni-se2"}, {}});
      for (auto& e : s.enis) {
        if (e.id == "eni-se1") e.secondary_ips.push_back(kVip);
      }
      s.addresses.push_back({"eipalloc-7", "54.0.0.7", "eipassoc-7", "eni-se1", kVip});
    });
    auto save_vs = [&](const std::string& se, const std::string& mac) {
      auto vs = testing::Text<::VirtualService>(
          std::string("uuid: \"vs-0\" name: \"vs-0\" tenant_uuid: \"admin\" cloud_uuid: \"") + kCloud +
          "\" services { port: 80 } vip { vip_id: \"0\" ip_address { addr: \"" + kVip +
          "\" type: V4 } floating_ip { addr: \"54.0.0.7\" type: V4 } }");
      auto rt = testing::Text<::VirtualServiceRuntime>(
          "uuid: \"vs-0\" vip_runtime { vip_id: \"0\" se_list { se_uuid: \"" + se + "\" vip_intf_mac: \"" + mac +
          "\" } }");
      return role_->ds->Save("virtualservice", "vs-0", &vs, &rt);
    };
    ASSERT_TRUE(save_vs("se-i-se1", kSeMac).ok());
    absl::Cleanup forget = [&] { (void)role_->ds->Delete("virtualservice", "vs-0"); };
    auto on = [&](const std::string& eni) {
      for (const auto& e : aws_->Snapshot().enis) {
        if (e.id == eni) {
          return std::find(e.secondary_ips.begin(), e.secondary_ips.end(), kVip) != e.secondary_ips.end();
        }
      }
      return false;
    };
    // The reconcile's look at the VIP's elastic IP, right after its view of
    // the datastore, is slow to come: the run is paused in it.
    aws_->SetDelay("DescribeAddresses", 3s);
    absl::Cleanup undelay = [&] { aws_->SetDelay("DescribeAddresses", 0ms); };
    const int looked = aws_->arrivals_of("DescribeAddresses");
    const std::string first_log = (role_->stack->root() / "cc-reconcile-first.log").string();
    ASSERT_NO_FATAL_FAILURE(StartWorker(first_log, {}));
    ASSERT_TRUE(testing::WaitFor([&] { return aws_->arrivals_of("DescribeAddresses") > looked; }, 30s))
        << testing::ReadText(first_log);
    ASSERT_TRUE(testing::Freeze(pid_));
    absl::Cleanup resume = [&] { ::kuv::testing::Resume(pid_); };

    ASSERT_TRUE(save_vs("se-i-se2", kSe2Mac).ok());
    std::vector<std::string> env = role_->stack->Env();
    env.push_back("KUV_ENDPOINT_AWS_EC2=" + aws_->endpoint());
    env.push_back("KUV_ENDPOINT_AWS_STS=" + aws_->endpoint());
    env.push_back("KUV_ENDPOINT_AWS_METADATA=" + aws_->metadata_endpoint());
    const std::string second_log = (role_->stack->root() / "cc-reconcile-second.log").string();
    const pid_t second = testing::SpawnWorker(KUV_WORKER_BIN, "cc-worker-1", "cloudconnectorgo", env, second_log);
    ASSERT_GT(second, 0);
    absl::Cleanup end_second = [second] { testing::KillAndReap(second); };
    // Its start reconcile moves the VIP to SE 2.
    ASSERT_TRUE(testing::WaitFor([&] { return on("eni-se2") && !on("eni-se1"); }, 60s))
        << testing::ReadText(second_log);
    const size_t before = aws_->Requests().size();
    std::vector<testing::RedisServer*> stores;
    if (c.stores_stopped > 0s) stores = {&role_->stack->shard(), &role_->stack->store()};
    for (testing::RedisServer* s : stores) ASSERT_TRUE(testing::Freeze(s->pid()));
    absl::Cleanup thaw = [&] {
      for (testing::RedisServer* s : stores) ::kuv::testing::Resume(s->pid());
    };
    std::move(resume).Invoke();
    // The stimulus: its length is the case's, not a wait for anything.
    std::this_thread::sleep_for(c.stores_stopped);
    std::move(thaw).Invoke();
    EXPECT_EQ(WaitExit(60s), 3) << testing::ReadText(first_log);

    int changes = 0, by_old_view = 0;
    const auto requests = aws_->Requests();
    for (size_t i = before; i < requests.size(); ++i) {
      const auto& r = requests[i];
      if (r.face != "ec2" || r.action.rfind("Describe", 0) == 0) continue;
      ++changes;
      for (const auto& [name, value] : r.params) by_old_view += value == "eni-se1";
    }
    std::cout << "[" << c.name << "] EC2 changes after the first run's resume: " << changes << ", " << by_old_view
              << " of them by its old view; the VIP on SE 2: " << on("eni-se2") << "\n";
    EXPECT_EQ(changes, 0) << testing::ReadText(first_log);
    EXPECT_TRUE(on("eni-se2"));
    EXPECT_FALSE(on("eni-se1"));
    EXPECT_THAT(testing::ReadText(first_log), HasSubstr("was taken over on"));
  }
}

// A worker restarted onto a datastore that changed while it was down: the
// VIP of vs-r is on SE 1's interface, its runtime saved naming SE 2
// meanwhile. Each cloud the start finds stored owes the reconcile the
// start's pass would have queued, made once its first agent is: the VIP
// moves to SE 2 within 20 s of the start, also when an update of the cloud
// was announced while the worker was down (the agent is then made by that
// notification, which supersedes the start's read), and when the lease
// stores stall (SIGSTOP) while the cloud becomes ready (the reconcile waits
// for the lease, and the VIP moves within 20 s of the stores' return).
TEST_F(WorkerRole, ARestartReconcilesEveryStoredCloudOnceItsLeaseAnswers) {
  constexpr char kSe2Mac[] = "02:00:00:00:00:52";
  struct Case {
    const char* name;
    bool announced;
    std::chrono::seconds stall;
  };
  int n = 0;
  for (const Case& c : {Case{"nothing announced", false, 0s}, Case{"an update announced while down", true, 0s},
                        Case{"the lease stores stall as the cloud becomes ready", false, 9s}}) {
    SCOPED_TRACE(c.name);
    const std::string vip = "10.0.1." + std::to_string(110 + n);
    aws_->WithState([&](AwsStandin::State& s) {
      s.enis.push_back({"eni-se2", "subnet-vip", "vpc-1", "se data", kSe2Mac, "10.0.1.6", {}, {}});
      s.instances.push_back({"i-se2", "vpc-1", "us-west-2a", 16, {{"KUVCLOUD_UUID", kCloud}}, {"eni-se2"}, {}});
      for (auto& e : s.enis) {
        if (e.id == "eni-se1") e.secondary_ips.push_back(vip);
      }
    });
    ASSERT_TRUE(SaveVs("vs-r", vip, "se-i-se1", kSeMac).ok());
    absl::Cleanup forget = [&] { (void)role_->ds->Delete("virtualservice", "vs-r"); };
    // A run that set up its queues and watches, stopped.
    const std::string first = (role_->stack->root() / ("cc-restart-first-" + std::to_string(n) + ".log")).string();
    ASSERT_NO_FATAL_FAILURE(StartWorker(first, {}));
    StopWorker();
    ASSERT_TRUE(SaveVs("vs-r", vip, "se-i-se2", kSe2Mac).ok());
    if (c.announced) ASSERT_TRUE(role_->ds->DbNotify("Cloud", "", kCloud, false, false, false).ok());
    // The cloud's first answers are slow: an announced update comes while
    // the start's read of the cloud is being made, and the stores stall
    // before it is ready (its two DescribeVpcs, 6 s, are over well within
    // the stall, past the lease's last answer).
    aws_->SetDelay("DescribeVpcs", c.stall > 0s ? 3s : 2s);
    absl::Cleanup undelay = [&] { aws_->SetDelay("DescribeVpcs", 0ms); };
    const int probes = aws_->arrivals_of("DescribeVpcs");
    const std::string log = (role_->stack->root() / ("cc-restart-" + std::to_string(n) + ".log")).string();
    pid_ = testing::SpawnWorker(KUV_WORKER_BIN, "cc-worker-1", "cloudconnectorgo", testing::CcWorkerEnv(*role_, *aws_),
                                log, {});
    ASSERT_GT(pid_, 0);
    auto from = std::chrono::steady_clock::now();
    if (c.stall > 0s) {
      ASSERT_TRUE(testing::WaitFor([&] { return aws_->arrivals_of("DescribeVpcs") > probes; }, 30s))
          << testing::ReadText(log);
      std::vector<testing::RedisServer*> stores = {&role_->stack->shard(), &role_->stack->store()};
      for (testing::RedisServer* s : stores) ASSERT_TRUE(testing::Freeze(s->pid()));
      absl::Cleanup thaw = [&] {
        for (testing::RedisServer* s : stores) ::kuv::testing::Resume(s->pid());
      };
      // The stimulus: its length is the case's, not a wait for anything.
      std::this_thread::sleep_for(c.stall);
      std::move(thaw).Invoke();
      from = std::chrono::steady_clock::now();
    }
    const bool moved = testing::WaitFor([&] { return On("eni-se2", vip) && !On("eni-se1", vip); }, 20s);
    std::cout << "[" << c.name << "] VIP on SE 2 " << (moved ? "at +" : "not within ")
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from).count()
              << " ms\n";
    EXPECT_TRUE(moved) << testing::ReadText(log);
    if (c.announced) EXPECT_THAT(testing::ReadText(log), HasSubstr("UPDATE cloud - cloud-worker"));
    testing::KillAndReap(pid_);
    pid_ = -1;
    aws_->WithState(Baseline);
    ++n;
  }
}

// Attaches queued while the worker was down are served once the start has
// made their cloud's agent: each waits in its cloud's line, within its own
// deadline, and is carried out and reported (the address leaves the parking
// interface for the SE's), also when the cloud's EC2 answers each call
// after a second. Those for a stored cloud whose account hangs wait alone,
// and are answered as uninitialised when their time runs out.
TEST_F(WorkerRole, CallsQueuedAcrossARestartAreCarriedOutOnceTheirCloudIsMade) {
  constexpr char kHungCloud[] = "cloud-worker-hung";
  constexpr char kHungKey[] = "AKIDWORKERHUNG";
  aws_->AddKey(kHungKey, kSecret);
  ::Cloud hung;
  hung.set_uuid(kHungCloud);
  hung.set_name("worker-hung");
  hung.set_vtype(::CLOUD_AWS);
  hung.set_tenant_uuid("admin");
  hung.mutable_aws_configuration()->set_access_key_id(kHungKey);
  hung.mutable_aws_configuration()->set_secret_access_key(kSecret);
  hung.mutable_aws_configuration()->set_region("us-west-2");
  hung.mutable_aws_configuration()->set_vpc_id("vpc-1");
  struct Case {
    const char* name;
    std::chrono::milliseconds per_call;
  };
  int n = 0;
  for (const Case& c : {Case{"EC2 answering at once", 0ms}, Case{"EC2 answering each call after 1 s", 1000ms}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> vips;
    for (int i = 0; i < 20; ++i) vips.push_back("10.0.1." + std::to_string(130 + 20 * n + i));
    aws_->WithState([&](AwsStandin::State& s) {
      s.enis.push_back({"eni-park", "subnet-vip", "vpc-1", "Kuv Parking Network Interface", "02:00:00:00:00:99",
                        "10.0.1.9", vips, {{"Name", "KuvVipParking"}, {"KUVCLOUD_UUID", kCloud}}});
    });
    const std::string first = (role_->stack->root() / ("cc-queued-first-" + std::to_string(n) + ".log")).string();
    ASSERT_NO_FATAL_FAILURE(StartWorker(first, {}));
    StopWorker();
    ASSERT_TRUE(role_->ds->Save("cloud", kHungCloud, &hung, nullptr).ok());
    absl::Cleanup forget = [&] { (void)role_->ds->Delete("cloud", kHungCloud); };
    aws_->Hold(kHungKey);
    absl::Cleanup release = [&] { aws_->Release(kHungKey); };
    std::vector<std::string> replies;
    for (int i = 0; i < 20; ++i) {
      replies.push_back(QueueAttach(kCloud, vips[i], "queued-" + std::to_string(n) + "-" + std::to_string(i)));
    }
    // The hung cloud's calls were sent long enough ago that their time runs
    // out a few seconds after the start.
    std::vector<std::string> hung_replies;
    for (int i = 0; i < 3; ++i) {
      hung_replies.push_back(
          QueueAttach(kHungCloud, "10.0.1.250", "queued-hung-" + std::to_string(n) + "-" + std::to_string(i), 62s));
    }
    if (c.per_call > 0ms) {
      for (const char* action : {"DescribeVpcs", "DescribeSubnets", "DescribeNetworkInterfaces",
                                 "AssignPrivateIpAddresses", "DescribeInstances", "DescribeSecurityGroups"}) {
        aws_->SetDelay(action, c.per_call);
      }
    }
    absl::Cleanup undelay = [&] {
      for (const char* action : {"DescribeVpcs", "DescribeSubnets", "DescribeNetworkInterfaces",
                                 "AssignPrivateIpAddresses", "DescribeInstances", "DescribeSecurityGroups"}) {
        aws_->SetDelay(action, 0ms);
      }
    };
    const std::string log = (role_->stack->root() / ("cc-queued-" + std::to_string(n) + ".log")).string();
    pid_ = testing::SpawnWorker(KUV_WORKER_BIN, "cc-worker-1", "cloudconnectorgo", testing::CcWorkerEnv(*role_, *aws_),
                                log, {});
    ASSERT_GT(pid_, 0);
    int carried = 0;
    for (int i = 0; i < 20; ++i) {
      const std::optional<::cc_rsp> reply = Reply(replies[i], 60s);
      ASSERT_TRUE(reply.has_value()) << i << "\n" << testing::ReadText(log);
      EXPECT_EQ(reply->ret_status(), ::SYSERR_SUCCESS) << i << ": " << reply->ret_string();
      carried += reply->ret_status() == ::SYSERR_SUCCESS;
    }
    for (int i = 0; i < 20; ++i) {
      const std::string cookie = "queued-" + std::to_string(n) + "-" + std::to_string(i);
      // Sent once the attach is carried out: with EC2 answering each call
      // after a second, several seconds after the reply, more on a loaded
      // machine.
      const auto statuses =
          testing::CcStatuses<::SeVmAttachIpStatus>(*role_->standin, "NotifySeVmAttachIpStatus", cookie, 1, 60s);
      ASSERT_EQ(statuses.size(), 1u) << cookie << "\n" << testing::ReadText(log);
      EXPECT_EQ(statuses[0].syserr(), ::SYSERR_SUCCESS) << statuses[0].status_string();
    }
    int on_se = 0;
    for (const std::string& vip : vips) on_se += On("eni-se1", vip) && !On("eni-park", vip);
    std::cout << "[" << c.name << "] " << carried << " of 20 queued attaches carried out, " << on_se
              << " addresses on the SE\n";
    EXPECT_EQ(on_se, 20);
    for (const std::string& r : hung_replies) {
      const std::optional<::cc_rsp> reply = Reply(r, 30s);
      ASSERT_TRUE(reply.has_value()) << testing::ReadText(log);
      EXPECT_EQ(reply->ret_status(), ::SYSERR_CC_AGENT_UNINITIALIZED);
      EXPECT_EQ(reply->ret_string(),
                "cc_attach_ip not carried out: the initialisation of cloud cloud-worker-hung had not ended when the "
                "call's time ran out");
    }
    EXPECT_EQ(aws_->held_calls(), 1) << "the hung cloud's initialisation ended";
    testing::KillAndReap(pid_);
    pid_ = -1;
    std::move(undelay).Invoke();
    aws_->WithState(Baseline);
    ++n;
  }
}

// An elastic IP allocated for a VIP whose association the fence then
// refuses (the lease stores stall, SIGSTOP, while the allocation is under
// way): the reply fails, naming the address and that its release is owed;
// once the stores answer again the address is released, and none is left.
// A parking interface is made with its tags in one call: an allocation in
// a subnet without one whose next write is refused leaves one tagged
// interface, which the next allocation uses.
TEST_F(WorkerRole, AnEc2ActRefusedHalfwayLeavesNothingBehind) {
  ::Cloud plain;
  ASSERT_NO_FATAL_FAILURE(AllowAllocations(&plain));
  absl::Cleanup restore = [&] { (void)role_->ds->Save("cloud", kCloud, &plain, nullptr); };
  const std::string log = (role_->stack->root() / "cc-halfway.log").string();
  ASSERT_NO_FATAL_FAILURE(StartWorker(log, {}));
  std::vector<testing::RedisServer*> stores = {&role_->stack->shard(), &role_->stack->store()};
  // Freezes the lease stores as `action` arrives (held there `hold`, so that
  // the lease the fence saw answered lately is no longer known when the
  // act's next write asks), and lets them go once `refused` is logged.
  auto stall_after = [&](const std::string& action, const std::function<void()>& call,
                         const std::string& refused) {
    aws_->SetDelay(action, 6s);
    const int before = aws_->arrivals_of(action);
    auto count = [&] {
      const std::string text = testing::ReadText(log);
      int n = 0;
      for (size_t at = text.find(refused); at != std::string::npos; at = text.find(refused, at + 1)) ++n;
      return n;
    };
    const int said = count();
    std::jthread caller([&] { call(); });
    ASSERT_TRUE(testing::WaitFor([&] { return aws_->arrivals_of(action) > before; }, 30s)) << testing::ReadText(log);
    for (testing::RedisServer* s : stores) ASSERT_TRUE(testing::Freeze(s->pid()));
    absl::Cleanup thaw = [&] {
      for (testing::RedisServer* s : stores) ::kuv::testing::Resume(s->pid());
    };
    EXPECT_TRUE(testing::WaitFor([&] { return count() > said; }, 40s)) << testing::ReadText(log);
    std::move(thaw).Invoke();
    aws_->SetDelay(action, 0ms);
  };

  // The elastic IP of a VIP on the SE's interface.
  aws_->WithState([](AwsStandin::State& s) {
    for (auto& e : s.enis) {
      if (e.id == "eni-se1") e.secondary_ips.push_back("10.0.1.150");
    }
  });
  ::cc_update_vip_rsp fip_reply;
  stall_after("AllocateAddress", [&] {
    ::cc_update_vip_req req;
    req.set_cc_id(kCloud);
    req.set_tenant_uuid("admin");
    req.set_vs_uuid("vs-fip");
    req.mutable_new_()->mutable_vip()->set_addr("10.0.1.150");
    req.mutable_new_()->mutable_vip()->set_type(::V4);
    req.mutable_new_()->set_vip_subnet("subnet-vip");
    req.mutable_new_()->set_port_uuid("eni-se1");
    req.mutable_new_()->set_alloc_fip(true);
    fip_reply = testing::CcCall<::cc_update_vip_rsp>(role_->tq, "cc_update_vip", req);
  }, "EC2 change owed: release of elastic IP");
  EXPECT_EQ(fip_reply.ret_status(), ::SYSERR_FAILURE);
  EXPECT_THAT(fip_reply.ret_string(), HasSubstr("EC2 change not sent: no lease store has answered lately"));
  EXPECT_THAT(fip_reply.ret_string(), ::testing::ContainsRegex(
                                          "elastic IP 198\\.51\\.100\\.[0-9]+ \\(eipalloc-[0-9a-f]+\\) allocated for "
                                          "it is not associated: its release is owed"));
  EXPECT_TRUE(testing::WaitFor([] { return aws_->Snapshot().addresses.empty(); }, 20s))
      << aws_->Snapshot().addresses.size() << " addresses left\n"
      << testing::ReadText(log);
  // Logged once the release's reply came, a moment after EC2 made it.
  EXPECT_TRUE(testing::WaitForText(log, "owed EC2 change made: release of elastic IP", 10s)) << testing::ReadText(log);

  // A VIP allocated in a subnet without a parking interface: the
  // interface's making is its only write before the allocation's own.
  aws_->ClearRequests();
  auto allocate = [] { return AllocateVip("vs-park"); };
  ::cc_update_vip_rsp refused;
  stall_after("CreateNetworkInterface", [&] { refused = allocate(); }, "EC2 change not sent");
  EXPECT_EQ(refused.ret_status(), ::SYSERR_FAILURE) << refused.ShortDebugString();
  const ::cc_update_vip_rsp made = allocate();
  EXPECT_EQ(made.ret_status(), ::SYSERR_SUCCESS) << made.ShortDebugString() << "\n" << testing::ReadText(log);
  int parking = 0;
  for (const auto& e : aws_->Snapshot().enis) {
    if (e.subnet != "subnet-vip" || e.description != "Kuv Parking Network Interface") continue;
    ++parking;
    EXPECT_EQ(e.tags, (AwsStandin::Tags{{"KUVCLOUD_UUID", kCloud}, {"Name", "KuvVipParking"}})) << e.id;
    EXPECT_EQ(made.port_uuid(), e.id);
  }
  EXPECT_EQ(parking, 1);
  EXPECT_EQ(aws_->Requests("CreateNetworkInterface").size(), 1u);
  EXPECT_TRUE(aws_->Requests("CreateTags").empty());
}

// A user's own elastic IP (no tags of the system's) found unassociated at
// its service's delete, its release refused by the fence while the lease
// stores stall (SIGSTOP): the release is owed whatever the address's
// association was, marked on the address before it was tried, and made
// once the stores answer again; no mark is left.
TEST_F(WorkerRole, AReleaseRefusedDuringALeaseStallIsOwedAndMadeAfterIt) {
  const std::string log = (role_->stack->root() / "cc-owed-release.log").string();
  ASSERT_NO_FATAL_FAILURE(StartWorker(log, {}));
  aws_->WithState([](AwsStandin::State& s) { s.addresses.push_back({"eipalloc-user", "54.0.9.1", "", "", "", {}}); });
  std::vector<testing::RedisServer*> stores = {&role_->stack->shard(), &role_->stack->store()};
  // The mark passes the fence and is held at EC2; the stores freeze
  // meanwhile, so that the release's fence finds the lease not known.
  aws_->SetDelay("CreateTags", 6s);
  const int before = aws_->arrivals_of("CreateTags");
  ::cc_delete_vip_req req;
  req.set_cc_id(kCloud);
  req.set_tenant_uuid("admin");
  req.set_vs_uuid("vs-user");
  req.mutable_old()->mutable_vip()->set_addr("10.0.1.170");
  req.mutable_old()->mutable_vip()->set_type(::V4);
  req.mutable_old()->mutable_fip()->set_addr("54.0.9.1");
  req.mutable_old()->mutable_fip()->set_type(::V4);
  const ::cc_rsp rsp = testing::CcCall<::cc_rsp>(role_->tq, "cc_delete_vip", req);
  EXPECT_EQ(rsp.ret_status(), ::SYSERR_SUCCESS);
  ASSERT_TRUE(testing::WaitFor([&] { return aws_->arrivals_of("CreateTags") > before; }, 30s)) << testing::ReadText(log);
  for (testing::RedisServer* s : stores) ASSERT_TRUE(testing::Freeze(s->pid()));
  absl::Cleanup thaw = [&] {
    for (testing::RedisServer* s : stores) ::kuv::testing::Resume(s->pid());
  };
  EXPECT_TRUE(testing::WaitFor(
      [&] { return testing::ReadText(log).find("EC2 change owed: release of elastic IP 54.0.9.1") != std::string::npos; },
      40s))
      << testing::ReadText(log);
  EXPECT_FALSE(aws_->Snapshot().addresses.empty()) << "released while the lease was not known";
  std::move(thaw).Invoke();
  aws_->SetDelay("CreateTags", 0ms);
  EXPECT_TRUE(testing::WaitFor([] { return aws_->Snapshot().addresses.empty(); }, 30s))
      << "the owed release was not made\n"
      << testing::ReadText(log);
  // Logged once the release's reply came, a moment after EC2 made it.
  EXPECT_TRUE(testing::WaitFor(
      [&] { return testing::ReadText(log).find("owed EC2 change made: release of elastic IP 54.0.9.1") != std::string::npos; },
      10s))
      << testing::ReadText(log);
}

// A delete of a VIP whose elastic IP is associated with it, the lease
// stores stalling (SIGSTOP) while the delete looks the address up: the
// act's first write, the disassociation, cannot pass the fence. The
// release is owed from before that write, recorded where the next run
// finds it as soon as a store takes it, and made once the stores answer
// again: the address is released, not left allocated and owed by nothing.
TEST_F(WorkerRole, ADeleteWhoseDisassociationIsRefusedOwesItsReleaseAndMakesIt) {
  const std::string log = (role_->stack->root() / "cc-owed-disassociation.log").string();
  ASSERT_NO_FATAL_FAILURE(StartWorker(log, {}));
  aws_->WithState([](AwsStandin::State& s) {
    for (auto& e : s.enis) {
      if (e.id == "eni-se1") e.secondary_ips.push_back("10.0.1.171");
    }
    s.addresses.push_back({"eipalloc-own", "54.0.9.2", "eipassoc-own", "eni-se1", "10.0.1.171", {}});
  });
  std::vector<testing::RedisServer*> stores = {&role_->stack->shard(), &role_->stack->store()};
  aws_->SetDelay("DescribeAddresses", 6s);
  const int before = aws_->arrivals_of("DescribeAddresses");
  ::cc_delete_vip_req req;
  req.set_cc_id(kCloud);
  req.set_tenant_uuid("admin");
  req.set_vs_uuid("vs-del");
  req.mutable_old()->mutable_vip()->set_addr("10.0.1.171");
  req.mutable_old()->mutable_vip()->set_type(::V4);
  req.mutable_old()->mutable_fip()->set_addr("54.0.9.2");
  req.mutable_old()->mutable_fip()->set_type(::V4);
  req.mutable_old()->set_kuv_alloced_fip(true);
  EXPECT_EQ(testing::CcCall<::cc_rsp>(role_->tq, "cc_delete_vip", req).ret_status(), ::SYSERR_SUCCESS);
  ASSERT_TRUE(testing::WaitFor([&] { return aws_->arrivals_of("DescribeAddresses") > before; }, 30s))
      << testing::ReadText(log);
  for (testing::RedisServer* s : stores) ASSERT_TRUE(testing::Freeze(s->pid()));
  absl::Cleanup thaw = [&] {
    for (testing::RedisServer* s : stores) ::kuv::testing::Resume(s->pid());
  };
  EXPECT_TRUE(testing::WaitFor(
      [&] { return testing::ReadText(log).find("EC2 change owed: release of elastic IP 54.0.9.2") != std::string::npos; },
      40s))
      << testing::ReadText(log);
  EXPECT_FALSE(aws_->Snapshot().addresses.empty()) << "released while the lease was not known";
  std::move(thaw).Invoke();
  aws_->SetDelay("DescribeAddresses", 0ms);
  EXPECT_TRUE(testing::WaitFor([] { return aws_->Snapshot().addresses.empty(); }, 30s))
      << "the owed release was not made\n"
      << testing::ReadText(log);
}

// An earlier run stopped owing the program of an SE's group, recorded under
// the SE's VM id ("sevm-i-se1"); the view names the SE "se-i-se1" serving
// port 80. The successor's start reconcile programs the group once, from
// both: port 80 stays open throughout, the stale 8080 goes, the record is
// dropped.
TEST_F(WorkerRole, AGroupOwedUnderTheSesVmIdIsProgrammedOnceByTheSuccessor) {
  const std::string owed = std::string("cloudconnector:owed-groups:") + kCloud;
  aws_->WithState([](AwsStandin::State& s) {
    s.groups.push_back({"sg-se1", "se1", "SE group", "vpc-1", {{"Name", "kuv-se-i-se1"}},
                        {{"tcp", 80, 80, "0.0.0.0/0"}, {"tcp", 8080, 8080, "0.0.0.0/0"}}});
    for (auto& i : s.instances) {
      if (i.id == "i-se1") i.groups = {"sg-se1"};
    }
    for (auto& e : s.enis) {
      if (e.id == "eni-se1") e.secondary_ips.push_back("10.0.1.120");
    }
  });
  auto se = testing::Text<::ServiceEngine>("uuid: \"se-i-se1\" name: \"i-se1\" se_group_uuid: \"seg-w\"");
  auto se_rt = testing::Text<::ServiceEngineRuntime>("uuid: \"se-i-se1\"");
  auto group = testing::Text<::ServiceEngineGroup>("uuid: \"seg-w\" name: \"seg-w\"");
  auto vm = testing::Text<::VIMgrSEVMRuntime>("type: CLOUD_AWS uuid: \"sevm-i-se1\" name: \"i-se1\" "
                                              "managed_object_id: \"i-se1\" security_group_uuid: \"sg-se1\"");
  ASSERT_TRUE(role_->ds->Save("serviceengine", "se-i-se1", &se, &se_rt).ok());
  ASSERT_TRUE(role_->ds->Save("serviceenginegroup", "seg-w", &group, nullptr).ok());
  ASSERT_TRUE(role_->ds->Save("vimgrsevm", "sevm-i-se1", nullptr, &vm).ok());
  ASSERT_TRUE(SaveVs("vs-sg", "10.0.1.120", "se-i-se1", kSeMac).ok());
  ASSERT_TRUE(role_->ds->common()->objects().Do({"HSET", owed, "sevm-i-se1", "0 sg-se1"}).ok());
  absl::Cleanup forget = [&] {
    (void)role_->ds->Delete("virtualservice", "vs-sg");
    (void)role_->ds->Delete("vimgrsevm", "sevm-i-se1");
    (void)role_->ds->common()->objects().Do({"DEL", owed});
  };
  aws_->ClearRequests();
  const std::string log = (role_->stack->root() / "cc-owed-group.log").string();
  ASSERT_NO_FATAL_FAILURE(StartWorker(log, {}));
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        auto entry = role_->ds->common()->objects().Do({"HEXISTS", owed, "sevm-i-se1"});
        return entry.ok() && entry->integer == 0;
      },
      30s))
      << "the owed program was not made\n"
      << testing::ReadText(log);
  std::vector<AwsStandin::Rule> rules;
  for (const auto& g : aws_->Snapshot().groups) {
    if (g.id == "sg-se1") rules = g.rules;
  }
  EXPECT_THAT(rules, ::testing::Contains(AwsStandin::Rule{"tcp", 80, 80, "0.0.0.0/0"}));
  EXPECT_THAT(rules, ::testing::Not(::testing::Contains(AwsStandin::Rule{"tcp", 8080, 8080, "0.0.0.0/0"})));
  for (const auto& r : aws_->Requests("RevokeSecurityGroupIngress")) {
    EXPECT_NE(r.Param("IpPermissions.1.FromPort"), "80") << "the served port was closed";
  }
}


// The public addresses of VIPs, as an operator meets them with a worker of
// its own: VIP 10.0.1.44 waits on the cloud's parking interface eni-park.
class WorkerAddresses : public WorkerRole {
 protected:
  void SetUp() override {
    WorkerRole::SetUp();
    aws_->WithState([](AwsStandin::State& s) {
      s.one_address_per_private_ip = true;
      s.enis.push_back({"eni-park", "subnet-vip", "vpc-1", "Kuv Parking Network Interface", "02:00:00:00:00:99",
                        "10.0.1.9", {"10.0.1.44"}, {{"Name", "KuvVipParking"}, {"KUVCLOUD_UUID", kCloud}}});
    });
    aws_->ClearRequests();
  }
  void TearDown() override {
    WorkerRole::TearDown();
    aws_->ClearFaults();
    for (const char* action : {"DisassociateAddress", "ReleaseAddress", "CreateTags"}) aws_->SetDelay(action, 0ms);
    auto keys = role_->ds->GetAllKeys("virtualservice");
    if (keys.ok()) {
      for (const auto& k : *keys) (void)role_->ds->Delete("virtualservice", k);
    }
    (void)role_->ds->common()->objects().Do({"DEL", std::string("cloudconnector:owed-releases:") + kCloud});
  }
  // A service of the cloud holding `vip` and naming `fip` on it (none: "").
  static void SaveNaming(const std::string& uuid, const std::string& vip, const std::string& fip) {
    std::string v = "vip { vip_id: \"0\" ip_address { addr: \"" + vip + "\" type: V4 }";
    if (!fip.empty()) v += " floating_ip { addr: \"" + fip + "\" type: V4 }";
    auto vs = testing::Text<::VirtualService>("uuid: \"" + uuid + "\" name: \"" + uuid +
                                              "\" tenant_uuid: \"admin\" cloud_uuid: \"" + kCloud +
                                              "\" services { port: 80 } " + v + " }");
    ASSERT_TRUE(role_->ds->Save("virtualservice", uuid, &vs, nullptr).ok());
  }
  static ::cc_delete_vip_req DeleteOf(const std::string& vs, const std::string& fip, bool kuv_alloced = true) {
    return testing::Text<::cc_delete_vip_req>(
        std::string("cc_id: \"") + kCloud + "\" tenant_uuid: \"admin\" vs_uuid: \"" + vs +
        "\" old { vip { addr: \"10.0.1.44\" type: V4 } fip { addr: \"" + fip +
        "\" type: V4 } kuv_alloced_fip: " + (kuv_alloced ? "true" : "false") + " }");
  }
  static const AwsStandin::Tags& Mine() {
    static const AwsStandin::Tags tags = {{"Name", "KuvVipFip"}, {"KUVCLOUD_UUID", kCloud}};
    return tags;
  }
};

// vs-x and vs-y hold VIP 10.0.1.44; vs-x names its connector-allocated
// elastic IP 198.51.100.2, associated with the VIP, and still reads naming
// it at its act (the objects store one change behind): the release is held
// back, none of its writes made. Once the store shows vs-x's delete, or its
// update that takes the address off, the address is released once when
// vs-y names none or a user's own address, and the VIP kept for vs-y; a
// successor's start reconcile then gives the VIP vs-y's address. EC2's calls
// are counted per resource.
TEST_F(WorkerAddresses, AnActOnASharedVipReleasesAnAddressNoOtherServiceNames) {
  struct Case {
    const char* name;
    bool update;
    const char* y_names;  // what vs-y names on the VIP
  };
  const Case cases[] = {
      {"a delete, vs-y naming no address", false, ""},
      {"a delete, vs-y naming a user's address", false, "198.51.100.9"},
      {"an update taking the address off, vs-y naming no address", true, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (n > 0) SetUp();
    aws_->WithState([](AwsStandin::State& s) {
      s.addresses.push_back({"eipalloc-x", "198.51.100.2", "eipassoc-x", "eni-park", "10.0.1.44", Mine()});
      s.addresses.push_back({"eipalloc-user", "198.51.100.9", "", "", "", {}});
    });
    ASSERT_NO_FATAL_FAILURE(SaveNaming("vs-x", "10.0.1.44", "198.51.100.2"));
    ASSERT_NO_FATAL_FAILURE(SaveNaming("vs-y", "10.0.1.44", c.y_names));
    const std::string log = (role_->stack->root() / ("cc-shared-vip-" + std::to_string(n++) + ".log")).string();
    ASSERT_NO_FATAL_FAILURE(StartWorker(log, {}));
    if (c.update) {
      const auto r = testing::CcCall<::cc_update_vip_rsp>(
          role_->tq, "cc_update_vip",
          testing::Text<::cc_update_vip_req>(std::string("cc_id: \"") + kCloud +
                                             "\" tenant_uuid: \"admin\" vs_uuid: \"vs-x\" free_old: true old { vip "
                                             "{ addr: \"10.0.1.44\" type: V4 } fip { addr: \"198.51.100.2\" type: V4 "
                                             "} kuv_alloced_fip: true } new { vip { addr: \"10.0.1.44\" type: V4 } }"));
      ASSERT_EQ(r.ret_status(), ::SYSERR_SUCCESS) << r.ShortDebugString();
    } else {
      ASSERT_EQ(testing::CcCall<::cc_rsp>(role_->tq, "cc_delete_vip", DeleteOf("vs-x", "198.51.100.2")).ret_status(),
                ::SYSERR_SUCCESS);
    }
    ASSERT_TRUE(testing::WaitForText(log, "the act's rest is owed and looked at again", 30s)) << testing::ReadText(log);
    EXPECT_TRUE(aws_->AddressOf("eipalloc-x").has_value()) << "released while the store showed vs-x naming it";
    EXPECT_EQ(aws_->CallsNaming("DisassociateAddress", "AssociationId", "eipassoc-x"), 0);
    // The store shows the act.
    if (c.update) {
      ASSERT_NO_FATAL_FAILURE(SaveNaming("vs-x", "10.0.1.44", ""));
    } else {
      ASSERT_TRUE(role_->ds->Delete("virtualservice", "vs-x").ok());
    }
    EXPECT_TRUE(testing::WaitFor([] { return !aws_->AddressOf("eipalloc-x").has_value(); }, 60s))
        << "left allocated, named by none\n"
        << testing::ReadText(log);
    // Taken off the VIP by its own disassociation, or by the address vs-y
    // names being put on the VIP first (a private address holds one public
    // address: the other's association ends with it).
    const int disassociated = aws_->CallsNaming("DisassociateAddress", "AssociationId", "eipassoc-x");
    const auto user = aws_->AddressOf("eipalloc-user");
    const bool replaced = *c.y_names != '\0' && user.has_value() && user->eni == "eni-park" &&
                          user->private_ip == "10.0.1.44" &&
                          aws_->CallsNaming("AssociateAddress", "AllocationId", "eipalloc-user") > 0;
    EXPECT_TRUE(disassociated == 1 || (disassociated == 0 && replaced)) << disassociated;
    EXPECT_EQ(aws_->CallsNaming("ReleaseAddress", "AllocationId", "eipalloc-x"), 1);
    EXPECT_TRUE(On("eni-park", "10.0.1.44")) << "the VIP vs-y holds was removed";
    EXPECT_EQ(aws_->CallsNaming("ReleaseAddress", "AllocationId", "eipalloc-user"), 0);
    // The act saved, a successor's start reconcile gives the VIP the
    // address its remaining holder names, if any.
    (void)role_->ds->Delete("virtualservice", "vs-x");
    StopWorker();
    ASSERT_NO_FATAL_FAILURE(StartWorker(log, {}));
    if (*c.y_names != '\0') {
      EXPECT_TRUE(testing::WaitFor(
          [] {
            const auto user = aws_->AddressOf("eipalloc-user");
            return user.has_value() && user->private_ip == "10.0.1.44";
          },
          30s))
          << testing::ReadText(log);
    }
    EXPECT_EQ(aws_->CallsNaming("ReleaseAddress", "AllocationId", "eipalloc-user"), 0);
    EXPECT_TRUE(On("eni-park", "10.0.1.44"));
    StopWorker();
    TearDown();
  }
}

// vs-h's delete: its DisassociateAddress fails for now (EC2 unavailable)
// and the release is owed; every DisassociateAddress is answered after
// 6 s, and vs-43 is saved naming the address during the owed try's. The
// owed release asks the services right before it is made: the address
// stays allocated, with a line naming vs-43; the VIP goes with the act.
TEST_F(WorkerAddresses, AnOwedReleaseAsksTheServicesRightBeforeItIsMade) {
  aws_->WithState([](AwsStandin::State& s) {
    s.addresses.push_back({"eipalloc-h", "198.51.100.4", "eipassoc-h", "eni-park", "10.0.1.44", Mine()});
  });
  // vs-h's delete is shown in the objects store: it is not there.
  const std::string log = (role_->stack->root() / "cc-owed-second-look.log").string();
  ASSERT_NO_FATAL_FAILURE(StartWorker(log, {}));
  aws_->SetDelay("DisassociateAddress", 6s);
  aws_->FailNext("DisassociateAddress", 1, "Unavailable", 400);
  const int before = aws_->arrivals_of("DisassociateAddress");
  ASSERT_EQ(testing::CcCall<::cc_rsp>(role_->tq, "cc_delete_vip", DeleteOf("vs-h", "198.51.100.4")).ret_status(),
            ::SYSERR_SUCCESS);
  ASSERT_TRUE(testing::WaitForText(log, "EC2 change owed: release of elastic IP 198.51.100.4", 30s))
      << testing::ReadText(log);
  ASSERT_TRUE(testing::WaitFor([&] { return aws_->arrivals_of("DisassociateAddress") > before + 1; }, 30s))
      << testing::ReadText(log);
  // While the owed try's disassociation is under way (EC2 answers it at
  // 6 s).
  ASSERT_NO_FATAL_FAILURE(SaveNaming("vs-43", "10.0.1.143", "198.51.100.4"));
  EXPECT_TRUE(testing::WaitForText(log,
                                   "owed EC2 change dropped: release of elastic IP 198.51.100.4 (eipalloc-h) of "
                                   "cloud cloud-worker: virtual service vs-43 names it",
                                   30s))
      << testing::ReadText(log);
  const auto h = aws_->AddressOf("eipalloc-h");
  ASSERT_TRUE(h.has_value()) << "released after vs-43 named it\n" << testing::ReadText(log);
  EXPECT_TRUE(h->association_id.empty());
  EXPECT_EQ(h->tags.count("KUVRELEASE_OWED"), 0u);
  EXPECT_EQ(aws_->CallsNaming("ReleaseAddress", "AllocationId", "eipalloc-h"), 0);
  EXPECT_TRUE(testing::WaitFor([] { return !On("eni-park", "10.0.1.44"); }, 30s)) << testing::ReadText(log);
}

// A delete's release fails in the ways that kept its VIP on the parking
// interface for good: its reply lost after EC2 made it (the call sent again
// by the transport, answered "not found"), and the services table that
// cannot be read at the delete (one service unreadable; mended a few
// seconds later). The VIP's removal goes with the release: the VIP leaves
// the parking interface once, the address is released once.
TEST_F(WorkerAddresses, ADeletesVipGoesWithItsReleaseWhenTheReleaseFails) {
  struct Case {
    const char* name;
    bool unreadable;
  };
  int n = 0;
  for (const Case& c : {Case{"the release's reply lost", false}, Case{"the services unreadable", true}}) {
    SCOPED_TRACE(c.name);
    if (n > 0) SetUp();
    aws_->WithState([](AwsStandin::State& s) {
      s.addresses.push_back({"eipalloc-d", "198.51.100.5", "eipassoc-d", "eni-park", "10.0.1.44", Mine()});
    });
    const std::string log = (role_->stack->root() / ("cc-vip-with-release-" + std::to_string(n++) + ".log")).string();
    ASSERT_NO_FATAL_FAILURE(StartWorker(log, {}));
    auto& objects = role_->ds->common()->objects();
    if (c.unreadable) {
      ASSERT_TRUE(
          objects.Do({"HSET", "dsobj:virtualservice:vs-bad", "config", std::string("\xff\xff\xff", 3), "ver", "1"}).ok());
      ASSERT_TRUE(objects.Do({"SADD", "dsidx:virtualservice", "vs-bad"}).ok());
    } else {
      aws_->LoseReplyNext("ReleaseAddress", 1);
    }
    absl::Cleanup mend = [&] {
      (void)objects.Do({"DEL", "dsobj:virtualservice:vs-bad"});
      (void)objects.Do({"SREM", "dsidx:virtualservice", "vs-bad"});
    };
    ASSERT_EQ(testing::CcCall<::cc_rsp>(role_->tq, "cc_delete_vip", DeleteOf("vs-d", "198.51.100.5")).ret_status(),
              ::SYSERR_SUCCESS);
    if (c.unreadable) {
      ASSERT_TRUE(testing::WaitForText(log, "EC2 change owed: release of elastic IP 198.51.100.5", 30s))
          << testing::ReadText(log);
      EXPECT_TRUE(On("eni-park", "10.0.1.44"));
      const auto marked = aws_->AddressOf("eipalloc-d");
      ASSERT_TRUE(marked.has_value());
      EXPECT_EQ(marked->tags.count("KUVRELEASE_OWED_VIP") ? marked->tags.at("KUVRELEASE_OWED_VIP") : "",
                "10.0.1.44 delete release delete@0 vs-d")
          << "the VIP's removal recorded nowhere";
      std::move(mend).Invoke();
    }
    EXPECT_TRUE(testing::WaitFor([] { return !On("eni-park", "10.0.1.44"); }, 60s))
        << "the VIP stayed on the parking interface\n"
        << testing::ReadText(log);
    EXPECT_TRUE(testing::WaitFor([] { return !aws_->AddressOf("eipalloc-d").has_value(); }, 30s)) << testing::ReadText(log);
    EXPECT_EQ(aws_->CallsNaming("UnassignPrivateIpAddresses", "NetworkInterfaceId", "eni-park"), 1);
    EXPECT_EQ(aws_->CallsNaming("ReleaseAddress", "AllocationId", "eipalloc-d"), c.unreadable ? 1 : 2);
    StopWorker();
    TearDown();
  }
}

// vs-h's update takes its elastic IP 198.51.100.4 off VIP 10.0.1.44 (saved
// so in the objects store first), and vs-h names the address again after
// the act: given back by the controller's update (answered at once, naming
// the address) and saved so, while the act's own disassociation is on its
// way, while the owed try's is (the act's first refused for now by EC2), or
// before the services could be read again (one of them unreadable at the
// act). The worker keeps the address allocated, its owe dropped with one
// line naming vs-h; nothing is released.
TEST_F(WorkerAddresses, AnUpdateKeepsTheAddressItsServiceNamesAgainAfterTheAct) {
  enum class Path { kAct, kOwed, kUnreadable };
  struct Case {
    const char* name;
    Path path;
    const char* line;
  };
  const Case cases[] = {
      {"the act's own release", Path::kAct,
       "elastic IP 198.51.100.4 of VIP 10.0.1.44 not released at the update of virtual service vs-h: named by vs-h "
       "when its release was to be made; it stays allocated"},
      {"the owed release", Path::kOwed,
       "owed EC2 change dropped: release of elastic IP 198.51.100.4 (eipalloc-h) of cloud cloud-worker: virtual "
       "service vs-h names it again, saved at version "},
      {"the services unreadable at the act", Path::kUnreadable,
       "owed EC2 change dropped: release of elastic IP 198.51.100.4 (eipalloc-h) of cloud cloud-worker: virtual "
       "service vs-h names it on its VIP 10.0.1.44: its owe dropped and its mark removed"},
  };
  auto& objects = role_->ds->common()->objects();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (n > 0) SetUp();
    aws_->WithState([](AwsStandin::State& s) {
      s.addresses.push_back({"eipalloc-h", "198.51.100.4", "eipassoc-h", "eni-park", "10.0.1.44", Mine()});
    });
    ASSERT_NO_FATAL_FAILURE(SaveNaming("vs-h", "10.0.1.44", ""));
    const std::string log = (role_->stack->root() / ("cc-given-back-" + std::to_string(n++) + ".log")).string();
    ASSERT_NO_FATAL_FAILURE(StartWorker(log, {}));
    absl::Cleanup mend = [&] {
      testing::RemovePlanted(objects, "virtualservice", "vs-bad");
      aws_->ReleaseHeldCall();
    };
    if (c.path == Path::kUnreadable) {
      ASSERT_NO_FATAL_FAILURE(testing::PlantUnparsed(objects, "virtualservice", "vs-bad"));
    } else {
      // The act's own disassociation, or (its first refused for now) the
      // owed try's, is held on its way.
      if (c.path == Path::kOwed) aws_->FailNext("DisassociateAddress", 1, "Unavailable", 400);
      aws_->HoldNthNaming("DisassociateAddress", "AssociationId", "eipassoc-h", c.path == Path::kOwed ? 2 : 1);
    }
    const std::string vip = "vip { addr: \"10.0.1.44\" type: V4 }";
    const std::string fip = "fip { addr: \"198.51.100.4\" type: V4 }";
    const auto off = testing::CcCall<::cc_update_vip_rsp>(
        role_->tq, "cc_update_vip",
        testing::Text<::cc_update_vip_req>(std::string("cc_id: \"") + kCloud +
                                           "\" tenant_uuid: \"admin\" vs_uuid: \"vs-h\" free_old: true old { " + vip +
                                           " " + fip + " kuv_alloced_fip: true } new { " + vip + " }"));
    ASSERT_EQ(off.ret_status(), ::SYSERR_SUCCESS) << off.ShortDebugString();
    if (c.path == Path::kUnreadable) {
      ASSERT_TRUE(testing::WaitForText(log, "EC2 change owed: release of elastic IP 198.51.100.4", 30s))
          << testing::ReadText(log);
    } else {
      ASSERT_TRUE(testing::WaitFor([] { return aws_->held_calls() == 1; }, 30s)) << testing::ReadText(log);
    }
    // The controller gives the address back, and saves the service so.
    const auto back = testing::CcCall<::cc_update_vip_rsp>(
        role_->tq, "cc_update_vip",
        testing::Text<::cc_update_vip_req>(std::string("cc_id: \"") + kCloud +
                                           "\" tenant_uuid: \"admin\" vs_uuid: \"vs-h\" old { " + vip + " } new { " +
                                           vip + " " + fip + " kuv_alloced_fip: true }"));
    ASSERT_EQ(back.ret_status(), ::SYSERR_SUCCESS) << back.ShortDebugString();
    EXPECT_EQ(back.alloced_fip().addr(), "198.51.100.4");
    ASSERT_NO_FATAL_FAILURE(SaveNaming("vs-h", "10.0.1.44", "198.51.100.4"));
    std::move(mend).Invoke();
    EXPECT_TRUE(testing::WaitForText(log, c.line, 60s)) << testing::ReadText(log);
    const auto h = aws_->AddressOf("eipalloc-h");
    ASSERT_TRUE(h.has_value()) << "released after vs-h named it again\n" << testing::ReadText(log);
    EXPECT_EQ(h->tags.count("KUVRELEASE_OWED"), 0u);
    EXPECT_EQ(aws_->CallsNaming("ReleaseAddress", "AllocationId", "eipalloc-h"), 0);
    StopWorker();
    TearDown();
  }
}

// A worker stopped (plainly) owing the release of vs-h's elastic IP, held
// back at its update because the objects store still showed vs-h naming it
// at the act's version: the owe stays marked on the address with that
// version. Its successor (the mark's hold past) keeps the address and drops
// the owe when vs-h was saved naming the address again meanwhile; while the
// store still shows vs-h as at the act, it neither releases nor drops it.
TEST_F(WorkerAddresses, AnOweLeftByAPlainStopIsJudgedByTheServicesStateAfterTheAct) {
  int n = 0;
  for (const bool given_back : {true, false}) {
    SCOPED_TRACE(given_back ? "saved naming it again" : "the store as at the act");
    if (n > 0) SetUp();
    aws_->WithState([](AwsStandin::State& s) {
      s.addresses.push_back({"eipalloc-h", "198.51.100.4", "eipassoc-h", "eni-park", "10.0.1.44", Mine()});
    });
    ASSERT_NO_FATAL_FAILURE(SaveNaming("vs-h", "10.0.1.44", "198.51.100.4"));
    auto at_act = role_->ds->GetVer("virtualservice", "vs-h");
    ASSERT_TRUE(at_act.ok());
    const std::string log = (role_->stack->root() / ("cc-held-stop-" + std::to_string(n++) + ".log")).string();
    ASSERT_NO_FATAL_FAILURE(StartWorker(log, {}));
    const auto off = testing::CcCall<::cc_update_vip_rsp>(
        role_->tq, "cc_update_vip",
        testing::Text<::cc_update_vip_req>(std::string("cc_id: \"") + kCloud +
                                           "\" tenant_uuid: \"admin\" vs_uuid: \"vs-h\" free_old: true old { vip { "
                                           "addr: \"10.0.1.44\" type: V4 } fip { addr: \"198.51.100.4\" type: V4 } "
                                           "kuv_alloced_fip: true } new { vip { addr: \"10.0.1.44\" type: V4 } }"));
    ASSERT_EQ(off.ret_status(), ::SYSERR_SUCCESS) << off.ShortDebugString();
    const std::string act = absl::StrFormat("10.0.1.44 update release update@%d vs-h", *at_act);
    ASSERT_TRUE(testing::WaitFor(
        [&] {
          const auto a = aws_->AddressOf("eipalloc-h");
          return a.has_value() && a->tags.count("KUVRELEASE_OWED_VIP") && a->tags.at("KUVRELEASE_OWED_VIP") == act;
        },
        30s))
        << testing::ReadText(log);
    StopWorker();
    if (given_back) ASSERT_NO_FATAL_FAILURE(SaveNaming("vs-h", "10.0.1.44", "198.51.100.4"));
    // The mark's hold past, as when the successor comes later.
    aws_->WithState([](AwsStandin::State& s) {
      for (auto& a : s.addresses) {
        if (a.allocation_id == "eipalloc-h") a.tags["KUVRELEASE_OWED"] = std::string("1000 ") + kCloud;
      }
    });
    aws_->ClearRequests();
    const std::string next = (role_->stack->root() / ("cc-held-successor-" + std::to_string(n) + ".log")).string();
    ASSERT_NO_FATAL_FAILURE(StartWorker(next, {}));
    if (given_back) {
      EXPECT_TRUE(testing::WaitForText(next,
                                       "reconcile of cloud cloud-worker: owed release of elastic IP 198.51.100.4 "
                                       "(eipalloc-h) dropped and its mark removed: virtual service vs-h names it on "
                                       "its VIP 10.0.1.44",
                                       60s))
          << testing::ReadText(next);
    } else {
      // The start reconcile took the owes up: it listed the marks, and
      // after them the parking interfaces, the next thing it takes up.
      EXPECT_TRUE(testing::WaitFor(
          [] {
            bool marks_listed = false;
            for (const auto& r : aws_->Requests()) {
              auto names = [&](const std::string& value) {
                for (const auto& [k, v] : r.params) {
                  if (v == value) return true;
                }
                return false;
              };
              if (r.action == "DescribeAddresses" && names("KUVRELEASE_OWED")) marks_listed = true;
              if (marks_listed && r.action == "DescribeNetworkInterfaces" && names("KuvVipParking")) return true;
            }
            return false;
          },
          60s))
          << testing::ReadText(next);
    }
    StopWorker();
    const auto h = aws_->AddressOf("eipalloc-h");
    ASSERT_TRUE(h.has_value()) << "released while vs-h named it\n" << testing::ReadText(next);
    EXPECT_EQ(h->association_id, "eipassoc-h");
    EXPECT_EQ(h->tags.count("KUVRELEASE_OWED"), given_back ? 0u : 1u);
    EXPECT_TRUE(aws_->Requests("DisassociateAddress").empty());
    EXPECT_TRUE(aws_->Requests("ReleaseAddress").empty());
    TearDown();
  }
}

// Entries written by hand into the objects store's owed releases of the
// cloud (any local process can write that store): one names a user's own
// elastic IP associated with an SE's address, one a user's unassociated
// one. The worker's start reconcile releases and disassociates neither:
// each entry goes with a line that names its address, which stays as it
// was.
TEST_F(WorkerAddresses, AnOweWrittenByHandIntoTheStoreReleasesNoUsersAddress) {
  aws_->WithState([](AwsStandin::State& s) {
    for (auto& e : s.enis) {
      if (e.id == "eni-se1") e.secondary_ips.push_back("10.0.1.45");
    }
    s.addresses.push_back({"eipalloc-u1", "198.51.100.11", "eipassoc-u1", "eni-se1", "10.0.1.45", {}});
    s.addresses.push_back({"eipalloc-u2", "198.51.100.12", "", "", "", {}});
  });
  // A service of the cloud, so that the view proves enough.
  ASSERT_NO_FATAL_FAILURE(SaveNaming("vs-any", "10.0.1.44", ""));
  const std::string key = std::string("cloudconnector:owed-releases:") + kCloud;
  ASSERT_TRUE(role_->ds->common()->objects().Do({"HSET", key, "eipalloc-u1", "1000 198.51.100.11 eipassoc-u1",
                                                 "eipalloc-u2", "1000 198.51.100.12"})
                  .ok());
  const std::string log = (role_->stack->root() / "cc-store-owe.log").string();
  ASSERT_NO_FATAL_FAILURE(StartWorker(log, {}));
  for (const auto& [id, ip] : {std::pair{"eipalloc-u1", "198.51.100.11"}, std::pair{"eipalloc-u2", "198.51.100.12"}}) {
    EXPECT_TRUE(testing::WaitForText(log,
                                     std::string("owed release of elastic IP ") + ip + " (" + id +
                                         "), kept only in the objects store, refused and its entry dropped: the "
                                         "address carries neither this cloud's tag nor its mark; it stays allocated",
                                     30s))
        << testing::ReadText(log);
  }
  auto entries = role_->ds->common()->objects().Do({"HLEN", key});
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(entries->integer, 0);
  const auto u1 = aws_->AddressOf("eipalloc-u1");
  ASSERT_TRUE(u1.has_value());
  EXPECT_EQ(u1->association_id, "eipassoc-u1");
  EXPECT_TRUE(aws_->AddressOf("eipalloc-u2").has_value());
  EXPECT_TRUE(aws_->Requests("DisassociateAddress").empty());
  EXPECT_TRUE(aws_->Requests("ReleaseAddress").empty());
}

// A VIP allocated in a subnet without a parking interface, the reply of
// the interface's creation lost after EC2 made it: the worker looks the
// interface up by its tags instead of making another (nor does its
// transport send the creation again): one parking interface, made once,
// and the allocation answered with it.
TEST_F(WorkerAddresses, AParkingInterfaceWhoseCreationsReplyIsLostIsMadeOnce) {
  aws_->WithState([](AwsStandin::State& s) {
    s.enis.erase(std::remove_if(s.enis.begin(), s.enis.end(), [](const auto& e) { return e.id == "eni-park"; }),
                 s.enis.end());
  });
  ::Cloud plain;
  ASSERT_NO_FATAL_FAILURE(AllowAllocations(&plain));
  absl::Cleanup restore = [&] { (void)role_->ds->Save("cloud", kCloud, &plain, nullptr); };
  const std::string log = (role_->stack->root() / "cc-lost-parking.log").string();
  ASSERT_NO_FATAL_FAILURE(StartWorker(log, {}));
  const int before = aws_->arrivals_of("CreateNetworkInterface");
  aws_->LoseReplyNext("CreateNetworkInterface", 1);
  const auto made = AllocateVip("vs-park");
  EXPECT_EQ(made.ret_status(), ::SYSERR_SUCCESS) << made.ShortDebugString() << "\n" << testing::ReadText(log);
  std::vector<std::string> parking;
  for (const auto& e : aws_->Snapshot().enis) {
    if (e.description == "Kuv Parking Network Interface") parking.push_back(e.id);
  }
  ASSERT_EQ(parking.size(), 1u);
  EXPECT_EQ(made.port_uuid(), parking[0]);
  EXPECT_EQ(aws_->arrivals_of("CreateNetworkInterface"), before + 1);
  EXPECT_THAT(testing::ReadText(log), HasSubstr("found by its tags after its creation's reply did not come"));
}

// A delete of a user's own elastic IP whose owe can be recorded nowhere:
// its mark refused by EC2, the objects store's entry refused (its key holds
// another type), and its release failing for now at EC2. A plain stop then
// names the owe in its line, at error level: the line is all that is left
// of it. A successor starts cleanly beside what was left.
TEST_F(WorkerAddresses, APlainStopNamesEachOweRecordedNowhere) {
  aws_->WithState([](AwsStandin::State& s) { s.addresses.push_back({"eipalloc-n", "198.51.100.6", "", "", "", {}}); });
  const std::string key = std::string("cloudconnector:owed-releases:") + kCloud;
  ASSERT_TRUE(role_->ds->common()->objects().Do({"SET", key, "not a hash"}).ok());
  const std::string log = (role_->stack->root() / "cc-owed-nowhere.log").string();
  ASSERT_NO_FATAL_FAILURE(StartWorker(log, {}));
  aws_->FailNext("CreateTags", 1000, "InvalidParameterValue", 400);
  aws_->FailNext("ReleaseAddress", 1000, "Unavailable", 400);
  ASSERT_EQ(testing::CcCall<::cc_rsp>(role_->tq, "cc_delete_vip", DeleteOf("vs-n", "198.51.100.6", false)).ret_status(),
            ::SYSERR_SUCCESS);
  ASSERT_TRUE(testing::WaitForText(log, "nor the owe kept in the objects store", 30s)) << testing::ReadText(log);
  ASSERT_TRUE(testing::WaitForText(log, "EC2 change owed: release of elastic IP 198.51.100.6", 30s))
      << testing::ReadText(log);
  StopWorker();
  const std::string text = testing::ReadText(log);
  EXPECT_THAT(text, HasSubstr("recorded nowhere: release of elastic IP 198.51.100.6 (eipalloc-n) of cloud "
                              "cloud-worker"));
  ASSERT_TRUE(role_->ds->common()->objects().Do({"DEL", key}).ok());
  aws_->ClearFaults();
  ASSERT_NO_FATAL_FAILURE(StartWorker(log, {}));
  EXPECT_TRUE(aws_->AddressOf("eipalloc-n").has_value());
}

}  // namespace
}  // namespace kuv::cc_worker_test
