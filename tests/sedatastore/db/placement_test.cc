// The placement view of a virtual service for an SE, and the records'
// reaction to a rebuilt view.
#include <signal.h>

#include <atomic>
#include <future>
#include <thread>

#include "infra/diff.h"
#include "tests/sedatastore/db/sds_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/frozen.h"

namespace kuv::controller::sedatastore {
namespace {

// Builds placement views from hand-made virtual services and runtimes and checks who gets one,
// what it counts, when a change is sent and how the cluster uuid is looked up. The fixture stores
// one "cluster" object and points the lookup at that datastore, so a view can carry "cluster-1".
// The first tests call MakeVsSe or a single SE record directly; the last drives a whole store
// through ApplyDiff. Lookup results outlive a single view, so tests that count lookups call
// ResetClusterUuidForTest before they expect a fresh one.
class SeDatastorePlacement : public SdsTest {
 protected:
  void SetUp() override {
    SdsTest::SetUp();
    // A failed ASSERT in the base SetUp only leaves that function, so without this check the lines
    // below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    Tenant cluster;
    cluster.set_uuid("cluster-1");
    cluster.set_name("cluster");
    ASSERT_TRUE(controller_->Put("cluster", "cluster-1", &cluster).ok());
    SetClusterDatastoreSource(Options().datastore);
  }
  // Takes the value without checking the status, so a record that can't be made ends the test here
  // instead of returning null.
  static std::unique_ptr<Se> MakeRecord(const std::string& uuid, const std::string& cloud) {
    ServiceEngine pb = MakeSeObject(uuid, cloud);
    return std::move(Se::Make(&pb).value());
  }
};

TEST_F(SeDatastorePlacement, Table) {
  struct Case {
    const char* name;
    VirtualService vs;
    VirtualServiceRuntime rt;
    bool for_se;  // the view for se-1 in cloud-1, else for no SE
    bool placed;
    // Runs only when there is a view; cases that expect none leave it null.
    std::function<void(const VirtualServiceSe&)> check;
  };
  // With set_cloud false the cloud field stays unset, and the cloud argument is ignored.
  auto east_west = [](std::string cloud, bool set_cloud) {
    VirtualService vs = MakeVs("vs-1", "", {"first", "second"});
    vs.set_east_west_placement(true);
    if (set_cloud) vs.set_cloud_uuid(cloud);
    return vs;
  };
  // se-1 is listed under both VIPs, "0" and "1", and only "1" is marked for delete, so the view
  // shows which of the two was used.
  VirtualServiceRuntime two_vips = MakeRuntime("vs-1", {{"se-1"}, {"se-x"}}, "0");
  AddVipRuntime(two_vips, "1", {{"se-1"}})->set_marked_for_delete(true);
  // Port and db without an ip; the copy below differs only by its ip, so the two cases isolate
  // what the ip decides.
  VirtualServiceRuntime redis = MakeRuntime("vs-1", {{"se-1"}});
  redis.set_redis_port(5000);
  redis.set_redis_db(3);
  VirtualServiceRuntime with_redis = redis;
  with_redis.set_redis_ip("10.0.0.1");
  VirtualService vh_child = MakeVs("vs-1", "", {"other"});
  vh_child.set_type(VS_TYPE_VH_CHILD);

  const std::vector<Case> cases = {
      {"a standby SE gets the view but is not counted", MakeVs("vs-1"),
       MakeRuntime("vs-1", {{.se_uuid = "se-1", .standby = true}, {"se-2"}}), true, true,
       [](const VirtualServiceSe& v) {
         // Only se-2 counts, with the 2 vcpus an unset value stands for; the list still names both
         // SEs.
         EXPECT_EQ(v.total_ses(), 1u);
         EXPECT_EQ(v.total_vcpus(), 2u);
         EXPECT_EQ(v.se_list_size(), 2);
       }},
      {"an unset vcpus counts 2; delete_in_progress counts nothing but its VIP", MakeVs("vs-1"),
       MakeRuntime("vs-1", {{.se_uuid = "se-1", .vcpus = 4}, {"se-2"}, {.se_uuid = "se-3", .deleting = true, .vcpus = 8}}), true, true,
       [](const VirtualServiceSe& v) {
         // se-1 gives 4 and se-2 the default 2, so 6; the 8 of se-3, which is being deleted, stay
         // out.
         EXPECT_EQ(v.total_ses(), 2u);
         EXPECT_EQ(v.total_vcpus(), 6u);
         EXPECT_EQ(v.total_vips(), 1u);
       }},
      {"the later of two VIP runtimes wins", MakeVs("vs-1", "", {"0", "1"}), two_vips, true, true,
       [](const VirtualServiceSe& v) {
         ASSERT_EQ(v.virtual_service().vip_size(), 1);
         EXPECT_EQ(v.virtual_service().vip(0).vip_id(), "1");
         // The list comes from VIP "1" alone, while the totals below span both VIPs: 2 entries
         // plus 1 make 3, with se-1 counted twice.
         EXPECT_EQ(v.se_list_size(), 1);
         EXPECT_TRUE(v.marked_for_delete());
         EXPECT_EQ(v.total_vips(), 2u);
         EXPECT_EQ(v.total_ses(), 3u);
       }},
      {"not listed: not placed", MakeVs("vs-1"), MakeRuntime("vs-1", {{"se-2"}}), true, false, nullptr},
      {"east-west in the SE's cloud: first VIP, no SE list", east_west("cloud-1", true),
       MakeRuntime("vs-1", {{"se-2"}}), true, true,
       [](const VirtualServiceSe& v) {
         // The runtime lists only se-2, yet se-1 gets the view: for east-west the cloud decides,
         // not the SE list.
         ASSERT_EQ(v.virtual_service().vip_size(), 1);
         EXPECT_EQ(v.virtual_service().vip(0).vip_id(), "first");
         EXPECT_EQ(v.se_list_size(), 0);
         EXPECT_FALSE(v.has_marked_for_delete());
       }},
      {"east-west in another cloud: not placed", east_west("cloud-2", true), MakeRuntime("vs-1", {{"se-1"}}), true,
       false, nullptr},
      {"east-west without cloud is Default-Cloud's only", east_west("", false), MakeRuntime("vs-1", {{"se-1"}}), true,
       false, nullptr},
      {"a VH child without matching VIP keeps its VIP list", vh_child, MakeRuntime("vs-1", {{"se-1"}}), true, true,
       [](const VirtualServiceSe& v) {
         ASSERT_EQ(v.virtual_service().vip_size(), 1);
         EXPECT_EQ(v.virtual_service().vip(0).vip_id(), "other");
       }},
      {"a normal one without matching VIP is not placed", MakeVs("vs-1", "", {"other"}),
       MakeRuntime("vs-1", {{"se-1"}}), true, false, nullptr},
      {"an empty redis_ip drops the redis triple", MakeVs("vs-1"), redis, true, true,
       [](const VirtualServiceSe& v) {
         EXPECT_FALSE(v.has_redis_ip());
         EXPECT_FALSE(v.has_redis_port());
         EXPECT_FALSE(v.has_redis_db());
       }},
      {"a set redis_ip keeps the triple", MakeVs("vs-1"), with_redis, true, true,
       [](const VirtualServiceSe& v) {
         EXPECT_EQ(v.redis_ip(), "10.0.0.1");
         EXPECT_EQ(v.redis_port(), 5000);
         EXPECT_EQ(v.redis_db(), 3);
         EXPECT_EQ(v.cluster_uuid(), "cluster-1");
       }},
      {"for no SE: every SE list, no per-VIP values", MakeVs("vs-1", "", {""}), two_vips, false, true,
       [](const VirtualServiceSe& v) {
         // Two entries of VIP "0" and one of VIP "1", joined without removing the repeated se-1.
         EXPECT_EQ(v.se_list_size(), 3);
         EXPECT_FALSE(v.has_marked_for_delete());
         EXPECT_FALSE(v.has_first_se_assigned_time());
       }},
  };
  auto se = MakeRecord("se-1", "cloud-1");
  for (const Case& c : cases) {
    // Copied before the call, so that the comparison at the end of the loop shows whether building
    // the view, which trims VIPs, touched its input.
    const VirtualService vs_before = c.vs;
    auto view = MakeVsSe(&c.vs, &c.rt, nullptr, c.for_se ? se.get() : nullptr);
    EXPECT_EQ(view != nullptr, c.placed) << c.name;
    if (view != nullptr && c.check) {
      SCOPED_TRACE(c.name);
      c.check(*view);
    }
    EXPECT_EQ(c.vs.SerializeAsString(), vs_before.SerializeAsString()) << c.name << ": input changed";
  }
  EXPECT_EQ(MakeVsSe(nullptr, &cases[0].rt, nullptr, se.get()), nullptr);
  EXPECT_EQ(MakeVsSe(&cases[0].vs, nullptr, nullptr, se.get()), nullptr);
}

// One notification is handled four times at the same version 7; only the runtime changes, between
// the second and the third, so two of the four calls send something.
TEST_F(SeDatastorePlacement, OnlyAChangedViewIsSent) {
  auto se = MakeRecord("se-1", "cloud-1");
  auto client = se->AddClient("c");
  Notif n;
  n.vs_uuid = "vs-1";
  n.version = 7;
  n.vs = std::make_shared<VirtualService>(MakeVs("vs-1"));
  n.vs_runtime = std::make_shared<VirtualServiceRuntime>(MakeRuntime("vs-1", {{"se-1"}}));
  se->HandleNotification(n);
  EXPECT_EQ(Drain(*client).size(), 1u);
  se->HandleNotification(n);  // unchanged inputs
  EXPECT_TRUE(Drain(*client).empty());
  // se-1 is no longer listed, so its view ceases to exist; the removal has no object and carries
  // the notification's version.
  n.vs_runtime = std::make_shared<VirtualServiceRuntime>(MakeRuntime("vs-1", {{"se-2"}}));
  se->HandleNotification(n);  // leaves the SE: one removal
  NotificationList left = Drain(*client);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_FALSE(left[0]->has_object());
  EXPECT_EQ(left[0]->version(), 7);
  se->HandleNotification(n);  // and nothing more
  EXPECT_TRUE(Drain(*client).empty());
}

// Together with the fixture's "cluster-1" this makes two keys, so the lookup can't choose one. The
// view is still built, with the uuid field set but empty.
TEST_F(SeDatastorePlacement, TwoClusterKeysGiveAnEmptyClusterUuid) {
  Tenant other;
  other.set_uuid("cluster-2");
  other.set_name("cluster");
  ASSERT_TRUE(controller_->Put("cluster", "cluster-2", &other).ok());
  auto se = MakeRecord("se-1", "cloud-1");
  VirtualService vs = MakeVs("vs-1");
  VirtualServiceRuntime rt = MakeRuntime("vs-1", {{"se-1"}});
  testing::LogCapture log;
  for (int i = 0; i < 2; ++i) {
    auto view = MakeVsSe(&vs, &rt, nullptr, se.get());
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(view->has_cluster_uuid());
    EXPECT_EQ(view->cluster_uuid(), "");
  }
  int logged = 0;
  for (const auto& line : log.Lines()) {
    if (line.text.find("error getting cluster uuid: found wrong number of cluster keys in ") != std::string::npos) {
      ++logged;
    }
  }
  // The failure is remembered for a while: the second view asks no more.
  EXPECT_EQ(logged, 1);
  // Forgets the remembered failure, so the next view looks again and logs a second time. The
  // capture still holds the first line, hence the count of 2 after starting again from 0.
  ResetClusterUuidForTest();
  EXPECT_EQ(MakeVsSe(&vs, &rt, nullptr, se.get())->cluster_uuid(), "");
  logged = 0;
  for (const auto& line : log.Lines()) {
    if (line.text.find("error getting cluster uuid: found wrong number of cluster keys in ") != std::string::npos) {
      ++logged;
    }
  }
  EXPECT_EQ(logged, 2);
}

// Without a "cluster" key and with the datastore's redis stopped, the
// lookup of a virtual-service change waits outside the store's lock (so
// readers go on) and happens once for the change, however many SEs its
// views reach; its failure is remembered for the next change.
TEST_F(SeDatastorePlacement, ClusterLookupWaitsOutsideTheStoreLock) {
  ASSERT_TRUE(ds_->Delete("cluster", "cluster-1").ok());
  std::vector<ServiceEngine> ses;
  for (const char* uuid : {"se-1", "se-2", "se-3"}) ses.push_back(MakeSeObject(uuid, "cloud-1"));
  SeDatastore& store = MakeStore();
  ASSERT_TRUE(store.SetupEmptyForTest(ses).ok());
  // Each lookup counted; held at the gate while it is closed, as a
  // datastore that does not answer holds it.
  std::atomic<int> lookups{0};
  std::atomic<bool> held{false};
  SetClusterDatastoreSource([&lookups, &held, common = redis_->common] {
    // Counted before the gate, so the test can see a lookup that is still waiting there.
    ++lookups;
    while (held.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::make_unique<infra::Datastore>(common);
  });
  // A null old_msg makes the diff a creation. The version is set by hand, since these diffs go
  // straight to ApplyDiff.
  auto diff = [](const char* model, const google::protobuf::Message* old_msg,
                 const google::protobuf::Message* new_msg, int64_t version) {
    auto made = infra::MakeDiff(model, "vs-1", old_msg, new_msg);
    EXPECT_TRUE(made.ok() && made->has_value());
    infra::Diff d = **made;
    d.version = version;
    return d;
  };
  const VirtualService vs = MakeVs("vs-1");
  ASSERT_TRUE(store.ApplyDiff(diff("VirtualService", nullptr, &vs, 1)).ok());
  // Clears whatever the first change looked up, so that the count below belongs to the runtime
  // change alone.
  ResetClusterUuidForTest();
  lookups = 0;

  const VirtualServiceRuntime rt = MakeRuntime("vs-1", {{"se-1"}, {"se-2"}, {"se-3"}});
  const pid_t objects = redis_->objects()->pid();
  // kill with a pid of 0 or less would signal a group of processes instead of one.
  ASSERT_GT(objects, 0);
  ASSERT_EQ(kill(objects, SIGSTOP), 0);
  held = true;
  // Opens the gate and resumes redis on every way out of the scope, a failed ASSERT included;
  // after the explicit release below it merely repeats it.
  struct Resume {
    pid_t pid;
    std::atomic<bool>& held;
    ~Resume() {
      held = false;
      kuv::testing::Resume(pid);
    }
  } resume{objects, held};
  absl::Status applied;
  // On its own thread because it blocks in the lookup until the gate opens; applied may be read
  // only after the join.
  std::thread apply([&] { applied = store.ApplyDiff(diff("VirtualServiceRuntime", nullptr, &rt, 2)); });
  // Kept in a variable and checked after the join: an ASSERT that returned here would destroy a
  // joinable thread and end the whole process.
  const bool asked = testing::WaitFor([&] { return lookups.load() == 1; });
  auto reader = std::async(std::launch::async, [&store] { return store.CurrVersion(); });
  // The gate is still closed during this wait, so a reader that finishes can't have been waiting
  // for the lookup to end.
  const bool read_meanwhile = reader.wait_for(std::chrono::seconds(8)) == std::future_status::ready;
  // Must come before the join, or the lookup would stay at the gate and the join would never
  // return.
  held = false;
  kuv::testing::Resume(objects);
  apply.join();
  EXPECT_TRUE(asked);
  EXPECT_TRUE(read_meanwhile) << "a reader waited behind the cluster lookup";
  ASSERT_TRUE(applied.ok()) << applied;
  // Three SEs got a view from this change, but it asked for the cluster only once.
  EXPECT_EQ(lookups.load(), 1);
  for (const char* uuid : {"se-1", "se-2", "se-3"}) {
    auto view = store.FindSe(uuid)->GetVsSe("vs-1");
    ASSERT_NE(view, nullptr) << uuid;
    // A failed lookup leaves the uuid empty and does not keep the view from the SE.
    EXPECT_EQ(view->cluster_uuid(), "") << uuid;
  }
  // A further change, which takes the service off se-3; the count stays at 1 because the failure
  // is still remembered.
  const VirtualServiceRuntime rt2 = MakeRuntime("vs-1", {{"se-1"}, {"se-2"}});
  ASSERT_TRUE(store.ApplyDiff(diff("VirtualServiceRuntime", &rt, &rt2, 3)).ok());
  EXPECT_EQ(lookups.load(), 1);
}

}  // namespace
}  // namespace kuv::controller::sedatastore
