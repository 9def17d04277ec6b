// Set-up shared by the fixtures that reach PostgreSQL through this process's
// own database handle, as the worker does: the files under the root prefix
// that the handle and the field cipher read, the overrides that point the
// handle at a test server, and the servers themselves with the project's
// and the models' tables. Tests that use it link kuv_infra (and kuv_models
// for StartModelDb).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "infra/db.h"
#include "infra/db_cache.h"
#include "infra/paths.h"
#include "infra/redis_client.h"
#include "models/table_sql.h"
#include "tests/support/process.h"
#include "tests/support/refcache_server.h"
#include "tests/support/servers.h"
#include "tests/support/test_paths.h"

namespace kuv::testing {

// kuv-refcache, built beside kuv-worker.
inline std::string RefCacheBinary() {
  const std::string worker = KUV_WORKER_BIN;
  return worker.substr(0, worker.rfind('/')) + "/kuv-refcache";
}

// The project's tables (platform/postgres/tables.sql).
inline std::string ProjectTablesSql() { return ReadText(std::string(KUV_SOURCE_DIR) + "/platform/postgres/tables.sql"); }

// A database handle of its own on `pg` (not the process's), as the test
// server's owner.
inline absl::StatusOr<std::unique_ptr<infra::Db>> OpenDb(const PostgresServer& pg, infra::Db::Options options = {}) {
  return infra::Db::Open({{"host", pg.host()},
                          {"port", std::to_string(pg.port())},
                          {"dbname", pg.database()},
                          {"user", pg.user()},
                          {"sslmode", "disable"}},
                         options);
}

// Starts PostgreSQL with the project's tables and opens a handle of its own
// on it. Both live until the caller deletes them. Fails the test fatally
// when a part does not start; call it under ASSERT_NO_FATAL_FAILURE.
inline void StartProjectDb(PostgresServer** pg, infra::Db** db) {
  std::string err;
  *pg = PostgresServer::Start(&err).release();
  ASSERT_NE(*pg, nullptr) << err;
  ASSERT_TRUE((*pg)->RunSql(ProjectTablesSql(), &err)) << err;
  auto opened = OpenDb(**pg);
  ASSERT_TRUE(opened.ok()) << opened.status();
  *db = opened->release();
}

// Writes what a worker's root holds for the database: the credentials the
// database handle logs in with and the field cipher's key.
inline void SeedDbRoot(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / "var/lib/kuv/etc");
  std::filesystem::create_directories(root / "var/lib/kuv/ca/private");
  std::ofstream(root / "var/lib/kuv/etc/credentials.yaml") << "DJANGO:\n  USER: kuv\n  PASSWORD: x\n";
  std::ofstream(root / "var/lib/kuv/ca/private/encryption_key.bin") << "0123456789abcdef0123456789ABCDEF";
}

// Makes `root` this process's root prefix and points its database handle
// at PostgreSQL on 127.0.0.1:`port`; the handle is made anew at its next use.
inline void UseProcessDb(const std::filesystem::path& root, int port) {
  infra::SetRootPrefixForTest(root.string());
  ::setenv("KUV_PORT_DB", std::to_string(port).c_str(), 1);
  infra::SetDbHostSourceForTest([] { return std::string("127.0.0.1"); });
  infra::ResetDbForTest();
}

// PostgreSQL with the project's and the models' tables, the reference
// cache, and this process's client of the cache.
struct ModelDb {
  PostgresServer* pg = nullptr;
  RefCacheServer* refcache = nullptr;
  std::shared_ptr<infra::RedisClient> cache_client;
};

// Starts the servers of a ModelDb, seeds `root` (SeedDbRoot) and points this
// process's database handle and reference cache at them. The servers live
// for the process. Fails the test fatally when a part does not start; call
// it under ASSERT_NO_FATAL_FAILURE.
inline void StartModelDb(const std::filesystem::path& root, ModelDb* out) {
  std::string err;
  SeedDbRoot(root);
  out->pg = PostgresServer::Start(&err).release();
  ASSERT_NE(out->pg, nullptr) << err;
  ASSERT_TRUE(out->pg->RunSql(ProjectTablesSql(), &err)) << err;
  ASSERT_TRUE(out->pg->RunSql(models::AllModelTablesSql(), &err)) << err;
  out->refcache = RefCacheServer::Start({.binary = RefCacheBinary()}, &err).release();
  ASSERT_NE(out->refcache, nullptr) << err;
  out->cache_client = std::make_shared<infra::RedisClient>(out->refcache->host(), out->refcache->port());
  infra::SetDbCacheClientForTest(out->cache_client);
  UseProcessDb(root, out->pg->port());
  ASSERT_NE(infra::GetDb(), nullptr);
}

}  // namespace kuv::testing
