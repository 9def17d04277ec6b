// Shared by the SE datastore tests against real servers: PostgreSQL with
// the project's tables, the reference cache, the datastore's redis stores
// with the project's scripts, and the stand-in controller that feeds them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud_objects.pb.h"
#include "gslb.pb.h"
#include "controller/sedatastore/se_datastore.h"
#include "infra/datastore.h"
#include "infra/ext_services.h"
#include "infra/redis_client.h"
#include "models/startup.h"
#include "protobuf-ext/registry.h"
#include "tests/db/db_fixture.h"
#include "tests/support/controller_standin.h"
#include "tests/support/servers.h"
#include "tests/support/taskqueue_stack.h"
#include "tests/support/wait.h"

namespace kuv::controller::sedatastore {

// The datastore's three redis stores, scripts loaded; shared by the binary.
class RedisEnv {
 public:
  static RedisEnv& Get() {
    static RedisEnv* env = new RedisEnv;
    return *env;
  }
  std::string error;
  std::shared_ptr<const infra::DatastoreCommon> common;
  testing::RedisServer* objects() { return objects_.get(); }
  testing::RedisServer* locks() { return locks_.get(); }
  testing::RedisServer* scripts() { return scripts_.get(); }
  // Clients of the same stores whose reads give up after read_timeout: a
  // paused store fails a read in that time, not the default 10 s.
  absl::StatusOr<std::shared_ptr<const infra::DatastoreCommon>> CommonWithReadTimeout(
      std::chrono::milliseconds read_timeout) {
    infra::DatastoreOptions o;
    o.host = "127.0.0.1";
    o.objects_port = objects_->port();
    o.locks_port = locks_->port();
    o.notifications_port = scripts_->port();
    o.client.read_timeout = read_timeout;
    o.script_load.source_tries = 1;
    return infra::DatastoreCommon::Create(o);
  }

 private:
  RedisEnv() {
    for (auto* s : {&objects_, &locks_, &scripts_}) {
      *s = testing::RedisServer::Start(&error);
      if (!*s) return;
    }
    if (!testing::LoadScripts(*scripts_, {objects_.get(), locks_.get()}, &error)) return;
    infra::SetDsNodeUuid("sds-test");
    auto c = testing::DatastoreCommonOn(objects_->port(), locks_->port(), scripts_->port());
    if (!c.ok()) {
      error = c.status().ToString();
      return;
    }
    common = *c;
  }
  std::unique_ptr<testing::RedisServer> objects_, locks_, scripts_;
};

using NotificationList = std::vector<NotificationPtr>;

class SdsTest : public dbtest::DbTestWithModels {
 protected:
  void SetUp() override {
    DbTestWithModels::SetUp();
    if (HasFatalFailure()) return;
    redis_ = &RedisEnv::Get();
    ASSERT_TRUE(redis_->error.empty()) << redis_->error;
    for (auto* s : {redis_->objects(), redis_->locks()}) {
      infra::RedisClient raw(s->host(), s->port());
      ASSERT_TRUE(raw.Do({"FLUSHDB"}).ok());
    }
    Sql("TRUNCATE \"infrastructure_diff\" RESTART IDENTITY");
    Sql("TRUNCATE \"kuv_se_served\"");
    ds_ = std::make_unique<infra::Datastore>(redis_->common);
    controller_ = std::make_unique<testing::ControllerStandin>(*ds_, db(), [this] { return Cache(); });
    ResetClusterUuidForTest();
  }
  void TearDown() override {
    store_.reset();
    SetClusterDatastoreSource(nullptr);
  }

  SeDatastore::Options Options() {
    SeDatastore::Options o;
    auto common = redis_->common;
    o.datastore = [common] { return std::make_unique<infra::Datastore>(common); };
    auto db = env_->db();
    o.db = [db] { return db; };
    o.idle_poll = std::chrono::milliseconds(10);
    o.cpus = 2;
    return o;
  }
  SeDatastore& MakeStore() {
    store_ = std::make_unique<SeDatastore>(Options());
    return *store_;
  }

  // Waits until the store has taken up every diff recorded so far.
  bool CaughtUp() {
    const int64_t newest = controller_->NewestVersion();
    return testing::WaitFor([&] { return store_->CurrVersion() >= newest; });
  }

  // What waits in the client's queue, taken out.
  static NotificationList Drain(SeClient& c) {
    NotificationList out;
    for (;;) {
      std::optional<NotificationPtr> got;
      if (c.notifications.PopUntil(got, utils::Channel<NotificationPtr>::Clock::now(), {}) !=
          utils::ChannelStatus::kOk) {
        return out;
      }
      out.push_back(*got);
    }
  }

  RedisEnv* redis_ = nullptr;
  std::unique_ptr<infra::Datastore> ds_;
  std::unique_ptr<testing::ControllerStandin> controller_;
  std::unique_ptr<SeDatastore> store_;
};

// Builders of the objects the tests place.
inline Cloud MakeCloud(const std::string& uuid) {
  Cloud cloud;
  cloud.set_uuid(uuid);
  cloud.set_name(uuid);
  cloud.set_tenant_uuid("admin");
  cloud.set_vtype(CLOUD_NONE);
  return cloud;
}

inline ServiceEngine MakeSeObject(const std::string& uuid, const std::string& cloud, bool with_cloud = true) {
  ServiceEngine se;
  se.set_uuid(uuid);
  se.set_name(uuid);
  se.set_tenant_uuid("admin");
  if (with_cloud) se.set_cloud_uuid(cloud);
  return se;
}

inline VirtualService MakeVs(const std::string& uuid, const std::string& pool = "",
                             std::vector<std::string> vip_ids = {"0"}) {
  VirtualService vs;
  vs.set_uuid(uuid);
  vs.set_name(uuid);
  vs.set_tenant_uuid("admin");
  if (!pool.empty()) vs.set_pool_uuid(pool);
  for (const auto& id : vip_ids) vs.add_vip()->set_vip_id(id);
  return vs;
}

struct Placed {
  std::string se_uuid;
  bool standby = false;
  bool deleting = false;
  std::optional<int> vcpus = std::nullopt;
};

inline VipRuntime* AddVipRuntime(VirtualServiceRuntime& rt, const std::string& vip_id, std::vector<Placed> ses) {
  VipRuntime* vr = rt.add_vip_runtime();
  vr->set_vip_id(vip_id);
  for (const Placed& p : ses) {
    SeList* e = vr->add_se_list();
    e->set_se_uuid(p.se_uuid);
    if (p.standby) e->set_is_standby(true);
    if (p.deleting) e->set_delete_in_progress(true);
    if (p.vcpus) e->set_vcpus(*p.vcpus);
  }
  return vr;
}

inline VirtualServiceRuntime MakeRuntime(const std::string& uuid, std::vector<Placed> ses, const std::string& vip_id = "0") {
  VirtualServiceRuntime rt;
  rt.set_uuid(uuid);
  AddVipRuntime(rt, vip_id, std::move(ses));
  return rt;
}

// A GSLB geo profile of the admin tenant that names one file (a geo
// database on the controller's disk).
inline GslbGeoDbProfile MakeGeoProfile(const std::string& uuid, const std::string& file) {
  GslbGeoDbProfile g;
  g.set_uuid(uuid);
  g.set_name(uuid);
  g.set_tenant_uuid("admin");
  g.add_entries()->mutable_file()->set_file_id(file);
  return g;
}

inline Pool MakePool(const std::string& uuid, const std::string& name) {
  Pool p;
  p.set_uuid(uuid);
  p.set_name(name);
  p.set_tenant_uuid("admin");
  return p;
}

// The diff table's rows up to version, as stored (chains and all): version,
// model_uuid, payload and chain ("" for none), in the order of versions.
inline std::vector<std::vector<std::string>> DiffRowsUpTo(infra::Db& db, int64_t version) {
  std::vector<std::vector<std::string>> out;
  auto txn = db.Begin();
  if (!txn.ok()) return out;
  auto rows = txn->Query("SELECT \"version\"::text AS \"v\", \"model_uuid\", \"payload\"::text AS \"payload\", "
                         "\"chain\" FROM \"infrastructure_diff\" WHERE \"version\" <= $1 ORDER BY \"version\"",
                         {std::to_string(version)});
  txn->Rollback();
  if (!rows.ok()) return out;
  for (const auto& r : *rows) {
    out.push_back({r.at("v").value_or(""), r.at("model_uuid").value_or(""), r.at("payload").value_or(""),
                   r.at("chain").value_or("")});
  }
  return out;
}
// Writes rows as DiffRowsUpTo read them, in txn (a restore from a backup).
inline absl::Status PutDiffRows(infra::DbTransaction& txn, const std::vector<std::vector<std::string>>& rows) {
  for (const auto& r : rows) {
    auto done = txn.Exec("INSERT INTO \"infrastructure_diff\" (\"version\", \"model_uuid\", \"payload\", \"chain\") "
                         "VALUES ($1::bigint, $2, $3::json, NULLIF($4, ''))",
                         r);
    if (!done.ok()) return done.status();
  }
  return absl::OkStatus();
}

}  // namespace kuv::controller::sedatastore
