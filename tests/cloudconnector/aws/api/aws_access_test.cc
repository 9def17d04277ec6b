// Access to an AWS account and the inventory listings, against the local
// AWS stand-in: the credential chain, the access probe and what each
// listing keeps and leaves out.

#include "controller/cloudconnector/aws/api/aws_access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cloud_connector_message.pb.h"
#include "cloud_connector_rpc.pb.h"
#include "cloud_objects.pb.h"
#include "cloud_properties.pb.h"
#include "infra/paths.h"
#include "syserr.pb.h"
#include "system.pb.h"
#include "tests/support/aws_standin.h"
#include "tests/support/log_capture.h"
#include "vi_mgr_common.pb.h"
#include "vi_mgr_runtime.pb.h"

namespace {

namespace aws = kuv::controller::cloudconnector::aws;
namespace cc = kuv::controller::cloudconnector;
using kuv::testing::AwsStandin;
using kuv::testing::LogCapture;
using ::testing::ElementsAre;

class AwsAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    standin_ = AwsStandin::Start("us-west-2", &error);
    ASSERT_NE(standin_, nullptr) << error;
    standin_->AddKey("AKIDBASE", "base-secret");
    standin_->SetRole({"worker-role", "ASIAROLE", "role-secret", "role-token", "2026-12-18T07:00:00Z"});
    standin_->WithState([](AwsStandin::State& s) {
      s.vpcs.push_back({"vpc-1", "10.0.0.0/16", "default"});
      s.subnets.push_back({"subnet-a", "vpc-1", "10.0.3.0/24", "us-west-2a", "available", {{"Name", "Zeta"}}});
      s.subnets.push_back({"subnet-b", "vpc-1", "10.0.1.0/24", "us-west-2b", "available", {{"Name", "alpha"}}});
      s.subnets.push_back({"subnet-c", "vpc-1", "10.0.2.0/24", "us-west-2a", "available", {}});
      s.subnets.push_back({"subnet-x", "vpc-2", "10.1.0.0/24", "us-west-2a", "available", {}});
      // subnet-a explicitly on a table with a default route to an internet
      // gateway; subnet-b and subnet-c on the main table (NAT only).
      s.route_tables.push_back({"rtb-main", "vpc-1", {{true, ""}}, {{"0.0.0.0/0", "nat-1"}}});
      s.route_tables.push_back({"rtb-pub", "vpc-1", {{false, "subnet-a"}}, {{"0.0.0.0/0", "igw-1"}}});
      s.route_tables.push_back({"rtb-loose", "vpc-1", {}, {{"0.0.0.0/0", "igw-2"}}});
      s.enis.push_back({"eni-1", "subnet-b", "vpc-1", "", "02:00:00:00:01:01", "10.0.1.5", {"10.0.1.6"}, {}});
      s.enis.push_back({"eni-2", "subnet-c", "vpc-1", "", "02:00:00:00:01:02", "10.0.2.5", {}, {}});
      s.enis.push_back({"eni-3", "subnet-b", "vpc-1", "", "02:00:00:00:01:03", "10.0.1.9", {}, {}});
      s.instances.push_back({"i-web", "vpc-1", "us-west-2b", 16, {{"Name", "Web"}}, {"eni-1", "eni-2"}, {}});
      s.instances.push_back({"i-db", "vpc-1", "us-west-2a", 80, {}, {"eni-2"}, {}});
      s.instances.push_back({"i-se", "vpc-1", "us-west-2b", 16, {{"KUVCLOUD_UUID", "cloud-1"}}, {"eni-3"}, {}});
      s.groups.push_back({"sg-app", "app", "application servers", "vpc-1", {{"Name", "App SG"}}, {}});
      s.groups.push_back({"sg-se", "kuv-se-i-se", "Kuv SE SG auto-created at 2026", "vpc-1", {}, {}});
      s.groups.push_back({"sg-other", "other", "other vpc", "vpc-2", {}, {}});
    });
    options_.ca_file = standin_->ca_file();
    options_.backoff_base = std::chrono::milliseconds(1);
    options_.ec2 = {"https", "127.0.0.1", standin_->port()};
    options_.sts = {"https", "127.0.0.1", standin_->port()};
    options_.metadata = {"http", "127.0.0.1", standin_->metadata_port()};
    cfg_.set_region("us-west-2");
    cfg_.set_vpc_id("vpc-1");
  }

  int MetadataRequests() const {
    int n = 0;
    for (const auto& r : standin_->Requests()) n += r.face == "metadata";
    return n;
  }

  cc::AwsClient Client() {
    cfg_.set_access_key_id("AKIDBASE");
    cfg_.set_secret_access_key("base-secret");
    auto access = cc::awsTryAccess(cfg_, nullptr, options_);
    EXPECT_TRUE(access.ok) << access.error;
    return access.client ? *access.client : cc::AwsClient();
  }

  std::unique_ptr<AwsStandin> standin_;
  cc::AwsAccessOptions options_;
  AwsConfiguration cfg_;
};

TEST_F(AwsAccessTest, BothKeysNeverAskTheMetadataService) {
  cfg_.set_access_key_id("AKIDBASE");
  cfg_.set_secret_access_key("base-secret");
  cfg_.set_use_iam_roles(true);  // makes no difference
  auto access = cc::awsTryAccess(cfg_, nullptr, options_);
  ASSERT_TRUE(access.ok) << access.error;
  EXPECT_EQ(access.expiry, std::chrono::system_clock::time_point());
  EXPECT_EQ(MetadataRequests(), 0);
  auto probe = standin_->Requests("DescribeVpcs");
  ASSERT_EQ(probe.size(), 1u);
  EXPECT_EQ(probe[0].Param("VpcId.1"), "vpc-1");
  EXPECT_EQ(probe[0].access_key_id, "AKIDBASE");
}

TEST_F(AwsAccessTest, OneKeyMissingUsesTheRoleDocument) {
  cfg_.set_access_key_id("AKIDBASE");  // the secret is missing
  auto access = cc::awsTryAccess(cfg_, nullptr, options_);
  ASSERT_TRUE(access.ok) << access.error;
  EXPECT_GT(MetadataRequests(), 0);
  auto probe = standin_->Requests("DescribeVpcs");
  ASSERT_EQ(probe.size(), 1u);
  EXPECT_EQ(probe[0].access_key_id, "ASIAROLE");
  EXPECT_EQ(probe[0].Header("x-amz-security-token"), "role-token");
  EXPECT_TRUE(probe[0].signature_ok);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(access.expiry), 1797577200);  // 07:00:00Z
}

TEST_F(AwsAccessTest, AssumedRoleCarriesTheExpiryOfSts) {
  standin_->SetAssumedRole("arn:aws:iam::1:role/cross",
                           {"ASIACROSS", "cross-secret", "cross-token", "2026-12-18T05:30:00Z"});
  cfg_.set_access_key_id("AKIDBASE");
  cfg_.set_secret_access_key("base-secret");
  cfg_.set_iam_assume_role("arn:aws:iam::1:role/cross");
  auto access = cc::awsTryAccess(cfg_, nullptr, options_);
  ASSERT_TRUE(access.ok) << access.error;
  EXPECT_EQ(std::chrono::system_clock::to_time_t(access.expiry), 1797571800);
  auto sts = standin_->Requests("AssumeRole");
  ASSERT_EQ(sts.size(), 1u);
  EXPECT_EQ(sts[0].Param("RoleSessionName"), "kuv-xaccess");
  EXPECT_EQ(sts[0].access_key_id, "AKIDBASE");
  EXPECT_EQ(standin_->Requests("DescribeVpcs")[0].access_key_id, "ASIACROSS");
}

TEST_F(AwsAccessTest, StsFailureGoesOnWithTheBaseCredentials) {
  cfg_.set_access_key_id("AKIDBASE");
  cfg_.set_secret_access_key("base-secret");
  cfg_.set_iam_assume_role("arn:aws:iam::1:role/unknown");
  LogCapture logs;
  auto access = cc::awsTryAccess(cfg_, nullptr, options_);
  ASSERT_TRUE(access.ok) << access.error;
  EXPECT_TRUE(logs.Contains(google::GLOG_ERROR, "AccessDenied: "));
  EXPECT_EQ(standin_->Requests("DescribeVpcs")[0].access_key_id, "AKIDBASE");
  EXPECT_EQ(access.expiry, std::chrono::system_clock::time_point());
}

TEST_F(AwsAccessTest, ProbeFailureReturnsNoClient) {
  cfg_.set_access_key_id("AKIDBASE");
  cfg_.set_secret_access_key("base-secret");
  cfg_.set_vpc_id("vpc-missing");
  auto access = cc::awsTryAccess(cfg_, nullptr, options_);
  EXPECT_FALSE(access.ok);
  EXPECT_EQ(access.client, nullptr);
  EXPECT_EQ(aws::ErrorCode(access.error), "InvalidVpcID.NotFound");
}

TEST_F(AwsAccessTest, NetworksSortedSearchedAndFipCapable) {
  cc::AwsClient client = Client();
  cc_nw_runtime_req req;
  req.set_tenant_uuid("admin");
  cc_nw_runtime_rsp all;
  ASSERT_TRUE(cc::GetNetworks(req, "vpc-1", client, CLOUD_AWS, nullptr, &all).ok());
  EXPECT_EQ(all.ret_status(), SYSERR_SUCCESS);
  std::vector<std::string> names;
  for (const auto& nw : all.nwruntime()) names.push_back(nw.name());
  // Named ones by lowered name; a named and an unnamed one by CIDR.
  EXPECT_THAT(names, ElementsAre("alpha", "subnet-c", "Zeta"));
  for (const auto& nw : all.nwruntime()) EXPECT_TRUE(nw.ip_subnet(0).fip_available());
  EXPECT_EQ(all.nwruntime(0).ip_subnet(0).prefix().mask(), 24);
  EXPECT_EQ(all.nwruntime(0).ip_subnet(0).prefix().ip_addr().addr(), "10.0.1.0");

  req.set_fip_capable(true);
  cc_nw_runtime_rsp fip;
  ASSERT_TRUE(cc::GetNetworks(req, "vpc-1", client, CLOUD_AWS, nullptr, &fip).ok());
  ASSERT_EQ(fip.nwruntime_size(), 1);
  EXPECT_EQ(fip.nwruntime(0).uuid(), "subnet-a");

  cc_nw_runtime_req search;
  search.set_tenant_uuid("admin");
  search.set_search("ALP");
  cc_nw_runtime_rsp found;
  ASSERT_TRUE(cc::GetNetworks(search, "vpc-1", client, CLOUD_AWS, nullptr, &found).ok());
  ASSERT_EQ(found.nwruntime_size(), 1);
  EXPECT_EQ(found.nwruntime(0).uuid(), "subnet-b");

  standin_->FailNext("DescribeSubnets", 1, "UnauthorizedOperation", 403);
  cc_nw_runtime_rsp denied;
  EXPECT_FALSE(cc::GetNetworks(search, "vpc-1", client, CLOUD_AWS, nullptr, &denied).ok());
  EXPECT_EQ(denied.ret_status(), SYSERR_CC_AGENT_ACCESSERR);
  EXPECT_EQ(denied.ret_string(), "UnauthorizedOperation: injected");
}

TEST_F(AwsAccessTest, VmsLeaveOutSesAndKeepTheTargetsInterfaces) {
  cc::AwsClient client = Client();
  cc_vm_runtime_req req;
  req.set_tenant_uuid("admin");
  cc_vm_runtime_rsp all;
  ASSERT_TRUE(cc::GetVms(req, "vpc-1", client, CLOUD_AWS, nullptr, &all).ok());
  ASSERT_EQ(all.vmruntime_size(), 2);
  EXPECT_EQ(all.vmruntime(0).uuid(), "i-db");  // unnamed pairs by id
  EXPECT_EQ(all.vmruntime(0).powerstate(), "poweredOff");
  EXPECT_EQ(all.vmruntime(1).name(), "Web");
  EXPECT_EQ(all.vmruntime(1).powerstate(), "poweredOn");
  ASSERT_EQ(all.vmruntime(1).guest_nic_size(), 2);
  EXPECT_EQ(all.vmruntime(1).guest_nic(0).network_name(), "alpha");
  EXPECT_EQ(all.vmruntime(1).guest_nic(1).network_name(), "subnet-c");
  EXPECT_EQ(all.vmruntime(1).guest_nic(0).guest_ip_size(), 2);
  EXPECT_EQ(all.vmruntime(1).guest_nic(0).guest_ip(0).prefix().mask(), 32);
  // Each subnet looked up once per call.
  EXPECT_EQ(standin_->Requests("DescribeSubnets").size(), 2u);

  cc_vm_runtime_req target = req;
  target.set_network_uuid("subnet-b");
  cc_vm_runtime_rsp only;
  ASSERT_TRUE(cc::GetVms(target, "vpc-1", client, CLOUD_AWS, nullptr, &only).ok());
  ASSERT_EQ(only.vmruntime_size(), 1);
  EXPECT_EQ(only.vmruntime(0).guest_nic_size(), 1);
  target.set_nw_nics_only(false);
  cc_vm_runtime_rsp every_nic;
  ASSERT_TRUE(cc::GetVms(target, "vpc-1", client, CLOUD_AWS, nullptr, &every_nic).ok());
  EXPECT_EQ(every_nic.vmruntime(0).guest_nic_size(), 2);

  cc_vm_runtime_req by_name = req;
  by_name.set_network_name("10.9.9.0/24");
  cc_vm_runtime_rsp none;
  ASSERT_TRUE(cc::GetVms(by_name, "vpc-1", client, CLOUD_AWS, nullptr, &none).ok());
  EXPECT_EQ(none.ret_status(), SYSERR_SUCCESS);
  EXPECT_EQ(none.vmruntime_size(), 0);

  cc_vm_runtime_req search = req;
  search.set_search("10.0.1.6");
  cc_vm_runtime_rsp hit;
  ASSERT_TRUE(cc::GetVms(search, "vpc-1", client, CLOUD_AWS, nullptr, &hit).ok());
  ASSERT_EQ(hit.vmruntime_size(), 1);
  EXPECT_EQ(hit.vmruntime(0).uuid(), "i-web");
}

TEST_F(AwsAccessTest, ZonesAndSecurityGroups) {
  cc::AwsClient client = Client();
  cc_zone_rsp zones;
  ASSERT_TRUE(cc::GetZones(cc_zone_req(), client, nullptr, &zones).ok());
  ASSERT_EQ(zones.zones_size(), 2);
  EXPECT_EQ(zones.zones(0).name(), "us-west-2a");
  EXPECT_TRUE(zones.zones(1).available());

  cc_securitygroup_req req;
  req.set_tenant_uuid("admin");
  cc_securitygroup_rsp groups;
  ASSERT_TRUE(cc::GetSecuritygroups(req, "vpc-1", client, nullptr, &groups).ok());
  ASSERT_EQ(groups.securitygroups_size(), 1);
  EXPECT_EQ(groups.securitygroups(0).id(), "sg-app");
  EXPECT_EQ(groups.securitygroups(0).se_tag(), "App SG");
  EXPECT_EQ(groups.securitygroups(0).description(), "application servers");
}

TEST_F(AwsAccessTest, RouteTableView) {
  cc::AwsClient client = Client();
  std::vector<aws::Subnet> subnets(3);
  subnets[0].subnet_id = "subnet-a";
  subnets[1].subnet_id = "subnet-b";
  subnets[2].subnet_id = "subnet-c";
  auto view = cc::GetRtables("vpc-1", client, subnets);
  ASSERT_TRUE(view.main.has_value());
  EXPECT_EQ(view.main->route_table_id, "rtb-main");
  ASSERT_TRUE(view.igw.has_value());
  EXPECT_EQ(view.igw->route_table_id, "rtb-pub");  // rtb-loose has no association
  EXPECT_THAT(view.associations["rtb-main"], ElementsAre("subnet-b", "subnet-c"));
  EXPECT_THAT(view.associations["rtb-pub"], ElementsAre("subnet-a"));
  EXPECT_EQ(view.tables.count("rtb-loose"), 0u);
  EXPECT_TRUE(cc::isFipAvailable(subnets[0], view));
  EXPECT_FALSE(cc::isFipAvailable(subnets[1], view));

  standin_->FailNext("DescribeRouteTables", 1, "UnauthorizedOperation", 403);
  auto empty = cc::GetRtables("vpc-1", client, subnets);
  EXPECT_FALSE(empty.main.has_value());
  EXPECT_TRUE(empty.associations.empty());
}

class FlavorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::path(::testing::TempDir()) / ("kuv-flavors-" + std::to_string(::getpid()));
    const auto dir = root_ / "opt/kuv/python/bin/cloud_connector/aws/data";
    std::filesystem::create_directories(dir);
    kuv::infra::SetRootPrefixForTest(root_.string());
    std::ofstream(dir / "instances.json") << R"([
      {"instance_type": "T2.Medium", "generation": "current", "memory": 3.75, "vCPU": 2,
       "pricing": {"us-west-2": {"linux": {}}}, "vpc": {"max_enis": 3, "ips_per_eni": 6}},
      {"instance_type": "t2.nano", "generation": "current", "memory": 0.5, "vCPU": 1,
       "pricing": {"us-west-2": {"linux": {}}}},
      {"instance_type": "m3.medium", "generation": "previous", "memory": 3.75, "vCPU": 1,
       "pricing": {"us-west-2": {"linux": {}}}, "storage": {"size": 4}},
      {"instance_type": "m3.large", "generation": "previous", "memory": 7.5, "vCPU": 2,
       "pricing": {"us-west-2": {"linux": {}}}, "storage": {"size": 32}},
      {"instance_type": "c4.large", "generation": "current", "memory": 3.75, "vCPU": 2,
       "pricing": {"us-west-2": {"mswin": {}}}},
      {"instance_type": "r4.large", "generation": "current", "memory": "15", "vCPU": 2,
       "pricing": {"us-west-2": {"linux": {}}}},
      {"instance_type": "c5.large", "generation": "current", "memory": 4, "vCPU": 2,
       "pricing": {"us-west-2": {"linux": {}}}, "storage": null}
    ])";
  }
  void TearDown() override {
    kuv::infra::SetRootPrefixForTest("");
    std::filesystem::remove_all(root_);
  }
  std::vector<std::string> Names(const cc_flavor_req& req, const std::string& tenancy) {
    cc_flavor_rsp rsp;
    EXPECT_TRUE(cc::GetFlavors(req, tenancy, "us-west-2", nullptr, &rsp).ok());
    std::vector<std::string> out;
    for (const auto& f : rsp.flavors()) out.push_back(f.name());
    return out;
  }
  std::filesystem::path root_;
};

TEST_F(FlavorTest, FitTypesOfTheRegionAndGeneration) {
  cc_flavor_req req;
  cc_flavor_rsp rsp;
  ASSERT_TRUE(cc::GetFlavors(req, "default", "us-west-2", nullptr, &rsp).ok());
  ASSERT_EQ(rsp.flavors_size(), 2);
  EXPECT_EQ(rsp.flavors(0).id(), "t2.medium");
  EXPECT_EQ(rsp.flavors(0).ram_mb(), 3072u);
  EXPECT_EQ(rsp.flavors(0).vcpus(), 2u);
  EXPECT_EQ(rsp.flavors(0).max_nics(), 3u);
  EXPECT_EQ(rsp.flavors(0).max_ips_per_nic(), 6u);
  EXPECT_TRUE(rsp.flavors(0).public_());
  EXPECT_EQ(rsp.flavors(1).id(), "c5.large");

  req.set_generation("");
  EXPECT_THAT(Names(req, "default"), ElementsAre("t2.medium", "m3.large", "c5.large"));  // m3.medium's disk is small
  req.set_search("t2");
  EXPECT_THAT(Names(req, "default"), ElementsAre("t2.medium"));
  // Dedicated tenancy searches "2".
  EXPECT_THAT(Names(req, "dedicated"), ElementsAre("t2.medium"));
  req.set_search("m3|c5");
  EXPECT_THAT(Names(req, "default"), ElementsAre("m3.large", "c5.large"));
}

TEST_F(FlavorTest, FileReadOnEveryCallAndItsFailure) {
  cc_flavor_req req;
  EXPECT_EQ(Names(req, "default").size(), 2u);
  std::ofstream(root_ / "opt/kuv/python/bin/cloud_connector/aws/data/instances.json") << "{not json";
  cc_flavor_rsp rsp;
  EXPECT_FALSE(cc::GetFlavors(req, "default", "us-west-2", nullptr, &rsp).ok());
  EXPECT_EQ(rsp.ret_status(), SYSERR_CC_AGENT_ACCESSERR);
  EXPECT_EQ(rsp.flavors_size(), 0);
}

}  // namespace
