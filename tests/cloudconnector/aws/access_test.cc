// Requests that name what is not the cloud's, against the local AWS
// stand-in through the service: interfaces that are not the request's SE's,
// status questions about instances that are no SE of the cloud, and ids
// that would forge log lines. Also the bound on the answers that wait on
// EC2 and allocations whose callers stopped waiting.

#include <gmock/gmock.h>

#include <future>

#include "cloud_connector_rpc.pb.h"
#include "controller/cloudconnector/requests.h"
#include "controller/cloudconnector/task_scheduler.h"
#include "tests/cloudconnector/aws/fixture.h"
#include "tests/support/log_capture.h"

namespace kuv::cc_aws_test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kCustMac[] = "02:00:00:00:00:77";

class AccessTest : public Stack {
 protected:
  void SetUp() override {
    Stack::SetUp();
    // A customer's instance beside the SEs, with its own interface and
    // address, and an instance of another VPC tagged as the cloud's.
    aws_->WithState([](AwsStandin::State& s) {
      s.enis.push_back({"eni-cust", "subnet-vip", "vpc-1", "customer", kCustMac, "10.0.1.70", {"10.0.1.21"}, {}});
      s.instances.push_back({"i-cust", "vpc-1", "us-west-2a", 16, {}, {"eni-cust"}, {}});
      s.vpcs.push_back({"vpc-2", "10.9.0.0/16", "default"});
      s.instances.push_back({"i-far", "vpc-2", "us-west-2a", 16, {{"KUVCLOUD_UUID", kCloud}}, {}, {}});
    });
  }
  void TearDown() override { aws_->WithState(Baseline); }

  static std::string IpReq(const std::string& vip, const std::string& mac, const std::string& se,
                           const std::string& cookie, bool attach) {
    return "cc_id: \"" + std::string(kCloud) + "\" mac_addr: \"" + mac + "\" se_vm_uuid: \"" + se +
           "\" ip_pfx { ip_addr { addr: \"" + vip + "\" type: V4 } mask: 32 } " +
           (attach ? "is_primary: true services { service_port: 80 type: PROTOCOL_TYPE_TCP_PROXY } " : "") +
           "vs_uuid: \"vs-1\" cookie: \"" + cookie + "\"";
  }
};

TEST_F(AccessTest, InterfacesThatAreNotTheSesAreRefused) {
  struct Case {
    const char* name;
    bool attach;
    std::string vip, mac, se;
  };
  const Case cases[] = {
      {"detach from a customer's interface", false, "10.0.1.21", kCustMac, "se-i-se1"},
      {"attach onto a customer's interface", true, "10.0.1.100", kCustMac, "se-i-se1"},
      {"attach onto another SE's interface", true, "10.0.1.100", kSe2Mac, "se-i-se1"},
      {"attach as a customer's instance", true, "10.0.1.100", kCustMac, "se-i-cust"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cookie = "ck-refused-" + std::to_string(n++);
    const std::string text = IpReq(c.vip, c.mac, c.se, cookie, c.attach);
    auto rsp = c.attach ? Call<::cc_rsp>("cc_attach_ip", Text<::cc_attach_ip_req>(text))
                        : Call<::cc_rsp>("cc_detach_ip", Text<::cc_detach_ip_req>(text));
    ASSERT_EQ(rsp.ret_status(), ::SYSERR_SUCCESS) << "queued";
    ::Syserr got;
    std::string why;
    if (c.attach) {
      auto st = Statuses<::SeVmAttachIpStatus>("NotifySeVmAttachIpStatus", cookie);
      ASSERT_EQ(st.size(), 1u);
      got = st[0].syserr();
      why = st[0].status_string();
    } else {
      auto st = Statuses<::SeVmDetachIpStatus>("NotifySeVmDetachIpStatus", cookie);
      ASSERT_EQ(st.size(), 1u);
      got = st[0].syserr();
      why = st[0].status_string();
    }
    EXPECT_EQ(got, ::SYSERR_CC_AGENT_ACCESSERR);
    EXPECT_THAT(why, HasSubstr("MAC " + c.mac + " names interface "));
    // Nothing moved.
    EXPECT_THAT(Secondaries("eni-cust"), ElementsAre("10.0.1.21"));
    EXPECT_THAT(Secondaries("eni-park"), ElementsAre("10.0.1.100"));
    EXPECT_THAT(Secondaries("eni-se2"), Not(Contains("10.0.1.100")));
  }
  // The SE's own interface still takes its VIP.
  Call<::cc_rsp>("cc_attach_ip", Text<::cc_attach_ip_req>(IpReq("10.0.1.100", kSeMac, "se-i-se1", "ck-own", true)));
  auto own = Statuses<::SeVmAttachIpStatus>("NotifySeVmAttachIpStatus", "ck-own");
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].syserr(), ::SYSERR_SUCCESS) << own[0].status_string();
  EXPECT_THAT(Secondaries("eni-se1"), Contains("10.0.1.100"));
}

TEST_F(AccessTest, SeStatusOnlyForTheCloudsSes) {
  struct Case {
    const char* name;
    std::string id;
    ::Syserr status;
    std::string power;
  };
  const Case cases[] = {
      {"the cloud's SE", "se-i-se1", ::SYSERR_SUCCESS, "poweredOn"},
      {"a customer's instance", "i-cust", ::SYSERR_CC_AGENT_ACCESSERR, ""},
      {"an instance of another VPC", "i-far", ::SYSERR_CC_AGENT_ACCESSERR, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rsp = Call<::cc_check_se_status_rsp>(
        "cc_check_se_status",
        Text<::cc_check_se_status_req>("cc_id: \"" + std::string(kCloud) + "\" se_vm_uuid: \"" + c.id + "\""));
    EXPECT_EQ(rsp.ret_status(), c.status) << rsp.ret_string();
    EXPECT_EQ(rsp.powerstate(), c.power);
  }
}

TEST_F(AccessTest, IdsFromRequestsAndPeersAreLoggedEscaped) {
  // EC2 quotes the id in its error, and the datastore its key in its "not
  // found": neither may end the line and forge another.
  testing::LogCapture capture;
  ::cc_check_se_status_req req;
  req.set_cc_id(kCloud);
  req.set_se_vm_uuid("i-x\nE1219 forged line");
  Call<::cc_check_se_status_rsp>("cc_check_se_status", req);
  bool escaped = false;
  for (const auto& line : capture.Lines()) {
    if (line.text.find("forged") == std::string::npos) continue;
    EXPECT_EQ(line.text.find('\n'), std::string::npos) << line.text;
    escaped |= line.text.find("\\nE1219 forged line") != std::string::npos;
  }
  EXPECT_TRUE(escaped);
  EXPECT_TRUE(capture.Contains(google::GLOG_ERROR, "GET operation [serviceengine:se-i-x\\nE1219 forged line] failed"));
}

TEST_F(AccessTest, AnswersThatWaitOnEc2TakePlacesOfTheBound) {
  // EC2 answers the subnet look-ups slowly: at most the bound (4 here) of
  // the update-VIP calls wait on it, the others are answered busy at once,
  // so the task queue's workers stay free for the calls that only queue.
  // The subnet does not exist: nothing is allocated after the test. Six
  // calls: four wait, two are answered busy.
  aws_->SetDelay("DescribeSubnets", 3s);
  std::vector<std::future<::cc_update_vip_rsp>> calls;
  for (int i = 0; i < 6; ++i) {
    calls.push_back(std::async(std::launch::async, [i] {
      return Call<::cc_update_vip_rsp>(
          "cc_update_vip",
          Text<::cc_update_vip_req>("cc_id: \"" + std::string(kCloud) + "\" tenant_uuid: \"admin\" vs_uuid: \"vs-b" +
                                    std::to_string(i) + "\" new { vip_subnet: \"subnet-slow\" alloc_vip: true }"));
    }));
  }
  int busy = 0;
  for (auto& c : calls) {
    const ::cc_update_vip_rsp r = c.get();
    if (r.ret_string() == "cc_update_vip not answered: 4 answers already wait on the cloud") ++busy;
  }
  aws_->SetDelay("DescribeSubnets", 0ms);
  EXPECT_EQ(busy, 2) << "as many calls wait on EC2 as the bound allows, no more";
}

TEST_F(AccessTest, AnAllocationWhoseCallerStoppedWaitingIsNotCarriedOut) {
  auto scheduler = cc::GetTaskSchedulerInstance(kCloud);
  ASSERT_NE(scheduler, nullptr);
  aws_->ClearRequests();
  auto req = std::make_shared<const ::cc_update_vip_req>(Text<::cc_update_vip_req>(
      "cc_id: \"cloud-aws\" tenant_uuid: \"admin\" vs_uuid: \"vs-gone\" new { vip_subnet: \"subnet-vip\" alloc_vip: "
      "true }"));
  auto slot = cc::MakeUpdateVipReplySlot();
  slot->Close();  // the handler gave up: its caller was answered as timed out
  ASSERT_TRUE(scheduler->QueueRequest(cc::GetUpdateVipRequest(req, ::CLOUD_AWS, slot).request));
  ASSERT_TRUE(testing::WaitFor(
      [] {
        return AgentLogText(kCloudName).find("1 allocations on vip subnet subnet-vip not carried out") !=
               std::string::npos;
      },
      30s));
  EXPECT_TRUE(aws_->Requests("AssignPrivateIpAddresses").empty());
  EXPECT_THAT(Secondaries("eni-park"), ElementsAre("10.0.1.100"));
}

}  // namespace
}  // namespace kuv::cc_aws_test
