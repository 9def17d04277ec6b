// The job manager's tests of handlers that tell a controller process: the
// database fixture plus a task queue on real redis servers whose service
// queues ("virtualservice", "networksecuritypolicy", "pkiprofile",
// "applicationpersistenceprofile", "se_res_mgr") the recording stand-in
// serves in place of the controller processes that own them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common.pb.h"
#include "controller/jobmanager/jobmanager.h"
#include "infra/taskqueue.h"
#include "rpc/kuvrpc.h"
#include "rpc_common.pb.h"
#include "tests/jobmanager/db/fixture.h"
#include "tests/support/refusals.h"
#include "tests/support/servers.h"
#include "tests/support/service_standin.h"
#include "tests/support/taskqueue_stack.h"
#include "tests/support/wait.h"

namespace kuv::controller::jobmanager {

class QueueJobTest : public JobManagerTest {
 protected:
  // The task queue and its stores are made once per process, whichever
  // suite comes first: the queue's loops start once, and the process's RPC
  // client is registered once.
  static void SetUpTestSuite() {
    JobManagerTest::SetUpTestSuite();
    if (tq_ != nullptr) return;
    ASSERT_NO_FATAL_FAILURE(testing::StartScriptedRedis(&script_store_, {&shard_}));
    standin_ = new testing::RecordingServices();
    for (const auto& [service, queue] : {std::pair<const char*, const char*>{"VirtualServiceService", "virtualservice"},
                                         {"NetworkSecurityPolicyService", "networksecuritypolicy"},
                                         {"PKIProfileService", "pkiprofile"},
                                         {"ApplicationPersistenceProfileService", "applicationpersistenceprofile"},
                                         {"SeResMgrService", "se_res_mgr"}}) {
      ASSERT_TRUE(standin_->Serve(service, {queue}).ok()) << service;
    }
    ASSERT_NO_FATAL_FAILURE(testing::StartProcessTaskqueue({.node_uuid = "jobmanager-test-node",
                                                            .module_uuid = "standin",
                                                            .pool_size = 4,
                                                            .script_store_port = script_store_->port(),
                                                            .shard_port = shard_->port()},
                                                           &tq_));
    tq_->Run();
  }

  void SetUp() override {
    JobManagerTest::SetUp();
    if (HasFatalFailure()) return;
    standin_->Clear();
  }

  // Empties the tables of the models named (the job table with the claims
  // of its entries' runs).
  void Truncate(std::initializer_list<const char*> models) {
    for (const char* model : models) {
      if (std::string(model) == "JobEntry") ClearJobs();
      Sql("TRUNCATE \"" + models::FindModelSpec(model)->Table() + "\" RESTART IDENTITY");
    }
  }

  // Makes every write to the model's table fail with "refused" until
  // AcceptWrites: a constraint's refusal, of the write's own data.
  void RefuseWrites(const std::string& model) {
    Sql("CREATE OR REPLACE FUNCTION kuv_test_refuse() RETURNS trigger AS $$ BEGIN "
        "RAISE EXCEPTION 'refused' USING ERRCODE = 'check_violation'; END $$ LANGUAGE plpgsql");
    Sql("CREATE TRIGGER kuv_test_refuse BEFORE INSERT OR UPDATE OR DELETE ON \"" +
        models::FindModelSpec(model)->Table() + "\" FOR EACH ROW EXECUTE FUNCTION kuv_test_refuse()");
  }
  void AcceptWrites(const std::string& model) {
    Sql("DROP TRIGGER IF EXISTS kuv_test_refuse ON \"" + models::FindModelSpec(model)->Table() + "\"");
  }
  // Writes of the model's row `uuid` refused with SQLSTATE `code` (after a
  // sleep that CancelSleeping ends, with `sleep`) until RefusalEnds; the
  // trigger goes with the test (tests/support/refusals.h).
  void RefuseFor(const std::string& model, const std::string& uuid, const std::string& code, bool sleep = false) {
    const std::string table = "\"" + models::FindModelSpec(model)->Table() + "\"";
    Sql(testing::RefusalTriggerSql(table, uuid));
    Sql(testing::RefuseSql(code, sleep));
    refused_tables_.push_back(table);
  }
  void RefusalEnds() { Sql(testing::AcceptSql()); }
  // Cancels, as an operator would, the statement sleeping in the trigger,
  // once one does.
  void CancelSleeping() {
    ASSERT_TRUE(testing::WaitFor([&] { return Scalar(testing::SleepingSql()) == "1"; }, std::chrono::seconds(20)))
        << "no statement reached the trigger";
    Sql(testing::CancelSleepingSql());
  }
  // The whole server's transactions read-only, or not, for new ones at
  // once and those of pooled connections as they read the settings.
  void ReadOnly(bool on) {
    std::string e;
    read_only_ = on;
    ASSERT_TRUE(env_->pg()->RunSql(testing::ReadOnlySql(on), &e, "", "postgres")) << e;
    ASSERT_TRUE(env_->pg()->RunSql("SELECT pg_reload_conf()", &e, "", "postgres")) << e;
    ASSERT_TRUE(testing::WaitFor([&] { return Scalar("SHOW default_transaction_read_only") == (on ? "on" : "off"); }));
  }
  void TearDown() override {
    JobManagerTest::TearDown();
    if (read_only_) ReadOnly(false);
    for (const std::string& table : refused_tables_) Sql(testing::DropRefusalTriggerSql(table));
  }

  // The stored message of a model's row by uuid; empty when there is none.
  template <typename T>
  T Stored(const std::string& model, const std::string& uuid) {
    T out;
    models::Model m(*models::FindModelSpec(model));
    auto txn = db().Begin();
    if (!txn.ok()) return out;
    auto got = m.Load(*txn, uuid);
    txn->Rollback();
    if (!got.ok()) return out;
    if (auto pb = m.Protobuf()) out.CopyFrom(*pb);
    return out;
  }

  // The entry's row: its expires_at column, or "" when the row is gone.
  std::string ExpiresAt(const std::string& uuid) {
    return Scalar("SELECT \"expires_at\" FROM \"api_jobentry\" WHERE \"uuid\" = $1", {uuid});
  }
  // The entry as stored; nullopt when the row is gone.
  std::optional<JobEntry> StoredEntry(const std::string& uuid) {
    if (ExpiresAt(uuid).empty()) return std::nullopt;
    return Stored<JobEntry>("JobEntry", uuid);
  }

  // The one request the stand-in got, which must be an Update of the
  // service; nullopt (a failure recorded) otherwise.
  std::optional<RPCRequest> SentUpdate(const std::string& service) {
    if (!standin_->WaitForCount(1, std::chrono::seconds(20))) {
      ADD_FAILURE() << "no request reached " << service;
      return std::nullopt;
    }
    EXPECT_EQ(standin_->Records().size(), 1u);
    auto recs = standin_->Records(service, "Update");
    if (recs.size() != 1) {
      ADD_FAILURE() << "no Update of " << service << ": " << standin_->Records().front().line;
      return std::nullopt;
    }
    RPCRequest req;
    EXPECT_TRUE(recs[0].As(&req));
    return req;
  }
  // The request names the object as the handlers do.
  static void ExpectNames(const RPCRequest& req, const std::string& uuid, const std::string& name,
                          const std::string& tenant, KuvObjectType type) {
    EXPECT_EQ(req.uuid(), uuid);
    EXPECT_EQ(req.name(), name);
    EXPECT_EQ(req.tenant_uuid(), tenant);
    EXPECT_EQ(req.obj_type(), type);
  }
  // No request reached the stand-in (a run's request is sent before the run
  // ends, so a short wait after it suffices).
  void ExpectNothingSent() {
    EXPECT_FALSE(standin_->WaitForCount(1, std::chrono::milliseconds(300))) << standin_->Records().front().line;
  }

  // One cycle, waited out until the entry's run ended.
  void RunOnce(JobManager& jm, const std::string& entry_uuid) {
    jm.RunCycle();
    ASSERT_TRUE(testing::WaitFor([&] { return !jm.IsBeingProcessed(entry_uuid); }, std::chrono::seconds(60)));
  }

  std::vector<std::string> refused_tables_;
  bool read_only_ = false;
  static inline testing::RedisServer* script_store_ = nullptr;
  static inline testing::RedisServer* shard_ = nullptr;
  static inline infra::Taskqueue* tq_ = nullptr;
  static inline testing::RecordingServices* standin_ = nullptr;
};

}  // namespace kuv::controller::jobmanager
