// The job manager's selection on a real PostgreSQL started for the run:
// GetJobsToRun (both properties reads, the GSLB read and the due query of
// 19 bound LIKE terms over the subjobs' JSON text and the expiry) over a
// job table of 1,000, 10,000 and 100,000 rows of which 5 % are due, against
// the same-run baseline of a full-table count on the same table; each with
// and without an index on expires_at (the tables are the controller's, so
// the product adds none). Prints the figures and the ratios.

#include <benchmark/benchmark.h>
#include <glog/logging.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "bench/ratio_reporter.h"
#include "controller/jobmanager/job_time.h"
#include "controller/jobmanager/jobmanager.h"
#include "controller_properties.pb.h"
#include "infra/db.h"
#include "infra/ext_services.h"
#include "models/model_rows.h"
#include "models/startup.h"
#include "protobuf-ext/registry.h"
#include "tests/support/servers.h"

namespace {

using kuv::controller::jobmanager::JobManager;
using kuv::testing::PostgresServer;

struct Env {
  std::unique_ptr<PostgresServer> pg;
  std::shared_ptr<kuv::infra::Db> db;
  int64_t rows = -1;
  bool indexed = false;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "jobmanager_bench: %s\n", what.c_str());
  ::kuv::testing::CleanUpTestProcess();
  std::_Exit(1);
}

void Sql(Env& e, const std::string& sql) {
  std::string err;
  if (!e.pg->RunSql(sql, &err)) Die(sql.substr(0, 80) + ": " + err);
}

Env& GetEnv() {
  static Env* env = [] {
    auto* e = new Env;
    std::string err;
    e->pg = PostgresServer::Start(&err);
    if (!e->pg) Die("postgres: " + err);
    Sql(*e, ReadFile(std::string(KUV_SOURCE_DIR) + "/platform/postgres/tables.sql"));
    auto db = kuv::infra::Db::Open({{"host", e->pg->host()},
                                    {"port", std::to_string(e->pg->port())},
                                    {"dbname", e->pg->database()},
                                    {"user", e->pg->user()},
                                    {"sslmode", "disable"}},
                                   {.max_connections = 8, .pool_timeout = std::chrono::seconds(30)});
    if (!db.ok()) Die(db.status().ToString());
    e->db = std::move(*db);
    kuv::ext::Init();
    kuv::infra::InstallExtServices();
    kuv::models::Init();
    // The properties row, so that the selection reads it as it does in
    // the field.
    ControllerProperties props;
    props.set_uuid("controllerproperties-bench");
    std::string hex;
    for (unsigned char c : props.SerializeAsString()) {
      static const char* digits = "0123456789abcdef";
      hex += digits[c >> 4];
      hex += digits[c & 15];
    }
    Sql(*e, "INSERT INTO \"" + kuv::models::FindModelSpec("ControllerProperties")->Table() +
                "\" (\"uuid\", \"pb_data\", \"json_data\") VALUES ('controllerproperties-bench', '\\x" + hex +
                "', '{}')");
    return e;
  }();
  return *env;
}

// n rows, one in 20 due, the job types spread over all twenty.
void Fill(Env& e, int64_t n, bool indexed) {
  if (e.rows != n) {
    Sql(e, "TRUNCATE \"api_jobentry\" RESTART IDENTITY");
    std::string names = "ARRAY[";
    for (int t = 1; t <= 20; ++t) {
      if (t > 1) names += ",";
      names += "'" + JobType_Name(static_cast<JobType>(t)) + "'";
    }
    names += "]";
    Sql(e, "INSERT INTO \"api_jobentry\" (\"uuid\", \"pb_data\", \"json_data\", \"name\", \"obj_key\", "
           "\"expires_at\", \"tenant_ref_id\") "
           "SELECT 'jobentry-' || g, '\\x0a00'::bytea, json_build_object('uuid', 'jobentry-' || g, 'subjobs', "
           "json_build_array(json_build_object('type', (" + names + ")[1 + (g / 20) % 20], 'expires_at', ex, "
           "'metadata', ''))), 'job-' || g, 'obj-' || g, ex, (SELECT \"id\" FROM \"api_tenant\" WHERE \"uuid\" = "
           "'admin') FROM (SELECT g, CASE WHEN g % 20 = 0 THEN '2020-01-01 00:00:00' ELSE '2099-01-01 00:00:00' END "
           "AS ex FROM generate_series(1, " + std::to_string(n) + ") g) s");
    Sql(e, "ANALYZE \"api_jobentry\"");
    e.rows = n;
  }
  if (indexed != e.indexed) {
    Sql(e, indexed ? "CREATE INDEX \"api_jobentry_expires_at\" ON \"api_jobentry\" (\"expires_at\")"
                   : "DROP INDEX \"api_jobentry_expires_at\"");
    Sql(e, "ANALYZE \"api_jobentry\"");
    e.indexed = indexed;
  }
}

const absl::Time kNow = absl::FromCivil(absl::CivilSecond(2026, 6, 1, 12, 0, 0), absl::UTCTimeZone());

void BM_GetJobsToRun(benchmark::State& state) {
  Env& env = GetEnv();
  Fill(env, state.range(0), state.range(1) != 0);
  JobManager::Options o;
  o.clock = [] { return kNow; };
  o.db = [&env] { return env.db; };
  o.cluster_uuid = [] { return std::string("cluster-bench"); };
  o.upgrade_in_progress = [] { return false; };
  JobManager jm(std::move(o));
  size_t found = 0;
  for (auto _ : state) {
    found = jm.GetJobsToRun(kNow).size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["due_rows"] = static_cast<double>(found);
}

void BM_CountAll(benchmark::State& state) {
  Env& env = GetEnv();
  Fill(env, state.range(0), state.range(1) != 0);
  for (auto _ : state) {
    auto txn = env.db->Begin();
    if (!txn.ok()) {
      state.SkipWithError("begin failed");
      break;
    }
    auto rows = txn->Query("SELECT count(*) FROM \"api_jobentry\"");
    txn->Rollback();
    if (!rows.ok()) {
      state.SkipWithError("count failed");
      break;
    }
    benchmark::DoNotOptimize(rows->size());
  }
}

// Each size is measured next to its baseline, without and with the index.
void Args(benchmark::internal::Benchmark* b) {
  for (int64_t n : {1000, 10000, 100000}) {
    for (int64_t indexed : {0, 1}) b->Args({n, indexed});
  }
}

}  // namespace

BENCHMARK(BM_CountAll)->Apply(Args)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetJobsToRun)->Apply(Args)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  google::InitGoogleLogging(argv[0]);
  FLAGS_minloglevel = google::GLOG_WARNING;  // one cycle writes several info lines
  FLAGS_logtostderr = true;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const char* n : {"1000", "10000", "100000"}) {
    for (const char* i : {"0", "1"}) {
      const std::string args = std::string("/") + n + "/" + i + "/real_time";
      pairs.emplace_back("BM_GetJobsToRun" + args, "BM_CountAll" + args);
    }
  }
  const int rc = kuv::bench::RunWithRatios(argc, argv, std::move(pairs));
  ::kuv::testing::CleanUpTestProcess();
  std::_Exit(rc);
}
