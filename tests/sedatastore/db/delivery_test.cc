// Diff application and delivery to the per-SE queues, against real redis
// and PostgreSQL, with the diff watcher running.
#include <algorithm>
#include <set>

#include "controller/sedatastore/registry.h"
#include "google/protobuf/util/message_differencer.h"
#include "models/model_rows.h"
#include "tests/sedatastore/db/sds_fixture.h"
#include "tests/support/log_capture.h"
#include "vs.pb.h"

namespace kuv::controller::sedatastore {
namespace {

using google::protobuf::util::MessageDifferencer;

class SeDatastoreDelivery : public SdsTest {
 protected:
  // SE 1 and SE 2 in one cloud; virtual service A on SE 1 only, referring
  // to pool P; an unreferenced pool Q.
  void SetUp() override {
    SdsTest::SetUp();
    if (HasFatalFailure()) return;
    ServiceEngine se1 = MakeSeObject("se-1", "cloud-1"), se2 = MakeSeObject("se-2", "cloud-1");
    ASSERT_TRUE(controller_->Put("serviceengine", "se-1", &se1).ok());
    ASSERT_TRUE(controller_->Put("serviceengine", "se-2", &se2).ok());
    ASSERT_TRUE(controller_->Put("pool", "pool-p", &pool_p_).ok());
    ASSERT_TRUE(controller_->Put("pool", "pool-q", &pool_q_).ok());
    ASSERT_TRUE(controller_->Put("virtualservice", "vs-a", &vs_a_, &rt_a_).ok());
    Tenant cluster;
    cluster.set_uuid("cluster-1");
    cluster.set_name("cluster");
    ASSERT_TRUE(controller_->Put("cluster", "cluster-1", &cluster).ok());
    SeDatastore& store = MakeStore();
    ASSERT_TRUE(store.Setup().ok());
    se1_ = store.FindSe("se-1")->AddClient("client-1");
    se2_ = store.FindSe("se-2")->AddClient("client-2");
  }

  Pool pool_p_ = MakePool("pool-p", "p");
  Pool pool_q_ = MakePool("pool-q", "q");
  VirtualService vs_a_ = MakeVs("vs-a", "pool-p");
  VirtualServiceRuntime rt_a_ = MakeRuntime("vs-a", {{"se-1"}});
  std::shared_ptr<SeClient> se1_, se2_;
};

TEST_F(SeDatastoreDelivery, Matrix) {
  // An update of P reaches SE 1 with version, table, uuid and object.
  Pool p2 = pool_p_;
  p2.set_name("p-renamed");
  ASSERT_TRUE(controller_->RecordDiff("Pool", "pool-p", &pool_p_, &p2).ok());
  ASSERT_TRUE(CaughtUp());
  const int64_t v1 = store_->CurrVersion();
  NotificationList got1 = Drain(*se1_);
  ASSERT_EQ(got1.size(), 1u);
  EXPECT_EQ(got1[0]->version(), v1);
  EXPECT_EQ(got1[0]->table(), "pool");
  EXPECT_EQ(got1[0]->uuid(), "pool-p");
  EXPECT_EQ(got1[0]->object().pool_object().name(), "p-renamed");
  EXPECT_TRUE(Drain(*se2_).empty());

  // An unreferenced object is stored and reaches nobody.
  Pool q2 = pool_q_;
  q2.set_name("q-renamed");
  ASSERT_TRUE(controller_->RecordDiff("Pool", "pool-q", &pool_q_, &q2).ok());
  ASSERT_TRUE(CaughtUp());
  EXPECT_EQ(dynamic_cast<const Pool&>(*store_->Stored({"pool", "pool-q", ""})).name(), "q-renamed");
  EXPECT_TRUE(Drain(*se1_).empty());
  EXPECT_TRUE(Drain(*se2_).empty());

  // The deletion of P leaves the store and the graph and reaches nobody.
  ASSERT_TRUE(controller_->RecordDiff("Pool", "pool-p", &p2, nullptr).ok());
  ASSERT_TRUE(CaughtUp());
  EXPECT_EQ(store_->Stored({"pool", "pool-p", ""}), nullptr);
  EXPECT_TRUE(store_->graph()->Get(false, {"pool", "pool-p", ""}, 0).empty());
  EXPECT_TRUE(Drain(*se1_).empty());
  EXPECT_TRUE(Drain(*se2_).empty());

  // A runtime change moving A from SE 1 to SE 2: the removal on SE 1 and
  // the new view on SE 2, at the same version.
  VirtualServiceRuntime moved = MakeRuntime("vs-a", {{"se-2"}});
  ASSERT_TRUE(controller_->RecordDiff("VirtualServiceRuntime", "vs-a", &rt_a_, &moved).ok());
  ASSERT_TRUE(CaughtUp());
  const int64_t v2 = store_->CurrVersion();
  NotificationList off = Drain(*se1_), on = Drain(*se2_);
  ASSERT_EQ(off.size(), 1u);
  ASSERT_EQ(on.size(), 1u);
  EXPECT_EQ(off[0]->table(), "virtualservicese");
  EXPECT_EQ(off[0]->uuid(), "vs-a");
  EXPECT_EQ(off[0]->version(), v2);
  EXPECT_FALSE(off[0]->has_object());
  EXPECT_EQ(on[0]->table(), "virtualservicese");
  EXPECT_EQ(on[0]->version(), v2);
  const VirtualServiceSe& view = on[0]->object().virtualservicese_object();
  EXPECT_EQ(view.uuid(), "vs-a");
  EXPECT_EQ(view.cluster_uuid(), "cluster-1");
  ASSERT_EQ(view.se_list_size(), 1);
  EXPECT_EQ(view.se_list(0).se_uuid(), "se-2");
  EXPECT_TRUE(store_->FindSe("se-1")->GetVsUuids().empty());
  EXPECT_EQ(store_->FindSe("se-2")->GetVsUuids(), std::vector<std::string>{"vs-a"});

  // The deletion of A reaches the SE it was placed on, as a removal only.
  ASSERT_TRUE(controller_->RecordDiff("VirtualService", "vs-a", &vs_a_, nullptr).ok());
  ASSERT_TRUE(CaughtUp());
  NotificationList removed = Drain(*se2_);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0]->table(), "virtualservicese");
  EXPECT_FALSE(removed[0]->has_object());
  EXPECT_TRUE(Drain(*se1_).empty());
  EXPECT_EQ(store_->SkippedDiffs(), 0);
}

TEST_F(SeDatastoreDelivery, FullQueueEndsTheSubscriptionWithCode4) {
  for (size_t i = 0; i <= SeClient::kQueueCapacity; ++i) {
    Pool next = pool_p_;
    next.set_name("p-" + std::to_string(i));
    ASSERT_TRUE(controller_->RecordDiff("Pool", "pool-p", &pool_p_, &next).ok());
    pool_p_ = next;
  }
  ASSERT_TRUE(CaughtUp());
  std::optional<absl::Status> why;
  ASSERT_EQ(se1_->errs.PopUntil(why, utils::Channel<absl::Status>::Clock::now(), {}), utils::ChannelStatus::kOk);
  EXPECT_EQ(why->code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_EQ(why->message(), "closing client because queue is too full");
  EXPECT_EQ(Drain(*se1_).size(), SeClient::kQueueCapacity);
  EXPECT_EQ(store_->FindSe("se-1")->ClientCount(), 0u);
  EXPECT_EQ(store_->FindSe("se-2")->ClientCount(), 1u);
}

TEST_F(SeDatastoreDelivery, DiffFaults) {
  struct Case {
    const char* name;
    std::string model_uuid;
    std::string payload;
    std::string log;  // an error line holding this
  };
  const std::vector<Case> cases = {
      {"a model without constructor", "ServiceEngine:se-9", R"({"create":{"uuid":"se-9"}})",
       "unable to find constructor for serviceengine"},
      {"a create of a loaded object", "Pool:pool-q", R"({"create":{"uuid":"pool-q","name":"other"}})",
       "tried to create pb, but already had pb"},
      {"an empty payload", "Pool:pool-q", "{}", "invalid payload - no create, update, or delete"},
      {"an update of an absent object", "Pool:pool-none", R"({"update":[{"to":"root.name","after":"x"}]})",
       "tried to update pb, but didn't have pb"},
      // JSON to PostgreSQL, not to the decoder.
      {"a number beyond a double", "Pool:pool-q", R"({"update":[{"to":"root.name","after":1e400}]})",
       "diff payload is not a JSON object"},
      {"a lone surrogate", "Pool:pool-q", R"({"update":[{"to":"root.name","after":"\ud800"}]})",
       "diff payload is not a JSON object"},
  };
  int64_t skipped = 0;
  for (const Case& c : cases) {
    testing::LogCapture log;
    Sql("INSERT INTO \"infrastructure_diff\" (\"model_uuid\", \"payload\") VALUES ('" + c.model_uuid + "', '" +
        c.payload + "')");
    ASSERT_TRUE(CaughtUp()) << c.name;
    EXPECT_EQ(store_->CurrVersion(), controller_->NewestVersion()) << c.name;
    EXPECT_TRUE(log.Contains(google::GLOG_ERROR, c.log)) << c.name;
    EXPECT_TRUE(testing::WaitFor([&] { return log.Contains(google::GLOG_ERROR, "Unable to apply diff: "); }))
        << c.name;
    ++skipped;
    EXPECT_TRUE(testing::WaitFor([&] { return store_->SkippedDiffs() == skipped; })) << c.name;
    EXPECT_EQ(dynamic_cast<const Pool&>(*store_->Stored({"pool", "pool-q", ""})).name(), "q") << c.name;
    EXPECT_EQ(store_->Stored({"serviceengine", "se-9", ""}), nullptr);
    EXPECT_TRUE(Drain(*se1_).empty()) << c.name;
  }
  // Later diffs still apply; an upper-case model is its small-letter form.
  Sql(R"(INSERT INTO "infrastructure_diff" ("model_uuid", "payload") VALUES ('POOL:pool-q', '{"update":[{"to":"root.name","before":"q","after":"q2"}]}'))");
  ASSERT_TRUE(CaughtUp());
  EXPECT_EQ(dynamic_cast<const Pool&>(*store_->Stored({"pool", "pool-q", ""})).name(), "q2");
  EXPECT_EQ(store_->SkippedDiffs(), skipped);
}

// Rows the diff application passes over (a payload it cannot read, or one
// that neither creates, updates nor deletes) are passed over by the
// fast-forward and left alone by the walk back, which never applied them.
TEST_F(SeDatastoreDelivery, RowsPassedOverOnEveryPath) {
  Pool u = MakePool("pool-u", "u");
  ASSERT_TRUE(controller_->RecordDiff("Pool", "pool-u", nullptr, &u).ok());
  const int64_t created = controller_->NewestVersion();
  for (const char* payload : {R"({"update":[{"to":"root.name","after":1e400}]})",
                              R"({"update":[{"to":"root.name","after":"\ud800"}]})", R"({})", "[]"}) {
    Sql(std::string("INSERT INTO \"infrastructure_diff\" (\"version\", \"model_uuid\", \"payload\") SELECT "
                    "max(\"version\") + 1, 'Pool:pool-u', '") +
        payload + "' FROM \"infrastructure_diff\"");
  }
  Pool u2 = u;
  u2.set_name("u2");
  ASSERT_TRUE(controller_->RecordDiff("Pool", "pool-u", &u, &u2).ok());
  ASSERT_TRUE(CaughtUp());
  const int64_t curr = store_->CurrVersion();
  ASSERT_EQ(curr, created + 5);
  EXPECT_EQ(store_->SkippedDiffs(), 4);

  testing::LogCapture log;
  std::vector<NotificationPtr> ns;
  int64_t to = 0;
  grpc::Status ff = store_->GetNotifications(created - 1, curr, &ns, &to);
  ASSERT_TRUE(ff.ok()) << ff.error_message();
  EXPECT_EQ(to, curr);
  std::vector<int64_t> versions;
  for (const auto& n : ns) versions.push_back(n->version());
  EXPECT_EQ(versions, (std::vector<int64_t>{created, curr}));
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR,
                           "diff #" + std::to_string(created + 1) + " of pool pool-u applies to no object: passed over"));
  EXPECT_EQ(store_->SkippedDiffs(), 8);

  MessagePtr then;
  grpc::Status walked = store_->WalkBack({"pool", "pool-u", ""}, store_->Stored({"pool", "pool-u", ""}),
                                         store_->MinVersion(), created + 2, curr, &then);
  ASSERT_TRUE(walked.ok()) << walked.error_message();
  ASSERT_NE(then, nullptr);
  EXPECT_EQ(dynamic_cast<const Pool&>(*then).name(), "u");
}

// Rows far above the newest one read: the watcher reads on from the next
// row that exists, and logs the gap; nothing saved after it is lost.
TEST_F(SeDatastoreDelivery, AVersionGapIsCrossed) {
  testing::LogCapture log;
  const int64_t before = controller_->NewestVersion();
  const int64_t far = before + 5000;
  Sql("INSERT INTO \"infrastructure_diff\" (\"version\", \"model_uuid\", \"payload\") VALUES (" +
      std::to_string(far) + R"(, 'Pool:pool-g', '{"create":{"uuid":"pool-g","name":"g"}}'))");
  Pool p2 = pool_p_;
  p2.set_name("after-the-gap");
  ASSERT_TRUE(controller_->RecordDiff("Pool", "pool-p", &pool_p_, &p2).ok());
  ASSERT_EQ(controller_->NewestVersion(), far + 1);
  ASSERT_TRUE(CaughtUp());
  EXPECT_EQ(store_->CurrVersion(), far + 1);
  EXPECT_NE(store_->Stored({"pool", "pool-g", ""}), nullptr);
  EXPECT_EQ(dynamic_cast<const Pool&>(*store_->Stored({"pool", "pool-p", ""})).name(), "after-the-gap");
  NotificationList got = Drain(*se1_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->version(), far + 1);
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "no diffs in the 1000 versions after " + std::to_string(before) +
                                                   ": reading on from version " + std::to_string(far)));
}

TEST_F(SeDatastoreDelivery, WaitingRowsAreReadAThousandAtATime) {
  testing::LogCapture log;
  // One statement, so the watcher sees all 2,500 rows at once.
  Sql("INSERT INTO \"infrastructure_diff\" (\"model_uuid\", \"payload\") SELECT 'Pool:bulk-' || i, "
      "json_build_object('create', json_build_object('uuid', 'bulk-' || i, 'name', 'b')) "
      "FROM generate_series(1, 2500) AS i");
  ASSERT_TRUE(CaughtUp());
  std::vector<std::string> found;
  for (const auto& line : log.Lines()) {
    if (line.text.find("new diffs...") != std::string::npos) found.push_back(line.text);
  }
  ASSERT_EQ(found.size(), 3u);
  EXPECT_NE(found[0].find("Found 1000 new diffs..."), std::string::npos);
  EXPECT_NE(found[1].find("Found 1000 new diffs..."), std::string::npos);
  EXPECT_NE(found[2].find("Found 500 new diffs..."), std::string::npos);
  EXPECT_EQ(store_->CurrVersion(), 2500);
  EXPECT_NE(store_->Stored({"pool", "bulk-2500", ""}), nullptr);
}

TEST_F(SeDatastoreDelivery, LogLinesMaskSecrets) {
  testing::LogCapture log;
  SSLKeyAndCertificate cert;
  cert.set_uuid("cert-1");
  cert.set_name("c");
  cert.set_tenant_uuid("admin");
  cert.mutable_certificate()->set_certificate("PEM");
  cert.set_key("PRIVATE-KEY-MATERIAL");
  absl::Status recorded = controller_->RecordDiff("SSLKeyAndCertificate", "cert-1", nullptr, &cert);
  ASSERT_TRUE(recorded.ok()) << recorded;
  ASSERT_TRUE(CaughtUp());
  ASSERT_NE(store_->Stored({"sslkeyandcertificate", "cert-1", ""}), nullptr);
  for (const auto& line : log.Lines()) EXPECT_EQ(line.text.find("PRIVATE-KEY-MATERIAL"), std::string::npos) << line.text;
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, "PB (after): "));
}

// Saved through its database model, a data-script set reaches the SE whose
// virtual service refers to it, under its table name.
TEST_F(SeDatastoreDelivery, DataScriptSetSavedThroughItsModel) {
  const models::ModelSpec* spec = models::FindModelSpec("VSRaviZevizoSet");
  if (spec == nullptr) GTEST_SKIP() << "the data-script set's model has no table yet";
  VirtualService with_set = vs_a_;
  auto* ref = with_set.add_vs_datascripts();
  ref->set_index(1);
  ref->set_vs_ravizevizo_set_uuid("vsdatascriptset-1");
  ASSERT_TRUE(controller_->RecordDiff("VirtualService", "vs-a", &vs_a_, &with_set).ok());
  ASSERT_TRUE(CaughtUp());
  Drain(*se1_);
  VSRaviZevizoSet set;
  set.set_uuid("vsdatascriptset-1");
  set.set_name("scripts");
  set.set_tenant_uuid("admin");
  auto saved = controller_->SaveThroughModel("VSRaviZevizoSet", set);
  ASSERT_TRUE(saved.ok()) << saved.status();
  ASSERT_TRUE(CaughtUp());
  NotificationList got = Drain(*se1_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->table(), "vsdatascriptset");
  EXPECT_EQ(got[0]->uuid(), "vsdatascriptset-1");
  EXPECT_TRUE(got[0]->object().has_vsdatascriptset_object());
  EXPECT_TRUE(Drain(*se2_).empty());
  EXPECT_EQ(store_->SkippedDiffs(), 0);
}

}  // namespace
}  // namespace kuv::controller::sedatastore

namespace kuv::controller::sedatastore {
namespace {

// More SEs than fan-out slices (one per processor), in a number that does
// not divide evenly: every SE still gets its delivery and the application
// ends.
TEST_F(SdsTest, FanOutOverMoreSesThanWorkers) {
  for (int i = 1; i <= 5; ++i) {
    ServiceEngine se = MakeSeObject("se-" + std::to_string(i), "cloud-1");
    ASSERT_TRUE(controller_->Put("serviceengine", se.uuid(), &se).ok());
    VirtualService vs = MakeVs("vs-" + std::to_string(i), "pool-p");
    VirtualServiceRuntime rt = MakeRuntime(vs.uuid(), {{se.uuid()}});
    ASSERT_TRUE(controller_->Put("virtualservice", vs.uuid(), &vs, &rt).ok());
  }
  Pool p = MakePool("pool-p", "p");
  ASSERT_TRUE(controller_->Put("pool", "pool-p", &p).ok());
  SeDatastore::Options o = Options();
  o.cpus = 2;
  o.workers_per_cpu = 4;
  store_ = std::make_unique<SeDatastore>(o);
  ASSERT_TRUE(store_->Setup().ok());
  std::vector<std::shared_ptr<SeClient>> clients;
  for (int i = 1; i <= 5; ++i) clients.push_back(store_->FindSe("se-" + std::to_string(i))->AddClient("c"));
  Pool p2 = p;
  p2.set_name("p2");
  ASSERT_TRUE(controller_->RecordDiff("Pool", "pool-p", &p, &p2).ok());
  ASSERT_TRUE(CaughtUp());
  for (auto& c : clients) EXPECT_EQ(Drain(*c).size(), 1u);
}

// The runtime part of a virtual service as its model records it (the
// service's extension, without uuid): on the given SEs, or empty.
VirtualServiceDbExtension RuntimeExtension(std::vector<std::string> ses) {
  VirtualServiceDbExtension ext;
  if (ses.empty()) return ext;
  VipDbExtension* vip = ext.add_vip_runtime();
  vip->set_vip_id("0");
  for (const std::string& se : ses) vip->add_se_list()->set_se_uuid(se);
  ext.set_controller_ip("10.9.9.9");
  return ext;
}

class SeDatastoreRuntimeCreation : public SdsTest {
 protected:
  void SetUp() override {
    SdsTest::SetUp();
    if (HasFatalFailure()) return;
    SetClusterUuidForTest("cluster-1");
    for (const char* uuid : {"se-1", "se-2"}) {
      ServiceEngine se = MakeSeObject(uuid, "cloud-1");
      ASSERT_TRUE(controller_->Put("serviceengine", uuid, &se).ok());
    }
  }

  // The SEs a virtual service's stored runtime places it on.
  std::vector<std::string> StoredOn(const std::string& vs) {
    auto rt = std::dynamic_pointer_cast<const VirtualServiceRuntime>(store_->Stored({"virtualserviceruntime", vs, ""}));
    std::vector<std::string> out;
    if (rt == nullptr) return {"<none>"};
    for (const VipRuntime& vr : rt->vip_runtime()) {
      for (const SeList& e : vr.se_list()) out.push_back(e.se_uuid());
    }
    return out;
  }
};

// Virtual services the datastore holds without their runtime part: the
// load keeps an empty runtime object for each. The diffs their models
// record once runtime data comes (its creation, with data or empty and then
// changed; or only the change, when the empty creation came before the
// load) reach that object and place the service on its SE. A creation over
// a runtime object the datastore held, or over one a creation made, is
// still refused.
TEST_F(SeDatastoreRuntimeCreation, TheFirstRuntimeOfAServiceLoadedWithoutOneReachesItsSe) {
  const VirtualServiceDbExtension none = RuntimeExtension({});
  const VirtualServiceDbExtension on_se1 = RuntimeExtension({"se-1"});
  for (const char* uuid : {"vs-created", "vs-created-empty", "vs-created-before"}) {
    VirtualService vs = MakeVs(uuid);
    ASSERT_TRUE(controller_->Put("virtualservice", uuid, &vs).ok());
  }
  VirtualService held = MakeVs("vs-held");
  VirtualServiceRuntime held_rt = MakeRuntime("vs-held", {{"se-2"}});
  ASSERT_TRUE(controller_->Put("virtualservice", "vs-held", &held, &held_rt).ok());
  ASSERT_TRUE(controller_->RecordDiff("VirtualServiceRuntime", "vs-created-before", nullptr, &none).ok());
  SeDatastore& store = MakeStore();
  ASSERT_TRUE(store.SetupWithoutWatcher().ok());
  ASSERT_EQ(store.Stored({"virtualserviceruntime", "vs-created", ""})->ByteSizeLong(), 0u);
  std::shared_ptr<SeClient> client = store.FindSe("se-1")->AddClient("client-1");

  testing::LogCapture log;
  ASSERT_TRUE(controller_->RecordDiff("VirtualServiceRuntime", "vs-created", nullptr, &on_se1).ok());
  ASSERT_TRUE(controller_->RecordDiff("VirtualServiceRuntime", "vs-created-empty", nullptr, &none).ok());
  ASSERT_TRUE(controller_->RecordDiff("VirtualServiceRuntime", "vs-created-empty", &none, &on_se1).ok());
  ASSERT_TRUE(controller_->RecordDiff("VirtualServiceRuntime", "vs-created-before", &none, &on_se1).ok());
  ASSERT_TRUE(controller_->RecordDiff("VirtualServiceRuntime", "vs-held", nullptr, &on_se1).ok());
  ASSERT_TRUE(controller_->RecordDiff("VirtualServiceRuntime", "vs-created", nullptr, &none).ok());
  ASSERT_TRUE(store.PollOnce().ok());
  ASSERT_EQ(store.CurrVersion(), controller_->NewestVersion());

  for (const char* uuid : {"vs-created", "vs-created-empty", "vs-created-before"}) {
    SCOPED_TRACE(uuid);
    EXPECT_EQ(StoredOn(uuid), std::vector<std::string>{"se-1"});
    auto rt = std::dynamic_pointer_cast<const VirtualServiceRuntime>(store.Stored({"virtualserviceruntime", uuid, ""}));
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ(rt->uuid(), uuid);
    EXPECT_EQ(rt->controller_ip(), "10.9.9.9");
  }
  EXPECT_EQ(StoredOn("vs-held"), std::vector<std::string>{"se-2"});
  EXPECT_EQ(store.SkippedDiffs(), 2);
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "tried to create pb, but already had pb"));
  std::vector<std::string> passed_over;
  for (const auto& line : log.Lines()) {
    if (line.text.find(" passed over for good ") != std::string::npos) passed_over.push_back(line.text);
  }
  ASSERT_EQ(passed_over.size(), 2u) << ::testing::PrintToString(passed_over);
  EXPECT_NE(passed_over[0].find(" of virtualserviceruntime vs-held "), std::string::npos) << passed_over[0];
  EXPECT_NE(passed_over[1].find(" of virtualserviceruntime vs-created "), std::string::npos) << passed_over[1];

  // SE 1 was sent the view of each service placed on it, and of no other.
  std::vector<std::string> views = store.FindSe("se-1")->GetVsUuids();
  std::sort(views.begin(), views.end());
  EXPECT_EQ(views, (std::vector<std::string>{"vs-created", "vs-created-before", "vs-created-empty"}));
  std::set<std::string> sent;
  for (const NotificationPtr& n : Drain(*client)) {
    EXPECT_EQ(n->table(), "virtualservicese");
    if (n->object().has_virtualservicese_object()) sent.insert(n->uuid());
  }
  EXPECT_EQ(sent, (std::set<std::string>{"vs-created", "vs-created-before", "vs-created-empty"}));
}

}  // namespace
}  // namespace kuv::controller::sedatastore
