// The reconcile's sweep of stale VIP addresses against the local AWS
// stand-in and the real objects store: an address leaves the cloud's data
// interface only when its virtual service is known to be gone (its delete
// announced, or "not found" from a store that still holds the cloud and
// others), never because the store came back empty or its listing short.

#include <gmock/gmock.h>

#include <algorithm>
#include <set>

#include "controller/cloudconnector/requests.h"
#include "controller/cloudconnector/vip_ledger.h"
#include "tests/cloudconnector/aws/fixture.h"
#include "tests/support/log_capture.h"

namespace kuv::cc_aws_test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

constexpr char kDataMac[] = "02:00:00:00:00:61";

class SweepTest : public Stack {
 protected:
  void TearDown() override { Restore(); }

  // The objects store whole again, as the next test expects it.
  static void Restore() {
    SaveObjects();
    ::Cloud cloud = AwsCloud(kCloud, kCloudName);
    ASSERT_TRUE((*ds_)->Save("cloud", kCloud, &cloud, nullptr).ok());
  }

  static std::shared_ptr<cc::AwsAgent> Agent() {
    return std::dynamic_pointer_cast<cc::AwsAgent>(cc::GetCloudAgent(kCloud));
  }

  // The cloud's data interface eni-data of SE i-se1, holding the addresses.
  static void DataInterface(const std::vector<std::string>& addrs) {
    aws_->WithState([&](AwsStandin::State& s) {
      s.enis.push_back({"eni-data",
                        "subnet-vip",
                        "vpc-1",
                        "",
                        kDataMac,
                        "10.0.1.60",
                        addrs,
                        {{"Name", "Kuv-Data"}, {"KUVCLOUD_UUID", kCloud}}});
      for (auto& i : s.instances) {
        if (i.id == "i-se1") i.enis.push_back("eni-data");
      }
    });
  }

  // Virtual services prefix+i, each with VIP 10.0.1.(first+i) served by
  // se-i-se1 on eni-data; their addresses, in order.
  static std::vector<std::string> SaveVss(const std::string& prefix, int first, int n) {
    std::vector<std::string> addrs;
    for (int i = 0; i < n; ++i) {
      const std::string uuid = prefix + std::to_string(i);
      const std::string addr = "10.0.1." + std::to_string(first + i);
      auto vs = Text<::VirtualService>("uuid: \"" + uuid + "\" name: \"" + uuid +
                                       "\" tenant_uuid: \"admin\" cloud_uuid: \"cloud-aws\" services { port: 80 } "
                                       "vip { vip_id: \"0\" ip_address { addr: \"" +
                                       addr + "\" type: V4 } }");
      auto rt = Text<::VirtualServiceRuntime>("uuid: \"" + uuid +
                                              "\" vip_runtime { vip_id: \"0\" se_list { se_uuid: \"se-i-se1\" "
                                              "vip_intf_mac: \"" +
                                              kDataMac + "\" } }");
      EXPECT_TRUE((*ds_)->Save("virtualservice", uuid, &vs, &rt).ok());
      addrs.push_back(addr);
    }
    return addrs;
  }

  // The addresses one reconcile's generation removes, in order.
  static std::vector<std::string> Sweep() {
    std::vector<std::string> out;
    for (const auto& t :
         Agent()->GetTaskGenerator()->GenerateTasks({std::make_shared<cc::ReconcileRequest>(kCloud, ::CLOUD_AWS)})) {
      auto assign = std::dynamic_pointer_cast<cc::AssignIpTask>(t);
      if (assign != nullptr && assign->dst_nic().empty()) {
        for (const auto& [vip, macs] : assign->srcmac()) out.push_back(vip);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  static infra::RedisClient& Objects() { return (*ds_)->common()->objects(); }

  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // Deletes the virtual service and announces it, as the controller does.
  static void DeleteAnnounced(const std::string& uuid) {
    ASSERT_TRUE((*ds_)->Delete("virtualservice", uuid).ok());
    ASSERT_TRUE((*ds_)->DbNotify("VirtualService", "", uuid, true, false, false).ok());
  }
  static bool AllAnnounced(const std::string& prefix, int from, int to) {
    for (int i = from; i < to; ++i) {
      if (!cc::GetVipLedger().Deleted(prefix + std::to_string(i))) return false;
    }
    return true;
  }
};

TEST_F(SweepTest, AnEmptiedStoreHoldsEverySweep) {
  struct Case {
    const char* name;
    bool flush;  // the whole objects store, or only the virtual services
    const char* why;
  };
  const Case cases[] = {
      {"the objects store came back empty", true, "the objects store holds no object of the cloud"},
      {"the virtual services' keys were deleted", false,
       "the objects store holds none of the virtual services on the cloud's interfaces"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    aws_->WithState(Baseline);
    const std::vector<std::string> addrs = SaveVss("vs-e" + std::to_string(round++) + "-", 20, 8);
    DataInterface(addrs);
    EXPECT_THAT(Sweep(), IsEmpty());
    if (c.flush) {
      ASSERT_TRUE(Objects().Do({"FLUSHALL"}).ok());
    } else {
      auto keys = (*ds_)->GetAllKeys("virtualservice");
      ASSERT_TRUE(keys.ok());
      for (const auto& k : *keys) ASSERT_TRUE((*ds_)->Delete("virtualservice", k).ok());
    }
    const std::string line =
        std::string("reconcile of cloud cloud-aws: sweep of 8 secondary addresses held, none removed: ") + c.why;
    // Three reconciles, a quarter of an hour apart in the role: nothing
    // removed, an error line on each.
    for (int i = 0; i < 3; ++i) {
      testing::LogCapture capture;
      const size_t before = Count(AgentLogText(kCloudName), line);
      EXPECT_THAT(Sweep(), IsEmpty()) << "reconcile " << i;
      EXPECT_EQ(Count(AgentLogText(kCloudName), line), before + 1) << "reconcile " << i;
      EXPECT_TRUE(capture.Contains(google::GLOG_ERROR, line)) << "reconcile " << i;
    }
    EXPECT_THAT(Secondaries("eni-data"), ElementsAreArray(addrs));
    Restore();
  }
}

TEST_F(SweepTest, AShortListingRemovesNothingAndAMissingObjectIsRemoved) {
  // 9 of 40 virtual services missing from the store's listing: they still
  // read, so their addresses stay, whatever the share. Once their objects
  // are gone from a store that holds the cloud and the other 31, their
  // addresses go at once.
  const std::vector<std::string> addrs = SaveVss("vs-s-", 130, 40);
  DataInterface(addrs);
  EXPECT_THAT(Sweep(), IsEmpty());
  std::vector<std::string> missing;
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(Objects().Do({"SREM", "dsidx:virtualservice", "vs-s-" + std::to_string(i)}).ok());
    missing.push_back(addrs[i]);
  }
  {
    testing::LogCapture capture;
    EXPECT_THAT(Sweep(), IsEmpty());
    EXPECT_FALSE(capture.Contains(google::GLOG_ERROR, "secondary addresses held"));
    EXPECT_THAT(AgentLogText(kCloudName), Not(HasSubstr("removing VIP 10.0.1.130 ")));
  }
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(Objects().Do({"DEL", "dsobj:virtualservice:vs-s-" + std::to_string(i)}).ok());
  }
  testing::LogCapture capture;
  EXPECT_THAT(Sweep(), ElementsAreArray(missing));
  EXPECT_TRUE(capture.Contains(google::GLOG_INFO,
                               "reconcile of cloud cloud-aws: removing VIP 10.0.1.130 of virtual service vs-s-0: "
                               "the objects store answers not found"));
}

TEST_F(SweepTest, AnnouncedDeletesAreRemovedAtTheNextReconcile) {
  // 6 of 10 virtual services deleted through the datastore: the next
  // reconcile of the role removes their addresses, each removal logged with
  // its address and virtual service.
  const std::vector<std::string> addrs = SaveVss("vs-d-", 180, 10);
  DataInterface(addrs);
  EXPECT_THAT(Sweep(), IsEmpty());
  const std::vector<std::string> kept(addrs.begin() + 6, addrs.end());
  for (int i = 0; i < 6; ++i) DeleteAnnounced("vs-d-" + std::to_string(i));
  ASSERT_TRUE(testing::WaitFor([] { return AllAnnounced("vs-d-", 0, 6); }, 30s))
      << "the deletes did not reach the service";

  service_->QueueReconcile(Agent());
  ASSERT_TRUE(testing::WaitFor([&] { return Secondaries("eni-data") == kept; }, 30s))
      << "still on eni-data: " << ::testing::PrintToString(Secondaries("eni-data"));
  const std::string log = AgentLogText(kCloudName);
  for (int i = 0; i < 6; ++i) {
    EXPECT_THAT(log, HasSubstr("reconcile of cloud cloud-aws: removing VIP " + addrs[i] + " of virtual service vs-d-" +
                               std::to_string(i) + ": its delete was announced"));
  }

  // All of them deleted: announced deletes need no other object in the
  // store to be believed.
  for (int i = 6; i < 10; ++i) DeleteAnnounced("vs-d-" + std::to_string(i));
  ASSERT_TRUE(testing::WaitFor([] { return AllAnnounced("vs-d-", 6, 10); }, 30s));
  EXPECT_THAT(Sweep(), UnorderedElementsAreArray(kept));
}

}  // namespace
}  // namespace kuv::cc_aws_test
