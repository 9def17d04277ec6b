// Default filling against a real PostgreSQL with the worker's tables: the
// reference-name defaults are looked up through the database's name lookup,
// which a counting wrapper observes.
#include <google/protobuf/util/message_differencer.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "infra/db.h"
#include "infra/ext_services.h"
#include "protobuf-ext/registry.h"
#include "protobuf-ext/services.h"
#include "tests/support/log_capture.h"
#include "tests/support/process_db.h"
#include "tests/support/servers.h"
#include "vs.pb.h"

namespace kuv::ext {
namespace {

using google::protobuf::util::MessageDifferencer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// Passes every lookup on to the installed one and records (model, name).
class CountingLookup final : public NameLookup {
 public:
  CountingLookup() : inner_(SetNameLookup(this)) {}
  ~CountingLookup() override { SetNameLookup(inner_); }
  CountingLookup(const CountingLookup&) = delete;
  CountingLookup& operator=(const CountingLookup&) = delete;

  std::vector<std::pair<std::string, std::string>> calls;

  absl::StatusOr<std::string> GetUuidFromName(std::string_view model, std::string_view name,
                                              std::string_view tenant, infra::DbTransaction* db) override {
    calls.emplace_back(model, name);
    return inner_->GetUuidFromName(model, name, tenant, db);
  }

 private:
  NameLookup* inner_;
};

class DefaultsDbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Init();
    infra::InstallExtServices();
    ASSERT_NO_FATAL_FAILURE(testing::StartProjectDb(&pg_, &db_));
  }
  static void TearDownTestSuite() {
    delete db_;
    delete pg_;
  }

  // Each test works in one transaction that is rolled back at its end.
  void SetUp() override {
    auto txn = db_->Begin();
    ASSERT_TRUE(txn.ok()) << txn.status();
    txn_ = std::make_unique<infra::DbTransaction>(*std::move(txn));
    admin_id_ = IdOf("api_tenant", "admin");
  }
  void TearDown() override { txn_->Rollback(); }

  std::string IdOf(const std::string& table, const std::string& uuid) {
    auto rows = txn_->Query("SELECT \"id\" FROM " + infra::DbTransaction::QuoteName(table) +
                                " WHERE \"uuid\" = $1 ORDER BY \"id\" LIMIT 1",
                            {uuid});
    EXPECT_TRUE(rows.ok() && !rows->empty()) << table << " " << uuid;
    return rows.ok() && !rows->empty() ? rows->front().at("id").value_or("") : "";
  }
  // Adds a row and gives its id. The lookups read only the name and the
  // reference columns; the others get what the table requires (a tenant
  // row has no tenant, an application profile a type: HTTP).
  std::string Insert(const std::string& table, const std::string& uuid, const std::string& name,
                     const std::string& tenant_id) {
    std::string columns = "\"uuid\", \"name\"";
    std::string values = "$1, $2";
    std::vector<std::string> params = {uuid, name};
    if (table != "api_tenant") {
      columns += ", \"tenant_ref_id\"";
      values += ", NULLIF($3, '')::bigint";
      params.push_back(tenant_id);
    }
    if (table == "api_applicationprofile") {
      columns += ", \"type\"";
      values += ", 2";
    }
    auto rows = txn_->Query("INSERT INTO " + infra::DbTransaction::QuoteName(table) + " (" + columns +
                                ") VALUES (" + values + ") RETURNING \"id\"",
                            params);
    EXPECT_TRUE(rows.ok()) << rows.status();
    return rows.ok() ? rows->front().at("id").value_or("") : "";
  }
  void InsertSystemObjects(bool with_cloud) {
    Insert("api_applicationprofile", "applicationprofile-http", "System-HTTP", admin_id_);
    Insert("api_networkprofile", "networkprofile-tcp-proxy", "System-TCP-Proxy", admin_id_);
    Insert("api_analyticsprofile", "analyticsprofile-default", "System-Analytics-Profile", admin_id_);
    if (with_cloud) Insert("api_cloud", "cloud-default", "Default-Cloud", admin_id_);
  }

  static const std::vector<std::pair<std::string, std::string>>& TheFourLookups() {
    static const auto* lookups = new std::vector<std::pair<std::string, std::string>>{
        {"ApplicationProfile", "System-HTTP"},
        {"NetworkProfile", "System-TCP-Proxy"},
        {"AnalyticsProfile", "System-Analytics-Profile"},
        {"Cloud", "Default-Cloud"}};
    return *lookups;
  }

  static kuv::testing::PostgresServer* pg_;
  static infra::Db* db_;
  std::unique_ptr<infra::DbTransaction> txn_;
  std::string admin_id_;
};
kuv::testing::PostgresServer* DefaultsDbTest::pg_ = nullptr;
infra::Db* DefaultsDbTest::db_ = nullptr;

TEST_F(DefaultsDbTest, AnEmptyVirtualServiceResolvesTheSystemObjects) {
  InsertSystemObjects(/*with_cloud=*/true);
  CountingLookup lookup;
  VirtualService vs;
  SetDefaultValues(&vs, "", txn_.get());
  EXPECT_EQ(lookup.calls, TheFourLookups());
  EXPECT_EQ(vs.application_profile_uuid(), "applicationprofile-http");
  EXPECT_EQ(vs.network_profile_uuid(), "networkprofile-tcp-proxy");
  EXPECT_EQ(vs.analytics_profile_uuid(), "analyticsprofile-default");
  EXPECT_EQ(vs.cloud_uuid(), "cloud-default");
  EXPECT_EQ(vs.tenant_uuid(), "admin");
  EXPECT_TRUE(vs.enabled());
  EXPECT_EQ(vs.weight(), 1u);
  EXPECT_EQ(vs.type(), VS_TYPE_NORMAL);
  EXPECT_EQ(vs.flow_dist(), LOAD_AWARE);

  const VirtualService once = vs;
  lookup.calls.clear();
  SetDefaultValues(&vs, "", txn_.get());
  EXPECT_THAT(lookup.calls, IsEmpty());
  EXPECT_TRUE(MessageDifferencer::Equals(vs, once));
}

TEST_F(DefaultsDbTest, WithoutADefaultCloudTheFieldHoldsTheName) {
  InsertSystemObjects(/*with_cloud=*/false);
  CountingLookup lookup;
  VirtualService vs;
  SetDefaultValues(&vs, "", txn_.get());
  EXPECT_EQ(lookup.calls, TheFourLookups());
  EXPECT_EQ(vs.cloud_uuid(), "Default-Cloud");
  EXPECT_EQ(vs.application_profile_uuid(), "applicationprofile-http");
}

TEST_F(DefaultsDbTest, PresentEmptyFieldsStay) {
  InsertSystemObjects(/*with_cloud=*/true);
  CountingLookup lookup;
  VirtualService vs;
  vs.set_cloud_uuid("");
  vs.set_tenant_uuid("");
  SetDefaultValues(&vs, "", txn_.get());
  EXPECT_EQ(lookup.calls.size(), 3u);
  EXPECT_TRUE(vs.has_cloud_uuid());
  EXPECT_EQ(vs.cloud_uuid(), "");
  EXPECT_EQ(vs.tenant_uuid(), "");
}

TEST_F(DefaultsDbTest, AnUnknownOrAmbiguousTenantLeavesTheNamesAndIsLogged) {
  InsertSystemObjects(/*with_cloud=*/true);
  // Two tenants of one uuid exist only in a database that kept its old,
  // non-unique index; the test's transaction rolls the drop back.
  ASSERT_TRUE(txn_->Exec("DROP INDEX \"api_tenant_uuid_key\"").ok());
  Insert("api_tenant", "tenant-dup", "dup-1", "");
  Insert("api_tenant", "tenant-dup", "dup-2", "");
  struct Case {
    const char* tenant;
    const char* logged;
  };
  for (const Case& c : {Case{"tenant-x", "Error getting id from uuid: db couldn't find id for uuid tenant-x"},
                        Case{"tenant-dup", "Error getting id from uuid: found multiple objects for uuid tenant-dup"}}) {
    SCOPED_TRACE(c.tenant);
    kuv::testing::LogCapture log;
    CountingLookup lookup;
    VirtualService vs;
    SetDefaultValues(&vs, c.tenant, txn_.get());
    EXPECT_EQ(lookup.calls, TheFourLookups());
    EXPECT_EQ(vs.application_profile_uuid(), "System-HTTP");
    EXPECT_EQ(vs.network_profile_uuid(), "System-TCP-Proxy");
    EXPECT_EQ(vs.analytics_profile_uuid(), "System-Analytics-Profile");
    EXPECT_EQ(vs.cloud_uuid(), "Default-Cloud");
    EXPECT_EQ(vs.tenant_uuid(), "admin");
    EXPECT_TRUE(log.Contains(google::GLOG_ERROR, c.logged));
  }
}

TEST_F(DefaultsDbTest, ANameInSeveralTenantsResolvesTheSameWayEveryTime) {
  const std::string a = Insert("api_tenant", "tenant-a", "a", "");
  const std::string b = Insert("api_tenant", "tenant-b", "b", "");
  // The admin tenant's row is the newest, yet comes first.
  Insert("api_applicationprofile", "ap-of-a", "System-HTTP", a);
  Insert("api_applicationprofile", "ap-of-admin", "System-HTTP", admin_id_);
  Insert("api_applicationprofile", "ap-of-b", "System-HTTP", b);
  // Without an admin row, the oldest.
  Insert("api_networkprofile", "np-of-b", "Shared", b);
  Insert("api_networkprofile", "np-of-a", "Shared", a);
  for (int i = 0; i < 20; ++i) {
    VirtualService vs;
    SetDefaultValues(&vs, "", txn_.get());
    EXPECT_EQ(vs.application_profile_uuid(), "ap-of-admin");
    for (const char* tenant : {"tenant-a", "tenant-b"}) {
      SCOPED_TRACE(tenant);
      EXPECT_EQ(infra::GetUuidFromName("ApplicationProfile", "System-HTTP", tenant, *txn_).value_or("?"),
                "ap-of-admin");
    }
    EXPECT_EQ(infra::GetUuidFromName("NetworkProfile", "Shared", "", *txn_).value_or("?"), "np-of-b");
    EXPECT_EQ(infra::GetUuidFromName("NetworkProfile", "Shared", "tenant-a", *txn_).value_or("?"), "np-of-a");
  }
}

}  // namespace
}  // namespace kuv::ext
