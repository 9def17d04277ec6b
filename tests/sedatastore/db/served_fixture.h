// The SE datastore served on real loopback sockets, with the token guard
// and stand-in SEs holding real tokens; over real redis and PostgreSQL.
#pragma once

#include <filesystem>
#include <fstream>

#include "cloud_objects.pb.h"
#include "controller/sedatastore/rpc.h"
#include "infra/paths.h"
#include "infra/se_token.h"
#include "infra/se_token_guard.h"
#include "rpc/kuvrpc.h"
#include "tests/sedatastore/db/sds_fixture.h"
#include "tests/support/fake_se.h"
#include "tests/support/se_datastore_standin.h"

namespace kuv::controller::sedatastore {

inline constexpr char kTestControllerVersion[] = "30.2.1(9001) 2026-11-30 10:00:00";

// SE 1 (tenant admin) and SE 2 (tenant t1) in cloud-1; virtual service A
// on SE 1 only, referring to pool P; an unreferenced pool Q.
class ServedSds : public SdsTest {
 protected:
  void SetUp() override {
    SdsTest::SetUp();
    if (HasFatalFailure()) return;
    // The controller's version file, under a root of this test's own.
    root_ = std::filesystem::path(::testing::TempDir()) / ("sds-root-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_ / "bootstrap");
    std::ofstream(root_ / "bootstrap" / "VERSION")
        << "Version: 30.2.1\nbuild: 9001\nDate: \"2026-11-30 10:00:00\"\n";
    saved_root_ = infra::RootPrefix();
    infra::SetRootPrefixForTest(root_.string());

    Sql("TRUNCATE \"api_serviceengine\"");
    for (const char* uuid : {"t1", "t2"}) {
      Tenant t;
      t.set_uuid(uuid);
      t.set_name(uuid);
      auto saved = controller_->SaveThroughModel("Tenant", t);
      ASSERT_TRUE(saved.ok()) << saved.status();
    }
    Cloud cloud = MakeCloud("cloud-1");
    ASSERT_TRUE(controller_->SaveThroughModel("Cloud", cloud).ok());
    for (auto [uuid, tenant] : {std::pair{"se-1", "admin"}, std::pair{"se-2", "t1"}}) {
      ServiceEngine se = MakeSeObject(uuid, "cloud-1");
      se.set_tenant_uuid(tenant);
      auto saved = controller_->SaveThroughModel("ServiceEngine", se);
      ASSERT_TRUE(saved.ok()) << saved.status();
      ASSERT_TRUE(controller_->Put("serviceengine", uuid, &se).ok());
    }
    ASSERT_TRUE(controller_->Put("pool", "pool-p", &pool_p_).ok());
    ASSERT_TRUE(controller_->Put("pool", "pool-q", &pool_q_).ok());
    ASSERT_TRUE(controller_->Put("virtualservice", "vs-a", &vs_a_, &rt_a_).ok());

    auto pub = infra::ParseRsaPublicKeyPem(key_.PublicPem());
    ASSERT_TRUE(pub.ok());
    guard_ = std::make_unique<infra::SeTokenGuard>(std::move(*pub));
    port_ = testing::FreeLoopbackPort();
    setenv("KUV_PORT_SE_DATASTORE", std::to_string(port_).c_str(), 1);
    setenv("KUV_PORT_SE_DATASTORE_SETUP", std::to_string(testing::FreeLoopbackPort()).c_str(), 1);
    SeDatastore::Options o = Options();
    Tune(o);
    servers_ = std::make_unique<SeDatastoreServers>(ServiceInitialize(*guard_, o));
  }
  // Changes to the served store's options (fixtures of one test file).
  virtual void Tune(SeDatastore::Options&) {}
  void TearDown() override {
    ses_.clear();
    servers_.reset();
    unsetenv("KUV_PORT_SE_DATASTORE");
    unsetenv("KUV_PORT_SE_DATASTORE_SETUP");
    rpc::ResetRegistryForTest();
    infra::SetRootPrefixForTest(saved_root_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    SdsTest::TearDown();
  }

  SeDatastore& store() { return *servers_->store; }
  // served_before: as after a plain restart, every SE of the database is
  // recorded as served the table's newest row last by a run before, so
  // that the store takes each back at that version without a Sync (as it
  // does an SE it served itself).
  void SetUpStore(bool served_before = true) {
    if (served_before) RecordServedAtNewest();
    ASSERT_TRUE(store().Setup().ok());
  }
  void RecordServedAtNewest() {
    Sql("INSERT INTO \"kuv_se_served\" SELECT s.\"uuid\", d.\"version\", d.\"model_uuid\", "
        "md5(d.\"payload\"::text) || ':' || COALESCE(d.\"chain\", '') FROM \"api_serviceengine\" s, "
        "(SELECT * FROM \"infrastructure_diff\" ORDER BY \"version\" DESC LIMIT 1) d "
        "ON CONFLICT (\"se_uuid\") DO UPDATE SET \"version\" = EXCLUDED.\"version\", "
        "\"model_uuid\" = EXCLUDED.\"model_uuid\", \"digest\" = EXCLUDED.\"digest\"");
  }
  // The role stops plainly (its streams end; what each SE holds is
  // recorded), and a new run starts on the same ports and sets up, taking
  // the SEs back as the records show them.
  void StopRole() {
    servers_.reset();
    rpc::ResetRegistryForTest();
  }
  void StartRole() {
    SeDatastore::Options o = Options();
    Tune(o);
    servers_ = std::make_unique<SeDatastoreServers>(ServiceInitialize(*guard_, o));
    SetUpStore(/*served_before=*/false);
  }
  bool StoreCaughtUp() {
    const int64_t newest = controller_->NewestVersion();
    return testing::WaitFor([&] { return store().CurrVersion() >= newest; });
  }

  std::string Token(const std::string& se_uuid) {
    auto sign = infra::ParseRsaPrivateKeyPem(key_.PrivatePem());
    return *infra::SignSeToken(**sign, se_uuid, std::time(nullptr) + 3600);
  }
  // A stand-in SE holding a token for token_uuid (its own uuid when empty).
  testing::SeDatastoreStandin& Se(const std::string& uuid, const std::string& token_uuid = "") {
    ses_.push_back(std::make_unique<testing::SeDatastoreStandin>("localhost:" + std::to_string(port_), uuid,
                                                                 Token(token_uuid.empty() ? uuid : token_uuid)));
    return *ses_.back();
  }

  // n updates of pool P, each renaming it; the versions they got.
  std::vector<int64_t> UpdatePoolP(int n, const std::string& padding = "") {
    std::vector<int64_t> out;
    for (int i = 0; i < n; ++i) {
      Pool next = pool_p_;
      next.set_name("p-" + std::to_string(++pool_p_renames_));
      if (!padding.empty()) next.set_description(padding + std::to_string(pool_p_renames_));
      EXPECT_TRUE(controller_->RecordDiff("Pool", "pool-p", &pool_p_, &next).ok());
      pool_p_ = next;
      out.push_back(controller_->NewestVersion());
    }
    return out;
  }

  std::filesystem::path root_;
  std::string saved_root_;
  testing::RsaKeyPair key_;
  std::unique_ptr<infra::SeTokenGuard> guard_;
  int port_ = 0;
  std::unique_ptr<SeDatastoreServers> servers_;
  std::vector<std::unique_ptr<testing::SeDatastoreStandin>> ses_;

  Pool pool_p_ = MakePool("pool-p", "p");
  Pool pool_q_ = MakePool("pool-q", "q");
  VirtualService vs_a_ = MakeVs("vs-a", "pool-p");
  VirtualServiceRuntime rt_a_ = MakeRuntime("vs-a", {{"se-1"}});
  int pool_p_renames_ = 0;
};

}  // namespace kuv::controller::sedatastore
