// AwsClient against the local AWS stand-in: the parameters each operation
// sends, its results on errors and empty replies, and the compound
// operations on parking interfaces, addresses and rules.

#include "controller/cloudconnector/aws/api/aws_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "absl/cleanup/cleanup.h"
#include "tests/support/aws_standin.h"
#include "tests/support/log_capture.h"

namespace {

namespace aws = kuv::controller::cloudconnector::aws;
using kuv::controller::cloudconnector::AddressSet;
using kuv::controller::cloudconnector::AwsClient;
using kuv::controller::cloudconnector::FilterMap;
using kuv::controller::cloudconnector::RecentVips;
using kuv::controller::cloudconnector::Sgrule;
using kuv::controller::cloudconnector::VsIpSource;
using kuv::controller::cloudconnector::VsIps;
using kuv::testing::AwsStandin;
using kuv::testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class FixedVsIps : public VsIpSource {
 public:
  explicit FixedVsIps(absl::StatusOr<std::set<std::string>> ips, std::vector<std::string> unreadable = {})
      : ips_(std::move(ips)), unreadable_(std::move(unreadable)) {}
  absl::StatusOr<VsIps> GetallVsIps() override {
    if (!ips_.ok()) return ips_.status();
    return VsIps{*ips_, unreadable_};
  }

 private:
  absl::StatusOr<std::set<std::string>> ips_;
  std::vector<std::string> unreadable_;
};

class AwsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    standin_ = AwsStandin::Start("us-west-2", &error);
    ASSERT_NE(standin_, nullptr) << error;
    standin_->AddKey("AKIDCLIENT", "client-secret");
    standin_->WithState([](AwsStandin::State& s) {
      s.vpcs.push_back({"vpc-1", "10.0.0.0/16", "dedicated"});
      s.subnets.push_back({"subnet-1", "vpc-1", "10.0.1.0/24", "us-west-2a", "available", {{"Name", "web"}}});
      s.subnets.push_back({"subnet-2", "vpc-1", "10.0.2.0/24", "us-west-2b", "available", {}});
      s.enis.push_back({"eni-park", "subnet-1", "vpc-1", "parking", "02:00:00:00:00:01", "10.0.1.10",
                        {"10.0.1.20", "10.0.1.21", "10.0.1.22"}, {}});
      s.enis.push_back(
          {"eni-other", "subnet-1", "vpc-1", "se data", "02:00:00:00:00:02", "10.0.1.11", {"10.0.1.30"}, {}});
      s.groups.push_back({"sg-1", "se-group", "group of SEs", "vpc-1", {}, {{"tcp", 80, 80, "0.0.0.0/0"}}});
      s.instances.push_back({"i-nogroups", "vpc-1", "us-west-2a", 16, {}, {}, {}});
    });
    aws::ApiOptions o;
    o.region = "us-west-2";
    o.ca_file = standin_->ca_file();
    o.backoff_base = std::chrono::milliseconds(1);
    o.ec2 = {"https", "127.0.0.1", standin_->port()};
    client_.SetEc2Svc(std::make_shared<aws::AwsApi>(o, aws::Credentials{"AKIDCLIENT", "client-secret", "", {}}));
  }

  std::vector<std::string> Secondaries(const std::string& eni) const {
    for (const auto& e : standin_->Snapshot().enis) {
      if (e.id == eni) return e.secondary_ips;
    }
    return {};
  }

  std::unique_ptr<AwsStandin> standin_;
  AwsClient client_;
};

TEST_F(AwsClientTest, SubnetByKey) {
  FilterMap filters = {{"vpc-id", "vpc-1"}};
  auto missing = client_.GetSubnetByKey("10.9.9.0/24", &filters);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(), "subnet 10.9.9.0/24 not found");
  EXPECT_EQ(filters["cidrBlock"], "10.9.9.0/24");
  auto req = standin_->Requests("DescribeSubnets").back();
  EXPECT_FALSE(req.HasParam("SubnetId.1"));

  FilterMap none;
  auto by_cidr = client_.GetSubnetByKey("10.0.2.0/24", &none);
  ASSERT_TRUE(by_cidr.ok()) << by_cidr.status();
  EXPECT_EQ(by_cidr->subnet_id, "subnet-2");

  FilterMap none2;
  auto by_id = client_.GetSubnetByKey("subnet-1", &none2);
  ASSERT_TRUE(by_id.ok()) << by_id.status();
  EXPECT_EQ(by_id->cidr_block, "10.0.1.0/24");
  EXPECT_EQ(aws::TagValue(by_id->tags, "Name"), "web");
  EXPECT_EQ(standin_->Requests("DescribeSubnets").back().Param("SubnetId.1"), "subnet-1");
  EXPECT_TRUE(none2.empty());
  EXPECT_EQ(client_.getCidrFromSubnet("subnet-2"), "10.0.2.0/24");
  EXPECT_EQ(client_.getCidrFromSubnet("subnet-none"), "");
}

TEST_F(AwsClientTest, RulesDuplicateAndMissingCountAsSuccess) {
  LogCapture logs;
  Sgrule existing;
  existing.Setrule(80, 80, "tcp", "0.0.0.0/0");
  EXPECT_TRUE(client_.updateSg("sg-1", existing).ok());
  EXPECT_TRUE(logs.Contains(google::GLOG_INFO, "rule {80 80 tcp 0.0.0.0/0} already exists on sg sg-1"));
  Sgrule fresh{443, 443, "tcp", "10.0.0.0/16"};
  EXPECT_TRUE(client_.updateSg("sg-1", fresh).ok());
  auto add = standin_->Requests("AuthorizeSecurityGroupIngress").back();
  EXPECT_EQ(add.Param("IpPermissions.1.IpProtocol"), "tcp");
  EXPECT_EQ(add.Param("IpPermissions.1.FromPort"), "443");
  EXPECT_EQ(add.Param("IpPermissions.1.ToPort"), "443");
  EXPECT_EQ(add.Param("IpPermissions.1.IpRanges.1.CidrIp"), "10.0.0.0/16");
  EXPECT_THAT(client_.GetSgrulesFromSgid("sg-1"), ElementsAre(existing, fresh));

  EXPECT_TRUE(client_.deleteruleSg("sg-1", fresh).ok());
  EXPECT_TRUE(client_.deleteruleSg("sg-1", fresh).ok());
  EXPECT_TRUE(logs.Contains(google::GLOG_INFO, "rule {443 443 tcp 10.0.0.0/16} not found on sg sg-1"));
  EXPECT_THAT(client_.GetSgrulesFromSgid("sg-1"), ElementsAre(existing));

  auto other = client_.updateSg("sg-none", fresh);
  EXPECT_EQ(aws::ErrorCode(other), "InvalidGroup.NotFound");
  EXPECT_TRUE(logs.Contains(google::GLOG_ERROR, "InvalidGroup.NotFound: "));
  EXPECT_THAT(client_.GetSgrulesFromSgid("sg-none"), IsEmpty());
}

TEST_F(AwsClientTest, MoveSendsOnlyMissingAddressesWithReassignment) {
  AddressSet present = {"10.0.1.20", "10.0.1.21"};
  EXPECT_TRUE(client_.moveIPsToEni("eni-park", &present).ok());
  EXPECT_THAT(present, IsEmpty());
  EXPECT_THAT(standin_->Requests("AssignPrivateIpAddresses"), IsEmpty());

  AddressSet move = {"10.0.1.20", "10.0.1.30"};
  EXPECT_TRUE(client_.moveIPsToEni("eni-park", &move).ok());
  auto sent = standin_->Requests("AssignPrivateIpAddresses");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Param("PrivateIpAddress.1"), "10.0.1.30");
  EXPECT_FALSE(sent[0].HasParam("PrivateIpAddress.2"));
  EXPECT_EQ(sent[0].Param("AllowReassignment"), "true");
  EXPECT_THAT(Secondaries("eni-other"), IsEmpty());
  EXPECT_THAT(Secondaries("eni-park"), ElementsAre("10.0.1.20", "10.0.1.21", "10.0.1.22", "10.0.1.30"));
}

TEST_F(AwsClientTest, RemoveSendsOnlyAddressesOnTheInterface) {
  AddressSet some = {"10.0.1.21", "10.0.1.99"};
  EXPECT_TRUE(client_.removeIPFromEni("eni-park", &some).ok());
  EXPECT_THAT(some, ElementsAre("10.0.1.21"));
  EXPECT_THAT(Secondaries("eni-park"), ElementsAre("10.0.1.20", "10.0.1.22"));

  AddressSet none_there = {"10.0.1.98"};
  EXPECT_TRUE(client_.removeIPFromEni("eni-park", &none_there).ok());
  EXPECT_EQ(standin_->Requests("UnassignPrivateIpAddresses").size(), 1u);

  // An interface without secondary addresses: the whole set is sent.
  standin_->WithState([](AwsStandin::State& s) { s.enis[1].secondary_ips.clear(); });
  AddressSet whole = {"10.0.1.30", "10.0.1.31"};
  EXPECT_FALSE(client_.removeIPFromEni("eni-other", &whole).ok());
  auto last = standin_->Requests("UnassignPrivateIpAddresses").back();
  EXPECT_EQ(last.Param("PrivateIpAddress.1"), "10.0.1.30");
  EXPECT_EQ(last.Param("PrivateIpAddress.2"), "10.0.1.31");
}

TEST_F(AwsClientTest, AllocationSkipsAddressesOfVirtualServicesAndCleansStaleParkedOnes) {
  // 10.0.1.22 is parked for a virtual service; 10.0.1.20 and .21 are stale.
  // EC2 hands out 10.0.1.50, which another virtual service uses, first.
  standin_->HandOutFirst({"10.0.1.50"});
  FixedVsIps ds(std::set<std::string>{"10.0.1.22", "10.0.1.50"});
  LogCapture logs;
  auto got = client_.AllocatePrivateVips("eni-park", 3, ds);
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(got->size(), 2u);
  for (const auto& ip : *got) EXPECT_TRUE(ip != "10.0.1.50" && ip.rfind("10.0.1.", 0) == 0) << ip;
  EXPECT_TRUE(logs.Contains(google::GLOG_INFO, "10.0.1.50 IP is used by other virtualservice, skipping.."));
  EXPECT_TRUE(logs.Contains(google::GLOG_INFO, "Allocating 3 IP addresses. ENI eni-park"));
  auto unassigned = standin_->Requests("UnassignPrivateIpAddresses");
  ASSERT_EQ(unassigned.size(), 1u);
  EXPECT_EQ(unassigned[0].Param("PrivateIpAddress.1"), "10.0.1.20");
  EXPECT_EQ(unassigned[0].Param("PrivateIpAddress.2"), "10.0.1.21");
  EXPECT_FALSE(unassigned[0].HasParam("PrivateIpAddress.3"));
  const auto left = Secondaries("eni-park");
  EXPECT_THAT(left, ::testing::Contains("10.0.1.22"));
  EXPECT_THAT(left, ::testing::Contains("10.0.1.50"));
}

TEST_F(AwsClientTest, FewerGrantedThanAskedAreReturnedAsGranted) {
  standin_->GrantFewer(2);
  FixedVsIps ds(std::set<std::string>{"10.0.1.20", "10.0.1.21", "10.0.1.22"});
  auto got = client_.AllocatePrivateVips("eni-park", 3, ds);
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(got->size(), 1u);
  EXPECT_THAT(standin_->Requests("UnassignPrivateIpAddresses"), IsEmpty());
}

TEST_F(AwsClientTest, FailedVsListingUnassignsNothing) {
  FixedVsIps ds(absl::UnavailableError("datastore down"));
  auto got = client_.AllocatePrivateVips("eni-park", 2, ds);
  EXPECT_FALSE(got.ok());
  EXPECT_THAT(standin_->Requests("UnassignPrivateIpAddresses"), IsEmpty());
  EXPECT_EQ(Secondaries("eni-park").size(), 5u);  // three parked, two new ones kept parked

  standin_->FailNext("AssignPrivateIpAddresses", 1, "UnauthorizedOperation", 403);
  FixedVsIps fine(std::set<std::string>{});
  auto refused = client_.AllocatePrivateVips("eni-park", 2, fine);
  EXPECT_EQ(aws::ErrorCode(refused.status()), "UnauthorizedOperation");
}

TEST_F(AwsClientTest, AddressesHandedOutLatelyAreNotCleanedFromTheParkingInterface) {
  // A first allocation hands out one address that no virtual service holds
  // yet; a second allocation on the same interface follows `later`, from the
  // same client or from another client sharing the record (a task still
  // holding the client of before a re-initialisation). 10.0.1.20, parked
  // meanwhile by no allocation (its virtual service was deleted), is stale.
  constexpr auto kGrace = std::chrono::minutes(10);
  struct Case {
    const char* name;
    RecentVips::Clock::duration later;
    bool other_client;
    bool listing_fails;
    bool first_kept;
    bool old_cleaned;
    bool unreadable = false;  // a virtual service listed but not read
  };
  const Case cases[] = {
      {"same client, at once", std::chrono::seconds(0), false, false, true, true},
      {"other client, just inside the period", kGrace - std::chrono::seconds(1), true, false, true, true},
      {"period over", kGrace, false, false, false, true},
      {"period over, listing failed", kGrace + std::chrono::minutes(1), false, true, true, false},
      {"period over, one virtual service unreadable", kGrace + std::chrono::minutes(1), false, false, true, false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->WithState([](AwsStandin::State& s) { s.enis[0].secondary_ips.clear(); });
    RecentVips::Clock::time_point now{std::chrono::hours(1)};
    auto recent = std::make_shared<RecentVips>(kGrace, [&now] { return now; });
    AwsClient first(client_.ec2(), recent);
    AwsClient other(client_.ec2(), recent);
    FixedVsIps none(std::set<std::string>{});
    auto got = first.AllocatePrivateVips("eni-park", 1, none);
    ASSERT_TRUE(got.ok()) << got.status();
    ASSERT_EQ(got->size(), 1u);
    const std::string vip = got->front();
    standin_->WithState([](AwsStandin::State& s) { s.enis[0].secondary_ips.push_back("10.0.1.20"); });
    standin_->ClearRequests();

    now += c.later;
    LogCapture logs;
    FixedVsIps second_ds(c.listing_fails ? absl::StatusOr<std::set<std::string>>(absl::UnavailableError("down"))
                                         : std::set<std::string>{},
                         c.unreadable ? std::vector<std::string>{"virtualservice-bad\n"} : std::vector<std::string>{});
    auto second = (c.other_client ? other : first).AllocatePrivateVips("eni-park", 1, second_ds);
    EXPECT_EQ(second.ok(), !c.listing_fails);
    if (c.unreadable) {
      EXPECT_EQ(second->size(), 1u);
      EXPECT_TRUE(logs.Contains(google::GLOG_ERROR, "parking interface eni-park not cleaned: virtual services "
                                                    "[virtualservice-bad\\n] could not be read"));
    }
    const auto left = Secondaries("eni-park");
    EXPECT_EQ(std::count(left.begin(), left.end(), vip), c.first_kept ? 1 : 0);
    EXPECT_EQ(std::count(left.begin(), left.end(), "10.0.1.20"), c.old_cleaned ? 0 : 1);
    const bool spared = c.first_kept && !c.listing_fails && !c.unreadable;
    EXPECT_EQ(logs.Contains(google::GLOG_INFO, "Recently alloced IPs [" + vip + "] kept on ENI eni-park"), spared);
    // Only the addresses of the period are remembered.
    EXPECT_EQ(recent->size(), c.later < kGrace ? 2u : 1u);
  }
}

TEST_F(AwsClientTest, ParkingInterfaceFoundOrCreatedAndTaggedOnce) {
  aws::Subnet subnet;
  subnet.subnet_id = "subnet-2";
  {
    std::vector<std::jthread> callers;
    std::mutex mu;
    std::set<std::string> ids;
    for (int i = 0; i < 6; ++i) {
      callers.emplace_back([&] {
        auto id = client_.GetParkingNicFromSubnet(subnet, "vpc-1", "cloud-1");
        std::lock_guard lock(mu);
        ids.insert(id.ok() ? *id : "error: " + std::string(id.status().message()));
      });
    }
    callers.clear();
    ASSERT_EQ(ids.size(), 1u) << *ids.begin();
  }
  const auto created = standin_->Requests("CreateNetworkInterface");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].Param("Description"), "Kuv Parking Network Interface");
  // Tagged in the same call (keys in order: KUVCLOUD_UUID, Name), so that
  // no write between its making and its tags can be refused.
  EXPECT_EQ(created[0].Param("TagSpecification.1.ResourceType"), "network-interface");
  EXPECT_EQ(created[0].Param("TagSpecification.1.Tag.1.Key"), "KUVCLOUD_UUID");
  EXPECT_EQ(created[0].Param("TagSpecification.1.Tag.1.Value"), "cloud-1");
  EXPECT_EQ(created[0].Param("TagSpecification.1.Tag.2.Key"), "Name");
  EXPECT_EQ(created[0].Param("TagSpecification.1.Tag.2.Value"), "KuvVipParking");
  EXPECT_TRUE(standin_->Requests("CreateTags").empty());
  // Another cloud's parking interface is not this cloud's.
  auto other = client_.GetParkingNicFromSubnet(subnet, "vpc-1", "cloud-2");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(standin_->Requests("CreateNetworkInterface").size(), 2u);

  // A failed create makes nothing: the next call creates the one there is.
  standin_->FailNext("CreateNetworkInterface", 1, "UnauthorizedOperation", 403);
  auto refused = client_.GetParkingNicFromSubnet(subnet, "vpc-1", "cloud-3");
  EXPECT_EQ(aws::ErrorCode(refused.status()), "UnauthorizedOperation");
  auto made = client_.GetParkingNicFromSubnet(subnet, "vpc-1", "cloud-3");
  ASSERT_TRUE(made.ok()) << made.status();
  int of_cloud3 = 0;
  for (const auto& e : standin_->Snapshot().enis) {
    auto tag = e.tags.find("KUVCLOUD_UUID");
    if (tag != e.tags.end() && tag->second == "cloud-3") {
      ++of_cloud3;
      EXPECT_EQ(e.id, *made);
      EXPECT_EQ(e.tags.at("Name"), "KuvVipParking");
    }
  }
  EXPECT_EQ(of_cloud3, 1);
}

// The reply of a parking interface's creation does not come: the
// interface was made (its reply lost after EC2 made it), or was not (the
// call lost on its way). The transport does not send the creation again by
// itself on a fresh connection, and the interface is looked up by its tags
// before another is made: the one made is used; one is created only by a
// later call whose listing answered that there is none. One parking
// interface of the cloud in the subnet either way, each call of EC2 seen.
TEST_F(AwsClientTest, ACreationWhoseReplyDidNotComeIsLookedUpByItsTags) {
  struct Case {
    const char* name;
    bool made;
  };
  int n = 0;
  for (const Case& c : {Case{"made, its reply lost", true}, Case{"lost on its way, not made", false}}) {
    SCOPED_TRACE(c.name);
    const std::string cloud = "cloud-lost-" + std::to_string(n++);
    aws::Subnet subnet;
    subnet.subnet_id = "subnet-2";
    // A connection to reuse: on one that closes unanswered the transport
    // sends a call again unless told not to.
    ASSERT_TRUE(client_.GetSubnets("subnet-2", {}).ok());
    const int before = standin_->arrivals_of("CreateNetworkInterface");
    if (c.made) {
      standin_->LoseReplyNext("CreateNetworkInterface", 1);
    } else {
      standin_->DropNext("CreateNetworkInterface", 1);
    }
    auto first = client_.GetParkingNicFromSubnet(subnet, "vpc-1", cloud);
    EXPECT_EQ(standin_->arrivals_of("CreateNetworkInterface"), before + 1) << "sent again";
    auto of_cloud = [&] {
      std::vector<std::string> out;
      for (const auto& e : standin_->Snapshot().enis) {
        auto tag = e.tags.find("KUVCLOUD_UUID");
        if (tag != e.tags.end() && tag->second == cloud) out.push_back(e.id);
      }
      return out;
    };
    if (c.made) {
      ASSERT_TRUE(first.ok()) << first.status();
      EXPECT_THAT(of_cloud(), ElementsAre(*first));
    } else {
      EXPECT_FALSE(first.ok());
      EXPECT_THAT(of_cloud(), IsEmpty());
    }
    auto again = client_.GetParkingNicFromSubnet(subnet, "vpc-1", cloud);
    ASSERT_TRUE(again.ok()) << again.status();
    EXPECT_THAT(of_cloud(), ElementsAre(*again));
    EXPECT_EQ(standin_->arrivals_of("CreateNetworkInterface"), before + (c.made ? 1 : 2));
  }
}

TEST_F(AwsClientTest, CapturedFormsOfSingleActions) {
  ASSERT_TRUE(client_.stopInstance("i-nogroups").ok());
  auto stop = standin_->Requests("StopInstances").back();
  EXPECT_EQ(stop.Param("InstanceId.1"), "i-nogroups");
  EXPECT_EQ(stop.Param("Force"), "false");

  auto fip = client_.AllocateFip("cloud-1");
  ASSERT_TRUE(fip.ok()) << fip.status();
  const auto allocate = standin_->Requests("AllocateAddress").back();
  EXPECT_EQ(allocate.Param("Domain"), "vpc");
  // Tagged as the cloud's in the same call.
  EXPECT_EQ(allocate.Param("TagSpecification.1.ResourceType"), "elastic-ip");
  EXPECT_EQ(allocate.Param("TagSpecification.1.Tag.1.Key"), "KUVCLOUD_UUID");
  EXPECT_EQ(allocate.Param("TagSpecification.1.Tag.1.Value"), "cloud-1");
  // Its release owed from the allocation on, with the cloud and the time.
  EXPECT_EQ(allocate.Param("TagSpecification.1.Tag.2.Key"), "KUVRELEASE_OWED");
  EXPECT_THAT(allocate.Param("TagSpecification.1.Tag.2.Value"), ::testing::MatchesRegex("[0-9]+ cloud-1"));
  EXPECT_EQ(allocate.Param("TagSpecification.1.Tag.3.Key"), "Name");
  EXPECT_EQ(allocate.Param("TagSpecification.1.Tag.3.Value"), "KuvVipFip");
  ASSERT_TRUE(client_.AssociateFip(fip->allocation_id, "eni-other", "10.0.1.11").ok());
  auto assoc = standin_->Requests("AssociateAddress").back();
  EXPECT_EQ(assoc.Param("AllowReassociation"), "true");
  EXPECT_EQ(assoc.Param("PrivateIpAddress"), "10.0.1.11");

  auto all = client_.GetFip("", {{"domain", "vpc"}});
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].private_ip_address, "10.0.1.11");
  EXPECT_TRUE(std::any_of((*all)[0].tags.begin(), (*all)[0].tags.end(),
                          [](const aws::Tag& t) { return t.key == "Name" && t.value == "KuvVipFip"; }));
  EXPECT_FALSE(standin_->Requests("DescribeAddresses").back().HasParam("PublicIp.1"));
  // The owed-release mark: listed for its cloud only, cleared, written again.
  auto owed = client_.ListReleaseOwed("cloud-1");
  ASSERT_TRUE(owed.ok()) << owed.status();
  EXPECT_EQ(owed->size(), 1u);
  auto other = client_.ListReleaseOwed("cloud-2");
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other->empty());
  ASSERT_TRUE(client_.ClearReleaseOwed(fip->allocation_id).ok());
  owed = client_.ListReleaseOwed("cloud-1");
  ASSERT_TRUE(owed.ok());
  EXPECT_TRUE(owed->empty());
  ASSERT_TRUE(client_.MarkReleaseOwed(fip->allocation_id, "cloud-1").ok());
  owed = client_.ListReleaseOwed("cloud-1");
  ASSERT_TRUE(owed.ok());
  EXPECT_EQ(owed->size(), 1u);
  ASSERT_TRUE(client_.DisassociateFip((*all)[0].association_id).ok());
  ASSERT_TRUE(client_.ReleaseFip(fip->allocation_id).ok());

  EXPECT_EQ(client_.GetVpcCidr("vpc-1"), std::make_pair(std::string("10.0.0.0/16"), std::string("dedicated")));
  EXPECT_EQ(client_.GetSgidFromSE("i-nogroups"), "");
  EXPECT_EQ(client_.GetNicFromMac("vpc-1", "02:00:00:00:00:02"), "eni-other");
  EXPECT_EQ(client_.GetNicFromIP("vpc-1", "10.0.1.21"), "eni-park");
  EXPECT_TRUE(client_.VerifyIPonmac("10.0.1.21", "02:00:00:00:00:01", "vpc-1"));
  EXPECT_FALSE(client_.VerifyIPonmac("10.0.1.10", "02:00:00:00:00:01", "vpc-1"));  // primary
  auto multi = client_.GetallEniObjs(
      {{"addresses.private-ip-address", std::vector<std::string>{"10.0.1.30", "10.0.1.20"}}});
  EXPECT_EQ(multi.size(), 2u);
  auto eni_req = standin_->Requests("DescribeNetworkInterfaces").back();
  EXPECT_EQ(eni_req.Param("Filter.1.Value.2"), "10.0.1.20");
}

TEST_F(AwsClientTest, FailedActionsGiveEmptyResults) {
  LogCapture logs;
  for (const char* action : {"DescribeNetworkInterfaces", "DescribeSecurityGroups", "DescribeVpcs",
                             "DescribeInstances", "DescribeInstanceAttribute", "CreateSecurityGroup"}) {
    standin_->FailNext(action, 1, "UnauthorizedOperation", 403);
  }
  EXPECT_THAT(client_.GetallEnis({{"vpc-id", "vpc-1"}}), IsEmpty());
  EXPECT_THAT(client_.GetallSGs({}), IsEmpty());
  EXPECT_EQ(client_.GetVpcCidr("vpc-1"), std::make_pair(std::string(), std::string()));
  EXPECT_EQ(client_.GetSgidFromSE("i-nogroups"), "");
  EXPECT_EQ(client_.GetSgidFromVM("i-nogroups"), "");
  EXPECT_EQ(client_.CreateSg("x", "vpc-1"), "");
  EXPECT_TRUE(logs.Contains(google::GLOG_ERROR, "UnauthorizedOperation: injected"));
  // Unknown ids answer errors that read as empty results too.
  EXPECT_THAT(client_.GetSecipsFromEni("eni-none"), IsEmpty());
  EXPECT_FALSE(client_.DeleteEni("eni-none"));
  EXPECT_FALSE(client_.DeleteSg("sg-none"));
}

TEST_F(AwsClientTest, LaggingDescriptionsCatchUp) {
  standin_->SetLag(2);
  AddressSet move = {"10.0.1.40"};
  ASSERT_TRUE(client_.moveIPsToEni("eni-park", &move).ok());
  EXPECT_EQ(client_.GetSecipsFromEni("eni-park").count("10.0.1.40"), 0u);
  EXPECT_EQ(client_.GetSecipsFromEni("eni-park").count("10.0.1.40"), 0u);
  EXPECT_EQ(client_.GetSecipsFromEni("eni-park").count("10.0.1.40"), 1u);
}

// Listings read every page: five objects of each kind answered two a page
// make three pages, each asked with the token of the page before.
TEST_F(AwsClientTest, ListingsReadEveryPage) {
  standin_->WithState([](AwsStandin::State& s) {
    s.subnets.clear();
    s.enis.clear();
    s.groups.clear();
    s.instances.clear();
    s.addresses.clear();
    s.route_tables.clear();
    s.zones.clear();
    for (int i = 1; i <= 5; ++i) {
      const std::string n = std::to_string(i);
      s.subnets.push_back({"subnet-p" + n, "vpc-1", "10.0.1" + n + ".0/24", "us-west-2a", "available", {}});
      s.enis.push_back({"eni-p" + n, "subnet-p1", "vpc-1", "", "02:00:00:00:01:0" + n, "10.0.11." + n, {}, {}});
      s.groups.push_back({"sg-p" + n, "group-" + n, "", "vpc-1", {}, {}});
      s.instances.push_back({"i-p" + n, "vpc-1", "us-west-2a", 16, {}, {}, {"sg-p" + n}});
      s.addresses.push_back({"eipalloc-p" + n, "198.51.100." + n, "", "", ""});
      s.route_tables.push_back({"rtb-p" + n, "vpc-1", {{false, "subnet-p" + n}}, {}});
      s.zones.push_back("us-west-2" + std::string(1, static_cast<char>('a' + i - 1)));
    }
  });
  standin_->SetPageSize(2);
  const struct {
    const char* action;
    std::function<size_t()> list;
  } cases[] = {
      {"DescribeSubnets", [&] { return client_.GetSubnets("", {{"vpc-id", "vpc-1"}}).value().size(); }},
      {"DescribeNetworkInterfaces", [&] { return client_.GetallEnis({{"vpc-id", "vpc-1"}}).size(); }},
      {"DescribeSecurityGroups", [&] { return client_.GetSGs({}).value().size(); }},
      {"DescribeInstances", [&] { return client_.getInstances("", {}).value().size(); }},
      {"DescribeAddresses", [&] { return client_.GetFip("", {}).value().size(); }},
      {"DescribeRouteTables", [&] { return client_.getRouteTables({}).value().size(); }},
      {"DescribeAvailabilityZones", [&] { return client_.getAvailabilityZones().value().size(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    standin_->ClearRequests();
    EXPECT_EQ(c.list(), 5u);
    const auto pages = standin_->Requests(c.action);
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_FALSE(pages[0].HasParam("NextToken"));
    EXPECT_NE(pages[1].Param("NextToken"), "");
    EXPECT_NE(pages[2].Param("NextToken"), pages[1].Param("NextToken"));
    // The later pages ask with the first page's filters.
    EXPECT_EQ(pages[2].Param("Filter.1.Name"), pages[0].Param("Filter.1.Name"));
  }
}

// A page after the first that fails fails the listing: the first page's
// objects are not taken for all there is.
TEST_F(AwsClientTest, ALaterPageThatFailsFailsTheListing) {
  LogCapture logs;
  standin_->WithState([](AwsStandin::State& s) {
    for (int i = 1; i <= 3; ++i) s.instances.push_back({"i-more" + std::to_string(i), "vpc-1", "us-west-2a", 16, {}, {}, {}});
  });
  standin_->SetPageSize(1);
  standin_->FailNextPage("DescribeInstances", 1, "InvalidParameterValue", 400);
  auto vms = client_.getInstances("", {});
  ASSERT_FALSE(vms.ok());
  EXPECT_EQ(aws::ErrorCode(vms.status()), "InvalidParameterValue");
  standin_->FailNextPage("DescribeNetworkInterfaces", 1, "InvalidParameterValue", 400);
  EXPECT_THAT(client_.GetallEnis({{"vpc-id", "vpc-1"}}), IsEmpty());
  standin_->FailNextPage("DescribeSubnets", 1, "InvalidParameterValue", 400);
  EXPECT_FALSE(client_.GetSubnets("", {{"vpc-id", "vpc-1"}}).ok());
  // Read again, each listing is whole.
  ASSERT_TRUE(client_.getInstances("", {}).ok());
  EXPECT_EQ(client_.getInstances("", {})->size(), 4u);
  EXPECT_EQ(client_.GetallEnis({{"vpc-id", "vpc-1"}}).size(), 2u);
}

// The cloud's data interfaces are judged against every SE of the cloud,
// whatever page of the instance listing holds it.
TEST_F(AwsClientTest, DataInterfacesOfSesOnLaterPagesAreTheCloudsOwn) {
  standin_->WithState([](AwsStandin::State& s) {
    for (int i = 1; i <= 4; ++i) {
      const std::string n = std::to_string(i);
      s.enis.push_back({"eni-se" + n, "subnet-1", "vpc-1", "", "02:00:00:00:02:0" + n, "10.0.1.5" + n, {},
                        {{"Name", "Kuv-Data"}, {"KUVCLOUD_UUID", "cloud-p"}}});
      s.instances.push_back({"i-se" + n, "vpc-1", "us-west-2a", 16, {{"KUVCLOUD_UUID", "cloud-p"}}, {"eni-se" + n}, {}});
    }
  });
  standin_->SetPageSize(1);
  auto enis = client_.ListCloudDataEnis("cloud-p", "vpc-1");
  ASSERT_TRUE(enis.ok()) << enis.status();
  EXPECT_EQ(enis->inside.size(), 4u);
  EXPECT_THAT(enis->outside, IsEmpty());
}

// A cloud's record of what its allocations handed out is shared by every
// client of the cloud and goes with the last of them, so that a deleted
// cloud leaves none behind; one made anew knows nothing of what was handed
// out before, and spares every address for its hold.
TEST_F(AwsClientTest, ACloudsRecordOfRecentAllocationsGoesWithItsLastClient) {
  using kuv::controller::cloudconnector::RecentVipsOfCloud;
  auto first = RecentVipsOfCloud("cloud-record", std::chrono::seconds(0));
  first->HandedOut({"10.0.1.40"});
  EXPECT_EQ(RecentVipsOfCloud("cloud-record", std::chrono::seconds(0)), first);
  const std::weak_ptr<RecentVips> was = first;
  first.reset();
  EXPECT_TRUE(was.expired());
  auto again = RecentVipsOfCloud("cloud-record", std::chrono::hours(1));
  EXPECT_EQ(again->size(), 0u);
  EXPECT_THAT(again->Young({"10.0.1.41"}), ElementsAre("10.0.1.41"));
}

constexpr size_t kMiB = size_t{1} << 20;

// What a listing gathers from its pages counts against its cloud's share of
// the reply memory: a listing whose records find no room stops reading and
// fails, naming itself and what it held (also in the log), and gives its
// room back; one that fits is read whole. Empty items of 7 bytes each make
// records of some 200 bytes.
TEST_F(AwsClientTest, AListingWhoseRecordsFindNoRoomFailsNamingItself) {
  LogCapture logs;
  const size_t before = aws::ReplyMemoryHeld();
  const size_t previous = aws::SetReplyMemoryBoundForTest(before + 32 * kMiB);
  absl::Cleanup restore = [previous] { aws::SetReplyMemoryBoundForTest(previous); };
  const auto previous_wait = aws::SetReplyRoomWaitForTest(std::chrono::milliseconds(100));
  absl::Cleanup restore_wait = [previous_wait] { aws::SetReplyRoomWaitForTest(previous_wait); };
  standin_->SetKeyFaults("AKIDCLIENT",
                         {.flood_action = "DescribeSubnets", .flood_pages = 8, .flood_items = 20000});
  auto listed = client_.GetSubnets("", {});
  ASSERT_FALSE(listed.ok()) << listed->size() << " subnets listed";
  EXPECT_TRUE(absl::IsResourceExhausted(listed.status())) << listed.status();
  const std::string text(listed.status().message());
  EXPECT_THAT(text, HasSubstr("listing DescribeSubnets failed: the records of its "));
  EXPECT_THAT(text, HasSubstr(" bytes, more than its cloud's replies may hold: RequestError: reply not read: "));
  EXPECT_THAT(text, HasSubstr(" pages read need "));
  EXPECT_TRUE(logs.Contains(google::GLOG_WARNING, text));
  EXPECT_LT(standin_->Requests("DescribeSubnets").size(), 8u) << "it read on after it had no room";
  EXPECT_EQ(aws::ReplyMemoryHeld(), before);

  standin_->SetKeyFaults("AKIDCLIENT",
                         {.flood_action = "DescribeSubnets", .flood_pages = 2, .flood_items = 20000});
  auto fits = client_.GetSubnets("", {});
  ASSERT_TRUE(fits.ok()) << fits.status();
  EXPECT_EQ(fits->size(), 40000u);
  EXPECT_EQ(aws::ReplyMemoryHeld(), before);
}

// A reply kept by another call of the cloud leaves less room than a MiB
// but far more than a small listing's records take: the listing is read
// whole instead of waiting for room no other call gives back, and leaves
// nothing held.
TEST_F(AwsClientTest, ASmallListingBesideAReplyThatFillsMostOfTheBoundIsRead) {
  const size_t before = aws::ReplyMemoryHeld();
  const size_t previous = aws::SetReplyMemoryBoundForTest(before + 8 * kMiB);
  absl::Cleanup restore = [previous] { aws::SetReplyMemoryBoundForTest(previous); };
  const auto previous_wait = aws::SetReplyRoomWaitForTest(std::chrono::milliseconds(100));
  absl::Cleanup restore_wait = [previous_wait] { aws::SetReplyRoomWaitForTest(previous_wait); };
  standin_->PadNext("DescribeVpcs", 8 * kMiB - 640 * 1024);
  aws::QueryParams p;
  aws::AddList(&p, "VpcId", {"vpc-1"});
  auto kept = client_.ec2()->Ec2("DescribeVpcs", p);
  ASSERT_TRUE(kept.ok()) << kept.status();
  const size_t left = before + 8 * kMiB - aws::ReplyMemoryHeld();
  ASSERT_GT(left, 256u * 1024) << "the kept reply leaves no room for the listing's page";
  ASSERT_LT(left, kMiB);

  auto listed = client_.GetSubnets("", {});
  ASSERT_TRUE(listed.ok()) << listed.status() << " (" << left << " bytes left)";
  EXPECT_EQ(listed->size(), 2u);
  kept = absl::UnknownError("let go");
  EXPECT_EQ(aws::ReplyMemoryHeld(), before);
}

// The resident memory's high-water mark since it was last reset.
size_t PeakRssBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// A listing keeps no token of the pages it read: 100 pages whose tokens
// are 1 MiB each are read whole, and the process's resident memory never
// grows by the tokens seen.
TEST_F(AwsClientTest, AListingKeepsNoTokenOfThePagesItRead) {
  std::ofstream("/proc/self/clear_refs") << "5";
  const size_t start = PeakRssBytes();
  ASSERT_GT(start, 0u);
  standin_->SetKeyFaults("AKIDCLIENT", {.flood_action = "DescribeSubnets",
                                        .flood_pages = 100,
                                        .flood_items = 1,
                                        .flood_token_bytes = kMiB});
  auto listed = client_.GetSubnets("", {});
  ASSERT_TRUE(listed.ok()) << listed.status();
  EXPECT_EQ(listed->size(), 100u);
  EXPECT_EQ(standin_->Requests("DescribeSubnets").size(), 100u);
  const size_t peak = PeakRssBytes();
  RecordProperty("peak_growth_mib", static_cast<int>((peak - std::min(peak, start)) / kMiB));
  EXPECT_LT(peak, start + 48 * kMiB) << "resident " << start / kMiB << " MiB before, " << peak / kMiB
                                     << " MiB at the peak";
}

}  // namespace
