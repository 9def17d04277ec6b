// SE records found through the database: first contact, cloud refresh, the
// east-west pass and a row with an empty cloud.
#include "cloud_objects.pb.h"
#include "tests/sedatastore/db/sds_fixture.h"

namespace kuv::controller::sedatastore {
namespace {

class SeDatastoreGetSe : public SdsTest {
 protected:
  void SetUp() override {
    SdsTest::SetUp();
    if (HasFatalFailure()) return;
    Sql("TRUNCATE \"api_serviceengine\"");
    for (const char* uuid : {"cloud-1", "cloud-2"}) {
      Cloud cloud;
      cloud.set_uuid(uuid);
      cloud.set_name(uuid);
      cloud.set_tenant_uuid("admin");
      cloud.set_vtype(CLOUD_NONE);
      auto saved = controller_->SaveThroughModel("Cloud", cloud);
      ASSERT_TRUE(saved.ok()) << saved.status();
    }
    // An east-west virtual service in cloud-2, placed on no SE.
    VirtualService ew = MakeVs("vs-ew", "", {"v"});
    ew.set_east_west_placement(true);
    ew.set_cloud_uuid("cloud-2");
    VirtualServiceRuntime rt = MakeRuntime("vs-ew", {});
    ASSERT_TRUE(controller_->Put("virtualservice", "vs-ew", &ew, &rt).ok());
    ASSERT_TRUE(MakeStore().SetupWithoutWatcher().ok());
  }
  absl::Status SaveSe(ServiceEngine se) {
    auto saved = controller_->SaveThroughModel("ServiceEngine", se);
    return saved.ok() ? absl::OkStatus() : saved.status();
  }
};

TEST_F(SeDatastoreGetSe, FirstContactRefreshAndEmptyCloud) {
  // No row: code 3 every time.
  for (int i = 0; i < 2; ++i) {
    auto missing = store_->GetSe("se-9", true);
    EXPECT_EQ(missing.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(missing.status().message(), "record not found");
  }
  ASSERT_TRUE(SaveSe(MakeSeObject("se-1", "cloud-1")).ok());
  auto first = store_->GetSe("se-1", true);
  ASSERT_TRUE(first.ok()) << first.status();
  Se* se = first->get();
  auto client = se->AddClient("c");
  EXPECT_EQ(se->GetCloudUuid(), "cloud-1");
  EXPECT_TRUE(se->GetVsUuids().empty());

  // Moved to cloud-2: the east-west virtual service of that cloud is
  // evaluated at once and sent at version 0.
  ASSERT_TRUE(SaveSe(MakeSeObject("se-1", "cloud-2")).ok());
  // Without refresh the record answers from memory.
  EXPECT_EQ((*store_->GetSe("se-1", false))->GetCloudUuid(), "cloud-1");
  ASSERT_TRUE(store_->GetSe("se-1", true).ok());
  EXPECT_EQ(se->GetCloudUuid(), "cloud-2");
  NotificationList got = Drain(*client);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->table(), "virtualservicese");
  EXPECT_EQ(got[0]->uuid(), "vs-ew");
  EXPECT_EQ(got[0]->version(), 0);
  EXPECT_EQ(se->GetVsUuids(), std::vector<std::string>{"vs-ew"});

  // A row whose cloud is present and empty drops the record.
  ServiceEngine empty_cloud = MakeSeObject("se-1", "");
  ASSERT_TRUE(SaveSe(empty_cloud).ok());
  auto bad = store_->GetSe("se-1", true);
  EXPECT_EQ(bad.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(std::string(bad.status().message()).rfind("Bad pb in DB for se-1: ", 0), 0u) << bad.status();
  EXPECT_EQ(store_->FindSe("se-1"), nullptr);
}

}  // namespace
}  // namespace kuv::controller::sedatastore
