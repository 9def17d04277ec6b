// Requests that name what is not the cloud's, against the local AWS
// stand-in through the service: interfaces that are not the request's SE's,
// status questions about instances that are no SE of the cloud, and ids
// that would forge log lines. Also the bound on the answers that wait on
// EC2 and allocations whose callers stopped waiting.

#include <gmock/gmock.h>

#include <algorithm>
#include <future>
#include <set>

#include "absl/cleanup/cleanup.h"

#include "cloud_connector_rpc.pb.h"
#include "controller/cloudconnector/aws/api/aws_api.h"
#include "controller/cloudconnector/requests.h"
#include "controller/cloudconnector/task_scheduler.h"
#include "tests/cloudconnector/aws/fixture.h"
#include "tests/support/fixed_discovery.h"
#include "tests/support/log_capture.h"
#include "tests/support/taskqueue_stack.h"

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

// One cloud's EC2 hangs: its answers take the places of its own bound (4
// here) and no more, and another cloud's reads and update-VIP answers are
// all answered meanwhile. The hung cloud's calls beyond its bound wait up
// to the patience and are answered busy.
TEST_F(AccessTest, ACloudWhoseEc2HangsHoldsBackNoOtherCloud) {
  constexpr char kHungKey[] = "AKIDHUNGTEST";
  aws_->AddKey(kHungKey, "hung-secret");
  ::Cloud hung = AwsCloud("cloud-hung", "aws-hung");
  hung.mutable_aws_configuration()->set_access_key_id(kHungKey);
  hung.mutable_aws_configuration()->set_secret_access_key("hung-secret");
  ASSERT_NO_FATAL_FAILURE(SaveReadyCloud(hung));
  aws_->Hold(kHungKey);
  absl::Cleanup release = [&] {
    aws_->Release(kHungKey);
    DeleteCloud("cloud-hung");
  };
  std::vector<std::future<::cc_check_se_status_rsp>> of_hung;
  for (int i = 0; i < 12; ++i) {
    of_hung.push_back(std::async(std::launch::async, [&] {
      return Call<::cc_check_se_status_rsp>("cc_check_se_status", SeStatusReq("cloud-hung"));
    }));
  }
  ASSERT_TRUE(testing::WaitFor([] { return aws_->held_calls() == 4; }, 20s)) << aws_->held_calls();
  std::vector<std::future<::cc_check_se_status_rsp>> reads;
  std::vector<std::future<::cc_update_vip_rsp>> updates;
  for (int i = 0; i < 8; ++i) {
    reads.push_back(std::async(std::launch::async, [&] {
      return Call<::cc_check_se_status_rsp>("cc_check_se_status", SeStatusReq(kCloud));
    }));
  }
  for (int i = 0; i < 4; ++i) {
    updates.push_back(std::async(std::launch::async, [i] {
      return Call<::cc_update_vip_rsp>(
          "cc_update_vip", Text<::cc_update_vip_req>("cc_id: \"" + std::string(kCloud) +
                                                     "\" tenant_uuid: \"admin\" vs_uuid: \"vs-h" + std::to_string(i) +
                                                     "\" new { vip { addr: \"10.0.1.100\" type: V4 } }"));
    }));
  }
  for (auto& f : reads) {
    const auto rsp = f.get();
    EXPECT_EQ(rsp.ret_status(), ::SYSERR_SUCCESS) << rsp.ret_string();
    EXPECT_EQ(rsp.powerstate(), "poweredOn");
  }
  for (auto& f : updates) {
    const auto rsp = f.get();
    EXPECT_EQ(rsp.ret_status(), ::SYSERR_SUCCESS) << rsp.ret_string();
    EXPECT_EQ(rsp.vip_subnet(), "subnet-vip");
  }
  EXPECT_EQ(aws_->held_calls(), 4) << "the hung cloud holds no more than its bound";
  // The hung cloud's calls beyond its bound are answered busy, while the
  // four it holds still wait.
  auto ready = [](auto& f) { return f.wait_for(0s) == std::future_status::ready; };
  EXPECT_TRUE(testing::WaitFor([&] { return std::count_if(of_hung.begin(), of_hung.end(), ready) == 8; }, 20s));
  int busy = 0;
  for (auto& f : of_hung) {
    if (!ready(f)) continue;
    const auto rsp = f.get();
    EXPECT_EQ(rsp.ret_status(), ::SYSERR_FAILURE);
    if (rsp.ret_string() == "cc_check_se_status not answered: 4 answers already wait on the cloud") ++busy;
  }
  EXPECT_EQ(busy, 8);
  EXPECT_EQ(aws_->held_calls(), 4);
  std::move(release).Invoke();
  for (auto& f : of_hung) {
    if (f.valid()) EXPECT_NE(f.get().ret_string(), "cc_check_se_status not answered: 4 answers already wait on the cloud");
  }
}

// A cloud is updated to a key whose account never answers, so its new
// agent's initialisation hangs on its first call: a later delete of the
// cloud, or an update back to a key that works, is taken while that call
// still hangs (the initialisation is cut short), and the deleted cloud
// answers no read.
TEST_F(AccessTest, ALaterNotificationCutsShortAnInitialisationThatHangs) {
  constexpr char kHungKey[] = "AKIDHANGSATINIT";
  aws_->AddKey(kHungKey, "hangs-secret");
  const struct {
    const char* uuid;
    bool delete_it;  // else updated to the working key
  } rows[] = {{"cloud-cut-delete", true}, {"cloud-cut-update", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.uuid);
    ASSERT_NO_FATAL_FAILURE(SaveReadyCloud(AwsCloud(row.uuid, "aws-cut")));
    aws_->Hold(kHungKey);
    absl::Cleanup release = [&] {
      aws_->Release(kHungKey);
      DeleteCloud(row.uuid);
    };
    const int calls_before = aws_->calls_of(kHungKey);
    ::Cloud hung = AwsCloud(row.uuid, "aws-cut-hung");
    hung.mutable_aws_configuration()->set_access_key_id(kHungKey);
    hung.mutable_aws_configuration()->set_secret_access_key("hangs-secret");
    ASSERT_NO_FATAL_FAILURE(SaveCloud(hung));
    ASSERT_TRUE(testing::WaitFor([&] { return aws_->calls_of(kHungKey) > calls_before; }, 20s))
        << "the new agent's initialisation never reached the account";
    const auto status_req = SeStatusReq(row.uuid);
    if (row.delete_it) {
      DeleteCloud(row.uuid);
      EXPECT_TRUE(testing::WaitFor([&] {
        return cc::GetCloudAgent(row.uuid) == nullptr && cc::GetTaskSchedulerInstance(row.uuid) == nullptr;
      }, 20s)) << "the delete waits for the hung initialisation";
      EXPECT_EQ(Call<::cc_check_se_status_rsp>("cc_check_se_status", status_req).ret_status(),
                ::SYSERR_CC_AGENT_UNINITIALIZED);
    } else {
      ASSERT_NO_FATAL_FAILURE(SaveCloud(AwsCloud(row.uuid, "aws-cut-fixed")));
      EXPECT_TRUE(testing::WaitFor([&] {
        auto agent = cc::GetCloudAgent(row.uuid);
        return agent != nullptr && agent->GetCloudConfig().name() == "aws-cut-fixed" && cc::AgentReady(*agent);
      }, 20s)) << "the correcting update waits for the hung initialisation";
      const auto rsp = Call<::cc_status_rsp>("cc_get_status", Text<::cc_req>("cc_id: \"" + std::string(row.uuid) + "\""));
      EXPECT_EQ(rsp.ret_status(), ::SYSERR_SUCCESS) << rsp.ret_string();
    }
  }
}

// 70 clouds are made whose accounts never answer, more than the threads
// of the cloud notifications: an update of another cloud to a new key is
// taken while they hang (calls signed with the new key reach the account
// and the cloud serves with it), and once their accounts answer, each of
// the 70 clouds is served.
TEST_F(AccessTest, HungInitialisationsOfManyCloudsHoldBackNoOtherCloudsUpdate) {
  constexpr int kHung = 70;
  constexpr char kOldKey[] = "AKIDSWAPOLD";
  constexpr char kNewKey[] = "AKIDSWAPNEW";
  aws_->AddKey(kOldKey, "swap-secret");
  aws_->AddKey(kNewKey, "swap-secret");
  auto keyed = [](const std::string& uuid, const std::string& key) {
    ::Cloud c = AwsCloud(uuid, "aws-" + uuid);
    c.mutable_aws_configuration()->set_access_key_id(key);
    c.mutable_aws_configuration()->set_secret_access_key("swap-secret");
    return c;
  };
  ASSERT_NO_FATAL_FAILURE(SaveReadyCloud(keyed("cloud-swap", kOldKey)));
  std::vector<std::string> keys;
  for (int i = 0; i < kHung; ++i) {
    keys.push_back("AKIDMANYHUNG" + std::to_string(i));
    aws_->AddKey(keys.back(), "swap-secret");
    aws_->Hold(keys.back());
  }
  absl::Cleanup release = [&] {
    for (const std::string& key : keys) aws_->Release(key);
    for (int i = 0; i < kHung; ++i) DeleteCloud("cloud-many-hung-" + std::to_string(i));
    DeleteCloud("cloud-swap");
  };
  for (int i = 0; i < kHung; ++i) ASSERT_NO_FATAL_FAILURE(SaveCloud(keyed("cloud-many-hung-" + std::to_string(i), keys[i])));
  ASSERT_TRUE(testing::WaitFor([&] { return aws_->held_calls() >= 64; }, 30s)) << aws_->held_calls();

  ASSERT_NO_FATAL_FAILURE(SaveCloud(keyed("cloud-swap", kNewKey)));
  EXPECT_TRUE(testing::WaitFor([&] {
    auto agent = cc::GetCloudAgent("cloud-swap");
    return agent != nullptr && cc::AgentReady(*agent) &&
           agent->GetCloudConfig().aws_configuration().access_key_id() == kNewKey;
  }, 30s)) << "the update waits behind the hung initialisations";
  const int signed_new = aws_->calls_of(kNewKey);
  EXPECT_GT(signed_new, 0);
  const auto rsp = Call<::cc_zone_rsp>("cc_get_zones", Text<::cc_zone_req>("cc_id: \"cloud-swap\""));
  EXPECT_EQ(rsp.ret_status(), ::SYSERR_SUCCESS);
  EXPECT_GT(aws_->calls_of(kNewKey), signed_new) << "its reads are not signed with the new key";

  for (const std::string& key : keys) aws_->Release(key);
  EXPECT_TRUE(testing::WaitFor([&] {
    for (int i = 0; i < kHung; ++i) {
      auto agent = cc::GetCloudAgent("cloud-many-hung-" + std::to_string(i));
      if (agent == nullptr || !cc::AgentReady(*agent)) return false;
    }
    return true;
  }, 60s)) << "a cloud whose initialisation gave way was not made again";
}

// Three clouds whose EC2 answers their reads with large replies sent
// slowly (over longer than a reply waits for room) fill the reply memory
// with the room their bodies took at their first bytes: the reads and an
// attach of another cloud beside them, whose replies are large too, all
// succeed, the slow clouds giving back what they hold past their parts.
TEST_F(AccessTest, SlowLargeRepliesOfOtherCloudsFailNoReadOrAttachOfACloud) {
  constexpr size_t kMiB = size_t{1} << 20;
  const size_t before = cc::aws::ReplyMemoryHeld();
  const size_t previous = cc::aws::SetReplyMemoryBoundForTest(before + 48 * kMiB);
  absl::Cleanup restore = [previous] { cc::aws::SetReplyMemoryBoundForTest(previous); };
  testing::FixedDiscovery discovery(stack_->shard().port());
  auto callers = Callers("slow-readers", 64, discovery);
  ASSERT_NE(callers, nullptr);
  std::vector<std::string> keys, clouds;
  for (int i = 0; i < 3; ++i) {
    keys.push_back("AKIDSLOWLARGE" + std::to_string(i));
    clouds.push_back("cloud-slow-large-" + std::to_string(i));
    aws_->AddKey(keys.back(), "slow-secret");
    ::Cloud slow = AwsCloud(clouds.back(), "aws-" + clouds.back());
    slow.mutable_aws_configuration()->set_access_key_id(keys.back());
    slow.mutable_aws_configuration()->set_secret_access_key("slow-secret");
    ASSERT_NO_FATAL_FAILURE(SaveReadyCloud(slow));
    aws_->SetKeyFaults(keys.back(), {.pad = 4 * kMiB, .send_over = 15s});
  }
  std::vector<std::future<::cc_check_se_status_rsp>> of_slow;
  absl::Cleanup end = [&] {
    for (const std::string& key : keys) aws_->SetKeyFaults(key, {});
    for (auto& f : of_slow) f.wait();
    for (const std::string& uuid : clouds) DeleteCloud(uuid);
  };
  for (const std::string& uuid : clouds) {
    for (int i = 0; i < 8; ++i) {
      of_slow.push_back(std::async(std::launch::async, [&, uuid] {
        return testing::CcCall<::cc_check_se_status_rsp>(callers.get(), "cc_check_se_status", SeStatusReq(uuid));
      }));
    }
  }
  ASSERT_TRUE(testing::WaitFor([&] { return cc::aws::ReplyMemoryHeld() >= before + 44 * kMiB; }, 30s))
      << (cc::aws::ReplyMemoryHeld() - before) / kMiB << " MiB held";

  // Each of the other cloud's replies needs more room than is left.
  aws_->SetKeyFaults(kKeyId, {.pad = 5 * kMiB});
  absl::Cleanup plain = [] { aws_->SetKeyFaults(kKeyId, {}); };
  std::vector<std::future<::cc_check_se_status_rsp>> reads;
  for (int i = 0; i < 4; ++i) {
    reads.push_back(std::async(std::launch::async, [&] {
      return testing::CcCall<::cc_check_se_status_rsp>(callers.get(), "cc_check_se_status", SeStatusReq(kCloud));
    }));
  }
  const auto attached = Call<::cc_rsp>(
      "cc_attach_ip", Text<::cc_attach_ip_req>(IpReq("10.0.1.100", kSeMac, "se-i-se1", "ck-beside-slow", true)));
  ASSERT_EQ(attached.ret_status(), ::SYSERR_SUCCESS) << attached.ret_string();
  for (auto& f : reads) {
    const auto rsp = f.get();
    EXPECT_EQ(rsp.ret_status(), ::SYSERR_SUCCESS) << rsp.ret_string();
    EXPECT_EQ(rsp.powerstate(), "poweredOn");
  }
  const auto status = Statuses<::SeVmAttachIpStatus>("NotifySeVmAttachIpStatus", "ck-beside-slow");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].syserr(), ::SYSERR_SUCCESS) << status[0].status_string();
  EXPECT_THAT(Secondaries("eni-se1"), ElementsAre("10.0.1.100"));
}

// A cloud's EC2 answers slowly and a burst of its reads waits for places:
// the reads wait off the task queue's workers, so an attach (a call that
// only queues work) of the same cloud and of another cloud is answered at
// once, and every read is answered in its turn.
TEST_F(AccessTest, ReadsWaitingOnASlowCloudHoldBackNoCallThatOnlyQueues) {
  constexpr int kReads = 40;
  ASSERT_NO_FATAL_FAILURE(SaveReadyCloud(AwsCloud("cloud-quick", "aws-quick")));
  aws_->SetDelay("DescribeInstances", 1s);
  absl::Cleanup restore = [&] {
    aws_->SetDelay("DescribeInstances", 0ms);
    DeleteCloud("cloud-quick");
  };
  testing::FixedDiscovery discovery(stack_->shard().port());
  auto callers = Callers("slow-readers", kReads + 8, discovery);
  ASSERT_NE(callers, nullptr);
  aws_->ClearRequests();
  std::vector<std::future<::cc_check_se_status_rsp>> reads;
  for (int i = 0; i < kReads; ++i) {
    reads.push_back(std::async(std::launch::async, [&] {
      return testing::CcCall<::cc_check_se_status_rsp>(callers.get(), "cc_check_se_status", SeStatusReq(kCloud));
    }));
  }
  // The bound's places are taken, the other reads wait.
  ASSERT_TRUE(testing::WaitFor([] { return aws_->Requests("DescribeInstances").size() >= 4; }, 20s));
  struct Case {
    const char* name;
    std::string cloud;
  };
  const Case cases[] = {{"the slow cloud", kCloud}, {"another cloud", "cloud-quick"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = IpReq("10.0.1.100", kSeMac, "se-i-se1", "ck-quick-" + std::to_string(n++), true);
    text.replace(text.find(kCloud), std::string(kCloud).size(), c.cloud);
    const auto rsp = Call<::cc_rsp>("cc_attach_ip", Text<::cc_attach_ip_req>(text));
    EXPECT_EQ(rsp.ret_status(), ::SYSERR_SUCCESS) << rsp.ret_string();
    // Answered while reads still wait for their places (they take a second
    // each, four at a time): an attach queued behind them would come back
    // only once every read had been sent.
    EXPECT_LT(aws_->Requests("DescribeInstances").size(), static_cast<size_t>(kReads)) << "answered after the reads";
  }
  for (auto& f : reads) {
    const auto rsp = f.get();
    EXPECT_EQ(rsp.ret_status(), ::SYSERR_SUCCESS) << rsp.ret_string();
    EXPECT_EQ(rsp.powerstate(), "poweredOn");
  }
}

// However many clouds hang, a cloud that answers finds its places: the
// hung clouds' answers stop counting against the bound of all clouds once
// none of them has ended for the patience, so none of the healthy cloud's
// reads and allocations is refused busy.
TEST_F(AccessTest, HungCloudsTakeNoPlaceThatAnAnsweringCloudNeeds) {
  testing::FixedDiscovery discovery(stack_->shard().port());
  auto callers = Callers("hung-readers", 64, discovery);
  ASSERT_NE(callers, nullptr);
  for (int hung_clouds : {2, 3}) {
    SCOPED_TRACE(std::to_string(hung_clouds) + " clouds hung");
    std::vector<std::string> keys, clouds;
    for (int i = 0; i < hung_clouds; ++i) {
      const std::string key = "AKIDHUNG" + std::to_string(hung_clouds) + std::to_string(i);
      const std::string uuid = "cloud-hung-" + std::to_string(hung_clouds) + "-" + std::to_string(i);
      aws_->AddKey(key, "hung-secret");
      ::Cloud hung = AwsCloud(uuid, "aws-" + uuid);
      hung.mutable_aws_configuration()->set_access_key_id(key);
      hung.mutable_aws_configuration()->set_secret_access_key("hung-secret");
      ASSERT_NO_FATAL_FAILURE(SaveReadyCloud(hung));
      keys.push_back(key);
      clouds.push_back(uuid);
    }
    for (const std::string& key : keys) aws_->Hold(key);
    absl::Cleanup release = [&] {
      for (const std::string& key : keys) aws_->Release(key);
      for (const std::string& uuid : clouds) DeleteCloud(uuid);
    };
    std::vector<std::future<::cc_check_se_status_rsp>> of_hung;
    for (const std::string& uuid : clouds) {
      for (int i = 0; i < 6; ++i) {
        of_hung.push_back(std::async(std::launch::async, [&, uuid] {
          return testing::CcCall<::cc_check_se_status_rsp>(callers.get(), "cc_check_se_status", SeStatusReq(uuid));
        }));
      }
    }
    // Each call crosses the task queue and takes a place and a thread of
    // the role's before EC2 holds it: on a loaded machine that takes a
    // while. What arrived of each hung cloud tells a call that never came
    // from one that came and was not held.
    ASSERT_TRUE(testing::WaitFor([&] { return aws_->held_calls() == 4 * hung_clouds; }, 60s))
        << aws_->held_calls() << " held; calls of each hung cloud's key: " << [&] {
             std::string calls;
             for (const std::string& key : keys) calls += key + " " + std::to_string(aws_->calls_of(key)) + "; ";
             return calls;
           }();
    std::vector<std::future<::cc_check_se_status_rsp>> reads;
    std::vector<std::future<::cc_update_vip_rsp>> updates;
    for (int i = 0; i < 8; ++i) {
      reads.push_back(std::async(std::launch::async, [&] {
        return testing::CcCall<::cc_check_se_status_rsp>(callers.get(), "cc_check_se_status", SeStatusReq(kCloud));
      }));
    }
    for (int i = 0; i < 4; ++i) {
      updates.push_back(std::async(std::launch::async, [&, i] {
        return testing::CcCall<::cc_update_vip_rsp>(
            callers.get(), "cc_update_vip",
            Text<::cc_update_vip_req>("cc_id: \"" + std::string(kCloud) + "\" tenant_uuid: \"admin\" vs_uuid: \"vs-m" +
                                      std::to_string(i) + "\" new { vip { addr: \"10.0.1.100\" type: V4 } }"));
      }));
    }
    for (auto& f : reads) {
      const auto rsp = f.get();
      EXPECT_EQ(rsp.ret_status(), ::SYSERR_SUCCESS) << rsp.ret_string();
      EXPECT_EQ(rsp.powerstate(), "poweredOn");
    }
    for (auto& f : updates) {
      const auto rsp = f.get();
      EXPECT_EQ(rsp.ret_status(), ::SYSERR_SUCCESS) << rsp.ret_string();
      EXPECT_EQ(rsp.vip_subnet(), "subnet-vip");
    }
    EXPECT_EQ(aws_->held_calls(), 4 * hung_clouds) << "each hung cloud holds its own bound, no more";
    std::move(release).Invoke();
    for (auto& f : of_hung) f.get();
  }
}

// Allocations sent at once to a cloud that answers wait their turn for the
// bound's places: each gets its own address, none is refused.
TEST_F(AccessTest, TwoHundredAllocationsAtOnceAreEachCarriedOut) {
  constexpr int kAllocations = 200;
  aws_->WithState([](AwsStandin::State& s) {
    s.subnets.push_back({"subnet-big", "vpc-1", "10.0.16.0/20", "us-west-2a", "available", {}});
  });
  // Callers of their own, each holding a connection while it waits.
  testing::FixedDiscovery discovery(stack_->shard().port());
  auto callers = Callers("alloc-callers", kAllocations + 8, discovery);
  ASSERT_NE(callers, nullptr);
  std::vector<std::future<::cc_update_vip_rsp>> calls;
  for (int i = 0; i < kAllocations; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      return testing::CcCall<::cc_update_vip_rsp>(
          callers.get(), "cc_update_vip",
          Text<::cc_update_vip_req>("cc_id: \"" + std::string(kCloud) + "\" tenant_uuid: \"admin\" vs_uuid: \"vs-many-" +
                                    std::to_string(i) + "\" new { vip_subnet: \"subnet-big\" alloc_vip: true }"));
    }));
  }
  std::set<std::string> addresses;
  int refused = 0;
  for (auto& c : calls) {
    const auto rsp = c.get();
    if (rsp.ret_status() != ::SYSERR_SUCCESS) {
      if (++refused <= 3) ADD_FAILURE() << rsp.ret_string();
      continue;
    }
    addresses.insert(rsp.alloced_vip().addr());
  }
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(addresses.size(), static_cast<size_t>(kAllocations)) << "each allocation its own address";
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
