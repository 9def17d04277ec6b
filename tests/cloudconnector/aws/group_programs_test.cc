// What an SE's security group admits, through the service, the real task
// queue and runner, against the local AWS stand-in: one SE is one SE
// whichever form of its id a request, a kept record or the view names it
// by; a request closes no port that a service the view does not place on
// the SE may use there; a program owed by an earlier run for an SE whose VM record is
// gone is still made, or dropped with its group.

#include <gmock/gmock.h>

#include "absl/cleanup/cleanup.h"
#include "cloud_connector_rpc.pb.h"
#include "tests/cloudconnector/aws/fixture.h"
#include "tests/support/log_capture.h"

namespace kuv::cc_aws_test {
namespace {

using ::testing::Contains;
using ::testing::Not;
using Rule = AwsStandin::Rule;

constexpr char kOwedGroups[] = "cloudconnector:owed-groups:cloud-aws";

class GroupProgramTest : public Stack {
 protected:
  void TearDown() override {
    aws_->ClearFaults();
    (void)(*ds_)->common()->objects().Do({"DEL", kOwedGroups});
    for (const char* vs : {"vs-gp-a", "vs-gp-b", "vs-gp-keep"}) (void)(*ds_)->Delete("virtualservice", vs);
  }
  // A service of the cloud on VIP `vip` served by SE se-i-se1 (the form the
  // runtime names it by) on `port`.
  static void SaveVs(const std::string& uuid, const std::string& vip, int port) { SaveVsOnSe1(uuid, vip, {port}); }
  static std::string AttachText(const std::string& se, const std::string& cookie, int port) {
    return "cc_id: \"cloud-aws\" mac_addr: \"" + std::string(kSeMac) + "\" se_vm_uuid: \"" + se +
           "\" ip_pfx { ip_addr { addr: \"10.0.1.100\" type: V4 } mask: 32 } is_primary: true services { "
           "service_port: " + std::to_string(port) + " type: PROTOCOL_TYPE_TCP_PROXY } vs_uuid: \"vs-gp-a\" cookie: \"" +
           cookie + "\"";
  }
  // The detach of vs-gp-a's VIP from the SE, naming the ports.
  static std::string DetachText(const std::string& se, const std::string& cookie, const std::vector<int>& ports) {
    std::string services;
    for (int p : ports) services += " services { service_port: " + std::to_string(p) + " type: PROTOCOL_TYPE_TCP_PROXY }";
    return "cc_id: \"cloud-aws\" mac_addr: \"" + std::string(kSeMac) + "\" se_vm_uuid: \"" + se +
           "\" ip_pfx { ip_addr { addr: \"10.0.1.100\" type: V4 } mask: 32 } vs_uuid: \"vs-gp-a\" cookie: \"" + cookie +
           "\"" + services;
  }
  static ::SeVmAttachIpStatus AttachStatus(const std::string& cookie) {
    auto got = Statuses<::SeVmAttachIpStatus>("NotifySeVmAttachIpStatus", cookie);
    EXPECT_EQ(got.size(), 1u) << cookie;
    return got.empty() ? ::SeVmAttachIpStatus() : got[0];
  }
  static bool HasRule(const std::string& group, const Rule& rule) {
    const auto rules = Rules(group);
    return std::find(rules.begin(), rules.end(), rule) != rules.end();
  }
  static bool Kept(const std::string& field) {
    auto entry = (*ds_)->common()->objects().Do({"HEXISTS", kOwedGroups, field});
    return entry.ok() && entry->integer == 1;
  }
  // Whether any revoke the stand-in received named the port.
  static bool EverRevoked(int port) {
    for (const auto& r : aws_->Requests("RevokeSecurityGroupIngress")) {
      if (r.Param("IpPermissions.1.FromPort") == std::to_string(port)) return true;
    }
    return false;
  }
};

// The detach names the SE as its VM ("sevm-i-se1") or bare, the view as
// the SE ("se-i-se1"), where vs-gp-b serves 8080. The detach's revokes of
// 8080 and 7000 fail for now: the rest is owed and worked out again from
// the SE's services, which must be found under either form: 8080 stays
// open, 7000 goes, the record is dropped.
TEST_F(GroupProgramTest, AnOwedRevokeFindsTheSesServicesWhateverFormTheRequestNamedItBy) {
  int n = 0;
  for (const char* form : {"sevm-i-se1", "i-se1", "se-i-se1"}) {
    SCOPED_TRACE(form);
    aws_->WithState(Baseline);
    aws_->WithState([](AwsStandin::State& s) {
      for (auto& g : s.groups) {
        if (g.id == "sg-se1") g.rules.push_back({"tcp", 7000, 7000, "0.0.0.0/0"});
      }
    });
    aws_->ClearRequests();
    ASSERT_NO_FATAL_FAILURE(SaveVs("vs-gp-b", "10.0.1.101", 8080));
    aws_->FailNext("RevokeSecurityGroupIngress", 1000, "RequestLimitExceeded", 503);
    const std::string cookie = "ck-gp-form-" + std::to_string(n++);
    Call<::cc_rsp>("cc_detach_ip", Text<::cc_detach_ip_req>(DetachText(form, cookie, {8080, 7000})));
    auto got = Statuses<::SeVmDetachIpStatus>("NotifySeVmDetachIpStatus", cookie);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].syserr(), ::SYSERR_SUCCESS) << got[0].status_string();
    aws_->ClearFaults();
    EXPECT_TRUE(testing::WaitFor([&] { return !HasRule("sg-se1", {"tcp", 7000, 7000, "0.0.0.0/0"}); }, 30s))
        << "the owed program was not made";
    EXPECT_TRUE(testing::WaitFor([&] { return !Kept("se-i-se1") && !Kept(form); }, 30s));
    EXPECT_THAT(Rules("sg-se1"), Contains(Rule{"tcp", 8080, 8080, "0.0.0.0/0"}));
  }
}

// A record kept by an earlier run under the SE's VM id is one SE with the
// view's "se-i-se1": the reconcile programs the group once, from the
// union, and never closes the port the SE serves.
TEST_F(GroupProgramTest, ARecordUnderAnotherFormOfTheSeIsProgrammedOnceWithTheView) {
  aws_->WithState([](AwsStandin::State& s) {
    for (auto& g : s.groups) {
      if (g.id == "sg-se1") g.rules.push_back({"tcp", 9090, 9090, "0.0.0.0/0"});
    }
  });
  ASSERT_NO_FATAL_FAILURE(SaveVs("vs-gp-a", "10.0.1.100", 9090));
  ASSERT_TRUE((*ds_)->common()->objects().Do({"HSET", kOwedGroups, "sevm-i-se1", "0 sg-se1"}).ok());
  ASSERT_NO_FATAL_FAILURE(ReconcileNow());
  EXPECT_TRUE(testing::WaitFor([&] { return !Kept("sevm-i-se1"); }, 30s)) << "the record outlived the program";
  EXPECT_THAT(Rules("sg-se1"), Contains(Rule{"tcp", 9090, 9090, "0.0.0.0/0"}));
  EXPECT_THAT(Rules("sg-se1"), Not(Contains(Rule{"tcp", 8080, 8080, "0.0.0.0/0"})));
  EXPECT_FALSE(EverRevoked(9090));
}

// What the view does not show an SE to serve is not proof that nothing
// uses it there. An attach for one service (80) closes nothing: not the
// 443 of the service the SE serves, nor the 8080 of a service the store
// has not got back. A detach of a service naming 443 and 80 while vs-gp-b
// (443) is placed on no SE yet (another run is attaching it): 80 closes,
// 443 stays.
TEST_F(GroupProgramTest, ARequestClosesNoPortAServiceTheViewDoesNotPlaceOnTheSeMayUse) {
  aws_->WithState([](AwsStandin::State& s) {
    for (auto& g : s.groups) {
      if (g.id == "sg-se1") g.rules.push_back({"tcp", 443, 443, "0.0.0.0/0"});
    }
  });
  aws_->ClearRequests();
  ASSERT_NO_FATAL_FAILURE(SaveVs("vs-gp-b", "10.0.1.101", 443));
  Call<::cc_rsp>("cc_attach_ip", Text<::cc_attach_ip_req>(AttachText("sevm-i-se1", "ck-gp-other", 80)));
  EXPECT_EQ(AttachStatus("ck-gp-other").syserr(), ::SYSERR_SUCCESS);
  EXPECT_THAT(Rules("sg-se1"), Contains(Rule{"tcp", 80, 80, "0.0.0.0/0"}));
  EXPECT_THAT(Rules("sg-se1"), Contains(Rule{"tcp", 443, 443, "0.0.0.0/0"}));
  EXPECT_THAT(Rules("sg-se1"), Contains(Rule{"tcp", 8080, 8080, "0.0.0.0/0"}));
  EXPECT_THAT(aws_->Requests("RevokeSecurityGroupIngress"), ::testing::IsEmpty());

  auto placed_nowhere = Text<::VirtualService>("uuid: \"vs-gp-b\" name: \"vs-gp-b\" tenant_uuid: \"admin\" cloud_uuid: "
                                               "\"cloud-aws\" services { port: 443 } vip { vip_id: \"0\" ip_address { "
                                               "addr: \"10.0.1.101\" type: V4 } }");
  ASSERT_TRUE((*ds_)->Save("virtualservice", "vs-gp-b", &placed_nowhere, nullptr).ok());
  Call<::cc_rsp>("cc_detach_ip", Text<::cc_detach_ip_req>(DetachText("sevm-i-se1", "ck-gp-off", {443, 80})));
  auto got = Statuses<::SeVmDetachIpStatus>("NotifySeVmDetachIpStatus", "ck-gp-off");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].syserr(), ::SYSERR_SUCCESS);
  EXPECT_THAT(Rules("sg-se1"), Not(Contains(Rule{"tcp", 80, 80, "0.0.0.0/0"})));
  EXPECT_THAT(Rules("sg-se1"), Contains(Rule{"tcp", 443, 443, "0.0.0.0/0"}));
  EXPECT_FALSE(EverRevoked(443));
}

// A program owed by an earlier run for an SE whose VM record is gone: its
// group (still in the account) is brought in line with the view (no
// service: the stale port closes) and the record dropped; with the
// instance and its group gone too, the record is dropped with a line.
TEST_F(GroupProgramTest, AnOwedProgramOfAnSeWithoutItsVmRecordIsMadeOrDropped) {
  struct Case {
    const char* name;
    bool group_gone;
  };
  for (const Case& c : {Case{"its group still there", false}, Case{"its instance and group gone", true}}) {
    SCOPED_TRACE(c.name);
    aws_->WithState(Baseline);
    aws_->ClearRequests();
    if (c.group_gone) {
      aws_->WithState([](AwsStandin::State& s) {
        std::erase_if(s.groups, [](const auto& g) { return g.id == "sg-se1"; });
        std::erase_if(s.instances, [](const auto& i) { return i.id == "i-se1"; });
      });
    }
    ASSERT_TRUE((*ds_)->Delete("vimgrsevm", "sevm-i-se1").ok());
    // The store holds a service of the cloud: its view proves enough.
    auto vs = Text<::VirtualService>("uuid: \"vs-gp-keep\" name: \"vs-gp-keep\" tenant_uuid: \"admin\" cloud_uuid: "
                                     "\"cloud-aws\" vip { vip_id: \"0\" ip_address { addr: \"10.0.1.121\" type: V4 } }");
    ASSERT_TRUE((*ds_)->Save("virtualservice", "vs-gp-keep", &vs, nullptr).ok());
    ASSERT_TRUE((*ds_)->common()->objects().Do({"HSET", kOwedGroups, "se-i-se1", "0 sg-se1"}).ok());
    testing::LogCapture log;
    ASSERT_NO_FATAL_FAILURE(ReconcileNow());
    EXPECT_TRUE(testing::WaitFor([&] { return !Kept("se-i-se1"); }, 30s)) << "the record was never settled";
    if (c.group_gone) {
      EXPECT_TRUE(log.Contains(google::WARNING,
                               "owed program of the security group of SE se-i-se1 of cloud cloud-aws dropped: the SE "
                               "has no security group any more"));
    } else {
      EXPECT_THAT(Rules("sg-se1"), Not(Contains(Rule{"tcp", 8080, 8080, "0.0.0.0/0"})));
      // Management access is never revoked on a guess.
      EXPECT_THAT(Rules("sg-se1"), Contains(Rule{"tcp", 22, 22, "0.0.0.0/0"}));
    }
    ASSERT_NO_FATAL_FAILURE(SaveSeVm("i-se1", "sg-se1"));
  }
}

}  // namespace
}  // namespace kuv::cc_aws_test
