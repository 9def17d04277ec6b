// The ports of SE security groups as a kuv-worker in the cloudconnectorgo
// role programs them, a process of its own against the local AWS stand-in,
// read back from the groups: the attaches of several services to one SE,
// in one batch and across batches, each keep the others' ports open and
// are answered only once their own are, with the objects store's view
// fresh or one change behind; a detach closes only what no other service
// of the SE uses; a successor, which knows nothing of its predecessor's
// last attach, closes none of its ports by its reconcile, attach or
// detach; the start's reconcile closes the port of a service gone
// while the worker was down, and none over a view that is empty, short or
// unreadable. Two workers of different uuids side by side, each taking
// requests from the shared queue and reconciling the cloud: neither closes
// a port a service serves whose attach the other made, whether by a detach
// or by a reconcile whose look at the group came before that attach; an
// attach whose use cannot be recorded fails and changes no group. The test
// process plays the SE resource manager.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_split.h"
#include "cloud_connector_rpc.pb.h"
#include "cloud_objects.pb.h"
#include "controller/cloudconnector/agent_log.h"
#include "infra/paths.h"
#include "se.pb.h"
#include "se_group.pb.h"
#include "se_res_mgr_rpc.pb.h"
#include "se_runtime.pb.h"
#include "tests/cloudconnector/role_stack.h"
#include "tests/support/aws_standin.h"
#include "tests/support/frozen.h"
#include "tests/support/process.h"
#include "tests/support/text_proto.h"
#include "tests/support/wait.h"
#include "tests/support/worker_stack.h"
#include "vi_mgr_runtime.pb.h"
#include "vs.pb.h"
#include "vs_runtime.pb.h"

namespace kuv::cc_ports_test {
namespace {

using testing::AwsStandin;
using Rule = AwsStandin::Rule;
using namespace std::chrono_literals;

constexpr char kCloud[] = "cloud-ports";
constexpr char kCloudName[] = "ports";
constexpr char kKeyId[] = "AKIDPORTSTEST";
constexpr char kSecret[] = "ports-test-secret";
constexpr char kSe1Mac[] = "02:00:00:00:00:51";
constexpr char kSe2Mac[] = "02:00:00:00:00:52";

// VPC vpc-1 with subnet-vip, its parking interface holding the VIPs
// 10.0.1.100-102, and the SEs i-se1 and i-se2, each with its data
// interface and its own group (tagged "kuv-se-" and its id) admitting SSH
// and ICMP.
void Baseline(AwsStandin::State& s) {
  s = AwsStandin::State();
  s.vpcs.push_back({"vpc-1", "10.0.0.0/16", "default"});
  s.subnets.push_back({"subnet-vip", "vpc-1", "10.0.1.0/24", "us-west-2a", "available", {}});
  const std::map<std::string, std::string> data = {{"Name", "Kuv-Data"}, {"KUVCLOUD_UUID", kCloud}};
  s.enis.push_back({"eni-se1", "subnet-vip", "vpc-1", "se data", kSe1Mac, "10.0.1.5", {}, data});
  s.enis.push_back({"eni-se2", "subnet-vip", "vpc-1", "se data", kSe2Mac, "10.0.1.6", {}, data});
  s.enis.push_back({"eni-park", "subnet-vip", "vpc-1", "Kuv Parking Network Interface", "02:00:00:00:00:99",
                    "10.0.1.4", {"10.0.1.100", "10.0.1.101", "10.0.1.102"},
                    {{"Name", "KuvVipParking"}, {"KUVCLOUD_UUID", kCloud}}});
  s.groups.push_back({"sg-se1", "se1", "SE group", "vpc-1", {{"Name", "kuv-se-i-se1"}},
                      {{"tcp", 22, 22, "0.0.0.0/0"}, {"icmp", -1, -1, "0.0.0.0/0"}}});
  s.groups.push_back({"sg-se2", "se2", "SE group", "vpc-1", {{"Name", "kuv-se-i-se2"}}, {{"tcp", 22, 22, "0.0.0.0/0"}}});
  s.instances.push_back({"i-se1", "vpc-1", "us-west-2a", 16, {{"KUVCLOUD_UUID", kCloud}}, {"eni-se1"}, {"sg-se1"}});
  s.instances.push_back({"i-se2", "vpc-1", "us-west-2a", 16, {{"KUVCLOUD_UUID", kCloud}}, {"eni-se2"}, {"sg-se2"}});
}

class PortsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (role_ != nullptr) return;
    std::string err;
    aws_ = AwsStandin::Start("us-west-2", &err).release();
    ASSERT_NE(aws_, nullptr) << err;
    aws_->AddKey(kKeyId, kSecret);
    auto* role = new testing::CcRoleStack();
    ASSERT_NO_FATAL_FAILURE(testing::StartCcWorkerStack("cc-ports", "cc_ports_test", *aws_, role));
    auto cloud = testing::Text<::Cloud>(std::string("uuid: \"") + kCloud + "\" name: \"" + kCloudName +
                                        "\" vtype: CLOUD_AWS tenant_uuid: \"admin\" aws_configuration { "
                                        "access_key_id: \"" + kKeyId + "\" secret_access_key: \"" + kSecret +
                                        "\" region: \"us-west-2\" vpc_id: \"vpc-1\" }");
    ASSERT_TRUE(role->ds->Save("cloud", kCloud, &cloud, nullptr).ok());
    auto group = testing::Text<::ServiceEngineGroup>("uuid: \"seg-p\" name: \"seg-p\"");
    ASSERT_TRUE(role->ds->Save("serviceenginegroup", "seg-p", &group, nullptr).ok());
    for (const char* id : {"i-se1", "i-se2"}) {
      const std::string se = std::string("se-") + id;
      auto config = testing::Text<::ServiceEngine>("uuid: \"" + se + "\" name: \"" + id + "\" se_group_uuid: \"seg-p\"");
      auto runtime = testing::Text<::ServiceEngineRuntime>("uuid: \"" + se + "\"");
      ASSERT_TRUE(role->ds->Save("serviceengine", se, &config, &runtime).ok());
      const std::string vm = std::string("sevm-") + id;
      auto record = testing::Text<::VIMgrSEVMRuntime>(
          "type: CLOUD_AWS uuid: \"" + vm + "\" name: \"" + id + "\" managed_object_id: \"" + id +
          "\" security_group_uuid: \"sg-" + std::string(id).substr(2) + "\" cloud_uuid: \"" + kCloud + "\"");
      ASSERT_TRUE(role->ds->Save("vimgrsevm", vm, nullptr, &record).ok());
    }
    role_ = role;
  }

  void SetUp() override {
    ASSERT_NE(role_, nullptr) << "the stack did not start";
    aws_->WithState(Baseline);
    aws_->SetDelay("AssignPrivateIpAddresses", 0ms);
    aws_->ClearRequests();
    role_->standin->Clear();
    DeleteServices();
  }
  void TearDown() override {
    aws_->ReleaseHeldCall();
    (void)role_->ds->common()->objects().Do({"CONFIG", "SET", "min-replicas-to-write", "0"});
    for (pid_t pid : {pid_, pid2_}) {
      testing::Resume(pid);
      testing::KillAndReap(pid);
    }
    DeleteServices();
  }

  // The cloud's services, and the uses of its SEs that attaches recorded.
  static void DeleteServices() {
    auto keys = role_->ds->GetAllKeys("virtualservice");
    if (keys.ok()) {
      for (const auto& k : *keys) (void)role_->ds->Delete("virtualservice", k);
    }
    auto& objects = role_->ds->common()->objects();
    for (const char* raw : {"dsobj:virtualservice:vs-bad"}) (void)objects.Do({"DEL", raw});
    (void)objects.Do({"SREM", "dsidx:virtualservice", "vs-bad"});
    auto uses = objects.Do({"KEYS", "cloudconnector:se-uses*"});
    if (uses.ok()) {
      for (const auto& k : uses->elements) (void)objects.Do({"DEL", k.str});
    }
  }

  void StartWorker(const std::string& name) {
    log_ = (role_->stack->root() / (name + ".log")).string();
    agent_log_from_ = AgentLogText().size();
    ASSERT_NO_FATAL_FAILURE(testing::StartCcWorker(*role_, *aws_, kCloud, log_, {}, {}, &pid_));
  }
  // A second worker of the role, of another uuid, beside the first.
  void StartSecondWorker(const std::string& name) {
    log2_ = (role_->stack->root() / (name + ".log")).string();
    agent_log_from_ = AgentLogText().size();
    ASSERT_NO_FATAL_FAILURE(testing::StartCcWorkerAs(*role_, *aws_, kCloud, "cc-worker-2", log2_, {}, {}, &pid2_));
  }
  // Runs `act` (requests and the waits for their statuses) with the worker
  // `other` frozen, so that every request goes to the other worker, which
  // takes it from the shared queue.
  static void While(pid_t other, const std::function<void()>& act) {
    ASSERT_TRUE(testing::Freeze(other));
    absl::Cleanup resume = [other] { testing::Resume(other); };
    act();
  }

  // A service of the cloud on `vip` with tcp ports; served by the SE of
  // `se` ("" none yet: its runtime names no SE).
  static void SaveVs(const std::string& uuid, const std::string& vip, const std::vector<int>& ports,
                     const std::string& se = "", const std::string& mac = kSe1Mac) {
    std::string services;
    for (int p : ports) services += " services { port: " + std::to_string(p) + " }";
    auto vs = testing::Text<::VirtualService>("uuid: \"" + uuid + "\" name: \"" + uuid +
                                              "\" tenant_uuid: \"admin\" cloud_uuid: \"" + kCloud + "\"" + services +
                                              " vip { vip_id: \"0\" ip_address { addr: \"" + vip + "\" type: V4 } }");
    std::string rt = "uuid: \"" + uuid + "\" vip_runtime { vip_id: \"0\"";
    if (!se.empty()) rt += " se_list { se_uuid: \"" + se + "\" vip_intf_mac: \"" + mac + "\" }";
    auto runtime = testing::Text<::VirtualServiceRuntime>(rt + " }");
    ASSERT_TRUE(role_->ds->Save("virtualservice", uuid, &vs, &runtime).ok());
  }

  static std::string ServicesText(const std::vector<int>& ports) {
    std::string out;
    for (int p : ports) out += " services { service_port: " + std::to_string(p) + " type: PROTOCOL_TYPE_TCP_PROXY }";
    return out;
  }
  // The attach (detach) of the service's VIP to SE i-se1, naming the
  // service's ports; answered at once, its status comes with the cookie.
  static void Attach(const std::string& vs, const std::string& vip, const std::vector<int>& ports,
                     const std::string& cookie) {
    auto req = testing::Text<::cc_attach_ip_req>(
        std::string("cc_id: \"") + kCloud + "\" mac_addr: \"" + kSe1Mac + "\" se_vm_uuid: \"sevm-i-se1\" ip_pfx { "
        "ip_addr { addr: \"" + vip + "\" type: V4 } mask: 32 } is_primary: true vs_uuid: \"" + vs + "\" cookie: \"" +
        cookie + "\"" + ServicesText(ports));
    ASSERT_EQ(testing::CcCall<::cc_rsp>(role_->tq, "cc_attach_ip", req).ret_status(), ::SYSERR_SUCCESS);
  }
  static void Detach(const std::string& vs, const std::string& vip, const std::vector<int>& ports,
                     const std::string& cookie) {
    auto req = testing::Text<::cc_detach_ip_req>(
        std::string("cc_id: \"") + kCloud + "\" mac_addr: \"" + kSe1Mac + "\" se_vm_uuid: \"sevm-i-se1\" ip_pfx { "
        "ip_addr { addr: \"" + vip + "\" type: V4 } mask: 32 } vs_uuid: \"" + vs + "\" cookie: \"" + cookie + "\"" +
        ServicesText(ports));
    ASSERT_EQ(testing::CcCall<::cc_rsp>(role_->tq, "cc_detach_ip", req).ret_status(), ::SYSERR_SUCCESS);
  }
  // The status of the attach (detach) with the cookie, once it came.
  template <class Status>
  static ::Syserr StatusOf(const char* method, const std::string& cookie) {
    const auto got = testing::CcStatuses<Status>(*role_->standin, method, cookie, 1);
    EXPECT_EQ(got.size(), 1u) << cookie;
    return got.empty() ? ::SYSERR_FAILURE : got[0].syserr();
  }
  static ::Syserr Attached(const std::string& cookie) {
    return StatusOf<::SeVmAttachIpStatus>("NotifySeVmAttachIpStatus", cookie);
  }
  static ::Syserr Detached(const std::string& cookie) {
    return StatusOf<::SeVmDetachIpStatus>("NotifySeVmDetachIpStatus", cookie);
  }

  static bool Open(const std::string& group, int port) {
    for (const auto& g : aws_->Snapshot().groups) {
      if (g.id != group) continue;
      return std::find(g.rules.begin(), g.rules.end(), Rule{"tcp", port, port, "0.0.0.0/0"}) != g.rules.end();
    }
    return false;
  }
  // The tcp ports the group admits.
  static std::set<int> OpenPorts(const std::string& group) {
    std::set<int> out;
    for (const auto& g : aws_->Snapshot().groups) {
      if (g.id != group) continue;
      for (const auto& r : g.rules) {
        if (r.proto == "tcp" && r.from == r.to) out.insert(static_cast<int>(r.from));
      }
    }
    return out;
  }
  // The ports any revoke the stand-in received named.
  static std::set<int> EverRevoked() {
    std::set<int> out;
    for (const auto& r : aws_->Requests("RevokeSecurityGroupIngress")) {
      const std::string from = r.Param("IpPermissions.1.FromPort");
      if (!from.empty()) out.insert(std::stoi(from));
    }
    return out;
  }

  static std::string AgentLogText() {
    return testing::ReadText(infra::SystemPath("/var/log/upstart/" +
                                               controller::cloudconnector::AgentLogFileName(kCloudName)));
  }
  // The agent log's lines since the worker's start.
  std::vector<std::string> AgentLinesSinceStart() const {
    const std::string text = AgentLogText();
    return absl::StrSplit(text.size() > agent_log_from_ ? text.substr(agent_log_from_) : "", '\n');
  }
  // Waits until the first batch since the start (its reconcile) made its
  // tasks, and its security-group tasks ended: the line of its tasks names
  // them ("seTasks: map[se-...:<id> ...]"), and the runner says when each
  // ended.
  void WaitForStartReconcile() { WaitForStartReconcile(log_); }
  void WaitForStartReconcile(const std::string& log) {
    std::string line;
    ASSERT_TRUE(testing::WaitFor(
        [&] {
          for (const std::string& l : AgentLinesSinceStart()) {
            if (l.find("vipTasks: ") != std::string::npos) {
              line = l;
              return true;
            }
          }
          return false;
        },
        30s))
        << testing::ReadText(log);
    const size_t at = line.find("seTasks: map[");
    ASSERT_NE(at, std::string::npos) << line;
    const std::string tasks = line.substr(at + 13, line.find(']', at) - at - 13);
    for (absl::string_view entry : absl::StrSplit(tasks, ' ', absl::SkipEmpty())) {
      const std::string id(entry.substr(entry.rfind(':') + 1));
      EXPECT_TRUE(testing::WaitForText(log, "runner task done: task id:" + id, 30s)) << line;
    }
  }

  static inline AwsStandin* aws_ = nullptr;
  static inline testing::CcRoleStack* role_ = nullptr;
  pid_t pid_ = -1;
  std::string log_;
  pid_t pid2_ = -1;
  std::string log2_;
  size_t agent_log_from_ = 0;
};

// vs-0 (tcp/80) is attached alone, then vs-1 (443) and vs-2 (8443 and 80)
// while its move takes a while: they are folded into one batch. Every
// attach is answered only with its ports open, and no port of a service on
// the SE is ever closed. Then the detaches: vs-1's closes 443; vs-0's
// keeps 80, which vs-2 uses too; vs-2's closes the rest. With the view
// fresh, each runtime names the SE before its attach and no longer before
// its detach; one change behind, the runtimes name the SE only once all
// three attaches were reported, and still do while each detach is made.
TEST_F(PortsTest, ServicesAttachedToOneSeKeepEachOthersPortsAndADetachClosesOnlyItsOwn) {
  struct Service {
    const char* uuid;
    const char* vip;
    std::vector<int> ports;
  };
  const Service vs[] = {{"vs-0", "10.0.1.100", {80}}, {"vs-1", "10.0.1.101", {443}}, {"vs-2", "10.0.1.102", {8443, 80}}};
  for (const bool behind : {true, false}) {
    SCOPED_TRACE(behind ? "the view one change behind" : "the view fresh");
    aws_->WithState(Baseline);
    aws_->ClearRequests();
    role_->standin->Clear();
    DeleteServices();
    ASSERT_NO_FATAL_FAILURE(StartWorker(behind ? "cc-ports-behind" : "cc-ports-fresh"));
    ASSERT_NO_FATAL_FAILURE(WaitForStartReconcile());
    const std::string tag = behind ? "b" : "f";
    for (const Service& s : vs) ASSERT_NO_FATAL_FAILURE(SaveVs(s.uuid, s.vip, s.ports, behind ? "" : "se-i-se1"));

    // The move of the first takes 5 s: the next two arrive while its batch
    // runs and make the next batch together.
    aws_->SetDelay("AssignPrivateIpAddresses", 5s);
    const int moves = aws_->arrivals_of("AssignPrivateIpAddresses");
    ASSERT_NO_FATAL_FAILURE(Attach("vs-0", "10.0.1.100", {80}, "a0-" + tag));
    ASSERT_TRUE(testing::WaitFor([&] { return aws_->arrivals_of("AssignPrivateIpAddresses") > moves; }, 30s));
    ASSERT_NO_FATAL_FAILURE(Attach("vs-1", "10.0.1.101", {443}, "a1-" + tag));
    ASSERT_NO_FATAL_FAILURE(Attach("vs-2", "10.0.1.102", {8443, 80}, "a2-" + tag));
    aws_->SetDelay("AssignPrivateIpAddresses", 0ms);
    for (const char* cookie : {"a0-", "a1-", "a2-"}) EXPECT_EQ(Attached(cookie + tag), ::SYSERR_SUCCESS) << cookie;
    bool folded = false;
    for (const std::string& l : AgentLinesSinceStart()) {
      folded |= l.find("consolidated request: ") != std::string::npos && l.find("10.0.1.101:{") != std::string::npos &&
                l.find("10.0.1.102:{") != std::string::npos;
    }
    ASSERT_TRUE(folded) << "the two attaches were not made in one batch";
    EXPECT_EQ(OpenPorts("sg-se1"), (std::set<int>{22, 80, 443, 8443}));
    EXPECT_EQ(EverRevoked(), std::set<int>{}) << "a port of a service on the SE was closed";
    if (behind) {
      for (const Service& s : vs) ASSERT_NO_FATAL_FAILURE(SaveVs(s.uuid, s.vip, s.ports, "se-i-se1"));
    }

    struct Step {
      const Service& s;
      std::set<int> open;  // afterwards
    };
    const Step steps[] = {{vs[1], {22, 80, 8443}}, {vs[0], {22, 80, 8443}}, {vs[2], {22}}};
    for (const Step& step : steps) {
      SCOPED_TRACE(step.s.uuid);
      if (!behind) ASSERT_NO_FATAL_FAILURE(SaveVs(step.s.uuid, step.s.vip, step.s.ports));
      const std::string cookie = std::string("d-") + step.s.uuid + "-" + tag;
      ASSERT_NO_FATAL_FAILURE(Detach(step.s.uuid, step.s.vip, step.s.ports, cookie));
      EXPECT_EQ(Detached(cookie), ::SYSERR_SUCCESS);
      // The detach is answered once the group is programmed.
      EXPECT_EQ(OpenPorts("sg-se1"), step.open);
      if (behind) ASSERT_NO_FATAL_FAILURE(SaveVs(step.s.uuid, step.s.vip, step.s.ports));
    }
    EXPECT_EQ(EverRevoked().count(80), 1u);
    testing::KillAndReap(pid_);
    pid_ = -1;
  }
}

// vs-7 (443, 8443) is attached by a worker that is then killed before the
// SE resource manager saved its runtime: the store still places it on no
// SE. vs-0 (443) was attached before and its runtime names the SE. A
// successor, whose ledger knows nothing of vs-7's attach, then reconciles
// at its start, attaches vs-1 (80) and detaches vs-0: none of these closes
// 443 or 8443, which vs-7 uses; vs-0's detach closes nothing that vs-7
// needs.
TEST_F(PortsTest, ASuccessorClosesNoPortOfAServiceAttachedBeforeItsStartThatTheViewDoesNotPlaceYet) {
  ASSERT_NO_FATAL_FAILURE(StartWorker("cc-ports-first"));
  ASSERT_NO_FATAL_FAILURE(WaitForStartReconcile());
  ASSERT_NO_FATAL_FAILURE(SaveVs("vs-0", "10.0.1.100", {443}, "se-i-se1"));
  ASSERT_NO_FATAL_FAILURE(Attach("vs-0", "10.0.1.100", {443}, "s-a0"));
  EXPECT_EQ(Attached("s-a0"), ::SYSERR_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(SaveVs("vs-7", "10.0.1.101", {443, 8443}));
  ASSERT_NO_FATAL_FAILURE(Attach("vs-7", "10.0.1.101", {443, 8443}, "s-a7"));
  EXPECT_EQ(Attached("s-a7"), ::SYSERR_SUCCESS);
  testing::KillAndReap(pid_);
  pid_ = -1;
  ASSERT_EQ(OpenPorts("sg-se1"), (std::set<int>{22, 443, 8443}));

  ASSERT_NO_FATAL_FAILURE(StartWorker("cc-ports-successor"));
  ASSERT_NO_FATAL_FAILURE(WaitForStartReconcile());
  EXPECT_EQ(OpenPorts("sg-se1"), (std::set<int>{22, 443, 8443})) << "the start's reconcile closed a port in use";
  ASSERT_NO_FATAL_FAILURE(SaveVs("vs-1", "10.0.1.102", {80}));
  ASSERT_NO_FATAL_FAILURE(Attach("vs-1", "10.0.1.102", {80}, "s-a1"));
  EXPECT_EQ(Attached("s-a1"), ::SYSERR_SUCCESS);
  EXPECT_EQ(OpenPorts("sg-se1"), (std::set<int>{22, 80, 443, 8443})) << "the attach closed a port in use";
  ASSERT_NO_FATAL_FAILURE(SaveVs("vs-0", "10.0.1.100", {443}));
  ASSERT_NO_FATAL_FAILURE(Detach("vs-0", "10.0.1.100", {443}, "s-d0"));
  EXPECT_EQ(Detached("s-d0"), ::SYSERR_SUCCESS);
  EXPECT_EQ(OpenPorts("sg-se1"), (std::set<int>{22, 80, 443, 8443})) << "the detach closed a port in use";
  EXPECT_EQ(EverRevoked(), std::set<int>{});
}

// sg-se1 admits tcp/80 for vs-0, which the SE served; vs-k serves SE 2 with
// 443. While the worker was down, the store changed; its start reconciles:
// - vs-0 was deleted, the store holds the cloud's other service: 80 closes
//   (the SE serves nothing now; SSH stays);
// - the store came back empty, or is being refilled (vs-0, whose VIP is on
//   the SE's interface, not back yet), or a service's record does not
//   parse: no port closes (the last reconcile runs whole all the same).
TEST_F(PortsTest, AStartReconcileClosesThePortOfAServiceGoneAndNoneOverAViewThatProvesTooLittle) {
  struct Case {
    const char* name;
    bool others;        // vs-k is in the store
    bool vip_on_se;     // vs-0's VIP is still on SE 1's interface
    bool unreadable;    // a service of the store cannot be read
    bool closes;
  };
  const Case cases[] = {
      {"vs-0 deleted", true, false, false, true},
      {"the store back empty", false, false, false, false},
      {"the store being refilled", true, true, false, false},
      {"a service unreadable", true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    aws_->WithState(Baseline);
    aws_->WithState([&](AwsStandin::State& s) {
      for (auto& g : s.groups) {
        if (g.id == "sg-se1") g.rules.push_back({"tcp", 80, 80, "0.0.0.0/0"});
        if (g.id == "sg-se2") g.rules.push_back({"tcp", 443, 443, "0.0.0.0/0"});
      }
      for (auto& e : s.enis) {
        if (e.id == "eni-se2") e.secondary_ips.push_back("10.0.1.121");
        if (e.id == "eni-se1" && c.vip_on_se) e.secondary_ips.push_back("10.0.1.120");
      }
    });
    aws_->ClearRequests();
    DeleteServices();
    if (c.others) ASSERT_NO_FATAL_FAILURE(SaveVs("vs-k", "10.0.1.121", {443}, "se-i-se2", kSe2Mac));
    if (c.unreadable) {
      auto& objects = role_->ds->common()->objects();
      ASSERT_TRUE(objects.Do({"HSET", "dsobj:virtualservice:vs-bad", "config", std::string("\xff\xff\xff", 3), "ver", "1"})
                      .ok());
      ASSERT_TRUE(objects.Do({"SADD", "dsidx:virtualservice", "vs-bad"}).ok());
    }
    ASSERT_NO_FATAL_FAILURE(StartWorker(std::string("cc-ports-start-") + std::to_string(&c - cases)));
    ASSERT_NO_FATAL_FAILURE(WaitForStartReconcile());
    if (c.unreadable) {
      // The record names no cloud of its own: said once, it holds the
      // reconcile back no more than any other cloud's.
      const std::string text = testing::ReadText(log_);
      EXPECT_NE(text.find("virtual service record vs-bad does not parse ("), std::string::npos) << text;
      EXPECT_EQ(text.find("did not run whole"), std::string::npos) << text;
    }
    EXPECT_EQ(Open("sg-se1", 80), !c.closes);
    EXPECT_TRUE(Open("sg-se1", 22));
    EXPECT_TRUE(Open("sg-se2", 443));
    EXPECT_EQ(EverRevoked(), c.closes ? std::set<int>{80} : std::set<int>{});
    testing::KillAndReap(pid_);
    pid_ = -1;
  }
}

// vs-0 and vs-1 both serve tcp/80; vs-0 was attached to SE 1 before (its
// VIP on SE 1's interface, 80 open there). Worker 1 attaches vs-1 to SE 1
// while vs-1's runtime still names SE 2 (saved one change behind); then
// worker 2, which knows of that attach only what the objects store
// records, detaches vs-0 from SE 1: 80 stays open for vs-1. vs-1's own
// detach, by worker 2 as well, then closes it: vs-1's use went with it.
TEST_F(PortsTest, ADetachByOneWorkerKeepsThePortOfAServiceTheOtherAttachedThatTheViewPlacesElsewhere) {
  aws_->WithState([](AwsStandin::State& s) {
    for (auto& g : s.groups) {
      if (g.id == "sg-se1") g.rules.push_back({"tcp", 80, 80, "0.0.0.0/0"});
    }
    for (auto& e : s.enis) {
      if (e.id == "eni-se1") e.secondary_ips.push_back("10.0.1.100");
      if (e.id == "eni-park") std::erase(e.secondary_ips, "10.0.1.100");
    }
  });
  ASSERT_NO_FATAL_FAILURE(SaveVs("vs-0", "10.0.1.100", {80}, "se-i-se1"));
  ASSERT_NO_FATAL_FAILURE(SaveVs("vs-1", "10.0.1.101", {80}, "se-i-se2", kSe2Mac));
  ASSERT_NO_FATAL_FAILURE(StartWorker("cc-ports-two-a-1"));
  ASSERT_NO_FATAL_FAILURE(WaitForStartReconcile());
  ASSERT_NO_FATAL_FAILURE(StartSecondWorker("cc-ports-two-a-2"));
  ASSERT_NO_FATAL_FAILURE(WaitForStartReconcile(log2_));
  ASSERT_TRUE(Open("sg-se1", 80));

  ASSERT_NO_FATAL_FAILURE(While(pid2_, [&] {
    ASSERT_NO_FATAL_FAILURE(Attach("vs-1", "10.0.1.101", {80}, "two-a1"));
    EXPECT_EQ(Attached("two-a1"), ::SYSERR_SUCCESS);
  }));
  ASSERT_NO_FATAL_FAILURE(While(pid_, [&] {
    ASSERT_NO_FATAL_FAILURE(SaveVs("vs-0", "10.0.1.100", {80}));
    ASSERT_NO_FATAL_FAILURE(Detach("vs-0", "10.0.1.100", {80}, "two-d0"));
    EXPECT_EQ(Detached("two-d0"), ::SYSERR_SUCCESS);
  }));
  EXPECT_TRUE(Open("sg-se1", 80)) << "the port of vs-1 was closed";
  EXPECT_EQ(EverRevoked(), std::set<int>{});

  ASSERT_NO_FATAL_FAILURE(While(pid_, [&] {
    ASSERT_NO_FATAL_FAILURE(Detach("vs-1", "10.0.1.101", {80}, "two-d1"));
    EXPECT_EQ(Detached("two-d1"), ::SYSERR_SUCCESS);
  }));
  EXPECT_FALSE(Open("sg-se1", 80)) << "the port of no service stayed open";
}

// vs-1 (tcp/443), its runtime naming SE 2, is attached to SE 1 by worker 1
// while worker 2's start reconcile, whose view and interface listing came
// before that attach, programs SE 1's group from them (443 is no port of
// SE 1 there):
// - its read of the group's rules is answered only after the attach (EC2
//   slow): the read finds 443, which the reconcile would revoke as stale;
// - its revoke of a stale 443 (from before) is on its way while the attach
//   finds the rule there and adds none.
// 443 is open once the reconcile ended, after the attach was reported done.
TEST_F(PortsTest, AReconcileByOneWorkerClosesNoPortOfAnAttachTheOtherMadeWhileItProgrammedTheGroup) {
  struct Case {
    const char* name;
    bool hold_revoke;  // else the read of the group's rules is held
  };
  const Case cases[] = {
      {"the group's rules read after the attach", false},
      {"the revoke on its way during the attach", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = c.hold_revoke ? "r" : "g";
    aws_->WithState(Baseline);
    aws_->ClearRequests();
    role_->standin->Clear();
    DeleteServices();
    ASSERT_NO_FATAL_FAILURE(SaveVs("vs-1", "10.0.1.101", {443}, "se-i-se2", kSe2Mac));
    ASSERT_NO_FATAL_FAILURE(StartWorker("cc-ports-two-b-1" + tag));
    ASSERT_NO_FATAL_FAILURE(WaitForStartReconcile());
    if (c.hold_revoke) {
      aws_->WithState([](AwsStandin::State& s) {
        for (auto& g : s.groups) {
          if (g.id == "sg-se1") g.rules.push_back({"tcp", 443, 443, "0.0.0.0/0"});
        }
      });
      aws_->HoldNextWhen("RevokeSecurityGroupIngress", [](const AwsStandin::Request& r) {
        return r.Param("GroupId") == "sg-se1" && r.Param("IpPermissions.1.FromPort") == "443";
      });
    } else {
      aws_->HoldNextWhen("DescribeSecurityGroups",
                         [](const AwsStandin::Request& r) { return r.Param("GroupId.1") == "sg-se1"; });
    }
    ASSERT_NO_FATAL_FAILURE(StartSecondWorker("cc-ports-two-b-2" + tag));
    ASSERT_TRUE(testing::WaitFor([] { return aws_->held_calls() == 1; }, 30s)) << testing::ReadText(log2_);

    ASSERT_NO_FATAL_FAILURE(While(pid2_, [&] {
      ASSERT_NO_FATAL_FAILURE(Attach("vs-1", "10.0.1.101", {443}, "two-b-" + tag));
      EXPECT_EQ(Attached("two-b-" + tag), ::SYSERR_SUCCESS);
    }));
    EXPECT_TRUE(Open("sg-se1", 443));
    aws_->ReleaseHeldCall();
    ASSERT_NO_FATAL_FAILURE(WaitForStartReconcile(log2_));
    EXPECT_TRUE(Open("sg-se1", 443)) << "the port of vs-1 was closed after its attach was reported done";
    if (c.hold_revoke) {
      bool again = false;
      for (const std::string& l : AgentLinesSinceStart()) {
        again |= l.find("rule {443 443 tcp 0.0.0.0/0} of security group sg-se1 admitted again: a service of SE "
                        "se-i-se1 came to use its port while it was revoked") != std::string::npos;
      }
      EXPECT_TRUE(again);
    } else {
      EXPECT_EQ(EverRevoked().count(443), 0u);
    }
    for (pid_t* pid : {&pid_, &pid2_}) {
      testing::KillAndReap(*pid);
      *pid = -1;
    }
  }
}

// The objects store refuses writes (as one short of the replicas it is
// set to write to does): an attach cannot record its service's use of the
// SE, so it fails and programs no group. Once the store takes writes
// again, the same attach opens its port.
TEST_F(PortsTest, AnAttachWhoseUseCannotBeRecordedFailsAndProgramsNoGroup) {
  ASSERT_NO_FATAL_FAILURE(StartWorker("cc-ports-unrecorded"));
  ASSERT_NO_FATAL_FAILURE(WaitForStartReconcile());
  ASSERT_NO_FATAL_FAILURE(SaveVs("vs-w", "10.0.1.100", {9443}));
  auto& objects = role_->ds->common()->objects();
  ASSERT_TRUE(objects.Do({"CONFIG", "SET", "min-replicas-to-write", "1"}).ok());
  absl::Cleanup writable = [&] { (void)objects.Do({"CONFIG", "SET", "min-replicas-to-write", "0"}); };
  ASSERT_NO_FATAL_FAILURE(Attach("vs-w", "10.0.1.100", {9443}, "w-refused"));
  const auto refused = testing::CcStatuses<::SeVmAttachIpStatus>(*role_->standin, "NotifySeVmAttachIpStatus",
                                                                 "w-refused", 1, 30s);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].syserr(), ::SYSERR_FAILURE);
  EXPECT_THAT(refused[0].status_string(),
              ::testing::HasSubstr("the uses of SE se-i-se1 that its attaches make could not be recorded in the "
                                   "objects store"));
  EXPECT_FALSE(Open("sg-se1", 9443));
  EXPECT_THAT(aws_->Requests("AuthorizeSecurityGroupIngress"), ::testing::IsEmpty());

  ASSERT_TRUE(objects.Do({"CONFIG", "SET", "min-replicas-to-write", "0"}).ok());
  ASSERT_NO_FATAL_FAILURE(Attach("vs-w", "10.0.1.100", {9443}, "w-recorded"));
  EXPECT_EQ(Attached("w-recorded"), ::SYSERR_SUCCESS);
  EXPECT_TRUE(Open("sg-se1", 9443));
}

}  // namespace
}  // namespace kuv::cc_ports_test
