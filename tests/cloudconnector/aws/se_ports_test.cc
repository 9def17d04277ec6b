// The ports an SE's security group admits, against the local AWS stand-in
// and the real objects store: a batch opens the ports its attaches and
// syncs name and closes nothing else; a detach closes only what no other
// use needs (the batch's, the SE's in the view or the ledger, a service
// placed on no SE yet); of one service's requests the latest holds. A
// reconcile closes a port of a service gone from the SE once that is
// known: its delete announced, or the service read "not found" at two
// reconciles in a row; an emptied store closes nothing. The uses that
// attaches record in the objects store: a revoke that cannot read them
// revokes nothing until it can; a reconcile drops one only once its service
// is known off the SE; a delete of a service's VIP drops its uses of it.

#include <gmock/gmock.h>

#include <set>

#include "absl/cleanup/cleanup.h"
#include "cloud_connector_rpc.pb.h"
#include "controller/cloudconnector/cloudtask/se_uses.h"
#include "controller/cloudconnector/owed_writes.h"
#include "controller/cloudconnector/requests.h"
#include "controller/cloudconnector/taskgenerator/aws_task_generator.h"
#include "controller/cloudconnector/vip_ledger.h"
#include "tests/cloudconnector/aws/fixture.h"

namespace kuv::cc_aws_test {
namespace {

using ::testing::Contains;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;
using Rule = AwsStandin::Rule;

// A request of a service for a VIP on SE se-i-se1 with its ports ("sync":
// the SE's).
struct Req {
  const char* kind;  // "attach", "detach" or "sync"
  const char* vs;
  const char* vip;
  std::vector<int> ports;
};

cc::RequestPtr Convert(const Req& r) {
  std::string services;
  for (int p : r.ports) services += " services { service_port: " + std::to_string(p) + " type: PROTOCOL_TYPE_TCP_PROXY }";
  const std::string kind = r.kind;
  const std::string common = "cc_id: \"" + std::string(kCloud) + "\" se_vm_uuid: \"sevm-i-se1\"" + services;
  if (kind == "sync") return cc::ConverttoRequest(Text<::cc_sync_services_req>(common), ::CLOUD_AWS);
  const std::string ip = std::string(" ip_pfx { ip_addr { addr: \"") + r.vip + "\" type: V4 } mask: 32 } mac_addr: \"" +
                         kSeMac + "\" vs_uuid: \"" + r.vs + "\"";
  if (kind == "attach") {
    return cc::ConverttoRequest(Text<::cc_attach_ip_req>(common + ip + " is_primary: true"), ::CLOUD_AWS);
  }
  return cc::ConverttoRequest(Text<::cc_detach_ip_req>(common + ip), ::CLOUD_AWS);
}

class SePortsTest : public Stack {
 protected:
  static std::shared_ptr<cc::AwsAgent> Agent() {
    return std::dynamic_pointer_cast<cc::AwsAgent>(cc::GetCloudAgent(kCloud));
  }
  // A service of the cloud on `vip` with the ports, served by se-i-se1.
  static void SaveVs(const std::string& uuid, const std::string& vip, const std::vector<int>& ports) {
    SaveVsOnSe1(uuid, vip, ports);
  }
  // What the group of se-i-se1 is to admit after the batch ("tcp/80"), and
  // what it may revoke of the rules no port needs: only the ports named
  // ("-tcp/80"), or every one ("all stale"); {"none"}: no group task.
  static std::set<std::string> GroupPorts(cc::AWSTaskGenerator& generator, const std::vector<Req>& batch) {
    std::vector<cc::RequestPtr> requests;
    for (const Req& r : batch) requests.push_back(Convert(r));
    for (const auto& t : generator.GenerateTasks(requests)) {
      auto sg = std::dynamic_pointer_cast<cc::SgTask>(t);
      if (sg == nullptr || sg->GetObjectID() != "se-i-se1") continue;
      std::set<std::string> out;
      for (const auto& p : sg->ports()) out.insert(p.proto + "/" + std::to_string(p.port));
      const auto revokes = sg->revokes();
      if (!revokes.has_value()) out.insert("all stale");
      for (const auto& p : revokes.value_or(std::vector<cc::SePort>{})) out.insert("-" + p.proto + "/" + std::to_string(p.port));
      return out;
    }
    return {"none"};
  }
  static bool Open(int port) {
    const auto rules = Rules("sg-se1");
    return std::find(rules.begin(), rules.end(), Rule{"tcp", port, port, "0.0.0.0/0"}) != rules.end();
  }
};

// vs-v serves 10.0.1.110 on the SE with tcp/9000 (the view shows it);
// vs-d still shows on it with tcp/7000 (a view one change behind its
// detach); vs-u (5000) is placed on no SE yet: another run may be
// attaching it there now. A batch opens what its attaches and syncs name
// and closes only what its detaches give up that no other use needs. Each
// case is a run of batches; what counts is the last one's.
TEST_F(SePortsTest, ABatchOpensWhatItsRequestsNameAndADetachClosesOnlyWhatNoOtherUseNeeds) {
  struct Case {
    const char* name;
    std::vector<std::vector<Req>> batches;
    std::set<std::string> ports;
  };
  const Case cases[] = {
      {"two services attached in one batch",
       {{{"attach", "vs-0", "10.0.1.100", {80}}, {"attach", "vs-1", "10.0.1.101", {443}}}},
       {"tcp/80", "tcp/443"}},
      {"an attach of the batch before, not in the view yet",
       {{{"attach", "vs-0", "10.0.1.100", {80}}}, {{"attach", "vs-1", "10.0.1.101", {443}}}},
       {"tcp/443"}},
      {"a sync beside an attach", {{{"sync", "", "", {8443}}, {"attach", "vs-0", "10.0.1.100", {80}}}},
       {"tcp/80", "tcp/8443"}},
      {"a service attached and then detached: the detach holds",
       {{{"attach", "vs-0", "10.0.1.100", {80}}, {"detach", "vs-0", "10.0.1.100", {80}}}},
       {"-tcp/80"}},
      {"a service detached and then attached: the attach holds",
       {{{"detach", "vs-0", "10.0.1.100", {80}}, {"attach", "vs-0", "10.0.1.100", {80}}}},
       {"tcp/80"}},
      {"a service attached twice: its latest ports hold",
       {{{"attach", "vs-0", "10.0.1.100", {80}}, {"attach", "vs-0", "10.0.1.100", {81}}}},
       {"tcp/81"}},
      {"a detach of a port another service of the batch attaches",
       {{{"attach", "vs-1", "10.0.1.101", {80}}, {"detach", "vs-0", "10.0.1.100", {80}}}},
       {"tcp/80"}},
      {"a detach of a port a service of the view uses", {{{"detach", "vs-0", "10.0.1.100", {9000}}}}, {}},
      {"a detach of a port a service placed on no SE yet uses", {{{"detach", "vs-0", "10.0.1.100", {5000, 81}}}},
       {"-tcp/81"}},
      {"a detach of a service the view still shows", {{{"detach", "vs-d", "10.0.1.111", {7000}}}}, {"-tcp/7000"}},
      {"a detach of an attach of the batch before", {{{"attach", "vs-0", "10.0.1.100", {80}}}, {{"detach", "vs-0", "10.0.1.100", {}}}},
       {"-tcp/80"}},
      {"a detach of the batch before that the view still shows",
       {{{"detach", "vs-d", "10.0.1.111", {7000}}}, {{"attach", "vs-0", "10.0.1.100", {80}}}},
       {"tcp/80"}},
  };
  ASSERT_NO_FATAL_FAILURE(SaveVs("vs-v", "10.0.1.110", {9000}));
  ASSERT_NO_FATAL_FAILURE(SaveVs("vs-d", "10.0.1.111", {7000}));
  auto u = Text<::VirtualService>("uuid: \"vs-u\" name: \"vs-u\" tenant_uuid: \"admin\" cloud_uuid: \"cloud-aws\" "
                                  "services { port: 5000 } vip { vip_id: \"0\" ip_address { addr: \"10.0.1.112\" "
                                  "type: V4 } }");
  ASSERT_TRUE((*ds_)->Save("virtualservice", "vs-u", &u, nullptr).ok());
  absl::Cleanup gone = [] {
    for (const char* vs : {"vs-v", "vs-d", "vs-u"}) (void)(*ds_)->Delete("virtualservice", vs);
  };
  auto agent = Agent();
  ASSERT_NE(agent, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cc::VipLedger ledger;
    cc::AWSTaskGenerator generator(kCloud, agent, agent->GetRpcClient(), &ledger);
    std::set<std::string> last;
    for (const auto& batch : c.batches) last = GroupPorts(generator, batch);
    EXPECT_EQ(last, c.ports);
  }
}

// A service served the SE with tcp/80 and a reconcile saw it there; then it
// is gone from the store. An announced delete closes its port at the next
// reconcile, even when the store holds nothing else; one whose delete was
// not announced is closed once it read "not found" at two reconciles in a
// row of a store that holds the cloud's other services; a store that came
// back empty closes nothing, however many reconciles find it so.
TEST_F(SePortsTest, AReconcileClosesAPortOnlyOnceTheServiceThatUsedItIsKnownGone) {
  struct Case {
    const char* name;
    bool announced;
    bool others;  // the store holds another service of the cloud
    std::vector<bool> open_after;  // tcp/80 after each reconcile once vs-0 is gone
  };
  const Case cases[] = {
      {"its delete announced, the store empty", true, false, {false}},
      {"read not found, the store holding the others", false, true, {true, false}},
      {"the store back empty", false, false, {true, true, true}},
  };
  absl::Cleanup gone = [] { (void)(*ds_)->Delete("virtualservice", "vs-k"); };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    aws_->WithState(Baseline);
    cc::GetVipLedger().ForgetCloud(kCloud);
    // A service of its own each time: an announced delete is remembered.
    const std::string vs0 = "vs-gone-" + std::to_string(n++);
    ASSERT_NO_FATAL_FAILURE(SaveVs(vs0, "10.0.1.100", {80}));
    if (c.others) {
      // Served by the other SE, whose group is shared (never revoked).
      auto vs = Text<::VirtualService>("uuid: \"vs-k\" name: \"vs-k\" tenant_uuid: \"admin\" cloud_uuid: "
                                       "\"cloud-aws\" services { port: 443 } vip { vip_id: \"0\" ip_address { addr: "
                                       "\"10.0.1.121\" type: V4 } }");
      ASSERT_TRUE((*ds_)->Save("virtualservice", "vs-k", &vs, nullptr).ok());
    }
    ASSERT_NO_FATAL_FAILURE(ReconcileNow());
    ASSERT_TRUE(Open(80));
    ASSERT_TRUE((*ds_)->Delete("virtualservice", vs0).ok());
    if (c.announced) {
      ASSERT_TRUE((*ds_)->DbNotify("VirtualService", "", vs0, true, false, false).ok());
      ASSERT_TRUE(testing::WaitFor([&] { return cc::GetVipLedger().Deleted(vs0); }, 10s));
    }
    for (size_t i = 0; i < c.open_after.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_NO_FATAL_FAILURE(ReconcileNow());
      if (!c.open_after[i]) {
        EXPECT_TRUE(testing::WaitFor([] { return !Open(80); }, 30s)) << "the port of the gone service stayed open";
      } else {
        EXPECT_TRUE(Open(80)) << "closed before the service was known gone";
      }
    }
    // Management access stays whatever goes.
    EXPECT_THAT(Rules("sg-se1"), Contains(Rule{"tcp", 22, 22, "0.0.0.0/0"}));
    (void)(*ds_)->Delete("virtualservice", "vs-k");
  }
}

// vs-x served the SE with tcp/8080 and 7070; its detach's revokes fail
// for now, so they are owed. Then vs-n is attached with 7070, its runtime
// not naming the SE yet. The owe, made once EC2 takes revokes again,
// works out the SE's ports anew: 7070 is among them, though the view does
// not show it, and is never closed; only 8080 goes.
TEST_F(SePortsTest, AnOwedRevokeOfADetachKeepsThePortOfAServiceAttachedSinceThatTheViewDoesNotShowYet) {
  const std::string owed = std::string("cloudconnector:owed-groups:") + kCloud;
  absl::Cleanup gone = [&] {
    aws_->ClearFaults();
    for (const char* vs : {"vs-x", "vs-n"}) (void)(*ds_)->Delete("virtualservice", vs);
    (void)(*ds_)->common()->objects().Do({"DEL", owed});
  };
  aws_->WithState([](AwsStandin::State& s) {
    for (auto& g : s.groups) {
      if (g.id == "sg-se1") g.rules.push_back({"tcp", 7070, 7070, "0.0.0.0/0"});
    }
  });
  auto n = Text<::VirtualService>("uuid: \"vs-n\" name: \"vs-n\" tenant_uuid: \"admin\" cloud_uuid: \"cloud-aws\" "
                                  "services { port: 7070 } vip { vip_id: \"0\" ip_address { addr: \"10.0.1.101\" "
                                  "type: V4 } }");
  ASSERT_TRUE((*ds_)->Save("virtualservice", "vs-n", &n, nullptr).ok());
  aws_->FailNext("RevokeSecurityGroupIngress", 1000, "RequestLimitExceeded", 503);
  const std::string common = std::string("cc_id: \"cloud-aws\" se_vm_uuid: \"sevm-i-se1\" mac_addr: \"") + kSeMac + "\" ";
  Call<::cc_rsp>("cc_detach_ip", Text<::cc_detach_ip_req>(common + "ip_pfx { ip_addr { addr: \"10.0.1.100\" type: V4 } "
                                                          "mask: 32 } vs_uuid: \"vs-x\" cookie: \"ck-owed-d\" services { "
                                                          "service_port: 8080 type: PROTOCOL_TYPE_TCP_PROXY } services { "
                                                          "service_port: 7070 type: PROTOCOL_TYPE_TCP_PROXY }"));
  const auto detached = Statuses<::SeVmDetachIpStatus>("NotifySeVmDetachIpStatus", "ck-owed-d");
  ASSERT_EQ(detached.size(), 1u);
  EXPECT_EQ(detached[0].syserr(), ::SYSERR_SUCCESS) << detached[0].status_string();
  ASSERT_GT(cc::GetOwedEc2Writes().Owed(), 0u) << "the detach's revoke was not owed";
  Call<::cc_rsp>("cc_attach_ip", Text<::cc_attach_ip_req>(common + "ip_pfx { ip_addr { addr: \"10.0.1.101\" type: V4 } "
                                                          "mask: 32 } is_primary: true vs_uuid: \"vs-n\" cookie: "
                                                          "\"ck-owed-n\" services { service_port: 7070 type: "
                                                          "PROTOCOL_TYPE_TCP_PROXY }"));
  const auto got = Statuses<::SeVmAttachIpStatus>("NotifySeVmAttachIpStatus", "ck-owed-n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].syserr(), ::SYSERR_SUCCESS);
  aws_->ClearFaults();
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        auto entry = (*ds_)->common()->objects().Do({"HEXISTS", owed, "se-i-se1"});
        return !Open(8080) && entry.ok() && entry->integer == 0 && cc::GetOwedEc2Writes().Owed() == 0;
      },
      60s))
      << "the owed revoke was not made";
  EXPECT_TRUE(Open(7070));
  for (const auto& r : aws_->Requests("RevokeSecurityGroupIngress")) {
    EXPECT_NE(r.Param("IpPermissions.1.FromPort"), "7070") << "the port of the service attached since was closed";
  }
}

// vs-x's detach gives up two ports of the SE; their revokes are throttled,
// so they are owed. The owe's try works out the SE's ports, and one of its
// revokes is held on its way to EC2 while vs-n is attached with the second
// port (the view does not show it yet; the attach finds the rule there and
// adds none). Held at the first port's revoke: the second port's rule
// is never revoked. Held at the second port's own revoke: the rule is
// admitted again once that revoke is made. The first port goes either way.
TEST_F(SePortsTest, AnOwedRevokeClosesNoPortThatAnAttachMadeWhileTheRevokeWasOnItsWayNeeds) {
  struct Case {
    const char* name;
    int first, second;  // the ports vs-x gives up, revoked in this order
    bool hold_second;   // the attach lands while the second's revoke is on its way
  };
  const Case cases[] = {
      {"attach during the revoke of another port", 8181, 7171, false},
      {"attach during the revoke of its own port", 8282, 7272, true},
  };
  const std::string owed = std::string("cloudconnector:owed-groups:") + kCloud;
  const std::string common = std::string("cc_id: \"cloud-aws\" se_vm_uuid: \"sevm-i-se1\" mac_addr: \"") + kSeMac + "\" ";
  auto services = [](std::vector<int> ports) {
    std::string out;
    for (int p : ports) out += " services { service_port: " + std::to_string(p) + " type: PROTOCOL_TYPE_TCP_PROXY }";
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string x = std::string("vs-x-") + std::to_string(c.second);
    const std::string n = std::string("vs-n-") + std::to_string(c.second);
    absl::Cleanup gone = [&] {
      aws_->ReleaseHeldCall();
      aws_->ClearFaults();
      (void)(*ds_)->common()->objects().Do({"DEL", owed});
      cc::GetVipLedger().ForgetCloud(kCloud);
      aws_->WithState([&](AwsStandin::State& s) {
        for (auto& g : s.groups) {
          if (g.id != "sg-se1") continue;
          std::erase_if(g.rules, [&](const Rule& r) { return r.from == c.first || r.from == c.second; });
        }
      });
    };
    aws_->WithState([&](AwsStandin::State& s) {
      for (auto& g : s.groups) {
        if (g.id != "sg-se1") continue;
        g.rules.push_back({"tcp", c.first, c.first, "0.0.0.0/0"});
        g.rules.push_back({"tcp", c.second, c.second, "0.0.0.0/0"});
      }
    });
    aws_->ClearRequests();
    aws_->FailNext("RevokeSecurityGroupIngress", 1000, "RequestLimitExceeded", 503);
    Call<::cc_rsp>("cc_detach_ip",
                   Text<::cc_detach_ip_req>(common + "ip_pfx { ip_addr { addr: \"10.0.1.100\" type: V4 } mask: 32 } "
                                                     "vs_uuid: \"" + x + "\" cookie: \"ck-held-d-" + n + "\"" +
                                            services({c.first, c.second})));
    const auto detached = Statuses<::SeVmDetachIpStatus>("NotifySeVmDetachIpStatus", "ck-held-d-" + n);
    ASSERT_EQ(detached.size(), 1u);
    EXPECT_EQ(detached[0].syserr(), ::SYSERR_SUCCESS) << detached[0].status_string();
    ASSERT_GT(cc::GetOwedEc2Writes().Owed(), 0u) << "the detach's revoke was not owed";

    const std::string held = std::to_string(c.hold_second ? c.second : c.first);
    aws_->HoldNextWhen("RevokeSecurityGroupIngress", [held](const AwsStandin::Request& r) {
      return r.Param("IpPermissions.1.FromPort") == held;
    });
    // A held call is carried out once released: by then EC2 takes revokes.
    if (c.hold_second) aws_->ClearFaults();
    ASSERT_TRUE(testing::WaitFor([&] { return aws_->held_calls() == 1; }, 60s)) << "no owed revoke came";
    aws_->ClearFaults();
    Call<::cc_rsp>("cc_attach_ip",
                   Text<::cc_attach_ip_req>(common + "ip_pfx { ip_addr { addr: \"10.0.1.101\" type: V4 } mask: 32 } "
                                                     "is_primary: true vs_uuid: \"" + n + "\" cookie: \"ck-held-a-" +
                                            n + "\"" + services({c.second})));
    const auto got = Statuses<::SeVmAttachIpStatus>("NotifySeVmAttachIpStatus", "ck-held-a-" + n);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].syserr(), ::SYSERR_SUCCESS) << got[0].status_string();
    aws_->ReleaseHeldCall();
    EXPECT_TRUE(testing::WaitFor(
        [&] {
          auto entry = (*ds_)->common()->objects().Do({"HEXISTS", owed, "se-i-se1"});
          return !Open(c.first) && entry.ok() && entry->integer == 0 && cc::GetOwedEc2Writes().Owed() == 0;
        },
        60s))
        << "the owed revoke was not made";
    EXPECT_TRUE(Open(c.second)) << "the port of the service attached meanwhile was left closed";
    if (!c.hold_second) {
      for (const auto& r : aws_->Requests("RevokeSecurityGroupIngress")) {
        EXPECT_NE(r.Param("IpPermissions.1.FromPort"), std::to_string(c.second)) << "revoked after the attach";
      }
    }
    const std::string said = c.hold_second ? " of security group sg-se1 admitted again: a service of SE se-i-se1 came "
                                             "to use its port while it was revoked"
                                           : " of security group sg-se1 stays: a service of SE se-i-se1 uses its port "
                                             "now";
    const std::string port = std::to_string(c.second);
    EXPECT_THAT(AgentLogText(kCloudName), ::testing::HasSubstr("rule {" + port + " " + port + " tcp 0.0.0.0/0}" + said));
  }
}

// An attach closes no rule it does not need, not even one no service of
// the view uses (its service may be one the store has not got back): the
// stale 8080 stays. A detach's revoke of its own port, throttled past the
// client's tries once every port of its program is open, fails no detach:
// it is owed and made.
TEST_F(SePortsTest, AnAttachClosesNothingAndARevokeThatCannotGoYetFailsNoDetach) {
  const std::string owed = std::string("cloudconnector:owed-groups:") + kCloud;
  absl::Cleanup gone = [&] {
    aws_->ClearFaults();
    (void)(*ds_)->common()->objects().Do({"DEL", owed});
  };
  aws_->ClearRequests();
  const std::string common = std::string("cc_id: \"cloud-aws\" se_vm_uuid: \"sevm-i-se1\" mac_addr: \"") + kSeMac +
                             "\" ip_pfx { ip_addr { addr: \"10.0.1.100\" type: V4 } mask: 32 } vs_uuid: \"vs-open\" "
                             "services { service_port: 80 type: PROTOCOL_TYPE_TCP_PROXY } ";
  Call<::cc_rsp>("cc_attach_ip", Text<::cc_attach_ip_req>(common + "is_primary: true cookie: \"ck-open\""));
  const auto got = Statuses<::SeVmAttachIpStatus>("NotifySeVmAttachIpStatus", "ck-open");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].syserr(), ::SYSERR_SUCCESS) << got[0].status_string();
  EXPECT_TRUE(Open(80));
  EXPECT_TRUE(Open(8080)) << "the attach closed a rule it did not know unused";
  EXPECT_THAT(aws_->Requests("RevokeSecurityGroupIngress"), ::testing::IsEmpty());

  aws_->FailNext("RevokeSecurityGroupIngress", 9, "RequestLimitExceeded", 503);
  Call<::cc_rsp>("cc_detach_ip", Text<::cc_detach_ip_req>(common + "cookie: \"ck-close\""));
  const auto detached = Statuses<::SeVmDetachIpStatus>("NotifySeVmDetachIpStatus", "ck-close");
  ASSERT_EQ(detached.size(), 1u);
  EXPECT_EQ(detached[0].syserr(), ::SYSERR_SUCCESS) << detached[0].status_string();
  EXPECT_TRUE(testing::WaitFor([&] { return !Open(80) && cc::GetOwedEc2Writes().Owed() == 0; }, 60s))
      << "the owed revoke was not made";
  EXPECT_TRUE(Open(8080));
}

// The uses that attaches recorded for se-i-se1 cannot be read (their key
// holds a value of another kind, as a store that answers with an error):
// vs-x's detach gives up tcp/8080, whose revoke reads them right before it
// is made: nothing is revoked, the revoke is owed and the detach answered.
// Once they read again, the owe closes 8080.
TEST_F(SePortsTest, ARevokeThatCannotReadTheRecordedUsesRevokesNothingUntilTheyRead) {
  const std::string owed = std::string("cloudconnector:owed-groups:") + kCloud;
  const std::string uses = std::string("cloudconnector:se-uses:") + kCloud + ":se-i-se1";
  auto& objects = (*ds_)->common()->objects();
  absl::Cleanup gone = [&] {
    (void)objects.Do({"DEL", uses});
    (void)objects.Do({"DEL", owed});
  };
  aws_->WithState([](AwsStandin::State& s) {
    for (auto& g : s.groups) {
      if (g.id == "sg-se1") g.rules.push_back({"tcp", 8080, 8080, "0.0.0.0/0"});
    }
  });
  ASSERT_TRUE(objects.Do({"SET", uses, "not a hash"}).ok());
  const std::string common = std::string("cc_id: \"cloud-aws\" se_vm_uuid: \"sevm-i-se1\" mac_addr: \"") + kSeMac + "\" ";
  Call<::cc_rsp>("cc_detach_ip", Text<::cc_detach_ip_req>(common + "ip_pfx { ip_addr { addr: \"10.0.1.100\" type: V4 } "
                                                          "mask: 32 } vs_uuid: \"vs-x\" cookie: \"ck-unread-d\" services { "
                                                          "service_port: 8080 type: PROTOCOL_TYPE_TCP_PROXY }"));
  const auto detached = Statuses<::SeVmDetachIpStatus>("NotifySeVmDetachIpStatus", "ck-unread-d");
  ASSERT_EQ(detached.size(), 1u);
  EXPECT_EQ(detached[0].syserr(), ::SYSERR_SUCCESS) << detached[0].status_string();
  ASSERT_GT(cc::GetOwedEc2Writes().Owed(), 0u) << "the revoke was not owed";
  EXPECT_TRUE(Open(8080));
  EXPECT_THAT(aws_->Requests("RevokeSecurityGroupIngress"), ::testing::IsEmpty());

  ASSERT_TRUE(objects.Do({"DEL", uses}).ok());
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        auto entry = objects.Do({"HEXISTS", owed, "se-i-se1"});
        return !Open(8080) && entry.ok() && entry->integer == 0 && cc::GetOwedEc2Writes().Owed() == 0;
      },
      60s))
      << "the owed revoke was not made";
}

// vs-r's use of se-i-se1 (VIP 10.0.1.100, tcp/9090), as another process's
// attach recorded it, judged by reconciles (the ledger's clock moved
// between them): it goes once two reconciles in a row found vs-r off the
// SE, counted only once this process has known the use for a reconcile's
// length; at once when vs-r's delete was announced; never while the view
// shows vs-r on the SE (its runtime, or its VIP on the SE's interface), nor
// while the store, back empty, proves nothing.
TEST_F(SePortsTest, AReconcileDropsARecordedUseOnlyOnceItsServiceIsKnownOffTheSe) {
  enum class Vs { kOnSe2, kOnSe1, kOnNoSe, kGone };
  struct Case {
    const char* name;
    Vs vs;
    bool vip_on_se1 = false;  // 10.0.1.100 on se-i-se1's interface
    bool others = true;       // the store holds another service of the cloud
    bool announced = false;   // vs-r's delete announced
    std::vector<int> minutes;  // before each reconcile, the clock moves on so many minutes
    std::vector<bool> kept;    // the use after each reconcile
    bool sync = false;         // the use is a sync's, of no service
  };
  const Case cases[] = {
      {"its runtime on another SE", Vs::kOnSe2, false, true, false, {0, 6, 6}, {true, true, false}},
      {"known for less than a reconcile's length", Vs::kOnSe2, false, true, false, {0, 1, 1, 1}, {true, true, true, true}},
      {"read not found", Vs::kGone, false, true, false, {0, 6, 6}, {true, true, false}},
      {"its delete announced", Vs::kGone, false, true, true, {0}, {false}},
      {"its runtime on the SE", Vs::kOnSe1, false, true, false, {0, 6, 6, 6}, {true, true, true, true}},
      {"its VIP on the SE's interface, its runtime behind", Vs::kOnNoSe, true, true, false, {0, 6, 6, 6},
       {true, true, true, true}},
      {"the store back empty", Vs::kGone, false, false, false, {0, 6, 6, 6}, {true, true, true, true}},
      {"a sync's, of no service", Vs::kOnSe1, false, true, false, {0, 6, 6}, {true, true, false}, true},
  };
  auto agent = Agent();
  ASSERT_NE(agent, nullptr);
  absl::Cleanup gone = [] {
    for (const char* vs : {"vs-r", "vs-k"}) (void)(*ds_)->Delete("virtualservice", vs);
    ForgetRecordedUses();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    aws_->WithState(Baseline);
    aws_->WithState([&](AwsStandin::State& s) {
      for (auto& e : s.enis) {
        if (e.id == "eni-se1" && c.vip_on_se1) {
          e.secondary_ips.push_back("10.0.1.100");
          e.tags = {{"Name", "Kuv-Data"}, {"KUVCLOUD_UUID", kCloud}};
        }
        if (e.id == "eni-park" && c.vip_on_se1) std::erase(e.secondary_ips, "10.0.1.100");
      }
    });
    ForgetRecordedUses();
    for (const char* vs : {"vs-r", "vs-k"}) (void)(*ds_)->Delete("virtualservice", vs);
    auto save = [](const std::string& uuid, const std::string& vip, int port, const std::string& se,
                   const std::string& mac) {
      auto vs = Text<::VirtualService>("uuid: \"" + uuid + "\" name: \"" + uuid +
                                       "\" tenant_uuid: \"admin\" cloud_uuid: \"cloud-aws\" services { port: " +
                                       std::to_string(port) + " } vip { vip_id: \"0\" ip_address { addr: \"" + vip +
                                       "\" type: V4 } }");
      std::string rt = "uuid: \"" + uuid + "\" vip_runtime { vip_id: \"0\"";
      if (!se.empty()) rt += " se_list { se_uuid: \"" + se + "\" vip_intf_mac: \"" + mac + "\" }";
      auto runtime = Text<::VirtualServiceRuntime>(rt + " }");
      ASSERT_TRUE((*ds_)->Save("virtualservice", uuid, &vs, &runtime).ok());
    };
    if (c.vs == Vs::kOnSe2) ASSERT_NO_FATAL_FAILURE(save("vs-r", "10.0.1.100", 9090, "se-i-se2", kSe2Mac));
    if (c.vs == Vs::kOnSe1) ASSERT_NO_FATAL_FAILURE(save("vs-r", "10.0.1.100", 9090, "se-i-se1", kSeMac));
    if (c.vs == Vs::kOnNoSe) ASSERT_NO_FATAL_FAILURE(save("vs-r", "10.0.1.100", 9090, "", ""));
    if (c.others) ASSERT_NO_FATAL_FAILURE(save("vs-k", "10.0.1.121", 443, "se-i-se2", kSe2Mac));
    const std::string vs = c.sync ? "" : "vs-r", vip = c.sync ? "" : "10.0.1.100";
    cc::VipLedger writer;  // of the process that recorded it
    ASSERT_TRUE(
        cc::RecordSeUses(**dsclient_, writer, kCloud, "se-i-se1", {{vs, vip, {cc::SePort{9090, 9090, "tcp"}}}}).ok());

    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    cc::VipLedger ledger([&now] { return now; });
    if (c.announced) ledger.NoteDeleted("vs-r");
    cc::AWSTaskGenerator generator(kCloud, agent, agent->GetRpcClient(), &ledger);
    for (size_t i = 0; i < c.minutes.size(); ++i) {
      SCOPED_TRACE(i);
      now += std::chrono::minutes(c.minutes[i]);
      (void)generator.GenerateTasks({std::make_shared<cc::ReconcileRequest>(kCloud, ::CLOUD_AWS)});
      auto recorded = (*dsclient_)->DsSeUses(kCloud, "se-i-se1");
      ASSERT_TRUE(recorded.ok()) << recorded.status();
      EXPECT_EQ(!recorded->empty(), c.kept[i]);
    }
  }
  EXPECT_THAT(AgentLogText(kCloudName),
              ::testing::HasSubstr("reconcile of cloud cloud-aws: the recorded use of SE se-i-se1 by virtual "
                                   "service vs-r (VIP 10.0.1.100, ports 9090:9090/tcp) is dropped: 2 reconciles in a "
                                   "row found the service off the SE"));
}

// Two syncs of se-i-se1, one after the other: each records the SE's ports
// as a use of no service, the second in place of the first.
TEST_F(SePortsTest, ASyncRecordsTheSesPortsAsAUseOfNoServiceThatTheNextReplaces) {
  absl::Cleanup gone = [] { ForgetRecordedUses(); };
  for (int port : {8443, 9443}) {
    SCOPED_TRACE(port);
    standin_->Clear();
    Call<::cc_rsp>("cc_sync_services",
                   Text<::cc_sync_services_req>("cc_id: \"cloud-aws\" se_vm_uuid: \"sevm-i-se1\" services { "
                                                "service_port: " + std::to_string(port) +
                                                " type: PROTOCOL_TYPE_TCP_PROXY }"));
    std::vector<std::string> recorded;
    EXPECT_TRUE(testing::WaitFor(
        [&] {
          recorded.clear();
          auto entries = (*dsclient_)->DsSeUses(kCloud, "se-i-se1");
          for (const auto& [entry, value] : entries.value_or(std::map<std::string, std::string>{})) {
            cc::StoredSeUse use;
            if (cc::ParseStoredSeUse(value, &use)) recorded.push_back(use.vs + "|" + use.vip + "|" + cc::SePortsText(use.ports));
          }
          return recorded == std::vector<std::string>{"||" + std::to_string(port) + ":" + std::to_string(port) + "/tcp"};
        },
        30s))
        << ::testing::PrintToString(recorded);
    EXPECT_TRUE(testing::WaitFor([&] { return Open(port); }, 30s));
  }
}

// vs-d's uses of its VIP 10.0.1.100 on both SEs, and vs-e's of the same
// VIP on se-i-se1, as attaches recorded them: the delete of vs-d's VIP
// drops vs-d's, and only those.
TEST_F(SePortsTest, ADeleteOfAServicesVipDropsItsUsesOfItOnEverySe) {
  absl::Cleanup gone = [] { ForgetRecordedUses(); };
  const std::vector<cc::SePort> ports = {cc::SePort{80, 80, "tcp"}};
  cc::VipLedger writer;  // of the process that recorded them
  ASSERT_TRUE(cc::RecordSeUses(**dsclient_, writer, kCloud, "se-i-se1",
                               {{"vs-d", "10.0.1.100", ports}, {"vs-e", "10.0.1.100", ports}})
                  .ok());
  ASSERT_TRUE(cc::RecordSeUses(**dsclient_, writer, kCloud, "se-i-se2", {{"vs-d", "10.0.1.100", ports}}).ok());
  auto services_on = [](const std::string& se) {
    std::set<std::string> out;
    auto entries = (*dsclient_)->DsSeUses(kCloud, se);
    EXPECT_TRUE(entries.ok()) << entries.status();
    for (const auto& [entry, value] : entries.value_or(std::map<std::string, std::string>{})) {
      cc::StoredSeUse use;
      if (cc::ParseStoredSeUse(value, &use)) out.insert(use.vs);
    }
    return out;
  };
  ASSERT_EQ(services_on("se-i-se1"), (std::set<std::string>{"vs-d", "vs-e"}));
  ASSERT_EQ(Call<::cc_rsp>("cc_delete_vip", Text<::cc_delete_vip_req>(
                                                "cc_id: \"cloud-aws\" tenant_uuid: \"admin\" vs_uuid: \"vs-d\" old { "
                                                "vip { addr: \"10.0.1.100\" type: V4 } }"))
                .ret_status(),
            ::SYSERR_SUCCESS);
  // The drop runs after the reply, one SE after the other.
  EXPECT_TRUE(testing::WaitFor(
      [&] { return services_on("se-i-se2").empty() && services_on("se-i-se1") == std::set<std::string>{"vs-e"}; },
      30s))
      << "vs-d's use stayed";
  EXPECT_EQ(services_on("se-i-se1"), std::set<std::string>{"vs-e"});
}

}  // namespace
}  // namespace kuv::cc_aws_test
