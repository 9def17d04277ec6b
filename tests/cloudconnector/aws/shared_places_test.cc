// The places of the answers that wait on EC2 are shared across the clouds,
// against the local AWS stand-in through the service: beside other clouds
// whose calls are slow, hang or fail after a while, each with a backlog of
// calls waiting, a healthy cloud's reads and allocations are answered at
// once, ahead of those backlogs.

#include <gmock/gmock.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

#include "absl/cleanup/cleanup.h"

#include "cloud_connector_rpc.pb.h"
#include "tests/cloudconnector/aws/fixture.h"
#include "tests/support/fixed_discovery.h"
#include "tests/support/taskqueue_stack.h"

namespace kuv::cc_aws_test {
namespace {

class SharedPlacesTest : public Stack {
 protected:
  static std::string OtherKey(int i) { return "AKIDOTHER" + std::to_string(i); }
  static std::string OtherCloud(int i) { return "cloud-other-" + std::to_string(i); }
};

TEST_F(SharedPlacesTest, AHealthyCloudIsServedAheadOfOtherCloudsBacklogs) {
  // The fixture's bound: 4 places of one cloud, 8 of all, 2 s of patience.
  constexpr int kOthers = 12;
  for (int i = 0; i < kOthers; ++i) {
    aws_->AddKey(OtherKey(i), "other-secret");
    ::Cloud other = AwsCloud(OtherCloud(i), "aws-" + OtherCloud(i));
    other.mutable_aws_configuration()->set_access_key_id(OtherKey(i));
    other.mutable_aws_configuration()->set_secret_access_key("other-secret");
    ASSERT_NO_FATAL_FAILURE(SaveCloud(other));
  }
  absl::Cleanup delete_others = [] {
    for (int i = 0; i < kOthers; ++i) DeleteCloud(OtherCloud(i));
  };
  ASSERT_TRUE(testing::WaitFor(
      [] {
        for (int i = 0; i < kOthers; ++i) {
          auto agent = cc::GetCloudAgent(OtherCloud(i));
          if (agent == nullptr || !cc::AgentReady(*agent)) return false;
        }
        return true;
      },
      60s));
  testing::FixedDiscovery discovery(stack_->shard().port());
  auto callers = Callers("shared-places", 80, discovery);
  ASSERT_NE(callers, nullptr);

  struct Case {
    const char* name;
    int clouds;
    int calls_each;
    std::function<void(const std::string& key)> fault;
    std::function<void(const std::string& key)> undo;
  };
  const auto slow = [](const std::string& key) { aws_->SetKeyFaults(key, {.delay = 1500ms}); };
  const auto failing = [](const std::string& key) { aws_->SetKeyFaults(key, {.delay = 1500ms, .drop = true}); };
  const auto clear = [](const std::string& key) { aws_->SetKeyFaults(key, {}); };
  const Case cases[] = {
      {"two clouds at 1.5 s a call", 2, 16, slow, clear},
      {"twelve clouds that hang", kOthers, 3, [](const std::string& key) { aws_->Hold(key); },
       [](const std::string& key) { aws_->Release(key); }},
      {"twelve clouds whose calls fail after 1.5 s", kOthers, 3, failing, clear},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    auto arrived = [&] {
      int n = 0;
      for (int i = 0; i < c.clouds; ++i) n += aws_->calls_of(OtherKey(i));
      return n;
    };
    const int arrived_before = arrived();
    for (int i = 0; i < c.clouds; ++i) c.fault(OtherKey(i));
    absl::Cleanup undo = [&] {
      for (int i = 0; i < c.clouds; ++i) c.undo(OtherKey(i));
    };
    std::vector<std::future<::cc_check_se_status_rsp>> of_others;
    for (int n = 0; n < c.calls_each; ++n) {
      for (int i = 0; i < c.clouds; ++i) {
        of_others.push_back(std::async(std::launch::async, [&, i] {
          return testing::CcCall<::cc_check_se_status_rsp>(callers.get(), "cc_check_se_status",
                                                           SeStatusReq(OtherCloud(i)));
        }));
      }
    }
    const int backlog = c.clouds * c.calls_each;
    // The places of all clouds are taken by the others' calls.
    ASSERT_TRUE(testing::WaitFor([&] { return arrived() - arrived_before >= 8; }, 20s)) << arrived();

    const auto began = std::chrono::steady_clock::now();
    std::vector<std::future<::cc_check_se_status_rsp>> reads;
    for (int i = 0; i < 4; ++i) {
      reads.push_back(std::async(std::launch::async, [&] {
        return testing::CcCall<::cc_check_se_status_rsp>(callers.get(), "cc_check_se_status", SeStatusReq(kCloud));
      }));
    }
    auto update = std::async(std::launch::async, [&] {
      return testing::CcCall<::cc_update_vip_rsp>(
          callers.get(), "cc_update_vip",
          Text<::cc_update_vip_req>("cc_id: \"" + std::string(kCloud) + "\" tenant_uuid: \"admin\" vs_uuid: \"vs-sh" +
                                    std::to_string(round) + "\" new { vip { addr: \"10.0.1.100\" type: V4 } }"));
    });
    for (auto& f : reads) {
      const auto rsp = f.get();
      EXPECT_EQ(rsp.ret_status(), ::SYSERR_SUCCESS) << rsp.ret_string();
      EXPECT_EQ(rsp.powerstate(), "poweredOn");
    }
    const auto up = update.get();
    EXPECT_EQ(up.ret_status(), ::SYSERR_SUCCESS) << up.ret_string();
    EXPECT_EQ(up.vip_subnet(), "subnet-vip");
    const auto took = std::chrono::steady_clock::now() - began;
    // Served ahead of the others' backlogs: some of their calls had not
    // even reached EC2 yet.
    EXPECT_LT(arrived() - arrived_before, backlog) << "the healthy cloud waited behind the others' calls";
    EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

    std::move(undo).Invoke();
    for (auto& f : of_others) f.get();
  }
}

}  // namespace
}  // namespace kuv::cc_aws_test
