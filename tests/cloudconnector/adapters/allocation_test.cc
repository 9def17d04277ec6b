// The VIP allocation with the datastore behind it: the virtual services'
// addresses come from the real stores, EC2 from the local AWS stand-in.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/cloudconnector/aws/api/aws_client.h"
#include "controller/cloudconnector/datastore_client.h"
#include "tests/cloudconnector/adapters/fixture.h"
#include "tests/support/aws_standin.h"

namespace kuv::cc_adapters_test {
namespace {

namespace aws = controller::cloudconnector::aws;
using controller::cloudconnector::AwsClient;
using controller::cloudconnector::DatastoreClientImpl;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class AllocationTest : public Stack {
 protected:
  void SetUp() override {
    Stack::SetUp();
    std::string error;
    aws_ = testing::AwsStandin::Start("us-west-2", &error);
    ASSERT_NE(aws_, nullptr) << error;
    aws_->AddKey("AKIDADAPTERS", "adapters-secret");
    aws_->WithState([](testing::AwsStandin::State& s) {
      s.vpcs.push_back({"vpc-1", "10.0.0.0/16", "default"});
      s.subnets.push_back({"subnet-1", "vpc-1", "10.0.1.0/24", "us-west-2a", "available", {}});
      s.enis.push_back({"eni-park", "subnet-1", "vpc-1", "parking", "02:00:00:00:00:01", "10.0.1.10",
                        {"10.0.1.20", "10.0.1.21"}, {}});
    });
    aws::ApiOptions o;
    o.region = "us-west-2";
    o.ca_file = aws_->ca_file();
    o.backoff_base = std::chrono::milliseconds(1);
    o.ec2 = {"https", "127.0.0.1", aws_->port()};
    ec2_.SetEc2Svc(std::make_shared<aws::AwsApi>(o, aws::Credentials{"AKIDADAPTERS", "adapters-secret", "", {}}));

    // 10.0.1.21 is parked for a virtual service of another cloud; 10.0.1.20
    // is stale.
    ::VirtualService vs;
    vs.set_uuid("vs-1");
    vs.set_name("vs-1");
    vs.set_tenant_uuid("admin");
    vs.set_cloud_uuid("cloud-other");
    auto* ip = vs.add_vip()->mutable_ip_address();
    ip->set_addr("10.0.1.21");
    ip->set_type(::V4);
    Put("virtualservice", "vs-1", &vs, nullptr);
  }

  std::vector<std::string> Parked() const {
    for (const auto& e : aws_->Snapshot().enis) {
      if (e.id == "eni-park") return e.secondary_ips;
    }
    return {};
  }

  std::unique_ptr<testing::AwsStandin> aws_;
  AwsClient ec2_;
  DatastoreClientImpl ds_client_{*ds_};
};

TEST_F(AllocationTest, StaleParkedAddressesGoVirtualServiceOnesStay) {
  auto got = ec2_.AllocatePrivateVips("eni-park", 1, ds_client_);
  ASSERT_TRUE(got.ok()) << got.status();
  ASSERT_EQ(got->size(), 1u);
  const auto unassigned = aws_->Requests("UnassignPrivateIpAddresses");
  ASSERT_EQ(unassigned.size(), 1u);
  EXPECT_EQ(unassigned[0].Param("PrivateIpAddress.1"), "10.0.1.20");
  EXPECT_FALSE(unassigned[0].HasParam("PrivateIpAddress.2"));
  EXPECT_THAT(Parked(), UnorderedElementsAre("10.0.1.21", (*got)[0]));
}

// The virtual services cannot be listed: no parked address is taken for
// stale, and the allocation reports the failure.
TEST_F(AllocationTest, AFailedListingUnassignsNothing) {
  BreakObjectStore();
  auto got = ec2_.AllocatePrivateVips("eni-park", 1, ds_client_);
  MendObjectStore();
  EXPECT_FALSE(got.ok());
  EXPECT_THAT(aws_->Requests("UnassignPrivateIpAddresses"), IsEmpty());
  EXPECT_EQ(Parked().size(), 3u);  // both parked ones and the new one
}

}  // namespace
}  // namespace kuv::cc_adapters_test
