// Shared by the model tests against PostgreSQL and the reference cache: the
// servers of the database tests, the start-up of the models, and helpers to
// run one model call in its own committed transaction.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "infra/db.h"
#include "infra/db_cache.h"
#include "infra/ext_services.h"
#include "infra/paths.h"
#include "models/model.h"
#include "models/startup.h"
#include "protobuf-ext/registry.h"
#include "tests/db/db_fixture.h"
#include "tests/support/process_db.h"
#include "tests/support/servers.h"

namespace kuv::models {

class ModelDbTest : public dbtest::DbTestWithModels {
 protected:
  void SetUp() override {
    DbTestWithModels::SetUp();
    if (HasFatalFailure()) return;
    static bool rooted = [this] {
      // A root of our own: the cipher's key file and the credentials that
      // the process's database handle reads.
      const std::string root = ::testing::TempDir() + "/kuv-models-root-" + std::to_string(getpid());
      std::filesystem::remove_all(root);
      testing::RemoveAtExit(root);
      testing::SeedDbRoot(root);
      testing::UseProcessDb(root, env_->pg()->port());
      return true;
    }();
    (void)rooted;
    Sql("TRUNCATE \"api_backup\", \"api_pool\", \"api_virtualservice\", \"api_applicationprofile\", "
        "\"api_networkprofile\", \"api_analyticsprofile\", \"api_cloud\", \"api_vrfcontext\"");
    Sql("DELETE FROM \"api_tenant\" WHERE \"uuid\" <> 'admin'");
    admin_id_ = Scalar("SELECT \"id\" FROM \"api_tenant\" WHERE \"uuid\" = 'admin'");
    // The cloud that pools and virtual services get by default.
    // A new uuid per test: the id cache outlives the truncated rows.
    static int serial = 0;
    serial_ = std::to_string(++serial);
    cloud_uuid_ = "cloud-default-" + serial_;
    InsertObject("api_cloud", cloud_uuid_, "Default-Cloud");
    cloud_id_ = Scalar("SELECT \"id\" FROM \"api_cloud\" WHERE \"uuid\" = $1", {cloud_uuid_});
  }

  int Count(const std::string& table) { return std::stoi(Scalar("SELECT count(*) AS n FROM \"" + table + "\"")); }
  // Diff rows in version order: model_uuid and payload.
  std::vector<std::pair<std::string, std::string>> Diffs() {
    std::vector<std::pair<std::string, std::string>> out;
    auto txn = db().Begin();
    if (!txn.ok()) return out;
    auto rows = txn->Query("SELECT \"model_uuid\", \"payload\" FROM \"infrastructure_diff\" ORDER BY \"version\"");
    txn->Rollback();
    if (!rows.ok()) return out;
    for (auto& r : *rows) out.emplace_back(r.at("model_uuid").value_or(""), r.at("payload").value_or(""));
    return out;
  }
  // A provisional-layout object row (tenant, cloud, profiles).
  void InsertObject(const std::string& table, const std::string& uuid, const std::string& name) {
    Sql("INSERT INTO \"" + table + "\" (\"uuid\", \"name\", \"tenant_ref_id\") VALUES ('" + uuid + "', '" + name +
        "', " + admin_id_ + ")");
  }

  // One save in its own transaction, committed when it succeeded.
  absl::StatusOr<bool> SaveOnce(Model& m, google::protobuf::Message* pb, google::protobuf::Message* rt,
                                bool no_create = false, bool preserve_config = false, bool skip_save_diff = false) {
    auto txn = db().Begin();
    if (!txn.ok()) return txn.status();
    infra::DbCache cache = Cache();
    auto r = m.Save(*txn, cache, no_create, pb, rt, preserve_config, skip_save_diff);
    if (!r.ok()) {
      txn->Rollback();
      return r;
    }
    if (absl::Status s = txn->Commit(); !s.ok()) return s;
    return r;
  }
  std::unique_ptr<Model> Fresh(const std::string& name) {
    return std::make_unique<Model>(*FindModelSpec(name));
  }
  // The stored row of a uuid, loaded.
  std::unique_ptr<Model> Stored(const std::string& name, const std::string& uuid) {
    auto m = Fresh(name);
    auto txn = db().Begin();
    if (!txn.ok()) return nullptr;
    auto got = m->Load(*txn, uuid);
    txn->Rollback();
    return got.ok() ? std::move(m) : nullptr;
  }

  std::string admin_id_;
  std::string cloud_id_;
  std::string cloud_uuid_;
  std::string serial_;  // new for every test
};

}  // namespace kuv::models
