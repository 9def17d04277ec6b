// SE records found through the database: first contact, cloud refresh (the
// east-west pass, owed to the SE's next stream), and a row with an empty
// cloud.
#include <algorithm>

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
  // No row tells the SE so, and the Subscribe that found the move opens its
  // stream only after it: the change is owed to the SE's streams to come,
  // as a change without a row is, until it shows it read it.
  EXPECT_TRUE(se->Owes());
  // (An SE this store vouches for at the current version, as after a Sync
  // made before the move.)
  se->MarkSynced(0);
  auto next = store_->Register("se-1", "next", store_->CurrVersion(), {});
  ASSERT_TRUE(next.ok()) << next.status();
  ASSERT_EQ(next->missed.size(), 1u);
  EXPECT_EQ(next->missed[0].notification->table(), "virtualservicese");
  EXPECT_EQ(next->missed[0].notification->uuid(), "vs-ew");
  EXPECT_FALSE(next->missed[0].notification->has_object());
  se->RemoveClient("next");

  // A row whose cloud is present and empty drops the record.
  ServiceEngine empty_cloud = MakeSeObject("se-1", "");
  ASSERT_TRUE(SaveSe(empty_cloud).ok());
  auto bad = store_->GetSe("se-1", true);
  EXPECT_EQ(bad.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(std::string(bad.status().message()).rfind("Bad pb in DB for se-1: ", 0), 0u) << bad.status();
  EXPECT_EQ(store_->FindSe("se-1"), nullptr);
}

// A record dropped (its row briefly had an empty cloud) and made again on
// the SE's next call knows every virtual service placed on its SE, not
// only the east-west ones; the streams of the dropped record end, so that
// the SE comes back to the new one.
TEST_F(SeDatastoreGetSe, RecordMadeAgainKeepsItsPlacements) {
  VirtualService vs = MakeVs("vs-p");
  VirtualServiceRuntime rt = MakeRuntime("vs-p", {{"se-1"}});
  ASSERT_TRUE(controller_->RecordDiff("VirtualService", "vs-p", nullptr, &vs).ok());
  ASSERT_TRUE(controller_->RecordDiff("VirtualServiceRuntime", "vs-p", nullptr, &rt).ok());
  ASSERT_TRUE(store_->PollOnce().ok());
  ASSERT_EQ(store_->CurrVersion(), controller_->NewestVersion());
  const std::vector<std::string> placed = {"vs-p"};

  ASSERT_TRUE(SaveSe(MakeSeObject("se-1", "cloud-1")).ok());
  auto first = store_->GetSe("se-1", true);
  ASSERT_TRUE(first.ok()) << first.status();
  EXPECT_EQ((*first)->GetVsUuids(), placed);
  auto old_client = (*first)->AddClient("old");

  ASSERT_TRUE(SaveSe(MakeSeObject("se-1", "")).ok());
  EXPECT_FALSE(store_->GetSe("se-1", true).ok());
  std::optional<absl::Status> why;
  ASSERT_EQ(old_client->errs.PopUntil(why, utils::Channel<absl::Status>::Clock::now(), {}),
            utils::ChannelStatus::kOk);
  EXPECT_EQ(why->code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ((*first)->ClientCount(), 0u);

  ASSERT_TRUE(SaveSe(MakeSeObject("se-1", "cloud-1")).ok());
  auto again = store_->GetSe("se-1", true);
  ASSERT_TRUE(again.ok()) << again.status();
  ASSERT_NE(again->get(), first->get());
  EXPECT_EQ((*again)->GetVsUuids(), placed);
  auto client = (*again)->AddClient("new");
  VirtualServiceRuntime rt2 = MakeRuntime("vs-p", {{"se-1", false, false, 4}});
  ASSERT_TRUE(controller_->RecordDiff("VirtualServiceRuntime", "vs-p", &rt, &rt2).ok());
  ASSERT_TRUE(store_->PollOnce().ok());
  NotificationList got = Drain(*client);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->table(), "virtualservicese");
  EXPECT_EQ(got[0]->uuid(), "vs-p");
  EXPECT_EQ(got[0]->version(), controller_->NewestVersion());

  // Moved to cloud-2 and back: the east-west service of cloud-2 comes and
  // goes; the placed one stays.
  ASSERT_TRUE(SaveSe(MakeSeObject("se-1", "cloud-2")).ok());
  ASSERT_TRUE(store_->GetSe("se-1", true).ok());
  std::vector<std::string> both = (*again)->GetVsUuids();
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (std::vector<std::string>{"vs-ew", "vs-p"}));
  ASSERT_TRUE(SaveSe(MakeSeObject("se-1", "cloud-1")).ok());
  ASSERT_TRUE(store_->GetSe("se-1", true).ok());
  EXPECT_EQ((*again)->GetVsUuids(), placed);
}

}  // namespace
}  // namespace kuv::controller::sedatastore
