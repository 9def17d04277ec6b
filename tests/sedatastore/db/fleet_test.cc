// A fleet of subscribed SEs over real gRPC: changes that reach every SE
// mixed with changes that reach one, each SE receiving each of its versions
// once and in order.
#include "tests/sedatastore/db/served_fixture.h"

namespace kuv::controller::sedatastore {
namespace {

constexpr int kFleet = 500;

class SeDatastoreFleet : public ServedSds {
 protected:
  void SetUp() override {
    ServedSds::SetUp();
    if (HasFatalFailure()) return;
    // SE fleet-i with virtual service vs-fleet-i of its own, all referring
    // to pool P.
    for (int i = 0; i < kFleet; ++i) {
      const std::string se_uuid = "fleet-" + std::to_string(i);
      ServiceEngine se = MakeSeObject(se_uuid, "cloud-1");
      auto saved = controller_->SaveThroughModel("ServiceEngine", se);
      ASSERT_TRUE(saved.ok()) << saved.status();
      ASSERT_TRUE(controller_->Put("serviceengine", se_uuid, &se).ok());
      VirtualService vs = MakeVs("vs-" + se_uuid, "pool-p");
      runtimes_.push_back(MakeRuntime(vs.uuid(), {{se_uuid}}));
      ASSERT_TRUE(controller_->Put("virtualservice", vs.uuid(), &vs, &runtimes_.back()).ok());
    }
  }

  // A change of fleet-i's runtime that only its view shows.
  int64_t MoveController(int i) {
    VirtualServiceRuntime next = runtimes_[i];
    next.set_controller_ip("10.0.0." + std::to_string(++moves_ % 250));
    EXPECT_TRUE(controller_->RecordDiff("VirtualServiceRuntime", next.uuid(), &runtimes_[i], &next).ok());
    runtimes_[i] = next;
    return controller_->NewestVersion();
  }

  std::vector<VirtualServiceRuntime> runtimes_;
  int moves_ = 0;
};

TEST_F(SeDatastoreFleet, EverySeGetsEachOfItsVersionsOnceInOrder) {
  SetUpStore();
  std::vector<std::unique_ptr<testing::SeDatastoreStandin::Stream>> streams;
  for (int i = 0; i < kFleet; ++i) streams.push_back(Se("fleet-" + std::to_string(i)).Subscribe(store().CurrVersion()));
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        for (int i = 0; i < kFleet; ++i) {
          if (store().FindSe("fleet-" + std::to_string(i))->ClientCount() != 1) return false;
        }
        return true;
      },
      std::chrono::seconds(60)));

  std::vector<std::vector<int64_t>> expected(kFleet);
  for (int round = 0; round < 10; ++round) {
    const int64_t all = UpdatePoolP(1).back();
    for (auto& e : expected) e.push_back(all);
    for (int k = 0; k < 7; ++k) {
      const int i = (round * 71 + k * 113) % kFleet;
      expected[i].push_back(MoveController(i));
    }
  }
  // A last change to all: the next thing each SE receives after its own,
  // so that nothing came twice or out of turn before it.
  const int64_t last = UpdatePoolP(1).back();
  for (auto& e : expected) e.push_back(last);

  for (int i = 0; i < kFleet; ++i) {
    SCOPED_TRACE("fleet-" + std::to_string(i));
    std::vector<SeDatastoreNotification> got = streams[i]->Take(expected[i].size(), std::chrono::seconds(30));
    std::vector<int64_t> versions;
    for (const auto& n : got) versions.push_back(n.version());
    ASSERT_EQ(versions, expected[i]);
    for (const auto& n : got) {
      if (n.table() == "virtualservicese") {
        EXPECT_EQ(n.uuid(), "vs-fleet-" + std::to_string(i));
        EXPECT_EQ(n.object().virtualservicese_object().virtual_service().uuid(), n.uuid());
      } else {
        EXPECT_EQ(n.table(), "pool");
        EXPECT_EQ(n.uuid(), "pool-p");
      }
    }
  }
}

}  // namespace
}  // namespace kuv::controller::sedatastore
