// Shared by the database tests: one PostgreSQL and one reference-cache server
// per test binary, the project's tables applied, and a database model over
// the Level1 test messages.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "infra/db.h"
#include "infra/db_cache.h"
#include "infra/diff.h"
#include "infra/ext_services.h"
#include "infra/redis_client.h"
#include "models/startup.h"
#include "protobuf-ext/registry.h"
#include "test.pb.h"
#include "tests/support/process_db.h"
#include "tests/support/refcache_server.h"
#include "tests/support/servers.h"
#include "utils/json.h"

namespace kuv::dbtest {

using testing::ReadText;
using testing::RefCacheBinary;

inline std::string TablesSql() { return testing::ProjectTablesSql(); }

// The model of the Level1 messages: the configuration and its runtime part
// as JSON text in the columns "config" and "runtime".
class Level1Model : public infra::BaseModel {
 public:
  int64_t GetId() const override { return id_; }
  std::string GetUuid() const override { return config_ ? config_->uuid() : uuid_; }
  std::string ModelName() const override { return "Level1"; }
  const google::protobuf::Message* ProtobufExtensionGeneric() const override { return runtime_.get(); }
  const google::protobuf::Message* ProtobufGeneric() const override { return config_.get(); }
  absl::StatusOr<nlohmann::json> ToNative() const override {
    nlohmann::json j = {{"id", id_}, {"uuid", GetUuid()}};
    if (config_) {
      auto form = infra::JsonForm(*config_);
      if (!form.ok()) return form.status();
      j["config"] = *form;
    }
    return j;
  }
  // Both messages are dropped before anything is parsed, so a model used for a second row keeps
  // nothing from the first. The row must carry all four columns, id, uuid, config and runtime; a
  // NULL in the last two leaves the message null. When a text does not parse, id_ and uuid_ are
  // already those of the new row.
  absl::Status FromRow(const infra::DbRow& row) override {
    id_ = std::stoll(row.at("id").value_or("0"));
    uuid_ = row.at("uuid").value_or("");
    config_.reset();
    runtime_.reset();
    if (row.at("config")) {
      config_ = std::make_unique<Level1>();
      if (auto s = utils::UnmarshalJson(*row.at("config"), config_.get()); !s.ok()) return s;
    }
    if (row.at("runtime")) {
      runtime_ = std::make_unique<Level1Runtime>();
      if (auto s = utils::UnmarshalJson(*row.at("runtime"), runtime_.get()); !s.ok()) return s;
    }
    return absl::OkStatus();
  }

  // Locks and reads the old row, writes the new one, records the diff, then hands the result to
  // the cache. The answer is true for a new row and false for an update. It is also false, with
  // nothing read or written, when preserve_config comes without a runtime or no_create without a
  // uuid.
  absl::StatusOr<bool> Pb2ModelBase(infra::DbTransaction& txn, infra::DbCache& cache, bool no_create,
                                    const google::protobuf::Message* config,
                                    const google::protobuf::Message* runtime, bool preserve_config,
                                    bool skip_save_diff) override {
    const auto* c = dynamic_cast<const Level1*>(config);
    const auto* r = dynamic_cast<const Level1Runtime*>(runtime);
    if (runtime != nullptr && r == nullptr) return absl::InvalidArgumentError("cannot use runtime pb");
    if (preserve_config && r == nullptr) return false;
    std::string uuid = c ? c->uuid() : "";
    if (preserve_config && uuid.empty()) return absl::InvalidArgumentError("can't preserve config - pb has no uuid");
    Level1Model old;
    bool exists = false;
    if (!uuid.empty()) {
      // The row lock lasts until the transaction ends, so the old config used below for the diff
      // is the one this write replaces.
      auto found = infra::SelectForUpdate(old, uuid, txn);
      if (!found.ok() && !infra::IsDbNotFound(found.status())) return found.status();
      exists = found.ok();
      if (!exists && (no_create || preserve_config)) return found.status();
    } else if (no_create) {
      return false;
    }
    auto next = std::make_unique<Level1>();
    if (c) next->CopyFrom(*c);
    // The caller's config then serves only to name the row: the stored one replaces it whole, and
    // the update changes nothing but the runtime.
    if (preserve_config && old.config_) next->CopyFrom(*old.config_);
    if (next->uuid().empty()) next->set_uuid("level1-generated-" + std::to_string(std::rand()));
    uuid = next->uuid();
    auto text = utils::TryMarshalJson(*next);
    if (!text.ok()) return text.status();
    std::string runtime_text;
    if (r) {
      auto rt = utils::TryMarshalJson(*r);
      if (!rt.ok()) return rt.status();
      runtime_text = *rt;
    }
    absl::StatusOr<std::vector<infra::DbRow>> rows;
    if (exists) {
      // An empty runtime text becomes NULL, which FromRow reads back as no runtime. Without a new
      // runtime the stored one is written again, so a change of config alone does not clear it.
      rows = txn.Query("UPDATE \"api_level1\" SET \"config\" = $1, \"name\" = $2, \"runtime\" = NULLIF($3, '') "
                       "WHERE \"id\" = $4 RETURNING \"id\"",
                       {*text, next->name(), r ? runtime_text : old.runtime_text(), std::to_string(old.id_)});
    } else {
      rows = txn.Query("INSERT INTO \"api_level1\" (\"uuid\", \"name\", \"config\", \"runtime\") "
                       "VALUES ($1, $2, $3, NULLIF($4, '')) RETURNING \"id\"",
                       {uuid, next->name(), *text, runtime_text});
    }
    if (!rows.ok()) return rows.status();
    id_ = std::stoll(rows->front().at("id").value_or("0"));
    // The diff is written in the caller's transaction, so a rollback takes it away with the row.
    // For a new object old.config_ is null, and the diff has no old side.
    if (!skip_save_diff) {
      auto s = infra::SaveDiff(txn, "Level1", uuid, old.config_.get(), next.get());
      if (!s.ok()) return s;
    }
    config_ = std::move(next);
    if (r) {
      runtime_ = std::make_unique<Level1Runtime>();
      runtime_->CopyFrom(*r);
    }
    // The cache comes after the database statements, so a statement that fails returns before the
    // cache is told. Inside the transaction operations these writes are held until the commit.
    cache.DbSave(*this);
    if (auto s = cache.Save(uuid, config_.get(), runtime_.get()); !s.ok()) return s;
    return !exists;
  }

  const Level1* config() const { return config_.get(); }

 private:
  std::string runtime_text() const {
    if (!runtime_) return "";
    auto t = utils::TryMarshalJson(*runtime_);
    return t.ok() ? *t : "";
  }

  int64_t id_ = 0;
  std::string uuid_;
  std::unique_ptr<Level1> config_;
  std::unique_ptr<Level1Runtime> runtime_;
};

// Adds the references in the order given and keeps duplicates: {"l2-a", "l2-a", "l2-b"} gives
// three of them.
inline Level1 MakeLevel1(const std::string& uuid, const std::string& name, std::vector<std::string> refs = {}) {
  Level1 m;
  m.set_uuid(uuid);
  m.set_name(name);
  for (const auto& r : refs) m.add_level2_refs(r);
  return m;
}

// Servers shared by every test of the binary.
class DbEnv {
 public:
  static DbEnv& Get() {
    // Made at the first use and never deleted, so no destructor of its members runs while other
    // statics are being torn down at exit.
    static DbEnv* env = new DbEnv;
    return *env;
  }
  testing::PostgresServer* pg() { return pg_.get(); }
  testing::RefCacheServer* refcache() { return refcache_.get(); }
  std::shared_ptr<infra::RedisClient> cache_client() { return cache_client_; }
  std::shared_ptr<infra::Db> db() { return db_; }
  // Empty means that everything started; DbTest::SetUp checks it before it touches the pointers,
  // which may be null.
  std::string error;

  // Empties the object and diff tables.
  void Clean() {
    std::string e;
    // api_tenant is not in the list, so tenants added by one test are still there in the next; the
    // tests that add some first delete all but 'admin'.
    pg_->RunSql("TRUNCATE \"infrastructure_diff\", \"api_level1\", \"api_cloud\", \"api_vrfcontext\"", &e);
    cache_client_->Do({"FLUSHALL"}).IgnoreError();
    cache_client_->Do({"REFCACHE.LOGRESET"}).IgnoreError();
  }
  void ApplyTables() {
    std::string e;
    if (!pg_->RunSql(TablesSql(), &e)) error = e;
  }
  // Starts a new PostgreSQL on the same port (the old one must be stopped).
  bool RestartPostgres() {
    // Read first, because the old server object is gone by the time the new one starts. The port
    // has to stay the same because db_ is not opened again. The new server gets the tables but
    // none of the old rows.
    const int port = pg_->port();
    pg_.reset();
    pg_ = testing::PostgresServer::Start({.port = port}, &error);
    if (!pg_) return false;
    ApplyTables();
    return error.empty();
  }

 private:
  DbEnv() {
    // The reference cache takes references from the extension registry.
    ext::Init();
    // A failed start returns at once with its reason in error, leaving the later members null.
    pg_ = testing::PostgresServer::Start(&error);
    if (!pg_) return;
    ApplyTables();
    refcache_ = testing::RefCacheServer::Start({.binary = RefCacheBinary()}, &error);
    if (!refcache_) return;
    infra::RedisClientOptions o;
    o.pool_size = 8;
    cache_client_ = std::make_shared<infra::RedisClient>(refcache_->host(), refcache_->port(), o);
    infra::SetDbCacheClientForTest(cache_client_);
    auto db = testing::OpenDb(*pg_, {.max_connections = 32, .pool_timeout = std::chrono::seconds(30)});
    if (!db.ok()) {
      error = db.status().ToString();
      return;
    }
    db_ = std::move(*db);
  }
  std::unique_ptr<testing::PostgresServer> pg_;
  std::unique_ptr<testing::RefCacheServer> refcache_;
  std::shared_ptr<infra::RedisClient> cache_client_;
  std::shared_ptr<infra::Db> db_;
};

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = &DbEnv::Get();
    ASSERT_TRUE(env_->error.empty()) << env_->error;
    env_->Clean();
  }
  infra::Db& db() { return *env_->db(); }
  infra::DbCache Cache() { return infra::DbCache(env_->cache_client()); }
  // Runs SQL as the owner; fails the test on an error.
  void Sql(const std::string& sql) {
    std::string e;
    // ASSERT returns from this helper only, so the calling test goes on after the failure.
    ASSERT_TRUE(env_->pg()->RunSql(sql, &e)) << e;
  }
  // The first column of the first row, "" for none or NULL.
  std::string Scalar(const std::string& sql, const std::vector<std::string>& params = {}) {
    // A begin or query that fails gives "" as well. The rollback undoes whatever the statement
    // changed, so this cannot be used to write.
    auto txn = db().Begin();
    if (!txn.ok()) return "";
    auto rows = txn->Query(sql, params);
    txn->Rollback();
    if (!rows.ok() || rows->empty() || rows->front().empty()) return "";
    return rows->front().begin()->second.value_or("");
  }
  std::vector<std::vector<std::string>> CacheLog() {
    std::vector<std::vector<std::string>> out;
    auto r = env_->cache_client()->Do({"REFCACHE.LOG"});
    if (!r.ok()) return out;
    for (const auto& c : r->elements) {
      std::vector<std::string> args;
      for (const auto& a : c.elements) args.push_back(a.str);
      out.push_back(args);
    }
    return out;
  }
  DbEnv* env_ = nullptr;
};

// A DbTest whose binary starts the object extension registry, its services
// and the database models as the worker does.
class DbTestWithModels : public DbTest {
 protected:
  static void SetUpTestSuite() {
    ext::Init();
    infra::InstallExtServices();
    models::Init();
  }
};

}  // namespace kuv::dbtest
