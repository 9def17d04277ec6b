// The initial load against real redis and PostgreSQL.
#include <string>
#include <thread>

#include "absl/strings/match.h"
#include "controller/sedatastore/registry.h"
#include "tests/sedatastore/db/sds_fixture.h"
#include "tests/support/log_capture.h"

namespace kuv::controller::sedatastore {
namespace {

using SeDatastoreSetup = SdsTest;

TEST_F(SeDatastoreSetup, EmptyDiffTableAndSecondCall) {
  SeDatastore& store = MakeStore();
  EXPECT_EQ(store.CheckSetup().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(store.CheckSetup().error_message(), "still setting up se datastore");
  ASSERT_TRUE(store.Setup().ok());
  EXPECT_TRUE(store.CheckSetup().ok());
  EXPECT_EQ(store.CurrVersion(), 0);
  EXPECT_EQ(store.MinVersion(), 0);
  grpc::Status again = store.Setup();
  EXPECT_EQ(again.error_code(), grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(again.error_message(), "already setup");

  // The watcher reads from version 1 on.
  Pool p = MakePool("pool-1", "p");
  ASSERT_TRUE(controller_->RecordDiff("Pool", "pool-1", nullptr, &p).ok());
  ASSERT_TRUE(CaughtUp());
  EXPECT_EQ(store.CurrVersion(), 1);
  EXPECT_NE(store.Stored({"pool", "pool-1", ""}), nullptr);
}

TEST_F(SeDatastoreSetup, VersionBoundsComeFromTheDiffTable) {
  for (int i = 0; i < 3; ++i) {
    Pool p = MakePool("pool-" + std::to_string(i), "p");
    ASSERT_TRUE(controller_->RecordDiff("Pool", p.uuid(), nullptr, &p).ok());
  }
  Sql("DELETE FROM \"infrastructure_diff\" WHERE \"version\" = 1");
  SeDatastore& store = MakeStore();
  ASSERT_TRUE(store.SetupWithoutWatcher().ok());
  EXPECT_EQ(store.CurrVersion(), 3);
  EXPECT_EQ(store.MinVersion(), 2);
}

// An ACCESS EXCLUSIVE lock (a REINDEX, a VACUUM FULL, an ALTER TABLE) held
// on the diff table or on the records of what SEs were served while a
// fresh store sets up: the set-up waits for it, says which process holds
// it (its role and application, never its statement), and goes on once it
// is let go.
TEST_F(SeDatastoreSetup, ALockedTableKeepsTheSetUpWaitingAndIsNamed) {
  Pool p = MakePool("pool-1", "p");
  ASSERT_TRUE(controller_->RecordDiff("Pool", "pool-1", nullptr, &p).ok());
  for (const char* table : {"infrastructure_diff", "kuv_se_served"}) {
    SCOPED_TRACE(table);
    auto hold = db().Begin();
    ASSERT_TRUE(hold.ok());
    ASSERT_TRUE(hold->Exec("SET LOCAL application_name = 'table-lock-holder'").ok());
    ASSERT_TRUE(hold->Exec(std::string("LOCK TABLE \"") + table + "\" IN ACCESS EXCLUSIVE MODE").ok());
    testing::LogCapture log;
    SeDatastore& store = MakeStore();
    grpc::Status setup;
    std::thread setting_up([&] { setup = store.SetupWithoutWatcher(); });
    const std::string waits = std::string("SE datastore set-up: the read of table ") + table +
                              " waits for a lock that process ";
    const bool told = testing::WaitFor([&] {
      for (const auto& line : log.Lines()) {
        if (line.severity == google::WARNING && absl::StrContains(line.text, waits) &&
            absl::StrContains(line.text, "application \"table-lock-holder\", AccessExclusiveLock, its transaction "
                                         "open ")) {
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(told);
    EXPECT_EQ(store.CheckSetup().error_message(), "still setting up se datastore");
    hold->Rollback();
    setting_up.join();
    EXPECT_TRUE(setup.ok()) << setup.error_message();
    EXPECT_EQ(store.CurrVersion(), 1);
    EXPECT_TRUE(log.Contains(google::INFO, std::string("SE datastore set-up: the read of table ") + table +
                                               " went on after "));
  }
}

TEST_F(SeDatastoreSetup, LoadsSesObjectsAndRuntimes) {
  ServiceEngine se1 = MakeSeObject("se-1", "cloud-1");
  ServiceEngine no_cloud = MakeSeObject("se-nocloud", "", false);
  ASSERT_TRUE(controller_->Put("serviceengine", "se-1", &se1).ok());
  ASSERT_TRUE(controller_->Put("serviceengine", "se-nocloud", &no_cloud).ok());
  Pool pool = MakePool("pool-1", "p");
  ASSERT_TRUE(controller_->Put("pool", "pool-1", &pool).ok());
  Pool broken = MakePool("pool-broken", "p");
  ASSERT_TRUE(controller_->Put("pool", "pool-broken", &broken).ok());
  infra::RedisClient(redis_->objects()->host(), redis_->objects()->port())
      .Do({"DEL", "dsobj:pool:pool-broken"})
      .IgnoreError();
  VirtualService placed = MakeVs("vs-1", "pool-1");
  VirtualServiceRuntime placed_rt = MakeRuntime("vs-1", {{"se-1"}});
  ASSERT_TRUE(controller_->Put("virtualservice", "vs-1", &placed, &placed_rt).ok());
  VirtualService bare = MakeVs("vs-bare");
  ASSERT_TRUE(controller_->Put("virtualservice", "vs-bare", &bare).ok());

  testing::LogCapture log;
  SeDatastore& store = MakeStore();
  ASSERT_TRUE(store.SetupWithoutWatcher().ok());

  // The SE without cloud is left out, with its log line.
  EXPECT_EQ(store.SeCount(), 1u);
  EXPECT_NE(store.FindSe("se-1"), nullptr);
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "se PB malformed"));
  // An unreadable pool is logged and left out; the load goes on.
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR,
                           "Couldn't get pool pool-broken: GET operation [pool:pool-broken] failed. Object not found"));
  EXPECT_EQ(store.Stored({"pool", "pool-broken", ""}), nullptr);
  EXPECT_NE(store.Stored({"pool", "pool-1", ""}), nullptr);
  // A virtual service without runtime gets an empty one; runtimes are never
  // a model of their own.
  auto rt = store.Stored({"virtualserviceruntime", "vs-bare", ""});
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->ByteSizeLong(), 0u);
  EXPECT_FALSE(log.Contains(google::GLOG_INFO, "Error getting all keys for virtualserviceruntime"));
  // Placement: vs-1 is placed on se-1, vs-bare nowhere.
  EXPECT_EQ(store.FindSe("se-1")->GetVsUuids(), std::vector<std::string>{"vs-1"});
  // The graph holds the load's references.
  EXPECT_EQ(store.graph()->Get(true, {"pool", "pool-1", ""}, 0), (RefSet{{"virtualservice", "vs-1", ""}}));
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, "SE Datastore setup complete in "));
}

TEST_F(SeDatastoreSetup, UnreadableSeFailsTheLoadAndARetrySucceeds) {
  ServiceEngine se1 = MakeSeObject("se-1", "cloud-1");
  ASSERT_TRUE(controller_->Put("serviceengine", "se-1", &se1).ok());
  infra::RedisClient raw(redis_->objects()->host(), redis_->objects()->port());
  ASSERT_TRUE(raw.Do({"HDEL", "dsobj:serviceengine:se-1", "ver"}).ok());
  SeDatastore& store = MakeStore();
  grpc::Status failed = store.Setup();
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.error_message(), "GET operation [serviceengine:se-1] failed. Object not found");
  EXPECT_EQ(store.CheckSetup().error_code(), grpc::StatusCode::UNAVAILABLE);

  ASSERT_TRUE(controller_->Put("serviceengine", "se-1", &se1).ok());
  ASSERT_TRUE(store.Setup().ok());
  EXPECT_NE(store.FindSe("se-1"), nullptr);
}

TEST_F(SeDatastoreSetup, FilesNamedByObjectsAreWatched) {
  const std::string file = ::testing::TempDir() + "/sds-geo-" + std::to_string(getpid()) + ".db";
  { std::ofstream(file) << "geo"; }
  GslbGeoDbProfile geo;
  geo.set_uuid("geo-1");
  geo.set_name("geo");
  geo.set_tenant_uuid("admin");
  geo.add_entries()->mutable_file()->set_file_id(file);
  ASSERT_TRUE(controller_->Put("gslbgeodbprofile", "geo-1", &geo).ok());
  SeDatastore& store = MakeStore();
  ASSERT_TRUE(store.SetupWithoutWatcher().ok());
  EXPECT_EQ(store.WatchedFiles(), std::vector<std::string>{file});
  std::remove(file.c_str());
}

}  // namespace
}  // namespace kuv::controller::sedatastore
