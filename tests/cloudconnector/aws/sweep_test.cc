// The reconcile's sweep of stale VIP addresses against the local AWS
// stand-in and the real objects store: an address leaves the cloud's data
// interface at the next reconcile when its virtual service's delete was
// announced; when only reads tell it is free ("not found", or no virtual
// service known to hold it, as after a restart) it goes at the second
// reconcile in a row that finds so, and only while such addresses are at
// most a quarter of those on the cloud's interfaces. A store that came back
// empty, short or partly refilled removes nothing and says so at error
// level on each reconcile.

#include <gmock/gmock.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>

#include "absl/cleanup/cleanup.h"
#include "controller/cloudconnector/requests.h"
#include "controller/cloudconnector/taskgenerator/aws_task_generator.h"
#include "controller/cloudconnector/vip_ledger.h"
#include "tests/cloudconnector/aws/fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/frozen.h"

namespace kuv::cc_aws_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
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
    DataInterfaceOf("i-se1", "eni-data", kDataMac, "10.0.1.60", addrs);
  }
  static void DataInterfaceOf(const std::string& instance, const std::string& eni, const std::string& mac,
                              const std::string& primary, const std::vector<std::string>& addrs) {
    aws_->WithState([&](AwsStandin::State& s) {
      s.enis.push_back({eni, "subnet-vip", "vpc-1", "", mac, primary, addrs,
                        {{"Name", "Kuv-Data"}, {"KUVCLOUD_UUID", kCloud}}});
      for (auto& i : s.instances) {
        if (i.id == instance) i.enis.push_back(eni);
      }
    });
  }
  // Four data interfaces, two on each SE, holding the addresses dealt in
  // turn.
  static void FourDataInterfaces(const std::vector<std::string>& addrs) {
    std::vector<std::string> dealt[4];
    for (size_t i = 0; i < addrs.size(); ++i) dealt[i % 4].push_back(addrs[i]);
    for (int k = 0; k < 4; ++k) {
      DataInterfaceOf(k < 2 ? "i-se1" : "i-se2", "eni-data-" + std::to_string(k),
                      "02:00:00:00:00:7" + std::to_string(k), "10.0.1.7" + std::to_string(k), dealt[k]);
    }
  }
  static std::vector<std::string> AllDataSecondaries() {
    std::vector<std::string> out;
    for (const auto& e : aws_->Snapshot().enis) {
      if (e.id.rfind("eni-data", 0) == 0) out.insert(out.end(), e.secondary_ips.begin(), e.secondary_ips.end());
    }
    std::sort(out.begin(), out.end());
    return out;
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

  // The addresses one reconcile's generation removes, in order. The
  // reconcile keeps what it learns in `ledger` (a worker's own, fresh after
  // its restart), the process's ledger by default.
  static std::vector<std::string> Sweep(cc::VipLedger* ledger = nullptr) {
    std::vector<std::string> out;
    auto agent = Agent();
    cc::AWSTaskGenerator generator(kCloud, agent, agent->GetRpcClient(), ledger);
    for (const auto& t : generator.GenerateTasks({std::make_shared<cc::ReconcileRequest>(kCloud, ::CLOUD_AWS)})) {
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
  // The lines of the severity, exactly, that hold the text.
  static size_t Lines(const testing::LogCapture& capture, google::LogSeverity severity, const std::string& what) {
    size_t n = 0;
    for (const auto& line : capture.Lines()) {
      n += line.severity == severity && line.text.find(what) != std::string::npos;
    }
    return n;
  }
  // The reconcile's lines at error level or above.
  static size_t ErrorLines(const testing::LogCapture& capture) {
    size_t n = 0;
    for (const auto& line : capture.Lines()) {
      n += line.severity >= google::GLOG_ERROR && line.text.find("reconcile of cloud") != std::string::npos;
    }
    return n;
  }
  static std::string Held(size_t count, const std::string& why) {
    return "reconcile of cloud cloud-aws: sweep of " + std::to_string(count) +
           " secondary addresses held, none removed: " + why;
  }
  static std::string ShareAbove(size_t free, size_t on_interfaces) {
    return std::to_string(free) + " of the " + std::to_string(on_interfaces) +
           " secondary addresses on the cloud's interfaces are held by no virtual service of the objects store, "
           "more than a quarter";
  }
  static constexpr char kPendingLine[] =
      "secondary addresses held by no virtual service of the objects store, removed at the next reconcile that "
      "finds the same";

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
  // addresses go at the second reconcile that reads them not found.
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
    EXPECT_FALSE(capture.Contains(google::GLOG_INFO, "removing VIP 10.0.1.130 "));
  }
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(Objects().Do({"DEL", "dsobj:virtualservice:vs-s-" + std::to_string(i)}).ok());
  }
  {
    testing::LogCapture capture;
    EXPECT_THAT(Sweep(), IsEmpty()) << "removed at the first reconcile that read not found";
    EXPECT_TRUE(capture.Contains(google::GLOG_INFO, std::string("reconcile of cloud cloud-aws: 9 ") + kPendingLine));
  }
  testing::LogCapture capture;
  EXPECT_THAT(Sweep(), ElementsAreArray(missing));
  EXPECT_TRUE(capture.Contains(google::GLOG_WARNING,
                               "reconcile of cloud cloud-aws: removing VIP 10.0.1.130 from interface eni-data of "
                               "virtual service vs-s-0: "
                               "the objects store answers not found, at two reconciles in a row"));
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
    EXPECT_THAT(log, HasSubstr("reconcile of cloud cloud-aws: removing VIP " + addrs[i] + " from interface eni-data of virtual service vs-d-" +
                               std::to_string(i) + ": its delete was announced"));
  }

  // All of them deleted: announced deletes need no other object in the
  // store to be believed.
  for (int i = 6; i < 10; ++i) DeleteAnnounced("vs-d-" + std::to_string(i));
  ASSERT_TRUE(testing::WaitFor([] { return AllAnnounced("vs-d-", 6, 10); }, 30s));
  EXPECT_THAT(Sweep(), UnorderedElementsAreArray(kept));
}

// EC2 answering its listings one object a page: the interfaces of the
// SE that a later page of the instance listing holds are the cloud's own
// as much as the first SE's, and their announced deletes go at the next
// reconcile.
TEST_F(SweepTest, AnnouncedDeletesGoFromEverySeWhateverPageListsIt) {
  aws_->SetPageSize(1);
  absl::Cleanup whole = [] { aws_->SetPageSize(0); };
  testing::LogCapture log;
  const std::vector<std::string> addrs = SaveVss("vs-pg-", 120, 8);
  FourDataInterfaces(addrs);
  EXPECT_THAT(Sweep(), IsEmpty());
  for (int i = 0; i < 8; ++i) DeleteAnnounced("vs-pg-" + std::to_string(i));
  ASSERT_TRUE(testing::WaitFor([] { return AllAnnounced("vs-pg-", 0, 8); }, 30s));
  EXPECT_THAT(Sweep(), UnorderedElementsAreArray(addrs));
  EXPECT_EQ(Lines(log, google::GLOG_WARNING, "belongs to no SE of cloud"), 0u);
  EXPECT_GT(aws_->Requests("DescribeInstances").size(), 2u);
}

TEST_F(SweepTest, NotFoundReadsRemoveOnlyAQuarterAtMostAndOnlyAtTheSecondReconcile) {
  // 40 VIPs on four data interfaces of two SEs; the objects store then
  // holds the cloud and only some of the 40 virtual services, no delete
  // announced, as while it is being refilled. An address whose virtual
  // service reads not found goes at the second reconcile in a row that
  // reads so, and only while such addresses are at most a quarter.
  struct Case {
    const char* name;
    int missing;
    bool held;
  };
  const Case cases[] = {
      {"the store holds the cloud and 1 of the 40", 39, true},
      {"11 missing, above a quarter", 11, true},
      {"10 missing, a quarter", 10, false},
      {"1 missing", 1, false},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    aws_->WithState(Baseline);
    SaveObjects();
    const std::string prefix = "vs-q" + std::to_string(round++) + "-";
    const std::vector<std::string> addrs = SaveVss(prefix, 20, 40);
    FourDataInterfaces(addrs);
    cc::VipLedger ledger;
    EXPECT_THAT(Sweep(&ledger), IsEmpty());
    std::vector<std::string> missing;
    for (int i = 0; i < c.missing; ++i) {
      ASSERT_TRUE((*ds_)->Delete("virtualservice", prefix + std::to_string(i)).ok());
      missing.push_back(addrs[i]);
    }
    const std::string held = Held(c.missing, ShareAbove(c.missing, 40));
    const std::string pending =
        "reconcile of cloud cloud-aws: " + std::to_string(c.missing) + " " + kPendingLine + ": [10.0.1.20";
    const std::string removing = "reconcile of cloud cloud-aws: removing VIP 10.0.1.20 from interface eni-data-0 of virtual service " +
                                 prefix +
                                 "0: the objects store answers not found, at two reconciles in a row";
    for (int r = 1; r <= 3; ++r) {
      SCOPED_TRACE("reconcile " + std::to_string(r));
      testing::LogCapture capture;
      const std::vector<std::string> removed = Sweep(&ledger);
      if (c.held) {
        // Held on each reconcile, with an error line that counts them.
        EXPECT_THAT(removed, IsEmpty());
        EXPECT_EQ(Lines(capture, google::GLOG_ERROR, held), 1u);
        continue;
      }
      EXPECT_EQ(ErrorLines(capture), 0u);
      if (r == 1) {
        EXPECT_THAT(removed, IsEmpty());
        EXPECT_EQ(Lines(capture, google::GLOG_INFO, pending), 1u);
      } else {
        EXPECT_THAT(removed, ElementsAreArray(missing));
        // Left by reads alone: at warning level, with its interface.
        EXPECT_EQ(Lines(capture, google::GLOG_WARNING, removing), 1u);
        break;
      }
    }
    EXPECT_THAT(AllDataSecondaries(), ElementsAreArray(addrs));
  }
}

TEST_F(SweepTest, ANotFoundVipLeavesItsInterfaceAtTheSecondReconcileNotTheFirst) {
  // Through the role's reconciles: one of 40 virtual services gone from
  // the store without an announced delete.
  const std::vector<std::string> addrs = SaveVss("vs-n-", 20, 40);
  DataInterface(addrs);
  EXPECT_THAT(Sweep(), IsEmpty());
  ASSERT_TRUE((*ds_)->Delete("virtualservice", "vs-n-7").ok());
  std::vector<std::string> kept = addrs;
  kept.erase(kept.begin() + 7);
  const std::string pending = std::string("reconcile of cloud cloud-aws: 1 ") + kPendingLine + ": [10.0.1.27]";
  const std::string removing =
      "reconcile of cloud cloud-aws: removing VIP 10.0.1.27 from interface eni-data of virtual service vs-n-7: the "
      "objects store answers "
      "not found, at two reconciles in a row";
  const size_t pending_before = Count(AgentLogText(kCloudName), pending);
  const size_t removing_before = Count(AgentLogText(kCloudName), removing);

  service_->QueueReconcile(Agent());
  ASSERT_TRUE(testing::WaitFor([&] { return Count(AgentLogText(kCloudName), pending) == pending_before + 1; }, 30s))
      << "the first reconcile said nothing of 10.0.1.27";
  EXPECT_EQ(Count(AgentLogText(kCloudName), removing), removing_before);
  // The second reconcile runs once the first one's tasks are done, so it
  // finds the address where the first left it.
  service_->QueueReconcile(Agent());
  ASSERT_TRUE(testing::WaitFor([&] { return Secondaries("eni-data") == kept; }, 30s))
      << "still on eni-data: " << ::testing::PrintToString(Secondaries("eni-data"));
  EXPECT_EQ(Count(AgentLogText(kCloudName), removing), removing_before + 1);
}

TEST_F(SweepTest, AVirtualServiceBackInBetweenStartsTheCountAgain) {
  const std::vector<std::string> addrs = SaveVss("vs-b-", 20, 12);
  DataInterface(addrs);
  EXPECT_THAT(Sweep(), IsEmpty());
  ASSERT_TRUE((*ds_)->Delete("virtualservice", "vs-b-3").ok());
  EXPECT_THAT(Sweep(), IsEmpty()) << "not found once";
  ASSERT_EQ(SaveVss("vs-b-", 20, 4).back(), addrs[3]);
  EXPECT_THAT(Sweep(), IsEmpty()) << "back";
  ASSERT_TRUE((*ds_)->Delete("virtualservice", "vs-b-3").ok());
  EXPECT_THAT(Sweep(), IsEmpty()) << "not found once since it was back";
  EXPECT_THAT(Sweep(), ElementsAre(addrs[3])) << "not found twice in a row";
}

TEST_F(SweepTest, AnnouncedDeletesGoWhateverTheShareOfTheHeldReads) {
  // 20 of 40 virtual services deleted and announced, 15 more gone from the
  // store unannounced: the 20 go at the next reconcile; the 15, more than a
  // quarter of the 40 addresses, are held with an error line.
  const std::vector<std::string> addrs = SaveVss("vs-a-", 20, 40);
  DataInterface(addrs);
  EXPECT_THAT(Sweep(), IsEmpty());
  for (int i = 0; i < 20; ++i) DeleteAnnounced("vs-a-" + std::to_string(i));
  for (int i = 20; i < 35; ++i) ASSERT_TRUE((*ds_)->Delete("virtualservice", "vs-a-" + std::to_string(i)).ok());
  ASSERT_TRUE(testing::WaitFor([] { return AllAnnounced("vs-a-", 0, 20); }, 30s))
      << "the deletes did not reach the service";
  for (int r = 1; r <= 2; ++r) {
    SCOPED_TRACE("reconcile " + std::to_string(r));
    testing::LogCapture capture;
    EXPECT_THAT(Sweep(), ElementsAreArray(addrs.begin(), addrs.begin() + 20));
    EXPECT_EQ(Lines(capture, google::GLOG_ERROR, Held(15, ShareAbove(15, 40))), 1u);
    EXPECT_EQ(Lines(capture, google::GLOG_INFO,
                    "reconcile of cloud cloud-aws: removing VIP 10.0.1.20 from interface eni-data of virtual service vs-a-0: its "
                    "delete was "
                    "announced"),
              1u);
  }
}

TEST_F(SweepTest, DeletesAnnouncedBeforeARestartGoByTheRuleAfterIt) {
  // Deletes announced to the worker before it restarts: the restarted
  // worker knows nothing of them, and of 40 addresses finds some held by no
  // virtual service of the store. A few go at its second reconcile; more
  // than a quarter are held with an error line at each reconcile.
  struct Case {
    const char* name;
    int deleted;
    bool held;
  };
  const Case cases[] = {
      {"8 deleted", 8, false},
      {"24 deleted", 24, true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    aws_->WithState(Baseline);
    SaveObjects();
    const std::string prefix = "vs-r" + std::to_string(round++) + "-";
    const std::vector<std::string> addrs = SaveVss(prefix, 20, 40);
    FourDataInterfaces(addrs);
    EXPECT_THAT(Sweep(), IsEmpty());
    for (int i = 0; i < c.deleted; ++i) DeleteAnnounced(prefix + std::to_string(i));
    ASSERT_TRUE(testing::WaitFor([&] { return AllAnnounced(prefix, 0, c.deleted); }, 30s))
        << "the deletes did not reach the service";
    std::vector<std::string> deleted(addrs.begin(), addrs.begin() + c.deleted);

    cc::VipLedger restarted;
    const std::string held = Held(c.deleted, ShareAbove(c.deleted, 40));
    const std::string pending =
        "reconcile of cloud cloud-aws: " + std::to_string(c.deleted) + " " + kPendingLine + ": [10.0.1.20";
    const std::string removing =
        "reconcile of cloud cloud-aws: removing VIP 10.0.1.20 from interface eni-data-0: no virtual service of the "
        "objects store holds it, at "
        "two reconciles in a row";
    for (int r = 1; r <= 3; ++r) {
      SCOPED_TRACE("reconcile " + std::to_string(r) + " after the restart");
      testing::LogCapture capture;
      const std::vector<std::string> removed = Sweep(&restarted);
      if (c.held) {
        EXPECT_THAT(removed, IsEmpty());
        EXPECT_EQ(Lines(capture, google::GLOG_ERROR, held), 1u);
        continue;
      }
      EXPECT_EQ(ErrorLines(capture), 0u);
      if (r == 1) {
        EXPECT_THAT(removed, IsEmpty());
        EXPECT_EQ(Lines(capture, google::GLOG_INFO, pending), 1u);
      } else {
        EXPECT_THAT(removed, ElementsAreArray(deleted));
        EXPECT_EQ(Lines(capture, google::GLOG_WARNING, removing), 1u);
        break;
      }
    }
  }
}

TEST_F(SweepTest, ARestartOntoAnEmptiedStoreHoldsTheSweepWithAnErrorFromTheFirstReconcile) {
  struct Case {
    const char* name;
    bool cloud_back;
    int vss_back;
    const char* why;  // empty: the share
  };
  const Case cases[] = {
      {"the objects store empty", false, 0, "the objects store holds no object of the cloud"},
      {"the cloud back first, no virtual service yet", true, 0,
       "the objects store holds none of the virtual services on the cloud's interfaces"},
      {"the cloud and 1 of the 40 virtual services back", true, 1, ""},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    aws_->WithState(Baseline);
    SaveObjects();
    const std::string prefix = "vs-x" + std::to_string(round++) + "-";
    const std::vector<std::string> addrs = SaveVss(prefix, 20, 40);
    FourDataInterfaces(addrs);
    EXPECT_THAT(Sweep(), IsEmpty());
    ASSERT_TRUE(Objects().Do({"FLUSHALL"}).ok());
    if (c.cloud_back) {
      ::Cloud cloud = AwsCloud(kCloud, kCloudName);
      ASSERT_TRUE((*ds_)->Save("cloud", kCloud, &cloud, nullptr).ok());
    }
    if (c.vss_back > 0) (void)SaveVss(prefix, 20, c.vss_back);
    const size_t held_count = 40 - c.vss_back;
    const std::string held = Held(held_count, *c.why ? c.why : ShareAbove(held_count, 40));

    cc::VipLedger restarted;
    for (int r = 1; r <= 2; ++r) {
      SCOPED_TRACE("reconcile " + std::to_string(r) + " after the restart");
      testing::LogCapture capture;
      const size_t before = Count(AgentLogText(kCloudName), held);
      EXPECT_THAT(Sweep(&restarted), IsEmpty());
      EXPECT_EQ(Lines(capture, google::GLOG_ERROR, held), 1u);
      EXPECT_EQ(Count(AgentLogText(kCloudName), held), before + 1);
    }
    EXPECT_THAT(AllDataSecondaries(), ElementsAreArray(addrs));
    Restore();
  }
}

TEST_F(SweepTest, AStoreRefilledOverSeveralReconcilesRemovesNoLiveVip) {
  // The objects store comes back empty and is refilled more slowly than
  // reconciles come: the cloud first, then 1, 20, 31 and all 40 virtual
  // services. The 9 still missing at 31 were missing at the reconcile
  // before, but then among too many to be believed: nothing goes.
  const std::vector<std::string> addrs = SaveVss("vs-f-", 20, 40);
  DataInterface(addrs);
  EXPECT_THAT(Sweep(), IsEmpty());
  ASSERT_TRUE(Objects().Do({"FLUSHALL"}).ok());
  ::Cloud cloud = AwsCloud(kCloud, kCloudName);
  ASSERT_TRUE((*ds_)->Save("cloud", kCloud, &cloud, nullptr).ok());
  struct Step {
    int back;
    std::string line;  // at error level, or the pending line at info level
    bool error;
  };
  const Step steps[] = {
      {0, Held(40, "the objects store holds none of the virtual services on the cloud's interfaces"), true},
      {1, Held(39, ShareAbove(39, 40)), true},
      {20, Held(20, ShareAbove(20, 40)), true},
      {31, std::string("reconcile of cloud cloud-aws: 9 ") + kPendingLine + ": [10.0.1.51", false},
      {40, "", false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.back) + " virtual services back");
    if (step.back > 0) (void)SaveVss("vs-f-", 20, step.back);
    testing::LogCapture capture;
    EXPECT_THAT(Sweep(), IsEmpty());
    EXPECT_EQ(ErrorLines(capture), step.error ? 1u : 0u);
    if (!step.line.empty()) {
      EXPECT_EQ(Lines(capture, step.error ? google::GLOG_ERROR : google::GLOG_INFO, step.line), 1u);
    }
    if (step.back == 40) EXPECT_FALSE(capture.Contains(google::GLOG_INFO, kPendingLine));
  }
}

TEST_F(SweepTest, AStalledStoreRemovesNothingAndTheCountStartsAgain) {
  // One of 40 virtual services read not found once; the next reconcile
  // meets the objects store stopped (SIGSTOP) and cannot read the view: it
  // removes nothing, and the address needs two more reconciles that read
  // it not found.
  const std::vector<std::string> addrs = SaveVss("vs-p-", 20, 40);
  DataInterface(addrs);
  EXPECT_THAT(Sweep(), IsEmpty());
  ASSERT_TRUE((*ds_)->Delete("virtualservice", "vs-p-3").ok());
  EXPECT_THAT(Sweep(), IsEmpty()) << "not found once";
  const pid_t objects = stack_->objects().pid();
  ASSERT_GT(objects, 0);
  ASSERT_EQ(::kill(objects, SIGSTOP), 0);
  absl::Cleanup resume = [objects] { kuv::testing::Resume(objects); };
  EXPECT_THAT(Sweep(), IsEmpty()) << "the store stalled";
  std::move(resume).Invoke();
  EXPECT_THAT(AgentLogText(kCloudName), HasSubstr("reconcile of cloud cloud-aws skipped: the VIPs could not be read"));
  ASSERT_TRUE(testing::WaitFor([] { return (*ds_)->GetAllKeys("virtualservice").ok(); }, 30s));
  EXPECT_THAT(Sweep(), IsEmpty()) << "not found once since the stall";
  EXPECT_THAT(Sweep(), ElementsAre(addrs[3])) << "not found twice in a row";
}

// Interfaces that carry the cloud's data interface tags but are not its
// SEs' inside its VPC (one in another VPC, of an SE the attach path
// refuses; one of the VPC on no SE of the cloud): their addresses are
// neither judged nor counted in the share over three reconciles, and each
// is named once at warning level. The cloud's own interface holds 4
// addresses, one held by no virtual service: a quarter, so it goes at the
// second reconcile; counted with the two outside, it would be held.
TEST_F(SweepTest, InterfacesOutsideTheCloudsSesAreLeftOutAndNamedOnce) {
  std::vector<std::string> addrs = SaveVss("vs-o-", 80, 3);
  addrs.push_back("10.0.1.90");
  DataInterface(addrs);
  aws_->WithState([](AwsStandin::State& s) {
    s.vpcs.push_back({"vpc-b", "10.30.0.0/16", "default"});
    s.subnets.push_back({"subnet-b1", "vpc-b", "10.30.1.0/24", "us-west-2a", "available", {}});
    s.enis.push_back({"eni-vpcb", "subnet-b1", "vpc-b", "", "02:00:00:00:00:b1", "10.30.1.5", {"10.30.1.50"},
                      {{"Name", "Kuv-Data"}, {"KUVCLOUD_UUID", kCloud}}});
    s.instances.push_back({"i-sevpcb", "vpc-b", "us-west-2a", 16, {{"KUVCLOUD_UUID", kCloud}}, {"eni-vpcb"}, {}});
    s.enis.push_back({"eni-loose", "subnet-vip", "vpc-1", "", "02:00:00:00:00:b2", "10.0.1.66", {"10.0.1.67"},
                      {{"Name", "Kuv-Data"}, {"KUVCLOUD_UUID", kCloud}}});
  });
  testing::LogCapture capture;
  std::vector<std::vector<std::string>> removed;
  for (int r = 0; r < 3; ++r) removed.push_back(Sweep());
  EXPECT_THAT(removed[0], IsEmpty());
  EXPECT_THAT(removed[1], ElementsAre("10.0.1.90"));
  EXPECT_THAT(removed[2], ElementsAre("10.0.1.90")) << "still there: the sweep's tasks were not run";
  EXPECT_EQ(Lines(capture, google::GLOG_WARNING,
                  "reconcile of cloud cloud-aws: interface eni-vpcb carries the cloud's data interface tags but lies "
                  "in vpc vpc-b, not in the cloud's vpc vpc-1: its addresses are left out of the sweep"),
            1u);
  EXPECT_EQ(Lines(capture, google::GLOG_WARNING,
                  "reconcile of cloud cloud-aws: interface eni-loose carries the cloud's data interface tags but "
                  "belongs to no SE of cloud cloud-aws: its addresses are left out of the sweep"),
            1u);
  for (const auto& line : capture.Lines()) {
    EXPECT_EQ(line.text.find("10.30.1.50"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("10.0.1.67"), std::string::npos) << line.text;
  }
  EXPECT_EQ(ErrorLines(capture), 0u);
  EXPECT_THAT(Secondaries("eni-vpcb"), ElementsAre("10.30.1.50"));
  EXPECT_THAT(Secondaries("eni-loose"), ElementsAre("10.0.1.67"));
}

// What acts refused halfway left behind is taken up by the cloud's
// reconciles once two in a row find it. An elastic IP is released only
// when its own mark says its release is owed (since longer than the hold),
// while nothing holds it and no virtual service names it: one named (also
// by the second of two services that share a VIP, or by a service of
// another cloud) or associated has its owe dropped and its mark removed;
// one of another cloud, one without a mark (detached without release, or
// a user's own) and one whose mark is too young stay as they are. A
// parking interface of the cloud beyond the subnet's one, empty, is
// deleted; the subnet's one and one that holds an address stay. Each
// reconcile tells its ticket it ran whole.
TEST_F(SweepTest, ReconcilesTakeUpWhatActsRefusedHalfwayLeftBehind) {
  const AwsStandin::Tags mine = {{"Name", "KuvVipFip"}, {"KUVCLOUD_UUID", kCloud}};
  auto owed = [&](std::chrono::seconds from_now, const std::string& cloud = kCloud) {
    AwsStandin::Tags t = mine;
    const auto when = std::chrono::system_clock::now() + from_now;
    t["KUVRELEASE_OWED"] =
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count()) + " " + cloud;
    return t;
  };
  const AwsStandin::Tags parking = {{"Name", "KuvVipParking"}, {"KUVCLOUD_UUID", kCloud}};
  aws_->WithState([&](AwsStandin::State& s) {
    s.addresses.push_back({"eipalloc-orphan", "203.0.113.1", "", "", "", owed(-1s)});
    s.addresses.push_back({"eipalloc-named", "203.0.113.2", "", "", "", owed(-1s)});
    s.addresses.push_back({"eipalloc-other", "203.0.113.3", "", "", "", owed(-1s, "cloud-x")});
    s.addresses.push_back({"eipalloc-assoc", "203.0.113.4", "eipassoc-4", "eni-se1", "10.0.1.5", owed(-1s)});
    s.addresses.push_back({"eipalloc-plain", "203.0.113.5", "", "", "", {}});
    s.addresses.push_back({"eipalloc-detached", "203.0.113.6", "", "", "", mine});
    s.addresses.push_back({"eipalloc-young", "203.0.113.7", "", "", "", owed(3600s)});
    s.addresses.push_back({"eipalloc-shared", "203.0.113.8", "", "", "", owed(-1s)});
    s.addresses.push_back({"eipalloc-elsewhere", "203.0.113.9", "", "", "", owed(-1s)});
    // eni-park (in the baseline) is the subnet's one.
    s.enis.push_back({"eni-parl", "subnet-vip", "vpc-1", "Kuv Parking Network Interface", "02:00:00:00:00:a1",
                      "10.0.1.41", {}, parking});
    s.enis.push_back({"eni-parm", "subnet-vip", "vpc-1", "Kuv Parking Network Interface", "02:00:00:00:00:a2",
                      "10.0.1.42", {"10.0.1.43"}, parking});
  });
  DataInterface({"10.0.1.130"});
  auto vs = Text<::VirtualService>(std::string("uuid: \"vs-fip\" name: \"vs-fip\" tenant_uuid: \"admin\" cloud_uuid: \"") +
                                   kCloud + "\" vip { vip_id: \"0\" ip_address { addr: \"10.0.1.120\" type: V4 } "
                                   "floating_ip { addr: \"203.0.113.2\" type: V4 } }");
  ASSERT_TRUE((*ds_)->Save("virtualservice", "vs-fip", &vs, nullptr).ok());
  // Two services share VIP 10.0.1.130; only the second names its floating
  // address, whichever the view reads first.
  for (const char* uuid : {"vs-share-a", "vs-share-b"}) {
    const std::string fip = std::string(uuid) == "vs-share-b" ? " floating_ip { addr: \"203.0.113.8\" type: V4 }" : "";
    auto shared = Text<::VirtualService>(std::string("uuid: \"") + uuid + "\" name: \"" + uuid +
                                         "\" tenant_uuid: \"admin\" cloud_uuid: \"cloud-aws\" services { port: 80 } "
                                         "vip { vip_id: \"0\" ip_address { addr: \"10.0.1.130\" type: V4 }" +
                                         fip + " }");
    auto rt = Text<::VirtualServiceRuntime>(std::string("uuid: \"") + uuid +
                                            "\" vip_runtime { vip_id: \"0\" se_list { se_uuid: \"se-i-se1\" "
                                            "vip_intf_mac: \"" + kDataMac + "\" } }");
    ASSERT_TRUE((*ds_)->Save("virtualservice", uuid, &shared, &rt).ok());
  }
  // A service of another cloud names one.
  auto elsewhere = Text<::VirtualService>(
      "uuid: \"vs-elsewhere\" name: \"vs-elsewhere\" tenant_uuid: \"admin\" cloud_uuid: \"cloud-x\" vip { "
      "vip_id: \"0\" ip_address { addr: \"10.9.0.1\" type: V4 } floating_ip { addr: \"203.0.113.9\" type: V4 } }");
  ASSERT_TRUE((*ds_)->Save("virtualservice", "vs-elsewhere", &elsewhere, nullptr).ok());
  absl::Cleanup gone = [] {
    for (const char* uuid : {"vs-fip", "vs-share-a", "vs-share-b", "vs-elsewhere"}) {
      (void)(*ds_)->Delete("virtualservice", uuid);
    }
  };
  auto reconcile = [&] {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<bool> ran;
    service_->QueueReconcile(Agent(), std::make_shared<cc::ReconcileTicket>([&](bool whole, bool) {
      std::lock_guard lock(mu);
      ran = whole;
      cv.notify_all();
    }));
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return ran.has_value(); })) << "the reconcile did not end";
    return ran.value_or(false);
  };
  auto addresses = [] {
    std::set<std::string> out;
    for (const auto& a : aws_->Snapshot().addresses) out.insert(a.allocation_id);
    return out;
  };
  auto marked = [] {
    std::set<std::string> out;
    for (const auto& a : aws_->Snapshot().addresses) {
      if (a.tags.count("KUVRELEASE_OWED") != 0) out.insert(a.allocation_id);
    }
    return out;
  };
  auto parkings = [] {
    std::set<std::string> out;
    for (const auto& e : aws_->Snapshot().enis) {
      if (e.description == "Kuv Parking Network Interface") out.insert(e.id);
    }
    return out;
  };
  const std::set<std::string> all_addresses = addresses();
  const size_t log_before = AgentLogText(kCloudName).size();  // the agent's log lives on across tests
  EXPECT_TRUE(reconcile());
  EXPECT_EQ(addresses(), all_addresses) << "taken up at the first sight";
  EXPECT_EQ(marked(), (std::set<std::string>{"eipalloc-orphan", "eipalloc-other", "eipalloc-young"}));
  EXPECT_EQ(parkings(), (std::set<std::string>{"eni-park", "eni-parl", "eni-parm"}));
  for (int r = 2; r <= 3; ++r) {
    SCOPED_TRACE("reconcile " + std::to_string(r));
    EXPECT_TRUE(reconcile());
    std::set<std::string> kept = all_addresses;
    kept.erase("eipalloc-orphan");
    EXPECT_EQ(addresses(), kept);
    EXPECT_EQ(marked(), (std::set<std::string>{"eipalloc-other", "eipalloc-young"}));
    EXPECT_EQ(parkings(), (std::set<std::string>{"eni-park", "eni-parm"}));
  }
  // The shared VIP's floating address is associated with it again.
  bool repaired = false;
  for (const auto& a : aws_->Snapshot().addresses) {
    repaired |= a.allocation_id == "eipalloc-shared" && a.private_ip == "10.0.1.130" && a.eni == "eni-data";
  }
  EXPECT_TRUE(repaired);
  const std::string log = AgentLogText(kCloudName).substr(log_before);
  EXPECT_THAT(log, HasSubstr("reconcile of cloud cloud-aws: released elastic IP 203.0.113.1 (eipalloc-orphan), its "
                             "release owed since "));
  EXPECT_EQ(Count(log, "released elastic IP"), 1u);
  EXPECT_THAT(log, HasSubstr("reconcile of cloud cloud-aws: owed release of elastic IP 203.0.113.2 (eipalloc-named) "
                             "dropped and its mark removed: virtual service vs-fip names it"));
  EXPECT_THAT(log, HasSubstr("reconcile of cloud cloud-aws: owed release of elastic IP 203.0.113.4 (eipalloc-assoc) "
                             "dropped and its mark removed: it is associated with 10.0.1.5"));
  EXPECT_THAT(log, HasSubstr("owed release of elastic IP 203.0.113.9 (eipalloc-elsewhere) dropped"));
  EXPECT_THAT(log, HasSubstr("reconcile of cloud cloud-aws: deleted parking interface eni-parl, one more than its "
                             "subnet's, empty"));
}

// A tagged elastic IP that no VIP of the view names and nothing holds is
// released only by reconciles whose view would let the sweep run: named by
// a virtual service that the objects store lacks for now (back empty, being
// refilled, its listing short), it stays over three reconciles, each saying
// once at error level why; its virtual service deleted from a store that
// holds the others, it goes at the second reconcile.
TEST_F(SweepTest, ATaggedElasticIpIsReleasedOnlyByAViewThatProvesItsVipGone) {
  struct Case {
    const char* name;
    bool on_interfaces;  // the other virtual services' VIPs are on the cloud's data interface
    std::function<void(const std::string& prefix)> change;
    const char* why;  // empty: released
  };
  auto flush = [](bool cloud_back) {
    ASSERT_TRUE(Objects().Do({"FLUSHALL"}).ok());
    if (cloud_back) {
      ::Cloud cloud = AwsCloud(kCloud, kCloudName);
      ASSERT_TRUE((*ds_)->Save("cloud", kCloud, &cloud, nullptr).ok());
    }
  };
  const Case cases[] = {
      {"the objects store came back empty", true, [&](const std::string&) { flush(false); },
       "the objects store holds no object of the cloud"},
      {"the cloud back first, no virtual service yet", true, [&](const std::string&) { flush(true); },
       "the objects store holds none of the virtual services on the cloud's interfaces"},
      {"the cloud and 1 of the 8 other virtual services back", true,
       [&](const std::string& prefix) {
         flush(true);
         (void)SaveVss(prefix, 20, 1);
       },
       "7 of the 8 secondary addresses on the cloud's interfaces are held by no virtual service of the objects "
       "store, more than a quarter"},
      {"the store's listing leaves it and 2 others out, all still read", true,
       [&](const std::string& prefix) {
         for (const std::string& vs : {prefix + "named", prefix + "0", prefix + "1"}) {
           ASSERT_TRUE(Objects().Do({"SREM", "dsidx:virtualservice", vs}).ok());
         }
       },
       "2 secondary addresses on the cloud's interfaces are held by virtual services that the objects store's "
       "listing left out or that could not be read"},
      {"nothing on the interfaces, the store holding no virtual service of the cloud", false,
       [&](const std::string&) {
         auto keys = (*ds_)->GetAllKeys("virtualservice");
         ASSERT_TRUE(keys.ok());
         for (const auto& k : *keys) ASSERT_TRUE((*ds_)->Delete("virtualservice", k).ok());
       },
       "the objects store holds no virtual service of the cloud"},
      {"its virtual service deleted, the store holding the others", true,
       [&](const std::string& prefix) { ASSERT_TRUE((*ds_)->Delete("virtualservice", prefix + "named").ok()); },
       ""},
  };
  const AwsStandin::Tags mine = {{"Name", "KuvVipFip"}, {"KUVCLOUD_UUID", kCloud}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    aws_->WithState(Baseline);
    SaveObjects();
    const std::string prefix = "vs-fipv" + std::to_string(round) + "-";
    const std::string fip = "203.0.113." + std::to_string(20 + round);
    const std::string allocation = "eipalloc-view" + std::to_string(round);
    ++round;
    aws_->WithState([&](AwsStandin::State& s) { s.addresses.push_back({allocation, fip, "", "", "", mine}); });
    const std::vector<std::string> addrs = SaveVss(prefix, 20, 8);
    DataInterface(c.on_interfaces ? addrs : std::vector<std::string>{});
    // The service that names the address; its VIP is on no interface, so
    // the address stays unassociated.
    auto vs = Text<::VirtualService>("uuid: \"" + prefix + "named\" name: \"" + prefix +
                                     "named\" tenant_uuid: \"admin\" cloud_uuid: \"cloud-aws\" vip { vip_id: \"0\" "
                                     "ip_address { addr: \"10.0.1.220\" type: V4 } floating_ip { addr: \"" +
                                     fip + "\" type: V4 } }");
    ASSERT_TRUE((*ds_)->Save("virtualservice", prefix + "named", &vs, nullptr).ok());
    auto held = [&] {
      for (const auto& a : aws_->Snapshot().addresses) {
        if (a.allocation_id == allocation) return true;
      }
      return false;
    };
    cc::VipLedger ledger;
    EXPECT_THAT(Sweep(&ledger), IsEmpty());
    EXPECT_THAT(Sweep(&ledger), IsEmpty());
    ASSERT_TRUE(held()) << "released while the view named it";
    // Its release owed from now on (an act cut after allocating it, say).
    aws_->WithState([&](AwsStandin::State& s) {
      for (auto& a : s.addresses) {
        if (a.allocation_id != allocation) continue;
        a.tags["KUVRELEASE_OWED"] =
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count()) + " " + kCloud;
      }
    });
    ASSERT_NO_FATAL_FAILURE(c.change(prefix));
    const std::string held_line =
        std::string("reconcile of cloud cloud-aws: release of 1 elastic IPs whose release is owed held, none "
                    "released: ") +
        c.why;
    const std::string released = "reconcile of cloud cloud-aws: released elastic IP " + fip + " (" + allocation +
                                 "), its release owed since ";
    for (int r = 1; r <= 3; ++r) {
      SCOPED_TRACE("reconcile " + std::to_string(r));
      testing::LogCapture capture;
      (void)Sweep(&ledger);
      if (*c.why != '\0') {
        EXPECT_TRUE(held());
        EXPECT_EQ(Lines(capture, google::GLOG_ERROR, held_line), 1u);
        EXPECT_EQ(Lines(capture, google::GLOG_WARNING, "released elastic IP"), 0u);
        continue;
      }
      EXPECT_EQ(Lines(capture, google::GLOG_ERROR, "elastic IPs whose release is owed"), 0u);
      if (r == 1) {
        EXPECT_TRUE(held()) << "released at the first sight";
      } else {
        EXPECT_FALSE(held());
        EXPECT_EQ(Lines(capture, google::GLOG_WARNING, released), 1u);
        break;
      }
    }
    EXPECT_THAT(Secondaries("eni-data"), ElementsAreArray(c.on_interfaces ? addrs : std::vector<std::string>{}));
    Restore();
  }
}

// A reconcile whose view of the cloud's VIPs could not be read (the objects
// store stalls, SIGSTOP) tells its ticket it did not run whole: it stays
// owed.
TEST_F(SweepTest, AReconcileThatCouldNotReadItsViewDidNotRunWhole) {
  ASSERT_TRUE(testing::Freeze(stack_->objects().pid()));
  absl::Cleanup thaw = [&] { ::kuv::testing::Resume(stack_->objects().pid()); };
  std::mutex mu;
  std::condition_variable cv;
  std::optional<bool> ran;
  service_->QueueReconcile(Agent(), std::make_shared<cc::ReconcileTicket>([&](bool whole, bool) {
    std::lock_guard lock(mu);
    ran = whole;
    cv.notify_all();
  }));
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return ran.has_value(); })) << "the reconcile did not end";
  EXPECT_FALSE(*ran);
}

}  // namespace
}  // namespace kuv::cc_aws_test
