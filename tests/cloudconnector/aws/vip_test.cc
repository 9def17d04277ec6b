// VIP work of an AWS cloud through the service, the real task queue, the
// cloud's scheduler and the shared runner, against the local AWS stand-in:
// the tasks the generator makes, attaches, detaches and deletes with their
// security-group rules and elastic IPs, allocations, reconciles, and the
// faults: a failing EC2 call mid-chain, stale reads, unreadable settings,
// abandoned allocation replies and no secret in any log.

#include <gmock/gmock.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/match.h"
#include "cloud_connector_rpc.pb.h"
#include "controller/cloudconnector/aws/api/aws_api.h"
#include "controller/cloudconnector/owed_writes.h"
#include "controller/cloudconnector/requests.h"
#include "controller/cloudconnector/task_scheduler.h"
#include "tests/cloudconnector/aws/fixture.h"
#include "tests/support/log_capture.h"

namespace kuv::cc_aws_test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;
using Rule = AwsStandin::Rule;

std::string Attach(const std::string& vip, const std::string& mac, const std::string& se, const std::string& cookie,
                   bool primary = true, const std::string& services = "services { service_port: 80 type: PROTOCOL_TYPE_TCP_PROXY }") {
  return "cc_id: \"" + std::string(kCloud) + "\" mac_addr: \"" + mac + "\" se_vm_uuid: \"" + se +
         "\" ip_pfx { ip_addr { addr: \"" + vip + "\" type: V4 } mask: 32 } is_primary: " + (primary ? "true" : "false") +
         " " + services + " vs_uuid: \"vs-1\" cookie: \"" + cookie + "\"";
}

std::string Detach(const std::string& vip, const std::string& mac, const std::string& se, const std::string& cookie,
                   const std::string& services = "") {
  return "cc_id: \"" + std::string(kCloud) + "\" mac_addr: \"" + mac + "\" se_vm_uuid: \"" + se +
         "\" ip_pfx { ip_addr { addr: \"" + vip + "\" type: V4 } mask: 32 } vs_uuid: \"vs-1\" cookie: \"" + cookie + "\" " +
         services;
}

class VipTest : public Stack {
 protected:
  static std::shared_ptr<cc::AwsAgent> Agent() {
    return std::dynamic_pointer_cast<cc::AwsAgent>(cc::GetCloudAgent(kCloud));
  }
  static cc::RequestPtr AttachReq(const std::string& text) {
    return cc::ConverttoRequest(Text<::cc_attach_ip_req>(text), ::CLOUD_AWS);
  }
  static cc::RequestPtr DetachReq(const std::string& text) {
    return cc::ConverttoRequest(Text<::cc_detach_ip_req>(text), ::CLOUD_AWS);
  }
  static ::SeVmAttachIpStatus AttachStatus(const std::string& cookie) {
    auto got = Statuses<::SeVmAttachIpStatus>("NotifySeVmAttachIpStatus", cookie);
    EXPECT_EQ(got.size(), 1u) << cookie;
    return got.empty() ? ::SeVmAttachIpStatus() : got[0];
  }
  static std::vector<std::string> Mutations() {
    std::vector<std::string> out;
    for (const auto& a : Actions()) {
      if (a.rfind("Describe", 0) != 0) out.push_back(a);
    }
    return out;
  }
  static ::cc_update_vip_rsp UpdateVip(const std::string& new_info, const std::string& extra = "") {
    return Call<::cc_update_vip_rsp>(
        "cc_update_vip",
        Text<::cc_update_vip_req>("cc_id: \"" + std::string(kCloud) + "\" tenant_uuid: \"admin\" vs_uuid: \"vs-1\" new { " +
                                  new_info + " } " + extra));
  }
};

TEST_F(VipTest, GeneratedTasksAndDependencies) {
  auto agent = Agent();
  ASSERT_NE(agent, nullptr);
  auto gen = agent->GetTaskGenerator();
  using cc::TaskType;
  struct Case {
    const char* name;
    std::vector<cc::RequestPtr> batch;
    std::vector<TaskType> types;
    // Per notification task: the types it depends on.
    std::vector<std::multiset<TaskType>> notify_deps;
  };
  const std::string a1 = Attach("10.0.1.100", kSeMac, "se-i-se1", "c1");
  const std::string a2 = Attach("10.0.1.101", kSeMac, "se-i-se1", "c2");
  const std::string d1 = Detach("10.0.1.100", kSeMac, "se-i-se1", "c3");
  const Case cases[] = {
      {"primary attach", {AttachReq(a1)}, {cc::kSgTask, cc::kAssignIpTask, cc::kVipNotifyTask},
       {{cc::kSgTask, cc::kAssignIpTask}}},
      {"two VIPs one interface", {AttachReq(a1), AttachReq(a2)},
       {cc::kSgTask, cc::kAssignIpTask, cc::kVipNotifyTask, cc::kVipNotifyTask},
       {{cc::kSgTask, cc::kAssignIpTask}, {cc::kSgTask, cc::kAssignIpTask}}},
      {"attach then detach", {AttachReq(a1), DetachReq(d1)}, {cc::kSgTask, cc::kAssignIpTask, cc::kVipNotifyTask},
       {{cc::kSgTask, cc::kAssignIpTask}}},
      // Nothing moves, but the attach is answered once the SE's group
      // admits its ports.
      {"secondary attach", {AttachReq(Attach("10.0.1.100", kSeMac, "se-i-se1", "c4", false))},
       {cc::kSgTask, cc::kVipNotifyTask}, {{cc::kSgTask}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const cc::TaskList tasks = gen->GenerateTasks(c.batch);
    std::vector<TaskType> types;
    std::vector<std::multiset<TaskType>> deps;
    std::set<cc::Task*> assigns;
    for (const auto& t : tasks) {
      types.push_back(t->GetType());
      if (t->GetType() == cc::kAssignIpTask) assigns.insert(t.get());
      if (t->GetType() != cc::kVipNotifyTask) continue;
      std::multiset<TaskType> d;
      for (const auto& dep : t->GetDependencies()) d.insert(dep->GetType());
      deps.push_back(d);
    }
    EXPECT_EQ(types, c.types);
    EXPECT_EQ(deps, c.notify_deps);
    EXPECT_LE(assigns.size(), 1u);
  }
  // The detach of the third case won: its assignment goes to the parking
  // interface.
  const cc::TaskList moved = gen->GenerateTasks({AttachReq(a1), DetachReq(d1)});
  auto assign = std::dynamic_pointer_cast<cc::AssignIpTask>(moved[1]);
  ASSERT_NE(assign, nullptr);
  EXPECT_EQ(assign->dst_nic(), "eni-park");
  EXPECT_THAT(AgentLogText(kCloudName), HasSubstr("Merging vip 10.0.1.101 to existing task"));
}

TEST_F(VipTest, AttachMovesVipAndProgramsGroup) {
  const size_t seen = Frames();
  auto rsp = Call<::cc_rsp>("cc_attach_ip", Text<::cc_attach_ip_req>(Attach("10.0.1.100", kSeMac, "se-i-se1", "ck-a")));
  ASSERT_EQ(rsp.ret_status(), ::SYSERR_SUCCESS);
  const auto status = AttachStatus("ck-a");
  EXPECT_EQ(status.syserr(), ::SYSERR_SUCCESS);
  EXPECT_FALSE(status.has_status_string());
  EXPECT_THAT(Secondaries("eni-se1"), ElementsAre("10.0.1.100"));
  EXPECT_THAT(Secondaries("eni-park"), IsEmpty());
  // One move with reassignment, straight from the parking interface.
  const auto moves = aws_->Requests("AssignPrivateIpAddresses");
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].Param("NetworkInterfaceId"), "eni-se1");
  EXPECT_EQ(moves[0].Param("PrivateIpAddress.1"), "10.0.1.100");
  EXPECT_EQ(moves[0].Param("AllowReassignment"), "true");
  EXPECT_THAT(aws_->Requests("UnassignPrivateIpAddresses"), IsEmpty());
  // The group admits the service port and the three protocols from the
  // VPC; an attach closes nothing, not even the 8080 no service of the view
  // uses (its service may not be back in the store).
  EXPECT_THAT(Rules("sg-se1"), UnorderedElementsAre(Rule{"tcp", 80, 80, "0.0.0.0/0"}, Rule{"-1", 0, 0, "0.0.0.0/0"},
                                                    Rule{"icmp", -1, -1, "0.0.0.0/0"}, Rule{"tcp", 22, 22, "0.0.0.0/0"},
                                                    Rule{"tcp", 8080, 8080, "0.0.0.0/0"},
                                                    Rule{"73", 0, 0, "10.0.0.0/16"}, Rule{"97", 0, 0, "10.0.0.0/16"},
                                                    Rule{"63", 0, 0, "10.0.0.0/16"}));
  const auto events = EventsAfter(seen, 1, kCloud);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].event_id(), ::CC_IP_ATTACHED);

  // Detach: back onto the parking interface.
  rsp = Call<::cc_rsp>("cc_detach_ip", Text<::cc_detach_ip_req>(Detach("10.0.1.100", kSeMac, "se-i-se1", "ck-d")));
  ASSERT_EQ(rsp.ret_status(), ::SYSERR_SUCCESS);
  const auto detached = Statuses<::SeVmDetachIpStatus>("NotifySeVmDetachIpStatus", "ck-d");
  ASSERT_EQ(detached.size(), 1u);
  EXPECT_EQ(detached[0].syserr(), ::SYSERR_SUCCESS);
  EXPECT_THAT(Secondaries("eni-park"), ElementsAre("10.0.1.100"));
  EXPECT_THAT(Secondaries("eni-se1"), IsEmpty());
  // The detach closes what its service used there, and nothing else.
  EXPECT_THAT(Rules("sg-se1"), Not(Contains(Rule{"tcp", 80, 80, "0.0.0.0/0"})));
  EXPECT_THAT(Rules("sg-se1"), Contains(Rule{"tcp", 8080, 8080, "0.0.0.0/0"}));
}

TEST_F(VipTest, SecurityGroupRulesByAccessAndOwnership) {
  struct Case {
    const char* name;
    std::string access;  // of the SE group; "-" deletes the group
    const char* se;
    const char* mac;
    const char* group;
    ::Syserr status;
    std::vector<Rule> rules;  // the group's rules afterwards
  };
  const std::vector<Rule> se1_before = {{"tcp", 8080, 8080, "0.0.0.0/0"},
                                        {"-1", 0, 0, "0.0.0.0/0"},
                                        {"icmp", -1, -1, "0.0.0.0/0"},
                                        {"tcp", 22, 22, "0.0.0.0/0"}};
  const Rule p73{"73", 0, 0, "10.0.0.0/16"}, p97{"97", 0, 0, "10.0.0.0/16"}, p63{"63", 0, 0, "10.0.0.0/16"};
  std::vector<Rule> se1_vpc_80 = se1_before;
  for (const Rule& r : {Rule{"tcp", 80, 80, "10.0.0.0/16"}, p73, p97, p63}) se1_vpc_80.push_back(r);
  const Case cases[] = {
      // Data access NONE admits the service ports from the VPC only (an
      // attach closes nothing: what management access NONE lets go goes at
      // a reconcile whose view proves enough).
      {"none", "ingress_access_data: SG_INGRESS_ACCESS_NONE ingress_access_mgmt: SG_INGRESS_ACCESS_NONE", "se-i-se1",
       kSeMac, "sg-se1", ::SYSERR_SUCCESS, se1_vpc_80},
      {"vpc", "ingress_access_data: SG_INGRESS_ACCESS_VPC", "se-i-se1", kSeMac, "sg-se1", ::SYSERR_SUCCESS, se1_vpc_80},
      // The instance's shared group gains rules and loses none.
      {"fallback group", "", "se-i-se2", kSe2Mac, "sg-shared", ::SYSERR_SUCCESS,
       {{"tcp", 8080, 8080, "0.0.0.0/0"}, {"tcp", 80, 80, "0.0.0.0/0"}, p73, p97, p63}},
      // Unknown settings change nothing and fail the attach.
      {"group unreadable", "-", "se-i-se1", kSeMac, "sg-se1", ::SYSERR_FAILURE, se1_before},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    aws_->WithState(Baseline);
    aws_->ClearRequests();
    if (std::string(c.access) == "-") {
      ASSERT_TRUE((*ds_)->Delete("serviceenginegroup", "seg-1").ok());
    } else {
      SaveGroup("seg-1", c.access);
    }
    const std::string cookie = "ck-sg-" + std::to_string(n++);
    Call<::cc_rsp>("cc_attach_ip", Text<::cc_attach_ip_req>(Attach("10.0.1.100", c.mac, c.se, cookie)));
    const auto status = AttachStatus(cookie);
    EXPECT_EQ(status.syserr(), c.status);
    EXPECT_THAT(Rules(c.group), UnorderedElementsAreArray(c.rules));
    if (c.status != ::SYSERR_SUCCESS) {
      EXPECT_THAT(status.status_string(), HasSubstr("access settings of SE se-i-se1 could not be read"));
      EXPECT_THAT(aws_->Requests("AuthorizeSecurityGroupIngress"), IsEmpty());
      EXPECT_THAT(aws_->Requests("RevokeSecurityGroupIngress"), IsEmpty());
    }
  }
}

// A detach's security-group program whose revoke of its service's port
// EC2 fails for now, after its authorize was made, owes the rest: the
// detach succeeds and the revoke is made later. Nothing is left recorded
// once it is made.
TEST_F(VipTest, ARevokeFailedAfterItsAuthorizeIsOwedAndMadeLater) {
  const std::string key = std::string("cloudconnector:owed-groups:") + kCloud;
  absl::Cleanup gone = [] { aws_->ClearFaults(); };
  aws_->WithState(Baseline);
  aws_->ClearRequests();
  aws_->FailNext("RevokeSecurityGroupIngress", 1000, "RequestLimitExceeded", 503);
  Call<::cc_rsp>("cc_detach_ip", Text<::cc_detach_ip_req>(Detach("10.0.1.100", kSeMac, "se-i-se1", "ck-owed-sg",
                                                                 "services { service_port: 8080 type: "
                                                                 "PROTOCOL_TYPE_TCP_PROXY }")));
  const auto detached = Statuses<::SeVmDetachIpStatus>("NotifySeVmDetachIpStatus", "ck-owed-sg");
  ASSERT_EQ(detached.size(), 1u);
  EXPECT_EQ(detached[0].syserr(), ::SYSERR_SUCCESS) << detached[0].status_string();
  EXPECT_THAT(Rules("sg-se1"), Contains(Rule{"63", 0, 0, "10.0.0.0/16"}));
  EXPECT_THAT(Rules("sg-se1"), Contains(Rule{"tcp", 8080, 8080, "0.0.0.0/0"}));
  aws_->ClearFaults();
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        auto entry = (*ds_)->common()->objects().Do({"HEXISTS", key, "se-i-se1"});
        return cc::GetOwedEc2Writes().Owed() == 0 && entry.ok() && entry->integer == 0;
      },
      30s))
      << "the owed program was not made";
  EXPECT_THAT(Rules("sg-se1"), UnorderedElementsAre(Rule{"-1", 0, 0, "0.0.0.0/0"}, Rule{"icmp", -1, -1, "0.0.0.0/0"},
                                                    Rule{"tcp", 22, 22, "0.0.0.0/0"}, Rule{"73", 0, 0, "10.0.0.0/16"},
                                                    Rule{"97", 0, 0, "10.0.0.0/16"}, Rule{"63", 0, 0, "10.0.0.0/16"}));
}

// A program of an SE's group owed by an earlier run (recorded in the
// objects store: that run ended before it could make it) is made by a
// later run's reconcile from the view's services, also for an SE that
// serves no VIP any more: its stale port is closed, its record dropped.
TEST_F(VipTest, AGroupProgramOwedByAnEarlierRunIsMadeByAReconcile) {
  const std::string key = std::string("cloudconnector:owed-groups:") + kCloud;
  ASSERT_TRUE((*ds_)->common()->objects().Do({"HSET", key, "se-i-se1", "0 sg-se1"}).ok());
  // The store holds a service of the cloud: its view proves enough.
  auto vs = Text<::VirtualService>(std::string("uuid: \"vs-keep\" name: \"vs-keep\" tenant_uuid: \"admin\" "
                                               "cloud_uuid: \"") +
                                   kCloud + "\" vip { vip_id: \"0\" ip_address { addr: \"10.0.1.121\" type: V4 } }");
  ASSERT_TRUE((*ds_)->Save("virtualservice", "vs-keep", &vs, nullptr).ok());
  absl::Cleanup clear = [&] {
    (void)(*ds_)->common()->objects().Do({"DEL", key});
    (void)(*ds_)->Delete("virtualservice", "vs-keep");
  };
  std::mutex mu;
  std::condition_variable cv;
  bool ran = false;
  service_->QueueReconcile(Agent(), std::make_shared<cc::ReconcileTicket>([&](bool, bool) {
    std::lock_guard lock(mu);
    ran = true;
    cv.notify_all();
  }));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return ran; }));
  }
  EXPECT_TRUE(testing::WaitFor([&] {
    auto entry = (*ds_)->common()->objects().Do({"HEXISTS", key, "se-i-se1"});
    return entry.ok() && entry->integer == 0;
  })) << "the record outlived the program";
  EXPECT_THAT(Rules("sg-se1"), Not(Contains(Rule{"tcp", 8080, 8080, "0.0.0.0/0"})));
}

TEST_F(VipTest, FailuresMidChain) {
  // A refused rule: the group task fails with EC2's text, no rule is
  // revoked, and the attach is reported failed.
  const size_t before = Frames();
  aws_->FailNext("AuthorizeSecurityGroupIngress", 1, "UnauthorizedOperation", 403);
  Call<::cc_rsp>("cc_attach_ip", Text<::cc_attach_ip_req>(Attach("10.0.1.100", kSeMac, "se-i-se1", "ck-refused")));
  auto status = AttachStatus("ck-refused");
  EXPECT_EQ(status.syserr(), ::SYSERR_FAILURE);
  EXPECT_THAT(status.status_string(), HasSubstr("injected"));
  EXPECT_THAT(aws_->Requests("RevokeSecurityGroupIngress"), IsEmpty());
  EXPECT_THAT(Rules("sg-se1"), Contains(Rule{"tcp", 8080, 8080, "0.0.0.0/0"}));
  // Its event goes out after the status: counted before the next case, so
  // that the next case's event is not taken for it.
  const auto refused = EventsAfter(before, 1, kCloud);
  ASSERT_FALSE(refused.empty());
  EXPECT_THAT(refused[0].event_details().cc_ip_details().error_string(), HasSubstr("injected"));

  // An unknown MAC: EC2's refusal reaches the SE resource manager and the
  // event.
  aws_->WithState(Baseline);
  aws_->ClearRequests();
  const size_t seen = Frames();
  Call<::cc_rsp>("cc_attach_ip", Text<::cc_attach_ip_req>(Attach("10.0.1.100", "02:00:00:00:00:ee", "se-i-se1", "ck-mac")));
  status = AttachStatus("ck-mac");
  EXPECT_EQ(status.syserr(), ::SYSERR_FAILURE);
  EXPECT_FALSE(status.status_string().empty());
  const auto events = EventsAfter(seen, 1, kCloud);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].event_id(), ::CC_IP_ATTACH_FAILURE);
  EXPECT_EQ(events[0].event_details().cc_ip_details().error_string(), status.status_string());
  // The failed move fails the notification at once; the group task goes on
  // and ends before the next case.
  ASSERT_TRUE(testing::WaitFor([] {
    const auto rules = Rules("sg-se1");
    return std::find(rules.begin(), rules.end(), Rule{"63", 0, 0, "10.0.0.0/16"}) != rules.end();
  }));

  // Throttled moves are retried and the attach succeeds.
  aws_->WithState(Baseline);
  aws_->ClearRequests();
  aws_->FailNext("AssignPrivateIpAddresses", 2, "RequestLimitExceeded", 400);
  Call<::cc_rsp>("cc_attach_ip", Text<::cc_attach_ip_req>(Attach("10.0.1.100", kSeMac, "se-i-se1", "ck-throttle")));
  EXPECT_EQ(AttachStatus("ck-throttle").syserr(), ::SYSERR_SUCCESS);
  EXPECT_EQ(aws_->Requests("AssignPrivateIpAddresses").size(), 3u);
  EXPECT_THAT(Secondaries("eni-se1"), ElementsAre("10.0.1.100"));

  // Descriptions that lag behind the move: Wait sees the VIP arrive late
  // and the attach still succeeds. (The group already holds what the task
  // wants, so the move is the only change.)
  aws_->WithState([](AwsStandin::State& s) {
    Baseline(s);
    s.groups[0].rules = {{"-1", 0, 0, "0.0.0.0/0"},    {"icmp", -1, -1, "0.0.0.0/0"}, {"tcp", 22, 22, "0.0.0.0/0"},
                         {"tcp", 80, 80, "0.0.0.0/0"}, {"73", 0, 0, "10.0.0.0/16"},   {"97", 0, 0, "10.0.0.0/16"},
                         {"63", 0, 0, "10.0.0.0/16"}};
  });
  aws_->ClearRequests();
  aws_->SetLag(2);
  Call<::cc_rsp>("cc_attach_ip", Text<::cc_attach_ip_req>(Attach("10.0.1.100", kSeMac, "se-i-se1", "ck-lag")));
  EXPECT_EQ(AttachStatus("ck-lag").syserr(), ::SYSERR_SUCCESS);
  aws_->SetLag(0);
  EXPECT_THAT(Mutations(), ElementsAre("AssignPrivateIpAddresses"));
  EXPECT_THAT(Secondaries("eni-se1"), ElementsAre("10.0.1.100"));
}

TEST_F(VipTest, DeleteReleasesElasticIpBeforeUnassigning) {
  aws_->WithState([](AwsStandin::State& s) {
    s.addresses.push_back({"eipalloc-1", "54.0.0.1", "eipassoc-1", "eni-park", "10.0.1.100"});
    // Bound to another address: left alone.
    s.enis[2].secondary_ips.push_back("10.0.1.120");
    s.addresses.push_back({"eipalloc-2", "54.0.0.2", "eipassoc-2", "eni-park", "10.0.1.55"});
  });
  auto del = [](const std::string& vip, const std::string& fip) {
    return Text<::cc_delete_vip_req>("cc_id: \"" + std::string(kCloud) +
                                     "\" tenant_uuid: \"admin\" vs_uuid: \"vs-1\" old { vip { addr: \"" + vip +
                                     "\" type: V4 } fip { addr: \"" + fip + "\" type: V4 } kuv_alloced_fip: true }");
  };
  ASSERT_EQ(Call<::cc_rsp>("cc_delete_vip", del("10.0.1.100", "54.0.0.1")).ret_status(), ::SYSERR_SUCCESS);
  ASSERT_TRUE(testing::WaitFor([] { return !aws_->Requests("UnassignPrivateIpAddresses").empty(); }));
  const auto order = Mutations();
  // The release is marked owed on the address before the act's first
  // write, the disassociation.
  EXPECT_THAT(order, ElementsAre("CreateTags", "DisassociateAddress", "ReleaseAddress", "UnassignPrivateIpAddresses"));
  EXPECT_EQ(aws_->Requests("ReleaseAddress")[0].Param("AllocationId"), "eipalloc-1");
  EXPECT_THAT(Secondaries("eni-park"), ElementsAre("10.0.1.120"));

  aws_->ClearRequests();
  ASSERT_EQ(Call<::cc_rsp>("cc_delete_vip", del("10.0.1.120", "54.0.0.2")).ret_status(), ::SYSERR_SUCCESS);
  ASSERT_TRUE(testing::WaitFor([] { return !aws_->Requests("UnassignPrivateIpAddresses").empty(); }));
  EXPECT_THAT(Mutations(), ElementsAre("UnassignPrivateIpAddresses"));
  EXPECT_THAT(AgentLogText(kCloudName),
              HasSubstr("Floating IP 54.0.0.2 associated with addr 10.0.1.55, cannot disassociate"));
  EXPECT_EQ(aws_->Snapshot().addresses.size(), 1u);
}

// A release of an elastic IP at a service's delete is recorded as owed
// before it is tried: on the address itself, or, where the mark cannot be
// written (a user's own address that refuses tags), in the objects store
// with an ERROR line. A release that EC2 fails for now is owed whatever the
// address's association was (here it was found unassociated), and is made
// later; once made, neither mark nor kept entry is left.
TEST_F(VipTest, AnOwedReleaseIsRecordedBeforeItIsTriedAndMadeLater) {
  struct Case {
    const char* name;
    bool refuse_mark;
    int release_failures;
  };
  const Case cases[] = {
      {"marked, EC2 fails the release for now", false, 3},
      {"the mark refused, EC2 fails the release for now", true, 3},
      {"the mark refused, released at once", true, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    aws_->WithState(Baseline);
    aws_->ClearRequests();
    const std::string allocation = "eipalloc-user" + std::to_string(n);
    const std::string fip = "54.0.1." + std::to_string(10 + n++);
    // A user's own address, found unassociated at the delete.
    aws_->WithState([&](AwsStandin::State& s) { s.addresses.push_back({allocation, fip, "", "", "", {}}); });
    if (c.refuse_mark) aws_->FailNext("CreateTags", 9, "InvalidParameterValue", 400);
    if (c.release_failures > 0) aws_->FailNext("ReleaseAddress", c.release_failures, "RequestLimitExceeded", 503);
    testing::LogCapture capture;
    const auto req = Text<::cc_delete_vip_req>("cc_id: \"" + std::string(kCloud) +
                                               "\" tenant_uuid: \"admin\" vs_uuid: \"vs-1\" old { vip { addr: "
                                               "\"10.0.1.100\" type: V4 } fip { addr: \"" + fip +
                                               "\" type: V4 } kuv_alloced_fip: false }");
    ASSERT_EQ(Call<::cc_rsp>("cc_delete_vip", req).ret_status(), ::SYSERR_SUCCESS);
    EXPECT_TRUE(testing::WaitFor(
        [&] {
          for (const auto& a : aws_->Snapshot().addresses) {
            if (a.allocation_id == allocation) return false;
          }
          return true;
        },
        60s))
        << "the owed release was not made";
    // Recorded before the first try.
    const auto releases = aws_->Requests("ReleaseAddress");
    ASSERT_FALSE(releases.empty());
    EXPECT_EQ(releases.size(), static_cast<size_t>(c.release_failures + 1));
    auto kept = (*ds_)->common()->objects().Do({"HGETALL", std::string("cloudconnector:owed-releases:") + kCloud});
    ASSERT_TRUE(kept.ok());
    EXPECT_TRUE(testing::WaitFor([&] {
      auto now = (*ds_)->common()->objects().Do({"HLEN", std::string("cloudconnector:owed-releases:") + kCloud});
      return now.ok() && now->integer == 0;
    })) << "the kept entry outlived the release";
    if (c.refuse_mark) {
      bool error = false;
      for (const auto& line : capture.Lines()) {
        error |= line.severity == google::GLOG_ERROR &&
                 line.text.find("release of elastic IP " + fip + " (" + allocation + ") of cloud cloud-aws owed; its "
                                "mark could not be written") != std::string::npos &&
                 line.text.find("kept in the objects store") != std::string::npos;
      }
      EXPECT_TRUE(error);
    } else {
      const auto tags = aws_->Requests("CreateTags");
      ASSERT_FALSE(tags.empty());
      EXPECT_EQ(tags[0].Param("ResourceId.1"), allocation);
      EXPECT_EQ(tags[0].Param("Tag.1.Key"), "KUVRELEASE_OWED");
    }
  }
}

// An owed release kept in the objects store by an earlier run (its address
// could not be marked) is found by a later run's reconcile: made while the
// address is unassociated and named by no service, otherwise dropped with
// its entry and a line; the address of an entry whose owe is dropped stays.
// The store is open to any process of the host: an entry of an address
// that carries neither the cloud's tag nor its mark (written by hand, a
// user's own address) releases and disassociates nothing; its entry goes
// with a line that names the address, which stays allocated and
// associated.
TEST_F(VipTest, AnOwedReleaseKeptInTheStoreIsMadeOrDroppedByALaterRunsReconcile) {
  const AwsStandin::Tags mine = {{"Name", "KuvVipFip"}, {"KUVCLOUD_UUID", kCloud}};
  aws_->WithState([&](AwsStandin::State& s) {
    s.addresses.push_back({"eipalloc-free", "54.0.2.1", "", "", "", mine});
    s.addresses.push_back({"eipalloc-bound", "54.0.2.2", "eipassoc-b", "eni-se1", "10.0.1.5", mine});
    s.addresses.push_back({"eipalloc-user", "54.0.2.4", "eipassoc-u", "eni-se1", "10.0.1.6", {}});
    s.addresses.push_back({"eipalloc-user-free", "54.0.2.5", "", "", "", {{"KUVCLOUD_UUID", "cloud-other"}}});
  });
  const std::string key = std::string("cloudconnector:owed-releases:") + kCloud;
  const std::string when = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  ASSERT_TRUE((*ds_)->common()->objects().Do({"HSET", key, "eipalloc-free", when + " 54.0.2.1", "eipalloc-bound",
                                              when + " 54.0.2.2", "eipalloc-gone", when + " 54.0.2.3",
                                              "eipalloc-user", when + " 54.0.2.4 eipassoc-u", "eipalloc-user-free",
                                              when + " 54.0.2.5"})
                  .ok());
  // The store holds a service of the cloud: its view proves enough.
  auto vs = Text<::VirtualService>(std::string("uuid: \"vs-keep\" name: \"vs-keep\" tenant_uuid: \"admin\" "
                                               "cloud_uuid: \"") +
                                   kCloud + "\" vip { vip_id: \"0\" ip_address { addr: \"10.0.1.121\" type: V4 } }");
  ASSERT_TRUE((*ds_)->Save("virtualservice", "vs-keep", &vs, nullptr).ok());
  absl::Cleanup clear = [&] {
    (void)(*ds_)->common()->objects().Do({"DEL", key});
    (void)(*ds_)->Delete("virtualservice", "vs-keep");
  };
  auto reconcile = [&] {
    std::mutex mu;
    std::condition_variable cv;
    bool ran = false;
    service_->QueueReconcile(Agent(), std::make_shared<cc::ReconcileTicket>([&](bool, bool) {
      std::lock_guard lock(mu);
      ran = true;
      cv.notify_all();
    }));
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return ran; })) << "the reconcile did not end";
  };
  auto ids = [] {
    std::set<std::string> out;
    for (const auto& a : aws_->Snapshot().addresses) out.insert(a.allocation_id);
    return out;
  };
  auto entries = [&] {
    std::set<std::string> out;
    auto got = (*ds_)->common()->objects().Do({"HKEYS", key});
    if (got.ok()) {
      for (const auto& e : got->elements) out.insert(e.str);
    }
    return out;
  };
  testing::LogCapture log;
  ASSERT_NO_FATAL_FAILURE(reconcile());
  EXPECT_EQ(entries(), (std::set<std::string>{"eipalloc-free"}));
  EXPECT_THAT(ids(), Contains("eipalloc-free"));
  ASSERT_NO_FATAL_FAILURE(reconcile());
  EXPECT_THAT(entries(), IsEmpty());
  EXPECT_THAT(ids(), Not(Contains("eipalloc-free")));
  EXPECT_THAT(ids(), Contains("eipalloc-bound"));
  EXPECT_THAT(AgentLogText(kCloudName),
              HasSubstr("owed release of elastic IP 54.0.2.2 (eipalloc-bound) dropped and its mark removed: it is "
                        "associated with 10.0.1.5"));
  for (const char* user : {"eipalloc-user", "eipalloc-user-free"}) {
    SCOPED_TRACE(user);
    EXPECT_THAT(ids(), Contains(user));
    const std::string ip = std::string(user) == "eipalloc-user" ? "54.0.2.4" : "54.0.2.5";
    EXPECT_TRUE(log.Contains(google::WARNING, "reconcile of cloud cloud-aws: owed release of elastic IP " + ip + " (" +
                                                  user + "), kept only in the objects store, refused and its entry "
                                                  "dropped: the address carries neither this cloud's tag nor its "
                                                  "mark; it stays allocated"));
  }
  for (const auto& a : aws_->Snapshot().addresses) {
    if (a.allocation_id == "eipalloc-user") EXPECT_EQ(a.association_id, "eipassoc-u");
  }
  for (const auto& r : aws_->Requests("DisassociateAddress")) EXPECT_NE(r.Param("AssociationId"), "eipassoc-u");
}

TEST_F(VipTest, AllocationOnParkingInterface) {
  // No parking interface yet: it is made once for both requests.
  aws_->WithState([](AwsStandin::State& s) { s.enis.erase(s.enis.begin() + 2); });
  const std::string ask = "vip_subnet: \"10.0.1.0/24\" alloc_vip: true";
  auto first = std::async(std::launch::async, [&] { return UpdateVip(ask); });
  auto second = std::async(std::launch::async, [&] { return UpdateVip(ask); });
  const ::cc_update_vip_rsp replies[] = {first.get(), second.get()};
  ASSERT_EQ(aws_->Requests("CreateNetworkInterface").size(), 1u);
  const auto created = aws_->Requests("CreateNetworkInterface")[0];
  EXPECT_EQ(created.Param("Description"), "Kuv Parking Network Interface");
  std::string parking;
  for (const auto& e : aws_->Snapshot().enis) {
    if (e.description == "Kuv Parking Network Interface") {
      parking = e.id;
      EXPECT_EQ(e.tags.at("Name"), "KuvVipParking");
      EXPECT_EQ(e.tags.at("KUVCLOUD_UUID"), kCloud);
    }
  }
  std::set<std::string> vips;
  for (const auto& r : replies) {
    EXPECT_EQ(r.ret_status(), ::SYSERR_SUCCESS) << r.ShortDebugString();
    EXPECT_EQ(r.port_uuid(), parking);
    EXPECT_EQ(r.vip_subnet(), "subnet-vip");
    EXPECT_EQ(r.vip_network(), "subnet-vip");
    EXPECT_EQ(r.availability_zone(), "us-west-2a");
    EXPECT_TRUE(r.kuv_alloced_vip());
    EXPECT_EQ(r.vip_subnet_prefix().ip_addr().addr(), "10.0.1.0");
    EXPECT_EQ(r.vip_subnet_prefix().mask(), 24);
    vips.insert(r.alloced_vip().addr());
  }
  EXPECT_EQ(vips.size(), 2u);

  struct Case {
    const char* name;
    std::string ask;
    std::string text;
  };
  const Case failures[] = {
      {"zone without management network", "vip_subnet: \"subnet-b\" alloc_vip: true",
       "Cannot create VIP in AZ us-west-2b without a configured management network"},
      {"unknown subnet", "vip_subnet: \"10.0.9.0/24\" alloc_vip: true", "subnet 10.0.9.0/24 not found"},
      {"elastic IP for a VIP on no interface",
       "vip { addr: \"10.0.1.200\" type: V4 } vip_subnet: \"subnet-vip\" alloc_fip: true",
       "Nic or Vip not found for allocating Fip"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.name);
    aws_->ClearRequests();
    const auto r = UpdateVip(c.ask);
    EXPECT_EQ(r.ret_status(), ::SYSERR_FAILURE);
    EXPECT_EQ(r.ret_string(), c.text);
    EXPECT_THAT(Mutations(), IsEmpty());
  }

  // An elastic IP for a VIP on an SE's interface.
  aws_->WithState([](AwsStandin::State& s) { s.enis[0].secondary_ips.push_back("10.0.1.150"); });
  const auto fip = UpdateVip("vip { addr: \"10.0.1.150\" type: V4 } vip_subnet: \"subnet-vip\" alloc_fip: true "
                             "port_uuid: \"eni-se1\" availability_zone: \"us-west-2a\"");
  EXPECT_EQ(fip.ret_status(), ::SYSERR_SUCCESS) << fip.ShortDebugString();
  EXPECT_TRUE(fip.kuv_alloced_fip());
  EXPECT_EQ(fip.alloced_vip().addr(), "10.0.1.150");
  EXPECT_EQ(fip.port_uuid(), "eni-se1");
  bool bound = false;
  for (const auto& a : aws_->Snapshot().addresses) {
    if (a.public_ip != fip.alloced_fip().addr()) continue;
    bound = a.eni == "eni-se1" && a.private_ip == "10.0.1.150";
    // Its release was owed from its allocation until it was associated.
    EXPECT_EQ(a.tags.count("KUVRELEASE_OWED"), 0u);
  }
  EXPECT_TRUE(bound);
  const auto allocated = aws_->Requests("AllocateAddress");
  ASSERT_FALSE(allocated.empty());
  bool marked_at_allocation = false;
  for (int n = 1; n <= 3; ++n) {
    const std::string tag = "TagSpecification.1.Tag." + std::to_string(n);
    marked_at_allocation |= allocated.back().Param(tag + ".Key") == "KUVRELEASE_OWED" &&
                            absl::EndsWith(allocated.back().Param(tag + ".Value"), std::string(" ") + kCloud);
  }
  EXPECT_TRUE(marked_at_allocation);
}

// An elastic IP allocated for a VIP whose association EC2 then fails is of
// use to nobody: it is released at once, or, when EC2 fails the release
// too, the release is owed and made later. The reply names the address
// and says which, and why.
TEST_F(VipTest, AnElasticIpWhoseAssociationFailsIsReleasedOrItsReleaseOwedAndTheReplySaysWhy) {
  struct Case {
    const char* name;
    int release_failures;  // every try of the call
    std::string undo;      // what the reply says after the address
  };
  const Case cases[] = {
      {"the release answers", 0, "allocated for it was released"},
      {"EC2 fails the release", 9,
       "allocated for it is not associated: its release failed at EC2 (RequestLimitExceeded: injected); it is owed "
       "and tried again"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    aws_->WithState(Baseline);
    aws_->ClearRequests();
    const std::string vip = "10.0.1." + std::to_string(151 + n++);
    aws_->WithState([&](AwsStandin::State& s) { s.enis[0].secondary_ips.push_back(vip); });
    aws_->FailNext("AssociateAddress", 1, "InvalidParameterValue", 400);
    if (c.release_failures > 0) aws_->FailNext("ReleaseAddress", c.release_failures, "RequestLimitExceeded", 503);
    const auto r = UpdateVip("vip { addr: \"" + vip + "\" type: V4 } vip_subnet: \"subnet-vip\" alloc_fip: true "
                             "port_uuid: \"eni-se1\" availability_zone: \"us-west-2a\"");
    EXPECT_EQ(r.ret_status(), ::SYSERR_FAILURE);
    EXPECT_FALSE(r.kuv_alloced_fip());
    const auto associated = aws_->Requests("AssociateAddress");
    ASSERT_EQ(associated.size(), 1u);
    const std::string allocation = associated[0].Param("AllocationId");
    EXPECT_EQ(r.ret_string(),
              "InvalidParameterValue: injected; elastic IP 198.51.100.1 (" + allocation + ") " + c.undo);
    EXPECT_TRUE(testing::WaitFor([] { return aws_->Snapshot().addresses.empty(); }, 30s))
        << "the elastic IP is left allocated";
    EXPECT_EQ(aws_->Requests("ReleaseAddress").size(), static_cast<size_t>(c.release_failures + 1));
  }
}

// An association of a new elastic IP whose reply is lost after EC2 made it
// is looked up before anything else is decided: found associated with the
// VIP as asked, the act is done, the reply names the address and nothing is
// released; when the look-up gets no answer either, the reply says the
// outcome is not known and the address keeps the mark of its owed release,
// which a later reconcile settles by what EC2 shows then (here: associated,
// so kept and unmarked).
TEST_F(VipTest, AnAssociationWhoseReplyIsLostIsLookedUpBeforeAnythingElse) {
  struct Case {
    const char* name;
    bool look_up_fails;
  };
  const Case cases[] = {{"the look-up answers", false}, {"the look-up fails too", true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    aws_->WithState(Baseline);
    aws_->ClearRequests();
    const std::string vip = "10.0.1." + std::to_string(161 + n++);
    aws_->WithState([&](AwsStandin::State& s) { s.enis[0].secondary_ips.push_back(vip); });
    // Two: a client may send a call again on a fresh connection once when
    // the one it reused closes unanswered.
    aws_->LoseReplyNext("AssociateAddress", 2);
    if (c.look_up_fails) aws_->FailNext("DescribeAddresses", 50, "RequestLimitExceeded", 503);
    const auto r = UpdateVip("vip { addr: \"" + vip + "\" type: V4 } vip_subnet: \"subnet-vip\" alloc_fip: true "
                             "port_uuid: \"eni-se1\" availability_zone: \"us-west-2a\"");
    aws_->ClearFaults();
    const auto state = aws_->Snapshot();
    ASSERT_EQ(state.addresses.size(), 1u) << "the elastic IP was released or never made";
    const auto& a = state.addresses[0];
    EXPECT_EQ(a.eni, "eni-se1");
    EXPECT_EQ(a.private_ip, vip);
    EXPECT_THAT(Mutations(), Not(Contains("ReleaseAddress")));
    EXPECT_THAT(Mutations(), Not(Contains("DisassociateAddress")));
    if (!c.look_up_fails) {
      EXPECT_EQ(r.ret_status(), ::SYSERR_SUCCESS) << r.ShortDebugString();
      EXPECT_TRUE(r.kuv_alloced_fip());
      EXPECT_EQ(r.alloced_fip().addr(), a.public_ip);
      EXPECT_EQ(a.tags.count("KUVRELEASE_OWED"), 0u);
      continue;
    }
    EXPECT_EQ(r.ret_status(), ::SYSERR_FAILURE);
    EXPECT_THAT(r.ret_string(), HasSubstr("the outcome of its association is not known"));
    EXPECT_THAT(r.ret_string(), HasSubstr(a.public_ip));
    EXPECT_EQ(a.tags.count("KUVRELEASE_OWED"), 1u);
    // A later reconcile finds it associated: its owe is dropped.
    auto vs = Text<::VirtualService>(std::string("uuid: \"vs-keep\" name: \"vs-keep\" tenant_uuid: \"admin\" "
                                                 "cloud_uuid: \"") +
                                     kCloud + "\" vip { vip_id: \"0\" ip_address { addr: \"10.0.1.121\" type: V4 } }");
    ASSERT_TRUE((*ds_)->Save("virtualservice", "vs-keep", &vs, nullptr).ok());
    absl::Cleanup gone = [] { (void)(*ds_)->Delete("virtualservice", "vs-keep"); };
    std::mutex mu;
    std::condition_variable cv;
    bool ran = false;
    service_->QueueReconcile(Agent(), std::make_shared<cc::ReconcileTicket>([&](bool, bool) {
      std::lock_guard lock(mu);
      ran = true;
      cv.notify_all();
    }));
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return ran; }));
    const auto after = aws_->Snapshot().addresses;
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].private_ip, vip);
    EXPECT_EQ(after[0].tags.count("KUVRELEASE_OWED"), 0u);
  }

  // A user's own address named for a new VIP, its association's reply
  // lost: found associated as asked, the allocation is done.
  aws_->WithState(Baseline);
  aws_->ClearRequests();
  aws_->WithState([](AwsStandin::State& s) { s.addresses.push_back({"eipalloc-own", "54.0.3.1", "", "", "", {}}); });
  aws_->LoseReplyNext("AssociateAddress", 2);
  const auto own = UpdateVip("vip_subnet: \"10.0.1.0/24\" alloc_vip: true fip { addr: \"54.0.3.1\" type: V4 }");
  aws_->ClearFaults();
  EXPECT_EQ(own.ret_status(), ::SYSERR_SUCCESS) << own.ShortDebugString();
  EXPECT_EQ(own.alloced_fip().addr(), "54.0.3.1");
  const auto state = aws_->Snapshot();
  ASSERT_EQ(state.addresses.size(), 1u);
  EXPECT_EQ(state.addresses[0].private_ip, own.alloced_vip().addr());
}

TEST_F(VipTest, AllocationGrantedInPart) {
  // Both requests in one batch, run by the task itself.
  auto agent = Agent();
  aws_->GrantFewer(1);
  std::vector<cc::RequestPtr> batch;
  std::vector<std::shared_ptr<cc::UpdateVipReplySlot>> slots;
  for (int i = 0; i < 2; ++i) {
    auto req = std::make_shared<const ::cc_update_vip_req>(
        Text<::cc_update_vip_req>("cc_id: \"cloud-aws\" tenant_uuid: \"admin\" vs_uuid: \"vs-1\" new { vip_subnet: "
                                  "\"subnet-vip\" alloc_vip: true }"));
    slots.push_back(cc::MakeUpdateVipReplySlot());
    batch.push_back(cc::GetUpdateVipRequest(req, ::CLOUD_AWS, slots.back()).request);
  }
  const cc::TaskList tasks = agent->GetTaskGenerator()->GenerateTasks(batch);
  ASSERT_EQ(tasks.size(), 1u);
  ASSERT_EQ(tasks[0]->GetType(), cc::kAllocateVipFipTask);
  tasks[0]->Execute();
  aws_->GrantFewer(0);
  EXPECT_EQ(tasks[0]->GetStatus(), cc::kTaskFailed);
  EXPECT_EQ(aws_->Requests("AssignPrivateIpAddresses").size(), 3u);
  std::optional<::cc_update_vip_rsp> got[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(slots[i]->PopUntil(got[i], cc::UpdateVipReplySlot::Clock::now()), utils::ChannelStatus::kOk);
  }
  EXPECT_EQ(got[0]->ret_status(), ::SYSERR_SUCCESS);
  // The address of the first attempt is still parked after the later ones.
  EXPECT_THAT(Secondaries("eni-park"), Contains(got[0]->alloced_vip().addr()));
  EXPECT_EQ(got[1]->ret_status(), ::SYSERR_FAILURE);
  EXPECT_EQ(got[1]->ret_string(), "Failed to allocate IP for Virtualservice, please try again");
}

TEST_F(VipTest, AbandonedAllocationRepliesDoNotHoldTheRunner) {
  // More abandoned allocations, each on an object id of its own, than the
  // runner has workers: none of them may hold one.
  auto scheduler = cc::GetTaskSchedulerInstance(kCloud);
  ASSERT_NE(scheduler, nullptr);
  std::vector<std::shared_ptr<cc::UpdateVipReplySlot>> slots;
  for (int i = 0; i < 17; ++i) {
    auto req = std::make_shared<const ::cc_update_vip_req>(Text<::cc_update_vip_req>(
        "cc_id: \"cloud-aws\" tenant_uuid: \"admin\" vs_uuid: \"vs-" + std::to_string(i) +
        "\" new { vip_subnet: \"10.0." + std::to_string(100 + i) + ".0/24\" alloc_vip: true }"));
    slots.push_back(cc::MakeUpdateVipReplySlot());
    ASSERT_TRUE(scheduler->QueueRequest(cc::GetUpdateVipRequest(req, ::CLOUD_AWS, slots.back()).request));
  }
  // Every task answered (to nobody) and went on.
  for (auto& slot : slots) {
    std::optional<::cc_update_vip_rsp> got;
    ASSERT_EQ(slot->PopUntil(got, cc::UpdateVipReplySlot::Clock::now() + 20s), utils::ChannelStatus::kOk);
    EXPECT_EQ(got->ret_status(), ::SYSERR_FAILURE);
  }
  Call<::cc_rsp>("cc_attach_ip", Text<::cc_attach_ip_req>(Attach("10.0.1.100", kSeMac, "se-i-se1", "ck-after")));
  EXPECT_EQ(AttachStatus("ck-after").syserr(), ::SYSERR_SUCCESS);
}

TEST_F(VipTest, Reconcile) {
  // The datastore knows 10.0.1.100 on se-i-se1 (parked now) with the
  // elastic IP 54.0.0.9, which EC2 has on another address; a data
  // interface of the cloud holds an unknown address and a known one.
  auto vs = Text<::VirtualService>(
      "uuid: \"vs-r\" name: \"vs-r\" tenant_uuid: \"admin\" cloud_uuid: \"cloud-aws\" services { port: 443 } vip { vip_id: \"0\" "
      "ip_address { addr: \"10.0.1.100\" type: V4 } floating_ip { addr: \"54.0.0.9\" type: V4 } }");
  auto runtime = Text<::VirtualServiceRuntime>(std::string("uuid: \"vs-r\" vip_runtime { vip_id: \"0\" se_list { se_uuid: "
                                                           "\"se-i-se1\" vip_intf_mac: \"") +
                                               kSeMac + "\" } }");
  ASSERT_TRUE((*ds_)->Save("virtualservice", "vs-r", &vs, &runtime).ok());
  aws_->WithState([](AwsStandin::State& s) {
    s.enis.push_back({"eni-data", "subnet-vip", "vpc-1", "", "02:00:00:00:00:61", "10.0.1.60", {"10.0.1.61"},
                      {{"Name", "Kuv-Data"}, {"KUVCLOUD_UUID", kCloud}}});
    for (auto& i : s.instances) {
      if (i.id == "i-se1") i.enis.push_back("eni-data");
    }
    s.addresses.push_back({"eipalloc-9", "54.0.0.9", "eipassoc-9", "eni-se2", "10.0.1.6"});
  });
  auto agent = Agent();
  const cc::TaskList tasks = agent->GetTaskGenerator()->GenerateTasks(
      {std::make_shared<cc::ReconcileRequest>(kCloud, ::CLOUD_AWS)});
  // The elastic IP went back to the VIP's interface during generation.
  bool back = false;
  for (const auto& a : aws_->Snapshot().addresses) back |= a.public_ip == "54.0.0.9" && a.private_ip == "10.0.1.100";
  EXPECT_TRUE(back);
  std::vector<std::string> deletes;
  for (const auto& t : tasks) {
    auto assign = std::dynamic_pointer_cast<cc::AssignIpTask>(t);
    if (assign != nullptr && assign->dst_nic().empty()) {
      for (const auto& [vip, macs] : assign->srcmac()) deletes.push_back(vip);
    }
  }
  // 10.0.1.61 is held by no virtual service of the store, and the store
  // holds none of those on the cloud's interfaces: only reads tell it is
  // free, and they are not believed of every address there.
  EXPECT_THAT(deletes, IsEmpty());
  EXPECT_THAT(AgentLogText(kCloudName),
              HasSubstr("reconcile of cloud cloud-aws: sweep of 1 secondary addresses held, none removed: the "
                        "objects store holds none of the virtual services on the cloud's interfaces"));

  // A listing that fails: nothing is swept.
  class FailingReconcile : public cc::DatastoreClientImpl {
   public:
    using DatastoreClientImpl::DatastoreClientImpl;
    absl::StatusOr<cc::ReconcileVipInfoMap> DsGetReconcileVipInfo(const std::string&) override {
      return absl::UnavailableError("keys could not be listed");
    }
    absl::StatusOr<ReconcileView> DsGetReconcileView(const std::string&) override {
      return absl::UnavailableError("keys could not be listed");
    }
  };
  ::Cloud cloud = AwsCloud(kCloud, "aws-failing-ds");
  auto failing = cc::AwsAgentFactory(AgentOptions())(cloud, std::make_shared<FailingReconcile>(*ds_), *rpc_, {}, {});
  aws_->ClearRequests();
  const cc::TaskList none = failing->GetTaskGenerator()->GenerateTasks(
      {std::make_shared<cc::ReconcileRequest>(kCloud, ::CLOUD_AWS)});
  EXPECT_THAT(none, IsEmpty());
  EXPECT_THAT(Mutations(), IsEmpty());
  EXPECT_THAT(AgentLogText("aws-failing-ds"), HasSubstr("reconcile of cloud cloud-aws skipped"));
}

TEST_F(VipTest, NoSecretInAnyLog) {
  testing::LogCapture capture;
  // Access with keys, a failed access with a wrong secret, an attach, the
  // internals dump.
  ::Cloud wrong = AwsCloud("cloud-wrongkey", "aws-wrongkey");
  wrong.mutable_aws_configuration()->set_secret_access_key("wrong-secret-never-logged");
  cc::AwsAgentFactory(AgentOptions())(wrong, *dsclient_, *rpc_, {}, {});
  Call<::cc_rsp>("cc_attach_ip", Text<::cc_attach_ip_req>(Attach("10.0.1.100", kSeMac, "se-i-se1", "ck-s")));
  AttachStatus("ck-s");
  Call<::cc_internals_rsp>("cc_get_internals", ::cc_internals_req());
  ASSERT_TRUE(testing::WaitFor([] { return AgentLogText(kCloudName).find("awscfg: ") != std::string::npos; }));

  std::string all;
  for (const auto& l : capture.Lines()) all += l.text + "\n";
  for (const auto& entry : std::filesystem::directory_iterator(infra::SystemPath("/var/log/upstart"))) {
    std::ifstream in(entry.path());
    std::stringstream s;
    s << in.rdbuf();
    all += s.str();
  }
  {
    std::ifstream in(aws_->log_file());
    std::stringstream s;
    s << in.rdbuf();
    all += s.str();
  }
  EXPECT_THAT(all, HasSubstr("awscfg: "));
  for (const char* secret : {kSecret, "wrong-secret-never-logged", "role-secret-value", "role-session-token"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
}

TEST_F(VipTest, DetachAndDeleteFailWhenTheirLookupFails) {
  // Only EC2's answer that no interface holds the address ends a detach or
  // delete as done; a refused or failing lookup fails the task, and the
  // address stays where it is. A customer's interface is never touched.
  aws_->WithState([](AwsStandin::State& s) {
    Baseline(s);
    s.enis[0].secondary_ips.push_back("10.0.1.110");  // on se-i-se1
    s.enis.push_back({"eni-cust", "subnet-vip", "vpc-1", "customer", "02:00:00:00:00:77", "10.0.1.70", {"10.0.1.77"}, {}});
    // The SE's data interface, tagged as the system tags it.
    s.enis[0].tags = {{"Name", "Kuv-Data"}, {"KUVCLOUD_UUID", kCloud}};
  });
  auto agent = Agent();
  auto client = agent->GetAwsClient();
  ASSERT_NE(client, nullptr);
  struct Case {
    const char* name;
    bool detach;
    std::string vip;
    int failures;  // of DescribeNetworkInterfaces
    const char* code;
    int status;
    bool done;
    std::string error;  // part of the task's error
  };
  const Case cases[] = {
      {"detach, lookup refused", true, "10.0.1.110", 1, "UnauthorizedOperation", 403, false, "UnauthorizedOperation"},
      {"detach, EC2 failing past its retries", true, "10.0.1.110", 9, "InternalError", 500, false, "InternalError"},
      {"delete, lookup refused", false, "10.0.1.110", 1, "UnauthorizedOperation", 403, false, "UnauthorizedOperation"},
      {"delete, EC2 failing past its retries", false, "10.0.1.110", 9, "InternalError", 500, false, "InternalError"},
      {"delete, on no interface", false, "10.0.1.199", 0, "", 0, true, ""},
      {"delete, on a customer's interface", false, "10.0.1.77", 0, "", 0, false,
       "VIP 10.0.1.77 not removed: interface eni-cust is not one of this cloud's SE data or parking interfaces"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    aws_->ClearRequests();
    if (c.failures > 0) aws_->FailNext("DescribeNetworkInterfaces", c.failures, c.code, c.status);
    cc::AssignIpTask task;
    if (c.detach) {
      task.InitForDetach(client, agent->GetAgentLogger(), {kSeMac}, "eni-park", c.vip, kCloud, kCloud, "vpc-1",
                         agent->GetTaskTiming());
      task.ClaimInterface(kSeMac, "se-i-se1");
    } else {
      task.InitForDelete(client, agent->GetAgentLogger(), c.vip, kCloud, kCloud, "vpc-1", agent->GetTaskTiming());
    }
    const bool ran = task.Execute() && task.Wait();
    EXPECT_EQ(ran, c.done);
    EXPECT_EQ(task.GetStatus(), c.done ? cc::kTaskDone : cc::kTaskFailed);
    EXPECT_THAT(task.GetError(), HasSubstr(c.error));
    EXPECT_THAT(Mutations(), IsEmpty());
  }
  EXPECT_THAT(Secondaries("eni-se1"), ElementsAre("10.0.1.110"));
  EXPECT_THAT(Secondaries("eni-cust"), ElementsAre("10.0.1.77"));
  aws_->WithState(Baseline);
}

// Where a read of an interface fails, nothing is created, moved or removed
// on it: the allocation, the attach's move and the delete's removal fail
// with the read's cause before any change; the detach whose parking
// interface could not be looked up, and an elastic IP for a VIP whose
// interface could not be looked up, change nothing either; the reconcile's
// look-up for an elastic IP's association associates nothing. The look-ups
// that decide nothing (where a VIP is now, for the attach's log; the check
// after a move) leave the attach as it is.
TEST_F(VipTest, AFailedReadOfAnInterfaceCreatesMovesAndRemovesNothing) {
  using Request = AwsStandin::Request;
  auto by_id = [](const Request& r) { return r.HasParam("NetworkInterfaceId.1"); };
  auto filtered = [](const char* what) {
    return [what](const Request& r) {
      for (const auto& [name, value] : r.params) {
        if (value == what) return true;
      }
      return false;
    };
  };
  // The nth call for which `when` holds, from now on.
  auto nth = [](int n, std::function<bool(const Request&)> when) {
    return [n, when, seen = std::make_shared<int>(0)](const Request& r) { return when(r) && ++*seen == n; };
  };
  auto task_outcome = [](cc::AssignIpTask& task) {
    task.Execute() && task.Wait();
    return std::to_string(task.GetStatus()) + " " + task.GetError();
  };
  auto attach = [](const std::string& cookie) {
    Call<::cc_rsp>("cc_attach_ip", Text<::cc_attach_ip_req>(Attach("10.0.1.100", kSeMac, "se-i-se1", cookie)));
    const auto status = AttachStatus(cookie);
    return std::to_string(status.syserr()) + " " + status.status_string();
  };
  auto update_vip = [](const std::string& info) {
    const auto r = UpdateVip(info);
    return std::to_string(r.ret_status()) + " " + r.ret_string();
  };
  const std::string failed = std::to_string(::SYSERR_FAILURE) + " ";
  const std::string done = std::to_string(::SYSERR_SUCCESS) + " ";
  struct Case {
    const char* name;
    std::function<bool(const Request&)> when;  // the call that fails (403)
    std::function<std::string()> act;          // its outcome
    std::string outcome;                       // its start
    std::vector<std::string> changes;          // the address changes sent
  };
  const Case cases[] = {
      {"allocation, the parking interface's addresses unread", by_id,
       [&] { return update_vip("vip_subnet: \"subnet-vip\" alloc_vip: true"); }, failed + "UnauthorizedOperation",
       {}},
      {"attach, the SE interface's addresses unread before the move", by_id, [&] { return attach("ck-rd-move"); },
       failed + "UnauthorizedOperation", {}},
      {"delete, the interface's addresses unread before the removal", by_id,
       [&] {
         auto agent = Agent();
         cc::AssignIpTask task;
         task.InitForDelete(agent->GetAwsClient(), agent->GetAgentLogger(), "10.0.1.100", kCloud, kCloud, "vpc-1",
                            agent->GetTaskTiming());
         return task_outcome(task);
       },
       std::to_string(cc::kTaskFailed) + " UnauthorizedOperation", {}},
      {"detach, the parking interface not looked up", filtered("KuvVipParking"),
       [&] {
         // On an interface of the SE in a subnet whose parking interface the
         // agent has not met yet.
         aws_->WithState([](AwsStandin::State& s) {
           s.subnets.push_back({"subnet-c", "vpc-1", "10.0.3.0/24", "us-west-2a", "available", {}});
           s.enis.push_back({"eni-se1c", "subnet-c", "vpc-1", "se data", "02:00:00:00:00:53", "10.0.3.5",
                             {"10.0.3.30"}, {}});
           s.enis.push_back({"eni-park-c", "subnet-c", "vpc-1", "Kuv Parking Network Interface", "02:00:00:00:00:98",
                             "10.0.3.4", {}, {{"Name", "KuvVipParking"}, {"KUVCLOUD_UUID", kCloud}}});
           s.instances[0].enis.push_back("eni-se1c");
         });
         Call<::cc_rsp>("cc_detach_ip", Text<::cc_detach_ip_req>(
                                            Detach("10.0.3.30", "02:00:00:00:00:53", "se-i-se1", "ck-rd-detach")));
         const auto got = Statuses<::SeVmDetachIpStatus>("NotifySeVmDetachIpStatus", "ck-rd-detach");
         return got.empty() ? std::string("none") : std::to_string(got[0].syserr()) + " " + got[0].status_string();
       },
       failed, {}},
      {"elastic IP for a parked VIP, its interface not looked up", filtered("addresses.private-ip-address"),
       [&] {
         return update_vip("vip { addr: \"10.0.1.100\" type: V4 } vip_subnet: \"subnet-vip\" alloc_fip: true");
       },
       failed + "UnauthorizedOperation", {}},
      {"reconcile, the interface of a VIP whose elastic IP is elsewhere not looked up",
       filtered("addresses.private-ip-address"),
       [&] {
         auto vs = Text<::VirtualService>(
             "uuid: \"vs-rd\" name: \"vs-rd\" tenant_uuid: \"admin\" cloud_uuid: \"cloud-aws\" vip { vip_id: "
             "\"0\" ip_address { addr: \"10.0.1.100\" type: V4 } floating_ip { addr: \"54.0.0.9\" type: V4 } }");
         auto runtime = Text<::VirtualServiceRuntime>(
             std::string("uuid: \"vs-rd\" vip_runtime { vip_id: \"0\" se_list { se_uuid: \"se-i-se1\" "
                         "vip_intf_mac: \"") +
             kSeMac + "\" } }");
         EXPECT_TRUE((*ds_)->Save("virtualservice", "vs-rd", &vs, &runtime).ok());
         aws_->WithState(
             [](AwsStandin::State& s) { s.addresses.push_back({"eipalloc-9", "54.0.0.9", "eipassoc-9", "eni-se2", "10.0.1.6"}); });
         Agent()->GetTaskGenerator()->GenerateTasks({std::make_shared<cc::ReconcileRequest>(kCloud, ::CLOUD_AWS)});
         EXPECT_TRUE((*ds_)->Delete("virtualservice", "vs-rd").ok());
         return std::string("generated");
       },
       "generated", {}},
      {"attach, where the VIP is now not looked up (the log's)", filtered("addresses.private-ip-address"),
       [&] { return attach("ck-rd-log"); }, done, {"AssignPrivateIpAddresses"}},
      {"attach, the check after the move unread once", nth(2, by_id), [&] { return attach("ck-rd-check"); }, done,
       {"AssignPrivateIpAddresses"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    aws_->WithState(Baseline);
    aws_->ClearRequests();
    aws_->ClearFaults();
    aws_->FailNextWhen("DescribeNetworkInterfaces", c.when, 1, "UnauthorizedOperation", 403);
    const std::string outcome = c.act();
    EXPECT_EQ(outcome.rfind(c.outcome, 0), 0u) << outcome;
    int refused = 0;
    for (const auto& r : aws_->Requests("DescribeNetworkInterfaces")) refused += r.status == 403;
    EXPECT_EQ(refused, 1) << "the read that fails was not made";
    std::vector<std::string> changes;
    for (const std::string& a : Mutations()) {
      if (a.find("Security") == std::string::npos) changes.push_back(a);
    }
    EXPECT_EQ(changes, c.changes);
  }
  aws_->ClearFaults();
  aws_->WithState(Baseline);
}

// An attach whose look-up of the SE's interface fails, or finds no
// interface of the MAC in the cloud's VPC, ends with the look-up's cause
// and sends EC2 no move (not one to an empty interface id).
TEST_F(VipTest, AnAttachWhoseInterfaceLookupFailsEndsWithItsCause) {
  constexpr char kFarMac[] = "02:00:00:00:00:61";
  aws_->WithState([&](AwsStandin::State& s) {
    Baseline(s);
    s.vpcs.push_back({"vpc-m", "10.8.0.0/16", "default"});
    s.subnets.push_back({"subnet-m", "vpc-m", "10.8.1.0/24", "us-west-2a", "available", {}});
    s.enis.push_back({"eni-m1", "subnet-m", "vpc-m", "se data", kFarMac, "10.8.1.5", {}, {}});
    // Its own group, so that the attach's security-group task succeeds and
    // the look-up is the one cause the attach can end with.
    s.groups.push_back({"sg-m1", "m1", "SE group", "vpc-m", {{"Name", "kuv-se-i-m1"}}, {}});
    s.instances.push_back({"i-m1", "vpc-m", "us-west-2a", 16, {{"KUVCLOUD_UUID", kCloud}}, {"eni-m1"}, {"sg-m1"}});
  });
  auto agent = Agent();
  auto client = agent->GetAwsClient();
  ASSERT_NE(client, nullptr);
  struct Case {
    const char* name;
    const char* mac;
    const char* se;
    int failures;  // of DescribeNetworkInterfaces
    size_t room;   // of the reply memory above what it holds; 0: as it is
    std::string error;
    ::Syserr code;
  };
  const Case cases[] = {
      {"lookup refused", kSeMac, "se-i-se1", 1, 0,
       "attach of vip 10.0.1.100: the interface of MAC 02:00:00:00:00:51 was not looked up: "
       "UnauthorizedOperation: injected",
       ::SYSERR_FAILURE},
      {"reply memory full", kSeMac, "se-i-se1", 0, 64,
       "attach of vip 10.0.1.100: the interface of MAC 02:00:00:00:00:51 was not looked up: RequestError: reply not "
       "read: replies being read and decoded hold ",
       ::SYSERR_FAILURE},
      {"SE in another VPC", kFarMac, "se-i-m1", 0, 0, "SE Instance i-m1 is in vpc vpc-m, not in the cloud's vpc vpc-1",
       ::SYSERR_CC_AGENT_ACCESSERR},
      {"no interface of the MAC", "02:00:00:00:00:69", "se-i-se1", 0, 0,
       "no interface with MAC 02:00:00:00:00:69 in the cloud's vpc vpc-1", ::SYSERR_FAILURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    aws_->ClearRequests();
    if (c.failures > 0) aws_->FailNext("DescribeNetworkInterfaces", c.failures, "UnauthorizedOperation", 403);
    cc::AssignIpTask task;
    task.InitForAttach(client, agent->GetAgentLogger(), c.mac, "10.0.1.100", kCloud, kCloud, "vpc-1",
                       agent->GetTaskTiming());
    task.ClaimInterface(c.mac, c.se);
    bool ran = false;
    {
      const size_t previous =
          c.room > 0 ? cc::aws::SetReplyMemoryBoundForTest(cc::aws::ReplyMemoryHeld() + c.room) : 0;
      const auto previous_wait = cc::aws::SetReplyRoomWaitForTest(100ms);
      absl::Cleanup restore = [&] {
        if (c.room > 0) cc::aws::SetReplyMemoryBoundForTest(previous);
        cc::aws::SetReplyRoomWaitForTest(previous_wait);
      };
      ran = task.Execute() && task.Wait();
    }
    EXPECT_FALSE(ran);
    EXPECT_EQ(task.GetStatus(), cc::kTaskFailed);
    EXPECT_THAT(task.GetError(), HasSubstr(c.error));
    EXPECT_EQ(task.GetErrorCode(), c.code);
    EXPECT_THAT(Mutations(), IsEmpty());
  }
  EXPECT_THAT(Secondaries("eni-park"), ElementsAre("10.0.1.100"));

  // Through the service, the SE resource manager learns the cause. The
  // interface look-up answers late, so the security-group task of the
  // attach ends first: a failure of it would be the status instead.
  aws_->ClearRequests();
  ASSERT_NO_FATAL_FAILURE(SaveSe("i-m1", "seg-1", "cookie-m1"));
  ASSERT_NO_FATAL_FAILURE(SaveSeVm("i-m1", "sg-m1"));
  aws_->SetDelay("DescribeNetworkInterfaces", 500ms);
  absl::Cleanup undelay = [] { aws_->SetDelay("DescribeNetworkInterfaces", 0ms); };
  auto rsp = Call<::cc_rsp>("cc_attach_ip", Text<::cc_attach_ip_req>(Attach("10.0.1.100", kFarMac, "se-i-m1", "ck-m1")));
  ASSERT_EQ(rsp.ret_status(), ::SYSERR_SUCCESS);
  const auto status = AttachStatus("ck-m1");
  EXPECT_NE(status.syserr(), ::SYSERR_SUCCESS);
  EXPECT_THAT(status.status_string(), HasSubstr("SE Instance i-m1 is in vpc vpc-m, not in the cloud's vpc vpc-1"));
  EXPECT_THAT(aws_->Requests("AssignPrivateIpAddresses"), IsEmpty());
  aws_->WithState(Baseline);
}

TEST_F(VipTest, OneSubnetNamedTwoWaysAllocatesDistinctAddresses) {
  // By id and by CIDR the requests make two batches that run side by side;
  // EC2 answering slowly leaves each allocation's lookups room to see the
  // other's address.
  aws_->WithState(Baseline);
  aws_->SetDelay("AssignPrivateIpAddresses", 300ms);
  auto by_id = std::async(std::launch::async, [] { return UpdateVip("vip_subnet: \"subnet-vip\" alloc_vip: true"); });
  auto by_cidr = std::async(std::launch::async, [] { return UpdateVip("vip_subnet: \"10.0.1.0/24\" alloc_vip: true"); });
  const ::cc_update_vip_rsp a = by_id.get();
  const ::cc_update_vip_rsp b = by_cidr.get();
  aws_->SetDelay("AssignPrivateIpAddresses", 0ms);
  ASSERT_EQ(a.ret_status(), ::SYSERR_SUCCESS) << a.ShortDebugString();
  ASSERT_EQ(b.ret_status(), ::SYSERR_SUCCESS) << b.ShortDebugString();
  EXPECT_NE(a.alloced_vip().addr(), b.alloced_vip().addr());
  const auto parked = Secondaries("eni-park");
  EXPECT_THAT(parked, Contains(a.alloced_vip().addr()));
  EXPECT_THAT(parked, Contains(b.alloced_vip().addr()));
}

TEST_F(VipTest, ABatchOfAnAgentWithoutClientEndsEveryRequestFailed) {
  // A cloud update replaced the agent by one whose access failed: the
  // batch accepted before makes no task, and each request still gets its
  // status and event, failed.
  ::Cloud cloud = AwsCloud(kCloud, "aws-noclient");
  cloud.mutable_aws_configuration()->set_secret_access_key("not-the-secret");
  auto agent = cc::AwsAgentFactory(AgentOptions())(cloud, *dsclient_, *rpc_, {}, {});
  ASSERT_NE(agent, nullptr);
  const size_t seen = Frames();
  const cc::TaskList tasks = agent->GetTaskGenerator()->GenerateTasks(
      {AttachReq(Attach("10.0.1.100", kSeMac, "se-i-se1", "ck-noclient-a")),
       DetachReq(Detach("10.0.1.101", kSeMac, "se-i-se1", "ck-noclient-d"))});
  EXPECT_THAT(tasks, IsEmpty());
  const auto attach = AttachStatus("ck-noclient-a");
  EXPECT_EQ(attach.syserr(), ::SYSERR_FAILURE);
  EXPECT_EQ(attach.status_string(), "cloud cloud-aws has no EC2 client: the batch's requests fail");
  const auto detach = Statuses<::SeVmDetachIpStatus>("NotifySeVmDetachIpStatus", "ck-noclient-d");
  ASSERT_EQ(detach.size(), 1u);
  EXPECT_EQ(detach[0].syserr(), ::SYSERR_FAILURE);
  const auto events = EventsAfter(seen, 2, kCloud);
  ASSERT_EQ(events.size(), 2u);
  std::set<int> ids;
  for (const auto& e : events) ids.insert(e.event_id());
  EXPECT_THAT(ids, UnorderedElementsAre(::CC_IP_ATTACH_FAILURE, ::CC_IP_DETACH_FAILURE));
}

}  // namespace
}  // namespace kuv::cc_aws_test
