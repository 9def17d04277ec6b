// Shared by the job manager's tests against real servers: PostgreSQL and
// the reference cache of the database tests, the REST API stand-in with its
// system-user token server, the event listener stand-in and the stand-in
// maintenance program, all reached through the worker's own overrides (the
// root prefix, KUV_PORT_*). Each test makes its own JobManager with a clock
// it moves and a random source it chooses, and drives cycles itself.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/time.h"
#include "controller/jobmanager/job_time.h"
#include "controller/jobmanager/jobmanager.h"
#include "controller/jobmanager/texts.h"
#include "infra/db.h"
#include "infra/db_cache.h"
#include "infra/ext_services.h"
#include "infra/paths.h"
#include "job_db.pb.h"
#include "models/model.h"
#include "models/startup.h"
#include "protobuf-ext/registry.h"
#include "tests/db/db_fixture.h"
#include "tests/support/event_listener.h"
#include "tests/support/https_stub.h"
#include "tests/support/log_capture.h"
#include "tests/support/maintenance_standin.h"
#include "tests/support/process_db.h"
#include "tests/support/rest_standin.h"
#include "tests/support/servers.h"
#include "tests/support/wait.h"

namespace kuv::controller::jobmanager {

// A clock that moves only when told.
class TestClock {
 public:
  explicit TestClock(absl::Time t) : now_(t) {}
  absl::Time Now() const {
    std::lock_guard l(mu_);
    return now_;
  }
  void Set(absl::Time t) {
    std::lock_guard l(mu_);
    now_ = t;
  }
  void Advance(absl::Duration d) {
    std::lock_guard l(mu_);
    now_ += d;
  }

 private:
  mutable std::mutex mu_;
  absl::Time now_;
};

inline constexpr char kSystemToken[] = "system-user-token-7f3a9c-secret";
inline const absl::Time kStart = absl::FromCivil(absl::CivilSecond(2026, 6, 1, 12, 0, 0), absl::UTCTimeZone());

class JobManagerTest : public dbtest::DbTestWithModels {
 protected:
  void SetUp() override {
    DbTestWithModels::SetUp();
    if (HasFatalFailure()) return;
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    root_ = std::filesystem::path(::testing::TempDir()) / ("kuv-jobmanager-" + std::to_string(getpid()));
    static bool rooted = [this] {
      std::filesystem::remove_all(root_);
      testing::RemoveAtExit(root_);
      testing::SeedDbRoot(root_);
      testing::UseProcessDb(root_, env_->pg()->port());
      // The process's event sender is made once, by its first event.
      static testing::EventListenerStub* events = new testing::EventListenerStub;
      setenv("KUV_PORT_EVENT_LISTENER", std::to_string(events->Start()).c_str(), 1);
      events_ = events;
      return true;
    }();
    (void)rooted;
    std::filesystem::remove(root_ / "var/lib/kuv/etc/se_upgrade_in_progress");

    std::string error;
    rest_ = testing::RestStandin::Start({.username = kSystemUser, .tokens = {kSystemToken}}, &error);
    ASSERT_NE(rest_, nullptr) << error;
    token_ = testing::HttpsStub::Start({200, std::string(R"({"token":")") + kSystemToken + "\"}"}, &error,
                                       std::chrono::seconds(300));
    ASSERT_NE(token_, nullptr) << error;
    // The system's trust store under the root prefix holds both authorities.
    std::filesystem::create_directories(root_ / "etc/ssl/certs");
    {
      std::ofstream bundle(root_ / "etc/ssl/certs/ca-certificates.crt", std::ios::trunc);
      bundle << ReadAll(rest_->ca_file()) << ReadAll(token_->ca_file());
    }
    setenv("KUV_PORT_REST_API", std::to_string(rest_->port()).c_str(), 1);
    setenv("KUV_PORT_SYSTEM_USER_TOKEN", std::to_string(token_->port()).c_str(), 1);

    maintenance_ = testing::MaintenanceStandin::Install(root_ / "opt/kuv/python/bin/cluster_mgr/maintenance.py",
                                                        &error);
    ASSERT_NE(maintenance_, nullptr) << error;
    Sql("DELETE FROM \"permission_user\"");
    // The claims of earlier tests' runs name entries their tables no longer
    // hold.
    Sql("TRUNCATE \"kuv_job_claim\"");
  }

  void TearDown() override {
    jm_.reset();  // runs what is queued, joins the workers
    if (maintenance_) maintenance_->Release();
  }

  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The system's wiring with the test's clock, random source, database,
  // cluster uuid and upgrade marker.
  JobManager::Options TestOptions() {
    JobManager::Options o = JobManager::SystemOptions();
    o.clock = [c = clock_] { return c->Now(); };
    o.random = [this] { return random_.load(); };
    o.db = [env = env_] { return env->db(); };
    o.cache = [env = env_] { return infra::DbCache(env->cache_client()); };
    o.cluster_uuid = [] { return std::string("cluster-here"); };
    o.upgrade_in_progress = [root = root_] { return std::filesystem::exists(root / "var/lib/kuv/etc/se_upgrade_in_progress"); };
    o.maintenance_limit = absl::Seconds(60);
    return o;
  }
  // The test's wiring, but the database handle asked for at call `missing`
  // (counted from 0 once `armed` holds, or from the start without it) is
  // missing: a database that cannot be reached for one step of a job.
  JobManager::Options MissingDbAt(int missing, std::shared_ptr<std::atomic<bool>> armed = nullptr) {
    JobManager::Options o = TestOptions();
    auto asked = std::make_shared<std::atomic<int>>(0);
    o.db = [env = env_, asked, armed, missing]() -> std::shared_ptr<infra::Db> {
      if ((armed == nullptr || *armed) && (*asked)++ == missing) return nullptr;
      return env->db();
    };
    return o;
  }
  // The test's wiring, but with a database handle of its own whose saves
  // would wait ten minutes for rows held by another transaction (the
  // system's wait is 30 s): a handler whose save waited for a held row with
  // its worker would not end while the test holds the row.
  JobManager::Options PatientSaves() {
    if (patient_db_ == nullptr) {
      auto db = testing::OpenDb(*env_->pg(), {.max_connections = 8, .pool_timeout = std::chrono::minutes(10)});
      EXPECT_TRUE(db.ok()) << db.status();
      if (db.ok()) patient_db_ = std::move(*db);
    }
    JobManager::Options o = TestOptions();
    o.db = [db = patient_db_] { return db; };
    return o;
  }
  // Runs `work` on a thread of its own while `hold` keeps its row and gives
  // whether it ended within a minute; when it did not (it waits for the
  // row), the row is let go so that it ends.
  static bool EndsWhileHeld(infra::DbTransaction& hold, const std::function<void()>& work) {
    std::atomic<bool> done = false;
    std::jthread run([&] {
      work();
      done = true;
    });
    if (testing::WaitFor([&] { return done.load(); }, std::chrono::seconds(60))) return true;
    hold.Rollback();
    return false;
  }
  // Another connection's transaction holding the row of the model's object
  // locked until it ends.
  infra::DbTransaction HoldRow(const std::string& model, const std::string& uuid) {
    auto txn = db().Begin();
    EXPECT_TRUE(txn.ok()) << txn.status();
    auto rows = txn->Query("SELECT \"id\" FROM " + infra::DbTransaction::QuoteName(models::FindModelSpec(model)->Table()) +
                           " WHERE \"uuid\" = $1 FOR UPDATE",
                           {uuid});
    EXPECT_TRUE(rows.ok() && rows->size() == 1) << model << " " << uuid;
    return *std::move(txn);
  }
  JobManager& Make(JobManager::Options o) {
    jm_ = std::make_unique<JobManager>(std::move(o));
    jm_->AllocateWorkerPools();
    return *jm_;
  }
  JobManager& Make() { return Make(TestOptions()); }

  // Empties the job table and the claims of its entries' runs.
  void ClearJobs() { Sql("TRUNCATE \"api_jobentry\", \"kuv_job_claim\" RESTART IDENTITY"); }
  // Empties the job table (and its claims) and the tables a cycle reads
  // besides it (the properties and the GSLB configuration).
  void EmptyCycleTables() {
    ClearJobs();
    for (const char* model : {"ControllerProperties", "Gslb"}) {
      Sql("TRUNCATE \"" + models::FindModelSpec(model)->Table() + "\" RESTART IDENTITY");
    }
  }

  // Saves a message as a row of its model, in its own committed transaction.
  void SaveRow(const std::string& model, google::protobuf::Message* pb) {
    const models::ModelSpec* spec = models::FindModelSpec(model);
    ASSERT_NE(spec, nullptr) << model;
    models::Model m(*spec);
    auto txn = db().Begin();
    ASSERT_TRUE(txn.ok()) << txn.status();
    infra::DbCache cache = Cache();
    auto saved = m.Save(*txn, cache, false, pb, nullptr, false, true);
    ASSERT_TRUE(saved.ok()) << saved.status();
    ASSERT_TRUE(txn->Commit().ok());
  }

  static JobEntry Entry(const std::string& uuid, JobType type, absl::Time expires, const std::string& obj_key = "obj-1") {
    JobEntry e;
    e.set_uuid(uuid);
    e.set_name(uuid);
    e.set_obj_key(obj_key);
    e.set_tenant_uuid("admin");
    SubJob* s = e.add_subjobs();
    s->set_type(type);
    s->set_expires_at(DateToStr(expires));
    e.set_expires_at(DateToStr(expires));
    return e;
  }

  // Requests of the REST stand-in, login and root excluded.
  std::vector<testing::RestStandin::Request> ApiRequests() const {
    std::vector<testing::RestStandin::Request> out;
    for (auto& r : rest_->Requests()) {
      if (r.Path().empty() || r.Path() == "login" || r.Path() == "api/initial-data") continue;
      out.push_back(r);
    }
    return out;
  }

  // Whether the captured log has a line of at least INFO holding text.
  bool Logged(const testing::LogCapture& log, const std::string& text) const {
    return log.Contains(google::GLOG_INFO, text);
  }
  // No captured line holds a secret the test handed out.
  void ExpectNoSecretLogged(const testing::LogCapture& log) const {
    std::vector<std::string> secrets = rest_->IssuedSecrets();
    secrets.push_back(kSystemToken);
    for (const auto& line : log.Lines()) {
      for (const auto& s : secrets) EXPECT_EQ(line.text.find(s), std::string::npos) << line.text;
    }
  }

  std::filesystem::path root_;
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>(kStart);
  std::atomic<double> random_{0.5};
  std::unique_ptr<testing::RestStandin> rest_;
  std::unique_ptr<testing::HttpsStub> token_;
  std::unique_ptr<testing::MaintenanceStandin> maintenance_;
  static inline testing::EventListenerStub* events_ = nullptr;
  std::unique_ptr<JobManager> jm_;
  std::shared_ptr<infra::Db> patient_db_;
};

}  // namespace kuv::controller::jobmanager
